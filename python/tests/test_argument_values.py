"""Arguments the library would take without complaint but could give no
meaning to: float keywords, bin edges and sizes, on the numpy layer and the
dask layer alike. One table per kind of rule."""

import importlib
import importlib.util

import numpy as np
import pytest

import slitkit
from bits import same
from conftest import require

F = np.float32
INF = float("inf")
NAN = float("nan")
BIG = 2**31  # one more than an IDL_LONG holds


def layer(name):
    """The numpy layer (`slitkit`) or the dask layer (`slitkit.dask`)."""
    if name == "dask":
        pytest.importorskip("dask.array")
        return importlib.import_module("slitkit.dask")
    return slitkit


def results(r):
    """The arrays a call of either layer returned, as a list of numpy arrays
    (dask ones computed)."""
    if isinstance(r, tuple):
        return [x for item in r for x in results(item)]
    return [np.asarray(r.compute() if hasattr(r, "compute") else r)]


# ---- float keywords --------------------------------------------------------

S = np.array([[5, 6, 7, 8], [9, 1, 2, 3], [4, 4, 5, 90]], dtype=F)
S0 = np.zeros((3, 0), dtype=F)  # no column: the numpy layer makes no call

# a valid call of each function taking a float keyword, on data with values
# or on empty data, with the keywords given
CALLS = {
    "arrmedsigclip": lambda m, data, **kw: m.arrmedsigclip(data, **kw),
    "arrmedsigmask": lambda m, data, **kw: m.arrmedsigmask(data, np.zeros(data.shape, np.uint8), **kw),
    "arrmedsclipwgt": lambda m, data, **kw: m.arrmedsclipwgt(data, data, np.ones(3), **kw),
    "vk_gsmooth": lambda m, data, fwhm=2.0: m.vk_gsmooth(
        data[0], np.linspace(0, 10, 11), np.ones(data.shape[1]), np.ones(11, F), fwhm
    ),
}
FLOAT_KEYWORDS = [
    (f, k) for f in ("arrmedsigclip", "arrmedsigmask") for k in ("sigrejlo", "sigrejhi", "gain", "rn")
] + [("arrmedsclipwgt", "sigrej"), ("vk_gsmooth", "fwhm")]

# the values each kind of keyword refuses and the boundary values it takes,
# judged on the float32 the library receives (1e-46 rounds to 0, 1e39 to inf,
# 1e-45 to the least subnormal)
RULES = {
    "gain": ([0.0, -0.0, -3.0, 1e-46, INF, -INF, NAN, 1e39], [1e-45, 3e38]),
    "rn": ([-1.0, -1e-45, INF, -INF, NAN, 1e39], [0.0, -0.0, 3e38]),
    "sigrej": ([-1.0, -1e-45, -INF, NAN], [0.0, -0.0, INF, 1e39]),
    "fwhm": ([0.0, -2.5, 1e-46, INF, -INF, NAN], [1e-45, 1e30]),
}


def rule(keyword):
    return RULES["sigrej" if keyword.startswith("sigrej") else keyword]


def keyword_cases(pick):
    return [(f, k, v) for f, k in FLOAT_KEYWORDS for v in pick(rule(k))]


LAYERS = ["numpy", "dask"]
DATA = {"values": S, "empty": S0}


@pytest.mark.parametrize("layer_name", LAYERS)
@pytest.mark.parametrize("data", DATA)
@pytest.mark.parametrize("fname,keyword", FLOAT_KEYWORDS)
def test_none_for_a_float_keyword_is_a_type_error(layer_name, data, fname, keyword):
    require(fname)
    with pytest.raises(TypeError, match=f"^{keyword} must be a real number, got None$"):
        CALLS[fname](layer(layer_name), DATA[data], **{keyword: None})


@pytest.mark.parametrize("layer_name", LAYERS)
@pytest.mark.parametrize("data", DATA)
@pytest.mark.parametrize("fname,keyword,value", keyword_cases(lambda r: r[0]))
def test_meaningless_float_keywords_are_refused(layer_name, data, fname, keyword, value):
    require(fname)
    with pytest.raises(ValueError, match=f"^{keyword} must be "):
        CALLS[fname](layer(layer_name), DATA[data], **{keyword: value})


@pytest.mark.parametrize("fname,keyword,value", keyword_cases(lambda r: r[1]))
def test_boundary_float_keywords_are_taken(fname, keyword, value):
    require(fname)
    want = results(CALLS[fname](slitkit, S, **{keyword: value}))
    if importlib.util.find_spec("dask") is not None:
        # the same bits (the dask layer of arrmedsigmask also returns the mask)
        got = results(CALLS[fname](layer("dask"), S, **{keyword: value}))
        assert all(same(a, b) for a, b in zip(want, got))


REFUSAL_MESSAGES = [
    (dict(gain=0), "gain must be finite and greater than 0, got 0"),
    (dict(gain=1e-50), r"gain must be finite and greater than 0, got 1e-50 \(0.0 in float32\)"),
    (dict(gain=1e39), r"gain must be finite and greater than 0, got 1e\+39 \(inf in float32\)"),
    (dict(rn=-2), "rn must be finite and at least 0, got -2"),
    (dict(sigrejhi=NAN), r"sigrejhi must be at least 0 or inf \(no limit\), got nan"),
]


@pytest.mark.parametrize("kw,msg", REFUSAL_MESSAGES)
def test_refusals_say_what_was_given(needs, kw, msg):
    needs("arrmedsigclip")
    with pytest.raises(ValueError, match=f"^{msg}$"):
        slitkit.arrmedsigclip(S, **kw)


def test_infinite_limits_mean_no_clipping(needs):
    needs("arrmedsigclip")
    needs("arrmedsclipwgt")
    x = np.array([10, 11, 12, 13, 100], dtype=F)
    assert slitkit.arrmedsigclip(x) == F(11.5)  # 100 clipped at 3 sigma
    assert slitkit.arrmedsigclip(x, sigrejlo=INF, sigrejhi=INF) == np.median(x)
    m, v = slitkit.arrmedsclipwgt(x, np.full(5, 4.0), np.ones(5))
    assert m == F(11.5)
    m, v = slitkit.arrmedsclipwgt(x, np.full(5, 4.0), np.ones(5), sigrej=INF)
    assert m == F(146.0) / F(5.0) and v == F(20.0) / F(5.0) / F(5.0)


# ---- bin edges ---------------------------------------------------------------

EDGES_REFUSED = [
    ([0.0, 2.0, 1.0], r"bwv must be ascending, got bwv\[2\] = 1.0 below bwv\[1\] = 2.0"),
    ([3.0, 2.0, 1.0, 0.0], r"bwv must be ascending, got bwv\[1\] = 2.0 below bwv\[0\] = 3.0"),
    ([0.0, NAN, 2.0], r"bwv must hold finite bin edges, got bwv\[1\] = nan"),
    ([0.0, 1.0, INF], r"bwv must hold finite bin edges, got bwv\[2\] = inf"),
    ([-INF, 0.0, 1.0], r"bwv must hold finite bin edges, got bwv\[0\] = -inf"),
]


@pytest.mark.parametrize("bwv,msg", EDGES_REFUSED)
def test_bin_edges_must_be_finite_and_ascending(needs, bwv, msg):
    needs("rebin2dspec")
    out, out_var = np.zeros(len(bwv) - 1, F), np.zeros(len(bwv) - 1)
    with pytest.raises(ValueError, match=f"^{msg}$"):
        slitkit.rebin2dspec([0.5], [1.5], [10.0], [4.0], bwv, out=out, out_var=out_var)
    assert not out.any() and not out_var.any()


def test_a_repeated_edge_is_an_empty_bin(needs):
    needs("rebin2dspec")
    flux, var = slitkit.rebin2dspec([0.5], [1.5], [10.0], [4.0], [0.0, 1.0, 1.0, 2.0])
    assert same(flux, np.array([5, 0, 5], F)) and same(var, np.array([2.0, 0, 2]))


# ---- sizes -------------------------------------------------------------------

E = np.empty((0, BIG), dtype=F)  # no element, but a dimension past 32 bits
ED = np.empty((0, BIG))

# calls with one argument of a dimension of 2**31 (named first)
HUGE_DIMENSION = [
    ("array", lambda: slitkit.arrmedsigclip(E, axis=0)),
    ("array", lambda: slitkit.arrmedsigclip(E.T, axis=1)),
    ("array", lambda: slitkit.arrmedsigmask(E, np.empty(E.shape, np.uint8))),
    ("array", lambda: slitkit.arrmedsclipwgt(E, E, [])),
    ("org", lambda: slitkit.rectify(ED, ED)),
    ("wav", lambda: slitkit.invert_arc(ED, ED)),
    ("wvl", lambda: slitkit.rebin2dspec(ED, ED, E, ED, [0.0, 1.0])),
    ("wave", lambda: slitkit.vk_gsmooth(ED, [], ED, [], 2.0)),
]


@pytest.mark.parametrize(
    "name,call", HUGE_DIMENSION, ids=[f"{c[0]}-{i}" for i, c in enumerate(HUGE_DIMENSION)]
)
def test_a_dimension_past_32_bits_is_refused_even_when_empty(name, call):
    with pytest.raises(ValueError, match=f"^{name} has a dimension of 2147483648; each must be below 2"):
        call()


def _broadcast(dtype, shape=(2**16, 2**15)):
    """2**31 elements of `dtype` in a few bytes of memory."""
    return np.broadcast_to(np.zeros((), dtype), shape)


# inputs over the size limit that would need a conversion or a copy
HUGE_INPUT = [
    ("array", lambda: slitkit.arrmedsigclip(_broadcast(np.float64))),
    ("array", lambda: slitkit.arrmedsigmask(_broadcast(F), np.zeros(1, np.uint8))),
    ("var", lambda: slitkit.arrmedsclipwgt(np.zeros((2, 2), F), _broadcast(F), np.ones(2))),
    ("org", lambda: slitkit.rectify(_broadcast(F), np.zeros((2, 2)))),
    ("fx", lambda: slitkit.rebin2dspec([1.0], [2.0], _broadcast(np.float64), [1.0], [0, 1])),
    ("wave", lambda: slitkit.vk_gsmooth(_broadcast(np.float64), [], [1.0], [], 2.0)),
    ("model", lambda: slitkit.arclincorr([1.0], _broadcast(F, (BIG,)), 10, (1, 1, 1), np.zeros(8))),
]


@pytest.mark.parametrize("name,call", HUGE_INPUT, ids=[f"{c[0]}-{i}" for i, c in enumerate(HUGE_INPUT)])
def test_a_huge_input_is_refused_before_it_is_copied(monkeypatch, name, call):
    real = np.require

    def small_only(a, *args, **kwargs):
        assert a.size < 2**20, "an input was converted before its size was checked"
        return real(a, *args, **kwargs)

    monkeypatch.setattr(np, "require", small_only)
    with pytest.raises(ValueError, match=f"^{name} has (a dimension of|2147483648 elements)"):
        call()


def test_the_size_limit_itself_is_taken():
    from slitkit import _checks

    _checks.check_shape((2**31 - 1,), "x")
    _checks.check_shape((0, 2**31 - 1, 2**31 - 1), "x")
    with pytest.raises(ValueError, match="^x has 2147483648 elements"):
        _checks.check_shape((2**16, 1, 2**15), "x")


DASK_WHOLE_AXIS = [
    ("array", lambda d, skd: skd.arrmedsigclip(d.zeros((BIG, 2), dtype=F, chunks=(2**28, 2)), axis=0)),
    (
        "array",
        lambda d, skd: skd.arrmedsigmask(
            d.zeros((2, BIG), dtype=F, chunks=(2, 2**28)),
            d.zeros((2, BIG), dtype=np.uint8, chunks=(2, 2**28)),
            axis=1,
        ),
    ),
    (
        "weight",
        lambda d, skd: skd.arrmedsclipwgt(
            d.zeros((BIG, 2), dtype=F, chunks=(2**28, 2)),
            d.zeros((BIG, 2), dtype=F, chunks=(2**28, 2)),
            _broadcast(F, (BIG,)),
        ),
    ),
    (
        "org",
        lambda d, skd: skd.rectify(
            d.zeros((BIG, 2), chunks=(2**28, 1)), d.zeros((BIG, 2), chunks=(2**28, 1))
        ),
    ),
    (
        "subwv",
        lambda d, skd: skd.vk_gsmooth(
            [1.0], d.zeros(BIG, chunks=2**28), [1.0], d.zeros(BIG, dtype=F, chunks=2**28), 2.0
        ),
    ),
]


@pytest.mark.parametrize(
    "name,call", DASK_WHOLE_AXIS, ids=[f"{c[0]}-{i}" for i, c in enumerate(DASK_WHOLE_AXIS)]
)
def test_dask_refuses_a_whole_axis_past_32_bits_when_the_graph_is_built(name, call):
    d = pytest.importorskip("dask.array")
    skd = layer("dask")
    with pytest.raises(ValueError, match=f"^{name} has a dimension of 2147483648"):
        call(d, skd)


# ---- integer arguments -------------------------------------------------------

A = np.arange(24, dtype=F).reshape(2, 3, 4)
ARC = ([1.0, 2.0], [3.0, 4.0], 10, (2, 2, 2), np.zeros(8))


def _combine(**kw):
    pytest.importorskip("astropy")
    return slitkit.combine([A[0], A[1], A[0]], gain=1.0, rn=0.0, **kw)


# a valid call taking each integer argument, on each layer that offers it
INT_CALLS = [
    ("numpy", "axis", lambda m, v: m.arrmedsigclip(A, axis=v)),
    ("numpy", "axis", lambda m, v: m.arrmedsigmask(A, np.zeros(A.shape, np.uint8), axis=v)),
    ("numpy", "axis", lambda m, v: m.arrmedsclipwgt(A, A, np.ones(A.shape[1]), axis=v)),
    ("numpy", "maxiter", lambda m, v: m.arrmedsigclip(A, maxiter=v)),
    ("numpy", "maxiter", lambda m, v: m.arrmedsigmask(A, np.zeros(A.shape, np.uint8), maxiter=v)),
    ("numpy", "threads", lambda m, v: m.arrmedsigclip(A, threads=v)),
    ("numpy", "threads", lambda m, v: m.arrmedsclipwgt(A, A, np.ones(2), threads=v)),
    ("numpy", "threads", lambda m, v: m.arclincorr(*ARC, threads=v)),
    ("numpy", "npix", lambda m, v: m.arclincorr(ARC[0], ARC[1], v, *ARC[3:])),
    ("dask", "axis", lambda m, v: m.arrmedsigclip(A, axis=v)),
    ("dask", "axis", lambda m, v: m.arrmedsclipwgt(A, A, np.ones(A.shape[1]), axis=v)),
    ("dask", "maxiter", lambda m, v: m.arrmedsigmask(A, np.zeros(A.shape, np.uint8), maxiter=v)),
    ("dask", "trials_per_task", lambda m, v: m.arclincorr(*ARC, trials_per_task=v)),
    ("numpy", "threads", lambda m, v: _combine(threads=v)),
    ("numpy", "maxiter", lambda m, v: _combine(maxiter=v)),
]
# values no integer argument takes: a bool is not an integer, a float is not
# truncated (2.5 threads used to run 2)
NOT_INTEGERS = [True, False, np.True_, 2.5, 2.0, "4", None]
# values a count (threads, trials per task) refuses
NOT_COUNTS = [0, -1]


@pytest.mark.parametrize("value", NOT_INTEGERS, ids=repr)
@pytest.mark.parametrize(
    "layer_name,name,call", INT_CALLS, ids=[f"{c[0]}-{c[1]}-{i}" for i, c in enumerate(INT_CALLS)]
)
def test_an_integer_argument_takes_only_integers(layer_name, name, call, value):
    with pytest.raises(TypeError, match=f"^{name} must be an integer"):
        call(layer(layer_name), value)


COUNT_CALLS = [c for c in INT_CALLS if c[1] in ("threads", "trials_per_task")]


@pytest.mark.parametrize("value", NOT_COUNTS)
@pytest.mark.parametrize("layer_name,name,call", COUNT_CALLS)
def test_a_count_must_be_at_least_1(layer_name, name, call, value):
    with pytest.raises(ValueError, match=f"^{name} must be at least 1, got {value}$"):
        call(layer(layer_name), value)


@pytest.mark.parametrize("value", [1, np.int64(2), np.uint8(3)], ids=repr)
@pytest.mark.parametrize(
    "layer_name,name,call", INT_CALLS, ids=[f"{c[0]}-{c[1]}-{i}" for i, c in enumerate(INT_CALLS)]
)
def test_numpy_integers_are_integers(layer_name, name, call, value):
    if name == "axis":
        value = type(value)(1)  # the weights above are sized for axis 1
    results(call(layer(layer_name), value))
