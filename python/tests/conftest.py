"""Test setup: the package is imported from this source tree, and tests of an
entry point the loaded library does not export are skipped."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from slitkit import _lib  # noqa: E402


def require(name):
    """Skip the calling test unless the library exports entry point `name`."""
    if not _lib.has_entry(name):
        pytest.skip(f"the library does not export {name}() yet")


@pytest.fixture
def needs():
    return require
