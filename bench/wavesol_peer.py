#!/usr/bin/python3
"""Wavelength solutions from a rough set-up: IRAF autoidentify beside slitkit.wavesol.solve.

A seeded table of synthetic 1-d arcs (demo/arc_lamp.py: He-Ne-Ar, Cu-Ar,
Fe-Ar and Th-Ar lists of iraf-noao, two dispersions each, 1024 to 4096
pixels, wavelength rising or falling with the pixel; true solutions cubic).
Each case starts from what an observer knows of the set-up: the central
wavelength, off by up to 3 % of the span, and the dispersion, off by up to
10 %. Both tools are told the same search ranges, 5 % of the span around
the central wavelength and 12 % around the dispersion:

- IRAF autoidentify (noao.onedspec), non-interactive, on the arc as a FITS
  file, with the lamp's list, crval and cdelt (crsearch=-0.05,
  cdsearch=-0.12), a chebyshev of 4 terms (a cubic), fwidth the lines' width;
  its solution read back from database/id<arc>. Timed as the whole CL
  process (start-up, reading the FITS file, writing the database; the
  start-up of an empty CL is printed beside it);
- slitkit.wavesol.solve on the spectrum, degree 3, one thread: with
  center= and dispersion= when solve takes them, otherwise from a guess and
  half-widths built from the same numbers (zero point from the central
  wavelength and the dispersion, the quadratic term 0 +- the largest
  curvature of the table, the cubic term held at 0).

Per case: solved (RMS over the detector against the true solution, in
pixels, at most 0.05), loose (0.05 to 0.1), wrong (a solution more than
0.1 px off), none (an exception, no solution, or the timeout). The table
goes to stdout and, with --docs, into its own section of that Markdown file.

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/wavesol_peer.py [--per-lamp 6] [--timeout 120] [--docs docs/benchmarks.md]

Without a working IRAF the IRAF column is skipped with one line saying why.
"""

import argparse
import inspect
import os
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "demo"))
sys.path.insert(0, HERE)

import arc_lamp  # noqa: E402
import iraf  # noqa: E402
import machine  # noqa: E402
from combine_files import update_docs  # noqa: E402

BEGIN = "<!-- wavesol-iraf: written by bench/wavesol_peer.py -->"
END = "<!-- wavesol-iraf: end -->"

# (list, dispersions in A/px): resolutions these lamps are usually used at
LAMPS = [("henear", (2.5, 1.2)), ("cuar", (1.0, 0.5)), ("fear", (1.0, 0.4)), ("thar", (0.3, 0.15))]
SIZES = (1024, 2048, 4096)
CENTER_ERR, DISP_ERR = 0.03, 0.10  # largest errors of the set-up
CENTER_RANGE, DISP_RANGE = 0.05, 0.12  # search ranges both tools are given
CURVE = 0.05  # largest |c2| * npix**2 / span of the table
FWHM = 2.6
SOLVED, WRONG = 0.05, 0.1


def make_cases(per_lamp, seed):
    rng = np.random.default_rng(seed)
    cases = []
    for li, (name, disps) in enumerate(LAMPS):
        waves = np.loadtxt(arc_lamp.linelist_path(name), usecols=0, comments="#")
        lo, hi = waves.min(), waves.max()
        for k in range(per_lamp):
            # every dispersion in both directions, the sizes in turn
            disp = disps[k % len(disps)]
            direction = 1 if (k // len(disps)) % 2 == 0 else -1
            sizes = [n for n in SIZES if disp * n <= 0.8 * (hi - lo)]
            npix = sizes[(k // len(disps) + li) % len(sizes)]
            span = disp * npix
            blue = rng.uniform(lo + 0.05 * span, hi - 1.05 * span)
            c0, c1 = (blue, disp) if direction > 0 else (blue + span, -disp)
            c2 = rng.uniform(0.4, 1.0) * CURVE * rng.choice([-1, 1]) * span / npix**2
            c3 = rng.uniform(-0.01, 0.01) * span / npix**3
            truth = np.array([c0, c1, c2, c3])
            mid = 0.5 * (npix - 1)
            center = arc_lamp.evaluate(truth, mid) + rng.uniform(-CENTER_ERR, CENTER_ERR) * span
            cdelt = c1 * (1.0 + rng.uniform(-DISP_ERR, DISP_ERR))
            cases.append(
                dict(
                    lamp=name,
                    npix=npix,
                    disp=disp,
                    direction=direction,
                    truth=truth,
                    center=float(center),
                    cdelt=float(cdelt),
                    seed=int(seed * 100 + len(cases)),
                )
            )
    return cases


def truth_rms(wave, truth, npix):
    """RMS over the pixel centres of (solution - truth) / local dispersion, pixels."""
    x = np.arange(npix, dtype=np.float64)
    deriv = np.polynomial.polynomial.polyder(truth)
    return float(
        np.sqrt(np.mean(((wave(x) - arc_lamp.evaluate(truth, x)) / arc_lamp.evaluate(deriv, x)) ** 2))
    )


def verdict(rms):
    if rms is None or not np.isfinite(rms):
        return "none"
    return "solved" if rms <= SOLVED else ("loose" if rms <= WRONG else "wrong")


# ---- IRAF ----------------------------------------------------------------


def iraf_solve(case, spectrum, listpath, timeout, folder):
    from astropy.io import fits

    fits.PrimaryHDU(spectrum.astype(np.float32)).writeto(os.path.join(folder, "arc.fits"), overwrite=True)
    script = "\n".join(
        [
            "noao",
            "onedspec",
            f'aidpars.crsearch = "{-CENTER_RANGE}"',
            f'aidpars.cdsearch = "{-DISP_RANGE}"',
            f"autoidentify arc.fits {case['center']:.4f} {case['cdelt']:.6f} coordlist={listpath} "
            f'units="" interactive=no function=chebyshev order=4 fwidth={FWHM} cradius=5 '
            f'dbwrite="YES" overwrite=yes database=database verbose=yes logfile="" '
            f'plotfile="" graphics="" cursor=""',
            'print ("AUTOID-DONE")',
        ]
    )
    res = iraf.run(script, timeout=timeout, keep=folder)
    db = os.path.join(folder, "database", "idarc")
    if res.timed_out:
        return None, res.wall, f"timed out after {timeout:.0f} s"
    if not os.path.exists(db):
        why = res.errors[0] if res.errors else "no solution written"
        return None, res.wall, why
    try:
        sol = iraf.read_identify(db)
    except iraf.IrafError as e:
        return None, res.wall, str(e)
    finally:
        os.remove(db)
    return (lambda x: sol(np.asarray(x) + 1.0)), res.wall, f"{sol.features.shape[0]} features"


# ---- slitkit -------------------------------------------------------------


def slitkit_call(case):
    """(function of the spectrum, how it is called) for today's solve."""
    from slitkit import wavesol

    params = inspect.signature(wavesol.solve).parameters
    lines = wavesol.read_linelist(arc_lamp.linelist_path(case["lamp"]))
    npix, d = case["npix"], case["cdelt"]
    if "center" in params and "dispersion" in params:
        return (
            lambda s: wavesol.solve(s, lines, center=case["center"], dispersion=d, order=3)
        ), "solve(center=, dispersion=)"
    span = abs(d) * npix
    mid = 0.5 * (npix - 1)
    guess = [case["center"] - d * mid, d, 0.0]
    c2 = CURVE * span / npix**2
    halfwidth = [CENTER_RANGE * span + DISP_RANGE * abs(d) * mid + c2 * mid**2, DISP_RANGE * abs(d), c2]
    return (
        lambda s: wavesol.solve(s, lines, guess, halfwidth, order=3, cubic=0.0)
    ), "solve(guess, halfwidth)"


def slitkit_solve(case, spectrum):
    fn, _ = slitkit_call(case)
    t0 = time.perf_counter()
    try:
        sol = fn(spectrum)
    except (ValueError, RuntimeError) as e:
        return None, time.perf_counter() - t0, str(e).split("\n")[0][:80]
    return sol, time.perf_counter() - t0, f"{sol.used.size} lines"


# ---- report --------------------------------------------------------------


def summarize(rows, tool):
    got = [r[tool] for r in rows]
    n = len(got)
    count = {v: sum(1 for g in got if g["verdict"] == v) for v in ("solved", "loose", "wrong", "none")}
    t = statistics.median(g["time"] for g in got) if got else float("nan")
    return count, n, t


def markdown(rows, tools, info):
    lines = [
        BEGIN,
        "",
        "### Wavelength solutions from a rough set-up: slitkit and IRAF autoidentify",
        "",
        info,
        "",
        "| Tool | Cases | Solved (<= 0.05 px) | Loose (0.05-0.1 px) | Wrong (> 0.1 px) | "
        "No answer | Median time per solve (s) |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for tool, label in tools:
        c, n, t = summarize(rows, tool)
        lines.append(
            f"| {label} | {n} | {c['solved']} ({100 * c['solved'] / n:.0f} %) | {c['loose']} | "
            f"{c['wrong']} ({100 * c['wrong'] / n:.0f} %) | {c['none']} | {t:.3f} |"
        )
    lines += [
        "",
        "| Lamp | Pixels | A/px | Direction | "
        + " | ".join(f"{label}: RMS px (time s)" for _, label in tools)
        + " |",
        "|---|---:|---:|---|" + "---:|" * len(tools),
    ]
    for r in rows:
        cells = []
        for tool, _ in tools:
            g = r[tool]
            rms = "none" if g["rms"] is None else f"{g['rms']:.3f}"
            cells.append(f"{rms} ({g['time']:.2f})")
        lines.append(
            f"| {r['lamp']} | {r['npix']} | {r['disp']} | "
            f"{'rising' if r['direction'] > 0 else 'falling'} | " + " | ".join(cells) + " |"
        )
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--per-lamp", type=int, default=6, help="cases per lamp (default 6)")
    ap.add_argument("--seed", type=int, default=2026, help="seed of the case table")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds per IRAF run (default 120)")
    ap.add_argument("--no-iraf", action="store_true", help="measure slitkit only")
    ap.add_argument("--docs", help="Markdown file whose wavesol-iraf section receives the table")
    ap.add_argument("--out", metavar="FILE", help="also write the report into FILE")
    args = ap.parse_args(argv)
    done = machine.tee_stdout(args.out) if args.out else (lambda: None)
    if not os.path.isdir(arc_lamp.LINELISTS):
        print(
            f"wavesol_peer: skipped: {arc_lamp.LINELISTS} is missing "
            "(scripts/install-deps bench installs iraf-noao)"
        )
        return 0
    import slitkit
    from peers import machine_facts

    ok, why = (False, "--no-iraf given") if args.no_iraf else iraf.available()
    if ok and not iraf.has_package("noao"):
        ok, why = False, "the CL runs but the noao package does not load (install iraf-noao)"
    cases = make_cases(args.per_lamp, args.seed)
    _, how = slitkit_call(cases[0])
    print(
        f"wavesol_peer: {len(cases)} synthetic arcs from a rough set-up "
        f"(centre within {CENTER_ERR:.0%} of the span, dispersion within {DISP_ERR:.0%})"
    )
    facts = machine_facts(slitkit.library_path())
    for k, v in facts:
        print(f"  {k}: {v}")
    print(f"  slitkit: wavesol.{how}, one thread")
    if ok:
        startup = statistics.median(iraf.run("", timeout=30).wall for _ in range(5))
        print(
            f"  IRAF: {why} ({iraf.find_cl()}), one CL process per solve; an empty CL "
            f"starts and stops in {startup:.3f} s"
        )
    else:
        print(f"  IRAF autoidentify skipped: {why}")
    tools = [("slitkit", "slitkit.wavesol." + how)]
    if ok:
        tools.append(("iraf", "IRAF autoidentify"))
    rows = []
    folder = tempfile.mkdtemp(prefix="wavesol-peer-")
    try:
        print(
            f"  {'lamp':7s} {'npix':>5s} {'A/px':>5s} {'dir':>4s}  "
            + "  ".join(f"{t:>32s}" for t, _ in tools)
        )
        for case in cases:
            waves = np.loadtxt(arc_lamp.linelist_path(case["lamp"]), usecols=0, comments="#")
            arc = arc_lamp.synthesize(waves, case["truth"], case["npix"], seed=case["seed"], fwhm=FWHM)
            row = dict(lamp=case["lamp"], npix=case["npix"], disp=case["disp"], direction=case["direction"])
            sol, t, note = slitkit_solve(case, arc.spectrum)
            rms = truth_rms(sol, case["truth"], case["npix"]) if sol is not None else None
            row["slitkit"] = dict(rms=rms, time=t, verdict=verdict(rms), note=note)
            if ok:
                wave, t, note = iraf_solve(
                    case, arc.spectrum, arc_lamp.linelist_path(case["lamp"]), args.timeout, folder
                )
                rms = truth_rms(wave, case["truth"], case["npix"]) if wave is not None else None
                row["iraf"] = dict(rms=rms, time=t, verdict=verdict(rms), note=note)
            rows.append(row)
            cells = []
            for tool, _ in tools:
                g = row[tool]
                rms = "none" if g["rms"] is None else f"{g['rms']:.3f} px"
                cells.append(f"{g['verdict']:>6s} {rms:>9s} {g['time']:6.2f} s".rjust(32))
            print(
                f"  {case['lamp']:7s} {case['npix']:5d} {case['disp']:5.2f} "
                f"{'+' if case['direction'] > 0 else '-':>4s}  "
                + "  ".join(cells)
                + "   "
                + "; ".join(row[t]["note"] for t, _ in tools if row[t]["verdict"] != "solved"),
                flush=True,
            )
    finally:
        import shutil

        shutil.rmtree(folder, ignore_errors=True)
    cpu = dict(facts).get("cpu", "")
    info = (
        f"{len(cases)} synthetic arcs (demo/arc_lamp.py; lists of iraf-noao: He-Ne-Ar, Cu-Ar, Fe-Ar, "
        f"Th-Ar; 1024 to 4096 pixels, both directions, cubic true solutions), seed {args.seed}. "
        f"Set-up given: central wavelength within {CENTER_ERR:.0%} of the span, dispersion within "
        f"{DISP_ERR:.0%}; both searched {CENTER_RANGE:.0%} of the span and {DISP_RANGE:.0%} of the "
        f"dispersion around them. Solved: RMS against the truth over the detector at most "
        f"{SOLVED} px; wrong: a solution more than {WRONG} px off; no answer: an exception, "
        f"no solution or, for IRAF, the {args.timeout:.0f} s timeout. "
        f"Times: slitkit one call on one thread; IRAF the whole CL process. One run, {cpu}, "
        f"{os.cpu_count()} cores shared. "
        + ("" if ok else f"IRAF was not measured: {why}. ")
        + "Regenerate: `make bench` (or `bench/wavesol_peer.py --docs docs/benchmarks.md`)."
    )
    lines = markdown(rows, tools, info)
    print("\n".join(lines[1:]))
    if args.docs:
        update_docs(args.docs, lines, BEGIN, END)
        print(f"wavesol_peer: table written into {args.docs}")
    done()
    return 0


if __name__ == "__main__":
    sys.exit(main())
