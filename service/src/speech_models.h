#pragma once

// The speech models the service transcribes with, by name: fetched at first use (see models/),
// loaded once and shared while anything uses them, freed when nothing does.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "coach/recognizer.h"

namespace parlowick::service {

class SpeechModels {
 public:
  // The model file for a name, once it is on disk: may download it, until `cancel` is set (then
  // it returns an empty path); throws with the reason when it cannot be had.
  using Fetch = std::function<std::filesystem::path(const std::string& name, const std::atomic<bool>& cancel)>;

  SpeechModels(Fetch fetch, std::string live_name, std::string recording_name)
      : fetch_(std::move(fetch)), live_name_(std::move(live_name)), recording_name_(std::move(recording_name)) {}

  // The live sessions' model and the uploads' model: null when cancelled; throws with the reason.
  std::shared_ptr<const coach::SpeechModel> live(const std::atomic<bool>& cancel) { return get(live_name_, cancel); }
  std::shared_ptr<const coach::SpeechModel> recording(const std::atomic<bool>& cancel) {
    return get(recording_name_, cancel);
  }
  const std::string& live_name() const { return live_name_; }

 private:
  std::shared_ptr<const coach::SpeechModel> get(const std::string& name, const std::atomic<bool>& cancel);

  Fetch fetch_;
  std::string live_name_, recording_name_;
  std::mutex loading_;  // one load at a time: two would each take the model's memory
  std::map<std::string, std::weak_ptr<const coach::SpeechModel>> loaded_;
};

}  // namespace parlowick::service
