#!/usr/bin/env bash
# The offline install of the Python package, both ways the package finds the
# library: (1) installed with a copy of the library inside it, (2) installed
# pure, with the library installed under a prefix the loader searches.
# Each is a fresh --system-site-packages virtual environment and pip without
# a package index or build isolation; the import runs outside the source tree.
#   install_check.sh PYTHON BUILD_DIR SOURCE_DIR
set -euo pipefail
python=$1 build_dir=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# a private copy of the package sources, so the build leaves nothing behind
cp -r "$src/python" "$work/pkg"
rm -rf "$work/pkg/build" "$work/pkg"/*.egg-info

check='import numpy as np, slitkit
out = slitkit.rectify(np.array([[0.0], [4.0], [0.0]]), np.full((3, 1), 0.25))
assert out[:, 0].tolist() == [0.0, 3.0, 1.0], out
print(slitkit.library_path())'

pipi() {
  "$1/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps \
    --disable-pip-version-check "$work/pkg"
}

# (1) library bundled inside the package
"$python" -m venv --system-site-packages "$work/venv1"
SLITKIT_BUNDLE_LIB="$build_dir/libslitkit.so" pipi "$work/venv1"
where=$(cd "$work" && env -u SLITKIT_LIB "$work/venv1/bin/python" -c "$check")
case "$where" in
  "$work/venv1/"*/site-packages/slitkit/libslitkit.so) ;;
  *) echo "bundled install loaded $where" >&2; exit 1 ;;
esac
# the console script of the command line
(cd "$work" && env -u SLITKIT_LIB "$work/venv1/bin/slitkit" combine --help | grep -q "slitkit combine -o")

# (2) pure package (SLITKIT_SYSTEM_LIB); the library installed under a prefix
# on the loader's path
"$python" -m venv --system-site-packages "$work/venv2"
SLITKIT_SYSTEM_LIB=1 pipi "$work/venv2"
[ ! -e "$work"/venv2/lib/python3*/site-packages/slitkit/libslitkit.so ]
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libslitkit.so.0' | head -n1)")
where=$(cd "$work" && env -u SLITKIT_LIB LD_LIBRARY_PATH="$libdir" "$work/venv2/bin/python" -c "$check")
[ "$where" = libslitkit.so.0 ] || { echo "system install loaded $where" >&2; exit 1; }

# and without any library the error says where it looked
msg=$(cd "$work" && env -u SLITKIT_LIB -u LD_LIBRARY_PATH "$work/venv2/bin/python" -c '
import slitkit
try:
    slitkit.rectify([[1.0]], [[0.0]])
except slitkit.LibraryError as e:
    print(e)' || true)
if [ -e /usr/local/lib/libslitkit.so.0 ] || ldconfig -p 2>/dev/null | grep -q libslitkit; then
  : # a system-wide install is present on this machine; nothing more to check
else
  grep -q "cannot load the slitkit library; looked in:" <<<"$msg"
  grep -q "package copy: .*/site-packages/slitkit/libslitkit.so (no such file)" <<<"$msg"
fi
echo "offline install works: bundled copy and system library"
