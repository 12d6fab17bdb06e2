"""The geometry of a long-slit frame: the wavelength of a spectral pixel and
back, the frame straightened, and the wavelengths of every raw pixel (see
:mod:`slitkit.longslit`).

A wavelength solution is a :class:`slitkit.wavesol.WavelengthSolution`. It is
evaluated as ``((z + d*x) + q*x*x) + c*x*x*x`` (one term more per further
coefficient, each ``c[k]*x*...*x`` from the left), the grouping these steps
have always used, which agrees with ``solution(x)`` to rounding. The
``(z, d, q, c)`` tuple they took before still works, with a
``DeprecationWarning``, and gives the same numbers bit for bit.
"""

import warnings

import numpy as np

from .._resample import invert_arc, rectify
from ..wavesol import WavelengthSolution

__all__ = ["wavelength", "pixel_of", "straighten", "wavelength_maps"]


def _coefficients(solution):
    """The coefficients of a solution, constant term first, at least four.
    Warns (for the public function's caller) when given a plain tuple."""
    if isinstance(solution, WavelengthSolution):
        coef = list(solution.coefficients)
        return coef + [0.0] * (4 - len(coef))
    warnings.warn("slitkit.longslit: a (z, d, q, c) tuple as the wavelength solution is "
                  "deprecated; pass a slitkit.wavesol.WavelengthSolution (e.g. "
                  "WavelengthSolution((z, d, q, c), npix))", DeprecationWarning, stacklevel=3)
    z, d, q, c = solution
    return [z, d, q, c]


def _evaluate(coef, x):
    """``((c0 + c1*x) + c2*x*x) + c3*x*x*x + ...`` in double."""
    x = np.asarray(x, dtype=np.float64)
    y = coef[0] + coef[1] * x
    for k in range(2, len(coef)):
        term = coef[k] * x
        for _ in range(k - 1):
            term = term * x
        y = y + term
    return y


def wavelength(solution, x):
    """Wavelength ``((z + d*x) + q*x*x) + c*x*x*x`` of pixel(s) `x` under
    `solution` (a :class:`~slitkit.wavesol.WavelengthSolution`; a
    deprecated ``(z, d, q, c)`` tuple still works), in double.

    Examples
    --------
    >>> from slitkit import longslit, wavesol
    >>> sol = wavesol.WavelengthSolution((5000.0, 2.5, 0.0, 0.0), 1024)
    >>> longslit.wavelength(sol, [0, 1, 10])
    array([5000. , 5002.5, 5025. ])
    """
    return _evaluate(_coefficients(solution), x)


def pixel_of(solution, lam, npix):
    """Spectral pixel of each wavelength in `lam` under a solution (as for
    :func:`wavelength`) that is monotonic over pixels -50 to ``npix + 50``
    (linear interpolation on a fine grid; NaN outside).

    Examples
    --------
    >>> from slitkit import longslit, wavesol
    >>> sol = wavesol.WavelengthSolution((5000.0, 2.5, 0.0, 0.0), 1024)
    >>> np.round(longslit.pixel_of(sol, [5000.0, 5025.0], 1024), 6)
    array([ 0., 10.])
    """
    coef = _coefficients(solution)
    x = np.linspace(-50.0, npix + 50.0, 20 * (npix + 100) + 1)
    return np.interp(lam, _evaluate(coef, x), x, left=np.nan, right=np.nan)


def straighten(image, shift):
    """The image moved onto the straight grid: each raw pixel's content goes
    to row ``j + shift[j, i]`` of its column (:func:`slitkit.rectify` on a
    cleared float64 image). A 1-d input is returned as float64 unchanged.

    Examples
    --------
    A value on row 1 moved down by a quarter of a row is split between rows
    1 and 2:

    >>> from slitkit import longslit
    >>> image = np.zeros((4, 1))
    >>> image[1, 0] = 1.0
    >>> longslit.straighten(image, np.full((4, 1), 0.25))[:, 0]
    array([0.  , 0.75, 0.25, 0.  ])
    """
    img = np.asarray(image, dtype=np.float64)
    if img.ndim == 1:
        return img
    return rectify(img, np.asarray(shift, dtype=np.float64))


def wavelength_maps(solution, shift):
    """Wavelengths of every raw pixel's centre and of its lower and upper
    edges: the solution (as for :func:`wavelength`) on the straight grid,
    sampled at each raw pixel's spectral position, ``shift`` and
    ``shift -+ 0.5`` (:func:`slitkit.invert_arc`).

    Returns ``(straight, centre, lower, upper)``, each shaped like `shift`;
    `straight` is the solution on the straight grid.

    Examples
    --------
    >>> from slitkit import longslit, wavesol
    >>> sol = wavesol.WavelengthSolution((5000.0, 2.5, 0.0, 0.0), 4)
    >>> straight, centre, lower, upper = longslit.wavelength_maps(sol, np.zeros((4, 2)))
    >>> centre[:, 0], lower[:, 0]
    (array([5000. , 5002.5, 5005. , 5007.5]), array([4998.75, 5001.25, 5003.75, 5006.25]))
    """
    coef = _coefficients(solution)
    shift = np.asarray(shift, dtype=np.float64)
    nrow, ncol = shift.shape
    straight = np.repeat(_evaluate(coef, np.arange(nrow))[:, None], ncol, axis=1)
    return (straight, invert_arc(straight, shift), invert_arc(straight, shift - 0.5),
            invert_arc(straight, shift + 0.5))
