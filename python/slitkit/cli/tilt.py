"""``slitkit tilt``: the slit's tilt measured from an arc (:func:`slitkit.longslit.measure_tilt`)."""

import argparse
import contextlib
import os

from . import _common

__all__ = []  # private module

_DESCRIPTION = """\
Measures the tilt of the slit's image from the lines of an arc exposure.

The arc is read from a FITS file; where its header has BIASSEC the overscan
is subtracted, where it has TRIMSEC or DATASEC only that section is kept,
and pixels at or above SATURATE are left out. The lines found near the
reference row are followed across the slit band by band, and a smooth
surface of the offset is fitted with rejection of bad traces
(slitkit.longslit.measure_tilt does the same from Python).

Convention: the raw pixel at (x along the dispersion, y along the slit)
holds spectral pixel x + offset(x, y); the offset is 0 on the reference row
(by default the slit's centre), the row on which a wavelength solution of
the straightened arc applies.

The output (-o) is a FITS file holding the offset of every pixel of the
trimmed frame, in the arc's own orientation, with the surface's
coefficients, its RMS and the numbers of lines and positions used in the
header (TLT* cards, read back by slitkit.longslit.TiltSolution.load), and
the LINES and TRACES tables. The RMS and the lines used are printed; with
--plot, a figure of the traced line centres on the fitted surface and the
residuals. Outputs are written under a temporary name in their own folder
and renamed when complete; an existing output is refused without
--overwrite, and an output that names the arc itself always (exit 2).

An arc without lines to trace (a bias or a flat given as the arc) is an
error (exit 1), not a flat surface."""

_EPILOG = """\
example:
  slitkit tilt raw/arc_001.fits -o tilt.fits --plot tilt.png
  slitkit tilt arc.fits --dispersion-axis 2 --reference-row 200 --degree 3,3 -o tilt.fits

exit status: 0 on success, 1 for a data error (the message names the file),
2 for a usage error."""


def _degree(text):
    try:
        dx, dy = (int(p) for p in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"--degree takes DX,DY, two whole numbers, got {text!r}") from None
    if dx < 0 or dy < 1:
        raise argparse.ArgumentTypeError(f"--degree DX,DY needs DX >= 0 and DY >= 1, got {text!r}")
    return dx, dy


def _positive(text):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"takes a positive number of pixels, got {text!r}")
    return value


def _same_file(a, b):
    """Whether two paths name one file (through links too)."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def add_parser(subparsers):
    """Registers the ``tilt`` sub-command on an argparse subparsers object."""
    p = subparsers.add_parser(
        "tilt",
        help="the slit's tilt measured from an arc",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("arc", metavar="ARC.fits", help="the arc exposure (FITS, raw or prepared)")
    _common.add_dispersion_axis_option(p)
    p.add_argument(
        "--reference-row",
        type=float,
        metavar="Y",
        help="slit row (pixels from 0 in the trimmed frame) where the offset is 0 "
        "(default: the slit's centre)",
    )
    p.add_argument(
        "--degree",
        type=_degree,
        default=(3, 2),
        metavar="DX,DY",
        help="the highest degree of the surface along the dispersion (the one the "
        "lines support is chosen by cross-validation) and its degree along the "
        "slit (default 3,2)",
    )
    p.add_argument(
        "--max-uncertainty",
        type=_positive,
        default=0.05,
        metavar="PX",
        help="the largest standard error of the surface accepted, RMS over the frame "
        "in pixels (default 0.05); a tilt known less well is an error",
    )
    _common.add_output_options(p, "the offset map (FITS)", metavar="TILT.fits")
    _common.add_arc_options(p)
    p.set_defaults(func=run)
    return p


def run(args):
    """Runs the sub-command; returns the exit status (0). Data errors raise
    ValueError or OSError with a message naming the file."""
    import numpy as np

    from .. import ccd
    from ..longslit import measure_tilt, plot_tilt

    outputs = [p for p in (args.output, args.plot) if p is not None]
    if len(outputs) == 2 and os.path.abspath(outputs[0]) == os.path.abspath(outputs[1]):
        args.parser.error("-o and --plot name the same file")
    for path, option in ((args.output, "-o"), (args.plot, "--plot")):
        if path is not None and _same_file(path, args.arc):
            args.parser.error(f"{option} {path} names the arc itself; the arc is never replaced")
    for path in outputs:
        _common.check_output(path, args.overwrite)
    with _common.progress(2, "tilt", quiet=args.quiet, unit="step") as bar:
        frame = ccd.prepare(args.arc, hdu=args.hdu, variance=False)
        bar.update(1)
        try:
            tilt = measure_tilt(
                frame,
                dispersion_axis=args.dispersion_axis,
                reference_row=args.reference_row,
                degree=args.degree,
                max_uncertainty=args.max_uncertainty,
            )
        except ValueError as e:
            msg = str(e)
            if msg.startswith("the frame"):
                msg = msg[len("the frame") :].lstrip(": ")
            raise ValueError(f"{args.arc}: {msg}") from None
        bar.update(1)
    fig = plot_tilt(tilt) if args.plot is not None else None
    header = frame.meta.copy()
    header.add_history(f"slitkit tilt {os.path.basename(args.arc)}")
    # Both outputs are complete under their temporary names before either is renamed.
    with contextlib.ExitStack() as stack:
        tmp = stack.enter_context(_common.atomic_output(args.output, args.overwrite))
        tilt.to_hdulist(header).writeto(tmp, overwrite=True)
        if fig is not None:
            ext = os.path.splitext(args.plot)[1].lstrip(".").lower() or "png"
            tmp = stack.enter_context(_common.atomic_output(args.plot, args.overwrite))
            try:
                fig.savefig(tmp, format=ext, dpi=100)
            except ValueError as e:
                raise ValueError(f"{args.plot}: cannot write the figure ({e})") from None
    off = tilt.offsets()
    used = tilt.lines[tilt.lines["used"]]
    print(
        f"{args.arc}: tilt over {tilt.nx} x {tilt.ny} pixels (dispersion x slit, "
        f"dispersion axis {tilt.dispersion_axis}), reference row {tilt.reference_row:g}"
    )
    print(
        f"  rms {tilt.rms:.3g} px over {used.size} lines ({int(tilt.traces['used'].sum())} "
        f"positions; {tilt.lines.size - used.size} lines rejected); surface degree "
        f"{tilt.degree[0]},{tilt.degree[1]}, standard error {tilt.uncertainty:.2g} px; offsets "
        f"{float(np.min(off)):+.3f} to {float(np.max(off)):+.3f} px"
    )
    xs = [f"{x:.1f}" for x in used["reference"]]
    for k in range(0, len(xs), 10):
        print(("  lines at x = " if k == 0 else "                ") + " ".join(xs[k : k + 10]))
    for path, what in ((args.output, "offset map"), (args.plot, "figure")):
        if path is not None:
            print(f"  {what} written to {path}")
    return 0
