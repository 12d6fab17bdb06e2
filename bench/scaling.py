#!/usr/bin/python3
"""How the statistics routines scale over the cores of one machine.

Combines a stack of 15 frames of 2048 x 2048 float32 (252 MB) along the
stack axis with each statistics routine, three ways, for N = 1, 2, 4 and
all cores:

- ``threads=N`` on the numpy function (one library call per block of
  columns, on a thread pool);
- the dask path, ``slitkit.dask`` on the threaded scheduler with N workers;
- the same for ``numpy.median`` as the reference: split into the same
  blocks on a thread pool of N, and ``dask.array.median`` with N workers.

Every time is the median of --repeats runs; the speed-up is against one
call of the same routine on one thread, timed alternately with it (one
call, then the parallel run, --repeats times) so that both see the same
state of a shared machine, and the parallel efficiency is the speed-up
divided by N. Every parallel result is checked
bit for bit against the one-thread result. Then the same for arclincorr on
a grid of 48 x 48 x 32 trials (one call per quadratic trial). Last, the
peak memory that the dask path allocates (numpy buffers, traced) is
reported against the size of one block per worker.

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/scaling.py [--repeats N] [--frames F --size S]

`make bench` runs it. The machine may be shared: compare ratios from one run.
"""

import argparse
import os
import platform
import statistics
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

GAIN = 1.5   # electrons per count
RN = 4.0     # read noise, electrons
SKY = 1000.0
ROWS_PER_BLOCK = 16  # dask blocks of frames x 16 rows x size columns


def make_stack(frames, size, seed=20261220):
    """Sky frames with the noise model's scatter and a few cosmic rays."""
    rng = np.random.default_rng(seed)
    sigma = np.sqrt(SKY / GAIN + (RN / GAIN) ** 2)
    x = rng.normal(SKY, sigma, (frames, size, size)).astype(np.float32)
    hits = rng.random(x.shape, dtype=np.float32) < 0.002
    x[hits] += np.float32(3e4)
    return x


def timed(fn, repeats, prepare=None):
    """Median time of `repeats` runs of fn(); `prepare()`, when given, runs
    before each of them, untimed."""
    times, result = [], None
    for _ in range(repeats):
        if prepare is not None:
            prepare()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def timed_against(one, fn, repeats, prepare=None, prepare_fn=None):
    """Median times of one() and fn(), run alternately `repeats` times each
    (`prepare` before one(), `prepare_fn` before fn(), untimed); with the
    result of the last fn()."""
    t_one, t_fn, result = [], [], None
    for _ in range(repeats):
        t_one.append(timed(one, 1, prepare)[0])
        t, result = timed(fn, 1, prepare_fn)
        t_fn.append(t)
    return statistics.median(t_one), statistics.median(t_fn), result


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


def workloads(x, dx, var, dvar, weight):
    """name -> (threads=N call, dask graph builder, untimed preparation or None)."""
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

    return {
        "arrmedsigclip": (
            lambda n: slitkit.arrmedsigclip(x, axis=0, threads=n, **clip),
            lambda: skd.arrmedsigclip(dx, axis=0, **clip), None),
        "arrmedsigmask": (
            sigmask,
            lambda: skd.arrmedsigmask(dx, da.zeros(dx.shape, dtype=np.uint8, chunks=dx.chunks),
                                      axis=0, **clip)[0], new_mask),
        "arrmedsclipwgt": (
            lambda n: slitkit.arrmedsclipwgt(x, var, weight, axis=0, sigrej=3.0, threads=n)[0],
            lambda: skd.arrmedsclipwgt(dx, dvar, weight, axis=0, sigrej=3.0)[0], None),
        "numpy.median": (
            lambda n: numpy_median_threads(x, n),
            lambda: da.median(dx, axis=0), None),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, default=15)
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", action="append", help="run only this workload (repeatable)")
    args = ap.parse_args()

    ncpu = _parallel.cpu_count()
    counts = sorted({1, 2, 4, ncpu} & set(range(1, ncpu + 1)) | {ncpu})
    print(f"slitkit scaling: {args.frames} x {args.size} x {args.size} float32, "
          f"median of {args.repeats} runs")
    print(f"library {machine.report_path(slitkit.library_path())}; CPU {machine.cpu_model()}, "
          f"{ncpu} cores available; "
          f"load average {os.getloadavg()[0]:.1f}; python {platform.python_version()}, "
          f"numpy {np.__version__}, dask {dask.__version__}")

    x = make_stack(args.frames, args.size)
    var = np.abs(x) / np.float32(GAIN) + np.float32((RN / GAIN) ** 2)
    weight = np.linspace(0.5, 1.5, args.frames, dtype=np.float32)
    chunks = (args.frames, ROWS_PER_BLOCK, args.size)
    dx = da.from_array(x, chunks=chunks)
    dvar = da.from_array(var, chunks=chunks)
    block_bytes = args.frames * ROWS_PER_BLOCK * args.size * 4
    jobs = workloads(x, dx, var, dvar, weight)
    if args.only:
        jobs = {k: v for k, v in jobs.items() if k in args.only}

    summary = []
    speedups = {}
    mismatches = 0
    header = (f"{'routine':<15} {'path':<8} {'N':>3} {'time s':>8} {'1 call s':>8} "
              f"{'speed-up':>9} {'efficiency':>10}")
    print()
    print(header)
    print("-" * len(header))
    for name, (plain, graph, prepare) in jobs.items():
        t1, ref = timed(lambda: plain(1), args.repeats, prepare)
        print(f"{name:<15} {'1 call':<8} {1:>3} {t1:>8.3f} {t1:>8.3f} {1.0:>9.2f} {'':>10}")
        for path in ("threads", "dask"):
            for n in counts:
                if path == "threads":
                    t_one, t, got = timed_against(lambda: plain(1), lambda: plain(n),
                                                  args.repeats, prepare, prepare)
                else:
                    g = graph()
                    t_one, t, got = timed_against(
                        lambda: plain(1), lambda: g.compute(scheduler="threads", num_workers=n),
                        args.repeats, prepare)
                same = np.asarray(got).tobytes() == np.asarray(ref).tobytes()
                mismatches += not same
                speedup = t_one / t
                speedups[name, path, n] = speedup
                print(f"{name:<15} {path:<8} {n:>3} {t:>8.3f} {t_one:>8.3f} {speedup:>9.2f} "
                      f"{speedup / n:>9.0%}{'' if same else '  RESULT DIFFERS'}")
                if n == ncpu:
                    summary.append((name, path, speedup, speedup / n, same))
        sys.stdout.flush()

    print()
    print(f"At all {ncpu} cores (target for the statistics routines: efficiency >= 70% "
          "on a machine with at least 4 cores):")
    for name, path, speedup, eff, same in summary:
        print(f"  {name:<15} {path:<8} speed-up {speedup:5.2f}  efficiency {eff:4.0%}"
              f"{'' if same else '  (result differs from one call!)'}")

    if "numpy.median" in jobs:
        print()
        print("Speed-up relative to numpy.median's run the same way (1.00: scales as well as it):")
        print(f"  {'routine':<15} {'path':<8} " + " ".join(f"{f'N={n}':>6}" for n in counts))
        for name in [k for k in jobs if k != "numpy.median"]:
            for path in ("threads", "dask"):
                rel = [speedups[name, path, n] / speedups["numpy.median", path, n] for n in counts]
                print(f"  {name:<15} {path:<8} " + " ".join(f"{r:>6.2f}" for r in rel))

    # The arc-line grid, split by quadratic trial (one call per trial).
    rng = np.random.default_rng(7)
    center = np.sort(rng.uniform(0.0, 2048.0, 40))
    model = np.sort(rng.uniform(4000.0, 9000.0, 80))
    grid = (48, 48, 32)
    guess = [4000.0, 4200.0, 2.0, 2.5, -2e-5, 2e-5, 1e-10, 0.0]
    t1, ref = timed(lambda: slitkit.arclincorr(center, model, 2048, grid, guess), args.repeats)
    print()
    print(f"arclincorr, {grid[0]} x {grid[1]} x {grid[2]} trials: one call {t1:.3f} s")
    for n in counts:
        t, got = timed(lambda: slitkit.arclincorr(center, model, 2048, grid, guess, threads=n),
                       args.repeats)
        g = skd.arclincorr(center, model, 2048, grid, guess)
        td, gotd = timed(lambda: g.compute(scheduler="threads", num_workers=n), args.repeats)
        same = (got.tobytes("F") == ref.tobytes("F")
                and np.asfortranarray(gotd).tobytes("F") == ref.tobytes("F"))
        mismatches += not same
        print(f"  N = {n:>2}: threads speed-up {t1 / t:5.2f} ({t1 / t / n:4.0%}), "
              f"dask {t1 / td:5.2f} ({t1 / td / n:4.0%}){'' if same else '  RESULT DIFFERS'}")

    # Peak memory of the dask path: numpy buffers allocated while computing.
    print()
    print(f"Peak memory of the dask path with {ncpu} workers (blocks of "
          f"{block_bytes / 2**20:.1f} MB, result {x[0].nbytes / 2**20:.1f} MB):")
    for name in [k for k in ("arrmedsigclip", "arrmedsigmask", "arrmedsclipwgt") if k in jobs]:
        g = jobs[name][1]()
        tracemalloc.start()
        g.compute(scheduler="threads", num_workers=ncpu)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        print(f"  {name:<15} {peak / 2**20:7.1f} MB = {peak / (ncpu * block_bytes):4.2f} x "
              f"(workers x block); {peak / x.nbytes:5.1%} of the input")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
