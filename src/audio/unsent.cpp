// Listing, repairing and discarding the recordings that were never uploaded.

#include "audio/unsent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "audio/recorder.h"
#include "audio/state.h"
#include "bridge_catalogue.h"
#include "common/os_error.h"

namespace parlowick::audio {
namespace fs = std::filesystem;

namespace {

// The sort key of a recording. A suffix of 0 stands for a name without one.
struct SessionName {
  std::int64_t seconds = 0;
  std::int64_t suffix = 0;
};

std::optional<std::int64_t> digits(std::string_view text) {
  // Eighteen digits always fit in 64 signed bits, so the conversion below cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// "session-{seconds}.wav" or "session-{seconds}-{N}.wav", as prepare_recording names them.
std::optional<SessionName> parse_session_name(std::string_view name) {
  constexpr std::string_view prefix = "session-", suffix = ".wav";
  // At least one character must stand between prefix and suffix: "session-.wav" is refused.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  // "session-1700000000-2.wav" gives the stem "1700000000-2", then seconds 1700000000 and suffix
  // 2.
  std::string_view stem = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dash = stem.find('-');
  auto seconds = digits(stem.substr(0, dash));
  if (!seconds) return std::nullopt;
  if (dash == std::string_view::npos) return SessionName{*seconds, 0};
  // A second dash or an empty rest fails in digits(), so "5-1-2" and "5-" are both refused.
  auto n = digits(stem.substr(dash + 1));
  if (!n) return std::nullopt;
  return SessionName{*seconds, *n};
}

// Returns a copy, so callers compare it without holding the lock.
std::optional<fs::path> running_recording() {
  std::lock_guard lock(RECORDING_PATH.mutex);
  return RECORDING_PATH.value;
}

// The recorder holds its file locked while it writes; RECORDING_PATH is set only
// after the file exists, and another instance of the app has its own.
bool locked_by_recorder(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

// Closes its descriptor on leaving the scope, which also releases a lock that locked_by_recorder
// obtained through it. It must not be copied, or the descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One file of the directory, when it is a recording of ours that nobody writes:
// its header settled, its data size returned.
std::optional<std::uint32_t> settled_recording(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fd file{::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  // Checked again on the opened file, because the name may have come to mean something else since
  // the first look.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Comes before any repair, since the recorder rewrites the header itself. When the lock is free
  // this call takes it, and it stays held until `file` closes at return.
  if (locked_by_recorder(file.fd)) return std::nullopt;
  std::uint8_t header[WAV_HEADER_BYTES];
  if (::pread(file.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  // Has to precede settle_wav_sizes, which may cut and rewrite the file: one that merely bears a
  // matching name stays untouched.
  if (!is_recording_header(header)) return std::nullopt;
  // A file whose header cannot be put right would not play: not offered.
  std::uint32_t data_size = 0;
  // Ten bytes after the header, for example, are cut to eight, two whole frames, and data_size
  // becomes 8.
  if (settle_wav_sizes(file.fd, data_size) != 0) return std::nullopt;
  return data_size;
}

[[noreturn]] void not_a_recording(const fs::path& path) {
  throw std::runtime_error("Not a session recording: " + path.string());
}

}  // namespace

std::vector<UnsentRecording> list_unsent_recordings() {
  const fs::path dir = recording_dir();
  const auto running = running_recording();
  Fd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir_fd.fd < 0) throw std::runtime_error(os_error_text(errno));
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) throw std::runtime_error(os_error_text(ec.value()));

  std::vector<std::pair<SessionName, UnsentRecording>> found;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto session = parse_session_name(name);
    if (!session || (running && *running == dir / name)) continue;
    const auto data_size = settled_recording(dir_fd.fd, name);
    if (!data_size) continue;
    const fs::path path = dir / name;
    found.push_back({*session, {path, session->seconds, *data_size / BYTES_PER_SECOND, read_claim(path).value_or(RecordingClaim{})}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.seconds, a.first.suffix) < std::tie(b.first.seconds, b.first.suffix);
  });
  std::vector<UnsentRecording> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

void discard_recording(const fs::path& path) {
  const fs::path dir = recording_dir();
  const std::string name = path.filename().string();
  // Only a name directly in the directory, spelt as the listing gives it.
  const bool climbs = std::any_of(path.begin(), path.end(), [](const fs::path& p) { return p == ".." || p == "."; });
  if (climbs || path.parent_path() != dir || !parse_session_name(name)) not_a_recording(path);

  Fd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir_fd.fd < 0) throw std::runtime_error(os_error_text(errno));
  struct stat st;
  if (::fstatat(dir_fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw std::runtime_error("Recording file not found");
    throw std::runtime_error(os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) not_a_recording(path);
  const auto running = running_recording();
  Fd file{::openat(dir_fd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if ((running && *running == dir / name) || (file.fd >= 0 && locked_by_recorder(file.fd))) {
    throw std::runtime_error("Recording in progress");
  }
  // unlinkat never follows a link, should one have replaced the file meanwhile.
  if (::unlinkat(dir_fd.fd, name.c_str(), 0) != 0) throw std::runtime_error(os_error_text(errno));
  for (const char* beside : {".ogg", ".json"}) {
    const std::string other = fs::path(name).replace_extension(beside).string();
    ::unlinkat(dir_fd.fd, other.c_str(), 0);
  }
}

Json to_json(const UnsentRecording& recording) {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  return {{"path", recording.path.string()},
          {"startedAt", recording.started_at},
          {"durationSecs", recording.duration_secs},
          {"account", text_or_null(recording.claim.account)},
          {"trackingId", text_or_null(recording.claim.tracking_id)},
          {"context", text_or_null(recording.claim.context)}};
}

Json list_unsent_recordings_command(const shell::Args&) {
  Json out = Json::array();
  for (const auto& recording : list_unsent_recordings()) out.push_back(to_json(recording));
  return out;
}

// Answers with a JSON null on success; a refusal or failure leaves as the exception
// discard_recording throws.
Json discard_recording_command(const shell::Args& args) {
  discard_recording(args.required(catalogue::arg::discard_recording::path));
  return nullptr;
}

}  // namespace parlowick::audio
