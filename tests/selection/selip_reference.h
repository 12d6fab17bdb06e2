// Test-side reference of the selection: the plain step-by-step algorithm,
// kept deliberately simple so that a faster selip can be checked against it
// bit for bit. It also reports what happened on the way (passes, clamped
// means, progress passes) and can run the steps without the two mends, to
// show on a fixture what each mend changes.
//
//   selip_reference(k, n, arr)     arr unit-offset, arr[1..n]; only read
//   shell_reference(n, a)          a unit-offset, sorted in place
#ifndef SLITKIT_TEST_SELIP_REFERENCE_H
#define SLITKIT_TEST_SELIP_REFERENCE_H

#include <cstdint>
#include <cstring>
#include <limits>

namespace reference {

struct SelipOptions {
  bool clamp_mean = true;        // clamp the mean of the range into [alo, ahi]
  bool make_progress = true;     // bisect when a narrowing changes nothing
  unsigned long max_passes = 0;  // give up after this many passes (0: never)
};

struct SelipTrace {
  unsigned long passes = 0;           // sampling passes
  unsigned long clamped_means = 0;    // means that fell outside [alo, ahi]
  unsigned long repeats = 0;          // narrowings that changed nothing
  unsigned long progress_passes = 0;  // bisection passes taken for them
  bool gave_up = false;               // max_passes reached, or the unmended
                                      // narrowing ran past the last slot
};

inline void shell_reference(unsigned long n, float *a) {
  unsigned long inc = 1;
  do {
    inc *= 3;
    inc++;
  } while (inc <= n);
  do {
    inc /= 3;
    for (unsigned long i = inc + 1; i <= n; i++) {
      float v = a[i];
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

inline std::int64_t float_order_key(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return (b & 0x80000000u) ? -static_cast<std::int64_t>(b & 0x7fffffffu) : static_cast<std::int64_t>(b);
}

inline float float_from_order_key(std::int64_t key) {
  std::uint32_t b = key >= 0 ? static_cast<std::uint32_t>(key) : (0x80000000u | static_cast<std::uint32_t>(-key));
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

inline float selip_reference(unsigned long k, unsigned long n, const float *arr, SelipTrace *trace = nullptr,
                             SelipOptions opt = SelipOptions()) {
  const unsigned long M = 64;
  const float BIG = 1.0e30f;
  const float NaN = std::numeric_limits<float>::quiet_NaN();
  SelipTrace local;
  SelipTrace &t = trace ? *trace : local;
  if (k < 1 || k > n || n == 0) return NaN;  // the library ends the process here
  unsigned long isel[M + 3];
  float sel[M + 3];
  unsigned long kk = k;
  float alo = -BIG, ahi = BIG;
  for (;;) {
    if (opt.max_passes != 0 && t.passes == opt.max_passes) {
      t.gave_up = true;
      return NaN;
    }
    t.passes++;
    unsigned long mm = 0, nlo = 0, nxtmm = M + 1;
    float sum = 0.0f;
    for (unsigned long i = 1; i <= n; i++) {
      float x = arr[i];
      if (alo <= x && x <= ahi) {
        mm++;
        if (x == alo) nlo++;
        if (mm <= M) {
          sel[mm] = x;
        } else if (mm == nxtmm) {
          nxtmm = mm + mm / M;
          sel[1 + ((i + mm + kk) % M)] = x;
        }
        sum += x;
      }
    }
    if (mm < kk) return NaN;
    if (kk <= nlo) return alo;
    if (mm <= M) {
      shell_reference(mm, sel);
      return sel[kk];
    }
    float mean = sum / static_cast<float>(mm);
    if (mean < alo || mean > ahi) {
      t.clamped_means++;
      if (opt.clamp_mean) mean = mean < alo ? alo : ahi;
    }
    sel[M + 1] = mean;
    shell_reference(M + 1, sel);
    sel[M + 2] = ahi;
    for (unsigned long j = 1; j <= M + 2; j++) isel[j] = 0;
    for (unsigned long i = 1; i <= n; i++) {
      float x = arr[i];
      if (alo <= x && x <= ahi) {
        unsigned long jl = 0, ju = M + 2;
        while (ju - jl > 1) {
          unsigned long jm = (ju + jl) / 2;
          if (x >= sel[jm]) jl = jm;
          else ju = jm;
        }
        isel[ju]++;
      }
    }
    float alo0 = alo, ahi0 = ahi;
    unsigned long kk0 = kk;
    unsigned long j = 1;
    while (kk > isel[j]) {
      alo = sel[j];
      kk -= isel[j];
      j++;
      if (j > M + 2) {  // only without the clamp: the counts no longer cover kk
        t.gave_up = true;
        return NaN;
      }
    }
    ahi = sel[j];
    if (alo != alo0 || ahi != ahi0 || kk != kk0) continue;
    t.repeats++;
    if (!opt.make_progress) continue;

    // Bisection in the order of float values, closing on present values.
    t.progress_passes++;
    std::int64_t lo = float_order_key(alo), hi = float_order_key(ahi);
    float mid = float_from_order_key(lo + (hi - lo) / 2);
    unsigned long nbelow = 0;
    float below_max = alo, above_min = ahi;
    for (unsigned long i = 1; i <= n; i++) {
      float x = arr[i];
      if (alo <= x && x <= ahi) {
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

}  // namespace reference

#endif
