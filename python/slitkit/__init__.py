"""slitkit for numpy: reduction kernels for astronomical spectra and spectral images.

One function per library entry point, taking and returning numpy arrays in
numpy's own (C) order:

- statistics along one axis: :func:`arrmedsigclip`, :func:`arrmedsigmask`,
  :func:`arrmedsclipwgt`;
- resampling and smoothing (images as ``img[row, col]``): :func:`rectify`,
  :func:`invert_arc`, :func:`rebin2dspec`, :func:`vk_gsmooth`;
- wavelength-solution search: :func:`arclincorr`;
- workflows on real frames (they need astropy, imported on first use):
  :func:`combine` (FITS files, ``CCDData`` or arrays in, a ``CCDData`` out),
  and the command line ``slitkit`` (:mod:`slitkit.cli`); :mod:`slitkit.ccd`
  (CCD preparation) and :mod:`slitkit.longslit` (the slit's tilt, the
  wavelength of every pixel, sky and extraction), not imported here.

The functions call libslitkit through ctypes. The library is taken from the
path in the environment variable ``SLITKIT_LIB``, else from a copy installed
inside this package, else from the system's installed ``libslitkit.so``. It is
loaded on the first call; :func:`library_path` tells which file was used.

Inputs are converted to the element type the library needs (float32,
float64, int32, uint8) without a copy when they already have it and are
C-contiguous. Arrays the library writes into (``out``, ``out_var``, the mask
of :func:`arrmedsigmask`) are never copied: a wrong dtype, shape or layout
raises. Every argument is checked before the call; a numpy masked array
is refused (TypeError, saying what to pass instead) rather than losing its
mask. ctypes releases the GIL for the duration of each library call, so
calls from several threads on disjoint arrays run in parallel; the
statistics functions and
:func:`arclincorr` also take ``threads=N`` to split one call over a thread
pool themselves, with the same result bit for bit. :mod:`slitkit.dask` (not
imported here) does the same on dask arrays.

:mod:`slitkit.wavesol` (not imported here) finds wavelength solutions of
arc-lamp spectra on top of :func:`arclincorr`.
"""

from ._combine import combine
from ._errors import InputError
from ._lib import LibraryError, library_path
from ._resample import invert_arc, rebin2dspec, rectify, vk_gsmooth
from ._stats import arrmedsclipwgt, arrmedsigclip, arrmedsigmask
from ._arclincorr import arclincorr
from ._version import __version__  # noqa: F401 (the package's version)

__all__ = [
    "arrmedsigclip",
    "arrmedsigmask",
    "arrmedsclipwgt",
    "rectify",
    "invert_arc",
    "rebin2dspec",
    "vk_gsmooth",
    "arclincorr",
    "library_path",
    "LibraryError",
    "combine",
    "InputError",
]
