// Batcher's odd-even merge sort network for n values, as the sequence of its
// compare-exchange steps. The table-driven tile sorts build it at run time
// (column_sort.h); the register-resident sorts of short columns unroll it at
// compile time (tile_avx2.cpp, OddEvenTable). Templates with no other
// dependency, so that kernels built for another instruction set instantiate
// them with their own step and share no compiled code with the baseline.
#ifndef SLITKIT_ODD_EVEN_NETWORK_H
#define SLITKIT_ODD_EVEN_NETWORK_H

namespace slitkit {

// The network for the next power of two with every step that touches a row
// >= n left out (those rows would hold +infinity and never move). Calls
// step(lo, hi), lo < hi, for each step in order.
template <class Int, class Step>
constexpr void odd_even_merge_steps(Int n, Step &&step) {
  for (Int p = 1; p < n; p += p)
    for (Int k = p; k >= 1; k /= 2)
      for (Int j = k % p; j + k < n; j += 2 * k)
        for (Int i = 0; i < k && i + j + k < n; i++)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) step(i + j, i + j + k);
}

// The network for N values as two tables of rows, step s comparing row lo[s]
// with row hi[s]; built at compile time (constexpr OddEvenTable<N> t{}).
template <int N>
struct OddEvenTable {
  static constexpr int count() {
    int c = 0;
    odd_even_merge_steps(N, [&c](int, int) { c++; });
    return c;
  }
  static constexpr int size = count();
  unsigned char lo[size > 0 ? size : 1] = {};
  unsigned char hi[size > 0 ? size : 1] = {};
  constexpr OddEvenTable() {
    int s = 0;
    odd_even_merge_steps(N, [this, &s](int a, int b) {
      lo[s] = static_cast<unsigned char>(a);
      hi[s] = static_cast<unsigned char>(b);
      s++;
    });
  }
};

}  // namespace slitkit

#endif
