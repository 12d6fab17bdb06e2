// Selection and median through the exported symbols: shell, selip and
// vector_median, checked against hand-worked cases, a sort-based oracle on
// random arrays, and the plain step-by-step reference.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "selip_reference.h"

namespace {

using ShellFn = void(unsigned long, float *);
using SelipFn = float(unsigned long, unsigned long, const float *);
using MedianFn = float(IDL_LONG, const float *);

// Each helper looks its symbol up by name and casts it to the alias above, so the compiler cannot
// check the signature; the alias has to match the exported function.
ShellFn *lib_shell() { return host::symbol<ShellFn>("shell"); }
SelipFn *lib_selip() { return host::symbol<SelipFn>("selip"); }
MedianFn *lib_median() { return host::symbol<MedianFn>("vector_median"); }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// NaNs compare equal whatever their payload, while -0 and +0 differ. The shell tests rely on the
// latter to see the order in which equal zeros end up.
bool same_bits(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Nine significant digits tell any two floats apart, and the hex pattern also shows NaN payloads,
// so a one-ulp mismatch is readable in a failure message.
std::string bits(float x) {
  char buf[64];
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  std::snprintf(buf, sizeof buf, "%.9g (0x%08x)", x, b);
  return buf;
}

// selip on a zero-based vector through a unit-offset view.
float selip_of(unsigned long k, const std::vector<float> &v) { return lib_selip()(k, v.size(), v.data() - 1); }

// Oracle: the k-th smallest of the values within [-1e30, 1e30], or NaN.
float kth_in_range(unsigned long k, const std::vector<float> &v) {
  // NaN fails both comparisons and is dropped with the infinities, while -1e30 and 1e30 themselves
  // are kept. Ranks start at 1, so k = 0 must not be passed: it would get past the size test and
  // index before the start.
  std::vector<float> in;
  for (float x : v)
    if (x >= -1e30f && x <= 1e30f) in.push_back(x);
  if (in.size() < k) return kNaN;
  std::sort(in.begin(), in.end());
  return in[k - 1];
}

// At most one of the loops runs, depending on the sign of steps. Positive steps go towards
// +infinity and negative ones towards -infinity whatever the sign of x, so nudged(-1, 1) is closer
// to zero.
float nudged(float x, int steps) {
  for (; steps > 0; steps--) x = std::nextafter(x, kInf);
  for (; steps < 0; steps++) x = std::nextafter(x, -kInf);
  return x;
}

// ---- shell ----------------------------------------------------------------

struct ShellCase {
  const char *what;
  std::vector<float> in, out;
};

void PrintTo(const ShellCase &c, std::ostream *os) { *os << c.what; }

class Shell : public testing::TestWithParam<ShellCase> {};

TEST_P(Shell, SortsAscendingWithTheStrictComparison) {
  const ShellCase &c = GetParam();
  // Element 0 is a sentinel the sort must never touch.
  std::vector<float> a = {-7.0f};
  // The sort works on elements 1 to n, so the count passed below is c.in.size(), one less than
  // a.size().
  a.insert(a.end(), c.in.begin(), c.in.end());
  lib_shell()(c.in.size(), a.data());
  EXPECT_TRUE(same_bits(a[0], -7.0f)) << "a[0] was written";
  ASSERT_EQ(a.size(), c.out.size() + 1);
  for (std::size_t i = 0; i < c.out.size(); i++)
    EXPECT_TRUE(same_bits(a[i + 1], c.out[i])) << c.what << ": a[" << i + 1 << "] = " << bits(a[i + 1]);
}

// In the n = 5 case the increment-4 pass compares only 5 with 1 and swaps them, giving 1, NaN, 3,
// 2, 5. The increment-1 pass then moves 2 ahead of 3 and stops at the NaN, giving 1, NaN, 2, 3, 5.
// At n = 4 no such long step exists, so the 4 stays in front of the NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shell,
    testing::Values(ShellCase{"n = 0", {}, {}}, ShellCase{"n = 1", {3}, {3}}, ShellCase{"n = 2", {2, 1}, {1, 2}},
                    ShellCase{"n = 3", {3, 1, 2}, {1, 2, 3}},
                    ShellCase{
                        "equal values: -0 and +0 keep their order", {0.0f, -0.0f, -1.0f}, {-1.0f, 0.0f, -0.0f}},
                    ShellCase{"-0 then +0 stays", {-0.0f, 0.0f}, {-0.0f, 0.0f}},
                    // NaN is never greater and nothing is greater than NaN:
                    // it stops every shift that reaches it.
                    ShellCase{"NaN stops the insertion", {kNaN, 2, 1}, {kNaN, 1, 2}},
                    ShellCase{"n = 4: only the increment-1 pass moves", {4, kNaN, 2, 1}, {4, kNaN, 1, 2}},
                    // With n = 5 the increment-4 pass first moves 1 to the
                    // front past the NaN; plain insertion would give 5, NaN, 1, 2, 3.
                    ShellCase{"n = 5: increments 4 then 1", {5, kNaN, 3, 2, 1}, {1, kNaN, 2, 3, 5}},
                    ShellCase{"infinities", {kInf, -kInf, 0, 2e30f}, {-kInf, 0, 2e30f, kInf}}));

TEST(ShellRandom, MatchesThePlainSortIncludingNaNPlacement) {
  // Where NaNs end up depends on every increment and on the strict
  // comparison, so this pins the increment sequence on many sizes.
  std::mt19937 rng(12345);
  // Every size from 0 to 130 is tried, then every seventh up to 396.
  for (unsigned long n = 0; n <= 400; n += (n < 130 ? 1 : 7)) {
    for (int rep = 0; rep < 3; rep++) {
      std::vector<float> a(n + 1);
      std::uniform_int_distribution<int> val(-20, 20), pick(0, 9);
      for (unsigned long i = 1; i <= n; i++) {
        // About a tenth of the elements are NaN and a tenth -0; the rest are small integers with
        // many ties. A -0 tied with a +0 exposes a difference in the order of equal values that
        // plain numbers would hide.
        int p = pick(rng);
        a[i] = p == 0 ? kNaN : p == 1 ? -0.0f : static_cast<float>(val(rng));
      }
      std::vector<float> want = a;
      reference::shell_reference(n, want.data());
      lib_shell()(n, a.data());
      for (unsigned long i = 1; i <= n; i++)
        ASSERT_TRUE(same_bits(a[i], want[i])) << "n = " << n << ", a[" << i << "] = " << bits(a[i]);
      if (rep == 0 && n > 1) {
        // Without NaN the result is ascending.
        std::vector<float> b(n + 1);
        // These values come from val alone, which yields no NaN. That matters because is_sorted
        // needs a consistent ordering, which NaN would break.
        for (unsigned long i = 1; i <= n; i++) b[i] = static_cast<float>(val(rng));
        lib_shell()(n, b.data());
        ASSERT_TRUE(std::is_sorted(b.begin() + 1, b.end())) << "n = " << n;
      }
    }
  }
}

// ---- selip ----------------------------------------------------------------

struct SelipCase {
  const char *what;
  std::vector<float> arr;
  // The rank counts from 1, and ties take up separate ranks: in 5 5 1, ranks 2 and 3 are both 5.
  unsigned long k;
  float want;
};

void PrintTo(const SelipCase &c, std::ostream *os) { *os << c.what; }

class SelipWorked : public testing::TestWithParam<SelipCase> {};

TEST_P(SelipWorked, ReturnsTheKthSmallestInRange) {
  const SelipCase &c = GetParam();
  const std::vector<float> before = c.arr;
  const float got = selip_of(c.k, c.arr);
  EXPECT_TRUE(same_bits(got, c.want)) << c.what << ": got " << bits(got) << ", want " << bits(c.want);
  // Comparing bytes shows that the input was not reordered or changed, and works for arrays
  // holding NaN, where comparing with == would fail.
  EXPECT_EQ(std::memcmp(before.data(), c.arr.data(), before.size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelipWorked,
    testing::Values(
        SelipCase{"n = 1", {4.5f}, 1, 4.5f}, SelipCase{"3 1 2, k = 1", {3, 1, 2}, 1, 1},
        SelipCase{"3 1 2, k = 2", {3, 1, 2}, 2, 2}, SelipCase{"3 1 2, k = 3", {3, 1, 2}, 3, 3},
        SelipCase{"5 5 1, k = 2", {5, 5, 1}, 2, 5}, SelipCase{"5 5 1, k = 3", {5, 5, 1}, 3, 5},
        SelipCase{"200 equal values", std::vector<float>(200, 0.3f), 117, 0.3f},
        SelipCase{"-1e30 counts as in range", std::vector<float>(100, -1e30f), 50, -1e30f},
        SelipCase{"1e30 counts as in range", {1e30f, 1e30f, 2}, 3, 1e30f},
        SelipCase{"NaN, infinities and 2e30 take no part", {kNaN, kInf, 7, -kInf, 2e30f, -2e30f, 3}, 2, 7},
        SelipCase{"fewer than k values in range: NaN", {kNaN, 1, kInf}, 2, kNaN},
        SelipCase{"no value in range: NaN", {kNaN, kNaN, kNaN}, 1, kNaN},
        SelipCase{"over 64 values with too few in range: NaN", std::vector<float>(300, kInf), 1, kNaN}));

// Random arrays with many ties and some values out of range, on both paths
// (at most 64 values in range: one sort; more: the splitting passes).
TEST(SelipRandom, MatchesSortingAFilteredCopy) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> size(1, 1000), kind(0, 4), pct(0, 99);
  int checked = 0;
  for (int rep = 0; rep < 1500; rep++) {
    // The first 200 arrays run through sizes 1 to 100 twice, so both sides of the 64-value limit
    // are covered whatever the generator yields; later ones have up to 1000 elements.
    const unsigned long n =
        rep < 200 ? static_cast<unsigned long>(rep % 100 + 1) : static_cast<unsigned long>(size(rng));
    std::vector<float> v(n);
    const int how = kind(rng);
    const int levels = 1 + pct(rng) % 12;
    const float base = std::uniform_real_distribution<float>(-1e3f, 1e3f)(rng);
    const int outside = pct(rng) < 30 ? pct(rng) % 20 : 0;  // percent out of range
    for (float &x : v) {
      switch (how) {
        case 0:
          x = static_cast<float>(std::uniform_int_distribution<int>(0, levels)(rng));
          break;
        case 1:
          // Values only a few ulps apart leave little room between the bounds of a narrowing
          // range, where a rounded mean matters most.
          x = nudged(base, std::uniform_int_distribution<int>(-levels, levels)(rng));
          break;
        case 2:
          x = std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng);
          break;
        case 3:
          // The largest magnitude is 2^99, about 6.3e29, which is still within 1e30; an exponent
          // of 100 would put values out of range.
          x = std::ldexp(1.0f, std::uniform_int_distribution<int>(-120, 99)(rng)) * (pct(rng) < 50 ? -1.0f : 1.0f);
          break;
        default:
          x = pct(rng) < 80 ? base : static_cast<float>(pct(rng) % 3);
          break;
      }
      if (pct(rng) < outside) {
        // The last two entries are the limits themselves and still count as in range, so in_range
        // below is counted from the data and not derived from the percentage.
        const float odd[] = {kNaN, kInf, -kInf, 2e30f, -1.5e30f, 1e30f, -1e30f};
        x = odd[pct(rng) % 7];
      }
    }
    const std::vector<float> before = v;
    unsigned long in_range = 0;
    for (float x : v) in_range += (x >= -1e30f && x <= 1e30f);
    // The last rank is random: its quotient is at most n - 1, so adding 1 keeps it within 1 to n.
    std::vector<unsigned long> ks = {1, n, (n + 1) / 2, 1 + static_cast<unsigned long>(pct(rng)) * n / 100};
    if (in_range < n) ks.push_back(in_range + 1);  // too few in range
    for (unsigned long k : ks) {
      // A rank outside 1 to n makes selip end the process, which would take the whole test run
      // down with it.
      if (k < 1 || k > n) continue;
      const float got = selip_of(k, v);
      const float want = kth_in_range(k, v);
      ASSERT_TRUE(same_bits(got, want))
          << "n = " << n << ", k = " << k << ", kind " << how << ": got " << bits(got) << ", want " << bits(want);
      const float lit = reference::selip_reference(k, n, v.data() - 1);
      ASSERT_TRUE(same_bits(got, lit)) << "differs from the step-by-step reference, n = " << n << ", k = " << k;
      checked++;
    }
    ASSERT_EQ(std::memcmp(before.data(), v.data(), n * sizeof(float)), 0) << "input changed, n = " << n;
  }
  // Each of the 1500 arrays contributes at least four ranks, so a full run makes 6000 checks or
  // more; a lower count means that ranks were skipped.
  EXPECT_GT(checked, 5000);
}

HOST_CHILD_CASE(selip_call) {
  const unsigned long k = std::stoul(args.at(0)), n = std::stoul(args.at(1));
  // One extra element lets v.data() serve directly as the unit-offset view, with v[0] as the
  // unused slot.
  std::vector<float> v(n + 1, 1.0f);
  lib_selip()(k, n, v.data());
}

TEST(SelipGuard, BadRankOrCountEndsTheProcessSilently) {
  // Rank 0, a rank above the count, and an empty array with either rank.
  const std::vector<std::vector<std::string>> bad = {{"0", "5"}, {"6", "5"}, {"0", "0"}, {"1", "0"}};
  for (const auto &a : bad) {
    host::ChildResult r = host::run_child("selip_call", a);
    EXPECT_TRUE(r.exited) << "k = " << a[0] << ", n = " << a[1] << ": signal " << r.signal;
    EXPECT_EQ(r.status, 1) << "k = " << a[0] << ", n = " << a[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // A valid call through the same child must end with status 0. This shows that the status 1 above
  // comes from the arguments and not from a child that fails on every call.
  host::ChildResult ok = host::run_child("selip_call", {"5", "5"});
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.status, 0);
}

// ---- selip: columns on which the plain narrowing repeats --------------------

// Positions (1-based) that the first pass samples when all n values lie in
// range: 1..64, then 65, 66, ... by the rule next = count + count/64.
std::vector<bool> first_pass_samples(unsigned long n) {
  std::vector<bool> s(n + 1, false);
  // From 65 to 127 the step is 1, so positions up to 128 are all sampled. At 128 the step becomes
  // 128 / 64 = 2 and the next sample is 130, which makes 129 the first position left out. At 192
  // the step grows to 3. A column of 128 values or fewer is therefore sampled completely.
  unsigned long next = 65;
  for (unsigned long i = 1; i <= n; i++) {
    if (i <= 64) {
      s[i] = true;
    } else if (i == next) {
      s[i] = true;
      next = i + i / 64;
    }
  }
  return s;
}

// v at every sampled position, w everywhere else.
std::vector<float> sampled_column(unsigned long n, float v, float w) {
  // The result is zero-based while the sample flags are indexed from 1, hence the shift in the
  // loop.
  std::vector<bool> s = first_pass_samples(n);
  std::vector<float> col(n);
  for (unsigned long i = 1; i <= n; i++) col[i - 1] = s[i] ? v : w;
  return col;
}

TEST(SelipRepeat, ColumnsThatHangThePlainNarrowing) {
  const float w = nudged(1.0f, -1);  // 0.99999994
  struct Case {
    unsigned long n, k;
  };
  // With n = 200, 38 positions are not sampled and hold w, so rank 1 is w. With n = 1000 there are
  // 725 such positions, so rank 500 is w too. In both columns the first pass sees only 1.0
  // although the answer is w.
  for (Case c : {Case{200, 1}, Case{1000, 500}}) {
    const std::vector<float> col = sampled_column(c.n, 1.0f, w);
    // Without the progress rule the steps come back to the same state.
    reference::SelipTrace plain;
    reference::SelipOptions no_progress;
    no_progress.make_progress = false;
    // The pass limit ends this run, which otherwise keeps returning to the same state; gave_up
    // then confirms that the column still has that property.
    no_progress.max_passes = 50;
    reference::selip_reference(c.k, c.n, col.data() - 1, &plain, no_progress);
    EXPECT_TRUE(plain.gave_up) << "n = " << c.n << ": the fixture no longer repeats";
    EXPECT_GT(plain.repeats, 0u);

    const float got = selip_of(c.k, col);
    EXPECT_TRUE(same_bits(got, w)) << "n = " << c.n << ", k = " << c.k << ": " << bits(got);
    EXPECT_TRUE(same_bits(got, kth_in_range(c.k, col)));
  }
  // The median of such a column (ranks 500 and 501 of 1000).
  const std::vector<float> col = sampled_column(1000, 1.0f, w);
  // The 725 copies of w sort ahead of the 275 ones, so both middle ranks are w and their mean is w
  // exactly.
  EXPECT_TRUE(same_bits(lib_median()(1000, col.data()), w));
}

TEST(SelipRepeat, ConstructedColumnsOfThatFamily) {
  // v at the sampled positions and values a few steps below (or a few
  // above) v elsewhere, so that the sample and the mean of the range often
  // all equal v while the sought value was never sampled.
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> pct(0, 99);
  int repeating = 0, total = 0;
  for (int rep = 0; rep < 400; rep++) {
    // Sizes start at 65 because selip handles 64 values in range or fewer with a single sort,
    // without any narrowing.
    const unsigned long n = std::uniform_int_distribution<unsigned long>(65, 4000)(rng);
    float v = std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(rng),
                         std::uniform_int_distribution<int>(-30, 30)(rng));
    if (pct(rng) < 25) v = -v;
    const int spread = 1 + pct(rng) % 3;
    const bool mixed_above = pct(rng) < 20;
    std::vector<bool> s = first_pass_samples(n);
    std::vector<float> col(n);
    for (unsigned long i = 1; i <= n; i++) {
      // The offset is between -1 and -spread ulps, so an unsampled value lies strictly below v,
      // for negative v as well.
      int d = -(1 + pct(rng) % spread);
      // In about a fifth of the columns, some unsampled values sit one ulp above v, so the sought
      // value can lie on either side of the sample.
      if (mixed_above && pct(rng) < 10) d = 1;
      col[i - 1] = s[i] ? v : nudged(v, d);
    }
    for (unsigned long k : {1ul, n / 4 + 1, n / 2, (n + 1) / 2, n - n / 3, n}) {
      if (k < 1 || k > n) continue;
      // A new trace for each rank keeps the repeats of one call from counting towards the next.
      reference::SelipTrace trace;
      const float lit = reference::selip_reference(k, n, col.data() - 1, &trace);
      const float got = selip_of(k, col);
      const float want = kth_in_range(k, col);
      ASSERT_TRUE(same_bits(got, want))
          << "n = " << n << ", k = " << k << ": got " << bits(got) << ", want " << bits(want);
      ASSERT_TRUE(same_bits(got, lit));
      // Adds one for each call that repeated at all, however often, so that it can be compared
      // with the number of calls.
      repeating += trace.repeats > 0;
      total++;
    }
  }
  // The family must actually exercise the repeat.
  EXPECT_GT(repeating, total / 2) << repeating << " of " << total;
}

// ---- selip: the mean of the range must not widen it -------------------------

TEST(SelipClamp, MeanOutsideTheRangeIsClamped) {
  // Near-equal values in a long column: the single-precision mean rounds
  // below the lower bound of the narrowed range.
  const unsigned long n = 20003;
  const float tenth = 0.1f;
  // In order, the column holds 0.0999998525, tenth, tenth plus one ulp, and then 20000 copies of
  // tenth plus two ulps. Rank 3 is thus tenth plus one ulp. The subscripts below are written as
  // one-based position minus one.
  std::vector<float> col(n, nudged(tenth, 2));
  col[1 - 1] = 0.0999998525f;
  col[16895 - 1] = tenth;
  col[20003 - 1] = nudged(tenth, 1);
  const float want = nudged(tenth, 1);
  ASSERT_TRUE(same_bits(kth_in_range(3, col), want));

  reference::SelipTrace plain;
  reference::SelipOptions no_clamp;
  no_clamp.clamp_mean = false;
  // Without the clamp the reference returns tenth, which is rank 2 and so one place too low. If
  // this stops happening, the column no longer exercises the clamp and the check on the library
  // below proves little.
  const float unclamped = reference::selip_reference(3, n, col.data() - 1, &plain, no_clamp);
  EXPECT_GT(plain.clamped_means, 0u);
  EXPECT_TRUE(same_bits(unclamped, tenth)) << "the fixture no longer shows the fault: " << bits(unclamped);

  EXPECT_TRUE(same_bits(selip_of(3, col), want)) << bits(selip_of(3, col));
}

// ---- vector_median --------------------------------------------------------

struct MedianCase {
  const char *what;
  std::vector<float> data;
  float want;
};

void PrintTo(const MedianCase &c, std::ostream *os) { *os << c.what; }

class MedianWorked : public testing::TestWithParam<MedianCase> {};

TEST_P(MedianWorked, OddAndEvenCounts) {
  const MedianCase &c = GetParam();
  const std::vector<float> before = c.data;
  const float got = lib_median()(static_cast<IDL_LONG>(c.data.size()), c.data.data());
  EXPECT_TRUE(same_bits(got, c.want)) << c.what << ": got " << bits(got) << ", want " << bits(c.want);
  EXPECT_EQ(std::memcmp(before.data(), c.data.data(), before.size() * sizeof(float)), 0);
}

// One unit plus two units is three, and half of that, 1.5 units, is a tie that rounds to the even
// 2. The case using it needs subnormals to be kept; flushing them to zero would give 0.
const float kDenorm = std::numeric_limits<float>::denorm_min();

// An even count needs ranks n/2 and n/2 + 1. In NaN, 1, 2, +inf rank 2 exists and is 2, but rank 3
// does not; its NaN carries through the sum, so the median is NaN and not 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MedianWorked,
    testing::Values(MedianCase{"n = 1", {2.5f}, 2.5f}, MedianCase{"3 1 2", {3, 1, 2}, 2},
                    MedianCase{"4 1 3 2", {4, 1, 3, 2}, 2.5f}, MedianCase{"1 2", {1, 2}, 1.5f},
                    MedianCase{"5 5", {5, 5}, 5}, MedianCase{"equal middle values", {9, 0.7f, -3, 0.7f}, 0.7f},
                    // (a + b) * 0.5 rounds once, at the end: 1 and 2 smallest subnormals
                    // give 2 (a*0.5 + b*0.5 would give 1).
                    MedianCase{"sum first, then halve", {kDenorm, 2 * kDenorm}, 2 * kDenorm},
                    MedianCase{"too few values in range: NaN", {kNaN, kNaN, 1}, kNaN},
                    MedianCase{"even count, upper rank missing: NaN", {kNaN, 1, 2, kInf}, kNaN}));

TEST(MedianRandom, MatchesTheSortedMiddleAboveAndBelow64) {
  std::mt19937 rng(4242);
  for (int rep = 0; rep < 300; rep++) {
    const IDL_LONG n = std::uniform_int_distribution<IDL_LONG>(1, 700)(rng);
    std::vector<float> v(static_cast<std::size_t>(n));
    const int levels = std::uniform_int_distribution<int>(1, 50)(rng);
    // All values lie between 0 and 18.5, so none is left out as out of range and a plain sort can
    // serve as the oracle. The few levels give many ties.
    for (float &x : v) x = static_cast<float>(std::uniform_int_distribution<int>(0, levels)(rng)) * 0.37f;
    const std::vector<float> before = v;
    std::vector<float> s = v;
    std::sort(s.begin(), s.end());
    // For odd n this is the middle element: n = 5 gives index 2. For even n it is the lower of the
    // two middle ones and is replaced below.
    float want = s[static_cast<std::size_t>((n - 1) / 2)];
    if (n % 2 == 0) {
      // Storing the sum in a float rounds it to single precision before it is halved, in the same
      // order as the function under test.
      const float pair_sum = s[static_cast<std::size_t>(n / 2 - 1)] + s[static_cast<std::size_t>(n / 2)];
      want = pair_sum * 0.5f;
    }
    const float got = lib_median()(n, v.data());
    ASSERT_TRUE(same_bits(got, want)) << "n = " << n << ": got " << bits(got) << ", want " << bits(want);
    ASSERT_EQ(std::memcmp(before.data(), v.data(), v.size() * sizeof(float)), 0) << "n = " << n;
    // The same vector passed again gives the same result.
    ASSERT_TRUE(same_bits(lib_median()(n, v.data()), got));
  }
}

HOST_CHILD_CASE(median_count) {
  const IDL_LONG n = static_cast<IDL_LONG>(std::stol(args.at(0)));
  // The eight elements are unrelated to n, which is meant to be zero or negative here.
  std::vector<float> v(8, 1.0f);
  lib_median()(n, v.data());
}

TEST(MedianGuard, ZeroAndNegativeCountsEndTheProcessSilently) {
  // -1 and -2 cover both parities, since an odd count uses one rank and an even count two. The
  // last entry is the lowest 32-bit value, which cannot be negated without overflow.
  for (const char *n : {"0", "-1", "-2", "-1000", "-2147483648"}) {
    host::ChildResult r = host::run_child("median_count", {n});
    // A child killed by a signal, for instance after a bad memory access, fails here; only a
    // regular exit with status 1 and no output passes.
    EXPECT_TRUE(r.exited) << "nData = " << n << ": signal " << r.signal;
    EXPECT_EQ(r.status, 1) << "nData = " << n;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
