"""The demo's pipeline on a small synthetic data set, end to end, through the
slitkit package and the built library (SLITKIT_LIB)."""

import os
import sys

import ctypes

import numpy as np
import pytest

ENTRY_POINTS = ("arrmedsigclip", "arrmedsigmask", "rectify", "arclincorr", "invert_arc",
                "rebin2dspec", "vk_gsmooth")


def _missing_entry_points():
    path = os.environ.get("SLITKIT_LIB")
    if not path:
        return []
    lib = ctypes.CDLL(path)
    return [n for n in ENTRY_POINTS if not hasattr(lib, n)]


# The pipeline needs the Python package and every entry point it calls; on a
# branch where one of them is not built yet the whole module is skipped.
pytest.importorskip("slitkit")
if _missing_entry_points():
    pytest.skip("library lacks " + ", ".join(_missing_entry_points()), allow_module_level=True)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline  # noqa: E402


@pytest.fixture(scope="module")
def run():
    data = pipeline.make_dataset(seed=7, size="small")
    return data, pipeline.reduce(data, report=lambda *a: None, quiet=True)


# The small data set's 1024 rows hold about 30 clean He-Ne-Ar lines at 2.5 A
# per pixel: enough for a cubic within a tenth of a pixel of the truth (the
# default size, 2048 rows, comes within a hundredth).
SMALL_RMS_PIXELS = 0.2


def test_refined_solution_against_the_truth(run):
    data, res = run
    sol = res["solution"]
    assert res["solution_rms_pixels"] < SMALL_RMS_PIXELS
    assert res["solution_rms"] < SMALL_RMS_PIXELS * data.truth.solution[1]
    assert res["solution_rms_pixels"] < res["node_rms_pixels"]  # the fit improves on the grid
    assert sol.used.size >= 15 and sol.order == 3 and sol.npix == data.frames.shape[1]
    # and the best trial's index names the grid node reported
    i, j, k = res["best_index"]
    axes = sol.search["axes"]
    assert res["best_node"][:3] == (axes[0][i], axes[1][j], axes[2][k])


def test_cosmic_rays_gone_from_combined_frames(run):
    data, res = run
    cr = data.truth.cosmic
    bad = data.bad != 0  # the hot segment, in every exposure: masked, no value
    hit = cr.any(axis=0) & ~bad
    assert hit.sum() > 50  # the data set does have hits to remove
    nexp = data.frames.shape[0]
    sigma = np.sqrt(np.abs(data.truth.model) / data.gain + (data.rn / data.gain) ** 2)
    sigma_median = sigma * np.sqrt(np.pi / (2 * nexp))
    for frame in (res["combined"], res["combined_masked"]):
        resid = np.abs(frame - data.truth.model)[hit] / sigma_median[hit]
        assert resid.max() < 6.0
    # arrmedsigmask marked every hit pixel and kept the known bad pixels marked
    assert np.all(res["mask"][cr] == 1)
    assert np.all(res["mask"][:, bad] != 0)
    assert np.array_equal(res["combined_mask"], bad)


def test_rebinned_flux_equals_input_flux(run):
    _, res = run
    assert res["flux_in"] > 0
    assert abs(res["flux_out"] - res["flux_in"]) <= 1e-5 * abs(res["flux_in"])


def test_same_results_in_blocks_and_in_one_call(run):
    # The demo combines in blocks of rows to show progress; the blocks must
    # give the very bits of one whole call.
    import slitkit
    data, res = run
    whole = slitkit.arrmedsigclip(data.frames, 0, sigrejlo=3.0, sigrejhi=3.0, maxiter=10,
                                  gain=data.gain, rn=data.rn)
    assert np.array_equal(whole.view(np.uint32), res["combined"].view(np.uint32))


def test_wavelength_step_is_the_public_function_on_the_arc_frame(run):
    # What a user gets from the arc frame with slitkit.wavesol is the demo's solution.
    from slitkit import longslit, wavesol
    data, res = run
    arc = longslit.straighten(data.arc.astype(np.float64), res["tilt"])
    ncol = arc.shape[1]
    found = wavesol.find_lines(arc.T, rows=(ncol // 4, ncol - ncol // 4))
    sol = wavesol.solve(found, wavesol.read_linelist(data.lines), data.guess, data.halfwidth,
                        cubic=data.cubic)
    assert sol.coefficients.tobytes() == res["solution"].coefficients.tobytes()
    assert os.path.basename(data.lines) == "henear.dat"  # a real list of iraf-noao


def test_command_line_writes_the_figures(tmp_path):
    pytest.importorskip("matplotlib")
    import run_demo
    out = tmp_path / "figs"
    run_demo.main(["--size", "small", "--quiet", "--output", str(out)])
    names = sorted(p.name for p in out.iterdir())
    figures = ["1_raw_vs_combined.png", "2_wavelength_scores.png", "3_arc_lines.png",
               "4_wavelength_residuals.png", "5_spectrum.png"]
    assert names == figures + ["combined.fits", "raw", "rectified.fits", "spectrum.fits",
                               "wavesol.json"]
    assert all((out / n).stat().st_size > 10_000 for n in figures)


def _own_arrays_argv(data, tmp_path):
    np.save(tmp_path / "frames.npy", data.frames)
    np.save(tmp_path / "arc.npy", data.arc)
    return ["--no-figures", "--quiet", "--output", str(tmp_path / "out"),
            "--frames", str(tmp_path / "frames.npy"),
            "--arc", str(tmp_path / "arc.npy"),
            "--guess", ",".join(repr(v) for v in data.guess),
            "--halfwidth", ",".join(repr(v) for v in data.halfwidth),
            "--cubic", repr(data.cubic), "--aperture", f"{data.aperture[0]},{data.aperture[1]}",
            "--gain", str(data.gain), "--rn", str(data.rn)]


def test_own_arrays_through_the_command_line(tmp_path):
    import run_demo
    data = pipeline.make_dataset(seed=5, size="small")
    res = run_demo.main(_own_arrays_argv(data, tmp_path))
    x = np.arange(data.frames.shape[1] + 1.0)
    err = pipeline.wavelength(res["best"], x) - pipeline.wavelength(data.truth.solution, x)
    assert np.sqrt(np.mean(err ** 2)) < SMALL_RMS_PIXELS * data.truth.solution[1]
    assert res["lines_path"].endswith("henear.dat")  # the default list


def test_own_arrays_whose_arc_cannot_show_its_solution_are_refused(tmp_path):
    # this night's arc cannot show its cubic: the best fit is 0.18 px rms
    # off the truth, and its stated uncertainty, 0.056 px rms, is above what
    # a returned solution may have; the command line raises, saying so
    import run_demo
    import slitkit
    data = pipeline.make_dataset(seed=3, size="small")
    with pytest.raises(slitkit.InputError, match="more than max_uncertainty"):
        run_demo.main(_own_arrays_argv(data, tmp_path))


@pytest.mark.parametrize("option,value,msg", [
    ("--gain", "0", "--gain must be finite and greater than 0, got 0.0"),
    ("--gain", "nan", "--gain must be finite and greater than 0, got nan"),
    ("--rn", "-1", "--rn must be finite and at least 0, got -1.0"),
])
def test_own_arrays_with_meaningless_noise_parameters(tmp_path, option, value, msg):
    import run_demo
    np.save(tmp_path / "frames.npy", np.zeros((3, 4, 5), np.float32))
    np.save(tmp_path / "arc.npy", np.zeros((4, 5)))
    with pytest.raises(SystemExit, match=f"^run_demo: {msg}$"):
        run_demo.main(["--no-figures", "--quiet", "--frames", str(tmp_path / "frames.npy"),
                       "--arc", str(tmp_path / "arc.npy"), "--guess", "1,1,0", "--halfwidth", "1,1,0",
                       "--aperture", "1,2", option, value])


def test_a_night_of_raw_fits_files_and_fits_products(tmp_path):
    fits = pytest.importorskip("astropy.io.fits")
    from astropy.nddata import CCDData
    specutils = pytest.importorskip("specutils")
    import slitkit
    data = pipeline.make_dataset(seed=7, size="small")
    res = pipeline.reduce(data, str(tmp_path), report=lambda *a: None, quiet=True)
    raw = sorted(p.name for p in (tmp_path / "raw").iterdir())
    nexp = data.frames.shape[0]
    assert raw == ["arc.fits", "bpm.fits"] + [f"obj_{k + 1:03d}.fits" for k in range(nexp)]
    for k in range(nexp):
        with fits.open(tmp_path / "raw" / f"obj_{k + 1:03d}.fits", do_not_scale_image_data=True) as h:
            hdr = h[0].header
            assert hdr["BITPIX"] == 16 and hdr["BZERO"] == 32768
            assert all(key in hdr for key in ("GAIN", "RDNOISE", "EXPTIME", "OBJECT", "DATE-OBS"))
            assert np.array_equal(h[0].data.astype(np.float32) + 32768, data.frames[k])
    # the command line's product is the Python call's, bit for bit
    comb = CCDData.read(tmp_path / "combined.fits")
    want = slitkit.combine(res["files"]["frames"], "sigmask", bad_pixel_mask=res["files"]["bpm"])
    assert np.array_equal(comb.data.astype(np.float32).view(np.uint32), want.data.view(np.uint32))
    assert np.array_equal(comb.mask, want.mask) and comb.header["NCOMBINE"] == nexp
    rect = CCDData.read(tmp_path / "rectified.fits")
    assert np.array_equal(rect.data, res["rectified"].astype(np.float32))
    spectrum1d = specutils.Spectrum1D.read(tmp_path / "spectrum.fits")
    assert np.array_equal(spectrum1d.flux.value, res["flux"].astype(np.float64))
    assert np.allclose(spectrum1d.spectral_axis.value, res["bin_centres"])
    # the wavelength solution travels in the spectrum's header and as JSON
    from slitkit import wavesol
    sol = res["solution"]
    header = fits.getheader(tmp_path / "spectrum.fits", 1)
    for key in ["WSORDER", "WSNPIX", "WSRMS", "WSRMSPX", "WSNUSED", "WSNREJ"] + [
            f"WSCOEF{k}" for k in range(4)]:
        assert key in header, key
    back = wavesol.WavelengthSolution.from_header(header)
    assert np.allclose(back.coefficients, sol.coefficients, rtol=1e-13, atol=0)
    assert back.npix == data.frames.shape[1] and header["WSNUSED"] == sol.used.size
    saved = wavesol.WavelengthSolution.load(tmp_path / "wavesol.json")
    assert saved.coefficients.tobytes() == sol.coefficients.tobytes()


@pytest.mark.parametrize("t, text", [(0.0004, "0.4 ms"), (0.00123, "1.23 ms"), (0.0567, "56.7 ms"),
                                     (0.9994, "999 ms"), (1.0, "1 s"), (12.345, "12.3 s")])
def test_step_times_keep_three_digits(t, text):
    assert pipeline.seconds(t) == text
