#pragma once

// The coaching server's wire format: the start message, tagged audio frames and the
// server's text messages. Needs only nlohmann json, so the local service can share it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlowick::coach_text {

// Source tags of audio frames.
inline constexpr std::uint8_t MIC_TAG = 0x00;
inline constexpr std::uint8_t SYSTEM_TAG = 0x01;

struct Ready {
  std::optional<std::string> tracking_id;
};
struct Transcript {
  std::string speaker;
  std::string text;
  bool final = false;
};
struct TipDelta {
  std::string text;
};
struct TipDone {
  std::string text;
};
struct Interviewer {
  std::string text;
};
struct Turn {
  std::string speaker;
};
struct TtsStart {};
struct DurationWarning {
  std::uint64_t remaining_secs = 0;
};
struct DurationLimit {};
struct Error {
  std::string message;
};

// One decoded server text message, one alternative per "type".
using ServerMsg = std::variant<Ready, Transcript, TipDelta, TipDone, Interviewer, Turn, TtsStart, DurationWarning,
                               DurationLimit, Error>;

// The first frame a client sends: compact JSON, keys in ascending byte order.
// "context" only when non-empty, "include_resume" only when true.
std::string build_start_message(const std::optional<std::string>& context, const std::optional<std::string>& mode,
                                const std::optional<std::string>& interview_type, bool include_resume);

// The tag byte followed by the chunk.
std::vector<std::uint8_t> frame_audio_chunk(std::uint8_t tag, std::span<const std::uint8_t> chunk);

// None for anything invalid: not JSON, not an object, no or unknown "type", a missing,
// repeated or mistyped field.
std::optional<ServerMsg> decode_server_msg(std::string_view text);

// The message encoded as the server sends it (used by servers and tests).
std::string encode_server_msg(const ServerMsg& msg);

}  // namespace parlowick::coach_text
