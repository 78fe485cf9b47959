// Mapped model bytes and the preload of mapped model files.
//
// Every mapped GGUF file is counted in one process-wide byte counter. When the
// machine has RAM to spare (or TORVEX_PRELOAD says so), a freshly parsed file
// is read ahead on a background thread: it starts one worker per pool thread
// (`set_pool_threads`, so --threads bounds it too), the workers claim 2 MiB
// pieces and read one byte per 128 KiB.
// The preload thread holds its own reference to the mapping, so dropping the
// file never unmaps pages a worker may still read; nobody joins the thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform.hpp"

namespace torvex {

// The process-wide count of the bytes of all mapped GGUF files.
std::uint64_t mapped_model_bytes();

// One file's share of mapped_model_bytes: added on construction, subtracted
// when the last owner lets go. Move-only.
class MappedBytesShare {
 public:
  MappedBytesShare() = default;
  explicit MappedBytesShare(std::uint64_t bytes);
  MappedBytesShare(MappedBytesShare&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  MappedBytesShare& operator=(MappedBytesShare&& other) noexcept;
  MappedBytesShare(const MappedBytesShare&) = delete;
  MappedBytesShare& operator=(const MappedBytesShare&) = delete;
  ~MappedBytesShare() { release(); }
  void release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// The RAM figure the preload decision uses, computed once per process: the
// total physical memory, or the available memory when that is known and
// smaller; none when the total is unknown.
std::optional<std::uint64_t> preload_ram_bytes();
// MemAvailable of /proc/meminfo in bytes, none when unreadable.
std::optional<std::uint64_t> available_ram_bytes();
// The MemAvailable figure of a /proc/meminfo text: the first line that reads
// "MemAvailable:", an unsigned decimal (optional "+") and "kB", times 1024.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo);

// True when mapped model files are to be read ahead.
bool preload_enabled();
// The decision itself: `env` is TORVEX_PRELOAD when set to valid UTF-8 text
// (on unless exactly "0"); otherwise on when the RAM figure is known and
// mapped + 4 GiB fits in it.
bool preload_decision(std::optional<std::string_view> env, std::optional<std::uint64_t> ram_bytes,
                      std::uint64_t mapped_bytes);

// Counts `map` in mapped_model_bytes and, when `allowed` and preload_enabled(),
// starts the preload thread for it. The returned share subtracts the bytes
// again when dropped.
MappedBytesShare start_preload(std::shared_ptr<const FileMapping> map, bool allowed);

// Number of preload threads whose workers have not all ended.
std::uint64_t preloads_in_flight();
// Number of preload threads started in this process (one per parsed file that
// was read ahead).
std::uint64_t preloads_started();

// The piece a worker walks for a claimed offset: [start, min(start + 2 MiB,
// length)); none when the offset is at or past the length.
struct PreloadClaim {
  std::uint64_t start = 0, end = 0;
};
std::optional<PreloadClaim> preload_claim(std::uint64_t claimed, std::uint64_t length);
inline constexpr std::uint64_t kPreloadClaimBytes = 2u << 20;
inline constexpr std::uint64_t kPreloadStrideBytes = 128u << 10;
// The offsets read within a claim: its start rounded down to 4 KiB, then every
// 128 KiB while below the claim's end. Calls touch(offset) for each.
template <class Touch>
void for_each_preload_touch(PreloadClaim claim, Touch&& touch) {
  for (std::uint64_t at = claim.start & ~std::uint64_t{4095}; at < claim.end; at += kPreloadStrideBytes) touch(at);
}

// True when the file lies on a network or user-space file system (not asked
// when TORVEX_PRELOAD is set; false when /proc/self/mountinfo is unreadable).
bool on_network_filesystem(const std::string& path);
// One /proc/self/mountinfo line: the mount point (fifth field, as written) and
// the file-system type (first word after " - ").
struct MountInfoLine {
  std::string mount_point;
  std::string fs_type;
};
std::optional<MountInfoLine> parse_mountinfo_line(std::string_view line);
// The type of the longest mount point that is a whole-component prefix of the
// absolute path (the later line among equals); none when no line matches.
std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view absolute_path);
// "9p", "nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "glusterfs" and "fuse.*".
bool is_network_fs_type(std::string_view fs_type);

}  // namespace torvex
