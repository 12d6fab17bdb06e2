#!/usr/bin/env bash
# Times the library as it was at an earlier commit against the library of the
# working tree with the Google Benchmark suite, in turn on the same machine
# (one run of the suite with each library, REPETITIONS times, the first of
# the two alternating, so that both see the same drift of a shared machine),
# and prints the medians and their ratio per benchmark.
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
  if ! SLITKIT_LIB=$1 "$bench_dir/bench/slitkit_bench" --benchmark_filter="$filter" \
      --benchmark_out="$2" --benchmark_out_format=json >/dev/null 2>"$tmp/suite.log"; then
    cat "$tmp/suite.log" >&2
    exit 1
  fi
  # the suite writes an empty file when the filter matches no benchmark
  if [ ! -s "$2" ]; then
    echo "before_after.sh: no benchmark results: FILTER '$filter' matches no benchmark" >&2
    exit 1
  fi
}
for i in $(seq "$reps"); do  # which library goes first alternates, too
  echo "before_after.sh: round $i of $reps" >&2
  if [ $((i % 2)) -eq 1 ]; then
    run "$tmp/build/libslitkit.so" "$tmp/before.$i.json"
    run "$PWD/$bench_dir/libslitkit.so" "$tmp/after.$i.json"
  else
    run "$PWD/$bench_dir/libslitkit.so" "$tmp/after.$i.json"
    run "$tmp/build/libslitkit.so" "$tmp/before.$i.json"
  fi
done

"$python" - "$tmp" "$rev" "$reps" <<'PY'
import glob, json, os, statistics, sys
tmp, rev, reps = sys.argv[1:]
def medians(kind):
    times = {}
    for path in sorted(glob.glob(os.path.join(tmp, kind + ".*.json"))):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred"):
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
                times.setdefault(b["run_name"], []).append(b["real_time"] * scale)
    return {name: statistics.median(t) for name, t in times.items()}
before, after = medians("before"), medians("after")
load = " ".join(f"{x:.2f}" for x in os.getloadavg())
print(f"Load average {load} at the end; {reps} runs of the suite with each library in turn, medians.\n")
print(f"| Benchmark | {rev[:12]} (ms) | working tree (ms) | before / after |")
print("|---|---:|---:|---:|")
for name, t in after.items():
    b = before.get(name)
    ratio = f"{b / t:.3g}" if b else ""
    btxt = f"{b:.2f}" if b else "skipped"
    print(f"| {name} | {btxt} | {t:.2f} | {ratio} |")
PY
