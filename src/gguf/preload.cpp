/*
 * Counts the bytes of mapped model files and reads files ahead in the background when memory
 * allows. start_preload counts a mapping first, then asks the decision functions, which weigh the
 * process-wide count against a RAM figure, and detaches a thread whose workers share one atomic
 * cursor. The remaining functions parse Linux's mount table, so that callers can forbid read-ahead
 * on network file systems.
 */
#include "gguf/preload.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"

namespace torvex {

namespace {
// The sum of the bytes held by all live MappedBytesShare objects.
std::atomic<std::uint64_t> g_mapped_bytes{0};
std::atomic<std::uint64_t> g_preloads_in_flight{0};
std::atomic<std::uint64_t> g_preloads_started{0};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::uint64_t mapped_model_bytes() { return g_mapped_bytes.load(); }

MappedBytesShare::MappedBytesShare(std::uint64_t bytes) : bytes_(bytes) { g_mapped_bytes.fetch_add(bytes); }

MappedBytesShare& MappedBytesShare::operator=(MappedBytesShare&& other) noexcept {
  if (this != &other) {
    // The old share is given back before the new one is taken; zeroing the source keeps its
    // destructor from subtracting the same bytes again.
    release();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void MappedBytesShare::release() {
  if (bytes_ != 0) g_mapped_bytes.fetch_sub(bytes_);
  // Zero marks the share as given back, so a second call or the destructor subtracts nothing.
  bytes_ = 0;
}

// "MemAvailable:   2048 kB" gives 2048 * 1024 = 2097152. A matching line that is malformed or
// overflows is skipped and the search goes on.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const std::size_t nl = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, nl);
    meminfo = nl == std::string_view::npos ? std::string_view{} : meminfo.substr(nl + 1);
    constexpr std::string_view key = "MemAvailable:";
    if (!line.starts_with(key)) continue;
    std::string_view rest = trim(line.substr(key.size()));
    if (!rest.ends_with("kB")) continue;
    std::string_view number = trim(rest.substr(0, rest.size() - 2));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) continue;
    std::uint64_t kb = 0;
    bool ok = true;
    for (char c : number) {
      if (c < '0' || c > '9' || __builtin_mul_overflow(kb, 10u, &kb) ||
          __builtin_add_overflow(kb, static_cast<unsigned>(c - '0'), &kb)) {
        ok = false;
        break;
      }
    }
    std::uint64_t bytes = 0;
    if (!ok || __builtin_mul_overflow(kb, 1024u, &bytes)) continue;
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_ram_bytes() {
  auto text = read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo_available(*text);
}

std::optional<std::uint64_t> preload_ram_bytes() {
  // The figure stays fixed while mapped_model_bytes grows, so files opened one after another draw
  // on one budget.
  static const std::optional<std::uint64_t> figure = []() -> std::optional<std::uint64_t> {
    const std::uint64_t total = physical_ram_bytes();
    if (total == 0) return std::nullopt;
    const auto avail = available_ram_bytes();
    return avail && *avail < total ? *avail : total;
  }();
  return figure;
}

bool preload_decision(std::optional<std::string_view> env, std::optional<std::uint64_t> ram_bytes,
                      std::uint64_t mapped_bytes) {
  if (env) return *env != "0";
  constexpr std::uint64_t kHeadroom = std::uint64_t{1} << 32;
  // The first comparison keeps the subtraction from wrapping below zero. With 16 GiB of RAM,
  // read-ahead stays on up to 12 GiB mapped.
  return ram_bytes && *ram_bytes >= kHeadroom && mapped_bytes <= *ram_bytes - kHeadroom;
}

bool preload_enabled() {
  const std::optional<std::string> env = run_switch("TORVEX_PRELOAD");
  // A value that is not valid UTF-8 counts as unset. With a valid one the RAM arguments are
  // ignored, so placeholders are passed.
  if (env && utf8_valid(*env)) return preload_decision(std::string_view(*env), std::nullopt, 0);
  return preload_decision(std::nullopt, preload_ram_bytes(), mapped_model_bytes());
}

// A 5 MiB file yields the pieces 0-2, 2-4 and 4-5 MiB; a claim at 6 MiB gives none and ends that
// worker.
std::optional<PreloadClaim> preload_claim(std::uint64_t claimed, std::uint64_t length) {
  if (claimed >= length) return std::nullopt;
  return PreloadClaim{claimed, claimed + std::min(kPreloadClaimBytes, length - claimed)};
}

std::uint64_t preloads_in_flight() { return g_preloads_in_flight.load(); }
std::uint64_t preloads_started() { return g_preloads_started.load(); }

namespace {

void preload_worker(const FileMapping& map, std::atomic<std::uint64_t>& cursor) {
  // volatile makes the compiler keep reads whose result is discarded; the read is what brings the
  // page in.
  const volatile std::uint8_t* base = map.data();
  // fetch_add gives each worker a different piece without a lock. The cursor may run past the end,
  // which preload_claim answers with none.
  while (auto claim = preload_claim(cursor.fetch_add(kPreloadClaimBytes), map.size())) {
    for_each_preload_touch(*claim, [base](std::uint64_t at) { (void)base[at]; });
  }
}

// Runs on the preload thread: starts the workers, works as one of them, and
// waits for the rest. The mapping stays alive through `map` until the end.
void preload_mapping(std::shared_ptr<const FileMapping> map) {
  // Rounded up, so 5 MiB makes 3 claims and at most 3 workers: no thread is started without a
  // piece to take.
  const std::uint64_t claims = (map->size() + kPreloadClaimBytes - 1) / kPreloadClaimBytes;
  const std::uint64_t workers = std::min<std::uint64_t>(std::max<std::size_t>(1, pool_threads()), claims);
  std::atomic<std::uint64_t> cursor{0};
  std::vector<std::thread> extra;
  for (std::uint64_t i = 1; i < workers; ++i) {
    try {
      extra.emplace_back([&map, &cursor] { preload_worker(*map, cursor); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the ones running still walk the whole mapping
    }
  }
  preload_worker(*map, cursor);
  // The workers hold references to the local `map` and `cursor`, so they must end before this
  // function does.
  for (std::thread& t : extra) t.join();
  // Released before the count drops, so a thread no longer counted as in flight holds no mapping.
  map.reset();
  g_preloads_in_flight.fetch_sub(1);
}

}  // namespace

// `map` must not be null. The share is counted before preload_enabled looks, so the decision
// includes this file.
MappedBytesShare start_preload(std::shared_ptr<const FileMapping> map, bool allowed) {
  MappedBytesShare share(map->size());
  if (!allowed || map->size() == 0 || !preload_enabled()) return share;
  // Raised before the thread exists; otherwise its decrement could come first and wrap the
  // unsigned counter.
  g_preloads_in_flight.fetch_add(1);
  g_preloads_started.fetch_add(1);
  try {
    std::thread(preload_mapping, std::move(map)).detach();
  } catch (const std::system_error&) {
    g_preloads_in_flight.fetch_sub(1);  // no thread: the file is paged in on use
  }
  return share;
}

// ---- file-system type of a path ----

std::optional<MountInfoLine> parse_mountinfo_line(std::string_view line) {
  std::string_view fields = line;
  std::string_view mount_point;
  for (int i = 0; i < 5; ++i) {
    const std::size_t sp = fields.find(' ');
    if (i == 4) {
      mount_point = fields.substr(0, sp);
      break;
    }
    if (sp == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(sp + 1);
  }
  // The number of optional fields before the separator varies, so the type is found by searching
  // for " - " and not by field position.
  const std::size_t sep = line.find(" - ");
  if (sep == std::string_view::npos || mount_point.empty()) return std::nullopt;
  std::string_view after = line.substr(sep + 3);
  const std::string_view fs_type = after.substr(0, after.find(' '));
  return MountInfoLine{std::string(mount_point), std::string(fs_type)};
}

namespace {
// The non-empty '/'-separated components of a path.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    std::string_view c = p.substr(0, slash);
    if (!c.empty()) out.push_back(c);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}
}  // namespace

std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view absolute_path) {
  const std::vector<std::string_view> path = components(absolute_path);
  std::optional<std::string> best;
  std::size_t best_len = 0;
  while (!mountinfo.empty()) {
    const std::size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo = nl == std::string_view::npos ? std::string_view{} : mountinfo.substr(nl + 1);
    auto parsed = parse_mountinfo_line(line);
    if (!parsed || !parsed->mount_point.starts_with('/')) continue;
    const std::vector<std::string_view> mount = components(parsed->mount_point);
    // Comparing whole components keeps "/mnt/a" from matching "/mnt/ab". The root mount has no
    // components and so matches every path.
    if (mount.size() > path.size() || !std::equal(mount.begin(), mount.end(), path.begin())) continue;
    // >= lets a later mount on the same point replace the earlier one.
    if (!best || mount.size() >= best_len) {
      best = std::move(parsed->fs_type);
      best_len = mount.size();
    }
  }
  return best;
}

bool is_network_fs_type(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {"9p", "nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "glusterfs"};
  for (std::string_view n : kNetwork)
    if (t == n) return true;
  // The dot leaves out "fuseblk", the type of FUSE mounts on block devices.
  return t.starts_with("fuse.");
}

bool on_network_filesystem(const std::string& path) {
  // Answering false here leaves the decision to the variable alone, through preload_enabled.
  if (run_switch("TORVEX_PRELOAD")) return false;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return false;
  auto mountinfo = read_file("/proc/self/mountinfo");
  if (!mountinfo) return false;
  const auto type = mount_fs_type(*mountinfo, abs.string());
  return type && is_network_fs_type(*type);
}

}  // namespace torvex
