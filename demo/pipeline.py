"""A slit-spectroscopy reduction from raw exposures to a calibrated spectrum.

Two halves, usable separately:

- `make_dataset(seed, size)` builds a synthetic but realistic data set in
  memory: several exposures of a 2-d spectrum (sky lines, an object trace,
  gain and read noise, cosmic-ray hits, a tilted slit), an arc-lamp frame whose
  lines come from the built-in `LINE_LIST` through a known wavelength
  solution, and the truth behind it all.
- `reduce(data, ...)` runs the reduction with slitkit: combine the exposures
  (`arrmedsigclip`, `arrmedsigmask`), straighten the tilted frames
  (`rectify`), search a grid of wavelength solutions (`arclincorr`), sample
  the wavelength map back onto the raw frame (`invert_arc`), rebin the object's
  pixels with their variance onto a uniform wavelength grid (`rebin2dspec`)
  and smooth the result to a lower resolution (`vk_gsmooth`).

Frames are numpy images `img[row, col]`: rows run along the dispersion (the
spectral pixel x of the wavelength solution is the row of the straightened
frame), columns along the slit. The tilt is a per-pixel row offset `shift`:
the content of raw pixel (row j, column i) belongs to spectral pixel
j + shift[j, i]. Your own data enter through `Dataset` (see
demo/example_own_data.py).
"""

import dataclasses
import math
import sys
import threading
import time
from typing import Optional

import numpy as np

import slitkit

# Wavelengths (Angstrom) and relative intensities of the lamp's lines: the
# built-in line list. The arc frame shows every line inside the detector's span.
LINE_LIST = np.array([
    (4616.667, 20.0), (4648.515, 2.1), (4685.940, 23.8), (4773.565, 10.5), (4815.179, 22.5),
    (4883.412, 7.7), (4916.714, 5.0), (4979.388, 2.9), (5073.856, 15.3), (5112.035, 2.8),
    (5157.857, 20.0), (5210.629, 3.3), (5250.966, 2.4), (5326.947, 12.9), (5371.564, 8.3),
    (5422.062, 3.3), (5482.735, 2.2), (5531.783, 4.4), (5566.115, 21.8), (5600.949, 5.6),
    (5714.027, 16.8), (5771.259, 30.5), (5812.670, 18.8), (5855.581, 30.5), (5894.729, 7.6),
    (5937.972, 27.6), (5980.694, 3.4), (6052.409, 3.4), (6132.152, 13.6), (6193.812, 28.8),
    (6274.429, 11.8), (6354.081, 9.7), (6418.575, 21.8), (6468.153, 4.3), (6516.379, 22.8),
    (6593.795, 2.4), (6636.632, 3.6), (6719.534, 18.8), (6754.435, 9.4), (6820.507, 20.2),
    (6881.511, 5.7), (6990.210, 2.2), (7032.993, 10.0), (7106.028, 11.9), (7178.448, 2.8),
    (7273.678, 10.8), (7304.210, 15.7), (7385.561, 28.5), (7416.382, 12.5), (7478.078, 9.8),
    (7535.030, 12.0), (7602.029, 5.9), (7640.381, 8.9), (7693.028, 6.8), (7749.848, 9.2),
    (7800.191, 11.8), (7833.618, 12.2), (7866.953, 20.6), (7900.242, 3.2), (7957.254, 3.7),
    (7998.194, 4.9), (8073.749, 26.3), (8112.240, 11.9), (8184.888, 2.8),
])

# Sizes of the synthetic data set: exposures, spectral rows, slit columns.
SIZES = {
    "small": (5, 512, 32),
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


@dataclasses.dataclass
class Dataset:
    """Inputs of the reduction.

    frames: (nexp, nrow, ncol) exposures in counts; arc: (nrow, ncol) arc frame
    or (nrow,) arc spectrum already straight; shift: (nrow, ncol) row offsets of
    the tilt; lines: known line wavelengths; gain (e-/count) and rn (e-);
    guess: rough (zero point, linear, quadratic) of the solution; cubic: the
    fixed cubic coefficient; halfwidth: half-ranges of the grid around guess;
    aperture: (first, last) object columns, inclusive; sky: sky columns;
    bad: optional uint8 mask of known bad pixels, shaped like frames.
    """
    frames: np.ndarray
    arc: np.ndarray
    shift: np.ndarray
    lines: np.ndarray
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


# ---------------------------------------------------------------------------
# Synthetic data


def wavelength(solution, x):
    z, d, q, c = solution
    return ((z + d * x) + q * x * x) + c * x * x * x


def _pixel_of(solution, lam, npix):
    """Spectral pixel of each wavelength under a monotonic solution."""
    x = np.linspace(-50.0, npix + 50.0, 20 * (npix + 100) + 1)
    return np.interp(lam, wavelength(solution, x), x, left=np.nan, right=np.nan)


def make_dataset(seed=20240, size="default", nexp=None):
    """A synthetic slit-spectroscopy data set from a fixed seed."""
    n_exp, nrow, ncol = SIZES[size]
    if nexp is not None:
        n_exp = int(nexp)
    rng = np.random.default_rng(seed)
    gain, rn = 1.6, 4.5

    # Wavelength solution of the straightened frame, spanning ~5000-7620 A.
    solution = (5000.0, 2560.0 / nrow, 60.0 / nrow**2, 2.0 / nrow**3)
    disp = lambda x: solution[1] + 2 * solution[2] * x + 3 * solution[3] * x * x

    # Tilted slit: the row offset grows across the slit and bends slightly
    # along the dispersion.
    rows = np.arange(nrow, dtype=np.float64)[:, None]
    cols = np.arange(ncol, dtype=np.float64)[None, :]
    tilt = 2.5 / ncol  # rows per column: 2.5 rows from one side of the slit to the other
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

    # Arc lamp: the listed lines inside the span, same tilt and line width.
    arc_model = 25.0 + lines_image(LINE_LIST[:, 0], 400.0 * LINE_LIST[:, 1], 1.1)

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
        frames[k] = img.astype(np.float32)
    arc = expose(arc_model).astype(np.float32)

    # A known hot column segment in one exposure, flagged in the bad-pixel mask.
    bad = np.zeros(frames.shape, dtype=np.uint8)
    hot_col = int(0.8 * ncol)
    frames[1 % n_exp, nrow // 3: nrow // 3 + nrow // 8, hot_col] += 5000.0
    bad[1 % n_exp, nrow // 3: nrow // 3 + nrow // 8, hot_col] = 255

    # The grid of the search and the rough guess it is centred on. Steps are
    # balanced so that one step of each coefficient moves the wavelengths
    # at the far end of the detector by about one to one and a half pixels.
    # Zero point, linear and quadratic terms are strongly correlated over a
    # detector that starts at x = 0, so the best trial of a grid lies within
    # one step of the truth only when the truth is close to a grid node; the
    # rough guess here is a few steps off the truth and places it within a
    # tenth of a step of a node.
    grid = (64, 64, 16)
    step = (0.625 * solution[1], 1.5 * solution[1] / nrow, 1.5 * solution[1] / nrow**2)
    node, frac = (29, 35, 7), (0.1, -0.08, 0.06)
    halfwidth = tuple(step[a] * grid[a] / 2 for a in range(3))
    guess = tuple(solution[a] - (node[a] + frac[a]) * step[a] + halfwidth[a] for a in range(3))

    ap_half = int(math.ceil(3 * prof_sigma))
    aperture = (int(round(centre)) - ap_half, int(round(centre)) + ap_half)
    sky_cols = np.array([i for i in range(2, ncol - 2)
                         if abs(i - centre) > 5 * prof_sigma and i != hot_col])

    frac_ap = profile[aperture[0]:aperture[1] + 1].sum()

    def object_spectrum(lam):
        # counts per Angstrom inside the aperture
        x = _pixel_of(solution, lam, nrow)
        return obj_per_pixel(lam) * frac_ap / disp(x)

    truth = Truth(solution, model, cosmic, object_spectrum)
    return Dataset(frames=frames, arc=arc, shift=shift, lines=LINE_LIST[:, 0].copy(),
                   gain=gain, rn=rn, guess=guess, cubic=solution[3], halfwidth=halfwidth,
                   aperture=aperture, sky=sky_cols, bad=bad, grid=grid, truth=truth)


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


# ---------------------------------------------------------------------------
# Reduction steps


def combine(frames, step, *, gain, rn, bad=None, blocks=8):
    """Combine the exposures both ways, in blocks of rows for progress.

    Columns of the stack are independent, so a block of rows gives the same
    bits as one call on the whole stack.
    """
    nexp, nrow, ncol = frames.shape
    nblk = blocks if frames.size > 4_000_000 else 1
    edges = np.linspace(0, nrow, nblk + 1).astype(int)
    clip = np.empty((nrow, ncol), dtype=np.float32)
    masked = np.empty((nrow, ncol), dtype=np.float32)
    mask = np.zeros(frames.shape, dtype=np.uint8) if bad is None else bad.copy()
    for b in range(nblk):
        r0, r1 = edges[b], edges[b + 1]
        block = frames[:, r0:r1, :]
        clip[r0:r1] = slitkit.arrmedsigclip(block, 0, sigrejlo=3.0, sigrejhi=3.0, maxiter=10,
                                            gain=gain, rn=rn)
        m = np.ascontiguousarray(mask[:, r0:r1, :])
        masked[r0:r1] = slitkit.arrmedsigmask(block, m, 0, sigrejlo=3.0, sigrejhi=3.0,
                                              maxiter=10, gain=gain, rn=rn)
        mask[:, r0:r1, :] = m
        step.fraction = (b + 1) / nblk
    return clip, masked, mask


def find_lines(spec, nsigma=8.0):
    """Centres (pixels) of the emission lines of a 1-d arc spectrum."""
    spec = np.asarray(spec, dtype=np.float64)
    # Background and noise from the faintest pixels: lines may cover much of
    # a short spectrum, so the plain median would sit on them.
    low = spec[spec <= np.percentile(spec, 30)]
    bg = float(np.median(low))
    noise = 2.0 * 1.4826 * float(np.median(np.abs(low - bg)))
    peak = ((spec[1:-1] > spec[:-2]) & (spec[1:-1] >= spec[2:])
            & (spec[1:-1] > bg + nsigma * max(noise, 1e-12)))
    centres = []
    for p in np.nonzero(peak)[0] + 1:
        if p < 3 or p > spec.size - 4:
            continue
        w = spec[p - 2:p + 3] - bg
        centres.append(p + float(np.dot(w, np.arange(-2, 3)) / w.sum()))
    return np.array(centres)


def grid_values(guess, halfwidth, grid):
    """The search bounds and the value of every trial on each axis, formed the
    way the search forms them: (index * (second - first)) / count + first."""
    bounds = []
    for g, h in zip(guess, halfwidth):
        bounds += [g - h, g + h]
    axes = [(np.arange(n) * (bounds[2 * a + 1] - bounds[2 * a])) / n + bounds[2 * a]
            for a, n in enumerate(grid)]
    return bounds, axes


def search(centres, lines, npix, guess, halfwidth, cubic, grid, step):
    """Score the grid with arclincorr, one quadratic slab per call.

    A slab k is asked for as a grid with one quadratic value: its first bound
    is that trial's value and its second lies below it, so the one value
    passes through the search's formula unchanged and the slab's scores are
    the same bits as those of a single call over the whole grid.
    """
    bounds, axes = grid_values(guess, halfwidth, grid)
    n0, n1, n2 = grid
    scores = np.empty((n0, n1, n2), dtype=np.float32, order="F")
    full = bounds + [cubic, cubic]
    if not all(np.isfinite(full)):
        return slitkit.arclincorr(centres, lines, npix, grid, full), axes
    for k in range(n2):
        g = list(full)
        g[4], g[5] = float(axes[2][k]), float(axes[2][k]) - 1.0
        scores[:, :, k] = slitkit.arclincorr(centres, lines, npix, (n0, n1, 1), g)[:, :, 0]
        step.fraction = (k + 1) / n2
    return scores, axes


def best_trial(scores):
    """Index (i, j, k) of the smallest real score (NaN and -0 mark trials with
    fewer than two model lines in their span)."""
    valid = np.isfinite(scores) & ~((scores == 0) & np.signbit(scores))
    if not valid.any():
        raise RuntimeError("no trial of the grid has two model lines in its span")
    flat = np.where(valid, scores, np.inf)
    return np.unravel_index(np.argmin(flat), scores.shape)


def reduce(data, *, report=print, quiet=False):
    """Run the whole reduction; returns a dict of every product and number."""
    out = {}
    nexp, nrow, ncol = data.frames.shape
    frames = np.ascontiguousarray(data.frames, dtype=np.float32)
    shift = np.ascontiguousarray(data.shift, dtype=np.float64)
    timings = {}

    # 1. Combine.
    with Step("combining", quiet=quiet) as st:
        clip, masked, mask = combine(frames, st, gain=data.gain, rn=data.rn, bad=data.bad)
    timings["combine"] = st.elapsed
    out.update(combined=clip, combined_masked=masked, mask=mask)
    entry = int(np.count_nonzero(data.bad)) if data.bad is not None else 0
    flagged = int(np.count_nonzero(mask))
    report(f"[1] combine {nexp} exposures of {nrow} x {ncol} (arrmedsigclip, arrmedsigmask; "
           f"3 sigma, <= 10 passes): {st.elapsed:.2f} s")
    report(f"    mask: {entry} pixels flagged on entry, {flagged - entry} more rejected by the "
           f"clipping ({100.0 * (flagged - entry) / frames.size:.2f}% of all values)")
    if data.truth is not None:
        cr = data.truth.cosmic
        caught = int(np.count_nonzero(cr & (mask != 0)))
        out["cosmic_caught"] = (caught, int(cr.sum()))
        report(f"    cosmic-ray hits: {int(cr.sum())} pixels hit, {caught} of them masked "
               f"by arrmedsigmask ({100.0 * caught / max(1, cr.sum()):.1f}%)")
        model = data.truth.model
        sig = np.sqrt(np.abs(model) / data.gain + (data.rn / data.gain) ** 2) * math.sqrt(
            math.pi / (2 * nexp))
        anyhit = cr.any(axis=0)
        left = int(np.count_nonzero(anyhit & (np.abs(clip - model) > 6 * sig)))
        left_m = int(np.count_nonzero(anyhit & (np.abs(masked - model) > 6 * sig)))
        out["cosmic_left"] = (left, left_m, int(anyhit.sum()))
        report(f"    hit pixels still off by more than 6 sigma in the combined frame: "
               f"{left} (arrmedsigclip), {left_m} (arrmedsigmask) of {int(anyhit.sum())}")
    differ = int(np.count_nonzero(clip != masked))
    report(f"    the two combined frames differ in {differ} pixels "
           f"(max |difference| {float(np.max(np.abs(clip - masked))):.3g} counts)")

    # Variance of the combined frame: the noise model, times pi/2 / nexp for a median.
    var_comb = (np.abs(clip.astype(np.float64)) / data.gain + (data.rn / data.gain) ** 2) * (
        math.pi / (2 * nexp))

    # 2. Rectify.
    with Step("rectifying", quiet=quiet) as st:
        rect = slitkit.rectify(clip.astype(np.float64), shift)
        arc2d = np.asarray(data.arc, dtype=np.float64)
        arc_rect = slitkit.rectify(arc2d, shift) if arc2d.ndim == 2 else arc2d
    timings["rectify"] = st.elapsed
    out.update(rectified=rect, arc_rectified=arc_rect)
    report(f"[2] rectify the combined frame and the arc, {nrow} x {ncol} "
           f"(row offsets {shift.min():+.2f} to {shift.max():+.2f}): {st.elapsed:.3f} s")

    # 3. Wavelength solution.
    if arc_rect.ndim == 2:
        lo, hi = ncol // 4, ncol - ncol // 4
        arc1d = np.median(arc_rect[:, lo:hi], axis=1)
    else:
        arc1d = arc_rect
    centres = find_lines(arc1d)
    g = data.guess
    bounds, axes = grid_values(g, data.halfwidth, data.grid)
    # The search charges every model line inside a trial's span, so it gets
    # the listed lines that the rough guess puts well inside the detector.
    xg = _pixel_of((g[0], g[1], g[2], data.cubic), np.asarray(data.lines), nrow)
    margin = 0.03 * nrow
    model_lines = np.sort(np.asarray(data.lines)[(xg > margin) & (xg < nrow - margin)])
    with Step("searching the wavelength grid", quiet=quiet) as st:
        scores, axes = search(centres, model_lines, nrow, g, data.halfwidth, data.cubic,
                              data.grid, st)
    timings["search"] = st.elapsed
    i, j, k = best_trial(scores)
    best = (float(axes[0][i]), float(axes[1][j]), float(axes[2][k]), data.cubic)
    steps = tuple(float(a[1] - a[0]) if a.size > 1 else 0.0 for a in axes)
    out.update(centres=centres, model_lines=model_lines, scores=scores, axes=axes,
               best_index=(int(i), int(j), int(k)), best=best, grid_step=steps, arc1d=arc1d)
    ntrial = int(np.prod(data.grid))
    report(f"[3] arclincorr: {len(centres)} arc lines, {len(model_lines)} model lines, "
           f"{data.grid[0]} x {data.grid[1]} x {data.grid[2]} = {ntrial} trials: {st.elapsed:.2f} s "
           f"({ntrial / max(st.elapsed, 1e-9):.3g} trials/s)")
    report(f"    best trial {tuple(int(v) for v in (i, j, k))}, score {float(scores[i, j, k]):.4g}: "
           f"zero point {best[0]:.3f}, linear {best[1]:.6f}, quadratic {best[2]:.4g}")
    if data.truth is not None:
        t = data.truth.solution
        off = [(best[a] - t[a]) / steps[a] if steps[a] else 0.0 for a in range(3)]
        out["offset_in_steps"] = off
        x = np.arange(nrow + 1, dtype=np.float64)
        rms = float(np.sqrt(np.mean((wavelength(best, x) - wavelength(t, x)) ** 2)))
        out["solution_rms"] = rms
        report(f"    true solution: zero point {t[0]:.3f}, linear {t[1]:.6f}, quadratic {t[2]:.4g}; "
               f"best - true = ({off[0]:+.2f}, {off[1]:+.2f}, {off[2]:+.2f}) grid steps, "
               f"rms {rms:.3f} A over the detector")

    # 4. Wavelength maps of the raw frame: the solution on the straight grid,
    #    sampled back at each raw pixel's spectral position (centre and edges).
    with Step("sampling the wavelength map", quiet=quiet) as st:
        wav_rect = np.repeat(wavelength(best, np.arange(nrow, dtype=np.float64))[:, None], ncol, axis=1)
        wav = slitkit.invert_arc(wav_rect, shift)
        wvl = slitkit.invert_arc(wav_rect, shift - 0.5)
        wvh = slitkit.invert_arc(wav_rect, shift + 0.5)
        # The sky on the straight grid (median of the sky columns of each row),
        # sampled back onto the raw frame the same way.
        sky_rect = np.median(rect[:, data.sky], axis=1)
        sky_raw = slitkit.invert_arc(np.repeat(sky_rect[:, None], ncol, axis=1), shift)
    timings["invert_arc"] = st.elapsed
    out.update(wavelength_map=wav, sky=sky_rect)
    report(f"[4] invert_arc: wavelength map and pixel edges of the raw frame, sky model: "
           f"{st.elapsed:.3f} s; wavelengths {wav[wav > 0].min():.1f} to {wav.max():.1f} A")

    # 5. Rebin the object's pixels (sky subtracted) with their variance.
    a0, a1 = data.aperture
    rr, cc = np.meshgrid(np.arange(nrow), np.arange(a0, a1 + 1), indexing="ij")
    off = (rr * ncol + cc).ravel()
    good = (wvl.ravel()[off] > 0) & (wvh.ravel()[off] > wvl.ravel()[off])
    gdpix = off[good].astype(np.int32)
    fx = (clip.astype(np.float64) - sky_raw).astype(np.float32)
    dl = float(np.median(np.diff(wav_rect[:, 0])))
    lo_edge = float(wvl.ravel()[gdpix].min()) - dl
    hi_edge = float(wvh.ravel()[gdpix].max()) + dl
    nbin = int(math.ceil((hi_edge - lo_edge) / dl))
    bwv = lo_edge + dl * np.arange(nbin + 1)
    with Step("rebinning", quiet=quiet) as st:
        flux, fvar = slitkit.rebin2dspec(wvl.ravel(), wvh.ravel(), fx.ravel(), var_comb.ravel(), bwv,
                                         gdpix)
    timings["rebin"] = st.elapsed
    flux_in = float(np.sum(fx.ravel()[gdpix], dtype=np.float64))
    flux_out = float(np.sum(flux, dtype=np.float64))
    centres_bin = 0.5 * (bwv[:-1] + bwv[1:])
    out.update(bin_edges=bwv, bin_centres=centres_bin, flux=flux, flux_var=fvar,
               flux_in=flux_in, flux_out=flux_out, gdpix=gdpix)
    report(f"[5] rebin2dspec: {gdpix.size} pixels of columns {a0}-{a1} onto {nbin} bins of "
           f"{dl:.4f} A: {st.elapsed:.2f} s")
    report(f"    flux before {flux_in:.6e}, after {flux_out:.6e} counts "
           f"(relative difference {abs(flux_out - flux_in) / abs(flux_in):.2e})")

    # 6. Smooth to a lower resolution: pixels four bins wide, FWHM 2 pixels.
    factor, fwhm = 4, 2.0
    nout = nbin // factor
    wave_lo = bwv[0] + factor * dl * (np.arange(nout) + 0.5)
    dwv = np.full(nout, factor * dl)
    with Step("smoothing", quiet=quiet) as st:
        smooth = slitkit.vk_gsmooth(wave_lo, centres_bin, dwv, flux, fwhm)
    timings["smooth"] = st.elapsed
    out.update(smooth_wave=wave_lo, smooth=smooth, smooth_factor=factor)
    report(f"[6] vk_gsmooth: {nbin} samples onto {nout} pixels of {factor * dl:.3f} A, FWHM {fwhm:g} "
           f"pixels: {st.elapsed:.3f} s")
    if data.truth is not None:
        inner = (wave_lo > bwv[0] + 50) & (wave_lo < bwv[-1] - 50)
        truth_lo = data.truth.object_spectrum(wave_lo) * dl
        ratio = float(np.median(smooth[inner] / truth_lo[inner]))
        out["smooth_over_truth"] = ratio
        report(f"    smoothed / true object flux per bin: median {ratio:.4f}")
    out["timings"] = timings
    return out
