# The bridge's catalogue (src/bridge_catalogue.json) as C++ constants, so that the core names
# commands, argument keys, events and error codes only through it; the UI imports the same file.
# Written at configure time, and again whenever the catalogue changes.

set(BRIDGE_CATALOGUE_JSON ${PROJECT_SOURCE_DIR}/src/bridge_catalogue.json)
set(BRIDGE_CATALOGUE_H ${CMAKE_BINARY_DIR}/generated/bridge_catalogue.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRIDGE_CATALOGUE_JSON})
file(READ ${BRIDGE_CATALOGUE_JSON} catalogue)

# "suggestion-delta" -> suggestion_delta, "maxBytes" -> max_bytes.
function(catalogue_identifier name out)
  if(NOT name MATCHES "^[a-z][a-zA-Z0-9_-]*$")
    message(FATAL_ERROR "${BRIDGE_CATALOGUE_JSON}: \"${name}\" cannot be named in C++")
  endif()
  string(REGEX REPLACE "([A-Z])" "_\\1" id "${name}")
  string(TOLOWER "${id}" id)
  string(REPLACE "-" "_" id "${id}")
  set(${out} ${id} PARENT_SCOPE)
endfunction()

# The member names of the object at the given path; empty when it is absent.
function(catalogue_members out)
  set(names "")
  string(JSON count ERROR_VARIABLE absent LENGTH "${catalogue}" ${ARGN})
  if(NOT absent AND count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${catalogue}" ${ARGN} ${i})
      list(APPEND names "${name}")
    endforeach()
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(cpp_types_string "std::string")
set(cpp_types_boolean "bool")
set(cpp_types_integer "std::int64_t")
set(cpp_types_number "double")
set(cpp_types_string_array "std::vector<std::string>")

set(command_names "")
set(command_list "")
set(arg_namespaces "")
catalogue_members(commands commands)
foreach(command IN LISTS commands)
  catalogue_identifier("${command}" id)
  string(APPEND command_names "inline constexpr const char* ${id} = \"${command}\";\n")
  list(APPEND command_list ${id})
  set(keys "")
  foreach(part IN ITEMS required optional)
    string(SUBSTRING ${part} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${part} 1 -1 rest)
    catalogue_members(names commands ${command} ${part})
    foreach(key IN LISTS names)
      string(JSON type GET "${catalogue}" commands ${command} ${part} ${key})
      string(REPLACE "[]" "_array" type_id "${type}")
      if(NOT type_id MATCHES "^[a-z_]+$" OR NOT DEFINED cpp_types_${type_id})
        message(FATAL_ERROR "${BRIDGE_CATALOGUE_JSON}: ${command}.${key} has the unknown type \"${type}\"")
      endif()
      catalogue_identifier("${key}" key_id)
      string(APPEND keys "inline constexpr shell::${first}${rest}Key<${cpp_types_${type_id}}> ${key_id}{\"${key}\"};\n")
    endforeach()
  endforeach()
  if(keys)
    string(APPEND arg_namespaces "namespace ${id} {\n${keys}}  // namespace ${id}\n")
  endif()
endforeach()

set(event_names "")
set(event_list "")
catalogue_members(events events)
foreach(event IN LISTS events)
  catalogue_identifier("${event}" id)
  string(APPEND event_names "inline constexpr const char* ${id} = \"${event}\";\n")
  list(APPEND event_list ${id})
endforeach()

list(JOIN command_list ", " command_list)
list(JOIN event_list ", " event_list)

set(error_codes "")
catalogue_members(errors errors)
foreach(code IN LISTS errors)
  catalogue_identifier("${code}" id)
  string(APPEND error_codes "inline constexpr const char* ${id} = \"${code}\";\n")
endforeach()

# Rewritten only when the text changes, so that an unchanged catalogue rebuilds nothing.
file(CONFIGURE OUTPUT ${BRIDGE_CATALOGUE_H} CONTENT [=[
// Generated from src/bridge_catalogue.json by cmake/bridge_catalogue.cmake: edit the catalogue, not this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/args.h"

namespace parlowick::catalogue {

// The command names, as the page calls them.
namespace command {
@command_names@
inline constexpr const char* all[] = {@command_list@};
}  // namespace command

// Each command's argument keys with their types, one namespace per command.
namespace arg {
@arg_namespaces@}  // namespace arg

// The event names, as the page listens for them.
namespace event {
@event_names@
inline constexpr const char* all[] = {@event_list@};
}  // namespace event

// The stable codes that some failures carry beside their text.
namespace error {
@error_codes@}  // namespace error

}  // namespace parlowick::catalogue
]=] @ONLY)
