#include "simd.h"

#include <cstdlib>
#include <cstring>

namespace slitkit {

TilePath tile_path() {
  const char *forced = std::getenv("SLITKIT_SIMD");
  if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return TilePath::baseline;
#if defined(__x86_64__) || defined(__i386__)
  // The check covers the operating system's support for the 256-bit state.
  if (__builtin_cpu_supports("avx2")) return TilePath::avx2;
#endif
  return TilePath::baseline;
}

}  // namespace slitkit
