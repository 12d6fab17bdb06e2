// arclincorr: the library (its bisecting fast path, or the scan it falls back
// to) against the literal reference on many random problems, bit for bit.
#include <gtest/gtest.h>

#include "../equivalence/sweep.h"
#include "arclincorr_equivalence.h"
#include "arclincorr_reference.h"

namespace {

using equivalence::Sweep;

class ArclincorrEquivalence : public ::testing::TestWithParam<Sweep> {};

TEST_P(ArclincorrEquivalence, SameBitsAsTheLiteralScan) {
  equivalence::sweep_against_literal(GetParam(), "arclincorr", reference::arclincorr,
                                     &equivalence::ArclincorrCase::model_sorted);
}

INSTANTIATE_TEST_SUITE_P(Random, ArclincorrEquivalence,
                         ::testing::Values(Sweep{"small", 1, 20000, 1}, Sweep{"larger", 100001, 1000, 8},
                                           Sweep{"large", 200001, 100, 40}),
                         equivalence::sweep_name);

}  // namespace
