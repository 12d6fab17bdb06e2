"""slitkit.wavesol.solve on the acceptance sweep's arcs whose detector end
is held by bright lines with an unlisted companion under a line width away
(bench/wavesol_sweep.py): the companions move those centres by 0.3 to 0.6 px,
and a cubic bent onto them was returned 0.1 to 0.23 px off with a stated
uncertainty of a tenth of that."""

import os
import sys

import pytest

from arcs import needs_lists

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))
import wavesol_sweep  # noqa: E402


@needs_lists
@pytest.mark.parametrize(
    "seed, what",
    [
        (139, "He-Ne-Ar, 3072 px: two lines at the blue end widened 6 and 13 %"),
        (1055, "He-Ne-Ar, 2048 px: the first line widened 6 %, 0.63 px off"),
        (1044, "He-Ne-Ar, 3072 px: the last two lines, moved 0.3 and 0.4 px alike, widened 2 and 3 %"),
    ],
)
def test_companions_at_an_end_give_no_wrong_solution(seed, what):
    rec = wavesol_sweep.run_arc(seed)
    assert rec["status"] in ("solved", "refused"), (what, rec)
