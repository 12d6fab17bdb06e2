"""Splitting one library call into independent calls on a thread pool.

The library is single-threaded and keeps no state; ctypes releases the GIL
for the duration of each foreign call. Work whose output elements do not
depend on each other can therefore run as several calls on disjoint parts of
the arrays, on several threads at once, with results bit-identical to one
call:

- the statistics routines compute each output element from its own column
  alone, so any set of columns can go to a call of its own;
- a trial of the arc-line grid depends only on its own zero point, linear and
  quadratic coefficient, and the quadratic trials can be made exact one at a
  time (see :func:`quadratic_trials`).

The same splits serve :mod:`slitkit.dask`.
"""

import math
import operator
import os
import struct
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _lib

__all__ = []  # private module

# Columns are copied into a block of their own only when the split has to cut
# across the fastest-varying dimensions; such a copy holds at most this many
# bytes per array, and at most one copy per thread exists at a time.
_BLOCK_BYTES = 8 << 20
# Blocks per thread: enough to even out columns that take longer than
# others, few enough that the per-call overhead stays negligible.
_BLOCKS_PER_THREAD = 4


def check_threads(threads):
    """The thread count as a positive int, or a clear error."""
    try:
        n = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer, got {type(threads).__name__}") from None
    if n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    return n


def cpu_count():
    """CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def run(tasks, threads):
    """Run the callables in `tasks` on `threads` threads; re-raise the first error."""
    tasks = list(tasks)
    if threads <= 1 or len(tasks) <= 1:
        for t in tasks:
            t()
        return
    with ThreadPoolExecutor(max_workers=min(threads, len(tasks))) as pool:
        futures = [pool.submit(t) for t in tasks]
    for f in futures:  # the pool has shut down: every task has finished
        f.result()


def _ranges(n, parts):
    """Split range(n) into `parts` near-equal, non-empty (start, stop) pairs."""
    parts = max(1, min(parts, n))
    return [(n * p // parts, n * (p + 1) // parts) for p in range(parts)]


def column_blocks(nhi, nmid, nlo, itemsize, threads):
    """Blocks (h0, h1, l0, l1) of the columns of a (nhi, nmid, nlo) array.

    Prefers whole ranges of the slowest dimension (contiguous, no copy); cuts
    across the fastest ones only when there are too few of those.
    """
    want = threads * _BLOCKS_PER_THREAD
    if nhi >= want or nlo == 1:
        return [(h0, h1, 0, nlo) for h0, h1 in _ranges(nhi, want)]
    per_row = -(-want // nhi)
    # a copied block holds nmid * width values; keep it under _BLOCK_BYTES
    widest = max(1, _BLOCK_BYTES // max(1, nmid * itemsize))
    per_row = max(per_row, -(-nlo // widest))
    return [(h, h + 1, l0, l1) for h in range(nhi) for l0, l1 in _ranges(nlo, per_row)]


def by_columns(call, threads, frame, shape, axis, arrays, kinds):
    """Run a statistics entry point over the columns along `axis`, split into blocks.

    `call(ndim, dimvec, dim, *arrays)` makes one library call with the given
    host shape slots; `frame` holds the (ndim, dimvec, dim) slots of the whole
    array. `arrays` are C-contiguous numpy arrays with one letter each in
    `kinds`: 'i' an input of the data's `shape`, 'w' an array of that shape
    the library updates in place, 'o' an output of the shape with `axis`
    removed.

    With threads == 1, or a single column, this is the one call on the whole
    arrays. Otherwise each block of columns is one call: the data viewed as
    (nhi, nmid, nlo) (dimensions before the axis, the axis, after it); a
    block of whole rows of nhi is a contiguous view and is passed as it is; a
    block that cuts the fastest dimensions is copied (at most _BLOCK_BYTES per
    array, one block per thread at a time), and the written parts copied back.
    """
    threads = check_threads(threads)
    nhi = math.prod(shape[:axis])
    nmid = shape[axis]
    nlo = math.prod(shape[axis + 1:])
    if threads == 1 or nhi * nlo < 2:
        call(*frame, *arrays)
        return
    views = []
    for a, k in zip(arrays, kinds):
        v = a.reshape((nhi, nlo) if k == "o" else (nhi, nmid, nlo))
        assert np.shares_memory(v, a) or a.size == 0
        views.append(v)
    itemsize = max(a.itemsize for a, k in zip(arrays, kinds) if k != "o")

    def block(h0, h1, l0, l1):
        dimvec = _lib.long_array([l1 - l0, nmid, h1 - h0])
        whole = (l0, l1) == (0, nlo)

        def task():
            parts = []
            for v, k in zip(views, kinds):
                if k == "o":
                    b = v[h0:h1, l0:l1]
                else:
                    b = v[h0:h1, :, l0:l1]
                parts.append(b if whole else np.ascontiguousarray(b))
            call(_lib.long_scalar(3, "ndim"), dimvec, _lib.long_scalar(2, "dim"), *parts)
            if not whole:
                for v, k, b in zip(views, kinds, parts):
                    if k == "o":
                        v[h0:h1, l0:l1] = b
                    elif k == "w":
                        v[h0:h1, :, l0:l1] = b
        return task

    run([block(*b) for b in column_blocks(nhi, nmid, nlo, itemsize, threads)], threads)


# ---- the arc-line grid, one quadratic trial at a time ----------------------

def _bits(x):
    return struct.pack("<d", x)


def quadratic_trials(guess, nquad):
    """Per-trial `guess` vectors that score exactly one quadratic trial each.

    The grid's quadratic value of trial k is ``(k*(g5 - g4))/nquad + g4``,
    computed from the index and the count. A call with ``nguess[2] = 1``,
    ``guess[4] = v`` (that value) and ``guess[5]`` below it computes
    ``(0*(g5' - v))/1 + v``: the product is -0 and -0 + v is v, bit for bit,
    for every finite v (+0 and -0 included). Each vector is checked in that
    same arithmetic before it is used.

    Returns a list of `nquad` float64 arrays, or None when the split cannot be
    made exact (a bound or a trial value that is not finite): the caller then
    scores the grid in one call.
    """
    g4, g5 = float(guess[4]), float(guess[5])
    if not (math.isfinite(g4) and math.isfinite(g5)):
        return None
    diff = g5 - g4
    out = []
    for k in range(nquad):
        v = (float(k) * diff) / float(nquad) + g4
        if not math.isfinite(v):
            return None
        below = v - 1.0
        if not below < v:  # 1 is lost in a huge value: take the next double down
            below = math.nextafter(v, -math.inf)
            if not math.isfinite(below):
                below = v
        if _bits((0.0 * (below - v)) / 1.0 + v) != _bits(v):
            return None
        g = np.array(guess, dtype=np.float64)
        g[4], g[5] = v, below
        out.append(g)
    return out


def by_quadratic(call, threads, counts, guess, all_chi):
    """Score the grid with one call per quadratic trial on a thread pool.

    `call(counts, guess, chi)` makes one library call; `all_chi` is the
    Fortran-ordered (n0, n1, n2) result, whose slab ``[:, :, k]`` is
    contiguous and is the whole output of trial k's call. Falls back to one
    call on the whole grid when threads == 1, the grid has one quadratic
    trial, or :func:`quadratic_trials` finds no exact split.
    """
    threads = check_threads(threads)
    n0, n1, n2 = counts
    per_k = quadratic_trials(guess, n2) if threads > 1 and n2 > 1 else None
    if per_k is None:
        call(counts, guess, all_chi)
        return

    def trial(k):
        return lambda: call([n0, n1, 1], per_k[k], all_chi[:, :, k])
    run([trial(k) for k in range(n2)], threads)
