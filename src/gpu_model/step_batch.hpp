// The batched decode of many server slots: the token rows of many slots run
// as one chunk through the machinery of the chunked prefill (one launch per
// operation for all rows; attention, key/value stores and recurrent state
// per row against the row's own slot), and the prefill of several slots'
// prompts in shared batched passes. Both need the batched-row buffers every
// shard gets at load when it has prefill buffers, at least five slots and
// layers the batched passes take.
//
//   switch_slot(m, 3);
//   auto r = TRY(step_batch(m, rows, true));        // one answer per row
//   auto p = TRY(prefill_slots(m, prompts, between));  // one result per prompt
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/step_rows.hpp"

namespace torvex {

// The most rows and answers of a step_batch over the chain (the first
// shard's), or 0 when some shard has no batched-row buffers.
std::uint64_t batch_capacity(const GpuModel& model);

// One pass over the rows: row k stands at its slot's position plus the rows
// of the same slot before it (a slot's rows consecutive). The answers are
// every row with `answer_all`, else the rows asking for logits; one result
// per answer, in row order. Positions advance only when everything
// succeeded (a slot with j rows by j). Errors: "step_batch: dense Hadamard
// needs recurrent layers", "step_batch: {} rows, {} answers" (more rows or
// answers than the buffers take, or a current slot with a rotary offset),
// "context full ({} tokens; raise --ctx)", "step_batch: {} rows at {}
// splits", "step_batch: this model decodes with step_rows"; key/value
// caches grown for the rows before a failure stay grown.
Result<std::vector<StepRowResult>> step_batch(GpuModel& model, std::span<const StepRow> rows, bool answer_all);

// One prompt of prefill_slots: its tokens, the slot that receives it, the
// conversation's owner tag, and the lengths of its system prefix (stashed)
// and of its reusable prefix (kept as the device snapshot); sys <= keep < n.
struct SlotPrompt {
  std::vector<std::uint32_t> tokens;
  std::uint64_t slot = 0;
  std::uint64_t tag = 0;
  std::uint64_t sys = 0;
  std::uint64_t keep = 0;
};
// The logits of a prompt's last token and the prompt tokens it reused.
struct PromptResult {
  std::vector<float> logits;
  std::uint64_t reused = 0;
};

// Prefills every prompt into its slot: each first takes the longest prefix
// the model holds for it (restore_best_prefix), then the rest of all
// prompts run as rows of shared step_batch passes in three phases (up to
// sys, stashed; up to keep, snapshotted; the rest), `between` before every
// pass but the first. On any failure every named slot is reset to an empty
// sequence. Errors of its own: "prefill_slots: {} prompts, {} at most",
// "prefill_slots: sys {}, keep {} of {} tokens", "prefill_slots: slot {} at
// {} after phase {}, not {}".
Result<std::vector<PromptResult>> prefill_slots(GpuModel& model, std::span<const SlotPrompt> prompts,
                                                const BetweenChunks& between);

}  // namespace torvex
