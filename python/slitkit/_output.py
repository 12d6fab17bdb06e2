"""Writing an output file so that no partial file is ever left: a temporary
name in the output's folder, renamed when complete."""

import contextlib
import os
import tempfile

__all__ = []  # private module


def check_output(path, overwrite, inputs=()):
    """Refuse, before any work: an empty name, a missing folder, a folder as
    the output, an existing output (without overwrite), and an output that is
    one of `inputs` (the same file through any path, hard link or symbolic
    link; with or without overwrite). An output that is a symbolic link to
    anything else is replaced by the new file (the link, not its target)."""
    if not os.fspath(path):
        raise OSError("the output name is empty")
    refuse_input_as_output(path, inputs)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise OSError(f"{path}: the folder {folder} does not exist")
    if os.path.isdir(path):
        raise OSError(f"{path}: is a folder")
    if os.path.lexists(path) and not overwrite:
        raise OSError(f"{path}: exists already (pass --overwrite to replace it)")


def refuse_input_as_output(path, inputs):
    """An output that is one of `inputs` (by file identity, so through any
    path or link) raises OSError naming both."""
    if not os.path.exists(path):  # nothing there (or a dangling link): no input
        return
    for item in inputs:
        try:
            same = os.path.samefile(path, item)
        except (OSError, TypeError, ValueError):  # a missing input is reported where it is read
            continue
        if same:
            shown = os.fspath(item)
            also = "" if shown == os.fspath(path) else f" (the input {shown})"
            raise OSError(f"{path}: is one of the inputs{also}; write the output to another file")


@contextlib.contextmanager
def atomic_output(path, overwrite=False, inputs=()):
    """Yield a temporary path in the folder of `path`; on success rename it to
    `path`, on any error remove it, so that no partial output is ever left.
    The temporary file is created on entry, so a folder that cannot be
    written in is reported before the caller's work."""
    check_output(path, overwrite, inputs)
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{base}.", suffix=".part", dir=folder)
    except OSError as exc:
        raise OSError(f"{path}: cannot write in the folder {folder} " f"({exc.strerror or exc})") from None
    os.close(fd)
    try:
        yield tmp
        if not overwrite and os.path.lexists(path):
            raise OSError(f"{path}: appeared while it was being written (pass --overwrite to " f"replace it)")
        refuse_input_as_output(path, inputs)
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
