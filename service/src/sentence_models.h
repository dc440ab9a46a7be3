#pragma once

// The sentence-embedding models the tips find sentences with, by name: one for English sessions,
// one for every other language; fetched at first use (models/), loaded once and shared while
// sessions use them, freed when none does.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "coach/sentence_encoder.h"
#include "models/model_store.h"

namespace parlowick::service {

class SentenceModels {
 public:
  SentenceModels(models::ModelStore& store, std::string english_name, std::string multilingual_name)
      : store_(store), english_name_(std::move(english_name)), multilingual_name_(std::move(multilingual_name)) {}

  // The model's name for a session in `language` (the app's code: "en", "en-GB"; "multi" for any).
  const std::string& name_for(const std::string& language) const;
  // That model, waited for (it may be downloading): null when `cancel` is set meanwhile; throws
  // with the reason when it cannot be had.
  std::shared_ptr<const coach::SentenceEncoder> get(const std::string& name, const std::atomic<bool>& cancel);

 private:
  models::ModelStore& store_;
  std::string english_name_, multilingual_name_;
  std::mutex loading_;  // one load at a time
  std::map<std::string, std::weak_ptr<const coach::SentenceEncoder>> loaded_;
};

}  // namespace parlowick::service
