// What the end-to-end harness keeps after each test for the secrets sweep that runs after
// the whole suite: the app's standard error, day log files and emitted events, the local
// service's console, and the tokens the service issued.
#pragma once

#include <filesystem>
#include <string>

namespace parlowick::test {

// A new, empty folder under the build's test artefacts for one app or service run.
std::filesystem::path new_capture_dir(const std::string& kind);

}  // namespace parlowick::test
