"""``slitkit wavesol``: the wavelength solution of an arc frame (:func:`slitkit.wavesol.solve`)."""

import argparse
import contextlib
import os

from . import _common
from ._common import _hdu

__all__ = []  # private module

_DESCRIPTION = """\
Finds the wavelength solution of an arc-lamp exposure.

The arc (a 1-d spectrum, or a 2-d rectified frame, of which the median of
the central slit rows or of --rows is taken; the dispersion along NAXIS1
unless DISPAXIS or --dispersion-axis say 2)
is read from a FITS file. Its emission lines are found, a grid of trial
solutions around --guess +- --halfwidth is scored against the laboratory
list given with --lines, the lines are identified and a polynomial of degree
--order is fitted with iterative rejection of outliers
(slitkit.wavesol.solve does the same from Python).

The solution is printed: the coefficients (constant term first, x the pixel
index from 0), the RMS in Angstrom and pixels, and the number of lines used
and rejected. With -o it is also written as JSON (read it back with
slitkit.wavesol.WavelengthSolution.load); with --plot, a figure with the
grid's scores, the arc with the identified lines labelled, and the residuals
against pixel. Outputs are written under a temporary name in their own
folder and renamed when complete; an existing output is refused without
--overwrite.

A guess range that does not hold the arc's solution is an error (exit 1),
not a solution."""

_EPILOG = """\
guess and halfwidth:
  Z,D,Q are the zero point (wavelength at pixel 0), the linear coefficient
  (wavelength per pixel; negative when the wavelength falls with x) and the
  quadratic coefficient. The grid has 64 x 64 x 16 trials across the range.
  --guess Z,D,Q,C also gives the cubic coefficient the search holds (an
  instrument's known distortion); the final fit of degree --order frees it.

line lists:
  one line per row, the wavelength first, '#' comments; Debian's iraf-noao
  package installs lamp lists in /usr/lib/iraf/noao/lib/linelists/.

example:
  slitkit wavesol arc.fits --lines /usr/lib/iraf/noao/lib/linelists/thar.dat \\
      --guess 5000,0.3,0 --halfwidth 12,0.003,7e-7 --rows 90:110 \\
      -o arc-solution.json --plot arc-solution.png

exit status: 0 on success, 1 for a data error (the message names the file),
2 for a usage error."""


def _numbers(text, count, what):
    parts = text.split(",")
    try:
        values = [float(p) for p in parts]
    except ValueError:
        values = []
    if len(values) != count or not all(v == v and abs(v) != float("inf") for v in values):
        raise argparse.ArgumentTypeError(f"{what} takes {count} numbers separated by commas, "
                                         f"got {text!r}")
    return values


def _triple(text):
    return _numbers(text, 3, "Z,D,Q")


def _guess(text):
    """Z,D,Q or Z,D,Q,C: the search's centre and the cubic term it holds."""
    return _numbers(text, 4 if text.count(",") == 3 else 3, "Z,D,Q[,C]")


def _rows(text):
    try:
        a, b = (int(p) for p in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"--rows takes A:B, two row numbers, got {text!r}") from None
    if not 0 <= a < b:
        raise argparse.ArgumentTypeError(f"--rows A:B needs 0 <= A < B, got {text!r}")
    return a, b


def add_parser(subparsers):
    """Registers the ``wavesol`` sub-command on an argparse subparsers object."""
    p = subparsers.add_parser(
        "wavesol", help="wavelength solution of an arc frame", description=_DESCRIPTION,
        epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("arc", metavar="ARC.fits", help="the arc exposure (FITS)")
    p.add_argument("--lines", required=True, metavar="LIST",
                   help="laboratory line list (text, wavelength in the first column)")
    p.add_argument("--guess", required=True, type=_guess, metavar="Z,D,Q",
                   help="centre of the search: zero point, linear, quadratic coefficient "
                        "(a fourth value, C, is the cubic coefficient held during the "
                        "search; default 0)")
    p.add_argument("--halfwidth", required=True, type=_triple, metavar="Z,D,Q",
                   help="half-width of the search in each coefficient")
    p.add_argument("--order", type=int, default=3, metavar="N",
                   help="degree of the fitted polynomial (default 3)")
    _common.add_dispersion_axis_option(p)
    p.add_argument("--rows", type=_rows, metavar="A:B",
                   help="slit rows of a 2-d frame to take the median of (default: the central fifth)")
    _common.add_output_options(p, "write the solution as JSON", required=False,
                           metavar="SOLUTION.json")
    p.add_argument("--plot", metavar="FILE.png",
                   help="write the figure (format from the extension)")
    p.add_argument("--hdu", type=_hdu, metavar="N|NAME",
                   help="HDU of the arc, a number or an EXTNAME (default: the first with an image)")
    p.set_defaults(func=run)
    return p


def run(args):
    """Runs the sub-command; returns the exit status (0). Data errors raise
    ValueError or OSError with a message naming the file."""
    import numpy as np

    from .. import wavesol
    from .._fits import read_image

    if args.order < 1:
        args.parser.error(f"--order must be at least 1, got {args.order}")
    outputs = [p for p in (args.output, args.plot) if p is not None]
    if len(outputs) == 2 and os.path.abspath(outputs[0]) == os.path.abspath(outputs[1]):
        args.parser.error("-o and --plot name the same file")
    for path in outputs:
        _common.check_output(path, args.overwrite)
    lines = wavesol.read_linelist(args.lines)
    from ..longslit import orientation
    data, header = read_image(args.arc, args.hdu, ndims=(1, 2), what="arc")
    axis = orientation.resolve(args.dispersion_axis, header if data.ndim == 2 else None, args.arc)
    if data.ndim == 1 and args.rows is not None:
        raise ValueError(f"{args.arc}: --rows applies to a 2-d frame, but the arc is 1-d")
    if data.ndim == 2 and args.rows is not None and \
            args.rows[1] > orientation.slit_length(data.shape, axis):
        raise ValueError(f"{args.arc}: --rows {args.rows[0]}:{args.rows[1]} exceeds the "
                         f"frame's {orientation.slit_length(data.shape, axis)} rows")
    if not np.all(np.isfinite(data)):
        bad = int(np.count_nonzero(~np.isfinite(data)))
        raise ValueError(f"{args.arc}: the arc holds {bad} values that are not finite")
    with _common.progress(2, "wavesol", quiet=args.quiet, unit="step") as bar:
        try:
            arclines = wavesol.find_lines(data, rows=args.rows,
                                          dispersion_axis=axis if data.ndim == 2 else None)
            bar.update(1)
            sol = wavesol.solve(arclines, lines, args.guess[:3], args.halfwidth, order=args.order,
                                cubic=args.guess[3] if len(args.guess) > 3 else 0.0)
            bar.update(1)
        except ValueError as e:
            raise ValueError(f"{args.arc}: {e}") from None
    fig = None
    if args.plot is not None:
        fig = wavesol.plot_summary(sol, arclines.spectrum)
    # Both outputs are complete under their temporary names before either is renamed.
    with contextlib.ExitStack() as stack:
        if args.output is not None:
            sol.save(stack.enter_context(_common.atomic_output(args.output, args.overwrite)))
        if fig is not None:
            ext = os.path.splitext(args.plot)[1].lstrip(".").lower() or "png"
            tmp = stack.enter_context(_common.atomic_output(args.plot, args.overwrite))
            try:
                fig.savefig(tmp, format=ext, dpi=110)
            except ValueError as e:
                raise ValueError(f"{args.plot}: cannot write the figure ({e})") from None
    coef = " ".join(f"{c:.12g}" for c in sol.coefficients)
    print(f"{args.arc}: wavelength = sum c[k] x**k, x = pixel from 0, c = {coef}")
    print(f"  rms {sol.rms:.4g} A = {sol.rms_pixels:.3g} px; {sol.used.size} lines used, "
          f"{sol.rejected.size} rejected, {len(arclines)} found")
    for path, what in ((args.output, "solution"), (args.plot, "figure")):
        if path is not None:
            print(f"  {what} written to {path}")
    return 0
