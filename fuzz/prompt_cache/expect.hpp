// What the prompt-cache fuzz target and its seeds agree on: the model's
// identity and fingerprint, the context length, the shard count, the
// vocabulary and the float blocks a file is read against.
#pragma once

#include "saved_state/prompt_cache.hpp"

namespace torvex::seeds {

inline PromptCacheExpect prompt_cache_expect() {
  PromptCacheExpect e;
  e.fingerprint = 0x1122334455667788ull;
  e.context_length = 64;
  e.shard_count = 2;
  e.identity = {"qwen35", "Seed", 4, 64, 300, 0x1111, 0x2222};
  e.vocab_size = 300;
  e.floats = {{1, false}, {0, true}};
  return e;
}

}  // namespace torvex::seeds
