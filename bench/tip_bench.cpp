// Does the offline coach's tip answer the question that was asked? Each interview question of
// bench/data/interview_questions.json is spoken by espeak-ng in several voices and rates, decoded
// as the other side's live stream (100 ms chunks, then silence) by the service's recogniser, and
// handed with its context to the service's tip rules. Reports how often the tip names the
// context sentence that answers the question, and the time from the question's end to the tip:
// the stream time until the chunk that yields it (the utterance closes after a pause) plus the
// time decoding that chunk and writing the tip took. Beside it, how many of the other side's
// ordinary statements (the LibriVox clips, the practice interviewer's opening and closing in
// every voice) get a tip at all in each question's context, the recogniser expecting its topics:
// every such tip is a false one. And how often a question asked where the context does not
// answer it (the answers of the four questions after it) gets a "Mention" tip: a wrong one.
// Each voice is one interviewer, heard by a recogniser of its own as a session's other side is
// (with its opening and closing); the human reader has one too. The last setup also adapts each
// recogniser to its speaker (SpeakerAdaptation): a voice's from its earlier questions, the human
// reader's from its other clips.
//   tip_bench [--verbose] [--alternatives N] [-pocketsphinx_option value...]
//   (to weigh how many of the recogniser's other guesses the tips look at, and other decoder settings)

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coach/speaker_adaptation.h"
#include "coach/tips.h"
#include "coach/transcriber.h"
#include "coach/words.h"
#include "common/json.h"
#include "figures.h"
#include "interviewer.h"
#include "support/process.h"
#include "wav_clips.h"

namespace fs = std::filesystem;
using namespace parlowick::service::coach;
using parlowick::Json;
using namespace parlowick::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Voice {
  const char* name;
  int words_per_minute;
};
const Voice VOICES[] = {{"en-us", 150}, {"en-us", 180}, {"en-gb+m3", 160}, {"en-us+f3", 160}};

constexpr std::size_t CHUNK = RECOGNIZER_RATE / 10;
constexpr double LEAD_SECONDS = 1.0, TAIL_SECONDS = 2.0;
// A question's context: its answer and the answers of the questions after it.
constexpr std::size_t CONTEXT_SENTENCES = 4;

// Speech with silence before and after, as the stream carries it.
std::vector<std::int16_t> padded(const std::vector<std::int16_t>& speech) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(LEAD_SECONDS * RECOGNIZER_RATE), 0);
  samples.insert(samples.end(), speech.begin(), speech.end());
  samples.resize(samples.size() + static_cast<std::size_t>(TAIL_SECONDS * RECOGNIZER_RATE), 0);
  return samples;
}

// The question as 16 kHz mono samples, with silence before and after.
std::vector<std::int16_t> speak(const fs::path& dir, const Voice& voice, const std::string& text) {
  return padded(espeak_16k(dir, voice.name, voice.words_per_minute, text));
}

// Where the speech ends: the last sample above a whisper, in seconds.
double speech_end(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = samples.size(); i-- > 0;)
    if (std::abs(samples[i]) > 300) return static_cast<double>(i + 1) / RECOGNIZER_RATE;
  return 0;
}

struct Trial {
  std::string heard, alternatives;
  std::optional<std::string> tip;
  double latency_s = 0;
  double decode_cpu_s = 0;
  std::vector<Utterance> finals;  // with their audio
};

// CPU of the children ended so far (the adaptation's tools).
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

Trial run(Recognizer& recognizer, const std::vector<std::int16_t>& samples, const std::string& context) {
  StreamDecoder decoder(recognizer);
  decoder.keep_audio();
  TipRules rules(context, "");
  Trial trial;
  const double ended = speech_end(samples);
  auto take = [&](std::vector<Utterance> results, double fed_until, Clock::time_point began) {
    for (auto& u : results) {
      if (u.final) trial.finals.push_back(u);
      if (!u.final || trial.tip) continue;
      trial.heard += (trial.heard.empty() ? "" : " / ") + u.text;
      for (const auto& guess : u.alternatives) trial.alternatives += (trial.alternatives.empty() ? "" : " | ") + guess;
      trial.tip = rules.on_final("Them", u.text, u.start_s, u.end_s, u.alternatives);
      if (trial.tip)
        trial.latency_s = fed_until - ended + std::chrono::duration<double>(Clock::now() - began).count();
    }
  };
  auto decode = [&](auto&& step) {
    const double cpu = thread_cpu_seconds();
    auto results = step();
    trial.decode_cpu_s += thread_cpu_seconds() - cpu;
    return results;
  };
  for (std::size_t at = 0; at < samples.size(); at += CHUNK) {
    const auto began = Clock::now();
    const auto n = std::min(CHUNK, samples.size() - at);
    take(decode([&] { return decoder.feed(std::span(samples).subspan(at, n)); }), static_cast<double>(at + n) / RECOGNIZER_RATE,
         began);
  }
  take(decode([&] { return decoder.finish(); }), static_cast<double>(samples.size()) / RECOGNIZER_RATE, Clock::now());
  return trial;
}

struct Question {
  std::string text, answer, context;
  std::string elsewhere;  // a context without its answer
  std::vector<std::vector<std::int16_t>> spoken;  // one per voice
};

struct Outcome {
  int right = 0, tipped = 0, trials = 0;
  int statements = 0, statements_tipped = 0;
  int elsewhere = 0, elsewhere_mentioned = 0;
  std::vector<double> latencies;
  double decode_cpu_s = 0, audio_s = 0;
  int fits = 0;
  double fit_cpu_s = 0;  // the adaptation's tools, over all fits
};

// One of the other side's statements, and who says it: a voice's index, or HUMAN.
struct Statement {
  std::size_t speaker;
  std::vector<std::int16_t> samples;
};
constexpr std::size_t HUMAN = std::size(VOICES);

// For each of the human reader's clips, a transform fitted to the recogniser's guesses at the
// others: what a session would have heard of that voice before, never the clip itself.
std::vector<fs::path> held_out_transforms(const std::vector<std::vector<std::int16_t>>& clips, Recognizer& recognizer,
                                          const fs::path& dir) {
  std::vector<std::vector<Utterance>> heard;
  for (const auto& samples : clips) heard.push_back(run(recognizer, samples, "").finals);
  std::vector<fs::path> transforms;
  for (std::size_t held_out = 0; held_out < clips.size(); ++held_out) {
    SpeakerAdaptation adaptation;
    for (std::size_t i = 0; i < clips.size(); ++i)
      if (i != held_out)
        for (const auto& u : heard[i]) adaptation.add(u.samples, u.text);
    const auto fitted = adaptation.fit();
    if (!fitted) throw std::runtime_error("no transform could be fitted to the human reader");
    transforms.push_back(dir / ("human-" + std::to_string(held_out)));
    fs::copy_file(*fitted, transforms.back(), fs::copy_options::overwrite_existing);
  }
  return transforms;
}

// The human reader's clips heard in order by one recogniser, as a session's other side: its
// word errors unadapted and with each clip's held-out transform. Adaptation must not cost a
// voice the model already fits what it gains on one it fits poorly.
std::pair<WordErrors, WordErrors> human_word_errors(const std::vector<Clip>& clips,
                                                    const std::vector<std::vector<std::int16_t>>& audio,
                                                    const fs::path& dir) {
  std::pair<WordErrors, WordErrors> errors;
  Recognizer first(DEFAULT_MODEL_DIR, LIVE_DECODER_OPTIONS);
  const auto transforms = held_out_transforms(audio, first, dir);
  for (const bool adapted : {false, true}) {
    Recognizer recognizer(DEFAULT_MODEL_DIR, LIVE_DECODER_OPTIONS);
    WordErrors& sum = adapted ? errors.second : errors.first;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      if (adapted && !recognizer.adapt(transforms[i])) throw std::runtime_error("a fitted transform was refused");
      std::string heard;
      for (const auto& u : run(recognizer, audio[i], "").finals) heard += u.text + " ";
      const auto e = word_errors(clips[i].reference, heard);
      sum.errors += e.errors;
      sum.reference_words += e.reference_words;
    }
  }
  return errors;
}

// Every question in every voice, and every statement, in each question's context; the
// recogniser expecting the session's topics or not, adapting to each speaker or not.
Outcome evaluate(const std::vector<Question>& questions, const std::vector<Statement>& statements,
                 const DecoderOptions& options, bool topics, bool adapt, std::size_t alternatives, bool verbose,
                 const fs::path& transform_dir) {
  // A recogniser for each voice and for the human reader, as a session has one for the other
  // side: its normalisation to the voice and the noise carries over from one utterance to the next.
  std::vector<std::unique_ptr<Recognizer>> recognizers;
  std::vector<std::unique_ptr<SpeakerAdaptation>> adaptations;
  for (std::size_t r = 0; r <= HUMAN; ++r) {
    recognizers.push_back(std::make_unique<Recognizer>(DEFAULT_MODEL_DIR, options));
    // As the live service's other side does.
    if (topics) recognizers.back()->keep_alternatives(alternatives);
    // The human reader's transforms are fitted apart (held_out_transforms).
    if (adapt && r < HUMAN) adaptations.push_back(std::make_unique<SpeakerAdaptation>());
  }
  // As the live service does: each final of a question that the voice's recogniser heard is
  // counted, and the transform fitted to all of them applies from the next utterance. Statements
  // are not counted: they come again in every round, and would fit the model to the test itself.
  Outcome o;
  std::vector<std::vector<std::int16_t>> human_clips;
  std::vector<std::size_t> human_clip_of(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].speaker != HUMAN) continue;
    human_clip_of[i] = human_clips.size();
    human_clips.push_back(statements[i].samples);
  }
  const auto human_transforms =
      adapt ? held_out_transforms(human_clips, *recognizers[HUMAN], transform_dir) : std::vector<fs::path>{};
  auto adapt_to = [&](std::size_t speaker, const Trial& t) {
    if (!adapt) return;
    const double cpu = children_cpu_seconds();
    for (const auto& u : t.finals) adaptations[speaker]->add(u.samples, u.text);
    const auto transform = adaptations[speaker]->fit();
    ++o.fits;
    o.fit_cpu_s += children_cpu_seconds() - cpu;
    if (transform && !recognizers[speaker]->adapt(*transform))
      throw std::runtime_error("a fitted transform was refused by the recogniser");
  };
  auto expect = [](Recognizer& recognizer, const std::string& context) {
    if (!recognizer.expect(parlowick::service::session_topics(context, "")))
      throw std::runtime_error("the session's topics could not be added to the recogniser");
  };
  for (std::size_t round = 0; round < questions.size(); ++round) {
    const Question& q = questions[round];
    if (topics)
      for (auto& r : recognizers) expect(*r, q.context);
    for (std::size_t v = 0; v < std::size(VOICES); ++v) {
      const Voice& voice = VOICES[v];
      const Trial t = run(*recognizers[v], q.spoken[v], q.context);
      adapt_to(v, t);
      ++o.trials;
      o.decode_cpu_s += t.decode_cpu_s;
      o.audio_s += static_cast<double>(q.spoken[v].size()) / RECOGNIZER_RATE;
      const bool is_right = t.tip && t.tip->find(q.answer) != std::string::npos;
      o.right += is_right;
      if (t.tip) {
        ++o.tipped;
        o.latencies.push_back(t.latency_s);
      }
      if (verbose || !is_right)
        std::printf("%-5s %-9s %3d wpm  %-64s heard: %s\n      other guesses: %s\n      tip: %s\n",
                    is_right ? "right" : "WRONG", voice.name, voice.words_per_minute, q.text.c_str(), t.heard.c_str(),
                    t.alternatives.c_str(), t.tip ? t.tip->c_str() : "(none)");
    }
    // Statements for the live setup only: they are most of the run's decoding.
    if (!topics) continue;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const Statement& statement = statements[i];
      if (adapt && statement.speaker == HUMAN && !recognizers[HUMAN]->adapt(human_transforms[human_clip_of[i]]))
        throw std::runtime_error("a fitted transform was refused by the recogniser");
      const Trial t = run(*recognizers[statement.speaker], statement.samples, q.context);
      ++o.statements;
      o.statements_tipped += t.tip.has_value();
      if (verbose || t.tip)
        std::printf("%-5s statement heard: %s\n      tip: %s\n", t.tip ? "FALSE" : "quiet", t.heard.c_str(),
                    t.tip ? t.tip->c_str() : "(none)");
    }
    for (std::size_t v = 0; v < std::size(VOICES); ++v) {
      expect(*recognizers[v], q.elsewhere);
      const Trial t = run(*recognizers[v], q.spoken[v], q.elsewhere);
      ++o.elsewhere;
      const bool mentioned = t.tip && t.tip->find("→ Mention:") != std::string::npos;
      o.elsewhere_mentioned += mentioned;
      if (verbose || mentioned)
        std::printf("%-5s %-9s %3d wpm  asked elsewhere: %s  heard: %s\n      tip: %s\n", mentioned ? "WRONG" : "fine",
                    VOICES[v].name, VOICES[v].words_per_minute, q.text.c_str(), t.heard.c_str(),
                    t.tip ? t.tip->c_str() : "(none)");
    }
  }
  return o;
}

int bench_main(int argc, char** argv) {
  bool verbose = false;
  std::size_t alternatives = TIP_ALTERNATIVES;
  DecoderOptions asked;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose") verbose = true;
    else if (arg == "--alternatives" && i + 1 < argc) alternatives = std::stoul(argv[++i]);
    else if (arg.starts_with("-") && i + 1 < argc) asked.emplace_back(arg, argv[++i]);
    else throw std::runtime_error("usage: tip_bench [--verbose] [--alternatives N] [-pocketsphinx_option value...]");
  }
  // What is asked for comes after, and wins. The baseline is the live service as it was: the
  // general model alone, with the flat-lexicon pass.
  struct Setup {
    const char* name;
    DecoderOptions options;
    bool topics, adapt;
  };
  Setup setups[] = {{"general model alone, flat-lexicon pass (before)", SERVICE_DECODER_OPTIONS, false, false},
                    {"expecting the session's topics", LIVE_DECODER_OPTIONS, true, false},
                    {"expecting the session's topics and adapting to each speaker", LIVE_DECODER_OPTIONS, true, true}};
  for (auto& setup : setups) setup.options.insert(setup.options.end(), asked.begin(), asked.end());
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
    for (const Voice& voice : VOICES) question.spoken.push_back(speak(dir.path, voice, question.text));
    questions.push_back(std::move(question));
  }
  const auto clips = librivox_clips();
  std::vector<Statement> statements;
  {
    // As a call brings the other side: the clips through Opus at 12 kbit/s, too.
    std::vector<std::vector<std::int16_t>> plain, through_call;
    for (const auto& clip : clips) {
      plain.push_back(read_wav_16k_mono(clip.wav));
      statements.push_back({HUMAN, padded(plain.back())});
      const auto ogg = dir.path / "call.ogg", back = dir.path / "call.wav";
      parlowick::test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.wav.string(), "-c:a", "libopus",
                                    "-b:a", "12k", ogg.string()});
      parlowick::test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ogg.string(), "-ar",
                                    std::to_string(RECOGNIZER_RATE), "-ac", "1", "-c:a", "pcm_s16le", back.string()});
      through_call.push_back(read_wav_16k_mono(back));
    }
    const auto [unadapted, adapted] = human_word_errors(clips, plain, dir.path);
    const auto [call_unadapted, call_adapted] = human_word_errors(clips, through_call, dir.path);
    auto rate = [](const WordErrors& e) { return 100.0 * e.errors / std::max(1, e.reference_words); };
    report_row("offline coach, the other side a human reader (LibriVox, one recogniser for its clips in order): word "
               "error unadapted / adapted to it (each clip with a transform from the others), as recorded; through "
               "Opus at 12 kbit/s as a call brings it",
               format("%.1f %% / %.1f %%; %.1f %% / %.1f %%", rate(unadapted), rate(adapted), rate(call_unadapted),
                      rate(call_adapted)));
  }
  for (const char* line : {parlowick::service::INTERVIEW_OPENING, parlowick::service::INTERVIEW_CLOSING})
    for (std::size_t v = 0; v < std::size(VOICES); ++v) statements.push_back({v, speak(dir.path, VOICES[v], line)});

  for (const auto& setup : setups) {
    const std::string name =
        setup.topics ? format("%s, the tips looking at %zu other guesses", setup.name, alternatives) : setup.name;
    std::printf("\n== %s\n", name.c_str());
    const Outcome o =
        evaluate(questions, statements, setup.options, setup.topics, setup.adapt, alternatives, verbose, dir.path);
    const double share = 100.0 * o.right / o.trials;
    std::printf("\n%d of %d questions got the tip with their answer (%.0f %%); %d got a tip at all; question end -> tip "
                "median %.2f s, p90 %.2f s; decoding %.3f s of CPU per second of audio; %d of %d statements got a "
                "tip; %d of %d questions asked elsewhere got a Mention tip\n",
                o.right, o.trials, share, o.tipped, median(o.latencies), quantile(o.latencies, 0.9),
                o.decode_cpu_s / o.audio_s, o.statements_tipped, o.statements, o.elsewhere_mentioned, o.elsewhere);
    report_row(format("offline coach, %s: spoken questions whose tip names the right context sentence (espeak-ng, %d "
                      "voices × %zu questions); question end → tip (median); decoding CPU per audio second",
                      name.c_str(), static_cast<int>(std::size(VOICES)), questions.size()),
               format("%d of %d (%.0f %%); %.2f s; %.3f s", o.right, o.trials, share, median(o.latencies),
                      o.decode_cpu_s / o.audio_s),
               "≥ 80 %; ≤ 0.8 s", share >= 80 && median(o.latencies) <= 0.8 ? "met" : "missed");
    if (setup.adapt)
      report_row(format("offline coach, %s: the adaptation's tools (features, counts, transform) for each final of a "
                        "question, over at most %.0f s of the voice's latest speech: CPU per fit",
                        name.c_str(), SpeakerAdaptation::MAX_SECONDS),
                 format("%.2f s (%d fits)", o.fit_cpu_s / o.fits, o.fits));
    if (setup.topics) {
      report_row(format("offline coach, %s: the other side's statements (LibriVox clips; the practice interviewer's "
                        "opening and closing, %d voices) given a tip, in each question's context",
                        name.c_str(), static_cast<int>(std::size(VOICES))),
                 format("%d of %d", o.statements_tipped, o.statements));
      report_row(format("offline coach, %s: questions asked where the context does not answer them, given a "
                        "\"Mention\" tip (a wrong one)",
                        name.c_str()),
                 format("%d of %d", o.elsewhere_mentioned, o.elsewhere));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run_reporting(bench_main, argc, argv); }
