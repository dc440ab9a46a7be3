#pragma once

// The models the service runs, named on the hub ("openai/whisper-base") or read from a folder the
// user names, fetched (and converted) at most once, on a thread of their own: the Whisper models
// it recognises speech with, or the sentence-embedding models its tips find sentences with.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "models/hub.h"

namespace parlowick::service::models {

// Why a model could not be had, as one text.
struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// wait() was given up because its stop token was triggered.
struct ModelWaitStopped : ModelError {
  using ModelError::ModelError;
};

struct ModelStatus {
  enum class State { absent, fetching, ready, failed };
  State state = State::absent;
  double fraction = 0;          // fetching: the share of the model's weights that is here, 0 to 1
  std::filesystem::path path;   // ready: the whisper.cpp model file, or the sentence model's folder
  std::string error;            // failed: why
};

enum class ModelKind {
  whisper,           // converted into one whisper.cpp file
  sentence_encoder,  // a sentence-transformers model's files (sentence_model_files()), as they are
};

struct ModelStoreSettings {
  ModelKind kind = ModelKind::whisper;
  HubSettings hub;
  // When set, every model comes from this folder: a whisper.cpp .bin file, or the hub's files
  // of a Whisper model (config.json, model.safetensors, vocab.json); for sentence models, the
  // files of one as the hub has them.
  std::filesystem::path model_dir;
  // Where models converted for whisper.cpp are kept.
  std::filesystem::path converted_dir;
  bool console_progress = true;  // the "[models]" progress on the service's console
};

// $XDG_CACHE_HOME (or ~/.cache) / parlowick-service / models.
std::filesystem::path default_converted_dir();

// The hub's settings from the environment, the folder of --model-dir, the default converted_dir.
ModelStoreSettings model_store_settings(const std::filesystem::path& model_dir, ModelKind kind = ModelKind::whisper);

class ModelStore {
 public:
  explicit ModelStore(ModelStoreSettings settings);
  // Cancels a fetch under way and ends the store's thread.
  ~ModelStore();
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  // Starts getting the model unless it is ready or under way (a failed one is tried again);
  // returns at once. Throws ModelError for a name that is not "organisation/name".
  void request(const std::string& name);
  ModelStatus status(const std::string& name) const;
  // Requests the model and waits until it is ready (its file) or failed (ModelError with why),
  // or until `stop` is requested (ModelWaitStopped).
  std::filesystem::path wait(const std::string& name, std::stop_token stop = {});
  // The same, given up (ModelWaitStopped) within a tenth of a second of `cancel` becoming true.
  std::filesystem::path wait(const std::string& name, const std::atomic<bool>& cancel);

 private:
  struct Entry {
    ModelStatus status;
    std::uint64_t attempts = 0;  // started so far; a waiter waits for the end of its own
  };

  std::string key(const std::string& name) const;
  // The waiter's answer once `entry` is no longer fetching; the lock is held.
  static std::filesystem::path outcome(const Entry& entry, const std::string& name);
  void run();
  std::filesystem::path prepare(const std::string& name);
  std::filesystem::path prepare_from_hub(const std::string& repo);
  std::filesystem::path prepare_from_folder();
  std::filesystem::path prepare_sentence_model(const std::string& repo);
  // The weights of `repo` at `commit`, their progress on the console and in the status.
  void fetch_weights(const std::string& repo, const std::string& commit);
  void set_fraction(const std::string& key, double fraction);

  const ModelStoreSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, Entry> entries_;  // by key: the repository's name, or the folder
  std::deque<std::pair<std::string, std::string>> queue_;  // (name, key) waiting for the thread
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace parlowick::service::models
