#include <math.h>

#include <cmath>

#include "base/export.h"
#include "resampling/bsearch.h"
#include "slitkit.h"

namespace {

struct Smooth {
  const double *wave, *subwv, *dwv;
  const float *subfx;
  float *fx;
  IDL_LONG npix, nsub;
  float fwhm;
};

// True when the samples never decrease and hold no NaN.
bool samples_non_decreasing(const double *subwv, IDL_LONG nsub) {
  if (nsub == 1) return subwv[0] == subwv[0];
  for (IDL_LONG j = 1; j < nsub; j++) {
    if (!(subwv[j - 1] <= subwv[j])) return false;
  }
  return true;
}

// Literal: every sample is tested against every output pixel.
void smooth_scan(const Smooth &s) {
  for (IDL_LONG i = 0; i < s.npix; i++) {
    const double sigma = (static_cast<double>(s.fwhm) / 2.3548) * s.dwv[i];
    const double invsig = (-0.5 / sigma) / sigma;
    const double window = sigma * 7.0;
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (IDL_LONG j = 0; j < s.nsub; j++) {
      const double dffwv = s.subwv[j] - s.wave[i];
      if (fabs(dffwv) < window) {
        const double gaussf = exp((invsig * dffwv) * dffwv);
        const double weighted = static_cast<double>(s.subfx[j]) * gaussf;
        sum1 = sum1 + weighted;
        sum2 = sum2 + gaussf;
      }
    }
    const float smoothed = static_cast<float>(sum1 / sum2);
    s.fx[i] = smoothed;
  }
}

// Samples in non-decreasing order (no NaN): for a finite wave[i] the rounded
// distance d_j = fl(subwv[j] - wave[i]) never decreases with j (rounding is
// monotone), so the samples with |d_j| < window, that is -window < d_j <
// window, form one run [lo, hi): lo is the first j with d_j > -window and hi
// the first j with !(d_j < window). Both are bisected with that same rounded
// distance, so the run is exactly the set the literal test selects; it is
// then summed in sample order with the literal test kept. For a wave[i] that
// is not finite every distance is infinite or NaN and the window is empty.
// The searches gallop from the previous pixel's run.
void smooth_sorted(const Smooth &s) {
  long long lo = 0, hi = 0;
  for (IDL_LONG i = 0; i < s.npix; i++) {
    const double sigma = (static_cast<double>(s.fwhm) / 2.3548) * s.dwv[i];
    const double invsig = (-0.5 / sigma) / sigma;
    const double window = sigma * 7.0;
    const double w = s.wave[i];
    double sum1 = 0.0;
    double sum2 = 0.0;
    if (std::isfinite(w)) {
      const double *subwv = s.subwv;
      lo = slitkit::first_true(0, s.nsub, lo, [&](long long j) { return subwv[j] - w > -window; });
      hi = slitkit::first_true(lo, s.nsub, hi, [&](long long j) { return !(subwv[j] - w < window); });
      for (long long j = lo; j < hi; j++) {
        const double dffwv = subwv[j] - w;
        if (fabs(dffwv) < window) {
          const double gaussf = exp((invsig * dffwv) * dffwv);
          const double weighted = static_cast<double>(s.subfx[j]) * gaussf;
          sum1 = sum1 + weighted;
          sum2 = sum2 + gaussf;
        }
      }
    }
    const float smoothed = static_cast<float>(sum1 / sum2);
    s.fx[i] = smoothed;
  }
}

}  // namespace

// vk_gsmooth: evaluate a finely sampled spectrum at the wavelengths of
// output pixels, smoothed by a Gaussian whose width is given in output
// pixels and converted to wavelength through each pixel's own step.
//
// Given:
//   argv[0]  npix   IDL_LONG        number of output pixels
//   argv[1]  nsub   IDL_LONG        number of input samples
//   argv[2]  wave   double[npix]    wavelength of each output pixel
//   argv[3]  subwv  double[nsub]    wavelength of each sample (any order)
//   argv[4]  dwv    double[npix]    wavelength step of each output pixel
//   argv[5]  subfx  float[nsub]     flux of each sample
//   argv[7]  FWHM   float           full width at half maximum, in output pixels
// Returned:
//   argv[6]  fx     float[npix]     every element overwritten
// Notes:
//   - Per pixel, in double: sigma = ((double)FWHM / 2.3548) * dwv[i];
//     invsig = (-0.5 / sigma) / sigma. Each sample j with
//     |subwv[j] - wave[i]| < sigma*7 (strict) gets the weight
//     exp((invsig*d)*d), d = subwv[j] - wave[i]; sum1 += subfx[j]*weight and
//     sum2 += weight, in sample order, each product rounded before it is
//     added. fx[i] = (float)(sum1 / sum2).
//   - The weights are normalised by their sum: a single sample in the window
//     gives its flux exactly. An empty window (nsub <= 0, sigma <= 0, NaN
//     wavelengths) gives 0/0 = NaN; a NaN flux in the window gives NaN.
//   - Samples in non-decreasing order (no NaN) are windowed by bisection,
//     any others by testing every sample; both select the same samples and
//     sum them in sample order, so the result does not depend on which
//     runs. No scratch memory.
//   - npix <= 0: fx is left as passed. Returns 1.
//   - The weights' last bits are those of the C library's exp, which glibc
//     picks per CPU (with or without FMA; the two differ on about 0.07% of
//     arguments in [-24.5, 0]): the bits repeat on the same C library and
//     CPU family, not necessarily across machines.
//   - Nothing is validated; fx must not overlap any input.
SK_EXPORT IDL_LONG vk_gsmooth(int argc, void *argv[]) {
  (void)argc;
  const IDL_LONG npix = *static_cast<const IDL_LONG *>(argv[0]);
  const IDL_LONG nsub = *static_cast<const IDL_LONG *>(argv[1]);
  const double *wave = static_cast<const double *>(argv[2]);
  const double *subwv = static_cast<const double *>(argv[3]);
  const double *dwv = static_cast<const double *>(argv[4]);
  const float *subfx = static_cast<const float *>(argv[5]);
  float *fx = static_cast<float *>(argv[6]);
  const float fwhm = *static_cast<const float *>(argv[7]);

  const Smooth sm{wave, subwv, dwv, subfx, fx, npix, nsub, fwhm};
  // Both give the same values; the samples decide once per call which one
  // may be used.
  if (samples_non_decreasing(subwv, nsub)) {
    smooth_sorted(sm);
  } else {
    smooth_scan(sm);
  }
  return 1;
}
