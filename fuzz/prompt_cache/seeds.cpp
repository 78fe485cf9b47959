// Writes the seed corpus of the prompt-cache fuzz target: files made by the
// project's own writer with the fingerprint, context and shard count the
// target reads against. Usage: fuzz_prompt_cache-seeds <folder>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "prompt_cache/expect.hpp"
#include "saved_state/prompt_cache.hpp"
#include "seed_writer.hpp"

using namespace torvex;

namespace {

// Builds an entry sized by its arguments: `state` is the byte length of each part's first state
// block, `kv` a byte count per token.
PromptCacheEntry entry(std::uint64_t tag, std::vector<std::uint32_t> tokens, std::size_t state, std::size_t kv) {
  PromptCacheEntry e;
  e.owner_tag = tag;
  e.tokens = std::move(tokens);
  // Two parts match shard_count in prompt_cache_expect(); the target aborts on an accepted entry
  // with any other number.
  for (int p = 0; p < 2; ++p) {
    CachePart part;
    part.ple_context = {tag, static_cast<std::uint64_t>(p)};
    part.state_blocks.push_back(std::vector<std::uint8_t>(state, static_cast<std::uint8_t>(p + 1)));
    if (p == 0) part.state_blocks.emplace_back();
    // Counts e.tokens because `tokens` has been moved from by now. Three tokens at kv 4 give 12
    // bytes.
    part.kv_blocks.push_back(std::vector<std::uint8_t>(kv * e.tokens.size(), 0x5a));
    e.parts.push_back(std::move(part));
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  const PromptCacheExpect want = seeds::prompt_cache_expect();
  // Token ids must stay below the expected vocab_size of 300, so 299 is the highest usable one.
  // The files hold no entry, one entry, and three that include zero-length blocks and the largest
  // 64-bit tag.
  const std::vector<std::vector<PromptCacheEntry>> files = {
      {},
      {entry(0, {1, 2, 3}, 16, 4)},
      {entry(7, {5}, 0, 0), entry(9, {1, 2, 3, 4, 5, 6, 7, 8}, 40, 8), entry(~0ull, {299, 0}, 4, 1)},
  };
  int n = 0;
  for (const auto& entries : files) {
    const std::string path = fmt::format("{}/seed-{}.bin", folder, n++);
    if (auto r = write_prompt_cache_file(path, want.identity, want.fingerprint, entries); !r) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().full().c_str());
      return 1;
    }
  }
  return 0;
}
