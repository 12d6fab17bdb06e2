"""``slitkit wavesol``: the wavelength solution of an arc frame (:func:`slitkit.wavesol.solve`)."""

import argparse
import contextlib
import os

from . import _common

__all__ = []  # private module

_DESCRIPTION = """\
Finds the wavelength solution of an arc-lamp exposure.

The arc (a 1-d spectrum, or a 2-d rectified frame, of which the median of
the central slit rows or of --rows is taken; the dispersion along NAXIS1
unless DISPAXIS or --dispersion-axis say 2)
is read from a FITS file. Its emission lines are found and matched with the
laboratory list given with --lines, from the rough set-up you know
(--center, the wavelength at the central pixel, and --dispersion, both
roughly: by default the centre to 3 % of the span and the dispersion to
10 %) or from a box of polynomial coefficients (--guess +- --halfwidth,
searched on a grid of --grid trials); the lines are identified and a
polynomial of degree --order is fitted with rejection of outliers
(slitkit.wavesol.solve does the same from Python).

A solution is printed only with evidence that it is right: enough lines
used and spread over the detector, far more lines matching the list than a
shifted list matches (over the detector and in each quarter of it), a
leave-one-out rms close to the fit's, a small formal uncertainty. Otherwise
the command fails (exit 1), saying what it found.

The solution is printed: the coefficients (constant term first, x the pixel
index from 0), the RMS in Angstrom and pixels, the number of lines used and
rejected, the pixels the used lines cover, the leave-one-out rms and the
formal uncertainty across the detector. With -o it is also written as JSON (read it back with
slitkit.wavesol.WavelengthSolution.load); with --plot, a figure with the
grid's scores, the arc with the identified lines labelled, and the residuals
against pixel. Outputs are written under a temporary name in their own
folder and renamed when complete; an existing output is refused without
--overwrite.

A guess range that does not hold the arc's solution is an error (exit 1),
not a solution."""

_EPILOG = """\
center and dispersion:
  C is the wavelength at the central pixel, (N - 1) / 2 of N pixels; D the
  wavelength per pixel there, negative when the wavelength falls with x
  (from a grating equation, the instrument's manual, or the CRVAL/CDELT of
  an earlier night). --dispersion-tolerance F (default 0.1) and
  --center-tolerance F (a fraction of the span, default 0.03) say how well
  you know them; departures from linear of up to 3 % of the span across
  the detector are searched without being given.

guess and halfwidth:
  Z,D,Q are the zero point (wavelength at pixel 0), the linear coefficient
  (wavelength per pixel; negative when the wavelength falls with x) and the
  quadratic coefficient. The grid has 64 x 64 x 16 trials across the range.
  --guess Z,D,Q,C also gives the cubic coefficient the search holds (an
  instrument's known distortion); the final fit of degree --order frees it.
  --grid I,J,K sets the trials along each coefficient.

negative numbers:
  write a value list that starts with a minus sign with '=', as in
  --guess=-3600,1.2,0 or --dispersion=-0.3 (a lone number such as
  --dispersion -0.3 works either way).

line lists:
  one line per row, the wavelength first, '#' comments; Debian's iraf-noao
  package installs lamp lists in /usr/lib/iraf/noao/lib/linelists/.

example:
  slitkit wavesol arc.fits --lines /usr/lib/iraf/noao/lib/linelists/thar.dat \\
      --center 6500 --dispersion 0.3 --rows 90:110 \\
      -o arc-solution.json --plot arc-solution.png
  or, from a box of coefficients:
  slitkit wavesol arc.fits --lines /usr/lib/iraf/noao/lib/linelists/thar.dat \\
      --guess 5000,0.3,0 --halfwidth 12,0.003,7e-7 --grid 64,64,16

exit status: 0 on success, 1 for a data error (the message names the file),
2 for a usage error."""


def _numbers(text, count, what):
    parts = text.split(",")
    try:
        values = [float(p) for p in parts]
    except ValueError:
        values = []
    if len(values) != count or not all(v == v and abs(v) != float("inf") for v in values):
        raise argparse.ArgumentTypeError(
            f"{what} takes {count} numbers separated by commas, " f"got {text!r}"
        )
    return values


def _triple(text):
    return _numbers(text, 3, "Z,D,Q")


def _guess(text):
    """Z,D,Q or Z,D,Q,C: the search's centre and the cubic term it holds."""
    return _numbers(text, 4 if text.count(",") == 3 else 3, "Z,D,Q[,C]")


def _grid(text):
    parts = text.split(",")
    try:
        values = [int(p) for p in parts]
    except ValueError:
        values = []
    if len(values) != 3 or min(values) < 1:
        raise argparse.ArgumentTypeError(f"--grid takes I,J,K, three positive counts, got {text!r}")
    return tuple(values)


def _fraction(text):
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not (0 < v < 1):
        raise argparse.ArgumentTypeError(f"takes a fraction between 0 and 1, got {text!r}")
    return v


def _number(text):
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not (v == v and abs(v) != float("inf")):
        raise argparse.ArgumentTypeError(f"takes a finite number, got {text!r}")
    return v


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
        "wavesol",
        help="wavelength solution of an arc frame",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("arc", metavar="ARC.fits", help="the arc exposure (FITS)")
    p.add_argument(
        "--lines",
        required=True,
        metavar="LIST",
        help="laboratory line list (text, wavelength in the first column)",
    )
    p.add_argument(
        "--center",
        type=_number,
        metavar="C",
        help="wavelength at the central pixel, roughly (with --dispersion)",
    )
    p.add_argument(
        "--dispersion", type=_number, metavar="D", help="wavelength per pixel at the centre, signed, roughly"
    )
    p.add_argument(
        "--dispersion-tolerance",
        type=_fraction,
        default=0.1,
        metavar="F",
        help="how far --dispersion may be off, a fraction (default 0.1)",
    )
    p.add_argument(
        "--center-tolerance",
        type=_fraction,
        default=0.03,
        metavar="F",
        help="how far --center may be off, a fraction of the span (default 0.03)",
    )
    p.add_argument(
        "--guess",
        type=_guess,
        metavar="Z,D,Q",
        help="instead of --center/--dispersion, the centre of a coefficient box: "
        "zero point, linear, quadratic coefficient (a fourth value, C, is the "
        "cubic coefficient held during the search; default 0)",
    )
    p.add_argument(
        "--halfwidth",
        type=_triple,
        metavar="Z,D,Q",
        help="half-width of the box in each coefficient (with --guess)",
    )
    p.add_argument(
        "--grid",
        type=_grid,
        default=(64, 64, 16),
        metavar="I,J,K",
        help="trials of the box's grid along each coefficient (default 64,64,16)",
    )
    p.add_argument(
        "--order",
        type=int,
        default=3,
        metavar="N",
        help="degree of the fitted polynomial, 1 to 9 (default 3)",
    )
    _common.add_dispersion_axis_option(p)
    p.add_argument(
        "--rows",
        type=_rows,
        metavar="A:B",
        help="slit rows of a 2-d frame to take the median of (default: the central fifth)",
    )
    _common.add_output_options(p, "write the solution as JSON", required=False, metavar="SOLUTION.json")
    _common.add_arc_options(p)
    p.set_defaults(func=run)
    return p


def run(args):
    """Runs the sub-command; returns the exit status (0). Data errors raise
    ValueError or OSError with a message naming the file."""
    import numpy as np

    from .. import wavesol
    from .._fits import read_image

    if not 1 <= args.order <= wavesol.MAX_ORDER:
        args.parser.error(f"--order must be between 1 and {wavesol.MAX_ORDER}, got {args.order}")
    rough = args.center is not None or args.dispersion is not None
    box = args.guess is not None or args.halfwidth is not None
    if rough == box:
        args.parser.error("give --center and --dispersion, or --guess and --halfwidth")
    if rough and (args.center is None or args.dispersion is None or args.dispersion == 0):
        args.parser.error("--center and --dispersion go together (and D is not 0)")
    if box and (args.guess is None or args.halfwidth is None):
        args.parser.error("--guess and --halfwidth go together")
    outputs = [p for p in (args.output, args.plot) if p is not None]
    if len(outputs) == 2 and os.path.abspath(outputs[0]) == os.path.abspath(outputs[1]):
        args.parser.error("-o and --plot name the same file")
    for path in outputs:
        _common.check_output(path, args.overwrite)
    lines = wavesol.read_linelist(args.lines)
    if np.unique(lines.wavelengths).size < 2:
        raise ValueError(
            f"{args.lines}: the list holds {np.unique(lines.wavelengths).size} "
            f"distinct wavelength; at least 2 are needed"
        )
    from ..longslit import orientation

    data, header = read_image(args.arc, args.hdu, ndims=(1, 2), what="arc")
    axis = orientation.resolve(args.dispersion_axis, header if data.ndim == 2 else None, args.arc)
    if data.ndim == 1 and args.rows is not None:
        raise ValueError(f"{args.arc}: --rows applies to a 2-d frame, but the arc is 1-d")
    if data.ndim == 2 and args.rows is not None and args.rows[1] > orientation.slit_length(data.shape, axis):
        raise ValueError(
            f"{args.arc}: --rows {args.rows[0]}:{args.rows[1]} exceeds the "
            f"frame's {orientation.slit_length(data.shape, axis)} rows"
        )
    with _common.progress(2, "wavesol", quiet=args.quiet, unit="step") as bar:
        try:
            arclines = wavesol.find_lines(
                data, rows=args.rows, dispersion_axis=axis if data.ndim == 2 else None
            )
            bar.update(1)
            if rough:
                sol = wavesol.solve(
                    arclines,
                    lines,
                    center=args.center,
                    dispersion=args.dispersion,
                    dispersion_tolerance=args.dispersion_tolerance,
                    center_tolerance=args.center_tolerance,
                    order=args.order,
                )
            else:
                sol = wavesol.solve(
                    arclines,
                    lines,
                    args.guess[:3],
                    args.halfwidth,
                    grid=args.grid,
                    order=args.order,
                    cubic=args.guess[3] if len(args.guess) > 3 else 0.0,
                )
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
    report = sol.summary()
    print(f"  {report[0]}, {len(arclines)} found")
    for text in report[1:]:
        print(f"  {text}")
    for path, what in ((args.output, "solution"), (args.plot, "figure")):
        if path is not None:
            print(f"  {what} written to {path}")
    return 0
