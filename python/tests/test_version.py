"""Every place that states the version agrees with slitkit/_version.py."""

import ast
import os
import re

import pytest

import slitkit
from slitkit import _version

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = os.path.dirname(HERE)
ROOT = os.path.dirname(PYTHON)


def test_the_package_hands_on_the_one_version():
    assert slitkit.__version__ == _version.__version__
    with open(os.path.join(PYTHON, "slitkit", "_version.py")) as f:
        tree = ast.parse(f.read())
    values = [
        n.value.value
        for n in tree.body
        if isinstance(n, ast.Assign) and [t.id for t in n.targets] == ["__version__"]
    ]
    assert values == [slitkit.__version__]  # a literal, which setuptools reads without importing


def test_pyproject_reads_it():
    with open(os.path.join(PYTHON, "pyproject.toml")) as f:
        text = f.read()
    assert re.search(r'^dynamic = \["version"\]', text, re.M)
    assert not re.search(r'^version = "', text, re.M)  # no second copy in [project]
    assert re.search(r'^version = \{attr = "slitkit\._version\.__version__"\}', text, re.M)


def test_cmake_project_version_agrees():
    path = os.path.join(ROOT, "CMakeLists.txt")
    if not os.path.isfile(path):
        pytest.skip("not in the source tree")
    with open(path) as f:
        m = re.search(r"^project\(slitkit VERSION ([0-9.]+)", f.read(), re.M)
    assert m and m.group(1) == slitkit.__version__
