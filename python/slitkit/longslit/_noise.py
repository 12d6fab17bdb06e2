"""The noise model of a long-slit frame, shared by the sky fit and the
extraction: the frame's variance as a quadratic of the counts a pixel holds
(read noise, photons, the flat field's relative noise), so that a pixel's
weight or its rejection takes the variance predicted at a model's counts,
never the pixel's own noisy value."""

import numpy as np


def relative_fit(c, v, degree):
    """The polynomial of `degree` (1 or 2) in `c` that fits `v` best in
    relative terms (least squares of ``(v - p(c)) / v``), highest power
    first as :func:`numpy.polyval` takes it, from its normal equations in
    ``c / max|c|`` (a 3 x 3 system instead of the Vandermonde matrix of
    every pixel)."""
    scale = float(np.max(np.abs(c)))
    t = c / scale
    # the sums of w t**k (k to twice the degree) and of w v t**k, w = 1 / v**2
    w = 1.0 / (v * v)
    wv = 1.0 / v
    moments = [float(np.sum(w))]
    rhs = [float(np.sum(wv))]
    wt, vt = w, wv
    for k in range(1, 2 * degree + 1):
        wt = wt * t
        moments.append(float(np.sum(wt)))
        if k <= degree:
            vt = vt * t
            rhs.append(float(np.sum(vt)))
    normal = np.array([[moments[i + j] for j in range(degree + 1)] for i in range(degree + 1)])
    rhs = np.array(rhs)
    sol = np.linalg.lstsq(normal, rhs, rcond=None)[0] / scale ** np.arange(degree + 1)
    return np.r_[np.zeros(2 - degree), sol[::-1]]


class NoiseModel:
    """The variance of a pixel that holds `counts` (sky and object): the
    frame's variance as a quadratic of the `counts` of the pixels `cand`
    (read noise, photon noise and the flat field's relative noise), fitted
    in relative terms (so that the faint wings weigh as much as the bright
    core), never below `floor`. Fitted against the model's counts, it is
    unbiased whether the frame's variance was made from its own counts or
    from a model's (against noisy counts, the slope of the latter would be
    diluted). The weights and the rejection take a pixel's variance from
    here, at the model's counts, never from its own counts: a pixel's own
    noise would then decide its weight."""

    def __init__(self, counts, V, cand):
        c = counts[cand]
        v = V[cand]
        # no pixel's predicted noise below half the smallest the frame gives
        self.floor = 0.5 * float(np.percentile(v, 0.5)) if v.size else 1e-30
        self.coef = None
        keep = np.ones(c.size, bool)
        for n in range(2):
            if keep.sum() < 3 or np.ptp(c[keep]) == 0:
                break
            ck, vk = (c, v) if n == 0 else (c[keep], v[keep])
            coef = relative_fit(ck, vk, 2)
            if coef[0] < 0:
                coef = relative_fit(ck, vk, 1)
            if coef[1] < 0:
                break
            self.coef = coef
            if n == 0:
                r = v / np.maximum(np.polyval(coef, c), self.floor) - 1.0
                np.abs(r, out=r)
                keep = r <= 5.0 * 1.4826 * np.median(r)
        if self.coef is None:
            # no fit: the frame's median variance
            self.coef = np.array([0.0, 0.0, float(np.median(v)) if v.size else 1.0])

    def at(self, counts):
        q, b, a = self.coef
        return np.maximum(a + (b + q * counts) * counts, self.floor)

    def __call__(self, S, flux, P):
        """At the model's counts: the sky and ``flux * P``."""
        return self.at(S + np.maximum(flux[:, None] * P, 0.0))
