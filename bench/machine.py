"""What the benchmark reports say about the machine and the files they used.

Reports are committed (docs/benchmarks.md), so they name the CPU model and
the cores instead of anything particular to one machine: a file inside the
repository is given relative to its top, any other by its name alone.
"""

import os
import platform

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_model():
    """The CPU's model name from /proc/cpuinfo ("unknown" where there is none)."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def report_path(path):
    """`path` relative to the repository's top, or its file name if outside."""
    if not path or path == "?":
        return path
    full = os.path.abspath(path)
    if os.path.commonpath([full, REPO]) == REPO:
        return os.path.relpath(full, REPO)
    return os.path.basename(full) + " (outside the repository)"
