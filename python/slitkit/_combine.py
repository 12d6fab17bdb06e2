"""Combining exposures given as FITS files, CCDData objects or arrays.

A workflow on top of the statistics wrappers: the frames are read in blocks
of rows, each block of the stack goes to one call of the public function
(:func:`slitkit.arrmedsigclip` and its siblings), and the result comes back
as an astropy ``CCDData``. Columns of a stack are independent, so the blocked
result is bit for bit that of one call on the whole stack.

astropy is imported on first use, not with the package.
"""

import math
import os
import warnings

import numpy as np

from . import _lib, _parallel
from ._errors import InputError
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

_FITS_DTYPES = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}


def _fits():
    from astropy.io import fits
    return fits


def _number(value, key, name):
    """A header value that must be a real number."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                      np.floating)):
        raise InputError(f"{name}: header keyword {key} is not a number ({value!r})")
    return float(value)


def _header_value(header, keys, name):
    """(key, value) of the first of `keys` in `header`, or (None, None)."""
    for key in keys:
        if header is not None and key in header:
            return key, _number(header[key], key, name)
    return None, None


class _Source:
    """One input frame: its name, shape, header, and its rows on request."""

    name = "?"
    header = None
    has_variance = False
    has_mask = False

    def rows(self, r0, r1, out):
        """Write rows r0..r1-1 as float32 into `out` (shape (r1 - r0, ncol))."""
        raise NotImplementedError

    def mask_rows(self, r0, r1):
        """Rows of the frame's own mask (True = bad), or None."""
        return None

    def variance_rows(self, r0, r1):
        """Rows of the frame's own variance (float64 or float32), or None."""
        return None


def _variance_from_uncertainty(kind, values, name):
    """Variance from an uncertainty array of the given kind ('std', 'var', 'ivar')."""
    v = np.asarray(values, dtype=np.float64)
    if kind == "std":
        return v * v
    if kind == "var":
        return v
    if kind == "ivar":
        with np.errstate(divide="ignore"):
            return 1.0 / v
    raise InputError(f"{name}: uncertainty of unknown kind {kind!r}")


_UNCERTAINTY_KINDS = {"StdDevUncertainty": "std", "VarianceUncertainty": "var",
                      "InverseVariance": "ivar"}


class _ArraySource(_Source):
    def __init__(self, data, name, header=None, mask=None, uncertainty=None):
        data = np.asarray(data)
        if data.ndim != 2:
            raise InputError(f"{name}: a frame must be 2-d, got {data.ndim} dimension(s) "
                             f"(shape {data.shape})")
        if data.dtype.kind not in "biuf":
            raise InputError(f"{name}: a frame must hold real numbers, got dtype {data.dtype}")
        self.data, self.name, self.header, self.shape = data, name, header, data.shape
        self.mask = None
        if mask is not None and not (np.ndim(mask) == 0 and not mask):
            m = np.asarray(mask)
            if m.shape != data.shape:
                raise InputError(f"{name}: mask has shape {m.shape}, the frame {data.shape}")
            self.mask = m
            self.has_mask = True
        self.uncertainty = None
        if uncertainty is not None:
            kind = _UNCERTAINTY_KINDS.get(type(uncertainty).__name__)
            if kind is None:
                raise InputError(f"{name}: uncertainty of type {type(uncertainty).__name__} "
                                 f"is not a standard deviation, variance or inverse variance")
            arr = np.asarray(uncertainty.array)
            if arr.shape != data.shape:
                raise InputError(f"{name}: uncertainty has shape {arr.shape}, the frame {data.shape}")
            self.uncertainty = (kind, arr)
            self.has_variance = True

    def rows(self, r0, r1, out):
        out[...] = self.data[r0:r1]

    def mask_rows(self, r0, r1):
        return None if self.mask is None else self.mask[r0:r1] != 0

    def variance_rows(self, r0, r1):
        if self.uncertainty is None:
            return None
        kind, arr = self.uncertainty
        return _variance_from_uncertainty(kind, arr[r0:r1], self.name)


class _FitsImage:
    """Where an uncompressed image HDU's pixels lie in its file, and how to
    turn them into values; rows are read through a memory map of just those
    rows, released at once."""

    def __init__(self, path, hdul, index, name, what="image", ndims=(2,)):
        hdu = hdul[index]
        hdr = hdu.header
        fits = _fits()
        if isinstance(hdu, fits.CompImageHDU):
            raise InputError(f"{name}: HDU {index} is a compressed image, which is not supported "
                             f"(uncompress it first, e.g. with funpack)")
        if not isinstance(hdu, (fits.PrimaryHDU, fits.ImageHDU)):
            raise InputError(f"{name}: HDU {index} holds no image data ({type(hdu).__name__})")
        naxis = hdr.get("NAXIS", 0)
        if naxis == 0:
            raise InputError(f"{name}: HDU {index} holds no image data")
        shape = tuple(int(hdr[f"NAXIS{k}"]) for k in range(naxis, 0, -1))
        if naxis not in ndims:
            want = " or ".join(f"{n}-d" for n in ndims)
            raise InputError(f"{name}: the {what} in HDU {index} must be {want}, got {naxis} "
                             f"dimensions (shape {shape})")
        bitpix = hdr.get("BITPIX")
        if bitpix not in _FITS_DTYPES:
            raise InputError(f"{name}: HDU {index} has an unknown BITPIX {bitpix!r}")
        self.dtype = np.dtype(_FITS_DTYPES[bitpix])
        self.bzero = _number(hdr.get("BZERO", 0.0), "BZERO", name)
        self.bscale = _number(hdr.get("BSCALE", 1.0), "BSCALE", name)
        self.blank = hdr.get("BLANK") if bitpix > 0 else None
        self.offset = hdul.fileinfo(index)["datLoc"]
        self.path, self.shape, self.name = path, shape, name
        size = os.path.getsize(path)
        if self.offset + math.prod(shape) * self.dtype.itemsize > size:
            raise InputError(f"{name}: the file ends before the data of HDU {index} do "
                             f"(truncated file?)")

    def raw(self, r0, r1):
        ncol = self.shape[-1]
        return np.memmap(self.path, dtype=self.dtype, mode="r",
                         offset=self.offset + r0 * ncol * self.dtype.itemsize, shape=(r1 - r0, ncol))

    def rows(self, r0, r1, out):
        """Values of rows r0..r1-1, rounded to float32 into `out`. Scaled
        integers are formed exactly (in float32 when that is exact, else in
        double) and rounded once."""
        raw = self.raw(r0, r1)
        try:
            if self.bscale == 1.0 and self.bzero == 0.0:
                out[...] = raw
            elif (self.bscale == 1.0 and self.dtype.kind in "iu" and self.dtype.itemsize <= 2
                  and float(self.bzero).is_integer() and abs(self.bzero) <= 2**23):
                out[...] = raw
                out += np.float32(self.bzero)  # integers below 2**24: exact in float32
            else:
                out[...] = raw * self.bscale + self.bzero  # double, then rounded once
            if self.blank is not None:
                out[raw == self.blank] = np.nan
        finally:
            del raw

    def values(self, r0, r1):
        out = np.empty((r1 - r0, self.shape[-1]), dtype=np.float64)
        raw = self.raw(r0, r1)
        out[...] = raw * self.bscale + self.bzero if (self.bscale, self.bzero) != (1.0, 0.0) else raw
        if self.blank is not None:
            out[raw == self.blank] = np.nan
        del raw
        return out

    def read(self):
        """The whole image as float64 values (NaN where BLANK)."""
        return self.values(0, 1 if len(self.shape) == 1 else self.shape[0]).reshape(self.shape)


def _open_fits(name):
    """The HDU list of a FITS file, its headers read; errors name the file."""
    fits = _fits()
    if not os.path.exists(name):
        raise InputError(f"{name}: no such file")
    try:
        with warnings.catch_warnings():
            # a truncated file is reported by _FitsImage, as an error naming it
            warnings.simplefilter("ignore")
            return fits.open(name, memmap=False, lazy_load_hdus=False)
    except OSError as exc:
        if not os.access(name, os.R_OK) or os.path.isdir(name):
            raise InputError(f"{name}: cannot be read ({exc.strerror or exc})") from None
        raise InputError(f"{name}: not a FITS file ({exc})") from None
    except Exception as exc:  # astropy raises several types for a damaged file
        raise InputError(f"{name}: not a readable FITS file ({exc})") from None


def _hdu_index(hdul, hdu, name):
    """Index of the HDU asked for (a number or an EXTNAME), or of the first
    one holding an image."""
    if hdu is None:
        for i, h in enumerate(hdul):
            if h.header.get("NAXIS", 0) and h.is_image:
                return i
        raise InputError(f"{name}: no HDU holds image data")
    if isinstance(hdu, str):
        for i, h in enumerate(hdul):
            if h.name.upper() == hdu.upper():
                return i
        raise InputError(f"{name}: no HDU named {hdu!r}")
    i = int(hdu)
    if not 0 <= i < len(hdul):
        raise InputError(f"{name}: no HDU {i} (the file has {len(hdul)})")
    return i


def read_image(path, hdu=None, ndims=(1, 2), what="image"):
    """(values, header) of one image HDU of a FITS file: float64 values, the
    scaling applied, NaN where BLANK; `hdu` a number, an EXTNAME or None (the
    first HDU with an image). Errors (InputError) name the file."""
    name = os.fspath(path)
    with _open_fits(name) as hdul:
        index = _hdu_index(hdul, hdu, name)
        image = _FitsImage(name, hdul, index, name, what, ndims)
        return image.read(), hdul[index].header.copy()


class _FitsSource(_Source):
    def __init__(self, path, hdu):
        self.name = name = os.fspath(path)
        with _open_fits(name) as hdul:
            index = _hdu_index(hdul, hdu, name)
            self.image = _FitsImage(name, hdul, index, name)
            self.shape = self.image.shape
            self.header = hdul[index].header.copy()
            self.mask_image = self.var_image = None
            names = [h.name.upper() for h in hdul]
            if "MASK" in names and names.index("MASK") != index:
                self.mask_image = _FitsImage(name, hdul, names.index("MASK"), name, "mask")
                if self.mask_image.shape != self.shape:
                    raise InputError(f"{name}: mask HDU has shape {self.mask_image.shape}, the "
                                     f"image {self.shape}")
                self.has_mask = True
            if "UNCERT" in names and names.index("UNCERT") != index:
                u = names.index("UNCERT")
                utype = str(hdul[u].header.get("UTYPE", "StdDevUncertainty"))
                self.var_kind = _UNCERTAINTY_KINDS.get(utype)
                if self.var_kind is None:
                    raise InputError(f"{name}: uncertainty HDU of unknown type {utype!r}")
                self.var_image = _FitsImage(name, hdul, u, name, "uncertainty")
                if self.var_image.shape != self.shape:
                    raise InputError(f"{name}: uncertainty HDU has shape {self.var_image.shape}, "
                                     f"the image {self.shape}")
                self.has_variance = True

    def rows(self, r0, r1, out):
        self.image.rows(r0, r1, out)

    def mask_rows(self, r0, r1):
        return None if self.mask_image is None else self.mask_image.values(r0, r1) != 0

    def variance_rows(self, r0, r1):
        if self.var_image is None:
            return None
        return _variance_from_uncertainty(self.var_kind, self.var_image.values(r0, r1), self.name)


def _source(item, k, hdu):
    try:
        from astropy.nddata import CCDData
    except ImportError:
        CCDData = ()
    if isinstance(item, (str, bytes, os.PathLike)):
        return _FitsSource(os.fsdecode(item), hdu)
    if CCDData and isinstance(item, CCDData):
        name = f"input {k} (CCDData)"
        return _ArraySource(item.data, name, header=item.meta, mask=item.mask,
                            uncertainty=item.uncertainty)
    return _ArraySource(item, f"input {k} (array)")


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
        raise ValueError(f"not a size: {text!r} (e.g. 1G, 512M, 1073741824)") from None
    if not math.isfinite(v) or v < 1:
        raise ValueError(f"not a size: {text!r}")
    return int(v)


def _block_rows(n, shape, method, mem_limit, threads, has_masks):
    """Rows per block so that the block buffers stay within `mem_limit`."""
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
    return int(min(rows, shape[0]))


def _output_header(first, n, method, params, names):
    from slitkit import __version__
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
