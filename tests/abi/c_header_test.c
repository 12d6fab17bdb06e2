/* The public header is plain C, and C++ as well: this program includes it,
 * links against the library and calls every entry point through its typed
 * wrapper (and one through a hand-built frame), checking a result of each.
 * It is written in the common subset of C99 and C++, compiled as both, and
 * built again against an installed package by install_consumer.sh. */
#include <stdio.h>

#include "slitkit.h"

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    printf("%s\n", what);
    failures++;
  }
}

/* Column (100, 101, 99, 100, 400), gain 1, read noise 0, 3 sigma: sigma 10
 * around the median 100 rejects 400 and the passes settle on 100. */
static void statistics(void) {
  IDL_LONG dimvec[1] = {5};
  float column[5] = {100.0f, 101.0f, 99.0f, 100.0f, 400.0f};
  float med[1] = {-1.0f};
  unsigned char mask[5] = {0, 0, 0, 0, 0};
  float values[3] = {1.0f, 2.0f, 3.0f}, var[3] = {1.0f, 1.0f, 1.0f};
  float weight[3] = {1.0f, 1.0f, 1.0f}, scale[3] = {1.0f, 1.0f, 1.0f};
  float mean[1] = {-1.0f}, finvar[1] = {0.0f};

  check(slitkit_arrmedsigclip(1, dimvec, column, 1, 3.0f, 3.0f, 10, 1.0f, 0.0f, med) == 1 && med[0] == 100.0f,
        "slitkit_arrmedsigclip: clipped median is not 100");

  med[0] = -1.0f;
  check(slitkit_arrmedsigmask(1, dimvec, column, 1, 3.0f, 3.0f, 10, 1.0f, 0.0f, med, mask) == 1 &&
            med[0] == 100.0f && mask[4] == 1 && mask[0] == 0 && mask[1] == 0 && mask[2] == 0 && mask[3] == 0,
        "slitkit_arrmedsigmask: median is not 100 or the outlier is not the only mask byte set");

  /* Limits 3 below, 40 above: the two 400s (about 30 sigma above the median
   * 100.5 of six) stay, so the median stays 100.5; a wrapper that swapped the
   * two limits would reject them and give 100, and set their mask bytes. */
  {
    IDL_LONG six[1] = {6};
    float high[6] = {100.0f, 101.0f, 99.0f, 100.0f, 400.0f, 400.0f};
    unsigned char none[6] = {0, 0, 0, 0, 0, 0};
    med[0] = -1.0f;
    check(slitkit_arrmedsigclip(1, six, high, 1, 3.0f, 40.0f, 10, 1.0f, 0.0f, med) == 1 && med[0] == 100.5f,
          "slitkit_arrmedsigclip: the limits below and above are not where the routine reads them");
    med[0] = -1.0f;
    check(slitkit_arrmedsigmask(1, six, high, 1, 3.0f, 40.0f, 10, 1.0f, 0.0f, med, none) == 1 &&
              med[0] == 100.5f && none[4] == 0 && none[5] == 0,
          "slitkit_arrmedsigmask: the limits below and above are not where the routine reads them");
  }

  /* All three pass around the median 2; mean 6/3, variance (3/3)/3. */
  dimvec[0] = 3;
  check(slitkit_arrmedsclipwgt(1, dimvec, values, var, 1, 3.0f, mean, finvar, weight, scale) == 1 &&
            mean[0] == 2.0f && finvar[0] == 1.0f / 3.0f,
        "slitkit_arrmedsclipwgt: mean is not 2 or its variance not 1/3");

  /* Weight 2 on the third value, scale 1 everywhere: mean 9/4, variance
   * (1 + 1 + 4)/4/4. A wrapper that swapped weight and scale would give the
   * plain mean 2 and variance 6/9. */
  {
    float w3[3] = {1.0f, 1.0f, 2.0f}, s3[3] = {1.0f, 1.0f, 1.0f};
    check(slitkit_arrmedsclipwgt(1, dimvec, values, var, 1, 3.0f, mean, finvar, w3, s3) == 1 && mean[0] == 2.25f &&
              finvar[0] == 0.375f,
          "slitkit_arrmedsclipwgt: weight and scale are not where the routine reads them");
  }
}

/* One column of two rows. */
static void resampling(void) {
  IDL_LONG dim[2] = {1, 2};
  double val[2] = {0.0, 0.0};
  double org[2] = {4.0, 0.0}, shift[2] = {0.5, 0.0};
  double wav[2] = {10.0, 20.0}, pos[2] = {0.25, 0.0};
  IDL_LONG ndim = 2;
  void *frame[5];

  /* Half of row 0 moves down to row 1. */
  check(slitkit_rectify(dim, val, org, shift) == 1 && val[0] == 2.0 && val[1] == 2.0,
        "slitkit_rectify: the half-row shift does not give (2, 2)");

  /* Row 0 samples a quarter of the way to row 1; row 1 copies the last row. */
  check(slitkit_invert_arc(dim, val, wav, pos) == 1 && val[0] == 12.5 && val[1] == 20.0,
        "slitkit_invert_arc: sampling does not give (12.5, 20)");

  /* The same frame by hand: slot 0 is never read, val accumulates. */
  val[0] = 1.0;
  val[1] = 1.0;
  frame[0] = &ndim;
  frame[1] = dim;
  frame[2] = val;
  frame[3] = org;
  frame[4] = shift;
  check(rectify(5, frame) == 1 && val[0] == 3.0 && val[1] == 3.0,
        "rectify through the argument vector does not accumulate (3, 3)");
}

static void rebinning_and_smoothing(void) {
  /* Two pixels, 1..2 and 2..3, each half inside the bin 1.5..2.5. */
  IDL_LONG dim[3] = {2, 1, 0}, gdpix[2] = {0, 1};
  double wvl[2] = {1.0, 2.0}, wvh[2] = {2.0, 3.0}, bwv[2] = {1.5, 2.5}, var[2] = {1.0, 1.0};
  float fx[2] = {2.0f, 4.0f}, nwfx[1] = {0.0f};
  double nwvar[1] = {0.0};
  /* Two samples symmetric about the pixel: equal weights, the mean flux. */
  double wave[1] = {5000.0}, subwv[2] = {4999.5, 5000.5}, dwv[1] = {1.0};
  float subfx[2] = {2.0f, 4.0f}, smooth[1] = {0.0f};

  check(slitkit_rebin2dspec(dim, gdpix, wvl, wvh, bwv, fx, var, nwfx, nwvar) == 1 && nwfx[0] == 3.0f &&
            nwvar[0] == 1.0,
        "slitkit_rebin2dspec: the bin does not hold flux 3 and variance 1");

  check(slitkit_vk_gsmooth(1, 2, wave, subwv, dwv, subfx, smooth, 2.0f) == 1 && smooth[0] == 3.0f,
        "slitkit_vk_gsmooth: the symmetric pair does not smooth to 3");
}

/* One trial, wavelength = pixel: arc lines at 10 and 20, model lines at
 * 11, 22 and 50 cost 0.25, 1 and 225 (two average pixels as the unit); the
 * largest goes, (0.25 + 1) / 2 remains. */
static void wavelength_search(void) {
  IDL_LONG nguess[3] = {1, 1, 1};
  double guess[8] = {0.0, 1.0, 1.0, 2.0, 0.0, 1.0, 0.0, 0.0};
  double center[2] = {10.0, 20.0}, model[3] = {11.0, 22.0, 50.0};
  float chi[1] = {-1.0f};

  check(slitkit_arclincorr(chi, nguess, 4, guess, 2, center, 3, model, 100) == 1 && chi[0] == 0.625f,
        "slitkit_arclincorr: the trial does not score 0.625");
}

int main(void) {
  statistics();
  resampling();
  rebinning_and_smoothing();
  wavelength_search();
  if (failures == 0) printf("every entry point answered through the public header\n");
  return failures != 0;
}
