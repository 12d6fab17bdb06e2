"""A long-slit night reduced in one call: from the raw frames to the
object's spectrum with its uncertainty.

The steps, each a public function of the package:

1. masters: :func:`slitkit.ccd.master_bias`, :func:`slitkit.ccd.master_flat`;
2. the arc prepared (:func:`slitkit.ccd.prepare`), the slit's tilt measured
   (:func:`slitkit.longslit.measure_tilt`), the arc straightened and its
   spectrum on the reference row calibrated (:func:`slitkit.wavesol.solve`);
3. the science exposures prepared (overscan, trim, the noise model's
   variance) and combined by their clipped mean (:func:`slitkit.ccd.combine_exposures`),
   then the master bias subtracted and the flat divided once, so that each
   master's noise enters the combined frame's variance once, as it enters
   its data (subtracting the master from each exposure before a mean would
   count its noise as if it averaged down);
4. the wavelength of every pixel (:func:`slitkit.longslit.wavelength_map`);
5. the object found and traced (:func:`slitkit.longslit.find_trace`) on the
   frame less its median along the slit, the sky fitted around it in
   wavelength space (:func:`slitkit.longslit.fit_sky`), the trace measured
   again on the sky-subtracted frame;
6. the spectrum extracted (:func:`slitkit.longslit.extract_optimal` or
   :func:`slitkit.longslit.extract_boxcar`) and rebinned onto a linear
   wavelength grid (:func:`slitkit.longslit.rebin`).

The flat's slit profile is the lamp's illumination of the slit: the sky
shares it, so the sky is fitted on the flat-fielded frame, where it is
smooth along the slit; the object, a point on the slit, does not, so the
sky-subtracted frame is multiplied back by the flat's profile along the
slit before extraction (only the pixel response stays divided out).
"""

import dataclasses
import time
import typing
import warnings

import numpy as np

from . import _checks, _concurrent, _parallel
from ._errors import InputError

__all__ = ["reduce_night", "NightReduction"]


@dataclasses.dataclass
class NightReduction:
    """What :func:`reduce_night` made.

    ``spectrum`` (:class:`slitkit.longslit.Spectrum` on the wavelength grid),
    ``extraction`` (native pixels, the chosen method) and ``boxcar``,
    ``optimal`` (both), ``solution`` (:class:`slitkit.wavesol.WavelengthSolution`),
    ``tilt`` (:class:`slitkit.longslit.TiltSolution`), ``wavemap``
    (:class:`slitkit.longslit.WavelengthMap`), ``trace``, ``sky``
    (:class:`slitkit.longslit.SkyFit`), ``bias`` and ``flat`` (the masters),
    ``science`` (the combined, calibrated frame with its variance),
    ``subtracted`` (the sky-subtracted frame the extraction used, and
    ``subtracted_variance``), ``illumination`` (the flat's slit profile),
    ``header`` (the cards of the spectrum's file), ``timings`` (s per step,
    each on its own clock: steps that ran side by side overlap).
    """

    spectrum: object
    extraction: object
    boxcar: object
    optimal: object
    solution: object
    tilt: object
    wavemap: object
    trace: object
    sky: object
    bias: object
    flat: object
    science: object
    subtracted: np.ndarray
    subtracted_variance: np.ndarray
    illumination: np.ndarray
    dispersion_axis: int
    header: dict
    timings: dict


def _step(what, name=None):
    """Errors of a step name the frame and the step."""

    class _Guard:
        def __enter__(self):
            return self

        def __exit__(self, typ, exc, tb):
            if exc is not None and isinstance(exc, ValueError) and not isinstance(exc, _Named):
                where = f"{name}: " if name and name not in str(exc) else ""
                raise _Named(f"{where}{what}: {exc}") from exc
            return False

    return _Guard()


class _Named(InputError):
    pass


def _detector(header, gain, rn, name):
    """Gain and read noise: the caller's, else the header's (the names
    :func:`slitkit.combine` reads)."""
    from ._combine import GAIN_KEYS, RN_KEYS
    from ._fits import _header_value

    out = []
    for value, keys, what in ((gain, GAIN_KEYS, "gain"), (rn, RN_KEYS, "read noise")):
        if value is None:
            key, value = _header_value(header, keys, name)
            if key is None:
                raise InputError(
                    f"{name}: no {what} given and none in the header " f"(looked for {', '.join(keys)})"
                )
        out.append(float(value))
    return out


def _names(frames):
    import os

    return [
        os.fspath(f) if isinstance(f, (str, os.PathLike)) else f"frame {i + 1}" for i, f in enumerate(frames)
    ]


def _arc_spectrum(arc2d, tilt, axis):
    """The straightened arc's spectrum on the reference row: the median of
    the rows within 3 % of the slit around it. Only those rows are
    straightened (each slit row is moved on its own, so they are the rows
    of the whole frame straightened)."""
    from .longslit import TiltSolution, orientation, straighten

    rows = orientation.to_rows(arc2d, axis)
    if isinstance(tilt, TiltSolution):
        y_ref, offsets = tilt.reference_row, orientation.to_rows(tilt.offsets(), tilt.dispersion_axis)
    else:  # an offset map of the frame, in its orientation, zero on the slit's middle row
        offsets = orientation.to_rows(np.asarray(tilt, dtype=np.float64), axis)
        y_ref = 0.5 * (rows.shape[1] - 1)
    if offsets.shape != rows.shape:
        raise ValueError(
            f"the tilt's offsets have shape {orientation.from_rows(offsets, axis).shape}, the arc "
            f"{arc2d.shape}"
        )
    ny = rows.shape[1]
    y0 = int(round(y_ref))
    half = max(1, int(0.03 * ny))
    near = slice(max(0, y0 - half), min(ny, y0 + half + 1))
    part = straighten(
        np.ascontiguousarray(orientation.from_rows(rows[:, near], axis)),
        np.ascontiguousarray(orientation.from_rows(offsets[:, near], axis)),
        dispersion_axis=axis,
    )
    return np.median(orientation.to_rows(part, axis), axis=1)


def _solve(arc1d, lines, center, dispersion, guess, halfwidth):
    import inspect
    from . import wavesol

    params = inspect.signature(wavesol.solve).parameters
    if guess is not None:
        return wavesol.solve(arc1d, lines, guess, halfwidth)
    if "center" in params:
        return wavesol.solve(arc1d, lines, center=center, dispersion=dispersion)
    # a rough set-up as search ranges, the likelier first: the zero point
    # within 4 % of the span, the dispersion within 5 %, a quadratic term up
    # to 2 % of the span, then up to 5 %
    n = arc1d.size
    span = abs(dispersion) * n
    z = center - dispersion * 0.5 * (n - 1)
    error = None
    for quadratic in (0.02, 0.05):
        try:
            return wavesol.solve(
                arc1d,
                lines,
                (z, dispersion, 0.0),
                (0.04 * span, 0.05 * abs(dispersion), quadratic * span / (n - 1) ** 2),
            )
        except ValueError as e:
            error = e
    raise error


def _first_trace(calib, mask, mflat, axis, object_position, name, threads):
    """The calibrated frame's data, variance and bad pixels, the flat's slit
    profile, and the object found and traced on the frame less its median
    along the slit, with the half-width kept out of the sky around it."""
    from . import longslit
    from .longslit import orientation
    from .longslit.trace import nanmedian0

    data = np.asarray(calib.data, dtype=np.float64)
    var = np.asarray(calib.uncertainty.array, dtype=np.float64)
    bad = mask | ~np.isfinite(data) | ~np.isfinite(var) | ~(var > 0)
    flat_rows = orientation.to_rows(
        np.where(
            np.asarray(mflat.mask, bool) if mflat.mask is not None else False,
            np.nan,
            np.asarray(mflat.data),
        ),
        axis,
    )
    with np.errstate(all="ignore"):
        illum = np.nanmean(flat_rows, axis=0)
    illum = np.where(np.isfinite(illum) & (illum > 0), illum, 1.0)

    # the object found on the frame less the median along the slit at every
    # pixel along the dispersion (the object raises that median little, and
    # the sky lines' residuals, at a few per cent of the pixels along the
    # dispersion, fall out of the trace's medians along it)
    with _step("trace", name):
        rows = orientation.to_rows(np.where(bad, np.nan, data), axis)
        level = nanmedian0(rows.T, threads=threads)
        rough = np.ascontiguousarray(orientation.from_rows(rows - level[:, None], axis))
        trace = longslit.find_trace(
            rough,
            mask=bad,
            dispersion_axis=axis,
            position=object_position,
            sky_subtracted=True,
            threads=threads,
        )
    # the object's pixels kept out of the sky: 2 FWHM + 1 from its centre,
    # and for a bright object (S/N above 20 per pixel) its wings out to 3.5
    # FWHM, which would otherwise raise the sky, but no more than 30 % of
    # the slit on either side and leaving 20 sky rows (a wider gap is a
    # worse interpolation, fewer rows a stiffer sky along the slit)
    ny = orientation.slit_length(data.shape, axis)
    first = longslit.extract_boxcar(np.where(bad, 0.0, rough), var, trace, mask=bad)
    snr = float(np.median(first.flux / np.sqrt(np.maximum(first.variance, 1e-300))))
    width = 2.0 * trace.fwhm + 1.0
    if snr > 20.0:
        width = max(min(3.5 * trace.fwhm, 0.3 * ny, 0.5 * (ny - 20)), width)
    return data, var, bad, illum, trace, width


class _Agreement(typing.NamedTuple):
    ratio: float
    allowed: float
    consistent: bool


def _span(trace):
    """The stretch along the dispersion between the first and the last band
    that entered a trace's fit."""
    x = np.asarray(trace.x)[np.asarray(trace.used, bool)]
    return float(x.max() - x.min()) if x.size else 0.0


def _better_trace(again, first):
    """Whether the trace measured on the sky-subtracted frame (`again`) is
    to replace the first one (on the frame less its median along the slit):
    unless it is the worse measured (fewer bands, a larger scatter, another
    width). Where the first lost bands at an end and the second did not,
    the first's fit is an extrapolation there, whose error its scatter does
    not show: the second is taken whatever its scatter (a faint object's
    bands scatter more on the sky-subtracted frame, about a fit that is
    right)."""
    if not abs(again.fwhm - first.fwhm) < 0.5 * first.fwhm or again.used.sum() < first.used.sum():
        return False
    step = float(np.median(np.diff(np.asarray(first.x)))) if len(first.x) > 1 else 0.0
    if _span(again) > _span(first) + 0.5 * step:
        return True
    return bool(again.rms <= 1.5 * first.rms + 0.05)


def _optimal_over_boxcar(opt, box):
    """The optimal spectrum's total flux over the boxcar's on the bins both
    measure, and whether it agrees within their noise: with the same
    pixels, both estimate the flux within the aperture, and a profile that
    is wrong (too wide, too narrow) moves the optimal one alone. The
    difference's noise is that of the boxcar less the optimal's (the
    optimal spectrum is the boxcar's with better weights); agreement is
    within 2 % plus 4 times that."""
    both = (opt.mask == 0) & (box.mask == 0) & np.isfinite(opt.flux) & np.isfinite(box.flux)
    total = float(np.sum(box.flux[both]))
    if not both.any() or not total > 0:
        return _Agreement(float("nan"), float("nan"), True)
    ratio = float(np.sum(opt.flux[both])) / total
    noise = np.sqrt(max(float(np.sum(box.variance[both]) - np.sum(opt.variance[both])), 0.0)) / total
    allowed = 0.02 + 4.0 * noise
    return _Agreement(ratio, allowed, bool(abs(ratio - 1.0) <= allowed))


def reduce_night(
    bias,
    flat,
    arc,
    science,
    lines,
    *,
    center=None,
    dispersion=None,
    guess=None,
    halfwidth=None,
    extraction="optimal",
    dispersion_axis=None,
    object_position=None,
    start=None,
    step=None,
    gain=None,
    rn=None,
    sky_order=None,
    solution=None,
    tilt=None,
    progress=None,
    threads=4,
):
    """Reduce a long-slit night: the object's spectrum on a linear
    wavelength grid, with its uncertainty and mask.

    Parameters
    ----------
    bias, flat, arc, science : sequence of str, CCDData or array
        The raw frames of each kind (FITS files, at least one of each).
    lines : str or slitkit.wavesol.LineList
        The arc's line list (a file, e.g. iraf-noao's ``henear.dat``).
    center, dispersion : float, optional
        The rough set-up: the wavelength at the middle of the detector (A)
        and the dispersion (A per pixel, negative when the wavelength falls
        with the pixel).
    guess, halfwidth : sequence of 3 float, optional
        Instead of the set-up: the search range of the solution
        (:func:`slitkit.wavesol.solve`).
    extraction : {"optimal", "boxcar"}, optional
        The spectrum returned (both are computed).
    dispersion_axis : {1, 2}, optional
        (:mod:`slitkit.longslit.orientation`): the headers' ``DISPAXIS``
        decides where present.
    object_position : float, optional
        The object's slit pixel in the trimmed frame, when it is not the
        brightest.
    start, step : float, optional
        The wavelength grid: the first bin's lower edge and the bin width (A);
        default the spectrum's lowest wavelength and the median pixel width.
    gain, rn : float, optional
        Electrons per count and read noise (electrons); default the headers'.
    sky_order : int, optional
        Degree of the sky's variation along the slit
        (:func:`slitkit.longslit.fit_sky`'s default by default).
    solution : slitkit.wavesol.WavelengthSolution, optional
        A wavelength solution of the reference row to use instead of the
        arc's (e.g. from another night with the same set-up).
    tilt : slitkit.longslit.TiltSolution or array_like, optional
        The slit's tilt to use instead of the arc's: a TiltSolution or the
        offset of every pixel of the trimmed frame.
    progress : callable, optional
        Called as ``progress(step_name)`` as each step begins.
    threads : int, optional
        Threads the night may use (default 4; never more than the CPUs this
        process may run on): the frames of a master prepared side by side,
        the science exposures read and prepared beside the masters, the arc's
        tilt, wavelength search and wavelength map beside the science combine
        and the first trace, and the library's calls split. The
        results do not depend on it; 1 runs every step in turn.

    Returns
    -------
    NightReduction

    Raises
    ------
    slitkit.InputError
        Any step that fails on the data; the message names the frame (where
        one is concerned) and the step.

    Examples
    --------
    >>> r = reduce_night(["b1.fits"], ["f1.fits"], ["arc.fits"], ["s1.fits", "s2.fits"],
    ...                  "/usr/lib/iraf/noao/lib/linelists/henear.dat",
    ...                  center=6300.0, dispersion=1.25)          # doctest: +SKIP
    >>> r.spectrum.flux, r.spectrum.variance                    # doctest: +SKIP
    """
    from astropy.nddata import VarianceUncertainty
    from . import ccd, longslit
    from ._combine import combine
    from ._version import __version__
    from .longslit import orientation
    from .longslit.extract import SKY_EDGE
    from .wavesol import read_linelist

    threads = _checks.check_threads(threads)

    if extraction not in ("optimal", "boxcar"):
        raise InputError(f"extraction must be 'optimal' or 'boxcar', got {extraction!r}")
    if solution is None and guess is None and (center is None or dispersion is None):
        raise InputError("the wavelength search needs center and dispersion, or guess and " "halfwidth")
    for what, frames in (
        ("bias", bias),
        ("flat", flat),
        ("arc", arc),
        ("science", science),
    ):
        if isinstance(frames, (str, bytes)) or not hasattr(frames, "__len__") or len(frames) == 0:
            raise InputError(f"the {what} frames must be a non-empty list")
    timings = {}
    clock = [time.perf_counter()]

    def begin(name):
        if progress is not None:
            progress(name)

    def done(name):
        now = time.perf_counter()
        timings[name] = now - clock[0]
        clock[0] = now

    par = threads > 1 and _parallel.cpu_count() > 1
    sci_names = _names(science)

    def science_frames():
        # the exposures' own steps (saturation, overscan, trim) need no master
        t0 = time.perf_counter()
        out = []
        for f, name in zip(science, sci_names):
            with _step("preparation", name):
                out.append(ccd.prepare(f, gain=gain, rn=rn, variance=False))
        return out, time.perf_counter() - t0

    begin("master bias")
    with _concurrent.Beside(science_frames, run=par) as raw_science:
        with _step("master bias", _names(bias)[0]):
            mbias = ccd.master_bias(bias, gain=gain, rn=rn, threads=threads)
            # a bias frame holds no light: the master's noise is the read noise
            # of the mean, whatever level is left in a frame without overscan
            # (the noise model of the counts would take that level for signal)
            g_b, r_b = _detector(mbias.meta, gain, rn, _names(bias)[0])
            mbias.uncertainty = VarianceUncertainty(np.full(mbias.shape, (r_b / g_b) ** 2 / len(bias)))
        done("master bias")
        begin("master flat")
        with _step("master flat", _names(flat)[0]):
            mflat = ccd.master_flat(
                flat, bias=mbias, dispersion_axis=dispersion_axis, gain=gain, rn=rn, threads=threads
            )
        axis = orientation.resolve(dispersion_axis, mflat.meta, _names(flat)[0])
        done("master flat")

        def arc_steps():
            # the tilt, the wavelength search and the wavelength map, beside the
            # science combine and the first trace
            t0 = time.perf_counter()
            arc_names = _names(arc)
            with _step("arc preparation", arc_names[0]):
                # one arc's variance is not used; several are combined by it
                arcs = [
                    ccd.prepare(a, bias=mbias, flat=mflat, gain=gain, rn=rn, variance=len(arc) > 1)
                    for a in arc
                ]
                arc2d = arcs[0] if len(arcs) == 1 else combine(arcs, "weighted", gain=1.0, rn=0.0)
            arc_tilt, arc_solution = tilt, solution
            if arc_tilt is None:
                with _step("tilt", arc_names[0]):
                    arc_tilt = longslit.measure_tilt(
                        np.asarray(arc2d.data, dtype=np.float64), dispersion_axis=axis
                    )
            if arc_solution is None:
                with _step("wavelength solution", arc_names[0]):
                    linelist = read_linelist(lines) if isinstance(lines, str) else lines
                    arc1d = _arc_spectrum(np.asarray(arc2d.data, dtype=np.float64), arc_tilt, axis)
                    arc_solution = _solve(arc1d, linelist, center, dispersion, guess, halfwidth)
            t_arc = time.perf_counter() - t0
            # the map needs the tilt, the solution and the frames' shape (the
            # masters', which every prepared frame has); its error is raised where
            # the night's order puts it, after the science frames' own
            t0 = time.perf_counter()
            try:
                with _step("wavelength map", sci_names[0]):
                    wave = longslit.wavelength_map(
                        arc_tilt, arc_solution, mflat.shape, dispersion_axis=axis, threads=threads
                    )
            except Exception as exc:  # raised by the caller, in turn
                wave = exc
            return arc_tilt, arc_solution, t_arc, wave, time.perf_counter() - t0

        begin("arc")
        with _concurrent.Beside(arc_steps, run=par, first=True) as arc_side:
            begin("science")
            clock_science = time.perf_counter()
            prepared, t_raw = raw_science.result()
            for i, (p, name) in enumerate(zip(prepared, sci_names)):
                with _step("preparation", name):
                    # the master bias's level off first (the noise model needs the
                    # signal alone), its noise added once after the combine
                    p.data = np.asarray(p.data, np.float64) - np.asarray(mbias.data, np.float64)
                    prepared[i] = ccd.add_variance(p, gain=gain, rn=rn)
            with _step("combine", sci_names[0]):
                # a clip that allows the exposures' sky and transparency to differ
                # by a few per cent; what is left the sky fit and the extraction reject
                comb = ccd.combine_exposures(prepared) if len(prepared) > 1 else prepared[0]
                comb.data = np.asarray(comb.data, dtype=np.float64)
                cvar = np.asarray(comb.uncertainty.represent_as(VarianceUncertainty).array, np.float64)
            with _step("bias and flat", sci_names[0]):
                mask = comb.mask.copy() if comb.mask is not None else np.zeros(comb.shape, bool)
                bvar = np.asarray(mbias.uncertainty.represent_as(VarianceUncertainty).array, np.float64)
                fl = np.asarray(mflat.data, np.float64)
                fvar = np.asarray(mflat.uncertainty.represent_as(VarianceUncertainty).array, np.float64)
                for m in (mbias.mask, mflat.mask):
                    if m is not None:
                        mask |= np.asarray(m, bool)
                good_flat = fl > 0
                mask |= ~good_flat
                fl = np.where(good_flat, fl, 1.0)
                sci = comb.data / fl
                var_sci = (cvar + bvar) / fl**2 + sci**2 * fvar / fl**2
                from astropy.nddata import CCDData

                calib = CCDData(
                    sci,
                    unit=comb.unit,
                    uncertainty=VarianceUncertainty(var_sci, copy=False),
                    mask=mask,
                    meta=comb.meta.copy(),
                )
                calib.meta.add_history(
                    "slitkit reduce_night: master bias subtracted from each exposure, "
                    "its variance added once after the combine; divided by the flat"
                )
            timings["science"] = t_raw + time.perf_counter() - clock_science
            begin("wavelengths")
            begin("sky and trace")
            clock_trace = time.perf_counter()
            try:
                data, var, bad, illum, trace, width = _first_trace(
                    calib, mask, mflat, axis, object_position, sci_names[0], threads
                )
            except Exception:
                # the arc's steps and the wavelength map come first in the night
                wave = arc_side.result()[3]
                if isinstance(wave, Exception):
                    raise wave
                raise
            t_trace = time.perf_counter() - clock_trace
        tilt, solution, timings["arc"], wavemap, timings["wavelengths"] = arc_side.result()
        if isinstance(wavemap, Exception):
            raise wavemap
    # the steps so far ran side by side, each timed on its own; the sky's
    # clock counts the trace's time, not the wait for the arc
    clock[0] = time.perf_counter() - t_trace

    def sky_around(tr):
        """The sky fitted with the object's gap along the trace `tr`."""
        with _step("sky", sci_names[0]):
            return longslit.fit_sky(
                data,
                var,
                wavemap,
                mask=bad,
                exclude=tr.aperture_mask(data.shape, width),
                dispersion_axis=axis,
                slit_order=sky_order,
                threads=threads,
            )

    sky = sky_around(trace)
    with _step("trace", sci_names[0]):
        again = longslit.find_trace(
            np.where(bad, np.nan, data - sky.sky),
            mask=bad,
            dispersion_axis=axis,
            sky_subtracted=True,
            position=float(np.median(trace.centre)),
            threads=threads,
        )
    if _better_trace(again, trace):
        # the sky fitted again where the first trace strayed from the object
        # (a faint object's trace extrapolated off it at an end): the object's
        # pixels there would have entered the sky and been subtracted
        strayed = np.abs(np.asarray(again.centre) - np.asarray(trace.centre))
        trace = again
        if np.nanmax(strayed) > 0.5 * width:
            sky = sky_around(trace)
    prof = np.ascontiguousarray(
        orientation.from_rows(np.broadcast_to(illum[None, :], orientation.to_rows(data, axis).shape), axis)
    )
    sub = (data - sky.sky) * prof
    sub_var = var * prof**2
    sky_var = sky.variance * prof**2
    draws = None
    if sky.draws is not None:
        first_row, values = sky.draws
        draws = (first_row, values * illum[first_row : first_row + values.shape[2]].astype(np.float32))
    done("sky and trace")

    begin("extraction")
    with _step("optimal extraction", sci_names[0]):
        opt = longslit.extract_optimal(
            sub,
            sub_var,
            trace,
            mask=bad,
            sky=sky.sky * prof,
            sky_variance=sky_var,
            sky_draws=draws,
            wavelength=wavemap,
        )
    with _step("boxcar extraction", sci_names[0]):
        box = longslit.extract_boxcar(
            sub,
            sub_var,
            trace,
            mask=bad,
            sky_variance=sky_var,
            sky_draws=draws,
            wavelength=wavemap,
            profile=opt,
        )
    # the ends of the dispersion where the sky is an extrapolation: beyond
    # the wavelengths that every slit row's sky pixels cover
    lam_rows = orientation.to_rows(np.asarray(wavemap.centre), axis)
    used_rows = orientation.to_rows(np.asarray(sky.used), axis).any(axis=0)
    covered = lam_rows[:, used_rows]
    lo_all = float(np.max(np.min(covered, axis=0)))
    hi_all = float(np.min(np.max(covered, axis=0)))
    for ex in (opt, box):
        lo_px = np.minimum(ex.lower, ex.upper)
        hi_px = np.maximum(ex.lower, ex.upper)
        edge = (lo_px < lo_all) | (hi_px > hi_all)
        ex.mask[edge] |= SKY_EDGE
    agreement = _optimal_over_boxcar(opt, box)
    if extraction == "optimal" and not agreement.consistent:
        warnings.warn(
            f"{sci_names[0]}: the optimal spectrum holds {agreement.ratio:.3f} times the boxcar's flux "
            f"(their noise allows {agreement.allowed:.3f}); its spatial profile is likely wrong (a faint or "
            f"poorly traced object): compare the boxcar extraction",
            stacklevel=2,
        )
    chosen = opt if extraction == "optimal" else box
    with _step("rebinning", sci_names[0]):
        spectrum = longslit.rebin(chosen, start=start, step=step)
    done("extraction")

    header = {
        "OBJECT": calib.meta.get("OBJECT", ""),
        "DATE-OBS": calib.meta.get("DATE-OBS", ""),
        "EXPTIME": (float(calib.meta.get("EXPTIME", 0.0)), "s, of one exposure"),
        "INSTRUME": calib.meta.get("INSTRUME", ""),
        "NCOMBINE": (len(science), "science exposures combined (their mean)"),
        "EXTRACT": (chosen.method, "extraction"),
        "APHALF": (float(chosen.halfwidth), "aperture half-width, slit px"),
        "TRCRMS": (float(trace.rms), "trace: rms of the centres about the fit, px"),
        "TRCFWHM": (float(trace.fwhm), "trace: FWHM along the slit, px"),
        "SKYRMS": (float(sky.rms), "sky fit: rms of normalised residuals"),
        "TLTRMS": (
            float(getattr(tilt, "rms", float("nan"))),
            "tilt: rms of the traced lines, px",
        ),
        "WAVRMS": (float(solution.rms), "wavelength solution: rms of the lines, A"),
        "WAVNLIN": (
            int(np.count_nonzero(solution.lines["used"]))
            if len(solution.lines) and "used" in solution.lines.dtype.names
            else int(len(solution.lines)),
            "wavelength solution: lines used",
        ),
        "DISPAXIS": (axis, "of the frames: 1 along NAXIS1, 2 along NAXIS2"),
        "SLITKIT": (__version__, "slitkit version"),
    }
    if np.isfinite(agreement.ratio):
        header["OPTBOX"] = (round(agreement.ratio, 5), "flux of the optimal over the boxcar spectrum")
    for k, c in enumerate(solution.coefficients):
        header[f"WAVC{k}"] = (float(c), f"wavelength solution: x**{k} coefficient")
    history = [f"slitkit {__version__} reduce_night"]
    for what, frames in (
        ("bias", bias),
        ("flat", flat),
        ("arc", arc),
        ("science", science),
    ):
        for name in _names(frames):
            history.append(f"input {what} {name}")
    history.append(f"line list {lines if isinstance(lines, str) else 'given'}")
    header["HISTORY"] = history
    return NightReduction(
        spectrum=spectrum,
        extraction=chosen,
        boxcar=box,
        optimal=opt,
        solution=solution,
        tilt=tilt,
        wavemap=wavemap,
        trace=trace,
        sky=sky,
        bias=mbias,
        flat=mflat,
        science=calib,
        subtracted=sub,
        subtracted_variance=sub_var,
        illumination=illum,
        dispersion_axis=axis,
        header=header,
        timings=timings,
    )
