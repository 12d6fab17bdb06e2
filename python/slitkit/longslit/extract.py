"""The extraction of a long-slit spectrum (see :mod:`slitkit.longslit`).

:func:`extract_boxcar` and :func:`extract_optimal` (Horne 1986, PASP 98,
609) take the object's pixels along its trace on the sky-subtracted,
unrectified frame and give a spectrum on the native pixels along the
dispersion, with its variance and a mask; :func:`rebin` moves such a
spectrum onto a linear wavelength grid (:func:`slitkit.rebin2dspec`),
conserving flux. :func:`extract` (the old fixed box rebinned directly from
the frame's pixels) and :func:`smooth` stay for their callers.
"""

import math
from typing import NamedTuple, Optional

import numpy as np

from .._resample import rebin2dspec, vk_gsmooth
from . import orientation
from ._noise import NoiseModel

__all__ = [
    "extract_boxcar",
    "extract_optimal",
    "Extraction",
    "rebin",
    "Spectrum",
    "extract",
    "smooth",
]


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
    return {
        "edges": edges,
        "centres": 0.5 * (edges[:-1] + edges[1:]),
        "flux": flux,
        "variance": fvar,
        "pixels": gdpix,
        "flux_in": float(np.sum(fx.ravel()[gdpix], dtype=np.float64)),
    }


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


# ---------------------------------------------------------------------------
# Extraction on the native pixels

#: Bits of an extracted spectrum's mask.
OFF_SLIT = 1  # the aperture reaches beyond the slit
UNMEASURED = 2  # more than half the profile's weight on bad or rejected pixels
NO_COVERAGE = 4  # (rebinned) a bin not wholly covered by measured pixels
SKY_EDGE = 8  # the sky there is an extrapolation (beyond what every sky row covers)


class Extraction(NamedTuple):
    """A spectrum on the native pixels along the dispersion.

    ``flux`` (counts per pixel, float64), ``variance`` (the pixels' noise and
    the sky model's error), ``mask`` (int, 0 good; bits ``OFF_SLIT``,
    ``UNMEASURED``), ``lower`` and ``upper`` (wavelength edges of each pixel
    at the trace, when a wavelength map was given, else None), ``method``
    ("boxcar" or "optimal"), ``halfwidth`` (slit pixels), ``profile`` (the
    spatial profile, optimal only, frame orientation: the share of the
    aperture's flux expected on each whole pixel) and
    ``rejected`` (pixels rejected as outliers, frame orientation).
    """

    flux: np.ndarray
    variance: np.ndarray
    mask: np.ndarray
    lower: Optional[np.ndarray]
    upper: Optional[np.ndarray]
    method: str
    halfwidth: float
    profile: Optional[np.ndarray]
    rejected: np.ndarray


def _prepare(image, variance, trace, mask, sky, sky_variance, halfwidth, name):
    from .._errors import InputError

    axis = trace.dispersion_axis
    img = np.asarray(image, dtype=np.float64)
    var = np.asarray(variance, dtype=np.float64)
    if img.ndim != 2 or var.shape != img.shape:
        raise InputError(
            f"{name}: the frame {img.shape} and its variance {var.shape} must be " f"2-d arrays of one shape"
        )
    D = orientation.to_rows(img, axis)
    V = orientation.to_rows(var, axis)
    nx, ny = D.shape
    if trace.centre.shape != (nx,):
        raise InputError(
            f"{name}: the trace has {trace.centre.size} points, the frame {nx} "
            f"pixels along the dispersion"
        )
    good = np.isfinite(D) & np.isfinite(V) & (V > 0)
    if mask is not None:
        good &= ~orientation.to_rows(np.asarray(mask, bool), axis)
    S = np.zeros_like(D) if sky is None else orientation.to_rows(np.asarray(sky, np.float64), axis)
    VS = (
        np.zeros_like(D)
        if sky_variance is None
        else orientation.to_rows(np.asarray(sky_variance, np.float64), axis)
    )
    h = float(halfwidth)
    if not h > 0:
        raise InputError(f"{name}: the aperture's half-width must be above 0, got {halfwidth!r}")
    off = ((trace.centre - h) < -0.5) | ((trace.centre + h) > ny - 0.5)
    # only the slit rows the aperture can reach are worked on
    y0 = int(max(0, np.floor(np.min(trace.centre) - h) - 1))
    y1 = int(min(ny, np.ceil(np.max(trace.centre) + h) + 2))
    win = slice(y0, max(y1, y0 + 1))
    D, V, good, S, VS = (np.ascontiguousarray(a[:, win]) for a in (D, V, good, S, VS))
    c = trace.centre[:, None]
    y = np.arange(win.start, win.stop, dtype=np.float64)[None, :]
    # the share of each pixel (y - 0.5 .. y + 0.5) inside c - h .. c + h
    share = np.clip(np.minimum(y + 0.5, c + h) - np.maximum(y - 0.5, c - h), 0.0, 1.0)
    return axis, D, np.where(good, V, 0.0), good, S, VS, share, off, y, (win, nx, ny)


def _full(part, window, dtype):
    """An array of the aperture's rows back in the whole frame (rows along
    the dispersion)."""
    win, nx, ny = window
    out = np.zeros((nx, ny), dtype=dtype)
    out[:, win] = part
    return out


def _default_halfwidth(trace, image, nfwhm):
    """`nfwhm` times the trace's FWHM, narrowed (down to 1.5 FWHM) so that
    the aperture stays on the slit along the whole trace."""
    ny = orientation.slit_length(np.shape(image), trace.dispersion_axis)
    room = float(min(np.min(trace.centre) + 0.5, ny - 0.5 - np.max(trace.centre)))
    return max(min(nfwhm * trace.fwhm, room), 1.5 * trace.fwhm)


def _edges_at_trace(wavelength, trace, nx):
    """Wavelength edges of each dispersion pixel at the trace (linear
    interpolation along the slit of the map's edges)."""
    if wavelength is None:
        return None, None
    lo = orientation.to_rows(np.asarray(wavelength.lower, np.float64), trace.dispersion_axis)
    hi = orientation.to_rows(np.asarray(wavelength.upper, np.float64), trace.dispersion_axis)
    ny = lo.shape[1]
    c = np.clip(trace.centre, 0.0, ny - 1.0)
    j = np.minimum(np.floor(c).astype(int), ny - 2)
    f = c - j
    ix = np.arange(nx)
    lower = lo[ix, j] * (1 - f) + lo[ix, j + 1] * f
    upper = hi[ix, j] * (1 - f) + hi[ix, j + 1] * f
    # neighbours share their edge (the mean of the two, which differ by the
    # tilt across the trace's step), so that the pixels tile the spectrum
    inc = np.median(np.diff(lower)) > 0 if lower.size > 1 else True
    first, second = (upper, lower) if inc else (lower, upper)
    shared = 0.5 * (first[:-1] + second[1:])
    first[:-1] = shared
    second[1:] = shared
    return lower, upper


def _sky_term(weights, VS, draws):
    """Variance of the sky model's error in a weighted sum along the slit.

    Without `draws`, as if the error were common to the pixels at one
    wavelength, ``(sum w s)**2`` (s its standard deviation per pixel), a
    bound. With them (the model's error fitted to draws of the sky's noise,
    :func:`_window_draws`) their ``mean (sum w e)**2``, which carries the
    error's actual correlation (along the slit but not wholly: the tilt
    moves the aperture's rows across the knots), as a share of that bound:
    the two summed over `_SHARE_WINDOW` pixels along the dispersion (the
    draws' mean alone scatters by half of itself; the bound follows the
    sky's lines)."""
    from scipy.ndimage import uniform_filter1d

    coherent = np.sum(weights * np.sqrt(np.maximum(VS, 0.0)), axis=1) ** 2
    if draws is None:
        return coherent
    sums = np.einsum("kxy,xy->kx", draws, weights)
    size = min(_SHARE_WINDOW, coherent.size)
    drawn = uniform_filter1d(np.mean(sums * sums, axis=0), size, mode="nearest")
    bound = uniform_filter1d(coherent, size, mode="nearest")
    return coherent * drawn / np.where(bound > 0, bound, np.inf)


def _measured_sky(sky, sky_variance, wavelength, trace, window, nrow=96):
    """The sky where it was measured, at the wavelength of every pixel of the
    aperture's `window`: the mean over up to `nrow` slit rows of the sky
    model at the trace's wavelength (along each row, with a wavelength map;
    else at the same pixel along the dispersion), each row weighted by the
    inverse of the model's variance there (without it, the rows beyond the
    object), moved onto each row by wavelength. Returns it and its values
    at the trace.

    Across the object's gap the sky model is an interpolation along the
    slit whose error may be as large as the pixels' noise, and is shared by
    the subtracted frame: pixels along the dispersion chosen by its values
    there would be those where it is too low, whose pixels then hold too
    much of the object's flux in its wings, and a noise predicted from it
    would weigh the pixels whose counts it leaves too high the more (7 to
    15 % too much flux on faint nights). Where the sky was measured, its
    error is small and hardly shared."""
    axis = trace.dispersion_axis
    S = orientation.to_rows(np.asarray(sky, np.float64), axis)
    nx, ny = S.shape
    rows = np.unique(np.linspace(0, ny - 1, min(ny, nrow)).round().astype(int))
    centre = trace.centre
    if sky_variance is not None:
        VS = orientation.to_rows(np.asarray(sky_variance, np.float64), axis)[:, rows]
        weight = np.where(VS > 0, 1.0 / np.where(VS > 0, VS, 1.0), 0.0)
    else:
        weight = (np.abs(rows[None, :] - centre[:, None]) > 2.0 * trace.fwhm + 1.0).astype(np.float64)
    if not np.all(np.sum(weight, axis=1) > 0):
        weight = np.ones((nx, rows.size))
    win = window[0]
    if wavelength is None:
        level = np.sum(weight * S[:, rows], axis=1) / np.sum(weight, axis=1)
        return np.repeat(level[:, None], win.stop - win.start, axis=1), level
    lam = orientation.to_rows(np.asarray(wavelength.centre, np.float64), axis)
    # along increasing wavelength (np.interp's order), and back
    step = -1 if lam[-1, ny // 2] < lam[0, ny // 2] else 1
    lam, S, weight = lam[::step], S[::step], weight[::step]
    ref = lam[np.arange(nx), np.clip(np.rint(centre[::step]), 0, ny - 1).astype(int)]
    ref = np.maximum.accumulate(ref)
    at = np.stack([np.interp(ref, lam[:, y], S[:, y]) for y in rows], axis=1)
    weight = np.stack([np.interp(ref, lam[:, y], weight[:, k]) for k, y in enumerate(rows)], axis=1)
    level = np.sum(weight * at, axis=1) / np.sum(weight, axis=1)
    out = np.stack([np.interp(lam[:, y], ref, level) for y in range(win.start, win.stop)], axis=1)
    return np.ascontiguousarray(out[::step]), level[::step]


#: Pixels along the dispersion over which the sky error's share of its bound is summed
_SHARE_WINDOW = 51


def _window_draws(sky_draws, window, name):
    """The draws of the sky model's error (``SkyFit.draws``, scaled as
    the frame was) on the rows of the aperture's `window`, 0 on the rows
    they do not cover; None without draws."""
    from .._errors import InputError

    if sky_draws is None:
        return None
    win, nx, ny = window
    first, values = sky_draws
    values = np.asarray(values)
    if values.ndim != 3 or values.shape[1] != nx or not 0 <= int(first) <= ny - values.shape[2]:
        raise InputError(
            f"{name}: sky_draws of shape {values.shape} from row {first} do not fit "
            f"{nx} pixels along the dispersion and {ny} slit rows"
        )
    out = np.zeros((values.shape[0], nx, win.stop - win.start), dtype=np.float64)
    lo, hi = max(win.start, int(first)), min(win.stop, int(first) + values.shape[2])
    if hi > lo:
        out[:, :, lo - win.start : hi - win.start] = values[:, :, lo - int(first) : hi - int(first)]
    return out


def extract_boxcar(
    image,
    variance,
    trace,
    *,
    halfwidth=None,
    mask=None,
    sky=None,
    sky_variance=None,
    wavelength=None,
    profile=None,
    sky_draws=None,
):
    """Sum the object's pixels within a fixed distance of its trace.

    Every pixel contributes the share of it that lies within `halfwidth` of
    the trace's centre. Bad pixels (and, when an optimal extraction's
    `profile` is given, the outliers it rejected) are replaced by that
    profile scaled to the spectrum; without a profile they are left out and
    the pixel along the dispersion is masked when they held more than half
    the aperture.

    Parameters
    ----------
    image : array_like, 2-d
        The sky-subtracted frame (counts).
    variance : array_like
        Variance of every pixel's noise.
    trace : Trace
        :func:`slitkit.longslit.find_trace`; its dispersion axis is the frame's.
    halfwidth : float, optional
        Half-width of the aperture in slit pixels (default twice the
        trace's FWHM, less where that would leave the slit, down to 1.5
        FWHM).
    mask : array_like of bool, optional
        Bad pixels (True).
    sky, sky_variance : array_like, optional
        The subtracted sky model and its variance
        (:func:`slitkit.longslit.fit_sky`); the latter is added coherently
        unless `sky_draws` give its correlation.
    wavelength : WavelengthMap, optional
        Gives the wavelength edges of each pixel along the trace.
    profile : Extraction, optional
        An optimal extraction of the same frame whose profile and rejected
        pixels fill the bad pixels.
    sky_draws : tuple, optional
        ``draws`` of :class:`slitkit.longslit.SkyFit` (their values scaled
        as `sky_variance` was, by the square root): the share of the
        coherent sum the sky model's error actually adds.

    Returns
    -------
    Extraction

    Raises
    ------
    slitkit.InputError
        Shapes that differ.
    """
    h = _default_halfwidth(trace, image, 2.0) if halfwidth is None else float(halfwidth)
    axis, D, V, good, S, VS, share, off, _, window = _prepare(
        image, variance, trace, mask, sky, sky_variance, h, "extract_boxcar"
    )
    nx = D.shape[0]
    rejected = np.zeros_like(good)
    if profile is not None and profile.profile is not None:
        P = orientation.to_rows(profile.profile, axis)[:, window[0]]
        rejected = orientation.to_rows(profile.rejected, axis)[:, window[0]]
        use = good & ~rejected
        fill = share * np.where(use, 0.0, P) * profile.flux[:, None]
        flux = np.sum(np.where(use, share * D, 0.0), axis=1) + np.sum(fill, axis=1)
        var = (
            np.sum(np.where(use, share**2 * V, 0.0), axis=1)
            + profile.variance * np.sum(share * np.where(use, 0.0, P), axis=1) ** 2
        )
        lost = np.sum(share * np.where(use, 0.0, P), axis=1) > 0.5 * np.sum(share * P, axis=1)
    else:
        use = good
        flux = np.sum(np.where(use, share * D, 0.0), axis=1)
        var = np.sum(np.where(use, share**2 * V, 0.0), axis=1)
        lost = np.sum(np.where(use, 0.0, share), axis=1) > 0.5 * np.sum(share, axis=1)
    draws = _window_draws(sky_draws, window, "extract_boxcar")
    var = var + _sky_term(np.where(use, share, 0.0), VS, draws)
    m = np.where(off, OFF_SLIT, 0) | np.where(lost, UNMEASURED, 0)
    lower, upper = _edges_at_trace(wavelength, trace, nx)
    return Extraction(
        flux,
        var,
        m.astype(np.int16),
        lower,
        upper,
        "boxcar",
        h,
        None,
        np.ascontiguousarray(orientation.from_rows(_full(rejected, window, bool), axis)),
    )


#: Pixels along the dispersion whose sky is above this factor of its continuum
#: (sky lines) are left out of the profile's fit.
_SKY_LINE = 1.25


def _weighted_flux(D, P, V, M):
    """The flux at every pixel along the dispersion that best fits ``flux *
    P`` to the pixels `M`, and its weights (``flux = sum(w * D)``, ``sum(w *
    P) = 1``): the minimum-variance weights for pixels of variance `V`,
    ``w = (P / V) / sum(P**2 / V)`` (Horne 1986). The sky model's error is
    left out of the weights: its correlation along the slit is not one
    pattern per wavelength (the sky varies along the slit), and weights
    tuned to cancel an assumed pattern amplify the noise where the pattern
    is wrong; it enters the variance instead (:func:`_sky_term`)."""
    u = np.where(M, P / V, 0.0)
    norm = np.sum(u * P, axis=1)
    ok = norm > 0
    w = np.where(ok[:, None], u / np.where(ok, norm, 1.0)[:, None], 0.0)
    return np.sum(np.where(M, w * D, 0.0), axis=1), w, ok


#: The longest run of adjacent pixels along the slit that :func:`_track` tests
_TRACK = 4

#: The least a run :func:`_track` rejects moves the flux, in units of its noise
_TRACK_IMPACT = 2.0


def _track(D, P, Vt, Vw, M, nsigma, prior=None):
    """The pixel to reject at every pixel along the dispersion where a run
    of 2 to `_TRACK` adjacent pixels along the slit, each above the flux
    fitted without them, stands together beyond `nsigma` of their noise
    and the fit's (a cosmic ray's track, which pulls the fit of all the
    pixels up so that none of its own stands beyond `nsigma` alone) and
    moves the flux by more than `_TRACK_IMPACT` times its noise (in the
    wings, where the sky model's error stands in runs along the slit that
    this noise leaves out, a run moves it little): the run's highest pixel,
    or -1. `Vw` weighs the fit, `Vt` is the pixels' noise. `prior`, the
    flux of the neighbours along the dispersion and its variance, joins the
    fit without the run as one more measurement: a track over the profile's
    core leaves only the wings, whose flux alone is too uncertain to show
    it (a ray diluted by the combine of the exposures); only where the
    wings' flux agrees with the neighbours' (not at the object's own
    lines, which raise the wings as well)."""
    nx, ny = D.shape
    u = np.where(M, P / Vw, 0.0)
    Mf = M.astype(np.float64)
    # the cumulative sums along the slit, whose differences are the runs' sums
    sums = {}
    for key, a in (("uD", u * D), ("uP", u * P), ("P", Mf * P), ("D", Mf * D), ("V", Mf * Vt), ("M", Mf)):
        sums[key] = np.concatenate([np.zeros((nx, 1)), np.cumsum(a, axis=1)], axis=1)

    def runs(key, w):
        c = sums[key]
        return c[:, w:] - c[:, :-w]

    A, B = sums["uD"][:, -1:], sums["uP"][:, -1:]
    A0, B0 = np.zeros((nx, 1)), np.zeros((nx, 1))
    if prior is not None:
        level, vp = prior
        B0 = np.where(vp > 0, 1.0 / np.where(vp > 0, vp, 1.0), 0.0)[:, None]
        A0 = B0 * level[:, None]
    best = np.full(nx, float(nsigma))
    pick = np.full(nx, -1)
    for w in range(2, min(_TRACK, ny) + 1):
        uPW = runs("uP", w)
        BW = B - uPW
        # the neighbours join where they agree with the rest of the profile
        # (within _PRIOR_AGREE of the two's noise): an object's own line
        # raises its wings with its core, a ray its core alone
        fw = (A - runs("uD", w)) / np.where(BW > 0, BW, np.inf)
        agree = (fw - A0 / np.where(B0 > 0, B0, 1.0)) ** 2 * BW <= _PRIOR_AGREE**2 * (
            1.0 + BW / np.where(B0 > 0, B0, np.inf)
        )
        agree &= B0 > 0
        BF = BW + np.where(agree, B0, 0.0)
        f = (A - runs("uD", w) + np.where(agree, A0, 0.0)) / np.where(BF > 0, BF, np.inf)
        PW = runs("P", w)
        excess = runs("D", w) - f * PW
        noise = runs("V", w) + PW * PW / np.where(BF > 0, BF, np.inf)
        stat = excess / np.sqrt(np.where(noise > 0, noise, np.inf))
        # its share of the flux (the weights u / B) against the flux's noise
        impact = (runs("uD", w) - f * uPW) / np.sqrt(np.where(B > 0, B, np.inf))
        # every pixel of the run used and above the fit without it
        whole = (runs("M", w) > w - 0.5) & (impact > _TRACK_IMPACT)
        z = np.stack([(D[:, k : ny - w + 1 + k] - f * P[:, k : ny - w + 1 + k]) for k in range(w)])
        whole &= np.all(z > 0, axis=0) & (BW > 0)
        stat = np.where(whole, stat, -np.inf)
        j = np.argmax(stat, axis=1)
        r = np.arange(nx)
        top = stat[r, j]
        better = top > best
        if better.any():
            zs = z[:, r, j] / np.sqrt(np.stack([Vt[r, j + k] for k in range(w)]))
            pick = np.where(better, j + np.argmax(zs, axis=0), pick)
            best = np.where(better, top, best)
    return pick


#: Pixels along the dispersion over which the neighbours' scatter is measured
_PRIOR_WINDOW = 21

#: The most (in units of their noise) the flux of the profile without a run
#: may differ from its neighbours' for those to join its fit
_PRIOR_AGREE = 2.0

#: Pixels along the dispersion per block of :func:`_smooth_along`'s medians
_BLOCK = 21


def _smooth_along(a):
    """The median of `a` in blocks of `_BLOCK` rows (along the dispersion),
    linearly interpolated between the blocks' centres (constant beyond)."""
    nx = a.shape[0]
    nb = max(nx // _BLOCK, 1)
    edges = np.linspace(0, nx, nb + 1).round().astype(int)
    med = np.stack([np.median(a[edges[k] : edges[k + 1]], axis=0) for k in range(nb)])
    if nb == 1:
        return np.broadcast_to(med, a.shape)
    centre = 0.5 * (edges[:-1] + edges[1:] - 1)
    x = np.arange(nx, dtype=np.float64)
    k = np.clip(np.searchsorted(centre, x) - 1, 0, nb - 2)
    t = np.clip((x - centre[k]) / (centre[k + 1] - centre[k]), 0.0, 1.0)[:, None]
    return med[k] * (1.0 - t) + med[k + 1] * t


def _clean_flux(D, P, S, Sw, M, noise, fs, nsigma, maxiter):
    """:func:`_weighted_flux` with the highest pixel beyond `nsigma` of the
    model (or, where none is, the lowest; where neither is, the highest of
    a cosmic ray's track, :func:`_track`) rejected at every pixel along the
    dispersion and the fit repeated there, up to `maxiter` times. The
    weights' variance is the noise model at the smooth flux `fs` (not at
    each pixel's own estimate, which shares the pixels' noise) and the sky
    `Sw` (:func:`_measured_sky`); the rejection's is at the pixel's flux and
    sky `S`. Returns ``(flux, weights, usable, kept)``."""
    M = M.copy()
    Vw = noise(Sw, fs, P)
    flux, w, ok = _weighted_flux(D, P, Vw, M)
    rows = np.arange(D.shape[0])
    # the runs are tested on the pixels less the profile's own error, the
    # median of the residuals (per unit flux) in blocks of `_BLOCK` pixels
    # along the dispersion, interpolated between the blocks: on a bright
    # object that error stands in runs along the slit at every pixel along
    # the dispersion, a cosmic ray at one
    f0 = np.where(ok, flux, 0.0)
    scale = np.where(f0 > 0, f0, np.inf)[:, None]
    Dt = D - np.maximum(f0, 0.0)[:, None] * _smooth_along(np.where(M, D - f0[:, None] * P, 0.0) / scale)
    # only where the flux stands above its neighbours' median by half the
    # least a rejected run moves it (a run that moves it more raises it so)
    from scipy.ndimage import median_filter

    sd = np.sqrt(np.sum(np.where(M, w * w * Vw, 0.0), axis=1))
    neighbours = median_filter(f0, size=5, mode="nearest")
    # the neighbours' error as an estimate of the flux: the robust scatter of
    # the flux about them (noise and the spectrum's own structure), locally
    spread = 1.4826 * median_filter(np.abs(f0 - neighbours), size=_PRIOR_WINDOW, mode="nearest")
    prior_var = np.maximum(spread, sd) ** 2
    for _ in range(int(maxiter)):
        Vt = noise(S[rows], flux[rows], P[rows])
        z = np.where(M[rows], (D[rows] - flux[rows, None] * P[rows]) / np.sqrt(Vt), 0.0)
        # the highest pixel first: a cosmic ray over several pixels pulls
        # the fit up, so that the good pixels fall furthest from it
        high, low = np.argmax(z, axis=1), np.argmin(z, axis=1)
        r = np.arange(rows.size)
        up = z[r, high] > nsigma
        worst = np.where(up, high, low)
        bad = up | (z[r, low] < -nsigma)
        raised = flux[rows] - neighbours[rows] > 0.5 * _TRACK_IMPACT * sd[rows]
        if (raised & ~bad).any():
            quiet = np.flatnonzero(~bad & raised)
            at = rows[quiet]
            track = _track(Dt[at], P[at], Vt[quiet], Vw[at], M[at], nsigma, (neighbours[at], prior_var[at]))
            hit = track >= 0
            worst[quiet[hit]] = track[hit]
            bad[quiet[hit]] = True
        if not bad.any():
            break
        rows = rows[bad]
        M[rows, worst[bad]] = False
        flux[rows], w[rows], ok[rows] = _weighted_flux(D[rows], P[rows], Vw[rows], M[rows])
    return flux, w, ok, M


def extract_optimal(
    image,
    variance,
    trace,
    *,
    halfwidth=None,
    mask=None,
    sky=None,
    sky_variance=None,
    wavelength=None,
    nsigma=5.0,
    profile_order=None,
    maxiter=10,
    sky_draws=None,
):
    """Optimal (variance-weighted) extraction along the trace (Horne 1986).

    1. The spatial profile: each pixel's counts over the object's flux
       smoothed along the dispersion (a running median of the boxcar sum
       first, of the optimal spectrum after, but for the object's lines
       that stand 3 sigma above it), fitted as a smooth function of the
       distance from the trace (a cubic b-spline with knots a pixel apart,
       each coefficient a Legendre series of degree `profile_order` along
       the dispersion), weighted by the noise model's variance at the
       model's counts (sky plus the profile times the smooth flux; the
       first fit at each pixel's own counts), normalised to 1 over the
       aperture, on the pixels along the dispersion where the sky is within
       25 % of its continuum, or on all where fewer than a tenth are (at sky
       lines the sky subtraction's residuals would enter the profile's
       wings, and through them every pixel's flux). The flux scale and the
       weights do not share the pixels' noise, which would bias a faint
       profile. The noise model is the frame's variance as a quadratic of
       the model's counts (read noise, photons, the flat field), fitted
       again after every pass.
    2. The spectrum: at every pixel along the dispersion the flux whose
       profile best fits the good pixels, with the minimum-variance weights
       for the pixels' noise (the noise model at the smooth flux),
       ``f = sum(P D / V) / sum(P**2 / V)``. The highest
       pixel beyond `nsigma` of the model (a cosmic ray, a hot pixel), or
       where none is the lowest, or where neither is the highest of a run of
       2 to 4 adjacent pixels along the slit that stands together beyond
       `nsigma` of the fit without them (joined by the flux of the
       neighbours along the dispersion where the two agree) and moves the
       flux by more than twice its noise (a cosmic ray's track, which pulls
       the fit up so that none of its pixels stands out alone), is rejected
       and the step repeated, up to `maxiter` times.
    3. Steps 1 and 2 repeat, the profile fitted without the rejected
       pixels, until neither changes (at most 6 times). The variance of the
       result is that of its weighted sum: each pixel's noise at the
       model's counts and the sky model's error (:func:`extract_boxcar`).

    The flux is that within `halfwidth` of the trace: the profile is
    normalised over the pixels' shares of the aperture, as the boxcar sums
    them. A profile that falls below 0 in the wings (its noise, a sky
    residual) is set to 0 there, keeping the scale of its fit.

    Parameters
    ----------
    image, variance, trace, mask, sky, sky_variance, wavelength, sky_draws
        As for :func:`extract_boxcar`; `sky` also serves the noise model:
        the weights' noise and the choice of the profile's pixels take the
        sky where it was measured (the model's mean along the slit at each
        pixel's wavelength, its rows weighted by the inverse of
        `sky_variance`), not its interpolation across the object.
    halfwidth : float, optional
        Half-width of the aperture: by default three times the trace's
        FWHM for an object above S/N 20 per pixel (within twice the FWHM),
        whose wings hold flux above the noise, twice the FWHM for a fainter
        one, whose wings hold only the sky's errors; less where that would
        leave the slit, down to 1.5 FWHM.
    nsigma : float, optional
        Rejection threshold (default 5).
    profile_order : int, optional
        Degree of the profile's variation along the dispersion (default 2
        above S/N 20 per pixel, 0 below, where the extra terms are noise).
    maxiter : int, optional
        Largest number of rejection passes (default 10).

    Returns
    -------
    Extraction
        With ``profile`` (the expected share of the aperture's flux on each
        whole pixel) and ``rejected``.

    Raises
    ------
    slitkit.InputError
        Shapes that differ, or no object signal to fit a profile to.

    Examples
    --------
    >>> opt = extract_optimal(frame - fit.sky, var, trace, sky=fit.sky,
    ...                       sky_variance=fit.variance)       # doctest: +SKIP
    """
    from scipy.ndimage import median_filter, percentile_filter
    from .._errors import InputError
    from .sky import _Design, _legendre_rows

    if halfwidth is None:
        # 3 FWHM for a bright object, whose wings carry flux above the noise;
        # 2 for a faint one, whose wings carry only the sky's errors
        h2 = _default_halfwidth(trace, image, 2.0)
        _, D, V, good, _, _, share, _, _, _ = _prepare(
            image, variance, trace, mask, None, None, h2, "extract_optimal"
        )
        box = np.sum(np.where(good, share * D, 0.0), axis=1)
        sd = np.sqrt(np.sum(np.where(good, share**2 * V, 0.0), axis=1))
        snr = float(np.median(box / np.where(sd > 0, sd, np.inf)))
        h = _default_halfwidth(trace, image, 3.0) if snr > 20.0 else h2
    else:
        h = float(halfwidth)
    axis, D, V, good, S, VS, share, off, y, rows_win = _prepare(
        image, variance, trace, mask, sky, sky_variance, h, "extract_optimal"
    )
    nx, ny = D.shape
    inside = share > 0
    box = np.sum(np.where(good, share * D, 0.0), axis=1)
    window = int(min(101, 2 * (nx // 16) + 1))
    fs = median_filter(box, size=window, mode="nearest")
    if not np.nanmax(fs) > 0:
        raise InputError("extract_optimal: no object signal along the trace to fit a profile to")
    cand = good & inside
    # the noise model against the data's counts first, the model's after
    noise = NoiseModel(D + S, V, cand)
    # the sky for the weights' noise and for telling its lines, where it was measured
    if sky is None:
        Sw, sky_ap = S, np.zeros(nx)
    else:
        Sw, sky_ap = _measured_sky(sky, sky_variance, wavelength, trace, rows_win)
    draws = _window_draws(sky_draws, rows_win, "extract_optimal")
    D0 = np.where(good, D, 0.0)

    d = y - trace.centre[:, None]
    sel = inside.ravel()
    xrow = np.broadcast_to(np.arange(nx)[:, None], (nx, ny)).ravel()[sel]
    if profile_order is None:
        # a profile that changes along the dispersion is measurable on a
        # bright object only; on a faint one the extra terms are noise
        snr = np.median(
            box / np.sqrt(np.maximum(np.sum(np.where(good, share**2 * V, 0.0), axis=1), noise.floor))
        )
        profile_order = 2 if snr > 20.0 else 0
    # knots a pixel apart across the aperture
    lo, hi = -h - 0.5, h + 0.5
    nint = max(int(np.ceil(hi - lo)), 1)
    t = 2.0 * np.arange(nx, dtype=np.float64) / max(nx - 1, 1) - 1.0
    design = _Design(d.ravel()[sel], xrow, _legendre_rows(t, int(profile_order)), lo, (hi - lo) / nint, nint)

    # the profile is measured where the sky is near its continuum: at sky
    # lines the sky subtraction's residuals across the slit would enter the
    # profile's wings, and through them the flux at every pixel
    dark = sky_ap <= _SKY_LINE * percentile_filter(sky_ap, 10, size=window, mode="nearest")
    if dark.sum() < min(nx, max(50, 0.1 * nx)):
        dark = np.ones(nx, bool)

    def fit_profile(P, fs, M):
        # the samples D / fs, their variance V / fs**2 from the model; the
        # first fit (P None) weighted by each pixel's own counts instead,
        # which keeps cosmic rays not yet rejected from pulling it far
        f = np.maximum(fs, 0.0)
        usable = (M & (f[:, None] > 0) & dark[:, None]).ravel()[sel]
        q = (D0 / np.where(f > 0, f, 1.0)[:, None]).ravel()[sel]
        V = noise.at(Sw + np.maximum(D0, 0.0)) if P is None else noise(Sw, f, P)
        w = (f[:, None] ** 2 / V).ravel()[sel]
        full = np.zeros(nx * ny)
        full[sel] = design.evaluate(design.solve(q, np.where(usable, w, 0.0), usable))
        p = full.reshape(nx, ny)
        # normalised by the whole fit, the wings' noise then set to 0: the
        # scale of a faint profile stays unbiased
        norm = np.sum(share * p, axis=1)
        return np.where(
            inside & (norm[:, None] > 0), np.maximum(p, 0.0) / np.where(norm > 0, norm, 1.0)[:, None], 0.0
        )

    P, M = None, cand
    for _ in range(8):
        P_new = fit_profile(P, fs, M)
        flux, w, ok, M_new = _clean_flux(D0, P_new, S, Sw, cand, noise, fs, nsigma, maxiter)
        done = P is not None and np.array_equal(M_new, M) and np.max(np.abs(P_new - P)) < 1e-4 * np.max(P_new)
        P, M = P_new, M_new
        flux = np.where(ok, flux, 0.0)
        # the variance of the weighted sum, each pixel's noise at the model's counts
        variance_f = np.sum(np.where(M, w * w * noise(S, flux, P), 0.0), axis=1)
        variance_f += _sky_term(np.where(M, w, 0.0), VS, draws)
        variance_f = np.where(ok, variance_f, np.inf)
        # the smooth flux, but for the object's lines that stand above its noise
        fs = median_filter(flux, size=window, mode="nearest")
        fs = np.where(np.abs(flux - fs) > 3.0 * np.sqrt(variance_f), flux, fs)
        if done:
            break
        noise = NoiseModel(S + np.maximum(flux[:, None] * P, 0.0), V, M)

    rejected = cand & ~M
    lost = np.sum(np.where(M, share * P, 0.0), axis=1) < 0.5
    m = np.where(off, OFF_SLIT, 0) | np.where(lost | ~ok, UNMEASURED, 0)
    lower, upper = _edges_at_trace(wavelength, trace, nx)
    return Extraction(
        flux,
        variance_f,
        m.astype(np.int16),
        lower,
        upper,
        "optimal",
        h,
        np.ascontiguousarray(orientation.from_rows(_full(P, rows_win, np.float64), axis)),
        np.ascontiguousarray(orientation.from_rows(_full(rejected, rows_win, bool), axis)),
    )


# ---------------------------------------------------------------------------
# Onto a linear wavelength grid


class Spectrum(NamedTuple):
    """A spectrum on a linear wavelength grid: ``wavelength`` (bin centres,
    A), ``edges`` (nbin + 1), ``flux`` (counts per bin, float64),
    ``variance``, ``mask`` (int, 0 good; the bits of the native pixels that
    reached a bin and ``NO_COVERAGE``), ``method``."""

    wavelength: np.ndarray
    edges: np.ndarray
    flux: np.ndarray
    variance: np.ndarray
    mask: np.ndarray
    method: str


def _bin_variance(lo, hi, variance, edges, use, first, last):
    """Variance of each bin's rebinned flux: the sum over the pixels of
    ``frac**2 * variance``, `frac` the share of a pixel's width inside the
    bin, for the pixels `use` that reach bins `first` to `last`. (The kernel
    carries the variance with the fraction itself, which is the variance of
    a sum over all the bins a pixel reaches; for one bin it overstates the
    variance, by 1.5 times on average for bins as wide as the pixels.)"""
    nbin = edges.size - 1
    width = hi - lo
    out = np.zeros(nbin)
    for j in range(int(np.max(last - first, initial=0)) + 1):
        b = np.minimum(first + j, nbin - 1)
        overlap = np.minimum(hi, edges[b + 1]) - np.maximum(lo, edges[b])
        take = use & (first + j <= last) & (overlap > 0) & (width > 0)
        frac = np.where(take, overlap / np.where(width > 0, width, 1.0), 0.0)
        out += np.bincount(b[take], weights=(frac * frac * variance)[take], minlength=nbin)
    return out


def rebin(extraction, *, start=None, step=None, nbin=None):
    """Move an extracted spectrum onto a linear wavelength grid, conserving
    flux (:func:`slitkit.rebin2dspec`).

    Each native pixel covers its wavelength edges at the trace; every bin it
    overlaps receives its flux times the overlapping fraction, and its
    variance times the square of that fraction: each
    bin's variance is that of its own flux. Neighbouring bins that share a
    pixel are correlated, so the variance of a sum of bins is somewhat more
    than the sum of theirs (by up to the sum of the shared pixels' cross
    terms). Masked pixels give nothing; a bin that is not wholly covered by
    good pixels (the ends, masked pixels) is masked (``NO_COVERAGE``).

    Parameters
    ----------
    extraction : Extraction
        With wavelength edges (extract with ``wavelength=``).
    start : float, optional
        Lower edge of the first bin (A); default the lowest pixel edge.
    step : float, optional
        Bin width (A, above 0); default the median pixel width.
    nbin : int, optional
        Number of bins; default enough to reach the highest pixel edge.

    Returns
    -------
    Spectrum

    Raises
    ------
    slitkit.InputError
        No wavelength edges, a step that is not above 0, or a grid that
        misses the spectrum.
    """
    from .._errors import InputError

    ex = extraction
    if ex.lower is None or ex.upper is None:
        raise InputError("rebin: the extraction has no wavelengths (extract with wavelength=)")
    lo = np.minimum(ex.lower, ex.upper)
    hi = np.maximum(ex.lower, ex.upper)
    width = hi - lo
    if step is None:
        step = float(np.median(width))
    step = float(step)
    if not (step > 0 and math.isfinite(step)):
        raise InputError(f"rebin: the step must be a number above 0, got {step!r}")
    start = float(lo.min()) if start is None else float(start)
    if nbin is None:
        nbin = int(math.ceil((float(hi.max()) - start) / step))
    nbin = int(nbin)
    if nbin < 1 or start >= hi.max() or start + nbin * step <= lo.min():
        raise InputError(
            f"rebin: the grid from {start:g} A in {nbin} steps of {step:g} A misses "
            f"the spectrum ({lo.min():.6g} to {hi.max():.6g} A)"
        )
    edges = start + step * np.arange(nbin + 1)
    good = (ex.mask == 0) & np.isfinite(ex.flux) & np.isfinite(ex.variance) & (ex.variance > 0)
    gdpix = np.nonzero(good)[0].astype(np.int32)
    var_in = np.where(good, ex.variance, 0.0)
    # the first and the last bin every native pixel touches
    first = np.clip(np.searchsorted(edges, lo, side="right") - 1, 0, nbin - 1)
    last = np.clip(np.searchsorted(edges, hi, side="left") - 1, 0, nbin - 1)
    flux, _ = rebin2dspec(lo, hi, ex.flux.astype(np.float32), var_in, edges, gdpix)
    var = _bin_variance(lo, hi, var_in, edges, good, first, last)
    cover, _ = rebin2dspec(lo, hi, width.astype(np.float32), np.where(good, 1.0, 0.0), edges, gdpix)
    # the bits of every native pixel that touches a bin
    bits = np.zeros(nbin, dtype=np.int16)
    for i in np.nonzero(ex.mask)[0]:
        if hi[i] > edges[0] and lo[i] < edges[-1]:
            bits[first[i] : last[i] + 1] |= ex.mask[i]
    # 0.1 %: neighbouring pixels' edges, taken at their own trace positions, differ slightly
    short = cover < (1.0 - 1e-3) * step
    bits |= np.where(short, NO_COVERAGE, 0).astype(np.int16)
    return Spectrum(
        0.5 * (edges[:-1] + edges[1:]),
        edges,
        flux.astype(np.float64),
        var,
        bits,
        ex.method,
    )
