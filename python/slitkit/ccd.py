"""CCD preparation of long-slit frames: overscan, trimming, bias, flat,
saturation and the variance of every prepared frame.

ccdproc (Debian's ``python3-ccdproc``) does the pixel arithmetic it already
does well: trimming (:func:`ccdproc.trim_image`), bias subtraction and flat division
with their uncertainties (:func:`ccdproc.subtract_bias`,
:func:`ccdproc.flat_correct`). slitkit adds what ccdproc lacks: the
sections and the saturation level taken from the header, an overscan fit
(as :func:`ccdproc.subtract_overscan` makes it) that leaves out saturated
and blank pixels instead of spreading them over the frame, masters combined
with :func:`slitkit.combine` (clipped, with their own variance, and much
faster than ``ccdproc.combine``), and a long-slit flat normalisation that
divides out the lamp's spectrum along the dispersion and keeps the pixel
response and the slit's illumination.

Every function takes a ``CCDData``, a FITS file or a 2-d array and returns a
new ``CCDData``; the input is not changed. Header cards read: ``BIASSEC``
(the overscan), ``TRIMSEC`` or else ``DATASEC`` (the part kept),
``SATURATE`` (raw counts at which the detector saturates), ``GAIN`` and
``RDNOISE`` (or the other names :func:`slitkit.combine` reads),
``DISPAXIS`` (:mod:`slitkit.longslit.orientation`). Sections are FITS
sections, ``[x1:x2,y1:y2]``, 1-based and inclusive, x along NAXIS1.
"""

import os

import numpy as np

from . import _concurrent
from ._errors import InputError
from .longslit import orientation

__all__ = [
    "read",
    "subtract_overscan",
    "trim",
    "mask_saturated",
    "add_variance",
    "prepare",
    "master_bias",
    "master_flat",
    "normalise_flat",
    "combine_exposures",
]

# Cards that say where the detector's data lie; gone once the frame is trimmed.
_SECTION_KEYS = ("BIASSEC", "TRIMSEC", "DATASEC")


def _name(frame, what="the frame"):
    if isinstance(frame, (str, os.PathLike)):
        return os.fspath(frame)
    return what


class _Frame:
    """A frame on its way through the steps: float64 `data` this frame owns
    (or views of it), `mask` (bool or None), `uncertainty` (None or an
    astropy uncertainty of the data's shape), its own `header` (an astropy
    Header), `unit`, `wcs` and the `name` errors give. The steps change it in
    place; a ``CCDData`` is made of it once, at the end (:meth:`ccd`)."""

    __slots__ = ("data", "mask", "uncertainty", "header", "unit", "wcs", "name")

    def __init__(self, data, mask, uncertainty, header, unit, wcs, name):
        self.data, self.mask, self.uncertainty = data, mask, uncertainty
        self.header, self.unit, self.wcs, self.name = header, unit, wcs, name

    @property
    def shape(self):
        return self.data.shape

    def ccd(self):
        from astropy.nddata import CCDData

        return CCDData(
            self.data,
            unit=self.unit,
            mask=self.mask,
            uncertainty=self.uncertainty,
            meta=self.header,
            wcs=self.wcs,
        )


def _header(meta, name):
    """An astropy Header of a CCDData's meta (a copy)."""
    from astropy.io import fits

    if isinstance(meta, fits.Header):
        return meta.copy()
    try:
        return fits.Header(list(meta.items()) if meta else [])
    except (ValueError, TypeError, KeyError) as e:
        raise InputError(f"{name}: its meta cannot be held in a FITS header ({e})") from None


def _load(frame, hdu, name):
    """The frame as a :class:`_Frame` of its own copies (see :func:`read`)."""
    import astropy.units as u
    from astropy.nddata import CCDData

    if isinstance(frame, CCDData):
        if frame.data.ndim != 2:
            raise InputError(
                f"a frame must be 2-d, got {frame.data.ndim} dimensions (shape " f"{frame.data.shape})"
            )
        unc = frame.uncertainty
        if unc is not None:
            unc = type(unc)(np.array(unc.array), unit=unc.unit, copy=False)
        return _Frame(
            np.array(frame.data, dtype=np.float64),
            None if frame.mask is None else np.array(frame.mask, dtype=bool),
            unc,
            _header(frame.meta, name),
            frame.unit,
            None if frame.wcs is None else frame.wcs.deepcopy(),
            name,
        )
    if isinstance(frame, (str, os.PathLike)):
        from ._fits import read_image

        data, header = read_image(frame, hdu, ndims=(2,), what="frame")
        unit = u.adu
        if header.get("BUNIT"):
            try:
                unit = u.Unit(str(header["BUNIT"]))
            except ValueError:
                raise InputError(f"{name}: BUNIT {header['BUNIT']!r} is not a unit") from None
        for key in ("BZERO", "BSCALE", "BLANK"):
            header.remove(key, ignore_missing=True)
        return _Frame(data, None, None, header, unit, None, name)
    from astropy.io import fits

    a = np.array(frame, dtype=np.float64)
    if a.ndim != 2:
        raise InputError(f"a frame must be 2-d, got {a.ndim} dimensions")
    return _Frame(a, None, None, fits.Header(), u.adu, None, name)


def read(frame, *, hdu=None):
    """The frame as a ``CCDData`` of float64 values.

    Parameters
    ----------
    frame : str, os.PathLike, astropy.nddata.CCDData or array_like
        A FITS file (scaled integers such as 16-bit data with ``BZERO`` are
        formed exactly), a ``CCDData`` (copied) or a 2-d array (unit adu, an
        empty header).
    hdu : int or str, optional
        The HDU of a FITS file (default: the first holding an image).

    Returns
    -------
    astropy.nddata.CCDData

    Raises
    ------
    slitkit.InputError
        A file that cannot be read, or that holds no 2-d image.
    """
    return _load(frame, hdu, _name(frame)).ccd()


def _section(header, section, keys):
    """The FITS section string given, else of the first of `keys` in the header."""
    if section is not None:
        return str(section), "given"
    for key in keys:
        if key in header and str(header[key]).strip():
            return str(header[key]).strip(), key
    return None, None


def _slices(sec, shape, name, what):
    from ccdproc.utils.slices import slice_from_string

    try:
        sl = slice_from_string(sec, fits_convention=True)
    except (ValueError, TypeError) as e:
        raise InputError(f"{name}: {what} {sec!r} is not a FITS section ({e})") from None
    rows, cols = sl
    for s, n, axis in ((rows, shape[0], "NAXIS2"), (cols, shape[1], "NAXIS1")):
        if s.start is not None and (
            s.start < 0 or (s.stop is not None and s.stop > n) or (s.stop is not None and s.stop <= s.start)
        ):
            raise InputError(f"{name}: {what} {sec} is not inside the frame's {n} pixels along {axis}")
    return sl


def subtract_overscan(frame, section=None, *, order=1, hdu=None):
    """The frame minus its overscan level, fitted along the readout direction.

    The overscan strip (`section`, else the header's ``BIASSEC``) is
    collapsed across the readout (a median per row of a strip of columns,
    per column of a strip of rows; the readout runs along the side that
    spans the frame, else along the long side), and a polynomial of degree
    `order` is fitted along the readout and subtracted from every pixel on
    the same line, as :func:`ccdproc.subtract_overscan` does. Pixels that
    are masked (saturated) or not finite are left out of the medians, and
    lines without any left out of the fit; a strip over part of the lines
    (half of them at least) is fitted where it lies.

    Parameters
    ----------
    frame : CCDData, str or array_like
        The raw frame (see :func:`read`).
    section : str, optional
        FITS section of the overscan, e.g. ``"[4097:4128,1:600]"``.
    order : int, optional
        Degree of the fit along the readout direction (default 1; 0 takes a
        constant).

    Returns
    -------
    astropy.nddata.CCDData
        The whole frame, overscan subtracted (trim it with :func:`trim`),
        with a ``HISTORY`` card.

    Raises
    ------
    slitkit.InputError
        No section given and no ``BIASSEC`` card, or one outside the frame.
    """
    f = _load(frame, hdu, _name(frame))
    _subtract_overscan(f, section, order)
    return f.ccd()


def _subtract_overscan(f, section, order):
    """:func:`subtract_overscan` on a :class:`_Frame`, in place."""
    from astropy.modeling import fitting, models
    from .longslit.trace import nanmedian0

    name = f.name
    sec, src = _section(f.header, section, ("BIASSEC",))
    if sec is None:
        raise InputError(f"{name}: no overscan section given and no BIASSEC card in the header")
    if int(order) < 0:
        raise ValueError(f"order must be 0 or more, got {order}")
    rows, cols = _slices(sec, f.shape, name, "the overscan section")
    ny, nx = f.shape
    at_rows, at_cols = np.arange(ny)[rows], np.arange(nx)[cols]
    if at_rows.size == 0 or at_cols.size == 0:
        raise InputError(f"{name}: the overscan section {sec} holds no pixels")
    # The strip runs along the readout: the side that spans the frame (a strip
    # of columns spans its rows), else its long side.
    spans_rows, spans_cols = at_rows.size == ny, at_cols.size == nx
    if spans_rows != spans_cols:
        axis = 1 if spans_rows else 0
    else:
        axis = 1 if at_rows.size >= at_cols.size else 0
    along, total = (at_rows, ny) if axis == 1 else (at_cols, nx)
    if along.size < 0.5 * total:
        raise InputError(
            f"{name}: the overscan section {sec} does not span the frame along its " f"readout direction"
        )
    strip = np.array(f.data[rows, cols], dtype=np.float64)
    if f.mask is not None:  # saturated pixels (a bleeding column) are not the bias level
        strip[f.mask[rows, cols]] = np.nan
    level = nanmedian0(strip.T if axis == 1 else strip)  # NaN for a line without a finite pixel
    good = np.isfinite(level)
    if good.sum() < int(order) + 1:
        raise InputError(
            f"{name}: the overscan section {sec} holds {int(good.sum())} lines with a "
            f"finite, unsaturated pixel; a fit of degree {int(order)} needs "
            f"{int(order) + 1}"
        )
    fit = fitting.LinearLSQFitter()(models.Polynomial1D(int(order)), along[good], level[good])
    oscan = fit(np.arange(total))
    f.data -= oscan.reshape(-1, 1) if axis == 1 else oscan.reshape(1, -1)
    f.header.add_history(
        f"slitkit.ccd.subtract_overscan: overscan {sec} ({src}), median across, "
        f"polynomial of degree {int(order)} along the readout"
    )


def trim(frame, section=None, *, hdu=None):
    """The data section of a frame.

    Parameters
    ----------
    frame : CCDData, str or array_like
    section : str, optional
        FITS section to keep; default the header's ``TRIMSEC``, else its
        ``DATASEC``; with neither the frame is returned whole.

    Returns
    -------
    astropy.nddata.CCDData
        The section (its data, mask, uncertainty and WCS, as
        :func:`ccdproc.trim_image` slices them); the ``BIASSEC``,
        ``TRIMSEC`` and ``DATASEC`` cards removed and a ``HISTORY`` card added.
    """
    f = _load(frame, hdu, _name(frame))
    _trim(f, section)
    return f.ccd()


def _trim(f, section):
    """:func:`trim` on a :class:`_Frame`, in place: views of the section."""
    sec, src = _section(f.header, section, ("TRIMSEC", "DATASEC"))
    if sec is None:
        return
    sl = _slices(sec, f.shape, f.name, "the data section")
    if f.wcs is not None:
        from astropy.nddata import NDData

        f.wcs = NDData(f.data, wcs=f.wcs)[sl].wcs
    f.data = f.data[sl]
    if f.mask is not None:
        f.mask = f.mask[sl]
    if f.uncertainty is not None:
        u = f.uncertainty
        f.uncertainty = type(u)(u.array[sl], unit=u.unit, copy=False)
    for key in _SECTION_KEYS:
        f.header.remove(key, ignore_missing=True, remove_all=True)
    f.header.add_history(f"slitkit.ccd.trim: kept {sec} ({src})")


def mask_saturated(frame, level=None, *, hdu=None):
    """The frame with its saturated pixels masked.

    Parameters
    ----------
    frame : CCDData, str or array_like
        A raw frame, before any subtraction.
    level : float, optional
        Counts at or above which a pixel is saturated; default the header's
        ``SATURATE``. With neither, nothing is masked.

    Returns
    -------
    astropy.nddata.CCDData
        ``mask`` True where saturated (added to any mask the frame had).
    """
    f = _load(frame, hdu, _name(frame))
    _mask_saturated(f, level)
    return f.ccd()


def _mask_saturated(f, level):
    """:func:`mask_saturated` on a :class:`_Frame`, in place."""
    if level is None and "SATURATE" in f.header:
        level = f.header["SATURATE"]
        if isinstance(level, bool) or not isinstance(level, (int, float)):
            raise InputError(f"{f.name}: SATURATE = {level!r} is not a number")
    if level is None:
        return
    sat = f.data >= float(level)
    f.mask = sat if f.mask is None else (f.mask | sat)


class _Meta:
    def __init__(self, header, name):
        self.header, self.name = header, name


def _gain_rn(header, gain, rn, name):
    from ._combine import GAIN_KEYS, RN_KEYS, _detector

    src = [_Meta(header, name)]
    g, _ = _detector(src, gain, GAIN_KEYS, "gain", True, True)
    r, _ = _detector(src, rn, RN_KEYS, "read noise", True, False)
    return g, r


def add_variance(frame, *, gain=None, rn=None, hdu=None):
    """The frame with the variance of its counts from the CCD noise model.

    ``variance = (max(data, 0) * gain + rn**2) / gain**2`` in counts squared
    (the model of :func:`ccdproc.create_deviation`, written as the variance
    directly), for a frame whose bias level is
    already removed (after :func:`subtract_overscan`).

    Parameters
    ----------
    frame : CCDData, str or array_like
    gain, rn : float, optional
        Electrons per count and the read noise in electrons; default the
        header's (``GAIN``, ``RDNOISE`` and the other names
        :func:`slitkit.combine` reads). Never a default value.

    Returns
    -------
    astropy.nddata.CCDData
        With a ``VarianceUncertainty``.
    """
    f = _load(frame, hdu, _name(frame))
    _add_variance(f, *_gain_rn(f.header, gain, rn, f.name))
    return f.ccd()


def _variance(counts, g, r):
    """The noise model's variance of `counts` (bias level removed), float64."""
    # create_deviation's model, written as the variance directly: without its
    # square root squared again and without its deep copy of the frame
    # (in place, one array: max(., 0) gives the values that the comparison
    # with 0 would, and +-0 plus r**2 the same sum)
    var = np.multiply(g, counts, dtype=np.float64)
    np.maximum(var, 0.0, out=var)
    var += r * r
    var /= g * g
    return var


def _add_variance(f, g, r):
    """:func:`add_variance` on a :class:`_Frame` with its gain and read noise, in place."""
    from astropy.nddata import VarianceUncertainty

    f.uncertainty = VarianceUncertainty(_variance(f.data, g, r), copy=False)
    f.header.add_history(f"slitkit.ccd.add_variance: gain {g:g} e/count, read noise {r:g} e")


def prepare(
    frame,
    *,
    bias=None,
    flat=None,
    overscan=None,
    trim_section=None,
    order=1,
    saturation=None,
    gain=None,
    rn=None,
    variance=True,
    hdu=None,
):
    """A raw frame made ready for reduction, with its variance and mask.

    In this order: saturated pixels masked (:func:`mask_saturated`, on the
    raw counts); the overscan subtracted where a section is given or the
    header has ``BIASSEC`` (:func:`subtract_overscan`); the data section kept
    (:func:`trim`); the variance of the counts from the noise model
    (:func:`add_variance`); the master bias subtracted
    (:func:`ccdproc.subtract_bias`) and the frame divided by the normalised
    flat (:func:`ccdproc.flat_correct`), each master's own variance added to
    the frame's.

    Parameters
    ----------
    frame : CCDData, str or array_like
        The raw frame (see :func:`read`).
    bias : CCDData or str, optional
        Master bias, already trimmed (:func:`master_bias`).
    flat : CCDData or str, optional
        Normalised flat, already trimmed (:func:`master_flat`).
    overscan : str or False, optional
        FITS section of the overscan (default the header's ``BIASSEC``);
        False skips the overscan.
    trim_section : str or False, optional
        FITS section to keep (default ``TRIMSEC``, else ``DATASEC``); False
        keeps the whole frame.
    order : int, optional
        Degree of the overscan fit (default 1).
    saturation : float, optional
        Saturation level in raw counts (default the header's ``SATURATE``).
    gain, rn : float, optional
        Electrons per count and read noise in electrons (default the
        header's); needed for the variance.
    variance : bool, optional
        Compute the variance (default True).
    hdu : int or str, optional

    Returns
    -------
    astropy.nddata.CCDData
        float64 counts with a ``VarianceUncertainty`` (when `variance`) and a
        mask (saturated pixels, and what the masters mask), ``HISTORY`` cards
        for every step.

    Raises
    ------
    slitkit.InputError
        Sections outside the frame, masters of another shape, no gain or
        read noise for the variance.

    See Also
    --------
    master_bias, master_flat : the masters.
    slitkit.longslit.measure_tilt : prepares an arc itself (without the
        variance).

    Notes
    -----
    The variance is that of the counts after the overscan, from the noise
    model ``max(data, 0) / gain + (rn / gain)**2`` (without an overscan, of
    the counts above the master bias; with neither, the counts are taken as
    free of any bias level); subtracting the bias adds
    the master's variance, dividing by the flat scales both by the flat's
    square and adds the flat's own relative variance (astropy's propagation
    for uncorrelated frames). Pixels masked by a master stay masked.

    Examples
    --------
    >>> from slitkit import ccd
    >>> bias = ccd.master_bias(["raw/bias_001.fits", "raw/bias_002.fits"])   # doctest: +SKIP
    >>> flat = ccd.master_flat(["raw/flat_001.fits"], bias=bias)             # doctest: +SKIP
    >>> sci = ccd.prepare("raw/sci_001.fits", bias=bias, flat=flat)          # doctest: +SKIP
    >>> sci.uncertainty.array.shape == sci.shape                             # doctest: +SKIP
    True
    """
    return _prepare(
        frame,
        bias=bias,
        flat=flat,
        overscan=overscan,
        trim_section=trim_section,
        order=order,
        saturation=saturation,
        gain=gain,
        rn=rn,
        variance=variance,
        hdu=hdu,
    )[0]


def _prepare(
    frame,
    *,
    bias=None,
    flat=None,
    overscan=None,
    trim_section=None,
    order=1,
    saturation=None,
    gain=None,
    rn=None,
    variance=True,
    hdu=None,
):
    """:func:`prepare`, and whether the overscan was subtracted."""
    f, overscanned = _reduced(frame, overscan, trim_section, order, saturation, hdu)
    masters = [_master(m, what, f, variance) for m, what in ((bias, "bias"), (flat, "flat")) if m is not None]
    if variance:
        g, r = _gain_rn(f.header, gain, rn, f.name)
        if not overscanned and bias is not None:
            # no overscan taken off: the counts the noise model needs are those
            # above the master bias, which still holds the bias level
            from astropy.nddata import VarianceUncertainty

            f.uncertainty = VarianceUncertainty(_variance(f.data - masters[0][0].data, g, r), copy=False)
        else:
            _add_variance(f, g, r)
    ccd = f.ccd()
    import ccdproc

    for m, what, mname in masters:
        mask = ccd.mask
        if what == "bias":
            ccd = ccdproc.subtract_bias(ccd, m)
        else:
            ccd = ccdproc.flat_correct(ccd, m, norm_value=1.0)
        if ccd.mask is None and mask is not None:
            ccd.mask = mask
        ccd.meta.add_history(f"slitkit.ccd.prepare: {what} {mname} applied")
    if ccd.uncertainty is not None:
        from astropy.nddata import VarianceUncertainty

        ccd.uncertainty = ccd.uncertainty.represent_as(VarianceUncertainty)
    return ccd, overscanned


def _reduced(frame, overscan, trim_section, order, saturation, hdu):
    """The frame read once, its saturated pixels masked, the overscan
    subtracted and the data section kept (:func:`prepare`'s first steps), as
    a :class:`_Frame`; and whether the overscan was subtracted."""
    f = _load(frame, hdu, _name(frame))
    _mask_saturated(f, saturation)
    overscanned = overscan is not False and (overscan is not None or "BIASSEC" in f.header)
    if overscanned:
        _subtract_overscan(f, overscan, order)
    if trim_section is not False:
        _trim(f, trim_section)
    return f, overscanned


def _master(master, what, f, variance):
    """(master, what, its name) for :func:`prepare`: the caller's CCDData
    itself where its values are float64 (it is only read), else read."""
    from astropy.nddata import CCDData

    mname = _name(master, f"the master {what}")
    if isinstance(master, CCDData) and master.data.ndim == 2 and master.data.dtype == np.float64:
        m = CCDData(master.data, unit=master.unit, mask=master.mask, meta=master.meta, wcs=master.wcs)
        if master.uncertainty is not None:
            m.uncertainty = type(master.uncertainty)(
                master.uncertainty.array, unit=master.uncertainty.unit, copy=False
            )
    else:
        m = read(master)
    if m.shape != f.shape:
        raise InputError(
            f"{mname}: the master {what} has shape {m.shape}, the prepared frame " f"{f.name} {f.shape}"
        )
    if variance and m.uncertainty is None:
        raise InputError(
            f"{mname}: the master {what} carries no uncertainty; make it with " f"slitkit.ccd.master_{what}"
        )
    if not variance:
        m.uncertainty = None
    return m, what, mname


def _check_list(frames, what):
    if isinstance(frames, (str, os.PathLike)) or not hasattr(frames, "__len__") or len(frames) == 0:
        raise InputError(f"the {what} frames must be a non-empty list")


def master_bias(
    frames, *, gain=None, rn=None, sigma=3.0, overscan=None, trim_section=None, order=1, threads=1
):
    """The master bias: the prepared bias frames (overscan, trimming, the
    noise model's variance, :func:`prepare`) combined by a clipped weighted
    mean (:func:`slitkit.combine` ``"weighted"``). A frame without an
    overscan keeps its bias level, and its variance is that of the counts
    above its own median: the read noise, and little else.

    Parameters
    ----------
    frames : list of CCDData, str or array_like
        The raw bias frames, at least one.
    gain, rn : float, optional
        Default the headers'.
    sigma : float, optional
        Clipping width of the combine (default 3).
    overscan, trim_section, order
        As for :func:`prepare`.
    threads : int, optional
        Frames prepared side by side, and the threads of the combine (default
        1); the result does not depend on it.

    Returns
    -------
    astropy.nddata.CCDData
        The master with its own variance (that of the mean).
    """
    from astropy.nddata import VarianceUncertainty
    from ._combine import combine

    _check_list(frames, "bias")
    both = _concurrent.each(
        lambda f: _prepare(f, gain=gain, rn=rn, overscan=overscan, trim_section=trim_section, order=order),
        frames,
        threads,
    )
    prepared = [p for p, _ in both]
    g, r = _gain_rn(prepared[0].meta, gain, rn, _name(frames[0]))
    for p, overscanned in both:
        if not overscanned:
            # the bias level is still in the counts: the noise model is that
            # of the counts above it, read noise and little else
            p.uncertainty = VarianceUncertainty(_variance(p.data - np.nanmedian(p.data), g, r), copy=False)
    out = combine(prepared, "weighted", gain=g, rn=r, sigma=sigma, threads=threads)
    out.data = np.asarray(out.data, dtype=np.float64)
    out.meta.add_history(f"slitkit.ccd.master_bias: {len(prepared)} frames")
    return out


# The largest share of a flat's pixels that may be saturated (or masked).
_MOST_SATURATED = 0.01


def _level(frame):
    """The median of a frame's unmasked, finite pixels."""
    data = np.asarray(frame.data)
    keep = np.isfinite(data)
    if frame.mask is not None:
        keep &= ~np.asarray(frame.mask, dtype=bool)
    # one copy of the values kept, selected in place
    values = data.ravel().copy() if keep.all() else data[keep]
    return float(np.median(values, overwrite_input=True)) if values.size else float("nan")


def master_flat(
    frames,
    *,
    bias=None,
    dispersion_axis=None,
    gain=None,
    rn=None,
    sigma=3.0,
    overscan=None,
    trim_section=None,
    order=1,
    spacing=None,
    threshold=0.5,
    threads=1,
):
    """The normalised master flat of a long slit.

    Each flat is prepared (:func:`prepare`, with the master bias), scaled to
    the median level of the first over the slit, and the stack combined by a
    clipped weighted mean (:func:`slitkit.combine` ``"weighted"``); the
    result is normalised by :func:`normalise_flat`.

    Parameters
    ----------
    frames : list of CCDData, str or array_like
        The raw flat frames.
    bias : CCDData or str, optional
        Master bias (:func:`master_bias`).
    dispersion_axis : {1, 2}, optional
        (:mod:`slitkit.longslit.orientation`).
    spacing, threshold
        As for :func:`normalise_flat`.
    gain, rn, sigma, overscan, trim_section, order, threads
        As for :func:`master_bias`.

    Returns
    -------
    astropy.nddata.CCDData
        The normalised flat, with its variance and a mask of the pixels
        outside the illuminated slit.

    Raises
    ------
    slitkit.InputError
        A flat (named) with more than 1 % of its pixels saturated or masked,
        or without light; levels are the medians of the unmasked, finite
        pixels.
    """
    from ._combine import combine

    _check_list(frames, "flat")
    prepared = _concurrent.each(
        lambda f: prepare(
            f, bias=bias, gain=gain, rn=rn, overscan=overscan, trim_section=trim_section, order=order
        ),
        frames,
        threads,
    )
    for f, p in zip(frames, prepared):
        if p.mask is not None and np.mean(p.mask) > _MOST_SATURATED:
            raise InputError(
                f"{_name(f)}: {100.0 * float(np.mean(p.mask)):.3g} % of the flat's "
                f"pixels are saturated or masked; a flat must stay below saturation"
            )
    levels = _concurrent.each(_level, prepared, threads)
    if not all(v > 0 for v in levels):
        bad = next(i for i, v in enumerate(levels) if not v > 0)
        raise InputError(
            f"{_name(frames[bad])}: the flat's median level is {levels[bad]:.4g} "
            f"counts; a flat needs light"
        )
    scaled = _concurrent.each(
        lambda pv: pv[0].multiply(levels[0] / pv[1], handle_meta="first_found")
        if pv[1] != levels[0]
        else pv[0],
        list(zip(prepared, levels)),
        threads,
    )
    for s, p in zip(scaled, prepared):
        s.meta = p.meta
    g, r = _gain_rn(prepared[0].meta, gain, rn, _name(frames[0]))
    c = combine(scaled, "weighted", gain=g, rn=r, sigma=sigma, threads=threads)
    c.meta.add_history(
        f"slitkit.ccd.master_flat: {len(prepared)} frames, scaled to " f"{levels[0]:.6g} counts"
    )
    combined = _Frame(
        np.asarray(c.data, dtype=np.float64), c.mask, c.uncertainty, c.meta, c.unit, c.wcs, _name(frames[0])
    )
    return _normalise(combined, "the flat", dispersion_axis, spacing, threshold, 3.0, threads).ccd()


def normalise_flat(flat, *, dispersion_axis=None, spacing=None, threshold=0.5, nsigma=3.0):
    """A long-slit flat with the lamp's spectrum divided out.

    The slit's illuminated rows are those whose median level reaches
    `threshold` times the 90th percentile of the rows' levels. The lamp's
    spectrum, the median of the illuminated rows at every pixel along the
    dispersion, is fitted by a cubic least-squares spline with knots every
    `spacing` pixels (:func:`scipy.interpolate.make_lsq_spline`, pixels
    beyond `nsigma` robust deviations rejected and the fit repeated), and
    the flat is divided by that fit along the dispersion: what stays is the
    pixel response and the slit's illumination. The result is normalised to
    a mean of 1 over the illuminated slit; pixels outside it are set to 1 and
    masked. Pixels masked in the input (saturated, or masked by a master)
    and pixels that are not finite take no part, and stay masked.

    Parameters
    ----------
    flat : CCDData, str or array_like
        A combined flat, bias subtracted.
    dispersion_axis : {1, 2}, optional
        (:mod:`slitkit.longslit.orientation`).
    spacing : float, optional
        Knot spacing in pixels (default the dispersion's length over 64, at
        least 16).
    threshold : float, optional
        Fraction of the bright rows' level that counts as illuminated
        (default 0.5).
    nsigma : float, optional
        Rejection of the spline fit (default 3).

    Returns
    -------
    astropy.nddata.CCDData
        The normalised flat, its variance scaled alike when the input had
        one, a mask (outside the slit, or no positive response).

    Raises
    ------
    slitkit.InputError
        A flat without light.
    """
    name = _name(flat, "the flat")
    return _normalise(_load(flat, None, name), name, dispersion_axis, spacing, threshold, nsigma, 1).ccd()


def _normalise(ccd, name, dispersion_axis, spacing, threshold, nsigma, threads):
    """:func:`normalise_flat` of a :class:`_Frame` (its header reused): a new
    :class:`_Frame`."""
    from scipy.interpolate import make_lsq_spline
    from astropy.nddata import VarianceUncertainty
    from .longslit.trace import nanmedian0

    axis = orientation.resolve(dispersion_axis, ccd.header, name)
    a = orientation.to_rows(ccd.data, axis)  # (nx, ny)
    if ccd.mask is not None:  # masked pixels take no part in the levels and the lamp's fit
        a = np.where(orientation.to_rows(np.asarray(ccd.mask, dtype=bool), axis), np.nan, a)
    nx, ny = a.shape
    # the medians without numpy.nanmedian's column-by-column loop
    level = nanmedian0(a, threads=threads)
    top = np.nanpercentile(level, 90)
    if not top > 0:
        raise InputError(
            f"{name}: the flat holds no light (90th percentile of its rows' levels " f"{top:.4g})"
        )
    lit = level >= float(threshold) * top
    lamp = nanmedian0(a[:, lit].T, threads=threads)
    x = np.arange(nx, dtype=np.float64)
    spacing = max(16.0, nx / 64.0) if spacing is None else float(spacing)
    nknot = max(0, int(np.floor((nx - 1) / spacing)) - 1)
    inner = np.linspace(0.0, nx - 1.0, nknot + 2)[1:-1]
    knots = np.concatenate([[0.0] * 4, inner, [nx - 1.0] * 4])
    good = np.isfinite(lamp) & (lamp > 0)
    fit = None
    for _ in range(5):
        if good.sum() < knots.size:
            raise InputError(f"{name}: too few pixels along the dispersion to fit the lamp's spectrum")
        try:
            spl = make_lsq_spline(x[good], lamp[good], knots, k=3)
        except (np.linalg.LinAlgError, ValueError):
            raise InputError(
                f"{name}: the lamp's spectrum cannot be fitted along the dispersion: "
                f"too few good pixels between its knots (every {spacing:g} px)"
            ) from None
        fit = spl(x)
        r = lamp - fit
        s = 1.4826 * np.median(np.abs(r[good] - np.median(r[good])))
        new = np.isfinite(lamp) & (lamp > 0) & (np.abs(r) <= nsigma * max(s, 1e-12))
        if np.array_equal(new, good):
            break
        good = new
    if not np.all(fit > 0):
        raise InputError(
            f"{name}: the lamp's spectrum fitted along the dispersion is not positive "
            f"everywhere (a flat without light at some wavelengths)"
        )
    response = a / fit[:, None]
    norm = float(np.nanmean(response[:, lit]))
    response = response / norm
    mask = ~lit[None, :] | ~(response > 0) | ~np.isfinite(response)
    response = np.where(mask, 1.0, response)
    out = _Frame(
        np.ascontiguousarray(orientation.from_rows(response, axis)),
        np.ascontiguousarray(orientation.from_rows(mask, axis)),
        None,
        ccd.header,
        ccd.unit,
        ccd.wcs,
        name,
    )
    if ccd.mask is not None:
        out.mask = out.mask | np.asarray(ccd.mask, dtype=bool)
    if ccd.uncertainty is not None:
        var = ccd.uncertainty.represent_as(VarianceUncertainty).array
        scale = orientation.from_rows(np.broadcast_to((fit * norm)[:, None], (nx, ny)), axis)
        out.uncertainty = VarianceUncertainty(np.where(out.mask, 0.0, var / scale**2), copy=False)
    out.header["DISPAXIS"] = (axis, "dispersion axis: 1 along NAXIS1, 2 along NAXIS2")
    out.header.add_history(
        f"slitkit.ccd.normalise_flat: lamp spectrum (spline, knots every "
        f"{spacing:g} px) divided out; mean 1 over {int(lit.sum())} illuminated "
        f"slit rows"
    )
    return out


# Most exposures whose median the clip takes by a sorting network; more are
# selected by nanmedian0.
_MOST_NETWORK = 8


def _clip_median(x, good):
    """The median of the good values of the exposures `x` at every pixel
    (NaN where none is good), for the clip alone: the sign of a zero
    median may differ from numpy's, which the clip (by the absolute
    deviation and the median's absolute value) does not see. Up to
    :data:`_MOST_NETWORK` exposures are sorted by an odd-even transposition
    network of minima and maxima, the values left out last as +inf (the good
    ones are finite); the middle two of an even count are averaged as
    0.5 * (a + b), which is numpy's (a + b) / 2 (a scaling by 2 is exact)."""
    from .longslit.trace import nanmedian0

    n = len(x)
    if n > _MOST_NETWORK:
        return nanmedian0(np.stack([np.where(g, xk, np.nan) for xk, g in zip(x, good)]))
    s = [np.where(g, xk, np.inf) for xk, g in zip(x, good)]
    for r in range(n):
        for i in range(r % 2, n - 1, 2):
            lo = np.minimum(s[i], s[i + 1])
            np.maximum(s[i], s[i + 1], out=s[i + 1])
            s[i] = lo
    count = np.zeros(x[0].shape, np.intp)
    for g in good:
        count += g
    med = None
    for k in range(int(count.min()), int(count.max()) + 1):
        if k == 0:
            m = np.nan
        elif k % 2:
            m = s[k // 2]
        else:
            m = 0.5 * (s[k // 2 - 1] + s[k // 2])
        med = np.asarray(m, np.float64) if med is None else np.where(count == k, m, med)
    return np.broadcast_to(med, count.shape)


def combine_exposures(frames, *, nsigma=10.0, tolerance=0.1):
    """Science exposures of one target combined by their mean, each pixel's
    cosmic rays left out.

    A value is left out when it stands more than ``nsigma`` times its own
    noise plus ``tolerance`` times the median of the exposures from that
    median: exposures of one target differ by a few per cent in sky and
    transparency, so a bright object's or sky line's pixels differ by many
    times their noise between them, and a clip by the noise alone (such as
    :func:`slitkit.combine`'s) cuts the brightest pixels of one exposure
    and leaves the object's peak a few per cent low. Of two exposures that
    disagree, the lower value is kept (a cosmic ray only adds). The kept
    values are averaged with equal weights (weights from each value's own
    variance would lean towards the values that came out low); where a value is out,
    the mean of the others differs from that of all by their share of the
    exposures' differences (a few per cent of the pixel at most), which the
    extraction's own rejection judges.

    Parameters
    ----------
    frames : list of CCDData
        The prepared exposures (bias level off, a ``VarianceUncertainty``),
        one shape; masked pixels and those of variance ``<= 0`` or not finite
        take no part.
    nsigma : float, optional
        Width of the clip in units of each value's noise (default 10).
    tolerance : float, optional
        The share of the median by which exposures may differ beyond their
        noise (default 0.1).

    Returns
    -------
    astropy.nddata.CCDData
        The mean (float64) of the first frame's unit and header, with the
        variance of the mean (``sum(variance) / n**2`` of the `n` kept
        values) and a mask where no value was kept.

    Raises
    ------
    slitkit.InputError
        No frames, frames of different shapes, or a frame without a variance.
    """
    from astropy.nddata import CCDData, VarianceUncertainty

    _check_list(frames, "science")
    shape = np.shape(frames[0].data)
    for f in frames:
        if np.shape(f.data) != shape:
            raise InputError(f"the science exposures differ in shape: {np.shape(f.data)} and {shape}")
        if f.uncertainty is None:
            raise InputError("a science exposure has no variance (prepare it with add_variance)")
    # frame by frame, without a stack of the exposures: the sums run over
    # the exposures in turn, from 0, as numpy's sum along the first axis does
    x = [np.asarray(f.data, np.float64) for f in frames]
    v = [np.asarray(f.uncertainty.represent_as(VarianceUncertainty).array, np.float64) for f in frames]
    good = []
    for xk, vk, f in zip(x, v, frames):
        g = np.isfinite(xk) & np.isfinite(vk) & (vk > 0)
        if f.mask is not None:
            g &= ~np.asarray(f.mask, bool)
        good.append(g)
    keep = good
    if len(frames) > 1:
        med = _clip_median(x, good)
        with np.errstate(invalid="ignore"):  # NaN where no value is good, and none kept there
            allow = float(tolerance) * np.abs(med)
            keep = [
                g & (np.abs(xk - med) <= float(nsigma) * np.sqrt(vk) + allow) for xk, vk, g in zip(x, v, good)
            ]
        # where none is kept (two that disagree), the lowest of the good ones
        none = np.logical_or.reduce(good) & ~np.logical_or.reduce(keep)
        if none.any():
            low = np.argmin(np.stack([np.where(g, xk, np.inf) for xk, g in zip(x, good)]), axis=0)
            keep = [kk | (none & (low == k)) for k, kk in enumerate(keep)]
    # equal weights: weights from each value's own variance would lean
    # towards the exposures (and the pixels) that came out low
    kept = np.zeros(shape, np.intp)
    total, total_var = np.zeros(shape), np.zeros(shape)
    for xk, vk, kk in zip(x, v, keep):
        kept += kk
        total += np.where(kk, xk, 0.0)
        total_var += np.where(kk, vk, 0.0)
    empty = kept == 0
    n = np.where(empty, 1, kept)
    mean = np.where(empty, 0.0, total / n)
    var = np.where(empty, 0.0, total_var / (n * n))
    meta = _header(frames[0].meta, _name(frames[0]))
    out = sum(int(np.count_nonzero(g & ~kk)) for g, kk in zip(good, keep))
    meta.add_history(
        f"slitkit.ccd.combine_exposures: {len(frames)} exposures, mean, "
        f"clip {nsigma:g} sigma + {tolerance:g} of the median, {out} values out"
    )
    return CCDData(
        mean, uncertainty=VarianceUncertainty(var, copy=False), mask=empty, unit=frames[0].unit, meta=meta
    )
