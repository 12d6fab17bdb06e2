"""A slit-spectroscopy night, from raw FITS exposures to a calibrated spectrum.

Two halves, usable separately:

- `make_dataset(seed, size)` builds a synthetic but realistic night in
  memory: several exposures of a 2-d spectrum (sky lines, an object trace,
  gain and read noise, cosmic-ray hits, a tilted slit)
  in whole counts of a 16-bit converter, a bad-pixel mask, an arc-lamp frame
  drawn through a known wavelength solution from the He-Ne-Ar list of Debian's
  iraf-noao package (`arc_lamp.demo_arc`: faint, unlisted and blended lines),
  and the truth behind it all. `write_night` writes them as raw
  FITS files (16-bit unsigned with BZERO, GAIN, RDNOISE, EXPTIME, OBJECT,
  DATE-OBS), as a telescope would.
- `reduce(data, output)` reduces those files as a user would, with the
  `slitkit` command line and the package's public functions: `slitkit
  combine` (the masked clipped median, with the bad-pixel mask), then
  `slitkit.longslit`: straighten the frames; `slitkit.wavesol`: find the arc's
  lines, search, identify and fit the wavelength solution; `slitkit.longslit`
  again: map it back onto the raw frame, rebin the object's pixels with
  their variance onto a uniform wavelength grid, smooth the result. It
  writes FITS products beside the raw folder: the combined frame with its
  mask, the rectified frame, the wavelength solution (JSON) and the
  extracted spectrum with the solution in its header.

Frames are numpy images `img[row, col]`: rows run along the dispersion (the
spectral pixel x of the wavelength solution is the row of the straightened
frame), columns along the slit. The tilt is measured from the arc
(`slitkit.longslit.measure_tilt`), a per-pixel row offset `shift`: the
content of raw pixel (row j, column i) belongs to spectral pixel
j + shift[j, i]. Your own data enter through `Dataset` (see
demo/example_own_data.py).
"""

import dataclasses
import datetime
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from typing import Optional

import numpy as np

import slitkit
from slitkit import longslit, wavesol

import arc_lamp

# Sizes of the synthetic data set: exposures, spectral rows, slit columns.
SIZES = {
    "small": (5, 1024, 32),
    "default": (7, 2048, 96),
    "large": (15, 4096, 256),
}


@dataclasses.dataclass
class Truth:
    """What the synthetic data were made from."""
    solution: tuple  # (zero point, linear, quadratic, cubic) of wavelength(x)
    model: np.ndarray  # noise-free raw frame (counts)
    cosmic: np.ndarray  # bool, per exposure: pixels hit by a cosmic ray
    object_spectrum: object  # callable: counts per Angstrom in the aperture at wavelength
    shift: Optional[np.ndarray] = None  # (nrow, ncol) row offsets of the tilt the frames were made with


@dataclasses.dataclass
class Dataset:
    """Inputs of the reduction.

    frames: (nexp, nrow, ncol) exposures in counts; arc: (nrow, ncol) arc frame,
    whose lines give the slit's tilt, or (nrow,) arc spectrum already straight;
    reference_row: the slit column where the measured row offset is 0 (default
    the slit's centre); lines: the lamp's laboratory line list, a file in the format of
    iraf-noao's lists (read by slitkit.wavesol.read_linelist) or wavelengths;
    gain (e-/count) and rn (e-); guess: rough (zero point, linear, quadratic)
    of the solution; cubic: the cubic coefficient the search holds;
    halfwidth: half-ranges of the grid around guess;
    aperture: (first, last) object columns, inclusive; sky: sky columns;
    bad: optional uint8 mask of known bad pixels (nonzero = bad), (nrow, ncol)
    for every exposure or shaped like frames.
    """
    frames: np.ndarray
    arc: np.ndarray
    lines: object
    gain: float
    rn: float
    guess: tuple
    cubic: float
    halfwidth: tuple
    aperture: tuple
    sky: np.ndarray
    bad: Optional[np.ndarray] = None
    grid: tuple = (64, 64, 16)
    truth: Optional[Truth] = None
    reference_row: Optional[float] = None


# ---------------------------------------------------------------------------
# Synthetic data


def _solution(coefficients, npix):
    """A wavelength solution as slitkit.longslit takes it, from the demo's
    coefficients (the truth and the grid nodes are tuples, constant term
    first); a WavelengthSolution is passed on as it is."""
    if isinstance(coefficients, wavesol.WavelengthSolution):
        return coefficients
    return wavesol.WavelengthSolution(coefficients, npix)


def wavelength(solution, x):
    """longslit.wavelength of a solution or of its coefficients."""
    return longslit.wavelength(_solution(solution, np.size(x)), x)


def _pixel_of(solution, lam, npix):
    return longslit.pixel_of(_solution(solution, npix), lam, npix)


def make_dataset(seed=20240, size="default", nexp=None):
    """A synthetic slit-spectroscopy data set from a fixed seed."""
    n_exp, nrow, ncol = SIZES[size]
    if nexp is not None:
        n_exp = int(nexp)
    rng = np.random.default_rng(seed)
    gain, rn = 1.6, 4.5

    # The arc lamp through the wavelength solution of the straightened frame,
    # spanning ~5000-7620 A, and the search a user would start from: a rough
    # guess a few grid steps off the truth.
    lamp, lines_path, guess, halfwidth, cubic = arc_lamp.demo_arc(nrow, seed=seed)
    solution = tuple(float(c) for c in lamp.solution)
    disp = lambda x: solution[1] + 2 * solution[2] * x + 3 * solution[3] * x * x

    # Tilted slit: the row offset grows across the slit and bends slightly
    # along the dispersion.
    rows = np.arange(nrow, dtype=np.float64)[:, None]
    cols = np.arange(ncol, dtype=np.float64)[None, :]
    tilt = 4.0 / ncol  # rows per column: 4 rows from one side of the slit to the other
    shift = tilt * (cols - ncol / 2) * (1.0 + 0.15 * (rows - nrow / 2) / nrow) + 0.0 * rows
    u = rows + shift  # spectral pixel of each raw pixel

    def lines_image(lams, amps, width):
        img = np.zeros((nrow, ncol))
        for lam, amp in zip(lams, amps):
            x = _pixel_of(solution, lam, nrow)
            if np.isfinite(x):
                img += amp * np.exp(-0.5 * ((u - x) / width) ** 2)
        return img

    # Sky: a faint continuum and emission lines, uniform along the slit.
    sky_lams = np.sort(rng.uniform(5000.0, 7600.0, 28))
    sky_amps = 10 ** rng.uniform(1.5, 3.3, sky_lams.size)
    sky = 40.0 + lines_image(sky_lams, sky_amps, 1.1)

    # Object: a smooth continuum with absorption features, on a trace near
    # the slit centre with a Gaussian profile across the columns.
    centre, prof_sigma = 0.45 * ncol, max(1.5, ncol / 40)
    profile = np.exp(-0.5 * ((np.arange(ncol) - centre) / prof_sigma) ** 2)
    profile /= profile.sum()
    feats = [(5175.0, 0.35, 6.0), (5890.0, 0.5, 4.0), (6563.0, 0.6, 5.0), (7200.0, 0.25, 20.0)]

    def obj_per_pixel(lam):
        f = 6000.0 * (1.0 + 0.4 * np.sin((lam - 5000.0) / 700.0))
        for c, depth, w in feats:
            f = f * (1.0 - depth * np.exp(-0.5 * ((lam - c) / w) ** 2))
        return f  # counts per spectral pixel, summed over the slit

    lam_raw = wavelength(solution, u)
    obj = obj_per_pixel(lam_raw) * profile[None, :]
    model = sky + obj

    # Arc lamp: the lamp's lines (listed, unlisted, close pairs) and
    # background, tilted like the sky. The lines are scaled so that in the
    # median of the central half of the columns, which the wavelength step
    # takes, their heights stand to the noise as in the lamp's spectrum: the
    # faint third of the listed lines stays below the detection limit.
    ncentral = ncol - 2 * (ncol // 4)
    frame_noise = math.sqrt(lamp.background.mean() / gain + (rn / gain) ** 2)
    scale = frame_noise / lamp.noise * math.sqrt(math.pi / (2 * ncentral))
    arc_model = np.interp(u, np.arange(nrow), lamp.background)
    arc_sigma = lamp.fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    for x0, height in zip(lamp.positions, lamp.heights):
        near = np.abs(u - x0) < 8.0 * arc_sigma
        arc_model[near] += scale * height * np.exp(-0.5 * ((u[near] - x0) / arc_sigma) ** 2)

    def adc(counts):
        """Whole counts of a 16-bit converter, as float32."""
        return np.clip(np.rint(counts), 0, 65535).astype(np.float32)

    def expose(m):
        electrons = rng.poisson(np.clip(m, 0, None) * gain).astype(np.float64)
        return (electrons + rng.normal(0.0, rn, m.shape)) / gain

    frames = np.empty((n_exp, nrow, ncol), dtype=np.float32)
    cosmic = np.zeros(frames.shape, dtype=bool)
    for k in range(n_exp):
        img = expose(model)
        # Cosmic rays: short tracks of one to three pixels, a few hundred to
        # tens of thousands of counts.
        nhit = int(0.002 * nrow * ncol)
        r0 = rng.integers(0, nrow, nhit)
        c0 = rng.integers(0, ncol, nhit)
        length = rng.integers(1, 4, nhit)
        dr, dc = rng.integers(-1, 2, nhit), rng.integers(-1, 2, nhit)
        for h in range(nhit):
            amp = rng.uniform(300.0, 30000.0)
            for s in range(length[h]):
                r = min(max(r0[h] + s * dr[h], 0), nrow - 1)
                c = min(max(c0[h] + s * dc[h], 0), ncol - 1)
                img[r, c] += amp * rng.uniform(0.5, 1.0)
                cosmic[k, r, c] = True
        frames[k] = img
    arc = adc(expose(arc_model))

    # A known hot column segment in one exposure, flagged in the bad-pixel mask.
    # A hot column segment of the detector, in every exposure, flagged in the
    # bad-pixel mask.
    bad = np.zeros((nrow, ncol), dtype=np.uint8)
    hot_col = int(0.8 * ncol)
    frames[:, nrow // 3: nrow // 3 + nrow // 8, hot_col] += 5000.0
    bad[nrow // 3: nrow // 3 + nrow // 8, hot_col] = 1
    frames = adc(frames)

    grid = (64, 64, 16)

    ap_half = int(math.ceil(3 * prof_sigma))
    aperture = (int(round(centre)) - ap_half, int(round(centre)) + ap_half)
    sky_cols = np.array([i for i in range(2, ncol - 2)
                         if abs(i - centre) > 5 * prof_sigma and i != hot_col])

    frac_ap = profile[aperture[0]:aperture[1] + 1].sum()

    def object_spectrum(lam):
        # counts per Angstrom inside the aperture
        x = _pixel_of(solution, lam, nrow)
        return obj_per_pixel(lam) * frac_ap / disp(x)

    truth = Truth(solution, model, cosmic, object_spectrum, shift)
    return Dataset(frames=frames, arc=arc, lines=lines_path,
                   gain=gain, rn=rn, guess=guess, cubic=cubic, halfwidth=halfwidth,
                   aperture=aperture, sky=sky_cols, bad=bad, grid=grid, truth=truth,
                   reference_row=ncol / 2)


# ---------------------------------------------------------------------------
# Progress


class Step:
    """Times one step; shows progress on stderr once it runs over a second."""

    def __init__(self, title, stream=None, quiet=False):
        self.title = title
        self.stream = stream or sys.stderr
        self.quiet = quiet
        self.fraction = None
        self.elapsed = 0.0
        self._stop = threading.Event()
        self._shown = False

    def _tick(self):
        tty = self.stream.isatty()
        last = -10.0
        while not self._stop.wait(0.25):
            t = time.perf_counter() - self.t0
            # a line a second on a terminal (rewritten in place), every two
            # seconds into a log
            if t < 1.0 or self.quiet or t - last < (0.5 if tty else 2.0):
                continue
            last = t
            frac = f" {100 * self.fraction:3.0f}%" if self.fraction is not None else ""
            end = "\r" if tty else "\n"
            self.stream.write(f"  ... {self.title}:{frac} {t:5.1f} s{end}")
            self.stream.flush()
            self._shown = True

    def __enter__(self):
        self.t0 = time.perf_counter()
        self._thread = threading.Thread(target=self._tick, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.elapsed = time.perf_counter() - self.t0
        self._stop.set()
        self._thread.join()
        if self._shown and self.stream.isatty():
            self.stream.write(" " * 60 + "\r")
        return False

    def progress(self, done, total):
        """A `progress(done, total)` callback for the package's functions."""
        self.fraction = done / total


def seconds(t):
    """A step's time with three significant digits: ms below a second."""
    return f"{t:.3g} s" if t >= 1.0 else f"{1000.0 * t:.3g} ms"


# ---------------------------------------------------------------------------
# The night as raw FITS files


def _whole_counts(a):
    a = np.asarray(a)
    return bool(np.all(np.isfinite(a)) and np.all(a == np.rint(a)) and a.min() >= 0
                and a.max() <= 65535)


def _raw_hdu(image, header):
    """A raw frame: 16-bit unsigned (stored with BZERO 32768) when it holds
    whole counts in range, else 32-bit float."""
    from astropy.io import fits
    data = image.astype(np.uint16) if _whole_counts(image) else image.astype(np.float32)
    hdu = fits.PrimaryHDU(data)
    for k, v in header.items():
        hdu.header[k] = v
    return hdu


def write_night(data, rawdir, *, exptime=600.0, start="2026-03-14T21:30:00", obj="SYNTH-1"):
    """Write the exposures, the bad-pixel mask and the arc as raw FITS files.

    Returns the paths: ``{"frames": [...], "bpm": path or None, "arc": path}``.
    A 2-d `data.bad` becomes ``bpm.fits`` (for every exposure); a per-exposure
    mask goes into each exposure's file as its ``MASK`` HDU.
    """
    from astropy.io import fits
    os.makedirs(rawdir, exist_ok=True)
    t0 = datetime.datetime.fromisoformat(start)
    common = {"GAIN": (data.gain, "electrons per count"), "RDNOISE": (data.rn, "read noise, electrons"),
              "BUNIT": "adu"}
    bad = None if data.bad is None else np.asarray(data.bad)
    paths = []
    for k, img in enumerate(data.frames):
        when = t0 + datetime.timedelta(seconds=k * (exptime + 90.0))
        hdr = dict(common, EXPTIME=(exptime, "seconds"), OBJECT=obj, IMAGETYP="object",
                   **{"DATE-OBS": when.isoformat(timespec="seconds")})
        hdus = [_raw_hdu(img, hdr)]
        if bad is not None and bad.ndim == 3:
            hdus.append(fits.ImageHDU((bad[k] != 0).astype(np.uint8), name="MASK"))
        p = os.path.join(rawdir, f"obj_{k + 1:03d}.fits")
        fits.HDUList(hdus).writeto(p, overwrite=True)
        paths.append(p)
    bpm = None
    if bad is not None and bad.ndim == 2:
        bpm = os.path.join(rawdir, "bpm.fits")
        h = fits.PrimaryHDU((bad != 0).astype(np.uint8))
        h.header["IMAGETYP"] = "bad pixel mask"
        h.writeto(bpm, overwrite=True)
    when = t0 + datetime.timedelta(seconds=len(paths) * (exptime + 90.0))
    arc = os.path.join(rawdir, "arc.fits")
    _raw_hdu(np.asarray(data.arc), dict(common, EXPTIME=(10.0, "seconds"), OBJECT="arc lamp",
                                         IMAGETYP="arc",
                                         **{"DATE-OBS": when.isoformat(timespec="seconds")})
             ).writeto(arc, overwrite=True)
    return {"frames": paths, "bpm": bpm, "arc": arc}


def run_command_line(argv, quiet=False):
    """Run `slitkit ARGS...` in a child process as a shell would (the package
    from this source tree); progress goes to stderr."""
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [pkg] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    cmd = [sys.executable, "-m", "slitkit"] + list(argv) + (["--quiet"] if quiet else [])
    r = subprocess.run(cmd, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"slitkit {argv[0]} failed with status {r.returncode}")
    return cmd


# ---------------------------------------------------------------------------
# The reduction


def reduce(data, output=None, *, report=print, quiet=False):
    """Write the night as raw FITS files into `output`/raw, reduce them, write
    the products into `output`; returns a dict of every product and number.
    Without `output` the files go to a temporary folder, removed at the end."""
    if output is None:
        with tempfile.TemporaryDirectory(prefix="slitkit-demo-") as tmp:
            return reduce(data, tmp, report=report, quiet=quiet)
    from astropy.io import fits
    from astropy.nddata import CCDData
    from astropy.wcs import FITSFixedWarning
    out = {}
    nexp, nrow, ncol = data.frames.shape
    timings = {}
    files = write_night(data, os.path.join(output, "raw"))
    out["files"] = files
    combined_path = os.path.join(output, "combined.fits")

    # 1. Combine: the masked clipped median through the command line (the
    #    product), and both clipped medians through the Python function.
    argv = ["combine", "-o", combined_path, "--overwrite", "--method", "sigmask", "--sigma", "3",
            "--maxiter", "10"] + (["--bad-pixel-mask", files["bpm"]] if files["bpm"] else [])
    with Step("combining", quiet=quiet) as st:
        cmd = run_command_line(argv + files["frames"], quiet=quiet)
        with warnings.catch_warnings():  # DATE-OBS gives an MJD-OBS; nothing to report
            warnings.simplefilter("ignore", FITSFixedWarning)
            combined = CCDData.read(combined_path)
        clip = slitkit.combine(files["frames"], "sigclip", sigma=3.0, maxiter=10).data
        again, rejected = slitkit.combine(files["frames"], "sigmask", sigma=3.0, maxiter=10,
                                          bad_pixel_mask=files["bpm"], return_rejections=True)
    timings["combine"] = st.elapsed
    masked = combined.data.astype(np.float32)
    mask = rejected.astype(np.uint8)
    out.update(combined=clip, combined_masked=masked, combined_mask=combined.mask, mask=mask,
               combined_path=combined_path)
    report(f"[1] combine {nexp} raw exposures of {nrow} x {ncol} "
           f"(slitkit combine --method sigmask, and slitkit.combine sigclip; 3 sigma, <= 10 passes): "
           f"{seconds(st.elapsed)}")
    report(f"    $ slitkit {' '.join(os.path.relpath(a, output) if os.path.isabs(a) else a for a in cmd[3:])}")
    same = np.array_equal(again.data.view(np.uint32), masked.view(np.uint32))
    report(f"    the command line's {os.path.basename(combined_path)} and the Python call agree bit for "
           f"bit: {'yes' if same else 'NO'}")
    entry = int(np.count_nonzero(data.bad)) * (nexp if np.ndim(data.bad) == 2 else 1) \
        if data.bad is not None else 0
    flagged = int(np.count_nonzero(mask))
    report(f"    mask: {entry} values flagged on entry (bad-pixel mask), {flagged - entry} more rejected "
           f"by the clipping ({100.0 * (flagged - entry) / data.frames.size:.2f}% of all values); "
           f"{int(combined.mask.sum())} pixels of the combined frame have no value left")
    if data.truth is not None:
        cr = data.truth.cosmic
        caught = int(np.count_nonzero(cr & (mask != 0)))
        out["cosmic_caught"] = (caught, int(cr.sum()))
        report(f"    cosmic-ray hits: {int(cr.sum())} values hit, {caught} of them rejected "
               f"by the masked median ({100.0 * caught / max(1, cr.sum()):.1f}%)")
        model = data.truth.model
        sig = np.sqrt(np.abs(model) / data.gain + (data.rn / data.gain) ** 2) * math.sqrt(
            math.pi / (2 * nexp))
        known = np.zeros((nrow, ncol), dtype=bool) if data.bad is None else (
            np.asarray(data.bad) != 0 if np.ndim(data.bad) == 2 else np.asarray(data.bad).all(axis=0))
        anyhit = cr.any(axis=0) & ~known
        left = int(np.count_nonzero(anyhit & (np.abs(clip - model) > 6 * sig)))
        left_m = int(np.count_nonzero(anyhit & (np.abs(masked - model) > 6 * sig)))
        out["cosmic_left"] = (left, left_m, int(anyhit.sum()))
        report(f"    combined pixels off by more than 6 sigma among the {int(anyhit.sum())} hit in any "
               f"exposure: {left} (sigclip), {left_m} (sigmask)")
        report(f"    (the {int(cr.sum())} above counts values, one per exposure and pixel hit; the "
               f"{int(anyhit.sum())} here count pixels hit in at least one exposure, bad pixels left out)")
    good = ~combined.mask
    differ = int(np.count_nonzero((clip != masked) & good))
    report(f"    the two combined frames differ in {differ} of the {int(good.sum())} pixels with a value "
           f"(max |difference| {float(np.max(np.abs(clip - masked)[good])):.3g} counts)")

    # Variance of the combined frame: the noise model, times pi/2 / nexp for a median.
    var_comb = (np.abs(masked.astype(np.float64)) / data.gain + (data.rn / data.gain) ** 2) * (
        math.pi / (2 * nexp))

    # 2. The slit's tilt, measured from the arc's lines (slitkit.longslit.measure_tilt;
    #    the frames have their rows along the dispersion, dispersion axis 2), then
    #    the frame and the arc rectified with it.
    arc_raw = fits.getdata(files["arc"]).astype(np.float64)
    if arc_raw.ndim == 2:
        with Step("measuring the tilt", quiet=quiet) as st:
            tilt = longslit.measure_tilt(files["arc"], dispersion_axis=2,
                                         reference_row=data.reference_row)
        timings["tilt"] = st.elapsed
        shift = tilt.offsets()
        report(f"[2] slitkit.longslit.measure_tilt on the arc: {int(tilt.lines['used'].sum())} lines "
               f"traced across the slit, scattering by {tilt.rms:.3g} px rms about the surface (degree "
               f"{tilt.degree[0]} along the dispersion, {tilt.degree[1]} along the slit; its standard "
               f"error {tilt.uncertainty:.2g} px): {seconds(st.elapsed)}")
        truth_shift = data.truth.shift if data.truth is not None else None
        if truth_shift is not None:
            d = shift - truth_shift
            out["tilt_rms_truth"] = float(np.sqrt(np.mean(d ** 2)))
            report(f"    against the true row offsets: rms {out['tilt_rms_truth']:.4f} px, "
                   f"max {float(np.max(np.abs(d))):.4f} px")
    else:
        tilt, shift = None, np.zeros((nrow, ncol))
        report("[2] the arc is a 1-d spectrum: the slit is taken as straight")
    out.update(tilt=tilt, shift=shift)
    with Step("rectifying", quiet=quiet) as st:
        rect = longslit.straighten(masked, shift, dispersion_axis=2)
        arc_rect = longslit.straighten(arc_raw, shift, dispersion_axis=2)
    timings["rectify"] = st.elapsed
    out.update(rectified=rect, arc_rectified=arc_rect)
    hdr = combined.header.copy()
    hdr.add_history("slitkit.longslit.straighten: rows moved by the slit's tilt (rectify)")
    rect_path = os.path.join(output, "rectified.fits")
    CCDData(rect.astype(np.float32), unit=combined.unit, meta=hdr).write(rect_path, overwrite=True)
    report(f"    rectify the combined frame and the arc, {nrow} x {ncol} "
           f"(row offsets {shift.min():+.2f} to {shift.max():+.2f}): {seconds(st.elapsed)}")

    # 3. Wavelength solution (slitkit.wavesol): the lines of the rectified
    #    arc (the median of the central half of its columns), a grid search
    #    around the rough guess, identification against the laboratory list
    #    and a fitted cubic with outliers rejected.
    lines = data.lines
    if isinstance(lines, (str, os.PathLike)):
        out["lines_path"] = os.fspath(lines)
        lines = wavesol.read_linelist(lines)
    edge = ncol // 4
    with Step("solving the wavelengths", quiet=quiet) as st:
        arc_lines = wavesol.find_lines(arc_rect.T if arc_rect.ndim == 2 else arc_rect,
                                       rows=(edge, ncol - edge) if arc_rect.ndim == 2 else None)
        sol = wavesol.solve(arc_lines, lines, data.guess, data.halfwidth, grid=data.grid,
                            order=3, cubic=data.cubic)
    timings["wavesol"] = st.elapsed
    best = tuple(float(c) for c in sol.coefficients)
    search = sol.search
    i, j, k = search["best"]
    node = tuple(float(search["axes"][a][n]) for a, n in enumerate((i, j, k))) + (data.cubic,)
    steps = tuple(float(ax[1] - ax[0]) if ax.size > 1 else 0.0 for ax in search["axes"])
    sol_path = os.path.join(output, "wavesol.json")
    sol.save(sol_path)
    out.update(solution=sol, best=best, best_node=node, best_index=(i, j, k), grid_step=steps,
               arc_lines=arc_lines, arc1d=arc_lines.spectrum, solution_path=sol_path)
    ntrial = int(np.prod(data.grid))
    name = os.path.basename(out.get("lines_path", "")) or "the given list"
    report(f"[3] slitkit.wavesol.solve: {len(arc_lines)} arc lines found, list {name} "
           f"({len(lines)} lines), {data.grid[0]} x {data.grid[1]} x {data.grid[2]} = {ntrial} "
           f"trials (arclincorr), identification and a cubic fit: {seconds(st.elapsed)}")
    report(f"    {sol.used.size} lines used, {sol.rejected.size} rejected; fit rms {sol.rms:.4g} A "
           f"= {sol.rms_pixels:.3g} px; coefficients "
           + ", ".join(f"{c:.8g}" for c in best))
    if data.truth is not None:
        t = data.truth.solution
        x = np.arange(nrow + 1, dtype=np.float64)
        disp = np.abs(np.polynomial.polynomial.polyval(x, np.polynomial.polynomial.polyder(t)))

        def rms(coef):
            d = wavelength(coef, x) - wavelength(t, x)
            return float(np.sqrt(np.mean(d ** 2))), float(np.sqrt(np.mean((d / disp) ** 2)))

        off = [(node[a] - t[a]) / steps[a] if steps[a] else 0.0 for a in range(3)]
        out["offset_in_steps"] = off
        out["node_rms"], out["node_rms_pixels"] = rms(node)
        out["solution_rms"], out["solution_rms_pixels"] = rms(best)
        report(f"    against the true solution over the detector: rms {out['solution_rms']:.3g} A "
               f"= {out['solution_rms_pixels']:.3g} px; the best grid node alone, "
               f"({off[0]:+.2f}, {off[1]:+.2f}, {off[2]:+.2f}) grid steps off the truth: rms "
               f"{out['node_rms']:.3g} A = {out['node_rms_pixels']:.3g} px")

    # 4. Wavelength maps of the raw frame and the sky model.
    with Step("sampling the wavelength map", quiet=quiet) as st:
        wav_rect, wav, wvl, wvh = longslit.wavelength_maps(sol, shift)
        sky_rect, sky_raw = longslit.sky_model(rect, data.sky, shift)
    timings["invert_arc"] = st.elapsed
    out.update(wavelength_map=wav, sky=sky_rect)
    report(f"[4] invert_arc: wavelength map and pixel edges of the raw frame, sky model: "
           f"{seconds(st.elapsed)}; wavelengths {wav[wav > 0].min():.1f} to {wav.max():.1f} A")

    # 5. Rebin the object's pixels (sky subtracted) with their variance.
    a0, a1 = data.aperture
    dl = float(np.median(np.diff(wav_rect[:, 0])))
    with Step("rebinning", quiet=quiet) as st:
        ex = longslit.extract(masked, var_comb, wvl, wvh, data.aperture, sky_raw, step=dl)
    timings["rebin"] = st.elapsed
    flux, fvar, bwv = ex["flux"], ex["variance"], ex["edges"]
    flux_in, flux_out = ex["flux_in"], float(np.sum(flux, dtype=np.float64))
    nbin = flux.size
    out.update(bin_edges=bwv, bin_centres=ex["centres"], flux=flux, flux_var=fvar,
               flux_in=flux_in, flux_out=flux_out, gdpix=ex["pixels"])
    report(f"[5] rebin2dspec: {ex['pixels'].size} pixels of columns {a0}-{a1} onto {nbin} bins of "
           f"{dl:.4f} A: {seconds(st.elapsed)}")
    report(f"    flux before {flux_in:.6e}, after {flux_out:.6e} counts "
           f"(relative difference {abs(flux_out - flux_in) / abs(flux_in):.2e})")
    spec_path = os.path.join(output, "spectrum.fits")
    write_spectrum(spec_path, ex["centres"], flux, fvar, combined.header, sol.to_header())
    out["products"] = [combined_path, rect_path, sol_path, spec_path]

    # 6. Smooth to a lower resolution: pixels four bins wide, FWHM 2 pixels.
    factor, fwhm = 4, 2.0
    with Step("smoothing", quiet=quiet) as st:
        wave_lo, smooth = longslit.smooth(bwv, flux, factor, fwhm)
    timings["smooth"] = st.elapsed
    out.update(smooth_wave=wave_lo, smooth=smooth, smooth_factor=factor)
    report(f"[6] vk_gsmooth: {nbin} samples onto {wave_lo.size} pixels of {factor * dl:.3f} A, FWHM "
           f"{fwhm:g} pixels: {seconds(st.elapsed)}")
    if data.truth is not None:
        inner = (wave_lo > bwv[0] + 50) & (wave_lo < bwv[-1] - 50)
        truth_lo = data.truth.object_spectrum(wave_lo) * dl
        ratio = float(np.median(smooth[inner] / truth_lo[inner]))
        out["smooth_over_truth"] = ratio
        report(f"    smoothed / true object flux per bin: median {ratio:.4f}")
    out["timings"] = timings
    return out


def write_spectrum(path, wavelengths, flux, variance, header=None, cards=None):
    """The extracted spectrum as a FITS table that specutils' Spectrum1D.read
    reads back: wavelength in Angstrom, flux in counts (adu) per bin and its
    standard deviation (the table keeps the uncertainty in the flux's unit;
    NaN where the variance is negative, a marker). `cards` (keyword ->
    (value, comment)), e.g. the wavelength solution's, join the header."""
    import astropy.units as u
    from astropy.nddata import StdDevUncertainty
    from specutils import Spectrum1D
    from astropy.io import fits
    keep = fits.Header()
    for key in ("OBJECT", "DATE-OBS", "EXPTIME", "GAIN", "RDNOISE", "NCOMBINE"):
        if header is not None and key in header:
            keep[key] = header[key]
    keep.add_history("slitkit.longslit.extract: object columns rebinned onto a uniform grid")
    if cards:
        keep.update(cards)
        keep.add_history("WS* cards: the wavelength solution of the rectified frame, x its row from 0")
    meta = {"header": keep}
    var = np.asarray(variance, dtype=np.float64)
    std = np.sqrt(np.where(var >= 0, var, np.nan))
    spectrum1d = Spectrum1D(spectral_axis=np.asarray(wavelengths) * u.AA, flux=np.asarray(flux) * u.adu,
                      uncertainty=StdDevUncertainty(std), meta=meta)
    spectrum1d.write(path, format="tabular-fits", overwrite=True)
