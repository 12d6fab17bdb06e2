// CCD noise model and clipping limits shared by the sigma-clipped medians
// (arrmedsigclip, arrmedsigmask).
#ifndef SLITKIT_NOISE_H
#define SLITKIT_NOISE_H

#include "base/export.h"

namespace slitkit {

// Predicted variance of a value m, in counts squared, for a gain in
// electrons per count and a read noise rn in electrons: m/gain + rn^2/gain^2,
// formed in single precision in this order: rn*rn, divided by gain, divided
// by gain again; m divided by gain; then the sum. The read-noise term does
// not depend on m and is formed once per call. The variance is negative for
// a median below -rn^2/gain; the callers differ in how they take its root.
struct NoiseModel {
  float gain;
  float rn2_gg;  // ((rn*rn)/gain)/gain

  NoiseModel(float gain_, float rn) : gain(gain_) {
    const float rn2 = rn * rn;
    const float rn2_g = rn2 / gain_;
    rn2_gg = rn2_g / gain_;
  }
  float variance(float m) const {
    const float m_g = m / gain;
    return m_g + rn2_gg;
  }
};

// The clipping parameters of a call: rejection limits below and above the
// median in sigma, the largest number of passes, the noise model.
struct ClipArgs {
  float sigrejlo;
  float sigrejhi;
  IDL_LONG maxiter;
  NoiseModel noise;
};

// Acceptance limits around the median mval: a value v is accepted when
// lo < v < hi (both strict). Each product is rounded to float before the
// subtraction or addition (no fused multiply-add).
struct ClipLimits {
  float lo;
  float hi;
};

inline ClipLimits clip_limits(float mval, float sigma, float sigrejlo, float sigrejhi) {
  const float below = sigrejlo * sigma;
  const float above = sigrejhi * sigma;
  return ClipLimits{mval - below, above + mval};
}

}  // namespace slitkit

#endif
