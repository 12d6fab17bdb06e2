// The rebinning written out literally, as the reference the library's fast
// path is checked against: the first-bin search scans from bin 0 for every
// pixel and the last-bin search scans on from the first bin found. Same
// arguments as the exported entry point.
#ifndef SLITKIT_TEST_REBIN2DSPEC_REFERENCE_H
#define SLITKIT_TEST_REBIN2DSPEC_REFERENCE_H

#include "slitkit.h"

namespace reference {

inline IDL_LONG rebin2dspec(int argc, void *argv[]) {
  (void)argc;
  const IDL_LONG *dim = static_cast<const IDL_LONG *>(argv[1]);
  const IDL_LONG *gdpix = static_cast<const IDL_LONG *>(argv[2]);
  const double *wvl = static_cast<const double *>(argv[3]);
  const double *wvh = static_cast<const double *>(argv[4]);
  const double *bwv = static_cast<const double *>(argv[5]);
  const float *fx = static_cast<const float *>(argv[6]);
  const double *var = static_cast<const double *>(argv[7]);
  float *nwfx = static_cast<float *>(argv[8]);
  double *nwvar = static_cast<double *>(argv[9]);

  const IDL_LONG npix = dim[0];
  if (npix <= 0) return 1;
  const IDL_LONG nbin = dim[1];
  if (nbin <= 0) return 1;
  const bool propagate_markers = dim[2] == 1;

  for (IDL_LONG i = 0; i < npix; i++) {
    const IDL_LONG q = gdpix[i];
    if (q == -1) continue;
    const double lo = wvl[q];
    const double hi = wvh[q];
    if (bwv[0] >= hi) continue;
    if (lo >= bwv[nbin]) continue;
    if (lo * hi == 0.0) continue;

    // First bin: closed below, open above; 0 below the grid.
    IDL_LONG i1 = -1;
    if (lo < bwv[0]) {
      i1 = 0;
    } else {
      for (IDL_LONG k = 0; k < nbin; k++) {
        if (bwv[k] <= lo && lo < bwv[k + 1]) {
          i1 = k;
          break;
        }
      }
    }
    if (i1 < 0) continue;
    // Last bin: open below, closed above, from i1; the last bin above the grid.
    IDL_LONG i2 = -1;
    if (hi > bwv[nbin]) {
      i2 = nbin - 1;
    } else {
      for (IDL_LONG k = i1; k < nbin; k++) {
        if (bwv[k] < hi && hi <= bwv[k + 1]) {
          i2 = k;
          break;
        }
      }
    }
    if (i2 < 0) continue;

    const double v = var[q];
    const double width = hi - lo;
    for (IDL_LONG kk = i1; kk <= i2; kk++) {
      const double fmin = hi < bwv[kk + 1] ? hi : bwv[kk + 1];
      const double fmax = lo > bwv[kk] ? lo : bwv[kk];
      const double frac = (fmin - fmax) / width;
      if (v > 0.0) {
        const double share = static_cast<double>(fx[q]) * frac;
        const float sum = static_cast<float>(static_cast<double>(nwfx[kk]) + share);
        nwfx[kk] = sum;
      }
      if (nwvar[kk] != -1.0) {
        if (v <= 0.0) {
          if (propagate_markers && v == -1.0) nwvar[kk] = -1.0;
        } else {
          const double vshare = v * frac;
          nwvar[kk] = vshare + nwvar[kk];
        }
      }
    }
  }
  return 1;
}

}  // namespace reference

#endif
