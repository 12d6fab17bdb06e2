"""Combining exposures given as FITS files, CCDData objects or arrays.

A workflow on top of the statistics wrappers: the frames are read in blocks
of rows, each block of the stack goes to one call of the public function
(:func:`slitkit.arrmedsigclip` and its siblings), and the result comes back
as an astropy ``CCDData``. Columns of a stack are independent, so the blocked
result is bit for bit that of one call on the whole stack.

astropy is imported on first use, not with the package.
"""

import os

import numpy as np

from . import _lib, _parallel
from ._errors import InputError
from ._fits import _ArraySource, _fits, _header_value, _source
from ._sizes import parse_size
from ._stats import arrmedsclipwgt, arrmedsigclip, arrmedsigmask

__all__ = []  # private module; the public name is slitkit.combine

METHODS = {"sigclip": "arrmedsigclip", "sigmask": "arrmedsigmask", "weighted": "arrmedsclipwgt"}

# Header keywords read for the gain (electrons per count) and the read noise
# (electrons), in this order; the first one present in a frame is used.
GAIN_KEYS = ("GAIN", "EGAIN", "CCDGAIN")
RN_KEYS = ("RDNOISE", "READNOIS", "RON", "RDNOISE1", "READNOISE")

# Keywords of the first frame's header that describe its storage and are not
# carried into the combined frame's header.
_STRUCTURE_KEYS = ("SIMPLE", "XTENSION", "BITPIX", "EXTEND", "PCOUNT", "GCOUNT", "GROUPS",
                   "BZERO", "BSCALE", "BLANK", "EXTNAME", "EXTVER", "CHECKSUM", "DATASUM",
                   "ZIMAGE", "ZBITPIX", "ZCMPTYPE")

DEFAULT_MEM_LIMIT = 1 << 30


def _bad_pixel_mask(bpm, shape):
    """The bad-pixel mask (True = bad) from an array, a CCDData or a FITS file
    (its first HDU with image data)."""
    if bpm is None:
        return None
    src = _source(bpm, "bad-pixel mask", None)
    if isinstance(src, _ArraySource) and not isinstance(bpm, (str, os.PathLike)):
        src.name = "bad-pixel mask"
    if src.shape != shape:
        raise InputError(f"{src.name}: bad-pixel mask has shape {src.shape}, the frames {shape}")
    out = np.empty(shape, dtype=np.float32)
    src.rows(0, shape[0], out)
    return out != 0


def _detector(sources, value, keys, what, need, positive):
    """The gain or read noise: the explicit value, else the frames' headers,
    all of which must agree."""
    meaningful = _lib._FLOAT_RULES["positive" if positive else "nonnegative"][0]
    if value is not None:
        v = float(value)
        if not meaningful(v):
            raise InputError(f"{what} must be a finite number {'above' if positive else 'of at least'}"
                             f" 0, got {value!r}")
        return v, "given"
    if not need:
        return None, None
    found = None
    for s in sources:
        key, v = _header_value(s.header, keys, s.name)
        if key is None:
            raise InputError(f"{s.name}: no {what} given and none in the header "
                             f"(looked for {', '.join(keys)})")
        if not meaningful(v):
            raise InputError(f"{s.name}: {key} = {v!r} is not a valid {what}")
        if found is None:
            found = (v, key, s.name)
        elif v != found[0]:
            raise InputError(f"{s.name}: {key} = {v!r} disagrees with {found[1]} = {found[0]!r} "
                             f"of {found[2]}")
    return found[0], f"header {found[1]}"


def _per_frame(values, n, what):
    if values is None:
        return np.ones(n, dtype=np.float32)
    a = np.asarray(values, dtype=np.float64).ravel()
    if a.size == 1:
        a = np.full(n, a[0])
    if a.size != n:
        raise InputError(f"{what} needs one value per frame ({n}), got {a.size}")
    if not np.all(np.isfinite(a)):
        raise InputError(f"{what} must be finite numbers")
    return a.astype(np.float32)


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


def _block_rows(n, shape, method, mem_limit, threads, has_masks):
    """Rows per block: buffers of about _BLOCK_TARGET bytes, never more than
    `mem_limit` allows (at least one row)."""
    ncol = shape[1]
    per_value = 4 + (1 if method == "sigmask" else 0) + (4 if method == "weighted" else 0)
    # one frame's row block at a time: the raw pages, a double scratch, a mask
    per_frame = 8 + 8 + (8 if method == "weighted" else 0) + (1 if has_masks else 0)
    per_row = ncol * (n * per_value + per_frame)
    # a threaded call copies blocks of the arrays it reads or updates (the
    # data; the mask or the variance) into buffers of each pool thread
    copied = {"sigclip": 1, "sigmask": 2, "weighted": 2}[method]
    threads = min(threads, _parallel.cpu_count())
    fixed = _parallel._BLOCK_BYTES * copied * threads if threads > 1 else 0
    rows = (mem_limit - fixed) // per_row
    if rows < 1:
        raise InputError(f"mem_limit of {mem_limit} bytes is too small for one row block of "
                         f"{n} frames of {ncol} columns (needs at least {per_row + fixed} bytes)")
    rows = min(rows, max(1, _BLOCK_TARGET // per_row))
    return int(min(rows, shape[0]))


def _output_header(first, n, method, params, names):
    from ._version import __version__
    fits = _fits()
    hdr = fits.Header()
    if first is not None:
        src = first if isinstance(first, fits.Header) else fits.Header(
            [(k, v) for k, v in dict(first).items() if isinstance(k, str) and len(k) <= 8
             and isinstance(v, (str, int, float, bool))])
        for card in src.cards:
            key = card.keyword.upper()
            if key in _STRUCTURE_KEYS or key.startswith("NAXIS"):
                continue
            hdr.append(card)
    hdr["NCOMBINE"] = (n, "number of frames combined")
    hdr.add_history(f"slitkit {__version__} combine of {n} frames, method {method} "
                    f"({METHODS[method]})")
    for k, v in params.items():
        hdr.add_history(f"slitkit combine {k} = {v}")
    for name in names:
        hdr.add_history(f"slitkit combine input {name}")
    return hdr


def _unit(sources, k0):
    import astropy.units as u
    s = sources[k0]
    unit = getattr(s, "unit", None)
    if unit is not None:
        return unit
    bunit = s.header.get("BUNIT") if s.header is not None else None
    if bunit:
        try:
            return u.Unit(str(bunit))
        except ValueError:
            raise InputError(f"{s.name}: BUNIT {bunit!r} is not a unit") from None
    return u.adu


def combine(inputs, method="sigclip", *, hdu=None, gain=None, rn=None, sigma=3.0, maxiter=10,
            bad_pixel_mask=None, weight=None, scale=None, return_rejections=False,
            mem_limit=DEFAULT_MEM_LIMIT, threads=1, progress=None):
    """Combine exposures of one shape into one frame, returned as a ``CCDData``.

    The frames are read in blocks of rows (FITS files through memory maps of
    just those rows), each block of the stack goes to one call of the
    statistics function of `method`, and the blocks' results are put
    together; the result is bit for bit that of one call on the whole stack
    of float32 values.

    Parameters
    ----------
    inputs : sequence
        The frames, at least one, all of one 2-d shape: FITS file paths,
        ``astropy.nddata.CCDData`` objects or 2-d arrays, which may be mixed.
        Values are rounded to float32; a FITS image's integers are scaled by
        its ``BSCALE`` and ``BZERO`` exactly (in double, rounded once; 16-bit
        frames with ``BZERO = 32768`` and ``BSCALE = 1`` are exact in
        float32), and pixels equal to ``BLANK`` become NaN.
    method : {"sigclip", "sigmask", "weighted"}, optional
        ``"sigclip"``: :func:`slitkit.arrmedsigclip`, the sigma-clipped
        median; the frames' masks are not used (use ``"sigmask"``).
        ``"sigmask"``: :func:`slitkit.arrmedsigmask`, the masked clipped
        median; a value starts masked where its frame's own mask (the
        ``CCDData.mask``, or the file's ``MASK`` HDU) or `bad_pixel_mask`
        is set, and a rejected value stays rejected.
        ``"weighted"``: :func:`slitkit.arrmedsclipwgt`, the weighted mean
        after one clipping pass against each value's own variance (see
        Notes).
    hdu : int or str, optional
        The HDU of each FITS input, by number or ``EXTNAME``; by default the
        first HDU with image data.
    gain, rn : float, optional
        Gain (electrons per count, finite and above 0) and read noise
        (electrons, finite and at least 0). Given here they win; otherwise
        each frame's header must give them: the gain from the first of
        ``GAIN``, ``EGAIN``, ``CCDGAIN``; the read noise from the first of
        ``RDNOISE``, ``READNOIS``, ``RON``, ``RDNOISE1``, ``READNOISE``. A
        missing value, one that is not a finite number in range, or frames
        that disagree raise :class:`slitkit.InputError`; there is no
        default. ``"weighted"`` needs them only for frames without an
        uncertainty.
    sigma : float or (float, float), optional
        Rejection limits in units of sigma: one value for both sides, or
        ``(low, high)`` for the clipped medians. ``"weighted"`` takes one
        value (its ``sigrej``).
    maxiter : int, optional
        Largest number of clipping passes of the clipped medians (default 10).
    bad_pixel_mask : array_like, CCDData or path, optional
        One mask for every frame (nonzero = bad), of the frames' shape; for
        ``"sigmask"`` and ``"weighted"``. A FITS file's first HDU with image
        data is read, whatever `hdu` says.
    weight, scale : sequence of float, optional
        ``"weighted"`` only: one weight and one scale factor per frame
        (default ones); see :func:`slitkit.arrmedsclipwgt`.
    return_rejections : bool, optional
        ``"sigmask"`` only: also return, per frame, which values did not
        enter the result (masked on entry or rejected by the clipping).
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
        had no value to give: a NaN median of ``"sigclip"``, a pixel masked in
        every frame for ``"sigmask"``, the −1 variance marker of
        ``"weighted"``) and, for ``"weighted"``, a ``VarianceUncertainty``
        holding the variance of the mean (masked pixels keep the marker
        values 0.0 and −1.0). The header is the first frame's without its
        storage keywords (``BITPIX``, ``NAXISn``, ``BZERO``, ``BSCALE``,
        ``BLANK``, ``EXTNAME``, ...), plus ``NCOMBINE`` and ``HISTORY``
        cards naming the slitkit version, the method, every parameter and
        each input. The unit is the first input's (``BUNIT``), else adu.
    rejections : numpy.ndarray of bool, shape (nframe, nrow, ncol)
        Only with ``return_rejections=True``.

    Raises
    ------
    slitkit.InputError
        For every problem with the inputs, the message naming the file or
        input: a missing, unreadable or non-FITS file, an HDU without a 2-d
        image, mismatched shapes, a mask of the wrong shape, no frames,
        header values missing, not numbers or disagreeing, a `mem_limit`
        too small for one row.

    Notes
    -----
    ``"weighted"`` takes each frame's variance from its uncertainty (a
    ``CCDData.uncertainty`` or the file's ``UNCERT`` HDU; standard
    deviations are squared, inverse variances inverted), else from the noise
    model ``max(data, 0)/gain + (rn/gain)**2`` (in double, rounded to
    float32). A masked value gets variance 0, which keeps it out.

    Examples
    --------
    >>> import slitkit
    >>> ccd = slitkit.combine(["a.fits", "b.fits", "c.fits"], gain=1.6, rn=4.5)  # doctest: +SKIP
    >>> ccd.write("combined.fits")                                              # doctest: +SKIP
    """
    from astropy.nddata import CCDData, VarianceUncertainty

    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, got {method!r}")
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    inputs = list(inputs)
    if not inputs:
        raise InputError("no frames to combine (at least one is needed)")
    if isinstance(mem_limit, str):
        mem_limit = parse_size(mem_limit)
    mem_limit = int(mem_limit)
    threads = int(threads)
    if method != "sigmask" and return_rejections:
        raise ValueError("return_rejections is for method 'sigmask'")
    if method == "sigclip" and bad_pixel_mask is not None:
        raise ValueError("method 'sigclip' takes no mask; use 'sigmask' or 'weighted'")
    if method != "weighted" and (weight is not None or scale is not None):
        raise ValueError("weight and scale are for method 'weighted'")
    lo, hi = (sigma, sigma) if np.ndim(sigma) == 0 else tuple(sigma)
    if method == "weighted" and lo != hi:
        raise ValueError("method 'weighted' takes one sigma")

    sources = [_source(item, k, hdu) for k, item in enumerate(inputs)]
    shape = sources[0].shape
    for s in sources[1:]:
        if s.shape != shape:
            raise InputError(f"{s.name}: shape {s.shape} differs from {shape} of {sources[0].name}")
    if isinstance(inputs[0], CCDData):
        sources[0].unit = inputs[0].unit
    bpm = _bad_pixel_mask(bad_pixel_mask, shape)
    n = len(sources)
    need_noise = method != "weighted" or not all(s.has_variance for s in sources)
    g, g_from = _detector(sources, gain, GAIN_KEYS, "gain", need_noise, True)
    r, r_from = _detector(sources, rn, RN_KEYS, "read noise", need_noise, False)
    w = _per_frame(weight, n, "weight") if method == "weighted" else None
    sc = _per_frame(scale, n, "scale") if method == "weighted" else None

    use_masks = method != "sigclip" and (bpm is not None or any(s.has_mask for s in sources))
    rows = _block_rows(n, shape, method, mem_limit, threads, use_masks)
    nrow, ncol = shape
    flat = np.empty(n * rows * ncol, dtype=np.float32)
    mflat = np.empty(n * rows * ncol, dtype=np.uint8) if method == "sigmask" else None
    vflat = np.empty(n * rows * ncol, dtype=np.float32) if method == "weighted" else None
    out = np.empty(shape, dtype=np.float32)
    outmask = np.zeros(shape, dtype=bool)
    outvar = np.empty(shape, dtype=np.float32) if method == "weighted" else None
    rejections = np.empty((n,) + shape, dtype=bool) if return_rejections else None

    for r0 in range(0, nrow, rows):
        r1 = min(nrow, r0 + rows)
        m = r1 - r0
        blk = flat[:n * m * ncol].reshape(n, m, ncol)
        for k, s in enumerate(sources):
            s.rows(r0, r1, blk[k])
        if method == "sigclip":
            out[r0:r1] = arrmedsigclip(blk, 0, sigrejlo=lo, sigrejhi=hi, maxiter=maxiter,
                                       gain=g, rn=r, threads=threads)
            outmask[r0:r1] = np.isnan(out[r0:r1])
        else:
            masks = []
            for k, s in enumerate(sources):
                mk = s.mask_rows(r0, r1) if use_masks else None
                if bpm is not None:
                    mk = bpm[r0:r1] if mk is None else (mk | bpm[r0:r1])
                masks.append(mk)
            if method == "sigmask":
                mblk = mflat[:n * m * ncol].reshape(n, m, ncol)
                for k, mk in enumerate(masks):
                    mblk[k] = 0 if mk is None else mk
                outmask[r0:r1] = np.all(mblk != 0, axis=0)
                out[r0:r1] = arrmedsigmask(blk, mblk, 0, sigrejlo=lo, sigrejhi=hi, maxiter=maxiter,
                                           gain=g, rn=r, threads=threads)
                if rejections is not None:
                    rejections[:, r0:r1] = mblk != 0
            else:
                vblk = vflat[:n * m * ncol].reshape(n, m, ncol)
                for k, s in enumerate(sources):
                    v = s.variance_rows(r0, r1)
                    if v is None:
                        v = np.maximum(blk[k], 0, dtype=np.float64) / g + (r / g) ** 2
                    vblk[k] = v
                    if masks[k] is not None:
                        vblk[k][masks[k]] = 0.0
                out[r0:r1], outvar[r0:r1] = arrmedsclipwgt(blk, vblk, w, sc, axis=0, sigrej=lo,
                                                           threads=threads)
                outmask[r0:r1] = outvar[r0:r1] == -1.0
        if progress is not None:
            progress(r1, nrow)

    params = {}
    if method != "weighted":
        params.update(sigrejlo=lo, sigrejhi=hi, maxiter=maxiter)
    else:
        params.update(sigrej=lo, weight=" ".join(f"{x:g}" for x in w),
                      scale=" ".join(f"{x:g}" for x in sc))
    if g is not None:
        params.update(gain=f"{g:g} ({g_from})", rn=f"{r:g} ({r_from})")
    params["bad_pixel_mask"] = (os.fspath(bad_pixel_mask)
                                if isinstance(bad_pixel_mask, (str, os.PathLike))
                                else "given" if bad_pixel_mask is not None else "none")
    if method == "sigmask":
        params["frame_masks"] = "used" if any(s.has_mask for s in sources) else "none"
    header = _output_header(sources[0].header, n, method, params, [s.name for s in sources])
    ccd = CCDData(out, unit=_unit(sources, 0), mask=outmask, meta=header,
                  uncertainty=VarianceUncertainty(outvar) if outvar is not None else None)
    return (ccd, rejections) if return_rejections else ccd
