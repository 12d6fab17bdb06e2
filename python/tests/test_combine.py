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
SMALL_MEM = NF * NCOL * 18 + NCOL * 25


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
    got = slitkit.combine(paths, "sigclip", sigma=(3.0, 2.5), maxiter=7, mem_limit=SMALL_MEM,
                          progress=lambda d, t: calls.append((d, t)))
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
    got, rej = slitkit.combine(paths, "sigmask", bad_pixel_mask=str(bpm_path), mem_limit=SMALL_MEM,
                               return_rejections=True)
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
    mean, var = slitkit.arrmedsclipwgt(stack, noise_variance(stack), w, s, axis=0, sigrej=2.5)
    assert same(got.data, mean)
    assert isinstance(got.uncertainty, nddata.VarianceUncertainty)
    assert same(got.uncertainty.array, var)
    assert np.array_equal(got.mask, var == -1.0)


def test_weighted_variance_from_uncertainties_and_masks_of_ccddata():
    rng = np.random.default_rng(5)
    data = rng.normal(500.0, 20.0, (NF, NROW, NCOL)).astype(np.float32)
    std = rng.uniform(5.0, 30.0, data.shape).astype(np.float32)
    mask = rng.random(data.shape) < 0.1
    mask[:, 0, 0] = True  # no value qualifies: the -1 marker, masked
    kinds = [nddata.StdDevUncertainty(std[k]) if k % 3 == 0 else
             nddata.VarianceUncertainty(std[k].astype(np.float64) ** 2) if k % 3 == 1 else
             nddata.InverseVariance(1.0 / std[k].astype(np.float64) ** 2) for k in range(NF)]
    ccds = [nddata.CCDData(data[k], unit="electron", mask=mask[k], uncertainty=kinds[k])
            for k in range(NF)]
    got = slitkit.combine(ccds, "weighted", mem_limit=SMALL_MEM)
    var = (std.astype(np.float64) ** 2)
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
    ccds = [nddata.CCDData(data[k], unit="adu", mask=mask[k],
                           uncertainty=nddata.StdDevUncertainty(std[k])) for k in range(NF)]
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
    items = [paths[0], nddata.CCDData(stack[1], unit="adu"), stack[2].astype(">f4"),
             stack[3].astype(np.float64), paths[4]]
    # threads keep aside a copy block (8 MiB) per copied array and thread
    got = slitkit.combine(items, gain=GAIN, rn=RN, mem_limit=SMALL_MEM + 3 * 2 * (8 << 20),
                          threads=3)
    assert same(got.data, slitkit.arrmedsigclip(stack, 0, gain=GAIN, rn=RN))


def test_memory_kept_for_threads_counts_only_the_threads_that_run():
    from slitkit import _combine, _parallel
    ncpu = _parallel.cpu_count()
    rows = _combine._block_rows(5, (4096, 4096), "sigmask", 1 << 30, ncpu, False)
    assert _combine._block_rows(5, (4096, 4096), "sigmask", 1 << 30, 10 ** 6, False) == rows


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

@pytest.mark.parametrize("headers, kwargs, used", [
    ({"EGAIN": 2.0, "RON": 3.0}, {}, (2.0, 3.0)),
    ({"CCDGAIN": 2.0, "READNOIS": 3.0}, {}, (2.0, 3.0)),
    ({"GAIN": 2.0, "EGAIN": 9.0, "RDNOISE": 3.0}, {}, (2.0, 3.0)),  # the first key wins
    ({"GAIN": 2.0, "RDNOISE": 3.0}, {"gain": 1.25, "rn": 0.0}, (1.25, 0.0)),  # arguments win
    ({}, {"gain": 1.25, "rn": 2.0}, (1.25, 2.0)),
])
def test_gain_and_read_noise_sources(tmp_path, headers, kwargs, used):
    paths, stack = write_set(tmp_path, "uint16", headers=[headers] * NF)
    got = slitkit.combine(paths, **kwargs)
    assert same(got.data, slitkit.arrmedsigclip(stack, 0, gain=used[0], rn=used[1]))


@pytest.mark.parametrize("headers, kwargs, message", [
    ([{"RDNOISE": 3.0}] * NF, {}, "f0.fits: no gain given"),
    ([{"GAIN": 2.0}] * NF, {}, "f0.fits: no read noise given"),
    ([{"GAIN": 2.0, "RDNOISE": 3.0}] * 3 + [{"GAIN": 2.5, "RDNOISE": 3.0}] * 2, {},
     "f3.fits: GAIN = 2.5 disagrees with GAIN = 2.0 of"),
    ([{"GAIN": "fast", "RDNOISE": 3.0}] * NF, {}, "f0.fits: header keyword GAIN is not a number"),
    ([{"GAIN": 0.0, "RDNOISE": 3.0}] * NF, {}, "f0.fits: GAIN = 0.0 is not a valid gain"),
    ([{"GAIN": 2.0, "RDNOISE": -1.0}] * NF, {}, "RDNOISE = -1.0 is not a valid read noise"),
    ([{}] * NF, {"gain": float("nan"), "rn": 1.0}, "gain must be a finite number"),
    ([{}] * NF, {"gain": -2.0, "rn": 1.0}, "gain must be a finite number above 0"),
])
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
    paths, stack = write_set(tmp_path, "uint16", headers=[
        {"GAIN": GAIN, "RDNOISE": RN, "OBJECT": "NGC 7000", "EXPTIME": 300.0}] * NF)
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
        (lambda: slitkit.combine(paths, "sigmask", bad_pixel_mask=np.zeros((3, 3))),
         slitkit.InputError, r"bad-pixel mask has shape \(3, 3\)"),
        (lambda: slitkit.combine(paths, "weighted", weight=[1, 2]), slitkit.InputError,
         "one value per frame"),
        (lambda: slitkit.combine(paths, "median"), ValueError, "method must be one of"),
        (lambda: slitkit.combine(paths, "sigclip", bad_pixel_mask=np.zeros(stack.shape[1:])),
         ValueError, "takes no mask"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc, match=message):
            call()


def test_import_does_not_load_astropy_or_tqdm():
    code = "import sys, slitkit; print(sorted(m for m in ('astropy', 'tqdm') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(
                             os.path.abspath(slitkit.__file__)))))
    assert out.stdout.strip() == "[]"
