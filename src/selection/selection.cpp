#include "selection/selection.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/export.h"

namespace slitkit {
namespace {

// Position of a float in the order of float values, as an integer: x < y
// exactly when key(x) < key(y), and -0 and +0 share the key 0.
std::int64_t order_key(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return (b & 0x80000000u) ? -static_cast<std::int64_t>(b & 0x7fffffffu) : static_cast<std::int64_t>(b);
}

float from_order_key(std::int64_t key) {
  const std::uint32_t b =
      key >= 0 ? static_cast<std::uint32_t>(key) : (0x80000000u | static_cast<std::uint32_t>(-key));
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace
}  // namespace slitkit

// shell: sort a[1..n] into ascending order in place.
//
// Given:
//   n  number of elements
// Returned:
//   a  unit-offset array a[1..n], sorted ascending
// Notes:
//   - Shell's diminishing-increment insertion sort with the increments
//     ..., 40, 13, 4, 1 (each three times the next plus one), starting below
//     the first member of 4, 13, 40, ... above n.
//   - The comparison is a strict single-precision a[j - inc] > v: an equal
//     element is not moved, and a comparison with NaN counts as not greater.
//   - n <= 1 changes nothing.
SK_EXPORT void shell(unsigned long n, float *a) {
  unsigned long inc = 1;
  do {
    inc = 3 * inc + 1;
  } while (inc <= n);
  do {
    inc /= 3;
    for (unsigned long i = inc + 1; i <= n; i++) {
      const float v = a[i];
      unsigned long j = i;
      while (a[j - inc] > v) {
        a[j] = a[j - inc];
        j -= inc;
        if (j <= inc) break;
      }
      a[j] = v;
    }
  } while (inc > 1);
}

namespace slitkit {

float select_kth(unsigned long k, unsigned long n, const float *arr, SelectWorkspace *ws) {
  float *sel = ws->sel;
  unsigned long *isel = ws->isel;
  unsigned long kk = k;
  float alo = -kBig;
  float ahi = kBig;
  for (;;) {
    // Sampling pass: count, sample and sum the values in [alo, ahi].
    unsigned long mm = 0, nlo = 0, nxtmm = kSample + 1;
    float sum = 0.0f;
    for (unsigned long i = 1; i <= n; i++) {
      const float x = arr[i];
      if (x >= alo && x <= ahi) {
        mm++;
        if (x == alo) nlo++;
        if (mm <= kSample) {
          sel[mm] = x;
        } else if (mm == nxtmm) {
          nxtmm = mm + mm / kSample;
          sel[1 + (i + mm + kk) % kSample] = x;
        }
        sum += x;
      }
    }
    if (mm < kk) {  // too few values in range (only possible on the first pass)
      return std::numeric_limits<float>::quiet_NaN();
    }
    if (kk <= nlo) {
      return alo;
    }
    if (mm <= kSample) {
      shell(mm, sel);
      return sel[kk];
    }

    // Split the range at the sorted sample and the mean of the range.
    float mean = sum / static_cast<float>(mm);
    if (!(mean >= alo)) mean = alo;
    else if (mean > ahi) mean = ahi;
    sel[kSample + 1] = mean;
    shell(kSample + 1, sel);
    sel[kSlots] = ahi;

    // Counting pass: isel[j] counts the values in interval j.
    for (unsigned long j = 1; j <= kSlots; j++) isel[j] = 0;
    for (unsigned long i = 1; i <= n; i++) {
      const float x = arr[i];
      if (x >= alo && x <= ahi) {
        unsigned long jl = 0, ju = kSlots;
        while (ju - jl > 1) {
          const unsigned long jm = (ju + jl) / 2;
          if (x >= sel[jm]) jl = jm;
          else ju = jm;
        }
        isel[ju]++;
      }
    }

    // Narrow to the interval that holds the sought value.
    const float alo_before = alo, ahi_before = ahi;
    const unsigned long kk_before = kk;
    unsigned long j = 1;
    while (kk > isel[j]) {
      alo = sel[j];
      kk -= isel[j];
      j++;
    }
    ahi = sel[j];
    if (alo != alo_before || ahi != ahi_before || kk != kk_before) continue;

    // The next pass would be this one again. Here alo < ahi (otherwise every
    // value in range equals alo and the search has ended). Split the range
    // at the float halfway between its bounds in the order of float values,
    // keep the half holding the sought value, and close it on the values
    // actually present: the bound that moves passes the midpoint.
    const std::int64_t key_lo = slitkit::order_key(alo);
    const float mid = slitkit::from_order_key(key_lo + (slitkit::order_key(ahi) - key_lo) / 2);
    unsigned long nbelow = 0;  // values in [alo, mid]
    float below_max = alo;     // largest of them
    float above_min = ahi;     // smallest value in (mid, ahi]
    for (unsigned long i = 1; i <= n; i++) {
      const float x = arr[i];
      if (x >= alo && x <= ahi) {
        if (x <= mid) {
          nbelow++;
          if (x > below_max) below_max = x;
        } else if (x < above_min) {
          above_min = x;
        }
      }
    }
    if (kk <= nbelow) {
      ahi = below_max;
    } else {
      kk -= nbelow;
      alo = above_min;
    }
  }
}

}  // namespace slitkit

// selip: the k-th smallest (1 = smallest, equal values counted separately)
// of the values of arr[1..n] that lie in [-1e30, 1e30].
//
// Given:
//   k    rank sought, 1 <= k <= n
//   n    number of elements
//   arr  unit-offset array arr[1..n]; only read
// Returned:
//   the k-th smallest value; a quiet NaN when fewer than k values lie in
//   [-1e30, 1e30] (NaN, infinities and larger magnitudes take no part).
// Notes:
//   - Narrows a value range [alo, ahi] in passes over arr: 64 sampled values
//     and the single-precision mean of the range, sorted, split the range
//     into 66 intervals; the values in each are counted and the range shrinks
//     to the interval holding the sought value. Ends when the sought value is
//     alo itself or when at most 64 values remain, sorted with shell.
//   - The mean is clamped into [alo, ahi], so the range never grows.
//   - A narrowing that leaves alo, ahi and the working rank all unchanged
//     would repeat for ever; then one bisection pass halves the range in the
//     order of float values (at most 32 such passes in all).
//   - Workspace: vector(1, 66) and lvector(1, 66), given back before return.
//   - k = 0, k > n or n = 0 ends the process through koerror ("bad input to
//     selip"), before any workspace is taken.
SK_EXPORT float selip(unsigned long k, unsigned long n, const float *arr) {
  if (k < 1 || k > n || n == 0) koerror("bad input to selip");
  unsigned long *isel = lvector(1, slitkit::kSlots);
  float *sel = vector(1, slitkit::kSlots);
  slitkit::SelectWorkspace ws{sel, isel};
  const float result = slitkit::select_kth(k, n, arr, &ws);
  free_vector(sel, 1, slitkit::kSlots);
  free_lvector(isel, 1, slitkit::kSlots);
  return result;
}
