"""Wavelength solutions from arc-lamp spectra.

A workflow on top of :func:`slitkit.arclincorr`: read a laboratory line list
(:func:`read_linelist`), find the emission lines of an arc
(:func:`find_lines`), search a grid of trial solutions, identify the lines
and fit a polynomial (:func:`solve`). The result, a
:class:`WavelengthSolution`, evaluates wavelengths, reports its RMS and the
lines it used and rejected, and goes to and from FITS header cards and JSON.
The figures a user checks are drawn by :func:`plot_scores`,
:func:`plot_arc`, :func:`plot_residuals` and :func:`plot_summary`
(matplotlib, imported only when a figure is drawn).

Pixel coordinates are those of :func:`slitkit.arclincorr`: x is the pixel
index counted from 0 (the centre of the first pixel), and the polynomial's
coefficients come constant term first.

The modules: :mod:`.lines` (line lists, line finding), :mod:`.solution`
(:class:`WavelengthSolution` and its I/O), :mod:`.solve` (the search),
:mod:`.plots` (the figures); this package hands their public names on.

Examples
--------
>>> from slitkit import wavesol
>>> lines = wavesol.read_linelist("/usr/lib/iraf/noao/lib/linelists/henear.dat")
>>> sol = wavesol.solve(arc, lines, guess=(3500.0, 1.5, 0.0),
...                     halfwidth=(60.0, 0.05, 2e-6))      # doctest: +SKIP
>>> sol.rms_pixels, len(sol.used)                          # doctest: +SKIP
"""

from .lines import ArcLines, LineList, find_lines, read_linelist
from .plots import plot_arc, plot_residuals, plot_scores, plot_summary
from .solution import WavelengthSolution
from .solve import MAX_ORDER, solve  # noqa: F401 (MAX_ORDER handed on)

__all__ = [
    "LineList",
    "ArcLines",
    "WavelengthSolution",
    "read_linelist",
    "find_lines",
    "solve",
    "plot_scores",
    "plot_arc",
    "plot_residuals",
    "plot_summary",
]
