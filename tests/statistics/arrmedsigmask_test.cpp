// arrmedsigmask: masked sigma-clipped median along one axis, through the
// exported entry point.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "stats.h"

namespace {

using stats::ClipParams;
using stats::Stack;
using Bytes = std::vector<unsigned char>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One column handed over as a 1-d array; returns the median, updates mask.
float sigmask_1d(const std::vector<float> &column, Bytes &mask, const ClipParams &p) {
  // The -999 start value is none of the medians expected in the worked cases, so an output the
  // routine leaves unwritten cannot pass for a result.
  std::vector<float> out(1, -999.0f);
  stats::call_sigmask({static_cast<IDL_LONG>(column.size())}, 1, column, p, out, mask);
  return out[0];
}

// One worked column. column, mask_in and mask_out run in parallel, one entry per position along
// the axis. A mask byte of 0 means the value takes part; any nonzero byte keeps it out from the
// start.
struct MaskCase {
  const char *what;
  std::vector<float> column;
  Bytes mask_in;
  ClipParams p;
  // May be NaN, which compares unequal to itself, so the check goes through same_float and not
  // EXPECT_EQ.
  float expected;
  // Repeats mask_in when no pass runs. After a pass each byte is 0 or 1, so an entry byte of 255
  // or 7 is expected back as 1.
  Bytes mask_out;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.what; }

class SigmaskColumn : public testing::TestWithParam<MaskCase> {};

// The worked column at (1, 1) of a 3 x n x 2 stack collapsed along axis 2
// gives the stated median and mask bytes; each filler column gives, and
// marks, what it gives alone.
TEST_P(SigmaskColumn, GivesTheStatedMedianAndMaskInsideAStack) {
  const MaskCase &c = GetParam();
  const Stack s{static_cast<IDL_LONG>(c.column.size())};
  const std::vector<float> array = s.embed(c.column, 16.0f);
  Bytes mask = s.embed(c.mask_in, static_cast<unsigned char>(0));
  // The call rewrites mask in place, so the entry bytes are copied first; the filler columns are
  // later rerun from them.
  const Bytes mask_entry = mask;
  std::vector<float> medarr(Stack::outputs(), -999.0f);
  stats::call_sigmask(s.dims(), 2, array, c.p, medarr, mask);
  EXPECT_TRUE(stats::same_float(medarr[Stack::kCaseOut], c.expected))
      << c.what << ": got " << medarr[Stack::kCaseOut] << ", want " << c.expected;
  EXPECT_EQ(s.column(mask, Stack::kCaseOut), c.mask_out) << c.what;
  for (IDL_LONG out = 0; out < Stack::outputs(); out++) {
    if (out == Stack::kCaseOut) continue;
    // Starts from the entry bytes, not from the stack's result. sigmask_1d then updates this copy,
    // which makes it the expected mask for the same column inside the stack.
    Bytes alone_mask = s.column(mask_entry, out);
    const float alone = sigmask_1d(s.column(array, out), alone_mask, c.p);
    EXPECT_TRUE(stats::same_float(medarr[out], alone)) << c.what << ": filler at " << out;
    EXPECT_EQ(s.column(mask, out), alone_mask) << c.what << ": filler mask at " << out;
  }
}

// Fields are sigrejlo, sigrejhi, maxiter, gain and rn. With gain 1 and rn 0 sigma is the square
// root of the median: a median of 100 gives sigma 10 and limits 70 and 130, which reject 400.
const ClipParams kSig3{3.0f, 3.0f, 10, 1.0f, 0.0f};
// One sigma either side. A median of 25 gives exactly 20 and 30, so values can sit right on the
// limits.
const ClipParams kSig1{1.0f, 1.0f, 10, 1.0f, 0.0f};

INSTANTIATE_TEST_SUITE_P(
    WorkedColumns, SigmaskColumn,
    testing::Values(
        MaskCase{"all masked: 0.0, mask unchanged", {1, 2, 3}, {3, 1, 255}, kSig3, 0.0f, {3, 1, 255}},
        MaskCase{"one unmasked: that value, mask unchanged", {4, 9, 6}, {2, 0, 1}, kSig3, 9.0f, {2, 0, 1}},
        MaskCase{"maxiter 0: median of the unmasked, mask unchanged",
                 {100, 101, 99, 100, 400},
                 {0, 0, 7, 0, 0},
                 {3, 3, 0, 1, 0},
                 100.5f,
                 {0, 0, 7, 0, 0}},
        MaskCase{"maxiter -2: the same",
                 {100, 101, 99, 100, 400},
                 {0, 0, 7, 0, 0},
                 {3, 3, -2, 1, 0},
                 100.5f,
                 {0, 0, 7, 0, 0}},
        MaskCase{"outlier 400 rejected and marked",
                 {100, 101, 99, 100, 400},
                 {0, 0, 0, 0, 0},
                 kSig3,
                 100.0f,
                 {0, 0, 0, 0, 1}},
        MaskCase{"byte 255 on entry reads 1 after a pass",
                 {100, 900, 101, 99},
                 {0, 255, 0, 0},
                 kSig3,
                 100.0f,
                 {0, 1, 0, 0}},
        MaskCase{"masked value inside the limits stays out",
                 {10, 12, 14, 16},
                 {0, 0, 0, 7},
                 kSig3,
                 12.0f,
                 {0, 0, 0, 1}},
        MaskCase{"strict limits 20 and 30: both ends marked", {20, 25, 30}, {0, 0, 0}, kSig1, 25.0f, {1, 0, 1}},
        MaskCase{"permanent rejection: 27 stays out",
                 {2, 8, 25, 27, 18, 26},
                 {0, 0, 0, 0, 0, 0},
                 kSig1,
                 25.5f,
                 {1, 1, 0, 1, 1, 0}},
        MaskCase{"negative variance -49: NaN sigma, all marked",
                 {-50, -52, -48},
                 {0, 0, 0},
                 {3, 3, 10, 1, 1},
                 -50.0f,
                 {1, 1, 1}},
        MaskCase{"limits 0: nothing accepted, median kept, all marked",
                 {7, 3, 5},
                 {0, 0, 0},
                 {0, 0, 10, 1, 0},
                 5.0f,
                 {1, 1, 1}},
        MaskCase{"second pass accepts nothing: median 0 kept, all marked",
                 {0, 60, 1, 0},
                 {0, 0, 0, 0},
                 kSig1,
                 0.0f,
                 {1, 1, 1, 1}},
        // NaN handling.
        MaskCase{"NaN value: ranked, never accepted, marked",
                 {1, kNaN, 2, 3, 4},
                 {0, 0, 0, 0, 0},
                 kSig3,
                 2.5f,
                 {0, 1, 0, 0, 0}},
        MaskCase{"masked NaN takes no part", {kNaN, 5, 6}, {9, 0, 0}, kSig3, 5.5f, {1, 0, 0}},
        MaskCase{"gain 0, median 0: NaN sigma, column median, all marked",
                 {0, 0, 0, 30, 40, -1, 50},
                 {0, 0, 0, 0, 0, 0, 0},
                 {3, 3, 10, 0, 0},
                 0.0f,
                 {1, 1, 1, 1, 1, 1, 1}},
        MaskCase{"too few values in range: NaN median, all marked",
                 {kNaN, kNaN, 1},
                 {0, 0, 0},
                 kSig3,
                 kNaN,
                 {1, 1, 1}}));

// An axis of length 0 (or below) gives 0.0 and touches no mask byte.
TEST(Sigmask, AxisOfLengthZeroGivesZero) {
  for (IDL_LONG nmid : {0, -1, -4}) {
    // The six outputs (3 x 2) start at -7, so reading 0.0 proves that each was written.
    std::vector<float> array(1, 5.0f), medarr(6, -7.0f);
    // 9 is neither 0 nor 1, so a rewrite to either value would show.
    Bytes mask(1, 9);
    stats::call_sigmask({3, nmid, 2}, 2, array, kSig3, medarr, mask);
    EXPECT_EQ(medarr, std::vector<float>(6, 0.0f)) << nmid;
    EXPECT_EQ(mask, Bytes(1, 9));
  }
}

// Deep columns: outliers among 200 values are marked, and the column on
// which the plain narrowing repeats finishes with the right median (as one
// column among others of a stack).
TEST(Sigmask, DeepColumns) {
  std::vector<float> column;
  Bytes want_mask;
  for (int i = 0; i < 200; i++) {
    // Core values lie between 995 and 1005. Sigma near 31.6 puts the limits at roughly 905 and
    // 1095, so none of them is clipped.
    column.push_back(1000.0f + static_cast<float>((i * 37) % 11) - 5.0f);
    want_mask.push_back(0);
    // True for i = 3, 28, ... 178: eight outliers from 5003 to 5178, which bring the column to 208
    // values.
    if (i % 25 == 3) {
      column.push_back(5000.0f + static_cast<float>(i));
      want_mask.push_back(1);
    }
  }
  // The expected median comes from the unmarked values alone, in their original order.
  std::vector<float> core;
  for (std::size_t i = 0; i < column.size(); i++)
    if (!want_mask[i]) core.push_back(column[i]);
  Bytes mask(column.size(), 0);
  EXPECT_TRUE(stats::same_float(sigmask_1d(column, mask, kSig3), stats::reference_median(core)));
  EXPECT_EQ(mask, want_mask);

  const std::vector<float> repeating = stats::repeating_column(1000);
  // The largest float below 1. The comparison is against this neighbour, so a result rounded up to
  // 1.0 is not the wanted value.
  const float want = std::nextafter(1.0f, 0.0f);
  const Stack s{1000};
  const std::vector<float> array = s.embed(repeating, 0.0f);
  Bytes stack_mask(array.size(), 0);
  std::vector<float> medarr(Stack::outputs(), -999.0f);
  stats::call_sigmask(s.dims(), 2, array, kSig3, medarr, stack_mask);
  // Every output is checked, not just the worked column's: the filler columns must reach the same
  // median.
  for (float m : medarr) EXPECT_TRUE(stats::same_float(m, want));
  EXPECT_EQ(stack_mask, Bytes(array.size(), 0));
}

}  // namespace
