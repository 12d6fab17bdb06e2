#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/export.h"
#include "base/scratch.h"
#include "selection/median.h"
#include "slitkit.h"
#include "statistics/axis.h"
#include "statistics/clip_call.h"
#include "statistics/column_sort.h"
#include "statistics/noise.h"

namespace {

using slitkit::ClipArgs;

// Noise-model sigma of a median: the square root, in double precision, of
// the absolute value of the predicted variance, rounded to float. A negative
// variance (a negative median with little read noise) still gives a real,
// non-negative sigma.
float clip_sigma(float m, const slitkit::NoiseModel &noise) {
  const float variance = noise.variance(m);
  return static_cast<float>(std::sqrt(std::fabs(static_cast<double>(variance))));
}

// The clipped median of one column tempvec[0..nmid-1], step by step: every
// pass tests the whole column and takes the median of the accepted values
// by selection. goodvec holds nmid floats.
float clipped_median_stepwise(const float *tempvec, float *goodvec, IDL_LONG nmid, const ClipArgs &p) {
  float mval = vector_median(nmid, tempvec);
  float sigma = clip_sigma(mval, p.noise);
  if (p.maxiter <= 0) return mval;
  IDL_LONG ngsv = 0, niter = 0;
  for (;;) {
    const slitkit::ClipLimits lim = slitkit::clip_limits(mval, sigma, p.sigrejlo, p.sigrejhi);
    IDL_LONG ngood = 0;
    for (IDL_LONG imid = 0; imid < nmid; imid++) {
      const float v = tempvec[imid];
      if (v > lim.lo && v < lim.hi) goodvec[ngood++] = v;
    }
    if (ngood == ngsv || ngood == 0) break;
    if (ngood == 1) {
      mval = goodvec[0];
      break;
    }
    mval = vector_median(ngood, goodvec);
    sigma = clip_sigma(mval, p.noise);
    niter++;
    if (niter == p.maxiter) break;
    ngsv = ngood;
  }
  return mval;
}

// The same statistic of a column whose values all sort exactly (median.h),
// given sorted ascending in s[0..n-1], n >= 1. The values a pass accepts,
// lo < v < hi, are then the run s[a..b-1], and their median by selection is
// the middle of that run; each pass moves the ends of the previous run.
float clipped_median_sorted(const float *s, IDL_LONG n, const ClipArgs &p) {
  float mval = slitkit::sorted_median(s, n);
  float sigma = clip_sigma(mval, p.noise);
  if (p.maxiter <= 0) return mval;
  IDL_LONG ngsv = 0, niter = 0;
  IDL_LONG a = 0, b = n;
  for (;;) {
    const slitkit::ClipLimits lim = slitkit::clip_limits(mval, sigma, p.sigrejlo, p.sigrejhi);
    // a: first index with s[a] > lo (n if none); b: number of values < hi.
    // Both tests are monotone along the sorted run (NaN limits: never true).
    while (a > 0 && s[a - 1] > lim.lo) a--;
    while (a < n && !(s[a] > lim.lo)) a++;
    while (b < n && s[b] < lim.hi) b++;
    while (b > 0 && !(s[b - 1] < lim.hi)) b--;
    const IDL_LONG ngood = b > a ? b - a : 0;
    if (ngood == ngsv || ngood == 0) break;
    if (ngood == 1) {
      mval = s[a];
      break;
    }
    mval = slitkit::sorted_median(s + a, ngood);
    sigma = clip_sigma(mval, p.noise);
    niter++;
    if (niter == p.maxiter) break;
    ngsv = ngood;
  }
  return mval;
}

}  // namespace

// arrmedsigclip: collapse one axis of an N-dimensional float array into the
// sigma-clipped median of each column, the clipping width predicted from the
// current median by a CCD noise model (variance m/gain + rn^2/gain^2).
//
// Given:
//   argv[0]  ndim      IDL_LONG         number of dimensions of array
//   argv[1]  dimvec    IDL_LONG[ndim]   dimensions, first varying fastest
//   argv[2]  array     float[nlo*nmid*nhi]  the data
//   argv[3]  dim       IDL_LONG         axis to collapse, 1..ndim (1 fastest)
//   argv[4]  sigrejlo  float            rejection limit below the median, in sigma
//   argv[5]  sigrejhi  float            rejection limit above the median, in sigma
//   argv[6]  maxiter   IDL_LONG         largest number of clipping passes
//   argv[7]  gain      float            detector gain, electrons per count
//   argv[8]  rn        float            read noise, electrons
// Returned:
//   argv[9]  medarr    float[nlo*nhi]   clipped median of column (ilo, ihi)
//                                       at ilo + ihi*nlo (every element)
// Notes:
//   - Per column: mval = median of all nmid values; then passes accept the
//     values v with mval - sigrejlo*sigma < v < sigrejhi*sigma + mval (strict,
//     float, products rounded first; NaN never accepted) over the whole
//     column, so a value rejected once can come back. A pass with two or more
//     accepted values sets mval to their median. The passes stop when the
//     accepted count equals that of the previous pass (convergence is judged
//     by count alone), when nothing is accepted (mval kept), when one value is
//     left (mval = that value), or after maxiter medians. maxiter <= 0: the
//     plain median.
//   - maxiter is the only bound on the passes: a column whose accepted count
//     alternates between two values runs all maxiter passes, so a huge
//     maxiter does not mean "until converged".
//   - sigma = (float) sqrt(|arg|) in double, arg = m/gain + ((rn*rn)/gain)/gain
//     in float. A NaN sigma (e.g. gain 0, median 0) accepts nothing: the
//     output is the median of the whole column.
//   - Medians as vector_median: values outside [-1e30, 1e30] and NaN take no
//     part, ranks count the whole column.
//   - An axis of length 0 or below, with at least one column, ends the
//     process through the median's error exit (status 1, nothing printed).
//     ndim < 1, dim outside 1..ndim or another negative dimension: nothing
//     is written. No other argument is validated; medarr must not overlap
//     the inputs. Exhausted memory for the scratch ends the process.
//     Returns 1.
//   - Scratch, once per call: nmid floats 34 times (4 times for nmid >
//     16384) and, for nmid <= 256, the steps of a sort network. Columns whose values are all +0 or
//     of magnitude in [2^-90, 1e30] are sorted once, 16 neighbouring columns
//     at a time, and each pass takes its accepted values as a run of the
//     sorted column; the medians are bit for bit those of the selection.
//     Other columns (NaN, infinities, -0, huge or tiny values) run the
//     passes step by step. Where the processor has AVX2 the tiles are
//     filled, sorted and clipped eight columns to a register (the same
//     bits).
SK_EXPORT IDL_LONG arrmedsigclip(int argc, void *argv[]) {
  (void)argc;
  const slitkit::ClipCall call(argv);
  const float *array = call.array;
  float *medarr = call.medarr;

  slitkit::Axis ax;
  if (!slitkit::split_axis(call.ndim, call.dimvec, call.dim, &ax)) return 1;
  const char *failure = "allocation failure in arrmedsigclip()";
  const ClipArgs p = call.clip_args();
  const IDL_LONG nmid = ax.nmid;
  const IDL_LONG stride = ax.nlo;
  float *tempvec = slitkit::scratch_or_exit<float>(nmid, failure);
  float *goodvec = slitkit::scratch_or_exit<float>(nmid, failure);

  if (nmid <= 0) {
    // No values: the first median ends the process (if there is a column).
    slitkit::for_each_column(
        ax, [&](IDL_LONG, IDL_LONG out) { medarr[out] = clipped_median_stepwise(tempvec, goodvec, nmid, p); });
  } else {
    slitkit::SortedColumns cols(nmid, failure);
    // A column that does not sort exactly, step by step from the caller's array.
    auto stepwise = [&](IDL_LONG base, IDL_LONG out) {
      for (IDL_LONG imid = 0; imid < nmid; imid++) tempvec[imid] = array[base + imid * stride];
      medarr[out] = clipped_median_stepwise(tempvec, goodvec, nmid, p);
    };
    auto avx2_tiles = [&] {
      const slitkit::avx2::Clip clip = slitkit::avx2_clip(p);
      float *tile = cols.tile();
      float mvals[slitkit::kTile];
      slitkit::for_each_column_tile(ax, cols.width, array, [&](const IDL_LONG *base, const IDL_LONG *out, int w) {
        const unsigned exact = slitkit::avx2::fill_sorted_values(
            array, base, w, nmid, stride, tile, cols.network().pairs, cols.network().count, nullptr);
        slitkit::avx2::sigclip_tile(tile, nmid, exact, clip, mvals);
        if (exact == (1u << w) - 1u && out[w - 1] - out[0] == w - 1) {
          // the common tile: every median in mvals, the outputs neighbours
          std::memcpy(medarr + out[0], mvals, static_cast<std::size_t>(w) * sizeof(float));
          return;
        }
        for (int c = 0; c < w; c++) {
          if (exact >> c & 1u) medarr[out[c]] = mvals[c];
          else stepwise(base[c], out[c]);
        }
      });
    };
    auto baseline_tiles = [&] {
      cols.for_each(
          ax, array,
          [&](const IDL_LONG *base, int w, bool *exact) {
            unsigned inexact = 0;
            for (IDL_LONG r = 0; r < nmid; r++) {
              float *row = cols.row(r);
              slitkit::gather_row(array, base, w, r * stride, row);
              inexact |= slitkit::inexact_bits(row, w);
            }
            for (int c = 0; c < w; c++) exact[c] = !(inexact >> c & 1u);
          },
          [&](int c, IDL_LONG base, IDL_LONG out, bool exact) {
            if (exact) medarr[out] = clipped_median_sorted(cols.sorted(c, nmid), nmid, p);
            else stepwise(base, out);
          });
    };
    cols.run_kernels(avx2_tiles, baseline_tiles);
  }

  std::free(goodvec);
  std::free(tempvec);
  return 1;
}
