"""Runs the demo when the docs are built, so that the tutorial shows the
report, the products' figures and the spectrum's header of this version of
slitkit.

The demo (``demo/run_demo.py``) writes a synthetic night as raw FITS files
and reduces it with ``slitkit reduce``, as ``make demo`` does; here it runs in
``_generated/tutorial/`` of the docs source folder (not kept in git). Kept
from it, for the tutorial to include:

- the report of each of its numbered parts as ``step-N.txt`` (N = 1 .. 3);
- the figures it draws: the quick-look figures of ``slitkit reduce
  --products`` and the comparisons with the truth (``FIGURES`` below);
- ``tilt.png``, the tilt of ``products/tilt.fits`` drawn by
  :func:`slitkit.longslit.plot_tilt`;
- ``wavesol.png`` and ``wavesol.txt``: the arc straightened with that tilt and
  solved again with :func:`slitkit.wavesol.solve` from the demo's set-up, its
  figures (:func:`slitkit.wavesol.plot_summary`) and its evidence;
- ``header.txt``, the cards of the optimal spectrum's file that carry the
  evidence of each step.

The library is the one ``SLITKIT_LIB`` names (``make docs`` sets it to the
build's own). A reduction that fails, or a report or a figure that is
missing, stops the build with the demo's output.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap

from sphinx.errors import ExtensionError
from sphinx.util import logging

logger = logging.getLogger(__name__)

# The figures the demo writes, relative to its output folder.
FIGURES = ["products/quicklook_frame.png", "products/quicklook_spectrum.png",
           "truth_spectrum.png", "truth_geometry.png"]
STEPS = (1, 2, 3)
# Cards of the spectrum's table that say what it is and how well each step went.
CARDS = ["BUNIT", "FLUXDEF", "AIRORVAC", "NMASKED", "MASKBITS", "NCOMBINE", "EXTRACT", "APHALF",
         "TRCRMS", "TRCFWHM", "SKYRMS", "TLTRMS", "WAVRMS", "WAVNLIN", "WAVC0", "WAVC1", "WAVC2",
         "WAVC3", "DISPAXIS"]


def _wrap(line, width=88):
    """A report line folded to the width of the page, continuation lines indented."""
    indent = " " * (len(line) - len(line.lstrip()) + 4)
    return textwrap.fill(line, width, subsequent_indent=indent, break_long_words=False,
                         break_on_hyphens=False)


def _steps(report):
    """The report's numbered parts: {N: lines}, each part its ``N. `` line and
    the indented lines under it."""
    steps, current = {}, None
    for line in report.splitlines():
        m = re.match(r"^(\d+)\. ", line)
        if m:
            current = int(m.group(1))
            steps[current] = [line]
        elif current is not None and line.startswith("   "):
            steps[current].append(line)
        else:
            current = None
    return steps


def _tilt_figure(out):
    from slitkit import longslit
    tilt = longslit.TiltSolution.load(os.path.join(out, "products", "tilt.fits"))
    longslit.plot_tilt(tilt).savefig(os.path.join(out, "tilt.png"), dpi=90)
    return tilt


def _solution_figure(repo, out, tilt):
    """The arc's solution found again with the public functions, as the
    command finds it (the arc prepared with the masters of ``products/``), from
    the set-up the demo gives: its evidence as text and its figures. The page
    says that this is the spectrum's own solution: a solution that differs from
    the one its header records stops the build."""
    from astropy.io import fits
    from slitkit import ccd, longslit, wavesol
    sys.path.insert(0, os.path.join(repo, "demo"))
    try:
        import arc_lamp
        import night
        import pipeline
    finally:
        sys.path.pop(0)
    centre, dispersion = pipeline.setup_of("demo")
    path = arc_lamp.linelist_path(night.INSTRUMENTS["demo"].lamp)
    prod = os.path.join(out, "products")
    arc = longslit.straighten(ccd.prepare(os.path.join(out, "raw", "arc_001.fits"),
                                          bias=os.path.join(prod, "master_bias.fits"),
                                          flat=os.path.join(prod, "master_flat.fits"),
                                          variance=False).data, tilt)
    y0, half = int(round(tilt.reference_row)), max(1, int(0.03 * tilt.ny))
    found = wavesol.find_lines(arc, rows=(y0 - half, y0 + half + 1),
                               dispersion_axis=tilt.dispersion_axis)
    sol = wavesol.solve(found, wavesol.read_linelist(path), center=centre, dispersion=dispersion)
    header = fits.getheader(os.path.join(out, "spectrum_optimal.fits"), "SPECTRUM")
    # the masters in products/ are float32: the rms agrees to a part in a million
    if sol.used.size != header["WAVNLIN"] or abs(sol.rms - header["WAVRMS"]) > 1e-6 * sol.rms:
        raise ExtensionError(f"the tutorial's solution by hand ({sol.used.size} lines, rms "
                             f"{sol.rms:.9g} A) is not the one slitkit reduce found "
                             f"({header['WAVNLIN']} lines, rms {header['WAVRMS']:.9g} A): the "
                             f"tutorial's code no longer does what the command does")
    wavesol.plot_summary(sol, found.spectrum).savefig(os.path.join(out, "wavesol.png"), dpi=90)
    text = [f"{len(found)} lines found; list {os.path.basename(path)}; set-up {centre:g} A at the "
            f"middle, {dispersion:g} A/px"] + sol.summary()
    with open(os.path.join(out, "wavesol.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(_wrap(line) for line in text) + "\n")


def _header(out):
    from astropy.io import fits
    with fits.open(os.path.join(out, "spectrum_optimal.fits")) as hdul:
        header = hdul["SPECTRUM"].header
        missing = [k for k in CARDS if k not in header]
        if missing:
            raise ExtensionError("the demo's spectrum has no card " + ", ".join(missing))
        text = "\n".join(str(header.cards[k]).rstrip() for k in CARDS)
    with open(os.path.join(out, "header.txt"), "w", encoding="utf-8") as f:
        f.write(text + "\n")


def run_demo(app):
    repo = os.path.normpath(os.path.join(app.srcdir, ".."))
    out = os.path.join(app.srcdir, "_generated", "tutorial")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    env = dict(os.environ, PYTHONPATH=os.path.join(repo, "python"), MPLBACKEND="Agg")
    argv = [sys.executable, os.path.join(repo, "demo", "run_demo.py"), "--output", ".", "--quiet"]
    logger.info("tutorial: running the demo for its report and figures")
    proc = subprocess.run(argv, cwd=out, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise ExtensionError("the demo failed:\n" + proc.stdout + proc.stderr)
    steps = _steps(proc.stdout)
    for n in STEPS:
        if n not in steps:
            raise ExtensionError(f"the demo's report has no part {n}.:\n{proc.stdout}")
        with open(os.path.join(out, f"step-{n}.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(_wrap(line) for line in steps[n]) + "\n")
    for fig in FIGURES:
        path = os.path.join(out, fig)
        if not os.path.exists(path):
            raise ExtensionError(f"the demo wrote no {fig}")
        if os.path.dirname(fig):
            shutil.copy(path, os.path.join(out, os.path.basename(fig)))
    _solution_figure(repo, out, _tilt_figure(out))
    _header(out)
    # only the texts and figures stay: the night and its products are large
    shutil.rmtree(os.path.join(out, "raw"), ignore_errors=True)
    shutil.rmtree(os.path.join(out, "products"), ignore_errors=True)
    for name in os.listdir(out):
        if name.endswith(".fits"):
            os.remove(os.path.join(out, name))


def setup(app):
    app.connect("builder-inited", run_demo)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
