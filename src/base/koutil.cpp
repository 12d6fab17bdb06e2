// Unit-offset allocators and the error exit: the exported C functions declared
// in slitkit.h.
#include "slitkit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/export.h"

// Handles of unit-offset arrays point (1 - lower bound) elements away from
// their block, often before it or far outside it. They are formed, and the
// blocks found again, with integer arithmetic on addresses, never with
// pointer arithmetic that leaves the block, so no bound can make the
// computation undefined. Every element the library itself writes is reached
// from the block's own address.

namespace slitkit {
namespace {

// p moved by n elements of T (n may be negative), as an address.
template <class T>
T *moved(T *p, std::uintptr_t n) {
  return reinterpret_cast<T *>(reinterpret_cast<std::uintptr_t>(p) + n * sizeof(T));
}

// The handle of a block whose first element after the spare is index `lower`.
template <class T>
T *handle_of(void *block, long lower) {
  return moved(static_cast<T *>(block), std::uintptr_t{1} - static_cast<std::uintptr_t>(lower));
}

// The address of the spare element of the block behind `handle`.
template <class T>
void *spare_of(T *handle, long lower) {
  return moved(handle, static_cast<std::uintptr_t>(lower) - std::uintptr_t{1});
}

// Element `index` of a unit-offset handle, as an lvalue inside its block.
template <class T>
T &at(T *handle, std::uintptr_t index) {
  return *moved(handle, index);
}

// Number of elements hi - lo + 1, or -1 when it is negative or does not fit.
long count_of(long lo, long hi) {
  long d;
  if (__builtin_sub_overflow(hi, lo, &d) || d < -1) return -1;
  return d + 1;
}

// a * b for counts >= 0, or -1 when the product does not fit.
long product_of(long a, long b) {
  long p;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &p)) return -1;
  return p;
}

// Ends the process, as a refusal by the heap does, unless a block of
// `elements` + 1 elements of `size` bytes (the spare first) can be formed: a
// negative count stands for an impossible shape, and the size must fit the
// address space.
void require_formable(long elements, std::size_t size, const char *failure_text) {
  if (elements < 0 || static_cast<std::size_t>(elements) + 1 > static_cast<std::size_t>(PTRDIFF_MAX) / size) {
    koerror(failure_text);
  }
}

// One block of `elements` + 1 elements of `size` bytes from the heap.
void *obtain(long elements, std::size_t size, const char *failure_text) {
  require_formable(elements, size, failure_text);
  void *p = std::malloc((static_cast<std::size_t>(elements) + 1) * size);
  if (p == nullptr) koerror(failure_text);
  return p;
}

template <class T>
T *vector_of(long nl, long nh, const char *failure_text) {
  return handle_of<T>(obtain(count_of(nl, nh), sizeof(T), failure_text), nl);
}

// Matrix over [nrl..nrh][ncl..nch]: row pointers in one block, every element
// in one data block, row after row.
template <class T>
T **matrix_of(long nrl, long nrh, long ncl, long nch) {
  const long nrow = count_of(nrl, nrh);
  const long ncol = count_of(ncl, nch);
  // Without rows there is no entry for the first row pointer. Both shapes
  // are checked before anything is requested.
  const long nrows_block = nrow >= 1 ? nrow : -1;
  const long ndata_block = product_of(nrow, ncol);
  require_formable(nrows_block, sizeof(T *), "allocation failure 1 in matrix()");
  require_formable(ndata_block, sizeof(T), "allocation failure 2 in matrix()");
  T **rows = static_cast<T **>(obtain(nrows_block, sizeof(T *), "allocation failure 1 in matrix()"));
  T *data = static_cast<T *>(obtain(ndata_block, sizeof(T), "allocation failure 2 in matrix()"));
  rows[1] = handle_of<T>(data, ncl);
  for (long r = 1; r < nrow; r++) rows[r + 1] = moved(rows[r], static_cast<std::uintptr_t>(ncol));
  return handle_of<T *>(rows, nrl);
}

template <class T>
void free_matrix_of(T **m, long nrl, long ncl) {
  std::free(spare_of(at(m, nrl), ncl));
  std::free(spare_of(m, nrl));
}

}  // namespace
}  // namespace slitkit

using slitkit::at;
using slitkit::count_of;
using slitkit::handle_of;
using slitkit::moved;
using slitkit::obtain;
using slitkit::product_of;
using slitkit::require_formable;
using slitkit::spare_of;

// koerror: end the process after a failed step.
//
// Given:
//   error_text  names the failed step; it is not shown anywhere.
// Notes:
//   - Ends the calling process (the host) through exit() with status 1 and
//     writes nothing. Never returns.
SK_EXPORT void koerror(const char *error_text) {
  (void)error_text;
  std::exit(1);
}

// vector, ivector, cvector, lvector, dvector: a vector indexed nl..nh.
//
// Given:
//   nl, nh  index bounds; nh = nl - 1 gives an empty vector
// Returned:
//   a handle h with h[nl..nh] usable: one block of nh - nl + 2 elements from
//   malloc, its first (spare) element at h[nl - 1], never read or written.
//   Elements are not initialised. Release with the matching free_ routine and
//   the same nl.
// Notes:
//   - A refused block, nh < nl - 1, or a size beyond the address space ends
//     the process through koerror ("allocation failure in vector()", ...).
SK_EXPORT float *vector(long nl, long nh) {
  return slitkit::vector_of<float>(nl, nh, "allocation failure in vector()");
}

SK_EXPORT int *ivector(long nl, long nh) {
  return slitkit::vector_of<int>(nl, nh, "allocation failure in ivector()");
}

SK_EXPORT unsigned char *cvector(long nl, long nh) {
  return slitkit::vector_of<unsigned char>(nl, nh, "allocation failure in cvector()");
}

SK_EXPORT unsigned long *lvector(long nl, long nh) {
  return slitkit::vector_of<unsigned long>(nl, nh, "allocation failure in lvector()");
}

SK_EXPORT double *dvector(long nl, long nh) {
  return slitkit::vector_of<double>(nl, nh, "allocation failure in dvector()");
}

// free_vector, free_ivector, free_cvector, free_lvector, free_dvector: give
// back a vector made with the same nl. nh is not read.
SK_EXPORT void free_vector(float *v, long nl, long nh) {
  (void)nh;
  std::free(spare_of(v, nl));
}

SK_EXPORT void free_ivector(int *v, long nl, long nh) {
  (void)nh;
  std::free(spare_of(v, nl));
}

SK_EXPORT void free_cvector(unsigned char *v, long nl, long nh) {
  (void)nh;
  std::free(spare_of(v, nl));
}

SK_EXPORT void free_lvector(unsigned long *v, long nl, long nh) {
  (void)nh;
  std::free(spare_of(v, nl));
}

SK_EXPORT void free_dvector(double *v, long nl, long nh) {
  (void)nh;
  std::free(spare_of(v, nl));
}

// matrix, dmatrix, imatrix: a matrix indexed [nrl..nrh][ncl..nch].
//
// Given:
//   nrl, nrh  row bounds (at least one row)
//   ncl, nch  column bounds (nch = ncl - 1: rows without elements)
// Returned:
//   a handle m: a block of nrow + 1 row pointers (spare first) moved by
//   1 - nrl; m[i] points into one data block of nrow*ncol + 1 elements (spare
//   first) holding row nrl, then row nrl + 1, ... directly behind each other,
//   so m[i + 1] = m[i] + ncol. Elements are not initialised.
// Notes:
//   - Exits through koerror with "allocation failure 1 in matrix()" when the
//     row pointers cannot be had (also: no rows), with "allocation failure 2
//     in matrix()" for the data block (also: negative columns, a size beyond
//     the address space). dmatrix and imatrix use the same texts.
SK_EXPORT float **matrix(long nrl, long nrh, long ncl, long nch) {
  return slitkit::matrix_of<float>(nrl, nrh, ncl, nch);
}

SK_EXPORT double **dmatrix(long nrl, long nrh, long ncl, long nch) {
  return slitkit::matrix_of<double>(nrl, nrh, ncl, nch);
}

SK_EXPORT int **imatrix(long nrl, long nrh, long ncl, long nch) {
  return slitkit::matrix_of<int>(nrl, nrh, ncl, nch);
}

// free_matrix, free_dmatrix, free_imatrix: give back the data block, then
// the row pointers, with the bounds the matrix was made with. nrh and nch
// are not read.
SK_EXPORT void free_matrix(float **m, long nrl, long nrh, long ncl, long nch) {
  (void)nrh;
  (void)nch;
  slitkit::free_matrix_of(m, nrl, ncl);
}

SK_EXPORT void free_dmatrix(double **m, long nrl, long nrh, long ncl, long nch) {
  (void)nrh;
  (void)nch;
  slitkit::free_matrix_of(m, nrl, ncl);
}

SK_EXPORT void free_imatrix(int **m, long nrl, long nrh, long ncl, long nch) {
  (void)nrh;
  (void)nch;
  slitkit::free_matrix_of(m, nrl, ncl);
}

// submatrix: view of rows oldrl..oldrh, columns oldcl..oldch of the float
// matrix handle a, renumbered to start at row newrl and column newcl.
//
// Returned:
//   a handle b over rows newrl..newrl + (oldrh - oldrl): one block of row
//   pointers (spare first); b[r][c] is a[oldrl + r - newrl][oldcl + c - newcl].
//   Nothing is copied: writes through b change a.
// Notes:
//   - oldch is not read. oldrh = oldrl - 1 gives a view without rows.
//   - A refused block, oldrh < oldrl - 1 or a size beyond the address space
//     exits through koerror ("allocation failure in submatrix()").
//   - Release with free_submatrix(b, newrl, ...); a is left alone.
SK_EXPORT float **submatrix(float **a, long oldrl, long oldrh, long oldcl, long oldch, long newrl, long newcl) {
  (void)oldch;
  const long nrow = count_of(oldrl, oldrh);
  float **rows = static_cast<float **>(obtain(nrow, sizeof(float *), "allocation failure in submatrix()"));
  const std::uintptr_t shift = static_cast<std::uintptr_t>(oldcl) - static_cast<std::uintptr_t>(newcl);
  for (long r = 0; r < nrow; r++) {
    rows[r + 1] = moved(at(a, static_cast<std::uintptr_t>(oldrl) + static_cast<std::uintptr_t>(r)), shift);
  }
  return handle_of<float *>(rows, newrl);
}

// convert_matrix: view of a flat float array a (row after row, from a[0],
// no spare) as a matrix [nrl..nrh][ncl..nch].
//
// Returned:
//   a handle m: one block of nrow + 1 row pointers (spare first);
//   m[i][j] is a[(i - nrl)*ncol + (j - ncl)]. Nothing is copied.
// Notes:
//   - A refused block, no rows, or a size beyond the address space exits
//     through koerror ("allocation failure in convert_matrix()").
//   - Release with free_convert_matrix; a stays the caller's.
SK_EXPORT float **convert_matrix(float *a, long nrl, long nrh, long ncl, long nch) {
  const long nrow = count_of(nrl, nrh);
  const long ncol = count_of(ncl, nch);
  float **rows = static_cast<float **>(
      obtain(nrow >= 1 ? nrow : -1, sizeof(float *), "allocation failure in convert_matrix()"));
  rows[1] = moved(a, std::uintptr_t{0} - static_cast<std::uintptr_t>(ncl));
  for (long r = 1; r < nrow; r++) rows[r + 1] = moved(rows[r], static_cast<std::uintptr_t>(ncol));
  return handle_of<float *>(rows, nrl);
}

// free_submatrix, free_convert_matrix: give back a view's row pointers only;
// nrl is the view's own first row. nrh, ncl and nch are not read.
SK_EXPORT void free_submatrix(float **b, long nrl, long nrh, long ncl, long nch) {
  (void)nrh;
  (void)ncl;
  (void)nch;
  std::free(spare_of(b, nrl));
}

SK_EXPORT void free_convert_matrix(float **b, long nrl, long nrh, long ncl, long nch) {
  (void)nrh;
  (void)ncl;
  (void)nch;
  std::free(spare_of(b, nrl));
}

// f3tensor: a float tensor indexed [nrl..nrh][ncl..nch][ndl..ndh].
//
// Returned:
//   a handle t over three blocks (each with its spare first): nrow + 1 row
//   pointers, nrow*ncol + 1 column pointers (row nrl first), and
//   nrow*ncol*ndep + 1 floats, where cell (i, j) holds its ndep elements
//   ndl..ndh one after another, cells in the order of the column pointers.
//   Elements are not initialised.
// Notes:
//   - Exits through koerror with "allocation failure 1/2/3 in f3tensor()" for
//     the block that cannot be had; also for no rows (1), no columns (2),
//     ndh < ndl - 1 (3) and sizes beyond the address space.
SK_EXPORT float ***f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  const long nrow = count_of(nrl, nrh);
  const long ncol = count_of(ncl, nch);
  const long ndep = count_of(ndl, ndh);
  // Without rows or columns there is no entry for the first row or column
  // pointer. All three shapes are checked before anything is requested.
  const long nrows_block = nrow >= 1 ? nrow : -1;
  const long ncell = ncol >= 1 ? product_of(nrow, ncol) : -1;
  const long ndata_block = product_of(ncell, ndep);
  require_formable(nrows_block, sizeof(float **), "allocation failure 1 in f3tensor()");
  require_formable(ncell, sizeof(float *), "allocation failure 2 in f3tensor()");
  require_formable(ndata_block, sizeof(float), "allocation failure 3 in f3tensor()");
  float ***rows =
      static_cast<float ***>(obtain(nrows_block, sizeof(float **), "allocation failure 1 in f3tensor()"));
  float **cells = static_cast<float **>(obtain(ncell, sizeof(float *), "allocation failure 2 in f3tensor()"));
  float *data = static_cast<float *>(obtain(ndata_block, sizeof(float), "allocation failure 3 in f3tensor()"));
  // cells[1 + c] is the column pointer of cell c (row-major over the cells).
  cells[1] = handle_of<float>(data, ndl);
  for (long c = 1; c < ncell; c++) cells[c + 1] = moved(cells[c], static_cast<std::uintptr_t>(ndep));
  for (long r = 0; r < nrow; r++) {
    rows[r + 1] = handle_of<float *>(&cells[r * ncol], ncl);
  }
  return handle_of<float **>(rows, nrl);
}

// free_f3tensor: give back the data block, the column pointers, then the row
// pointers, with the lower bounds the tensor was made with. nrh, nch and ndh
// are not read.
SK_EXPORT void free_f3tensor(float ***t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  (void)nrh;
  (void)nch;
  (void)ndh;
  float **row = at(t, nrl);
  std::free(spare_of(at(row, ncl), ndl));
  std::free(spare_of(row, ncl));
  std::free(spare_of(t, nrl));
}
