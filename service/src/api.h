#pragma once

// The service API under /api: health, session list and details, profile, and the recording upload.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "auth.h"
#include "http_types.h"
#include "service.h"

namespace parlowick::service {

// GET /health, open to everyone.
Response health();

// The service API under /api, except the upload, for an authenticated caller.
Response handle_api(Service& svc, const Request& req, const Caller& caller);

bool is_upload(const Request& req);

// A form's context, at most; a résumé and a job description are a small part of it.
inline constexpr std::size_t MAX_CONTEXT_BYTES = 16 * 1024 * 1024;

// What an upload's head says, checked before its body is read. The body is the recording
// itself, or a multipart/form-data form with a "context" field and a "recording" file.
struct UploadHead {
  std::int64_t duration_seconds = 0;
  std::string tracking_id;
  std::optional<std::string> context;
  std::string form_boundary;  // a form's; empty for a recording sent as it is
  std::string content_type;   // "audio/ogg" or "audio/wav"; for a form, once it is unpacked
  std::string extension;      // "ogg" or "wav"; likewise
};
// Nothing when the head is acceptable; otherwise the answer to give at once.
std::optional<Response> check_upload_head(const Request& req, UploadHead& head);
// For a form: the context and the recording out of the body received at `received`, the
// recording written to `recording` (a new file). Nothing, or the answer to give.
std::optional<Response> unpack_form_upload(const std::filesystem::path& received, const std::filesystem::path& recording,
                                           UploadHead& head);
// Stores a fully received recording, already moved to `file_name` in the recordings directory.
Response finish_upload(Service& svc, const Caller& caller, const UploadHead& head, const std::string& recording_id,
                       const std::string& file_name, std::int64_t size_bytes);

}  // namespace parlowick::service
