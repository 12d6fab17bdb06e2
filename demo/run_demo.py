#!/usr/bin/python3
"""slitkit demo: a synthetic long-slit night, written as raw FITS files and
reduced with one command, `slitkit reduce`, then compared with its truth.

The night (demo/night.py) is an instrument's: bias frames, flats, an arc and
science exposures with cosmic rays, in whole ADU of the converter, with the
header cards the instrument writes. The reduction knows only what a user
knows: the files, the lamp's line list and the rough set-up (the wavelength
at the middle of the detector and the dispersion). The report and the
figures then set the products against the truth the night was made from.

Writes into OUTPUT (default demo-output/): raw/ (the night), spectrum_optimal.fits
and spectrum_boxcar.fits (the spectrum, read by specutils' Spectrum1D.read),
products/ (masters, the combined frame with its variance, tilt, wavelength
map, trace, sky, sky-subtracted frame, quick-look figures) and the figures
truth_spectrum.png and truth_geometry.png.

Run through `make demo` (which builds the library and sets SLITKIT_LIB), or:
  SLITKIT_LIB=build/libslitkit.so PYTHONPATH=python:demo /usr/bin/python3 demo/run_demo.py
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import night  # noqa: E402
import pipeline  # noqa: E402


def figure_spectrum(cmp, path):
    """The optimal spectrum with its uncertainty over the truth, the boxcar
    one beside it, and (flux - truth) / uncertainty below."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(11, 7), layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(2, 1))
    o = cmp["optimal"]
    w = o["wavelength"]
    good = ~o["mask"]
    top.fill_between(
        w,
        o["flux"] - o["error"],
        o["flux"] + o["error"],
        step="mid",
        color="tab:blue",
        alpha=0.3,
        lw=0,
        label="optimal, 1 sigma",
    )
    top.step(w, np.where(good, o["flux"], np.nan), where="mid", lw=0.5, color="tab:blue", label="optimal")
    if "boxcar" in cmp:
        b = cmp["boxcar"]
        top.step(
            b["wavelength"],
            np.where(~b["mask"], b["flux"], np.nan),
            where="mid",
            lw=0.4,
            color="tab:orange",
            alpha=0.7,
            label="boxcar",
        )
    top.plot(w, o["true"], color="black", lw=0.8, label="truth")
    top.set_ylabel("counts per bin (mean exposure)")
    top.legend(loc="upper right", fontsize="small")
    top.set_title(
        f"optimal: summed flux / truth {o['ratio']:.4f}, chi {o['chi_continuum']:.2f} "
        f"in the continuum, {o['chi_lines']:.2f} at bright sky lines, S/N "
        f"{o['sn']:.0f}" + (f" (boxcar {cmp['boxcar']['sn']:.0f})" if "boxcar" in cmp else ""),
        fontsize=10,
    )
    chi = (o["flux"] - o["true"]) / o["error"]
    bottom.plot(w, np.where(good, chi, np.nan), ".", ms=1.5, color="tab:blue")
    bottom.plot(w[o["lines"]], chi[o["lines"]], ".", ms=2.5, color="tab:red", label="at bright sky lines")
    bottom.axhline(0, color="black", lw=0.5)
    bottom.set_ylim(-6, 6)
    bottom.set_xlabel("wavelength (A)")
    bottom.set_ylabel("(flux - truth) / sigma")
    bottom.legend(loc="upper right", fontsize="small")
    fig.savefig(path, dpi=110)


def figure_geometry(n, cmp, folder, path):
    """The wavelength map's error at every pixel and the trace against the
    truth's."""
    from astropy.io import fits
    from matplotlib.figure import Figure

    with fits.open(os.path.join(folder, "products", "wavemap.fits")) as h:
        err = np.asarray(h[0].data, dtype=np.float64) - n.truth.wavelength
    if n.instrument.dispaxis == 2:
        err = err.T
    fig = Figure(figsize=(11, 6), layout="constrained")
    a, b = fig.subplots(2, 1)
    im = a.imshow(
        err,
        origin="lower",
        aspect="auto",
        cmap="RdBu_r",
        vmin=-3 * cmp["wavemap_rms"],
        vmax=3 * cmp["wavemap_rms"],
    )
    fig.colorbar(im, ax=a, label="A")
    a.set_title(
        f"wavelength map minus truth: rms {cmp['wavemap_rms']:.3g} A, largest " f"{cmp['wavemap_max']:.3g} A",
        fontsize=10,
    )
    a.set_ylabel("pixel along the slit")
    x = np.arange(n.truth.trace.size)
    b.plot(x, n.truth.trace, color="black", lw=1.0, label="truth")
    b.plot(x, cmp["trace"], color="tab:red", lw=0.8, ls="--", label="found")
    b.set_title(
        f"trace: largest error {cmp['trace_max']:.3g} px over a drift of " f"{np.ptp(n.truth.trace):.2g} px",
        fontsize=10,
    )
    b.set_xlabel("pixel along the dispersion")
    b.set_ylabel("slit pixel")
    b.legend(fontsize="small")
    fig.savefig(path, dpi=110)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--output", "-o", default="demo-output", help="folder of the products")
    ap.add_argument(
        "--instrument",
        choices=sorted(night.INSTRUMENTS),
        default="demo",
        help="the night's instrument (default demo: 2048 x 96, DISPAXIS 2, He-Ne-Ar)",
    )
    ap.add_argument("--source", choices=("bright", "faint"), default="bright")
    ap.add_argument("--seed", type=int, default=20240, help="seed of the night")
    ap.add_argument("--no-figures", action="store_true", help="skip the comparison figures")
    ap.add_argument("--quiet", action="store_true", help="no progress display")
    args = ap.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)

    say = print
    say(
        f"1. a synthetic night of the {args.instrument} instrument (seed {args.seed}, "
        f"{args.source} source) written as raw FITS into {args.output}/raw"
    )
    n, paths = pipeline.write_raw(args.output, args.instrument, args.seed, args.source)
    say("   " + ", ".join(f"{len(v)} {k}" for k, v in paths.items()))
    centre, dispersion = pipeline.setup_of(args.instrument)
    say(f"2. slitkit reduce, given the set-up {centre:g} A at the middle, {dispersion:g} A/px")
    for method in ("optimal", "boxcar"):
        status, seconds, out, err = pipeline.reduce(
            paths, args.output, args.instrument, method, quiet=args.quiet
        )
        if status != 0:
            say(f"   slitkit reduce --extraction {method} failed (exit {status})")
            return 1
        say(f"   {method}: {out} in {seconds:.1f} s")
    cmp = pipeline.compare(n, args.output)
    say("3. against the truth")
    say(
        f"   wavelength of every pixel: rms {cmp['wavemap_rms']:.3g} A, largest "
        f"{cmp['wavemap_max']:.3g} A"
    )
    say(f"   trace: largest error {cmp['trace_max']:.3g} px (drift {np.ptp(n.truth.trace):.2g} px)")
    for method in ("optimal", "boxcar"):
        c = cmp[method]
        say(
            f"   {method:8s} summed flux / truth {c['ratio']:.4f}; chi {c['chi_continuum']:.2f} "
            f"in the continuum, {c['chi_lines']:.2f} at bright sky lines; S/N {c['sn']:.1f} "
            f"per bin; {c['masked']} bins masked"
        )
    if not args.no_figures:
        figure_spectrum(cmp, os.path.join(args.output, "truth_spectrum.png"))
        figure_geometry(n, cmp, args.output, os.path.join(args.output, "truth_geometry.png"))
        say(f"   figures: {args.output}/truth_spectrum.png, truth_geometry.png, " f"products/quicklook_*.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
