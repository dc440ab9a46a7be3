// parlowick-service: the local stand-in for Parlowick's remote services (auth, the service API,
// the web pages), on loopback, with its data in a per-user directory.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "analysis.h"
#include "coach/recognizer.h"
#include "coach/voice_detector.h"
#include "crypto.h"
#include "log.h"
#include "options.h"
#include "processing.h"
#include "sentence_models.h"
#include "speech_models.h"
#include "scenario.h"
#include "server.h"
#include "service.h"
#include "store.h"
#include "voices.h"

namespace fs = std::filesystem;
using namespace parlowick::service;

namespace {

// Starts the service from its command line, runs it and turns failures into exit codes. main
// parses the options and run does the rest in a fixed order: server object, directories, signing
// key, database, processing, then the server loop. Each step uses what earlier ones made, and a
// StartError or other standard exception from any of them ends in main as one logged line and exit
// code 1.
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Creates `dir` (private to this user) and proves that it can be written.
void prepare_directory(const fs::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error here, so later starts pass too.
  fs::create_directories(dir, ec);
  if (ec) throw StartError("cannot create data directory " + dir.string() + ": " + os_error(ec.value()));
  fs::path probe = dir / ".write-test";
  std::ofstream out(probe);
  // errno is saved at once, because building the message below could change it.
  int err = errno;
  if (!out) throw StartError("data directory " + dir.string() + " is not writable: " + os_error(err));
  out.close();
  fs::remove(probe, ec);
}

// The token signing key: made at first start, kept in the data directory, readable only by us.
std::string load_or_create_secret(const fs::path& file) {
  std::ifstream in(file);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // The line ending written after the key is not part of it and is stripped, as is one added by
    // an editor.
    auto secret = text.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    // A short key stops the start instead of being replaced: a new key would make every token
    // signed with the old one invalid.
    if (secret.size() < 32) throw StartError("the signing key in " + file.string() + " is too short");
    return secret;
  }
  auto secret = random_token(48);
  fs::path temp = file;
  // The key is written under a second name and then renamed, so a start that is cut off leaves no
  // half-written key under the real name.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << secret << '\n';
    // Write errors may surface only when the buffer is flushed, so this has to precede the check.
    out.flush();
    if (!out) throw StartError("cannot write " + temp.string() + ": " + os_error(errno));
  }
  fs::rename(temp, file);
  return secret;
}

// Recordings whose upload was cut off by an earlier stop.
void remove_partial_recordings(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".part") {
      std::error_code ec;
      // With the error code given, a file that cannot be removed does not stop the start.
      fs::remove(entry.path(), ec);
    }
  }
}

int run(const Options& options) {
  // Accounts, keys and recordings are this user's alone.
  ::umask(077);
  Server server(options.address, options.port);
  std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
  std::string site_url = "http://" + host + ":" + std::to_string(server.port());

  prepare_directory(options.data_dir);
  fs::path recordings = options.data_dir / "recordings";
  prepare_directory(recordings);
  remove_partial_recordings(recordings);
  auto secret = load_or_create_secret(options.data_dir / "jwt-secret");
  fs::path database = options.data_dir / "parlowick.db";
  auto db = open_store(database);

  // Chosen once for every session and upload; without it utterances are cut by loudness.
  auto voice = coach::find_voice_model(options.vad_model);
  log_line("parlowick-service: ", voice.said);
  coach::set_default_voice_model(std::move(voice.model));

  std::optional<Analysis> analysis;
  if (!options.analysis.empty()) {
    analysis = load_analysis(options.analysis);
    log_line("parlowick-service: completed sessions take the analysis ", options.analysis.string());
  }
  try {
    log_line("parlowick-service: speech is decoded by ", coach::load_cpu_code().string());
  } catch (const coach::RecognizerError& e) {
    log_failure("parlowick-service: ", e.what(), ": sessions are recorded, not transcribed");
  }
  // Before everything that waits on it: its destructor cancels a download under way.
  models::ModelStore model_store(models::model_store_settings(options.model_dir));
  SpeechModels speech_models(model_store, options.model, options.recording_model);
  // A first run downloads the live model while the user signs in and sets up, not once a
  // session has begun (a session holds only a minute of audio for it).
  if (options.scenario.empty()) model_store.request(options.model);
  // The interviewer's voices are fetched and loaded meanwhile too; espeak-ng speaks until then.
  std::optional<InterviewerVoices> voices;
  if (options.scenario.empty()) voices.emplace(voice_settings(options.voices, options.voice_dir));
  // The tips' sentence models come when the first session starts that needs one.
  models::ModelStore sentence_store(models::model_store_settings(options.sentence_model_dir, models::ModelKind::sentence_encoder));
  SentenceModels sentence_models(sentence_store, options.sentence_model, options.multilingual_sentence_model);
  Processing processing(database, recordings, &speech_models, std::move(analysis), options.processing_gate,
                        options.analysis_gate);
  Service svc{options, site_url, secret, recordings, options.data_dir / "confirmation-links.txt", *db, processing};
  svc.speech_models = &speech_models;
  if (voices) svc.voices = &*voices;
  svc.sentence_models = &sentence_models;
  if (!options.scenario.empty()) {
    svc.scenario = std::make_shared<Scenario>(load_scenario(options.scenario));
    log_line("parlowick-service: /ws follows the scenario ", options.scenario.string());
  }
  processing.start();
  log_line("parlowick-service listening on ", site_url, " (data in ", options.data_dir.string(), ")");
  server.run(svc);
  if (!processing.stop()) {
    // Whatever holds it up, the stop is not kept waiting; the database survives an exit.
    log_failure("parlowick-service: the processing did not stop within ",
                Processing::STOP_DEADLINE.count() / 1000, " s; stopped without it");
    std::_Exit(1);
  }
  log_line("parlowick-service: stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    // Help is answered before run, so it creates no directory, key or server.
    if (options.help) {
      std::cout << USAGE;
      return 0;
    }
    return run(options);
  } catch (const OptionsError& e) {
    // Bad options alone bring the usage text and exit code 2. OptionsError is itself a
    // std::exception, so its handler has to stand first.
    std::cerr << "parlowick-service: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    log_failure("parlowick-service: ", e.what());
    return 1;
  }
}
