#pragma once

// The service's command-line options, their usage text and the default data directory.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlowick::service {

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8470;  // 0: any free port (the one bound is printed)
  std::filesystem::path data_dir;
  // Checked against the auth requests' "apikey" header; the UI's AUTH_PUBLIC_KEY.
  std::string public_key = "parlowick-local-public-key";
  bool auto_confirm = false;
  // The longest a coaching or practice session on "/ws" may last; a warning comes before its end.
  std::int64_t session_limit_seconds = 3600;
  // The most coaching or practice connections one account may hold at once: a session and the
  // reconnections that may overlap it while the server still holds the lost connection.
  std::int64_t connections_per_account = 4;
  // A scripted "/ws" for tests (see scenario.h); empty for the built-in coaching server.
  std::filesystem::path scenario;
  // Tests: this many uploads are answered with 500 after their body has arrived, then all succeed.
  std::int64_t fail_uploads = 0;
  // Tests: a fixed analysis for every completed session (see analysis.h), a file whose
  // absence holds the processing of uploads, and one whose absence holds their analysis once
  // they are transcribed. Empty for none.
  std::filesystem::path analysis;
  std::filesystem::path processing_gate;
  std::filesystem::path analysis_gate;
  // Tests: every access and refresh token handed out is appended to this file, so that a test
  // run can prove that none of them reached a log. Empty for none.
  std::filesystem::path token_file;
  // The Whisper models on the hub that the live recogniser and the uploads' transcription use,
  // fetched at first use; or a folder that every model is read from instead (empty for none).
  std::string model = "openai/whisper-base";
  std::string recording_model = "openai/whisper-base";
  std::filesystem::path model_dir;
  // The practice interviewer's piper voices by name (none: espeak-ng), and a folder that they
  // are read from instead of the hub (empty for none).
  std::vector<std::string> voices = {"en_US-ljspeech-medium", "en_US-john-medium"};
  std::filesystem::path voice_dir;
  // The sentence-embedding models that find the context's sentence a question asks for: one for
  // English sessions, one for every other language; or a folder that both are read from.
  std::string sentence_model = "sentence-transformers/all-MiniLM-L12-v2";
  std::string multilingual_sentence_model = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
  std::filesystem::path sentence_model_dir;
  // The voice-activity model's weights (safetensors); empty for the installed or built one.
  std::filesystem::path vad_model;
  bool help = false;
};

struct OptionsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

extern const char* const USAGE;

// Throws OptionsError for an unknown option or a bad value.
Options parse_options(const std::vector<std::string>& args);
// $XDG_DATA_HOME (or ~/.local/share) / parlowick-service.
std::filesystem::path default_data_dir();

}  // namespace parlowick::service
