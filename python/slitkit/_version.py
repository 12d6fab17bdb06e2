"""The package's version, in one place: pyproject.toml reads it, and
tests/test_version.py checks that CMakeLists.txt's project(VERSION) agrees."""

__version__ = "0.1.0"
