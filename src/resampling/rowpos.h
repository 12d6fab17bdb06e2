// Row position and interpolation weights of a pixel moved by a fractional
// row offset; shared by rectify (which scatters) and invert_arc (which
// gathers).
#ifndef SLITKIT_ROWPOS_H
#define SLITKIT_ROWPOS_H

#include <stdint.h>

#include "base/export.h"

namespace slitkit {

// Truncates x toward zero to a 32-bit row number. Returns false, leaving
// *row untouched, when x is NaN or its truncation does not fit an int32
// (a plain conversion would be undefined behaviour there).
inline bool truncate_to_row(double x, int32_t *row) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
  *row = static_cast<int32_t>(x);
  return true;
}

// Position of row j moved by `offset` rows: the bracketing rows jm and
// jp = jm + 1 (held in 64 bits, so jm = INT32_MAX gives a jp past any image
// instead of wrapping) and their weights fm, fp.
struct RowPosition {
  double diff;  // (double) j + offset
  int32_t jm;   // diff truncated toward zero (not the floor)
  int64_t jp;   // jm + 1
  double fm;    // 1 - (diff - jm), weight of row jm
  double fp;    // 1 - fm, weight of row jp
};

// Fills *p and returns true, or returns false when diff has no row number
// (NaN, or its truncation is outside int32): such a pixel touches no row.
inline bool row_position(IDL_LONG j, double offset, RowPosition *p) {
  p->diff = static_cast<double>(j) + offset;
  if (!truncate_to_row(p->diff, &p->jm)) return false;
  p->jp = static_cast<int64_t>(p->jm) + 1;
  p->fm = 1.0 - (p->diff - static_cast<double>(p->jm));
  p->fp = 1.0 - p->fm;
  return true;
}

}  // namespace slitkit

#endif
