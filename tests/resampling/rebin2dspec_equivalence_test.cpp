// rebin2dspec: the library (its bisecting fast path, or the scan it falls back
// to) against the literal reference on many random problems, bit for bit.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "rebin2dspec_equivalence.h"
#include "rebin2dspec_reference.h"
#include "host.h"

namespace {

using equivalence::Rebin2dspecCase;
using equivalence::Draw;

struct Sweep {
  const char *what;
  std::uint64_t first_seed, seeds;
  int scale;
};
void PrintTo(const Sweep &s, std::ostream *os) { *os << s.what; }

class Rebin2dspecEquivalence : public ::testing::TestWithParam<Sweep> {};

TEST_P(Rebin2dspecEquivalence, SameBitsAsTheLiteralScan) {
  const Sweep &sw = GetParam();
  auto *library = host::symbol<IDL_LONG(int, void **)>("rebin2dspec");
  ASSERT_NE(library, nullptr);
  std::uint64_t premise_held = 0;
  for (std::uint64_t seed = sw.first_seed; seed < sw.first_seed + sw.seeds; seed++) {
    Draw d(seed);
    const Rebin2dspecCase c = Rebin2dspecCase::draw(d, sw.scale);
    if (c.edges_sorted()) premise_held++;
    const std::string diff = c.compare(library, reference::rebin2dspec);
    ASSERT_EQ(diff, "") << "seed " << seed << " (scale " << sw.scale << ")";
  }
  // Both the fast path and the fallback were exercised.
  EXPECT_GT(premise_held, sw.seeds / 2);
  EXPECT_GT(sw.seeds - premise_held, sw.seeds / 20);
}

INSTANTIATE_TEST_SUITE_P(Random, Rebin2dspecEquivalence,
                         ::testing::Values(Sweep{"small", 1, 20000, 1}, Sweep{"larger", 100001, 1000, 8},
                                           Sweep{"large", 200001, 100, 40}),
                         [](const ::testing::TestParamInfo<Sweep> &info) { return std::string(info.param.what); });

}  // namespace
