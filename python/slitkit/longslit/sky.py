"""The sky of a long-slit frame (see :mod:`slitkit.longslit`)."""

import numpy as np

from .._resample import invert_arc

__all__ = ["sky_model"]


def sky_model(straight, sky_columns, shift):
    """The sky of each spectral row, the median of the sky columns of the
    straightened frame, and that sky sampled back onto the raw frame.

    Returns ``(per_row, raw)``.

    Examples
    --------
    >>> from slitkit import longslit
    >>> straight = np.array([[10.0, 1.0, 12.0], [20.0, 2.0, 22.0]])
    >>> per_row, raw = longslit.sky_model(straight, [0, 2], np.zeros((2, 3)))
    >>> per_row
    array([11., 21.])
    """
    straight = np.asarray(straight, dtype=np.float64)
    per_row = np.median(straight[:, np.asarray(sky_columns)], axis=1)
    raw = invert_arc(np.repeat(per_row[:, None], straight.shape[1], axis=1),
                     np.asarray(shift, dtype=np.float64))
    return per_row, raw
