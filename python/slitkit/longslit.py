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
- :func:`arc_spectrum`: a 1-d arc spectrum from a straightened arc frame;
- :func:`solve_by_grid_search`: the wavelength solution by scoring a grid of
  trials (:func:`slitkit.arclincorr`), with :func:`find_arc_lines`,
  :func:`grid_values` and :func:`best_trial`;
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
from ._wavesol import arclincorr

__all__ = ["wavelength", "pixel_of", "straighten", "arc_spectrum", "find_arc_lines",
           "grid_values", "grid_search", "best_trial", "solve_by_grid_search",
           "wavelength_maps", "sky_model", "extract", "smooth"]


def wavelength(solution, x):
    """Wavelength ``((z + d*x) + q*x*x) + c*x*x*x`` of pixel(s) `x` under
    ``solution = (z, d, q, c)``, in double."""
    z, d, q, c = solution
    x = np.asarray(x, dtype=np.float64)
    return ((z + d * x) + q * x * x) + c * x * x * x


def pixel_of(solution, lam, npix):
    """Spectral pixel of each wavelength in `lam` under a solution that is
    monotonic over ``-50 .. npix + 50`` (linear interpolation on a fine
    grid; NaN outside)."""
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


def arc_spectrum(arc_straight, fraction=0.5):
    """The median over the central `fraction` of the columns of a straightened
    arc frame, one value per spectral row (a 1-d input is returned as is)."""
    a = np.asarray(arc_straight, dtype=np.float64)
    if a.ndim == 1:
        return a
    ncol = a.shape[1]
    edge = int(ncol * (1.0 - fraction) / 2)
    return np.median(a[:, edge:ncol - edge], axis=1)


# ---------------------------------------------------------------------------
# Wavelength solution by a grid search (the arclincorr best trial)


def find_arc_lines(spec, nsigma=8.0):
    """Centres (pixels) of the emission lines of a 1-d arc spectrum.

    A line is a local maximum more than `nsigma` noise levels above the
    background, both measured on the faintest 30% of the pixels (lines may
    cover much of a short spectrum); its centre is the intensity-weighted
    mean of the five pixels around the peak.
    """
    spec = np.asarray(spec, dtype=np.float64)
    low = spec[spec <= np.percentile(spec, 30)]
    bg = float(np.median(low))
    noise = 2.0 * 1.4826 * float(np.median(np.abs(low - bg)))
    peak = ((spec[1:-1] > spec[:-2]) & (spec[1:-1] >= spec[2:])
            & (spec[1:-1] > bg + nsigma * max(noise, 1e-12)))
    centres = []
    for p in np.nonzero(peak)[0] + 1:
        if p < 3 or p > spec.size - 4:
            continue
        w = spec[p - 2:p + 3] - bg
        centres.append(p + float(np.dot(w, np.arange(-2, 3)) / w.sum()))
    return np.array(centres)


def grid_values(guess, halfwidth, grid):
    """The search bounds ``[z0, z1, d0, d1, q0, q1]`` (guess -+ halfwidth) and
    the value of every trial on each axis, formed as the search forms them:
    ``(index * (second - first)) / count + first``."""
    bounds = []
    for g, h in zip(guess, halfwidth):
        bounds += [g - h, g + h]
    axes = [(np.arange(n) * (bounds[2 * a + 1] - bounds[2 * a])) / n + bounds[2 * a]
            for a, n in enumerate(grid)]
    return bounds, axes


def grid_search(centres, lines, npix, guess, halfwidth, cubic, grid, progress=None):
    """Scores of every trial of the grid (:func:`slitkit.arclincorr`), shaped
    `grid`, Fortran-ordered, and the trial values of each axis.

    The grid is scored one quadratic slab per call, each asked for as a grid
    with one quadratic value (its first bound that value, its second below
    it, so the value passes the search's formula unchanged): the scores are
    the bits of one call over the whole grid. `progress(done, total)` is
    called after each slab.
    """
    bounds, axes = grid_values(guess, halfwidth, grid)
    n0, n1, n2 = grid
    full = bounds + [cubic, cubic]
    if not all(np.isfinite(full)):
        return arclincorr(centres, lines, npix, grid, full), axes
    scores = np.empty((n0, n1, n2), dtype=np.float32, order="F")
    for k in range(n2):
        g = list(full)
        g[4], g[5] = float(axes[2][k]), float(axes[2][k]) - 1.0
        scores[:, :, k] = arclincorr(centres, lines, npix, (n0, n1, 1), g)[:, :, 0]
        if progress is not None:
            progress(k + 1, n2)
    return scores, axes


def best_trial(scores):
    """Index (i, j, k) of the smallest real score (NaN and -0 mark trials with
    fewer than two model lines in their span); ValueError when there is none."""
    valid = np.isfinite(scores) & ~((scores == 0) & np.signbit(scores))
    if not valid.any():
        raise ValueError("no trial of the grid has two model lines in its span")
    return np.unravel_index(np.argmin(np.where(valid, scores, np.inf)), scores.shape)


def solve_by_grid_search(arc1d, lines, guess, halfwidth, cubic, grid, *, margin=0.03,
                         progress=None):
    """Wavelength solution of a straight 1-d arc spectrum: the best trial of a
    grid of solutions around a rough guess.

    Parameters
    ----------
    arc1d : array_like
        The arc spectrum, one value per spectral pixel.
    lines : array_like
        Known line wavelengths of the lamp. The search charges every model
        line inside a trial's span, so only the lines that the rough guess
        puts inside the detector, `margin` (a fraction of its length) away
        from either end, are passed to it.
    guess, halfwidth : (float, float, float)
        Rough zero point, linear and quadratic coefficient, and the
        half-ranges of the grid around them.
    cubic : float
        The fixed cubic coefficient.
    grid : (int, int, int)
        Trials per axis.
    progress : callable, optional
        ``progress(done, total)`` after each quadratic slab.

    Returns
    -------
    dict
        ``solution`` (z, d, q, c) of the best trial, ``best_index``,
        ``centres`` (arc-line pixels found), ``model_lines`` (those
        searched), ``scores``, ``axes`` (trial values per axis) and
        ``grid_step`` (the step of each axis).
    """
    arc1d = np.asarray(arc1d, dtype=np.float64)
    npix = arc1d.size
    centres = find_arc_lines(arc1d)
    lines = np.asarray(lines, dtype=np.float64)
    xg = pixel_of((guess[0], guess[1], guess[2], cubic), lines, npix)
    m = margin * npix
    model_lines = np.sort(lines[(xg > m) & (xg < npix - m)])
    scores, axes = grid_search(centres, model_lines, npix, guess, halfwidth, cubic, grid, progress)
    i, j, k = best_trial(scores)
    return {
        "solution": (float(axes[0][i]), float(axes[1][j]), float(axes[2][k]), float(cubic)),
        "best_index": (int(i), int(j), int(k)),
        "centres": centres, "model_lines": model_lines, "scores": scores, "axes": axes,
        "grid_step": tuple(float(a[1] - a[0]) if a.size > 1 else 0.0 for a in axes),
    }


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
