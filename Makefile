# slitkit: build, test and install.
#   make build     plain build of the library and tests in build/
#   make test      installs what is missing, builds, runs every test
#                  (plain build and the ASan/UBSan build)
#   make install   installs the library, header, CMake package and pkg-config
#                  file under PREFIX (default /usr/local); as root it refreshes
#                  the loader cache, so the Python package finds the library
#   make install-python   installs the Python package, with a copy of the
#                  library inside it, into the virtual environment VENV
#                  (created with --system-site-packages if missing); offline

PYTHON ?= /usr/bin/python3
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build
VENV ?= .venv
ASAN_DIR ?= build-asan

.PHONY: build test install install-python deps-build deps-test clean

deps-build:
	scripts/install-deps build

deps-test:
	scripts/install-deps test

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DPython3_EXECUTABLE=$(PYTHON)

$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DSLITKIT_SANITIZE=ON -DPython3_EXECUTABLE=$(PYTHON)

build: deps-build $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps-test $(BUILD_DIR)/CMakeCache.txt $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)
	@if [ "$$(id -u)" -eq 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

install-python: build
	scripts/install-deps python
	test -x $(VENV)/bin/python || $(PYTHON) -m venv --system-site-packages $(VENV)
	SLITKIT_BUNDLE_LIB=$(abspath $(BUILD_DIR))/libslitkit.so \
	  $(VENV)/bin/python -m pip install --no-build-isolation --no-index --no-deps ./python

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
