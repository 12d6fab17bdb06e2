#!/usr/bin/env bash
# Checks the machine code of the built library:
#  - no fused multiply-add instruction anywhere (vfmadd*, vfmsub*, vfnmadd*,
#    vfnmsub*, and the FMA4 forms): every product is rounded before it is
#    added;
#  - 256-bit (ymm) or 512-bit (zmm) registers, and VEX-encoded (v...)
#    instructions on any register, only inside the AVX2 kernels
#    (functions of slitkit::avx2), which run only where the processor has
#    them; every other function is baseline code;
#  - the AVX2 kernels are there at all; with "baseline" as the second
#    argument (a library built without them), that there is no wide register
#    at all.
set -euo pipefail
lib=$1
kind=${2:-avx2}
dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
objdump -d --no-show-raw-insn -C "$lib" >"$dump"
fail=0

fused=$(grep -cE '\bv?f(n)?m(add|sub|addsub|subadd)[0-9a-z]*\b' "$dump" || true)
if [ "$fused" -ne 0 ]; then
  echo "fused multiply-add instructions in $lib:"
  grep -E '\bv?f(n)?m(add|sub|addsub|subadd)[0-9a-z]*\b' "$dump" | head -20
  fail=1
fi

outside=$(awk '/^[0-9a-f]+ <.*>:$/ { fn = $0; next }
               (/%[yz]mm[0-9]/ || /\tv[a-z]/) && fn !~ /slitkit::avx2::/ { print fn ": " $0 }' "$dump")
if [ -n "$outside" ]; then
  echo "wide registers or VEX instructions outside the AVX2 kernels:"
  echo "$outside" | head -20
  fail=1
fi

inside=$(awk '/^[0-9a-f]+ <.*>:$/ { fn = $0; next } /%[yz]mm[0-9]/ && fn ~ /slitkit::avx2::/' "$dump" | wc -l)
if [ "$kind" = baseline ]; then
  if [ "$inside" -ne 0 ]; then
    echo "$inside wide-register instructions in $lib, built with the baseline kernels only"
    fail=1
  fi
  [ "$fail" -eq 0 ] && echo "instructions: no fused multiply-add, no wide register"
  exit "$fail"
fi
if [ "$inside" -eq 0 ]; then
  echo "no AVX2 kernel code found in $lib"
  fail=1
fi

[ "$fail" -eq 0 ] && echo "instructions: no fused multiply-add; $inside wide-register instructions, all in the AVX2 kernels"
exit "$fail"
