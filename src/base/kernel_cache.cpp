/*
 * Packs compiled kernel code behind a header that names its maker, and gives the code back only
 * when the header, length and checksum all match. Writing builds the whole entry in memory before
 * an atomic file write; reading loads the whole file and parses it with a cursor that shrinks from
 * the front. The reader must take the fields in the order the writer put them.
 */
#include "base/kernel_cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/platform.hpp"
#include "base/siphash.hpp"

namespace torvex {

namespace {

constexpr char kMagic[8] = {'T', 'O', 'R', 'V', 'E', 'X', 'K', 'C'};
constexpr std::uint32_t kVersion = 1;
// No compiled module comes near this; a larger length is a corrupt entry.
constexpr std::uint64_t kMaxCode = std::uint64_t{1} << 32;

// Appends the low `bytes` bytes of v, least significant first whatever the host's byte order:
// put(out, 1, 4) adds 01 00 00 00.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  put(out, text.size(), 4);
  out.insert(out.end(), text.begin(), text.end());
}

// Reads from the front of `bytes`; any read past the end clears `ok`.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  bool ok = true;

  // Failure sticks: after one short read every later take returns 0, so a caller can read several
  // fields and test ok once. A 0 alone does not mean failure.
  std::uint64_t take(int n) {
    if (!ok || bytes.size() < static_cast<std::size_t>(n)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(i)]) << (8 * i);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    return v;
  }
  bool text_is(const std::string& want) {
    const std::uint64_t len = take(4);
    // The lengths are compared first so that memcmp stays inside both buffers.
    if (!ok || len != want.size() || bytes.size() < len ||
        (len != 0 && std::memcmp(bytes.data(), want.data(), len) != 0)) {
      ok = false;
      return false;
    }
    bytes = bytes.subspan(len);
    return true;
  }
};

}  // namespace

std::vector<std::uint8_t> kernel_cache_entry(const KernelCacheTag& tag, std::span<const std::uint8_t> code) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put(out, kVersion, 4);
  put_text(out, tag.format);
  put_text(out, tag.compiler);
  put_text(out, tag.target);
  put(out, code.size(), 8);
  put(out, siphash13(code), 8);
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> kernel_cache_code(std::span<const std::uint8_t> entry,
                                                           const KernelCacheTag& tag) {
  if (entry.size() < sizeof kMagic || std::memcmp(entry.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  Cursor c{entry.subspan(sizeof kMagic)};
  if (c.take(4) != kVersion || !c.ok) return std::nullopt;
  if (!c.text_is(tag.format) || !c.text_is(tag.compiler) || !c.text_is(tag.target)) return std::nullopt;
  const std::uint64_t length = c.take(8);
  const std::uint64_t checksum = c.take(8);
  // Exactly `length` bytes must remain, so a cut entry and one with extra bytes at the end are
  // both misses. Empty code is a miss too.
  if (!c.ok || length == 0 || length > kMaxCode || c.bytes.size() != length) return std::nullopt;
  if (siphash13(c.bytes) != checksum) return std::nullopt;
  return std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end());
}

std::optional<std::vector<std::uint8_t>> read_kernel_cache_entry(const std::string& path, const KernelCacheTag& tag) {
  auto file = RegularFile::open(path);
  // The extra 4096 bytes leave room for the header. The test comes before the allocation, so an
  // oversized file is refused without reserving memory for it.
  if (!file || file->size() > kMaxCode + 4096) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size()));
  std::size_t have = 0;
  while (have < bytes.size()) {
    // pread may return fewer bytes than asked, hence the loop. A return of 0 means the file ended
    // before the size it reported, which counts as a miss.
    const ssize_t n = ::pread(file->fd(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return kernel_cache_code(bytes, tag);
}

Result<void> write_kernel_cache_entry(const std::string& path, const KernelCacheTag& tag,
                                      std::span<const std::uint8_t> code) {
  return write_file_atomic(path, kernel_cache_entry(tag, code));
}

}  // namespace torvex
