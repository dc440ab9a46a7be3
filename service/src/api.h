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

// What an upload's head says, checked before its body is read.
struct UploadHead {
  std::int64_t duration_seconds = 0;
  std::string tracking_id;
  std::optional<std::string> context;
  std::string content_type;  // "audio/ogg" or "audio/wav"
  std::string extension;     // "ogg" or "wav"
};
// Nothing when the head is acceptable; otherwise the answer to give at once.
std::optional<Response> check_upload_head(const Request& req, UploadHead& head);
// Stores a fully received recording, already moved to `file_name` in the recordings directory.
Response finish_upload(Service& svc, const Caller& caller, const UploadHead& head, const std::string& recording_id,
                       const std::string& file_name, std::int64_t size_bytes);

}  // namespace parlowick::service
