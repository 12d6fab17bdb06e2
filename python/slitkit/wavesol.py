"""Wavelength solutions from arc-lamp spectra.

A workflow on top of :func:`slitkit.arclincorr`: read a laboratory line list
(:func:`read_linelist`), find the emission lines of an arc
(:func:`find_lines`), search a grid of trial solutions, identify the lines
and fit a polynomial (:func:`solve`). The result, a
:class:`WavelengthSolution`, evaluates wavelengths, reports its RMS and the
lines it used and rejected, and goes to and from FITS header cards and JSON.
The figures a user checks are drawn by :func:`plot_scores`,
:func:`plot_arc`, :func:`plot_residuals` and :func:`plot_summary`
(matplotlib, imported only when a figure is drawn).

Pixel coordinates are those of :func:`slitkit.arclincorr`: x is the pixel
index counted from 0 (the centre of the first pixel), and the polynomial's
coefficients come constant term first.

Examples
--------
>>> from slitkit import wavesol
>>> lines = wavesol.read_linelist("/usr/lib/iraf/noao/lib/linelists/henear.dat")
>>> sol = wavesol.solve(arc, lines, guess=(3500.0, 1.5, 0.0),
...                     halfwidth=(60.0, 0.05, 2e-6))      # doctest: +SKIP
>>> sol.rms_pixels, len(sol.used)                          # doctest: +SKIP
"""

import json
import os
from dataclasses import dataclass

import numpy as np

from ._arclincorr import arclincorr

__all__ = [
    "LineList",
    "ArcLines",
    "WavelengthSolution",
    "read_linelist",
    "find_lines",
    "solve",
    "plot_scores",
    "plot_arc",
    "plot_residuals",
    "plot_summary",
]

_FWHM_PER_SIGMA = 2.0 * np.sqrt(2.0 * np.log(2.0))


# --------------------------------------------------------------------------
# Line lists


@dataclass
class LineList:
    """Wavelengths of a laboratory line list, sorted ascending, with the text
    after the wavelength on each line (``""`` where there is none)."""

    wavelengths: np.ndarray
    labels: list
    path: str = ""

    def __len__(self):
        return self.wavelengths.size

    def __array__(self, dtype=None):
        return self.wavelengths if dtype is None else self.wavelengths.astype(dtype)


def read_linelist(path):
    """Reads a line list: one line per row, the wavelength first.

    Each row holds a wavelength, optionally followed by a label (element,
    multiplet, remarks). Everything after ``#`` is a comment; blank rows are
    skipped.

    Parameters
    ----------
    path : str or os.PathLike
        The text file.

    Returns
    -------
    LineList
        ``wavelengths`` as a sorted float64 array and ``labels`` in the same
        order. ``numpy.asarray(result)`` gives the wavelengths.

    Raises
    ------
    OSError
        The file cannot be read.
    ValueError
        A row's first field is not a finite number (the message names the
        file and the row number), or the file holds no line.
    """
    path = os.fspath(path)
    waves, labels = [], []
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        for number, row in enumerate(f, start=1):
            text = row.split("#", 1)[0].strip()
            if not text:
                continue
            fields = text.split(None, 1)
            try:
                w = float(fields[0])
            except ValueError:
                w = float("nan")
            if not np.isfinite(w):
                raise ValueError(f"{path}, line {number}: {fields[0]!r} is not a wavelength")
            waves.append(w)
            labels.append(fields[1].strip() if len(fields) > 1 else "")
    if not waves:
        raise ValueError(f"{path}: no line in the list")
    waves = np.asarray(waves, dtype=np.float64)
    order = np.argsort(waves, kind="stable")
    return LineList(waves[order], [labels[i] for i in order], path)


# --------------------------------------------------------------------------
# Line finding


@dataclass
class ArcLines:
    """Emission lines found in an arc spectrum.

    Attributes
    ----------
    center : numpy.ndarray
        Sub-pixel centre of each line (x from 0), ascending.
    error : numpy.ndarray
        One-sigma uncertainty of each centre, in pixels.
    peak : numpy.ndarray
        Peak height above the background.
    fwhm : numpy.ndarray
        Fitted full width at half maximum, in pixels.
    saturated, blended : numpy.ndarray of bool
        The peak reaches the saturation level (or has a clipped, flat top);
        the peak is wider than the arc's lines or has another peak within its
        fitting window.
    npix : int
        Number of pixels of the spectrum.
    noise : float
        The robust noise estimate per pixel.
    spectrum : numpy.ndarray or None
        The 1-d spectrum the lines were found in.
    """

    center: np.ndarray
    error: np.ndarray
    peak: np.ndarray
    fwhm: np.ndarray
    saturated: np.ndarray
    blended: np.ndarray
    npix: int
    noise: float
    spectrum: np.ndarray = None

    def __len__(self):
        return self.center.size

    @property
    def clean(self):
        """Boolean array: the lines neither saturated nor blended."""
        return ~(self.saturated | self.blended)

    def _subset(self, keep):
        return ArcLines(self.center[keep], self.error[keep], self.peak[keep], self.fwhm[keep],
                        self.saturated[keep], self.blended[keep], self.npix, self.noise,
                        self.spectrum)


def _spectrum_1d(spectrum, rows):
    """The 1-d arc: the spectrum itself, or the median over rows of a 2-d
    frame (``img[row, col]``, wavelength along the columns)."""
    a = np.asarray(spectrum, dtype=np.float64)
    if a.ndim == 1:
        if rows is not None:
            raise ValueError("rows= applies to a 2-d arc frame, but the spectrum is 1-d")
        return a
    if a.ndim != 2:
        raise ValueError(f"the arc must be a 1-d spectrum or a 2-d frame, got {a.ndim} dimensions")
    nrow = a.shape[0]
    if rows is None:
        lo, hi = nrow // 2 - max(1, nrow // 10), nrow // 2 + max(1, nrow // 10)
        lo, hi = max(lo, 0), min(max(hi, lo + 1), nrow)
    else:
        lo, hi = rows
        if not (0 <= lo < hi <= nrow):
            raise ValueError(f"rows {lo}:{hi} are not inside the frame's {nrow} rows")
    return np.median(a[lo:hi], axis=0)


def _background(arcflux, block):
    """A smooth background: the 30th percentile of blocks of pixels,
    interpolated linearly between the blocks' centres."""
    n = arcflux.size
    nb = max(1, n // block)
    edges = np.linspace(0, n, nb + 1).astype(int)
    centres = 0.5 * (edges[:-1] + edges[1:] - 1)
    levels = np.array([np.percentile(arcflux[a:b], 30) for a, b in zip(edges[:-1], edges[1:])])
    return np.interp(np.arange(n), centres, levels)


def _mad_sigma(d):
    return 1.4826 * float(np.median(np.abs(d - np.median(d)))) / np.sqrt(2.0)


def _noise(net, off, grow):
    """Noise per pixel from the differences of neighbouring pixels off the
    lines; the lines (above 2.5 sigma, widened by `grow` pixels) are found
    and set aside three times over."""
    sigma = _mad_sigma(np.diff(net))
    kernel = np.ones(2 * grow + 1)
    for _ in range(3):
        off = np.convolve(net > 2.5 * sigma, kernel, mode="same") == 0
        pair = off[1:] & off[:-1]
        if pair.sum() < 16:
            break
        sigma = _mad_sigma(np.diff(net)[pair])
    return sigma


def _normal_equations(x, y, w, b, a, c, s):
    """Residuals and weighted normal equations (J^T W J, J^T W r) of the
    model b + a*exp(-(x-c)^2/(2 s^2)) for every peak (one per row)."""
    u = (x - c[:, None]) / s[:, None]
    g = np.exp(-0.5 * u * u)
    r = y - (b[:, None] + a[:, None] * g)
    jac = np.stack([np.ones_like(g), g, a[:, None] * g * u / s[:, None],
                    a[:, None] * g * u * u / s[:, None]], axis=2)
    jw = jac * w[:, :, None]
    return r, np.einsum("pik,pil->pkl", jw, jac), np.einsum("pik,pi->pk", jw, r)


def _fit_gaussians(arcflux, peaks, half, sigma0, satlevel):
    """Fits b + a*exp(-(x-c)^2/(2 s^2)) around every peak at once (damped
    Gauss-Newton); pixels at or above satlevel get no weight. Returns
    (c, err_c, a, s, ok)."""
    n = arcflux.size
    off = np.arange(-half, half + 1)
    idx = np.clip(peaks[:, None] + off[None, :], 0, n - 1)
    x = idx.astype(np.float64)
    y = arcflux[idx]
    w = np.ones_like(y)
    if satlevel is not None:
        w[y >= satlevel] = 0.0
    w[(peaks[:, None] + off[None, :] < 0) | (peaks[:, None] + off[None, :] >= n)] = 0.0
    b = np.min(y, axis=1)
    a = arcflux[peaks] - b
    c = peaks.astype(np.float64)
    s = np.full(peaks.size, sigma0)
    lam = np.full(peaks.size, 1e-3)
    for _ in range(30):
        r, jtj, jtr = _normal_equations(x, y, w, b, a, c, s)
        damp = jtj + lam[:, None, None] * np.einsum("pkk->pk", jtj)[:, :, None] * np.eye(4)
        try:
            step = np.linalg.solve(damp, jtr[:, :, None])[:, :, 0]
        except np.linalg.LinAlgError:
            step = np.zeros_like(jtr)
            for p in range(peaks.size):
                try:
                    step[p] = np.linalg.solve(damp[p], jtr[p])
                except np.linalg.LinAlgError:
                    pass
        step[:, 2] = np.clip(step[:, 2], -1.0, 1.0)
        step[:, 3] = np.clip(step[:, 3], -0.5 * s, 0.5 * s)
        b, a, c, s = b + step[:, 0], a + step[:, 1], c + step[:, 2], np.abs(s + step[:, 3])
        if np.all(np.abs(step[:, 2]) < 1e-6):
            break
    r, jtj, _ = _normal_equations(x, y, w, b, a, c, s)
    dof = np.maximum(w.sum(axis=1) - 4.0, 1.0)
    var = (w * r * r).sum(axis=1) / dof
    err = np.full(peaks.size, np.inf)
    ok = np.isfinite(c) & np.isfinite(s) & (a > 0) & (np.abs(c - peaks) < 1.5) & (s > 0.2)
    for p in np.nonzero(ok)[0]:
        try:
            cov = np.linalg.inv(jtj[p])
            err[p] = np.sqrt(max(cov[2, 2] * var[p], 0.0))
        except np.linalg.LinAlgError:
            ok[p] = False
    ok &= np.isfinite(err)
    return c, err, a, s, ok


def find_lines(spectrum, *, nsigma=5.0, fwhm=None, saturation=None, rows=None):
    """Finds the emission lines of an arc spectrum.

    A smooth background (the 30th percentile of blocks of 96 pixels, or of
    32 line widths when ``fwhm`` is given) is subtracted; the noise is estimated robustly from the pixel-to-pixel
    differences (1.4826 times their median absolute deviation, over the square
    root of 2), three times over, each time leaving out the pixels within a
    line width of one above 2.5 times the noise, so lines do not inflate it.
    Every local maximum higher than ``nsigma`` times the noise above the
    background is a line, unless a higher one lies within half a line width.
    Its centre comes from a least-squares fit of a Gaussian plus a constant
    over about three line widths, and its uncertainty from that fit's
    covariance scaled by the residuals.

    A line is flagged ``saturated`` when its peak reaches ``saturation`` (or,
    without it, when two or more of its core pixels share the spectrum's
    largest value: a clipped top); saturated pixels carry no weight in its
    fit. It is flagged ``blended`` when another peak lies within its fitting
    window, or when it is significantly wider than the median line (by more
    than 15 % and three times its width's uncertainty).

    Parameters
    ----------
    spectrum : array_like
        A 1-d arc spectrum, or a 2-d rectified arc frame ``img[row, col]``
        with the wavelength along the columns, of which the median of
        ``rows`` is taken.
    nsigma : float, optional
        Detection threshold in units of the noise (default 5).
    fwhm : float, optional
        Line width in pixels; estimated from the brightest lines if omitted.
    saturation : float, optional
        The level at which the detector saturates.
    rows : (int, int), optional
        Rows ``A:B`` of a 2-d frame; by default the central fifth.

    Returns
    -------
    ArcLines
    """
    arcflux = _spectrum_1d(spectrum, rows)
    n = arcflux.size
    if n < 16:
        raise ValueError(f"the spectrum has {n} pixels; at least 16 are needed")
    if not np.all(np.isfinite(arcflux)):
        raise ValueError("the spectrum holds values that are not finite")
    bg = _background(arcflux, 96 if fwhm is None else max(32, int(32 * fwhm)))
    noise = _noise(arcflux - bg, np.ones(n, dtype=bool), 3 if fwhm is None else int(np.ceil(fwhm)))
    noise = max(noise, 1e-12 * max(1.0, float(np.max(np.abs(arcflux)))))
    net = arcflux - bg
    inner = np.arange(1, n - 1)
    cand = inner[(arcflux[1:-1] > arcflux[:-2]) & (arcflux[1:-1] >= arcflux[2:]) & (net[1:-1] > nsigma * noise)]
    empty = np.zeros(0)
    none = ArcLines(empty, empty, empty, empty, empty.astype(bool), empty.astype(bool), n, noise,
                    arcflux)
    if cand.size == 0:
        return none
    if fwhm is None:
        bright = cand[np.argsort(net[cand])[::-1][:25]]
        widths = []
        for p in bright:
            half = net[p] / 2.0
            lo = p
            while lo > 0 and net[lo] > half:
                lo -= 1
            hi = p
            while hi < n - 1 and net[hi] > half:
                hi += 1
            # linear interpolation at both half-maximum crossings
            xl = lo + (half - net[lo]) / (net[lo + 1] - net[lo]) if net[lo + 1] != net[lo] else lo
            xh = hi - (half - net[hi]) / (net[hi - 1] - net[hi]) if net[hi - 1] != net[hi] else hi
            widths.append(xh - xl)
        fwhm = float(np.clip(np.median(widths), 1.0, n / 8.0))
    minsep = max(1.0, 0.5 * fwhm)
    # the highest maxima first; a maximum closer than minsep to one kept is dropped
    reach = int(np.ceil(minsep)) - 1
    taken = np.zeros(n, dtype=bool)
    keep = []
    for p in cand[np.argsort(net[cand], kind="stable")[::-1]]:
        if not taken[max(0, p - reach):p + reach + 1].any():
            keep.append(p)
            taken[p] = True
    peaks = np.sort(np.asarray(keep, dtype=np.int64))
    half = max(3, int(np.ceil(1.3 * fwhm)))
    top = float(np.max(arcflux))
    sat = np.zeros(peaks.size, dtype=bool)
    if saturation is not None:
        satlevel = float(saturation)
        sat = arcflux[peaks] >= satlevel
    else:
        core = np.clip(peaks[:, None] + np.arange(-1, 2)[None, :], 0, n - 1)
        sat = (arcflux[core] == top).sum(axis=1) >= 2
        satlevel = top if sat.any() else None
    c, err, a, s, ok = _fit_gaussians(arcflux, peaks, half, fwhm / _FWHM_PER_SIGMA, satlevel)
    ok &= (c > -0.5) & (c < n - 0.5)
    peaks, c, err, a, s, sat = peaks[ok], c[ok], err[ok], a[ok], s[ok], sat[ok]
    if peaks.size == 0:
        return none
    gap = np.diff(peaks)
    crowded = np.zeros(peaks.size, dtype=bool)
    crowded[1:] |= gap <= half
    crowded[:-1] |= gap <= half
    smed = float(np.median(s[~sat])) if (~sat).any() else float(np.median(s))
    # uncertainty of a fitted width: about that of the centre times sqrt(2)
    wide = (s - smed) > np.maximum(0.15 * smed, 3.0 * np.sqrt(2.0) * err)
    order = np.argsort(c)
    return ArcLines(c[order], err[order], a[order], (s * _FWHM_PER_SIGMA)[order], sat[order],
                    (crowded | (wide & ~sat))[order], n, float(noise), arcflux)


# --------------------------------------------------------------------------
# The solution


def _horner(coefficients, x):
    y = np.zeros_like(x)
    for c in coefficients[::-1]:
        y = y * x + c
    return y


_LINE_DTYPE = np.dtype([("pixel", "f8"), ("wavelength", "f8"), ("residual", "f8"),
                        ("used", "?")])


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
    """

    def __init__(self, coefficients, npix, lines=None, rms=None, rms_pixels=None, search=None):
        self.coefficients = np.asarray(coefficients, dtype=np.float64).copy()
        self.npix = int(npix)
        self.lines = (np.zeros(0, dtype=_LINE_DTYPE) if lines is None
                      else np.asarray(lines, dtype=_LINE_DTYPE).copy())
        self.search = search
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
        return (f"WavelengthSolution([{c}], npix={self.npix}, rms={self.rms:.4g} A "
                f"({self.rms_pixels:.3g} px), {self.used.size} lines used, "
                f"{self.rejected.size} rejected)")

    # FITS header cards --------------------------------------------------

    def to_header(self):
        """FITS header cards of the solution, as a dict of keyword ->
        (value, comment), which ``astropy.io.fits.Header.update`` takes.

        Keywords: ``WSORDER`` (degree), ``WSCOEF0`` ... (coefficients,
        constant first, x in pixels from 0), ``WSNPIX``, ``WSRMS`` (Å),
        ``WSRMSPX`` (pixels), ``WSNUSED``, ``WSNREJ``. Written to a FITS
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
        return cards

    @classmethod
    def from_header(cls, header):
        """The solution stored by :meth:`to_header` in a header (an astropy
        Header or a dict); the line table is not in the header and comes back
        empty. Raises KeyError naming a missing keyword."""
        def get(key):
            try:
                v = header[key]
            except KeyError:
                raise KeyError(f"the header has no {key} card: it holds no wavelength solution") from None
            return v[0] if isinstance(v, tuple) else v
        order = int(get("WSORDER"))
        coef = [float(get(f"WSCOEF{k}")) for k in range(order + 1)]
        return cls(coef, int(get("WSNPIX")), rms=float(get("WSRMS")),
                   rms_pixels=float(get("WSRMSPX")))

    # JSON ----------------------------------------------------------------

    def to_dict(self):
        """Everything but the search, in plain Python types."""
        return {
            "coefficients": [float(c) for c in self.coefficients],
            "npix": self.npix,
            "rms": self.rms,
            "rms_pixels": self.rms_pixels,
            "lines": [{"pixel": float(r["pixel"]), "wavelength": float(r["wavelength"]),
                       "residual": float(r["residual"]), "used": bool(r["used"])}
                      for r in self.lines],
        }

    def save(self, path):
        """Writes the solution as JSON (coefficients to the last bit). The
        file is written under a temporary name in the same folder and renamed,
        so no partial file is ever left."""
        from ._output import atomic_output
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
                rows = [(r["pixel"], r["wavelength"], r["residual"], r["used"])
                        for r in d["lines"]]
                return cls(d["coefficients"], d["npix"], np.array(rows, dtype=_LINE_DTYPE),
                           d["rms"], d["rms_pixels"])
            except (ValueError, KeyError, TypeError) as e:
                raise ValueError(f"{path}: not a wavelength solution ({e})") from None


# --------------------------------------------------------------------------
# Solving


def _grid_axes(bounds, grid):
    """Trial values of each searched coefficient, formed as arclincorr forms
    them: (index * (second - first)) / count + first."""
    return [(np.arange(n) * (bounds[2 * a + 1] - bounds[2 * a])) / n + bounds[2 * a]
            for a, n in enumerate(grid)]


def _scores(centres, model, npix, grid, bounds, cubic, threads):
    g = list(bounds) + [float(cubic), float(cubic)]
    return arclincorr(centres, model, npix, tuple(grid), g, threads=threads)


def _isolated(waves, disp, minsep_px):
    """Mask of the list lines with no other list line within minsep_px."""
    sep = np.full(waves.size, np.inf)
    if waves.size > 1:
        d = np.diff(waves) / disp
        sep[1:] = d
        sep[:-1] = np.minimum(sep[:-1], d)
    return sep >= minsep_px, sep


def _model_lines(waves, coef, npix, fwhm, cap):
    """The list lines passed to the grid search (see solve)."""
    x = np.array([0.0, npix])
    lo, hi = np.sort(_horner(coef, x))
    disp = abs(hi - lo) / npix
    margin = 0.02 * (hi - lo)
    w = waves[(waves > lo + margin) & (waves < hi - margin)]
    ok, sep = _isolated(w, disp, 2.0 * fwhm)
    w, sep = w[ok], sep[ok]
    if w.size > cap:
        # the most isolated line of each of `cap` equal stretches of the span
        bins = np.minimum(((w - lo) / (hi - lo) * cap).astype(int), cap - 1)
        pick = []
        for b in np.unique(bins):
            members = np.nonzero(bins == b)[0]
            pick.append(members[np.argmax(sep[members])])
        w = w[np.sort(pick)]
    return w


def _local_minima(scores, count):
    """Indices of up to `count` local minima of the valid scores, best first
    (NaN and -0 mark trials with fewer than two model lines in their span)."""
    valid = np.isfinite(scores) & ~((scores == 0) & np.signbit(scores))
    s = np.where(valid, scores.astype(np.float64), np.inf)
    pad = np.pad(s, 1, mode="constant", constant_values=np.inf)
    nb = np.full(s.shape, np.inf)
    sh = s.shape
    for di in (0, 1, 2):
        for dj in (0, 1, 2):
            for dk in (0, 1, 2):
                if (di, dj, dk) != (1, 1, 1):
                    nb = np.minimum(nb, pad[di:di + sh[0], dj:dj + sh[1], dk:dk + sh[2]])
    minima = np.nonzero(valid & (s <= nb))
    order = np.argsort(s[minima], kind="stable")[:count]
    return [tuple(int(m[o]) for m in minima) for o in order]


def _match(x, lam, waves, usable, tol_px, disp):
    """Pairs (arc index, list index): each arc line with its nearest usable
    list line within tol_px pixels, each list line kept for its closest arc
    line only."""
    wu = waves[usable]
    iu = np.nonzero(usable)[0]
    if wu.size == 0 or x.size == 0:
        return np.zeros(0, int), np.zeros(0, int)
    k = np.clip(np.searchsorted(wu, lam), 1, max(wu.size - 1, 1))
    if wu.size == 1:
        near = np.zeros(lam.size, int)
    else:
        near = np.where(np.abs(wu[k - 1] - lam) <= np.abs(wu[k] - lam), k - 1, k)
    dpx = np.abs(wu[near] - lam) / np.abs(disp)
    cand = np.nonzero(dpx < tol_px)[0]
    best = {}
    for a in cand[np.argsort(dpx[cand], kind="stable")]:
        best.setdefault(int(near[a]), int(a))
    arc = np.array(sorted(best.values()), dtype=int)
    lst = iu[near[arc]]
    return arc, lst


def _fit(x, y, err, degree, npix, fixed=None, nsigma=3.0, maxiter=10):
    """Weighted least squares polynomial, with iterative rejection of
    residuals beyond nsigma robust sigmas. x is scaled to [0, 1] for the
    solve. With fixed = (power, value) that term is held. Returns
    (coefficients in x, mask of the points the coefficients were fitted to)."""
    scale = float(npix)
    t = x / scale
    w = 1.0 / err
    used = np.ones(x.size, dtype=bool)
    powers = [p for p in range(degree + 1) if fixed is None or p != fixed[0]]
    target = y - (fixed[1] * x ** fixed[0] if fixed is not None else 0.0)
    coef, fitted = None, used
    for _ in range(maxiter):
        if used.sum() < len(powers):
            break
        fitted = used
        a = t[used, None] ** np.array(powers)[None, :]
        sol, *_ = np.linalg.lstsq(a * w[used, None], target[used] * w[used], rcond=None)
        full = np.zeros(max(degree, fixed[0] if fixed else 0) + 1)
        for p, v in zip(powers, sol):
            full[p] = v / scale ** p
        if fixed is not None:
            full[fixed[0]] = fixed[1]
        coef = full
        r = (y - _horner(coef, x)) * w
        ru = r[used]
        sigma = max(1.4826 * float(np.median(np.abs(ru - np.median(ru)))), 1.0)
        new = np.abs(r) <= nsigma * sigma
        if np.array_equal(new, used) or new.sum() < len(powers):
            break
        used = new
    return coef, fitted


def _zoom(start, steps, centres, model, npix, cubic, threads, rounds=2, shrink=2):
    """Follows the score from a grid node to its minimum on finer grids:
    each round scores +-2 steps around the best trial so far with steps
    `shrink` times smaller."""
    best = [float(v) for v in start]
    steps = list(steps)
    for _ in range(rounds):
        size = (4 * shrink + 1, 4 * shrink + 1, 2 * shrink + 1)
        bounds = []
        for a in range(3):
            # the trial values are best - 2*step + i*step/shrink, i = 0 .. size-1
            lo = best[a] - (size[a] // 2) * steps[a] / shrink
            bounds += [lo, lo + steps[a] / shrink * size[a]]
        s = _scores(centres, model, npix, size, bounds, cubic, threads)
        idx = _local_minima(s, 1)
        if not idx:
            break
        axes = _grid_axes(bounds, size)
        best = [float(axes[a][idx[0][a]]) for a in range(3)]
        steps = [st / shrink for st in steps]
    return best


def _refine(start, arclines, waves, npix, order, tolerance, fwhm, nsigma):
    """From a trial solution: identify, fit, and identify again with a
    shrinking tolerance. Returns (coefficients, arc index, list index, used)
    or None."""
    clean = arclines.clean
    x = arclines.center[clean]
    err = np.hypot(arclines.error[clean], 0.03)
    coef = np.asarray(start, dtype=np.float64)
    result = None
    for stage, tol in enumerate((5.0, 3.0, 1.5, tolerance)):
        tol = max(tol, tolerance)
        lam = _horner(coef, x)
        disp = _horner(np.polynomial.polynomial.polyder(coef), x)
        mean_disp = abs(_horner(coef, np.array([float(npix)]))[0] - coef[0]) / npix
        usable, _ = _isolated(waves, mean_disp, 1.5 * fwhm)
        ia, il = _match(x, lam, waves, usable, tol, disp)
        # the first two fits hold the cubic term (as the grid did)
        fixed = (3, float(coef[3])) if stage < 2 and order >= 3 and coef.size > 3 else None
        degree = 3 if fixed is not None else order
        nfree = degree + 1 - (fixed is not None)
        if ia.size < nfree + 1:
            return result
        new, used = _fit(x[ia], waves[il], err[ia] * np.abs(disp[ia]), degree, npix, fixed,
                         nsigma=nsigma)
        if new is None:
            return result
        coef = new
        result = (coef, np.nonzero(clean)[0][ia], il, used)
    return result


def solve(arc, lines, guess, halfwidth, *, grid=(64, 64, 16), order=3, cubic=0.0, threads=1,
          npix=None, tolerance=1.0, nsigma=3.0, candidates=20, min_fraction=0.4):
    """Finds the wavelength solution of an arc.

    1. Lines: ``arc`` is a 1-d spectrum (or a 2-d frame, see
       :func:`find_lines`), whose lines are found with :func:`find_lines`; an
       :class:`ArcLines` from it; or an array of line centres in pixels, in
       which case ``npix`` must be given (each centre is then taken as
       0.05 pixel uncertain, and the lines as 2.5 pixels wide).
    2. Grid search: :func:`slitkit.arclincorr` scores ``grid`` trials over
       ``guess ± halfwidth`` (zero point, linear and quadratic coefficient;
       the cubic term held at ``cubic``), on ``threads`` threads. It charges
       every model line inside a trial's span with the squared distance to
       the nearest arc line, so list lines the arc does not show (too faint,
       blended) would swamp the score. Two choices keep them from it:

       - the arc lines passed are every detected line plus a comb of
         positions ``max(8, 3 * fwhm)`` pixels apart across the detector, so
         no model line is ever farther than half that from an arc line: a
         missing line costs a bounded amount, and the score measures the
         share of model lines that have a detected partner;
       - the model lines are the list lines inside the guess's span, less 2 %
         at each end, with no other list line within two line widths (a
         blend shows as one peak at neither wavelength), thinned, when more
         than 100 remain, to the most isolated line of each of 100 equal
         stretches of the span, which also bounds the work per trial.
    3. Identification: each of the ``candidates`` best local minima of the
       grid is followed to its minimum on two finer grids (+-2 steps, steps
       halved each time); from there each clean detected line (neither
       saturated nor blended) is paired with the nearest list line within a
       tolerance, each list line with at most one detected line (the
       closest), list lines closer than 1.5 line widths to another being
       skipped as unresolved; a fit and a new identification follow with
       the tolerance shrinking from 5 pixels to ``tolerance``. The first two
       fits hold the cubic term. The candidate identifying the most lines
       (then the smallest RMS) wins: the best grid node alone may lie
       several steps from the truth along the valley of correlated
       coefficients.
    4. Fit: weighted least squares of degree ``order`` (weights from the
       centres' uncertainties, with 0.03 pixel added in quadrature), rejecting
       lines beyond ``nsigma`` robust standard deviations, repeatedly.

    Parameters
    ----------
    arc : array_like or ArcLines
        The arc spectrum, its found lines, or line centres (pixels).
    lines : array_like or LineList
        Laboratory wavelengths.
    guess, halfwidth : sequence of 3 float
        Centre and half-width of the search in the zero point (wavelength at
        x = 0), the linear coefficient (per pixel) and the quadratic
        coefficient. A negative linear coefficient is a spectrum whose
        wavelength falls with x.
    grid : sequence of 3 int
        Trials along each coefficient (default 64 x 64 x 16).
    order : int
        Degree of the fitted polynomial (at least 1; default 3).
    cubic : float
        Cubic coefficient held during the search.
    threads : int
        Threads for the grid search.
    npix : int, optional
        Pixels of the spectrum, required when ``arc`` is an array of centres.
    tolerance : float
        Final identification tolerance, pixels (default 1).
    nsigma : float
        Rejection threshold of the fit (default 3).
    candidates : int
        Local minima of the grid followed and refined (default 20).
    min_fraction : float
        Fewest clean detected lines inside the solution's span that must be
        identified, as a fraction (default 0.4).

    Returns
    -------
    WavelengthSolution

    Raises
    ------
    ValueError
        Bad arguments; fewer than ``order + 2`` lines identified (the message
        says how many lines were found and matched); fewer than
        ``min_fraction`` of the lines identified, or a solution outside the
        search range (more than one grid step beyond a bound of a coefficient
        with a non-zero half-width): the range does
        not hold the arc's solution.
    """
    order = int(order)
    if order < 1:
        raise ValueError(f"order must be at least 1, got {order}")
    guess = [float(v) for v in guess]
    halfwidth = [abs(float(v)) for v in halfwidth]
    if len(guess) != 3 or len(halfwidth) != 3:
        raise ValueError("guess and halfwidth each take 3 values: zero point, linear, quadratic")
    grid = tuple(int(n) for n in grid)
    if len(grid) != 3 or min(grid) < 1:
        raise ValueError(f"grid must hold 3 positive counts, got {grid}")
    if isinstance(arc, ArcLines):
        arclines = arc
    else:
        a = np.asarray(arc, dtype=np.float64)
        if npix is not None:
            if a.ndim != 1:
                raise ValueError("with npix=, arc must be a 1-d array of line centres")
            c = np.sort(a)
            z = np.zeros(c.size)
            arclines = ArcLines(c, z + 0.05, z + 1.0, z + 2.5, z.astype(bool), z.astype(bool),
                                int(npix), float("nan"))
        else:
            arclines = find_lines(a)
    n = int(arclines.npix)
    if npix is not None and int(npix) != n:
        raise ValueError(f"npix={npix} differs from the arc's {n} pixels")
    waves = np.asarray(lines, dtype=np.float64)
    if waves.ndim != 1 or waves.size < 2:
        raise ValueError("lines must be a 1-d list of at least 2 wavelengths")
    waves = np.sort(waves)
    found = len(arclines)
    if found < order + 2:
        raise ValueError(f"{found} lines found in the arc; a fit of degree {order} needs at "
                         f"least {order + 2}")
    fwhm = float(np.median(arclines.fwhm)) if found else 2.5
    fwhm = fwhm if np.isfinite(fwhm) and fwhm > 0 else 2.5

    bounds = []
    for g, h in zip(guess, halfwidth):
        bounds += [g - h, g + h]
    center_coef = np.array(guess + [float(cubic)])
    model = _model_lines(waves, center_coef, n, fwhm, 100)
    if model.size < 2:
        raise ValueError(f"only {model.size} list lines lie inside the guessed span "
                         f"{guess[0]:.6g} .. {float(_horner(center_coef, np.array([n]))[0]):.6g}")
    # The arc lines passed to the search: every detected line, plus a comb of
    # positions `spacing` pixels apart that caps each model line's charge
    # (see the docstring).
    spacing = max(8.0, 3.0 * fwhm)
    comb = np.arange(-spacing, n + spacing, spacing) + 0.5 * spacing
    centres = np.sort(np.concatenate([arclines.center, comb]))
    scores = _scores(centres, model, n, grid, bounds, cubic, threads)
    axes = _grid_axes(bounds, grid)
    minima = _local_minima(scores, max(1, int(candidates)))
    if not minima:
        raise ValueError("no trial of the grid has two model lines in its span")

    steps = [2.0 * h / g for h, g in zip(halfwidth, grid)]

    def refine(idx):
        start = _zoom([axes[a][idx[a]] for a in range(3)], steps, centres, model, n, cubic,
                      threads)
        start.append(float(cubic))
        return _refine(start, arclines, waves, n, order, float(tolerance), fwhm, float(nsigma))

    refined = [refine(idx) for idx in minima]
    best = None
    for idx, r in zip(minima, refined):
        if r is None:
            continue
        coef, ia, il, used = r
        rr = waves[il][used] - _horner(coef, arclines.center[ia][used])
        key = (int(used.sum()), -float(np.sqrt(np.mean(rr * rr))) if rr.size else 0.0)
        if best is None or key > best[0]:
            best = (key, idx, r)
    search = {"scores": scores, "axes": axes, "best": minima[0], "cubic": float(cubic),
              "model": model, "comb": comb, "arclines": arclines}
    clean = int(np.count_nonzero(arclines.clean))
    if best is None or best[0][0] < order + 2:
        got = 0 if best is None else best[0][0]
        raise ValueError(f"{found} lines found in the arc ({clean} clean), {got} identified "
                         f"with list lines; a fit of degree {order} needs at least {order + 2}")
    _, idx, (coef, ia, il, used) = best
    search["refined_from"] = idx
    x = arclines.center[ia]
    rows = np.zeros(ia.size, dtype=_LINE_DTYPE)
    rows["pixel"], rows["wavelength"] = x, waves[il]
    rows["residual"] = waves[il] - _horner(coef, x)
    rows["used"] = used
    sol = WavelengthSolution(coef, n, rows, search=search)

    # Was the solution in the range searched? Its zero point, linear and
    # quadratic terms with the cubic held (a least-squares fit over the
    # detector), against the bounds widened by one step.
    xs = np.linspace(0.0, n, 65)
    proj, _ = _fit(xs, sol(xs), np.ones(xs.size), 3, n, fixed=(3, float(cubic)), maxiter=1)
    for a, name in enumerate(("zero point", "linear coefficient", "quadratic coefficient")):
        if halfwidth[a] == 0.0:
            continue  # a coefficient held, not searched
        step = 2.0 * halfwidth[a] / grid[a]
        if not (guess[a] - halfwidth[a] - step <= proj[a] <= guess[a] + halfwidth[a] + step):
            hint = (f", or a polynomial of degree {order} cannot follow the arc" if order < 3
                    else "")
            raise ValueError(f"the best solution found has its {name} at {proj[a]:.6g}, outside "
                             f"the search range {guess[a]:.6g} +- {halfwidth[a]:.6g}: the range "
                             f"does not hold the arc's solution{hint} ({int(used.sum())} lines "
                             f"matched)")
    lam = sol(arclines.center[arclines.clean])
    lo, hi = min(sol(0.0), sol(float(n))), max(sol(0.0), sol(float(n)))
    span = (lam > lo) & (lam < hi) & (lam > waves[0]) & (lam < waves[-1])
    ninside = int(np.count_nonzero(span))
    if used.sum() < min_fraction * ninside:
        raise ValueError(f"only {int(used.sum())} of {ninside} clean arc lines are identified "
                         f"with list lines: the search range does not seem to hold the arc's "
                         f"solution")
    return sol


# --------------------------------------------------------------------------
# Figures


def _figure(ax, size):
    """(figure, axes): a new Agg figure when ax is None."""
    if ax is not None:
        return ax.figure, ax
    from matplotlib.figure import Figure
    fig = Figure(figsize=size, layout="constrained")
    return fig, fig.add_subplot()


def plot_scores(solution, ax=None):
    """The score surface of the grid search at the best trial's quadratic
    coefficient (zero point across, linear coefficient up), with the best
    trial and the refined solution marked. Returns the figure."""
    s = solution.search
    if s is None:
        raise ValueError("the solution carries no grid search (it was loaded, not solved)")
    fig, ax = _figure(ax, (6, 4.5))
    i, j, k = s["best"]
    z, d = s["axes"][0], s["axes"][1]
    sl = np.array(s["scores"][:, :, k], dtype=np.float64)
    sl[~np.isfinite(sl) | ((sl == 0) & np.signbit(sl))] = np.nan
    im = ax.imshow(np.log10(np.maximum(sl.T, 1e-6)), origin="lower", aspect="auto",
                   extent=(z[0], z[-1], d[0], d[-1]), cmap="viridis")
    fig.colorbar(im, ax=ax, label="log10 score")
    ax.plot([z[i]], [d[j]], "o", mfc="none", mec="red", ms=10, label="best trial")
    xs = np.linspace(0.0, solution.npix, 65)
    proj, _ = _fit(xs, solution(xs), np.ones(xs.size), 3, solution.npix,
                   fixed=(3, s["cubic"]), maxiter=1)
    ax.plot([proj[0]], [proj[1]], "+", color="white", ms=12, mew=2, label="refined solution")
    ax.set_xlabel("zero point (wavelength at x = 0)")
    ax.set_ylabel("linear coefficient (per pixel)")
    ax.set_title(f"grid scores at quadratic = {s['axes'][2][k]:.4g}")
    ax.legend(loc="upper right", fontsize="small")
    return fig


def plot_arc(solution, spectrum=None, ax=None):
    """The arc against pixel with every identified line labelled by its
    wavelength (rejected ones in red). Returns the figure."""
    if spectrum is None and solution.search is not None:
        spectrum = solution.search["arclines"].spectrum
    if spectrum is None:
        raise ValueError("plot_arc needs the arc spectrum")
    arcflux = _spectrum_1d(spectrum, None)
    fig, ax = _figure(ax, (11, 4))
    x = np.arange(arcflux.size)
    ax.plot(x, arcflux, lw=0.6, color="black")
    top = float(np.max(arcflux))
    for r in solution.lines:
        p = int(np.clip(round(r["pixel"]), 0, arcflux.size - 1))
        colour = "tab:blue" if r["used"] else "tab:red"
        ax.annotate(f"{r['wavelength']:.2f}", (r["pixel"], arcflux[p]), xytext=(0, 4),
                    textcoords="offset points", rotation=90, fontsize=5, color=colour,
                    ha="center", va="bottom")
    ax.set_ylim(top=top * 1.25)
    ax.set_xlabel("pixel")
    ax.set_ylabel("counts")
    ax.set_title(f"arc: {solution.used.size} lines used (blue), {solution.rejected.size} "
                 f"rejected (red)")
    return fig


def plot_residuals(solution, ax=None):
    """Residuals (list minus solution, Å) against pixel, rejected lines
    marked. Returns the figure."""
    fig, ax = _figure(ax, (8, 3.5))
    u, r = solution.used, solution.rejected
    ax.axhline(0.0, color="grey", lw=0.8)
    ax.plot(u["pixel"], u["residual"], ".", color="tab:blue", label=f"used ({u.size})")
    ax.plot(r["pixel"], r["residual"], "x", color="tab:red", label=f"rejected ({r.size})")
    ax.set_xlim(0, solution.npix)
    if u.size:
        lim = max(5.0 * solution.rms, float(np.max(np.abs(u["residual"]))) * 1.3)
        ax.set_ylim(-lim, lim)
    ax.set_xlabel("pixel")
    ax.set_ylabel("residual (A)")
    ax.set_title(f"degree {solution.order}: rms {solution.rms:.4g} A = "
                 f"{solution.rms_pixels:.3g} px")
    ax.legend(loc="upper right", fontsize="small")
    return fig


def plot_summary(solution, spectrum=None):
    """The three figures in one: scores (when the solution was solved here),
    the labelled arc and the residuals. Returns the figure."""
    from matplotlib.figure import Figure
    fig = Figure(figsize=(11, 11), layout="constrained")
    rows = 3 if solution.search is not None else 2
    axes = fig.subplots(rows, 1, height_ratios=[1.3, 1, 1][-rows:])
    if rows == 3:
        plot_scores(solution, axes[0])
    plot_arc(solution, spectrum, axes[-2])
    plot_residuals(solution, axes[-1])
    return fig
