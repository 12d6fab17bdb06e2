// Random trial grids for checking the library's arclincorr against the
// literal reference, bit for bit (randomised tests and fuzz target). Model
// lines are placed on predicted arc lines, halfway between two of them (tied
// distances), on span ends, and at specials.
#ifndef SLITKIT_TEST_ARCLINCORR_EQUIVALENCE_H
#define SLITKIT_TEST_ARCLINCORR_EQUIVALENCE_H

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../equivalence/draw.h"

namespace equivalence {

// Builds one random arclincorr problem and compares the scores that two entry points give for it.
// draw settles the grid and coefficients first, then the arc centres, and the model lines last,
// because trial and predict compute their positions from all of these. compare then calls run once
// per entry point, each time on a fresh copy of the fill pattern. nlin and nmod are kept apart
// from the vector sizes: they can be 0 or -1 while the drawn vectors hold at least one element.
struct ArclincorrCase {
  IDL_LONG nguess[3] = {0, 0, 0};
  IDL_LONG szguess = 4, nlin = 0, nmod = 0, npix = 0;
  double guess[10] = {0};
  std::vector<double> center, model, weight;
  std::vector<float> all_chi;  // as passed in: a NaN pattern that no score has

  // Looks only at the first nmod lines, so a count of 0 or -1 passes. Equal neighbours pass too,
  // while a NaN fails even as the first line.
  bool model_sorted() const {
    for (IDL_LONG l = 0; l < nmod; l++) {
      if (model[l] != model[l]) return false;
      if (l > 0 && !(model[l - 1] <= model[l])) return false;
    }
    return true;
  }

  // The trial value of axis `a` at index n, as the routine forms it.
  double trial(int a, IDL_LONG n) const {
    // Multiplies before dividing, as the reference does, to get the same last bits. Bounds 0 and 4
    // with a count of 4 give 0, 1, 2, 3; the second bound is not reached.
    return (static_cast<double>(n) * (guess[2 * a + 1] - guess[2 * a])) / static_cast<double>(nguess[a]) +
           guess[2 * a];
  }
  // Adds the terms in the reference's order, so that a model line placed here can lie at distance
  // exactly zero from an arc line.
  double predict(double zro, double dlmb, double nonl, double c) const {
    const double c2 = c * c, c3 = c2 * c, c4 = c3 * c;
    double lam = ((zro + dlmb * c) + nonl * c2) + guess[6] * c3;
    if (szguess > 4) lam = lam + guess[8] * c4;
    return lam;
  }

  static ArclincorrCase draw(Draw &d, int scale = 1) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ArclincorrCase c;
    for (int a = 0; a < 3; a++)
      c.nguess[a] = d.one_in(20) ? d.range(-1, 0) : d.range(1, 4) + (d.one_in(8) ? 4 : 0);
    c.szguess = d.pick(std::vector<IDL_LONG>{4, 4, 5, 5, 3, 6});
    c.npix = d.one_in(12) ? d.range(-3, 0) : d.one_in(4) ? 2048 : d.range(1, 100);
    // Length used for scaling; 50 replaces a zero or negative npix so that the divisions below
    // stay finite.
    const double np = c.npix > 0 ? c.npix : 50.0;
    const double zro = d.between(-20.0, 500.0), dlmb = d.between(-3.0, 3.0);
    // A change of at most a fifth of dlmb keeps the sign of the linear coefficient the same along
    // its axis.
    const double dz = d.between(-5.0, 5.0), dd = d.between(-0.2, 0.2) * dlmb;
    c.guess[0] = zro;
    c.guess[1] = zro + dz;
    c.guess[2] = dlmb;
    c.guess[3] = dlmb + dd;
    // Dividing by np keeps the quadratic term at the far end no larger than the linear one, |dlmb|
    // * np.
    c.guess[4] = d.one_in(3) ? 0.0 : d.between(-1.0, 1.0) * std::fabs(dlmb) / np;
    c.guess[5] = c.guess[4] + d.between(-1.0, 1.0) * std::fabs(dlmb) / np;
    c.guess[6] = d.one_in(2) ? 0.0 : d.between(-1.0, 1.0) * std::fabs(dlmb) / (np * np);
    c.guess[7] = nan;  // never read
    c.guess[8] = d.one_in(2) ? 0.0 : d.between(-1.0, 1.0) * std::fabs(dlmb) / (np * np * np);
    c.guess[9] = nan;  // never read
    if (d.one_in(16)) c.guess[d.below(9)] = d.special();

    const int nl = d.one_in(12) ? 0 : d.range(1, 30) * scale;
    c.nlin = d.one_in(20) ? -1 : nl;
    for (int l = 0; l < nl; l++) {
      double x;
      switch (d.below(12)) {
        case 0:
          x = d.special();
          break;
        case 1:
          x = l > 0 ? c.center[l - 1] : 0.0;
          break;  // repeated centre
        default:
          x = d.between(-0.05, 1.05) * np;
          break;
      }
      c.center.push_back(x);
    }
    if (d.one_in(2)) sort_ascending(c.center);
    // The picks for model lines below need at least one centre. nlin is already 0 or -1 here, so
    // this one is not counted as an arc line.
    if (c.center.empty()) c.center.push_back(0.0);

    const int nm = d.one_in(12) ? 0 : d.range(1, 40) * scale;
    c.nmod = d.one_in(20) ? -1 : nm;
    const IDL_LONG n0 = c.nguess[0] > 0 ? c.nguess[0] : 1, n1 = c.nguess[1] > 0 ? c.nguess[1] : 1,
                   n2 = c.nguess[2] > 0 ? c.nguess[2] : 1;
    for (int m = 0; m < nm; m++) {
      const double z = c.trial(0, d.below(n0)), l1 = c.trial(1, d.below(n1)), l2 = c.trial(2, d.below(n2));
      const double a = c.center[d.below(static_cast<std::uint32_t>(c.center.size()))];
      const double b = c.center[d.below(static_cast<std::uint32_t>(c.center.size()))];
      double x;
      switch (d.below(12)) {
        case 0:
        case 1:
          x = d.nudge(c.predict(z, l1, l2, a));
          break;  // on a line
        case 2:
        case 3:
          // Predictions at 1 and 5 give 3, which is 2 away from both. If a and b are the same
          // centre, the line falls on the prediction instead.
          x = 0.5 * (c.predict(z, l1, l2, a) + c.predict(z, l1, l2, b));
          break;  // tie
        case 4:
          x = z;
          break;  // span end
        case 5:
          x = c.predict(z, l1, l2, static_cast<double>(c.npix));
          break;  // span end
        case 6:
          x = d.special();
          break;
        case 7:
          x = m > 0 ? c.model[m - 1] : 0.0;
          break;
        default:
          x = c.predict(z, l1, l2, d.between(-0.1, 1.1) * np);
          break;
      }
      // An axis count of 0 makes trial compute 0 / 0, and that NaN would otherwise reach the sort.
      if (x != x) x = 1.0;  // NaN only where put on purpose below
      // Both zeros compare equal, so changing the sign leaves the sorted order valid.
      if (x == 0.0 && d.one_in(2)) x = -0.0;
      c.model.push_back(x);
    }
    // Sorting has to come before the switch, which may put a NaN into the list or unsort it.
    sort_ascending(c.model);
    switch (d.below(10)) {
      case 0:
        if (!c.model.empty()) c.model[d.below(static_cast<std::uint32_t>(c.model.size()))] = nan;
        break;
      case 1:
        unsort(d, c.model);
        break;
      default:
        break;
    }
    if (c.model.empty()) c.model.push_back(0.0);
    c.weight.assign(c.model.size(), 1.0);

    // With an empty axis one element remains, and it should come back still holding the fill
    // pattern.
    std::size_t ntrial = 1;
    if (c.nguess[0] > 0 && c.nguess[1] > 0 && c.nguess[2] > 0)
      ntrial = static_cast<std::size_t>(c.nguess[0]) * c.nguess[1] * c.nguess[2];
    const std::uint32_t pattern = 0x7fa5a5a5u;
    float fill;
    std::memcpy(&fill, &pattern, sizeof fill);
    c.all_chi.assign(ntrial, fill);
    return c;
  }

  // Counts and coefficients are copied, so a write by fn cannot leak into the next run. center,
  // model and weight are passed directly and must not be written.
  void run(EntryPoint fn, std::vector<float> &out) const {
    out = all_chi;
    IDL_LONG ndim = 3, sz = szguess, nl = nlin, nm = nmod, np = npix;
    IDL_LONG ng[3] = {nguess[0], nguess[1], nguess[2]};
    double g[10];
    std::memcpy(g, guess, sizeof g);
    std::vector<IDL_LONG> all_nsub(out.size(), -7);
    void *argv[12] = {&ndim,
                      out.data(),
                      all_nsub.data(),
                      ng,
                      &sz,
                      g,
                      &nl,
                      const_cast<double *>(center.data()),
                      &nm,
                      const_cast<double *>(model.data()),
                      const_cast<double *>(weight.data()),
                      &np};
    fn(12, argv);
  }

  std::string compare(EntryPoint library, EntryPoint literal) const {
    std::vector<float> a, b;
    run(library, a);
    run(literal, b);
    return first_difference("all_chi", a, b);
  }
};

}  // namespace equivalence

#endif
