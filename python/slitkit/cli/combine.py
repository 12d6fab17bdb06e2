"""``slitkit combine``: combine exposures into one frame (:func:`slitkit.combine`)."""

import argparse

from . import _common
from ._common import _hdu

__all__ = []  # private module

DESCRIPTION = """\
Combine exposures of one 2-d shape (FITS files) into one frame and write it,
with its mask (HDU MASK) and, for --method weighted, its variance (HDU
UNCERT), as a FITS file that astropy's CCDData.read reads back.

The frames are read in blocks of rows, so that the buffers stay within
--mem-limit; the result is bit for bit that of one library call on the
whole stack. Integer frames are scaled by their BZERO and BSCALE exactly.

methods:
  sigclip   sigma-clipped median (arrmedsigclip): the clipping width comes
            from the median through the noise model of --gain and --rn
  sigmask   the same with masks (arrmedsigmask): a value starts masked where
            its file's MASK HDU or --bad-pixel-mask is set; rejected values
            stay rejected
  weighted  weighted mean after one clipping pass against each value's own
            variance (arrmedsclipwgt): the file's UNCERT HDU if it has one,
            else max(data, 0)/gain + (rn/gain)**2

Gain and read noise are taken from --gain/--rn, else from each frame's
header (GAIN, EGAIN, CCDGAIN; RDNOISE, READNOIS, RON, RDNOISE1, READNOISE),
which must agree; there is no default.
"""

EPILOG = """\
examples:
  slitkit combine -o night/combined.fits night/raw/obj_*.fits
  slitkit combine -o comb.fits --method sigmask --bad-pixel-mask bpm.fits \\
      --gain 1.6 --rn 4.5 --sigma 3,4 --mem-limit 512M --threads 4 raw/*.fits

exit status: 0 done, 1 a problem with a file (one line on stderr naming it;
nothing written), 2 a usage error.
"""


def _sigma(text):
    try:
        vals = [float(v) for v in text.split(",")]
    except ValueError:
        vals = []
    if len(vals) not in (1, 2) or not all(v == v for v in vals):
        raise argparse.ArgumentTypeError(f"expected LO or LO,HI (numbers), got {text!r}")
    return tuple(vals) if len(vals) == 2 else (vals[0], vals[0])


def _positive_int(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return n


def add_parser(subparsers):
    p = subparsers.add_parser("combine", help="combine exposures (FITS files) into one frame",
                              description=DESCRIPTION, epilog=EPILOG,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("frames", nargs="+", metavar="FRAME.fits", help="the exposures, at least one")
    _common.add_output_options(p, "the combined frame, FITS")
    p.add_argument("--method", choices=("sigclip", "sigmask", "weighted"), default="sigclip",
                   help="how to combine (default sigclip)")
    p.add_argument("--gain", type=float, metavar="G", help="gain, electrons per count")
    p.add_argument("--rn", type=float, metavar="R", help="read noise, electrons")
    p.add_argument("--sigma", type=_sigma, default=(3.0, 3.0), metavar="LO[,HI]",
                   help="rejection limits in sigma below and above (default 3); one value for "
                        "--method weighted")
    p.add_argument("--maxiter", type=int, default=10, metavar="N",
                   help="largest number of clipping passes (default 10)")
    p.add_argument("--hdu", type=_hdu, metavar="N|NAME",
                   help="HDU of each frame, number or EXTNAME (default: the first with an image)")
    p.add_argument("--bad-pixel-mask", metavar="FILE",
                   help="FITS mask for every frame, nonzero = bad (sigmask, weighted)")
    p.add_argument("--mem-limit", type=_common.parse_size, default="1G", metavar="SIZE",
                   help="memory for the row blocks, e.g. 512M, 2G (default 1G)")
    p.add_argument("--threads", type=_positive_int, default=1, metavar="N",
                   help="threads of the library calls (default 1)")
    p.set_defaults(func=run)
    return p


def run(args):
    from .._combine import combine
    lo, hi = args.sigma
    if args.method == "weighted" and lo != hi:
        args.parser.error("--method weighted takes one --sigma value")
    if args.bad_pixel_mask and args.method == "sigclip":
        args.parser.error("--bad-pixel-mask needs --method sigmask or weighted")
    _common.check_output(args.output, args.overwrite)
    with _common.progress(0, "combining", quiet=args.quiet, unit="row") as bar:
        def step(done, total):
            bar.total = total
            bar.update(done - step.done)
            step.done = done
        step.done = 0
        ccd = combine(args.frames, args.method, hdu=args.hdu, gain=args.gain, rn=args.rn,
                      sigma=(lo, hi) if args.method != "weighted" else lo, maxiter=args.maxiter,
                      bad_pixel_mask=args.bad_pixel_mask, mem_limit=args.mem_limit,
                      threads=args.threads, progress=step)
    with _common.atomic_output(args.output, args.overwrite) as tmp:
        ccd.write(tmp, format="fits", hdu_mask="MASK", hdu_uncertainty="UNCERT", overwrite=True)
    return 0
