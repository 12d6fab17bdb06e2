// vk_gsmooth: the library (its bisecting fast path, or the scan it falls back
// to) against the literal reference on many random problems, bit for bit.
#include <gtest/gtest.h>

#include "../equivalence/sweep.h"
#include "vk_gsmooth_equivalence.h"
#include "vk_gsmooth_reference.h"

namespace {

using equivalence::Sweep;

class VkGsmoothEquivalence : public ::testing::TestWithParam<Sweep> {};

TEST_P(VkGsmoothEquivalence, SameBitsAsTheLiteralScan) {
  equivalence::sweep_against_literal(GetParam(), "vk_gsmooth", reference::vk_gsmooth,
                                     &equivalence::VkGsmoothCase::samples_sorted);
}

INSTANTIATE_TEST_SUITE_P(Random, VkGsmoothEquivalence,
                         ::testing::Values(Sweep{"small", 1, 20000, 1}, Sweep{"larger", 100001, 1000, 8},
                                           Sweep{"large", 200001, 100, 40}),
                         equivalence::sweep_name);

}  // namespace
