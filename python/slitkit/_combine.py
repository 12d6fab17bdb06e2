"""Combining exposures given as FITS files, CCDData objects or arrays.

A workflow on top of the statistics wrappers: the frames are read in blocks
of rows, each block of the stack goes to the public function of the method
(:func:`slitkit.arrmedsigclip` and its siblings), and the result comes back
as an astropy ``CCDData``. Columns of a stack are independent, so the blocked
result is bit for bit that of calls on the whole stack.

The steps, each a function below: check the arguments, open the frames,
agree on their unit, gain and read noise, measure their levels (scale and
zero), then per block of rows read the frames, mark the values that are
missing and combine the block by the method's step; last, the header.

A missing value (BLANK, NaN, an infinity, a magnitude above 1e30, a masked
value for the masked methods) takes no part: a column's result is the
method applied to its remaining values alone. The kernels count every value
of a column towards its length, so the missing ones are not handed to them:
``sigmask`` masks them, ``weighted`` gives them a variance of 0 (neither
counts such values), and ``sigclip`` hands the columns holding some to the
kernel again, the present values moved to the front, one call per count.

astropy is imported on first use, not with the package.
"""

import os
import threading
import warnings

import numpy as np

from . import _checks, _levels, _parallel
from ._errors import InputError
from ._fits import _ArraySource, _fits, _header_value, _source
from ._sizes import as_size, parse_size  # noqa: F401 (parse_size: the benchmarks' import)
from ._stats import arrmedsclipwgt, arrmedsigclip, arrmedsigmask

__all__ = []  # private module; the public name is slitkit.combine

METHODS = {"sigclip": "arrmedsigclip", "sigmask": "arrmedsigmask", "weighted": "arrmedsclipwgt"}

# Header keywords read for the gain (electrons per count) and the read noise
# (electrons), in this order; the first one present in a frame is used.
GAIN_KEYS = ("GAIN", "EGAIN", "CCDGAIN")
RN_KEYS = ("RDNOISE", "READNOIS", "RON", "RDNOISE1", "READNOISE")

# Keywords of the first frame's header that describe its storage and are not
# carried into the combined frame's header.
_STRUCTURE_KEYS = (
    "SIMPLE",
    "XTENSION",
    "BITPIX",
    "EXTEND",
    "PCOUNT",
    "GCOUNT",
    "GROUPS",
    "BZERO",
    "BSCALE",
    "BLANK",
    "EXTNAME",
    "EXTVER",
    "CHECKSUM",
    "DATASUM",
    "ZIMAGE",
    "ZBITPIX",
    "ZCMPTYPE",
)

DEFAULT_MEM_LIMIT = 1 << 30
_CLIP = _checks.CLIP_DEFAULTS  # the defaults of the signature below


# ---- argument rules of combine (the command line's option types call these
# too; the generic ones are slitkit._checks') ---------------------------------


def _is_bool(value):
    return isinstance(value, (bool, np.bool_))


def check_integer(value, name, low=None):
    """An integer argument (not a bool, not a float), within int32 and at least `low`."""
    v = _checks.as_int(value, name)
    if not -(2**31) <= v <= _checks.INT32_MAX:
        raise InputError(f"{name} = {v} does not fit a 32-bit signed integer")
    if low is not None and v < low:
        raise InputError(f"{name} must be at least {low}, got {v}")
    return v


def check_real(value, name):
    """A real number argument (not a bool, not a string) as a float."""
    if _is_bool(value) or isinstance(value, (str, bytes, complex, np.complexfloating)):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {value!r}") from None
    return v


def check_gain(value, name="gain"):
    """Gain, electrons per count: finite and above 0."""
    v = check_real(value, name)
    if not _checks.meets(v, "positive"):
        raise InputError(f"{name} must be a finite number above 0, got {value!r}")
    return v


def check_read_noise(value, name="rn"):
    """Read noise, electrons: finite and at least 0."""
    v = check_real(value, name)
    if not _checks.meets(v, "nonnegative"):
        raise InputError(f"{name} must be a finite number of at least 0, got {value!r}")
    return v


def check_sigma(value, name="sigma"):
    """Rejection limits: one number or (low, high), each at least 0 or inf."""
    if isinstance(value, (str, bytes)) or _is_bool(value):
        raise TypeError(f"{name} must be a number or (low, high), got {value!r}")
    parts = (value,) if np.ndim(value) == 0 else tuple(np.asarray(value, dtype=object).ravel())
    if len(parts) not in (1, 2):
        raise InputError(f"{name} must be one number or two (low, high), got {len(parts)}: " f"{value!r}")
    limits = tuple(check_real(p, name) for p in parts)
    for v in limits:
        if not _checks.meets(v, "limit"):
            raise InputError(f"{name} limits must be at least 0 (or inf for no limit), got " f"{value!r}")
    return limits if len(limits) == 2 else (limits[0], limits[0])


def check_hdu(value, name="hdu"):
    """An HDU by number (an integer of at least 0) or by EXTNAME, or None."""
    if value is None or isinstance(value, str):
        return value
    return check_integer(value, name, low=0)


class _Plan:
    """The checked arguments of one combine."""


def _check_arguments(
    method,
    sigma,
    maxiter,
    gain,
    rn,
    hdu,
    mem_limit,
    threads,
    return_rejections,
    bad_pixel_mask,
    weight,
    progress,
):
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, got {method!r}")
    plan = _Plan()
    plan.method = method
    plan.lo, plan.hi = check_sigma(sigma)
    if method == "weighted" and plan.lo != plan.hi:
        raise ValueError("method 'weighted' takes one sigma")
    plan.maxiter = check_integer(maxiter, "maxiter")
    plan.gain = None if gain is None else check_gain(gain)
    plan.rn = None if rn is None else check_read_noise(rn)
    plan.hdu = check_hdu(hdu)
    plan.mem_limit = as_size(mem_limit, "mem_limit")
    plan.threads = _checks.check_threads(threads)
    if not _is_bool(return_rejections):
        raise TypeError(f"return_rejections must be True or False, got {return_rejections!r}")
    if method != "sigmask" and return_rejections:
        raise ValueError("return_rejections is for method 'sigmask'")
    plan.return_rejections = bool(return_rejections)
    if method == "sigclip" and bad_pixel_mask is not None:
        raise ValueError("method 'sigclip' takes no mask; use 'sigmask' or 'weighted'")
    if method != "weighted" and weight is not None:
        raise ValueError("weight is for method 'weighted'")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable or None, got {progress!r}")
    plan.progress = progress
    return plan


# ---- the frames ---------------------------------------------------------------


def _open_sources(inputs, plan):
    """The frames as sources, all of one 2-d shape. Masks and uncertainties
    are opened only for the methods that read them."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    inputs = list(inputs)
    if not inputs:
        raise InputError("no frames to combine (at least one is needed)")
    masks = plan.method != "sigclip"
    variances = plan.method == "weighted"
    sources = [_source(item, k, plan.hdu, masks=masks, variances=variances) for k, item in enumerate(inputs)]
    shape = sources[0].shape
    for s in sources[1:]:
        if s.shape != shape:
            raise InputError(f"{s.name}: shape {s.shape} differs from {shape} of {sources[0].name}")
    if not masks:
        unused = [s.name for s in sources if s.has_mask and s.mask.any()]
        if unused:
            warnings.warn(
                f"{unused[0]}{f' and {len(unused) - 1} more' if len(unused) > 1 else ''}"
                f": the mask is not used by method 'sigclip' (use 'sigmask' or "
                f"'weighted' for the masked values to take no part)",
                UserWarning,
                stacklevel=4,
            )
    return sources


def _common_unit(sources):
    """The unit of the frames: every frame that states one (a CCDData's unit,
    a file's BUNIT) must state the same; None (adu) when none does, or when
    every one that does writes BUNIT = 'adu' (astropy.units, a tenth of a
    second to import, is then not needed)."""
    if all(s.unit_text() in (None, "adu") for s in sources):
        return None
    found = None
    for s in sources:
        unit = s.unit()
        if unit is None:
            continue
        if found is None:
            found = (unit, s.name)
        elif unit != found[0]:
            raise InputError(
                f"{s.name}: unit {unit} differs from {found[0]} of {found[1]}; "
                f"convert the frames to one unit first"
            )
    return None if found is None else found[0]


def _bad_pixel_mask(bpm, shape):
    """The bad-pixel mask (True = bad) from an array, a CCDData or a FITS file
    (its first HDU with image data)."""
    if bpm is None:
        return None
    src = _source(bpm, "bad-pixel mask", None, masks=False, variances=False)
    if isinstance(src, _ArraySource) and not isinstance(bpm, (str, os.PathLike)):
        src.name = "bad-pixel mask"
    if src.shape != shape:
        raise InputError(f"{src.name}: bad-pixel mask has shape {src.shape}, the frames {shape}")
    out = np.empty(shape, dtype=np.float32)
    src.rows(0, shape[0], out)
    return out != 0


def _detector(sources, value, keys, what, need, positive):
    """The gain (`positive`) or the read noise: the explicit value, else the
    frames' headers, all of which must agree. Returns (value, where from)."""
    check = check_gain if positive else check_read_noise
    if value is not None:
        return check(value, what), "given"
    if not need:
        return None, None
    found = None
    for s in sources:
        key, v = _header_value(s.header, keys, s.name)
        if key is None:
            raise InputError(
                f"{s.name}: no {what} given and none in the header " f"(looked for {', '.join(keys)})"
            )
        try:
            check(v)
        except ValueError:
            raise InputError(f"{s.name}: {key} = {v!r} is not a valid {what}") from None
        if found is None:
            found = (v, key, s.name)
        elif v != found[0]:
            raise InputError(
                f"{s.name}: {key} = {v!r} disagrees with {found[1]} = {found[0]!r} " f"of {found[2]}"
            )
    return found[0], f"header {found[1]}"


def _weights(weight, n):
    """One weight per frame, float32: finite and at least 0, one of them above 0
    (a frame of weight 0 takes no part)."""
    if weight is None:
        return np.ones(n, dtype=np.float32)
    try:
        a = np.asarray(weight, dtype=np.float64).ravel()
    except (TypeError, ValueError):
        raise InputError(f"weight must be numbers, one per frame, got {weight!r}") from None
    if a.size == 1:
        a = np.full(n, a[0])
    if a.size != n:
        raise InputError(f"weight needs one value per frame ({n}), got {a.size}")
    a32 = a.astype(np.float32)
    if not (np.all(np.isfinite(a32)) and np.all(a32 >= 0)):
        raise InputError(f"weights must be finite and at least 0, got {a.tolist()}")
    if not np.any(a32 > 0):
        raise InputError(f"at least one weight must be above 0, got {a.tolist()}")
    return a32


def _frame_levels(sources, plan, scale, zero, region, bpm):
    """The frames' scale factors and zero offsets (see slitkit._levels)."""
    n = len(sources)
    sc = _levels.parse_choice(scale, "scale", n)
    zc = _levels.parse_choice(zero, "zero", n)
    area = _levels.parse_region(region, sources[0].shape)
    if region is not None and "statistic" not in (sc.kind, zc.kind):
        raise ValueError("region is for a scale or zero measured as median, mean or mode")
    step = _levels.sample_step(area)
    rows, cols = area
    use_masks = plan.method != "sigclip"

    def sample(k):
        s = sources[k]
        values = []
        buf = np.empty((1, s.shape[1]), dtype=np.float32)
        for r in range(rows.start, rows.stop, step):
            s.rows(r, r + 1, buf)
            v = buf[0, cols][::step]
            keep = _levels.present(v)
            if use_masks:
                mk = s.mask_rows(r, r + 1)
                if mk is not None:
                    keep &= ~mk[0, cols][::step]
                if bpm is not None:
                    keep &= ~bpm[r, cols][::step]
            values.append(v[keep].astype(np.float64))
        return np.concatenate(values)

    lv = _levels.levels(sources, sc, zc, sample)
    if "statistic" in (sc.kind, zc.kind):
        lv.region = f"[{cols.start + 1}:{cols.stop},{rows.start + 1}:{rows.stop}]"
        lv.step = step
    return lv


# ---- buffers --------------------------------------------------------------------

# The block buffers of one block of rows take about this many bytes when
# `mem_limit` allows it (for "sigclip" 5/6 of them the float32 block of the
# stack). Measured on 20 uint16 frames, slitkit.combine "sigclip" in one
# process, the block sizes in turn, medians of 5-7 runs, as float32 blocks:
# on 4096 x 4096 frames 0.86 s at 40-67 MiB, 0.91 at 107, 1.03 at 213 and
# 1.0-3.0 s at 853 MiB (the 1 GiB default limit: every block's buffers are
# fresh pages of the process), and 0.96 s at 10-20, 1.11 at 5 MiB (more
# blocks, each read frame by frame); on 2048 x 2048 frames the same shape
# (0.32-0.33 s at 40-107 MiB, 0.37 at 213-320, 0.40 at 5). The peak memory
# grows with the buffers.
_BLOCK_TARGET = 64 << 20


def _reading_threads(threads, n):
    """Frames of a block read at once."""
    return max(1, min(threads, n, _parallel.cpu_count()))


def _block_rows(n, shape, method, mem_limit, threads, has_masks, may_miss=False):
    """Rows per block: buffers of about _BLOCK_TARGET bytes, never more than
    `mem_limit` allows (at least one row)."""
    ncol = shape[1]
    # bytes per value of the block: the data, the mask or the variance
    per_value = 4 + (1 if method == "sigmask" else 0) + (4 if method == "weighted" else 0)
    # bytes per column of each frame being read (the raw pages, a double
    # scratch, a mask): one frame's rows at a time per reading thread
    per_frame = 8 + 8 + (8 if method == "weighted" else 0) + (1 if has_masks else 0)
    per_column = 0
    if may_miss:
        per_frame += 4 + 1  # |value| and its flag of one frame
        per_column += 4  # the count of missing values
        if method == "sigclip":
            # the columns holding missing values, at worst all: gathered (4)
            # with their flags (1), one count's share of both (5), its present
            # values (4); their offsets, counts and order
            per_value += 14
            per_column += 32
    per_row = ncol * (n * per_value + per_column + per_frame)
    # the bound of mem_limit counts the frames read at once
    per_row_read = per_row + ncol * per_frame * (_reading_threads(threads, n) - 1)
    # a threaded call copies blocks of the arrays it reads or updates (the
    # data; the mask or the variance) into buffers of each pool thread
    copied = {"sigclip": 1, "sigmask": 2, "weighted": 2}[method]
    fixed = _parallel.copy_buffer_bytes(threads, copied)
    rows = (mem_limit - fixed) // per_row_read
    if rows < 1:
        raise InputError(
            f"mem_limit of {mem_limit} bytes is too small for one row block of "
            f"{n} frames of {ncol} columns (needs at least {per_row_read + fixed} bytes)"
        )
    rows = min(rows, max(1, _BLOCK_TARGET // per_row))
    return int(min(rows, shape[0]))


class _Buffers:
    """The row-block buffers and the outputs of one combine."""

    def __init__(self, n, shape, rows, method, return_rejections):
        size = n * rows * shape[1]
        self.data = np.empty(size, dtype=np.float32)
        self.mask = np.empty(size, dtype=np.uint8) if method == "sigmask" else None
        self.var = np.empty(size, dtype=np.float32) if method == "weighted" else None
        self.out = np.empty(shape, dtype=np.float32)
        self.outmask = np.zeros(shape, dtype=bool)
        self.outvar = np.empty(shape, dtype=np.float32) if method == "weighted" else None
        self.rejections = np.empty((n,) + shape, dtype=bool) if return_rejections else None

    @staticmethod
    def block(flat, n, m, ncol):
        """The first n*m*ncol values of a flat buffer as an (n, m, ncol) block."""
        return flat[: n * m * ncol].reshape(n, m, ncol)


def _memory_refusal(n, shape, rows, method):
    per = 4 + 1 + (4 if method == "weighted" else 0)
    need = shape[0] * shape[1] * per + n * rows * shape[1] * 9
    return InputError(
        f"not enough memory for the combined frame of {shape[0]} x {shape[1]} pixels "
        f"and the row blocks (about {need / 2**20:.0f} MiB); a smaller mem_limit "
        f"(--mem-limit) makes the row blocks smaller"
    )


# ---- one block of rows ------------------------------------------------------------


def _may_miss(sources, lv):
    """Whether any frame can hold a missing value (integer frames without
    BLANK cannot, unless their scaling takes them beyond 1e30)."""
    return any(s.may_miss or lv.frame_is_changed(k) for k, s in enumerate(sources))


def _read_frame_rows(k, s, r0, r1, into, plan, lv, bpm, g, r):
    """Frame k's rows r0..r1-1 into `into` (float32, scaled), with what the
    method needs beside them: (missing, mask, variance), each rows-shaped or
    None: where a value is not present (after the scaling, as the kernel
    sees it), where it is masked (the masked methods), and its variance
    before the scaling (``"weighted"``; `g`, `r` the noise of the frames as
    stored)."""
    s.rows(r0, r1, into)
    mask = None
    if plan.method != "sigclip":
        mask = s.mask_rows(r0, r1)
        if bpm is not None:
            mask = bpm[r0:r1] if mask is None else (mask | bpm[r0:r1])
    var = None
    if plan.method == "weighted":
        var = s.variance_rows(r0, r1)
        if var is None:
            var = np.maximum(into, 0, dtype=np.float64) / g + (r / g) ** 2
        else:
            var = np.where(np.isfinite(var), var, 0.0)  # an inverse variance of 0: no value
    lv.apply(k, into)
    missing = None
    if (s.may_miss or lv.frame_is_changed(k)) and not _levels.all_present(into):
        missing = ~_levels.present(into)
    return missing, mask, var


class _Sigclip:
    """Clipped medians of blocks; a column holding missing values gets the
    clipped median of its present values alone (NaN when none is left)."""

    def __init__(self, buf, plan, noise, w, lv, may_miss):
        self.buf, self.plan, self.may_miss = buf, plan, may_miss
        g, r = noise
        self.clip = dict(
            sigrejlo=plan.lo, sigrejhi=plan.hi, maxiter=plan.maxiter, gain=g, rn=r, threads=plan.threads
        )

    def start(self, blk):
        self.blk = blk
        self.count = np.zeros(blk.shape[1:], dtype=np.int32) if self.may_miss else None

    def frame(self, k, missing, mask, var):
        if missing is not None:
            self.count += missing

    def finish(self, r0, r1):
        blk, count = self.blk, self.count
        out, outmask = self.buf.out[r0:r1], self.buf.outmask[r0:r1]
        n = blk.shape[0]
        flat = np.flatnonzero(count) if count is not None else np.empty(0, dtype=np.intp)
        if flat.size:
            columns = blk.reshape(n, -1).T[flat]  # (columns, frames), frame order kept
            counts = count.ravel()[flat]
            for k in range(n):  # what the call on the block computes there is replaced below
                np.copyto(blk[k], 0.0, where=~_levels.present(blk[k]))
        out[...] = arrmedsigclip(blk, 0, **self.clip)
        if flat.size:
            self._present_values_alone(out, columns, counts, flat)
        outmask[...] = np.isnan(out)

    def _present_values_alone(self, out, columns, counts, flat):
        """The columns `flat` (their values `columns`, `counts` missing) again,
        their present values moved to the front: one call per count."""
        n = columns.shape[1]
        ok = _levels.present(columns)
        order = np.argsort(counts, kind="stable")
        bounds = np.flatnonzero(np.diff(counts[order])) + 1
        oflat = out.reshape(-1)
        for group in np.split(order, bounds):
            nmiss = int(counts[group[0]])
            where = flat[group]
            if nmiss == n:
                oflat[where] = np.nan
                continue
            values = columns[group][ok[group]].reshape(group.size, n - nmiss)
            oflat[where] = arrmedsigclip(values, 1, **self.clip)


class _Sigmask:
    """Masked clipped medians of blocks; missing values start masked."""

    def __init__(self, buf, plan, noise, w, lv, may_miss):
        self.buf, self.plan = buf, plan
        self.g, self.r = noise

    def start(self, blk):
        self.blk = blk
        self.mblk = self.buf.block(self.buf.mask, *blk.shape)

    def frame(self, k, missing, mask, var):
        gone = missing if mask is None else (mask if missing is None else mask | missing)
        self.mblk[k] = 0 if gone is None else gone

    def finish(self, r0, r1):
        p, mblk = self.plan, self.mblk
        self.buf.outmask[r0:r1] = np.all(mblk != 0, axis=0)
        self.buf.out[r0:r1] = arrmedsigmask(
            self.blk,
            mblk,
            0,
            sigrejlo=p.lo,
            sigrejhi=p.hi,
            maxiter=p.maxiter,
            gain=self.g,
            rn=self.r,
            threads=p.threads,
        )
        if self.buf.rejections is not None:
            self.buf.rejections[:, r0:r1] = mblk != 0


class _Weighted:
    """Weighted clipped means of blocks; missing and masked values, and the
    frames of weight 0, get variance 0. The frames' scale factors go to the
    kernel as its scale (the variances are those of the values as stored)."""

    def __init__(self, buf, plan, noise, w, lv, may_miss):
        self.buf, self.plan, self.w = buf, plan, w
        self.factors = lv.factors.astype(np.float32)

    def start(self, blk):
        self.blk = blk
        self.vblk = self.buf.block(self.buf.var, *blk.shape)

    def frame(self, k, missing, mask, var):
        v = self.vblk[k]
        v[...] = var if self.w[k] != 0 else 0.0
        for gone in (missing, mask):
            if gone is not None:
                v[gone] = 0.0

    def finish(self, r0, r1):
        out, outvar = self.buf.out[r0:r1], self.buf.outvar[r0:r1]
        out[...], outvar[...] = arrmedsclipwgt(
            self.blk, self.vblk, self.w, self.factors, axis=0, sigrej=self.plan.lo, threads=self.plan.threads
        )
        self.buf.outmask[r0:r1] = outvar == -1.0


_STEPS = {"sigclip": _Sigclip, "sigmask": _Sigmask, "weighted": _Weighted}


def _run_blocks(sources, plan, buf, rows, lv, bpm, noise, stored_noise, w):
    """Every block of rows: read the frames, mark what is missing, combine.
    `noise` is the (gain, read noise) of the scaled stack, `stored_noise`
    that of the frames as stored. The frames of a block are read side by
    side on up to `plan.threads` threads (each into its own part of the
    block; their steps' bookkeeping one at a time)."""
    from . import _concurrent

    n = len(sources)
    nrow, ncol = sources[0].shape
    step = _STEPS[plan.method](buf, plan, noise, w, lv, _may_miss(sources, lv))
    lock = threading.Lock()
    for r0 in range(0, nrow, rows):
        r1 = min(nrow, r0 + rows)
        blk = buf.block(buf.data, n, r1 - r0, ncol)
        step.start(blk)

        def read(k):
            part = _read_frame_rows(k, sources[k], r0, r1, blk[k], plan, lv, bpm, *stored_noise)
            with lock:
                step.frame(k, *part)

        _concurrent.each(read, range(n), _reading_threads(plan.threads, n))
        step.finish(r0, r1)
        if plan.progress is not None:
            plan.progress(r1, nrow)


# ---- the header ---------------------------------------------------------------


def escaped(text):
    """`text` in printable ASCII: other characters (accents, newlines, bytes a
    file name could not be decoded from) as Python escapes."""
    return "".join(
        c if " " <= c <= "~" else c.encode("unicode_escape", "backslashreplace").decode("ascii")
        for c in str(text)
    )


def _writable_card(card):
    """The card as astropy writes it (fixed if it can be), or None."""
    fits = _fits()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            card.verify("silentfix")
            card.verify("exception")
            str(card)
            return card
        except (fits.VerifyError, ValueError):
            return None


def _carried_cards(first):
    """The first frame's header cards that describe the data, not the storage
    (fixed where astropy can), and the keywords of those it cannot write."""
    fits = _fits()
    if first is None:
        return [], []
    cards, dropped = [], []
    if isinstance(first, fits.Header):
        cards = list(first.cards)
    else:  # a CCDData's dict: keywords longer than 8 characters become HIERARCH cards
        for k, v in dict(first).items():
            if isinstance(k, str) and isinstance(v, (str, int, float, bool)):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        cards.append(fits.Card(k, v))
                    except (ValueError, fits.VerifyError):
                        dropped.append(escaped(k))
    kept = []
    for card in cards:
        key = card.keyword.upper()
        if key in _STRUCTURE_KEYS or key.startswith("NAXIS"):
            continue
        good = _writable_card(card)
        if good is None:
            dropped.append(escaped(card.keyword))
        else:
            kept.append(good)
    return kept, dropped


def _output_header(first, n, method, params, names, level_lines=()):
    from ._version import __version__

    fits = _fits()
    hdr = fits.Header()
    kept, dropped = _carried_cards(first)
    for card in kept:
        hdr.append(card)
    hdr["NCOMBINE"] = (n, "number of frames combined")
    hdr.add_history(f"slitkit {__version__} combine of {n} frames, method {method} " f"({METHODS[method]})")
    for k, v in params.items():
        hdr.add_history(f"slitkit combine {k} = {v}")
    for line in level_lines:
        hdr.add_history(f"slitkit combine {line}")
    for name in names:
        hdr.add_history(f"slitkit combine input {escaped(name)}")
    if dropped:
        hdr.add_history(
            f"slitkit combine left out header cards that cannot be written: " f"{' '.join(dropped)}"
        )
        warnings.warn(
            f"{escaped(names[0])}: header cards that cannot be written in FITS were "
            f"left out of the combined frame's header: {', '.join(dropped)}",
            UserWarning,
            stacklevel=4,
        )
    return hdr


def _parameters(plan, sources, w, lv, g, g_from, r, r_from, gk, rk, bad_pixel_mask):
    params = {}
    if plan.method != "weighted":
        params.update(sigrejlo=plan.lo, sigrejhi=plan.hi, maxiter=plan.maxiter)
    else:
        params.update(sigrej=plan.lo, weight=" ".join(f"{x:g}" for x in w))
    if g is not None:
        params.update(gain=f"{g:g} ({g_from})", rn=f"{r:g} ({r_from})")
        if (gk, rk) != (g, r) and plan.method != "weighted":
            params["noise model of the scaled frames"] = f"gain {gk:.8g}, rn {rk:.8g}"
    params["bad_pixel_mask"] = (
        escaped(os.fspath(bad_pixel_mask))
        if isinstance(bad_pixel_mask, (str, os.PathLike))
        else "given"
        if bad_pixel_mask is not None
        else "none"
    )
    if plan.method == "sigmask":
        params["frame_masks"] = "used" if any(s.has_mask for s in sources) else "none"
    if lv.region is not None:
        grid = f" (every {lv.step}th row and column)" if lv.step > 1 else ""
        params["region"] = lv.region + grid
    return params


# ---- the workflow -----------------------------------------------------------------


def combine(
    inputs,
    method="sigclip",
    *,
    hdu=None,
    gain=None,
    rn=None,
    sigma=_CLIP.sigrejlo,
    maxiter=_CLIP.maxiter,
    bad_pixel_mask=None,
    weight=None,
    scale=None,
    zero=None,
    region=None,
    return_rejections=False,
    mem_limit=DEFAULT_MEM_LIMIT,
    threads=1,
    progress=None,
):
    """Combine exposures of one shape into one frame, returned as a ``CCDData``.

    The frames are read in blocks of rows (FITS files through memory maps of
    just those rows), brought to a common level (`scale`, `zero`), and each
    block of the stack goes to the statistics function of `method`; the
    blocks' results are put together. Values that are missing (see Notes)
    take no part: each pixel is the method applied to the values that exist.

    Parameters
    ----------
    inputs : sequence
        The frames, at least one, all of one 2-d shape: FITS file paths,
        ``astropy.nddata.CCDData`` objects, numpy masked arrays or 2-d
        arrays, which may be mixed. Values are rounded to float32; a FITS
        image's integers are scaled by its ``BSCALE`` and ``BZERO`` exactly
        (in double, rounded once; 16-bit frames with ``BZERO = 32768`` and
        ``BSCALE = 1`` are exact in float32), and pixels equal to ``BLANK``
        are missing.
    method : {"sigclip", "sigmask", "weighted"}, optional
        ``"sigclip"``: :func:`slitkit.arrmedsigclip`, the sigma-clipped
        median; the frames' masks are not used (use ``"sigmask"``; a FITS
        file's ``MASK`` and ``UNCERT`` HDUs are not even opened, and frames
        given with a mask that marks something raise a warning).
        ``"sigmask"``: :func:`slitkit.arrmedsigmask`, the masked clipped
        median; a value starts masked where its frame's own mask (the
        ``CCDData.mask``, a masked array's mask, or the file's ``MASK``
        HDU) or `bad_pixel_mask` is set, and a rejected value stays
        rejected.
        ``"weighted"``: :func:`slitkit.arrmedsclipwgt`, the weighted mean
        after one clipping pass against each value's own variance (see
        Notes); masks as for ``"sigmask"``.
    hdu : int or str, optional
        The HDU of each FITS input, by number (0 and up) or ``EXTNAME``; by
        default the first HDU with image data.
    gain, rn : float, optional
        Gain (electrons per count, finite and above 0) and read noise
        (electrons, finite and at least 0) of the frames as stored. Given
        here they win; otherwise each frame's header must give them: the
        gain from the first of ``GAIN``, ``EGAIN``, ``CCDGAIN``; the read
        noise from the first of ``RDNOISE``, ``READNOIS``, ``RON``,
        ``RDNOISE1``, ``READNOISE`` (a number, or a string holding one). A
        missing value, one that is not a finite number in range, or frames
        that disagree raise :class:`slitkit.InputError`; there is no
        default. ``"weighted"`` needs them only for frames without an
        uncertainty.
    sigma : float or (float, float), optional
        Rejection limits in units of sigma, each at least 0 (``inf``: no
        limit): one value for both sides, or ``(low, high)`` for the clipped
        medians. ``"weighted"`` takes one value (its ``sigrej``).
    maxiter : int, optional
        Largest number of clipping passes of the clipped medians (default
        10; it must fit a 32-bit integer).
    bad_pixel_mask : array_like, CCDData or path, optional
        One mask for every frame (nonzero = bad), of the frames' shape; for
        ``"sigmask"`` and ``"weighted"``. A FITS file's first HDU with image
        data is read, whatever `hdu` says.
    weight : sequence of float, optional
        ``"weighted"`` only: one weight per frame (default ones), finite and
        at least 0, one of them above 0; a frame of weight 0 takes no part.
    scale : str or sequence of float, optional
        Multiplies each frame before it is clipped, so that frames taken at
        different levels are combined at one: ``None`` or ``"none"`` (the
        default); ``"median"``, ``"mean"`` or ``"mode"`` of each frame's
        values (in `region` if given); a header keyword such as
        ``"EXPTIME"`` (``"!KEY"`` for a keyword named like a statistic);
        these levels bring every frame to the first frame's level (factor
        ``L0/Lk``; every level must be above 0). Numbers, one per frame or
        one for all, are factors used as given.
    zero : str or sequence of float, optional
        Added to each frame after its scaling: the same choices as `scale`;
        the levels (measured or read on the frames and multiplied by their
        scale factors) give offsets ``M0 - Mk`` to the first frame's level;
        numbers are offsets used as given.
    region : str or (slice, slice), optional
        Where `scale` and `zero` measure their statistic: an image section
        ``"[x1:x2,y1:y2]"`` (1-based, inclusive, x along the columns) or
        (row slice, column slice); default the whole frame.
    return_rejections : bool, optional
        ``"sigmask"`` only: also return, per frame, which values did not
        enter the result (missing or masked on entry, or rejected by the
        clipping).
    mem_limit : int or str, optional
        Bytes the block buffers may take (default 1 GiB; a string such as
        ``"512M"`` is accepted), beyond the output itself. Too small for a
        block of one row raises :class:`slitkit.InputError`.
    threads : int, optional
        Passed to the statistics function (default 1); the result does not
        depend on it.
    progress : callable, optional
        Called as ``progress(rows_done, rows_total)`` after each block.

    Returns
    -------
    astropy.nddata.CCDData
        The combined frame (float32), with ``mask`` (True where the method
        had no value to give: a NaN median of ``"sigclip"`` or a pixel
        whose values are all missing, a pixel masked in every frame for
        ``"sigmask"``, the −1 variance marker of ``"weighted"``) and, for
        ``"weighted"``, a ``VarianceUncertainty`` holding the variance of
        the mean (masked pixels keep the marker values 0.0 and −1.0). The
        header is the first frame's without its storage keywords
        (``BITPIX``, ``NAXISn``, ``BZERO``, ``BSCALE``, ``BLANK``,
        ``EXTNAME``, ...) and without cards FITS cannot hold (left out with
        a warning and a HISTORY card naming them), plus ``NCOMBINE`` and
        ``HISTORY`` cards naming the slitkit version, the method, every
        parameter, the levels, scale factors and zero offsets, and each
        input (characters other than printable ASCII escaped). The unit is
        the one the frames state (a ``CCDData``'s unit, ``BUNIT``), else
        adu.
    rejections : numpy.ndarray of bool, shape (nframe, nrow, ncol)
        Only with ``return_rejections=True``.

    Raises
    ------
    slitkit.InputError
        For every problem with the inputs, the message naming the file or
        input: a missing, unreadable or non-FITS file, an HDU without a 2-d
        image, mismatched shapes, a mask of the wrong shape, no frames,
        frames in different units, header values missing, not numbers or
        disagreeing, a level that cannot scale, weights out of range, a
        `mem_limit` too small for one row, not enough memory.
    TypeError, ValueError
        For an argument of the wrong type or out of range, naming it.

    See Also
    --------
    slitkit.arrmedsigclip, slitkit.arrmedsigmask, slitkit.arrmedsclipwgt

    Notes
    -----
    Missing values: BLANK, NaN, infinities and magnitudes above 1e30 (which
    the kernels' selection takes as no value), and for ``"sigmask"`` and
    ``"weighted"`` masked values. The kernels count every value of a column
    towards its length, so they are not handed the missing ones: a column
    holding some gives, bit for bit, the kernel's result on its remaining
    values alone (in frame order); a column without any gives the kernel's
    result on the whole column. A column whose values are all missing is
    masked (NaN for ``"sigclip"``, 0.0 for ``"sigmask"``, 0.0 and −1.0 for
    ``"weighted"``).

    Levels: a frame is multiplied by its scale factor f and then its zero
    offset z is added, in double precision, rounded to float32 once (a frame
    with f = 1 and z = 0 keeps its bits). Statistics are taken of the
    values that exist (unmasked for the masked methods) in `region`, on a
    regular grid of every s-th row and column, s the smallest step keeping
    at most a million pixels; ``"mode"`` is the middle of the shortest
    interval holding half of them.

    Noise model: `gain` and `rn` describe the frames as stored. For
    ``"weighted"`` each value's variance is taken before scaling (from its
    uncertainty, standard deviations squared and inverse variances
    inverted, or ``max(data, 0)/gain + (rn/gain)**2`` in double rounded to
    float32) and the frame's factor goes to the kernel as its ``scale``,
    which multiplies the standard deviation in the clipping test and enters
    the variance of the mean squared: exact for every frame. The clipped
    medians take one gain for the stack: a frame multiplied by f has the
    gain ``gain/f`` and keeps its read noise in electrons, and an offset z
    is carried as a read noise of ``sqrt(rn**2 - z*gain/f)`` (0 if that is
    negative); with frames of different factors and offsets their means are
    used, and the HISTORY cards give the gain and read noise used. A masked
    value, a missing one, a value with a variance that is not finite (an
    inverse variance of 0) and a frame of weight 0 get variance 0, which
    keeps them out.

    Examples
    --------
    >>> import slitkit
    >>> ccd = slitkit.combine(["a.fits", "b.fits", "c.fits"], gain=1.6, rn=4.5)  # doctest: +SKIP
    >>> ccd.write("combined.fits")                                              # doctest: +SKIP
    >>> flat = slitkit.combine(flats, "sigmask", scale="median")                # doctest: +SKIP
    """
    from astropy.nddata import CCDData, VarianceUncertainty

    out = _combine_frames(
        inputs,
        method,
        hdu=hdu,
        gain=gain,
        rn=rn,
        sigma=sigma,
        maxiter=maxiter,
        bad_pixel_mask=bad_pixel_mask,
        weight=weight,
        scale=scale,
        zero=zero,
        region=region,
        return_rejections=return_rejections,
        mem_limit=mem_limit,
        threads=threads,
        progress=progress,
    )
    import astropy.units as u

    ccd = CCDData(
        out.data,
        unit=u.adu if out.unit is None else out.unit,
        mask=out.mask,
        meta=out.header,
        uncertainty=None if out.variance is None else VarianceUncertainty(out.variance),
    )
    return (ccd, out.rejections) if return_rejections else ccd


class _Combined:
    """What :func:`_combine_frames` gives: the frame, its mask, its variance
    (None but for weighted), the header, the unit the frames state (None:
    none states one, adu) and the rejections (None unless asked for)."""

    __slots__ = ("data", "mask", "variance", "header", "unit", "rejections")

    def __init__(self, data, mask, variance, header, unit, rejections):
        self.data, self.mask, self.variance = data, mask, variance
        self.header, self.unit, self.rejections = header, unit, rejections


def _combine_frames(
    inputs,
    method,
    *,
    hdu,
    gain,
    rn,
    sigma,
    maxiter,
    bad_pixel_mask,
    weight,
    scale,
    zero,
    region,
    return_rejections,
    mem_limit,
    threads,
    progress,
):
    """The work of :func:`combine`, without the CCDData (and so without
    astropy.nddata): the command line writes the parts itself."""
    plan = _check_arguments(
        method,
        sigma,
        maxiter,
        gain,
        rn,
        hdu,
        mem_limit,
        threads,
        return_rejections,
        bad_pixel_mask,
        weight,
        progress,
    )
    sources = _open_sources(inputs, plan)
    shape, n = sources[0].shape, len(sources)
    unit = _common_unit(sources)
    need_noise = plan.method != "weighted" or not all(s.has_variance for s in sources)
    g, g_from = _detector(sources, plan.gain, GAIN_KEYS, "gain", need_noise, True)
    r, r_from = _detector(sources, plan.rn, RN_KEYS, "read noise", need_noise, False)
    w = _weights(weight, n) if plan.method == "weighted" else None
    rows = None
    try:
        bpm = _bad_pixel_mask(bad_pixel_mask, shape)
        lv = _frame_levels(sources, plan, scale, zero, region, bpm)
        gk, rk = (g, r) if plan.method == "weighted" else lv.noise(g, r)
        use_masks = plan.method != "sigclip" and (bpm is not None or any(s.has_mask for s in sources))
        rows = _block_rows(
            n, shape, plan.method, plan.mem_limit, plan.threads, use_masks, _may_miss(sources, lv)
        )
        buf = _Buffers(n, shape, rows, plan.method, plan.return_rejections)
        _run_blocks(sources, plan, buf, rows, lv, bpm, (gk, rk), (g, r), w)
    except MemoryError:
        raise _memory_refusal(n, shape, rows or 1, plan.method) from None

    params = _parameters(plan, sources, w, lv, g, g_from, r, r_from, gk, rk, bad_pixel_mask)
    header = _output_header(
        sources[0].header, n, plan.method, params, [s.name for s in sources], lv.history()
    )
    return _Combined(
        buf.out, buf.outmask, buf.outvar, header, unit, buf.rejections if plan.return_rejections else None
    )


def _write_combined(out, path):
    """Write the parts of a combine as ``CCDData.write(path, hdu_mask="MASK",
    hdu_uncertainty="UNCERT", overwrite=True)`` writes the CCDData that
    :func:`combine` makes of them, byte for byte, without astropy.nddata."""
    fits = _fits()
    header = out.header.copy()
    if out.unit is None:
        header["bunit"] = "adu"
    else:
        import astropy.units as u

        if out.unit is not u.dimensionless_unscaled:
            header["bunit"] = out.unit.to_string()
    hdus = [fits.PrimaryHDU(out.data, header)]
    if out.mask is not None:
        hdus.append(fits.ImageHDU(out.mask.astype(np.uint8), name="MASK"))
    if out.variance is not None:
        hdr = fits.Header()
        hdr["UTYPE"] = "VarianceUncertainty"
        hdus.append(fits.ImageHDU(out.variance, hdr, name="UNCERT"))
    fits.HDUList(hdus).writeto(path, overwrite=True)
