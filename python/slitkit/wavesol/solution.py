"""The wavelength solution: :class:`WavelengthSolution`, its FITS header
cards and its JSON file (see :mod:`slitkit.wavesol`)."""

import json
import os

import numpy as np

__all__ = ["WavelengthSolution"]


# --------------------------------------------------------------------------
# The solution


def _horner(coefficients, x):
    y = np.zeros_like(x)
    for c in coefficients[::-1]:
        y = y * x + c
    return y


_LINE_DTYPE = np.dtype([("pixel", "f8"), ("wavelength", "f8"), ("residual", "f8"), ("used", "?")])


class WavelengthSolution:
    """A polynomial wavelength solution and the lines that made it.

    Attributes
    ----------
    coefficients : numpy.ndarray
        Constant term first; wavelength = sum(c[k] * x**k), x in pixels from
        0 (the convention of :func:`slitkit.arclincorr`).
    npix : int
        Number of pixels of the detector.
    rms : float
        RMS of the residuals of the used lines, in the list's units (Å).
    rms_pixels : float
        The same in pixels (each residual over the local dispersion).
    lines : numpy.ndarray
        Structured table, one row per identified line: ``pixel``,
        ``wavelength`` (the list's), ``residual`` (list minus solution, Å) and
        ``used`` (False for a line rejected by the fit).
    search : dict or None
        From :func:`solve`: the grid's ``scores``, ``axes`` (the trial values
        of the zero point, linear and quadratic coefficient), ``best`` (the
        best trial's index), ``cubic``, and the arc's ``arclines``. Not
        stored by :meth:`save` or :meth:`to_header`.
    quality : dict or None
        From :func:`solve`, the figures that show the solution right:
        ``lines_used``, ``identified`` (clean lines paired with the list,
        blends included), ``coverage`` (first and last used pixel),
        ``loo_rms_pixels`` (leave-one-out rms), ``uncertainty_pixels`` and
        ``uncertainty_rms_pixels`` (formal one-sigma error of the wavelength,
        largest and rms across the detector), ``false_match_probability``
        (chance that wrong pairings match as many lines) and ``block_z``
        (worst disagreement of a fifth of the lines with the fit to the
        rest, in standard errors). Stored by :meth:`save`; the header keeps
        the first five.

    Examples
    --------
    A solution is usually :func:`solve`'s; one made from known coefficients
    evaluates and goes to header cards and back the same way:

    >>> from slitkit import wavesol
    >>> sol = wavesol.WavelengthSolution((5000.0, 2.5, 1e-5), npix=400)
    >>> sol([0.0, 100.0])
    array([5000. , 5250.1])
    >>> cards = sol.to_header()
    >>> wavesol.WavelengthSolution.from_header(cards).coefficients
    array([5.0e+03, 2.5e+00, 1.0e-05])
    """

    def __init__(self, coefficients, npix, lines=None, rms=None, rms_pixels=None, search=None, quality=None):
        self.coefficients = np.asarray(coefficients, dtype=np.float64).copy()
        self.npix = int(npix)
        self.lines = (
            np.zeros(0, dtype=_LINE_DTYPE) if lines is None else np.asarray(lines, dtype=_LINE_DTYPE).copy()
        )
        self.search = search
        self.quality = None if quality is None else dict(quality)
        if rms is None:
            rms, rms_pixels = self._rms()
        self.rms = float(rms)
        self.rms_pixels = float(rms_pixels)

    @property
    def order(self):
        return self.coefficients.size - 1

    @property
    def used(self):
        """The table's rows of the lines the fit used."""
        return self.lines[self.lines["used"]]

    @property
    def rejected(self):
        """The table's rows of the lines the fit rejected."""
        return self.lines[~self.lines["used"]]

    def __call__(self, pixels):
        """Wavelengths at pixel positions (float64, Horner's rule)."""
        return _horner(self.coefficients, np.asarray(pixels, dtype=np.float64))

    def dispersion(self, pixels):
        """Wavelength per pixel, dlambda/dx, at pixel positions."""
        deriv = np.polynomial.polynomial.polyder(self.coefficients)
        return _horner(deriv, np.asarray(pixels, dtype=np.float64))

    def _rms(self):
        u = self.used
        if u.size == 0:
            return float("nan"), float("nan")
        r = u["residual"]
        rp = r / np.abs(self.dispersion(u["pixel"]))
        return float(np.sqrt(np.mean(r * r))), float(np.sqrt(np.mean(rp * rp)))

    def __repr__(self):
        c = ", ".join(f"{v:.10g}" for v in self.coefficients)
        return (
            f"WavelengthSolution([{c}], npix={self.npix}, rms={self.rms:.4g} A "
            f"({self.rms_pixels:.3g} px), {self.used.size} lines used, "
            f"{self.rejected.size} rejected)"
        )

    def summary(self):
        """The figures a user judges the solution by, as lines of text."""
        out = [
            f"rms {self.rms:.4g} A = {self.rms_pixels:.3g} px; {self.used.size} lines used, "
            f"{self.rejected.size} rejected"
        ]
        q = self.quality
        if q:
            lo, hi = q["coverage"]
            out.append(
                f"used lines cover pixels {lo:.0f} .. {hi:.0f} of {self.npix}; "
                f"leave-one-out rms {q['loo_rms_pixels']:.3g} px"
            )
            out.append(
                f"formal uncertainty {q['uncertainty_rms_pixels']:.2g} px rms across the "
                f"detector, {q['uncertainty_pixels']:.2g} px at worst; chance of a false "
                f"match {q['false_match_probability']:.1g}"
            )
        return out

    # FITS header cards --------------------------------------------------

    def to_header(self):
        """FITS header cards of the solution, as a dict of keyword ->
        (value, comment), which ``astropy.io.fits.Header.update`` takes.

        Keywords: ``WSORDER`` (degree), ``WSCOEF0`` ... (coefficients,
        constant first, x in pixels from 0), ``WSNPIX``, ``WSRMS`` (Å),
        ``WSRMSPX`` (pixels), ``WSNUSED``, ``WSNREJ``, and for a solution
        with ``quality`` ``WSCOVLO``/``WSCOVHI`` (the pixels the used lines
        cover), ``WSLOORMS`` and ``WSUNCPX`` (pixels). Written to a FITS
        file, a card keeps 14 to 16 significant digits; :meth:`save` keeps
        every bit.
        """
        cards = {"WSORDER": (self.order, "wavelength solution: polynomial degree")}
        for k, c in enumerate(self.coefficients):
            cards[f"WSCOEF{k}"] = (float(c), f"wavelength coefficient of x**{k}, x from 0")
        cards["WSNPIX"] = (self.npix, "pixels of the solved spectrum")
        cards["WSRMS"] = (self.rms, "wavelength solution rms (Angstrom)")
        cards["WSRMSPX"] = (self.rms_pixels, "wavelength solution rms (pixels)")
        cards["WSNUSED"] = (int(self.used.size), "arc lines used in the fit")
        cards["WSNREJ"] = (int(self.rejected.size), "arc lines rejected by the fit")
        q = self.quality
        if q:
            cards["WSCOVLO"] = (float(q["coverage"][0]), "first pixel of the used lines")
            cards["WSCOVHI"] = (float(q["coverage"][1]), "last pixel of the used lines")
            cards["WSLOORMS"] = (float(q["loo_rms_pixels"]), "leave-one-out rms (pixels)")
            cards["WSUNCPX"] = (float(q["uncertainty_pixels"]), "largest formal uncertainty (pixels)")
        return cards

    @classmethod
    def from_header(cls, header):
        """The solution stored by :meth:`to_header` in a header (an astropy
        Header or a dict); the line table is not in the header and comes back
        empty. Raises KeyError naming a missing keyword, slitkit.InputError
        for a degree that is not a whole number from 0 to 20."""

        def get(key):
            try:
                v = header[key]
            except KeyError:
                raise KeyError(f"the header has no {key} card: it holds no wavelength solution") from None
            return v[0] if isinstance(v, tuple) else v

        raw = get("WSORDER")
        try:
            order = int(raw)
            whole = float(raw) == order
        except (TypeError, ValueError):
            whole = False
        if not whole or not 0 <= order <= 20:
            from .._errors import InputError

            raise InputError(
                f"the header's WSORDER card is {raw!r}: the degree of a wavelength "
                f"solution is a whole number from 0 to 20"
            )
        coef = [float(get(f"WSCOEF{k}")) for k in range(order + 1)]
        return cls(coef, int(get("WSNPIX")), rms=float(get("WSRMS")), rms_pixels=float(get("WSRMSPX")))

    # JSON ----------------------------------------------------------------

    def to_dict(self):
        """Everything but the search, in plain Python types."""
        return {
            "coefficients": [float(c) for c in self.coefficients],
            "npix": self.npix,
            "rms": self.rms,
            "rms_pixels": self.rms_pixels,
            "lines": [
                {
                    "pixel": float(r["pixel"]),
                    "wavelength": float(r["wavelength"]),
                    "residual": float(r["residual"]),
                    "used": bool(r["used"]),
                }
                for r in self.lines
            ],
            "quality": self.quality,
        }

    def save(self, path):
        """Writes the solution as JSON (coefficients to the last bit). The
        file is written under a temporary name in the same folder and renamed,
        so no partial file is ever left."""
        from .._output import atomic_output

        with atomic_output(os.fspath(path), overwrite=True) as tmp:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(json.dumps(self.to_dict(), indent=1))

    @classmethod
    def load(cls, path):
        """Reads a solution written by :meth:`save`; a file that is not one
        raises ValueError naming it."""
        path = os.fspath(path)
        with open(path, "r", encoding="utf-8") as f:
            try:
                d = json.load(f)
                rows = [(r["pixel"], r["wavelength"], r["residual"], r["used"]) for r in d["lines"]]
                return cls(
                    d["coefficients"],
                    d["npix"],
                    np.array(rows, dtype=_LINE_DTYPE),
                    d["rms"],
                    d["rms_pixels"],
                    quality=d.get("quality"),
                )
            except (ValueError, KeyError, TypeError) as e:
                raise ValueError(f"{path}: not a wavelength solution ({e})") from None
