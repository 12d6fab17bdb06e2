#!/usr/bin/python3
"""Combining FITS frames on disk: IRAF imcombine beside `slitkit combine` (and ccdproc).

For each size (20 x 2048 x 2048 and 20 x 4096 x 4096 uint16 frames by
default; --quick: 20 x 512 x 512 and 20 x 1024 x 1024) the frames of
bench/combine_files.py (BZERO 32768, GAIN 1.5 e-/count and RDNOISE 4 e- in
the header, sky, CCD noise and 0.2 % cosmic-ray hits from a fixed seed) are
written into a scratch folder and combined, each run a whole process of its
own on one core, timed from outside, --repeats times (the median is
reported), with its peak resident memory:

- IRAF imcombine (images.immatch) in batch: combine=median reject=ccdclip
  gain=1.5 rdnoise=4 lsigma=hsigma=3, output real; the peak memory is the
  largest of the CL and its task process (read while they run);
- `slitkit combine --method sigclip` (3 sigma, up to 10 passes, the same
  noise model from the header), --threads 1, with its default blocks and at
  each --mem-limit;
- ccdproc.combine as bench/combine_files.py runs it (median, 3 sigma
  clipping, the first memory limit), unless --no-ccdproc.

The outputs of IRAF and of slitkit (the first run) are compared pixel by
pixel. The table goes to stdout and, with --docs, into its own section of
that Markdown file. Without a working IRAF its rows are skipped with one
line saying why.

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/combine_iraf.py [--quick] [--repeats 3] [--sizes 2048,4096]
            [--mem-limit default,256M,64M] [--no-ccdproc] [--docs docs/benchmarks.md]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import iraf  # noqa: E402
from combine_files import update_docs, write_frames  # noqa: E402

BEGIN = "<!-- combine-iraf: written by bench/combine_iraf.py -->"
END = "<!-- combine-iraf: end -->"
GAIN, RDNOISE = 1.5, 4.0  # what write_frames puts in the headers


TIME = "/usr/bin/time"


def run_child(argv, env=None):
    """(wall time, peak RSS in bytes, exit status) of one child process.

    The peak is GNU time's maximum resident set size when /usr/bin/time is
    there: the kernel's ru_maxrss of a child also counts the memory of the
    process that forked it (here this script) until the exec, and time's
    own is small. Without it, wait4's figure is taken as it is.
    """
    timed = os.access(TIME, os.X_OK)
    with tempfile.NamedTemporaryFile("r", suffix=".time") as rec:
        cmd = [TIME, "-f", "%M", "-o", rec.name] + argv if timed else argv
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        err = p.stderr.read()
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        code = os.waitstatus_to_exitcode(status)
        peak = ru.ru_maxrss * 1024
        if timed:
            words = rec.read().split()
            peak = int(words[-1]) * 1024 if words and words[-1].isdigit() else peak
    if code != 0:
        sys.stderr.write(err.decode(errors="replace")[-2000:])
    return wall, peak, code


def iraf_combine(files, out, timeout):
    folder = os.path.dirname(out)
    listing = os.path.join(folder, "frames.lst")
    with open(listing, "w") as f:
        f.write("\n".join(files) + "\n")
    if os.path.exists(out):
        os.remove(out)
    script = (
        f"imcombine @{listing} {out} combine=median reject=ccdclip gain={GAIN} "
        f"rdnoise={RDNOISE} lsigma=3. hsigma=3. mclip=yes nkeep=1 outtype=real "
        f'logfile="" headers="" bpmasks="" rejmasks="" nrejmasks="" expmasks="" sigmas=""\n'
        'print ("IMCOMBINE-DONE")'
    )
    res = iraf.run(script, timeout=timeout, keep=os.path.join(folder, "iraf"))
    ok = not res.timed_out and not res.errors and os.path.exists(out)
    why = "timed out" if res.timed_out else (res.errors[0] if res.errors else "no output")
    return res.wall, res.peak_rss, (0 if ok else 1), why


def slitkit_argv(files, out, mem):
    """The command line of slitkit combine; mem None: its default memory limit."""
    limit = [] if mem is None else ["--mem-limit", str(mem)]
    return (
        [
            sys.executable,
            "-m",
            "slitkit",
            "combine",
            "-o",
            out,
            "--overwrite",
            "--quiet",
            "--method",
            "sigclip",
            "--sigma",
            "3",
            "--maxiter",
            "10",
            "--threads",
            "1",
        ]
        + limit
        + files
    )


def compare(a_path, b_path):
    from astropy.io import fits

    a = fits.getdata(a_path).astype(np.float64)
    b = fits.getdata(b_path).astype(np.float64)
    d = np.abs(a - b)
    return float(np.mean(d == 0)), float(np.percentile(d, 99.9)), float(d.max())


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="512 and 1024 pixels a side instead")
    ap.add_argument("--sizes", help="sides of the square frames, comma-separated (default 2048,4096)")
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--repeats", type=int, default=3, help="runs of each (default 3)")
    ap.add_argument(
        "--mem-limit",
        default="default,256M,64M",
        help="memory limits of slitkit combine, comma-separated; 'default' runs it without "
        "--mem-limit (default default,256M,64M)",
    )
    ap.add_argument("--no-ccdproc", action="store_true", help="leave ccdproc out")
    ap.add_argument("--timeout", type=float, default=1800.0, help="seconds per IRAF run")
    ap.add_argument("--dir", help="scratch folder (default: a temporary one, removed)")
    ap.add_argument("--docs", help="Markdown file whose combine-iraf section receives the table")
    args = ap.parse_args(argv)
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
    import slitkit
    from slitkit._combine import parse_size
    from peers import machine_facts

    sides = [int(s) for s in (args.sizes or ("512,1024" if args.quick else "2048,4096")).split(",")]
    mems = [None if m == "default" else parse_size(m) for m in args.mem_limit.split(",")]
    # ccdproc gets the first limit, 1 GiB (slitkit's default limit) when that is the default
    ccd_mem = 1 << 30 if mems[0] is None else mems[0]
    ok, why = iraf.available()
    facts = machine_facts(slitkit.library_path())
    print(
        f"combine_iraf: {args.frames} uint16 frames of {', '.join(f'{s}^2' for s in sides)}, "
        f"{args.repeats} runs each, one core per run"
    )
    for k, v in facts:
        print(f"  {k}: {v}")
    print(f"  IRAF: {why} ({iraf.find_cl()})" if ok else f"  IRAF imcombine skipped: {why}")
    try:
        import ccdproc  # noqa: F401

        have_ccdproc = not args.no_ccdproc
    except ImportError:
        have_ccdproc = False
        print("  ccdproc skipped: not installed")
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    root = args.dir or tempfile.mkdtemp(prefix="combine-iraf-")
    os.makedirs(root, exist_ok=True)
    table = []  # (size, run, median s, peak bytes, note)
    try:
        for side in sides:
            size = f"{args.frames} x {side} x {side}"
            folder = os.path.join(root, f"side{side}")
            os.makedirs(folder, exist_ok=True)
            print(f"  writing {size} frames into {folder}", flush=True)
            files = write_frames(folder, args.frames, side, side)
            runs = []
            for mem in mems:
                name = (
                    "`slitkit combine --method sigclip --threads 1` (default blocks)"
                    if mem is None
                    else f"`slitkit combine --method sigclip --threads 1 --mem-limit {mem / 2**20:.0f}M`"
                )
                runs.append(
                    (name, slitkit_argv(files, os.path.join(folder, f"sk{mem or 'default'}.fits"), mem), None)
                )
            if ok:
                runs.append(
                    (
                        "IRAF imcombine (median, ccdclip)",
                        None,
                        lambda: iraf_combine(files, os.path.join(folder, "iraf.fits"), args.timeout),
                    )
                )
            if have_ccdproc:
                runs.append(
                    (
                        f"ccdproc.combine (median, sigma_clip 3 sigma, mem_limit " f"{ccd_mem / 2**20:.0f}M)",
                        [
                            sys.executable,
                            os.path.join(HERE, "combine_files.py"),
                            "--child",
                            "ccdproc",
                            "--mem-limit",
                            str(ccd_mem),
                        ]
                        + files
                        + [os.path.join(folder, "ccdproc.fits")],
                        None,
                    )
                )
            for name, cmd, fn in runs:
                walls, peaks, note = [], [], ""
                for _ in range(args.repeats):
                    if fn:
                        w, m, code, why_not = fn()
                    else:
                        w, m, code = run_child(cmd, env)
                        why_not = f"exit status {code}"
                    if code != 0:
                        note = f"failed: {why_not}"
                        break
                    walls.append(w)
                    peaks.append(m)
                if walls:
                    t, m = statistics.median(walls), max(peaks)
                    print(
                        f"    {side:5d}  {name:75s} {t:8.2f} s  {m / 2**20:7.0f} MiB  "
                        f"({', '.join(f'{x:.2f}' for x in walls)})",
                        flush=True,
                    )
                    table.append((size, name, t, m, note))
                else:
                    print(f"    {side:5d}  {name:75s} {note}", flush=True)
                    table.append((size, name, None, None, note))
            sk_out = os.path.join(folder, f"sk{mems[0] or 'default'}.fits")
            ir_out = os.path.join(folder, "iraf.fits")
            if os.path.exists(sk_out) and os.path.exists(ir_out):
                same, p999, top = compare(sk_out, ir_out)
                text = (
                    f"{100 * same:.2f} % of pixels equal; absolute difference: 99.9th percentile "
                    f"{p999:.3g}, largest {top:.3g} counts"
                )
                print(f"    {side:5d}  IRAF against slitkit: {text}")
                table.append((size, "IRAF output against slitkit's", None, None, text))
            for p in files:
                os.remove(p)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)
    cpu = dict(facts).get("cpu", "")
    info = (
        f"{args.frames} uint16 FITS frames a size (BZERO 32768, bench/combine_files.py's frames) on disk; "
        f"every run a whole process on one core (slitkit --threads 1; IRAF is single-threaded), "
        f"median wall time of {args.repeats} runs, the largest peak resident memory of them "
        f"(for IRAF, of the CL and its task process). IRAF imcombine: combine=median "
        f"reject=ccdclip gain={GAIN} rdnoise={RDNOISE} lsigma=hsigma=3; slitkit: the sigma-clipped "
        f"median with the same noise model. One run, {cpu}, {os.cpu_count()} cores shared. "
        + ("" if ok else f"IRAF was not measured: {why}. ")
        + "Regenerate: `make bench` (or `bench/combine_iraf.py --docs docs/benchmarks.md`)."
    )
    lines = [
        BEGIN,
        "",
        "### Combining FITS frames on disk: IRAF imcombine, `slitkit combine`, ccdproc",
        "",
        info,
        "",
        "| Frames | Run | Time (s) | Peak RSS (MiB) | Time / slitkit's | Note |",
        "|---|---|---:|---:|---:|---|",
    ]
    ref = {}
    for size, name, t, m, note in table:
        if t is not None and size not in ref:
            ref[size] = t
        ts = "" if t is None else f"{t:.2f}"
        ms = "" if m is None else f"{m / 2**20:.0f}"
        ratio = "" if t is None else f"{t / ref[size]:.2f}"
        lines.append(f"| {size} | {name} | {ts} | {ms} | {ratio} | {note} |")
    print("\n".join(lines[1:]))
    if args.docs:
        update_docs(args.docs, lines, BEGIN, END)
        print(f"combine_iraf: table written into {args.docs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
