// The two kernel paths of the statistics routines' tile path, for running
// one test on each: the AVX2 kernels, which the library as built takes where
// the processor has AVX2, and the baseline ones, run through the copy of the
// library built with those only (host.h, Library::baseline).
#ifndef SLITKIT_TEST_KERNEL_PATHS_H
#define SLITKIT_TEST_KERNEL_PATHS_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "host.h"

namespace kernel_paths {

enum class Path { avx2, baseline };

inline const char *name(Path p) { return p == Path::avx2 ? "avx2" : "baseline"; }
inline void PrintTo(Path p, std::ostream *os) { *os << name(p); }

inline bool processor_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// A test run once per path (instantiate with Values(Path::avx2,
// Path::baseline) and PathName), each on the library that takes it; the AVX2
// run is skipped, with a message, on a processor without AVX2 or when the
// library was built without the AVX2 kernels. Each run records the path it
// took.
class OnPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() == Path::avx2 && !processor_has_avx2())
      GTEST_SKIP() << "this processor has no AVX2: the AVX2 kernels are not run";
    if (GetParam() == Path::avx2 && !host::built_with_avx2())
      GTEST_SKIP() << "the library was built without the AVX2 kernels (SLITKIT_AVX2=OFF)";
    RecordProperty("kernel_path", name(GetParam()));
    RecordProperty("library", GetParam() == Path::avx2 ? "built" : "baseline");
    before_ = host::use_library(GetParam() == Path::avx2 ? host::Library::built : host::Library::baseline);
  }
  void TearDown() override { host::use_library(before_); }

 private:
  host::Library before_ = host::Library::built;
};

struct PathName {
  std::string operator()(const ::testing::TestParamInfo<Path> &info) const { return name(info.param); }
};

}  // namespace kernel_paths

#endif
