#!/usr/bin/python3
"""A whole night's reduction against the truth, on a seeded range of nights
nobody tuned to.

Each seed draws an instrument around and beyond demo/night.py's presets
(either dispersion axis, He-Ne-Ar, Th-Ar or Cu-Ar, 512 to 4096 pixels along
the dispersion, 40 to 2000 along the slit, overscan along either axis or
none, line width, tilt and curvature, detector, sky brightness, cosmic rays
on or off) and a source (faint to bright, Gaussian or Moffat, seeing,
position, drift), makes its raw night with demo/night.py, writes the FITS
files and reduces them with slitkit.reduce.reduce_night exactly as a user
would: the files, the lamp's iraf-noao list and a rough set-up (the central
wavelength and the dispersion with a realistic error), nothing of the truth.

Recorded per night: success or the error (an InputError is a refusal, which
is acceptable; any other exception is a crash), the wavelength map's rms
against the truth (px), the trace's rms against the truth (px), the
continuum's flux over the truth (both extractions, where the sky is free of
lines; the truth is the object's flux inside each extraction's aperture,
what it measures, and its share of the whole is recorded), the chi of the
spectrum against the truth (its standard deviation in the continuum, its rms
at bright sky lines), the worst chi of a bin that a cosmic ray hit inside
the aperture, the optimal S/N over the boxcar's and the time. The criteria
(python/tests/test_reduce.py's measures):

- ``flux``: continuum within 2 % of the truth (or 3 times the sum's noise);
- ``chi``: chi's standard deviation in the continuum within 0.75 .. 1.25;
- ``lines``: chi's rms at bright sky lines at most 1.6;
- ``cosmic``: no bin hit by a cosmic ray beyond 6 sigma;
- ``sn``: optimal S/N above the boxcar's (above 0.97 of it where the
  object's own photons dominate the noise);
- ``wave``: wavelength map within 0.2 px rms of the truth;
- ``trace``: trace within 0.3 px rms of the truth;
- ``sky``: a sky pixel used at every pixel along the dispersion (where none
  is, the sky model there is unconstrained).

A night that violates a criterion without an error is a silent failure. For
each failing night, the reduction is repeated with the true wavelength
solution given (the tilt still measured), then with the true tilt as well, to
tell the arc's steps from the sky, the trace and the extraction.

    SLITKIT_LIB=/work/libs/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/reduce_sweep.py [--seeds N] [--first S] [--only 7,61] [--jobs J] [--out FILE]

Each worker process is held to one core. ``--out`` writes the records as
JSON beside the printed table and summary.
"""

import argparse
import dataclasses
import json
import math
import multiprocessing
import os
import sys
import tempfile
import time
import traceback
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "demo"))

import arc_lamp  # noqa: E402
import night  # noqa: E402

CRITERIA = ("flux", "chi", "lines", "cosmic", "sn", "wave", "trace", "sky")

# the wavelength range each lamp's list covers well, and the band widths (A)
# a set-up with that lamp spans
LAMPS = {
    "henear": ((3600.0, 8600.0), (1500.0, 3500.0)),
    "thar": ((3600.0, 9200.0), (300.0, 2500.0)),
    "cuar": ((3600.0, 7000.0), (900.0, 3000.0)),
}


def _loguniform(rng, lo, hi):
    return float(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def draw_night(seed):
    """An instrument, a source and a rough set-up drawn from `seed`."""
    rng = np.random.default_rng([2026, seed])
    base = night.INSTRUMENTS[str(rng.choice(sorted(night.INSTRUMENTS)))]
    nspec = int(rng.choice([512, 1024, 1024, 2048, 2048, 3072, 4096]))
    nslit = int(round(_loguniform(rng, 40, 2000)))
    nslit = min(nslit, int(6e6 // nspec))
    lamp = str(rng.choice(sorted(LAMPS)))
    (wlo, whi), (blo, bhi) = LAMPS[lamp]
    band = rng.uniform(blo, min(bhi, whi - wlo))
    start = rng.uniform(wlo, whi - band)
    sign = 1.0 if rng.uniform() < 0.6 else -1.0
    dispersion = sign * band / nspec
    wave0 = start if sign > 0 else start + band
    overscan = 0 if rng.uniform() < 0.4 else int(rng.integers(8, 48))
    dtype = str(rng.choice(["uint16", "uint16", "int16", "float32"]))
    saturate = {"uint16": 65535.0, "int16": 32767.0, "float32": float(rng.uniform(40000, 65000))}[dtype]
    sky_cont = _loguniform(rng, 3.0, 120.0)
    ins = dataclasses.replace(
        base,
        name=f"sweep{seed}",
        nspec=nspec,
        nslit=nslit,
        dispaxis=int(rng.choice([1, 2])),
        overscan=overscan,
        overscan_axis=int(rng.choice([1, 2])),
        prescan=int(rng.choice([0, 0, 4])) if overscan else 0,
        binning=(1, 1),
        gain=float(rng.uniform(0.8, 3.0)),
        read_noise=float(rng.uniform(2.5, 8.0)),
        bias=float(rng.uniform(0.0, 1500.0)) if dtype != "int16" else float(rng.uniform(0.0, 800.0)),
        bias_slope=float(rng.uniform(-5, 5)),
        saturate=saturate,
        dtype=dtype,
        wave0=float(wave0),
        dispersion=float(dispersion),
        quadratic=float(rng.uniform(-0.03, 0.03) * band),
        cubic=float(rng.uniform(-0.004, 0.004) * band),
        fwhm=float(rng.uniform(2.0, 3.8)),
        tilt=float(rng.uniform(-5.0, 5.0)),
        tilt_change=float(rng.uniform(-0.3, 0.3)),
        curvature=float(rng.uniform(-1.2, 1.2)),
        lamp=lamp,
        arc_decades=float(rng.uniform(2.0, 4.0)),
        arc_saturated=int(rng.integers(0, 4)),
        flat_level=float(rng.uniform(8000, min(30000, 0.6 * saturate))),
        sky_list="skylines" if rng.uniform() < 0.9 else None,
        sky_continuum=sky_cont,
        sky_line_peak=sky_cont * _loguniform(rng, 1.0, 8.0),
        exptime=(("bias", 0.0), ("flat", 8.0), ("arc", 20.0), ("science", float(rng.uniform(300, 1800)))),
        cosmic_rate=0.0 if rng.uniform() < 0.3 else _loguniform(rng, 20.0, 400.0),
    )
    fwhm = float(min(rng.uniform(2.0, 8.0), nslit / 8.0))
    room = max(0.0, 0.5 - (3.0 * fwhm + 12.0) / nslit)
    src = night.Source(
        level=_loguniform(rng, 20.0, 40000.0),
        temperature=float(rng.uniform(3500, 12000)),
        profile=str(rng.choice(["gaussian", "moffat"])),
        beta=float(rng.uniform(2.0, 5.0)),
        fwhm=fwhm,
        centre=float(rng.uniform(-0.6, 0.6) * room),
        drift=float(rng.uniform(-1, 1) * min(8.0, nslit / 10.0)),
        features=int(rng.integers(0, 8)),
        transparency=float(rng.uniform(0.0, 0.06)),
    )
    # the rough set-up: the central wavelength to about 1 % of the band,
    # the dispersion to about 1.5 %, as an observer would type them
    centre = float(arc_lamp.evaluate(ins.solution, 0.5 * (ins.nspec - 1)))
    err_c = float(np.clip(rng.normal(0.0, 0.01), -0.03, 0.03) * band)
    err_d = float(np.clip(rng.normal(0.0, 0.015), -0.04, 0.04))
    setup = {
        "center": round(centre + err_c, 0),
        "dispersion": float(f"{dispersion * (1 + err_d):.3g}"),
        "center_error_px": err_c / abs(dispersion),
        "dispersion_error": err_d,
    }
    return ins, src, setup


# ---------------------------------------------------------------------------
# The measures against the truth (those of python/tests/test_reduce.py)


def truth_per_pixel(truth, lower, upper):
    """The mean exposure's object flux between each pair of edges."""
    lo, hi = np.minimum(lower, upper), np.maximum(lower, upper)
    g = np.linspace(lo.min() - 5, hi.max() + 5, 200001)
    f = np.mean([truth.object_flux(g, k) for k in range(truth.transparency.size)], axis=0)
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (f[1:] + f[:-1]) * np.diff(g))])
    return np.interp(hi, g, cum) - np.interp(lo, g, cum)


def regions(n, ex):
    """Continuum pixels (the sky's lines below a tenth of its continuum)
    and pixels at bright sky lines (above three times the continuum)."""
    sky = n.truth.sky_counts.mean(axis=0)
    cont = n.truth.sky_continuum_counts.mean(axis=0)
    good = ex.mask == 0
    return good & (sky - cont < 0.1 * cont), good & (sky - cont > 3.0 * cont)


def measure_extraction(n, r, ex, hit):
    """Flux ratio, chi in the continuum and at lines, worst cosmic-ray bin
    and S/N of one extraction."""
    # what the extraction measures: the object's flux inside its aperture
    # (a boxcar of twice the FWHM leaves about 1 % of a Moffat profile out)
    share = n.truth.aperture_share(r.trace.centre, ex.halfwidth)
    true = truth_per_pixel(n.truth, ex.lower, ex.upper) * share
    with np.errstate(all="ignore"):
        chi = (ex.flux - true) / np.sqrt(ex.variance)
    quiet, lines = regions(n, ex)
    good = ex.mask == 0
    out = {
        "good": float(good.mean()),
        "nquiet": int(quiet.sum()),
        "nlines": int(lines.sum()),
        "aperture": float(np.median(share)),
    }
    if quiet.sum() < 20:
        return out
    out["ratio"] = float(ex.flux[quiet].sum() / true[quiet].sum())
    out["noise"] = float(np.sqrt(ex.variance[quiet].sum()) / true[quiet].sum())
    out["chi"] = float(np.nanstd(chi[quiet]))
    out["chi_mean"] = float(np.nanmean(chi[quiet]))
    out["chi_lines"] = float(np.sqrt(np.nanmean(chi[lines] ** 2))) if lines.sum() >= 10 else None
    h = hit & good
    out["ncosmic"] = int(h.sum())
    out["cosmic"] = float(np.nanmax(np.abs(chi[h]))) if h.any() else None
    out["sn"] = float(np.median(ex.flux[quiet] / np.sqrt(ex.variance[quiet])))
    return out


def cosmic_bins(n, r):
    """Bins along the dispersion with a cosmic ray inside the aperture."""
    from slitkit.longslit import orientation

    axis = r.dispersion_axis
    dsl = n.truth.data_slices
    inside = orientation.to_rows(r.trace.aperture_mask(r.subtracted.shape, r.optimal.halfwidth), axis)
    hit = np.zeros(r.optimal.flux.size, bool)
    for f in n.frames["science"]:
        cr = orientation.to_rows(f.cosmic[dsl], axis)
        hit |= np.any(cr & inside, axis=1)
    return hit


def measure(n, r):
    """Everything recorded of one reduction."""
    from slitkit.longslit import orientation

    ins = n.instrument
    out = {}
    wm = np.asarray(r.wavemap.centre) - n.truth.wavelength
    out["wave_rms"] = float(np.sqrt(np.mean(wm**2)) / abs(ins.dispersion))
    out["wave_max"] = float(np.max(np.abs(wm)) / abs(ins.dispersion))
    dt = np.asarray(r.trace.centre) - n.truth.trace
    out["trace_rms"] = float(np.sqrt(np.mean(dt**2)))
    out["trace_fwhm"] = float(r.trace.fwhm)
    out["sky_rms"] = float(r.sky.rms)
    # pixels along the dispersion where no sky pixel entered the sky fit:
    # the sky model there is unconstrained
    used = orientation.to_rows(np.asarray(r.sky.used), r.dispersion_axis)
    out["sky_empty"] = float(np.mean(~used.any(axis=1)))
    out["wave_lines"] = int(r.header["WAVNLIN"][0])
    out["tilt_rms"] = float(r.header["TLTRMS"][0])
    hit = cosmic_bins(n, r)
    out["optimal"] = measure_extraction(n, r, r.optimal, hit)
    out["boxcar"] = measure_extraction(n, r, r.boxcar, hit)
    # the reduction's own doubt: the optimal spectrum against the boxcar's
    from slitkit.reduce import _optimal_over_boxcar

    agreement = _optimal_over_boxcar(r.optimal, r.boxcar)
    out["optbox"] = agreement.ratio
    out["warned"] = not agreement.consistent
    return out


def judge(n, m):
    """Which criteria a measured reduction violates."""
    bad = []
    o, b = m["optimal"], m["boxcar"]
    for ex in (o, b):
        if "ratio" not in ex:
            bad.append("flux")
            break
    else:
        if any(abs(ex["ratio"] - 1) >= max(0.02, 3 * ex["noise"]) for ex in (o, b)):
            bad.append("flux")
        if not all(0.75 < ex["chi"] < 1.25 for ex in (o, b)):
            bad.append("chi")
        if any(ex["chi_lines"] is not None and ex["chi_lines"] > 1.6 for ex in (o, b)):
            bad.append("lines")
        if o["cosmic"] is not None and o["cosmic"] >= 6.0:
            bad.append("cosmic")
        limit = 0.97 if object_limited(n) else 1.0
        if not o["sn"] > limit * b["sn"]:
            bad.append("sn")
    if m["wave_rms"] > 0.2:
        bad.append("wave")
    if m["trace_rms"] > 0.3:
        bad.append("trace")
    if m["sky_empty"] > 0.0:
        bad.append("sky")
    return [c for c in CRITERIA if c in bad]


def object_limited(n):
    """Whether the object's peak pixel holds more electrons than the sky and
    the read noise's variance there (the two extractions then come close)."""
    ins, src = n.instrument, n.source
    peak = src.level / (1.0 * src.fwhm) * ins.gain
    sky = ins.sky_continuum * ins.gain + ins.read_noise**2
    return peak > sky


# ---------------------------------------------------------------------------
# One night


def _reduce(paths, ins, setup, **given):
    from slitkit.reduce import reduce_night

    return reduce_night(
        paths["bias"],
        paths["flat"],
        paths["arc"],
        paths["science"],
        arc_lamp.linelist_path(ins.lamp),
        center=setup["center"],
        dispersion=setup["dispersion"],
        **given,
    )


def _attempt(n, paths, setup, **given):
    from slitkit import InputError

    t0 = time.perf_counter()
    try:
        r = _reduce(paths, n.instrument, setup, **given)
    except InputError as e:
        return {"status": "refused", "error": str(e), "time": time.perf_counter() - t0}
    except Exception as e:  # a crash: a traceback a user would see
        tb = traceback.format_exc().strip().splitlines()
        return {
            "status": "crashed",
            "error": f"{type(e).__name__}: {e}",
            "where": tb[-3] if len(tb) >= 3 else "",
            "time": time.perf_counter() - t0,
        }
    rec = {"status": "ok", "time": time.perf_counter() - t0}
    rec.update(measure(n, r))
    rec["failed"] = judge(n, rec)
    return rec


def run_night(seed):
    """Draw, make, write and reduce one night; on a failure, again with the
    true wavelength solution, then with the true tilt as well."""
    warnings.simplefilter("ignore")
    from slitkit.wavesol import WavelengthSolution

    ins, src, setup = draw_night(seed)
    rec = {
        "seed": seed,
        "instrument": {k: v for k, v in dataclasses.asdict(ins).items() if k not in ("exptime", "imagetyp")},
        "source": dataclasses.asdict(src),
        "setup": setup,
    }
    n = night.make_night(ins, seed=seed, source=src, keep_expected=False)
    rec["object_limited"] = object_limited(n)
    with tempfile.TemporaryDirectory(prefix="reduce_sweep_") as tmp:
        paths = night.write_night(n, tmp)
        rec["run"] = _attempt(n, paths, setup)
        if rec["run"]["status"] != "ok" or rec["run"]["failed"]:
            sol = WavelengthSolution(list(ins.solution), ins.nspec)
            rec["given_solution"] = _attempt(n, paths, setup, solution=sol)
            rec["given_arc"] = _attempt(n, paths, setup, solution=sol, tilt=n.truth.offset)
    return rec


# ---------------------------------------------------------------------------
# The pool, the table and the summary

_slot = None


def _pin(counter, cores):
    """Hold this worker to one core of the allowed set."""
    global _slot
    with counter.get_lock():
        _slot = counter.value
        counter.value += 1
    try:
        os.sched_setaffinity(0, {cores[_slot % len(cores)]})
    except (AttributeError, OSError):
        pass


def _safe_run(seed):
    try:
        return run_night(seed)
    except Exception as e:  # the night's own making failed: say so, go on
        return {"seed": seed, "run": {"status": "sweep error", "error": f"{type(e).__name__}: {e}"}}


def _f(v, fmt):
    return "-" if v is None else format(v, fmt)


def table(records):
    head = (
        f"{'seed':>4s} {'ax':>2s} {'lamp':6s} {'nspec':>5s} {'nslit':>5s} {'os':>3s} {'level':>7s} "
        f"{'cr':>4s} {'cerr':>5s} {'derr':>5s} {'status':8s} {'wave':>6s} {'trace':>6s} "
        f"{'f_opt':>6s} {'f_box':>6s} "
        f"{'chi_o':>5s} {'chi_b':>5s} {'lin_o':>5s} {'lin_b':>5s} {'crmax':>5s} {'sn':>5s} "
        f"{'t(s)':>5s} failed"
    )
    rows = [head]
    for rec in records:
        ins, src, run = rec.get("instrument", {}), rec.get("source", {}), rec["run"]
        su = rec.get("setup", {"center_error_px": 0.0, "dispersion_error": 0.0})
        lead = (
            f"{rec['seed']:4d} {ins.get('dispaxis', 0):2d} {ins.get('lamp', '?'):6s} "
            f"{ins.get('nspec', 0):5d} {ins.get('nslit', 0):5d} {ins.get('overscan', 0):3d} "
            f"{src.get('level', 0):7.0f} {ins.get('cosmic_rate', 0):4.0f} {su['center_error_px']:5.0f} "
            f"{100 * su['dispersion_error']:5.1f} {run['status']:8s}"
        )
        if run["status"] != "ok":
            rows.append(f"{lead} {run['error'][:110]}")
            continue
        o, b = run["optimal"], run["boxcar"]
        sn = o["sn"] / b["sn"] if o.get("sn") and b.get("sn") else None
        rows.append(
            f"{lead} {run['wave_rms']:6.3f} {run['trace_rms']:6.3f} {_f(o.get('ratio'), '6.3f')} "
            f"{_f(b.get('ratio'), '6.3f')} {_f(o.get('chi'), '5.2f')} {_f(b.get('chi'), '5.2f')} "
            f"{_f(o.get('chi_lines'), '5.2f')} {_f(b.get('chi_lines'), '5.2f')} "
            f"{_f(o.get('cosmic'), '5.1f')} {_f(sn, '5.2f')} {run['time']:5.1f} {','.join(run['failed'])}"
        )
    return rows


def _stage(rec):
    """What is left wrong with the true wavelength solution given, then with
    the true tilt as well: the first a fault of the solution, the second of
    the tilt, what stays of the sky, the trace or the extraction."""
    gs, ga = rec.get("given_solution"), rec.get("given_arc")
    if gs is None:
        return ""

    def left(att):
        if att["status"] != "ok":
            return att["status"]
        return ",".join(c for c in att["failed"] if c != "wave") or "none"

    return f"with the true solution: {left(gs)}; with the true arc: {left(ga)}"


def summary(records):
    lines = []
    ok = [r for r in records if r["run"]["status"] == "ok"]
    n = len(records)
    counts = {}
    for r in records:
        counts[r["run"]["status"]] = counts.get(r["run"]["status"], 0) + 1
    lines.append(f"{n} nights: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())))
    for c in CRITERIA:
        if c == "lines":
            rel = [r for r in ok if r["run"]["optimal"].get("chi_lines") is not None]
        elif c == "cosmic":
            rel = [r for r in ok if r["run"]["optimal"].get("cosmic") is not None]
        else:
            rel = ok
        passed = sum(c not in r["run"]["failed"] for r in rel)
        lines.append(f"  {c:7s} passed {passed:3d} / {len(rel):3d} reduced nights where it applies")
    failed = [r for r in ok if r["run"]["failed"]]
    warned = [r for r in failed if r["run"].get("warned")]
    false_alarms = sum(1 for r in ok if r["run"].get("warned") and not r["run"]["failed"])
    lines.append(
        f"failures without an error: {len(failed)} of {len(ok)} reduced, {len(warned)} of them warned "
        f"(the optimal spectrum against the boxcar's); {len(failed) - len(warned)} silent; "
        f"{false_alarms} warning(s) on nights that passed"
    )
    for r in failed + [r for r in records if r["run"]["status"] != "ok"]:
        run = r["run"]
        what = ",".join(run["failed"]) if run["status"] == "ok" else f"{run['status']}: {run['error'][:80]}"
        if run.get("warned"):
            what += " (warned)"
        lines.append(f"  seed {r['seed']:4d}: {what}; {_stage(r)}")
    times = [r["run"]["time"] for r in ok]
    if times:
        lines.append(f"reduction time: median {np.median(times):.1f} s per night (one worker per core)")
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=48, help="nights to draw (default 48)")
    ap.add_argument("--first", type=int, default=0, help="the first seed (default 0)")
    ap.add_argument("--jobs", type=int, default=6, help="worker processes, one core each (default 6)")
    ap.add_argument("--out", help="write the records and the summary here as JSON")
    ap.add_argument("--only", help="these seeds alone, e.g. 7,61,64 (instead of --seeds and --first)")
    args = ap.parse_args(argv)
    if args.seeds < 1 or args.jobs < 1:
        ap.error("--seeds and --jobs are at least 1")
    seeds = list(range(args.first, args.first + args.seeds))
    if args.only:
        try:
            seeds = sorted({int(s) for s in args.only.split(",") if s.strip()})
        except ValueError:
            ap.error(f"--only takes seeds separated by commas, got {args.only!r}")
        if not seeds or min(seeds) < 0:
            ap.error("--only takes seeds of 0 and above")
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except AttributeError:
        allowed = list(range(os.cpu_count() or 1))
    ctx = multiprocessing.get_context("fork")
    counter = ctx.Value("i", 0)
    records = []
    t0 = time.perf_counter()
    with ctx.Pool(args.jobs, initializer=_pin, initargs=(counter, allowed[: args.jobs])) as pool:
        for rec in pool.imap_unordered(_safe_run, seeds):
            records.append(rec)
            print(
                f"[{len(records)}/{len(seeds)}] seed {rec['seed']}: {rec['run']['status']} "
                f"{','.join(rec['run'].get('failed', []))}",
                file=sys.stderr,
                flush=True,
            )
    records.sort(key=lambda r: r["seed"])
    text = table(records) + [""] + summary(records)
    text.append(f"wall time {time.perf_counter() - t0:.0f} s with {args.jobs} workers")
    print("\n".join(text))
    if args.out:
        with open(args.out, "w") as fh:
            json.dump({"records": records, "summary": text}, fh, indent=1, default=float)
    return 0


if __name__ == "__main__":
    sys.exit(main())
