// Sorting tiles of columns deeper than the tile network's reach.
//
// The tile layout is that of column_sort.h: n rows of `width` floats, value
// r of column c at t[r*width + c]. A column too deep for one table-driven
// network is still sorted together with its neighbours, by Batcher's
// odd-even merge sort run in its other form: every step of the network
// compares a run of neighbouring rows with the run k rows further, and in
// the tile layout such a run is one contiguous block of memory, so the steps
// need no table and each one is a sweep of vector minimums and maximums over
// two blocks. Blocks of kDeepBlockRows rows are sorted first, each while it
// stays in the fastest cache, then merged across the whole tile.
#ifndef SLITKIT_DEEP_SORT_H
#define SLITKIT_DEEP_SORT_H

#include "base/export.h"

namespace slitkit {

// Deepest column sorted in a tile by sort_deep_tile. Past it the tile, and
// the passes over it, outgrow the caches, and columns are sorted one at a
// time; below it the scratch of a routine stays a small multiple of the
// column length times the tile width.
constexpr IDL_LONG kDeepTileDepth = 16384;

// Rows of a block sorted before the merges (a power of two).
constexpr IDL_LONG kDeepBlockRows = 256;

// The steps of that network for a tile of n >= 1 rows, in the order they
// are applied, as calls exchange(lo, hi, rows): compare-exchange each of the
// `rows` neighbouring rows from row lo with the row hi - lo further (the
// smaller value of each column to the lower row), lo < hi. Blocks of
// kDeepBlockRows rows are sorted first, one after the other, then merged
// across the whole tile. With first > 1 (a power of two up to
// kDeepBlockRows) the aligned runs of `first` rows are taken as sorted
// already, and the steps that would sort them are left out.
//
// Batcher's merge steps for a run length p are the steps k = p, p/2, ...,
// 1; step (p, k) compares row x with row x + k for x in [j, j + k), j = k
// mod p and then every 2k rows on. A group whose pairs straddle a boundary
// of the aligned 2p-row runs (j + k a multiple of 2p) is left out, and so
// is every pair reaching past row n - 1 (such rows would hold +infinity and
// never move). (Written with no helper of the library, so that the kernels
// built for other instruction sets can instantiate it with their own
// exchange.)
template <class Exchange>
void for_each_deep_run(IDL_LONG n, Exchange &&exchange, IDL_LONG first = 1) {
  // The steps for runs shorter than a block never cross a block's edge, so
  // each block goes through all of them while it is in cache.
  for (IDL_LONG s = 0; s < n; s += kDeepBlockRows) {
    const IDL_LONG m = n - s < kDeepBlockRows ? n - s : kDeepBlockRows;
    for (IDL_LONG p = first; p < m; p += p)
      for (IDL_LONG k = p; k >= 1; k /= 2)
        for (IDL_LONG j = k % p; j + k < m; j += 2 * k)
          if ((j + k) % (2 * p) != 0) exchange(s + j, s + j + k, k < m - j - k ? k : m - j - k);
  }
  for (IDL_LONG p = kDeepBlockRows; p < n; p += p)
    for (IDL_LONG k = p; k >= 1; k /= 2)
      for (IDL_LONG j = k % p; j + k < n; j += 2 * k)
        if ((j + k) % (2 * p) != 0) exchange(j, j + k, k < n - j - k ? k : n - j - k);
}

// Sorts the first `used` columns (1..width) of the tile t (n >= 1 rows of
// width floats, width a multiple of 4) ascending; the columns past them are
// left in any state. As for the tile network: exact for columns without NaN, the
// order of -0 and +0 left open, and columns holding NaN come out in some
// order of their values.
void sort_deep_tile(float *t, IDL_LONG n, int width, int used);

}  // namespace slitkit

#endif
