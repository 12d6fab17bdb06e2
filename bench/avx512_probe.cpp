// Would 512-bit kernels pay? The steps of the statistics routines' AVX2 tile
// path, each written once for two 8-column AVX2 registers per row (as the
// library runs them) and once for one 16-column AVX-512 register, timed on
// the same tiles of 16 columns x 15 rows held in the fastest caches:
//
// - sort: load the 15 rows from a frame-strided input, the exactness test
//   of each value, the odd-even network in registers, store the tile;
// - count: one clipping pass's two counts over the sorted rows;
// - median: the two gathers and the mean of one run median per column.
//
// Only this program is built for AVX-512; the library is not. On a
// processor without AVX-512 only the AVX2 cases run.
//
//   build-bench/bench/avx512_probe [--benchmark_filter=REGEX] [...]
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register and warn about it where they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "statistics/odd_even_network.h"

namespace {

constexpr int W = 16;        // columns per tile
constexpr int N = 15;        // rows: the stack depth the targets are set for
constexpr int kTiles = 512;  // 480 kB of tiles: in the per-core cache

template <int Rows>
using Network = slitkit::OddEvenTable<Rows>;

// ---- AVX2: two registers of 8 columns per row ---------------------------

__attribute__((target("avx2"))) inline __m256i exact8(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i mag = _mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff));
  const __m256i zero = _mm256_cmpeq_epi32(b, _mm256_setzero_si256());
  const __m256i lo = _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(0x127fffff));
  const __m256i hi = _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(0x7149f2ca));
  return _mm256_or_si256(zero, _mm256_andnot_si256(hi, lo));
}

__attribute__((target("avx2"))) inline void exchange8(__m256 &a, __m256 &b) {
  const __m256 x = a;
  a = _mm256_min_ps(x, b);
  b = _mm256_max_ps(x, b);
}

template <std::size_t... S>
__attribute__((target("avx2"))) inline void sort8(__m256 *r, std::index_sequence<S...>) {
  constexpr Network<N> net{};
  (exchange8(r[net.lo[S]], r[net.hi[S]]), ...);
}

__attribute__((target("avx2"), noinline)) unsigned sort_avx2(const float *src, long stride, float *tile) {
  unsigned bits = 0;
  for (int h = 0; h < W; h += 8) {
    __m256 r[N];
    __m256i ex = _mm256_set1_epi32(-1);
    for (int i = 0; i < N; i++) {
      r[i] = _mm256_loadu_ps(src + i * stride + h);
      ex = _mm256_and_si256(ex, exact8(r[i]));
    }
    bits |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ex))) << h;
    sort8(r, std::make_index_sequence<Network<N>::size>{});
    for (int i = 0; i < N; i++) _mm256_storeu_ps(tile + i * W + h, r[i]);
  }
  return bits;
}

__attribute__((target("avx2"), noinline)) void count_avx2(const float *tile, const float *lo, const float *hi,
                                                          std::int32_t *out) {
  __m256i a[2], b[2];
  for (int h = 0; h < 2; h++) a[h] = b[h] = _mm256_setzero_si256();
  const __m256 l[2] = {_mm256_loadu_ps(lo), _mm256_loadu_ps(lo + 8)};
  const __m256 u[2] = {_mm256_loadu_ps(hi), _mm256_loadu_ps(hi + 8)};
  for (int r = 0; r < N; r++)
    for (int h = 0; h < 2; h++) {
      const __m256 v = _mm256_loadu_ps(tile + r * W + 8 * h);
      a[h] = _mm256_sub_epi32(a[h], _mm256_castps_si256(_mm256_cmp_ps(v, l[h], _CMP_NGT_UQ)));
      b[h] = _mm256_sub_epi32(b[h], _mm256_castps_si256(_mm256_cmp_ps(v, u[h], _CMP_LT_OQ)));
    }
  for (int h = 0; h < 2; h++) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8 * h), a[h]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16 + 8 * h), b[h]);
  }
}

__attribute__((target("avx2"), noinline)) void median_avx2(const float *tile, const std::int32_t *row,
                                                           float *out) {
  for (int h = 0; h < 2; h++) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 8 * h));
    const __m256i idx =
        _mm256_add_epi32(_mm256_slli_epi32(r, 4), _mm256_add_epi32(lane, _mm256_set1_epi32(8 * h)));
    const __m256 x = _mm256_i32gather_ps(tile, idx, 4);
    const __m256 y = _mm256_i32gather_ps(tile + W, idx, 4);
    _mm256_storeu_ps(out + 8 * h, _mm256_mul_ps(_mm256_add_ps(x, y), _mm256_set1_ps(0.5f)));
  }
}

// ---- AVX-512: one register of 16 columns per row ------------------------

#define SK_AVX512 __attribute__((target("avx512f")))

SK_AVX512 inline __mmask16 exact16(__m512 v) {
  const __m512i b = _mm512_castps_si512(v);
  const __m512i mag = _mm512_and_si512(b, _mm512_set1_epi32(0x7fffffff));
  const __mmask16 zero = _mm512_cmpeq_epi32_mask(b, _mm512_setzero_si512());
  const __mmask16 in = _mm512_mask_cmple_epi32_mask(_mm512_cmpgt_epi32_mask(mag, _mm512_set1_epi32(0x127fffff)),
                                                    mag, _mm512_set1_epi32(0x7149f2ca));
  return zero | in;
}

SK_AVX512 inline void exchange16(__m512 &a, __m512 &b) {
  const __m512 x = a;
  a = _mm512_min_ps(x, b);
  b = _mm512_max_ps(x, b);
}

template <std::size_t... S>
SK_AVX512 inline void sort16(__m512 *r, std::index_sequence<S...>) {
  constexpr Network<N> net{};
  (exchange16(r[net.lo[S]], r[net.hi[S]]), ...);
}

SK_AVX512 __attribute__((noinline)) unsigned sort_avx512(const float *src, long stride, float *tile) {
  __m512 r[N];
  __mmask16 ex = 0xffff;
  for (int i = 0; i < N; i++) {
    r[i] = _mm512_loadu_ps(src + i * stride);
    ex &= exact16(r[i]);
  }
  sort16(r, std::make_index_sequence<Network<N>::size>{});
  for (int i = 0; i < N; i++) _mm512_storeu_ps(tile + i * W, r[i]);
  return ex;
}

SK_AVX512 __attribute__((noinline)) void count_avx512(const float *tile, const float *lo, const float *hi,
                                                      std::int32_t *out) {
  __m512i a = _mm512_setzero_si512(), b = a;
  const __m512i one = _mm512_set1_epi32(1);
  const __m512 l = _mm512_loadu_ps(lo), u = _mm512_loadu_ps(hi);
  for (int r = 0; r < N; r++) {
    const __m512 v = _mm512_loadu_ps(tile + r * W);
    a = _mm512_mask_add_epi32(a, _mm512_cmp_ps_mask(v, l, _CMP_NGT_UQ), a, one);
    b = _mm512_mask_add_epi32(b, _mm512_cmp_ps_mask(v, u, _CMP_LT_OQ), b, one);
  }
  _mm512_storeu_si512(out, a);
  _mm512_storeu_si512(out + 16, b);
}

SK_AVX512 __attribute__((noinline)) void median_avx512(const float *tile, const std::int32_t *row, float *out) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i idx = _mm512_add_epi32(_mm512_slli_epi32(_mm512_loadu_si512(row), 4), lane);
  const __m512 x = _mm512_i32gather_ps(idx, tile, 4);
  const __m512 y = _mm512_i32gather_ps(idx, tile + W, 4);
  _mm512_storeu_ps(out, _mm512_mul_ps(_mm512_add_ps(x, y), _mm512_set1_ps(0.5f)));
}

// ---- the cases -----------------------------------------------------------

struct Data {
  std::vector<float> src, tile, lo, hi, med;
  std::vector<std::int32_t> counts, rows;
  Data()
      : src(N * W * kTiles),
        tile(src.size()),
        lo(W, 990.0f),
        hi(W, 1010.0f),
        med(W * kTiles),
        counts(2 * W * kTiles),
        rows(W) {
    std::uint32_t x = 20261221u;
    for (float &v : src) {
      x = x * 1664525u + 1013904223u;
      v = 1000.0f + static_cast<float>(x >> 8) * (20.0f / 16777216.0f);
    }
    for (int c = 0; c < W; c++) rows[c] = 6 + c % 3;
    tile = src;
  }
};

Data &data() {
  static Data d;
  return d;
}

// Time per tile of 16 columns (the per_tile counter, in seconds).
template <class F>
void per_tile(benchmark::State &state, F step) {
  Data &d = data();
  for (auto _ : state) {
    for (int t = 0; t < kTiles; t++) step(d, t);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTiles);
  state.counters["per_tile"] = benchmark::Counter(
      static_cast<double>(kTiles), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void sort_case(benchmark::State &state, bool wide) {
  per_tile(state, [wide](Data &d, int t) {
    const float *s = &d.src[static_cast<std::size_t>(t) * N * W];
    float *o = &d.tile[static_cast<std::size_t>(t) * N * W];
    benchmark::DoNotOptimize(wide ? sort_avx512(s, W, o) : sort_avx2(s, W, o));
  });
}

void count_case(benchmark::State &state, bool wide) {
  per_tile(state, [wide](Data &d, int t) {
    const float *s = &d.tile[static_cast<std::size_t>(t) * N * W];
    std::int32_t *o = &d.counts[static_cast<std::size_t>(t) * 2 * W];
    (wide ? count_avx512 : count_avx2)(s, d.lo.data(), d.hi.data(), o);
  });
}

void median_case(benchmark::State &state, bool wide) {
  per_tile(state, [wide](Data &d, int t) {
    const float *s = &d.tile[static_cast<std::size_t>(t) * N * W];
    (wide ? median_avx512 : median_avx2)(s, d.rows.data(), &d.med[static_cast<std::size_t>(t) * W]);
  });
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) {
    std::printf("avx512_probe: this processor has no AVX2; nothing to compare\n");
    return 0;
  }
  const bool wide = __builtin_cpu_supports("avx512f");
  const struct {
    const char *name;
    void (*fn)(benchmark::State &, bool);
  } cases[] = {{"sort", sort_case}, {"count", count_case}, {"median", median_case}};
  for (const auto &c : cases) {
    benchmark::RegisterBenchmark((std::string(c.name) + "/avx2").c_str(), c.fn, false);
    if (wide) benchmark::RegisterBenchmark((std::string(c.name) + "/avx512").c_str(), c.fn, true);
  }
  if (!wide) std::printf("avx512_probe: this processor has no AVX-512; only the AVX2 cases run\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
