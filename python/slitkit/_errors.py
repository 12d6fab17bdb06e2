"""The error the workflow functions raise for bad input data."""

__all__ = []  # private module; the public name is slitkit.InputError


class InputError(ValueError):
    """A problem with the caller's data (a file, a header value, a shape), its
    message naming the file or input concerned. The command line reports it
    as one line and exits with status 1."""
