"""The object's trace along a long slit (see :mod:`slitkit.longslit`)."""

from typing import NamedTuple

import numpy as np

from .. import _checks
from .._errors import InputError
from . import orientation

__all__ = ["find_trace", "Trace"]


class Trace(NamedTuple):
    """The object's centre along the slit at every pixel along the dispersion.

    ``centre`` (slit pixels from 0, one per dispersion pixel); ``fwhm`` of
    the profile along the slit (pixels); ``coefficients`` of the fitted
    Legendre series of the dispersion pixel mapped onto -1 .. 1;
    ``x``, ``measured``, ``used``: the bins' centres along the dispersion,
    their measured centres and which entered the last fit; ``rms`` of the
    used measurements about the fit (pixels); ``dispersion_axis``.
    """

    centre: np.ndarray
    fwhm: float
    coefficients: np.ndarray
    x: np.ndarray
    measured: np.ndarray
    used: np.ndarray
    rms: float
    dispersion_axis: int

    def aperture_mask(self, shape, halfwidth):
        """Pixels within `halfwidth` slit pixels of the centre (True), in the
        frame's orientation."""
        nx = orientation.dispersion_length(shape, self.dispersion_axis)
        ny = orientation.slit_length(shape, self.dispersion_axis)
        y = np.arange(ny, dtype=np.float64)[None, :]
        inside = np.abs(y - self.centre[:nx, None]) <= halfwidth + 0.5
        return np.ascontiguousarray(orientation.from_rows(inside, self.dispersion_axis))


def nanmedian0(block, threads=1):
    """The median along axis 0 of the finite values of each column (NaN
    where there is none): the values that are not finite are put last as
    +inf, and one selection (numpy.partition at every middle position the
    columns' counts of finite values ask for) places each column's middle
    values (numpy.nanmedian does the same, much more slowly, one column at a
    time); the middle two are averaged as 0.5 * (a + b). Columns are independent: with
    `threads` above 1, blocks of them go to threads of their own (numpy's
    selection and sort release the GIL), with the same result."""
    from .. import _parallel

    b = np.asarray(block, dtype=np.float64)
    n = _parallel.pool_size(threads, b.nbytes, _parallel.MIN_BLOCK_BYTES) if b.ndim == 2 else 1
    if n == 1:
        return _nanmedian0(b)
    out = np.empty(b.shape[1])

    def part(c0, c1):
        def task():
            out[c0:c1] = _nanmedian0(b[:, c0:c1])

        return task

    _parallel.run([part(c0, c1) for c0, c1 in _parallel._ranges(b.shape[1], n)], n)
    return out


# Most middle positions one selection places; columns whose counts of finite
# values ask for more are sorted instead (a selection per position costs more).
_MOST_KTH = 64


def _nanmedian0(b):
    """:func:`nanmedian0` of an array of any dimensions, along axis 0: each
    lane is made contiguous first (numpy selects along a contiguous axis
    fastest)."""
    v = np.moveaxis(b, 0, -1)
    if v.shape[-1] == 0:
        return np.full(v.shape[:-1], np.nan)
    fin = np.isfinite(v)
    if fin.all():
        # nothing to leave out: numpy's median selects without sorting
        return np.median(_lanes(v), axis=-1)
    n = np.count_nonzero(fin, axis=-1)
    lo = np.maximum((n - 1) // 2, 0)[..., None]
    hi = np.maximum(n // 2, 0)[..., None]
    kth = np.unique(np.concatenate([lo.ravel(), hi.ravel()]))
    last = _lanes(np.where(fin, v, np.inf))
    if kth.size <= _MOST_KTH:
        last = np.partition(last, kth, axis=-1)
    else:
        last.sort(axis=-1)
    out = 0.5 * (np.take_along_axis(last, lo, -1)[..., 0] + np.take_along_axis(last, hi, -1)[..., 0])
    return np.where(n > 0, out, np.nan)


def _lanes(v):
    """`v` with its last axis contiguous (a copy only where it is not)."""
    return v if v.strides[-1] == v.itemsize else np.ascontiguousarray(v)


def _collapse(rows, good, lo, hi, threads=1):
    """Median along the dispersion of rows lo..hi (good pixels only), per
    slit pixel."""
    return nanmedian0(np.where(good[lo:hi], rows[lo:hi], np.nan), threads=threads)


def _band_profiles(rows, good, edges, threads=1):
    """:func:`_collapse` of every band between `edges`, (nband, ny), in one
    call: bands of one length side by side (a view of the frame when they
    follow each other, else gathered), their slit pixels as the columns of
    one median (split between `threads`)."""
    nband, ny = edges.size - 1, rows.shape[1]
    length = np.diff(edges)

    def medians(block):  # (bands, n, ny) -> (bands, ny)
        bands, n = block.shape[:2]
        lanes = np.moveaxis(block, 1, 0).reshape(n, bands * ny)
        return nanmedian0(lanes, threads=threads).reshape(bands, ny)

    if nband and np.all(length == length[0]) and edges[0] == 0:
        n = int(length[0])
        shape = (nband, n, ny)
        return medians(np.where(good[: nband * n].reshape(shape), rows[: nband * n].reshape(shape), np.nan))
    out = np.empty((nband, ny))
    for n in np.unique(length):
        which = np.nonzero(length == n)[0]
        at = edges[which][:, None] + np.arange(n)[None, :]  # (bands, n)
        out[which] = medians(np.where(good[at], rows[at], np.nan))
    return out


def _centre(profile, guess, width, iterations=12):
    """Gaussian-windowed centroid of a background-subtracted profile near
    `guess` (window sigma from the FWHM `width`); NaN when it has no
    positive weight or wanders off."""
    y = np.arange(profile.size, dtype=np.float64)
    p = np.where(np.isfinite(profile), profile, 0.0)
    c = float(guess)
    s = max(width, 1.0) / 2.3548
    for _ in range(iterations):
        wgt = np.exp(-0.5 * ((y - c) / s) ** 2) * p
        tot = wgt.sum()
        if not tot > 0:
            return np.nan
        new = float((wgt * y).sum() / tot)
        # the windowed centroid converges to the centre at half the step
        new = c + 2.0 * (new - c)
        if abs(new - guess) > 3.0 * width or not np.isfinite(new):
            return np.nan
        if abs(new - c) < 1e-4:
            c = new
            break
        c = new
    return c


def _fwhm(profile, centre):
    """Full width at half maximum of a background-subtracted profile."""
    p = np.where(np.isfinite(profile), profile, 0.0)
    i = int(round(centre))
    i = min(max(i, 0), p.size - 1)
    peak = p[i]
    if not peak > 0:
        return np.nan
    half = 0.5 * peak
    left = i
    while left > 0 and p[left] > half:
        left -= 1
    right = i
    while right < p.size - 1 and p[right] > half:
        right += 1
    if p[left] > half or p[right] > half:
        return np.nan
    xl = left + (half - p[left]) / (p[left + 1] - p[left])
    xr = right - 1 + (p[right - 1] - half) / (p[right - 1] - p[right])
    return float(xr - xl)


def _background(profile, centre, width):
    """The profile minus a straight line through its median levels on
    both sides beyond three FWHM from the centre."""
    y = np.arange(profile.size, dtype=np.float64)
    far = np.abs(y - centre) > 3.0 * width
    ok = far & np.isfinite(profile)
    if ok.sum() >= 3:
        A = np.vstack([np.ones(ok.sum()), y[ok]]).T
        sol, *_ = np.linalg.lstsq(A, profile[ok], rcond=None)
        return profile - (sol[0] + sol[1] * y)
    return profile - np.nanmedian(profile)


def find_trace(
    image,
    *,
    mask=None,
    dispersion_axis=None,
    position=None,
    bins=None,
    order=3,
    nsigma=3.0,
    sky_subtracted=False,
    threads=1,
):
    """Find the object along the slit and fit its centre along the dispersion.

    The object is the highest peak of the frame collapsed along the
    dispersion (the median of every slit pixel, a straight background far
    from the peak subtracted), or the peak nearest `position`. Its centre is
    then measured in `bins` bands along the dispersion (the median of each
    band, a Gaussian-windowed centroid started from the neighbouring band's
    centre), and a Legendre series of degree `order` fitted to those
    centres, measurements beyond `nsigma` robust deviations rejected and the
    fit repeated: a drift of several pixels across the detector is
    followed.

    Parameters
    ----------
    image : array_like, 2-d
        The frame, ideally sky-subtracted (`sky_subtracted`); otherwise a
        straight background along the slit is removed around the object in
        every band.
    mask : array_like of bool, optional
        Bad pixels (True), left out.
    dispersion_axis : {1, 2}, optional
        (:mod:`slitkit.longslit.orientation`; default 1).
    position : float, optional
        The object's slit pixel (from 0) near the middle of the dispersion,
        when the brightest peak is not the object wanted.
    bins : int, optional
        Bands along the dispersion (default: the dispersion's length over
        32, between 8 and 128).
    order : int, optional
        Degree of the series along the dispersion (default 3).
    nsigma : float, optional
        Rejection threshold (default 3).
    sky_subtracted : bool, optional
        The frame has no background left (default False).
    threads : int, optional
        The medians along the dispersion split between threads (default 1);
        the result does not depend on it.

    Returns
    -------
    Trace

    Raises
    ------
    slitkit.InputError
        No object above the noise of the collapsed profile, a `position`
        outside the slit, or too few bands where the object is measured.

    Examples
    --------
    >>> tr = find_trace(frame - sky, sky_subtracted=True)   # doctest: +SKIP
    >>> tr.centre[:3], tr.fwhm                              # doctest: +SKIP
    """
    threads = _checks.check_threads(threads)
    img = np.asarray(image, dtype=np.float64)
    if img.ndim != 2:
        raise InputError(f"find_trace: the frame must be 2-d, got shape {img.shape}")
    axis = orientation.resolve(dispersion_axis)
    rows = orientation.to_rows(img, axis)
    nx, ny = rows.shape
    good = np.isfinite(rows)
    if mask is not None:
        good &= ~orientation.to_rows(np.asarray(mask, bool), axis)
    whole = _collapse(rows, good, 0, nx, threads)
    if not sky_subtracted:
        guess0 = float(np.nanargmax(whole - np.nanmedian(whole)))
        whole = _background(whole, guess0, 5.0)
    # the noise from neighbour differences, which a smooth background and
    # the object's own profile hardly touch
    diff = np.diff(whole)
    noise = 1.4826 * np.nanmedian(np.abs(diff - np.nanmedian(diff))) / np.sqrt(2.0)
    if position is not None:
        if not 0 <= float(position) <= ny - 1:
            raise InputError(f"find_trace: position {position} is outside the slit's {ny} pixels")
        lo, hi = int(max(0, np.floor(position - 5))), int(min(ny, np.ceil(position + 6)))
        peak = lo + int(np.nanargmax(whole[lo:hi]))
    else:
        peak = int(np.nanargmax(whole))
    if not whole[peak] > 5.0 * max(noise, 1e-30):
        raise InputError(
            f"find_trace: no object found: the brightest point of the profile "
            f"along the slit ({whole[peak]:.4g} at slit pixel {peak}) is not above "
            f"five times its noise ({noise:.3g})"
        )
    fwhm = _fwhm(whole, peak)
    if not np.isfinite(fwhm) or fwhm < 0.8:
        fwhm = 3.0
    centre0 = _centre(whole, peak, fwhm)
    if not np.isfinite(centre0):
        centre0 = float(peak)

    nbin = int(min(128, max(8, nx // 32))) if bins is None else int(bins)
    edges = np.linspace(0, nx, nbin + 1).astype(int)
    xc = 0.5 * (edges[:-1] + edges[1:] - 1)
    measured = np.full(nbin, np.nan)
    bands = _band_profiles(rows, good, edges, threads)
    profiles = [None] * nbin
    mid = nbin // 2
    for direction in (range(mid, nbin), range(mid - 1, -1, -1)):
        prev = centre0
        for b in direction:
            prof = bands[b]
            if not sky_subtracted:
                prof = _background(prof, prev, fwhm)
            profiles[b] = prof
            c = _centre(prof, prev, fwhm)
            if np.isfinite(c) and abs(c - prev) < 2.0 * fwhm:
                measured[b] = c
                prev = c
    ok = np.isfinite(measured)
    if ok.sum() < order + 2:
        raise InputError(
            f"find_trace: the object is measured in only {int(ok.sum())} of "
            f"{nbin} bands along the dispersion, too few for a trace of degree {order}"
        )
    u = 2.0 * xc / max(nx - 1, 1) - 1.0
    used = ok.copy()
    coef = None
    for _ in range(10):
        coef = np.polynomial.legendre.legfit(u[used], measured[used], order)
        r = measured - np.polynomial.legendre.legval(u, coef)
        s = 1.4826 * np.median(np.abs(r[used]))
        s = max(s, 0.02)
        new = ok & (np.abs(r) <= nsigma * s)
        if np.array_equal(new, used) or new.sum() < order + 2:
            break
        used = new
    r = measured - np.polynomial.legendre.legval(u, coef)
    rms = float(np.sqrt(np.mean(r[used] ** 2)))
    ux = 2.0 * np.arange(nx) / max(nx - 1, 1) - 1.0
    centre = np.polynomial.legendre.legval(ux, coef)
    # the width of the profile stacked on the trace (the profile collapsed
    # along the dispersion is widened by the drift)
    grid = np.arange(-3.0 * fwhm, 3.0 * fwhm + 0.01, 0.25)
    stack = []
    for b in np.nonzero(used)[0]:
        prof = profiles[b]
        c = float(np.polynomial.legendre.legval(u[b], coef))
        stack.append(
            np.interp(
                grid + c,
                np.arange(ny, dtype=np.float64),
                prof,
                left=np.nan,
                right=np.nan,
            )
        )
    with np.errstate(all="ignore"):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            stacked = np.nanmean(np.array(stack), axis=0) if stack else np.full(grid.size, np.nan)
    width = _fwhm(stacked, float(np.argmin(np.abs(grid)))) * 0.25
    if np.isfinite(width) and width > 0.8:
        fwhm = float(width)
    return Trace(centre, float(fwhm), coef, xc, measured, used, rms, axis)
