#pragma once

// One pocketsphinx decoder with its US-English model: utterances of 16 kHz mono samples in,
// lower-case words out. Not thread-safe: one per source, used on one thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace parlowick::service::coach {

// Where Debian's pocketsphinx-en-us installs the model.
inline constexpr const char* DEFAULT_MODEL_DIR = "/usr/share/pocketsphinx/model/en-us";

struct RecognizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// pocketsphinx options beyond the model's files, as name and value.
using DecoderOptions = std::vector<std::pair<std::string, std::string>>;

// How much of the language model the session's topics make up when they are expected.
inline constexpr float TOPIC_WEIGHT = 0.3f;

// The service's for recordings: pocketsphinx's passes with fewer hypotheses kept per frame,
// which costs about 40 % less CPU for the same accuracy (transcription_bench weighs them).
inline const DecoderOptions SERVICE_DECODER_OPTIONS = {{"-maxhmmpf", "3000"}, {"-maxwpf", "5"}};

// Live, without the second, flat-lexicon pass: an utterance's final comes about 0.2 s sooner
// for less CPU, and the other side's questions are heard as well or better (tip_bench). A
// recording keeps the pass, where waiting costs nothing. (The steady tone this pass alone
// takes for a word is dropped by the utterance cutter.)
inline const DecoderOptions LIVE_DECODER_OPTIONS = [] {
  DecoderOptions live = SERVICE_DECODER_OPTIONS;
  live.emplace_back("-fwdflat", "no");
  return live;
}();

// A recognised word and where it was heard, in seconds from the start of its utterance's audio.
struct TimedWord {
  std::string text;
  double start_s = 0, end_s = 0;
};

class Recognizer {
 public:
  // Loads the model (about a third of a second); throws RecognizerError. Of an option given
  // twice, the later value counts.
  explicit Recognizer(const std::filesystem::path& model_dir = DEFAULT_MODEL_DIR,
                      const DecoderOptions& options = SERVICE_DECODER_OPTIONS);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Makes the words and phrases of these sentences likelier (see topic_model.h), from the
  // next utterance on. False when they could not be added: the general model alone goes on.
  bool expect(const std::vector<std::string>& sentences);

  // Fits the model to a speaker with this MLLR transform (SpeakerAdaptation), in place of any
  // before it. Between utterances only: false while one is open, or when the file is no transform.
  bool adapt(const std::filesystem::path& transform);

  void begin();
  void feed(std::span<const std::int16_t> samples);
  // The best guess so far for the open utterance.
  std::string partial();
  // Closes the utterance; its words, or "" when nothing was recognised.
  std::string end();
  // From now on, partial() and end() also time the guess's words (the library walks it again,
  // which only the echo's take-out needs).
  void keep_word_times() { word_times_ = true; }
  // The words of the guess partial() or end() gave last, each with its time; none unless kept.
  const std::vector<TimedWord>& words() const { return words_; }

  // From now on, end() also finds up to `count` other guesses for the utterance, best first.
  void keep_alternatives(std::size_t count) { alternative_count_ = count; }
  // The other guesses for the utterance last closed: none differ only in fillers or noise.
  const std::vector<std::string>& alternatives() const { return alternatives_; }

 private:
  std::vector<std::string> args_;
  cmd_ln_s* config_ = nullptr;
  ps_decoder_s* decoder_ = nullptr;
  bool open_ = false;
  std::size_t alternative_count_ = 0;
  std::vector<std::string> alternatives_;
  bool word_times_ = false;
  std::vector<TimedWord> words_;
  std::int64_t samples_fed_ = 0;      // since the decoder was made: the library's stream
  std::int64_t utterance_start_ = 0;  // samples fed before the open utterance
  double utterance_start_s() const;
};

// Words as one text: fillers and noise markers of the model ("<sil>", "[noise]", "++uh++")
// removed, alternate pronunciations ("word(2)") reduced to the word.
std::string clean_hypothesis(const std::string& hyp);

}  // namespace parlowick::service::coach
