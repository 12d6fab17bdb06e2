"""Running IRAF tasks in batch, for the benchmarks that measure IRAF beside slitkit.

Debian's `iraf` package installs the command language as `irafcl` (a shell
script choosing between the classic `cl.e` and `ecl.e`); other installations
call it `cl` or `ecl`. A script runs by feeding it to the CL's standard
input, followed by `logout`:

- HOME, the IRAF user folders ($HOME/.iraf/uparm, imdir, cache, which
  `irafcl` creates), TMPDIR and the working folder all lie inside one
  temporary folder, removed afterwards (unless the caller keeps it), so
  that nothing is written anywhere else; USER must be set or the login
  script stops;
- a task that asks a question reads the answer from the same input, so the
  script must leave nothing to ask: hidden parameters given on the command
  line, queries answered in advance (autoidentify's `dbwrite="YES"`, in
  upper case and quoted: unquoted, the CL reads YES as a boolean);
- a script that never reaches `logout` leaves the CL printing "use `logout'
  to log out" at the end of its input forever, so every run has a timeout,
  after which the whole process group (the CL and its task processes) is
  killed.

    import iraf
    ok, why = iraf.available()       # (True, "Community IRAF V2.17") or (False, reason)
    res = iraf.run("imstat x.fits", files={"x.fits": "/path/x.fits"}, timeout=60)
    res.stdout, res.wall, res.folder

`read_identify(path)` reads the last record of an identify/autoidentify
database file (`database/id<image>`), and `IdentifySolution` evaluates its
dispersion function (chebyshev, legendre, spline3, spline1: the forms IRAF's
help on spectral world coordinates describes) at IRAF pixel positions
(1 = the centre of the first pixel).
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

import numpy as np

CL_NAMES = ("irafcl", "cl", "ecl")
_ESCAPES = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def find_cl():
    """Path of the IRAF command language, or None."""
    for name in CL_NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


def _argv(cl):
    # Debian's wrapper: -c chooses the classic CL, whose batch use from a
    # pipe is the one tested here.
    return [cl, "-c"] if os.path.basename(cl) == "irafcl" else [cl]


@dataclass
class Result:
    stdout: str
    wall: float
    returncode: int
    timed_out: bool
    folder: str
    peak_rss: int = 0  # bytes, the largest of the CL and its task processes
    errors: list = field(default_factory=list)


class IrafError(RuntimeError):
    pass


def _tree(pid):
    """pid and every descendant still running."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def _hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _watch(p, out, t0, timeout, poll):
    """Reads the CL's output into `out` and the memory of its process tree
    until it ends or the timeout strikes (then kills its process group)."""
    peak, timed_out, status, ru = 0, False, None, None
    while True:
        try:
            chunk = p.stdout.read()
            if chunk:
                out.extend(chunk)
        except BlockingIOError:
            pass
        for q in _tree(p.pid):
            peak = max(peak, _hwm(q))
        pid, st, r = os.wait4(p.pid, os.WNOHANG)
        if pid:
            status, ru = st, r
            break
        if time.perf_counter() - t0 > timeout:
            timed_out = True
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, status, ru = os.wait4(p.pid, 0)
            break
        time.sleep(poll)
    return status, ru, peak, timed_out


def run(script, *, files=None, timeout=120.0, keep=None, cl=None, poll=0.05):
    """Runs a CL script in batch in a scratch folder.

    files: {name in the folder: source path}, linked (or copied) into the
    folder before the run. keep: a folder to run in, left in place so that
    the caller can read the outputs; without it a temporary folder is used
    and removed before returning.

    Returns a Result: the CL's output without terminal escapes, the wall
    time of the whole process, whether the timeout struck, the peak resident
    memory of the CL and of the task processes it started (their VmHWM, read
    while they run; they stay in the CL's process cache until logout), and
    the lines starting "ERROR" in the output.
    """
    cl = cl or find_cl()
    if cl is None:
        raise IrafError("no IRAF command language (irafcl, cl or ecl) on PATH")
    own = keep is None
    folder = tempfile.mkdtemp(prefix="iraf-bench-") if own else keep
    os.makedirs(folder, exist_ok=True)
    try:
        home = os.path.join(folder, "home")
        tmp = os.path.join(folder, "tmp")
        for d in (home, tmp, *(os.path.join(home, ".iraf", s) for s in ("uparm", "imdir", "cache"))):
            os.makedirs(d, exist_ok=True)
        for name, src in (files or {}).items():
            dst = os.path.join(folder, name)
            if os.path.lexists(dst):
                os.remove(dst)
            try:
                os.link(src, dst)
            except OSError:
                shutil.copyfile(src, dst)
        env = {
            k: v
            for k, v in os.environ.items()
            if k not in ("iraf", "host", "hlib", "hbin", "IRAFARCH", "tmp")
        }
        env.update(HOME=home, USER=env.get("USER") or "bench", TERM="dumb", TMPDIR=tmp + "/")
        text = script.rstrip("\n") + "\nlogout\n"
        t0 = time.perf_counter()
        p = subprocess.Popen(
            _argv(cl),
            cwd=folder,
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        p.stdin.write(text.encode())
        p.stdin.close()
        out = bytearray()
        os.set_blocking(p.stdout.fileno(), False)
        try:
            status, ru, peak, timed_out = _watch(p, out, t0, timeout, poll)
        except BaseException:
            # interrupted: the CL and its task processes live in their own
            # session and would outlive this process
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            raise
        wall = time.perf_counter() - t0
        os.set_blocking(p.stdout.fileno(), True)
        out.extend(p.stdout.read() or b"")
        p.stdout.close()
        p.returncode = os.waitstatus_to_exitcode(status)
        if not timed_out:
            # Task processes that outlived the CL (it should stop them at logout).
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        # The kernel's ru_maxrss of a child counts the memory of the process
        # that forked it, before the exec; the VmHWM read above do not.
        peak = peak or ru.ru_maxrss * 1024
        stdout = _ESCAPES.sub("", out.decode(errors="replace"))
        errors = [line.strip() for line in stdout.splitlines() if "ERROR" in line]
        return Result(stdout, wall, p.returncode, timed_out, folder, peak, errors)
    finally:
        if own:
            shutil.rmtree(folder, ignore_errors=True)


_available = None


def available(timeout=30.0):
    """(True, version) when the CL runs a script here, else (False, one-line reason)."""
    global _available
    if _available is not None:
        return _available
    cl = find_cl()
    if cl is None:
        _available = (
            False,
            "IRAF is not installed (no irafcl, cl or ecl on PATH; " "Debian: apt-get install iraf iraf-noao)",
        )
        return _available
    try:
        res = run('print ("IRAF-OK ", envget ("version"))', timeout=timeout, cl=cl)
    except OSError as e:
        _available = (False, f"{cl} does not start: {e}")
        return _available
    m = re.search(r"IRAF-OK\s+(.*)", res.stdout)
    if res.timed_out:
        _available = (False, f"{cl} did not finish a one-line script within {timeout:.0f} s")
    elif not m:
        last = next((line for line in reversed(res.stdout.splitlines()) if line.strip()), "no output")
        _available = (False, f"{cl} ran but printed no result (last line: {last.strip()[:100]})")
    else:
        version = m.group(1).strip().strip('"') or "IRAF"
        _available = (True, version)
    return _available


def has_package(name, timeout=30.0):
    """Whether a package (e.g. "noao") loads in the CL."""
    res = run(f'{name}\nprint ("LOADED-{name}")', timeout=timeout)
    return not res.timed_out and f"LOADED-{name}" in res.stdout and not res.errors


# ---- identify database ---------------------------------------------------

FUNCTIONS = {1: "chebyshev", 2: "legendre", 3: "spline3", 4: "spline1"}


@dataclass
class IdentifySolution:
    """The dispersion function of one identify record.

    function: chebyshev, legendre, spline3 or spline1; order: number of
    coefficients (polynomials) or of spline pieces; pmin, pmax: the pixel
    range that maps to [-1, 1] (polynomials) or to the spline pieces;
    coefficients; features: (pixel, fitted, user wavelength, weight) of the
    features kept in the record.
    """

    function: str
    order: int
    pmin: float
    pmax: float
    coefficients: np.ndarray
    features: np.ndarray

    def __call__(self, p):
        """Wavelength at IRAF pixel p (1 = centre of the first pixel)."""
        p = np.asarray(p, dtype=np.float64)
        c = self.coefficients
        if self.function in ("chebyshev", "legendre"):
            n = (p - 0.5 * (self.pmax + self.pmin)) / (0.5 * (self.pmax - self.pmin))
            val = (
                np.polynomial.chebyshev.chebval
                if self.function == "chebyshev"
                else np.polynomial.legendre.legval
            )
            return val(n, c)
        npieces = self.order
        s = (p - self.pmin) / (self.pmax - self.pmin) * npieces
        j = np.clip(np.floor(s).astype(int), 0, npieces - 1)
        a, b = (j + 1) - s, s - j
        if self.function == "spline1":
            return c[j] * a + c[j + 1] * b
        x0, x1 = a**3, 1.0 + 3.0 * a * (1.0 + a * b)
        x2, x3 = 1.0 + 3.0 * b * (1.0 + a * b), b**3
        return c[j] * x0 + c[j + 1] * x1 + c[j + 2] * x2 + c[j + 3] * x3


def read_identify(path):
    """The last record of an identify database file, as an IdentifySolution.

    Raises IrafError when the file holds no record with coefficients.
    """
    with open(path) as f:
        lines = f.read().splitlines()
    starts = [i for i, l in enumerate(lines) if l.startswith("begin")]
    if not starts:
        raise IrafError(f"{path}: no identify record")
    rec = lines[starts[-1] :]
    feats, coef = [], None
    i = 0
    while i < len(rec):
        words = rec[i].split()
        if words and words[0] == "features":
            n = int(words[1])
            for line in rec[i + 1 : i + 1 + n]:
                w = line.split()
                feats.append((float(w[0]), float(w[1]), float(w[2]), float(w[5])))
            i += n
        elif words and words[0] == "coefficients":
            n = int(words[1])
            coef = np.array([float(line.split()[0]) for line in rec[i + 1 : i + 1 + n]])
            break
        i += 1
    if coef is None or coef.size < 5:
        raise IrafError(f"{path}: the last record holds no dispersion function")
    ftype = int(round(coef[0]))
    if ftype not in FUNCTIONS:
        raise IrafError(f"{path}: dispersion function type {ftype} is not read here")
    return IdentifySolution(
        FUNCTIONS[ftype],
        int(round(coef[1])),
        float(coef[2]),
        float(coef[3]),
        coef[4:],
        np.array(feats).reshape(-1, 4),
    )
