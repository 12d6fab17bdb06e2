"""Synthetic raw long-slit nights of several instruments, with the truth.

A night is what an observer brings home: bias frames, flat fields, an arc and
science exposures, in whole ADU of the instrument's converter, with overscan,
sections and the header cards the instrument writes, in the instrument's own
orientation. Beside the frames, the truth they were made from: the wavelength
of every pixel, the slit tilt, the object's spectrum, the sky, the pixel
response, the cosmic rays and the saturated pixels. The reduction's tests and
the demo measure themselves against it.

Units and conventions
---------------------
- The FITS data and every image here are in ADU; ``gain`` is in e-/ADU and the
  read noise in e-. Signals are drawn in electrons (Poisson), read noise is
  added, the sum is divided by the gain, the bias added, rounded to whole ADU
  and clipped at ``saturate``.
- ``dispaxis`` follows the FITS card DISPAXIS: 1 = the dispersion runs along
  NAXIS1 (numpy's last axis), 2 = along NAXIS2 (numpy's first axis).
- Pixel coordinates inside the data section: ``x`` along the dispersion and
  ``y`` along the slit, both from 0 at the first data pixel. Pixel x covers
  x - 0.5 .. x + 0.5.
- Slit tilt: raw pixel (x, y) holds spectral pixel ``u = x + offset(x, y)``;
  the offset is 0 on the reference row ``y = reference_row`` (the slit
  centre), and its wavelength is ``solution(u)``, the solution a polynomial
  of the spectral pixel, constant term first (``arc_lamp.evaluate``).
- Lines and continua are integrated over each pixel in u (each pixel holds
  the flux between u - 0.5 and u + 0.5), from the cumulative flux on a fine
  grid; the object's spatial profile is integrated exactly over each pixel
  along the slit (the difference of its cumulative profile).
- Sections are FITS 1-based inclusive, IRAF syntax ``[x1:x2,y1:y2]`` with x
  along NAXIS1; :func:`parse_section` turns one into numpy slices.

What each frame holds (before the bias, in the data section)::

    bias     0
    flat     R * I(y) * f_k * L(u)
    arc      R * I(y) * (A(u) + arc background)
    science  R * (I(y) * s_k * (C(u) c(y) + S(u) l(y)) + t_k * P(y - trace(x)) * O(u))

R the pixel response (``truth.pixel_response``), I the slit illumination
(``truth.illumination``), L the flat lamp, A the arc lines, C and S the sky
continuum and lines with their slow variations c, l along the slit, P the
object's normalised spatial profile, O the object's flux per spectral pixel,
f_k, s_k, t_k the drift of the flat lamp, the sky level and the transparency
between exposures. Cosmic rays are added in electrons to every frame, in
proportion to its exposure time (plus the readout). There is no dark
current, no fringing and no scattered light.

The sky lines come from iraf-noao's ``skylines.dat`` (air wavelengths, labels
but no strengths). Its strengths are a choice made here: OH lines (labels
``v-v' branch``) log-uniform over 1.5 decades, brighter towards the red; the
atomic night-sky lines (``AN``: [OI] 5577/6300/6364, Na D) 30 times the
median OH line; man-made lamp lines (``ML``) 2 times; nebular lines (``DN``)
their listed strength over 100 times the median OH line. The object's
absorption features sit at seeded random wavelengths.

Example
-------
>>> import night
>>> n = night.make_night(night.INSTRUMENTS["small"], seed=1)
>>> paths = night.write_night(n, "raw")        # {"bias": [...], "flat": [...], ...}
>>> n.truth.wavelength.shape == n.truth.offset.shape == n.frames["arc"][0].data[n.truth.data_slices].shape
True
"""

import dataclasses
import datetime
import os
import re
from typing import Optional

import numpy as np
from scipy.special import erf

import arc_lamp

# ---------------------------------------------------------------------------
# The instrument


@dataclasses.dataclass(frozen=True)
class Instrument:
    """A long-slit spectrograph and its detector.

    Geometry: ``nspec`` data pixels along the dispersion, ``nslit`` along the
    slit, ``dispaxis`` 1 or 2 (which FITS axis the dispersion follows);
    ``overscan`` pixels of overscan after the data along ``overscan_axis``
    (1 = columns, NAXIS1; 2 = rows, NAXIS2) and ``prescan`` before it, the
    first ``overscan_skip`` overscan pixels left out of BIASSEC (they carry
    charge-transfer tails on real detectors); ``binning`` is written as CCDSUM
    (every size here is in binned pixels).

    Detector: ``gain`` (e-/ADU), ``read_noise`` (e-), ``bias`` (ADU) rising by
    ``bias_slope`` (ADU) from the first to the last row read out (numpy axis
    0), with a fixed pattern of ``bias_pattern`` ADU rms and a frame-to-frame
    jitter of ``bias_jitter`` ADU; ``saturate`` (ADU, the raw value at which
    pixels clip, written as SATURATE); ``dtype`` of the converter's output:
    ``"uint16"`` (written with BZERO 32768), ``"int16"`` or ``"float32"`` (whole
    ADU in floats).

    Optics: the true wavelength solution on the reference row is ``wave0``
    (A at spectral pixel 0), ``dispersion`` (A/px, negative for wavelength
    falling with pixel), and the quadratic and cubic terms given as the
    wavelength they add at the last pixel (``quadratic``, ``cubic``, A);
    ``fwhm`` the line width (px); the slit tilt: ``tilt`` spectral pixels from
    the first to the last slit row, changing by the fraction ``tilt_change``
    from one end of the dispersion to the other, and ``curvature`` pixels at
    the slit ends (relative to the centre), likewise changing by
    ``curvature_change``.

    Lamps and sky: ``lamp`` an iraf-noao list name (``arc_lamp.linelist_path``),
    ``arc_decades`` the spread of line strengths, ``arc_detect_rows`` the
    number of slit rows whose mean holds the faint third of the listed lines
    below five times its noise (1: a single row, as ``arc_lamp.synthesize``
    draws it), ``arc_saturated`` how many of the brightest listed lines are
    driven past saturation, ``arc_background`` (ADU); ``flat_level`` (ADU at
    the flat lamp's peak); ``sky_list`` the sky list (None: continuum only),
    ``sky_continuum`` and ``sky_line_peak`` (ADU per pixel per science
    exposure, the median OH line's peak);
    ``pixel_rms`` the pixel-to-pixel response rms.

    Exposures: ``exptime`` per kind (s); ``cosmic_rate`` hits per megapixel
    per 1000 s. Cards: ``imagetyp`` the IMAGETYP value per kind,
    ``write_dispaxis`` whether the DISPAXIS card is written.
    """

    name: str
    nspec: int
    nslit: int
    dispaxis: int = 1
    overscan: int = 0
    overscan_axis: int = 1
    overscan_skip: int = 2
    prescan: int = 0
    binning: tuple = (1, 1)
    gain: float = 1.5
    read_noise: float = 4.0
    bias: float = 1000.0
    bias_slope: float = 3.0
    bias_pattern: float = 0.7
    bias_jitter: float = 1.5
    saturate: float = 65535.0
    dtype: str = "uint16"
    wave0: float = 5000.0
    dispersion: float = 1.25
    quadratic: float = 40.0
    cubic: float = -8.0
    fwhm: float = 2.6
    tilt: float = 3.0
    tilt_change: float = 0.2
    curvature: float = 0.5
    curvature_change: float = -0.3
    lamp: str = "henear"
    arc_decades: float = 3.0
    arc_detect_rows: int = 1
    arc_saturated: int = 1
    arc_background: float = 15.0
    flat_level: float = 25000.0
    sky_list: Optional[str] = "skylines"
    sky_continuum: float = 40.0
    sky_line_peak: float = 60.0
    pixel_rms: float = 0.02
    exptime: tuple = (("bias", 0.0), ("flat", 8.0), ("arc", 20.0), ("science", 900.0))
    cosmic_rate: float = 40.0
    imagetyp: tuple = (("bias", "zero"), ("flat", "flat"), ("arc", "comp"), ("science", "object"))
    write_dispaxis: bool = True

    @property
    def data_shape(self):
        """Numpy shape of the data section in the raw orientation."""
        return (self.nslit, self.nspec) if self.dispaxis == 1 else (self.nspec, self.nslit)

    @property
    def raw_shape(self):
        """Numpy shape of the whole raw frame (data, prescan, overscan)."""
        ny, nx = self.data_shape
        extra = self.prescan + self.overscan
        return (ny, nx + extra) if self.overscan_axis == 1 else (ny + extra, nx)

    @property
    def solution(self):
        """True wavelength solution on the reference row (A), constant first,
        of the spectral pixel x from 0."""
        n = float(self.nspec - 1)
        return np.array([self.wave0, self.dispersion, self.quadratic / n**2, self.cubic / n**3])

    @property
    def reference_row(self):
        """The slit row where the offset is 0 (the slit centre)."""
        return self.nslit // 2

    def sections(self):
        """(datasec, biassec) as FITS section strings; biassec None without
        overscan."""
        ny, nx = self.data_shape
        a, b = self.prescan, self.overscan
        if self.overscan_axis == 1:
            data = f"[{a + 1}:{a + nx},1:{ny}]"
            bias = f"[{a + nx + self.overscan_skip + 1}:{a + nx + b},1:{ny}]" if b else None
        else:
            data = f"[1:{nx},{a + 1}:{a + ny}]"
            bias = f"[1:{nx},{a + ny + self.overscan_skip + 1}:{a + ny + b}]" if b else None
        return data, bias


INSTRUMENTS = {
    # Like the demo's data set: rows along the dispersion, He-Ne-Ar, 5000-7620 A.
    "demo": Instrument(
        name="demo",
        nspec=2048,
        nslit=96,
        dispaxis=2,
        gain=1.6,
        read_noise=4.5,
        bias=300.0,
        wave0=5000.0,
        dispersion=1.25,
        quadratic=60.0,
        cubic=2.0,
        tilt=4.0,
        lamp="henear",
    ),
    # A 4k detector binned 2 x 2, 32 overscan columns, Th-Ar, blue to red.
    "thar4k": Instrument(
        name="thar4k",
        nspec=4096,
        nslit=600,
        dispaxis=1,
        overscan=32,
        binning=(2, 2),
        gain=1.9,
        read_noise=3.8,
        bias=1450.0,
        bias_slope=4.0,
        wave0=4200.0,
        dispersion=0.30,
        quadratic=-9.0,
        cubic=1.5,
        fwhm=3.0,
        tilt=-2.5,
        curvature=0.8,
        lamp="thar",
        arc_decades=4.0,
        arc_saturated=3,
        sky_continuum=8.0,
        sky_line_peak=25.0,
        cosmic_rate=60.0,
        imagetyp=(("bias", "BIAS"), ("flat", "FLAT"), ("arc", "ARC"), ("science", "OBJECT")),
    ),
    # Dispersion along NAXIS2, no overscan, He-Ne-Ar, wavelength falling with pixel.
    "henear2k": Instrument(
        name="henear2k",
        nspec=2048,
        nslit=400,
        dispaxis=2,
        gain=1.2,
        read_noise=5.5,
        bias=400.0,
        bias_slope=-2.0,
        saturate=32767.0,
        dtype="int16",
        wave0=7300.0,
        dispersion=-1.6,
        quadratic=-80.0,
        cubic=-6.0,
        fwhm=2.8,
        tilt=1.8,
        curvature=-0.6,
        lamp="henear",
        flat_level=18000.0,
        sky_continuum=60.0,
        sky_line_peak=90.0,
    ),
    # Small and fast, for unit tests: one per dispersion axis.
    "small": Instrument(
        name="small",
        nspec=512,
        nslit=40,
        dispaxis=1,
        overscan=12,
        prescan=4,
        gain=2.0,
        read_noise=4.0,
        bias=800.0,
        wave0=5200.0,
        dispersion=4.0,
        quadratic=30.0,
        cubic=-5.0,
        fwhm=2.6,
        tilt=2.5,
        lamp="henear",
        cosmic_rate=400.0,
    ),
    "small-vertical": Instrument(
        name="small-vertical",
        nspec=512,
        nslit=40,
        dispaxis=2,
        overscan=10,
        overscan_axis=2,
        gain=1.4,
        read_noise=3.5,
        bias=0.0,
        bias_slope=0.0,
        bias_pattern=0.0,
        bias_jitter=0.0,
        saturate=50000.0,
        dtype="float32",
        wave0=7400.0,
        dispersion=-3.2,
        quadratic=-25.0,
        cubic=4.0,
        fwhm=2.8,
        tilt=-2.0,
        curvature=0.6,
        lamp="cuar",
        cosmic_rate=400.0,
    ),
}


@dataclasses.dataclass(frozen=True)
class Source:
    """The science target: ``level`` ADU per spectral pixel per exposure,
    summed over the whole spatial profile, at the middle of the band;
    ``temperature`` of the black body that shapes its continuum (K);
    ``profile`` "gaussian" or "moffat" (``beta``), ``fwhm`` along the slit (px);
    its trace starts ``centre`` of the slit from the reference row (fraction
    of the slit length) and drifts by ``drift`` px along the dispersion;
    ``features`` absorption lines of depth 0.2-0.6; ``transparency``: the rms
    change of its flux between exposures."""

    level: float
    temperature: float = 5800.0
    profile: str = "moffat"
    beta: float = 3.0
    fwhm: float = 4.0
    centre: float = -0.08
    drift: float = 5.0
    features: int = 4
    transparency: float = 0.03


SOURCES = {
    "bright": Source(level=20000.0, temperature=6500.0, profile="moffat", fwhm=4.0),
    "faint": Source(level=60.0, temperature=4200.0, profile="gaussian", fwhm=5.0, centre=0.1, drift=-6.0),
}


# ---------------------------------------------------------------------------
# Sections


_SECTION = re.compile(r"^\[\s*(\d+)\s*:\s*(\d+)\s*,\s*(\d+)\s*:\s*(\d+)\s*\]$")


def parse_section(text):
    """Numpy slices ``(rows, cols)`` of a FITS section ``[x1:x2,y1:y2]``
    (1-based, inclusive, x along NAXIS1)."""
    m = _SECTION.match(text.strip())
    if not m:
        raise ValueError(f"not a section: {text!r}")
    x1, x2, y1, y2 = (int(g) for g in m.groups())
    return slice(y1 - 1, y2), slice(x1 - 1, x2)


# ---------------------------------------------------------------------------
# The night


@dataclasses.dataclass
class Frame:
    """One raw exposure: ``data`` in ADU in the converter's dtype (whole raw
    frame), ``header`` the cards to write (name -> value or (value, comment)),
    ``expected`` the noise-free ADU before saturation, without cosmic rays
    (float32; None when ``make_night(keep_expected=False)``), ``cosmic``
    and ``saturated`` bool masks of the whole frame."""

    kind: str
    name: str
    data: np.ndarray
    header: dict
    expected: np.ndarray
    cosmic: np.ndarray
    saturated: np.ndarray


@dataclasses.dataclass
class Truth:
    """What the night was made from. Images cover the data section in the raw
    orientation (``frame.data[truth.data_slices]``); spectra are per spectral
    pixel x = 0 .. nspec - 1 of the reference row.

    wavelength: A at each data pixel's centre; offset: spectral pixel minus x;
    solution: the wavelength solution (constant first); reference_row;
    pixel_response (mean 1); illumination: along the slit (nslit, mean 1);
    trace: object centre along the slit (slit px from 0) at each x;
    profile: the object's spatial profile as (kind, fwhm, beta)
    (:meth:`aperture_share` the share of it an extraction's aperture holds);
    object_counts: (n_science, nspec) ADU per spectral pixel per exposure,
    summed over the whole profile (``object_counts_on_slit`` over the slit
    only); object_flux(wavelength, k=0): ADU per A of exposure k;
    sky_counts: (n_science, nspec) ADU per pixel on the reference row, before
    the pixel response, continuum plus lines; sky_continuum_counts: its
    continuum alone; sky_scale and transparency: the factors of the sky and
    of the object per exposure; sky_image and object_image: the noise-free
    sky and object (ADU, before the pixel response, float32) at factor 1,
    so that a science frame's expected data section is
    ``bias + pixel_response * (sky_scale[k] * sky_image + transparency[k] *
    object_image)``; sky_lines: wavelengths and peak heights (ADU) of the
    sky lines; sky_slit: (continuum, lines) variations along the slit
    (nslit each); flat_lamp: (nspec,) ADU per pixel of the flat lamp at
    illumination 1; flat_scale: per flat; arc: the :class:`arc_lamp.Arc`
    the lines come from (positions in spectral pixels, heights in ADU per
    pixel at illumination 1, before the ones driven to saturation);
    arc_lines: wavelength, spectral pixel and peak (ADU) of the listed lines
    inside the detector; arc_peaks: spectral pixel and peak (ADU) of every
    line drawn (listed, unlisted, companions); bias_level: per
    frame name, the mean bias (ADU); bias_image: the noise-free bias of the
    whole frame without the frame's jitter. The masks of cosmic rays and of
    saturated pixels are each frame's (``Frame.cosmic``, ``Frame.saturated``).
    """

    instrument: Instrument
    data_slices: tuple
    reference_row: int
    solution: np.ndarray
    wavelength: np.ndarray
    offset: np.ndarray
    pixel_response: np.ndarray
    illumination: np.ndarray
    trace: np.ndarray
    profile: tuple
    object_counts: np.ndarray
    object_counts_on_slit: np.ndarray
    object_flux: object
    sky_counts: np.ndarray
    sky_continuum_counts: np.ndarray
    sky_scale: np.ndarray
    transparency: np.ndarray
    sky_image: np.ndarray
    object_image: np.ndarray
    sky_lines: tuple
    sky_slit: tuple
    flat_lamp: np.ndarray
    flat_scale: np.ndarray
    arc: object
    arc_lines: tuple
    arc_peaks: tuple
    bias_level: dict
    bias_image: np.ndarray

    def aperture_share(self, centre, halfwidth):
        """The share of the object's flux inside an aperture of `halfwidth`
        slit px about `centre` (slit px, one per pixel along the dispersion),
        each slit pixel counted by the share of it inside the aperture, as an
        extraction sums them: what a boxcar or optimal extraction of that
        aperture measures of the object's whole flux (its wings beyond are
        not in it)."""
        cdf = _profile_cdf(*self.profile)
        c = np.asarray(centre, np.float64)[:, None]
        y = np.arange(self.instrument.nslit, dtype=np.float64)[None, :]
        h = float(halfwidth)
        share = np.clip(np.minimum(y + 0.5, c + h) - np.maximum(y - 0.5, c - h), 0.0, 1.0)
        d = y - self.trace[:, None]
        return np.sum(share * (cdf(d + 0.5) - cdf(d - 0.5)), axis=1)


@dataclasses.dataclass
class Night:
    """``frames``: {"bias": [...], "flat": [...], "arc": [...], "science": [...]}
    of :class:`Frame`; ``truth``: :class:`Truth`."""

    instrument: Instrument
    source: Source
    frames: dict
    truth: Truth

    def all_frames(self):
        return [f for kind in ("bias", "flat", "arc", "science") for f in self.frames[kind]]


def _to_raw(canonical, dispaxis):
    """An image (slit, spectral) in the raw orientation."""
    return canonical if dispaxis == 1 else canonical.T


def _cumulative(density, step):
    """Cumulative integral (trapezoid) of a density sampled every `step`."""
    c = np.empty_like(density)
    c[0] = 0.0
    np.cumsum(0.5 * (density[1:] + density[:-1]) * step, out=c[1:])
    return c


class _Grid:
    """A fine grid in spectral pixels u, to integrate spectra over pixels:
    ``pixels(F, u)`` is the flux between u - 0.5 and u + 0.5 for the
    cumulative flux F on the grid."""

    def __init__(self, nspec, margin, per_pixel=16):
        self.step = 1.0 / per_pixel
        lo, hi = -margin, nspec - 1 + margin
        self.u = np.arange(int(round((hi - lo) * per_pixel)) + 1) * self.step + lo

    def pixels(self, cumulative, u):
        return np.interp(u + 0.5, self.u, cumulative) - np.interp(u - 0.5, self.u, cumulative)

    def add_lines(self, density, positions, peaks, sigma):
        """Adds Gaussians of the given peak heights (per unit u) at the positions."""
        half = int(np.ceil(8.0 * sigma / self.step))
        k = np.arange(-half, half + 1)
        for p, a in zip(positions, peaks):
            i0 = int(round((p - self.u[0]) / self.step))
            idx = i0 + k
            ok = (idx >= 0) & (idx < self.u.size)
            idx = idx[ok]
            density[idx] += a * np.exp(-0.5 * ((self.u[idx] - p) / sigma) ** 2)


def _read_list(name):
    """Wavelengths and labels of an iraf-noao list."""
    from slitkit import wavesol

    lines = wavesol.read_linelist(arc_lamp.linelist_path(name))
    return np.asarray(lines.wavelengths, dtype=np.float64), list(lines.labels)


_OH = re.compile(r"^\d+-\d+\s+[PQR]\d")


def _sky_lines(name, lo, hi, rng):
    """Sky-line wavelengths inside lo..hi and their relative peak heights
    (the median OH line 1); see the module's notes."""
    waves, labels = _read_list(name)
    keep = (waves > lo) & (waves < hi)
    waves = waves[keep]
    labels = [lab for lab, k in zip(labels, keep) if k]
    rel = np.empty(waves.size)
    for i, (w, lab) in enumerate(zip(waves, labels)):
        lab = lab or ""
        if _OH.match(lab):
            rel[i] = 10.0 ** rng.uniform(-0.75, 0.75) * (w / 7000.0) ** 2
        elif " AN" in f" {lab}":
            rel[i] = 30.0
        elif " ML" in f" {lab}":
            rel[i] = 2.0
        elif " DN" in f" {lab}":
            m = re.search(r"DN\s+(\d+)", lab)
            rel[i] = (float(m.group(1)) if m else 20.0) / 100.0
        else:
            rel[i] = 1.0
    return waves, rel


def _planck(lam, temperature):
    """Black-body shape per unit wavelength (arbitrary scale) at lam (A)."""
    x = 1.43877735e8 / (lam * temperature)  # hc / (lambda k T), lambda in A
    return (lam / 5000.0) ** -5 / np.expm1(x)


def _profile_cdf(kind, fwhm, beta):
    """The cumulative normalised spatial profile as a function of distance
    from the centre (px), on a fine table."""
    r = np.linspace(-60.0 * fwhm, 60.0 * fwhm, 240001)
    if kind == "gaussian":
        return lambda d: 0.5 * (1.0 + erf(d / (fwhm / (2.0 * np.sqrt(2.0 * np.log(2.0)))) / np.sqrt(2.0)))
    alpha = fwhm / (2.0 * np.sqrt(2.0 ** (1.0 / beta) - 1.0))
    dens = (1.0 + (r / alpha) ** 2) ** (-beta)
    cdf = _cumulative(dens, r[1] - r[0])
    cdf /= cdf[-1]
    return lambda d: np.interp(d, r, cdf)


def _photons(rng, mean):
    """Poisson draws of the given means (electrons); above 1e4 electrons a
    Gaussian of the same mean and variance, rounded (four times faster, and
    the difference is far below anything a reduction can see)."""
    out = np.empty(mean.shape)
    big = mean > 1e4
    small = ~big
    out[small] = rng.poisson(mean[small])
    m = mean[big]
    out[big] = np.rint(m + np.sqrt(m) * rng.standard_normal(m.size, dtype=np.float32))
    return out


def _cosmics(rng, shape, valid, exptime, rate, gain):
    """Electrons of cosmic-ray tracks (1-4 px, any direction) on the valid
    (light-sensitive) part of a frame, and the mask of hit pixels."""
    ny, nx = shape
    vy, vx = valid
    area = (vy.stop - vy.start) * (vx.stop - vx.start)
    nhit = rng.poisson(rate * area / 1e6 * (exptime + 30.0) / 1000.0)
    hits = np.zeros(shape)
    if nhit == 0:
        return hits, np.zeros(shape, bool)
    y0 = rng.integers(vy.start, vy.stop, nhit)
    x0 = rng.integers(vx.start, vx.stop, nhit)
    length = rng.integers(1, 5, nhit)
    dy, dx = rng.integers(-1, 2, nhit), rng.integers(-1, 2, nhit)
    energy = 10.0 ** rng.uniform(2.7, 5.3, nhit)  # electrons per track
    step = np.concatenate([np.arange(n) for n in length])
    track = np.repeat(np.arange(nhit), length)
    yy = np.clip(y0[track] + step * dy[track], vy.start, vy.stop - 1)
    xx = np.clip(x0[track] + step * dx[track], vx.start, vx.stop - 1)
    share = rng.uniform(0.4, 1.0, track.size)
    share /= np.bincount(track, share)[track]
    np.add.at(hits, (yy, xx), energy[track] * share)
    return hits, hits > 0


def make_night(
    instrument,
    *,
    seed,
    source="bright",
    n_bias=5,
    n_flat=5,
    n_science=3,
    n_arc=1,
    start="2026-03-14T18:00:00",
    keep_expected=True,
):
    """A synthetic raw night of `instrument` and its truth.

    Parameters
    ----------
    instrument : Instrument or str
        The instrument or the name of a preset in ``INSTRUMENTS``.
    seed : int
        Seed of the numpy Generator; the same seed gives the same night.
    source : {"bright", "faint"} or Source
        The science target.
    n_bias, n_flat, n_science, n_arc : int
        Frames of each kind.
    start : str
        DATE-OBS of the first frame (ISO); the frames follow in the order
        bias, flats, arcs, science.
    keep_expected : bool
        Keep each frame's noise-free image (``Frame.expected``, float32);
        without it ``expected`` is None and a big night takes less memory.

    Returns
    -------
    Night
    """
    ins = INSTRUMENTS[instrument] if isinstance(instrument, str) else instrument
    src = SOURCES[source] if isinstance(source, str) else source
    if ins.dispaxis not in (1, 2) or ins.overscan_axis not in (1, 2):
        raise ValueError("dispaxis and overscan_axis are 1 or 2")
    rng = np.random.default_rng(seed)
    nspec, nslit = ins.nspec, ins.nslit
    sol = ins.solution
    sigma = ins.fwhm / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    exptime = dict(ins.exptime)

    # Geometry in the (slit y, spectral x) orientation.
    x = np.arange(nspec, dtype=np.float64)[None, :]
    y = np.arange(nslit, dtype=np.float64)[:, None]
    y0 = ins.reference_row
    half = max(y0, nslit - 1 - y0)
    s = (y - y0) / half  # -1 .. 1 over the slit
    t = x / (nspec - 1) - 0.5  # -0.5 .. 0.5 along the dispersion
    offset = 0.5 * ins.tilt * s * (1.0 + ins.tilt_change * 2.0 * t) + ins.curvature * s * s * (
        1.0 + ins.curvature_change * 2.0 * t
    )
    u = x + offset
    margin = 2.0 * (abs(ins.tilt) + abs(ins.curvature)) + 10.0 * sigma + 4.0
    grid = _Grid(nspec, margin)
    lam_grid = arc_lamp.evaluate(sol, grid.u)
    dlam = np.abs(arc_lamp.evaluate(np.polynomial.polynomial.polyder(sol), grid.u))
    lam_lo, lam_hi = float(lam_grid.min()), float(lam_grid.max())
    mid = 0.5 * (lam_lo + lam_hi)

    response = 1.0 + ins.pixel_rms * rng.standard_normal((nslit, nspec))
    ph = rng.uniform(0, 2 * np.pi, 3)
    illum = (
        1.0 - 0.06 * s[:, 0] ** 2 + 0.02 * s[:, 0] + 0.01 * np.sin(2 * np.pi * 3 * (y[:, 0] / nslit) + ph[0])
    )
    illum /= illum.mean()

    # Flat lamp: a 3000 K black body through a smooth throughput.
    throughput = np.exp(-0.5 * ((lam_grid - mid) / (0.9 * (lam_hi - lam_lo))) ** 2)
    lamp_dens = _planck(lam_grid, 3000.0) * throughput * dlam
    lamp_dens *= ins.flat_level / lamp_dens.max()
    lamp_cum = _cumulative(lamp_dens, grid.step)
    flat_1d = grid.pixels(lamp_cum, x[0])
    flat_img = illum[:, None] * grid.pixels(lamp_cum, u)

    # Arc: strengths, blends and unlisted lines from arc_lamp, on the
    # reference row. The heights are set so that the faint third of the
    # listed lines stays below five times the noise of the mean of
    # `arc_detect_rows` slit rows; a few of the brightest are driven past
    # saturation.
    lamp_waves, _ = _read_list(ins.lamp)
    rn_adu = ins.read_noise / ins.gain
    arc = arc_lamp.synthesize(
        lamp_waves,
        sol,
        nspec,
        seed=int(rng.integers(2**31)),
        fwhm=ins.fwhm,
        noise=rn_adu,
        decades=ins.arc_decades,
        background=ins.arc_background,
        gain=ins.gain,
    )
    scale = 1.0 / np.sqrt(ins.arc_detect_rows)
    heights = arc.heights * scale
    nlisted = arc.listed.size
    if ins.arc_saturated and nlisted:
        top = np.argsort(arc.amplitude)[::-1][: ins.arc_saturated]
        heights[top] = 1.5 * (ins.saturate - ins.bias) * rng.uniform(1.0, 2.0, top.size)
    arc_dens = np.zeros_like(grid.u)
    grid.add_lines(arc_dens, arc.positions, heights, sigma)
    arc_dens += np.interp(grid.u, np.arange(nspec), arc.background)
    arc_img = illum[:, None] * grid.pixels(_cumulative(arc_dens, grid.step), u)
    arc_lines = (arc.listed.copy(), arc.positions[:nlisted].copy(), heights[:nlisted].copy())

    # Sky: continuum and lines, varying slowly along the slit.
    cont_dens = ins.sky_continuum * (
        1.0 + 0.25 * (lam_grid - mid) / (lam_hi - lam_lo) + 0.05 * np.sin(lam_grid / 300.0 + ph[1])
    )
    cont_cum = _cumulative(cont_dens, grid.step)
    if ins.sky_list:
        sky_w, rel = _sky_lines(ins.sky_list, lam_lo, lam_hi, rng)
        sky_peak = ins.sky_line_peak * rel
        sky_pos = arc_lamp.pixel_of(sol, sky_w, nspec)
        ok = np.isfinite(sky_pos)
        sky_w, sky_peak, sky_pos = sky_w[ok], sky_peak[ok], sky_pos[ok]
    else:
        sky_w = sky_peak = sky_pos = np.zeros(0)
    line_dens = np.zeros_like(grid.u)
    grid.add_lines(line_dens, sky_pos, sky_peak, sigma)
    line_cum = _cumulative(line_dens, grid.step)
    slit_c = 1.0 + 0.02 * s[:, 0] + 0.01 * s[:, 0] ** 2
    slit_l = 1.0 - 0.03 * s[:, 0] + 0.02 * np.sin(np.pi * s[:, 0] + ph[2])
    sky_cont_img = illum[:, None] * slit_c[:, None] * grid.pixels(cont_cum, u)
    sky_line_img = illum[:, None] * slit_l[:, None] * grid.pixels(line_cum, u)
    sky_1d_c = illum[y0] * slit_c[y0] * grid.pixels(cont_cum, x[0])
    sky_1d = sky_1d_c + illum[y0] * slit_l[y0] * grid.pixels(line_cum, x[0])

    # Object: black-body continuum with a slow wiggle and absorption features.
    feat_w = rng.uniform(lam_lo + 0.05 * (lam_hi - lam_lo), lam_hi - 0.05 * (lam_hi - lam_lo), src.features)
    feat_d = rng.uniform(0.2, 0.6, src.features)
    feat_s = rng.uniform(3.0, 8.0, src.features) * ins.fwhm * abs(ins.dispersion) / 2.355
    wig = rng.uniform(0, 2 * np.pi)
    planck_mid = _planck(mid, src.temperature)
    dlam_mid = abs(float(arc_lamp.evaluate(np.polynomial.polynomial.polyder(sol), nspec / 2)))

    def flux_per_A(lam):
        lam = np.asarray(lam, dtype=np.float64)
        f = _planck(lam, src.temperature) / planck_mid * (1.0 + 0.05 * np.sin(lam / 450.0 + wig))
        for c, d, w in zip(feat_w, feat_d, feat_s):
            f = f * (1.0 - d * np.exp(-0.5 * ((lam - c) / w) ** 2))
        return f * src.level / dlam_mid

    obj_cum = _cumulative(flux_per_A(lam_grid) * dlam, grid.step)
    obj_pix_img = grid.pixels(obj_cum, u)
    obj_1d = grid.pixels(obj_cum, x[0])
    tx = x[0] / (nspec - 1)
    # a drift of `drift` px from one end to the other, slightly bent
    trace = y0 + src.centre * nslit + src.drift * ((tx - 0.5) + 0.3 * (4.0 * (tx - 0.5) ** 2 - 1.0 / 3.0))
    cdf = _profile_cdf(src.profile, src.fwhm, src.beta)
    # the profile integrated over each pixel: the cdf's difference across it
    d = y - trace[None, :]
    prof = cdf(d + 0.5) - cdf(d - 0.5)
    on_slit = cdf(nslit - 0.5 - trace) - cdf(-0.5 - trace)
    obj_img = prof * obj_pix_img

    # Per-exposure factors.
    flat_scale = 1.0 + 0.01 * rng.standard_normal(n_flat)
    sky_scale = 1.0 + 0.05 * rng.standard_normal(n_science)
    transp = 1.0 + src.transparency * rng.standard_normal(n_science)

    # The detector: bias, sections, the converter.
    raw_shape = ins.raw_shape
    datasec, biassec = ins.sections()
    dsl = parse_section(datasec)
    rows = np.arange(raw_shape[0], dtype=np.float64)[:, None]
    bias_img = (
        ins.bias
        + ins.bias_slope * (rows / max(1, raw_shape[0] - 1) - 0.5)
        + ins.bias_pattern * rng.standard_normal((1, raw_shape[1])) * np.ones((raw_shape[0], 1))
    )
    bias_img = np.broadcast_to(bias_img, raw_shape).astype(np.float64)
    lo = {"uint16": 0.0, "int16": -32768.0, "float32": -np.inf}[ins.dtype]

    when = datetime.datetime.fromisoformat(start)
    ccdsum = f"{ins.binning[0]} {ins.binning[1]}"
    frames = {"bias": [], "flat": [], "arc": [], "science": []}
    bias_level = {}
    imagetyp = dict(ins.imagetyp)

    def expose(kind, name, light, obj_name):
        nonlocal when
        et = exptime[kind]
        level = ins.bias + ins.bias_jitter * rng.standard_normal()
        expected = bias_img + (level - ins.bias)
        value = np.zeros(raw_shape)  # electrons, then ADU
        if light is not None:
            lit = _to_raw(response * light, ins.dispaxis)
            expected[dsl] += lit
            value[dsl] = _photons(rng, np.clip(lit, 0, None) * ins.gain)
        hits, cosmic = _cosmics(rng, raw_shape, dsl, et, ins.cosmic_rate, ins.gain)
        value += hits
        value /= ins.gain
        value += bias_img
        value += level - ins.bias
        value += rn_adu * rng.standard_normal(raw_shape, dtype=np.float32)
        np.rint(value, out=value)
        saturated = value >= ins.saturate
        np.minimum(value, ins.saturate, out=value)
        if np.isfinite(lo):
            np.maximum(value, lo, out=value)
        data = value.astype(ins.dtype)
        hdr = {
            "INSTRUME": ins.name,
            "DETECTOR": "synthetic CCD",
            "IMAGETYP": imagetyp[kind],
            "OBJECT": obj_name,
            "EXPTIME": (float(et), "exposure time, s"),
            "DATE-OBS": when.isoformat(timespec="seconds"),
            "GAIN": (float(ins.gain), "e-/ADU"),
            "RDNOISE": (float(ins.read_noise), "read noise, e-"),
            "SATURATE": (float(ins.saturate), "ADU, raw value at which pixels clip"),
            "BUNIT": "adu",
            "CCDSUM": ccdsum,
            "DATASEC": datasec,
            "TRIMSEC": datasec,
        }
        if biassec:
            hdr["BIASSEC"] = biassec
        if ins.write_dispaxis:
            hdr["DISPAXIS"] = (ins.dispaxis, "1: dispersion along NAXIS1, 2: along NAXIS2")
        when = when + datetime.timedelta(seconds=et + 40.0)
        bias_level[name] = float(level)
        frames[kind].append(
            Frame(
                kind,
                name,
                data,
                hdr,
                expected.astype(np.float32) if keep_expected else None,
                cosmic,
                saturated,
            )
        )

    lamp_name = {"henear": "He-Ne-Ar", "thar": "Th-Ar", "cuar": "Cu-Ar", "fear": "Fe-Ar"}.get(
        ins.lamp, ins.lamp
    )
    for k in range(n_bias):
        expose("bias", f"bias_{k + 1:03d}", None, "bias")
    for k in range(n_flat):
        expose("flat", f"flat_{k + 1:03d}", flat_scale[k] * flat_img, "dome flat")
    for k in range(n_arc):
        expose("arc", f"arc_{k + 1:03d}", arc_img, lamp_name)
    for k in range(n_science):
        light = sky_scale[k] * (sky_cont_img + sky_line_img) + transp[k] * obj_img
        expose("science", f"sci_{k + 1:03d}", light, f"SYNTH-{src.level:g}")

    def object_flux(lam, k=0):
        return transp[k] * flux_per_A(lam)

    truth = Truth(
        instrument=ins,
        data_slices=dsl,
        reference_row=y0,
        solution=sol,
        wavelength=_to_raw(arc_lamp.evaluate(sol, u), ins.dispaxis),
        offset=_to_raw(offset, ins.dispaxis),
        pixel_response=_to_raw(response, ins.dispaxis),
        illumination=illum,
        trace=trace,
        profile=(src.profile, src.fwhm, src.beta),
        object_counts=transp[:, None] * obj_1d[None, :],
        object_counts_on_slit=transp[:, None] * (obj_1d * on_slit)[None, :],
        object_flux=object_flux,
        sky_counts=sky_scale[:, None] * sky_1d[None, :],
        sky_continuum_counts=sky_scale[:, None] * sky_1d_c[None, :],
        sky_scale=sky_scale,
        transparency=transp,
        sky_image=_to_raw((sky_cont_img + sky_line_img).astype(np.float32), ins.dispaxis),
        object_image=_to_raw(obj_img.astype(np.float32), ins.dispaxis),
        sky_lines=(sky_w, sky_peak),
        sky_slit=(slit_c, slit_l),
        flat_lamp=flat_1d,
        flat_scale=flat_scale,
        arc=arc,
        arc_lines=arc_lines,
        arc_peaks=(arc.positions.copy(), heights),
        bias_level=bias_level,
        bias_image=bias_img,
    )
    return Night(ins, src, frames, truth)


def write_night(night, folder):
    """Writes every frame as a raw FITS file ``<name>.fits`` into `folder`.

    Returns ``{"bias": [paths], "flat": [...], "arc": [...], "science": [...]}``.
    uint16 data go out as BITPIX 16 with BZERO 32768, int16 as BITPIX 16,
    float32 as BITPIX -32.
    """
    from astropy.io import fits

    os.makedirs(folder, exist_ok=True)
    out = {}
    for kind, frames in night.frames.items():
        out[kind] = []
        for f in frames:
            hdu = fits.PrimaryHDU(f.data)
            for key, value in f.header.items():
                hdu.header[key] = value
            path = os.path.join(folder, f"{f.name}.fits")
            hdu.writeto(path, overwrite=True)
            out[kind].append(path)
    return out
