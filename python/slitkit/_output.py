"""Writing an output file so that no partial file is ever left: a temporary
name in the output's folder, renamed when complete."""

import contextlib
import os
import tempfile

__all__ = []  # private module


def check_output(path, overwrite):
    """Refuse an existing output (without overwrite) or a missing folder, before any work."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise OSError(f"{path}: the folder {folder} does not exist")
    if os.path.isdir(path):
        raise OSError(f"{path}: is a folder")
    if os.path.lexists(path) and not overwrite:
        raise OSError(f"{path}: exists already (pass --overwrite to replace it)")


@contextlib.contextmanager
def atomic_output(path, overwrite=False):
    """Yield a temporary path in the folder of `path`; on success rename it to
    `path`, on any error remove it, so that no partial output is ever left."""
    check_output(path, overwrite)
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{base}.", suffix=".part", dir=folder)
    os.close(fd)
    try:
        yield tmp
        if not overwrite and os.path.lexists(path):
            raise OSError(f"{path}: appeared while it was being written (pass --overwrite to "
                          f"replace it)")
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
