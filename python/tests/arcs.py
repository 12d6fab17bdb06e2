"""Arcs for the wavelength-solution tests: instruments, true solutions and
rough guesses, drawn through demo/arc_lamp.py from the iraf-noao lists."""

import os
import sys

import numpy as np
import pytest

from slitkit import wavesol

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import arc_lamp  # noqa: E402,F401

needs_lists = pytest.mark.skipif(
    not os.path.isdir(arc_lamp.LINELISTS),
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS}); "
           "scripts/install-deps test installs them")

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
    c2 = rng.uniform(0.02, 0.05) * rng.choice([-1, 1]) * span / npix ** 2
    c3 = rng.uniform(-0.01, 0.01) * span / npix ** 3
    truth = np.array([c0, c1, c2, c3])
    lines = wavesol.read_linelist(arc_lamp.linelist_path(name))
    arc = arc_lamp.synthesize(lines.wavelengths, truth, npix, seed=seed)
    halfwidth = np.array([40.0 * disp, 0.01 * disp, 40.0 * disp / npix ** 2])
    steps = 2 * halfwidth / GRID
    guess = truth[:3] + rng.uniform(3, 6, 3) * rng.choice([-1, 1], 3) * steps
    cubic = c3 * rng.uniform(0.9, 1.1)  # the instrument's distortion, roughly known
    return lines, arc, truth, guess, halfwidth, cubic


def truth_rms_pixels(sol, truth, npix):
    x = np.arange(npix + 1.0)
    return float(np.sqrt(np.mean(((sol(x) - arc_lamp.evaluate(truth, x))
                                  / arc_lamp.evaluate(np.polyder(truth[::-1])[::-1], x)) ** 2)))
