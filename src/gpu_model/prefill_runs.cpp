/*
 * Walks the records once, extending each run greedily while the fields match the first record plus
 * their steps, so the runs cover the records in order without overlap.
 */
#include "gpu_model/prefill_runs.hpp"

namespace torvex {

std::vector<RecordRun> coalesce_runs(std::span<const std::array<std::int32_t, 4>> records) {
  std::vector<RecordRun> runs;
  std::size_t i = 0;
  while (i < records.size()) {
    RecordRun run{i, 1, {}};
    // A field reading 10, 11, 12, 20 steps and gives a run of 3; the 64-bit difference cannot
    // overflow.
    if (i + 1 < records.size())
      for (int k = 0; k < 4; ++k)
        run.steps[k] = static_cast<std::int64_t>(records[i + 1][k]) - records[i][k] == 1;
    while (i + run.length < records.size()) {
      const std::size_t j = run.length;
      bool fits = true;
      for (int k = 0; k < 4 && fits; ++k) {
        const std::int64_t want = static_cast<std::int64_t>(records[i][k]) + (run.steps[k] ? static_cast<std::int64_t>(j) : 0);
        fits = records[i + j][k] == want;
      }
      if (!fits) break;
      ++run.length;
    }
    runs.push_back(run);
    i += run.length;
  }
  return runs;
}

}  // namespace torvex
