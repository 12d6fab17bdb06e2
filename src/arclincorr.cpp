#include <cmath>
#include <cstdlib>

#include "bsearch.h"
#include "export.h"
#include "scratch.h"
#include "slitkit.h"

namespace {

// ---- the terms of one trial -------------------------------------------------
//
// A trial has the predicted wavelength of every arc line (`lambda`, nlin of
// them) and its span (mnwv, mxwv, avdlmb). Its terms are summed over the
// model lines strictly inside the span, in model order, each charged the
// squared distance to the nearest predicted arc line. Two ways to get the
// same sums: a scan of everything, and, for model lines in non-decreasing
// order, a merge of the model lines in the span with the sorted predictions.

struct Sums {
  double chisq = 0.0, mxchi = 0.0;
  IDL_LONG nsub = 0;
};

// Adds one model line's term; the largest is kept for removal.
inline void add_term(Sums &t, double mnsep, double avdlmb) {
  const double term = ((mnsep * mnsep) / (avdlmb * avdlmb)) * 0.25;
  if (term > t.mxchi) t.mxchi = term;
  t.chisq = t.chisq + term;
  t.nsub++;
}

// Literal: every model line is tested against the span, and every predicted
// arc line against every model line in it. A NaN separation never replaces
// the running minimum, which starts at 9999.
struct ScanTerms {
  const double *model;
  IDL_LONG nmod, nlin;
  double *subwv;  // nmod: the model lines in the span

  void predictions_ready(const double *) {}

  Sums terms(const double *lambda, double mnwv, double mxwv, double avdlmb) {
    IDL_LONG nsub = 0;
    for (IDL_LONG l = 0; l < nmod; l++) {
      if (mnwv < model[l] && model[l] < mxwv) subwv[nsub++] = model[l];
    }
    Sums t;
    for (IDL_LONG s = 0; s < nsub; s++) {
      double mnsep = 9999.0;
      for (IDL_LONG m = 0; m < nlin; m++) {
        const double sep = std::fabs(lambda[m] - subwv[s]);
        if (sep < mnsep) mnsep = sep;
      }
      add_term(t, mnsep, avdlmb);
    }
    return t;
  }
};

// Model lines in non-decreasing order (no NaN):
// - the lines strictly inside the span are one run [a, b): a is the first
//   with model > mnwv, b the first with model >= mxwv (a NaN bound selects
//   nothing, as in the scan), bisected from the previous trial's run;
// - the predictions, NaN dropped (a NaN separation never counts), are sorted.
//   For a model line x, fl(lambda - x) never decreases as lambda grows
//   (rounding is monotone), so among the predictions below x the nearest in
//   rounded distance is the last one, and among those at or above x the
//   first: the two neighbours of x's insertion point. The smaller of their
//   separations, against 9999 with the same strict test, is the scan's
//   minimum (a minimum of the same values, and fabs gives no -0 to tell
//   apart). The model lines run upward, so the insertion point only moves
//   on.
// The sort starts from the previous trial's order, which the next trial
// nearly keeps, so it costs about nlin comparisons.
struct SortedTerms {
  const double *model;
  IDL_LONG nmod, nlin;
  IDL_LONG *order;   // nlin: prediction indices, sorted by value, NaN last
  double *sorted;    // nlin: the predictions in that order
  IDL_LONG nvalid = 0;
  long long a_hint = 0, b_hint = 0;

  void start() {
    for (IDL_LONG l = 0; l < nlin; l++) order[l] = l;
  }

  // Sorts order[] by lambda (insertion sort from the previous order).
  void predictions_ready(const double *lambda) {
    auto before = [](double u, double v) { return u < v || (u == u && v != v); };
    for (IDL_LONG x = 1; x < nlin; x++) {
      const IDL_LONG idx = order[x];
      const double key = lambda[idx];
      IDL_LONG y = x;
      while (y > 0 && before(key, lambda[order[y - 1]])) {
        order[y] = order[y - 1];
        y--;
      }
      order[y] = idx;
    }
    nvalid = 0;
    for (IDL_LONG x = 0; x < nlin; x++) {
      const double v = lambda[order[x]];
      sorted[x] = v;
      if (v == v) nvalid = x + 1;
    }
  }

  Sums terms(const double *, double mnwv, double mxwv, double avdlmb) {
    const double *m = model;
    const long long a = slitkit::first_true(0, nmod, a_hint, [&](long long l) { return m[l] > mnwv; });
    const long long b = slitkit::first_true(0, nmod, b_hint, [&](long long l) { return !(m[l] < mxwv); });
    a_hint = a;
    b_hint = b;
    Sums t;
    IDL_LONG p = 0;  // first sorted prediction >= x
    for (long long l = a; l < b; l++) {
      const double x = model[l];
      while (p < nvalid && sorted[p] < x) p++;
      double mnsep = 9999.0;
      if (p > 0) {
        const double sep = std::fabs(sorted[p - 1] - x);
        if (sep < mnsep) mnsep = sep;
      }
      if (p < nvalid) {
        const double sep = std::fabs(sorted[p] - x);
        if (sep < mnsep) mnsep = sep;
      }
      add_term(t, mnsep, avdlmb);
    }
    return t;
  }
};

// True when the model lines never decrease and hold no NaN.
bool model_non_decreasing(const double *model, IDL_LONG nmod) {
  if (nmod == 1) return model[0] == model[0];
  for (IDL_LONG l = 1; l < nmod; l++) {
    if (!(model[l - 1] <= model[l])) return false;
  }
  return true;
}

struct Grid {
  float *all_chi;
  const IDL_LONG *nguess;
  const double *guess;
  const double *center, *cent2, *cent3, *cent4;
  double *lambda;
  IDL_LONG nlin;
  bool quartic;
  double fnpix, fnpix2, fnpix3, fnpix4;
};

// Walks the trial grid (zero point outermost, quadratic innermost) and
// stores every trial's score; `terms` supplies the sums.
template <class Terms>
void score_grid(const Grid &g, Terms &terms) {
  const double *guess = g.guess;
  const IDL_LONG n0 = g.nguess[0];
  const IDL_LONG n1 = g.nguess[1];
  const IDL_LONG n2 = g.nguess[2];

  for (IDL_LONG i = 0; i < n0; i++) {
    const double zro = (static_cast<double>(i) * (guess[1] - guess[0])) / static_cast<double>(n0) + guess[0];
    for (IDL_LONG j = 0; j < n1; j++) {
      const double dlmb = (static_cast<double>(j) * (guess[3] - guess[2])) / static_cast<double>(n1) + guess[2];
      for (IDL_LONG k = 0; k < n2; k++) {
        const double nonl = (static_cast<double>(k) * (guess[5] - guess[4])) / static_cast<double>(n2) + guess[4];
        const double c3 = guess[6];
        const double c4 = g.quartic ? guess[8] : 0.0;

        for (IDL_LONG l = 0; l < g.nlin; l++) {
          double lam = ((zro + dlmb * g.center[l]) + nonl * g.cent2[l]) + c3 * g.cent3[l];
          if (g.quartic) lam = lam + c4 * g.cent4[l];
          g.lambda[l] = lam;
        }
        terms.predictions_ready(g.lambda);

        const double t1 = zro;
        double t2 = ((zro + dlmb * g.fnpix) + nonl * g.fnpix2) + c3 * g.fnpix3;
        if (g.quartic) t2 = t2 + c4 * g.fnpix4;
        double mnwv = t1, mxwv = t2;
        if (t1 > t2) {
          mnwv = t2;
          mxwv = t1;
        }

        const double avdlmb = (mxwv - mnwv) / g.fnpix;
        const Sums t = terms.terms(g.lambda, mnwv, mxwv, avdlmb);

        const double score = (t.chisq - t.mxchi) / static_cast<double>(t.nsub - 1);
        const float stored = static_cast<float>(score);
        g.all_chi[i + n0 * j + n0 * n1 * k] = stored;
      }
    }
  }
}

}  // namespace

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
//   - A model list in non-decreasing order (no NaN) is matched by bisection
//     and a merge with the sorted predictions, any other by scanning every
//     line for every trial; both give the same scores. Per call, scratch of
//     nlin doubles per vector (cent2, cent3, [cent4], lambda, and the sorted
//     predictions with their order) or of nmod doubles (subwv) for the scan.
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
  const bool sorted_model = model_non_decreasing(model, nmod);

  // One block: cent2, cent3, [cent4], lambda (nlin each), then subwv (nmod)
  // for the scan or the sorted predictions (nlin) for the merge, which also
  // takes their order (nlin).
  const long long nl = nlin > 0 ? nlin : 0;
  const long long nm = nmod > 0 ? nmod : 0;
  const long long nvec = quartic ? 4 : 3;
  double *scratch = slitkit::scratch_or_exit<double>(nvec * nl + (sorted_model ? nl : nm),
                                                     "allocation failure in arclincorr()");
  IDL_LONG *order = sorted_model ? slitkit::scratch_or_exit<IDL_LONG>(nl, "allocation failure in arclincorr()")
                                 : nullptr;
  double *cent2 = scratch;
  double *cent3 = cent2 + nl;
  double *cent4 = quartic ? cent3 + nl : nullptr;
  double *lambda = cent3 + (quartic ? 2 : 1) * nl;
  double *after = lambda + nl;  // subwv or the sorted predictions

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
  const Grid g{all_chi, nguess, guess, center, cent2, cent3, cent4, lambda, nlin, quartic,
               fnpix, fnpix2, fnpix3, fnpix4};

  // Both give the same scores; the model list decides once per call which
  // one may be used.
  if (sorted_model) {
    SortedTerms terms{model, nmod, nlin, order, after};
    terms.start();
    score_grid(g, terms);
  } else {
    ScanTerms terms{model, nmod, nlin, after};
    score_grid(g, terms);
  }

  std::free(order);
  std::free(scratch);
  return 1;
}
