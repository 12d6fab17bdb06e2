"""Wavelength-solution search: the arc-line correlation grid."""

import numpy as np

from . import _checks, _lib, _parallel


def trial_value(index, first, second, count):
    """The trial value(s) of one axis of the grid, formed as the library
    forms them: ``(index * (second - first)) / count + first`` in double
    precision, in that order. `index` is a number or a numpy array of them
    (``numpy.arange(count)`` gives the whole axis); `first` and `second` are
    the bounds of the axis (``guess[2a]``, ``guess[2a+1]``), `count` its
    ``nguess[a]``. The second bound itself is never tried."""
    return (index * (second - first)) / count + first


def arclincorr(center, model, npix, nguess, guess, weight=None, *, threads=1):
    """Score a grid of polynomial wavelength solutions against known lines.

    Trial (i, j, k) is the solution
    ``lambda(x) = zro + dlmb*x + nonl*x**2 + c3*x**3 (+ c4*x**4)`` with
    ``zro = (i*(guess[1]-guess[0]))/nguess[0] + guess[0]``, likewise
    ``dlmb`` from ``guess[2:4]`` and index j, ``nonl`` from ``guess[4:6]``
    and index k; ``c3 = guess[6]`` and ``c4 = guess[8]`` are held fixed. The
    second bound of each range is never itself tried. For each trial, every
    model line strictly inside the span ``lambda(0)..lambda(npix)`` is charged
    with the squared distance to the nearest predicted arc line, in units of
    two average pixels; the score is the mean of those terms after dropping
    one occurrence of the largest. Smaller is better.

    Parameters
    ----------
    center : array_like, 1-d
        Centre of each arc line, in pixels, float64.
    model : array_like, 1-d
        Wavelength of each model line, float64. Every line in a trial's span
        is charged, so pass the lines the arc is expected to show: extra lines
        the arc lacks pull the minimum away from the true solution.
    npix : int
        Number of pixels of the spectrum; the span runs from x = 0 to
        x = npix.
    nguess : sequence of 3 int
        Number of trial values of the zero point, the linear and the quadratic
        coefficient (each >= 0).
    guess : array_like, 1-d, float64
        Search ranges and fixed coefficients as pairs: ``guess[0:2]`` zero
        point, ``guess[2:4]`` linear, ``guess[4:6]`` quadratic, ``guess[6]``
        cubic (``guess[7]`` not read), ``guess[8]`` quartic (``guess[9]`` not
        read). At least 8 values; with 10 or more (``len(guess) // 2 > 4``)
        the quartic term is used.
    weight : array_like, 1-d, optional
        One weight per model line, float64; defaults to ones. Passed through
        to the library, which does not use it: no score depends on it.
    threads : int, optional
        Largest number of threads (default 1). With more than one, the grid
        is split along one axis, every trial value of it one library call
        (for the quadratic axis ``nguess[2] = 1``, ``guess[4]`` that trial's
        value and ``guess[5]`` below it, which reproduces the value exactly;
        likewise for the others), the calls in batches on a thread pool: bit
        for bit the result of one call. The axis is the one expected to
        finish first counting what each call costs, so a long axis of small
        slabs is not cut into one call per value; no more threads are started
        than the process has CPUs free or than the grid has work for, and a small
        grid is one call. When a bound or trial value of the axis to split is
        not finite, the grid is scored in one call.
    Returns
    -------
    numpy.ndarray of float32, shape (nguess[0], nguess[1], nguess[2])
        The scores, Fortran-ordered and indexed ``[i, j, k]`` (zero point,
        linear, quadratic): this result keeps the library's index order,
        because the index names the trial. ``numpy.unravel_index(
        numpy.nanargmin(s), s.shape)`` picks the best trial.

    Notes
    -----
    All arithmetic is double precision in a fixed grouping; only the stored
    score is rounded to float32. A trial with no model line in its span
    scores -0.0 (sign bit set); one with exactly one line scores NaN. A model
    line farther than 9999 from every predicted arc line (or with no arc
    lines) counts as 9999 away.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> centers = np.array([100.0, 400.0, 700.0, 900.0])
    >>> lines = 5000.0 + 2.0 * centers               # a linear arc solution
    >>> s = slitkit.arclincorr(centers, lines, 1024, (3, 3, 1),
    ...                        [4990.0, 5020.0, 1.9, 2.2, 0, 0, 0, 0])
    >>> np.unravel_index(np.nanargmin(s), s.shape)
    (1, 1, 0)
    """
    c, m, npx, counts, g, w = _checks.arclincorr_arguments(center, model, npix, nguess, guess, weight)
    szguess = g.size // 2
    all_chi = np.empty(counts, dtype=np.float32, order="F")
    if all_chi.size == 0:
        return all_chi

    def call(counts, g, chi):
        # Not read by the library; sized one per trial so that any layout it
        # might be given stays inside the array.
        all_nsub = np.zeros(chi.size, dtype=np.int32)
        _lib.call(
            "arclincorr",
            _checks.long_scalar(3, "ndim"),
            chi,
            all_nsub,
            _lib.long_array(counts),
            _checks.long_scalar(szguess, "szguess"),
            g,
            _checks.long_scalar(c.size, "nlin"),
            c,
            _checks.long_scalar(m.size, "nmod"),
            m,
            w,
            npx,
        )

    _parallel.by_trials(call, threads, counts, g, c.size + m.size, all_chi)
    return all_chi
