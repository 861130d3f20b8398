# Zephranox: `make run` builds and starts the product, `make test` builds and runs every test,
# `make demo` starts it against a demo world without a cluster.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make fuzz`: a tree of its own, built with clang and the sanitizers; seconds per fuzz target.
FUZZ_DIR ?= $(BUILD_DIR)/fuzz
FUZZ_SECONDS ?= 20
# FUZZ_FLAGS=--long runs every target for 30 minutes, side by side, one core each.
FUZZ_FLAGS ?=

# Let ccache share objects between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps configure build test run demo bench fuzz package clean

deps:
	@bash scripts/install-deps.sh
	@bash scripts/install-npm.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The tests build with warnings as errors, so that the build stays free of them.
test: CMAKE_FLAGS += -DZX_WERROR=ON
test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 900

run: build
	@bash scripts/run.sh $(BUILD_DIR)

# The product against a demo world of its own (a fake cluster, Prometheus and assistant doubles).
demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# The Debian package of the app: build/zephranox_<version>_amd64.deb.
package: build
	@bash scripts/package.sh $(BUILD_DIR)

bench: build
	@bash bench/run.sh $(BUILD_DIR)

# Builds every libFuzzer target apart from the main tree and runs each one for FUZZ_SECONDS.
fuzz:
	@bash scripts/install-deps.sh
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZX_FUZZ=ON \
		-DZX_WITH_DESKTOP=OFF -DZX_WITH_FRONTEND=OFF -DZX_WITH_FAKE_APISERVER=OFF -DZX_BENCH=OFF \
		$(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target zx_fuzzers
	@bash scripts/fuzz.sh $(FUZZ_FLAGS) $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)
