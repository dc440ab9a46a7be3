// Does the offline coach's tip answer the question that was asked? Each interview question of
// bench/data/interview_questions.json is spoken by espeak-ng in several voices and rates, decoded
// as the other side's live stream (100 ms chunks, then silence) by the service's recogniser with
// its live settings, and handed with its context to the service's tip rules. Reports how often
// the tip names the context sentence that answers the question, the question's word error, and
// the time from the question's end to the tip: the stream time until the chunk that yields it
// (the utterance closes after a pause) plus the decoding still under way then (the utterance is
// decoded in its closing silence, as the service decodes the other side) and the tip's writing. Beside it, how many of the other side's ordinary statements (the LibriVox clips, the
// practice interviewer's opening and closing in every voice) get a tip at all in each question's
// context: every such tip is a false one; and how often a question asked where the context does
// not answer it (the answers of the four questions after it) gets a "Mention" tip: a wrong one.
// Then the same questions spoken by other engines (Debian's flite and festival voices), clean
// and through a telephone band with a noise bed; and the human reader's word error, as recorded
// and through a call's codec.
//   tip_bench [--model FILE] [--verbose]


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "coach/tips.h"
#include "coach/transcriber.h"
#include "common/json.h"
#include "figures.h"
#include "interviewer.h"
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

// A question's context: its answer and the answers of the questions after it.
constexpr std::size_t CONTEXT_SENTENCES = 4;

// The first tip the other side's finals get in `context`, and how long after the speech's end
// (the tip rules' own time is in it: measured with them).
struct Tip {
  std::optional<std::string> text;
  double latency_s = 0;
};
Tip tip_for(const Heard& heard, const std::string& context) {
  TipRules rules(context, "");
  for (const auto& f : heard.finals) {
    const auto began = Clock::now();
    if (auto tip = rules.on_final("Them", f.utterance.text, f.utterance.start_s, f.utterance.end_s))
      return {tip, f.after_end_s + std::chrono::duration<double>(Clock::now() - began).count()};
  }
  return {};
}

struct Question {
  std::string text, answer, context;
  std::string elsewhere;  // a context without its answer
};

struct Outcome {
  int right = 0, tipped = 0, trials = 0;
  WordErrors errors;
  std::vector<double> latencies;
  double decode_cpu_s = 0, audio_s = 0;
  int elsewhere = 0, elsewhere_mentioned = 0;
  double share() const { return 100.0 * right / std::max(1, trials); }
  double word_error() const { return 100.0 * errors.errors / std::max(1, errors.reference_words); }
};

// Every question in every voice, each voice heard by a recogniser of its own as one interviewer
// is in a session; `line` is what the way to the service does to the speech.
Outcome evaluate(const std::shared_ptr<const SpeechModel>& model, const std::vector<Question>& questions,
                 const std::vector<Voice>& voices, const fs::path& dir, bool verbose,
                 const std::function<std::vector<std::int16_t>(const std::vector<std::int16_t>&)>& line) {
  Outcome o;
  for (const Voice& voice : voices) {
    Recognizer recognizer(model, {.language = "en", .live = true, .word_times = true});
    for (const Question& q : questions) {
      const auto clean = speak(dir, voice, q.text);
      const auto samples = line ? line(clean) : clean;
      const Heard heard = hear(recognizer, samples, speech_end(clean));
      const Tip tip = tip_for(heard, q.context);
      ++o.trials;
      o.decode_cpu_s += heard.decode_cpu_s;
      o.audio_s += static_cast<double>(samples.size()) / RECOGNIZER_RATE;
      const auto e = word_errors(q.text, heard.text());
      o.errors.errors += e.errors;
      o.errors.reference_words += e.reference_words;
      const bool is_right = tip.text && tip.text->find(q.answer) != std::string::npos;
      o.right += is_right;
      if (tip.text) {
        ++o.tipped;
        o.latencies.push_back(tip.latency_s);
      }
      if (verbose || !is_right)
        std::printf("%-5s %-32s %-64s heard: %s\n      tip: %s\n", is_right ? "right" : "WRONG", voice.label().c_str(),
                    q.text.c_str(), heard.text().c_str(), tip.text ? tip.text->c_str() : "(none)");
      // The same words where the context does not answer them: a "Mention" tip is a wrong one.
      const Tip elsewhere = tip_for(heard, q.elsewhere);
      ++o.elsewhere;
      const bool mentioned = elsewhere.text && elsewhere.text->find("→ Mention:") != std::string::npos;
      o.elsewhere_mentioned += mentioned;
      if (mentioned) std::printf("WRONG %-32s asked elsewhere: %s\n      tip: %s\n", voice.label().c_str(),
                                 q.text.c_str(), elsewhere.text->c_str());
    }
  }
  return o;
}

std::string summary(const Outcome& o) {
  return format("%d of %d right (%.0f %%), question word error %.1f %%; %d tipped; question end → tip median %.2f s, "
                "p90 %.2f s; decoding %.3f s of CPU per audio second; %d of %d asked elsewhere got a Mention",
                o.right, o.trials, o.share(), o.word_error(), o.tipped, median(o.latencies), quantile(o.latencies, 0.9),
                o.decode_cpu_s / o.audio_s, o.elsewhere_mentioned, o.elsewhere);
}

double rate(const WordErrors& e) { return 100.0 * e.errors / std::max(1, e.reference_words); }

int bench_main(int argc, char** argv) {
  auto args = arguments(argc, argv);
  const BenchModel model = take_model_option(args);
  const bool verbose = std::erase(args, "--verbose") > 0;
  if (!args.empty()) throw std::runtime_error("usage: tip_bench [--model FILE] [--verbose]");
  std::ifstream in(BENCH_SOURCE_DIR "/data/interview_questions.json");
  const Json set = Json::parse(in);
  const Json& listed = set.at("questions");
  parlowick::test::TempDir dir{"parlowick-tip-bench"};
  std::vector<Question> questions;
  for (std::size_t q = 0; q < listed.size(); ++q) {
    Question question{.text = listed[q].at("question"), .answer = listed[q].at("answer")};
    // The answer of the question `k` after this one, added to a context.
    auto add_answer = [&](std::string& context, std::size_t k) {
      const std::string sentence = listed[(q + k) % listed.size()].at("answer");
      context += (context.empty() ? "" : " ") + sentence;
    };
    // The answer takes each place of the four in turn: the tip rules take the earliest sentence
    // on a tie, and an answer always first would win every tie.
    for (std::size_t place = 0; place < CONTEXT_SENTENCES; ++place)
      add_answer(question.context, (place + CONTEXT_SENTENCES - q % CONTEXT_SENTENCES) % CONTEXT_SENTENCES);
    for (std::size_t k = 1; k <= CONTEXT_SENTENCES; ++k) add_answer(question.elsewhere, k);
    questions.push_back(std::move(question));
  }

  std::printf("== espeak-ng, %zu voices\n", ESPEAK_VOICES.size());
  const Outcome espeak = evaluate(model.model, questions, ESPEAK_VOICES, dir.path, verbose, nullptr);
  std::printf("\n%s\n", summary(espeak).c_str());
  report_row(format("offline coach, %s: spoken questions whose tip names the right context sentence (espeak-ng, %zu "
                    "voices × %zu questions); question end → tip (median); decoding CPU per audio second (all threads)",
                    model.name.c_str(), ESPEAK_VOICES.size(), questions.size()),
             format("%d of %d (%.0f %%); %.2f s; %.3f s", espeak.right, espeak.trials, espeak.share(),
                    median(espeak.latencies), espeak.decode_cpu_s / espeak.audio_s),
             "≥ 95 %; ≤ 0.8 s", espeak.share() >= 95 && median(espeak.latencies) <= 0.8 ? "met" : "missed");
  report_row(format("offline coach, %s: those questions' word error; asked where the context does not answer them, "
                    "given a \"Mention\" tip (a wrong one)",
                    model.name.c_str()),
             format("%.1f %%; %d of %d", espeak.word_error(), espeak.elsewhere_mentioned, espeak.elsewhere));

  std::mt19937 noise_source(44);
  for (const bool telephone : {false, true}) {
    std::printf("\n== flite and festival, %s\n", telephone ? "through a telephone line" : "clean");
    const auto line = [&](const std::vector<std::int16_t>& s) { return through_telephone(dir.path, s, noise_source); };
    const Outcome other =
        evaluate(model.model, questions, OTHER_VOICES, dir.path, verbose,
                 telephone ? std::function<std::vector<std::int16_t>(const std::vector<std::int16_t>&)>(line) : nullptr);
    std::printf("\n%s\n", summary(other).c_str());
    report_row(format("offline coach, %s: the questions spoken by flite (kal, awb, rms, slt) and festival (kal_diphone, "
                      "cmu_us_slt_arctic_hts), %zu × %zu, %s: question word error / right tips; question end → tip "
                      "(median)",
                      model.name.c_str(), OTHER_VOICES.size(), questions.size(),
                      telephone ? format("through a telephone line (speech at %.0f dBFS, white noise at %.0f dBFS, "
                                         "300–3400 Hz, 8 kHz)",
                                         LINE_SPEECH_DBFS, LINE_NOISE_DBFS)
                                      .c_str()
                                : "clean"),
               format("%.1f %% / %d of %d (%.0f %%); %.2f s", other.word_error(), other.right, other.trials,
                      other.share(), median(other.latencies)),
               "≤ 15 % / ≥ 80 %", other.word_error() <= 15 && other.share() >= 80 ? "met" : "missed");
  }

  // The other side's ordinary statements in every question's context: each is heard once (the
  // recogniser keeps nothing from one utterance to the next), its finals given to every context.
  const auto clips = librivox_clips();
  std::vector<Heard> statements;
  {
    Recognizer human(model.model, {.language = "en", .live = true, .word_times = true});
    WordErrors as_recorded, through_call;
    for (const auto& clip : clips) {
      const auto plain = padded(read_wav_16k_mono(clip.wav));
      statements.push_back(hear(human, plain, speech_end(plain)));
      const auto e = word_errors(clip.reference, statements.back().text());
      as_recorded.errors += e.errors;
      as_recorded.reference_words += e.reference_words;
      // As a call brings the other side: the clip through Opus at 12 kbit/s.
      const auto ogg = dir.path / "call.ogg", back = dir.path / "call.wav";
      parlowick::test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.wav.string(), "-c:a", "libopus",
                                    "-b:a", "12k", ogg.string()});
      parlowick::test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ogg.string(), "-ar",
                                    std::to_string(RECOGNIZER_RATE), "-ac", "1", "-c:a", "pcm_s16le", back.string()});
      const auto called = padded(read_wav_16k_mono(back));
      const auto c = word_errors(clip.reference, hear(human, called, speech_end(called)).text());
      through_call.errors += c.errors;
      through_call.reference_words += c.reference_words;
    }
    report_row(format("offline coach, %s: the other side a human reader (LibriVox): word error as recorded; through "
                      "Opus at 12 kbit/s as a call brings it",
                      model.name.c_str()),
               format("%.1f %%; %.1f %%", rate(as_recorded), rate(through_call)));
  }
  for (const Voice& voice : ESPEAK_VOICES) {
    Recognizer recognizer(model.model, {.language = "en", .live = true, .word_times = true});
    for (const char* line : {parlowick::service::INTERVIEW_OPENING, parlowick::service::INTERVIEW_CLOSING}) {
      const auto samples = speak(dir.path, voice, line);
      statements.push_back(hear(recognizer, samples, speech_end(samples)));
    }
  }
  int statements_tipped = 0, statement_trials = 0;
  for (const Question& q : questions)
    for (const Heard& s : statements) {
      const Tip tip = tip_for(s, q.context);
      ++statement_trials;
      statements_tipped += tip.text.has_value();
      if (verbose || tip.text)
        std::printf("%-5s statement heard: %s\n      tip: %s\n", tip.text ? "FALSE" : "quiet", s.text().c_str(),
                    tip.text ? tip.text->c_str() : "(none)");
    }
  report_row(format("offline coach, %s: the other side's statements (LibriVox clips; the practice interviewer's "
                    "opening and closing, %zu voices) given a tip, in each question's context",
                    model.name.c_str(), ESPEAK_VOICES.size()),
             format("%d of %d", statements_tipped, statement_trials));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run_reporting(bench_main, argc, argv); }
