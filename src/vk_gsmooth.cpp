#include <math.h>

#include "export.h"
#include "slitkit.h"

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
//   - npix <= 0: fx is left as passed. Returns 1.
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
