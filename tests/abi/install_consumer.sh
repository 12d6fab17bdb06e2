#!/usr/bin/env bash
# Installs the built library into a scratch prefix (a fresh, non-default
# one) and builds the C consumer program against it, once through
# find_package(slitkit) and once through pkg-config; each build calls every
# entry point through the header's typed wrappers and checks its results.
# The pkg-config build runs the two ways the documentation (getting started)
# gives for a library outside the loader's default folders: the library's
# folder on LD_LIBRARY_PATH, and an rpath taken from
# `pkg-config --variable=libdir`.
#
#   install_consumer.sh BUILD_DIR CONSUMER.c
set -euo pipefail
build_dir=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# ldd names the file a program would load; it must be the prefix's.
loads_from_prefix() {  # program [env assignments...]
  local prog=$1; shift
  local lib
  lib=$(env "$@" ldd "$prog" | awk '$1 ~ /^libslitkit[.]so/ {print $3}')
  case $lib in
    "$prefix"/*) ;;
    *) echo "$prog loads libslitkit from '${lib:-nowhere}', not from $prefix"; exit 1 ;;
  esac
}

mkdir -p "$work/consumer"
cp "$source" "$work/consumer/main.c"
cat > "$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.18)
project(consumer C)
find_package(slitkit REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE slitkit::slitkit)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
loads_from_prefix "$work/consumer/build/consumer" -u LD_LIBRARY_PATH
env -u LD_LIBRARY_PATH "$work/consumer/build/consumer"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(find "$prefix" -name slitkit.pc -printf '%h\n' | head -n1)
libdir=$(pkg-config --variable=libdir slitkit)
# shellcheck disable=SC2046  # pkg-config's flags are separate words
cc -std=c99 -o "$work/pc_consumer" "$work/consumer/main.c" $(pkg-config --cflags --libs slitkit)
loads_from_prefix "$work/pc_consumer" LD_LIBRARY_PATH="$libdir"
LD_LIBRARY_PATH=$libdir "$work/pc_consumer"

# shellcheck disable=SC2046
cc -std=c99 -o "$work/pc_rpath_consumer" "$work/consumer/main.c" $(pkg-config --cflags --libs slitkit) \
  -Wl,-rpath,"$libdir"
loads_from_prefix "$work/pc_rpath_consumer" -u LD_LIBRARY_PATH
env -u LD_LIBRARY_PATH "$work/pc_rpath_consumer"
echo "installed package usable through find_package and pkg-config (LD_LIBRARY_PATH and rpath)"
