/*
 * Looks up the newest GitHub release, compares its tag with the running version and can replace
 * the executable on disk. run_update turns down what it cannot install, streams the asset into a
 * ".new" sibling while hashing it, and swaps the files with two renames once size and digest
 * match, which leaves the old binary as ".old". start_update_check uses the same feed and
 * comparison on a detached thread, but just logs a notice.
 */
#include "outside/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "outside/sha256.hpp"
#include "process/process.hpp"
#include "term/cli.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFeedPath = "/repos/Kestrevane/PelmoroTorvex/releases/latest";

// Accepts exactly 71 characters: the 7 of "sha256:" and 64 hexadecimal digits. Digits are lowered
// because run_update compares them with the lower-case text of Sha256::hex. Anything else gives
// none, and run_update then refuses to install.
std::optional<std::string> sha256_of_digest(const OrderedJson& digest) {
  const std::string* s = digest.as_string();
  if (!s || !s->starts_with("sha256:") || s->size() != 7 + 64) return std::nullopt;
  std::string hex = s->substr(7);
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return hex;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void say_line(const UpdateContext& ctx, const std::string& text) {
  if (ctx.say) ctx.say(text);
  else log_line(text);
}

}  // namespace

HttpGetOptions update_agent(std::uint64_t limit_seconds, const OutsideEndpoints& at) {
  HttpGetOptions o;
  o.user_agent = "pelmorotorvex-update";
  o.connect_timeout_ms = 15'000;
  o.read_timeout_ms = 60'000;
  o.head_timeout_ms = 60'000;
  // The clamp keeps the product within 32 bits: 4,000,000 s gives 4,000,000,000 ms, below the
  // maximum of 4,294,967,295.
  o.total_timeout_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit_seconds, 4'000'000) * 1000);
  o.max_redirects = 10;
  o.redirect_protocols = "https";
  o.fail_on_status = true;
  o.ca_file = at.ca_file;
  o.proxy = proxy_for_url(at.release_api);
  return o;
}

Result<Release> latest_release(std::uint64_t limit_seconds, const OutsideEndpoints& at) {
  HttpGetOptions o = update_agent(limit_seconds, at);
  o.headers.push_back("Accept: application/vnd.github+json");
  o.body_limit = 10u << 20;
  auto r = http_request(at.release_api + kFeedPath, o);
  if (!r) {
    if (r.error().in_body) return fail(std::move(r.error().error));
    return fail(std::move(r.error().error).context("ask GitHub for the latest release"));
  }
  const OrderedJson feed = TRY(json_parse_bytes(r->body));
  const OrderedJson& tag = json_get(feed, "tag_name");
  if (!feed.is_object() || !tag.is_string()) return fail("the release has no tag");
  Release release{*tag.as_string(), std::nullopt};
  if (const auto* assets = json_get(feed, "assets").as_array()) {
    for (const auto& a : *assets) {
      const OrderedJson& name = json_get(a, "name");
      if (!a.is_object() || !name.is_string() || *name.as_string() != kReleaseAssetName) continue;
      const OrderedJson& url = json_get(a, "browser_download_url");
      const JsonNumber* size = json_get(a, "size").as_number();
      // The first entry with the right name ends the search, so an unusable url or size leaves
      // asset empty. A malformed digest still gives an asset, with sha256 empty.
      if (url.is_string() && size && size->kind == JsonNumber::Kind::Unsigned)
        release.asset = ReleaseAsset{*url.as_string(), size->u, sha256_of_digest(json_get(a, "digest"))};
      break;
    }
  }
  return release;
}

// Turns "v1.12.3" into {1, 12, 3}, so 1.12 ranks above 1.9, unlike in a text comparison. An empty
// part ("1..2", "1."), a character that is not a digit, as in "0-rc1", or a part beyond 64 bits
// gives none.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently to a small number.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// A tag that does not parse counts as not newer, so "1.2.0-rc1" is not offered.
bool is_newer_release(std::string_view tag) {
  const auto theirs = parse_version(tag);
  const auto ours = parse_version(kProgramVersion);
  return theirs && ours && *theirs > *ours;  // lexicographic; a longer list with an equal start is greater
}

Result<fs::path> find_running_executable() {
  auto path = current_executable_path();
  if (!path) return fail(std::move(path).error().context("find the running binary"));
  std::error_code ec;
  // Resolving links lets the package check see the real location and makes the renames replace the
  // file itself instead of a link. If that fails, the unresolved path is used.
  fs::path canonical = fs::canonical(*path, ec);
  return ec ? fs::path(*path) : canonical;
}

// Goes by location alone, on a lower-cased copy with forward slashes: "C:\Scoop\Apps\x" becomes
// "c:/scoop/apps/x" and matches.
bool is_package_managed(const fs::path& path) {
  std::string text = utf8_sanitize(path.string());
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.starts_with("/usr/") || text.starts_with("/opt/") || text.find("/winget/packages/") != std::string::npos ||
         text.find("/scoop/apps/") != std::string::npos;
}

std::string update_notice(std::string_view tag) {
  auto exe = find_running_executable();
  const char* hint = exe && is_package_managed(*exe) ? "update it with your package manager"
                                                     : "run `pelmorotorvex update` to install it";
  return fmt::format("PelmoroTorvex {} is out (this is {}): {}", tag, kProgramVersion, hint);
}

// replace_extension supplies the dot: both "/a/tool" and "/a/tool.bin" give "/a/tool.old" for
// "old".
fs::path sibling_with_extension(const fs::path& exe, std::string_view ext) {
  fs::path p = exe;
  p.replace_extension(ext);
  return p;
}

Result<void> run_update(bool check_only, const UpdateContext& ctx) {
  const Release release = TRY(latest_release(60, ctx.at));
  if (!is_newer_release(release.tag_name)) {
    say_line(ctx, fmt::format("PelmoroTorvex {} is the newest release", kProgramVersion));
    return {};
  }
  if (check_only) {
    say_line(ctx, update_notice(release.tag_name));
    return {};
  }
  const fs::path exe = ctx.executable ? *ctx.executable : TRY(find_running_executable());
  if (is_package_managed(exe))
    return fail("{} was installed by a package manager (on Arch: the AUR package pelmorotorvex-bin); update it with "
                "that, so the package manager knows the new version",
                exe.string());
  if (!release.asset)
    return fail("release {} has no binary for this platform; build it from source or see {}", release.tag_name,
                ctx.at.releases_page);
  const ReleaseAsset& asset = *release.asset;
  if (!asset.sha256)
    return fail("release {} publishes no checksum for {}; nothing was changed", release.tag_name, kReleaseAssetName);
  if (!asset.browser_download_url.starts_with("https://"))
    return fail("release {} offers {} over plain http; nothing was changed", release.tag_name, kReleaseAssetName);

  // A successful update leaves its ".old" file behind; the unlink below removes it when the next
  // update gets this far.
  const fs::path old_path = sibling_with_extension(exe, "old");
  const fs::path new_path = sibling_with_extension(exe, "new");
  ::unlink(old_path.c_str());
  say_line(ctx, fmt::format("downloading PelmoroTorvex {} ({:.1f} MB)", release.tag_name,
                            static_cast<double>(asset.size) / 1e6));

  struct stat exe_stat{};
  // The new file takes over these permission bits, or 0755 if they cannot be read. They are set
  // after verification; until then the file is 0600 and not executable.
  const mode_t mode = ::stat(exe.c_str(), &exe_stat) == 0 ? (exe_stat.st_mode & 07777) : 0755;
  // A stale ".new" (or anything planted there) is removed, and the new file
  // is created exclusively, never through a link.
  if (::unlink(new_path.c_str()) != 0 && errno != ENOENT)
    return fail(io_error(errno).context(fmt::format("write {} (is the folder writable?)", new_path.string())));
  Fd out;
  out.fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) return fail(io_error(errno).context(fmt::format("write {} (is the folder writable?)", new_path.string())));
  // Setting fd to -1 after the close keeps the destructor of out from closing the same number a
  // second time.
  auto discard = [&] {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(new_path.c_str());
  };

  HttpGetOptions o = update_agent(1800, ctx.at);
  Sha256 sha;
  std::uint64_t received = 0;
  std::optional<Error> write_error;
  // Hashes and writes the same bytes in one pass. With a size of 100 and 90 received, a 50-byte
  // piece is cut to 11, so received becomes 101 and the callback returns false.
  o.on_body = [&](std::span<const std::uint8_t> bytes) {
    // One byte past the published size is enough to know it is wrong.
    if (received + bytes.size() > asset.size) bytes = bytes.first(static_cast<std::size_t>(asset.size + 1 - received));
    sha.add(bytes);
    if (Result<void> w = write_all_fd(out.fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !w) {
      write_error = std::move(w).error();
      return false;
    }
    received += bytes.size();
    return received <= asset.size;
  };
  auto r = http_request(asset.browser_download_url, o);
  // Looked at before r, so a local cause such as a full disk is reported whatever the request
  // returned.
  if (write_error) {
    discard();
    return fail(std::move(*write_error));
  }
  if (!r) {
    discard();
    if (r.error().in_body) return fail(std::move(r.error().error).context("download"));
    return fail(std::move(r.error().error).context(fmt::format("download {}", asset.browser_download_url)));
  }
  if (received != asset.size) {
    discard();
    return fail("received {} of {} bytes; nothing was changed", received, asset.size);
  }
  if (sha.hex() != *asset.sha256) {
    discard();
    return fail("the download of {} does not match its published checksum; nothing was changed", kReleaseAssetName);
  }
  // Flushes the contents before the renames, so that a crash does not leave the final name on
  // unwritten data. errno is saved because the calls in discard may overwrite it.
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) {
    const int e = errno;
    discard();
    return fail(io_error(e).context(fmt::format("write {} (is the folder writable?)", new_path.string())));
  }
  ::close(out.fd);
  out.fd = -1;

  auto rename_file = [&](const fs::path& from, const fs::path& to) {
    return ctx.rename ? ctx.rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  };
  // A running program can be renamed: the process keeps its file and just the name moves. If this
  // fails, exe is still in place.
  if (rename_file(exe, old_path) != 0) {
    const int e = errno;
    ::unlink(new_path.c_str());
    return fail(io_error(e).context(fmt::format("move {} aside", exe.string())));
  }
  // Between the two renames nothing exists at exe, so on failure the old binary is moved back,
  // with errno saved first.
  if (rename_file(new_path, exe) != 0) {
    const int e = errno;
    (void)rename_file(old_path, exe);
    return fail(io_error(e).context(fmt::format("put the new binary at {}", exe.string())));
  }
  // Flushing the directory makes the renames durable, as a best effort. A bare file name has an
  // empty parent, hence ".".
  if (Fd dir{::open(exe.parent_path().empty() ? "." : exe.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      dir.fd >= 0)
    ::fsync(dir.fd);
  struct stat after{};
  if (::stat(exe.c_str(), &after) != 0) return fail("{} is missing after the update", exe.string());
  say_line(ctx, fmt::format("updated {} -> {}: {}", kProgramVersion, release.tag_name, exe.string()));
  return {};
}

bool start_update_check(const OutsideEndpoints& at) {
  if (run_switch("TORVEX_NO_UPDATE_CHECK") == "1") return false;
  try {
    // Captures at by value because the detached thread can outlive the caller's object. A failed
    // request ends the thread silently, and so does a release without an asset for this platform.
    std::thread([at] {
      auto release = latest_release(5, at);
      if (!release || !release->asset || !is_newer_release(release->tag_name)) return;
      log_line(update_notice(release->tag_name));
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread: no check
  }
  return true;
}

}  // namespace torvex
