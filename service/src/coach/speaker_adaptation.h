#pragma once

// Fits the recogniser's acoustic model to one speaker, from what it heard them say: sphinxtrain's
// Baum-Welch counts of their recent utterances against the words recognised in them, then one
// MLLR transform of the model's means and variances (Recognizer::adapt). The recogniser's own
// guesses stand in for what was said: even poor ones fit the model to the voice well enough
// (tip_bench weighs it). The tools run as child processes, in a directory of this object's own.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "coach/recognizer.h"

namespace parlowick::service::coach {

struct AdaptationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where Debian's sphinxtrain installs its programs (they are not on the PATH).
inline constexpr const char* SPHINXTRAIN_DIR = "/usr/lib/sphinxtrain";

class SpeakerAdaptation {
 public:
  // The transform is fitted to at most this much of the speaker's latest speech.
  static constexpr double MAX_SECONDS = 60;

  // Makes the model's files that the tools read and the library does not ship (its definition
  // as text, its mixture weights unquantised), once for all adaptations in the process while
  // any lives. Throws AdaptationError when a tool or the model is missing.
  explicit SpeakerAdaptation(const std::filesystem::path& model_dir = DEFAULT_MODEL_DIR,
                             const std::filesystem::path& tools_dir = SPHINXTRAIN_DIR);
  ~SpeakerAdaptation();  // removes its directory
  SpeakerAdaptation(const SpeakerAdaptation&) = delete;
  SpeakerAdaptation& operator=(const SpeakerAdaptation&) = delete;

  // An utterance heard (16 kHz mono samples) and the words recognised in it.
  void add(std::span<const std::int16_t> samples, const std::string& words);
  // Fits the transform to the utterances added so far and returns its file, which stays until
  // the next fit; none when none of them could be aligned with its words (or none was added).
  // Blocks for the tools' run: about 0.3 s of CPU, and 2 % of the length of the speech counted.
  std::optional<std::filesystem::path> fit();
  // From any thread: ends the tool that runs, and no other starts; add() and fit() do nothing.
  void cancel();

 private:
  struct Heard {
    std::string id;
    std::string words;
    double seconds;
  };
  // Looks up the words not heard before: the model's dictionary is read once for all of them.
  void learn_words(const std::string& words);
  // The dictionary of the words heard only: the counting tool reads it in a tenth of the time.
  void write_dictionary() const;
  // Runs a tool to its end; false unless it exited with 0. Its output, when asked for.
  bool run(std::vector<std::string> argv, std::string* output = nullptr);

  struct ConvertedModel;
  std::filesystem::path model_, tools_;
  std::shared_ptr<const ConvertedModel> converted_;
  std::filesystem::path dir_;
  std::deque<Heard> heard_;
  std::map<std::string, std::string> pronunciations_;  // a word's dictionary lines; "" when it has none
  std::size_t next_id_ = 0;
  std::mutex mutex_;
  bool cancelled_ = false;
  pid_t running_ = -1;  // the tool that runs, until it is reaped
};

// The model's quantised mixture weights ("sendump") as the float weights that sphinxtrain
// reads ("mixture_weights"). Throws AdaptationError.
void write_mixture_weights(const std::filesystem::path& sendump, const std::filesystem::path& out);

}  // namespace parlowick::service::coach
