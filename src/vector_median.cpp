#include <cstdint>

#include "export.h"
#include "selection.h"

// vector_median: the median of pData[0..nData-1].
//
// Given:
//   nData  number of values (IDL_LONG)
//   pData  the values; only read, so the vector may be passed again
// Returned:
//   odd nData: the (nData + 1)/2-th smallest value; even nData: the mean of
//   the nData/2-th and the next smallest, formed as (a + b) rounded to float,
//   times 0.5f.
// Notes:
//   - Values outside [-1e30, 1e30], infinities and NaN take no part, while
//     the ranks come from nData; with too few values in range the result is
//     NaN.
//   - nData <= 0 ends the process through koerror ("bad input to selip").
//   - One selection (selip) for an odd count, two for an even one.
SK_EXPORT float vector_median(IDL_LONG nData, const float *pData) {
  // A negative count would otherwise turn into a huge unsigned one.
  if (nData < 0) koerror("bad input to selip");
  const unsigned long nlong = static_cast<unsigned long>(static_cast<long>(nData));
  const unsigned long klong = (nlong + 1) / 2;
  // The selection indexes from 1: element i of the view is pData[i - 1].
  const float *arr = reinterpret_cast<const float *>(reinterpret_cast<std::uintptr_t>(pData) - sizeof(float));
  float retval = selip(klong, nlong, arr);
  if (nData % 2 == 0) {
    const float upper = selip(klong + 1, nlong, arr);
    const float pair_sum = retval + upper;
    retval = pair_sum * 0.5f;
  }
  return retval;
}
