#include "statistics/deep_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace slitkit {
namespace {

// One compare-exchange per position of the runs a[0..count-1] and
// b[0..count-1]: the smaller value to a, the larger to b.
void exchange_runs(float *a, float *b, std::ptrdiff_t count) {
  std::ptrdiff_t i = 0;
#if defined(__SSE__)
  for (; i + 8 <= count; i += 8) {
    const __m128 x0 = _mm_loadu_ps(a + i), x1 = _mm_loadu_ps(a + i + 4);
    const __m128 y0 = _mm_loadu_ps(b + i), y1 = _mm_loadu_ps(b + i + 4);
    _mm_storeu_ps(a + i, _mm_min_ps(x0, y0));
    _mm_storeu_ps(a + i + 4, _mm_min_ps(x1, y1));
    _mm_storeu_ps(b + i, _mm_max_ps(x0, y0));
    _mm_storeu_ps(b + i + 4, _mm_max_ps(x1, y1));
  }
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(a + i);
    const __m128 y = _mm_loadu_ps(b + i);
    _mm_storeu_ps(a + i, _mm_min_ps(x, y));
    _mm_storeu_ps(b + i, _mm_max_ps(x, y));
  }
#endif
  for (; i < count; i++) {
    const float x = a[i], y = b[i];
    a[i] = y < x ? y : x;
    b[i] = y < x ? x : y;
  }
}

// Sorts all columns of the tile t of n rows of width floats.
void sort_rows(float *t, IDL_LONG n, int width) {
  const std::ptrdiff_t w = width;
  for_each_deep_run(
      n, [t, w](IDL_LONG lo, IDL_LONG hi, IDL_LONG rows) { exchange_runs(t + lo * w, t + hi * w, rows * w); });
}

}  // namespace

void sort_deep_tile(float *t, IDL_LONG n, int width, int used) {
  const int lanes = std::min(width, (used + 3) / 4 * 4);
  if (lanes == width) {
    sort_rows(t, n, width);
    return;
  }
  // A partial tile: the first `lanes` columns of every row are moved next
  // to each other, sorted as a narrower tile and moved back, so that the
  // steps sweep no unused columns.
  const std::size_t bytes = static_cast<std::size_t>(lanes) * sizeof(float);
  const std::ptrdiff_t w = width, v = lanes;
  for (std::ptrdiff_t r = 0; r < n; r++) std::memmove(t + r * v, t + r * w, bytes);
  sort_rows(t, n, lanes);
  for (std::ptrdiff_t r = n - 1; r >= 0; r--) std::memmove(t + r * w, t + r * v, bytes);
}

}  // namespace slitkit
