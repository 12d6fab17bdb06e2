"""slitkit.combine: FITS files, CCDData and arrays combined in row blocks.

Every blocked result is checked bit for bit against one call of the public
function on the whole stack, built from the files' values independently
(raw integers scaled in double, rounded to float32 once).
"""

import os
import subprocess
import sys

import numpy as np
import pytest

import slitkit
from bits import same

fits = pytest.importorskip("astropy.io.fits")
nddata = pytest.importorskip("astropy.nddata")

NF, NROW, NCOL = 5, 23, 17
GAIN, RN = 1.5, 4.0
# a few rows per block for every method: several blocks, a short last one
# (float frames, which may hold missing values, take more per row)
SMALL_MEM = NF * NCOL * 40 + NCOL * 60


def raw_frames(kind, seed=3):
    """(stored arrays as FITS keeps them, BZERO, BSCALE) of one storage kind."""
    rng = np.random.default_rng(seed)
    sky = rng.normal(1000.0, 30.0, (NF, NROW, NCOL))
    sky[rng.random(sky.shape) < 0.03] += 20000.0  # cosmic-ray hits
    sky[0, 2, 3] = -50.0  # a negative value, for the noise model's max(data, 0)
    if kind == "uint16":  # raw unsigned frames: int16 on disk, BZERO 32768
        return (np.clip(np.rint(sky), 0, 65535) - 32768).astype(">i2"), 32768.0, 1.0
    if kind == "scaled16":  # BSCALE != 1: values are raw * 0.7 + 12.25
        return np.rint((sky - 12.25) / 0.7).clip(-32768, 32767).astype(">i2"), 12.25, 0.7
    if kind == "int32":
        return np.rint(sky * 1000).astype(">i4"), 0.0, 1e-3
    if kind == "float32":  # big-endian float, unscaled
        return sky.astype(">f4"), 0.0, 1.0
    if kind == "float64":
        return sky.astype(">f8"), 0.0, 1.0
    raise ValueError(kind)


def values(raw, bzero, bscale):
    if (bzero, bscale) == (0.0, 1.0):
        return raw.astype(np.float32)
    return (raw.astype(np.float64) * bscale + bzero).astype(np.float32)


def write_raw(path, raw, bzero, bscale, header=None, extra=()):
    """A FITS file holding `raw` exactly as stored, with the scaling keywords."""
    hdu = fits.PrimaryHDU(np.ascontiguousarray(raw))
    hdu.header["BZERO"], hdu.header["BSCALE"] = bzero, bscale
    for k, v in (header or {"GAIN": GAIN, "RDNOISE": RN}).items():
        hdu.header[k] = v
    fits.HDUList([hdu, *extra]).writeto(path)
    # the header's scaling is what a reader applies to the stored integers
    with fits.open(path, do_not_scale_image_data=True) as h:
        assert np.array_equal(h[0].data, raw)
    return str(path)


def write_set(tmp_path, kind, masks=None, headers=None):
    raw, bzero, bscale = raw_frames(kind)
    paths = []
    for k in range(NF):
        extra = []
        if masks is not None:
            extra.append(fits.ImageHDU(masks[k].astype(np.uint8), name="MASK"))
        hdr = headers[k] if headers is not None else None
        paths.append(write_raw(tmp_path / f"f{k}.fits", raw[k], bzero, bscale, hdr, extra))
    return paths, values(raw, bzero, bscale)


def noise_variance(stack):
    return (np.maximum(stack, 0, dtype=np.float64) / GAIN + (RN / GAIN) ** 2).astype(np.float32)


# ---- bit identity: blocks of rows against one call on the whole stack --------

KINDS = ["uint16", "scaled16", "int32", "float32", "float64"]


@pytest.mark.parametrize("kind", KINDS)
def test_sigclip_blocks_match_one_call(tmp_path, kind):
    paths, stack = write_set(tmp_path, kind)
    calls = []
    got = slitkit.combine(
        paths,
        "sigclip",
        sigma=(3.0, 2.5),
        maxiter=7,
        mem_limit=SMALL_MEM,
        progress=lambda d, t: calls.append((d, t)),
    )
    want = slitkit.arrmedsigclip(stack, 0, sigrejlo=3.0, sigrejhi=2.5, maxiter=7, gain=GAIN, rn=RN)
    assert len(calls) >= 3 and calls[-1] == (NROW, NROW)
    assert got.data.dtype == np.float32 and same(got.data, want)
    assert np.array_equal(got.mask, np.isnan(want))


@pytest.mark.parametrize("kind", KINDS)
def test_sigmask_blocks_match_one_call_with_masks_and_rejections(tmp_path, kind):
    rng = np.random.default_rng(9)
    own = rng.random((NF, NROW, NCOL)) < 0.05
    own[:, 4, 5] = True  # a pixel bad in every frame: no value, masked in the result
    bpm = np.zeros((NROW, NCOL), dtype=np.uint8)
    bpm[10, :] = 7
    bpm_path = tmp_path / "bpm.fits"
    fits.PrimaryHDU(bpm).writeto(bpm_path)
    paths, stack = write_set(tmp_path, kind, masks=own)
    got, rej = slitkit.combine(
        paths, "sigmask", bad_pixel_mask=str(bpm_path), mem_limit=SMALL_MEM, return_rejections=True
    )
    mask = (own | (bpm != 0)[None]).astype(np.uint8)
    want = slitkit.arrmedsigmask(stack, mask, 0, gain=GAIN, rn=RN)
    assert same(got.data, want)
    assert np.array_equal(rej, mask != 0)
    assert rej.sum() > own.sum() + NF * NCOL  # the clipping rejected the hits as well
    assert got.mask[4, 5] and np.array_equal(got.mask, (own | (bpm != 0)[None]).all(axis=0))


@pytest.mark.parametrize("kind", KINDS)
def test_weighted_blocks_match_one_call(tmp_path, kind):
    paths, stack = write_set(tmp_path, kind)
    w, s = [1.0, 2.0, 0.5, 1.0, 3.0], [1.0, 1.1, 0.9, 1.0, 1.2]
    got = slitkit.combine(paths, "weighted", sigma=2.5, weight=w, scale=s, mem_limit=SMALL_MEM)
    # the frames are multiplied by their scale factors (in double, rounded
    # once); the variances, of the values as stored, are scaled by the kernel
    scaled = (stack.astype(np.float64) * np.array(s)[:, None, None]).astype(np.float32)
    mean, var = slitkit.arrmedsclipwgt(scaled, noise_variance(stack), w, s, axis=0, sigrej=2.5)
    assert same(got.data, mean)
    assert isinstance(got.uncertainty, nddata.VarianceUncertainty)
    assert same(got.uncertainty.array, var)
    assert np.array_equal(got.mask, var == -1.0)


@pytest.mark.parametrize("method", ["sigclip", "sigmask", "weighted"])
@pytest.mark.parametrize("kind", ["uint16", "float32"])
def test_frames_read_on_threads_give_the_combine_of_one_thread(tmp_path, method, kind, monkeypatch):
    # the frames of each block read side by side: the same bits, missing
    # values (NaN in float frames) and masks included, in several blocks,
    # and a frame that cannot be read named as one thread names it
    from slitkit import _parallel

    monkeypatch.setattr(_parallel, "cpu_count", lambda: 8)
    rng = np.random.default_rng(4)
    masks = rng.random((NF, NROW, NCOL)) < 0.05
    paths, _ = write_set(tmp_path, kind, masks=masks)
    if kind == "float32":
        with fits.open(paths[2], mode="update") as h:
            h[0].data[rng.random(h[0].data.shape) < 0.1] = np.nan
    copied = {"sigclip": 1, "sigmask": 2, "weighted": 2}[method]
    mem = 2 * SMALL_MEM + _parallel.copy_buffer_bytes(5, copied)  # a few rows a block
    kw = dict(gain=GAIN, rn=RN, mem_limit=mem, return_rejections=method == "sigmask")
    one = slitkit.combine(paths, method, threads=1, **kw)
    blocks = []
    many = slitkit.combine(paths, method, threads=5, progress=lambda d, t: blocks.append(d), **kw)
    assert len(blocks) >= 3
    if method == "sigmask":
        (one, rej1), (many, rej5) = one, many
        assert np.array_equal(rej1, rej5)
    assert same(one.data, many.data) and np.array_equal(one.mask, many.mask)
    if method == "weighted":
        assert same(one.uncertainty.array, many.uncertainty.array)
    assert list(one.meta.items()) == list(many.meta.items())
    trunc = tmp_path / "trunc.fits"
    trunc.write_bytes(open(paths[1], "rb").read()[:3000])  # within its data
    with pytest.raises(slitkit.InputError, match="trunc.fits"):
        slitkit.combine([paths[0], str(trunc)] + paths[2:], method, threads=5, **kw)


def test_weighted_variance_from_uncertainties_and_masks_of_ccddata():
    rng = np.random.default_rng(5)
    data = rng.normal(500.0, 20.0, (NF, NROW, NCOL)).astype(np.float32)
    std = rng.uniform(5.0, 30.0, data.shape).astype(np.float32)
    mask = rng.random(data.shape) < 0.1
    mask[:, 0, 0] = True  # no value qualifies: the -1 marker, masked
    kinds = [
        nddata.StdDevUncertainty(std[k])
        if k % 3 == 0
        else nddata.VarianceUncertainty(std[k].astype(np.float64) ** 2)
        if k % 3 == 1
        else nddata.InverseVariance(1.0 / std[k].astype(np.float64) ** 2)
        for k in range(NF)
    ]
    ccds = [nddata.CCDData(data[k], unit="electron", mask=mask[k], uncertainty=kinds[k]) for k in range(NF)]
    got = slitkit.combine(ccds, "weighted", mem_limit=SMALL_MEM)
    var = std.astype(np.float64) ** 2
    var[2::3] = 1.0 / (1.0 / var[2::3])
    var = var.astype(np.float32)
    var[mask] = 0.0
    mean, fvar = slitkit.arrmedsclipwgt(data, var, np.ones(NF), axis=0)
    assert same(got.data, mean) and same(got.uncertainty.array, fvar)
    assert got.mask[0, 0] and fvar[0, 0] == -1.0 and got.unit == "electron"


def test_weighted_reads_uncertainty_and_mask_hdus_of_files(tmp_path):
    # files as CCDData.write leaves them: the frames' own variances and masks
    rng = np.random.default_rng(8)
    data = rng.normal(800.0, 25.0, (NF, NROW, NCOL)).astype(np.float32)
    std = rng.uniform(5.0, 30.0, data.shape).astype(np.float32)
    mask = rng.random(data.shape) < 0.05
    ccds = [
        nddata.CCDData(data[k], unit="adu", mask=mask[k], uncertainty=nddata.StdDevUncertainty(std[k]))
        for k in range(NF)
    ]
    paths = []
    for k, c in enumerate(ccds):
        paths.append(str(tmp_path / f"c{k}.fits"))
        c.write(paths[-1], hdu_mask="MASK", hdu_uncertainty="UNCERT")
    from_files = slitkit.combine(paths, "weighted", mem_limit=SMALL_MEM)
    from_objects = slitkit.combine(ccds, "weighted")
    assert same(from_files.data, from_objects.data)
    assert same(from_files.uncertainty.array, from_objects.uncertainty.array)
    var = (std.astype(np.float64) ** 2).astype(np.float32)
    var[mask] = 0.0
    mean, _ = slitkit.arrmedsclipwgt(data, var, np.ones(NF), axis=0)
    assert same(from_files.data, mean)


def test_arrays_ccddata_and_big_endian_arrays_mix(tmp_path):
    paths, stack = write_set(tmp_path, "uint16")
    items = [
        paths[0],
        nddata.CCDData(stack[1], unit="adu"),
        stack[2].astype(">f4"),
        stack[3].astype(np.float64),
        paths[4],
    ]
    # threads keep aside a copy block (8 MiB) per copied array and thread
    got = slitkit.combine(items, gain=GAIN, rn=RN, mem_limit=SMALL_MEM + 3 * 2 * (8 << 20), threads=3)
    assert same(got.data, slitkit.arrmedsigclip(stack, 0, gain=GAIN, rn=RN))


def test_memory_kept_for_threads_counts_only_the_threads_that_run():
    from slitkit import _combine, _parallel

    ncpu = _parallel.cpu_count()
    rows = _combine._block_rows(5, (4096, 4096), "sigmask", 1 << 30, ncpu, False)
    assert _combine._block_rows(5, (4096, 4096), "sigmask", 1 << 30, 10**6, False) == rows


def test_blocks_hold_about_the_target_unless_mem_limit_is_smaller():
    from slitkit import _combine

    per_row = 4096 * (20 * 4 + 8 + 8)  # sigclip: the values, the raw pages and a double scratch
    target_rows = _combine._BLOCK_TARGET // per_row
    assert 1 < target_rows < 4096
    assert _combine._block_rows(20, (4096, 4096), "sigclip", 1 << 30, 1, False) == target_rows
    small = 8 * per_row + 5
    assert _combine._block_rows(20, (4096, 4096), "sigclip", small, 1, False) == 8
    # a row wider than the target still makes a block of one row
    assert _combine._block_rows(20, (4, 1 << 20), "sigclip", 1 << 40, 1, False) == 1


def test_hdu_by_number_and_by_name(tmp_path):
    raw, bzero, bscale = raw_frames("uint16")
    paths = []
    for k in range(NF):
        ext = fits.ImageHDU(raw[k], name="SCI")
        ext.header["BZERO"], ext.header["GAIN"], ext.header["RDNOISE"] = bzero, GAIN, RN
        p = tmp_path / f"e{k}.fits"
        fits.HDUList([fits.PrimaryHDU(), ext]).writeto(p)
        paths.append(str(p))
    want = slitkit.arrmedsigclip(values(raw, bzero, bscale), 0, gain=GAIN, rn=RN)
    for hdu in (None, 1, "SCI", "sci"):
        assert same(slitkit.combine(paths, hdu=hdu).data, want), hdu


# ---- gain and read noise ------------------------------------------------------


@pytest.mark.parametrize(
    "headers, kwargs, used",
    [
        ({"EGAIN": 2.0, "RON": 3.0}, {}, (2.0, 3.0)),
        ({"CCDGAIN": 2.0, "READNOIS": 3.0}, {}, (2.0, 3.0)),
        ({"GAIN": 2.0, "EGAIN": 9.0, "RDNOISE": 3.0}, {}, (2.0, 3.0)),  # the first key wins
        ({"GAIN": 2.0, "RDNOISE": 3.0}, {"gain": 1.25, "rn": 0.0}, (1.25, 0.0)),  # arguments win
        ({}, {"gain": 1.25, "rn": 2.0}, (1.25, 2.0)),
    ],
)
def test_gain_and_read_noise_sources(tmp_path, headers, kwargs, used):
    paths, stack = write_set(tmp_path, "uint16", headers=[headers] * NF)
    got = slitkit.combine(paths, **kwargs)
    assert same(got.data, slitkit.arrmedsigclip(stack, 0, gain=used[0], rn=used[1]))


@pytest.mark.parametrize(
    "headers, kwargs, message",
    [
        ([{"RDNOISE": 3.0}] * NF, {}, "f0.fits: no gain given"),
        ([{"GAIN": 2.0}] * NF, {}, "f0.fits: no read noise given"),
        (
            [{"GAIN": 2.0, "RDNOISE": 3.0}] * 3 + [{"GAIN": 2.5, "RDNOISE": 3.0}] * 2,
            {},
            "f3.fits: GAIN = 2.5 disagrees with GAIN = 2.0 of",
        ),
        ([{"GAIN": "fast", "RDNOISE": 3.0}] * NF, {}, "f0.fits: header keyword GAIN is not a number"),
        ([{"GAIN": 0.0, "RDNOISE": 3.0}] * NF, {}, "f0.fits: GAIN = 0.0 is not a valid gain"),
        ([{"GAIN": 2.0, "RDNOISE": -1.0}] * NF, {}, "RDNOISE = -1.0 is not a valid read noise"),
        ([{}] * NF, {"gain": float("nan"), "rn": 1.0}, "gain must be a finite number"),
        ([{}] * NF, {"gain": -2.0, "rn": 1.0}, "gain must be a finite number above 0"),
    ],
)
def test_gain_and_read_noise_errors(tmp_path, headers, kwargs, message):
    paths, _ = write_set(tmp_path, "uint16", headers=headers)
    with pytest.raises(slitkit.InputError, match=message.replace(".", "[.]")):
        slitkit.combine(paths, **kwargs)


def test_arrays_without_header_need_gain_and_rn():
    stack = np.ones((3, 4, 5), dtype=np.float32)
    with pytest.raises(slitkit.InputError, match=r"input 0 \(array\): no gain given"):
        slitkit.combine(list(stack))


# ---- the output: header, CCDData round trip ----------------------------------


def test_header_history_and_round_trip(tmp_path):
    paths, stack = write_set(
        tmp_path,
        "uint16",
        headers=[{"GAIN": GAIN, "RDNOISE": RN, "OBJECT": "NGC 7000", "EXPTIME": 300.0}] * NF,
    )
    got = slitkit.combine(paths, "weighted")
    h = got.header
    for key in ("BZERO", "BSCALE", "BITPIX", "NAXIS", "NAXIS1", "SIMPLE"):
        assert key not in h, key
    assert h["OBJECT"] == "NGC 7000" and h["NCOMBINE"] == NF
    history = "\n".join(h["HISTORY"])
    assert f"slitkit {slitkit.__version__}" in history and "weighted" in history
    assert "sigrej = 3.0" in history and "gain = 1.5 (header GAIN)" in history
    assert all(os.path.basename(p) in history for p in paths)
    out = tmp_path / "out.fits"
    got.write(out, hdu_mask="MASK", hdu_uncertainty="UNCERT")
    back = nddata.CCDData.read(out)
    assert same(back.data.astype(np.float32), got.data)
    assert np.array_equal(back.mask, got.mask)
    assert isinstance(back.uncertainty, nddata.VarianceUncertainty)
    assert same(back.uncertainty.array.astype(np.float32), got.uncertainty.array)
    assert back.unit == got.unit


# ---- bad input through the API (the command line's table covers files) -------


def test_api_input_errors(tmp_path):
    paths, stack = write_set(tmp_path, "uint16")
    cases = [
        (lambda: slitkit.combine([]), slitkit.InputError, "no frames"),
        (lambda: slitkit.combine(paths, mem_limit=100), slitkit.InputError, "too small for one row"),
        (
            lambda: slitkit.combine(paths, "sigmask", bad_pixel_mask=np.zeros((3, 3))),
            slitkit.InputError,
            r"bad-pixel mask has shape \(3, 3\)",
        ),
        (
            lambda: slitkit.combine(paths, "weighted", weight=[1, 2]),
            slitkit.InputError,
            "one value per frame",
        ),
        (lambda: slitkit.combine(paths, "median"), ValueError, "method must be one of"),
        (
            lambda: slitkit.combine(paths, "sigclip", bad_pixel_mask=np.zeros(stack.shape[1:])),
            ValueError,
            "takes no mask",
        ),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc, match=message):
            call()


def test_import_does_not_load_astropy_or_tqdm():
    code = "import sys, slitkit; print(sorted(m for m in ('astropy', 'tqdm') if m in sys.modules))"
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__)))),
    )
    assert out.stdout.strip() == "[]"


# ---- missing values: the method applied to the values that exist -------------


def present_oracle(method, stack, missing, var=None, w=None, s=None, **kw):
    """Each column's result from the kernel on its present values alone (in
    frame order), one call per column: the reference for columns holding
    missing values."""
    n, nrow, ncol = stack.shape
    out = np.empty((nrow, ncol), np.float32)
    for i in range(nrow):
        for j in range(ncol):
            keep = ~missing[:, i, j]
            col = stack[keep, i, j]
            if col.size == 0:
                out[i, j] = {"sigclip": np.nan, "sigmask": 0.0, "weighted": 0.0}[method]
            elif method == "sigclip":
                out[i, j] = slitkit.arrmedsigclip(col, 0, **kw)
            elif method == "sigmask":
                out[i, j] = slitkit.arrmedsigmask(col, np.zeros(col.size, np.uint8), 0, **kw)
            else:
                out[i, j] = slitkit.arrmedsclipwgt(col, var[keep, i, j], w[keep], s[keep], **kw)[0]
    return out


def holes(kind, stack, seed=2):
    """A stack with missing values of one kind in a few per cent of its
    values, as combine's inputs, and where they are."""
    rng = np.random.default_rng(seed)
    missing = rng.random(stack.shape) < 0.06
    missing[:, 7, 3] = True  # a column with no value at all
    missing[1:, 8, 4] = True  # one value left
    missing[0, 9, :] = True  # a row missing in one frame
    data = stack.copy()
    if kind == "masked CCDData":
        data[missing] = 1e6  # what lies under a mask must not matter
        return [nddata.CCDData(data[k], unit="adu", mask=missing[k]) for k in range(NF)], missing
    if kind == "masked array":
        data[missing] = 1e6
        return [np.ma.masked_array(data[k], mask=missing[k]) for k in range(NF)], missing
    value = {"NaN": np.nan, "+inf": np.inf, "-inf": -np.inf, "beyond 1e30": 3e30}[kind]
    data[missing] = value
    return list(data), missing


MISSING_KINDS = ["NaN", "+inf", "-inf", "beyond 1e30", "masked CCDData", "masked array"]


@pytest.mark.parametrize("method", ["sigclip", "sigmask", "weighted"])
@pytest.mark.parametrize("kind", MISSING_KINDS)
def test_missing_values_take_no_part(method, kind):
    _, stack = raw_frames("float32")[0], values(*raw_frames("float32"))
    frames, missing = holes(kind, stack)
    if method == "sigclip" and kind.startswith("masked"):
        pytest.skip("sigclip does not read masks")
    kw = dict(gain=GAIN, rn=RN)
    got = slitkit.combine(frames, method, mem_limit=SMALL_MEM, **kw)
    w = np.ones(NF, np.float32)
    var = noise_variance(stack)
    want = present_oracle(method, stack, missing, var=var, w=w, s=w, **({} if method == "weighted" else kw))
    assert same(got.data, want), (method, kind)
    # the columns without missing values are the kernel's on the whole column
    full = {
        "sigclip": lambda: slitkit.arrmedsigclip(stack, 0, **kw),
        "sigmask": lambda: slitkit.arrmedsigmask(stack, np.zeros(stack.shape, np.uint8), 0, **kw),
        "weighted": lambda: slitkit.arrmedsclipwgt(stack, var, w, axis=0)[0],
    }[method]()
    clean = ~missing.any(axis=0)
    assert clean.sum() > 100 and same(got.data[clean], full[clean])
    assert got.mask[7, 3] and not got.mask[8, 4] and got.data[8, 4] == stack[0, 8, 4]


def test_blank_of_integer_files_is_missing(tmp_path):
    raw, bzero, bscale = raw_frames("uint16")
    raw = raw.copy()
    raw[0, :, :4] = -32768  # BLANK
    paths = []
    for k in range(NF):
        hdu = fits.PrimaryHDU(np.ascontiguousarray(raw[k]))
        hdu.header.update(BZERO=bzero, BSCALE=bscale, BLANK=-32768, GAIN=GAIN, RDNOISE=RN)
        paths.append(str(tmp_path / f"b{k}.fits"))
        hdu.writeto(paths[-1])
    stack = values(raw, bzero, bscale)
    missing = np.zeros(stack.shape, bool)
    missing[0, :, :4] = True
    got = slitkit.combine(paths, mem_limit=SMALL_MEM)
    assert same(got.data, present_oracle("sigclip", stack, missing, gain=GAIN, rn=RN))


def test_a_nan_frame_does_not_keep_a_cosmic_ray():
    # three frames, one all NaN, a hit in another: the two values that exist
    # are clipped as two (the kernel on three, a NaN among them, keeps 9825 above)
    stack = np.full((3, 1, 1), 1000.0, np.float32)
    stack[0] = np.nan
    stack[2] = 1000.0 + 9825.0
    got = slitkit.combine(list(stack), gain=1.0, rn=5.0)
    assert same(got.data, slitkit.arrmedsigclip(stack[1:], 0, gain=1.0, rn=5.0))


def test_masked_arrays_are_honoured_as_ccddata_masks_are():
    rng = np.random.default_rng(6)
    data = rng.normal(982.0, 5.0, (NF, NROW, NCOL)).astype(np.float32)
    mask = np.zeros(data.shape, bool)
    mask[:3, 4, 4] = True
    data[:3, 4, 4] = 1e6
    for method in ("sigmask", "weighted"):
        arrays = slitkit.combine(
            [np.ma.masked_array(d, mask=m) for d, m in zip(data, mask)], method, gain=GAIN, rn=RN
        )
        ccds = slitkit.combine(
            [nddata.CCDData(d, unit="adu", mask=m) for d, m in zip(data, mask)], method, gain=GAIN, rn=RN
        )
        assert same(arrays.data, ccds.data), method
        assert abs(arrays.data[4, 4] - 982.0) < 30.0, method


# ---- frames at different levels -----------------------------------------------


def flat_set(rng, levels, shape=(60, 80), gain=1.5, rn=4.0):
    """Dome flats of one lamp at `levels` (a few per cent apart): the same
    illumination pattern and pixel response, Poisson and read noise."""
    y, x = np.mgrid[: shape[0], : shape[1]]
    pattern = (1.0 + 0.15 * np.cos(x / shape[1] * 3.0) * np.cos(y / shape[0] * 2.0)) * rng.normal(
        1.0, 0.01, shape
    )
    frames = []
    for level in levels:
        e = rng.poisson(level * pattern * gain).astype(np.float64)
        frames.append((e / gain + rng.normal(0.0, rn / gain, shape)).astype(np.float32))
    return np.array(frames)


def test_flats_at_different_levels_lose_only_their_share_when_scaled():
    rng = np.random.default_rng(11)
    levels = 20000.0 * np.array([1.0, 0.98, 1.03, 0.96, 1.01, 1.04, 0.99])
    stack = flat_set(rng, levels)
    frames = list(stack)
    _, plain = slitkit.combine(frames, "sigmask", gain=1.5, rn=4.0, return_rejections=True)
    _, scaled = slitkit.combine(frames, "sigmask", gain=1.5, rn=4.0, scale="median", return_rejections=True)
    lost_plain = plain.mean(axis=(1, 2))
    lost_scaled = scaled.mean(axis=(1, 2))
    # unscaled, the frames 4 % from the rest are clipped away wholesale
    assert lost_plain.max() > 0.5
    # scaled, each frame loses about its share of a 3-sigma clip (0.27 %, a
    # few times that through the passes), none far more than another
    assert lost_scaled.max() < 0.02, lost_scaled


def test_scale_by_median_is_the_kernel_on_the_scaled_stack():
    rng = np.random.default_rng(12)
    stack = flat_set(rng, [10000.0, 10300.0, 9800.0, 10100.0], shape=(20, 30))
    got = slitkit.combine(
        list(stack),
        "sigclip",
        gain=1.5,
        rn=4.0,
        scale="median",
        region=(slice(2, 18), slice(5, 25)),
        mem_limit=4 * 31 * 30 * 3,
    )
    med = np.array([np.median(f[2:18, 5:25].astype(np.float64)) for f in stack])
    factors = med[0] / med
    scaled = (stack.astype(np.float64) * factors[:, None, None]).astype(np.float32)
    want = slitkit.arrmedsigclip(scaled, 0, gain=1.5 / factors.mean(), rn=4.0)
    assert same(got.data, want)
    history = "\n".join(got.header["HISTORY"])
    assert "scale by median: levels" in history and "scale factors (median) 1 " in history
    assert "region = [6:25,3:18]" in history and "noise model of the scaled frames" in history


def test_scale_and_zero_from_keywords_and_numbers():
    rng = np.random.default_rng(13)
    stack = rng.normal(1000.0, 20.0, (3, 10, 12)).astype(np.float32)
    ccds = [
        nddata.CCDData(f * t, unit="adu", meta={"EXPTIME": t, "SKY": 5.0 * k})
        for k, (f, t) in enumerate(zip(stack, [100.0, 50.0, 200.0]))
    ]
    got = slitkit.combine(ccds, "weighted", gain=1.5, rn=4.0, scale="EXPTIME", zero="SKY")
    f = np.array([1.0, 2.0, 0.5])
    z = 0.0 - np.array([0.0, 5.0, 10.0]) * f
    raw = np.array([c.data for c in ccds], np.float32)
    scaled = (raw.astype(np.float64) * f[:, None, None] + z[:, None, None]).astype(np.float32)
    mean, var = slitkit.arrmedsclipwgt(scaled, noise_variance(raw), np.ones(3), f, axis=0)
    assert same(got.data, mean) and same(got.uncertainty.array, var)
    numbers = slitkit.combine(ccds, "weighted", gain=1.5, rn=4.0, scale=list(f), zero=list(z))
    assert same(numbers.data, mean)
    assert "zero offsets (header keyword SKY) 0 -10 -5" in "\n".join(got.header["HISTORY"])


# ---- units, weights, variances ------------------------------------------------


def test_units_must_agree():
    d = np.ones((4, 5), np.float32)
    ccds = [nddata.CCDData(d, unit="electron"), nddata.CCDData(d, unit="adu")]
    with pytest.raises(
        slitkit.InputError, match=r"input 1 \(CCDData\): unit adu differs from " r"electron of input 0"
    ):
        slitkit.combine(ccds, gain=1.0, rn=1.0)
    ok = slitkit.combine([nddata.CCDData(d, unit="electron"), d], gain=1.0, rn=1.0)
    assert ok.unit == "electron"


def test_a_weight_of_zero_leaves_a_frame_out():
    rng = np.random.default_rng(14)
    stack = rng.normal(500.0, 10.0, (4, 6, 7)).astype(np.float32)
    stack[2] = 1e4  # a frame one does not want
    got = slitkit.combine(list(stack), "weighted", gain=1.5, rn=4.0, weight=[1, 2, 0, 1])
    keep = [0, 1, 3]
    want, var = slitkit.arrmedsclipwgt(stack[keep], noise_variance(stack[keep]), [1, 2, 1], axis=0)
    assert same(got.data, want) and same(got.uncertainty.array, var)


def test_an_inverse_variance_of_zero_marks_a_value_missing():
    data = np.array([[[10.0]], [[12.0]], [[30.0]]], np.float32)
    ivar = np.array([[[0.25]], [[0.0]], [[0.25]]])
    ccds = [nddata.CCDData(d, unit="adu", uncertainty=nddata.InverseVariance(v)) for d, v in zip(data, ivar)]
    got = slitkit.combine(ccds, "weighted", sigma=10.0)
    assert np.isfinite(got.uncertainty.array[0, 0])
    want = slitkit.arrmedsclipwgt(data[[0, 2]], 1.0 / ivar[[0, 2]], np.ones(2), axis=0, sigrej=10.0)
    assert same(got.data, want[0]) and same(got.uncertainty.array, want[1])


# ---- the arguments: each refusal names its argument ----------------------------

_S = [np.ones((3, 4), np.float32)] * 3
ARGUMENT_CASES = [
    (dict(mem_limit=float("inf")), ValueError, "mem_limit must be at least 1 byte"),
    (dict(mem_limit=None), TypeError, "mem_limit must be a size in bytes"),
    (dict(gain="abc"), TypeError, "gain must be a real number"),
    (dict(gain=True), TypeError, "gain must be a real number"),
    (dict(rn=-1.0), slitkit.InputError, "rn must be a finite number of at least 0"),
    (dict(sigma=(1, 2, 3)), slitkit.InputError, r"sigma must be one number or two \(low, high\)"),
    (dict(sigma=-1.0), slitkit.InputError, "sigma limits must be at least 0"),
    (dict(sigma="3"), TypeError, "sigma must be a number"),
    (dict(maxiter=True), TypeError, "maxiter must be an integer, got bool"),
    (dict(maxiter=2.0), TypeError, "maxiter must be an integer"),
    (dict(maxiter=99999999999), slitkit.InputError, "maxiter = 99999999999 does not fit"),
    (dict(threads=True), TypeError, "threads must be an integer, got bool"),
    (dict(threads=0), ValueError, "threads must be at least 1"),
    (dict(hdu=1.5), TypeError, "hdu must be an integer"),
    (dict(hdu=True), TypeError, "hdu must be an integer, got bool"),
    (dict(hdu=-1), slitkit.InputError, "hdu must be at least 0"),
    (dict(method="sigmask", return_rejections="no"), TypeError, "return_rejections must be True or False"),
    (dict(progress=5), TypeError, "progress must be a callable"),
    (dict(method="weighted", weight=[1, -1, 1]), slitkit.InputError, "weights must be finite and at least 0"),
    (dict(method="weighted", weight=[0, 0, 0]), slitkit.InputError, "at least one weight must be above 0"),
    (dict(method="weighted", weight=[1, np.inf, 1]), slitkit.InputError, "weights must be finite"),
    (dict(weight=[1, 1, 1]), ValueError, "weight is for method 'weighted'"),
    (dict(scale="median", region="[1:2]"), slitkit.InputError, "region must be an image section"),
    (dict(region="[1:2,1:2]"), ValueError, "region is for a scale or zero measured"),
    (dict(scale=[1, 2]), slitkit.InputError, r"scale needs one number per frame \(3\)"),
    (dict(scale="EXPTIME"), slitkit.InputError, r"input 0 \(array\): no header keyword EXPTIME"),
    (dict(scale="mean", zero="median"), None, None),  # accepted
]


@pytest.mark.parametrize("kwargs, exc, message", ARGUMENT_CASES)
def test_argument_refusals_name_the_argument(kwargs, exc, message):
    call = lambda: slitkit.combine(_S, **{"gain": 1.0, "rn": 1.0, **kwargs})  # noqa: E731
    if exc is None:
        call()
        return
    with pytest.raises(exc, match=message):
        call()


def test_header_gain_written_as_a_string_is_read(tmp_path):
    paths, stack = write_set(tmp_path, "uint16", headers=[{"GAIN": "2.0", "RDNOISE": " 3.5 "}] * NF)
    assert same(slitkit.combine(paths).data, slitkit.arrmedsigclip(stack, 0, gain=2.0, rn=3.5))


def test_sigclip_does_not_open_masks_or_uncertainties(tmp_path):
    bad = [
        fits.ImageHDU(np.zeros((2, 2), np.uint8), name="MASK"),
        fits.ImageHDU(np.zeros((3, 3), np.float32), name="UNCERT"),
    ]
    raw, bzero, bscale = raw_frames("float32")
    paths = [write_raw(tmp_path / f"m{k}.fits", raw[k], bzero, bscale, extra=bad) for k in range(NF)]
    got = slitkit.combine(paths, "sigclip")
    assert same(got.data, slitkit.arrmedsigclip(values(raw, bzero, bscale), 0, gain=GAIN, rn=RN))
    with pytest.raises(slitkit.InputError, match="m0.fits: mask HDU has shape"):
        slitkit.combine(paths, "sigmask")


# ---- the header: cards astropy cannot write, names, memory -------------------------


def test_cards_that_cannot_be_written_are_left_out_with_one_warning(tmp_path):
    path = tmp_path / "badkey.fits"
    fits.PrimaryHDU(np.ones((4, 5), np.float32)).writeto(path)
    raw = bytearray(path.read_bytes())
    end = raw.index(b"END" + b" " * 77)
    raw[end : end + 160] = b"BADKEY! = 5".ljust(80) + b"END".ljust(80)
    path.write_bytes(bytes(raw))
    with pytest.warns(UserWarning, match="left out of the combined frame's header: BADKEY!"):
        got = slitkit.combine([str(path)] * 3, gain=1.0, rn=1.0)
    assert "BADKEY!" in "\n".join(got.header["HISTORY"])
    got.write(tmp_path / "out.fits")  # and the product is written without complaint


def test_non_ascii_names_are_escaped_in_history(tmp_path):
    names = ["caf\u00e9.fits", "two\nlines.fits", "plain.fits"]
    raw, bzero, bscale = raw_frames("float32")
    paths = [write_raw(tmp_path / n, raw[k], bzero, bscale) for k, n in enumerate(names)]
    got = slitkit.combine(paths)
    history = "\n".join(got.header["HISTORY"])
    assert "caf\\xe9.fits" in history and "two\\nlines.fits" in history
    got.write(tmp_path / "out.fits")


def test_a_product_too_big_for_memory_is_refused_naming_mem_limit():
    huge = np.broadcast_to(np.float32(1.0), (1 << 21, 1 << 21))  # 16 TiB, read row by row
    with pytest.raises(slitkit.InputError, match=r"not enough memory .* mem_limit \(--mem-limit\)"):
        slitkit.combine([huge, huge], gain=1.0, rn=1.0, mem_limit="1G")


def test_long_keywords_of_a_ccddata_header_become_hierarch_cards(tmp_path):
    d = np.ones((4, 5), np.float32)
    got = slitkit.combine(
        [nddata.CCDData(d, unit="adu", meta={"OBSERVATORY": "La Silla", "EXPTIME": 30.0})] * 2,
        gain=1.0,
        rn=1.0,
    )
    assert got.header["OBSERVATORY"] == "La Silla" and got.header["EXPTIME"] == 30.0
    got.write(tmp_path / "out.fits")


def test_sigclip_says_it_does_not_use_masks():
    d = np.ones((4, 5), np.float32)
    m = np.zeros((4, 5), bool)
    m[1, 1] = True
    frames = [nddata.CCDData(d, unit="adu", mask=m), np.ma.masked_array(d, mask=m), d]
    with pytest.warns(
        UserWarning, match=r"input 0 \(CCDData\) and 1 more: the mask is not used " r"by method 'sigclip'"
    ):
        slitkit.combine(frames, gain=1.0, rn=1.0)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an all-False mask is no reason to warn
        slitkit.combine([nddata.CCDData(d, unit="adu", mask=np.zeros((4, 5), bool))] * 2, gain=1.0, rn=1.0)


@pytest.mark.parametrize(
    "bunits, result",
    [
        (["ADU", "adu", None], "adu"),  # any case; a frame without BUNIT goes along
        (["e-", "electron", "ELECTRONS"], "electron"),  # common detector spellings
        (["counts", "ct", "ct"], "ct"),
        ([None, None, None], "adu"),  # nothing stated: adu
        (["adu", "electron", "adu"], "f1.fits: unit electron differs from adu of .*f0.fits"),
        (["adu", "bogus", "adu"], "f1.fits: BUNIT 'bogus' is not a unit"),
    ],
)
def test_units_of_files(tmp_path, bunits, result):
    raw, bzero, bscale = raw_frames("float32")
    paths = [
        write_raw(
            tmp_path / f"f{k}.fits",
            raw[k],
            bzero,
            bscale,
            header={"GAIN": GAIN, "RDNOISE": RN, **({"BUNIT": b} if b else {})},
        )
        for k, b in enumerate(bunits)
    ]
    if ":" in result:
        with pytest.raises(slitkit.InputError, match=result):
            slitkit.combine(paths)
    else:
        assert slitkit.combine(paths).unit == result


@pytest.mark.parametrize(
    "bad,err,msg",
    [
        (True, TypeError, "^mem_limit must be a size in bytes"),
        (None, TypeError, "^mem_limit must be a size in bytes"),
        (0, ValueError, "^mem_limit must be at least 1 byte, got 0$"),
        (-(1 << 30), ValueError, "^mem_limit must be at least 1 byte"),
        (float("nan"), ValueError, "^mem_limit must be at least 1 byte"),
        ("lots", ValueError, "^not a size: 'lots'"),
    ],
)
def test_mem_limit_is_a_size(bad, err, msg):
    frames = [np.ones((4, 5), np.float32)] * 3
    with pytest.raises(err, match=msg):
        slitkit.combine(frames, gain=1.0, rn=0.0, mem_limit=bad)


@pytest.mark.parametrize("size", ["1G", 1 << 30, float(1 << 30), np.int64(1 << 30)], ids=repr)
def test_mem_limit_as_text_or_a_number(size):
    frames = [np.arange(20, dtype=np.float32).reshape(4, 5)] * 3
    assert same(slitkit.combine(frames, gain=1.0, rn=0.0, mem_limit=size).data, frames[0])
