// Writing and reading a prompt-cache file of 256 MiB of blocks, against a
// plain sequential copy of the same bytes (one write of the whole buffer and
// a sync, then one read back). Counters: MB/s of block bytes; the file lives
// in the temporary folder, so the figures include its file system.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "saved_state/prompt_cache.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

constexpr std::size_t kBlock = std::size_t{16} << 20;
// The k loop in data() makes 2 x 4 = 8 blocks per part: k 0 to 3 become state blocks and 4 to 7 KV
// blocks.
constexpr int kBlocksPerList = 4;  // 2 parts x (4 state + 4 KV) x 16 MiB = 256 MiB

struct CacheData {
  fixture::TempDir dir;
  std::vector<PromptCacheEntry> entries;
  std::vector<std::uint8_t> flat;  // the same block bytes, joined
  // Taken from entry_size; all four benchmarks report their rate from this one figure, so their
  // MB/s compare directly.
  std::uint64_t bytes = 0;
};

// Built on the first call and shared by every benchmark until the process exits. Each benchmark
// calls it before its timed loop, so filling the blocks is never timed.
CacheData& data() {
  static std::unique_ptr<CacheData> d = [] {
    auto c = std::make_unique<CacheData>();
    PromptCacheEntry e;
    e.tokens.assign(1000, 7);
    std::uint8_t v = 1;
    for (int p = 0; p < 2; ++p) {
      CachePart part;
      for (int k = 0; k < 2 * kBlocksPerList; ++k) {
        std::vector<std::uint8_t> block(kBlock);
        // v wraps from 255 to 0 and carries on across blocks. As 16 MiB is a multiple of 256, each
        // block starts at 1 again and all sixteen hold the same bytes.
        for (auto& x : block) x = v++;
        (k < kBlocksPerList ? part.state_blocks : part.kv_blocks).push_back(std::move(block));
      }
      e.parts.push_back(std::move(part));
    }
    // The size and the flat copy must be taken before e is moved into entries below, which leaves
    // its parts unusable.
    c->bytes = entry_size(e);
    c->flat.reserve(c->bytes);
    for (const auto& part : e.parts) {
      for (const auto& b : part.state_blocks) c->flat.insert(c->flat.end(), b.begin(), b.end());
      for (const auto& b : part.kv_blocks) c->flat.insert(c->flat.end(), b.begin(), b.end());
    }
    c->entries.push_back(std::move(e));
    return c;
  }();
  return *d;
}

// kIsRate divides the total by the elapsed time, which UseRealTime makes wall time, so waiting on
// the disk counts. MB is 10^6 bytes: 268435456 bytes over 10 iterations in 2 s give about 1342
// MB/s.
void rate(benchmark::State& state, std::uint64_t bytes) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_CacheWrite(benchmark::State& state) {
  CacheData& d = data();
  const std::string path = d.dir.file("cache.bin");
  for (auto _ : state) {
    if (!write_prompt_cache_file(path, ModelIdentity{}, 1, d.entries)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  rate(state, d.bytes);
}
BENCHMARK(BM_CacheWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CacheRead(benchmark::State& state) {
  CacheData& d = data();
  const std::string path = d.dir.file("cache.bin");
  // Writes its own input, untimed, so this benchmark also works when a filter leaves BM_CacheWrite
  // out.
  if (!write_prompt_cache_file(path, ModelIdentity{}, 1, d.entries)) {
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    auto r = read_prompt_cache_file(path, {1, 4096, 2, ModelIdentity{}, ~std::uint64_t{0}, {}});
    if (!r) {
      state.SkipWithError("read failed");
      break;
    }
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(r->data());
  }
  rate(state, d.bytes);
}
BENCHMARK(BM_CacheRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainWrite(benchmark::State& state) {
  CacheData& d = data();
  const std::string path = d.dir.file("plain.bin");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t at = 0;
    // One write may take fewer bytes than asked, so the loop resumes at the offset reached. A
    // failed open skips it, and an error ends it with at short of the full size, which the check
    // below reports.
    while (fd >= 0 && at < d.flat.size()) {
      const ssize_t n = ::write(fd, d.flat.data() + at, d.flat.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (fd < 0 || at != d.flat.size() || ::fsync(fd) != 0 || ::close(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  rate(state, d.bytes);
}
BENCHMARK(BM_PlainWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainRead(benchmark::State& state) {
  CacheData& d = data();
  const std::string path = d.dir.file("plain.bin");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, d.flat.data(), d.flat.size()) != static_cast<ssize_t>(d.flat.size())) {
      state.SkipWithError("write failed");
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
  }
  // Nothing drops the page cache after the write above, so these reads may be served from memory.
  for (auto _ : state) {
    // A fresh buffer each time, as the cache reader makes its blocks.
    std::vector<std::uint8_t> out(d.flat.size());
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t at = 0;
    // read returns 0 at the end of the file, so a file that is too short ends the loop instead of
    // spinning.
    while (fd >= 0 && at < out.size()) {
      const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    // Also catches a failed open, where at stays 0. The descriptor is already closed by then, so
    // leaving the loop leaks nothing.
    if (at != out.size()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  rate(state, d.bytes);
}
BENCHMARK(BM_PlainRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
