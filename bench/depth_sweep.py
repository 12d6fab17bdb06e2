#!/usr/bin/python3
"""Cost per value of the statistics routines over the depth of the stack.

For each depth d (the length of the collapsed axis) a stack of d frames is
combined along that axis, with about the same number of values at every
depth (--values), by the three statistics routines of slitkit and by
numpy.median and bottleneck.median, side by side in this one process.
Every time is the median of --repeats runs and is given as nanoseconds
per input value. Each repeat runs every tool at every depth, so that all
see the same state of a shared machine, at one depth and across depths.
The table also gives numpy.median's time over each routine's (above 1:
the routine is faster) and each routine's cost per value against its own
at depth 255, the deepest column of a tile sorted from a table of steps.
The frames are square with an odd side: a power-of-two number of pixels
per frame puts the rows of a column a power of two apart in memory, which
costs every tool more (a few times more for some), at some depths only.

    SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python \\
        /usr/bin/python3 bench/depth_sweep.py [--out DIR] [--repeats N] [--values V]

`make bench` runs it and writes depth_sweep.md (the table) and
depth_sweep.png (the plot) into the bench build folder.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import machine
from peers import GAIN, RN, machine_facts, make_stack

DEPTHS = (3, 5, 8, 15, 16, 31, 64, 100, 128, 200, 255, 256, 257, 300, 384, 511, 512, 513, 768, 1024)
REFERENCE_DEPTH = 255


def tools(slitkit, bn):
    """(name, make) per tool; make(a) returns (setup, run): setup() builds
    what one run overwrites, outside the clock, and run(state) is timed."""

    def plain(fn):
        return lambda a: (lambda: None, lambda _state: fn(a))

    def sigmask(a):
        return (
            lambda: np.zeros(a.shape, np.uint8),
            lambda mask: slitkit.arrmedsigmask(a, mask, 0, gain=GAIN, rn=RN),
        )

    def sclipwgt(a):
        var = np.abs(a) / np.float32(GAIN) + np.float32(RN * RN / (GAIN * GAIN))
        weight = np.ones(a.shape[0], np.float32)
        return lambda: None, lambda _state: slitkit.arrmedsclipwgt(a, var, weight, axis=0)

    return [
        ("arrmedsigclip", plain(lambda a: slitkit.arrmedsigclip(a, 0, gain=GAIN, rn=RN))),
        ("arrmedsigmask", sigmask),
        ("arrmedsclipwgt", sclipwgt),
        ("numpy.median", plain(lambda a: np.median(a, axis=0))),
        ("bottleneck.median", plain(lambda a: bn.median(a, axis=0))),
    ]


def sweep(depths, values, repeats, slitkit, bn):
    """{tool: {depth: ns per value}}. All stacks are made first; each repeat
    then runs every tool at every depth, so that a change in the load of a
    shared machine falls on all depths alike."""
    cases = []
    for d in depths:
        # An odd side: rows of a column a power of two apart in memory
        # would cost every tool more, at some depths and not at others.
        side = int(round((values / d) ** 0.5)) | 1
        a = make_stack(d, side, seed=d)
        cases.append((d, a, [(name, *make(a)) for name, make in tools(slitkit, bn)]))
    walls = {}
    for rep in range(repeats):
        print(f"  repeat {rep + 1} of {repeats}", file=sys.stderr, flush=True)
        for d, _a, runs in cases:
            for name, setup, run in runs:
                state = setup()
                t0 = time.perf_counter()
                run(state)
                walls.setdefault(name, {}).setdefault(d, []).append(time.perf_counter() - t0)
    sizes = {d: a.size for d, a, _runs in cases}
    return {
        name: {d: statistics.median(w) * 1e9 / sizes[d] for d, w in by_depth.items()}
        for name, by_depth in walls.items()
    }


def table(result, depths):
    routines = ["arrmedsigclip", "arrmedsigmask", "arrmedsclipwgt"]
    peers = ["numpy.median", "bottleneck.median"]
    head = ["depth"] + [f"{t} ns/value" for t in routines + peers]
    head += [f"numpy / {t}" for t in routines]
    if REFERENCE_DEPTH in depths:
        head += [f"{t} / at {REFERENCE_DEPTH}" for t in routines]
    rows = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    for d in depths:
        cells = [str(d)] + [f"{result[t][d]:.2f}" for t in routines + peers]
        cells += [f"{result['numpy.median'][d] / result[t][d]:.2f}" for t in routines]
        if REFERENCE_DEPTH in depths:
            cells += [f"{result[t][d] / result[t][REFERENCE_DEPTH]:.2f}" for t in routines]
        rows.append("| " + " | ".join(cells) + " |")
    summary = []
    for t in routines:
        slowest = min(depths, key=lambda d: result["numpy.median"][d] / result[t][d])
        s = (
            f"- {t}: numpy.median / {t} is at least "
            f"{result['numpy.median'][slowest] / result[t][slowest]:.2f} (depth {slowest})"
        )
        deep = [d for d in depths if d > 256]
        if REFERENCE_DEPTH in depths and deep:
            worst = max(deep, key=lambda d: result[t][d])
            s += (
                f"; past 256 a value costs at most {result[t][worst] / result[t][REFERENCE_DEPTH]:.2f}"
                f" times its cost at depth {REFERENCE_DEPTH} (depth {worst})"
            )
        summary.append(s)
    return "\n".join(rows), "\n".join(summary)


def plot(result, depths, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    fig, ax = plt.subplots(figsize=(8, 4.8))
    for name, style in (
        ("arrmedsigclip", "o-"),
        ("arrmedsigmask", "s-"),
        ("arrmedsclipwgt", "^-"),
        ("numpy.median", "k--"),
        ("bottleneck.median", "k:"),
    ):
        ax.plot(depths, [result[name][d] for d in depths], style, label=name, markersize=4)
    ax.axvline(256, color="0.6", linewidth=0.8)
    ax.set_xscale("log", base=2)
    ax.set_xticks([4, 8, 16, 32, 64, 128, 256, 512, 1024])
    ax.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.set_ylim(bottom=0)
    ax.set_xlabel("depth of the collapsed axis (values per column)")
    ax.set_ylabel("ns per input value (median of runs)")
    ax.set_title(title, fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    tmp = path + ".tmp.png"
    fig.savefig(tmp, dpi=110)
    plt.close(fig)
    os.replace(tmp, path)


def depth_list(text):
    """--depths: comma-separated whole numbers."""
    try:
        return tuple(int(x) for x in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of whole numbers: {text!r}") from None


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="example: SLITKIT_LIB=build-bench/libslitkit.so PYTHONPATH=python "
        "/usr/bin/python3 bench/depth_sweep.py --out build-bench",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    ap.add_argument("--out", metavar="DIR", help="write depth_sweep.md and depth_sweep.png into DIR")
    ap.add_argument("--repeats", type=int, default=5, help="runs per tool and depth (median); default 5")
    ap.add_argument(
        "--values", type=int, default=1 << 22, help="values per stack at every depth; default 4194304"
    )
    ap.add_argument(
        "--depths",
        type=depth_list,
        default=DEPTHS,
        help="comma-separated depths; default " + ",".join(map(str, DEPTHS)),
    )
    args = ap.parse_args()
    if args.repeats < 1 or args.values < 1 or not args.depths or min(args.depths) < 1:
        ap.error("--repeats, --values and every depth must be at least 1")
    if args.out and not os.path.isdir(args.out):
        ap.error(f"--out: no such folder: {args.out}")
    try:
        import slitkit
        import bottleneck as bn
    except Exception as exc:
        sys.exit(
            f"depth_sweep.py: cannot import the slitkit package or bottleneck ({exc}); "
            "set PYTHONPATH=python and SLITKIT_LIB=path/to/libslitkit.so"
        )

    facts = machine_facts(slitkit.library_path())
    print("slitkit depth sweep: ns per input value, median of runs, one thread, in one run")
    for k, v in facts:
        print(f"  {k}: {v}")
    depths = tuple(sorted(set(args.depths)))
    result = sweep(depths, args.values, args.repeats, slitkit, bn)
    rows, summary = table(result, depths)
    print(rows)
    print(summary)
    if args.out:
        head = "".join(f"- {k}: {v}\n" for k, v in facts)
        head += f"- {args.values} values per stack, median of {args.repeats} runs per tool and depth\n\n"
        machine.write_atomic(os.path.join(args.out, "depth_sweep.md"), head + rows + "\n\n" + summary + "\n")
        plot(
            result,
            depths,
            os.path.join(args.out, "depth_sweep.png"),
            f"statistics along the stack axis, {args.values} values per stack, one thread",
        )
        print(f"wrote {os.path.join(args.out, 'depth_sweep.md')} and depth_sweep.png", file=sys.stderr)


if __name__ == "__main__":
    main()
