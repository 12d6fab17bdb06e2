"""threads= on the statistics routines and arclincorr: bit-identical to one call."""

import math
import struct
import threading
import time

import numpy as np
import pytest

import slitkit
from slitkit import _lib, _parallel

# the bounds as the module sets them, before the fixture below lifts them
DEFAULTS = {name: getattr(_parallel, name) for name in ("MIN_BLOCK_BYTES", "_MIN_TASK_WORK", "_CALL_WORK")}


def identical(a, b):
    """Same dtype, shape and bytes (NaN payloads and the sign of zero included)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes("A") == b.tobytes("A")


def stack(shape, seed):
    """Noisy frames with outliers, NaNs and some exact ties, as a clipping sees them."""
    rng = np.random.default_rng(seed)
    x = rng.normal(1000.0, 30.0, shape).astype(np.float32)
    x[rng.random(shape) < 0.03] = 5e4  # cosmic rays
    x[rng.random(shape) < 0.01] = np.nan
    x[rng.random(shape) < 0.05] = np.float32(1000.0)  # ties
    return x


@pytest.fixture(autouse=True)
def split_small_work(monkeypatch):
    """Eight CPUs and no lower bound on the work of a block or a call, so that
    the small arrays of these tests are split as large ones are, on any
    machine (the tests of the bounds themselves set their own)."""
    monkeypatch.setattr(_parallel, "cpu_count", lambda: 8)
    monkeypatch.setattr(_parallel, "cpus_free", lambda: 8)  # whatever else runs on the machine
    monkeypatch.setattr(_parallel, "MIN_BLOCK_BYTES", 1)
    monkeypatch.setattr(_parallel, "_MIN_TASK_WORK", 1)
    monkeypatch.setattr(_parallel, "_CALL_WORK", 0)


@pytest.fixture
def small_blocks(monkeypatch):
    """Copied blocks of a few hundred bytes, so that small arrays split into many."""
    monkeypatch.setattr(_parallel, "BLOCK_BYTES", 256)


@pytest.fixture
def calls(monkeypatch):
    """The names of the library calls made, from any thread."""
    seen = []
    real = _lib.call
    monkeypatch.setattr(_lib, "call", lambda name, *s: (seen.append(name), real(name, *s)))
    return seen


@pytest.fixture
def entered(monkeypatch):
    """Every call of an entry point however it is made (one call, or the
    argument frames of the blocks): (name, thread, the slots' addresses)."""
    seen = []
    real = _lib._entry

    def entry(name):
        fn = real(name)

        def spy(n, argv):
            seen.append((name, threading.get_ident(), [argv[i] for i in range(n)]))
            return fn(n, argv)

        return spy

    monkeypatch.setattr(_lib, "_entry", entry)
    return seen


def inside(address, a):
    """True when `address` points into the memory of array `a`."""
    start = a.__array_interface__["data"][0]
    return start <= address < start + a.nbytes


# shapes and axes: whole slow rows only (no copy), cuts across the fast
# dimensions (copies), one column, and 1-d input
CASES = [
    ((6, 40, 50), 0),
    ((6, 40, 50), 1),
    ((6, 40, 50), 2),
    ((6, 40, 50), -1),
    ((400, 7, 3), 1),
    ((7, 3000), 0),
    ((3000, 7), 1),
    ((2, 9, 700), 1),
    ((9, 1, 1), 0),
    ((9,), 0),
    ((1, 3000), 0),
]


@pytest.mark.parametrize("shape,axis", CASES)
@pytest.mark.parametrize("threads", [2, 5])
def test_statistics_match_one_call(shape, axis, threads, small_blocks):
    x = stack(shape, seed=len(shape) * 100 + axis)
    rng = np.random.default_rng(7)
    kw = dict(sigrejlo=2.5, sigrejhi=2.0, maxiter=6, gain=1.5, rn=4.0)

    assert identical(
        slitkit.arrmedsigclip(x, axis, **kw), slitkit.arrmedsigclip(x, axis, threads=threads, **kw)
    )

    mask = np.where(rng.random(shape) < 0.1, rng.integers(1, 256, shape), 0).astype(np.uint8)
    m1, m2 = mask.copy(), mask.copy()
    med1 = slitkit.arrmedsigmask(x, m1, axis, **kw)
    med2 = slitkit.arrmedsigmask(x, m2, axis, threads=threads, **kw)
    assert identical(med1, med2)
    assert identical(m1, m2)  # updated in place, the same bytes
    assert (m1 != mask).any() or shape[axis] < 3  # the case does exercise the mask

    var = rng.uniform(-1.0, 900.0, shape).astype(np.float32)  # some not positive
    nmid = shape[axis]
    w = rng.uniform(0.0, 2.0, nmid).astype(np.float32)
    s = rng.uniform(0.5, 1.5, nmid).astype(np.float32)
    one = slitkit.arrmedsclipwgt(x, var, w, s, axis, sigrej=2.0)
    many = slitkit.arrmedsclipwgt(x, var, w, s, axis, sigrej=2.0, threads=threads)
    assert identical(one[0], many[0]) and identical(one[1], many[1])


def test_blocks_cover_every_column_once():
    for nhi, nmid, nlo, threads in [
        (1, 15, 4_194_304, 15),
        (3, 4, 10, 8),
        (100, 2, 1, 4),
        (64, 3, 5, 4),
        (1, 2, 1, 3),
        (5, 200_000, 7, 2),
    ]:
        blocks = _parallel.column_blocks(nhi, nmid, nlo, 4, threads)
        seen = np.zeros((nhi, nlo), dtype=int)
        for h0, h1, l0, l1 in blocks:
            assert h0 < h1 and l0 < l1
            seen[h0:h1, l0:l1] += 1
            if (l0, l1) != (0, nlo):  # a copied block stays within its bound (or one column)
                assert nmid * (l1 - l0) * 4 <= _parallel.BLOCK_BYTES or l1 - l0 == 1
        assert (seen == 1).all()


def test_views_are_used_when_rows_are_whole(entered):
    """Splitting along the slow dimensions passes the caller's arrays where
    the blocks lie in them: every call's data and mask slots point into the
    caller's memory, none into a copy."""
    x = stack((64, 5, 8), seed=3)
    mask = np.zeros(x.shape, dtype=np.uint8)
    slitkit.arrmedsigmask(x, mask, axis=1, threads=4)
    assert len(entered) > 1
    assert all(
        any(inside(p, mask) for p in slots) and any(inside(p, x) for p in slots) for _, _, slots in entered
    )


def test_threads_argument_checked():
    x = stack((3, 4), seed=1)
    for bad, err in [(0, ValueError), (-2, ValueError), (1.5, TypeError), ("4", TypeError)]:
        with pytest.raises(err, match="threads"):
            slitkit.arrmedsigclip(x, threads=bad)
        with pytest.raises(err, match="threads"):
            slitkit.arclincorr([1.0, 2.0], [3.0, 4.0], 10, (2, 2, 2), np.zeros(8), threads=bad)


def test_errors_in_a_block_reach_the_caller(monkeypatch):
    x = stack((3, 4000), seed=1)

    def boom(n, argv):
        raise _lib.LibraryError("boom")

    monkeypatch.setattr(_lib, "_entry", lambda name: boom)
    with pytest.raises(_lib.LibraryError, match="boom"):
        slitkit.arrmedsigclip(x, threads=4)


@pytest.mark.parametrize("shape,axis", [((64, 5, 8), 1), ((5, 64, 8), 0)])  # views, copies
def test_one_array_given_twice(shape, axis, small_blocks):
    # the data as its own variance: two slots of one call on the same array,
    # each aimed at its block
    x = np.abs(stack(shape, seed=4))
    w = np.linspace(0.5, 1.5, shape[axis], dtype=np.float32)
    got = slitkit.arrmedsclipwgt(x, x, w, axis=axis, threads=4)
    one = slitkit.arrmedsclipwgt(x, x.copy(), w, axis=axis)
    assert identical(got[0], one[0]) and identical(got[1], one[1])


# layouts of a (frames, rows, columns) stack's view, collapsed along axis 0:
# a slab of rows (copied piece by piece, never whole) and others (made
# contiguous first)
LAYOUTS = {
    "slab of rows": lambda x: x[:, 3:40],
    "slab of one row": lambda x: x[:, 7:8],
    "every other column": lambda x: x[:, 3:40, ::2],
    "reversed frames": lambda x: x[::-1, 3:40],
    "fortran": lambda x: np.asfortranarray(x),
    "transposed": lambda x: x.transpose(0, 2, 1),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("axis", [0, 1])  # along 1, the frames are dimensions before the axis
def test_views_of_a_stack_match_their_copy(layout, threads, axis, small_blocks):
    x = LAYOUTS[layout](stack((9, 48, 20), seed=5))
    c = np.ascontiguousarray(x)
    w = np.linspace(0.5, 1.5, x.shape[axis], dtype=np.float32)
    assert identical(slitkit.arrmedsigclip(x, axis, threads=threads), slitkit.arrmedsigclip(c, axis))
    mask, mask_c = (np.zeros(x.shape, np.uint8) for _ in range(2))
    assert identical(
        slitkit.arrmedsigmask(x, mask, axis, threads=threads), slitkit.arrmedsigmask(c, mask_c, axis)
    )
    assert identical(mask, mask_c)
    var = np.abs(x)
    got = slitkit.arrmedsclipwgt(x, var, w, axis=axis, threads=threads)
    one = slitkit.arrmedsclipwgt(c, var.copy(), w, axis=axis)
    assert identical(got[0], one[0]) and identical(got[1], one[1])


def test_a_slab_of_rows_is_copied_in_pieces_on_one_thread(entered, small_blocks):
    """A stack's slab of rows (a dask task's block) is not copied whole
    before the call: one thread copies it in blocks of the copy bound."""
    x = stack((9, 48, 20), seed=6)
    slab = x[:, 3:40]
    got = slitkit.arrmedsigclip(slab)
    pieces = list(entered)
    assert identical(got, slitkit.arrmedsigclip(np.ascontiguousarray(slab)))
    assert len(pieces) > 1 and len({ident for _, ident, _ in pieces}) == 1
    assert not any(inside(p, x) for _, _, slots in pieces for p in slots)


def test_a_bad_return_from_a_block_is_an_error(monkeypatch):
    monkeypatch.setattr(_lib, "_entry", lambda name: lambda n, argv: 0)
    with pytest.raises(_lib.LibraryError, match="returned 0"):
        slitkit.arrmedsigclip(stack((3, 4000), seed=1), threads=4)


# ---- what threads= is allowed to cost ---------------------------------------


def test_run_uses_at_most_the_cpus_and_runs_every_task_once():
    done, idents = [], set()

    def task(i):
        def t():
            idents.add(threading.get_ident())
            done.append(i)

        return t

    _parallel.run([task(i) for i in range(100)], 10**9)
    assert sorted(done) == list(range(100))
    assert 1 <= len(idents) <= _parallel.cpu_count()


def test_an_error_stops_the_other_threads_and_reaches_the_caller():
    ran = []

    def task(i):
        def t():
            if i == 0:
                raise ValueError("task 0")
            time.sleep(0.001)
            ran.append(i)

        return t

    with pytest.raises(ValueError, match="task 0"):
        _parallel.run([task(i) for i in range(1000)], 4)
    assert len(ran) < 999


@pytest.mark.parametrize(
    "text,online,free",
    [
        ("0.10 0.20 0.30 1/250 4242\n", 8, 8),  # only the caller runs
        ("5.0 4.0 3.0 4/250 4242\n", 8, 5),  # three others
        ("9.0 9.0 9.0 30/250 4242\n", 8, 1),  # more than the CPUs: one thread still
        ("5.0 4.0 3.0 9/250 4242\n", 16, 4),  # 8 others on 16 CPUs, this process may use 8 of them
        ("garbage\n", 8, 8),
        (None, 8, 8),  # no such file
    ],
)
def test_cpus_free_leaves_the_cpus_others_run_on(text, online, free, tmp_path, monkeypatch):
    monkeypatch.undo()  # the real function, with this test's machine
    monkeypatch.setattr(_parallel, "cpu_count", lambda: 8)
    monkeypatch.setattr(_parallel.os, "cpu_count", lambda: online)
    path = tmp_path / "loadavg"
    if text is not None:
        path.write_text(text)
    assert _parallel.cpus_free(str(path)) == free


def test_threads_are_those_free(monkeypatch, entered):
    # asked for 8 with 3 CPUs free: the columns go to 3 threads
    monkeypatch.setattr(_parallel, "cpus_free", lambda: 3)
    x = stack((4, 64, 96), seed=3)
    got = slitkit.arrmedsigclip(x, axis=1, threads=8)
    idents = {ident for _, ident, _ in entered}
    assert 1 < len(idents) <= 3 and len(entered) > 3
    assert identical(got, slitkit.arrmedsigclip(x, axis=1))


def _record(done, idents):
    def task(i):
        def t():
            idents.add(threading.get_ident())
            time.sleep(0.0005)
            done.append(i)

        return t

    return task


def test_run_keeps_its_threads_between_calls():
    # the second call runs on the threads of the first: none started anew
    first, second = set(), set()
    _parallel.run([_record([], first)(i) for i in range(64)], 4)
    before = threading.active_count()
    _parallel.run([_record([], second)(i) for i in range(64)], 4)
    assert threading.active_count() == before
    assert second - {threading.get_ident()} <= set(t.ident for t in threading.enumerate())


@pytest.mark.parametrize(
    "how",
    ["nested", "from two threads", "after an error"],
)
def test_run_when_its_threads_are_busy_or_a_call_failed(how):
    """Every task of every call runs once whether the kept threads serve the
    call, serve another (a task calling run, two callers at once) or served
    a call whose task failed."""
    done = {k: [] for k in "ab"}

    def call(key, n=40):
        _parallel.run([_record(done[key], set())(i) for i in range(n)], 4)

    if how == "nested":
        _parallel.run([lambda: call("a"), lambda: call("b")], 2)
    elif how == "from two threads":
        th = threading.Thread(target=call, args=("a",))
        th.start()
        call("b")
        th.join()
    else:

        def fail():
            raise ValueError("first call")

        with pytest.raises(ValueError, match="first call"):
            _parallel.run([fail] + [_record([], set())(i) for i in range(40)], 4)
        call("a")
        call("b")
    assert sorted(done["a"]) == sorted(done["b"]) == list(range(40))


def test_run_in_a_forked_child():
    # a child of fork() has no copy of the parent's kept threads: it starts its own
    import multiprocessing

    _parallel.run([_record([], set())(i) for i in range(8)], 4)  # the parent's threads exist
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(1) as pool:
        assert pool.apply(_child_runs) == list(range(32))


def _child_runs():
    done = []
    _parallel.run([_record(done, set())(i) for i in range(32)], 4)
    return sorted(done)


@pytest.mark.parametrize(
    "nhi,nmid,nlo",
    [(1, 15, 2048 * 2048), (2048, 15, 2048), (1, 15, 3000), (7, 3, 5), (1, 1000, 40_000), (64, 200, 1)],
)
@pytest.mark.parametrize("threads", [2, 15, 10**9])
def test_column_plan_bounds(nhi, nmid, nlo, threads, monkeypatch):
    """Never more threads than free CPUs or than blocks, no block below the
    minimum (or, where the copy bound cuts it, half of that bound), and an
    array too small for two blocks of the minimum is one call."""
    monkeypatch.setattr(_parallel, "MIN_BLOCK_BYTES", DEFAULTS["MIN_BLOCK_BYTES"])
    monkeypatch.setattr(_parallel, "cpu_count", lambda: 6)
    monkeypatch.setattr(_parallel, "cpus_free", lambda: 6)
    least = min(_parallel.MIN_BLOCK_BYTES, _parallel.BLOCK_BYTES) // 2
    nthreads, blocks = _parallel.column_plan(nhi, nmid, nlo, 4, threads)
    if nhi * nmid * nlo * 4 < 2 * _parallel.MIN_BLOCK_BYTES:
        assert (nthreads, blocks) == (1, [])
        return
    assert 2 <= nthreads <= min(threads, 6, len(blocks))
    for h0, h1, l0, l1 in blocks:
        assert (h1 - h0) * nmid * (l1 - l0) * 4 >= least


def test_huge_thread_count_on_a_small_stack_is_one_call(monkeypatch, calls):
    monkeypatch.setattr(_parallel, "MIN_BLOCK_BYTES", DEFAULTS["MIN_BLOCK_BYTES"])
    x = stack((15, 64, 64), seed=2)  # 245 kB
    assert identical(slitkit.arrmedsigclip(x, 0), slitkit.arrmedsigclip(x, 0, threads=10**9))
    assert calls == ["arrmedsigclip"] * 2


@pytest.mark.parametrize(
    "counts,lines,threads,axes,most",
    [
        ((4, 4, 20000), 120, 15, (0, 1), 4),  # a long axis of small slabs: split a short one
        ((48, 48, 32), 120, 15, (2,), 15),
        ((48, 48, 32), 120, 10**9, (2,), 6),  # never more than the CPUs
        ((300, 2, 2), 120, 15, (None,), 1),  # too little work for a second thread
        ((2, 2, 2), 10, 10**9, (None,), 1),
        ((1, 1, 100_000), 200, 4, (None,), 1),  # one call per trial would cost more than one call
        ((3, 64, 5), 4000, 15, (0,), 3),
    ],
)
def test_grid_plan(counts, lines, threads, axes, most, monkeypatch):
    for name in ("_MIN_TASK_WORK", "_CALL_WORK"):
        monkeypatch.setattr(_parallel, name, DEFAULTS[name])
    monkeypatch.setattr(_parallel, "cpu_count", lambda: 6)
    monkeypatch.setattr(_parallel, "cpus_free", lambda: 6)
    nthreads, axis = _parallel.grid_plan(counts, lines, threads)
    assert axis in axes
    assert 1 <= nthreads <= min(most, 6)
    assert (nthreads == 1) == (axis is None)


def test_long_quadratic_axis_is_not_one_call_per_trial(monkeypatch, calls):
    for name in ("_MIN_TASK_WORK", "_CALL_WORK"):
        monkeypatch.setattr(_parallel, name, DEFAULTS[name])
    rng = np.random.default_rng(5)
    center = np.sort(rng.uniform(0, 2048, 30))
    model = np.sort(rng.uniform(4000, 9000, 60))
    guess = [4000.0, 4200.0, 2.0, 2.5, -2e-5, 2e-5, 1e-10, 0.0]
    one = slitkit.arclincorr(center, model, 2048, (4, 4, 20000), guess)
    del calls[:]
    many = slitkit.arclincorr(center, model, 2048, (4, 4, 20000), guess, threads=10**9)
    assert identical(one, many) and len(calls) == 4


# ---- arclincorr, one call per quadratic trial ---------------------------------


def bits(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize(
    "v",
    [
        0.0,
        -0.0,
        5e-324,
        -5e-324,
        1e-300,
        -2.5,
        3.0,
        1e15,
        -1e16,
        2.0**53,
        1.7976931348623157e308,
        -1.7976931348623157e308,
    ],
)
@pytest.mark.parametrize("step", [1.0, -1.0])
def test_single_trial_reproduces_its_value(v, step):
    """The grid's one trial value w, and (0*(g5 - w))/1 + w == w bit for bit
    for the g5 the split chooses (w = -0 included: from g4 = -0, g5 < 0)."""
    g5 = v + step if math.isfinite(v + step) else v
    w = (0.0 * (g5 - v)) / 1.0 + v  # the value a whole-grid call uses for k = 0
    (g,) = _parallel.quadratic_trials(np.array([0, 1, 0, 1, v, g5, 0, 0]), 1)
    assert bits(g[4]) == bits(w)
    assert g[5] < g[4] or g[5] == g[4] == -1.7976931348623157e308
    assert bits((0.0 * (g[5] - g[4])) / 1.0 + g[4]) == bits(w)


def test_trial_values_follow_the_grid():
    guess = np.array([0, 1, 0, 1, -0.3, 0.4, 0, 0])
    got = [g[4] for g in _parallel.quadratic_trials(guess, 7)]
    assert [bits(x) for x in got] == [bits((k * (0.4 - -0.3)) / 7 + -0.3) for k in range(7)]


@pytest.mark.parametrize(
    "g4,g5", [(np.inf, 1.0), (0.0, -np.inf), (np.nan, 1.0), (-1e308, 1e308)]
)  # the last: g5 - g4 overflows
def test_split_refused_when_not_exact(g4, g5):
    assert _parallel.quadratic_trials(np.array([0, 1, 0, 1, g4, g5, 0, 0]), 4) is None


def edge_lines(nonls, npix, extra):
    """Model lines just inside, on and just outside each trial's far span end.

    With zero point and linear term 0 and npix a power of two, the span end is
    nonl * npix**2 exactly, so a quadratic value off by one ulp moves a line
    across the end and changes the score.
    """
    lines = list(extra)
    for v in nonls:
        t2 = v * float(npix) ** 2
        lines += [t2, math.nextafter(t2, math.inf), math.nextafter(t2, -math.inf)]
    return np.array(lines)


QUAD_RANGES = [
    (-1e-5, 1e-5),
    (1e-5, -1e-5),
    (0.0, 3e-5),
    (0.0, -3e-5),
    (-0.0, -3e-5),
    (-0.0, 2e-5),
    (-7.3e-6, -1.1e-6),
    (2.2e-6, 9.9e-6),
    (1e-12, 1e-11),
]


@pytest.mark.parametrize("g4,g5", QUAD_RANGES)
def test_arclincorr_threads_match_one_call(g4, g5, monkeypatch):
    npix, n2 = 1024, 7
    nonls = [(k * (g5 - g4)) / n2 + g4 for k in range(n2)]
    model = edge_lines(nonls, npix, [1.0, -1.0, 2.5, -4.0])
    center = np.array([10.0, 200.0, 512.0, 900.0, 1000.0])
    guess = np.array([0.0, 1.0, 0.0, 1e-3, g4, g5, 0.0, 0.0])
    one = slitkit.arclincorr(center, model, npix, (1, 2, n2), guess)

    calls = []
    real = _lib.call
    monkeypatch.setattr(_lib, "call", lambda name, *s: (calls.append(name), real(name, *s)))
    many = slitkit.arclincorr(center, model, npix, (1, 2, n2), guess, threads=3)
    assert calls == ["arclincorr"] * n2
    assert many.flags.f_contiguous and identical(one, many)

    # the lines make the scores sensitive to the last bit of the quadratic value
    off = guess.copy()
    off[4] = math.nextafter(g4, math.inf)
    assert not identical(one, slitkit.arclincorr(center, model, npix, (1, 2, n2), off))


@pytest.mark.parametrize(
    "axis,lo,hi",
    [(0, -3.0, 5.0), (0, 5.0, -0.0), (0, -0.0, -7.5), (1, 1e-3, 3e-3), (1, 2e-3, -1e-3), (1, -0.0, -2e-3)],
)
def test_arclincorr_split_along_other_axes(axis, lo, hi, calls):
    """Zero point or linear term split one value per call: lines on, just inside
    and just outside each trial's span end make the scores depend on the last
    bit of that value (npix a power of two keeps the span ends exact)."""
    npix, n = 1024, 7
    values = [(k * (hi - lo)) / n + lo for k in range(n)]
    guess = np.array([0.0, 1.0, 1e-3, 2e-3, 0.0, 1.0, 0.0, 0.0])
    guess[2 * axis], guess[2 * axis + 1] = lo, hi
    counts = [1, 1, 1]
    counts[axis] = n
    ends = values if axis == 0 else [v * npix for v in values]
    model = edge_lines([e / npix**2 for e in ends], npix, [0.5, 1.5, -3.0, 2.0])
    center = np.array([3.0, 200.0, 512.0, 700.0, 1000.0])
    one = slitkit.arclincorr(center, model, npix, counts, guess)
    del calls[:]
    many = slitkit.arclincorr(center, model, npix, counts, guess, threads=3)
    assert calls == ["arclincorr"] * n and identical(one, many)
    off = guess.copy()
    off[2 * axis] = math.nextafter(lo, math.inf)
    assert not identical(one, slitkit.arclincorr(center, model, npix, counts, off))


def test_arclincorr_threads_random_grids():
    rng = np.random.default_rng(11)
    center = np.sort(rng.uniform(0, 2048, 25))
    for quartic in (False, True):
        for _ in range(5):
            model = np.sort(rng.uniform(4000, 9000, 40))
            lo, hi = rng.normal(0, 1e-4, 2)
            guess = [4100.0, 4300.0, 1.9, 2.4, lo, hi, rng.normal(0, 1e-9), 0.0]
            if quartic:
                guess += [rng.normal(0, 1e-13), 0.0]
            counts = tuple(int(n) for n in rng.integers(1, 9, 3))
            one = slitkit.arclincorr(center, model, 2048, counts, guess)
            assert identical(one, slitkit.arclincorr(center, model, 2048, counts, guess, threads=4))


@pytest.mark.parametrize("g4,g5", [(np.inf, 1e-5), (0.0, np.nan), (-1e308, 1e308)])
def test_arclincorr_falls_back_to_one_call(g4, g5, monkeypatch):
    center = np.array([10.0, 500.0, 900.0])
    model = np.array([1.0, 2.0, 3.0])
    guess = np.array([0.0, 1.0, 0.0, 1e-3, g4, g5, 0.0, 0.0])
    one = slitkit.arclincorr(center, model, 1024, (2, 2, 5), guess)
    calls = []
    real = _lib.call
    monkeypatch.setattr(_lib, "call", lambda name, *s: (calls.append(name), real(name, *s)))
    many = slitkit.arclincorr(center, model, 1024, (2, 2, 5), guess, threads=4)
    assert calls == ["arclincorr"] and identical(one, many)


@pytest.mark.parametrize("threads,copied,pool", [(1, 2, 1), (2, 1, 2), (2, 2, 2), (10**6, 2, None)])
def test_copy_buffers_one_per_copied_array_and_thread_that_runs(threads, copied, pool):
    ncpu = _parallel.cpu_count()
    pool = ncpu if pool is None else min(pool, ncpu)
    want = 0 if pool == 1 else _parallel.BLOCK_BYTES * copied * pool
    assert _parallel.copy_buffer_bytes(threads, copied) == want


@pytest.mark.parametrize("bad,err", [(True, TypeError), (2.5, TypeError), (0, ValueError)])
def test_copy_buffers_take_the_threads_rule(bad, err):
    with pytest.raises(err, match="^threads must be"):
        _parallel.copy_buffer_bytes(bad, 1)


@pytest.mark.parametrize(
    "lo,hi,n",
    [
        (0.0, 1.0, 3),
        (4990.0, 5020.0, 7),
        (-1e-7, 3e-7, 16),
        (2.2, 1.9, 5),
        (-0.0, 0.0, 2),
        (1e300, -1e300, 9),
    ],
)
def test_one_trial_formula_for_numbers_and_arrays(lo, hi, n):
    # the search reads its axes back as arrays, the thread split one value at
    # a time: both must be the values the library tries
    from slitkit._arclincorr import trial_value
    from slitkit.wavesol.solve import _grid_axes

    axis = _grid_axes([lo, hi, 0.0, 1.0, 0.0, 1.0], (n, 1, 1))[0]
    for k in range(n):
        v = trial_value(float(k), lo, hi, n)
        assert identical(np.float64(v), axis[k])
        assert identical(np.float64(v), np.float64((float(k) * (hi - lo)) / float(n) + lo))
    g = _parallel.single_trials(np.array([lo, hi, 0, 1, 0, 1, 0, 0], dtype=np.float64), 0, n)
    if g is not None:
        assert all(identical(g[k][0], axis[k]) for k in range(n))
