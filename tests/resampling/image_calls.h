// Calls of the two image routines with one argument list, rectify and
// invert_arc: (ndim, dim, val, source image, row offsets), through the
// exported entry points, for images of ncol x nrow pixels, pixel (i, j) at
// i + j*ncol.
#ifndef SLITKIT_TEST_RESAMPLING_IMAGE_CALLS_H
#define SLITKIT_TEST_RESAMPLING_IMAGE_CALLS_H

#include <cstring>
#include <limits>
#include <vector>

#include "host.h"

namespace image_calls {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Calls `name` on val (ncol x nrow), the source image src and the offsets map.
inline void call_on_image(const char *name, IDL_LONG ncol, IDL_LONG nrow, std::vector<double> &val,
                          const std::vector<double> &src, const std::vector<double> &map) {
  IDL_LONG dim[2] = {ncol, nrow};
  host::Frame f;
  f.array(static_cast<IDL_LONG *>(nullptr))  // slot 0, ndim, is never read
      .array(dim)
      .array(val)
      .array(src)
      .array(map);
  host::call(name, f);
}

// Calls `name` on an image ncol <= 0 pixels wide, with dim holding that one
// dimension and no source or offsets at all (null pointers): nothing but
// dim[0] may be read.
inline void call_without_columns(const char *name, IDL_LONG ncol, std::vector<double> &val) {
  IDL_LONG dim[1] = {ncol};
  host::Frame f;
  f.scalar(IDL_LONG(2))
      .array(dim)
      .array(val)
      .array(static_cast<double *>(nullptr))
      .array(static_cast<double *>(nullptr));
  host::call(name, f);
}

}  // namespace image_calls

#endif
