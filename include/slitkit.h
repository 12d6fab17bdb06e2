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
 * operations. vk_gsmooth's weights come from the C library's exp, whose last
 * bit can depend on the CPU the C library picks its variant for, so its bits
 * repeat on the same C library and CPU family.
 *
 * C and C++ callers can use the typed slitkit_<entry> wrappers at the end of
 * this header instead of building the argument vector themselves.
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

/* ---- Entry points (argc, argv); each returns 1 -------------------------
 *
 * Slots of each entry point: slot, name, element type, direction, element
 * count. "in" is only read; "out" has every element overwritten (as far as
 * the shape reaches); "acc" receives contributions added to what the caller
 * put there (clear it first for the plain result); "in/out" is read and
 * updated. Scalars are single values passed by reference. "not read" slots
 * may hold anything (the slitkit_* wrappers below fill them).
 *
 * Statistics along one axis: dimvec[0..ndim-1] is the shape of the data
 * (first index fastest), dim the axis to collapse (1 = fastest). With nlo
 * the product of the dimensions before the axis, nmid its length and nhi the
 * product of those after it, the data hold nlo*nmid*nhi values and column
 * (ilo, ihi) goes to output element ilo + ihi*nlo.
 *
 * arrmedsigclip (10 slots): sigma-clipped median under a CCD noise model
 *   0 ndim      IDL_LONG       in      1          number of dimensions
 *   1 dimvec    IDL_LONG       in      ndim       shape
 *   2 array     float          in      nlo*nmid*nhi
 *   3 dim       IDL_LONG       in      1          axis to collapse, 1..ndim
 *   4 sigrejlo  float          in      1          limit below the median, in sigma
 *   5 sigrejhi  float          in      1          limit above the median, in sigma
 *   6 maxiter   IDL_LONG       in      1          largest number of passes
 *   7 gain      float          in      1          electrons per count
 *   8 rn        float          in      1          read noise, electrons
 *   9 medarr    float          out     nlo*nhi    clipped median per column
 *
 * arrmedsigmask (11 slots): the same slots 0..9, and
 *  10 mask      unsigned char  in/out  nlo*nmid*nhi  0 = good; rejections set to 1
 *
 * arrmedsclipwgt (10 slots): weighted mean after one clipping pass
 *   0 ndim      IDL_LONG       in      1
 *   1 dimvec    IDL_LONG       in      ndim
 *   2 array     float          in      nlo*nmid*nhi
 *   3 var       float          in      nlo*nmid*nhi  variance; > 0 to take part
 *   4 dim       IDL_LONG       in      1          axis to collapse, 1..ndim
 *   5 sigrej    float          in      1          limit, in scaled standard deviations
 *   6 medarr    float          out     nlo*nhi    weighted mean (0.0: none left)
 *   7 finvar    float          out     nlo*nhi    its variance (-1.0: none left)
 *   8 weight    float          in      nmid       weight per position along the axis
 *   9 scale     float          in      nmid       scale per position along the axis
 *
 * Images: dim[0] columns, dim[1] rows; pixel (i, j) at i + j*dim[0].
 *
 * rectify (5 slots): shift columns by fractional per-pixel row offsets
 *   0 ndim      IDL_LONG       not read
 *   1 dim       IDL_LONG       in      2
 *   2 val       double         acc     dim[0]*dim[1]  the shifted image
 *   3 org       double         in      dim[0]*dim[1]  the image to move
 *   4 map       double         in      dim[0]*dim[1]  row offset per pixel
 *
 * invert_arc (5 slots): sample an image at fractional row positions
 *   0 ndim      IDL_LONG       not read
 *   1 dim       IDL_LONG       in      2
 *   2 val       double         out     dim[0]*dim[1]  the sampled image
 *   3 wav       double         in      dim[0]*dim[1]  image to sample; <= 0: no value
 *   4 map       double         in      dim[0]*dim[1]  row offset of each sample
 *
 * rebin2dspec (10 slots): flux-conserving rebinning with variance
 *   0 ndim      IDL_LONG       not read
 *   1 dim       IDL_LONG       in      3          entries in gdpix, new bins,
 *                                                 1 = propagate -1 variance markers
 *   2 gdpix     IDL_LONG       in      dim[0]     pixel offsets in order; -1 = skip
 *   3 wvl       double         in      max(gdpix)+1  lower edge per pixel
 *   4 wvh       double         in      max(gdpix)+1  upper edge per pixel
 *   5 bwv       double         in      dim[1]+1   bin edges, ascending
 *   6 fx        float          in      max(gdpix)+1  flux per pixel
 *   7 var       double         in      max(gdpix)+1  variance; <= 0: flux not used
 *   8 nwfx      float          acc     dim[1]     flux per bin
 *   9 nwvar     double         acc     dim[1]     variance per bin; -1 is kept
 *
 * vk_gsmooth (8 slots): Gaussian smoothing onto output pixel wavelengths
 *   0 npix      IDL_LONG       in      1          output pixels
 *   1 nsub      IDL_LONG       in      1          input samples
 *   2 wave      double         in      npix       wavelength per output pixel
 *   3 subwv     double         in      nsub       wavelength per sample
 *   4 dwv       double         in      npix       wavelength step per output pixel
 *   5 subfx     float          in      nsub       flux per sample
 *   6 fx        float          out     npix       smoothed flux
 *   7 FWHM      float          in      1          width, in output pixels
 *
 * arclincorr (12 slots): score a grid of polynomial wavelength solutions
 *   0 ndim      IDL_LONG       not read
 *   1 all_chi   float          out     nguess[0]*nguess[1]*nguess[2]
 *                                                 score of trial (i, j, k) at
 *                                                 i + nguess[0]*(j + nguess[1]*k)
 *   2 all_nsub  IDL_LONG       not read
 *   3 nguess    IDL_LONG       in      3          trials: zero point, linear, quadratic
 *   4 szguess   IDL_LONG       in      1          coefficient pairs; > 4 adds the quartic
 *   5 guess     double         in      8, or 10 when szguess > 4
 *                                                 bound pairs of the zero point, linear
 *                                                 and quadratic coefficient, then the
 *                                                 cubic [6] and quartic [8]
 *   6 nlin      IDL_LONG       in      1          arc lines
 *   7 center    double         in      nlin       arc-line centres, pixels
 *   8 nmod      IDL_LONG       in      1          model lines
 *   9 model     double         in      nmod       model-line wavelengths
 *  10 weight    double         not read
 *  11 npix      IDL_LONG       in      1          the detector spans 0..npix
 */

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
/* k-th smallest (1 = smallest) of the values of arr[1..n] within [-1e30, 1e30] (NaN if fewer than k); arr is only
 * read. */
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

/* ---- Typed calls: slitkit_<entry>(arguments in slot order) -------------
 *
 * Each wrapper takes the slots of its entry point in slot order, scalars by
 * value, skips the slots the routine does not read (it fills them itself),
 * builds the argument vector and calls the entry point; it returns the
 * entry point's result, 1. They add no symbol to the library and check
 * nothing: the counts and shapes above are still the caller's contract.
 */

/* The vector holds untyped pointers; inputs are read only. */
static inline void *slitkit_arg_(const void *p) { return (void *)(uintptr_t)p; }

static inline IDL_LONG slitkit_arrmedsigclip(IDL_LONG ndim, const IDL_LONG *dimvec, const float *array,
                                             IDL_LONG dim, float sigrejlo, float sigrejhi, IDL_LONG maxiter,
                                             float gain, float rn, float *medarr) {
  void *argv[10] = {
      &ndim, slitkit_arg_(dimvec), slitkit_arg_(array), &dim, &sigrejlo, &sigrejhi, &maxiter, &gain, &rn, medarr};
  return arrmedsigclip(10, argv);
}

static inline IDL_LONG slitkit_arrmedsigmask(IDL_LONG ndim, const IDL_LONG *dimvec, const float *array,
                                             IDL_LONG dim, float sigrejlo, float sigrejhi, IDL_LONG maxiter,
                                             float gain, float rn, float *medarr, unsigned char *mask) {
  void *argv[11] = {
      &ndim, slitkit_arg_(dimvec), slitkit_arg_(array), &dim, &sigrejlo, &sigrejhi, &maxiter, &gain, &rn, medarr,
      mask};
  return arrmedsigmask(11, argv);
}

static inline IDL_LONG slitkit_arrmedsclipwgt(IDL_LONG ndim, const IDL_LONG *dimvec, const float *array,
                                              const float *var, IDL_LONG dim, float sigrej, float *medarr,
                                              float *finvar, const float *weight, const float *scale) {
  void *argv[10] = {&ndim,  slitkit_arg_(dimvec), slitkit_arg_(array), slitkit_arg_(var), &dim, &sigrej, medarr,
                    finvar, slitkit_arg_(weight), slitkit_arg_(scale)};
  return arrmedsclipwgt(10, argv);
}

static inline IDL_LONG slitkit_rectify(const IDL_LONG *dim, double *val, const double *org, const double *map) {
  IDL_LONG ndim = 2;
  void *argv[5] = {&ndim, slitkit_arg_(dim), val, slitkit_arg_(org), slitkit_arg_(map)};
  return rectify(5, argv);
}

static inline IDL_LONG slitkit_invert_arc(const IDL_LONG *dim, double *val, const double *wav, const double *map) {
  IDL_LONG ndim = 2;
  void *argv[5] = {&ndim, slitkit_arg_(dim), val, slitkit_arg_(wav), slitkit_arg_(map)};
  return invert_arc(5, argv);
}

static inline IDL_LONG slitkit_rebin2dspec(const IDL_LONG *dim, const IDL_LONG *gdpix, const double *wvl,
                                           const double *wvh, const double *bwv, const float *fx,
                                           const double *var, float *nwfx, double *nwvar) {
  IDL_LONG ndim = 1;
  void *argv[10] = {&ndim,
                    slitkit_arg_(dim),
                    slitkit_arg_(gdpix),
                    slitkit_arg_(wvl),
                    slitkit_arg_(wvh),
                    slitkit_arg_(bwv),
                    slitkit_arg_(fx),
                    slitkit_arg_(var),
                    nwfx,
                    nwvar};
  return rebin2dspec(10, argv);
}

static inline IDL_LONG slitkit_vk_gsmooth(IDL_LONG npix, IDL_LONG nsub, const double *wave, const double *subwv,
                                          const double *dwv, const float *subfx, float *fx, float fwhm) {
  void *argv[8] = {&npix, &nsub, slitkit_arg_(wave), slitkit_arg_(subwv), slitkit_arg_(dwv), slitkit_arg_(subfx),
                   fx,    &fwhm};
  return vk_gsmooth(8, argv);
}

static inline IDL_LONG slitkit_arclincorr(float *all_chi, const IDL_LONG *nguess, IDL_LONG szguess,
                                          const double *guess, IDL_LONG nlin, const double *center, IDL_LONG nmod,
                                          const double *model, IDL_LONG npix) {
  IDL_LONG ndim = 3;
  IDL_LONG all_nsub = 0;
  double weight = 0.0;
  void *argv[12] = {&ndim,     all_chi,
                    &all_nsub, slitkit_arg_(nguess),
                    &szguess,  slitkit_arg_(guess),
                    &nlin,     slitkit_arg_(center),
                    &nmod,     slitkit_arg_(model),
                    &weight,   &npix};
  return arclincorr(12, argv);
}

#ifdef __cplusplus
}
#endif

#endif /* SLITKIT_H */
