#pragma once

// Files of model repositories on the Hugging Face hub, fetched by name into the hub cache that
// the standard clients share: resumable, checked against the hub's checksums, cancellable.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace parlowick::service::models {

// Why a file could not be had, as one text: "… is not available …", "… is corrupt …".
struct HubError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The fetch was given up because its cancel flag was set.
struct FetchCancelled : HubError {
  using HubError::HubError;
};

struct HubSettings {
  std::string endpoint = "https://huggingface.co";
  std::filesystem::path cache_dir;  // the hub cache: models--{org}--{name}/blobs, snapshots, refs
  bool offline = false;             // cache only
  // How long a metadata request and a download may go without a byte moving.
  std::chrono::milliseconds metadata_stall{std::chrono::seconds(10)};
  std::chrono::milliseconds download_stall{std::chrono::seconds(10)};
};

// The settings the standard clients take from the environment: HF_ENDPOINT; the cache from
// HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else
// ~/.cache/huggingface/hub; HF_HUB_OFFLINE; HF_HUB_ETAG_TIMEOUT and HF_HUB_DOWNLOAD_TIMEOUT
// (seconds) as the stall limits.
HubSettings hub_settings_from_environment();

struct HubFile {
  std::filesystem::path path;  // snapshots/{commit}/{file}, a link to its blob
  std::string commit;          // the repository's commit that the revision named
};

// Bytes of the file that are here, of `total` (0 while unknown).
using FetchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// `file` of `repo` ("openai/whisper-tiny") at `revision` (a branch, tag or commit). A file that
// the cache holds for the commit that refs/{revision} names is returned without any request.
// Otherwise it is fetched from {endpoint}/{repo}/resolve/{revision}/{file}, following
// redirects (never from https to http), into blobs/{etag}.incomplete, continued with a Range
// request after a cut or in a later call, and checked against its ETag (the SHA-256 of an LFS
// file, the git blob SHA-1 of a small one) before it is kept. Blocks; throws HubError, or
// FetchCancelled soon after `*cancel` becomes true.
HubFile fetch_hub_file(const HubSettings& settings, const std::string& repo, const std::string& file,
                       const std::string& revision = "main", const FetchProgress& progress = {},
                       const std::atomic<bool>* cancel = nullptr);

// The cache folder of `repo`: {cache_dir}/models--{org}--{name}. Throws HubError for a name
// that is not "org/name".
std::filesystem::path repo_cache_dir(const HubSettings& settings, const std::string& repo);

}  // namespace parlowick::service::models
