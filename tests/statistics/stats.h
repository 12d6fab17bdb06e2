// Shared pieces of the statistics tests: calls of the three entry points
// through the host frame, bit-exact comparison, and a 3-d stack in which one
// worked column is embedded among filler columns.
#ifndef SLITKIT_TEST_STATS_H
#define SLITKIT_TEST_STATS_H

#include <cmath>
#include <cstring>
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

// Noise and clipping parameters of the two clipped medians.
struct ClipParams {
  float sigrejlo;
  float sigrejhi;
  IDL_LONG maxiter;
  float gain;
  float rn;
};

inline void sigclip(const Dims &dims, IDL_LONG dim, const std::vector<float> &array, const ClipParams &p,
                    std::vector<float> &medarr) {
  host::Frame f;
  f.scalar(static_cast<IDL_LONG>(dims.size()))
      .array(dims)
      .array(array)
      .scalar(dim)
      .scalar(p.sigrejlo)
      .scalar(p.sigrejhi)
      .scalar(p.maxiter)
      .scalar(p.gain)
      .scalar(p.rn)
      .array(medarr);
  host::call("arrmedsigclip", f);
}

inline void sigmask(const Dims &dims, IDL_LONG dim, const std::vector<float> &array, const ClipParams &p,
                    std::vector<float> &medarr, std::vector<unsigned char> &mask) {
  host::Frame f;
  f.scalar(static_cast<IDL_LONG>(dims.size()))
      .array(dims)
      .array(array)
      .scalar(dim)
      .scalar(p.sigrejlo)
      .scalar(p.sigrejhi)
      .scalar(p.maxiter)
      .scalar(p.gain)
      .scalar(p.rn)
      .array(medarr)
      .array(mask);
  host::call("arrmedsigmask", f);
}

inline void sclipwgt(const Dims &dims, IDL_LONG dim, const std::vector<float> &array, const std::vector<float> &var,
                     float sigrej, std::vector<float> &medarr, std::vector<float> &finvar,
                     const std::vector<float> &weight, const std::vector<float> &scale) {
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

}  // namespace stats

#endif
