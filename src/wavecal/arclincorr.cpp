#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/export.h"
#include "base/scratch.h"
#include "resampling/bsearch.h"
#include "slitkit.h"

namespace {

// The arc lines' centres with their powers (computed once per call).
struct Lines {
  double *c, *c2, *c3, *c4;  // c4 only with the quartic term
  IDL_LONG n;
  bool quartic;
};

// One trial: its searched coefficients and the fixed ones.
struct Coefs {
  double zro, dlmb, nonl, c3, c4;
};

// Predicted wavelength of arc line l, in the one grouping every path uses.
inline double predict(const Lines &ln, IDL_LONG l, const Coefs &k) {
  double lam = ((k.zro + k.dlmb * ln.c[l]) + k.nonl * ln.c2[l]) + k.c3 * ln.c3[l];
  if (ln.quartic) lam = lam + k.c4 * ln.c4[l];
  return lam;
}

// ---- the terms of one trial -------------------------------------------------
//
// A trial's terms are summed over the model lines strictly inside its span,
// in model order, each the squared distance to the nearest predicted arc
// line in units of two average pixels. Two ways to the same sums: a scan of
// everything, and, for model lines in non-decreasing order, a merge of the
// model lines in the span with the sorted predictions.

struct Sums {
  double chisq = 0.0, mxchi = 0.0;
  IDL_LONG nsub = 0;
};

// Literal: every model line is tested against the span, and every predicted
// arc line against every model line in it. A NaN separation never replaces
// the running minimum, which starts at 9999.
struct ScanTerms {
  Lines lines;  // centres in the caller's order
  const double *model;
  IDL_LONG nmod;
  double *lambda;  // nlin: predictions
  double *subwv;   // nmod: the model lines in the span

  Sums trial(const Coefs &k, double mnwv, double mxwv, double avdlmb) {
    for (IDL_LONG l = 0; l < lines.n; l++) lambda[l] = predict(lines, l, k);
    IDL_LONG nsub = 0;
    for (IDL_LONG l = 0; l < nmod; l++) {
      if (mnwv < model[l] && model[l] < mxwv) subwv[nsub++] = model[l];
    }
    Sums t;
    for (IDL_LONG s = 0; s < nsub; s++) {
      double mnsep = 9999.0;
      for (IDL_LONG m = 0; m < lines.n; m++) {
        const double sep = std::fabs(lambda[m] - subwv[s]);
        if (sep < mnsep) mnsep = sep;
      }
      const double term = ((mnsep * mnsep) / (avdlmb * avdlmb)) * 0.25;
      if (term > t.mxchi) t.mxchi = term;
      t.chisq = t.chisq + term;
    }
    t.nsub = nsub;
    return t;
  }
};

// Two doubles operated on element by element (SSE2 on x86-64).
typedef double Pair __attribute__((vector_size(16)));

// Model lines in non-decreasing order (no NaN):
// - the lines strictly inside the span are one run [a, b): a is the first
//   with mnwv < model, b the first with !(model < mxwv), the scan's own
//   comparisons (a NaN bound makes the run empty, as in the scan), bisected
//   from the previous trial's run;
// - the predictions, NaN dropped (a NaN separation never counts), are kept
//   sorted. For a model line x, fl(lambda - x) never decreases as lambda
//   grows (rounding is monotone), so among the predictions below x the
//   nearest in rounded distance is the last one, and among those at or
//   above x the first: the two neighbours of x's insertion point. The
//   smaller of their separations, against 9999 with the same strict test,
//   is the scan's minimum (a minimum of the same values; fabs gives no -0 to
//   tell apart). The model lines run upward, so the insertion point only
//   moves on.
// - the terms are rounded exactly as in the scan and summed in model order.
// The arc lines themselves are kept in the order of the last trial's
// predictions, so a prediction is computed straight into its sorted place;
// a trial whose predictions come out of order re-sorts the lines with them.
struct SortedTerms {
  Lines lines;  // centres reordered as the predictions sort
  const double *model;
  IDL_LONG nmod;
  double *sorted;  // nlin + 2: -inf, the predictions (NaN last), +inf after the last non-NaN
  long long a_hint = 0, b_hint = 0;

  // Insertion sort of the predictions, NaN last, moving each line's centre
  // and powers along; about nlin steps when little has changed.
  void sort_lines(double *pred) {
    auto before = [](double u, double v) { return u < v || (u == u && v != v); };
    for (IDL_LONG x = 1; x < lines.n; x++) {
      const double key = pred[x];
      if (!before(key, pred[x - 1])) continue;
      const double c = lines.c[x], c2 = lines.c2[x], c3 = lines.c3[x];
      const double c4 = lines.quartic ? lines.c4[x] : 0.0;
      IDL_LONG y = x;
      while (y > 0 && before(key, pred[y - 1])) {
        pred[y] = pred[y - 1];
        lines.c[y] = lines.c[y - 1];
        lines.c2[y] = lines.c2[y - 1];
        lines.c3[y] = lines.c3[y - 1];
        if (lines.quartic) lines.c4[y] = lines.c4[y - 1];
        y--;
      }
      pred[y] = key;
      lines.c[y] = c;
      lines.c2[y] = c2;
      lines.c3[y] = c3;
      if (lines.quartic) lines.c4[y] = c4;
    }
  }

  Sums trial(const Coefs &k, double mnwv, double mxwv, double avdlmb) {
    // Predictions, sorted; sentinels -inf and +inf around the non-NaN ones
    // bound the walk (their separation from a finite x is inf, never below
    // 9999).
    double *pred = sorted + 1;
    const IDL_LONG n = lines.n;
    for (IDL_LONG x = 0; x < n; x++) pred[x] = predict(lines, x, k);
    for (IDL_LONG x = 1; x < n; x++) {
      if (!(pred[x - 1] <= pred[x])) {
        sort_lines(pred);
        break;
      }
    }
    IDL_LONG nvalid = n > 0 ? n : 0;
    while (nvalid > 0 && pred[nvalid - 1] != pred[nvalid - 1]) nvalid--;
    sorted[0] = -HUGE_VAL;
    sorted[nvalid + 1] = HUGE_VAL;

    const double *m = model;
    const long long a = slitkit::first_true(0, nmod, a_hint, [&](long long l) { return mnwv < m[l]; });
    const long long b = slitkit::first_true(0, nmod, b_hint, [&](long long l) { return !(m[l] < mxwv); });
    a_hint = a;
    b_hint = b;
    const long long nsub = b > a ? b - a : 0;

    // For each model line in the span, in model order: the nearer of the
    // neighbours of its insertion point p (the first sorted entry >= x; a
    // model line in the span is finite, so the +inf sentinel stops the
    // search), picked without a branch, then its term. Two lines at a time,
    // so their divisions run as one element-wise IEEE operation, each
    // element rounded exactly as the scan rounds it; the sums stay in model
    // order.
    IDL_LONG p = 1;
    auto nearest = [&](long long l) {
      const double x = model[l];
      while (sorted[p] < x) p++;
      const double below = std::fabs(sorted[p - 1] - x);
      const double above = std::fabs(sorted[p] - x);
      double mnsep = 9999.0;
      mnsep = below < mnsep ? below : mnsep;
      mnsep = above < mnsep ? above : mnsep;
      return mnsep;
    };
    const double avd2 = avdlmb * avdlmb;
    const Pair avd2s = {avd2, avd2}, quarter = {0.25, 0.25};
    Sums t;
    long long l = a;
    for (; l + 2 <= b; l += 2) {
      const double first = nearest(l);
      const double second = nearest(l + 1);
      const Pair sep = {first, second};
      const Pair sq = sep * sep;
      const Pair ratio = sq / avd2s;
      const Pair term = ratio * quarter;
      if (term[0] > t.mxchi) t.mxchi = term[0];
      t.chisq = t.chisq + term[0];
      if (term[1] > t.mxchi) t.mxchi = term[1];
      t.chisq = t.chisq + term[1];
    }
    for (; l < b; l++) {
      const double mnsep = nearest(l);
      const double term = ((mnsep * mnsep) / avd2) * 0.25;
      if (term > t.mxchi) t.mxchi = term;
      t.chisq = t.chisq + term;
    }
    t.nsub = static_cast<IDL_LONG>(nsub);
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

// Walks the trial grid (zero point outermost, quadratic innermost) and
// stores every trial's score; `terms` supplies the sums.
template <class Terms>
void score_grid(float *all_chi, const IDL_LONG *nguess, const double *guess, bool quartic, IDL_LONG npix,
                Terms &terms) {
  const IDL_LONG n0 = nguess[0];
  const IDL_LONG n1 = nguess[1];
  const IDL_LONG n2 = nguess[2];
  const double fnpix = static_cast<double>(npix);
  const double fnpix2 = fnpix * fnpix;
  const double fnpix3 = fnpix2 * fnpix;
  const double fnpix4 = fnpix3 * fnpix;

  for (IDL_LONG i = 0; i < n0; i++) {
    const double zro = (static_cast<double>(i) * (guess[1] - guess[0])) / static_cast<double>(n0) + guess[0];
    for (IDL_LONG j = 0; j < n1; j++) {
      const double dlmb = (static_cast<double>(j) * (guess[3] - guess[2])) / static_cast<double>(n1) + guess[2];
      for (IDL_LONG k = 0; k < n2; k++) {
        const double nonl = (static_cast<double>(k) * (guess[5] - guess[4])) / static_cast<double>(n2) + guess[4];
        const double c3 = guess[6];
        const double c4 = quartic ? guess[8] : 0.0;

        const double t1 = zro;
        double t2 = ((zro + dlmb * fnpix) + nonl * fnpix2) + c3 * fnpix3;
        if (quartic) t2 = t2 + c4 * fnpix4;
        double mnwv = t1, mxwv = t2;
        if (t1 > t2) {
          mnwv = t2;
          mxwv = t1;
        }
        const double avdlmb = (mxwv - mnwv) / fnpix;

        const Sums t = terms.trial(Coefs{zro, dlmb, nonl, c3, c4}, mnwv, mxwv, avdlmb);
        const double score = (t.chisq - t.mxchi) / static_cast<double>(t.nsub - 1);
        const float stored = static_cast<float>(score);
        all_chi[i + n0 * j + n0 * n1 * k] = stored;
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
//     line for every trial; both give the same scores. Scratch, once per
//     call: cent2, cent3, [cent4] (nlin doubles each), then for the merge a
//     reorderable copy of the centres (nlin) and the sorted predictions
//     (nlin + 2), for the scan lambda (nlin) and subwv (nmod).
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

  // One block of doubles: cent2, cent3, [cent4] (nlin each), then for the
  // scan lambda (nlin) and subwv (nmod), for the merge a copy of the centres
  // to reorder (nlin) and the sorted predictions (nlin + 2).
  const long long nl = nlin > 0 ? nlin : 0;
  const long long nm = nmod > 0 ? nmod : 0;
  const long long npow = quartic ? 3 : 2;
  const long long nrest = sorted_model ? nl + (nl + 2) : nl + nm;
  double *scratch = slitkit::scratch_or_exit<double>(npow * nl + nrest, "allocation failure in arclincorr()");
  double *cent2 = scratch;
  double *cent3 = cent2 + nl;
  double *cent4 = quartic ? cent3 + nl : nullptr;
  double *rest = scratch + npow * nl;

  for (IDL_LONG l = 0; l < nlin; l++) {
    const double c = center[l];
    cent2[l] = c * c;
    cent3[l] = cent2[l] * c;
    if (quartic) cent4[l] = cent3[l] * c;
  }
  // Both give the same scores; the model list decides once per call which
  // one may be used.
  if (sorted_model) {
    double *centres = rest;
    for (IDL_LONG l = 0; l < nlin; l++) centres[l] = center[l];
    SortedTerms terms{Lines{centres, cent2, cent3, cent4, nlin, quartic}, model, nmod, centres + nl};
    score_grid(all_chi, nguess, guess, quartic, npix, terms);
  } else {
    // The scan only reads the centres (the merge reorders its own copy).
    ScanTerms terms{Lines{const_cast<double *>(center), cent2, cent3, cent4, nlin, quartic}, model, nmod, rest,
                    rest + nl};
    score_grid(all_chi, nguess, guess, quartic, npix, terms);
  }

  std::free(scratch);
  return 1;
}
