#!/usr/bin/env bash
# Times the library as it was at an earlier commit against the library of the
# working tree with the Google Benchmark suite, one after the other on the
# same machine, and prints the medians and their ratio per benchmark.
#
#   bench/before_after.sh REV [FILTER] [REPETITIONS]
#
# REV is built from `git archive` in a temporary directory; the suite itself
# (build-bench/, from this tree) loads each library through SLITKIT_LIB.
# FILTER is a --benchmark_filter regex (default: everything); REPETITIONS
# defaults to 5. Run from the top of the source tree.
set -euo pipefail
rev=${1:?usage: bench/before_after.sh REV [FILTER] [REPETITIONS]}
filter=${2:-.}
reps=${3:-5}
bench_dir=${BENCH_DIR:-build-bench}
python=${PYTHON:-/usr/bin/python3}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src"
git archive "$rev" | tar -x -C "$tmp/src"
cmake -S "$tmp/src" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DSLITKIT_BUILD_TESTS=OFF >/dev/null
cmake --build "$tmp/build" -j "${JOBS:-6}" --target slitkit >/dev/null
[ -f "$bench_dir/CMakeCache.txt" ] ||
  cmake -S . -B "$bench_dir" -DCMAKE_BUILD_TYPE=Release -DSLITKIT_BUILD_TESTS=OFF -DSLITKIT_BUILD_BENCH=ON >/dev/null
cmake --build "$bench_dir" -j "${JOBS:-6}" >/dev/null

run() {  # library json
  SLITKIT_LIB=$1 "$bench_dir/bench/slitkit_bench" --benchmark_filter="$filter" \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_out="$2" --benchmark_out_format=json >/dev/null
  # the suite writes an empty file when the filter matches no benchmark
  if [ ! -s "$2" ]; then
    echo "before_after.sh: no benchmark results: FILTER '$filter' matches no benchmark" >&2
    exit 1
  fi
}
run "$tmp/build/libslitkit.so" "$tmp/before.json"
run "$PWD/$bench_dir/libslitkit.so" "$tmp/after.json"

"$python" - "$tmp/before.json" "$tmp/after.json" "$rev" "$reps" <<'PY'
import json, os, sys
def medians(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            out[b["run_name"]] = b["real_time"] * scale
    return out
before, after = medians(sys.argv[1]), medians(sys.argv[2])
load = " ".join(f"{x:.2f}" for x in os.getloadavg())
print(f"Load average {load} at the end; {sys.argv[4]} repetitions each, medians.\n")
print(f"| Benchmark | {sys.argv[3][:12]} (ms) | working tree (ms) | before / after |")
print("|---|---:|---:|---:|")
for name, t in after.items():
    b = before.get(name)
    ratio = f"{b / t:.3g}" if b else ""
    btxt = f"{b:.2f}" if b else "skipped"
    print(f"| {name} | {btxt} | {t:.2f} | {ratio} |")
PY
