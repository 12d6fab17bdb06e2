"""slitkit.longslit.measure_tilt and wavelength_map against the truth of
synthetic raw nights (demo/night.py): instruments with either dispersion
axis, with and without overscan, tilts of both signs with curvature, arcs of
He-Ne-Ar, Th-Ar and Cu-Ar drawn from the iraf-noao lists."""

import dataclasses
import os
import sys

import numpy as np
import pytest

from slitkit import InputError, longslit
from slitkit.longslit import orientation
from slitkit.wavesol import WavelengthSolution

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import arc_lamp  # noqa: E402
import night  # noqa: E402

fits = pytest.importorskip("astropy.io.fits")
CCDData = pytest.importorskip("astropy.nddata").CCDData

pytestmark = pytest.mark.skipif(
    not os.path.isdir(arc_lamp.LINELISTS),
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS})",
)

# The accuracy asked of the offset map and of the wavelength map, px RMS over the slit.
LIMIT = 0.05

# (instrument, seed, sign of tilt and curvature, lamp, overscan kept)
NIGHTS = [
    ("small", 1, +1, "henear", True),
    ("small", 2, -1, "thar", False),
    ("small-vertical", 3, +1, "cuar", True),
    ("small-vertical", 4, -1, "henear", False),
    ("small-vertical", 5, -1, "thar", True),
    ("demo", 6, -1, "thar", False),
    ("demo", 7, +1, "henear", False),
]


def make(name, seed, sign, lamp, overscan):
    ins = night.INSTRUMENTS[name]
    changes = dict(tilt=sign * abs(ins.tilt), curvature=-sign * abs(ins.curvature) or 0.5 * sign, lamp=lamp)
    if not overscan:
        changes.update(overscan=0, prescan=0)
    ins = dataclasses.replace(ins, **changes)
    return night.make_night(ins, seed=seed, n_bias=1, n_flat=1, n_science=1, keep_expected=False)


def ccd(frame):
    hdr = fits.Header()
    for k, v in frame.header.items():
        hdr[k] = v
    return CCDData(frame.data.astype(np.float64), unit="adu", meta=hdr)


@pytest.fixture(scope="module")
def nights():
    return {case: make(*case) for case in NIGHTS}


def pixel_error(n, wave):
    """(measured - true wavelength) over the dispersion, in pixels."""
    ins = n.instrument
    x = np.arange(ins.nspec, dtype=np.float64)
    x = x[None, :] if ins.dispaxis == 1 else x[:, None]
    sol = WavelengthSolution(n.truth.solution, ins.nspec)
    return (wave - n.truth.wavelength) / np.abs(sol.dispersion(x + n.truth.offset))


@pytest.mark.parametrize("case", NIGHTS, ids=[f"{c[0]}-{c[1]}-{c[3]}" for c in NIGHTS])
def test_tilt_and_wavelength_map_against_the_truth(nights, case):
    n = nights[case]
    ins = n.instrument
    tilt = longslit.measure_tilt(ccd(n.frames["arc"][0]), reference_row=n.truth.reference_row)
    assert tilt.dispersion_axis == ins.dispaxis  # from the header's DISPAXIS
    assert tilt.shape == n.truth.offset.shape  # the trimmed data section
    off = tilt.offsets()
    assert off.shape == n.truth.offset.shape
    err = off - n.truth.offset
    assert np.sqrt(np.mean(err**2)) < LIMIT
    assert np.max(np.abs(err)) < 4 * LIMIT
    # the figure a user judges it by: consistent with the truth
    assert 0 < tilt.rms < 0.2 and 0 < tilt.uncertainty < LIMIT
    assert tilt.lines["used"].sum() >= 6
    assert np.all(np.abs(tilt.offset(np.arange(ins.nspec), tilt.reference_row)) < 1e-12)
    sol = WavelengthSolution(n.truth.solution, ins.nspec)
    wmap = longslit.wavelength_map(tilt, sol)
    assert np.sqrt(np.mean(pixel_error(n, wmap.centre) ** 2)) < LIMIT
    assert np.all(wmap.lower < wmap.centre) and np.all(wmap.centre < wmap.upper)


@pytest.mark.parametrize("case", NIGHTS[5:], ids=[f"{c[0]}-{c[1]}" for c in NIGHTS[5:]])
def test_the_sky_lines_of_a_science_frame(nights, case):
    """The sky's lines give the tilt too; the object's trace and its continuum
    cross every band and are rejected where they spoil a line."""
    n = nights[case]
    tilt = longslit.measure_tilt(ccd(n.frames["science"][0]), reference_row=n.truth.reference_row)
    err = tilt.offsets() - n.truth.offset
    assert np.sqrt(np.mean(err**2)) < LIMIT
    assert tilt.lines["used"].sum() >= 10


def test_the_kernels_convention(nights):
    """Straightened with the measured tilt, every arc line runs straight
    across the slit: the lines' centres agree from band to band."""
    n = nights[NIGHTS[0]]
    arc = ccd(n.frames["arc"][0])
    tilt = longslit.measure_tilt(arc)
    from slitkit import ccd as prep

    data = prep.prepare(arc, variance=False).data
    straight = orientation.to_rows(longslit.straighten(data, tilt), tilt.dispersion_axis)
    raw = orientation.to_rows(data, tilt.dispersion_axis)
    bands = np.array_split(np.arange(tilt.ny), 4)

    def spread(img):
        from slitkit import wavesol

        found = [wavesol.find_lines(np.median(img[:, b], axis=1)) for b in (bands[0], bands[-1])]
        a, b = found[0].center, found[1].center
        near = np.abs(a[:, None] - b[None, :]).argmin(axis=1)
        d = a - b[near]
        return np.median(np.abs(d[np.abs(d) < 5]))

    assert spread(raw) > 1.0  # tilted by a few pixels across the slit
    assert spread(straight) < 0.05  # straight


def test_either_orientation_gives_the_same_surface(nights):
    n = nights[NIGHTS[0]]
    data = ccd(n.frames["arc"][0])
    from slitkit import ccd as prep

    a = prep.prepare(data, variance=False).data
    one = longslit.measure_tilt(a, dispersion_axis=1)
    two = longslit.measure_tilt(a.T.copy(), dispersion_axis=2)
    assert two.shape == a.T.shape
    np.testing.assert_allclose(two.offsets(), one.offsets().T, atol=1e-9)
    np.testing.assert_allclose(two.coefficients, one.coefficients, atol=1e-12)


@pytest.mark.parametrize("kind", ["bias", "flat"])
def test_a_frame_without_lines_is_an_error(nights, kind):
    n = nights[NIGHTS[0]]
    with pytest.raises(InputError, match="lines"):
        longslit.measure_tilt(ccd(n.frames[kind][0]))


def test_bad_columns_are_not_lines():
    rng = np.random.default_rng(3)
    bias = 1000.0 + 4.0 * rng.standard_normal((100, 1024))
    bias[:, ::97] += 500.0  # hot columns: one pixel wide, straight
    with pytest.raises(InputError, match="narrower"):
        longslit.measure_tilt(bias)


def test_dispaxis_and_argument_must_agree(nights):
    arc = ccd(nights[NIGHTS[0]].frames["arc"][0])
    with pytest.raises(InputError, match="DISPAXIS = 1"):
        longslit.measure_tilt(arc, dispersion_axis=2)


def test_save_load_and_header_cards(nights, tmp_path):
    tilt = longslit.measure_tilt(ccd(nights[NIGHTS[2]].frames["arc"][0]))
    path = tmp_path / "tilt.fits"
    tilt.save(path)
    back = longslit.TiltSolution.load(path)
    assert back.shape == tilt.shape and back.dispersion_axis == tilt.dispersion_axis
    assert back.reference_row == tilt.reference_row and back.degree == tilt.degree
    # a card keeps 16 significant digits
    np.testing.assert_allclose(back.coefficients, tilt.coefficients, rtol=1e-15, atol=0)
    np.testing.assert_allclose([back.rms, back.uncertainty], [tilt.rms, tilt.uncertainty], rtol=1e-15)
    assert np.array_equal(back.lines["used"], tilt.lines["used"])
    for field in tilt.traces.dtype.names:
        assert np.array_equal(back.traces[field], tilt.traces[field], equal_nan=field != "used")
    for field in ("reference", "ntrace", "rms"):
        assert np.array_equal(back.lines[field], tilt.lines[field], equal_nan=field != "ntrace")
    with fits.open(path) as hdul:
        np.testing.assert_allclose(hdul[0].data, tilt.offsets(), atol=1e-5)
        assert hdul[0].header["TLTNLIN"] == int(tilt.lines["used"].sum())
    from_cards = longslit.TiltSolution.from_header(tilt.to_header())
    np.testing.assert_allclose(from_cards.offsets(), tilt.offsets(), rtol=1e-14, atol=1e-15)
    with pytest.raises(OSError, match="exists"):
        tilt.save(path)
    bad = tmp_path / "plain.fits"
    fits.PrimaryHDU(np.zeros((4, 4))).writeto(bad)
    with pytest.raises(InputError, match="not a tilt"):
        longslit.TiltSolution.load(bad)


def test_offsets_of_another_shape_are_refused(nights):
    tilt = longslit.measure_tilt(ccd(nights[NIGHTS[0]].frames["arc"][0]))
    with pytest.raises(ValueError, match="shape"):
        tilt.offsets((10, 10))


def test_wavelength_map_edges_are_shared_and_ordered():
    """Neighbouring pixels share their edges along the dispersion, for either
    sign of the dispersion and either orientation; a zero tilt gives the
    solution itself."""
    nx, ny = 300, 12
    for coef in ((5000.0, 2.0, 1e-4, 0.0), (8000.0, -1.5, -2e-4, 1e-8)):
        sol = WavelengthSolution(coef, nx)
        tilt = longslit.TiltSolution([[0.8, 0.3], [0.2, 0.0]], (ny, nx), 1, 5.0)
        m = longslit.wavelength_map(tilt, sol)
        assert m.centre.shape == (ny, nx)
        assert np.all(m.lower < m.upper)
        hi = m.upper if coef[1] > 0 else m.lower
        lo = m.lower if coef[1] > 0 else m.upper
        np.testing.assert_allclose(hi[:, :-1], lo[:, 1:], rtol=1e-12)
        spectral = np.arange(nx)[None, :] + tilt.offsets()
        np.testing.assert_allclose(m.centre, sol(spectral), atol=1e-6 * abs(coef[1]))
        flat = longslit.wavelength_map(np.zeros((nx, ny)), sol, dispersion_axis=2)
        np.testing.assert_allclose(
            flat.centre, np.repeat(sol(np.arange(nx))[:, None], ny, axis=1), rtol=1e-14
        )
        # the maps sampled side by side are the same bits, in either orientation
        for frame_tilt, axis in ((tilt, None), (np.swapaxes(tilt.offsets(), 0, 1), 2)):
            one = longslit.wavelength_map(frame_tilt, sol, dispersion_axis=axis)
            four = longslit.wavelength_map(frame_tilt, sol, dispersion_axis=axis, threads=4)
            for a, b in zip(one, four):
                assert a.flags.c_contiguous and np.array_equal(a, b)


def test_wavelength_map_needs_a_positive_solution():
    sol = WavelengthSolution((10.0, -1.0), 50)
    with pytest.raises(ValueError, match="positive"):
        longslit.wavelength_map(np.zeros((5, 50)), sol)


def test_masked_and_blank_pixels_are_left_out(nights):
    n = nights[NIGHTS[0]]
    arc = ccd(n.frames["arc"][0])
    from slitkit import ccd as prep

    frame = prep.prepare(arc, variance=False)
    data = frame.data.copy()
    rng = np.random.default_rng(5)
    data[rng.integers(0, data.shape[0], 300), rng.integers(0, data.shape[1], 300)] = np.nan
    data[:, 100:103] = np.inf
    tilt = longslit.measure_tilt(data, reference_row=n.truth.reference_row)
    assert np.sqrt(np.mean((tilt.offsets() - n.truth.offset) ** 2)) < LIMIT
    with pytest.raises(InputError, match="every pixel"):
        longslit.measure_tilt(np.full((40, 512), np.nan))


@pytest.mark.parametrize("row", [0, 39])
def test_a_reference_row_at_the_end_of_the_slit(nights, row):
    n = nights[NIGHTS[0]]
    tilt = longslit.measure_tilt(ccd(n.frames["arc"][0]), reference_row=row)
    truth = n.truth.offset - n.truth.offset[row : row + 1, :]  # the truth moved to zero on that row
    assert np.sqrt(np.mean((tilt.offsets() - truth) ** 2)) < LIMIT


@pytest.mark.parametrize("case", [NIGHTS[0], NIGHTS[6]], ids=["small-henear", "demo-henear"])
def test_wavelength_map_through_a_solved_arc(nights, case):
    """The whole chain a user runs: the tilt from the arc, the arc
    straightened with it, its lines solved on the reference row
    (slitkit.wavesol), every pixel's wavelength; against the truth."""
    from slitkit import ccd as prep
    from slitkit import wavesol

    n = nights[case]
    ins = n.instrument
    arc = prep.prepare(ccd(n.frames["arc"][0]), variance=False)
    tilt = longslit.measure_tilt(arc, reference_row=n.truth.reference_row)
    straight = longslit.straighten(arc.data, tilt)
    ny = tilt.ny
    found = wavesol.find_lines(straight, rows=(ny // 4, ny - ny // 4), dispersion_axis=ins.dispaxis)
    truth = n.truth.solution
    halfwidth = np.array([40.0, 0.01, 40.0 / ins.nspec]) * abs(truth[1]) * np.array([1, 1, 1 / ins.nspec])
    steps = 2 * halfwidth / np.array([64, 64, 16])
    guess = truth[:3] + np.array([3.3, -2.6, 1.4]) * steps
    lines = wavesol.read_linelist(arc_lamp.linelist_path(ins.lamp))
    sol = wavesol.solve(found, lines, guess, halfwidth, cubic=truth[3])
    wmap = longslit.wavelength_map(tilt, sol)
    assert np.sqrt(np.mean(pixel_error(n, wmap.centre) ** 2)) < LIMIT


@pytest.mark.parametrize("name, tilt, curvature", [("small", 8.0, -2.0), ("small-vertical", -8.0, 2.5)])
def test_a_tilt_of_many_pixels(name, tilt, curvature):
    ins = dataclasses.replace(night.INSTRUMENTS[name], tilt=tilt, curvature=curvature)
    n = night.make_night(ins, seed=5, n_bias=0, n_flat=0, n_science=0, keep_expected=False)
    t = longslit.measure_tilt(ccd(n.frames["arc"][0]), reference_row=n.truth.reference_row)
    assert np.ptp(n.truth.offset) > 7.0
    assert np.sqrt(np.mean((t.offsets() - n.truth.offset) ** 2)) < LIMIT
