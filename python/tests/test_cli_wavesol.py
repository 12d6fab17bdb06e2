"""The wavesol sub-command, through a throw-away argparse parser."""

import argparse
import json
import os

import numpy as np
import pytest

from slitkit import _cli_wavesol, wavesol

fits = pytest.importorskip("astropy.io.fits", reason="the wavesol command reads FITS with astropy")

from arcs import INSTRUMENTS, arc_lamp, make_case, needs_lists, truth_rms_pixels


def parser():
    p = argparse.ArgumentParser(prog="slitkit")
    sub = p.add_subparsers(dest="command", required=True)
    _cli_wavesol.add_parser(sub)
    return p


def main(argv):
    args = parser().parse_args(argv)
    return args.func(args)


@pytest.fixture(scope="module")
def arc_files(tmp_path_factory):
    """A 1-d arc in the primary HDU and a 2-d frame of it in an extension."""
    d = tmp_path_factory.mktemp("arcs")
    lines, arc, truth, guess, hw, cubic = make_case(*INSTRUMENTS[2])
    one = d / "arc1d.fits"
    fits.PrimaryHDU(arc.spectrum.astype(np.float32)).writeto(one)
    frame = np.tile(arc.spectrum, (30, 1))
    frame[:5] = 0.0
    two = d / "arc2d.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(frame, name="ARC")]).writeto(two)
    return dict(one=str(one), two=str(two), truth=truth, guess=np.r_[guess, cubic], hw=hw,
                lines=arc_lamp.linelist_path(INSTRUMENTS[2][0]), npix=arc.spectrum.size)


def triple(v):
    return ",".join(repr(float(x)) for x in v)


def test_help_reads_like_a_manual(capsys):
    with pytest.raises(SystemExit) as e:
        parser().parse_args(["wavesol", "--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    for text in ("ARC.fits", "--lines LIST", "--guess Z,D,Q", "--halfwidth Z,D,Q", "--order N",
                 "--rows A:B", "-o SOLUTION.json", "--plot FILE.png", "--hdu N|NAME", "--quiet",
                 "example:", "slitkit wavesol arc.fits", "exit status"):
        assert text in out, text


@pytest.mark.parametrize("argv", [
    ["wavesol", "a.fits", "--lines", "l.dat", "--guess", "1,2", "--halfwidth", "1,1,1"],
    ["wavesol", "a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1,1"],
    ["wavesol", "a.fits", "--lines", "l.dat", "--guess", "1,2,x", "--halfwidth", "1,1,1"],
    ["wavesol", "a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,nan"],
    ["wavesol", "a.fits", "--guess", "1,2,3", "--halfwidth", "1,1,1"],
    ["wavesol", "a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1",
     "--rows", "9:3"],
    ["wavesol", "a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1",
     "--order", "two"],
])
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as e:
        parser().parse_args(argv)
    assert e.value.code == 2
    assert "error:" in capsys.readouterr().err


@needs_lists
@pytest.mark.parametrize("which, extra", [("one", []), ("two", ["--hdu", "ARC", "--rows", "10:25"]),
                                          ("two", ["--hdu", "1"])])
def test_solves_and_writes_outputs(arc_files, tmp_path, capsys, which, extra):
    out, png = tmp_path / "sol.json", tmp_path / "sol.png"
    status = main(["wavesol", arc_files[which], "--lines", arc_files["lines"],
                   "--guess", triple(arc_files["guess"]), "--halfwidth", triple(arc_files["hw"]),
                   "-o", str(out), "--plot", str(png)] + extra)
    assert status == 0
    text = capsys.readouterr()
    assert "rms" in text.out and "lines used" in text.out
    assert "wavesol:" in text.err  # progress
    assert sorted(os.listdir(tmp_path)) == ["sol.json", "sol.png"]
    sol = wavesol.WavelengthSolution.load(out)
    assert truth_rms_pixels(sol, arc_files["truth"], arc_files["npix"]) < 0.05
    assert json.loads(out.read_text())["npix"] == arc_files["npix"]
    assert png.read_bytes()[:4] == b"\x89PNG"


@needs_lists
def test_quiet_prints_the_result_only(arc_files, capsys):
    assert main(["wavesol", arc_files["one"], "--lines", arc_files["lines"], "--quiet",
                 "--guess", triple(arc_files["guess"]),
                 "--halfwidth", triple(arc_files["hw"]), "--order", "4"]) == 0
    text = capsys.readouterr()
    assert text.err == "" and "lines used" in text.out


@needs_lists
def test_data_errors_name_the_file_and_write_nothing(arc_files, tmp_path):
    cube = tmp_path / "cube.fits"
    fits.PrimaryHDU(np.zeros((2, 3, 40), dtype=np.float32)).writeto(cube)
    table = tmp_path / "table.fits"
    fits.HDUList([fits.PrimaryHDU(),
                  fits.BinTableHDU.from_columns([fits.Column("a", "E", array=[1.0])])]).writeto(table)
    notfits = tmp_path / "notfits.fits"
    notfits.write_text("plain text\n")
    badlist = tmp_path / "bad.dat"
    badlist.write_text("5000.0\nfoo\n")
    far = arc_files["guess"][:3] + np.array([20.0, 0, 0]) * arc_files["hw"]
    good = ["--lines", arc_files["lines"], "--guess", triple(arc_files["guess"]),
            "--halfwidth", triple(arc_files["hw"])]
    out = tmp_path / "out" / "sol.json"
    cases = [
        ([str(tmp_path / "missing.fits")] + good, OSError, "missing.fits"),
        ([str(notfits)] + good, OSError, "notfits.fits"),
        ([str(cube)] + good, ValueError, "cube.fits: .*3 dimensions"),
        ([str(table), "--hdu", "1"] + good, ValueError, "table.fits"),
        ([arc_files["two"], "--hdu", "NOPE"] + good, ValueError, "arc2d.fits: no HDU"),
        ([arc_files["two"], "--rows", "10:99"] + good, ValueError, "arc2d.fits: --rows"),
        ([arc_files["one"], "--rows", "1:3"] + good, ValueError, "arc1d.fits: --rows"),
        ([arc_files["one"], "--lines", str(badlist), "--guess", "1,1,0", "--halfwidth", "1,1,1"],
         ValueError, "bad.dat, line 2"),
        ([arc_files["one"], "--lines", arc_files["lines"], "--guess", triple(far),
          "--halfwidth", triple(arc_files["hw"])], ValueError, "arc1d.fits: .*range"),
        ([arc_files["one"], "-o", str(out)] + good, OSError, "sol.json: the folder"),
    ]
    before = sorted(os.listdir(tmp_path))
    for argv, error, message in cases:
        with pytest.raises(error, match=message):
            main(["wavesol", "--quiet"] + argv + ["--plot", str(tmp_path / "fig.png")])
        assert sorted(os.listdir(tmp_path)) == before, argv
