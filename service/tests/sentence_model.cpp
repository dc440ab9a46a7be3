// The tests' sentence models, through the service's own model store.

#include "sentence_model.h"

#include <map>
#include <mutex>

#include "models/model_store.h"
#include "support/test_models.h"

namespace parlowick::service::coach {

std::shared_ptr<const SentenceEncoder> test_sentence_encoder(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const SentenceEncoder>> loaded;
  const std::string repo = name.empty() ? test::TEST_SENTENCE_MODEL : name;
  // The lock is held through the fetch and the load, so threads asking for the same model at once
  // load it once, and a request for another model waits its turn.
  std::lock_guard lock(mutex);
  auto& model = loaded[repo];
  // A load that throws leaves the slot null, so the next call tries again.
  if (!model) {
    auto settings = models::model_store_settings({}, models::ModelKind::sentence_encoder);
    settings.hub.cache_dir = test::TEST_HUB_CACHE;
    settings.console_progress = false;
    models::ModelStore store(settings);
    model = std::make_shared<const SentenceEncoder>(store.wait(repo));
  }
  return model;
}

}  // namespace parlowick::service::coach
