#pragma once

// Sending a finished recording to the service API, and the helpers its request and log lines use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "shell/args.h"
#include "shell/responder.h"

namespace parlowick {

// The whole upload must end within this, and the time its body takes at the slowest
// rate that still counts as working (a phone's uplink at its weakest).
inline constexpr std::chrono::seconds UPLOAD_DEADLINE_BASE{60};
inline constexpr std::uint64_t UPLOAD_MIN_BYTES_PER_SECOND = 16 * 1024;

// The deadline of an upload of `bytes`, in whole seconds.
std::chrono::seconds upload_deadline(std::uint64_t bytes, std::chrono::milliseconds base = UPLOAD_DEADLINE_BASE);

// One recording to upload, as the page describes it.
struct UploadRequest {
  std::string wav_path;
  std::string api_url;
  std::string token;
  std::int64_t duration = 0;
  std::optional<std::string> context;
  std::optional<std::string> tracking_id;
  // The upload fails once no byte of it has moved for this long.
  std::chrono::milliseconds stall_limit = net::STALL_LIMIT;
  // The fixed part of its deadline (see upload_deadline).
  std::chrono::milliseconds deadline_base = UPLOAD_DEADLINE_BASE;
};

// A byte count for log lines: "1023 B", "845.3 KB", "1.0 MB".
std::string format_size(std::uint64_t bytes);

// Every UTF-8 byte except A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string percent_encode(std::string_view text);

// The upload URL: the duration and the tracking id when given (even empty) in the query
// string. The context never goes there (see form_upload).
std::string upload_url(const UploadRequest& request);

// An upload with a context: a multipart/form-data body of a "context" field (UTF-8 text)
// and a "recording" file part, the recording's bytes going between `head` and `tail`.
struct FormUpload {
  std::string content_type;  // with its boundary, which appears nowhere in the context
  std::string head;
  std::string tail;
};
FormUpload form_upload(const std::string& context, const std::string& file_name, const std::string& audio_type);

// The ffmpeg to run: the one in `resource_dir` when something is there, else
// "ffmpeg" looked up through PATH.
std::string find_ffmpeg(const std::optional<std::filesystem::path>& resource_dir);

// Compresses the recording with ffmpeg (the WAV itself when that fails), uploads it and
// deletes the files; returns the new session's id. Blocks the calling thread
// throughout, the upload at most until it stalls or its deadline passes. Throws shell::CommandError with the
// reply text; the files stay then.
std::string upload_recording(const UploadRequest& request, const std::optional<std::filesystem::path>& resource_dir);

// The `upload_session` command: reads the arguments and runs upload_recording on a
// thread of its own, replying from there, so that ffmpeg and the file never hold up
// the async run time's threads.
void upload_session(const shell::Args& args, const shell::Responder& responder);

// At quit: kills a running ffmpeg and keeps any upload from starting to send (its
// files stay on disk), then waits at most `limit` for the upload threads to end.
// Returns whether they did; one already sending cannot be interrupted.
bool end_uploads(std::chrono::milliseconds limit);

}  // namespace parlowick
