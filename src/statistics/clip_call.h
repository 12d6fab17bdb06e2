// The argument list the sigma-clipped medians share (arrmedsigclip and
// arrmedsigmask, whose definitions carry the contract): argv[0..9] read
// once, and the clipping parameters formed from them for the baseline and
// the AVX2 kernels.
#ifndef SLITKIT_CLIP_CALL_H
#define SLITKIT_CLIP_CALL_H

#include "base/export.h"
#include "statistics/noise.h"
#include "statistics/tile_avx2.h"

namespace slitkit {

struct ClipCall {
  IDL_LONG ndim;           // argv[0]
  const IDL_LONG *dimvec;  // argv[1]
  const float *array;      // argv[2]
  IDL_LONG dim;            // argv[3]
  float sigrejlo;          // argv[4]
  float sigrejhi;          // argv[5]
  IDL_LONG maxiter;        // argv[6]
  float gain;              // argv[7]
  float rn;                // argv[8]
  float *medarr;           // argv[9]

  explicit ClipCall(void *argv[])
      : ndim(*static_cast<const IDL_LONG *>(argv[0])),
        dimvec(static_cast<const IDL_LONG *>(argv[1])),
        array(static_cast<const float *>(argv[2])),
        dim(*static_cast<const IDL_LONG *>(argv[3])),
        sigrejlo(*static_cast<const float *>(argv[4])),
        sigrejhi(*static_cast<const float *>(argv[5])),
        maxiter(*static_cast<const IDL_LONG *>(argv[6])),
        gain(*static_cast<const float *>(argv[7])),
        rn(*static_cast<const float *>(argv[8])),
        medarr(static_cast<float *>(argv[9])) {}

  // The clipping parameters, the read-noise term formed once.
  ClipArgs clip_args() const { return ClipArgs{sigrejlo, sigrejhi, maxiter, NoiseModel(gain, rn)}; }
};

// The same parameters as the AVX2 kernels take them (the same values).
inline avx2::Clip avx2_clip(const ClipArgs &p) {
  return avx2::Clip{p.sigrejlo, p.sigrejhi, p.maxiter, p.noise.gain, p.noise.rn2_gg};
}

}  // namespace slitkit

#endif
