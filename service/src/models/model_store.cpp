// The model store's thread: each model fetched (or found in the folder) and converted once,
// its status for anyone to read, and its progress on the console.

#include "models/model_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "coach/sentence_encoder.h"
#include "crypto.h"
#include "log.h"
#include "models/console_progress.h"
#include "models/whisper_convert.h"

namespace parlowick::service::models {
namespace {

namespace fs = std::filesystem;

// Runs one worker thread that turns requested model names into files ready to load, while other
// threads ask for, watch or wait on the result. A request marks an entry as fetching and queues
// it; the worker takes one job at a time, gets the model from a folder or the hub, converts
// Whisper models, and publishes the outcome in the entry. The mutex guards the entries and the
// queue, and the condition variable announces both new jobs and finished ones. Downloads and
// conversions run with the mutex released, and the stop flag doubles as the cancel flag of each
// hub fetch.
constexpr const char* WEIGHTS = "model.safetensors";
constexpr std::chrono::milliseconds CANCEL_POLL(100);


std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The first four bytes are read as a native integer: on a little-endian machine 0x67676d6c is
// stored as 6c 6d 67 67. A file shorter than that leaves the stream failed and counts as no match.
bool is_ggml_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint32_t magic = 0;
  in.read(reinterpret_cast<char*>(&magic), sizeof magic);
  return in && magic == 0x67676d6c;
}

}  // namespace

fs::path default_converted_dir() {
  if (std::string cache = env("XDG_CACHE_HOME"); !cache.empty()) return fs::path(cache) / "parlowick-service" / "models";
  if (std::string home = env("HOME"); !home.empty()) return fs::path(home) / ".cache" / "parlowick-service" / "models";
  return {};
}

ModelStoreSettings model_store_settings(const fs::path& model_dir, ModelKind kind) {
  ModelStoreSettings s;
  s.kind = kind;
  s.hub = hub_settings_from_environment();
  s.model_dir = model_dir;
  s.converted_dir = default_converted_dir();
  return s;
}

// The thread uses the mutex, the queue and the settings from its first instruction, so thread_ has
// to stay the last member declared and thus the last one initialised.
ModelStore::ModelStore(ModelStoreSettings settings) : settings_(std::move(settings)), thread_([this] { run(); }) {}

ModelStore::~ModelStore() {
  {
    // The flag is atomic for the fetches that poll it, but it is set under the mutex as well:
    // otherwise the worker could test it, find it false, and go to sleep just after the
    // notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A fetch ends early on the flag, but convert_whisper takes no cancel flag, so closing the store
  // waits for a conversion under way to finish.
  thread_.join();
}

// With a model folder set, any name maps to that one folder's key, so different names share a
// single entry and a single preparation. Without one, the key is the repository name itself.
std::string ModelStore::key(const std::string& name) const {
  if (!settings_.model_dir.empty()) return settings_.model_dir.string();
  try {
    repo_cache_dir(settings_.hub, name);  // checks the name
  } catch (const HubError& e) {
    throw ModelError(e.what());
  }
  return name;
}

void ModelStore::request(const std::string& name) {
  const std::string k = key(name);
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[k];
    using State = ModelStatus::State;
    if (entry.status.state == State::ready || entry.status.state == State::fetching) return;
    // The entry counts as fetching from the moment it is queued, not when the worker picks it up,
    // so a second request for it queues nothing. Replacing the whole status also drops the error
    // of an earlier failure.
    entry.status = ModelStatus{State::fetching, 0, {}, {}};
    ++entry.attempts;
    queue_.emplace_back(name, k);
  }
  changed_.notify_all();
}

ModelStatus ModelStore::status(const std::string& name) const {
  const std::string k = key(name);
  std::lock_guard lock(mutex_);
  // Looked up with find, so that asking about a model nobody requested reports it absent without
  // creating an entry.
  const auto it = entries_.find(k);
  return it == entries_.end() ? ModelStatus{} : it->second.status;
}

fs::path ModelStore::wait(const std::string& name, std::stop_token stop) {
  request(name);
  const std::string k = key(name);
  std::unique_lock lock(mutex_);
  // The request above made sure the entry exists. The reference stays valid while the lock is
  // released during the wait, because a std::map does not move its elements and nothing here
  // erases them.
  const Entry& entry = entries_.at(k);
  // This returns on completion or on a stop request, in both cases with the mutex held again, as
  // outcome() needs. A default stop_token can never be triggered, so it waits for the result
  // alone.
  changed_.wait(lock, stop, [&] { return entry.status.state != ModelStatus::State::fetching; });
  return outcome(entry, name);
}

fs::path ModelStore::wait(const std::string& name, const std::atomic<bool>& cancel) {
  request(name);
  const std::string k = key(name);
  std::unique_lock lock(mutex_);
  const Entry& entry = entries_.at(k);
  // Nothing notifies when the flag is set: it is looked at as often as a fetch looks at its own.
  while (entry.status.state == ModelStatus::State::fetching && !cancel) changed_.wait_for(lock, CANCEL_POLL);
  return outcome(entry, name);
}

// The state decides, not the reason for waking: a model that became ready just as the wait was
// cancelled is still returned. Only an entry that is neither ready nor failed counts as a stopped
// wait.
fs::path ModelStore::outcome(const Entry& entry, const std::string& name) {
  if (entry.status.state == ModelStatus::State::ready) return entry.status.path;
  if (entry.status.state == ModelStatus::State::failed) throw ModelError(entry.status.error);
  throw ModelWaitStopped("the wait for " + name + " was stopped");
}

void ModelStore::run() {
  while (true) {
    std::pair<std::string, std::string> job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, so jobs still queued at shutdown are not started; the
      // loop at the end marks them failed.
      if (stopping_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    const auto& [name, k] = job;
    // The result is built aside and assigned in one step under the lock, so a reader cannot see
    // the ready state without its path.
    ModelStatus done;
    try {
      done.path = prepare(name);
      done.state = ModelStatus::State::ready;
      done.fraction = 1;
      // Logged before the status is published, so the line is out before a waiter wakes.
      log_line("[models] ", name, ": ready (", done.path.string(), ")");
    } catch (const FetchCancelled&) {
      // FetchCancelled derives from std::exception too, so its handler must come first. The entry
      // is left as fetching for the loop below to settle.
      break;  // the store is closing
    } catch (const std::exception& e) {
      done.state = ModelStatus::State::failed;
      done.error = e.what();
      log_failure("[models] ", name, ": ", done.error);
    }
    {
      std::lock_guard lock(mutex_);
      entries_[k].status = done;
    }
    changed_.notify_all();
  }
  // Nothing is fetched any more: whoever still waits learns so.
  {
    std::lock_guard lock(mutex_);
    for (auto& [k, entry] : entries_) {
      if (entry.status.state != ModelStatus::State::fetching) continue;
      entry.status.state = ModelStatus::State::failed;
      entry.status.error = "the service is stopping";
    }
  }
  changed_.notify_all();
}

fs::path ModelStore::prepare(const std::string& name) {
  if (settings_.kind == ModelKind::sentence_encoder) return prepare_sentence_model(name);
  if (!settings_.model_dir.empty()) return prepare_from_folder();
  return prepare_from_hub(name);
}

fs::path ModelStore::prepare_sentence_model(const std::string& repo) {
  const auto& files = coach::sentence_model_files();
  if (!settings_.model_dir.empty()) {
    const fs::path& dir = settings_.model_dir;
    for (const auto& f : files)
      if (!fs::is_regular_file(dir / f)) throw ModelError("the sentence model folder " + dir.string() + " has no " + f);
    return dir;
  }
  // Every file at the commit that the first one came from, as for the Whisper models.
  const HubFile config = fetch_hub_file(settings_.hub, repo, files.front(), "main", {}, &stopping_);
  fs::path folder = config.path.parent_path();
  // A complete snapshot ends here, before any message or further fetch.
  if (std::all_of(files.begin(), files.end(), [&](const auto& f) { return fs::exists(folder / f); })) return folder;
  if (settings_.console_progress) log_line("[models] fetching ", repo, " from ", settings_.hub.endpoint);
  for (const auto& f : files) {
    // The weights are left for last, through fetch_weights, which reports progress; these files
    // pass an empty callback.
    if (f == WEIGHTS) continue;
    fetch_hub_file(settings_.hub, repo, f, config.commit, {}, &stopping_);
  }
  fetch_weights(repo, config.commit);
  return folder;
}

void ModelStore::fetch_weights(const std::string& repo, const std::string& commit) {
  ConsoleProgress console(settings_.console_progress, repo);
  fetch_hub_file(
      settings_.hub, repo, WEIGHTS, commit,
      [&](std::uint64_t done, std::uint64_t total) {
        console.update(done, total);
        // The total is 0 while unknown, and dividing by it is avoided by keeping the previous
        // fraction; 30 of 120 bytes gives 0.25. The repository name serves as the entry's key,
        // which holds because this path runs only when no model folder is set.
        if (total > 0) set_fraction(repo, static_cast<double>(done) / static_cast<double>(total));
      },
      &stopping_);
}

void ModelStore::set_fraction(const std::string& key, double fraction) {
  // Takes the mutex itself, so it must not be called with it held; run() releases it before
  // prepare().
  std::lock_guard lock(mutex_);
  entries_[key].status.fraction = fraction;
}

fs::path ModelStore::prepare_from_hub(const std::string& repo) {
  // The revision's commit comes with the first file; the others are taken at that commit, so
  // that all three belong together even if the hub moves on meanwhile.
  const HubFile config = fetch_hub_file(settings_.hub, repo, "config.json", "main", {}, &stopping_);
  // Checked before the weights are fetched, so a missing cache folder does not cost a long
  // download first.
  if (settings_.converted_dir.empty()) throw ModelError("no cache folder for converted models: set XDG_CACHE_HOME or HOME");
  const auto slash = repo.find('/');
  // The commit is part of the name, so a new commit on the hub gets a file of its own:
  // "openai/whisper-tiny" at commit abc becomes "openai--whisper-tiny-abc.bin".
  const fs::path converted =
      settings_.converted_dir / (repo.substr(0, slash) + "--" + repo.substr(slash + 1) + "-" + config.commit + ".bin");
  // Existence is enough as a test, since convert_whisper gives a file this name only once it is
  // completely written.
  if (fs::exists(converted)) return converted;

  if (settings_.console_progress) log_line("[models] fetching ", repo, " from ", settings_.hub.endpoint);
  fetch_hub_file(settings_.hub, repo, "vocab.json", config.commit, {}, &stopping_);
  fetch_weights(repo, config.commit);
  if (settings_.console_progress) log_line("[models] ", repo, ": converting for whisper.cpp");
  convert_whisper(config.path.parent_path(), converted);
  return converted;
}

fs::path ModelStore::prepare_from_folder() {
  const fs::path& dir = settings_.model_dir;
  if (!fs::is_directory(dir)) throw ModelError("the model folder " + dir.string() + " does not exist");
  std::vector<fs::path> bins;
  for (const auto& item : fs::directory_iterator(dir))
    if (item.path().extension() == ".bin" && item.is_regular_file()) bins.push_back(item.path());
  // With several candidates there is no rule to choose by, so the user has to decide.
  if (bins.size() > 1) throw ModelError("the model folder " + dir.string() + " holds more than one .bin file");
  if (bins.size() == 1) {
    if (!is_ggml_file(bins.front())) throw ModelError(bins.front().string() + " is not a whisper.cpp model");
    return bins.front();
  }
  if (!holds_whisper_snapshot(dir))
    throw ModelError("the model folder " + dir.string() +
                     " holds neither a whisper.cpp model (.bin) nor a Whisper model's config.json, "
                     "model.safetensors and vocab.json");
  if (settings_.converted_dir.empty()) throw ModelError("no cache folder for converted models: set XDG_CACHE_HOME or HOME");
  // Named after the folder and its weights, so that new weights there are converted anew.
  const fs::path weights = dir / WEIGHTS;
  fs::path absolute = fs::absolute(dir).lexically_normal();
  // A trailing slash leaves the last component empty: "/models/tiny/" becomes "/models/tiny" here,
  // so both spellings share one identity and the file name below gets "tiny".
  if (absolute.filename().empty()) absolute = absolute.parent_path();
  const std::string identity = absolute.string() + "\n" + std::to_string(fs::file_size(weights)) + "\n" +
                               std::to_string(fs::last_write_time(weights).time_since_epoch().count());
  const fs::path converted =
      settings_.converted_dir / (absolute.filename().string() + "-" + sha256_hex(identity).substr(0, 16) + ".bin");
  if (fs::exists(converted)) return converted;
  if (settings_.console_progress) log_line("[models] ", dir.string(), ": converting for whisper.cpp");
  convert_whisper(dir, converted);
  return converted;
}

}  // namespace parlowick::service::models
