"""Build hook: put libslitkit inside the package.

From a clone of the repository, `pip install ./python` builds the library
with CMake from the repository root (the folder above this one): a Release
build with the project's own flags (CFLAGS, CXXFLAGS, CPPFLAGS and LDFLAGS of
the environment are left out, so no -ffast-math or -march slips in). The
wheel carries it as slitkit/libslitkit.so, which the package loads before any
system copy.

Two environment variables choose otherwise:
  SLITKIT_BUNDLE_LIB=path  bundle this built library (e.g. build/libslitkit.so)
                           instead of building one;
  SLITKIT_SYSTEM_LIB=1     no library in the package: it finds one through
                           SLITKIT_LIB or the system's loader.
Without the repository around this folder (an sdist, a copy of python/
alone) one of them is needed. The other metadata is in pyproject.toml.
"""

import os
import shutil
import subprocess
import tempfile

from setuptools import find_packages, setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# compiler and linker flags the environment may carry; the library's own are
# fixed in its CMakeLists.txt
FOREIGN_FLAGS = ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")


def _system_lib():
    return os.environ.get("SLITKIT_SYSTEM_LIB", "") not in ("", "0")


def _is_source_tree(root):
    try:
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            cmakelists = f.read()
    except OSError:
        return False
    return "project(slitkit " in cmakelists and os.path.isfile(os.path.join(root, "include", "slitkit.h"))


def _run(cmd, env):
    try:
        subprocess.run(cmd, env=env, check=True)
    except FileNotFoundError:
        raise SystemExit(
            f"cannot build libslitkit: {cmd[0]} not found (install cmake and a "
            "C++ compiler: scripts/install-deps build)"
        )
    except subprocess.CalledProcessError as exc:
        raise SystemExit(f"cannot build libslitkit: {' '.join(cmd)} failed with status " f"{exc.returncode}")


def build_library(dest):
    """Build the library from the repository root into a scratch folder and
    copy it to dest."""
    if not _is_source_tree(ROOT):
        raise SystemExit(
            f"cannot build libslitkit: {ROOT} is not the slitkit source tree (no CMakeLists.txt "
            "of project slitkit and include/slitkit.h there). Install from a clone of the "
            "repository (pip install ./python), or set SLITKIT_BUNDLE_LIB to a built "
            "libslitkit.so, or SLITKIT_SYSTEM_LIB=1 for a package that uses the system's library."
        )
    env = {k: v for k, v in os.environ.items() if k not in FOREIGN_FLAGS}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
    with tempfile.TemporaryDirectory(prefix="slitkit-build-") as tmp:
        _run(["cmake", "-S", ROOT, "-B", tmp, "-DCMAKE_BUILD_TYPE=Release", "-DSLITKIT_BUILD_TESTS=OFF"], env)
        _run(["cmake", "--build", tmp, "--target", "slitkit"], env)
        shutil.copyfile(os.path.realpath(os.path.join(tmp, "libslitkit.so")), dest)


class build_py_with_library(build_py):
    def run(self):
        super().run()
        src = os.environ.get("SLITKIT_BUNDLE_LIB")
        dest = os.path.join(self.build_lib, "slitkit", "libslitkit.so")
        # A copy left in the build tree by an earlier build must not end up
        # in this one.
        if os.path.exists(dest):
            os.remove(dest)
        if src:
            if not os.path.isfile(src):
                raise SystemExit(f"SLITKIT_BUNDLE_LIB={src}: no such file")
            shutil.copyfile(os.path.realpath(src), dest)
        elif _system_lib():
            return
        else:
            build_library(dest)
        os.chmod(dest, 0o755)


class MaybeBinaryDistribution(Distribution):
    """A package carrying the library is specific to the platform: its wheel
    gets the platform's tag rather than py3-none-any."""

    def has_ext_modules(self):
        return bool(os.environ.get("SLITKIT_BUNDLE_LIB")) or not _system_lib()


setup(
    packages=find_packages(include=["slitkit", "slitkit.*"]),
    cmdclass={"build_py": build_py_with_library},
    distclass=MaybeBinaryDistribution,
)
