#include "base/export.h"
#include "resampling/bsearch.h"
#include "slitkit.h"

namespace {

// ---- literal bin searches: scan the edges ----------------------------------
//
// Used for every call whose edges are not non-decreasing (or hold a NaN).

struct ScanBins {
  const double *bwv;
  IDL_LONG nbin;

  // First bin of a pixel starting at `lo`: 0 when it starts below the grid,
  // else the first k with bwv[k] <= lo < bwv[k+1]. -1 when there is none
  // (NaN edges, edges that are not ascending).
  IDL_LONG first(double lo) {
    if (lo < bwv[0]) return 0;
    for (IDL_LONG k = 0; k < nbin; k++) {
      if (bwv[k] <= lo && lo < bwv[k + 1]) return k;
    }
    return -1;
  }

  // Last bin of a pixel ending at `hi`, at or after its first bin `from`:
  // nbin - 1 when it ends above the grid, else the first k >= from with
  // bwv[k] < hi <= bwv[k+1]. -1 when there is none (for instance a pixel
  // whose upper edge lies below its lower edge, or a zero-width pixel
  // exactly on an edge).
  IDL_LONG last(double hi, IDL_LONG from) {
    if (hi > bwv[nbin]) return nbin - 1;
    for (IDL_LONG k = from; k < nbin; k++) {
      if (bwv[k] < hi && hi <= bwv[k + 1]) return k;
    }
    return -1;
  }
};

// ---- fast bin searches: bisect non-decreasing edges -------------------------
//
// With bwv[0] <= bwv[1] <= ... <= bwv[nbin] (no NaN), the edges at or below
// a value form a prefix, so each scan above has exactly one candidate:
//   first: with p the first edge index with bwv[p] > lo, the scan's k is
//          p - 1 (for bwv[0] <= lo < bwv[nbin]; empty bins, with equal
//          edges, can never hold lo);
//   last:  with r the first edge index with bwv[r] >= hi, the scan's k is
//          r - 1, provided that is not below `from` (else there is none).
// A NaN lo or hi satisfies no comparison in the scans and gets -1 here too.
// The searches gallop from the previous answer, so pixels listed in
// wavelength order cost a few probes each.

struct SortedBins {
  const double *bwv;
  IDL_LONG nbin;
  long long hint = 0;

  IDL_LONG first(double lo) {
    if (lo < bwv[0]) return 0;
    if (lo != lo) return -1;
    const long long p = slitkit::first_true(0, nbin + 1LL, hint, [&](long long k) { return bwv[k] > lo; });
    hint = p;
    if (p < 1 || p > nbin) return -1;
    return static_cast<IDL_LONG>(p - 1);
  }

  IDL_LONG last(double hi, IDL_LONG from) {
    if (hi > bwv[nbin]) return nbin - 1;
    if (!(bwv[from] < hi)) return -1;  // r <= from; NaN hi included
    const long long r =
        slitkit::first_true(from + 1LL, nbin + 1LL, from + 1LL, [&](long long k) { return bwv[k] >= hi; });
    return static_cast<IDL_LONG>(r - 1);
  }
};

// True when the nbin + 1 edges never decrease and hold no NaN (a NaN fails
// the comparison with its neighbour).
bool edges_non_decreasing(const double *bwv, IDL_LONG nbin) {
  for (IDL_LONG k = 0; k < nbin; k++) {
    if (!(bwv[k] <= bwv[k + 1])) return false;
  }
  return true;
}

struct Rebin {
  const IDL_LONG *gdpix;
  const double *wvl, *wvh, *bwv;
  const float *fx;
  const double *var;
  float *nwfx;
  double *nwvar;
  IDL_LONG npix, nbin;
  bool propagate_markers;
};

// The pixels in gdpix order, their bins found by `bins`; the skip tests and
// the accumulation are the same whichever search is used.
template <class Bins>
void add_pixels(const Rebin &r, Bins bins) {
  const double *bwv = r.bwv;
  for (IDL_LONG i = 0; i < r.npix; i++) {
    const IDL_LONG q = r.gdpix[i];
    if (q == -1) continue;
    const double lo = r.wvl[q];
    const double hi = r.wvh[q];
    if (bwv[0] >= hi) continue;       // ends at or below the grid
    if (lo >= bwv[r.nbin]) continue;  // starts at or above the grid
    if (lo * hi == 0.0) continue;

    const IDL_LONG i1 = bins.first(lo);
    if (i1 < 0) continue;
    const IDL_LONG i2 = bins.last(hi, i1);
    if (i2 < 0) continue;

    const double v = r.var[q];
    const double width = hi - lo;
    for (IDL_LONG kk = i1; kk <= i2; kk++) {
      const double fmin = hi < bwv[kk + 1] ? hi : bwv[kk + 1];
      const double fmax = lo > bwv[kk] ? lo : bwv[kk];
      const double frac = (fmin - fmax) / width;

      if (v > 0.0) {
        const double share = static_cast<double>(r.fx[q]) * frac;
        const float sum = static_cast<float>(static_cast<double>(r.nwfx[kk]) + share);
        r.nwfx[kk] = sum;
      }
      if (r.nwvar[kk] != -1.0) {
        if (v <= 0.0) {
          if (r.propagate_markers && v == -1.0) r.nwvar[kk] = -1.0;
        } else {
          const double vshare = v * frac;
          r.nwvar[kk] = vshare + r.nwvar[kk];
        }
      }
    }
  }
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
//     Non-decreasing edges are searched by bisection, any others by a scan
//     from bin 0; both give the same bins, so the result does not depend on
//     which one runs. No scratch memory.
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
  const Rebin r{gdpix, wvl, wvh, bwv, fx, var, nwfx, nwvar, npix, nbin, dim[2] == 1};

  // Both searches find the same bins; the edges decide once per call which
  // one may be used.
  if (edges_non_decreasing(bwv, nbin)) {
    add_pixels(r, SortedBins{bwv, nbin});
  } else {
    add_pixels(r, ScanBins{bwv, nbin});
  }
  return 1;
}
