"""The sky of a long-slit frame (see :mod:`slitkit.longslit`).

:func:`fit_sky` models the sky as a smooth function of wavelength, fitted to
the sky pixels of the unrectified frame at their own wavelengths (Kelson
2003, PASP 115, 688): a tilted slit samples every sky line at many phases,
so a b-spline with knots closer than a pixel follows the line's profile far
better than any resampled frame. :func:`sky_model` is the older median of a
straightened frame, kept for the callers that use it.
"""

import warnings
from typing import NamedTuple, Optional

import numpy as np

from .._checks import check_threads
from .._errors import InputError
from .._resample import invert_arc
from . import orientation
from ._noise import NoiseModel

__all__ = ["fit_sky", "SkyFit", "sky_model"]


class SkyFit(NamedTuple):
    """The sky fitted by :func:`fit_sky`, every array in the frame's shape and
    orientation.

    ``sky`` the model at every pixel; ``variance`` the variance of the model
    itself at every pixel (its statistical error, not the pixel's noise);
    ``used`` the pixels that entered the last fit; ``rejected`` those left out
    by the rejection; ``rms`` the rms of the normalised residuals of the used
    pixels (1 when the noise model is right); ``knots`` the interior knots
    (wavelength); ``slit_order`` the degree of the variation along the slit;
    ``draws`` (None without excluded pixels) ``(first_row, values)``: random
    draws of the model's error on the span of slit rows of the object's gap,
    which carry its correlations between pixels; ``values`` float32 of shape
    ``(ndraw, pixels along the dispersion, rows)`` (the dispersion first
    whatever the frame's orientation), each the model fitted to a draw of
    the sky pixels' noise alone.
    """

    sky: np.ndarray
    variance: np.ndarray
    used: np.ndarray
    rejected: np.ndarray
    rms: float
    knots: np.ndarray
    slit_order: int
    draws: Optional[tuple] = None


def _uniform_basis(x, lo, step, nint):
    """Cubic b-splines on knots ``lo + step * k`` (uniform, continued three
    steps beyond both ends, so there are ``nint + 3`` of them over the
    ``nint`` intervals from `lo`): the index of the first of the four that
    are nonzero at each sample and their values, one row of four per sample
    (the closed form of the uniform cubic b-spline, symmetric in u and 1 - u
    for u the position in the interval)."""
    u = np.asarray(x, dtype=np.float64).ravel() - lo
    u /= step
    first = np.floor(u)
    np.clip(first, 0, nint - 1, out=first)
    u -= first
    values = np.empty((u.size, 4))
    w2, w3 = np.empty(u.size), np.empty(u.size)
    # B_3(u) = u**3 / 6 and B_1(u) = u**3 / 2 - u**2 + 2/3; B_0 and B_2 the
    # same of 1 - u (u turned into it in place)
    for a, b in ((3, 1), (0, 2)):
        if a == 0:
            np.subtract(1.0, u, out=u)
        np.multiply(u, u, out=w2)
        np.multiply(w2, u, out=w3)
        np.multiply(w3, 1.0 / 6.0, out=values[:, a])
        w3 *= 0.5
        w3 -= w2
        w3 += 2.0 / 3.0
        values[:, b] = w3
    return first.astype(np.int64), values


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
    coefficients vary as K known functions of a second, discrete one: sample
    i, at ``x[i]`` in group ``group[i]``, has the model ``sum_a sum_b
    c[(j_i + a) K + b] B_a(x_i) T[group_i, b]``, j_i its knot interval and
    ``T`` the table of the functions per group (Legendre polynomials along
    the slit times a known profile, for the sky).

    A sparse matrix per block of groups (about `_BLOCK` samples, a
    partition fixed whatever the `threads`) holds the four nonzero b-splines
    of each sample at its (b-spline, group) cells, the samples in their own
    order (no sorting), so that each cell sums its samples in their order on
    any number of threads.
    The normal equations are its products with the weights per cell, one for
    each of the four bands of a cubic b-spline's normal matrix, contracted
    with the products of the group functions through a basis of their span
    (2K - 1 for polynomials): the work grows with the samples times about
    twenty, not times (4 K)**2. `group_major` lays the cells out group by
    group (for samples that come group by group, e.g. the rows of a frame
    whose dispersion runs along them), else b-spline by b-spline."""

    def __init__(self, x, group, table, lo, step, nint, group_major=False, threads=1):
        self.table = np.asarray(table, dtype=np.float64)  # (ngroup, K)
        self.ngroup, self.K = self.table.shape
        self.nbasis = nint + 3
        self.ncoef = self.nbasis * self.K
        self.group = np.asarray(group).ravel()
        self.group_major = bool(group_major)
        self.threads = int(threads)
        x = np.asarray(x, dtype=np.float64).ravel()
        n = x.size
        self.first = np.empty(n, dtype=np.int64)
        self.values = np.empty((n, 4))
        # the groups in fixed blocks, each block's samples in their own
        # order: every cell's sum is then made in the samples' order within
        # one block, the same bits on any number of threads
        per = max(1, -(-self.ngroup * _BLOCK // max(n, 1)))
        edges = list(range(0, self.ngroup, per)) + [self.ngroup]
        self._groups = list(zip(edges[:-1], edges[1:]))
        self._blocks = [None] * len(self._groups)
        tag = self.group // per
        # the rows of a frame whose slit runs along them: every row the groups in order
        self._stride = n % self.ngroup == 0 and np.array_equal(
            self.group.reshape(-1, self.ngroup),
            np.broadcast_to(np.arange(self.ngroup), (n // self.ngroup, self.ngroup)),
        )
        if n == 0 or np.all(tag[1:] >= tag[:-1]):
            # the blocks' samples contiguous: slices
            cut = np.searchsorted(tag, np.arange(len(self._groups) + 1))
            self._samples = [slice(int(cut[k]), int(cut[k + 1])) for k in range(len(self._groups))]
            self._stride = False
        elif self._stride:
            # the blocks' samples the columns g0:g1 of that grid
            self._samples = [(slice(None), slice(g0, g1)) for g0, g1 in self._groups]
        else:
            order = np.argsort(tag, kind="stable")
            cut = np.searchsorted(tag[order], np.arange(len(self._groups) + 1))
            self._samples = [order[cut[k] : cut[k + 1]] for k in range(len(self._groups))]

        def build(k):
            def task():
                first, values = _uniform_basis(self._part(x, k), lo, step, nint)
                self._put(self.first, k, first)
                self._put(self.values, k, values)
                self._blocks[k] = self._block_matrix(k)

            return task

        self._run(build(k) for k in range(len(self._groups)))
        T = self.table
        self.pairs = [(b, b2) for b in range(self.K) for b2 in range(b, self.K)]
        self.pair_table = np.stack([T[:, b] * T[:, b2] for b, b2 in self.pairs], axis=1)
        # the products' span: (ngroup, npairs) = span (ngroup, r) @ mix (r, npairs)
        u, s, vt = np.linalg.svd(self.pair_table, full_matrices=False)
        r = max(int(np.count_nonzero(s > s[0] * 1e-13)), 1)
        self._span = np.ascontiguousarray(u[:, :r].T)
        self._mix = s[:r, None] * vt[:r]

    def _part(self, a, k):
        """The samples of block k of the per-sample array `a`, in their order."""
        at = self._samples[k]
        if isinstance(at, tuple):
            return a.reshape((-1, self.ngroup) + a.shape[1:])[at].reshape((-1,) + a.shape[1:])
        return a[at]

    def _put(self, a, k, values):
        """`values` of block k's samples into the per-sample array `a`."""
        at = self._samples[k]
        if isinstance(at, tuple):
            a.reshape((-1, self.ngroup) + a.shape[1:])[at] = values.reshape(
                (-1, at[1].stop - at[1].start) + a.shape[1:]
            )
        else:
            a[at] = values

    def _run(self, tasks):
        from .._parallel import run

        run(tasks, self.threads)

    def _block_matrix(self, k):
        """The sparse matrix of block k's samples: their four b-splines'
        values at the block's (b-spline, group) cells, laid out as the
        cells are (group by group when group-major, else b-spline by b-spline)."""
        import scipy.sparse

        g0, g1 = self._groups[k]
        first, group = self._part(self.first, k), self._part(self.group, k) - g0
        n, ng = first.size, g1 - g0
        ncell = self.nbasis * ng
        itype = np.int32 if ncell < 2**31 else np.int64
        sj, sg = (1, self.nbasis) if self.group_major else (ng, 1)
        cell = first.astype(itype)
        cell *= sj
        cell += group.astype(itype) * sg
        cols = cell[:, None] + (sj * np.arange(4)).astype(itype)
        ptr = np.arange(0, 4 * n + 1, 4, dtype=np.int32 if 4 * n < 2**31 else np.int64)
        data = self._part(self.values, k).ravel()
        return scipy.sparse.csr_matrix((data, cols.ravel(), ptr), shape=(n, ncell))

    def _cell_sums(self, weights_of):
        """Per cell (b-spline, group), the sums over its samples of
        ``weights_of(k, matrix)``, block k's sums at its cells (a vector in
        the matrix's column order), as one (b-spline, group) array."""
        grid = np.empty((self.nbasis, self.ngroup))

        def sums(k):
            def task():
                g0, g1 = self._groups[k]
                cells = weights_of(k, self._blocks[k])
                if self.group_major:
                    grid[:, g0:g1] = cells.reshape(g1 - g0, self.nbasis).T
                else:
                    grid[:, g0:g1] = cells.reshape(self.nbasis, g1 - g0)

            return task

        self._run(sums(k) for k in range(len(self._groups)))
        return grid

    def normal(self, y, w):
        """The normal equations of the least squares over the samples with
        weights `w` (0 leaves a sample out): ``(bands, rhs)``, ``bands[d, j,
        q]`` the sum of ``w B_j B_(j+d) P_q`` (P_q the q-th of the products
        of group functions, :attr:`pairs`) and ``rhs[j, b]`` that of ``w y B_j
        T_b``."""
        wy = self._by_block(w * y)
        cells = self._cell_sums(lambda k, A: A.T @ wy[k])
        return self.normal_matrix(w), self._contract(cells, "jg,gb->jb", self.table)

    def normal_matrix(self, w):
        """The ``bands`` of :meth:`normal` alone."""
        import scipy.sparse

        bands = np.empty((4, self.nbasis, len(self.pairs)))
        w = self._by_block(w)
        for d in range(4):

            def band(k, A, d=d):
                # B_a B_(a+d) of each sample in its slot a (the flat product of
                # the values with themselves shifted by d), 0 in the last d slots
                v = A.data
                prod = np.empty(v.size)
                np.multiply(v[: v.size - d], v[d:], out=prod[: v.size - d])
                tail = prod.reshape(-1, 4)
                for a in range(4 - d, 4):
                    tail[:, a] = 0.0
                return scipy.sparse.csr_matrix((prod, A.indices, A.indptr), shape=A.shape).T @ w[k]

            bands[d] = self._contract(self._cell_sums(band), "jg,rg->jr", self._span) @ self._mix
        return bands

    def _by_block(self, a):
        """A per-sample array as the blocks' parts (views where a block's
        samples are contiguous)."""
        if all(isinstance(at, slice) for at in self._samples):
            return [a[at] for at in self._samples]
        parts = [None] * len(self._samples)

        def take(k):
            def task():
                parts[k] = self._part(a, k)

            return task

        self._run(take(k) for k in range(len(self._samples)))
        return parts

    def _contract(self, grid, subscripts, right):
        """``einsum(subscripts, grid, right)`` for a (b-spline, group) `grid`,
        by blocks of b-splines on the threads (each row of the result its
        own row's sum: the same bits as one call)."""
        out = np.empty((self.nbasis, right.shape[1] if subscripts.endswith("jb") else right.shape[0]))

        def rows(j0, j1):
            def task():
                out[j0:j1] = np.einsum(subscripts, grid[j0:j1], right)

            return task

        self._run(rows(j0, min(j0 + _ROWS, self.nbasis)) for j0 in range(0, self.nbasis, _ROWS))
        return out

    def normal_of(self, y, w, index):
        """:meth:`normal` of the samples `index` alone (few), summed sample
        by sample."""
        nq, nb, K = len(self.pairs), self.nbasis, self.K
        first = self.first[index]
        v = self.values[index]
        ws = np.ones(index.size) if w is None else w[index]
        g = self.group[index]
        ptg = self.pair_table[g]
        q = np.arange(nq)
        bands = np.zeros((4, nb * nq))
        for d in range(4):
            for a in range(4 - d):
                at = ((first + a)[:, None] * nq + q).ravel()
                bands[d] += np.bincount(
                    at, ((ws * v[:, a] * v[:, a + d])[:, None] * ptg).ravel(), minlength=nb * nq
                )
        Tg = self.table[g]
        wy = ws * y[index]
        kk = np.arange(K)
        rhs = np.zeros(nb * K)
        for a in range(4):
            at = ((first + a)[:, None] * K + kk).ravel()
            rhs += np.bincount(at, ((wy * v[:, a])[:, None] * Tg).ravel(), minlength=nb * K)
        return bands.reshape(4, nb, nq), rhs.reshape(nb, K)

    def _band_index(self):
        """Where each of :meth:`normal`'s band sums goes in the normal
        matrix's upper banded form (bandwidth 4K - 1), made once: the flat
        positions in ``bands`` and in the band."""
        if getattr(self, "_bidx", None) is None:
            K, nb, nq = self.K, self.nbasis, len(self.pairs)
            m = 4 * K
            col = {}
            for q, (b, b2) in enumerate(self.pairs):
                col[(b, b2)] = col[(b2, b)] = q
            base = np.arange(nb) * K
            src, dst = [], []
            for d in range(4):
                # bands[d, j, col[b, b2]] is N[j K + b, (j + d) K + b2]
                for b in range(K):
                    for b2 in range(K):
                        off = d * K + b2 - b
                        if off < 0 or (d == 0 and b2 < b):
                            continue
                        rows = base + b
                        j = np.nonzero(rows + off < self.ncoef)[0]
                        src.append((d * nb + j) * nq + col[(b, b2)])
                        dst.append((m - 1 - off) * self.ncoef + rows[j] + off)
            self._bidx = (np.concatenate(src), np.concatenate(dst))
        return self._bidx

    def solve_normal(self, bands, rhs):
        """The coefficients from the normal equations (:meth:`normal`), by a
        banded Cholesky (the factor kept for :meth:`leverage`)."""
        from scipy.linalg import cho_solve_banded, cholesky_banded

        m = 4 * self.K
        src, dst = self._band_index()
        ab = np.zeros(m * self.ncoef)
        ab[dst] = bands.ravel()[src]
        ab = ab.reshape(m, self.ncoef)
        # coefficients with no data in their support are held at 0
        diag = ab[m - 1]
        scale = max(float(diag.max()), 1e-300)
        ab[m - 1] += scale * 1e-10 + np.where(diag <= scale * 1e-12, scale, 0.0)
        self._factor = cholesky_banded(ab, lower=False, check_finite=False)
        return cho_solve_banded((self._factor, False), rhs.ravel(), check_finite=False)

    def solve(self, y, w, select):
        """Weighted least squares over the selected samples (`w` None: equal
        weights)."""
        weight = np.asarray(select, dtype=np.float64) if w is None else np.where(select, w, 0.0)
        return self.solve_normal(*self.normal(np.where(select, y, 0.0), weight))

    def leverage(self, index):
        """The leverage of the last fit (:meth:`solve_normal`, equal weights)
        at the samples `index` whose groups are few: ``phi' N^-1 phi``, phi
        the sample's 4 K basis functions, so that the model's variance there
        is the noise times it.

        The blocks of ``N^-1`` within three b-splines of the diagonal come
        from solving for probe vectors that each sum the unit vectors of
        every `_PROBE`-th b-spline's coefficients (on the nights tried the
        inverse falls to a hundredth within a dozen b-splines, so those the
        probes add in are that much smaller); the quadratic forms of the group functions then per
        (knot interval, group) of the samples' groups, and per sample its
        b-splines' products."""
        from scipy.linalg import cho_solve_banded

        K, nb, P = self.K, self.nbasis, _PROBE
        nint = nb - 3
        probes = np.zeros((nb, K, P, K))
        j = np.arange(nb)
        for b in range(K):
            probes[j, b, j % P, b] = 1.0
        inv = cho_solve_banded((self._factor, False), probes.reshape(nb * K, P * K), check_finite=False)
        inv = inv.reshape(nb, K, P, K)
        groups, at = np.unique(self.group[index], return_inverse=True)
        cell = self.first[index] * groups.size + at
        v = np.ascontiguousarray(self.values[index].T)
        jj = np.arange(nint)
        # T' Z T from the symmetric part of each block Z, one pair (b, b2)
        # at a time: (nint, npairs) @ (npairs, groups here)
        b1, b2 = np.array(self.pairs).T
        twice = np.where(b1 == b2, 1.0, 2.0)
        pt = self.pair_table[groups].T
        shifts = [(a, a2) for a in range(4) for a2 in range(a, 4)]
        quads = [None] * len(shifts)

        def quad_of(i, a, a2):
            def task():
                block = inv[jj + a, :, (jj + a2) % P, :]
                sym = 0.5 * (block[:, b1, b2] + block[:, b2, b1]) * twice
                quads[i] = (sym @ pt).ravel()  # (interval, group here)

            return task

        self._run(quad_of(i, a, a2) for i, (a, a2) in enumerate(shifts))
        out = np.zeros(index.size)

        def at(i0, i1):
            def task():
                for (a, a2), quad in zip(shifts, quads):
                    share = v[a, i0:i1] * v[a2, i0:i1]
                    share *= quad[cell[i0:i1]]
                    out[i0:i1] += share if a == a2 else 2.0 * share

            return task

        self._run(at(i0, min(i0 + _BLOCK, index.size)) for i0 in range(0, index.size, _BLOCK))
        return np.maximum(out, 0.0)

    def evaluate(self, coef):
        """The model at every sample."""
        c = coef.reshape(self.nbasis, self.K)
        out = np.empty(self.first.size)

        def at(k):
            def task():
                g0, g1 = self._groups[k]
                # the model per cell of the block's groups, laid out as its cells are
                tg = self.table[g0:g1]
                per_cell = tg @ c.T if self.group_major else c @ tg.T
                self._put(out, k, self._blocks[k] @ per_cell.ravel())

            return task

        self._run(at(k) for k in range(len(self._groups)))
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
    threads=1,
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
    The noise of a pixel is taken from `variance` as a quadratic of the
    first model's counts (read noise, photons, the flat field), never below
    half the smallest variance the frame gives, evaluated at the model (so
    that a cosmic ray's own counts do not widen its acceptance). The model is then evaluated at every pixel.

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
        that hold sky pixels (rounded), at most 4 (each degree adds a
        coefficient to every knot interval: with fewer rows per degree the
        fit follows the noise, and its interpolation across the object's gap
        grows fast).
    nsigma : float, optional
        Rejection threshold in standard deviations (default 4).
    maxiter : int, optional
        Largest number of fits (default 4; the rejected pixels change
        little after the second).
    threads : int, optional
        Threads for the fit's sums and evaluations (default 1); the result
        is the same bits on any number.

    Returns
    -------
    SkyFit

    Raises
    ------
    slitkit.InputError
        Shapes that differ, too few sky pixels, or a fit whose residuals
        show that it failed (their rms above 3 times the noise).
    ValueError
        `threads` not a positive integer.

    See Also
    --------
    slitkit.longslit.find_trace : the object's pixels to exclude.

    Notes
    -----
    The variance of the model at a pixel is its noise times the leverage of
    the fit there. On the sky rows it is taken as the product of the
    leverage along the wavelength, one coefficient per knot interval shared
    among the sky pixels in it, and that of the slit functions at the
    pixel's row, given the rows' shares of the sky pixels (``slit_order +
    1`` on average over the sky rows). On the rows of the excluded pixels
    (the object's gap), where the model is an interpolation along the slit
    and each knot interval's sky pixels cover the rows in runs set by the
    tilt, it is the fit's own leverage, from the band of the inverse normal
    matrix (that product is two to three times too small there). The sky's
    error is correlated along the slit but not wholly; ``draws`` carry its
    correlations, which :func:`slitkit.longslit.extract_boxcar` and
    :func:`slitkit.longslit.extract_optimal` take as ``sky_draws``.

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
    threads = check_threads(threads)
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
        slit_order = int(min(4, (sky_rows + _ROWS_PER_DEGREE // 2) // _ROWS_PER_DEGREE))
    t = 2.0 * np.arange(ny, dtype=np.float64) / max(ny - 1, 1) - 1.0
    table = _legendre_rows(t, int(slit_order)) * prof[:, None]

    # knots: a uniform step across the sky pixels' wavelengths
    # (the median pixel width from a few dozen slit rows: it varies slowly)
    step = float(knot_spacing) * float(np.median(np.abs(np.diff(r_lam[:, :: max(1, ny // 32)], axis=0))))
    lo, hi = float(np.min(lam)), float(np.max(lam))
    nint = max(int(np.ceil((hi - lo) / step)), 1)
    step = (hi - lo) / nint if hi > lo else 1.0
    # the pixels in the frame's own order, the slit rows their groups
    slit_row = flat(np.broadcast_to(np.arange(ny, dtype=np.int32)[None, :], (nx, ny)))
    design = _Design(lam, slit_row, table, lo, step, nint, group_major=axis == 1, threads=threads)
    knots = lo + step * np.arange(1, nint)
    cand = flat(candidates)
    data = np.where(cand, img.ravel(), 0.0)
    # the noise as a quadratic of the counts (the flat field's noise grows
    # with their square: a straight line through it can cross zero at the
    # sky's continuum), fitted against the first model's counts once there
    # is one (against the data, a cosmic ray's counts would flatten it)
    noise = None
    # the normal equations of every candidate once; each fit takes off the
    # sums of the pixels rejected (or sums the used afresh, when they are
    # the fewer)
    n_cand = int(np.count_nonzero(cand))
    per_interval = np.bincount(design.first, cand, minlength=nint).astype(np.int64)
    weight = cand.astype(np.float64)
    base = design.normal(data, weight)
    use = cand
    for _ in range(int(maxiter)):
        out = np.flatnonzero(cand & ~use)
        if out.size == 0:
            coef = design.solve_normal(*base)
        elif out.size < 0.5 * n_cand:
            b_out, r_out = design.normal_of(data, None, out)
            coef = design.solve_normal(base[0] - b_out, base[1] - r_out)
        else:
            coef = design.solve_normal(*design.normal(data, use.astype(np.float64)))
        model = design.evaluate(coef)
        if noise is None:
            # (a cosmic ray's pixels, far from the model by their own
            # variance, left out: with their counts they would bend it)
            v_own = var.ravel()
            near = cand & ((data - model) ** 2 <= float(nsigma) ** 2 * v_own)
            noise = NoiseModel(model, v_own, near if near.sum() > 0.5 * n_cand else cand)
        new = _accepted(data, model, noise, nsigma, cand, design.first, per_interval)
        # converged: (almost) nothing changes
        changed = int(np.count_nonzero(new != use))
        use = new
        if changed <= 1e-5 * n_cand:
            break
    v_pred = noise.at(model)
    resid = (data - model)[use]
    rms = float(np.sqrt(np.mean(resid * resid / v_pred[use])))
    rejected = cand & ~use
    if not rms < 3.0:
        raise InputError(
            f"fit_sky: the sky pixels scatter by {rms:.3g} times their noise about "
            f"the fitted sky; the sky model does not describe this frame"
        )
    # the model's own variance: the noise times the leverage of the fit. On
    # the sky rows the leverage per knot interval (one coefficient per
    # interval shared among its sky pixels) times that of the slit functions
    # at the row, given the rows' shares of the sky pixels
    counts = np.bincount(design.first, use, minlength=nint)
    per_row = orientation.to_rows(use.reshape(img.shape), axis).sum(axis=0).astype(np.float64)
    per_row /= max(per_row.sum(), 1.0)
    gram = table.T @ (table * per_row[:, None])
    lev_y = np.einsum("yk,kl,yl->y", table, np.linalg.pinv(gram), table)
    model_var = v_pred.copy()
    model_var /= np.maximum(counts, 1.0)[design.first]
    orientation.to_rows(model_var.reshape(img.shape), axis)[...] *= lev_y[None, :]
    # on the rows of the object's gap, an interpolation along the slit from
    # rows that each knot interval's sky pixels cover in runs (set by the
    # tilt), that is two to three times too small: there the fit's own
    # leverage, never less than the product (which still holds where
    # coefficients without sky pixels are held at 0)
    gap_rows = orientation.to_rows(obj, axis).any(axis=0)
    if gap_rows.any():
        inside = np.flatnonzero(gap_rows[slit_row])
        model_var[inside] = np.maximum(model_var[inside], v_pred[inside] * design.leverage(inside))
        draws = _error_draws(design, use, v_pred, gap_rows, inside, img.shape, axis)
    else:
        draws = None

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
        draws,
    )


#: Number of draws of the sky model's error (their variance's scatter, 0.5
#: of it, averages out over the pixels along the dispersion)
_NDRAW = 8


def _error_draws(design, use, v_pred, gap_rows, inside, shape, axis):
    """The model fitted (the last fit's factor, equal weights) to `_NDRAW`
    draws of the used sky pixels' noise, at the samples `inside` (those on
    the `gap_rows`), on the span of those rows: the fit is linear, so each
    is a draw of the model's error, with its correlations between pixels
    (along the slit and, through the tilt, along the dispersion). The noise
    enters the fit only through its normal equations' right-hand side, so
    that is drawn instead, from its covariance (the normal matrix weighted by
    the noise's variance, through its banded Cholesky factor): as many
    numbers as coefficients, not as pixels. Seeded, so that a fit repeats."""
    from scipy.linalg import cho_solve_banded, cholesky_banded

    m, ncoef = 4 * design.K, design.ncoef
    src, dst = design._band_index()
    ab = np.zeros(m * ncoef)
    ab[dst] = design.normal_matrix(np.where(use, v_pred, 0.0)).ravel()[src]
    ab = ab.reshape(m, ncoef)
    diag = ab[m - 1]
    scale = max(float(diag.max()), 1e-300)
    ab[m - 1] += scale * 1e-10 + np.where(diag <= scale * 1e-12, scale, 0.0)
    upper = cholesky_banded(ab, lower=False, check_finite=False)
    z = np.random.default_rng(20240).standard_normal((ncoef, _NDRAW))
    # U' z, U the upper factor in banded form (U[j - d, j] = upper[m - 1 - d, j])
    rhs = upper[m - 1][:, None] * z
    for d in range(1, m):
        rhs[d:] += upper[m - 1 - d, d:, None] * z[:-d]
    coef = cho_solve_banded((design._factor, False), rhs, check_finite=False)
    coef = coef.reshape(design.nbasis, design.K, _NDRAW)
    # the model at the gap's samples: their four b-splines' coefficients
    # along the slit functions of their rows, each in its place in the
    # draws' (dispersion, rows of the gap's span) grid
    rows = np.flatnonzero(gap_rows)
    r0, r1 = int(rows[0]), int(rows[-1]) + 1
    values = np.zeros((_NDRAW, shape[1] if axis == 1 else shape[0], r1 - r0), dtype=np.float32)
    across, along = np.divmod(inside, shape[1])
    if axis == 2:
        across, along = along, across
    # (across: the slit row, along: the pixel along the dispersion)

    # the draws per cell (b-spline, slit row of the gap), the slit
    # functions summed in their order
    per_cell = np.zeros((design.nbasis, r1 - r0, _NDRAW))
    for k in range(design.K):
        per_cell += coef[:, k, None, :] * design.table[r0:r1, k, None]

    per_cell = per_cell.reshape(-1, _NDRAW)
    span = r1 - r0
    flat_values = values.reshape(_NDRAW, -1)

    def at(i0, i1):
        def task():
            sel = slice(i0, i1)
            first, vals = design.first[inside[sel]], design.values[inside[sel]]
            row = across[sel] - r0
            cell = first * span
            cell += row
            at_gap = np.zeros((i1 - i0, _NDRAW))
            for a in range(4):
                at_gap += vals[:, a, None] * np.take(per_cell, cell + a * span, axis=0)
            flat_values[:, along[sel] * span + row] = at_gap.T

        return task

    design._run(at(i0, min(i0 + _BLOCK, inside.size)) for i0 in range(0, inside.size, _BLOCK))
    return r0, values


def _accepted(data, model, noise, nsigma, cand, interval, per_interval):
    """The candidates kept by one round of rejection: those within `nsigma`
    of their noise (the noise model at the model's counts), and more
    where that would reject more than half of a knot interval's candidates
    (`per_interval` of them in each): then only the farthest half go. A
    cosmic ray pulls the model towards itself, so that its neighbours look
    as far out the other way; rejected with it, they would leave the
    coefficients there without data and the next model far worse. Kept,
    they fall within the threshold once it has gone."""
    v = noise.at(model)
    v *= float(nsigma) ** 2
    r = data - model
    r *= r
    ok = r <= v
    ok &= cand
    out = np.flatnonzero(cand & ~ok)
    if out.size:
        j = interval[out]
        half = per_interval // 2
        crowded = np.bincount(j, minlength=half.size) > half
        if crowded.any():
            out = out[crowded[j]]
            # the farthest first: each pixel's rank within its interval
            order = np.lexsort((-(r[out] / v[out]), interval[out]))
            out = out[order]
            j = interval[out]
            rank = np.arange(out.size) - np.searchsorted(j, j)
            ok[out[rank >= half[j]]] = True
    return ok


# fit_sky's default slit degree: one per this many slit rows of sky, to the
# nearest (one per 20 left a 40-row slit a constant and the demo's 96 rows
# a cubic, whose bright sky lines then stood 1.4 to 1.9 sigma off in the
# spectrum; one per 7 gave 32 sky rows a quartic, which carried a bright
# object's wings from the sky rows into its gap)
_ROWS_PER_DEGREE = 10

# the period, in b-splines, of the probe vectors of _Design.leverage
_PROBE = 16

# about this many samples per block of groups of _Design (a partition fixed
# whatever the threads)
_BLOCK = 1 << 17
# b-splines per block of _Design's contractions along the groups
_ROWS = 512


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
