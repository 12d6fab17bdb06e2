# slitkit: build, test and install.
#   make build     plain build of the library and tests in build/
#   make test      installs what is missing, builds, runs every test
#                  (the style checks of scripts/lint, plain build, the docs
#                  site checked in Chromium, the ASan/UBSan build), then, when clang
#                  is there, each fuzz target for FUZZ_SECONDS (build-fuzz/);
#                  one line per stage, the full logs in each build folder
#   make fuzz      only the fuzz targets
#   make lint      only the style checks (black, flake8, clang-format)
#   make docs      installs what is missing, builds the documentation site
#                  with Sphinx into DOCS_DIR/html (default build-docs/),
#                  warnings as errors, and runs its doctests; make docs-check
#                  then opens it in headless Chromium
#   make install   installs the library, header, CMake package, pkg-config
#                  file, IDL wrappers (share/slitkit/idl), README and LICENSE
#                  under PREFIX (default /usr/local); as root it refreshes the
#                  loader cache, so the Python package finds the library
#   make deb       builds the Debian binary package of all that, for /usr, in
#                  DEB_DIR (default build-deb/)
#   make install-python   installs the Python package, with a copy of the
#                  library inside it, into the virtual environment VENV
#                  (created with --system-site-packages if missing); offline
#   make demo      installs what is missing, builds, runs the end-to-end reduction
#                  demo (DEMO_ARGS="--output DIR ..." passes options; see demo/README.md)
#   make bench     installs what is missing, builds the benchmarks, runs them and
#                  the peers script (BENCH_ARGS / PEERS_ARGS pass options), then
#                  the scaling over cores (threads= and dask; SCALING_ARGS), then
#                  slitkit combine against ccdproc on FITS files (COMBINE_ARGS; the
#                  table goes into docs/benchmarks.md), then slitkit.wavesol.solve
#                  on a Th-Ar arc, then slitkit reduce of a 4096 x 600 night against
#                  ccdproc and specreduce (BENCH_DIR/reduce_night.txt), then the slit tilt, the wavelength map and the
#                  CCD preparation of a night against ccdproc, then the depth
#                  sweep (table and plot in BENCH_DIR; DEPTH_ARGS), the docs; then
#                  IRAF beside slitkit (skipped, with a line saying why, where IRAF
#                  cannot run): autoidentify against slitkit.wavesol.solve on
#                  synthetic arcs (WAVESOL_PEER_ARGS) and imcombine against slitkit
#                  combine (COMBINE_IRAF_ARGS, e.g. --quick), each table into its
#                  own section of docs/benchmarks.md

PYTHON ?= /usr/bin/python3
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build
VENV ?= .venv
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
DEMO_DIR ?= build-demo
BENCH_DIR ?= build-bench
DEB_DIR ?= build-deb
DOCS_DIR ?= build-docs
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
PEERS_ARGS ?=
SCALING_ARGS ?=
COMBINE_ARGS ?=
DEPTH_ARGS ?=
WAVESOL_PEER_ARGS ?=
COMBINE_IRAF_ARGS ?=

.PHONY: build test lint fuzz install install-python deb docs docs-check deps-build deps-test deps-demo deps-bench deps-docs demo bench clean

deps-build:
	scripts/install-deps build

deps-test:
	@scripts/install-deps test

deps-demo:
	scripts/install-deps demo

deps-bench:
	scripts/install-deps bench

deps-docs:
	scripts/install-deps docs

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DPython3_EXECUTABLE=$(PYTHON)

# The sanitizer build runs no Python (its library cannot be loaded there).
$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DSLITKIT_SANITIZE=ON

# The fuzz build is clang's (libFuzzer); the other two stay with the default compiler.
$(FUZZ_DIR)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DSLITKIT_FUZZ=ON -DSLITKIT_BUILD_TESTS=OFF

build: deps-build $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# scripts/run-tests configures through the rules above, builds, runs CTest
# and tells one line per stage; full logs stay in each build folder.
RUN_TESTS = BUILD_DIR=$(BUILD_DIR) ASAN_DIR=$(ASAN_DIR) FUZZ_DIR=$(FUZZ_DIR) JOBS=$(JOBS) \
  FUZZ_SECONDS=$(FUZZ_SECONDS) PYTHON=$(PYTHON) MAKE="$(MAKE)" scripts/run-tests

test: deps-test
	@$(RUN_TESTS) lint plain docs asan fuzz

fuzz:
	@$(RUN_TESTS) fuzz

# the style checks alone (scripts/lint; --fix reformats: scripts/lint --fix)
lint:
	@scripts/install-deps lint
	@$(RUN_TESTS) lint

# The demo and the benchmarks build the library in their own directories, so
# neither needs the test framework and neither changes the test builds.
$(DEMO_DIR)/CMakeCache.txt:
	cmake -S . -B $(DEMO_DIR) -DCMAKE_BUILD_TYPE=Release -DSLITKIT_BUILD_TESTS=OFF

$(DOCS_DIR)/CMakeCache.txt:
	cmake -S . -B $(DOCS_DIR) -DCMAKE_BUILD_TYPE=Release -DSLITKIT_BUILD_TESTS=OFF

$(BENCH_DIR)/CMakeCache.txt:
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DSLITKIT_BUILD_TESTS=OFF -DSLITKIT_BUILD_BENCH=ON

demo: deps-demo $(DEMO_DIR)/CMakeCache.txt
	cmake --build $(DEMO_DIR) -j $(JOBS)
	SLITKIT_LIB=$(CURDIR)/$(DEMO_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) demo/run_demo.py $(DEMO_ARGS)

bench: deps-bench $(BENCH_DIR)/CMakeCache.txt
	@{ date -u +%s; cut -d' ' -f1-3 /proc/loadavg; } > $(BENCH_DIR)/bench.start
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@echo "note: a 'Library was built as DEBUG' warning below is about Debian's build of Google Benchmark itself; slitkit is built in Release (see 'library flags')"
	$(BENCH_DIR)/bench/slitkit_bench $(BENCH_ARGS) --benchmark_out=$(BENCH_DIR)/slitkit_bench.json --benchmark_out_format=json
	$(BENCH_DIR)/bench/avx512_probe --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	  --benchmark_out=$(BENCH_DIR)/avx512_probe.json --benchmark_out_format=json
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/peers.py \
	  --baseline-lib $(CURDIR)/$(BENCH_DIR)/libslitkit_baseline.so --gbench $(BENCH_DIR)/slitkit_bench.json --markdown $(BENCH_DIR)/results.md $(PEERS_ARGS)
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/scaling.py \
	  --out $(BENCH_DIR)/scaling.txt $(SCALING_ARGS)
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/combine_files.py \
	  --docs $(CURDIR)/docs/benchmarks.md $(COMBINE_ARGS)
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/wavesol_bench.py \
	  --out $(BENCH_DIR)/wavesol.txt
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/reduce_night.py \
	  --out $(BENCH_DIR)/reduce_night.txt
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/longslit_bench.py \
	  --out $(BENCH_DIR)/longslit.txt
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/depth_sweep.py \
	  --out $(BENCH_DIR) $(DEPTH_ARGS)
	$(PYTHON) bench/write_docs.py --results $(BENCH_DIR)
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/wavesol_peer.py \
	  --docs $(CURDIR)/docs/benchmarks.md --out $(BENCH_DIR)/wavesol_peer.txt $(WAVESOL_PEER_ARGS)
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/combine_iraf.py \
	  --docs $(CURDIR)/docs/benchmarks.md $(COMBINE_IRAF_ARGS)

# The site in DOCS_DIR/html, from the library built in DOCS_DIR; docs-check
# then opens it in headless Chromium (what the docs stage of make test runs).
docs: deps-docs $(DOCS_DIR)/CMakeCache.txt
	cmake --build $(DOCS_DIR) --target slitkit -j $(JOBS)
	PYTHON=$(PYTHON) scripts/build-docs $(DOCS_DIR)/libslitkit.so $(DOCS_DIR)
	@echo "docs: open $(DOCS_DIR)/html/index.html"

docs-check: docs
	$(PYTHON) tests/docs/check_site.py --html $(DOCS_DIR)/html --screenshots $(DOCS_DIR)/screenshots

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)
	@if [ "$$(id -u)" -eq 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

install-python: build
	scripts/install-deps python
	test -x $(VENV)/bin/python || $(PYTHON) -m venv --system-site-packages $(VENV)
	SLITKIT_BUNDLE_LIB=$(abspath $(BUILD_DIR))/libslitkit.so \
	  $(VENV)/bin/python -m pip install --no-build-isolation --no-index --no-deps ./python

# The package installs under /usr, so its build is configured for that prefix
# (the library folder is then the multiarch one, lib/x86_64-linux-gnu).
deb:
	scripts/install-deps deb
	cmake -S . -B $(DEB_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DSLITKIT_BUILD_TESTS=OFF
	cmake --build $(DEB_DIR) -j $(JOBS)
	cd $(DEB_DIR) && cpack -G DEB
	@ls $(DEB_DIR)/*.deb

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(DEMO_DIR) $(BENCH_DIR) $(DEB_DIR) $(DOCS_DIR) docs/api docs/_generated
