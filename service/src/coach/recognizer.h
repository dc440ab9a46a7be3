#pragma once

// Speech recognition with whisper.cpp: one model loaded once (SpeechModel) and shared by every
// source, one Recognizer (a whisper state of its own) per source. Utterances of 16 kHz mono
// samples in, their words out, in any language Whisper knows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_state;

namespace parlowick::service::coach {

struct RecognizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Loads ggml's CPU code, the build for this CPU's instruction set, once per process (whisper.cpp
// loads no model before it; SpeechModel calls it) and returns that build's file. Throws
// RecognizerError.
std::filesystem::path load_cpu_code();

// A whisper.cpp model file (ggml), loaded once; thread-safe to share.
class SpeechModel {
 public:
  // Throws RecognizerError when the file is missing or not a model.
  explicit SpeechModel(const std::filesystem::path& file);
  ~SpeechModel();
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  whisper_context* context() const { return context_; }
  // Knows other languages than English (the ".en" models do not).
  bool multilingual() const;

 private:
  whisper_context* context_ = nullptr;
};

// The Whisper language code for a language the app offers ("fr", "nl-BE", "zh-HK"; "multi" and
// "auto" mean each utterance's own, given as "auto"), or nothing when Whisper does not know it.
std::optional<std::string> whisper_language(const std::string& language);
// Its English name ("French"), or the code itself when Whisper does not know it.
std::string language_name(const std::string& language);

// The threads a decode on this thread spreads over: the cores it may run on (its affinity, as
// taskset or a cgroup's cpuset sets it, not all the machine has), at most 4. More threads than
// cores would spin against each other.
int decode_threads();

// A recognised word and where it was heard, in seconds from the start of its utterance's audio.
struct TimedWord {
  std::string text;
  double start_s = 0, end_s = 0;
};

struct RecognizerSettings {
  std::string language = "en";  // a Whisper code (whisper_language), or "auto"
  // Live: greedy, the audio context cut to the utterance's length. Otherwise (recordings) a
  // beam search over the full context: slower, and more accurate.
  bool live = true;
  bool word_times = false;  // words() times the words (only the echo's take-out needs it)
};

class Recognizer {
 public:
  // Throws RecognizerError when no state can be made for the model, or when it cannot transcribe
  // the language (an English-only model).
  Recognizer(std::shared_ptr<const SpeechModel> model, RecognizerSettings settings = {});
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  void begin();
  void feed(std::span<const std::int16_t> samples);
  // Closes the utterance; its words, or "" when nothing was recognised (silence, noise, a
  // tone, or what Whisper makes up for them).
  std::string end();
  // Decodes the utterance so far followed by `silence` samples of silence, and keeps it open
  // (more may be fed): what end() would give if that silence were fed and the utterance closed.
  std::string guess(std::size_t silence);
  // Closes the utterance without decoding it: its words are known already (from guess()).
  void discard();
  // The words end() or guess() gave last, each with its time; none unless settings.word_times.
  const std::vector<TimedWord>& words() const { return words_; }
  // The language of the utterance end() or guess() decoded last (its Whisper code), "" before one.
  const std::string& language() const { return language_; }

 private:
  std::string decode(std::vector<float> audio);

  std::shared_ptr<const SpeechModel> model_;
  RecognizerSettings settings_;
  whisper_state* state_ = nullptr;
  std::vector<float> audio_;
  std::vector<TimedWord> words_;
  std::string language_;
};

// Whisper's text as the service keeps it: spaces collapsed, no leading or trailing blank.
std::string tidy_text(const std::string& text);

// Whisper sometimes says a whole utterance, or a stretch of it, over and over until its token
// limit (or, over echo residue, without one): a loop its entropy check misses when the loop is as
// long as a sentence. A run of at least MIN_REPEATED_WORDS words said again at once, or of two or
// three said three times or more, is kept once (a word or two said twice, "no, no", is speech), and a
// copy cut short at the very end goes too.
inline constexpr std::size_t MIN_REPEATED_WORDS = 4;
// For each of `words` (compared without case or punctuation), whether it repeats the run before it.
std::vector<bool> repeated_words(const std::vector<std::string>& words);
std::vector<std::string> split_at_spaces(const std::string& text);
std::string without_repeats(const std::string& text);

}  // namespace parlowick::service::coach
