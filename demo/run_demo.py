#!/usr/bin/python3
"""slitkit demo: reduce a slit spectrum from raw exposures to a calibrated,
rebinned and smoothed spectrum.

By default the data set is synthetic, made in memory from a fixed seed. Your
own arrays enter as .npy files:

  --frames F.npy   exposures, shape (nexp, nrow, ncol), counts; rows along the
                   dispersion, columns along the slit
  --arc F.npy      arc-lamp frame (nrow, ncol), or an arc spectrum (nrow,)
                   that is already straight
  --shift F.npy    row offset of each raw pixel (nrow, ncol): raw row j of
                   column i holds spectral pixel j + shift[j, i]; default 0
  --lines F.txt    known arc-line wavelengths, one per line (default: the
                   built-in list)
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
    shift = load(args.shift, "--shift") if args.shift else np.zeros((nrow, ncol))
    if shift.shape != (nrow, ncol):
        raise SystemExit(f"run_demo: --shift must be ({nrow}, {ncol}), got {shift.shape}")
    lines = np.loadtxt(args.lines, ndmin=1, usecols=0) if args.lines else pipeline.LINE_LIST[:, 0]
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
    return pipeline.Dataset(frames=frames, arc=arc, shift=shift, lines=lines,
                            gain=args.gain, rn=args.rn,
                            guess=_floats(args.guess, 3, "--guess"), cubic=args.cubic,
                            halfwidth=_floats(args.halfwidth, 3, "--halfwidth"),
                            aperture=ap, sky=sky, grid=tuple(int(v) for v in _floats(args.grid, 3, "--grid")))


def figures(data, res, outdir):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise SystemExit("run_demo: the figures need matplotlib (Debian: python3-matplotlib, which "
                         "`make demo` installs); run with --no-figures to skip them")

    written = []
    nrow = data.frames.shape[1]
    # Raw exposure beside the combined and the straightened frames, a section
    # of rows, dispersion running left to right.
    r0, r1 = nrow // 3, nrow // 3 + min(nrow // 3, 400)
    raw = data.frames[0, r0:r1].T
    lo, hi = np.percentile(res["combined"][r0:r1], [2, 99.5])
    fig, axs = plt.subplots(3, 1, figsize=(11, 7.5), sharex=True)
    for ax, img, title in zip(axs, (raw, res["combined"][r0:r1].T, res["rectified"][r0:r1].T),
                              ("raw exposure 1 (cosmic rays, tilted sky lines)",
                               "combined: arrmedsigclip of all exposures",
                               "combined and rectified (rectify): sky lines straight")):
        ax.imshow(img, origin="lower", aspect="auto", cmap="gray", vmin=lo, vmax=hi,
                  extent=(r0, r1, 0, img.shape[0]))
        ax.set_title(title, fontsize=10)
        ax.set_ylabel("slit column")
    axs[-1].set_xlabel("spectral row")
    fig.tight_layout()
    path = os.path.join(outdir, "1_raw_vs_combined.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)

    # Score surface: the best score over the quadratic axis for every
    # (zero point, linear) pair.
    sc = np.array(res["scores"], dtype=np.float64)
    sc[~np.isfinite(sc) | ((sc == 0) & np.signbit(sc))] = np.nan
    surf = np.nanmin(sc, axis=2) if np.isfinite(sc).any() else sc[:, :, 0]
    ax0, ax1, _ = res["axes"]
    i, j, k = res["best_index"]
    fig, ax = plt.subplots(figsize=(7.5, 6))
    m = ax.pcolormesh(ax1, ax0, np.log10(surf), shading="nearest", cmap="viridis")
    fig.colorbar(m, ax=ax, label="log10 score (best over the quadratic term)")
    ax.plot(ax1[j], ax0[i], "wx", ms=12, mew=2.5, label=f"best trial ({i}, {j}, {k})")
    if data.truth is not None:
        t = data.truth.solution
        ax.plot(t[1], t[0], "r+", ms=14, mew=2, label="true solution")
    ax.set_xlabel("linear coefficient (A / pixel)")
    ax.set_ylabel("zero point (A)")
    ax.set_title("arclincorr score surface")
    ax.legend(loc="upper right", fontsize=9)
    fig.tight_layout()
    path = os.path.join(outdir, "2_wavelength_search.png")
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
    path = os.path.join(outdir, "3_spectrum.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)
    return written


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--output", "-o", default="demo-output", help="folder for the figures (default demo-output)")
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
    own.add_argument("--shift")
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
        print(f"[0] data: {n} exposures of {r} rows x {c} columns (float32), arc frame, "
              f"{len(data.lines)} listed lines; gain {data.gain} e-/count, read noise {data.rn} e-: "
              f"{st.elapsed:.2f} s")
    res = pipeline.reduce(data, quiet=args.quiet)
    if not args.no_figures:
        os.makedirs(args.output, exist_ok=True)
        paths = figures(data, res, args.output)
        print(f"figures written to {os.path.abspath(args.output)}/:")
        for p in paths:
            print(f"  {os.path.basename(p)}")
    total = sum(res["timings"].values())
    print(f"done: library steps took {total:.2f} s in all")
    return res


if __name__ == "__main__":
    main()
