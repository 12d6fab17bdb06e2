#!/usr/bin/python3
"""Long-slit geometry and CCD preparation on a night of a 4k instrument.

The night is demo/night.py's "thar4k": 4096 + 32 overscan columns x 600 rows,
2 x 2 binned, 16-bit with BZERO, a Th-Ar arc with the slit tilted and curved
by a few pixels, 5 bias frames, 5 flats and 3 exposures, written as raw FITS
into a temporary folder (removed at the end). Timed, each the median of
--repeats runs, on one thread (the BLAS thread pools are held to one thread
before numpy is imported):

- slitkit.longslit.measure_tilt on the arc, prepared (overscan subtracted and
  trimmed) beforehand, and from the raw FITS file; its offset map against the
  night's truth;
- slitkit.longslit.wavelength_map of the trimmed frame;
- the CCD preparation of the night with slitkit.ccd (master bias and master
  flat with slitkit.combine, the flat normalised along the dispersion, the
  arc and the exposures prepared with their variance), against the same steps
  with ccdproc's own functions on the same files (subtract_overscan,
  trim_image, create_deviation, combine, subtract_bias, flat_correct;
  ccdproc has no long-slit flat normalisation, so its flat is divided by its
  mean as flat_correct does by default).

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/longslit_bench.py [--repeats N] [--out FILE]

`make bench` runs it. The machine may be shared: compare ratios from one run.
"""

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "demo"))
sys.path.insert(0, HERE)

import arc_lamp  # noqa: E402
import machine  # noqa: E402
import night  # noqa: E402
from peers import machine_facts  # noqa: E402

import slitkit  # noqa: E402
from slitkit import ccd, longslit  # noqa: E402
from slitkit.wavesol import WavelengthSolution  # noqa: E402


def median_time(fn, repeats):
    times, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def slitkit_night(paths):
    bias = ccd.master_bias(paths["bias"])
    flat = ccd.master_flat(paths["flat"], bias=bias)
    frames = [ccd.prepare(p, bias=bias, flat=flat) for p in paths["arc"] + paths["science"]]
    return bias, flat, frames


def ccdproc_night(paths):
    import astropy.units as u
    import ccdproc
    from astropy.modeling import models
    from astropy.nddata import CCDData
    from astropy.stats import mad_std

    def basic(path):
        raw = CCDData.read(path)
        hdr = raw.header
        out = ccdproc.subtract_overscan(
            raw, fits_section=hdr["BIASSEC"], median=True, overscan_axis=1, model=models.Polynomial1D(1)
        )
        out = ccdproc.trim_image(out, fits_section=hdr["TRIMSEC"])
        return ccdproc.create_deviation(
            out,
            gain=hdr["GAIN"] * u.electron / u.adu,
            readnoise=hdr["RDNOISE"] * u.electron,
            disregard_nan=True,
        )

    # clipped about the median by the median absolute deviation, as slitkit clips
    clip = dict(
        method="average",
        sigma_clip=True,
        sigma_clip_low_thresh=3,
        sigma_clip_high_thresh=3,
        sigma_clip_func=np.ma.median,
        sigma_clip_dev_func=mad_std,
    )
    bias = ccdproc.combine([basic(p) for p in paths["bias"]], **clip)
    flats = [ccdproc.subtract_bias(basic(p), bias) for p in paths["flat"]]
    flat = ccdproc.combine(flats, scale=lambda a: 1.0 / np.ma.median(a), **clip)
    frames = [
        ccdproc.flat_correct(ccdproc.subtract_bias(basic(p), bias), flat)
        for p in paths["arc"] + paths["science"]
    ]
    return bias, flat, frames


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=3, help="runs per timing (default 3)")
    ap.add_argument("--out", metavar="FILE", help="also write the report into FILE")
    args = ap.parse_args()
    if not os.path.isdir(arc_lamp.LINELISTS):
        sys.exit(
            f"longslit_bench: {arc_lamp.LINELISTS} is missing; scripts/install-deps bench "
            f"installs iraf-noao"
        )
    done = machine.tee_stdout(args.out) if args.out else (lambda: None)
    ins = night.INSTRUMENTS["thar4k"]
    n = night.make_night(ins, seed=20261221, n_bias=5, n_flat=5, n_science=3, keep_expected=False)
    tmp = tempfile.mkdtemp(prefix="slitkit-longslit-bench-")
    try:
        paths = night.write_night(n, tmp)
        ny, nx = ins.raw_shape
        print(
            f"long-slit benchmark: night of {ins.name}, raw frames {nx} x {ny} (NAXIS1 x NAXIS2, "
            f"{ins.overscan} overscan columns), {ins.dtype}, dispersion along NAXIS1, "
            f"{ins.lamp} arc; 5 bias, 5 flats, 1 arc, 3 exposures"
        )
        for k, v in machine_facts(slitkit.library_path()):
            print(f"  {k}: {v}")
        print(f"  median of {args.repeats} runs, one thread:")
        arc = ccd.prepare(paths["arc"][0], variance=False)
        t_tilt, tilt = median_time(lambda: longslit.measure_tilt(arc), args.repeats)
        t_file, _ = median_time(lambda: longslit.measure_tilt(paths["arc"][0]), args.repeats)
        ref = longslit.measure_tilt(arc, reference_row=n.truth.reference_row)
        err = ref.offsets() - n.truth.offset
        print(
            f"    measure_tilt, prepared {arc.shape[1]} x {arc.shape[0]} arc   "
            f"{t_tilt * 1e3:8.1f} ms   ({int(tilt.lines['used'].sum())} lines, "
            f"{int(tilt.traces['used'].sum())} positions, degree {tilt.degree}, rms "
            f"{tilt.rms:.3g} px)"
        )
        print(f"    measure_tilt, from the raw FITS file       {t_file * 1e3:8.1f} ms")
        print(
            f"      offset map against the truth: rms {np.sqrt(np.mean(err ** 2)):.4f} px, "
            f"max {np.max(np.abs(err)):.4f} px"
        )
        sol = WavelengthSolution(n.truth.solution, ins.nspec)
        t_map, wmap = median_time(lambda: longslit.wavelength_map(ref, sol), args.repeats)
        x = np.arange(ins.nspec, dtype=np.float64)[None, :]
        dw = (wmap.centre - n.truth.wavelength) / np.abs(sol.dispersion(x + n.truth.offset))
        print(
            f"    wavelength_map (centres and edges)         {t_map * 1e3:8.1f} ms   (against "
            f"the truth: rms {np.sqrt(np.mean(dw ** 2)):.4f} px)"
        )
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_sk, (b1, f1, fr1) = median_time(lambda: slitkit_night(paths), args.repeats)
            t_cp, (b2, f2, fr2) = median_time(lambda: ccdproc_night(paths), args.repeats)
        print(f"    CCD preparation of the night, slitkit.ccd  {t_sk:8.2f} s")
        print(
            f"    the same steps with ccdproc's functions    {t_cp:8.2f} s   "
            f"(ccdproc / slitkit = {t_cp / t_sk:.2f})"
        )
        img = n.truth.bias_image[n.truth.data_slices]
        pattern = img - img.mean(axis=1, keepdims=True)
        rms = [float(np.std(np.asarray(b.data) - pattern)) for b in (b1, b2)]
        expect = ins.read_noise / ins.gain / np.sqrt(len(paths["bias"]))
        print(
            f"      master bias against the truth's fixed pattern: slitkit {rms[0]:.3f} ADU rms, "
            f"ccdproc {rms[1]:.3f} (read noise over sqrt(5): {expect:.3f})"
        )
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    done()


if __name__ == "__main__":
    main()
