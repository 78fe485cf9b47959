/*
 * Wraps the Linux calls for mapping and reading files, large-page memory, processor and memory
 * figures, and crash-safe file writes. FileMapping::open and read_regular_file both go through
 * RegularFile::open, which turns away whatever is not a regular file. File mappings and large-page
 * rooms are given back through one helper that calls the process-wide hook first, so a hook hears
 * only of memory dropped after it was set. write_file_atomic creates a temporary file, fills it,
 * syncs it, renames it and syncs the folder, and that order is what keeps the old or the new
 * content whole.
 */
#include "base/platform.hpp"

#include <cpuid.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace torvex {

namespace {

std::atomic<UnmapHook> unmap_hook{nullptr};

void unmap(const std::uint8_t* data, std::size_t size) {
  // The hook is loaded once into a local, so a concurrent set_unmap_hook(nullptr) cannot fall
  // between the test and the call. It runs before munmap, while the bytes are still readable and
  // the addresses cannot yet be handed out again.
  if (const UnmapHook hook = unmap_hook.load()) hook(data, size);
  ::munmap(const_cast<std::uint8_t*>(data), size);
}

}  // namespace

void set_unmap_hook(UnmapHook hook) { unmap_hook.store(hook); }

FileMapping::~FileMapping() {
  if (data_ && size_ > 0) unmap(data_, size_);
}

LargePageRoom& LargePageRoom::operator=(LargePageRoom&& o) noexcept {
  // Without this test a self-move would unmap the room and then clear its own fields, losing the
  // memory.
  if (this != &o) {
    if (data_ != nullptr) unmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

LargePageRoom::~LargePageRoom() {
  if (data_ != nullptr) unmap(data_, size_);
}

Result<LargePageRoom> LargePageRoom::make(std::size_t bytes) {
  constexpr std::size_t kLarge = std::size_t{2} << 20;
  // Rounds up to whole 2 MiB pages, with zero counted as one byte: 0 gives 2 MiB and 3 MiB gives 4
  // MiB.
  const std::size_t size = (std::max<std::size_t>(bytes, 1) + kLarge - 1) / kLarge * kLarge;
  // Mapped one large page longer, then trimmed to a large page's boundary.
  void* p = ::mmap(nullptr, size + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(io_error(errno).context(fmt::format("map {} bytes", bytes)));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // For a 4 MiB room, 6 MiB are mapped. If they begin at 5 MiB, start is 6 MiB, the 1 MiB before
  // it is unmapped, and the tail of 5 + 2 - 6 = 1 MiB is unmapped from 10 MiB on.
  const std::uintptr_t start = (at + kLarge - 1) / kLarge * kLarge;
  if (start > at) ::munmap(p, start - at);
  if (const std::size_t tail = at + kLarge - start; tail > 0)
    ::munmap(reinterpret_cast<void*>(start + size), tail);
  // Only a request: a system without large pages leaves the room on small ones.
  (void)::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  LargePageRoom room;
  room.data_ = reinterpret_cast<std::uint8_t*>(start);
  room.size_ = size;
  return room;
}

void advise_large_pages(void* p, std::size_t bytes) {
  constexpr std::size_t kLarge = std::size_t{2} << 20;
  // Rounds down, so the request never reaches past the caller's array: of 5 MiB the first 4 MiB
  // are asked for, and below 2 MiB nothing is.
  if (bytes >= kLarge) (void)::madvise(p, bytes / kLarge * kLarge, MADV_HUGEPAGE);
}

void* large_page_alloc(std::size_t bytes) {
  constexpr std::size_t kLarge = std::size_t{2} << 20;
  // Exactly the bytes asked for, so that a sanitizer's guard zone starts where
  // the array ends.
  void* p = nullptr;
  // posix_memalign returns its error code instead of setting errno. The memory must go back
  // through free, as LargePageAllocator does.
  if (::posix_memalign(&p, kLarge, bytes) != 0) return nullptr;
  // Asked before any page is touched, so that the first touch takes a large one.
  advise_large_pages(p, bytes);
  return p;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RegularFile> RegularFile::open(const std::string& path) {
  // Opening does not wait (a FIFO without a writer) and takes no terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(errno).context(fmt::format("open {}", path)));
  // The record owns the descriptor from here, so every early return below closes it.
  RegularFile file(fd, 0);
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the checks hold for the very file that
  // is read later, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(io_error(errno).context(fmt::format("open {}", path)));
  if (S_ISDIR(st.st_mode)) return fail(io_error(EISDIR).context(fmt::format("open {}", path)));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context(fmt::format("open {}", path)));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Result<std::shared_ptr<const FileMapping>> FileMapping::open(const std::string& path) {
  const RegularFile file = TRY(RegularFile::open(path));
  std::shared_ptr<FileMapping> m(new FileMapping());
  m->path_ = path;
  m->size_ = static_cast<std::size_t>(file.size());
  // mmap refuses a length of zero, so an empty file succeeds with null data and size 0. The
  // mapping outlives the descriptor, which closes when this function returns.
  if (m->size_ > 0) {
    void* p = ::mmap(nullptr, m->size_, PROT_READ, MAP_SHARED, file.fd(), 0);
    if (p == MAP_FAILED) {
      m->size_ = 0;
      return fail(io_error(errno).context(fmt::format("open {}", path)));
    }
    m->data_ = static_cast<const std::uint8_t*>(p);
  }
  return std::shared_ptr<const FileMapping>(std::move(m));
}

std::uint64_t physical_ram_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> mem_available_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return std::nullopt;
  char line[256];
  std::optional<std::uint64_t> out;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    // The result counts converted numbers, so other lines give 0 and the loop goes on. A kernel
    // that reports no such line leaves the result empty.
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      out = static_cast<std::uint64_t>(kb) * 1024;
      break;
    }
  }
  std::fclose(f);
  return out;
}

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only processors this process may run on, which can be fewer than are
  // online; the online count is the fallback.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

namespace {
CpuFeatures detect_cpu_features() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = (c >> 27) & 1;
  const bool fma = (c >> 12) & 1;
  const bool f16c = (c >> 29) & 1;
  std::uint64_t xcr0 = 0;
  // xgetbv faults unless the OS has enabled it. When it is skipped, xcr0 stays 0 and every vector
  // feature below is reported as absent.
  if (osxsave) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  // A processor may have the instructions while the OS does not save their registers. Bits 1 and 2
  // cover the SSE and AVX state, and bits 5 to 7 add the AVX-512 state: xcr0 = 0x7 passes this
  // test but fails the next.
  const bool ymm_ok = (xcr0 & 0x6) == 0x6;
  const bool zmm_ok = (xcr0 & 0xe6) == 0xe6;
  unsigned b7 = 0, c7 = 0, d7 = 0, a7 = 0;
  __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7);
  f.avx2 = ymm_ok && ((b7 >> 5) & 1);
  f.fma = ymm_ok && fma;
  f.f16c = ymm_ok && f16c;
  // BMI2 works on general registers, so it needs no saved-state check.
  f.bmi2 = (b7 >> 8) & 1;
  f.avx512f = zmm_ok && ((b7 >> 16) & 1);
  f.avx512bw = f.avx512f && ((b7 >> 30) & 1);
  f.avx512vl = f.avx512f && ((b7 >> 31) & 1);
  f.avx512vbmi = f.avx512f && ((c7 >> 1) & 1);
  f.avx512vnni = f.avx512f && ((c7 >> 11) & 1);
  return f;
}
}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect_cpu_features();
  return f;
}

Result<std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(io_error(errno).context(fmt::format("read {}", path)));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means the end or an error, told apart by ferror below. A file of exactly 65536
    // bytes takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  const bool bad = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  int e = errno;
  std::fclose(f);
  if (bad) return fail(io_error(e).context(fmt::format("read {}", path)));
  return out;
}

Result<std::string> read_regular_file(const std::string& path) {
  const RegularFile file = TRY(RegularFile::open(path));
  std::string out;
  // The size is only a hint for the buffer: reading goes on until read returns 0, so a file that
  // has grown since it was opened is still read to its end.
  out.reserve(static_cast<std::size_t>(file.size()));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno).context(fmt::format("read {}", path)));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    // write may take fewer bytes than offered; the loop carries on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Creates the temporary file beside `path`; a name that is taken (by a
// stale temporary, a planted link, another writer) is passed over.
Result<std::pair<int, std::string>> create_temporary(const std::string& path, FileAccess access) {
  // The temporary stays in the target's folder because rename cannot cross file systems:
  // "a/b.json" gives folder "a/" and name "b.json", hence "a/.b.json.", 16 hex digits and ".tmp".
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  const mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  int e = EEXIST;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string tmp = fmt::format("{}.{}.{:08x}{:08x}.tmp", folder, name, rd(), rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    e = errno;
    // Only a taken name is worth another try, at most 64 in all; other errors would come back for
    // each name.
    if (e != EEXIST) return fail(io_error(e).context(fmt::format("create a temporary file for {}", path)));
  }
  return fail(io_error(e).context(fmt::format("create a temporary file for {}", path)));
}

}  // namespace

Result<void> create_private_folders(const std::string& folder) {
  if (folder.empty()) return {};
  // Each level from the top down; one that exists (or appears meanwhile)
  // is passed over.
  for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    // "/a/b/" yields "/a", "/a/b" and then "/a/b/", which is skipped for its trailing slash, as
    // are the empty levels of doubled slashes.
    const std::string level = at == std::string::npos ? folder : folder.substr(0, at);
    if (!level.empty() && level.back() != '/' && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(io_error(errno).context(fmt::format("create {}", folder)));
    if (at == std::string::npos) break;
  }
  // mkdir also reports EEXIST for a plain file of that name, so the last level is checked to be a
  // folder, or a link to one.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(io_error(errno).context(fmt::format("create {}", folder)));
  if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR).context(fmt::format("create {}", folder)));
  return {};
}

Result<void> write_file_atomic(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access) {
  return write_file_atomic(path, access, [bytes](int fd) { return write_all(fd, bytes); });
}

Result<void> write_file_atomic(const std::string& path, FileAccess access, const FileFiller& fill) {
  auto created = TRY(create_temporary(path, access));
  const int fd = created.first;
  const std::string tmp = std::move(created.second);
  auto fail_removing = [&](Error e, std::string what) {
    ::unlink(tmp.c_str());
    return fail(std::move(e).context(std::move(what)));
  };
  // The filler must leave the descriptor open, since it is synced and closed here afterwards.
  if (auto r = fill(fd); !r) {
    ::close(fd);
    return fail_removing(std::move(r).error(), fmt::format("write {}", path));
  }
  // The bytes reach the disk before the name does, so that a crash leaves
  // the old file or the new one, never an empty one under the new name.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail_removing(io_error(e), fmt::format("sync {}", path));
  }
  // Some file systems report a failed write only at close, so the rename waits for its result.
  if (::close(fd) != 0) return fail_removing(io_error(errno), fmt::format("write {}", path));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail_removing(io_error(errno), fmt::format("rename {} to {}", tmp, path));
  // Then the folder, which holds the rename.
  const std::size_t slash = path.rfind('/');
  // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new file is already in place, so an error means its survival of a crash is in
  // doubt, not that the old content remains.
  if (dir < 0) return fail(io_error(errno).context(fmt::format("sync the folder of {}", path)));
  const int rc = ::fsync(dir);
  const int e = errno;
  ::close(dir);
  // EINVAL: a file system that cannot sync folders; the rename stands.
  if (rc != 0 && e != EINVAL) return fail(io_error(e).context(fmt::format("sync the folder of {}", path)));
  return {};
}

// Must stay out of the header: the constant takes its value from the build of the code that
// includes it, and here that is this library.
bool address_sanitizer_build() { return kAddressSanitizer; }

}  // namespace torvex
