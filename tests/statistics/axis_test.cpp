// The column scheme shared by the three statistics routines: which elements
// form a column, in which order, and where its result goes, for every axis
// of arrays of 1 to 4 dimensions; empty and rejected shapes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
float value_at(IDL_LONG off) {
  return static_cast<float>((off * 7919) % 1009) + 0.25f * static_cast<float>(off % 4);
}

const std::vector<Dims> kShapes = {
    {5}, {1}, {3, 4}, {1, 5}, {4, 1}, {4, 3, 5}, {2, 1, 3}, {1, 6, 1}, {2, 3, 2, 3}, {3, 1, 2, 2}, {1, 2, 1, 4},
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

// The inputs are only read: array, variances, weights, scales and the shape
// keep their bytes, also through clipping passes and deep columns.
TEST(AxisColumns, InputsAreOnlyRead) {
  const Dims dims = {3, 150, 2};
  const IDL_LONG total = 900;
  std::vector<float> array(total), var(total), weight(150), scale(150);
  for (IDL_LONG k = 0; k < total; k++) {
    array[k] = k % 17 == 0 ? 1e4f : value_at(k);
    var[k] = k % 5 == 0 ? 0.0f : 1.0f + 0.5f * static_cast<float>(k % 3);
  }
  for (IDL_LONG m = 0; m < 150; m++) {
    weight[m] = 1.0f + static_cast<float>(m % 4);
    scale[m] = 2.0f - static_cast<float>(m % 3);
  }
  const std::vector<float> array0 = array, var0 = var, weight0 = weight, scale0 = scale;
  std::vector<float> medarr(6), finvar(6);
  std::vector<unsigned char> mask(total, 0);
  const ClipParams p{3, 3, 10, 1, 0};
  stats::call_sigclip(dims, 2, array, p, medarr);
  stats::call_sigmask(dims, 2, array, p, medarr, mask);
  stats::call_sclipwgt(dims, 2, array, var, 3.0f, medarr, finvar, weight, scale);
  EXPECT_EQ(std::memcmp(array.data(), array0.data(), total * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(var.data(), var0.data(), total * sizeof(float)), 0);
  EXPECT_EQ(weight, weight0);
  EXPECT_EQ(scale, scale0);
  EXPECT_EQ(dims, (Dims{3, 150, 2}));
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
  clip.scalar(c.ndim)
      .array(dimvec)
      .array(array)
      .scalar(c.dim)
      .scalar(p.sigrejlo)
      .scalar(p.sigrejhi)
      .scalar(p.maxiter)
      .scalar(p.gain)
      .scalar(p.rn)
      .array(medarr2);
  host::call("arrmedsigclip", clip);
  host::Frame msk;
  msk.scalar(c.ndim)
      .array(dimvec)
      .array(array)
      .scalar(c.dim)
      .scalar(p.sigrejlo)
      .scalar(p.sigrejhi)
      .scalar(p.maxiter)
      .scalar(p.gain)
      .scalar(p.rn)
      .array(medarr3)
      .array(mask);
  host::call("arrmedsigmask", msk);
  host::Frame wgt;
  wgt.scalar(c.ndim)
      .array(dimvec)
      .array(array)
      .array(var)
      .scalar(c.dim)
      .scalar(3.0f)
      .array(medarr)
      .array(finvar)
      .array(weight)
      .array(scale);
  host::call("arrmedsclipwgt", wgt);

  EXPECT_EQ(medarr, before);
  EXPECT_EQ(finvar, before);
  EXPECT_EQ(medarr2, before);
  EXPECT_EQ(medarr3, before);
  EXPECT_EQ(mask, mask_before);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AxisNothingWritten,
                         testing::Values(
                             // No column: nothing to write, scratch still taken and given back.
                             ShapeCase{"zero dimension before the axis", 3, {0, 3, 2}, 2},
                             ShapeCase{"zero dimension after the axis", 3, {3, 2, 0}, 2},
                             ShapeCase{"zero last dimension, axis 1", 4, {4, 3, 2, 0}, 1},
                             ShapeCase{"zero first dimension, last axis", 3, {0, 5, 3}, 3},
                             ShapeCase{"zero before, huge product after", 4, {0, 3, 65536, 65536}, 2},
                             // Refused shapes.
                             ShapeCase{"ndim 0", 0, {}, 1}, ShapeCase{"ndim -1", -1, {}, 1},
                             ShapeCase{"dim 0", 2, {2, 3}, 0}, ShapeCase{"dim -1", 2, {2, 3}, -1},
                             ShapeCase{"dim ndim + 1", 2, {2, 3}, 3},
                             ShapeCase{"dim far beyond ndim", 1, {2}, 1000},
                             ShapeCase{"negative dimension before the axis", 3, {-2, 3, 4}, 2},
                             ShapeCase{"negative dimension after the axis", 3, {2, 3, -4}, 2},
                             ShapeCase{"two negative dimensions multiply to a positive count", 3, {-2, -3, 4}, 3},
                             ShapeCase{"negative before, zero after", 3, {-2, 3, 0}, 2},
                             ShapeCase{"output beyond 32-bit offsets", 3, {65536, 65536, 2}, 3},
                             ShapeCase{"input beyond 32-bit offsets", 3, {32768, 65536, 2}, 2}));

// ---- scratch the heap refuses ---------------------------------------------

// Calls one routine on a shape without columns (nlo 0) whose axis holds
// `nmid` values, so that the only memory it asks for is its scratch of nmid
// elements. With "limit" the child's address space is first capped at what
// it has plus 256 MiB, so that a scratch of gigabytes is refused whatever
// the machine's overcommit policy. Exit 0 means the call returned.
HOST_CHILD_CASE(statistics_scratch) {
  if (args.at(0) == "limit") {
    long vm_kb = 0;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %ld kB", &vm_kb) == 1) break;
      std::fclose(f);
    }
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(vm_kb) * 1024 + (256ul << 20);
    if (vm_kb <= 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
  }
  const std::string routine = args.at(1);
  const IDL_LONG nmid = std::stoi(args.at(2));
  const Dims dims = {0, nmid, 1};
  std::vector<float> array(1), var(1), weight(1), scale(1), medarr(1), finvar(1);
  std::vector<unsigned char> mask(1);
  const ClipParams p{3, 3, 10, 1, 0};
  if (routine == "arrmedsigclip") stats::call_sigclip(dims, 2, array, p, medarr);
  if (routine == "arrmedsigmask") stats::call_sigmask(dims, 2, array, p, medarr, mask);
  if (routine == "arrmedsclipwgt") stats::call_sclipwgt(dims, 2, array, var, 3.0f, medarr, finvar, weight, scale);
  _exit(0);
}

TEST(AxisScratch, RefusedScratchEndsTheProcessSilently) {
  for (const char *routine : {"arrmedsigclip", "arrmedsigmask", "arrmedsclipwgt"}) {
    // 2^30 elements: 4 GiB of floats, 1 GiB of mask bytes; each routine
    // also takes a float vector of that length.
    host::ChildResult r = host::run_child("statistics_scratch", {"limit", routine, "1073741824"});
    EXPECT_TRUE(r.exited) << routine << ": signal " << r.signal;
    EXPECT_EQ(r.status, 1) << routine;
    EXPECT_EQ(r.out, "") << routine;
    EXPECT_EQ(r.err, "") << routine;
    // The same limit leaves room for a small axis: the call returns.
    r = host::run_child("statistics_scratch", {"limit", routine, "1000"});
    EXPECT_TRUE(r.exited) << routine;
    EXPECT_EQ(r.status, 0) << routine;
  }
}

}  // namespace
