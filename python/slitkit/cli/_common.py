"""What the sub-commands share: the output options, the progress display,
the ``type=`` of an ``--hdu`` and of a size option, and the atomic output
(see :mod:`slitkit.cli`)."""

import contextlib
import sys
import time

from .._output import atomic_output, check_output  # noqa: F401 (shared with sub-commands)
from .._sizes import parse_size  # noqa: F401 (type= of a size option)

__all__ = []  # private module; slitkit.cli hands the helpers on


def _hdu(text):
    return int(text) if text.lstrip("-").isdigit() else text


def add_output_options(parser, what="the output FITS file", required=True, metavar="OUT"):
    """The options every command that writes a file shares."""
    parser.add_argument("-o", "--output", required=required, metavar=metavar,
                        help=f"{what} (written under a temporary name in its folder and renamed "
                             "when complete)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace existing outputs (otherwise an existing output is an "
                             "error)")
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
            self.stream.write(f"{self.desc}: {self.n}/{self.total} ({100.0 * self.n / self.total:.0f}%)"
                              f", {t:.1f} s\n")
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
