// Speech models by name, loaded once while in use.

#include "speech_models.h"

namespace parlowick::service {

std::shared_ptr<const coach::SpeechModel> SpeechModels::get(const std::string& name, const std::atomic<bool>& cancel) {
  // Fetching may take minutes: it happens outside the lock, and the store shares one download.
  std::filesystem::path file;
  try {
    file = store_.wait(name, cancel);
  } catch (const models::ModelWaitStopped&) {
    return nullptr;
  }
  std::lock_guard lock(loading_);
  if (auto model = loaded_[name].lock()) return model;
  auto model = std::make_shared<const coach::SpeechModel>(file);
  loaded_[name] = model;
  return model;
}

}  // namespace parlowick::service
