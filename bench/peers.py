#!/usr/bin/python3
"""Time slitkit beside the tools a Python user would pick instead.

Every workload is run in this one process, on the same machine and inputs:
slitkit through its Python package (the library is found through
SLITKIT_LIB, as the package documents), then each peer. Per workload the
script prints each tool's median wall time over several repeats, the ratio
peer / slitkit (above 1: slitkit is faster), and how many cores the tool kept
busy (process CPU time over wall time; more than one core is flagged).

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/peers.py [--repeats N] [--only NAME] [--markdown FILE]

`make bench` runs it after the Google Benchmark suite. Inputs come from fixed
seeds. Runs slower than --slow seconds are not repeated, so the literal
library paths and the slowest peers keep the whole run within minutes.
"""

import argparse
import contextlib
import ctypes
import os
import platform
import statistics
import sys
import time
import warnings

import numpy as np

import machine

GAIN = 1.5  # electrons per count
RN = 4.0  # read noise, electrons
SKY = 1000.0
COSMIC_FRACTION = 0.002


# ---------------------------------------------------------------------------
# Peers written in numpy: what a careful user would vectorise by hand.


def numpy_rectify(org, shift):
    """Scatter every pixel onto the two rows around row + shift (linear shares)."""
    nrow, ncol = org.shape
    j = np.arange(nrow, dtype=np.float64)[:, None]
    col = np.arange(ncol)[None, :]
    diff = j + shift
    ok = np.isfinite(diff) & (np.abs(diff) < 2.0**31 - 1)
    jm = np.trunc(np.where(ok, diff, -10.0)).astype(np.int64)
    fm = 1.0 - (diff - jm)
    fp = 1.0 - fm
    out = np.zeros(nrow * ncol)
    for rows, w in ((jm, fm), (jm + 1, fp)):
        use = ok & (rows >= 0) & (rows < nrow)
        idx = (rows * ncol + col)[use]
        out += np.bincount(idx, weights=(org * w)[use], minlength=nrow * ncol)
    return out.reshape(nrow, ncol)


def numpy_invert_arc(wav, shift):
    """Sample each column at row + shift, taking the other neighbour where one is <= 0."""
    nrow, ncol = wav.shape
    j = np.arange(nrow, dtype=np.float64)[:, None]
    col = np.broadcast_to(np.arange(ncol)[None, :], wav.shape)
    diff = j + shift
    ok = np.isfinite(diff) & (np.abs(diff) < 2.0**31 - 1)
    jm = np.trunc(np.where(ok, diff, -10.0)).astype(np.int64)
    jp = jm + 1
    fm = 1.0 - (diff - jm)
    fp = 1.0 - fm
    a = wav[np.clip(jm, 0, nrow - 1), col]
    b = wav[np.clip(jp, 0, nrow - 1), col]
    inside = (jm >= 0) & (jp < nrow)
    interp = np.where(b <= 0, a, np.where(a <= 0, b, fm * a + fp * b))
    out = np.where(inside, interp, 0.0)
    out = np.where((jm == -1), b, out)
    out = np.where((jm == nrow - 1), a, out)
    return np.where(ok, out, 0.0)


def numpy_rebin(edges, fx, var, bwv):
    """Flux-conserving rebin by the cumulative-integral method.

    The cumulative flux (and variance) at the pixel edges, interpolated
    linearly at the new bin edges and differenced: flux spread uniformly over
    each pixel, exactly the overlap-fraction rule. Needs contiguous ascending
    pixels; flux outside the new grid is dropped.
    """
    cf = np.concatenate(([0.0], np.cumsum(fx, dtype=np.float64)))
    cv = np.concatenate(([0.0], np.cumsum(var, dtype=np.float64)))
    return (np.diff(np.interp(bwv, edges, cf)).astype(np.float32), np.diff(np.interp(bwv, edges, cv)))


def numpy_gsmooth(wave, subwv, dwv, subfx, fwhm, chunk=256):
    """Gaussian-weighted mean of the samples within 7 sigma of each output pixel.

    The window of each pixel is found by binary search in the ascending
    samples; the windows are gathered as one padded 2-d block per chunk.
    """
    sigma = (np.float64(fwhm) / 2.3548) * dwv
    lo = np.searchsorted(subwv, wave - 7.0 * sigma, side="right")
    hi = np.searchsorted(subwv, wave + 7.0 * sigma, side="left")
    out = np.empty(wave.size, dtype=np.float32)
    n = subwv.size
    for s in range(0, wave.size, chunk):
        e = min(s + chunk, wave.size)
        width = int((hi[s:e] - lo[s:e]).max(initial=0))
        idx = lo[s:e, None] + np.arange(max(width, 1))[None, :]
        valid = idx < hi[s:e, None]
        idx = np.minimum(idx, n - 1)
        d = subwv[idx] - wave[s:e, None]
        g = np.exp((((-0.5 / sigma[s:e]) / sigma[s:e])[:, None] * d) * d) * valid
        out[s:e] = (g * subfx[idx]).sum(axis=1) / g.sum(axis=1)
    return out


def numpy_arclincorr(center, model, npix, nguess, guess, chunk=1024):
    """Score every trial of the grid at once, in blocks of trials.

    Returns scores shaped (n0, n1, n2), Fortran order, as the package does.
    """
    n0, n1, n2 = nguess
    g = np.asarray(guess, dtype=np.float64)
    zro = (np.arange(n0) * (g[1] - g[0])) / n0 + g[0]
    dlmb = (np.arange(n1) * (g[3] - g[2])) / n1 + g[2]
    nonl = (np.arange(n2) * (g[5] - g[4])) / n2 + g[4]
    c3 = g[6]
    Z, D, Q = (x.ravel(order="F") for x in np.meshgrid(zro, dlmb, nonl, indexing="ij"))
    c = np.asarray(center, dtype=np.float64)
    c2 = c * c
    cc3 = c2 * c
    N = float(npix)
    model = np.asarray(model, dtype=np.float64)
    out = np.empty(Z.size, dtype=np.float32)
    for s in range(0, Z.size, chunk):
        z, d, q = Z[s : s + chunk, None], D[s : s + chunk, None], Q[s : s + chunk, None]
        lam = ((z + d * c) + q * c2) + c3 * cc3
        t2 = (((z + d * N) + q * (N * N)) + c3 * (N * N * N))[:, 0]
        mn = np.minimum(z[:, 0], t2)
        mx = np.maximum(z[:, 0], t2)
        inspan = (mn[:, None] < model) & (model < mx[:, None])
        sep = np.abs(lam[:, None, :] - model[None, :, None]).min(axis=2, initial=9999.0)
        avd = (mx - mn) / N
        term = np.where(inspan, ((sep * sep) / (avd * avd)[:, None]) * 0.25, 0.0)
        nsub = inspan.sum(axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            out[s : s + chunk] = (term.sum(axis=1) - term.max(axis=1)) / (nsub - 1)
    return out.reshape((n0, n1, n2), order="F")


# ---------------------------------------------------------------------------
# Inputs (fixed seeds)


def make_stack(nexp, side, seed=1):
    rng = np.random.default_rng(seed)
    sigma = np.sqrt(SKY / GAIN + RN * RN / (GAIN * GAIN))
    a = rng.standard_normal((nexp, side, side), dtype=np.float32)
    a *= np.float32(sigma)
    a += np.float32(SKY)
    hits = rng.random(a.shape, dtype=np.float32) < COSMIC_FRACTION
    a[hits] += (500.0 + 20000.0 * rng.random(int(hits.sum()))).astype(np.float32)
    return a


def tilt_shift(ncol, nrow):
    x = (np.arange(ncol) - ncol // 2) / ncol
    y = (np.arange(nrow) - nrow // 2) / nrow
    return 3.7 * x[None, :] + 0.8 * x[None, :] ** 2 - 0.3 * y[:, None] + 0.123


def dispersion(t):
    return 4000.0 + 4600.0 * t + 400.0 * t * t


# ---------------------------------------------------------------------------
# Timing


class Runner:
    def __init__(self, repeats, slow):
        self.repeats = repeats
        self.slow = slow
        self.rows = []
        self.floor_rows = []  # (workload, routine, kernel path, median s, x floor, floor)

    def time(self, fn):
        walls, cpus = [], []
        for r in range(self.repeats):
            c0 = time.process_time()
            t0 = time.perf_counter()
            self.result = fn()
            walls.append(time.perf_counter() - t0)
            cpus.append(time.process_time() - c0)
            if walls[-1] > self.slow:
                break
        return walls, cpus

    def workload(self, title, tools, reference, same=()):
        """tools: list of (name, kind, fn); kind 'slitkit' or 'peer'.
        reference: maps a peer name to the slitkit tool it is compared with
        (default: the first slitkit tool). same: the peers that compute what
        their slitkit reference computes; their results are compared with it."""
        print(f"\n== {title}", flush=True)
        times, results = {}, {}
        first_sk = next(n for n, k, _ in tools if k == "slitkit")
        for name, kind, fn in tools:
            try:
                walls, cpus = self.time(fn)
            except Exception as exc:  # a missing routine or peer is reported, not fatal
                print(f"  {name:<46} skipped: {type(exc).__name__}: {exc}", flush=True)
                self.rows.append((title, name, None, None, None, None, "", ""))
                continue
            med = statistics.median(walls)
            cores = sum(cpus) / max(sum(walls), 1e-12)
            times[name] = med
            ref = reference.get(name, first_sk) if kind == "peer" else None
            ratio = med / times[ref] if ref in times and times[ref] > 0 else None
            each = ", ".join(f"{w:.3f}" for w in walls)
            flag = f"{cores:.1f} cores" if cores > 1.3 else "1 core"
            rtxt = f"{ratio:8.3g}x vs {ref.split()[0]}" if ratio is not None else ""
            agree = ""
            if kind == "slitkit":
                results[name] = self.result
            elif name in same and ref in results:
                agree = agreement(self.result, results[ref])
                rtxt += f"  ({agree})"
            self.result = None
            print(f"  {name:<46} median {med:9.4f} s  [{each}]  {flag:>10}  {rtxt}", flush=True)
            self.rows.append((title, name, med, len(walls), ratio, cores, ref or "", agree))
        return times


# The statistics routines as multiples of one plain read of their inputs
# (a.sum(axis=0); with the variances, both arrays), single-threaded, each
# routine on both kernel paths of the library (the baseline one through the
# copy built with the baseline kernels only, --baseline-lib), with the
# targets the tile kernels are held to on one thread (15 threads and the
# dask path are held to theirs in bench/scaling.py).
FLOOR_TARGETS = {"arrmedsigclip": 2.5, "arrmedsigmask": 3.5, "arrmedsclipwgt": 3.0}


def has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " avx2" in line for line in f)
    except OSError:
        return False


@contextlib.contextmanager
def library_at(path):
    """The slitkit package's calls go to the library at `path` for the
    block, then back to the one it had loaded (for timing two builds of the
    library in one process; the package itself loads one library only)."""
    from slitkit import _lib

    _lib.library()
    saved = _lib._loaded, dict(_lib._entries)
    _lib._loaded, _lib._entries = (ctypes.CDLL(path), path), {}
    try:
        yield
    finally:
        _lib._loaded, _lib._entries = saved[0], saved[1]


def read_floor(run, title, a, baseline_lib=None):
    import slitkit

    print(f"\n== {title}", flush=True)
    var = np.abs(a) / np.float32(GAIN) + np.float32(RN * RN / (GAIN * GAIN))
    weight = (1.0 + 0.05 * (np.arange(a.shape[0]) % 7)).astype(np.float32)
    mask = np.zeros(a.shape, np.uint8)

    def timed(fn, setup=None):
        walls = []
        for _ in range(run.repeats):
            if setup:
                setup()
            t0 = time.perf_counter()
            fn()
            walls.append(time.perf_counter() - t0)
        return statistics.median(walls)

    floors = {
        "one array": timed(lambda: a.sum(axis=0)),
        "two arrays": timed(lambda: (a.sum(axis=0), var.sum(axis=0))),
    }
    print("  (3 sigma, up to 10 passes; vector_median: each column's median, maxiter 0)")
    for k, t in floors.items():
        print(f"  {'read floor, ' + k:<46} median {t:9.4f} s", flush=True)
    tools = [
        ("arrmedsigclip", "one array", None, lambda: slitkit.arrmedsigclip(a, 0, gain=GAIN, rn=RN)),
        (
            "arrmedsigmask",
            "one array",
            lambda: mask.fill(0),
            lambda: slitkit.arrmedsigmask(a, mask, 0, gain=GAIN, rn=RN),
        ),
        ("arrmedsclipwgt", "two arrays", None, lambda: slitkit.arrmedsclipwgt(a, var, weight, axis=0)),
        # the plain median of each column, the bits of vector_median
        (
            "vector_median",
            "one array",
            None,
            lambda: slitkit.arrmedsigclip(a, 0, maxiter=0, gain=GAIN, rn=RN),
        ),
    ]
    # The library loaded takes the AVX2 kernels where the processor has
    # them; the baseline ones are timed on the copy built with those only.
    paths = [("avx2" if has_avx2() else "baseline", contextlib.nullcontext)]
    if baseline_lib and has_avx2():
        paths.append(("baseline", lambda: library_at(baseline_lib)))
    ratios = {}
    for path, library in paths:
        with library():
            for name, floor, setup, fn in tools:
                t = timed(fn, setup)
                r = t / floors[floor]
                ratios[(name, path)] = t
                target = FLOOR_TARGETS.get(name) if path == paths[0][0] else None
                verdict = f"  (target {target:g}x: {'met' if r <= target else 'missed'})" if target else ""
                label = f"slitkit.{name} [{path}]"
                print(f"  {label:<46} median {t:9.4f} s  {r:6.2f}x the floor{verdict}", flush=True)
                run.floor_rows.append((title, name, path, t, r, floor))
    if len(paths) == 2:
        for name, _, _, _ in tools:
            print(f"  {name:<46} baseline / avx2: {ratios[(name, 'baseline')] / ratios[(name, 'avx2')]:.2f}")


def agreement(peer, ref):
    """How closely a peer's result matches slitkit's: 'same bits' or the
    largest difference relative to the largest slitkit value."""
    peer = peer if isinstance(peer, tuple) else (peer,)
    ref = ref if isinstance(ref, tuple) else (ref,)
    worst = 0.0
    for p, r in zip(peer, ref):
        p = np.asarray(p, dtype=np.float64)
        r = np.asarray(r, dtype=np.float64)
        if p.shape != r.shape:
            return f"shapes differ: {p.shape} vs {r.shape}"
        if np.array_equal(p, r, equal_nan=True):
            continue
        both = np.isfinite(p) & np.isfinite(r)
        if not np.array_equal(np.isfinite(p), np.isfinite(r)):
            return "differs in which values are finite"
        scale = np.max(np.abs(r[both])) if both.any() else 1.0
        worst = max(worst, float(np.max(np.abs(p[both] - r[both]))) / (scale or 1.0))
    return "same values" if worst == 0.0 else f"agrees to {worst:.1e}"


def machine_facts(lib):
    facts = [
        ("nproc", f"{len(os.sched_getaffinity(0))} (of {os.cpu_count()} online)"),
        ("cpu", machine.cpu_model()),
        ("load average", " ".join(f"{x:.2f}" for x in os.getloadavg())),
        ("python", f"{platform.python_version()} ({os.path.basename(sys.executable)})"),
        ("slitkit library", machine.report_path(lib)),
    ]
    versions = []
    for mod in ("numpy", "scipy", "bottleneck", "astropy", "ccdproc"):
        try:
            versions.append(f"{mod} {__import__(mod).__version__}")
        except Exception:
            versions.append(f"{mod} missing")
    facts.append(("packages", ", ".join(versions)))
    threads = [
        f"{v}={os.environ[v]}"
        for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
        if v in os.environ
    ]
    facts.append(("thread settings", " ".join(threads) or "none set"))
    return facts


def load_gbench(path):
    """The Google Benchmark JSON file at `path`, or exit saying why there is none.

    The suite writes an empty file when its --benchmark_filter matches no
    benchmark, which is not JSON.
    """
    import json

    try:
        with open(path) as f:
            text = f.read()
    except OSError as exc:
        sys.exit(f"peers.py: cannot read the Google Benchmark results {path}: {exc.strerror}")
    if not text.strip():
        sys.exit(
            f"peers.py: no benchmark results found in {path}: the file is empty "
            "(did --benchmark_filter match no benchmark?)"
        )
    try:
        doc = json.loads(text)
    except ValueError as exc:
        sys.exit(f"peers.py: {path} is not a Google Benchmark JSON file ({exc})")
    if not isinstance(doc, dict) or not doc.get("benchmarks"):
        sys.exit(f"peers.py: no benchmark results found in {path}")
    return doc


def gbench_table(doc):
    """Median time and throughput of each benchmark of Google Benchmark results."""
    ctx = doc.get("context", {})
    lines = [
        f"- Google Benchmark: {machine.report_path(ctx.get('slitkit library', '?'))} "
        f"run at {ctx.get('date', '?')}; "
        f"compiler {ctx.get('compiler', '?')}; library flags {ctx.get('library flags', '?')}",
        "",
        "| Benchmark | Median time (ms) | Throughput (items/s) | Runs |",
        "|---|---:|---:|---:|",
    ]
    runs = {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred"):
            lines.append(f"| {b['name']} | skipped | | |")
            continue
        kind = b.get("aggregate_name")
        if kind not in (None, "median"):
            if kind == "mean":
                runs[b["run_name"]] = b.get("repetitions", "")
            continue
        name = b.get("run_name", b["name"])
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        ips = b.get("items_per_second")
        lines.append(
            f"| {name} | {b['real_time'] * scale:.1f} | {ips:.4g} | RUNS:{name} |"
            if ips
            else f"| {name} | {b['real_time'] * scale:.1f} | | RUNS:{name} |"
        )
    out = []
    for line in lines:
        if "RUNS:" in line:
            key = line.split("RUNS:")[1].rstrip(" |")
            line = line.replace(f"RUNS:{key}", str(runs.get(key, 1)))
        out.append(line)
    return "\n".join(out) + "\n"


def markdown(rows, facts, path, gbench=None, floor_rows=()):
    with open(path, "w") as f:
        for k, v in facts:
            f.write(f"- {k}: {v}\n")
        if gbench:
            f.write("\n" + gbench_table(gbench) + "\n- peers script (bench/peers.py), same run:\n")
        f.write("\n| Workload | Tool | Median (s) | Runs | peer / slitkit | against | Cores | result |\n")
        f.write("|---|---|---:|---:|---:|---|---:|---|\n")
        last = None
        for title, name, med, n, ratio, cores, ref, agree in rows:
            shown, last = ("" if title == last else title), title
            if med is None:
                f.write(f"| {shown} | {name} | skipped | | | | | |\n")
                continue
            r = f"{ratio:.3g}" if ratio is not None else ""
            against = f"`{ref.split()[0]}`" if ratio is not None else ""
            f.write(f"| {shown} | {name} | {med:.4f} | {n} | {r} | {against} | {cores:.1f} | {agree} |\n")
        if floor_rows:
            f.write("\n| Workload | Routine | Kernels | Median (s) | x read floor | floor | target |\n")
            f.write("|---|---|---|---:|---:|---|---|\n")
            last, selected = None, floor_rows[0][2]  # the kernels the processor selects come first
            for title, name, kernels, med, ratio, floor in floor_rows:
                shown, last = ("" if title == last else title), title
                target = FLOOR_TARGETS.get(name) if kernels == selected else None
                verdict = f"within {target:g}x: {'met' if ratio <= target else 'missed'}" if target else ""
                f.write(
                    f"| {shown} | `{name}` | {kernels} | {med:.4f} | {ratio:.2f} | {floor} | {verdict} |\n"
                )


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=3, help="runs per tool (median reported); default 3")
    ap.add_argument(
        "--slow",
        type=float,
        default=10.0,
        help="a run longer than this many seconds is not repeated; default 10",
    )
    ap.add_argument(
        "--only",
        action="append",
        default=[],
        help="run only workloads whose name contains this text (repeatable): "
        "stack, floor, rectify, invert_arc, rebin, gsmooth, arclincorr",
    )
    ap.add_argument("--small", action="store_true", help="smaller inputs, for a quick check")
    ap.add_argument("--markdown", metavar="FILE", help="also write the results as a markdown table")
    ap.add_argument(
        "--baseline-lib",
        metavar="SO",
        help="the library built with the baseline kernels only (libslitkit_baseline.so), "
        "to time both kernel paths against the read floor",
    )
    ap.add_argument(
        "--gbench",
        metavar="JSON",
        help="Google Benchmark results (--benchmark_out) to put into the markdown file too",
    )
    args = ap.parse_args()
    if args.baseline_lib and not os.path.isfile(args.baseline_lib):
        ap.error(f"--baseline-lib: no such file: {args.baseline_lib}")
    # read now, so that missing results are told before the peers have run
    gbench = load_gbench(args.gbench) if args.gbench and args.markdown else None

    try:
        import slitkit

        lib = slitkit.library_path() if hasattr(slitkit, "library_path") else "?"
    except Exception as exc:
        sys.exit(
            f"peers.py: cannot import the slitkit package ({exc}); "
            "set PYTHONPATH=python and SLITKIT_LIB=path/to/libslitkit.so"
        )

    warnings.simplefilter("ignore")
    facts = machine_facts(lib)
    print("slitkit peers: median wall time of each tool in one run on this machine")
    for k, v in facts:
        print(f"  {k}: {v}")
    run = Runner(args.repeats, args.slow)

    def want(name):
        return not args.only or any(o in name for o in args.only)

    import bottleneck as bn

    # ---- statistics along the exposure axis ------------------------------
    sizes = [(5, 1024), (15, 1024), (50, 1024)] if not args.small else [(5, 256)]
    for nexp, side in sizes:
        name = f"stack {nexp} x {side} x {side} float32, median along exposures"
        if not want(name):
            continue
        a = make_stack(nexp, side)
        run.workload(
            name,
            [
                (
                    "slitkit.arrmedsigclip (3 sigma, <= 10 passes)",
                    "slitkit",
                    lambda: slitkit.arrmedsigclip(a, 0, gain=GAIN, rn=RN),
                ),
                ("numpy.median", "peer", lambda: np.median(a, axis=0)),
                ("bottleneck.median", "peer", lambda: bn.median(a, axis=0)),
            ],
            {},
        )
        del a

    nexp, side = (15, 2048) if not args.small else (15, 256)
    name = f"stack {nexp} x {side} x {side} float32, combine along exposures"
    if want(name):
        from astropy.nddata import CCDData
        from astropy.stats import sigma_clip
        import ccdproc

        a = make_stack(nexp, side)
        var = np.abs(a) / np.float32(GAIN) + np.float32(RN * RN / (GAIN * GAIN))
        weight = (1.0 + 0.05 * (np.arange(nexp) % 7)).astype(np.float32)
        ccds = [CCDData(a[k], unit="adu") for k in range(nexp)]

        def sk_mask():
            return slitkit.arrmedsigmask(a, np.zeros(a.shape, np.uint8), 0, gain=GAIN, rn=RN)

        def astropy_clip():
            clipped = sigma_clip(a, axis=0, sigma=3, maxiters=10, cenfunc="median", stdfunc="std")
            return np.ma.median(clipped, axis=0)

        def ccd_clip_median():
            c = ccdproc.Combiner(ccds)
            c.sigma_clipping(low_thresh=3, high_thresh=3, func=np.ma.median)
            return c.median_combine()

        def ccd_median():
            return ccdproc.Combiner(ccds).median_combine()

        def ccd_weighted():
            c = ccdproc.Combiner(ccds)
            c.weights = weight.astype(np.float64)
            return c.average_combine()

        run.workload(
            name,
            [
                (
                    "slitkit.arrmedsigclip (3 sigma, <= 10 passes)",
                    "slitkit",
                    lambda: slitkit.arrmedsigclip(a, 0, gain=GAIN, rn=RN),
                ),
                ("slitkit.arrmedsigmask (3 sigma, <= 10 passes)", "slitkit", sk_mask),
                (
                    "slitkit.arrmedsclipwgt (3 sigma, weighted)",
                    "slitkit",
                    lambda: slitkit.arrmedsclipwgt(a, var, weight, axis=0),
                ),
                ("numpy.median", "peer", lambda: np.median(a, axis=0)),
                ("bottleneck.median", "peer", lambda: bn.median(a, axis=0)),
                ("astropy sigma_clip (3 sigma, 10 iters) + median", "peer", astropy_clip),
                ("ccdproc Combiner sigma_clipping + median", "peer", ccd_clip_median),
                ("ccdproc Combiner median_combine", "peer", ccd_median),
                ("ccdproc Combiner weighted average_combine", "peer", ccd_weighted),
            ],
            {"ccdproc Combiner weighted average_combine": "slitkit.arrmedsclipwgt (3 sigma, weighted)"},
        )
        del a, var, ccds

    nexp, side = (15, 2048) if not args.small else (15, 256)
    name = f"stack {nexp} x {side} x {side} float32, against the read floor"
    if want(name):
        read_floor(run, name, make_stack(nexp, side), args.baseline_lib)

    # ---- column shifts and arc-map sampling -----------------------------
    ncol, nrow = (4096, 512) if not args.small else (512, 128)
    shift = tilt_shift(ncol, nrow)
    rng = np.random.default_rng(42)
    org = 1000.0 + 30.0 * rng.standard_normal((nrow, ncol))
    name = f"rectify {ncol} x {nrow} float64"
    if want(name):
        run.workload(
            name,
            [
                ("slitkit.rectify", "slitkit", lambda: slitkit.rectify(org, shift)),
                ("numpy scatter (bincount)", "peer", lambda: numpy_rectify(org, shift)),
            ],
            {},
            same={"numpy scatter (bincount)"},
        )
    wav = 4000.0 + 1.2 * np.arange(nrow)[:, None] + 1e-4 * np.arange(ncol)[None, :]
    name = f"invert_arc {ncol} x {nrow} float64"
    if want(name):
        run.workload(
            name,
            [
                ("slitkit.invert_arc", "slitkit", lambda: slitkit.invert_arc(wav, shift)),
                ("numpy gather (fancy indexing)", "peer", lambda: numpy_invert_arc(wav, shift)),
            ],
            {},
            same={"numpy gather (fancy indexing)"},
        )

    # ---- rebinning -------------------------------------------------------
    npx = 200_000 if not args.small else 20_000
    edges = dispersion(np.arange(npx + 1) / npx)
    wvl, wvh = edges[:-1].copy(), edges[1:].copy()
    rng = np.random.default_rng(7)
    fx = (100.0 + 10.0 * rng.standard_normal(npx)).astype(np.float32)
    pvar = 100.0 + rng.random(npx)
    for nbin in (npx // 10, npx):
        name = f"rebin {npx} pixels onto {nbin} bins"
        if not want(name):
            continue
        bwv = 4001.0 + 4998.0 * np.arange(nbin + 1) / nbin
        run.workload(
            name,
            [
                ("slitkit.rebin2dspec", "slitkit", lambda: slitkit.rebin2dspec(wvl, wvh, fx, pvar, bwv)),
                ("numpy cumulative-integral rebin", "peer", lambda: numpy_rebin(edges, fx, pvar, bwv)),
            ],
            {},
            same={"numpy cumulative-integral rebin"},
        )

    # ---- smoothing ----------------------------------------------------------
    nsub, npix = (100_000, 4000) if not args.small else (10_000, 400)
    name = f"gsmooth {nsub} samples onto {npix} pixels"
    if want(name):
        rng = np.random.default_rng(11)
        subwv = dispersion(np.arange(nsub) / nsub)
        subfx = (1.0 + 0.1 * rng.standard_normal(nsub)).astype(np.float32)
        t = (np.arange(npix) + 0.5) / npix
        wave = dispersion(t)
        dwv = (4600.0 + 800.0 * t) / npix
        fwhm = 2.5
        from scipy.ndimage import gaussian_filter1d

        # The uniform-grid reference: one fixed width in samples (the mean
        # width), then the smoothed samples read off at the pixel wavelengths.
        sig_samples = float(np.mean((fwhm / 2.3548) * dwv) / np.mean(np.diff(subwv)))

        def scipy_uniform():
            sm = gaussian_filter1d(subfx.astype(np.float64), sig_samples, truncate=7.0)
            return np.interp(wave, subwv, sm)

        run.workload(
            name,
            [
                ("slitkit.vk_gsmooth", "slitkit", lambda: slitkit.vk_gsmooth(wave, subwv, dwv, subfx, fwhm)),
                ("scipy gaussian_filter1d (uniform width)", "peer", scipy_uniform),
                (
                    "numpy windowed smoothing (varying width)",
                    "peer",
                    lambda: numpy_gsmooth(wave, subwv, dwv, subfx, fwhm),
                ),
            ],
            {},
            same={"numpy windowed smoothing (varying width)"},
        )

    # ---- wavelength-solution search ---------------------------------------------
    nguess = (64, 64, 16) if not args.small else (16, 16, 4)
    name = f"arclincorr {nguess[0]} x {nguess[1]} x {nguess[2]} trials, 40 lines, 200 model lines"
    if want(name):
        rng = np.random.default_rng(13)
        npix_a, nlin, nmod = 2048, 40, 200
        center = 20.0 + (npix_a - 40.0) * (np.arange(nlin) + 0.5 * rng.random(nlin)) / nlin
        xm = 10.0 + (npix_a - 20.0) * np.arange(nmod) / nmod
        model = 5000.0 + 1.2 * xm + 2e-6 * xm * xm
        idx = (np.arange(nlin) * nmod) // nlin
        model[idx] = 5000.0 + 1.2 * center + 2e-6 * center**2 + 0.05 * rng.standard_normal(nlin)
        model.sort()
        guess = [4990.0, 5010.0, 1.19, 1.21, -1e-6, 5e-6, 0.0, 0.0]
        run.workload(
            name,
            [
                (
                    "slitkit.arclincorr",
                    "slitkit",
                    lambda: slitkit.arclincorr(center, model, npix_a, nguess, guess),
                ),
                (
                    "numpy vectorised grid search",
                    "peer",
                    lambda: numpy_arclincorr(center, model, npix_a, nguess, guess),
                ),
            ],
            {},
            same={"numpy vectorised grid search"},
        )

    if not run.rows and not run.floor_rows:
        sys.exit(
            "peers.py: no workload name contains "
            + " or ".join(repr(o) for o in args.only)
            + ": nothing was timed"
        )
    if args.markdown:
        markdown(run.rows, facts, args.markdown, gbench, run.floor_rows)
        print(f"\nmarkdown table written to {args.markdown}")


if __name__ == "__main__":
    main()
