#pragma once

// A command's argument object, read by key with strict types, and the failure a command throws.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace parlowick::shell {

// A command's failure; what() is the text the page receives. A few failures also carry a
// stable code, so that the page can tell them apart without reading the text.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
  CommandError(const std::string& text, const char* code) : std::runtime_error(text), code_(code ? code : "") {}

  const char* code() const { return code_; }  // empty when there is none

 private:
  const char* code_ = "";
};

// An argument key with its type and whether the page may leave it out, so that a
// handler reads the key only as it is declared.
template <class T>
struct RequiredKey {
  std::string_view name;
};
template <class T>
struct OptionalKey {
  std::string_view name;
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

  template <class T>
  T required(RequiredKey<T> key) const {
    return required<T>(key.name);
  }
  template <class T>
  std::optional<T> optional(OptionalKey<T> key) const {
    return optional<T>(key.name);
  }

  const std::string& command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  CommandError invalid_args(std::string_view key, const std::exception& e) const;

  std::string command_;
  Json object_;
};

}  // namespace parlowick::shell
