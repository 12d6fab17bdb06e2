# slitkit: build, test and install.
#   make build     plain build of the library and tests in build/
#   make test      installs what is missing, builds, runs every test
#                  (plain build and the ASan/UBSan build), then, when clang
#                  is there, each fuzz target for FUZZ_SECONDS (build-fuzz/)
#   make fuzz      only the fuzz targets
#   make install   installs the library, header, CMake package and pkg-config
#                  file under PREFIX (default /usr/local)

PYTHON ?= /usr/bin/python3
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30

.PHONY: build test fuzz install deps-build deps-test clean

deps-build:
	scripts/install-deps build

deps-test:
	scripts/install-deps test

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

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
