"""The evidence that a wavelength solution is right, and the refusal of one
without it (see :func:`slitkit.wavesol.solve`).

:func:`evidence` measures, for an identification, what a user needs to trust
it: the lines used and the span they cover, the fit's rms and its
leave-one-out rms, the worst disagreement of a block of lines with the fit
to the others, the formal uncertainty of the wavelength across the detector,
and the chance that a list shifted by many line widths would match as many
lines. :func:`check` raises, saying what was found, when any of them falls
short.
"""

import math
from dataclasses import dataclass

import numpy as np

from .._errors import InputError
from .search import derivative, fit_polynomial, horner

__all__ = []  # private module

# A fit whose matched count a shifted list reaches with a probability above
# this is refused (the search tries thousands of trials; this leaves them no
# room for a chance match).
FALSE_MATCH_PROBABILITY = 1e-7
# The same for each quarter of the detector on its own.
REGION_FALSE_MATCH_PROBABILITY = 1e-3


@dataclass
class Evidence:
    """The figures that tell a right solution from a wrong one."""

    nused: int
    identified: int
    clean_inside: int
    coverage: tuple  # first and last used pixel
    inner: tuple  # second and second-last: an end that one line holds is not covered
    rms_pixels: float
    loo_rms_pixels: float
    block_z: float  # worst standardised residual of a line whose block was left out
    uncertainty_pixels: float  # largest formal 1-sigma error over the detector
    uncertainty_rms_pixels: float  # its rms over the detector
    matches: int  # clean lines within the significance tolerance
    shifted_matches: float  # the same, mean over shifted lists
    false_match_probability: float
    region: tuple  # the part of the detector where the match is weakest:
    # (first pixel, last pixel, clean lines, matched, shifted-list mean, chance)


def _binomial_tail(k, n, p):
    """P(X >= k) for X ~ Binomial(n, p): the terms summed from k up, in
    logarithms (math.lgamma), so no special-function library is loaded for
    it."""
    if k <= 0:
        return 1.0
    if k > n:
        return 0.0
    if p >= 1.0:
        return 1.0
    j = np.arange(k, n + 1, dtype=np.float64)
    lg = np.vectorize(math.lgamma)
    log_terms = (
        math.lgamma(n + 1.0) - lg(j + 1.0) - lg(n - j + 1.0) + j * math.log(p) + (n - j) * math.log1p(-p)
    )
    top = float(np.max(log_terms))
    return float(min(1.0, math.exp(top) * np.sum(np.exp(log_terms - top))))


def _block_cross_validation(x, y, err, degree, npix, rms, blocks=5):
    """The worst standardised residual of a line predicted by the fit to the
    other blocks: the used lines are cut into ``blocks`` runs along the
    detector and each run is predicted from the rest (no rejection). The
    residual is scaled by the prediction's formal uncertainty and the line's
    own (at least the fit's rms), so an end of the detector bent onto wrong
    lines stands out, while a sparse arc's honest extrapolation does not.
    Only a block off by half a pixel (and four times the fit's rms) in the
    median, or with a line off by two pixels (and eight times the rms),
    counts: a degree too low for the arc bends the ends by less, and the rms
    reports it."""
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
        scale = np.sqrt(np.maximum(var, 0.0) / d**2 + np.maximum(err[b] / d, rms) ** 2)
        # a misidentification is a line or more off; a degree too low for
        # the arc shows a fraction of a pixel, which the rms reports
        off = np.abs(r)
        if not (np.median(off) >= max(0.5, 4.0 * rms) or off.max() >= max(2.0, 8.0 * rms)):
            continue
        z = np.where(off >= max(0.5, 4.0 * rms), off / scale, 0.0)
        worst = max(worst, float(np.max(z)))
    return worst


def _sandwich_uncertainty(aw, z, hat, ts):
    """The wavelength's one-sigma error at the scaled positions ``ts`` from
    the heteroscedasticity-consistent covariance of the weighted fit: ``aw``
    its design times weights, ``z`` the residuals in units of their errors,
    ``hat`` the leverages. Each line enters with its own leave-one-out
    residual, ``z / (1 - h)``, in place of its error, so a line that the
    polynomial bends onto (at an end, where the leverage is high) counts
    with the residual it has against the fit to the others."""
    p = aw.shape[1]
    try:
        bread = np.linalg.pinv(aw.T @ aw)
    except np.linalg.LinAlgError:
        return np.full(ts.size, np.inf)
    u = aw * (z / np.maximum(1.0 - hat, 1e-6))[:, None]
    cov = bread @ (u.T @ u) @ bread
    jac = ts[:, None] ** np.arange(p)[None, :]
    return np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", jac, cov, jac), 0.0))


def _region_edges(x, npix, parts, least):
    """The detector cut into ``parts`` equal pieces, a piece with fewer than
    ``least`` clean lines joined to its neighbour towards the centre (the
    middle pieces to the poorer neighbour): a few lines cannot show a match
    significant, whether it is right or not."""
    edges = list(np.linspace(0.0, npix, parts + 1))

    def count(k):
        return int(np.count_nonzero((x >= edges[k]) & (x < edges[k + 1])))

    while len(edges) > 2:
        counts = [count(k) for k in range(len(edges) - 1)]
        k = int(np.argmin(counts))
        if counts[k] >= least:
            break
        mid = 0.5 * npix
        if k == 0:
            drop = 1
        elif k == len(counts) - 1:
            drop = k
        elif edges[k + 1] <= mid:
            drop = k + 1
        elif edges[k] >= mid:
            drop = k
        else:
            drop = k if counts[k - 1] <= counts[k + 1] else k + 1
        del edges[drop]
    return edges


def _weakest_region(x, here, hits, npix, parts=4, least=8):
    """The part of the detector (a quarter, or more where a quarter holds
    fewer than ``least`` clean lines) whose matched count a shifted list
    reaches most easily: a solution right in the middle and wrong at an
    end, where a dense list offers a partner to any smooth curve, shows
    there. Returns (first pixel, last pixel, clean lines, matched,
    shifted-list mean, chance)."""
    worst = (0.0, float(npix - 1), 0, 0, 0.0, 0.0)
    edges = _region_edges(x, npix, parts, least)
    for a, b in zip(edges[:-1], edges[1:]):
        inside = (x >= a) & (x < b)
        n = int(inside.sum())
        if n < 4:
            continue
        k = int(here[inside].sum())
        mean = float(hits[:, inside].sum(axis=1).mean())
        chance = _binomial_tail(k, n, max(mean / n, 1e-3))
        if chance > worst[5]:
            worst = (float(a), float(b - 1), n, k, mean, chance)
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
    rms = float(np.sqrt(np.mean(res_px**2)))
    # leave-one-out residuals from the hat matrix of the weighted fit
    t = xu / float(npix)
    w = 1.0 / (ident.errors[ident.used] * disp_u)
    aw = (t[:, None] ** np.arange(p)[None, :]) * w[:, None]
    try:
        hat = np.einsum("ij,jk,ik->i", aw, np.linalg.pinv(aw.T @ aw), aw)
    except np.linalg.LinAlgError:
        hat = np.ones(n)
    loo = res_px / np.maximum(1.0 - hat, 1e-6)
    loo_rms = float(np.sqrt(np.mean(loo**2)))
    block_z = _block_cross_validation(xu, lu, ident.errors[ident.used] * disp_u, p - 1, npix, rms)
    # formal uncertainty of the wavelength across the detector, in pixels
    xs = np.linspace(0.0, npix - 1.0, 65)
    jac = xs[:, None] ** np.arange(p)[None, :]
    var = np.einsum("ij,jk,ik->i", jac, ident.covariance, jac)
    sig = np.sqrt(np.maximum(var, 0.0)) / np.abs(horner(derivative(coef), xs))
    # ... scaled to what the leave-one-out residuals say: each is, for
    # honest errors, its error over sqrt(1 - h); a mean ratio above one
    # (heavy tails, errors too small) widens the uncertainty by its root, one
    # below narrows it (the faint lines' errors are bounds, and the fit's
    # heavy-tailed refit widens some more), but by no more than sqrt(2): a
    # ratio from a few tens of lines is itself uncertain by a third or so
    e_u = ident.errors[ident.used]
    ratio = float(np.mean(res_px**2 / (np.maximum(1.0 - hat, 1e-6) * e_u**2)))
    sig = sig * np.sqrt(max(ratio, 0.5))
    # ... nor than the lines' own scatter says, line by line (the sandwich
    # covariance from the leave-one-out residuals): a bright line with an
    # unresolved companion is off by far more than its error, and where it
    # holds an end of the detector nearly alone, its weight decides the end
    # while the mean ratio above hardly moves
    sandwich = _sandwich_uncertainty(aw, res_px / e_u, hat, xs / float(npix))
    sig = np.maximum(sig, sandwich / np.abs(horner(derivative(coef), xs)))
    unc, unc_rms = float(np.max(sig)), float(np.sqrt(np.mean(sig * sig)))
    # identified lines against a list shifted by 7 to 60 line widths
    tol_s = float(np.clip(3.0 * rms, 0.2, 1.0))
    lam = horner(coef, x)
    dl = np.abs(horner(derivative(coef), x))

    def near(shift_px):
        # within tol_s of a list entry: of a line, or anywhere along a blend
        v = lam + shift_px * dl
        k = np.clip(np.searchsorted(bl.lo, v), 1, bl.lo.size - 1)
        dist = np.minimum(
            np.maximum(0.0, np.maximum(bl.lo[k] - v, v - bl.hi[k])),
            np.maximum(0.0, np.maximum(bl.lo[k - 1] - v, v - bl.hi[k - 1])),
        )
        return dist / dl <= tol_s

    shifts = np.r_[np.linspace(7, 60, 24), -np.linspace(7, 60, 24)] * max(fwhm, 1.0) + 0.37
    hits = np.array([near(s) for s in shifts])
    here = near(0.0)
    random = hits.sum(axis=1).astype(np.float64)
    matches = int(here.sum())
    region = _weakest_region(x, here, hits, npix)
    q = max(float(random.mean()) / max(x.size, 1), 1e-3)
    # a fit of p coefficients can pass through any p pairings; the rest must
    # be more than a shifted list gives
    pfalse = _binomial_tail(matches - p, max(x.size - p, 0), q)
    lo, hi = sorted(horner(coef, np.array([0.0, npix - 1.0])))
    inside = int(np.count_nonzero((lam > lo) & (lam < hi) & (lam > bl.lo[0]) & (lam < bl.hi[-1])))
    xs_u = np.sort(xu)
    inner = (float(xs_u[1]), float(xs_u[-2])) if n > 3 else (float(xs_u[0]), float(xs_u[-1]))
    return Evidence(
        int(n),
        ident.identified,
        inside,
        (float(xu.min()), float(xu.max())),
        inner,
        rms,
        loo_rms,
        block_z,
        unc,
        unc_rms,
        matches,
        float(random.mean()),
        pfalse,
        region,
    )


def check(ev, order, npix, tolerance, min_fraction, extrapolate, found, clean, max_uncertainty=0.045):
    """Raises InputError, saying what was found, unless the evidence shows
    the solution right."""
    need = order + 4
    what = (
        f"{found} lines found in the arc ({clean} clean), {ev.identified} identified with "
        f"list lines, {ev.nused} used"
    )
    if ev.nused < need:
        raise InputError(f"{what}; a fit of degree {order} needs at least {need} used lines")
    if ev.false_match_probability > FALSE_MATCH_PROBABILITY:
        raise InputError(
            f"{what}: {ev.matches} lines match the list, and a list shifted by many "
            f"line widths matches {ev.shifted_matches:.1f} on average; the match is "
            f"not significant (chance {ev.false_match_probability:.1g}), so no "
            f"solution is returned"
        )
    a, b, n_r, k_r, mean_r, chance_r = ev.region
    if chance_r > REGION_FALSE_MATCH_PROBABILITY:
        raise InputError(
            f"{what}: in pixels {a:.0f} .. {b:.0f}, {k_r} of {n_r} clean lines "
            f"match the list, and a shifted list matches {mean_r:.1f}: no better "
            f"than chance there (chance {chance_r:.1g}), so the solution is not "
            f"shown right across the detector"
        )
    if ev.identified < min_fraction * ev.clean_inside:
        raise InputError(
            f"{what}: only {ev.identified} of the {ev.clean_inside} clean lines "
            f"inside the solution's span are identified (min_fraction "
            f"{min_fraction:g})"
        )
    n = ev.nused
    expected = ev.rms_pixels * math.sqrt(n / max(n - order - 1, 1))
    if ev.loo_rms_pixels > 2.5 * expected + 0.02 or ev.loo_rms_pixels > 0.5 * tolerance:
        raise InputError(
            f"{what}: the leave-one-out rms {ev.loo_rms_pixels:.3g} px is far above "
            f"the fit's {ev.rms_pixels:.3g} px: single lines decide the fit"
        )
    if ev.block_z > 6.0:
        raise InputError(
            f"{what}: lines at one part of the detector disagree with the fit to "
            f"the others by {ev.block_z:.1f} standard errors: some lines are "
            f"misidentified"
        )
    if ev.uncertainty_rms_pixels > max_uncertainty:
        raise InputError(
            f"{what}: the solution is uncertain by {ev.uncertainty_rms_pixels:.3g} px "
            f"rms across the detector ({ev.uncertainty_pixels:.3g} px at worst), "
            f"more than max_uncertainty={max_uncertainty:g} px; a lower degree "
            f"or more lines would fix it"
        )
    if not extrapolate:
        # an end held by a single line is not covered: nothing checks that line
        gap = max(ev.inner[0], npix - 1.0 - ev.inner[1])
        if gap > 0.25 * npix:
            raise InputError(
                f"{what}: the used lines cover pixels {ev.coverage[0]:.0f} to "
                f"{ev.coverage[1]:.0f} of {npix}, and pixels {ev.inner[0]:.0f} to "
                f"{ev.inner[1]:.0f} with two lines or more at each end; the solution "
                f"would rest on a single line or extrapolate over {gap:.0f} pixels "
                f"(pass extrapolate=True to accept)"
            )
