#pragma once

// Recordings left in the recording directory: a session whose upload failed or
// never ran (the process was killed, the machine lost power). The page offers them
// for upload or discards them.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/claim.h"
#include "shell/args.h"
#include "common/json.h"

namespace parlowick::audio {

struct UnsentRecording {
  std::filesystem::path path;
  std::int64_t started_at = 0;  // Unix seconds, from the file's name
  std::uint32_t duration_secs = 0;
  RecordingClaim claim;  // empty when it has none (an older version made it)
};

// Every "session-{seconds}[-N].wav" of ours in recording_dir() except the recording
// still being written, oldest first. A header that does not declare the file's
// whole frames (a killed process, an older version) is repaired on the way; a file
// that is not a recording of ours is left alone and not listed.
// Throws std::runtime_error when the directory cannot be read.
std::vector<UnsentRecording> list_unsent_recordings();

// Deletes one recording that list_unsent_recordings would offer, with its ".ogg" and
// its claim beside it. Anything else (another directory, another name, a link, the running
// recording) is refused. Throws std::runtime_error.
void discard_recording(const std::filesystem::path& path);

Json to_json(const UnsentRecording& recording);

// The commands of the command table.
Json list_unsent_recordings_command(const shell::Args& args);
Json discard_recording_command(const shell::Args& args);

}  // namespace parlowick::audio
