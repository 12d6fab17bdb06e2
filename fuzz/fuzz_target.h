// libFuzzer equivalence targets: the fuzzer's bytes drive a case generator
// (a type with `static Case draw(equivalence::Draw &, int scale)` and
// `std::string compare(EntryPoint library, EntryPoint literal) const`, ""
// when both give the same bits, any NaN matching any NaN), the library's routine and its literal
// reference run on the same case, and any difference aborts with a
// description, which libFuzzer reports as a crash and saves the input.
//
// A target is one line in a source file of its own:
//   SK_EQUIVALENCE_FUZZ_TARGET(equivalence::Rebin2dspecCase, ::rebin2dspec, reference::rebin2dspec)
// The statistics routines, whose tiles have an AVX2 and a baseline kernel,
// use SK_EQUIVALENCE_FUZZ_TARGET_BOTH_PATHS(Case, name, literal): every input
// runs the routine of the linked library (the AVX2 kernels where the
// processor has AVX2) and the same routine of the copy built with the
// baseline kernels only (loaded by path), each against the reference; the
// target says at start which paths it runs.
#ifndef SLITKIT_FUZZ_TARGET_H
#define SLITKIT_FUZZ_TARGET_H

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "equivalence/draw.h"

namespace equivalence {

template <class Case>
int fuzz_one(const std::uint8_t *data, std::size_t size, EntryPoint library, EntryPoint literal,
             const char *name) {
  Draw d(data, size);
  const int scale = d.one_in(8) ? 4 : 1;
  const Case c = Case::draw(d, scale);
  const std::string diff = c.compare(library, literal);
  if (!diff.empty()) {
    std::fprintf(stderr, "%s: library and literal reference differ: %s\n", name, diff.c_str());
    std::abort();
  }
  return 0;
}

// The entry point `name` of the library built with the baseline kernels
// only, loaded once.
inline EntryPoint baseline_entry(const char *name) {
  static void *lib = [] {
    void *h = dlopen(SLITKIT_BASELINE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", SLITKIT_BASELINE_LIBRARY_PATH, dlerror());
      std::abort();
    }
    return h;
  }();
  void *p = dlsym(lib, name);
  if (p == nullptr) {
    std::fprintf(stderr, "%s does not export %s\n", SLITKIT_BASELINE_LIBRARY_PATH, name);
    std::abort();
  }
  return reinterpret_cast<EntryPoint>(p);
}

// The linked library's path (AVX2 where the processor has it) and the
// baseline path on the same case.
template <class Case>
int fuzz_both_paths(const std::uint8_t *data, std::size_t size, EntryPoint library, EntryPoint baseline,
                    EntryPoint literal, const char *name) {
  fuzz_one<Case>(data, size, library, literal, name);
  fuzz_one<Case>(data, size, baseline, literal, name);
  return 0;
}

inline int say_paths(const char *name) {
  baseline_entry(name);  // fails here, not on the first input, when it is missing
  const bool avx2 = SLITKIT_BUILT_WITH_AVX2 && __builtin_cpu_supports("avx2");
  std::fprintf(stderr, "%s: every input runs the %s\n", name,
               avx2                      ? "avx2 and the baseline kernels"
               : SLITKIT_BUILT_WITH_AVX2 ? "baseline kernels only (this processor has no AVX2)"
                                         : "baseline kernels only (built without the AVX2 kernels)");
  return 0;
}

}  // namespace equivalence

#define SK_EQUIVALENCE_FUZZ_TARGET_BOTH_PATHS(Case, name, literal)                                 \
  extern "C" int LLVMFuzzerInitialize(int *, char ***) { return ::equivalence::say_paths(#name); } \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {              \
    static const ::equivalence::EntryPoint baseline = ::equivalence::baseline_entry(#name);        \
    return ::equivalence::fuzz_both_paths<Case>(data, size, ::name, baseline, literal, #name);     \
  }

#define SK_EQUIVALENCE_FUZZ_TARGET(Case, library, literal)                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) { \
    return ::equivalence::fuzz_one<Case>(data, size, library, literal, #library);     \
  }

#endif
