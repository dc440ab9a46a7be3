#pragma once

// What of the other side's voice gets through the echo canceller (while it is still learning
// the room, or when the room changes) is heard as the other side's very words, at the moment it
// said them, one echo delay later. The user seldom says the same word at the same instant, so
// such words are taken out of the user's transcript.

#include <deque>
#include <vector>

#include "coach/recognizer.h"
#include "coach/transcriber.h"

namespace parlowick::service::coach {

class EchoedWords {
 public:
  // An echo's word is heard within a few hundredths of a second of where the other side's was
  // (echo_bench); a wider window takes in chance meetings of common words ("and", "you").
  static constexpr double SLACK_S = 0.1;
  // The other side's words older than this (seconds) behind its latest are let go.
  static constexpr double KEPT_S = 60;

  // A result of the other side's transcriber, in its order.
  void heard_from_them(const Utterance& u);
  // Takes out of a final of the user the words the other side said at that moment (`delay_s`
  // earlier in its stream); its text follows. False when none of its words is left.
  bool take_out(Utterance& mine, double delay_s) const;

 private:
  std::deque<TimedWord> said_;
};

// Whether the other side said `word` at that moment: the same word (whatever its case and the
// punctuation around it), `delay_s` earlier, give or take `slack_s`.
bool said_then(const TimedWord& word, const std::vector<TimedWord>& said, double delay_s,
               double slack_s = EchoedWords::SLACK_S);

}  // namespace parlowick::service::coach
