"""The sky fit's design (slitkit.longslit.sky._Design): its normal equations,
solution and model against a dense least-squares reference, for both layouts
of its cells, knots closer and farther apart than the samples, and a subset
of samples taken off."""

import numpy as np
import pytest

from slitkit.longslit.sky import _Design, _legendre_rows, _uniform_basis


def _dense(x, group, table, lo, step, nint):
    """The design matrix written out: row i holds B_a(x_i) T[group_i, b] at
    column (j_i + a) K + b."""
    first, values = _uniform_basis(x, lo, step, nint)
    K = table.shape[1]
    A = np.zeros((x.size, (nint + 3) * K))
    for a in range(4):
        for b in range(K):
            A[np.arange(x.size), (first + a) * K + b] = values[:, a] * table[group, b]
    return A


# (samples per group, groups, knot intervals, slit degree, group-major cells)
CASES = [
    (200, 6, 150, 2, False),  # knots closer than the samples of one group
    (200, 6, 150, 2, True),
    (300, 4, 40, 0, True),  # several samples of a group per interval
    (120, 9, 60, 3, False),
]


@pytest.mark.parametrize("per_group, ngroup, nint, degree, group_major", CASES)
def test_design_matches_dense_least_squares(per_group, ngroup, nint, degree, group_major):
    rng = np.random.default_rng(per_group + ngroup + nint)
    lo, hi = 5000.0, 5300.0
    # the samples group by group (rows of a frame) or interleaved
    x = np.sort(rng.uniform(lo, hi, (ngroup, per_group)), axis=1)
    group = np.repeat(np.arange(ngroup), per_group)
    if not group_major:
        x, group = x.T, np.tile(np.arange(ngroup), per_group)
    x = x.ravel()
    table = _legendre_rows(np.linspace(-1, 1, ngroup), degree) * rng.uniform(0.8, 1.2, ngroup)[:, None]
    step = (hi - lo) / nint
    y = np.sin(x / 7.0) * (1.0 + 0.1 * group) + rng.normal(0.0, 0.1, x.size)
    w = rng.uniform(0.5, 2.0, x.size) * (rng.random(x.size) > 0.1)
    design = _Design(x, group, table, lo, step, nint, group_major=group_major)
    A = _dense(x, group, table, lo, step, nint)
    N = A.T @ (A * w[:, None])
    r = A.T @ (w * y)
    ref = np.linalg.solve(N + 1e-10 * np.max(np.diag(N)) * np.eye(N.shape[0]), r)
    coef = design.solve_normal(*design.normal(y, w))
    np.testing.assert_allclose(coef, ref, rtol=1e-7, atol=1e-9 * np.abs(ref).max())
    np.testing.assert_allclose(design.evaluate(coef), A @ coef, rtol=1e-12, atol=1e-12)
    # a few samples taken off the sums equal the sums without them
    off = np.flatnonzero(w > 0)[:: max(1, x.size // 40)]
    bands, rhs = design.normal(y, w)
    b_off, r_off = design.normal_of(y, w, off)
    w2 = w.copy()
    w2[off] = 0.0
    b_ref, r_ref = design.normal(y, w2)
    np.testing.assert_allclose(bands - b_off, b_ref, rtol=1e-9, atol=1e-9 * np.abs(b_ref).max())
    np.testing.assert_allclose(rhs - r_off, r_ref, rtol=1e-9, atol=1e-9 * np.abs(r_ref).max())


def test_basis_is_a_partition_of_unity_with_the_closed_form():
    x = np.linspace(0.0, 10.0, 1001)
    first, values = _uniform_basis(x, 0.0, 1.0, 10)
    np.testing.assert_allclose(values.sum(axis=1), 1.0, atol=1e-15)
    u = x - first
    ref = (
        np.stack(
            [(1 - u) ** 3, 3 * u**3 - 6 * u**2 + 4, -3 * u**3 + 3 * u**2 + 3 * u + 1, u**3], axis=1
        )
        / 6
    )
    np.testing.assert_allclose(values, ref, atol=1e-15)
    assert first.min() == 0 and first.max() == 9


# (slit degree, slit rows of the cosmic ray's track, its counts)
COSMIC_CASES = [
    (1, (30, 31), 5000.0),
    (2, (30, 31), 5000.0),
    (2, (36,), 20000.0),
    # on the thin side of the gap (6 sky rows): its pixels are the farthest
    # half of their intervals, and going they leave that side without data
    pytest.param(2, (3,), 20000.0, marks=pytest.mark.xfail(strict=True, reason="thin side of the gap")),
]


@pytest.mark.parametrize("degree, rows, counts", COSMIC_CASES)
def test_a_cosmic_ray_on_a_short_slit_leaves_the_sky_at_the_noise(degree, rows, counts):
    # 20 sky rows of 40: a knot interval holds some 16 sky pixels, so a
    # bright cosmic ray pulls the first model far enough that its
    # neighbours look as far out; rejected with it, they left coefficients
    # without data and a sky thousands of counts off
    from slitkit.longslit import fit_sky

    rng = np.random.default_rng(7)
    ny, nx = 40, 512
    x = np.arange(nx)[None, :] + 0.06 * (np.arange(ny)[:, None] - 20)
    lam = 5200.0 + 4.0 * x
    sky = (
        40.0
        + 400.0 * np.exp(-0.5 * ((x - 300.0) / 1.1) ** 2)
        + 150.0 * np.exp(-0.5 * ((x - 470.0) / 1.1) ** 2)
    )
    var = sky / 2.0 + 4.0
    frame = sky + np.sqrt(var) * rng.standard_normal(sky.shape)
    for y in rows:
        frame[y, 473] += counts
    exclude = np.zeros(sky.shape, bool)
    exclude[6:26] = True
    fit = fit_sky(frame, var, lam, exclude=exclude, dispersion_axis=1, slit_order=degree)
    assert all(fit.rejected[y, 473] for y in rows)
    assert np.max(np.abs(fit.sky - sky) / np.sqrt(fit.variance)) < 5.5


def test_a_variance_quadratic_in_the_counts_keeps_the_faint_sky():
    # a flat field's noise grows with the square of the counts: under a
    # forest of bright lines a straight line through such a variance
    # crossed zero at the faint continuum, whose every pixel the rejection
    # then took (the fit refused the frame, 5e16 times its noise)
    from slitkit.longslit import fit_sky

    rng = np.random.default_rng(11)
    ny, nx = 80, 512
    x = np.arange(nx)[None, :] + 0.05 * (np.arange(ny)[:, None] - 40)
    lam = 5200.0 + 4.0 * x
    centres = np.arange(20, 500, 12.0)
    peaks = 10 ** rng.uniform(2.5, 4.7, centres.size)
    sky = 30.0 + sum(a * np.exp(-0.5 * ((x - c) / 1.5) ** 2) for c, a in zip(centres, peaks))
    var = 16.0 + 0.5 * sky + (0.01 * sky) ** 2
    frame = sky + np.sqrt(var) * rng.standard_normal(sky.shape)
    exclude = np.zeros(sky.shape, bool)
    exclude[35:45] = True
    fit = fit_sky(frame, var, lam, exclude=exclude, dispersion_axis=1)
    continuum = (sky < 31.0) & ~exclude
    assert fit.used[continuum].mean() > 0.95
    assert np.median(np.abs(fit.sky - sky)[continuum] / np.sqrt(var[continuum])) < 0.3
    assert 0.9 < fit.rms < 1.1
