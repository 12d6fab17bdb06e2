#include <cmath>
#include <cstdlib>

#include "axis.h"
#include "export.h"
#include "noise.h"
#include "scratch.h"
#include "slitkit.h"

namespace {

// Noise-model sigma of a median: the single-precision square root of the
// predicted variance, without absolute value, so a negative variance gives
// a NaN sigma (and a pass that accepts nothing).
float mask_sigma(float m, float gain, float rn) {
  const float variance = slitkit::noise_variance(m, gain, rn);
  return std::sqrt(variance);  // float overload: sqrtf
}

}  // namespace

// arrmedsigmask: the masked sigma-clipped median along one axis. Only values
// whose mask byte is 0 enter the first median; clipping passes under the
// CCD noise model then reject values for good and mark them in the mask.
//
// Given:
//   argv[0]  ndim      IDL_LONG         number of dimensions of array
//   argv[1]  dimvec    IDL_LONG[ndim]   dimensions, first varying fastest
//   argv[2]  array     float[nlo*nmid*nhi]  the data
//   argv[3]  dim       IDL_LONG         axis to collapse, 1..ndim (1 fastest)
//   argv[4]  sigrejlo  float            rejection limit below the median, in sigma
//   argv[5]  sigrejhi  float            rejection limit above the median, in sigma
//   argv[6]  maxiter   IDL_LONG         largest number of clipping passes
//   argv[7]  gain      float            detector gain, electrons per count
//   argv[8]  rn        float            read noise, electrons
// Returned:
//   argv[9]  medarr    float[nlo*nhi]   clipped median of column (ilo, ihi)
//                                       at ilo + ihi*nlo (every element)
// Given and returned:
//   argv[10] mask      unsigned char[nlo*nmid*nhi]  0 = good, other = bad;
//                      set to 1 (never to 0) as described below
// Notes:
//   - Per column: no unmasked value gives 0.0 (also for an axis of length 0
//     or below), one gives that value; in both cases, and for maxiter <= 0,
//     no pass runs. Otherwise mval = median of the unmasked values, and each
//     pass accepts the values v with mval - sigrejlo*sigma < v <
//     sigrejhi*sigma + mval (strict, float, products rounded first) that no
//     earlier pass rejected and that were unmasked on entry. Every element a
//     pass does not accept gets mask byte 1, including those masked on entry
//     with any nonzero byte. Stopping as arrmedsigclip: equal count to the
//     previous pass, nothing accepted (mval kept, whole column marked), one
//     value left, or maxiter medians.
//   - sigma = sqrtf(arg) with arg = m/gain + ((rn*rn)/gain)/gain in float and
//     no absolute value: a median below -rn^2/gain gives a NaN sigma, the
//     first pass accepts nothing, every mask byte of the column becomes 1 and
//     the output is the median of the values unmasked on entry.
//   - Medians as vector_median (values outside [-1e30, 1e30] and NaN take no
//     part in the selection); NaN is never accepted by a pass.
//   - ndim < 1, dim outside 1..ndim or another negative dimension: nothing
//     is written. No other argument is validated; medarr and mask must not
//     overlap each other or array. Scratch: nmid floats twice and nmid bytes
//     per call; exhausted memory ends the process. Returns 1.
SK_EXPORT IDL_LONG arrmedsigmask(int argc, void *argv[]) {
  (void)argc;
  const IDL_LONG ndim = *static_cast<const IDL_LONG *>(argv[0]);
  const IDL_LONG *dimvec = static_cast<const IDL_LONG *>(argv[1]);
  const float *array = static_cast<const float *>(argv[2]);
  const IDL_LONG dim = *static_cast<const IDL_LONG *>(argv[3]);
  const float sigrejlo = *static_cast<const float *>(argv[4]);
  const float sigrejhi = *static_cast<const float *>(argv[5]);
  const IDL_LONG maxiter = *static_cast<const IDL_LONG *>(argv[6]);
  const float gain = *static_cast<const float *>(argv[7]);
  const float rn = *static_cast<const float *>(argv[8]);
  float *medarr = static_cast<float *>(argv[9]);
  unsigned char *mask = static_cast<unsigned char *>(argv[10]);

  slitkit::Axis ax;
  if (!slitkit::split_axis(ndim, dimvec, dim, &ax)) return 1;
  const char *failure = "allocation failure in arrmedsigmask()";
  float *tempvec = slitkit::scratch_or_exit<float>(ax.nmid, failure);
  float *goodvec = slitkit::scratch_or_exit<float>(ax.nmid, failure);
  unsigned char *mskvec = slitkit::scratch_or_exit<unsigned char>(ax.nmid, failure);
  const IDL_LONG nmid = ax.nmid;
  const IDL_LONG stride = ax.nlo;

  slitkit::for_each_column(ax, [&](IDL_LONG base, IDL_LONG out) {
    IDL_LONG ngood = 0;
    for (IDL_LONG imid = 0; imid < nmid; imid++) {
      const IDL_LONG off = base + imid * stride;
      const float v = array[off];
      tempvec[imid] = v;
      mskvec[imid] = mask[off];
      if (mask[off] == 0) goodvec[ngood++] = v;
    }
    float mval;
    if (ngood == 0) {
      mval = 0.0f;
    } else if (ngood == 1) {
      mval = goodvec[0];
    } else {
      mval = vector_median(ngood, goodvec);
      float sigma = mask_sigma(mval, gain, rn);
      if (maxiter > 0) {
        IDL_LONG ngsv = 0, niter = 0;
        for (;;) {
          const slitkit::ClipLimits lim = slitkit::clip_limits(mval, sigma, sigrejlo, sigrejhi);
          ngood = 0;
          for (IDL_LONG imid = 0; imid < nmid; imid++) {
            const float v = tempvec[imid];
            if (v > lim.lo && v < lim.hi && mskvec[imid] == 0) {
              goodvec[ngood++] = v;
            } else {
              mskvec[imid] = 1;
              mask[base + imid * stride] = 1;
            }
          }
          if (ngood == ngsv || ngood == 0) break;
          if (ngood == 1) {
            mval = goodvec[0];
            break;
          }
          mval = vector_median(ngood, goodvec);
          sigma = mask_sigma(mval, gain, rn);
          niter++;
          if (niter == maxiter) break;
          ngsv = ngood;
        }
      }
    }
    medarr[out] = mval;
  });

  std::free(mskvec);
  std::free(goodvec);
  std::free(tempvec);
  return 1;
}
