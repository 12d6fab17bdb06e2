"""slitkit.wavesol: line lists, line finding, and the accuracy of solve() on
arcs drawn from the real He-Ne-Ar, Cu-Ar and Th-Ar lists of iraf-noao."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from slitkit import wavesol
from slitkit.wavesol import solution as solution_module
from slitkit.wavesol.solution import _LINE_DTYPE

from arcs import GRID, INSTRUMENTS, arc_lamp, make_case, needs_lists, truth_rms_pixels


# --------------------------------------------------------------------------
# read_linelist


def test_read_linelist_format(tmp_path):
    p = tmp_path / "lamp.dat"
    p.write_text(
        "# units Angstroms\n\n5015.678  HeI\n  4471.479 HeI blend # note\n" "6402.246\n# 7000 commented out\n"
    )
    ll = wavesol.read_linelist(p)
    assert ll.wavelengths.dtype == np.float64
    assert ll.wavelengths.tolist() == [4471.479, 5015.678, 6402.246]
    assert ll.labels == ["HeI blend", "HeI", ""]
    assert np.asarray(ll).tolist() == ll.wavelengths.tolist()


@pytest.mark.parametrize(
    "text, line",
    [
        ("5000.0\n5100.0 ArI\nabc ArII\n", 3),
        ("# head\n5000.0\n\n nan\n", 4),
        ("5000.0\n5001,5\n", 2),
    ],
)
def test_read_linelist_bad_row_names_file_and_line(tmp_path, text, line):
    p = tmp_path / "bad.dat"
    p.write_text(text)
    with pytest.raises(ValueError, match=rf"bad\.dat, line {line}:"):
        wavesol.read_linelist(p)


def test_read_linelist_empty_and_missing(tmp_path):
    p = tmp_path / "empty.dat"
    p.write_text("# nothing\n\n")
    with pytest.raises(ValueError, match="empty.dat: no line"):
        wavesol.read_linelist(p)
    with pytest.raises(OSError):
        wavesol.read_linelist(tmp_path / "absent.dat")


@needs_lists
@pytest.mark.parametrize("name", ["henear", "cuar", "thar"])
def test_real_lists_read(name):
    ll = wavesol.read_linelist(arc_lamp.linelist_path(name))
    assert len(ll) > 50 and np.all(np.diff(ll.wavelengths) >= 0)
    assert 3000 < ll.wavelengths[0] and ll.wavelengths[-1] < 11000


# --------------------------------------------------------------------------
# find_lines


def _lines_at(npix, centres, amps, fwhm=2.6, noise=2.0, seed=0, background=30.0):
    rng = np.random.default_rng(seed)
    arcflux = np.full(npix, background)
    sigma = fwhm / 2.3548200450309493
    for c, a in zip(centres, amps):
        arc_lamp._add_line(arcflux, c, a, sigma)
    return arcflux + noise * rng.standard_normal(npix)


def test_find_lines_centres_and_uncertainties():
    rng = np.random.default_rng(3)
    centres = np.sort(rng.uniform(20, 980, 25))
    centres = centres[np.r_[True, np.diff(centres) > 12]]
    arcflux = _lines_at(1000, centres, np.full(centres.size, 400.0), noise=2.0)
    found = wavesol.find_lines(arcflux)
    assert len(found) == centres.size
    assert abs(found.noise - 2.0) < 0.3
    pull = (found.center - centres) / found.error
    assert np.all(np.abs(found.center - centres) < 0.05)
    assert 0.3 < np.std(pull) < 3.0  # uncertainties of the right size
    assert not found.saturated.any() and not found.blended.any()
    assert np.allclose(found.fwhm, 2.6, atol=0.3)


def test_find_lines_threshold():
    # 20 sigma, 8 sigma and 2 sigma peaks: the last stays below nsigma = 5
    arcflux = _lines_at(600, [100.3, 300.7, 500.2], [40.0, 16.0, 4.0], noise=2.0, seed=5)
    found = wavesol.find_lines(arcflux)
    assert np.allclose(found.center, [100.3, 300.7], atol=0.3)


def test_find_lines_flags_saturated_and_blended():
    centres = [100.0, 250.0, 400.0, 401.6, 600.0]
    arcflux = _lines_at(800, centres, [500.0, 3000.0, 500.0, 400.0, 500.0], noise=1.0)
    arcflux = np.minimum(arcflux, 1500.0)  # the line at 250 clips
    found = wavesol.find_lines(arcflux)
    near = {c: int(np.argmin(np.abs(found.center - c))) for c in (100.0, 250.0, 400.8, 600.0)}
    assert found.saturated[near[250.0]] and not found.blended[near[250.0]]
    assert abs(found.center[near[250.0]] - 250.0) < 0.1
    assert found.blended[near[400.8]] and not found.saturated[near[400.8]]
    for c in (100.0, 600.0):
        assert not found.saturated[near[c]] and not found.blended[near[c]]
    # an explicit saturation level flags the same line
    explicit = wavesol.find_lines(arcflux, saturation=1500.0)
    assert explicit.saturated.sum() == 1


def _companion_arc(seed, fwhm_ends, companions):
    """Bright single lines 40 px apart, their width running linearly from
    fwhm_ends[0] to fwhm_ends[1] along the detector, some given an unlisted
    companion (index, offset px, relative height) too close to show as a
    second peak. Returns (arc, centres, indices with a companion)."""
    rng = np.random.default_rng(seed)
    npix = 1600
    centres = np.arange(30.0, npix - 30.0, 40.0) + rng.uniform(-0.5, 0.5, 39)
    amps = 10.0 ** rng.uniform(3.5, 4.5, centres.size)
    for i, _, _ in companions:
        amps[i] = 2.0e4  # a bright line: its width is known to a few tenths of a per cent
    arcflux = np.full(npix, 30.0)
    for c, a in zip(centres, amps):
        fwhm = np.interp(c, [0.0, npix], fwhm_ends)
        arc_lamp._add_line(arcflux, c, a, fwhm / 2.3548200450309493)
    for i, dx, f in companions:
        fwhm = np.interp(centres[i], [0.0, npix], fwhm_ends)
        arc_lamp._add_line(arcflux, centres[i] + dx, f * amps[i], fwhm / 2.3548200450309493)
    arcflux += np.sqrt(arcflux) * rng.standard_normal(npix)
    return arcflux, centres, [i for i, _, _ in companions]


@pytest.mark.parametrize(
    "seed, fwhm_ends, companions",
    [
        (1, (2.6, 2.6), [(0, 0.8, 0.6), (20, -0.7, 0.9), (38, 1.0, 0.4)]),
        (2, (2.4, 3.4), [(1, -0.9, 0.8), (37, 0.8, 0.7)]),
        (3, (3.8, 3.2), [(2, 1.2, 0.6), (25, -1.1, 0.4)]),
        (4, (2.2, 3.0), []),
    ],
)
def test_find_lines_flags_an_unresolved_companion(seed, fwhm_ends, companions):
    # a companion within a line width moves the centre by 0.2 to 0.5 px but
    # widens the profile by well under 15 %: the width is weighed against the
    # neighbours' (which may change along the detector) and their scatter
    arcflux, centres, blended = _companion_arc(seed, fwhm_ends, companions)
    found = wavesol.find_lines(arcflux)
    near = np.array([int(np.argmin(np.abs(found.center - c))) for c in centres])
    assert len(found) == centres.size
    assert found.blended[near[blended]].all()
    single = np.setdiff1d(np.arange(centres.size), blended)
    assert not found.blended[near[single]].any()


def test_find_lines_frame_rows():
    arcflux = _lines_at(500, [120.4, 333.3], [300.0, 300.0], noise=1.0)
    frame = np.tile(arcflux, (40, 1))
    frame[:10] = 0.0  # rows outside the ones asked for
    for rows in (None, (15, 30)):
        found = wavesol.find_lines(frame, rows=rows)
        assert np.allclose(found.center, [120.4, 333.3], atol=0.05)
    with pytest.raises(ValueError, match="rows"):
        wavesol.find_lines(frame, rows=(30, 50))
    with pytest.raises(ValueError, match="dimensions"):
        wavesol.find_lines(np.zeros((2, 2, 20)))


# --------------------------------------------------------------------------
# solve: accuracy on arcs drawn from the real lists


@pytest.fixture(scope="module")
def solved():
    out = []
    for case in INSTRUMENTS:
        lines, arc, truth, guess, hw, cubic = make_case(*case)
        sol = wavesol.solve(arc.spectrum, lines, guess, hw, cubic=cubic)
        out.append((case, arc, truth, hw, sol))
    return out


@needs_lists
def test_refined_solution_matches_truth(solved):
    for (name, npix, disp, *_), arc, truth, hw, sol in solved:
        err = truth_rms_pixels(sol, truth, npix)
        assert err < 0.05, (name, npix, disp, err, sol)
        assert sol.used.size >= 20, (name, sol)
        # arc-side sanity: the arc holds lines below the limit and unlisted ones
        assert (arc.amplitude < arc.detection).mean() > 0.25
        # the table's residuals are those of the solution
        assert np.allclose(sol.lines["residual"], sol.lines["wavelength"] - sol(sol.lines["pixel"]))


@needs_lists
def test_refinement_recovers_from_a_best_node_off_by_steps(solved):
    # In some cases the best grid node alone lies more than a step from the
    # truth along a coefficient; the refined solution is still right there.
    far = []
    for (name, npix, *_), arc, truth, hw, sol in solved:
        s = sol.search
        steps = 2 * hw / GRID
        off = [abs(s["axes"][a][s["best"][a]] - truth[a]) / steps[a] for a in range(3)]
        if max(off) > 1.0:
            far.append(name)
            assert truth_rms_pixels(sol, truth, npix) < 0.05
    assert far, "no case with the best grid node more than one step off"


@needs_lists
@pytest.mark.parametrize(
    "case", [INSTRUMENTS[0], INSTRUMENTS[3], INSTRUMENTS[6]], ids=lambda c: f"{c[0]}-{c[1]}"
)
@pytest.mark.parametrize("shift", [(3, 0, 0), (0, -3, 0), (0, 0, 3), (-2.5, 2.5, 0), (20, 0, 0)])
def test_range_without_the_truth_fails(case, shift):
    lines, arc, truth, guess, hw, cubic = make_case(*case)
    found = wavesol.find_lines(arc.spectrum)
    with pytest.raises(ValueError, match="range|identified"):
        wavesol.solve(found, lines, truth[:3] + np.array(shift) * hw, hw, cubic=cubic)


@needs_lists
def test_threads_and_centre_input_give_the_same_solution():
    lines, arc, truth, guess, hw, cubic = make_case(*INSTRUMENTS[2])
    found = wavesol.find_lines(arc.spectrum)
    one = wavesol.solve(found, lines, guess, hw, cubic=cubic)
    three = wavesol.solve(found, lines, guess, hw, cubic=cubic, threads=3)
    assert one.coefficients.tobytes() == three.coefficients.tobytes()
    arcflux = wavesol.solve(arc.spectrum, lines, guess, hw, cubic=cubic)
    assert arcflux.coefficients.tobytes() == one.coefficients.tobytes()
    # bare centres: no uncertainties or flags, still a good solution
    bare = wavesol.solve(found.center[found.clean], lines, guess, hw, cubic=cubic, npix=found.npix)
    assert truth_rms_pixels(bare, truth, found.npix) < 0.1
    with pytest.raises(ValueError, match="npix"):
        wavesol.solve(found, lines, guess, hw, npix=found.npix + 1)


@needs_lists
@pytest.mark.parametrize("order", [2, 4, 5])
def test_other_degrees(order):
    lines, arc, truth, guess, hw, cubic = make_case(*INSTRUMENTS[6])
    sol = wavesol.solve(arc.spectrum, lines, guess, hw, cubic=cubic, order=order)
    assert sol.order == order and sol.used.size > 100
    # a quadratic misses the cubic term; higher degrees follow the truth
    assert truth_rms_pixels(sol, truth, arc.spectrum.size) < (0.5 if order == 2 else 0.05)


@needs_lists
def test_a_held_coefficient_is_not_range_checked():
    lines, arc, truth, guess, hw, cubic = make_case(*INSTRUMENTS[6])
    # the quadratic held near its value, one grid of 64 x 64 x 1
    sol = wavesol.solve(
        arc.spectrum,
        lines,
        [guess[0], guess[1], truth[2] * 1.01],
        [hw[0], hw[1], 0.0],
        grid=(64, 64, 1),
        cubic=cubic,
    )
    assert truth_rms_pixels(sol, truth, arc.spectrum.size) < 0.05


def test_too_few_lines_says_what_was_found():
    arcflux = _lines_at(1000, [200.0, 500.0, 800.0], [300.0, 300.0, 300.0], noise=1.0)
    with pytest.raises(ValueError, match=r"3 lines found in the arc; a fit of degree 3 needs " r"at least 5"):
        wavesol.solve(arcflux, [5200.0, 5500.0, 5800.0], (5000.0, 1.0, 0.0), (5.0, 0.01, 1e-7))
    # enough lines found, too few of them in the list
    arcflux = _lines_at(1000, [100.0, 300.0, 500.0, 700.0, 900.0, 950.0], [300.0] * 6, noise=1.0)
    with pytest.raises(
        ValueError, match=r"6 lines found in the arc \(6 clean\), [0-4] " r"identified .* needs at least 5"
    ):
        wavesol.solve(arcflux, [5100.0, 5300.0, 5500.0], (5000.0, 1.0, 0.0), (5.0, 0.01, 1e-7))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(order=0), "order"),
        (dict(grid=(64, 0, 16)), "grid"),
        (dict(guess=(1.0, 2.0)), "guess"),
    ],
)
def test_solve_argument_errors(kwargs, message):
    args = dict(
        arc=np.zeros(100), lines=[5000.0, 5100.0], guess=(5000.0, 1.0, 0.0), halfwidth=(5.0, 0.01, 1e-7)
    )
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        wavesol.solve(**args)


# --------------------------------------------------------------------------
# WavelengthSolution: evaluation, header cards, JSON, figures


@pytest.fixture
def solution():
    rows = np.array(
        [(10.0, 5010.02, 0.01, True), (500.0, 5500.4, -0.02, True), (900.0, 5901.0, 0.3, False)],
        dtype=_LINE_DTYPE,
    )
    return wavesol.WavelengthSolution([5000.0, 1.0001, 2.5e-7, -1e-11], 1000, rows)


def test_solution_evaluates_and_reports(solution):
    x = np.array([0.0, 10.0, 999.5])
    assert np.array_equal(solution(x), ((-1e-11 * x + 2.5e-7) * x + 1.0001) * x + 5000.0)
    assert solution.order == 3
    assert solution.used.size == 2 and solution.rejected.size == 1
    assert solution.rms == pytest.approx(np.sqrt((0.01**2 + 0.02**2) / 2))
    assert solution.rms_pixels == pytest.approx(solution.rms, rel=1e-3)


def test_header_round_trip(solution):
    cards = solution.to_header()
    assert all(len(k) <= 8 for k in cards)
    back = wavesol.WavelengthSolution.from_header(cards)
    assert back.coefficients.tobytes() == solution.coefficients.tobytes()
    assert (back.npix, back.rms, back.rms_pixels) == (solution.npix, solution.rms, solution.rms_pixels)
    fits = pytest.importorskip("astropy.io.fits")
    header = fits.Header()
    header.update(cards)
    assert header.comments["WSCOEF0"].startswith("wavelength coefficient")
    hdu = fits.PrimaryHDU(header=header)
    text = hdu.header.tostring()
    again = wavesol.WavelengthSolution.from_header(fits.Header.fromstring(text))
    # a card's value field keeps 14 to 16 significant digits
    assert np.allclose(again.coefficients, solution.coefficients, rtol=1e-13, atol=0)
    with pytest.raises(KeyError, match="WSORDER"):
        wavesol.WavelengthSolution.from_header(fits.Header())


def test_json_round_trip(solution, tmp_path):
    path = tmp_path / "sol.json"
    solution.save(path)
    assert os.listdir(tmp_path) == ["sol.json"]  # no temporary file left
    back = wavesol.WavelengthSolution.load(path)
    assert back.coefficients.tobytes() == solution.coefficients.tobytes()
    assert back.lines.tobytes() == solution.lines.tobytes()
    assert (back.rms, back.rms_pixels, back.npix) == (solution.rms, solution.rms_pixels, 1000)
    json.loads(path.read_text())  # plain JSON
    bad = tmp_path / "other.json"
    bad.write_text('{"coefficients": [1, 2]}')
    with pytest.raises(ValueError, match="other.json: not a wavelength solution"):
        wavesol.WavelengthSolution.load(bad)


def test_failed_save_leaves_nothing(solution, tmp_path, monkeypatch):
    path = tmp_path / "sol.json"
    path.write_text("old")

    def boom(*a, **k):
        raise RuntimeError("disk full")

    monkeypatch.setattr(solution_module.json, "dumps", boom)
    with pytest.raises(RuntimeError):
        solution.save(path)
    assert os.listdir(tmp_path) == ["sol.json"] and path.read_text() == "old"


@needs_lists
def test_figures(solved, tmp_path):
    pytest.importorskip("matplotlib")
    (name, *_), arc, truth, hw, sol = solved[0]
    for i, fig in enumerate(
        [
            wavesol.plot_scores(sol),
            wavesol.plot_arc(sol, arc.spectrum),
            wavesol.plot_arc(sol),
            wavesol.plot_residuals(sol),
            wavesol.plot_summary(sol),
        ]
    ):
        p = tmp_path / f"f{i}.png"
        fig.savefig(p)
        assert p.stat().st_size > 5000
    loaded = wavesol.WavelengthSolution(sol.coefficients, sol.npix, sol.lines)
    with pytest.raises(ValueError, match="no grid search"):
        wavesol.plot_scores(loaded)
    wavesol.plot_summary(loaded, arc.spectrum).savefig(tmp_path / "two.png")


def test_import_slitkit_pulls_in_no_plotting_or_fits():
    code = (
        "import sys, slitkit, slitkit.wavesol; "
        "print(sorted(m for m in ('matplotlib', 'astropy') if m in sys.modules))"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == "[]"


@needs_lists
def test_demo_arc_is_solved():
    arc, path, guess, hw, cubic = arc_lamp.demo_arc(2048)
    sol = wavesol.solve(arc.spectrum, wavesol.read_linelist(path), guess, hw, cubic=cubic)
    assert truth_rms_pixels(sol, arc.solution, 2048) < 0.1
    assert arc.positions.size == arc.heights.size == arc.listed.size + arc.unlisted.size + arc.companions.size
