// The AVX2 tile kernels (tile_avx2.h). Every function here is compiled for
// AVX2 and reached only through a tile_path() check; the arithmetic is that
// of the baseline kernels, lane by lane, with no fused multiply-add.
#include "statistics/tile_avx2.h"

#include <immintrin.h>

#include "statistics/deep_sort.h"
#include "statistics/odd_even_network.h"

#include <cstddef>
#include <utility>

namespace slitkit {
namespace avx2 {
namespace {

constexpr int W = kColumns;

// ---- fill ------------------------------------------------------------------

// Lanes (all ones) whose value is +0 or of magnitude in [2^-90, 1e30]: the
// values that sort exactly (median.h, sorts_exactly).
inline __m256i exact_lanes(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i mag = _mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff));
  const __m256i plus_zero = _mm256_cmpeq_epi32(b, _mm256_setzero_si256());
  // Magnitudes are below 2^31, so the signed compares order them.
  const __m256i from_min = _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(0x127fffff));  // >= 2^-90
  const __m256i past_max = _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(0x7149f2ca));  // > 1e30
  return _mm256_or_si256(plus_zero, _mm256_andnot_si256(past_max, from_min));
}

// Lanes of b where take_b is all ones, of a elsewhere.
inline __m256 blend(__m256 a, __m256 b, __m256i take_b) {
  return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(take_b));
}
inline __m256i blend(__m256i a, __m256i b, __m256i take_b) {
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(take_b)));
}

inline unsigned lane_bits(__m256i lo8, __m256i hi8) {
  const unsigned lo = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lo8)));
  const unsigned hi = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hi8)));
  return lo | hi << 8;
}

inline unsigned first_columns(int w) { return w >= 32 ? ~0u : (1u << w) - 1u; }

// True when the w columns are neighbours in the input.
inline bool contiguous(const IDL_LONG *base, int w) { return base[w - 1] - base[0] == w - 1; }

// The rows of a tile lie a whole image apart (16 MiB in a stack of 2048 x
// 2048 floats), so that all the rows of one tile map to the same set of the
// first- and second-level caches; a tile of arrmedsclipwgt reads 30 of them.
// Each row is fetched 12 tiles ahead into the second-level cache (T1) rather
// than the first: measured on 15 x 2048 x 2048 (best of 9, one process),
// arrmedsclipwgt 167 -> 120 ms, arrmedsigmask 84 -> 76 ms, arrmedsigclip
// unchanged. (A prefetch never faults.)
inline void prefetch_row(const float *p) { __builtin_prefetch(p + 12 * W, 0, 2); }
inline void prefetch_row(const unsigned char *p) { __builtin_prefetch(p + 12 * W, 0, 2); }

// Row `offset` of the columns at base[] into dst[0..15], padded with 0 past
// w, and returned as two registers. A full row of neighbours is loaded as
// one run (straight into registers: a copy through dst would stall the
// loads on the stores), prefetching the same row 12 tiles ahead.
struct Row {
  __m256 lo, hi;
};
inline Row load_row(const float *src, const IDL_LONG *base, int w, bool run, IDL_LONG offset, float *dst) {
  if (run) {
    const float *p = src + base[0] + offset;
    prefetch_row(p);
    const Row r{_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)};
    _mm256_storeu_ps(dst, r.lo);
    _mm256_storeu_ps(dst + 8, r.hi);
    return r;
  }
  for (int c = 0; c < w; c++) dst[c] = src[base[c] + offset];
  for (int c = w; c < W; c++) dst[c] = 0.0f;
  return Row{_mm256_loadu_ps(dst), _mm256_loadu_ps(dst + 8)};
}

// The same for a row of 16 mask bytes, padded with 1 (masked).
inline __m128i load_mask_row(const unsigned char *src, const IDL_LONG *base, int w, bool run, IDL_LONG offset,
                             unsigned char *dst) {
  __m128i m;
  if (run) {
    const unsigned char *p = src + base[0] + offset;
    prefetch_row(p);
    m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  } else {
    alignas(16) unsigned char row[W];
    for (int c = 0; c < w; c++) row[c] = src[base[c] + offset];
    for (int c = w; c < W; c++) row[c] = 1;
    m = _mm_load_si128(reinterpret_cast<const __m128i *>(row));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), m);
  return m;
}

// The 16 mask bytes of a row as two vectors of 8 lanes, all ones where the
// byte is 0.
inline void unmasked_lanes(__m128i bytes, __m256i *lo8, __m256i *hi8) {
  const __m256i zero = _mm256_setzero_si256();
  *lo8 = _mm256_cmpeq_epi32(_mm256_cvtepu8_epi32(bytes), zero);
  *hi8 = _mm256_cmpeq_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), zero);
}

// The fills of the routines where some values take no part: each row of
// the tile gets the values that take part (lanes `good`) and +inf for the
// others, while the exactness of the values taking part and their count per
// column accumulate.
struct TakingPart {
  __m256i ex0 = _mm256_set1_epi32(-1), ex1 = ex0;
  __m256i n0 = _mm256_setzero_si256(), n1 = n0;

  void add(float *tile_row, const Row &v, __m256i good0, __m256i good1) {
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    _mm256_storeu_ps(tile_row, blend(inf, v.lo, good0));
    _mm256_storeu_ps(tile_row + 8, blend(inf, v.hi, good1));
    ex0 = _mm256_andnot_si256(_mm256_andnot_si256(exact_lanes(v.lo), good0), ex0);
    ex1 = _mm256_andnot_si256(_mm256_andnot_si256(exact_lanes(v.hi), good1), ex1);
    n0 = _mm256_sub_epi32(n0, good0);
    n1 = _mm256_sub_epi32(n1, good1);
  }
  // Stores the counts and returns the exactness bits of the first w columns.
  unsigned finish(IDL_LONG *counts, int w) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(counts), n0);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(counts + 8), n1);
    return lane_bits(ex0, ex1) & first_columns(w);
  }
};

// ---- sort ------------------------------------------------------------------

// The tile's network for N values, at compile time, for the register-
// resident sorts of up to 16 rows.
template <int N>
using Network = OddEvenTable<N>;

inline void exchange(__m256 &a, __m256 &b) {
  const __m256 x = a;
  a = _mm256_min_ps(x, b);
  b = _mm256_max_ps(x, b);
}

// Always inlined, so that the rows stay in registers from the loads to the
// stores (called out of line, the network would take them through memory).
template <int N, std::size_t... S>
__attribute__((always_inline)) inline void run_network(__m256 *r, std::index_sequence<S...>) {
  constexpr Network<N> net{};
  (void)r;  // a single row has no step
  (exchange(r[net.lo[S]], r[net.hi[S]]), ...);
}

// N <= 16 rows: each half of the tile (8 columns) sorted in registers.
template <int N>
void sort_rows(float *tile) {
  for (int h = 0; h < W; h += 8) {
    __m256 r[N];
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) r[i] = _mm256_loadu_ps(tile + i * W + h);
    run_network<N>(r, std::make_index_sequence<Network<N>::size>{});
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) _mm256_storeu_ps(tile + i * W + h, r[i]);
  }
}

template <int N>
void sort_small(float *tile, IDL_LONG n) {
  if (n == N) sort_rows<N>(tile);
  else sort_small<N - 1>(tile, n);
}
template <>
void sort_small<1>(float *, IDL_LONG) {}

// A quick form of the exactness test for the register sorts: twice the
// magnitude less 2^-89's, as an unsigned number, is at most kSpan exactly for
// the values of magnitude in [2^-90, 1e30]; tiny ones and zeros wrap round
// above it, huge ones, infinities and NaN lie above it too. A lane whose
// largest such key is at most kSpan sorts exactly; one above it may still
// (a +0) and is tested in full (exact_lanes).
constexpr int kSpan = static_cast<int>(2u * 0x7149f2cau - 2u * 0x12800000u);
inline __m256i span_key(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  return _mm256_sub_epi32(_mm256_add_epi32(b, b), _mm256_set1_epi32(2 * 0x12800000));
}
// Lanes whose largest key is within the span (unsigned: max(k, kSpan) is kSpan).
inline __m256i within_span(__m256i largest) {
  const __m256i span = _mm256_set1_epi32(kSpan);
  return _mm256_cmpeq_epi32(_mm256_max_epu32(largest, span), span);
}

// N <= 16 rows of 16 neighbouring columns, row r at src + r*stride: each
// half loaded into registers straight from the input, tested for exactness,
// sorted and stored into the tile (and, as loaded, into as_read unless that
// is null). Returns the exactness bits.
template <int N>
unsigned load_sort_rows(const float *src, IDL_LONG stride, float *tile, float *as_read) {
  unsigned bits = 0;
  for (int h = 0; h < W; h += 8) {
    __m256 r[N];
    __m256i largest = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) {
      const float *p = src + static_cast<std::ptrdiff_t>(i) * stride;
      if (h == 0) prefetch_row(p);
      r[i] = _mm256_loadu_ps(p + h);
      largest = _mm256_max_epu32(largest, span_key(r[i]));
    }
    __m256i ex = within_span(largest);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(ex)) != 0xff) {
      // some lane holds a value outside the span: the full test, on the
      // rows as loaded (the sort may turn one zero into the other)
      ex = _mm256_set1_epi32(-1);
      for (int i = 0; i < N; i++)
        ex = _mm256_and_si256(ex, exact_lanes(_mm256_loadu_ps(src + static_cast<std::ptrdiff_t>(i) * stride + h)));
    }
    bits |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ex))) << h;
    if (as_read != nullptr) {
#pragma GCC unroll 16
      for (int i = 0; i < N; i++) _mm256_storeu_ps(as_read + i * W + h, r[i]);
    }
    run_network<N>(r, std::make_index_sequence<Network<N>::size>{});
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) _mm256_storeu_ps(tile + i * W + h, r[i]);
  }
  return bits;
}

template <int N>
unsigned load_sort_small(const float *src, IDL_LONG stride, IDL_LONG n, float *tile, float *as_read) {
  if (n == N) return load_sort_rows<N>(src, stride, tile, as_read);
  return load_sort_small<N - 1>(src, stride, n, tile, as_read);
}
template <>
unsigned load_sort_small<0>(const float *, IDL_LONG, IDL_LONG, float *, float *) {
  return 0;
}

// One compare-exchange of the 16 columns of tile rows a and b.
inline void exchange_rows(float *a, float *b) {
  const __m256 x0 = _mm256_loadu_ps(a), x1 = _mm256_loadu_ps(a + 8);
  const __m256 y0 = _mm256_loadu_ps(b), y1 = _mm256_loadu_ps(b + 8);
  _mm256_storeu_ps(a, _mm256_min_ps(x0, y0));
  _mm256_storeu_ps(a + 8, _mm256_min_ps(x1, y1));
  _mm256_storeu_ps(b, _mm256_max_ps(x0, y0));
  _mm256_storeu_ps(b + 8, _mm256_max_ps(x1, y1));
}

// Tiles deeper than the tables of steps: each aligned run of 16 rows sorted
// in registers, then merged by the run form of the network (deep_sort.h),
// each step a sweep over two blocks of whole rows.
void sort_deep(float *tile, IDL_LONG n) {
  for (IDL_LONG s = 0; s < n; s += 16)
    sort_small<16>(tile + static_cast<std::ptrdiff_t>(s) * W, n - s < 16 ? n - s : 16);
  for_each_deep_run(
      n,
      [tile](IDL_LONG lo, IDL_LONG hi, IDL_LONG rows) {
        float *a = tile + static_cast<std::ptrdiff_t>(lo) * W;
        float *b = tile + static_cast<std::ptrdiff_t>(hi) * W;
        const float *end = a + static_cast<std::ptrdiff_t>(rows) * W;
        for (; a < end; a += W, b += W) exchange_rows(a, b);
      },
      16);
}

// ---- medians and passes ----------------------------------------------------

inline __m256i lanes_of(unsigned bits, int h) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i b = _mm256_set1_epi32(static_cast<int>((bits >> (8 * h)) & 0xffu));
  return _mm256_cmpeq_epi32(_mm256_and_si256(b, bit), bit);
}

inline bool any(__m256i m) { return !_mm256_testz_si256(m, m); }

// Row i of half h of the tile, per lane, by gather; rows are clamped to
// [0, nrows - 1] so that lanes without a run still read inside the tile.
inline __m256 row_values(const float *tile, int h, __m256i i, IDL_LONG nrows) {
  i = _mm256_max_epi32(i, _mm256_setzero_si256());
  i = _mm256_min_epi32(i, _mm256_set1_epi32(nrows - 1));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i idx = _mm256_add_epi32(_mm256_slli_epi32(i, 4), _mm256_add_epi32(lane, _mm256_set1_epi32(8 * h)));
  return _mm256_i32gather_ps(tile, idx, 4);
}

// The median of the sorted run of m >= 1 values from row a, per lane, as
// sorted_median: the (m + 1)/2-th value, or for even m the mean of the
// m/2-th and the next, (x + y) rounded to float, times 0.5f.
inline __m256 run_median(const float *tile, int h, __m256i a, __m256i m, IDL_LONG nrows) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i k = _mm256_srli_epi32(_mm256_add_epi32(m, one), 1);
  const __m256i i1 = _mm256_sub_epi32(_mm256_add_epi32(a, k), one);
  const __m256 x = row_values(tile, h, i1, nrows);
  const __m256 y = row_values(tile, h, _mm256_add_epi32(i1, one), nrows);
  const __m256 pair_sum = _mm256_add_ps(x, y);
  const __m256 even = _mm256_mul_ps(pair_sum, _mm256_set1_ps(0.5f));
  const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(m, one), one);
  return blend(even, x, odd);
}

// Predicted variance m/gain + rn2_gg, as NoiseModel::variance.
inline __m256 noise_variance(__m256 m, const Clip &p) {
  const __m256 m_g = _mm256_div_ps(m, _mm256_set1_ps(p.gain));
  return _mm256_add_ps(m_g, _mm256_set1_ps(p.rn2_gg));
}

// arrmedsigclip's sigma, (float)sqrt((double)|variance|): for a non-negative
// float x, (float)sqrt((double)x) is sqrtf(x) (checked over every float in
// the tests), so the root is taken in single precision.
inline __m256 sigclip_sigma(__m256 m, const Clip &p) {
  const __m256 v = noise_variance(m, p);
  return _mm256_sqrt_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), v));
}

// arrmedsigmask's sigma, sqrtf(variance): NaN for a negative variance.
inline __m256 sigmask_sigma(__m256 m, const Clip &p) { return _mm256_sqrt_ps(noise_variance(m, p)); }

// Lanes where a new median has the bits of the current one. Its sigma and
// limits are then those of the pass just made, so the next pass would accept
// the same run, find the count unchanged and stop with this median: the
// lane stops now, with the same result, one pass early.
inline __m256i same_bits(__m256 x, __m256 y) {
  return _mm256_cmpeq_epi32(_mm256_castps_si256(x), _mm256_castps_si256(y));
}

// The median of all n rows of half h, read straight from its rows.
inline __m256 full_median(const float *tile, int h, IDL_LONG n) {
  const IDL_LONG k = (n + 1) / 2;
  const __m256 x = _mm256_loadu_ps(tile + (k - 1) * W + 8 * h);
  if (n % 2 == 1) return x;
  const __m256 pair_sum = _mm256_add_ps(x, _mm256_loadu_ps(tile + k * W + 8 * h));
  return _mm256_mul_ps(pair_sum, _mm256_set1_ps(0.5f));
}

struct Limits {
  __m256 lo, hi;
};
inline Limits limits(__m256 mval, __m256 sigma, const Clip &p) {
  const __m256 below = _mm256_mul_ps(_mm256_set1_ps(p.sigrejlo), sigma);
  const __m256 above = _mm256_mul_ps(_mm256_set1_ps(p.sigrejhi), sigma);
  return Limits{_mm256_sub_ps(mval, below), _mm256_add_ps(above, mval)};
}

// The clipping passes of 8 columns: the current median and sigma, the lanes
// still running, the count of the last pass that gave a new median (ngsv)
// and the number of such passes (niter).
struct Passes {
  __m256 mval, sigma;
  __m256i active, ngsv, niter;
};

inline bool any_running(const Passes *g) { return any(_mm256_or_si256(g[0].active, g[1].active)); }

// Adds to the counts of half h the rows r0..r1-1 of the tile not above the
// lower limit (not_above_lo) and those below the upper one (below_hi).
__attribute__((always_inline)) inline void count_rows(const float *tile, int h, IDL_LONG r0, IDL_LONG r1,
                                                      const Limits &lim, __m256i &not_above_lo,
                                                      __m256i &below_hi) {
  for (IDL_LONG r = r0; r < r1; r++) {
    const __m256 v = _mm256_loadu_ps(tile + r * W + 8 * h);
    not_above_lo = _mm256_sub_epi32(not_above_lo, _mm256_castps_si256(_mm256_cmp_ps(v, lim.lo, _CMP_NGT_UQ)));
    below_hi = _mm256_sub_epi32(below_hi, _mm256_castps_si256(_mm256_cmp_ps(v, lim.hi, _CMP_LT_OQ)));
  }
}

// Rows counted at each end of the sorted columns before the middle ones.
constexpr IDL_LONG kEdgeRows = 2;

// Counts over the rows of half h of the sorted tile the values not above the
// lower limit (not_above_lo) and those below the upper one (below_hi), on the
// running lanes of g (the other lanes get some count).
//
// Along a sorted column both tests are monotone, and a pass rejects few
// values, all at the ends: the kEdgeRows rows at each end are counted first,
// and when on every running lane the innermost of the bottom ones is above
// the lower limit and the innermost of the top ones below the upper limit,
// so is every row between them, which then adds nothing to the first count
// and one each to the second without being read.
__attribute__((always_inline)) inline void count_half(const float *tile, int h, IDL_LONG nrows, const Passes &g,
                                                      const Clip &p, __m256i &not_above_lo, __m256i &below_hi) {
  const Limits lim = limits(g.mval, g.sigma, p);
  not_above_lo = below_hi = _mm256_setzero_si256();
  if (nrows <= 2 * kEdgeRows) {
    count_rows(tile, h, 0, nrows, lim, not_above_lo, below_hi);
    return;
  }
  const IDL_LONG top = nrows - kEdgeRows;
  count_rows(tile, h, 0, kEdgeRows, lim, not_above_lo, below_hi);
  count_rows(tile, h, top, nrows, lim, not_above_lo, below_hi);
  const __m256 inner_lo = _mm256_loadu_ps(tile + (kEdgeRows - 1) * W + 8 * h);
  const __m256 inner_hi = _mm256_loadu_ps(tile + top * W + 8 * h);
  const __m256i inside = _mm256_castps_si256(
      _mm256_and_ps(_mm256_cmp_ps(inner_lo, lim.lo, _CMP_GT_OQ), _mm256_cmp_ps(inner_hi, lim.hi, _CMP_LT_OQ)));
  if (_mm256_testc_si256(inside, g.active))
    below_hi = _mm256_add_epi32(below_hi, _mm256_set1_epi32(top - kEdgeRows));
  else count_rows(tile, h, kEdgeRows, top, lim, not_above_lo, below_hi);
}

// Lanes of half h whose first pass, with every one of the nrows values of
// each column taking part, accepts them all: the smallest value above the
// lower limit and the largest below the upper one (both tests are monotone
// along a sorted column). Such a pass finds the run of all rows, whose
// median is the one it started from, and stops there; so a lane with this
// bit set has its statistic already, and its passes need not run.
inline __m256i accepts_all(const float *tile, int h, IDL_LONG nrows, const Passes &g, const Clip &p) {
  const Limits lim = limits(g.mval, g.sigma, p);
  const __m256 lowest = _mm256_loadu_ps(tile + 8 * h);
  const __m256 highest = _mm256_loadu_ps(tile + (nrows - 1) * W + 8 * h);
  return _mm256_castps_si256(
      _mm256_and_ps(_mm256_cmp_ps(lowest, lim.lo, _CMP_GT_OQ), _mm256_cmp_ps(highest, lim.hi, _CMP_LT_OQ)));
}

// The end of a pass that accepted the `count` values of the sorted run from
// row a, on the running lanes: a count equal to the last one, or 0, stops
// with the median kept; otherwise the median of the run is taken, and one
// value left, the new median settled (same_bits) or maxiter medians stop.
//
// When every value of each column takes part (nrows of them), the passes
// that accept them all, most passes, have the median of all nrows rows,
// read straight from the two middle rows without the gathers.
template <class Sigma>
inline void end_pass(Passes &g, const float *tile, int h, __m256i a, __m256i count, IDL_LONG nrows,
                     bool all_take_part, const Clip &p, Sigma sigma_of) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i stop = _mm256_or_si256(_mm256_cmpeq_epi32(count, g.ngsv), _mm256_cmpeq_epi32(count, zero));
  const __m256i moved = _mm256_andnot_si256(stop, g.active);
  const __m256i whole =
      _mm256_and_si256(_mm256_cmpeq_epi32(a, zero), _mm256_cmpeq_epi32(count, _mm256_set1_epi32(nrows)));
  const __m256 m = all_take_part && _mm256_testc_si256(whole, moved) ? full_median(tile, h, nrows)
                                                                     : run_median(tile, h, a, count, nrows);
  const __m256i settled = same_bits(m, g.mval);
  g.mval = blend(g.mval, m, moved);
  const __m256i single = _mm256_cmpeq_epi32(count, _mm256_set1_epi32(1));
  __m256i go_on = _mm256_andnot_si256(_mm256_or_si256(single, settled), moved);
  g.sigma = blend(g.sigma, sigma_of(m), go_on);
  g.niter = _mm256_sub_epi32(g.niter, go_on);
  go_on = _mm256_andnot_si256(_mm256_cmpeq_epi32(g.niter, _mm256_set1_epi32(p.maxiter)), go_on);
  g.ngsv = blend(g.ngsv, count, go_on);
  g.active = go_on;
}

// 8 lanes of a 4 + 4 split in double precision back into one 8-lane mask.
inline __m256i join_masks(__m256d lo4, __m256d hi4) {
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i lo = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(lo4), even);
  const __m256i hi = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(hi4), even);
  return _mm256_inserti128_si256(lo, _mm256_castsi256_si128(hi), 1);
}

}  // namespace

// ---- the kernels -------------------------------------------------------------

unsigned fill_sorted_values(const float *array, const IDL_LONG *base, int w, IDL_LONG nmid, IDL_LONG stride,
                            float *tile, const std::uint16_t *pairs, long count, float *as_read) {
  const bool run = w == W && contiguous(base, w);
  if (run && nmid <= 16)
    return load_sort_small<16>(array + base[0], stride, nmid, tile, as_read) & first_columns(w);
  __m256i ex0 = _mm256_set1_epi32(-1), ex1 = ex0;
  for (IDL_LONG r = 0; r < nmid; r++) {
    const Row v = load_row(array, base, w, run, r * stride, tile + r * W);
    if (as_read != nullptr) {
      _mm256_storeu_ps(as_read + r * W, v.lo);
      _mm256_storeu_ps(as_read + r * W + 8, v.hi);
    }
    ex0 = _mm256_and_si256(ex0, exact_lanes(v.lo));
    ex1 = _mm256_and_si256(ex1, exact_lanes(v.hi));
  }
  sort_tile(tile, nmid, pairs, count);
  return lane_bits(ex0, ex1) & first_columns(w);
}

unsigned clear_chunks(const unsigned char *first, int chunks, IDL_LONG nmid, IDL_LONG stride) {
  __m128i any_byte[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  const unsigned char *p = first;
  for (IDL_LONG r = 0; r < nmid; r++, p += stride) {
    __builtin_prefetch(p + 4 * 64, 0, 2);  // four lines (16 tiles) ahead, as prefetch_row
    for (int k = 0; k < chunks; k++)
      any_byte[k] = _mm_or_si128(any_byte[k], _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)));
  }
  unsigned clear = 0;
  for (int k = 0; k < chunks; k++)
    clear |= static_cast<unsigned>(_mm_testz_si128(any_byte[k], any_byte[k]) != 0) << k;
  return clear;
}

unsigned fill_unmasked(const float *array, const unsigned char *mask, const IDL_LONG *base, int w, IDL_LONG nmid,
                       IDL_LONG stride, float *tile, float *vtile, unsigned char *mtile, IDL_LONG *nfree) {
  const bool run = w == W && contiguous(base, w);
  TakingPart part;
  for (IDL_LONG r = 0; r < nmid; r++) {
    const Row v = load_row(array, base, w, run, r * stride, vtile + r * W);
    __m256i good0, good1;
    unmasked_lanes(load_mask_row(mask, base, w, run, r * stride, mtile + r * W), &good0, &good1);
    part.add(tile + r * W, v, good0, good1);
  }
  return part.finish(nfree, w);
}

unsigned fill_weighted(const float *array, const float *var, const IDL_LONG *base, int w, IDL_LONG nmid,
                       IDL_LONG stride, float *tile, float *vtile, float *wtile, IDL_LONG *ngood) {
  const bool run = w == W && contiguous(base, w);
  const __m256 zero = _mm256_setzero_ps();
  TakingPart part;
  for (IDL_LONG r = 0; r < nmid; r++) {
    const Row v = load_row(array, base, w, run, r * stride, vtile + r * W);
    const Row s2 = load_row(var, base, w, run, r * stride, wtile + r * W);
    part.add(tile + r * W, v, _mm256_castps_si256(_mm256_cmp_ps(s2.lo, zero, _CMP_GT_OQ)),
             _mm256_castps_si256(_mm256_cmp_ps(s2.hi, zero, _CMP_GT_OQ)));
  }
  return part.finish(ngood, w);
}

void sort_tile(float *tile, IDL_LONG nmid, const std::uint16_t *pairs, long count) {
  if (nmid <= 16) {
    sort_small<16>(tile, nmid);
    return;
  }
  if (pairs == nullptr) {
    sort_deep(tile, nmid);
    return;
  }
  for (long s = 0; s < count; s++, pairs += 2) {
    exchange_rows(tile + pairs[0] * W, tile + pairs[1] * W);
  }
}

// Each pass counts, on all lanes at once, the values of the sorted column
// that are not above the lower limit (a) and those below the upper one (b):
// along a sorted run both tests are monotone, so the accepted values are the
// run from a to b, as the baseline's walks find it.
void sigclip_tile(const float *tile, IDL_LONG n, unsigned exact, const Clip &p, float *mval_out) {
  const __m256i zero = _mm256_setzero_si256();
  const auto sigma_of = [&p](__m256 m) { return sigclip_sigma(m, p); };
  Passes g[2];
  for (int h = 0; h < 2; h++) {
    // Every column has all n values: the first median's rows are known.
    g[h].mval = full_median(tile, h, n);
    g[h].sigma = sigma_of(g[h].mval);
    g[h].active = p.maxiter > 0 ? lanes_of(exact, h) : zero;
    g[h].ngsv = g[h].niter = zero;
    // Most halves hold no outlier: their first pass keeps every value.
    if (_mm256_testc_si256(accepts_all(tile, h, n, g[h], p), g[h].active)) g[h].active = zero;
  }
  // Both halves go through each pass together, so that their chains of
  // dependent steps (count, gather, divide, root) overlap; a half whose
  // lanes have all stopped is left out.
  while (any_running(g)) {
    for (int h = 0; h < 2; h++) {
      if (!any(g[h].active)) continue;
      __m256i a, b;
      count_half(tile, h, n, g[h], p, a, b);
      end_pass(g[h], tile, h, a, _mm256_max_epi32(_mm256_sub_epi32(b, a), zero), n, true, p, sigma_of);
    }
  }
  _mm256_storeu_ps(mval_out, g[0].mval);
  _mm256_storeu_ps(mval_out + 8, g[1].mval);
}

// Rejection is for good here: each pass narrows the run [a, b) of the
// previous one, first from below (the values not above the lower limit, a
// prefix of the run), then from above (of the rest, those not below the
// upper limit, a suffix). Along the sorted column both tests are monotone,
// so with A the count of values not above the lower limit and B the count
// below the upper one, the new run is a' = max(a, min(A, b)), b' = min(b,
// max(a', B)). The rows past the nfree values taking part hold +inf, which
// is never below the upper limit and not above the lower one only when that
// is +inf or NaN, when A is at least b anyway: counting over every row of
// the tile gives the same run.
//
// The last run is then the values taking part that are above every lower
// limit of the passes and below every upper one: above the largest lower
// limit (kept_above) and below the smallest upper one (kept_below), a NaN
// limit, which ends the passes with nothing accepted, accepting nothing.
// The values the passes leave rejected are the others.
bool sigmask_tile(const float *tile, const float *vtile, const unsigned char *mtile, IDL_LONG nmid,
                  const IDL_LONG *nfree, unsigned exact, const Clip &p, float *mval_out, std::uint16_t *rejected) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const auto sigma_of = [&p](__m256 m) { return sigmask_sigma(m, p); };
  Passes g[2];
  __m256i mark[2], a[2], b[2], ngood[2];
  __m256 kept_above[2], kept_below[2];
  const __m256i n0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(nfree));
  const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(nfree + 8));
  const __m256i all = _mm256_set1_epi32(nmid);
  // Nothing masked in the tile (the common case): the first medians' rows
  // are known.
  const bool full =
      _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi32(n0, all), _mm256_cmpeq_epi32(n1, all))) == -1;
  for (int h = 0; h < 2; h++) {
    const __m256i n = h == 0 ? n0 : n1;
    g[h].mval = full ? full_median(tile, h, nmid) : run_median(tile, h, zero, n, nmid);
    g[h].sigma = sigma_of(g[h].mval);
    g[h].active = p.maxiter > 0 ? _mm256_and_si256(lanes_of(exact, h), _mm256_cmpgt_epi32(n, one)) : zero;
    g[h].ngsv = g[h].niter = zero;
    mark[h] = g[h].active;
    a[h] = zero;
    b[h] = n;
    ngood[h] = zero;
    kept_above[h] = _mm256_set1_ps(-__builtin_inff());
    kept_below[h] = _mm256_set1_ps(__builtin_inff());
    // A half with nothing masked whose first pass keeps every value (most
    // halves) keeps them all, and has nothing to mark.
    if (full && _mm256_testc_si256(accepts_all(tile, h, nmid, g[h], p), g[h].active)) {
      g[h].active = zero;
      ngood[h] = all;
    }
  }
  while (any_running(g)) {
    for (int h = 0; h < 2; h++) {
      if (!any(g[h].active)) continue;  // as in sigclip_tile
      // (max and min give their second operand, the limit, when either is NaN)
      const Limits lim = limits(g[h].mval, g[h].sigma, p);
      kept_above[h] = blend(kept_above[h], _mm256_max_ps(kept_above[h], lim.lo), g[h].active);
      kept_below[h] = blend(kept_below[h], _mm256_min_ps(kept_below[h], lim.hi), g[h].active);
      __m256i na, nb;
      count_half(tile, h, nmid, g[h], p, na, nb);
      const __m256i a_next = _mm256_max_epi32(a[h], _mm256_min_epi32(na, b[h]));
      const __m256i b_next = _mm256_min_epi32(b[h], _mm256_max_epi32(a_next, nb));
      a[h] = blend(a[h], a_next, g[h].active);
      b[h] = blend(b[h], b_next, g[h].active);
      const __m256i count = _mm256_sub_epi32(b[h], a[h]);
      ngood[h] = blend(ngood[h], count, g[h].active);
      end_pass(g[h], tile, h, a[h], count, nmid, full, p, sigma_of);
    }
  }
  for (int h = 0; h < 2; h++) {
    _mm256_storeu_ps(mval_out + 8 * h, g[h].mval);
    // Columns all of whose values stay accepted have nothing to mark.
    mark[h] = _mm256_andnot_si256(_mm256_cmpeq_epi32(ngood[h], all), mark[h]);
  }
  if (!any(_mm256_or_si256(mark[0], mark[1]))) return false;
  // Masked on entry, or outside the last run: bit c of rejected[r] for the
  // value of row r in column c.
  unsigned seen = 0;
  const __m256 above0 = kept_above[0], below0 = kept_below[0], above1 = kept_above[1], below1 = kept_below[1];
  for (IDL_LONG r = 0; r < nmid; r++) {
    const __m256 v0 = _mm256_loadu_ps(vtile + r * W), v1 = _mm256_loadu_ps(vtile + r * W + 8);
    __m256i kept0 = _mm256_castps_si256(
        _mm256_and_ps(_mm256_cmp_ps(v0, above0, _CMP_GT_OQ), _mm256_cmp_ps(v0, below0, _CMP_LT_OQ)));
    __m256i kept1 = _mm256_castps_si256(
        _mm256_and_ps(_mm256_cmp_ps(v1, above1, _CMP_GT_OQ), _mm256_cmp_ps(v1, below1, _CMP_LT_OQ)));
    if (!full) {
      __m256i good0, good1;
      unmasked_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(mtile + r * W)), &good0, &good1);
      kept0 = _mm256_and_si256(kept0, good0);
      kept1 = _mm256_and_si256(kept1, good1);
    }
    const unsigned bits = lane_bits(_mm256_andnot_si256(kept0, mark[0]), _mm256_andnot_si256(kept1, mark[1]));
    rejected[r] = static_cast<std::uint16_t>(bits);
    seen |= bits;
  }
  return seen != 0;
}

void mark_tile(unsigned char *mask, const IDL_LONG *base, int w, IDL_LONG nmid, IDL_LONG stride,
               const std::uint16_t *rejected) {
  if (w == W && contiguous(base, w)) {
    // bit c of the row's bits to byte c: all ones where set
    const __m128i byte_of_bit = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i bit = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i one = _mm_set1_epi8(1);
    // A tile has marks in a row or two: the rows with any are listed first,
    // 64 at a time, so that the loop over them has no branch per row.
    for (IDL_LONG r0 = 0; r0 < nmid; r0 += 64) {
      const IDL_LONG r1 = nmid - r0 < 64 ? nmid : r0 + 64;
      std::uint64_t rows = 0;
      for (IDL_LONG r = r0; r < r1; r++) rows |= static_cast<std::uint64_t>(rejected[r] != 0) << (r - r0);
      for (; rows != 0; rows &= rows - 1) {
        const IDL_LONG r = r0 + __builtin_ctzll(rows);
        const __m128i bits = _mm_shuffle_epi8(_mm_set1_epi16(static_cast<short>(rejected[r])), byte_of_bit);
        const __m128i marked = _mm_cmpeq_epi8(_mm_and_si128(bits, bit), bit);
        __m128i *row = reinterpret_cast<__m128i *>(mask + base[0] + r * stride);
        _mm_storeu_si128(row, _mm_blendv_epi8(_mm_loadu_si128(row), one, marked));
      }
    }
    return;
  }
  for (IDL_LONG r = 0; r < nmid; r++) {
    for (unsigned bits = rejected[r]; bits != 0; bits &= bits - 1)
      mask[base[__builtin_ctz(bits)] + r * stride] = 1;
  }
}

void sclipwgt_tile(const float *tile, const float *vtile, const float *wtile, IDL_LONG nmid, const IDL_LONG *ngood,
                   unsigned exact, const float *mval_in, const float *weight, const float *scale, double sigrej,
                   float *mean_out, float *var_out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256 fzero = _mm256_setzero_ps();
  const __m256d sigrej_d = _mm256_set1_pd(sigrej);
  for (int h = 0; h < 2; h++) {
    const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ngood + 8 * h));
    // every value of the half taking part (most halves): the middle rows
    // are known, without the gathers
    const bool whole = _mm256_movemask_epi8(_mm256_cmpeq_epi32(n, _mm256_set1_epi32(nmid))) == -1;
    const __m256 sorted_median = whole ? full_median(tile, h, nmid) : run_median(tile, h, zero, n, nmid);
    const __m256 mval = blend(_mm256_loadu_ps(mval_in + 8 * h), sorted_median, lanes_of(exact, h));
    __m256 f1 = fzero, f2 = fzero, v1 = fzero;
    __m256i npass = zero;
    for (IDL_LONG r = 0; r < nmid; r++) {
      const __m256 x = _mm256_loadu_ps(vtile + r * W + 8 * h);
      const __m256 s2 = _mm256_loadu_ps(wtile + r * W + 8 * h);
      const __m256 w = _mm256_set1_ps(weight[r]);
      const __m256 s = _mm256_set1_ps(scale[r]);
      const __m256d s_d = _mm256_set1_pd(static_cast<double>(scale[r]));
      const __m256i good = _mm256_castps_si256(_mm256_cmp_ps(s2, fzero, _CMP_GT_OQ));
      const __m256 deviation = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(x, mval));
      // |x - mval| < sqrt(s2)*sigrej*s in double, the products left to right,
      // four lanes at a time.
      const auto within = [&](__m128 s2_4, __m128 deviation_4) {
        const __m256d threshold =
            _mm256_mul_pd(_mm256_mul_pd(_mm256_sqrt_pd(_mm256_cvtps_pd(s2_4)), sigrej_d), s_d);
        return _mm256_cmp_pd(_mm256_cvtps_pd(deviation_4), threshold, _CMP_LT_OQ);
      };
      const __m256d within_lo = within(_mm256_castps256_ps128(s2), _mm256_castps256_ps128(deviation));
      const __m256d within_hi = within(_mm256_extractf128_ps(s2, 1), _mm256_extractf128_ps(deviation, 1));
      const __m256i pass = _mm256_and_si256(good, join_masks(within_lo, within_hi));
      if (!any(pass)) continue;
      const __m256 xw = _mm256_mul_ps(x, w);
      f1 = blend(f1, _mm256_add_ps(f1, xw), pass);
      f2 = blend(f2, _mm256_add_ps(f2, w), pass);
      const __m256 s2w = _mm256_mul_ps(s2, w);
      const __m256 s2ww = _mm256_mul_ps(s2w, w);
      const __m256 s2wws = _mm256_mul_ps(s2ww, s);
      const __m256 s2wwss = _mm256_mul_ps(s2wws, s);
      v1 = blend(v1, _mm256_add_ps(v1, s2wwss), pass);
      npass = _mm256_sub_epi32(npass, pass);
    }
    const __m256i none = _mm256_cmpeq_epi32(npass, zero);
    const __m256 mean = _mm256_div_ps(f1, f2);
    const __m256 v1_f2 = _mm256_div_ps(v1, f2);
    const __m256 var = _mm256_div_ps(v1_f2, f2);
    _mm256_storeu_ps(mean_out + 8 * h, blend(mean, fzero, none));
    _mm256_storeu_ps(var_out + 8 * h, blend(var, _mm256_set1_ps(-1.0f), none));
  }
}

}  // namespace avx2
}  // namespace slitkit
