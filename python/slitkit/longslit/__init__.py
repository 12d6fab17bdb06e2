"""Reduction steps of a long-slit spectrum, on numpy arrays.

Orientation: one rule for every function here (:mod:`.orientation`):
``dispersion_axis`` 1 when the wavelength runs along NAXIS1 (numpy's last
axis, ``img[y, x]``), 2 along NAXIS2 (``img[x, y]``), from the header's
``DISPAXIS`` where there is one, else the argument, else 1; products come
back in the input's orientation.

The slit's tilt: raw pixel (x along the dispersion, y along the slit) holds
spectral pixel ``x + offset(x, y)``, the offset 0 on the reference row
(the slit's centre by default), the row on which the 1-d wavelength solution
applies. :func:`measure_tilt` measures it from an arc (or the sky lines of
a science frame) as a :class:`TiltSolution`. A wavelength solution is a
:class:`slitkit.wavesol.WavelengthSolution` of the spectral pixel x (the
``(z, d, q, c)`` tuple of the cubic ``((z + d*x) + q*x*x) + c*x*x*x`` these
functions took before still works, with a ``DeprecationWarning``).

The steps, each a documented function calling the package's public
functions:

- :func:`measure_tilt`: the tilt from the arc's lines, with its RMS and the
  lines used; :func:`plot_tilt` the figure to check it;
- :func:`straighten`: the frame on the straight grid (:func:`slitkit.rectify`);
  the wavelength solution of its rows comes from :mod:`slitkit.wavesol`
  (the arc's lines, a grid search, identification and a fit);
- :func:`wavelength_map`: the wavelength of every pixel's centre and of its
  edges along the dispersion (:func:`slitkit.invert_arc`);
  :func:`wavelength_maps` is the same for a row-offset map with the rows
  along the dispersion, returning the straight grid too;
- :func:`fit_sky`: the sky fitted to the sky pixels at their own
  wavelengths on the unrectified frame, smooth along the slit, with its
  variance;
- :func:`find_trace`: the object found along the slit and its centre
  fitted along the dispersion;
- :func:`extract_boxcar`, :func:`extract_optimal`: the spectrum on the
  native pixels with its variance and mask; :func:`rebin` puts it on a
  linear wavelength grid (:func:`slitkit.rebin2dspec`);
- :func:`sky_model` (deprecated for :func:`fit_sky`): the median sky of each
  spectral row of a straightened frame, back on the raw frame;
- :func:`extract`: the sky-subtracted object pixels rebinned with their
  variance onto a uniform wavelength grid (the older fixed box);
- :func:`smooth`: the spectrum at a lower resolution (:func:`slitkit.vk_gsmooth`).

:func:`sky_model` and :func:`extract` take frames with the rows along the
dispersion; the other steps follow the orientation rule. The CCD
preparation of raw frames (overscan, trimming, bias, flat, saturation,
variance) is :mod:`slitkit.ccd`; the whole night in one call is
:func:`slitkit.reduce.reduce_night`.

The modules: :mod:`.orientation` (the rule), :mod:`.tilt`
(:func:`measure_tilt`, :class:`TiltSolution`, :func:`plot_tilt`),
:mod:`.geometry` (:func:`wavelength`, :func:`pixel_of`, :func:`straighten`,
:func:`wavelength_map`, :func:`wavelength_maps`), :mod:`.sky`
(:func:`fit_sky`, :func:`sky_model`), :mod:`.trace` (:func:`find_trace`),
:mod:`.extract` (:func:`extract_boxcar`, :func:`extract_optimal`,
:func:`rebin`, :func:`extract`, :func:`smooth`); this package hands their
names on.
"""

from .extract import Extraction, Spectrum, extract, extract_boxcar, extract_optimal, rebin, smooth
from . import orientation
from .geometry import WavelengthMap, pixel_of, straighten, wavelength, wavelength_map, wavelength_maps
from .sky import SkyFit, fit_sky, sky_model
from .tilt import TiltSolution, measure_tilt, plot_tilt
from .trace import Trace, find_trace

__all__ = [
    "measure_tilt",
    "TiltSolution",
    "plot_tilt",
    "wavelength",
    "pixel_of",
    "straighten",
    "wavelength_map",
    "WavelengthMap",
    "wavelength_maps",
    "fit_sky",
    "SkyFit",
    "find_trace",
    "Trace",
    "extract_boxcar",
    "extract_optimal",
    "Extraction",
    "rebin",
    "Spectrum",
    "sky_model",
    "extract",
    "smooth",
    "orientation",
]
