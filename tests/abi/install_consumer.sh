#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds two consumer
# programs against it, one through find_package(slitkit), one through
# pkg-config; both must run.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

mkdir -p "$work/consumer"
cp "$(dirname "$0")/consumer.c" "$work/consumer/main.c"
cat > "$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.18)
project(consumer C)
find_package(slitkit REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE slitkit::slitkit)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
"$work/consumer/build/consumer"

libdir=$(find "$prefix" -name slitkit.pc -printf '%h\n' | head -n1)
PKG_CONFIG_PATH=$libdir cc -o "$work/pc_consumer" "$work/consumer/main.c" \
  $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs slitkit)
LD_LIBRARY_PATH=$(dirname "$libdir") "$work/pc_consumer"
echo "installed package usable through find_package and pkg-config"
