// The driver of the randomised equivalence tests of the fast paths: a sweep
// draws one case per seed, runs the library's routine (loaded by name) and
// its literal reference on it, and wants the same bits from both. A case
// type provides `static Case draw(Draw &, int scale)` and
// `std::string compare(EntryPoint library, EntryPoint literal) const` (empty
// when the two agree), and names the premise of the fast path, so that the
// sweep can check that both the fast path and its fallback were exercised.
#ifndef SLITKIT_TEST_EQUIVALENCE_SWEEP_H
#define SLITKIT_TEST_EQUIVALENCE_SWEEP_H

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "draw.h"
#include "host.h"

namespace equivalence {

// One row of a sweep table: seeds first_seed .. first_seed+seeds-1, cases
// drawn at the given scale.
struct Sweep {
  const char *what;
  std::uint64_t first_seed, seeds;
  int scale;
};
inline void PrintTo(const Sweep &s, std::ostream *os) { *os << s.what; }
// Test names from the table's rows.
inline std::string sweep_name(const ::testing::TestParamInfo<Sweep> &info) { return std::string(info.param.what); }

// Runs the sweep sw of the routine `name` against `literal`; premise tells
// the cases the fast path takes. Fails at the first seed whose bits differ,
// and when either path had too few cases (the premise holding in at most
// half of them, or failing in at most a twentieth).
template <class Case>
void sweep_against_literal(const Sweep &sw, const char *name, EntryPoint literal, bool (Case::*premise)() const) {
  auto *library = host::symbol<IDL_LONG(int, void **)>(name);
  ASSERT_NE(library, nullptr);
  std::uint64_t premise_held = 0;
  for (std::uint64_t seed = sw.first_seed; seed < sw.first_seed + sw.seeds; seed++) {
    Draw d(seed);
    const Case c = Case::draw(d, sw.scale);
    if ((c.*premise)()) premise_held++;
    const std::string diff = c.compare(library, literal);
    ASSERT_EQ(diff, "") << "seed " << seed << " (scale " << sw.scale << ")";
  }
  // Both the fast path and the fallback were exercised.
  EXPECT_GT(premise_held, sw.seeds / 2);
  EXPECT_GT(sw.seeds - premise_held, sw.seeds / 20);
}

}  // namespace equivalence

#endif
