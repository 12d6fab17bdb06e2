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
    reason=f"the iraf-noao line lists are not installed ({arc_lamp.LINELISTS})")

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
