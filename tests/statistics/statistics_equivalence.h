// Random stacks for checking the library's statistics routines and median
// against the step-by-step references, bit for bit: the randomised tests
// (a seeded source) and the fuzz targets (the fuzzer's bytes) draw them the
// same way. Columns come in kinds that reach every path: noise with
// outliers, ties, constants, signed zeros, special values (NaN, infinities,
// beyond 1e30, tiny), the column on which the plain narrowing repeats,
// near-equal values, values next to 1e30, raw bit patterns.
#ifndef SLITKIT_TEST_STATISTICS_EQUIVALENCE_H
#define SLITKIT_TEST_STATISTICS_EQUIVALENCE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../equivalence/draw.h"
#include "stats.h"

namespace equivalence {

// Draw as the column generator's source of choices.
struct DrawSource {
  Draw &d;
  int pick(int n) { return static_cast<int>(d.below(static_cast<std::uint32_t>(n))); }
  double uniform() { return d.unit(); }
  std::uint32_t raw() { return static_cast<std::uint32_t>(d.bits(4)); }
};

template <class R>
float draw_normal(R &r, float mean, float sd) {
  double u1 = r.uniform();
  if (u1 < 1e-12) u1 = 1e-12;
  const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * r.uniform());
  return static_cast<float>(mean + sd * z);
}

template <class R>
float draw_special(R &r) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float v[] = {nan,       inf,       -inf,   2e30f,   -2e30f,   1e30f,     -1e30f,
                     -0.0f,     0.0f,      1e-40f, -1e-40f, 0x1p-90f, -0x1p-90f, std::nextafter(0x1p-90f, 0.0f),
                     0x1p-100f, -0x1p-149f};
  return v[r.pick(static_cast<int>(sizeof v / sizeof v[0]))];
}

template <class R>
std::vector<float> draw_column(R &r, std::int32_t n) {
  std::vector<float> c(static_cast<std::size_t>(n > 0 ? n : 0));
  const float inf = std::numeric_limits<float>::infinity();
  const int kind = r.pick(11);
  const float level = kind % 2 ? 1000.0f : draw_normal(r, 0.0f, 50.0f);
  switch (kind) {
    case 0:
    case 1:  // noise around a level, a few outliers
      for (float &x : c) {
        x = draw_normal(r, level, 25.0f);
        if (r.uniform() < 0.05) x += 500.0f + 20000.0f * static_cast<float>(r.uniform());
      }
      break;
    case 2:  // heavy ties on a few small integers, +0 among them
      for (float &x : c) x = static_cast<float>(r.pick(5) - 2);
      break;
    case 3: {  // constant column
      const float v = r.pick(4) == 0 ? draw_special(r) : draw_normal(r, level, 10.0f);
      for (float &x : c) x = v;
      break;
    }
    case 4:  // -0 and +0 among ties, or -0 only
      for (float &x : c) x = r.pick(3) == 0 ? static_cast<float>(r.pick(3) - 1) : (r.pick(2) ? -0.0f : 0.0f);
      if (r.pick(3) == 0)
        for (float &x : c) x = -0.0f;
      break;
    case 5:  // noise with special values sprinkled in
      for (float &x : c) x = r.pick(6) == 0 ? draw_special(r) : draw_normal(r, level, 5.0f);
      break;
    case 6:  // the column on which the plain narrowing repeats
      c = stats::repeating_column(n > 0 ? n : 0);
      if (r.pick(2))
        for (float &x : c) x = x * 3.0f;
      break;
    case 7:  // magnitudes around the bound of the exact sort, and +0
      for (float &x : c) {
        const float t[] = {0x1p-90f, 0x1p-89f, -0x1p-90f, 0.0f, 0x1.8p-90f, std::nextafter(0x1p-90f, 0.0f)};
        x = t[r.pick(r.pick(8) == 0 ? 6 : 5)];
      }
      break;
    case 8:  // near-equal values a few float steps apart
      for (float &x : c) {
        float v = 0.1f;
        for (int k = r.pick(4); k > 0; k--) v = std::nextafter(v, 1.0f);
        x = v;
      }
      break;
    case 9:  // values next to 1e30, either sign
      for (float &x : c) {
        x = 1e30f;
        for (int k = r.pick(4); k > 0; k--) x = std::nextafter(x, r.pick(3) ? 0.0f : inf);
        if (r.pick(2)) x = -x;
      }
      break;
    default:  // raw bit patterns
      for (float &x : c) {
        const std::uint32_t b = r.raw();
        std::memcpy(&x, &b, sizeof x);
      }
      break;
  }
  return c;
}

// A shape of 1 to 3 dimensions with a few columns of depth nmid (at least
// min_nmid; exactly `depth` when that is given), collapsed along dim. Deep
// columns are drawn around the depths where the sort changes form: 256 (a
// table of steps, then runs of rows), the powers of two where the runs of
// rows merge, and past 1024.
template <class R>
void draw_shape(R &r, int scale, std::int32_t min_nmid, stats::Dims *dims, std::int32_t *dim,
                std::int32_t depth = 0) {
  const std::int32_t deep[] = {257, 300, 384, 511, 512, 513, 768, 1023, 1024, 1025, 1500};
  const int ndeep = static_cast<int>(sizeof deep / sizeof deep[0]);
  const int depth_kind = r.pick(10);
  std::int32_t nmid;
  if (depth_kind < 5) nmid = 1 + r.pick(20);
  else if (depth_kind < 8) nmid = 60 + r.pick(10);
  else if (depth_kind < 9) nmid = r.pick(3) ? 250 + r.pick(12) : deep[r.pick(ndeep)];
  else nmid = 1 + r.pick(100 * scale);
  if (r.pick(20) == 0) nmid = -1 + r.pick(2);  // an empty axis
  if (nmid < min_nmid) nmid = min_nmid;
  if (depth > 0) nmid = depth;
  const int ndim = 1 + r.pick(3);
  *dim = 1 + r.pick(ndim);
  dims->assign(static_cast<std::size_t>(ndim), 1);
  for (int i = 0; i < ndim; i++)
    (*dims)[i] = i + 1 == *dim ? nmid : r.pick(nmid > 100 ? 5 : 21) + (r.pick(30) ? 1 : 0);
}

template <class R>
stats::ClipParams draw_clip_params(R &r) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float sig[] = {3.0f, 3.0f, 1.0f, 0.5f, 2.5f, 0.0f, 1e30f, -1.0f, nan};
  const std::int32_t iters[] = {10, 10, 1, 2, 3, 0, -1, 50};
  const float gains[] = {1.0f, 1.5f, 1.5f, 0.0f, -1.0f, nan, 1e-3f};
  const float rns[] = {0.0f, 1.0f, 4.0f, 100.0f};
  const float lo = sig[r.pick(9)];
  const float hi = r.pick(3) ? lo : sig[r.pick(9)];
  return stats::ClipParams{lo, hi, iters[r.pick(8)], gains[r.pick(7)], rns[r.pick(4)]};
}

// The counts of a shape: elements of the input (0 for an empty axis) and
// of the output.
inline std::size_t stack_inputs(const stats::Dims &dims, std::int32_t dim) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < dims.size(); i++) {
    if (dims[i] <= 0) return 0;
    n *= static_cast<std::size_t>(dims[i]);
  }
  (void)dim;
  return n;
}
inline std::size_t stack_outputs(const stats::Dims &dims, std::int32_t dim) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < dims.size(); i++)
    if (static_cast<std::int32_t>(i) != dim - 1) n *= static_cast<std::size_t>(dims[i]);
  return n;
}

// Fills a stack column by column, each of its own kind.
template <class R>
std::vector<float> draw_stack(R &r, const stats::Dims &dims, std::int32_t dim) {
  std::size_t nlo = 1, nhi = 1;
  for (std::int32_t i = 0; i < dim - 1; i++) nlo *= static_cast<std::size_t>(dims[i]);
  for (std::size_t i = dim; i < dims.size(); i++) nhi *= static_cast<std::size_t>(dims[i]);
  const std::int32_t nmid = dims[dim - 1];
  std::vector<float> a(stack_inputs(dims, dim));
  if (a.empty()) return a;
  for (std::size_t ilo = 0; ilo < nlo; ilo++)
    for (std::size_t ihi = 0; ihi < nhi; ihi++) {
      const std::vector<float> c = draw_column(r, nmid);
      for (std::int32_t imid = 0; imid < nmid; imid++) a[ilo + imid * nlo + ihi * nlo * nmid] = c[imid];
    }
  return a;
}

// Mask bytes: mostly good, some 1, 255 and other bytes, at a density from
// nothing masked to nearly everything.
template <class R>
std::vector<unsigned char> draw_mask(R &r, std::size_t n) {
  const double density = r.pick(4) == 0 ? 0.0 : r.uniform() * (r.pick(3) ? 0.3 : 1.0);
  std::vector<unsigned char> mask(n);
  for (unsigned char &m : mask) {
    if (r.uniform() >= density) continue;
    const unsigned char bytes[] = {1, 255, 2, 128};
    m = bytes[r.pick(4)];
  }
  return mask;
}

struct StackCase {
  stats::Dims dims;
  std::int32_t dim = 1;
  std::vector<float> array;
  std::size_t nout = 0;

  void draw_stack_of(DrawSource &r, int scale, std::int32_t min_nmid, std::int32_t depth) {
    draw_shape(r, scale, min_nmid, &dims, &dim, depth);
    array = draw_stack(r, dims, dim);
    if (array.empty()) array.resize(1);
    nout = stack_outputs(dims, dim);
  }
};

struct SigclipCase : StackCase {
  stats::ClipParams p{};

  // depth > 0: columns of exactly that depth.
  static SigclipCase draw(Draw &d, int scale, std::int32_t depth = 0) {
    DrawSource r{d};
    SigclipCase c;
    c.draw_stack_of(r, scale, 1, depth);  // an empty axis ends the process here
    c.p = draw_clip_params(r);
    return c;
  }
  void run(EntryPoint f, std::vector<float> &medarr) const {
    std::int32_t ndim = static_cast<std::int32_t>(dims.size()), dim_ = dim;
    stats::ClipParams q = p;
    medarr.assign(nout ? nout : 1, -7.0f);
    void *argv[10] = {&ndim,
                      const_cast<std::int32_t *>(dims.data()),
                      const_cast<float *>(array.data()),
                      &dim_,
                      &q.sigrejlo,
                      &q.sigrejhi,
                      &q.maxiter,
                      &q.gain,
                      &q.rn,
                      medarr.data()};
    f(10, argv);
  }
  std::string compare(EntryPoint library, EntryPoint literal) const {
    std::vector<float> a, b;
    run(library, a);
    run(literal, b);
    return first_difference("medarr", a, b);
  }
};

struct SigmaskCase : StackCase {
  stats::ClipParams p{};
  std::vector<unsigned char> mask;

  // depth > 0: columns of exactly that depth.
  static SigmaskCase draw(Draw &d, int scale, std::int32_t depth = 0) {
    DrawSource r{d};
    SigmaskCase c;
    c.draw_stack_of(r, scale, -1, depth);
    c.p = draw_clip_params(r);
    c.mask = draw_mask(r, c.array.size());
    return c;
  }
  void run(EntryPoint f, std::vector<float> &medarr, std::vector<unsigned char> &m) const {
    std::int32_t ndim = static_cast<std::int32_t>(dims.size()), dim_ = dim;
    stats::ClipParams q = p;
    medarr.assign(nout ? nout : 1, -7.0f);
    m = mask;
    void *argv[11] = {&ndim,
                      const_cast<std::int32_t *>(dims.data()),
                      const_cast<float *>(array.data()),
                      &dim_,
                      &q.sigrejlo,
                      &q.sigrejhi,
                      &q.maxiter,
                      &q.gain,
                      &q.rn,
                      medarr.data(),
                      m.data()};
    f(11, argv);
  }
  std::string compare(EntryPoint library, EntryPoint literal) const {
    std::vector<float> a, b;
    std::vector<unsigned char> ma, mb;
    run(library, a, ma);
    run(literal, b, mb);
    std::string diff = first_difference("medarr", a, b);
    if (diff.empty()) diff = first_difference("mask", ma, mb);
    return diff;
  }
};

struct SclipwgtCase : StackCase {
  std::vector<float> var, weight, scale;
  float sigrej = 3.0f;

  // depth > 0: columns of exactly that depth.
  static SclipwgtCase draw(Draw &d, int size_scale, std::int32_t depth = 0) {
    DrawSource r{d};
    SclipwgtCase c;
    c.draw_stack_of(r, size_scale, -1, depth);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    c.var.resize(c.array.size());
    const int var_kind = r.pick(4);
    for (std::size_t i = 0; i < c.var.size(); i++) {
      float v = std::fabs(c.array[i]) / 1.5f + 7.0f;
      if (!(v > 0.0f) || std::isinf(v)) v = 1.0f;
      if (var_kind > 0 && r.pick(var_kind == 3 ? 2 : 8) == 0) {
        const float bad[] = {0.0f, -1.0f, nan, -0.0f, 1e-30f, inf};
        v = bad[r.pick(6)];
      }
      c.var[i] = v;
    }
    const std::size_t nmid = c.dims[c.dim - 1] > 0 ? static_cast<std::size_t>(c.dims[c.dim - 1]) : 1;
    c.weight.resize(nmid);
    c.scale.resize(nmid);
    const int wk = r.pick(4), sk = r.pick(4);
    for (std::size_t i = 0; i < nmid; i++) {
      c.weight[i] = wk == 0   ? 1.0f
                    : wk == 1 ? 0.0f
                    : wk == 2 ? static_cast<float>(r.pick(3)) - 0.5f
                              : 0.5f + static_cast<float>(r.uniform());
      c.scale[i] = sk == 0   ? 1.0f
                   : sk == 1 ? (r.pick(2) ? -1.0f : 1.0f)
                   : sk == 2 ? 2.0f
                             : static_cast<float>(r.uniform() * 3 - 0.5);
    }
    const float sigrejs[] = {3.0f, 1.0f, 0.0f, 1e30f, -1.0f, nan};
    c.sigrej = sigrejs[r.pick(6)];
    return c;
  }
  void run(EntryPoint f, std::vector<float> &medarr, std::vector<float> &finvar) const {
    std::int32_t ndim = static_cast<std::int32_t>(dims.size()), dim_ = dim;
    float s = sigrej;
    medarr.assign(nout ? nout : 1, -7.0f);
    finvar.assign(nout ? nout : 1, -7.0f);
    void *argv[10] = {&ndim,
                      const_cast<std::int32_t *>(dims.data()),
                      const_cast<float *>(array.data()),
                      const_cast<float *>(var.data()),
                      &dim_,
                      &s,
                      medarr.data(),
                      finvar.data(),
                      const_cast<float *>(weight.data()),
                      const_cast<float *>(scale.data())};
    f(10, argv);
  }
  std::string compare(EntryPoint library, EntryPoint literal) const {
    std::vector<float> a, b, va, vb;
    run(library, a, va);
    run(literal, b, vb);
    std::string diff = first_difference("medarr", a, b);
    if (diff.empty()) diff = first_difference("finvar", va, vb);
    return diff;
  }
};

// One vector, sometimes two kinds mixed, of a size around the selection's
// thresholds.
struct MedianCase {
  std::vector<float> v;
  using MedianFn = float (*)(IDL_LONG, const float *);

  static MedianCase draw(Draw &d, int scale) {
    DrawSource r{d};
    const std::int32_t sizes[] = {1, 2, 3, 4, 5, 15, 16, 63, 64, 65, 66, 127, 128, 129, 200, 256, 1000, 1001};
    const std::int32_t n = r.pick(3) ? sizes[r.pick(18)] : 1 + r.pick(300 * scale);
    MedianCase c;
    c.v = draw_column(r, n);
    if (r.pick(4) == 0) {
      const std::vector<float> w = draw_column(r, n);
      for (std::size_t i = 0; i < c.v.size(); i++)
        if (r.pick(8) == 0) c.v[i] = w[i];
    }
    return c;
  }
  std::string compare(MedianFn library, MedianFn literal) const {
    const std::vector<float> before(v);
    const std::vector<float> a{library(static_cast<IDL_LONG>(v.size()), v.data())};
    const std::vector<float> b{literal(static_cast<IDL_LONG>(v.size()), v.data())};
    std::string diff = first_difference("median", a, b);
    if (diff.empty()) diff = first_difference("vector after the call", v, before);
    return diff;
  }
};

}  // namespace equivalence

#endif
