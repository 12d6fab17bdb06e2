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
from typing import NamedTuple

import numpy as np

from .. import _checks, _concurrent
from .._resample import invert_arc, rectify
from ..wavesol import WavelengthSolution
from . import orientation
from .tilt import TiltSolution

__all__ = ["wavelength", "pixel_of", "straighten", "wavelength_map", "WavelengthMap", "wavelength_maps"]


def _coefficients(solution):
    """The coefficients of a solution, constant term first, at least four.
    Warns (for the public function's caller) when given a plain tuple."""
    if isinstance(solution, WavelengthSolution):
        coef = list(solution.coefficients)
        return coef + [0.0] * (4 - len(coef))
    warnings.warn(
        "slitkit.longslit: a (z, d, q, c) tuple as the wavelength solution is "
        "deprecated; pass a slitkit.wavesol.WavelengthSolution (e.g. "
        "WavelengthSolution((z, d, q, c), npix))",
        DeprecationWarning,
        stacklevel=3,
    )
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


def _offset_rows(tilt, dispersion_axis, what):
    """(offsets with the dispersion down the rows, dispersion axis) of a
    TiltSolution or of an offset map in its frame's orientation."""
    if isinstance(tilt, TiltSolution):
        axis = tilt.dispersion_axis
        if dispersion_axis is not None and orientation.resolve(dispersion_axis) != axis:
            raise ValueError(
                f"the tilt was measured with dispersion_axis = {axis}, but "
                f"dispersion_axis = {dispersion_axis} was given for {what}"
            )
        return tilt._rows(), axis
    axis = orientation.resolve(dispersion_axis)
    off = np.asarray(tilt, dtype=np.float64)
    if off.ndim != 2:
        raise ValueError(f"the offsets for {what} must be a 2-d map, got {off.ndim} dimensions")
    return orientation.to_rows(off, axis), axis


def straighten(image, shift, *, dispersion_axis=None):
    """The frame moved onto the straight grid: the content of each raw pixel
    at (x along the dispersion, y along the slit) goes to spectral pixel
    ``x + offset(x, y)`` of its slit row (:func:`slitkit.rectify` on a
    cleared float64 image), so that every line of the arc runs straight
    across the slit at its position on the reference row.

    Parameters
    ----------
    image : array_like
        The frame; a 1-d spectrum is returned as float64 unchanged.
    shift : TiltSolution or array_like
        The tilt (:func:`slitkit.longslit.measure_tilt`), or the offset of
        every pixel in the frame's orientation.
    dispersion_axis : {1, 2}, optional
        (:mod:`slitkit.longslit.orientation`); a TiltSolution brings its own.
        A plain offset array without it is taken with the rows along the
        dispersion, as this function did before (deprecated: pass
        ``dispersion_axis`` or a TiltSolution).

    Returns
    -------
    numpy.ndarray
        float64, in the frame's orientation.
    """
    img = np.asarray(image, dtype=np.float64)
    if img.ndim == 1:
        return img
    if dispersion_axis is None and not isinstance(shift, TiltSolution):
        warnings.warn(
            "slitkit.longslit.straighten: an offset array without dispersion_axis is "
            "taken with the rows along the dispersion (dispersion_axis=2); this default "
            "is deprecated: pass dispersion_axis or a TiltSolution",
            DeprecationWarning,
            stacklevel=2,
        )
        dispersion_axis = 2
    rows, axis = _offset_rows(shift, dispersion_axis, "straighten")
    frame = orientation.to_rows(img, axis)
    if frame.shape != rows.shape:
        raise ValueError(
            f"the frame has shape {img.shape} and the offsets " f"{orientation.from_rows(rows, axis).shape}"
        )
    return np.ascontiguousarray(orientation.from_rows(rectify(frame, rows), axis))


class WavelengthMap(NamedTuple):
    """Wavelengths of every pixel of a frame, in its orientation: its
    ``centre``, and its ``lower`` and ``upper`` edges along the dispersion
    (``lower < upper`` everywhere, whichever way the wavelength runs), the
    edges :func:`slitkit.rebin2dspec` takes."""

    centre: np.ndarray
    lower: np.ndarray
    upper: np.ndarray


def wavelength_map(tilt, solution, shape=None, *, dispersion_axis=None, threads=1):
    """The wavelength of every pixel of a frame, from the slit's tilt and the
    wavelength solution of the reference row.

    Raw pixel (x along the dispersion, y along the slit) lies at spectral
    pixel ``x + offset(x, y)``; its edges along the dispersion at
    ``x -+ 0.5 + offset(x -+ 0.5, y)``, so that neighbouring pixels share
    their edges. The solution is laid out on the straight grid, a few pixels
    beyond both ends so that no position falls off it, and sampled at those
    positions by :func:`slitkit.invert_arc` (linear interpolation between
    spectral pixels).

    Parameters
    ----------
    tilt : TiltSolution or array_like
        The tilt (:func:`slitkit.longslit.measure_tilt`), or the offset of
        every pixel in the frame's orientation.
    solution : slitkit.wavesol.WavelengthSolution
        Wavelength of spectral pixel x (the pixel of the reference row).
    shape : tuple of int, optional
        The frame's shape; default the tilt's.
    dispersion_axis : {1, 2}, optional
        (:mod:`slitkit.longslit.orientation`); a TiltSolution brings its own.
    threads : int, optional
        The centres and the two edges sampled side by side (default 1); the
        result does not depend on it.

    Returns
    -------
    WavelengthMap
        ``centre``, ``lower``, ``upper``: float64 arrays of the frame's shape
        and orientation.

    Raises
    ------
    ValueError
        A shape that is not the tilt's, or a solution whose wavelengths are
        not positive over the frame.

    See Also
    --------
    slitkit.longslit.measure_tilt : the tilt.
    slitkit.rebin2dspec : rebinning with the pixels' edges.

    Examples
    --------
    >>> from slitkit import longslit
    >>> from slitkit.wavesol import WavelengthSolution
    >>> tilt = longslit.TiltSolution([[0.8], [0.1]], (20, 100), 1, 9.5)
    >>> wmap = longslit.wavelength_map(tilt, WavelengthSolution((5000.0, 2.0), 100))
    >>> wmap.centre.shape, bool((wmap.lower < wmap.upper).all())
    ((20, 100), True)
    """
    coef = _coefficients(solution)
    threads = _checks.check_threads(threads)
    if isinstance(tilt, TiltSolution):
        tilt._check_shape(shape)
    rows, axis = _offset_rows(tilt, dispersion_axis, "wavelength_map")
    if shape is not None and tuple(orientation.from_rows(rows, axis).shape) != tuple(shape):
        raise ValueError(
            f"the offsets have shape {orientation.from_rows(rows, axis).shape}, not " f"{tuple(shape)}"
        )
    nx, ny = rows.shape
    x = np.arange(nx, dtype=np.float64)[:, None]
    if isinstance(tilt, TiltSolution):
        y = np.arange(ny, dtype=np.float64)
        lo = tilt._on_grid(x[:, 0] - 0.5, y) - 0.5
        hi = tilt._on_grid(x[:, 0] + 0.5, y) + 0.5
    else:
        lo, hi = rows - 0.5, rows + 0.5
    pad = int(np.ceil(max(np.max(np.abs(lo)), np.max(np.abs(hi))))) + 2
    grid = np.arange(-pad, nx + pad, dtype=np.float64)
    lam = _evaluate(coef, grid)
    if not np.all(lam > 0) or not np.all(np.isfinite(lam)):
        raise ValueError(
            "the wavelength solution is not positive and finite over the frame's "
            f"spectral pixels {-pad} to {nx - 1 + pad}"
        )
    straight = np.repeat(lam[:, None], ny, axis=1)

    def sample(off):
        # sampled in the kernel's orientation, returned in the frame's
        full = np.zeros((nx + 2 * pad, ny))
        full[pad : pad + nx] = off
        return np.ascontiguousarray(orientation.from_rows(invert_arc(straight, full)[pad : pad + nx], axis))

    centre, lower, upper = _concurrent.each(sample, [rows, lo, hi], threads)
    flip = lower > upper
    lower, upper = np.where(flip, upper, lower), np.where(flip, lower, upper)
    return WavelengthMap(centre, lower, upper)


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
    return (
        straight,
        invert_arc(straight, shift),
        invert_arc(straight, shift - 0.5),
        invert_arc(straight, shift + 0.5),
    )
