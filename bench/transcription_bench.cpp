// Accuracy and cost of the local service's transcription (whisper.cpp). The LibriVox clips of
// Debian's pocketsphinx-testdata, fed in 100 ms chunks as a live source delivers them, by the
// decoder with the live settings and with the recordings' settings, and uploaded as the other
// side of a recording; French, German and Spanish interview questions (espeak-ng) with that
// language chosen, live and uploaded; then the live path's costs: the memory of two sessions
// (four transcribers on one model), the CPU of a pair of transcribers fed in real time while
// both sides speak at once and in silence, and the time from a question's end to its final.
// Last, the clips as a user's session hears them: played through a private PulseAudio daemon's
// virtual microphone, captured and streamed by the core's own client into the local service's
// coaching WebSocket (with the service's own live model), scored on the finals that come back.
// Figures to read, not a pass/fail check.
//
// transcription_bench [--model FILE] [--direct | --latency]
//   --model: a whisper.cpp model file (the tests' model when not given)
//   --direct: the decoder and transcribers alone, no PulseAudio or service
//   --latency: only the time from a question's end to its final

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "coach/recording.h"
#include "coach/transcriber.h"
#include "figures.h"
#include "shell/events.h"
#include "speech_model_option.h"
#include "support/call_command.h"
#include "support/local_service.h"
#include "support/pulse.h"
#include "upload.h"
#include "wav_clips.h"
#include "ws_http.h"

using namespace parlowick::service::coach;
using namespace std::chrono_literals;
using parlowick::Json;
using parlowick::bench::BenchModel;
using parlowick::bench::format;
using parlowick::bench::report_row;
using parlowick::test::PulseServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t CHUNK = RECOGNIZER_RATE / 10;

// CPU of the whole process, user and system: whisper.cpp decodes on threads of its own.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory of this process, MiB.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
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

void print_heard(const std::string& what, const std::string& reference, const std::string& heard) {
  const auto e = word_errors(reference, heard);
  std::printf("%-45s WER %5.1f %%  heard: %s\n", what.c_str(), 100.0 * e.errors / std::max(1, e.reference_words),
              heard.c_str());
}

std::string joined(const std::vector<Utterance>& finals) {
  std::string text;
  for (const auto& u : finals) text += (text.empty() ? "" : " ") + u.text;
  return text;
}

struct Direct {
  Score score;
  double cpu_per_audio_second = 0;
  double final_ms_median = 0;  // the chunk (or the stream's end) that closes an utterance: fed -> final out
};

// The decoder alone with `settings`: word error, decoding CPU per second of audio, and how long
// the chunk that closes an utterance takes to yield its final. `references` pairs with `audio`.
Direct direct(const BenchModel& model, const RecognizerSettings& settings, const std::vector<std::string>& names,
              const std::vector<std::vector<std::int16_t>>& audio, const std::vector<std::string>& references,
              std::string (*spelled)(const std::string&)) {
  Recognizer recognizer(model.model, settings);
  Direct out;
  double audio_seconds = 0, decode_cpu = 0;
  std::vector<double> final_ms;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const auto& samples = audio[i];
    StreamDecoder decoder(recognizer);
    std::vector<Utterance> finals;
    auto keep = [&](std::vector<Utterance> results, Clock::time_point fed) {
      if (results.empty()) return;
      final_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - fed).count());
      for (auto& u : results) finals.push_back(std::move(u));
    };
    const double start = process_cpu_seconds();
    for (std::size_t at = 0; at < samples.size(); at += CHUNK) {
      const auto fed = Clock::now();
      keep(decoder.feed(std::span(samples).subspan(at, std::min(CHUNK, samples.size() - at))), fed);
    }
    const auto ending = Clock::now();
    keep(decoder.finish(), ending);
    decode_cpu += process_cpu_seconds() - start;
    audio_seconds += static_cast<double>(samples.size()) / RECOGNIZER_RATE;
    const std::string heard = spelled(joined(finals)), reference = spelled(references[i]);
    out.score.add(reference, heard);
    print_heard(names[i], reference, heard);
  }
  out.cpu_per_audio_second = decode_cpu / audio_seconds;
  out.final_ms_median = parlowick::bench::median(final_ms);
  return out;
}

std::string as_is(const std::string& text) { return text; }

// Words of the Latin languages as the references spell them: lower case (the accented capitals
// of Latin-1 too, which split_words leaves), no Spanish opening marks or guillemets, one apostrophe.
std::string spelled_plainly(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && (next == 0xBF || next == 0xA1 || next == 0xAB || next == 0xBB)) {  // ¿ ¡ « »
      out += ' ';
      ++i;
    } else if (c == 0xE2 && next == 0x80 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 2]) == 0x99) {
      out += '\'';  // ’
      i += 2;
    } else if (c == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) {  // À..Þ, not ×
      out += static_cast<char>(c);
      out += static_cast<char>(next + 0x20);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The "Them" turns of a recording that holds `them` on the system audio's channel (silence on
// the microphone's), compressed as the app uploads it and transcribed as the service does.
std::string uploaded_as_them(const std::filesystem::path& dir, const BenchModel& model,
                             const std::vector<std::int16_t>& them, double* cpu_per_audio_second = nullptr,
                             const std::string& language = "auto") {
  const auto wav = dir / "upload.wav", ogg = dir / "upload.ogg";
  write_stereo_wav(wav, std::vector<std::int16_t>(them.size(), 0), them);
  compress_as_uploaded(wav, ogg);
  const double start = process_cpu_seconds();
  const auto transcript = transcribe_recording(ogg, [](pid_t) { return true; }, model.model, language);
  if (cpu_per_audio_second)
    *cpu_per_audio_second = (process_cpu_seconds() - start) / (static_cast<double>(them.size()) / RECOGNIZER_RATE);
  std::string text;
  for (const auto& t : transcript.turns)
    if (t.speaker == "Them") text += (text.empty() ? "" : " ") + t.text;
  return text;
}

// Pieces of speech one after another with `gap_s` of silence between and after.
std::vector<std::int16_t> in_a_row(const std::vector<std::vector<std::int16_t>>& pieces, double gap_s) {
  std::vector<std::int16_t> out;
  for (const auto& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
    out.resize(out.size() + static_cast<std::size_t>(gap_s * RECOGNIZER_RATE), 0);
  }
  return out;
}

// A live transcriber as the service makes one for a coaching session's side: the other side's
// decodes its utterances in their closing silence.
std::unique_ptr<LiveTranscriber> live_transcriber(const BenchModel& model, bool other_side) {
  return std::make_unique<LiveTranscriber>(TranscriberSettings{
      .model = [m = model.model](const std::atomic<bool>&) { return m; },
      .recognizer = {.language = "en", .live = true, .word_times = true},
      .decode_ahead = other_side});
}

void wait_settled(LiveTranscriber& t) {
  while (!t.settled()) std::this_thread::sleep_for(5ms);
}

// Both sides' streams pushed in 100 ms chunks at the pace audio arrives, `on_chunk` told each
// chunk's index once both are queued. The CPU of the whole process over that time, in % of a core.
double fed_in_real_time(LiveTranscriber& mic, LiveTranscriber& system, const std::vector<std::int16_t>& mic_audio,
                        const std::vector<std::int16_t>& system_audio,
                        const std::function<void(std::size_t)>& on_chunk = nullptr) {
  const std::size_t length = std::max(mic_audio.size(), system_audio.size());
  auto chunk_of = [](const std::vector<std::int16_t>& audio, std::size_t at) {
    std::vector<std::int16_t> chunk(CHUNK, 0);
    for (std::size_t i = 0; i < CHUNK && at + i < audio.size(); ++i) chunk[i] = audio[at + i];
    return chunk;
  };
  const double cpu = process_cpu_seconds();
  const auto began = Clock::now();
  for (std::size_t k = 0; k * CHUNK < length; ++k) {
    std::this_thread::sleep_until(began + k * 100ms);
    if (!mic.push(chunk_of(mic_audio, k * CHUNK)) || !system.push(chunk_of(system_audio, k * CHUNK)))
      throw std::runtime_error("a live transcriber dropped a chunk: decoding cannot keep up");
    if (on_chunk) on_chunk(k);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  return 100.0 * (process_cpu_seconds() - cpu) / wall;
}

// Quiet noise at about -70 dBFS, as a microphone hears a silent room (never speech to the cutter).
std::vector<std::int16_t> room_silence(double seconds) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * RECOGNIZER_RATE));
  unsigned state = 1;
  for (auto& s : out) {
    state = state * 1103515245u + 12345u;
    s = static_cast<std::int16_t>(static_cast<int>((state >> 16) % 21) - 10);
  }
  return out;
}

void question_latency(const BenchModel& model, const std::filesystem::path& dir);

// The live path's costs with this model: memory, CPU, question end -> final.
void live_costs(const BenchModel& model, double rss_before_model, const std::vector<Clip>& clips,
                const std::filesystem::path& dir) {
  const double rss_model = rss_mib();
  const auto speech = read_wav_16k_mono(clips.front().wav);
  // Two sessions, each with the microphone's and the system audio's transcriber, each having
  // decoded an utterance (whisper's buffers are made then).
  std::vector<std::unique_ptr<LiveTranscriber>> transcribers;
  auto open_session = [&] {
    for (int side = 0; side < 2; ++side) {
      transcribers.push_back(live_transcriber(model, side == 1));
      for (std::size_t at = 0; at < speech.size(); at += CHUNK)
        transcribers.back()->push({speech.begin() + at, speech.begin() + std::min(speech.size(), at + CHUNK)});
      transcribers.back()->push(std::vector<std::int16_t>(RECOGNIZER_RATE, 0));
    }
    for (auto& t : transcribers) wait_settled(*t);
    return rss_mib();
  };
  const double one_session = open_session(), two_sessions = open_session();
  // The second session ends and another begins, again and again, while the first goes on. The
  // allocator keeps some of what the first ones freed; a leak would go on growing.
  constexpr int AGAIN = 5;
  std::vector<double> after_more;
  for (int k = 0; k < 2 * AGAIN; ++k) {
    transcribers.resize(2);
    const double rss = open_session();
    if ((k + 1) % AGAIN == 0) after_more.push_back(rss);
  }
  std::printf("\nRSS: before the model %.0f MiB, model loaded %.0f MiB, one session %.0f MiB, two %.0f MiB, two after "
              "%d and %d more sessions came and went %.0f and %.0f MiB\n",
              rss_before_model, rss_model, one_session, two_sessions, AGAIN, 2 * AGAIN, after_more[0], after_more[1]);
  const bool grows = after_more[1] > after_more[0] + 8;
  report_row(format("local service, %s: memory (RSS) with two live sessions (four transcribers on one model, each "
                    "having decoded an utterance); the model alone; the second session's share; two sessions after "
                    "%d / %d more came and went",
                    model.name.c_str(), AGAIN, 2 * AGAIN),
             format("%.0f MiB; %.0f MiB; +%.0f MiB; %.0f / %.0f MiB", two_sessions, rss_model - rss_before_model,
                    two_sessions - one_session, after_more[0], after_more[1]),
             "≤ 1 GB (954 MiB), no growth per session",
             std::max(two_sessions, after_more[1]) <= 1e9 / (1 << 20) && !grows ? "met" : "missed");
  transcribers.resize(2);  // the first session goes on
  auto& mic = *transcribers[0];
  auto& system = *transcribers[1];
  for (auto& t : transcribers) t->take();

  // Both sides reading at once, each its own order; then a silent room on both.
  // A second of silence after them lets the last utterances close.
  auto one = clips_in_a_row(clips, false), other = clips_in_a_row(clips, true);
  one.resize(one.size() + RECOGNIZER_RATE, 0);
  other.resize(other.size() + RECOGNIZER_RATE, 0);
  const double both_cpu = fed_in_real_time(mic, system, one, other);
  wait_settled(mic);
  wait_settled(system);
  const std::string heard_mic = joined(mic.take()), heard_system = joined(system.take());
  print_heard("live pair, microphone side", references_in_a_row(clips, false), heard_mic);
  print_heard("live pair, system side", references_in_a_row(clips, true), heard_system);
  const double quiet_cpu = fed_in_real_time(mic, system, room_silence(20), room_silence(20));
  std::printf("live pair fed in real time: both speaking %.1f %%, silence %.1f %% of a core\n", both_cpu, quiet_cpu);
  report_row(format("local service, %s: CPU of a live transcriber pair fed in real time, both sides speaking at once "
                    "(LibriVox, %.0f s) / a silent room (20 s)",
                    model.name.c_str(), static_cast<double>(one.size()) / RECOGNIZER_RATE),
             format("%.1f %% / %.1f %% of a core", both_cpu, quiet_cpu), "≤ 60 % / ≤ 3 %",
             both_cpu <= 60 && quiet_cpu <= 3 ? "met" : "missed");

  // A fresh pair, so that stream time starts with the questions.
  transcribers.clear();
  question_latency(model, dir);
}

// The other side asks the interview questions in turn, the user listens: from the chunk that
// holds a question's last sound to the transcriber's final, in real time.
void question_latency(const BenchModel& model, const std::filesystem::path& dir) {
  std::ifstream in(BENCH_SOURCE_DIR "/data/interview_questions.json");
  const auto listed = Json::parse(in).at("questions");
  std::vector<std::int16_t> asking;
  std::vector<std::size_t> ends;             // the chunk where each question's speech ends
  std::vector<double> spans_from, spans_to;  // each question's speech in the stream, seconds
  for (const auto& q : listed) {
    const auto spoken = espeak_16k(dir, "en-us", 160, q.at("question").get<std::string>());
    asking.resize(asking.size() + RECOGNIZER_RATE, 0);
    std::size_t last = spoken.size();
    while (last > 0 && std::abs(spoken[last - 1]) <= 300) --last;
    ends.push_back((asking.size() + last) / CHUNK);
    spans_from.push_back(static_cast<double>(asking.size()) / RECOGNIZER_RATE);
    spans_to.push_back(static_cast<double>(asking.size() + last) / RECOGNIZER_RATE);
    asking.insert(asking.end(), spoken.begin(), spoken.end());
    asking.resize(asking.size() + 2 * RECOGNIZER_RATE, 0);
  }
  const auto listener = live_transcriber(model, false), asker = live_transcriber(model, true);
  std::vector<Clock::time_point> ended(ends.size());
  // Each question's last final (the one that closes it): the time it came after the question's end.
  std::vector<std::optional<double>> closing(ends.size());
  std::mutex guard;
  std::atomic<bool> watching = true;
  std::size_t finals = 0, decoded_ahead = 0;
  auto collect = [&] {
    const auto results = asker->take();
    const auto now = Clock::now();
    std::lock_guard lock(guard);
    for (const auto& u : results) {
      ++finals;
      decoded_ahead += u.decoded_ahead;
      for (std::size_t q = 0; q < ends.size(); ++q)
        if (u.end_s >= spans_from[q] && u.end_s <= spans_to[q] + 1.0 && ended[q] != Clock::time_point{})
          closing[q] = std::chrono::duration<double>(now - ended[q]).count();
    }
  };
  std::thread watcher([&] {
    while (watching) {
      collect();
      std::this_thread::sleep_for(2ms);
    }
  });
  fed_in_real_time(*listener, *asker, room_silence(static_cast<double>(asking.size()) / RECOGNIZER_RATE), asking,
                   [&](std::size_t chunk) {
                     std::lock_guard lock(guard);
                     for (std::size_t q = 0; q < ends.size(); ++q)
                       if (ends[q] == chunk) ended[q] = Clock::now();
                   });
  wait_settled(*asker);
  watching = false;
  watcher.join();
  collect();
  std::vector<double> latencies;
  for (const auto& c : closing)
    if (c) latencies.push_back(*c);
  const std::size_t answered = latencies.size();
  std::printf("question end -> final, live in real time: %zu of %zu questions closed by a final (%zu finals, %zu of them "
              "decoded in their closing silence), median %.2f s, p90 %.2f s\n",
              answered, ends.size(), finals, decoded_ahead, parlowick::bench::median(latencies),
              parlowick::bench::quantile(latencies, 0.9));
  report_row(format("local service, %s: the other side's question end (the chunk of its last sound) → its final, "
                    "live transcriber fed in real time, median / p90 (%zu of %zu espeak-ng questions heard)",
                    model.name.c_str(), answered, ends.size()),
             format("%.2f s / %.2f s", parlowick::bench::median(latencies), parlowick::bench::quantile(latencies, 0.9)),
             "≤ 0.8 s (to the tip on screen)", parlowick::bench::median(latencies) <= 0.8 ? "met" : "missed");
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
    // The utterance closes 0.5 s after the speech; its decoding (and, first, the model's loading) may lag behind.
    parlowick::test::wait_until([&] { return finals.count() > before; }, 60s);
    std::this_thread::sleep_for(2s);
    const std::string heard = finals.since(before);
    score.add(clip.reference, heard);
    print_heard(clip.wav.filename().string(), clip.reference, heard);
  }
  auto stopped = parlowick::test::call_command("stop_coaching");
  if (stopped.ok && stopped.value.is_string()) std::filesystem::remove(stopped.value.get<std::string>());
  return score;
}

int bench_main(int argc, char** argv) {
  const double rss_before_model = rss_mib();
  auto args = parlowick::bench::arguments(argc, argv);
  const BenchModel model = parlowick::bench::take_model_option(args);
  const bool direct_only = std::erase(args, "--direct") > 0;
  const bool latency_only = std::erase(args, "--latency") > 0;
  if (!args.empty()) throw std::runtime_error("usage: transcription_bench [--model FILE] [--direct | --latency]");
  parlowick::test::TempDir dir{"parlowick-transcription-bench"};
  if (latency_only) {
    question_latency(model, dir.path);
    return 0;
  }
  const auto clips = librivox_clips();

  live_costs(model, rss_before_model, clips, dir.path);

  std::vector<std::string> names, references;
  std::vector<std::vector<std::int16_t>> audio;
  for (const auto& clip : clips) {
    names.push_back(clip.wav.filename().string());
    references.push_back(clip.reference);
    audio.push_back(read_wav_16k_mono(clip.wav));
  }
  std::printf("\ndecoder, live settings (English, greedy, the audio context cut to the utterance):\n");
  const Direct live = direct(model, {.language = "en", .live = true, .word_times = true}, names, audio, references, as_is);
  std::printf("\ndecoder, the recordings' settings (each utterance's own language, beam search, full context):\n");
  const Direct recorded =
      direct(model, {.language = "auto", .live = false, .word_times = true}, names, audio, references, as_is);
  double upload_cpu = 0;
  const std::string uploaded = uploaded_as_them(dir.path, model, clips_in_a_row(clips, false), &upload_cpu);
  Score upload;
  upload.add(references_in_a_row(clips, false), uploaded);
  print_heard("\nuploaded (Opus 32 kbit/s), the other side", references_in_a_row(clips, false), uploaded);
  auto figures = [](const Direct& d) {
    return format("%.1f %% (%d of %d words), %.2f s, %.0f ms", d.score.rate(), d.score.errors, d.score.reference_words,
                  d.cpu_per_audio_second, d.final_ms_median);
  };
  report_row(format("local service, %s: LibriVox clips, decoder alone, live settings: word error, decoding CPU per "
                    "audio second (all threads), closing chunk → final (median)",
                    model.name.c_str()),
             figures(live), "≤ 8 %", live.score.rate() <= 8 ? "met" : "missed");
  report_row(format("local service, %s: LibriVox clips, decoder alone, the recordings' settings (beam 5, language "
                    "detected): the same figures",
                    model.name.c_str()),
             figures(recorded), "≤ 8 %", recorded.score.rate() <= 8 ? "met" : "missed");
  report_row(format("local service, %s: LibriVox clips as the other side of an upload (Opus 32 kbit/s, transcribed as "
                    "the service transcribes recordings): word error of the saved transcript; CPU per audio second",
                    model.name.c_str()),
             format("%.1f %% (%d of %d words); %.2f s", upload.rate(), upload.errors, upload.reference_words, upload_cpu),
             "≤ 10 %", upload.rate() <= 10 ? "met" : "missed");

  // French, German and Spanish questions, that language chosen live; and uploaded.
  std::ifstream in(BENCH_SOURCE_DIR "/data/foreign_questions.json");
  const Json foreign = Json::parse(in);
  std::string languages_row, uploads_row;
  bool all_met = true;
  for (const auto& language : foreign.at("languages")) {
    const std::string code = language.at("code"), voice = language.at("voice");
    std::vector<std::string> said;
    std::vector<std::vector<std::int16_t>> spoken;
    for (const auto& q : language.at("questions")) {
      said.push_back(q.get<std::string>());
      spoken.push_back(espeak_16k(dir.path, voice, 160, said.back()));
    }
    std::printf("\n%s questions (espeak-ng %s), live with %s chosen:\n", code.c_str(), voice.c_str(), code.c_str());
    std::vector<std::vector<std::int16_t>> padded;
    for (const auto& s : spoken) padded.push_back(in_a_row({std::vector<std::int16_t>(RECOGNIZER_RATE / 2, 0), s}, 1.0));
    const Direct heard =
        direct(model, {.language = code, .live = true, .word_times = true}, said, padded, said, spelled_plainly);
    std::string all_said;
    for (const auto& s : said) all_said += s + " ";
    Score up;
    const std::string up_heard = spelled_plainly(uploaded_as_them(dir.path, model, in_a_row(spoken, 1.0), nullptr, code));
    up.add(spelled_plainly(all_said), up_heard);
    print_heard("uploaded, " + code, spelled_plainly(all_said), up_heard);
    all_met = all_met && heard.score.rate() <= 20 && up.rate() <= 20;
    languages_row += format("%s%s %.1f %%", languages_row.empty() ? "" : ", ", code.c_str(), heard.score.rate());
    uploads_row += format("%s%s %.1f %%", uploads_row.empty() ? "" : ", ", code.c_str(), up.rate());
  }
  report_row(format("local service, %s: French, German and Spanish interview questions (espeak-ng, 12 each): word "
                    "error live with that language chosen; uploaded, heard in that language as a session's upload is",
                    model.name.c_str()),
             languages_row + "; uploaded " + uploads_row, "≤ 20 %", all_met ? "met" : "missed");
  if (direct_only) return 0;

  const Score through_app = through_pulseaudio(clips);
  report_row("local service through PulseAudio, the core's client and the coaching WebSocket (the service's own live "
             "model): LibriVox clips, word error of the live finals",
             format("%.1f %% (%d of %d words)", through_app.rate(), through_app.errors, through_app.reference_words),
             "≤ 10 %", through_app.rate() <= 10 ? "met" : "missed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
