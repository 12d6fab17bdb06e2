"""Reduction steps of a long-slit spectrum, on numpy arrays.

Frames are images ``img[row, col]`` whose rows run along the dispersion and
whose columns run along the slit. A tilted slit is described by a per-pixel
row offset ``shift``: raw pixel (row j, column i) holds spectral pixel
``j + shift[j, i]``. A wavelength solution is the cubic
``((z + d*x) + q*x*x) + c*x*x*x`` of the spectral pixel x, given as
``(z, d, q, c)``.

The steps, each a documented function calling the package's public
functions:

- :func:`straighten`: the frame on the straight grid (:func:`slitkit.rectify`);
  the wavelength solution of its rows comes from :mod:`slitkit.wavesol`
  (the arc's lines, a grid search, identification and a fit);
- :func:`wavelength_maps`: the solution sampled back onto the raw frame,
  for every pixel's centre and edges (:func:`slitkit.invert_arc`);
- :func:`sky_model`: the sky of each spectral row, back on the raw frame;
- :func:`extract`: the sky-subtracted object pixels rebinned with their
  variance onto a uniform wavelength grid (:func:`slitkit.rebin2dspec`);
- :func:`smooth`: the spectrum at a lower resolution (:func:`slitkit.vk_gsmooth`).
"""

import math

import numpy as np

from ._resample import invert_arc, rebin2dspec, rectify, vk_gsmooth

__all__ = ["wavelength", "pixel_of", "straighten", "wavelength_maps", "sky_model", "extract",
           "smooth"]


def wavelength(solution, x):
    """Wavelength ``((z + d*x) + q*x*x) + c*x*x*x`` of pixel(s) `x` under
    ``solution = (z, d, q, c)``, in double."""
    z, d, q, c = solution
    x = np.asarray(x, dtype=np.float64)
    return ((z + d * x) + q * x * x) + c * x * x * x


def pixel_of(solution, lam, npix):
    """Spectral pixel of each wavelength in `lam` under a solution that is
    monotonic over pixels -50 to ``npix + 50`` (linear interpolation on a
    fine grid; NaN outside)."""
    x = np.linspace(-50.0, npix + 50.0, 20 * (npix + 100) + 1)
    return np.interp(lam, wavelength(solution, x), x, left=np.nan, right=np.nan)


def straighten(image, shift):
    """The image moved onto the straight grid: each raw pixel's content goes
    to row ``j + shift[j, i]`` of its column (:func:`slitkit.rectify` on a
    cleared float64 image). A 1-d input is returned as float64 unchanged."""
    img = np.asarray(image, dtype=np.float64)
    if img.ndim == 1:
        return img
    return rectify(img, np.asarray(shift, dtype=np.float64))


# ---------------------------------------------------------------------------
# From the straight grid back to the raw frame, and the extraction


def wavelength_maps(solution, shift):
    """Wavelengths of every raw pixel's centre and of its lower and upper
    edges: the solution on the straight grid, sampled at each raw pixel's
    spectral position, ``shift`` and ``shift -+ 0.5`` (:func:`slitkit.invert_arc`).

    Returns ``(straight, centre, lower, upper)``, each shaped like `shift`;
    `straight` is the solution on the straight grid."""
    shift = np.asarray(shift, dtype=np.float64)
    nrow, ncol = shift.shape
    straight = np.repeat(wavelength(solution, np.arange(nrow))[:, None], ncol, axis=1)
    return (straight, invert_arc(straight, shift), invert_arc(straight, shift - 0.5),
            invert_arc(straight, shift + 0.5))


def sky_model(straight, sky_columns, shift):
    """The sky of each spectral row, the median of the sky columns of the
    straightened frame, and that sky sampled back onto the raw frame.

    Returns ``(per_row, raw)``."""
    straight = np.asarray(straight, dtype=np.float64)
    per_row = np.median(straight[:, np.asarray(sky_columns)], axis=1)
    raw = invert_arc(np.repeat(per_row[:, None], straight.shape[1], axis=1),
                     np.asarray(shift, dtype=np.float64))
    return per_row, raw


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

    Returns ``(wavelengths, values)`` of the output pixels' centres."""
    edges = np.asarray(edges, dtype=np.float64)
    dl = float(np.median(np.diff(edges)))
    nout = (edges.size - 1) // factor
    wave = edges[0] + factor * dl * (np.arange(nout) + 0.5)
    centres = 0.5 * (edges[:-1] + edges[1:])
    return wave, vk_gsmooth(wave, centres, np.full(nout, factor * dl), flux, fwhm)
