// Signals, scores, the Markdown summary and feedback, and insights across sessions.

#include "coach/scoring.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "coach/tips.h"
#include "coach/words.h"

namespace parlowick::service::coach {
namespace {

constexpr double MIN_TIMED_SPEECH = 5.0;  // seconds: less gives no meaningful pace
constexpr double SHARE_LOW = 0.4, SHARE_HIGH = 0.7;
// In words per answer, an answer being a merged run of the user's lines. score() gives full marks
// for length between the two limits, and the advice in analysis_markdown() changes at the same
// points, so moving one moves both.
constexpr double ANSWER_SHORT = 30, ANSWER_LONG = 200;
// Caps the list that context_overlap is divided by: with a long context, the share used would
// otherwise sink however well the user spoke to it.
constexpr std::size_t CONTEXT_TOPICS = 30;
constexpr std::size_t INSIGHT_WINDOW = 5;  // the newest sessions that insights look at

// Clamps before rounding, so the result stays within 0 to 100 whatever the formulas above it
// produce; halves round up, 72.5 to 73.
int clamp_score(double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 100.0))); }

// Full marks inside the band, then a straight line down by per_unit for each unit outside it. A
// talk share of 0.3 against 0.4 to 0.7 at 200 per unit gives 100 - 200 * 0.1 = 80. The result has
// no floor and may be negative, so callers have to clamp it.
double band_score(double x, double low, double high, double per_unit) {
  if (x < low) return 100 - per_unit * (low - x);
  if (x > high) return 100 - per_unit * (x - high);
  return 100;
}

const std::vector<std::string>& structure_markers() {
  static const std::vector<std::string> MARKERS = {
      "first", "firstly", "second", "secondly", "third", "then", "next", "finally", "because", "therefore",
      "so", "for example", "for instance", "as a result", "in the end", "in summary", "to summarise", "the result"};
  return MARKERS;
}

// Tries each phrase at each position and adds up the hits. `words` must come from split_words() as
// the phrases do, or equal words might not match. In "so for example", "so" matches at 0 and "for
// example" at 1, which makes 2.
int count_phrases(const std::vector<std::string>& words, const std::vector<std::string>& phrases) {
  int n = 0;
  for (const auto& phrase : phrases) {
    const auto parts = split_words(phrase);
    // Written as a sum because the sizes are unsigned: words.size() - parts.size() would wrap
    // round for an answer shorter than the phrase.
    for (std::size_t i = 0; i + parts.size() <= words.size(); ++i) {
      n += std::equal(parts.begin(), parts.end(), words.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return n;
}

// The share of topics found among the user's words, by exact string match. `topics` must not be
// empty, since its size is the divisor; measure() checks that before each call.
double share_used(const std::vector<std::string>& topics, const std::set<std::string>& used) {
  int hits = 0;
  for (const auto& t : topics) hits += used.count(t) > 0;
  return static_cast<double>(hits) / static_cast<double>(topics.size());
}

// Consecutive lines of one speaker are one turn: the recogniser cuts at every pause.
std::vector<Turn> merged(const std::vector<Turn>& turns) {
  std::vector<Turn> out;
  for (const auto& t : turns) {
    if (!out.empty() && out.back().speaker == t.speaker) {
      // The space keeps the last word of one line and the first of the next from fusing into one
      // word when the text is split.
      out.back().text += " " + t.text;
    } else {
      out.push_back(t);
    }
  }
  return out;
}

// With ios::fixed the precision counts digits after the point. Without it, it would count
// significant digits, and 142 at precision 0 would come out as 1e+02.
std::string fixed(double x, int decimals) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(decimals);
  s << x;
  return s.str();
}

std::string percent(double share) { return std::to_string(clamp_score(share * 100)) + "%"; }

}  // namespace

// Reads back the "Speaker: text" lines that format_transcript() writes. Lines without a known
// speaker are skipped rather than reported, so a turn has to fit on one line to survive the round
// trip.
std::vector<Turn> parse_transcript(const std::string& transcript) {
  std::vector<Turn> out;
  std::istringstream in(transcript);
  std::string line;
  while (std::getline(in, line)) {
    // The first ": " ends the speaker, so later ones stay in the text: "You: Note: this" gives
    // "You" and "Note: this".
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string speaker = line.substr(0, colon);
    if (speaker != "You" && speaker != "Them" && speaker != "Interviewer") continue;
    std::string text = line.substr(colon + 2);
    // "[answer 1, 12 s]" marks an answer of which nothing was understood: no words of the user.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') continue;
    out.push_back({speaker, std::move(text)});
  }
  return out;
}

// The newline goes before each turn except the first, so the result has no trailing newline, and
// no turns give an empty string.
std::string format_transcript(const std::vector<Turn>& turns) {
  std::string out;
  for (const auto& t : turns) out += (out.empty() ? "" : "\n") + t.speaker + ": " + t.text;
  return out;
}

namespace {

// Words in other letters than English's (accents, other scripts) are another language's: about
// every fourth word of French, German or Spanish holds one, English words almost never. Too
// few words to tell count as English.
bool reads_as_english(const std::vector<std::string>& words) {
  constexpr std::size_t ENOUGH_WORDS = 20;
  // At the minimum of 20 words, one foreign word (0.05) still passes as English and two (0.10) do
  // not.
  constexpr double MAX_FOREIGN_SHARE = 0.08;
  if (words.size() < ENOUGH_WORDS) return true;
  const auto foreign = std::count_if(words.begin(), words.end(), [](const std::string& w) {
    // Bytes from 0x80 up lie outside ASCII. The parameter is unsigned char because plain char may
    // be signed, and the comparison would then not hold for any byte.
    return std::any_of(w.begin(), w.end(), [](unsigned char c) { return c >= 0x80; });
  });
  return static_cast<double>(foreign) / static_cast<double>(words.size()) <= MAX_FOREIGN_SHARE;
}

}  // namespace

// Turns a transcript into the raw numbers that score() and the texts work from. Any speaker other
// than "You" counts as the other side. What cannot be measured (pace without enough timed speech,
// overlap without topics) is left unset rather than zero, so that score() can leave it out.
Signals measure(const std::vector<Turn>& raw_turns, const std::string& context, const std::optional<SpeechTime>& time) {
  Signals s;
  // Merged first, so that `answers` counts whole answers: three "You" lines in a row are one
  // answer, and the per-answer averages below divide by 1, not 3.
  const auto turns = merged(raw_turns);
  std::vector<std::string> user_words;
  std::string asked;
  int markers = 0;
  for (const auto& t : turns) {
    auto words = split_words(t.text);
    if (t.speaker == "You") {
      ++s.answers;
      // Counted answer by answer, so a phrase cannot match across two answers. The language is not
      // known yet at this point; the count is dropped below if the speech turns out not to be
      // English.
      markers += count_phrases(words, structure_markers());
      user_words.insert(user_words.end(), words.begin(), words.end());
    } else {
      s.other_words += static_cast<int>(words.size());
      // The newline separates the turns, so that words on either side of the join do not run
      // together when topics are picked out.
      asked += t.text + "\n";
    }
  }
  s.user_words = static_cast<int>(user_words.size());
  // Judged over the words of the whole session, because single answers are often too short to
  // tell.
  s.english = reads_as_english(user_words);
  if (!s.english) markers = 0;
  for (int c : s.english ? count_fillers(user_words) : std::vector<int>{}) s.fillers += c;
  // Fillers per 100 words: 6 in 240 words give 2.5. The check avoids dividing by zero when the
  // user said nothing.
  if (s.user_words > 0) s.filler_rate = 100.0 * s.fillers / s.user_words;
  if (s.answers > 0) {
    s.average_answer_words = static_cast<double>(s.user_words) / s.answers;
    s.structure_markers_per_answer = static_cast<double>(markers) / s.answers;
  }
  // `you` is in seconds, hence the 60: 300 words in 120 s are 150 words per minute.
  if (time && time->you >= MIN_TIMED_SPEECH && s.user_words > 0) s.words_per_minute = s.user_words * 60.0 / time->you;
  // Speaking time is preferred for the share, 60 s against 40 s giving 0.6. Without any, as for a
  // typed transcript, word counts stand in for it.
  if (time && time->you + time->others > 0) {
    s.talk_share = time->you / (time->you + time->others);
  } else if (s.user_words + s.other_words > 0) {
    s.talk_share = static_cast<double>(s.user_words) / (s.user_words + s.other_words);
  }
  const std::set<std::string> used(user_words.begin(), user_words.end());
  // With no topics in the questions the overlap stays unset; a zero would count against the user
  // for something that was not asked.
  if (auto topics = content_words(asked); !topics.empty()) s.question_overlap = share_used(topics, used);
  auto context_topics = content_words(context);
  if (context_topics.size() > CONTEXT_TOPICS) context_topics.resize(CONTEXT_TOPICS);
  if (!context_topics.empty()) s.context_overlap = share_used(context_topics, used);
  return s;
}

// Returns nothing when the user said nothing. Otherwise confidence, structure and overall are set
// in every result, which analysis_markdown() relies on, while clarity and relevance may be
// missing.
std::optional<Scores> score(const Signals& s) {
  if (s.user_words == 0) return std::nullopt;
  Scores out;
  // Ten points off per filler in 100 words: a rate of 5 gives 50, and above 10 the value turns
  // negative, so the uses below floor or clamp it.
  const double fillers = 100 - 10 * s.filler_rate;
  const std::optional<double> pace =
      s.words_per_minute ? std::optional(band_score(*s.words_per_minute, PACE_LOW, PACE_HIGH, 2)) : std::nullopt;
  // Fillers are not counted outside English, so clarity rests on pace alone and stays unset when
  // there is no pace either.
  if (!s.english) {
    if (pace) out.clarity = clamp_score(*pace);
  } else {
    // The parts are averaged before clamping, so a very bad one can cancel a good one: a perfect
    // pace with 20 fillers per 100 words gives (100 - 100) / 2 = 0.
    out.clarity = clamp_score(pace ? (*pace + fillers) / 2 : fillers);
  }
  // 200 per unit is 2 points per percentage point outside the band. Talking all the time gives 100
  // - 200 * 0.3 = 40, and a share of 0.2 gives 60.
  const double balance = std::max(0.0, band_score(s.talk_share, SHARE_LOW, SHARE_HIGH, 200));
  // Fillers are floored at 0 here, unlike in clarity, so they can cost at most their 40 points: a
  // perfect balance still scores 60.
  out.confidence = clamp_score(s.english ? 0.6 * balance + 0.4 * std::max(0.0, fillers) : balance);
  std::optional<double> overlap;
  if (s.question_overlap && s.context_overlap) {
    overlap = (*s.question_overlap + *s.context_overlap) / 2;
  } else if (s.question_overlap) {
    overlap = s.question_overlap;
  } else {
    overlap = s.context_overlap;
  }
  // Doubled, so that taking up half the topics earns full marks and a share of 0.3 gives 60.
  if (overlap) out.relevance = clamp_score(100 * std::min(1.0, 2 * *overlap));
  const double a = s.average_answer_words;
  // Rises evenly to 100 at 30 words (15 words give 50), stays there up to 200, then loses half a
  // point a word: 260 words give 70. Past 400 it is negative, which is floored where it is used.
  const double length = a < ANSWER_SHORT ? 100 * a / ANSWER_SHORT : a > ANSWER_LONG ? 100 - (a - ANSWER_LONG) / 2 : 100;
  // Two markers per answer reach the full 100; more earn nothing extra.
  const double structure = std::min(100.0, 50 * s.structure_markers_per_answer);
  out.structure = clamp_score(s.english ? 0.5 * std::max(0.0, length) + 0.5 * structure : std::max(0.0, length));
  int sum = 0, n = 0;
  for (const auto& part : {out.clarity, out.confidence, out.relevance, out.structure}) {
    if (part) {
      sum += *part;
      ++n;
    }
  }
  // The mean of the parts that are set: 80, 70 and 60 with relevance missing give 210 / 3 = 70.
  // Confidence and structure are set above in every case, so n is at least 2.
  out.overall = clamp_score(static_cast<double>(sum) / n);
  return out;
}

// Unmeasured values are written as null, which signals_from_json() reads back as unset. The keys
// here and there must stay the same.
Json signals_to_json(const Signals& s) {
  Json j = {{"user_words", s.user_words},
            {"other_words", s.other_words},
            {"answers", s.answers},
            {"english", s.english},
            {"words_per_minute", s.words_per_minute ? Json(*s.words_per_minute) : Json(nullptr)},
            {"fillers", s.fillers},
            {"filler_rate", s.filler_rate},
            {"talk_share", s.talk_share},
            {"average_answer_words", s.average_answer_words},
            {"structure_markers_per_answer", s.structure_markers_per_answer},
            {"question_overlap", s.question_overlap ? Json(*s.question_overlap) : Json(nullptr)},
            {"context_overlap", s.context_overlap ? Json(*s.context_overlap) : Json(nullptr)}};
  return j;
}

Signals signals_from_json(const Json& j) {
  Signals s;
  // A missing key, a null and any other value that is not a number all read as unset, not as 0.
  auto opt = [&](const char* key) -> std::optional<double> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  s.user_words = j.value("user_words", 0);
  s.other_words = j.value("other_words", 0);
  s.answers = j.value("answers", 0);
  // Data without this key counts as English, so its filler and marker counts are used.
  s.english = j.value("english", true);
  s.words_per_minute = opt("words_per_minute");
  s.fillers = j.value("fillers", 0);
  s.filler_rate = j.value("filler_rate", 0.0);
  s.talk_share = j.value("talk_share", 0.0);
  s.average_answer_words = j.value("average_answer_words", 0.0);
  s.structure_markers_per_answer = j.value("structure_markers_per_answer", 0.0);
  s.question_overlap = opt("question_overlap");
  s.context_overlap = opt("context_overlap");
  return s;
}

// An unset score is left out altogether, unlike an unset signal, which is written as null. Readers
// have to test for the key.
Json scores_to_json(const Scores& s) {
  Json j = Json::object();
  const std::pair<const char*, std::optional<int>> parts[] = {{"overall", s.overall},
                                                              {"clarity", s.clarity},
                                                              {"confidence", s.confidence},
                                                              {"relevance", s.relevance},
                                                              {"structure", s.structure}};
  for (const auto& [name, value] : parts) {
    if (value) j[name] = *value;
  }
  return j;
}

// `scores` must be what score() gave for the same `s`: confidence, structure and overall are read
// without a check, while clarity and relevance are tested first.
std::string analysis_markdown(const Signals& s, const std::optional<Scores>& scores) {
  if (!scores) return "No speech of yours was transcribed in this session, so there is nothing to score.";
  std::string out;
  out += scores->clarity ? "### Clarity: " + std::to_string(*scores->clarity) + "\n" : "### Clarity\n";
  if (s.words_per_minute) {
    const double wpm = *s.words_per_minute;
    // The band is spelled out in these texts but tested through PACE_LOW and PACE_HIGH, so a
    // change to the constants has to be made in the wording too, here and in derive_insights().
    out += "- Pace: about " + fixed(wpm, 0) + " words per minute" +
           (wpm > PACE_HIGH  ? " — faster than the 130-175 band; slow down and pause between points.\n"
            : wpm < PACE_LOW ? " — slower than the 130-175 band; keep your sentences moving.\n"
                             : ", inside the 130-175 band.\n");
  } else {
    out += "- Pace: not measured (no timed speech).\n";
  }
  if (!s.english) {
    out += "- Filler words: not counted, since they are known in English only.\n";
  } else {
    out += "- Filler words: " + std::to_string(s.fillers) + " (" + fixed(s.filler_rate, 1) + " per 100 words)" +
           (s.filler_rate > 5 ? " — try a silent pause instead.\n" : ".\n");
  }
  out += "\n### Confidence: " + std::to_string(*scores->confidence) + "\n";
  out += "- You did " + percent(s.talk_share) + " of the talking" +
         (s.talk_share < SHARE_LOW    ? " — take more room to explain yourself.\n"
          : s.talk_share > SHARE_HIGH ? " — leave the other side room to respond.\n"
                                      : ", a good balance.\n");
  if (scores->relevance) {
    out += "\n### Relevance: " + std::to_string(*scores->relevance) + "\n";
    if (s.question_overlap) {
      out += "- You took up " + percent(*s.question_overlap) + " of the topics in the questions.\n";
    }
    if (s.context_overlap) out += "- You used " + percent(*s.context_overlap) + " of the key terms of your context.\n";
  }
  out += "\n### Structure: " + std::to_string(*scores->structure) + "\n";
  out += "- Your answers averaged " + fixed(s.average_answer_words, 0) + " words" +
         (s.average_answer_words < ANSWER_SHORT  ? " — add an example and its result.\n"
          : s.average_answer_words > ANSWER_LONG ? " — shorten them and lead with the point.\n"
                                                 : ".\n");
  if (!s.english) {
    out += "- Structure words (\"first\", \"because\"…): not counted, since they are known in English only.\n";
  } else {
    out += "- Structure words (\"first\", \"because\", \"for example\", \"as a result\"…): " +
           fixed(s.structure_markers_per_answer, 1) + " per answer.\n";
  }
  out += "\n**Overall: " + std::to_string(*scores->overall) + "**, the mean of the scores above.";
  return out;
}

// Counts turns and topics on the merged turns but questions on the raw lines, where two questions
// asked in a row are still apart.
std::string summary_markdown(const std::vector<Turn>& raw_turns, const Signals& s, const std::string& session_type) {
  const auto turns = merged(raw_turns);
  std::string out = session_type == "practice" ? "**Practice interview**" : "**Live conversation**";
  out += ": " + std::to_string(turns.size()) + (turns.size() == 1 ? " turn" : " turns") + ", " +
         std::to_string(s.user_words) + " words from you and " + std::to_string(s.other_words) +
         " from the other side.\n";
  int questions = 0;
  std::string first_question;
  // Questions line by line: consecutive questions of the interviewer are questions each.
  for (const auto& t : raw_turns) {
    if (t.speaker == "You") continue;
    // The interviewer's lines all count as questions, whatever their wording; those of "Them" have
    // to pass is_question().
    if (t.speaker == "Interviewer" || is_question(t.text)) {
      if (questions++ == 0) first_question = t.text;
    }
  }
  if (questions > 0) {
    out += "\n- Questions: " + std::to_string(questions) + ", the first: \"" + first_question + "\"\n";
  }
  // The user's most frequent topic words.
  std::map<std::string, int> counts;
  for (const auto& t : turns) {
    if (t.speaker != "You") continue;
    for (const auto& w : split_words(t.text)) {
      if (w.size() >= 3 && !is_stop_word(w)) ++counts[w];
    }
  }
  std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
  // The map hands the words over in alphabetical order and the stable sort keeps that order among
  // equal counts, so one transcript gives one list: api 2, team 3, test 2 become team, api, test.
  std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.second > b.second; });
  if (!ranked.empty()) {
    std::string topics;
    for (std::size_t i = 0; i < std::min<std::size_t>(5, ranked.size()); ++i) {
      topics += (i ? ", " : "") + ranked[i].first;
    }
    // The blank line that opens the list is added here only when no questions line has already
    // added it.
    out += (questions > 0 ? "" : "\n") + std::string("- Your main topics: ") + topics + "\n";
  }
  if (s.words_per_minute) out += "- Your pace: about " + fixed(*s.words_per_minute, 0) + " words per minute\n";
  return out;
}

// Expects `all` newest first: it takes sessions from the front, and the trend at the end treats
// the first as the newest. Without a scored session the lists come back empty.
InsightLists derive_insights(const std::vector<SessionFacts>& all) {
  InsightLists out;
  std::vector<const SessionFacts*> recent;
  for (const auto& f : all) {
    // Sessions without scores do not use up the window, so it may reach further back than the last
    // five. The pointers refer into `all`, which must not change meanwhile.
    if (f.scores && recent.size() < INSIGHT_WINDOW) recent.push_back(&f);
  }
  if (recent.empty()) return out;
  const std::size_t n = recent.size();
  auto sessions = [](std::size_t k) { return k == 1 ? std::string("session") : std::to_string(k) + " sessions"; };

  // Pace, over the newest sessions that have one (up to three).
  std::vector<double> paces;
  for (const auto* f : recent) {
    if (f->signals.words_per_minute && paces.size() < 3) paces.push_back(*f->signals.words_per_minute);
  }
  if (!paces.empty()) {
    const auto fast = std::count_if(paces.begin(), paces.end(), [](double p) { return p > PACE_HIGH; });
    const auto slow = std::count_if(paces.begin(), paces.end(), [](double p) { return p < PACE_LOW; });
    const std::string last = paces.size() == 1 ? "your last session" : "your last " + sessions(paces.size());
    if (fast == 0 && slow == 0) {
      out.strengths.push_back("Your pace has stayed within 130-175 wpm in " + last);
    } else if (fast >= slow) {
      out.improvements.push_back("You spoke faster than 175 wpm in " + std::to_string(fast) + " of " + last +
                                 ": pause between your points");
    } else {
      out.improvements.push_back("You spoke slower than 130 wpm in " + std::to_string(slow) + " of " + last +
                                 ": keep your sentences moving");
    }
  }

  double filler_rate = 0, share = 0, answer_words = 0;
  int english = 0;  // sessions whose filler words were counted
  for (const auto* f : recent) {
    if (f->signals.english) {
      // Summed here and divided afterwards, because the number of English sessions is not known
      // until the loop ends. The other two averages run over all n sessions.
      filler_rate += f->signals.filler_rate;
      ++english;
    }
    share += f->signals.talk_share / n;
    answer_words += f->signals.average_answer_words / n;
  }
  if (english > 0) filler_rate /= english;
  if (english == 0) {
    // Filler words are known in English only: nothing to say of them.
  } else if (filler_rate <= 2) {
    out.strengths.push_back("You rarely use filler words: " + fixed(filler_rate, 1) + " per 100 words on average");
  } else if (filler_rate > 5) {
    out.improvements.push_back("Filler words make up " + fixed(filler_rate, 1) +
                               " per 100 of your words on average: replace them with a silent pause");
  }
  if (answer_words < ANSWER_SHORT) {
    out.improvements.push_back("Your answers averaged " + fixed(answer_words, 0) +
                               " words: add a concrete example and its result");
  }

  // The strongest and weakest area, averaged over the same sessions.
  std::vector<std::pair<std::string, double>> areas;
  // Pointers to members let one loop average the four areas. Overall is left out, being itself
  // their mean.
  const std::pair<const char*, std::optional<int> Scores::*> parts[] = {{"clarity", &Scores::clarity},
                                                                        {"confidence", &Scores::confidence},
                                                                        {"relevance", &Scores::relevance},
                                                                        {"structure", &Scores::structure}};
  for (const auto& [name, member] : parts) {
    double sum = 0;
    int k = 0;
    for (const auto* f : recent) {
      // Averages over the sessions that have this score; an area that none of them has is dropped,
      // so it cannot come out as the weakest.
      if (auto v = (*f->scores).*member) {
        sum += *v;
        ++k;
      }
    }
    if (k > 0) areas.emplace_back(name, sum / k);
  }
  if (!areas.empty()) {
    // The comparison is reversed, so the "minimum" is the highest average: clarity 80 and
    // confidence 60 give best = clarity and worst = confidence. Both are iterators into `areas`,
    // which must not be changed while they are in use.
    auto [best, worst] = std::minmax_element(areas.begin(), areas.end(),
                                             [](auto& a, auto& b) { return a.second > b.second; });
    if (best->second >= 75) {
      out.strengths.push_back("Strong " + best->first + ": " + fixed(best->second, 0) + " on average");
    }
    if (worst->second < 60) {
      out.improvements.push_back("Work on " + worst->first + ": " + fixed(worst->second, 0) + " on average");
    }
    if (areas.size() > 1 && best != worst) {
      out.patterns.push_back("Your strongest area is " + best->first + " and your weakest is " + worst->first +
                             " over your last " + sessions(n));
    }
  }
  out.patterns.push_back("You did " + percent(share) + " of the talking on average over your last " + sessions(n));
  if (n >= 2 && recent.front()->scores->overall && recent.back()->scores->overall) {
    // Compares the two ends of the window and ignores what lies between: 60, then 80, then 70
    // reads as "rose from 60 to 70".
    const int newest = *recent.front()->scores->overall, oldest = *recent.back()->scores->overall;
    const std::string verb = newest > oldest ? "rose" : newest < oldest ? "fell" : "held";
    out.patterns.push_back("Your overall score " + verb + (newest == oldest ? " at " + std::to_string(newest)
                                                                             : " from " + std::to_string(oldest) +
                                                                                   " to " + std::to_string(newest)) +
                           " over your last " + sessions(n));
  }
  return out;
}

}  // namespace parlowick::service::coach
