"""The search: :func:`solve` and its helpers (grid, minima, identification,
fit; see :mod:`slitkit.wavesol`)."""

import numpy as np

from .._arclincorr import arclincorr, trial_value
from .lines import ArcLines, find_lines
from .solution import _LINE_DTYPE, WavelengthSolution, _horner

__all__ = ["solve"]


# --------------------------------------------------------------------------
# Solving


def _grid_axes(bounds, grid):
    """Trial values of each searched coefficient, formed as arclincorr forms them."""
    return [trial_value(np.arange(n), bounds[2 * a], bounds[2 * a + 1], n) for a, n in enumerate(grid)]


def _scores(centres, model, npix, grid, bounds, cubic, threads):
    g = list(bounds) + [float(cubic), float(cubic)]
    return arclincorr(centres, model, npix, tuple(grid), g, threads=threads)


def _isolated(waves, disp, minsep_px):
    """Mask of the list lines with no other list line within minsep_px."""
    sep = np.full(waves.size, np.inf)
    if waves.size > 1:
        d = np.diff(waves) / disp
        sep[1:] = d
        sep[:-1] = np.minimum(sep[:-1], d)
    return sep >= minsep_px, sep


def _model_lines(waves, coef, npix, fwhm, cap):
    """The list lines passed to the grid search (see solve)."""
    x = np.array([0.0, npix])
    lo, hi = np.sort(_horner(coef, x))
    disp = abs(hi - lo) / npix
    margin = 0.02 * (hi - lo)
    w = waves[(waves > lo + margin) & (waves < hi - margin)]
    ok, sep = _isolated(w, disp, 2.0 * fwhm)
    w, sep = w[ok], sep[ok]
    if w.size > cap:
        # the most isolated line of each of `cap` equal stretches of the span
        bins = np.minimum(((w - lo) / (hi - lo) * cap).astype(int), cap - 1)
        pick = []
        for b in np.unique(bins):
            members = np.nonzero(bins == b)[0]
            pick.append(members[np.argmax(sep[members])])
        w = w[np.sort(pick)]
    return w


def _local_minima(scores, count):
    """Indices of up to `count` local minima of the valid scores, best first
    (NaN and -0 mark trials with fewer than two model lines in their span)."""
    valid = np.isfinite(scores) & ~((scores == 0) & np.signbit(scores))
    s = np.where(valid, scores.astype(np.float64), np.inf)
    pad = np.pad(s, 1, mode="constant", constant_values=np.inf)
    nb = np.full(s.shape, np.inf)
    sh = s.shape
    for di in (0, 1, 2):
        for dj in (0, 1, 2):
            for dk in (0, 1, 2):
                if (di, dj, dk) != (1, 1, 1):
                    nb = np.minimum(nb, pad[di:di + sh[0], dj:dj + sh[1], dk:dk + sh[2]])
    minima = np.nonzero(valid & (s <= nb))
    order = np.argsort(s[minima], kind="stable")[:count]
    return [tuple(int(m[o]) for m in minima) for o in order]


def _match(x, lam, waves, usable, tol_px, disp):
    """Pairs (arc index, list index): each arc line with its nearest usable
    list line within tol_px pixels, each list line kept for its closest arc
    line only."""
    wu = waves[usable]
    iu = np.nonzero(usable)[0]
    if wu.size == 0 or x.size == 0:
        return np.zeros(0, int), np.zeros(0, int)
    k = np.clip(np.searchsorted(wu, lam), 1, max(wu.size - 1, 1))
    if wu.size == 1:
        near = np.zeros(lam.size, int)
    else:
        near = np.where(np.abs(wu[k - 1] - lam) <= np.abs(wu[k] - lam), k - 1, k)
    dpx = np.abs(wu[near] - lam) / np.abs(disp)
    cand = np.nonzero(dpx < tol_px)[0]
    best = {}
    for a in cand[np.argsort(dpx[cand], kind="stable")]:
        best.setdefault(int(near[a]), int(a))
    arc = np.array(sorted(best.values()), dtype=int)
    lst = iu[near[arc]]
    return arc, lst


def _fit(x, y, err, degree, npix, fixed=None, nsigma=3.0, maxiter=10):
    """Weighted least squares polynomial, with iterative rejection of
    residuals beyond nsigma robust sigmas. x is scaled to [0, 1] for the
    solve. With fixed = (power, value) that term is held. Returns
    (coefficients in x, mask of the points the coefficients were fitted to)."""
    scale = float(npix)
    t = x / scale
    w = 1.0 / err
    used = np.ones(x.size, dtype=bool)
    powers = [p for p in range(degree + 1) if fixed is None or p != fixed[0]]
    target = y - (fixed[1] * x ** fixed[0] if fixed is not None else 0.0)
    coef, fitted = None, used
    for _ in range(maxiter):
        if used.sum() < len(powers):
            break
        fitted = used
        a = t[used, None] ** np.array(powers)[None, :]
        sol, *_ = np.linalg.lstsq(a * w[used, None], target[used] * w[used], rcond=None)
        full = np.zeros(max(degree, fixed[0] if fixed else 0) + 1)
        for p, v in zip(powers, sol):
            full[p] = v / scale ** p
        if fixed is not None:
            full[fixed[0]] = fixed[1]
        coef = full
        r = (y - _horner(coef, x)) * w
        ru = r[used]
        sigma = max(1.4826 * float(np.median(np.abs(ru - np.median(ru)))), 1.0)
        new = np.abs(r) <= nsigma * sigma
        if np.array_equal(new, used) or new.sum() < len(powers):
            break
        used = new
    return coef, fitted


def _zoom(start, steps, centres, model, npix, cubic, threads, rounds=2, shrink=2):
    """Follows the score from a grid node to its minimum on finer grids:
    each round scores +-2 steps around the best trial so far with steps
    `shrink` times smaller."""
    best = [float(v) for v in start]
    steps = list(steps)
    for _ in range(rounds):
        size = (4 * shrink + 1, 4 * shrink + 1, 2 * shrink + 1)
        bounds = []
        for a in range(3):
            # the trial values are best - 2*step + i*step/shrink, i = 0 .. size-1
            lo = best[a] - (size[a] // 2) * steps[a] / shrink
            bounds += [lo, lo + steps[a] / shrink * size[a]]
        s = _scores(centres, model, npix, size, bounds, cubic, threads)
        idx = _local_minima(s, 1)
        if not idx:
            break
        axes = _grid_axes(bounds, size)
        best = [float(axes[a][idx[0][a]]) for a in range(3)]
        steps = [st / shrink for st in steps]
    return best


def _refine(start, arclines, waves, npix, order, tolerance, fwhm, nsigma):
    """From a trial solution: identify, fit, and identify again with a
    shrinking tolerance. Returns (coefficients, arc index, list index, used)
    or None."""
    clean = arclines.clean
    x = arclines.center[clean]
    err = np.hypot(arclines.error[clean], 0.03)
    coef = np.asarray(start, dtype=np.float64)
    result = None
    for stage, tol in enumerate((5.0, 3.0, 1.5, tolerance)):
        tol = max(tol, tolerance)
        lam = _horner(coef, x)
        disp = _horner(np.polynomial.polynomial.polyder(coef), x)
        mean_disp = abs(_horner(coef, np.array([float(npix)]))[0] - coef[0]) / npix
        usable, _ = _isolated(waves, mean_disp, 1.5 * fwhm)
        ia, il = _match(x, lam, waves, usable, tol, disp)
        # the first two fits hold the cubic term (as the grid did)
        fixed = (3, float(coef[3])) if stage < 2 and order >= 3 and coef.size > 3 else None
        degree = 3 if fixed is not None else order
        nfree = degree + 1 - (fixed is not None)
        if ia.size < nfree + 1:
            return result
        new, used = _fit(x[ia], waves[il], err[ia] * np.abs(disp[ia]), degree, npix, fixed,
                         nsigma=nsigma)
        if new is None:
            return result
        coef = new
        result = (coef, np.nonzero(clean)[0][ia], il, used)
    return result


def solve(arc, lines, guess, halfwidth, *, grid=(64, 64, 16), order=3, cubic=0.0, threads=1,
          npix=None, tolerance=1.0, nsigma=3.0, candidates=20, min_fraction=0.4):
    """Finds the wavelength solution of an arc.

    1. Lines: ``arc`` is a 1-d spectrum (or a 2-d frame, see
       :func:`find_lines`), whose lines are found with :func:`find_lines`; an
       :class:`ArcLines` from it; or an array of line centres in pixels, in
       which case ``npix`` must be given (each centre is then taken as
       0.05 pixel uncertain, and the lines as 2.5 pixels wide).
    2. Grid search: :func:`slitkit.arclincorr` scores ``grid`` trials over
       ``guess ± halfwidth`` (zero point, linear and quadratic coefficient;
       the cubic term held at ``cubic``), on ``threads`` threads. It charges
       every model line inside a trial's span with the squared distance to
       the nearest arc line, so list lines the arc does not show (too faint,
       blended) would swamp the score. Two choices keep them from it:

       - the arc lines passed are every detected line plus a comb of
         positions ``max(8, 3 * fwhm)`` pixels apart across the detector, so
         no model line is ever farther than half that from an arc line: a
         missing line costs a bounded amount, and the score measures the
         share of model lines that have a detected partner;
       - the model lines are the list lines inside the guess's span, less 2 %
         at each end, with no other list line within two line widths (a
         blend shows as one peak at neither wavelength), thinned, when more
         than 100 remain, to the most isolated line of each of 100 equal
         stretches of the span, which also bounds the work per trial.
    3. Identification: each of the ``candidates`` best local minima of the
       grid is followed to its minimum on two finer grids (+-2 steps, steps
       halved each time); from there each clean detected line (neither
       saturated nor blended) is paired with the nearest list line within a
       tolerance, each list line with at most one detected line (the
       closest), list lines closer than 1.5 line widths to another being
       skipped as unresolved; a fit and a new identification follow with
       the tolerance shrinking from 5 pixels to ``tolerance``. The first two
       fits hold the cubic term. The candidate identifying the most lines
       (then the smallest RMS) wins: the best grid node alone may lie
       several steps from the truth along the valley of correlated
       coefficients.
    4. Fit: weighted least squares of degree ``order`` (weights from the
       centres' uncertainties, with 0.03 pixel added in quadrature), rejecting
       lines beyond ``nsigma`` robust standard deviations, repeatedly.

    Parameters
    ----------
    arc : array_like or ArcLines
        The arc spectrum, its found lines, or line centres (pixels).
    lines : array_like or LineList
        Laboratory wavelengths.
    guess, halfwidth : sequence of 3 float
        Centre and half-width of the search in the zero point (wavelength at
        x = 0), the linear coefficient (per pixel) and the quadratic
        coefficient. A negative linear coefficient is a spectrum whose
        wavelength falls with x.
    grid : sequence of 3 int
        Trials along each coefficient (default 64 x 64 x 16).
    order : int
        Degree of the fitted polynomial (at least 1; default 3).
    cubic : float
        Cubic coefficient held during the search.
    threads : int
        Threads for the grid search.
    npix : int, optional
        Pixels of the spectrum, required when ``arc`` is an array of centres.
    tolerance : float
        Final identification tolerance, pixels (default 1).
    nsigma : float
        Rejection threshold of the fit (default 3).
    candidates : int
        Local minima of the grid followed and refined (default 20).
    min_fraction : float
        Fewest clean detected lines inside the solution's span that must be
        identified, as a fraction (default 0.4).

    Returns
    -------
    WavelengthSolution

    Raises
    ------
    ValueError
        Bad arguments; fewer than ``order + 2`` lines identified (the message
        says how many lines were found and matched); fewer than
        ``min_fraction`` of the lines identified, or a solution outside the
        search range (more than one grid step beyond a bound of a coefficient
        with a non-zero half-width): the range does
        not hold the arc's solution.
    """
    order = int(order)
    if order < 1:
        raise ValueError(f"order must be at least 1, got {order}")
    guess = [float(v) for v in guess]
    halfwidth = [abs(float(v)) for v in halfwidth]
    if len(guess) != 3 or len(halfwidth) != 3:
        raise ValueError("guess and halfwidth each take 3 values: zero point, linear, quadratic")
    grid = tuple(int(n) for n in grid)
    if len(grid) != 3 or min(grid) < 1:
        raise ValueError(f"grid must hold 3 positive counts, got {grid}")
    if isinstance(arc, ArcLines):
        arclines = arc
    else:
        a = np.asarray(arc, dtype=np.float64)
        if npix is not None:
            if a.ndim != 1:
                raise ValueError("with npix=, arc must be a 1-d array of line centres")
            c = np.sort(a)
            z = np.zeros(c.size)
            arclines = ArcLines(c, z + 0.05, z + 1.0, z + 2.5, z.astype(bool), z.astype(bool),
                                int(npix), float("nan"))
        else:
            arclines = find_lines(a)
    n = int(arclines.npix)
    if npix is not None and int(npix) != n:
        raise ValueError(f"npix={npix} differs from the arc's {n} pixels")
    waves = np.asarray(lines, dtype=np.float64)
    if waves.ndim != 1 or waves.size < 2:
        raise ValueError("lines must be a 1-d list of at least 2 wavelengths")
    waves = np.sort(waves)
    found = len(arclines)
    if found < order + 2:
        raise ValueError(f"{found} lines found in the arc; a fit of degree {order} needs at "
                         f"least {order + 2}")
    fwhm = float(np.median(arclines.fwhm)) if found else 2.5
    fwhm = fwhm if np.isfinite(fwhm) and fwhm > 0 else 2.5

    bounds = []
    for g, h in zip(guess, halfwidth):
        bounds += [g - h, g + h]
    center_coef = np.array(guess + [float(cubic)])
    model = _model_lines(waves, center_coef, n, fwhm, 100)
    if model.size < 2:
        raise ValueError(f"only {model.size} list lines lie inside the guessed span "
                         f"{guess[0]:.6g} .. {float(_horner(center_coef, np.array([n]))[0]):.6g}")
    # The arc lines passed to the search: every detected line, plus a comb of
    # positions `spacing` pixels apart that caps each model line's charge
    # (see the docstring).
    spacing = max(8.0, 3.0 * fwhm)
    comb = np.arange(-spacing, n + spacing, spacing) + 0.5 * spacing
    centres = np.sort(np.concatenate([arclines.center, comb]))
    scores = _scores(centres, model, n, grid, bounds, cubic, threads)
    axes = _grid_axes(bounds, grid)
    minima = _local_minima(scores, max(1, int(candidates)))
    if not minima:
        raise ValueError("no trial of the grid has two model lines in its span")

    steps = [2.0 * h / g for h, g in zip(halfwidth, grid)]

    def refine(idx):
        start = _zoom([axes[a][idx[a]] for a in range(3)], steps, centres, model, n, cubic,
                      threads)
        start.append(float(cubic))
        return _refine(start, arclines, waves, n, order, float(tolerance), fwhm, float(nsigma))

    refined = [refine(idx) for idx in minima]
    best = None
    for idx, r in zip(minima, refined):
        if r is None:
            continue
        coef, ia, il, used = r
        rr = waves[il][used] - _horner(coef, arclines.center[ia][used])
        key = (int(used.sum()), -float(np.sqrt(np.mean(rr * rr))) if rr.size else 0.0)
        if best is None or key > best[0]:
            best = (key, idx, r)
    search = {"scores": scores, "axes": axes, "best": minima[0], "cubic": float(cubic),
              "model": model, "comb": comb, "arclines": arclines}
    clean = int(np.count_nonzero(arclines.clean))
    if best is None or best[0][0] < order + 2:
        got = 0 if best is None else best[0][0]
        raise ValueError(f"{found} lines found in the arc ({clean} clean), {got} identified "
                         f"with list lines; a fit of degree {order} needs at least {order + 2}")
    _, idx, (coef, ia, il, used) = best
    search["refined_from"] = idx
    x = arclines.center[ia]
    rows = np.zeros(ia.size, dtype=_LINE_DTYPE)
    rows["pixel"], rows["wavelength"] = x, waves[il]
    rows["residual"] = waves[il] - _horner(coef, x)
    rows["used"] = used
    sol = WavelengthSolution(coef, n, rows, search=search)

    # Was the solution in the range searched? Its zero point, linear and
    # quadratic terms with the cubic held (a least-squares fit over the
    # detector), against the bounds widened by one step.
    xs = np.linspace(0.0, n, 65)
    proj, _ = _fit(xs, sol(xs), np.ones(xs.size), 3, n, fixed=(3, float(cubic)), maxiter=1)
    for a, name in enumerate(("zero point", "linear coefficient", "quadratic coefficient")):
        if halfwidth[a] == 0.0:
            continue  # a coefficient held, not searched
        step = 2.0 * halfwidth[a] / grid[a]
        if not (guess[a] - halfwidth[a] - step <= proj[a] <= guess[a] + halfwidth[a] + step):
            hint = (f", or a polynomial of degree {order} cannot follow the arc" if order < 3
                    else "")
            raise ValueError(f"the best solution found has its {name} at {proj[a]:.6g}, outside "
                             f"the search range {guess[a]:.6g} +- {halfwidth[a]:.6g}: the range "
                             f"does not hold the arc's solution{hint} ({int(used.sum())} lines "
                             f"matched)")
    lam = sol(arclines.center[arclines.clean])
    lo, hi = min(sol(0.0), sol(float(n))), max(sol(0.0), sol(float(n)))
    span = (lam > lo) & (lam < hi) & (lam > waves[0]) & (lam < waves[-1])
    ninside = int(np.count_nonzero(span))
    if used.sum() < min_fraction * ninside:
        raise ValueError(f"only {int(used.sum())} of {ninside} clean arc lines are identified "
                         f"with list lines: the search range does not seem to hold the arc's "
                         f"solution")
    return sol
