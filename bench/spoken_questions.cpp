// The benchmarks' spoken questions: synthetic voices, the telephone line, the live stream's finals.

#include "spoken_questions.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <span>

#include "support/process.h"
#include "wav_clips.h"

namespace fs = std::filesystem;
using namespace parlowick::service::coach;
using Clock = std::chrono::steady_clock;

namespace parlowick::bench {
namespace {

// A tenth of a second per chunk: 1,600 samples at 16 kHz.
constexpr std::size_t CHUNK = RECOGNIZER_RATE / 10;
constexpr double LEAD_SECONDS = 1.0, TAIL_SECONDS = 2.0;

std::vector<std::int16_t> to_16k(const fs::path& raw, const fs::path& dir) {
  const auto wav = dir / "voice-16k.wav";
  parlowick::test::run_command(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw.string(), "-ar", "16000", "-ac", "1", wav.string()});
  return read_wav_16k_mono(wav);
}

// Level as a fraction of full scale, so 1.0 is 0 dBFS. An empty input gives 0, since the divisor
// is at least 1.
double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (auto s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / std::max<std::size_t>(1, samples.size())) / 32768.0;
}

// User plus system time of the whole process, so decoding on other threads counts too.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

std::string Voice::label() const {
  switch (engine) {
    case ESPEAK: return "espeak-ng " + name + " " + std::to_string(words_per_minute);
    case FLITE: return "flite " + name;
    case FESTIVAL: return "festival " + name;
  }
  return name;
}

const std::vector<Voice> ESPEAK_VOICES = {
    {Voice::ESPEAK, "en-us", 150}, {Voice::ESPEAK, "en-us", 180}, {Voice::ESPEAK, "en-gb+m3", 160}, {Voice::ESPEAK, "en-us+f3", 160}};
const std::vector<Voice> OTHER_VOICES = {{Voice::FLITE, "kal"},
                                         {Voice::FLITE, "awb"},
                                         {Voice::FLITE, "rms"},
                                         {Voice::FLITE, "slt"},
                                         {Voice::FESTIVAL, "kal_diphone"},
                                         {Voice::FESTIVAL, "cmu_us_slt_arctic_hts"}};

std::vector<std::int16_t> padded(const std::vector<std::int16_t>& speech) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(LEAD_SECONDS * RECOGNIZER_RATE), 0);
  samples.insert(samples.end(), speech.begin(), speech.end());
  samples.resize(samples.size() + static_cast<std::size_t>(TAIL_SECONDS * RECOGNIZER_RATE), 0);
  return samples;
}

// espeak_16k's samples need only padding; the other engines write voice.wav, which to_16k
// resamples first. The scratch names are fixed and each call overwrites them, so concurrent calls
// need separate folders.
std::vector<std::int16_t> speak(const fs::path& dir, const Voice& voice, const std::string& text) {
  const auto raw = dir / "voice.wav";
  switch (voice.engine) {
    case Voice::ESPEAK: return padded(espeak_16k(dir, voice.name, voice.words_per_minute, text));
    case Voice::FLITE: parlowick::test::run_command({"flite", "-voice", voice.name, "-t", text, "-o", raw.string()}); break;
    case Voice::FESTIVAL: {
      const auto txt = dir / "voice.txt";
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // text2wave reads it.
      std::ofstream(txt) << text << "\n";
      parlowick::test::run_command(
          {"text2wave", "-eval", "(voice_" + voice.name + ")", txt.string(), "-o", raw.string()});
      break;
    }
  }
  return padded(to_16k(raw, dir));
}

std::vector<std::int16_t> through_telephone(const fs::path& dir, const std::vector<std::int16_t>& samples,
                                            std::mt19937& noise_source) {
  // The level of the voiced part: the silence around it would pull the average down.
  std::vector<std::int16_t> voiced;
  for (auto s : samples)
    if (std::abs(s) > 300) voiced.push_back(s);
  // -20 dBFS is 0.1 of full scale, so voiced speech at 0.05 gets a gain of 2. The floor keeps the
  // division finite when no sample passed the threshold.
  const double gain = std::pow(10.0, LINE_SPEECH_DBFS / 20) / std::max(1e-6, rms(voiced));
  // -47 dBFS comes to a standard deviation of about 146 sample steps.
  std::normal_distribution<double> noise(0.0, std::pow(10.0, LINE_NOISE_DBFS / 20) * 32768.0);
  std::vector<std::int16_t> mixed(samples.size());
  // Clamped before the cast, because converting an out-of-range double to a 16-bit integer is
  // undefined.
  for (std::size_t i = 0; i < samples.size(); ++i)
    mixed[i] = static_cast<std::int16_t>(std::clamp(samples[i] * gain + noise(noise_source), -32768.0, 32767.0));
  const auto in = dir / "line-in.wav", out = dir / "line-out.wav";
  write_mono_wav(in, mixed, RECOGNIZER_RATE);
  parlowick::test::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in.string(), "-af",
                                "highpass=f=300,lowpass=f=3400,aresample=8000,aresample=16000", "-ac", "1",
                                out.string()});
  return read_wav_16k_mono(out);
}

// Measured on the clean speech: under the line's noise it is where the clean speech ended.
double speech_end(const std::vector<std::int16_t>& samples) {
  // The index is unsigned, so it is tested before it is decremented and the loop ends after sample
  // 0. A last loud sample at index 15,999 gives 1.0 s; silence or no samples give 0.
  for (std::size_t i = samples.size(); i-- > 0;)
    if (std::abs(samples[i]) > 300) return static_cast<double>(i + 1) / RECOGNIZER_RATE;
  return 0;
}

// Simulates a live stream without waiting in real time: stream time comes from the samples fed,
// and only the decoder's work is measured by the clock.
Heard hear(Recognizer& recognizer, const std::vector<std::int16_t>& samples, double ended) {
  // As the service hears the other side: each utterance decoded in its closing silence.
  StreamDecoder decoder(recognizer, /*decode_ahead=*/true);
  Heard heard;
  double done_at = 0;  // stream time at which the work on the chunks so far is done
  auto take = [&](std::vector<Utterance> results, double fed_until, Clock::time_point began) {
    // Work starts when the chunk has arrived and the earlier work is done. If a chunk ending at
    // 3.0 s takes 0.25 s, done_at is 3.25; the next, ending at 3.1 s and taking 0.01 s, is done at
    // 3.26. With the speech ended at 2.5 s, its finals come 0.76 s after.
    done_at = std::max(done_at, fed_until) + std::chrono::duration<double>(Clock::now() - began).count();
    for (auto& u : results) heard.finals.push_back({std::move(u), done_at - ended});
  };
  const double cpu = process_cpu_seconds();
  for (std::size_t at = 0; at < samples.size(); at += CHUNK) {
    const auto began = Clock::now();
    const auto n = std::min(CHUNK, samples.size() - at);
    // The feed runs while the arguments are evaluated, before the body of take reads the clock, so
    // its decoding time is included. The last chunk may be shorter than CHUNK.
    take(decoder.feed(std::span(samples).subspan(at, n)), static_cast<double>(at + n) / RECOGNIZER_RATE, began);
  }
  const auto began = Clock::now();
  // Finals that only come out at the finish are timed from the end of the whole stream, closing
  // silence included.
  take(decoder.finish(), static_cast<double>(samples.size()) / RECOGNIZER_RATE, began);
  heard.decode_cpu_s = process_cpu_seconds() - cpu;
  return heard;
}

std::string Heard::text() const {
  std::string t;
  for (const auto& f : finals) t += (t.empty() ? "" : " / ") + f.utterance.text;
  return t;
}

}  // namespace parlowick::bench
