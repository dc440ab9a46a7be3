#pragma once

namespace parlowick::test {

// ThreadSanitizer runs code several times slower and keeps shadow memory for all that
// the code touches: time limits stretch, and the process's size is no measure of ours.
// AddressSanitizer keeps freed memory in quarantine, so the process's size grows with
// what was freed too: memory bounds are checked by the uninstrumented run only.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARLOWICK_TEST_UNDER_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define PARLOWICK_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(PARLOWICK_TEST_UNDER_TSAN)
#define PARLOWICK_TEST_UNDER_TSAN 1
inline constexpr int SANITIZER_SLOWDOWN = 4;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif
#if defined(PARLOWICK_TEST_UNDER_TSAN) || defined(__SANITIZE_ADDRESS__) || defined(PARLOWICK_TEST_UNDER_ASAN)
inline constexpr bool MEMORY_BOUNDS_HOLD = false;
#else
inline constexpr bool MEMORY_BOUNDS_HOLD = true;
#endif

}  // namespace parlowick::test
