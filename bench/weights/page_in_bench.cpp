// Page-in bandwidth: a 256 MiB file, mapped read-only, is dropped from the
// page cache before every iteration (posix_fadvise on this file only) and
// then brought back in
// - by the page-in thread: the whole file as 4 MiB ranges handed over with
//   prefetch_ranges, waited for by closing the channel (the walk reads one
//   byte every 128 KiB and leaves the rest to the system's read-ahead);
// - by the read loop: the calling thread reads one byte of every 4 KiB page.
// Bytes per second of each. The file lives in the temporary folder; where
// that is a memory file system both figures measure page mapping, not the
// disk. The machine is shared: read the figures with the load average
// printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "weights/residency.hpp"
#include "common/load_main.hpp"

namespace {

using namespace torvex;

constexpr std::size_t kBytes = std::size_t{256} << 20;
constexpr std::size_t kRange = std::size_t{4} << 20;

struct MappedFile {
  std::string path;
  int fd = -1;
  const std::uint8_t* data = nullptr;

  MappedFile() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvex-page-in-bench-XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0) return;
    std::vector<std::uint8_t> block(std::size_t{1} << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::size_t at = 0; at < kBytes; at += block.size())
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return;
    fsync(fd);
    void* p = mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) data = static_cast<const std::uint8_t*>(p);
  }
  ~MappedFile() {
    if (data) munmap(const_cast<std::uint8_t*>(data), kBytes);
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  // The file's pages out of this mapping and out of the page cache.
  void drop() const {
    madvise(const_cast<std::uint8_t*>(data), kBytes, MADV_DONTNEED);
    posix_fadvise(fd, 0, static_cast<off_t>(kBytes), POSIX_FADV_DONTNEED);
  }
};

MappedFile& file() {
  static MappedFile f;
  return f;
}

// The file, or none with the benchmark skipped.
MappedFile* ready_file(benchmark::State& state) {
  MappedFile& f = file();
  if (f.data) return &f;
  state.SkipWithError("cannot write or map the file");
  return nullptr;
}

void BM_PageInThread(benchmark::State& state) {
  MappedFile* fp = ready_file(state);
  if (!fp) return;
  MappedFile& f = *fp;
  for (auto _ : state) {
    state.PauseTiming();
    f.drop();
    auto sender = start_page_in_thread();
    if (!sender) {
      state.SkipWithError("cannot start the page-in thread");
      return;
    }
    std::optional<PageInSender> s(std::move(*sender));
    std::vector<ByteRange> ranges;
    for (std::size_t at = 0; at < kBytes; at += kRange) ranges.push_back({f.data + at, kRange});
    state.ResumeTiming();
    prefetch_ranges(s, std::move(ranges));
    s->close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PageInThread)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadLoop(benchmark::State& state) {
  MappedFile* fp = ready_file(state);
  if (!fp) return;
  MappedFile& f = *fp;
  for (auto _ : state) {
    state.PauseTiming();
    f.drop();
    state.ResumeTiming();
    unsigned sum = 0;
    for (std::size_t at = 0; at < kBytes; at += 4096) sum += *static_cast<const volatile std::uint8_t*>(f.data + at);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ReadLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_with_load(argc, argv); }
