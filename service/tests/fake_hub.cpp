// The scripted model hub's answers.

#include "fake_hub.h"

#include <openssl/sha.h>

#include <regex>

#include "crypto.h"

namespace parlowick::test {
namespace {

// Git's blob id hashes a header before the bytes, so "abc" is hashed as "blob 3", a NUL, then
// "abc". The NUL is added as a one-character string because appending the literal "\0" would add
// nothing.
std::string git_blob_sha1(const std::string& content) {
  const std::string blob = "blob " + std::to_string(content.size()) + std::string(1, '\0') + content;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string hex;
  for (unsigned char c : digest) {
    static const char* const HEX = "0123456789abcdef";
    hex += HEX[c >> 4];
    hex += HEX[c & 15];
  }
  return hex;
}

CannedResponse plain(unsigned code, std::string body) { return {code, "text/plain", std::move(body), {}, {}}; }

CannedResponse with_location(unsigned code, const std::string& location) {
  CannedResponse r = plain(code, "");
  r.headers.emplace_back("Location", location);
  return r;
}

}  // namespace

// The etag depends on lfs: SHA-256 of the content when set, the git blob id otherwise. Adding the
// same repo and file again replaces the entry.
void FakeHub::add(const std::string& repo, const std::string& file, const std::string& content, bool lfs) {
  std::lock_guard lock(mutex);
  files[repo + "/" + file] = {content, lfs ? service::sha256_hex(content) : git_blob_sha1(content)};
}

// The lock is held through serve() too, which reads and resets shared settings without locking
// itself.
CannedResponse FakeHub::answer(const ReceivedRequest& request) {
  std::lock_guard lock(mutex);
  const std::regex resolve(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))");
  std::smatch m;
  // "/files/org/name/a.bin" looks up "org/name/a.bin"; an unknown key makes at() throw rather than
  // answer 404.
  if (request.target.starts_with("/files/")) return serve(files.at(request.target.substr(7)), request, false);
  if (!std::regex_match(request.target, m, resolve)) return plain(404, "no such page");
  std::string org = m[1], name = m[2], revision = m[3], file = m[4];
  // Tested before status, so old-org still redirects when an error status is set. The new path
  // starts with "org", so following it cannot loop.
  if (redirect == Redirect::relative && org == "old-org")
    return with_location(307, "/org/" + name + "/resolve/" + revision + "/" + file);
  if (status != 200) return plain(status, "Repository not found");
  const auto it = files.find(org + "/" + name + "/" + file);
  if (it == files.end() || (revision != "main" && revision != FAKE_HUB_COMMIT)) return plain(404, "Entry not found");
  if (redirect == Redirect::absolute) {
    CannedResponse r = with_location(302, file_store + "/files/" + it->first);
    // The commit and real etag must travel on the redirect, since the /files/ answer carries no
    // commit and a different ETag.
    r.headers.emplace_back("X-Repo-Commit", FAKE_HUB_COMMIT);
    r.headers.emplace_back("X-Linked-Etag", "\"" + it->second.etag + "\"");
    r.headers.emplace_back("X-Linked-Size", std::to_string(it->second.content.size()));
    return r;
  }
  return serve(it->second, request, true);
}

CannedResponse FakeHub::serve(const File& f, const ReceivedRequest& request, bool from_hub) {
  std::string content = f.content;
  // Flips one bit in the middle; length and ETag still match the intact content.
  if (corrupt) content[content.size() / 2] ^= 0x20;
  CannedResponse r{200, "application/octet-stream", std::move(content), {}, {}};
  r.headers.emplace_back("ETag", "\"" + (from_hub ? f.etag : "file-store-" + f.etag.substr(0, 8)) + "\"");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (from_hub) r.headers.emplace_back("X-Repo-Commit", FAKE_HUB_COMMIT);
  if (const auto range = request.headers.find("range"); range != request.headers.end()) {
    const std::size_t start = std::stoull(range->second.substr(6));  // "bytes=N-"
    // Full size is taken before the erase: "bytes=100-" on 250 bytes leaves 150 and reports "bytes
    // 100-249/250".
    const std::size_t size = r.body.size();
    r.status = 206;
    r.body.erase(0, start);
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  }
  // Only a GET uses up the cut, and only once, so the next GET arrives whole unless it is set
  // again.
  if (request.method == "GET" && cut_next_body_after) {
    r.cut_after = cut_next_body_after;
    cut_next_body_after.reset();
  }
  return r;
}

}  // namespace parlowick::test
