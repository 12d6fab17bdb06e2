// Random smoothing problems for checking the library's vk_gsmooth against
// the literal reference, bit for bit (randomised tests and fuzz target).
// Samples are placed at and an ulp or two around the window bounds of the
// output pixels, so the strict 7-sigma test is probed on both sides.
#ifndef SLITKIT_TEST_VK_GSMOOTH_EQUIVALENCE_H
#define SLITKIT_TEST_VK_GSMOOTH_EQUIVALENCE_H

#include <limits>
#include <string>
#include <vector>

#include "../equivalence/draw.h"

namespace equivalence {

struct VkGsmoothCase {
  IDL_LONG npix = 0, nsub = 0;
  std::vector<double> wave, subwv, dwv;
  std::vector<float> subfx;
  std::vector<float> fx;  // as passed in (left alone when npix <= 0)
  float fwhm = 2.5f;

  bool samples_sorted() const {
    for (IDL_LONG j = 0; j < nsub; j++) {
      if (subwv[j] != subwv[j]) return false;
      if (j > 0 && !(subwv[j - 1] <= subwv[j])) return false;
    }
    return true;
  }

  static VkGsmoothCase draw(Draw &d, int scale = 1) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    VkGsmoothCase c;
    c.npix = d.one_in(16) ? d.range(-1, 0) : d.range(1, 12) * scale;
    const int nsamp = d.one_in(16) ? 0 : d.range(1, 40) * scale;
    c.nsub = d.one_in(20) ? -d.range(0, 1) : nsamp;

    switch (d.below(10)) {
      case 0:
        c.fwhm = static_cast<float>(d.special());
        break;
      case 1:
        c.fwhm = d.raw_float();
        break;
      default:
        c.fwhm = static_cast<float>(d.between(0.2, 6.0));
        break;
    }
    const double lo = d.one_in(4) ? -d.between(0.0, 5.0) : d.between(0.0, 100.0);
    const double span = d.between(0.5, 40.0);
    const IDL_LONG np = c.npix > 0 ? c.npix : 1;
    for (IDL_LONG i = 0; i < np; i++) {
      double w;
      switch (d.below(12)) {
        case 0:
          w = d.special();
          break;
        case 1:
          w = 0.25 * d.range(-4, 40);
          break;
        default:
          w = lo + span * d.unit();
          break;
      }
      c.wave.push_back(w);
      double step;
      switch (d.below(12)) {
        case 0:
          step = d.special();
          break;
        case 1:
          step = 0.0;
          break;
        case 2:
          step = -d.between(0.0, 1.0);
          break;
        default:
          step = d.between(0.01, 1.5);
          break;
      }
      c.dwv.push_back(step);
    }
    if (d.one_in(3)) sort_ascending(c.wave);
    // Sample pool: the pixels' window bounds (computed as the routine does),
    // the pixels themselves, their neighbourhood, and specials.
    for (int j = 0; j < nsamp; j++) {
      const IDL_LONG i = d.below(static_cast<std::uint32_t>(np));
      const double sigma = (static_cast<double>(c.fwhm) / 2.3548) * c.dwv[i];
      const double window = sigma * 7.0;
      double s;
      switch (d.below(12)) {
        case 0:
        case 1:
          s = d.nudge(c.wave[i] + window);
          break;
        case 2:
        case 3:
          s = d.nudge(c.wave[i] - window);
          break;
        case 4:
          s = c.wave[i];
          break;
        case 5:
          s = d.special();
          break;
        case 6:
          s = j > 0 ? c.subwv[j - 1] : 0.0;
          break;  // ties
        default:
          s = c.wave[i] + (d.unit() - 0.5) * 4.0 * window;
          break;
      }
      if (s != s) s = 0.0;  // NaN only where put on purpose below
      if (s == 0.0 && d.one_in(2)) s = -0.0;
      c.subwv.push_back(s);
      c.subfx.push_back(d.flux());
    }
    sort_ascending(c.subwv);
    switch (d.below(10)) {
      case 0:
        if (!c.subwv.empty()) c.subwv[d.below(static_cast<std::uint32_t>(c.subwv.size()))] = nan;
        break;
      case 1:
        unsort(d, c.subwv);
        break;
      case 2:
        if (!c.subwv.empty()) c.subwv.back() = inf;
        break;
      default:
        break;
    }
    if (c.subwv.empty()) {  // keep the pointers valid
      c.subwv.push_back(0.0);
      c.subfx.push_back(0.0f);
    }
    c.fx.assign(static_cast<std::size_t>(np), 12345.0f);
    return c;
  }

  void run(EntryPoint fn, std::vector<float> &out) const {
    out = fx;
    IDL_LONG n = npix, ns = nsub;
    float w = fwhm;
    void *argv[8] = {&n,
                     &ns,
                     const_cast<double *>(wave.data()),
                     const_cast<double *>(subwv.data()),
                     const_cast<double *>(dwv.data()),
                     const_cast<float *>(subfx.data()),
                     out.data(),
                     &w};
    fn(8, argv);
  }

  std::string compare(EntryPoint library, EntryPoint literal) const {
    std::vector<float> a, b;
    run(library, a);
    run(literal, b);
    return first_difference("fx", a, b);
  }
};

}  // namespace equivalence

#endif
