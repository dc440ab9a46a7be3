#pragma once

// A scripted model hub for HttpTestServer: files answered as the Hugging Face hub answers them
// (ETag, X-Repo-Commit, ranges), with faults to order.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "upload/http_test_server.h"

namespace parlowick::test {

// The commit that every file of the fake hub belongs to.
inline const std::string FAKE_HUB_COMMIT = "0123456789abcdef0123456789abcdef01234567";

// Each file under /{repo}/resolve/{main|FAKE_HUB_COMMIT}/{file}; absolute redirects lead to
// /files/{repo}/{file} on `file_store`.
struct FakeHub {
  struct File {
    std::string content;
    std::string etag;
  };
  enum class Redirect { none, relative, absolute };

  // "{repo}/{file}" → the file. An LFS file's ETag is its SHA-256, a git file's its blob SHA-1.
  void add(const std::string& repo, const std::string& file, const std::string& content, bool lfs = true);
  // The answer to `request`; called on the server's connection threads.
  CannedResponse answer(const ReceivedRequest& request);

  std::mutex mutex;
  std::map<std::string, File> files;
  std::optional<std::size_t> cut_next_body_after;  // the next body ends (FIN) after this many bytes
  bool corrupt = false;                            // bodies differ from their checksums
  unsigned status = 200;                           // another: every file answers with it
  Redirect redirect = Redirect::none;              // relative: "old-org/…" was renamed "org/…"
  std::string file_store;                          // where absolute redirects lead: "http://host:port"

 private:
  CannedResponse serve(const File& f, const ReceivedRequest& request, bool from_hub);
};

}  // namespace parlowick::test
