// The q4 chunk workers built over plain 16-lane arrays (a baseline unit of
// the tests): the same text as the AVX-512 build, run on any processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host_attn/chunks.hpp"

namespace torvex::ha_test {

ChunkPartial attend_chunk_emulated(const HostAttnTask& task, std::span<const float> query,
                                   std::span<const std::uint64_t> positions, std::size_t start, std::size_t end,
                                   bool wide);
// The wide score kernel alone: fills `scores` (rows x nh x (end - start),
// preset to -inf by the caller) for the visible positions.
void wide_scores_emulated(const HostAttnTask& task, std::span<const float> query,
                          std::span<const std::uint64_t> positions, std::size_t start, std::size_t end, float* scores);

}  // namespace torvex::ha_test
