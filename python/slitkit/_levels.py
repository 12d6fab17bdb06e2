"""Bringing frames to a common level before they are combined.

:func:`slitkit.combine` multiplies each frame by a scale factor and then adds
a zero offset, so that frames taken at different levels (a lamp that
drifted, twilight flats, exposures of different length, a varying sky) are
clipped against one another at one level. This module turns the caller's
``scale=`` and ``zero=`` into one factor and one offset per frame, carries the
noise model through them, and words the HISTORY cards.

A level is measured or read per frame:

- ``"median"``, ``"mean"``, ``"mode"``: a statistic of the frame's values that
  exist (finite, at most 1e30 in magnitude, not masked), in a region if one
  is given, on a regular grid of at most ``MAX_SAMPLES`` pixels;
- a header keyword (``"EXPTIME"``, or ``"!KEY"`` for a keyword that is also
  a statistic's name): its value in each frame's header.

Levels bring every frame to the first frame's level: the factor of frame k
is ``L0 / Lk``, its offset ``M0 - Mk`` with ``Mk`` the zero level of the
scaled frame (the level times the frame's factor). Numbers instead of a
name are used as given: factors multiply, offsets add.
"""

import math
import re

import numpy as np

from ._errors import InputError

__all__ = []  # private module

STATISTICS = ("median", "mean", "mode")
MAX_SAMPLES = 1_000_000

# the kernels' selection takes values beyond this magnitude as no value
BIG = np.float32(1e30)


def present(values):
    """True where a value exists: finite and at most 1e30 in magnitude."""
    with np.errstate(invalid="ignore"):
        return np.abs(values) <= BIG


def all_present(values):
    """True when every value exists: two reductions, no temporary array (a
    NaN makes the maximum NaN)."""
    return values.size == 0 or bool(values.max() <= BIG and values.min() >= -BIG)


def shorth_mode(values):
    """The middle of the shortest interval holding half of the values (and one
    more): a mode estimate that needs no bin size; NaN for no values."""
    v = np.sort(np.asarray(values, dtype=np.float64))
    if v.size == 0:
        return math.nan
    h = v.size // 2
    if h == 0:
        return float(v[0])
    i = int(np.argmin(v[h:] - v[:-h]))
    return float(0.5 * (v[i] + v[i + h]))


_STAT_FUNCTIONS = {
    "median": lambda v: float(np.median(v)) if v.size else math.nan,
    "mean": lambda v: float(np.mean(v)) if v.size else math.nan,
    "mode": shorth_mode,
}


class Choice:
    """What the caller asked for one of ``scale`` and ``zero``.

    ``kind`` is ``"none"``, ``"statistic"`` (``name`` is the statistic),
    ``"keyword"`` (``name`` the header keyword) or ``"numbers"`` (``numbers``
    one float64 per frame).
    """

    def __init__(self, kind, name=None, numbers=None):
        self.kind, self.name, self.numbers = kind, name, numbers

    def describe(self):
        if self.kind == "numbers":
            return "numbers given"
        if self.kind == "keyword":
            return f"header keyword {self.name}"
        return self.name if self.kind == "statistic" else "none"


def parse_choice(value, what, nframe):
    """The ``scale`` or ``zero`` argument (`what` names it) as a :class:`Choice`."""
    if value is None:
        return Choice("none", "none")
    if isinstance(value, str):
        text = value.strip()
        if text.lower() in ("", "none"):
            return Choice("none", "none")
        if text.lower() in STATISTICS:
            return Choice("statistic", text.lower())
        key = text[1:] if text.startswith("!") else text
        if not re.fullmatch(r"[A-Za-z0-9_-]{1,8}", key) and not key.upper().startswith("HIERARCH "):
            raise InputError(
                f"{what} must be none, median, mean, mode, a header keyword or one "
                f"number per frame, got {value!r}"
            )
        return Choice("keyword", key.upper())
    if isinstance(value, (bool, np.bool_)):
        raise InputError(
            f"{what} must be none, median, mean, mode, a header keyword or one "
            f"number per frame, got {value!r}"
        )
    try:
        a = np.asarray(value, dtype=np.float64).ravel()
    except (TypeError, ValueError):
        raise InputError(
            f"{what} must be none, median, mean, mode, a header keyword or one "
            f"number per frame, got {value!r}"
        ) from None
    if a.size == 1:
        a = np.full(nframe, a[0])
    if a.size != nframe:
        raise InputError(f"{what} needs one number per frame ({nframe}), got {a.size}")
    if not np.all(np.isfinite(a)):
        raise InputError(f"{what} must be finite numbers, got {a.tolist()}")
    if what == "scale" and not np.all(a > 0):
        raise InputError(f"scale factors must be above 0, got {a.tolist()}")
    return Choice("numbers", numbers=a)


def parse_region(region, shape):
    """The region statistics are measured in, as (row slice, column slice).

    `region` is None (the whole frame), an image section as FITS and IRAF
    write it, ``"[x1:x2,y1:y2]"`` (1-based, inclusive, x along NAXIS1, the
    columns; ``*`` for a whole axis), or a pair of slices (rows, columns) in
    numpy's order.
    """
    nrow, ncol = shape
    if region is None:
        return slice(0, nrow), slice(0, ncol)
    if isinstance(region, str):
        m = re.fullmatch(r"\s*\[\s*(\*|\d+\s*:\s*\d+)\s*,\s*(\*|\d+\s*:\s*\d+)\s*\]\s*", region)
        if not m:
            raise InputError(
                f"region must be an image section such as [1:100,1:200] "
                f"(x1:x2,y1:y2, 1-based, inclusive), got {region!r}"
            )

        def axis(part, n, name):
            if part == "*":
                return slice(0, n)
            a, b = (int(t) for t in part.split(":"))
            if not 1 <= a <= b <= n:
                raise InputError(f"region {region}: {name} {a}:{b} is not within 1:{n}")
            return slice(a - 1, b)

        return axis(m.group(2), nrow, "y"), axis(m.group(1), ncol, "x")
    try:
        rows, cols = region
    except (TypeError, ValueError):
        rows = cols = None
    if not (isinstance(rows, slice) and isinstance(cols, slice)):
        raise InputError(
            f"region must be an image section string or a pair of slices " f"(rows, columns), got {region!r}"
        )
    r, c = rows.indices(nrow), cols.indices(ncol)
    if r[2] != 1 or c[2] != 1 or r[0] >= r[1] or c[0] >= c[1]:
        raise InputError(f"region {region!r} selects no pixels of the frames {shape} " f"(or has a step)")
    return slice(r[0], r[1]), slice(c[0], c[1])


def sample_step(region):
    """The grid step (rows and columns alike) that keeps a region's sample at
    most MAX_SAMPLES pixels."""
    rows, cols = region
    nr, nc = rows.stop - rows.start, cols.stop - cols.start
    step = 1
    while -(-nr // step) * -(-nc // step) > MAX_SAMPLES:
        step += 1
    return step


def _keyword_levels(choice, sources):
    levels = []
    for s in sources:
        header = s.header
        if header is None or choice.name not in header:
            raise InputError(f"{s.name}: no header keyword {choice.name} (asked for as a level)")
        value = header[choice.name]
        try:
            v = (
                float(value.strip())
                if isinstance(value, str)
                else (float(value) if not isinstance(value, (bool, np.bool_)) else math.nan)
            )
        except (TypeError, ValueError):
            v = math.nan
        if not math.isfinite(v):
            raise InputError(f"{s.name}: header keyword {choice.name} = {value!r} is not a " f"finite number")
        levels.append(v)
    return np.array(levels)


def _statistic_levels(name, sources, samples):
    levels = np.empty(len(sources))
    for k, s in enumerate(sources):
        v = samples(k)
        levels[k] = _STAT_FUNCTIONS[name](v)
        if not math.isfinite(levels[k]):
            raise InputError(f"{s.name}: no values to measure its {name} level on")
    return levels


class Levels:
    """One factor and one offset per frame (float64), what they came from,
    and the gain and read noise that describe the scaled stack."""

    def __init__(self, factors, offsets, scale, zero, scale_levels=None, zero_levels=None):
        self.factors, self.offsets = factors, offsets
        self.scale, self.zero = scale, zero
        self.scale_levels, self.zero_levels = scale_levels, zero_levels
        self.region, self.step = None, 1  # where statistics were measured, on which grid

    @property
    def identity(self):
        return bool(np.all(self.factors == 1.0) and np.all(self.offsets == 0.0))

    def frame_is_changed(self, k):
        return self.factors[k] != 1.0 or self.offsets[k] != 0.0

    def apply(self, k, values):
        """Frame k's float32 values scaled in place: in double, rounded once."""
        if self.frame_is_changed(k):
            values[...] = values.astype(np.float64) * self.factors[k] + self.offsets[k]

    def noise(self, gain, rn):
        """(gain, read noise) of the scaled stack for a noise model of one
        gain: a frame multiplied by f has the gain ``gain/f`` (electrons per
        scaled count) and keeps its read noise in electrons; an offset z
        moves the model's zero, carried as a read noise of
        ``sqrt(rn**2 - z*gain')`` (0 when that would be negative). With
        factors and offsets differing between frames, their means are used."""
        if self.identity or gain is None:
            return gain, rn
        g = gain / float(np.mean(self.factors))
        r2 = rn * rn - float(np.mean(self.offsets)) * g
        return g, math.sqrt(r2) if r2 > 0 else 0.0

    def history(self):
        """Lines for the HISTORY cards (none when nothing is changed)."""
        lines = []
        if self.scale.kind != "none":
            what = self.scale.describe()
            if self.scale_levels is not None:
                lines.append(f"scale by {what}: levels " + _numbers(self.scale_levels))
            lines.append(f"scale factors ({what}) " + _numbers(self.factors))
        if self.zero.kind != "none":
            what = self.zero.describe()
            if self.zero_levels is not None:
                lines.append(f"zero by {what}: levels of the scaled frames " + _numbers(self.zero_levels))
            lines.append(f"zero offsets ({what}) " + _numbers(self.offsets))
        return lines


def _numbers(a):
    return " ".join(f"{x:.8g}" for x in a)


def levels(sources, scale, zero, samples):
    """The :class:`Levels` of the frames.

    `scale` and `zero` are :class:`Choice`; `samples(k)` returns frame k's
    sample (1-d float64, its present values in the region) and is called only
    when a statistic is asked for.
    """
    n = len(sources)
    cache = {}

    def sample(k):
        if k not in cache:
            cache[k] = samples(k)
        return cache[k]

    factors, scale_levels = np.ones(n), None
    if scale.kind == "numbers":
        factors = scale.numbers.copy()
    elif scale.kind != "none":
        scale_levels = (
            _keyword_levels(scale, sources)
            if scale.kind == "keyword"
            else _statistic_levels(scale.name, sources, sample)
        )
        for s, v in zip(sources, scale_levels):
            if not v > 0:
                raise InputError(
                    f"{s.name}: its {scale.describe()} level is {v:g}; a frame "
                    f"is scaled only by a level above 0"
                )
        factors = scale_levels[0] / scale_levels
    offsets, zero_levels = np.zeros(n), None
    if zero.kind == "numbers":
        offsets = zero.numbers.copy()
    elif zero.kind != "none":
        raw = (
            _keyword_levels(zero, sources)
            if zero.kind == "keyword"
            else _statistic_levels(zero.name, sources, sample)
        )
        zero_levels = raw * factors
        offsets = zero_levels[0] - zero_levels
    return Levels(factors, offsets, scale, zero, scale_levels, zero_levels)
