"""slitkit.wavesol.solve from a rough set-up (center=, dispersion=) on arcs
drawn from every lamp and sky list of iraf-noao at the resolutions they are
used at; the evidence that refuses a wrong solution; the probe's cases."""

import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import slitkit
from slitkit import wavesol

from arcs import LAMPS, arc_lamp, needs_lists, random_case, truth_rms_pixels

# (list, pixels, |dispersion| A/px, direction, line width px, continuum, saturated, seed):
# every lamp of iraf-noao at a dispersion it is used at, both directions,
# widths 2.2-4 px, a third of the lines below detection, unlisted lines and
# close companions in all, a lamp continuum or saturated lines in some.
TABLE = [
    ("henear", 2048, 1.5, +1, 2.6, 0, 0, 1),
    ("henear", 4096, 0.6, -1, 3.2, 30, 3, 3),
    ("idhenear", 1024, 2.5, -1, 2.2, 5, 0, 3),  # refused: see REFUSED below
    ("cuar", 2048, 0.8, +1, 2.8, 30, 0, 1),
    ("cuar", 4096, 1.2, -1, 3.6, 0, 5, 3),
    ("fear", 2048, 0.5, -1, 2.4, 5, 2, 3),
    ("fear", 1024, 2.0, +1, 4.0, 0, 0, 2),
    ("thar", 4096, 0.56, +1, 2.8, 0, 3, 2),
    ("thar", 2048, 0.05, -1, 3.0, 5, 0, 1),
    ("thar", 4096, 0.15, -1, 2.2, 30, 0, 2),
    ("vacthar", 2048, 0.3, +1, 3.5, 0, 2, 2),
    ("vacthar", 1024, 0.1, +1, 2.5, 0, 0, 1),
    ("lowskylines", 2048, 1.0, -1, 3.0, 5, 0, 3),
    ("ohlines", 1024, 2.5, +1, 2.8, 0, 0, 2),
    ("ohlines", 2048, 1.5, -1, 3.9, 30, 2, 3),
    ("skylines", 2048, 1.2, +1, 3.0, 0, 0, 1),
]


# Rows whose arc cannot show its solution within max_uncertainty: 30 lines
# on 1024 pixels leave the ends uncertain by 0.05 px rms (the truth is
# 0.026 px off, but the evidence cannot show that), so both set-ups raise.
REFUSED = {("idhenear", 1024, 2.5, -1)}


def table_case(row):
    name, npix, disp, direction, fwhm, continuum, nsat, seed = row
    return random_case(
        seed,
        name=name,
        npix=npix,
        disp=disp,
        direction=direction,
        fwhm=fwhm,
        continuum=continuum,
        nsaturated=nsat,
    )


def narrow_guess(case):
    """A guess box a few pixels wide around the truth, as from an earlier
    night's solution: (guess, halfwidth, cubic)."""
    t = case.truth
    d, n = abs(t[1]), case.npix
    hw = np.array([4.0 * d, 0.002 * d, 4.0 * d / n**2])
    return t[:3] + np.array([1.3, -0.6, 0.8]) * hw / 4, hw, t[3]


def _solve_table_row(row):
    case = table_case(row)
    guess, hw, cubic = narrow_guess(case)
    if tuple(row[:4]) in REFUSED:
        messages = []
        for kwargs in (
            dict(center=case.center, dispersion=case.dispersion),
            dict(guess=guess, halfwidth=hw, cubic=cubic),
        ):
            try:
                wavesol.solve(case.arc.spectrum, case.lines, **kwargs)
            except slitkit.InputError as e:
                messages.append(str(e))
            else:
                messages.append(None)
        return messages
    rough = wavesol.solve(case.arc.spectrum, case.lines, center=case.center, dispersion=case.dispersion)
    narrow = wavesol.solve(case.arc.spectrum, case.lines, guess, hw, cubic=cubic)
    return (
        truth_rms_pixels(rough, case.truth, case.npix),
        truth_rms_pixels(narrow, case.truth, case.npix),
        rough.quality,
        len(rough.used),
    )


def _workers():
    return max(1, min(8, os.cpu_count() or 1))


@pytest.fixture(scope="module")
def table_results():
    with ProcessPoolExecutor(_workers()) as pool:
        return dict(zip(TABLE, pool.map(_solve_table_row, TABLE)))


@needs_lists
@pytest.mark.parametrize("row", TABLE, ids=lambda r: f"{r[0]}-{r[1]}-{r[2]}-{r[3]:+d}")
def test_every_lamp_from_the_rough_set_up_and_a_narrow_guess(table_results, row):
    if tuple(row[:4]) in REFUSED:
        for msg in table_results[row]:
            assert msg is not None and "more than max_uncertainty" in msg, msg
        return
    rough, narrow, quality, nused = table_results[row]
    assert rough < 0.05 and narrow < 0.05, (row, rough, narrow)
    # the figures a user judges the solution by
    assert quality["lines_used"] == nused >= 8
    assert quality["false_match_probability"] < 1e-7
    assert 0 < quality["uncertainty_rms_pixels"] <= quality["uncertainty_pixels"]
    assert quality["loo_rms_pixels"] > 0
    assert quality["uncertainty_rms_pixels"] <= 0.045


def test_few_table_rows_are_refused():
    assert len(REFUSED) <= len(TABLE) // 8 and REFUSED <= {tuple(r[:4]) for r in TABLE}


def test_table_spans_the_lamps_and_set_ups():
    names = {r[0] for r in TABLE}
    assert {"henear", "cuar", "fear", "thar", "vacthar"} <= names
    assert {"skylines", "lowskylines", "ohlines"} <= names
    assert {r[1] for r in TABLE} == {1024, 2048, 4096}
    assert {r[3] for r in TABLE} == {-1, 1}
    assert min(r[4] for r in TABLE) < 2.5 and max(r[4] for r in TABLE) > 3.5
    assert any(r[5] for r in TABLE) and any(r[6] for r in TABLE)
    for name, npix, disp, *_ in TABLE:
        lo, hi = LAMPS[name]
        assert lo <= disp <= hi


# --------------------------------------------------------------------------
# A sweep of random realistic cases: a returned solution is never wrong

SWEEP = range(5000, 5300)


def _sweep_one(seed):
    """(seed, lamp, truth error px or None, stated uncertainty px, message)."""
    case = random_case(seed)
    try:
        sol = wavesol.solve(case.arc.spectrum, case.lines, center=case.center, dispersion=case.dispersion)
    except slitkit.InputError as e:
        return seed, case.name, None, None, str(e)
    return (
        seed,
        case.name,
        truth_rms_pixels(sol, case.truth, case.npix),
        sol.quality["uncertainty_rms_pixels"],
        "",
    )


@pytest.fixture(scope="module")
def sweep():
    with ProcessPoolExecutor(_workers()) as pool:
        return list(pool.map(_sweep_one, SWEEP, chunksize=4))


@needs_lists
def test_random_cases_never_return_a_wrong_solution(sweep):
    # no returned solution more than 0.1 px rms off the truth across the
    # detector (the method was tuned on other seeds: 1000-1299)
    wrong = [r[:4] for r in sweep if r[2] is not None and r[2] > 0.1]
    assert not wrong, wrong
    solved = [r for r in sweep if r[2] is not None]
    # the stated uncertainty is honest: the truth within three times it
    dishonest = [r[:4] for r in solved if r[2] > 3.0 * r[3]]
    assert not dishonest, dishonest
    # the method solves the larger part: a regression shows here
    assert len(solved) > 0.5 * len(sweep), len(solved)
    # every refusal says what was found
    for *_, msg in sweep:
        if msg:
            assert "lines found in the arc" in msg or "outside the set-up" in msg, msg


# --------------------------------------------------------------------------
# The probe's cases: each either solved right or refused


@pytest.fixture(scope="module")
def thar_case():
    return table_case(TABLE[9])


@needs_lists
def test_duplicated_list_gives_the_same_solution(thar_case):
    c = thar_case
    one = wavesol.solve(c.arc.spectrum, c.lines, center=c.center, dispersion=c.dispersion)
    twice = np.concatenate([c.lines.wavelengths, c.lines.wavelengths[::3]])
    two = wavesol.solve(c.arc.spectrum, twice, center=c.center, dispersion=c.dispersion)
    assert one.coefficients.tobytes() == two.coefficients.tobytes()


@needs_lists
@pytest.mark.parametrize(
    "bad, message",
    [
        (np.nan, r"lines\[\d+\] is nan"),
        (np.inf, r"lines\[\d+\] is inf"),
        (-5.0, r"lines\[\d+\] is -5.0"),
    ],
)
def test_a_bad_value_in_the_list_is_refused(thar_case, bad, message):
    c = thar_case
    waves = c.lines.wavelengths.copy()
    waves[len(waves) // 2] = bad
    with pytest.raises(slitkit.InputError, match=message):
        wavesol.solve(c.arc.spectrum, waves, center=c.center, dispersion=c.dispersion)


@needs_lists
def test_complex_input_is_refused_not_cut(thar_case):
    c = thar_case
    with pytest.raises(slitkit.InputError, match="complex"):
        wavesol.solve(c.arc.spectrum, c.lines.wavelengths + 0j, center=c.center, dispersion=c.dispersion)
    with pytest.raises(slitkit.InputError, match="complex"):
        wavesol.solve(c.arc.spectrum + 1j, c.lines, center=c.center, dispersion=c.dispersion)


@needs_lists
@pytest.mark.parametrize("keep", [6, 7, 8, 10])
def test_few_lines_are_solved_right_or_refused(keep):
    # an arc with only a handful of lines: never a wrong solution
    case = random_case(77, name="henear", npix=2048, disp=1.5, direction=1, fwhm=2.6)
    found = wavesol.find_lines(case.arc.spectrum)
    strongest = np.sort(np.argsort(found.peak)[::-1][:keep])
    few = found._subset(strongest)
    try:
        sol = wavesol.solve(few, case.lines, center=case.center, dispersion=case.dispersion)
    except slitkit.InputError as e:
        assert "lines found in the arc" in str(e) or "outside the set-up" in str(e)
    else:
        assert truth_rms_pixels(sol, case.truth, case.npix) < 0.1


@needs_lists
def test_order_is_bounded(thar_case):
    c = thar_case
    for order in (0, 10, 30):
        with pytest.raises(ValueError, match="order must be between 1 and 9"):
            wavesol.solve(c.arc.spectrum, c.lines, center=c.center, dispersion=c.dispersion, order=order)


@needs_lists
@pytest.mark.parametrize("shift", [0.08, -0.1, 0.25])
def test_set_up_without_the_truth_is_refused_even_with_min_fraction_lowered(thar_case, shift):
    # the centre off by far more than its tolerance: no solution, however
    # low the identified fraction asked for
    c = thar_case
    span = abs(c.dispersion) * c.npix
    with pytest.raises(slitkit.InputError):
        wavesol.solve(
            c.arc.spectrum, c.lines, center=c.center + shift * span, dispersion=c.dispersion, min_fraction=0.0
        )


@needs_lists
def test_real_thar_on_a_4096_pixel_detector():
    # the probe's case: thar.dat at 0.56 A/px on 4096 pixels, solved from the
    # rough set-up and from the true solution as the guess
    case = random_case(4, name="thar", npix=4096, disp=0.56, direction=1, fwhm=2.6, continuum=0, nsaturated=0)
    sol = wavesol.solve(case.arc.spectrum, case.lines, center=case.center, dispersion=case.dispersion)
    assert truth_rms_pixels(sol, case.truth, case.npix) < 0.05
    assert sol.used.size > 60
    t = case.truth
    hw = np.array([2 * abs(t[1]), 1e-4 * abs(t[1]), 1e-9])
    exact = wavesol.solve(case.arc.spectrum, case.lines, t[:3], hw, cubic=t[3])
    assert truth_rms_pixels(exact, case.truth, case.npix) < 0.05


# --------------------------------------------------------------------------
# Arguments and papercuts


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(tolerance=0.0), "tolerance"),
        (dict(tolerance=-1.0), "tolerance"),
        (dict(tolerance=float("nan")), "tolerance"),
        (dict(nsigma=0.0), "nsigma"),
        (dict(nsigma=float("nan")), "nsigma"),
        (dict(dispersion_tolerance=0.0), "dispersion_tolerance"),
        (dict(center_tolerance=-0.1), "center_tolerance"),
        (dict(guess=(5000.0, 1.0, 0.0), halfwidth=(5.0, 0.01, 1e-7)), "not both"),
        (dict(center=None), "go together"),
        (dict(dispersion=0.0), "dispersion must be finite and non-zero"),
    ],
)
def test_rough_set_up_argument_errors(kwargs, message):
    args = dict(arc=np.zeros(100), lines=[5000.0, 5100.0], center=5050.0, dispersion=1.0)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        wavesol.solve(**args)


def test_neither_interface_is_an_error():
    with pytest.raises(ValueError, match="give guess and halfwidth, or center and dispersion"):
        wavesol.solve(np.zeros(100), [5000.0, 5100.0])


def test_a_one_line_list_is_named_as_the_list():
    arcflux = np.random.default_rng(2).normal(100, 3, 512)
    with pytest.raises(slitkit.InputError, match="lines holds 1 distinct wavelength"):
        wavesol.solve(arcflux, [5000.0, 5000.0], center=5000.0, dispersion=1.0)


def test_centres_beyond_npix_are_refused():
    centres = np.linspace(10, 1900, 30)
    with pytest.raises(slitkit.InputError, match="outside the 1024 pixels"):
        wavesol.solve(centres, np.linspace(5000, 7000, 40), npix=1024, center=6000.0, dispersion=1.0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(fwhm=1e6), "fwhm must lie between 0.5 and"),
        (dict(fwhm=-3), "fwhm must lie between 0.5 and"),
        (dict(fwhm=float("nan")), "fwhm must lie between 0.5 and"),
        (dict(nsigma=0), "nsigma must be finite and greater than 0"),
        (dict(nsigma=-2), "nsigma must be finite and greater than 0"),
        (dict(nsigma=float("nan")), "nsigma must be finite and greater than 0"),
    ],
)
def test_find_lines_argument_errors(kwargs, message):
    arcflux = np.random.default_rng(1).normal(100, 3, 2048)
    with pytest.raises(ValueError, match=message):
        wavesol.find_lines(arcflux, **kwargs)


def test_find_lines_refuses_complex_and_checks_only_the_rows_taken():
    arcflux = np.random.default_rng(1).normal(100, 3, 256)
    with pytest.raises(slitkit.InputError, match="complex"):
        wavesol.find_lines(arcflux + 0j)
    frame = np.tile(arcflux, (20, 1))
    frame[0, 5] = np.nan
    wavesol.find_lines(frame, rows=(5, 15))  # the NaN is outside the rows
    with pytest.raises(slitkit.InputError, match=r"rows 0:15 hold 1 values"):
        wavesol.find_lines(frame, rows=(0, 15))


@pytest.mark.parametrize("order", [-1, 21, 2.5, "x"])
def test_from_header_refuses_a_bad_degree(order):
    cards = {"WSORDER": order, "WSCOEF0": 5000.0, "WSNPIX": 100, "WSRMS": 0.1, "WSRMSPX": 0.1}
    with pytest.raises(slitkit.InputError, match="WSORDER"):
        wavesol.WavelengthSolution.from_header(cards)


@needs_lists
def test_quality_travels_through_json_and_header(tmp_path, thar_case):
    c = thar_case
    sol = wavesol.solve(c.arc.spectrum, c.lines, center=c.center, dispersion=c.dispersion)
    path = tmp_path / "sol.json"
    sol.save(path)
    back = wavesol.WavelengthSolution.load(path)
    assert back.quality == sol.quality
    cards = sol.to_header()
    assert cards["WSUNCPX"][0] == sol.quality["uncertainty_pixels"]
    assert cards["WSCOVLO"][0] < cards["WSCOVHI"][0]
    text = "\n".join(sol.summary())
    assert "leave-one-out" in text and "formal uncertainty" in text


@needs_lists
@pytest.mark.parametrize("index", [0, 2, 6])
def test_a_box_whose_held_cubic_is_off_still_holds_the_solution(index):
    # The search holds the cubic at 0 while the arc has one: the fitted
    # quadratic moves outside the box, yet a trial of the box lies within a
    # pixel of the solution everywhere, so it is returned, and right.
    from arcs import INSTRUMENTS, make_case

    lines, arc, truth, guess, hw, cubic = make_case(*INSTRUMENTS[index])
    sol = wavesol.solve(arc.spectrum, lines, guess, hw, cubic=0.0)
    assert truth_rms_pixels(sol, truth, arc.spectrum.size) < 0.05


# --------------------------------------------------------------------------
# The region test: a part of the detector too poor in lines to show a match
# significant is judged together with its neighbour


@pytest.mark.parametrize(
    "counts, edges",
    [
        ((12, 12, 10, 8), [0, 250, 500, 750, 1000]),  # every quarter rich enough
        ((12, 12, 10, 4), [0, 250, 500, 1000]),  # an end joins its neighbour
        ((3, 12, 10, 9), [0, 500, 750, 1000]),
        ((12, 3, 10, 9), [0, 250, 750, 1000]),  # a middle quarter joins towards the centre
        ((12, 10, 3, 9), [0, 250, 750, 1000]),
        ((2, 2, 2, 1), [0, 1000]),  # too few lines anywhere: the whole detector
    ],
)
def test_region_edges_join_poor_quarters(counts, edges):
    from slitkit.wavesol.evidence import _region_edges

    x = np.concatenate([np.linspace(250 * q + 5, 250 * q + 245, c) for q, c in enumerate(counts)])
    assert [float(e) for e in _region_edges(x, 1000, 4, 8)] == edges


@needs_lists
def test_a_sparse_quarter_with_unlisted_lines_is_solved():
    # He-Ne-Ar at 4.6 A/px on 512 pixels: the last quarter holds two listed
    # lines and two the list lacks, which a shifted list never matches but
    # four lines cannot show significant on their own
    lines = wavesol.read_linelist(arc_lamp.linelist_path("henear")).wavelengths
    npix, coef = 512, np.array([5600.0, 4.6, 2e-4])
    lam = np.polynomial.polynomial.polyval(np.arange(npix), coef)
    x = np.interp(lines[(lines > lam[0] + 5) & (lines < lam[-1] - 5)], lam, np.arange(npix))
    last = np.nonzero(x >= 384)[0]
    keep = np.ones(x.size, bool)
    keep[last] = False
    keep[last[[1, 5]]] = True
    rng = np.random.default_rng(1)
    centres = np.sort(np.r_[x[keep] + rng.normal(0, 0.02, keep.sum()), [404.3, 470.8, 97.2, 260.5]])
    assert np.histogram(centres, bins=4, range=(0, npix))[0][3] == 4
    sol = wavesol.solve(centres, lines, center=float(lam[255]) + 8, dispersion=4.65, npix=npix)
    err = (sol(np.arange(npix)) - lam) / 4.6
    assert np.sqrt(np.mean(err**2)) < 0.05
