#!/usr/bin/env bash
# Checks the exported interface of the built library:
#  - its defined dynamic symbols are exactly the expected names (no C++
#    mangled name, no version node or versioned entry);
#  - its NEEDED entries are only the C and C++ runtime;
#  - calls between its own functions are bound inside it (no PLT relocation
#    against an exported function).
set -euo pipefail
lib=$1 expected=$2
fail=0

actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from $expected (< expected, > actual):"
  diff <(echo "$want") <(echo "$actual") || true
  fail=1
fi
if echo "$actual" | grep -q '^_Z'; then
  echo "C++ mangled names are exported"; fail=1
fi
if nm -D --defined-only "$lib" | grep -q "@"; then
  echo "versioned symbols defined:"; nm -D --defined-only "$lib" | grep "@"; fail=1
fi
if readelf -V "$lib" | grep -q 'Version definition'; then
  echo "the library defines a version node"; fail=1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for n in $needed; do
  case $n in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*) ;;
    # the sanitizer build links its runtimes
    libasan.so.*|libubsan.so.*|libdl.so.*|libpthread.so.*|librt.so.*)
      [ "${SLITKIT_SANITIZED:-OFF}" = ON ] || { echo "unexpected NEEDED entry: $n"; fail=1; } ;;
    *) echo "unexpected NEEDED entry: $n"; fail=1 ;;
  esac
done

# A relocation against one of our own exported names would let a host's
# symbol of the same name capture an internal call.
relocs=$(readelf -rW "$lib" | awk '/R_X86_64_(JUMP_SLOT|GLOB_DAT)/ {print $5}' | sed 's/@.*//' | sort -u)
for s in $want; do
  if echo "$relocs" | grep -qx "$s"; then
    echo "internal calls to $s are not bound inside the library"; fail=1
  fi
done

[ $fail -eq 0 ] && echo "exported interface OK ($(echo "$want" | wc -l) symbols)"
exit $fail
