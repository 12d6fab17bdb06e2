#include "statistics/simd.h"

namespace slitkit {

TilePath tile_path() {
#if defined(SLITKIT_AVX2_KERNELS) && (defined(__x86_64__) || defined(__i386__))
  // The check covers the operating system's support for the 256-bit state.
  if (__builtin_cpu_supports("avx2")) return TilePath::avx2;
#endif
  return TilePath::baseline;
}

}  // namespace slitkit
