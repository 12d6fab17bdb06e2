// arrmedsclipwgt: weighted mean after one clipping pass, with its variance,
// through the exported entry point.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "stats.h"

namespace {

using stats::Stack;
using Floats = std::vector<float>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Result {
  float mean;
  float var;
};

Result sclipwgt_1d(const Floats &column, const Floats &var, float sigrej, const Floats &weight,
                   const Floats &scale) {
  Floats medarr(1, -999.0f), finvar(1, -999.0f);
  stats::call_sclipwgt({static_cast<IDL_LONG>(column.size())}, 1, column, var, sigrej, medarr, finvar, weight,
                       scale);
  return {medarr[0], finvar[0]};
}

struct WgtCase {
  const char *what;
  Floats column, var, weight, scale;
  float sigrej;
  float mean, variance;
};

void PrintTo(const WgtCase &c, std::ostream *os) { *os << c.what; }

class SclipwgtColumn : public testing::TestWithParam<WgtCase> {};

// The worked column at (1, 1) of a 3 x n x 2 stack collapsed along axis 2
// (weights and scales per position, shared by all columns) gives the stated
// pair; each filler column gives what it gives alone.
TEST_P(SclipwgtColumn, GivesTheStatedMeanAndVarianceInsideAStack) {
  const WgtCase &c = GetParam();
  const Stack s{static_cast<IDL_LONG>(c.column.size())};
  const Floats array = s.embed(c.column, 16.0f);
  const Floats var = s.embed(c.var, 0.0f);
  Floats medarr(Stack::outputs(), -999.0f), finvar(Stack::outputs(), -999.0f);
  stats::call_sclipwgt(s.dims(), 2, array, var, c.sigrej, medarr, finvar, c.weight, c.scale);
  EXPECT_TRUE(stats::same_float(medarr[Stack::kCaseOut], c.mean))
      << c.what << ": mean " << medarr[Stack::kCaseOut] << ", want " << c.mean;
  EXPECT_TRUE(stats::same_float(finvar[Stack::kCaseOut], c.variance))
      << c.what << ": variance " << finvar[Stack::kCaseOut] << ", want " << c.variance;
  for (IDL_LONG out = 0; out < Stack::outputs(); out++) {
    if (out == Stack::kCaseOut) continue;
    const Result alone = sclipwgt_1d(s.column(array, out), s.column(var, out), c.sigrej, c.weight, c.scale);
    EXPECT_TRUE(stats::same_float(medarr[out], alone.mean)) << c.what << ": filler at " << out;
    EXPECT_TRUE(stats::same_float(finvar[out], alone.var)) << c.what << ": filler at " << out;
  }
}

const Floats k4s = {4, 4, 4}, kOnes = {1, 1, 1};

INSTANTIATE_TEST_SUITE_P(
    WorkedColumns, SclipwgtColumn,
    testing::Values(
        WgtCase{"median 12, threshold 6: 30 rejected", {10, 12, 30}, k4s, kOnes, kOnes, 3, 11, 2},
        WgtCase{"weights 1, 3, 1", {10, 12, 30}, k4s, {1, 3, 1}, kOnes, 3, 11.5f, 2.5f},
        WgtCase{"scales 2: threshold 12, variance scaled", {10, 12, 30}, k4s, kOnes, {2, 2, 2}, 3, 11, 8},
        WgtCase{"scale -1 rejects the value at that position", {10, 12, 30}, k4s, kOnes, {1, -1, 1}, 3, 10, 4},
        WgtCase{"strict: 10 and 14 at the threshold 2", {10, 12, 14}, k4s, kOnes, kOnes, 1, 12, 4},
        WgtCase{"variance 0 takes no part; nothing passes", {10, 12, 30}, {0, 4, 4}, kOnes, kOnes, 3, 0, -1},
        WgtCase{"negative variance takes no part", {10, 12, 30}, {-4, 4, 4}, kOnes, kOnes, 3, 0, -1},
        WgtCase{"sigrej 0: nothing passes", {10, 12, 30}, k4s, kOnes, kOnes, 0, 0, -1},
        WgtCase{"no positive variance", {10, 12, 30}, {0, -1, 0}, kOnes, kOnes, 3, 0, -1},
        // NaN handling.
        WgtCase{"all weights 0: 0/0", {10, 12, 30}, k4s, {0, 0, 0}, kOnes, 3, kNaN, kNaN},
        WgtCase{"passing weights summing to 0: infinities", {10, 12, 30}, k4s, {1, -1, 1}, kOnes, 3, -kInf, kInf},
        WgtCase{"NaN variance takes no part",
                {10, 12, 30, 500},
                {4, 4, 4, kNaN},
                {1, 1, 1, 1},
                {1, 1, 1, 1},
                3,
                11,
                2},
        WgtCase{"NaN value: ranked by the median, never passes",
                {10, kNaN, 12, 11, 30},
                {4, 4, 4, 4, 4},
                {1, 1, 1, 1, 1},
                {1, 1, 1, 1, 1},
                3,
                11,
                (12.0f / 3.0f) / 3.0f}));

// An axis of length 0 (or below) gives 0.0 and -1.0 everywhere.
TEST(Sclipwgt, AxisOfLengthZeroGivesTheMarkers) {
  for (IDL_LONG nmid : {0, -1, -3}) {
    Floats array(1, 5.0f), var(1, 1.0f), weight(1, 1.0f), scale(1, 1.0f);
    Floats medarr(6, -7.0f), finvar(6, -7.0f);
    stats::call_sclipwgt({3, nmid, 2}, 2, array, var, 3.0f, medarr, finvar, weight, scale);
    EXPECT_EQ(medarr, Floats(6, 0.0f)) << nmid;
    EXPECT_EQ(finvar, Floats(6, -1.0f)) << nmid;
  }
}

// Plain reference for a sigrej so large that every value with a positive
// variance passes: the weighted mean and its variance, summed in float in
// axis order with each product rounded before its addition.
Result reference_weighted_mean(const Floats &x, const Floats &var, const Floats &w, const Floats &s) {
  float f1 = 0.0f, f2 = 0.0f, v1 = 0.0f;
  bool any = false;
  for (std::size_t i = 0; i < x.size(); i++) {
    if (!(var[i] > 0.0f)) continue;
    any = true;
    const float xw = x[i] * w[i];
    f1 = f1 + xw;
    f2 = f2 + w[i];
    const float a = var[i] * w[i];
    const float b = a * w[i];
    const float c = b * s[i];
    const float d = c * s[i];
    v1 = v1 + d;
  }
  if (!any) return {0.0f, -1.0f};
  const float q = v1 / f2;
  return {f1 / f2, q / f2};
}

// With a huge sigrej and positive scales, every output equals the plain
// weighted mean and variance, on random stacks of several shapes and axes,
// with some variances not positive and deep columns.
TEST(Sclipwgt, HugeSigrejEqualsAPlainWeightedMeanOnRandomStacks) {
  std::mt19937 rng(4242);
  std::uniform_real_distribution<float> val(-50.0f, 150.0f), pos(0.05f, 3.0f);
  for (int trial = 0; trial < 40; trial++) {
    const IDL_LONG ndim = 1 + trial % 3;
    stats::Dims dims(ndim);
    for (IDL_LONG d = 0; d < ndim; d++) dims[d] = 1 + static_cast<IDL_LONG>(rng() % 4);
    const IDL_LONG dim = 1 + static_cast<IDL_LONG>(rng() % ndim);
    dims[dim - 1] = 1 + static_cast<IDL_LONG>(rng() % 250);
    const IDL_LONG nmid = dims[dim - 1];
    IDL_LONG total = 1;
    for (IDL_LONG d : dims) total *= d;
    Floats array(total), var(total), weight(nmid), scale(nmid);
    for (IDL_LONG k = 0; k < total; k++) {
      array[k] = val(rng);
      var[k] = rng() % 10 == 0 ? 0.0f : pos(rng);
    }
    for (IDL_LONG m = 0; m < nmid; m++) {
      weight[m] = pos(rng);
      scale[m] = pos(rng);
    }
    Floats medarr(total / nmid, -999.0f), finvar(total / nmid, -999.0f);
    stats::call_sclipwgt(dims, dim, array, var, 1e30f, medarr, finvar, weight, scale);

    IDL_LONG nlo = 1, nhi = 1;
    for (IDL_LONG d = 0; d < dim - 1; d++) nlo *= dims[d];
    for (IDL_LONG d = dim; d < ndim; d++) nhi *= dims[d];
    for (IDL_LONG ilo = 0; ilo < nlo; ilo++)
      for (IDL_LONG ihi = 0; ihi < nhi; ihi++) {
        Floats x(nmid), v(nmid);
        for (IDL_LONG m = 0; m < nmid; m++) {
          x[m] = array[ilo + m * nlo + ihi * nlo * nmid];
          v[m] = var[ilo + m * nlo + ihi * nlo * nmid];
        }
        const Result want = reference_weighted_mean(x, v, weight, scale);
        const IDL_LONG o = ilo + ihi * nlo;
        ASSERT_TRUE(stats::same_float(medarr[o], want.mean)) << "trial " << trial << " output " << o;
        ASSERT_TRUE(stats::same_float(finvar[o], want.var)) << "trial " << trial << " output " << o;
      }
  }
}

// Deep columns: the one pass around the median of 200 values, and the
// column on which the plain narrowing repeats, as one column among others.
TEST(Sclipwgt, DeepColumns) {
  Floats column, var, weight, scale;
  for (int i = 0; i < 200; i++) {
    column.push_back(static_cast<float>(i % 13));
    var.push_back(1.0f);
    weight.push_back(1.0f);
    scale.push_back(1.0f);
  }
  // Median 6; with sigrej 2 the values 5, 6 and 7 pass (deviation < 2).
  const Result r = sclipwgt_1d(column, var, 2.0f, weight, scale);
  Floats x, v;
  for (float c : column) {
    const bool pass = std::fabs(c - 6.0f) < 2.0f;
    x.push_back(c);
    v.push_back(pass ? 1.0f : 0.0f);
  }
  const Result want = reference_weighted_mean(x, v, weight, scale);
  EXPECT_TRUE(stats::same_float(r.mean, want.mean));
  EXPECT_TRUE(stats::same_float(r.var, want.var));

  const Floats repeating = stats::repeating_column(1000);
  const Stack s{1000};
  const Floats array = s.embed(repeating, 0.0f), stack_var(array.size(), 1.0f);
  const Floats ones(1000, 1.0f);
  // sigrej 5e-8: only values equal to the median pass (1.0 lies 5.96e-8
  // above 0.99999994), so a wrong median would change which values pass.
  Floats medarr(Stack::outputs(), -999.0f), finvar(Stack::outputs(), -999.0f);
  stats::call_sclipwgt(s.dims(), 2, array, stack_var, 5e-8f, medarr, finvar, ones, ones);
  const float median = std::nextafter(1.0f, 0.0f);
  for (IDL_LONG o = 0; o < Stack::outputs(); o++) {
    const Floats x = s.column(array, o);
    Floats passing(x.size());
    for (std::size_t i = 0; i < x.size(); i++) passing[i] = x[i] == median ? 1.0f : 0.0f;
    const Result want = reference_weighted_mean(x, passing, ones, ones);
    EXPECT_TRUE(stats::same_float(medarr[o], want.mean)) << o << ": " << medarr[o];
    EXPECT_TRUE(stats::same_float(finvar[o], want.var)) << o << ": " << finvar[o];
  }
}

}  // namespace
