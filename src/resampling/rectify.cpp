#include "base/export.h"
#include "resampling/rowpos.h"
#include "slitkit.h"

// rectify: shift every column of an image by fractional, per-pixel row
// offsets, splitting each pixel between the two rows that bracket its new
// position (linear interpolation weights) and adding the shares to `val`.
//
// Given:
//   argv[0]  ndim  IDL_LONG        not read
//   argv[1]  dim   IDL_LONG[2]     dim[0] columns, dim[1] rows
//   argv[3]  org   double[dim0*dim1]  image to move, pixel (i, j) at i + j*dim[0]
//   argv[4]  map   double[dim0*dim1]  row offset of each pixel, in rows
// Accumulated:
//   argv[2]  val   double[dim0*dim1]  val[i + jm*dim0] += org*fm, then
//                                     val[i + jp*dim0] += org*fp
// Notes:
//   - Position diff = j + map; jm = diff truncated toward zero, jp = jm + 1,
//     fm = 1 - (diff - jm), fp = 1 - fm. Each share is org*w rounded, then
//     added to val (no fused multiply-add). A share whose row is inside the
//     image is always added, also with weight 0; others are dropped.
//   - A NaN position, or one whose truncation does not fit int32, adds
//     nothing. Shares reach an output pixel in increasing source row.
//   - dim[0] <= 0 or dim[1] <= 0: val is left as passed. Returns 1.
//   - Nothing is validated; val must not overlap org or map.
SK_EXPORT IDL_LONG rectify(int argc, void *argv[]) {
  (void)argc;
  const IDL_LONG *dim = static_cast<const IDL_LONG *>(argv[1]);
  double *val = static_cast<double *>(argv[2]);
  const double *org = static_cast<const double *>(argv[3]);
  const double *map = static_cast<const double *>(argv[4]);

  const IDL_LONG ncol = dim[0];
  if (ncol <= 0) return 1;
  const IDL_LONG nrow = dim[1];

  for (IDL_LONG i = 0; i < ncol; i++) {
    for (IDL_LONG j = 0; j < nrow; j++) {
      const IDL_LONG indx = j * ncol + i;
      slitkit::RowPosition p;
      if (!slitkit::row_position(j, map[indx], &p)) continue;
      if (p.jm >= 0 && p.jm < nrow) {
        double *out = &val[i + p.jm * ncol];
        const double share = org[indx] * p.fm;
        *out = share + *out;
      }
      if (p.jp >= 0 && p.jp < nrow) {
        double *out = &val[i + static_cast<IDL_LONG>(p.jp) * ncol];
        const double share = org[indx] * p.fp;
        *out = share + *out;
      }
    }
  }
  return 1;
}
