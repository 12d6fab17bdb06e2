// Which implementation of the statistics routines' tile kernels a call runs:
// the baseline one, built for the baseline instruction set, or the AVX2 one
// (tile_avx2.h), which gives the same bits. Chosen once per call.
//
// The AVX2 kernels are part of the library when it is built with them
// (SLITKIT_AVX2_KERNELS, the build's default); a library built without them
// has the baseline kernels only and no code for choosing.
#ifndef SLITKIT_SIMD_H
#define SLITKIT_SIMD_H

namespace slitkit {

enum class TilePath { baseline, avx2 };

// The AVX2 kernels when the library holds them and the processor (and the
// system, for the 256-bit registers) supports AVX2; the baseline ones
// otherwise. Asked on every call; no state is kept.
TilePath tile_path();

}  // namespace slitkit

#endif
