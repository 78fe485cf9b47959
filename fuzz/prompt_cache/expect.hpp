// What the prompt-cache fuzz target and its seeds agree on: the fingerprint,
// the context length and the shard count a file is read against.
#pragma once

#include "model/prompt_cache.hpp"

namespace torvex::seeds {

inline constexpr PromptCacheExpect kPromptCacheExpect{0x1122334455667788ull, 64, 2};

}  // namespace torvex::seeds
