"""fit_sky on threads: the same bits on any number of threads and whatever
the blocks its sums are split into, for both orientations of the frame."""

import numpy as np
import pytest

from slitkit.longslit import fit_sky, sky


def _frame(axis, seed):
    """A tilted sky with lines, a cosmic ray and an object's gap excluded,
    in the orientation `axis` (the dispersion along the frame's axis)."""
    rng = np.random.default_rng(seed)
    ny, nx = 60, 700
    x = np.arange(nx)[None, :] + 0.07 * (np.arange(ny)[:, None] - 30)
    lam = 6000.0 + 1.5 * x
    level = 50.0 + sum(
        a * np.exp(-0.5 * ((x - c) / 1.3) ** 2) for c, a in ((120, 900), (400, 300), (610, 80))
    )
    var = 9.0 + level / 1.5
    frame = level + np.sqrt(var) * rng.standard_normal(level.shape)
    frame[12, 401] += 4000.0
    exclude = np.zeros(level.shape, bool)
    exclude[25:34] = True
    mask = np.zeros(level.shape, bool)
    mask[40, 200:230] = True
    arrays = (frame, var, lam, mask, exclude)
    return tuple(a.T.copy() if axis == 2 else a for a in arrays)


def _same(a, b):
    for field in ("sky", "variance", "used", "rejected", "knots"):
        np.testing.assert_array_equal(getattr(a, field), getattr(b, field), err_msg=field)
    assert a.rms == b.rms and a.draws[0] == b.draws[0]
    np.testing.assert_array_equal(a.draws[1], b.draws[1])


@pytest.mark.parametrize("axis", [1, 2])
def test_fit_sky_is_the_same_bits_on_any_threads_and_blocks(axis, monkeypatch):
    frame, var, lam, mask, exclude = _frame(axis, seed=axis)

    def fit(threads):
        return fit_sky(frame, var, lam, mask=mask, exclude=exclude, dispersion_axis=axis, threads=threads)

    one = fit(1)
    _same(one, fit(3))
    # blocks of a few groups (many more blocks than threads), and of a few
    # b-splines in the contractions: still every cell's sum in its samples' order
    monkeypatch.setattr(sky, "_BLOCK", 2000)
    monkeypatch.setattr(sky, "_ROWS", 37)
    _same(one, fit(1))
    _same(one, fit(4))


def test_design_sums_do_not_depend_on_the_blocks_for_interleaved_groups(monkeypatch):
    # samples of a group scattered among the others (the extraction's
    # design): the blocks gather each group's samples in their order
    rng = np.random.default_rng(5)
    ngroup, per = 9, 400
    x = rng.uniform(0.0, 100.0, ngroup * per)
    group = rng.integers(0, ngroup, x.size)
    table = sky._legendre_rows(np.linspace(-1, 1, ngroup), 2)
    y, w = rng.normal(size=x.size), rng.uniform(0.5, 2.0, x.size)
    coef = rng.normal(size=(100 + 3) * 3)

    def sums(threads):
        d = sky._Design(x, group, table, 0.0, 1.0, 100, threads=threads)
        bands, rhs = d.normal(y, w)
        return bands, rhs, d.evaluate(coef)

    ref = sums(1)
    monkeypatch.setattr(sky, "_BLOCK", 700)
    monkeypatch.setattr(sky, "_ROWS", 10)
    for got in (sums(1), sums(3)):
        for a, b in zip(ref, got):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("threads", [0, -1, 1.5, "2"])
def test_fit_sky_refuses_a_bad_thread_count(threads):
    frame, var, lam, mask, exclude = _frame(1, seed=0)
    with pytest.raises((ValueError, TypeError)):
        fit_sky(frame, var, lam, exclude=exclude, threads=threads)
