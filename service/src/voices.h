#pragma once

// The interviewer's neural voices: piper voices named on the hub (rhasspy/piper-voices) or read
// from a folder, fetched and loaded at start on a thread of their own, one handed to each
// interview; espeak-ng speaks while none is ready.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "models/hub.h"
#include "neural_voice.h"

namespace parlowick::service {

inline constexpr const char* PIPER_VOICES_REPO = "rhasspy/piper-voices";

struct VoiceSettings {
  std::vector<std::string> names;  // none: espeak-ng speaks
  models::HubSettings hub;
  // When set, each voice is NAME.onnx with NAME.onnx.json from this folder instead of the hub.
  std::filesystem::path folder;
  // Where the voices prepared for sherpa-onnx are kept.
  std::filesystem::path prepared_dir;
  bool console = true;  // what becomes of each voice, and the downloads' progress
};

// The hub's settings from the environment, and $XDG_CACHE_HOME (or ~/.cache) /
// parlowick-service / voices for the prepared voices.
VoiceSettings voice_settings(std::vector<std::string> names, std::filesystem::path folder);

class InterviewerVoices {
 public:
  // Starts getting the voices, one after the other.
  explicit InterviewerVoices(VoiceSettings settings);
  // Gives up a download under way and ends the thread.
  ~InterviewerVoices();
  InterviewerVoices(const InterviewerVoices&) = delete;
  InterviewerVoices& operator=(const InterviewerVoices&) = delete;

  // One of the voices that are ready, at random; null while there is none.
  std::shared_ptr<const NeuralVoice> pick();
  // Waits until every voice is ready or has failed; the ready ones, in the order named.
  std::vector<std::shared_ptr<const NeuralVoice>> wait();

 private:
  void run();
  std::shared_ptr<const NeuralVoice> get(const std::string& name);

  const VoiceSettings settings_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const NeuralVoice>> ready_;
  bool settled_ = false;
  std::condition_variable settled_changed_;
  std::mt19937 random_{std::random_device{}()};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace parlowick::service
