# Quarvel: set-up, build and test in one command each.  See README.md.
#
#   make demo    install what is missing, build (dev preset), run the example
#   make test    install what is missing, then: format check, dev build +
#                CTest, the codec tests in the libdeflate build (fast preset),
#                clang-tidy, ASan/UBSan build + CTest (leak detection on),
#                each fuzz target briefly; the first failing step stops it
#   make fuzz    fuzz every target for FUZZ_SECONDS (default 30) each
#   make bench   release build (with libdeflate) of the benchmarks, then run them
#   make format  rewrite the C/C++ files clang-format would change
#
# Parallelism: JOBS (default: the -jN given to make, else the number of cores)
# goes to the compiler (ninja) and to ctest; the steps themselves run in order.
# Build directories default to out/<preset>; override with DEV_DIR, ASAN_DIR,
# FUZZ_DIR, RELEASE_DIR, FAST_DIR.

SHELL := bash
.SHELLFLAGS := -eu -o pipefail -c
.NOTPARALLEL:
.DEFAULT_GOAL := build

ROOT := $(patsubst %/,%,$(dir $(abspath $(lastword $(MAKEFILE_LIST)))))
NPROC := $(shell nproc 2>/dev/null || echo 2)
# MAKEFLAGS carries -jN only while recipes run, so this is evaluated late.
MAKE_JOBS = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
JOBS ?= $(or $(MAKE_JOBS),$(NPROC))

DEV_DIR ?= $(ROOT)/out/dev
ASAN_DIR ?= $(ROOT)/out/asan-ubsan
FUZZ_DIR ?= $(ROOT)/out/fuzz
RELEASE_DIR ?= $(ROOT)/out/release
FAST_DIR ?= $(ROOT)/out/fast

FUZZ_SECONDS ?= 30
FUZZ_SMOKE_SECONDS ?= 5
CMAKE_ARGS ?=
CTEST_ARGS ?=
BENCH_ARGS ?=

CTEST = ctest --output-on-failure --no-tests=error --timeout 600 -j $(JOBS) $(CTEST_ARGS)
START := $(shell date +%s)
# banner,TEXT: a step heading with the seconds since make started.
banner = @printf '\n==> [%ss] %s\n' "$$(( $$(date +%s) - $(START) ))" "$(1)"

.PHONY: help deps configure-dev build demo test test-dev test-fast test-asan fuzz-build fuzz-smoke fuzz bench \
        format-check format tidy clean

help:
	@sed -n '1,15p' $(ROOT)/Makefile | sed 's/^# \{0,1\}//'

deps:
	$(call banner,Checking build dependencies)
	@bash $(ROOT)/scripts/install-deps.sh

# configure,PRESET,DIR: configure a build directory from a preset.
configure = cd $(ROOT) && cmake --preset $(1) -B $(2) $(CMAKE_ARGS)

configure-dev: deps
	$(call banner,Configuring (dev preset) in $(DEV_DIR))
	$(call configure,dev,$(DEV_DIR))

build: configure-dev
	$(call banner,Building (dev preset) in $(DEV_DIR))
	cmake --build $(DEV_DIR) -j $(JOBS)

# The demo needs only the library and the example, not the test suite.
demo: configure-dev
	$(call banner,Building the examples header_forms multipage print_all_dirs (dev preset) in $(DEV_DIR))
	cmake --build $(DEV_DIR) -j $(JOBS) --target header_forms multipage print_all_dirs
	$(call banner,Running examples/header_forms)
	$(DEV_DIR)/examples/header_forms
	$(call banner,Running examples/multipage)
	$(DEV_DIR)/examples/multipage
	$(call banner,Running examples/print_all_dirs (every directory of a sample with EXIF and GPS))
	$(DEV_DIR)/examples/print_all_dirs $(DEV_DIR)/examples

test: deps format-check test-dev test-fast tidy test-asan fuzz-smoke
	$(call banner,make test: all steps passed)

test-dev: build
	$(call banner,Tests (dev preset))
	$(CTEST) --test-dir $(DEV_DIR)

# The libdeflate back end: only the codec tests, which also cross the two
# back ends (a file written by one decodes identically with the other).
test-fast: deps
	$(call banner,Building the codec tests (fast preset, libdeflate) in $(FAST_DIR))
	$(call configure,fast,$(FAST_DIR))
	cmake --build $(FAST_DIR) -j $(JOBS) --target codecs_tests
	$(call banner,Codec tests (fast preset))
	$(CTEST) --test-dir $(FAST_DIR) -L codecs

test-asan: deps
	$(call banner,Building (asan-ubsan preset) in $(ASAN_DIR))
	$(call configure,asan-ubsan,$(ASAN_DIR))
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(call banner,Tests (asan-ubsan preset))
	$(CTEST) --test-dir $(ASAN_DIR)

fuzz-build: deps
	$(call banner,Building the fuzz targets (fuzz preset) in $(FUZZ_DIR))
	$(call configure,fuzz,$(FUZZ_DIR))
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz-smoke: fuzz-build
	$(call banner,Fuzzing each target for $(FUZZ_SMOKE_SECONDS)s)
	bash $(ROOT)/scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	$(call banner,Fuzzing each target for $(FUZZ_SECONDS)s)
	bash $(ROOT)/scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: deps
	$(call banner,Building the benchmarks (release preset) in $(RELEASE_DIR))
	$(call configure,release,$(RELEASE_DIR)) -DQUARVEL_BUILD_BENCH=ON -DQUARVEL_WERROR=ON -DQUARVEL_LIBDEFLATE=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quarvel_bench
	$(call banner,Running the benchmarks)
	$(RELEASE_DIR)/bench/quarvel_bench $(BENCH_ARGS)

# Fails when clang-format would change any tracked C/C++ file; changes nothing.
format-check:
	$(call banner,Format check)
	bash $(ROOT)/scripts/check-format.sh

# Rewrites in place the files format-check lists.
format:
	bash $(ROOT)/scripts/check-format.sh --fix

# clang-tidy over the library sources with the dev build's compile commands;
# any finding fails.  Needs only the configured build directory.
tidy: configure-dev
	$(call banner,clang-tidy over src/)
	bash $(ROOT)/scripts/run-tidy.sh $(DEV_DIR) $(JOBS)

clean:
	rm -rf $(ROOT)/out
