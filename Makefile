# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
# `make install` puts the application under PREFIX (DESTDIR is honoured for staging).
PREFIX ?= /usr/local

.PHONY: all deps build run test install package clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)

run: build
	@bash scripts/run-local.sh $(BUILD_DIR)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel 2

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, written to $(BUILD_DIR).
package: build
	@cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR)

# Sanitized builds with clang: ASan+UBSan (with the fuzzers) and ThreadSanitizer.
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_SECONDS ?= 600
CLANG_FLAGS = -DCMAKE_CXX_COMPILER=clang++-14

.PHONY: test-asan test-tsan fuzz

# The C++ suite under ASan and UBSan, and each fuzzer for a few seconds.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja $(CLANG_FLAGS) -DPARLOWICK_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD_DIR)
	@bash scripts/sanitized-ctest.sh $(ASAN_BUILD_DIR)

# The C++ suite under ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja $(CLANG_FLAGS) -DPARLOWICK_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD_DIR)
	@bash scripts/sanitized-ctest.sh $(TSAN_BUILD_DIR)

# Each fuzzer for FUZZ_SECONDS, one after the other, with a summary of executions.
fuzz: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja $(CLANG_FLAGS) -DPARLOWICK_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) --target fuzzers
	@bash scripts/fuzz.sh $(ASAN_BUILD_DIR) $(FUZZ_SECONDS)
