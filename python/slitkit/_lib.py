"""Loading libslitkit and calling its entry points through ctypes.

Finding the library, loading it, and the argument frame of its entry points
(a vector of pointers, scalars by reference, arrays as a pointer to their
first element). The library validates nothing; the checks that turn Python
arguments into what the frame needs are in :mod:`slitkit._checks`.

ctypes.CDLL releases the GIL for the duration of each foreign call, so calls
from several Python threads on disjoint arrays run in parallel.
"""

import ctypes
import os
import threading

import numpy as np

__all__ = []  # private module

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
                tried.append(
                    f"{how}: {where} (built with AddressSanitizer, which cannot be "
                    "loaded into Python; use the plain build)"
                )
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
            raise LibraryError(f"the slitkit library at {library_path()} does not export {name}()") from None
        fn.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
        fn.restype = ctypes.c_int32
        _entries[name] = fn
    return fn


def address(slot):
    """Where a slot points: the first element of a numpy array, or a ctypes
    scalar such as ctypes.c_int32 or ctypes.c_float (passed by reference)."""
    if isinstance(slot, np.ndarray):
        return slot.__array_interface__["data"][0]
    return ctypes.addressof(slot)


def _returned(name, ret):
    if ret != 1:  # the library returns 1 on every return
        raise LibraryError(f"{name}() returned {ret}, expected 1")


def call(name, *slots):
    """Call entry point `name` with one argument slot per item of `slots`
    (see :func:`address`). The objects stay referenced until the call
    returns."""
    fn = _entry(name)
    argv = (ctypes.c_void_p * len(slots))(*map(address, slots))
    _returned(name, fn(len(slots), argv))


class Frame:
    """The argument vector of entry point `name` for `slots`, built once for
    many calls that differ only in where some slots point (:meth:`point`):
    a call then costs no conversion of its slots. The frame keeps `slots`
    referenced; whatever :meth:`point` aims a slot at must outlive its
    calls."""

    def __init__(self, name, slots):
        self.name, self.slots = name, tuple(slots)
        self._fn = _entry(name)
        self._argv = (ctypes.c_void_p * len(self.slots))(*map(address, self.slots))

    def point(self, i, addr):
        """Aim slot `i` at address `addr` for the calls that follow."""
        self._argv[i] = addr

    def __call__(self):
        _returned(self.name, self._fn(len(self.slots), self._argv))


# ---- the argument frame -------------------------------------------------------


def long_array(values):
    """An IDL_LONG array slot built from trusted Python integers."""
    return np.array(values, dtype=np.int32)


def host_dims(shape):
    """Host dimension vector (first index fastest) of a C-ordered shape."""
    return long_array(shape[::-1])
