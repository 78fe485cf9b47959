// The GPU prefill's run splitter.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include "gpu_model/prefill_runs.hpp"

namespace torvex {
namespace {

// Runs coalesce_runs over a table of four-integer records and compares the start index, length and
// per-field step flags of each run it returns. Within a run a field either grows by one per record
// or stays constant.
TEST(PrefillRuns, CoalesceRuns) {
  using R = std::array<std::int32_t, 4>;
  // In the first case 5, 6, 7 form one run stepping in field 0; 9 breaks the step, so it starts a
  // run at index 3 with no steps. INT32_MAX followed by INT32_MIN must not count as a step of one.
  struct Case {
    std::vector<R> records;
    std::vector<RecordRun> want;
  } cases[] = {
      {{{5, 0, 0, 0}, {6, 0, 0, 0}, {7, 0, 0, 0}, {9, 0, 0, 0}},
       {{0, 3, {true, false, false, false}}, {3, 1, {false, false, false, false}}}},
      {{{4, 4, 4, 4}, {4, 4, 4, 4}}, {{0, 2, {false, false, false, false}}}},
      {{{1, 2, 3, 4}}, {{0, 1, {}}}},
      {{}, {}},
      {{{0, 10, 0, 0}, {1, 11, 0, 0}, {2, 12, 0, 0}, {3, 12, 0, 0}},
       {{0, 3, {true, true, false, false}}, {3, 1, {}}}},
      // The first pair fixes the pattern; a field that jumps by 2 must stay.
      {{{0, 0, 0, 0}, {1, 2, 0, 0}, {2, 2, 0, 0}}, {{0, 1, {true, false, false, false}}, {1, 2, {true, false, false, false}}}},
      {{{INT32_MAX, 0, 0, 0}, {INT32_MIN, 0, 0, 0}}, {{0, 1, {}}, {1, 1, {}}}},
  };
  for (const Case& c : cases) {
    auto runs = coalesce_runs(c.records);
    // Must stop the test on a mismatch, since the loop below indexes c.want by the size of runs.
    ASSERT_EQ(runs.size(), c.want.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].start, c.want[i].start);
      EXPECT_EQ(runs[i].length, c.want[i].length);
      EXPECT_EQ(runs[i].steps, c.want[i].steps);
    }
  }
}

}  // namespace
}  // namespace torvex
