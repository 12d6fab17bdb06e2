"""The ``slitkit`` command line: one sub-command per job, each a thin layer
over a documented Python function.

Run as ``slitkit COMMAND ...`` (the console script) or ``python3 -m slitkit
COMMAND ...``; ``slitkit COMMAND --help`` describes each command.

How a sub-command plugs in
--------------------------
A sub-command is a module of this package (:mod:`.combine`,
:mod:`.wavesol`, :mod:`.tilt`), imported below and listed in ``COMMANDS``. It exposes two
functions:

- ``add_parser(subparsers)``: registers its parser with
  ``subparsers.add_parser(name, ...)`` (``help=`` one line for the overview,
  ``description=`` and ``epilog=`` reading like a manual page with an
  example; pass ``formatter_class=argparse.RawDescriptionHelpFormatter`` to
  keep their layout) and ends with ``parser.set_defaults(func=run)``;
- ``run(args) -> int``: does the job and returns the exit status (0).

Shared helpers for sub-commands are in :mod:`._common` (and handed on
here): :func:`add_output_options` (``-o``, ``--overwrite``, ``--quiet``),
:func:`atomic_output` (write to a temporary file in the output's folder,
rename at the end, refuse an existing output without ``--overwrite`` and
an output that is one of the inputs given to it),
:func:`progress` (tqdm on a terminal, plain lines otherwise, nothing with
``--quiet``), :func:`parse_size` (``type=`` of a size option), ``_hdu``
(``type=`` of an ``--hdu`` option).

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
import signal
import sys
import threading

from .._version import __version__
from . import combine, reduce, tilt, wavesol
from ._common import (  # noqa: F401 (handed on to the sub-commands)
    add_output_options,
    atomic_output,
    check_output,
    parse_size,
    progress,
)

__all__ = ["main"]

# Sub-command modules, each with add_parser(subparsers) and run(args).
COMMANDS = [combine, wavesol, tilt, reduce]


class _Parser(argparse.ArgumentParser):
    """Usage errors name the sub-command and the option, in one line on
    stderr, and exit with status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (usage: {self.prog} --help)\n")


def build_parser():
    parser = _Parser(
        prog="slitkit",
        description="Reduction steps for astronomical spectra on FITS files.\n"
        "Each command is a thin layer over a documented function of the slitkit\n"
        "Python package.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="examples:\n  slitkit combine -o combined.fits raw/obj_*.fits\n"
        "  slitkit wavesol arc.fits --lines LIST --guess Z,D,Q --halfwidth Z,D,Q\n"
        "  slitkit tilt arc.fits -o tilt.fits --plot tilt.png\n\n"
        "Run 'slitkit COMMAND --help' for the manual of each command.",
    )
    parser.add_argument("--version", action="version", version=f"slitkit {__version__}")
    sub = parser.add_subparsers(title="commands", metavar="COMMAND", parser_class=_Parser)
    for command in COMMANDS:
        command.add_parser(sub)
    for p in sub.choices.values():
        p.set_defaults(parser=p)
    return parser


class Terminated(KeyboardInterrupt):
    """SIGTERM (what batch schedulers send), raised where the program is, so
    that it unwinds as on SIGINT: temporary outputs are removed."""


@contextlib.contextmanager
def _sigterm_as_interrupt():
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def terminated(signum, frame):
        raise Terminated()

    previous = signal.signal(signal.SIGTERM, terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv=None):
    """Run the command line; returns the exit status (0, 1 data error, 2 usage,
    130 on SIGINT, 143 on SIGTERM).

    `argv` is the list of arguments after the program's name (default:
    ``sys.argv[1:]``); the console script ``slitkit`` and ``python3 -m
    slitkit`` call it. SIGTERM (what batch schedulers send) unwinds as SIGINT
    does, so that no temporary output is left.

    Examples
    --------
    >>> from slitkit.cli import main
    >>> main(["--version"])  # doctest: +ELLIPSIS
    slitkit ...
    0
    """
    with _sigterm_as_interrupt():
        return _main(argv)


def _main(argv):
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # argparse: --help, --version (0) or a usage error (2)
        return exc.code if isinstance(exc.code, int) else 2
    if not hasattr(args, "func"):
        print("slitkit: a COMMAND is needed (usage: slitkit --help)", file=sys.stderr)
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
    except MemoryError:  # where a command has not said more itself
        print(
            f"slitkit {args.parser.prog.split()[-1]}: not enough memory"
            + (
                " (a smaller --mem-limit makes the working buffers smaller)"
                if hasattr(args, "mem_limit")
                else ""
            ),
            file=sys.stderr,
        )
        return 1
    except Terminated:
        print("slitkit: terminated", file=sys.stderr)
        return 143
    except KeyboardInterrupt:
        print("slitkit: interrupted", file=sys.stderr)
        return 130
