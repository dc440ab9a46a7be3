// The service API under /api: health, session list and details, profile, and the recording upload.

#include "api.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "form_data.h"
#include "log.h"

#include "processing.h"
#include "store.h"

namespace parlowick::service {
namespace fs = std::filesystem;
namespace {

// A missing value becomes an explicit null, so the key is present in the answer either way.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json summary_json(const SessionRecord& s) {
  return Json{{"id", s.id},
              {"created_at", s.created_at},
              {"duration_seconds", s.duration_seconds ? Json(*s.duration_seconds) : Json(nullptr)},
              {"session_type", s.session_type},
              {"status", s.status}};
}

// Extends the list entry with the fields that only the single-session answer carries. Progress is
// asked of the processing queue only while the status is "transcribing"; in any other state it is
// null.
Json detail_json(Service& svc, const Caller& caller, const SessionRecord& s) {
  Json j = summary_json(s);
  j["error_message"] = nullable(s.error_message);
  j["summary"] = nullable(s.summary);
  // The last argument turns off exceptions: malformed text gives a discarded value, which is not
  // an object. Broken scores, or valid JSON such as [1], therefore reach the client as null and
  // don't fail the whole request.
  Json scores = s.scores ? Json::parse(*s.scores, nullptr, false) : Json(nullptr);
  j["scores"] = scores.is_object() ? scores : Json(nullptr);
  j["analysis"] = nullable(s.analysis);
  j["transcript"] = nullable(s.transcript);
  // Beyond the record: the tips the coach gave during the session, and how far processing is.
  Json tips = Json::array();
  for (const auto& tip : session_tips(svc.db, caller.user_id, s.id)) {
    tips.push_back(Json{{"text", tip.text}, {"at_seconds", tip.at_seconds}});
  }
  j["tips"] = std::move(tips);
  j["progress"] = s.status == "transcribing" ? Json(svc.processing.progress(s.id)) : Json(nullptr);
  return j;
}

// A whole decimal number, or nothing.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtoll sets errno on overflow but doesn't clear it on success, so a leftover ERANGE would
  // reject a good number. "12" gives 12, "12s" stops at the s and is refused, and a number beyond
  // 64 bits is refused through ERANGE.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

Response list(Service& svc, const Request& req, const Caller& caller) {
  // -1 stands for a query without a limit. It can't be confused with a client's value, because
  // negative ones are refused with 400 below.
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
  // An empty text is stored as no resume at all, the same as null, so sending "" is answered with
  // null.
  if (it->is_string() && !it->get<std::string>().empty()) text = it->get<std::string>();
  set_resume(svc.db, caller.user_id, text);
  return json_response(200, Json{{"resume_text", nullable(text)}});
}

// Reduces a Content-Type value to the bare lower-case type that set_audio_format compares with:
// "Audio/OGG ; codecs=opus" loses its parameters, then the trailing space, and ends as
// "audio/ogg".
std::string media_type(std::string v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && v.back() == ' ') v.pop_back();
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// The stored format of a recording sent as `type`; false for a type that is no recording.
bool set_audio_format(const std::string& type, UploadHead& head) {
  // The different spellings of a type collapse into one stored content type and extension. The
  // head is left untouched when the type is refused.
  if (type == "audio/ogg" || type == "audio/opus") {
    head.content_type = "audio/ogg";
    head.extension = "ogg";
  } else if (type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave") {
    head.content_type = "audio/wav";
    head.extension = "wav";
  } else {
    return false;
  }
  return true;
}

const char* const NOT_AUDIO = "The recording must be audio/ogg or audio/wav";

// A file's bytes, mapped read-only for as long as it lives.
struct MappedFile {
  explicit MappedFile(const fs::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // mmap refuses a length of 0, so an empty file stops here with data still null, as a failed
    // open does. Users must check data before reading; a descriptor that was opened is still
    // closed by the destructor.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) return;
    size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) data = static_cast<const char*>(p);
  }
  ~MappedFile() {
    if (data) ::munmap(const_cast<char*>(data), size);
    if (fd >= 0) ::close(fd);
  }
  // A copy would unmap the same bytes and close the same descriptor a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  int fd = -1;
  const char* data = nullptr;
  std::size_t size = 0;
};

// Writes a new file completely or leaves none behind. On false, errno tells the reason, and
// unpack_form_upload logs it.
bool write_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing file a failure, so a recording is never overwritten, and mode 0600
  // keeps the new one to the service's own user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // write may take only part of the bytes: if it takes 6 of 10, the view shrinks to the last 4 and
  // the loop goes on. An interruption by a signal is simply retried.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink may change errno, so the cause of the failure is kept across them.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = err;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so the file counts as written only once
  // close succeeds.
  if (::close(fd) == 0) return true;
  const int err = errno;
  ::unlink(path.c_str());
  errno = err;
  return false;
}

}  // namespace

Response health() { return json_response(200, Json{{"status", "ok"}, {"version", PARLOWICK_SERVICE_VERSION}}); }

// Matches the path whatever the method; check_upload_head refuses everything but POST. Callers
// have to ask this before handle_api, which would take "upload" for a session id.
bool is_upload(const Request& req) { return req.path == "/api/sessions/upload"; }

Response handle_api(Service& svc, const Request& req, const Caller& caller) {
  const std::string& p = req.path;
  const std::string sessions_prefix = "/api/sessions/";
  if (p == "/api/sessions") {
    if (req.method != "GET") return error_response(405, "Method not allowed");
    return list(svc, req, caller);
  }
  // Exactly one non-empty segment may follow the prefix: "/api/sessions/abc" looks up "abc", while
  // "/api/sessions/" and "/api/sessions/a/b" fall through to the final 404.
  if (p.rfind(sessions_prefix, 0) == 0 && p.find('/', sessions_prefix.size()) == std::string::npos &&
      p.size() > sessions_prefix.size()) {
    if (req.method != "GET") return error_response(405, "Method not allowed");
    // Another user's session answers exactly like one that does not exist.
    auto s = find_session(svc.db, caller.user_id, p.substr(sessions_prefix.size()));
    if (!s) return error_response(404, "Session not found");
    return json_response(200, detail_json(svc, caller, *s));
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

// Judges an upload by its query and headers alone, without touching the body. An empty result
// means accepted, with head filled in; a response means refused.
std::optional<Response> check_upload_head(const Request& req, UploadHead& head) {
  if (req.method != "POST") return error_response(405, "Method not allowed");
  auto duration = req.query.find("duration");
  // A missing duration and a malformed one both end up as no value, so the one check below answers
  // both with 400.
  auto seconds = duration == req.query.end() ? std::nullopt : parse_integer(duration->second);
  if (!seconds || *seconds < 0) return error_response(400, "duration must be a whole number of seconds");
  head.duration_seconds = *seconds;
  if (auto it = req.query.find("tracking_id"); it != req.query.end()) head.tracking_id = it->second;
  // Clients before the form upload sent the context here; they still may.
  if (auto it = req.query.find("context"); it != req.query.end() && !it->second.empty()) head.context = it->second;
  const std::string content_type = req.header("content-type").value_or("");
  if (auto boundary = form_boundary(content_type)) {
    // For a form, the content type and extension stay unset here, because the format is that of
    // the recording part. unpack_form_upload fills them in once the body has arrived.
    head.form_boundary = *boundary;
    return std::nullopt;
  }
  if (!set_audio_format(media_type(content_type), head)) return error_response(415, NOT_AUDIO);
  return std::nullopt;
}

std::optional<Response> unpack_form_upload(const fs::path& received, const fs::path& recording, UploadHead& head) {
  // The mapping lives until the function returns, so the form is parsed and the recording written
  // out without first reading the whole upload into memory.
  MappedFile body(received);
  if (!body.data) return error_response(400, "The recording is empty");
  auto parts = parse_form(std::string_view(body.data, body.size), head.form_boundary);
  if (!parts) return error_response(400, "The form is malformed");
  const FormPart* audio = nullptr;
  // Parts may come in any order, so all are walked before a missing recording is reported. The
  // first part named "recording" counts; of several non-empty contexts the last one wins, and it
  // also replaces a context from the query.
  for (const FormPart& part : *parts) {
    if (part.name == "recording" && !audio) audio = &part;
    if (part.name != "context" || part.data.empty()) continue;
    if (part.data.size() > MAX_CONTEXT_BYTES) return error_response(413, "The context is too large");
    head.context = std::string(part.data);
  }
  if (!audio) return error_response(400, "The form has no recording");
  if (!set_audio_format(audio->content_type, head)) return error_response(415, NOT_AUDIO);
  if (audio->data.empty()) return error_response(400, "The recording is empty");
  if (!write_file(recording, audio->data)) {
    log_failure("[upload] cannot write ", recording, ": ", std::strerror(errno));
    return error_response(500, "Internal error");
  }
  return std::nullopt;
}

Response finish_upload(Service& svc, const Caller& caller, const UploadHead& head, const std::string& recording_id,
                       const std::string& file_name, std::int64_t size_bytes) {
  Upload upload{caller.user_id, head.duration_seconds, head.tracking_id, head.context,
                recording_id,   file_name,             head.content_type, size_bytes};
  // The session is stored first because enqueue needs its id. The client gets that id at once and
  // can follow the processing through the session's details.
  auto session_id = store_upload(svc.db, upload);
  svc.processing.enqueue(session_id);
  return json_response(200, Json{{"id", session_id}, {"status", "transcribing"}});
}

}  // namespace parlowick::service
