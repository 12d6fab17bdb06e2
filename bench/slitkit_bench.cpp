// Throughput of every slitkit entry point on realistic problem sizes.
//
// The library is loaded by path with dlopen and each routine is resolved by
// its exported name, exactly as a host does; a routine the loaded library
// does not export is reported as skipped. SLITKIT_LIB overrides the path.
// Inputs are synthetic, from fixed seeds, so every run times the same work.
//
//   build-bench/bench/slitkit_bench [--benchmark_filter=REGEX] [...]
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "slitkit.h"

namespace {

using EntryPoint = IDL_LONG (*)(int, void **);

void *library_handle() {
  static void *handle = [] {
    const char *env = std::getenv("SLITKIT_LIB");
    const char *path = (env && *env) ? env : SLITKIT_LIBRARY_PATH;
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "slitkit_bench: cannot load %s: %s\n", path, dlerror());
      std::exit(2);
    }
    return h;
  }();
  return handle;
}

const char *library_path() {
  const char *env = std::getenv("SLITKIT_LIB");
  return (env && *env) ? env : SLITKIT_LIBRARY_PATH;
}

// The entry point `name`, or nullptr (and the benchmark marked skipped) when
// the loaded library does not export it.
EntryPoint entry(benchmark::State &state, const char *name) {
  void *p = dlsym(library_handle(), name);
  if (!p) {
    std::string msg = std::string("skipped: ") + name + " is not exported by this library";
    state.SkipWithError(msg.c_str());
    return nullptr;
  }
  return reinterpret_cast<EntryPoint>(p);
}

// ---- deterministic inputs ----------------------------------------------

// splitmix64: small, fast, and the same sequence on every platform.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double normal() {  // Box-Muller; one value per call is plenty here
    double u1 = uniform();
    double u2 = uniform();
    if (u1 < 1e-300) u1 = 1e-300;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// Detector model shared by the stack benchmarks and the peers script.
constexpr float kGain = 1.5f;  // electrons per count
constexpr float kRn = 4.0f;    // read noise, electrons
constexpr double kSky = 1000.0;
constexpr double kCosmicFraction = 0.002;

// A stack of `nexp` exposures of side x side pixels: sky level with CCD noise
// plus cosmic-ray hits, its per-value variance from the noise model, and the
// host's view of it (dimensions side, side, nexp; the exposure axis slowest,
// collapsed as dim = 3). One stack is kept at a time: the largest needs
// about 0.5 GB with its variance.
struct Stack {
  int nexp = 0, side = 0;
  std::vector<float> data, var;
};

const Stack &stack(int nexp, int side) {
  static std::unique_ptr<Stack> cached;
  if (cached && cached->nexp == nexp && cached->side == side) return *cached;
  cached.reset();
  auto s = std::make_unique<Stack>();
  s->nexp = nexp;
  s->side = side;
  const std::size_t n = static_cast<std::size_t>(nexp) * side * side;
  s->data.resize(n);
  s->var.resize(n);
  Rng rng(0x5117c0deULL + static_cast<std::uint64_t>(nexp) * 7919 + side);
  const double sigma = std::sqrt(kSky / kGain + (kRn * kRn) / (kGain * kGain));
  for (std::size_t k = 0; k < n; k++) {
    double v = kSky + sigma * rng.normal();
    if (rng.uniform() < kCosmicFraction) v += 500.0 + 20000.0 * rng.uniform();
    s->data[k] = static_cast<float>(v);
    s->var[k] = static_cast<float>(std::fabs(v) / kGain + (kRn * kRn) / (kGain * kGain));
  }
  cached = std::move(s);
  return *cached;
}

// ---- statistics along the exposure axis ----------------------------------

void BM_arrmedsigclip(benchmark::State &state) {
  EntryPoint fn = entry(state, "arrmedsigclip");
  if (!fn) return;
  const int nexp = static_cast<int>(state.range(0)), side = static_cast<int>(state.range(1));
  const Stack &s = stack(nexp, side);
  IDL_LONG ndim = 3, dimvec[3] = {side, side, nexp}, dim = 3, maxiter = 10;
  float lo = 3.0f, hi = 3.0f, gain = kGain, rn = kRn;
  std::vector<float> med(static_cast<std::size_t>(side) * side);
  void *argv[10] = {&ndim, dimvec,    const_cast<float *>(s.data.data()), &dim, &lo, &hi, &maxiter, &gain,
                    &rn,   med.data()};
  for (auto _ : state) {
    fn(10, argv);
    benchmark::DoNotOptimize(med.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.data.size()));
}

void BM_arrmedsigmask(benchmark::State &state) {
  EntryPoint fn = entry(state, "arrmedsigmask");
  if (!fn) return;
  const int nexp = static_cast<int>(state.range(0)), side = static_cast<int>(state.range(1));
  const Stack &s = stack(nexp, side);
  IDL_LONG ndim = 3, dimvec[3] = {side, side, nexp}, dim = 3, maxiter = 10;
  float lo = 3.0f, hi = 3.0f, gain = kGain, rn = kRn;
  std::vector<float> med(static_cast<std::size_t>(side) * side);
  std::vector<unsigned char> mask(s.data.size());
  void *argv[11] = {
      &ndim,      dimvec,     const_cast<float *>(s.data.data()), &dim, &lo, &hi, &maxiter, &gain, &rn,
      med.data(), mask.data()};
  for (auto _ : state) {
    state.PauseTiming();  // every iteration starts from an empty mask
    std::memset(mask.data(), 0, mask.size());
    state.ResumeTiming();
    fn(11, argv);
    benchmark::DoNotOptimize(med.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.data.size()));
}

void BM_arrmedsclipwgt(benchmark::State &state) {
  EntryPoint fn = entry(state, "arrmedsclipwgt");
  if (!fn) return;
  const int nexp = static_cast<int>(state.range(0)), side = static_cast<int>(state.range(1));
  const Stack &s = stack(nexp, side);
  IDL_LONG ndim = 3, dimvec[3] = {side, side, nexp}, dim = 3;
  float sigrej = 3.0f;
  std::vector<float> mean(static_cast<std::size_t>(side) * side), finvar(mean.size());
  std::vector<float> weight(nexp), scale(nexp, 1.0f);
  for (int k = 0; k < nexp; k++) weight[k] = 1.0f + 0.05f * static_cast<float>(k % 7);
  void *argv[10] = {&ndim,
                    dimvec,
                    const_cast<float *>(s.data.data()),
                    const_cast<float *>(s.var.data()),
                    &dim,
                    &sigrej,
                    mean.data(),
                    finvar.data(),
                    weight.data(),
                    scale.data()};
  for (auto _ : state) {
    fn(10, argv);
    benchmark::DoNotOptimize(mean.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.data.size()));
}

// Stacks of 5, 15 and 50 exposures of 1024 x 1024, and 15 of 2048 x 2048;
// grouped by stack so each one is built once.
void stack_sizes(benchmark::internal::Benchmark *b) {
  b->ArgNames({"nexp", "side"});
  b->Unit(benchmark::kMillisecond);
}

#define SK_STACK_BENCH(nexp, side)                                     \
  BENCHMARK(BM_arrmedsigclip)->Apply(stack_sizes)->Args({nexp, side}); \
  BENCHMARK(BM_arrmedsigmask)->Apply(stack_sizes)->Args({nexp, side}); \
  BENCHMARK(BM_arrmedsclipwgt)->Apply(stack_sizes)->Args({nexp, side})

SK_STACK_BENCH(5, 1024);
SK_STACK_BENCH(15, 1024);
SK_STACK_BENCH(50, 1024);
SK_STACK_BENCH(15, 2048);

// ---- column shifts and arc-map sampling: 4096 columns x 512 rows ---------

constexpr IDL_LONG kCols = 4096, kRows = 512;

// Row offsets of a tilted, slightly curved slit: within a few rows, never
// integral, so every pixel splits between two rows.
std::vector<double> tilt_map() {
  std::vector<double> map(static_cast<std::size_t>(kCols) * kRows);
  for (IDL_LONG j = 0; j < kRows; j++)
    for (IDL_LONG i = 0; i < kCols; i++) {
      const double x = (i - kCols / 2) / static_cast<double>(kCols);
      const double y = (j - kRows / 2) / static_cast<double>(kRows);
      map[static_cast<std::size_t>(j) * kCols + i] = 3.7 * x + 0.8 * x * x - 0.3 * y + 0.123;
    }
  return map;
}

void BM_rectify(benchmark::State &state) {
  EntryPoint fn = entry(state, "rectify");
  if (!fn) return;
  const std::size_t n = static_cast<std::size_t>(kCols) * kRows;
  std::vector<double> map = tilt_map(), org(n), val(n, 0.0);
  Rng rng(42);
  for (auto &v : org) v = 1000.0 + 30.0 * rng.normal();
  IDL_LONG ndim = 2, dim[2] = {kCols, kRows};
  void *argv[5] = {&ndim, dim, val.data(), org.data(), map.data()};
  for (auto _ : state) {  // accumulates; the sums stay finite
    fn(5, argv);
    benchmark::DoNotOptimize(val.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_rectify)->Unit(benchmark::kMillisecond);

void BM_invert_arc(benchmark::State &state) {
  EntryPoint fn = entry(state, "invert_arc");
  if (!fn) return;
  const std::size_t n = static_cast<std::size_t>(kCols) * kRows;
  std::vector<double> map = tilt_map(), wav(n), val(n);
  for (IDL_LONG j = 0; j < kRows; j++)
    for (IDL_LONG i = 0; i < kCols; i++)
      wav[static_cast<std::size_t>(j) * kCols + i] = 4000.0 + 1.2 * j + 1e-4 * i;
  IDL_LONG ndim = 2, dim[2] = {kCols, kRows};
  void *argv[5] = {&ndim, dim, val.data(), wav.data(), map.data()};
  for (auto _ : state) {
    fn(5, argv);
    benchmark::DoNotOptimize(val.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_invert_arc)->Unit(benchmark::kMillisecond);

// ---- rebinning: 200,000 ascending pixels onto 20,000 or 200,000 bins -----

void BM_rebin2dspec(benchmark::State &state) {
  EntryPoint fn = entry(state, "rebin2dspec");
  if (!fn) return;
  const IDL_LONG npx = static_cast<IDL_LONG>(state.range(0));
  const IDL_LONG nbin = static_cast<IDL_LONG>(state.range(1));
  // Pixel edges follow a gently non-linear dispersion from 4000 to 9000.
  std::vector<double> edge(npx + 1);
  for (IDL_LONG k = 0; k <= npx; k++) {
    const double t = static_cast<double>(k) / npx;
    edge[k] = 4000.0 + 4600.0 * t + 400.0 * t * t;
  }
  std::vector<double> wvl(edge.begin(), edge.end() - 1), wvh(edge.begin() + 1, edge.end());
  std::vector<float> fx(npx);
  std::vector<double> var(npx);
  Rng rng(7);
  for (IDL_LONG k = 0; k < npx; k++) {
    fx[k] = static_cast<float>(100.0 + 10.0 * rng.normal());
    var[k] = 100.0 + rng.uniform();
  }
  std::vector<IDL_LONG> gdpix(npx);
  for (IDL_LONG k = 0; k < npx; k++) gdpix[k] = k;
  std::vector<double> bwv(nbin + 1);  // uniform bins just inside the pixels' range
  for (IDL_LONG k = 0; k <= nbin; k++) bwv[k] = 4001.0 + 4998.0 * k / nbin;
  std::vector<float> nwfx(nbin, 0.0f);
  std::vector<double> nwvar(nbin, 0.0);
  IDL_LONG ndim = 1, dim[3] = {npx, nbin, 0};
  void *argv[10] = {&ndim,      dim,       gdpix.data(), wvl.data(),  wvh.data(),
                    bwv.data(), fx.data(), var.data(),   nwfx.data(), nwvar.data()};
  for (auto _ : state) {  // accumulates; the sums stay finite
    fn(10, argv);
    benchmark::DoNotOptimize(nwfx.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(npx));
}
BENCHMARK(BM_rebin2dspec)
    ->ArgNames({"pixels", "bins"})
    ->Args({200000, 20000})
    ->Args({200000, 200000})
    ->Unit(benchmark::kMillisecond);

// ---- smoothing: 100,000 samples onto 4,000 pixels of varying width --------

void BM_vk_gsmooth(benchmark::State &state) {
  EntryPoint fn = entry(state, "vk_gsmooth");
  if (!fn) return;
  IDL_LONG npix = static_cast<IDL_LONG>(state.range(1)), nsub = static_cast<IDL_LONG>(state.range(0));
  std::vector<double> subwv(nsub), wave(npix), dwv(npix);
  std::vector<float> subfx(nsub), fx(npix);
  Rng rng(11);
  for (IDL_LONG j = 0; j < nsub; j++) {
    const double t = static_cast<double>(j) / nsub;
    subwv[j] = 4000.0 + 4600.0 * t + 400.0 * t * t;
    subfx[j] = static_cast<float>(1.0 + 0.1 * rng.normal());
  }
  for (IDL_LONG i = 0; i < npix; i++) {
    const double t = (i + 0.5) / npix;
    wave[i] = 4000.0 + 4600.0 * t + 400.0 * t * t;
    dwv[i] = (4600.0 + 800.0 * t) / npix;  // the local step of the pixel grid
  }
  float fwhm = 2.5f;
  void *argv[8] = {&npix, &nsub, wave.data(), subwv.data(), dwv.data(), subfx.data(), fx.data(), &fwhm};
  for (auto _ : state) {
    fn(8, argv);
    benchmark::DoNotOptimize(fx.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(npix));
  state.counters["samples"] = nsub;
}
BENCHMARK(BM_vk_gsmooth)->ArgNames({"samples", "pixels"})->Args({100000, 4000})->Unit(benchmark::kMillisecond);

// ---- wavelength-solution search: 64 x 64 x 16 trials -----------------------

void BM_arclincorr(benchmark::State &state) {
  EntryPoint fn = entry(state, "arclincorr");
  if (!fn) return;
  IDL_LONG nlin = static_cast<IDL_LONG>(state.range(0)), nmod = static_cast<IDL_LONG>(state.range(1));
  IDL_LONG nguess[3] = {64, 64, 16}, szguess = 4, npix = 2048, ndim = 1;
  // True solution 5000 + 1.2 x + 2e-6 x^2; the grid brackets it.
  const double z = 5000.0, d = 1.2, q = 2e-6;
  double guess[8] = {4990.0, 5010.0, 1.19, 1.21, -1e-6, 5e-6, 0.0, 0.0};
  std::vector<double> center(nlin), model(nmod), weight(nmod, 1.0);
  Rng rng(13);
  for (IDL_LONG l = 0; l < nlin; l++) center[l] = 20.0 + (npix - 40.0) * (l + 0.5 * rng.uniform()) / nlin;
  // The model list holds the wavelengths of the arc lines plus others
  // spread over the same range, in ascending order.
  for (IDL_LONG m = 0; m < nmod; m++) {
    const double x = 10.0 + (npix - 20.0) * m / nmod;
    model[m] = z + d * x + q * x * x;
  }
  for (IDL_LONG l = 0; l < nlin && l < nmod; l++) {
    const double x = center[l];
    model[(l * nmod) / nlin] = z + d * x + q * x * x + 0.05 * rng.normal();
  }
  std::sort(model.begin(), model.end());
  std::vector<float> chi(static_cast<std::size_t>(nguess[0]) * nguess[1] * nguess[2]);
  std::vector<IDL_LONG> nsub(chi.size());
  void *argv[12] = {&ndim, chi.data(),    nsub.data(), nguess,       &szguess,      guess,
                    &nlin, center.data(), &nmod,       model.data(), weight.data(), &npix};
  for (auto _ : state) {
    fn(12, argv);
    benchmark::DoNotOptimize(chi.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chi.size()));
}
BENCHMARK(BM_arclincorr)->ArgNames({"lines", "models"})->Args({40, 200})->Unit(benchmark::kMillisecond);

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      std::size_t c = line.find(':');
      if (c != std::string::npos) return line.substr(c + 2);
    }
  return "unknown";
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  library_handle();  // fail early and clearly when the library cannot be loaded
  benchmark::AddCustomContext("slitkit library", library_path());
  benchmark::AddCustomContext("compiler", SLITKIT_COMPILER);
  benchmark::AddCustomContext("library flags", SLITKIT_LIB_FLAGS " (" SLITKIT_BUILD_TYPE ")");
  benchmark::AddCustomContext("cpu model", cpu_model());
  benchmark::AddCustomContext("items",
                              "stacks: input values; rectify/invert_arc: pixels; "
                              "rebin2dspec: input pixels; vk_gsmooth: output pixels; "
                              "arclincorr: trials");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
