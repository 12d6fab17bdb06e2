// Splitting an N-dimensional array at one axis: the column scheme shared by
// the statistics entry points (arrmedsigclip, arrmedsigmask, arrmedsclipwgt).
//
// The dimensions before the collapsed axis fold into nlo, the axis itself is
// nmid, the dimensions after it fold into nhi. Input element (ilo, imid, ihi)
// lies at ilo + imid*nlo + ihi*nlo*nmid, output element (ilo, ihi) at
// ilo + ihi*nlo; this is the host's first-index-fastest order. A column is
// the nmid elements sharing (ilo, ihi), nlo apart.
#ifndef SLITKIT_AXIS_H
#define SLITKIT_AXIS_H

#include <stdint.h>

#include "base/export.h"

namespace slitkit {

struct Axis {
  IDL_LONG nlo;   // product of the dimensions before the axis (1 if none)
  IDL_LONG nmid;  // length of the axis; may be 0 or negative
  IDL_LONG nhi;   // product of the dimensions after the axis (1 if none)

  // Offset of input element (ilo, 0, ihi), the first of its column; element
  // imid of the column lies nlo*imid further.
  // An axis of length 0 or below has no elements; its base is then ilo.
  IDL_LONG column_base(IDL_LONG ilo, IDL_LONG ihi) const { return nmid > 0 ? ilo + ihi * (nlo * nmid) : ilo; }
  // Offset of output element (ilo, ihi).
  IDL_LONG output_offset(IDL_LONG ilo, IDL_LONG ihi) const { return ilo + ihi * nlo; }
};

namespace axis_detail {
// Largest element count a 32-bit signed offset can address.
constexpr int64_t kMaxCount = INT32_MAX;
// Product of dimvec[from..to), dimensions known to be >= 0. Once the product
// passes kMaxCount it is held at kMaxCount + 1 (so it stays "too large" and
// never overflows), while a later 0 still makes it 0.
inline int64_t capped_product(const IDL_LONG *dimvec, IDL_LONG from, IDL_LONG to) {
  int64_t p = 1;
  for (IDL_LONG i = from; i < to; i++) {
    p *= dimvec[i];
    if (p > kMaxCount) p = kMaxCount + 1;
  }
  return p;
}
}  // namespace axis_detail

// Splits the shape (ndim, dimvec) at axis `dim` (counted from 1, 1 fastest)
// into *a and returns true. Returns false, leaving *a untouched, for a shape
// the entry points must not touch: ndim < 1, dim outside 1..ndim, a negative
// dimension other than the collapsed one, or (outside the caller's contract
// as well) an input or output with more elements than a 32-bit offset
// addresses. A shape with no column (nlo or nhi 0) is valid. dimvec is read
// at indices 0..ndim-1 only, and only once ndim and dim have been checked.
inline bool split_axis(IDL_LONG ndim, const IDL_LONG *dimvec, IDL_LONG dim, Axis *a) {
  using axis_detail::kMaxCount;
  if (ndim < 1 || dim < 1 || dim > ndim) return false;
  for (IDL_LONG i = 0; i < ndim; i++) {
    if (i != dim - 1 && dimvec[i] < 0) return false;
  }
  const int64_t nlo = axis_detail::capped_product(dimvec, 0, dim - 1);
  const int64_t nhi = axis_detail::capped_product(dimvec, dim, ndim);
  const int64_t nmid = dimvec[dim - 1];
  if (nlo > 0 && nhi > 0) {
    // Every output offset, and every input offset when the axis has
    // elements, must fit: nlo*nhi <= 2^31 - 1 and nlo*nmid*nhi <= 2^31 - 1.
    if (nlo > kMaxCount / nhi) return false;
    if (nmid > 0 && nlo * nhi > kMaxCount / nmid) return false;
  }
  // With no column at all the unused count may be capped; no offset is formed.
  a->nlo = static_cast<IDL_LONG>(nlo > kMaxCount ? kMaxCount : nlo);
  a->nmid = static_cast<IDL_LONG>(nmid);
  a->nhi = static_cast<IDL_LONG>(nhi > kMaxCount ? kMaxCount : nhi);
  return true;
}

// Visits the columns in the order ilo (outermost), then ihi, calling
// fn(base, out): base is the column's first input offset (its elements are
// base + imid*nlo, imid ascending) and out its output offset. Nothing is
// visited when nlo or nhi is 0.
template <class Fn>
void for_each_column(const Axis &a, Fn &&fn) {
  if (a.nlo <= 0 || a.nhi <= 0) return;
  for (IDL_LONG ilo = 0; ilo < a.nlo; ilo++) {
    for (IDL_LONG ihi = 0; ihi < a.nhi; ihi++) fn(a.column_base(ilo, ihi), a.output_offset(ilo, ihi));
  }
}

}  // namespace slitkit

#endif
