// Searches over monotone predicates, shared by the fast paths of the
// resampling and wavelength-search routines.
#ifndef SLITKIT_BSEARCH_H
#define SLITKIT_BSEARCH_H

namespace slitkit {

// First index k in [begin, end) with pred(k) true, or end when there is none.
// pred must be false and then true along the range (monotone); it is never
// evaluated outside [begin, end). The search starts at `hint` and doubles its
// steps away from it before bisecting, so an answer near the hint costs a few
// probes and any answer O(log n).
template <class Pred>
long long first_true(long long begin, long long end, long long hint, Pred pred) {
  if (begin >= end) return end;
  if (hint < begin) hint = begin;
  if (hint >= end) hint = end - 1;
  long long lo, hi;  // answer in [lo, hi]; pred(hi) true or hi == end
  long long step = 1;
  if (pred(hint)) {
    hi = hint;
    for (;;) {
      const long long probe = hi - step;
      if (probe < begin) {
        lo = begin;
        break;
      }
      if (!pred(probe)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
      step *= 2;
    }
  } else {
    lo = hint + 1;
    for (;;) {
      const long long probe = lo - 1 + step;
      if (probe >= end) {
        hi = end;
        break;
      }
      if (pred(probe)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
      step *= 2;
    }
  }
  while (lo < hi) {
    const long long mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace slitkit

#endif
