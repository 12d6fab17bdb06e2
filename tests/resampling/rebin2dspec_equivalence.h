// Random rebinning problems for checking the library's rebin2dspec against
// the literal reference, bit for bit (randomised tests and fuzz target).
#ifndef SLITKIT_TEST_REBIN2DSPEC_EQUIVALENCE_H
#define SLITKIT_TEST_REBIN2DSPEC_EQUIVALENCE_H

#include <limits>
#include <string>
#include <vector>

#include "../equivalence/draw.h"

namespace equivalence {

// Holds one drawn problem: the inputs, the sizes and flag in dim, and the starting contents of the
// two outputs. compare() hands the same problem to two implementations through run(), which gives
// each its own copy of the outputs, so neither sees what the other added.
struct Rebin2dspecCase {
  IDL_LONG dim[3] = {0, 0, 0};
  std::vector<IDL_LONG> gdpix;
  std::vector<double> wvl, wvh, bwv, var;
  std::vector<float> fx;
  std::vector<float> nwfx;  // outputs as passed in
  std::vector<double> nwvar;

  // Whether the edges meet the bisection's premise (non-decreasing, no NaN).
  bool edges_sorted() const {
    for (IDL_LONG k = 0; k < dim[1]; k++) {
      // Written as a negated <= so that a NaN on either side fails; a plain > test would let it
      // through. With no bins the loop does not run and the result is true.
      if (!(bwv[k] <= bwv[k + 1])) return false;
    }
    return true;
  }

  // `scale` multiplies the typical sizes.
  static Rebin2dspecCase draw(Draw &d, int scale = 1) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Rebin2dspecCase c;

    // Bins.
    IDL_LONG nbin;
    switch (d.below(10)) {
      case 0:
        nbin = d.range(-2, 0);
        break;
      case 7:
      case 8:
        nbin = d.range(9, 60) * scale;
        break;
      case 9:
        nbin = d.range(61, 400) * scale;
        break;
      default:
        nbin = d.range(1, 8);
        break;
    }
    // Even without bins one edge is kept, so bwv[0], bwv[nedge - 1] and the draws that index bwv
    // below have an element to refer to.
    const IDL_LONG nedge = nbin > 0 ? nbin + 1 : 1;
    c.bwv.resize(nedge);
    // Edges on a coarse lattice (so pixel edges hit them exactly), through
    // zero now and then; some repeated, some nudged by an ulp.
    double e = d.one_in(3) ? -0.5 * d.range(0, 8) : d.between(-5.0, 50.0);
    const bool lattice = !d.one_in(4);
    for (IDL_LONG k = 0; k < nedge; k++) {
      c.bwv[k] = e;
      const unsigned step = d.below(12);
      if (step == 0) {
        // repeated edge: an empty bin
      } else if (step == 1) {
        e = d.nudge(std::nextafter(e, inf));
      } else {
        // Quarter steps are exact in binary, so from a start of -0.5 two steps of 0.25 land on
        // exactly 0.
        e += lattice ? 0.25 * d.range(1, 8) : d.between(1e-3, 3.0);
      }
      // -0.0 compares equal to 0.0, so the order of the edges holds while the bits differ.
      if (e == 0.0 && d.one_in(2)) e = -0.0;
    }
    switch (d.below(12)) {
      case 0:
        c.bwv[0] = -inf;
        break;
      case 1:
        c.bwv[nedge - 1] = inf;
        break;
      case 2:
        c.bwv[d.below(nedge)] = nan;
        break;  // no bisection
      case 3:
        unsort(d, c.bwv);
        break;  // no bisection
      case 4:
        c.bwv[d.below(nedge)] = d.special();
        break;
      default:
        break;
    }

    // Pixels: an offset table, listed (in order, shuffled, repeated, -1).
    const int noff = d.range(1, 20) * scale;
    // Taken after the edges were altered above, so either may be infinite or NaN; edge_value()
    // then falls back to -10 or 60 to keep its range finite.
    const double first = c.bwv[0], last = c.bwv[nedge - 1];
    auto edge_value = [&]() -> double {
      switch (d.below(10)) {
        case 0:
        case 1:
        case 2:
          return d.nudge(c.bwv[d.below(nedge)]);
        case 3: {
          const IDL_LONG k = d.below(nedge);
          // The last edge has no successor and is averaged with itself instead of reading past the
          // end.
          return 0.5 * (c.bwv[k] + c.bwv[k + 1 < nedge ? k + 1 : k]);
        }
        case 4:
          return d.special();
        default: {
          const double lo = std::isfinite(first) ? first : -10.0;
          const double hi = std::isfinite(last) ? last : 60.0;
          return d.between(lo - 2.0, hi + 2.0);
        }
      }
    };
    for (int k = 0; k < noff; k++) {
      // The k > 0 test comes first, so wvh[k - 1] is not read for the first pixel.
      double lo = (k > 0 && d.one_in(2)) ? c.wvh[k - 1] : edge_value();  // contiguous pixels
      double hi;
      switch (d.below(8)) {
        case 0:
          hi = lo;
          break;  // zero width
        case 1:
          hi = edge_value();
          break;  // anything, maybe below lo
        case 2:
          hi = lo - d.between(0.0, 2.0);
          break;  // reversed
        default:
          hi = lo + 0.25 * d.range(1, 12);
          break;
      }
      c.wvl.push_back(lo);
      c.wvh.push_back(hi);
      c.fx.push_back(d.flux());
      double v;
      // Of the values that are not positive, -1 is the marker and 0 and -2.5 are plain ones, which
      // in the reference add neither flux nor variance.
      switch (d.below(12)) {
        case 0:
          v = -1.0;
          break;
        case 1:
          v = 0.0;
          break;
        case 2:
          v = -2.5;
          break;
        case 3:
          v = d.special();
          break;
        default:
          v = d.between(0.0, 10.0);
          break;
      }
      c.var.push_back(v);
    }
    const int nentry = d.one_in(16) ? d.range(-1, 0) : d.range(1, 30) * scale;
    for (int k = 0; k < nentry; k++) {
      switch (d.below(10)) {
        case 0:
          c.gdpix.push_back(-1);
          break;
        case 1:
        case 2:
          c.gdpix.push_back(static_cast<IDL_LONG>(d.below(noff)));
          break;
        default:
          // Wraps round when there are more entries than pixels: with noff 3 the entries run 0, 1,
          // 2, 0, 1, so pixels repeat.
          c.gdpix.push_back(static_cast<IDL_LONG>(k % noff));
          break;
      }
    }
    if (c.gdpix.empty()) c.gdpix.push_back(-1);  // never read; keeps the pointer valid

    // Set from nentry, not gdpix.size(), because the padding entry above must not be counted.
    c.dim[0] = nentry;
    c.dim[1] = nbin;
    // The reference propagates markers for 1 alone; 0, 2 and -1 check that other flag values do
    // not.
    c.dim[2] = d.pick(std::vector<IDL_LONG>{1, 1, 0, 2, -1});

    const IDL_LONG nout = nbin > 0 ? nbin : 1;
    for (IDL_LONG k = 0; k < nout; k++) {
      switch (d.below(10)) {
        case 0:
          c.nwfx.push_back(d.flux());
          break;
        default:
          c.nwfx.push_back(0.0f);
          break;
      }
      switch (d.below(10)) {
        case 0:
          c.nwvar.push_back(-1.0);
          break;
        case 1:
          c.nwvar.push_back(d.special());
          break;
        case 2:
          c.nwvar.push_back(d.between(0.0, 5.0));
          break;
        default:
          c.nwvar.push_back(0.0);
          break;
      }
    }
    return c;
  }

  // The inputs are passed without copying, const cast away because argv holds void pointers; an fn
  // that wrote to them would change the problem for the next run.
  void run(EntryPoint fn, std::vector<float> &out_fx, std::vector<double> &out_var) const {
    out_fx = nwfx;
    out_var = nwvar;
    IDL_LONG ndim = 1;
    IDL_LONG d3[3] = {dim[0], dim[1], dim[2]};
    void *argv[10] = {&ndim,
                      d3,
                      const_cast<IDL_LONG *>(gdpix.data()),
                      const_cast<double *>(wvl.data()),
                      const_cast<double *>(wvh.data()),
                      const_cast<double *>(bwv.data()),
                      const_cast<float *>(fx.data()),
                      const_cast<double *>(var.data()),
                      out_fx.data(),
                      out_var.data()};
    fn(10, argv);
  }

  // "" when both give the same bits.
  std::string compare(EntryPoint library, EntryPoint literal) const {
    std::vector<float> f1, f2;
    std::vector<double> v1, v2;
    run(library, f1, v1);
    run(literal, f2, v2);
    std::string diff = first_difference("nwfx", f1, f2);
    if (diff.empty()) diff = first_difference("nwvar", v1, v2);
    return diff;
  }
};

}  // namespace equivalence

#endif
