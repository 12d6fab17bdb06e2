"""``slitkit tilt``: through cli.main as the console script runs it, on raw
arcs of synthetic nights (overscan, sections, either dispersion axis); exit
status 0/1/2, one line naming the file, nothing written on failure."""

import os
import sys

import numpy as np
import pytest

from slitkit import cli, longslit

fits = pytest.importorskip("astropy.io.fits")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import arc_lamp  # noqa: E402
import night  # noqa: E402

pytestmark = pytest.mark.skipif(
    not os.path.isdir(arc_lamp.LINELISTS),
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS})",
)


def run(argv, capsys):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture(scope="module")
def raw(tmp_path_factory):
    out = {}
    for name in ("small", "small-vertical"):
        n = night.make_night(name, seed=21, n_bias=1, n_flat=1, n_science=0, keep_expected=False)
        d = tmp_path_factory.mktemp(name)
        out[name] = n, night.write_night(n, str(d))
    return out


def test_help_reads_like_a_manual(capsys):
    status, out, _ = run(["tilt", "--help"], capsys)
    assert status == 0
    for text in (
        "usage: slitkit tilt",
        "ARC.fits",
        "--dispersion-axis N",
        "--reference-row Y",
        "--degree DX,DY",
        "-o TILT.fits",
        "--plot FILE.png",
        "--overwrite",
        "--quiet",
        "--hdu N|NAME",
        "example:",
        "slitkit tilt raw/arc_001.fits",
        "exit status",
        "x + offset(x, y)",
    ):
        assert text in out, text
    status, out, _ = run(["--help"], capsys)
    assert status == 0 and "tilt" in out


@pytest.mark.parametrize("name", ["small", "small-vertical"])
def test_writes_the_offset_map_of_the_trimmed_frame(raw, name, tmp_path, capsys):
    n, paths = raw[name]
    out = tmp_path / "tilt.fits"
    png = tmp_path / "tilt.png"
    status, text, err = run(
        [
            "tilt",
            paths["arc"][0],
            "-o",
            str(out),
            "--plot",
            str(png),
            "--reference-row",
            str(n.truth.reference_row),
            "-q",
        ],
        capsys,
    )
    assert status == 0, err
    assert err == ""
    assert "rms" in text and "lines at x =" in text and paths["arc"][0] in text
    with fits.open(out) as hdul:
        data = hdul[0].data
        hdr = hdul[0].header
        assert data.shape == n.truth.offset.shape  # input orientation, trimmed
        assert hdr["DISPAXIS"] == n.instrument.dispaxis
        assert {"TLTRMS", "TLTNLIN", "TLTC0_1", "TLTREF"} <= set(hdr)
        assert np.sqrt(np.mean((data - n.truth.offset) ** 2)) < 0.05
        assert "BIASSEC" not in hdr
    assert png.stat().st_size > 10000
    tilt = longslit.TiltSolution.load(out)
    assert f"rms {tilt.rms:.3g} px over {int(tilt.lines['used'].sum())} lines" in text
    assert sorted(os.listdir(tmp_path)) == ["tilt.fits", "tilt.png"]


def test_agrees_with_the_python_function(raw, tmp_path, capsys):
    n, paths = raw["small"]
    out = tmp_path / "t.fits"
    assert run(["tilt", paths["arc"][0], "-o", str(out), "-q", "--degree", "2,2"], capsys)[0] == 0
    direct = longslit.measure_tilt(paths["arc"][0], degree=(2, 2))
    back = longslit.TiltSolution.load(out)
    np.testing.assert_allclose(back.coefficients, direct.coefficients, rtol=1e-14)


@pytest.mark.parametrize("kind", ["bias", "flat"])
def test_a_frame_without_lines_is_a_data_error(raw, kind, tmp_path, capsys):
    _, paths = raw["small"]
    out = tmp_path / "tilt.fits"
    status, text, err = run(
        ["tilt", paths[kind][0], "-o", str(out), "--plot", str(tmp_path / "t.png")], capsys
    )
    assert status == 1
    lines = [e for e in err.splitlines() if e.startswith("slitkit tilt:")]
    assert len(lines) == 1 and paths[kind][0] in lines[0] and "lines" in lines[0]
    assert "Traceback" not in err
    assert os.listdir(tmp_path) == []


def test_data_errors_exit_1(raw, tmp_path, capsys):
    n, paths = raw["small"]
    out = tmp_path / "tilt.fits"
    for argv, match in (
        [[str(tmp_path / "missing.fits")], "no such file"],
        [[paths["arc"][0], "--dispersion-axis", "2"], "DISPAXIS"],
        [[paths["arc"][0], "--reference-row", "500"], "reference_row"],
    ):
        status, _, err = run(["tilt"] + argv + ["-o", str(out)], capsys)
        assert status == 1, argv
        assert match in err and len(err.strip().splitlines()) == 1, err
    assert os.listdir(tmp_path) == []
    out.write_bytes(b"keep")
    status, _, err = run(["tilt", paths["arc"][0], "-o", str(out)], capsys)
    assert status == 1 and "exists" in err and out.read_bytes() == b"keep"


@pytest.mark.parametrize(
    "argv",
    [
        ["tilt"],
        ["tilt", "arc.fits"],
        ["tilt", "arc.fits", "-o", "t.fits", "--dispersion-axis", "3"],
        ["tilt", "arc.fits", "-o", "t.fits", "--degree", "3"],
        ["tilt", "arc.fits", "-o", "t.fits", "--degree", "3,0"],
        ["tilt", "arc.fits", "-o", "same.png", "--plot", "same.png"],
        ["tilt", "arc.fits", "-o", "t.fits", "--max-uncertainty", "0"],
        ["tilt", "arc.fits", "-o", "t.fits", "--max-uncertainty", "nan"],
    ],
)
def test_usage_errors_exit_2(argv, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, _, err = run(argv, capsys)
    assert status == 2 and err.strip()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("option", ["-o", "--plot", "link"])
def test_an_output_that_names_the_arc_is_refused_even_with_overwrite(raw, tmp_path, capsys, option):
    """``-o ARC.fits --overwrite`` once replaced the arc with its own tilt."""
    _, paths = raw["small"]
    arc = tmp_path / "arc.fits"
    arc.write_bytes(open(paths["arc"][0], "rb").read())
    before = arc.read_bytes()
    if option == "link":
        os.symlink(arc, tmp_path / "alias.fits")
        argv = ["tilt", str(arc), "-o", str(tmp_path / "alias.fits"), "--overwrite"]
    elif option == "-o":
        argv = ["tilt", str(arc), "-o", str(arc), "--overwrite"]
    else:
        argv = ["tilt", str(arc), "-o", str(tmp_path / "t.fits"), "--plot", str(arc), "--overwrite"]
    status, _, err = run(argv, capsys)
    assert status == 2 and "names the arc" in err
    assert arc.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == sorted(["arc.fits"] + (["alias.fits"] if option == "link" else []))
