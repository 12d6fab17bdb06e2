// The two kernel paths of the statistics routines' tile path, for running
// one test on each: the AVX2 kernels (where the processor has AVX2) and the
// baseline ones, which SLITKIT_SIMD=baseline forces. The library reads the
// variable on every call, so a test switches between calls.
#ifndef SLITKIT_TEST_KERNEL_PATHS_H
#define SLITKIT_TEST_KERNEL_PATHS_H

#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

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

// SLITKIT_SIMD for the life of the object, restored after.
class Forced {
 public:
  explicit Forced(Path p) {
    const char *old = std::getenv("SLITKIT_SIMD");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (p == Path::baseline) setenv("SLITKIT_SIMD", "baseline", 1);
    else unsetenv("SLITKIT_SIMD");
  }
  ~Forced() {
    if (had_) setenv("SLITKIT_SIMD", old_.c_str(), 1);
    else unsetenv("SLITKIT_SIMD");
  }
  Forced(const Forced &) = delete;
  Forced &operator=(const Forced &) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A test run once per path (instantiate with Values(Path::avx2,
// Path::baseline) and PathName); the AVX2 run is skipped, with a message,
// on a processor without AVX2. Each run records the path it took.
class OnPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() == Path::avx2 && !processor_has_avx2())
      GTEST_SKIP() << "this processor has no AVX2: the AVX2 kernels are not run";
    RecordProperty("kernel_path", name(GetParam()));
    forced_ = new Forced(GetParam());
  }
  void TearDown() override {
    delete forced_;
    forced_ = nullptr;
  }

 private:
  Forced *forced_ = nullptr;
};

struct PathName {
  std::string operator()(const ::testing::TestParamInfo<Path> &info) const { return name(info.param); }
};

}  // namespace kernel_paths

#endif
