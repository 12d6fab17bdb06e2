// The arc-line correlation grid written out literally, as the reference the
// library's fast path is checked against: every trial scans all model lines
// for its span and all predicted arc lines for every model line in it. Same
// arguments as the exported entry point.
#ifndef SLITKIT_TEST_ARCLINCORR_REFERENCE_H
#define SLITKIT_TEST_ARCLINCORR_REFERENCE_H

#include <cmath>
#include <cstdlib>

#include "slitkit.h"

namespace reference {

// Scores each trial of a three-axis grid of wavelength solutions by brute force. Powers of the arc
// centres are tabulated once; each trial then predicts the arc wavelengths, collects the model
// lines inside its span, and averages their scaled squared distances to the nearest arc line with
// the largest one left out. The scratch arrays lambda and subwv are refilled by each trial, so no
// trial depends on another.
inline IDL_LONG arclincorr(int argc, void *argv[]) {
  (void)argc;
  float *all_chi = static_cast<float *>(argv[1]);
  const IDL_LONG *nguess = static_cast<const IDL_LONG *>(argv[3]);
  const IDL_LONG szguess = *static_cast<const IDL_LONG *>(argv[4]);
  const double *guess = static_cast<const double *>(argv[5]);
  const IDL_LONG nlin = *static_cast<const IDL_LONG *>(argv[6]);
  const double *center = static_cast<const double *>(argv[7]);
  const IDL_LONG nmod = *static_cast<const IDL_LONG *>(argv[8]);
  const double *model = static_cast<const double *>(argv[9]);
  const IDL_LONG npix = *static_cast<const IDL_LONG *>(argv[11]);

  const bool quartic = szguess > 4;
  // Negative counts become zero for the allocations, and the extra element keeps each request
  // above zero bytes.
  const long long nl = nlin > 0 ? nlin : 0;
  const long long nm = nmod > 0 ? nmod : 0;
  double *cent2 = static_cast<double *>(std::malloc(sizeof(double) * (nl + 1)));
  double *cent3 = static_cast<double *>(std::malloc(sizeof(double) * (nl + 1)));
  double *cent4 = static_cast<double *>(std::malloc(sizeof(double) * (nl + 1)));
  double *lambda = static_cast<double *>(std::malloc(sizeof(double) * (nl + 1)));
  double *subwv = static_cast<double *>(std::malloc(sizeof(double) * (nm + 1)));

  for (IDL_LONG l = 0; l < nlin; l++) {
    const double c = center[l];
    cent2[l] = c * c;
    cent3[l] = cent2[l] * c;
    if (quartic) cent4[l] = cent3[l] * c;
  }
  const double fnpix = static_cast<double>(npix);
  const double fnpix2 = fnpix * fnpix;
  const double fnpix3 = fnpix2 * fnpix;
  const double fnpix4 = fnpix3 * fnpix;

  for (IDL_LONG i = 0; i < nguess[0]; i++) {
    const double zro =
        (static_cast<double>(i) * (guess[1] - guess[0])) / static_cast<double>(nguess[0]) + guess[0];
    for (IDL_LONG j = 0; j < nguess[1]; j++) {
      const double dlmb =
          (static_cast<double>(j) * (guess[3] - guess[2])) / static_cast<double>(nguess[1]) + guess[2];
      for (IDL_LONG k = 0; k < nguess[2]; k++) {
        const double nonl =
            (static_cast<double>(k) * (guess[5] - guess[4])) / static_cast<double>(nguess[2]) + guess[4];
        for (IDL_LONG l = 0; l < nlin; l++) {
          lambda[l] = ((zro + dlmb * center[l]) + nonl * cent2[l]) + guess[6] * cent3[l];
          if (quartic) lambda[l] = lambda[l] + guess[8] * cent4[l];
        }
        const double t1 = zro;
        double t2 = ((zro + dlmb * fnpix) + nonl * fnpix2) + guess[6] * fnpix3;
        if (quartic) t2 = t2 + guess[8] * fnpix4;
        double mnwv, mxwv;
        // A falling solution has its far end below the zero point: zro 10, dlmb -1 and npix 4 give
        // the span (6, 10). A NaN t2 goes to the else branch, and the span then takes no lines.
        if (t1 > t2) {
          mnwv = t2;
          mxwv = t1;
        } else {
          mnwv = t1;
          mxwv = t2;
        }
        IDL_LONG nsub = 0;
        for (IDL_LONG l = 0; l < nmod; l++) {
          if (mnwv < model[l] && model[l] < mxwv) {
            subwv[nsub] = model[l];
            nsub++;
          }
        }
        const double avdlmb = (mxwv - mnwv) / fnpix;
        double chisq = 0.0, mxchi = 0.0;
        for (IDL_LONG s = 0; s < nsub; s++) {
          // Also the cap: with no arc line nearer, the distance stays 9999. A NaN prediction fails
          // the comparison and is passed over.
          double mnsep = 9999.0;
          for (IDL_LONG m = 0; m < nlin; m++) {
            const double sep = std::fabs(lambda[m] - subwv[s]);
            if (sep < mnsep) mnsep = sep;
          }
          const double term = ((mnsep * mnsep) / (avdlmb * avdlmb)) * 0.25;
          // Only one of several tied largest terms is taken out: 0.25, 1, 1 and 0.0625 give
          // (2.3125 - 1) / 3 = 0.4375.
          if (term > mxchi) mxchi = term;
          chisq = chisq + term;
        }
        // The zero-point index runs fastest: in a 2 by 3 by 4 grid, trial (1, 2, 3) goes to 1 + 4
        // + 18 = 23. An empty span gives 0 / -1 = -0, and a single line gives 0 / 0, a NaN.
        all_chi[i + nguess[0] * j + nguess[0] * nguess[1] * k] =
            static_cast<float>((chisq - mxchi) / static_cast<double>(nsub - 1));
      }
    }
  }
  std::free(cent2);
  std::free(cent3);
  std::free(cent4);
  std::free(lambda);
  std::free(subwv);
  return 1;
}

}  // namespace reference

#endif
