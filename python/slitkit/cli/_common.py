"""What the sub-commands share: the output options, the progress display,
the ``type=`` of an ``--hdu`` and of a size option, and the atomic output
(see :mod:`slitkit.cli`)."""

import contextlib
import sys
import time
import warnings

from .._output import atomic_output, check_output  # noqa: F401 (shared with sub-commands)
from .._sizes import parse_size  # noqa: F401 (type= of a size option)

__all__ = []  # private module; slitkit.cli hands the helpers on


def _hdu(text):
    return int(text) if text.lstrip("-").isdigit() else text


def add_arc_options(parser):
    """``--plot`` (the command's figure) and ``--hdu`` (the HDU of the arc),
    shared by the commands that read one arc frame."""
    parser.add_argument("--plot", metavar="FILE.png", help="write the figure (format from the extension)")
    parser.add_argument(
        "--hdu",
        type=_hdu,
        metavar="N|NAME",
        help="HDU of the arc, a number or an EXTNAME (default: the first with an image)",
    )


def add_dispersion_axis_option(parser):
    """``--dispersion-axis``, the orientation rule of every long-slit command
    (:mod:`slitkit.longslit.orientation`)."""
    parser.add_argument(
        "--dispersion-axis",
        type=int,
        choices=(1, 2),
        metavar="N",
        help="1: the wavelength runs along NAXIS1 (along each row), 2: along "
        "NAXIS2; default the header's DISPAXIS, else 1 (a DISPAXIS that "
        "disagrees is an error)",
    )


def add_output_options(parser, what="the output FITS file", required=True, metavar="OUT"):
    """The options every command that writes a file shares."""
    parser.add_argument(
        "-o",
        "--output",
        required=required,
        metavar=metavar,
        help=f"{what} (written under a temporary name in its folder and renamed " "when complete)",
    )
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="replace existing outputs (otherwise an existing output is an " "error)",
    )
    parser.add_argument("--quiet", "-q", action="store_true", help="no progress on stderr")


class _Plain:
    """Plain progress lines, at most one every two seconds, after the first second."""

    def __init__(self, total, desc, stream):
        self.total, self.desc, self.stream = total, desc, stream
        self.t0 = time.perf_counter()
        self.last = 0.0
        self.n = 0

    def update(self, n):
        self.n += n
        t = time.perf_counter() - self.t0
        if t >= 1.0 and (t - self.last >= 2.0 or self.n >= self.total):
            self.last = t
            self.stream.write(
                f"{self.desc}: {self.n}/{self.total} ({100.0 * self.n / self.total:.0f}%)" f", {t:.1f} s\n"
            )
            self.stream.flush()

    def close(self):
        pass


class _Nothing:
    def update(self, n):
        pass

    def close(self):
        pass


@contextlib.contextmanager
def progress(total, desc, quiet=False, stream=None, unit="it"):
    """A progress display on stderr with ``update(n)``: a tqdm bar on a terminal
    (shown once the step runs over a second), plain lines otherwise, nothing
    when `quiet`."""
    stream = stream or sys.stderr
    if quiet:
        bar = _Nothing()
    elif stream.isatty():
        from tqdm import tqdm

        bar = tqdm(total=total, desc=desc, file=stream, delay=1.0, leave=False, unit=unit)
    else:
        bar = _Plain(total, desc, stream)
    try:
        yield bar
    finally:
        bar.close()


# astropy's verification reports come in pieces; these tell nothing alone
_BOILERPLATE = ("Verification reported errors:", "Note: astropy.io.fits uses zero-based indexing.")


def _warning_line(prog, caught):
    """One line for the warnings caught: slitkit's own first, then astropy's,
    the most telling one shown and the others counted."""

    def by_astropy(w):
        return w.category.__module__.startswith("astropy")

    texts = [" ".join(str(w.message).split()) for w in sorted(caught, key=by_astropy)]
    telling = [t for t in texts if t and t not in _BOILERPLATE] or texts
    first = telling[0] if len(telling[0]) <= 200 else telling[0][:197] + "..."
    more = f" ({len(caught) - 1} more warning{'s' if len(caught) > 2 else ''})" if len(caught) > 1 else ""
    return f"{prog}: warning: {first}{more}\n"


@contextlib.contextmanager
def astropy_warnings_summarised(prog, stream=None):
    """Catch the warnings raised inside (astropy's about non-standard header
    cards, a file fixed on reading, slitkit's about cards left out, ...) and,
    when the block succeeds, tell them on `stream` (stderr) in one line. A
    block that fails says only its error."""
    stream = stream or sys.stderr
    # astropy routes warnings to its logger when first imported; imported
    # inside the block, it would print them past the recorder
    import astropy  # noqa: F401

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for category in (DeprecationWarning, PendingDeprecationWarning):  # not the user's concern
            warnings.simplefilter("ignore", category)
        yield
    if caught:
        stream.write(_warning_line(prog, caught))
