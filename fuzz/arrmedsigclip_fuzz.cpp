// arrmedsigclip: the library's entry point against the step-by-step reference, on both kernel paths.
#include "fuzz_target.h"
#include "statistics/statistics_equivalence.h"
#include "statistics/statistics_reference.h"

SK_EQUIVALENCE_FUZZ_TARGET_BOTH_PATHS(equivalence::SigclipCase, arrmedsigclip, reference::arrmedsigclip)
