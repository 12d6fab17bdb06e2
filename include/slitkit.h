/*
 * slitkit: numerical kernels for reducing astronomical spectra and spectral
 * images, callable from C, C++ and any host that speaks the external-call
 * frame (argument count + vector of pointers, result 1).
 *
 * Every entry point takes (argc, argv): argv[i] points at the caller's own
 * storage for argument slot i; scalars are passed by reference, arrays as a
 * pointer to their first element in first-index-fastest order. Outputs are
 * allocated by the caller. Nothing is validated: counts and shapes are the
 * caller's contract, and outputs must not overlap inputs. Every entry point
 * returns 1. Results are bit-reproducible: the library is built without fused
 * multiply-add or fast-math, and each routine fixes its precision and order of
 * operations.
 */
#ifndef SLITKIT_H
#define SLITKIT_H

#include <stdint.h>

#ifndef SLITKIT_IDL_LONG_DEFINED
#define SLITKIT_IDL_LONG_DEFINED
/* The host's 32-bit signed integer: every count, dimension, flag and index. */
typedef int32_t IDL_LONG;
#endif

#if defined(__GNUC__)
#define SLITKIT_NORETURN __attribute__((noreturn))
#else
#define SLITKIT_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entry points (argc, argv); each returns 1 ------------------------- */

/* Sigma-clipped median along one axis under a CCD noise model (10 slots). */
IDL_LONG arrmedsigclip(int argc, void *argv[]);
/* Masked sigma-clipped median along one axis; rejections set to 1 in the mask (11 slots). */
IDL_LONG arrmedsigmask(int argc, void *argv[]);
/* Weighted mean after one variance-based clipping pass, with its variance (10 slots). */
IDL_LONG arrmedsclipwgt(int argc, void *argv[]);
/* Shift image columns by fractional per-pixel row offsets, accumulating into val (5 slots). */
IDL_LONG rectify(int argc, void *argv[]);
/* Sample an image (a wavelength map) at fractional row positions (5 slots). */
IDL_LONG invert_arc(int argc, void *argv[]);
/* Flux-conserving rebinning with variance, accumulating into the new bins (10 slots). */
IDL_LONG rebin2dspec(int argc, void *argv[]);
/* Gaussian smoothing of a sampled spectrum onto output pixel wavelengths (8 slots). */
IDL_LONG vk_gsmooth(int argc, void *argv[]);
/* Score a grid of polynomial wavelength solutions against known lines (12 slots). */
IDL_LONG arclincorr(int argc, void *argv[]);

/* ---- Median and selection (unit-offset arrays: element 1 is the first) -- */

/* Median of pData[0..nData-1]; the even-count mean is (a + b) * 0.5f in float; nData <= 0 ends the process. */
float vector_median(IDL_LONG nData, const float *pData);
/* k-th smallest (1 = smallest) of the values of arr[1..n] within [-1e30, 1e30] (NaN if fewer than k); arr is only read. */
float selip(unsigned long k, unsigned long n, const float *arr);
/* Sort a[1..n] ascending in place (Shell's sort, increments 1, 4, 13, 40, ...). */
void shell(unsigned long n, float *a);

/* ---- Unit-offset allocators and the error exit --------------------------- */

/* End the process with exit status 1; prints nothing. */
void koerror(const char *error_text) SLITKIT_NORETURN;

/* Vectors indexed nl..nh; released with the same nl. */
float *vector(long nl, long nh);
int *ivector(long nl, long nh);
unsigned char *cvector(long nl, long nh);
unsigned long *lvector(long nl, long nh);
double *dvector(long nl, long nh);
/* Matrices indexed [nrl..nrh][ncl..nch]: one block of row pointers, one data block. */
float **matrix(long nrl, long nrh, long ncl, long nch);
double **dmatrix(long nrl, long nrh, long ncl, long nch);
int **imatrix(long nrl, long nrh, long ncl, long nch);
/* View of rows oldrl..oldrh, columns oldcl..oldch of a, renumbered from (newrl, newcl). */
float **submatrix(float **a, long oldrl, long oldrh, long oldcl, long oldch, long newrl, long newcl);
/* View of a flat row-major array a as a matrix [nrl..nrh][ncl..nch]; copies nothing. */
float **convert_matrix(float *a, long nrl, long nrh, long ncl, long nch);
/* Tensor indexed [nrl..nrh][ncl..nch][ndl..ndh]: three blocks. */
float ***f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh);

void free_vector(float *v, long nl, long nh);
void free_ivector(int *v, long nl, long nh);
void free_cvector(unsigned char *v, long nl, long nh);
void free_lvector(unsigned long *v, long nl, long nh);
void free_dvector(double *v, long nl, long nh);
void free_matrix(float **m, long nrl, long nrh, long ncl, long nch);
void free_dmatrix(double **m, long nrl, long nrh, long ncl, long nch);
void free_imatrix(int **m, long nrl, long nrh, long ncl, long nch);
void free_submatrix(float **b, long nrl, long nrh, long ncl, long nch);
void free_convert_matrix(float **b, long nrl, long nrh, long ncl, long nch);
void free_f3tensor(float ***t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh);

#ifdef __cplusplus
}
#endif

#endif /* SLITKIT_H */
