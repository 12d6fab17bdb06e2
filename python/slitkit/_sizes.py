"""Sizes in bytes as the user writes them ('1G', '512M', ...): the rule shared
by :func:`slitkit.combine`'s ``mem_limit`` and the command line's
``--mem-limit``."""

import argparse
import math

__all__ = []  # private module


class SizeError(ValueError, argparse.ArgumentTypeError):
    """Not a size. A ValueError for Python callers; as an ArgumentTypeError,
    argparse (``type=parse_size``) reports its message as it stands."""


def parse_size(text):
    """A size in bytes from '1073741824', '512M', '1G', '1.5GiB', '800MB' (powers of 1024)."""
    t = str(text).strip().upper().replace(" ", "")
    for suffix in ("IB", "B"):
        if t.endswith(suffix) and t[:-len(suffix)][-1:] in ("K", "M", "G", "T"):
            t = t[:-len(suffix)]
            break
    mult = 1
    if t[-1:] in ("K", "M", "G", "T"):
        mult = 1024 ** ("KMGT".index(t[-1]) + 1)
        t = t[:-1]
    elif t.endswith("B"):
        t = t[:-1]
    try:
        v = float(t) * mult
    except ValueError:
        raise SizeError(f"not a size: {text!r} (e.g. 1G, 512M, 1073741824)") from None
    if not math.isfinite(v) or v < 1:
        raise SizeError(f"not a size: {text!r}")
    return int(v)

