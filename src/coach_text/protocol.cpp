// The coaching wire format's codec; server messages with repeated keys are refused.

#include "coach_text/protocol.h"

#include <map>
#include <nlohmann/json.hpp>

namespace parlowick::coach_text {
namespace {

using nlohmann::json;

// The top-level object of a message with how often each key appeared in it: the
// parsed object keeps only the last of repeated keys, which must not pass.
struct Fields {
  json object;
  std::map<std::string, int, std::less<>> counts;

  // Absent and repeated keys both give null, so callers needing to tell them apart also ask
  // repeated(). The pointer refers into object and lasts only as long as this Fields. A count of
  // one implies that object holds the key, which is why the find result is used unchecked.
  const json* get(std::string_view key) const {
    auto count = counts.find(key);
    if (count == counts.end() || count->second != 1) return nullptr;
    return &object.find(std::string(key)).value();
  }
  // A repeated key is invalid even where the field is optional.
  bool repeated(std::string_view key) const {
    auto count = counts.find(key);
    return count != counts.end() && count->second > 1;
  }
};

std::optional<Fields> parse_fields(std::string_view text) {
  Fields fields;
  // Keys of the outermost object are reported at depth 1. In {"type":"turn","x":{"type":"y"}} the
  // inner "type" comes at depth 2, so "type" still counts once. Returning true keeps every value
  // in the parsed result.
  auto count_keys = [&fields](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) ++fields.counts[parsed.get<std::string>()];
    return true;
  };
  // With exceptions off, malformed text yields a discarded value, so bad input from the server
  // becomes an empty result instead of a throw in the receiving coroutine.
  fields.object = json::parse(text.begin(), text.end(), count_keys, /*allow_exceptions=*/false);
  if (fields.object.is_discarded() || !fields.object.is_object()) return std::nullopt;
  return fields;
}

std::optional<std::string> string_field(const Fields& f, std::string_view key) {
  const json* v = f.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_field(const Fields& f, std::string_view key) {
  const json* v = f.get(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Unsigned 64-bit: a negative number, a fraction or a number past 2^64-1 (which the
// parser reads as a fraction) does not fit.
std::optional<std::uint64_t> unsigned_field(const Fields& f, std::string_view key) {
  const json* v = f.get(key);
  // The parser stores a non-negative integer as unsigned, so 60 passes, while -1 is held as signed
  // and 60.0 as floating point, and both are refused.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// Serves the messages whose only member is one string; key is the wire name that fills it, such as
// "speaker" for Turn. A missing, repeated or non-string value refuses the whole message.
template <class Msg>
std::optional<ServerMsg> with_text(const Fields& f, std::string_view key) {
  auto text = string_field(f, key);
  if (!text) return std::nullopt;
  return Msg{std::move(*text)};
}

std::optional<ServerMsg> decode_fields(const Fields& f) {
  const auto type = string_field(f, "type");
  if (!type) return std::nullopt;
  if (*type == "ready") {
    // This has to precede the direct lookup, which would otherwise accept the last of several ids.
    // An absent or null id still makes a valid Ready, but a number, say, refuses the message, and
    // await_ready then keeps reading.
    if (f.repeated("tracking_id")) return std::nullopt;
    auto id = f.object.find("tracking_id");
    if (id == f.object.end() || id->is_null()) return Ready{};
    if (!id->is_string()) return std::nullopt;
    return Ready{id->get<std::string>()};
  }
  if (*type == "transcript") {
    auto speaker = string_field(f, "speaker");
    auto text = string_field(f, "text");
    auto final = bool_field(f, "final");
    if (!speaker || !text || !final) return std::nullopt;
    return Transcript{std::move(*speaker), std::move(*text), *final};
  }
  if (*type == "tip_delta") return with_text<TipDelta>(f, "text");
  if (*type == "tip_done") return with_text<TipDone>(f, "text");
  if (*type == "interviewer") return with_text<Interviewer>(f, "text");
  if (*type == "turn") return with_text<Turn>(f, "speaker");
  if (*type == "tts_start") return TtsStart{};
  if (*type == "duration_warning") {
    auto secs = unsigned_field(f, "remaining_secs");
    if (!secs) return std::nullopt;
    return DurationWarning{*secs};
  }
  if (*type == "duration_limit") return DurationLimit{};
  if (*type == "error") return with_text<Error>(f, "message");
  // The receive loop skips a message with no decoded value, so an unknown type does not end the
  // session.
  return std::nullopt;
}

}  // namespace

// An empty context is left out, but an empty mode or interview type is still written. With context
// "", mode "practice", no interview type and no resume, the result is
// {"mode":"practice","type":"start"}.
std::string build_start_message(const std::optional<std::string>& context, const std::optional<std::string>& mode,
                                const std::optional<std::string>& interview_type, bool include_resume) {
  json msg = json::object();  // std::map underneath: keys come out in ascending byte order
  if (context && !context->empty()) msg["context"] = *context;
  if (include_resume) msg["include_resume"] = true;
  if (interview_type) msg["interview_type"] = *interview_type;
  if (mode) msg["mode"] = *mode;
  msg["type"] = "start";
  // dump() throws on a string that is not valid UTF-8; TextCoach::start calls this inside its try
  // block, so the opening then fails.
  return msg.dump();
}

// Tag 0x01 with chunk {0x10, 0x20} gives {0x01, 0x10, 0x20}; an empty chunk gives the tag alone.
std::vector<std::uint8_t> frame_audio_chunk(std::uint8_t tag, std::span<const std::uint8_t> chunk) {
  std::vector<std::uint8_t> frame;
  frame.reserve(chunk.size() + 1);
  frame.push_back(tag);
  frame.insert(frame.end(), chunk.begin(), chunk.end());
  return frame;
}

// The strings in the result are copies, so it may outlive both text and the parsed fields.
std::optional<ServerMsg> decode_server_msg(std::string_view text) {
  auto fields = parse_fields(text);
  if (!fields) return std::nullopt;
  return decode_fields(*fields);
}

// std::visit needs an overload for every alternative of ServerMsg, so a type added there does not
// compile until it is handled here.
std::string encode_server_msg(const ServerMsg& msg) {
  struct Encoder {
    json operator()(const Ready& m) const {
      json j{{"type", "ready"}};
      // Without an id the key is omitted rather than written as null; decoding treats both alike.
      if (m.tracking_id) j["tracking_id"] = *m.tracking_id;
      return j;
    }
    json operator()(const Transcript& m) const {
      // The library turns a braced list into an object when each element is a pair starting with a
      // string, and into an array otherwise.
      return {{"type", "transcript"}, {"speaker", m.speaker}, {"text", m.text}, {"final", m.final}};
    }
    json operator()(const TipDelta& m) const { return {{"type", "tip_delta"}, {"text", m.text}}; }
    json operator()(const TipDone& m) const { return {{"type", "tip_done"}, {"text", m.text}}; }
    json operator()(const Interviewer& m) const { return {{"type", "interviewer"}, {"text", m.text}}; }
    json operator()(const Turn& m) const { return {{"type", "turn"}, {"speaker", m.speaker}}; }
    json operator()(const TtsStart&) const { return {{"type", "tts_start"}}; }
    json operator()(const DurationWarning& m) const {
      return {{"type", "duration_warning"}, {"remaining_secs", m.remaining_secs}};
    }
    json operator()(const DurationLimit&) const { return {{"type", "duration_limit"}}; }
    json operator()(const Error& m) const { return {{"type", "error"}, {"message", m.message}}; }
  };
  return std::visit(Encoder{}, msg).dump();
}

}  // namespace parlowick::coach_text
