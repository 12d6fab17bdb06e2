"""Comparison helper shared by the tests."""

import numpy as np


def same(a, b):
    """Bit-for-bit equality of two float arrays: NaN matches NaN (any payload),
    -0 is told apart from +0."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape, (a.dtype, a.shape, b.dtype, b.shape)
    na, nb = np.isnan(a), np.isnan(b)
    return bool((na == nb).all()) and a[~na].tobytes() == b[~nb].tobytes()
