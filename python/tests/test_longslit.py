"""slitkit.longslit: the geometry of a frame, on a WavelengthSolution and on
the (z, d, q, c) tuple it took before (deprecated); the extractions on
synthetic exposures against their truth."""

import warnings

import numpy as np
import pytest

from slitkit import longslit
from slitkit.wavesol import WavelengthSolution

NPIX = 400
COEF = (5000.0, 2.0, 1.5e-5, -2e-9)


@pytest.fixture
def sol():
    return WavelengthSolution(COEF, NPIX)


def test_wavelength_and_pixel_of_round_trip(sol):
    x = np.linspace(0.0, NPIX - 1.0, 57)
    lam = longslit.wavelength(sol, x)
    assert lam.dtype == np.float64
    np.testing.assert_allclose(lam, sol(x), rtol=1e-14)  # the solution's own evaluation
    np.testing.assert_allclose(longslit.pixel_of(sol, lam, NPIX), x, atol=1e-3)
    # outside -50 .. npix + 50: NaN
    far = longslit.wavelength(sol, np.array([-80.0, NPIX + 80.0]))
    assert np.all(np.isnan(longslit.pixel_of(sol, far, NPIX)))


def test_a_lower_degree_solution_is_padded(sol):
    x = np.arange(10.0)
    line = WavelengthSolution(COEF[:2], NPIX)
    assert np.array_equal(longslit.wavelength(line, x), COEF[0] + COEF[1] * x)


def test_straighten_moves_a_known_shift():
    nrow, ncol = 40, 6
    img = np.zeros((nrow, ncol))
    img[10] = 1.0 + np.arange(ncol)
    img[25] = 7.0
    out = longslit.straighten(img, np.full((nrow, ncol), 3.0))
    assert out.shape == img.shape and out.dtype == np.float64
    np.testing.assert_allclose(out[13], img[10], atol=1e-12)
    np.testing.assert_allclose(out[28], img[25], atol=1e-12)
    np.testing.assert_allclose(np.delete(out, [13, 28], axis=0), 0.0, atol=1e-12)
    # no shift: the frame itself; a 1-d input comes back as float64
    np.testing.assert_allclose(longslit.straighten(img, np.zeros_like(img)), img, atol=1e-12)
    spec = np.arange(5, dtype=np.float32)
    assert longslit.straighten(spec, None).dtype == np.float64


def test_wavelength_maps_on_a_zero_shift(sol):
    nrow, ncol = 120, 5
    straight, centre, lower, upper = longslit.wavelength_maps(sol, np.zeros((nrow, ncol)))
    rows = np.arange(nrow, dtype=np.float64)
    for m in (straight, centre, lower, upper):
        assert m.shape == (nrow, ncol)
    np.testing.assert_allclose(straight, np.repeat(sol(rows)[:, None], ncol, axis=1), rtol=1e-14)
    np.testing.assert_allclose(centre, straight, rtol=1e-12)
    inner = slice(1, nrow - 1)  # the edges of the first and last row lie off the grid
    np.testing.assert_allclose(
        lower[inner], np.repeat(sol(rows - 0.5)[:, None], ncol, axis=1)[inner], atol=1e-3
    )
    np.testing.assert_allclose(
        upper[inner], np.repeat(sol(rows + 0.5)[:, None], ncol, axis=1)[inner], atol=1e-3
    )


def test_a_tuple_still_works_with_a_deprecation_warning(sol):
    x = np.linspace(-3.0, NPIX + 3.0, 101)
    shift = np.linspace(-0.7, 0.7, 60 * 4).reshape(60, 4)
    lam = longslit.wavelength(sol, x)
    with pytest.warns(DeprecationWarning, match="WavelengthSolution") as caught:
        old = longslit.wavelength(COEF, x)
    assert caught[0].filename == __file__  # it points at the caller
    assert old.tobytes() == lam.tobytes()  # bit for bit the same numbers
    with pytest.warns(DeprecationWarning):
        back = longslit.pixel_of(COEF, lam, NPIX)
    assert back.tobytes() == longslit.pixel_of(sol, lam, NPIX).tobytes()
    with pytest.warns(DeprecationWarning):
        maps = longslit.wavelength_maps(COEF, shift)
    for a, b in zip(maps, longslit.wavelength_maps(sol, shift)):
        assert a.tobytes() == b.tobytes()
    # the formula of the tuple, as before
    z, d, q, c = COEF
    assert old.tobytes() == (((z + d * x) + q * x * x) + c * x * x * x).tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        longslit.wavelength(sol, x)  # no warning for a solution


# ---------------------------------------------------------------------------
# The extractions on one exposure of a synthetic night with its sky taken off
# exactly (demo/night.py's truth), so that what is measured is the
# extraction alone: its flux against the object's true counts within the
# aperture, its variance against its scatter, its signal-to-noise against
# the boxcar's, its cosmic-ray rejection.


def _sky_free_exposure(name, source, seed):
    """The first science exposure of a night less its true bias and sky
    (counts), its variance from its counts, the saturated pixels, the true
    sky, a trace on the true centre and FWHM, and the night."""
    import os
    import sys

    sys.path.insert(
        0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "demo")
    )
    import night
    from slitkit.longslit.trace import Trace

    n = night.make_night(name, seed=seed, source=source, n_science=1, n_bias=1, n_flat=1)
    ins, t = n.instrument, n.truth
    f = n.frames["science"][0]
    dsl = t.data_slices
    light = t.pixel_response * (t.sky_scale[0] * t.sky_image + t.transparency[0] * t.object_image)
    counts = f.data[dsl].astype(np.float64) - (f.expected[dsl] - light)
    var = (np.maximum(counts, 0.0) * ins.gain + ins.read_noise**2) / ins.gain**2 / t.pixel_response**2
    sub = counts / t.pixel_response - t.sky_scale[0] * t.sky_image
    trace = Trace(
        t.trace.copy(),
        float(n.source.fwhm),
        np.zeros(1),
        np.zeros(1),
        np.zeros(1),
        np.ones(1, bool),
        0.0,
        ins.dispaxis,
    )
    return sub, var, f.saturated[dsl], t.sky_scale[0] * t.sky_image, trace, n


def _measure(n, trace, ex):
    """The true counts within the extraction's aperture, chi and the
    continuum pixels (the sky's lines below a tenth of its continuum)."""
    from slitkit.longslit import orientation

    t = n.truth
    obj = orientation.to_rows(t.object_image, trace.dispersion_axis).astype(np.float64)
    y = np.arange(obj.shape[1])[None, :]
    c, h = trace.centre[:, None], ex.halfwidth
    share = np.clip(np.minimum(y + 0.5, c + h) - np.maximum(y - 0.5, c - h), 0.0, 1.0)
    true = t.transparency[0] * np.sum(share * obj, axis=1)
    chi = (ex.flux - true) / np.sqrt(ex.variance)
    sky, cont = t.sky_counts[0], t.sky_continuum_counts[0]
    quiet = (ex.mask == 0) & (sky - cont < 0.1 * cont)
    return true, chi, quiet


EXPOSURES = [
    # (preset, source, seed): both dispersion axes, He-Ne-Ar and Cu-Ar set-ups
    # with bright sky lines, a long Th-Ar one with a dark sky (where a bias of
    # 1 % in a faint object stands far above its noise), faint and bright
    ("small", "faint", 1),
    ("small", "bright", 2),
    ("small-vertical", "faint", 3),
    ("small-vertical", "bright", 4),
    ("thar4k", "faint", 5),
    ("demo", "bright", 6),
]


@pytest.fixture(scope="module", params=EXPOSURES, ids=["-".join(map(str, p)) for p in EXPOSURES])
def extracted(request):
    sub, var, bad, sky, trace, n = _sky_free_exposure(*request.param)
    opt = longslit.extract_optimal(sub, var, trace, mask=bad, sky=sky)
    box = longslit.extract_boxcar(sub, var, trace, mask=bad, profile=opt)
    return n, trace, opt, box


def test_optimal_flux_is_unbiased_within_its_noise(extracted):
    n, trace, opt, box = extracted
    for ex in (opt, box):
        true, chi, quiet = _measure(n, trace, ex)
        ratio = ex.flux[quiet].sum() / true[quiet].sum()
        noise = np.sqrt(ex.variance[quiet].sum()) / true[quiet].sum()
        assert abs(ratio - 1.0) < 4.0 * noise + 0.001, (ex.method, ratio, noise)


def test_optimal_variance_is_honest_and_its_signal_to_noise_above_the_boxcar(extracted):
    n, trace, opt, box = extracted
    true, chi, quiet = _measure(n, trace, opt)
    assert quiet.sum() > 50
    assert 0.75 < np.std(chi[quiet]) < 1.25

    def sn(ex):
        return np.median(ex.flux[quiet] / np.sqrt(ex.variance[quiet]))

    # the same pixels weighted for the least variance: never below the box
    # (which the optimal weights include); on a sky-limited object well above
    assert sn(opt) >= sn(box)
    if n.source.level < 100:
        assert sn(opt) > 1.3 * sn(box)


def test_no_cosmic_ray_beyond_six_sigma_in_the_optimal_spectrum(extracted):
    from slitkit.longslit import orientation

    n, trace, opt, _ = extracted
    _, chi, _ = _measure(n, trace, opt)
    cr = orientation.to_rows(n.frames["science"][0].cosmic[n.truth.data_slices], trace.dispersion_axis)
    inside = orientation.to_rows(
        trace.aperture_mask(n.truth.object_image.shape, opt.halfwidth), trace.dispersion_axis
    )
    hit = np.any(cr & inside, axis=1) & (opt.mask == 0)
    assert hit.any()
    assert np.max(np.abs(chi[hit])) < 6.0


def test_optimal_rejects_a_cosmic_ray_across_the_core():
    # a track over four pixels at the centre pulls the first fit up so far
    # that the good pixels lie furthest from it: the highest goes first
    rng = np.random.default_rng(7)
    from scipy.special import ndtr
    from slitkit.longslit.trace import Trace

    nx, ny, flux, sky = 300, 31, 400.0, 50.0
    y = np.arange(ny)[None, :] - 15.2
    prof = ndtr((y + 0.5) / 1.5) - ndtr((y - 0.5) / 1.5)
    model = flux * np.repeat(prof, nx, axis=0)
    var = model + sky + 9.0
    data = model + rng.normal(size=(nx, ny)) * np.sqrt(var)
    data[150, 13:17] += 3000.0
    trace = Trace(np.full(nx, 15.2), 3.53, np.zeros(1), np.zeros(1), np.zeros(1), np.ones(1, bool), 0.0, 2)
    opt = longslit.extract_optimal(data, var, trace, sky=np.full((nx, ny), sky))
    assert np.all(opt.rejected[150, 13:17])
    assert opt.rejected.sum() < 10
    assert abs(opt.flux[150] - flux) < 4.0 * np.sqrt(opt.variance[150])


@pytest.mark.parametrize("excess", [(), (4.8, 4.8, 4.8), (4.5, 4.5, 4.5, 4.5)])
def test_optimal_rejects_a_track_along_the_slit_that_no_pixel_betrays(excess):
    # a cosmic ray the combine of exposures left over 3 or 4 adjacent
    # pixels of the core, each `excess` sigma high: the fit it pulls up
    # leaves none beyond 5 sigma alone, and the pixel's flux stood 4.6 to 7.0
    # sigma high (seeds 0-4); tested together as a run against the fit
    # without them, the highest goes and the rest is within 6 sigma; a
    # frame without one keeps its pixels
    from scipy.special import ndtr
    from slitkit.longslit.trace import Trace

    nx, ny, flux, sky, sig = 300, 41, 20000.0, 50.0, 2.5
    y = np.arange(ny)[None, :] - 20.2
    prof = ndtr((y + 0.5) / sig) - ndtr((y - 0.5) / sig)
    model = flux * np.repeat(prof, nx, axis=0)
    var = model + sky + 9.0
    trace = Trace(
        np.full(nx, 20.2), 2.355 * sig, np.zeros(1), np.zeros(1), np.zeros(1), np.ones(1, bool), 0.0, 2
    )
    rows = np.arange(19, 19 + len(excess))
    for seed in range(5):
        data = model + np.random.default_rng(seed).normal(size=(nx, ny)) * np.sqrt(var)
        data[150, rows] += np.asarray(excess) * np.sqrt(var[150, rows])
        opt = longslit.extract_optimal(data, var, trace, sky=np.full((nx, ny), sky))
        assert opt.rejected.sum() < 5 + len(excess)
        assert abs(opt.flux[150] - flux) < 6.0 * np.sqrt(opt.variance[150]), seed


def _bright_core_frame(spectrum, seed):
    """A frame of an object of `spectrum` (counts per pixel along the
    dispersion) on a bright sky, its profile 4.1 pixels FWHM, its variance
    that of a gain of 5, and its trace."""
    from scipy.special import ndtr
    from slitkit.longslit.trace import Trace

    ny, sky, sig = 41, 560.0, 1.75
    y = np.arange(ny)[None, :] - 20.3
    model = np.asarray(spectrum)[:, None] * (ndtr((y + 0.5) / sig) - ndtr((y - 0.5) / sig))
    var = model / 5.0 + sky
    data = model + np.random.default_rng(seed).normal(size=model.shape) * np.sqrt(var)
    trace = Trace(
        np.full(model.shape[0], 20.3),
        2.355 * sig,
        np.zeros(1),
        np.zeros(1),
        np.zeros(1),
        np.ones(1, bool),
        0.0,
        2,
    )
    return data, var, np.full(model.shape, sky), trace


def test_optimal_rejects_a_track_over_the_core_that_its_neighbours_betray():
    # a cosmic ray diluted by the combine of three exposures over the four
    # pixels of the core, each under 5 sigma: against the wings alone, whose
    # flux is as uncertain as the run's, it stood under 5 sigma and left the
    # pixel's flux 5.4 to 7.6 sigma high (median 6.6, seeds 0-9). The
    # neighbours' flux along the dispersion, one more measurement of the
    # flux without it, shows most of them (a ray near the threshold stays)
    flux = 4200.0
    chi = []
    for seed in range(10):
        data, var, sky, trace = _bright_core_frame(np.full(300, flux), seed)
        data[150, 18:22] += (93.0, 73.0, 133.0, 106.0)
        opt = longslit.extract_optimal(data, var, trace, sky=sky)
        assert opt.rejected.sum() < 10
        chi.append((opt.flux[150] - flux) / np.sqrt(opt.variance[150]))
    assert np.median(chi) < 5.5, np.round(chi, 1)


@pytest.mark.parametrize("height", [0.3, 1.0, 3.0, 10.0])
def test_optimal_keeps_the_core_of_the_objects_own_line(height):
    # an emission line of the object, 1.5 pixels FWHM along the dispersion,
    # `height` times the continuum: its neighbours' flux is far below its
    # own, but its wings rise with its core, so no run of it is a ray's
    x = np.arange(300)
    spectrum = 4200.0 * (1.0 + height * np.exp(-0.5 * ((x - 150.3) / (1.5 / 2.355)) ** 2))
    rejected = 0
    for seed in range(5):
        data, var, sky, trace = _bright_core_frame(spectrum, seed)
        opt = longslit.extract_optimal(data, var, trace, sky=sky)
        assert np.all(opt.mask[140:160] == 0), seed
        assert np.all(np.abs(opt.flux[140:160] - spectrum[140:160]) < 4.0 * np.sqrt(opt.variance[140:160]))
        rejected += opt.rejected[140:160].sum()
    assert rejected <= 2


def test_a_sky_model_short_at_its_lines_leaves_the_continuum():
    # a sky model 2 % short of its lines: the profile fitted at the lines'
    # pixels would carry the residual in its wings into every pixel's flux
    # (+10 % here); measured where the sky is dark it stays within the noise
    from slitkit.longslit import orientation

    sub, var, bad, sky, trace, n = _sky_free_exposure("demo", "faint", 6)
    lines = n.truth.sky_counts[0] - n.truth.sky_continuum_counts[0]
    rows = orientation.to_rows(sub, trace.dispersion_axis)
    short = orientation.from_rows(np.broadcast_to(0.02 * lines[:, None], rows.shape), trace.dispersion_axis)
    opt = longslit.extract_optimal(sub + short, var, trace, mask=bad, sky=sky)
    true, _, quiet = _measure(n, trace, opt)
    ratio = opt.flux[quiet].sum() / true[quiet].sum()
    noise = np.sqrt(opt.variance[quiet].sum()) / true[quiet].sum()
    assert abs(ratio - 1.0) < 4.0 * noise + 0.001, (ratio, noise)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_sky_model_uncertain_across_the_gap_leaves_the_optimal_flux_unbiased(seed):
    # a faint object on a sky-dominated frame whose sky model across the
    # object's gap errs by a smooth curve along the slit as large as the
    # pixels' noise (an interpolation's error, independent of the gap's
    # pixels): the profile measured where that model is low, and weights
    # taken at it, made the optimal flux 27 to 29 % high here, while the
    # boxcar sums the error out
    from scipy.special import ndtr
    from slitkit.longslit.trace import Trace

    rng = np.random.default_rng(seed)
    nx, ny, sky, flux, c = 3000, 61, 6.0, 40.0, 30.2
    y = np.arange(ny)[None, :] - c
    model = flux * np.repeat(ndtr((y + 0.5) / 2.0) - ndtr((y - 0.5) / 2.0), nx, axis=0)
    var = (model + sky) / 1.2 + 4.0
    data = sky + model + rng.normal(size=(nx, ny)) * np.sqrt(var)
    t = np.clip(y / 14.0, -1.0, 1.0)
    gap = np.abs(y) < 14.0
    error = (rng.normal(size=(nx, 1)) + rng.normal(size=(nx, 1)) * (1.0 - 2.0 * t**2)) * 1.5 * gap
    fitted = sky + error
    sky_var = np.where(gap, 4.0, 0.05) * np.ones((nx, 1))
    trace = Trace(np.full(nx, c), 4.71, np.zeros(1), np.zeros(1), np.zeros(1), np.ones(1, bool), 0.0, 2)
    opt = longslit.extract_optimal(data - fitted, var, trace, sky=fitted, sky_variance=sky_var)
    true = nx * flux * (ndtr(opt.halfwidth / 2.0) - ndtr(-opt.halfwidth / 2.0))
    ratio, noise = opt.flux.sum() / true, np.sqrt(opt.variance.sum()) / true
    assert abs(ratio - 1.0) < 4.0 * noise, (ratio, noise)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_optimal_follows_emission_lines_far_above_a_faint_continuum(seed):
    # lines 100 times the continuum, and a variance made from the model's
    # counts: scaled by the smooth continuum the lines' pixels would dominate
    # the profile's fit with samples 100 times the profile, and a noise model
    # fitted against the noisy counts would miss the lines' own noise
    from scipy.special import ndtr
    from slitkit.longslit.trace import Trace

    rng = np.random.default_rng(seed)
    nx, ny, sky = 1000, 41, 50.0
    x = np.arange(nx)
    lines = 3000.0 * np.exp(-0.5 * ((x[:, None] - np.array([200, 500, 800])) / 1.2) ** 2).sum(axis=1)
    flux = 30.0 + lines
    centre = 20.3 + 2.0 * np.sin(x / 300.0)
    y = np.arange(ny)[None, :] - centre[:, None]
    model = flux[:, None] * (ndtr((y + 0.5) / 1.8) - ndtr((y - 0.5) / 1.8))
    var = (model + sky) / 1.5 + 9.0
    data = model + rng.normal(size=(nx, ny)) * np.sqrt(var)
    trace = Trace(centre, 4.24, np.zeros(1), np.zeros(1), np.zeros(1), np.ones(1, bool), 0.0, 2)
    opt = longslit.extract_optimal(data, var, trace, sky=np.full((nx, ny), sky))
    chi = (opt.flux - flux) / np.sqrt(opt.variance)
    at = lines > 10.0
    assert abs(np.mean(chi[at])) < 0.6
    assert np.std(chi[at]) < 1.5
    assert 0.85 < np.std(chi[~at]) < 1.15


def _columns(case):
    rng = np.random.default_rng(7)
    if case == "empty":
        return np.zeros((0, 5))
    rows = 150 if case == "many counts" else 41
    a = np.round(rng.normal(size=(rows, 300)) * 10.0, 1)  # ties, and even and odd counts
    if case == "finite":
        return a
    a[rng.random(a.shape) < 0.05] = np.nan
    a[0, :10] = np.inf
    a[1, 10:20] = -np.inf
    a[:, 20] = np.nan  # no finite value
    if case == "many counts":  # more middle positions than one selection takes: sorted
        for c in range(a.shape[1]):
            a[: c % rows, c] = np.nan
    return a


@pytest.mark.parametrize("case", ["finite", "not finite", "many counts", "empty"])
@pytest.mark.parametrize("threads", [1, 4])
def test_nanmedian0_is_numpys_nanmedian_of_the_finite_values(case, threads):
    from slitkit.longslit.trace import nanmedian0

    a = _columns(case)
    big = np.tile(a, (1, 200)) if threads > 1 else a  # blocks of columns on threads
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = np.nanmedian(np.where(np.isfinite(big), big, np.nan), axis=0)
    got = nanmedian0(big, threads=threads)
    assert got.shape == want.shape
    assert np.array_equal(got, want, equal_nan=True)


@pytest.mark.parametrize("nx,axis,sky_subtracted", [(512, 1, True), (500, 2, True), (333, 1, False)])
def test_find_trace_on_threads_is_the_trace_of_one(nx, axis, sky_subtracted, monkeypatch):
    # the medians along the dispersion split between threads: the same
    # trace to the bit, bands of one length (512) or of two (500, 333), a
    # masked block and pixels that are not finite, either orientation
    from slitkit import _parallel
    from slitkit.longslit import find_trace

    monkeypatch.setattr(_parallel, "MIN_BLOCK_BYTES", 1)
    monkeypatch.setattr(_parallel, "cpu_count", lambda: 8)
    rng = np.random.default_rng(3)
    x = np.arange(nx)[:, None]
    y = np.arange(60)[None, :]
    centre = 28.0 + 3.0 * (x / nx) ** 2
    rows = 500.0 * np.exp(-0.5 * ((y - centre) / 1.7) ** 2) + rng.normal(0.0, 5.0, (nx, 60))
    if not sky_subtracted:
        rows += 40.0 + 0.2 * y
    rows[rng.random(rows.shape) < 0.01] = np.nan
    mask = np.zeros(rows.shape, bool)
    mask[100:140, 20:30] = True
    frame, bad = (rows.T, mask.T) if axis == 1 else (rows, mask)
    one = find_trace(frame, mask=bad, dispersion_axis=axis, sky_subtracted=sky_subtracted)
    for threads in (2, 5):
        many = find_trace(
            frame, mask=bad, dispersion_axis=axis, sky_subtracted=sky_subtracted, threads=threads
        )
        for a, b in zip(one, many):
            assert np.asarray(a).tobytes() == np.asarray(b).tobytes()
    assert abs(np.median(one.centre - centre[:, 0])) < 0.2
