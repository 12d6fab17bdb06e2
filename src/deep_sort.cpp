#include "deep_sort.h"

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

// The merge steps of Batcher's network for n rows whose aligned runs of
// `first` rows (a power of two) are already sorted, up to (not including)
// runs of `last` rows: for each run length p, the steps k = p, p/2, ..., 1.
// Step (p, k) compares row x with row x + k for x in [j, j + k), j = k mod p
// and then every 2k rows on; a group whose pairs straddle a boundary of the
// aligned 2p-row runs (j + k a multiple of 2p) is left out, and so is every
// pair reaching past row n - 1 (such rows would hold +infinity and never
// move). In the tile layout each group is one contiguous block.
void merge_steps(float *t, IDL_LONG n, int width, IDL_LONG first, IDL_LONG last) {
  const std::ptrdiff_t w = width;
  for (IDL_LONG p = first; p < n && p < last; p += p) {
    for (IDL_LONG k = p; k >= 1; k /= 2) {
      for (IDL_LONG j = k % p; j + k < n; j += 2 * k) {
        if ((j + k) % (2 * p) == 0) continue;
        const IDL_LONG len = std::min(k, n - j - k);
        exchange_runs(t + j * w, t + (j + k) * w, len * w);
      }
    }
  }
}

// Sorts all columns of the tile t of n rows of width floats.
void sort_rows(float *t, IDL_LONG n, int width) {
  // The steps for runs shorter than a block never cross a block's edge, so
  // each block goes through all of them while it is in cache.
  for (IDL_LONG s = 0; s < n; s += kDeepBlockRows)
    merge_steps(t + static_cast<std::ptrdiff_t>(s) * width, std::min(kDeepBlockRows, n - s), width, 1,
                kDeepBlockRows);
  merge_steps(t, n, width, kDeepBlockRows, n);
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
