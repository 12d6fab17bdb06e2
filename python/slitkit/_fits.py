"""FITS and in-memory frames as the workflows read them.

The sources of :func:`slitkit.combine` (a FITS file, a ``CCDData`` or an
array, each giving its rows on request), the memory-mapped reader of an
uncompressed image HDU, :func:`read_image` (one image HDU as float64 values)
and the header-value helpers. astropy is imported on first use.
"""

import math
import os
import sys
import warnings

import numpy as np

from ._errors import InputError

__all__ = []  # private module

_FITS_DTYPES = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}


def _fits():
    from astropy.io import fits

    return fits


def _number(value, key, name):
    """A header value that must be a real number (a string holding one, as
    some controllers write them, is read)."""
    if isinstance(value, str):
        try:
            return float(value.strip())
        except ValueError:
            pass
    elif not isinstance(value, (bool, np.bool_)) and isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    raise InputError(f"{name}: header keyword {key} is not a number ({value!r})")


# How detector units are often written in BUNIT, beside astropy's own names.
_UNIT_ALIASES = {
    "e-": "electron",
    "electrons": "electron",
    "e": "electron",
    "counts": "ct",
    "adus": "adu",
    "dn": "DN",
}


def parse_unit(text):
    """An astropy unit from a BUNIT text: astropy's own names, the FITS
    standard's, either in any case ('ADU'), or a common detector spelling
    ('e-', 'electrons', 'counts'); None when it is none of these."""
    import astropy.units as u

    t = text.strip()
    for candidate, fmt in ((t, None), (t, "fits"), (t.lower(), None), (_UNIT_ALIASES.get(t.lower()), None)):
        if candidate is None:
            continue
        try:
            return u.Unit(candidate, format=fmt) if fmt else u.Unit(candidate)
        except ValueError:
            continue
    return None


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
    may_miss = True  # whether a value can be missing (BLANK, NaN, inf, beyond 1e30)

    def unit_text(self):
        """The frame's BUNIT as written (stripped), None without one; False
        for a unit given as an object (a CCDData's)."""
        bunit = self.header.get("BUNIT") if self.header is not None else None
        return str(bunit).strip() if bunit else None

    def unit(self):
        """The unit the frame states (an astropy unit), or None."""
        bunit = self.header.get("BUNIT") if self.header is not None else None
        if not bunit:
            return None
        unit = parse_unit(str(bunit))
        if unit is None:
            raise InputError(f"{self.name}: BUNIT {bunit!r} is not a unit")
        return unit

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


_UNCERTAINTY_KINDS = {"StdDevUncertainty": "std", "VarianceUncertainty": "var", "InverseVariance": "ivar"}


class _ArraySource(_Source):
    def __init__(self, data, name, header=None, mask=None, uncertainty=None, unit=None):
        data = np.asarray(data)
        self._unit = unit
        if data.ndim != 2:
            raise InputError(
                f"{name}: a frame must be 2-d, got {data.ndim} dimension(s) " f"(shape {data.shape})"
            )
        if data.dtype.kind not in "biuf":
            raise InputError(f"{name}: a frame must hold real numbers, got dtype {data.dtype}")
        self.data, self.name, self.header, self.shape = data, name, header, data.shape
        self.may_miss = data.dtype.kind == "f"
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
                raise InputError(
                    f"{name}: uncertainty of type {type(uncertainty).__name__} "
                    f"is not a standard deviation, variance or inverse variance"
                )
            arr = np.asarray(uncertainty.array)
            if arr.shape != data.shape:
                raise InputError(f"{name}: uncertainty has shape {arr.shape}, the frame {data.shape}")
            self.uncertainty = (kind, arr)
            self.has_variance = True

    def unit(self):
        return self._unit if self._unit is not None else super().unit()

    def unit_text(self):
        return False if self._unit is not None else super().unit_text()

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
            raise InputError(
                f"{name}: HDU {index} is a compressed image, which is not supported "
                f"(uncompress it first, e.g. with funpack)"
            )
        if not isinstance(hdu, (fits.PrimaryHDU, fits.ImageHDU)):
            raise InputError(f"{name}: HDU {index} holds no image data ({type(hdu).__name__})")
        naxis = hdr.get("NAXIS", 0)
        if naxis == 0:
            raise InputError(f"{name}: HDU {index} holds no image data")
        shape = tuple(int(hdr[f"NAXIS{k}"]) for k in range(naxis, 0, -1))
        if naxis not in ndims:
            want = " or ".join(f"{n}-d" for n in ndims)
            raise InputError(
                f"{name}: the {what} in HDU {index} must be {want}, got {naxis} "
                f"dimensions (shape {shape})"
            )
        bitpix = hdr.get("BITPIX")
        if bitpix not in _FITS_DTYPES:
            raise InputError(f"{name}: HDU {index} has an unknown BITPIX {bitpix!r}")
        self.dtype = np.dtype(_FITS_DTYPES[bitpix])
        self.bzero = _number(hdr.get("BZERO", 0.0), "BZERO", name)
        self.bscale = _number(hdr.get("BSCALE", 1.0), "BSCALE", name)
        self.blank = hdr.get("BLANK") if bitpix > 0 else None
        # integers without BLANK hold no missing value unless scaled beyond 1e30
        top = 2.0 ** (8 * self.dtype.itemsize)
        self.may_miss = (
            bitpix < 0 or self.blank is not None or not abs(self.bzero) + abs(self.bscale) * top <= 1e30
        )
        self.offset = hdul.fileinfo(index)["datLoc"]
        self.path, self.shape, self.name = path, shape, name
        size = os.path.getsize(path)
        if self.offset + math.prod(shape) * self.dtype.itemsize > size:
            raise InputError(f"{name}: the file ends before the data of HDU {index} do " f"(truncated file?)")

    def raw(self, r0, r1):
        ncol = self.shape[-1]
        return np.memmap(
            self.path,
            dtype=self.dtype,
            mode="r",
            offset=self.offset + r0 * ncol * self.dtype.itemsize,
            shape=(r1 - r0, ncol),
        )

    def rows(self, r0, r1, out):
        """Values of rows r0..r1-1, rounded to float32 into `out`. Scaled
        integers are formed exactly (in float32 when that is exact, else in
        double) and rounded once."""
        raw = self.raw(r0, r1)
        try:
            if self.bscale == 1.0 and self.bzero == 0.0:
                out[...] = raw
            elif (
                self.bscale == 1.0
                and self.dtype.kind in "iu"
                and self.dtype.itemsize <= 2
                and float(self.bzero).is_integer()
                and abs(self.bzero) <= 2**23
            ):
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
        if raw.dtype.kind == "f" and raw.dtype.itemsize < 8:  # scaled in its own precision, as numpy does
            out[...] = raw * self.bscale + self.bzero if (self.bscale, self.bzero) != (1.0, 0.0) else raw
        else:  # raw * bscale + bzero in double, in place (a product by 1 is exact)
            out[...] = raw
            if (self.bscale, self.bzero) != (1.0, 0.0):
                if self.bscale != 1.0:
                    out *= self.bscale
                out += self.bzero  # also + 0.0, which makes a -0 product +0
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
    if isinstance(hdu, (bool, np.bool_)) or not isinstance(hdu, (int, np.integer)):
        raise InputError(f"{name}: hdu must be a number or an EXTNAME, got {hdu!r}")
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
    """A FITS image; its MASK and UNCERT HDUs are opened only when asked for
    (`masks`, `variances`), so that a caller that does not read them is not
    stopped by one that is damaged."""

    def __init__(self, path, hdu, masks=True, variances=True):
        self.name = name = os.fspath(path)
        with _open_fits(name) as hdul:
            index = _hdu_index(hdul, hdu, name)
            self.image = _FitsImage(name, hdul, index, name)
            self.shape = self.image.shape
            self.may_miss = self.image.may_miss
            self.header = hdul[index].header.copy()
            self.mask_image = self.var_image = None
            names = [h.name.upper() for h in hdul]
            if masks and "MASK" in names and names.index("MASK") != index:
                self.mask_image = _FitsImage(name, hdul, names.index("MASK"), name, "mask")
                if self.mask_image.shape != self.shape:
                    raise InputError(
                        f"{name}: mask HDU has shape {self.mask_image.shape}, the " f"image {self.shape}"
                    )
                self.has_mask = True
            if variances and "UNCERT" in names and names.index("UNCERT") != index:
                u = names.index("UNCERT")
                utype = str(hdul[u].header.get("UTYPE", "StdDevUncertainty"))
                self.var_kind = _UNCERTAINTY_KINDS.get(utype)
                if self.var_kind is None:
                    raise InputError(f"{name}: uncertainty HDU of unknown type {utype!r}")
                self.var_image = _FitsImage(name, hdul, u, name, "uncertainty")
                if self.var_image.shape != self.shape:
                    raise InputError(
                        f"{name}: uncertainty HDU has shape {self.var_image.shape}, "
                        f"the image {self.shape}"
                    )
                self.has_variance = True

    def rows(self, r0, r1, out):
        self.image.rows(r0, r1, out)

    def mask_rows(self, r0, r1):
        return None if self.mask_image is None else self.mask_image.values(r0, r1) != 0

    def variance_rows(self, r0, r1):
        if self.var_image is None:
            return None
        return _variance_from_uncertainty(self.var_kind, self.var_image.values(r0, r1), self.name)


def _source(item, k, hdu, masks=True, variances=True):
    """The source of one input: a path, a CCDData, a numpy masked array (its
    mask kept) or an array. `masks` and `variances` say whether a file's
    MASK and UNCERT HDUs are wanted."""
    # A CCDData exists only once astropy.nddata has been imported; a command
    # that reads files need not import it (half a second) to learn that.
    CCDData = getattr(sys.modules.get("astropy.nddata"), "CCDData", ())
    if isinstance(item, (str, bytes, os.PathLike)):
        return _FitsSource(os.fsdecode(item), hdu, masks, variances)
    if CCDData and isinstance(item, CCDData):
        name = f"input {k} (CCDData)"
        return _ArraySource(
            item.data, name, header=item.meta, mask=item.mask, uncertainty=item.uncertainty, unit=item.unit
        )
    if isinstance(item, np.ma.MaskedArray):
        return _ArraySource(np.ma.getdata(item), f"input {k} (masked array)", mask=np.ma.getmaskarray(item))
    return _ArraySource(item, f"input {k} (array)")
