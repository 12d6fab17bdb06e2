#include <cstdint>
#include <limits>

#include "base/export.h"
#include "selection/median.h"
#include "selection/selection.h"

namespace slitkit {

float median_of(IDL_LONG nData, const float *pData) {
  const unsigned long nlong = static_cast<unsigned long>(static_cast<long>(nData));
  const unsigned long klong = (nlong + 1) / 2;
  const bool even = nData % 2 == 0;
  // The selection indexes from 1: element i of the view is pData[i - 1].
  const float *arr = reinterpret_cast<const float *>(reinterpret_cast<std::uintptr_t>(pData) - sizeof(float));
  SelectStorage storage;
  SelectWorkspace ws = storage.workspace();
  float lower, upper = 0.0f;

  if (nlong <= kSample) {
    // The selection ends in its first pass here, for every rank: it keeps
    // the values within [-1e30, 1e30] in array order, answers -1e30 when at
    // least kk of them equal it, and otherwise sorts them with shell and
    // takes slot kk. The pass and the sort serve both ranks.
    unsigned long mm = 0, nlo = 0;
    for (unsigned long i = 1; i <= nlong; i++) {
      const float x = arr[i];
      if (x >= -kBig && x <= kBig) {
        mm++;
        if (x == -kBig) nlo++;
        ws.sel[mm] = x;
      }
    }
    shell(mm, ws.sel);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    lower = mm < klong ? nan : (klong <= nlo ? -kBig : ws.sel[klong]);
    if (even) upper = mm < klong + 1 ? nan : (klong + 1 <= nlo ? -kBig : ws.sel[klong + 1]);
  } else {
    lower = select_kth(klong, nlong, arr, &ws);
    if (even) {
      bool exact = true;
      for (unsigned long i = 1; i <= nlong; i++) exact &= sorts_exactly(arr[i]);
      if (exact) {
        // Every value is in range and the selection gives the bits of the
        // element of that rank, so the next rank is the same value again
        // or the smallest value above it.
        unsigned long at_most = 0;
        float above = std::numeric_limits<float>::infinity();
        for (unsigned long i = 1; i <= nlong; i++) {
          const float x = arr[i];
          if (x <= lower) at_most++;
          else if (x < above) above = x;
        }
        upper = at_most > klong ? lower : above;
      } else {
        upper = select_kth(klong + 1, nlong, arr, &ws);
      }
    }
  }
  if (!even) return lower;
  const float pair_sum = lower + upper;
  return pair_sum * 0.5f;
}

}  // namespace slitkit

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
//   - The result is selip's for each rank (two ranks for an even count); the
//     selection's workspace is on the stack, and one selection serves both
//     ranks where that gives the same bits: at most 64 values, or values
//     that all sort exactly (see median.h).
SK_EXPORT float vector_median(IDL_LONG nData, const float *pData) {
  // nData = 0 gives rank 0, which the selection rejects; a negative count
  // would otherwise turn into a huge unsigned one.
  if (nData <= 0) koerror("bad input to selip");
  return slitkit::median_of(nData, pData);
}
