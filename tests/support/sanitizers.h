#pragma once

namespace parlowick::test {

// ThreadSanitizer runs code several times slower and keeps shadow memory for all that
// the code touches: time limits stretch, and the process's size is no measure of ours.
// AddressSanitizer keeps freed memory in quarantine, so the process's size grows with
// what was freed too: memory bounds are checked by the uninstrumented run only.
// GCC announces a sanitizer with __SANITIZE_*__, clang through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define PARLOWICK_TEST_UNDER_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PARLOWICK_TEST_UNDER_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARLOWICK_TEST_UNDER_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define PARLOWICK_TEST_UNDER_ASAN 1
#endif
#endif

#ifdef PARLOWICK_TEST_UNDER_TSAN
inline constexpr int SANITIZER_SLOWDOWN = 4;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif
#if defined(PARLOWICK_TEST_UNDER_TSAN) || defined(PARLOWICK_TEST_UNDER_ASAN)
inline constexpr bool MEMORY_BOUNDS_HOLD = false;
#else
inline constexpr bool MEMORY_BOUNDS_HOLD = true;
#endif

}  // namespace parlowick::test
