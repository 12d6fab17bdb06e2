#include <cmath>
#include <cstdlib>

#include "export.h"
#include "scratch.h"
#include "slitkit.h"

// arclincorr: score a grid of polynomial wavelength solutions against a list
// of known line wavelengths. For every trial (zero point, linear, quadratic
// coefficient; cubic and optional quartic fixed) the measured arc lines are
// given wavelengths, the model lines strictly inside the trial's span of the
// detector are taken, and each is charged the squared distance to its
// nearest predicted arc line in units of two average pixels. The score is
// the mean of those terms after dropping one largest; smaller is better.
//
// Given:
//   argv[0]  ndim     IDL_LONG          not read
//   argv[2]  all_nsub IDL_LONG[]        neither read nor written
//   argv[3]  nguess   IDL_LONG[3]       trial counts: zero point, linear,
//                                       quadratic coefficient
//   argv[4]  szguess  IDL_LONG          coefficient pairs in guess; > 4 adds
//                                       the quartic term
//   argv[5]  guess    double[8 or 10]   [0,1] zero point bounds, [2,3] linear,
//                                       [4,5] quadratic, [6] cubic (always
//                                       read), [8] quartic (read only when
//                                       szguess > 4); [7], [9] not read
//   argv[6]  nlin     IDL_LONG          number of arc lines
//   argv[7]  center   double[nlin]      arc-line centres, pixels
//   argv[8]  nmod     IDL_LONG          number of model lines
//   argv[9]  model    double[nmod]      model-line wavelengths
//   argv[10] weight   double[nmod]      not used
//   argv[11] npix     IDL_LONG          detector spans x = 0 .. npix
// Returned:
//   argv[1]  all_chi  float[n0*n1*n2]   score of trial (i, j, k) at
//                                       i + n0*j + n0*n1*k (zero point fastest)
// Notes:
//   - Trial values: (i*(b - a))/n + a per axis, in double, the second bound b
//     never reached. Wavelength at x: ((zro + dlmb*x) + nonl*x^2) + c3*x^3,
//     then + c4*x^4; the span runs from zro to the value at x = npix, sorted.
//     A model line is taken only when strictly inside it.
//   - Each term is ((mnsep*mnsep)/(avdlmb*avdlmb))*0.25 with avdlmb the span
//     width over npix and mnsep capped at 9999; the score
//     (chisq - mxchi)/(nsub - 1) is rounded once to float. No model line in
//     the span gives -0, exactly one gives NaN.
//   - Every model line inside a trial's span is charged, matched or not: a
//     list with many lines the arc does not show pulls the lowest score away
//     from the true solution. Pass the lines the arc is expected to show.
//   - Any count <= 0 in nguess: all_chi is not written. Scratch is taken once
//     per call; if the heap refuses it, the process ends through koerror.
//   - Nothing is validated; all_chi must not overlap the inputs.
SK_EXPORT IDL_LONG arclincorr(int argc, void *argv[]) {
  (void)argc;
  float *all_chi = static_cast<float *>(argv[1]);
  const IDL_LONG *nguess = static_cast<const IDL_LONG *>(argv[3]);
  const IDL_LONG szguess = *static_cast<const IDL_LONG *>(argv[4]);
  const double *guess = static_cast<const double *>(argv[5]);
  const IDL_LONG nlin = *static_cast<const IDL_LONG *>(argv[6]);
  const double *center = static_cast<const double *>(argv[7]);
  const IDL_LONG nmod = *static_cast<const IDL_LONG *>(argv[8]);
  const double *model = static_cast<const double *>(argv[9]);
  const IDL_LONG npix = *static_cast<const IDL_LONG *>(argv[11]);

  const bool quartic = szguess > 4;

  // One block: cent2, cent3, [cent4], lambda (nlin each), subwv (nmod).
  const long long nl = nlin > 0 ? nlin : 0;
  const long long nm = nmod > 0 ? nmod : 0;
  const long long nvec = quartic ? 4 : 3;
  double *scratch = slitkit::scratch_or_exit<double>(nvec * nl + nm, "allocation failure in arclincorr()");
  double *cent2 = scratch;
  double *cent3 = cent2 + nl;
  double *cent4 = quartic ? cent3 + nl : nullptr;
  double *lambda = cent3 + (quartic ? 2 : 1) * nl;
  double *subwv = lambda + nl;

  for (IDL_LONG l = 0; l < nlin; l++) {
    const double c = center[l];
    cent2[l] = c * c;
    cent3[l] = cent2[l] * c;
    if (quartic) cent4[l] = cent3[l] * c;
  }

  const double fnpix = static_cast<double>(npix);
  const double fnpix2 = fnpix * fnpix;
  const double fnpix3 = fnpix2 * fnpix;
  const double fnpix4 = fnpix3 * fnpix;

  const IDL_LONG n0 = nguess[0];
  const IDL_LONG n1 = nguess[1];
  const IDL_LONG n2 = nguess[2];

  for (IDL_LONG i = 0; i < n0; i++) {
    const double zro = (static_cast<double>(i) * (guess[1] - guess[0])) / static_cast<double>(n0) + guess[0];
    for (IDL_LONG j = 0; j < n1; j++) {
      const double dlmb = (static_cast<double>(j) * (guess[3] - guess[2])) / static_cast<double>(n1) + guess[2];
      for (IDL_LONG k = 0; k < n2; k++) {
        const double nonl = (static_cast<double>(k) * (guess[5] - guess[4])) / static_cast<double>(n2) + guess[4];
        const double c3 = guess[6];
        const double c4 = quartic ? guess[8] : 0.0;

        for (IDL_LONG l = 0; l < nlin; l++) {
          double lam = ((zro + dlmb * center[l]) + nonl * cent2[l]) + c3 * cent3[l];
          if (quartic) lam = lam + c4 * cent4[l];
          lambda[l] = lam;
        }

        const double t1 = zro;
        double t2 = ((zro + dlmb * fnpix) + nonl * fnpix2) + c3 * fnpix3;
        if (quartic) t2 = t2 + c4 * fnpix4;
        double mnwv = t1, mxwv = t2;
        if (t1 > t2) {
          mnwv = t2;
          mxwv = t1;
        }

        IDL_LONG nsub = 0;
        for (IDL_LONG l = 0; l < nmod; l++) {
          if (mnwv < model[l] && model[l] < mxwv) subwv[nsub++] = model[l];
        }

        const double avdlmb = (mxwv - mnwv) / fnpix;
        double chisq = 0.0, mxchi = 0.0;
        for (IDL_LONG s = 0; s < nsub; s++) {
          double mnsep = 9999.0;
          for (IDL_LONG m = 0; m < nlin; m++) {
            const double sep = std::fabs(lambda[m] - subwv[s]);
            if (sep < mnsep) mnsep = sep;
          }
          const double term = ((mnsep * mnsep) / (avdlmb * avdlmb)) * 0.25;
          if (term > mxchi) mxchi = term;
          chisq = chisq + term;
        }

        const double score = (chisq - mxchi) / static_cast<double>(nsub - 1);
        const float stored = static_cast<float>(score);
        all_chi[i + n0 * j + n0 * n1 * k] = stored;
      }
    }
  }

  std::free(scratch);
  return 1;
}
