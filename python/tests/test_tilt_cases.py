"""slitkit.longslit.measure_tilt, slitkit.ccd and ``slitkit tilt`` on the
nights the instrument presets leave out, each a row of a table with the
truth it is scored against (demo/night.py): frames that are not arcs, arcs
with too little in them, sections and headers a detector really writes.
Every row is a frame that once gave a wrong answer or a poor error."""

import dataclasses
import os
import sys

import numpy as np
import pytest

from slitkit import InputError, longslit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import arc_lamp  # noqa: E402
import night  # noqa: E402

fits = pytest.importorskip("astropy.io.fits")
CCDData = pytest.importorskip("astropy.nddata").CCDData

pytestmark = pytest.mark.skipif(
    not os.path.isdir(arc_lamp.LINELISTS),
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS})",
)

# The accuracy asked of the offset map, px RMS over the slit.
LIMIT = 0.05


def make(name, seed, **changes):
    ins = dataclasses.replace(night.INSTRUMENTS[name], **changes)
    return night.make_night(ins, seed=seed, n_bias=0, n_flat=1, n_science=1, keep_expected=False)


def ccd(frame, data=None):
    hdr = fits.Header()
    for k, v in frame.header.items():
        hdr[k] = v
    return CCDData(frame.data.astype(np.float64) if data is None else data, unit="adu", meta=hdr)


# Frames without lines whose noise peaks were traced over a band or two and
# fitted exactly (rms 0, an uncertainty of NaN or 0): (instrument, seed, kind).
NOT_ARCS = [
    ("small", 5, "flat"),
    ("small-vertical", 15, "flat"),
    ("demo", 1, "flat"),
    ("demo", 2, "flat"),
    ("demo", 10, "flat"),
    ("demo", 13, "flat"),
]


@pytest.mark.parametrize("name, seed, kind", NOT_ARCS, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in NOT_ARCS])
def test_a_frame_that_is_not_an_arc_is_refused(name, seed, kind):
    n = night.make_night(name, seed=seed, n_bias=0, n_flat=1, n_science=0, keep_expected=False)
    with pytest.raises(InputError, match="lines"):
        longslit.measure_tilt(ccd(n.frames[kind][0]))


# -- accurate, or an error ---------------------------------------------------


def dark_ends(n, data, low, high):
    """The slit's first `low` and last `high` rows dark (a vignetted slit):
    the bias level alone, with its noise."""
    sl = n.truth.data_slices
    sub = data[sl]
    rows = np.r_[0:low, n.instrument.nslit - high : n.instrument.nslit]
    rng = np.random.default_rng(1)
    noise = n.instrument.bias + rng.normal(0.0, 3.0, (rows.size, n.instrument.nspec))
    if n.instrument.dispaxis == 1:
        sub[rows, :] = noise
    else:
        sub[:, rows] = noise.T
    return data


def blank_pixels(n, data, fraction):
    """A `fraction` of the raw frame's pixels NaN, overscan included."""
    rng = np.random.default_rng(2)
    data[rng.random(data.shape) < fraction] = np.nan
    return data


def raw_arc(name, seed, changes, edit=None):
    """(arc as a CCDData with its header, true offsets, reference row) of a night."""
    ins = dataclasses.replace(night.INSTRUMENTS[name], **changes)
    n = night.make_night(ins, seed=seed, n_bias=0, n_flat=0, n_science=0, keep_expected=False)
    f = n.frames["arc"][0]
    data = f.data.astype(np.float64)
    if edit is not None:
        data = edit[0](n, data, *edit[1:])
    return ccd(f, data), n.truth.offset, n.truth.reference_row


# Offsets no preset draws, as functions of t = x / (nx - 1) and s, -1 to 1
# from the reference row to the slit's last row.
SHAPES = {
    "linear": lambda t, s: 2.0 * s * (1.0 + 0.2 * (2 * t - 1)) + 0.5 * s * s,
    "cubic": lambda t, s: 3.0 * s * (2 * t - 1) ** 3 + 0.5 * s * s,
    "wave": lambda t, s: s * (1.5 + 1.5 * np.cos(1.5 * np.pi * t)) + 0.4 * s * s,
    "bent": lambda t, s: 2.0 * s + 1.2 * s * s * np.sin(2 * np.pi * t),
}


def drawn_arc(shape, seed, nspec=512, nslit=40, fwhm=2.6):
    """(arc, true offsets, reference row): the lines of a He-Ne-Ar night
    (their positions and heights on the reference row) drawn through an
    offset of the given shape, with photon and read noise."""
    from scipy.special import erf

    n = night.make_night("small", seed=seed, n_bias=0, n_flat=0, n_science=0, keep_expected=False)
    x = np.arange(nspec)[None, :]
    y = np.arange(nslit)[:, None]
    y0 = nslit // 2
    off = SHAPES[shape](x / (nspec - 1), (y - y0) / (nslit - 1 - y0))
    u = x + off
    sigma = fwhm / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    img = np.full((nslit, nspec), 20.0)
    for p, h in zip(*n.truth.arc_peaks):
        a = min(h, 60000.0) * sigma * np.sqrt(np.pi / 2.0)
        img += a * (erf((u + 0.5 - p) / (sigma * np.sqrt(2))) - erf((u - 0.5 - p) / (sigma * np.sqrt(2))))
    rng = np.random.default_rng(seed)
    img = rng.poisson(img * 2.0) / 2.0 + 2.0 * rng.standard_normal(img.shape)
    return img, off, y0


# (id, arc builder and its arguments). Each gives a tilt within LIMIT of the
# truth whose uncertainty owns up to its error, or an InputError.
ACCURATE_OR_REFUSED = [
    # 8 slit rows, 5 lines: a degree 3 surface fitted to them swung by 4 px
    ("short-slit-8-rows", raw_arc, ("small", 13, dict(nslit=8, nspec=256))),
    # 4 lines: their spread alone does not vouch for them (0.07 and 0.11 px
    # given with uncertainties of 0.04 and 0.05 px); a rejection that kept
    # only the positions a constant surface agreed with hid 0.14 px
    ("short-slit-16-rows", raw_arc, ("small", 42, dict(nslit=16, nspec=128))),
    ("short-slit-8-rows-4-lines", raw_arc, ("small", 43, dict(nslit=8, nspec=256))),
    ("short-slit-30-rows", raw_arc, ("small", 11, dict(nslit=30))),
    # few lines in the detector: the degree along the dispersion they carry
    ("eight-lines", raw_arc, ("small", 21, dict(wave0=5700.0, dispersion=1.0, quadratic=0.0, cubic=0.0))),
    ("fe-ar", raw_arc, ("small-vertical", 11, dict(lamp="fear"))),
    ("cu-ar-faint", raw_arc, ("small", 12, dict(lamp="cuar", arc_detect_rows=40))),
    ("tilt-10-curvature-4", raw_arc, ("small", 13, dict(tilt=-10.0, curvature=-4.0))),
    (
        "tilt-changes-sign",
        raw_arc,
        ("small-vertical", 11, dict(tilt=-4.0, tilt_change=4.0, curvature=1.5, curvature_change=3.0)),
    ),
    ("vignetted-ends", raw_arc, ("small", 12, {}, (dark_ends, 5, 5))),
    # 60 % of the slit dark: 0.064 px over the frame given as known to 0.049
    # px, the lines left out in turn all sharing the same lit rows
    ("vignetted-60-percent", raw_arc, ("small", 50, {}, (dark_ends, 16, 8))),
    # the tilt's change along the dispersion too small to see over the lit
    # rows, and 0.1 px over the dark ones (as known to 0.049 px)
    ("vignetted-60-percent-b", raw_arc, ("small", 59, {}, (dark_ends, 16, 8))),
    # NaN in the overscan once spread over the whole frame
    ("blank-pixels", raw_arc, ("small", 11, {}, (blank_pixels, 0.02))),
    # tilts no Legendre cubic follows: reported as such (degree 3 gave 0.07 to
    # 0.11 px with an uncertainty of 0.01 px)
    ("drawn-linear", drawn_arc, ("linear", 1)),
    ("drawn-cubic", drawn_arc, ("cubic", 3)),
    ("drawn-wave", drawn_arc, ("wave", 2)),
    ("drawn-wave-3", drawn_arc, ("wave", 3)),
    ("drawn-bent", drawn_arc, ("bent", 3)),
]


@pytest.mark.parametrize(
    "build, args", [c[1:] for c in ACCURATE_OR_REFUSED], ids=[c[0] for c in ACCURATE_OR_REFUSED]
)
def test_accurate_or_refused(build, args):
    arc, truth, y0 = build(*args)
    try:
        tilt = longslit.measure_tilt(arc, reference_row=y0)
    except InputError as e:
        assert "known to" in str(e) or "lines" in str(e)
        return
    err = float(np.sqrt(np.mean((tilt.offsets() - truth) ** 2)))
    assert err < LIMIT
    assert err < 3.0 * tilt.uncertainty + 0.005  # the figure a user judges it by


# (id, arc builder and its arguments): arcs that must give a tilt, within
# LIMIT of the truth.
MEASURED = [
    # a third of the lines saturated: their cores, masked, were holes whose
    # two wings were taken for lines, and no line was left isolated
    ("many-saturated-lines", raw_arc, ("small", 52, dict(arc_saturated=12))),
    ("many-saturated-lines-th-ar", raw_arc, ("small", 61, dict(lamp="thar", arc_saturated=10))),
    ("vertical-saturated-lines", raw_arc, ("small-vertical", 62, dict(arc_saturated=10))),
]


@pytest.mark.parametrize("build, args", [c[1:] for c in MEASURED], ids=[c[0] for c in MEASURED])
def test_measured(build, args):
    arc, truth, y0 = build(*args)
    tilt = longslit.measure_tilt(arc, reference_row=y0)
    err = float(np.sqrt(np.mean((tilt.offsets() - truth) ** 2)))
    assert err < LIMIT
    assert err < 3.0 * tilt.uncertainty + 0.005


# -- errors that say what went wrong -------------------------------------------


def without(card):
    def edit(arc):
        arc.meta.remove(card)
        return arc

    return edit


# (id, instrument, seed, edit of the raw data, edit of the arc, arguments, message)
ERRORS = [
    # a frame with its dispersion along NAXIS2 and no DISPAXIS card: taken
    # along NAXIS1, it showed no lines, and the message did not say why
    ("vertical-without-dispaxis", "small-vertical", 11, None, without("DISPAXIS"), {}, "no DISPAXIS card"),
    ("dispaxis-disagrees", "small", 11, None, None, dict(dispersion_axis=2), "DISPAXIS = 1"),
    # 60 % of the slit dark: the surface over the dark rows is extrapolated
    (
        "vignetted-60-percent",
        "small",
        52,
        (dark_ends, 16, 8),
        None,
        {},
        "traced over slit rows 16 to 31 only",
    ),
]


@pytest.mark.parametrize(
    "name, seed, raw_edit, edit, kwargs, match", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS]
)
def test_errors_say_what_went_wrong(name, seed, raw_edit, edit, kwargs, match):
    arc, _, _ = raw_arc(name, seed, {}, raw_edit)
    if edit is not None:
        arc = edit(arc)
    with pytest.raises(InputError, match=match):
        longslit.measure_tilt(arc, **kwargs)


@pytest.mark.parametrize(
    "arc, kwargs, error, match",
    [
        # a 3-d CCDData ended in "too many values to unpack"
        (CCDData(np.zeros((2, 40, 512)), unit="adu"), {}, InputError, "2-d"),
        (np.ones((40, 512)), dict(max_uncertainty=-1.0), ValueError, "max_uncertainty"),
        (np.ones((40, 512)), dict(max_uncertainty=float("nan")), ValueError, "max_uncertainty"),
        (np.ones((40, 512)), dict(max_rms=0.0), ValueError, "max_rms"),
    ],
    ids=["3-d-ccddata", "negative-max-uncertainty", "nan-max-uncertainty", "zero-max-rms"],
)
def test_arguments_out_of_range(arc, kwargs, error, match):
    with pytest.raises(error, match=match):
        longslit.measure_tilt(arc, **kwargs)


def test_a_line_left_out_of_the_normal_equations_is_a_refit_without_it():
    """The jackknife's shortcut: each line's share taken out of the normal
    equations gives the coefficients of the fit without that line."""
    from slitkit.longslit import tilt as t

    rng = np.random.default_rng(4)
    solution = longslit.TiltSolution(np.zeros((3, 2)), (30, 400), 1, 14.5)
    nl = 9
    line = np.repeat(np.arange(nl), 30)
    y = np.tile(np.arange(30.0), nl)
    x = rng.uniform(0, 399, nl)[line] + 0.1 * rng.standard_normal(line.size)
    basis = t._design(solution, x, y)
    w = rng.uniform(5.0, 20.0, line.size)
    used = rng.random(line.size) > 0.1
    lines = np.arange(nl)
    fast = t._without_each_line(basis, line, x, w, used, nl, lines)
    slow = np.stack([t._solve(basis, line, x, w, used & (line != k), nl)[0] for k in lines])
    np.testing.assert_allclose(fast, slow, rtol=1e-8, atol=1e-10)
