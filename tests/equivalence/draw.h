// Random inputs for equivalence checks of fast paths against their literal
// references, shared by the randomised tests (a seeded generator) and the
// fuzz targets (the fuzzer's bytes). A case generator written against Draw
// runs unchanged in both: each choice consumes a few bytes of the fuzzer's
// input, so the fuzzer steers the choices, and past the end of its input
// every draw is zero.
#ifndef SLITKIT_TEST_EQUIVALENCE_DRAW_H
#define SLITKIT_TEST_EQUIVALENCE_DRAW_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "slitkit.h"

namespace equivalence {

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : seeded_(true), state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  Draw(const std::uint8_t *data, std::size_t size) : seeded_(false), data_(data), size_(size) {}

  // nbytes (1..8) of randomness, little-endian.
  std::uint64_t bits(int nbytes) {
    if (seeded_) {
      const std::uint64_t r = next_seeded();
      return nbytes >= 8 ? r : r & ((1ull << (8 * nbytes)) - 1);
    }
    std::uint64_t r = 0;
    for (int b = 0; b < nbytes; b++) {
      const std::uint64_t byte = pos_ < size_ ? data_[pos_++] : 0;
      r |= byte << (8 * b);
    }
    return r;
  }

  // Uniform-ish in [0, n); n >= 1.
  std::uint32_t below(std::uint32_t n) {
    const int nbytes = n <= 256u ? 1 : n <= 65536u ? 2 : 4;
    return static_cast<std::uint32_t>(bits(nbytes) % n);
  }
  // In [lo, hi], inclusive.
  int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::uint32_t>(hi - lo + 1))); }
  bool one_in(std::uint32_t n) { return below(n) == 0; }
  // In [0, 1).
  double unit() { return static_cast<double>(bits(4)) / 4294967296.0; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }

  template <class T>
  T pick(const std::vector<T> &from) {
    return from[below(static_cast<std::uint32_t>(from.size()))];
  }

  // Any bit pattern.
  double raw_double() {
    const std::uint64_t b = bits(8);
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }
  float raw_float() {
    const std::uint32_t b = static_cast<std::uint32_t>(bits(4));
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }

  // A value that tends to break things: signed zeros, NaN, infinities,
  // values beyond +-1e30, the extremes of the double range, one.
  double special() {
    static const std::vector<double> values = {0.0,
                                               -0.0,
                                               1.0,
                                               -1.0,
                                               std::numeric_limits<double>::quiet_NaN(),
                                               -std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity(),
                                               1e30,
                                               -1e30,
                                               3e30,
                                               -3e30,
                                               1e300,
                                               -1e300,
                                               std::numeric_limits<double>::max(),
                                               -std::numeric_limits<double>::max(),
                                               std::numeric_limits<double>::min(),
                                               std::numeric_limits<double>::denorm_min(),
                                               -std::numeric_limits<double>::denorm_min(),
                                               7.0,
                                               0.5,
                                               2.0};
    return pick(values);
  }

  // x moved by up to two units in the last place either way (often not).
  double nudge(double x) {
    switch (below(8)) {
      case 0:
        return std::nextafter(x, std::numeric_limits<double>::infinity());
      case 1:
        return std::nextafter(x, -std::numeric_limits<double>::infinity());
      case 2:
        return std::nextafter(std::nextafter(x, std::numeric_limits<double>::infinity()),
                              std::numeric_limits<double>::infinity());
      case 3:
        return std::nextafter(std::nextafter(x, -std::numeric_limits<double>::infinity()),
                              -std::numeric_limits<double>::infinity());
      default:
        return x;
    }
  }

  // A flux-like float: mostly ordinary, sometimes special.
  float flux() {
    switch (below(16)) {
      case 0:
        return static_cast<float>(special());
      case 1:
        return raw_float();
      case 2:
        return 0.0f;
      default:
        return static_cast<float>(between(-100.0, 1000.0));
    }
  }

 private:
  std::uint64_t next_seeded() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  bool seeded_;
  std::uint64_t state_ = 0;
  const std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0, pos_ = 0;
};

// Sorts ascending by <, NaN last; -0 and +0 (equal under <) stay in
// whatever order the sort leaves them.
inline void sort_ascending(std::vector<double> &v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return a < b || (a == a && b != b); });
}

// Makes an ascending list no longer sorted (when it has two different
// values): swaps a pair that compares out of order, or reverses it.
inline void unsort(Draw &d, std::vector<double> &v) {
  if (v.size() < 2) return;
  if (d.one_in(3)) {
    std::reverse(v.begin(), v.end());
    return;
  }
  for (int tries = 0; tries < 8; tries++) {
    const std::size_t a = d.below(static_cast<std::uint32_t>(v.size()));
    const std::size_t b = d.below(static_cast<std::uint32_t>(v.size()));
    if (v[a] != v[b]) {
      std::swap(v[a], v[b]);
      return;
    }
  }
}

// ---- bitwise comparison ------------------------------------------------------

template <class T>
std::string bits_hex(T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof v);
  std::string s = "0x";
  char buf[4];
  for (std::size_t k = sizeof(T); k-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02x", b[k]);
    s += buf;
  }
  return s;
}

// Same bits, except that any NaN matches any NaN: which NaN comes out of an
// operation on two NaNs depends on the order in which the compiler puts the
// operands of a commutative operation, so a NaN's sign and payload are not
// part of the result (the same rule as in every other test). -0 and +0 are
// told apart.
template <class T>
bool same_bits(T a, T b) {
  if (a != a && b != b) return true;
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// "" when the arrays agree under same_bits, else where and how they differ.
template <class T>
std::string first_difference(const char *what, const std::vector<T> &fast, const std::vector<T> &literal) {
  if (fast.size() != literal.size()) return std::string(what) + ": sizes differ";
  for (std::size_t k = 0; k < fast.size(); k++) {
    if (!same_bits(fast[k], literal[k])) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s[%zu]: library %.17g (%s), literal %.17g (%s)", what, k,
                    static_cast<double>(fast[k]), bits_hex(fast[k]).c_str(), static_cast<double>(literal[k]),
                    bits_hex(literal[k]).c_str());
      return buf;
    }
  }
  return "";
}

// An entry point: the library's exported symbol or a literal reference.
using EntryPoint = IDL_LONG (*)(int, void **);

}  // namespace equivalence

#endif
