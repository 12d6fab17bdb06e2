"""The figures of a solution: :func:`plot_scores`, :func:`plot_arc`,
:func:`plot_residuals`, :func:`plot_summary` (matplotlib, imported only
when a figure is drawn; see :mod:`slitkit.wavesol`)."""

import numpy as np

from .lines import _spectrum_1d
from .solve import _fit

__all__ = ["plot_scores", "plot_arc", "plot_residuals", "plot_summary"]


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
    im = ax.imshow(
        np.log10(np.maximum(sl.T, 1e-6)),
        origin="lower",
        aspect="auto",
        extent=(z[0], z[-1], d[0], d[-1]),
        cmap="viridis",
    )
    fig.colorbar(im, ax=ax, label="log10 score")
    ax.plot([z[i]], [d[j]], "o", mfc="none", mec="red", ms=10, label="best trial")
    xs = np.linspace(0.0, solution.npix, 65)
    proj, _ = _fit(xs, solution(xs), np.ones(xs.size), 3, solution.npix, fixed=(3, s["cubic"]), maxiter=1)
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
        ax.annotate(
            f"{r['wavelength']:.2f}",
            (r["pixel"], arcflux[p]),
            xytext=(0, 4),
            textcoords="offset points",
            rotation=90,
            fontsize=5,
            color=colour,
            ha="center",
            va="bottom",
        )
    ax.set_ylim(top=top * 1.25)
    ax.set_xlabel("pixel")
    ax.set_ylabel("counts")
    ax.set_title(f"arc: {solution.used.size} lines used (blue), {solution.rejected.size} " f"rejected (red)")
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
    ax.set_title(f"degree {solution.order}: rms {solution.rms:.4g} A = " f"{solution.rms_pixels:.3g} px")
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
