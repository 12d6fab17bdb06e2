"""Spectral resampling and smoothing: row shifts, arc-map sampling, rebinning, smoothing."""

import numpy as np

from . import _checks, _lib


def _image_pair(a, b, aname, bname):
    x = _checks.as_input(a, np.float64, aname, ndim=2)
    y = _checks.as_input(b, np.float64, bname, ndim=2)
    _checks.check_same_shape(y, bname, x, aname)
    nrow, ncol = x.shape
    return x, y, _checks.long_scalar(2, "ndim"), _lib.long_array([ncol, nrow])


def rectify(org, map, out=None):
    """Shift every column of an image by fractional, per-pixel row offsets.

    The content of pixel ``org[j, i]`` moves to row ``diff = j + map[j, i]``
    and is split between rows ``jm = trunc(diff)`` (toward zero, not the
    floor) and ``jm + 1`` with the linear-interpolation weights
    ``fm = 1 - (diff - jm)`` and ``fp = 1 - fm``; the shares are added to
    `out`. Shares whose row lies outside the image are dropped.

    Parameters
    ----------
    org : array_like, shape (nrow, ncol)
        The image to move, ``img[row, col]``, converted to float64.
    map : array_like, shape (nrow, ncol)
        Row offset of each pixel, in rows (fractional), relative to its own
        row; float64.
    out : numpy.ndarray of float64, shape (nrow, ncol), optional
        Image to accumulate into, C-contiguous and writeable; never copied.
        Defaults to zeros. Calling twice on the same `out` adds twice.

    Returns
    -------
    numpy.ndarray of float64, shape (nrow, ncol)
        `out` (or the new image) with the shares added.

    Notes
    -----
    All arithmetic is double precision; each share ``org*w`` is rounded
    before it is added (no fused multiply-add), and shares reach an output
    pixel in increasing source row. A share inside the image is added even
    with weight 0, so an infinite value adds NaN to the next row. Positions
    in (-1, 0) truncate to row 0 and extrapolate (a negative share to row 1).
    A NaN position, or one beyond the 32-bit range, adds nothing. `out` must
    not share memory with `org` or `map`.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> org = np.zeros((5, 1)); org[2, 0] = 4.0
    >>> shift = np.full((5, 1), 0.25)
    >>> slitkit.rectify(org, shift)[:, 0]
    array([0., 0., 3., 1., 0.])
    """
    o, m, ndim, dim = _image_pair(org, map, "org", "map")
    if out is None:
        val = np.zeros(o.shape, dtype=np.float64)
    else:
        val = _checks.as_output(out, np.float64, o.shape, "out")
        _checks.check_disjoint([("out", val)], [("org", o), ("map", m)])
    if val.size:
        _lib.call("rectify", ndim, dim, val, o, m)
    return val


def invert_arc(wav, map):
    """Sample an image (a wavelength map) at fractional row positions.

    Output pixel ``[j, i]`` samples column i of `wav` at row
    ``diff = j + map[j, i]``, between the bracketing rows ``jm = trunc(diff)``
    (toward zero) and ``jm + 1``, with A and B their values:
    ``fm*A + fp*B`` (``fm = 1 - (diff - jm)``, ``fp = 1 - fm``). Inside the
    image a bracketing value <= 0 counts as missing: B <= 0 gives A, else
    A <= 0 gives B.

    Parameters
    ----------
    wav : array_like, shape (nrow, ncol)
        The image to sample, ``img[row, col]``, float64; values <= 0 mark
        pixels without a valid value.
    map : array_like, shape (nrow, ncol)
        Row offset of the position to sample for each output pixel, float64.

    Returns
    -------
    numpy.ndarray of float64, shape (nrow, ncol)
        The sampled image; every element is written.

    Notes
    -----
    Double precision, ``fm*A`` formed first, then ``fp*B`` added. Positions
    in (-2, -1] copy row 0 and positions in [nrow - 1, nrow) copy the last
    row, untested (a value <= 0 or NaN there is copied). Positions of -2 or
    less, of nrow or more, NaN, or beyond the 32-bit range give 0. A NaN
    bracketing value inside the image gives NaN.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> wav = np.arange(1.0, 6.0)[:, None] * 100.0     # 100, 200, ..., 500
    >>> slitkit.invert_arc(wav, np.full((5, 1), 0.25))[:, 0]
    array([125., 225., 325., 425., 500.])
    """
    w, m, ndim, dim = _image_pair(wav, map, "wav", "map")
    val = np.zeros(w.shape, dtype=np.float64)
    if val.size:
        _lib.call("invert_arc", ndim, dim, val, w, m)
    return val


def rebin2dspec(wvl, wvh, fx, var, bwv, gdpix=None, *, propagate_bad=False, out=None, out_var=None):
    """Flux-conserving rebinning of pixels with wavelength edges onto new bins.

    Each input pixel q covers ``wvl[q]`` to ``wvh[q]``; every new bin k
    (``bwv[k]`` to ``bwv[k+1]``) that the pixel overlaps receives
    ``fx[q]*frac`` and ``var[q]*frac``, frac being the fraction of the pixel
    inside the bin (the variance is weighted by frac, not frac squared).

    Parameters
    ----------
    wvl, wvh : array_like
        Lower and upper wavelength edge of each input pixel, float64, any
        shape (for example a 2-d spectral image), both the same shape.
    fx : array_like
        Flux of each input pixel, float32, same shape.
    var : array_like
        Variance of each input pixel, float64, same shape. A value <= 0 marks
        a pixel whose flux is not used; exactly -1 a bad pixel whose marker is
        propagated when `propagate_bad` is set.
    bwv : array_like, shape (nbins + 1,)
        Edges of the new bins, finite and ascending, float64; at least 2
        (a repeated edge makes an empty bin).
    gdpix : array_like of int, optional
        Flat offsets (C order, as ``numpy.ravel`` numbers the elements) of the
        input pixels to use, in processing order; -1 skips an entry. Defaults
        to every pixel.
    propagate_bad : bool, optional
        When True, a pixel with variance exactly -1 sets the variance of every
        bin it overlaps to -1 (a bool: anything else raises TypeError).
    out : numpy.ndarray of float32, shape (nbins,), optional
        Flux per bin to accumulate into (never copied); defaults to zeros.
    out_var : numpy.ndarray of float64, shape (nbins,), optional
        Variance per bin to accumulate into (never copied); defaults to
        zeros. An element equal to -1 is never changed.

    Returns
    -------
    flux : numpy.ndarray of float32, shape (nbins,)
    variance : numpy.ndarray of float64, shape (nbins,)
        `out` and `out_var` (or new arrays) with the contributions added.

    Notes
    -----
    The flux sum is formed in double and stored to float32 at every addition;
    the variance is accumulated in double. A pixel is skipped when it ends at
    or below ``bwv[0]``, starts at or above ``bwv[-1]``, or has
    ``wvl*wvh == 0``; the share of a pixel beyond the first or last edge is
    lost. A pixel's first bin is the one with ``bwv[k] <= wvl < bwv[k+1]``
    (so a pixel starting exactly on an edge does not touch the bin below), and
    a pixel for which no bin is found adds nothing. A zero-width pixel with a
    positive variance adds NaN (0/0); a NaN variance adds no flux and turns
    the variance of the bins it reaches into NaN. Calling twice on the same
    outputs adds twice. `out` and `out_var` must not share memory with the
    inputs or with each other.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> flux, v = slitkit.rebin2dspec([0.5], [1.5], [10.0], [4.0], [0, 1, 2, 3])
    >>> flux, v
    (array([5., 5., 0.], dtype=float32), array([2., 2., 0.]))
    """
    lo = _checks.as_input(wvl, np.float64, "wvl")
    hi = _checks.as_input(wvh, np.float64, "wvh")
    if not isinstance(propagate_bad, (bool, np.bool_)):  # "no" would read as true
        raise TypeError(f"propagate_bad must be True or False, got {propagate_bad!r}")
    hint = "give the masked pixels a variance of 0 (they then add no flux) or leave them out of gdpix"
    f = _checks.as_input(fx, np.float32, "fx", masked=hint)
    v = _checks.as_input(var, np.float64, "var", masked=hint)
    for name, a in (("wvh", hi), ("fx", f), ("var", v)):
        _checks.check_same_shape(a, name, lo, "wvl")
    edges = _checks.bin_edges(bwv, "bwv")
    nbins = edges.size - 1
    if gdpix is None:
        idx = np.arange(lo.size, dtype=np.int32)
    else:
        idx = _checks.as_offsets(gdpix, "gdpix", lo.size)
    if out is None:
        nwfx = np.zeros(nbins, dtype=np.float32)
    else:
        nwfx = _checks.as_output(out, np.float32, (nbins,), "out")
    if out_var is None:
        nwvar = np.zeros(nbins, dtype=np.float64)
    else:
        nwvar = _checks.as_output(out_var, np.float64, (nbins,), "out_var")
    _checks.check_disjoint(
        [("out", nwfx), ("out_var", nwvar)],
        [("wvl", lo), ("wvh", hi), ("fx", f), ("var", v), ("bwv", edges), ("gdpix", idx)],
    )
    dim = _lib.long_array([idx.size, nbins, 1 if propagate_bad else 0])
    if idx.size:
        _lib.call("rebin2dspec", _checks.long_scalar(1, "ndim"), dim, idx, lo, hi, edges, f, v, nwfx, nwvar)
    return nwfx, nwvar


def vk_gsmooth(wave, subwv, dwv, subfx, fwhm):
    """Gaussian smoothing of a finely sampled spectrum onto output pixels.

    Output pixel i is the Gaussian-weighted mean of the samples j with
    ``|subwv[j] - wave[i]| < 7*sigma``, where
    ``sigma = (fwhm / 2.3548) * dwv[i]`` converts the width in output pixels
    into wavelength through the pixel's own step.

    Parameters
    ----------
    wave : array_like
        Wavelength of each output pixel, float64 (any shape; the output has
        it).
    subwv : array_like
        Wavelength of each input sample, float64, 1-d; need not be sorted.
    dwv : array_like
        Wavelength step of each output pixel (wavelength per pixel), float64,
        shape of `wave`.
    subfx : array_like
        Flux of each input sample, float32, shape of `subwv`.
    fwhm : float
        Full width at half maximum of the Gaussian, in output pixels (rounded
        to float32); finite and greater than 0.

    Returns
    -------
    numpy.ndarray of float32
        The smoothed flux, shape of `wave`.

    Notes
    -----
    Double precision throughout: weights ``exp((invsig*d)*d)`` with
    ``invsig = (-0.5/sigma)/sigma``, normalised by their own sum (no
    ``1/(sigma*sqrt(2*pi))`` factor); the quotient is stored as float32. A
    sample exactly 7 sigma away is left out. An empty window (no sample in
    it, no samples at all, or a `dwv` of 0 or below) gives NaN. NaN
    wavelengths leave the sample out; a NaN flux inside the window gives NaN.
    The weights come from the C library's ``exp``, which glibc picks per CPU
    (with or without FMA; they differ on about 0.07% of arguments), so the
    result is bit-reproducible on the same C library and CPU family.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> sub = np.linspace(0.0, 10.0, 101)
    >>> slitkit.vk_gsmooth([5.0], sub, [0.5], np.full(101, 3.0), 2.0)
    array([3.], dtype=float32)
    """
    w = _checks.as_input(wave, np.float64, "wave")
    d = _checks.as_input(dwv, np.float64, "dwv")
    _checks.check_same_shape(d, "dwv", w, "wave")
    sw = _checks.as_input(subwv, np.float64, "subwv", ndim=1)
    sf = _checks.as_input(subfx, np.float32, "subfx", ndim=1)
    _checks.check_same_shape(sf, "subfx", sw, "subwv")
    width = _checks.fwhm_slot(fwhm)
    fx = np.empty(w.shape, dtype=np.float32)
    if fx.size:
        _lib.call(
            "vk_gsmooth",
            _checks.long_scalar(w.size, "npix"),
            _checks.long_scalar(sw.size, "nsub"),
            w,
            sw,
            d,
            sf,
            fx,
            width,
        )
    return fx
