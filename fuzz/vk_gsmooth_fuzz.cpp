// vk_gsmooth: the library's entry point against the literal scan.
#include "fuzz_target.h"
#include "resampling/vk_gsmooth_equivalence.h"
#include "resampling/vk_gsmooth_reference.h"

SK_EQUIVALENCE_FUZZ_TARGET(equivalence::VkGsmoothCase, ::vk_gsmooth, reference::vk_gsmooth)
