"""arclincorr through the Python API."""

import numpy as np
import pytest

import slitkit
from bits import same


def reference_scores(center, model, npix, nguess, guess):
    """Scores of every trial, in Python floats (IEEE double) with the
    library's grouping; stored [i, j, k]."""
    quartic = len(guess) // 2 > 4
    c3, c4 = guess[6], guess[8] if quartic else 0.0
    n = float(npix)
    n2 = n * n
    n3 = n2 * n
    n4 = n3 * n
    cent2 = [c * c for c in center]
    cent3 = [c2 * c for c2, c in zip(cent2, center)]
    cent4 = [c3_ * c for c3_, c in zip(cent3, center)]
    out = np.empty(nguess, dtype=np.float32, order="F")
    for i in range(nguess[0]):
        zro = (i * (guess[1] - guess[0])) / nguess[0] + guess[0]
        for j in range(nguess[1]):
            dlmb = (j * (guess[3] - guess[2])) / nguess[1] + guess[2]
            for k in range(nguess[2]):
                nonl = (k * (guess[5] - guess[4])) / nguess[2] + guess[4]
                lam = []
                for c, p2, p3, p4 in zip(center, cent2, cent3, cent4):
                    v = ((zro + dlmb * c) + nonl * p2) + c3 * p3
                    lam.append(v + c4 * p4 if quartic else v)
                t2 = ((zro + dlmb * n) + nonl * n2) + c3 * n3
                if quartic:
                    t2 = t2 + c4 * n4
                mn, mx = (t2, zro) if zro > t2 else (zro, t2)
                sub = [m for m in model if mn < m < mx]
                av = (mx - mn) / n
                chisq = mxchi = 0.0
                for s in sub:
                    mnsep = 9999.0
                    for v in lam:
                        sep = abs(v - s)
                        if sep < mnsep:
                            mnsep = sep
                    term = ((mnsep * mnsep) / (av * av)) * 0.25
                    if term > mxchi:
                        mxchi = term
                    chisq = chisq + term
                d = float(len(sub) - 1)
                out[i, j, k] = np.float32((chisq - mxchi) / d) if d != 0 else np.float32(np.nan)
    return out


def test_scores_layout_against_reference(needs):
    needs("arclincorr")
    rng = np.random.default_rng(7)
    center = np.sort(rng.uniform(0, 2048, size=12))
    truth = [4000.0, 1.5, 2e-5, 1e-9]
    lam = truth[0] + truth[1] * center + truth[2] * center**2 + truth[3] * center**3
    model = np.concatenate([lam + rng.normal(0, 0.3, size=12), [3000.0, 9000.0]])
    nguess = (3, 4, 2)  # three different counts: a transposed index shows
    for guess in (
        [3990.0, 4010.0, 1.45, 1.55, 0.0, 4e-5, 1e-9, 0.0],
        [3990.0, 4010.0, 1.45, 1.55, 0.0, 4e-5, 1e-9, 0.0, -1e-13, 0.0],
    ):
        got = slitkit.arclincorr(center, model, 2048, nguess, guess)
        assert got.shape == nguess and got.dtype == np.float32 and got.flags.f_contiguous
        want = reference_scores(list(center), list(model), 2048, nguess, guess)
        assert same(got, want)


def test_edge_scores(needs):
    needs("arclincorr")
    guess = [100.0, 200.0, 1.0, 2.0, 0.0, 0.0, 0.0, 0.0]
    center = [10.0, 50.0]
    s = slitkit.arclincorr(center, [], 100, (2, 2, 1), guess)  # no model line: -0.0
    assert same(s, np.full((2, 2, 1), -0.0, dtype=np.float32))
    assert np.signbit(s).all()
    s = slitkit.arclincorr(center, [150.0], 100, (1, 1, 1), guess)  # one line: NaN
    assert np.isnan(s).all()
    s = slitkit.arclincorr([], [150.0, 160.0], 100, (1, 1, 1), guess)  # no arc line: 9999 apart
    term = (99980001.0 / (1.0 * 1.0)) * 0.25
    assert same(s, np.full((1, 1, 1), np.float32((2 * term - term) / 1.0)))
    # an axis without trials: an empty result, nothing called
    assert slitkit.arclincorr(center, [150.0], 100, (3, 0, 2), guess).shape == (3, 0, 2)
    # weight is passed through and changes nothing
    a = slitkit.arclincorr(center, [120.0, 150.0], 100, (2, 2, 1), guess)
    b = slitkit.arclincorr(center, [120.0, 150.0], 100, (2, 2, 1), guess, weight=[5.0, -1.0])
    assert same(a, b)


def test_guess_length_decides_the_quartic_term(needs):
    needs("arclincorr")
    center = [10.0, 50.0, 90.0]
    model = [115.0, 150.0, 190.0]
    base = [100.0, 110.0, 1.0, 1.1, 0.0, 0.0, 0.0, 0.0]
    s8 = slitkit.arclincorr(center, model, 100, (2, 2, 1), base)
    s9 = slitkit.arclincorr(center, model, 100, (2, 2, 1), base + [np.nan])  # 4 pairs: guess[8] unread
    assert same(s8, s9)
    s10 = slitkit.arclincorr(center, model, 100, (2, 2, 1), base + [1e-7, 0.0])
    assert not same(s8, s10)
    with pytest.raises(ValueError, match="guess must hold at least 8 values"):
        slitkit.arclincorr(center, model, 100, (2, 2, 1), base[:7])


def test_arguments_checked(needs):
    needs("arclincorr")
    g = [0.0] * 8
    cases = [
        (dict(nguess=(2, 2)), ValueError, "nguess must hold 3 counts"),
        (dict(nguess=(2, -1, 2)), ValueError, "nguess counts must be >= 0"),
        (dict(nguess=(2, 2.5, 2)), TypeError, "nguess must be a sequence of 3 integers"),
        (dict(nguess=5), TypeError, "nguess must be a sequence of 3 integers"),
        (dict(nguess=(65536, 65536, 1)), ValueError, "the grid has 4294967296 trials"),
        (dict(weight=[1.0]), ValueError, r"weight must hold one value per model line \(2\)"),
        (dict(npix=2**31), ValueError, "npix = 2147483648 does not fit"),
        (dict(center=[[1.0, 2.0]]), ValueError, "center must be 1-dimensional"),
    ]
    for kw, exc, msg in cases:
        args = dict(center=[1.0], model=[1.0, 2.0], npix=10, nguess=(1, 1, 1), guess=g)
        args.update(kw)
        with pytest.raises(exc, match=msg):
            slitkit.arclincorr(**args)
