// Thin platform layer: read-only file mappings, memory and processor figures,
// CPU feature detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace torvex {

// A regular file opened for reading: its descriptor, closed with the record,
// and its size.
class RegularFile {
 public:
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

  // Opens `path` for reading without waiting on it (a FIFO without a
  // writer) and without taking a terminal; a folder, FIFO, device or socket
  // is refused. Errors: "open {path}" with the OS error, or "not a regular
  // file", as cause.
  static Result<RegularFile> open(const std::string& path);

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Called with a mapping's bytes (a file mapping or a large-page room) just
// before they are unmapped, from the thread that drops the last holder: a
// cache keyed by host addresses forgets what it holds of them, since the
// next mapping may take the same addresses. One hook per process; null for
// none.
using UnmapHook = void (*)(const std::uint8_t* data, std::size_t size);
void set_unmap_hook(UnmapHook hook);

// A read-only mapping of a whole file. Shared ownership: the pages stay
// mapped while any holder (an engine, a preload thread) keeps a pointer.
class FileMapping {
 public:
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  const std::string& path() const { return path_; }

  // Maps the regular file `path` read-only; a FIFO, device or socket is
  // refused without waiting on it. Errors: "open {path}" with the OS error,
  // or "not a regular file", as cause.
  static Result<std::shared_ptr<const FileMapping>> open(const std::string& path);

 private:
  FileMapping() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::string path_;
};

// Whether this build runs under AddressSanitizer. Its heap arrays have guard
// zones that report a read past their end; memory of a room of our own has
// none, so such builds keep their large arrays on the heap.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
// The same for the code a caller links: the libraries' own answer, for code
// built apart from them (the sanitizer tree links test code built without
// the sanitizer against sanitized libraries).
bool address_sanitizer_build();

// Anonymous memory for large arrays read end to end many times (weights,
// attention caches), placed on 2 MiB boundaries with the system asked to back
// it with large pages: each page then maps 512 times the bytes, so a pass
// over the array misses the address translation cache far less often and
// the processor's prefetch, which stops at a page's end, runs on. The pages
// come zeroed on first touch; what is never touched takes no memory. Given
// back with the record.
class LargePageRoom {
 public:
  LargePageRoom() = default;
  LargePageRoom(const LargePageRoom&) = delete;
  LargePageRoom& operator=(const LargePageRoom&) = delete;
  LargePageRoom(LargePageRoom&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  LargePageRoom& operator=(LargePageRoom&& o) noexcept;
  ~LargePageRoom();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Room for `bytes` bytes (rounded up to whole large pages; at least one).
  // Errors: "map {bytes} bytes" with the OS error as cause.
  static Result<LargePageRoom> make(std::size_t bytes);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whole large pages of [p, p + bytes) asked for, p on a large page's
// boundary; only a request (a system without them keeps small pages).
void advise_large_pages(void* p, std::size_t bytes);
void* large_page_alloc(std::size_t bytes);  // nullptr when out of memory

// A vector's allocator that puts arrays of a large page or more on large
// pages (LargePageRoom's reasons), smaller ones where operator new puts them.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr std::size_t kLarge = std::size_t{2} << 20;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLarge) return std::allocator<T>().allocate(n);
    void* p = large_page_alloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kLarge)
      std::allocator<T>().deallocate(p, n);
    else
      std::free(p);
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

// Total physical memory in bytes (0 when unknown).
std::uint64_t physical_ram_bytes();
// MemAvailable from /proc/meminfo in bytes, none when unreadable.
std::optional<std::uint64_t> mem_available_bytes();
// Number of logical processors available to this process (at least 1).
unsigned processor_count();

struct CpuFeatures {
  bool avx2 = false, fma = false, bmi2 = false, f16c = false;
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512vbmi = false, avx512vnni = false;
};
// Detected once per process (CPUID plus the OS's saved-state mask).
const CpuFeatures& cpu_features();

// Reads a whole file into a string. Errors: "read {path}" with the OS error.
Result<std::string> read_file(const std::string& path);
// Reads a whole regular file into a string, for files of state, settings and
// keys: a FIFO, device, socket or folder is refused without waiting on it.
// Errors: "open {path}" with the OS error or "not a regular file", or "read
// {path}" with the OS error.
Result<std::string> read_regular_file(const std::string& path);
// Who may read a file the program writes: `Shared` files get 0644 (less the
// umask), `Private` ones 0600 (conversation state: prompt caches, slot
// files, lookup caches).
enum class FileAccess : std::uint8_t { Shared, Private };

// Creates `folder` and the folders above it that are missing, each readable
// by the user only (0700): for folders that hold a key's data (usage
// records, prompt caches, slot files). Folders already there are left as
// they are. Errors: "create {folder}" with the OS error.
Result<void> create_private_folders(const std::string& folder);

// Fills the open temporary file of write_file_atomic; an error removes it.
using FileFiller = std::function<Result<void>(int fd)>;

// Writes `path` through a fresh temporary name in the same folder
// (".{name}.{random}.tmp", created exclusively and never through a link, so
// a file or link already there, such as a stale temporary of a crash, is
// left alone) and a rename, so readers never see a partial file: the
// temporary file is synced before the rename and the folder after it, so a
// crash or power loss leaves the old file or the new one. Errors name the
// step and the path ("sync {path}", "write {path}", ...); a failed write
// removes its temporary file.
Result<void> write_file_atomic(const std::string& path, std::span<const std::uint8_t> bytes,
                               FileAccess access = FileAccess::Shared);
Result<void> write_file_atomic(const std::string& path, FileAccess access, const FileFiller& fill);

}  // namespace torvex
