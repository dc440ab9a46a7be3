// Sentence models by name and by the session's language, loaded once while in use.

#include "sentence_models.h"

namespace parlowick::service {

const std::string& SentenceModels::name_for(const std::string& language) const {
  // The hyphen matters: "en-GB" is English, while "multi" or an empty code gets the multilingual
  // model.
  const bool english = language == "en" || language.starts_with("en-");
  return english ? english_name_ : multilingual_name_;
}

std::shared_ptr<const coach::SentenceEncoder> SentenceModels::get(const std::string& name,
                                                                   const std::atomic<bool>& cancel) {
  std::filesystem::path folder;
  try {
    // Waited for before taking the lock, so a slow download holds up no other session's load.
    folder = store_.wait(name, cancel);
  } catch (const models::ModelWaitStopped&) {
    return nullptr;
  }
  std::lock_guard lock(loading_);
  // A new name's empty entry and a freed model's expired one both give null here, and load afresh.
  if (auto model = loaded_[name].lock()) return model;
  auto model = std::make_shared<const coach::SentenceEncoder>(folder);
  loaded_[name] = model;
  return model;
}

}  // namespace parlowick::service
