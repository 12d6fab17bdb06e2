// rebin2dspec: the library's entry point against the literal scan.
#include "fuzz_target.h"
#include "resampling/rebin2dspec_equivalence.h"
#include "resampling/rebin2dspec_reference.h"

SK_EQUIVALENCE_FUZZ_TARGET(equivalence::Rebin2dspecCase, ::rebin2dspec, reference::rebin2dspec)
