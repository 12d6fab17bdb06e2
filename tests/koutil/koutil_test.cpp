// Unit-offset allocators and the error exit, through the exported symbols:
// block layouts, views, release at the spare element, and the silent exit
// when a block cannot be had.
#include <malloc.h>
#include <sys/resource.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"

namespace {

// Address arithmetic for handles that point outside their block.
template <class T>
std::uintptr_t addr(T *p) {
  // Goes through an integer because plain pointer arithmetic outside a block is undefined, and
  // handles with a nonzero lower bound lie there.
  return reinterpret_cast<std::uintptr_t>(p);
}

// Address of handle[i] without forming it by pointer arithmetic. A negative i works because the
// unsigned product wraps: for floats and i = -1 the sum adds 2^64 - 4, which is the same as
// subtracting 4.
template <class T>
T *elem(T *handle, long i) {
  return reinterpret_cast<T *>(addr(handle) + static_cast<std::uintptr_t>(i) * sizeof(T));
}

// The heap's record of the block that starts at p: under ASan the exact
// size requested (and a report when p is not the start of a block), in the
// plain build at least that size.
void expect_block(const void *p, std::size_t bytes, const std::string &what) {
  // The const_cast is needed only because malloc_usable_size takes a plain void pointer; the block
  // is not written here.
  const std::size_t usable = malloc_usable_size(const_cast<void *>(p));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(usable, bytes) << what;
#else
  // The heap may round a request up, so the plain build accepts a small surplus. For 67 floats,
  // 268 bytes, it takes 268 to 331.
  EXPECT_GE(usable, bytes) << what;
  EXPECT_LT(usable, bytes + 64) << what;
#endif
}

// Picks the checker and the exported pair in the switch below. The five vector kinds share
// check_vector and the three matrix kinds check_matrix, differing only in element type; the last
// three have a checker each.
enum class Kind { Vector, IVector, CVector, LVector, DVector, Matrix, DMatrix, IMatrix, Tensor, Convert, Sub };

// One allocation and what its layout must be. `bounds` are the allocator's
// arguments after the handle (for Sub: oldrl, oldrh, oldcl, oldch, newrl,
// newcl of a view into a float matrix over rows 1..4, columns 1..6). `spots`
// are worked elements: indices, then the element number they must be (in the
// data block counting the spare as 0; for Convert, the offset in the flat
// array; for Sub, the element number in the parent's data block).
struct Layout {
  // Label of the case, used in failure messages and as its printed form.
  const char *what;
  Kind kind;
  std::vector<long> bounds;
  // Each count includes the spare. Vectors, Convert and Sub have one block, matrices have row
  // pointers then data, and a tensor has its two pointer levels then data.
  std::vector<std::size_t> blocks;  // elements of each block, in order
  std::vector<std::vector<long>> spots;
};

// GoogleTest finds this overload by argument type and so prints the label instead of the raw bytes
// of the struct.
void PrintTo(const Layout &c, std::ostream *os) { *os << c.what; }

// Checks a one-block allocator: where the block starts, how long it is, that each element holds
// its own value, and that the matching release accepts the handle.
template <class T>
void check_vector(const Layout &c, T *(*alloc)(long, long), void (*release)(T *, long, long)) {
  const long nl = c.bounds[0], nh = c.bounds[1];
  T *v = alloc(nl, nh);
  ASSERT_NE(v, nullptr);
  // The block starts at the spare, one element below the lower bound. For 0..9 that is index -1,
  // so the handle itself lies one element into the block.
  const T *spare = elem(v, nl - 1);
  expect_block(spare, c.blocks.at(0) * sizeof(T), c.what);
  // Holds the table's own count to the bounds: 1..66 gives 66 - 1 + 2 = 67, and the empty 3..2
  // gives 2 - 3 + 2 = 1, the spare alone.
  EXPECT_EQ(c.blocks.at(0), static_cast<std::size_t>(nh - nl + 2));
  for (long i = nl; i <= nh; i++) *elem(v, i) = static_cast<T>(i - nl + 1);  // every element is usable
  // Reading back in a second pass, after all the writes, shows any two indices that share storage.
  for (long i = nl; i <= nh; i++) EXPECT_EQ(*elem(v, i), static_cast<T>(i - nl + 1));
  // Each spot is an index and its distance from the spare: for -5..5, index 5 is element 11.
  for (const auto &s : c.spots)
    EXPECT_EQ(addr(elem(v, s[0])), addr(elem(spare, s[1]))) << c.what << " [" << s[0] << "]";
  release(v, nl, 0);  // the upper bound is not read
}

// Checks a two-block allocator: a block of row pointers and one contiguous data block, each with
// its spare in front. At least one row is required, since the data block is found through the
// first row pointer.
template <class T>
void check_matrix(const Layout &c, T **(*alloc)(long, long, long, long),
                  void (*release)(T **, long, long, long, long)) {
  const long nrl = c.bounds[0], nrh = c.bounds[1], ncl = c.bounds[2], nch = c.bounds[3];
  // May be 0, as for columns 1..0. Then all row pointers are equal, the data block is just the
  // spare and the column loop does not run.
  const long ncol = nch - ncl + 1;
  T **m = alloc(nrl, nrh, ncl, nch);
  ASSERT_NE(m, nullptr);
  T **rows = elem(m, nrl - 1);
  // Follows the first row pointer, then steps to one below the lowest column, which is where the
  // data block must start.
  T *data = elem(*elem(m, nrl), ncl - 1);
  expect_block(rows, c.blocks.at(0) * sizeof(T *), std::string(c.what) + ": row pointers");
  expect_block(data, c.blocks.at(1) * sizeof(T), std::string(c.what) + ": data");
  for (long i = nrl; i <= nrh; i++) {
    T *row = *elem(m, i);
    if (i > nrl) {
      // Rows must follow one another without gaps, so neighbouring row pointers differ by exactly
      // ncol elements.
      EXPECT_EQ(addr(row) - addr(*elem(m, i - 1)), ncol * sizeof(T)) << c.what << ": row " << i;
    }
    for (long j = ncl; j <= nch; j++) {
      // The expected number counts the spare as 0. In 1..3 x 1..4, m[3][1] is 1 + 2*4 + 0 = 9.
      EXPECT_EQ(addr(elem(row, j)), addr(elem(data, 1 + (i - nrl) * ncol + (j - ncl))));
      *elem(row, j) = static_cast<T>(i * 100 + j);
    }
  }
  // The spots repeat the address check with numbers worked by hand, so a mistake in the formula
  // above cannot hide a wrong layout.
  for (const auto &s : c.spots)
    EXPECT_EQ(addr(elem(*elem(m, s[0]), s[1])), addr(elem(data, s[2])))
        << c.what << " [" << s[0] << "][" << s[1] << "]";
  // The upper bounds are passed as 0 on purpose: release has to find both blocks from the lower
  // bounds and the handle alone.
  release(m, nrl, 0, ncl, 0);
}

// Checks the three-block tensor: row pointers, column pointers and data, each block with its own
// spare. Both a first row and a first column must exist, because the later blocks are reached
// through them.
void check_tensor(const Layout &c) {
  auto alloc = host::symbol<float ***(long, long, long, long, long, long)>("f3tensor");
  auto release = host::symbol<void(float ***, long, long, long, long, long, long)>("free_f3tensor");
  const long nrl = c.bounds[0], nrh = c.bounds[1], ncl = c.bounds[2], nch = c.bounds[3], ndl = c.bounds[4],
             ndh = c.bounds[5];
  // ndep may be 0, as for depth 2..1. The pointer checks still run then, while the depth loop has
  // nothing to visit.
  const long ncol = nch - ncl + 1, ndep = ndh - ndl + 1;
  float ***t = alloc(nrl, nrh, ncl, nch, ndl, ndh);
  ASSERT_NE(t, nullptr);
  // Each block start is found by following the first entry of the level above and stepping to one
  // below the lowest index of that level.
  float ***level1 = elem(t, nrl - 1);
  float **level2 = elem(*elem(t, nrl), ncl - 1);
  float *data = elem(*elem(*elem(t, nrl), ncl), ndl - 1);
  expect_block(level1, c.blocks.at(0) * sizeof(float **), std::string(c.what) + ": level 1");
  expect_block(level2, c.blocks.at(1) * sizeof(float *), std::string(c.what) + ": level 2");
  expect_block(data, c.blocks.at(2) * sizeof(float), std::string(c.what) + ": data");
  for (long i = nrl; i <= nrh; i++) {
    // The column pointers of all rows share one block, ncol per row. With three columns, those of
    // the second row begin at element 1 + 1*3 = 4.
    EXPECT_EQ(addr(elem(*elem(t, i), ncl)), addr(elem(level2, 1 + (i - nrl) * ncol)));
    for (long j = ncl; j <= nch; j++)
      for (long k = ndl; k <= ndh; k++) {
        float *p = elem(*elem(*elem(t, i), j), k);
        // Depth runs fastest, then column, then row. In 1..2 x 1..3 x 1..4, t[2][1][1] is 1 + (1*3
        // + 0)*4 + 0 = 13.
        EXPECT_EQ(addr(p), addr(elem(data, 1 + ((i - nrl) * ncol + (j - ncl)) * ndep + (k - ndl))));
        *p = 1.0f;
      }
  }
  // A spot holds three indices and then the element number in the data block.
  for (const auto &s : c.spots)
    EXPECT_EQ(addr(elem(*elem(*elem(t, s[0]), s[1]), s[2])), addr(elem(data, s[3])))
        << c.what << " [" << s[0] << "][" << s[1] << "][" << s[2] << "]";
  // Only the three lower bounds carry information; the zeros stand in the places of the upper
  // bounds.
  release(t, nrl, 0, ncl, 0, ndl, 0);
}

// Checks a row-pointer view laid over a flat array of the caller. The only new block is that of
// the row pointers, and the array has no spare, so its offsets count from 0.
void check_convert(const Layout &c) {
  auto alloc = host::symbol<float **(float *, long, long, long, long)>("convert_matrix");
  auto release = host::symbol<void(float **, long, long, long, long)>("free_convert_matrix");
  const long nrl = c.bounds[0], nrh = c.bounds[1], ncl = c.bounds[2], nch = c.bounds[3];
  const long nrow = nrh - nrl + 1, ncol = nch - ncl + 1;
  std::vector<float> a(static_cast<std::size_t>(nrow * ncol));
  for (std::size_t i = 0; i < a.size(); i++) a[i] = static_cast<float>(i);
  // A copy taken before the call, to show later that building the view left the numbers alone.
  const std::vector<float> before = a;
  float **m = alloc(a.data(), nrl, nrh, ncl, nch);
  ASSERT_NE(m, nullptr);
  expect_block(elem(m, nrl - 1), c.blocks.at(0) * sizeof(float *), std::string(c.what) + ": row pointers");
  // For 1..2 x 1..3, m[2][3] must be a[1*3 + 2], that is a[5], the last of the six.
  for (long i = nrl; i <= nrh; i++)
    for (long j = ncl; j <= nch; j++)
      EXPECT_EQ(addr(elem(*elem(m, i), j)), addr(&a[static_cast<std::size_t>((i - nrl) * ncol + (j - ncl))]));
  for (const auto &s : c.spots)
    EXPECT_EQ(addr(elem(*elem(m, s[0]), s[1])), addr(&a[static_cast<std::size_t>(s[2])])) << c.what;
  EXPECT_EQ(a, before);  // nothing copied, nothing written
  *elem(*elem(m, nrh), nch) = -1.0f;
  // m[nrh][nch] is the last element of the array, because the array holds exactly nrow*ncol
  // numbers.
  EXPECT_EQ(a.back(), -1.0f);  // the view writes to the caller's storage
  // Only the lower row bound is passed. The floats stay with the vector `a`, which frees them
  // itself, so the release must give back the row pointers and nothing more.
  release(m, nrl, 0, 0, 0);
}

// Checks a renumbered window into an existing matrix. The parent is allocated first and outlives
// the view, which owns only its row pointers.
void check_sub(const Layout &c) {
  auto alloc = host::symbol<float **(float **, long, long, long, long, long, long)>("submatrix");
  auto release = host::symbol<void(float **, long, long, long, long)>("free_submatrix");
  auto parent_alloc = host::symbol<float **(long, long, long, long)>("matrix");
  auto parent_release = host::symbol<void(float **, long, long, long, long)>("free_matrix");
  // With lower bounds of 1 the handles coincide with the starts of their blocks, so the parent can
  // be indexed directly, without elem.
  float **a = parent_alloc(1, 4, 1, 6);
  for (long i = 1; i <= 4; i++)
    for (long j = 1; j <= 6; j++) a[i][j] = static_cast<float>(10 * i + j);
  const long oldrl = c.bounds[0], oldrh = c.bounds[1], oldcl = c.bounds[2], oldch = c.bounds[3],
             newrl = c.bounds[4], newcl = c.bounds[5];
  // a[1][0] is the spare of the parent's data block, so the spot numbers can be added to it
  // directly: a[2][4] is 1 + 6 + 3 = 10.
  float *parent_data = &a[1][0];
  float **b = alloc(a, oldrl, oldrh, oldcl, oldch, newrl, newcl);
  ASSERT_NE(b, nullptr);
  expect_block(elem(b, newrl - 1), c.blocks.at(0) * sizeof(float *), std::string(c.what) + ": row pointers");
  // View (r, col) is the parent element moved by the difference of the origins. With rows 2..3,
  // columns 4..5 seen from (1, 1), view (2, 2) is a[3][5], element 1 + 2*6 + 4 = 17.
  for (long r = newrl; r <= newrl + (oldrh - oldrl); r++)
    for (long col = newcl; col <= newcl + (oldch - oldcl); col++)
      EXPECT_EQ(addr(elem(*elem(b, r), col)), addr(&a[oldrl + r - newrl][oldcl + col - newcl]));
  for (const auto &s : c.spots)
    EXPECT_EQ(addr(elem(*elem(b, s[0]), s[1])), addr(parent_data + s[2]))
        << c.what << " (" << s[0] << ", " << s[1] << ")";
  // A view without rows has only the spare in its pointer block, so b[newrl] would read past its
  // end.
  if (oldrh >= oldrl) {
    *elem(*elem(b, newrl), newcl) = -5.0f;
    EXPECT_EQ(a[oldrl][oldcl], -5.0f);  // the view writes to the parent
  }
  // The view goes first. If its release also freed the data, the parent's release below would free
  // the same block twice.
  release(b, newrl, 0, 0, 0);
  parent_release(a, 1, 4, 1, 6);  // the parent is intact after the view is gone
}

// Holds no state; it only ties the Layout table to the parameterized test.
class Layouts : public testing::TestWithParam<Layout> {};

// Pairs each allocator with its own release and element type, then hands both to the checker. The
// symbols are looked up by string, so the compiler cannot check the signatures written here; they
// must agree with the exported functions.
TEST_P(Layouts, BlocksHandlesAndRelease) {
  const Layout &c = GetParam();
  switch (c.kind) {
    case Kind::Vector:
      check_vector<float>(c, host::symbol<float *(long, long)>("vector"),
                          host::symbol<void(float *, long, long)>("free_vector"));
      break;
    case Kind::IVector:
      check_vector<int>(c, host::symbol<int *(long, long)>("ivector"),
                        host::symbol<void(int *, long, long)>("free_ivector"));
      break;
    // The elements are single bytes, so here the block length in elements is also its length in
    // bytes.
    case Kind::CVector:
      check_vector<unsigned char>(c, host::symbol<unsigned char *(long, long)>("cvector"),
                                  host::symbol<void(unsigned char *, long, long)>("free_cvector"));
      break;
    case Kind::LVector:
      check_vector<unsigned long>(c, host::symbol<unsigned long *(long, long)>("lvector"),
                                  host::symbol<void(unsigned long *, long, long)>("free_lvector"));
      break;
    case Kind::DVector:
      check_vector<double>(c, host::symbol<double *(long, long)>("dvector"),
                           host::symbol<void(double *, long, long)>("free_dvector"));
      break;
    case Kind::Matrix:
      check_matrix<float>(c, host::symbol<float **(long, long, long, long)>("matrix"),
                          host::symbol<void(float **, long, long, long, long)>("free_matrix"));
      break;
    case Kind::DMatrix:
      check_matrix<double>(c, host::symbol<double **(long, long, long, long)>("dmatrix"),
                           host::symbol<void(double **, long, long, long, long)>("free_dmatrix"));
      break;
    case Kind::IMatrix:
      check_matrix<int>(c, host::symbol<int **(long, long, long, long)>("imatrix"),
                        host::symbol<void(int **, long, long, long, long)>("free_imatrix"));
      break;
    // The last three kinds have signatures of their own, so their checkers look up the symbols
    // themselves.
    case Kind::Tensor:
      check_tensor(c);
      break;
    case Kind::Convert:
      check_convert(c);
      break;
    case Kind::Sub:
      check_sub(c);
      break;
  }
}

// Block counts are the number of entries plus one spare. A matrix 1..3 x 1..4 has 3 + 1 = 4 row
// pointers and 3*4 + 1 = 13 elements; a tensor 1..2 x 1..3 x 1..4 has 3, 2*3 + 1 = 7 and 2*3*4 + 1
// = 25. A new case must follow the same count.
INSTANTIATE_TEST_SUITE_P(
    Worked, Layouts,
    testing::Values(
        Layout{"vector 1..66: handle is the block, index 0 the spare",
               Kind::Vector,
               {1, 66},
               {67},
               {{1, 1}, {66, 66}}},
        Layout{"lvector 1..66", Kind::LVector, {1, 66}, {67}, {{1, 1}, {66, 66}}},
        Layout{"vector 0..9: handle one past the block start", Kind::Vector, {0, 9}, {11}, {{-1, 0}, {0, 1}}},
        Layout{"vector -5..5", Kind::Vector, {-5, 5}, {12}, {{-5, 1}, {5, 11}}},
        Layout{"empty vector 3..2: only the spare", Kind::Vector, {3, 2}, {1}, {}},
        Layout{"ivector 10..20", Kind::IVector, {10, 20}, {12}, {{10, 1}}},
        Layout{"cvector 1..5", Kind::CVector, {1, 5}, {6}, {}},
        Layout{"dvector -1..1", Kind::DVector, {-1, 1}, {4}, {{0, 2}}},
        Layout{"matrix 1..1 x 1..1", Kind::Matrix, {1, 1, 1, 1}, {2, 2}, {{1, 1, 1}}},
        Layout{"matrix 1..3 x 1..4: m[3][1] is element 9",
               Kind::Matrix,
               {1, 3, 1, 4},
               {4, 13},
               {{2, 1, 5}, {3, 1, 9}, {3, 4, 12}}},
        Layout{"matrix 2..3 x 1..0: rows without elements", Kind::Matrix, {2, 3, 1, 0}, {3, 1}, {}},
        Layout{"dmatrix 0..2 x -1..1", Kind::DMatrix, {0, 2, -1, 1}, {4, 10}, {{0, -1, 1}, {2, 1, 9}}},
        Layout{"imatrix 5..6 x 7..9", Kind::IMatrix, {5, 6, 7, 9}, {3, 7}, {{6, 7, 4}}},
        Layout{"f3tensor 1..2 x 1..3 x 1..4",
               Kind::Tensor,
               {1, 2, 1, 3, 1, 4},
               {3, 7, 25},
               {{1, 1, 1, 1}, {1, 2, 1, 5}, {2, 1, 1, 13}, {2, 3, 4, 24}}},
        Layout{
            "f3tensor 0..1 x -1..0 x 2..1: cells without depth", Kind::Tensor, {0, 1, -1, 0, 2, 1}, {3, 5, 1}, {}},
        Layout{"convert_matrix 1..2 x 1..3", Kind::Convert, {1, 2, 1, 3}, {3}, {{1, 1, 0}, {2, 1, 3}, {2, 3, 5}}},
        Layout{"convert_matrix 0..1 x 5..6", Kind::Convert, {0, 1, 5, 6}, {3}, {{0, 5, 0}, {1, 6, 3}}},
        // The parent is a matrix over 1..4 x 1..6: a[i][j] is parent element 1 + (i-1)*6 + (j-1).
        Layout{"submatrix rows 2..3, columns 4..5 from (1, 1)",
               Kind::Sub,
               {2, 3, 4, 5, 1, 1},
               {3},
               {{1, 1, 10}, {2, 2, 17}}},
        Layout{"submatrix renumbered from (0, -2)", Kind::Sub, {1, 4, 2, 6, 0, -2}, {5}, {{0, -2, 2}, {3, 2, 24}}},
        Layout{"submatrix without rows", Kind::Sub, {3, 2, 1, 6, 1, 1}, {1}, {}}));

// ---- the error exit ------------------------------------------------------

HOST_CHILD_CASE(call_koerror) {
  // Without an argument the message is a null pointer. If koerror came back, the case would end
  // normally with status 0 and the status check below would fail.
  host::symbol<void(const char *)>("koerror")(args.empty() ? nullptr : args[0].c_str());
}

// Runs the exit once with a message and once with a null one; in both cases neither stream may
// receive a byte.
TEST(Koerror, EndsTheProcessWithStatus1AndPrintsNothing) {
  for (const std::vector<std::string> &a :
       {std::vector<std::string>{"allocation failure in vector()"}, std::vector<std::string>{}}) {
    host::ChildResult r = host::run_child("call_koerror", a);
    // A crash, for instance on reading the null message, would show here as a signal instead of an
    // exit.
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// ---- blocks that cannot be had ---------------------------------------------

// Calls one allocator with the given bounds. With "limit" first, the address
// space of the child is capped first, so that a large block is refused by
// the heap whatever the machine's overcommit policy.
HOST_CHILD_CASE(allocate) {
  // Position of the allocator's name in args: 0, or 1 when "limit" comes first.
  std::size_t at = 0;
  if (args.at(0) == "limit") {
    at = 1;
    // Stays 0 if the status file cannot be opened or has no VmSize line, which the check below
    // treats as a failed setup.
    long vm_kb = 0;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %ld kB", &vm_kb) == 1) break;
      std::fclose(f);
    }
    // Room for what the child already has plus 256 MiB.
    rlimit lim;
    // VmSize is in kB and the limit in bytes, hence the factor 1024. A fixed cap would be fragile,
    // since the address space already in use differs between builds.
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(vm_kb) * 1024 + (256ul << 20);
    // Status 3 keeps a failed setup apart from the status 1 of a refusal, so it cannot pass for
    // one.
    if (vm_kb <= 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
  }
  const std::string name = args.at(at);
  std::vector<long> b;
  // What follows the name are the bounds, in the order the allocator takes them. Their number is
  // not checked, so a table entry must supply as many as the call below reads.
  for (std::size_t i = at + 1; i < args.size(); i++) b.push_back(std::stol(args[i]));
  // Sources for the two allocators that make views of existing storage. They have only 16 entries,
  // far fewer than the rows asked for in the large requests, so those must be refused before the
  // sources are walked.
  static float storage[16];
  static float *rows[16] = {storage, storage, storage, storage};
  // Also remains null when the name matches none of the calls below, so a misspelt name ends with
  // status 4 and not as a success.
  void *r = nullptr;
  if (name == "vector") r = host::symbol<float *(long, long)>("vector")(b[0], b[1]);
  if (name == "ivector") r = host::symbol<int *(long, long)>("ivector")(b[0], b[1]);
  if (name == "cvector") r = host::symbol<unsigned char *(long, long)>("cvector")(b[0], b[1]);
  if (name == "lvector") r = host::symbol<unsigned long *(long, long)>("lvector")(b[0], b[1]);
  if (name == "dvector") r = host::symbol<double *(long, long)>("dvector")(b[0], b[1]);
  if (name == "matrix") r = host::symbol<float **(long, long, long, long)>("matrix")(b[0], b[1], b[2], b[3]);
  if (name == "dmatrix") r = host::symbol<double **(long, long, long, long)>("dmatrix")(b[0], b[1], b[2], b[3]);
  if (name == "imatrix") r = host::symbol<int **(long, long, long, long)>("imatrix")(b[0], b[1], b[2], b[3]);
  if (name == "f3tensor")
    r = host::symbol<float ***(long, long, long, long, long, long)>("f3tensor")(b[0], b[1], b[2], b[3], b[4],
                                                                                b[5]);
  if (name == "convert_matrix")
    r = host::symbol<float **(float *, long, long, long, long)>("convert_matrix")(storage, b[0], b[1], b[2], b[3]);
  if (name == "submatrix")
    r = host::symbol<float **(float **, long, long, long, long, long, long)>("submatrix")(rows, b[0], b[1], b[2],
                                                                                          b[3], b[4], b[5]);
  if (r == nullptr) _exit(4);  // a null handle must never come back
  _exit(0);                    // the allocator returned
}

// A label and the argument list passed as it is to the "allocate" child case.
struct Refusal {
  const char *what;
  std::vector<std::string> args;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.what; }

class Refused : public testing::TestWithParam<Refusal> {};

// Only status 1 with both streams empty passes. The child's own codes, 0 for a returned handle, 3
// for a failed setup and 4 for a null handle, all fail here.
TEST_P(Refused, EndsTheProcessSilentlyWithStatus1) {
  const Refusal &c = GetParam();
  host::ChildResult r = host::run_child("allocate", c.args);
  EXPECT_TRUE(r.exited) << c.what << ": signal " << r.signal;
  EXPECT_EQ(r.status, 1) << c.what;
  EXPECT_EQ(r.out, "") << c.what;
  EXPECT_EQ(r.err, "") << c.what;
}

// Far above the 256 MiB of room under the cap for each element type used; cvector, with one byte
// per element, asks for four times as many to reach 2 GiB.
const long kHuge = 1L << 29;  // elements: 2 GiB of floats, 4 GiB of pointers

// Child arguments are strings, so computed bounds have to be turned into text.
#define L(x) std::to_string(x)

// The bounds choose which block is too large. A matrix 1..2 x 1..kHuge needs only 3 row pointers,
// which fit, but 2^30 floats of data, 4 GiB, which do not. This also covers a refusal after an
// earlier block was obtained.
INSTANTIATE_TEST_SUITE_P(
    HeapRefuses, Refused,
    testing::Values(Refusal{"vector", {"limit", "vector", "1", L(kHuge)}},
                    Refusal{"ivector", {"limit", "ivector", "1", L(kHuge)}},
                    Refusal{"cvector", {"limit", "cvector", "1", L(4 * kHuge)}},
                    Refusal{"lvector", {"limit", "lvector", "1", L(kHuge)}},
                    Refusal{"dvector", {"limit", "dvector", "1", L(kHuge)}},
                    Refusal{"matrix: row pointers", {"limit", "matrix", "1", L(kHuge), "1", "1"}},
                    Refusal{"matrix: data", {"limit", "matrix", "1", "2", "1", L(kHuge)}},
                    Refusal{"dmatrix: data", {"limit", "dmatrix", "1", "2", "1", L(kHuge)}},
                    Refusal{"imatrix: data", {"limit", "imatrix", "1", "2", "1", L(kHuge)}},
                    Refusal{"f3tensor: row pointers", {"limit", "f3tensor", "1", L(kHuge), "1", "1", "1", "1"}},
                    Refusal{"f3tensor: column pointers", {"limit", "f3tensor", "1", "2", "1", L(kHuge), "1", "1"}},
                    Refusal{"f3tensor: data", {"limit", "f3tensor", "1", "2", "1", "2", "1", L(kHuge)}},
                    Refusal{"convert_matrix", {"limit", "convert_matrix", "1", L(kHuge), "1", "1"}},
                    Refusal{"submatrix", {"limit", "submatrix", "1", L(kHuge), "1", "1", "1", "1"}}));

// Shapes no block can be formed for: negative counts, no rows (or, for a
// tensor, no columns), sizes beyond the address space. They end like a
// refusal, without undefined behaviour (the UBSan build checks the size
// arithmetic) and without the address-space cap.
INSTANTIATE_TEST_SUITE_P(
    CannotBeFormed, Refused,
    testing::Values(Refusal{"vector 1..-1", {"vector", "1", "-1"}},
                    Refusal{"dvector over the whole long range", {"dvector", L(LONG_MIN), L(LONG_MAX)}},
                    Refusal{"vector of 2^62 floats", {"vector", "1", L(1L << 62)}},
                    Refusal{"lvector beyond the address space", {"lvector", "0", L(LONG_MAX / 8)}},
                    Refusal{"matrix without rows", {"matrix", "1", "0", "1", "3"}},
                    Refusal{"matrix with negative rows", {"matrix", "5", "1", "1", "3"}},
                    Refusal{"matrix with negative columns", {"matrix", "1", "2", "4", "1"}},
                    Refusal{"matrix whose element count overflows",
                            {"matrix", "1", L(1L << 32), "1", L(1L << 32)}},
                    Refusal{"imatrix without rows", {"imatrix", "0", "-1", "0", "0"}},
                    Refusal{"f3tensor without rows", {"f3tensor", "1", "0", "1", "2", "1", "2"}},
                    Refusal{"f3tensor without columns", {"f3tensor", "1", "2", "1", "0", "1", "2"}},
                    Refusal{"f3tensor with negative depth", {"f3tensor", "1", "2", "1", "2", "3", "1"}},
                    Refusal{"f3tensor whose data count overflows",
                            {"f3tensor", "1", L(1L << 21), "1", L(1L << 21), "1", L(1L << 21)}},
                    Refusal{"convert_matrix without rows", {"convert_matrix", "1", "0", "1", "3"}},
                    Refusal{"submatrix with negative rows", {"submatrix", "3", "1", "1", "1", "1", "1"}}));

// Counterpart of the refusals: were the child case to end with status 1 whatever it was asked, all
// of those would pass and only this test would fail.
TEST(Allocate, ChildRunsWhenTheBlocksCanBeHad) {
  // The child case itself: a modest request returns (status 0), also under
  // the address-space cap.
  for (const std::vector<std::string> &a :
       {std::vector<std::string>{"vector", "1", "66"}, std::vector<std::string>{"limit", "vector", "1", "1000"},
        std::vector<std::string>{"limit", "f3tensor", "1", "2", "1", "3", "1", "4"}}) {
    host::ChildResult r = host::run_child("allocate", a);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
