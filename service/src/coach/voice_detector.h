#pragma once

// Silero's voice-activity detector (v6, 16 kHz) run in our own code: its weights, read from
// safetensors, and its forward pass giving the speech probability of each 32 ms window of a
// stream; and where the service finds the weights.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlowick::service::coach {

struct VoiceModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The weights, read once and shared read-only by the detectors of every stream.
struct VoiceModel {
  // Throws VoiceModelError when `file` cannot be read or does not hold this model's tensors.
  static std::shared_ptr<const VoiceModel> load(const std::filesystem::path& file);

  std::vector<float> stft;                 // [258][256]: the real and imaginary DFT rows
  std::vector<float> conv_weight[4], conv_bias[4];  // [out][in * 3], [out]
  std::vector<float> lstm_weight;          // [512][256]: input and hidden weights side by side
  std::vector<float> lstm_bias;            // [512]: both biases summed
  std::vector<float> final_weight;         // [128]
  float final_bias = 0;
};

// One stream's detector: the model's recurrent state and the last samples carried from window to window.
class VoiceDetector {
 public:
  static constexpr int WINDOW = 512;  // 32 ms at 16 kHz
  static constexpr int CONTEXT = 64;  // samples of the previous window each one sees

  explicit VoiceDetector(std::shared_ptr<const VoiceModel> model);
  // The probability that the next WINDOW samples of the stream are speech.
  float probability(std::span<const std::int16_t> window);
  // A new stream: as if nothing had been heard.
  void reset();

 private:
  std::shared_ptr<const VoiceModel> model_;
  std::array<float, CONTEXT> context_{};
  std::array<float, 128> hidden_{}, cell_{};
};

// The weights a cutter uses when given none: `file`, or when empty the first that exists of
// default_voice_model_files(). `said` is the service's console line about it: which file, or why
// there is none and utterances are cut by loudness instead.
struct VoiceModelChoice {
  std::shared_ptr<const VoiceModel> model;  // null: none could be loaded
  std::string said;
};
VoiceModelChoice find_voice_model(const std::filesystem::path& file = {});
// Beside the installed program (../share/parlowick-service/), then in the build tree.
std::vector<std::filesystem::path> default_voice_model_files();

// The process's choice, made once: set at start-up by the service, or else found in the default
// places at the first use.
void set_default_voice_model(std::shared_ptr<const VoiceModel> model);
std::shared_ptr<const VoiceModel> default_voice_model();

}  // namespace parlowick::service::coach
