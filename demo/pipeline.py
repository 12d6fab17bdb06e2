"""The demo's night, reduced as a user reduces one, and measured against
its truth.

1. :func:`write_raw`: a synthetic night of one of ``night.INSTRUMENTS``
   (bias frames, flats, an arc and science exposures with cosmic rays, in
   the instrument's own orientation and converter format) written as raw
   FITS files.
2. :func:`reduce`: ``slitkit reduce`` run on those files as a command, with
   the rough set-up a user knows (the wavelength at the middle of the
   detector and the dispersion, rounded), writing the spectrum and the
   products. Nothing of the truth enters the reduction.
3. :func:`compare`: the products against the truth: the wavelength of
   every pixel, the trace, the spectrum (its flux, and its uncertainty as
   the scatter about the truth in the continuum and at the sky's bright
   lines), the optimal extraction's S/N against the boxcar's.
"""

import os
import subprocess
import sys
import time

import numpy as np

import arc_lamp
import night

__all__ = ["write_raw", "setup_of", "reduce", "compare"]


def write_raw(folder, instrument="demo", seed=20240, source="bright"):
    """A synthetic night written as raw FITS files into ``folder/raw``.

    Returns ``(night, paths)`` (paths by kind, as ``night.write_night``)."""
    n = night.make_night(instrument, seed=seed, source=source)
    paths = night.write_night(n, os.path.join(folder, "raw"))
    return n, paths


def setup_of(instrument):
    """What an observer knows of the set-up: the wavelength at the middle of
    the detector to 10 A and the dispersion to 0.05 A per pixel (from the
    instrument's manual, not from this night's truth)."""
    ins = night.INSTRUMENTS[instrument] if isinstance(instrument, str) else instrument
    centre = float(arc_lamp.evaluate(ins.solution, 0.5 * (ins.nspec - 1)))
    return round(centre, -1), round(ins.dispersion / 0.05) * 0.05


def reduce(paths, folder, instrument="demo", extraction="optimal", quiet=False):
    """Run ``slitkit reduce`` on the raw files, as a command.

    Writes ``folder/spectrum_<extraction>.fits`` and, for the optimal
    extraction, the products into ``folder/products``. Returns ``(status,
    seconds, spectrum path, stderr text)``."""
    ins = night.INSTRUMENTS[instrument] if isinstance(instrument, str) else instrument
    centre, dispersion = setup_of(ins)
    out = os.path.join(folder, f"spectrum_{extraction}.fits")
    argv = [
        sys.executable,
        "-m",
        "slitkit",
        "reduce",
        "--bias",
        *paths["bias"],
        "--flat",
        *paths["flat"],
        "--arc",
        *paths["arc"],
        "--lines",
        arc_lamp.linelist_path(ins.lamp),
        "--center",
        f"{centre:g}",
        "--dispersion",
        f"{dispersion:g}",
        "--science",
        *paths["science"],
        "-o",
        out,
        "--overwrite",
        "--extraction",
        extraction,
    ]
    if extraction == "optimal":
        argv += ["--products", os.path.join(folder, "products")]
    if quiet:
        argv.append("--quiet")
    t0 = time.perf_counter()
    done = subprocess.run(argv, stderr=subprocess.PIPE, text=True)
    if not quiet and done.stderr:
        sys.stderr.write(done.stderr)
    return done.returncode, time.perf_counter() - t0, out, done.stderr


def _true_flux(truth, lower, upper):
    """The mean exposure's object flux between each pair of wavelengths."""
    lo, hi = np.minimum(lower, upper), np.maximum(lower, upper)
    g = np.linspace(lo.min() - 5.0, hi.max() + 5.0, 200001)
    f = np.mean([truth.object_flux(g, k) for k in range(truth.transparency.size)], axis=0)
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (f[1:] + f[:-1]) * np.diff(g))])
    return np.interp(hi, g, cum) - np.interp(lo, g, cum)


def _sky_regions(truth, wavelength):
    """Continuum bins (the sky's lines below a tenth of its continuum) and
    bins at the sky's bright lines (above three times the continuum), from
    the truth's sky on the reference row, at the bins' wavelengths."""
    lam = np.asarray(truth.wavelength)
    axis = truth.instrument.dispaxis
    ref = lam[truth.reference_row] if axis == 1 else lam[:, truth.reference_row]
    order = np.argsort(ref)
    sky = np.interp(wavelength, ref[order], truth.sky_counts.mean(axis=0)[order])
    cont = np.interp(wavelength, ref[order], truth.sky_continuum_counts.mean(axis=0)[order])
    return (sky - cont) < 0.1 * cont, (sky - cont) > 3.0 * cont


def compare(n, folder):
    """The products of ``folder`` against the night's truth.

    Returns a dict: ``wavemap_rms`` and ``wavemap_max`` (A, every pixel of
    the trimmed frame), ``trace_max`` (px), for each extraction found
    (``optimal``, ``boxcar``): ``ratio`` (summed flux over the true flux in
    the continuum), ``chi_continuum`` and ``chi_lines`` (the rms of (flux -
    truth) / uncertainty), ``sn`` (median S/N per bin), ``masked``; and
    the arrays the figures draw."""
    from astropy.io import fits
    from slitkit.spectrum import read_spectrum

    tr = n.truth
    out = {}
    prod = os.path.join(folder, "products")
    with fits.open(os.path.join(prod, "wavemap.fits")) as h:
        wmap = np.asarray(h[0].data, dtype=np.float64)
    d = wmap - tr.wavelength
    out["wavemap_rms"] = float(np.sqrt(np.mean(d**2)))
    out["wavemap_max"] = float(np.max(np.abs(d)))
    with fits.open(os.path.join(prod, "trace.fits")) as h:
        centre = np.asarray(h[1].data["centre"], dtype=np.float64)
    out["trace_max"] = float(np.max(np.abs(centre - tr.trace)))
    out["trace"] = centre
    for method in ("optimal", "boxcar"):
        path = os.path.join(folder, f"spectrum_{method}.fits")
        if not os.path.exists(path):
            continue
        s = read_spectrum(path)
        wave = s.spectral_axis.value
        edges = np.concatenate(
            [
                [wave[0] - 0.5 * (wave[1] - wave[0])],
                0.5 * (wave[1:] + wave[:-1]),
                [wave[-1] + 0.5 * (wave[-1] - wave[-2])],
            ]
        )
        true = _true_flux(tr, edges[:-1], edges[1:])
        good = ~s.mask
        err = s.uncertainty.array
        chi = (s.flux.value - true) / err
        quiet, lines = _sky_regions(tr, wave)
        quiet &= good
        lines &= good
        out[method] = {
            "ratio": float(s.flux.value[quiet].sum() / true[quiet].sum()),
            "chi_continuum": float(np.std(chi[quiet])),
            "chi_lines": float(np.sqrt(np.mean(chi[lines] ** 2))) if lines.any() else float("nan"),
            "sn": float(np.median(s.flux.value[quiet] / err[quiet])),
            "masked": int((~good).sum()),
            "wavelength": wave,
            "flux": s.flux.value,
            "error": err,
            "true": true,
            "mask": s.mask,
            "lines": lines,
        }
    return out
