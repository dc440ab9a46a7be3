#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"

namespace parlowick::shell {

// A command's failure; what() is the text the page receives.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The argument object of one command call, read by key with strict JSON types.
// Supported types: std::string, bool, std::int64_t, double, std::vector<std::string>.
class Args {
 public:
  Args(std::string command, Json object);

  template <class T>
  T required(std::string_view key) const;

  // Absent or null reads as no value.
  template <class T>
  std::optional<T> optional(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  CommandError invalid_args(std::string_view key, const std::exception& e) const;

  std::string command_;
  Json object_;
};

}  // namespace parlowick::shell
