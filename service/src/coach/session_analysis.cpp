// Analysing one finished session and updating the user's insights from their recent sessions.

#include "coach/session_analysis.h"

#include "store.h"

namespace parlowick::service::coach {
namespace {

// Takes one finished session from transcript to stored analysis: the text is parsed, measured,
// scored and written up as Markdown, and the signals and scores are saved as JSON. Saving comes
// before the recent sessions are read back, so that the insights can include this one. Stored
// records are decoded leniently and passed to derive_insights.
constexpr std::int64_t INSIGHT_SESSIONS = 10;

}  // namespace

Analysis analyse_session(Db& db, const std::string& user_id, const std::string& session_id,
                         const std::string& session_type, const std::string& transcript, const std::string& context,
                         const std::optional<SpeechTime>& time) {
  const auto turns = parse_transcript(transcript);
  const auto signals = measure(turns, context, time);
  const auto scores = score(signals);
  Analysis out;
  out.transcript = transcript.empty() ? std::nullopt : std::optional(transcript);
  out.summary = summary_markdown(turns, signals, session_type);
  out.analysis = analysis_markdown(signals, scores);
  if (scores) out.scores = scores_to_json(*scores).dump();
  save_session_signals(db, user_id, session_id, signals_to_json(signals).dump(), out.scores);

  std::vector<SessionFacts> facts;
  // More sessions are requested than derive_insights uses, which leaves room for skipping those
  // without scores. The order is passed on as it comes and must be newest first.
  for (const auto& stored : recent_session_signals(db, user_id, INSIGHT_SESSIONS)) {
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object, so
    // one bad record is skipped without losing the rest.
    const Json measured = Json::parse(stored.signals, nullptr, false);
    if (!measured.is_object()) continue;
    SessionFacts f{signals_from_json(measured), std::nullopt};
    if (stored.scores) {
      Json j = Json::parse(*stored.scores, nullptr, false);
      auto get = [&](const char* key) -> std::optional<int> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number()) return std::nullopt;
        return it->get<int>();
      };
      f.scores = Scores{get("overall"), get("clarity"), get("confidence"), get("relevance"), get("structure")};
    }
    facts.push_back(std::move(f));
  }
  const auto lists = derive_insights(facts);
  out.insights = Insights{lists.strengths, lists.improvements, lists.patterns};
  return out;
}

}  // namespace parlowick::service::coach
