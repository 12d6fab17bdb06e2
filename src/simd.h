// Which implementation of the statistics routines' tile kernels a call runs:
// the baseline one, built for the baseline instruction set, or the AVX2 one
// (tile_avx2.h), which gives the same bits. Chosen once per call.
#ifndef SLITKIT_SIMD_H
#define SLITKIT_SIMD_H

namespace slitkit {

enum class TilePath { baseline, avx2 };

// The AVX2 kernels when the processor (and the system, for the 256-bit
// registers) supports AVX2, unless the environment variable SLITKIT_SIMD
// is "baseline", which forces the baseline kernels (for comparing the two
// on one machine). Read on every call; no state is kept.
TilePath tile_path();

}  // namespace slitkit

#endif
