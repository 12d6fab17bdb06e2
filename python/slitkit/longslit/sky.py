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
    uniform cubic b-spline), one row of `values` per b-spline."""
    s = (np.asarray(x, dtype=np.float64) - lo) / step
    first = np.clip(np.floor(s), 0, nint - 1).astype(np.int64)
    u = s - first
    u2 = u * u
    u3 = u2 * u
    values = np.empty((4, u.size))
    values[0] = (1.0 - u) ** 3 / 6.0
    values[1] = (3.0 * u3 - 6.0 * u2 + 4.0) / 6.0
    values[2] = (-3.0 * u3 + 3.0 * u2 + 3.0 * u + 1.0) / 6.0
    values[3] = u3 / 6.0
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
        self.table = np.asarray(table, dtype=np.float64)  # (ngroup, K)
        self.ngroup, self.K = self.table.shape
        self.nbasis = nint + 3
        self.ncoef = self.nbasis * self.K
        self.cell = self.first * self.ngroup + self.group
        self._sorted = None

    def _order(self):
        """The samples sorted by cell, the first of each cell's run and the
        cells (made on first use): sums over all samples then stream
        through memory instead of scattering into every cell."""
        if self._sorted is None:
            order = np.argsort(self.cell, kind="stable")
            cells = self.cell[order]
            starts = np.flatnonzero(np.r_[True, cells[1:] != cells[:-1]])
            self._sorted = (
                order,
                starts,
                cells[starts],
                np.ascontiguousarray(self.bsp[:, order]),
            )
        return self._sorted

    _PAIRS = [(a, a2) for a in range(4) for a2 in range(a, 4)]

    def sums(self, y, w=None, index=None):
        """The normal equations' sums per (b-spline, group) cell over the
        samples `index` (all by default), with weights `w` (default 1):
        ``(pairs, rhs)``, the sums of ``w B_a B_a2`` for the ten pairs
        a <= a2 and of ``w y B_a``."""
        ncell = self.nbasis * self.ngroup
        n = self.cell.size
        if index is not None and index.size > 0.3 * n:
            # most samples: a 0/1 weight instead of gathering them
            keep = np.zeros(n)
            keep[index] = 1.0 if w is None else w[index]
            index, w = None, keep
        if index is None:
            order, starts, cells, bsp = self._order()
            ys = y[order]
            ws = None if w is None else w[order]
            wb = bsp if ws is None else bsp * ws
            wy = ys if ws is None else ws * ys
            # one sample per cell (the knots closer than the pixels along
            # the dispersion) needs no sums
            single = starts.size == ys.size

            def total(v):
                return v if single else np.add.reduceat(v, starts)

            pairs = np.zeros((len(self._PAIRS), ncell))
            for k, (a, a2) in enumerate(self._PAIRS):
                pairs[k, cells] = total(wb[a] * bsp[a2])
            rhs = np.zeros((4, ncell))
            for a in range(4):
                rhs[a, cells] = total(wy * bsp[a])
            return pairs, rhs
        else:
            cell, bsp, ys = self.cell[index], self.bsp[:, index], y[index]
            ws = None if w is None else w[index]
        if ws is not None:
            wb = bsp * ws
            wy = ws * ys
        else:
            wb, wy = bsp, ys
        pairs = np.empty((len(self._PAIRS), ncell))
        for k, (a, a2) in enumerate(self._PAIRS):
            pairs[k] = np.bincount(cell, wb[a] * bsp[a2], minlength=ncell)
        rhs = np.empty((4, ncell))
        for a in range(4):
            rhs[a] = np.bincount(cell, wy * bsp[a], minlength=ncell)
        return pairs, rhs

    def reduce(self, pairs, rhs_cells):
        """The cell sums (:meth:`sums`) combined with the group functions:
        ``(g, rhs)``, ``g[k, j, q]`` the sum of ``w B_a B_a2 G_b G_b2`` over
        the samples whose first b-spline is j, for the k-th pair (a, a2) and
        the q-th unordered pair (b, b2), and ``rhs[j, b]`` the right-hand
        side. Linear in the sums: those of a subset of the samples may be
        taken off (:meth:`reduce_samples`)."""
        K, ng, nb = self.K, self.ngroup, self.nbasis
        T = self.table
        rhs = np.zeros((nb + 3, K))
        for a in range(4):
            rhs[a : a + nb] += rhs_cells[a].reshape(nb, ng) @ T
        # one product for the ten pairs: (10 nb, ng) @ (ng, K (K + 1) / 2)
        g = (pairs.reshape(len(self._PAIRS) * nb, ng) @ self._pair_table()).reshape(len(self._PAIRS), nb, -1)
        return g, rhs

    def reduce_samples(self, y, w, index):
        """:meth:`reduce` of the samples `index` directly (few samples)."""
        K, nb = self.K, self.nbasis
        pt = self._pair_table()
        nq = pt.shape[1]
        first, group = self.first[index], self.group[index]
        bsp = self.bsp[:, index]
        ws = np.ones(index.size) if w is None else w[index]
        wb = bsp * ws
        ptg = pt[group]  # (n, nq)
        cell = (first[:, None] * nq + np.arange(nq)).ravel()
        g = np.empty((len(self._PAIRS), nb * nq))
        for k, (a, a2) in enumerate(self._PAIRS):
            g[k] = np.bincount(cell, ((wb[a] * bsp[a2])[:, None] * ptg).ravel(), minlength=nb * nq)
        Tg = self.table[group]  # (n, K)
        rhs = np.zeros((nb + 3, K))
        cellk = (first[:, None] * K + np.arange(K)).ravel()
        wy = ws * y[index]
        for a in range(4):
            rhs[a : a + nb] += np.bincount(
                cellk, ((wy * bsp[a])[:, None] * Tg).ravel(), minlength=nb * K
            ).reshape(nb, K)
        return g.reshape(len(self._PAIRS), nb, nq), rhs

    def _pair_table(self):
        """The products of the group functions, each unordered pair
        (b, b2), b <= b2, once: (ngroup, K (K + 1) / 2)."""
        if getattr(self, "_pt", None) is None:
            T, K = self.table, self.K
            self._pt = np.stack([T[:, b] * T[:, b2] for b in range(K) for b2 in range(b, K)], axis=1)
        return self._pt

    def _band_index(self):
        """Where each of :meth:`reduce`'s sums goes in the normal matrix's
        upper banded form (bandwidth 4K - 1), made once: the flat positions
        in ``g`` and in the band."""
        if getattr(self, "_bidx", None) is None:
            K, nb = self.K, self.nbasis
            m = 4 * K
            col = {}
            q = 0
            for b in range(K):
                for b2 in range(b, K):
                    col[(b, b2)] = col[(b2, b)] = q
                    q += 1
            nq = q
            base = np.arange(nb) * K
            src, dst = [], []
            for k, (a, a2) in enumerate(self._PAIRS):
                # g[k, j, col[b, b2]] is N[(j + a) K + b, (j + a2) K + b2]
                for b in range(K):
                    for b2 in range(K):
                        d = (a2 * K + b2) - (a * K + b)
                        if d < 0:
                            continue
                        rows = base + a * K + b
                        ok = rows + d < self.ncoef
                        j = np.nonzero(ok)[0]
                        src.append((k * nb + j) * nq + col[(b, b2)])
                        dst.append((m - 1 - d) * self.ncoef + rows[ok] + d)
            self._bidx = (np.concatenate(src), np.concatenate(dst))
        return self._bidx

    def solve_reduced(self, g, rhs):
        """The coefficients from :meth:`reduce`'s sums."""
        from scipy.linalg import solveh_banded

        m = 4 * self.K
        src, dst = self._band_index()
        ab = np.bincount(dst, g.ravel()[src], minlength=m * self.ncoef).reshape(m, self.ncoef)
        # coefficients with no data in their support are held at 0
        diag = ab[m - 1]
        scale = max(float(diag.max()), 1e-300)
        ab[m - 1] += scale * 1e-10 + np.where(diag <= scale * 1e-12, scale, 0.0)
        rhs = rhs[: self.nbasis].ravel()
        return solveh_banded(ab, rhs[: self.ncoef], lower=False, check_finite=False)

    def solve_sums(self, pairs, rhs_cells):
        """The coefficients from the cell sums (:meth:`sums`)."""
        return self.solve_reduced(*self.reduce(pairs, rhs_cells))

    def solve(self, y, w, select):
        """Weighted least squares over the selected samples."""
        return self.solve_sums(*self.sums(y, w, np.nonzero(select)[0]))

    def evaluate(self, coef, rows=None):
        """The model at every sample (or at the samples `rows`)."""
        surface = (coef.reshape(self.nbasis, self.K) @ self.table.T).ravel()
        at = self.cell if rows is None else self.cell[rows]
        bsp = self.bsp if rows is None else self.bsp[:, rows]
        out = bsp[0] * surface[at]
        for a in range(1, 4):
            out += bsp[a] * surface[at + a * self.ngroup]
        return out


def fit_sky(
    image,
    variance,
    wavelength,
    *,
    mask=None,
    exclude=None,
    dispersion_axis=None,
    slit_profile=None,
    knot_spacing=0.8,
    slit_order=None,
    nsigma=4.0,
    maxiter=4,
):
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
        Degree of the variation along the slit; default one per 20 slit rows
        that hold sky pixels, at most 4 (a polynomial across the object's
        gap must rest on enough rows).
    nsigma : float, optional
        Rejection threshold in standard deviations (default 4).
    maxiter : int, optional
        Largest number of fits (default 4; the rejected pixels change
        little after the second).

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
    of a least-squares fit is its number of coefficients. The sky's error is
    common to every pixel at one wavelength;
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
        raise InputError(
            f"fit_sky: the frame {img.shape}, its variance {var.shape} and the "
            f"wavelengths {lam.shape} must be 2-d arrays of one shape"
        )
    axis = orientation.resolve(dispersion_axis)
    bad = np.zeros(img.shape, bool) if mask is None else np.asarray(mask, bool)
    obj = np.zeros(img.shape, bool) if exclude is None else np.asarray(exclude, bool)
    # views with the dispersion down the rows for the shapes; the samples
    # themselves in the frame's own order (no transposed copies)
    r_img = orientation.to_rows(img, axis)
    r_var = orientation.to_rows(var, axis)
    r_lam = orientation.to_rows(lam, axis)
    nx, ny = r_img.shape

    def flat(a):
        return np.ravel(orientation.from_rows(a, axis))

    prof = np.ones(ny) if slit_profile is None else np.asarray(slit_profile, dtype=np.float64)
    if prof.shape != (ny,) or not np.all(prof > 0):
        raise InputError(f"fit_sky: slit_profile needs {ny} positive values, one per slit row")
    candidates = ~(orientation.to_rows(bad, axis) | orientation.to_rows(obj, axis))
    candidates &= np.isfinite(r_img) & np.isfinite(r_var) & (r_var > 0) & np.isfinite(r_lam)
    if candidates.sum() < 4 * nx:
        raise InputError(
            f"fit_sky: only {int(candidates.sum())} sky pixels for {nx} pixels "
            f"along the dispersion (the object and masks cover the slit)"
        )
    if slit_order is None:
        sky_rows = int(np.count_nonzero(candidates.mean(axis=0) > 0.5))
        slit_order = int(min(4, sky_rows // 20))
    rows_y = flat(np.broadcast_to(np.arange(ny)[None, :], (nx, ny)))
    t = 2.0 * np.arange(ny, dtype=np.float64) / max(ny - 1, 1) - 1.0
    table = _legendre_rows(t, int(slit_order)) * prof[:, None]
    flat_lam = flat(r_lam)

    # knots: a uniform step across the sky pixels' wavelengths
    step = float(knot_spacing) * float(np.median(np.abs(np.diff(r_lam, axis=0))))
    lo, hi = float(flat_lam.min()), float(flat_lam.max())
    nint = max(int(np.ceil((hi - lo) / step)), 1)
    step = (hi - lo) / nint if hi > lo else 1.0
    design = _Design(flat_lam, rows_y, table, lo, step, nint)
    knots = lo + step * np.arange(1, nint)
    data = flat(r_img)
    v_obs = flat(r_var)
    use = flat(candidates).copy()
    w = None  # equal weights
    # the noise as a straight line of the data, from the sky pixels
    a_v, b_v = _variance_line(data[use], v_obs[use])
    model = None
    rejected = np.zeros(data.size, bool)
    cand = flat(candidates)
    cand_idx = np.nonzero(cand)[0]
    data = np.where(cand, data, 0.0)
    # the normal equations of every candidate once; each fit takes off the
    # sums of the pixels rejected (or sums the used afresh, when they are
    # the fewer), and the model is needed at the candidates only until the end
    base = design.reduce(*design.sums(data, w, cand_idx))
    z_c = None
    for _ in range(int(maxiter)):
        out = np.nonzero(cand & ~use)[0]
        if out.size == 0:
            coef = design.solve_reduced(*base)
        elif out.size < 0.5 * cand_idx.size:
            g_out, r_out = design.reduce_samples(data, w, out)
            coef = design.solve_reduced(base[0] - g_out, base[1] - r_out)
        else:
            coef = design.solve_sums(*design.sums(data, w, np.nonzero(use)[0]))
        m_c = design.evaluate(coef, cand_idx)
        v_c = np.maximum(a_v + b_v * m_c, 1e-3 * max(a_v, 1e-30))
        z_c = (data[cand_idx] - m_c) / np.sqrt(v_c)
        new = np.zeros(data.size, bool)
        new[cand_idx] = np.abs(z_c) <= nsigma
        # converged: (almost) nothing changes
        changed = int(np.count_nonzero(new != use))
        use = new
        if changed <= 1e-5 * cand_idx.size:
            break
    model = np.empty(data.size)
    model[cand_idx] = m_c
    others = np.nonzero(~cand)[0]
    model[others] = design.evaluate(coef, others)
    v_pred = np.maximum(a_v + b_v * model, 1e-3 * max(a_v, 1e-30))
    z = np.zeros(data.size)
    z[cand_idx] = z_c
    rejected = cand & ~use
    rms = float(np.sqrt(np.mean(z[use] ** 2)))
    if not rms < 3.0:
        raise InputError(
            f"fit_sky: the sky pixels scatter by {rms:.3g} times their noise about "
            f"the fitted sky; the sky model does not describe this frame"
        )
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
        return a.reshape(img.shape)

    return SkyFit(
        back(model),
        back(model_var),
        back(use),
        back(rejected),
        rms,
        knots,
        int(slit_order),
    )


def _variance_line(d, v):
    """Least-squares straight line v = a + b d of the variance on the data,
    refitted once without the points beyond five robust deviations."""
    d = np.asarray(d, dtype=np.float64).ravel()
    v = np.asarray(v, dtype=np.float64).ravel()
    if d.size < 2 or np.ptp(d) == 0:
        return float(np.median(v)), 0.0

    def line(dd, vv):
        dm, vm = dd.mean(), vv.mean()
        sxx = np.dot(dd - dm, dd - dm)
        b = np.dot(dd - dm, vv - vm) / sxx if sxx > 0 else 0.0
        return vm - b * dm, b

    a, b = line(d, v)
    r = v - (a + b * d)
    s = 1.4826 * np.median(np.abs(r - np.median(r)))
    keep = np.abs(r) <= 5 * max(s, 1e-30)
    if keep.sum() > 2:
        a, b = line(d[keep], v[keep])
    a, b = float(a), float(b)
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
    warnings.warn(
        "slitkit.longslit.sky_model is deprecated: use slitkit.longslit.fit_sky, the "
        "sky fitted at every pixel's own wavelength",
        DeprecationWarning,
        stacklevel=2,
    )
    straight = np.asarray(straight, dtype=np.float64)
    per_row = np.median(straight[:, np.asarray(sky_columns)], axis=1)
    raw = invert_arc(
        np.repeat(per_row[:, None], straight.shape[1], axis=1),
        np.asarray(shift, dtype=np.float64),
    )
    return per_row, raw
