#pragma once

// A value behind its own mutex, for the process-wide slots that threads swap values in and out of.

#include <mutex>
#include <utility>

namespace parlowick {

// The mutex is held only to swap the value in or out, never across a wait.
template <class T>
struct Guarded {
  T take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, T{});
  }
  T replace(T next) {
    std::lock_guard lock(mutex);
    return std::exchange(value, std::move(next));
  }

  std::mutex mutex;
  T value{};
};

}  // namespace parlowick
