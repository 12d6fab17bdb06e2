"""Scale factors and zero offsets of frames (slitkit._levels): what the caller
may ask for, how the levels become factors and offsets, and how the noise
model is carried through them."""

import math

import numpy as np
import pytest

import slitkit
from slitkit import _levels


class Frame:
    def __init__(self, name, header=None):
        self.name, self.header = name, header


def frames(*headers):
    return [Frame(f"f{k}.fits", h) for k, h in enumerate(headers)]


@pytest.mark.parametrize(
    "value, kind, name",
    [
        (None, "none", "none"),
        ("none", "none", "none"),
        ("", "none", "none"),
        ("Median", "statistic", "median"),
        ("mean", "statistic", "mean"),
        ("mode", "statistic", "mode"),
        ("EXPTIME", "keyword", "EXPTIME"),
        ("exptime", "keyword", "EXPTIME"),
        ("!MODE", "keyword", "MODE"),  # a keyword that is also a statistic's name
    ],
)
def test_choices_by_name(value, kind, name):
    c = _levels.parse_choice(value, "scale", 3)
    assert (c.kind, c.name) == (kind, name)


@pytest.mark.parametrize(
    "value, what, message",
    [
        ("med ian", "scale", "scale must be none, median, mean, mode, a header keyword"),
        ("KEYWORDTOOLONG", "zero", "zero must be none"),
        (True, "scale", "scale must be none"),
        ([1.0, 2.0], "scale", r"scale needs one number per frame \(3\), got 2"),
        ([1.0, math.nan, 1.0], "zero", "zero must be finite numbers"),
        ([1.0, 0.0, 1.0], "scale", "scale factors must be above 0"),
        ([1.0, -2.0, 1.0], "scale", "scale factors must be above 0"),
        (object(), "scale", "scale must be none"),
    ],
)
def test_choice_errors(value, what, message):
    with pytest.raises(slitkit.InputError, match=message):
        _levels.parse_choice(value, what, 3)


def test_numbers_are_used_as_given():
    c = _levels.parse_choice([1.0, 0.5, 2.0], "scale", 3)
    z = _levels.parse_choice(-10.0, "zero", 3)
    lv = _levels.levels(frames({}, {}, {}), c, z, samples=None)
    assert lv.factors.tolist() == [1.0, 0.5, 2.0] and lv.offsets.tolist() == [-10.0] * 3


@pytest.mark.parametrize(
    "region, shape, want",
    [
        (None, (10, 20), (slice(0, 10), slice(0, 20))),
        ("[1:20,1:10]", (10, 20), (slice(0, 10), slice(0, 20))),
        ("[3:5, 2:4]", (10, 20), (slice(1, 4), slice(2, 5))),  # x is the column
        ("[*,2:4]", (10, 20), (slice(1, 4), slice(0, 20))),
        ((slice(2, 5), slice(None, 7)), (10, 20), (slice(2, 5), slice(0, 7))),
    ],
)
def test_regions(region, shape, want):
    assert _levels.parse_region(region, shape) == want


@pytest.mark.parametrize(
    "region, message",
    [
        ("[0:5,1:4]", r"x 0:5 is not within 1:20"),
        ("[1:5,4:11]", r"y 4:11 is not within 1:10"),
        ("[5:1,1:4]", r"x 5:1 is not within"),
        ("1:5,1:4", "image section such as"),
        ((slice(5, 5), slice(0, 3)), "selects no pixels"),
        ((slice(0, 5, 2), slice(0, 3)), "has a step"),
        (3, "pair of slices"),
    ],
)
def test_region_errors(region, message):
    with pytest.raises(slitkit.InputError, match=message):
        _levels.parse_region(region, (10, 20))


def test_sample_step_keeps_the_sample_small():
    assert _levels.sample_step((slice(0, 1000), slice(0, 1000))) == 1
    step = _levels.sample_step((slice(0, 4096), slice(0, 4096)))
    assert math.ceil(4096 / step) ** 2 <= _levels.MAX_SAMPLES < math.ceil(4096 / (step - 1)) ** 2


@pytest.mark.parametrize(
    "values, mode",
    [
        ([], math.nan),
        ([5.0], 5.0),
        ([1.0, 2.0], 1.5),
        ([0.0, 10.0, 10.5, 11.0, 11.2, 50.0], 10.6),  # 4 of 6 values within 10..11.2
        ([3.0, 3.0, 3.0, 7.0, 100.0], 3.0),
    ],
)
def test_shorth_mode(values, mode):
    got = _levels.shorth_mode(values)
    assert (math.isnan(got) and math.isnan(mode)) or got == pytest.approx(mode)


def test_statistic_levels_bring_frames_to_the_first_frames_level():
    rng = np.random.default_rng(4)
    base = rng.normal(1000.0, 10.0, 5000)
    samples = {0: base, 1: base * 1.02, 2: base * 0.97}
    for stat in ("median", "mean", "mode"):
        lv = _levels.levels(
            frames({}, {}, {}),
            _levels.Choice("statistic", stat),
            _levels.Choice("none", "none"),
            lambda k: samples[k],
        )
        assert lv.factors[0] == 1.0
        assert lv.factors[1:] == pytest.approx([1 / 1.02, 1 / 0.97], rel=1e-12), stat
        assert lv.offsets.tolist() == [0.0, 0.0, 0.0]


def test_zero_levels_are_those_of_the_scaled_frames():
    hdrs = [
        {"EXPTIME": 100.0, "SKY": 50.0},
        {"EXPTIME": 200.0, "SKY": 90.0},
        {"EXPTIME": "50", "SKY": 30.0},
    ]  # a number written as a string is read
    lv = _levels.levels(
        frames(*hdrs),
        _levels.parse_choice("EXPTIME", "scale", 3),
        _levels.parse_choice("SKY", "zero", 3),
        samples=None,
    )
    assert lv.factors.tolist() == [1.0, 0.5, 2.0]
    assert lv.zero_levels.tolist() == [50.0, 45.0, 60.0]
    assert lv.offsets.tolist() == [0.0, 5.0, -10.0]
    history = "\n".join(lv.history())
    assert "scale by header keyword EXPTIME: levels 100 200 50" in history
    assert "zero offsets (header keyword SKY) 0 5 -10" in history


@pytest.mark.parametrize(
    "headers, scale, message",
    [
        ([{"EXPTIME": 1.0}, {}], "EXPTIME", "f1.fits: no header keyword EXPTIME"),
        ([{"EXPTIME": 1.0}, {"EXPTIME": "long"}], "EXPTIME", "f1.fits: header keyword EXPTIME = 'long'"),
        ([{"EXPTIME": 1.0}, {"EXPTIME": True}], "EXPTIME", "is not a finite number"),
        (
            [{"EXPTIME": 1.0}, {"EXPTIME": 0.0}],
            "EXPTIME",
            "f1.fits: its header keyword EXPTIME level " "is 0; a frame is scaled only by a level above 0",
        ),
    ],
)
def test_level_errors_name_the_frame(headers, scale, message):
    with pytest.raises(slitkit.InputError, match=message):
        _levels.levels(
            frames(*headers),
            _levels.parse_choice(scale, "scale", 2),
            _levels.Choice("none", "none"),
            samples=None,
        )


def test_a_frame_without_values_has_no_level():
    with pytest.raises(slitkit.InputError, match="f1.fits: no values to measure its median"):
        _levels.levels(
            frames({}, {}),
            _levels.Choice("statistic", "median"),
            _levels.Choice("none", "none"),
            lambda k: np.ones(3) if k == 0 else np.ones(0),
        )


@pytest.mark.parametrize(
    "factors, offsets, want",
    [
        ([1.0, 1.0], [0.0, 0.0], (1.5, 4.0)),  # nothing changed
        ([0.5, 0.5], [0.0, 0.0], (3.0, 4.0)),  # halved counts: twice the gain
        ([1e-4, 1e-4], [0.0, 0.0], (1.5e4, 4.0)),  # normalised flats
        ([1.0, 1.0], [-10.0, -10.0], (1.5, math.sqrt(31.0))),  # a level subtracted: 16 + 10*1.5
        ([1.0, 1.0], [20.0, 20.0], (1.5, 0.0)),  # would need less than no read noise
    ],
)
def test_noise_model_follows_the_scaling(factors, offsets, want):
    lv = _levels.Levels(np.array(factors), np.array(offsets), None, None)
    g, r = lv.noise(1.5, 4.0)
    assert (g, r) == pytest.approx(want)


def test_noise_model_is_exact_for_one_scaled_frame():
    # the model of the scaled values (x*f + z) with the carried gain and read
    # noise equals the raw model scaled: f**2 * (x/g + rn**2/g**2)
    g, rn, f, z = 1.6, 5.0, 0.8, -30.0
    lv = _levels.Levels(np.array([f]), np.array([z]), None, None)
    g2, r2 = lv.noise(g, rn)
    for x in (100.0, 1000.0, 40000.0):
        assert (x * f + z) / g2 + r2**2 / g2**2 == pytest.approx(f * f * (x / g + rn**2 / g**2))


def test_apply_rounds_once_and_leaves_unchanged_frames_alone():
    lv = _levels.Levels(np.array([1.0, 1 / 3]), np.array([0.0, 0.1]), None, None)
    a = np.array([1.0, 3.0, 7.0], dtype=np.float32)
    b = a.copy()
    lv.apply(0, b)
    assert b.tobytes() == a.tobytes()
    lv.apply(1, b)
    assert b.tobytes() == (a.astype(np.float64) / 3 + 0.1).astype(np.float32).tobytes()
