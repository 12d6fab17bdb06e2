#!/usr/bin/python3
"""The wavelength solution alone against the truth, on the arcs of the
acceptance sweep's nights.

Each seed draws the night of bench/reduce_sweep.py (its instrument, lamp and
rough set-up: ``reduce_sweep.draw_night``) and makes only its arc frame with
demo/night.py (no bias, flat or science frames, so the arc's noise differs
from the full night's; its lines are the same). The frame is taken off its
bias with the truth's bias image, straightened with the true tilt and its
spectrum on the reference row taken as ``slitkit.reduce`` takes it (with
``--measured-tilt``, straightened with the tilt measured on the arc, as the
reduction does); then
``slitkit.wavesol.solve`` runs on it with the lamp's iraf-noao list and the
drawn set-up, nothing of the truth.

Each arc is classed against the true solution (the errors over every pixel
of the detector, in pixels):

- ``solved``: rms error at most 0.05 px;
- ``loose``: 0.05 to 0.1 px;
- ``WRONG``: above 0.1 px, or the error (rms, or largest) above 3 times the
  uncertainty the solution states (rms, or largest) and above 0.05 px;
- ``refused``: an InputError, with its reason (the first words of the test
  that failed). A refused arc is solved again with the evidence tests and
  the set-up's range check switched off, to tell whether the best candidate
  was right (0.1 px): ``right`` refusals are the ones worth winning back,
  ``wrong`` ones are the tests doing their job.

    SLITKIT_LIB=/work/libs/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/wavesol_sweep.py [--seeds 300] [--first 0] [--jobs 4] \\
        [--measured-tilt] [--out FILE]

Each worker process is held to one core. ``--out`` writes the records as
JSON. ``--show`` prints every arc, not only those that are not solved.
"""

import argparse
import contextlib
import json
import multiprocessing
import os
import re
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "demo"))
sys.path.insert(0, HERE)

import arc_lamp  # noqa: E402
import night  # noqa: E402
import reduce_sweep  # noqa: E402

SOLVED, WRONG, STATED = 0.05, 0.1, 3.0

# the refusal reasons, by the words of the test that failed
REASONS = (
    ("no identification", r"identified with list lines; a fit"),
    ("too few used", r"needs at least \d+ used lines"),
    ("not significant", r"not significant"),
    ("region chance", r"no better than chance"),
    ("fraction", r"clean lines inside the solution's span are identified"),
    ("leave-one-out", r"leave-one-out rms"),
    ("block", r"disagree with the fit"),
    ("uncertain", r"the solution is uncertain"),
    ("coverage", r"extrapolate over"),
    ("set-up range", r"outside the set-up's range"),
    ("few lines", r"lines found in the arc; a fit"),
)


def reason(message):
    for name, pattern in REASONS:
        if re.search(pattern, message):
            return name
    return "other"


def arc_spectrum(seed, measured_tilt=False):
    """The drawn night's instrument, set-up and the 1-d arc on its reference
    row, straightened with the true tilt or the one measured on the arc."""
    from slitkit.reduce import _arc_spectrum

    ins, src, setup = reduce_sweep.draw_night(seed)
    n = night.make_night(ins, seed=seed, source=src, n_bias=0, n_flat=0, n_science=0, keep_expected=False)
    f = n.frames["arc"][0]
    dsl = n.truth.data_slices
    level = n.truth.bias_level[f.name] - ins.bias
    data = f.data[dsl].astype(np.float64) - n.truth.bias_image[dsl] - level
    if measured_tilt:
        from slitkit.longslit import measure_tilt

        tilt = measure_tilt(data, dispersion_axis=ins.dispaxis)
    else:
        tilt = n.truth.offset
    return ins, setup, _arc_spectrum(data, tilt, ins.dispaxis)


def errors_px(sol, ins):
    """rms and largest error of a solution over the detector, in pixels."""
    x = np.arange(ins.nspec, dtype=np.float64)
    d = (sol(x) - arc_lamp.evaluate(ins.solution, x)) / abs(ins.dispersion)
    return float(np.sqrt(np.mean(d * d))), float(np.max(np.abs(d)))


def verdict(rms, worst, stated_rms, stated_max):
    if rms > WRONG:
        return "WRONG"
    if max(rms - STATED * stated_rms, worst - STATED * stated_max) > 0 and worst > SOLVED:
        return "WRONG"
    return "solved" if rms <= SOLVED else "loose"


@contextlib.contextmanager
def _no_refusal():
    """solve with its evidence tests and set-up range check switched off."""
    import importlib

    evidence = importlib.import_module("slitkit.wavesol.evidence")
    solve_module = importlib.import_module("slitkit.wavesol.solve")

    saved = evidence.check, solve_module._check_in_set_up
    evidence.check = lambda *a, **k: None
    solve_module._check_in_set_up = lambda *a, **k: None
    try:
        yield
    finally:
        evidence.check, solve_module._check_in_set_up = saved


MEASURED_TILT = False  # set by --measured-tilt before the workers fork


def run_arc(seed):
    warnings.simplefilter("ignore")
    from slitkit import InputError, wavesol

    ins, setup, arc1d = arc_spectrum(seed, MEASURED_TILT)
    lines = wavesol.read_linelist(arc_lamp.linelist_path(ins.lamp))
    rec = {
        "seed": seed,
        "lamp": ins.lamp,
        "nspec": ins.nspec,
        "dispersion": ins.dispersion,
        "fwhm": ins.fwhm,
        "center_error_px": setup["center_error_px"],
        "dispersion_error": setup["dispersion_error"],
    }
    t0 = time.perf_counter()
    try:
        sol = wavesol.solve(arc1d, lines, center=setup["center"], dispersion=setup["dispersion"])
    except InputError as e:
        rec.update(status="refused", reason=reason(str(e)), error=str(e), time=time.perf_counter() - t0)
        try:
            with _no_refusal():
                cand = wavesol.solve(arc1d, lines, center=setup["center"], dispersion=setup["dispersion"])
            rms, worst = errors_px(cand, ins)
            rec["candidate_rms"] = rms
            rec["candidate"] = "right" if rms <= WRONG else "wrong"
        except InputError:
            rec["candidate"] = "none"
        return rec
    rec["time"] = time.perf_counter() - t0
    rms, worst = errors_px(sol, ins)
    q = sol.quality
    rec.update(
        rms=rms,
        worst=worst,
        stated_rms=q["uncertainty_rms_pixels"],
        stated_max=q["uncertainty_pixels"],
        used=q["lines_used"],
    )
    rec["status"] = verdict(rms, worst, rec["stated_rms"], rec["stated_max"])
    return rec


def _safe(seed):
    try:
        return run_arc(seed)
    except Exception as e:  # a crash of solve or of the arc's making: recorded, not hidden
        return {"seed": seed, "status": "crashed", "error": f"{type(e).__name__}: {e}"}


def row(r):
    lead = (
        f"{r['seed']:4d} {r.get('lamp', '?'):6s} {r.get('nspec', 0):5d} {r.get('dispersion', 0):7.3f} "
        f"{r.get('fwhm', 0):4.1f} {r.get('center_error_px', 0):6.0f} "
        f"{100 * r.get('dispersion_error', 0):5.1f} {r['status']:8s}"
    )
    if "rms" in r:
        return (
            f"{lead} rms {r['rms']:.3f} max {r['worst']:.3f} stated {r['stated_rms']:.3f} / "
            f"{r['stated_max']:.3f}, {r['used']} lines"
        )
    if r["status"] == "refused":
        cand = r["candidate"] + (f" {r['candidate_rms']:.3f}" if "candidate_rms" in r else "")
        return f"{lead} [{r['reason']}; candidate {cand}] {r['error'][:150]}"
    return f"{lead} {r.get('error', '')[:150]}"


def summary(records):
    out = []
    n = len(records)
    counts = {}
    for r in records:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    out.append(f"{n} arcs: " + ", ".join(f"{counts.get(k, 0)} {k}" for k in sorted(counts)))
    refused = [r for r in records if r["status"] == "refused"]
    by = {}
    for r in refused:
        key = (r["reason"], r["candidate"])
        by[key] = by.get(key, 0) + 1
    for (why, cand), k in sorted(by.items(), key=lambda kv: (-kv[1], kv[0])):
        out.append(f"  refused, {why:16s} candidate {cand:5s}: {k}")
    for lamp in sorted({r.get("lamp", "?") for r in records}):
        rl = [r for r in records if r.get("lamp") == lamp]
        c = {s: sum(r["status"] == s for r in rl) for s in ("solved", "loose", "WRONG", "refused")}
        out.append(f"  {lamp:6s} {len(rl):4d}: " + ", ".join(f"{v} {k}" for k, v in c.items()))
    ok = [r for r in records if "rms" in r]
    if ok:
        out.append(
            f"solved arcs: rms error median {np.median([r['rms'] for r in ok]):.4f} px, largest "
            f"{max(r['rms'] for r in ok):.3f} px; largest error over stated (max) "
            f"{max(r['worst'] / max(r['stated_max'], 1e-9) for r in ok):.2f}"
        )
    t = [r["time"] for r in records if "time" in r]
    if t:
        out.append(f"solve time: median {np.median(t):.2f} s, largest {max(t):.1f} s")
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=300, help="arcs to draw (default 300)")
    ap.add_argument("--first", type=int, default=0, help="the first seed (default 0)")
    ap.add_argument("--jobs", type=int, default=4, help="worker processes, one core each (default 4)")
    ap.add_argument("--out", help="write the records and the summary here as JSON")
    ap.add_argument("--show", action="store_true", help="print every arc, not only those not solved")
    ap.add_argument(
        "--measured-tilt",
        action="store_true",
        help="straighten the arc with the tilt measured on it (as slitkit.reduce does), not the true one",
    )
    args = ap.parse_args(argv)
    global MEASURED_TILT
    MEASURED_TILT = args.measured_tilt
    if args.seeds < 1 or args.jobs < 1:
        ap.error("--seeds and --jobs are at least 1")
    seeds = list(range(args.first, args.first + args.seeds))
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except AttributeError:
        allowed = list(range(os.cpu_count() or 1))
    ctx = multiprocessing.get_context("fork")
    counter = ctx.Value("i", 0)
    records = []
    t0 = time.perf_counter()
    with ctx.Pool(args.jobs, initializer=reduce_sweep._pin, initargs=(counter, allowed[: args.jobs])) as pool:
        for rec in pool.imap_unordered(_safe, seeds, chunksize=2):
            records.append(rec)
            if len(records) % 25 == 0:
                print(f"[{len(records)}/{len(seeds)}]", file=sys.stderr, flush=True)
    records.sort(key=lambda r: r["seed"])
    head = (
        f"{'seed':>4s} {'lamp':6s} {'nspec':>5s} {'disp':>7s} {'fwhm':>4s} {'cerr':>6s} {'derr':>5s} status"
    )
    text = [head] + [row(r) for r in records if args.show or r["status"] != "solved"]
    text += [""] + summary(records)
    text.append(f"wall time {time.perf_counter() - t0:.0f} s with {args.jobs} workers")
    print("\n".join(text))
    if args.out:
        with open(args.out, "w") as fh:
            json.dump({"records": records, "summary": text}, fh, indent=1, default=float)
    return 0


if __name__ == "__main__":
    sys.exit(main())
