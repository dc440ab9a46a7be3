// Accuracy and speed of the local service's offline transcription on recorded speech: the
// LibriVox clips of Debian's pocketsphinx-testdata, fed in 100 ms chunks as a live source
// delivers them. Prints the word error rate against the reference transcripts and the
// decoding time as a share of the audio's length (below 0.5 leaves room for two live sources
// on one core). Then the same clips as a user's session hears them: played through a private
// PulseAudio daemon's virtual microphone, captured and streamed by the core's own client into
// the local service's coaching WebSocket, and scored on the final transcripts that come back.
// Figures to read, not a pass/fail check.
//
// transcription_bench [--direct] [-option value...]
//   --direct: the decoder alone, no PulseAudio or service; pocketsphinx options given after it,
//   on top of the service's (a later value wins), are weighed as one more candidate.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "coach/transcriber.h"
#include "figures.h"
#include "shell/events.h"
#include "support/call_command.h"
#include "support/local_service.h"
#include "support/pulse.h"
#include "upload.h"
#include "wav_clips.h"
#include "ws_http.h"

using namespace parlowick::service::coach;
using namespace std::chrono_literals;
using parlowick::Json;
using parlowick::test::PulseServer;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Score {
  int errors = 0;
  int reference_words = 0;
  double rate() const { return 100.0 * errors / std::max(1, reference_words); }
  void add(const std::string& reference, const std::string& heard) {
    const auto e = word_errors(reference, heard);
    errors += e.errors;
    reference_words += e.reference_words;
  }
};

void print_clip(const Clip& clip, const std::string& heard) {
  const auto e = word_errors(clip.reference, heard);
  std::printf("%-45s WER %5.1f %%  heard: %s\n", clip.wav.filename().c_str(),
              100.0 * e.errors / std::max(1, e.reference_words), heard.c_str());
}

struct Direct {
  Score score;
  double cpu_per_audio_second = 0;
  double final_ms_median = 0;  // the chunk (or the stream's end) that closes an utterance: fed -> final out
};

// The decoder alone with `options`: word error, decoding CPU time per second of audio, and how
// long the chunk that closes an utterance takes to yield its final.
Direct direct(const std::vector<Clip>& clips, const DecoderOptions& options) {
  Recognizer recognizer(DEFAULT_MODEL_DIR, options);
  Direct out;
  double audio_seconds = 0, decode_cpu = 0;
  std::vector<double> final_ms;
  for (const auto& clip : clips) {
    const auto audio = read_wav_16k_mono(clip.wav);
    StreamDecoder decoder(recognizer);
    std::string heard;
    auto keep = [&](const std::vector<Utterance>& results, double ms) {
      bool final = false;
      for (const auto& u : results) {
        if (!u.final) continue;
        heard += (heard.empty() ? "" : " ") + u.text;
        final = true;
      }
      if (final) final_ms.push_back(ms);
    };
    const double start = cpu_seconds();
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      const auto fed = std::chrono::steady_clock::now();
      const auto results = decoder.feed(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
      keep(results, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fed).count());
    }
    const auto ending = std::chrono::steady_clock::now();
    const auto last = decoder.finish();
    keep(last, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ending).count());
    decode_cpu += cpu_seconds() - start;
    audio_seconds += static_cast<double>(audio.size()) / RECOGNIZER_RATE;
    out.score.add(clip.reference, heard);
    print_clip(clip, heard);
  }
  out.cpu_per_audio_second = decode_cpu / audio_seconds;
  if (!final_ms.empty()) {
    std::sort(final_ms.begin(), final_ms.end());
    out.final_ms_median = final_ms[final_ms.size() / 2];
  }
  return out;
}

// The user's final transcripts as the core relays them to the page.
class Finals {
 public:
  Finals() {
    parlowick::shell::set_event_sink([this](const std::string& name, const std::string& payload) {
      if (name != "transcript-final") return;
      Json p = Json::parse(payload, nullptr, false);
      if (!p.is_array() || p.size() != 2 || p[0] != "You" || !p[1].is_string()) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(p[1].get<std::string>());
    });
  }
  ~Finals() { parlowick::shell::set_event_sink(nullptr); }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string since(std::size_t first) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (std::size_t i = first; i < lines_.size(); ++i) text += (text.empty() ? "" : " ") + lines_[i];
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Each clip played into the virtual microphone of a live coaching session, one after another.
Score through_pulseaudio(const std::vector<Clip>& clips) {
  parlowick::test::TempDir home{"parlowick-transcription-bench"};
  // The core's day log and the session's recording stay in this run's folder.
  ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
  ::setenv("TMPDIR", home.path.c_str(), 1);
  PulseServer pulse;
  pulse.apply_to_this_process();
  parlowick::test::LocalService service({"--auto-confirm"});
  auto signed_up = parlowick::test::http_call(
      service.port, "POST", "/auth/v1/signup",
      {{"apikey", "parlowick-local-public-key"}, {"content-type", "application/json"}},
      Json{{"email", "bench@example.com"}, {"password", "correct horse"}}.dump());
  if (signed_up.status != 200) throw std::runtime_error("sign-up failed: " + signed_up.body);
  const std::string token = Json::parse(signed_up.body).at("access_token").get<std::string>();

  Finals finals;
  auto started = parlowick::test::call_command(
      "start_coaching", {{"micDevice", PulseServer::MIC_1},
                         {"speakerDevice", PulseServer::SPEAKER_MONITOR},
                         {"serverUrl", "ws://127.0.0.1:" + std::to_string(service.port) + "/ws?token=" +
                                           parlowick::percent_encode(token) + "&mode=coaching&language=en"},
                         {"mode", "coaching"}});
  if (!started.ok) throw std::runtime_error("start_coaching failed: " + started.error);

  std::printf("\nthrough PulseAudio and the coaching WebSocket:\n");
  Score score;
  for (const auto& clip : clips) {
    const std::size_t before = finals.count();
    {
      auto playing = pulse.play_wav(PulseServer::MIC_1, clip.wav);
      parlowick::test::wait_until([&] { return !playing.running(); }, 60s);
    }
    // The utterance closes 0.5 s after the speech; its decoding may lag behind.
    parlowick::test::wait_until([&] { return finals.count() > before; }, 20s);
    std::this_thread::sleep_for(2s);
    const std::string heard = finals.since(before);
    score.add(clip.reference, heard);
    print_clip(clip, heard);
  }
  auto stopped = parlowick::test::call_command("stop_coaching");
  if (stopped.ok && stopped.value.is_string()) std::filesystem::remove(stopped.value.get<std::string>());
  return score;
}

}  // namespace

int main(int argc, char** argv) {
  const bool direct_only = argc > 1 && std::string(argv[1]) == "--direct";
  DecoderOptions asked;
  for (int i = direct_only ? 2 : 1; i + 1 < argc; i += 2) asked.emplace_back(argv[i], argv[i + 1]);
  const auto clips = librivox_clips();
  // The service's settings for recordings first, pocketsphinx's own beside them, then the
  // live ones (without the flat-lexicon pass) and a lighter one.
  struct Candidate {
    const char* name;
    DecoderOptions options;
  };
  auto service_with = [](DecoderOptions more) {
    DecoderOptions options = SERVICE_DECODER_OPTIONS;
    options.insert(options.end(), more.begin(), more.end());
    return options;
  };
  std::vector<Candidate> candidates = {
      {"the service's", SERVICE_DECODER_OPTIONS},
      {"pocketsphinx's defaults", {}},
      {"the service's live", LIVE_DECODER_OPTIONS},
      {"the service's, first pass only", service_with({{"-fwdflat", "no"}, {"-bestpath", "no"}})}};
  std::string asked_name = "the service's with";
  for (const auto& [option, value] : asked) asked_name += " " + option + " " + value;
  if (!asked.empty()) candidates.push_back({asked_name.c_str(), service_with(asked)});
  std::vector<Direct> results;
  for (const auto& c : candidates) {
    std::printf("\ndecoder, %s:\n", c.name);
    results.push_back(direct(clips, c.options));
  }
  const Score& decoder = results.front().score;
  std::printf("\n");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Direct& d = results[i];
    std::printf("%s: word error rate %.1f %% (%d errors in %d reference words), decoding CPU %.3f s per audio "
                "second, closing chunk -> final %.0f ms (median)\n",
                candidates[i].name, d.score.rate(), d.score.errors, d.score.reference_words, d.cpu_per_audio_second,
                d.final_ms_median);
  }
  auto figures = [](const Direct& d) {
    return parlowick::bench::format("%.1f %%, %.3f s, %.0f ms", d.score.rate(), d.cpu_per_audio_second,
                                    d.final_ms_median);
  };
  parlowick::bench::report_row(
      "local service transcription: word error rate, decoding CPU per audio second, closing chunk → final (median)",
      figures(results[0]) + "; pocketsphinx's defaults " + figures(results[1]) +
          "; live (no flat-lexicon pass) " + figures(results[2]) + "; first pass only " + figures(results[3]),
      "decoding < 0.5 s per s", results[0].cpu_per_audio_second < 0.5 ? "met" : "missed");
  if (direct_only) return 0;

  const Score live = through_pulseaudio(clips);
  std::printf("\nword error rate, decoder alone:                   %5.1f %% (%d errors in %d reference words)\n",
              decoder.rate(), decoder.errors, decoder.reference_words);
  std::printf("word error rate, through PulseAudio and the service: %5.1f %% (%d errors in %d reference words)\n",
              live.rate(), live.errors, live.reference_words);
  parlowick::bench::report_row("local service transcription through PulseAudio: word error rate",
                               parlowick::bench::format("%.1f %% (decoder alone %.1f %%)", live.rate(), decoder.rate()));
  return 0;
}
