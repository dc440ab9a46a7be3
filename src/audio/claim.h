#pragma once

// A recording's claim, kept in a file beside it: the account it belongs to and what its
// upload carries. Written before the first sample, so that a recording left by a crash
// or a quit is offered to its own account only, with its tracking id and context.

#include <filesystem>
#include <optional>
#include <string>

namespace parlowick::audio {

struct RecordingClaim {
  std::optional<std::string> account;
  std::optional<std::string> tracking_id;
  std::optional<std::string> context;

  bool operator==(const RecordingClaim&) const = default;
};

// "session-N.json" beside "session-N.wav".
std::filesystem::path claim_path(const std::filesystem::path& wav);

// Replaces the claim of the recording at `wav` as a whole (a crash leaves the old one or
// the new one, never a mix). Never writes through a link. Throws std::runtime_error.
void write_claim(const std::filesystem::path& wav, const RecordingClaim& claim);

// The claim of the recording at `wav`; nothing when there is none or it cannot be read.
std::optional<RecordingClaim> read_claim(const std::filesystem::path& wav);

// Adds the tracking id the server gave to a claim that has none yet. Best effort.
void add_tracking_id(const std::filesystem::path& wav, const std::string& tracking_id);

// Deletes the claim of the recording at `wav`, if any. Best effort.
void remove_claim(const std::filesystem::path& wav);

}  // namespace parlowick::audio
