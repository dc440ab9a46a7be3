# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
# `make install` puts the application under PREFIX (DESTDIR is honoured for staging).
PREFIX ?= /usr/local

# What `make run` starts: the application (with the UI built in) and the local service.
# Tests and benchmarks are left to `make test` and `make bench`.
RUN_TARGETS = parlowick parlowick-service

.PHONY: all deps configure build run test install package clean bench

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

run: configure
	@cmake --build $(BUILD_DIR) --target $(RUN_TARGETS)
	@bash scripts/run-local.sh $(BUILD_DIR)

# The suite, then the C++ suite again under ASan+UBSan with a short run of each fuzzer,
# in a tree that embeds the UI this one built.
test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel 2
	@$(MAKE) --no-print-directory test-asan SANITIZED_UI_DIST=$(abspath $(BUILD_DIR))/ui/dist

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, written to $(BUILD_DIR).
package: build
	@cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR)

# The benchmark suite on a release build: one table, also in $(BENCH_BUILD_DIR)/bench-results.md.
# Lengths: BENCH_SESSION_MINUTES (2; 30 for the full figure), BENCH_RECORDING_MINUTES (10; 60),
# BENCH_STALL_SECONDS (20; 60), BENCH_LATENCY_SECONDS (60), BENCH_CAPTURE_SECONDS, BENCH_STARTUP_RUNS;
# the speech benchmarks' model files: BENCH_MODEL, BENCH_RECORDING_MODEL.
BENCH_BUILD_DIR ?= build-bench
export BENCH_SESSION_MINUTES BENCH_RECORDING_MINUTES BENCH_STALL_SECONDS BENCH_LATENCY_SECONDS \
	BENCH_CAPTURE_SECONDS BENCH_STARTUP_RUNS BENCH_MODEL BENCH_RECORDING_MODEL

bench: deps
	@cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD_DIR) --target benches
	@bash bench/run_suite.sh $(BENCH_BUILD_DIR)

# Sanitized builds with clang: ASan+UBSan (with the fuzzers) and ThreadSanitizer.
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_SECONDS ?= 600
CLANG_FLAGS = -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
# A sanitized tree builds only what its tests need: not the application's window tests
# nor the benchmarks. SANITIZED_UI_DIST (a built ui/dist) spares it building the UI again.
SANITIZED_UI_DIST ?=
SANITIZED_FLAGS = $(CLANG_FLAGS) -DPARLOWICK_UI_DIST=$(SANITIZED_UI_DIST)
SANITIZED_TARGETS = unit_tests audio_tests upload_tests coach_tests network_fault_tests recording_tests record_pattern \
	service_unit_tests service_model_tests service_ws_tests parlowick-service service_test_deps

.PHONY: test-asan test-tsan fuzz

# The C++ suite under ASan and UBSan, and each fuzzer for a few seconds.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja $(SANITIZED_FLAGS) -DPARLOWICK_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) --target $(SANITIZED_TARGETS) fuzzers
	@bash scripts/sanitized-ctest.sh $(ASAN_BUILD_DIR)

# The C++ suite under ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja $(SANITIZED_FLAGS) -DPARLOWICK_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) --target $(SANITIZED_TARGETS)
	@bash scripts/sanitized-ctest.sh $(TSAN_BUILD_DIR)

# Each fuzzer for FUZZ_SECONDS, one after the other, with a summary of executions.
fuzz: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja $(CLANG_FLAGS) -DPARLOWICK_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) --target fuzzers
	@bash scripts/fuzz.sh $(ASAN_BUILD_DIR) $(FUZZ_SECONDS)
