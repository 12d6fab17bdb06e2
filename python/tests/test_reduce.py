"""slitkit.reduce.reduce_night, the sky fit, the trace, the extractions and
``slitkit reduce``, measured against a synthetic night's truth
(demo/night.py)."""

import dataclasses
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))

import arc_lamp  # noqa: E402
import night  # noqa: E402

from slitkit import InputError, longslit  # noqa: E402
from slitkit.cli import main  # noqa: E402
from slitkit.reduce import reduce_night  # noqa: E402


def _setup(n):
    ins = n.instrument
    centre = float(arc_lamp.evaluate(ins.solution, (ins.nspec - 1) / 2))
    return centre, ins.dispersion


def _reduce_demo(paths, **kw):
    """The demo night's frames (`paths`) reduced with its He-Ne-Ar list and `kw`."""
    return reduce_night(
        paths["bias"],
        paths["flat"],
        paths["arc"],
        paths["science"],
        arc_lamp.linelist_path("henear"),
        **kw,
    )


def _truth_per_pixel(truth, lower, upper):
    """The mean exposure's object flux between each pair of edges."""
    lo, hi = np.minimum(lower, upper), np.maximum(lower, upper)
    g = np.linspace(lo.min() - 5, hi.max() + 5, 200001)
    f = np.mean([truth.object_flux(g, k) for k in range(truth.transparency.size)], axis=0)
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (f[1:] + f[:-1]) * np.diff(g))])
    return np.interp(hi, g, cum) - np.interp(lo, g, cum)


@pytest.fixture(scope="module")
def demo_night(tmp_path_factory):
    # the demo's instrument (2048 x 96, dispersion along NAXIS2, no overscan):
    # its arc calibrates from the rough set-up with room to spare
    n = night.make_night("demo", seed=20240, source="bright")
    paths = night.write_night(n, str(tmp_path_factory.mktemp("raw")))
    return n, paths


@pytest.fixture(scope="module")
def reduced(demo_night):
    n, paths = demo_night
    centre, disp = _setup(n)
    return _reduce_demo(paths, center=centre, dispersion=disp)


def _products(r):
    return {
        "bias": r.bias.data,
        "bias variance": r.bias.uncertainty.array,
        "flat": r.flat.data,
        "flat variance": r.flat.uncertainty.array,
        "science": r.science.data,
        "science variance": r.science.uncertainty.array,
        "science mask": r.science.mask,
        "tilt": r.tilt.coefficients,
        "solution": np.asarray(r.solution.coefficients),
        "wavelengths": r.wavemap.centre,
        "trace": r.trace.centre,
        "sky": r.sky.sky,
        "optimal": r.optimal.flux,
        "optimal variance": r.optimal.variance,
        "boxcar": r.boxcar.flux,
        "spectrum": r.spectrum.flux,
    }


def test_threads_give_the_same_night_bit_for_bit(demo_night, reduced):
    # the steps run side by side (threads=4, the default) or in turn
    n, paths = demo_night
    centre, disp = _setup(n)
    serial = _reduce_demo(paths, center=centre, dispersion=disp, threads=1)
    a, b = _products(serial), _products(reduced)
    for key in a:
        assert np.array_equal(a[key], b[key], equal_nan=True), key


@pytest.mark.parametrize(
    "broken, named",
    [
        (("science",), "science"),
        (("flat", "science"), "flat"),
        (("arc", "science"), "arc"),
        (("bias", "arc"), "bias"),
    ],
)
def test_threads_report_the_first_step_that_fails(demo_night, tmp_path, broken, named):
    # steps side by side report the error the steps in turn would: the first's
    n, paths = demo_night
    centre, disp = _setup(n)
    paths = {k: list(v) for k, v in paths.items()}
    for kind in broken:
        bad = tmp_path / f"{kind}_broken.fits"
        bad.write_bytes(b"not a FITS file")
        paths[kind][-1] = str(bad)
    import warnings

    import astropy.table  # noqa: F401 (its import adds a filter of its own, for good)

    filters = list(warnings.filters)
    for threads in (1, 4):
        with pytest.raises(InputError, match=f"{named}_broken.fits"):
            _reduce_demo(paths, center=centre, dispersion=disp, threads=threads)
        assert warnings.filters == filters  # the steps' own filters left nothing behind


@pytest.mark.parametrize("broken, match", [((), "wavelength map"), (("science",), "science_broken.fits")])
def test_a_wavelength_map_that_fails_is_reported_after_the_science(demo_night, tmp_path, broken, match):
    # the map is made beside the science frames and the first trace: its
    # error comes after the science frames' own, as in turn
    from slitkit.wavesol import WavelengthSolution

    n, paths = demo_night
    paths = {k: list(v) for k, v in paths.items()}
    for kind in broken:
        bad = tmp_path / f"{kind}_broken.fits"
        bad.write_bytes(b"not a FITS file")
        paths[kind][-1] = str(bad)
    solution = WavelengthSolution(list(n.instrument.solution), n.instrument.nspec)
    for threads in (1, 4):
        with pytest.raises(InputError, match=match):
            # tilt: the offsets of another frame
            _reduce_demo(paths, solution=solution, tilt=np.zeros((5, 5)), threads=threads)


def test_a_tilt_given_as_offsets_calibrates_the_arc(demo_night):
    # the offsets of every pixel instead of a TiltSolution: the arc is
    # straightened with them along the night's dispersion axis and solved
    # (this used to fail on the offsets' missing reference_row)
    n, paths = demo_night
    centre, disp = _setup(n)
    r = _reduce_demo(paths, center=centre, dispersion=disp, tilt=n.truth.offset)
    x = np.arange(n.instrument.nspec, dtype=np.float64)
    true = arc_lamp.evaluate(n.instrument.solution, x)
    error = np.sqrt(np.mean((r.solution(x) - true) ** 2)) / abs(disp)
    assert error < 0.05, error  # pixels


def test_trace_follows_the_drift(demo_night, reduced):
    n, _ = demo_night
    assert np.ptp(n.truth.trace) > 4.0
    assert np.max(np.abs(reduced.trace.centre - n.truth.trace)) < 0.2


@pytest.mark.parametrize("method", ["optimal", "boxcar"])
def test_continuum_against_the_truth(demo_night, reduced, method):
    n, _ = demo_night
    ex = getattr(reduced, method)
    true = _truth_per_pixel(n.truth, ex.lower, ex.upper)
    good = ex.mask == 0
    assert good.mean() > 0.95
    ratio = np.median(ex.flux[good] / true[good])
    assert abs(ratio - 1.0) < 0.02, ratio
    assert np.all(ex.variance[good] > 0)


def test_sky_refitted_when_the_first_trace_strayed(tmp_path, monkeypatch):
    # a faint object's first trace that ran off it over an end of the
    # dispersion: the object's pixels there must not stay in the sky
    import slitkit.reduce as red

    n = night.make_night("demo", seed=20240, source="faint")
    paths = night.write_night(n, str(tmp_path))
    centre, disp = _setup(n)
    reduced = _reduce_demo(paths, center=centre, dispersion=disp)

    first = red._first_trace

    def strayed(*args, **kw):
        out = list(first(*args, **kw))
        centre = np.array(out[4].centre, dtype=np.float64)
        centre[: centre.size // 6] += 25.0
        out[4] = out[4]._replace(centre=centre)
        return tuple(out)

    monkeypatch.setattr(red, "_first_trace", strayed)
    r = _reduce_demo(paths, center=centre, dispersion=disp)
    for method in ("optimal", "boxcar"):
        ex, ref = getattr(r, method), getattr(reduced, method)
        good = (ex.mask == 0) & (ref.mask == 0)
        ratio = np.median(ex.flux[good] / ref.flux[good])
        assert abs(ratio - 1.0) < 0.002, (method, ratio)


def test_no_cosmic_ray_left_in_the_optimal_spectrum(demo_night, reduced):
    n, _ = demo_night
    ex = reduced.optimal
    true = _truth_per_pixel(n.truth, ex.lower, ex.upper)
    good = ex.mask == 0
    # a cosmic ray left in would stand out far above the few per cent of
    # the continuum's systematic errors
    assert np.max(np.abs(ex.flux[good] / true[good] - 1.0)) < 0.1


def test_rebinned_spectrum_conserves_flux_and_masks_the_ends(demo_night, reduced):
    n, _ = demo_night
    sp = reduced.spectrum
    good = sp.mask == 0
    true = _truth_per_pixel(n.truth, sp.edges[:-1], sp.edges[1:])
    assert abs(np.median(sp.flux[good] / true[good]) - 1.0) < 0.02
    assert good.mean() > 0.98
    # a grid reaching beyond the spectrum: the uncovered bins are masked
    wide = longslit.rebin(reduced.optimal, start=sp.edges[0] - 20.0, step=np.diff(sp.edges)[0])
    assert wide.mask[0] != 0
    assert wide.mask[-1] != 0


def test_sky_fit_of_a_noise_free_sky_at_bright_lines():
    n = night.make_night("small", seed=4, source="faint", n_bias=1, n_flat=1, n_science=1)
    sky = n.truth.sky_image.astype(np.float64)
    var = np.maximum(sky, 1.0)
    obj = np.zeros(sky.shape, bool)
    fit = longslit.fit_sky(
        sky,
        var,
        n.truth.wavelength,
        exclude=obj,
        slit_order=4,
        slit_profile=n.truth.illumination,
        dispersion_axis=1,
    )
    resid = np.abs(sky - fit.sky)
    peak = sky.max()
    # the old median of a straightened frame left 5 % of a line's peak
    assert resid.max() < 0.005 * peak, resid.max() / peak


def test_spectrum_file_reads_with_specutils(reduced, tmp_path):
    from specutils import Spectrum1D
    from slitkit.spectrum import read_spectrum, write_spectrum

    path = str(tmp_path / "spectrum.fits")
    write_spectrum(path, reduced.spectrum, header=reduced.header)
    s = Spectrum1D.read(path)
    assert str(s.spectral_axis.unit) == "Angstrom" and str(s.flux.unit) == "adu"
    masked = reduced.spectrum.mask != 0
    assert np.all(np.isnan(s.flux.value[masked]))
    back = read_spectrum(path)
    assert np.array_equal(back.mask, masked | ~(reduced.spectrum.variance > 0))
    assert back.meta["header"]["AIRORVAC"] == "air"
    with pytest.raises(OSError):
        write_spectrum(path, reduced.spectrum)


def test_command_line(demo_night, tmp_path, capsys):
    n, paths = demo_night
    centre, disp = _setup(n)
    out = str(tmp_path / "spectrum.fits")
    base = [
        "reduce",
        "--bias",
        *paths["bias"],
        "--flat",
        *paths["flat"],
        "--arc",
        *paths["arc"],
        "--lines",
        arc_lamp.linelist_path("henear"),
        "--science",
        *paths["science"],
        "-o",
        out,
        "--quiet",
    ]
    assert main(base) == 2  # neither a set-up nor a search range
    assert not os.path.exists(out)
    capsys.readouterr()
    bad = list(base)
    bad[bad.index(paths["arc"][0])] = paths["bias"][0]  # a bias as the arc
    assert main(bad + ["--center", str(centre), "--dispersion", str(disp)]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and paths["bias"][0] in err[0]
    assert not os.path.exists(out)
    prod = str(tmp_path / "products")
    assert main(base + ["--center", str(centre), "--dispersion", str(disp), "--products", prod]) == 0
    assert os.path.exists(out)
    for name in (
        "master_bias.fits",
        "master_flat.fits",
        "science.fits",
        "tilt.fits",
        "wavemap.fits",
        "sky.fits",
        "sky_subtracted.fits",
    ):
        assert os.path.exists(os.path.join(prod, name))


# ---------------------------------------------------------------------------
# Accuracy on a seeded range of nights, against their truth. The wavelength
# solution and the tilt are the truth's here, so that what is measured is the
# sky, the trace and the extraction (the arc's calibration has its own tests).

MID = {
    # dispersion along NAXIS2, no overscan, He-Ne-Ar, wavelength falling with pixel
    "mid-h": dataclasses.replace(
        night.INSTRUMENTS["henear2k"],
        name="mid-h",
        nspec=1024,
        nslit=160,
        quadratic=-40.0,
        cubic=-3.0,
    ),
    # dispersion along NAXIS1, overscan, Th-Ar
    "mid-t": dataclasses.replace(
        night.INSTRUMENTS["thar4k"],
        name="mid-t",
        nspec=1024,
        nslit=150,
        dispersion=1.2,
        quadratic=-5.0,
        cubic=1.0,
        binning=(1, 1),
    ),
}
NIGHTS = [
    ("mid-h", "faint", 1),
    ("mid-h", "bright", 11),
    ("mid-t", "faint", 3),
    ("mid-t", "bright", 4),
]


def _reduce_given_truth(preset, source, seed, tmp_path):
    """A night reduced with its true wavelength solution and tilt."""
    from slitkit.wavesol import WavelengthSolution

    n = night.make_night(preset, seed=seed, source=source)
    paths = night.write_night(n, str(tmp_path))
    ins = n.instrument
    r = reduce_night(
        paths["bias"],
        paths["flat"],
        paths["arc"],
        paths["science"],
        arc_lamp.linelist_path(ins.lamp),
        solution=WavelengthSolution(list(ins.solution), ins.nspec),
        tilt=n.truth.offset,
    )
    return n, r


@pytest.fixture(scope="module", params=NIGHTS, ids=["-".join(map(str, p)) for p in NIGHTS])
def measured(request, tmp_path_factory):
    name, source, seed = request.param
    return _reduce_given_truth(MID[name], source, seed, tmp_path_factory.mktemp(name))


def _chi(n, ex):
    true = _truth_per_pixel(n.truth, ex.lower, ex.upper)
    return (ex.flux - true) / np.sqrt(ex.variance), true


def _regions(n, ex):
    """Continuum pixels (the sky's lines below a tenth of its continuum)
    and pixels at bright sky lines (lines above three times the continuum)."""
    sky = n.truth.sky_counts.mean(axis=0)
    cont = n.truth.sky_continuum_counts.mean(axis=0)
    good = ex.mask == 0
    return good & (sky - cont < 0.1 * cont), good & (sky - cont > 3.0 * cont)


@pytest.mark.parametrize("method", ["optimal", "boxcar"])
def test_continuum_within_two_per_cent(measured, method):
    n, r = measured
    for ex in (getattr(r, method),):
        chi, true = _chi(n, ex)
        quiet, _ = _regions(n, ex)
        ratio = ex.flux[quiet].sum() / true[quiet].sum()
        # the sum's own noise, for a faint object
        noise = np.sqrt(ex.variance[quiet].sum()) / true[quiet].sum()
        assert abs(ratio - 1.0) < max(0.02, 3.0 * noise), (ex.method, ratio, noise)


def test_uncertainty_is_honest(measured):
    n, r = measured
    chi, _ = _chi(n, r.optimal)
    quiet, lines = _regions(n, r.optimal)
    assert 0.75 < chi[quiet].std() < 1.25
    assert lines.sum() > 50
    assert np.sqrt(np.mean(chi[lines] ** 2)) <= 1.6


def test_sky_fit_leaves_the_noise_at_sky_pixels(measured):
    n, r = measured
    fit = r.sky
    assert 0.9 < fit.rms < 1.1
    assert fit.variance.shape == fit.sky.shape and np.all(fit.variance >= 0)
    assert fit.slit_order >= 2


def test_no_cosmic_ray_beyond_six_sigma(measured):
    n, r = measured
    from slitkit.longslit import orientation

    ex = r.optimal
    chi, _ = _chi(n, ex)
    axis = r.dispersion_axis
    dsl = n.truth.data_slices
    hit = np.zeros(ex.flux.size, bool)
    inside = orientation.to_rows(r.trace.aperture_mask(r.subtracted.shape, ex.halfwidth), axis)
    for f in n.frames["science"]:
        cr = orientation.to_rows(f.cosmic[dsl], axis)
        hit |= np.any(cr & inside, axis=1)
    assert hit.sum() > 5
    good = ex.mask == 0
    assert np.max(np.abs(chi[hit & good])) < 6.0


def test_optimal_beats_boxcar(measured):
    n, r = measured
    quiet, _ = _regions(n, r.optimal)

    def sn(ex):
        return np.median(ex.flux[quiet] / np.sqrt(ex.variance[quiet]))

    if n.source.level < 100:
        # sky-limited: the weights gain the most
        assert sn(r.optimal) > 1.5 * sn(r.boxcar)
    else:
        # limited by the object's own photons, where the two are equal in
        # principle (the optimal aperture is wider, with the sky's error)
        assert sn(r.optimal) > 0.97 * sn(r.boxcar)


def test_spectrum_file_per_angstrom(reduced, tmp_path):
    from slitkit.spectrum import read_spectrum, write_spectrum

    path = str(tmp_path / "dens.fits")
    write_spectrum(path, reduced.spectrum, per_angstrom=True, medium="vacuum")
    back = read_spectrum(path)
    width = np.diff(reduced.spectrum.edges)
    good = ~back.mask
    np.testing.assert_allclose(back.flux.value[good], (reduced.spectrum.flux / width)[good])
    assert str(back.flux.unit) == "adu / Angstrom"
    assert back.meta["header"]["AIRORVAC"] == "vacuum"
    assert "per Angstrom" in back.meta["header"]["FLUXDEF"]


def test_command_line_refuses_an_existing_product_before_the_work(demo_night, tmp_path, capsys):
    n, paths = demo_night
    centre, disp = _setup(n)
    out = str(tmp_path / "spectrum.fits")
    prod = tmp_path / "products"
    prod.mkdir()
    (prod / "sky.fits").write_text("mine")
    argv = [
        "reduce",
        "--bias",
        *paths["bias"],
        "--flat",
        *paths["flat"],
        "--arc",
        *paths["arc"],
        "--lines",
        arc_lamp.linelist_path("henear"),
        "--science",
        *paths["science"],
        "-o",
        out,
        "--quiet",
        "--center",
        str(centre),
        "--dispersion",
        str(disp),
        "--products",
        str(prod),
    ]
    assert main(argv) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "sky.fits" in err[0]
    assert not os.path.exists(out)
    assert (prod / "sky.fits").read_text() == "mine"
    assert sorted(os.listdir(prod)) == ["sky.fits"]


# The sky-subtracted spectrum at bright sky lines, against the truth, on short
# slits and the demo's (the night's solution and tilt given, so that what is
# measured is the sky and the extraction). What these caught: one slit
# degree per 20 sky rows left a 40-row slit a constant and the demo's slit a
# cubic (chi 2.8 and 1.7: the bright lines change along the slit by a few
# per cent), and the model's variance across the object's gap was two to
# three times too small; one degree per 7 rows gave 32 sky rows a quartic,
# which carried a bright object's wings into its gap (continuum chi 2.1).
SHORT = dataclasses.replace(night.INSTRUMENTS["henear2k"], name="short", nspec=1024, nslit=60)
SKY_LINE_CASES = [
    ("small", "bright", 1, "optimal"),
    ("small", "bright", 1, "boxcar"),
    ("small-vertical", "faint", 3, "optimal"),
    ("small-vertical", "bright", 4, "boxcar"),
    ("demo", "bright", 20240, "boxcar"),
    ("demo", "bright", 20240, "optimal"),
    (SHORT, "bright", 9, "optimal"),
]


@pytest.mark.parametrize(
    "preset, source, seed, method",
    SKY_LINE_CASES,
    ids=[f"{getattr(c[0], 'name', c[0])}-{c[1]}-{c[3]}" for c in SKY_LINE_CASES],
)
def test_chi_at_bright_sky_lines(preset, source, seed, method, tmp_path):
    n, r = _reduce_given_truth(preset, source, seed, tmp_path)
    ex = getattr(r, method)
    chi, _ = _chi(n, ex)
    quiet, lines = _regions(n, ex)
    assert lines.sum() > 50
    assert 0.75 < chi[quiet].std() < 1.25
    assert np.sqrt(np.mean(chi[lines] ** 2)) <= 1.6


# The sky model's own variance where the extraction uses it, the object's gap
# along the slit, against its actual error over noise draws of an object-free
# frame made from a night's sky (the leverage taken from the rows' average
# spread was 2 to 20 times too small there; on the sky rows it holds).
GAP_CASES = [("small", 1), ("small-vertical", 3), ("demo", 20240)]


@pytest.mark.parametrize("preset, seed", GAP_CASES)
def test_sky_variance_across_the_object_gap(preset, seed):
    from slitkit.longslit import orientation

    n = night.make_night(preset, seed=seed, n_bias=1, n_flat=1, n_science=1)
    tr, ins = n.truth, n.instrument
    axis = ins.dispaxis
    sky = tr.sky_image.astype(np.float64)
    var = sky / ins.gain + (ins.read_noise / ins.gain) ** 2
    ny = ins.nslit
    dist = np.abs(np.arange(ny)[None, :] - tr.trace[:, None])
    width = min(3.5 * 4.0, 0.5 * (ny - 20))
    exclude = orientation.from_rows(dist <= width, axis)
    rng = np.random.default_rng(seed)
    err, claimed = [], []
    for _ in range(8):
        frame = sky + np.sqrt(var) * rng.standard_normal(sky.shape)
        fit = longslit.fit_sky(frame, var, tr.wavelength, exclude=exclude, dispersion_axis=axis)
        err.append(orientation.to_rows(fit.sky - sky, axis))
        claimed.append(orientation.to_rows(fit.variance, axis))
    err, claimed = np.array(err), np.array(claimed)
    # (none 0, not even where coefficients without sky pixels are held at 0)
    assert np.all(claimed > 0)
    gap = np.broadcast_to(dist <= width, err.shape[1:])
    ratio = np.mean(err[:, gap] ** 2) / np.mean(claimed[:, gap])
    assert 0.5 < ratio < 1.6, ratio
    side = ~gap
    ratio_sky = np.mean(err[:, side] ** 2) / np.mean(claimed[:, side])
    assert 0.7 < ratio_sky < 1.4, ratio_sky


# The sky model's error in an aperture's weighted sum, against its actual
# error over noise draws of an object-free frame (less that of the fit to the
# noise-free frame, the model's own shortfall, which no variance describes):
# added as if common to the aperture's rows, with the honest per-pixel
# variance across the gap, it was too large by a factor up to 1.3 (a faint
# boxcar's chi fell to 0.72 on the demo's night); the fit's own draws give
# its correlation along the slit.
@pytest.mark.parametrize("preset, seed", GAP_CASES)
@pytest.mark.parametrize("method", ["boxcar", "peaked"])
def test_sky_error_in_an_aperture_sum(preset, seed, method):
    from slitkit.longslit import orientation
    from slitkit.longslit.trace import Trace

    n = night.make_night(preset, seed=seed, n_bias=1, n_flat=1, n_science=1)
    tr, ins = n.truth, n.instrument
    axis = ins.dispaxis
    sky = tr.sky_image.astype(np.float64)
    var = sky / ins.gain + (ins.read_noise / ins.gain) ** 2
    dist = np.abs(np.arange(ins.nslit)[None, :] - tr.trace[:, None])
    exclude = orientation.from_rows(dist <= 2.0 * 4.0 + 1.0, axis)
    trace = Trace(tr.trace, 4.0, np.zeros(1), np.zeros(1), np.zeros(1), np.ones(1, bool), 0.0, axis)
    # the boxcar's shares, or weights peaked on the trace as an optimal
    # extraction's are (the boxcar of a frame times a Gaussian)
    weight = np.ones_like(dist) if method == "boxcar" else np.exp(-0.5 * (dist / 1.7) ** 2)
    weight = orientation.from_rows(weight, axis)

    def fit(frame):
        return longslit.fit_sky(frame, var, tr.wavelength, exclude=exclude, dispersion_axis=axis)

    shortfall = fit(sky).sky - sky
    rng = np.random.default_rng(seed)
    err, claimed = [], []
    for _ in range(8):
        f = fit(sky + np.sqrt(var) * rng.standard_normal(sky.shape))
        args = (weight * (f.sky - sky - shortfall), var * weight**2, trace)
        plain = longslit.extract_boxcar(*args, halfwidth=8.0)
        first, values = f.draws
        rows_w = orientation.to_rows(weight, axis)[:, first : first + values.shape[2]]
        ex = longslit.extract_boxcar(
            *args, halfwidth=8.0, sky_variance=f.variance * weight**2, sky_draws=(first, values * rows_w)
        )
        err.append(ex.flux)
        claimed.append(ex.variance - plain.variance)
    # (but for the ends of the dispersion, where the sky is an extrapolation)
    mid = slice(len(err[0]) // 20, -len(err[0]) // 20)
    ratio = np.mean(np.array(err)[:, mid] ** 2) / np.mean(np.array(claimed)[:, mid])
    assert 0.9 < ratio < 1.15, ratio


# The same on faint nights of 40-row slits, where the sky's error dominates
# a boxcar's variance: added as if common to the aperture's pixels it gave a
# continuum chi of 0.75 and 0.85 (1.14 and 0.97 with the fit's draws).
@pytest.mark.parametrize("preset, seed", [("small", 1), ("small-vertical", 3)])
def test_faint_boxcar_variance_not_overstated(preset, seed, tmp_path):
    n, r = _reduce_given_truth(preset, "faint", seed, tmp_path)
    chi, _ = _chi(n, r.boxcar)
    quiet, _ = _regions(n, r.boxcar)
    assert 0.9 < chi[quiet].std() < 1.25


@pytest.mark.parametrize(
    "scale, noise, consistent",
    [
        (1.0, 0.01, True),  # the same flux
        (1.015, 0.001, True),  # within 2 %
        (1.10, 0.001, False),  # a profile 10 % off, far beyond the noise
        (1.10, 0.05, True),  # the same, where the boxcar's noise allows it
    ],
)
def test_the_optimal_spectrum_is_checked_against_the_boxcar(scale, noise, consistent):
    # a wrong profile moves the optimal spectrum alone: with the boxcar on
    # the same pixels it is caught instead of written as a good spectrum
    from types import SimpleNamespace

    from slitkit.reduce import _optimal_over_boxcar

    n = 1000
    flux = np.full(n, 100.0)
    box = SimpleNamespace(
        flux=flux, variance=np.full(n, (noise * 100.0) ** 2 * n), mask=np.zeros(n, np.int16)
    )
    opt = SimpleNamespace(flux=scale * flux, variance=0.5 * box.variance, mask=np.zeros(n, np.int16))
    opt.mask[:10] = 1
    a = _optimal_over_boxcar(opt, box)
    assert a.ratio == pytest.approx(scale)
    assert a.consistent is consistent


def test_an_optimal_spectrum_at_odds_with_the_boxcar_is_warned_in_one_line(
    demo_night, tmp_path, capsys, monkeypatch
):
    # the check's verdict forced (the demo's spectra agree): the command still
    # writes the spectrum, says the doubt in one line and records the ratio
    from astropy.io import fits

    import slitkit.reduce as reduce_module

    n, paths = demo_night
    centre, disp = _setup(n)
    monkeypatch.setattr(
        reduce_module, "_optimal_over_boxcar", lambda opt, box: reduce_module._Agreement(1.2, 0.03, False)
    )
    out = str(tmp_path / "spectrum.fits")
    args = ["reduce", "--quiet", "-o", out, "--lines", arc_lamp.linelist_path("henear")]
    for kind in ("bias", "flat", "arc", "science"):
        args += [f"--{kind}", *paths[kind]]
    assert main(args + ["--center", str(centre), "--dispersion", str(disp)]) == 0
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("slitkit reduce: warning: ")
    assert "1.200 times the boxcar" in err[0] and paths["science"][0] in err[0]
    assert fits.getval(out, "OPTBOX", 1) == 1.2


def _native(flux, variance, lower, upper):
    n = flux.size
    return longslit.Extraction(
        flux, variance, np.zeros(n, np.int16), lower, upper, "boxcar", 3.0, None, np.zeros((n, 1), bool)
    )


@pytest.mark.parametrize("offset,step", [(0.5, 1.0), (0.3, 1.0), (0.0, 0.7), (0.25, 1.6)])
def test_rebinned_variance_is_each_bins_own(offset, step):
    """Each bin's variance is that of its flux, so white noise rebinned onto
    any grid scatters by its stated error (the fraction to the first power
    gave chi 0.82 on a grid as fine as the pixels)."""
    rng = np.random.default_rng(7)
    n = 40000
    lower = 5000.0 + np.arange(n, dtype=np.float64)
    var = rng.uniform(1.0, 4.0, n)
    flux = 100.0 + rng.normal(0.0, np.sqrt(var))
    sp = longslit.rebin(_native(flux, var, lower, lower + 1.0), start=5000.0 + offset, step=step)
    good = sp.mask == 0
    true = 100.0 * step
    chi = (sp.flux[good] - true) / np.sqrt(sp.variance[good])
    assert np.std(chi) == pytest.approx(1.0, abs=0.02)
    # the flux is conserved and each pixel's variance fully shared out
    assert sp.flux[good].sum() == pytest.approx(flux[1:-2].sum() if offset else flux.sum(), rel=2e-3)


def test_rebinned_variance_of_a_pixel_split_in_halves():
    lower = np.array([10.0, 11.0, 12.0])
    sp = longslit.rebin(
        _native(np.ones(3), np.full(3, 4.0), lower, lower + 1.0), start=10.5, step=1.0, nbin=2
    )
    # each bin holds half of two pixels: 2 * (0.5**2 * 4)
    np.testing.assert_allclose(sp.variance, [2.0, 2.0])
    np.testing.assert_allclose(sp.flux, [1.0, 1.0])


def _bands(used, rms, fwhm=4.0):
    x = 32.0 + 64.0 * np.arange(len(used))
    used = np.asarray(used, bool)
    return longslit.Trace(np.zeros(1024), fwhm, np.zeros(4), x, x * 0.0, used, rms, 1)


@pytest.mark.parametrize(
    "again,first,taken",
    [
        # the first lost both end bands: its fit extrapolates there, whatever its scatter says
        (_bands([1] * 16, 0.44), _bands([0] + [1] * 14 + [0], 0.23), True),
        (_bands([1] * 16, 0.20), _bands([1] * 16, 0.20), True),
        # the same bands, a much larger scatter
        (_bands([1] * 16, 0.60), _bands([1] * 16, 0.20), False),
        # fewer bands, or another width: the worse measured
        (_bands([0] + [1] * 15, 0.10), _bands([1] * 16, 0.20), False),
        (_bands([1] * 16, 0.10, fwhm=9.0), _bands([1] * 16, 0.20), False),
    ],
)
def test_the_trace_on_the_sky_subtracted_frame_replaces_the_first(again, first, taken):
    from slitkit.reduce import _better_trace

    assert _better_trace(again, first) is taken
