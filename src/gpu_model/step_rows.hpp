// The rows pass: one forward pass for the next token of up to four server
// slots, every row at its own slot's position against its own slot's
// key/value cache, recurrent state and rings; the weights are read once for
// all rows.
//
//   switch_slot(m, 2);  // the first row's slot is current
//   std::vector<StepRowResult> r = TRY(step_rows(m, std::array{StepRow{2, 17, false}, StepRow{0, 4, true}}));
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"

namespace torvex {

// Rows a rows pass takes at most.
inline constexpr std::uint64_t kMaxStepRows = 4;

struct StepRow {
  std::uint64_t slot = 0;
  std::uint32_t token = 0;
  bool logits = false;  // the row's logits wanted
};
struct StepRowResult {
  std::uint32_t token = 0;    // the arg-max of the row's logits
  std::vector<float> logits;  // n_vocab floats when asked for, else empty
};

// One pass over the rows (distinct slots below the count, every one with
// rotary offset 0, the current slot among them): the results in row order.
// Every row's slot advances by one only when the whole pass and its reads
// succeeded. Errors before anything runs: "step_rows: {} rows" (none, more
// than four, or a model with an MTP head), "context full ({} tokens; raise
// --ctx)".
Result<std::vector<StepRowResult>> step_rows(GpuModel& model, std::span<const StepRow> rows);

// A slot's live position and token list on a shard: the model's own for the
// current slot, else the slot's record.
std::uint64_t& slot_position(GpuModel& shard, std::uint64_t slot);
std::vector<std::uint32_t>& slot_tokens(GpuModel& shard, std::uint64_t slot);
// After a pass over the rows: each row's token appended to its slot's
// tokens, each row's slot one position further on every shard (a slot with
// j rows by j), and every shard's expert bookkeeping advanced by the rows.
Result<void> advance_rows(GpuModel& model, std::span<const StepRow> rows);

// The graph key of a rows pass: bit 63, the row count, each row's slot in
// its byte from bit 8, and bit 48 + i when row i stands at 2047 or later.
GraphKey row_graph_key(std::span<const std::pair<std::uint64_t, std::uint64_t>> rows);

}  // namespace torvex
