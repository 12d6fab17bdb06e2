"""Sphinx configuration of slitkit's documentation (``make docs``).

Everything is built offline from Debian's packages: no intersphinx, no
fetches. Warnings are errors (``-W``) and every cross-reference must resolve
(``nitpicky``); names of other projects that this site cannot link to are
listed in ``nitpick_ignore`` below.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "python"))
sys.path.insert(0, os.path.join(HERE, "_ext"))

import slitkit  # noqa: E402

project = "slitkit"
author = "the slitkit developers"
copyright = "the slitkit developers; BSD 3-Clause licence"
version = release = slitkit.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "numpydoc",
    "sphinx_automodapi.automodapi",
    "sphinxarg.ext",
    "myst_parser",
    "slitkit_sources",
    "slitkit_tutorial",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_generated", "api/_autosummary"]
templates_path = []

nitpicky = True
# Names of other projects (numpy, astropy, ccdproc, scipy, dask, matplotlib,
# the standard library): without intersphinx there is nothing to link them to.
nitpick_ignore_regex = [
    ("py:class", r"(numpy|np|astropy|dask|distributed|matplotlib)\..*"),
    ("py:class", r"(array_like|array-like|ndarray|CCDData|optional|callable|path-like|file-like)"),
    ("py:obj", r"(numpy|astropy|dask|matplotlib)\..*"),
    ("py:mod", r"(numpy|astropy|dask|distributed|matplotlib)(\..*)?"),
    ("py:func", r"(numpy|astropy|dask|ccdproc|scipy)\..*"),
]

# Two modules carry the name of the function they hold, which the package
# hands on in their place (slitkit.longslit.extract, slitkit.wavesol.solve):
# the name is the function's, so the module has no target of its own.
nitpick_ignore = [("py:mod", "extract"), ("py:mod", "solve")]

# numpydoc: the parameter types stay text; class members are listed by
# automodapi, not a second time by numpydoc.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = set()

automodapi_toctreedirnm = "api"
automodsumm_inherited_members = False
autodoc_typehints = "none"

# The doctests run against the library that SLITKIT_LIB names.
doctest_global_setup = "import numpy as np\nimport slitkit\n"

myst_heading_anchors = 3
# Options and commands keep their two hyphens and straight quotes.
smartquotes = False

html_theme = "sphinx_rtd_theme"
html_title = f"slitkit {release}"
html_static_path = ["_static"]
html_css_files = ["slitkit.css"]
html_show_sourcelink = False
html_last_updated_fmt = None
