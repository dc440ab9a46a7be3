// Strict, typed reading of a command's argument object, with the error texts the page receives.

#include "shell/args.h"


namespace parlowick::shell {
namespace {

// Describes a JSON value the way the error texts show it: its kind, then the value.
std::string describe(const Json& v) {
  // Scalars appear with their value, so "10" gives: string "10". Arrays and objects give only
  // their kind, which keeps a large argument out of the error text.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

// Throws std::invalid_argument, the type that required() and optional() catch to add the key and
// command name. Being [[noreturn]], it can end a convert specialisation that has no final return.
[[noreturn]] void wrong_type(const Json& v, std::string_view expected) {
  throw std::invalid_argument("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

template <class T>
T convert(const Json& v);

template <>
std::string convert<std::string>(const Json& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

template <>
bool convert<bool>(const Json& v) {
  if (!v.is_boolean()) wrong_type(v, "a boolean");
  return v.get<bool>();
}

template <>
std::int64_t convert<std::int64_t>(const Json& v) {
  // is_number_integer() is also true for unsigned values, and the parser stores 5 as unsigned but
  // -5 as signed, hence the two branches. 9223372036854775807 still fits; one more is refused
  // instead of wrapping to a negative number. A float such as 5.0 reaches wrong_type.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    throw std::invalid_argument("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  wrong_type(v, "i64");
}

template <>
double convert<double>(const Json& v) {
  // Integers are accepted too, so 3 reads as 3.0.
  if (!v.is_number()) wrong_type(v, "a number");
  return v.get<double>();
}

template <>
std::vector<std::string> convert<std::vector<std::string>>(const Json& v) {
  if (!v.is_array()) wrong_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // A single item that is not a string rejects the whole list, and the error describes that item.
  for (const auto& item : v) out.push_back(convert<std::string>(item));
  return out;
}

}  // namespace

CommandError Args::invalid_args(std::string_view key, const std::exception& e) const {
  return CommandError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + e.what());
}

Args::Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {}

const Json* Args::find(std::string_view key) const {
  // Arguments that are not an object count as having no keys, so required() reports a missing key.
  // The returned pointer leads into object_ and lasts only as long as this Args.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

template <class T>
T Args::required(std::string_view key) const {
  const Json* v = find(key);
  // Only an absent key is missing; a key holding null goes on to convert and fails there as an
  // invalid type.
  if (!v) throw CommandError("command " + command_ + " missing required key " + std::string(key));
  try {
    return convert<T>(*v);
  } catch (const std::invalid_argument& e) {
    throw invalid_args(key, e);
  }
}

template <class T>
std::optional<T> Args::optional(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return convert<T>(*v);
  } catch (const std::invalid_argument& e) {
    throw invalid_args(key, e);
  }
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new type needs a convert specialisation and a line below.
#define PARLOWICK_ARG_TYPE(T)                                    \
  template T Args::required<T>(std::string_view) const;          \
  template std::optional<T> Args::optional<T>(std::string_view) const;
PARLOWICK_ARG_TYPE(std::string)
PARLOWICK_ARG_TYPE(bool)
PARLOWICK_ARG_TYPE(std::int64_t)
PARLOWICK_ARG_TYPE(double)
PARLOWICK_ARG_TYPE(std::vector<std::string>)
#undef PARLOWICK_ARG_TYPE

}  // namespace parlowick::shell
