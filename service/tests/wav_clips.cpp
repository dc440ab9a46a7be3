/*
 * Supplies the speech tests with audio and scores what a recogniser made of it. Samples travel as
 * vectors of 16-bit values, at 16 kHz unless a caller gives another rate: they are read from
 * recorded clips, spoken by espeak-ng or computed, then joined, mixed or given an echo, and
 * written out as WAV. Both scores pass their two texts through the same normalisation before
 * comparing words. Nothing is shared between calls but the speech model, which stays loaded for
 * the life of the process.
 */
#include "wav_clips.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "coach/recognizer.h"
#include "models/model_store.h"
#include "coach/words.h"
#include "support/process.h"
#include "support/test_models.h"

namespace parlowick::service::coach {
namespace {

const std::filesystem::path LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox";

// Each byte goes through uint8_t because char may be signed, and a byte of 0x80 or more would
// otherwise spread ones over the higher bits. The top byte is widened before its shift so that it
// cannot run into an int's sign bit. Bytes 24 08 00 00 give 0x824 = 2084. The caller makes sure
// that four bytes can be read.
std::uint32_t le32(const char* p) {
  return static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[1]) << 8 |
         static_cast<std::uint8_t>(p[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[3])) << 24;
}

void put32(std::ostream& out, std::uint32_t v) {
  char b[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
  out.write(b, 4);
}
void put16(std::ostream& out, std::uint16_t v) {
  char b[2] = {char(v & 0xff), char(v >> 8)};
  out.write(b, 2);
}

// Words as references spell them: the recogniser writes "Mr." and "ill-disposed", the
// references "mister" and "ill disposed".
std::vector<std::string> normalised(const std::string& text) {
  std::vector<std::string> words;
  for (auto& w : split_words(text)) {
    if (w == "mr") w = "mister";
    if (w == "mrs") w = "missus";
    // Cuts the word at each dash: in "ill-disposed" the dash at 3 gives "ill", then the search
    // from 4 finds none and the rest, "disposed", is the last piece. A word without a dash passes
    // through whole.
    for (std::size_t from = 0;;) {
      const auto dash = w.find('-', from);
      words.push_back(w.substr(from, dash - from));
      if (dash == std::string::npos) break;
      from = dash + 1;
    }
  }
  return words;
}

}  // namespace

std::shared_ptr<const SpeechModel> test_speech_model() {
  // The static runs this once even when several threads ask together. If loading throws, the
  // static stays unset and the next call tries again.
  static const auto model = [] {
    auto settings = models::model_store_settings({});
    settings.hub.cache_dir = test::TEST_HUB_CACHE;
    settings.converted_dir = std::filesystem::path(test::TEST_CACHE_HOME) / "parlowick-service" / "models";
    settings.console_progress = false;
    models::ModelStore store(settings);
    return std::make_shared<const SpeechModel>(store.wait(test::TEST_SPEECH_MODEL));
  }();
  return model;
}

std::vector<Clip> librivox_clips() {
  std::ifstream in(LIBRIVOX / "transcription");
  if (!in) throw std::runtime_error("pocketsphinx-testdata is not installed: no " + (LIBRIVOX / "transcription").string());
  std::vector<Clip> out;
  // The first group is the words without the spaces around them, the second the clip's name: "<s>
  // good day </s> (clip-01)" gives "good day" and clip-01.wav. Lines of another shape are skipped
  // silently.
  const std::regex line(R"(<s>\s*(.*?)\s*</s>\s*\((\S+)\))");
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (std::regex_search(text, m, line)) out.push_back({LIBRIVOX / (m[2].str() + ".wav"), m[1].str()});
  }
  return out;
}

// Looks only for the samples and does not read the format chunk, so the caller must know that the
// file is 16 kHz mono 16-bit.
std::vector<std::int16_t> read_wav_16k_mono(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + wav.string());
  }
  // Chunks start after the 12 bytes of RIFF, size and WAVE, each with a 4-byte name and a 4-byte
  // length. Others may stand before "data", so its place is searched for, not assumed.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(bytes.data() + at + 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // A length that claims more than the file holds is cut to what is there, and an odd last
      // byte is dropped by the division.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<std::int16_t> out(n);
      std::memcpy(out.data(), bytes.data() + at + 8, n * 2);
      return out;
    }
    // A chunk of odd length is followed by a pad byte its length does not count: 5 bytes of
    // content take 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data in " + wav.string());
}

// Writes the 44 bytes before the samples; the caller must then write exactly `frames` samples per
// channel, as both lengths are fixed here. One second of 16 kHz stereo has blocks of 4 bytes,
// 64000 bytes of data and a RIFF length of 64036, which leaves out the first 8 bytes.
static void write_header(std::ostream& out, int channels, int rate, std::size_t frames) {
  const auto block = static_cast<std::uint32_t>(2 * channels);
  out.write("RIFF", 4);
  put32(out, static_cast<std::uint32_t>(36 + frames * block));
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(rate));
  put32(out, static_cast<std::uint32_t>(rate) * block);
  put16(out, static_cast<std::uint16_t>(block));
  put16(out, 16);
  out.write("data", 4);
  put32(out, static_cast<std::uint32_t>(frames * block));
}

void write_mono_wav(const std::filesystem::path& wav, const std::vector<std::int16_t>& samples, int rate) {
  std::ofstream out(wav, std::ios::binary);
  write_header(out, 1, rate, samples.size());
  for (auto s : samples) put16(out, static_cast<std::uint16_t>(s));
}

void write_stereo_wav(const std::filesystem::path& wav, const std::vector<std::int16_t>& left,
                      const std::vector<std::int16_t>& right) {
  const std::size_t frames = std::max(left.size(), right.size());
  std::ofstream out(wav, std::ios::binary);
  write_header(out, 2, 16000, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The shorter side is filled up with silence, since each frame needs a left and a right
    // sample.
    const std::int16_t l = i < left.size() ? left[i] : 0, r = i < right.size() ? right[i] : 0;
    put16(out, static_cast<std::uint16_t>(l));
    put16(out, static_cast<std::uint16_t>(r));
  }
}

// Edit distance kept in a single row: after i reference words, row[j] is the fewest edits between
// them and the first j heard words. "a b c" heard as "a c" ends at 1, the deleted "b". With an
// empty reference each heard word is an error and reference_words is 0, so check it before
// dividing.
WordErrors word_errors(const std::string& reference, const std::string& heard) {
  const auto ref = normalised(reference), hyp = normalised(heard);
  std::vector<int> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    // The previous row's value at j - 1, saved because the loop has already overwritten it by the
    // time it is needed.
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const int above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return {row[hyp.size()], static_cast<int>(ref.size())};
}

// Word order and extra heard words do not matter. A matched word leaves the pool, so "the cat the"
// heard as "the cat" scores 2 of 3. An empty reference scores 0.
double recall(const std::string& reference, const std::string& heard) {
  auto pool = normalised(heard);
  const auto words = normalised(reference);
  int hits = 0;
  for (const auto& w : words) {
    if (auto it = std::find(pool.begin(), pool.end(), w); it != pool.end()) {
      ++hits;
      pool.erase(it);
    }
  }
  return words.empty() ? 0 : static_cast<double>(hits) / static_cast<double>(words.size());
}

void compress_as_uploaded(const std::filesystem::path& wav, const std::filesystem::path& ogg) {
  test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a", "libopus", "-b:a", "32k", "-ar",
                     "48000", "-ac", "2", ogg.string()});
}

std::vector<std::int16_t> with_echo(const std::vector<std::int16_t>& near, const std::vector<std::int16_t>& far,
                                    double gain_db, int delay_ms) {
  // 16 samples to the millisecond, so 50 ms is 800. The delay must not be negative, as it becomes
  // an unsigned count.
  const std::size_t delay = static_cast<std::size_t>(delay_ms) * 16;
  std::vector<std::int16_t> out(std::max(near.size(), far.size() + delay), 0);
  const double gain = std::pow(10.0, gain_db / 20);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double v = i < near.size() ? near[i] : 0;
    // The first test guards the second: i - delay is unsigned and would wrap to a huge index
    // before the echo begins.
    if (i >= delay && i - delay < far.size()) v += gain * far[i - delay];
    out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

std::vector<std::int16_t> clips_in_a_row(const std::vector<Clip>& clips, bool reversed) {
  std::vector<std::int16_t> out;
  for (std::size_t k = 0; k < clips.size(); ++k) {
    const auto audio = read_wav_16k_mono(clips[reversed ? clips.size() - 1 - k : k].wav);
    out.insert(out.end(), audio.begin(), audio.end());
    // Half a second of silence follows each clip, the last one too.
    out.insert(out.end(), 8000, 0);
  }
  return out;
}

// Picks the clips in the same order as clips_in_a_row, so the same arguments give the text that
// belongs to that audio.
std::string references_in_a_row(const std::vector<Clip>& clips, bool reversed) {
  std::string out;
  for (std::size_t k = 0; k < clips.size(); ++k) {
    out += (out.empty() ? "" : " ") + clips[reversed ? clips.size() - 1 - k : k].reference;
  }
  return out;
}

std::vector<std::int16_t> espeak_16k(const std::filesystem::path& dir, const std::string& voice, int words_per_minute,
                                     const std::string& text) {
  // The names are fixed, so calls sharing a `dir` overwrite each other's files and must not
  // overlap.
  const auto raw = dir / "espeak.wav", wav = dir / "espeak-16k.wav";
  test::run_command({"espeak-ng", "-v", voice, "-s", std::to_string(words_per_minute), "-w", raw.string(), text});
  test::run_command(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw.string(), "-ar", "16000", "-ac", "1", wav.string()});
  return read_wav_16k_mono(wav);
}

// Builds the waveform at whatever level its formula gives, then scales it as a whole to the wanted
// RMS.
std::vector<std::int16_t> steady_sound(Steady kind, double seconds, double dbfs, double frequency) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<double> x(n);
  std::mt19937 random(4711);
  // Gaussian by Box-Muller from the generator's own numbers: the same on every library.
  const auto gaussian = [&] {
    // Adding 1 keeps u above zero, where the logarithm would be infinite.
    const double u = (random() + 1.0) / 4294967297.0, v = random() / 4294967296.0;
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
  };
  // The filter's memory, kept outside the loop because each pink sample depends on those before
  // it.
  double b[7] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000;
    switch (kind) {
      case Steady::tone: x[i] = std::sin(2 * M_PI * frequency * t); break;
      case Steady::hum:
        x[i] = std::sin(2 * M_PI * 50 * t) + 0.5 * std::sin(2 * M_PI * 100 * t) + 0.3 * std::sin(2 * M_PI * 150 * t) +
               0.2 * std::sin(2 * M_PI * 250 * t);
        break;
      case Steady::white_noise: x[i] = gaussian(); break;
      case Steady::pink_noise: {
        // Paul Kellet's filter: within 0.05 dB of -3 dB per octave above 9 Hz.
        const double w = gaussian();
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        x[i] = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        // Set after the sum, so that b[6] brings in the previous sample's noise.
        b[6] = w * 0.115926;
        break;
      }
    }
  }
  double sum = 0;
  for (double v : x) sum += v * v;
  // At -20 dBFS the target RMS is 0.1 of 32767, about 3277; a sine's own RMS of 0.707 then makes
  // the gain about 4634. No samples means no division.
  const double gain = n ? std::pow(10, dbfs / 20) / std::sqrt(sum / static_cast<double>(n)) * 32767 : 0;
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(std::clamp(std::lround(x[i] * gain), -32768L, 32767L));
  return out;
}

std::vector<std::int16_t> mixed(std::vector<std::int16_t> bed, const std::vector<std::int16_t>& speech, double at_s) {
  const auto at = static_cast<std::size_t>(at_s * 16000);
  if (bed.size() < at + speech.size()) bed.resize(at + speech.size(), 0);
  // The sum is an int, so 30000 + 10000 stops at 32767 instead of wrapping round to a negative
  // sample.
  for (std::size_t i = 0; i < speech.size(); ++i)
    bed[at + i] = static_cast<std::int16_t>(std::clamp(bed[at + i] + speech[i], -32768, 32767));
  return bed;
}

Extent sound_extent(const std::vector<std::int16_t>& clean) {
  // 10 ms at 16 kHz. Audio at another rate gives times the caller must rescale, and an incomplete
  // last window is not counted.
  constexpr std::size_t WINDOW = 160;
  std::vector<double> levels;
  for (std::size_t at = 0; at + WINDOW <= clean.size(); at += WINDOW) {
    double sum = 0;
    for (std::size_t i = at; i < at + WINDOW; ++i) sum += static_cast<double>(clean[i]) * clean[i];
    levels.push_back(sum / WINDOW);
  }
  const double loudest = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  // Levels are mean squares, so 40 dB is a factor of 10000 here, not 100. Without the test for
  // zero, each window of pure silence would count as heard.
  const auto heard = [&](double level) { return loudest > 0 && level >= loudest * 1e-4; };  // 40 dB
  const auto first = std::find_if(levels.begin(), levels.end(), heard);
  const auto last = std::find_if(levels.rbegin(), levels.rend(), heard);
  if (first == levels.end()) return {};
  // Counting from the back gives the end of the last heard window: with windows 2 to 6 of ten
  // heard, the extent is 0.02 to 0.07 s.
  return {static_cast<double>(first - levels.begin()) * WINDOW / 16000,
          static_cast<double>(levels.rend() - last) * WINDOW / 16000};
}

}  // namespace parlowick::service::coach
