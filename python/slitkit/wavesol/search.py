"""The search behind :func:`slitkit.wavesol.solve`: from a rough set-up to
identified lines and a fit.

Three steps, each a function here (the fourth, the evidence, is
:mod:`.evidence`):

1. :func:`prepare_list` cleans the laboratory list and :func:`blends` merges
   the list lines that the arc cannot resolve into one entry;
2. :func:`candidates` finds trial solutions from the rough set-up by matching
   the pattern of line spacings piece by piece across the detector (see
   :func:`_segment_anchors`) and joining the pieces into polynomials;
3. :func:`identify` follows a trial to a fit: lines paired with a shrinking
   tolerance, outliers rejected (by their robust spread, then by their
   residual against the fit without them).
"""

import math
from dataclasses import dataclass

import numpy as np

from .._errors import InputError
from .solution import _horner

__all__ = []  # private module

# Departure from a straight line across the detector that real spectrographs
# show (optical distortion, grating equation), as a fraction of the span.
NONLINEAR = 0.03


def horner(coefficients, x):
    """The polynomial (constant term first) at x (float64)."""
    return _horner(coefficients, np.asarray(x, dtype=np.float64))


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
        raise InputError(
            f"{what}[{bad[0]}] is {a[bad[0]]!r}: a line list holds positive, finite "
            f"wavelengths ({bad.size} value(s) are not)"
        )
    a = np.unique(a)
    if a.size < 2:
        raise InputError(f"{what} holds {a.size} distinct wavelength(s); a line list needs at " f"least 2")
    return a


@dataclass
class Blends:
    """List lines grouped where they lie closer than the arc resolves.

    centre: mean wavelength of each group; lo, hi: its first and last line;
    size: lines in the group (1 for an isolated line); single: the groups
    whose mean is their centroid and that stand alone (see :func:`blends`).
    """

    centre: np.ndarray
    lo: np.ndarray
    hi: np.ndarray
    size: np.ndarray
    single: np.ndarray


def blends(waves, merge, isolation, exact):
    """Groups list lines closer than ``merge`` (Å) to a neighbour. A group
    is ``single`` (fit for the fit) when its lines lie within ``exact`` (Å)
    of each other, so that its mean is its centroid whatever their
    strengths (one line, or a doublet far below the resolution such as the
    night sky's OH pairs), and no other group lies within ``isolation``."""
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
    single = (hi - lo <= exact) & (left >= isolation) & (right >= isolation)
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


def _local_vote(xi, groups, lam0, d0, q0, win, slope_tol, qmax, tol, keep):
    """The best local solutions ``lam_s + d_s xi + q_s xi**2`` of one
    segment (xi: its arc lines, relative to its centre), by voting.

    Every arc line is paired with every list entry its window allows
    (``lam0 + d0 xi + q0 xi**2`` within ``win`` Å, widened by the slope and
    curvature ranges); for each trial slope ``d0 (1 +- slope_tol)`` and
    curvature ``q0 +- qmax`` (stepped so that neighbouring trials move the
    segment's ends by one tolerance), each pair votes for the zero point it
    implies, and a histogram of the votes (bins of one tolerance, twice,
    offset by half a bin) counts the arc lines that agree. Returns up to
    ``keep`` separate peaks as (lam_s, d_s, q_s, votes), best first.
    """
    ad = abs(d0)
    half = float(np.max(np.abs(xi))) if xi.size else 0.0
    binw = tol * ad
    nd = int(np.ceil(2 * slope_tol * 2 * half / tol)) + 1
    nq = int(np.ceil(2 * qmax * half * half / ad / tol)) + 1
    # a wide segment of a sparse arc: coarser steps, at most 6000 trials
    coarsen = max(1.0, np.sqrt(nd * nq / 6000.0))
    nd, nq = int(np.ceil(nd / coarsen)), int(np.ceil(nq / coarsen))
    ds = d0 * (1 + np.linspace(-slope_tol, slope_tol, nd))
    qs = q0 + (np.linspace(-qmax, qmax, nq) if nq > 1 else np.zeros(1))
    reach = win + (slope_tol * ad * np.abs(xi) + qmax * xi * xi) + binw
    guess = lam0 + d0 * xi + q0 * xi * xi
    lo = np.searchsorted(groups, guess - reach)
    hi = np.searchsorted(groups, guess + reach)
    counts = hi - lo
    if counts.sum() == 0:
        return []
    pi = np.repeat(np.arange(xi.size), counts)
    pa = np.concatenate([np.arange(a, b) for a, b in zip(lo, hi)])
    px, pl = xi[pi], groups[pa]
    trial_d = np.repeat(ds, qs.size)
    trial_q = np.tile(qs, ds.size)
    nb = int(np.ceil(2 * win / binw)) + 2
    best_votes = np.zeros((2, nb), dtype=np.int64)
    best_trial = np.zeros((2, nb), dtype=np.int64)
    # trials in chunks, so the (trials x pairs) array stays small; the
    # votes in bins from the window's start, in single precision (the
    # offsets are at most the window plus the slope and curvature ranges,
    # so float32 resolves a bin to 1e-5 of it or better)
    rel = ((pl - (lam0 - win)) / binw).astype(np.float32)
    pxb = (px / binw).astype(np.float32)
    px2b = (px * px / binw).astype(np.float32)
    chunk = max(1, int(4_000_000 // max(px.size, 1)))
    for t0 in range(0, trial_d.size, chunk):
        td = trial_d[t0 : t0 + chunk, None].astype(np.float32)
        tq = trial_q[t0 : t0 + chunk, None].astype(np.float32)
        pos = rel[None, :] - td * pxb[None, :] - tq * px2b[None, :]
        for o in range(2):
            b = np.floor(pos + 0.5 * o).astype(np.int64)
            ok = (b >= 0) & (b < nb)
            rows = np.nonzero(ok)[0]
            votes = np.bincount(rows * nb + b[ok], minlength=td.shape[0] * nb)
            votes = votes.reshape(td.shape[0], nb)
            top = votes.max(axis=0)
            better = np.nonzero(top > best_votes[o])[0]
            best_votes[o][better] = top[better]
            best_trial[o][better] = votes[:, better].argmax(axis=0) + t0
    # the best peaks of the two binnings, apart by at least three bins
    flat = np.concatenate(best_votes)
    peaks = []
    for f in np.argsort(flat, kind="stable")[::-1]:
        if flat[f] < 3 or len(peaks) >= keep:
            break
        o, b = divmod(int(f), nb)
        lam_s = lam0 - win + (b + 0.5 - 0.5 * o) * binw
        if any(abs(lam_s - p[0]) < 3 * binw for p in peaks):
            continue
        k = best_trial[o][b]
        peaks.append((lam_s, float(trial_d[k]), float(trial_q[k]), int(flat[f])))
    return peaks


def _segment_anchors(x, groups, prior, tol, centres, width, keep=3):
    """The anchors of segments of the detector found from the prior alone:
    for each centre xs, :func:`_local_vote` over the window, slopes and
    curvatures the prior allows there. Returns (xs, lam_s, d_s, q_s, votes,
    lines in the segment) for up to ``keep`` peaks per segment.

    Matching spacings locally needs no knowledge of the non-linear terms
    beyond their size, and keeps the work proportional to the segment's lines
    times the list entries in its window, however wide the search range.
    """
    npix, d0 = prior.npix, prior.dispersion
    ad = abs(d0)
    e = prior.nonlinear
    anchors = []
    for xs in centres:
        xi = x[np.abs(x - xs) <= 0.5 * width] - xs
        if xi.size < 3:
            continue
        u = (xs - prior.xc) / (0.5 * npix)
        lam0 = prior.center + d0 * (xs - prior.xc)
        win = (
            prior.center_tol
            + prior.dispersion_tol * ad * abs(xs - prior.xc)
            + e * prior.span * (u * u + abs(u) ** 3)
        )
        slope_tol = prior.dispersion_tol + e * (4 * abs(u) + 6 * u * u + 2 * width / npix)
        qmax = e * prior.span * (2 + 6 * abs(u)) / (0.25 * npix * npix)
        for lam_s, d_s, q_s, votes in _local_vote(xi, groups, lam0, d0, 0.0, win, slope_tol, qmax, tol, keep):
            anchors.append((float(xs), lam_s, d_s, q_s, votes, int(xi.size)))
    return anchors


def _pairs_near(coef, x, groups, tol):
    """Arc lines (indices) within tol pixels of a list entry under coef, and
    those entries' wavelengths."""
    lam = horner(coef, x)
    k = _nearest(groups, lam)
    ok = np.abs(groups[k] - lam) <= tol * np.abs(horner(derivative(coef), x))
    return np.nonzero(ok)[0], groups[k[ok]]


def _grow_by_segments(anchor, x, groups, prior, tol, order):
    """Extends an anchor segment by segment, outwards on both sides.

    The solution so far predicts the next segment's zero point, slope and
    curvature; the unknown curvature beyond what is fixed bounds how far the
    prediction may be off, which sets a small window for that segment's own
    vote (:func:`_local_vote`). A segment whose vote finds no clear peak (at
    least four lines and a third of its lines) is passed over, the next one
    searched with the wider window its distance needs (three passed over
    in a row end that side). The lines of every
    accepted segment are paired under its local solution, and the solution
    so far is refitted to all pairs (a quadratic, a cubic once the accepted
    segments span half the detector). Returns the coefficients or None.
    """
    npix, ad, e = prior.npix, abs(prior.dispersion), prior.nonlinear
    centres, width = _segment_layout(npix, x.size)
    half = 0.5 * width
    xs0 = anchor[0]
    coef = _quadratic(*anchor[:4])
    sel = np.nonzero(np.abs(x - xs0) <= half)[0]
    ia, lam = _pairs_near(coef, x[sel], groups, tol)
    pairs = dict(zip(sel[ia].tolist(), lam.tolist()))
    covered = [xs0 - half, xs0 + half]
    qbound = 8.0 * e * prior.span / (npix * npix)  # Å per px², largest curvature
    for direction in (1, -1):
        edge = xs0
        xs = xs0 + direction * half
        misses = 0
        while -half < xs < npix - 1 + half and misses < 3:
            dist = abs(xs - edge)
            misses += 1
            xi_idx = np.nonzero(np.abs(x - xs) <= half)[0]
            if xi_idx.size >= 4:
                lam0 = float(horner(coef, xs))
                d_loc = float(horner(derivative(coef), xs))
                if not 0.5 < d_loc / prior.dispersion < 2.0:
                    return None  # the solution so far has left the set-up
                q_loc = float(horner(derivative(derivative(coef)), xs)) / 2.0
                win = min(2 * tol * ad + qbound * dist * dist, 0.1 * prior.span)
                slope_tol = min(2 * tol / width + 2 * qbound * dist / ad, 0.3)
                peaks = _local_vote(
                    x[xi_idx] - xs, groups, lam0, d_loc, q_loc, win, slope_tol, qbound, tol, keep=1
                )
                if peaks and peaks[0][3] >= max(4, xi_idx.size // 3):
                    lam_s, d_s, q_s, _ = peaks[0]
                    local = _quadratic(xs, lam_s, d_s, q_s)
                    ia, lam = _pairs_near(local, x[xi_idx], groups, tol)
                    pairs.update(zip(xi_idx[ia].tolist(), lam.tolist()))
                    covered = [min(covered[0], xs - half), max(covered[1], xs + half)]
                    edge = xs
                    misses = 0
                    idx = np.fromiter(pairs.keys(), dtype=np.int64)
                    y = np.fromiter(pairs.values(), dtype=np.float64)
                    degree = 2 if covered[1] - covered[0] < 0.5 * npix else min(3, order)
                    if idx.size >= degree + 3:
                        new, _, _ = fit_polynomial(
                            x[idx], y, np.full(y.size, 0.05 * ad), degree, npix, nsigma=2.5
                        )
                        if new is not None:
                            coef = new
            xs += direction * half
    if len(pairs) < 6:
        return None
    idx = np.fromiter(pairs.keys(), dtype=np.int64)
    y = np.fromiter(pairs.values(), dtype=np.float64)
    coef, _, _ = fit_polynomial(x[idx], y, np.full(y.size, 0.05 * ad), min(3, order), npix, nsigma=2.5)
    return coef


def _quadratic(xs, lam, d, q):
    """Coefficients in x of lam + d (x - xs) + q (x - xs)**2."""
    return np.array([lam - d * xs + q * xs * xs, d - 2 * q * xs, q])


def _count_matches(coefs, x, groups, disp, tol):
    """For each candidate (rows of coefs), the arc lines whose predicted
    wavelength lies within tol pixels of a list entry."""
    deg = coefs.shape[1]
    lam = np.zeros((coefs.shape[0], x.size))
    for k in range(deg - 1, -1, -1):
        lam = lam * x[None, :] + coefs[:, k : k + 1]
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
    centres = np.clip(mid + np.array([0.0, -0.5, 0.5]) * width, 0.5 * width, npix - 0.5 * width)
    seeds = [(float(c), width) for c in np.unique(centres)]
    if nlines < 40:
        seeds.append((mid, float(npix)))
    return seeds


def _grow(anchor, x, groups, prior, tol, order, factor=1.25):
    """Extends a segment's local solution over the whole detector: the
    region fitted widens by ``factor`` each step from the segment, each arc
    line inside it paired with the nearest list entry within ``tol`` pixels
    of the current solution, and a quadratic fitted (a cubic once the region
    spans half the detector, a line while fewer than six lines pair). Lines
    far from the region are never paired, so a wrong pairing at an end
    cannot bend the fit before the interior has fixed it. Returns the
    coefficients, or None when too few lines pair."""
    xs, lam, d, q = anchor[:4]
    npix = prior.npix
    coef = _quadratic(xs, lam, d, q)
    half = 0.5 * anchor[6]
    while True:
        lo, hi = xs - half, xs + half
        inside = (x >= lo) & (x <= hi)
        frac = min(hi, npix - 1.0) - max(lo, 0.0)
        xi = x[inside]
        lamx = horner(coef, xi)
        k = _nearest(groups, lamx)
        disp = np.abs(horner(derivative(coef), xi))
        ok = np.abs(groups[k] - lamx) <= tol * disp
        npair = int(np.count_nonzero(ok))
        degree = 1 if npair < 6 else (2 if frac < 0.5 * npix else min(3, order))
        if npair < degree + 2:
            return None
        y = groups[k[ok]]
        # a nominal 0.05 px per line: the rejection then works on the
        # residuals' own spread, so random pairings at the new ends go
        new, _, _ = fit_polynomial(
            xi[ok], y, np.full(y.size, 0.05 * abs(prior.dispersion)), degree, npix, nsigma=2.5
        )
        if new is None:
            return None
        coef = new
        if lo <= 0 and hi >= npix - 1:
            return coef
        half *= factor


def candidates(x, groups, prior, tol, order=3, count=8, enough=0.6):
    """Trial solutions, best first: the anchors of the central segments
    (see :func:`_segment_anchors`; the central segment first), strongest
    vote first, each grown over
    the detector (:func:`_grow_by_segments`, or :func:`_grow` where one
    segment is the whole detector), scored by the arc lines they bring
    within one tolerance of a list entry; those outside the prior are
    dropped. Growing stops once a trial brings ``enough`` of the arc lines
    onto the list, which a wrong trial does not (the evidence is checked
    afterwards all the same). Returns (list of coefficient arrays,
    anchors)."""
    anchors, grown, score = [], [], []
    # segment by segment, the central one first: a seed that brings enough
    # lines onto the list spares the votes of the others
    for centre, width in _seed_segments(prior.npix, x.size):
        found = [a + (width,) for a in _segment_anchors(x, groups, prior, tol, [centre], width)]
        found.sort(key=lambda a: -a[4] / max(a[5], 1))
        anchors += found
        for a in found:
            if a[6] >= prior.npix:
                c = _grow(a, x, groups, prior, tol, order)
            else:
                c = _grow_by_segments(a, x, groups, prior, tol, order)
            if c is None or not prior.admits(c, slack=1.3):
                continue
            c = np.r_[c, np.zeros(4 - c.size)] if c.size < 4 else c
            grown.append(c)
            score.append(int(_count_matches(c[None, :], x, groups, prior.dispersion, tol)[0]))
            if score[-1] >= enough * x.size:
                break
        if score and max(score) >= enough * x.size:
            break
    order_ = np.argsort(np.array(score), kind="stable")[::-1]
    return [grown[i] for i in order_[:count]], anchors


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
    s = np.sqrt(np.maximum(s2, 1.0))  # errors below the stated ones do not count
    return r / (s * np.sqrt(one))


def fit_polynomial(x, y, err, degree, npix, nsigma=3.0, maxiter=10, used=None, deletion=None):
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
    arc_index: np.ndarray  # into the clean arc lines
    group_index: np.ndarray  # into the blends' groups
    used: np.ndarray  # fitted (single, not rejected)
    covariance: np.ndarray
    identified: int  # clean arc lines paired with any group
    errors: np.ndarray  # each paired line's error in the fit, pixels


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


def _extra_scatter(r, e, nfree):
    """The scatter (pixels) to add in quadrature to the lines' own errors
    ``e`` so that the residuals ``r`` have the spread of their errors: the
    share of the centres' error their fits do not see (a faint neighbour, an
    unresolved companion). Robust: the median of the squared normalised
    residuals is brought to that of a chi-square of one degree (0.455,
    corrected for the coefficients fitted), so a few outliers that rejection
    left do not inflate it. 0 when the errors already account for the
    residuals."""
    dof = r.size - nfree
    if dof < 1:
        return 0.0
    target = 0.455 * dof / r.size
    if np.median(r * r / (e * e)) <= target:
        return 0.0
    lo, hi = 0.0, float(np.max(np.abs(r)))
    for _ in range(50):
        mid = 0.5 * (lo + hi)
        if np.median(r * r / (e * e + mid * mid)) > target:
            lo = mid
        else:
            hi = mid
    return hi


def identify(start, x, err, bl, npix, order, tolerance, first_tol, nsigma):
    """From a trial solution to a fit: pair, fit, pair again, the tolerance
    shrinking from ``first_tol`` to ``tolerance`` pixels and the degree
    growing to ``order``. Only single, isolated list lines enter the fit;
    blends count as identified. After each fit the scatter the centres'
    errors do not explain is added to them in quadrature (:func:`_extra_scatter`),
    so that bright lines do not decide the fit alone and the covariance is
    honest; a last fit uses the final scatter. Returns an
    :class:`Identification` or None."""
    coef = np.asarray(start, dtype=np.float64)
    tols = list(np.geomspace(max(first_tol, tolerance), tolerance, 4)) + [tolerance]
    degrees = [min(order, 3)] * 2 + [order] * 3
    result = None
    extra = 0.0
    for tol, degree in zip(tols, degrees):
        ia, ig, _ = pair(coef, x, bl, tol)
        fit = bl.single[ig]
        ia_f, ig_f = ia[fit], ig[fit]
        if ia_f.size < degree + 2:
            return result
        disp = np.abs(horner(derivative(coef), x[ia_f]))
        e_px = np.hypot(err[ia_f], extra)
        new, used, cov = fit_polynomial(
            x[ia_f], bl.centre[ig_f], e_px * disp, degree, npix, nsigma=nsigma, deletion=3.5
        )
        if new is None:
            return result
        coef = new
        result = Identification(coef, ia_f, ig_f, used, cov, int(ia.size), e_px)
        r = (bl.centre[ig_f][used] - horner(coef, x[ia_f][used])) / disp[used]
        extra = _extra_scatter(r, err[ia_f][used], degree + 1)
    return result


# Degrees of freedom of the Student t the residuals are taken to follow
# (3: set on random arcs, seeds 1000-1299)
TAIL_DOF = 3.0


def refit_heavy_tailed(ident, x, err, bl, npix, iterations=6):
    """The last fit again, weighted as for residuals that follow a Student t
    of ``TAIL_DOF`` degrees of freedom scaled by the centres' own errors
    ``err`` (not widened by the common scatter :func:`identify` adds): each
    line's error widened to match its leave-one-out residual, refitted in
    turn. A bright line with an unresolved companion is off by several times
    its error; the common scatter widens every line alike, so the clean
    bright lines lose the weight that would outvote it, and where it holds
    an end of the detector nearly alone the polynomial bends onto it.
    Returns the identification with the refitted coefficients, covariance
    and widened errors."""
    if ident is None:
        return None
    used = ident.used
    xf = x[ident.arc_index]
    lam = bl.centre[ident.group_index]
    p = ident.coefficients.size
    if used.sum() < p + 3:
        return ident
    base = err[ident.arc_index].copy()
    e = base.copy()
    coef = ident.coefficients
    t = xf[used] / float(npix)
    for _ in range(iterations):
        disp = np.abs(horner(derivative(coef), xf))
        new, _, _ = fit_polynomial(xf, lam, e * disp, p - 1, npix, maxiter=1, used=used)
        if new is None:
            return ident
        coef = new
        w = 1.0 / (e[used] * disp[used])
        aw = (t[:, None] ** np.arange(p)[None, :]) * w[:, None]
        hat = np.einsum("ij,jk,ik->i", aw, np.linalg.pinv(aw.T @ aw), aw)
        r = (lam[used] - horner(coef, xf[used])) / disp[used]
        z = r / np.maximum(1.0 - hat, 1e-6) / base[used]
        widen = np.sqrt(np.maximum((TAIL_DOF + z * z) / (TAIL_DOF + 1.0), 1.0))
        e_new = base.copy()
        e_new[used] = base[used] * widen
        done = np.allclose(e_new, e, rtol=1e-3)
        e = e_new
        if done:
            break
    disp = np.abs(horner(derivative(coef), xf))
    coef, _, cov = fit_polynomial(xf, lam, e * disp, p - 1, npix, maxiter=1, used=used)
    if coef is None:
        return ident
    return Identification(coef, ident.arc_index, ident.group_index, used, cov, ident.identified, e)


# An end's outermost lines that agree with the fit to the others less often
# than this are left out of the fit.
END_DISAGREEMENT = 1e-6


def _chi2_tail(chi2, dof):
    """P(X >= chi2) for X chi-square with ``dof`` (1 to 3) degrees of freedom."""
    if dof == 2:
        return math.exp(-0.5 * chi2)
    z = math.sqrt(max(chi2, 0.0))
    tail = math.erfc(z / math.sqrt(2.0))
    if dof == 1:
        return tail
    return tail + math.sqrt(2.0 / math.pi) * z * math.exp(-0.5 * chi2)


def _end_disagreement(x, y, err, degree, npix, most=3):
    """The outermost used lines of an end of the detector least likely to
    agree with the fit to the others: for each end and each count of its
    outermost lines (1 to ``most``), those lines are predicted by the fit to
    the rest (no rejection) and their residuals weighed, as a chi-square,
    against the prediction's covariance and their own errors ``err``
    (wavelength units). Returns (tail probability, indices into x)."""
    n = x.size
    order = np.argsort(x)
    worst = (1.0, order[:0])
    for side in (order, order[::-1]):
        for m in range(1, most + 1):
            if n - m < degree + 4:
                break
            held, rest = side[:m], side[m:]
            coef, _, cov = fit_polynomial(x[rest], y[rest], err[rest], degree, npix, maxiter=1)
            if coef is None:
                continue
            d = np.abs(horner(derivative(coef), x[held]))
            r = (y[held] - horner(coef, x[held])) / d
            jac = x[held, None] ** np.arange(degree + 1)[None, :] / d[:, None]
            c = jac @ cov @ jac.T + np.diag((err[held] / d) ** 2)
            try:
                chi2 = float(r @ np.linalg.solve(c, r))
            except np.linalg.LinAlgError:
                continue
            prob = _chi2_tail(chi2, m)
            if prob < worst[0]:
                worst = (prob, held)
    return worst


def drop_disagreeing_end(ident, x, err, bl, npix):
    """The identification without an end's outermost lines (up to three)
    where they disagree with the fit to the other used lines (chance below
    ``END_DISAGREEMENT``, with the centres' own errors ``err``), refitted.
    Bright lines with an unresolved companion, too close to widen them
    visibly, are moved by a good fraction of a pixel; where two of them,
    moved alike, hold an end, each agrees with the other and the polynomial
    bends onto both, so neither stands out when left out alone. The lines
    that the rest of the detector outvotes are left out; the uncertainty
    and coverage of the solution then say what the end rests on."""
    if ident is None:
        return None
    used = np.nonzero(ident.used)[0]
    xu = x[ident.arc_index][used]
    lam = bl.centre[ident.group_index][used]
    p = ident.coefficients.size
    disp = np.abs(horner(derivative(ident.coefficients), xu))
    prob, held = _end_disagreement(xu, lam, err[ident.arc_index][used] * disp, p - 1, npix)
    if prob >= END_DISAGREEMENT:
        return ident
    keep = ident.used.copy()
    keep[used[held]] = False
    fewer = Identification(
        ident.coefficients,
        ident.arc_index,
        ident.group_index,
        keep,
        ident.covariance,
        ident.identified,
        ident.errors,
    )
    refitted = refit_heavy_tailed(fewer, x, err, bl, npix)
    # a fit that fails keeps the identification as it was
    return ident if refitted is fewer else refitted
