"""Arcs for the wavelength-solution tests: instruments, true solutions and
rough guesses, drawn through demo/arc_lamp.py from the iraf-noao lists."""

import os
import sys

from dataclasses import dataclass

import numpy as np
import pytest

from slitkit import wavesol

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import arc_lamp  # noqa: E402,F401

needs_lists = pytest.mark.skipif(
    not os.path.isdir(arc_lamp.LINELISTS),
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS}); "
    "scripts/install-deps test installs them",
)

GRID = np.array([64, 64, 16])


# (list, pixels, |dispersion| A/px, wavelength at the blue end, direction, seed)
INSTRUMENTS = [
    ("henear", 2048, 2.5, 3200.0, +1, 11),
    ("henear", 4096, 1.2, 3500.0, -1, 12),
    ("cuar", 2048, 1.0, 6000.0, +1, 13),
    ("cuar", 2048, 0.5, 4000.0, -1, 14),
    ("cuar", 4096, 0.3, 4200.0, +1, 15),
    ("thar", 2048, 0.3, 6000.0, -1, 16),
    ("thar", 4096, 0.3, 5000.0, +1, 17),
]


def make_case(name, npix, disp, blue, direction, seed):
    """A true cubic solution, its arc, the search's half-widths and a rough
    guess 3 to 6 grid steps off in each coefficient."""
    rng = np.random.default_rng(seed)
    span = disp * npix
    c0, c1 = (blue, disp) if direction > 0 else (blue + span, -disp)
    c2 = rng.uniform(0.02, 0.05) * rng.choice([-1, 1]) * span / npix**2
    c3 = rng.uniform(-0.01, 0.01) * span / npix**3
    truth = np.array([c0, c1, c2, c3])
    lines = wavesol.read_linelist(arc_lamp.linelist_path(name))
    arc = arc_lamp.synthesize(lines.wavelengths, truth, npix, seed=seed)
    halfwidth = np.array([40.0 * disp, 0.01 * disp, 40.0 * disp / npix**2])
    steps = 2 * halfwidth / GRID
    guess = truth[:3] + rng.uniform(3, 6, 3) * rng.choice([-1, 1], 3) * steps
    cubic = c3 * rng.uniform(0.9, 1.1)  # the instrument's distortion, roughly known
    return lines, arc, truth, guess, halfwidth, cubic


def truth_rms_pixels(sol, truth, npix):
    x = np.arange(npix + 1.0)
    return float(
        np.sqrt(
            np.mean(
                ((sol(x) - arc_lamp.evaluate(truth, x)) / arc_lamp.evaluate(np.polyder(truth[::-1])[::-1], x))
                ** 2
            )
        )
    )


# --------------------------------------------------------------------------
# Random realistic arcs from a rough set-up

# lamp list -> the dispersions it is used at (A/px)
LAMPS = {
    "henear": (0.25, 3.0),
    "cuar": (0.25, 3.0),
    "fear": (0.25, 3.0),
    "idhenear": (0.25, 3.0),
    "thar": (0.03, 0.6),
    "vacthar": (0.03, 0.6),
    "skylines": (0.5, 3.0),
    "lowskylines": (0.5, 3.0),
    "ohlines": (0.5, 3.0),
}


@dataclass
class Case:
    """A synthetic arc with its truth and the rough set-up a user brings."""

    name: str
    lines: object
    arc: object
    truth: np.ndarray
    center: float
    dispersion: float
    npix: int

    @property
    def xc(self):
        return 0.5 * (self.npix - 1)


_LISTS = {}


def lamp_list(name):
    if name not in _LISTS:
        _LISTS[name] = wavesol.read_linelist(arc_lamp.linelist_path(name))
    return _LISTS[name]


def random_case(
    seed,
    name=None,
    npix=None,
    disp=None,
    direction=None,
    fwhm=None,
    continuum=None,
    nsaturated=None,
    nonlinear=0.02,
    center_off=0.02,
    dispersion_off=0.08,
):
    """A realistic arc drawn at random (the seed decides everything not
    given): a lamp at a dispersion it is used at (``LAMPS``), 1024 to 4096 pixels,
    either direction, a quadratic and cubic departure from linear of up to
    ``nonlinear`` of the span, line widths 2.2-4 px, a lamp continuum in some,
    saturated lines in some; and a set-up off by up to ``center_off`` of the
    span in the centre and ``dispersion_off`` in the dispersion."""
    rng = np.random.default_rng(seed)
    name = name or str(rng.choice(sorted(LAMPS)))
    npix = int(npix or rng.choice([1024, 2048, 4096]))
    lo, hi = LAMPS[name]
    disp = float(disp or np.exp(rng.uniform(np.log(lo), np.log(hi))))
    direction = int(direction or rng.choice([-1, 1]))
    fwhm = float(fwhm or rng.uniform(2.2, 4.0))
    lines = lamp_list(name)
    w = lines.wavelengths
    span = disp * npix
    if span > 0.9 * (w[-1] - w[0]):
        disp = 0.9 * (w[-1] - w[0]) / npix
        span = disp * npix
    # the centre where the list has lines: a random list line away from the ends
    ok = w[(w > w[0] + 0.5 * span) & (w < w[-1] - 0.5 * span)]
    lam_c = float(rng.choice(ok)) + rng.uniform(-0.01, 0.01) * span
    half = 0.5 * npix
    q = rng.uniform(-nonlinear, nonlinear) * span
    c = rng.uniform(-nonlinear, nonlinear) * span * 0.5
    # lambda = lam_c + D u + q u^2 + c u^3, u = (x - xc) / half
    xc = 0.5 * (npix - 1)
    poly_u = np.array([lam_c, direction * disp * half, q, c])
    # into x: u = (x - xc) / half
    pu = np.polynomial.Polynomial(poly_u)
    px = pu(np.polynomial.Polynomial([-xc / half, 1.0 / half]))
    truth = px.coef
    draw_continuum = float(rng.choice([0.0, 0.0, 5.0, 30.0]))
    draw_nsat = int(rng.choice([0, 0, 2, 5]))
    continuum = draw_continuum if continuum is None else float(continuum)
    nsat = draw_nsat if nsaturated is None else int(nsaturated)
    arc = arc_lamp.synthesize(
        w,
        truth,
        npix,
        seed=int(seed),
        fwhm=fwhm,
        nunlisted=int(rng.integers(3, 12)),
        npairs=int(rng.integers(0, 6)),
        continuum=continuum,
        nsaturated=nsat,
    )
    d_true = float(np.polynomial.Polynomial(truth).deriv()(xc))
    center = float(np.polynomial.Polynomial(truth)(xc)) + rng.uniform(-center_off, center_off) * span
    dispersion = d_true * (1 + rng.uniform(-dispersion_off, dispersion_off))
    return Case(name, lines, arc, truth, center, dispersion, npix)
