// rebin2dspec: flux-conserving rebinning with variance, through the exported
// entry point.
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

struct Pixel {
  double lo, hi;  // wvl, wvh
  float flux;
  double var;
};

// Input pixels stored side by side; gdpix lists them in the order given.
struct Inputs {
  // Parallel arrays: index k names the same pixel in all four, and is the offset that gdpix
  // entries refer to.
  std::vector<double> wvl, wvh, var;
  std::vector<float> fx;
  explicit Inputs(const std::vector<Pixel> &px) {
    for (const Pixel &p : px) {
      wvl.push_back(p.lo);
      wvh.push_back(p.hi);
      fx.push_back(p.flux);
      var.push_back(p.var);
    }
  }
};

// Packs the arguments in the entry point's slot order and calls it. The sizes come from the
// vectors: four edges in bwv mean three bins. nwfx and nwvar are added to in place, so they must
// already hold one element per bin, and what they hold on entry is part of the result.
void rebin(const std::vector<IDL_LONG> &gdpix, const Inputs &in, const std::vector<double> &bwv, IDL_LONG flag,
           std::vector<float> &nwfx, std::vector<double> &nwvar) {
  IDL_LONG dim[3] = {static_cast<IDL_LONG>(gdpix.size()), static_cast<IDL_LONG>(bwv.size()) - 1, flag};
  host::Frame f;
  f.array(static_cast<IDL_LONG *>(nullptr))  // slot 0, ndim, is never read
      .array(dim)
      .array(gdpix)
      .array(in.wvl)
      .array(in.wvh)
      .array(bwv)
      .array(in.fx)
      .array(in.var)
      .array(nwfx)
      .array(nwvar);
  host::call("rebin2dspec", f);
}

// Lists offsets 0 to n - 1, so pixels are processed in the order they are stored; n = 3 gives {0,
// 1, 2}.
std::vector<IDL_LONG> in_order(std::size_t n) {
  std::vector<IDL_LONG> g(n);
  for (std::size_t k = 0; k < n; k++) g[k] = static_cast<IDL_LONG>(k);
  return g;
}

// Bit-exact, with NaN matching any NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }
// Comparing bytes rather than using == also tells 0.0 from -0.0, and the float overload keeps the
// comparison at float width.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Compares element by element and reports every mismatch, labelled with the case and array name.
// Only a size mismatch stops early, since indexing want by the size of got would then be wrong;
// that ASSERT leaves this function, not the calling test, and needs the void return type.
template <class T>
void expect_same(const std::vector<T> &got, const std::vector<T> &want, const char *what, const char *name) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); k++) {
    EXPECT_TRUE(same(got[k], want[k])) << what << ": " << name << "[" << k << "] = " << got[k] << ", want "
                                       << want[k];
  }
}

const std::vector<double> kGrid = {0, 1, 2, 3};   // three bins of width 1
// With no edge at 0, a pixel that merely touches an end of this grid is skipped by the edge
// comparison and not by a zero product.
const std::vector<double> kGrid1 = {1, 2, 3, 4};  // the same, starting at a nonzero edge
// About 10.004, written in hexadecimal so that the float holds exactly these bits; the expected
// sums that use it depend on the last ones.
const float kF = 0x1.402246p+3f;                  // see "flux product and sum in double"

// Pixels rebinned in the order given onto `bwv`, from the given starting
// outputs; every expected value is compared bit for bit.
struct RebinCase {
  const char *what;
  std::vector<double> bwv;
  std::vector<Pixel> pixels;
  IDL_LONG flag;
  // Outputs before the call; rebinning adds to them, so nonzero values here show whether a bin was
  // left alone.
  std::vector<float> nwfx0;
  std::vector<double> nwvar0;
  std::vector<float> nwfx;
  std::vector<double> nwvar;
};

// googletest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const RebinCase &c, std::ostream *os) { *os << c.what; }

class Rebin : public testing::TestWithParam<RebinCase> {};

TEST_P(Rebin, AddsOverlapFractions) {
  const RebinCase &c = GetParam();
  const Inputs in(c.pixels);
  // The parameter is const and the call adds in place, so the test works on copies of the starting
  // outputs.
  std::vector<float> nwfx = c.nwfx0;
  std::vector<double> nwvar = c.nwvar0;
  rebin(in_order(c.pixels.size()), in, c.bwv, c.flag, nwfx, nwvar);
  expect_same(nwfx, c.nwfx, c.what, "nwfx");
  expect_same(nwvar, c.nwvar, c.what, "nwvar");
}

// Each share is the overlap divided by the pixel's full width. For 0.5..2.5 with flux 8 the
// overlaps 0.5, 1 and 0.5 over width 2 give fractions 1/4, 1/2 and 1/4, hence 2, 4, 2; variance 4
// gives 1, 2, 1. The width is not cut at the grid, so -0.5..0.5 keeps half its flux of 10 and
// loses the rest. Zero width at 1.5 divides 0 by 0 and leaves NaN in bin 1.
INSTANTIATE_TEST_SUITE_P(
    Overlaps, Rebin,
    testing::Values(
        RebinCase{
            "0.5..1.5 splits evenly", kGrid, {{0.5, 1.5, 10, 4}}, 0, {0, 0, 0}, {0, 0, 0}, {5, 5, 0}, {2, 2, 0}},
        RebinCase{
            "wholly inside one bin", kGrid, {{1.25, 1.75, 10, 4}}, 0, {0, 0, 0}, {0, 0, 0}, {0, 10, 0}, {0, 4, 0}},
        RebinCase{"across three bins", kGrid, {{0.5, 2.5, 8, 4}}, 0, {0, 0, 0}, {0, 0, 0}, {2, 4, 2}, {1, 2, 1}},
        RebinCase{
            "share below bwv[0] lost", kGrid, {{-0.5, 0.5, 10, 4}}, 0, {0, 0, 0}, {0, 0, 0}, {5, 0, 0}, {2, 0, 0}},
        RebinCase{"share above the last edge lost",
                  kGrid,
                  {{2.5, 3.5, 10, 4}},
                  0,
                  {0, 0, 0},
                  {0, 0, 0},
                  {0, 0, 5},
                  {0, 0, 2}},
        RebinCase{
            "beyond both ends", kGrid, {{-0.5, 3.5, 10, 4}}, 0, {0, 0, 0}, {0, 0, 0}, {2.5, 2.5, 2.5}, {1, 1, 1}},
        RebinCase{"upper edge on an edge does not touch the next bin",
                  kGrid,
                  {{0.5, 1.0, 10, -1}},
                  1,
                  {0, 0, 0},
                  {0, 0, 0},
                  {0, 0, 0},
                  {-1, 0, 0}},
        RebinCase{"variance weighted by frac, not frac squared",
                  kGrid,
                  {{0.5, 2.5, 0, 16}},
                  0,
                  {0, 0, 0},
                  {0, 0, 0},
                  {0, 0, 0},
                  {4, 8, 4}},
        RebinCase{"flux product and sum in double, rounded once per addition",
                  kGrid,
                  {{0.5, 3.5, kF, 3}},  // fractions 1/6, 1/3, 1/3
                  0,
                  {1, 1, 1},
                  {0, 0, 0},
                  {0x1.556c2ep+1f, 0x1.156c2ep+2f, 0x1.156c2ep+2f},  // a float product would end in ...30
                  {0.5, 1, 1}},
        RebinCase{"flux rounded to float at every addition",
                  kGrid,
                  {{1.25, 1.75, 0x1p-24f, 1},
                   {1.25, 1.75, 0x1p-24f, 1},
                   {1.25, 1.75, 0x1p-24f, 1},
                   {1.25, 1.75, 0x1p-24f, 1}},
                  0,
                  {0, 1, 0},
                  {0, 0, 0},
                  {0, 1, 0},  // each 1 + 2^-24 rounds back to 1; one double sum would give 1 + 2^-22
                  {0, 4, 0}},
        RebinCase{"zero width inside a bin adds 0/0",
                  kGrid,
                  {{1.5, 1.5, 10, 4}},
                  0,
                  {0, 0, 0},
                  {0, 0, 0},
                  {0, kNaN, 0},
                  {0, kNaN, 0}},
        RebinCase{"NaN variance: no flux, NaN variance except on -1",
                  kGrid,
                  {{0.5, 2.5, 10, kNaN}},
                  1,
                  {3, 3, 3},
                  {-1, 0, 0},
                  {3, 3, 3},
                  {-1, kNaN, kNaN}},
        RebinCase{"-1 on entry kept while flux is added",
                  kGrid,
                  {{0.5, 1.5, 10, 4}},
                  1,
                  {0, 0, 0},
                  {-1, 0, 0},
                  {5, 5, 0},
                  {-1, 2, 0}},
        RebinCase{"marker set by a pixel kept for later ones",
                  kGrid,
                  {{0.5, 1.5, 10, -1}, {0.5, 1.5, 10, 4}},
                  1,
                  {0, 0, 0},
                  {0, 0, 0},
                  {5, 5, 0},
                  {-1, -1, 0}},
        RebinCase{"a NaN variance on entry is not a marker",
                  kGrid,
                  {{0.5, 1.5, 10, -1}},
                  1,
                  {0, 0, 0},
                  {kNaN, kNaN, 0},
                  {0, 0, 0},
                  {-1, -1, 0}}));

// A variance of -1 with flag 1 makes the first four cases sensitive to a bin reached with zero
// overlap: it would add no flux but would still turn the bin's variance into -1. The two cases on
// the grid starting at 1 have nonzero edges, so the edge comparisons alone account for the skip.
// The last two pixels do overlap a bin, by their whole width, and use a positive variance: without
// the zero-product rule 0..0.5 would add flux 10 and variance 4 to bin 1.
INSTANTIATE_TEST_SUITE_P(Skips, Rebin,
                         testing::Values(RebinCase{"3..4 touches only the last edge",
                                                   kGrid,
                                                   {{3.0, 4.0, 10, -1}},
                                                   1,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0}},
                                         RebinCase{"-1..0 touches only the first edge",
                                                   kGrid,
                                                   {{-1.0, 0.0, 10, -1}},
                                                   1,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0}},
                                         RebinCase{"0.5..1 ends on a nonzero first edge",
                                                   kGrid1,
                                                   {{0.5, 1.0, 10, -1}},
                                                   1,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0}},
                                         RebinCase{"4..4.5 starts on the last edge",
                                                   kGrid1,
                                                   {{4.0, 4.5, 10, -1}},
                                                   1,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0}},
                                         RebinCase{"lower edge 0 inside the grid: zero edge product",
                                                   {-1, 0, 1, 2},
                                                   {{0.0, 0.5, 10, 4}},
                                                   0,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0}},
                                         RebinCase{"upper edge 0 inside the grid: zero edge product",
                                                   {-1, 0, 1, 2},
                                                   {{-0.5, 0.0, 10, 4}},
                                                   0,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0}}));

// Variance <= 0: no flux ever; only exactly -1 with the flag equal to 1
// marks the bins the pixel overlaps.
INSTANTIATE_TEST_SUITE_P(
    Markers, Rebin,
    testing::Values(
        RebinCase{"var 0", kGrid, {{0.5, 1.5, 10, 0}}, 1, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {3, 3, 3}},
        RebinCase{"var -0", kGrid, {{0.5, 1.5, 10, -0.0}}, 1, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {3, 3, 3}},
        RebinCase{"var -0.5", kGrid, {{0.5, 1.5, 10, -0.5}}, 1, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {3, 3, 3}},
        RebinCase{"var -2", kGrid, {{0.5, 1.5, 10, -2}}, 1, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {3, 3, 3}},
        RebinCase{"var -1, flag 1", kGrid, {{0.5, 2.5, 10, -1}}, 1, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {-1, -1, -1}},
        RebinCase{"var -1, flag 0", kGrid, {{0.5, 2.5, 10, -1}}, 0, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {3, 3, 3}},
        RebinCase{"var -1, flag 2", kGrid, {{0.5, 2.5, 10, -1}}, 2, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {3, 3, 3}},
        RebinCase{
            "var -1, flag -1", kGrid, {{0.5, 2.5, 10, -1}}, -1, {7, 7, 7}, {3, 3, 3}, {7, 7, 7}, {3, 3, 3}}));

// First bin found with intervals closed below and open above. Open below, a
// pixel starting exactly on an interior edge reached into the bin under it
// with frac 0 (marking it -1), and one starting exactly on bwv[0] found no
// first bin and reused the previous pixel's.
INSTANTIATE_TEST_SUITE_P(
    FirstBinClosedBelow, Rebin,
    testing::Values(RebinCase{"pixel starting on an interior edge does not mark the bin below",
                              kGrid,
                              {{1.0, 1.5, 10, -1}},
                              1,
                              {0, 0, 0},
                              {0, 0, 0},
                              {0, 0, 0},
                              {0, -1, 0}},
                    RebinCase{"rebinning onto the pixels' own grid keeps markers in place",
                              kGrid1,
                              {{1, 2, 10, 4}, {2, 3, 20, -1}, {3, 4, 30, 8}},
                              1,
                              {0, 0, 0},
                              {0, 0, 0},
                              {10, 0, 30},
                              {4, -1, 8}},  // was {-1, -1, 8}
                    RebinCase{"pixel starting on bwv[0] lands in bin 0, not the previous pixel's bin",
                              kGrid1,
                              {{3.25, 3.75, 10, 4}, {1.0, 1.5, 10, 4}},
                              0,
                              {0, 0, 0},
                              {0, 0, 0},
                              {10, 0, 10},
                              {4, 0, 4}}));  // was {0, 0, -20}, {0, 0, -8}

// A pixel for which a search finds no bin adds nothing. Each case follows a
// pixel that leaves bins 0..2 as the last ones used; carried over, they gave
// the faulty pixel bins it does not overlap.
const Pixel kBefore = {0.5, 2.5, 8, 4};  // adds (2, 4, 2) and (1, 2, 1)

// NaN fails every ordered comparison, so a NaN lower edge finds no first bin and a NaN upper edge
// no last bin. For 1.5..0.75 the first bin is 1 and the search for the last starts there, where no
// bin opens below 0.75. For 1..1 the first bin is also 1, but the last would need an edge strictly
// below 1. The failed pixels' flux of 100 makes a leaked share stand out against 2, 4, 2. In the
// closing case 1.25..1.75 still adds its 1 and 1 to bin 1, giving 5 and 3.
INSTANTIATE_TEST_SUITE_P(NoStateAcrossPixels, Rebin,
                         testing::Values(RebinCase{"NaN lower edge",
                                                   kGrid,
                                                   {kBefore, {kNaN, 2.5, 100, 4}},
                                                   0,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {2, 4, 2},
                                                   {1, 2, 1}},  // was NaN in every bin
                                         RebinCase{"NaN upper edge",
                                                   kGrid,
                                                   {kBefore, {0.5, kNaN, 100, 4}},
                                                   0,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {2, 4, 2},
                                                   {1, 2, 1}},
                                         RebinCase{"upper edge below the lower",
                                                   kGrid,
                                                   {kBefore, {1.5, 0.75, 100, 4}},
                                                   0,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {2, 4, 2},
                                                   {1, 2, 1}},  // was flux added to bins 1 and 2
                                         RebinCase{"zero width exactly on an interior edge",
                                                   kGrid,
                                                   {kBefore, {1.0, 1.0, 100, 4}},
                                                   0,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {2, 4, 2},
                                                   {1, 2, 1}},  // was NaN and -inf
                                         RebinCase{"NaN edge as the first pixel does not use bin 0",
                                                   kGrid,
                                                   {{kNaN, 0.5, 100, 4}},
                                                   0,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {0, 0, 0}},
                                         RebinCase{"a failed pixel between two good ones",
                                                   kGrid,
                                                   {kBefore, {0.5, kNaN, 100, -1}, {1.25, 1.75, 1, 1}},
                                                   1,
                                                   {0, 0, 0},
                                                   {0, 0, 0},
                                                   {2, 5, 2},
                                                   {1, 3, 1}}));

TEST(Rebin2dspec, MinusOneEntryIsSkippedWithoutReading) {
  // Element 0 of every input array sits just before the arrays passed in:
  // reading offset -1 would add its flux 1000 to bin 1 (and the sanitizer
  // build would not notice, as it lies inside the buffer).
  const Inputs in({{1.25, 1.75, 1000, 4}, {0.5, 1.5, 10, 4}});
  IDL_LONG dim[3] = {3, 3, 1};
  // The 0 selects the second pixel stored in `in`, because the input pointers below start one
  // element in. The -1 entries on both sides check that skipping one neither ends the loop nor
  // disturbs the pixel after it.
  const IDL_LONG gdpix[3] = {-1, 0, -1};
  std::vector<float> nwfx(3, 0.0f);
  std::vector<double> nwvar(3, 0.0);
  host::Frame f;
  f.array(static_cast<IDL_LONG *>(nullptr))
      .array(dim)
      .array(gdpix)
      .array(in.wvl.data() + 1)
      .array(in.wvh.data() + 1)
      .array(kGrid)
      .array(in.fx.data() + 1)
      .array(in.var.data() + 1)
      .array(nwfx)
      .array(nwvar);
  host::call("rebin2dspec", f);
  expect_same(nwfx, {5, 5, 0}, "-1 entries", "nwfx");
  expect_same(nwvar, {2, 2, 0}, "-1 entries", "nwvar");
}

// The large flux of pixel 1 would put 1000 more in bin 1 if the list were ignored and the pixels
// were taken as stored.
TEST(Rebin2dspec, GdpixSelectsAndOrdersThePixels) {
  // Pixel 1 is never listed; pixel 2 is listed twice.
  const Inputs in({{0.5, 1.5, 10, 4}, {1.25, 1.75, 1000, 4}, {2.25, 2.75, 1, 1}});
  std::vector<float> nwfx(3, 0.0f);
  std::vector<double> nwvar(3, 0.0);
  // Pixel 0 splits into 5 and 5 with variance 2 and 2; pixel 2 lies inside bin 2 and adds flux 1
  // and variance 1 on each listing, making 2 and 2.
  rebin({2, 0, 2}, in, kGrid, 0, nwfx, nwvar);
  expect_same(nwfx, {5, 5, 2}, "gdpix", "nwfx");
  expect_same(nwvar, {2, 2, 2}, "gdpix", "nwvar");
}

// The entry point accumulates into the outputs and does not clear them, so a caller wanting a
// fresh result must zero them first.
TEST(Rebin2dspec, SecondCallAddsAgain) {
  const Inputs in({{0.5, 1.5, 10, 4}, {1.25, 2.75, 3, 6}});
  std::vector<float> nwfx = {1, 1, 1};
  std::vector<double> nwvar = {1, 1, 1};
  rebin(in_order(2), in, kGrid, 0, nwfx, nwvar);
  rebin(in_order(2), in, kGrid, 0, nwfx, nwvar);
  // Per call: flux (5, 5 + 1.5, 1.5), variance (2, 2 + 3, 3).
  expect_same(nwfx, {11, 14, 4}, "two calls", "nwfx");
  // Start plus two calls: flux 1 + 2 * 5, 1 + 2 * 6.5, 1 + 2 * 1.5 and variance 1 + 2 * 2, 1 + 2 *
  // 5, 1 + 2 * 3. These numbers are exact in binary, so the bitwise comparison holds.
  expect_same(nwvar, {5, 11, 7}, "two calls", "nwvar");
}

TEST(Rebin2dspec, NoEntriesOrNoBinsLeaveOutputsAsPassed) {
  // Distinct values, with a marker and a NaN among the variances, so that clearing or rewriting an
  // element would show.
  const std::vector<float> fx0 = {1.5f, -2.5f, 4.0f};
  const std::vector<double> var0 = {-1.0, 3.0, kNaN};
  for (IDL_LONG n : {0, -2}) {
    // Nothing is read beyond dim[0].
    IDL_LONG dim[1] = {n};
    std::vector<float> nwfx = fx0;
    std::vector<double> nwvar = var0;
    host::Frame f;
    f.scalar(IDL_LONG(1)).array(dim);
    // Slots 2 to 7, the list and the input arrays, are null, so reading any of them would be an
    // access through a null pointer.
    for (int k = 0; k < 6; k++) f.array(static_cast<double *>(nullptr));
    f.array(nwfx).array(nwvar);
    host::call("rebin2dspec", f);
    expect_same(nwfx, fx0, "no entries", "nwfx");
    expect_same(nwvar, var0, "no entries", "nwvar");
  }
  for (IDL_LONG nbin : {0, -1}) {
    // A pixel below the single edge bwv[0] would otherwise have been looked at.
    const Inputs in({{0.5, 1.5, 10, -1}});
    IDL_LONG dim[3] = {1, nbin, 1};
    const IDL_LONG gdpix[1] = {0};
    // The grid has just one edge, since nbin + 1 is at most 1 here; reading bwv[1] would be out of
    // bounds.
    const double bwv[1] = {1.0};
    std::vector<float> nwfx = fx0;
    std::vector<double> nwvar = var0;
    host::Frame f;
    f.scalar(IDL_LONG(1))
        .array(dim)
        .array(gdpix)
        .array(in.wvl)
        .array(in.wvh)
        .array(bwv)
        .array(in.fx)
        .array(in.var);
    f.array(nwfx).array(nwvar);
    host::call("rebin2dspec", f);
    expect_same(nwfx, fx0, "no bins", "nwfx");
    expect_same(nwvar, var0, "no bins", "nwvar");
  }
}

// Checks totals, so it needs inputs on which nothing may be lost: pixels inside the grid, no zero
// edge, no zero width and positive variance. The set-up below provides each of these.
TEST(Rebin2dspec, ConservesFluxOfPixelsInsideTheGrid) {
  // Random contiguous pixel grids lying within random ascending bin grids;
  // some pixel edges coincide with bin edges. The flux and variance that
  // arrive add up to what went in (to float rounding of each addition), and
  // the inputs are left unchanged.
  std::mt19937 rng(20261220);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 200; trial++) {
    const int nbin = 1 + static_cast<int>(u(rng) * 40);
    std::vector<double> bwv(nbin + 1);
    // Edges start at 3000 or above, so no product of pixel edges is zero and the zero-product skip
    // cannot take flux away.
    bwv[0] = 3000.0 + 1000.0 * u(rng);
    for (int k = 1; k <= nbin; k++) bwv[k] = bwv[k - 1] + 0.05 + 2.0 * u(rng);

    const int npix = 1 + static_cast<int>(u(rng) * 60);
    std::vector<double> edges(npix + 1);
    const double span = bwv[nbin] - bwv[0];
    // About one edge in five copies a bin edge exactly, the index running over 0..nbin; the others
    // fall between the first and last bin edge, so no pixel sticks out of the grid.
    for (double &e : edges) e = u(rng) < 0.2 ? bwv[static_cast<int>(u(rng) * (nbin + 1))] : bwv[0] + span * u(rng);
    std::sort(edges.begin(), edges.end());
    // unique() drops only adjacent equals and so needs the sort before it. A repeated edge would
    // make a zero-width pixel, which inside a bin would add 0/0 and turn the totals into NaN.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // At least two edges were drawn, but copies of one bin edge may have merged into one, leaving
    // no pixel.
    if (edges.size() < 2) continue;

    std::vector<Pixel> px;
    // scale sums the absolute fluxes: signed fluxes can cancel, and a tolerance taken from flux_in
    // would then shrink towards zero.
    double flux_in = 0.0, var_in = 0.0, scale = 0.0;
    for (std::size_t k = 0; k + 1 < edges.size(); k++) {
      const float flux = static_cast<float>(100.0 * u(rng) - 20.0);
      // At least 0.1, because a pixel with a variance of 0 or less passes on no flux.
      const double var = 0.1 + 5.0 * u(rng);
      // Consecutive edges bound a pixel, so neighbours share an edge with neither gap nor overlap:
      // four edges make three pixels.
      px.push_back({edges[k], edges[k + 1], flux, var});
      flux_in += flux;
      var_in += var;
      scale += std::fabs(flux);
    }
    // Shuffle the processing order: no result may depend on it beyond rounding.
    std::vector<IDL_LONG> gdpix = in_order(px.size());
    std::shuffle(gdpix.begin(), gdpix.end(), rng);

    const Inputs in(px);
    const Inputs copy = in;
    const std::vector<double> bwv_copy = bwv;
    std::vector<float> nwfx(nbin, 0.0f);
    std::vector<double> nwvar(nbin, 0.0);
    // No variance is -1, so flag 1 marks nothing, and with outputs starting at zero the sums below
    // are just what the pixels added.
    rebin(gdpix, in, bwv, 1, nwfx, nwvar);

    double flux_out = 0.0, var_out = 0.0;
    for (int k = 0; k < nbin; k++) {
      flux_out += nwfx[k];
      var_out += nwvar[k];
    }
    // Each float addition can be off by about 6e-8 of its value, so the flux tolerance is 1e-6 of
    // the total, growing with the pixel count: 9 pixels with absolute flux 400 allow 0.004.
    // Variance stays in double, hence the far tighter 1e-12.
    EXPECT_NEAR(flux_out, flux_in, 1e-6 * scale * (1 + px.size())) << "trial " << trial;
    EXPECT_NEAR(var_out, var_in, 1e-12 * var_in * (1 + px.size())) << "trial " << trial;
    EXPECT_EQ(in.wvl, copy.wvl);
    EXPECT_EQ(in.wvh, copy.wvh);
    EXPECT_EQ(in.fx, copy.fx);
    EXPECT_EQ(in.var, copy.var);
    EXPECT_EQ(bwv, bwv_copy);
  }
}

}  // namespace
