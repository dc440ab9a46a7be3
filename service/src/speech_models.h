#pragma once

// The speech models the service transcribes with, by name: fetched at first use (models/),
// loaded once and shared while anything uses them, freed when nothing does.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "coach/recognizer.h"
#include "models/model_store.h"

namespace parlowick::service {

class SpeechModels {
 public:
  SpeechModels(models::ModelStore& store, std::string live_name, std::string recording_name)
      : store_(store), live_name_(std::move(live_name)), recording_name_(std::move(recording_name)) {}

  // The live sessions' model and the uploads' model, waited for (it may be downloading): null
  // when `cancel` is set meanwhile; throws with the reason when it cannot be had.
  std::shared_ptr<const coach::SpeechModel> live(const std::atomic<bool>& cancel) { return get(live_name_, cancel); }
  std::shared_ptr<const coach::SpeechModel> recording(const std::atomic<bool>& cancel) {
    return get(recording_name_, cancel);
  }
  // Whether the live model is here, under way (how much of it) or failed.
  models::ModelStatus live_status() const { return store_.status(live_name_); }

 private:
  std::shared_ptr<const coach::SpeechModel> get(const std::string& name, const std::atomic<bool>& cancel);

  models::ModelStore& store_;
  std::string live_name_, recording_name_;
  std::mutex loading_;  // one load at a time: two would each take the model's memory
  std::map<std::string, std::weak_ptr<const coach::SpeechModel>> loaded_;
};

}  // namespace parlowick::service
