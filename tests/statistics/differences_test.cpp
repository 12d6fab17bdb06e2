// Where the three statistics routines deliberately differ, one case each.
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "stats.h"

namespace {

using stats::ClipParams;
using Bytes = std::vector<unsigned char>;
using Floats = std::vector<float>;

// sigclip takes sigma as the double square root of |arg|; sigmask takes
// sqrtf(arg) without absolute value. With the median -49 (gain 1, rn 0) the
// first gives sigma 7 and clips -10 away; the second gets a NaN sigma,
// accepts nothing, marks the whole column and keeps the first median.
TEST(StatisticsDifferences, AbsoluteValueOfTheNoiseArgument) {
  const Floats column = {-50, -52, -48, -10};
  const ClipParams p{3, 3, 10, 1, 0};
  Floats clip(1), masked(1);
  Bytes mask(4, 0);
  stats::call_sigclip({4}, 1, column, p, clip);
  stats::call_sigmask({4}, 1, column, p, masked, mask);
  EXPECT_EQ(clip[0], -50.0f);
  EXPECT_EQ(masked[0], -49.0f);
  EXPECT_EQ(mask, Bytes(4, 1));
}

// sigclip tests the whole column in every pass, so 27 comes back once the
// median moves up to 25 (output 25, converged by count); sigmask keeps 27
// rejected and ends on 25 and 26 (output 25.5).
TEST(StatisticsDifferences, ReacceptanceAgainstPermanentRejection) {
  const Floats column = {2, 8, 25, 27, 18, 26};
  const ClipParams p{1, 1, 10, 1, 0};
  Floats clip(1), masked(1);
  Bytes mask(6, 0);
  stats::call_sigclip({6}, 1, column, p, clip);
  stats::call_sigmask({6}, 1, column, p, masked, mask);
  EXPECT_EQ(clip[0], 25.0f);
  EXPECT_EQ(masked[0], 25.5f);
  EXPECT_EQ(mask, (Bytes{1, 1, 0, 1, 1, 0}));
}

// Mask bytes are rewritten only in columns that ran a pass: there a byte
// that was nonzero but not 1 reads 1; columns with one or no unmasked value,
// and every column when maxiter <= 0, keep their bytes as they were.
TEST(StatisticsDifferences, MaskWrittenOnlyWhereAPassRan) {
  // Three columns of four (nlo 3, axis 2): element (ilo, imid) at ilo + 3*imid.
  const Floats array = {100, 5, 5, 900, 6, 6, 101, 3, 3, 99, 4, 4};
  const Bytes entry = {0, 7, 7, 7, 0, 2, 0, 2, 200, 0, 200, 255};
  Bytes mask = entry;
  Floats medarr(3, -1.0f);
  stats::call_sigmask({3, 4}, 2, array, {3, 3, 10, 1, 0}, medarr, mask);
  EXPECT_EQ(medarr, (Floats{100, 6, 0}));
  // Column 0 ran passes: its byte 7 at 900 is now 1; columns 1 and 2 did not.
  Bytes want = entry;
  want[3] = 1;
  EXPECT_EQ(mask, want);

  mask = entry;
  stats::call_sigmask({3, 4}, 2, array, {3, 3, 0, 1, 0}, medarr, mask);
  EXPECT_EQ(mask, entry);
  EXPECT_EQ(medarr, (Floats{100, 6, 0}));
}

// Weight and scale belong to the position along the axis, not to the rank
// among the values with a positive variance: the value at position 0 has no
// positive variance, and the weights (5, 1, 3, 1) and scales (9, 1, 1, 1) of
// positions 1..3 give mean 11.5 and variance 2.5 (by rank, 10 and 12 would
// take the weights 5 and 1: 62/6). The scale's sign enters the threshold:
// -1 at position 2 rejects 12.
TEST(StatisticsDifferences, WeightAndScaleByPositionAndTheScaleSign) {
  const Floats column = {1000, 10, 12, 30}, var = {0, 4, 4, 4};
  Floats medarr(1), finvar(1);
  stats::call_sclipwgt({4}, 1, column, var, 3.0f, medarr, finvar, {5, 1, 3, 1}, {9, 1, 1, 1});
  EXPECT_EQ(medarr[0], 11.5f);
  EXPECT_EQ(finvar[0], 2.5f);

  stats::call_sclipwgt({4}, 1, column, var, 3.0f, medarr, finvar, {1, 1, 1, 1}, {1, 1, -1, 1});
  EXPECT_EQ(medarr[0], 10.0f);
  EXPECT_EQ(finvar[0], 4.0f);
}

}  // namespace
