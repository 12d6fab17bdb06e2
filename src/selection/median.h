// The median of a float vector as vector_median gives it, for callers inside
// the library, and the pieces the statistics routines use to read medians
// off a sorted column instead.
#ifndef SLITKIT_MEDIAN_H
#define SLITKIT_MEDIAN_H

#include <cstdint>
#include <cstring>

#include "base/export.h"

namespace slitkit {

// vector_median(n, p) for n >= 1 (not checked here): the same bits, with the
// selection's workspace on the stack and one selection for an even count
// where that gives the same result.
float median_of(IDL_LONG n, const float *p);

// True when v is +0 or 2^-90 <= |v| <= 1e30. On a vector of such values the
// selection returns exactly the bits of the k-th smallest element: every
// value lies in the selection's range, equal values have equal bits (no -0),
// and the one value the selection makes up itself, the single-precision
// mean of a range, is never -0 (a sum of such values is +0 or at least
// 2^-113 in magnitude, and divided by a count below 2^31 it stays nonzero).
// So the median can then be read off a sorted copy.
inline bool sorts_exactly(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  const std::uint32_t mag = b & 0x7fffffffu;
  // 0x12800000 is 2^-90, 0x7149f2ca is 1e30f.
  return b == 0 || (mag >= 0x12800000u && mag <= 0x7149f2cau);
}

// The median of the sorted run s[0..m-1], m >= 1, of values that sort
// exactly: the (m + 1)/2-th value, or for even m the mean of the m/2-th and
// the next, formed as (a + b) rounded to float, times 0.5f.
inline float sorted_median(const float *s, IDL_LONG m) {
  const IDL_LONG k = (m + 1) / 2;
  if (m % 2 == 1) return s[k - 1];
  const float pair_sum = s[k - 1] + s[k];
  return pair_sum * 0.5f;
}

}  // namespace slitkit

#endif
