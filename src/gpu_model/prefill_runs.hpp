// The GPU prefill's run splitter: per-token records cut into runs that one
// launch can cover.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace torvex {

// A run of records whose fields step by 1 or stay constant.
struct RecordRun {
  std::size_t start = 0;
  std::size_t length = 0;
  std::array<bool, 4> steps{};
};
// Splits per-token records of four integers into runs; the pattern of a run
// is fixed by its first pair of records.
std::vector<RecordRun> coalesce_runs(std::span<const std::array<std::int32_t, 4>> records);

}  // namespace torvex
