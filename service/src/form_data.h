#pragma once

// multipart/form-data bodies (RFC 7578): the boundary of a Content-Type and the parts of a body.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowick::service {

struct FormPart {
  std::string name;                     // the Content-Disposition's name
  std::optional<std::string> filename;  // present for a file part
  std::string content_type;             // lower case, without parameters; "text/plain" when absent
  std::string_view data;                // into the body
};

// The boundary of a "multipart/form-data; boundary=..." value (quoted or not); nothing
// for another media type or a boundary that the standard does not allow.
std::optional<std::string> form_boundary(std::string_view content_type);

// The parts of `body`, in order; nothing when it is not a well-formed form with that
// boundary (no closing delimiter, a part without a form-data disposition, headers beyond
// a few kilobytes).
std::optional<std::vector<FormPart>> parse_form(std::string_view body, const std::string& boundary);

}  // namespace parlowick::service
