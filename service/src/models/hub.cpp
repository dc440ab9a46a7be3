// Hub downloads in the standard cache layout: metadata by HEAD, the body by GET into an incomplete
// blob continued with Range, the checksum, then the blob, the snapshot's link and the ref.

#include "models/hub.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "net/http_client.h"

namespace parlowick::service::models {
namespace {

namespace fs = std::filesystem;

constexpr int MAX_REDIRECTS = 10;
// Cuts that a download continues after within one call; each must have brought bytes.
constexpr int MAX_RESUMPTIONS = 5;
constexpr std::size_t READ_PIECE = 1 << 20;
// Environment timeouts beyond this count as this: a day without a byte is given up.
constexpr std::chrono::milliseconds LONGEST_STALL = std::chrono::hours(24);
constexpr std::chrono::milliseconds LOCK_POLL(100);

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool env_true(const char* name) {
  std::string value = env(name);
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::chrono::milliseconds env_seconds(const char* name, std::chrono::milliseconds fallback) {
  const std::string value = env(name);
  if (value.empty()) return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  if (*end != '\0' || !(seconds > 0)) return fallback;
  if (seconds * 1000 >= static_cast<double>(LONGEST_STALL.count())) return LONGEST_STALL;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// One part of a repository name, a revision or a path: these name folders in the cache, so
// nothing that could climb out of it or be read two ways.
bool plain_part(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
  return std::all_of(part.begin(), part.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

void check_repo(const std::string& repo) {
  const auto slash = repo.find('/');
  const bool ok = slash != std::string::npos && plain_part(std::string_view(repo).substr(0, slash)) &&
                  plain_part(std::string_view(repo).substr(slash + 1)) && repo.find("--") == std::string::npos &&
                  repo.find("..") == std::string::npos;
  if (!ok) throw HubError("\"" + repo + "\" is not a model name of the form organisation/name");
}

void check_file(const std::string& file) {
  std::size_t start = 0;
  while (true) {
    const auto slash = file.find('/', start);
    if (!plain_part(std::string_view(file).substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
      throw HubError("\"" + file + "\" is not a file name of a model repository");
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}

bool is_hex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

bool is_commit(std::string_view s) { return is_hex(s, 40); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An ETag without its weakness mark and quotes.
std::string bare_etag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return lower(etag);
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::strtoull(text.c_str(), nullptr, 10);
}

struct Names {
  const HubSettings& settings;
  std::string repo, file, revision;
  std::string what() const { return file + " of " + repo; }
  fs::path repo_dir() const { return repo_cache_dir(settings, repo); }
  std::string url() const {
    std::string endpoint = settings.endpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return endpoint + "/" + repo + "/resolve/" + revision + "/" + file;
  }
};

std::optional<std::string> read_ref(const fs::path& ref) {
  std::ifstream in(ref);
  std::string commit;
  if (!(in >> commit) || !is_commit(commit)) return std::nullopt;
  return commit;
}

// Writes `text` to `path` through a temporary file, so that a reader sees the old or the new.
void write_atomically(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc | std::ios::binary);
    out << text;
    out.flush();
    if (!out) throw HubError("cannot write " + temp.string() + ": " + os_error_text(errno));
  }
  fs::rename(temp, path);
}

// The snapshot's entry for the file: a relative link to the blob, made under another name and
// renamed over, so that it never points nowhere.
void link_snapshot(const fs::path& snapshot_file, const std::string& etag, const std::string& file) {
  fs::create_directories(snapshot_file.parent_path());
  fs::path target = "..";
  target /= "..";
  for (auto depth = std::count(file.begin(), file.end(), '/'); depth > 0; --depth) target /= "..";
  target = target / "blobs" / etag;
  fs::path temp = snapshot_file;
  temp += ".tmp-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(temp, ec);
  fs::create_symlink(target, temp);
  fs::rename(temp, snapshot_file);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Held while this process fetches one blob; other clients of the same cache take the same lock.
class BlobLock {
 public:
  BlobLock(const fs::path& file, const std::atomic<bool>* cancel, const std::string& what) {
    fs::create_directories(file.parent_path());
    fd_ = std::make_unique<Fd>(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_->fd < 0) throw HubError("cannot open " + file.string() + ": " + os_error_text(errno));
    while (::flock(fd_->fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) throw HubError("cannot lock " + file.string() + ": " + os_error_text(errno));
      if (cancel && cancel->load()) throw FetchCancelled("the fetch of " + what + " was cancelled");
      std::this_thread::sleep_for(LOCK_POLL);
    }
  }

 private:
  std::unique_ptr<Fd> fd_;
};

struct Metadata {
  std::string commit;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::string download_url;
};

bool is_redirect(unsigned status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The URL a redirect leads to, resolved against the one that answered; never from https to http.
std::string redirect_target(const std::string& from, const net::ResponseHead& head, const Names& names) {
  const std::string location = head.field("location");
  auto base = boost::urls::parse_absolute_uri(from);
  auto reference = boost::urls::parse_uri_reference(location);
  if (location.empty() || !base || !reference)
    throw HubError("cannot fetch " + names.what() + ": " + from + " redirected to \"" + location + "\"");
  boost::urls::url next;
  if (auto r = boost::urls::resolve(*base, *reference, next); !r)
    throw HubError("cannot fetch " + names.what() + ": " + from + " redirected to \"" + location + "\"");
  if (base->scheme_id() == boost::urls::scheme::https && next.scheme_id() != boost::urls::scheme::https)
    throw HubError("cannot fetch " + names.what() + ": " + from + " redirected to " + std::string(next.buffer()) +
                   ", which is not https");
  return std::string(next.buffer());
}

bool relative_reference(const std::string& location) {
  auto reference = boost::urls::parse_uri_reference(location);
  return reference && !reference->has_scheme() && !reference->has_authority();
}

// Failure statuses in one text; the missing and the refused ones say the model is not there.
[[noreturn]] void status_failure(const Names& names, const std::string& url, unsigned status) {
  if (status == 401 || status == 403 || status == 404 || status == 410)
    throw HubError(names.repo + " is not available at " + names.settings.endpoint + ": " + names.file + " answered " +
                   net::status_text(status));
  throw HubError("cannot fetch " + names.what() + ": " + url + " answered " + net::status_text(status));
}

const net::Headers& request_headers() {
  // The checksum is of the stored bytes: no content coding.
  static const net::Headers headers{{"Accept-Encoding", "identity"},
                                    {"User-Agent", "parlowick-service/" PARLOWICK_SERVICE_VERSION}};
  return headers;
}

net::ResponseHead send(net::Method method, const std::string& url, const net::Headers& headers,
                       const net::ResponseReader& reader, std::chrono::milliseconds stall, const std::atomic<bool>* cancel,
                       const Names& names) {
  try {
    return net::fetch(method, url, headers, reader, stall, cancel);
  } catch (const net::RequestCancelled&) {
    throw FetchCancelled("the fetch of " + names.what() + " was cancelled");
  } catch (const net::SendError&) {
    throw;  // the callers tell a cut from a failure
  } catch (const net::RequestError& e) {
    throw HubError("cannot fetch " + names.what() + ": " + e.what());
  }
}

// The commit, checksum, size and download address, from the hub's answer to a HEAD. Relative
// redirects (a renamed repository) are followed; an absolute one leads to the file store, and
// the hub's own answer carries the metadata.
Metadata metadata(const Names& names, const std::atomic<bool>* cancel) {
  std::string url = names.url();
  const net::ResponseReader head_only{[](const net::ResponseHead&) { return false; }, nullptr};
  for (int hop = 0;; ++hop) {
    if (hop > MAX_REDIRECTS) throw HubError("cannot fetch " + names.what() + ": too many redirects");
    net::ResponseHead head;
    try {
      head = send(net::Method::head, url, request_headers(), head_only, names.settings.metadata_stall, cancel, names);
    } catch (const net::SendError& e) {
      throw HubError("cannot fetch " + names.what() + ": " + e.what());
    }
    const bool redirected = is_redirect(head.status);
    if (redirected) {
      std::string next = redirect_target(url, head, names);
      if (relative_reference(head.field("location")) || head.field("x-repo-commit").empty()) {
        url = std::move(next);
        continue;
      }
      url = std::move(next);
    } else if (head.status < 200 || head.status > 299) {
      status_failure(names, url, head.status);
    }
    Metadata m;
    m.commit = lower(head.field("x-repo-commit"));
    std::string linked = head.field("x-linked-etag");
    m.etag = bare_etag(linked.empty() ? head.field("etag") : linked);
    m.size = parse_size(head.field("x-linked-size"));
    if (!m.size && !redirected) m.size = parse_size(head.field("content-length"));
    m.download_url = url;
    if (!is_commit(m.commit))
      throw HubError("cannot fetch " + names.what() + ": " + names.settings.endpoint +
                     " gave no commit for it; is it a Hugging Face hub?");
    if (!is_hex(m.etag, 64) && !is_hex(m.etag, 40))
      throw HubError("cannot fetch " + names.what() + ": its checksum \"" + m.etag + "\" is not one the hub gives");
    return m;
  }
}

std::uint64_t size_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Appends the body of a GET (from `have` on) to the incomplete blob, following redirects.
// Returns normally when the body came whole; throws net::SendError when it was cut.
void get_into(const Names& names, const Metadata& meta, const fs::path& incomplete, const FetchProgress& progress,
              const std::atomic<bool>* cancel) {
  std::string url = meta.download_url;
  bool restarted = false;
  for (int hop = 0;; ++hop) {
    if (hop > MAX_REDIRECTS) throw HubError("cannot fetch " + names.what() + ": too many redirects");
    std::uint64_t have = size_on_disk(incomplete);
    Fd out(::open(incomplete.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (out.fd < 0) throw HubError("cannot open " + incomplete.string() + ": " + os_error_text(errno));
    net::Headers headers = request_headers();
    if (have > 0) headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    const std::uint64_t total = meta.size.value_or(0);
    net::ResponseReader reader;
    reader.on_head = [&](const net::ResponseHead& head) {
      if (head.status == 206) {
        // "bytes START-END/SIZE": the piece must start where ours ends.
        const std::string range = head.field("content-range");
        const std::string expected = "bytes " + std::to_string(have) + "-";
        if (!range.starts_with(expected))
          throw HubError("cannot fetch " + names.what() + ": asked for the bytes from " + std::to_string(have) +
                         ", got \"" + range + "\"");
      } else if (head.status == 200) {
        have = 0;  // the whole file again
        if (::ftruncate(out.fd, 0) != 0) throw HubError("cannot write " + incomplete.string() + ": " + os_error_text(errno));
      } else {
        return false;
      }
      if (::lseek(out.fd, static_cast<off_t>(have), SEEK_SET) < 0)
        throw HubError("cannot write " + incomplete.string() + ": " + os_error_text(errno));
      if (progress) progress(have, total);
      return true;
    };
    reader.on_piece = [&](std::span<const char> piece) {
      for (std::size_t done = 0; done < piece.size();) {
        const ssize_t n = ::write(out.fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw HubError("cannot write " + incomplete.string() + ": " + os_error_text(errno));
        done += static_cast<std::size_t>(n);
      }
      have += piece.size();
      if (meta.size && have > *meta.size)
        throw HubError(names.what() + " is corrupt: the hub sent more than its " + std::to_string(*meta.size) + " bytes");
      if (progress) progress(have, total);
    };
    const net::ResponseHead head = send(net::Method::get, url, headers, reader, names.settings.download_stall, cancel, names);
    if (head.status == 200 || head.status == 206) return;
    if (is_redirect(head.status)) {
      url = redirect_target(url, head, names);
      continue;
    }
    if (head.status == 416 && !restarted) {
      // Ours is not a prefix the server knows: start again from nothing.
      restarted = true;
      if (::ftruncate(out.fd, 0) != 0) throw HubError("cannot write " + incomplete.string() + ": " + os_error_text(errno));
      continue;
    }
    status_failure(names, url, head.status);
  }
}

// The hub's checksum of a file: SHA-256 for 64 hex digits, git's blob SHA-1 for 40.
std::string checksum(const fs::path& path, std::size_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool sha256 = length == 64;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
    throw HubError("cannot compute a checksum");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HubError("cannot read " + path.string() + ": " + os_error_text(errno));
  if (!sha256) {
    const std::string header = "blob " + std::to_string(size_on_disk(path));
    EVP_DigestUpdate(ctx.get(), header.c_str(), header.size() + 1);  // with its NUL
  }
  std::vector<char> piece(READ_PIECE);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw HubError("cannot read " + path.string() + ": " + os_error_text(errno));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static const char* const HEX = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

// Fetches the blob into blobs/{etag}, continuing what an earlier call left, and checks it.
void fetch_blob(const Names& names, const Metadata& meta, const fs::path& blob, const FetchProgress& progress,
                const std::atomic<bool>* cancel) {
  fs::path incomplete = blob;
  incomplete += ".incomplete";
  for (int resumed = 0;; ++resumed) {
    const std::uint64_t before = size_on_disk(incomplete);
    if (meta.size && before == *meta.size && fs::exists(incomplete)) break;  // came whole, then was cut off
    try {
      get_into(names, meta, incomplete, progress, cancel);
      break;
    } catch (const net::SendError& e) {
      // A cut keeps what came; go on from there while cuts bring bytes.
      if (size_on_disk(incomplete) > before && resumed < MAX_RESUMPTIONS) continue;
      throw HubError("cannot fetch " + names.what() + ": " + e.what());
    }
  }
  const std::string sum = checksum(incomplete, meta.etag.size());
  if (sum != meta.etag) {
    std::error_code ec;
    fs::remove(incomplete, ec);
    throw HubError(names.what() + " is corrupt: its " + (meta.etag.size() == 64 ? "SHA-256" : "git SHA-1") + " is " +
                   sum + ", the hub's checksum is " + meta.etag + "; the download was deleted");
  }
  fs::rename(incomplete, blob);
}

}  // namespace

HubSettings hub_settings_from_environment() {
  HubSettings s;
  if (std::string endpoint = env("HF_ENDPOINT"); !endpoint.empty()) s.endpoint = endpoint;
  if (std::string cache = env("HF_HUB_CACHE"); !cache.empty()) {
    s.cache_dir = cache;
  } else if (std::string home = env("HF_HOME"); !home.empty()) {
    s.cache_dir = fs::path(home) / "hub";
  } else if (std::string xdg = env("XDG_CACHE_HOME"); !xdg.empty()) {
    s.cache_dir = fs::path(xdg) / "huggingface" / "hub";
  } else if (std::string user_home = env("HOME"); !user_home.empty()) {
    s.cache_dir = fs::path(user_home) / ".cache" / "huggingface" / "hub";
  }
  s.offline = env_true("HF_HUB_OFFLINE");
  s.metadata_stall = env_seconds("HF_HUB_ETAG_TIMEOUT", s.metadata_stall);
  s.download_stall = env_seconds("HF_HUB_DOWNLOAD_TIMEOUT", s.download_stall);
  return s;
}

fs::path repo_cache_dir(const HubSettings& settings, const std::string& repo) {
  check_repo(repo);
  if (settings.cache_dir.empty()) throw HubError("no hub cache folder: set HF_HUB_CACHE, HF_HOME or HOME");
  const auto slash = repo.find('/');
  return settings.cache_dir / ("models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1));
}

HubFile fetch_hub_file(const HubSettings& settings, const std::string& repo, const std::string& file,
                       const std::string& revision, const FetchProgress& progress, const std::atomic<bool>* cancel) {
  const Names names{settings, repo, file, revision};
  check_file(file);
  if (!plain_part(revision)) throw HubError("\"" + revision + "\" is not a revision of a model repository");
  const fs::path dir = names.repo_dir();
  try {
    // What the cache holds for the commit the revision names needs no request at all.
    std::optional<std::string> cached_commit = is_commit(revision) ? std::optional(revision) : read_ref(dir / "refs" / revision);
    if (cached_commit) {
      const fs::path cached = dir / "snapshots" / *cached_commit / file;
      if (fs::exists(cached)) return {cached, *cached_commit};
    }
    if (settings.offline)
      throw HubError(names.what() + " is not in the hub cache (" + settings.cache_dir.string() +
                     ") and HF_HUB_OFFLINE is set");

    const Metadata meta = metadata(names, cancel);
    if (revision != meta.commit) write_atomically(dir / "refs" / revision, meta.commit);
    const fs::path snapshot_file = dir / "snapshots" / meta.commit / file;
    const fs::path blob = dir / "blobs" / meta.etag;
    if (!fs::exists(blob)) {
      const BlobLock lock(settings.cache_dir / ".locks" / dir.filename() / (meta.etag + ".lock"), cancel, names.what());
      // Another client may have fetched it while we waited for the lock.
      if (!fs::exists(blob)) {
        fs::create_directories(blob.parent_path());
        fetch_blob(names, meta, blob, progress, cancel);
      }
    }
    if (progress) progress(size_on_disk(blob), size_on_disk(blob));
    link_snapshot(snapshot_file, meta.etag, file);
    return {snapshot_file, meta.commit};
  } catch (const fs::filesystem_error& e) {
    throw HubError("cannot keep " + names.what() + " in " + settings.cache_dir.string() + ": " + e.code().message());
  }
}

}  // namespace parlowick::service::models
