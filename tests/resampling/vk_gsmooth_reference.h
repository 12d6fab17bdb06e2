// The Gaussian smoothing written out literally, as the reference the
// library's fast path is checked against: every sample is tested against
// every output pixel. Same arguments as the exported entry point.
#ifndef SLITKIT_TEST_VK_GSMOOTH_REFERENCE_H
#define SLITKIT_TEST_VK_GSMOOTH_REFERENCE_H

#include <math.h>

#include "slitkit.h"

namespace reference {

inline IDL_LONG vk_gsmooth(int argc, void *argv[]) {
  (void)argc;
  const IDL_LONG npix = *static_cast<const IDL_LONG *>(argv[0]);
  const IDL_LONG nsub = *static_cast<const IDL_LONG *>(argv[1]);
  const double *wave = static_cast<const double *>(argv[2]);
  const double *subwv = static_cast<const double *>(argv[3]);
  const double *dwv = static_cast<const double *>(argv[4]);
  const float *subfx = static_cast<const float *>(argv[5]);
  float *fx = static_cast<float *>(argv[6]);
  const float fwhm = *static_cast<const float *>(argv[7]);

  for (IDL_LONG i = 0; i < npix; i++) {
    const double sigma = (static_cast<double>(fwhm) / 2.3548) * dwv[i];
    const double invsig = (-0.5 / sigma) / sigma;
    const double window = sigma * 7.0;
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (IDL_LONG j = 0; j < nsub; j++) {
      const double dffwv = subwv[j] - wave[i];
      if (fabs(dffwv) < window) {
        const double gaussf = exp((invsig * dffwv) * dffwv);
        const double weighted = static_cast<double>(subfx[j]) * gaussf;
        sum1 = sum1 + weighted;
        sum2 = sum2 + gaussf;
      }
    }
    const float smoothed = static_cast<float>(sum1 / sum2);
    fx[i] = smoothed;
  }
  return 1;
}

}  // namespace reference

#endif
