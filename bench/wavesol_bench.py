#!/usr/bin/python3
"""How long slitkit.wavesol.solve takes on a 4096-pixel Th-Ar arc, and how
often it is right from a rough set-up.

The arc is drawn from Debian's iraf-noao Th-Ar list (demo/arc_lamp.py:
0.3 A per pixel, strengths over two decades, a third of the lines below the
detection limit, unlisted lines, close pairs, noise) and solved from the
rough set-up a user knows (center=, dispersion= a few per cent off), single
thread, and on a 64 x 64 x 16 grid from a guess a few grid steps off.
Timed, each the median of --repeats runs:

- solve from the rough set-up, from the spectrum and from the found lines
  (one thread: the search is numpy on the calling thread);

- find_lines on the spectrum;
- the grid search alone (one arclincorr call on the lines solve passes);
- the grid search alone on 2, 4 and 8 threads;
- solve from the found lines and from the spectrum, with threads = 1, 2, 4
  and 8 (the grid search and the finer grids around its minima run on the
  thread pool; identification and fitting stay on one thread).

Every threaded solution is checked bit for bit against the one-thread one.

Then --sweep random 4096-pixel arcs of every iraf-noao lamp and sky list
(python/tests/arcs.py: the lamp's dispersions, both directions, widths 2.2
to 4 px, continua, saturated lines) are solved from their rough set-ups:
the share solved, the solutions off the truth by more than 0.1 and 0.5 px,
and the time per solve (median and largest).

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/wavesol_bench.py [--repeats N]

`make bench` runs it. The machine may be shared: compare ratios from one run.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "demo"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python", "tests"))

import arc_lamp  # noqa: E402
import machine  # noqa: E402
from peers import machine_facts  # noqa: E402

import slitkit  # noqa: E402
from slitkit import wavesol  # noqa: E402

NPIX = 4096
GRID = (64, 64, 16)


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=5, help="runs per timing (default 5)")
    ap.add_argument("--threads", default="1,2,4,8", help="thread counts (default 1,2,4,8)")
    ap.add_argument("--out", metavar="FILE", help="also write the report into FILE")
    ap.add_argument(
        "--sweep",
        type=int,
        default=60,
        help="random 4096-pixel arcs solved from a rough set-up (default 60; 0: none)",
    )
    args = ap.parse_args()
    done = machine.tee_stdout(args.out) if args.out else (lambda: None)
    path = arc_lamp.linelist_path("thar")
    if not os.path.exists(path):
        sys.exit(f"wavesol_bench: {path} is missing; scripts/install-deps bench installs iraf-noao")
    lines = wavesol.read_linelist(path)
    disp = 0.3
    truth = np.array([5000.0, disp, 0.03 * disp / NPIX, -0.005 * disp / NPIX**2])
    arc = arc_lamp.synthesize(lines.wavelengths, truth, NPIX, seed=20261221)
    halfwidth = np.array([40.0 * disp, 0.01 * disp, 40.0 * disp / NPIX**2])
    steps = 2 * halfwidth / np.array(GRID)
    guess = truth[:3] + np.array([4.4, -3.7, 2.2]) * steps
    cubic = truth[3] * 1.05

    print("wavesol benchmark: solve on a %d-pixel Th-Ar arc, %d x %d x %d grid" % ((NPIX,) + GRID))
    for k, v in machine_facts(slitkit.library_path()):
        print(f"  {k}: {v}")
    found = wavesol.find_lines(arc.spectrum)
    xc = 0.5 * (NPIX - 1)
    true_centre = float(arc_lamp.evaluate(truth, xc))
    true_disp = float(arc_lamp.evaluate(np.polyder(truth[::-1])[::-1], xc))
    centre, dispersion = true_centre + 0.012 * disp * NPIX, true_disp * 1.06
    rough = wavesol.solve(arc.spectrum, lines, center=centre, dispersion=dispersion)
    x = np.arange(NPIX + 1.0)
    err = np.sqrt(np.mean(((rough(x) - arc_lamp.evaluate(truth, x)) / disp) ** 2))
    print(
        f"  rough set-up: center {centre:.2f} A (truth {true_centre:.2f}), dispersion "
        f"{dispersion:.5f} A/px (truth {true_disp:.5f}); {rough.used.size} lines used, "
        f"fit rms {rough.rms_pixels:.3f} px, {err:.4f} px rms against the truth, formal "
        f"uncertainty {rough.quality['uncertainty_rms_pixels']:.3f} px rms"
    )
    t_rough = median_time(
        lambda: wavesol.solve(arc.spectrum, lines, center=centre, dispersion=dispersion), args.repeats
    )
    t_rough_lines = median_time(
        lambda: wavesol.solve(found, lines, center=centre, dispersion=dispersion), args.repeats
    )
    print(
        f"  solve from the rough set-up, 1 thread, median of {args.repeats} runs: "
        f"{t_rough * 1e3:.1f} ms from the spectrum, {t_rough_lines * 1e3:.1f} ms from the "
        f"found lines"
    )
    ref = wavesol.solve(found, lines, guess, halfwidth, grid=GRID, cubic=cubic)
    x = np.arange(NPIX + 1.0)
    err = np.sqrt(np.mean(((ref(x) - arc_lamp.evaluate(truth, x)) / disp) ** 2))
    print(
        f"  arc: {arc.listed.size} listed lines in range, {len(found)} found; solution: "
        f"{ref.used.size} lines used, {ref.rejected.size} rejected, fit rms "
        f"{ref.rms_pixels:.3f} px, {err:.4f} px rms against the truth"
    )
    model = ref.search["model"]
    centres = np.sort(np.concatenate([found.center, ref.search["comb"]]))
    print(
        f"  grid search: {centres.size} arc positions ({len(found)} lines and a comb), "
        f"{model.size} model lines"
    )
    print(f"  median of {args.repeats} runs:")
    t_find = median_time(lambda: wavesol.find_lines(arc.spectrum), args.repeats)
    print(f"    find_lines                         {t_find * 1e3:8.1f} ms")
    bounds = [v for g, h in zip(guess, halfwidth) for v in (g - h, g + h)] + [cubic, cubic]
    t_grid = median_time(lambda: slitkit.arclincorr(centres, model, NPIX, GRID, bounds), args.repeats)
    ntrial = int(np.prod(GRID))
    print(
        f"    grid search alone, 1 thread        {t_grid * 1e3:8.1f} ms " f"({ntrial / t_grid:.3g} trials/s)"
    )
    for n in [int(t) for t in args.threads.split(",")][1:]:
        t_n = median_time(
            lambda: slitkit.arclincorr(centres, model, NPIX, GRID, bounds, threads=n), args.repeats
        )
        print(f"    grid search alone, {n} threads       {t_n * 1e3:8.1f} ms (x{t_grid / t_n:.2f})")
    base = None
    for n in [int(t) for t in args.threads.split(",")]:
        sol = wavesol.solve(found, lines, guess, halfwidth, grid=GRID, cubic=cubic, threads=n)
        same = sol.coefficients.tobytes() == ref.coefficients.tobytes()
        t_lines = median_time(
            lambda: wavesol.solve(found, lines, guess, halfwidth, grid=GRID, cubic=cubic, threads=n),
            args.repeats,
        )
        t_spec = median_time(
            lambda: wavesol.solve(arc.spectrum, lines, guess, halfwidth, grid=GRID, cubic=cubic, threads=n),
            args.repeats,
        )
        base = base or t_lines
        print(
            f"    solve, threads={n:<2d}  from lines {t_lines * 1e3:8.1f} ms "
            f"(x{base / t_lines:.2f}), from the spectrum {t_spec * 1e3:8.1f} ms; "
            f"{'same bits' if same else 'DIFFERS from threads=1'}"
        )
        if not same:
            sys.exit(1)
    if args.sweep > 0:
        sweep(args.sweep)
    done()


def sweep(count):
    """Random 4096-pixel arcs of every lamp from their rough set-ups."""
    import arcs

    rows = []
    for seed in range(9000, 9000 + count):
        case = arcs.random_case(seed, npix=NPIX)
        t0 = time.perf_counter()
        try:
            sol = wavesol.solve(case.arc.spectrum, case.lines, center=case.center, dispersion=case.dispersion)
            err = arcs.truth_rms_pixels(sol, case.truth, NPIX)
        except slitkit.InputError:
            err = None
        rows.append((case.name, err, time.perf_counter() - t0))
    times = sorted(r[2] for r in rows)
    solved = [r for r in rows if r[1] is not None]
    print(
        f"  {count} random {NPIX}-pixel arcs from their rough set-ups (every lamp and sky list "
        f"of iraf-noao): {len(solved)} solved, {sum(r[1] > 0.1 for r in solved)} off the "
        f"truth by more than 0.1 px, {sum(r[1] > 0.5 for r in solved)} by more than 0.5 px; "
        f"time per solve median {statistics.median(times) * 1e3:.0f} ms, largest "
        f"{times[-1] * 1e3:.0f} ms (1 thread)"
    )
    for name in sorted({r[0] for r in rows}):
        mine = [r for r in rows if r[0] == name]
        ok = [r for r in mine if r[1] is not None]
        print(f"    {name:12s} {len(ok):3d} of {len(mine):3d} solved")


if __name__ == "__main__":
    main()
