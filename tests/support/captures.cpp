#include "support/captures.h"

#include <unistd.h>

#include <atomic>

namespace parlowick::test {

std::filesystem::path new_capture_dir(const std::string& kind) {
  // Tests run as separate processes, often at once: the pid keeps their folders apart.
  static std::atomic<int> counter{0};
  const auto dir = std::filesystem::path(PARLOWICK_ARTIFACTS) / "captures" /
                   (kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace parlowick::test
