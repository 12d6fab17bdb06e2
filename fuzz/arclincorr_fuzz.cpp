// arclincorr: the library's entry point against the literal scans.
#include "fuzz_target.h"
#include "wavecal/arclincorr_equivalence.h"
#include "wavecal/arclincorr_reference.h"

SK_EQUIVALENCE_FUZZ_TARGET(equivalence::ArclincorrCase, ::arclincorr, reference::arclincorr)
