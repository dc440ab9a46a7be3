// Reading the fixed analysis that tests hand the service with --analysis.

#include "analysis.h"

#include <fstream>
#include <sstream>

#include "http_types.h"

namespace parlowick::service {
namespace {

// A missing key and null both mean no value, while an empty text is kept as a value. Any other
// type throws.
std::optional<std::string> text_field(const Json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw AnalysisError(std::string(key) + " must be a text");
  return it->get<std::string>();
}

// A missing key gives an empty list, but null is refused here, unlike in text_field.
std::vector<std::string> text_list(const Json& insights, const char* key) {
  auto it = insights.find(key);
  if (it == insights.end()) return {};
  if (!it->is_array()) throw AnalysisError(std::string("insights.") + key + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) throw AnalysisError(std::string("insights.") + key + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Returns a complete result or throws at the first bad field. Keys it does not look up are
// ignored.
Analysis parse_analysis(const std::string& text) {
  Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) throw AnalysisError("not a JSON object");
  Analysis out;
  out.summary = text_field(root, "summary");
  out.analysis = text_field(root, "analysis");
  out.transcript = text_field(root, "transcript");
  if (auto it = root.find("scores"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) throw AnalysisError("scores must be an object");
    for (const auto& [key, value] : it->items()) {
      // The check covers the direct members only, so a nested object or list as a score throws.
      if (!value.is_number() && !value.is_null()) throw AnalysisError("score " + key + " must be a number or null");
    }
    // Kept as re-serialised text; an empty object becomes "{}", which still counts as present
    // scores.
    out.scores = it->dump();
  }
  if (auto it = root.find("insights"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) throw AnalysisError("insights must be an object");
    // An insights object always sets the three lists together: with only "strengths" given, the
    // other two are present but empty.
    out.insights = Insights{text_list(*it, "strengths"), text_list(*it, "improvements"), text_list(*it, "patterns")};
  }
  return out;
}

Analysis load_analysis(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw AnalysisError("cannot read analysis " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    return parse_analysis(text.str());
  } catch (const AnalysisError& e) {
    // Puts the file in front of the parser's message, so a file x.json holding [] reports
    // "analysis x.json: not a JSON object".
    throw AnalysisError("analysis " + file.string() + ": " + e.what());
  }
}

}  // namespace parlowick::service
