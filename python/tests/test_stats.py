"""arrmedsigclip, arrmedsigmask and arrmedsclipwgt through the Python API."""

import numpy as np
import pytest

import slitkit
from bits import same

F = np.float32


def embed(column, fill=7.0, shape=(2, 3)):
    """A (shape[0], n, shape[1]) stack whose column [1, :, 2] is `column` and
    whose other columns are constant `fill`; collapsed along axis 1 the
    gather stride and the output offsets both matter."""
    col = np.asarray(column, dtype=F)
    stack = np.full((shape[0], col.size, shape[1]), fill, dtype=F)
    stack[1, :, 2] = col
    return stack


def expect_embedded(value, fill=7.0, shape=(2, 3)):
    want = np.full(shape, fill, dtype=F)
    want[1, 2] = value
    return want


# ---- numpy's float32 median is the library's median -------------------------


def test_numpy_float32_median_is_mean_of_middles_in_float32():
    # The axis tests below compare with numpy.median; that only holds while
    # numpy forms the even-count median as (a + b) * 0.5 in float32.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(4000, 6)).astype(F) * F(1e3)
    s = np.sort(x, axis=1)
    want = (s[:, 2] + s[:, 3]) * F(0.5)
    assert want.dtype == F
    assert same(np.median(x, axis=1), want)


# ---- arrmedsigclip ---------------------------------------------------------

SIGCLIP_CASES = [
    # column, keyword arguments, expected
    ([100, 101, 99, 100, 400], dict(sigrejlo=3, sigrejhi=3), 100.0),
    ([9, 25, 30], dict(sigrejlo=1, sigrejhi=1), 25.0),  # strict upper limit
    ([2, 8, 25, 27, 18, 26], dict(sigrejlo=1, sigrejhi=1), 25.0),  # equal counts stop
    ([-50, -52, -48], dict(rn=1.0), -50.0),  # |argument| under sqrt
    ([2, 8, 25, 27, 18, 26], dict(sigrejlo=1, sigrejhi=1, maxiter=0), 21.5),
    ([2, 8, 25, 27, 18, 26], dict(sigrejlo=1, sigrejhi=1, maxiter=1), 25.0),
    ([42.5], dict(sigrejlo=0, sigrejhi=0), 42.5),  # one value
    ([0, 0, 0, 10], dict(sigrejlo=np.inf), 0.0),  # inf * sigma 0: NaN limit, no pass
    ([5, 5, 5, 5], dict(gain=1e-30, rn=1e6, sigrejlo=0.1, sigrejhi=0.1), 5.0),  # infinite sigma
]


@pytest.mark.parametrize("column,kw,expected", SIGCLIP_CASES)
def test_arrmedsigclip_worked_columns(needs, column, kw, expected):
    needs("arrmedsigclip")
    kw = dict(dict(gain=1.0, rn=0.0), **kw)
    got = slitkit.arrmedsigclip(embed(column), axis=1, **kw)
    assert same(got, expect_embedded(expected))
    got1 = slitkit.arrmedsigclip(np.asarray(column, dtype=F), **kw)  # 1-d: a float32 scalar
    assert isinstance(got1, np.float32) and same(got1, F(expected))


STACK_SHAPES = [(4, 5, 6), (3, 8, 5)]


@pytest.mark.parametrize("shape", STACK_SHAPES)
@pytest.mark.parametrize("axis", [0, 1, 2, -1, -2, -3])
def test_axis_mapping_against_numpy_median(needs, shape, axis):
    needs("arrmedsigclip")
    rng = np.random.default_rng(sum(shape) + axis)
    a = (rng.normal(size=shape) * 100).astype(F)
    want = np.median(a, axis=axis)
    assert same(slitkit.arrmedsigclip(a, axis=axis, maxiter=0), want)
    if slitkit._lib.has_entry("arrmedsigmask"):
        mask = np.zeros(shape, dtype=np.uint8)
        assert same(slitkit.arrmedsigmask(a, mask, axis=axis, maxiter=0), want)
        assert not mask.any()


def test_arrmedsigclip_inputs_converted_without_changing_results(needs):
    needs("arrmedsigclip")
    rng = np.random.default_rng(4)
    base = (rng.normal(size=(6, 10, 4)) * 10).astype(F)
    want = slitkit.arrmedsigclip(base, axis=1, gain=2.0, rn=3.0)
    strided = np.zeros((6, 20, 4), dtype=F)
    strided[:, ::2] = base
    assert same(slitkit.arrmedsigclip(strided[:, ::2], axis=1, gain=2.0, rn=3.0), want)
    assert same(slitkit.arrmedsigclip(np.asfortranarray(base), axis=1, gain=2.0, rn=3.0), want)
    assert same(slitkit.arrmedsigclip(base.astype(np.float64), axis=1, gain=2.0, rn=3.0), want)
    assert same(slitkit.arrmedsigclip(base.astype(">f4"), axis=1, gain=2.0, rn=3.0), want)
    assert same(slitkit.arrmedsigclip(base.tolist(), axis=1, gain=2.0, rn=3.0), want)
    ro = base.copy()
    ro.flags.writeable = False
    assert same(slitkit.arrmedsigclip(ro, axis=1, gain=2.0, rn=3.0), want)


def test_arrmedsigclip_deep_column(needs):
    # more than 64 values: the selection's splitting path
    needs("arrmedsigclip")
    rng = np.random.default_rng(5)
    a = rng.normal(1000, 30, size=(301, 2, 3)).astype(F)
    assert same(slitkit.arrmedsigclip(a, maxiter=0), np.median(a, axis=0))


def test_arrmedsigclip_empty_stacks(needs):
    needs("arrmedsigclip")
    # no column at all: nothing to compute, no call
    assert slitkit.arrmedsigclip(np.zeros((5, 0, 3), dtype=F), axis=0).shape == (0, 3)
    # an empty axis with columns would end the process in the library
    with pytest.raises(ValueError, match="axis 1 has length 0"):
        slitkit.arrmedsigclip(np.zeros((5, 0, 3), dtype=F), axis=1)


# ---- arrmedsigmask ---------------------------------------------------------

SIGMASK_CASES = [
    # column, mask on entry, keyword arguments, expected, mask afterwards
    ([100, 101, 99, 100, 400], [0, 0, 0, 0, 0], {}, 100.0, [0, 0, 0, 0, 1]),
    ([100, 900, 101, 99], [0, 255, 0, 0], {}, 100.0, [0, 1, 0, 0]),
    ([20, 25, 30], [0, 0, 0], dict(sigrejlo=1, sigrejhi=1), 25.0, [1, 0, 1]),
    ([2, 8, 25, 27, 18, 26], [0] * 6, dict(sigrejlo=1, sigrejhi=1), 25.5, [1, 1, 0, 1, 1, 0]),
    ([-50, -52, -48], [0, 0, 0], dict(rn=1.0), -50.0, [1, 1, 1]),  # NaN sigma
    ([1, 2, 3], [3, 7, 9], {}, 0.0, [3, 7, 9]),  # all masked
    ([1, 2, 3], [3, 0, 9], {}, 2.0, [3, 0, 9]),  # one unmasked value
    ([1, 2, 3, 4], [5, 0, 0, 0], dict(maxiter=0), 3.0, [5, 0, 0, 0]),  # no pass, mask kept
    ([10, 10, 10, 10], [5, 0, 0, 0], {}, 10.0, [1, 0, 0, 0]),  # a pass rewrites 5 as 1
]


@pytest.mark.parametrize("column,mask,kw,expected,after", SIGMASK_CASES)
def test_arrmedsigmask_worked_columns_update_mask(needs, column, mask, kw, expected, after):
    needs("arrmedsigmask")
    kw = dict(dict(gain=1.0, rn=0.0), **kw)
    stack = embed(column, fill=7.0)
    m = np.zeros(stack.shape, dtype=np.uint8)  # constant columns: nothing rejected
    m[1, :, 2] = mask
    got = slitkit.arrmedsigmask(stack, m, axis=1, **kw)
    assert same(got, expect_embedded(expected))
    want = np.zeros(stack.shape, dtype=np.uint8)
    want[1, :, 2] = after
    assert np.array_equal(m, want)


def test_arrmedsigmask_mask_must_be_the_callers_array(needs):
    needs("arrmedsigmask")
    a = np.ones((3, 4), dtype=F)
    cases = [
        (np.zeros((3, 4), dtype=bool), TypeError, "mask must have dtype uint8"),
        (np.zeros((3, 4), dtype=np.int8), TypeError, "mask must have dtype uint8"),
        (np.zeros((3, 4)).tolist(), TypeError, "mask must be a numpy array"),
        (np.zeros((4, 3), dtype=np.uint8), ValueError, r"mask must have shape \(3, 4\)"),
        (np.zeros((4, 3), dtype=np.uint8).T, ValueError, "mask must be C-contiguous"),
        (np.zeros((3, 8), dtype=np.uint8)[:, ::2], ValueError, "mask must be C-contiguous"),
    ]
    for mask, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            slitkit.arrmedsigmask(a, mask)
    ro = np.zeros((3, 4), dtype=np.uint8)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="mask is read-only"):
        slitkit.arrmedsigmask(a, ro)


# ---- arrmedsclipwgt --------------------------------------------------------

WGT_CASES = [
    # values, variances, weights, scales, sigrej, mean, variance
    ([10, 12, 30], [4, 4, 4], [1, 1, 1], [1, 1, 1], 3, 11.0, 2.0),
    ([10, 12, 30], [4, 4, 4], [1, 3, 1], [1, 1, 1], 3, 11.5, 2.5),
    ([10, 12, 30], [4, 4, 4], [1, 1, 1], [2, 2, 2], 3, 11.0, 8.0),
    ([10, 12, 30], [4, 4, 4], [1, 1, 1], [1, -1, 1], 3, 10.0, 4.0),  # sign of the scale
    ([10, 12, 14], [4, 4, 4], [1, 1, 1], [1, 1, 1], 1, 12.0, 4.0),  # strict threshold
    ([10, 12, 30], [0, 4, 4], [1, 1, 1], [1, 1, 1], 3, 0.0, -1.0),  # nothing passes
    ([10, 12, 30], [4, 4, 4], [1, 1, 1], [1, 1, 1], 0, 0.0, -1.0),
    ([10, 12, 30], [4, 4, 4], [0, 0, 0], [1, 1, 1], 3, np.nan, np.nan),
    ([10, 12, 30], [-1, np.nan, 0], [1, 1, 1], [1, 1, 1], 3, 0.0, -1.0),
]


@pytest.mark.parametrize("x,var,w,s,sigrej,mean,variance", WGT_CASES)
def test_arrmedsclipwgt_worked_columns(needs, x, var, w, s, sigrej, mean, variance):
    needs("arrmedsclipwgt")
    stack = embed(x)
    v = np.zeros(stack.shape, dtype=F)  # other columns: no positive variance
    v[1, :, 2] = var
    got_m, got_v = slitkit.arrmedsclipwgt(stack, v, w, s, axis=1, sigrej=sigrej)
    assert same(got_m, expect_embedded(mean, fill=0.0))
    assert same(got_v, expect_embedded(variance, fill=-1.0))


@pytest.mark.parametrize("axis", [0, 1, 2, -1])
def test_arrmedsclipwgt_axis_mapping_against_reference(needs, axis):
    needs("arrmedsclipwgt")
    rng = np.random.default_rng(6 + axis)
    a = rng.normal(50, 5, size=(4, 5, 6)).astype(F)
    var = rng.uniform(0.5, 2, size=a.shape).astype(F)
    n = a.shape[axis]
    w = rng.uniform(0.5, 2, size=n).astype(F)
    s = rng.uniform(0.5, 2, size=n).astype(F)
    m, v = slitkit.arrmedsclipwgt(a, var, w, s, axis=axis, sigrej=1e30)
    # with every value passing: the sums in float32, in order along the axis
    x = np.moveaxis(a, axis, 0)
    vv = np.moveaxis(var, axis, 0)
    f1 = np.zeros(x.shape[1:], F)
    f2 = F(0)
    v1 = np.zeros(x.shape[1:], F)
    for k in range(n):
        f1 = f1 + x[k] * w[k]
        f2 = f2 + w[k]
        v1 = v1 + (((vv[k] * w[k]) * w[k]) * s[k]) * s[k]
    assert same(m, f1 / f2)
    assert same(v, (v1 / f2) / f2)
    # scale defaults to ones
    m1, _ = slitkit.arrmedsclipwgt(a, var, w, axis=axis, sigrej=1e30)
    m2, _ = slitkit.arrmedsclipwgt(a, var, w, np.ones(n), axis=axis, sigrej=1e30)
    assert same(m1, m2)


def test_arrmedsclipwgt_lengths_checked(needs):
    needs("arrmedsclipwgt")
    a = np.ones((3, 4), dtype=F)
    v = np.ones((3, 4), dtype=F)
    with pytest.raises(
        ValueError, match=r"weight must hold one value per position along axis 1 \(shape \(4,\)\)"
    ):
        slitkit.arrmedsclipwgt(a, v, np.ones(3), axis=1)
    with pytest.raises(ValueError, match="scale must hold one value per position"):
        slitkit.arrmedsclipwgt(a, v, np.ones(3), np.ones(4))
    with pytest.raises(ValueError, match="var must have the shape of array"):
        slitkit.arrmedsclipwgt(a, v.T, np.ones(3))
    # an empty axis: every column keeps 0.0 and -1.0
    m, fv = slitkit.arrmedsclipwgt(np.ones((0, 2), F), np.ones((0, 2), F), [])
    assert same(m, np.zeros(2, F)) and same(fv, np.full(2, -1.0, F))
