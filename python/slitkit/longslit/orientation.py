"""Which way the dispersion runs in a long-slit frame.

One rule for every long-slit function and command of slitkit:

- ``dispersion_axis = 1``: the wavelength changes along NAXIS1, numpy's
  last axis (``img[y, x]``, a spectrum per row); ``2``: along NAXIS2,
  numpy's first axis (``img[x, y]``, a spectrum per column).
- It is taken from the header's ``DISPAXIS`` card where the frame has
  one, else from the caller's ``dispersion_axis``, else it is 1. A header
  and an argument that disagree are an error.
- Products come back in the orientation of the input.

Inside, the resampling kernels move values along numpy's first axis (their
rows): :func:`to_rows` turns a frame so that its dispersion runs down the
rows, and :func:`from_rows` turns a product back.
"""

import numpy as np

from .._errors import InputError

__all__ = ["DEFAULT", "resolve", "to_rows", "from_rows", "slit_length", "dispersion_length"]

#: The dispersion axis of a frame whose header and caller say nothing.
DEFAULT = 1


def _check(value, what):
    try:
        axis = int(value)
    except (TypeError, ValueError):
        axis = None
    if (
        axis not in (1, 2)
        or isinstance(value, (bool, np.bool_))
        or (isinstance(value, (float, np.floating)) and value != axis)
    ):
        raise ValueError(
            f"{what} must be 1 (dispersion along NAXIS1, numpy's last axis) or 2 "
            f"(along NAXIS2, numpy's first axis), got {value!r}"
        )
    return axis


def resolve(dispersion_axis=None, header=None, name="the frame"):
    """The dispersion axis of a frame, 1 or 2.

    Parameters
    ----------
    dispersion_axis : {1, 2}, optional
        The caller's choice.
    header : mapping, optional
        The frame's FITS header; its ``DISPAXIS`` card, when present, decides.
    name : str
        The frame, for messages.

    Returns
    -------
    int

    Raises
    ------
    ValueError
        A value other than 1 or 2, or a ``DISPAXIS`` card and an argument
        that disagree (:class:`slitkit.InputError` naming `name`).
    """
    given = None if dispersion_axis is None else _check(dispersion_axis, "dispersion_axis")
    card = None
    if header is not None and "DISPAXIS" in header:
        try:
            card = _check(header["DISPAXIS"], "DISPAXIS")
        except ValueError as e:
            raise InputError(f"{name}: {e}") from None
    if card is not None and given is not None and card != given:
        raise InputError(
            f"{name}: its header says DISPAXIS = {card}, but dispersion_axis = " f"{given} was given"
        )
    if card is not None:
        return card
    return DEFAULT if given is None else given


def to_rows(image, axis):
    """A view of a 2-d frame with the dispersion down its rows
    (``img[x, y]``), the orientation of the resampling kernels."""
    a = np.asarray(image)
    return a.T if axis == 1 else a


def from_rows(image, axis):
    """A product in the kernels' orientation turned back into the frame's."""
    a = np.asarray(image)
    return a.T if axis == 1 else a


def dispersion_length(shape, axis):
    """Pixels along the dispersion of a frame of numpy `shape`."""
    return int(shape[1] if axis == 1 else shape[0])


def slit_length(shape, axis):
    """Pixels along the slit of a frame of numpy `shape`."""
    return int(shape[0] if axis == 1 else shape[1])
