#pragma once

// The application's name, version and identifier (the identifier names its data directories).

namespace parlowick {
inline constexpr const char* APP_NAME = "Parlowick";
inline constexpr const char* APP_VERSION = "1.1.0";
inline constexpr const char* APP_IDENTIFIER = "com.hollet.parlowick";
}  // namespace parlowick
