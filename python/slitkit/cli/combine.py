"""``slitkit combine``: combine exposures into one frame (:func:`slitkit.combine`)."""

import argparse

from .. import _checks
from . import _common
from ._common import _hdu

__all__ = []  # private module

_CLIP = _checks.CLIP_DEFAULTS

DESCRIPTION = """\
Combine exposures of one 2-d shape (FITS files) into one frame and write it,
with its mask (HDU MASK) and, for --method weighted, its variance (HDU
UNCERT), as a FITS file that astropy's CCDData.read reads back.

The frames are read in blocks of rows, so that the buffers stay within
--mem-limit; the result is bit for bit that of library calls on the whole
stack. Integer frames are scaled by their BZERO and BSCALE exactly.

methods:
  sigclip   sigma-clipped median (arrmedsigclip): the clipping width comes
            from the median through the noise model of --gain and --rn; the
            files' MASK and UNCERT HDUs are not read
  sigmask   the same with masks (arrmedsigmask): a value starts masked where
            its file's MASK HDU or --bad-pixel-mask is set; rejected values
            stay rejected
  weighted  weighted mean after one clipping pass against each value's own
            variance (arrmedsclipwgt): the file's UNCERT HDU if it has one,
            else max(data, 0)/gain + (rn/gain)**2

Missing values take no part: BLANK, NaN, infinities, magnitudes above 1e30
(and, for sigmask and weighted, masked values) are not handed to the
kernels, so each pixel is the method applied to the values that exist
there, bit for bit; a pixel without any is masked in the output. Pixels
without missing values are the kernels' results on the whole column.

Frames at different levels (a lamp that drifted, twilight flats, exposures
of different length) are brought to the first frame's level before they are
clipped: --scale multiplies each frame, --zero then adds an offset. Each
takes none, median, mean or mode (of the values that exist, in --region if
given), a header keyword such as EXPTIME (!KEY for one named like a
statistic), or numbers, one per frame (used as given: factors, offsets).
The factors and offsets go into HISTORY cards.

Gain and read noise are taken from --gain/--rn, else from each frame's
header (GAIN, EGAIN, CCDGAIN; RDNOISE, READNOIS, RON, RDNOISE1, READNOISE),
which must agree; there is no default. They describe the frames as stored:
scaled frames carry the gain gain/factor and the read noise in electrons
(for weighted, each frame exactly; for the clipped medians, with the mean
factor and offset of the stack, as HISTORY records).

The output is never one of the inputs: an -o naming an input file, through
any path, hard link or symbolic link, is refused with or without
--overwrite, before any work. With --overwrite, an output that is a symbolic
link to another file is replaced by the new file (the link, not its target).
"""

EPILOG = """\
examples:
  slitkit combine -o night/combined.fits night/raw/obj_*.fits
  slitkit combine -o comb.fits --method sigmask --bad-pixel-mask bpm.fits \\
      --gain 1.6 --rn 4.5 --sigma 3,4 --mem-limit 512M --threads 4 raw/*.fits
  slitkit combine -o flat.fits --method sigmask --scale median \\
      --region '[100:900,200:1800]' raw/flat_*.fits

Warnings (astropy's about non-standard header cards; header cards FITS
cannot hold, left out of the output's header) are told in one line on
stderr when the combine succeeds.

exit status: 0 done, 1 a problem with a file (one line on stderr naming it;
nothing written), 2 a usage error (one line naming the option), 130 on
SIGINT and 143 on SIGTERM (nothing written).
"""


def _option(check, parse=float):
    """An argparse type= from one of the workflow's argument rules: the text
    parsed by `parse`, then checked; a refusal is a usage error naming the
    option's rule."""

    def convert(text):
        try:
            return check(parse(text))
        except (TypeError, ValueError) as exc:
            rule = str(exc).rsplit(", got ", 1)[0]
            raise argparse.ArgumentTypeError(f"{rule}, got {text!r}") from None

    convert.__name__ = check.__name__
    return convert


def _whole(text):
    try:
        return int(text)
    except ValueError:
        raise ValueError("expected a whole number") from None


def _numbers(text):
    try:
        return [float(v) for v in text.split(",")]
    except ValueError:
        raise ValueError("expected numbers separated by commas") from None


def _sigma_text(text):
    return tuple(_numbers(text))


def _level(text):
    """none, a statistic or a keyword as given; numbers as a list."""
    try:
        return _numbers(text)
    except ValueError:
        return text


def add_parser(subparsers):
    from .. import _combine as c

    p = subparsers.add_parser(
        "combine",
        help="combine exposures (FITS files) into one frame",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("frames", nargs="+", metavar="FRAME.fits", help="the exposures, at least one")
    _common.add_output_options(p, "the combined frame, FITS; never one of the inputs")
    p.add_argument(
        "--method",
        choices=("sigclip", "sigmask", "weighted"),
        default="sigclip",
        help="how to combine (default sigclip)",
    )
    p.add_argument(
        "--gain", type=_option(c.check_gain), metavar="G", help="gain, electrons per count (above 0)"
    )
    p.add_argument(
        "--rn", type=_option(c.check_read_noise), metavar="R", help="read noise, electrons (at least 0)"
    )
    p.add_argument(
        "--sigma",
        type=_option(c.check_sigma, _sigma_text),
        default=(_CLIP.sigrejlo, _CLIP.sigrejhi),
        metavar="LO[,HI]",
        help=f"rejection limits in sigma below and above, at least 0 or inf (default "
        f"{_CLIP.sigrejlo:g}); one value for --method weighted",
    )
    p.add_argument(
        "--maxiter",
        type=_option(lambda v: c.check_integer(v, "maxiter"), _whole),
        default=_CLIP.maxiter,
        metavar="N",
        help="largest number of clipping passes (default %(default)s)",
    )
    p.add_argument(
        "--scale",
        type=_level,
        metavar="HOW",
        help="multiply each frame before clipping: none, median, mean, mode, a header "
        "keyword (EXPTIME) or factors N,N,... (default none)",
    )
    p.add_argument(
        "--zero",
        type=_level,
        metavar="HOW",
        help="then add an offset to each frame: none, median, mean, mode, a header "
        "keyword or offsets N,N,... (write --zero=-5,0,3 for numbers that "
        "start with a minus; default none)",
    )
    p.add_argument(
        "--region",
        metavar="[X1:X2,Y1:Y2]",
        help="where --scale and --zero measure a statistic (1-based, inclusive; " "default the whole frame)",
    )
    p.add_argument(
        "--weight",
        type=_option(lambda v: v, _numbers),
        metavar="W,W,...",
        help="one weight per frame for --method weighted (at least 0, one above 0; " "default ones)",
    )
    p.add_argument(
        "--hdu",
        type=_option(c.check_hdu, _hdu),
        metavar="N|NAME",
        help="HDU of each frame, number or EXTNAME (default: the first with an image)",
    )
    p.add_argument(
        "--bad-pixel-mask",
        metavar="FILE",
        help="FITS mask for every frame, nonzero = bad (sigmask, weighted)",
    )
    p.add_argument(
        "--mem-limit",
        type=_common.parse_size,
        default="1G",
        metavar="SIZE",
        help="memory for the row blocks, e.g. 512M, 2G (default 1G)",
    )
    p.add_argument(
        "--threads",
        type=_option(_checks.check_threads, _whole),
        default=1,
        metavar="N",
        help="threads of the library calls (default 1)",
    )
    p.set_defaults(func=run)
    return p


def run(args):
    from .._combine import _combine_frames, _write_combined

    lo, hi = args.sigma
    if not args.output:
        args.parser.error("argument -o/--output: an empty name")
    if args.method == "weighted" and lo != hi:
        args.parser.error("--method weighted takes one --sigma value")
    if args.bad_pixel_mask and args.method == "sigclip":
        args.parser.error("--bad-pixel-mask needs --method sigmask or weighted")
    if args.weight is not None and args.method != "weighted":
        args.parser.error("--weight needs --method weighted")
    if args.region is not None and not {"median", "mean", "mode"} & {
        str(v).lower() for v in (args.scale, args.zero)
    }:
        args.parser.error("--region needs --scale or --zero median, mean or mode")
    inputs = list(args.frames) + ([args.bad_pixel_mask] if args.bad_pixel_mask else [])
    with _common.astropy_warnings_summarised("slitkit combine"), _common.atomic_output(
        args.output, args.overwrite, inputs
    ) as tmp:
        with _common.progress(0, "combining", quiet=args.quiet, unit="row") as bar:

            def step(done, total):
                bar.total = total
                bar.update(done - step.done)
                step.done = done

            step.done = 0
            out = _combine_frames(
                args.frames,
                args.method,
                hdu=args.hdu,
                gain=args.gain,
                rn=args.rn,
                sigma=(lo, hi) if args.method != "weighted" else lo,
                maxiter=args.maxiter,
                bad_pixel_mask=args.bad_pixel_mask,
                weight=args.weight,
                scale=args.scale,
                zero=args.zero,
                region=args.region,
                return_rejections=False,
                mem_limit=args.mem_limit,
                threads=args.threads,
                progress=step,
            )
        _write_combined(out, tmp)
    return 0
