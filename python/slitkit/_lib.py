"""Loading libslitkit and calling its entry points through ctypes.

Everything the public functions share lives here: finding the library, the
argument frame (a vector of pointers, scalars by reference, arrays as a
pointer to their first element), and the checks that turn Python arguments
into what the frame needs. The library validates nothing, so every check is
done here, before the call.

ctypes.CDLL releases the GIL for the duration of each foreign call, so calls
from several Python threads on disjoint arrays run in parallel.
"""

import ctypes
import math
import operator
import os
import threading

import numpy as np

__all__ = []  # private module

# Offsets inside the library are formed in 32-bit signed arithmetic, so
# every array it sees holds fewer than 2**31 elements.
INT32_MAX = 2**31 - 1
MAX_ELEMENTS = 2**31 - 1

_LIBNAME = "libslitkit.so"
_SONAME = "libslitkit.so.0"
# Where `make install` puts the library by default; tried by path in case
# the loader's cache has not been refreshed since (the other system
# directories are on the loader's own path).
_SYSTEM_DIRS = ("/usr/local/lib",)


class LibraryError(OSError):
    """The slitkit library, or one of its entry points, cannot be loaded.

    Its message lists every place that was tried. It is an ``OSError``.

    Examples
    --------
    >>> import slitkit
    >>> issubclass(slitkit.LibraryError, OSError)
    True
    """


_lock = threading.Lock()
_loaded = None  # (CDLL, path or name it was loaded from)


def _candidates():
    """Yield (description, path-or-name) in lookup order."""
    env = os.environ.get("SLITKIT_LIB")
    if env:
        yield "SLITKIT_LIB", env
        return  # an explicit choice is never silently replaced
    here = os.path.dirname(os.path.abspath(__file__))
    for name in (_LIBNAME, _SONAME):
        yield "package copy", os.path.join(here, name)
    yield "system loader", _SONAME
    yield "system loader", _LIBNAME
    for d in _SYSTEM_DIRS:
        yield "system path", os.path.join(d, _SONAME)


def _needs_asan_runtime(path):
    """True for a library built with AddressSanitizer: loading one into a
    process that did not start with the sanitizer runtime ends the process,
    so it is refused here unless the runtime is preloaded."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return False
    try:
        with open(path, "rb") as f:
            return b"libasan.so" in f.read()
    except OSError:
        return False


def _load():
    tried = []
    for how, where in _candidates():
        if os.sep in where:
            if not os.path.exists(where):
                tried.append(f"{how}: {where} (no such file)")
                continue
            if _needs_asan_runtime(where):
                tried.append(f"{how}: {where} (built with AddressSanitizer, which cannot be "
                             "loaded into Python; use the plain build)")
                continue
        try:
            return ctypes.CDLL(where), where
        except OSError as exc:
            tried.append(f"{how}: {where} ({exc})")
    raise LibraryError(
        "cannot load the slitkit library; looked in:\n  "
        + "\n  ".join(tried)
        + "\nSet SLITKIT_LIB to the path of libslitkit.so, install the package with "
        "the library inside it (pip install ./python from a clone of the repository "
        "builds it), or install the library system-wide (make install, or the "
        "Debian package from make deb)."
    )


def library():
    """The loaded library (a ctypes.CDLL), loading it on first use."""
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                _loaded = _load()
    return _loaded[0]


def library_path():
    """Path (or loader name) the library was loaded from.

    Loads the library if no call has yet; raises :class:`LibraryError` when it
    cannot be loaded.

    Examples
    --------
    >>> import os, slitkit
    >>> os.path.basename(slitkit.library_path()).startswith("libslitkit.so")
    True
    """
    library()
    return _loaded[1]


def has_entry(name):
    """True when the library exports the entry point `name` (loads it; raises
    LibraryError when it cannot be loaded)."""
    return hasattr(library(), name)


_entries = {}


def _entry(name):
    fn = _entries.get(name)
    if fn is None:
        lib = library()
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise LibraryError(
                f"the slitkit library at {library_path()} does not export {name}()"
            ) from None
        fn.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
        fn.restype = ctypes.c_int32
        _entries[name] = fn
    return fn


def call(name, *slots):
    """Call entry point `name` with one argument slot per item of `slots`.

    A slot is a numpy array (passed as a pointer to its first element) or a
    ctypes scalar such as ctypes.c_int32 or ctypes.c_float (passed by
    reference). The objects stay referenced until the call returns.
    """
    fn = _entry(name)
    argv = (ctypes.c_void_p * len(slots))()
    for i, s in enumerate(slots):
        if isinstance(s, np.ndarray):
            argv[i] = s.__array_interface__["data"][0]
        else:
            argv[i] = ctypes.addressof(s)
    ret = fn(len(slots), argv)
    if ret != 1:  # the library returns 1 on every return
        raise LibraryError(f"{name}() returned {ret}, expected 1")


def insert_doc(key, text):
    """Decorator putting `text` (indented as the docstring is) into the
    function's docstring in place of its line ``{key}``: for text several
    functions share."""
    def put(f):
        if f.__doc__ is not None:  # None under python -OO
            line = "    {" + key + "}"
            assert line in f.__doc__, (f.__name__, key)
            f.__doc__ = f.__doc__.replace(line, text, 1)
        return f
    return put


# ---- argument conversion and checks ---------------------------------------

def as_int(value, name):
    """An integer argument (anything with __index__) as a Python int."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def long_scalar(value, name):
    """An IDL_LONG (int32) scalar slot from an integer argument."""
    v = as_int(value, name)
    if not -(2**31) <= v <= INT32_MAX:
        raise ValueError(f"{name} = {v} does not fit a 32-bit signed integer")
    return ctypes.c_int32(v)


# What a float argument must be, judged on the float32 value the library
# receives (1e-50 rounds to 0, 1e39 to inf): a test and how to say it.
_FLOAT_RULES = {
    "positive": (lambda v: math.isfinite(v) and v > 0, "finite and greater than 0"),
    "nonnegative": (lambda v: math.isfinite(v) and v >= 0, "finite and at least 0"),
    # a rejection limit: +inf means no limit on that side; NaN fails the test
    "limit": (lambda v: v >= 0, "at least 0 or inf (no limit)"),
}


def float_scalar(value, name, rule=None):
    """A float (single precision) scalar slot; the value is rounded to float32.

    `rule` (a key of _FLOAT_RULES) says which rounded values have a meaning;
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
        test, text = _FLOAT_RULES[rule]
        if not test(f):
            if isinstance(value, (int, np.integer)):
                got = str(int(value))
            else:
                got = repr(float(value) if isinstance(value, (float, np.floating)) else f)
            rounded = "" if f == value or math.isnan(f) else f" ({f!r} in float32)"
            raise ValueError(f"{name} must be {text}, got {got}{rounded}")
    return ctypes.c_float(f)


def long_array(values):
    """An IDL_LONG array slot built from trusted Python integers."""
    return np.array(values, dtype=np.int32)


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


def as_input(x, dtype, name, ndim=None):
    """`x` as a C-contiguous array of `dtype` (native byte order).

    Copies only when the dtype, byte order or layout differ; values are
    converted with numpy's usual casting (float64 to float32 rounds). Complex
    data is refused rather than silently losing its imaginary part.
    """
    a = np.asarray(x)
    check_real(a.dtype, name)
    if ndim is not None and a.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, got shape {a.shape}")
    check_shape(a.shape, name)  # before the copy: a broadcast view may be huge
    return np.require(a, dtype=dtype, requirements=("C", "A"))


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
            f"{name} must be a numpy array of dtype {dtype} and shape {shape}, "
            f"got {type(x).__name__}"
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
        for iname, a in list(inputs) + outputs[k + 1:]:
            # every array here is contiguous, so overlapping bounds mean shared memory
            if o.size and a.size and np.may_share_memory(o, a):
                raise ValueError(f"{oname} must not share memory with {iname}")


def normalize_axis(axis, ndim, name="axis"):
    """`axis` of an array of `ndim` dimensions as 0..ndim-1 (negative values
    count from the end, as in numpy)."""
    a = as_int(axis, name)
    if not -ndim <= a < ndim:
        raise ValueError(f"{name} {a} is out of bounds for an array of dimension {ndim}")
    return a % ndim


def host_dims(shape):
    """Host dimension vector (first index fastest) of a C-ordered shape."""
    return long_array(shape[::-1])
