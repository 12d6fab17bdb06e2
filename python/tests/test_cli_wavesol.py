"""``slitkit wavesol``: through cli.main as the console script runs it, exit
status 0/1/2, one line naming the file, nothing written on failure."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import slitkit
from slitkit import cli, wavesol

fits = pytest.importorskip("astropy.io.fits", reason="the wavesol command reads FITS with astropy")

from arcs import INSTRUMENTS, arc_lamp, make_case, needs_lists, truth_rms_pixels  # noqa: E402


def run(argv, capsys):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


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
    return dict(
        one=str(one),
        two=str(two),
        truth=truth,
        guess=np.r_[guess, cubic],
        hw=hw,
        lines=arc_lamp.linelist_path(INSTRUMENTS[2][0]),
        npix=arc.spectrum.size,
    )


def triple(v):
    return ",".join(repr(float(x)) for x in v)


def search(files):
    return ["--lines", files["lines"], "--guess", triple(files["guess"]), "--halfwidth", triple(files["hw"])]


def test_help_reads_like_a_manual(capsys):
    status, out, _ = run(["wavesol", "--help"], capsys)
    assert status == 0
    for text in (
        "usage: slitkit wavesol",
        "ARC.fits",
        "--lines LIST",
        "--guess Z,D,Q",
        "--halfwidth Z,D,Q",
        "--order N",
        "--rows A:B",
        "-o SOLUTION.json",
        "--overwrite",
        "--plot FILE.png",
        "--hdu N|NAME",
        "--quiet",
        "example:",
        "slitkit wavesol arc.fits",
        "exit status",
    ):
        assert text in out, text
    status, out, _ = run(["--help"], capsys)
    assert status == 0 and "wavesol" in out and "combine" in out


@pytest.mark.parametrize(
    "argv",
    [
        ["a.fits", "--lines", "l.dat", "--guess", "1,2", "--halfwidth", "1,1,1"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1,1"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,x", "--halfwidth", "1,1,1"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,nan"],
        ["a.fits", "--guess", "1,2,3", "--halfwidth", "1,1,1"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1", "--rows", "9:3"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1", "--order", "two"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1", "--order", "0"],
        [
            "a.fits",
            "--lines",
            "l.dat",
            "--guess",
            "1,2,3",
            "--halfwidth",
            "1,1,1",
            "-o",
            "same.x",
            "--plot",
            "same.x",
        ],
        [],
    ],
)
def test_usage_errors_exit_2(argv, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, _, err = run(["wavesol"] + argv, capsys)
    assert status == 2 and "usage: slitkit wavesol" in err and "Traceback" not in err
    assert os.listdir(tmp_path) == []


@needs_lists
@pytest.mark.parametrize(
    "which, extra", [("one", []), ("two", ["--hdu", "ARC", "--rows", "10:25"]), ("two", ["--hdu", "1"])]
)
def test_solves_and_writes_outputs(arc_files, tmp_path, capsys, which, extra):
    out, png = tmp_path / "sol.json", tmp_path / "sol.png"
    status, stdout, err = run(
        ["wavesol", arc_files[which], "-o", str(out), "--plot", str(png)] + search(arc_files) + extra, capsys
    )
    assert status == 0, err
    assert "rms" in stdout and "lines used" in stdout and "Traceback" not in err
    assert sorted(os.listdir(tmp_path)) == ["sol.json", "sol.png"]  # no temporary file left
    sol = wavesol.WavelengthSolution.load(out)
    assert truth_rms_pixels(sol, arc_files["truth"], arc_files["npix"]) < 0.05
    assert json.loads(out.read_text())["npix"] == arc_files["npix"]
    assert png.read_bytes()[:4] == b"\x89PNG"
    # the command line's solution is the Python function's
    direct = wavesol.solve(
        wavesol.find_lines(fits.getdata(arc_files["one"]).astype(np.float64)),
        wavesol.read_linelist(arc_files["lines"]),
        arc_files["guess"][:3],
        arc_files["hw"],
        cubic=arc_files["guess"][3],
    )
    if which == "one":
        assert sol.coefficients.tobytes() == direct.coefficients.tobytes()
    # an existing output is refused without --overwrite, and kept
    status, _, err = run(
        ["wavesol", arc_files[which], "-o", str(out), "--quiet"] + search(arc_files) + extra, capsys
    )
    assert status == 1 and "--overwrite" in err and str(out) in err
    assert (
        run(
            ["wavesol", arc_files[which], "-o", str(out), "--overwrite", "--quiet"]
            + search(arc_files)
            + extra,
            capsys,
        )[0]
        == 0
    )
    assert sorted(os.listdir(tmp_path)) == ["sol.json", "sol.png"]


@needs_lists
def test_quiet_prints_the_result_only(arc_files, capsys):
    status, out, err = run(
        ["wavesol", arc_files["one"], "--quiet", "--order", "4"] + search(arc_files), capsys
    )
    assert status == 0 and err == "" and "lines used" in out


@needs_lists
def test_data_errors_name_the_file_and_write_nothing(arc_files, tmp_path, capsys):
    d = tmp_path / "in"
    d.mkdir()
    cube = d / "cube.fits"
    fits.PrimaryHDU(np.zeros((2, 3, 40), dtype=np.float32)).writeto(cube)
    table = d / "table.fits"
    fits.HDUList(
        [fits.PrimaryHDU(), fits.BinTableHDU.from_columns([fits.Column("a", "E", array=[1.0])])]
    ).writeto(table)
    notfits = d / "notfits.fits"
    notfits.write_text("plain text\n" * 300)
    badlist = d / "bad.dat"
    badlist.write_text("5000.0\nfoo\n")
    holes = d / "holes.fits"
    arcflux = fits.getdata(arc_files["one"]).copy()
    arcflux[100] = np.nan
    fits.PrimaryHDU(arcflux).writeto(holes)
    far = arc_files["guess"][:3] + np.array([20.0, 0, 0]) * arc_files["hw"]
    good = search(arc_files)
    cases = [
        ("missing file", [str(d / "missing.fits")] + good, "missing.fits: no such file"),
        ("not FITS", [str(notfits)] + good, "notfits.fits: not"),
        ("3-d image", [str(cube)] + good, "cube.fits: the arc in HDU 0 must be 1-d or 2-d"),
        ("HDU without image", [str(table), "--hdu", "1"] + good, "table.fits: HDU 1 holds no image"),
        (
            "no HDU of that name",
            [arc_files["two"], "--hdu", "NOPE"] + good,
            "arc2d.fits: no HDU named 'NOPE'",
        ),
        (
            "--rows out of range",
            [arc_files["two"], "--rows", "10:99"] + good,
            "arc2d.fits: --rows 10:99 exceeds",
        ),
        ("--rows of a 1-d arc", [arc_files["one"], "--rows", "1:3"] + good, "arc1d.fits: --rows"),
        ("values not finite", [str(holes)] + good, "holes.fits: the arc holds 1 values"),
        (
            "bad line list",
            [arc_files["one"], "--lines", str(badlist), "--guess", "1,1,0", "--halfwidth", "1,1,1"],
            "bad.dat, line 2",
        ),
        (
            "guess range misses",
            [
                arc_files["one"],
                "--lines",
                arc_files["lines"],
                "--guess",
                triple(far),
                "--halfwidth",
                triple(arc_files["hw"]),
            ],
            "arc1d.fits: ",
        ),
        (
            "output folder missing",
            [arc_files["one"], "-o", str(tmp_path / "no" / "s.json")] + good,
            "s.json: the folder",
        ),
    ]
    for name, argv, message in cases:
        status, out, err = run(["wavesol"] + argv + ["--plot", str(tmp_path / "fig.png")], capsys)
        lines = err.strip().splitlines()
        assert status == 1, (name, err)
        assert len(lines) == 1 and lines[0].startswith("slitkit wavesol: "), (name, err)
        assert message in lines[0], (name, lines[0])
        assert "Traceback" not in err and out == "", name
        assert sorted(os.listdir(tmp_path)) == ["in"], name  # no output, no temporary file


@needs_lists
def test_python_dash_m_runs_wavesol(arc_files, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__))))
    out = tmp_path / "sol.json"
    r = subprocess.run(
        [sys.executable, "-m", "slitkit", "wavesol", arc_files["one"], "-o", str(out)] + search(arc_files),
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 0 and "lines used" in r.stdout, r.stderr
    assert wavesol.WavelengthSolution.load(out).npix == arc_files["npix"]
    r = subprocess.run(
        [sys.executable, "-m", "slitkit", "wavesol", str(tmp_path / "none.fits")] + search(arc_files),
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and "none.fits" in r.stderr


# --------------------------------------------------------------------------
# The rough set-up on the command line


def rough(files):
    """--center and --dispersion from the true solution, off by 1 % of the
    span and 5 % as a user's set-up is."""
    t, n = files["truth"], files["npix"]
    xc = 0.5 * (n - 1)
    centre = t[0] + t[1] * xc + t[2] * xc**2 + t[3] * xc**3
    disp = t[1] + 2 * t[2] * xc + 3 * t[3] * xc**2
    return [
        "--lines",
        files["lines"],
        "--center",
        repr(centre + 0.01 * abs(disp) * n),
        "--dispersion",
        repr(disp * 1.05),
    ]


def test_help_tells_the_rough_set_up_and_negative_values(capsys):
    status, out, _ = run(["wavesol", "--help"], capsys)
    assert status == 0
    for text in (
        "--center C",
        "--dispersion D",
        "--dispersion-tolerance F",
        "--grid I,J,K",
        "--guess=-3600,1.2,0",
        "--center 6500 --dispersion 0.3",
    ):
        assert text in out, text


@needs_lists
@pytest.mark.parametrize("extra", [[], ["--dispersion-tolerance", "0.15"], ["--center-tolerance", "0.05"]])
def test_solves_from_the_rough_set_up(arc_files, tmp_path, capsys, extra):
    out = tmp_path / "sol.json"
    status, stdout, err = run(
        ["wavesol", arc_files["one"], "-o", str(out), "--quiet"] + rough(arc_files) + extra, capsys
    )
    assert status == 0, err
    for text in ("lines used", "leave-one-out rms", "formal uncertainty", "used lines cover"):
        assert text in stdout, text
    sol = wavesol.WavelengthSolution.load(out)
    assert truth_rms_pixels(sol, arc_files["truth"], arc_files["npix"]) < 0.05
    assert sol.quality["lines_used"] == sol.used.size


@needs_lists
def test_values_with_a_minus_sign_after_an_equals_sign(arc_files, capsys):
    # the option=value form reads a leading minus sign as a number
    far = [-3600.0, 1.2, 0.0]
    status, _, err = run(
        [
            "wavesol",
            arc_files["one"],
            "--lines",
            arc_files["lines"],
            f"--guess={triple(far)}",
            "--halfwidth",
            "1,0.01,1e-7",
            "--quiet",
        ],
        capsys,
    )
    assert status == 1 and "usage" not in err and "arc1d.fits" in err  # a data error, parsed
    status, _, err = run(
        [
            "wavesol",
            arc_files["one"],
            "--lines",
            arc_files["lines"],
            "--center",
            "5000",
            "--dispersion=-1.0",
            "--quiet",
        ],
        capsys,
    )
    assert status == 1 and "usage" not in err


@pytest.mark.parametrize(
    "argv",
    [
        ["a.fits", "--lines", "l.dat"],  # neither interface
        ["a.fits", "--lines", "l.dat", "--center", "5000"],  # half of one
        ["a.fits", "--lines", "l.dat", "--center", "5000", "--dispersion", "0"],
        [
            "a.fits",
            "--lines",
            "l.dat",
            "--center",
            "5000",
            "--dispersion",
            "1",
            "--guess",
            "1,2,3",
            "--halfwidth",
            "1,1,1",
        ],  # both
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1", "--grid", "64,64"],
        ["a.fits", "--lines", "l.dat", "--guess", "1,2,3", "--halfwidth", "1,1,1", "--grid", "8,0,2"],
        [
            "a.fits",
            "--lines",
            "l.dat",
            "--center",
            "5000",
            "--dispersion",
            "1",
            "--dispersion-tolerance",
            "1.5",
        ],
        ["a.fits", "--lines", "l.dat", "--center", "nan", "--dispersion", "1"],
        ["a.fits", "--lines", "l.dat", "--center", "5000", "--dispersion", "1", "--order", "30"],
    ],
)
def test_rough_set_up_usage_errors_exit_2(argv, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, _, err = run(["wavesol"] + argv, capsys)
    assert status == 2 and "usage: slitkit wavesol" in err and "Traceback" not in err


@needs_lists
def test_only_the_rows_taken_must_be_finite(arc_files, tmp_path, capsys):
    frame = fits.getdata(arc_files["two"], "ARC").astype(np.float64)
    frame[0, 100] = np.nan  # a row outside --rows
    path = tmp_path / "holes2d.fits"
    fits.PrimaryHDU(frame).writeto(path)
    status, _, err = run(["wavesol", str(path), "--rows", "10:25", "--quiet"] + search(arc_files), capsys)
    assert status == 0, err
    status, _, err = run(["wavesol", str(path), "--rows", "0:25", "--quiet"] + search(arc_files), capsys)
    assert status == 1 and "holes2d.fits: the arc's rows 0:25 hold 1 values" in err


@needs_lists
def test_a_one_line_list_is_blamed_on_the_list(arc_files, tmp_path, capsys):
    one = tmp_path / "one.dat"
    one.write_text("5000.0 HeI\n")
    status, _, err = run(
        ["wavesol", arc_files["one"], "--lines", str(one), "--center", "5000", "--dispersion", "1"], capsys
    )
    assert status == 1 and f"{one}: the list holds 1 distinct wavelength" in err
