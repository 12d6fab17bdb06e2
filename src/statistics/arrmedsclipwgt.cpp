#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/export.h"
#include "base/scratch.h"
#include "selection/median.h"
#include "slitkit.h"
#include "statistics/axis.h"
#include "statistics/column_sort.h"

namespace {

struct WeightedMean {
  float mean;
  float var;
};

// The clipping pass and the weighted sums of one column: the ngood >= 1
// values tempvec with variances tempvar at positions svindx, around their
// median mval. Returns {0.0, -1.0} when nothing passes.
WeightedMean weighted_mean(const float *tempvec, const float *tempvar, const IDL_LONG *svindx, IDL_LONG ngood,
                           float mval, double sigrej_d, const float *weight, const float *scale) {
  float f1 = 0.0f, f2 = 0.0f, v1 = 0.0f;
  IDL_LONG ngsv = 0;
  for (IDL_LONG i = 0; i < ngood; i++) {
    const float x = tempvec[i];
    const float s2 = tempvar[i];
    const IDL_LONG p = svindx[i];
    const float w = weight[p];
    const float s = scale[p];
    const float deviation = std::fabs(x - mval);
    const double threshold = std::sqrt(static_cast<double>(s2)) * sigrej_d * static_cast<double>(s);
    if (!(static_cast<double>(deviation) < threshold)) continue;
    const float xw = x * w;
    f1 = f1 + xw;
    f2 = f2 + w;
    const float s2w = s2 * w;
    const float s2ww = s2w * w;
    const float s2wws = s2ww * s;
    const float s2wwss = s2wws * s;
    v1 = v1 + s2wwss;
    ngsv++;
  }
  if (ngsv == 0) return WeightedMean{0.0f, -1.0f};
  const float mean = f1 / f2;
  const float v1_f2 = v1 / f2;
  const float var = v1_f2 / f2;
  return WeightedMean{mean, var};
}

}  // namespace

// arrmedsclipwgt: collapse one axis of a stack of values with variances into
// the weighted mean of each column after one clipping pass around the
// median, together with the variance of that mean. Weight and scale are
// given per position along the axis (per image of the stack).
//
// Given:
//   argv[0]  ndim     IDL_LONG         number of dimensions of array
//   argv[1]  dimvec   IDL_LONG[ndim]   dimensions, first varying fastest
//   argv[2]  array    float[nlo*nmid*nhi]  the data
//   argv[3]  var      float[nlo*nmid*nhi]  variance of each value; a value
//                                      takes part only if var > 0 (not NaN)
//   argv[4]  dim      IDL_LONG         axis to collapse, 1..ndim (1 fastest)
//   argv[5]  sigrej   float            rejection limit in scaled standard deviations
//   argv[8]  weight   float[nmid]      weight of each position imid
//   argv[9]  scale    float[nmid]      scale factor of each position imid
// Returned (every element, at ilo + ihi*nlo):
//   argv[6]  medarr   float[nlo*nhi]   weighted mean; 0.0 when no value remains
//   argv[7]  finvar   float[nlo*nhi]   variance of the mean; -1.0 when no value
//                                      remains (a computed variance is >= 0)
// Notes:
//   - Per column: mval = median of the values with var > 0. Such a value x
//     at position p, with variance s2, passes when |x - mval| (difference in
//     float) < sqrt(s2)*sigrej*scale[p], the threshold and the comparison in
//     double (sqrt in double, products left to right). The scale's sign is
//     kept: a negative scale rejects the value.
//   - Over the passing values, in order, in float with each product rounded
//     before its addition: f1 += x*w, f2 += w, v1 += (((s2*w)*w)*s)*s, with
//     w = weight[p], s = scale[p]. medarr = f1/f2, finvar = (v1/f2)/f2; passing
//     weights summing to 0 give infinities or NaN (all 0: NaN). The mean uses
//     the values unscaled.
//   - A NaN value with var > 0 enters the median (as vector_median) but never
//     passes. An axis of length 0 or below gives 0.0 and -1.0 everywhere.
//   - ndim < 1, dim outside 1..ndim or another negative dimension: nothing is
//     written. No other argument is validated; medarr and finvar must not
//     overlap each other or the inputs. Exhausted memory for the scratch
//     ends the process. Returns 1.
//   - Scratch, once per call: nmid floats 66 times and nmid IDL_LONGs once
//     (6 floats per value for nmid > 16384), and, for nmid <= 256, the
//     steps of a sort network.
//     Columns whose values with var > 0 are all +0 or of magnitude in
//     [2^-90, 1e30] have those values sorted once, 16 neighbouring columns
//     at a time, and the median read off the sorted run: bit for bit the
//     selection's. Other columns take the median by selection. Where the
//     processor has AVX2 the tiles are filled and sorted, and the pass and
//     the sums run, eight columns to a register (the same bits).
SK_EXPORT IDL_LONG arrmedsclipwgt(int argc, void *argv[]) {
  (void)argc;
  const IDL_LONG ndim = *static_cast<const IDL_LONG *>(argv[0]);
  const IDL_LONG *dimvec = static_cast<const IDL_LONG *>(argv[1]);
  const float *array = static_cast<const float *>(argv[2]);
  const float *var = static_cast<const float *>(argv[3]);
  const IDL_LONG dim = *static_cast<const IDL_LONG *>(argv[4]);
  const float sigrej = *static_cast<const float *>(argv[5]);
  float *medarr = static_cast<float *>(argv[6]);
  float *finvar = static_cast<float *>(argv[7]);
  const float *weight = static_cast<const float *>(argv[8]);
  const float *scale = static_cast<const float *>(argv[9]);

  slitkit::Axis ax;
  if (!slitkit::split_axis(ndim, dimvec, dim, &ax)) return 1;
  const char *failure = "allocation failure in arrmedsclipwgt()";
  const IDL_LONG nmid = ax.nmid;
  const IDL_LONG stride = ax.nlo;
  float *tempvec = slitkit::scratch_or_exit<float>(nmid, failure);
  float *tempvar = slitkit::scratch_or_exit<float>(nmid, failure);
  IDL_LONG *svindx = slitkit::scratch_or_exit<IDL_LONG>(nmid, failure);
  const double sigrej_d = static_cast<double>(sigrej);

  if (nmid <= 0) {
    // No values: every column keeps the markers.
    slitkit::for_each_column(ax, [&](IDL_LONG, IDL_LONG out) {
      medarr[out] = 0.0f;
      finvar[out] = -1.0f;
    });
  } else {
    slitkit::SortedColumns cols(nmid, failure);
    float *vtile = slitkit::scratch_or_exit<float>(cols.cells(), failure);  // the values as gathered
    float *wtile = slitkit::scratch_or_exit<float>(cols.cells(), failure);  // their variances
    const int width = cols.width;
    const float inf = std::numeric_limits<float>::infinity();
    auto avx2_tiles = [&] {
      float *tile = cols.tile();
      IDL_LONG ngood[slitkit::kTile];
      // mval_in is read only in the columns that do not sort exactly, each
      // set here first; the others keep whatever an earlier tile left.
      float mval_in[slitkit::kTile] = {}, means[slitkit::kTile], vars[slitkit::kTile];
      slitkit::for_each_column_tile(ax, width, array, [&](const IDL_LONG *base, const IDL_LONG *out, int w) {
        const unsigned exact =
            slitkit::avx2::fill_weighted(array, var, base, w, nmid, stride, tile, vtile, wtile, ngood);
        slitkit::avx2::sort_tile(tile, nmid, cols.network().pairs, cols.network().count);
        // The columns that do not sort exactly (each holds a value with
        // var > 0: a column without one sorts exactly) take the median by
        // selection.
        for (unsigned todo = ~exact & ((1u << w) - 1u); todo != 0; todo &= todo - 1) {
          const int c = __builtin_ctz(todo);
          IDL_LONG n = 0;
          for (IDL_LONG r = 0; r < nmid; r++)
            if (wtile[r * width + c] > 0.0f) tempvec[n++] = vtile[r * width + c];
          mval_in[c] = vector_median(n, tempvec);
        }
        slitkit::avx2::sclipwgt_tile(tile, vtile, wtile, nmid, ngood, exact, mval_in, weight, scale, sigrej_d,
                                     means, vars);
        if (out[w - 1] - out[0] == w - 1) {  // neighbouring outputs
          std::memcpy(medarr + out[0], means, static_cast<std::size_t>(w) * sizeof(float));
          std::memcpy(finvar + out[0], vars, static_cast<std::size_t>(w) * sizeof(float));
          return;
        }
        for (int c = 0; c < w; c++) {
          medarr[out[c]] = means[c];
          finvar[out[c]] = vars[c];
        }
      });
    };
    auto baseline_tiles = [&] {
      cols.for_each(
          ax, array,
          [&](const IDL_LONG *base, int w, bool *exact) {
            for (IDL_LONG r = 0; r < nmid; r++) {
              float *row = cols.row(r);  // values with var > 0, +inf elsewhere
              float *vrow = vtile + r * width;
              float *wrow = wtile + r * width;
              slitkit::gather_row(array, base, w, r * stride, vrow);
              slitkit::gather_row(var, base, w, r * stride, wrow);
              const unsigned inexact = slitkit::inexact_bits(vrow, w);
              for (int c = 0; c < w; c++) {
                const bool good = wrow[c] > 0.0f;
                row[c] = good ? vrow[c] : inf;
                exact[c] &= !good || !(inexact >> c & 1u);
              }
            }
          },
          [&](int c, IDL_LONG, IDL_LONG out, bool exact) {
            medarr[out] = 0.0f;
            finvar[out] = -1.0f;
            IDL_LONG ngood = 0;
            for (IDL_LONG r = 0; r < nmid; r++) {
              const float s2 = wtile[r * width + c];
              if (s2 > 0.0f) {
                tempvec[ngood] = vtile[r * width + c];
                tempvar[ngood] = s2;
                svindx[ngood] = r;
                ngood++;
              }
            }
            if (ngood == 0) return;
            // The values with var > 0, ascending, are the first ngood.
            const float mval =
                exact ? slitkit::sorted_median(cols.sorted(c, ngood), ngood) : vector_median(ngood, tempvec);
            const WeightedMean m = weighted_mean(tempvec, tempvar, svindx, ngood, mval, sigrej_d, weight, scale);
            medarr[out] = m.mean;
            finvar[out] = m.var;
          });
    };
    cols.run_kernels(avx2_tiles, baseline_tiles);
    std::free(wtile);
    std::free(vtile);
  }

  std::free(svindx);
  std::free(tempvar);
  std::free(tempvec);
  return 1;
}
