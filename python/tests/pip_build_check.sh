#!/usr/bin/env bash
# `pip install ./python` as a user runs it on a fresh clone, offline: pip
# without a package index or build isolation builds the library with CMake
# and puts it in the package. In a scratch --system-site-packages virtual
# environment (for Debian's numpy), outside the source tree, with no
# SLITKIT_LIB: one routine runs on the bundled library, and the package's
# `slitkit` command is installed and answers --help. Without the
# repository around python/, the install fails and says why.
#   pip_build_check.sh PYTHON SOURCE_DIR [BUILD_DIR]
# BUILD_DIR, a plain Release build of the same tree, is compared byte for
# byte with the library pip built: the same flags give the same file.
set -euo pipefail
python=$1 src=$(cd "$2" && pwd) build_dir=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SLITKIT_LIB SLITKIT_BUNDLE_LIB SLITKIT_SYSTEM_LIB LD_LIBRARY_PATH MAKEFLAGS MFLAGS MAKELEVEL
export CMAKE_BUILD_PARALLEL_LEVEL=4  # the machine is shared with the other tests

# the files a clone would hold (tracked and new ones, as they are now)
clone=$work/clone
mkdir "$clone"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$clone" -xf -
else
  cp -a "$src/." "$clone"
  rm -rf "$clone"/build* "$clone/python/build" "$clone"/python/*.egg-info "$clone/.venv"
fi
[ -f "$clone/CMakeLists.txt" ] && [ ! -e "$clone/python/slitkit/libslitkit.so" ]

venv=$work/venv
"$python" -m venv --system-site-packages "$venv"
pipi() {
  "$venv/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps \
    --disable-pip-version-check "$1"
}

# python/ alone cannot build the library: a clear refusal, nothing installed
cp -r "$clone/python" "$work/alone"
if out=$(pipi "$work/alone" 2>&1); then
  echo "pip install of python/ without the repository succeeded" >&2; exit 1
fi
grep -q "is not the slitkit source tree" <<<"$out" && grep -q SLITKIT_BUNDLE_LIB <<<"$out" ||
  { echo "unclear refusal: $out" >&2; exit 1; }
! (cd "$work" && "$venv/bin/python" -c 'import slitkit' 2>/dev/null)

pipi "$clone/python"
where=$(cd "$work" && "$venv/bin/python" -c '
import numpy as np, slitkit
out = slitkit.rectify(np.array([[0.0], [4.0], [0.0]]), np.full((3, 1), 0.25))
assert out[:, 0].tolist() == [0.0, 3.0, 1.0], out
print(slitkit.library_path())')
case "$where" in
  "$venv/"*/site-packages/slitkit/libslitkit.so) ;;
  *) echo "the package loaded $where, not its own copy" >&2; exit 1 ;;
esac

if [ -n "$build_dir" ] && grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build_dir/CMakeCache.txt" &&
   grep -qx 'CMAKE_CXX_FLAGS:STRING=' "$build_dir/CMakeCache.txt"; then
  cmp "$where" "$build_dir/libslitkit.so" ||
    { echo "the library pip built differs from the Release build in $build_dir" >&2; exit 1; }
else
  echo "note: no plain Release build given; the built library is not compared with one"
fi

# the console script
scripts=$(cd "$work" && "$venv/bin/python" -c '
from importlib.metadata import distribution
print(" ".join(e.name for e in distribution("slitkit").entry_points if e.group == "console_scripts"))')
[ "$scripts" = slitkit ] || { echo "expected the console script slitkit, the package defines: '$scripts'" >&2; exit 1; }
for s in $scripts; do
  [ -x "$venv/bin/$s" ] || { echo "console script $s not installed in $venv/bin" >&2; exit 1; }
  help=$(cd "$work" && "$venv/bin/$s" --help) || { echo "$s --help failed" >&2; exit 1; }
  grep -qi usage <<<"$help" || { echo "$s --help printed no usage: $help" >&2; exit 1; }
done
echo "pip install from a fresh clone builds and bundles the library"
