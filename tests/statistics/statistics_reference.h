// Test-side references of the three statistics routines and the median:
// plain transcriptions of the steps, column by column in the library's
// order, with every median taken by the step-by-step selection reference.
// The library's faster paths are checked against them bit for bit.
//
//   median_reference(n, p)                        p[0..n-1], n >= 1
//   sigclip_reference(dims, dim, array, p, medarr)      axis of length >= 1
//   sigmask_reference(dims, dim, array, p, medarr, mask)
//   sclipwgt_reference(dims, dim, array, var, sigrej, medarr, finvar, weight, scale)
#ifndef SLITKIT_TEST_STATISTICS_REFERENCE_H
#define SLITKIT_TEST_STATISTICS_REFERENCE_H

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "../selection/selip_reference.h"
#include "stats.h"

namespace reference {

// Ranks are one-based: the lower middle rank is (n + 1) / 2, and an even count also takes the next
// rank and averages the two. For n = 5 that is rank 3; for n = 4 it is ranks 2 and 3. The data are
// read through a const pointer, so callers can keep using their buffers afterwards.
inline float median_reference(std::int32_t nData, const float *pData) {
  const unsigned long nlong = static_cast<unsigned long>(static_cast<long>(nData));
  const unsigned long klong = (nlong + 1) / 2;
  // Shifted by one so that arr[1] is pData[0], matching the one-based ranks.
  const float *arr = pData - 1;
  float retval = selip_reference(klong, nlong, arr);
  if (nData % 2 == 0) {
    const float upper = selip_reference(klong + 1, nlong, arr);
    // The sum is stored as a float before halving, so rounding happens in a fixed order and
    // results can be compared bit for bit.
    const float pair_sum = retval + upper;
    retval = pair_sum * 0.5f;
  }
  return retval;
}

// The column scheme: nlo, nmid, nhi of a shape collapsed along dim.
struct Split {
  std::int32_t nlo = 1, nmid = 0, nhi = 1;
  // The axis number is one-based and must lie in 1..dims.size(). Lengths before it multiply into
  // nlo, lengths after it into nhi; an empty product stays 1. Shape {3, 5, 2} with dim 2 gives nlo
  // 3, nmid 5, nhi 2.
  Split(const stats::Dims &dims, std::int32_t dim) {
    for (std::int32_t i = 0; i < dim - 1; i++) nlo *= dims[i];
    for (std::size_t i = dim; i < dims.size(); i++) nhi *= dims[i];
    nmid = dims[dim - 1];
  }
  // The first dimension varies fastest, so neighbours along the collapsed axis are nlo elements
  // apart. With shape {3, 5, 2} and dim 2, in(1, 2, 1) = 1 + 2*3 + 1*3*5 = 22, and the result goes
  // to out(1, 1) = 4.
  std::int32_t in(std::int32_t ilo, std::int32_t imid, std::int32_t ihi) const {
    return ilo + imid * nlo + ihi * nlo * nmid;
  }
  std::int32_t out(std::int32_t ilo, std::int32_t ihi) const { return ilo + ihi * nlo; }
};

// Computes m/gain + rn*rn/(gain*gain), one float operation per statement; regrouping the terms
// could change the last bit. With m = 100, gain = 2, rn = 4 the result is 50 + 4 = 54. The callers
// take the square root to get sigma.
inline float noise_arg(float m, float gain, float rn) {
  const float a = rn * rn;
  const float b = a / gain;
  const float c = b / gain;
  const float d = m / gain;
  return d + c;
}

// Each column is clipped around its median until the number of survivors stops changing. Column
// {1, 2, 3, 4, 100} with gain 1, rn 0 and both limits 2 has median 3 and sigma 1.73, so the band
// is about -0.46 to 6.46. Four values survive, the median becomes 2.5, and the next pass again
// keeps four, which ends the loop with 2.5.
inline void sigclip_reference(const stats::Dims &dims, std::int32_t dim, const std::vector<float> &array,
                              const stats::ClipParams &p, std::vector<float> &medarr) {
  const Split s(dims, dim);
  std::vector<float> tempvec(s.nmid > 0 ? s.nmid : 1), goodvec(tempvec.size());
  auto sigma_of = [&](float m) {
    // The absolute value keeps sigma real when a negative median makes the noise term negative,
    // and the root is taken in double before rounding to float. The masked routine does neither,
    // so the two must not share this helper.
    return static_cast<float>(std::sqrt(std::fabs(static_cast<double>(noise_arg(m, p.gain, p.rn)))));
  };
  for (std::int32_t ilo = 0; ilo < s.nlo; ilo++)
    for (std::int32_t ihi = 0; ihi < s.nhi; ihi++) {
      for (std::int32_t imid = 0; imid < s.nmid; imid++) tempvec[imid] = array[s.in(ilo, imid, ihi)];
      float mval = median_reference(s.nmid, tempvec.data());
      float sigma = sigma_of(mval);
      if (p.maxiter > 0) {
        std::int32_t ngsv = 0, niter = 0;
        for (;;) {
          const float below = p.sigrejlo * sigma;
          const float above = p.sigrejhi * sigma;
          const float lo = mval - below, hi = above + mval;
          std::int32_t ngood = 0;
          // Every pass tests the full column again, so a value rejected earlier can return if the
          // band moves back over it.
          for (std::int32_t imid = 0; imid < s.nmid; imid++) {
            const float v = tempvec[imid];
            // Both bounds are strict and NaN fails them. A sigma of zero therefore rejects
            // everything, including values equal to the median.
            if (v > lo && v < hi) goodvec[ngood++] = v;
          }
          // With no survivors the previous median stands. Convergence is judged by the count
          // alone, and since ngsv starts at 0, a first pass that rejects nothing is still followed
          // by a second one if maxiter allows.
          if (ngood == ngsv || ngood == 0) break;
          if (ngood == 1) {
            mval = goodvec[0];
            break;
          }
          mval = median_reference(ngood, goodvec.data());
          sigma = sigma_of(mval);
          niter++;
          if (niter == p.maxiter) break;
          ngsv = ngood;
        }
      }
      medarr[s.out(ilo, ihi)] = mval;
    }
}

// Nonzero mask entries are excluded on entry, and clipped elements are marked 1 in the caller's
// mask. Unlike the unmasked version, rejection is permanent.
inline void sigmask_reference(const stats::Dims &dims, std::int32_t dim, const std::vector<float> &array,
                              const stats::ClipParams &p, std::vector<float> &medarr,
                              std::vector<unsigned char> &mask) {
  const Split s(dims, dim);
  const std::size_t n = s.nmid > 0 ? s.nmid : 1;
  std::vector<float> tempvec(n), goodvec(n);
  std::vector<unsigned char> mskvec(n);
  // A negative noise term gives a NaN sigma here. The comparisons then all fail, so the first
  // clipping pass masks the whole column and the starting median is kept.
  auto sigma_of = [&](float m) { return std::sqrt(noise_arg(m, p.gain, p.rn)); };
  for (std::int32_t ilo = 0; ilo < s.nlo; ilo++)
    for (std::int32_t ihi = 0; ihi < s.nhi; ihi++) {
      std::int32_t ngood = 0;
      for (std::int32_t imid = 0; imid < s.nmid; imid++) {
        const std::int32_t off = s.in(ilo, imid, ihi);
        tempvec[imid] = array[off];
        mskvec[imid] = mask[off];
        if (mask[off] == 0) goodvec[ngood++] = array[off];
      }
      float mval;
      // Columns with no good value yield 0, and those with one yield that value; neither is
      // clipped, so their mask entries stay as they were.
      if (ngood == 0) {
        mval = 0.0f;
      } else if (ngood == 1) {
        mval = goodvec[0];
      } else {
        mval = median_reference(ngood, goodvec.data());
        float sigma = sigma_of(mval);
        if (p.maxiter > 0) {
          std::int32_t ngsv = 0, niter = 0;
          for (;;) {
            const float below = p.sigrejlo * sigma;
            const float above = p.sigrejhi * sigma;
            const float lo = mval - below, hi = above + mval;
            ngood = 0;
            for (std::int32_t imid = 0; imid < s.nmid; imid++) {
              const float v = tempvec[imid];
              if (v > lo && v < hi && mskvec[imid] == 0) {
                goodvec[ngood++] = v;
              } else {
                // The local copy keeps the element out of later passes, and the caller's mask is
                // updated at once. Any other nonzero input value is also normalised to 1 here.
                mskvec[imid] = 1;
                mask[s.in(ilo, imid, ihi)] = 1;
              }
            }
            // Marks made in this pass remain even when nothing survives, so a fully masked column
            // can still carry the median of the previous set.
            if (ngood == ngsv || ngood == 0) break;
            if (ngood == 1) {
              mval = goodvec[0];
              break;
            }
            mval = median_reference(ngood, goodvec.data());
            sigma = sigma_of(mval);
            niter++;
            if (niter == p.maxiter) break;
            ngsv = ngood;
          }
        }
      }
      medarr[s.out(ilo, ihi)] = mval;
    }
}

// One clipping pass around the plain median, followed by a weighted mean of the survivors and its
// variance. Values {10, 12, 50}, each with variance 4, scale 1 and sigrej 3, have median 12 and
// threshold 6, so 10 and 12 remain. With weights 1 and 3 the mean is 46/4 = 11.5 and the variance
// (4*1 + 4*9)/16 = 2.5.
inline void sclipwgt_reference(const stats::Dims &dims, std::int32_t dim, const std::vector<float> &array,
                               const std::vector<float> &var, float sigrej, std::vector<float> &medarr,
                               std::vector<float> &finvar, const std::vector<float> &weight,
                               const std::vector<float> &scale) {
  const Split s(dims, dim);
  const std::size_t n = s.nmid > 0 ? s.nmid : 1;
  std::vector<float> tempvec(n), tempvar(n);
  std::vector<std::int32_t> svindx(n);
  for (std::int32_t ilo = 0; ilo < s.nlo; ilo++)
    for (std::int32_t ihi = 0; ihi < s.nhi; ihi++) {
      const std::int32_t o = s.out(ilo, ihi);
      // These presets are the result for a column with no usable variance or no survivor; the -1
      // distinguishes it from a computed variance.
      medarr[o] = 0.0f;
      finvar[o] = -1.0f;
      std::int32_t ngood = 0;
      for (std::int32_t imid = 0; imid < s.nmid; imid++) {
        const std::int32_t off = s.in(ilo, imid, ihi);
        if (var[off] > 0.0f) {
          tempvec[ngood] = array[off];
          tempvar[ngood] = var[off];
          // Packing drops elements, so the axis position is kept: weight and scale hold one entry
          // per position along the axis, not one per element.
          svindx[ngood] = imid;
          ngood++;
        }
      }
      if (ngood == 0) continue;
      const float mval = median_reference(ngood, tempvec.data());
      float f1 = 0.0f, f2 = 0.0f, v1 = 0.0f;
      std::int32_t ngsv = 0;
      for (std::int32_t i = 0; i < ngood; i++) {
        const float x = tempvec[i], s2 = tempvar[i];
        const float w = weight[svindx[i]], sc = scale[svindx[i]];
        const float dev = std::fabs(x - mval);
        // The threshold is formed and compared in double while the deviation is a float
        // difference; narrowing it could change which borderline values pass.
        const double thr =
            std::sqrt(static_cast<double>(s2)) * static_cast<double>(sigrej) * static_cast<double>(sc);
        if (static_cast<double>(dev) < thr) {
          const float xw = x * w;
          f1 = f1 + xw;
          f2 = f2 + w;
          const float t1 = s2 * w;
          const float t2 = t1 * w;
          const float t3 = t2 * sc;
          const float t4 = t3 * sc;
          v1 = v1 + t4;
          ngsv++;
        }
      }
      if (ngsv > 0) {
        medarr[o] = f1 / f2;
        // Dividing twice by the weight sum, instead of once by its square, fixes the rounding.
        const float q = v1 / f2;
        finvar[o] = q / f2;
      }
    }
}

// The references as entry points, argument slots as the library's.
inline stats::Dims dims_of(void *argv[]) {
  const std::int32_t ndim = *static_cast<const std::int32_t *>(argv[0]);
  const std::int32_t *d = static_cast<const std::int32_t *>(argv[1]);
  return stats::Dims(d, d + ndim);
}

// Slots 4..8 of the two clipped medians.
inline stats::ClipParams clip_params_of(void *argv[]) {
  return stats::ClipParams{*static_cast<float *>(argv[4]), *static_cast<float *>(argv[5]),
                           *static_cast<std::int32_t *>(argv[6]), *static_cast<float *>(argv[7]),
                           *static_cast<float *>(argv[8])};
}

// Works on copies and writes only the output slot back. The argument count is ignored, so the
// caller must fill slots 0 to 9.
inline std::int32_t arrmedsigclip(int, void *argv[]) {
  const stats::Dims dims = dims_of(argv);
  const std::int32_t dim = *static_cast<const std::int32_t *>(argv[3]);
  const Split s(dims, dim);
  const float *a = static_cast<const float *>(argv[2]);
  const std::vector<float> array(a, a + static_cast<std::size_t>(s.nlo) * s.nmid * s.nhi);
  const stats::ClipParams p = clip_params_of(argv);
  float *out = static_cast<float *>(argv[9]);
  std::vector<float> medarr(out, out + static_cast<std::size_t>(s.nlo) * s.nhi);
  sigclip_reference(dims, dim, array, p, medarr);
  std::copy(medarr.begin(), medarr.end(), out);
  return 1;
}

inline std::int32_t arrmedsigmask(int, void *argv[]) {
  const stats::Dims dims = dims_of(argv);
  const std::int32_t dim = *static_cast<const std::int32_t *>(argv[3]);
  const Split s(dims, dim);
  // A non-positive axis length gives an empty input rather than a negative product converted to a
  // huge size.
  const std::size_t nin = s.nmid > 0 ? static_cast<std::size_t>(s.nlo) * s.nmid * s.nhi : 0;
  const float *a = static_cast<const float *>(argv[2]);
  const std::vector<float> array(a, a + nin);
  const stats::ClipParams p = clip_params_of(argv);
  float *out = static_cast<float *>(argv[9]);
  unsigned char *m = static_cast<unsigned char *>(argv[10]);
  std::vector<float> medarr(out, out + static_cast<std::size_t>(s.nlo) * s.nhi);
  std::vector<unsigned char> mask(m, m + nin);
  sigmask_reference(dims, dim, array, p, medarr, mask);
  std::copy(medarr.begin(), medarr.end(), out);
  // The mask in slot 10 is both input and output, so it is copied back along with the medians.
  std::copy(mask.begin(), mask.end(), m);
  return 1;
}

// The variance occupies slot 3, which moves the axis to slot 4. Slots 6 and 7 receive the mean and
// its variance; slots 8 and 9 need just one value per axis position.
inline std::int32_t arrmedsclipwgt(int, void *argv[]) {
  const stats::Dims dims = dims_of(argv);
  const std::int32_t dim = *static_cast<const std::int32_t *>(argv[4]);
  const Split s(dims, dim);
  const std::size_t nin = s.nmid > 0 ? static_cast<std::size_t>(s.nlo) * s.nmid * s.nhi : 0;
  const std::size_t nmid = s.nmid > 0 ? static_cast<std::size_t>(s.nmid) : 0;
  const float *a = static_cast<const float *>(argv[2]);
  const float *v = static_cast<const float *>(argv[3]);
  const float *w = static_cast<const float *>(argv[8]);
  const float *sc = static_cast<const float *>(argv[9]);
  const std::vector<float> array(a, a + nin), var(v, v + nin), weight(w, w + nmid), scale(sc, sc + nmid);
  const float sigrej = *static_cast<float *>(argv[5]);
  float *out = static_cast<float *>(argv[6]);
  float *fin = static_cast<float *>(argv[7]);
  const std::size_t nout = static_cast<std::size_t>(s.nlo) * s.nhi;
  std::vector<float> medarr(out, out + nout), finvar(fin, fin + nout);
  sclipwgt_reference(dims, dim, array, var, sigrej, medarr, finvar, weight, scale);
  std::copy(medarr.begin(), medarr.end(), out);
  std::copy(finvar.begin(), finvar.end(), fin);
  return 1;
}

inline float vector_median(std::int32_t nData, const float *pData) { return median_reference(nData, pData); }

}  // namespace reference

#endif
