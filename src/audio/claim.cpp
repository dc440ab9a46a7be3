// A recording's claim, kept in a JSON file beside it.

#include "audio/claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/json.h"
#include "common/os_error.h"

namespace parlowick::audio {
namespace fs = std::filesystem;

namespace {

// A context is at most a few megabytes of text; anything larger is not a claim of ours.
constexpr std::size_t MAX_CLAIM_BYTES = 64 * 1024 * 1024;

[[noreturn]] void fail(int err) { throw std::runtime_error("cannot claim the recording: " + os_error_text(err)); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> text_of(const Json& claim, const char* key) {
  auto it = claim.find(key);
  if (it == claim.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

fs::path claim_path(const fs::path& wav) { return fs::path(wav).replace_extension(".json"); }

void write_claim(const fs::path& wav, const RecordingClaim& claim) {
  const Json record = {{"account", text_or_null(claim.account)},
                       {"trackingId", text_or_null(claim.tracking_id)},
                       {"context", text_or_null(claim.context)}};
  // Invalid UTF-8 in a context is replaced rather than losing the claim.
  const std::string text = record.dump(-1, ' ', false, Json::error_handler_t::replace);
  const fs::path target = claim_path(wav);
  const fs::path part = fs::path(target).concat(".part");
  ::unlink(part.c_str());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(part.c_str());
      fail(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before it replaces the old claim: a power cut must not leave an empty one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    fail(err);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    fail(err);
  }
}

std::optional<RecordingClaim> read_claim(const fs::path& wav) {
  const fs::path path = claim_path(wav);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= MAX_CLAIM_BYTES) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  // A claim is one flat object: anything nested is dropped while parsing, never built.
  const Json claim = Json::parse(
      text, [](int depth, Json::parse_event_t, Json&) { return depth <= 1; }, false);
  if (claim.is_discarded() || !claim.is_object()) return std::nullopt;
  return RecordingClaim{text_of(claim, "account"), text_of(claim, "trackingId"), text_of(claim, "context")};
}

void add_tracking_id(const fs::path& wav, const std::string& tracking_id) {
  auto claim = read_claim(wav);
  if (!claim || claim->tracking_id) return;
  claim->tracking_id = tracking_id;
  try {
    write_claim(wav, *claim);
  } catch (const std::exception&) {
  }
}

void remove_claim(const fs::path& wav) {
  std::error_code ignored;
  fs::remove(claim_path(wav), ignored);
}

}  // namespace parlowick::audio
