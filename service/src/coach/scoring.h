#pragma once

// Post-session analysis: measurable signals of a transcript, the five scores computed from them,
// the Markdown summary and feedback, and insights across sessions. Pure; the formulas are
// explained in the README's local-service section.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlowick::service::coach {

using Json = nlohmann::ordered_json;

struct Turn {
  std::string speaker;  // "You", "Them" or "Interviewer"
  std::string text;
};

// "Speaker: text" lines; lines of other shapes, and bracketed markers such as "[answer 1, 12 s]",
// are left out.
std::vector<Turn> parse_transcript(const std::string& transcript);
std::string format_transcript(const std::vector<Turn>& turns);

// Seconds of speech per side, measured on the audio; absent when there was no audio.
struct SpeechTime {
  double you = 0;
  double others = 0;
};

struct Signals {
  int user_words = 0;
  int other_words = 0;
  int answers = 0;                       // the user's turns
  // The user spoke English: filler and structure words are known in English only, so in
  // another language they are neither counted nor scored.
  bool english = true;
  std::optional<double> words_per_minute;  // needs the user's speech time
  int fillers = 0;
  double filler_rate = 0;                // fillers per 100 words of the user
  double talk_share = 0;                 // the user's share of the speech (time, else words), 0-1
  double average_answer_words = 0;
  double structure_markers_per_answer = 0;
  std::optional<double> question_overlap;  // share of the questions' topic words the user took up
  std::optional<double> context_overlap;   // share of the context's topic words the user used
};

Signals measure(const std::vector<Turn>& turns, const std::string& context, const std::optional<SpeechTime>& time);

struct Scores {
  std::optional<int> overall, clarity, confidence, relevance, structure;
};

// Nothing to score when the user said nothing.
std::optional<Scores> score(const Signals& signals);

Json signals_to_json(const Signals& s);
Signals signals_from_json(const Json& j);
Json scores_to_json(const Scores& s);  // only the scores that exist

// Feedback in Markdown: each score with the figures behind it.
std::string analysis_markdown(const Signals& signals, const std::optional<Scores>& scores);
// A short Markdown summary of the conversation.
std::string summary_markdown(const std::vector<Turn>& turns, const Signals& signals, const std::string& session_type);

struct SessionFacts {
  Signals signals;
  std::optional<Scores> scores;
};
struct InsightLists {
  std::vector<std::string> strengths, improvements, patterns;
};
// From the user's analysed sessions, newest first.
InsightLists derive_insights(const std::vector<SessionFacts>& sessions);

}  // namespace parlowick::service::coach
