"""A synthetic arc-lamp spectrum drawn from a laboratory line list.

The arc is what a real lamp gives a real instrument, not the list itself:
line strengths spread over two decades, so that the faintest third of the
listed lines inside the detector stays below the detection limit; a few lines
that no list holds (impurities, second order); some listed lines given a close
unlisted companion (a pair closer than 1.5 pixels, one blended peak); a smooth
background and Gaussian noise (read noise plus photon noise). On request,
what harder lamps show as well: a lamp continuum (a broad hump under the
lines, many times the noise), the brightest lines saturated (clipped at a
full-well level), and any line width. Lines are integrated over each pixel,
pixel i covering x = i - 0.5 .. i + 0.5.

The demo and the accuracy tests of slitkit.wavesol both draw their arcs here.
"""

from dataclasses import dataclass

import numpy as np

# Where Debian's iraf-noao package installs the laboratory line lists.
LINELISTS = "/usr/lib/iraf/noao/lib/linelists"


def linelist_path(name):
    """Path of a list of the iraf-noao package, e.g. ``linelist_path("thar")``."""
    return f"{LINELISTS}/{name}.dat"


def evaluate(coefficients, x):
    """The polynomial (constant term first) at x, by Horner's rule."""
    x = np.asarray(x, dtype=np.float64)
    y = np.zeros_like(x)
    for c in coefficients[::-1]:
        y = y * x + c
    return y


def pixel_of(coefficients, wavelengths, npix):
    """Pixel positions of wavelengths under a solution that is monotonic over
    the detector (NaN outside it), to about 1e-9 pixel."""
    x = np.linspace(-1.0, npix + 1.0, 64 * (npix + 2) + 1)
    lam = evaluate(coefficients, x)
    order = np.argsort(lam)
    w = np.asarray(wavelengths, dtype=np.float64)
    p = np.interp(w, lam[order], x[order], left=np.nan, right=np.nan)
    deriv = np.polynomial.polynomial.polyder(np.asarray(coefficients, dtype=np.float64))
    for _ in range(3):  # Newton steps from the interpolated start
        p = p - (evaluate(coefficients, p) - w) / evaluate(deriv, p)
    return p


@dataclass
class Arc:
    """A synthetic arc and what it was made from.

    spectrum: counts per pixel (float64, ``npix`` values); solution: the true
    wavelength solution, constant term first, x in pixels from 0; listed: the
    wavelengths of the list's lines inside the detector; amplitude: their peak
    heights (below ``detection`` for the undetectable ones); unlisted: pixel
    positions of the lines no list holds; companions: pixel positions of the
    unlisted companions of close pairs; noise: the noise per pixel far from
    lines; detection: the smallest peak height meant to be found.
    """

    spectrum: np.ndarray
    solution: np.ndarray
    listed: np.ndarray
    amplitude: np.ndarray
    unlisted: np.ndarray
    companions: np.ndarray
    noise: float
    detection: float
    fwhm: float
    positions: np.ndarray
    heights: np.ndarray
    background: np.ndarray
    saturation: float = None


def _add_line(arcflux, x0, amp, sigma):
    """Adds a Gaussian line of peak height amp at x0, integrated over pixels
    (five samples per pixel)."""
    npix = arcflux.size
    lo = max(0, int(np.floor(x0 - 7 * sigma)))
    hi = min(npix, int(np.ceil(x0 + 7 * sigma)) + 1)
    if hi <= lo:
        return
    sub = (np.arange(5) - 2) / 5.0
    x = np.arange(lo, hi, dtype=np.float64)[:, None] + sub[None, :]
    arcflux[lo:hi] += amp * np.exp(-0.5 * ((x - x0) / sigma) ** 2).mean(axis=1)


def synthesize(
    lines,
    solution,
    npix,
    *,
    seed,
    fwhm=2.6,
    noise=4.0,
    decades=2.0,
    faint_fraction=1.0 / 3.0,
    nunlisted=6,
    npairs=4,
    background=50.0,
    gain=1.0,
    continuum=0.0,
    nsaturated=0,
):
    """Draws an arc spectrum from a line list through a known solution.

    Parameters
    ----------
    lines : array_like
        Wavelengths of the list (any order).
    solution : sequence of float
        The true solution, constant term first, x in pixels from 0.
    npix : int
        Number of pixels.
    seed : int
        Seed of the random generator: the same seed gives the same arc.
    fwhm : float
        Line width in pixels.
    noise : float
        Read noise in counts; photon noise is added on top (``gain`` e-/count).
    decades : float
        Line peaks are log-uniform over this many decades.
    faint_fraction : float
        Fraction of the listed lines whose peak stays below the detection
        limit, five times the noise far from lines.
    nunlisted, npairs : int
        Number of lines no list holds, and of listed lines given an unlisted
        companion 0.6 to 1.4 pixels away.
    continuum : float
        Peak height of a lamp continuum, in units of the detection limit: a
        broad hump (a Gaussian over half the detector, centred at a random
        place) under the lines; 0 (the default) adds none.
    nsaturated : int
        Number of the brightest lines that saturate: the spectrum is clipped
        at a full-well level just below the peak of the ``nsaturated``-th
        brightest line (``Arc.saturation``); 0 (the default) clips nothing.

    Returns
    -------
    Arc
    """
    rng = np.random.default_rng(seed)
    coef = np.asarray(solution, dtype=np.float64)
    lines = np.unique(np.asarray(lines, dtype=np.float64))
    pos = pixel_of(coef, lines, npix)
    inside = np.isfinite(pos) & (pos > 0.0) & (pos < npix - 1.0)
    listed, pos = lines[inside], pos[inside]
    # Noise far from lines: read noise and the background's photon noise.
    sky_noise = float(np.sqrt(noise**2 + background / gain))
    detection = 5.0 * sky_noise
    # Log-uniform peaks, placed so that faint_fraction of them fall below the
    # detection limit.
    lo = detection / 10.0 ** (decades * faint_fraction)
    amp = lo * 10.0 ** (decades * rng.random(listed.size))
    unlisted = rng.uniform(10.0, npix - 10.0, nunlisted)
    unlisted_amp = detection * 10.0 ** rng.uniform(0.5, 1.5, nunlisted)
    bright = np.nonzero(amp > 3.0 * detection)[0]
    pick = rng.choice(bright, size=min(npairs, bright.size), replace=False)
    companions = pos[pick] + rng.choice([-1.0, 1.0], pick.size) * rng.uniform(0.6, 1.4, pick.size)
    companion_amp = amp[pick] * rng.uniform(0.3, 1.0, pick.size)
    positions = np.concatenate([pos, unlisted, companions])
    heights = np.concatenate([amp, unlisted_amp, companion_amp])
    sigma = fwhm / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    arcflux = np.zeros(npix, dtype=np.float64)
    for x0, a in zip(positions, heights):
        _add_line(arcflux, x0, a, sigma)
    x = np.arange(npix, dtype=np.float64)
    bg = background * (1.0 + 0.3 * np.sin(2.0 * np.pi * x / npix + rng.uniform(0, 2 * np.pi)))
    arcflux += bg
    sd = np.sqrt(noise**2 + np.maximum(arcflux, 0.0) / gain)
    arcflux = arcflux + sd * rng.standard_normal(npix)
    # The extra draws come after the noise, so an arc without them is the
    # same, bit for bit, as before they existed.
    if continuum > 0.0:
        hump = (
            continuum * detection * np.exp(-0.5 * ((x - rng.uniform(0.2, 0.8) * npix) / (0.25 * npix)) ** 2)
        )
        arcflux += hump
        bg = bg + hump
    saturation = None
    if nsaturated > 0 and heights.size:
        top = np.sort(heights)[::-1]
        k = min(int(nsaturated), top.size) - 1
        saturation = float(0.9 * top[k] + float(np.max(bg)))
        arcflux = np.minimum(arcflux, saturation)
    return Arc(
        spectrum=arcflux,
        solution=coef,
        listed=listed,
        amplitude=amp,
        unlisted=unlisted,
        companions=companions,
        noise=sky_noise,
        detection=detection,
        fwhm=fwhm,
        positions=positions,
        heights=heights,
        background=bg,
        saturation=saturation,
    )


# The demo's instrument: the solution of its straightened frame spans about
# 5000 to 7620 A (the same form for every size of the data set), and its lamp
# is He-Ne-Ar.
DEMO_LAMP = "henear"


def demo_arc(npix=2048, seed=20240):
    """The demo's arc spectrum, drawn from the He-Ne-Ar list of iraf-noao.

    Returns (arc, lines_path, guess, halfwidth, cubic): the :class:`Arc`
    (``arc.spectrum`` the 1-d spectrum, ``arc.solution`` the true solution),
    the list to calibrate with, and the search a user would start from: a
    guess some grid steps off the truth, the half-widths and the cubic term
    of a 64 x 64 x 16 grid.
    """
    solution = np.array([5000.0, 2560.0 / npix, 60.0 / npix**2, 2.0 / npix**3])
    from slitkit import wavesol

    path = linelist_path(DEMO_LAMP)
    arc = synthesize(wavesol.read_linelist(path).wavelengths, solution, npix, seed=seed)
    disp = solution[1]
    halfwidth = (40.0 * disp, 0.01 * disp, 40.0 * disp / npix**2)
    steps = [2.0 * h / n for h, n in zip(halfwidth, (64, 64, 16))]
    guess = tuple(solution[a] + off * steps[a] for a, off in enumerate((4.6, -3.4, 2.3)))
    return arc, path, guess, halfwidth, float(solution[3]) * 0.95
