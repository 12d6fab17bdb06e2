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
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS})")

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
    assert out.shape == n.truth.offset.shape                 # the data section
    for key in ("BIASSEC", "TRIMSEC", "DATASEC"):
        assert key not in out.meta
    # what is left is the fixed column pattern and the noise, around 0 (to the
    # pattern's share in the few overscan columns)
    left = out.data - column_pattern(n)
    noise = n.instrument.read_noise / n.instrument.gain
    ins = n.instrument
    strip = (ins.overscan - ins.overscan_skip) * ins.nslit      # pixels of the overscan fitted
    assert abs(float(np.mean(left))) < (2 * ins.bias_pattern / np.sqrt(8)
                                        + 3 * 1.25 * noise / np.sqrt(strip))
    rows = left.mean(axis=1)
    assert np.std(rows) < 2 * noise / np.sqrt(left.shape[1]) + 0.05   # no trend along the readout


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
    assert np.median(var) == pytest.approx(noise ** 2 / nb, rel=0.25)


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
    expected = f.expected[n.truth.data_slices] - n.truth.bias_image[n.truth.data_slices] - (
        n.truth.bias_level[f.name] - ins.bias)
    model = (np.clip(expected, 0, None) / ins.gain + (ins.read_noise / ins.gain) ** 2)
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


@pytest.mark.parametrize("change, match", [
    ({"BIASSEC": "[600:700,1:40]"}, "overscan section"),
    ({"TRIMSEC": "[1:900,1:40]"}, "data section"),
    ({"BIASSEC": "[5:a,1:40]"}, "not a FITS section"),
    ({"GAIN": None}, "gain"),
])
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
