#include "base/export.h"
#include "resampling/rowpos.h"
#include "slitkit.h"

// invert_arc: sample an image (typically a wavelength map) along each column
// at fractional row positions, by linear interpolation between the two rows
// that bracket each position. Every output pixel is written exactly once.
//
// Given:
//   argv[0]  ndim  IDL_LONG           not read
//   argv[1]  dim   IDL_LONG[2]        dim[0] columns, dim[1] rows
//   argv[3]  wav   double[dim0*dim1]  image to sample, pixel (i, j) at i + j*dim[0];
//                                     a value <= 0 marks a pixel without a value
//   argv[4]  map   double[dim0*dim1]  row offset of the position to sample, in rows
// Returned:
//   argv[2]  val   double[dim0*dim1]  every element overwritten
// Notes:
//   - Position diff = j + map; jm = diff truncated toward zero, jp = jm + 1,
//     fm = 1 - (diff - jm), fp = 1 - fm. A = wav row jm, B = wav row jp.
//   - Inside the image (0 <= jm, jp < dim[1]): B <= 0 gives A (whatever A
//     is); else A <= 0 gives B; else fm*A + fp*B, each product rounded, fm*A
//     first (no fused multiply-add). A NaN A or B gives NaN.
//   - jm = -1 copies row 0 (B); jm = dim[1] - 1 copies the last row (A). These
//     edge copies do not test the value. Any other position, a NaN one, or
//     one whose truncation does not fit int32, gives 0.
//   - dim[0] <= 0 or dim[1] <= 0: val is left as passed. Returns 1.
//   - Nothing is validated; val must not overlap wav or map.
SK_EXPORT IDL_LONG invert_arc(int argc, void *argv[]) {
  (void)argc;
  const IDL_LONG *dim = static_cast<const IDL_LONG *>(argv[1]);
  double *val = static_cast<double *>(argv[2]);
  const double *wav = static_cast<const double *>(argv[3]);
  const double *map = static_cast<const double *>(argv[4]);

  const IDL_LONG ncol = dim[0];
  if (ncol <= 0) return 1;
  const IDL_LONG nrow = dim[1];

  for (IDL_LONG i = 0; i < ncol; i++) {
    for (IDL_LONG j = 0; j < nrow; j++) {
      const IDL_LONG indx = j * ncol + i;
      double out = 0.0;
      slitkit::RowPosition p;
      if (slitkit::row_position(j, map[indx], &p)) {
        if (p.jm < 0) {
          // Below the image: only jm = -1 (jp = 0) has a row to copy.
          if (p.jp >= 0) out = wav[i];
        } else if (p.jp >= nrow) {
          // At or past the last row: only jm = dim[1] - 1 has a row to copy.
          if (p.jm < nrow) out = wav[i + p.jm * ncol];
        } else {
          const double a = wav[i + p.jm * ncol];
          const double b = wav[i + static_cast<IDL_LONG>(p.jp) * ncol];
          if (b <= 0.0) {
            out = a;
          } else if (a <= 0.0) {
            out = b;
          } else {
            const double lower = p.fm * a;
            const double upper = p.fp * b;
            out = lower + upper;
          }
        }
      }
      val[indx] = out;
    }
  }
  return 1;
}
