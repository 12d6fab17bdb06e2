// Test-side stand-in for the host's external-call mechanism.
//
// The library is loaded by path with dlopen, exactly as a host loads it, and
// every routine is resolved by its exported name. An entry point is called
// with an argument count and a vector of pointers: scalars by reference,
// arrays as a pointer to their first element (first index fastest).
#ifndef SLITKIT_TEST_HOST_H
#define SLITKIT_TEST_HOST_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "slitkit.h"

namespace host {

// The libraries a test can load: the library as built (the one under test,
// used unless chosen otherwise) and a copy built from the same sources with
// the statistics routines' baseline tile kernels only, so that one test can
// run both kernel paths on the same inputs.
enum class Library { built, baseline };

// Chooses the library that symbol_address and call use from now on, in every
// thread; returns the one used before.
Library use_library(Library which);

// True when the library as built holds the AVX2 tile kernels (set by the build).
bool built_with_avx2();

// Path of the library in use (set by the build).
const char *library_path();

// Address of an exported symbol of the loaded library; fails the test (and
// returns nullptr) when the name is not exported.
void *symbol_address(const char *name);

template <class Fn>
Fn *symbol(const char *name) {
  return reinterpret_cast<Fn *>(symbol_address(name));
}

// The argument vector of one call. Scalars are copied into storage owned by
// the frame (stable addresses); arrays are kept as the pointers given.
class Frame {
 public:
  Frame &scalar(IDL_LONG v) { return push_scalar(&v, sizeof v); }
  Frame &scalar(float v) { return push_scalar(&v, sizeof v); }
  Frame &scalar(double v) { return push_scalar(&v, sizeof v); }
  template <class T>
  Frame &array(T *p) {
    argv_.push_back(const_cast<void *>(static_cast<const void *>(p)));
    return *this;
  }
  template <class T>
  Frame &array(std::vector<T> &v) {
    return array(v.data());
  }
  template <class T>
  Frame &array(const std::vector<T> &v) {
    return array(v.data());
  }

  int argc() const { return static_cast<int>(argv_.size()); }
  void **argv() { return argv_.data(); }

 private:
  Frame &push_scalar(const void *p, std::size_t n);
  std::deque<std::uint64_t> store_;
  std::vector<void *> argv_;
};

// Calls the entry point `name` with the frame; adds a test failure unless it
// returns 1. Returns the result.
IDL_LONG call(const char *name, Frame &frame);

// ---- process-ending paths ----------------------------------------------
//
// A child case is a function registered by name; run_child() starts this
// test program again as a child that runs only that case (no test framework
// output), with sanitizer options suited to a deliberate exit
// (ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1), and collects
// its exit status and everything it printed.
using ChildFn = void (*)(const std::vector<std::string> &args);
bool register_child(const char *name, ChildFn fn);

struct ChildResult {
  bool exited = false;  // ended through exit / _exit
  int status = -1;      // exit status when exited
  int signal = 0;       // terminating signal otherwise
  std::string out;      // everything written to stdout
  std::string err;      // everything written to stderr
};
ChildResult run_child(const char *name, const std::vector<std::string> &args = {});

// Entry for main(): runs a child case when the program was started as one.
// Returns false when this is not a child invocation.
bool run_child_if_requested(int argc, char **argv);

}  // namespace host

// Defines and registers a child case; `args` holds the strings given to
// run_child. A case that returns makes the child exit with status 0.
#define HOST_CHILD_CASE(name)                                                \
  static void name(const std::vector<std::string> &args);                    \
  static const bool name##_registered = ::host::register_child(#name, name); \
  static void name([[maybe_unused]] const std::vector<std::string> &args)

#endif
