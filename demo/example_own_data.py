#!/usr/bin/python3
"""Reduce your own arrays with the demo's pipeline.

Replace the synthetic arrays below with your own (numpy arrays in memory, or
np.load of .npy files); the pipeline needs nothing else. Run with the library
built and the package on the path, e.g.:

  make build
  SLITKIT_LIB=build/libslitkit.so PYTHONPATH=python:demo /usr/bin/python3 demo/example_own_data.py
"""
import numpy as np

import pipeline

# Stand-ins for your data: here they come from the synthetic generator.
synthetic = pipeline.make_dataset(seed=1, size="small")
frames = synthetic.frames  # (nexp, nrow, ncol) counts; rows along the dispersion
arc = synthetic.arc  # (nrow, ncol) arc-lamp frame (its lines give the tilt), or (nrow,) straight
nrow, ncol = frames.shape[1:]

data = pipeline.Dataset(
    frames=frames, arc=arc,
    # the lamp's laboratory list (wavelength first, '#' comments), e.g. one of iraf-noao's
    lines="/usr/lib/iraf/noao/lib/linelists/henear.dat",
    gain=1.6, rn=4.5,  # electrons per count, read noise in electrons
    guess=(5010.0, 2.5, 7e-5),  # rough zero point, linear, quadratic of wavelength(x)
    halfwidth=(100.0, 0.025, 9.5e-5),  # half-ranges of the search grid
    cubic=synthetic.cubic,  # cubic coefficient held during the search (0 when unknown)
    grid=(64, 64, 16),
    aperture=(9, 19),  # first and last object column
    sky=np.r_[2:6, 24:30],  # sky columns
)
# The frames are written as raw FITS files into my-night/raw/ (16-bit when
# they hold whole counts, else 32-bit float), then reduced from there; the
# products (combined.fits, rectified.fits, wavesol.json, spectrum.fits) land
# in my-night/.
res = pipeline.reduce(data, "my-night")
print("wavelength solution:", res["solution"])
np.save("my_spectrum.npy", np.stack([res["bin_centres"], res["flux"], res["flux_var"]]))
print("wrote my_spectrum.npy (wavelength, flux, variance)")
