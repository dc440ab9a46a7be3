// Does the tip find the sentence a paraphrased question asks for? The questions of
// bench/data/paraphrase_questions.json share at most one topic word with the context sentence
// that answers them. Each is handed, as written and as the recogniser hears it spoken (English:
// espeak-ng, flite and festival voices, clean and through a telephone line; French, German and
// Spanish: espeak-ng's voice of that language, with that language chosen), to the service's tip
// rules in its context: by shared words alone, and by meaning with each sentence model. Reports
// how often the tip names the answering sentence, how often a question asked where the context
// does not answer it (its context without that sentence) gets a "Mention" (a wrong one), the
// time the matching adds to a tip (median), and how the share of right and wrong mentions moves
// with the similarity threshold, on the questions as written.
// The same for tip_bench's interview questions (bench/data/interview_questions.json), which repeat
// their answer's words, in tip_bench's contexts. The sentence models are the service's defaults,
// all-MiniLM-L12-v2 and paraphrase-multilingual-MiniLM-L12-v2, unless named.
//   meaning_bench [--model FILE] [--sentence-model NAME]... [--only en|fr|de|es|tip_bench] [--written-only] [--verbose]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "coach/sentence_index.h"
#include "coach/tips.h"
#include "coach/words.h"
#include "common/json.h"
#include "figures.h"
#include "sentence_model.h"
#include "speech_model_option.h"
#include "spoken_questions.h"
#include "support/process.h"
#include "wav_clips.h"

namespace fs = std::filesystem;
using namespace parlowick::service::coach;
using parlowick::Json;
using namespace parlowick::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* ENGLISH_MODEL = "sentence-transformers/all-MiniLM-L12-v2";
constexpr const char* MULTILINGUAL_MODEL = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";

struct Case {
  std::string question, answer, context, elsewhere;  // elsewhere: the context without its answer
};

// How the tip rules find the sentence: by words (no model), or by meaning with a model.
struct Method {
  std::string label;
  std::shared_ptr<const SentenceEncoder> encoder;
};

struct Score {
  int right = 0, trials = 0, wrong_elsewhere = 0;
  std::vector<double> match_ms;
  double share() const { return 100.0 * right / std::max(1, trials); }
  double wrong_share() const { return 100.0 * wrong_elsewhere / std::max(1, trials); }
  std::string text() const {
    return format("%d of %d (%.0f %%); asked elsewhere, a Mention: %d (%.1f %%)", right, trials, share(),
                  wrong_elsewhere, wrong_share());
  }
};

// The sentence a "Mention" tip names, without its closing point or the cut's ellipsis.
std::optional<std::string> mentioned(const std::optional<std::string>& tip) {
  static const std::string MARK = "→ Mention: ";
  if (!tip) return std::nullopt;
  const auto at = tip->find(MARK);
  if (at == std::string::npos) return std::nullopt;
  std::string s = tip->substr(at + MARK.size());
  if (s.ends_with("…")) s.resize(s.size() - std::string("…").size());
  else if (s.ends_with(".")) s.pop_back();
  return s;
}

class Indexes {
 public:
  // The context's sentences embedded by `encoder`, once per context.
  std::shared_ptr<const SentenceIndex> get(const std::shared_ptr<const SentenceEncoder>& encoder, const std::string& context) {
    auto& index = built_[{encoder.get(), context}];
    if (!index) {
      auto made = std::make_shared<SentenceIndex>([encoder](const std::atomic<bool>&) { return encoder; }, sentences(context));
      made->wait();
      index = made;
    }
    return index;
  }

 private:
  std::map<std::pair<const SentenceEncoder*, std::string>, std::shared_ptr<const SentenceIndex>> built_;
};

// The first tip the finals get from the rules in `context`, timed.
std::optional<std::string> tip_for(const std::vector<std::string>& finals, const std::string& context,
                                   const Method& method, Indexes& indexes, std::vector<double>* match_ms) {
  TipRules rules(context, "", method.encoder ? indexes.get(method.encoder, context) : nullptr);
  double at = 0;
  for (const auto& f : finals) {
    const auto began = Clock::now();
    auto tip = rules.on_final("Them", f, at, at + 2);
    if (match_ms) match_ms->push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    at += 3;
    if (tip) return tip;
  }
  return std::nullopt;
}

void score(Score& s, const Case& c, const std::vector<std::string>& finals, const Method& method, Indexes& indexes,
           bool verbose, const std::string& what) {
  const auto tip = tip_for(finals, c.context, method, indexes, &s.match_ms);
  const auto named = mentioned(tip);
  const bool right = named && !named->empty() && c.answer.starts_with(*named);
  ++s.trials;
  s.right += right;
  const auto elsewhere = tip_for(finals, c.elsewhere, method, indexes, nullptr);
  const bool wrong = mentioned(elsewhere).has_value();
  s.wrong_elsewhere += wrong;
  if (verbose || !right || wrong) {
    std::string heard;
    for (const auto& f : finals) heard += (heard.empty() ? "" : " / ") + f;
    std::printf("%-5s %-14s %-24s %s\n      heard: %s\n      tip: %s\n", right ? "right" : "WRONG", method.label.c_str(),
                what.c_str(), c.question.c_str(), heard.c_str(), tip ? tip->c_str() : "(none)");
    if (wrong) std::printf("      asked elsewhere: %s\n", elsewhere->c_str());
  }
}

std::vector<Case> cases_of(const Json& contexts) {
  std::vector<Case> out;
  for (const auto& c : contexts) {
    const auto& lines = c.at("context");
    for (const auto& q : c.at("questions")) {
      Case k{.question = q.at("question"), .answer = lines.at(q.at("answer").get<std::size_t>())};
      for (const auto& line : lines) {
        const std::string s = line;
        k.context += (k.context.empty() ? "" : " ") + s;
        if (s != k.answer) k.elsewhere += (k.elsewhere.empty() ? "" : " ") + s;
      }
      out.push_back(std::move(k));
    }
  }
  return out;
}

// tip_bench's questions in tip_bench's contexts: each question's answer and the answers of the
// three after it, the answer in each place in turn; elsewhere, the four answers after it.
std::vector<Case> interview_cases() {
  constexpr std::size_t SENTENCES = 4;
  std::ifstream in(BENCH_SOURCE_DIR "/data/interview_questions.json");
  const Json listed = Json::parse(in).at("questions");
  std::vector<Case> out;
  for (std::size_t q = 0; q < listed.size(); ++q) {
    Case c{.question = listed[q].at("question"), .answer = listed[q].at("answer")};
    auto add = [&](std::string& context, std::size_t k) {
      const std::string sentence = listed[(q + k) % listed.size()].at("answer");
      context += (context.empty() ? "" : " ") + sentence;
    };
    for (std::size_t place = 0; place < SENTENCES; ++place) add(c.context, (place + SENTENCES - q % SENTENCES) % SENTENCES);
    for (std::size_t k = 1; k <= SENTENCES; ++k) add(c.elsewhere, k);
    out.push_back(std::move(c));
  }
  return out;
}

// How many topic words (by stem) a question shares with its answer: the set's promise is one at most.
std::size_t shared_topic_words(const Case& c) {
  std::set<std::string> answer;
  for (const auto& w : content_words(c.answer)) answer.insert(stem(w));
  std::size_t n = 0;
  for (const auto& w : content_words(c.question)) n += answer.count(stem(w));
  return n;
}

int bench_main(int argc, char** argv) {
  auto args = arguments(argc, argv);
  const bool written_only = std::erase(args, "--written-only") > 0;
  std::string only;  // one set: "en", "fr", "de", "es" or "tip_bench"
  if (auto it = std::find(args.begin(), args.end(), "--only"); it != args.end() && std::next(it) != args.end()) {
    only = *std::next(it);
    args.erase(it, it + 2);
  }
  const bool verbose = std::erase(args, "--verbose") > 0;
  std::vector<std::string> names;
  for (auto it = std::find(args.begin(), args.end(), "--sentence-model"); it != args.end();
       it = std::find(args.begin(), args.end(), "--sentence-model")) {
    if (std::next(it) == args.end()) throw std::runtime_error("--sentence-model needs a model's name");
    names.push_back(*std::next(it));
    args.erase(it, it + 2);
  }
  if (names.empty()) names = {ENGLISH_MODEL, MULTILINGUAL_MODEL};
  std::optional<BenchModel> speech;
  if (!written_only) speech = take_model_option(args);
  if (!args.empty())
    throw std::runtime_error("usage: meaning_bench [--model FILE] [--sentence-model NAME]... [--only SET] [--written-only] [--verbose]");
  std::ifstream in(BENCH_SOURCE_DIR "/data/paraphrase_questions.json");
  const Json sets = Json::parse(in).at("sets");
  std::vector<Method> methods = {{"word rules", nullptr}};
  for (const auto& name : names) methods.push_back({name.substr(name.find('/') + 1), test_sentence_encoder(name)});
  Indexes indexes;
  parlowick::test::TempDir dir{"parlowick-meaning-bench"};

  std::vector<std::pair<std::string, std::vector<Case>>> all;
  for (const auto& [language, contexts] : sets.items()) all.emplace_back(language, cases_of(contexts));
  all.emplace_back("tip_bench", interview_cases());
  std::erase_if(all, [&](const auto& set) { return !only.empty() && set.first != only; });
  for (const auto& [set_name, cases] : all) {
    const std::string language = set_name == "tip_bench" ? "en" : set_name;
    const bool paraphrased = set_name != "tip_bench";
    const std::string what = paraphrased ? format("paraphrased questions (%s, %zu)", language.c_str(), cases.size())
                                         : format("tip_bench's interview questions (%zu)", cases.size());
    for (const auto& c : cases)
      if (paraphrased && shared_topic_words(c) > 1) std::printf("NOTE  %s shares %zu topic words with its answer\n", c.question.c_str(), shared_topic_words(c));
    // As written.
    for (const auto& method : methods) {
      Score s;
      for (const auto& c : cases) score(s, c, {c.question}, method, indexes, verbose, "written");
      std::printf("%s, written, %s: %s; matching %.1f ms (median)\n", set_name.c_str(), method.label.c_str(),
                  s.text().c_str(), median(s.match_ms));
      const double goal = !paraphrased ? 95 : language == "en" ? 85 : 75;
      report_row(format("%s as written, %s: right sentence named; asked where the context does not answer them, a "
                        "Mention; time the matching adds (median)",
                        what.c_str(), method.label.c_str()),
                 format("%s; %.1f ms", s.text().c_str(), median(s.match_ms)), format("≥ %.0f %%; ≤ 2 %%; ≤ 30 ms", goal),
                 s.share() >= goal && s.wrong_share() <= 2 && median(s.match_ms) <= 30 ? "met" : "missed");
    }
    // The threshold's trade-off, each model on its own.
    for (const auto& method : methods) {
      if (!method.encoder) continue;
      std::string line;
      for (const float lead : {0.0f, 0.03f, 0.06f, 0.10f}) {
        line += format("%slead %.2f:", line.empty() ? "" : " | ", lead);
        for (const float threshold : {0.20f, 0.25f, 0.30f, 0.35f, 0.40f, 0.45f, 0.50f, 0.60f, 0.70f, 0.75f, 0.80f, 0.82f, 0.83f, 0.84f, 0.85f, 0.90f}) {
          int right = 0, wrong = 0;
          for (const auto& c : cases) {
            const auto best = indexes.get(method.encoder, c.context)->closest(c.question);
            right += best && best->similarity >= threshold && best->lead >= lead && c.answer.starts_with(best->sentence);
            const auto other = indexes.get(method.encoder, c.elsewhere)->closest(c.question);
            wrong += other && other->similarity >= threshold && other->lead >= lead;
          }
          line += format(" %.2f %d/%d", threshold, right, wrong);
        }
      }
      std::printf("%s, %s, threshold: right / wrong elsewhere of %zu: %s\n", set_name.c_str(), method.label.c_str(),
                  cases.size(), line.c_str());
      report_row(format("%s as written, %s: right / asked-elsewhere Mentions by similarity threshold, for a lead of "
                        "at least 0 to 0.1 over the next sentence (the tips take %.2f, no lead)",
                        what.c_str(), method.label.c_str(), MIN_SIMILARITY),
                 line);
    }
    if (written_only) continue;

    // Spoken: each voice heard by a recogniser of its own, as one interviewer is in a session.
    std::vector<Voice> voices;
    if (!paraphrased) {
      voices = ESPEAK_VOICES;
    } else if (language == "en") {
      voices = {ESPEAK_VOICES[0], ESPEAK_VOICES[2]};
      voices.insert(voices.end(), OTHER_VOICES.begin(), OTHER_VOICES.end());
    } else {
      voices = {{Voice::ESPEAK, language, 150}};
    }
    std::mt19937 noise_source(46);
    for (const bool telephone : {false, true}) {
      if (telephone && (language != "en" || !paraphrased)) continue;
      std::vector<Score> scores(methods.size());
      WordErrors errors;
      for (const auto& voice : voices) {
        Recognizer recognizer(speech->model, {.language = language, .live = true, .word_times = true});
        for (const auto& c : cases) {
          const auto clean = speak(dir.path, voice, c.question);
          const auto samples = telephone ? through_telephone(dir.path, clean, noise_source) : clean;
          const Heard heard = hear(recognizer, samples, speech_end(clean));
          std::vector<std::string> finals;
          for (const auto& f : heard.finals) finals.push_back(f.utterance.text);
          const auto e = word_errors(c.question, heard.text());
          errors.errors += e.errors;
          errors.reference_words += e.reference_words;
          for (std::size_t m = 0; m < methods.size(); ++m)
            score(scores[m], c, finals, methods[m], indexes, verbose, voice.label() + (telephone ? " phone" : ""));
        }
      }
      const double wer = 100.0 * errors.errors / std::max(1, errors.reference_words);
      for (std::size_t m = 0; m < methods.size(); ++m) {
        const Score& s = scores[m];
        std::printf("%s, spoken%s, %s: %s; word error %.1f %%; matching %.1f ms (median)\n", set_name.c_str(),
                    telephone ? " through a telephone line" : "", methods[m].label.c_str(), s.text().c_str(), wer,
                    median(s.match_ms));
        std::string voice_names;
        for (const auto& v : voices) voice_names += (voice_names.empty() ? "" : ", ") + v.label();
        const double goal = !paraphrased ? 95 : language == "en" ? 85 : 75;
        report_row(format("%s spoken (%s)%s, heard by %s, %s: right sentence named; asked elsewhere, a Mention; the "
                          "questions' word error; matching time (median)",
                          what.c_str(), voice_names.c_str(), telephone ? ", through a telephone line" : "",
                          speech->name.c_str(), methods[m].label.c_str()),
                   format("%s; %.1f %%; %.1f ms", s.text().c_str(), wer, median(s.match_ms)),
                   format("≥ %.0f %%; ≤ 2 %%", goal), s.share() >= goal && s.wrong_share() <= 2 ? "met" : "missed");
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run_reporting(bench_main, argc, argv); }
