"""The solve: :func:`solve`, run as named steps (arguments, the arc's lines,
the list, the set-up, the trial solutions, identification, evidence), with
the grid search of the ``guess``/``halfwidth`` interface (see
:mod:`slitkit.wavesol`; the rough set-up's search is ``wavesol/search.py``, the
evidence ``wavesol/evidence.py``)."""

import numpy as np

from .. import _checks
from .._arclincorr import arclincorr, trial_value
from .._errors import InputError
from . import evidence as _evidence
from . import search as _search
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
                    nb = np.minimum(nb, pad[di : di + sh[0], dj : dj + sh[1], dk : dk + sh[2]])
    minima = np.nonzero(valid & (s <= nb))
    order = np.argsort(s[minima], kind="stable")[:count]
    return [tuple(int(m[o]) for m in minima) for o in order]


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
            full[p] = v / scale**p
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


# The solve, step by step

# Largest degree solve fits: beyond it a polynomial follows the noise of the
# line centres rather than the instrument.
MAX_ORDER = 9


def _positive(value, name):
    """A float argument that must be finite and positive (the argument
    rules' "positive")."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, got {value!r}") from None
    if not _checks.meets(v, "positive"):
        raise ValueError(f"{name} must be {_checks.FLOAT_RULES['positive'][1]}, got {value!r}")
    return v


def _setup_arguments(guess, halfwidth, center, dispersion, grid, order):
    """Checks which interface is used and its values; returns (guess,
    halfwidth, grid, order) with guess and halfwidth None for the rough
    set-up."""
    order = int(order)
    if not 1 <= order <= MAX_ORDER:
        raise ValueError(f"order must be between 1 and {MAX_ORDER}, got {order}")
    rough = center is not None or dispersion is not None
    if rough and (guess is not None or halfwidth is not None):
        raise ValueError("give either guess and halfwidth, or center and dispersion, not both")
    if rough:
        if center is None or dispersion is None:
            raise ValueError("center and dispersion go together: give both")
        for v, name in ((center, "center"), (dispersion, "dispersion")):
            if not np.isfinite(float(v)) or float(v) == 0.0:
                raise ValueError(f"{name} must be finite and non-zero, got {v!r}")
        return None, None, None, order
    if guess is None or halfwidth is None:
        raise ValueError("give guess and halfwidth, or center and dispersion")
    guess = [float(v) for v in guess]
    halfwidth = [abs(float(v)) for v in halfwidth]
    if len(guess) != 3 or len(halfwidth) != 3:
        raise ValueError("guess and halfwidth each take 3 values: zero point, linear, quadratic")
    if not all(np.isfinite(guess + halfwidth)):
        raise ValueError("guess and halfwidth must be finite")
    grid = tuple(int(n) for n in grid)
    if len(grid) != 3 or min(grid) < 1:
        raise ValueError(f"grid must hold 3 positive counts, got {grid}")
    return guess, halfwidth, grid, order


def _arc_lines(arc, npix):
    """The arc's lines: an ArcLines as given, line centres (with npix), or
    the lines found in a spectrum."""
    if isinstance(arc, ArcLines):
        arclines = arc
    else:
        a = np.asarray(arc)
        if a.dtype.kind == "c":
            raise InputError("the arc holds complex numbers; it must be real")
        a = a.astype(np.float64)
        if npix is not None:
            if a.ndim != 1:
                raise ValueError("with npix=, arc must be a 1-d array of line centres")
            if not np.all(np.isfinite(a)):
                raise InputError("the line centres hold values that are not finite")
            c = np.sort(a)
            z = np.zeros(c.size)
            arclines = ArcLines(
                c, z + 0.05, z + 1.0, z + 2.5, z.astype(bool), z.astype(bool), int(npix), float("nan")
            )
        else:
            arclines = find_lines(a)
    n = int(arclines.npix)
    if npix is not None and int(npix) != n:
        raise ValueError(f"npix={npix} differs from the arc's {n} pixels")
    if len(arclines) and (arclines.center.min() < -0.5 or arclines.center.max() > n - 0.5):
        raise InputError(
            f"line centres lie outside the {n} pixels of the arc "
            f"({arclines.center.min():.6g} .. {arclines.center.max():.6g}): "
            f"is npix right?"
        )
    return arclines


def _line_width(arclines):
    fwhm = float(np.median(arclines.fwhm)) if len(arclines) else 2.5
    return fwhm if np.isfinite(fwhm) and fwhm > 0 else 2.5


def _prior_from_guess(guess, halfwidth, cubic, npix):
    """The set-up that a guess box describes: its centre and dispersion at
    the detector's centre, and how far the box lets them move."""
    xc = 0.5 * (npix - 1)
    coef = np.array(guess + [float(cubic)])
    center = float(_horner(coef, np.array([xc]))[0])
    disp = float(_horner(_search.derivative(coef), np.array([xc]))[0])
    if disp == 0.0:
        raise ValueError("the guess has no dispersion at the detector's centre")
    h0, h1, h2 = halfwidth
    center_tol = h0 + h1 * xc + h2 * xc * xc
    disp_tol = (h1 + 2 * h2 * xc) / abs(disp)
    nonlinear = max(h2 * (0.5 * npix) ** 2 / (abs(disp) * npix), 0.005)
    return _search.Prior(
        npix, xc, center, disp, max(center_tol, 0.5 * abs(disp)), max(disp_tol, 1e-4), nonlinear
    )


def _grid_trials(arclines, waves, guess, halfwidth, grid, cubic, threads, candidates, fwhm):
    """The trials of the grid search over guess +- halfwidth (see solve):
    (list of coefficient arrays, the search record for the figures)."""
    n = int(arclines.npix)
    bounds = []
    for g, h in zip(guess, halfwidth):
        bounds += [g - h, g + h]
    model = _model_lines(waves, np.array(guess + [float(cubic)]), n, fwhm, 100)
    if model.size < 2:
        return [], None
    # The arc lines passed to the grid: every detected line, plus a comb of
    # positions `spacing` pixels apart that caps each model line's charge.
    spacing = max(8.0, 3.0 * fwhm)
    comb = np.arange(-spacing, n + spacing, spacing) + 0.5 * spacing
    centres = np.sort(np.concatenate([arclines.center, comb]))
    scores = _scores(centres, model, n, grid, bounds, cubic, threads)
    axes = _grid_axes(bounds, grid)
    minima = _local_minima(scores, max(1, int(candidates)))
    if not minima:
        return [], None
    steps = [2.0 * h / g for h, g in zip(halfwidth, grid)]
    trials = []
    for idx in minima:
        start = _zoom([axes[a][idx[a]] for a in range(3)], steps, centres, model, n, cubic, threads)
        trials.append(np.array(start + [float(cubic)]))
    search = {
        "scores": scores,
        "axes": axes,
        "best": minima[0],
        "cubic": float(cubic),
        "model": model,
        "comb": comb,
        "arclines": arclines,
        "minima": minima,
    }
    return trials, search


def _best_identification(trials, x, err, bl, npix, order, tolerance, first_tol, nsigma):
    """The trial whose identification uses the most lines (then the most
    identified, then the smallest rms): (identification, index) or
    (None, None)."""
    best, key_best, which = None, None, None
    for k, start in enumerate(trials):
        ident = _search.identify(start, x, err, bl, npix, order, tolerance, first_tol, nsigma)
        if ident is None:
            continue
        xu = x[ident.arc_index][ident.used]
        r = bl.centre[ident.group_index][ident.used] - _horner(ident.coefficients, xu)
        key = (int(ident.used.sum()), ident.identified, -float(np.sqrt(np.mean(r * r))))
        if key_best is None or key > key_best:
            best, key_best, which = ident, key, k
    return best, which


def _check_in_range(coef, guess, halfwidth, grid, cubic, order, npix, nused, tolerance):
    """A guess box must hold the solution: some trial of the box (its
    bounds widened by one step, the cubic held) must lie within
    ``tolerance`` pixels of the solution everywhere on the detector. The
    nearest such trial comes from a least-squares fit with the bounds
    (scipy's lsq_linear), so a solution whose own cubic differs from the one
    held, and whose quadratic therefore moves, is not refused for it."""
    from scipy.optimize import lsq_linear

    xs = np.linspace(0.0, npix, 65)
    target = _horner(coef, xs) - float(cubic) * xs**3
    disp = np.abs(_horner(np.polynomial.polynomial.polyder(coef), xs))
    scale = np.array([1.0, float(npix), float(npix) ** 2])
    design = (xs[:, None] / npix) ** np.arange(3)[None, :] / disp[:, None]
    lo, hi = [], []
    for a in range(3):
        step = 2.0 * halfwidth[a] / grid[a] if halfwidth[a] > 0 else 0.0
        # a held coefficient is held to its last bits' worth
        room = halfwidth[a] + step if halfwidth[a] > 0 else 1e-12 * max(abs(guess[a]), 1e-300)
        lo.append((guess[a] - room) * scale[a])
        hi.append((guess[a] + room) * scale[a])
    fit = lsq_linear(design, target / disp, bounds=(lo, hi))
    off = float(np.max(np.abs(design @ fit.x - target / disp)))
    if off <= tolerance:
        return
    # name the coefficient the unbounded projection puts furthest outside
    proj, _ = _fit(xs, _horner(coef, xs), np.ones(xs.size), 3, npix, fixed=(3, float(cubic)), maxiter=1)
    names = ("zero point", "linear coefficient", "quadratic coefficient")
    excess = [abs(proj[a] - guess[a]) / halfwidth[a] if halfwidth[a] > 0 else 0.0 for a in range(3)]
    a = int(np.argmax(excess))
    hint = f", or a polynomial of degree {order} cannot follow the arc" if order < 3 else ""
    raise InputError(
        f"the best solution found has its {names[a]} at {proj[a]:.6g}, outside the "
        f"search range {guess[a]:.6g} +- {halfwidth[a]:.6g}: no trial of the range "
        f"comes within {off:.3g} px of it, so the range does not hold the arc's "
        f"solution{hint} ({nused} lines matched)"
    )


def _check_fractions(dispersion_tolerance, center_tolerance, max_uncertainty, nonlinear, min_fraction):
    """The set-up's tolerances and the evidence's limits."""
    for v, name in (
        (dispersion_tolerance, "dispersion_tolerance"),
        (center_tolerance, "center_tolerance"),
        (max_uncertainty, "max_uncertainty"),
    ):
        _positive(v, name)
    if not 0 <= float(nonlinear) < 0.5:
        raise ValueError(f"nonlinear must lie in 0 .. 0.5, got {nonlinear!r}")
    if not 0 <= float(min_fraction) <= 1:
        raise ValueError(f"min_fraction must lie in 0 .. 1, got {min_fraction!r}")


def _check_in_set_up(coef, prior, nused):
    """A rough set-up must hold the solution: its centre and dispersion
    inside the tolerances (widened by a tenth), monotonic."""
    if prior.admits(coef):
        return
    c = float(_horner(coef, np.array([prior.xc]))[0])
    d = float(_horner(_search.derivative(coef), np.array([prior.xc]))[0])
    raise InputError(
        f"the best solution found ({nused} lines matched) has its centre at "
        f"{c:.6g} and dispersion {d:.6g}, outside the set-up's range "
        f"{prior.center:.6g} +- {prior.center_tol:.3g}, {prior.dispersion:.6g} "
        f"+- {100 * prior.dispersion_tol:.3g} %: the range does not hold the "
        f"arc's solution"
    )


def _solution(ident, ev, x_index, x, bl, npix, search):
    """The WavelengthSolution of an identification, with its evidence."""
    coef = ident.coefficients
    xi = x[ident.arc_index]
    rows = np.zeros(ident.arc_index.size, dtype=_LINE_DTYPE)
    rows["pixel"], rows["wavelength"] = xi, bl.centre[ident.group_index]
    rows["residual"] = rows["wavelength"] - _horner(coef, xi)
    rows["used"] = ident.used
    quality = {
        "lines_used": ev.nused,
        "identified": ev.identified,
        "coverage": [ev.coverage[0], ev.coverage[1]],
        "loo_rms_pixels": ev.loo_rms_pixels,
        "uncertainty_pixels": ev.uncertainty_pixels,
        "uncertainty_rms_pixels": ev.uncertainty_rms_pixels,
        "false_match_probability": ev.false_match_probability,
        "block_z": ev.block_z,
    }
    if search is not None:
        search["arc_index"] = x_index[ident.arc_index]
    return WavelengthSolution(coef, npix, rows, search=search, quality=quality)


def solve(
    arc,
    lines,
    guess=None,
    halfwidth=None,
    *,
    center=None,
    dispersion=None,
    dispersion_tolerance=0.1,
    center_tolerance=0.03,
    nonlinear=_search.NONLINEAR,
    grid=(64, 64, 16),
    order=3,
    cubic=0.0,
    threads=1,
    npix=None,
    tolerance=1.0,
    nsigma=3.0,
    candidates=20,
    min_fraction=0.3,
    max_uncertainty=0.045,
    extrapolate=False,
):
    """Finds the wavelength solution of an arc, and returns it only with
    evidence that it is right.

    Two ways to say where to look: the rough set-up a user knows
    (``center``, the wavelength at the detector's central pixel
    ``(npix - 1) / 2``, and ``dispersion`` there, each with a tolerance), or
    a box of polynomial coefficients (``guess +- halfwidth``).

    1. Lines: ``arc`` is a 1-d spectrum (or a 2-d frame, see
       :func:`find_lines`), whose lines are found with :func:`find_lines`; an
       :class:`ArcLines` from it; or an array of line centres in pixels, in
       which case ``npix`` must be given (each centre is then taken as
       0.05 pixel uncertain, and the lines as 2.5 pixels wide).
    2. List: duplicates merged; NaN, infinite, complex or non-positive
       wavelengths refused. List lines closer than 0.8 line widths form one
       blend (the arc shows them as one peak): a blend identifies a line
       anywhere between its first and last member but never enters the fit;
       only lines with no other list line within a line width do, and
       doublets narrower than 0.1 pixel (the sky's OH pairs), at their mean.
    3. Trial solutions from the rough set-up (``wavesol/search.py``): the detector
       is cut into half-overlapping segments holding about 24 lines each.
       In the segments nearest the centre (and, for a sparse arc, over the
       whole detector) every arc line is paired with every list entry its
       window allows, and for each trial local slope and curvature the pairs
       vote for the local zero point (a histogram: a pattern of spacings
       that matches shows as a peak). The search's pixel tolerance follows
       the list's density (0.6 to 4 pixels), so a chance pairing stays
       unlikely, and the slope and curvature are stepped so that neighbouring
       trials move the segment's ends by one tolerance: as fine as the case
       needs, with work proportional to the segment's lines times the list
       entries in its window, however wide the range. The three best peaks
       of each segment are grown over the detector (the fitted region widening
       by half each step, the degree rising with it), so lines far from
       what is fixed are never paired. The non-linear terms are searched up
       to ``nonlinear`` of the span across the detector (a quadratic and a
       cubic departure each), without the user giving them.

       From a guess box the grid search of :func:`slitkit.arclincorr` scores
       ``grid`` trials over ``guess +- halfwidth`` (the cubic term held at
       ``cubic``), its ``candidates`` best local minima followed to finer
       grids; the search above runs as well, over the set-up the box
       describes, and all trials go on to the next step.
    4. Identification: from each trial, clean lines (neither saturated nor
       blended) are paired with the nearest list entry within a tolerance
       shrinking to ``tolerance`` pixels, each entry with one line, and a
       polynomial of degree ``order`` is fitted by weighted least squares
       (weights from the centres' uncertainties with 0.03 pixel added in
       quadrature), rejecting lines beyond ``nsigma`` robust standard
       deviations, then, one at a time, the line whose residual against the
       fit without it exceeds 4.5 standard errors (a wrong identification at
       an end, where a polynomial bends onto it). The trial that uses the
       most lines wins; its fit is repeated with the weights of a Student t
       of three degrees of freedom scaled by the centres' own errors (a
       line whose leave-one-out residual is several times its error, as one
       with an unresolved companion is, has its error widened to match), so
       that no single bright line holds an end of the detector. Then the one
       to three outermost used lines of each end are predicted by the fit to
       the others; where they disagree with it (a chance below 1e-6 for their
       errors and the prediction's), they are left out and the fit repeated:
       two bright lines moved alike by unresolved companions bend the
       polynomial onto both, and neither stands out when left out alone.
    5. Evidence (``wavesol/evidence.py``): the solution is returned only if all of
       these hold, and otherwise the call raises, saying what was found:

       - at least ``order + 4`` lines used;
       - the lines that match the list are far more than a list shifted by
         7 to 60 line widths matches: the chance that a fit of ``order + 1``
         coefficients reaches that count with wrong pairings is below 1e-7;
       - at least ``min_fraction`` of the clean lines inside the span
         identified (blends count);
       - the leave-one-out rms within 2.5 times what the fit's rms predicts;
       - no block (a fifth of the used lines, in pixel order) more than 6
         standard errors off the fit to the other blocks;
       - the uncertainty of the wavelength, rms across the detector, at most
         ``max_uncertainty`` pixels: the larger of the formal one (scaled to
         the leave-one-out residuals) and the sandwich estimate, in which
         each line counts with its own leave-one-out residual, so that an
         end held by a line that is off shows it;
       - the used lines reach within a quarter of the detector of each end,
         two of them at least (a lone line at an end is checked by nothing),
         unless ``extrapolate``;
       - the solution inside the set-up's range and monotonic; from a guess
         box, some trial of the box (widened by a grid step, the cubic held)
         within ``tolerance`` pixels of it across the detector.

    Parameters
    ----------
    arc : array_like or ArcLines
        The arc spectrum (real), its found lines, or line centres (pixels).
    lines : array_like or LineList
        Laboratory wavelengths (Å, any order).
    guess, halfwidth : sequence of 3 float, optional
        Centre and half-width of a search in the zero point (wavelength at
        x = 0), the linear coefficient (per pixel) and the quadratic
        coefficient. Give these or ``center`` and ``dispersion``.
    center : float, optional
        Wavelength at the detector's central pixel, ``(npix - 1) / 2``.
    dispersion : float, optional
        Wavelength per pixel at the centre, signed: negative where the
        wavelength falls with x.
    dispersion_tolerance : float
        How far the dispersion may be off, as a fraction (default 0.1).
    center_tolerance : float
        How far the centre may be off, as a fraction of the span
        ``abs(dispersion) * npix`` (default 0.03).
    nonlinear : float
        Largest departure from linear across the detector searched, as a
        fraction of the span (default 0.03).
    grid : sequence of 3 int
        Trials of the guess box's grid along each coefficient (default
        64 x 64 x 16).
    order : int
        Degree of the fitted polynomial, 1 to 9 (default 3).
    cubic : float
        Cubic coefficient held during the guess box's grid search.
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
        Fewest clean lines inside the solution's span that must be
        identified, as a fraction (default 0.3).
    max_uncertainty : float
        Largest uncertainty of the solution accepted, rms across the
        detector, pixels (default 0.045: the error against the truth reaches
        about twice the stated uncertainty in a few hundred random arcs, so
        this default keeps every returned solution within 0.1 px).
    extrapolate : bool
        Accept used lines that leave more than a quarter of the detector
        uncovered at an end (default False).

    Returns
    -------
    WavelengthSolution
        With ``quality``: the lines used and identified, the pixels the used
        lines cover, the leave-one-out rms, the formal uncertainty (largest
        and rms across the detector), the chance of a false match.

    Raises
    ------
    ValueError
        Bad arguments (``order`` outside 1..9, a tolerance or ``nsigma`` not
        positive, both interfaces or neither, a ``npix`` that differs from
        the arc's).
    slitkit.InputError
        Bad data (a list with NaN, complex or too few lines; centres outside
        the arc), or no solution with the evidence above: the message says
        how many lines were found, identified and used, and which test
        failed.

    Examples
    --------
    >>> from slitkit import wavesol
    >>> lines = wavesol.read_linelist("/usr/lib/iraf/noao/lib/linelists/thar.dat")
    >>> sol = wavesol.solve(arc, lines, center=6500.0, dispersion=0.3)  # doctest: +SKIP
    >>> sol.rms_pixels, sol.quality["uncertainty_pixels"]               # doctest: +SKIP
    """
    guess, halfwidth, grid, order = _setup_arguments(guess, halfwidth, center, dispersion, grid, order)
    tolerance, nsigma = _positive(tolerance, "tolerance"), _positive(nsigma, "nsigma")
    _check_fractions(dispersion_tolerance, center_tolerance, max_uncertainty, nonlinear, min_fraction)

    arclines = _arc_lines(arc, npix)
    n = int(arclines.npix)
    waves = _search.prepare_list(getattr(lines, "wavelengths", lines))
    found = len(arclines)
    clean_mask = arclines.clean
    clean = int(np.count_nonzero(clean_mask))
    if found < order + 2:
        raise InputError(
            f"{found} lines found in the arc; a fit of degree {order} needs at " f"least {order + 2}"
        )
    fwhm = _line_width(arclines)

    if guess is None:
        prior = _search.Prior(
            n,
            0.5 * (n - 1),
            float(center),
            float(dispersion),
            float(center_tolerance) * abs(float(dispersion)) * n,
            float(dispersion_tolerance),
            float(nonlinear),
        )
    else:
        prior = _prior_from_guess(guess, halfwidth, cubic, n)
    ad = abs(prior.dispersion)
    bl = _search.blends(waves, 0.8 * fwhm * ad, 1.0 * fwhm * ad, 0.1 * ad)
    tol = _search.search_tolerance(bl.centre, prior, fwhm)
    trials, _ = _search.candidates(arclines.center, bl.centre, prior, tol, order)
    search = None
    if guess is not None:
        grid_trials, search = _grid_trials(
            arclines, waves, guess, halfwidth, grid, cubic, threads, candidates, fwhm
        )
        trials = grid_trials + trials

    x = arclines.center[clean_mask]
    err = np.hypot(arclines.error[clean_mask], 0.03)
    ident, which = _best_identification(trials, x, err, bl, n, order, tolerance, max(tol, tolerance), nsigma)
    if ident is None or ident.used.sum() < order + 2:
        got = 0 if ident is None else int(ident.used.sum())
        raise InputError(
            f"{found} lines found in the arc ({clean} clean), {got} identified "
            f"with list lines; a fit of degree {order} needs at least {order + 2}"
        )
    if search is not None and which is not None and which < len(search["minima"]):
        search["refined_from"] = search["minima"][which]
    ident = _search.refit_heavy_tailed(ident, x, err, bl, n)
    ident = _search.drop_disagreeing_end(ident, x, err, bl, n)
    nused = int(ident.used.sum())
    if guess is not None:
        _check_in_range(ident.coefficients, guess, halfwidth, grid, cubic, order, n, nused, tolerance)
    else:
        _check_in_set_up(ident.coefficients, prior, nused)
    ev = _evidence.evidence(ident, x, err, bl, n, fwhm)
    _evidence.check(
        ev, order, n, tolerance, float(min_fraction), bool(extrapolate), found, clean, float(max_uncertainty)
    )
    return _solution(ident, ev, np.nonzero(clean_mask)[0], x, bl, n, search)
