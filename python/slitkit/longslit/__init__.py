"""Reduction steps of a long-slit spectrum, on numpy arrays.

Frames are images ``img[row, col]`` whose rows run along the dispersion and
whose columns run along the slit. A tilted slit is described by a per-pixel
row offset ``shift``: raw pixel (row j, column i) holds spectral pixel
``j + shift[j, i]``. A wavelength solution is a
:class:`slitkit.wavesol.WavelengthSolution` of the spectral pixel x (the
``(z, d, q, c)`` tuple of the cubic ``((z + d*x) + q*x*x) + c*x*x*x`` these
functions took before still works, with a ``DeprecationWarning``).

The steps, each a documented function calling the package's public
functions:

- :func:`straighten`: the frame on the straight grid (:func:`slitkit.rectify`);
  the wavelength solution of its rows comes from :mod:`slitkit.wavesol`
  (the arc's lines, a grid search, identification and a fit);
- :func:`wavelength_maps`: the solution sampled back onto the raw frame,
  for every pixel's centre and edges (:func:`slitkit.invert_arc`);
- :func:`fit_sky`: the sky fitted to the sky pixels at their own
  wavelengths, with its variance (:func:`sky_model`, the median of a
  straightened frame, is deprecated);
- :func:`find_trace`: the object's centre along the dispersion;
- :func:`extract_boxcar`, :func:`extract_optimal`: the spectrum on the native
  pixels with its variance and mask; :func:`rebin` puts it on a linear
  wavelength grid (:func:`slitkit.rebin2dspec`); :func:`extract`, the old
  fixed box rebinned from the frame, stays for its callers;
- :func:`smooth`: the spectrum at a lower resolution (:func:`slitkit.vk_gsmooth`).

The modules: :mod:`.geometry` (:func:`wavelength`, :func:`pixel_of`,
:func:`straighten`, :func:`wavelength_maps`), :mod:`.sky` (:func:`fit_sky`,
:func:`sky_model`), :mod:`.trace` (:func:`find_trace`), :mod:`.extract`
(:func:`extract_boxcar`, :func:`extract_optimal`, :func:`rebin`,
:func:`extract`, :func:`smooth`); this package hands their names on.
"""

from .extract import Extraction, Spectrum, extract, extract_boxcar, extract_optimal, rebin, smooth
from . import orientation
from .geometry import WavelengthMap, pixel_of, straighten, wavelength, wavelength_map, wavelength_maps
from .sky import SkyFit, fit_sky, sky_model
from .trace import Trace, find_trace
from .tilt import TiltSolution, measure_tilt, plot_tilt

__all__ = ["measure_tilt", "TiltSolution", "plot_tilt", "wavelength", "pixel_of", "straighten", "wavelength_map",
           "WavelengthMap", "wavelength_maps", "fit_sky", "SkyFit", "find_trace", "Trace",
           "extract_boxcar", "extract_optimal", "Extraction", "rebin", "Spectrum", "sky_model",
           "extract", "smooth", "orientation"]
