// Feeds arbitrary bytes to the prompt-cache reader. Reading may fail, but it
// must never crash, read outside the file or reserve memory the file does not
// back; entries that read must hold what the reader promises.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <fmt/core.h>

#include "prompt_cache/expect.hpp"
#include "saved_state/prompt_cache.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz-prompt-cache", 0);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  static const PromptCacheExpect want = seeds::prompt_cache_expect();
  auto entries = read_prompt_cache_file(fmt::format("/proc/self/fd/{}", fd), want);
  if (!entries) return 0;
  std::uint64_t bytes = 0;
  for (const PromptCacheEntry& e : *entries) {
    if (e.tokens.empty() || e.tokens.size() > want.context_length || e.parts.size() != want.shard_count) std::abort();
    for (std::uint32_t t : e.tokens)
      if (t >= want.vocab_size) std::abort();
    bytes += entry_size(e) + 4 * e.tokens.size();
  }
  // Everything read came from the file.
  if (bytes > size) std::abort();
  return 0;
}
