"""threads= on the statistics routines and arclincorr: bit-identical to one call."""

import math
import struct

import numpy as np
import pytest

import slitkit
from slitkit import _lib, _parallel


def identical(a, b):
    """Same dtype, shape and bytes (NaN payloads and the sign of zero included)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes("A") == b.tobytes("A")


def stack(shape, seed):
    """Noisy frames with outliers, NaNs and some exact ties, as a clipping sees them."""
    rng = np.random.default_rng(seed)
    x = rng.normal(1000.0, 30.0, shape).astype(np.float32)
    x[rng.random(shape) < 0.03] = 5e4                     # cosmic rays
    x[rng.random(shape) < 0.01] = np.nan
    x[rng.random(shape) < 0.05] = np.float32(1000.0)      # ties
    return x


@pytest.fixture
def small_blocks(monkeypatch):
    """Copied blocks of a few hundred bytes, so that small arrays split into many."""
    monkeypatch.setattr(_parallel, "_BLOCK_BYTES", 256)


# shapes and axes: whole slow rows only (no copy), cuts across the fast
# dimensions (copies), one column, and 1-d input
CASES = [
    ((6, 40, 50), 0), ((6, 40, 50), 1), ((6, 40, 50), 2), ((6, 40, 50), -1),
    ((400, 7, 3), 1), ((7, 3000), 0), ((3000, 7), 1), ((2, 9, 700), 1),
    ((9, 1, 1), 0), ((9,), 0), ((1, 3000), 0),
]


@pytest.mark.parametrize("shape,axis", CASES)
@pytest.mark.parametrize("threads", [2, 5])
def test_statistics_match_one_call(shape, axis, threads, small_blocks):
    x = stack(shape, seed=len(shape) * 100 + axis)
    rng = np.random.default_rng(7)
    kw = dict(sigrejlo=2.5, sigrejhi=2.0, maxiter=6, gain=1.5, rn=4.0)

    assert identical(slitkit.arrmedsigclip(x, axis, **kw),
                     slitkit.arrmedsigclip(x, axis, threads=threads, **kw))

    mask = np.where(rng.random(shape) < 0.1, rng.integers(1, 256, shape), 0).astype(np.uint8)
    m1, m2 = mask.copy(), mask.copy()
    med1 = slitkit.arrmedsigmask(x, m1, axis, **kw)
    med2 = slitkit.arrmedsigmask(x, m2, axis, threads=threads, **kw)
    assert identical(med1, med2)
    assert identical(m1, m2)                 # updated in place, the same bytes
    assert (m1 != mask).any() or shape[axis] < 3  # the case does exercise the mask

    var = rng.uniform(-1.0, 900.0, shape).astype(np.float32)  # some not positive
    nmid = shape[axis]
    w = rng.uniform(0.0, 2.0, nmid).astype(np.float32)
    s = rng.uniform(0.5, 1.5, nmid).astype(np.float32)
    one = slitkit.arrmedsclipwgt(x, var, w, s, axis, sigrej=2.0)
    many = slitkit.arrmedsclipwgt(x, var, w, s, axis, sigrej=2.0, threads=threads)
    assert identical(one[0], many[0]) and identical(one[1], many[1])


def test_blocks_cover_every_column_once():
    for nhi, nmid, nlo, threads in [(1, 15, 4_194_304, 15), (3, 4, 10, 8), (100, 2, 1, 4),
                                    (64, 3, 5, 4), (1, 2, 1, 3), (5, 200_000, 7, 2)]:
        blocks = _parallel.column_blocks(nhi, nmid, nlo, 4, threads)
        seen = np.zeros((nhi, nlo), dtype=int)
        for h0, h1, l0, l1 in blocks:
            assert h0 < h1 and l0 < l1
            seen[h0:h1, l0:l1] += 1
            if (l0, l1) != (0, nlo):  # a copied block stays within its bound (or one column)
                assert nmid * (l1 - l0) * 4 <= _parallel._BLOCK_BYTES or l1 - l0 == 1
        assert (seen == 1).all()


def test_views_are_used_when_rows_are_whole(monkeypatch):
    """Splitting along the slow dimensions passes views of the caller's arrays."""
    x = stack((64, 5, 8), seed=3)
    mask = np.zeros(x.shape, dtype=np.uint8)
    seen = []
    real = _lib.call

    def spy(name, *slots):
        seen.append(any(isinstance(s, np.ndarray) and np.shares_memory(s, mask) for s in slots))
        real(name, *slots)
    monkeypatch.setattr(_lib, "call", spy)
    slitkit.arrmedsigmask(x, mask, axis=1, threads=4)
    assert len(seen) > 1 and all(seen)


def test_threads_argument_checked():
    x = stack((3, 4), seed=1)
    for bad, err in [(0, ValueError), (-2, ValueError), (1.5, TypeError), ("4", TypeError)]:
        with pytest.raises(err, match="threads"):
            slitkit.arrmedsigclip(x, threads=bad)
        with pytest.raises(err, match="threads"):
            slitkit.arclincorr([1.0, 2.0], [3.0, 4.0], 10, (2, 2, 2), np.zeros(8), threads=bad)


def test_errors_in_a_block_reach_the_caller(monkeypatch):
    x = stack((3, 4000), seed=1)

    def boom(name, *slots):
        raise _lib.LibraryError("boom")
    monkeypatch.setattr(_lib, "call", boom)
    with pytest.raises(_lib.LibraryError, match="boom"):
        slitkit.arrmedsigclip(x, threads=4)


# ---- arclincorr, one call per quadratic trial ---------------------------------

def bits(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize("v", [0.0, -0.0, 5e-324, -5e-324, 1e-300, -2.5, 3.0, 1e15, -1e16,
                               2.0**53, 1.7976931348623157e308, -1.7976931348623157e308])
@pytest.mark.parametrize("step", [1.0, -1.0])
def test_single_trial_reproduces_its_value(v, step):
    """The grid's one trial value w, and (0*(g5 - w))/1 + w == w bit for bit
    for the g5 the split chooses (w = -0 included: from g4 = -0, g5 < 0)."""
    g5 = v + step if math.isfinite(v + step) else v
    w = (0.0 * (g5 - v)) / 1.0 + v   # the value a whole-grid call uses for k = 0
    (g,) = _parallel.quadratic_trials(np.array([0, 1, 0, 1, v, g5, 0, 0]), 1)
    assert bits(g[4]) == bits(w)
    assert g[5] < g[4] or g[5] == g[4] == -1.7976931348623157e308
    assert bits((0.0 * (g[5] - g[4])) / 1.0 + g[4]) == bits(w)


def test_trial_values_follow_the_grid():
    guess = np.array([0, 1, 0, 1, -0.3, 0.4, 0, 0])
    got = [g[4] for g in _parallel.quadratic_trials(guess, 7)]
    assert [bits(x) for x in got] == [bits((k * (0.4 - -0.3)) / 7 + -0.3) for k in range(7)]


@pytest.mark.parametrize("g4,g5", [(np.inf, 1.0), (0.0, -np.inf), (np.nan, 1.0),
                                   (-1e308, 1e308)])  # the last: g5 - g4 overflows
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


QUAD_RANGES = [(-1e-5, 1e-5), (1e-5, -1e-5), (0.0, 3e-5), (0.0, -3e-5), (-0.0, -3e-5),
               (-0.0, 2e-5), (-7.3e-6, -1.1e-6), (2.2e-6, 9.9e-6), (1e-12, 1e-11)]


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
