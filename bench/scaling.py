#!/usr/bin/python3
"""How the statistics routines scale over the cores of one machine.

Combines a stack of 15 frames of 2048 x 2048 float32 (252 MB) along the
stack axis with each statistics routine, three ways, for N = 1, 2, 4 and
all cores:

- ``threads=N`` on the numpy function (one library call per block of
  columns, on a thread pool);
- the dask path, ``slitkit.dask`` given the numpy stack (so with the blocks
  it picks itself) on the threaded scheduler with N workers, timed as a
  caller waits for it: the graph built and computed;
- "dask blocks": the same given the stack as a dask array held in memory in
  those blocks, each contiguous (as a stack read from disk with the
  collapsed axis whole arrives), so that no task copies its block;
- the same for ``numpy.median`` as the reference: split into the same
  blocks on a thread pool of N, and ``dask.array.median`` with N workers
  on the same blocks.

Every time is the median of --repeats runs; the speed-up is against one
call of the same routine on one thread, and the floor is one plain read of
the routine's input arrays (a sum along the stack axis) split over the same
N threads; the three are timed in turn (one call, the parallel run, the
floor, --repeats times) so that all see the same state of a shared
machine. The parallel efficiency is the speed-up divided by N, "x floor"
the parallel time over the floor's, "CPU s" the process's CPU time during
the parallel run (all threads: what the copies and the waiting for the
interpreter lock add to the one call's), "free" the CPUs that other
running tasks left free just before the row (the threads path starts no
more threads than that); at all cores the threads path is held
to TARGETS["threads"] times the floor and both dask paths to
TARGETS["dask"], and the summary says met or missed. Every parallel result is checked bit
for bit against the one-thread result. Then arclincorr on a grid of
48 x 48 x 32 trials and on a long quadratic axis of 4 x 4 x 20000. Then
the peak memory that the dask path allocates (numpy buffers, traced)
against the size of one block per worker. Last, when it has been built
(`make bench` builds it), bench/threads_vs_processes.c: the library called
from N threads and from N processes on the same data, no Python.

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/scaling.py [--repeats N] [--frames F --size S]

`make bench` runs it. The machine may be shared: compare ratios from one run.
"""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import dask
import dask.array as da

import slitkit
import slitkit.dask as skd
from slitkit import _parallel

import machine

# The statistics routines at all cores, as multiples of the read floor of
# all cores, by path.
TARGETS = {"threads": 2.0, "dask": 3.0, "dask blocks": 3.0}
PATHS = tuple(TARGETS)

GAIN = 1.5  # electrons per count
RN = 4.0  # read noise, electrons
SKY = 1000.0


def make_stack(frames, size, seed=20261220):
    """Sky frames with the noise model's scatter and a few cosmic rays."""
    rng = np.random.default_rng(seed)
    sigma = np.sqrt(SKY / GAIN + (RN / GAIN) ** 2)
    x = rng.normal(SKY, sigma, (frames, size, size)).astype(np.float32)
    hits = rng.random(x.shape, dtype=np.float32) < 0.002
    x[hits] += np.float32(3e4)
    return x


def timed(fn, repeats, prepare=None, cpu=None):
    """Median time of `repeats` runs of fn(); `prepare()`, when given, runs
    before each of them, untimed. The CPU time of this process (all its
    threads) during each run is appended to the list `cpu` when given."""
    times, result = [], None
    for _ in range(repeats):
        if prepare is not None:
            prepare()
        c0, t0 = time.process_time(), time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        if cpu is not None:
            cpu.append(time.process_time() - c0)
    return statistics.median(times), result


def timed_in_turn(fns, repeats, prepares, keep=0, cpu=None):
    """Median times of the functions in `fns`, run in turn `repeats` times
    (each after its `prepares` entry, untimed, when not None); with the
    result of the last run of fns[keep], whose CPU times go to `cpu`."""
    times, result = [[] for _ in fns], None
    for _ in range(repeats):
        for i, (fn, prep) in enumerate(zip(fns, prepares)):
            t, r = timed(fn, 1, prep, cpu if i == keep else None)
            times[i].append(t)
            if i == keep:
                result = r
    return [statistics.median(t) for t in times], result


def read_floor(arrays, threads):
    """One plain read of `arrays` (frames x rows x columns): the sum over the
    frames, the rows split into `threads` slabs, each summed on a thread of its
    own (numpy releases the interpreter lock while it sums)."""
    rows = arrays[0].shape[1]
    out = np.empty(arrays[0].shape[1:], dtype=np.float32)

    def slab(r0, r1):
        def task():
            for a in arrays:
                np.sum(a[:, r0:r1], axis=0, out=out[r0:r1])

        return task

    _parallel.run([slab(rows * i // threads, rows * (i + 1) // threads) for i in range(threads)], threads)
    return out


def numpy_median_threads(x, threads):
    """numpy.median along axis 0, split into the blocks threads=N uses."""
    nmid, nlo = x.shape[0], x.size // x.shape[0]
    x3 = x.reshape(1, nmid, nlo)
    out = np.empty((1, nlo), dtype=np.float32)
    blocks = _parallel.column_blocks(1, nmid, nlo, x.itemsize, threads)

    def task(b):
        h0, h1, l0, l1 = b
        out[h0:h1, l0:l1] = np.median(x3[h0:h1, :, l0:l1], axis=1)

    if threads == 1:
        out[0] = np.median(x.reshape(nmid, nlo), axis=0)
    else:
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(task, blocks))
    return out.reshape(x.shape[1:])


def in_blocks(a, chunks):
    """`a` as a dask array held in memory in blocks of `chunks`, each one
    C-contiguous array of its own."""
    return da.from_array(a, chunks=chunks, name=False).map_blocks(np.ascontiguousarray).persist()


def workloads(x, dx, var, weight):
    """name -> (threads=N call, {dask path: graph builder}, untimed preparation
    or None, the input arrays the floor reads)."""
    clip = dict(sigrejlo=3.0, sigrejhi=3.0, maxiter=10, gain=GAIN, rn=RN)
    mask0 = np.zeros(x.shape, dtype=np.uint8)
    fresh = []

    def new_mask():
        # The mask is updated in place: a fresh one per run, made before the
        # clock starts (copying 63 MB takes about 10 ms on one thread, a
        # third of the whole time of a run on 15 cores).
        fresh[:] = [mask0.copy()]

    def sigmask(threads):
        return slitkit.arrmedsigmask(x, fresh.pop(), axis=0, threads=threads, **clip)

    # the dask path is given the numpy arrays: the blocks are those it picks;
    # "dask blocks" the same arrays as dask arrays in those blocks
    bx, bmask, bvar = (in_blocks(a, dx.chunks) for a in (x, mask0, var))
    return {
        "arrmedsigclip": (
            lambda n: slitkit.arrmedsigclip(x, axis=0, threads=n, **clip),
            {
                "dask": lambda: skd.arrmedsigclip(x, axis=0, **clip),
                "dask blocks": lambda: skd.arrmedsigclip(bx, axis=0, **clip),
            },
            None,
            (x,),
        ),
        "arrmedsigmask": (
            sigmask,
            {
                "dask": lambda: skd.arrmedsigmask(x, mask0, axis=0, **clip)[0],
                "dask blocks": lambda: skd.arrmedsigmask(bx, bmask, axis=0, **clip)[0],
            },
            new_mask,
            (x,),
        ),
        "arrmedsclipwgt": (
            lambda n: slitkit.arrmedsclipwgt(x, var, weight, axis=0, sigrej=3.0, threads=n)[0],
            {
                "dask": lambda: skd.arrmedsclipwgt(x, var, weight, axis=0, sigrej=3.0)[0],
                "dask blocks": lambda: skd.arrmedsclipwgt(bx, bvar, weight, axis=0, sigrej=3.0)[0],
            },
            None,
            (x, var),
        ),
        "numpy.median": (
            lambda n: numpy_median_threads(x, n),
            {"dask": lambda: da.median(dx, axis=0), "dask blocks": lambda: da.median(bx, axis=0)},
            None,
            (x,),
        ),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, default=15)
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", action="append", help="run only this workload (repeatable)")
    ap.add_argument(
        "--block-bytes",
        type=int,
        help="bound of a copied block of the threads path (default "
        f"{_parallel.BLOCK_BYTES}) and size of the dask path's blocks",
    )
    ap.add_argument(
        "--probe", default=None, help="the built bench/threads_vs_processes (default: next to the library)"
    )
    ap.add_argument("--out", metavar="FILE", help="also write the report into FILE")
    args = ap.parse_args()
    done = machine.tee_stdout(args.out) if args.out else (lambda: None)
    if args.block_bytes:
        _parallel.BLOCK_BYTES = skd._STACK_BLOCK_BYTES = args.block_bytes

    ncpu = _parallel.cpu_count()
    counts = sorted({1, 2, 4, ncpu} & set(range(1, ncpu + 1)) | {ncpu})
    print(
        f"slitkit scaling: {args.frames} x {args.size} x {args.size} float32, "
        f"median of {args.repeats} runs"
    )
    print(
        f"library {machine.report_path(slitkit.library_path())}; CPU {machine.cpu_model()}, "
        f"{ncpu} cores available; "
        f"load average {os.getloadavg()[0]:.1f}; python {platform.python_version()}, "
        f"numpy {np.__version__}, dask {dask.__version__}"
    )

    x = make_stack(args.frames, args.size)
    var = np.abs(x) / np.float32(GAIN) + np.float32((RN / GAIN) ** 2)
    weight = np.linspace(0.5, 1.5, args.frames, dtype=np.float32)
    chunks = skd._stack_chunks(0)(x.shape, x.itemsize)  # the blocks slitkit.dask picks
    dx = da.from_array(x, chunks=chunks)
    block_bytes = np.prod(chunks) * x.itemsize
    print(
        f"dask path: blocks of {' x '.join(map(str, chunks))} ({block_bytes / 2**20:.1f} MB), "
        f"{dx.npartitions} tasks; threads path: copied blocks of at most "
        f"{_parallel.BLOCK_BYTES / 2**20:.1f} MB per array"
    )
    jobs = workloads(x, dx, var, weight)
    if args.only:
        jobs = {k: v for k, v in jobs.items() if k in args.only}

    summary = []
    speedups = {}
    mismatches = 0
    header = (
        f"{'routine':<15} {'path':<11} {'N':>3} {'time s':>8} {'1 call s':>8} "
        f"{'speed-up':>9} {'efficiency':>10} {'floor s':>8} {'x floor':>8} {'CPU s':>7} {'free':>4}"
    )
    print()
    print(header)
    print("-" * len(header))
    for name, (plain, graphs, prepare, inputs) in jobs.items():
        cpu = []
        (t1, f1), ref = timed_in_turn(
            [lambda: plain(1), lambda: read_floor(inputs, 1)], args.repeats, [prepare, None], cpu=cpu
        )
        print(
            f"{name:<15} {'1 call':<11} {1:>3} {t1:>8.3f} {t1:>8.3f} {1.0:>9.2f} {'':>10} "
            f"{f1:>8.4f} {t1 / f1:>8.1f} {statistics.median(cpu):>7.3f}"
        )
        for path in PATHS:
            for n in counts:
                if path == "threads":
                    run_n = lambda: plain(n)  # noqa: E731
                else:
                    run_n = lambda: graphs[path]().compute(scheduler="threads", num_workers=n)  # noqa: E731
                cpu, free = [], _parallel.cpus_free()
                (t_one, t, floor), got = timed_in_turn(
                    [lambda: plain(1), run_n, lambda: read_floor(inputs, n)],
                    args.repeats,
                    [prepare, prepare if path == "threads" else None, None],
                    keep=1,
                    cpu=cpu,
                )
                same = np.asarray(got).tobytes() == np.asarray(ref).tobytes()
                mismatches += not same
                speedup = t_one / t
                speedups[name, path, n] = speedup
                print(
                    f"{name:<15} {path:<11} {n:>3} {t:>8.3f} {t_one:>8.3f} {speedup:>9.2f} "
                    f"{speedup / n:>9.0%} {floor:>8.4f} {t / floor:>8.1f} {statistics.median(cpu):>7.3f} "
                    f"{free:>4}{'' if same else '  RESULT DIFFERS'}"
                )
                if n == ncpu:
                    summary.append((name, path, speedup, speedup / n, t / floor, t_one / n / floor, same))
        sys.stdout.flush()

    print()
    print(
        f"At all {ncpu} cores (targets for the statistics routines, as multiples of the read floor "
        f"of all cores: threads {TARGETS['threads']:g} x, dask {TARGETS['dask']:g} x). With a perfect "
        f"split the time would be the one\ncall's over {ncpu}: 'bound' is that as a multiple of the "
        "same floor, the best a split of these kernels can reach here:"
    )
    for name, path, speedup, eff, ratio, bound, same in summary:
        target = TARGETS[path] if name != "numpy.median" else None
        verdict = f"  (target {target:g} x: {'met' if ratio <= target else 'missed'})" if target else ""
        print(
            f"  {name:<15} {path:<11} {ratio:5.1f} x floor (bound {bound:4.1f})  speed-up "
            f"{speedup:5.2f}  efficiency {eff:4.0%}{verdict}"
            f"{'' if same else '  (result differs from one call!)'}"
        )

    if "numpy.median" in jobs:
        print()
        print("Speed-up relative to numpy.median's run the same way (1.00: scales as well as it):")
        print(f"  {'routine':<15} {'path':<11} " + " ".join(f"{f'N={n}':>6}" for n in counts))
        for name in [k for k in jobs if k != "numpy.median"]:
            for path in PATHS:
                rel = [speedups[name, path, n] / speedups["numpy.median", path, n] for n in counts]
                print(f"  {name:<15} {path:<11} " + " ".join(f"{r:>6.2f}" for r in rel))

    # The arc-line grid: a cube of trials, and a long quadratic axis of small
    # slabs (the split goes along the axis expected to finish first).
    rng = np.random.default_rng(7)
    center = np.sort(rng.uniform(0.0, 2048.0, 40))
    model = np.sort(rng.uniform(4000.0, 9000.0, 80))
    guess = [4000.0, 4200.0, 2.0, 2.5, -2e-5, 2e-5, 1e-10, 0.0]
    for grid, with_dask in (((48, 48, 32), True), ((4, 4, 20000), False)):

        def one():
            return slitkit.arclincorr(center, model, 2048, grid, guess)

        t1, ref = timed(one, args.repeats)
        print()
        print(f"arclincorr, {grid[0]} x {grid[1]} x {grid[2]} trials: one call {t1:.3f} s")
        for n in counts:
            nthreads, axis = _parallel.grid_plan(grid, center.size + model.size, n)
            (t_one, t), got = timed_in_turn(
                [one, lambda: slitkit.arclincorr(center, model, 2048, grid, guess, threads=n)],
                args.repeats,
                [None, None],
                keep=1,
            )
            same = got.tobytes("F") == ref.tobytes("F")
            line = (
                f"  N = {n:>2}: threads speed-up {t_one / t:5.2f} ({t_one / t / n:4.0%}; "
                f"{nthreads} thread{'s' if nthreads > 1 else ''}, "
                f"{'one call' if axis is None else f'split along axis {axis}'})"
            )
            if with_dask:
                g = skd.arclincorr(center, model, 2048, grid, guess)
                td, gotd = timed(lambda: g.compute(scheduler="threads", num_workers=n), args.repeats)
                same = same and np.asfortranarray(gotd).tobytes("F") == ref.tobytes("F")
                line += f", dask {t1 / td:5.2f} ({t1 / td / n:4.0%})"
            mismatches += not same
            print(line + ("" if same else "  RESULT DIFFERS"))

    # Peak memory of the dask path: numpy buffers allocated while computing.
    print()
    print(
        f"Peak memory of the dask path with {ncpu} workers (blocks of "
        f"{block_bytes / 2**20:.1f} MB, result {x[0].nbytes / 2**20:.1f} MB):"
    )
    for name in [k for k in ("arrmedsigclip", "arrmedsigmask", "arrmedsclipwgt") if k in jobs]:
        g = jobs[name][1]["dask"]()
        tracemalloc.start()
        g.compute(scheduler="threads", num_workers=ncpu)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        print(
            f"  {name:<15} {peak / 2**20:7.1f} MB = {peak / (ncpu * block_bytes):4.2f} x "
            f"(workers x block); {peak / x.nbytes:5.1%} of the input"
        )

    # The library from threads and from processes, no Python (C program).
    probe = args.probe or os.path.join(
        os.path.dirname(os.path.abspath(slitkit.library_path())), "bench", "threads_vs_processes"
    )
    if os.path.exists(probe):
        print()
        print(f"The library from {ncpu} threads and from {ncpu} processes " "(bench/threads_vs_processes.c):")
        sys.stdout.flush()
        # through print, so that the --out copy holds it too
        p = subprocess.run(
            [probe, slitkit.library_path(), str(ncpu), "7", str(args.frames), str(args.size * args.size)],
            check=False,
            stdout=subprocess.PIPE,
            text=True,
        )
        print(p.stdout, end="")
    if mismatches:
        return 1
    done()
    return 0


if __name__ == "__main__":
    sys.exit(main())
