// arclincorr: scores of a grid of trial wavelength solutions, through the
// exported entry point.
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const IDL_LONG kFromSize = std::numeric_limits<IDL_LONG>::min();  // count = vector size

std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

const std::uint32_t kNegZero = 0x80000000u;
const std::uint32_t kPosZero = 0x00000000u;

// The arguments of one call. guess[7] and guess[9] (second bounds of the
// fixed coefficients) are never read and hold NaN; so does guess[8] unless a
// case sets the quartic coefficient.
struct Arc {
  IDL_LONG nguess[3] = {1, 1, 1};
  IDL_LONG szguess = 4;
  std::vector<double> guess = {0, 0, 0, 0, 0, 0, 0, kNaN, kNaN, kNaN};
  std::vector<double> center, model;
  IDL_LONG nlin = kFromSize, nmod = kFromSize;
  IDL_LONG npix = 1;

  void zero_point(double a, double b, IDL_LONG n) { guess[0] = a, guess[1] = b, nguess[0] = n; }
  void linear(double a, double b, IDL_LONG n) { guess[2] = a, guess[3] = b, nguess[1] = n; }
  void quadratic(double a, double b, IDL_LONG n) { guess[4] = a, guess[5] = b, nguess[2] = n; }

  // Calls arclincorr on `all_chi` as given. ndim, all_nsub and weight are
  // null: none of them may be touched.
  void call(std::vector<float> &all_chi) const {
    host::Frame f;
    f.array(static_cast<IDL_LONG *>(nullptr))
        .array(all_chi)
        .array(static_cast<IDL_LONG *>(nullptr))
        .array(nguess)
        .scalar(szguess)
        .array(guess)
        .scalar(nlin == kFromSize ? static_cast<IDL_LONG>(center.size()) : nlin)
        .array(center)
        .scalar(nmod == kFromSize ? static_cast<IDL_LONG>(model.size()) : nmod)
        .array(model)
        .array(static_cast<double *>(nullptr))
        .scalar(npix);
    host::call("arclincorr", f);
  }

  // Scores of the whole grid; elements left unwritten show as a signalling
  // pattern that no score can have.
  std::vector<float> scores() const {
    std::vector<float> all_chi(static_cast<std::size_t>(nguess[0]) * nguess[1] * nguess[2]);
    std::uint32_t unwritten = 0x7fbadbadu;
    for (float &v : all_chi) std::memcpy(&v, &unwritten, sizeof v);
    call(all_chi);
    for (std::size_t n = 0; n < all_chi.size(); n++)
      EXPECT_NE(bits(all_chi[n]), unwritten) << "not written: " << n;
    return all_chi;
  }

  float score() const {
    std::vector<float> s = scores();
    return s.empty() ? 0.0f : s[0];
  }
};

// ---- grid values -------------------------------------------------------
//
// A trial value is observed exactly through the span: with no arc lines, a
// single model line scores NaN when it lies strictly inside the span and -0
// when it does not. On the zero-point axis the span is (zro, zro + 1e6); on
// the other two it is (0, dlmb) or (0, nonl) (npix = 1, every other
// coefficient 0), ordered when negative. A model line at the expected value
// is outside, its neighbour towards the inside is inside; both together pin
// the computed value to the last bit.

enum Axis { kZeroPoint, kLinear, kQuadratic };

struct GridCase {
  const char *what;
  Axis axis;
  IDL_LONG n;
  double a, b;
  std::vector<double> expected;
};

void PrintTo(const GridCase &c, std::ostream *os) { *os << c.what; }

// Whether the single model line `v` counted in each trial along the axis.
std::vector<bool> counted_along(const GridCase &c, double v) {
  Arc arc;
  if (c.axis == kZeroPoint) {
    arc.zero_point(c.a, c.b, c.n);
    arc.linear(1e6, 0, 1);
  } else if (c.axis == kLinear) {
    arc.linear(c.a, c.b, c.n);
  } else {
    arc.quadratic(c.a, c.b, c.n);
  }
  arc.model = {v};
  std::vector<bool> counted;
  for (float s : arc.scores()) {
    EXPECT_TRUE(std::isnan(s) || bits(s) == kNegZero) << s;
    counted.push_back(std::isnan(s));
  }
  return counted;
}

class ArclincorrGrid : public testing::TestWithParam<GridCase> {};

TEST_P(ArclincorrGrid, TriesExactlyTheExpectedValues) {
  const GridCase &c = GetParam();
  ASSERT_EQ(c.expected.size(), static_cast<std::size_t>(c.n));
  // Inside the span relative to trial value z.
  auto inside = [&](double v, double z) {
    if (c.axis == kZeroPoint) return z < v && v < z + 1e6;
    return std::fmin(0.0, z) < v && v < std::fmax(0.0, z);
  };
  for (std::size_t i = 0; i < c.expected.size(); i++) {
    const double z = c.expected[i];
    const double inward = c.axis == kZeroPoint ? std::nextafter(z, kInf) : std::nextafter(z, 0.0);
    for (double v : {z, inward}) {
      std::vector<bool> counted = counted_along(c, v);
      ASSERT_EQ(counted.size(), c.expected.size());
      for (std::size_t t = 0; t < counted.size(); t++) {
        EXPECT_EQ(counted[t], inside(v, c.expected[t]))
            << c.what << ": trial " << t << ", model line " << v << " (value " << i << ")";
      }
    }
  }
}

// (i*(b - a))/n + a with a = 0.3, b = -0.4, n = 7: a precomputed step,
// (i/n)*(b - a) + a or a*(1 - i/n) + b*(i/n) each miss some of these values
// (the step alone gives 0 and -0.19999999999999996 for trials 3 and 5).
std::vector<double> grouped_values() {
  std::vector<double> v;
  for (int i = 0; i < 7; i++) v.push_back((i * (-0.4 - 0.3)) / 7 + 0.3);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ArclincorrGrid,
    testing::Values(
        GridCase{"zero point: 4 from 0 towards 4 are 0, 1, 2, 3", kZeroPoint, 4, 0, 4, {0, 1, 2, 3}},
        GridCase{"zero point: a count of 1 is the first bound", kZeroPoint, 1, 2.5, 7, {2.5}},
        GridCase{"zero point: second bound below the first steps down", kZeroPoint, 4, 3, -1, {3, 2, 1, 0}},
        GridCase{"zero point: grouping decides the last bits", kZeroPoint, 7, 0.3, -0.4, grouped_values()},
        GridCase{"linear: 4 from 1 towards 3", kLinear, 4, 1, 3, {1, 1.5, 2, 2.5}},
        GridCase{"linear: a count of 1 is the first bound", kLinear, 1, -2, 9, {-2}},
        GridCase{"linear: grouping decides the last bits", kLinear, 7, 0.3, -0.4, grouped_values()},
        GridCase{"quadratic: 2 from 2^-20 towards 2^-18", kQuadratic, 2, 0x1p-20, 0x1p-18, {0x1p-20, 0x1.4p-19}},
        GridCase{"quadratic: downwards", kQuadratic, 3, -1, -4, {-1, -2, -3}},
        GridCase{"quadratic: grouping decides the last bits", kQuadratic, 7, 0.3, -0.4, grouped_values()}));

TEST(ArclincorrGridValues, GroupedCaseTellsThePrecomputedStepApart) {
  const std::vector<double> v = grouped_values();
  const double step = (-0.4 - 0.3) / 7;
  EXPECT_NE(v[3], 3 * step + 0.3);
  EXPECT_NE(v[5], 5 * step + 0.3);
}

TEST(Arclincorr, EmptyGridAxisWritesNothing) {
  for (int axis = 0; axis < 3; axis++) {
    for (IDL_LONG n : {0, -1}) {
      Arc arc;
      arc.nguess[0] = arc.nguess[1] = arc.nguess[2] = 2;
      arc.nguess[axis] = n;
      arc.linear(1, 2, arc.nguess[1]);
      arc.center = {1, 2};
      arc.model = {0.5, 1.5};
      arc.npix = 4;
      std::vector<float> all_chi = {1.5f, -2.5f, 3.5f, -4.5f, 5.5f, -6.5f, 7.5f, -8.5f};
      const std::vector<float> before = all_chi;
      arc.call(all_chi);
      EXPECT_EQ(all_chi, before) << "axis " << axis << ", count " << n;
    }
  }
}

// ---- layout ------------------------------------------------------------

TEST(Arclincorr, ScoresAreStoredZeroPointFastest) {
  // 2 zero points x 3 linear x 4 quadratic coefficients. One arc line at
  // x = 0 predicts the zero point itself; model lines at 50 and 60 lie in
  // every span (npix = 100), so the score is the smaller term,
  // ((50 - zro) / (2*avdlmb))^2 with avdlmb = dlmb + 100*nonl: distinct for
  // every trial.
  Arc arc;
  arc.zero_point(0, 2, 2);
  arc.linear(1, 4, 3);
  arc.quadratic(0, 4.0 / 128, 4);
  arc.center = {0};
  arc.model = {50, 60};
  arc.npix = 100;
  std::vector<float> expected(24);
  for (int k = 0; k < 4; k++) {
    for (int j = 0; j < 3; j++) {
      for (int i = 0; i < 2; i++) {
        const double avdlmb = (1 + j) + 100 * (k / 128.0);
        const double r = (50 - i) / (2 * avdlmb);
        expected[i + 2 * j + 6 * k] = static_cast<float>(r * r);
      }
    }
  }
  for (std::size_t p = 0; p < expected.size(); p++) {
    for (std::size_t q = p + 1; q < expected.size(); q++) {
      ASSERT_GT(std::fabs(expected[p] - expected[q]), 1e-3 * expected[p]) << p << " " << q;
    }
  }
  std::vector<float> got = arc.scores();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t p = 0; p < expected.size(); p++) {
    EXPECT_NEAR(got[p], expected[p], 1e-6 * expected[p]) << "element " << p;
  }
}

// ---- span --------------------------------------------------------------
//
// No arc lines: the score only tells how many model lines the span holds,
// -0 for none and NaN for one.

enum Count { kNone, kOne };

struct SpanCase {
  const char *what;
  double zro, dlmb, nonl, c3;
  IDL_LONG npix;
  std::vector<double> model;
  Count count;
};

void PrintTo(const SpanCase &c, std::ostream *os) { *os << c.what; }

class ArclincorrSpan : public testing::TestWithParam<SpanCase> {};

TEST_P(ArclincorrSpan, TakesModelLinesStrictlyInside) {
  const SpanCase &c = GetParam();
  Arc arc;
  arc.zero_point(c.zro, 0, 1);
  arc.linear(c.dlmb, 0, 1);
  arc.quadratic(c.nonl, 0, 1);
  arc.guess[6] = c.c3;
  arc.npix = c.npix;
  arc.model = c.model;
  const float s = arc.score();
  if (c.count == kNone) {
    EXPECT_EQ(bits(s), kNegZero) << c.what << ": " << s;
  } else {
    EXPECT_TRUE(std::isnan(s)) << c.what << ": " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ArclincorrSpan,
    testing::Values(
        // increasing: span (2, 6)
        SpanCase{"increasing: inside", 2, 1, 0, 0, 4, {4}, kOne},
        SpanCase{"increasing: at the zero point", 2, 1, 0, 0, 4, {2}, kNone},
        SpanCase{"increasing: at the far end", 2, 1, 0, 0, 4, {6}, kNone},
        SpanCase{"increasing: just inside the zero point", 2, 1, 0, 0, 4, {std::nextafter(2.0, 3.0)}, kOne},
        SpanCase{"increasing: just inside the far end", 2, 1, 0, 0, 4, {std::nextafter(6.0, 5.0)}, kOne},
        SpanCase{"increasing: both ends and one inside", 2, 1, 0, 0, 4, {2, 4, 6}, kOne},
        SpanCase{"increasing: outside", 2, 1, 0, 0, 4, {1, 7}, kNone},
        SpanCase{"a NaN model line is not taken", 2, 1, 0, 0, 4, {kNaN, 4, kNaN}, kOne},
        // decreasing: span (6, 10)
        SpanCase{"decreasing: inside", 10, -1, 0, 0, 4, {8}, kOne},
        SpanCase{"decreasing: at the zero point", 10, -1, 0, 0, 4, {10}, kNone},
        SpanCase{"decreasing: at the far end", 10, -1, 0, 0, 4, {6}, kNone},
        SpanCase{"decreasing: just inside the far end", 10, -1, 0, 0, 4, {std::nextafter(6.0, 7.0)}, kOne},
        SpanCase{"decreasing: just inside the zero point", 10, -1, 0, 0, 4, {std::nextafter(10.0, 9.0)}, kOne},
        SpanCase{"decreasing: outside", 10, -1, 0, 0, 4, {5, 11}, kNone},
        // far end ((0 + 1*2) + 1*4) + 1*8 = 14
        SpanCase{"far end includes the quadratic and cubic terms", 0, 1, 1, 1, 2, {13.5}, kOne},
        SpanCase{"far end of all terms is outside", 0, 1, 1, 1, 2, {14}, kNone},
        SpanCase{"npix 0: the span is empty", 5, 1, 0, 0, 0, {5, std::nextafter(5.0, 6.0), 4.5, 5.5}, kNone},
        SpanCase{"a NaN far end takes nothing", 2, 1, 0, kNaN, 4, {4}, kNone}));

// ---- edge scores -------------------------------------------------------

struct EdgeCase {
  const char *what;
  std::vector<double> center;
  IDL_LONG nlin;
  std::vector<double> model;
  IDL_LONG nmod;
  bool nan;
  float expected;
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.what; }

class ArclincorrEdge : public testing::TestWithParam<EdgeCase> {};

// Span (0, 8) over 16 pixels: avdlmb = 0.5, so a term is the squared
// separation itself.
TEST_P(ArclincorrEdge, ScoresBitForBit) {
  const EdgeCase &c = GetParam();
  Arc arc;
  arc.linear(0.5, 0, 1);
  arc.npix = 16;
  arc.center = c.center;
  arc.nlin = c.nlin;
  arc.model = c.model;
  arc.nmod = c.nmod;
  const float s = arc.score();
  if (c.nan) {
    EXPECT_TRUE(std::isnan(s)) << c.what << ": " << s;
  } else {
    EXPECT_EQ(bits(s), bits(c.expected)) << c.what << ": " << s << ", expected " << c.expected;
  }
}

const float kCapped = static_cast<float>(99980001.0);  // 9999^2, rounded to 99980000

INSTANTIATE_TEST_SUITE_P(
    Scores, ArclincorrEdge,
    testing::Values(
        EdgeCase{"no model lines: -0", {3}, kFromSize, {}, kFromSize, false, -0.0f},
        EdgeCase{"nmod negative: -0", {3}, kFromSize, {1, 2}, -1, false, -0.0f},
        EdgeCase{"no model line in the span: -0", {3}, kFromSize, {9, -1}, kFromSize, false, -0.0f},
        EdgeCase{"one model line in the span: NaN", {3}, kFromSize, {2, 9}, kFromSize, true, 0},
        EdgeCase{"no arc lines: every line 9999 away", {}, kFromSize, {1, 2, 3}, kFromSize, false, kCapped},
        EdgeCase{"nlin negative: every line 9999 away", {2, 4}, -1, {1, 2, 3}, kFromSize, false, kCapped},
        EdgeCase{
            "arc lines farther than 9999", {100000, -100000}, kFromSize, {1, 2, 3}, kFromSize, false, kCapped},
        // arc lines at 1 and 5; terms 0.25, 1, 1, 0.0625: one 1 goes,
        // (0.25 + 1 + 0.0625) / 3
        EdgeCase{"two tied largest terms: only one removed",
                 {2, 10},
                 kFromSize,
                 {1.5, 4, 6, 5.25},
                 kFromSize,
                 false,
                 0.4375f},
        EdgeCase{"a NaN arc line is never the nearest",
                 {kNaN, 2, kNaN, 10},
                 kFromSize,
                 {1.5, 4, 6, 5.25},
                 kFromSize,
                 false,
                 0.4375f},
        // terms 4 and 0.25: (4.25 - 4) / 1
        EdgeCase{"two lines: the smaller term", {2}, kFromSize, {3, 1.5}, kFromSize, false, 0.25f}));

// ---- quartic switch ----------------------------------------------------

struct QuarticCase {
  const char *what;
  IDL_LONG szguess;
  double c3, c4;  // guess[6], guess[8]
  std::vector<double> model;
  std::uint32_t expected;
};

void PrintTo(const QuarticCase &c, std::ostream *os) { *os << c.what; }

class ArclincorrQuartic : public testing::TestWithParam<QuarticCase> {};

// Zero point, linear and quadratic coefficients 0, npix 4, arc lines at 1, 2
// and 3. A pure cubic puts them at 1, 8, 27 with span end 64, a pure quartic
// at 1, 16, 81 with span end 256: model lines there score +0. Without the
// term the span is empty: -0. A quartic added to only one of the predicted
// wavelengths and the span end gives a positive score or -0.
TEST_P(ArclincorrQuartic, AddsTheQuarticTermOnlyAboveFour) {
  const QuarticCase &c = GetParam();
  Arc arc;
  arc.szguess = c.szguess;
  arc.guess[6] = c.c3;
  arc.guess[8] = c.c4;
  arc.npix = 4;
  arc.center = {1, 2, 3};
  arc.model = c.model;
  const float s = arc.score();
  EXPECT_EQ(bits(s), c.expected) << c.what << ": " << s;
}

INSTANTIATE_TEST_SUITE_P(
    Switch, ArclincorrQuartic,
    testing::Values(
        QuarticCase{"szguess 4: cubic used, NaN at guess[8] not read", 4, 1, kNaN, {1, 8, 27}, kPosZero},
        QuarticCase{"szguess 3: cubic still used", 3, 1, kNaN, {1, 8, 27}, kPosZero},
        QuarticCase{"szguess 4: quartic coefficient ignored", 4, 0, 1, {1, 16, 81}, kNegZero},
        QuarticCase{"szguess 5: quartic in wavelengths and span end", 5, 0, 1, {1, 16, 81}, kPosZero},
        QuarticCase{"szguess 6: quartic as well", 6, 0, 1, {1, 16, 81}, kPosZero},
        QuarticCase{"szguess 5: cubic and quartic together", 5, 1, 1, {2, 24, 108}, kPosZero}));

// ---- a realistic arc ---------------------------------------------------

// Standard normal deviates from a fixed generator (Box-Muller on the raw
// 32-bit output, so the sequence does not depend on the standard library).
struct Noise {
  std::mt19937 gen{20261220u};
  double uniform() { return (gen() + 0.5) / 4294967296.0; }
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * 3.14159265358979323846 * u2);
  }
};

TEST(Arclincorr, TrueSolutionScoresLowestOnARealisticArc) {
  // 4096 pixels, wavelength 5000 + 1.25 x + 2^-20 x^2 - 2^-33 x^3. Forty
  // lines about 100 pixels apart; their centres are measured with 0.1 pixel
  // noise, and the model list holds exactly their wavelengths.
  const double c3 = -0x1p-33;
  auto wave = [&](double x) { return 5000 + 1.25 * x + 0x1p-20 * x * x + c3 * x * x * x; };
  Noise noise;
  Arc arc;
  for (int l = 0; l < 40; l++) {
    const double x = 60 + 100 * l + 60 * (noise.uniform() - 0.5);
    arc.model.push_back(wave(x));
    arc.center.push_back(x + 0.1 * noise.normal());
  }
  arc.npix = 4096;
  // Grid points 4990 + i, 1.1875 + j/64, k * 2^-22: the truth is (10, 4, 4).
  arc.zero_point(4990, 5010, 20);
  arc.linear(1.1875, 1.3125, 8);
  arc.quadratic(0, 0x1p-19, 8);
  arc.guess[6] = c3;
  const std::vector<float> s = arc.scores();
  const std::size_t truth = 10 + 20 * 4 + 20 * 8 * 4;
  ASSERT_EQ(s.size(), 20u * 8 * 8);
  for (std::size_t n = 0; n < s.size(); n++) {
    ASSERT_FALSE(std::isnan(s[n])) << n;
    if (n != truth) {
      EXPECT_LT(s[truth], s[n]) << "trial " << n << " scores " << s[n];
    }
  }
  // About (0.1 / 2)^2 per line: the noise, in units of two pixels.
  EXPECT_GT(s[truth], 0.0f);
  EXPECT_LT(s[truth], 0.01f);
}

// ---- the frame ---------------------------------------------------------

TEST(Arclincorr, InputsAndUnusedSlotsAreLeftAlone) {
  // Every slot at its real size; ndim, all_nsub and weight hold values the
  // routine must neither use nor change.
  IDL_LONG ndim = 3, nguess[3] = {2, 2, 1}, szguess = 5, nlin = 2, nmod = 3, npix = 8;
  std::vector<IDL_LONG> all_nsub = {-7, -7, -7, -7};
  std::vector<double> guess = {0, 1, 0.5, 1, 0, 0, 0, kNaN, 0, kNaN};
  std::vector<double> center = {2, 6}, model = {1, 3, 4.5}, weight = {kNaN, -1, 1e300};
  const std::vector<double> guess0 = guess, center0 = center, model0 = model, weight0 = weight;
  std::vector<float> all_chi(4), plain(4);
  host::Frame f;
  f.array(&ndim)
      .array(all_chi)
      .array(all_nsub)
      .array(nguess)
      .array(&szguess)
      .array(guess)
      .array(&nlin)
      .array(center)
      .array(&nmod)
      .array(model)
      .array(weight)
      .array(&npix);
  host::call("arclincorr", f);

  Arc arc;
  arc.szguess = 5;
  arc.guess = guess0;
  arc.nguess[0] = 2, arc.nguess[1] = 2;
  arc.center = center0;
  arc.model = model0;
  arc.npix = 8;
  arc.call(plain);
  EXPECT_EQ(std::memcmp(all_chi.data(), plain.data(), sizeof(float) * 4), 0);

  EXPECT_EQ(all_nsub, (std::vector<IDL_LONG>{-7, -7, -7, -7}));
  EXPECT_EQ(std::memcmp(guess.data(), guess0.data(), sizeof(double) * guess.size()), 0);
  EXPECT_EQ(center, center0);
  EXPECT_EQ(model, model0);
  EXPECT_EQ(std::memcmp(weight.data(), weight0.data(), sizeof(double) * weight.size()), 0);
  EXPECT_EQ(ndim, 3);
  EXPECT_EQ(szguess, 5);
  EXPECT_EQ(nlin, 2);
  EXPECT_EQ(nmod, 3);
  EXPECT_EQ(npix, 8);
}

// ---- scratch refused ---------------------------------------------------

// Limits the address space to what the process already uses plus 256 MiB,
// then asks for scratch for 2^31 - 1 arc lines (about 48 GiB).
HOST_CHILD_CASE(arclincorr_heap_refused) {
  using Entry = IDL_LONG(int, void **);
  Entry *fn = host::symbol<Entry>("arclincorr");
  IDL_LONG nguess[3] = {1, 1, 1}, szguess = 4, nlin = 2147483647, nmod = 1, npix = 8;
  double guess[8] = {0, 1, 1, 1, 0, 0, 0, 0}, center[1] = {1}, model[1] = {2};
  float all_chi[1] = {0};
  void *argv[12] = {nullptr, all_chi, nullptr, nguess, &szguess, guess,
                    &nlin,   center,  &nmod,   model,  nullptr,  &npix};

  unsigned long pages = 0;
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (256ul << 20);
  struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(4);
  fn(12, argv);
  std::_Exit(5);  // the call returned
}

TEST(Arclincorr, RefusedScratchEndsTheProcessSilently) {
  host::ChildResult r = host::run_child("arclincorr_heap_refused");
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
