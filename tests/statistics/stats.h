// Shared pieces of the statistics tests: calls of the three entry points
// through the host frame, bit-exact comparison, and a 3-d stack in which one
// worked column is embedded among filler columns.
#ifndef SLITKIT_TEST_STATS_H
#define SLITKIT_TEST_STATS_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "host.h"

namespace stats {

using Dims = std::vector<IDL_LONG>;

// Equal bit patterns, or both NaN (of any payload); -0 and +0 differ.
inline bool same_float(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Plain reference of the median: values outside [-1e30, 1e30] and NaN
// dropped, the rest sorted, ranks taken from the full count; the even-count
// mean is (a + b) * 0.5f in float; NaN when too few values are in range.
inline float reference_median(const std::vector<float> &v) {
  std::vector<float> in;
  for (float x : v)
    if (x >= -1e30f && x <= 1e30f) in.push_back(x);
  std::sort(in.begin(), in.end());
  const std::size_t k = (v.size() + 1) / 2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (v.size() % 2 == 1) return k <= in.size() ? in[k - 1] : nan;
  if (k + 1 > in.size()) return nan;
  const float sum = in[k - 1] + in[k];
  return sum * 0.5f;
}

// Noise and clipping parameters of the two clipped medians.
struct ClipParams {
  float sigrejlo;
  float sigrejhi;
  IDL_LONG maxiter;
  float gain;
  float rn;
};

// Slots 0..9 of the two clipped medians: shape, data, axis, clipping and
// noise parameters, output.
inline host::Frame &clip_slots(host::Frame &f, const Dims &dims, IDL_LONG dim, const std::vector<float> &array,
                               const ClipParams &p, std::vector<float> &medarr) {
  return f.scalar(static_cast<IDL_LONG>(dims.size()))
      .array(dims)
      .array(array)
      .scalar(dim)
      .scalar(p.sigrejlo)
      .scalar(p.sigrejhi)
      .scalar(p.maxiter)
      .scalar(p.gain)
      .scalar(p.rn)
      .array(medarr);
}

inline void call_sigclip(const Dims &dims, IDL_LONG dim, const std::vector<float> &array, const ClipParams &p,
                         std::vector<float> &medarr) {
  host::Frame f;
  clip_slots(f, dims, dim, array, p, medarr);
  host::call("arrmedsigclip", f);
}

inline void call_sigmask(const Dims &dims, IDL_LONG dim, const std::vector<float> &array, const ClipParams &p,
                         std::vector<float> &medarr, std::vector<unsigned char> &mask) {
  host::Frame f;
  clip_slots(f, dims, dim, array, p, medarr).array(mask);
  host::call("arrmedsigmask", f);
}

inline void call_sclipwgt(const Dims &dims, IDL_LONG dim, const std::vector<float> &array,
                          const std::vector<float> &var, float sigrej, std::vector<float> &medarr,
                          std::vector<float> &finvar, const std::vector<float> &weight,
                          const std::vector<float> &scale) {
  host::Frame f;
  f.scalar(static_cast<IDL_LONG>(dims.size()))
      .array(dims)
      .array(array)
      .array(var)
      .scalar(dim)
      .scalar(sigrej)
      .array(medarr)
      .array(finvar)
      .array(weight)
      .array(scale);
  host::call("arrmedsclipwgt", f);
}

// A stack of kLo x n x kHi values collapsed along axis 2: columns are kLo
// apart in memory, and column (ilo, ihi) has output offset ilo + ihi*kLo. The
// worked column sits at (1, 1), output offset 4; the other five columns are
// fillers derived from it (rotated, shifted by a column-dependent amount), so
// that every output differs and a wrong stride or offset shows.
struct Stack {
  static constexpr IDL_LONG kLo = 3, kHi = 2, kCaseLo = 1, kCaseHi = 1;
  static constexpr IDL_LONG kCaseOut = kCaseLo + kCaseHi * kLo;
  IDL_LONG n;

  Dims dims() const { return {kLo, n, kHi}; }
  IDL_LONG offset(IDL_LONG ilo, IDL_LONG imid, IDL_LONG ihi) const { return ilo + imid * kLo + ihi * kLo * n; }
  static IDL_LONG outputs() { return kLo * kHi; }

  // Element imid of the column with output offset `out`, built from the
  // worked column `c` (of any element type).
  template <class T>
  static T filler(const std::vector<T> &c, IDL_LONG out, IDL_LONG imid) {
    const std::size_t n = c.size();
    return c[(imid + out + 1) % n];
  }

  // Lays the worked column at (1, 1) and fillers elsewhere; `shift` is added
  // to filler values (0 for companions that must not change, e.g. masks).
  template <class T>
  std::vector<T> embed(const std::vector<T> &c, T shift_per_column) const {
    std::vector<T> a(static_cast<std::size_t>(kLo * n * kHi));
    for (IDL_LONG ilo = 0; ilo < kLo; ilo++)
      for (IDL_LONG ihi = 0; ihi < kHi; ihi++) {
        const IDL_LONG out = ilo + ihi * kLo;
        for (IDL_LONG imid = 0; imid < n; imid++) {
          T v = out == kCaseOut ? c[imid] : static_cast<T>(filler(c, out, imid) + shift_per_column * out);
          a[offset(ilo, imid, ihi)] = v;
        }
      }
    return a;
  }

  // Column (ilo, ihi) of a stacked array, as a vector along the axis.
  template <class T>
  std::vector<T> column(const std::vector<T> &a, IDL_LONG out) const {
    const IDL_LONG ilo = out % kLo, ihi = out / kLo;
    std::vector<T> c(static_cast<std::size_t>(n));
    for (IDL_LONG imid = 0; imid < n; imid++) c[imid] = a[offset(ilo, imid, ihi)];
    return c;
  }
};

// A deep column on which the selection's plain narrowing repeats for ever
// when it looks for the median: 1.0 at every position that the first
// sampling pass takes when all n values are in range (1..64, then 65, 66, ...
// by the rule next = count + count/64), 0.99999994 everywhere else. With
// n = 1000 the sample is all 1.0, the single-precision mean of the range
// rounds to 1.0, and the sought ranks 500 and 501 lie below every slot, so a
// narrowing hands back the range it started with. The median is 0.99999994.
inline std::vector<float> repeating_column(IDL_LONG n) {
  std::vector<float> col(static_cast<std::size_t>(n), std::nextafter(1.0f, 0.0f));
  IDL_LONG next = 65;
  for (IDL_LONG i = 1; i <= n; i++) {
    if (i <= 64) {
      col[i - 1] = 1.0f;
    } else if (i == next) {
      col[i - 1] = 1.0f;
      next = i + i / 64;
    }
  }
  return col;
}

}  // namespace stats

#endif
