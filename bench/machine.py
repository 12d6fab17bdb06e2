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


class _Tee:
    """Writes to the terminal's stdout and to a file at once."""

    def __init__(self, stream, f):
        self.stream, self.f = stream, f

    def write(self, text):
        self.f.write(text)
        return self.stream.write(text)

    def flush(self):
        self.f.flush()
        self.stream.flush()


def write_atomic(path, text):
    """Replace `path` whole with `text`: written under a temporary name, then
    renamed, so that a failed run never leaves half a file."""
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def tee_stdout(path):
    """From now on, also write what is printed to stdout into `path`.

    The copy goes to `path`.tmp; the function returned renames it to `path`
    and is called at the end of a successful run, so that a failed run
    leaves no half report under the final name (the .tmp is removed).
    """
    import atexit
    import sys

    tmp = path + ".tmp"
    f = open(tmp, "w")
    sys.stdout = _Tee(sys.stdout, f)

    def discard():
        if not f.closed:
            f.close()
            os.remove(tmp)

    def done():
        sys.stdout = sys.stdout.stream
        f.close()
        os.replace(tmp, path)

    atexit.register(discard)
    return done
