// vk_gsmooth: Gaussian smoothing of a sampled spectrum onto output pixels,
// through the exported entry point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Smooths (subwv, subfx) onto the pixels (wave, dwv); fx starts at -7 so
// that every element is seen to be overwritten.
std::vector<float> gsmooth(const std::vector<double> &wave, const std::vector<double> &dwv,
                           const std::vector<double> &subwv, const std::vector<float> &subfx, float fwhm) {
  // The size comes from wave alone, so dwv must be at least as long as wave, and subfx as long as
  // subwv; nothing here checks that.
  std::vector<float> fx(wave.size(), -7.0f);
  host::Frame f;
  // The frame follows the entry point's own order, with subwv ahead of dwv, while this helper
  // takes dwv second. Both are double arrays, so swapping them would still compile and only show
  // up as wrong results.
  f.scalar(static_cast<IDL_LONG>(wave.size()))
      .scalar(static_cast<IDL_LONG>(subwv.size()))
      .array(wave)
      .array(subwv)
      .array(dwv)
      .array(subfx)
      .array(fx)
      .scalar(fwhm);
  host::call("vk_gsmooth", f);
  return fx;
}

// The computation written out plainly, as the oracle for random inputs.
std::vector<float> reference(const std::vector<double> &wave, const std::vector<double> &dwv,
                             const std::vector<double> &subwv, const std::vector<float> &subfx, float fwhm) {
  std::vector<float> fx(wave.size());
  for (std::size_t i = 0; i < wave.size(); i++) {
    // The width is widened to double before the division. This, dividing by sigma twice below, and
    // the grouping (invsig * d) * d fix where rounding happens; an algebraically equal form could
    // differ in the last bit and break the bitwise comparison.
    const double sigma = (static_cast<double>(fwhm) / 2.3548) * dwv[i];
    const double invsig = (-0.5 / sigma) / sigma;
    double sum1 = 0.0, sum2 = 0.0;
    for (std::size_t j = 0; j < subwv.size(); j++) {
      const double d = subwv[j] - wave[i];
      // The comparison is strict and is false for a NaN distance, so NaN wavelengths drop out
      // without a test of their own. A zero or negative sigma gives a limit that no absolute value
      // is below, which leaves the window empty.
      if (std::fabs(d) < sigma * 7.0) {
        const double g = std::exp((invsig * d) * d);
        sum1 += static_cast<double>(subfx[j]) * g;
        sum2 += g;
      }
    }
    // With an empty window both sums are still 0, and 0/0 makes the pixel NaN.
    fx[i] = static_cast<float>(sum1 / sum2);
  }
  return fx;
}

// Two NaNs match whatever their payload, because the tests only fix that a result is NaN. Other
// values must agree in every bit, so -0 and +0 count as different.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Half-width of the window: 7 sigma, as sigma times 7.
double edge(float fwhm, double dwv) { return ((static_cast<double>(fwhm) / 2.3548) * dwv) * 7.0; }

// One output pixel at wavelength `wave` with step `dwv`.
struct WindowCase {
  const char *what;
  double wave, dwv;
  float fwhm;
  // Parallel arrays: subfx[j] is the flux at subwv[j].
  std::vector<double> subwv;
  std::vector<float> subfx;
  float expected;
};

// GoogleTest finds this overload through the argument's namespace and shows the case's description
// in place of a dump of its bytes.
void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.what; }

class GsmoothWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(GsmoothWindow, WeighsTheSamplesInsideTheWindow) {
  const WindowCase &c = GetParam();
  const std::vector<float> fx = gsmooth({c.wave}, {c.dwv}, c.subwv, c.subfx, c.fwhm);
  EXPECT_TRUE(same(fx[0], c.expected)) << c.what << ": got " << fx[0] << ", want " << c.expected;
}

// About 2.2295, from 2.5 / 2.3548 * 0.3 * 7. The edge cases put the pixel at 0 so that sample
// minus pixel is the sample itself; at a pixel such as 4000 the subtraction would round away the
// one-ulp difference between kEdge and kInside.
const double kEdge = edge(2.5f, 0.3);
const double kInside = std::nextafter(kEdge, 0.0);

// A sample just inside the edge has a weight near exp(-24.5), about 2.3e-11. Alone it still
// returns its own flux, since the weight cancels. Beside a centred sample of flux 2, a flux of 1e6
// let in at the edge would add about 2.3e-5, which a float near 2 can show.
INSTANTIATE_TEST_SUITE_P(
    Samples, GsmoothWindow,
    testing::Values(
        WindowCase{"exactly 7 sigma above is left out", 0, 0.3, 2.5f, {kEdge}, {5}, kNaNf},
        WindowCase{"exactly 7 sigma below is left out", 0, 0.3, 2.5f, {-kEdge}, {5}, kNaNf},
        WindowCase{"one ulp inside above is kept with its own flux", 0, 0.3, 2.5f, {kInside}, {5}, 5},
        WindowCase{"one ulp inside below is kept with its own flux", 0, 0.3, 2.5f, {-kInside}, {5}, 5},
        WindowCase{"the edge sample adds nothing next to a centred one", 0, 0.3, 2.5f, {0, kEdge}, {2, 1e6f}, 2},
        WindowCase{"FWHM 2, dwv 0.5: 2.97 in, 2.98 out", 100, 0.5, 2.0f, {102.97, 102.98}, {3, 1000}, 3},
        WindowCase{"a single sample at the pixel", 4000, 0.3, 2.5f, {4000}, {-1.25f}, -1.25f},
        WindowCase{"dwv 0: empty window", 0, 0.0, 2.5f, {0}, {5}, kNaNf},
        WindowCase{"FWHM 0: empty window", 0, 0.3, 0.0f, {0}, {5}, kNaNf},
        WindowCase{"negative dwv: empty window", 0, -0.3, 2.5f, {0}, {5}, kNaNf},
        WindowCase{"negative FWHM: empty window", 0, 0.3, -2.5f, {0}, {5}, kNaNf},
        WindowCase{"NaN sample wavelength is left out", 0, 0.3, 2.5f, {kNaN, 0.1}, {1000, 4}, 4},
        WindowCase{"NaN pixel wavelength leaves every sample out", kNaN, 0.3, 2.5f, {0, 0.1}, {4, 4}, kNaNf},
        WindowCase{"NaN flux inside the window", 0, 0.3, 2.5f, {0, 0.1}, {4, kNaNf}, kNaNf},
        WindowCase{
            "NaN flux outside the window is never read into the sums", 0, 0.3, 2.5f, {0, 50}, {4, kNaNf}, 4}));

TEST(VkGsmooth, MatchesThePlainComputationBitForBit) {
  // Random unsorted samples, varying dispersion, several widths, windows
  // holding from a few to many samples.
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (float fwhm : {0.4f, 1.3f, 2.5f, 3.7f}) {
    std::vector<double> subwv(400), wave(60), dwv(60);
    std::vector<float> subfx(400);
    for (std::size_t j = 0; j < subwv.size(); j++) {
      subwv[j] = 5000.0 + 30.0 * u(rng);
      subfx[j] = static_cast<float>(100.0 * u(rng) - 10.0);
    }
    for (std::size_t i = 0; i < wave.size(); i++) {
      wave[i] = 5000.0 + 0.5 * i;
      dwv[i] = 0.05 + 0.5 * u(rng);
    }
    const std::vector<float> fx = gsmooth(wave, dwv, subwv, subfx, fwhm);
    const std::vector<float> want = reference(wave, dwv, subwv, subfx, fwhm);
    for (std::size_t i = 0; i < fx.size(); i++) {
      // A pixel whose window holds no sample is NaN on both sides, which same() accepts as a
      // match.
      EXPECT_TRUE(same(fx[i], want[i]))
          << "FWHM " << fwhm << ", pixel " << i << ": " << fx[i] << " vs " << want[i];
    }
  }
}

TEST(VkGsmooth, SumsInSampleOrderForUnsortedSamples) {
  // In sample order the two huge fluxes cancel before the small one is
  // added: fx = g / (2 + g) with g the small sample's weight. Summed in
  // wavelength order the small one is absorbed first and fx would be 0.
  // The in-window samples sit at both ends of the array, far ones between.
  const std::vector<double> subwv = {10.0, 30.0, 10.0, 50.0, -20.0, 9.5};
  const std::vector<float> subfx = {1e30f, 1e6f, -1e30f, 1e6f, 1e6f, 1.0f};
  const std::vector<float> fx = gsmooth({10.0}, {0.3}, subwv, subfx, 2.5f);
  const std::vector<float> want = reference({10.0}, {0.3}, subwv, subfx, 2.5f);
  EXPECT_TRUE(same(fx[0], want[0])) << fx[0];
  // The 9.5 sample lies 0.5 from the pixel with sigma about 0.3185, so g is about 0.29 and fx
  // about 0.127. These bounds hold apart from the reference, which would share a mistake in
  // summing order.
  EXPECT_GT(fx[0], 0.0f);
  EXPECT_LT(fx[0], 0.5f);
}

TEST(VkGsmooth, ConstantSpectrumIsReturnedUnchanged) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> subwv(2000);
  for (double &w : subwv) w = 6000.0 + 100.0 * u(rng);  // unsorted, dense
  const float level = 3.7f;
  const std::vector<float> subfx(subwv.size(), level);
  std::vector<double> wave(80), dwv(80);
  for (std::size_t i = 0; i < wave.size(); i++) {
    wave[i] = 6005.0 + 1.1 * i;
    dwv[i] = 0.2 + 0.6 * u(rng);
  }
  const std::vector<float> fx = gsmooth(wave, dwv, subwv, subfx, 2.2f);
  // Rounding in the two sums need not cancel exactly, so this allows a few ulps instead of asking
  // for equal bits.
  for (std::size_t i = 0; i < fx.size(); i++) EXPECT_FLOAT_EQ(fx[i], level) << i;
}

TEST(VkGsmooth, NoSamplesGiveNaNEverywhere) {
  for (IDL_LONG nsub : {0, -4}) {
    // The samples are not read.
    std::vector<double> wave = {1.0, 2.0, 3.0}, dwv = {0.5, 0.5, 0.5};
    // Starting from 1 shows that the NaNs were written by the call.
    std::vector<float> fx(3, 1.0f);
    host::Frame f;
    f.scalar(IDL_LONG(3))
        .scalar(nsub)
        .array(wave)
        .array(static_cast<double *>(nullptr))
        .array(dwv)
        .array(static_cast<float *>(nullptr))
        .array(fx)
        .scalar(2.0f);
    host::call("vk_gsmooth", f);
    for (float v : fx) EXPECT_TRUE(std::isnan(v));
  }
}

TEST(VkGsmooth, NoPixelsLeaveOutputAsPassed) {
  for (IDL_LONG npix : {0, -1}) {
    std::vector<double> subwv = {1.0};
    // The output has two elements although no pixel is requested, so a stray write to either would
    // be noticed.
    std::vector<float> subfx = {2.0f}, fx = {-3.5f, kNaNf};
    host::Frame f;
    f.scalar(npix)
        .scalar(IDL_LONG(1))
        .array(static_cast<double *>(nullptr))
        .array(subwv)
        .array(static_cast<double *>(nullptr))
        .array(subfx)
        .array(fx)
        .scalar(2.0f);
    host::call("vk_gsmooth", f);
    EXPECT_TRUE(same(fx[0], -3.5f));
    EXPECT_TRUE(std::isnan(fx[1]));
  }
}

}  // namespace
