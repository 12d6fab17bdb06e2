"""Line lists and the emission lines of an arc: :class:`LineList`, :func:`read_linelist`,
:class:`ArcLines`, :func:`find_lines` (see :mod:`slitkit.wavesol`)."""

import os
from dataclasses import dataclass

import numpy as np

from .. import _checks
from .._errors import InputError

__all__ = ["LineList", "read_linelist", "ArcLines", "find_lines"]


_FWHM_PER_SIGMA = 2.0 * np.sqrt(2.0 * np.log(2.0))


# --------------------------------------------------------------------------
# Line lists


@dataclass
class LineList:
    """Wavelengths of a laboratory line list, sorted ascending, with the text
    after the wavelength on each line (``""`` where there is none).

    :func:`read_linelist` makes one from a file; ``numpy.asarray`` of it
    gives the wavelengths.

    Examples
    --------
    >>> from slitkit import wavesol
    >>> lines = wavesol.LineList(np.array([4000.0, 5000.0]), ["HeI", ""])
    >>> len(lines), np.asarray(lines)
    (2, array([4000., 5000.]))
    """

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

    Examples
    --------
    Debian's ``iraf-noao`` installs the lamp lists:

    >>> from slitkit import wavesol
    >>> lines = wavesol.read_linelist("/usr/lib/iraf/noao/lib/linelists/henear.dat")
    >>> len(lines), lines.wavelengths[0], lines.labels[0]
    (92, 3187.743, 'HeI')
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

    Examples
    --------
    :func:`find_lines` returns one; ``clean`` selects the lines that are
    neither saturated nor blended:

    >>> from slitkit import wavesol
    >>> x = np.arange(200.0)
    >>> found = wavesol.find_lines(5 + 800 * np.exp(-0.5 * ((x - 60.4) / 1.5) ** 2))
    >>> len(found), np.round(found.center, 2), found.clean
    (1, array([60.4]), array([ True]))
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
        return ArcLines(
            self.center[keep],
            self.error[keep],
            self.peak[keep],
            self.fwhm[keep],
            self.saturated[keep],
            self.blended[keep],
            self.npix,
            self.noise,
            self.spectrum,
        )


def _spectrum_1d(spectrum, rows, dispersion_axis=None):
    """The 1-d arc: the spectrum itself, or the median over slit rows of a 2-d
    frame whose dispersion runs along `dispersion_axis`
    (:mod:`slitkit.longslit.orientation`; 1, the default, is ``img[row,
    col]`` with the wavelength along the columns). Only the rows taken must
    be finite."""
    a = np.asarray(spectrum)
    if a.dtype.kind == "c":
        raise InputError("the arc holds complex numbers; it must be real")
    if a.dtype.kind not in "fiub":
        raise InputError(f"the arc must hold numbers, got dtype {a.dtype}")
    a = a.astype(np.float64)
    if a.ndim == 1:
        if rows is not None:
            raise ValueError("rows= applies to a 2-d arc frame, but the spectrum is 1-d")
        bad = int(np.count_nonzero(~np.isfinite(a)))
        if bad:
            raise InputError(f"the arc holds {bad} values that are not finite")
        return a
    if a.ndim != 2:
        raise ValueError(f"the arc must be a 1-d spectrum or a 2-d frame, got {a.ndim} dimensions")
    from ..longslit import orientation

    a = orientation.to_rows(a, orientation.resolve(dispersion_axis)).T  # (slit, dispersion)
    nrow = a.shape[0]
    if rows is None:
        lo, hi = nrow // 2 - max(1, nrow // 10), nrow // 2 + max(1, nrow // 10)
        lo, hi = max(lo, 0), min(max(hi, lo + 1), nrow)
    else:
        lo, hi = rows
        if not (0 <= lo < hi <= nrow):
            raise ValueError(f"rows {lo}:{hi} are not inside the frame's {nrow} rows")
    bad = int(np.count_nonzero(~np.isfinite(a[lo:hi])))
    if bad:
        raise InputError(f"the arc's rows {lo}:{hi} hold {bad} values that are not finite")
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
    jac = np.stack(
        [np.ones_like(g), g, a[:, None] * g * u / s[:, None], a[:, None] * g * u * u / s[:, None]], axis=2
    )
    jw = jac * w[:, :, None]
    return r, np.einsum("pik,pil->pkl", jw, jac), np.einsum("pik,pi->pk", jw, r)


def _fit_gaussians(arcflux, peaks, half, sigma0, satlevel, background=None):
    """Fits b + a*exp(-(x-c)^2/(2 s^2)) around every peak at once (damped
    Gauss-Newton) to the spectrum less the smooth background (so that a
    sloping lamp continuum does not pull the centres); pixels at or above
    satlevel get no weight. Returns (c, err_c, a, s, ok)."""
    n = arcflux.size
    off = np.arange(-half, half + 1)
    idx = np.clip(peaks[:, None] + off[None, :], 0, n - 1)
    x = idx.astype(np.float64)
    y = arcflux[idx]
    w = np.ones_like(y)
    if satlevel is not None:
        w[y >= satlevel] = 0.0
    if background is not None:
        y = y - background[idx]
    w[(peaks[:, None] + off[None, :] < 0) | (peaks[:, None] + off[None, :] >= n)] = 0.0
    b = np.min(y, axis=1)
    a = y[:, half] - b
    c = peaks.astype(np.float64)
    s = np.full(peaks.size, sigma0)
    lam = np.full(peaks.size, 1e-3)
    for _ in range(30):
        with np.errstate(invalid="ignore", over="ignore"):
            r, jtj, jtr = _normal_equations(x, y, w, b, a, c, s)
            damp = jtj + lam[:, None, None] * np.einsum("pkk->pk", jtj)[:, :, None] * np.eye(4)
        # a peak whose system is singular (or not finite) takes no step; the
        # others are solved together
        with np.errstate(invalid="ignore", over="ignore"):
            det = np.linalg.det(damp)
        solvable = np.isfinite(det) & (det != 0)
        step = np.zeros_like(jtr)
        if solvable.any():
            step[solvable] = np.linalg.solve(damp[solvable], jtr[solvable][:, :, None])[:, :, 0]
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


def _wider_than_neighbours(c, s, err_s, usable, reference, neighbours=8, z=4.0):
    """The ``usable`` lines wider than the well-measured lines near them by
    more than ``z`` times the widths' own scatter: a companion too close to
    show as a second peak (a line width or less away) widens the profile by
    only a few per cent while it moves the centre by a good fraction of a
    pixel. A line's reference is the median width of the ``neighbours``
    nearest other ``reference`` lines whose width is known to 2 % (so a
    width that changes along the detector is followed); the scatter is the
    robust spread of those lines' widths about their references less their
    typical measurement error (at least 1 %), added in quadrature to the
    line's own width error ``err_s``."""
    idx = np.nonzero(reference & (err_s < 0.02 * s))[0]
    if idx.size < neighbours + 2:
        return np.zeros(c.size, dtype=bool)
    ref = np.empty(c.size)
    for i in range(c.size):
        others = idx[idx != i]
        near = others[np.argsort(np.abs(c[others] - c[i]), kind="stable")[:neighbours]]
        ref[i] = np.median(s[near])
    rel = s[idx] / ref[idx] - 1.0
    # the widths' own scatter, less what their measurement errors explain
    scatter = 1.4826 * float(np.median(np.abs(rel - np.median(rel))))
    measured = float(np.median(err_s[idx] / s[idx]))
    spread = max(np.sqrt(max(scatter**2 - measured**2, 0.0)), 0.01)
    return usable & (s - ref > z * np.hypot(spread * ref, err_s))


def find_lines(spectrum, *, nsigma=5.0, fwhm=None, saturation=None, rows=None, dispersion_axis=None):
    """Finds the emission lines of an arc spectrum.

    A smooth background (the 30th percentile of blocks of 96 pixels, or of
    32 line widths when ``fwhm`` is given) is subtracted; the noise is estimated robustly from the
    pixel-to-pixel
    differences (1.4826 times their median absolute deviation, over the square
    root of 2), three times over, each time leaving out the pixels within a
    line width of one above 2.5 times the noise, so lines do not inflate it.
    Every local maximum higher than ``nsigma`` times the noise above the
    background is a line, unless a higher one lies within half a line width.
    Its centre comes from a least-squares fit of a Gaussian plus a constant
    over about three line widths, and its uncertainty from that fit's
    covariance scaled by the residuals, but no less than half a line width
    over the line's signal-to-noise ratio (what a faint line's fit over a
    few pixels can claim falls short of that).

    A line is flagged ``saturated`` when its peak reaches ``saturation`` (or,
    without it, when two or more of its core pixels share the spectrum's
    largest value: a clipped top); saturated pixels carry no weight in its
    fit. It is flagged ``blended`` when another peak lies within its fitting
    window, or when it is significantly wider than the median line (by more
    than 15 % and three times its width's uncertainty) or than the
    well-measured lines near it (by more than four times the scatter of
    their widths: a companion
    within a line width, which moves the centre by a good fraction of a
    pixel, widens the line by only a few per cent).

    Parameters
    ----------
    spectrum : array_like
        A 1-d arc spectrum, or a 2-d rectified arc frame, of which the median
        of the slit rows ``rows`` is taken.
    nsigma : float, optional
        Detection threshold in units of the noise (default 5).
    fwhm : float, optional
        Line width in pixels, 0.5 to an eighth of the spectrum; estimated
        from the brightest lines if omitted.
    saturation : float, optional
        The level at which the detector saturates.
    rows : (int, int), optional
        Slit rows ``A:B`` of a 2-d frame; by default the central fifth.
    dispersion_axis : {1, 2}, optional
        Of a 2-d frame: 1 (the default) when the wavelength runs along NAXIS1
        (numpy's last axis, ``img[slit row, x]``), 2 along NAXIS2
        (:mod:`slitkit.longslit.orientation`).

    Returns
    -------
    ArcLines

    Raises
    ------
    ValueError
        ``nsigma`` not positive, ``fwhm`` outside its range, ``rows``
        outside the frame, an arc neither 1-d nor 2-d.
    slitkit.InputError
        The arc is complex, or the rows taken hold values that are not
        finite, or it has fewer than 16 pixels.

    Examples
    --------
    Three lines on a flat background:

    >>> from slitkit import wavesol
    >>> x = np.arange(400.0)
    >>> arc = 10 + sum(1000 * np.exp(-0.5 * ((x - c) / 1.5) ** 2) for c in (50.3, 180.7, 320.2))
    >>> found = wavesol.find_lines(arc)
    >>> np.round(found.center, 2), found.clean
    (array([ 50.3, 180.7, 320.2]), array([ True,  True,  True]))
    """
    nsigma = float(nsigma)
    if not _checks.meets(nsigma, "positive"):
        raise ValueError(f"nsigma must be {_checks.FLOAT_RULES['positive'][1]}, got {nsigma!r}")
    arcflux = _spectrum_1d(spectrum, rows, dispersion_axis)
    n = arcflux.size
    if n < 16:
        raise InputError(f"the spectrum has {n} pixels; at least 16 are needed")
    if fwhm is not None:
        fwhm = float(fwhm)
        if not (np.isfinite(fwhm) and 0.5 <= fwhm <= n / 8.0):
            raise ValueError(
                f"fwhm must lie between 0.5 and {n / 8.0:g} pixels (an eighth of "
                f"the spectrum), got {fwhm!r}"
            )
    bg = _background(arcflux, 96 if fwhm is None else max(32, int(32 * fwhm)))
    noise = _noise(arcflux - bg, np.ones(n, dtype=bool), 3 if fwhm is None else int(np.ceil(fwhm)))
    noise = max(noise, 1e-12 * max(1.0, float(np.max(np.abs(arcflux)))))
    net = arcflux - bg
    inner = np.arange(1, n - 1)
    cand = inner[
        (arcflux[1:-1] > arcflux[:-2]) & (arcflux[1:-1] >= arcflux[2:]) & (net[1:-1] > nsigma * noise)
    ]
    empty = np.zeros(0)
    none = ArcLines(empty, empty, empty, empty, empty.astype(bool), empty.astype(bool), n, noise, arcflux)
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
        if not taken[max(0, p - reach) : p + reach + 1].any():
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
    c, err, a, s, ok = _fit_gaussians(arcflux, peaks, half, fwhm / _FWHM_PER_SIGMA, satlevel, bg)
    ok &= (c > -0.5) & (c < n - 0.5)
    peaks, c, err, a, s, sat = peaks[ok], c[ok], err[ok], a[ok], s[ok], sat[ok]
    # A faint line's fit, over a few pixels and with its width free, claims
    # less than its signal-to-noise allows: no centre is known better than
    # half a line width over that ratio.
    err = np.maximum(err, 0.5 * fwhm * noise / np.maximum(a, noise))
    if peaks.size == 0:
        return none
    gap = np.diff(peaks)
    crowded = np.zeros(peaks.size, dtype=bool)
    crowded[1:] |= gap <= half
    crowded[:-1] |= gap <= half
    smed = float(np.median(s[~sat])) if (~sat).any() else float(np.median(s))
    # uncertainty of a fitted width: about that of the centre times sqrt(2)
    wide = (s - smed) > np.maximum(0.15 * smed, 3.0 * np.sqrt(2.0) * err)
    wide |= _wider_than_neighbours(c, s, np.sqrt(2.0) * err, ~sat, ~sat & ~crowded)
    order = np.argsort(c)
    return ArcLines(
        c[order],
        err[order],
        a[order],
        (s * _FWHM_PER_SIGMA)[order],
        sat[order],
        (crowded | (wide & ~sat))[order],
        n,
        float(noise),
        arcflux,
    )
