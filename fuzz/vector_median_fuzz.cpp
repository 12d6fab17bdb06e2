// vector_median: the library's median against two step-by-step selections.
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"
#include "statistics/statistics_equivalence.h"
#include "statistics/statistics_reference.h"

// Builds one median case from the fuzzer's bytes and aborts on any difference; spelled out because
// vector_median takes a count and a pointer, not the (argc, argv) of the routines fuzz_one runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  equivalence::Draw d(data, size);
  // Drawn before the case from the same bytes, so reordering the draws changes what a saved input
  // reproduces.
  const int scale = d.one_in(8) ? 4 : 1;
  const equivalence::MedianCase c = equivalence::MedianCase::draw(d, scale);
  const std::string diff = c.compare(::vector_median, reference::vector_median);
  if (!diff.empty()) {
    std::fprintf(stderr, "vector_median: library and literal reference differ: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
