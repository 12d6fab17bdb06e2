"""bench/iraf.py: reading an identify database record and evaluating its
dispersion function; the CL check answers in one line either way."""

import os
import sys

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench"))
import iraf  # noqa: E402

RECORD = """# Mon 09:27:42 21-Dec-2026
begin	identify arc - Ap 1
	id	arc
	task	identify
	image	arc - Ap 1
	units	Angstroms
	features	2
	        106.39 3463.89237    3464.14   2.6 1 1 AII(70)
	        2030.65 8424.86369   8424.647   2.6 1 0 AII(15)
	function chebyshev
	order 4
	coefficients	8
		{ftype}
		4.
		100.
		2100.
		5000.
		2500.
		20.
		-0.5
"""


def test_chebyshev_and_legendre_records(tmp_path):
    x = np.array([100.0, 600.0, 1100.0, 2100.0])
    n = (x - 1100.0) / 1000.0
    c = [5000.0, 2500.0, 20.0, -0.5]
    for ftype, ref in ((1, np.polynomial.chebyshev.chebval(n, c)), (2, np.polynomial.legendre.legval(n, c))):
        path = tmp_path / f"id{ftype}"
        # an older record first: the last one is read
        path.write_text(RECORD.format(ftype="2.") + RECORD.format(ftype=f"{ftype}."))
        sol = iraf.read_identify(str(path))
        assert sol.function == iraf.FUNCTIONS[ftype] and sol.order == 4
        assert sol.features.shape == (2, 4) and sol.features[1, 3] == 0.0
        np.testing.assert_allclose(sol(x), ref, rtol=0, atol=1e-9)


def test_spline3_is_continuous_and_reproduces_a_constant(tmp_path):
    # cubic B-spline coefficients all equal give 6 times that value everywhere
    sol = iraf.IdentifySolution("spline3", 3, 1.0, 1001.0, np.full(6, 2.0), np.zeros((0, 4)))
    np.testing.assert_allclose(sol(np.linspace(1, 1001, 101)), 12.0, atol=1e-12)


def test_a_record_without_coefficients_is_an_error(tmp_path):
    path = tmp_path / "idarc"
    path.write_text(RECORD.split("\tcoefficients")[0])
    with pytest.raises(iraf.IrafError, match="no dispersion function"):
        iraf.read_identify(str(path))


def test_available_answers_in_one_line():
    ok, why = iraf.available()
    assert isinstance(ok, bool) and why and "\n" not in why
