// rebin2dspec: the library (its bisecting fast path, or the scan it falls back
// to) against the literal reference on many random problems, bit for bit.
#include <gtest/gtest.h>

#include "../equivalence/sweep.h"
#include "rebin2dspec_equivalence.h"
#include "rebin2dspec_reference.h"

namespace {

using equivalence::Sweep;

class Rebin2dspecEquivalence : public ::testing::TestWithParam<Sweep> {};

TEST_P(Rebin2dspecEquivalence, SameBitsAsTheLiteralScan) {
  equivalence::sweep_against_literal(GetParam(), "rebin2dspec", reference::rebin2dspec,
                                     &equivalence::Rebin2dspecCase::edges_sorted);
}

INSTANTIATE_TEST_SUITE_P(Random, Rebin2dspecEquivalence,
                         ::testing::Values(Sweep{"small", 1, 20000, 1}, Sweep{"larger", 100001, 1000, 8},
                                           Sweep{"large", 200001, 100, 40}),
                         equivalence::sweep_name);

}  // namespace
