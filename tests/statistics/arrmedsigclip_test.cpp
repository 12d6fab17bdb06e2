// arrmedsigclip: sigma-clipped median along one axis, through the exported
// entry point.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../selection/selip_reference.h"
#include "host.h"
#include "stats.h"

namespace {

using stats::ClipParams;
using stats::Stack;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Median of one column handed over as a 1-d array.
float sigclip_1d(const std::vector<float> &column, const ClipParams &p) {
  std::vector<float> out(1, -999.0f);
  stats::call_sigclip({static_cast<IDL_LONG>(column.size())}, 1, column, p, out);
  return out[0];
}

struct ClipCase {
  const char *what;
  std::vector<float> column;
  ClipParams p;
  float expected;
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.what; }

class SigclipColumn : public testing::TestWithParam<ClipCase> {};

// The worked column at (1, 1) of a 3 x n x 2 stack collapsed along axis 2
// gives the stated median; every filler column gives what it gives alone.
TEST_P(SigclipColumn, GivesTheStatedMedianInsideAStack) {
  const ClipCase &c = GetParam();
  const Stack s{static_cast<IDL_LONG>(c.column.size())};
  const std::vector<float> array = s.embed(c.column, 16.0f);
  std::vector<float> medarr(Stack::outputs(), -999.0f);
  stats::call_sigclip(s.dims(), 2, array, c.p, medarr);
  EXPECT_TRUE(stats::same_float(medarr[Stack::kCaseOut], c.expected))
      << c.what << ": got " << medarr[Stack::kCaseOut] << ", want " << c.expected;
  for (IDL_LONG out = 0; out < Stack::outputs(); out++) {
    if (out == Stack::kCaseOut) continue;
    const float alone = sigclip_1d(s.column(array, out), c.p);
    EXPECT_TRUE(stats::same_float(medarr[out], alone)) << c.what << ": filler at " << out;
  }
}

const ClipParams kSig3{3.0f, 3.0f, 10, 1.0f, 0.0f};
const ClipParams kSig1{1.0f, 1.0f, 10, 1.0f, 0.0f};

INSTANTIATE_TEST_SUITE_P(
    WorkedColumns, SigclipColumn,
    testing::Values(
        ClipCase{"maxiter 0: plain median", {2, 8, 25, 27, 18, 26}, {1, 1, 0, 1, 0}, 21.5f},
        ClipCase{"maxiter -3: plain median", {2, 8, 25, 27, 18, 26}, {1, 1, -3, 1, 0}, 21.5f},
        ClipCase{"one value, nothing accepted (limits 0)", {7.5f}, {0, 0, 10, 1, 0}, 7.5f},
        ClipCase{"one value, accepted", {7.5f}, kSig3, 7.5f},
        ClipCase{"one value, NaN sigma", {7.5f}, {3, 3, 10, kNaN, 0}, 7.5f},
        ClipCase{"outlier 400: limits 70 and 130, two passes", {100, 101, 99, 100, 400}, kSig3, 100.0f},
        ClipCase{"strict test: 30 at the upper limit is rejected", {9, 25, 30}, kSig1, 25.0f},
        ClipCase{"strict test: 20 at the lower limit is rejected", {20, 25, 31}, kSig1, 25.0f},
        ClipCase{"second pass accepts nothing: median 0 of the first kept", {0, 60, 1, 0}, kSig1, 0.0f},
        ClipCase{"convergence by count: 25, not 26", {2, 8, 25, 27, 18, 26}, kSig1, 25.0f},
        ClipCase{"maxiter 1: the one pass's median", {2, 8, 25, 27, 18, 26}, {1, 1, 1, 1, 0}, 25.0f},
        ClipCase{"negative variance -49: sigma 7 from |arg|", {-50, -52, -48}, {3, 3, 10, 1, 1}, -50.0f},
        ClipCase{"gain 2, rn 4: sigma^2 = 24/2 + (16/2)/2, limits 20 and 28",
                 {20, 24, 27.5f},
                 {1, 1, 10, 2, 4},
                 25.75f},
        ClipCase{"identical values", {5, 5, 5, 5}, kSig3, 5.0f},
        ClipCase{"identical values, limits 0", {5, 5, 5, 5}, {0, 0, 10, 1, 0}, 5.0f},
        ClipCase{"identical values, gain 0 (NaN sigma)", {5, 5, 5, 5}, {3, 3, 10, 0, 0}, 5.0f},
        ClipCase{"identical values, gain 0, rn 2 (infinite sigma)", {5, 5, 5, 5}, {3, 3, 10, 0, 2}, 5.0f},
        ClipCase{"identical values, negative gain", {5, 5, 5, 5}, {3, 3, 10, -2, 1}, 5.0f},
        // NaN handling.
        ClipCase{"NaN value: ranked, never accepted", {1, kNaN, 2, 3, 4}, kSig3, 2.5f},
        ClipCase{"infinity: ranked, never selected", {1, kInf, 2}, kSig3, 1.5f},
        ClipCase{"too few values in range: NaN", {kNaN, kNaN, 1}, kSig3, kNaN},
        ClipCase{"gain 0, median 0: NaN sigma keeps the column median",
                 {0, 0, 0, 30, 40, -1, 50},
                 {3, 3, 10, 0, 0},
                 0.0f},
        ClipCase{
            "gain 0, median 3: NaN sigma keeps 3 (gain 1 gives 2.5)", {1, 2, 3, 4, 100}, {3, 3, 10, 0, 0}, 3.0f},
        ClipCase{"gain 1 on the same column", {1, 2, 3, 4, 100}, kSig3, 2.5f}));

// The shape is checked before anything is read or written; such calls
// return 1 and leave medarr as passed. (The decomposition itself is tested
// in axis_test.cpp for all three routines.)
TEST(Sigclip, AxisOfLengthZeroWithoutColumnsReturns) {
  std::vector<float> array(1, 1.0f), medarr(4, -7.0f);
  stats::call_sigclip({0, 0, 4}, 2, array, kSig3, medarr);  // nlo = 0: no column
  EXPECT_EQ(medarr, std::vector<float>(4, -7.0f));
}

// An axis of length 0 (or below) with at least one column asks the median
// of nothing: the process ends with status 1 and prints nothing.
HOST_CHILD_CASE(sigclip_empty_axis) {
  const IDL_LONG nmid = std::stoi(args.at(0));
  std::vector<float> array(1, 1.0f), medarr(6, 0.0f);
  stats::call_sigclip({3, nmid, 2}, 2, array, kSig3, medarr);
}

TEST(Sigclip, AxisOfLengthZeroEndsTheProcessSilently) {
  for (const char *nmid : {"0", "-1", "-5"}) {
    const host::ChildResult r = host::run_child("sigclip_empty_axis", {nmid});
    EXPECT_TRUE(r.exited) << nmid << ": signal " << r.signal;
    EXPECT_EQ(r.status, 1) << nmid;
    EXPECT_EQ(r.out, "") << nmid;
    EXPECT_EQ(r.err, "") << nmid;
  }
}

// With maxiter 0 every output is the plain median of its column, for random
// stacks of many shapes, along each axis, with ties and deep columns.
TEST(Sigclip, MaxiterZeroEqualsAPlainMedianOnRandomStacks) {
  std::mt19937 rng(20261220);
  const ClipParams p{3, 3, 0, 1, 0};
  for (int trial = 0; trial < 60; trial++) {
    const IDL_LONG ndim = 1 + trial % 3;
    stats::Dims dims(ndim);
    for (IDL_LONG d = 0; d < ndim; d++) dims[d] = 1 + static_cast<IDL_LONG>(rng() % 5);
    const IDL_LONG dim = 1 + static_cast<IDL_LONG>(rng() % ndim);
    dims[dim - 1] = 1 + static_cast<IDL_LONG>(rng() % 300);  // deep columns too
    IDL_LONG total = 1;
    for (IDL_LONG d : dims) total *= d;
    const int levels = trial % 2 ? 7 : 100000;  // many ties, or nearly distinct
    std::vector<float> array(total);
    for (float &x : array) x = static_cast<float>(static_cast<int>(rng() % levels) - levels / 2) * 0.37f;
    std::vector<float> medarr(total / dims[dim - 1], -999.0f);
    stats::call_sigclip(dims, dim, array, p, medarr);

    IDL_LONG nlo = 1, nhi = 1;
    for (IDL_LONG d = 0; d < dim - 1; d++) nlo *= dims[d];
    for (IDL_LONG d = dim; d < ndim; d++) nhi *= dims[d];
    const IDL_LONG nmid = dims[dim - 1];
    for (IDL_LONG ilo = 0; ilo < nlo; ilo++)
      for (IDL_LONG ihi = 0; ihi < nhi; ihi++) {
        std::vector<float> col(nmid);
        for (IDL_LONG m = 0; m < nmid; m++) col[m] = array[ilo + m * nlo + ihi * nlo * nmid];
        ASSERT_TRUE(stats::same_float(medarr[ilo + ihi * nlo], stats::reference_median(col)))
            << "trial " << trial << " column (" << ilo << ", " << ihi << ") of " << nmid;
      }
  }
}

// A column whose accepted count alternates between two values never
// converges by count: only maxiter ends it, and the output then depends on
// the parity of maxiter.
TEST(Sigclip, AlternatingCountRunsAllMaxiterPasses) {
  // gain 1, rn 1, sigrej 1: the first median is -0.85; the first pass accepts
  // -0.8, -1.2, -1.2, -0.9 (median -1.05), the next only -1.2, -1.2, -0.9
  // (median -1.2), the next the four again, and so on: counts 4, 3, 4, 3, ...
  const std::vector<float> column = {0.6f, -0.8f, 0.9f, -2.6f, -1.2f, 0.5f, -1.2f, -0.9f};
  const float four = (-1.2f + -0.9f) * 0.5f, three = -1.2f;
  for (IDL_LONG maxiter : {1, 2, 3, 10, 999, 1000}) {
    const float got = sigclip_1d(column, {1, 1, maxiter, 1, 1});
    EXPECT_TRUE(stats::same_float(got, maxiter % 2 ? four : three)) << "maxiter " << maxiter << ": " << got;
  }
}

// Deep columns (more than 64 values: the selection's splitting path).
TEST(Sigclip, DeepColumns) {
  // 200 values in 975..1025 and 9 far outliers above, which would shift the
  // plain median: clipped to the median of the core.
  std::vector<float> column;
  for (int i = 0; i < 200; i++) column.push_back(975.0f + 0.5f * static_cast<float>((i * 37) % 101));
  for (int i = 0; i < 9; i++) column.insert(column.begin() + 20 * i, 5000.0f + i);
  std::vector<float> core(column.begin(), column.end());
  core.erase(std::remove_if(core.begin(), core.end(), [](float x) { return x > 4000.0f; }), core.end());
  EXPECT_TRUE(stats::same_float(sigclip_1d(column, kSig3), stats::reference_median(core)));
  EXPECT_NE(stats::reference_median(core), stats::reference_median(column));
}

// The column on which the plain narrowing would repeat for ever, first
// median and every pass's median alike: it finishes, with the right median,
// also as one column among others of a stack.
TEST(Sigclip, DeepColumnThatRepeatsThePlainNarrowing) {
  const std::vector<float> column = stats::repeating_column(1000);
  reference::SelipTrace trace;
  reference::SelipOptions plain;
  plain.make_progress = false;
  plain.max_passes = 50;
  reference::selip_reference(500, 1000, column.data() - 1, &trace, plain);
  ASSERT_TRUE(trace.gave_up) << "the fixture no longer repeats the plain steps";

  const float want = std::nextafter(1.0f, 0.0f);
  EXPECT_TRUE(stats::same_float(sigclip_1d(column, kSig3), want));
  EXPECT_TRUE(stats::same_float(sigclip_1d(column, {3, 3, 0, 1, 0}), want));
  const Stack s{1000};
  const std::vector<float> array = s.embed(column, 0.0f);
  std::vector<float> medarr(Stack::outputs(), -999.0f);
  stats::call_sigclip(s.dims(), 2, array, kSig3, medarr);
  for (float m : medarr) EXPECT_TRUE(stats::same_float(m, want));
}

}  // namespace
