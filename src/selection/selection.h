// Selection: Shell's sort and the k-th smallest value of a float array with
// a fixed workspace, both on unit-offset arrays (element 1 is the first).
//
//   shell(n, a)        sorts a[1..n] ascending in place
//   selip(k, n, arr)   k-th smallest of the values of arr[1..n] within
//                      [-1e30, 1e30]; arr is only read
//
// Both are exported C functions (declared in slitkit.h); this header is what
// the library's own callers include. select_kth is selip's algorithm on a
// workspace the caller provides (for instance on its stack), so that callers
// inside the library take nothing from the heap per selection.
#ifndef SLITKIT_SELECTION_H
#define SLITKIT_SELECTION_H

#include "slitkit.h"

namespace slitkit {

// Size of the sample; slot kSample + 1 holds the mean of the range, slot
// kSample + 2 its upper bound.
constexpr unsigned long kSample = 64;
constexpr unsigned long kSlots = kSample + 2;

// The values selip looks at lie in [-kBig, kBig] (single precision).
constexpr float kBig = 1.0e30f;

// Unit-offset workspace of one selection: sel[1..kSlots], isel[1..kSlots].
struct SelectWorkspace {
  float *sel;
  unsigned long *isel;
};

// The same workspace as plain storage (element 0 is the unused spare).
struct SelectStorage {
  float sel[kSlots + 1];
  unsigned long isel[kSlots + 1];
  SelectWorkspace workspace() { return SelectWorkspace{sel, isel}; }
};

// selip's result for 1 <= k <= n (not checked here), computed in *ws:
// the same steps, the same bits.
float select_kth(unsigned long k, unsigned long n, const float *arr, SelectWorkspace *ws);

}  // namespace slitkit

#endif
