// Self-update from the project's release feed and the background check for
// a newer release. Only verified bytes are installed: the asset is fetched
// over https (redirects too) and must match the size and SHA-256 digest the
// release publishes for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http_client/http_client.hpp"
#include "outside/endpoints.hpp"

namespace torvex {

// This platform's executable in a release.
inline constexpr const char* kReleaseAssetName = "pelmorotorvex-linux-x86_64";

struct ReleaseAsset {
  std::string browser_download_url;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // lower-case hex, from the asset's "digest" ("sha256:...")
};

struct Release {
  std::string tag_name;
  std::optional<ReleaseAsset> asset;
};

// What an update works with; tests replace the endpoints, the executable,
// where lines go and the rename step.
struct UpdateContext {
  OutsideEndpoints at = production_endpoints();
  std::optional<std::filesystem::path> executable;  // none: the running one
  std::function<void(std::string_view)> say;        // none: a diagnostic line on standard error
  std::function<int(const char* from, const char* to)> rename;  // none: ::rename
};

HttpGetOptions update_agent(std::uint64_t limit_seconds, const OutsideEndpoints& at);
Result<Release> latest_release(std::uint64_t limit_seconds, const OutsideEndpoints& at = production_endpoints());
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
bool is_newer_release(std::string_view tag);
Result<std::filesystem::path> find_running_executable();
bool is_package_managed(const std::filesystem::path& path);
std::string update_notice(std::string_view tag);
// The path beside the executable with its extension replaced by `ext`.
std::filesystem::path sibling_with_extension(const std::filesystem::path& exe, std::string_view ext);

// The `update` command: reports or installs the newest release.
Result<void> run_update(bool check_only, const UpdateContext& ctx = {});

// Starts the background check unless TORVEX_NO_UPDATE_CHECK is exactly "1";
// returns at once. Whether a thread was started.
bool start_update_check(const OutsideEndpoints& at = production_endpoints());

}  // namespace torvex
