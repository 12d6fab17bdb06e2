"""The extraction of a long-slit spectrum onto a uniform wavelength grid, and its
smoothing (see :mod:`slitkit.longslit`)."""

import math

import numpy as np

from .._resample import rebin2dspec, vk_gsmooth

__all__ = ["extract", "smooth"]


def extract(image, variance, lower, upper, aperture, sky_raw=None, step=None):
    """Rebin the (sky-subtracted) pixels of the object's columns, with their
    variance, onto a uniform wavelength grid, conserving flux
    (:func:`slitkit.rebin2dspec`).

    Parameters
    ----------
    image, variance : array_like
        The raw frame (counts) and the variance of each pixel.
    lower, upper : array_like
        Wavelengths of each pixel's lower and upper edge (see
        :func:`wavelength_maps`); pixels with ``lower <= 0`` or ``upper <=
        lower`` are left out.
    aperture : (int, int)
        First and last object column, inclusive.
    sky_raw : array_like, optional
        Sky to subtract, on the raw frame.
    step : float, optional
        Bin width; by default the median pixel width along the first column.

    Returns
    -------
    dict
        ``edges`` (bin edges), ``centres``, ``flux`` (float32), ``variance``
        (float64), ``pixels`` (flat offsets of the pixels used), ``flux_in``
        (their summed flux, in double).

    Examples
    --------
    Four pixels of column 1, each 2.5 wide, rebinned onto bins of the same
    width: the flux is the pixels' own.

    >>> from slitkit import longslit
    >>> lower = np.repeat((4998.75 + 2.5 * np.arange(4))[:, None], 3, axis=1)
    >>> ex = longslit.extract(np.full((4, 3), 10.0), np.ones((4, 3)), lower, lower + 2.5,
    ...                       aperture=(1, 1), step=2.5)
    >>> ex["flux"], ex["flux_in"]
    (array([ 0., 10., 10., 10., 10.,  0.], dtype=float32), 40.0)
    """
    img = np.asarray(image, dtype=np.float64)
    nrow, ncol = img.shape
    lower = np.asarray(lower, dtype=np.float64).ravel()
    upper = np.asarray(upper, dtype=np.float64).ravel()
    a0, a1 = aperture
    rr, cc = np.meshgrid(np.arange(nrow), np.arange(a0, a1 + 1), indexing="ij")
    off = (rr * ncol + cc).ravel()
    good = (lower[off] > 0) & (upper[off] > lower[off])
    gdpix = off[good].astype(np.int32)
    fx = (img - (0.0 if sky_raw is None else np.asarray(sky_raw, dtype=np.float64))).astype(np.float32)
    if step is None:
        step = float(np.median((upper - lower).reshape(nrow, ncol)[:, a0]))
    lo_edge = float(lower[gdpix].min()) - step
    hi_edge = float(upper[gdpix].max()) + step
    nbin = int(math.ceil((hi_edge - lo_edge) / step))
    edges = lo_edge + step * np.arange(nbin + 1)
    flux, fvar = rebin2dspec(lower, upper, fx.ravel(), np.asarray(variance).ravel(), edges, gdpix)
    return {"edges": edges, "centres": 0.5 * (edges[:-1] + edges[1:]), "flux": flux,
            "variance": fvar, "pixels": gdpix,
            "flux_in": float(np.sum(fx.ravel()[gdpix], dtype=np.float64))}


def smooth(edges, flux, factor=4, fwhm=2.0):
    """The spectrum on pixels `factor` bins wide, smoothed by a Gaussian of
    `fwhm` output pixels (:func:`slitkit.vk_gsmooth`).

    Returns ``(wavelengths, values)`` of the output pixels' centres.

    Examples
    --------
    >>> from slitkit import longslit
    >>> edges = np.arange(5000.0, 5008.5, 0.5)          # 16 bins of 0.5
    >>> longslit.smooth(edges, np.ones(16, dtype=np.float32), factor=4, fwhm=2.0)[0]
    array([5001., 5003., 5005., 5007.])
    """
    edges = np.asarray(edges, dtype=np.float64)
    dl = float(np.median(np.diff(edges)))
    nout = (edges.size - 1) // factor
    wave = edges[0] + factor * dl * (np.arange(nout) + 0.5)
    centres = 0.5 * (edges[:-1] + edges[1:])
    return wave, vk_gsmooth(wave, centres, np.full(nout, factor * dl), flux, fwhm)
