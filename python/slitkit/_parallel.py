"""Splitting one library call into independent calls on a thread pool.

The library is single-threaded and keeps no state; ctypes releases the GIL
for the duration of each foreign call. Work whose output elements do not
depend on each other can therefore run as several calls on disjoint parts of
the arrays, on several threads at once, with results bit-identical to one
call:

- the statistics routines compute each output element from its own column
  alone, so any set of columns can go to a call of its own;
- a trial of the arc-line grid depends only on its own zero point, linear and
  quadratic coefficient, and the trial values of each axis can be made exact
  one at a time (see :func:`single_trials`).

The same splits serve :mod:`slitkit.dask`.
"""

import math
import os
import struct
import threading

import numpy as np

from . import _arclincorr, _checks, _lib

__all__ = []  # private module

# Columns are copied into a block of their own only when the split has to cut
# across the fastest-varying dimensions; such a copy holds at most this many
# bytes per array, in a buffer each thread takes once per call and reuses for
# all its blocks. Copies small enough to stay in the cache (1 MB) would save
# the memory traffic of a copy that does not, but every block costs its
# thread the interpreter lock twice or more, and on a virtual machine a
# thread that has to wait for it sleeps tens of microseconds. On a 15 x 2048
# x 2048 stack (arrmedsigclip, arrmedsclipwgt; medians of 13 in shuffled
# turn), 1 MB blocks took 1.4 to 1.6 times as long as 4 MB ones on 6 and 15
# threads, 8 MB ones 1.1 to 1.2 times as long on 6 threads (fewer blocks to
# even out threads that start late or are descheduled) and as long on 15.
BLOCK_BYTES = 4 << 20
# Blocks per thread: enough to even out columns that take longer than
# others, few enough that the per-call overhead stays negligible.
_BLOCKS_PER_THREAD = 4
# No block holds less input than this (bytes): below it a call costs about
# what starting it on another thread does, so a small array is one call.
MIN_BLOCK_BYTES = 1 << 20


def cpu_count():
    """CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def cpus_free(loadavg="/proc/loadavg"):
    """CPUs of :func:`cpu_count` that no other task wants at this instant
    (at least 1): less the tasks the kernel counts as runnable (the fourth
    field of `loadavg`, the calling thread among them), in proportion to
    this process's share of the machine's CPUs. All of them where that
    count cannot be read.

    On a machine shared with other jobs, threads beyond the free CPUs do not
    add speed but take it away: each waits for a CPU, and one that is
    descheduled while it holds the interpreter lock stops all the others.
    With 9 other tasks runnable on 15 CPUs, arrmedsigclip on a 15 x 2048 x
    2048 stack took 35.7 ms on 15 threads and 22.8 ms on the 6 found free
    (bench/scaling.py's stack, medians of 11 in turn).
    """
    n = cpu_count()
    try:
        with open(loadavg) as f:
            running = int(f.read().split()[3].split("/")[0])
    except (OSError, ValueError, IndexError):
        return n
    others = max(0, running - 1) * n // max(n, os.cpu_count() or n)
    return max(1, n - others)


def pool_size(threads, work, minimum):
    """Threads worth starting for `work` units split into parts of at least
    `minimum` units: never more than asked, than there are CPUs free for
    this process (:func:`cpus_free`), or than such parts."""
    if threads <= 1:  # nothing to ask the system (a dask task's call, for one)
        return 1
    parts = work // minimum if minimum > 0 else work
    return max(1, min(threads, cpus_free(), parts))


class _Workers:
    """Threads kept between calls of :func:`run`, each blocked on a lock of
    its own until it is handed work.

    Starting a thread costs the caller a hand-over of the interpreter lock
    both ways (``Thread.start`` waits for the new thread to run), and with a
    dozen threads the last began several milliseconds after the first: as
    long as the whole of a statistics call on 15 cores. A worker kept here
    wakes when its lock is released, and needs the interpreter lock once to
    take its first task. One caller at a time: a call of :func:`run` that
    finds the workers busy (another thread's call, or a task of this one that
    calls :func:`run` itself) starts threads of its own, as before.
    """

    def __init__(self):
        self.busy = threading.Lock()  # held by the call the workers serve
        self.wake = []  # one lock per worker, released to hand it `work`
        self.done = threading.Semaphore(0)  # released by each worker at the end of `work`
        self.work = None
        self.pid = os.getpid()

    def _loop(self, wake):
        while True:
            wake.acquire()
            try:
                self.work()
            finally:
                self.done.release()

    def serve(self, work, n):
        """Run `work()` on n - 1 workers and the calling thread; False (and
        nothing run) when the workers are serving another call."""
        if self.pid != os.getpid() or not self.busy.acquire(blocking=False):
            return False
        try:
            while len(self.wake) < n - 1:
                lock = threading.Lock()
                lock.acquire()
                threading.Thread(target=self._loop, args=(lock,), daemon=True, name="slitkit").start()
                self.wake.append(lock)
        except BaseException:
            self.busy.release()
            raise
        self.work = work
        for lock in self.wake[: n - 1]:
            lock.release()
        try:
            work()
        finally:
            # Interrupted here, `busy` stays held and these workers serve no
            # later call, which could otherwise count them as its own.
            for _ in range(n - 1):
                self.done.acquire()
        self.work = None
        self.busy.release()
        return True


_workers = _Workers()


def _forget_workers():
    # a child of fork() has none of the parent's threads
    global _workers
    _workers = _Workers()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_workers)


def run(tasks, threads):
    """Run the callables in `tasks` on at most `threads` threads (the calling
    thread among them); re-raise the first error.

    Each thread takes the next task until none is left (or one has failed):
    no queue, no futures, so a thread touches the interpreter lock only
    around its own calls. The threads are those kept by :class:`_Workers`
    when they are free, else started for this call.
    """
    tasks = list(tasks)
    threads = min(threads, len(tasks), cpu_count())
    if threads <= 1:
        for t in tasks:
            t()
        return
    todo = iter(tasks)  # next() on a list's iterator is atomic under the interpreter lock
    errors = []

    def worker():
        while not errors:
            t = next(todo, None)
            if t is None:
                return
            try:
                t()
            except BaseException as exc:  # handed to the caller below
                errors.append(exc)

    if not _workers.serve(worker, threads):
        others = [threading.Thread(target=worker, daemon=True) for _ in range(threads - 1)]
        for th in others:
            th.start()
        worker()
        for th in others:
            th.join()
    if errors:
        raise errors[0]


def _ranges(n, parts):
    """Split range(n) into `parts` near-equal, non-empty (start, stop) pairs."""
    parts = max(1, min(parts, n))
    return [(n * p // parts, n * (p + 1) // parts) for p in range(parts)]


def copy_buffer_bytes(threads, copied):
    """Most bytes of copy buffers a call of :func:`by_columns` on `threads`
    threads holds at once when it copies `copied` of its arrays (those it
    reads or updates, not its outputs): up to BLOCK_BYTES per array and
    thread, none for one thread. A bound for callers that budget memory
    (one column larger than BLOCK_BYTES takes a buffer of its own size)."""
    threads = min(_checks.check_threads(threads), cpu_count())
    return BLOCK_BYTES * copied * threads if threads > 1 else 0


def column_blocks(nhi, nmid, nlo, itemsize, threads):
    """Blocks (h0, h1, l0, l1) of the columns of a (nhi, nmid, nlo) array.

    Prefers whole ranges of the slowest dimension (contiguous, no copy); cuts
    across the fastest ones only when there are too few of those. No block
    holds less than MIN_BLOCK_BYTES of input unless the array does.
    """
    want = threads * _BLOCKS_PER_THREAD
    row_bytes = nmid * nlo * itemsize
    want = max(1, min(want, nhi * row_bytes // max(1, MIN_BLOCK_BYTES)))
    if nhi >= want or nlo == 1:
        return [(h0, h1, 0, nlo) for h0, h1 in _ranges(nhi, want)]
    per_row = -(-want // nhi)
    # a copied block holds nmid * width values; keep it under BLOCK_BYTES
    widest = max(1, BLOCK_BYTES // max(1, nmid * itemsize))
    per_row = max(per_row, -(-nlo // widest))
    return [(h, h + 1, l0, l1) for h in range(nhi) for l0, l1 in _ranges(nlo, per_row)]


def column_plan(nhi, nmid, nlo, itemsize, threads):
    """(threads to start, blocks) for the columns of a (nhi, nmid, nlo) array;
    one thread and no blocks when the array is best done in one call."""
    n = pool_size(threads, nhi * nmid * nlo * itemsize, MIN_BLOCK_BYTES)
    if n == 1 or nhi * nlo < 2:
        return 1, []
    blocks = column_blocks(nhi, nmid, nlo, itemsize, n)
    if len(blocks) < 2:
        return 1, []
    return min(n, len(blocks)), blocks


def column_view(a, axis):
    """`a` viewed as (nhi, nmid, nlo) (the dimensions before `axis`, the axis,
    those after it), without a copy, when :func:`by_columns` can take it:
    a C-contiguous array, or one whose dimensions before the axis are all 1
    and whose values along the dimensions after it lie in runs of adjacent
    elements (a slab of rows of a C-ordered stack, ``stack[:, r0:r1]``, as
    :mod:`slitkit.dask` hands a task its block). None for other layouts."""
    nhi = math.prod(a.shape[:axis])
    shape = (nhi, a.shape[axis], math.prod(a.shape[axis + 1 :]))
    if not a.flags.c_contiguous and (nhi != 1 or not a.flags.aligned):
        return None
    v = a.view()
    try:
        v.shape = shape  # raises where only a copy could have this shape
    except AttributeError:
        return None
    return v if a.flags.c_contiguous or v.strides[2] == a.itemsize or shape[2] == 1 else None


def by_columns(name, slots, threads, frame, shape, axis, arrays, kinds):
    """Run statistics entry point `name` over the columns along `axis`, split into blocks.

    `slots(ndim, dimvec, dim, *arrays)` gives the argument slots of one call
    with the given host shape slots; `frame` holds the (ndim, dimvec, dim)
    slots of the whole array. `arrays` are numpy arrays with one letter each
    in `kinds`: 'i' an input of the data's `shape` (C-contiguous, or a layout
    :func:`column_view` takes), 'w' a C-contiguous array of that shape the
    library updates in place, 'o' a C-contiguous output of the shape with
    `axis` removed.

    When :func:`column_plan` finds no split worth making, this is the one
    call on the whole arrays. Otherwise each block of columns is one call:
    the data viewed as (nhi, nmid, nlo) (dimensions before the axis, the
    axis, after it); a block of whole rows of nhi is a contiguous part of the
    arrays and is passed where it lies; a block that cuts the fastest
    dimensions is copied into buffers of at most BLOCK_BYTES per array that
    each thread reuses, and the arrays the library updates copied back
    (outputs are written in place: a block is whole rows of nhi or part of
    one row, contiguous either way). An input that is not contiguous is
    copied in such blocks whatever the number of threads, one thread
    included: the library never sees it, and no copy of the whole is made.
    """
    threads = _checks.check_threads(threads)
    nhi = math.prod(shape[:axis])
    nmid = shape[axis]
    nlo = math.prod(shape[axis + 1 :])
    itemsize = max(a.itemsize for a, k in zip(arrays, kinds) if k != "o")
    contiguous = all(a.flags.c_contiguous for a in arrays)
    nthreads, blocks = column_plan(nhi, nmid, nlo, itemsize, threads)
    if nthreads == 1:
        if contiguous:
            _lib.call(name, *slots(*frame, *arrays))
            return
        blocks = column_blocks(nhi, nmid, nlo, itemsize, 1)
    views = []
    for a, k in zip(arrays, kinds):
        v = a.reshape((nhi, nlo)) if k == "o" else column_view(a, axis)
        assert v is not None and (k == "i" or v.flags.c_contiguous)
        views.append(v)
    # where block (h0, l0) starts in each array, in bytes from its first element
    strides = [a.itemsize * (nlo if k == "o" else nmid * nlo) for a, k in zip(arrays, kinds)]
    starts = [_lib.address(a) for a in arrays]
    widest = max(l1 - l0 for _, _, l0, l1 in blocks)
    ndim, dim = _checks.long_scalar(3, "ndim"), _checks.long_scalar(2, "dim")  # read, never written
    todo = iter(blocks)  # shared by the threads: next() is atomic under the interpreter lock
    failed = []

    def worker():
        # One task per thread, taking blocks until none is left. The thread's
        # argument frame, shape slots and copy buffers are made once; a block
        # then costs it only the interpreter lock around its copies and its
        # call, not the conversion of every slot.
        dimvec = _lib.long_array([0, nmid, 0])
        bufs = [
            np.empty(nmid * widest, a.dtype) if k != "o" and (widest < nlo or not v.flags.c_contiguous) else a
            for a, k, v in zip(arrays, kinds, views)
        ]
        call = _lib.Frame(name, slots(ndim, dimvec, dim, *bufs))
        at = []  # the slot of each array (by identity; the same array twice takes two slots)
        for b in bufs:
            at.append(next(i for i, s in enumerate(call.slots) if s is b and i not in at))
        for h0, h1, l0, l1 in todo:
            if failed:
                return
            try:
                width = l1 - l0
                dimvec[0], dimvec[2] = width, h1 - h0
                whole = width == nlo
                parts = []
                for v, k, b, i, start, stride, a in zip(views, kinds, bufs, at, starts, strides, arrays):
                    if k == "o" or (whole and v.flags.c_contiguous):  # in place: whole rows, or part of a row
                        call.point(i, start + h0 * stride + l0 * a.itemsize)
                    else:
                        part = b[: (h1 - h0) * nmid * width].reshape(h1 - h0, nmid, width)
                        np.copyto(part, v[h0:h1, :, l0:l1])
                        parts.append((v, k, part))
                call()
                for v, k, part in parts:
                    if k == "w":
                        v[h0:h1, :, l0:l1] = part
            except BaseException:
                failed.append(True)
                raise

    run([worker] * nthreads, nthreads)


# ---- the arc-line grid, one trial value of one axis at a time ---------------

# Work of one trial of the grid, in units of one arc or model line, and what
# a call costs beyond its trials (the Python side of preparing and making
# it), in the same units: measured on the grids of bench/scaling.py.
_TRIAL_WORK = 8
_CALL_WORK = 1 << 15
# No thread is started for less than this much work (about a quarter of a
# millisecond).
_MIN_TASK_WORK = 1 << 20


def _bits(x):
    return struct.pack("<d", x)


def single_trials(guess, axis, n):
    """Per-value `guess` vectors that score exactly one trial value of `axis`.

    The grid's value i of axis a (0 zero point, 1 linear, 2 quadratic) is
    :func:`slitkit._arclincorr.trial_value` of i, ``lo, hi = guess[2a],
    guess[2a+1]`` and n, computed from the index and the count. A call with ``nguess[a] = 1``,
    ``guess[2a] = v`` (that value) and ``guess[2a+1]`` below it computes
    ``(0*(hi' - v))/1 + v``: the product is -0 and -0 + v is v, bit for bit,
    for every finite v (+0 and -0 included). Each vector is checked in that
    same arithmetic before it is used.

    Returns a list of `n` float64 arrays, or None when the split cannot be
    made exact (a bound or a trial value that is not finite): the caller then
    scores the grid in one call.
    """
    lo, hi = float(guess[2 * axis]), float(guess[2 * axis + 1])
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return None
    out = []
    for k in range(n):
        v = _arclincorr.trial_value(float(k), lo, hi, n)
        if not math.isfinite(v):
            return None
        below = v - 1.0
        if not below < v:  # 1 is lost in a huge value: take the next double down
            below = math.nextafter(v, -math.inf)
            if not math.isfinite(below):
                below = v
        if _bits(_arclincorr.trial_value(0.0, v, below, 1)) != _bits(v):
            return None
        g = np.array(guess, dtype=np.float64)
        g[2 * axis], g[2 * axis + 1] = v, below
        out.append(g)
    return out


def quadratic_trials(guess, nquad):
    """:func:`single_trials` of the quadratic axis."""
    return single_trials(guess, 2, nquad)


def grid_plan(counts, lines, threads):
    """(threads to start, axis to split) for a grid of `counts` trials scored
    against `lines` arc and model lines in all; (1, None) for one call.

    Each value of the split axis is one call; the calls go in `threads`
    batches of neighbouring values. The axis is the one whose split is
    expected to finish first, counting what each call costs: a long axis of
    small slabs (a (4, 4, 20000) grid) is split along a short one instead.
    """
    per_trial = lines + _TRIAL_WORK
    work = math.prod(counts) * per_trial
    most = pool_size(threads, work, _MIN_TASK_WORK)
    best, plan = work, (1, None)  # one call
    if most == 1:
        return plan
    for axis in (2, 0, 1):  # the quadratic slabs are contiguous: first among equals
        n = counts[axis]
        if n < 2:
            continue
        t = min(most, n)
        cost = -(-n // t) * (work / n) + n * _CALL_WORK
        if cost < best:
            best, plan = cost, (t, axis)
    return plan


def by_trials(call, threads, counts, guess, lines, all_chi):
    """Score the grid as one call per value of one axis, in batches on a
    thread pool.

    `call(counts, guess, chi)` makes one library call; `all_chi` is the
    Fortran-ordered (n0, n1, n2) result. The axis and the number of threads
    come from :func:`grid_plan`; along the quadratic axis each call writes its
    contiguous slab ``[:, :, k]`` in place, along the others it writes a
    buffer of its batch, copied into place. Falls back to one call on the
    whole grid when :func:`grid_plan` finds no split worth making or
    :func:`single_trials` finds no exact one.
    """
    threads = _checks.check_threads(threads)
    nthreads, axis = grid_plan(counts, lines, threads)
    per_value = single_trials(guess, axis, counts[axis]) if axis is not None else None
    if per_value is None:
        call(counts, guess, all_chi)
        return
    one = list(counts)
    one[axis] = 1

    def batch(k0, k1):
        def task():
            buf = None if axis == 2 else np.empty(one, dtype=all_chi.dtype, order="F")
            for k in range(k0, k1):
                where = tuple(slice(k, k + 1) if d == axis else slice(None) for d in range(3))
                if buf is None:
                    call(one, per_value[k], all_chi[where])
                else:
                    call(one, per_value[k], buf)
                    all_chi[where] = buf

        return task

    run([batch(k0, k1) for k0, k1 in _ranges(counts[axis], nthreads)], nthreads)
