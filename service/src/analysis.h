#pragma once

// A fixed analysis for tests: the local service does not analyse recordings, so with
// "--analysis FILE" every session that processes without error gets these results.
//
//   {"summary": "Markdown",            each field optional
//    "analysis": "Markdown",
//    "scores": {"overall": 82, ...},   numbers or null
//    "transcript": "You: ...\nThem: ...",   used only when the live session left none
//    "insights": {"strengths": [...], "improvements": [...], "patterns": [...]}}
//                                      replace the user's insights

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "store.h"

namespace parlowick::service {

struct AnalysisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Analysis {
  std::optional<std::string> summary;
  std::optional<std::string> analysis;
  std::optional<std::string> scores;  // a JSON object as text
  std::optional<std::string> transcript;
  std::optional<Insights> insights;
};

// Throws AnalysisError naming the file and what is wrong with it.
Analysis parse_analysis(const std::string& text);
Analysis load_analysis(const std::filesystem::path& file);

}  // namespace parlowick::service
