"""The tilt of a long slit, measured from the lines of an arc (or of the sky).

Convention
----------
The raw pixel at (x along the dispersion, y along the slit) holds spectral
pixel ``x + offset(x, y)``; the offset is 0 on the reference row ``y0``
(by default the slit's centre, ``(ny - 1) / 2``), the row on which the 1-d
wavelength solution applies. In numpy terms, with ``dispersion_axis = 1``
the pixel is ``img[y, x]``, with 2 it is ``img[x, y]``
(:mod:`slitkit.longslit.orientation`). This is the per-pixel row offset that
:func:`slitkit.rectify` and :func:`slitkit.invert_arc` take once the frame
is turned with its dispersion down the rows.

The surface is ``offset(x, y) = sum_i sum_{j>=1} c[i, j-1] P_i(u) v**j``
with ``P_i`` the Legendre polynomials, ``u = 2 x / (nx - 1) - 1`` and
``v = (y - y0) / h``, ``h = (ny - 1) / 2``: a polynomial of degree
``degree[0]`` along the dispersion and ``degree[1]`` along the slit that is
0 on the reference row by construction.
"""

import os
import warnings

import numpy as np

from .._errors import InputError
from . import orientation

__all__ = ["TiltSolution", "measure_tilt", "plot_tilt"]

_TRACE_DTYPE = np.dtype(
    [("line", "i4"), ("slit", "f8"), ("position", "f8"), ("error", "f8"), ("residual", "f8"), ("used", "?")]
)
_LINE_DTYPE = np.dtype([("reference", "f8"), ("peak", "f8"), ("ntrace", "i4"), ("rms", "f8"), ("used", "?")])

# The fewest lines a tilt rests on, by default: the spread of the surface
# with each left out in turn is what vouches for it, and four lines give it
# three degrees of freedom, too few to vouch for anything.
_FEWEST_LINES = 5

# The fewest bands of the slit a line must be measured in to count as traced.
_FEWEST_BANDS = 4

# FWHM (pixels) below which a peak is a detector defect rather than a line.
_NARROWEST = 1.2

_FWHM_PER_SIGMA = 2.0 * np.sqrt(2.0 * np.log(2.0))


def _legendre(u, degree):
    """Legendre polynomials P_0 .. P_degree at u, shape (degree + 1, u.size)."""
    u = np.asarray(u, dtype=np.float64).ravel()
    p = np.empty((degree + 1, u.size))
    p[0] = 1.0
    if degree >= 1:
        p[1] = u
    for n in range(1, degree):
        p[n + 1] = ((2 * n + 1) * u * p[n] - n * p[n - 1]) / (n + 1)
    return p


def _table(data, dtype):
    """A FITS table's columns copied into a structured array (field by field:
    the raw records hold logical columns as characters)."""
    out = np.zeros(len(data), dtype=dtype)
    for field in dtype.names:
        out[field] = data[field]
    return out


class TiltSolution:
    """The slit's tilt: a smooth surface of the offset along the dispersion.

    Attributes
    ----------
    coefficients : numpy.ndarray
        ``c[i, j - 1]``, shape ``(degree[0] + 1, degree[1])`` (see the module's
        convention).
    shape : tuple of int
        Numpy shape of the frame the tilt was measured on (after trimming), in
        its own orientation.
    dispersion_axis : int
        1 or 2 (:mod:`slitkit.longslit.orientation`).
    reference_row : float
        ``y0``, the slit row on which the offset is 0.
    rms : float
        RMS of the used line positions about the surface, in pixels (one
        measurement per line and band of rows).
    uncertainty : float
        RMS over the frame of the surface's own standard error, in pixels
        (from the fit's covariance, scaled by the residuals, or from the
        surfaces fitted with each line, or each block of slit rows, left out
        in turn where that is larger).
    lines : numpy.ndarray
        One row per line traced: ``reference`` (its position x on the
        reference row, from the fit), ``peak``, ``ntrace`` (bands used),
        ``rms`` (pixels), ``used``.
    traces : numpy.ndarray
        One row per measurement: ``line`` (index into `lines`), ``slit`` (y of
        the band's centre), ``position`` (x of the line's centre), ``error``
        (its standard error), ``residual`` (pixels, measured minus surface),
        ``used``.
    """

    def __init__(
        self,
        coefficients,
        shape,
        dispersion_axis,
        reference_row,
        rms=float("nan"),
        uncertainty=float("nan"),
        lines=None,
        traces=None,
    ):
        c = np.asarray(coefficients, dtype=np.float64)
        if c.ndim != 2 or c.shape[0] < 1 or c.shape[1] < 1:
            raise ValueError(
                f"coefficients must be a 2-d array (degree along the dispersion + 1, "
                f"degree along the slit), got shape {c.shape}"
            )
        self.coefficients = c.copy()
        self.shape = tuple(int(n) for n in shape)
        if len(self.shape) != 2 or min(self.shape) < 1:
            raise ValueError(f"shape must be a 2-d frame's shape, got {shape}")
        self.dispersion_axis = orientation.resolve(dispersion_axis)
        self.reference_row = float(reference_row)
        self.rms = float(rms)
        self.uncertainty = float(uncertainty)
        self.lines = (
            np.zeros(0, _LINE_DTYPE) if lines is None else np.asarray(lines, dtype=_LINE_DTYPE).copy()
        )
        self.traces = (
            np.zeros(0, _TRACE_DTYPE) if traces is None else np.asarray(traces, dtype=_TRACE_DTYPE).copy()
        )

    @property
    def degree(self):
        """(degree along the dispersion, degree along the slit)."""
        return self.coefficients.shape[0] - 1, self.coefficients.shape[1]

    @property
    def nx(self):
        """Pixels along the dispersion."""
        return orientation.dispersion_length(self.shape, self.dispersion_axis)

    @property
    def ny(self):
        """Pixels along the slit."""
        return orientation.slit_length(self.shape, self.dispersion_axis)

    def _uv(self, x, y):
        nx, ny = self.nx, self.ny
        u = 2.0 * np.asarray(x, dtype=np.float64) / max(nx - 1, 1) - 1.0
        v = (np.asarray(y, dtype=np.float64) - self.reference_row) / max(0.5 * (ny - 1), 0.5)
        return u, v

    def offset(self, x, y):
        """The offset at positions x (along the dispersion) and y (along the
        slit), pixels from 0; arrays broadcast against each other."""
        x, y = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
        u, v = self._uv(x, y)
        p = _legendre(u, self.degree[0])
        vj = np.stack([v.ravel() ** (j + 1) for j in range(self.degree[1])])
        return np.einsum("ik,ij,jk->k", p, self.coefficients, vj).reshape(x.shape)

    def offsets(self, shape=None):
        """The offset of every pixel of a frame, in the frame's orientation.

        Parameters
        ----------
        shape : tuple of int, optional
            Numpy shape of the frame; it must be that of the frame measured
            (``shape``, the default): the surface's coordinates are its
            pixels.

        Returns
        -------
        numpy.ndarray
            float64 of `shape`: raw pixel (x, y) holds spectral pixel
            ``x + offset``.
        """
        self._check_shape(shape)
        return np.ascontiguousarray(orientation.from_rows(self._rows(), self.dispersion_axis))

    def _check_shape(self, shape):
        """A frame `shape` (None: the tilt's own) that the surface's pixels fit."""
        if shape is not None and tuple(int(n) for n in shape) != self.shape:
            raise ValueError(
                f"the tilt was measured on a frame of shape {self.shape}; it gives no "
                f"offsets for shape {tuple(shape)}"
            )

    def _rows(self):
        """The offset of every pixel, the dispersion down the rows: (nx, ny)."""
        return self._on_grid(np.arange(self.nx), np.arange(self.ny))

    def _on_grid(self, x, y):
        """The offset at every pair of the 1-d positions x and y: (x.size, y.size),
        the dispersion down the rows (the surface is separable in x and y)."""
        u, v = self._uv(np.asarray(x, dtype=np.float64).ravel(), np.asarray(y, dtype=np.float64).ravel())
        p = _legendre(u, self.degree[0])  # (dx + 1, nx)
        vj = np.stack([v ** (j + 1) for j in range(self.degree[1])])  # (dy, ny)
        return p.T @ (self.coefficients @ vj)

    # FITS ----------------------------------------------------------------

    def to_header(self):
        """FITS header cards of the tilt, as a dict of keyword -> (value,
        comment) that ``astropy.io.fits.Header.update`` takes.

        Keywords: ``DISPAXIS``, ``TLTNX`` and ``TLTNY`` (pixels along the
        dispersion and the slit), ``TLTREF`` (the reference row, pixels from
        0), ``TLTDEGX`` and ``TLTDEGY`` (degrees), ``TLTCi_j`` (the
        coefficient of ``P_i(u) v**j``), ``TLTRMS`` and ``TLTUNC`` (pixels),
        ``TLTNLIN`` and ``TLTNTRC`` (lines and measurements used).
        """
        dx, dy = self.degree
        cards = {
            "DISPAXIS": (self.dispersion_axis, "dispersion axis: 1 along NAXIS1, 2 along NAXIS2"),
            "TLTNX": (self.nx, "tilt: pixels along the dispersion"),
            "TLTNY": (self.ny, "tilt: pixels along the slit"),
            "TLTREF": (self.reference_row, "tilt: slit row (from 0) of zero offset"),
            "TLTDEGX": (dx, "tilt: Legendre degree along the dispersion"),
            "TLTDEGY": (dy, "tilt: power degree along the slit"),
        }
        for i in range(dx + 1):
            for j in range(1, dy + 1):
                cards[f"TLTC{i}_{j}"] = (
                    float(self.coefficients[i, j - 1]),
                    f"tilt: coefficient of P{i}(u) v**{j}",
                )
        cards["TLTRMS"] = (self.rms, "tilt: rms of the traced lines (pixels)")
        cards["TLTUNC"] = (self.uncertainty, "tilt: rms standard error of the surface (px)")
        cards["TLTNLIN"] = (int(self.lines["used"].sum()), "tilt: lines used")
        cards["TLTNTRC"] = (int(self.traces["used"].sum()), "tilt: line positions used")
        return cards

    @classmethod
    def from_header(cls, header):
        """The tilt stored by :meth:`to_header` in a header (an astropy
        Header or a dict); the lines and traces are not in the header and
        come back empty. Raises KeyError naming a missing keyword."""

        def get(key):
            try:
                v = header[key]
            except KeyError:
                raise KeyError(f"the header has no {key} card: it holds no tilt") from None
            return v[0] if isinstance(v, tuple) else v

        axis = int(get("DISPAXIS"))
        nx, ny = int(get("TLTNX")), int(get("TLTNY"))
        dx, dy = int(get("TLTDEGX")), int(get("TLTDEGY"))
        coef = np.array([[float(get(f"TLTC{i}_{j}")) for j in range(1, dy + 1)] for i in range(dx + 1)])
        shape = (ny, nx) if axis == 1 else (nx, ny)
        return cls(
            coef,
            shape,
            axis,
            float(get("TLTREF")),
            rms=float(get("TLTRMS")),
            uncertainty=float(get("TLTUNC")),
        )

    def to_hdulist(self, header=None):
        """The tilt as FITS HDUs: the offset map (float32, the frame's
        orientation) with the cards of :meth:`to_header` added to `header`,
        and the ``LINES`` and ``TRACES`` tables."""
        from astropy.io import fits

        hdr = fits.Header() if header is None else header.copy()
        for key in ("BZERO", "BSCALE", "BLANK", "BUNIT"):
            hdr.remove(key, ignore_missing=True)
        hdr.update(self.to_header())
        hdr["BUNIT"] = ("pixel", "offset along the dispersion")
        hdr.add_history("slitkit.longslit.measure_tilt: raw pixel (x, y) holds spectral pixel " "x + offset")
        primary = fits.PrimaryHDU(self.offsets().astype(np.float32), header=hdr)
        return fits.HDUList(
            [
                primary,
                fits.BinTableHDU(self.lines, name="LINES"),
                fits.BinTableHDU(self.traces, name="TRACES"),
            ]
        )

    def save(self, path, header=None, overwrite=False):
        """Writes the tilt as FITS (:meth:`to_hdulist`): under a temporary
        name in the same folder, renamed when complete; an existing file is
        refused without `overwrite`."""
        from .._output import atomic_output

        with atomic_output(os.fspath(path), overwrite=overwrite) as tmp:
            self.to_hdulist(header).writeto(tmp, overwrite=True)

    @classmethod
    def load(cls, path):
        """Reads a tilt written by :meth:`save` (the surface from the header,
        the lines and traces from their tables); a file that is not one raises
        :class:`slitkit.InputError` naming it."""
        from astropy.io import fits

        name = os.fspath(path)
        try:
            with fits.open(name) as hdul:
                tilt = cls.from_header(hdul[0].header)
                names = [h.name for h in hdul]
                if "LINES" in names:
                    tilt.lines = _table(hdul["LINES"].data, _LINE_DTYPE)
                if "TRACES" in names:
                    tilt.traces = _table(hdul["TRACES"].data, _TRACE_DTYPE)
        except FileNotFoundError:
            raise InputError(f"{name}: no such file") from None
        except (KeyError, ValueError, TypeError, OSError) as e:
            raise InputError(f"{name}: not a tilt written by slitkit ({e})") from None
        return tilt

    def __repr__(self):
        return (
            f"TiltSolution(shape={self.shape}, dispersion_axis={self.dispersion_axis}, "
            f"reference_row={self.reference_row:g}, degree={self.degree}, rms={self.rms:.3g} px, "
            f"{int(self.lines['used'].sum())} lines used)"
        )


# ---------------------------------------------------------------------------
# Measuring


def _band_edges(ny, band):
    nb = max(1, int(round(ny / band)))
    return np.unique(np.linspace(0, ny, nb + 1).round().astype(int))


def _band_spectra(rows, edges, bad=None):
    """The median of each band of slit rows, per pixel along the dispersion:
    (nband, nx). Masked pixels (`bad`, same shape as `rows`) are left out."""
    nx = rows.shape[0]
    out = np.empty((edges.size - 1, nx))
    for b, (e0, e1) in enumerate(zip(edges[:-1], edges[1:])):
        block = np.asarray(rows[:, e0:e1], dtype=np.float64)
        if bad is not None and bad[:, e0:e1].any():
            block = np.where(bad[:, e0:e1], np.nan, block)
            with warnings.catch_warnings():  # a pixel masked in every row of the band: NaN
                warnings.simplefilter("ignore", RuntimeWarning)
                out[b] = np.nanmedian(block, axis=1)
        else:
            out[b] = np.median(block, axis=1)
    return out


def _batched_solve(a, b):
    """Solves every system a[p] x = b[p]; a singular one gives NaN, not an
    error for the whole batch."""
    try:
        return np.linalg.solve(a, b[:, :, None])[:, :, 0]
    except np.linalg.LinAlgError:
        out = np.full(b.shape, np.nan)
        for p in range(b.shape[0]):
            try:
                out[p] = np.linalg.solve(a[p], b[p])
            except np.linalg.LinAlgError:
                pass
        return out


def _centres(spectra, band, pred, sigma, half):
    """Centres of lines near the predicted positions `pred` in the spectra
    (rows of `spectra`, line p in row ``band[p]``): a least-squares fit of a
    Gaussian of width `sigma` on a straight background over
    ``2 * half + 1`` pixels around each (Gauss-Newton, every line at once).
    The lines of each band stop together, when the last of them has
    converged, so that a band's centres do not depend on the bands fitted
    beside it. Returns (centre, error, amplitude, ok)."""
    n = spectra.shape[1]
    band = np.asarray(band, dtype=np.int64)
    base = np.rint(pred).astype(np.int64)
    off = np.arange(-half, half + 1)
    idx = base[:, None] + off[None, :]
    inside = (idx[:, 0] >= 0) & (idx[:, -1] < n)
    idx = np.clip(idx, 0, n - 1)
    x = idx.astype(np.float64)
    y = spectra[band[:, None], idx]
    valid = np.isfinite(y)
    w = valid.astype(np.float64)
    y = np.where(valid, y, 0.0)
    xr = x - base[:, None]
    c = np.asarray(pred, dtype=np.float64).copy()
    b0 = np.min(np.where(valid, y, np.inf), axis=1)
    b0 = np.where(np.isfinite(b0), b0, 0.0)
    b1 = np.zeros_like(c)
    a = y[:, half] - b0
    bands, member = np.unique(band, return_inverse=True)
    going = np.ones(bands.size, dtype=bool)  # the bands still iterating
    for _ in range(10):
        t = (x - c[:, None]) / sigma
        g = np.exp(-0.5 * t * t)
        r = y - (b0[:, None] + b1[:, None] * xr + a[:, None] * g)
        jac = np.stack([np.ones_like(g), xr, g, a[:, None] * g * t / sigma], axis=2)
        # the normal equations by matmul, several times faster than einsum
        # at these sizes (4 x 4 over a window of pixels; the same sums)
        jwt = (jac * w[:, :, None]).transpose(0, 2, 1)
        jtj = np.matmul(jwt, jac) + 1e-12 * np.eye(4)
        jtr = np.matmul(jwt, r[:, :, None])[:, :, 0]
        step = _batched_solve(jtj, jtr)
        step[:, 3] = np.clip(step[:, 3], -0.5, 0.5)
        on = going[member]
        b0, b1 = np.where(on, b0 + step[:, 0], b0), np.where(on, b1 + step[:, 1], b1)
        a, c = np.where(on, a + step[:, 2], a), np.where(on, c + step[:, 3], c)
        going &= np.bincount(member, weights=~(np.abs(step[:, 3]) < 1e-5), minlength=bands.size) > 0
        if not going.any():
            break
    t = (x - c[:, None]) / sigma
    g = np.exp(-0.5 * t * t)
    r = (y - (b0[:, None] + b1[:, None] * xr + a[:, None] * g)) * w
    jac = np.stack([np.ones_like(g), xr, g, a[:, None] * g * t / sigma], axis=2)
    jtj = np.matmul((jac * w[:, :, None]).transpose(0, 2, 1), jac) + 1e-12 * np.eye(4)
    dof = np.maximum(w.sum(axis=1) - 4.0, 1.0)
    s2 = (r * r).sum(axis=1) / dof
    with np.errstate(invalid="ignore", divide="ignore"):
        # the diagonal of the covariance for the amplitude and the centre
        unit = np.zeros((c.size, 4))
        unit[:, 2] = 1.0
        var_a = _batched_solve(jtj, unit)[:, 2]
        unit[:, 2], unit[:, 3] = 0.0, 1.0
        var_c = _batched_solve(jtj, unit)[:, 3]
        err_c = np.sqrt(np.abs(var_c) * s2)
        err_a = np.sqrt(np.abs(var_a) * s2)
        ok = (
            inside
            & np.isfinite(c)
            & np.isfinite(err_c)
            & (a > 5.0 * err_a)
            & (np.abs(c - pred) < 0.5 * half)
            & (err_c < 0.25 * sigma * _FWHM_PER_SIGMA)
            & (w.sum(axis=1) >= 2 * half)
        )
    return c, err_c, a, ok


def _trace(spectra, centres_y, start, x0, sigma, half, peaks=None):
    """Follows every line from the band `start` outward in both directions;
    each band's prediction is the line's last position, moved by its last
    slope along the slit. A line fainter in a band than a tenth of its
    `peaks` (its height near the reference row) is not measured there: the
    slit is dark there, and what is fitted is noise. The way down starts
    from what the reference band gave; from there on the two ways are
    independent, and a band of each is fitted in one batch. Returns
    positions and errors, (nband, nline), NaN where a line was not
    measured."""
    nb, nl = spectra.shape[0], x0.size
    pos = np.full((nb, nl), np.nan)
    err = np.full((nb, nl), np.nan)

    class Way:
        def __init__(self, bands, last, seen):
            self.bands, self.last, self.seen = list(bands), last, seen
            self.lasty = np.full(nl, centres_y[start])
            self.slope = np.zeros(nl)

    def measure(ways):
        """One band of each way, fitted together; each way moved on."""
        ways = [way for way in ways if way.bands]
        if not ways:
            return False
        bands = [way.bands.pop(0) for way in ways]
        preds = [way.last + way.slope * (centres_y[b] - way.lasty) for way, b in zip(ways, bands)]
        c, e, a, ok = _centres(spectra, np.repeat(bands, nl), np.concatenate(preds), sigma, half)
        for k, (way, b, pred) in enumerate(zip(ways, bands, preds)):
            part = slice(k * nl, (k + 1) * nl)
            ck, ek, okk = c[part], e[part], ok[part]
            if peaks is not None:
                okk &= a[part] > 0.1 * peaks
            okk &= np.abs(ck - pred) < max(1.0, 0.6 * sigma * _FWHM_PER_SIGMA)
            pos[b, okk], err[b, okk] = ck[okk], ek[okk]
            new = okk & way.seen
            dy = centres_y[b] - way.lasty
            way.slope = np.where(
                new & (dy != 0),
                0.5 * way.slope + 0.5 * (ck - way.last) / np.where(dy != 0, dy, 1.0),
                way.slope,
            )
            way.last = np.where(okk, ck, way.last)
            way.lasty = np.where(okk, centres_y[b], way.lasty)
            way.seen |= okk
        return True

    up = Way(range(start, nb), x0.copy(), np.zeros(nl, dtype=bool))
    if start < nb:
        measure([up])
        good = np.isfinite(pos[start])
        down = Way(range(start - 1, -1, -1), np.where(good, pos[start], x0), good.copy())
    else:
        down = Way(range(start - 1, -1, -1), x0.copy(), np.zeros(nl, dtype=bool))
    while measure([up, down]):
        pass
    return pos, err


def _design(tilt, x, y):
    """Columns of the surface's basis at the measured positions: (n, ncoef)."""
    u, v = tilt._uv(x, y)
    p = _legendre(u, tilt.degree[0])
    cols = [p[i] * v ** (j + 1) for i in range(tilt.degree[0] + 1) for j in range(tilt.degree[1])]
    return np.stack(cols, axis=1)


def _solve(basis, line, x, w, keep, nl):
    """Weighted least squares of ``x = X_k - basis @ coef`` over the kept
    measurements. X_k, line k's position on the reference row, is the
    weighted mean of ``x + offset`` over its traces: centring x and the
    basis on each line's weighted mean eliminates it and leaves a small
    problem for the coefficients alone. Returns (coef, X, residuals,
    weighted centred basis)."""
    ncoef = basis.shape[1]
    wk = (w * w) * keep
    sw = np.bincount(line, weights=wk, minlength=nl)
    has = sw > 0
    swd = np.where(has, sw, 1.0)
    mx = np.bincount(line, weights=wk * x, minlength=nl) / swd
    mb = (
        np.stack([np.bincount(line, weights=wk * basis[:, k], minlength=nl) for k in range(ncoef)], axis=1)
        / swd[:, None]
    )
    xt = (x - mx[line])[keep] * w[keep]
    bt = (basis - mb[line])[keep] * w[keep, None]
    coef, *_ = np.linalg.lstsq(bt, -xt, rcond=None)
    X = np.where(has, mx + mb @ coef, np.nan)
    return coef, X, x - (X[line] - basis @ coef), bt


def _reject(basis, line, x, w, nl, nsigma, maxiter=12):
    """The fit with iterative rejection of measurements beyond `nsigma`
    robust standard deviations, then of whole lines with too few traces left
    or a scatter well above the others', and the rejection again. Returns
    (coef, X, residuals, used, line_ok, weighted centred basis)."""
    used = np.ones(x.size, dtype=bool)
    line_ok = np.ones(nl, dtype=bool)
    for rnd in range(2):
        for _ in range(maxiter):
            coef, X, res, bt = _solve(basis, line, x, w, used, nl)
            z = res * w
            zu = z[used]
            centre = np.median(zu)
            scale = max(1.4826 * np.median(np.abs(zu - centre)), 1e-12)
            new = line_ok[line] & np.isfinite(z) & (np.abs(z - centre) <= nsigma * scale)
            if np.array_equal(new, used) or new.sum() <= basis.shape[1]:
                break
            used = new
        if rnd == 1:
            break
        counts = np.bincount(line, minlength=nl)
        kept = np.bincount(line[used], minlength=nl)
        ss = np.bincount(line[used], weights=res[used] ** 2, minlength=nl)
        lrms = np.sqrt(ss / np.maximum(kept, 1))
        med = np.median(lrms[kept > 0]) if (kept > 0).any() else 0.0
        bad = (kept < 0.5 * counts) | (kept < 3) | (lrms > max(3.0 * med, 0.02))
        if (line_ok & ~bad).sum() < 2:
            break
        line_ok &= ~bad
        used &= line_ok[line]
    coef, X, res, bt = _solve(basis, line, x, w, used, nl)
    return coef, X, res, used, line_ok, bt


def _cross_validation(basis, line, x, w, used, nl, folds=5):
    """Squared weighted residuals of lines left out of the fit, summed per
    line (shape (nl,); NaN for lines not scored): the lines in groups (every
    `folds`-th along the dispersion; one by one when there are few), each
    group predicted by the surface fitted to the others, its lines' own
    reference positions fitted to them."""
    per_line = np.full(nl, np.nan)
    lines = np.unique(line[used])
    if lines.size < 2:
        return per_line
    order = lines[
        np.argsort(
            np.bincount(line[used], weights=x[used], minlength=nl)[lines]
            / np.bincount(line[used], minlength=nl)[lines]
        )
    ]
    folds = lines.size if lines.size < 2 * folds else folds
    group = np.full(nl, -1)
    group[order] = np.arange(order.size) % folds
    for f in range(folds):
        test = used & (group[line] == f)
        train = used & (group[line] != f)
        if train.sum() <= basis.shape[1] or not test.any():
            continue
        coef, *_ = _solve(basis, line, x, w, train, nl)
        u = x + basis @ coef  # the spectral pixel each trace gives
        wk = (w * w) * test
        sw = np.bincount(line, weights=wk, minlength=nl)
        X = np.bincount(line, weights=wk * u, minlength=nl) / np.where(sw > 0, sw, 1.0)
        r = (u - X[line])[test] * w[test]
        mine = np.unique(line[test])
        per_line[mine] = np.bincount(line[test], weights=r * r, minlength=nl)[mine]
    return per_line


def _grid_basis(tilt):
    """The surface's basis on a coarse grid over the frame (17 x 17 points)."""
    gx = np.linspace(0, tilt.nx - 1, 17)
    gy = np.linspace(0, tilt.ny - 1, 17)
    GX, GY = np.meshgrid(gx, gy, indexing="ij")
    return _design(tilt, GX.ravel(), GY.ravel())


def _jackknife(basis, grid, line, x, w, used, nl, group=None):
    """Mean over the frame (the `grid` basis) of the jackknife variance of
    the surface, each line (or each `group` of measurements) left out in
    turn: what the surface would carry from one line's own errors, and from
    where it runs beyond the lines (or, groups of rows along the slit left
    out, beyond the rows they were traced on). Estimated from G groups, it
    is widened as a Student t with G - 1 degrees of freedom, by
    (G - 1) / (G - 3): a few do not vouch for themselves."""
    groups = np.unique((line if group is None else group)[used])
    if groups.size < 4:
        return np.inf
    if group is None:
        # a line left out leaves the others' own places as they were: its
        # share of the normal equations taken out of the whole fit's
        coefs = _without_each_line(basis, line, x, w, used, nl, groups)
    else:
        coefs = np.stack([_solve(basis, line, x, w, used & (group != k), nl)[0] for k in groups])
    surfaces = coefs @ grid[:, : basis.shape[1]].T
    spread = surfaces - surfaces.mean(axis=0)
    var = float(np.mean((groups.size - 1) / groups.size * np.sum(spread * spread, axis=0)))
    return var * (groups.size - 1) / (groups.size - 3)


def _without_each_line(basis, line, x, w, used, nl, lines):
    """The coefficients of :func:`_solve` with each of `lines` left out in
    turn, (lines.size, ncoef): the normal equations of the positions centred
    on their line's mean, less that line's share."""
    ncoef = basis.shape[1]
    wk = (w * w) * used
    sw = np.bincount(line, weights=wk, minlength=nl)
    swd = np.where(sw > 0, sw, 1.0)
    mx = np.bincount(line, weights=wk * x, minlength=nl) / swd
    mb = (
        np.stack([np.bincount(line, weights=wk * basis[:, k], minlength=nl) for k in range(ncoef)], axis=1)
        / swd[:, None]
    )
    xt = (x - mx[line])[used] * w[used]
    bt = (basis - mb[line])[used] * w[used, None]
    ln = line[used]
    outer = np.einsum("ri,rj->rij", bt, bt)
    a_line = np.stack(
        [np.bincount(ln, weights=outer[:, i, j], minlength=nl) for i in range(ncoef) for j in range(ncoef)],
        axis=1,
    ).reshape(nl, ncoef, ncoef)
    b_line = np.stack([np.bincount(ln, weights=-xt * bt[:, i], minlength=nl) for i in range(ncoef)], axis=1)
    a_all, b_all = a_line.sum(axis=0), b_line.sum(axis=0)
    return _batched_solve(a_all[None] - a_line[lines], b_all[None] - b_line[lines])


def _slit_blocks(y, used, nblock=8):
    """Each measurement's block of rows along the slit: `nblock` runs of
    the rows the used measurements lie on, of about equal counts."""
    rows = np.unique(y[used])
    if rows.size < nblock:
        return np.searchsorted(rows, y)
    block_of_row = np.minimum((np.arange(rows.size) * nblock) // rows.size, nblock - 1)
    return block_of_row[np.clip(np.searchsorted(rows, y), 0, rows.size - 1)]


def _pick_degree(scores, weight, spread, reach=1.0):
    """The degree along the dispersion with the smallest expected squared
    error over the frame: the cross-validation's excess over the best degree
    (per line, :func:`_cross_validation`), in squared pixels over the `weight`
    of the measurements scored (the error of a degree too low, where the
    lines are), plus the surface's jackknife variance over the frame (that of
    a degree too high, largest where it runs beyond the lines,
    :func:`_jackknife`). Ties go to the lower degree. The first part is
    measured where the lines were traced; `reach` carries it over the frame
    (the surface's error grows away from the reference row, where it is 0).
    Returns (degree, its expected squared error)."""
    scores = np.asarray(scores)
    scored = np.all(np.isfinite(scores), axis=0)
    if not scored.any() or not weight > 0:
        return 0, np.inf
    total = scores[:, scored].sum(axis=1)
    expected = reach * np.maximum(total - total.min(), 0.0) / weight + np.asarray(spread)
    pick = int(np.argmin(expected))
    return pick, float(expected[pick])


def _fit_surface(tilt, line, x, y, err, nl, nsigma, floor=0.02):
    """The surface of the offset from the traced positions: measurements
    weighted by ``1 / (err^2 + floor^2)``, rejection (:func:`_reject`), and
    the degree along the dispersion chosen from 0 to the tilt's by the
    expected error over the frame (:func:`_pick_degree`), never above what
    the lines can check (two lines per term along the dispersion), so that a
    few lines do not carry a surface that swings beyond them. Returns
    (coefficients (degx + 1, degy), X, used, residuals, covariance of the
    coefficients, line_ok, jackknife variance over the frame)."""
    degx, degy = tilt.degree
    degx = max(0, min(degx, int(np.unique(line).size) // 2 - 1))
    full = _design(tilt, x, y)
    grid = _grid_basis(tilt)
    w = 1.0 / np.sqrt(err * err + floor * floor)
    while True:
        full = full[:, : (degx + 1) * degy]
        coef, X, res, used, line_ok, bt = _reject(full, line, x, w, nl, nsigma)
        if degx == 0 or int(np.unique(line[used]).size) >= 2 * (degx + 1):
            break
        degx -= 1  # the lines the rejection left cannot check this degree
    if degx > 0:
        bases = [full[:, : (d + 1) * degy] for d in range(degx + 1)]
        scores = [_cross_validation(b, line, x, w, used, nl) for b in bases]
        scored = np.all(np.isfinite(np.asarray(scores)), axis=0)
        weight = float(np.sum((w * w)[used & scored[line]]))
        spread = [_jackknife(b, grid, line, x, w, used, nl) for b in bases]
        # the error of a degree too low grows as the distance from the
        # reference row: from the rows traced to the whole slit
        _, v = tilt._uv(x[used], y[used])
        _, vg = tilt._uv(0.0, np.linspace(0, tilt.ny - 1, 17))
        reach = max(1.0, float(np.mean(vg * vg)) / max(float(np.mean(v * v)), 1e-12))
        pick, expected = _pick_degree(scores, weight, spread, reach)
        if pick != degx:
            coef, X, res, used, line_ok, bt = _reject(bases[pick], line, x, w, nl, nsigma)
        degx = pick
    else:
        expected = 0.0
    ncoef = (degx + 1) * degy
    nlin = int(np.unique(line[used]).size)
    dof = max(int(used.sum()) - nlin - ncoef, 1)
    s2 = float(np.sum((res[used] * w[used]) ** 2) / dof)
    try:
        cov = np.linalg.inv(bt.T @ bt) * s2
    except np.linalg.LinAlgError:
        cov = np.full((ncoef, ncoef), np.nan)
    # no less than the error the degree was chosen with (a rejection that
    # keeps only the positions a poor surface agrees with hides it)
    # and no less than what the rows along the slit, left out in turn, show
    # (a slit lit over part of its length is extrapolated beyond it)
    jack = max(
        _jackknife(full[:, :ncoef], grid, line, x, w, used, nl),
        expected,
        _jackknife(full[:, :ncoef], grid, line, x, w, used, nl, _slit_blocks(y, used)),
    )
    return coef.reshape(degx + 1, degy), X, used, res, cov, line_ok, jack


def _read(arc, hdu):
    """(data, header, name, bad) of an arc given as an array, a CCDData or a
    FITS file; from a header, the overscan subtracted and the data section
    kept where it names them, saturated pixels flagged (`bad`)."""
    if isinstance(arc, (str, os.PathLike)) or hasattr(arc, "meta"):
        from .. import ccd

        frame = ccd.prepare(arc, hdu=hdu, variance=False)
        name = os.fspath(arc) if isinstance(arc, (str, os.PathLike)) else "the frame"
        bad = None if frame.mask is None else np.asarray(frame.mask, dtype=bool)
        return np.asarray(frame.data, dtype=np.float64), frame.meta, name, bad
    a = np.asarray(arc, dtype=np.float64)
    if a.ndim != 2:
        raise ValueError(f"the arc must be a 2-d frame, got {a.ndim} dimensions")
    return a, None, "the frame", None


def measure_tilt(
    arc,
    *,
    dispersion_axis=None,
    reference_row=None,
    degree=(3, 2),
    band=None,
    nsigma=3.0,
    min_lines=None,
    max_rms=0.5,
    max_uncertainty=0.05,
    hdu=None,
):
    """Measures the slit's tilt from the emission lines of an arc (or of the
    sky in a science frame).

    The lines are found near the reference row (the median of a few rows
    there, :func:`slitkit.wavesol.find_lines`); the isolated, unsaturated,
    unblended ones are followed band by band across the slit (the median of
    each band of rows, a Gaussian on a straight background fitted around the
    line's predicted position). One least-squares fit then gives the
    surface of the offset and each line's position on the reference row;
    measurements beyond `nsigma` robust standard deviations are rejected,
    then lines whose traces disagree with the surface, and the fit repeated.

    Parameters
    ----------
    arc : array_like, astropy.nddata.CCDData or str
        The arc frame: an array, a ``CCDData`` or a FITS file. From a header,
        ``BIASSEC`` (the overscan, subtracted) and ``TRIMSEC`` or ``DATASEC``
        (the part kept) are applied and pixels at or above ``SATURATE`` left
        out (:func:`slitkit.ccd.prepare`); the tilt then describes the
        trimmed frame.
    dispersion_axis : {1, 2}, optional
        1: the dispersion runs along NAXIS1 (numpy's last axis); 2: along
        NAXIS2. A header's ``DISPAXIS`` decides where present; the default is
        1 (:mod:`slitkit.longslit.orientation`).
    reference_row : float, optional
        The slit row ``y0`` on which the offset is 0; default the slit's
        centre, ``(ny - 1) / 2``.
    degree : (int, int), optional
        The highest degree of the surface along the dispersion, and its
        degree along the slit (default (3, 2): a tilt that varies along the
        dispersion, curved along the slit). The degree along the dispersion
        is chosen from 0 to the highest by cross-validation over the lines
        (groups of lines left out in turn and predicted by the others) and
        the surface's spread with each line left out (see Notes), so that a
        few lines do not carry a surface that swings beyond them;
        :attr:`TiltSolution.degree` tells which.
    band : int, optional
        Rows per band along the slit; default ``ny / 40`` (at least 1).
    nsigma : float, optional
        Rejection threshold, in robust standard deviations (default 3).
    min_lines : int, optional
        Fewest lines the surface must rest on (default 5).
    max_rms : float, optional
        The largest RMS (pixels) accepted for the traced positions about the
        surface (default 0.5).
    max_uncertainty : float, optional
        The largest standard error of the surface accepted, RMS over the
        frame in pixels (default 0.05; ``TiltSolution.uncertainty``).
    hdu : int or str, optional
        The HDU of a FITS file.

    Returns
    -------
    TiltSolution

    Raises
    ------
    slitkit.InputError
        The frame shows too few lines to trace (a bias or a flat given as the
        arc), the traces do not reach across the slit or are too few to judge
        the surface by, or they scatter by more than `max_rms` about it, or
        the surface is not known to `max_uncertainty` over the frame.
    ValueError
        An argument out of range.

    See Also
    --------
    slitkit.longslit.straighten : the frame rectified with the tilt.
    slitkit.longslit.wavelength_map : the wavelength of every pixel.
    slitkit.longslit.plot_tilt : the figure to check the tilt by eye.

    Notes
    -----
    Pixels masked in a ``CCDData`` (or saturated, or not finite) are left
    out of the bands' medians. Lines narrower than 1.2 px FWHM (bad columns,
    hot pixels) are not traced, nor lines with another within 2.5 line
    widths. A line counts as traced when it is measured in a quarter of the
    bands the best-traced line reaches (and in four at least): the noise
    peaks of a flat or a bias, found in a band or two, are not lines. Each
    band's centre row is where its median places the line, so
    the positions are those of the band's middle row for a linear tilt.
    The reported ``TiltSolution.rms`` is the scatter of single
    measurements (one line in one band); ``TiltSolution.uncertainty``
    the standard error of the surface itself, which is what the offsets
    carry: from the fit's covariance, or, where it is larger, from the
    spread of the surfaces fitted with each line, or each block of rows
    along the slit, left out in turn (errors a line's positions share, and
    a surface run beyond the lines or beyond the rows they were traced on,
    show there and not in the covariance). The degree along the dispersion is
    the one with the smallest expected error over the frame: the
    cross-validation's excess over the best degree (a degree too low) plus
    that spread (a degree too high); it is at most half the lines less one.

    Examples
    --------
    >>> from slitkit import longslit
    >>> tilt = longslit.measure_tilt("raw/arc_001.fits")          # doctest: +SKIP
    >>> tilt.rms, tilt.degree, tilt.offsets().shape               # doctest: +SKIP
    (0.011, (1, 2), (600, 4096))
    """
    for value, what in ((max_rms, "max_rms"), (max_uncertainty, "max_uncertainty")):
        if not float(value) > 0:
            raise ValueError(f"{what} must be a positive number of pixels, got {value!r}")
    data, header, name, bad = _read(arc, hdu)
    axis = orientation.resolve(dispersion_axis, header, name)
    try:
        return _measure(
            data, name, bad, axis, reference_row, degree, band, nsigma, min_lines, max_rms, max_uncertainty
        )
    except _NoLines as e:
        if dispersion_axis is not None or (header is not None and "DISPAXIS" in header):
            raise InputError(str(e)) from None
        # the orientation was a guess: say so, it is the likeliest cause
        raise InputError(
            f"{e} (the dispersion was taken along NAXIS1, dispersion_axis 1: the "
            f"frame has no DISPAXIS card and no dispersion_axis was given)"
        ) from None


class _NoLines(InputError):
    """No lines to trace: where the orientation was guessed, the likeliest cause."""


def _measure(data, name, bad, axis, reference_row, degree, band, nsigma, min_lines, max_rms, max_uncertainty):
    """The body of :func:`measure_tilt` on a frame read and oriented."""
    from .. import wavesol

    rows = orientation.to_rows(data, axis)  # (nx, ny)
    badr = None if bad is None else orientation.to_rows(bad, axis)
    masked = badr  # saturated, or masked by the caller
    nx, ny = rows.shape
    degx, degy = (int(d) for d in degree)
    if degx < 0 or degy < 1:
        raise ValueError(f"degree must be (>= 0 along the dispersion, >= 1 along the slit), got {degree}")
    if nx < 32 or ny < degy + 2:
        raise InputError(
            f"{name}: a frame of {nx} pixels along the dispersion and {ny} along the "
            f"slit is too small to measure a tilt"
        )
    y0 = 0.5 * (ny - 1) if reference_row is None else float(reference_row)
    if not (-0.5 <= y0 <= ny - 0.5):
        raise ValueError(f"reference_row {reference_row} is outside the slit's {ny} rows")
    finite = np.isfinite(rows)
    if not finite.all():  # NaN (BLANK) or infinite pixels are left out like masked ones
        badr = ~finite if badr is None else (badr | ~finite)
    if badr is not None and badr.all():
        raise InputError(f"{name}: every pixel of the frame is masked or not finite")
    band = max(1, int(round(ny / 40.0))) if band is None else int(band)
    if band < 1 or band > ny:
        raise ValueError(f"band must be 1 to {ny} rows, got {band}")
    edges = _band_edges(ny, band)
    ycen = 0.5 * (edges[:-1] + edges[1:] - 1)
    spectra = _band_spectra(rows, edges, badr)
    start = int(np.argmin(np.abs(ycen - y0)))
    # the lines: a few bands around the reference row
    lo, hi = max(0, start - 1), min(spectra.shape[0], start + 2)
    with warnings.catch_warnings():  # pixels masked throughout: NaN, then the median level
        warnings.simplefilter("ignore", RuntimeWarning)
        ref = np.nanmedian(spectra[lo:hi], axis=0) if hi - lo > 1 else spectra[start]
    hole = ~np.isfinite(ref)
    ref = np.where(hole, np.nanmedian(ref), ref)
    if masked is not None and hole.any():
        # a line whose core saturated is a line with a clipped top, not a hole
        # between two wings (each of which would be taken for a line)
        clipped = hole & masked[:, edges[lo] : edges[hi]].any(axis=1)
        ref[clipped] = np.max(ref)
    found = wavesol.find_lines(ref)
    if len(found) == 0:
        raise _NoLines(
            f"{name}: no emission lines near slit row {y0:g}: a tilt needs an arc "
            f"(or a sky frame) with lines"
        )
    wide = found.clean & (found.fwhm >= _NARROWEST)
    if not wide.any():
        raise _NoLines(
            f"{name}: the {len(found)} peaks near slit row {y0:g} are all narrower "
            f"than {_NARROWEST} px (bad columns or hot pixels): no lines to trace"
        )
    fwhm = float(np.median(found.fwhm[wide]))
    sigma = fwhm / _FWHM_PER_SIGMA
    half = max(3, int(np.ceil(1.5 * fwhm)))
    gap = np.diff(found.center)
    iso = np.ones(len(found), dtype=bool)
    iso[1:] &= gap > 2.5 * fwhm + 1
    iso[:-1] &= gap > 2.5 * fwhm + 1
    # narrower than 1.2 px: a bad column or a hot pixel, not light through the slit
    keep = (
        found.clean
        & iso
        & (found.fwhm >= _NARROWEST)
        & (found.center > half + 2)
        & (found.center < nx - half - 3)
    )
    x0 = found.center[keep]
    peaks = found.peak[keep]
    if min_lines is None:
        min_lines = _FEWEST_LINES
    if x0.size < min_lines:
        raise _NoLines(
            f"{name}: {x0.size} isolated lines near slit row {y0:g} "
            f"({len(found)} found); the tilt needs at least {min_lines}"
        )
    pos, err = _trace(spectra, ycen, start, x0, sigma, half, peaks)
    # A line measured in a few bands only says nothing about the tilt (and
    # noise peaks, in a flat or a bias, are found in a band or two): a line
    # is traced when it is measured in a quarter of the bands the best line
    # reaches, and in at least as many bands as the surface has terms along
    # the slit, plus two.
    counts = np.isfinite(pos).sum(axis=0)
    need = max(degy + 2, _FEWEST_BANDS, int(np.ceil(0.25 * counts.max())))
    pos[:, counts < need] = np.nan
    bidx, lidx = np.nonzero(np.isfinite(pos))
    tilt = TiltSolution(np.zeros((degx + 1, degy)), data.shape, axis, y0)
    xs, ys, es = pos[bidx, lidx], ycen[bidx], err[bidx, lidx]
    if np.unique(lidx).size < min_lines:
        raise _NoLines(
            f"{name}: {np.unique(lidx).size} lines could be traced across the slit "
            f"(over {need} bands or more; {x0.size} tried); the tilt needs at least "
            f"{min_lines}"
        )
    coef, X, used, res, cov, line_ok, jack = _fit_surface(tilt, lidx, xs, ys, es, x0.size, nsigma)
    nused = int(np.unique(lidx[used]).size) if used.any() else 0
    if nused < min_lines:
        raise InputError(
            f"{name}: {nused} lines could be traced across the slit ({x0.size} "
            f"tried); the tilt needs at least {min_lines}"
        )
    kept = int(used.sum())
    traced = int(np.isin(lidx, np.nonzero(line_ok)[0]).sum())
    if kept < 0.5 * traced:
        raise InputError(
            f"{name}: the tilt's surface follows {kept} of the {traced} positions "
            f"traced on its lines (degree "
            f"{tuple(int(d) for d in (coef.shape[0] - 1, coef.shape[1]))}): lines too "
            f"faint, or a tilt the degree cannot follow"
        )
    # the positions left over once each line's place and the surface are fitted
    spare = int(used.sum()) - nused - coef.size
    if spare < coef.size:
        raise InputError(
            f"{name}: {int(used.sum())} traced positions of {nused} lines leave "
            f"{max(spare, 0)} to judge a surface of {coef.size} terms; the tilt needs "
            f"at least {coef.size}"
        )
    bands_used = np.unique(bidx[used])
    if bands_used.size < degy + 2:
        raise InputError(
            f"{name}: the lines were traced over {bands_used.size} bands of the slit; "
            f"a surface of degree {degy} along the slit needs at least {degy + 2}"
        )
    rms = float(np.sqrt(np.mean(res[used] ** 2)))
    if not rms <= max_rms:
        raise InputError(
            f"{name}: the traced lines scatter by {rms:.3g} px about the tilt's "
            f"surface (more than {max_rms:g} px)"
        )
    tilt.coefficients = coef
    # the surface's own standard error over the frame, on a coarse grid: from
    # the fit's covariance, or from the lines left out in turn where that is
    # larger (errors shared by a line's positions, a surface run beyond them)
    B = _grid_basis(tilt)
    with np.errstate(invalid="ignore"):
        formal = float(np.mean(np.einsum("ij,jk,ik->i", B, cov, B)))
        tilt.uncertainty = float(np.sqrt(max(formal, jack) if np.isfinite(jack) else formal))
    if not np.isfinite(tilt.uncertainty):
        raise InputError(
            f"{name}: the {int(used.sum())} traced positions of {nused} lines do not "
            f"determine a surface of degree {tilt.degree}"
        )
    if not tilt.uncertainty <= max_uncertainty:
        # where the lines were traced over part of the slit (dark rows, a
        # vignetted end), the rest is extrapolated: the likeliest cause
        lo_row, hi_row = float(np.min(ys[used])), float(np.max(ys[used]))
        part = (
            f"; the lines were traced over slit rows {lo_row:.0f} to {hi_row:.0f} only, and the "
            f"surface is extrapolated over the rest of its {ny}"
            if hi_row - lo_row < 0.8 * (ny - 1)
            else ""
        )
        raise InputError(
            f"{name}: the tilt's surface (degree {tilt.degree}, {nused} lines) is "
            f"known to {tilt.uncertainty:.3g} px over the frame, more than "
            f"{max_uncertainty:g} px: too few lines, too faint, or a tilt the "
            f"degree cannot follow{part}"
        )
    tilt.rms = rms
    nl = x0.size
    lines = np.zeros(nl, dtype=_LINE_DTYPE)
    lines["reference"] = X
    lines["peak"] = peaks
    lines["ntrace"] = np.bincount(lidx[used], minlength=nl)
    ss = np.bincount(lidx[used], weights=res[used] ** 2, minlength=nl)
    with np.errstate(invalid="ignore", divide="ignore"):
        lines["rms"] = np.sqrt(ss / lines["ntrace"])
    lines["used"] = line_ok & (lines["ntrace"] > 0)
    traces = np.zeros(xs.size, dtype=_TRACE_DTYPE)
    traces["line"], traces["slit"], traces["position"] = lidx, ys, xs
    traces["error"], traces["residual"], traces["used"] = es, res, used
    tilt.lines, tilt.traces = lines, traces
    return tilt


# ---------------------------------------------------------------------------
# The figure


def plot_tilt(tilt, fig=None):
    """The figure to check a tilt by eye: the fitted offset surface over the
    frame with the traced line centres on it (rejected ones in red), each
    line's measured offset across the slit with the surface through it, and
    the residuals across the slit. Returns the matplotlib figure (Agg; no
    display needed)."""
    if fig is None:
        from matplotlib.figure import Figure

        fig = Figure(figsize=(9, 9), layout="constrained")
    axes = fig.subplots(3, 1, height_ratios=[1.2, 1, 0.8])
    nx, ny = tilt.nx, tilt.ny
    rows = orientation.to_rows(tilt.offsets(), tilt.dispersion_axis)  # (nx, ny)
    im = axes[0].imshow(
        rows.T, origin="lower", aspect="auto", extent=(-0.5, nx - 0.5, -0.5, ny - 0.5), cmap="coolwarm"
    )
    fig.colorbar(im, ax=axes[0], label="offset (px)")
    tr = tilt.traces
    used = tr["used"]
    axes[0].plot(tr["position"][used], tr["slit"][used], ".", ms=1.5, color="k", label="traced centres")
    axes[0].plot(tr["position"][~used], tr["slit"][~used], "x", ms=3, color="red", label="rejected")
    axes[0].axhline(tilt.reference_row, color="k", lw=0.5, ls="--")
    axes[0].set_xlabel("x along the dispersion (px)")
    axes[0].set_ylabel("y along the slit (px)")
    axes[0].set_title(
        f"slit tilt: rms {tilt.rms:.3g} px, {int(tilt.lines['used'].sum())} lines, " f"degree {tilt.degree}"
    )
    axes[0].legend(loc="upper right", fontsize="small", markerscale=4)
    if tr.size:
        ref = tilt.lines["reference"][tr["line"]]
        measured = ref - tr["position"]
        sc = axes[1].scatter(
            tr["slit"][used], measured[used], c=tr["position"][used], s=3, cmap="viridis", vmin=0, vmax=nx - 1
        )
        fig.colorbar(sc, ax=axes[1], label="x (px)")
        axes[1].plot(tr["slit"][~used], measured[~used], "x", ms=3, color="red")
        y = np.linspace(0, ny - 1, 101)
        for x in np.linspace(0, nx - 1, 5):
            axes[1].plot(y, tilt.offset(np.full_like(y, x), y), lw=0.8, color="0.3")
        axes[2].plot(tr["slit"][used], tr["residual"][used], ".", ms=2, color="k")
        axes[2].plot(tr["slit"][~used], tr["residual"][~used], "x", ms=3, color="red")
        lim = max(5 * tilt.rms, 0.05) if np.isfinite(tilt.rms) else 0.5
        axes[2].set_ylim(-lim, lim)
    axes[1].set_ylabel("offset: reference x - x (px)")
    axes[1].set_title("traced offsets and the surface at five x")
    axes[2].axhline(0.0, color="0.5", lw=0.5)
    axes[2].set_xlabel("y along the slit (px)")
    axes[2].set_ylabel("residual (px)")
    return fig
