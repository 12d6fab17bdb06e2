"""The search behind :func:`slitkit.wavesol.solve`: from a rough set-up to a
fitted, checked wavelength solution.

Four steps, each a function here:

1. :func:`prepare_list` cleans the laboratory list and :func:`blends` merges
   the list lines that the arc cannot resolve into one entry;
2. :func:`candidates` finds trial solutions from the rough set-up by matching
   the pattern of line spacings piece by piece across the detector (see
   :func:`_segment_anchors`) and joining the pieces into polynomials;
3. :func:`identify` follows a trial to a fit: lines paired with a shrinking
   tolerance and a growing degree, outliers rejected;
4. :func:`evidence` measures what a user needs to trust the fit (lines used,
   their coverage, a leave-one-out RMS, a formal uncertainty, the identified
   count against a shifted list) and :func:`check` refuses a fit that lacks
   it.
"""

import math
from dataclasses import dataclass

import numpy as np

from ._errors import InputError

__all__ = []  # private module

# Departure from a straight line across the detector that real spectrographs
# show (optical distortion, grating equation), as a fraction of the span.
NONLINEAR = 0.03
# A fit whose identified count a shifted list reaches with a probability
# above this is refused.
FALSE_MATCH_PROBABILITY = 1e-7


def horner(coefficients, x):
    """The polynomial (constant term first) at x."""
    x = np.asarray(x, dtype=np.float64)
    y = np.zeros_like(x)
    for c in coefficients[::-1]:
        y = y * x + c
    return y


def derivative(coefficients):
    return np.polynomial.polynomial.polyder(np.asarray(coefficients, dtype=np.float64))


# --------------------------------------------------------------------------
# Step 1: the list


def prepare_list(lines, what="lines"):
    """The list's wavelengths as a sorted float64 array with exact duplicates
    merged; complex, non-finite or non-positive values are refused."""
    a = np.asarray(lines)
    if a.dtype.kind == "c":
        raise InputError(f"{what} holds complex numbers; a line list holds real wavelengths")
    if a.dtype.kind not in "fiu":
        try:
            a = a.astype(np.float64)
        except (TypeError, ValueError):
            raise InputError(f"{what} must hold numbers (wavelengths)") from None
    a = np.asarray(a, dtype=np.float64)
    if a.ndim != 1:
        raise InputError(f"{what} must be a 1-d list of wavelengths, got {a.ndim} dimensions")
    bad = np.nonzero(~np.isfinite(a) | (a <= 0))[0]
    if bad.size:
        raise InputError(f"{what}[{bad[0]}] is {a[bad[0]]!r}: a line list holds positive, finite "
                         f"wavelengths ({bad.size} value(s) are not)")
    a = np.unique(a)
    if a.size < 2:
        raise InputError(f"{what} holds {a.size} distinct wavelength(s); a line list needs at "
                         f"least 2")
    return a


@dataclass
class Blends:
    """List lines grouped where they lie closer than the arc resolves.

    centre: mean wavelength of each group; lo, hi: its first and last line;
    size: lines in the group (1 for an isolated line); single: the groups of
    one line that also have no other list line within ``isolation``.
    """

    centre: np.ndarray
    lo: np.ndarray
    hi: np.ndarray
    size: np.ndarray
    single: np.ndarray


def blends(waves, merge, isolation):
    """Groups list lines closer than ``merge`` (Å) to a neighbour; a group of
    one is ``single`` when no other line lies within ``isolation`` (Å)."""
    gap = np.diff(waves)
    start = np.r_[True, gap >= merge]
    gid = np.cumsum(start) - 1
    ng = int(gid[-1]) + 1
    size = np.bincount(gid, minlength=ng)
    centre = np.bincount(gid, weights=waves, minlength=ng) / size
    first = np.nonzero(start)[0]
    last = np.r_[first[1:] - 1, waves.size - 1]
    lo, hi = waves[first], waves[last]
    left = np.r_[np.inf, lo[1:] - hi[:-1]]
    right = np.r_[lo[1:] - hi[:-1], np.inf]
    single = (size == 1) & (left >= isolation) & (right >= isolation)
    return Blends(centre, lo, hi, size, single)


# --------------------------------------------------------------------------
# Step 2: trial solutions from a rough set-up


@dataclass
class Prior:
    """What the user knows of the set-up: the wavelength ``center`` at pixel
    ``xc``, the signed ``dispersion`` there (Å/px), how far each may be off
    (``center_tol`` in Å, ``dispersion_tol`` as a fraction), and the largest
    departure from linear across the detector (``nonlinear``, a fraction of
    the span)."""

    npix: int
    xc: float
    center: float
    dispersion: float
    center_tol: float
    dispersion_tol: float
    nonlinear: float = NONLINEAR

    @property
    def span(self):
        return abs(self.dispersion) * self.npix

    def admits(self, coefficients, slack=1.1):
        """Whether a solution's centre and dispersion lie inside the prior
        (widened by ``slack``) and the solution is monotonic."""
        c = float(horner(coefficients, self.xc))
        d = float(horner(derivative(coefficients), self.xc))
        if abs(c - self.center) > slack * self.center_tol + 0.5 * abs(self.dispersion):
            return False
        if abs(d / self.dispersion - 1.0) > slack * self.dispersion_tol + 1e-9:
            return False
        x = np.linspace(0.0, self.npix - 1.0, 33)
        slope = horner(derivative(coefficients), x)
        return bool(np.all(slope * self.dispersion > 0))

    def contains_lines(self, waves):
        """List lines the detector can show under any solution the prior
        admits."""
        half = 0.5 * self.npix * abs(self.dispersion) * (1 + self.dispersion_tol)
        reach = half + self.center_tol + 2 * self.nonlinear * self.span
        return waves[(waves > self.center - reach) & (waves < self.center + reach)]


def search_tolerance(groups, prior, fwhm):
    """Pixel tolerance of the pattern search: loose where the list is sparse,
    tight where it is dense, so that a random pairing of an arc line with a
    list line stays unlikely (about one in five)."""
    inside = np.count_nonzero(np.abs(groups - prior.center) < 0.5 * prior.span)
    density = max(inside, 1) / prior.npix
    return float(np.clip(0.1 / density, 0.6, max(4.0, 1.2 * fwhm)))


def _segment_layout(npix, nlines, target=24):
    """Half-overlapping segments, each expected to hold about ``target``
    arc lines; returns (centres, width)."""
    width = float(np.clip(npix * target / max(nlines, 1), npix / 16.0, npix))
    if width >= npix:
        return np.array([0.5 * (npix - 1)]), float(npix)
    count = int(np.ceil(2.0 * npix / width)) - 1
    return np.linspace(0.5 * width, npix - 0.5 * width, count), width


def _segment_anchors(x, groups, prior, tol, centres, width, keep=3):
    """Local linear (plus curvature) pieces of the solution, one search per
    segment of the detector.

    Inside a segment centred at xs the solution is close to
    ``lam_s + d_s (x - xs) + q_s (x - xs)**2``. Every arc line of the segment
    is paired with every list entry that the prior allows for it; for each
    trial slope ``d_s`` and curvature ``q_s`` (stepped so that neighbouring
    trials move the segment's ends by one tolerance), each pair votes for the
    zero point ``lam_s`` it implies, and a histogram of the votes (bins of
    one tolerance, twice, offset by half a bin) counts the arc lines that
    agree. The ``keep`` best separate peaks of each segment are its anchors:
    (xs, lam_s, d_s, q_s, votes, lines in the segment).

    Matching spacings locally needs no knowledge of the non-linear terms
    beyond their size, and keeps the work proportional to the segment's lines
    times the list entries in its window, however wide the search range.
    """
    npix, d0 = prior.npix, prior.dispersion
    ad = abs(d0)
    e = prior.nonlinear
    half = 0.5 * width
    binw = tol * ad
    anchors = []
    for xs in centres:
        sel = np.abs(x - xs) <= half
        xi = x[sel] - xs
        if xi.size < 3:
            continue
        u = (xs - prior.xc) / (0.5 * npix)
        lam0 = prior.center + d0 * (xs - prior.xc)
        win = (prior.center_tol + prior.dispersion_tol * ad * abs(xs - prior.xc)
               + e * prior.span * (u * u + abs(u) ** 3))
        slope_tol = prior.dispersion_tol + e * (4 * abs(u) + 6 * u * u + 2 * width / npix)
        qmax = e * prior.span * (2 + 6 * abs(u)) / (0.25 * npix * npix)
        nd = int(np.ceil(2 * slope_tol * width / tol)) + 1
        nq = int(np.ceil(2 * qmax * half * half / ad / tol)) + 1
        # a wide segment of a sparse arc: coarser steps, at most 6000 trials
        coarsen = max(1.0, np.sqrt(nd * nq / 6000.0))
        nd, nq = int(np.ceil(nd / coarsen)), int(np.ceil(nq / coarsen))
        ds = d0 * (1 + np.linspace(-slope_tol, slope_tol, nd))
        qs = np.linspace(-qmax, qmax, nq) if nq > 1 else np.zeros(1)
        # pairs: each arc line with the list entries its window allows
        reach = win + (slope_tol * ad * np.abs(xi) + qmax * xi * xi) + binw
        guess = lam0 + d0 * xi
        lo = np.searchsorted(groups, guess - reach)
        hi = np.searchsorted(groups, guess + reach)
        counts = hi - lo
        if counts.sum() == 0:
            continue
        pi = np.repeat(np.arange(xi.size), counts)
        pa = np.concatenate([np.arange(a, b) for a, b in zip(lo, hi)])
        px, pl = xi[pi], groups[pa]
        trial_d = np.repeat(ds, qs.size)
        trial_q = np.tile(qs, ds.size)
        ntrial = trial_d.size
        nb = int(np.ceil(2 * win / binw)) + 2
        best_votes = np.zeros((2, nb), dtype=np.int64)
        best_trial = np.zeros((2, nb), dtype=np.int64)
        # trials in chunks, so the (trials x pairs) array stays small
        chunk = max(1, int(4_000_000 // max(px.size, 1)))
        for t0 in range(0, ntrial, chunk):
            td, tq = trial_d[t0:t0 + chunk, None], trial_q[t0:t0 + chunk, None]
            shift = pl[None, :] - td * px[None, :] - tq * (px * px)[None, :]
            pos = (shift - (lam0 - win)) / binw
            for o in range(2):
                b = np.floor(pos + 0.5 * o).astype(np.int64)
                ok = (b >= 0) & (b < nb)
                rows = np.nonzero(ok)[0]
                key = rows * nb + b[ok]
                votes = np.bincount(key, minlength=td.shape[0] * nb).reshape(td.shape[0], nb)
                arg = np.argmax(votes, axis=0)
                top = votes[arg, np.arange(nb)]
                better = top > best_votes[o]
                best_votes[o][better] = top[better]
                best_trial[o][better] = arg[better] + t0
        # the best peaks of the two binnings, apart by at least three bins
        flat_votes = np.concatenate(best_votes)
        order = np.argsort(flat_votes, kind="stable")[::-1]
        taken = []
        for f in order:
            if flat_votes[f] < 3 or len(taken) >= keep:
                break
            o, b = divmod(int(f), nb)
            lam_s = lam0 - win + (b + 0.5 - 0.5 * o) * binw
            if any(abs(lam_s - t) < 3 * binw for t in taken):
                continue
            taken.append(lam_s)
            k = best_trial[o][b]
            anchors.append((float(xs), lam_s, float(trial_d[k]), float(trial_q[k]),
                            int(flat_votes[f]), int(xi.size)))
    return anchors


def _hermite_cubic(x1, l1, d1, x2, l2, d2):
    """Coefficients (constant first, in x) of the cubic with value and slope
    (l1, d1) at x1 and (l2, d2) at x2."""
    a = np.array([[1, x1, x1 ** 2, x1 ** 3], [0, 1, 2 * x1, 3 * x1 ** 2],
                  [1, x2, x2 ** 2, x2 ** 3], [0, 1, 2 * x2, 3 * x2 ** 2]], dtype=np.float64)
    return np.linalg.solve(a, np.array([l1, d1, l2, d2]))


def _quadratic(xs, lam, d, q):
    """Coefficients in x of lam + d (x - xs) + q (x - xs)**2."""
    return np.array([lam - d * xs + q * xs * xs, d - 2 * q * xs, q])


def _count_matches(coefs, x, groups, disp, tol):
    """For each candidate (rows of coefs), the arc lines whose predicted
    wavelength lies within tol pixels of a list entry."""
    deg = coefs.shape[1]
    lam = np.zeros((coefs.shape[0], x.size))
    for k in range(deg - 1, -1, -1):
        lam = lam * x[None, :] + coefs[:, k:k + 1]
    k = np.clip(np.searchsorted(groups, lam), 1, groups.size - 1)
    dist = np.minimum(np.abs(groups[k] - lam), np.abs(groups[k - 1] - lam))
    return np.count_nonzero(dist <= tol * abs(disp), axis=1)


def _seed_segments(npix, nlines):
    """Segments the search starts from: the ones nearest the detector's
    centre, where the non-linear terms matter least (at most three, each at
    least a sixteenth of the detector wide), and for a sparse arc the whole
    detector as well. Returns a list of (centre, width)."""
    centres, width = _segment_layout(npix, nlines)
    if width >= npix:
        return [(0.5 * (npix - 1), float(npix))]
    mid = 0.5 * (npix - 1)
    centres = np.clip(mid + np.array([0.0, -0.5, 0.5]) * width, 0.5 * width,
                      npix - 0.5 * width)
    seeds = [(float(c), width) for c in np.unique(centres)]
    if nlines < 40:
        seeds.append((mid, float(npix)))
    return seeds


def _grow(anchor, x, groups, prior, tol, order):
    """Extends a segment's local solution over the whole detector: the
    region fitted widens by half each step from the segment, each arc line
    inside it paired with the nearest list entry within ``tol`` pixels of the
    current solution, the degree rising with the region (1 below a quarter
    of the detector, 2 below 0.6 of it, then up to 3). Lines far from the
    region are never paired, so a wrong pairing at an end cannot bend the
    fit before the interior has fixed it. Returns the coefficients, or None
    when too few lines pair."""
    xs, lam, d, q = anchor[:4]
    npix = prior.npix
    coef = _quadratic(xs, lam, d, q)
    half = 0.5 * anchor[6]
    while True:
        lo, hi = xs - half, xs + half
        inside = (x >= lo) & (x <= hi)
        frac = min(hi, npix - 1.0) - max(lo, 0.0)
        degree = 1 if frac < 0.25 * npix else (2 if frac < 0.6 * npix else min(3, order))
        xi = x[inside]
        lamx = horner(coef, xi)
        k = _nearest(groups, lamx)
        disp = np.abs(horner(derivative(coef), xi))
        ok = np.abs(groups[k] - lamx) <= tol * disp
        if np.count_nonzero(ok) < degree + 2:
            return None
        y = groups[k[ok]]
        # a nominal 0.05 px per line: the rejection then works on the
        # residuals' own spread, so random pairings at the new ends go
        coef, _, _ = fit_polynomial(xi[ok], y, np.full(y.size, 0.05 * abs(prior.dispersion)),
                                    degree, npix, nsigma=2.5)
        if coef is None:
            return None
        if lo <= 0 and hi >= npix - 1:
            return coef
        half *= 1.5


def candidates(x, groups, prior, tol, order=3, count=8):
    """Trial solutions, best first: the anchors of the central segments
    (see :func:`_segment_anchors`), each grown over the detector
    (:func:`_grow`), scored by the arc lines they bring within one tolerance
    of a list entry; those outside the prior are dropped. Returns (list of
    coefficient arrays, anchors)."""
    anchors = []
    for centre, width in _seed_segments(prior.npix, x.size):
        for a in _segment_anchors(x, groups, prior, tol, [centre], width):
            anchors.append(a + (width,))
    grown = []
    for a in anchors:
        c = _grow(a, x, groups, prior, tol, order)
        if c is not None and prior.admits(c, slack=1.3):
            grown.append(np.r_[c, np.zeros(4 - c.size)] if c.size < 4 else c)
    if not grown:
        return [], anchors
    coefs = np.array(grown)
    score = _count_matches(coefs, x, groups, prior.dispersion, tol)
    order_ = np.argsort(score, kind="stable")[::-1]
    return [coefs[i] for i in order_[:count]], anchors


# --------------------------------------------------------------------------
# Step 3: identification and fit


def _weighted_fit(t, y, w, powers):
    """Least squares in scaled x: (solution, design times weights)."""
    aw = (t[:, None] ** powers[None, :]) * w[:, None]
    sol, *_ = np.linalg.lstsq(aw, y * w, rcond=None)
    return sol, aw


def _deleted_residuals(aw, r):
    """Externally studentised residuals: each residual (in units of its
    error) against the fit without that line, from the hat matrix."""
    n, p = aw.shape
    hat = np.einsum("ij,jk,ik->i", aw, np.linalg.pinv(aw.T @ aw), aw)
    one = np.maximum(1.0 - hat, 1e-9)
    dof = n - p - 1
    if dof < 1:
        return np.zeros(n)
    s2 = (float(np.sum(r * r)) - r * r / one) / dof
    s = np.sqrt(np.maximum(s2, 1.0))   # errors below the stated ones do not count
    return r / (s * np.sqrt(one))


def fit_polynomial(x, y, err, degree, npix, nsigma=3.0, maxiter=10, used=None,
                   deletion=None):
    """Weighted least squares polynomial (x scaled to [0, 1] for the solve).

    Lines beyond ``nsigma`` robust sigmas are rejected, repeatedly; then, if
    ``deletion`` is given, the line whose externally studentised residual is
    largest is rejected while it exceeds ``deletion``: a line that bends the
    fit onto itself (a wrong identification at an end, where a polynomial is
    free) shows a small residual but a large one against the fit without it.
    Returns (coefficients in x, mask of the points fitted, covariance of the
    coefficients in x scaled by the residuals)."""
    scale = float(npix)
    t = x / scale
    w = 1.0 / err
    used = np.ones(x.size, dtype=bool) if used is None else used.copy()
    powers = np.arange(degree + 1)
    unscale = scale ** powers.astype(np.float64)
    if used.sum() < powers.size:
        return None, used, None
    for _ in range(maxiter):
        sol, aw = _weighted_fit(t[used], y[used], w[used], powers)
        r = (y - horner(sol / unscale, x)) * w
        ru = r[used]
        sigma = max(1.4826 * float(np.median(np.abs(ru - np.median(ru)))), 1.0)
        new = np.abs(r) <= nsigma * sigma
        if np.array_equal(new, used) or new.sum() < powers.size:
            break
        used = new
    while deletion is not None and used.sum() > powers.size + 2:
        sol, aw = _weighted_fit(t[used], y[used], w[used], powers)
        r = (y[used] - horner(sol / unscale, x[used])) * w[used]
        z = np.abs(_deleted_residuals(aw, r))
        worst = int(np.argmax(z))
        if z[worst] <= deletion:
            break
        used[np.nonzero(used)[0][worst]] = False
    sol, aw = _weighted_fit(t[used], y[used], w[used], powers)
    coef = sol / unscale
    r = (y[used] - horner(coef, x[used])) * w[used]
    chi2 = float(np.sum(r * r)) / max(int(used.sum()) - powers.size, 1)
    try:
        cov_t = np.linalg.inv(aw.T @ aw) * max(chi2, 1.0)
    except np.linalg.LinAlgError:
        cov_t = np.full((powers.size, powers.size), np.inf)
    return coef, used, cov_t / np.outer(unscale, unscale)


def _nearest(values, lam):
    k = np.clip(np.searchsorted(values, lam), 1, values.size - 1)
    left = np.abs(values[k - 1] - lam) <= np.abs(values[k] - lam)
    return np.where(left, k - 1, k)


@dataclass
class Identification:
    coefficients: np.ndarray
    arc_index: np.ndarray      # into the clean arc lines
    group_index: np.ndarray    # into the blends' groups
    used: np.ndarray           # fitted (single, not rejected)
    covariance: np.ndarray
    identified: int            # clean arc lines paired with any group


def pair(coef, x, bl, tol):
    """Pairs each arc line with the nearest group (a blend counts anywhere
    between its first and last line) within tol pixels, each group kept for
    its closest arc line. Returns (arc index, group index, distance px)."""
    lam = horner(coef, x)
    disp = np.abs(horner(derivative(coef), x))
    g = _nearest(bl.centre, lam)
    # distance to the group's interval, for a blend; to its line otherwise
    dist = np.maximum(0.0, np.maximum(bl.lo[g] - lam, lam - bl.hi[g]))
    for k in (g - 1, g + 1):
        k = np.clip(k, 0, bl.centre.size - 1)
        dk = np.maximum(0.0, np.maximum(bl.lo[k] - lam, lam - bl.hi[k]))
        closer = dk < dist
        g = np.where(closer, k, g)
        dist = np.where(closer, dk, dist)
    dpx = dist / disp
    cand = np.nonzero(dpx <= tol)[0]
    best = {}
    for a in cand[np.argsort(dpx[cand], kind="stable")]:
        best.setdefault(int(g[a]), int(a))
    arc = np.array(sorted(best.values()), dtype=int)
    return arc, g[arc], dpx[arc]


def identify(start, x, err, bl, npix, order, tolerance, first_tol, nsigma):
    """From a trial solution to a fit: pair, fit, pair again, the tolerance
    shrinking from ``first_tol`` to ``tolerance`` pixels and the degree
    growing to ``order``. Only single, isolated list lines enter the fit;
    blends count as identified. Returns an :class:`Identification` or None."""
    coef = np.asarray(start, dtype=np.float64)
    tols = np.geomspace(max(first_tol, tolerance), tolerance, 4)
    degrees = [min(order, 3)] * 2 + [order] * 2
    result = None
    for tol, degree in zip(tols, degrees):
        ia, ig, _ = pair(coef, x, bl, tol)
        fit = bl.single[ig]
        ia_f, ig_f = ia[fit], ig[fit]
        if ia_f.size < degree + 2:
            return result
        disp = np.abs(horner(derivative(coef), x[ia_f]))
        new, used, cov = fit_polynomial(x[ia_f], bl.centre[ig_f], err[ia_f] * disp, degree, npix,
                                        nsigma=nsigma, deletion=4.5)
        if new is None:
            return result
        coef = new
        result = Identification(coef, ia_f, ig_f, used, cov, int(ia.size))
    return result


# --------------------------------------------------------------------------
# Step 4: evidence


@dataclass
class Evidence:
    """The figures that tell a right solution from a wrong one."""

    nused: int
    identified: int
    clean_inside: int
    coverage: tuple           # first and last used pixel
    rms_pixels: float
    loo_rms_pixels: float
    block_z: float            # worst standardised residual of a line whose block was left out
    uncertainty_pixels: float  # largest formal 1-sigma error over the detector
    uncertainty_rms_pixels: float  # its rms over the detector
    matches: int              # clean lines within the significance tolerance
    shifted_matches: float    # the same, mean over shifted lists
    false_match_probability: float


def _binomial_tail(k, n, p):
    """P(X >= k) for X ~ Binomial(n, p), in floating point."""
    if k <= 0:
        return 1.0
    if k > n:
        return 0.0
    from scipy.stats import binom
    return float(binom.sf(k - 1, n, p))


def _block_cross_validation(x, y, err, degree, npix, rms, blocks=5):
    """The worst standardised residual of a line predicted by the fit to the
    other blocks: the used lines are cut into ``blocks`` runs along the
    detector and each run is predicted from the rest (no rejection). The
    residual is scaled by the prediction's formal uncertainty and the line's
    own (at least the fit's rms), so an end of the detector bent onto wrong
    lines stands out, while a sparse arc's honest extrapolation does not."""
    n = x.size
    if n < degree + 1 + max(2, n // blocks):
        return 0.0
    idx = np.array_split(np.argsort(x), blocks)
    worst = 0.0
    for b in idx:
        rest = np.ones(n, dtype=bool)
        rest[b] = False
        if rest.sum() < degree + 2:
            continue
        coef, _, cov = fit_polynomial(x[rest], y[rest], err[rest], degree, npix, maxiter=1)
        if coef is None:
            continue
        jac = x[b, None] ** np.arange(degree + 1)[None, :]
        var = np.einsum("ij,jk,ik->i", jac, cov, jac)
        d = np.abs(horner(derivative(coef), x[b]))
        r = (y[b] - horner(coef, x[b])) / d
        scale = np.sqrt(np.maximum(var, 0.0) / d ** 2 + np.maximum(err[b] / d, rms) ** 2)
        worst = max(worst, float(np.max(np.abs(r) / scale)))
    return worst


def evidence(ident, x, err, bl, npix, fwhm):
    """Measures the :class:`Evidence` of an identification (x, err: the
    clean arc lines)."""
    coef = ident.coefficients
    xu = x[ident.arc_index][ident.used]
    lu = bl.centre[ident.group_index][ident.used]
    disp_u = np.abs(horner(derivative(coef), xu))
    res_px = (lu - horner(coef, xu)) / disp_u
    n = xu.size
    p = coef.size
    rms = float(np.sqrt(np.mean(res_px ** 2)))
    # leave-one-out residuals from the hat matrix of the weighted fit
    t = xu / float(npix)
    w = 1.0 / (err[ident.arc_index][ident.used] * disp_u)
    aw = (t[:, None] ** np.arange(p)[None, :]) * w[:, None]
    try:
        hat = np.einsum("ij,jk,ik->i", aw, np.linalg.pinv(aw.T @ aw), aw)
    except np.linalg.LinAlgError:
        hat = np.ones(n)
    loo = res_px / np.maximum(1.0 - hat, 1e-6)
    loo_rms = float(np.sqrt(np.mean(loo ** 2)))
    block_z = _block_cross_validation(xu, lu, err[ident.arc_index][ident.used] * disp_u,
                                      p - 1, npix, rms)
    # formal uncertainty of the wavelength across the detector, in pixels
    xs = np.linspace(0.0, npix - 1.0, 65)
    jac = xs[:, None] ** np.arange(p)[None, :]
    var = np.einsum("ij,jk,ik->i", jac, ident.covariance, jac)
    sig = np.sqrt(np.maximum(var, 0.0)) / np.abs(horner(derivative(coef), xs))
    unc, unc_rms = float(np.max(sig)), float(np.sqrt(np.mean(sig * sig)))
    # identified lines against a list shifted by 7 to 60 line widths
    tol_s = float(np.clip(3.0 * rms, 0.2, 1.0))
    lam = horner(coef, x)
    dl = np.abs(horner(derivative(coef), x))
    singles = bl.centre[bl.single]

    def count(shift_px):
        v = lam + shift_px * dl
        k = np.clip(np.searchsorted(singles, v), 1, singles.size - 1)
        dist = np.minimum(np.abs(singles[k] - v), np.abs(singles[k - 1] - v)) / dl
        return int(np.count_nonzero(dist <= tol_s))

    shifts = np.r_[np.linspace(7, 60, 24), -np.linspace(7, 60, 24)] * max(fwhm, 1.0) + 0.37
    random = np.array([count(s) for s in shifts], dtype=np.float64)
    matches = count(0.0)
    q = max(float(random.mean()) / max(x.size, 1), 1e-3)
    # a fit of p coefficients can pass through any p pairings; the rest must
    # be more than a shifted list gives
    pfalse = _binomial_tail(matches - p, max(x.size - p, 0), q)
    lo, hi = sorted(horner(coef, np.array([0.0, npix - 1.0])))
    inside = int(np.count_nonzero((lam > lo) & (lam < hi) & (lam > bl.lo[0]) & (lam < bl.hi[-1])))
    return Evidence(int(n), ident.identified, inside, (float(xu.min()), float(xu.max())), rms,
                    loo_rms, block_z, unc, unc_rms, matches, float(random.mean()), pfalse)


def check(ev, order, npix, tolerance, min_fraction, extrapolate, found, clean,
          max_uncertainty=0.05):
    """Raises InputError, saying what was found, unless the evidence shows
    the solution right."""
    need = order + 4
    what = (f"{found} lines found in the arc ({clean} clean), {ev.identified} identified with "
            f"list lines, {ev.nused} used")
    if ev.nused < need:
        raise InputError(f"{what}; a fit of degree {order} needs at least {need} used lines")
    if ev.false_match_probability > FALSE_MATCH_PROBABILITY:
        raise InputError(f"{what}: {ev.matches} lines match the list, and a list shifted by many "
                         f"line widths matches {ev.shifted_matches:.1f} on average; the match is "
                         f"not significant (chance {ev.false_match_probability:.1g}), so no "
                         f"solution is returned")
    if ev.identified < min_fraction * ev.clean_inside:
        raise InputError(f"{what}: only {ev.identified} of the {ev.clean_inside} clean lines "
                         f"inside the solution's span are identified (min_fraction "
                         f"{min_fraction:g})")
    n = ev.nused
    expected = ev.rms_pixels * math.sqrt(n / max(n - order - 1, 1))
    if ev.loo_rms_pixels > 2.5 * expected + 0.02 or ev.loo_rms_pixels > 0.5 * tolerance:
        raise InputError(f"{what}: the leave-one-out rms {ev.loo_rms_pixels:.3g} px is far above "
                         f"the fit's {ev.rms_pixels:.3g} px: single lines decide the fit")
    if ev.block_z > 6.0:
        raise InputError(f"{what}: lines at one part of the detector disagree with the fit to "
                         f"the others by {ev.block_z:.1f} standard errors: some lines are "
                         f"misidentified")
    if ev.uncertainty_rms_pixels > max_uncertainty:
        raise InputError(f"{what}: the solution is uncertain by {ev.uncertainty_rms_pixels:.3g} px "
                         f"rms across the detector ({ev.uncertainty_pixels:.3g} px at worst), "
                         f"more than max_uncertainty={max_uncertainty:g} px; a lower degree "
                         f"or more lines would fix it")
    if not extrapolate:
        gap = max(ev.coverage[0], npix - 1.0 - ev.coverage[1])
        if gap > 0.25 * npix:
            raise InputError(f"{what}: the used lines cover pixels {ev.coverage[0]:.0f} to "
                             f"{ev.coverage[1]:.0f} of {npix}; the solution would extrapolate "
                             f"over {gap:.0f} pixels (pass extrapolate=True to accept)")
