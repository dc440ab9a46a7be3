#pragma once

// Coaching tips written by rules over the live transcripts, the session's context and the
// user's résumé. Pure: times are stream seconds handed in by the caller.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coach/sentence_index.h"

namespace parlowick::service::coach {

inline constexpr double MIN_TIP_GAP = 20.0;         // seconds between two tips
inline constexpr double PACE_LOW = 130.0;           // words per minute
inline constexpr double PACE_HIGH = 175.0;
inline constexpr double MONOLOGUE_SECONDS = 90.0;   // talking this long without a pause
inline constexpr double MONOLOGUE_PAUSE = 2.0;      // a pause this long ends a monologue

// Whether a recognised utterance asks something: it holds a question mark (in any script), or it
// opens with an English question word or a request such as "tell me" or "walk me through".
bool is_question(const std::string& text);

// "[keyword, keyword] → sentence": the question's keywords found in the context or résumé (or,
// when none are, the question's own), and the sentence of the context or résumé that holds the
// most of them; one that holds just an interview word ("job", "work") must share another word
// of the question. Nothing when the question has no topic words.
std::optional<std::string> question_tip(const std::string& question, const std::string& context,
                                        const std::string& resume);
// question_tip's "Mention" alone: nothing when the question names no sentence of them.
std::optional<std::string> question_mention(const std::string& question, const std::string& context,
                                            const std::string& resume);

// The same "Mention" tip when the other side, without asking (or asked in words the recogniser
// missed), names MIN_TOPIC_HITS or more topic words of one sentence of the context or résumé, or
// in a line of at most SHORT_LINE_WORDS words one topic word that only that sentence holds and no
// topic word of another; else nothing.
inline constexpr std::size_t MIN_TOPIC_HITS = 2;
inline constexpr std::size_t SHORT_LINE_WORDS = 5;
std::optional<std::string> topic_tip(const std::string& said, const std::string& context, const std::string& resume);

// How close in meaning (cosine) a question and a sentence of the context or résumé must be for
// the sentence to be named: on meaning_bench's paraphrased questions the highest share of right
// sentences that leaves (nearly) no question a wrong one where its answer is missing.
inline constexpr float MIN_SIMILARITY = 0.45f;

// "[keyword, keyword] → Mention: sentence" for the sentence of `index` closest in meaning to the
// question, if it is close enough; the keywords are the question's topic words the sentence
// shares, else the question's own. Nothing before the index is ready, or when none is close.
std::optional<std::string> meaning_mention(const std::string& question, const SentenceIndex& index);

// What kind of answer fits a question that names nothing of the context: a number ("how many",
// "salary"), a plan ("what would you do", "your first weeks"), else an example.
std::string answer_kind_tip(const std::string& question);

// For `words` spoken in `seconds` of speech, when the pace is outside 130-175 words per minute.
std::optional<std::string> pace_tip(int words, double seconds);

// For filler counts in filler_phrases() order, out of `words` words: when there are at least 4
// and they are at least 4 % of the words.
std::optional<std::string> filler_tip(const std::vector<int>& counts, int words);

// When the user has talked for more than MONOLOGUE_SECONDS without a pause.
std::optional<std::string> monologue_tip(double seconds);

inline constexpr double ANSWER_SHORT_SECONDS = 20.0;  // a practice answer shorter than this lacks an example
inline constexpr double ANSWER_LONG_SECONDS = 150.0;  // a longer one loses the interviewer

// One short tip on a practice answer of `seconds` (its recognised words `answer`, possibly none):
// the first that applies of nothing heard, too short, too long, filler words, the résumé left
// unused, no result at the end; else what to keep doing.
std::string answer_tip(const std::string& answer, double seconds, const std::string& resume);

// The rules of one session, fed with its final utterances in order.
class TipRules {
 public:
  // With `index` (the context's and résumé's sentences embedded), a question's sentence is found
  // by meaning once the index is ready, and by shared words until then.
  TipRules(std::string context, std::string resume, std::shared_ptr<const SentenceIndex> index = nullptr)
      : context_(std::move(context)), resume_(std::move(resume)), index_(std::move(index)) {}

  // A final utterance of "You" or "Them" spoken from `start_s` to `end_s`; the tip to send now,
  // if one is due and the last was at least MIN_TIP_GAP ago.
  std::optional<std::string> on_final(const std::string& speaker, const std::string& text, double start_s,
                                      double end_s);

 private:
  struct Spoken {
    int words;
    double start_s, end_s;
  };
  std::string context_;
  std::string resume_;
  std::shared_ptr<const SentenceIndex> index_;
  std::optional<double> last_tip_;
  std::vector<Spoken> recent_;  // the user's utterances of the last minute
  std::optional<double> pace_tip_at_;
  std::vector<int> fillers_;    // since the last filler tip
  int words_since_filler_tip_ = 0;
  std::optional<double> run_start_;  // the user's current stretch of talk
  double run_end_ = 0;
  bool run_tipped_ = false;
};

}  // namespace parlowick::service::coach
