// upload_session: compresses a recording with ffmpeg, streams it to the service API, then deletes it.

#include "upload.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "audio/claim.h"
#include "bridge_catalogue.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/os_error.h"
#include "log.h"
#include "net/http_client.h"
#include "shell/events.h"
#include "shell/resource_dir.h"
#include "shell/runtime.h"

namespace parlowick {
namespace fs = std::filesystem;

namespace {

// Takes a WAV recording to a session on the server: ffmpeg compresses it, the result (or the WAV
// itself when ffmpeg fails) is posted piece by piece, and the files are deleted once the server
// has accepted them or when there is too little audio to send. upload_session starts a thread that
// runs upload_recording from start to end and replies through the responder. Those threads share
// the uploads object with end_uploads, which sets its quitting flag and kills the registered
// ffmpeg, so both fields are touched under its mutex. Failures travel as exceptions to the catch
// in that thread, which makes them an error reply.
constexpr std::uint64_t MIN_UPLOAD_BYTES = 4096;
constexpr std::size_t STDERR_TAIL_BYTES = 64 * 1024;
// How much nicer than the app ffmpeg runs.
constexpr int FFMPEG_NICENESS = 10;

// The uploads under way, so that a quit can end them. Never destroyed: an upload
// thread may outlive a quit that stopped waiting for it.
struct Uploads {
  std::mutex mutex;
  // Goes from false to true once and stays so: an ffmpeg started later is killed as soon as it
  // registers, and an upload that has not begun to send throws.
  bool quitting = false;
  pid_t ffmpeg = -1;  // alive or not yet reaped: it is reaped under the mutex
};
Uploads& uploads = *new Uploads;
shell::RunningThreads& upload_threads = *new shell::RunningThreads;

// How one ffmpeg run ended.
struct FfmpegRun {
  int spawn_error = 0;  // errno when it could not be started
  // The raw wait status, to be read with WIFEXITED and its kin. It stays 0 when ffmpeg could not
  // be started, which would read as success, so spawn_error must be tested first.
  int wait_status = 0;
  std::string stderr_tail;  // the end of its standard error
};

// Leaves -1 behind, so a second call does nothing, and poll passes over an entry whose descriptor
// is negative.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs ffmpeg with standard input closed and both outputs captured, until it ends.
// Only the tail of standard error is kept: a long run writes a lot of progress.
FfmpegRun run_ffmpeg(const std::string& program, const std::string& wav_path, const std::string& ogg_path) {
  // With "-y" an .ogg left by an earlier attempt is overwritten; ffmpeg would otherwise ask, and
  // nobody can answer on its closed standard input. At 32 kbit/s a second of sound takes about
  // 4000 bytes, an hour about 14.4 MB.
  std::vector<std::string> argv = {program, "-y", "-i", wav_path, "-c:a", "libopus", "-b:a", "32k",
                                   "-ar", "48000", "-ac", "2", ogg_path};
  FfmpegRun run;
  Child child = spawn_child({.argv = argv, .out = ChildOutput::pipe, .err = ChildOutput::pipe, .own_group = true});
  run.spawn_error = child.error;
  if (run.spawn_error != 0) return run;
  const pid_t pid = child.pid;
  // Compression is background work: a live session running meanwhile comes first.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), ::getpriority(PRIO_PROCESS, 0) + FFMPEG_NICENESS);
  {
    // A quit may come between the spawn and this point, when end_uploads finds no pid to kill.
    // Since the pid is stored and the flag tested under one lock, whichever side takes the mutex
    // second sees what the other wrote and sends the kill.
    std::lock_guard lock(uploads.mutex);
    uploads.ffmpeg = pid;
    if (uploads.quitting) ::kill(pid, SIGKILL);
  }
  // Both pipes are watched together: if one were read to its end first, ffmpeg could block on the
  // other once that pipe was full, and neither process would move on.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  char buf[16 * 1024];
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // A closed pipe may report POLLHUP without POLLIN, so any non-zero revents leads to a read,
      // which then returns 0 and retires the pipe.
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fd(p.fd);
        --open;
        continue;
      }
      // Standard output is drained but dropped. The comparison keeps working because close_fd
      // changes only the copy in fds, not child.err.
      if (p.fd == child.err) {
        run.stderr_tail.append(buf, static_cast<std::size_t>(n));
        // Trimming waits until the text passes 128 KiB and then cuts it back to its last 64 KiB,
        // so the remaining text is moved to the front now and then instead of on each read.
        if (run.stderr_tail.size() > 2 * STDERR_TAIL_BYTES) run.stderr_tail.erase(0, run.stderr_tail.size() - STDERR_TAIL_BYTES);
      }
    }
  }
  for (pollfd& p : fds) close_fd(p.fd);
  // Once reaped, a pid can be given to another process. Reaping and clearing the field under one
  // lock keeps end_uploads from killing a stranger.
  std::lock_guard lock(uploads.mutex);
  run.wait_status = reap_child(pid);
  uploads.ffmpeg = -1;
  return run;
}

// The description of a child's end: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status) {
  // A raw status of 256 gives "exit status: 1" and one of 9 gives "signal: 9 (SIGKILL)".
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return "unknown wait status " + std::to_string(status);
  const int sig = WTERMSIG(status);
  std::string text = "signal: " + std::to_string(sig);
  if (const char* name = sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

// The last line of a text, without its line break, as valid UTF-8.
std::string last_line(std::string_view text) {
  // Only one final line break is dropped: "a\nb\n" gives "b", but "a\n\n" gives an empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto start = text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The tail may have been cut in the middle of a multi-byte character, and ffmpeg can print names
  // that are not UTF-8. The result is a new string that must be released with g_free.
  gchar* valid = g_utf8_make_valid(line.data(), static_cast<gssize>(line.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// The file that is uploaded, read piece by piece while it is sent.
class UploadFile {
 public:
  explicit UploadFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno);
    // Opening a directory read-only succeeds, so without this test the failure would show only at
    // the first read, in the middle of the request.
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~UploadFile() { close_fd(fd_); }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  std::uint64_t size() const { return size_; }

  // The file between `head` and `tail` (a form's parts around it), or the file alone.
  net::StreamedBody body(std::string head = {}, std::string tail = {}) {
    // The parts and the count of bytes sent sit behind shared pointers, so copies of the read
    // function carry on from the same place. The function also holds a bare `this`: the UploadFile
    // must outlive the send.
    auto around = std::make_shared<std::pair<std::string, std::string>>(std::move(head), std::move(tail));
    auto sent = std::make_shared<std::uint64_t>(0);
    const std::uint64_t head_size = around->first.size();
    const std::uint64_t total = head_size + size_ + around->second.size();
    // Each call serves one part only, so a short result where two parts meet is normal. With a
    // head of 300 bytes, a file of 5000 and a buffer of 4096, full reads give 300, 4096 and 904
    // bytes, then the tail; after that each call returns 0.
    return {.size = total, .read = [this, around, sent, head_size](std::span<char> out) {
              std::size_t n = 0;
              if (*sent < head_size) {
                n = std::min<std::size_t>(out.size(), head_size - *sent);
                std::memcpy(out.data(), around->first.data() + *sent, n);
              } else if (*sent < head_size + size_) {
                // The cap is the size taken at opening: bytes appended to the file since then are
                // left out, as they would run past the announced total.
                n = std::min<std::uint64_t>(out.size(), head_size + size_ - *sent);
                n = read_file(out.first(n));
              } else {
                const std::uint64_t at = *sent - head_size - size_;
                n = std::min<std::size_t>(out.size(), around->second.size() - at);
                std::memcpy(out.data(), around->second.data() + at, n);
              }
              *sent += n;
              return n;
            }};
  }

 private:
  std::size_t read_file(std::span<char> out) {
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      // An early end must not come back as 0: `sent` would not advance, and each later call would
      // try the file again.
      if (n == 0) throw shell::CommandError("read audio: the file became shorter while it was sent");
      return static_cast<std::size_t>(n);
    }
  }

  [[noreturn]] static void fail(int err) { throw shell::CommandError("read audio: " + os_error_text(err)); }

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

void delete_files(const std::string& wav_path, const std::string& ogg_path) {
  // Errors are dropped because the upload is already settled here; a throw would turn it into an
  // error reply.
  std::error_code ignored;
  fs::remove(wav_path, ignored);
  fs::remove(ogg_path, ignored);
  audio::remove_claim(wav_path);
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The loop variable must be unsigned: as a negative char, a byte above 0x7F would index outside
  // HEX. "é" is the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::chrono::seconds upload_deadline(std::uint64_t bytes, std::chrono::milliseconds base) {
  // Both steps round up, so the deadline is never shorter than the rate allows. For 1,000,000
  // bytes the division gives 61036 ms; with the 60 s base that is 121036 ms, returned as 122 s.
  const auto at_slowest =
      std::chrono::milliseconds((bytes * 1000 + UPLOAD_MIN_BYTES_PER_SECOND - 1) / UPLOAD_MIN_BYTES_PER_SECOND);
  return std::chrono::ceil<std::chrono::seconds>(base + at_slowest);
}

std::string upload_url(const UploadRequest& request) {
  std::string url = request.api_url + "/api/sessions/upload?duration=" + std::to_string(request.duration);
  if (request.tracking_id) url += "&tracking_id=" + percent_encode(*request.tracking_id);
  return url;
}

FormUpload form_upload(const std::string& context, const std::string& file_name, const std::string& audio_type) {
  std::random_device random;
  std::string boundary;
  // A boundary that occurred in the context would end that part early, so a new one is drawn until
  // it does not. Its 32 hex digits carry 128 random bits.
  do {
    static constexpr char HEX[] = "0123456789abcdef";
    boundary = "parlowick-";
    for (int i = 0; i < 32; ++i) boundary += HEX[random() & 0x0F];
  } while (context.find(boundary) != std::string::npos);
  FormUpload form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  // The empty line ends a part's headers, and the line break before a boundary belongs to the
  // boundary, not to the content. So the head stops exactly where the recording starts, and the
  // tail must open with "\r\n".
  form.head = "--" + boundary + "\r\n" +
              "Content-Disposition: form-data; name=\"context\"\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
              context + "\r\n--" + boundary + "\r\n" +
              "Content-Disposition: form-data; name=\"recording\"; filename=\"" + file_name + "\"\r\n" +
              "Content-Type: " + audio_type + "\r\n\r\n";
  form.tail = "\r\n--" + boundary + "--\r\n";
  return form;
}

std::string find_ffmpeg(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) {
    emit_log("[ffmpeg] could not resolve resource_dir");
    return "ffmpeg";
  }
  const fs::path bundled = *resource_dir / "ffmpeg";
  emit_log("[ffmpeg] checking bundled path: " + bundled.string());
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as found. When the
  // lookup fails, the status counts as not existing and PATH is used.
  if (fs::exists(fs::symlink_status(bundled, ec))) {
    emit_log("[ffmpeg] found bundled ffmpeg");
    return bundled.string();
  }
  emit_log("[ffmpeg] bundled not found, falling back to PATH");
  return "ffmpeg";
}

std::string upload_recording(const UploadRequest& request, const std::optional<fs::path>& resource_dir) {
  struct stat st {};
  if (::stat(request.wav_path.c_str(), &st) != 0) throw shell::CommandError("Recording file not found");

  emit_log("[upload] compressing audio...");
  shell::emit_event(catalogue::event::upload_status, "compressing");
  const std::string ogg_path = fs::path(request.wav_path).replace_extension("ogg").string();
  const std::string ffmpeg = find_ffmpeg(resource_dir);

  // Path and type start as the WAV's and change together, only after ffmpeg exits with 0, so they
  // always describe the same file.
  std::string upload_path = request.wav_path;
  std::string content_type = "audio/wav";
  const FfmpegRun run = run_ffmpeg(ffmpeg, request.wav_path, ogg_path);
  if (run.spawn_error != 0) {
    emit_log("[upload] ffmpeg not found (" + os_error_text(run.spawn_error) + "), uploading raw WAV");
  } else if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
    emit_log("[upload] ffmpeg failed (exit " + exit_status_text(run.wait_status) + "): " + last_line(run.stderr_tail));
  } else {
    upload_path = ogg_path;
    content_type = "audio/ogg";
    std::error_code ec;
    const auto size = fs::file_size(ogg_path, ec);
    emit_log("[upload] compressed to " + format_size(ec ? 0 : size));
  }

  {
    // An ffmpeg killed by a quit looks like any failed run and would lead to sending the raw WAV.
    // The throw comes before delete_files, so the recording stays on disk.
    std::lock_guard lock(uploads.mutex);
    if (uploads.quitting) throw shell::CommandError("upload cancelled: Parlowick is quitting");
  }

  UploadFile file(upload_path);
  // The limit applies to the file that would be sent, here usually the compressed one, where 4096
  // bytes are about a second of sound. A skipped recording is a success with an empty id, and its
  // files go too.
  if (file.size() < MIN_UPLOAD_BYTES) {
    emit_log("[upload] skipping upload — audio too small (" + std::to_string(file.size()) + " bytes)");
    shell::emit_event(catalogue::event::upload_status, "done");
    delete_files(request.wav_path, ogg_path);
    return "";
  }

  shell::emit_event(catalogue::event::upload_status, "uploading");
  emit_log("[upload] uploading to server...");
  // A context goes in the body, as a form beside the recording: in the query string it would
  // make a request head larger than servers accept. Without one the recording is the body.
  std::string head, tail;
  if (request.context && !request.context->empty()) {
    // content_type goes in as the type of the recording part and is then replaced by the type of
    // the whole form.
    FormUpload form = form_upload(*request.context, fs::path(upload_path).filename().string(), content_type);
    content_type = std::move(form.content_type);
    head = std::move(form.head);
    tail = std::move(form.tail);
  }
  net::HttpResponse response;
  try {
    response = net::post(upload_url(request), {{"Authorization", "Bearer " + request.token}, {"Content-Type", content_type}},
                         file.body(std::move(head), std::move(tail)), request.stall_limit,
                         upload_deadline(file.size(), request.deadline_base));
  } catch (const net::SendError& e) {
    throw shell::CommandError(std::string("upload request: ") + e.what(), catalogue::error::upload_unreachable);
  } catch (const net::RequestError& e) {
    throw shell::CommandError(std::string("upload request: ") + e.what());
  }

  if (response.status < 200 || response.status > 299) {
    emit_log("[upload] server answered " + net::status_text(response.status) +
             (response.answered_early ? " before the whole recording was sent" : ""));
    const std::string text = response.body_error.empty() ? net::body_text(response) : "";
    // Whatever lies outside 200 to 299 fails, but only 4xx and 5xx carry the rejected code; a 302,
    // say, fails with an empty one.
    const bool refused = response.status >= 400 && response.status <= 599;
    throw shell::CommandError("upload failed " + net::status_text(response.status) + ": " + text,
                              refused ? catalogue::error::upload_rejected : "");
  }
  if (!response.body_error.empty()) throw shell::CommandError("upload parse: " + response.body_error);
  const Json reply = Json::parse(response.body, nullptr, false);
  if (reply.is_discarded()) throw shell::CommandError("upload parse: error decoding response body");
  std::string id;
  // JSON without a string "id" still counts as a finished upload, and the returned id is then
  // empty.
  if (reply.is_object() && reply.contains("id") && reply["id"].is_string()) id = reply["id"].get<std::string>();

  emit_log("[upload] done (" + format_size(file.size()) + ", session " + id + ")");
  shell::emit_event(catalogue::event::upload_status, "done");
  delete_files(request.wav_path, ogg_path);
  return id;
}

void upload_session(const shell::Args& args, const shell::Responder& responder) {
  namespace arg = catalogue::arg::upload_session;
  UploadRequest request{
      .wav_path = args.required(arg::wav_path),
      .api_url = args.required(arg::api_url),
      .token = args.required(arg::token),
      .duration = args.required(arg::duration),
      .context = args.optional(arg::context),
      .tracking_id = args.optional(arg::tracking_id),
  };
  shell::run_on_own_thread(upload_threads, "upload", [request = std::move(request), responder] {
    try {
      responder.ok(upload_recording(request, shell::resource_dir()));
    } catch (const std::exception& e) {
      responder.error(e);
    }
  });
}

bool end_uploads(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(uploads.mutex);
    uploads.quitting = true;
    // The test matters: -1 stands for no ffmpeg, and kill with -1 would signal every process the
    // user may signal.
    if (uploads.ffmpeg > 0) ::kill(uploads.ffmpeg, SIGKILL);
  }
  // The wait happens outside the lock, since the upload threads need the mutex to reap ffmpeg and
  // to see the flag.
  return upload_threads.wait_ended(limit);
}

}  // namespace parlowick
