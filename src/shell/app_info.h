#pragma once

namespace parlowick {
inline constexpr const char* APP_NAME = "Parlowick";
inline constexpr const char* APP_VERSION = "1.1.0";
inline constexpr const char* APP_IDENTIFIER = "com.hollet.parlowick";
}  // namespace parlowick
