"""slitkit.ccd: the CCD preparation of raw long-slit frames against the truth
of synthetic nights (demo/night.py): overscan and trimming from the header,
master bias and flat with their own variance, the flat normalised along the
dispersion, saturated pixels, the variance of a prepared frame."""

import os
import sys

import numpy as np
import pytest

from slitkit import InputError, ccd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import arc_lamp  # noqa: E402
import night  # noqa: E402

fits = pytest.importorskip("astropy.io.fits")
CCDData = pytest.importorskip("astropy.nddata").CCDData
pytest.importorskip("ccdproc")

pytestmark = pytest.mark.skipif(
    not os.path.isdir(arc_lamp.LINELISTS),
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS})",
)

SMALL = ("small", "small-vertical")


def frame(f):
    hdr = fits.Header()
    for k, v in f.header.items():
        hdr[k] = v
    return CCDData(f.data.astype(np.float64), unit="adu", meta=hdr)


@pytest.fixture(scope="module")
def nights():
    return {name: night.make_night(name, seed=11, n_bias=5, n_flat=5, n_science=1) for name in SMALL}


@pytest.fixture(scope="module")
def masters(nights):
    out = {}
    for name, n in nights.items():
        bias = ccd.master_bias([frame(f) for f in n.frames["bias"]])
        flat = ccd.master_flat([frame(f) for f in n.frames["flat"]], bias=bias)
        out[name] = bias, flat
    return out


def column_pattern(n):
    """The truth's fixed bias pattern over the data section: its bias image
    without the level and the slope along the readout (each row's mean)."""
    img = n.truth.bias_image[n.truth.data_slices]
    return img - img.mean(axis=1, keepdims=True)


@pytest.mark.parametrize("name", SMALL)
def test_overscan_and_trim(nights, name):
    n = nights[name]
    f = n.frames["bias"][0]
    out = ccd.prepare(frame(f), variance=False)
    assert out.shape == n.truth.offset.shape  # the data section
    for key in ("BIASSEC", "TRIMSEC", "DATASEC"):
        assert key not in out.meta
    # what is left is the fixed column pattern and the noise, around 0 (to the
    # pattern's share in the few overscan columns)
    left = out.data - column_pattern(n)
    noise = n.instrument.read_noise / n.instrument.gain
    ins = n.instrument
    strip = (ins.overscan - ins.overscan_skip) * ins.nslit  # pixels of the overscan fitted
    assert abs(float(np.mean(left))) < (2 * ins.bias_pattern / np.sqrt(8) + 3 * 1.25 * noise / np.sqrt(strip))
    rows = left.mean(axis=1)
    assert np.std(rows) < 2 * noise / np.sqrt(left.shape[1]) + 0.05  # no trend along the readout


@pytest.mark.parametrize("name", SMALL)
def test_master_bias_and_its_variance(nights, masters, name):
    n = nights[name]
    bias, _ = masters[name]
    noise = n.instrument.read_noise / n.instrument.gain
    resid = bias.data - column_pattern(n)
    resid = resid - np.median(resid)
    nb = len(n.frames["bias"])
    assert np.std(resid) < 1.3 * noise / np.sqrt(nb)
    var = bias.uncertainty.array
    assert np.median(var) == pytest.approx(noise**2 / nb, rel=0.25)


@pytest.mark.parametrize("name", SMALL)
def test_master_flat_keeps_the_response_and_the_illumination(nights, masters, name):
    n = nights[name]
    _, flat = masters[name]
    ins = n.instrument
    illum = n.truth.illumination
    illum2 = illum[None, :] if ins.dispaxis == 2 else illum[:, None]
    truth = n.truth.pixel_response * illum2
    lit = ~flat.mask
    assert float(np.mean(flat.data[lit])) == pytest.approx(1.0, abs=1e-12)
    truth = truth / truth[lit].mean()
    ratio = flat.data[lit] / truth[lit]
    signal = ins.flat_level * ins.gain * len(n.frames["flat"])
    assert np.std(ratio) < 3.0 / np.sqrt(signal * 0.3) + 0.002
    assert np.all(flat.uncertainty.array[lit] > 0)
    assert flat.meta["DISPAXIS"] == ins.dispaxis


@pytest.mark.parametrize("name", SMALL)
def test_saturated_pixels_are_masked(nights, name):
    n = nights[name]
    f = n.frames["arc"][0]
    out = ccd.prepare(frame(f), variance=False)
    sat = f.saturated[n.truth.data_slices]
    assert sat.any()
    assert np.array_equal(out.mask, sat)


@pytest.mark.parametrize("name", SMALL)
def test_the_variance_of_a_prepared_frame(nights, masters, name):
    n = nights[name]
    bias, flat = masters[name]
    f = n.frames["science"][0]
    out = ccd.prepare(frame(f), bias=bias, flat=flat)
    ins = n.instrument
    expected = (
        f.expected[n.truth.data_slices]
        - n.truth.bias_image[n.truth.data_slices]
        - (n.truth.bias_level[f.name] - ins.bias)
    )
    model = np.clip(expected, 0, None) / ins.gain + (ins.read_noise / ins.gain) ** 2
    good = ~out.mask & ~f.cosmic[n.truth.data_slices]
    ratio = out.uncertainty.array[good] / (model[good] / flat.data[good] ** 2)
    assert np.median(ratio) == pytest.approx(1.0, abs=0.1)
    # bias subtracted and divided by the flat: times the flat, the light that fell
    bright = good & (expected > 100)
    back = out.data[bright] * flat.data[bright] / expected[bright]
    assert np.median(back) == pytest.approx(1.0, abs=0.01)


def test_a_fits_file_gives_the_same_frame(nights, tmp_path):
    n = nights["small"]
    paths = night.write_night(n, str(tmp_path))
    a = ccd.prepare(paths["arc"][0], variance=False)
    b = ccd.prepare(frame(n.frames["arc"][0]), variance=False)
    assert np.array_equal(a.data, b.data)
    assert np.array_equal(a.mask, b.mask)


@pytest.mark.parametrize(
    "change, match",
    [
        ({"BIASSEC": "[600:700,1:40]"}, "overscan section"),
        ({"TRIMSEC": "[1:900,1:40]"}, "data section"),
        ({"BIASSEC": "[5:a,1:40]"}, "not a FITS section"),
        ({"GAIN": None}, "gain"),
    ],
)
def test_header_errors_name_the_file(nights, tmp_path, change, match):
    n = nights["small"]
    path = night.write_night(n, str(tmp_path))["bias"][0]
    with fits.open(path, mode="update") as hdul:
        for k, v in change.items():
            if v is None:
                del hdul[0].header[k]
            else:
                hdul[0].header[k] = v
    with pytest.raises(InputError, match=match) as info:
        ccd.prepare(path)
    assert str(info.value).startswith(path)


def test_a_master_of_another_shape_is_refused(nights, masters):
    bias, _ = masters["small"]
    f = frame(nights["small-vertical"].frames["bias"][0])
    with pytest.raises(InputError, match="shape"):
        ccd.prepare(f, bias=bias)


def test_a_flat_without_light_is_refused(nights):
    with pytest.raises(InputError, match="light"):
        ccd.normalise_flat(np.zeros((40, 512)))


def _blank_overscan(n, data):
    """Some overscan pixels NaN (a blank value the writer used)."""
    _, bias = n.instrument.sections()
    rows, cols = night.parse_section(bias)
    data[rows, cols][::7, 1] = np.nan
    return data


def _bleeding_overscan(n, data):
    """Saturated charge spilt along a few lines into the overscan: most of
    their overscan pixels, and all of it on some."""
    _, bias = n.instrument.sections()
    rows, cols = night.parse_section(bias)
    data[rows, cols][5:15, :7] = n.instrument.saturate
    data[rows, cols][9:12, :] = n.instrument.saturate
    return data


def _partial_biassec(n, header):
    """A BIASSEC over the middle of the readout only (the first and last lines
    left out, as some controllers write it)."""
    _, bias = n.instrument.sections()
    x1, x2, y1, y2 = (int(v) for v in bias.strip("[]").replace(",", ":").split(":"))
    if n.instrument.overscan_axis == 1:
        y1, y2 = y1 + 3, y2 - 3
    else:
        x1, x2 = x1 + 3, x2 - 3
    header["BIASSEC"] = f"[{x1}:{x2},{y1}:{y2}]"


def _ideal_overscan(n, f):
    """The noise-free bias of the data section less what a clean overscan
    strip gives for it: the level of each line (row of a strip of columns,
    column of a strip of rows) fitted by a straight line along the readout."""
    ins = n.instrument
    bias = n.truth.bias_image + (n.truth.bias_level[f.name] - ins.bias)
    _, sec = ins.sections()
    rows, cols = night.parse_section(sec)
    axis = 1 if ins.overscan_axis == 1 else 0
    level = bias[rows, cols].mean(axis=axis)
    t = np.arange(level.size)
    fit = np.polyval(np.polyfit(t, level, 1), t)
    full = bias - (fit[:, None] if axis == 1 else fit[None, :])
    return full[n.truth.data_slices]


# (id, instrument, changes, edit of the raw data, edit of the header): the
# overscan is fitted where the frame has it; what is left of a bias is what a
# clean strip leaves of the noise-free bias, and the noise.
OVERSCANS = [
    # NaN in the overscan once made the whole prepared frame NaN
    ("blank-overscan", "small", {}, _blank_overscan, None),
    ("blank-overscan-rows", "small-vertical", {}, _blank_overscan, None),
    # saturated pixels in the overscan pulled its level up
    ("bleeding-overscan", "small", {}, _bleeding_overscan, None),
    # a window of 8 rows with 12 overscan columns: the strip is wider than
    # tall, and was taken as running along the columns
    ("short-window", "small", dict(nslit=8, nspec=128), None, None),
    ("overscan-rows", "small", dict(overscan_axis=2), None, None),
    ("partial-biassec", "small", {}, None, _partial_biassec),
    ("partial-biassec-rows", "small-vertical", {}, None, _partial_biassec),
]


@pytest.mark.parametrize(
    "name, changes, edit_data, edit_header", [c[1:] for c in OVERSCANS], ids=[c[0] for c in OVERSCANS]
)
def test_the_overscan_where_the_frame_has_it(name, changes, edit_data, edit_header):
    import dataclasses

    ins = dataclasses.replace(night.INSTRUMENTS[name], **changes)
    n = night.make_night(ins, seed=11, n_bias=1, n_flat=0, n_science=0, keep_expected=False)
    f = n.frames["bias"][0]
    raw = frame(f)
    if edit_data is not None:
        raw.data = edit_data(n, raw.data.copy())
    if edit_header is not None:
        edit_header(n, raw.meta)
    out = ccd.prepare(raw, variance=False)
    assert out.shape == n.truth.offset.shape
    finite = np.isfinite(raw.data[n.truth.data_slices])
    assert np.array_equal(np.isfinite(out.data), finite)  # blank pixels stay blank, no others
    left = out.data - _ideal_overscan(n, f)
    noise = ins.read_noise / ins.gain
    _, sec = ins.sections()
    strip = night.parse_section(sec)
    npix = (strip[0].stop - strip[0].start) * (strip[1].stop - strip[1].start)
    # the level to the noise of the strip's pixels (half of them lost at worst)
    assert abs(float(np.nanmean(left))) < 4 * 1.25 * noise / np.sqrt(npix / 2) + 0.05
    along = 1 if ins.overscan_axis == 1 else 0
    lines = np.nanmean(left, axis=along)
    # no trend along the readout: each line to its own noise and the strip's
    across = left.shape[along]
    width = npix / lines.size
    assert np.std(lines) < 3 * noise * np.sqrt(1 / across + 1.57 / width) + 0.05


def _blank_flat(n, data):
    rng = np.random.default_rng(0)
    data[rng.random(data.shape) < 0.01] = np.nan
    return data


# (id, instrument, changes, edit of each raw flat, message of the error or
# None): the normalised flat keeps the response and the illumination, or the
# flats are refused with a message naming the file.
FLATS = [
    # 1 % of NaN pixels: the median level was NaN ("a flat needs light")
    ("blank-pixels", "small", {}, _blank_flat, None),
    ("blank-pixels-vertical", "small-vertical", {}, _blank_flat, None),
    # saturated over half the frame: a LinAlgError from the spline, or "no light"
    ("saturated", "small", dict(flat_level=80000.0), None, "saturated"),
    ("saturated-vertical", "small-vertical", dict(flat_level=60000.0), None, "saturated"),
]


@pytest.mark.parametrize("name, changes, edit, match", [c[1:] for c in FLATS], ids=[c[0] for c in FLATS])
def test_master_flat_of_flats_a_night_may_bring(name, changes, edit, match, tmp_path):
    import dataclasses

    ins = dataclasses.replace(night.INSTRUMENTS[name], **changes)
    n = night.make_night(ins, seed=1, n_bias=2, n_flat=2, n_science=0, keep_expected=False)
    bias = ccd.master_bias([frame(f) for f in n.frames["bias"]])
    paths = []
    for f in n.frames["flat"]:
        raw = frame(f)
        if edit is not None:
            raw.data = edit(n, raw.data.copy())
        path = str(tmp_path / f"{f.name}.fits")
        raw.write(path)
        paths.append(path)
    if match is not None:
        with pytest.raises(InputError, match=match) as info:
            ccd.master_flat(paths, bias=bias)
        assert str(info.value).startswith(paths[0])
        return
    flat = ccd.master_flat(paths, bias=bias)
    illum = n.truth.illumination
    truth = n.truth.pixel_response * (illum[None, :] if ins.dispaxis == 2 else illum[:, None])
    lit = ~flat.mask
    assert lit.mean() > 0.97
    ratio = flat.data[lit] / (truth[lit] / truth[lit].mean())
    assert abs(np.mean(ratio) - 1.0) < 1e-3
    assert np.std(ratio) < 0.01
    assert np.all(np.isfinite(flat.data))


# (id, instrument, header cards dropped from every frame): the variance of a
# prepared science frame and of the master bias against the noise model of
# the truth.
VARIANCES = [
    ("overscan", "small", ()),
    # no BIASSEC: the bias level (800 ADU) was taken for light, the variance
    # 4.5 times too large
    ("no-biassec", "small", ("BIASSEC",)),
    ("no-biassec-vertical", "small-vertical", ("BIASSEC",)),
]


@pytest.mark.parametrize("name, drop", [c[1:] for c in VARIANCES], ids=[c[0] for c in VARIANCES])
def test_the_variance_without_an_overscan(name, drop):
    n = night.make_night(name, seed=11, n_bias=3, n_flat=2, n_science=1)
    ins = n.instrument

    def raw(f):
        out = frame(f)
        for key in drop:
            out.meta.remove(key)
        return out

    bias = ccd.master_bias([raw(f) for f in n.frames["bias"]])
    noise = ins.read_noise / ins.gain
    assert np.median(bias.uncertainty.array) == pytest.approx(noise**2 / 3, rel=0.25)
    flat = ccd.master_flat([raw(f) for f in n.frames["flat"]], bias=bias)
    f = n.frames["science"][0]
    out = ccd.prepare(raw(f), bias=bias, flat=flat)
    expected = (
        f.expected[n.truth.data_slices]
        - n.truth.bias_image[n.truth.data_slices]
        - (n.truth.bias_level[f.name] - ins.bias)
    )
    model = np.clip(expected, 0, None) / ins.gain + noise**2
    good = ~out.mask & ~f.cosmic[n.truth.data_slices]
    ratio = out.uncertainty.array[good] / (model[good] / flat.data[good] ** 2)
    assert np.median(ratio) == pytest.approx(1.0, abs=0.1)


@pytest.mark.parametrize("step", ["prepare", "add_variance"])
def test_a_plain_array_gets_a_header_of_its_own(step):
    # an array has no header: the steps' HISTORY cards need one (it used to
    # fail on a dict's missing add_history)
    a = np.full((8, 16), 100.0)
    out = getattr(ccd, step)(a, gain=2.0, rn=4.0)
    assert "slitkit.ccd.add_variance" in str(out.meta["HISTORY"])
    assert np.array_equal(out.uncertainty.array, np.full(a.shape, (200.0 + 16.0) / 4.0))
    assert np.array_equal(a, np.full((8, 16), 100.0))  # the input unchanged


@pytest.mark.parametrize("n", [2, 3, 5])
def test_combine_exposures_keeps_a_bright_peak_that_varies_and_drops_cosmic_rays(n):
    # exposures of one target differ by several per cent in transparency,
    # many times a bright pixel's noise: a clip by the noise alone (10 sigma)
    # took out the brightest exposure's peak (of two, both: the peak read 0);
    # a cosmic ray must still go
    from astropy.nddata import CCDData, VarianceUncertainty

    rng = np.random.default_rng(5)
    y = np.arange(40)[:, None]
    truth = 50.0 + 40000.0 * np.exp(-0.5 * ((y - 20) / 2.0) ** 2) * np.ones((1, 300))
    scales = 1.0 + 0.08 * np.linspace(-1, 1, n)
    frames = []
    for k, s in enumerate(scales):
        counts = s * truth
        var = counts + 16.0
        data = counts + np.sqrt(var) * rng.standard_normal(truth.shape)
        if k == 0:
            data[5, 100] += 3000.0  # on the sky
            data[20, 200] += 30000.0  # on the peak
        frames.append(CCDData(data, unit="adu", uncertainty=VarianceUncertainty(var)))
    out = ccd.combine_exposures(frames)
    mean_truth = truth * scales.mean()
    z = (out.data - mean_truth) / np.sqrt(out.uncertainty.array)
    assert abs(z[5, 100]) < 5
    # where a value is out, the mean of the others: off by their share of
    # the exposures' difference in transparency, not by the cosmic ray
    assert abs(out.data[20, 200] / mean_truth[20, 200] - 1.0) < 0.1
    peak = out.data[18:23].sum() / mean_truth[18:23].sum()
    assert abs(peak - 1.0) < 0.002
    assert not out.mask.any()
    assert "combine_exposures" in str(out.meta["HISTORY"])


def _combine_exposures_reference(x, v, good, nsigma=10.0, tolerance=0.1):
    """combine_exposures' clip and mean written plainly, on stacks of the
    exposures (numpy's median, the sums along the first axis)."""
    keep = good
    if len(x) > 1:
        med = np.nanmedian(np.where(good, x, np.nan), axis=0)
        keep = good & (np.abs(x - med) <= nsigma * np.sqrt(v) + tolerance * np.abs(med))
        none = good.any(axis=0) & ~keep.any(axis=0)
        low = np.argmin(np.where(good, x, np.inf), axis=0)
        keep = keep | (none & (np.arange(len(x))[:, None, None] == low))
    kept = np.count_nonzero(keep, axis=0)
    n = np.where(kept == 0, 1, kept)
    mean = np.where(kept == 0, 0.0, np.sum(np.where(keep, x, 0.0), axis=0) / n)
    var = np.where(kept == 0, 0.0, np.sum(np.where(keep, v, 0.0), axis=0) / (n * n))
    return mean, var, kept == 0


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8, 9, 12])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_combine_exposures_gives_the_bits_of_its_plain_algorithm(n, seed):
    # exposures one by one and a sorting network for the median: the same
    # bits as the stacked arithmetic, with values left out (masked, not
    # finite, variance <= 0), ties, zeros of either sign, pixels where no
    # value is good and pixels where two disagree
    from astropy.nddata import CCDData, VarianceUncertainty
    import warnings

    rng = np.random.default_rng(seed)
    shape = (7, 11)
    x = np.round(rng.normal(100.0, 30.0, (n,) + shape)) * rng.choice(
        [1.0, 0.0, -0.0], (n,) + shape, p=[0.8, 0.1, 0.1]
    )
    x[rng.random(x.shape) < 0.05] = rng.choice([np.nan, np.inf, 5000.0])
    v = np.abs(x) + 16.0
    v[rng.random(v.shape) < 0.05] = rng.choice([0.0, -1.0, np.nan])
    x[:, 0, 0] = np.nan  # no value good
    masks = rng.random(x.shape) < 0.15
    frames = [
        CCDData(x[k], unit="adu", uncertainty=VarianceUncertainty(v[k]), mask=masks[k] if k % 2 else None)
        for k in range(n)
    ]
    good = np.isfinite(x) & np.isfinite(v) & (v > 0)
    good[1::2] &= ~masks[1::2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        mean, var, empty = _combine_exposures_reference(x, v, good, 3.0, 0.01)
    out = ccd.combine_exposures(frames, nsigma=3.0, tolerance=0.01)
    assert out.data.tobytes() == mean.tobytes()
    assert out.uncertainty.array.tobytes() == var.tobytes()
    assert np.array_equal(out.mask, empty) and out.mask[0, 0]


@pytest.mark.parametrize(
    "stored,bzero,bscale",
    [
        (">i2", 32768.0, 1.0),  # unsigned 16-bit counts
        (">i2", 12.25, 0.7),
        (">i4", 0.0, 1e-3),
        ("u1", -3.0, 2.5),
        (">i2", 0.0, -0.5),  # a zero scaled to -0, made +0 by the zero point
        (">f4", 100.0, 0.37),  # scaled in single precision, as numpy scales a float32 array
        (">f4", 0.0, 1.0),
        (">f8", 1234.5, 2.7),
    ],
)
def test_a_fits_file_is_read_as_its_stored_values_scaled(stored, bzero, bscale, tmp_path):
    rng = np.random.default_rng(2)
    dt = np.dtype(stored)
    raw = (rng.normal(50.0, 30.0, (9, 13)) if dt.kind == "f" else rng.integers(0, 120, (9, 13))).astype(dt)
    path = str(tmp_path / "f.fits")
    fits.PrimaryHDU(raw).writeto(path)
    with fits.open(path, mode="update", do_not_scale_image_data=True) as h:
        h[0].header["BZERO"], h[0].header["BSCALE"] = bzero, bscale
    want = (raw * bscale + bzero) if (bzero, bscale) != (0.0, 1.0) else raw
    got = ccd.read(path)
    assert got.data.dtype == np.float64
    assert got.data.tobytes() == np.asarray(want, np.float64).tobytes()
