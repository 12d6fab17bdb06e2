// arrmedsclipwgt: the library's entry point against the step-by-step reference.
#include "fuzz_target.h"
#include "statistics/statistics_equivalence.h"
#include "statistics/statistics_reference.h"

SK_EQUIVALENCE_FUZZ_TARGET(equivalence::SclipwgtCase, ::arrmedsclipwgt, reference::arrmedsclipwgt)
