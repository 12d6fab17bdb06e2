# slitkit: build, test and install.
#   make build     plain build of the library and tests in build/
#   make test      installs what is missing, builds, runs every test
#                  (plain build and the ASan/UBSan build), then, when clang
#                  is there, each fuzz target for FUZZ_SECONDS (build-fuzz/)
#   make fuzz      only the fuzz targets
#   make install   installs the library, header, CMake package and pkg-config
#                  file under PREFIX (default /usr/local); as root it refreshes
#                  the loader cache, so the Python package finds the library
#   make install-python   installs the Python package, with a copy of the
#                  library inside it, into the virtual environment VENV
#                  (created with --system-site-packages if missing); offline
#   make demo      installs what is missing, builds, runs the end-to-end reduction
#                  demo (DEMO_ARGS="--output DIR ..." passes options; see demo/README.md)
#   make bench     installs what is missing, builds the benchmarks, runs them and
#                  the peers script (BENCH_ARGS / PEERS_ARGS pass options), then
#                  the scaling over cores (threads= and dask; SCALING_ARGS), then
#                  the depth sweep (table and plot in BENCH_DIR; DEPTH_ARGS)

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
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
PEERS_ARGS ?=
SCALING_ARGS ?=
DEPTH_ARGS ?=

.PHONY: build test fuzz install install-python deps-build deps-test deps-demo deps-bench demo bench clean

deps-build:
	scripts/install-deps build

deps-test:
	scripts/install-deps test

deps-demo:
	scripts/install-deps demo

deps-bench:
	scripts/install-deps bench

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DPython3_EXECUTABLE=$(PYTHON)

$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DSLITKIT_SANITIZE=ON -DPython3_EXECUTABLE=$(PYTHON)

# The fuzz build is clang's (libFuzzer); the other two stay with the default compiler.
$(FUZZ_DIR)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DSLITKIT_FUZZ=ON -DSLITKIT_BUILD_TESTS=OFF

build: deps-build $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps-test $(BUILD_DIR)/CMakeCache.txt $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)
	@if command -v clang++ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz; \
	else echo "clang++ not found: fuzz targets not run"; fi

fuzz: $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	SLITKIT_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_DIR) --output-on-failure -j $(JOBS) -R '^fuzz[.]' || { echo "fuzz: a target failed; its crash input is under $(FUZZ_DIR)/fuzz/work"; exit 1; }

# The demo and the benchmarks build the library in their own directories, so
# neither needs the test framework and neither changes the test builds.
$(DEMO_DIR)/CMakeCache.txt:
	cmake -S . -B $(DEMO_DIR) -DCMAKE_BUILD_TYPE=Release -DSLITKIT_BUILD_TESTS=OFF

$(BENCH_DIR)/CMakeCache.txt:
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DSLITKIT_BUILD_TESTS=OFF -DSLITKIT_BUILD_BENCH=ON

demo: deps-demo $(DEMO_DIR)/CMakeCache.txt
	cmake --build $(DEMO_DIR) -j $(JOBS)
	SLITKIT_LIB=$(CURDIR)/$(DEMO_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) demo/run_demo.py $(DEMO_ARGS)

bench: deps-bench $(BENCH_DIR)/CMakeCache.txt
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/bench/slitkit_bench $(BENCH_ARGS) --benchmark_out=$(BENCH_DIR)/slitkit_bench.json --benchmark_out_format=json
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/peers.py \
	  --gbench $(BENCH_DIR)/slitkit_bench.json --markdown $(BENCH_DIR)/results.md $(PEERS_ARGS)
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/scaling.py $(SCALING_ARGS)
	SLITKIT_LIB=$(CURDIR)/$(BENCH_DIR)/libslitkit.so PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/depth_sweep.py \
	  --out $(BENCH_DIR) $(DEPTH_ARGS)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)
	@if [ "$$(id -u)" -eq 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

install-python: build
	scripts/install-deps python
	test -x $(VENV)/bin/python || $(PYTHON) -m venv --system-site-packages $(VENV)
	SLITKIT_BUNDLE_LIB=$(abspath $(BUILD_DIR))/libslitkit.so \
	  $(VENV)/bin/python -m pip install --no-build-isolation --no-index --no-deps ./python

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(DEMO_DIR) $(BENCH_DIR)
