"""Independent steps of a workflow run side by side on threads.

The steps spend most of their time in numpy, astropy's FITS reading and the
library, which release the GIL, so frames prepared at once and a step run
beside another overlap. Results do not depend on it: each step computes what
it would alone, and an error is the one the steps in order would raise first.

Python's warning filters are process-wide, and ``warnings.catch_warnings``
entered in two threads at once can leave a filter of one of them behind: the
filters are saved when the first side-by-side run begins and restored, as they
were, when the last one ends (whatever order they end in).
"""

import threading
import warnings

from . import _checks, _parallel

__all__ = []  # private module

_lock = threading.Lock()
_runs = [0, None]  # side-by-side runs going on, and the catch_warnings of the first


def _begin():
    with _lock:
        if _runs[0] == 0:
            _runs[1] = warnings.catch_warnings()
            _runs[1].__enter__()
        _runs[0] += 1


def _end():
    with _lock:
        _runs[0] -= 1
        if _runs[0] == 0:
            _runs[1].__exit__(None, None, None)
            _runs[1] = None


def each(func, items, threads):
    """[func(item) for item in items], on up to `threads` threads; the error
    raised is that of the first item that fails."""
    threads = _checks.check_threads(threads)
    items = list(items)
    if min(threads, len(items), _parallel.cpu_count()) <= 1:
        return [func(item) for item in items]
    out = [None] * len(items)
    errors = [None] * len(items)

    def task(i):
        def run():
            try:
                out[i] = func(items[i])
            except Exception as exc:  # re-raised below, the first item's first
                errors[i] = exc

        return run

    _begin()
    try:
        _parallel.run([task(i) for i in range(len(items))], threads)
    finally:
        _end()
    for exc in errors:
        if exc is not None:
            raise exc
    return out


class Beside:
    """``func()`` on a thread of its own while the caller goes on, its result
    (or error) taken with :meth:`result`; with ``run=False`` it is called
    at once instead, in the caller's thread.

    Used as a context manager, the thread is always joined when the block is
    left, and an error of the block gives way to one of the step beside it
    when `first` (the step beside comes first in the workflow's order).
    """

    def __init__(self, func, run=True, first=False):
        self._func, self._first = func, first
        self._value = self._error = None
        self._thread = None
        if run:
            _begin()
            self._thread = threading.Thread(target=self._call, daemon=True)
            self._thread.start()
        else:
            self._call()

    def _call(self):
        try:
            self._value = self._func()
        except Exception as exc:  # handed to the caller by result()
            self._error = exc

    def _join(self):
        if self._thread is not None:
            self._thread.join()
            self._thread = None
            _end()

    def result(self):
        """The step's value, once it is done; its error raised."""
        self._join()
        if self._error is not None:
            raise self._error
        return self._value

    def __enter__(self):
        return self

    def __exit__(self, typ, exc, tb):
        self._join()
        if exc is not None and self._first and self._error is not None:
            raise self._error
        return False
