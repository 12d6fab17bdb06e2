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
- :func:`sky_model`: the sky of each spectral row, back on the raw frame;
- :func:`extract`: the sky-subtracted object pixels rebinned with their
  variance onto a uniform wavelength grid (:func:`slitkit.rebin2dspec`);
- :func:`smooth`: the spectrum at a lower resolution (:func:`slitkit.vk_gsmooth`).

:func:`sky_model` and :func:`extract` take frames with the rows along the
dispersion. The CCD preparation of raw frames (overscan, trimming, bias,
flat, saturation, variance) is :mod:`slitkit.ccd`.

The modules: :mod:`.orientation` (the rule), :mod:`.tilt`
(:func:`measure_tilt`, :class:`TiltSolution`, :func:`plot_tilt`),
:mod:`.geometry` (:func:`wavelength`, :func:`pixel_of`, :func:`straighten`,
:func:`wavelength_map`, :func:`wavelength_maps`), :mod:`.sky`
(:func:`sky_model`), :mod:`.extract` (:func:`extract`, :func:`smooth`); this
package hands their names on.
"""

from .extract import extract, smooth
from . import orientation
from .geometry import (WavelengthMap, pixel_of, straighten, wavelength, wavelength_map,
                       wavelength_maps)
from .sky import sky_model
from .tilt import TiltSolution, measure_tilt, plot_tilt

__all__ = ["measure_tilt", "TiltSolution", "plot_tilt", "wavelength", "pixel_of", "straighten",
           "wavelength_map", "WavelengthMap", "wavelength_maps", "sky_model", "extract", "smooth",
           "orientation"]
