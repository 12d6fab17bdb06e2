#!/usr/bin/python3
"""Combining FITS frames on disk: `slitkit combine` against ccdproc.combine.

Writes NFRAME frames of NROW x NCOL 16-bit unsigned integers (BZERO 32768,
GAIN and RDNOISE in the header; sky level, CCD noise and 0.2% cosmic-ray
hits from a fixed seed) into a scratch folder, then runs, each in a child
process of its own, timed from outside and its peak resident memory taken
from the kernel's accounting of that child (wait4):

- `slitkit combine` (the command line, sigma clipping, 3 sigma, 10 passes,
  --mem-limit);
- ccdproc.combine on the same files, median with its sigma clipping
  (3 sigma around the median, the same memory limit), writing its output;
- the in-memory reference: reading every file once into one float32 stack
  (astropy), then one library call on the whole stack; both times reported.

Ratios are of times measured in this one run. The table goes to stdout,
and with --docs into its own section of that Markdown file (only that
section is replaced).

  bench/combine_files.py [--frames 20] [--rows 4096] [--cols 4096]
                         [--mem-limit 1G] [--dir DIR] [--docs docs/benchmarks.md]
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BEGIN = "<!-- combine-files: written by bench/combine_files.py -->"
END = "<!-- combine-files: end -->"


def write_frames(folder, nframe, nrow, ncol, seed=12):
    from astropy.io import fits

    rng = np.random.default_rng(seed)
    gain, rn = 1.5, 4.0
    sky = 1000.0 + 200.0 * np.sin(np.linspace(0, 3, ncol))[None, :] + np.zeros((nrow, 1))
    paths = []
    for k in range(nframe):
        e = rng.poisson(sky * gain).astype(np.float64)
        img = e / gain + rng.normal(0.0, rn / gain, (nrow, ncol))
        nhit = int(0.002 * nrow * ncol)
        img.flat[rng.integers(0, nrow * ncol, nhit)] += rng.uniform(300, 30000, nhit)
        data = np.clip(np.rint(img), 0, 65535).astype(np.uint16)
        hdu = fits.PrimaryHDU(data)  # astropy stores uint16 as int16 with BZERO 32768
        hdu.header["GAIN"] = gain
        hdu.header["RDNOISE"] = rn
        hdu.header["BUNIT"] = "adu"
        p = os.path.join(folder, f"frame{k:03d}.fits")
        hdu.writeto(p, overwrite=True)
        paths.append(p)
    return paths


def child_ccdproc(files, out, mem_limit):
    import ccdproc

    ccdproc.combine(
        files,
        output_file=out,
        method="median",
        sigma_clip=True,
        sigma_clip_low_thresh=3,
        sigma_clip_high_thresh=3,
        sigma_clip_func=np.ma.median,
        mem_limit=mem_limit,
        unit="adu",
        overwrite_output=True,
    )


def child_memory(files, out, mem_limit):
    from astropy.io import fits
    import slitkit

    t0 = time.perf_counter()
    first = fits.getdata(files[0])
    stack = np.empty((len(files),) + first.shape, dtype=np.float32)
    stack[0] = first
    for k, p in enumerate(files[1:], 1):
        stack[k] = fits.getdata(p)
    t1 = time.perf_counter()
    slitkit.arrmedsigclip(stack, 0, sigrejlo=3.0, sigrejhi=3.0, maxiter=10, gain=1.5, rn=4.0)
    t2 = time.perf_counter()
    print(json.dumps({"read": t1 - t0, "call": t2 - t1}))


def run_child(argv):
    """Wall time, peak RSS (bytes) and stdout of one child process."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"combine_files: {' '.join(argv[:4])} ... failed with status {p.returncode}")
    return wall, ru.ru_maxrss * 1024, out.decode()


def markdown(rows, info):
    lines = [
        BEGIN,
        "",
        "### Combining FITS frames on disk: `slitkit combine` and ccdproc",
        "",
        f"{info}",
        "",
        "| Run | Time (s) | Peak RSS (MiB) | Time / slitkit's | RSS / slitkit's |",
        "|---|---:|---:|---:|---:|",
    ]
    ref_t, ref_m = rows[0][1], rows[0][2]
    for name, t, m in rows:
        lines.append(f"| {name} | {t:.2f} | {m / 2**20:.0f} | {t / ref_t:.2f} | {m / ref_m:.2f} |")
    return lines


def update_docs(path, lines, begin=BEGIN, end=END):
    """Replaces the section from `begin` to `end` in the Markdown file with
    `lines` (which start with `begin`), or appends it when the file has none."""
    with open(path) as f:
        text = f.read()
    block = "\n".join(lines + ["", end])
    if begin in text and end in text:
        a = text.index(begin)
        b = text.index(end) + len(end)
        text = text[:a] + block + text[b:]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--rows", type=int, default=4096)
    ap.add_argument("--cols", type=int, default=4096)
    ap.add_argument("--mem-limit", default="1G", help="memory limit of both combines (default 1G)")
    ap.add_argument("--dir", help="scratch folder for the frames (default: a temporary one, removed)")
    ap.add_argument("--docs", help="Markdown file whose combine-files section receives the table")
    ap.add_argument("--child", choices=("ccdproc", "memory"), help=argparse.SUPPRESS)
    ap.add_argument("files", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
    from slitkit._sizes import parse_size

    mem = parse_size(args.mem_limit)
    if args.child:
        out = args.files[-1]
        {"ccdproc": child_ccdproc, "memory": child_memory}[args.child](args.files[:-1], out, mem)
        return 0

    folder = args.dir or tempfile.mkdtemp(prefix="slitkit-combine-bench-")
    os.makedirs(folder, exist_ok=True)
    try:
        size = f"{args.frames} x {args.rows} x {args.cols}"
        print(f"combine_files: writing {size} uint16 frames into {folder}", flush=True)
        files = write_frames(folder, args.frames, args.rows, args.cols)
        py = sys.executable
        env_py = [py]
        out_sk = os.path.join(folder, "slitkit.fits")
        out_cp = os.path.join(folder, "ccdproc.fits")
        runs = []
        t, m, _ = run_child(
            env_py
            + [
                "-m",
                "slitkit",
                "combine",
                "-o",
                out_sk,
                "--overwrite",
                "--quiet",
                "--method",
                "sigclip",
                "--sigma",
                "3",
                "--maxiter",
                "10",
                "--mem-limit",
                str(mem),
            ]
            + files
        )
        runs.append(("`slitkit combine` (sigclip, 3 sigma, 10 passes)", t, m))
        print(f"  slitkit combine: {t:.2f} s, peak RSS {m / 2**20:.0f} MiB", flush=True)
        t, m, _ = run_child(
            env_py
            + [os.path.abspath(__file__), "--child", "ccdproc", "--mem-limit", str(mem)]
            + files
            + [out_cp]
        )
        runs.append(("ccdproc.combine (median, sigma_clip 3 sigma)", t, m))
        print(f"  ccdproc.combine: {t:.2f} s, peak RSS {m / 2**20:.0f} MiB", flush=True)
        t, m, text = run_child(env_py + [os.path.abspath(__file__), "--child", "memory"] + files + ["-"])
        parts = json.loads(text.strip().splitlines()[-1])
        runs.append(
            (
                "in memory: read every file once + one `arrmedsigclip` call "
                f"(read {parts['read']:.2f} s, call {parts['call']:.2f} s)",
                t,
                m,
            )
        )
        print(
            f"  in memory: {t:.2f} s (read {parts['read']:.2f} s + call {parts['call']:.2f} s), "
            f"peak RSS {m / 2**20:.0f} MiB",
            flush=True,
        )
        sk, cp, mem_ref = runs[0], runs[1], runs[2]
        cpu = platform.processor() or platform.machine()
        try:
            with open("/proc/cpuinfo") as f:
                cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
        except (OSError, StopIteration):
            pass
        info = (
            f"{size} uint16 FITS frames (BZERO 32768) on disk, memory limit "
            f"{mem / 2**20:.0f} MiB for both combines, one thread each, {cpu}, "
            f"{os.cpu_count()} cores shared; times are wall times of whole processes "
            f"(interpreter start and imports included; the in-memory run writes no output), "
            f"one run each. "
            f"`slitkit combine` is {cp[1] / sk[1]:.1f} x faster than ccdproc at "
            f"{sk[2] / cp[2]:.2f} x its peak memory, and takes {sk[1] / mem_ref[1]:.2f} x "
            f"the in-memory run (reading the files once and one call on the whole stack). "
            f"Regenerate: `make bench` (or `bench/combine_files.py --docs docs/benchmarks.md`)."
        )
        lines = markdown(runs, info)
        print("\n".join(lines[1:]))
        if args.docs:
            update_docs(args.docs, lines)
            print(f"combine_files: table written into {args.docs}")
    finally:
        if not args.dir:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
