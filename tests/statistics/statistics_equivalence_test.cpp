// The statistics routines and the median against their step-by-step
// references (statistics_reference.h) on many random stacks built to reach
// every path: columns that sort exactly and columns that do not (NaN,
// infinities, values beyond 1e30, -0, tiny values), ties, constant columns,
// deep columns above 64 and above a tile's depth, the column on which the
// plain narrowing repeats, masks with 0, 1 and 255 bytes, zero, negative and
// NaN variances, zero weights, negative scales. Outputs and masks must agree
// bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "kernel_paths.h"
#include "statistics_equivalence.h"
#include "statistics_reference.h"
#include "stats.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string show(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g (0x%08x)", x, b);
  return buf;
}

// A seeded source of choices for the generators of statistics_equivalence.h.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}

  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
  std::uint32_t raw() { return static_cast<std::uint32_t>(rng()); }

  std::vector<float> column(std::int32_t n) { return equivalence::draw_column(*this, n); }
  void shape(stats::Dims *dims, std::int32_t *dim, std::int32_t min_nmid = -1) {
    equivalence::draw_shape(*this, 4, min_nmid, dims, dim);
  }
  stats::ClipParams params() { return equivalence::draw_clip_params(*this); }
};

std::vector<float> stack_of(Gen &g, const stats::Dims &dims, std::int32_t dim) {
  return equivalence::draw_stack(g, dims, dim);
}

std::string describe(std::uint64_t seed, const stats::Dims &dims, std::int32_t dim) {
  std::string d = "seed " + std::to_string(seed) + ", dims (";
  for (std::size_t i = 0; i < dims.size(); i++) d += (i ? "," : "") + std::to_string(dims[i]);
  return d + "), dim " + std::to_string(dim);
}

void expect_same(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); i++)
    ASSERT_TRUE(same_bits(got[i], want[i]))
        << what << ", output " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
}

constexpr std::uint64_t kSeeds = 1500;

// The routines' sweeps run on each kernel path (kernel_paths.h), on the same
// inputs: the test's name ends in the path it ran.
using StatisticsEquivalenceOnPath = kernel_paths::OnPath;
INSTANTIATE_TEST_SUITE_P(Kernels, StatisticsEquivalenceOnPath,
                         ::testing::Values(kernel_paths::Path::avx2, kernel_paths::Path::baseline),
                         kernel_paths::PathName());

TEST_P(StatisticsEquivalenceOnPath, SigclipMatchesTheStepwiseReference) {
  for (std::uint64_t seed = 1; seed <= kSeeds; seed++) {
    Gen g(seed * 0x9e3779b97f4a7c15ULL);
    stats::Dims dims;
    std::int32_t dim;
    g.shape(&dims, &dim, 1);  // an empty axis ends the process here
    const std::vector<float> a = stack_of(g, dims, dim);
    const stats::ClipParams p = g.params();
    const reference::Split s(dims, dim);
    std::vector<float> got(static_cast<std::size_t>(s.nlo) * s.nhi, -7.0f), want(got);
    stats::call_sigclip(dims, dim, a, p, got);
    reference::sigclip_reference(dims, dim, a, p, want);
    expect_same(got, want, describe(seed, dims, dim));
  }
}

TEST_P(StatisticsEquivalenceOnPath, SigmaskMatchesTheStepwiseReference) {
  for (std::uint64_t seed = 1; seed <= kSeeds; seed++) {
    Gen g(seed * 0xbf58476d1ce4e5b9ULL);
    stats::Dims dims;
    std::int32_t dim;
    g.shape(&dims, &dim);
    const std::vector<float> a = stack_of(g, dims, dim);
    const stats::ClipParams p = g.params();
    const std::vector<unsigned char> mask = equivalence::draw_mask(g, a.size());
    const reference::Split s(dims, dim);
    std::vector<float> got(static_cast<std::size_t>(s.nlo) * s.nhi, -7.0f), want(got);
    std::vector<unsigned char> got_mask(mask), want_mask(mask);
    stats::call_sigmask(dims, dim, a, p, got, got_mask);
    reference::sigmask_reference(dims, dim, a, p, want, want_mask);
    const std::string what = describe(seed, dims, dim);
    expect_same(got, want, what);
    ASSERT_TRUE(got_mask == want_mask) << what << ": masks differ";
  }
}

TEST_P(StatisticsEquivalenceOnPath, SclipwgtMatchesTheStepwiseReference) {
  for (std::uint64_t seed = 1; seed <= kSeeds; seed++) {
    Gen g(seed * 0x94d049bb133111ebULL);
    stats::Dims dims;
    std::int32_t dim;
    g.shape(&dims, &dim);
    const std::vector<float> a = stack_of(g, dims, dim);
    const reference::Split s(dims, dim);
    std::vector<float> var(a.size());
    const int var_kind = g.pick(4);
    for (std::size_t i = 0; i < var.size(); i++) {
      float v = std::fabs(a[i]) / 1.5f + 7.0f;
      if (!(v > 0.0f) || std::isinf(v)) v = 1.0f;
      if (var_kind > 0 && g.pick(var_kind == 3 ? 2 : 8) == 0) {
        const float bad[] = {0.0f, -1.0f, kNaN, -0.0f, 1e-30f, kInf};
        v = bad[g.pick(6)];
      }
      var[i] = v;
    }
    std::vector<float> weight(static_cast<std::size_t>(s.nmid > 0 ? s.nmid : 1)), scale(weight.size());
    const int wk = g.pick(4), sk = g.pick(4);
    for (std::size_t i = 0; i < weight.size(); i++) {
      weight[i] = wk == 0   ? 1.0f
                  : wk == 1 ? 0.0f
                  : wk == 2 ? static_cast<float>(g.pick(3))
                            : 0.5f + static_cast<float>(g.uniform());
      scale[i] = sk == 0   ? 1.0f
                 : sk == 1 ? (g.pick(2) ? -1.0f : 1.0f)
                 : sk == 2 ? 2.0f
                           : static_cast<float>(g.uniform() * 3 - 0.5);
    }
    const float sigrejs[] = {3.0f, 1.0f, 0.0f, 1e30f, -1.0f, kNaN};
    const float sigrej = sigrejs[g.pick(6)];
    std::vector<float> got(static_cast<std::size_t>(s.nlo) * s.nhi, -7.0f), want(got), got_var(got), want_var(got);
    stats::call_sclipwgt(dims, dim, a, var, sigrej, got, got_var, weight, scale);
    reference::sclipwgt_reference(dims, dim, a, var, sigrej, want, want_var, weight, scale);
    const std::string what = describe(seed, dims, dim);
    expect_same(got, want, what + " (mean)");
    expect_same(got_var, want_var, what + " (variance)");
  }
}

// The median on vectors of every kind and of sizes around the selection's
// thresholds; the vector is left as it was.
TEST(StatisticsEquivalence, VectorMedianMatchesTwoStepwiseSelections) {
  using MedianFn = float(IDL_LONG, const float *);
  MedianFn *median = host::symbol<MedianFn>("vector_median");
  const std::int32_t sizes[] = {1, 2, 3, 4, 5, 15, 16, 63, 64, 65, 66, 127, 128, 129, 200, 256, 1000, 1001};
  for (std::uint64_t seed = 1; seed <= 3 * kSeeds; seed++) {
    Gen g(seed * 0x2545f4914f6cdd1dULL);
    const std::int32_t n = g.pick(3) ? sizes[g.pick(18)] : 1 + g.pick(300);
    // Mix two kinds in one vector now and then.
    std::vector<float> v = g.column(n);
    if (g.pick(4) == 0) {
      const std::vector<float> w = g.column(n);
      for (std::size_t i = 0; i < v.size(); i++)
        if (g.pick(8) == 0) v[i] = w[i];
    }
    const std::vector<float> before(v);
    const float got = median(n, v.data());
    const float want = reference::median_reference(n, v.data());
    ASSERT_TRUE(same_bits(got, want)) << "seed " << seed << ", n " << n << ": got " << show(got) << ", want "
                                      << show(want);
    ASSERT_EQ(0, std::memcmp(v.data(), before.data(), v.size() * sizeof(float))) << "seed " << seed;
  }
}

// The generators of the fuzz targets, from fixed seeds, through the
// library's exported symbols; depth > 0 fixes the depth of the columns.
template <class Case>
void sweep(const char *name, equivalence::EntryPoint literal, std::uint64_t seeds, std::int32_t depth = 0) {
  const equivalence::EntryPoint library = host::symbol<IDL_LONG(int, void **)>(name);
  for (std::uint64_t seed = 1; seed <= seeds; seed++) {
    equivalence::Draw d(seed);
    const Case c = Case::draw(d, seed % 8 == 0 ? 4 : 1, depth);
    const std::string diff = c.compare(library, literal);
    ASSERT_EQ("", diff) << name << ", seed " << seed << ", depth " << depth;
  }
}

TEST_P(StatisticsEquivalenceOnPath, FuzzGeneratorsFromSeeds) {
  sweep<equivalence::SigclipCase>("arrmedsigclip", reference::arrmedsigclip, kSeeds);
  sweep<equivalence::SigmaskCase>("arrmedsigmask", reference::arrmedsigmask, kSeeds);
  sweep<equivalence::SclipwgtCase>("arrmedsclipwgt", reference::arrmedsclipwgt, kSeeds);
}

TEST(StatisticsEquivalence, MedianFuzzGeneratorFromSeeds) {
  using MedianFn = float(IDL_LONG, const float *);
  MedianFn *median = host::symbol<MedianFn>("vector_median");
  for (std::uint64_t seed = 1; seed <= kSeeds; seed++) {
    equivalence::Draw d(seed);
    const equivalence::MedianCase c = equivalence::MedianCase::draw(d, seed % 8 == 0 ? 4 : 1);
    ASSERT_EQ("", c.compare(median, reference::vector_median)) << "vector_median, seed " << seed;
  }
}

// Columns of the depths around which the sort of deep columns changes form
// (a table of steps up to 256, then runs of rows merged at the powers of
// two, single columns past 16384), a full tile and partial ones among them,
// on each kernel path.
TEST_P(StatisticsEquivalenceOnPath, DeepColumnsAroundTheChangesOfTheSort) {
  for (std::int32_t depth : {255, 256, 257, 300, 511, 512, 513, 1024, 1025, 2048, 4097, 16384, 16385}) {
    const std::uint64_t seeds = depth > 4096 ? 3 : 12;
    sweep<equivalence::SigclipCase>("arrmedsigclip", reference::arrmedsigclip, seeds, depth);
    sweep<equivalence::SigmaskCase>("arrmedsigmask", reference::arrmedsigmask, seeds, depth);
    sweep<equivalence::SclipwgtCase>("arrmedsclipwgt", reference::arrmedsclipwgt, seeds, depth);
  }
}

// Even counts whose two middle values straddle -0 and +0, and a run of 65 or
// more -0 values, whose range mean the selection forms as +0.
TEST(StatisticsEquivalence, SignedZerosInTheMiddle) {
  using MedianFn = float(IDL_LONG, const float *);
  MedianFn *median = host::symbol<MedianFn>("vector_median");
  for (std::int32_t n : {2, 4, 64, 65, 66, 100, 130, 131}) {
    for (int pattern = 0; pattern < 4; pattern++) {
      std::vector<float> v(static_cast<std::size_t>(n));
      for (std::int32_t i = 0; i < n; i++)
        v[i] = pattern == 0   ? -0.0f
               : pattern == 1 ? (i % 2 ? -0.0f : 0.0f)
               : pattern == 2 ? (i < n / 2 ? -0.0f : 0.0f)
                              : (i < n / 2 ? 0.0f : -0.0f);
      const float got = median(n, v.data());
      const float want = reference::median_reference(n, v.data());
      EXPECT_TRUE(same_bits(got, want))
          << "n " << n << ", pattern " << pattern << ": got " << show(got) << ", want " << show(want);
    }
    // The same columns through the clipped median, one column of depth n.
    std::vector<float> col(static_cast<std::size_t>(n), -0.0f);
    const stats::ClipParams p{3.0f, 3.0f, 10, 1.0f, 1.0f};
    std::vector<float> got(1), want(1);
    stats::call_sigclip({n}, 1, col, p, got);
    reference::sigclip_reference({n}, 1, col, p, want);
    EXPECT_TRUE(same_bits(got[0], want[0])) << "sigclip, n " << n << ": got " << show(got[0]);
  }
}

// Columns of +0 with a few tiny values whose single-precision sum is a tiny
// negative number: the selection's range mean is then -0, and it can be the
// value the selection returns for a rank that holds +0. Such columns must
// take the stepwise path.
TEST(StatisticsEquivalence, TinySumsMakeANegativeZeroMean) {
  using MedianFn = float(IDL_LONG, const float *);
  MedianFn *median = host::symbol<MedianFn>("vector_median");
  const float a = 0x1p-126f, b = -(0x1p-126f + 0x1p-149f);
  int mismatches_of_plain_sort = 0;
  for (std::uint64_t seed = 1; seed <= 300; seed++) {
    Gen g(seed);
    const std::int32_t n = 65 + g.pick(200);
    std::vector<float> v(static_cast<std::size_t>(n), 0.0f);
    const int pairs = 1 + g.pick(3);
    for (int k = 0; k < pairs; k++) {
      v[static_cast<std::size_t>(g.pick(n))] = a;
      v[static_cast<std::size_t>(g.pick(n))] = b;
    }
    if (g.pick(2)) v[static_cast<std::size_t>(g.pick(n))] = 0x1p-140f * static_cast<float>(g.pick(5) - 2);
    const float got = median(n, v.data());
    const float want = reference::median_reference(n, v.data());
    ASSERT_TRUE(same_bits(got, want)) << "seed " << seed << ", n " << n << ": got " << show(got) << ", want "
                                      << show(want);
    if (std::signbit(want) && want == 0.0f) mismatches_of_plain_sort++;
    const stats::ClipParams p{3.0f, 3.0f, 10, 1.0f, 1.0f};
    std::vector<float> out(1), ref(1);
    stats::call_sigclip({n}, 1, v, p, out);
    reference::sigclip_reference({n}, 1, v, p, ref);
    ASSERT_TRUE(same_bits(out[0], ref[0])) << "sigclip, seed " << seed << ": got " << show(out[0]);
  }
  // The family does reach the case (the plain sorted middle would be +0).
  EXPECT_GT(mismatches_of_plain_sort, 0);
}

}  // namespace

namespace {

// Every tile depth the kernels treat apart (each register network up to 16
// rows, the memory network above), on full and partial tiles of neighbouring
// columns and on tiles whose columns are not neighbours (the axis in the
// middle), columns of every kind, all three routines on each path.
TEST_P(StatisticsEquivalenceOnPath, EveryTileDepth) {
  std::vector<std::int32_t> depths;
  for (std::int32_t n = 1; n <= 40; n++) depths.push_back(n);
  for (std::int32_t n : {63, 64, 65, 127, 128, 129, 200, 255, 256}) depths.push_back(n);
  for (std::int32_t nmid : depths) {
    for (int layout = 0; layout < 2; layout++) {
      Gen g(0x5eed0000u + static_cast<std::uint64_t>(nmid) * 2 + layout);
      // 53 neighbouring columns (three full tiles and a partial one), or
      // 7 x 9 columns with the axis between them.
      const stats::Dims dims = layout == 0 ? stats::Dims{53, nmid} : stats::Dims{7, nmid, 9};
      const std::int32_t dim = 2;
      const std::vector<float> a = stack_of(g, dims, dim);
      const reference::Split s(dims, dim);
      const std::size_t nout = static_cast<std::size_t>(s.nlo) * s.nhi;
      const std::string what = "depth " + std::to_string(nmid) + ", layout " + std::to_string(layout);
      for (int k = 0; k < 3; k++) {
        const stats::ClipParams p = k == 0 ? stats::ClipParams{3.0f, 3.0f, 10, 1.5f, 4.0f} : g.params();
        std::vector<float> got(nout, -7.0f), want(got);
        stats::call_sigclip(dims, dim, a, p, got);
        reference::sigclip_reference(dims, dim, a, p, want);
        expect_same(got, want, what + " (arrmedsigclip)");
        const std::vector<unsigned char> mask = equivalence::draw_mask(g, a.size());
        std::vector<unsigned char> got_mask(mask), want_mask(mask);
        stats::call_sigmask(dims, dim, a, p, got, got_mask);
        reference::sigmask_reference(dims, dim, a, p, want, want_mask);
        expect_same(got, want, what + " (arrmedsigmask)");
        ASSERT_TRUE(got_mask == want_mask) << what << ": masks differ";
      }
      std::vector<float> var(a.size()), weight(static_cast<std::size_t>(nmid)), scale(weight.size());
      for (std::size_t i = 0; i < var.size(); i++) {
        var[i] = g.pick(10) == 0 ? (g.pick(2) ? 0.0f : kNaN) : 1.0f + static_cast<float>(g.uniform()) * 50.0f;
      }
      for (std::size_t i = 0; i < weight.size(); i++) {
        weight[i] = 0.5f + static_cast<float>(g.uniform());
        scale[i] = g.pick(8) == 0 ? -1.0f : 1.0f + static_cast<float>(g.uniform());
      }
      for (float sigrej : {3.0f, 1.0f}) {
        std::vector<float> got(nout, -7.0f), want(got), got_var(got), want_var(got);
        stats::call_sclipwgt(dims, dim, a, var, sigrej, got, got_var, weight, scale);
        reference::sclipwgt_reference(dims, dim, a, var, sigrej, want, want_var, weight, scale);
        expect_same(got, want, what + " (arrmedsclipwgt mean)");
        expect_same(got_var, want_var, what + " (arrmedsclipwgt variance)");
      }
    }
  }
}

}  // namespace

namespace {

// `a` copied into `room` so that it begins `offset` values past a 64-byte
// boundary; returns where it begins.
float *placed(std::vector<float> &room, const std::vector<float> &a, int offset) {
  room.assign(a.size() + 32, 0.0f);
  const std::size_t past = reinterpret_cast<std::uintptr_t>(room.data()) % 64 / sizeof(float);
  float *at = room.data() + (16 - past) % 16 + offset;
  std::copy(a.begin(), a.end(), at);
  return at;
}

// Rows of many neighbouring columns are cut into tiles on the input's cache
// lines, a partial tile at each end of a row, so that where a tile begins
// depends on where the array does. Each routine on each path, the stack at
// every offset from a 64-byte boundary, rows shorter than, as long as and
// longer than those so cut (with rows beginning at other offsets of a line
// from each other), columns of every kind, a mask with a byte set here and
// there.
TEST_P(StatisticsEquivalenceOnPath, TilesOnTheInputsCacheLines) {
  const stats::Dims shapes[] = {{255, 15, 2}, {256, 15, 1}, {300, 15, 3}, {259, 5, 2}, {290, 40, 2}};
  std::uint64_t seed = 0x11e5;
  for (const stats::Dims &dims : shapes) {
    const std::uint64_t this_seed = seed++;
    Gen g(this_seed);
    const std::int32_t dim = 2, nmid = dims[1];
    const std::vector<float> a = stack_of(g, dims, dim);
    // a few bytes set, so that of neighbouring tiles some have none
    std::vector<unsigned char> mask(a.size(), 0);
    for (std::size_t i = 0; i < mask.size(); i++) mask[i] = g.pick(300) == 0 ? 1 : 0;
    std::vector<float> var(a.size()), weight(static_cast<std::size_t>(nmid)), scale(weight.size());
    for (float &v : var) v = g.pick(10) == 0 ? 0.0f : 1.0f + static_cast<float>(g.uniform()) * 50.0f;
    for (std::size_t i = 0; i < weight.size(); i++) {
      weight[i] = 0.5f + static_cast<float>(g.uniform());
      scale[i] = 1.0f + static_cast<float>(g.uniform());
    }
    const stats::ClipParams p{3.0f, 3.0f, 10, 1.5f, 4.0f};
    const reference::Split s(dims, dim);
    const std::size_t nout = static_cast<std::size_t>(s.nlo) * s.nhi;
    std::vector<float> clip_want(nout), mask_want(nout), mean_want(nout), var_want(nout);
    std::vector<unsigned char> marked_want(mask);
    reference::sigclip_reference(dims, dim, a, p, clip_want);
    reference::sigmask_reference(dims, dim, a, p, mask_want, marked_want);
    reference::sclipwgt_reference(dims, dim, a, var, 3.0f, mean_want, var_want, weight, scale);
    std::vector<float> room, var_room;
    for (int offset = 0; offset < 16; offset++) {
      const std::string what = describe(this_seed, dims, dim) + ", offset " + std::to_string(offset);
      float *at = placed(room, a, offset);
      float *var_at = placed(var_room, var, offset);
      std::vector<float> got(nout, -7.0f), got_var(nout, -7.0f);
      std::vector<unsigned char> marked(mask);
      host::Frame f1;
      f1.scalar(IDL_LONG{3}).array(dims).array(at).scalar(IDL_LONG{dim}).scalar(p.sigrejlo).scalar(p.sigrejhi);
      f1.scalar(p.maxiter).scalar(p.gain).scalar(p.rn).array(got);
      host::call("arrmedsigclip", f1);
      expect_same(got, clip_want, what + " (arrmedsigclip)");
      host::Frame f2;
      f2.scalar(IDL_LONG{3}).array(dims).array(at).scalar(IDL_LONG{dim}).scalar(p.sigrejlo).scalar(p.sigrejhi);
      f2.scalar(p.maxiter).scalar(p.gain).scalar(p.rn).array(got).array(marked);
      host::call("arrmedsigmask", f2);
      expect_same(got, mask_want, what + " (arrmedsigmask)");
      ASSERT_TRUE(marked == marked_want) << what << ": masks differ";
      host::Frame f3;
      f3.scalar(IDL_LONG{3}).array(dims).array(at).array(var_at).scalar(IDL_LONG{dim}).scalar(3.0f);
      f3.array(got).array(got_var).array(weight).array(scale);
      host::call("arrmedsclipwgt", f3);
      expect_same(got, mean_want, what + " (arrmedsclipwgt mean)");
      expect_same(got_var, var_want, what + " (arrmedsclipwgt variance)");
    }
  }
}

}  // namespace
