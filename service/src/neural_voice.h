#pragma once

// One neural voice of the interviewer: a piper voice (VITS in ONNX, as rhasspy/piper-voices on
// the hub has them), run by sherpa-onnx on espeak-ng's phonemes, speaking 24 kHz mono 16-bit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speech.h"

struct SherpaOnnxOfflineTts;  // sherpa-onnx's C API

namespace parlowick::service {

// Why a voice cannot be had or cannot speak, as one text.
struct VoiceError : SpeechError {
  using SpeechError::SpeechError;
};

// Where a voice's files lie in rhasspy/piper-voices, without the extension:
// "en_US-john-medium" -> "en/en_US/john/medium/en_US-john-medium". Throws VoiceError for a name
// that is not language_REGION-name-quality.
std::string piper_voice_path(const std::string& name);

// What a voice needs of its .onnx.json, and the files sherpa-onnx reads.
struct PreparedVoice {
  std::string name;
  std::filesystem::path model;   // the voice's ONNX model with the metadata sherpa-onnx reads
  std::filesystem::path tokens;  // its phoneme ids, one "symbol id" a line
  std::string espeak_voice;      // the espeak-ng voice its phonemes come from
  int sample_rate = 0;
  float noise_scale = 0.667f, noise_w = 0.8f, length_scale = 1.0f;
};

// Reads the voice's .onnx.json and writes what sherpa-onnx needs beside its model into `dir`
// (once: what is there from an earlier call is kept). Throws VoiceError.
PreparedVoice prepare_voice(const std::string& name, const std::filesystem::path& onnx,
                            const std::filesystem::path& json, const std::filesystem::path& dir);

// The model of `onnx` with `metadata` in its metadata_props, entries of the same keys replaced.
// Throws VoiceError when the bytes are not an ONNX model.
std::string with_onnx_metadata(const std::string& onnx,
                               const std::vector<std::pair<std::string, std::string>>& metadata);

class NeuralVoice {
 public:
  // Loads the model (about a second). Throws VoiceError.
  explicit NeuralVoice(PreparedVoice voice);
  ~NeuralVoice();
  NeuralVoice(const NeuralVoice&) = delete;
  NeuralVoice& operator=(const NeuralVoice&) = delete;

  const std::string& name() const { return voice_.name; }
  // `text` spoken at SPEECH_RATE, one sentence after the other; callers keep it off the
  // server's thread. Throws VoiceError (SpeechError) for text it cannot speak.
  std::vector<std::int16_t> speak(const std::string& text) const;

 private:
  PreparedVoice voice_;
  mutable std::mutex mutex_;  // one synthesis at a time on the model
  const SherpaOnnxOfflineTts* tts_ = nullptr;
};

}  // namespace parlowick::service
