// The utterance cutter's voice detector: its CPU per hour of one stream's audio, and how soon
// the other side's line is closed after it stops speaking: the questions of
// bench/data/interview_questions.json in tip_bench's four espeak-ng voices, clean and under a steady noise bed at -47 dBFS (white,
// pink, a hum) that comes up a second before the question and stays 20 s after it, and the
// LibriVox clips and the answers (longer sentences, with their pauses); the cut by
// loudness (the cutter without the detector's model) beside it in the same run.
//   vad_bench

#include <time.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "coach/utterances.h"
#include "coach/voice_detector.h"
#include "common/json.h"
#include "figures.h"
#include "support/process.h"
#include "wav_clips.h"

using namespace parlowick::service::coach;
using parlowick::bench::format;
using parlowick::bench::report_row;

namespace {

constexpr std::size_t CHUNK = 1600;  // 100 ms, as the network delivers it
constexpr double BED_DBFS = -47;

struct Voice {
  const char* name;
  int words_per_minute;
};
const Voice VOICES[] = {{"en-us", 150}, {"en-us", 180}, {"en-gb+m3", 160}, {"en-us+f3", 160}};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Closing {
  double after_s = 1e9;  // the line closed this long after the speech ended (at a chunk's end)
  int utterances = 0;    // utterances that hold some of the speech: more than one splits it
};

// Feeds `audio` in chunks; the speech lies in [speech.start_s, speech.end_s].
Closing closing(const std::shared_ptr<const VoiceModel>& model, const std::vector<std::int16_t>& audio, Extent speech) {
  UtteranceCutter cutter(model);
  Closing c;
  double start = 0;
  auto note = [&](const std::vector<Cut>& cuts, double at) {
    for (const auto& cut : cuts) {
      if (cut.begins) start = cut.start_s;
      if (!cut.ends || cut.end_s < speech.start_s || start > speech.end_s) continue;
      ++c.utterances;
      if (cut.end_s >= speech.end_s) c.after_s = std::min(c.after_s, at - speech.end_s);
    }
  };
  for (std::size_t at = 0; at < audio.size(); at += CHUNK) {
    const std::size_t n = std::min(CHUNK, audio.size() - at);
    note(cutter.feed({audio.data() + at, n}), static_cast<double>(at + n) / RECOGNIZER_RATE);
  }
  note(cutter.finish(), static_cast<double>(audio.size()) / RECOGNIZER_RATE);
  return c;
}

struct Case {
  std::vector<std::int16_t> audio;
  Extent speech;
};

void report_closing(const char* what, const std::vector<Case>& cases, const std::shared_ptr<const VoiceModel>& model,
                    bool goal) {
  std::vector<double> after;
  int split = 0;
  for (const auto& c : cases) {
    const auto found = closing(model, c.audio, c.speech);
    after.push_back(found.after_s);
    split += found.utterances > 1;
  }
  const double worst = parlowick::bench::quantile(after, 1);
  const auto value = format("median %.2f s, worst %s; %d of %zu split", parlowick::bench::median(after),
                            worst > 1e8 ? "never closed" : format("%.2f s", worst).c_str(), split, cases.size());
  const char* by = model ? "voice detector" : "loudness (baseline)";
  report_row(format("%s: line closed after the speech ends, by %s", what, by), value, goal ? "≤ 1 s" : "—",
             goal ? (worst <= 1 ? "met" : "missed") : "—");
}

// `said` from 2 s into a stream of silence that goes on `after_s` past it.
Case in_silence(const std::vector<std::int16_t>& said, double after_s) {
  auto extent = sound_extent(said);
  extent.start_s += 2;
  extent.end_s += 2;
  auto audio = mixed({}, said, 2);
  audio.resize(audio.size() + static_cast<std::size_t>(after_s * RECOGNIZER_RATE));
  return {std::move(audio), extent};
}

int body(int, char**) {
  const auto found = find_voice_model();
  if (!found.model) throw std::runtime_error(found.said);

  // CPU: the LibriVox clips one after the other, again and again for three seconds of CPU.
  std::vector<std::int16_t> speech;
  for (const auto& clip : librivox_clips()) {
    const auto samples = read_wav_16k_mono(clip.wav);
    speech.insert(speech.end(), samples.begin(), samples.end());
  }
  VoiceDetector detector(found.model);
  const double begin = thread_cpu_seconds();
  double audio_s = 0;
  while (thread_cpu_seconds() - begin < 3) {
    for (std::size_t at = 0; at + VoiceDetector::WINDOW <= speech.size(); at += VoiceDetector::WINDOW) {
      detector.probability({speech.data() + at, VoiceDetector::WINDOW});
    }
    audio_s += static_cast<double>(speech.size() / VoiceDetector::WINDOW * VoiceDetector::WINDOW) / RECOGNIZER_RATE;
  }
  const double per_hour = (thread_cpu_seconds() - begin) / audio_s * 3600;
  report_row("voice detector's CPU, one stream", format("%.1f s per hour of audio = %.2f %% of a core", per_hour, per_hour / 36));

  // Each question from 2 s into its stream, 8 s of silence after it; or under a noise that comes up
  // a second into the stream (the call connects) and lasts 20 s past the question (past the
  // longest utterance).
  std::ifstream in(BENCH_SOURCE_DIR "/data/interview_questions.json");
  const auto questions = nlohmann::json::parse(in).at("questions");
  parlowick::test::TempDir dir{"parlowick-vad-bench"};
  std::vector<Case> clean, under_noise, answers, clips;
  for (const auto& q : questions) {
    for (const Voice& voice : VOICES) {
      const auto said = espeak_16k(dir.path, voice.name, voice.words_per_minute, q.at("question").get<std::string>());
      clean.push_back(in_silence(said, 8));
      const double length = static_cast<double>(clean.back().audio.size()) / RECOGNIZER_RATE;  // 8 s after
      for (auto kind : {Steady::white_noise, Steady::pink_noise, Steady::hum}) {
        const auto bed = mixed({}, steady_sound(kind, length + 11, BED_DBFS), 1);
        under_noise.push_back({mixed(bed, said, 2), clean.back().speech});
      }
      answers.push_back(in_silence(espeak_16k(dir.path, voice.name, voice.words_per_minute, q.at("answer").get<std::string>()), 8));
    }
  }
  for (const auto& clip : librivox_clips()) {
    auto samples = read_wav_16k_mono(clip.wav);
    const auto extent = sound_extent(samples);
    samples.resize(samples.size() + 8 * RECOGNIZER_RATE);
    clips.push_back({std::move(samples), extent});
  }
  const auto under = format("the other side's question under a steady noise bed at %.0f dBFS", BED_DBFS);
  for (const auto& model : {found.model, std::shared_ptr<const VoiceModel>()}) {
    report_closing(under.c_str(), under_noise, model, true);
    report_closing("a clean question (espeak-ng)", clean, model, false);
    report_closing("an answer (espeak-ng, longer, with pauses)", answers, model, false);
    report_closing("a LibriVox clip", clips, model, false);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return parlowick::bench::run_reporting(body, argc, argv); }
