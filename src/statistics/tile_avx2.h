// AVX2 kernels of the statistics routines' tile path (column_sort.h): filling
// a tile of 16 neighbouring columns with the exactness test, sorting it, and
// the clipping passes, eight columns to a register. They give the bits of the
// baseline kernels in the routines' own files on every column they decide;
// columns that do not sort exactly are left to the routine's step-by-step
// path, as there.
//
// Compiled alone with -mavx2 (never -mfma), in a library built with the AVX2
// kernels (SLITKIT_AVX2_KERNELS): the routines call them only through
// SortedColumns::run_kernels (column_sort.h), which checks tile_path()
// (simd.h). This header and its source use no inline function of the rest
// of the library at run time (deep_sort.h's step template is instantiated
// here with steps of this file's own, and the network tables of
// odd_even_network.h are built at compile time), so no copy of one compiled
// for AVX2 can stand in for the baseline one at link time.
#ifndef SLITKIT_TILE_AVX2_H
#define SLITKIT_TILE_AVX2_H

#include <cstdint>

#include "base/export.h"

namespace slitkit {
namespace avx2 {

// Columns per tile; value r of column c at tile[r*kColumns + c].
constexpr int kColumns = 16;

// The clipping parameters of a call, the read-noise term formed by the caller
// as NoiseModel does: variance(m) = m/gain + rn2_gg.
struct Clip {
  float sigrejlo;
  float sigrejhi;
  IDL_LONG maxiter;
  float gain;
  float rn2_gg;
};

// The fills gather row r of the w <= 16 columns whose first input offsets are
// base[0..w-1] (elements `stride` apart) for r < nmid, as the baseline fills
// do, and return the exactness of the columns as bits (bit c set: every value
// taking part sorts exactly). Columns w..15 are padded: 0 in tile and vtile,
// no value taking part.

// arrmedsigclip, and arrmedsigmask's tiles with nothing masked: every
// value takes part; the tile is also sorted (as sort_tile does, with the
// same network), straight from the input where it can be; as_read, unless
// null, gets the values as gathered (the layout of tile).
unsigned fill_sorted_values(const float *array, const IDL_LONG *base, int w, IDL_LONG nmid, IDL_LONG stride,
                            float *tile, const std::uint16_t *pairs, long count, float *as_read);
// arrmedsigmask: of `chunks` (1 to 4) runs of 16 neighbouring columns from
// the mask bytes at first (nmid rows, `stride` apart), those with no byte
// set, as bits (bit k: bytes 16k to 16k + 15 of every row are 0). A 64-byte
// line of mask holds the bytes of four tiles, and the nmid rows of a tile
// all map to one set of the first-level cache, which holds fewer lines than
// that: read once for four tiles, a line is not fetched again for each.
unsigned clear_chunks(const unsigned char *first, int chunks, IDL_LONG nmid, IDL_LONG stride);
// arrmedsigmask: values with mask byte 0 take part; tile gets +inf for the
// others, vtile and mtile the values and bytes as gathered, nfree[0..15] the
// number of values taking part.
unsigned fill_unmasked(const float *array, const unsigned char *mask, const IDL_LONG *base, int w, IDL_LONG nmid,
                       IDL_LONG stride, float *tile, float *vtile, unsigned char *mtile, IDL_LONG *nfree);
// arrmedsclipwgt: values with var > 0 take part; tile gets +inf for the
// others, vtile and wtile the values and variances, ngood[0..15] the counts.
unsigned fill_weighted(const float *array, const float *var, const IDL_LONG *base, int w, IDL_LONG nmid,
                       IDL_LONG stride, float *tile, float *vtile, float *wtile, IDL_LONG *ngood);

// Sorts every column of the tile of nmid rows ascending, as the baseline
// sorts do (exact for columns without NaN): pairs[0..2*count-1] is the
// tile's network, used for 17 to 256 rows; with no table (pairs null, for
// the deep tiles of up to 16384 rows) the network runs in its run form
// (deep_sort.h).
void sort_tile(float *tile, IDL_LONG nmid, const std::uint16_t *pairs, long count);

// arrmedsigclip's statistic of each column c with bit c of `exact` set,
// from the sorted tile of n rows, into mval[c] (c < 16; other lanes are
// left with some value).
void sigclip_tile(const float *tile, IDL_LONG n, unsigned exact, const Clip &p, float *mval);

// arrmedsigmask's statistic of each column c with bit c of `exact` set and
// nfree[c] >= 2, from the sorted tile of nmid rows whose first nfree[c]
// values in column c take part, into mval[c]; and, from the values and mask
// bytes as gathered (vtile, mtile), the elements the passes leave rejected
// in those columns: bit c of rejected[r] (r < nmid) set when element r of
// column c is to be marked 1 (none when maxiter <= 0). Returns false, with
// rejected[] left as it was, when there is nothing to mark.
bool sigmask_tile(const float *tile, const float *vtile, const unsigned char *mtile, IDL_LONG nmid,
                  const IDL_LONG *nfree, unsigned exact, const Clip &p, float *mval, std::uint16_t *rejected);

// Sets to 1 the mask bytes of the w columns at base[] that rejected[] marks:
// bit c of rejected[r] for element r of column c, at mask[base[c] +
// r*stride] (r < nmid). A row of neighbouring columns is written as one
// run of 16 bytes, the bytes not marked as they were.
void mark_tile(unsigned char *mask, const IDL_LONG *base, int w, IDL_LONG nmid, IDL_LONG stride,
               const std::uint16_t *rejected);

// arrmedsclipwgt's clipping pass and weighted sums of every column c < 16
// from the values and variances vtile, wtile of nmid rows: the median of the
// ngood[c] values with var > 0 is read off the sorted tile where bit c of
// `exact` is set and taken from mval_in[c] elsewhere. mean[c] and var[c] as
// the routine returns them (0.0 and -1.0 when nothing passes).
void sclipwgt_tile(const float *tile, const float *vtile, const float *wtile, IDL_LONG nmid, const IDL_LONG *ngood,
                   unsigned exact, const float *mval_in, const float *weight, const float *scale, double sigrej,
                   float *mean, float *var);

}  // namespace avx2
}  // namespace slitkit

#endif
