// rectify: column shifts by fractional row offsets, through the exported
// entry point.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "image_calls.h"

namespace {

using image_calls::kInf;
using image_calls::kNaN;
using image_calls::same_bits;

void rectify(IDL_LONG ncol, IDL_LONG nrow, std::vector<double> &val, const std::vector<double> &org,
             const std::vector<double> &map) {
  image_calls::call_on_image("rectify", ncol, nrow, val, org, map);
}

// One source pixel of value 8 at row `row` of a single 5-row column, moved by
// `offset`; every other pixel is 0 with offset 0. The column starts at
// 100, 101, ..., so "adds nothing" is visible as an unchanged column.
struct ShiftCase {
  const char *what;
  IDL_LONG row;
  double offset;
  std::vector<double> added;  // expected contribution per row
};

void PrintTo(const ShiftCase &c, std::ostream *os) { *os << c.what; }

class RectifyShift : public testing::TestWithParam<ShiftCase> {};

TEST_P(RectifyShift, SplitsThePixelBetweenBracketingRows) {
  const ShiftCase &c = GetParam();
  const IDL_LONG nrow = 5;
  std::vector<double> org(nrow, 0.0), map(nrow, 0.0), val(nrow);
  for (IDL_LONG j = 0; j < nrow; j++) val[j] = 100.0 + j;
  org[c.row] = 8.0;
  map[c.row] = c.offset;
  rectify(1, nrow, val, org, map);
  for (IDL_LONG j = 0; j < nrow; j++) {
    EXPECT_TRUE(same_bits(val[j], 100.0 + j + c.added[j])) << c.what << ": row " << j << " = " << val[j];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, RectifyShift,
    testing::Values(ShiftCase{"fraction 2.25", 2, 0.25, {0, 0, 6, 2, 0}},
                    ShiftCase{"integral 2", 1, 1.0, {0, 0, 8, 0, 0}},
                    ShiftCase{
                        "-0.5 truncates to row 0: over-unity and negative shares", 0, -0.5, {12, -4, 0, 0, 0}},
                    ShiftCase{"-1.25: only row 0, value times diff + 1", 0, -1.25, {-2, 0, 0, 0, 0}},
                    ShiftCase{"-1: row 0 gets the value times 0", 0, -1.0, {0, 0, 0, 0, 0}},
                    ShiftCase{"-2 or less adds nothing", 0, -2.0, {0, 0, 0, 0, 0}},
                    ShiftCase{"4.5: last row gets fm, the rest is dropped", 4, 0.5, {0, 0, 0, 0, 4}},
                    ShiftCase{"4 = last row exactly", 3, 1.0, {0, 0, 0, 0, 8}},
                    ShiftCase{"5 = nrow adds nothing", 4, 1.0, {0, 0, 0, 0, 0}},
                    ShiftCase{"NaN adds nothing", 2, kNaN, {0, 0, 0, 0, 0}},
                    ShiftCase{"+inf adds nothing", 2, kInf, {0, 0, 0, 0, 0}},
                    ShiftCase{"-inf adds nothing", 2, -kInf, {0, 0, 0, 0, 0}},
                    ShiftCase{"3e9 does not fit int32", 2, 3e9, {0, 0, 0, 0, 0}},
                    ShiftCase{"-3e9 does not fit int32", 2, -3e9, {0, 0, 0, 0, 0}},
                    ShiftCase{"[2^31-1, 2^31): jp must not wrap", 0, 2147483647.5, {0, 0, 0, 0, 0}},
                    ShiftCase{"just below -2^31 - 1", 0, -2147483649.0, {0, 0, 0, 0, 0}},
                    ShiftCase{"-2^31 fits and is below the image", 0, -2147483648.0, {0, 0, 0, 0, 0}}));

TEST(Rectify, MapOfZerosCopiesTheImage) {
  const IDL_LONG ncol = 3, nrow = 4;
  std::vector<double> org(ncol * nrow), map(ncol * nrow, 0.0), val(ncol * nrow, 0.0);
  for (std::size_t k = 0; k < org.size(); k++) org[k] = 0.37 * (k + 1) - 1.1;
  rectify(ncol, nrow, val, org, map);
  for (std::size_t k = 0; k < org.size(); k++) EXPECT_TRUE(same_bits(val[k], org[k])) << k;
}

TEST(Rectify, InfiniteValueAddsNaNToTheNextRow) {
  std::vector<double> org = {kInf, 0.0, 0.0}, map(3, 0.0), val(3, 0.0);
  rectify(1, 3, val, org, map);
  EXPECT_EQ(val[0], kInf);
  EXPECT_TRUE(std::isnan(val[1]));  // inf * 0 is added although the weight is 0
  EXPECT_EQ(val[2], 0.0);
}

TEST(Rectify, ColumnsAreIndependentAndAddressedColumnFastest) {
  // Two columns of three rows: column 0 moves down by half a row, column 1
  // stays. Offsets are i + j*2.
  std::vector<double> org = {1, 10, 2, 20, 4, 40};
  std::vector<double> map = {0.5, 0, 0.5, 0, 0.5, 0};
  std::vector<double> val(6, 0.0);
  rectify(2, 3, val, org, map);
  EXPECT_EQ(val, (std::vector<double>{0.5, 10, 1.5, 20, 3, 40}));
}

TEST(Rectify, AddsInIncreasingSourceRowOrder) {
  // Three sources land whole on row 0; in ascending row order the sum is
  // (1e16 - 1e16) + 1 = 1, any other order loses the 1.
  std::vector<double> org = {1e16, -1e16, 1.0}, map = {0.0, -1.0, -2.0}, val(3, 0.0);
  rectify(1, 3, val, org, map);
  EXPECT_EQ(val[0], 1.0);
}

TEST(Rectify, ProductIsRoundedBeforeTheAddition) {
  // fm = 1 + 2^-30 and org = 1 + 2^-30: the product rounds to 1 + 2^-29,
  // which cancels the caller's -(1 + 2^-29) exactly. A fused multiply-add
  // would leave 2^-60.
  const double e = std::ldexp(1.0, -30);
  std::vector<double> org = {1.0 + e, 0.0}, map = {-e, 0.0}, val = {-(1.0 + 2 * e), 0.0};
  rectify(1, 2, val, org, map);
  EXPECT_TRUE(same_bits(val[0], 0.0)) << val[0];
}

TEST(Rectify, EmptyImageLeavesOutputsAsPassed) {
  const std::vector<double> before = {1.5, -2.5, kNaN, 4.0};
  for (IDL_LONG ncol : {0, -3}) {
    // Nothing is read: not dim[1], not org, not map.
    std::vector<double> val = before;
    image_calls::call_without_columns("rectify", ncol, val);
    for (std::size_t k = 0; k < before.size(); k++) EXPECT_TRUE(same_bits(val[k], before[k]));
  }
  for (IDL_LONG nrow : {0, -1}) {
    std::vector<double> val = before, org(4, 7.0), map(4, 0.0);
    rectify(4, nrow, val, org, map);
    for (std::size_t k = 0; k < before.size(); k++) EXPECT_TRUE(same_bits(val[k], before[k]));
  }
}

TEST(Rectify, SecondCallAddsAgain) {
  std::vector<double> org = {2.0, 6.0, 10.0}, map = {0.25, 0.25, 0.25}, val = {1.0, 1.0, 1.0};
  rectify(1, 3, val, org, map);
  rectify(1, 3, val, org, map);
  // Per call: row 0 gets 1.5, row 1 gets 0.5 + 4.5, row 2 gets 1.5 + 7.5.
  EXPECT_EQ(val, (std::vector<double>{1.0 + 3.0, 1.0 + 10.0, 1.0 + 18.0}));
}

}  // namespace
