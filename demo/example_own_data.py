#!/usr/bin/python3
"""Reduce your own night of long-slit frames with one Python call.

Replace the file lists below with your own raw FITS files (the headers give
GAIN, RDNOISE, BIASSEC, TRIMSEC or DATASEC, SATURATE and DISPAXIS where your
instrument writes them) and the set-up with yours. Run with the library
built and the package on the path, e.g.:

  make build
  SLITKIT_LIB=build/libslitkit.so PYTHONPATH=python:demo /usr/bin/python3 demo/example_own_data.py

The same reduction as a command:

  slitkit reduce --bias my-night/raw/bias_*.fits --flat my-night/raw/flat_*.fits \\
      --arc my-night/raw/arc_001.fits --lines /usr/lib/iraf/noao/lib/linelists/henear.dat \\
      --center 6290 --dispersion 1.25 --science my-night/raw/sci_*.fits -o my-spectrum.fits
"""
import glob

import night
from slitkit.reduce import reduce_night
from slitkit.spectrum import write_spectrum

# Stand-ins for your files: a synthetic night written as raw FITS.
night.write_night(night.make_night("demo", seed=1), "my-night/raw")

r = reduce_night(
    sorted(glob.glob("my-night/raw/bias_*.fits")),
    sorted(glob.glob("my-night/raw/flat_*.fits")),
    sorted(glob.glob("my-night/raw/arc_*.fits")),
    sorted(glob.glob("my-night/raw/sci_*.fits")),
    "/usr/lib/iraf/noao/lib/linelists/henear.dat",
    center=6290.0,
    dispersion=1.25,
)  # A at the middle, A per pixel
print("wavelength solution:", r.solution)
print(f"trace: FWHM {r.trace.fwhm:.2f} px, rms {r.trace.rms:.3f} px; sky fit rms {r.sky.rms:.2f}")
write_spectrum("my-spectrum.fits", r.spectrum, header=r.header, overwrite=True)
print("wrote my-spectrum.fits (specutils' Spectrum1D.read reads it)")
