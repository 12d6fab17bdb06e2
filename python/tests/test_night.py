"""The synthetic nights of demo/night.py checked against their own
definitions, on the two small instruments (one per dispersion axis)."""

import dataclasses
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import arc_lamp  # noqa: E402
import night  # noqa: E402

fits = pytest.importorskip("astropy.io.fits")

needs_lists = pytest.mark.skipif(
    not os.path.isdir(arc_lamp.LINELISTS),
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS})",
)

pytestmark = needs_lists

SMALL = ("small", "small-vertical")

# (instrument, BITPIX, BZERO or None)
STORAGE = [("small", 16, 32768), ("small-vertical", -32, None), ("henear2k", 16, None)]


@pytest.fixture(scope="module")
def nights():
    return {name: night.make_night(name, seed=7) for name in SMALL}


def canonical(image, ins):
    """(slit, spectral) view of a data-section image."""
    return image if ins.dispaxis == 1 else image.T


@pytest.mark.parametrize("name, bitpix, bzero", STORAGE)
def test_written_files_hold_the_frames_and_cards(tmp_path, name, bitpix, bzero):
    ins = night.INSTRUMENTS[name]
    if name not in SMALL:  # a big instrument: a cut-down night is enough
        ins = night.dataclasses.replace(ins, nspec=256, nslit=24)
    n = night.make_night(ins, seed=3, n_bias=1, n_flat=1, n_science=1)
    paths = night.write_night(n, str(tmp_path))
    assert {k: len(v) for k, v in paths.items()} == {"bias": 1, "flat": 1, "arc": 1, "science": 1}
    datasec, biassec = ins.sections()
    typ = dict(ins.imagetyp)
    for kind, (path,) in paths.items():
        frame = n.frames[kind][0]
        with fits.open(path) as hdul:
            hdr = hdul[0].header
            assert hdr["BITPIX"] == bitpix
            assert hdr.get("BZERO") == bzero
            np.testing.assert_array_equal(hdul[0].data, frame.data)
        assert hdr["NAXIS1"] == ins.raw_shape[1] and hdr["NAXIS2"] == ins.raw_shape[0]
        assert hdr["IMAGETYP"] == typ[kind]
        assert hdr["EXPTIME"] == dict(ins.exptime)[kind]
        assert hdr["GAIN"] == ins.gain and hdr["RDNOISE"] == ins.read_noise
        assert hdr["SATURATE"] == ins.saturate
        assert hdr["DISPAXIS"] == ins.dispaxis
        assert hdr["DATASEC"] == hdr["TRIMSEC"] == datasec
        assert hdr.get("BIASSEC") == biassec
        assert "OBJECT" in hdr and "DATE-OBS" in hdr
    quiet = night.make_night(
        night.dataclasses.replace(ins, write_dispaxis=False), seed=3, n_bias=1, n_flat=0, n_science=0, n_arc=0
    )
    assert "DISPAXIS" not in quiet.frames["bias"][0].header


@pytest.mark.parametrize("name", SMALL)
def test_sections_light_and_bias(nights, name):
    n = nights[name]
    ins, truth = n.instrument, n.truth
    datasec, biassec = ins.sections()
    dsl = night.parse_section(datasec)
    bsl = night.parse_section(biassec)
    assert truth.data_slices == dsl
    assert n.frames["flat"][0].data[dsl].shape == truth.wavelength.shape == ins.data_shape
    # The overscan lies inside the frame, outside the data section, and sees
    # no light: the flat's overscan is bias, its data section lamp light.
    inside = np.zeros(ins.raw_shape, bool)
    inside[dsl] = True
    assert not inside[bsl].any() and inside[bsl].size > 0
    rn = ins.read_noise / ins.gain
    residuals = []
    for f in n.all_frames():
        level = truth.bias_level[f.name]
        # the overscan is the bias of the frame, within the read noise
        over = f.data[bsl] - (truth.bias_image[bsl] + level - ins.bias)
        assert abs(over.mean()) < 5 * rn / np.sqrt(over.size) + 0.05
        residuals.append(over.ravel())
    assert abs(np.std(np.concatenate(residuals)) / np.hypot(rn, np.sqrt(1 / 12)) - 1) < 0.05
    for f in n.frames["bias"]:
        d = (f.data - f.expected)[dsl][~f.cosmic[dsl]]
        assert abs(d.mean()) < 5 * rn / np.sqrt(d.size) + 0.05
    flat = n.frames["flat"][0]
    assert np.median(flat.data[dsl].astype(np.float64)) > truth.bias_level[flat.name] + 1000.0


@pytest.mark.parametrize("name", SMALL)
def test_photon_transfer_gives_the_gain(nights, name):
    """The difference of two flats has the variance of ADU with GAIN e-/ADU
    and RDNOISE e-: the frames are in ADU."""
    n = nights[name]
    ins, truth = n.instrument, n.truth
    f1, f2 = n.frames["flat"][:2]
    dsl = truth.data_slices
    s = truth.flat_scale[0] / truth.flat_scale[1]
    b1 = truth.bias_level[f1.name] - ins.bias + truth.bias_image[dsl]
    b2 = truth.bias_level[f2.name] - ins.bias + truth.bias_image[dsl]
    a1 = f1.data[dsl] - b1
    a2 = f2.data[dsl] - b2
    good = ~(f1.cosmic | f2.cosmic | f1.saturated | f2.saturated)[dsl]
    d = (a1 - s * a2)[good]
    rn = ins.read_noise / ins.gain
    predicted = (a1[good] / ins.gain + rn**2 + s * s * (a2[good] / ins.gain + rn**2)).mean()
    assert abs(d.var() / predicted - 1.0) < 0.05


@pytest.mark.parametrize("name", SMALL)
def test_wavelength_map_is_the_solution_through_the_offsets(nights, name):
    n = nights[name]
    ins, truth = n.instrument, n.truth
    off = canonical(truth.offset, ins)
    wl = canonical(truth.wavelength, ins)
    x = np.arange(ins.nspec, dtype=np.float64)
    y0 = truth.reference_row
    assert np.all(off[y0] == 0.0)
    np.testing.assert_allclose(wl[y0], arc_lamp.evaluate(ins.solution, x), rtol=0, atol=1e-9)
    np.testing.assert_allclose(wl, arc_lamp.evaluate(ins.solution, x[None, :] + off), rtol=0, atol=1e-9)
    # the tilt is there, in the instrument's sign, and smooth
    assert np.sign(off[-1] - off[0]).mean() == np.sign(ins.tilt)
    assert 0.5 * abs(ins.tilt) < np.ptp(off[:, ins.nspec // 2]) < 2 * abs(ins.tilt) + 2 * abs(ins.curvature)
    assert np.abs(np.diff(off, axis=0)).max() < 0.5
    # the direction of the wavelength follows the sign of the dispersion
    assert np.all(np.sign(np.diff(wl[y0])) == np.sign(ins.dispersion))


@pytest.mark.parametrize("name", SMALL)
def test_arc_lines_sit_where_the_truth_puts_them(nights, name):
    """Along the slit, the centroids of the bright isolated listed lines
    follow the raw pixels whose truth wavelength is the line's: on average
    over the lines within 0.03 px, and the slope over the slit (the tilt)
    within 0.1 px."""
    n = nights[name]
    ins, truth = n.instrument, n.truth
    arc = n.frames["arc"][0]
    bias = truth.bias_image + truth.bias_level[arc.name] - ins.bias
    img = canonical((arc.data - bias)[truth.data_slices] / truth.pixel_response, ins)
    hit = canonical((arc.saturated | arc.cosmic)[truth.data_slices], ins)
    wl = canonical(truth.wavelength, ins)
    waves, pos, peak = truth.arc_lines
    others, heights = truth.arc_peaks
    background = truth.arc.background
    noise = np.sqrt((ins.read_noise / ins.gain) ** 2 + background.mean() / ins.gain)
    x = np.arange(ins.nspec)
    y = np.arange(ins.nslit)
    sigma = ins.fwhm / (2 * np.sqrt(2 * np.log(2)))
    checked, pooled, pooled_rows = 0, [], []
    for w, p, h in zip(waves, pos, peak):
        # other lines (this one too) adding more than 0.5 % of its peak
        # inside the window of +-3.5 px
        gap = np.clip(np.abs(others - p) - 3.5, 0, None) / sigma
        blend = heights * np.exp(-0.5 * gap * gap) > 0.005 * h
        if (
            not 15 * noise < h < 0.5 * (ins.saturate - ins.bias)
            or blend.sum() > 1
            or not 8 < p < ins.nspec - 9
        ):
            continue
        # the raw pixel of the line in each row, from the truth map
        order = slice(None) if ins.dispersion > 0 else slice(None, None, -1)
        xt = np.array([np.interp(w, wl[r][order], x[order]) for r in y])
        errors, rows = [], []
        for r in y:
            win = slice(int(round(xt[r])) - 3, int(round(xt[r])) + 4)
            if hit[r, win].any():
                continue
            v = img[r, win] - truth.illumination[r] * background[win]
            errors.append(np.sum(v * x[win]) / np.sum(v) - xt[r])
            rows.append(r)
        assert len(rows) > 0.8 * ins.nslit
        slope, mean = np.polyfit(np.array(rows) - truth.reference_row, errors, 1)
        assert abs(mean) < 0.15 and abs(slope) * ins.nslit < 0.4, (w, mean, slope)
        pooled_rows.extend(rows)
        pooled.extend(errors)
        checked += 1
    assert checked >= 2
    slope, mean = np.polyfit(np.array(pooled_rows) - truth.reference_row, pooled, 1)
    assert abs(mean) < 0.03 and abs(slope) * ins.nslit < 0.1
    # the lines do bend with the slit: the test is not of a straight one
    assert np.ptp(canonical(truth.offset, ins)[:, ins.nspec // 2]) > 1.0


@pytest.mark.parametrize("name", SMALL)
def test_saturated_pixels_are_at_saturate(nights, name):
    n = nights[name]
    ins = n.instrument
    for f in n.all_frames():
        assert np.array_equal(f.data == ins.saturate, f.saturated)
        assert f.data.max() <= ins.saturate
        # where the noise-free frame is well above saturation, the pixel is clipped
        assert f.saturated[f.expected > 1.2 * ins.saturate].all()
    assert n.frames["arc"][0].saturated.any()
    # in the science frames only cosmic rays reach saturation
    for f in n.frames["science"]:
        assert np.all(f.cosmic[f.saturated])


@pytest.mark.parametrize("name", SMALL)
def test_science_frames_are_the_truth_images(nights, name):
    n = nights[name]
    ins, truth = n.instrument, n.truth
    dsl = truth.data_slices
    excess = []
    for k, f in enumerate(n.frames["science"]):
        light = truth.pixel_response * (
            truth.sky_scale[k] * truth.sky_image + truth.transparency[k] * truth.object_image
        )
        bias = truth.bias_image[dsl] + truth.bias_level[f.name] - ins.bias
        np.testing.assert_allclose(f.expected[dsl], bias + light, rtol=2e-6, atol=1e-2)
        # cosmic rays only in the data section, well above the noise
        outside = f.cosmic.copy()
        outside[dsl] = False
        assert not outside.any()
        excess.append((f.data - f.expected)[f.cosmic & ~f.saturated])
    excess = np.concatenate(excess)
    assert excess.size > 10 and np.median(excess) > 10 * ins.read_noise / ins.gain
    # With a straight slit the object's counts on the slit are the object
    # image summed along the slit.
    straight = night.make_night(
        night.dataclasses.replace(ins, tilt=0.0, curvature=0.0), seed=7, n_bias=0, n_flat=0, n_science=1
    )
    t = straight.truth
    obj = canonical(t.object_image, ins).sum(axis=0)
    np.testing.assert_allclose(obj, t.object_counts_on_slit[0] / t.transparency[0], rtol=1e-5)
    assert np.all(t.object_counts_on_slit <= t.object_counts)
    # per spectral pixel and per Angstrom: the same spectrum
    x = np.arange(ins.nspec, dtype=np.float64)
    dlam = np.abs(arc_lamp.evaluate(np.polynomial.polynomial.polyder(ins.solution), x))
    for k in range(len(n.frames["science"])):
        per_pixel = truth.object_flux(arc_lamp.evaluate(ins.solution, x), k) * dlam
        np.testing.assert_allclose(truth.object_counts[k], per_pixel, rtol=5e-3)


def test_seed_decides_the_night():
    a = night.make_night("small", seed=5, n_bias=1, n_flat=1, n_science=1)
    b = night.make_night("small", seed=5, n_bias=1, n_flat=1, n_science=1)
    c = night.make_night("small", seed=6, n_bias=1, n_flat=1, n_science=1)
    for fa, fb, fc in zip(a.all_frames(), b.all_frames(), c.all_frames()):
        assert np.array_equal(fa.data, fb.data)
        assert not np.array_equal(fa.data, fc.data)


@pytest.mark.parametrize("profile", ["gaussian", "moffat"])
def test_aperture_share_is_the_profile_inside_the_aperture(profile):
    # the whole slit holds the on-slit share; a narrower aperture less, and for
    # a Gaussian what its integral over the aperture gives
    from scipy.special import erf

    src = dataclasses.replace(night.SOURCES["faint"], profile=profile, beta=2.5, fwhm=4.0, centre=0.0)
    n = night.make_night("small", seed=3, source=src, n_bias=1, n_flat=1, n_science=1)
    truth = n.truth
    whole = truth.aperture_share(truth.trace, 1e3)
    np.testing.assert_allclose(whole, truth.object_counts_on_slit[0] / truth.object_counts[0], rtol=1e-6)
    two = truth.aperture_share(truth.trace, 2.0 * src.fwhm)
    assert np.all(two < whole)
    sigma = src.fwhm / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    if profile == "gaussian":
        np.testing.assert_allclose(two, erf(2.0 * src.fwhm / (sigma * np.sqrt(2.0))), atol=1e-4)
    else:
        # a Moffat profile's wings reach beyond twice its FWHM
        assert np.all(two < 0.99)
