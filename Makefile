# slitkit: build, test and install.
#   make build     plain build of the library and tests in build/
#   make test      installs what is missing, builds, runs every test
#                  (plain build and the ASan/UBSan build)
#   make install   installs the library, header, CMake package and pkg-config
#                  file under PREFIX (default /usr/local)

PYTHON ?= /usr/bin/python3
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan

.PHONY: build test install deps-build deps-test clean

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

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
