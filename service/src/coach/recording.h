#pragma once

// Offline transcription of an uploaded session recording: ffmpeg decodes it (any format it
// knows) to 16 kHz stereo, the microphone (left, "You", with the echo of the system audio taken
// out) and the system audio (right, "Them") are transcribed each with its own recogniser, and
// the utterances are merged by time.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "coach/scoring.h"
#include "coach/recognizer.h"

namespace parlowick::service::coach {

struct RecordingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RecordingTranscript {
  std::vector<Turn> turns;  // in spoken order
  SpeechTime time;
  double seconds = 0;       // the recording's length
};

// `adopt` is told the running ffmpeg's pid (it leads its own group; -1 once it has ended, before it
// is reaped) so that its owner can end it; when it returns false the transcription is abandoned
// (RecordingError). Throws RecordingError when ffmpeg cannot run or fails. `language` is a
// Whisper code (whisper_language), or "auto" to hear each utterance in its own.
RecordingTranscript transcribe_recording(const std::filesystem::path& file, const std::function<bool(pid_t)>& adopt,
                                         std::shared_ptr<const SpeechModel> model, const std::string& language = "auto");

}  // namespace parlowick::service::coach
