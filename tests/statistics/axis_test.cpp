// The column scheme shared by the three statistics routines: which elements
// form a column, in which order, and where its result goes, for every axis
// of arrays of 1 to 4 dimensions; empty and rejected shapes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "stats.h"

namespace {

using stats::ClipParams;
using stats::Dims;

// A column as an independent reference sees it: the input offsets of its
// elements along the axis (from per-dimension strides, not from folded
// counts) and the offset of its result in the array with that axis removed.
struct Column {
  IDL_LONG out;
  std::vector<IDL_LONG> in;
};

std::vector<Column> columns_of(const Dims &dims, IDL_LONG dim) {
  const std::size_t ndim = dims.size(), axis = static_cast<std::size_t>(dim - 1);
  std::vector<IDL_LONG> stride(ndim), ostride(ndim, 0);
  IDL_LONG s = 1, os = 1;
  for (std::size_t k = 0; k < ndim; k++) {
    stride[k] = s;
    s *= dims[k];
    if (k != axis) {
      ostride[k] = os;
      os *= dims[k];
    }
  }
  std::vector<Column> cols;
  if (os == 0) return cols;
  std::vector<IDL_LONG> idx(ndim, 0);
  for (;;) {
    Column c{0, {}};
    IDL_LONG base = 0;
    for (std::size_t k = 0; k < ndim; k++) {
      c.out += idx[k] * ostride[k];
      base += idx[k] * stride[k];
    }
    for (IDL_LONG m = 0; m < dims[axis]; m++) c.in.push_back(base + m * stride[axis]);
    cols.push_back(c);
    // Next index of the reduced shape, first dimension fastest.
    std::size_t k = 0;
    for (; k < ndim; k++) {
      if (k == axis) continue;
      if (++idx[k] < dims[k]) break;
      idx[k] = 0;
    }
    if (k == ndim) break;
  }
  return cols;
}

IDL_LONG count_of(const Dims &dims) {
  IDL_LONG n = 1;
  for (IDL_LONG d : dims) n *= d;
  return n;
}

// Distinct-looking values that are exact in float and not ordered by offset.
float value_at(IDL_LONG off) { return static_cast<float>((off * 7919) % 1009) + 0.25f * static_cast<float>(off % 4); }

const std::vector<Dims> kShapes = {
    {5},          {1},          {3, 4},       {1, 5},       {4, 1},       {4, 3, 5},
    {2, 1, 3},    {1, 6, 1},    {2, 3, 2, 3}, {3, 1, 2, 2}, {1, 2, 1, 4},
};

// arrmedsclipwgt with a weight of 1 at one position p of the axis and 0
// elsewhere returns exactly the element at p of each column: this pins down
// the gather (base, stride, order along the axis), the lookup of weights by
// position, and the output offset, for every axis of every shape.
TEST(AxisColumns, EveryElementReachesItsOutputInAxisOrder) {
  for (const Dims &dims : kShapes) {
    for (IDL_LONG dim = 1; dim <= static_cast<IDL_LONG>(dims.size()); dim++) {
      const IDL_LONG nmid = dims[dim - 1];
      const IDL_LONG total = count_of(dims), nout = total / nmid;
      std::vector<float> array(total), var(total, 1.0f), scale(nmid, 1.0f);
      for (IDL_LONG k = 0; k < total; k++) array[k] = value_at(k);
      const std::vector<Column> cols = columns_of(dims, dim);
      ASSERT_EQ(static_cast<IDL_LONG>(cols.size()), nout);
      for (IDL_LONG p = 0; p < nmid; p++) {
        std::vector<float> weight(nmid, 0.0f), medarr(nout, -999.0f), finvar(nout, -999.0f);
        weight[p] = 1.0f;
        stats::call_sclipwgt(dims, dim, array, var, 1e30f, medarr, finvar, weight, scale);
        for (const Column &c : cols) {
          EXPECT_EQ(medarr[c.out], array[c.in[p]]) << "shape " << testing::PrintToString(dims) << " dim " << dim
                                                   << " position " << p << " output " << c.out;
          EXPECT_EQ(finvar[c.out], 1.0f);
        }
      }
    }
  }
}

// The two medians see the same columns and write the same offsets.
TEST(AxisColumns, MediansOfEveryAxis) {
  const ClipParams plain{3, 3, 0, 1, 0};  // maxiter 0: the median of the column
  for (const Dims &dims : kShapes) {
    for (IDL_LONG dim = 1; dim <= static_cast<IDL_LONG>(dims.size()); dim++) {
      const IDL_LONG total = count_of(dims), nout = total / dims[dim - 1];
      std::vector<float> array(total);
      for (IDL_LONG k = 0; k < total; k++) array[k] = value_at(k);
      std::vector<unsigned char> mask(total, 0);
      std::vector<float> clip(nout, -999.0f), masked(nout, -999.0f);
      stats::call_sigclip(dims, dim, array, plain, clip);
      stats::call_sigmask(dims, dim, array, plain, masked, mask);
      for (const Column &c : columns_of(dims, dim)) {
        std::vector<float> v;
        for (IDL_LONG off : c.in) v.push_back(array[off]);
        const float want = stats::reference_median(v);
        EXPECT_TRUE(stats::same_float(clip[c.out], want)) << testing::PrintToString(dims) << " dim " << dim;
        EXPECT_TRUE(stats::same_float(masked[c.out], want)) << testing::PrintToString(dims) << " dim " << dim;
      }
    }
  }
}

// The worked addressing example: shape (4, 3, 5) collapsed along axis 2 has
// nlo 4, nmid 3, nhi 5; element (1, 2, 3) lies at 45 and its output (1, 3) at
// 13, in an output of shape (4, 5).
TEST(AxisColumns, WorkedOffsets) {
  const Dims dims = {4, 3, 5};
  std::vector<float> array(60, 1.0f), var(60, 1.0f), weight = {0, 0, 1}, scale(3, 1.0f);
  array[45] = 77.0f;
  std::vector<float> medarr(20, -999.0f), finvar(20, -999.0f);
  stats::call_sclipwgt(dims, 2, array, var, 1e30f, medarr, finvar, weight, scale);
  for (IDL_LONG o = 0; o < 20; o++) EXPECT_EQ(medarr[o], o == 13 ? 77.0f : 1.0f) << o;
}

// Shapes with no column or that are refused: the routine returns 1 and
// writes nothing (medarr, finvar and mask keep their bytes). Sigclip does not
// end the process here: no median is taken.
struct ShapeCase {
  const char *what;
  IDL_LONG ndim;
  Dims dimvec;  // exactly ndim entries (the routine must not read more)
  IDL_LONG dim;
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.what; }

class AxisNothingWritten : public testing::TestWithParam<ShapeCase> {};

TEST_P(AxisNothingWritten, AllThreeRoutines) {
  const ShapeCase &c = GetParam();
  // Arrays of one element: a routine that reads them would read what no
  // column holds; ASan catches any read past them.
  std::vector<float> array(1, 5.0f), var(1, 1.0f), weight(1, 1.0f), scale(1, 1.0f);
  const std::vector<float> before(8, -7.0f);
  const std::vector<unsigned char> mask_before(8, 3);
  std::vector<float> medarr = before, finvar = before, medarr2 = before, medarr3 = before;
  std::vector<unsigned char> mask = mask_before;
  const IDL_LONG *dimvec = c.dimvec.empty() ? nullptr : c.dimvec.data();
  const ClipParams p{3, 3, 10, 1, 0};

  host::Frame clip;
  clip.scalar(c.ndim).array(dimvec).array(array).scalar(c.dim).scalar(p.sigrejlo).scalar(p.sigrejhi)
      .scalar(p.maxiter).scalar(p.gain).scalar(p.rn).array(medarr2);
  host::call("arrmedsigclip", clip);
  host::Frame msk;
  msk.scalar(c.ndim).array(dimvec).array(array).scalar(c.dim).scalar(p.sigrejlo).scalar(p.sigrejhi)
      .scalar(p.maxiter).scalar(p.gain).scalar(p.rn).array(medarr3).array(mask);
  host::call("arrmedsigmask", msk);
  host::Frame wgt;
  wgt.scalar(c.ndim).array(dimvec).array(array).array(var).scalar(c.dim).scalar(3.0f).array(medarr).array(finvar)
      .array(weight).array(scale);
  host::call("arrmedsclipwgt", wgt);

  EXPECT_EQ(medarr, before);
  EXPECT_EQ(finvar, before);
  EXPECT_EQ(medarr2, before);
  EXPECT_EQ(medarr3, before);
  EXPECT_EQ(mask, mask_before);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AxisNothingWritten,
    testing::Values(
        // No column: nothing to write, scratch still taken and given back.
        ShapeCase{"zero dimension before the axis", 3, {0, 3, 2}, 2},
        ShapeCase{"zero dimension after the axis", 3, {3, 2, 0}, 2},
        ShapeCase{"zero last dimension, axis 1", 4, {4, 3, 2, 0}, 1},
        ShapeCase{"zero first dimension, last axis", 3, {0, 5, 3}, 3},
        ShapeCase{"zero before, huge product after", 4, {0, 3, 65536, 65536}, 2},
        // Refused shapes.
        ShapeCase{"ndim 0", 0, {}, 1},
        ShapeCase{"ndim -1", -1, {}, 1},
        ShapeCase{"dim 0", 2, {2, 3}, 0},
        ShapeCase{"dim -1", 2, {2, 3}, -1},
        ShapeCase{"dim ndim + 1", 2, {2, 3}, 3},
        ShapeCase{"dim far beyond ndim", 1, {2}, 1000},
        ShapeCase{"negative dimension before the axis", 3, {-2, 3, 4}, 2},
        ShapeCase{"negative dimension after the axis", 3, {2, 3, -4}, 2},
        ShapeCase{"two negative dimensions multiply to a positive count", 3, {-2, -3, 4}, 3},
        ShapeCase{"negative before, zero after", 3, {-2, 3, 0}, 2},
        ShapeCase{"output beyond 32-bit offsets", 3, {65536, 65536, 2}, 3},
        ShapeCase{"input beyond 32-bit offsets", 3, {32768, 65536, 2}, 2}));

}  // namespace
