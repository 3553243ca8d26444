# Thin wrapper over CMake. Every target installs what it needs first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all build test demo bench fuzz clean bootstrap

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# Prints its own wall time at the end (scripts/test).
test: bootstrap
	@scripts/test $(DEBUG_DIR) $(JOBS)

demo: build
	@examples/demo.sh $(RELEASE_DIR)

bench: bootstrap
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_TESTS=OFF -DKESTRANE_BENCH=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
	@bench/run.sh $(RELEASE_DIR)

# libFuzzer targets built with clang, each run for FUZZ_SECONDS (default 60);
# FUZZ_TARGETS names some of them (all by default).
fuzz: bootstrap
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) scripts/fuzz $(FUZZ_TARGETS)

clean:
	rm -rf build
