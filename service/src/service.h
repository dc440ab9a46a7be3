#pragma once

// The state every request handler shares: options, database, processing and the test hooks.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db.h"
#include "options.h"

namespace parlowick::service {

class Processing;
class SentenceModels;
class SpeechModels;
class InterviewerVoices;
struct Scenario;

// What the request handlers share. Everything here is used on the server's one thread.
struct Service {
  Options options;
  std::string site_url;  // this process's own address, e.g. http://127.0.0.1:8470
  std::string jwt_secret;
  std::filesystem::path recordings_dir;
  std::filesystem::path confirmation_links;  // the stand-in for an outgoing mail box
  Db& db;
  Processing& processing;
  SpeechModels* speech_models = nullptr;     // none: nothing is transcribed
  InterviewerVoices* voices = nullptr;       // none: the interviewer speaks with espeak-ng
  SentenceModels* sentence_models = nullptr; // none: the tips find sentences by their words
  std::shared_ptr<const Scenario> scenario;  // replaces the coaching server when set
  std::size_t ws_connections = 0;            // "/ws" upgrades so far, for the scenario
  std::int64_t uploads_failed = 0;           // refused on purpose so far, for options.fail_uploads
  std::map<std::string, std::int64_t> coaching_connections;  // open on "/ws", by user id
};

}  // namespace parlowick::service
