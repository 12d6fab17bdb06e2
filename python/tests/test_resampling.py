"""rectify, invert_arc, rebin2dspec and vk_gsmooth through the Python API."""

import math

import numpy as np
import pytest

import slitkit
from bits import same

NAN = float("nan")
INF = float("inf")


# ---- rectify ---------------------------------------------------------------

# One pixel of value `v` at row `j` of a 3-column image (column 1) moves by
# `offset` rows; the other pixels are 0. Expected: column 1 of the result.
RECTIFY_CASES = [
    # nrow, j, offset, v, expected column
    (5, 2, 0.0, 4.0, [0, 0, 4, 0, 0]),
    (5, 2, 0.25, 4.0, [0, 0, 3, 1, 0]),  # 2.25: 0.75 to row 2, 0.25 to row 3
    (5, 0, -0.5, 4.0, [6, -2, 0, 0, 0]),  # (-1, 0) truncates to row 0 and extrapolates
    (5, 0, -1.5, 4.0, [-2, 0, 0, 0, 0]),  # (-2, -1]: row 0 alone, share diff + 1
    (5, 1, -3.0, 4.0, [0, 0, 0, 0, 0]),  # -2: nothing
    (5, 4, 0.25, 4.0, [0, 0, 0, 0, 3]),  # last row keeps fm, the rest is dropped
    (5, 4, 1.0, 4.0, [0, 0, 0, 0, 0]),  # position nrow: nothing
    (5, 2, NAN, 4.0, [0, 0, 0, 0, 0]),  # NaN position: nothing
    (5, 2, 1e12, 4.0, [0, 0, 0, 0, 0]),  # beyond int32: nothing
    (5, 1, 1.0, INF, [0, 0, INF, NAN, 0]),  # integral position: inf * 0 = NaN next row
]


@pytest.mark.parametrize("nrow,j,offset,v,expected", RECTIFY_CASES)
def test_rectify_moves_one_pixel(nrow, j, offset, v, expected):
    org = np.zeros((nrow, 3))
    shift = np.zeros((nrow, 3))
    org[j, 1] = v
    shift[j, 1] = offset
    got = slitkit.rectify(org, shift)
    want = np.zeros((nrow, 3))
    want[:, 1] = expected
    assert same(got, want)


def test_rectify_accumulates_into_out():
    rng = np.random.default_rng(1)
    org = rng.normal(size=(6, 4))
    shift = rng.uniform(-1.5, 1.5, size=(6, 4))
    base = rng.normal(size=(6, 4))
    out = base.copy()
    ret = slitkit.rectify(org, shift, out=out)
    assert ret is out
    once = slitkit.rectify(org, shift)
    # Each share is added to what is there, in increasing source row; a
    # Python loop in the same order gives the same bits.
    want = base.copy()
    for i in range(4):
        for j in range(6):
            d = j + shift[j, i]
            jm = int(d)
            fm = 1.0 - (d - jm)
            fp = 1.0 - fm
            if 0 <= jm < 6:
                want[jm, i] = org[j, i] * fm + want[jm, i]
            if 0 <= jm + 1 < 6:
                want[jm + 1, i] = org[j, i] * fp + want[jm + 1, i]
    assert same(out, want)
    slitkit.rectify(org, shift, out=out)  # a second call adds again
    assert not same(out, want)
    assert np.allclose(out, base + 2 * once)


def test_rectify_zero_map_adds_org_unchanged():
    org = np.arange(12.0).reshape(3, 4)
    assert same(slitkit.rectify(org, np.zeros_like(org)), org)


def test_rectify_empty_image_leaves_out_alone():
    out = np.zeros((0, 3))
    assert slitkit.rectify(np.zeros((0, 3)), np.zeros((0, 3)), out=out) is out


# ---- invert_arc ----------------------------------------------------------

# Column 1 of a 3-column image holds `col`; output row `j` samples it at
# j + offset. Expected: that output pixel.
INVERT_CASES = [
    # col, j, offset, expected
    ([100, 200, 300, 400, 500], 3, 0.0, 400.0),
    ([100, 200, 300, 400, 500], 3, 0.25, 0.75 * 400 + 0.25 * 500),
    ([100, 200, 300, 400, 500], 2, 1.25, 0.75 * 400 + 0.25 * 500),  # offset relative to own row
    ([100, 200, 300, 0, 500], 3, 0.25, 500.0),  # A <= 0: B
    ([100, 200, 300, 400, -1], 3, 0.25, 400.0),  # B <= 0: A
    ([100, 200, 300, -2, -1], 3, 0.25, -2.0),  # both <= 0: A
    ([100, 200, 300, 400, INF], 3, 0.0, NAN),  # inf * 0 inside the image
    ([100, 200, 300, 400, 500], 0, -0.5, 1.5 * 100 - 0.5 * 200),  # extrapolates from rows 0, 1
    ([-7, 200, 300, 400, 500], 0, -1.5, -7.0),  # (-2, -1]: copies row 0 untested
    ([100, 200, 300, 400, 500], 0, -2.0, 0.0),
    ([100, 200, 300, 400, -3], 4, 0.5, -3.0),  # last row copied untested
    ([100, 200, 300, 400, 500], 4, 1.0, 0.0),
    ([100, 200, 300, 400, 500], 2, NAN, 0.0),
    ([100, 200, 300, 400, 500], 2, -1e12, 0.0),
    ([100], 0, 0.5, 100.0),  # one row: (-2, 1) copies it
    ([100], 0, -1.9, 100.0),
    ([100], 0, 1.0, 0.0),
]


@pytest.mark.parametrize("col,j,offset,expected", INVERT_CASES)
def test_invert_arc_samples(needs, col, j, offset, expected):
    needs("invert_arc")
    nrow = len(col)
    wav = np.full((nrow, 3), 9.0)
    wav[:, 1] = col
    shift = np.zeros((nrow, 3))
    shift[j, 1] = offset
    got = slitkit.invert_arc(wav, shift)
    assert same(got[j, 1], np.float64(expected))
    # the other columns: a zero map over positive values reproduces them
    assert same(got[:, [0, 2]], wav[:, [0, 2]])


def test_invert_arc_writes_every_element(needs):
    needs("invert_arc")
    rng = np.random.default_rng(2)
    wav = rng.uniform(1, 2, size=(7, 5))
    shift = rng.uniform(-3, 9, size=(7, 5))
    a = slitkit.invert_arc(wav, shift)
    b = slitkit.invert_arc(wav, shift)
    assert same(a, b) and np.isfinite(a).all()


# ---- rebin2dspec ---------------------------------------------------------

EDGES = [0.0, 1.0, 2.0, 3.0]

REBIN_CASES = [
    # wvl, wvh, fx, var, flag, expected flux, expected variance
    ([0.5], [1.5], [10], [4], False, [5, 5, 0], [2, 2, 0]),
    ([1.2], [1.7], [10], [4], False, [0, 10, 0], [0, 4, 0]),  # wholly inside one bin
    ([-0.5], [0.5], [10], [4], False, [5, 0, 0], [2, 0, 0]),  # share below the grid lost
    ([2.5], [3.5], [10], [4], False, [0, 0, 5], [0, 0, 2]),
    ([3.0], [4.0], [10], [4], False, [0, 0, 0], [0, 0, 0]),  # touches the last edge only
    ([-1.0], [0.0], [10], [4], False, [0, 0, 0], [0, 0, 0]),
    ([0.0], [0.5], [10], [4], False, [0, 0, 0], [0, 0, 0]),  # zero edge product: skipped
    ([0.5], [1.5], [10], [0], False, [0, 0, 0], [0, 0, 0]),  # var <= 0: nothing
    ([0.5], [1.5], [10], [-1], False, [0, 0, 0], [0, 0, 0]),  # marker, flag off
    ([0.5], [1.5], [10], [-1], True, [0, 0, 0], [-1, -1, 0]),  # marker, flag on
    ([1.0], [2.0], [10], [-1], True, [0, 0, 0], [0, -1, 0]),  # starts on an edge: bin 1 only
    ([0.5], [1.5], [10], [NAN], False, [0, 0, 0], [NAN, NAN, 0]),  # NaN variance
    ([1.5], [1.5], [10], [4], False, [0, NAN, 0], [0, NAN, 0]),  # zero width: 0/0
]


@pytest.mark.parametrize("wvl,wvh,fx,var,flag,eflux,evar", REBIN_CASES)
def test_rebin2dspec_worked_grid(needs, wvl, wvh, fx, var, flag, eflux, evar):
    needs("rebin2dspec")
    flux, v = slitkit.rebin2dspec(wvl, wvh, fx, var, EDGES, propagate_bad=flag)
    assert same(flux, np.array(eflux, dtype=np.float32))
    assert same(v, np.array(evar, dtype=np.float64))


def test_rebin2dspec_offsets_and_accumulation(needs):
    needs("rebin2dspec")
    # A 2-d image of pixels; gdpix names flat C-order offsets, -1 skips.
    wvl = np.array([[0.5, 9.0], [9.0, 1.2]])
    wvh = np.array([[1.5, 9.5], [9.5, 1.7]])
    fx = np.array([[10, 99], [99, 6]], dtype=np.float32)
    var = np.array([[4.0, 1.0], [1.0, 2.0]])
    gd = np.array([0, -1, 3])
    out = np.full(3, 1.0, dtype=np.float32)
    out_var = np.array([-1.0, 0.5, 0.0])
    f, v = slitkit.rebin2dspec(wvl, wvh, fx, var, EDGES, gd, out=out, out_var=out_var)
    assert f is out and v is out_var
    assert same(out, np.array([6, 12, 1], dtype=np.float32))
    assert same(out_var, np.array([-1.0, 4.5, 0.0]))  # -1 on entry never changes
    slitkit.rebin2dspec(wvl, wvh, fx, var, EDGES, gd, out=out, out_var=out_var)
    assert same(out, np.array([11, 23, 1], dtype=np.float32))
    # the default gdpix is every pixel in C order (here the 9.0 pixels lie beyond the grid)
    f, v = slitkit.rebin2dspec(wvl, wvh, fx, var, EDGES)
    assert same(f, np.array([5, 11, 0], dtype=np.float32))


def test_rebin2dspec_flux_rounded_at_every_addition(needs):
    needs("rebin2dspec")
    n = 1000
    wvl = np.linspace(1.0, 1.5, n, endpoint=False)
    wvh = wvl + 0.0001
    fx = np.full(n, 0.1, dtype=np.float32)
    flux, _ = slitkit.rebin2dspec(wvl, wvh, fx, np.ones(n), [0.5, 2.0])
    acc = np.float32(0)
    for q in range(n):
        frac = ((wvh[q] if wvh[q] < 2.0 else 2.0) - (wvl[q] if wvl[q] > 0.5 else 0.5)) / (wvh[q] - wvl[q])
        acc = np.float32(float(acc) + float(fx[q]) * frac)
    assert same(flux, np.array([acc]))


# ---- vk_gsmooth ------------------------------------------------------------


def test_vk_gsmooth_cases(needs):
    needs("vk_gsmooth")
    sub = np.linspace(0.0, 10.0, 101)
    # a constant spectrum comes back unchanged (to within rounding)
    fx = slitkit.vk_gsmooth([2.0, 5.0, 7.5], sub, [0.5, 0.5, 0.5], np.full(101, 3.0), 2.0)
    assert fx.dtype == np.float32 and np.allclose(fx, 3.0, rtol=1e-6)
    # a single sample in the window gives its own flux, whatever its distance
    fx = slitkit.vk_gsmooth([5.0], [5.3], [0.5], [7.0], 2.0)
    assert same(fx, np.array([7.0], dtype=np.float32))
    # no samples, an empty window, a step of 0: NaN
    assert np.isnan(slitkit.vk_gsmooth([5.0], [], [0.5], [], 2.0)).all()
    assert np.isnan(slitkit.vk_gsmooth([5.0], [50.0], [0.5], [7.0], 2.0)).all()
    assert np.isnan(slitkit.vk_gsmooth([5.0], [5.0], [0.0], [7.0], 2.0)).all()
    # the weights in double, normalised by their own sum, stored to float32
    wave, dwv, fwhm = 4.0, 0.5, 2.0
    subwv = np.array([3.1, 4.0, 4.4, 9.0])
    subfx = np.array([1.0, 2.0, 4.0, 100.0], dtype=np.float32)
    sigma = (float(np.float32(fwhm)) / 2.3548) * dwv
    invsig = (-0.5 / sigma) / sigma
    s1 = s2 = 0.0
    for w, f in zip(subwv, subfx):
        d = w - wave
        if abs(d) < sigma * 7.0:
            g = math.exp((invsig * d) * d)
            s1 += float(f) * g
            s2 += g
    got = slitkit.vk_gsmooth(np.array([[wave]]), subwv, [[dwv]], subfx, fwhm)
    assert same(got, np.array([[s1 / s2]], dtype=np.float32))


@pytest.mark.parametrize("flag", ["no", 0, 1, None, np.array([True])])
def test_rebin2dspec_propagate_bad_is_a_bool(needs, flag):
    needs("rebin2dspec")
    with pytest.raises(TypeError, match="propagate_bad must be True or False"):
        slitkit.rebin2dspec([0.5], [1.5], [10.0], [4.0], EDGES, propagate_bad=flag)
