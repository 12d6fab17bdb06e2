"""Quick-look figures of a reduced night (:func:`slitkit.reduce.reduce_night`):
:func:`plot_frame` (the sky-subtracted frame with the trace, the aperture and
the sky's pixels) and :func:`plot_spectrum` (the spectrum with its
uncertainty). matplotlib is imported only when a figure is drawn."""

import numpy as np

__all__ = ["plot_frame", "plot_spectrum"]


def _figure(size):
    from matplotlib.figure import Figure

    return Figure(figsize=size, layout="constrained")


def plot_frame(reduction):
    """The sky-subtracted frame, dispersion across, with the trace, the
    extraction's aperture and the pixels the sky was fitted to.

    Parameters
    ----------
    reduction : slitkit.reduce.NightReduction

    Returns
    -------
    matplotlib.figure.Figure
    """
    from .longslit import orientation

    r = reduction
    axis = r.dispersion_axis
    img = orientation.to_rows(r.subtracted, axis).T  # slit up, dispersion across
    used = orientation.to_rows(r.sky.used, axis).T
    fig = _figure((11, 4.5))
    ax = fig.add_subplot()
    finite = img[np.isfinite(img)]
    lo, hi = np.percentile(finite, [2, 99.5]) if finite.size else (0.0, 1.0)
    ax.imshow(img, origin="lower", aspect="auto", cmap="gray", vmin=lo, vmax=hi, interpolation="nearest")
    ax.contour(used.astype(float), levels=[0.5], colors="tab:cyan", linewidths=0.4)
    x = np.arange(r.trace.centre.size)
    h = r.extraction.halfwidth
    ax.plot(x, r.trace.centre, color="tab:red", lw=0.8, label="trace")
    ax.plot(x, r.trace.centre - h, color="tab:orange", lw=0.5, ls="--", label="aperture")
    ax.plot(x, r.trace.centre + h, color="tab:orange", lw=0.5, ls="--")
    ax.plot(r.trace.x[r.trace.used], r.trace.measured[r.trace.used], ".", ms=3, color="tab:red")
    ax.set_xlabel("pixel along the dispersion")
    ax.set_ylabel("pixel along the slit")
    ax.set_title(
        f"sky-subtracted frame: trace (rms {r.trace.rms:.3g} px, FWHM "
        f"{r.trace.fwhm:.3g} px), {r.extraction.method} aperture, sky pixels "
        f"inside the cyan contours (fit rms {r.sky.rms:.3g})"
    )
    ax.legend(loc="upper right", fontsize="small")
    return fig


def plot_spectrum(reduction):
    """The spectrum on its wavelength grid with its 1-sigma uncertainty
    and the masked bins.

    Parameters
    ----------
    reduction : slitkit.reduce.NightReduction

    Returns
    -------
    matplotlib.figure.Figure
    """
    sp = reduction.spectrum
    fig = _figure((11, 4.5))
    ax = fig.add_subplot()
    good = sp.mask == 0
    flux = np.where(good, sp.flux, np.nan)
    err = np.sqrt(np.where(good & (sp.variance > 0), sp.variance, np.nan))
    ax.fill_between(
        sp.wavelength, flux - err, flux + err, step="mid", color="tab:blue", alpha=0.3, lw=0, label="1 sigma"
    )
    ax.step(sp.wavelength, flux, where="mid", lw=0.6, color="black", label="flux")
    for w in sp.wavelength[~good]:
        ax.axvline(w, color="tab:red", lw=0.3, alpha=0.5)
    ax.set_xlabel("wavelength (A)")
    ax.set_ylabel("counts per bin (mean exposure)")
    ax.set_title(f"{sp.method} extraction: {int(good.sum())} bins, {int((~good).sum())} " f"masked (red)")
    ax.legend(loc="upper right", fontsize="small")
    return fig
