"""``slitkit reduce``: a long-slit night from raw frames to the object's
spectrum (:func:`slitkit.reduce.reduce_night`)."""

import argparse
import os
import sys

from .. import _checks
from . import _common
from .combine import _option, _whole

__all__ = []  # private module

DESCRIPTION = """\
Reduce a long-slit night in one command: master bias and flat, the slit's
tilt and the wavelength solution from the arc, the science exposures
combined with their variance, the sky fitted in wavelength space around the
traced object, and the object's spectrum extracted (optimal or boxcar) onto a
linear wavelength grid, written as a FITS table with its uncertainty and
mask that specutils' Spectrum1D.read reads.

Every group of frames has its own option, so no list is ambiguous. Gain and
read noise come from the headers (GAIN, RDNOISE and the other names
'slitkit combine' reads) unless given.
"""

EPILOG = """\
example:
  slitkit reduce --bias raw/bias_*.fits --flat raw/flat_*.fits --arc raw/arc_001.fits \\
      --lines /usr/lib/iraf/noao/lib/linelists/henear.dat --center 6300 --dispersion 1.25 \\
      --science raw/sci_*.fits -o spectrum.fits --products products/

exit status: 0 done, 1 a problem with the data (one line naming the frame and
the step; nothing written), 2 a usage error.
"""


def _triple(text):
    try:
        vals = [float(v) for v in text.split(",")]
    except ValueError:
        vals = []
    if len(vals) != 3:
        raise argparse.ArgumentTypeError(f"expected Z,D,Q (three numbers), got {text!r}")
    return vals


def add_parser(subparsers):
    p = subparsers.add_parser(
        "reduce",
        help="reduce a long-slit night to the object's spectrum",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    for name, what in (
        ("bias", "bias frames"),
        ("flat", "flat fields"),
        ("arc", "arc frames"),
        ("science", "science exposures"),
    ):
        p.add_argument(
            f"--{name}",
            nargs="+",
            required=True,
            metavar="FILE",
            help=f"the raw {what}",
        )
    p.add_argument("--lines", required=True, metavar="LIST", help="the arc's line list")
    p.add_argument("--center", type=float, metavar="A", help="wavelength at the detector's middle")
    p.add_argument(
        "--dispersion",
        type=float,
        metavar="A/PX",
        help="dispersion (negative when the wavelength falls with the pixel)",
    )
    p.add_argument("--guess", type=_triple, metavar="Z,D,Q", help="centre of the solution search")
    p.add_argument("--halfwidth", type=_triple, metavar="Z,D,Q", help="half-width of the search")
    _common.add_output_options(p, "the spectrum, FITS", metavar="SPECTRUM.fits")
    p.add_argument(
        "--extraction",
        choices=("optimal", "boxcar"),
        default="optimal",
        help="extraction written (default optimal)",
    )
    p.add_argument(
        "--dispersion-axis",
        type=int,
        choices=(1, 2),
        metavar="N",
        help="1 along NAXIS1, 2 along NAXIS2 (default the DISPAXIS card, else 1)",
    )
    p.add_argument("--object", type=float, metavar="Y", help="the object's slit pixel (from 0)")
    p.add_argument("--start", type=float, metavar="A", help="first bin's lower edge")
    p.add_argument("--step", type=float, metavar="A", help="bin width")
    p.add_argument("--gain", type=float, metavar="G", help="gain, electrons per count")
    p.add_argument("--rn", type=float, metavar="R", help="read noise, electrons")
    p.add_argument(
        "--products",
        metavar="DIR",
        help="also write into DIR (made if missing): master_bias.fits, "
        "master_flat.fits, science.fits (the combined frame and its VARIANCE), "
        "tilt.fits, wavemap.fits (the wavelength of every pixel of the trimmed "
        "frame, its edges in LOWER and UPPER), trace.fits, sky.fits, "
        "sky_subtracted.fits and the figures quicklook_frame.png and "
        "quicklook_spectrum.png",
    )
    p.add_argument(
        "--per-angstrom",
        action="store_true",
        help="write the flux per Angstrom (default: counts per bin of the mean exposure, the "
        "combined frame's unit)",
    )
    p.add_argument(
        "--threads",
        type=_option(_checks.check_threads, _whole),
        default=4,
        metavar="N",
        help="threads the night may use (default 4, at most the CPUs); the results do not depend on it",
    )
    p.add_argument(
        "--vacuum",
        action="store_true",
        help="the line list's wavelengths are in vacuum (default air, as iraf-noao's lists)",
    )
    p.set_defaults(func=run)
    return p


#: The files --products writes.
PRODUCTS = (
    "master_bias.fits",
    "master_flat.fits",
    "science.fits",
    "wavemap.fits",
    "sky.fits",
    "sky_subtracted.fits",
    "trace.fits",
    "tilt.fits",
    "quicklook_frame.png",
    "quicklook_spectrum.png",
)


def _products(folder, r, overwrite):
    import numpy as np
    from astropy.io import fits

    os.makedirs(folder, exist_ok=True)
    items = {
        "master_bias.fits": [fits.PrimaryHDU(np.asarray(r.bias.data, np.float32))],
        "master_flat.fits": [fits.PrimaryHDU(np.asarray(r.flat.data, np.float32))],
        "science.fits": [
            fits.PrimaryHDU(np.asarray(r.science.data, np.float32)),
            fits.ImageHDU(np.asarray(r.science.uncertainty.array, np.float32), name="VARIANCE"),
        ],
        "wavemap.fits": [
            fits.PrimaryHDU(r.wavemap.centre),
            fits.ImageHDU(r.wavemap.lower, name="LOWER"),
            fits.ImageHDU(r.wavemap.upper, name="UPPER"),
        ],
        "sky.fits": [
            fits.PrimaryHDU(np.asarray(r.sky.sky, np.float32)),
            fits.ImageHDU(np.asarray(r.sky.variance, np.float32), name="VARIANCE"),
        ],
        "sky_subtracted.fits": [
            fits.PrimaryHDU(np.asarray(r.subtracted, np.float32)),
            fits.ImageHDU(np.asarray(r.subtracted_variance, np.float32), name="VARIANCE"),
        ],
    }
    tr = r.trace
    items["trace.fits"] = [
        fits.PrimaryHDU(),
        fits.BinTableHDU.from_columns(
            [
                fits.Column(name="x", format="J", array=np.arange(tr.centre.size)),
                fits.Column(name="centre", format="D", array=tr.centre),
            ],
            name="TRACE",
        ),
    ]
    items["trace.fits"][1].header["FWHM"] = (float(tr.fwhm), "along the slit, px")
    items["trace.fits"][1].header["RMS"] = (
        float(tr.rms),
        "of the measured centres, px",
    )
    from .. import quicklook

    figures = {
        "quicklook_frame.png": quicklook.plot_frame(r),
        "quicklook_spectrum.png": quicklook.plot_spectrum(r),
    }
    names = list(items) + ["tilt.fits"] + list(figures)
    for name in names:
        _common.check_output(os.path.join(folder, name), overwrite)
    for name, hdus in items.items():
        with _common.atomic_output(os.path.join(folder, name), overwrite) as tmp:
            fits.HDUList(hdus).writeto(tmp, overwrite=True)
    with _common.atomic_output(os.path.join(folder, "tilt.fits"), overwrite) as tmp:
        if hasattr(r.tilt, "save"):
            r.tilt.save(tmp, overwrite=True)
        else:
            fits.PrimaryHDU(np.asarray(r.tilt, np.float64)).writeto(tmp, overwrite=True)
    for name, fig in figures.items():
        with _common.atomic_output(os.path.join(folder, name), overwrite) as tmp:
            fig.savefig(tmp, format="png", dpi=110)


def run(args):
    from ..reduce import reduce_night
    from ..spectrum import write_spectrum

    if args.guess is None and (args.center is None or args.dispersion is None):
        args.parser.error("give --center and --dispersion, or --guess and --halfwidth")
    if (args.guess is None) != (args.halfwidth is None):
        args.parser.error("--guess and --halfwidth go together")
    _common.check_output(args.output, args.overwrite)
    if args.products:
        # every product refused before the work, as the spectrum is
        if os.path.exists(args.products) and not os.path.isdir(args.products):
            raise OSError(f"{args.products}: --products must be a folder")
        if os.path.isdir(args.products):
            for name in PRODUCTS:
                _common.check_output(os.path.join(args.products, name), args.overwrite)
    quiet = args.quiet

    def progress(step):
        if not quiet:
            print(f"slitkit reduce: {step}", file=sys.stderr, flush=True)

    # the warnings of the night (astropy's about header cards, the extraction's
    # doubts) in one line once it is done
    with _common.astropy_warnings_summarised("slitkit reduce"):
        r = reduce_night(
            args.bias,
            args.flat,
            args.arc,
            args.science,
            args.lines,
            center=args.center,
            dispersion=args.dispersion,
            guess=args.guess,
            halfwidth=args.halfwidth,
            extraction=args.extraction,
            dispersion_axis=args.dispersion_axis,
            object_position=args.object,
            start=args.start,
            step=args.step,
            gain=args.gain,
            rn=args.rn,
            progress=progress,
            threads=args.threads,
        )
    if args.products:
        _products(args.products, r, args.overwrite)
    write_spectrum(
        args.output,
        r.spectrum,
        header=r.header,
        medium="vacuum" if args.vacuum else "air",
        per_angstrom=args.per_angstrom,
        overwrite=args.overwrite,
    )
    return 0
