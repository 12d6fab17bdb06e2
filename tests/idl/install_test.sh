#!/usr/bin/env bash
# The wrappers as installed, for CTest: installs BUILD_DIR into a scratch
# prefix, moves the prefix (an install is relocatable), and runs a wrapper in
# GDL with only the installed wrapper folder added to the path: no
# SLITKIT_LIB, no LD_LIBRARY_PATH, no source tree, no build folder.
# With --prefix, checks the wrappers already under PREFIX instead (an
# unpacked package); the last check removes the library from there.
#
#   install_test.sh GDL IDL_DIR BUILD_DIR
#   install_test.sh GDL IDL_DIR --prefix PREFIX
set -euo pipefail
gdl=$1 idldir=$2
unset SLITKIT_LIB
work=$(cd "$(mktemp -d)" && pwd -P)  # GDL reports resolved paths
trap 'rm -rf "$work"' EXIT
if [ "$3" = --prefix ]; then
  prefix=$(cd "$4" && pwd -P)
else
  cmake --install "$3" --prefix "$work/stage" >/dev/null
  mv "$work/stage" "$work/prefix"
  prefix=$work/prefix
fi
wrappers=$prefix/share/slitkit/idl

# every wrapper and helper is there, and nothing else
diff <(cd "$idldir" && ls *.pro) <(cd "$wrappers" && ls) ||
  { echo "installed wrapper folder differs from $idldir" >&2; exit 1; }
lib=$(find "$prefix" -name libslitkit.so.0)
[ -n "$lib" ] || { echo "no libslitkit.so.0 under $prefix" >&2; exit 1; }
other=$work/other/libslitkit.so
mkdir "$work/other" && cp "$lib" "$other"

# The GDL session stops at the first check that fails, printing why (on
# stdout, or GDL's own message on stderr, kept in gdl.err); its graphics
# warnings on stderr are harmless.
run() {
  (cd "$work" && env -u LD_LIBRARY_PATH -u DISPLAY -u GDL_PATH -u IDL_PATH -u SHELL \
    "$gdl" -quiet -e "!path = '$wrappers:' + !path & $1" </dev/null 2>"$work/gdl.err")
}
check='ok = 1'
expect() { check+=" & if ~($1) then begin & print, 'FAIL: ' + $2 & exit, status=1 & endif"; }
expect "sk_libpath() eq '$lib'" "'found beside the wrappers: ' + sk_libpath()"
check+=' & val = dblarr(2) & r = sk_rectify(val, [1d, 2], [0d, 0])'
expect "array_equal(val, [1d, 2])" "'sk_rectify through the installed library'"
out=$(run "$check & print, 'installed wrappers work'") || true
grep -qx 'installed wrappers work' <<<"$out" || { echo "$out"; cat "$work/gdl.err"; exit 1; }

# SLITKIT_LIB still comes first
out=$(SLITKIT_LIB=$other run "print, sk_libpath()")
[ "$out" = "$other" ] || { echo "SLITKIT_LIB not first: $out" >&2; exit 1; }

# without the library the message names the place beside the wrappers
rm "$lib"
out=$(run "ok = execute('p = sk_libpath()') & print, !error_state.msg")
grep -qF "$lib (installed with these wrappers)" <<<"$out" ||
  { echo "message does not name $lib: $out" >&2; exit 1; }
echo "installed IDL wrappers: all checks passed"
