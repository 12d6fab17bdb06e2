"""The ``slitkit`` command line: one sub-command per job, each a thin layer
over a documented Python function.

Run as ``slitkit COMMAND ...`` (the console script) or ``python3 -m slitkit
COMMAND ...``; ``slitkit COMMAND --help`` describes each command.

How a sub-command plugs in
--------------------------
A sub-command is a module listed in ``COMMANDS`` below (names relative to
this package). It exposes two functions:

- ``add_parser(subparsers)``: registers its parser with
  ``subparsers.add_parser(name, ...)`` (``help=`` one line for the overview,
  ``description=`` and ``epilog=`` reading like a manual page with an
  example; pass ``formatter_class=argparse.RawDescriptionHelpFormatter`` to
  keep their layout) and ends with ``parser.set_defaults(func=run)``;
- ``run(args) -> int``: does the job and returns the exit status (0).

Shared helpers for sub-commands are here: :func:`add_output_options`
(``-o``, ``--overwrite``, ``--quiet``), :func:`atomic_output` (write to a
temporary file in the output's folder, rename at the end, refuse an
existing output without ``--overwrite``), :func:`progress` (tqdm on a
terminal, plain lines otherwise, nothing with ``--quiet``), :func:`parse_size`.

Errors
------
A sub-command reports a problem with the user's data by raising
:class:`slitkit.InputError` (a ``ValueError``, message naming the file),
``OSError`` (a file that cannot be read or written) or ``ValueError``;
:func:`main` prints ``slitkit COMMAND: message`` as one line on stderr and
returns 1, and no output is left behind. Usage errors are argparse's
(status 2); a sub-command that finds one itself calls ``args.parser.error``.
Any other exception is a fault of slitkit and keeps its traceback.
"""

import argparse
import contextlib
import importlib
import sys
import time

from ._output import atomic_output, check_output  # noqa: F401 (shared with sub-commands)

__all__ = ["main"]

# Sub-command modules, each with add_parser(subparsers) and run(args).
COMMANDS = ["._cli_combine", "._cli_wavesol"]


class _Parser(argparse.ArgumentParser):
    """Usage errors name the sub-command and exit with status 2."""


def build_parser():
    from . import __version__
    parser = _Parser(prog="slitkit", description="Reduction steps for astronomical spectra on FITS files.\n"
                     "Each command is a thin layer over a documented function of the slitkit\n"
                     "Python package.",
                     formatter_class=argparse.RawDescriptionHelpFormatter,
                     epilog="examples:\n  slitkit combine -o combined.fits raw/obj_*.fits\n"
                            "  slitkit wavesol arc.fits --lines LIST --guess Z,D,Q --halfwidth Z,D,Q\n\n"
                            "Run 'slitkit COMMAND --help' for the manual of each command.")
    parser.add_argument("--version", action="version", version=f"slitkit {__version__}")
    sub = parser.add_subparsers(title="commands", metavar="COMMAND", parser_class=_Parser)
    for name in COMMANDS:
        importlib.import_module(name, __package__).add_parser(sub)
    for p in sub.choices.values():
        p.set_defaults(parser=p)
    return parser


def main(argv=None):
    """Run the command line; returns the exit status (0, 1 data error, 2 usage)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # argparse: --help, --version (0) or a usage error (2)
        return exc.code if isinstance(exc.code, int) else 2
    if not hasattr(args, "func"):
        parser.print_usage(sys.stderr)
        print("slitkit: a COMMAND is needed", file=sys.stderr)
        return 2
    try:
        return int(args.func(args) or 0)
    except SystemExit as exc:  # args.parser.error() inside a sub-command
        return exc.code if isinstance(exc.code, int) else 2
    except (OSError, ValueError) as exc:
        msg = str(exc).strip().splitlines()
        text = " ".join(m.strip() for m in msg) or type(exc).__name__
        if isinstance(exc, OSError) and exc.filename and str(exc.filename) not in text:
            text = f"{exc.filename}: {text}"
        print(f"slitkit {args.parser.prog.split()[-1]}: {text}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("slitkit: interrupted", file=sys.stderr)
        return 130


def parse_size(text):
    """A byte count from '1G', '512M', '800MB', '1.5GiB' or plain bytes (K, M, G,
    T are powers of 1024), for argparse's ``type=``."""
    from ._combine import parse_size as parse
    try:
        return parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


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
