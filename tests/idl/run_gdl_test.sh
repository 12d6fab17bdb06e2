#!/usr/bin/env bash
# Runs one GDL test routine against a built library, for CTest.
#
#   run_gdl_test.sh GDL LIBRARY IDL_DIR TEST_DIR ROUTINE [ENTRY...]
#
# The wrappers find LIBRARY through SLITKIT_LIB; a LIBRARY of - leaves
# SLITKIT_LIB unset, so they look for it next to themselves.
# Skips (exit 77) when the library does not define every ENTRY yet. GDL runs
# with standard input from /dev/null (a halted script must not wait for the
# terminal), no display and no SHELL (batch jobs and CI often lack one, and
# the wrappers must not depend on it); its graphics warnings on stderr are
# harmless.
# A nonzero exit of GDL is reported on a line of its own, which CTest treats
# as a failure; the test routine's closing line is the pass condition.
set -u
gdl=$1 lib=$2 idldir=$3 testdir=$4 routine=$5
shift 5
for entry in "$@"; do
  [ "$lib" != - ] || break
  if ! nm -D --defined-only "$lib" | awk '{print $NF}' | grep -qx "$entry"; then
    echo "SKIPPED: $lib does not define $entry yet"
    exit 77
  fi
done
if [ "$lib" = - ]; then unset SLITKIT_LIB; else export SLITKIT_LIB=$lib; fi
unset DISPLAY SHELL
"$gdl" -quiet -e "!path = '$idldir:$testdir:' + !path & $routine" </dev/null
status=$?
[ "$status" -eq 0 ] || echo "GDL EXIT STATUS $status"
exit "$status"
