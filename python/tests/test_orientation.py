"""The orientation rule (slitkit.longslit.orientation) and the functions and
commands that follow it: DISPAXIS, else the argument, else 1; a header and an
argument that disagree are an error; products in the input's orientation."""

import numpy as np
import pytest

from slitkit import cli, longslit, wavesol
from slitkit.longslit import orientation
from slitkit.wavesol import WavelengthSolution

from arcs import INSTRUMENTS, make_case, needs_lists


@pytest.mark.parametrize(
    "value, header, expected",
    [
        (None, None, 1),
        (2, None, 2),
        (1, {"DISPAXIS": 1}, 1),
        (None, {"DISPAXIS": 2}, 2),
        (None, {}, 1),
        ("2", None, 2),
        (2.0, None, 2),
    ],
)
def test_the_rule(value, header, expected):
    assert orientation.resolve(value, header) == expected


@pytest.mark.parametrize(
    "value, header",
    [
        (3, None),
        (0, None),
        (1.5, None),
        (None, {"DISPAXIS": 3}),
        (2, {"DISPAXIS": 1}),
        ("x", None),
        (True, None),
    ],
)
def test_the_rule_refuses(value, header):
    with pytest.raises(ValueError):
        orientation.resolve(value, header)


@pytest.mark.parametrize("shape, axis, nx, ny", [((40, 500), 1, 500, 40), ((500, 40), 2, 500, 40)])
def test_lengths_and_turning(shape, axis, nx, ny):
    a = np.arange(np.prod(shape), dtype=float).reshape(shape)
    assert orientation.dispersion_length(shape, axis) == nx
    assert orientation.slit_length(shape, axis) == ny
    rows = orientation.to_rows(a, axis)
    assert rows.shape == (nx, ny)
    assert np.array_equal(orientation.from_rows(rows, axis), a)


@needs_lists
def test_find_lines_on_either_orientation():
    _, arc, *_ = make_case(*INSTRUMENTS[0])
    frame = np.tile(arc.spectrum, (30, 1))  # dispersion along NAXIS1
    one = wavesol.find_lines(frame)
    two = wavesol.find_lines(frame.T, dispersion_axis=2)
    assert len(one) > 10
    assert np.array_equal(one.center, two.center)
    assert np.array_equal(wavesol.find_lines(frame, dispersion_axis=1).center, one.center)


@needs_lists
def test_slitkit_wavesol_reads_dispaxis(tmp_path, capsys):
    fits = pytest.importorskip("astropy.io.fits")
    lines, arc, truth, guess, hw, cubic = make_case(*INSTRUMENTS[2])
    frame = np.tile(arc.spectrum, (30, 1)).T.astype(np.float32)  # dispersion along NAXIS2
    hdu = fits.PrimaryHDU(frame)
    hdu.header["DISPAXIS"] = 2
    path = tmp_path / "arc.fits"
    hdu.writeto(path)
    from arcs import arc_lamp

    argv = [
        "wavesol",
        str(path),
        "--lines",
        arc_lamp.linelist_path(INSTRUMENTS[2][0]),
        "--guess",
        ",".join(repr(float(v)) for v in np.r_[guess, cubic]),
        "--halfwidth",
        ",".join(repr(float(v)) for v in hw),
        "-q",
    ]
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    assert "rms" in out
    assert cli.main(argv + ["--dispersion-axis", "1"]) == 1
    assert "DISPAXIS = 2" in capsys.readouterr().err


def test_products_come_back_in_the_input_orientation():
    nx, ny = 200, 16
    tilt1 = longslit.TiltSolution([[0.5, 0.2], [0.1, 0.0]], (ny, nx), 1, 7.5)
    tilt2 = longslit.TiltSolution([[0.5, 0.2], [0.1, 0.0]], (nx, ny), 2, 7.5)
    np.testing.assert_array_equal(tilt2.offsets(), tilt1.offsets().T)
    sol = WavelengthSolution((6000.0, 1.5, 1e-4), nx)
    m1, m2 = longslit.wavelength_map(tilt1, sol), longslit.wavelength_map(tilt2, sol)
    for a, b in zip(m1, m2):
        assert a.shape == (ny, nx) and b.shape == (nx, ny)
        np.testing.assert_array_equal(b, a.T)
    img = np.random.default_rng(1).normal(100, 5, (ny, nx))
    s1 = longslit.straighten(img, tilt1)
    s2 = longslit.straighten(img.T, tilt2)
    assert s1.shape == (ny, nx)
    np.testing.assert_array_equal(s2, s1.T)
    # an offset map takes the rule's argument
    np.testing.assert_array_equal(longslit.straighten(img, tilt1.offsets(), dispersion_axis=1), s1)
    with pytest.raises(ValueError, match="dispersion_axis"):
        longslit.straighten(img, tilt1, dispersion_axis=2)
    with pytest.warns(DeprecationWarning, match="dispersion_axis"):
        longslit.straighten(img.T, tilt2.offsets())
