#!/usr/bin/env bash
# The Debian package as users get it, for CTest: runs `make deb` into a
# scratch folder, unpacks the package there (dpkg-deb -x; nothing is
# installed on the system), checks its file list and dependencies, builds
# and runs a C program against the unpacked header and library, and, when
# GDL is given, runs the unpacked IDL wrappers.
#
#   deb_check.sh SOURCE_DIR [GDL]
set -euo pipefail
src=$1 gdl=${2:-}
work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
# a make of its own, not a sub-make of the one running the tests
unset MAKEFLAGS MFLAGS MAKELEVEL
make --no-print-directory -C "$src" deb DEB_DIR="$work/build" JOBS=4 >"$work/make.log" 2>&1 ||
  { cat "$work/make.log"; exit 1; }
debs=("$work"/build/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one .deb, found: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(dpkg-deb -f "$deb" Version)
libdir=usr/lib/$ma
{
  echo "usr/include/slitkit.h"
  for f in slitkitConfig.cmake slitkitConfigVersion.cmake slitkitTargets.cmake slitkitTargets-release.cmake; do
    echo "$libdir/cmake/slitkit/$f"
  done
  echo "$libdir/libslitkit.so -> libslitkit.so.0"
  echo "$libdir/libslitkit.so.0 -> libslitkit.so.$version"
  echo "$libdir/libslitkit.so.$version"
  echo "$libdir/pkgconfig/slitkit.pc"
  echo "usr/share/doc/slitkit/LICENSE"
  echo "usr/share/doc/slitkit/README.md"
  (cd "$src/idl" && ls *.pro) | sed 's|^|usr/share/slitkit/idl/|'
} | sort >"$work/expected"
# files and links, as "path" or "path -> target"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ *\.\//, ""); print }' |
  sort >"$work/actual"
diff "$work/expected" "$work/actual" || { echo "file list of $deb differs (< expected, > packaged)" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6 (>= ' <<<"$depends" || { echo "Depends lacks libc6: $depends" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = slitkit ]

root=$work/root
dpkg-deb -x "$deb" "$root"
cmp "$src/LICENSE" "$root/usr/share/doc/slitkit/LICENSE"
# the unpacked pkg-config file finds its own prefix
flags=$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --cflags --libs slitkit)
cc -o "$work/consumer" "$src/tests/abi/c_header_test.c" $flags
LD_LIBRARY_PATH=$root/$libdir "$work/consumer" || { echo "the C program against the package failed" >&2; exit 1; }
# dpkg-shlibdeps found everything the library needs, on this system
[ "$(LD_LIBRARY_PATH=$root/$libdir ldd "$root/$libdir/libslitkit.so.0" | grep -c 'not found')" -eq 0 ]

if [ -n "$gdl" ]; then
  bash "$src/tests/idl/install_test.sh" "$gdl" "$src/idl" --prefix "$root/usr"
fi
echo "Debian package $(basename "$deb"): file list, dependencies, C program and wrappers all checked"
