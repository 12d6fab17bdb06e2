#!/usr/bin/python3
"""A long-slit night reduced by `slitkit reduce` against the same steps through
ccdproc and specreduce (Debian's python3-ccdproc and python3-specreduce).

The night: demo/night.py's `thar4k` instrument (4096 + 32 overscan columns x
600 rows, Th-Ar, dispersion along NAXIS1), 5 bias frames, 5 flats, 1 arc and
3 science exposures, written as raw FITS files into a temporary folder.

Timed, each the median of --repeats runs:

- slitkit: slitkit.reduce.reduce_night on the raw files (the call the
  command wraps), with its default threads and on one thread (the peers
  run on one): masters, tilt, the wavelength search from the rough set-up,
  combine, sky, trace, both extractions, rebinning; and `slitkit reduce`
  itself, a fresh process each time (its imports and the spectrum's file
  included);
- the peer path, the same night as a user of ccdproc, specreduce and
  specutils reduces it: ccdproc for the CCD steps (subtract_overscan,
  trim_image, combine of the bias and of the flats, ccd_process of the arc
  and of each science frame with its uncertainty, combine of the science
  frames); the arc's spectrum on the middle rows (BoxcarExtract on a
  FlatTrace), its peaks (scipy) named by hand (here from the truth: no peer
  searches) and fitted (astropy); specreduce for the trace, background and
  extraction (FitTrace, Background.two_sided, BoxcarExtract,
  HorneExtract); specutils' FluxConservingResampler onto a linear
  wavelength grid. No peer measures the slit's tilt or fits the sky in
  wavelength space, so those two steps are slitkit's alone. Timed in this
  process after one untimed run (its imports paid, as slitkit's are), and
  as a script in a fresh process each time, beside the command.

Then, on slitkit's sky-subtracted frame and along slitkit's trace (an
ArrayTrace), specreduce's BoxcarExtract and HorneExtract against
slitkit.longslit.extract_boxcar and extract_optimal: the flux ratio (median
over the pixels along the dispersion), against the night's truth too, and
the time of each.

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/reduce_night.py [--repeats N] [--out FILE]

`make bench` runs it. The machine may be shared: compare ratios from one run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "demo"))
sys.path.insert(0, HERE)

import arc_lamp  # noqa: E402
import night  # noqa: E402
from peers import machine_facts  # noqa: E402


def _median_time(func, repeats):
    times, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = func()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def slitkit_path(paths, ins, solution=None, threads=None):
    from slitkit.reduce import reduce_night

    kw = {} if threads is None else {"threads": threads}  # None: the call's default
    centre = float(arc_lamp.evaluate(ins.solution, 0.5 * (ins.nspec - 1)))
    return reduce_night(
        paths["bias"],
        paths["flat"],
        paths["arc"],
        paths["science"],
        arc_lamp.linelist_path(ins.lamp),
        center=round(centre, -1),
        dispersion=ins.dispersion,
        solution=solution,
        **kw,
    )


def command_path(paths, ins, out):
    """`slitkit reduce` on the raw files, as a user runs it: a fresh process."""
    centre = float(arc_lamp.evaluate(ins.solution, 0.5 * (ins.nspec - 1)))
    # the command's options take the frames in whichever order
    cmd = [sys.executable, "-m", "slitkit", "reduce", "--quiet", "--overwrite", "-o", out]
    for kind in ("bias", "flat", "arc", "science"):
        cmd += [f"--{kind}", *paths[kind]]
    cmd += ["--lines", arc_lamp.linelist_path(ins.lamp), "--center", repr(round(centre, -1))]
    cmd += ["--dispersion", repr(ins.dispersion)]
    subprocess.run(cmd, check=True)


def peer_process(paths, ins, folder):
    """The peer path as a script in a fresh process (its imports included),
    to set beside the command."""
    job = os.path.join(folder, "peer_job.json")
    with open(job, "w") as fh:
        json.dump({"paths": paths, "instrument": ins.name}, fh)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--peer-process", job], check=True)


def _peer_wavelengths(arc1d, ins):
    """The arc's solution as a user of these packages makes it: peaks
    (scipy.signal.find_peaks), a parabola through each top, each peak named
    by hand (here: the listed line nearest the night's true wavelength,
    within 0.3 px; nearest-line matching from the rough set-up alone fails
    on a list this dense, and no peer searches), and a clipped cubic
    (astropy's FittingWithOutlierRemoval)."""
    from astropy.modeling import fitting, models
    from astropy.stats import sigma_clip
    from scipy.signal import find_peaks

    listed = np.loadtxt(arc_lamp.linelist_path(ins.lamp), usecols=0, comments="#")
    n = arc1d.size
    noise = 1.4826 * np.median(np.abs(np.diff(arc1d))) / np.sqrt(2.0)
    peaks, _ = find_peaks(arc1d, prominence=10.0 * noise, distance=3)
    peaks = peaks[(peaks > 0) & (peaks < n - 1)]
    y0, y1, y2 = arc1d[peaks - 1], arc1d[peaks], arc1d[peaks + 1]
    x = peaks + 0.5 * (y0 - y2) / (y0 - 2.0 * y1 + y2)
    named = arc_lamp.evaluate(ins.solution, x)
    k = np.clip(np.searchsorted(listed, named), 1, listed.size - 1)
    near = np.where(np.abs(listed[k - 1] - named) < np.abs(listed[k] - named), listed[k - 1], listed[k])
    ok = np.abs(near - named) < 0.3 * abs(ins.dispersion)
    fitter = fitting.FittingWithOutlierRemoval(fitting.LinearLSQFitter(), sigma_clip, niter=3, sigma=3.0)
    fit, _ = fitter(models.Polynomial1D(3), x[ok], near[ok])
    return fit


def peer_path(paths, ins):
    """ccdproc for the frames, the arc's lines fitted (scipy, astropy),
    specreduce for the trace, background and extraction,
    specutils' FluxConservingResampler onto a linear wavelength grid; the
    dispersion runs along NAXIS1 as specreduce wants. Returns the boxcar and
    Horne spectra, the solution and the rebinned spectrum."""
    import astropy.units as u
    import ccdproc
    from astropy.nddata import CCDData
    from specreduce.background import Background
    from specreduce.extract import BoxcarExtract, HorneExtract
    from specreduce.tracing import FitTrace, FlatTrace
    from specutils import Spectrum1D
    from specutils.manipulation import FluxConservingResampler

    datasec, biassec = ins.sections()

    def prep(path):
        ccd = CCDData.read(path, unit="adu")
        ccd = ccdproc.subtract_overscan(ccd, fits_section=biassec, median=True, overscan_axis=1)
        return ccdproc.trim_image(ccd, fits_section=datasec)

    gain = ins.gain * u.electron / u.adu
    rn = ins.read_noise * u.electron
    bias = ccdproc.combine(
        [prep(p) for p in paths["bias"]],
        method="average",
        sigma_clip=True,
        sigma_clip_low_thresh=3,
        sigma_clip_high_thresh=3,
    )
    flats = [ccdproc.subtract_bias(prep(p), bias) for p in paths["flat"]]
    flat = ccdproc.combine(flats, method="average", sigma_clip=True, scale=lambda a: 1.0 / np.median(a))
    # the lamp's spectrum divided out along the dispersion (the rows' median)
    lamp = np.median(flat.data, axis=0)
    flat.data = flat.data / lamp[None, :]

    def process(path, error):
        return ccdproc.ccd_process(
            CCDData.read(path, unit="adu"),
            oscan=biassec,
            trim=datasec,
            oscan_median=True,
            error=error,
            gain=gain if error else None,
            readnoise=rn if error else None,
            master_bias=bias,
            master_flat=flat,
            gain_corrected=False,
        )

    # the arc's spectrum on the middle rows (no tilt: no peer measures one)
    arc = process(paths["arc"][0], False)
    ny = arc.shape[0]
    arc_img = CCDData(arc.data, unit=u.adu)
    arc1d = BoxcarExtract(arc_img, FlatTrace(arc_img, 0.5 * (ny - 1)), width=max(3, ny // 33))().flux.value
    solution = _peer_wavelengths(arc1d, ins)
    sci = [process(p, True) for p in paths["science"]]
    comb = ccdproc.combine(
        sci, method="average", sigma_clip=True, sigma_clip_low_thresh=5, sigma_clip_high_thresh=5
    )
    img = CCDData(comb.data, unit=comb.unit)
    trace = FitTrace(img, bins=64)
    bg = Background.two_sided(img, trace, separation=30, width=20)
    sub = bg.sub_image()
    box = BoxcarExtract(sub, trace, width=17)()
    var = np.full(img.shape, float(np.var(sub.data[:20])))
    horne = HorneExtract(sub, trace, variance=var, mask=np.zeros(img.shape, bool), unit=u.electron)()
    lam = solution(np.arange(img.shape[1], dtype=np.float64))
    order = np.argsort(lam)
    spec = Spectrum1D(flux=horne.flux[order], spectral_axis=lam[order] * u.AA)
    step = float(np.median(np.diff(lam[order])))
    grid = np.arange(lam[order][1], lam[order][-2], step) * u.AA
    rebinned = FluxConservingResampler()(spec, grid)
    return box, horne, solution, rebinned


def compare_extractions(r, n, repeats):
    """specreduce's extractors on slitkit's sky-subtracted frame and trace."""
    from astropy.nddata import CCDData
    from specreduce.extract import BoxcarExtract, HorneExtract
    from specreduce.tracing import ArrayTrace
    from slitkit.longslit import extract_boxcar, extract_optimal
    from astropy.nddata import VarianceUncertainty

    var = np.asarray(r.subtracted_variance)
    mask = np.asarray(r.science.mask, bool) | ~np.isfinite(r.subtracted)
    img = CCDData(np.asarray(r.subtracted), unit="adu", uncertainty=VarianceUncertainty(var), mask=mask)
    trace = ArrayTrace(img, r.trace.centre)
    width = 2.0 * r.boxcar.halfwidth
    rows = {}
    t_sb, sb = _median_time(lambda: BoxcarExtract(img, trace, width=width)(), repeats)
    t_sh, sh = _median_time(lambda: HorneExtract(img, trace)(), repeats)
    t_kb, kb = _median_time(
        lambda: extract_boxcar(r.subtracted, var, r.trace, mask=mask, halfwidth=r.boxcar.halfwidth), repeats
    )
    t_ko, ko = _median_time(
        lambda: extract_optimal(
            r.subtracted, var, r.trace, mask=mask, sky=r.sky.sky, sky_variance=r.sky.variance
        ),
        repeats,
    )
    ex = r.optimal
    lo, hi = np.minimum(ex.lower, ex.upper), np.maximum(ex.lower, ex.upper)
    g = np.linspace(lo.min() - 5, hi.max() + 5, 400001)
    tr = n.truth
    f = np.mean([tr.object_flux(g, k) for k in range(tr.transparency.size)], axis=0)
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (f[1:] + f[:-1]) * np.diff(g))])
    true = np.interp(hi, g, cum) - np.interp(lo, g, cum)
    inner = slice(50, -50)
    for name, flux, t, unc in (
        ("specreduce BoxcarExtract", sb.flux.value, t_sb, None),
        ("specreduce HorneExtract", sh.flux.value, t_sh, None),
        ("slitkit extract_boxcar", kb.flux, t_kb, kb.variance),
        ("slitkit extract_optimal", ko.flux, t_ko, ko.variance),
    ):
        rows[name] = {
            "time": t,
            "over_truth": float(np.median((flux / true)[inner])),
            "over_slitkit_optimal": float(np.median((flux / ko.flux)[inner])),
            "uncertainty": "yes" if unc is not None else "none",
        }
    return rows


def _quiet_logs():
    """The peers' notes on every frame read (astropy's log, specreduce's
    root logger) left out of the report; errors still shown."""
    import logging

    from astropy import log

    log.setLevel("ERROR")
    logging.getLogger().setLevel(logging.ERROR)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--instrument", default="thar4k", choices=sorted(night.INSTRUMENTS))
    ap.add_argument("--out", help="also write the report here")
    ap.add_argument("--peer-process", help=argparse.SUPPRESS)  # the peer path alone, on a night written
    args = ap.parse_args(argv)
    warnings.simplefilter("ignore")
    _quiet_logs()
    if args.peer_process:
        with open(args.peer_process) as fh:
            job = json.load(fh)
        peer_path(job["paths"], night.INSTRUMENTS[job["instrument"]])
        return 0
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    ins = night.INSTRUMENTS[args.instrument]
    say(
        f"reduce_night: a {args.instrument} night ({ins.raw_shape[1]} x {ins.raw_shape[0]} raw, "
        f"5 bias + 5 flat + 1 arc + 3 science), median of {args.repeats} runs"
    )
    import slitkit
    from slitkit.wavesol import WavelengthSolution

    for k, v in machine_facts(slitkit.library_path()):
        say(f"  {k}: {v}")
    with tempfile.TemporaryDirectory() as tmp:
        n = night.make_night(ins, seed=11, source="bright", keep_expected=False)
        paths = night.write_night(n, tmp)
        solution = None
        try:
            slitkit_path(paths, ins)
        except ValueError as e:
            # the arc's calibration from the rough set-up is the wavelength
            # search's job (bench/wavesol_bench.py times it); here the rest
            solution = WavelengthSolution(list(ins.solution), ins.nspec)
            say(
                f"note: the wavelength search from the set-up failed ({str(e)[:90]}...); "
                f"timed with the night's solution given (the tilt still measured)"
            )
        t_s, r = _median_time(lambda: slitkit_path(paths, ins, solution), args.repeats)
        say(
            f"slitkit reduce_night        {t_s:7.2f} s   steps: "
            + ", ".join(f"{k} {v:.2f}" for k, v in r.timings.items())
        )
        t_1, r1 = _median_time(lambda: slitkit_path(paths, ins, solution, threads=1), args.repeats)
        say(
            f"  on one thread             {t_1:7.2f} s   steps: "
            + ", ".join(f"{k} {v:.2f}" for k, v in r1.timings.items())
        )
        peer_path(paths, ins)  # its imports, as slitkit's were paid by the runs above
        t_p, peer = _median_time(lambda: peer_path(paths, ins), args.repeats)
        say(
            f"ccdproc + specreduce path   {t_p:7.2f} s   (the same steps but the tilt and the sky in "
            f"wavelength space, which no peer has; one thread)"
        )
        say(
            f"ratio                       {t_p / t_s:7.2f} x   (the peer path's time over slitkit's; "
            f"{t_p / t_1:.2f} x on one thread)"
        )
        if solution is None:
            out = os.path.join(tmp, "spectrum.fits")
            t_c, _ = _median_time(lambda: command_path(paths, ins, out), args.repeats)
            t_q, _ = _median_time(lambda: peer_process(paths, ins, tmp), args.repeats)
            say(f"slitkit reduce (command)    {t_c:7.2f} s   (a fresh process: imports, the file written)")
            say(f"the peer path as a script   {t_q:7.2f} s   (a fresh process: imports)")
            say(f"ratio in fresh processes    {t_q / t_c:7.2f} x")
        x = np.arange(ins.nspec, dtype=np.float64)
        true = arc_lamp.evaluate(ins.solution, x)
        say(
            f"wavelengths against the truth (rms over the detector): slitkit "
            f"{float(np.sqrt(np.mean((r.solution(x) - true) ** 2))):.4f} A, the peer path "
            f"{float(np.sqrt(np.mean((peer[2](x) - true) ** 2))):.4f} A"
        )
        say("")
        say("extraction on slitkit's sky-subtracted frame along its trace:")
        say(f"  {'':26s} {'time (s)':>9s} {'flux/truth':>11s} {'flux/optimal':>13s} uncertainty")
        for name, row in compare_extractions(r, n, args.repeats).items():
            say(
                f"  {name:26s} {row['time']:9.3f} {row['over_truth']:11.4f} "
                f"{row['over_slitkit_optimal']:13.4f} {row['uncertainty']}"
            )
    if args.out:
        with open(args.out, "w") as fh:
            fh.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
