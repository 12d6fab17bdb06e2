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

#include "export.h"

namespace slitkit {

// Deepest column sorted in a tile by sort_deep_tile. Past it the tile, and
// the passes over it, outgrow the caches, and columns are sorted one at a
// time; below it the scratch of a routine stays a small multiple of the
// column length times the tile width.
constexpr IDL_LONG kDeepTileDepth = 16384;

// Rows of a block sorted before the merges (a power of two).
constexpr IDL_LONG kDeepBlockRows = 256;

// Sorts the first `used` columns (1..width) of the tile t (n >= 1 rows of
// width floats, width a multiple of 4) ascending; the columns past them are
// left in any state. As for the tile network: exact for columns without NaN, the
// order of -0 and +0 left open, and columns holding NaN come out in some
// order of their values.
void sort_deep_tile(float *t, IDL_LONG n, int width, int used);

}  // namespace slitkit

#endif
