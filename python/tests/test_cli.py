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
    status, _, err = run(["combine", "-o", str(out), "--sigma", "3,2.5", "--maxiter", "5"] + paths, capsys)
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
    fits.HDUList(
        [
            fits.PrimaryHDU(),
            fits.BinTableHDU.from_columns([fits.Column(name="x", format="E", array=np.zeros(3))]),
        ]
    ).writeto(table)
    cube = frame(d / "cube.fits", np.zeros((2,) + SHAPE[1:], dtype=np.uint16))
    odd = frame(d / "odd.fits", np.zeros((SHAPE[1], SHAPE[2] + 1), dtype=np.uint16))
    bpm = d / "bpm.fits"
    fits.PrimaryHDU(np.zeros((4, 4), dtype=np.uint8)).writeto(bpm)
    gain2 = frame(d / "gain2.fits", np.zeros(SHAPE[1:], dtype=np.uint16), GAIN=2.0)
    word = frame(d / "word.fits", np.zeros(SHAPE[1:], dtype=np.uint16), RDNOISE="low")
    trunc = d / "trunc.fits"
    trunc.write_bytes(open(paths[0], "rb").read()[: 2880 + 100])
    packed = d / "packed.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(np.zeros(SHAPE[1:], dtype=np.int16))]).writeto(packed)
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
        (
            "mask of the wrong shape",
            ["--method", "sigmask", "--bad-pixel-mask", str(bpm)] + paths,
            "bpm.fits: bad-pixel mask has shape (4, 4)",
        ),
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


@pytest.mark.parametrize(
    "args",
    [
        [],  # no command
        ["combine", "-o", "x.fits"],  # no frame
        ["combine", "f.fits"],  # no output
        ["combine", "-o", "x.fits", "--sigma", "3,b", "f.fits"],
        ["combine", "-o", "x.fits", "--method", "median", "f.fits"],
        ["combine", "-o", "x.fits", "--threads", "0", "f.fits"],
        ["combine", "-o", "x.fits", "--threads", "2.5", "f.fits"],  # not truncated to 2
        ["combine", "-o", "x.fits", "--mem-limit", "lots", "f.fits"],
        ["combine", "-o", "x.fits", "--mem-limit", "B", "f.fits"],  # a unit without a number
        ["combine", "-o", "x.fits", "--mem-limit", "", "f.fits"],
        ["combine", "-o", "x.fits", "--method", "weighted", "--sigma", "3,4", "f.fits"],
        ["combine", "-o", "x.fits", "--bad-pixel-mask", "m.fits", "f.fits"],  # sigclip takes none
        ["frobnicate"],
    ],
)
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
    assert lines and all(line.startswith("combining: ") for line in lines) and "4/4 (100%)" in lines[-1]
    stream = io.StringIO()
    with cli.progress(4, "combining", quiet=True, stream=stream) as bar:
        bar.update(4)
    assert stream.getvalue() == ""


def test_python_dash_m_runs_the_command_line(night):
    tmp, paths, _ = night
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__))))
    out = tmp / "m.fits"
    r = subprocess.run(
        [sys.executable, "-m", "slitkit", "combine", "-o", str(out)] + paths,
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 0 and out.exists(), r.stderr
    r = subprocess.run(
        [sys.executable, "-m", "slitkit", "combine", "-o", str(out)] + paths,
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and str(out) in r.stderr


# ---- the output is never an input -------------------------------------------------


def _same_file_cases(tmp, paths):
    """(name, -o value, frames, overwrite) where the output is one of the inputs."""
    raw = tmp / "raw"
    os.symlink(paths[1], raw / "link.fits")
    os.link(paths[2], raw / "hard.fits")
    prev = tmp / "prev.fits"
    assert cli.main(["combine", "-q", "-o", str(prev)] + paths) == 0
    return [
        ("the same name", paths[0], paths, False),
        ("the same name, --overwrite", paths[0], paths, True),
        ("another path", os.path.join(str(raw), ".", "f0.fits"), paths, True),
        ("a symbolic link to an input", str(raw / "link.fits"), paths, True),
        ("a hard link to an input", str(raw / "hard.fits"), paths, True),
        ("the previous product among the inputs", str(prev), paths + [str(prev)], True),
    ]


def test_an_output_that_is_an_input_is_refused(night, capsys):
    tmp, paths, _ = night
    cases = _same_file_cases(tmp, paths)
    capsys.readouterr()
    before = {p: open(p, "rb").read() for p in paths + [str(tmp / "prev.fits")]}
    listing = sorted(os.listdir(tmp / "raw"))
    for name, out, frames, overwrite in cases:
        argv = ["combine", "-o", out] + (["--overwrite"] if overwrite else []) + frames
        status, stdout, err = run(argv, capsys)
        assert status == 1 and err.count("\n") == 1, (name, err)
        assert "is one of the inputs" in err and out in err, (name, err)
        assert all(open(p, "rb").read() == b for p, b in before.items()), name
        assert sorted(os.listdir(tmp / "raw")) == listing, name


def test_help_states_the_output_rule():
    text = cli.build_parser()._subparsers._group_actions[0].choices["combine"].format_help()
    assert "never one of the inputs" in text and "symbolic link" in text
    assert "--scale" in text and "Missing values take no part" in text


# ---- failures a user can cause: one line, the right status, nothing left ---------


def _header_card(path, card):
    raw = bytearray(open(path, "rb").read())
    end = raw.index(b"END" + b" " * 77)
    raw[end : end + 160] = card.ljust(80) + b"END".ljust(80)
    with open(path, "wb") as f:
        f.write(bytes(raw))


def test_user_failures_table(night, capsys, monkeypatch):
    tmp, paths, _ = night
    out = str(tmp / "out.fits")
    # (name, argv, status, text in the one line)
    cases = [
        ("empty output name", ["combine", "-o", ""] + paths, 2, "-o/--output: an empty name"),
        (
            "negative sigma",
            ["combine", "-o", out, "--sigma", "-1"] + paths,
            2,
            "argument --sigma: sigma limits must be at least 0",
        ),
        (
            "three sigmas",
            ["combine", "-o", out, "--sigma", "1,2,3"] + paths,
            2,
            "argument --sigma: sigma must be one number or two",
        ),
        (
            "gain 0",
            ["combine", "-o", out, "--gain", "0"] + paths,
            2,
            "argument --gain: gain must be a finite number above 0",
        ),
        ("read noise nan", ["combine", "-o", out, "--rn", "nan"] + paths, 2, "argument --rn:"),
        (
            "huge maxiter",
            ["combine", "-o", out, "--maxiter", "99999999999"] + paths,
            2,
            "argument --maxiter: maxiter = 99999999999 does not fit",
        ),
        (
            "fractional maxiter",
            ["combine", "-o", out, "--maxiter", "2.5"] + paths,
            2,
            "argument --maxiter: expected a whole number",
        ),
        ("negative hdu", ["combine", "-o", out, "--hdu", "-1"] + paths, 2, "argument --hdu:"),
        (
            "weight without weighted",
            ["combine", "-o", out, "--weight", "1,1,1"] + paths,
            2,
            "--weight needs --method weighted",
        ),
        (
            "region without a statistic",
            ["combine", "-o", out, "--region", "[1:2,1:2]"] + paths,
            2,
            "--region needs --scale or --zero",
        ),
        (
            "scale numbers of the wrong count",
            ["combine", "-o", out, "--scale", "1,2"] + paths,
            1,
            "scale needs one number per frame (3), got 2",
        ),
        (
            "scale keyword missing",
            ["combine", "-o", out, "--scale", "EXPTIME"] + paths,
            1,
            "f0.fits: no header keyword EXPTIME",
        ),
        (
            "bad region",
            ["combine", "-o", out, "--scale", "median", "--region", "[0:3,1:2]"] + paths,
            1,
            "region [0:3,1:2]: x 0:3 is not within 1:12",
        ),
        (
            "negative weight",
            ["combine", "-o", out, "--method", "weighted", "--weight", "1,-1,1"] + paths,
            1,
            "weights must be finite and at least 0",
        ),
    ]
    for name, argv, want, text in cases:
        status, stdout, err = run(argv, capsys)
        assert status == want, (name, status, err)
        assert err.count("\n") == 1 and text in err, (name, err)
        assert "Traceback" not in err and stdout == "", name
        assert sorted(os.listdir(tmp)) == ["raw"], name


def test_an_unwritable_output_folder_is_reported_before_the_work(night, capsys, monkeypatch):
    tmp, paths, _ = night
    from slitkit import _combine, _output

    worked = []
    monkeypatch.setattr(_combine, "_run_blocks", lambda *a: worked.append(1))

    def refuse(**kw):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(_output.tempfile, "mkstemp", refuse)
    status, _, err = run(["combine", "-o", str(tmp / "out.fits")] + paths, capsys)
    assert status == 1 and err.count("\n") == 1 and not worked
    assert f"{tmp / 'out.fits'}: cannot write in the folder {tmp} (Permission denied)" in err
    assert ".part" not in err


def test_cards_astropy_rejects_and_odd_names_give_a_product(night, capsys):
    tmp, paths, stack = night
    odd = tmp / "raw" / "caf\u00e9\nnight.fits"
    with open(paths[0], "rb") as src, open(odd, "wb") as dst:
        dst.write(src.read())
    _header_card(str(odd), b"BADKEY! = 5")
    out = tmp / "out.fits"
    status, _, err = run(["combine", "-o", str(out), str(odd)] + paths[1:], capsys)
    assert status == 0, err
    assert err.count("\n") == 1 and err.startswith("slitkit combine: warning") and "BADKEY!" in err
    back = nddata.CCDData.read(out)
    history = "\n".join(back.header["HISTORY"])
    assert "caf\\xe9\\nnight.fits" in history


def test_sigclip_reads_no_mask_or_uncertainty_hdu(night, capsys):
    tmp, paths, stack = night
    bad = str(tmp / "raw" / "withmask.fits")
    hdus = fits.HDUList(
        [
            fits.PrimaryHDU(stack[0].astype(np.uint16)),
            fits.ImageHDU(np.zeros((2, 2), np.uint8), name="MASK"),
            fits.ImageHDU(np.zeros((2, 2), np.float32), name="UNCERT"),
        ]
    )
    hdus[0].header["GAIN"], hdus[0].header["RDNOISE"] = 1.5, 4.0
    hdus.writeto(bad)
    status, _, err = run(["combine", "-o", str(tmp / "o.fits"), bad] + paths[1:], capsys)
    assert status == 0, err
    status, _, err = run(
        ["combine", "-o", str(tmp / "o2.fits"), "--method", "sigmask", bad] + paths[1:], capsys
    )
    assert status == 1 and "withmask.fits: mask HDU has shape (2, 2)" in err


def test_scaled_flats_record_their_factors(tmp_path, capsys):
    rng = np.random.default_rng(3)
    paths = []
    for k, level in enumerate([20000.0, 19600.0, 20800.0]):
        paths.append(
            frame(tmp_path / f"flat{k}.fits", rng.normal(level, 100.0, SHAPE[1:]).astype(np.float32))
        )
    out = tmp_path / "flat.fits"
    status, _, err = run(
        [
            "combine",
            "-q",
            "-o",
            str(out),
            "--method",
            "sigmask",
            "--scale",
            "median",
            "--region",
            "[2:11,3:18]",
        ]
        + paths,
        capsys,
    )
    assert status == 0, err
    history = "\n".join(nddata.CCDData.read(out).header["HISTORY"])
    assert "scale factors (median) 1 1.02" in history and "region = [2:11,3:18]" in history


SLOW_WRITE = """
import sys, time
import slitkit._combine as c
def slow(out, path):  # the command's writer of the combined frame
    open(path, "wb").write(b"partial")
    print("writing", flush=True)
    time.sleep(60)
c._write_combined = slow
from slitkit.cli import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    "sig, status, word", [("SIGTERM", 143, "terminated"), ("SIGINT", 130, "interrupted")]
)
def test_a_signal_during_the_write_leaves_nothing(night, sig, status, word):
    import signal

    tmp, paths, _ = night
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__))))
    p = subprocess.Popen(
        [sys.executable, "-c", SLOW_WRITE, "combine", "-q", "-o", str(tmp / "out.fits")] + paths,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert p.stdout.readline() == "writing\n"  # the temporary file is there now
    p.send_signal(getattr(signal, sig))
    _, err = p.communicate(timeout=60)
    assert p.returncode == status and err.strip() == f"slitkit: {word}", err
    assert sorted(os.listdir(tmp)) == ["raw"]


def test_astropy_warnings_are_one_line_in_a_fresh_process(night):
    # astropy sends warnings to its logger once imported: in a fresh process
    # that happens inside the run, and must still end in one line
    tmp, paths, _ = night
    _header_card(paths[0], b"BADKEY! = 5")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__))))
    r = subprocess.run(
        [sys.executable, "-m", "slitkit", "combine", "-o", str(tmp / "o.fits")] + paths,
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 0 and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith("slitkit combine: warning: ") and "BADKEY!" in r.stderr
    # a failure says only its error
    r = subprocess.run(
        [sys.executable, "-m", "slitkit", "combine", "-o", str(tmp / "p.fits")]
        + paths
        + [str(tmp / "missing.fits")],
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 1 and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith("slitkit combine: ") and "missing.fits: no such file" in r.stderr


def test_memory_running_out_anywhere_is_one_line(night, capsys, monkeypatch):
    tmp, paths, _ = night
    import slitkit._combine

    def no_memory(*a, **kw):
        raise MemoryError()

    monkeypatch.setattr(slitkit._combine, "_write_combined", no_memory)  # the command's writer
    status, _, err = run(["combine", "-q", "-o", str(tmp / "out.fits")] + paths, capsys)
    assert status == 1 and err == (
        "slitkit combine: not enough memory (a smaller --mem-limit makes " "the working buffers smaller)\n"
    )
    assert sorted(os.listdir(tmp)) == ["raw"]


@pytest.mark.parametrize(
    "options, kw",
    [
        ([], {}),
        (["--method", "sigmask", "--scale", "median"], dict(method="sigmask", scale="median")),
        (["--method", "weighted", "--sigma", "3"], dict(method="weighted", sigma=3.0)),
    ],
)
def test_the_written_file_is_what_ccddata_write_writes(night, capsys, options, kw):
    # the command writes the parts of the combine itself; the file is byte for
    # byte the CCDData of slitkit.combine written by CCDData.write
    tmp, paths, _ = night
    status, _, err = run(["combine", "-q", "-o", str(tmp / "cli.fits")] + options + paths, capsys)
    assert status == 0, err
    slitkit.combine(paths, **kw).write(tmp / "api.fits", hdu_mask="MASK", hdu_uncertainty="UNCERT")
    assert (tmp / "cli.fits").read_bytes() == (tmp / "api.fits").read_bytes()


def test_combine_of_files_does_not_import_astropy_nddata(night):
    tmp, paths, _ = night
    _header_card(paths[0], b"BUNIT   = 'adu     '")  # nor astropy.units for this unit
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__))))
    code = (
        "import sys; from slitkit.cli import main; s = main(sys.argv[1:]); "
        "print(s, 'astropy.nddata' in sys.modules, 'astropy.units' in sys.modules, "
        "'astropy.io.fits' in sys.modules)"
    )
    r = subprocess.run(
        [sys.executable, "-c", code, "combine", "-q", "-o", str(tmp / "o.fits")] + paths,
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.stdout.split() == ["0", "False", "False", "True"], r.stderr
    assert fits.getheader(tmp / "o.fits")["BUNIT"] == "adu"
