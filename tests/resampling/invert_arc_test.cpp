// invert_arc: sampling an image at fractional row positions, through the
// exported entry point.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "image_calls.h"

namespace {

using image_calls::kInf;
using image_calls::kNaN;
using image_calls::same_bits;

// Forwards to the exported routine by name. val, wav and map each hold ncol*nrow values, except
// where an image without rows is passed on purpose.
void invert_arc(IDL_LONG ncol, IDL_LONG nrow, std::vector<double> &val, const std::vector<double> &wav,
                const std::vector<double> &map) {
  image_calls::call_on_image("invert_arc", ncol, nrow, val, wav, map);
}

// Output pixel `row` of a single 5-row column samples at row + offset; every
// other pixel has offset 0 and so reproduces its own wav value. val starts
// filled with 999 to show that every element is overwritten.
struct SampleCase {
  const char *what;
  // The five values of the column, from row 0 to row 4.
  std::vector<double> wav;
  IDL_LONG row;
  // Added to `row` to give the sampled position: row 3 with offset 0.25 reads at 3.25, which is
  // 0.75*40 + 0.25*50 = 42.5 on the ramp.
  double offset;
  double expected;  // val[row]
};

void PrintTo(const SampleCase &c, std::ostream *os) { *os << c.what; }

class InvertArcSample : public testing::TestWithParam<SampleCase> {};

TEST_P(InvertArcSample, GathersFromTheBracketingRows) {
  const SampleCase &c = GetParam();
  const IDL_LONG nrow = 5;
  std::vector<double> map(nrow, 0.0), val(nrow, 999.0);
  map[c.row] = c.offset;
  invert_arc(1, nrow, val, c.wav, map);
  // Comparing bits tells 0.0 from -0.0. NaN has many bit patterns, so any NaN is accepted where
  // one is expected.
  EXPECT_TRUE(same_bits(val[c.row], c.expected) || (std::isnan(c.expected) && std::isnan(val[c.row])))
      << c.what << ": got " << val[c.row];
  for (IDL_LONG j = 0; j < nrow; j++) {
    // Skips pixels whose own value or next row is not positive, as other rules than plain
    // interpolation apply there. Writing !(x > 0) also catches NaN. With {10, -1, 30, 40, 50}, row
    // 0 is skipped because of the -1 below it.
    if (j == c.row || !(c.wav[j] > 0) || (j + 1 < nrow && !(c.wav[j + 1] > 0))) continue;
    EXPECT_TRUE(same_bits(val[j], c.wav[j])) << c.what << ": row " << j;
  }
}

// Rises by 10 per row, so an interpolated result is 10*(position + 1) and can be checked by eye.
const std::vector<double> kRamp = {10, 20, 30, 40, 50};

// On five rows, positions in (-2, -1] copy row 0, (-1, 4) combines two rows, [4, 5) copies the
// last row and the rest gives 0. The lower edges are those of truncation toward zero: -0.5 goes to
// 0 and -1.75 to -1.
INSTANTIATE_TEST_SUITE_P(
    Positions, InvertArcSample,
    testing::Values(SampleCase{"3.25: 0.75 of row 3 + 0.25 of row 4", kRamp, 3, 0.25, 42.5},
                    SampleCase{"integral 2 takes row 2 whole", kRamp, 1, 1.0, 30},
                    SampleCase{"A <= 0, B > 0 gives B", {10, -1, 30, 40, 50}, 1, 0.25, 30},
                    SampleCase{"A = 0, B > 0 gives B", {10, 0, 30, 40, 50}, 1, 0.75, 30},
                    SampleCase{"A > 0, B <= 0 gives A", {10, 20, 0, 40, 50}, 1, 0.25, 20},
                    SampleCase{"both <= 0 gives A: B is tested first", {10, -3, -5, 40, 50}, 1, 0.5, -3},
                    SampleCase{"NaN A with B <= 0 gives A, NaN", {10, kNaN, -5, 40, 50}, 1, 0.5, kNaN},
                    SampleCase{"NaN B with A <= 0 gives B, NaN", {10, -3, kNaN, 40, 50}, 1, 0.5, kNaN},
                    SampleCase{"NaN A with B > 0 interpolates to NaN", {10, kNaN, 30, 40, 50}, 1, 0.5, kNaN},
                    SampleCase{"infinite B times weight 0 is NaN", {10, 20, kInf, 40, 50}, 1, 0.0, kNaN},
                    SampleCase{"-0.5 extrapolates from rows 0 and 1", kRamp, 0, -0.5, 1.5 * 10 - 0.5 * 20},
                    SampleCase{"-1 copies row 0", kRamp, 0, -1.0, 10},
                    SampleCase{"-1.75 copies row 0", kRamp, 0, -1.75, 10},
                    SampleCase{"row-0 copy does not test the value", {-7, 20, 30, 40, 50}, 0, -1.5, -7},
                    SampleCase{"row-0 copy passes NaN", {kNaN, 20, 30, 40, 50}, 2, -3.5, kNaN},
                    SampleCase{"-2 gives 0", kRamp, 0, -2.0, 0},
                    SampleCase{"-2.5 from row 2 gives 0", kRamp, 2, -4.5, 0},
                    SampleCase{"4.5 copies the last row", kRamp, 4, 0.5, 50},
                    SampleCase{"4 exactly copies the last row", kRamp, 3, 1.0, 50},
                    SampleCase{"last-row copy does not test the value", {10, 20, 30, 40, -2}, 4, 0.9, -2},
                    SampleCase{"5 = nrow gives 0", kRamp, 4, 1.0, 0}, SampleCase{"NaN gives 0", kRamp, 2, kNaN, 0},
                    SampleCase{"+inf gives 0", kRamp, 2, kInf, 0}, SampleCase{"-inf gives 0", kRamp, 2, -kInf, 0},
                    SampleCase{"3e9 does not fit int32", kRamp, 2, 3e9, 0},
                    SampleCase{"-3e9 does not fit int32", kRamp, 2, -3e9, 0},
                    SampleCase{"[2^31-1, 2^31): jp must not wrap to row 0", kRamp, 0, 2147483647.5, 0},
                    SampleCase{"just below -2^31 - 1", kRamp, 0, -2147483649.0, 0},
                    SampleCase{"-2^31 fits and is below the image", kRamp, 0, -2147483648.0, 0}));

TEST(InvertArc, MapOfZerosReproducesThePositiveImage) {
  const IDL_LONG ncol = 4, nrow = 6;
  std::mt19937 rng(5);
  // The range keeps all values above 0, so the rules for nonpositive neighbours do not come into
  // play. The fixed seed repeats the same image on each run.
  std::uniform_real_distribution<double> u(0.1, 9000.0);
  std::vector<double> wav(ncol * nrow), map(ncol * nrow, 0.0), val(ncol * nrow, -1.0);
  for (double &w : wav) w = u(rng);
  invert_arc(ncol, nrow, val, wav, map);
  for (std::size_t k = 0; k < wav.size(); k++) EXPECT_TRUE(same_bits(val[k], wav[k])) << k;
}

// With one row, row 0 is also the last row and has no neighbour to combine with, so even -0.5 and
// 0.5 give a plain copy.
TEST(InvertArc, SingleRowCopiesForPositionsBetweenMinusTwoAndOne) {
  const std::vector<double> wav = {-4.0};  // copied without a test, although <= 0
  for (double pos : {-1.99, -1.5, -1.0, -0.5, 0.0, 0.5, 0.999}) {
    std::vector<double> val = {7.0};
    invert_arc(1, 1, val, wav, {pos});
    EXPECT_TRUE(same_bits(val[0], -4.0)) << pos;
  }
  // From -2 downward, from nrow = 1 upward, and for NaN, the output is 0 instead of a copy.
  for (double pos : {-2.0, -2.5, 1.0, 1.5, kNaN}) {
    std::vector<double> val = {7.0};
    invert_arc(1, 1, val, wav, {pos});
    EXPECT_TRUE(same_bits(val[0], 0.0)) << pos;
  }
}

TEST(InvertArc, ColumnsAreIndependentAndAddressedColumnFastest) {
  // Two columns of three rows, offsets at i + j*2: column 0 samples half a
  // row further down, column 1 stays.
  const std::vector<double> wav = {1, 10, 2, 20, 4, 40};
  // Column 0 holds 1, 2, 4 and samples at 0.5, 1.5 and 2.5: the midpoints 1.5 and 3, then a copy
  // of the last row, 4.
  const std::vector<double> map = {0.5, 0, 0.5, 0, 0.5, 0};
  std::vector<double> val(6, 0.0);
  invert_arc(2, 3, val, wav, map);
  EXPECT_EQ(val, (std::vector<double>{1.5, 10, 3, 20, 4, 40}));
}

TEST(InvertArc, ProductsAreRoundedBeforeTheyAreAdded) {
  // Position -2^-30: fm = 1 + 2^-30, fp = -2^-30. With A = 1 + 2^-30, fm*A
  // rounds to 1 + 2^-29, which fp*B = -(1 + 2^-29) cancels exactly. A fused
  // multiply-add would keep 2^-60.
  const double e = std::ldexp(1.0, -30);
  // The second value is B = 2^30 + 2, chosen so that its product with 2^-30 is exactly 1 + 2^-29
  // and only the first product rounds.
  const std::vector<double> wav = {1.0 + e, std::ldexp(1.0, 30) + 2.0};
  std::vector<double> val(2, 5.0);
  invert_arc(1, 2, val, wav, {-e, 0.0});
  EXPECT_TRUE(same_bits(val[0], 0.0)) << val[0];
}

TEST(InvertArc, EmptyImageLeavesOutputAsPassed) {
  // The NaN among the values is why the comparisons below are by bits: NaN never equals itself.
  const std::vector<double> before = {1.5, -2.5, kNaN, 4.0};
  for (IDL_LONG ncol : {0, -3}) {
    // Nothing is read: not dim[1], not wav, not map.
    std::vector<double> val = before;
    // The source and offsets are null pointers here, so reading a pixel of either would crash.
    image_calls::call_without_columns("invert_arc", ncol, val);
    for (std::size_t k = 0; k < before.size(); k++) EXPECT_TRUE(same_bits(val[k], before[k]));
  }
  for (IDL_LONG nrow : {0, -1}) {
    // The arrays have real contents in this half, so a pixel processed by mistake would put a 7
    // into val and be seen.
    std::vector<double> val = before, wav(4, 7.0), map(4, 0.0);
    invert_arc(4, nrow, val, wav, map);
    for (std::size_t k = 0; k < before.size(); k++) EXPECT_TRUE(same_bits(val[k], before[k]));
  }
}

}  // namespace
