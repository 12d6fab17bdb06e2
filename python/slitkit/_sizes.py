"""Sizes in bytes as the user writes them ('1G', '512M', ...) or as numbers:
the rule shared by :func:`slitkit.combine`'s ``mem_limit`` and the command
line's ``--mem-limit``. (The limits on the sizes of the arrays the library
sees are in :mod:`slitkit._checks`.)"""

import argparse
import math
import numbers

import numpy as np

__all__ = []  # private module


class SizeError(ValueError, argparse.ArgumentTypeError):
    """Not a size. A ValueError for Python callers; as an ArgumentTypeError,
    argparse (``type=parse_size``) reports its message as it stands."""


def parse_size(text):
    """A size in bytes from '1073741824', '512M', '1G', '1.5GiB', '800MB' (powers of 1024)."""
    t = str(text).strip().upper().replace(" ", "")
    for suffix in ("IB", "B"):
        if t.endswith(suffix) and t[: -len(suffix)][-1:] in ("K", "M", "G", "T"):
            t = t[: -len(suffix)]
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


def as_size(value, name):
    """A size argument in bytes: text as :func:`parse_size` reads it, or a
    number of bytes (at least 1, whole bytes as parse_size counts them; a bool
    is not a size)."""
    if isinstance(value, str):
        return parse_size(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.integer, np.floating)):
        raise TypeError(
            f"{name} must be a size in bytes (a number, or text such as '512M'), "
            f"got {type(value).__name__}"
        )
    if not math.isfinite(value) or value < 1:
        raise ValueError(f"{name} must be at least 1 byte, got {value!r}")
    return int(value)
