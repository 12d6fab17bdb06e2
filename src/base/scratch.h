// Per-call scratch memory of the entry points.
#ifndef SLITKIT_SCRATCH_H
#define SLITKIT_SCRATCH_H

#include <cstddef>
#include <cstdlib>

#include "slitkit.h"

namespace slitkit {

// Takes scratch for `count` elements of type T from the heap, at least one
// element so that an empty axis or list never looks like a refused request.
// When the heap refuses, the process ends through koerror with
// `failure_text` ("allocation failure in NAME()", NAME the entry point).
// Release with std::free.
template <class T>
T *scratch_or_exit(long long count, const char *failure_text) {
  const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
  void *p = std::malloc(n * sizeof(T));
  if (p == nullptr) koerror(failure_text);
  return static_cast<T *>(p);
}

}  // namespace slitkit

#endif
