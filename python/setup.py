"""Build hook: bundle a built libslitkit into the package.

When the environment variable SLITKIT_BUNDLE_LIB names a built library
(for example build/libslitkit.so), the wheel carries a copy of it as
slitkit/libslitkit.so, which the package loads before any system copy.
Without it the package is pure Python and finds the library through
SLITKIT_LIB or the system's loader. The other metadata is in pyproject.toml.
"""

import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py


class build_py_with_library(build_py):
    def run(self):
        super().run()
        src = os.environ.get("SLITKIT_BUNDLE_LIB")
        dest = os.path.join(self.build_lib, "slitkit", "libslitkit.so")
        if not src:
            # A copy left in the build tree by an earlier bundled build must
            # not end up in this one.
            if os.path.exists(dest):
                os.remove(dest)
            return
        if not os.path.isfile(src):
            raise SystemExit(f"SLITKIT_BUNDLE_LIB={src}: no such file")
        shutil.copyfile(os.path.realpath(src), dest)
        os.chmod(dest, 0o755)


setup(packages=["slitkit"], cmdclass={"build_py": build_py_with_library})
