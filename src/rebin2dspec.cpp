#include "export.h"
#include "slitkit.h"

namespace {

// First bin of a pixel starting at `lo`: 0 when it starts below the grid,
// else the first k with bwv[k] <= lo < bwv[k+1]. Returns -1 when there is
// none (NaN edges, edges that are not ascending).
IDL_LONG first_bin(double lo, const double *bwv, IDL_LONG nbin) {
  if (lo < bwv[0]) return 0;
  for (IDL_LONG k = 0; k < nbin; k++) {
    if (bwv[k] <= lo && lo < bwv[k + 1]) return k;
  }
  return -1;
}

// Last bin of a pixel ending at `hi`, at or after its first bin `from`:
// nbin - 1 when it ends above the grid, else the first k >= from with
// bwv[k] < hi <= bwv[k+1]. Returns -1 when there is none (for instance a
// pixel whose upper edge lies below its lower edge, or a zero-width pixel
// exactly on an edge).
IDL_LONG last_bin(double hi, IDL_LONG from, const double *bwv, IDL_LONG nbin) {
  if (hi > bwv[nbin]) return nbin - 1;
  for (IDL_LONG k = from; k < nbin; k++) {
    if (bwv[k] < hi && hi <= bwv[k + 1]) return k;
  }
  return -1;
}

}  // namespace

// rebin2dspec: move the flux of a list of input pixels, each with its own
// wavelength interval, onto new wavelength bins, conserving flux; each bin a
// pixel overlaps receives the pixel's flux and variance times the fraction of
// the pixel's interval inside the bin.
//
// Given:
//   argv[0]  ndim   IDL_LONG              not read
//   argv[1]  dim    IDL_LONG[3]           dim[0] entries in gdpix, dim[1] new bins,
//                                         dim[2] = 1 turns on -1 marker propagation
//   argv[2]  gdpix  IDL_LONG[dim0]        offsets of the pixels to use, in order; -1 = skip
//   argv[3]  wvl    double[]              lower wavelength edge per pixel
//   argv[4]  wvh    double[]              upper wavelength edge per pixel
//   argv[5]  bwv    double[dim1 + 1]      bin edges, ascending; bin k is bwv[k]..bwv[k+1]
//   argv[6]  fx     float[]               flux per pixel
//   argv[7]  var    double[]              variance per pixel; <= 0: flux not used,
//                                         exactly -1: a marker that may be propagated
// Accumulated:
//   argv[8]  nwfx   float[dim1]           flux per bin
//   argv[9]  nwvar  double[dim1]          variance per bin; an element equal to -1
//                                         is never changed
// Notes:
//   - Skipped: q = -1 (nothing read at it), pixels ending at or below bwv[0]
//     or starting at or above bwv[dim1], and pixels with wvl*wvh == 0.
//   - Bins i1..i2: i1 is 0 below the grid, else the bin with
//     bwv[k] <= wvl < bwv[k+1]; i2 is dim1 - 1 above the grid, else the first
//     bin from i1 with bwv[k] < wvh <= bwv[k+1]. A pixel for which either
//     search finds no bin adds nothing; no bin state passes between pixels.
//   - frac = (min(wvh, bwv[k+1]) - max(wvl, bwv[k])) / (wvh - wvl), double.
//   - var > 0: nwfx[k] = (float)((double)nwfx[k] + (double)fx*frac), so the
//     flux is rounded to float at every addition. Unless nwvar[k] == -1:
//     var > 0 or NaN adds var*frac (frac to the first power, in double);
//     var == -1 with dim[2] == 1 sets nwvar[k] = -1; other var <= 0 add
//     nothing. A NaN variance adds no flux and makes the variance NaN.
//   - Shares below bwv[0] and above bwv[dim1] are lost. A zero-width pixel
//     inside a bin adds NaN (0/0) to its flux and variance.
//   - dim[0] <= 0: nothing is read beyond dim[0]; dim[1] <= 0: nothing is
//     read beyond dim[1]. Both leave the outputs as passed. Returns 1.
//   - Nothing is validated; nwfx and nwvar must not overlap any input.
SK_EXPORT IDL_LONG rebin2dspec(int argc, void *argv[]) {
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
  // No bins: nothing can be added (and bwv[nbin] would lie before bwv).
  if (nbin <= 0) return 1;
  const bool propagate_markers = dim[2] == 1;

  for (IDL_LONG i = 0; i < npix; i++) {
    const IDL_LONG q = gdpix[i];
    if (q == -1) continue;
    const double lo = wvl[q];
    const double hi = wvh[q];
    if (bwv[0] >= hi) continue;     // ends at or below the grid
    if (lo >= bwv[nbin]) continue;  // starts at or above the grid
    if (lo * hi == 0.0) continue;

    const IDL_LONG i1 = first_bin(lo, bwv, nbin);
    if (i1 < 0) continue;
    const IDL_LONG i2 = last_bin(hi, i1, bwv, nbin);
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
