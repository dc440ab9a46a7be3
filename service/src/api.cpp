// The service API under /api: health, session list and details, profile, and the recording upload.

#include "api.h"

#include <cerrno>
#include <cstdlib>

#include "processing.h"
#include "store.h"

namespace parlowick::service {
namespace {

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json summary_json(const SessionRecord& s) {
  return Json{{"id", s.id},
              {"created_at", s.created_at},
              {"duration_seconds", s.duration_seconds ? Json(*s.duration_seconds) : Json(nullptr)},
              {"session_type", s.session_type},
              {"status", s.status}};
}

Json detail_json(const SessionRecord& s) {
  Json j = summary_json(s);
  j["error_message"] = nullable(s.error_message);
  j["summary"] = nullable(s.summary);
  Json scores = s.scores ? Json::parse(*s.scores, nullptr, false) : Json(nullptr);
  j["scores"] = scores.is_object() ? scores : Json(nullptr);
  j["analysis"] = nullable(s.analysis);
  j["transcript"] = nullable(s.transcript);
  return j;
}

// A whole decimal number, or nothing.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

Response list(Service& svc, const Request& req, const Caller& caller) {
  std::int64_t limit = -1;
  if (auto it = req.query.find("limit"); it != req.query.end()) {
    auto v = parse_integer(it->second);
    if (!v || *v < 0) return error_response(400, "limit must be a whole number of at least 0");
    limit = *v;
  }
  Json out = Json::array();
  for (const auto& s : list_sessions(svc.db, caller.user_id, limit)) out.push_back(summary_json(s));
  return json_response(200, out);
}

Response put_resume(Service& svc, const Request& req, const Caller& caller) {
  Json body = parse_outside_json(req.body);
  if (body.is_discarded() || !body.is_object()) return error_response(400, "The body is not a JSON object");
  auto it = body.find("resume_text");
  if (it == body.end() || !(it->is_string() || it->is_null())) {
    return error_response(400, "resume_text must be a text or null");
  }
  std::optional<std::string> text;
  if (it->is_string() && !it->get<std::string>().empty()) text = it->get<std::string>();
  set_resume(svc.db, caller.user_id, text);
  return json_response(200, Json{{"resume_text", nullable(text)}});
}

std::string media_type(const Request& req) {
  std::string v = req.header("content-type").value_or("");
  v = v.substr(0, v.find(';'));
  while (!v.empty() && v.back() == ' ') v.pop_back();
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

}  // namespace

Response health() { return json_response(200, Json{{"status", "ok"}, {"version", PARLOWICK_SERVICE_VERSION}}); }

bool is_upload(const Request& req) { return req.path == "/api/sessions/upload"; }

Response handle_api(Service& svc, const Request& req, const Caller& caller) {
  const std::string& p = req.path;
  const std::string sessions_prefix = "/api/sessions/";
  if (p == "/api/sessions") {
    if (req.method != "GET") return error_response(405, "Method not allowed");
    return list(svc, req, caller);
  }
  if (p.rfind(sessions_prefix, 0) == 0 && p.find('/', sessions_prefix.size()) == std::string::npos &&
      p.size() > sessions_prefix.size()) {
    if (req.method != "GET") return error_response(405, "Method not allowed");
    // Another user's session answers exactly like one that does not exist.
    auto s = find_session(svc.db, caller.user_id, p.substr(sessions_prefix.size()));
    if (!s) return error_response(404, "Session not found");
    return json_response(200, detail_json(*s));
  }
  if (p == "/api/profile/resume") {
    if (req.method == "GET") return json_response(200, Json{{"resume_text", nullable(get_resume(svc.db, caller.user_id))}});
    if (req.method == "PUT") return put_resume(svc, req, caller);
    return error_response(405, "Method not allowed");
  }
  if (p == "/api/profile/insights") {
    if (req.method != "GET") return error_response(405, "Method not allowed");
    auto in = get_insights(svc.db, caller.user_id);
    return json_response(200, Json{{"strengths", in.strengths}, {"improvements", in.improvements}, {"patterns", in.patterns}});
  }
  return error_response(404, "Not found");
}

std::optional<Response> check_upload_head(const Request& req, UploadHead& head) {
  if (req.method != "POST") return error_response(405, "Method not allowed");
  auto duration = req.query.find("duration");
  auto seconds = duration == req.query.end() ? std::nullopt : parse_integer(duration->second);
  if (!seconds || *seconds < 0) return error_response(400, "duration must be a whole number of seconds");
  head.duration_seconds = *seconds;
  if (auto it = req.query.find("tracking_id"); it != req.query.end()) head.tracking_id = it->second;
  if (auto it = req.query.find("context"); it != req.query.end() && !it->second.empty()) head.context = it->second;
  auto type = media_type(req);
  if (type == "audio/ogg" || type == "audio/opus") {
    head.content_type = "audio/ogg";
    head.extension = "ogg";
  } else if (type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave") {
    head.content_type = "audio/wav";
    head.extension = "wav";
  } else {
    return error_response(415, "The recording must be audio/ogg or audio/wav");
  }
  return std::nullopt;
}

Response finish_upload(Service& svc, const Caller& caller, const UploadHead& head, const std::string& recording_id,
                       const std::string& file_name, std::int64_t size_bytes) {
  Upload upload{caller.user_id, head.duration_seconds, head.tracking_id, head.context,
                recording_id,   file_name,             head.content_type, size_bytes};
  auto session_id = store_upload(svc.db, upload);
  svc.processing.enqueue(session_id);
  return json_response(200, Json{{"id", session_id}, {"status", "transcribing"}});
}

}  // namespace parlowick::service
