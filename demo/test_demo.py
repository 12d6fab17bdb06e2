"""The demo end to end on a small synthetic night: raw FITS files, `slitkit
reduce` as a command, the products against the truth, through the slitkit
package and the built library (SLITKIT_LIB)."""

import os
import sys

import ctypes

import numpy as np
import pytest

ENTRY_POINTS = (
    "arrmedsigclip",
    "arrmedsigmask",
    "rectify",
    "arclincorr",
    "invert_arc",
    "rebin2dspec",
    "vk_gsmooth",
)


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
import night  # noqa: E402
import pipeline  # noqa: E402
import run_demo  # noqa: E402


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out = str(tmp_path_factory.mktemp("demo"))
    status = run_demo.main(["--output", out, "--quiet"])
    n = night.make_night("demo", seed=20240, source="bright")
    return status, out, n


def test_the_demo_runs_and_writes_its_products(demo):
    status, out, _ = demo
    assert status == 0
    for name in ("spectrum_optimal.fits", "spectrum_boxcar.fits", "truth_spectrum.png", "truth_geometry.png"):
        assert os.path.exists(os.path.join(out, name)), name
    for name in (
        "master_bias.fits",
        "master_flat.fits",
        "science.fits",
        "tilt.fits",
        "wavemap.fits",
        "trace.fits",
        "sky.fits",
        "sky_subtracted.fits",
        "quicklook_frame.png",
        "quicklook_spectrum.png",
    ):
        assert os.path.exists(os.path.join(out, "products", name)), name
    # nothing partial left behind
    assert not [f for f in os.listdir(out) if f.endswith(".part")]


def test_the_spectrum_reads_with_specutils(demo):
    from specutils import Spectrum1D

    _, out, _ = demo
    s = Spectrum1D.read(os.path.join(out, "spectrum_optimal.fits"))
    assert str(s.spectral_axis.unit) == "Angstrom" and str(s.flux.unit) == "adu"
    assert s.uncertainty is not None
    header = s.meta["header"]
    for key in ("FLUXDEF", "AIRORVAC", "TLTRMS", "WAVRMS", "SLITKIT", "NCOMBINE"):
        assert key in header, key
    assert any("input science" in str(h) for h in header["HISTORY"])


def test_the_products_against_the_truth(demo):
    _, out, n = demo
    cmp = pipeline.compare(n, out)
    disp = abs(n.instrument.dispersion)
    assert cmp["wavemap_rms"] < 0.25 * disp
    assert cmp["trace_max"] < 0.2
    for method in ("optimal", "boxcar"):
        assert abs(cmp[method]["ratio"] - 1.0) < 0.02, method
        # only bins at the ends are masked (not covered, or the sky there
        # an extrapolation)
        masked = np.nonzero(cmp[method]["mask"])[0]
        nbin = cmp[method]["mask"].size
        assert masked.size < 12
        assert np.all((masked < 10) | (masked >= nbin - 10)), masked
    assert cmp["optimal"]["sn"] > 0.97 * cmp["boxcar"]["sn"]


def test_the_set_up_is_what_a_user_knows():
    centre, dispersion = pipeline.setup_of("demo")
    assert centre % 10 == 0 and abs(dispersion / 0.05 - round(dispersion / 0.05)) < 1e-9
