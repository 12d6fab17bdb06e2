"""The slitkit command line: exit status, one-line errors naming the file,
nothing left behind, and the output as the Python call gives it."""

import os
import subprocess
import sys

import numpy as np
import pytest

import slitkit
from slitkit import cli
from slitkit.cli import _common
from bits import same

fits = pytest.importorskip("astropy.io.fits")
nddata = pytest.importorskip("astropy.nddata")

SHAPE = (3, 20, 12)


def frame(path, data, **header):
    hdu = fits.PrimaryHDU(data)
    for k, v in {"GAIN": 1.5, "RDNOISE": 4.0, **header}.items():
        hdu.header[k] = v
    hdu.writeto(path)
    return str(path)


@pytest.fixture
def night(tmp_path):
    """Three uint16 frames (BZERO 32768) in tmp_path/raw, and their values."""
    raw = tmp_path / "raw"
    raw.mkdir()
    rng = np.random.default_rng(1)
    data = rng.integers(900, 1100, SHAPE).astype(np.uint16)
    data[1, 5, 5] = 60000
    paths = [frame(raw / f"f{k}.fits", data[k]) for k in range(SHAPE[0])]
    return tmp_path, paths, data.astype(np.float32)


def run(argv, capsys):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def test_combine_writes_what_the_function_returns(night, capsys):
    tmp, paths, stack = night
    out = tmp / "comb.fits"
    status, _, err = run(["combine", "-o", str(out), "--sigma", "3,2.5", "--maxiter", "5"] + paths,
                         capsys)
    assert status == 0 and err == ""
    back = nddata.CCDData.read(out)
    want = slitkit.arrmedsigclip(stack, 0, sigrejlo=3, sigrejhi=2.5, maxiter=5, gain=1.5, rn=4.0)
    assert same(back.data.astype(np.float32), want)
    assert back.header["NCOMBINE"] == 3
    assert sorted(os.listdir(tmp)) == ["comb.fits", "raw"]  # no temporary file left


def test_weighted_output_has_variance_and_mask(night, capsys):
    tmp, paths, stack = night
    out = tmp / "w.fits"
    status, _, _ = run(["combine", "-o", str(out), "--method", "weighted", "--quiet"] + paths, capsys)
    assert status == 0
    back = nddata.CCDData.read(out)
    assert isinstance(back.uncertainty, nddata.VarianceUncertainty) and back.mask is not None


def test_existing_output_needs_overwrite(night, capsys):
    tmp, paths, _ = night
    out = tmp / "comb.fits"
    out.write_bytes(b"keep me")
    status, _, err = run(["combine", "-o", str(out)] + paths, capsys)
    assert status == 1 and str(out) in err and "--overwrite" in err
    assert out.read_bytes() == b"keep me"
    assert run(["combine", "-o", str(out), "--overwrite"] + paths, capsys)[0] == 0
    assert nddata.CCDData.read(out).shape == SHAPE[1:]


def _bad_cases(tmp, paths):
    """(name, extra arguments, text the error names) for each kind of bad input."""
    d = tmp / "bad"
    d.mkdir()
    text = d / "notes.fits"
    text.write_text("this is not a FITS file\n" * 200)
    table = d / "table.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
        [fits.Column(name="x", format="E", array=np.zeros(3))])]).writeto(table)
    cube = frame(d / "cube.fits", np.zeros((2,) + SHAPE[1:], dtype=np.uint16))
    odd = frame(d / "odd.fits", np.zeros((SHAPE[1], SHAPE[2] + 1), dtype=np.uint16))
    bpm = d / "bpm.fits"
    fits.PrimaryHDU(np.zeros((4, 4), dtype=np.uint8)).writeto(bpm)
    gain2 = frame(d / "gain2.fits", np.zeros(SHAPE[1:], dtype=np.uint16), GAIN=2.0)
    word = frame(d / "word.fits", np.zeros(SHAPE[1:], dtype=np.uint16), RDNOISE="low")
    trunc = d / "trunc.fits"
    trunc.write_bytes(open(paths[0], "rb").read()[:2880 + 100])
    packed = d / "packed.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(np.zeros(SHAPE[1:], dtype=np.int16))]
                 ).writeto(packed)
    folder = d / "folder.fits"
    folder.mkdir()
    return [
        ("missing file", paths + [str(d / "missing.fits")], "missing.fits: no such file"),
        ("a folder", [str(folder)] + paths, "folder.fits: cannot be read"),
        ("not FITS", paths[:1] + [str(text)], "notes.fits: not"),
        ("HDU without image", ["--hdu", "1", str(table)], "table.fits: HDU 1 holds no image"),
        ("compressed image", ["--hdu", "1", str(packed)], "packed.fits: HDU 1 is a compressed image"),
        ("no HDU of that name", ["--hdu", "SCI"] + paths, "f0.fits: no HDU named 'SCI'"),
        ("3-d image", paths + [cube], "cube.fits: the image in HDU 0 must be 2-d"),
        ("mismatched shape", paths + [odd], "odd.fits: shape (20, 13) differs"),
        ("mask of the wrong shape", ["--method", "sigmask", "--bad-pixel-mask", str(bpm)] + paths,
         "bpm.fits: bad-pixel mask has shape (4, 4)"),
        ("gains disagree", paths + [gain2], "gain2.fits: GAIN = 2.0 disagrees"),
        ("not a number", paths + [word], "word.fits: header keyword RDNOISE is not a number"),
        ("truncated", paths + [str(trunc)], "trunc.fits: the file ends before the data"),
        ("memory limit below one row", ["--mem-limit", "100"] + paths, "too small for one row block"),
    ]


def test_bad_input_table(night, capsys):
    tmp, paths, _ = night
    for name, args, message in _bad_cases(tmp, paths):
        out = tmp / "out.fits"
        status, stdout, err = run(["combine", "-o", str(out)] + args, capsys)
        lines = err.strip().splitlines()
        assert status == 1, (name, err)
        assert len(lines) == 1 and lines[0].startswith("slitkit combine: "), (name, err)
        assert message in lines[0], (name, lines[0])
        assert "Traceback" not in err and stdout == ""
        assert sorted(os.listdir(tmp)) == ["bad", "raw"], name  # no output, no temporary file


@pytest.mark.parametrize("args", [
    [],                                            # no command
    ["combine", "-o", "x.fits"],                   # no frame
    ["combine", "f.fits"],                         # no output
    ["combine", "-o", "x.fits", "--sigma", "3,b", "f.fits"],
    ["combine", "-o", "x.fits", "--method", "median", "f.fits"],
    ["combine", "-o", "x.fits", "--threads", "0", "f.fits"],
    ["combine", "-o", "x.fits", "--mem-limit", "lots", "f.fits"],
    ["combine", "-o", "x.fits", "--mem-limit", "B", "f.fits"],  # a unit without a number
    ["combine", "-o", "x.fits", "--mem-limit", "", "f.fits"],
    ["combine", "-o", "x.fits", "--method", "weighted", "--sigma", "3,4", "f.fits"],
    ["combine", "-o", "x.fits", "--bad-pixel-mask", "m.fits", "f.fits"],  # sigclip takes none
    ["frobnicate"],
])
def test_usage_errors_exit_2(args, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, _, err = run(args, capsys)
    assert status == 2 and "usage:" in err and "Traceback" not in err
    assert os.listdir(tmp_path) == []


def test_help_reads_like_a_manual_with_an_example(capsys):
    for argv in (["--help"], ["combine", "--help"]):
        status, out, _ = run(argv, capsys)
        assert status == 0 and "usage: slitkit" in out
    assert "examples:" in out and "slitkit combine -o" in out and "exit status" in out


def test_quiet_and_plain_progress(night, capsys, monkeypatch):
    tmp, paths, _ = night
    status, _, err = run(["combine", "-o", str(tmp / "q.fits"), "--quiet"] + paths, capsys)
    assert status == 0 and err == ""
    # plain lines on a stream that is not a terminal, once a step has run a second
    clock = iter(np.arange(0.0, 100.0, 1.5))
    monkeypatch.setattr(_common.time, "perf_counter", lambda: next(clock))
    import io
    stream = io.StringIO()
    with cli.progress(4, "combining", stream=stream) as bar:
        for _ in range(4):
            bar.update(1)
    lines = stream.getvalue().splitlines()
    assert lines and all(l.startswith("combining: ") for l in lines) and "4/4 (100%)" in lines[-1]
    stream = io.StringIO()
    with cli.progress(4, "combining", quiet=True, stream=stream) as bar:
        bar.update(4)
    assert stream.getvalue() == ""


def test_python_dash_m_runs_the_command_line(night):
    tmp, paths, _ = night
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__))))
    out = tmp / "m.fits"
    r = subprocess.run([sys.executable, "-m", "slitkit", "combine", "-o", str(out)] + paths, env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0 and out.exists(), r.stderr
    r = subprocess.run([sys.executable, "-m", "slitkit", "combine", "-o", str(out)] + paths, env=env,
                       capture_output=True, text=True)
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and str(out) in r.stderr
