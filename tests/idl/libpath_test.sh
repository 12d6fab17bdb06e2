#!/usr/bin/env bash
# How the wrappers find the library, for CTest: copies the wrappers into a
# scratch tree whose build/ holds a link to LIBRARY and loader/ a copy of it
# under its loader name, then runs
# test_sk_libpath there with SLITKIT_LIB unset.
#
#   libpath_test.sh GDL LIBRARY IDL_DIR TEST_DIR
set -u
gdl=$1 lib=$2 idldir=$3 testdir=$4
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/idl" "$tree/build" "$tree/loader"
cp "$lib" "$tree/loader/libslitkit.so.0"
cp "$idldir"/*.pro "$tree/idl/"
ln -s "$lib" "$tree/build/libslitkit.so"
export SKT_TREE=$tree SKT_LIB=$lib
bash "$(dirname "$0")/run_gdl_test.sh" "$gdl" - "$tree/idl" "$testdir" test_sk_libpath
