"""bench/write_docs.py: the reports of one benchmark run into the docs and the README.

Run on small reports in the formats the benchmark programs write; checks that
only the marked sections change, that the headline tables (in the docs) and
the README's short headline are computed from the reports, and that a missing
report or marker fails with one line naming the file and leaves every file as
it was.
"""

import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "bench", "write_docs.py")

STACK = "stack 15 x 2048 x 2048 float32, combine along exposures"
FLOOR = "stack 15 x 2048 x 2048 float32, against the read floor"
RESULTS = f"""- nproc: 15 (of 15 online)
- cpu: Some CPU

| Workload | Tool | Median (s) | Runs | peer / slitkit | against | Cores | result |
|---|---|---:|---:|---:|---|---:|---|
| {STACK} | slitkit.arrmedsigclip (3 sigma, <= 10 passes) | 0.1000 | 3 |  |  | 1.0 |  |
|  | slitkit.arrmedsigmask (3 sigma, <= 10 passes) | 0.2000 | 3 |  |  | 1.0 |  |
|  | slitkit.arrmedsclipwgt (3 sigma, weighted) | 0.4000 | 3 |  |  | 1.0 |  |
|  | numpy.median | 1.2000 | 3 | 12 | `slitkit.arrmedsigclip` | 1.0 |  |
|  | bottleneck.median | 0.8000 | 3 | 8 | `slitkit.arrmedsigclip` | 1.0 |  |
|  | astropy sigma_clip (3 sigma, 10 iters) + median | 6.0000 | 3 | 60 | `slitkit.arrmedsigclip` | 1.0 |  |
|  | ccdproc Combiner sigma_clipping + median | 16.0000 | 1 | 160 | `slitkit.arrmedsigclip` | 1.0 |  |
|  | ccdproc Combiner weighted average_combine | 0.8000 | 3 | 2 | `slitkit.arrmedsclipwgt` | 1.0 |  |
| rectify 4096 x 512 float64 | slitkit.rectify | 0.0500 | 3 |  |  | 1.0 |  |
|  | numpy scatter (bincount) | 0.1000 | 3 | 2 | `slitkit.rectify` | 1.0 | same values |

| Workload | Routine | Kernels | Median (s) | x read floor | floor |
|---|---|---|---:|---:|---|
| {FLOOR} | `arrmedsigclip` | avx2 | 0.0600 | 3.00 | one array |
|  | `arrmedsigmask` | avx2 | 0.0800 | 4.00 | one array |
|  | `arrmedsclipwgt` | avx2 | 0.1600 | 4.00 | two arrays |
|  | `vector_median` | avx2 | 0.0400 | 2.00 | one array |
|  | `arrmedsigclip` | baseline | 0.2000 | 10.00 | one array |
|  | `arrmedsigmask` | baseline | 0.3000 | 15.00 | one array |
|  | `arrmedsclipwgt` | baseline | 0.6400 | 16.00 | two arrays |
|  | `vector_median` | baseline | 0.2000 | 10.00 | one array |
"""
BEFORE_AFTER = """Load average 1.00 2.00 3.00 at the end; 5 repetitions each, medians.

| Benchmark | c0b3383 (ms) | working tree (ms) | before / after |
|---|---:|---:|---:|
| BM_arrmedsigclip/nexp:15/side:2048 | 300.00 | 60.00 | 5 |
| BM_rectify | 45.00 | 45.00 | 1 |
"""
COMBINE = """<!-- combine-files: written by bench/combine_files.py -->

| Run | Time (s) | Peak RSS (MiB) | Time / slitkit's | RSS / slitkit's |
|---|---:|---:|---:|---:|
| `slitkit combine` (sigclip, 3 sigma, 10 passes) | 4.00 | 1000 | 1.00 | 1.00 |
| ccdproc.combine (median, sigma_clip 3 sigma) | 100.00 | 1200 | 25.00 | 1.20 |

<!-- combine-files: end -->"""
# The IRAF sections, each its writer's own (bench/wavesol_peer.py, bench/combine_iraf.py)
IRAF_SECTIONS = """<!-- wavesol-iraf: written by bench/wavesol_peer.py -->
| Tool | Cases |
|---|---:|
| IRAF autoidentify | 16 |
<!-- wavesol-iraf: end -->

<!-- combine-iraf: written by bench/combine_iraf.py -->
| Frames | Run |
|---|---|
| 20 x 2048 x 2048 | IRAF imcombine (median, ccdclip) |
<!-- combine-iraf: end -->"""
# Google Benchmark's JSON as bench/avx512_probe writes it (seconds per tile)
PROBE = """{"context": {}, "benchmarks": [
 {"run_name": "sort/avx2", "aggregate_name": "mean", "per_tile": 9e-08},
 {"run_name": "sort/avx2", "aggregate_name": "median", "per_tile": 6.0e-08},
 {"run_name": "sort/avx512", "aggregate_name": "median", "per_tile": 5.0e-08},
 {"run_name": "count/avx2", "aggregate_name": "median", "per_tile": 2.0e-08},
 {"run_name": "count/avx512", "aggregate_name": "median", "per_tile": 1.6e-08},
 {"run_name": "median/avx2", "aggregate_name": "median", "per_tile": 1.5e-08},
 {"run_name": "median/avx512", "aggregate_name": "median", "per_tile": 2.0e-08}]}
"""
DOCS = f"""# Benchmarks

intro kept

<!-- headline: written by bench/write_docs.py -->
old table
<!-- headline: end -->

kept between

<!-- one-run: written by bench/write_docs.py -->
old numbers
<!-- one-run: end -->

{COMBINE}

{IRAF_SECTIONS}

## History kept
"""
README = """# slitkit

## Benchmarks

<!-- readme-headline: written by bench/write_docs.py -->
old headline
<!-- readme-headline: end -->

## Next section kept
"""


@pytest.fixture
def run_dir(tmp_path):
    res = tmp_path / "build-bench"
    res.mkdir()
    (res / "results.md").write_text(RESULTS)
    (res / "scaling.txt").write_text("scaling report\n")
    (res / "wavesol.txt").write_text("wavesol report\n")
    (res / "depth_sweep.md").write_text("| depth |\n|---:|\n| 3 |\n")
    (res / "depth_sweep.png").write_bytes(b"\x89PNG fake")
    ends = max(
        os.path.getmtime(res / n) for n in ("results.md", "scaling.txt", "wavesol.txt", "depth_sweep.md")
    )
    (res / "bench.start").write_text(f"{ends - 540}\n1.00 2.00 3.00\n")
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "benchmarks.md").write_text(DOCS)
    (tmp_path / "README.md").write_text(README)
    return tmp_path


def write_docs(root):
    return subprocess.run(
        [
            sys.executable,
            SCRIPT,
            "--results",
            str(root / "build-bench"),
            "--docs",
            str(root / "docs" / "benchmarks.md"),
            "--readme",
            str(root / "README.md"),
        ],
        capture_output=True,
        text=True,
    )


def test_sections_rewritten_and_the_rest_kept(run_dir):
    (run_dir / "build-bench" / "before_after.md").write_text(BEFORE_AFTER)
    (run_dir / "build-bench" / "avx512_probe.json").write_text(PROBE)
    p = write_docs(run_dir)
    assert p.returncode == 0, p.stderr
    docs = (run_dir / "docs" / "benchmarks.md").read_text()
    readme = (run_dir / "README.md").read_text()
    assert "old numbers" not in docs and "old table" not in docs and "old headline" not in readme
    for kept in ("intro kept", "kept between", "## History kept", COMBINE, IRAF_SECTIONS):
        assert kept in docs
    assert "## Next section kept" in readme
    for report in ("scaling report", "wavesol report", "| 3 |", "![", "BM_arrmedsigclip/nexp:15/side:2048"):
        assert report in docs
    assert (run_dir / "docs" / "depth_sweep.png").read_bytes() == b"\x89PNG fake"
    # the probe's medians in ns per tile and their ratio, the means left out
    for row in ("| 60.0 | 50.0 | 1.20 |", "| 20.0 | 16.0 | 1.25 |", "| 15.0 | 20.0 | 0.75 |"):
        assert row in docs
    head = docs[docs.index("<!-- headline: written") : docs.index("<!-- headline: end -->")]
    rows = {
        line.split("|")[1].strip(): [c.strip() for c in line.strip().strip("|").split("|")]
        for line in head.splitlines()
        if line.startswith("| `") or line.startswith("| rectify")
    }
    # time, floor avx2, floor baseline, numpy, bottleneck, astropy, ccdproc, previous release
    assert rows["`arrmedsigclip`"][1:] == ["0.100", "3.00", "10.00", "12", "8", "60", "160", "5"]
    assert rows["`arrmedsigmask`"][1:] == ["0.200", "4.00", "15.00", "6", "4", "30", "80", ""]
    assert rows["`arrmedsclipwgt`"][1:] == ["0.400", "4.00", "16.00", "", "", "", "2", ""]
    assert rows["`vector_median`"][1:] == ["0.040", "2.00", "10.00", "30", "20", "", "", ""]
    assert rows["rectify 4096 x 512 float64"][1:] == [
        "`slitkit.rectify`",
        "50.0",
        "numpy scatter (bincount)",
        "2",
        "1",
    ]
    words = " ".join(head.split())  # prose is wrapped
    assert "`slitkit combine` 4.0 s at 1000 MiB" in words and "(25.0 x slower)" in words
    assert "`make bench` took 9.0 minutes on this run (load average 1.00 2.00 3.00" in words
    # the README's short headline: the two clipped medians against their peers, the machine, the combine
    short = {
        line.split("|")[1].strip(): [c.strip() for c in line.strip().strip("|").split("|")]
        for line in readme.splitlines()
        if line.startswith("| `")
    }
    # time, numpy, astropy, ccdproc
    assert short == {
        "`arrmedsigclip`": ["`arrmedsigclip`", "0.100", "12", "60", "160"],
        "`arrmedsigmask`": ["`arrmedsigmask`", "0.200", "6", "30", "80"],
    }
    words = " ".join(readme.split())
    assert "on Some CPU, 15 cores shared with other jobs" in words
    assert "`slitkit combine` 4.0 s, `ccdproc.combine` 100.0 s (25.0 x slower)" in words
    assert "(9.0 minutes)" in words and "(docs/benchmarks.md)" in words
    # a second run gives the same files
    assert write_docs(run_dir).returncode == 0
    assert (run_dir / "docs" / "benchmarks.md").read_text() == docs
    assert (run_dir / "README.md").read_text() == readme


@pytest.mark.parametrize("case", ["absent", "older than the run"])
def test_without_the_previous_release_says_so(run_dir, case):
    if case == "older than the run":
        stale = run_dir / "build-bench" / "before_after.md"
        stale.write_text(BEFORE_AFTER)
        os.utime(stale, (1.0, 1.0))
    p = write_docs(run_dir)
    assert p.returncode == 0, p.stderr
    docs = (run_dir / "docs" / "benchmarks.md").read_text()
    assert "Not measured in this run" in docs
    assert "BM_arrmedsigclip" not in docs
    # no probe report either (a processor without AVX-512)
    assert "Not measured in this run (the processor has no AVX-512" in docs


@pytest.mark.parametrize(
    "case",
    [
        "missing report",
        "a small run",
        "docs without markers",
        "docs without headline markers",
        "readme without markers",
    ],
)
def test_failures_name_the_file_and_change_nothing(run_dir, case):
    if case == "missing report":
        os.remove(run_dir / "build-bench" / "scaling.txt")
        named = "scaling.txt"
    elif case == "a small run":
        small = (
            (run_dir / "build-bench" / "results.md").read_text().replace("15 x 2048 x 2048", "15 x 256 x 256")
        )
        (run_dir / "build-bench" / "results.md").write_text(small)
        named = "results.md"
    elif case == "docs without markers":
        (run_dir / "docs" / "benchmarks.md").write_text("# Benchmarks\n")
        named = "benchmarks.md"
    elif case == "docs without headline markers":
        (run_dir / "docs" / "benchmarks.md").write_text(DOCS.split("<!-- headline: end -->")[1])
        named = "benchmarks.md"
    else:
        (run_dir / "README.md").write_text("# slitkit\n")
        named = "README.md"
    docs = (run_dir / "docs" / "benchmarks.md").read_text()
    readme = (run_dir / "README.md").read_text()
    p = write_docs(run_dir)
    assert p.returncode == 1
    assert named in p.stderr and len(p.stderr.strip().splitlines()) == 1
    assert "Traceback" not in p.stderr
    assert (run_dir / "docs" / "benchmarks.md").read_text() == docs
    assert (run_dir / "README.md").read_text() == readme
    assert not (run_dir / "docs" / "depth_sweep.png").exists()
