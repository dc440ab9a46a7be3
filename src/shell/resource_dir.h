#pragma once

// Locating the application's resource directory from the executable's own path.

#include <filesystem>
#include <optional>

namespace parlowick::shell {

// The application's resource directory (where a bundled ffmpeg may lie), found from
// the executable's own location: <prefix>/share/parlowick for an executable installed
// in <prefix>/bin, otherwise "resources" beside the executable (the build tree).
// No value when the executable's location cannot be read.
std::optional<std::filesystem::path> resource_dir();

}  // namespace parlowick::shell
