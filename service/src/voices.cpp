// The interviewer's voices: each fetched by name (or read from the folder), prepared and loaded
// once, and what became of it said on the console.

#include "voices.h"

#include <cstdlib>

#include "log.h"
#include "models/console_progress.h"

namespace parlowick::service {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one both come back as "", so callers need only test for empty().
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Two names give "a and b", three give "a, b and c"; an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

}  // namespace

VoiceSettings voice_settings(std::vector<std::string> names, fs::path folder) {
  VoiceSettings s;
  s.names = std::move(names);
  s.hub = models::hub_settings_from_environment();
  s.folder = std::move(folder);
  // With neither variable set, prepared_dir stays empty; nothing fails here, but get() then throws
  // for each voice named.
  if (std::string cache = env("XDG_CACHE_HOME"); !cache.empty()) {
    s.prepared_dir = fs::path(cache) / "parlowick-service" / "voices";
  } else if (std::string home = env("HOME"); !home.empty()) {
    s.prepared_dir = fs::path(home) / ".cache" / "parlowick-service" / "voices";
  }
  return s;
}

// The thread starts inside the initialiser list and uses the other members at once, so thread_ has
// to stay the last member declared.
InterviewerVoices::InterviewerVoices(VoiceSettings settings)
    : settings_(std::move(settings)), thread_([this] { run(); }) {}

InterviewerVoices::~InterviewerVoices() {
  // The flag is read between voices and by the hub fetches; a voice already in prepare_voice is
  // finished before the join returns.
  stopping_ = true;
  thread_.join();
}

std::shared_ptr<const NeuralVoice> InterviewerVoices::pick() {
  std::lock_guard lock(mutex_);
  // The bounds of the distribution are inclusive, so with no voices size() - 1 would wrap round to
  // a huge index.
  if (ready_.empty()) return nullptr;
  return ready_[std::uniform_int_distribution<std::size_t>(0, ready_.size() - 1)(random_)];
}

std::vector<std::shared_ptr<const NeuralVoice>> InterviewerVoices::wait() {
  std::unique_lock lock(mutex_);
  // The predicate also covers a call made after run() has settled, when no further notification
  // comes.
  settled_changed_.wait(lock, [&] { return settled_; });
  return ready_;
}

void InterviewerVoices::run() {
  std::vector<std::string> loaded;
  for (const auto& name : settings_.names) {
    if (stopping_) break;
    try {
      // Fetched before the lock is taken, so pick() can hand out earlier voices while a slow
      // download goes on.
      auto voice = get(name);
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(voice));
      loaded.push_back(name);
    } catch (const models::FetchCancelled&) {
      // Leaves the loop rather than the function, so the code below still settles and releases
      // wait().
      break;
    } catch (const std::exception& e) {
      // One voice that fails is left out and the loop goes on to the next name.
      if (settings_.console) log_failure("[voice] ", name, " cannot be had: ", e.what());
    }
  }
  if (settings_.console && !stopping_) {
    if (settings_.names.empty()) {
      log_line("[voice] the interviewer speaks with espeak-ng (no neural voice named)");
    } else if (loaded.empty()) {
      log_line("[voice] no neural voice could be had: the interviewer speaks with espeak-ng");
    } else if (loaded.size() == 1) {
      log_line("[voice] the interviewer speaks with ", loaded[0]);
    } else {
      log_line("[voice] the interviewer speaks with ", joined(loaded), ", one of them for each interview at random");
    }
  }
  // Reached with no names, after failures and after a stop alike; setting the flag under the mutex
  // keeps a waiter from missing the change.
  std::lock_guard lock(mutex_);
  settled_ = true;
  settled_changed_.notify_all();
}

std::shared_ptr<const NeuralVoice> InterviewerVoices::get(const std::string& name) {
  // Checked first, so that nothing is downloaded that could not be prepared afterwards.
  if (settings_.prepared_dir.empty()) throw VoiceError("no cache folder for the voices: set XDG_CACHE_HOME or HOME");
  fs::path onnx, json;
  if (!settings_.folder.empty()) {
    onnx = settings_.folder / (name + ".onnx");
    json = settings_.folder / (name + ".onnx.json");
    if (!fs::is_regular_file(onnx) || !fs::is_regular_file(json))
      throw VoiceError("the folder " + settings_.folder.string() + " holds no " + name + ".onnx with its .onnx.json");
  } else {
    const std::string path = piper_voice_path(name);
    // The configuration names the commit; the model is taken at that commit, so both belong together.
    const auto config = models::fetch_hub_file(settings_.hub, PIPER_VOICES_REPO, path + ".onnx.json", "main", {}, &stopping_);
    models::ConsoleProgress console(settings_.console, std::string(PIPER_VOICES_REPO) + " " + name);
    const auto model = models::fetch_hub_file(
        settings_.hub, PIPER_VOICES_REPO, path + ".onnx", config.commit,
        [&](std::uint64_t done, std::uint64_t total) { console.update(done, total); }, &stopping_);
    onnx = model.path;
    json = config.path;
  }
  auto voice = std::make_shared<const NeuralVoice>(prepare_voice(name, onnx, json, settings_.prepared_dir));
  if (settings_.console) log_line("[voice] ", name, " is ready");
  return voice;
}

}  // namespace parlowick::service
