#!/usr/bin/python3
"""slitkit demo: reduce a night of slit spectra from raw FITS exposures to a
calibrated, rebinned and smoothed spectrum.

By default the night is synthetic, made from a fixed seed and written as raw
FITS files (16-bit counts with BZERO, GAIN, RDNOISE, EXPTIME, OBJECT,
DATE-OBS) into OUTPUT/raw/; the reduction reads them back through the
`slitkit` command line and the package's functions, and writes its products
(combined.fits with its mask, rectified.fits, wavesol.json, spectrum.fits
with the wavelength solution in its header) and figures
into OUTPUT. Your own arrays enter as .npy files (written as raw FITS too):

  --frames F.npy   exposures, shape (nexp, nrow, ncol), counts; rows along the
                   dispersion, columns along the slit
  --arc F.npy      arc-lamp frame (nrow, ncol), whose lines give the slit's
                   tilt, or an arc spectrum (nrow,) that is already straight
  --lines F.dat    the lamp's laboratory line list, wavelength in the first
                   column, '#' comments (default: He-Ne-Ar from Debian's
                   iraf-noao, /usr/lib/iraf/noao/lib/linelists/henear.dat)
  --guess Z,D,Q    rough zero point, linear and quadratic coefficients
  --halfwidth Z,D,Q  half-ranges of the search grid around the guess
  --aperture A,B   first and last object column; --sky A:B,C:D sky columns

Run through `make demo` (which builds the library and sets SLITKIT_LIB), or:
  SLITKIT_LIB=build/libslitkit.so PYTHONPATH=python /usr/bin/python3 demo/run_demo.py
"""

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arc_lamp  # noqa: E402
import pipeline  # noqa: E402


def _floats(text, n, what):
    try:
        vals = [float(v) for v in text.split(",")]
    except ValueError:
        raise SystemExit(f"run_demo: {what} needs comma-separated numbers, got {text!r}")
    if len(vals) != n:
        raise SystemExit(f"run_demo: {what} needs {n} comma-separated numbers, got {text!r}")
    return tuple(vals)


def _columns(text):
    cols = []
    for part in text.split(","):
        a, _, b = part.partition(":")
        cols.extend(range(int(a), int(b) + 1) if b else [int(a)])
    return np.array(cols, dtype=int)


def load_own(args):
    """A Dataset from the user's files; no truth to compare with."""
    def load(path, what):
        try:
            return np.load(path)
        except (OSError, ValueError) as exc:
            raise SystemExit(f"run_demo: cannot read {what} from {path}: {exc}")

    frames = load(args.frames, "--frames")
    if frames.ndim != 3:
        raise SystemExit(f"run_demo: --frames must be (nexp, nrow, ncol), got shape {frames.shape}")
    nexp, nrow, ncol = frames.shape
    if not args.arc:
        raise SystemExit("run_demo: --frames needs --arc as well")
    arc = load(args.arc, "--arc")
    if arc.shape not in ((nrow, ncol), (nrow,)):
        raise SystemExit(f"run_demo: --arc must be ({nrow}, {ncol}) or ({nrow},), got {arc.shape}")
    lines = args.lines or arc_lamp.linelist_path(arc_lamp.DEMO_LAMP)
    from slitkit import wavesol
    try:
        wavesol.read_linelist(lines)
    except (OSError, ValueError) as exc:
        raise SystemExit(f"run_demo: --lines: {exc}")
    if args.guess is None or args.halfwidth is None:
        raise SystemExit("run_demo: own data need --guess and --halfwidth")
    if args.aperture is None:
        raise SystemExit("run_demo: own data need --aperture")
    if not (math.isfinite(args.gain) and args.gain > 0):
        raise SystemExit(f"run_demo: --gain must be finite and greater than 0, got {args.gain}")
    if not (math.isfinite(args.rn) and args.rn >= 0):
        raise SystemExit(f"run_demo: --rn must be finite and at least 0, got {args.rn}")
    ap = tuple(int(v) for v in _floats(args.aperture, 2, "--aperture"))
    sky = _columns(args.sky) if args.sky else np.array(
        [i for i in range(ncol) if i < ap[0] - 3 or i > ap[1] + 3])
    if ap[0] < 0 or ap[1] >= ncol or ap[0] > ap[1] or sky.size == 0 or sky.min() < 0 or sky.max() >= ncol:
        raise SystemExit("run_demo: --aperture and --sky must name columns inside the frame")
    return pipeline.Dataset(frames=frames, arc=arc, lines=lines,
                            gain=args.gain, rn=args.rn,
                            guess=_floats(args.guess, 3, "--guess"), cubic=args.cubic,
                            halfwidth=_floats(args.halfwidth, 3, "--halfwidth"),
                            aperture=ap, sky=sky, grid=tuple(int(v) for v in _floats(args.grid, 3, "--grid")))


def figure_frames(plt, data, res, path):
    """Figure 1: a raw exposure, the combined frame and the rectified one over
    a section of rows, and a zoom on the brightest sky line before and after
    rectification; one asinh stretch and colour bar, the range stated."""
    from astropy.visualization import AsinhStretch, ImageNormalize, PercentileInterval

    nexp, nrow, ncol = data.frames.shape
    rect = res["rectified"]
    # the brightest sky line away from the ends, and a section of rows around it
    sky = np.asarray(res["sky"], dtype=np.float64)
    inner = np.arange(nrow)[20:-20] if nrow > 60 else np.arange(nrow)
    line = int(inner[np.argmax(sky[inner])])
    half = min(200, nrow // 6)
    r0 = max(0, min(line - half, nrow - 2 * half))
    r1 = min(nrow, r0 + 2 * half)
    z0, z1 = max(0, line - 12), min(nrow, line + 13)
    norm = ImageNormalize(res["combined_masked"][r0:r1], interval=PercentileInterval(99.5),
                          stretch=AsinhStretch(0.05))
    lo, hi = float(norm.vmin), float(norm.vmax)
    cmap = plt.get_cmap("gray").copy()
    cmap.set_bad("tab:red")
    # pixels without a value (the bad-pixel mask in every exposure) shown in red
    combined = np.where(res["combined_mask"], np.nan, res["combined_masked"])
    fig = plt.figure(figsize=(11, 10), layout="constrained")
    grid = fig.add_gridspec(4, 2, height_ratios=(1, 1, 1, 1.6))
    panels = [(data.frames[0], "raw exposure 1: cosmic rays, tilted sky lines, a hot column segment"),
              (combined, "combined (slitkit combine --method sigmask): hits gone; red: masked, no value"),
              (rect, "combined and rectified: sky lines straight")]
    im = None
    for n, (img, title) in enumerate(panels):
        ax = fig.add_subplot(grid[n, :])
        im = ax.imshow(img[r0:r1].T, origin="lower", aspect="auto", cmap=cmap, norm=norm,
                       extent=(r0 - 0.5, r1 - 0.5, -0.5, ncol - 0.5), interpolation="nearest")
        ax.axvspan(z0 - 0.5, z1 - 0.5, ymin=0, ymax=1, fill=False, ec="C1", lw=1.2)
        ax.set_title(title, fontsize=10)
        ax.set_ylabel("slit column")
    ax.set_xlabel(f"spectral row (rows {r0}-{r1 - 1} of {nrow}; orange: the zoom below)")
    tilt = float(res["shift"][line].max() - res["shift"][line].min())
    for n, (img, title) in enumerate([(combined, "before rectification"),
                                      (rect, "after rectification")]):
        ax = fig.add_subplot(grid[3, n])
        ax.imshow(img[z0:z1], origin="lower", aspect="auto", cmap=cmap, norm=norm,
                  extent=(-0.5, ncol - 0.5, z0 - 0.5, z1 - 0.5), interpolation="nearest")
        ax.set_title(f"sky line at row {line}, {title}", fontsize=10)
        ax.set_xlabel("slit column")
        ax.set_ylabel("spectral row")
    fig.colorbar(im, ax=fig.axes, shrink=0.6, label="counts (asinh stretch)")
    fig.suptitle(f"{nexp} exposures of {nrow} x {ncol}; slit tilt {tilt:.1f} rows across the slit; "
                 f"shown range {lo:.0f} to {hi:.0f} counts (99.5% of the combined section)",
                 fontsize=10)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def figures(data, res, outdir):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise SystemExit("run_demo: the figures need matplotlib (Debian: python3-matplotlib, which "
                         "`make demo` installs); run with --no-figures to skip them")

    written = []
    nexp, nrow, ncol = data.frames.shape
    path = os.path.join(outdir, "1_raw_vs_combined.png")
    figure_frames(plt, data, res, path)
    written.append(path)

    # The wavelength step's three figures: the grid's score surface with the
    # best trial, the arc with its identified lines, the fit's residuals.
    from slitkit import wavesol
    sol = res["solution"]
    for name, draw in (("2_wavelength_scores.png", lambda: wavesol.plot_scores(sol)),
                       ("3_arc_lines.png", lambda: wavesol.plot_arc(sol)),
                       ("4_wavelength_residuals.png", lambda: wavesol.plot_residuals(sol))):
        fig = draw()
        if name.startswith("2_") and data.truth is not None:
            t = data.truth.solution
            fig.axes[0].plot([t[0]], [t[1]], "r+", ms=12, mew=1.5,
                             label="true zero point and linear term")
            fig.axes[0].legend(loc="upper right", fontsize="small")
        path = os.path.join(outdir, name)
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)

    # Rebinned and smoothed spectrum.
    fig, ax = plt.subplots(figsize=(11, 4.5))
    ax.plot(res["bin_centres"], res["flux"], color="0.65", lw=0.6, label="rebinned (rebin2dspec)")
    f = res["smooth_factor"]
    ax.plot(res["smooth_wave"], res["smooth"], color="C0", lw=1.4,
            label=f"smoothed (vk_gsmooth) onto pixels of {f} bins")
    if data.truth is not None:
        w = res["bin_centres"]
        dl = float(np.median(np.diff(res["bin_edges"])))
        ax.plot(w, data.truth.object_spectrum(w) * dl, "r--", lw=1, label="true object spectrum")
    good = np.isfinite(res["flux"])
    lo, hi = np.percentile(np.asarray(res["flux"])[good], [0.5, 99.5])
    ax.set_ylim(min(0, lo), hi * 1.15)
    ax.set_xlabel("wavelength (A)")
    ax.set_ylabel("counts per bin")
    ax.set_title("extracted spectrum on a uniform wavelength grid")
    ax.legend(fontsize=9)
    fig.tight_layout()
    path = os.path.join(outdir, "5_spectrum.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)
    return written


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--output", "-o", default="demo-output",
                    help="folder for the raw FITS files (raw/), the products and the figures "
                         "(default demo-output)")
    ap.add_argument("--seed", type=int, default=20240, help="seed of the synthetic data set")
    ap.add_argument("--size", choices=sorted(pipeline.SIZES), default="default",
                    help="synthetic data size: " + ", ".join(
                        f"{k} {v[0]} x {v[1]} x {v[2]}" for k, v in pipeline.SIZES.items()))
    ap.add_argument("--nexp", type=int, help="number of synthetic exposures")
    ap.add_argument("--no-figures", action="store_true", help="skip the PNG figures")
    ap.add_argument("--quiet", action="store_true", help="no progress display")
    own = ap.add_argument_group("own data (.npy files)")
    own.add_argument("--frames")
    own.add_argument("--arc")
    own.add_argument("--lines")
    own.add_argument("--guess")
    own.add_argument("--halfwidth")
    own.add_argument("--cubic", type=float, default=0.0, help="fixed cubic coefficient (default 0)")
    own.add_argument("--grid", default="64,64,16", help="trials per axis (default 64,64,16)")
    own.add_argument("--aperture")
    own.add_argument("--sky")
    own.add_argument("--gain", type=float, default=1.0, help="gain, electrons per count (default 1)")
    own.add_argument("--rn", type=float, default=0.0, help="read noise, electrons (default 0)")
    args = ap.parse_args(argv)

    import slitkit
    where = slitkit.library_path() if hasattr(slitkit, "library_path") else "?"
    if args.frames:
        data = load_own(args)
        print(f"slitkit demo: your data, {data.frames.shape[0]} exposures of "
              f"{data.frames.shape[1]} x {data.frames.shape[2]}; library {where}")
    else:
        print(f"slitkit demo: synthetic data set '{args.size}', seed {args.seed}; library {where}")
        with pipeline.Step("making the synthetic data", quiet=args.quiet) as st:
            data = pipeline.make_dataset(seed=args.seed, size=args.size, nexp=args.nexp)
        n, r, c = data.frames.shape
        print(f"[0] data: {n} exposures of {r} rows x {c} columns (16-bit counts), bad-pixel mask, "
              f"arc frame drawn from {os.path.basename(data.lines)} (iraf-noao); gain {data.gain} "
              f"e-/count, read noise {data.rn} e-: {pipeline.seconds(st.elapsed)}")
    os.makedirs(args.output, exist_ok=True)
    res = pipeline.reduce(data, args.output, quiet=args.quiet)
    print(f"raw frames in {os.path.abspath(os.path.join(args.output, 'raw'))}/; products:")
    for p in res["products"]:
        print(f"  {os.path.basename(p)}")
    if not args.no_figures:
        paths = figures(data, res, args.output)
        print(f"figures written to {os.path.abspath(args.output)}/:")
        for p in paths:
            print(f"  {os.path.basename(p)}")
    total = sum(res["timings"].values())
    print(f"done: the steps took {pipeline.seconds(total)} in all")
    return res


if __name__ == "__main__":
    main()
