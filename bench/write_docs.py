#!/usr/bin/python3
"""Puts the reports of one `make bench` run into docs/benchmarks.md and the README.

`make bench` runs it last. It reads what the run left in the bench build
folder (--results):

- results.md: the Google Benchmark table and the peers tables (bench/peers.py);
- scaling.txt, wavesol.txt: the reports of bench/scaling.py and
  bench/wavesol_bench.py; longslit.txt and reduce_night.txt, if present,
  bench/longslit_bench.py's and bench/reduce_night.py's;
- depth_sweep.md, depth_sweep.png: the depth sweep (bench/depth_sweep.py);
- before_after.md, if present and newer than the run's start:
  bench/before_after.sh's table against the previous release, written there
  by hand (it builds and times a second library, so `make bench` does not
  run it);
- avx512_probe.json: the AVX2 tile steps against AVX-512 versions of them
  (bench/avx512_probe), when the processor has AVX-512;
- bench.start: when the run began and the load average then;

and rewrites the part of docs/benchmarks.md between the "one-run" markers,
copies the plot to docs/depth_sweep.png, rewrites the headline tables near the
top of docs/benchmarks.md between the "headline" markers, and the README's
short headline (the clipped medians against their peers, the FITS combine)
between its own "readme-headline" markers, from the same numbers. The
combine-files section of docs/benchmarks.md is bench/combine_files.py's own;
its table is read back from there for both headlines. Every file is replaced
whole (written under a temporary name, then renamed).

    /usr/bin/python3 bench/write_docs.py [--results build-bench]
"""

import argparse
import json
import os
import re
import shutil
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import machine  # noqa: E402

ONE_RUN = ("<!-- one-run: written by bench/write_docs.py -->", "<!-- one-run: end -->")
HEADLINE = ("<!-- headline: written by bench/write_docs.py -->", "<!-- headline: end -->")
README_HEADLINE = (
    "<!-- readme-headline: written by bench/write_docs.py -->",
    "<!-- readme-headline: end -->",
)
COMBINE = ("<!-- combine-files: written by bench/combine_files.py -->", "<!-- combine-files: end -->")
PREVIOUS = "c0b3383"

STATS = ("arrmedsigclip", "arrmedsigmask", "arrmedsclipwgt", "vector_median")
STACK = "stack 15 x 2048 x 2048 float32, combine along exposures"
FLOOR = "stack 15 x 2048 x 2048 float32, against the read floor"
# The Google Benchmark case timing the same work as a peers workload.
GBENCH_OF = {
    "rectify": "BM_rectify",
    "invert_arc": "BM_invert_arc",
    "rebin 200000 pixels onto 20000 bins": "BM_rebin2dspec/pixels:200000/bins:20000",
    "rebin 200000 pixels onto 200000 bins": "BM_rebin2dspec/pixels:200000/bins:200000",
    "gsmooth": "BM_vk_gsmooth/samples:100000/pixels:4000",
    "arclincorr": "BM_arclincorr/lines:40/models:200",
}


def para(text):
    """A paragraph wrapped as the hand-written Markdown around it is."""
    return textwrap.fill(text, 105, break_long_words=False, break_on_hyphens=False)


def read(path, required=True):
    if not os.path.exists(path):
        if required:
            sys.exit(f"write_docs.py: {machine.report_path(path)} is missing; run `make bench` first")
        return None
    with open(path) as f:
        return f.read()


def replace_between(text, markers, body, path):
    begin, end = markers
    if begin not in text or end not in text:
        sys.exit(f"write_docs.py: {machine.report_path(path)} lacks the markers {begin} ... {end}")
    a = text.index(begin)
    b = text.index(end) + len(end)
    return text[:a] + begin + "\n\n" + body.strip("\n") + "\n\n" + end + text[b:]


def avx512_table(text):
    """The probe's medians as a Markdown table (None when it ran no AVX-512
    case): ns per tile of 16 columns x 15 rows for each step and path."""
    if not text:
        return None
    ns = {}
    for b in json.loads(text).get("benchmarks", []):
        if b.get("aggregate_name") == "median" and "per_tile" in b:  # seconds
            step, path = b["run_name"].split("/")
            ns[step, path] = b["per_tile"] * 1e9
    steps = [s for s in ("sort", "count", "median") if (s, "avx512") in ns and (s, "avx2") in ns]
    if not steps:
        return None
    what = {
        "sort": "load 15 rows, exactness test, network, store",
        "count": "one clipping pass's two counts",
        "median": "two gathers and the mean of a run median",
    }
    rows = [
        "| Step | What | AVX2 (ns per tile) | AVX-512 (ns per tile) | AVX2 / AVX-512 |",
        "|---|---|---:|---:|---:|",
    ]
    for s in steps:
        a, b = ns[s, "avx2"], ns[s, "avx512"]
        rows.append(f"| {s} | {what[s]} | {a:.1f} | {b:.1f} | {a / b:.2f} |")
    return "\n".join(rows)


def tables(md):
    """Every Markdown table of `md`, as lists of rows of cells (header first)."""
    out, cur = [], []
    for line in md.splitlines() + [""]:
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                cur.append(cells)
        elif cur:
            out.append(cur)
            cur = []
    return out


def peer_rows(results):
    """{(workload, tool): median seconds} of the peers table, and the floor table's rows."""
    times, floors = {}, {}
    for t in tables(results):
        head = t[0]
        if head[:2] == ["Workload", "Tool"]:
            work = None
            for row in t[1:]:
                work = row[0] or work
                if row[2] not in ("skipped", ""):
                    times[(work, row[1])] = float(row[2])
        elif head[:3] == ["Workload", "Routine", "Kernels"]:
            for row in t[1:]:
                floors[(row[1].strip("`"), row[2])] = (float(row[3]), float(row[4]))
    return times, floors


def before_after(text):
    """{benchmark: before / after} of bench/before_after.sh's table."""
    out = {}
    for t in tables(text or ""):
        if t[0][0] == "Benchmark":
            for row in t[1:]:
                if row[3]:
                    out[row[0]] = float(row[3])
    return out


def tool(times, work, prefix):
    for (w, name), t in times.items():
        if w.startswith(work) and name.startswith(prefix):
            return t
    return None


def fmt_ratio(x):
    return f"{x:.0f}" if x >= 10 else f"{x:.2g}"


def ratio(a, b):
    return fmt_ratio(a / b) if a and b else ""


def machine_line(results):
    """ "CPU, N cores" from the machine lines of the peers report."""
    cpu = re.search(r"^- cpu: (.+)$", results, re.M)
    nproc = re.search(r"^- nproc: (\d+)", results, re.M)
    return ", ".join(x for x in (cpu and cpu.group(1).strip(), nproc and f"{nproc.group(1)} cores") if x)


def readme_headline(times, combine, where, duration):
    """The README's short headline: the clipped medians against their peers, the FITS combine."""
    sk = {n: tool(times, STACK, f"slitkit.{n}") for n in ("arrmedsigclip", "arrmedsigmask")}
    peers = {
        "numpy": tool(times, STACK, "numpy.median"),
        "astropy": tool(times, STACK, "astropy sigma_clip"),
        "ccdproc": tool(times, STACK, "ccdproc Combiner sigma_clipping"),
    }
    lines = [
        para(
            "A stack of 15 x 2048 x 2048 float32 exposures combined along the exposure axis "
            "(3 sigma, up to 10 passes), one thread, the AVX2 kernels"
            + (f", on {where}" if where else "")
            + " shared with other jobs; the peer columns are the peer's time over slitkit's in the "
            "same run (above 1: slitkit is faster):"
        ),
        "",
        "| Routine | Time (s) | numpy.median | astropy sigma_clip | ccdproc |",
        "|---|---:|---:|---:|---:|",
    ]
    for n, t in sk.items():
        lines.append(
            f"| `{n}` | {t:.3f} | {ratio(peers['numpy'], t)} | {ratio(peers['astropy'], t)} | "
            f"{ratio(peers['ccdproc'], t)} |"
        )
    tail = ""
    if combine:
        (_, sk_t, _, _), (_, cp_t, _, cp_x) = combine[0], combine[1]
        tail = (
            f"Combining FITS frames from disk: `slitkit combine` {sk_t:.1f} s, `ccdproc.combine` "
            f"{cp_t:.1f} s ({cp_x:.1f} x slower). "
        )
    lines += [
        "",
        para(
            tail + "Every routine, the machine, its load and the length of the run "
            f"({duration or 'duration not recorded'}) are on "
            "[the benchmarks page](docs/benchmarks.md)."
        ),
    ]
    return "\n".join(lines)


def headline(times, floors, prev, combine, duration, load):
    """The headline tables at the top of docs/benchmarks.md."""
    sk = {n: tool(times, STACK, f"slitkit.{n}") for n in STATS}
    sk["vector_median"] = floors.get(
        ("vector_median", "avx2"), floors.get(("vector_median", "baseline"), (None,))
    )[0]
    peers = {
        "numpy": tool(times, STACK, "numpy.median"),
        "bottleneck": tool(times, STACK, "bottleneck.median"),
        "astropy": tool(times, STACK, "astropy sigma_clip"),
        "ccdclip": tool(times, STACK, "ccdproc Combiner sigma_clipping"),
        "ccdwgt": tool(times, STACK, "ccdproc Combiner weighted"),
    }
    lines = [
        para(
            "15 x 2048 x 2048 float32 combined along the exposure axis, one thread (3 sigma, up to 10 "
            "passes; `vector_median` is each column's plain median, timed in the read-floor run; "
            "the time of `arrmedsigmask` includes "
            'allocating its zeroed mask, as a caller must). "x read floor" is the routine\'s '
            "time over one plain read of its input (`a.sum(axis=0)`; two arrays for `arrmedsclipwgt`), "
            "with the AVX2 kernels and with the baseline ones, from a timing of its own in which "
            "`arrmedsigmask`'s mask is reset outside the timed call; the peer columns are peer time over "
            "slitkit time (above 1: slitkit is faster); the ccdproc column is its sigma clipping + "
            "median, and for `arrmedsclipwgt` its weighted `average_combine` (no clipping); the last "
            f"column is the Google Benchmark time of the previous release (`{PREVIOUS}`) over today's "
            f"(`bench/before_after.sh {PREVIOUS}`, its own command, run after `make bench`)."
        ),
        "",
        "| Routine | Time (s) | x read floor, AVX2 | x read floor, baseline | numpy.median | "
        "bottleneck.median | astropy sigma_clip | ccdproc | previous release |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for n in STATS:
        fa = floors.get((n, "avx2"), (None, None))[1]
        fb = floors.get((n, "baseline"), (None, None))[1]
        ccd = peers["ccdwgt"] if n == "arrmedsclipwgt" else peers["ccdclip"]
        clipped = n in ("arrmedsigclip", "arrmedsigmask")
        pr = prev.get(f"BM_{n}/nexp:15/side:2048")
        lines.append(
            f"| `{n}` | {sk[n]:.3f} | {f'{fa:.2f}' if fa else ''} | {f'{fb:.2f}' if fb else ''} | "
            f"{ratio(peers['numpy'], sk[n]) if n != 'arrmedsclipwgt' else ''} | "
            f"{ratio(peers['bottleneck'], sk[n]) if n != 'arrmedsclipwgt' else ''} | "
            f"{ratio(peers['astropy'], sk[n]) if clipped else ''} | "
            f"{ratio(ccd, sk[n]) if n != 'vector_median' else ''} | "
            f"{fmt_ratio(pr) if pr else ''} |"
        )
    lines += [
        "",
        "The other routines, one thread, against what a numpy user would write:",
        "",
        "| Workload | slitkit | Time (ms) | Peer | peer / slitkit | previous release |",
        "|---|---|---:|---|---:|---:|",
    ]
    works = []
    for w, name in times:
        if not w.startswith("stack") and w not in works:
            works.append(w)
    for w in works:
        entries = [(name, t) for (ww, name), t in times.items() if ww == w]
        (sname, st), others = entries[0], entries[1:]
        key = next((g for k, g in GBENCH_OF.items() if w.startswith(k)), None)
        pr = prev.get(key) if key else None
        for i, (pname, pt) in enumerate(others):
            lines.append(
                f"| {w if i == 0 else ''} | `{sname.split()[0]}` | {st * 1e3:.1f} | {pname} | "
                f"{ratio(pt, st)} | {fmt_ratio(pr) if pr and i == 0 else ''} |"
            )
    if combine:
        (_, sk_t, sk_m, _), (_, cp_t, cp_m, cp_x) = combine[0], combine[1]
        lines += [
            "",
            para(
                "Combining FITS frames from disk (size and memory limit under "
                f'"Combining FITS frames on disk" below): '
                f"`slitkit combine` {sk_t:.1f} s at {sk_m:.0f} MiB peak RSS, `ccdproc.combine` "
                f"{cp_t:.1f} s at {cp_m:.0f} MiB ({cp_x:.1f} x slower)."
            ),
        ]
    if duration:
        lines += ["", f"`make bench` took {duration} on this run (load average {load} at its start)."]
    return "\n".join(lines)


def combine_rows(doc):
    begin, end = COMBINE
    if begin not in doc or end not in doc:
        return None
    section = doc[doc.index(begin) : doc.index(end)]
    for t in tables(section):
        if t[0][0] == "Run":
            return [(r[0], float(r[1]), float(r[2]), float(r[3])) for r in t[1:]]
    return None


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="example: /usr/bin/python3 bench/write_docs.py --results build-bench",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    ap.add_argument(
        "--results",
        default=os.path.join(REPO, "build-bench"),
        metavar="DIR",
        help="the bench build folder of the run (default build-bench)",
    )
    ap.add_argument("--docs", default=os.path.join(REPO, "docs", "benchmarks.md"), help=argparse.SUPPRESS)
    ap.add_argument("--readme", default=os.path.join(REPO, "README.md"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not os.path.isdir(args.results):
        ap.error(f"--results: no such folder: {args.results}")

    def res(name, required=True):
        return read(os.path.join(args.results, name), required)

    results, scaling, wavesol, sweep = (
        res("results.md"),
        res("scaling.txt"),
        res("wavesol.txt"),
        res("depth_sweep.md"),
    )
    times, floors = peer_rows(results)
    if tool(times, STACK, "slitkit.") is None:
        # a run with --small or --only: its figures are not the documented ones
        sys.exit(
            "write_docs.py: results.md holds no run of the full-size stack (PEERS_ARGS --small or "
            "--only?); the docs are left as they were"
        )
    prev_text = res("before_after.md", required=False)
    start = res("bench.start", required=False)
    duration = load = None
    if start:
        # from the start to the last report of the run (before_after.md comes later)
        t0, load = start.split("\n", 1)
        load = load.strip()
        end = max(
            os.path.getmtime(os.path.join(args.results, name))
            for name in ("results.md", "scaling.txt", "wavesol.txt", "depth_sweep.md")
        )
        duration = f"{(end - float(t0)) / 60:.1f} minutes"
        prev_path = os.path.join(args.results, "before_after.md")
        if prev_text and os.path.getmtime(prev_path) < float(t0):
            print("write_docs.py: before_after.md is older than this run; left out", file=sys.stderr)
            prev_text = None

    parts = [
        "## Results of one run",
        "",
        para(
            "Everything in this section, down to the combine-files table, comes from one `make bench` run "
            f"({duration or 'duration not recorded'}; load average {load or '?'} when it began), "
            "except the comparison with the previous release, which is its own command; "
            "single-threaded except the scaling report. The machine is shared with other jobs, so absolute "
            "times drift by tens of percent between runs; the ratios within one run are the figures to "
            "quote. `make bench` rewrites this section, the combine-files section, the headline above, "
            "`docs/depth_sweep.png` and the README's short headline itself (through `bench/write_docs.py`)."
        ),
        "",
        "### Google Benchmark suite and the peers (`bench/slitkit_bench`, `bench/peers.py`)",
        "",
        para(
            "The suite times each statistics routine with the kernels the processor selects (AVX2 here); "
            "the last peers table times the three statistics routines and `vector_median` with both "
            "kernel paths (the baseline one through `libslitkit_baseline.so`, the same sources built "
            "without the AVX2 kernels) against the read floor, one plain read of the input."
        ),
        "",
        results.strip(),
        "",
        f"### Against the previous release (`bench/before_after.sh {PREVIOUS}`)",
        "",
    ]
    if prev_text:
        parts += [
            para(
                f"The Google Benchmark suite of this tree loading the library built from `{PREVIOUS}` "
                "(the last release before the AVX2 kernels, the deep-column network and the thread "
                "work) and today's in turn, the first of each round alternating, right after the "
                "`make bench` run:"
            ),
            "",
            prev_text.strip(),
        ]
    else:
        parts += [
            "Not measured in this run (`bench/before_after.sh` writes the table; see the "
            "top of this file)."
        ]
    probe = avx512_table(res("avx512_probe.json", required=False))
    parts += ["", "### AVX-512 (`bench/avx512_probe`)", ""]
    if probe:
        parts += [
            para(
                "Each step of the AVX2 tile path as the library runs it (two 8-column registers per "
                "row) and written for one 16-column AVX-512 register, on the same cache-resident "
                "tiles of 16 columns x 15 rows; median of five runs. The library holds no AVX-512 "
                'kernels: see "AVX-512" above for what these figures weigh.'
            ),
            "",
            probe,
        ]
    else:
        parts += ["Not measured in this run (the processor has no AVX-512, or the probe did not run)."]
    parts += [
        "",
        "### Scaling over the cores (`bench/scaling.py`)",
        "",
        para(
            "15 x 2048 x 2048 float32 along the exposure axis. Every parallel run is timed in "
            "turn with one call on one thread and with the read floor of as many threads (the "
            "input summed along the exposure axis by numpy, the rows split over the threads); "
            '"x floor" is the parallel time over that floor, "bound" the one call\'s time '
            "over N as a multiple of the same floor, what a perfect split would reach. The dask "
            "path's blocks are the ones `slitkit.dask` picks for a numpy stack (the line under "
            "the title); 'dask blocks' is the same stack given as a dask array in those blocks, "
            "each contiguous, as read from disk; both dask paths are timed with their graph "
            "built. The last table calls the library from N threads and from N processes "
            "of its own, no Python and no copies (`bench/threads_vs_processes.c`): where threads "
            "and processes take the same time, what limits the speed-up is the machine (cores "
            "shared with other jobs, a memory that a few cores saturate), not the process."
        ),
        "",
        "```text",
        scaling.rstrip(),
        "```",
        "",
        "### Wavelength solutions (`bench/wavesol_bench.py`)",
        "",
        "```text",
        wavesol.rstrip(),
        "```",
    ]
    longslit = res("longslit.txt", required=False)
    if longslit:
        parts += [
            "",
            "### Long-slit geometry and CCD preparation (`bench/longslit_bench.py`)",
            "",
            "```text",
            longslit.rstrip(),
            "```",
        ]
    night = res("reduce_night.txt", required=False)
    if night:
        parts += [
            "",
            "### A night's reduction: `reduce_night` beside ccdproc and specreduce (`bench/reduce_night.py`)",
            "",
            "```text",
            night.rstrip(),
            "```",
        ]
    parts += [
        "",
        "### Depth sweep (`bench/depth_sweep.py`)",
        "",
        para(
            "ns per input value over the depth of the collapsed axis, about 4 million values "
            "per stack at every depth, one thread; the grey line is depth 256."
        ),
        "",
        "![cost per value over the depth of the stack](depth_sweep.png)",
        "",
        sweep.strip(),
    ]
    body = "\n".join(parts)

    doc = replace_between(read(args.docs), ONE_RUN, body, args.docs)
    combined = combine_rows(doc)
    table = headline(times, floors, before_after(prev_text), combined, duration, load)
    doc = replace_between(doc, HEADLINE, table, args.docs)
    short = readme_headline(times, combined, machine_line(results), duration)
    readme = replace_between(read(args.readme), README_HEADLINE, short, args.readme)
    # nothing is written before every part is ready
    machine.write_atomic(args.docs, doc)
    png = os.path.join(args.results, "depth_sweep.png")
    if os.path.exists(png):
        dest = os.path.join(os.path.dirname(args.docs), "depth_sweep.png")
        shutil.copyfile(png, dest + ".tmp")
        os.replace(dest + ".tmp", dest)
    machine.write_atomic(args.readme, readme)
    print(
        f"write_docs.py: wrote {machine.report_path(args.docs)}, docs/depth_sweep.png and the "
        f"headline of {machine.report_path(args.readme)}"
    )


if __name__ == "__main__":
    main()
