// The statistics routines and the median against their step-by-step
// references (statistics_reference.h) on many random stacks built to reach
// every path: columns that sort exactly and columns that do not (NaN,
// infinities, values beyond 1e30, -0, tiny values), ties, constant columns,
// deep columns above 64 and above a tile's depth, the column on which the
// plain narrowing repeats, masks with 0, 1 and 255 bytes, zero, negative and
// NaN variances, zero weights, negative scales. Outputs and masks must agree
// bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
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

// Random columns of many kinds.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}

  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
  float normal(float mean, float sd) { return std::normal_distribution<float>(mean, sd)(rng); }

  float special() {
    const float v[] = {kNaN, kInf, -kInf, 2e30f, -2e30f, 1e30f, -1e30f, -0.0f, 0.0f, 1e-40f, -1e-40f,
                       0x1p-90f, -0x1p-90f, std::nextafter(0x1p-90f, 0.0f), 0x1p-100f, -0x1p-149f};
    return v[pick(sizeof v / sizeof v[0])];
  }

  std::vector<float> column(std::int32_t n) {
    std::vector<float> c(static_cast<std::size_t>(n));
    const int kind = pick(11);
    const float level = kind % 2 ? 1000.0f : normal(0.0f, 50.0f);
    switch (kind) {
      case 0:
      case 1:  // noise around a level, a few outliers
        for (float &x : c) {
          x = normal(level, 25.0f);
          if (uniform() < 0.05) x += 500.0f + 20000.0f * static_cast<float>(uniform());
        }
        break;
      case 2:  // heavy ties on a few small integers, +0 among them
        for (float &x : c) x = static_cast<float>(pick(5) - 2);
        break;
      case 3: {  // constant column
        const float v = pick(4) == 0 ? special() : normal(level, 10.0f);
        for (float &x : c) x = v;
        break;
      }
      case 4:  // -0 and +0 mixed with ties (or -0 only)
        for (float &x : c) x = pick(3) == 0 ? static_cast<float>(pick(3) - 1) : (pick(2) ? -0.0f : 0.0f);
        if (pick(3) == 0)
          for (float &x : c) x = -0.0f;
        break;
      case 5:  // noise with special values sprinkled in
        for (float &x : c) x = pick(6) == 0 ? special() : normal(level, 5.0f);
        break;
      case 6:  // the column on which the plain narrowing repeats
        c = stats::repeating_column(n);
        if (pick(2))
          for (float &x : c) x = x * 3.0f;
        break;
      case 7:  // tiny magnitudes around the bound of the exact sort, and +0
        for (float &x : c) {
          const float t[] = {0x1p-90f, 0x1p-89f, -0x1p-90f, 0.0f, 0x1.8p-90f, std::nextafter(0x1p-90f, 0.0f)};
          x = t[pick(pick(8) == 0 ? 6 : 5)];
        }
        break;
      case 8:  // near-equal values a few float steps apart (the clamp)
        for (float &x : c) {
          float v = 0.1f;
          for (int k = pick(4); k > 0; k--) v = std::nextafter(v, 1.0f);
          x = v;
        }
        break;
      case 9:  // values close to 1e30
        for (float &x : c) {
          x = 1e30f;
          for (int k = pick(4); k > 0; k--) x = std::nextafter(x, pick(3) ? 0.0f : kInf);
          if (pick(2)) x = -x;
        }
        break;
      default:  // random bit patterns
        for (float &x : c) {
          const std::uint32_t b = static_cast<std::uint32_t>(rng());
          std::memcpy(&x, &b, sizeof x);
        }
        break;
    }
    return c;
  }

  // A shape with between 1 and 3 dimensions and the collapsed axis, such
  // that there are a few columns of depth nmid.
  void shape(stats::Dims *dims, std::int32_t *dim) {
    const int depth_kind = pick(10);
    std::int32_t nmid;
    if (depth_kind < 5) nmid = 1 + pick(20);
    else if (depth_kind < 8) nmid = 60 + pick(10);
    else if (depth_kind < 9) nmid = 250 + pick(12);
    else nmid = 1 + pick(400);
    const int ndim = 1 + pick(3);
    *dim = 1 + pick(ndim);
    dims->assign(static_cast<std::size_t>(ndim), 1);
    for (int i = 0; i < ndim; i++) (*dims)[i] = i + 1 == *dim ? nmid : 1 + pick(nmid > 100 ? 5 : 21);
  }

  stats::ClipParams params() {
    const float sig[] = {3.0f, 3.0f, 1.0f, 0.5f, 2.5f, 0.0f, 1e30f, -1.0f, kNaN};
    const std::int32_t iters[] = {10, 10, 1, 2, 3, 0, -1, 50};
    const float gains[] = {1.0f, 1.5f, 1.5f, 0.0f, -1.0f, kNaN, 1e-3f};
    const float rns[] = {0.0f, 1.0f, 4.0f, 100.0f};
    const float lo = sig[pick(9)];
    const float hi = pick(3) ? lo : sig[pick(9)];
    return stats::ClipParams{lo, hi, iters[pick(8)], gains[pick(7)], rns[pick(4)]};
  }
};

// Fills the array column by column, each column of its own kind.
std::vector<float> stack_of(Gen &g, const stats::Dims &dims, std::int32_t dim) {
  const reference::Split s(dims, dim);
  std::vector<float> a(static_cast<std::size_t>(s.nlo) * s.nmid * s.nhi);
  for (std::int32_t ilo = 0; ilo < s.nlo; ilo++)
    for (std::int32_t ihi = 0; ihi < s.nhi; ihi++) {
      const std::vector<float> c = g.column(s.nmid);
      for (std::int32_t imid = 0; imid < s.nmid; imid++) a[s.in(ilo, imid, ihi)] = c[imid];
    }
  return a;
}

std::string describe(std::uint64_t seed, const stats::Dims &dims, std::int32_t dim) {
  std::string d = "seed " + std::to_string(seed) + ", dims (";
  for (std::size_t i = 0; i < dims.size(); i++) d += (i ? "," : "") + std::to_string(dims[i]);
  return d + "), dim " + std::to_string(dim);
}

void expect_same(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); i++)
    ASSERT_TRUE(same_bits(got[i], want[i])) << what << ", output " << i << ": got " << show(got[i]) << ", want "
                                            << show(want[i]);
}

constexpr std::uint64_t kSeeds = 400;

TEST(StatisticsEquivalence, SigclipMatchesTheStepwiseReference) {
  for (std::uint64_t seed = 1; seed <= kSeeds; seed++) {
    Gen g(seed * 0x9e3779b97f4a7c15ULL);
    stats::Dims dims;
    std::int32_t dim;
    g.shape(&dims, &dim);
    const std::vector<float> a = stack_of(g, dims, dim);
    const stats::ClipParams p = g.params();
    const reference::Split s(dims, dim);
    std::vector<float> got(static_cast<std::size_t>(s.nlo) * s.nhi, -7.0f), want(got);
    stats::call_sigclip(dims, dim, a, p, got);
    reference::sigclip_reference(dims, dim, a, p, want);
    expect_same(got, want, describe(seed, dims, dim));
  }
}

TEST(StatisticsEquivalence, SigmaskMatchesTheStepwiseReference) {
  for (std::uint64_t seed = 1; seed <= kSeeds; seed++) {
    Gen g(seed * 0xbf58476d1ce4e5b9ULL);
    stats::Dims dims;
    std::int32_t dim;
    g.shape(&dims, &dim);
    const std::vector<float> a = stack_of(g, dims, dim);
    const stats::ClipParams p = g.params();
    // Masks: mostly good, some 1 and 255 and other bytes; per stack a
    // density from nothing masked to nearly everything.
    const double density = g.pick(4) == 0 ? 0.0 : g.uniform() * (g.pick(3) ? 0.3 : 1.0);
    std::vector<unsigned char> mask(a.size());
    for (unsigned char &m : mask) {
      if (g.uniform() >= density) continue;
      const unsigned char bytes[] = {1, 255, 2, 128};
      m = bytes[g.pick(4)];
    }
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

TEST(StatisticsEquivalence, SclipwgtMatchesTheStepwiseReference) {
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
    std::vector<float> weight(static_cast<std::size_t>(s.nmid)), scale(weight.size());
    const int wk = g.pick(4), sk = g.pick(4);
    for (std::size_t i = 0; i < weight.size(); i++) {
      weight[i] = wk == 0 ? 1.0f : wk == 1 ? 0.0f : wk == 2 ? static_cast<float>(g.pick(3)) : 0.5f + static_cast<float>(g.uniform());
      scale[i] = sk == 0 ? 1.0f : sk == 1 ? (g.pick(2) ? -1.0f : 1.0f) : sk == 2 ? 2.0f : static_cast<float>(g.uniform() * 3 - 0.5);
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

// Even counts whose two middle values straddle -0 and +0, and a run of 65 or
// more -0 values, whose range mean the selection forms as +0.
TEST(StatisticsEquivalence, SignedZerosInTheMiddle) {
  using MedianFn = float(IDL_LONG, const float *);
  MedianFn *median = host::symbol<MedianFn>("vector_median");
  for (std::int32_t n : {2, 4, 64, 65, 66, 100, 130, 131}) {
    for (int pattern = 0; pattern < 4; pattern++) {
      std::vector<float> v(static_cast<std::size_t>(n));
      for (std::int32_t i = 0; i < n; i++)
        v[i] = pattern == 0 ? -0.0f : pattern == 1 ? (i % 2 ? -0.0f : 0.0f) : pattern == 2 ? (i < n / 2 ? -0.0f : 0.0f) : (i < n / 2 ? 0.0f : -0.0f);
      const float got = median(n, v.data());
      const float want = reference::median_reference(n, v.data());
      EXPECT_TRUE(same_bits(got, want)) << "n " << n << ", pattern " << pattern << ": got " << show(got)
                                        << ", want " << show(want);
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
