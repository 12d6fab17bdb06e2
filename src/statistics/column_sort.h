// Sorting the columns of the statistics routines, a tile of neighbouring
// columns at a time.
//
// A tile holds up to kTile columns of n values side by side: value r of
// column c at t[r*kTile + c], so each of the n rows is one short contiguous
// run and the columns, read with a stride from the caller's array, are
// gathered a row at a time. The tile is sorted by one fixed network of
// compare-exchange steps (Batcher's odd-even merge sort) applied to all its
// columns at once; deeper tiles run the same network without a table of
// steps (deep_sort.h). Columns too deep for that are sorted one at a time.
#ifndef SLITKIT_COLUMN_SORT_H
#define SLITKIT_COLUMN_SORT_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/export.h"
#include "base/scratch.h"
#include "selection/median.h"
#include "statistics/axis.h"
#include "statistics/deep_sort.h"
#include "statistics/odd_even_network.h"
#include "statistics/simd.h"
#include "statistics/tile_avx2.h"

namespace slitkit {

constexpr int kTile = 16;
// Deepest column sorted in a tile by a table of steps; deeper ones, up to
// kDeepTileDepth, by sort_deep_tile, and deeper still singly, so that the
// scratch stays a small multiple of the column length.
constexpr IDL_LONG kTileDepth = 256;

static_assert(kTile == avx2::kColumns, "the AVX2 kernels take the tiles as they are");

// Columns per tile for columns of nmid values.
inline int tile_width(IDL_LONG nmid) { return nmid <= kDeepTileDepth ? kTile : 1; }

// The compare-exchange steps of the network for n values, as pairs of rows
// (lower, upper), in the order they are applied.
struct SortNetwork {
  std::uint16_t *pairs = nullptr;  // 2 * count entries
  long count = 0;
};

// Builds the network for n <= kTileDepth values in scratch taken once per
// call (release with std::free(net.pairs)).
inline SortNetwork make_sort_network(IDL_LONG n, const char *failure_text) {
  SortNetwork net;
  odd_even_merge_steps(n, [&](IDL_LONG, IDL_LONG) { net.count++; });
  net.pairs = scratch_or_exit<std::uint16_t>(2 * static_cast<long long>(net.count), failure_text);
  long s = 0;
  odd_even_merge_steps(n, [&](IDL_LONG lo, IDL_LONG hi) {
    net.pairs[s++] = static_cast<std::uint16_t>(lo);
    net.pairs[s++] = static_cast<std::uint16_t>(hi);
  });
  return net;
}

// Sorts every column of the tile t (kTile columns) ascending. Exact for
// columns without NaN (min and max of two such floats are two of them);
// the order of -0 and +0 is left open, and columns holding NaN come out in
// some order of their values.
inline void sort_tile(float *t, const SortNetwork &net) {
  const std::uint16_t *pr = net.pairs;
  for (long s = 0; s < net.count; s++, pr += 2) {
    float *a = t + pr[0] * kTile;
    float *b = t + pr[1] * kTile;
#if defined(__SSE__)
    for (int c = 0; c < kTile; c += 4) {
      const __m128 x = _mm_loadu_ps(a + c);
      const __m128 y = _mm_loadu_ps(b + c);
      _mm_storeu_ps(a + c, _mm_min_ps(x, y));
      _mm_storeu_ps(b + c, _mm_max_ps(x, y));
    }
#else
    for (int c = 0; c < kTile; c++) {
      const float x = a[c], y = b[c];
      a[c] = y < x ? y : x;
      b[c] = y < x ? x : y;
    }
#endif
  }
}

// Sorts a tile of width columns of n values, the first `used` of them taking
// part: the network for full tiles (from its table up to kTileDepth, the
// deep form past it), std::sort for a single deep column, which is sorted
// only when `sortable` (it holds no NaN; std::sort needs a strict weak order).
inline void sort_columns(float *t, IDL_LONG n, int width, int used, const SortNetwork &net, bool sortable) {
  if (width == kTile && n > kTileDepth) sort_deep_tile(t, n, width, used);
  else if (width == kTile) sort_tile(t, net);
  else if (sortable) std::sort(t, t + n);
}

// Rows of at least this many columns (nlo) are cut into tiles on the cache
// lines of the input (for_each_column_tile).
constexpr IDL_LONG kAlignedRow = 16 * kTile;

// Visits the columns of a in tiles of up to `width` columns, calling
// fn(base, out, w) with the first input offsets and the output offsets of
// w columns. Columns follow each other in memory order of their outputs
// (ilo fastest), so neighbouring columns of a tile are neighbours in the
// input as well; every column is visited once.
//
// Full-width tiles of rows of kAlignedRow columns or more stay within one
// row (ihi) and start where the row's first value lies on a 64-byte
// boundary of `input` (the array the tiles read): a partial tile up to the
// first such column, full tiles, a partial tile at the end. Each row of a
// full tile is then one cache line and each load one line; a host's array
// commonly begins 16 bytes past one, which makes every other load of a
// tile cross two (on 15 x 2048 x 2048 stacks 16 bytes past a line,
// arrmedsigclip and arrmedsclipwgt took 1/1.09 and 1/1.12 of the time with
// tiles laid on the lines). Shorter rows are taken in tiles that run on from
// one row into the next.
template <class Fn>
void for_each_column_tile(const Axis &a, int width, const void *input, Fn &&fn) {
  if (a.nlo <= 0 || a.nhi <= 0) return;
  IDL_LONG base[kTile], out[kTile];
  if (width == kTile && a.nlo >= kAlignedRow) {
    // the offset of the input's first value past a line, in values
    const auto past_line = static_cast<IDL_LONG>((reinterpret_cast<std::uintptr_t>(input) % 64) / sizeof(float));
    for (IDL_LONG ihi = 0; ihi < a.nhi; ihi++) {
      const IDL_LONG b0 = a.column_base(0, ihi), o0 = a.output_offset(0, ihi);
      const IDL_LONG lead = (kTile - (b0 % kTile + past_line) % kTile) % kTile;
      for (IDL_LONG ilo = 0; ilo < a.nlo;) {
        const IDL_LONG left = a.nlo - ilo;
        const int w = static_cast<int>(ilo == 0 && lead > 0 ? lead : left < kTile ? left : kTile);
        const IDL_LONG first = b0 + ilo, first_out = o0 + ilo;
        // all kTile slots, in a loop of known length (vectorised)
        for (int c = 0; c < kTile; c++) {
          base[c] = first + c;
          out[c] = first_out + c;
        }
        fn(base, out, w);
        ilo += w;
      }
    }
    return;
  }
  int w = 0;
  for (IDL_LONG ihi = 0; ihi < a.nhi; ihi++) {
    for (IDL_LONG ilo = 0; ilo < a.nlo; ilo++) {
      base[w] = a.column_base(ilo, ihi);
      out[w] = a.output_offset(ilo, ihi);
      if (++w == width) {
        fn(base, out, w);
        w = 0;
      }
    }
  }
  if (w > 0) fn(base, out, w);
}

// Copies row r of the w columns starting at base[] (elements nlo apart) into
// row[0..w-1]; neighbouring columns are copied as one run.
template <class T>
void gather_row(const T *src, const IDL_LONG *base, int w, IDL_LONG offset, T *row) {
  if (base[w - 1] - base[0] == w - 1) {
    const T *p = src + base[0] + offset;
    // The rows of a tile are far apart; fetching 4 tiles ahead keeps
    // the memory busy while this tile is sorted (a prefetch never faults).
    __builtin_prefetch(reinterpret_cast<const char *>(p) + 4 * kTile * sizeof(T));
    if (w == kTile) {  // a whole row at once (a loop of w values stays scalar)
      std::memcpy(row, p, kTile * sizeof(T));
      return;
    }
    for (int c = 0; c < w; c++) row[c] = p[c];
  } else {
    for (int c = 0; c < w; c++) row[c] = src[base[c] + offset];
  }
}

// Bit c set for each value row[c], c < w, that does not sort exactly
// (sorts_exactly, median.h); a full row four values at a time where the
// baseline has SSE2 (the same test on the bits: magnitudes are below 2^31,
// so signed compares order them).
inline unsigned inexact_bits(const float *row, int w) {
#if defined(__SSE2__)
  if (w == kTile) {
    unsigned exact = 0;
    for (int c = 0; c < kTile; c += 4) {
      const __m128i b = _mm_castps_si128(_mm_loadu_ps(row + c));
      const __m128i mag = _mm_and_si128(b, _mm_set1_epi32(0x7fffffff));
      const __m128i plus_zero = _mm_cmpeq_epi32(b, _mm_setzero_si128());
      const __m128i from_min = _mm_cmpgt_epi32(mag, _mm_set1_epi32(0x127fffff));  // >= 2^-90
      const __m128i past_max = _mm_cmpgt_epi32(mag, _mm_set1_epi32(0x7149f2ca));  // > 1e30
      const __m128i lanes = _mm_or_si128(plus_zero, _mm_andnot_si128(past_max, from_min));
      exact |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(lanes))) << c;
    }
    return ~exact & 0xffffu;
  }
#endif
  unsigned bits = 0;
  for (int c = 0; c < w; c++) bits |= static_cast<unsigned>(!sorts_exactly(row[c])) << c;
  return bits;
}

// The traversal the statistics routines share, for an axis of nmid >= 1
// values: the columns are taken a tile at a time (kTile neighbouring columns,
// or one column deeper than kDeepTileDepth), the routine gathers the values
// of a tile that take part in its statistic, they are sorted, and each column is
// handed to the routine's statistic. Owns the sorted tile, its columns one
// after the other and the sort network, taken once per construction
// (exhausted memory ends the process with failure_text).
class SortedColumns {
 public:
  SortedColumns(IDL_LONG nmid, const char *failure_text)
      : width(tile_width(nmid)),
        nmid_(nmid),
        tile_(scratch_or_exit<float>(static_cast<long long>(width) * nmid, failure_text)),
        col_(scratch_or_exit<float>(static_cast<long long>(width) * nmid, failure_text)),
        net_(nmid <= kTileDepth ? make_sort_network(nmid, failure_text) : SortNetwork()) {}
  ~SortedColumns() {
    std::free(net_.pairs);
    std::free(col_);
    std::free(tile_);
  }
  SortedColumns(const SortedColumns &) = delete;
  SortedColumns &operator=(const SortedColumns &) = delete;

  // Columns per tile. The routine's own tiles share the layout: value r of
  // column c at r*width + c, cells() elements.
  const int width;
  long long cells() const { return static_cast<long long>(width) * nmid_; }

  // Row r of the tile to be sorted, for fill.
  float *row(IDL_LONG r) { return tile_ + r * width; }

  // Visits every column of ax once, a tile at a time (the tiles laid on the
  // lines of input as for_each_column_tile lays them):
  //   fill(base, w, exact) gathers the tile of the w columns whose first
  //     input offsets are base[0..w-1]: value r of column c that takes part
  //     goes to row(r)[c] (each row has width slots), one that takes no part
  //     as +infinity, so that after the sort the n values taking part are
  //     the first n of the column. exact[c] (true on entry) is to be cleared
  //     where a value taking part does not sort exactly (sorts_exactly).
  //   column(c, base[c], out[c], exact[c]) then computes column c of the
  //     tile; sorted(c, n) gives its first n sorted values, which are only
  //     in order when exact[c] holds.
  template <class Fill, class Column>
  void for_each(const Axis &ax, const void *input, Fill &&fill, Column &&column) {
    for_each_column_tile(ax, width, input, [&](const IDL_LONG *base, const IDL_LONG *out, int w) {
      bool exact[kTile];
      for (int c = 0; c < width; c++) exact[c] = true;
      fill(base, w, static_cast<bool *>(exact));
      if (w < width) {  // a last, partial tile: the unused columns sort as zeros
        for (IDL_LONG r = 0; r < nmid_; r++)
          for (int c = w; c < width; c++) row(r)[c] = 0.0f;
      }
      sort_columns(tile_, nmid_, width, w, net_, exact[0]);
      split_ = false;
      for (int c = 0; c < w; c++) column(c, base[c], out[c], exact[c]);
    });
  }

  // The choice of tile kernels for the statistics routines, made here only:
  // runs avx2() when this call's tiles go to the AVX2 kernels (tile_avx2.h),
  // that is full-width tiles (up to kDeepTileDepth rows; network().pairs is
  // null past kTileDepth) where the library has the kernels and the
  // processor AVX2 (tile_path()), and baseline() otherwise. In a library
  // built without the kernels avx2() is never called, so nothing of it is
  // compiled in.
  template <class Avx2, class Baseline>
  void run_kernels(Avx2 &&avx2, Baseline &&baseline) {
#if defined(SLITKIT_AVX2_KERNELS)
    if (width == kTile && tile_path() == TilePath::avx2) {
      avx2();
      return;
    }
#else
    (void)avx2;
#endif
    baseline();
  }

  // The tile and its network, for the AVX2 kernels, which run the tiles
  // themselves: the same layout as row().
  float *tile() { return tile_; }
  const SortNetwork &network() const { return net_; }

  // The first n values of column c of the sorted tile, ascending (the
  // columns of a tile are split apart at the first call after its sort).
  const float *sorted(int c, IDL_LONG n) {
    (void)n;
    if (width == 1) return tile_;
    if (!split_) split_columns();
    return col_ + c * nmid_;
  }

 private:
  // Copies column c of the sorted tile of kTile columns to col_ + c*nmid_,
  // all of them: four rows of four columns turned at a time where the
  // baseline has SSE (on 15 x 2048 x 2048, the baseline arrmedsigclip 1.06
  // times as fast as with a copy of each column value by value).
  void split_columns() {
    IDL_LONG r = 0;
#if defined(__SSE__)
    for (; r + 4 <= nmid_; r += 4) {
      for (int c = 0; c < kTile; c += 4) {
        const float *t = tile_ + r * kTile + c;
        __m128 r0 = _mm_loadu_ps(t), r1 = _mm_loadu_ps(t + kTile);
        __m128 r2 = _mm_loadu_ps(t + 2 * kTile), r3 = _mm_loadu_ps(t + 3 * kTile);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float *to = col_ + c * nmid_ + r;
        _mm_storeu_ps(to, r0);
        _mm_storeu_ps(to + nmid_, r1);
        _mm_storeu_ps(to + 2 * nmid_, r2);
        _mm_storeu_ps(to + 3 * nmid_, r3);
      }
    }
#endif
    for (; r < nmid_; r++)
      for (int c = 0; c < kTile; c++) col_[c * nmid_ + r] = tile_[r * kTile + c];
    split_ = true;
  }

  IDL_LONG nmid_;
  float *tile_;
  float *col_;  // width * nmid_ floats
  SortNetwork net_;
  bool split_ = false;
};

}  // namespace slitkit

#endif
