"""The error the workflow functions raise for bad input data."""

__all__ = []  # private module; the public name is slitkit.InputError


class InputError(ValueError):
    """A problem with the caller's data (a file, a header value, a shape), its
    message naming the file or input concerned. The command line reports it
    as one line and exits with status 1.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> slitkit.combine([np.zeros((2, 2)), np.zeros((3, 3))], gain=1.0, rn=1.0)
    Traceback (most recent call last):
    ...
    slitkit.InputError: input 1 (array): shape (3, 3) differs from (2, 2) of input 0 (array)
    """
