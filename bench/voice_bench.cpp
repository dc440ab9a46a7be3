// The practice interviewer's voices: how soon the first audio of each line of the interview is
// ready once its text is (a neural voice's first sentence; espeak-ng's whole line, as the
// service speaks it), and the synthesis's CPU per second of speech, for each neural voice and
// espeak-ng in the same run, on two cores (the process pins itself to two of those it may use).
//   voice_bench [--voice NAME]... [--voice-dir DIR]
// The voices come from the hub by name (HF_ENDPOINT, HF_HUB_CACHE, ... as the service takes them;
// by default the service's own two) or from DIR.

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "interviewer.h"
#include "options.h"
#include "speech.h"
#include "voices.h"

using parlowick::bench::format;
using parlowick::bench::report_row;
using namespace parlowick::service;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double FIRST_AUDIO_GOAL_S = 0.3;
constexpr double CPU_GOAL = 0.2;  // seconds of CPU per second of speech

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The first two cores this process may run on.
std::string pin_to_two_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "all cores (affinity unknown)";
  cpu_set_t two;
  CPU_ZERO(&two);
  std::string which;
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    which += (n++ ? "," : "") + std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof two, &two) != 0) return "all cores (could not pin)";
  return "cores " + which;
}

// Every line the interviewer says: the opening with the first question, each question, the closing.
std::vector<std::string> interview_lines() {
  std::vector<std::string> lines;
  for (const char* type : {"behavioral", "technical", "case"}) {
    const auto& questions = *question_bank(type);
    for (std::size_t i = 0; i < questions.size(); ++i)
      lines.push_back(i == 0 ? std::string(INTERVIEW_OPENING) + " " + questions[i] : questions[i]);
  }
  lines.push_back(INTERVIEW_CLOSING);
  return lines;
}

struct Figures {
  std::vector<double> first_audio_s;
  double cpu_s = 0, speech_s = 0;
};

// Each line spoken as the service speaks it: sentence by sentence with a neural voice, whole with
// espeak-ng; the first part's synthesis is the wait for the first audio.
template <class Speak>
Figures measure(const std::vector<std::string>& lines, bool by_sentence, Speak speak) {
  speak("Hello.");  // the first synthesis sets things up
  Figures f;
  for (const auto& line : lines) {
    const auto parts = by_sentence ? speech_sentences(line) : std::vector<std::string>{line};
    const double cpu = process_cpu_seconds();
    const auto ready = Clock::now();
    std::size_t samples = speak(parts[0]).size();
    f.first_audio_s.push_back(std::chrono::duration<double>(Clock::now() - ready).count());
    for (std::size_t i = 1; i < parts.size(); ++i) samples += speak(parts[i]).size();
    f.cpu_s += process_cpu_seconds() - cpu;
    f.speech_s += static_cast<double>(samples) / SPEECH_RATE;
  }
  return f;
}

void report(const std::string& name, const Figures& f, bool goals) {
  const double median = parlowick::bench::median(f.first_audio_s);
  const double longest = parlowick::bench::quantile(f.first_audio_s, 1.0);
  const double per_second = f.speech_s > 0 ? f.cpu_s / f.speech_s : 0;
  report_row(name + ": first audio after the text, median / longest of " + std::to_string(f.first_audio_s.size()) + " lines",
             format("%.3f / %.3f s", median, longest), goals ? format("≤ %.1f s", FIRST_AUDIO_GOAL_S) : "—",
             goals ? (longest <= FIRST_AUDIO_GOAL_S ? "met" : "missed") : "—");
  report_row(name + ": synthesis CPU per second of speech",
             format("%.3f s (%.0f s of speech)", per_second, f.speech_s), goals ? format("≤ %.1f s", CPU_GOAL) : "—",
             goals ? (per_second <= CPU_GOAL ? "met" : "missed") : "—");
}

int body(int argc, char** argv) {
  std::vector<std::string> names;
  std::filesystem::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--voice" && i + 1 < argc) {
      names.emplace_back(argv[++i]);
    } else if (arg == "--voice-dir" && i + 1 < argc) {
      folder = argv[++i];
    } else {
      throw std::runtime_error("usage: voice_bench [--voice NAME]... [--voice-dir DIR]");
    }
  }
  if (names.empty()) names = Options{}.voices;
  const std::string cores = pin_to_two_cores();
  std::printf("on %s\n", cores.c_str());

  std::vector<std::shared_ptr<const NeuralVoice>> voices;
  {
    const auto loading = Clock::now();
    InterviewerVoices store(voice_settings(names, folder));
    voices = store.wait();
    report_row(format("neural voices fetched, prepared and loaded (%zu of %zu)", voices.size(), names.size()),
               format("%.1f s", std::chrono::duration<double>(Clock::now() - loading).count()));
  }
  const auto lines = interview_lines();
  for (const auto& voice : voices) report(voice->name(), measure(lines, true, [&](const std::string& t) { return voice->speak(t); }), true);
  report("espeak-ng (the fallback)", measure(lines, false, [](const std::string& t) { return synthesize_speech(t); }), false);
  return voices.size() == names.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return parlowick::bench::run_reporting(body, argc, argv); }
