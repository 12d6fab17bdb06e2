"""What every wrapper shares: library lookup, argument checks, outputs the
library writes into, docstring examples, and calls from several threads."""

import doctest
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import slitkit
from bits import same
from conftest import require

F = np.float32
PYDIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRY_POINTS = [
    "arrmedsigclip",
    "arrmedsigmask",
    "arrmedsclipwgt",
    "rectify",
    "invert_arc",
    "rebin2dspec",
    "vk_gsmooth",
    "arclincorr",
]


def test_public_names():
    assert set(ENTRY_POINTS) <= set(slitkit.__all__)
    for name in ENTRY_POINTS:
        doc = getattr(slitkit, name).__doc__
        for section in ("Parameters", "Returns", "Notes", "Examples"):
            assert section in doc, (name, section)


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_docstring_examples(name):
    require(name)
    fn = getattr(slitkit, name)
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for t in finder.find(fn, name, globs={}):
        runner.run(t)
    assert runner.failures == 0


def run_python(code, **env):
    """Run `code` in a fresh interpreter importing this source tree."""
    e = dict(os.environ, PYTHONPATH=PYDIR, PYTHONDONTWRITEBYTECODE="1")
    e.update(env)
    return subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True)


def test_library_found_through_slitkit_lib():
    path = slitkit.library_path()
    r = run_python(
        "import slitkit; slitkit.rectify([[1.0]], [[0.0]]); print(slitkit.library_path())", SLITKIT_LIB=path
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == path


def test_missing_library_error_says_where_it_looked(tmp_path):
    missing = str(tmp_path / "nowhere" / "libslitkit.so")
    code = (
        "import slitkit\n"
        "try:\n"
        "    slitkit.rectify([[1.0]], [[0.0]])\n"
        "except slitkit.LibraryError as e:\n"
        "    print(e)\n"
    )
    r = run_python(code, SLITKIT_LIB=missing)
    assert r.returncode == 0, r.stderr
    assert "cannot load the slitkit library" in r.stdout
    assert f"SLITKIT_LIB: {missing} (no such file)" in r.stdout
    # a sanitizer build would end the process when loaded: refused with a reason
    fake = tmp_path / "libslitkit.so"
    fake.write_bytes(b"\x7fELF....libasan.so.8\0....")
    r = run_python(code, SLITKIT_LIB=str(fake), LD_PRELOAD="")
    assert r.returncode == 0, r.stderr
    assert "built with AddressSanitizer" in r.stdout
    # importing works without a library; only calls need it
    r = run_python("import slitkit", SLITKIT_LIB=missing)
    assert r.returncode == 0, r.stderr


# ---- argument checks: table of (call, exception, message) ------------------

IMG = np.zeros((4, 3))
STACK = np.zeros((3, 4, 5), dtype=F)

CHECKS = [
    (
        "arrmedsigclip",
        lambda: slitkit.arrmedsigclip(STACK, axis=3),
        ValueError,
        "axis 3 is out of bounds for an array of dimension 3",
    ),
    ("arrmedsigclip", lambda: slitkit.arrmedsigclip(STACK, axis=-4), ValueError, "axis -4 is out of bounds"),
    ("arrmedsigclip", lambda: slitkit.arrmedsigclip(STACK, axis=1.0), TypeError, "axis must be an integer"),
    ("arrmedsigclip", lambda: slitkit.arrmedsigclip(F(3.0)), ValueError, "at least one dimension"),
    ("arrmedsigclip", lambda: slitkit.arrmedsigclip(STACK.astype(complex)), TypeError, "array must be real"),
    ("arrmedsigclip", lambda: slitkit.arrmedsigclip(["a", "b"]), TypeError, "array must hold numbers"),
    (
        "arrmedsigclip",
        lambda: slitkit.arrmedsigclip(STACK, maxiter=2.5),
        TypeError,
        "maxiter must be an integer",
    ),
    (
        "arrmedsigclip",
        lambda: slitkit.arrmedsigclip(STACK, maxiter=2**31),
        ValueError,
        "maxiter = 2147483648 does not fit a 32-bit signed integer",
    ),
    (
        "arrmedsigclip",
        lambda: slitkit.arrmedsigclip(STACK, gain="1"),
        TypeError,
        "gain must be a real number",
    ),
    ("arrmedsigclip", lambda: slitkit.arrmedsigclip(STACK, rn=1j), TypeError, "rn must be a real number"),
    (
        "arrmedsigclip",
        lambda: slitkit.arrmedsigclip(STACK, sigrejlo=[1, 2]),
        TypeError,
        "sigrejlo must be a scalar",
    ),
    (
        "rectify",
        lambda: slitkit.rectify(IMG, IMG[:3]),
        ValueError,
        r"map must have the shape of org \(4, 3\)",
    ),
    ("rectify", lambda: slitkit.rectify(IMG.ravel(), IMG.ravel()), ValueError, "org must be 2-dimensional"),
    (
        "rectify",
        lambda: slitkit.rectify(IMG, IMG, out=np.zeros((4, 3), F)),
        TypeError,
        "out must have dtype float64",
    ),
    (
        "rectify",
        lambda: slitkit.rectify(IMG, IMG, out=np.zeros((4, 3), ">f8")),
        TypeError,
        "out must have dtype float64",
    ),
    (
        "rectify",
        lambda: slitkit.rectify(IMG, IMG, out=np.zeros((3, 4))),
        ValueError,
        r"out must have shape \(4, 3\)",
    ),
    (
        "rectify",
        lambda: slitkit.rectify(IMG, IMG, out=np.zeros((3, 4)).T),
        ValueError,
        "out must be C-contiguous",
    ),
    (
        "rectify",
        lambda: slitkit.rectify(IMG, IMG, out=[[0.0] * 3] * 4),
        TypeError,
        "out must be a numpy array",
    ),
    ("rectify", lambda: slitkit.rectify(IMG, IMG, out=IMG), ValueError, "out must not share memory with org"),
    ("invert_arc", lambda: slitkit.invert_arc(IMG, IMG.T), ValueError, "map must have the shape of wav"),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0, 3.0], [1.0], [1.0], [0, 1]),
        ValueError,
        r"wvh must have the shape of wvl \(1,\)",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0.0]),
        ValueError,
        "bwv must hold at least 2 bin edges",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0, 1], [1]),
        ValueError,
        r"gdpix holds offset 1: offsets must lie in 0..0 \(or be -1 to skip an entry\)",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0, 1], [-2]),
        ValueError,
        "gdpix holds offset -2",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0, 1], [0.0]),
        TypeError,
        "gdpix must hold integers",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0, 1], [2**40]),
        ValueError,
        "gdpix holds offset 1099511627776",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0, 1, 2], out=np.zeros(2)),
        TypeError,
        "out must have dtype float32",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0, 1, 2], out_var=np.zeros(3)),
        ValueError,
        r"out_var must have shape \(2,\)",
    ),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([1.0], [2.0], [1.0], [1.0], [0, 1, 2], out_var=np.zeros(4)[::2]),
        ValueError,
        "out_var must be C-contiguous",
    ),
    (
        "vk_gsmooth",
        lambda: slitkit.vk_gsmooth([1.0, 2.0], [1.0], [0.5], [1.0], 2.0),
        ValueError,
        "dwv must have the shape of wave",
    ),
    (
        "vk_gsmooth",
        lambda: slitkit.vk_gsmooth([1.0], [1.0, 2.0], [0.5], [1.0], 2.0),
        ValueError,
        "subfx must have the shape of subwv",
    ),
]


@pytest.mark.parametrize("name,call,exc,msg", CHECKS, ids=[f"{c[0]}-{i}" for i, c in enumerate(CHECKS)])
def test_argument_checks(name, call, exc, msg):
    require(name)
    with pytest.raises(exc, match=msg):
        call()


def test_rebin_outputs_must_not_overlap(needs):
    needs("rebin2dspec")
    buf = np.zeros(4)
    with pytest.raises(ValueError, match="out_var must not share memory with wvl"):
        slitkit.rebin2dspec(buf, buf + 1, [1.0] * 4, [1.0] * 4, [0, 1, 2, 3, 4], out_var=buf)


def test_inputs_not_copied_when_already_right():
    from slitkit import _checks

    a = np.zeros((3, 4))
    assert _checks.as_input(a, np.float64, "a") is a
    assert _checks.as_input(a[:, ::2], np.float64, "a").flags.c_contiguous
    assert _checks.as_input(a.astype(F), np.float64, "a").dtype == np.float64


def test_noncontiguous_and_wrong_dtype_inputs_give_the_same_result():
    rng = np.random.default_rng(8)
    org = rng.normal(size=(6, 5))
    shift = rng.uniform(-2, 2, size=(6, 5))
    want = slitkit.rectify(org, shift)
    big = np.zeros((12, 10))
    big[::2, ::2] = org
    assert same(slitkit.rectify(big[::2, ::2], shift), want)
    assert same(slitkit.rectify(np.asfortranarray(org), shift.tolist()), want)
    o32 = org.astype(F)
    assert same(slitkit.rectify(o32, shift), slitkit.rectify(o32.astype(np.float64), shift))
    assert same(slitkit.rectify(org.astype(">f8"), shift), want)


# ---- threads ----------------------------------------------------------------


def _work(name, seed):
    """One call of `name` on arrays of its own, made from `seed`."""
    rng = np.random.default_rng(seed)
    if name == "arrmedsigclip":
        return slitkit.arrmedsigclip(rng.normal(100, 10, size=(15, 64, 64)).astype(F), gain=2.0, rn=5.0)
    if name == "arrmedsigmask":
        a = rng.normal(100, 10, size=(15, 64, 64)).astype(F)
        m = (rng.uniform(size=a.shape) < 0.05).astype(np.uint8)
        return slitkit.arrmedsigmask(a, m, gain=2.0, rn=5.0), m
    if name == "arrmedsclipwgt":
        a = rng.normal(100, 10, size=(15, 64, 64)).astype(F)
        v = rng.uniform(50, 150, size=a.shape).astype(F)
        return slitkit.arrmedsclipwgt(a, v, rng.uniform(0.5, 1.5, 15))
    if name == "rectify":
        out = rng.normal(size=(256, 128))
        return slitkit.rectify(rng.normal(size=(256, 128)), rng.uniform(-3, 3, (256, 128)), out=out)
    if name == "invert_arc":
        return slitkit.invert_arc(rng.uniform(1, 2, size=(256, 128)), rng.uniform(-3, 3, (256, 128)))
    if name == "rebin2dspec":
        lo = np.sort(rng.uniform(0, 100, 5000))
        return slitkit.rebin2dspec(
            lo, lo + 0.05, rng.normal(size=5000), rng.uniform(0, 2, 5000), np.linspace(0, 100, 700)
        )
    if name == "vk_gsmooth":
        sub = np.sort(rng.uniform(0, 100, 3000))
        return slitkit.vk_gsmooth(
            np.linspace(1, 99, 300), sub, np.full(300, 0.33), rng.normal(size=3000), 2.5
        )
    if name == "arclincorr":
        c = np.sort(rng.uniform(0, 1000, 30))
        return slitkit.arclincorr(
            c, 3000 + 2 * c, 1000, (16, 16, 4), [2990, 3010, 1.9, 2.1, -1e-5, 1e-5, 0, 0]
        )
    raise AssertionError(name)


def _flat(result):
    if isinstance(result, tuple):
        return [x for r in result for x in _flat(r)]
    return [np.asarray(result)]


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_threads_give_serial_results(name):
    require(name)
    seeds = list(range(12))
    serial = [_flat(_work(name, s)) for s in seeds]
    with ThreadPoolExecutor(max_workers=6) as pool:
        parallel = [_flat(r) for r in pool.map(lambda s: _work(name, s), seeds)]
    for a, b in zip(serial, parallel):
        assert all(same(x, y) for x, y in zip(a, b))


def test_calls_release_the_gil():
    # While a long call runs on another thread, this thread keeps running
    # Python code; a call holding the GIL would stall it for the whole call.
    # On a loaded machine the scheduler alone can pause this thread for a
    # while, so the call is made long and one of three tries must show it.
    require("arrmedsigclip")
    a = np.random.default_rng(9).normal(1000, 30, size=(25, 1024, 512)).astype(F)
    seen = []
    for _ in range(3):
        t0 = time.perf_counter()
        slitkit.arrmedsigclip(a)
        serial = time.perf_counter() - t0
        done = []
        t = threading.Thread(target=lambda: done.append(slitkit.arrmedsigclip(a)))
        longest = 0.0
        last = time.perf_counter()
        t.start()
        while t.is_alive():
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now
        t.join()
        assert done
        seen.append((longest, serial))
        if longest < 0.5 * serial:
            break
    else:
        raise AssertionError(f"this thread stalled during every call: {seen}")


# A numpy masked array would lose its mask in np.asarray: every wrapper
# refuses it and says what to use instead.
_M = np.ma.masked_array(np.ones((3, 4), F), mask=np.eye(3, 4, dtype=bool))
MASKED_CASES = [
    ("arrmedsigclip", lambda: slitkit.arrmedsigclip(_M, 0), "array", "arrmedsigmask"),
    (
        "arrmedsigmask",
        lambda: slitkit.arrmedsigmask(_M, np.zeros((3, 4), np.uint8), 0),
        "array",
        "mask argument",
    ),
    (
        "arrmedsigmask",
        lambda: slitkit.arrmedsigmask(_M.data, np.ma.masked_array(np.zeros((3, 4), np.uint8)), 0),
        "mask",
        "plain uint8",
    ),
    (
        "arrmedsclipwgt",
        lambda: slitkit.arrmedsclipwgt(_M, np.ones((3, 4)), np.ones(3)),
        "array",
        "variance of 0",
    ),
    (
        "arrmedsclipwgt",
        lambda: slitkit.arrmedsclipwgt(_M.data, np.ma.masked_array(np.ones((3, 4))), np.ones(3)),
        "var",
        "variance of 0",
    ),
    ("rectify", lambda: slitkit.rectify(_M, np.zeros((3, 4))), "", "np.ma.getdata"),
    (
        "rebin2dspec",
        lambda: slitkit.rebin2dspec([0.5], [1.5], np.ma.masked_array([10.0]), [4.0], [0, 1, 2]),
        "fx",
        "variance of 0",
    ),
]


@pytest.mark.parametrize("name, call, arg, hint", MASKED_CASES)
def test_masked_arrays_are_refused_not_stripped(name, call, arg, hint):
    require(name)
    with pytest.raises(TypeError, match=f"{arg}.*is a numpy masked array.*{hint}"):
        call()
