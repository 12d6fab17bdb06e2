"""Runs the demo on its night when the docs are built (about ten seconds), so
that the tutorial shows figures and a report of this version of slitkit.

The night goes into ``_generated/tutorial/`` of the docs source folder (not
kept in git): the figures of ``demo/run_demo.py`` and of ``slitkit reduce
--products`` and the report of each of its steps as ``step-N.txt`` (N = 1 ..
3), which the tutorial includes. The library
is the one ``SLITKIT_LIB`` names (``make docs`` sets it to the build's own).
A reduction that fails stops the build with its output.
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

FIGURES = ["truth_spectrum.png", "truth_geometry.png", "quicklook_frame.png",
           "quicklook_spectrum.png"]
STEPS = (1, 2, 3)


def _wrap(line, width=88):
    """A report line folded to the width of the page, continuation lines indented."""
    indent = " " * (len(line) - len(line.lstrip()) + 4)
    return textwrap.fill(line, width, subsequent_indent=indent, break_long_words=False,
                         break_on_hyphens=False)


def run_demo(app):
    repo = os.path.normpath(os.path.join(app.srcdir, ".."))
    out = os.path.join(app.srcdir, "_generated", "tutorial")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    env = dict(os.environ, PYTHONPATH=os.path.join(repo, "python"), MPLBACKEND="Agg")
    argv = [sys.executable, os.path.join(repo, "demo", "run_demo.py"), "--output", ".", "--quiet"]
    logger.info("tutorial: reducing the demo's night for its figures")
    proc = subprocess.run(argv, cwd=out, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise ExtensionError("the demo's reduction failed:\n" + proc.stdout + proc.stderr)
    steps, current = {}, None
    for line in proc.stdout.splitlines():
        m = re.match(r"^(\d)\. ", line)
        if m:
            current = int(m.group(1))
            steps[current] = [line]
        elif current is not None and line.startswith("   "):
            steps[current].append(line)
        else:
            current = None  # the file lists name folders of this machine: not shown
    for n in STEPS:
        if n not in steps:
            raise ExtensionError(f"the demo's report has no step {n}.:\n{proc.stdout}")
        with open(os.path.join(out, f"step-{n}.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(_wrap(line) for line in steps[n]) + "\n")
    for fig in ("quicklook_frame.png", "quicklook_spectrum.png"):
        src = os.path.join(out, "products", fig)
        if os.path.exists(src):
            shutil.move(src, os.path.join(out, fig))
    for fig in FIGURES:
        if not os.path.exists(os.path.join(out, fig)):
            raise ExtensionError(f"the demo wrote no {fig}")
    shutil.rmtree(os.path.join(out, "raw"), ignore_errors=True)
    shutil.rmtree(os.path.join(out, "products"), ignore_errors=True)
    for name in os.listdir(out):
        if name.endswith(".fits"):
            os.remove(os.path.join(out, name))


def setup(app):
    app.connect("builder-inited", run_demo)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
