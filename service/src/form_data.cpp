// multipart/form-data bodies: boundaries, part headers and parts.

#include "form_data.h"

#include <algorithm>
#include <cctype>

namespace parlowick::service {
namespace {

// A part's header block is a few short lines; anything longer is not a form of ours.
constexpr std::size_t MAX_PART_HEADERS = 8 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for a negative char, which a byte above 127 can be; hence the cast
  // to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameters after the first ";" of a header value: name (lower case) and value (unquoted).
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // pos stands on the ";" before the next parameter, or is npos when none is left. The value
  // form-data; name="a;b"; filename=x gives the pair name and a;b, then the pair filename and x.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    const std::size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(value.substr(pos, eq - pos)));
    std::size_t at = eq + 1;
    while (at < value.size() && value[at] == ' ') ++at;
    std::string text;
    if (at < value.size() && value[at] == '"') {
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        // A backslash makes the next character literal, so "a\"b" reads as a"b and the escaped
        // quote does not end the value.
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        text += value[at];
      }
      // The search resumes at the closing quote, so a ";" inside the quotes never splits the
      // value. When the quote is left open, at has reached the end, pos becomes npos and the loop
      // stops after keeping the text read so far.
      pos = value.find(';', at);
    } else {
      pos = value.find(';', at);
      text = std::string(trim(value.substr(at, pos == std::string_view::npos ? std::string_view::npos : pos - at)));
    }
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  // Names come back in lower case, so the name asked for must be lower case too. Of repeated
  // parameters the first wins.
  for (auto& [n, v] : parameters(value))
    if (n == name) return v;
  return std::nullopt;
}

std::string media_type(std::string_view value) { return lower(trim(value.substr(0, value.find(';')))); }

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  if (media_type(content_type) != "multipart/form-data") return std::nullopt;
  auto boundary = parameter(content_type, "boundary");
  // RFC 2046: 1 to 70 characters, not ending in a blank.
  if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') return std::nullopt;
  // The boundary keeps the case it was sent in, since parse_form matches it byte for byte.
  return boundary;
}

std::optional<std::vector<FormPart>> parse_form(std::string_view body, const std::string& boundary) {
  const std::string first = "--" + boundary;
  // The line break before the dashes belongs to the delimiter, so it does not end up in the data
  // of the part before it.
  const std::string delimiter = "\r\n--" + boundary;
  // The first delimiter opens the body or follows a preamble's line break.
  std::size_t at;
  if (body.starts_with(first)) {
    at = first.size();
  } else {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    at += delimiter.size();
  }
  std::vector<FormPart> parts;
  for (;;) {
    // On every pass at stands just past a delimiter. Two dashes end the form, a line break (after
    // optional blanks) opens another part, and anything else refuses the body.
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter; an epilogue is ignored
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    // Headers up to a blank line; a part without any has its blank line at once.
    std::string_view headers;
    std::size_t data_start = at + 2;
    if (body.substr(at, 2) != "\r\n") {
      const std::size_t headers_end = body.find("\r\n\r\n", at);
      if (headers_end == std::string_view::npos || headers_end - at > MAX_PART_HEADERS) return std::nullopt;
      // The view leaves out the line break of the last header, which is why the loop below takes
      // headers.size() as the end of a line without one.
      headers = body.substr(at, headers_end - at);
      data_start = headers_end + 4;
    }
    FormPart part;
    part.content_type = "text/plain";
    bool form_data = false;
    for (std::size_t line_start = 0; line_start < headers.size();) {
      std::size_t line_end = headers.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = headers.size();
      const std::string_view line = headers.substr(line_start, line_end - line_start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        if (media_type(value) != "form-data") return std::nullopt;
        auto field = parameter(value, "name");
        if (!field) return std::nullopt;
        form_data = true;
        part.name = *field;
        part.filename = parameter(value, "filename");
      } else if (name == "content-type") {
        part.content_type = media_type(value);
      }
      line_start = line_end + 2;
    }
    // A part with no headers, or with headers but no Content-Disposition, gets here with form_data
    // still false, and one such part refuses the whole form.
    if (!form_data) return std::nullopt;
    const std::size_t data_end = body.find(delimiter, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;
    // The data is not copied, so the text behind body must outlive the returned parts.
    part.data = body.substr(data_start, data_end - data_start);
    parts.push_back(std::move(part));
    at = data_end + delimiter.size();
  }
}

}  // namespace parlowick::service
