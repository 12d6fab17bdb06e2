// Selection: Shell's sort and the k-th smallest value of a float array with
// a fixed workspace, both on unit-offset arrays (element 1 is the first).
//
//   shell(n, a)        sorts a[1..n] ascending in place
//   selip(k, n, arr)   k-th smallest of the values of arr[1..n] within
//                      [-1e30, 1e30]; arr is only read
//
// Both are exported C functions (declared in slitkit.h); this header is what
// the library's own callers include.
#ifndef SLITKIT_SELECTION_H
#define SLITKIT_SELECTION_H

#include "slitkit.h"

#endif
