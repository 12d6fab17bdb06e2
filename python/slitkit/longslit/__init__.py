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
- :func:`sky_model`: the sky of each spectral row, back on the raw frame;
- :func:`extract`: the sky-subtracted object pixels rebinned with their
  variance onto a uniform wavelength grid (:func:`slitkit.rebin2dspec`);
- :func:`smooth`: the spectrum at a lower resolution (:func:`slitkit.vk_gsmooth`).

The modules: :mod:`.geometry` (:func:`wavelength`, :func:`pixel_of`,
:func:`straighten`, :func:`wavelength_maps`), :mod:`.sky` (:func:`sky_model`),
:mod:`.extract` (:func:`extract`, :func:`smooth`); this package hands their
names on.
"""

from .extract import extract, smooth
from .geometry import pixel_of, straighten, wavelength, wavelength_maps
from .sky import sky_model

__all__ = ["wavelength", "pixel_of", "straighten", "wavelength_maps", "sky_model", "extract",
           "smooth"]
