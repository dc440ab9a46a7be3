// The other side's words heard again in the microphone, told by their timing.

#include "coach/echoed_words.h"

#include <algorithm>

#include "coach/words.h"

namespace parlowick::service::coach {

bool said_then(const TimedWord& word, const std::vector<TimedWord>& said, double delay_s, double slack_s) {
  const auto spelled = split_words(word.text);
  return std::any_of(said.begin(), said.end(), [&](const TimedWord& t) {
    // The spans need only overlap, after the shift and the slack: with delay 0.2 and slack 0.1,
    // their word ending at 9.72 counts as ending at 9.92, which still meets one starting at 10.0
    // (9.92 > 9.9).
    return split_words(t.text) == spelled && t.start_s + delay_s < word.end_s + slack_s && t.end_s + delay_s > word.start_s - slack_s;
  });
}

void EchoedWords::heard_from_them(const Utterance& u) {
  said_.insert(said_.end(), u.words.begin(), u.words.end());
  if (said_.empty()) return;
  // The newest word cannot end before this limit, so the loop stops before said_ runs empty.
  const double keep_from = said_.back().end_s - KEPT_S;
  while (said_.front().end_s < keep_from) said_.pop_front();
}

bool EchoedWords::take_out(Utterance& mine, double delay_s) const {
  const std::vector<TimedWord> said(said_.begin(), said_.end());
  std::vector<TimedWord> kept;
  for (const auto& w : mine.words)
    if (!said_then(w, said, delay_s)) kept.push_back(w);
  // Nothing taken out: the text stays as it came, even where it has no timed words to rebuild it
  // from.
  if (kept.size() == mine.words.size()) return !mine.text.empty();
  mine.text.clear();
  for (const auto& w : kept) mine.text += (mine.text.empty() ? "" : " ") + w.text;
  mine.words = std::move(kept);
  return !mine.text.empty();
}

}  // namespace parlowick::service::coach
