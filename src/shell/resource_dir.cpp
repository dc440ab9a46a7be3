// Locating the application's resource directory from the executable's own path.

#include "shell/resource_dir.h"

#include <system_error>

namespace parlowick::shell {

std::optional<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const std::filesystem::path dir = exe.parent_path();
  if (dir.filename() == "bin") return dir.parent_path() / "share" / "parlowick";
  return dir / "resources";
}

}  // namespace parlowick::shell
