#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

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

// Noise-model sigma of a median: the single-precision square root of the
// predicted variance, without absolute value, so a negative variance gives
// a NaN sigma (and a pass that accepts nothing).
float mask_sigma(float m, const slitkit::NoiseModel &noise) {
  const float variance = noise.variance(m);
  return std::sqrt(variance);  // float overload: sqrtf
}

// One column step by step. tempvec[0..nmid-1] and mskvec hold the column
// and its mask bytes, goodvec[0..ngood-1] its unmasked values (ngood >= 2);
// every pass marks the values it does not accept in mskvec and in the
// caller's mask (elements mask[base + imid*stride]).
float masked_median_stepwise(const float *tempvec, unsigned char *mskvec, float *goodvec, IDL_LONG ngood,
                             IDL_LONG nmid, unsigned char *mask, IDL_LONG base, IDL_LONG stride,
                             const ClipArgs &p) {
  float mval = vector_median(ngood, goodvec);
  float sigma = mask_sigma(mval, p.noise);
  if (p.maxiter <= 0) return mval;
  IDL_LONG ngsv = 0, niter = 0;
  for (;;) {
    const slitkit::ClipLimits lim = slitkit::clip_limits(mval, sigma, p.sigrejlo, p.sigrejhi);
    ngood = 0;
    for (IDL_LONG imid = 0; imid < nmid; imid++) {
      const float v = tempvec[imid];
      if (v > lim.lo && v < lim.hi && mskvec[imid] == 0) {
        goodvec[ngood++] = v;
      } else {
        mskvec[imid] = 1;
        mask[base + imid * stride] = 1;
      }
    }
    if (ngood == ngsv || ngood == 0) break;
    if (ngood == 1) {
      mval = goodvec[0];
      break;
    }
    mval = vector_median(ngood, goodvec);
    sigma = mask_sigma(mval, p.noise);
    niter++;
    if (niter == p.maxiter) break;
    ngsv = ngood;
  }
  return mval;
}

// The same statistic when the n >= 2 unmasked values all sort exactly
// (median.h), given sorted ascending in s[0..n-1]. Rejection is for good, so
// each pass accepts a run s[a..b-1] inside the previous one; the values a
// pass does not accept are the masked ones and those outside the last run,
// which is also what the passes leave marked. Sets *lo_kept and *hi_kept to
// the smallest and largest value of the last run, and *kept to its length
// (0: nothing accepted); *passes to the number of passes (0 or more).
float masked_median_sorted(const float *s, IDL_LONG n, const ClipArgs &p, float *lo_kept, float *hi_kept,
                           IDL_LONG *kept, bool *passes) {
  float mval = slitkit::sorted_median(s, n);
  float sigma = mask_sigma(mval, p.noise);
  *passes = p.maxiter > 0;
  if (p.maxiter <= 0) return mval;
  IDL_LONG ngsv = 0, niter = 0, ngood = 0;
  IDL_LONG a = 0, b = n;
  for (;;) {
    const slitkit::ClipLimits lim = slitkit::clip_limits(mval, sigma, p.sigrejlo, p.sigrejhi);
    while (a < b && !(s[a] > lim.lo)) a++;
    while (b > a && !(s[b - 1] < lim.hi)) b--;
    ngood = b - a;
    if (ngood == ngsv || ngood == 0) break;
    if (ngood == 1) {
      mval = s[a];
      break;
    }
    mval = slitkit::sorted_median(s + a, ngood);
    sigma = mask_sigma(mval, p.noise);
    niter++;
    if (niter == p.maxiter) break;
    ngsv = ngood;
  }
  *kept = ngood;
  if (ngood > 0) {
    *lo_kept = s[a];
    *hi_kept = s[b - 1];
  }
  return mval;
}

}  // namespace

// arrmedsigmask: the masked sigma-clipped median along one axis. Only values
// whose mask byte is 0 enter the first median; clipping passes under the
// CCD noise model then reject values for good and mark them in the mask.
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
// Given and returned:
//   argv[10] mask      unsigned char[nlo*nmid*nhi]  0 = good, other = bad;
//                      set to 1 (never to 0) as described below
// Notes:
//   - Per column: no unmasked value gives 0.0 (also for an axis of length 0
//     or below), one gives that value; in both cases, and for maxiter <= 0,
//     no pass runs. Otherwise mval = median of the unmasked values, and each
//     pass accepts the values v with mval - sigrejlo*sigma < v <
//     sigrejhi*sigma + mval (strict, float, products rounded first) that no
//     earlier pass rejected and that were unmasked on entry. Every element a
//     pass does not accept gets mask byte 1, including those masked on entry
//     with any nonzero byte. Stopping as arrmedsigclip: equal count to the
//     previous pass, nothing accepted (mval kept, whole column marked), one
//     value left, or maxiter medians.
//   - sigma = sqrtf(arg) with arg = m/gain + ((rn*rn)/gain)/gain in float and
//     no absolute value: a median below -rn^2/gain gives a NaN sigma, the
//     first pass accepts nothing, every mask byte of the column becomes 1 and
//     the output is the median of the values unmasked on entry.
//   - Medians as vector_median (values outside [-1e30, 1e30] and NaN take no
//     part in the selection); NaN is never accepted by a pass.
//   - ndim < 1, dim outside 1..ndim or another negative dimension: nothing
//     is written. No other argument is validated; medarr and mask must not
//     overlap each other or array. Exhausted memory for the scratch ends the
//     process. Returns 1.
//   - Scratch, once per call: nmid floats 50 times and nmid bytes 17 times
//     (19 with the AVX2 kernels; 5 floats and 2 bytes for nmid > 16384),
//     and, for nmid <= 256, the steps of a sort network. Columns whose unmasked values are all +0 or of
//     magnitude in [2^-90, 1e30] have those values sorted once, 16
//     neighbouring columns at a time; each pass then narrows a run of the
//     sorted values, and the mask is marked once from the last run, with the
//     bytes the passes would leave. The medians are bit for bit those of the
//     selection. Other columns run the passes step by step. Where the
//     processor has AVX2 the tiles are filled, sorted and clipped eight
//     columns to a register (the same bits).
SK_EXPORT IDL_LONG arrmedsigmask(int argc, void *argv[]) {
  (void)argc;
  const slitkit::ClipCall call(argv);
  const float *array = call.array;
  float *medarr = call.medarr;
  unsigned char *mask = static_cast<unsigned char *>(argv[10]);

  slitkit::Axis ax;
  if (!slitkit::split_axis(call.ndim, call.dimvec, call.dim, &ax)) return 1;
  const char *failure = "allocation failure in arrmedsigmask()";
  const ClipArgs p = call.clip_args();
  const IDL_LONG nmid = ax.nmid;
  const IDL_LONG stride = ax.nlo;
  float *tempvec = slitkit::scratch_or_exit<float>(nmid, failure);
  float *goodvec = slitkit::scratch_or_exit<float>(nmid, failure);
  unsigned char *mskvec = slitkit::scratch_or_exit<unsigned char>(nmid, failure);

  // One column step by step, from the caller's arrays.
  auto stepwise = [&](IDL_LONG base, IDL_LONG out) {
    IDL_LONG ngood = 0;
    for (IDL_LONG imid = 0; imid < nmid; imid++) {
      const IDL_LONG off = base + imid * stride;
      const float v = array[off];
      tempvec[imid] = v;
      mskvec[imid] = mask[off];
      if (mask[off] == 0) goodvec[ngood++] = v;
    }
    float mval;
    if (ngood == 0) mval = 0.0f;
    else if (ngood == 1) mval = goodvec[0];
    else mval = masked_median_stepwise(tempvec, mskvec, goodvec, ngood, nmid, mask, base, stride, p);
    medarr[out] = mval;
  };

  if (nmid <= 0) {
    slitkit::for_each_column(ax, stepwise);
  } else {
    slitkit::SortedColumns cols(nmid, failure);
    float *vtile = slitkit::scratch_or_exit<float>(cols.cells(), failure);  // the values as gathered
    unsigned char *mtile = slitkit::scratch_or_exit<unsigned char>(cols.cells(), failure);
    const int width = cols.width;
    const float inf = std::numeric_limits<float>::infinity();
    IDL_LONG nfree[slitkit::kTile];  // unmasked values per column of the tile
    // Computes column c of a filled tile and returns true when its sorted
    // values are not used (no or one unmasked value, or values that do not
    // sort exactly); returns false, doing nothing, when they are.
    auto without_sorted = [&](int c, IDL_LONG base, IDL_LONG out, bool exact) {
      const IDL_LONG ngood = nfree[c];
      if (ngood >= 2 && !exact) {
        stepwise(base, out);
      } else if (ngood == 0) {
        medarr[out] = 0.0f;
      } else if (ngood == 1) {  // the one unmasked value, as it stands
        IDL_LONG r = 0;
        while (mtile[r * width + c] != 0) r++;
        medarr[out] = vtile[r * width + c];
      } else {
        return false;
      }
      return true;
    };
    // Marks what the passes of column c left rejected: everything outside
    // the last accepted run [lo_kept, hi_kept] of kept values, and the
    // values masked on entry.
    auto mark_rejected = [&](int c, IDL_LONG base, float lo_kept, float hi_kept, IDL_LONG kept) {
      if (kept == nmid) return;  // nothing masked, nothing rejected
      for (IDL_LONG r = 0; r < nmid; r++) {
        const float v = vtile[r * width + c];
        const bool accepted = mtile[r * width + c] == 0 && kept > 0 && v >= lo_kept && v <= hi_kept;
        if (!accepted) mask[base + r * stride] = 1;
      }
    };
    auto avx2_tiles = [&] {
      const slitkit::avx2::Clip clip = slitkit::avx2_clip(p);
      float *tile = cols.tile();
      float mvals[slitkit::kTile];
      // bit c of rejected[r]: element r of column c is to be marked
      std::uint16_t *rejected = slitkit::scratch_or_exit<std::uint16_t>(nmid, failure);
      // Up to 64 neighbouring columns from the first input offset group_base
      // of one row, in runs of 16 (bit k of group_clear: run k has no mask
      // byte set), tested together for the tiles that begin in them.
      IDL_LONG group_base = 0, group_columns = 0;
      unsigned group_clear = 0;
      const auto nothing_masked = [&](const IDL_LONG *base, int w) {
        if (nmid < 2 || w != slitkit::kTile || base[w - 1] - base[0] != w - 1) return false;
        const IDL_LONG into = base[0] - group_base;
        if (into < 0 || into >= group_columns || into % slitkit::kTile != 0) {
          // columns left in this row from base[0] (ilo of base[0] is its
          // offset within the row of nlo*nmid inputs)
          const IDL_LONG left = ax.nlo - base[0] % (ax.nlo * nmid);
          const int chunks = static_cast<int>(left >= 4 * slitkit::kTile ? 4 : left / slitkit::kTile);
          group_base = base[0];
          group_columns = chunks * slitkit::kTile;
          group_clear = slitkit::avx2::clear_chunks(mask + base[0], chunks, nmid, stride);
          return (group_clear & 1u) != 0;
        }
        return (group_clear >> (into / slitkit::kTile) & 1u) != 0;
      };
      slitkit::for_each_column_tile(ax, width, array, [&](const IDL_LONG *base, const IDL_LONG *out, int w) {
        const IDL_LONG n = nmid;
        unsigned exact;
        bool two_free;  // every column has two or more values taking part
        if (nothing_masked(base, w)) {
          // Most tiles: every value takes part, and the fill sorts them as
          // arrmedsigclip's does. (mtile is then not read: every column
          // has nmid >= 2 values taking part, and the kernel sees none
          // masked.)
          exact = slitkit::avx2::fill_sorted_values(array, base, w, n, stride, tile, cols.network().pairs,
                                                    cols.network().count, vtile);
          for (int c = 0; c < slitkit::kTile; c++) nfree[c] = n;
          two_free = true;
        } else {
          exact = slitkit::avx2::fill_unmasked(array, mask, base, w, n, stride, tile, vtile, mtile, nfree);
          slitkit::avx2::sort_tile(tile, n, cols.network().pairs, cols.network().count);
          IDL_LONG fewest = n;
          for (int c = 0; c < w; c++) fewest = nfree[c] < fewest ? nfree[c] : fewest;
          two_free = fewest >= 2;
        }
        const bool marks = slitkit::avx2::sigmask_tile(tile, vtile, mtile, n, nfree, exact, clip, mvals, rejected);
        if (two_free && exact == (1u << w) - 1u && out[w - 1] - out[0] == w - 1) {
          // the common tile: every median in mvals, the outputs neighbours
          std::memcpy(medarr + out[0], mvals, static_cast<std::size_t>(w) * sizeof(float));
        } else {
          for (int c = 0; c < w; c++) {
            const bool sorted_exactly = exact >> c & 1u;
            if (sorted_exactly && nfree[c] >= 2) medarr[out[c]] = mvals[c];
            else without_sorted(c, base[c], out[c], sorted_exactly);
          }
        }
        if (marks) slitkit::avx2::mark_tile(mask, base, w, nmid, stride, rejected);
      });
      std::free(rejected);
    };
    auto baseline_tiles = [&] {
      cols.for_each(
          ax, array,
          [&](const IDL_LONG *base, int w, bool *exact) {
            for (int c = 0; c < w; c++) nfree[c] = 0;
            for (IDL_LONG r = 0; r < nmid; r++) {
              float *row = cols.row(r);  // unmasked values, +inf elsewhere
              float *vrow = vtile + r * width;
              unsigned char *mrow = mtile + r * width;
              slitkit::gather_row(array, base, w, r * stride, vrow);
              slitkit::gather_row(mask, base, w, r * stride, mrow);
              const unsigned inexact = slitkit::inexact_bits(vrow, w);
              for (int c = 0; c < w; c++) {
                const bool good = mrow[c] == 0;
                row[c] = good ? vrow[c] : inf;
                exact[c] &= !good || !(inexact >> c & 1u);
                nfree[c] += good;
              }
            }
          },
          [&](int c, IDL_LONG base, IDL_LONG out, bool exact) {
            if (without_sorted(c, base, out, exact)) return;
            // The unmasked values, ascending, are the first ngood of the column.
            const IDL_LONG ngood = nfree[c];
            float lo = 0.0f, hi = 0.0f;
            IDL_LONG nkept = 0;
            bool passes = false;
            medarr[out] = masked_median_sorted(cols.sorted(c, ngood), ngood, p, &lo, &hi, &nkept, &passes);
            if (passes) mark_rejected(c, base, lo, hi, nkept);
          });
    };
    cols.run_kernels(avx2_tiles, baseline_tiles);
    std::free(mtile);
    std::free(vtile);
  }

  std::free(mskvec);
  std::free(goodvec);
  std::free(tempvec);
  return 1;
}
