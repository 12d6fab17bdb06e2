#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its checked-in corpus.
#   run_fuzz.sh TARGET SEED_CORPUS FOUND_CORPUS SECONDS
# New inputs go to FOUND_CORPUS (in the build tree); the seed corpus is only
# read. A crash input is written to the findings corpus's parent directory.
# SLITKIT_FUZZ_SECONDS, when set, overrides SECONDS.
set -euo pipefail
target=$1 seeds=$2 found=$3 seconds=${SLITKIT_FUZZ_SECONDS:-$4}
mkdir -p "$found"
cd "$(dirname "$found")"
exec "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 "$found" "$seeds"
