"""The argument rules: every check that turns a Python argument into what
the library's argument frame needs, each stated once.

The library validates nothing, so everything is checked here, before the
call: the wrappers (:mod:`slitkit._stats`, :mod:`slitkit._resample`,
:mod:`slitkit._arclincorr`), :mod:`slitkit.dask`, :func:`slitkit.combine`
and the command line all call these functions. A wrong type raises
TypeError, a wrong value ValueError, each naming the argument. A bool is
never taken for an integer.

What lives here:

- integers: :func:`as_int`, :func:`long_scalar`, :func:`positive_int`,
  :func:`check_threads`;
- floats: :data:`FLOAT_RULES`, :func:`meets`, :func:`float_scalar`;
- arrays: :func:`check_shape` (sizes the library's 32-bit offsets can
  address), :func:`check_real`, :func:`check_not_masked`, :func:`as_input`,
  :func:`as_offsets`,
  :func:`as_output`, :func:`check_same_shape`, :func:`check_disjoint`;
- axes: :func:`normalize_axis`, :func:`collapsed_axis`,
  :func:`check_has_values`;
- the clipping routines: :data:`CLIP_DEFAULTS`, :func:`clip_slots`,
  :func:`sigrej_slot`, :func:`weight_scale`;
- resampling: :func:`bin_edges`, :func:`fwhm_slot`;
- the arc-line grid: :func:`arclincorr_arguments`.

Sizes written as text ('512M') are parsed by :mod:`slitkit._sizes`.
"""

import collections
import ctypes
import math
import operator

import numpy as np

__all__ = []  # private module

# Offsets inside the library are formed in 32-bit signed arithmetic, so
# every array it sees holds fewer than 2**31 elements.
INT32_MAX = 2**31 - 1
MAX_ELEMENTS = 2**31 - 1


# ---- scalars ----------------------------------------------------------------


def as_int(value, name):
    """An integer argument (anything with __index__ but a bool) as a Python
    int. A float is refused, not truncated: 2.5 threads is a mistake."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def positive_int(value, name):
    """A count of at least 1 (of threads, of trials per task, ...) as a
    Python int; never clamped."""
    n = as_int(value, name)
    if n < 1:
        raise ValueError(f"{name} must be at least 1, got {n}")
    return n


def check_threads(threads, name="threads"):
    """The `threads` argument of every function that takes one: a positive
    integer. How many threads actually start (no more than the CPUs or the
    work) is the thread pool's business, not a correction of the argument."""
    return positive_int(threads, name)


def long_scalar(value, name):
    """An IDL_LONG (int32) scalar slot from an integer argument."""
    v = as_int(value, name)
    if not -(2**31) <= v <= INT32_MAX:
        raise ValueError(f"{name} = {v} does not fit a 32-bit signed integer")
    return ctypes.c_int32(v)


# What a float argument must be, judged on the float32 value the library
# receives (1e-50 rounds to 0, 1e39 to inf): a test and how to say it.
FLOAT_RULES = {
    "positive": (lambda v: math.isfinite(v) and v > 0, "finite and greater than 0"),
    "nonnegative": (lambda v: math.isfinite(v) and v >= 0, "finite and at least 0"),
    # a rejection limit: +inf means no limit on that side; NaN fails the test
    "limit": (lambda v: v >= 0, "at least 0 or inf (no limit)"),
}


def meets(value, rule):
    """True when the float `value` satisfies `rule` (a key of FLOAT_RULES)."""
    return FLOAT_RULES[rule][0](value)


def float_scalar(value, name, rule=None):
    """A float (single precision) scalar slot; the value is rounded to float32.

    `rule` (a key of FLOAT_RULES) says which rounded values have a meaning;
    any other raises ValueError.
    """
    if value is None:
        raise TypeError(f"{name} must be a real number, got None")
    if isinstance(value, (str, bytes, complex, np.complexfloating)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        with np.errstate(over="ignore"):
            v = np.float32(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}") from None
    if v.ndim != 0:
        raise TypeError(f"{name} must be a scalar")
    f = float(v)
    if rule is not None:
        test, text = FLOAT_RULES[rule]
        if not test(f):
            if isinstance(value, (int, np.integer)):
                got = str(int(value))
            else:
                got = repr(float(value) if isinstance(value, (float, np.floating)) else f)
            rounded = "" if f == value or math.isnan(f) else f" ({f!r} in float32)"
            raise ValueError(f"{name} must be {text}, got {got}{rounded}")
    return ctypes.c_float(f)


# ---- arrays -----------------------------------------------------------------


def check_shape(shape, name):
    """Every dimension and the element count of an array the library sees
    must fit its 32-bit offsets (an empty array too: its dimensions travel
    as 32-bit counts)."""
    for d in shape:
        if d > INT32_MAX:
            raise ValueError(f"{name} has a dimension of {d}; each must be below 2**31")
    n = math.prod(shape)
    if n > MAX_ELEMENTS:
        raise ValueError(f"{name} has {n} elements; at most {MAX_ELEMENTS} are supported")


def check_real(dtype, name):
    """Data of `dtype` must hold real numbers (bool and integers included)."""
    if dtype.kind == "c":
        raise TypeError(f"{name} must be real, got dtype {dtype}")
    if dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold numbers, got dtype {dtype}")


# What to do instead of passing a numpy masked array to a routine without a
# mask for that argument.
MASKED_HINT = "pass np.ma.getdata(x) if the mask does not matter, or fill the masked values " "yourself"


def check_not_masked(x, name, hint=MASKED_HINT):
    """A numpy masked array would lose its mask in np.asarray: refuse it."""
    if isinstance(x, np.ma.MaskedArray):
        raise TypeError(f"{name} is a numpy masked array, whose mask this routine would drop: " f"{hint}")


def as_input(x, dtype, name, ndim=None, masked=MASKED_HINT, contiguous=True):
    """`x` as a C-contiguous array of `dtype` (native byte order); with
    `contiguous` false, as an aligned array of `dtype` in any layout.

    Copies only when the dtype, byte order or layout differ; values are
    converted with numpy's usual casting (float64 to float32 rounds). Complex
    data is refused rather than silently losing its imaginary part, a numpy
    masked array rather than silently losing its mask (`masked` says what to
    do instead).
    """
    check_not_masked(x, name, masked)
    a = np.asarray(x)
    check_real(a.dtype, name)
    if ndim is not None and a.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, got shape {a.shape}")
    check_shape(a.shape, name)  # before the copy: a broadcast view may be huge
    return np.require(a, dtype=dtype, requirements=("C", "A") if contiguous else ("A",))


def as_offsets(x, name, size):
    """An int32 array of flat offsets into an array of `size` elements; -1 allowed."""
    a = np.asarray(x)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, got dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name} must be 1-dimensional, got shape {a.shape}")
    check_shape(a.shape, name)
    if a.size:
        lo, hi = a.min(), a.max()
        if lo < -1 or hi >= size:
            bad = a[(a < -1) | (a >= size)][0]
            raise ValueError(
                f"{name} holds offset {int(bad)}: offsets must lie in 0..{size - 1} "
                "(or be -1 to skip an entry)"
            )
    return np.require(a, dtype=np.int32, requirements=("C", "A"))


def as_output(x, dtype, shape, name):
    """Check an array the library writes into; never copies.

    It must be a writeable, aligned, C-contiguous numpy array of exactly
    `dtype` (native byte order) and `shape`.
    """
    dtype = np.dtype(dtype)
    if not isinstance(x, np.ndarray):
        raise TypeError(
            f"{name} must be a numpy array of dtype {dtype} and shape {shape}, " f"got {type(x).__name__}"
        )
    if x.dtype != dtype:
        raise TypeError(f"{name} must have dtype {dtype} (native byte order), got {x.dtype}")
    if x.shape != tuple(shape):
        raise ValueError(f"{name} must have shape {tuple(shape)}, got {x.shape}")
    if not x.flags.c_contiguous or not x.flags.aligned:
        raise ValueError(f"{name} must be C-contiguous and aligned (the library writes into it in place)")
    if not x.flags.writeable:
        raise ValueError(f"{name} is read-only; the library writes into it")
    return x


def check_same_shape(x, name, ref, refname):
    """`x` (called `name`) must have the shape of `ref` (called `refname`);
    numpy or dask arrays."""
    if x.shape != ref.shape:
        raise ValueError(f"{name} must have the shape of {refname} {ref.shape}, got {x.shape}")


def check_disjoint(outputs, inputs):
    """Outputs must share no memory with the inputs or with each other."""
    outputs = list(outputs)
    for k, (oname, o) in enumerate(outputs):
        for iname, a in list(inputs) + outputs[k + 1 :]:
            # every array here is contiguous, so overlapping bounds mean shared memory
            if o.size and a.size and np.may_share_memory(o, a):
                raise ValueError(f"{oname} must not share memory with {iname}")


# ---- axes -------------------------------------------------------------------


def normalize_axis(axis, ndim, name="axis"):
    """`axis` of an array of `ndim` dimensions as 0..ndim-1 (negative values
    count from the end, as in numpy)."""
    a = as_int(axis, name)
    if not -ndim <= a < ndim:
        raise ValueError(f"{name} {a} is out of bounds for an array of dimension {ndim}")
    return a % ndim


def collapsed_axis(ndim, axis, name="array"):
    """The axis a statistics routine collapses, of an array (called `name`)
    of `ndim` dimensions, as 0..ndim-1."""
    if ndim == 0:
        raise ValueError(f"{name} must have at least one dimension")
    return normalize_axis(axis, ndim)


def check_has_values(shape, ax, axis):
    """A median needs at least one value per column (when there are columns)."""
    if shape[ax] == 0 and math.prod(shape[:ax] + shape[ax + 1 :]) > 0:
        raise ValueError(f"axis {axis} has length 0: there is no value to take a median of")


# ---- the clipping routines ---------------------------------------------------

ClipDefaults = collections.namedtuple("ClipDefaults", "sigrejlo sigrejhi maxiter gain rn sigrej")
# The defaults of the clipping parameters, for every layer that offers them:
# the rejection limits of the clipped medians (sigrejlo, sigrejhi) and of the
# weighted mean (sigrej), the number of passes, the noise model.
CLIP_DEFAULTS = ClipDefaults(sigrejlo=3.0, sigrejhi=3.0, maxiter=10, gain=1.0, rn=0.0, sigrej=3.0)


def clip_slots(sigrejlo, sigrejhi, maxiter, gain, rn):
    """The clipping parameters of arrmedsigclip and arrmedsigmask as their
    slots (each checked)."""
    return (
        float_scalar(sigrejlo, "sigrejlo", "limit"),
        float_scalar(sigrejhi, "sigrejhi", "limit"),
        long_scalar(maxiter, "maxiter"),
        float_scalar(gain, "gain", "positive"),
        float_scalar(rn, "rn", "nonnegative"),
    )


def sigrej_slot(sigrej):
    """The rejection limit of arrmedsclipwgt as its slot (checked)."""
    return float_scalar(sigrej, "sigrej", "limit")


def per_position(x, name, nmid, axis):
    """`x` as float32 holding one value per position along the collapsed axis."""
    a = as_input(x, np.float32, name)
    if a.shape != (nmid,):
        raise ValueError(
            f"{name} must hold one value per position along axis {axis} "
            f"(shape ({nmid},)), got shape {a.shape}"
        )
    return a


def weight_scale(weight, scale, nmid, axis):
    """The weight and scale vectors of arrmedsclipwgt (scale defaults to ones)."""
    w = per_position(weight, "weight", nmid, axis)
    s = np.ones(nmid, dtype=np.float32) if scale is None else per_position(scale, "scale", nmid, axis)
    return w, s


# ---- resampling ----------------------------------------------------------------


def bin_edges(bwv, name="bwv"):
    """The bin edges of rebin2dspec as a float64 array: at least 2, finite and
    ascending (on a descending or non-finite grid the library's skip tests and
    bin search lose flux without a trace). A repeated edge is an empty bin,
    which nothing reaches, and is allowed."""
    edges = as_input(bwv, np.float64, name, ndim=1)
    if edges.size < 2:
        raise ValueError(f"{name} must hold at least 2 bin edges, got {edges.size}")
    bad = ~np.isfinite(edges)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"{name} must hold finite bin edges, got {name}[{k}] = {float(edges[k])!r}")
    down = edges[1:] < edges[:-1]
    if down.any():
        k = int(np.argmax(down))
        raise ValueError(
            f"{name} must be ascending, got {name}[{k + 1}] = {float(edges[k + 1])!r} "
            f"below {name}[{k}] = {float(edges[k])!r}"
        )
    return edges


def fwhm_slot(fwhm):
    """The Gaussian's width of vk_gsmooth as its slot (checked)."""
    return float_scalar(fwhm, "fwhm", "positive")


# ---- the arc-line grid -----------------------------------------------------------


def arclincorr_arguments(center, model, npix, nguess, guess, weight):
    """Every argument of arclincorr checked and converted.

    Returns (center, model, npix slot, counts, guess, weight): float64 arrays,
    the three counts as a list of int, and ones for a missing weight.
    """
    c = as_input(center, np.float64, "center", ndim=1)
    m = as_input(model, np.float64, "model", ndim=1)
    g = as_input(guess, np.float64, "guess", ndim=1)
    if g.size < 8:
        raise ValueError(f"guess must hold at least 8 values (four pairs), got {g.size}")
    try:
        counts = [int(long_scalar(n, "nguess").value) for n in nguess]
    except TypeError:
        raise TypeError("nguess must be a sequence of 3 integers") from None
    if len(counts) != 3:
        raise ValueError(f"nguess must hold 3 counts, got {len(counts)}")
    if min(counts) < 0:
        raise ValueError(f"nguess counts must be >= 0, got {tuple(counts)}")
    ntrial = counts[0] * counts[1] * counts[2]
    if ntrial > MAX_ELEMENTS:
        raise ValueError(f"the grid has {ntrial} trials; at most {MAX_ELEMENTS} are supported")
    if weight is None:
        w = np.ones(m.size, dtype=np.float64)
    else:
        w = as_input(weight, np.float64, "weight", ndim=1)
        if w.size != m.size:
            raise ValueError(f"weight must hold one value per model line ({m.size}), got {w.size}")
    npx = long_scalar(npix, "npix")
    return c, m, npx, counts, g, w
