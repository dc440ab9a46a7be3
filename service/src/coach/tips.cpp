// The rules behind the live tips: the other side's questions, pace, filler words, long monologues.

#include "coach/tips.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "coach/words.h"

namespace parlowick::service::coach {
namespace {

// The pace is judged over the user's speech of the last minute, once there is enough of it.
constexpr double PACE_WINDOW = 60.0;
constexpr double PACE_MIN_SPEECH = 20.0;
constexpr int PACE_MIN_WORDS = 30;
constexpr double PACE_TIP_GAP = 120.0;
constexpr int MIN_FILLERS = 4;
constexpr double MIN_FILLER_SHARE = 0.04;
constexpr std::size_t MAX_KEYWORDS = 3;
constexpr std::size_t MAX_MENTION = 140;
// Shorter words ("the", "and", "for") are in nearly every sentence and tell none apart.
constexpr std::size_t MIN_SHARED_WORD = 4;

// Words of nearly every interview question and every résumé: alone they say nothing of what
// is asked ("why do you want to work for our company" is no cue for "I take on too much work").
bool is_interview_word(const std::string& stemmed) {
  static const std::set<std::string> WORDS = {stem("job"), stem("work"), stem("company"), stem("role"),
                                              stem("position"), stem("career")};
  return WORDS.count(stemmed) > 0;
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

}  // namespace

bool is_question(const std::string& text) {
  // The recogniser punctuates, in every language: a question mark says it at once.
  for (const char* mark : {"?", "\xEF\xBC\x9F", "\xD8\x9F", "\xC2\xBF"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  static const std::vector<std::vector<std::string>> OPENINGS = {
      {"what"}, {"why"}, {"how"}, {"when"}, {"where"}, {"who"}, {"which"}, {"whose"},
      {"tell", "me"}, {"tell", "us"}, {"describe"}, {"explain"}, {"walk", "me"}, {"give", "me"},
      {"can", "you"}, {"could", "you"}, {"would", "you"}, {"will", "you"}, {"do", "you"}, {"did", "you"},
      {"have", "you"}, {"are", "you"}, {"were", "you"}, {"is", "there"}, {"is", "it"}, {"what's"}, {"how's"}};
  // "that's what I hoped", "this is how we work": a question word after these starts a statement.
  static const std::vector<std::string> STATEMENT_LEADS = {"that's", "here's", "it's", "is", "was"};
  auto words = split_words(text);
  // A question may follow a short lead-in ("okay so what ..."): look at the first few words.
  for (std::size_t at = 0; at < std::min<std::size_t>(words.size(), 3); ++at) {
    if (at > 0 && std::find(STATEMENT_LEADS.begin(), STATEMENT_LEADS.end(), words[at - 1]) != STATEMENT_LEADS.end())
      continue;
    for (const auto& opening : OPENINGS) {
      const std::size_t end = at + opening.size();
      if (end > words.size() ||
          !std::equal(opening.begin(), opening.end(), words.begin() + static_cast<std::ptrdiff_t>(at)))
        continue;
      // "they tell us to wait" passes on an instruction; "tell us about..." asks for an answer.
      if (opening[0] == "tell" && end < words.size() && words[end] == "to") continue;
      return true;
    }
  }
  return false;
}

namespace {

// What was said, matched against the context and résumé: its topic words found there (at most
// MAX_KEYWORDS, in the order said), the sentence that holds the most of them, and how many
// sentences hold any of them. On a tie the sentence that shares more of the line's other words
// wins ("why did you leave your last job": "last" tells the job left from the job applied for),
// then the earliest. A sentence that holds just one topic word, an interview word, is named only
// if it shares another word of the line too. `hits` is 0 when no sentence is named.
struct Match {
  std::vector<std::string> keywords;
  std::string sentence;
  std::size_t hits = 0;
  std::size_t sentences_named = 0;
};

Match match_context(const std::string& line, const std::string& context, const std::string& resume) {
  std::set<std::string> known;
  for (const auto& w : content_words(context + "\n" + resume)) known.insert(stem(w));
  Match m;
  std::set<std::string> taken;
  for (const auto& w : content_words(line)) {
    const auto s = stem(w);
    if (known.count(s) && taken.insert(s).second && m.keywords.size() < MAX_KEYWORDS) m.keywords.push_back(w);
  }
  std::set<std::string> line_stems;
  for (const auto& w : split_words(line))
    if (w.size() >= MIN_SHARED_WORD) line_stems.insert(stem(w));
  std::size_t best_shared = 0;
  for (const auto& s : sentences(context + "\n" + resume)) {
    std::set<std::string> stems;
    for (const auto& w : split_words(s)) stems.insert(stem(w));
    std::set<std::string> hit;  // the line's topic words that this sentence holds
    for (const auto& k : m.keywords)
      if (stems.count(stem(k))) hit.insert(stem(k));
    const std::size_t hits = hit.size();
    m.sentences_named += hits > 0;
    if (hits == 0 || hits < m.hits) continue;
    const auto shared = static_cast<std::size_t>(
        std::count_if(line_stems.begin(), line_stems.end(), [&](const auto& w) { return stems.count(w) > 0; }));
    if (hits == 1 && is_interview_word(*hit.begin()) &&
        std::none_of(line_stems.begin(), line_stems.end(), [&](const auto& w) { return stems.count(w) && !hit.count(w); }))
      continue;
    if (hits > m.hits || shared > best_shared) {
      m.hits = hits;
      m.sentence = s;
      best_shared = shared;
    }
  }
  return m;
}

std::string mention_tip(Match m) {
  // Cutting at the last space within the limit keeps words whole, and with them any UTF-8
  // character of several bytes.
  if (m.sentence.size() > MAX_MENTION) m.sentence = m.sentence.substr(0, m.sentence.rfind(' ', MAX_MENTION)) + "…";
  return "[" + join(m.keywords, ", ") + "] → Mention: " + m.sentence + ".";
}

// The tip for a question that names nothing of the context or résumé, keyed by its own words.
std::optional<std::string> example_tip(const std::string& question) {
  const auto asked = content_words(question);
  if (asked.empty()) return std::nullopt;
  const std::vector<std::string> own(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, asked.size())));
  return "[" + join(own, ", ") + "] → Answer with one concrete example: the situation, what you did, and the result.";
}

}  // namespace

std::optional<std::string> meaning_mention(const std::string& question, const SentenceIndex& index) {
  const auto found = index.closest(question);
  if (!found || found->similarity < MIN_SIMILARITY) return std::nullopt;
  Match m;
  m.sentence = found->sentence;
  std::set<std::string> in_sentence;
  for (const auto& w : split_words(found->sentence)) in_sentence.insert(stem(w));
  const auto asked = content_words(question);
  for (const auto& w : asked)
    if (in_sentence.count(stem(w)) && m.keywords.size() < MAX_KEYWORDS) m.keywords.push_back(w);
  for (std::size_t i = 0; m.keywords.empty() && i < std::min<std::size_t>(2, asked.size()); ++i) m.keywords.push_back(asked[i]);
  return mention_tip(m);
}

std::string answer_kind_tip(const std::string& question) {
  const auto words = split_words(question);
  const std::string said = " " + join(words, " ") + " ";
  auto holds = [&](std::initializer_list<const char*> phrases) {
    return std::any_of(phrases.begin(), phrases.end(), [&](const char* p) { return said.find(std::string(" ") + p + " ") != std::string::npos; });
  };
  const auto asked = content_words(question);
  const std::vector<std::string> own(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, asked.size())));
  const std::string keys = own.empty() ? "" : "[" + join(own, ", ") + "] → ";
  if (holds({"how many", "how much", "how long", "how often", "how big", "how large", "what percentage", "salary",
             "budget", "figure", "figures", "numbers", "combien", "wie viel", "wie viele", "cuánto", "cuántos", "cuánta"}))
    return keys + "Answer with a number: the figure first, then what it rests on.";
  if (holds({"what would you", "how would you", "what will you", "how will you", "would you approach", "plan", "plans",
             "first weeks", "first months", "first 90 days", "first year", "in five years", "see yourself",
             "going forward", "que feriez-vous", "comment feriez-vous", "was würden sie", "wie würden sie", "qué haría",
             "cómo haría"}))
    return keys + "Answer with a plan: the first steps in order, and how you would know they work.";
  return keys + "Answer with one concrete example: the situation, what you did, and the result.";
}

std::optional<std::string> question_mention(const std::string& question, const std::string& context,
                                            const std::string& resume) {
  const auto m = match_context(question, context, resume);
  if (m.hits == 0) return std::nullopt;
  return mention_tip(m);
}

std::optional<std::string> question_tip(const std::string& question, const std::string& context,
                                        const std::string& resume) {
  if (auto mention = question_mention(question, context, resume)) return mention;
  return example_tip(question);
}

namespace {

// The "Mention" tip for a line of the other side, as a question or as a topic; nothing else.
std::optional<std::string> mention_for(const std::string& line, const std::string& context, const std::string& resume) {
  if (!is_question(line)) return topic_tip(line, context, resume);
  const auto m = match_context(line, context, resume);
  if (m.hits == 0) return std::nullopt;
  return mention_tip(m);
}

}  // namespace

std::optional<std::string> topic_tip(const std::string& said, const std::string& context, const std::string& resume) {
  const auto m = match_context(said, context, resume);
  // In a short line one topic word is enough when it points at one sentence alone: a follow-up
  // ("and the deadlines") or a question whose opening was misheard ("older city") is little more
  // than its topic. In a longer line one such word is mostly a passing mention or a misheard
  // common word (tip_bench's statements); a word several sentences share, or a line touching
  // several, says too little about which one is meant.
  const bool sole = m.hits == 1 && m.sentences_named == 1 && split_words(said).size() <= SHORT_LINE_WORDS;
  if (m.hits < MIN_TOPIC_HITS && !sole) return std::nullopt;
  return mention_tip(m);
}

// 90 words in 30 seconds make 180 words per minute. A pace exactly on either limit draws no tip.
std::optional<std::string> pace_tip(int words, double seconds) {
  if (seconds <= 0) return std::nullopt;
  const double wpm = words * 60.0 / seconds;
  const auto rounded = std::to_string(static_cast<long>(std::lround(wpm)));
  if (wpm > PACE_HIGH) {
    return "You are speaking at about " + rounded + " words per minute. Slow down and pause between points.";
  }
  if (wpm < PACE_LOW) {
    return "You are speaking at about " + rounded + " words per minute. Pick up the pace a little and keep your "
           "sentences short.";
  }
  return std::nullopt;
}

// counts[i] belongs to filler_phrases()[i], so both must keep the same order. words is the number
// of words over which those fillers were counted.
std::optional<std::string> filler_tip(const std::vector<int>& counts, int words) {
  int total = 0;
  for (int c : counts) total += c;
  if (total < MIN_FILLERS || words <= 0 || static_cast<double>(total) / words < MIN_FILLER_SHARE) return std::nullopt;
  std::vector<std::string> parts;
  const auto& phrases = filler_phrases();
  for (std::size_t i = 0; i < counts.size() && i < phrases.size(); ++i) {
    if (counts[i] > 0) {
      parts.push_back("\"" + phrases[i] + "\" " + std::to_string(counts[i]) + (counts[i] == 1 ? " time" : " times"));
    }
  }
  // One entry stands alone; otherwise commas separate all but the last, as in "a, b and c".
  std::string list = parts.size() == 1 ? parts[0] : join({parts.begin(), parts.end() - 1}, ", ") + " and " + parts.back();
  return "You said " + list + ". Pause silently instead of filling the gap.";
}

std::optional<std::string> monologue_tip(double seconds) {
  if (seconds <= MONOLOGUE_SECONDS) return std::nullopt;
  // Rounded to the nearest minute: 100 seconds are reported as 2 minutes.
  const auto minutes = static_cast<long>(std::lround(seconds / 60.0));
  return "You have been talking for about " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
         " without a pause. Wrap up your point and let the other person respond.";
}

// The checks run in order and the first that applies gives the only tip; praise is left for an
// answer that passes them all.
std::string answer_tip(const std::string& answer, double seconds, const std::string& resume) {
  const auto words = split_words(answer);
  const auto secs = std::to_string(static_cast<long>(std::lround(seconds)));
  if (words.empty()) {
    return "I could not make out your answer. Speak a little louder or closer to the microphone.";
  }
  if (seconds < ANSWER_SHORT_SECONDS) {
    return "That answer took " + secs + " seconds. Add one concrete example: the situation, what you did, and the result.";
  }
  if (seconds > ANSWER_LONG_SECONDS) {
    return "That answer took about " + std::to_string(static_cast<long>(std::lround(seconds / 60.0))) +
           " minutes. Aim for two: your point first, then one example.";
  }
  if (auto fillers = filler_tip(count_fillers(words), static_cast<int>(words.size()))) return *fillers;
  if (const auto from_resume = content_words(resume); !from_resume.empty()) {
    const std::set<std::string> said(words.begin(), words.end());
    // A single shared word is enough to count as drawing on the résumé. Words must match exactly
    // here, without stem.
    const bool used = std::any_of(from_resume.begin(), from_resume.end(), [&](const auto& w) { return said.count(w); });
    if (!used) {
      const std::size_t n = std::min<std::size_t>(3, from_resume.size());
      return "[" + join({from_resume.begin(), from_resume.begin() + static_cast<std::ptrdiff_t>(n)}, ", ") +
             "] → Tie your answer to your résumé: name a role, a project or a result from it.";
    }
  }
  static const std::set<std::string> RESULT_WORDS = {"result", "results", "so", "learned", "improved", "increased",
                                                     "reduced", "saved", "grew", "cut", "percent", "delivered"};
  // Only the last 25 words are searched, since the result should close the answer. For 40 words
  // the search starts at index 15; for 10 words the min keeps the subtraction at 0.
  const std::size_t tail = words.size() - std::min<std::size_t>(words.size(), 25);
  const bool result = std::any_of(words.begin() + static_cast<std::ptrdiff_t>(tail), words.end(), [](const auto& w) {
    return RESULT_WORDS.count(w) || std::isdigit(static_cast<unsigned char>(w[0]));
  });
  if (!result) return "End on the result: what changed because of what you did, with a number if you have one.";
  return "Good answer: " + secs + " seconds, an example and its result. Keep that shape.";
}

std::optional<std::string> TipRules::on_final(const std::string& speaker, const std::string& text, double start_s,
                                              double end_s) {
  const bool quiet = last_tip_ && end_s - *last_tip_ < MIN_TIP_GAP;
  std::optional<std::string> tip;
  if (speaker == "Them") {
    run_start_.reset();  // the other side spoke: the user's stretch of talk is over
    const bool by_meaning = index_ && index_->ready();
    if (!quiet && by_meaning && is_question(text)) {
      // A question that repeats two topic words of one sentence names it surely. One topic word
      // that only one sentence holds names it when that sentence is also the closest in meaning,
      // however close: misheard questions ("handle tight bear lines") keep their sentence
      // (tip_bench's spoken questions 90 % → 98 %, as the word rules alone), at the cost of 2 of
      // meaning_bench's 32 paraphrases asked where their answer is missing naming a wrong one.
      const auto words = match_context(text, context_, resume_);
      if (words.hits >= MIN_TOPIC_HITS) tip = mention_tip(words);
      if (!tip) tip = meaning_mention(text, *index_);
      if (!tip && words.hits == 1 && words.sentences_named == 1) {
        const auto near = index_->closest(text);
        if (near && near->sentence == words.sentence) tip = mention_tip(words);
      }
      if (!tip) tip = answer_kind_tip(text);
    } else if (!quiet) {
      tip = mention_for(text, context_, resume_);
      // A question whose words name nothing.
      if (!tip && is_question(text)) tip = example_tip(text);
    }
  } else if (speaker == "You") {
    const auto words = split_words(text);
    if (!run_start_ || start_s - run_end_ > MONOLOGUE_PAUSE) {
      run_start_ = start_s;
      run_tipped_ = false;
    }
    run_end_ = end_s;
    recent_.push_back({static_cast<int>(words.size()), start_s, end_s});
    std::erase_if(recent_, [&](const Spoken& s) { return s.end_s < end_s - PACE_WINDOW; });
    auto counts = count_fillers(words);
    fillers_.resize(counts.size(), 0);
    for (std::size_t i = 0; i < counts.size(); ++i) fillers_[i] += counts[i];
    words_since_filler_tip_ += static_cast<int>(words.size());
    if (quiet) return std::nullopt;

    if (!run_tipped_ && (tip = monologue_tip(end_s - *run_start_))) {
      run_tipped_ = true;
    } else if ((tip = filler_tip(fillers_, words_since_filler_tip_))) {
      std::fill(fillers_.begin(), fillers_.end(), 0);
      words_since_filler_tip_ = 0;
    } else if (!pace_tip_at_ || end_s - *pace_tip_at_ >= PACE_TIP_GAP) {
      int spoken_words = 0;
      double seconds = 0;
      for (const auto& s : recent_) {
        spoken_words += s.words;
        seconds += s.end_s - s.start_s;
      }
      if (seconds >= PACE_MIN_SPEECH && spoken_words >= PACE_MIN_WORDS && (tip = pace_tip(spoken_words, seconds))) {
        pace_tip_at_ = end_s;
      }
    }
  }
  if (tip) last_tip_ = end_s;
  return tip;
}

}  // namespace parlowick::service::coach
