// The model hub's client: requests (time limits, the optional HF_TOKEN
// bearer token, https only, certificates verified), repository names, the
// file listing of a repository, and the download of one model (every part of
// a split model) into a models folder with progress, cancellation and resume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http_client/http_client.hpp"
#include "outside/endpoints.hpp"
#include "term/discovery.hpp"

namespace torvex {

// One file of a repository listing.
struct HubFile {
  std::string rfilename;   // path inside the repository, "/"-separated
  std::uint64_t size = 0;  // bytes; 0 when the listing gives no usable size
  // The SHA-256 the hub lists for a large file (64 lower-case hex digits).
  std::optional<std::string> sha256 = std::nullopt;
  bool operator==(const HubFile&) const = default;
};

// A repository listing: the commit it describes (40 lower-case hex digits;
// none when the hub names none) and its files.
struct HubListing {
  std::optional<std::string> revision;
  std::vector<HubFile> files;
};

// The settings of every hub request: 30 s to connect, 60 s for the answer's
// head and for each read, 60 s for the whole call when asked (listings) or
// no limit (downloads); redirects on https only; a status from 400 fails;
// "Authorization: Bearer {HF_TOKEN}" when that is set and not empty.
HttpGetOptions hub_request(bool whole_call_limit, const OutsideEndpoints& at);

// "owner/name", each part of ASCII letters, digits, "-", "." and "_", not "." or "..".
bool is_hub_repo_name(std::string_view text);

Result<HubListing> hub_repo_listing(const std::string& repo, const OutsideEndpoints& at = production_endpoints());
// The files of hub_repo_listing.
Result<std::vector<HubFile>> hub_repo_files(const std::string& repo,
                                            const OutsideEndpoints& at = production_endpoints());
// The repository's models: split models once under their first part with
// the parts' sizes summed, vision projectors left out.
Result<std::vector<ListedModel>> hub_file_list(const std::string& repo,
                                               const OutsideEndpoints& at = production_endpoints());

// ---- download ----

// The server's one background download.
struct DownloadProgress {
  std::string repo;
  std::string file;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool running = false;
  bool cancel = false;
  std::optional<std::string> error;
};

// The progress record behind its mutex, shared by the routes, the download
// thread and download_hub_file (which holds the mutex only for short updates).
struct SharedDownload {
  std::mutex mutex;
  DownloadProgress progress;
};

// The name a repository file is saved under: its last path part when that
// ends in ".gguf", does not begin with "." and holds no ":", "\" or control
// character; none otherwise.
std::optional<std::string> saved_file_name(std::string_view rfilename);
// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The partial file of one repository file at one commit:
// "{saved}.{fnv1a64(repo + "/" + rfilename) as 16 hex digits}.part" without
// a commit; with one, fnv1a64(repo + "/" + rfilename + "@" + revision) and the
// commit's first 12 digits: "{saved}.{hash}.{revision[:12]}.part". A part
// never mixes the bytes of two commits.
std::string partial_file_name(const std::string& saved, const std::string& repo,
                              const std::optional<std::string>& revision, const std::string& rfilename);
// The repository path as a URL path: each segment percent-encoded; empty,
// "." and ".." segments refused.
std::optional<std::string> hub_url_path(std::string_view path);

// Downloads `file` (for a split model any of its parts: every part) of
// `repo` into models_dir, resuming partial files. The files come from the
// commit the listing names (else the "main" revision); a file whose listing
// gives a SHA-256 is checked against it before it takes its name; a partial
// file is locked while a download writes it, and a second download of it
// fails at once.
Result<void> download_hub_file(const std::string& repo, const std::string& file, const std::filesystem::path& models_dir,
                               SharedDownload& progress, const OutsideEndpoints& at = production_endpoints());

}  // namespace torvex
