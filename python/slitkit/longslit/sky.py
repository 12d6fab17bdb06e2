"""The sky of a long-slit frame (see :mod:`slitkit.longslit`).

:func:`fit_sky` models the sky as a smooth function of wavelength, fitted to
the sky pixels of the unrectified frame at their own wavelengths (Kelson
2003, PASP 115, 688): a tilted slit samples every sky line at many phases,
so a b-spline with knots closer than a pixel follows the line's profile far
better than any resampled frame. :func:`sky_model` is the older median of a
straightened frame, kept for the callers that use it.
"""

import warnings
from typing import NamedTuple

import numpy as np

from .._errors import InputError
from .._resample import invert_arc
from . import orientation

__all__ = ["fit_sky", "SkyFit", "sky_model"]


class SkyFit(NamedTuple):
    """The sky fitted by :func:`fit_sky`, every array in the frame's shape and
    orientation.

    ``sky`` the model at every pixel; ``variance`` the variance of the model
    itself at every pixel (its statistical error, not the pixel's noise);
    ``used`` the pixels that entered the last fit; ``rejected`` those left out
    by the rejection; ``rms`` the rms of the normalised residuals of the used
    pixels (1 when the noise model is right); ``knots`` the interior knots
    (wavelength); ``slit_order`` the degree of the variation along the slit.
    """
    sky: np.ndarray
    variance: np.ndarray
    used: np.ndarray
    rejected: np.ndarray
    rms: float
    knots: np.ndarray
    slit_order: int


def _uniform_basis(x, lo, step, nint):
    """Cubic b-splines on knots ``lo + step * k`` (uniform, continued three
    steps beyond both ends, so there are ``nint + 3`` of them over the
    ``nint`` intervals from `lo`): the index of the first of the four that
    are nonzero at each sample and their values (the closed form of the
    uniform cubic b-spline)."""
    s = (np.asarray(x, dtype=np.float64) - lo) / step
    first = np.clip(np.floor(s), 0, nint - 1).astype(np.int64)
    u = s - first
    u2 = u * u
    u3 = u2 * u
    values = np.empty((u.size, 4))
    values[:, 0] = (1.0 - u) ** 3 / 6.0
    values[:, 1] = (3.0 * u3 - 6.0 * u2 + 4.0) / 6.0
    values[:, 2] = (-3.0 * u3 + 3.0 * u2 + 3.0 * u + 1.0) / 6.0
    values[:, 3] = u3 / 6.0
    return first, values


def _legendre_rows(t, order):
    """Legendre polynomials P_0 .. P_order at t in -1 .. 1, one column each."""
    out = np.empty((t.size, order + 1))
    out[:, 0] = 1.0
    if order >= 1:
        out[:, 1] = t
    for n in range(2, order + 1):
        out[:, n] = ((2 * n - 1) * t * out[:, n - 1] - (n - 1) * out[:, n - 2]) / n
    return out


class _Design:
    """A b-spline of one variable (degree 3, uniform knots) whose
    coefficients vary as a few functions of a second, discrete one: sample i, at ``lam[i]`` and
    in group ``group[i]``, has the model ``sum_a sum_b c[(j_i + a) K + b]
    B_a(lam_i) G[group_i, b]`` with ``G`` the table of the K functions per
    group (Legendre polynomials along the slit times a known profile, for
    the sky). The normal equations are formed per (b-spline, group) cell
    first (one ``bincount`` per pair of b-splines), then combined with the
    group functions by a small matrix product: the work grows with the
    samples times 10, not times (4 K)**2."""

    def __init__(self, lam, group, table, lo, step, nint):
        self.first, self.bsp = _uniform_basis(lam, lo, step, nint)
        self.group = np.asarray(group, dtype=np.int64)
        self.table = np.asarray(table, dtype=np.float64)      # (ngroup, K)
        self.ngroup, self.K = self.table.shape
        self.nbasis = nint + 3
        self.ncoef = self.nbasis * self.K
        self.cell = self.first * self.ngroup + self.group

    def solve(self, y, w, select):
        """Weighted least squares over the selected samples."""
        from scipy.linalg import solveh_banded
        K, ng, nb = self.K, self.ngroup, self.nbasis
        sel = np.nonzero(select)[0]
        cell = self.cell[sel]
        bsp = self.bsp[sel]
        ws = w[sel]
        ncell = nb * ng
        T = self.table
        # right-hand side: sum w y B_a over each cell, then times G
        rhs = np.zeros((nb + 3, K))
        wy = ws * y[sel]
        for a in range(4):
            s = np.bincount(cell, wy * bsp[:, a], minlength=ncell).reshape(nb, ng) @ T
            rhs[a:a + nb] += s
        rhs = rhs[:nb].ravel()
        # normal matrix in upper banded form, bandwidth 4K - 1
        m = 4 * K
        ab = np.zeros((m, self.ncoef))
        pair = np.einsum("gb,gc->gbc", T, T).reshape(ng, K * K)
        for a in range(4):
            wa = ws * bsp[:, a]
            for a2 in range(a, 4):
                s = np.bincount(cell, wa * bsp[:, a2], minlength=ncell).reshape(nb, ng) @ pair
                s = s.reshape(nb, K, K)     # [j, b, b2]: G[(j+a)K+b, (j+a2)K+b2]
                for b in range(K):
                    for b2 in range(K):
                        i0 = a * K + b
                        j0 = a2 * K + b2
                        d = j0 - i0
                        if d < 0:
                            continue
                        rows = np.arange(nb) * K + i0     # row index of G
                        ok = rows + d < self.ncoef
                        ab[m - 1 - d, rows[ok] + d] += s[:, b, b2][ok]
        # coefficients with no data in their support are held at 0
        diag = ab[m - 1]
        scale = max(float(diag.max()), 1e-300)
        ab[m - 1] += scale * 1e-10 + np.where(diag <= scale * 1e-12, scale, 0.0)
        return solveh_banded(ab, rhs[:self.ncoef], lower=False, check_finite=False)

    def evaluate(self, coef, rows=None):
        """The model at every sample (or at the samples `rows`)."""
        surface = coef.reshape(self.nbasis, self.K) @ self.table.T   # (nbasis, ngroup)
        first = self.first if rows is None else self.first[rows]
        group = self.group if rows is None else self.group[rows]
        bsp = self.bsp if rows is None else self.bsp[rows]
        out = np.zeros(first.size)
        for a in range(4):
            out += bsp[:, a] * surface[first + a, group]
        return out


def fit_sky(image, variance, wavelength, *, mask=None, exclude=None, dispersion_axis=None,
            slit_profile=None, knot_spacing=0.8, slit_order=None, nsigma=4.0, maxiter=6):
    """Fit the sky of a long-slit frame as a smooth function of wavelength.

    The sky pixels (neither excluded nor masked) enter at the wavelength of
    their own centre on the unrectified frame. The model is a cubic b-spline
    of wavelength whose coefficients vary along the slit as Legendre
    polynomials of degree `slit_order` (so the sky lines and the continuum
    may each vary smoothly along the slit), times a known `slit_profile`.
    It is fitted by least squares with equal weights (the sky is locally of
    one level, so equal weights lose nothing and, unlike weights from the
    noisy data, bring no bias); pixels beyond `nsigma` of their noise are
    rejected and the fit repeated until nothing changes or `maxiter` fits.
    The noise of a pixel is taken from `variance` as a straight line of the
    data, evaluated at the model (so that a cosmic ray's own counts do not
    widen its acceptance). The model is then evaluated at every pixel.

    Parameters
    ----------
    image : array_like, 2-d
        The frame, bias-subtracted and flat-fielded (counts).
    variance : array_like
        The variance of every pixel (counts squared), the frame's shape.
    wavelength : WavelengthMap or array_like
        The wavelength of every pixel's centre
        (:func:`slitkit.longslit.wavelength_map`, or its ``centre``).
    mask : array_like of bool, optional
        Bad pixels (True), never used.
    exclude : array_like of bool, optional
        Pixels that are not sky (the object), never used.
    dispersion_axis : {1, 2}, optional
        (:mod:`slitkit.longslit.orientation`; default 1).
    slit_profile : array_like, optional
        A known factor of the sky along the slit (one value per slit row),
        e.g. the slit's illumination when the frame was divided by the pixel
        response only; default 1.
    knot_spacing : float, optional
        Knot spacing in units of the median pixel width along the
        dispersion (default 0.8: the tilt samples each line at many phases).
    slit_order : int, optional
        Degree of the variation along the slit; default one per 10 slit rows
        that hold sky pixels, at most 7 (a polynomial across the object's
        gap must rest on enough rows; a full wave of the sky's variation
        along the slit needs a degree of 6 to 7 to be followed to a part in
        ten thousand inside the gap).
    nsigma : float, optional
        Rejection threshold in standard deviations (default 4).
    maxiter : int, optional
        Largest number of fits (default 6).

    Returns
    -------
    SkyFit

    Raises
    ------
    slitkit.InputError
        Shapes that differ, too few sky pixels, or a fit whose residuals
        show that it failed (their rms above 3 times the noise).

    See Also
    --------
    slitkit.longslit.find_trace : the object's pixels to exclude.

    Notes
    -----
    The variance of the model at a pixel is its noise times the leverage of
    the fit there, taken as the product of the leverage along the
    wavelength, one coefficient per knot interval shared among the sky
    pixels in it, and that of the slit functions at the pixel's row, given
    the rows' shares of the sky pixels (``slit_order + 1`` on average over
    the sky rows, more inside the object's gap). The sum of the leverages
    of a least-squares fit is its number of coefficients. The sky's error is common to every pixel at one wavelength;
    :func:`slitkit.longslit.extract_boxcar` and
    :func:`slitkit.longslit.extract_optimal` add it coherently.

    Examples
    --------
    >>> fit = fit_sky(frame, var, wavelength_map(tilt, solution),
    ...               exclude=trace.aperture_mask(frame.shape, 3.0))  # doctest: +SKIP
    >>> sky_subtracted = frame - fit.sky                               # doctest: +SKIP
    """
    img = np.asarray(image, dtype=np.float64)
    var = np.asarray(variance, dtype=np.float64)
    lam = np.asarray(getattr(wavelength, "centre", wavelength), dtype=np.float64)
    if img.ndim != 2 or var.shape != img.shape or lam.shape != img.shape:
        raise InputError(f"fit_sky: the frame {img.shape}, its variance {var.shape} and the "
                         f"wavelengths {lam.shape} must be 2-d arrays of one shape")
    axis = orientation.resolve(dispersion_axis)
    bad = np.zeros(img.shape, bool) if mask is None else np.asarray(mask, bool)
    obj = np.zeros(img.shape, bool) if exclude is None else np.asarray(exclude, bool)
    r_img = orientation.to_rows(img, axis)
    r_var = orientation.to_rows(var, axis)
    r_lam = orientation.to_rows(lam, axis)
    nx, ny = r_img.shape
    prof = np.ones(ny) if slit_profile is None else np.asarray(slit_profile, dtype=np.float64)
    if prof.shape != (ny,) or not np.all(prof > 0):
        raise InputError(f"fit_sky: slit_profile needs {ny} positive values, one per slit row")
    candidates = ~(orientation.to_rows(bad, axis) | orientation.to_rows(obj, axis))
    candidates &= np.isfinite(r_img) & np.isfinite(r_var) & (r_var > 0) & np.isfinite(r_lam)
    if candidates.sum() < 4 * nx:
        raise InputError(f"fit_sky: only {int(candidates.sum())} sky pixels for {nx} pixels "
                         f"along the dispersion (the object and masks cover the slit)")
    if slit_order is None:
        sky_rows = int(np.count_nonzero(candidates.mean(axis=0) > 0.5))
        slit_order = int(min(4, sky_rows // 20))
    rows_y = np.broadcast_to(np.arange(ny)[None, :], (nx, ny)).ravel()
    t = 2.0 * np.arange(ny, dtype=np.float64) / max(ny - 1, 1) - 1.0
    table = _legendre_rows(t, int(slit_order)) * prof[:, None]
    flat_lam = r_lam.ravel()

    # knots: a uniform step across the sky pixels' wavelengths
    step = float(knot_spacing) * float(np.median(np.abs(np.diff(r_lam, axis=0))))
    lo, hi = float(flat_lam.min()), float(flat_lam.max())
    nint = max(int(np.ceil((hi - lo) / step)), 1)
    step = (hi - lo) / nint if hi > lo else 1.0
    design = _Design(flat_lam, rows_y, table, lo, step, nint)
    knots = lo + step * np.arange(1, nint)
    data = r_img.ravel()
    v_obs = r_var.ravel()
    use = candidates.ravel().copy()
    w = np.ones(data.size)
    # the noise as a straight line of the data, from the sky pixels
    a_v, b_v = _variance_line(data[use], v_obs[use])
    model = None
    rejected = np.zeros(data.size, bool)
    for _ in range(int(maxiter)):
        coef = design.solve(data, w, use)
        model = design.evaluate(coef)
        v_pred = np.maximum(a_v + b_v * model, 1e-3 * max(a_v, 1e-30))
        z = (data - model) / np.sqrt(v_pred)
        new = candidates.ravel() & (np.abs(z) <= nsigma)
        if np.array_equal(new, use):
            break
        use = new
    rejected = candidates.ravel() & ~use
    rms = float(np.sqrt(np.mean(z[use] ** 2)))
    if not rms < 3.0:
        raise InputError(f"fit_sky: the sky pixels scatter by {rms:.3g} times their noise about "
                         f"the fitted sky; the sky model does not describe this frame")
    # the model's own variance: leverage per knot interval
    interval = design.first
    counts = np.bincount(interval[use], minlength=nint).astype(np.float64)
    # along the slit: the leverage of the slit functions at each row, from
    # the rows' share of the sky pixels (K on average over the sky rows,
    # more inside the object's gap, where the model is an interpolation)
    per_row = np.bincount(rows_y[use], minlength=ny).astype(np.float64)
    per_row /= max(per_row.sum(), 1.0)
    gram = table.T @ (table * per_row[:, None])
    lev_y = np.einsum("yk,kl,yl->y", table, np.linalg.pinv(gram), table)
    model_var = v_pred * lev_y[rows_y] / np.maximum(counts, 1.0)[interval]

    def back(a):
        return np.ascontiguousarray(orientation.from_rows(a.reshape(nx, ny), axis))

    return SkyFit(back(model), back(model_var), back(use), back(rejected), rms, knots,
                  int(slit_order))


def _variance_line(d, v):
    """Least-squares straight line v = a + b d of the variance on the data
    (robust to a few outliers by one trimmed refit)."""
    if d.size < 2 or np.ptp(d) == 0:
        return float(np.median(v)), 0.0
    A = np.vstack([np.ones_like(d), d]).T
    sol, *_ = np.linalg.lstsq(A, v, rcond=None)
    r = v - A @ sol
    s = 1.4826 * np.median(np.abs(r - np.median(r)))
    keep = np.abs(r) <= 5 * max(s, 1e-30)
    if keep.sum() > 2:
        sol, *_ = np.linalg.lstsq(A[keep], v[keep], rcond=None)
    a, b = float(sol[0]), float(sol[1])
    if b < 0:
        a, b = float(np.median(v)), 0.0
    return a, b


def sky_model(straight, sky_columns, shift):
    """The sky of each spectral row, the median of the sky columns of the
    straightened frame, and that sky sampled back onto the raw frame.

    Deprecated: :func:`fit_sky` fits the sky at every pixel's own
    wavelength, which leaves the sky lines at the noise; this median leaves
    a few per cent of a bright line's peak and treats values ``<= 0`` as
    values like any other.

    Returns ``(per_row, raw)``.

    Examples
    --------
    >>> import warnings
    >>> from slitkit import longslit
    >>> straight = np.array([[10.0, 1.0, 12.0], [20.0, 2.0, 22.0]])
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("ignore", DeprecationWarning)
    ...     per_row, raw = longslit.sky_model(straight, [0, 2], np.zeros((2, 3)))
    >>> per_row
    array([11., 21.])
    """
    warnings.warn("slitkit.longslit.sky_model is deprecated: use slitkit.longslit.fit_sky, the "
                  "sky fitted at every pixel's own wavelength", DeprecationWarning, stacklevel=2)
    straight = np.asarray(straight, dtype=np.float64)
    per_row = np.median(straight[:, np.asarray(sky_columns)], axis=1)
    raw = invert_arc(np.repeat(per_row[:, None], straight.shape[1], axis=1),
                     np.asarray(shift, dtype=np.float64))
    return per_row, raw
