"""slitkit.longslit: the geometry of a frame, on a WavelengthSolution and on
the (z, d, q, c) tuple it took before (deprecated)."""

import warnings

import numpy as np
import pytest

from slitkit import longslit
from slitkit.wavesol import WavelengthSolution

NPIX = 400
COEF = (5000.0, 2.0, 1.5e-5, -2e-9)


@pytest.fixture
def sol():
    return WavelengthSolution(COEF, NPIX)


def test_wavelength_and_pixel_of_round_trip(sol):
    x = np.linspace(0.0, NPIX - 1.0, 57)
    lam = longslit.wavelength(sol, x)
    assert lam.dtype == np.float64
    np.testing.assert_allclose(lam, sol(x), rtol=1e-14)  # the solution's own evaluation
    np.testing.assert_allclose(longslit.pixel_of(sol, lam, NPIX), x, atol=1e-3)
    # outside -50 .. npix + 50: NaN
    far = longslit.wavelength(sol, np.array([-80.0, NPIX + 80.0]))
    assert np.all(np.isnan(longslit.pixel_of(sol, far, NPIX)))


def test_a_lower_degree_solution_is_padded(sol):
    x = np.arange(10.0)
    line = WavelengthSolution(COEF[:2], NPIX)
    assert np.array_equal(longslit.wavelength(line, x), COEF[0] + COEF[1] * x)


def test_straighten_moves_a_known_shift():
    nrow, ncol = 40, 6
    img = np.zeros((nrow, ncol))
    img[10] = 1.0 + np.arange(ncol)
    img[25] = 7.0
    out = longslit.straighten(img, np.full((nrow, ncol), 3.0))
    assert out.shape == img.shape and out.dtype == np.float64
    np.testing.assert_allclose(out[13], img[10], atol=1e-12)
    np.testing.assert_allclose(out[28], img[25], atol=1e-12)
    np.testing.assert_allclose(np.delete(out, [13, 28], axis=0), 0.0, atol=1e-12)
    # no shift: the frame itself; a 1-d input comes back as float64
    np.testing.assert_allclose(longslit.straighten(img, np.zeros_like(img)), img, atol=1e-12)
    spec = np.arange(5, dtype=np.float32)
    assert longslit.straighten(spec, None).dtype == np.float64


def test_wavelength_maps_on_a_zero_shift(sol):
    nrow, ncol = 120, 5
    straight, centre, lower, upper = longslit.wavelength_maps(sol, np.zeros((nrow, ncol)))
    rows = np.arange(nrow, dtype=np.float64)
    for m in (straight, centre, lower, upper):
        assert m.shape == (nrow, ncol)
    np.testing.assert_allclose(straight, np.repeat(sol(rows)[:, None], ncol, axis=1), rtol=1e-14)
    np.testing.assert_allclose(centre, straight, rtol=1e-12)
    inner = slice(1, nrow - 1)  # the edges of the first and last row lie off the grid
    np.testing.assert_allclose(
        lower[inner], np.repeat(sol(rows - 0.5)[:, None], ncol, axis=1)[inner], atol=1e-3
    )
    np.testing.assert_allclose(
        upper[inner], np.repeat(sol(rows + 0.5)[:, None], ncol, axis=1)[inner], atol=1e-3
    )


def test_a_tuple_still_works_with_a_deprecation_warning(sol):
    x = np.linspace(-3.0, NPIX + 3.0, 101)
    shift = np.linspace(-0.7, 0.7, 60 * 4).reshape(60, 4)
    lam = longslit.wavelength(sol, x)
    with pytest.warns(DeprecationWarning, match="WavelengthSolution") as caught:
        old = longslit.wavelength(COEF, x)
    assert caught[0].filename == __file__  # it points at the caller
    assert old.tobytes() == lam.tobytes()  # bit for bit the same numbers
    with pytest.warns(DeprecationWarning):
        back = longslit.pixel_of(COEF, lam, NPIX)
    assert back.tobytes() == longslit.pixel_of(sol, lam, NPIX).tobytes()
    with pytest.warns(DeprecationWarning):
        maps = longslit.wavelength_maps(COEF, shift)
    for a, b in zip(maps, longslit.wavelength_maps(sol, shift)):
        assert a.tobytes() == b.tobytes()
    # the formula of the tuple, as before
    z, d, q, c = COEF
    assert old.tobytes() == (((z + d * x) + q * x * x) + c * x * x * x).tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        longslit.wavelength(sol, x)  # no warning for a solution


def _columns(case):
    rng = np.random.default_rng(7)
    if case == "empty":
        return np.zeros((0, 5))
    rows = 150 if case == "many counts" else 41
    a = np.round(rng.normal(size=(rows, 300)) * 10.0, 1)  # ties, and even and odd counts
    if case == "finite":
        return a
    a[rng.random(a.shape) < 0.05] = np.nan
    a[0, :10] = np.inf
    a[1, 10:20] = -np.inf
    a[:, 20] = np.nan  # no finite value
    if case == "many counts":  # more middle positions than one selection takes: sorted
        for c in range(a.shape[1]):
            a[: c % rows, c] = np.nan
    return a


@pytest.mark.parametrize("case", ["finite", "not finite", "many counts", "empty"])
@pytest.mark.parametrize("threads", [1, 4])
def test_nanmedian0_is_numpys_nanmedian_of_the_finite_values(case, threads):
    from slitkit.longslit.trace import nanmedian0

    a = _columns(case)
    big = np.tile(a, (1, 200)) if threads > 1 else a  # blocks of columns on threads
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = np.nanmedian(np.where(np.isfinite(big), big, np.nan), axis=0)
    got = nanmedian0(big, threads=threads)
    assert got.shape == want.shape
    assert np.array_equal(got, want, equal_nan=True)
