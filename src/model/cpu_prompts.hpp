// The CPU runner's pieces that its sequence interface shares with the
// runner's own calls (runner.cpp): the chat prefill with its kept prompts,
// the keeping of a sequence, one decode step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/runner.hpp"

namespace torvex {

// A chat prompt on the CPU: the sequence the state holds kept (see
// cpu_keep_sequence), the best kept sequence of the run's owner tag restored
// (or the live one cut back, or a fresh sequence), the rest read, the prompt
// kept and tracked as the slot's sequence. With recurrent state the system
// part (its first `sys` ids) is kept on its own as well when it is read.
// Returns the logits and the ids reused.
Result<std::pair<std::vector<float>, std::uint64_t>> cpu_prefill_chat(CpuRun& cpu, std::span<const std::uint32_t> ids,
                                                                      std::uint64_t sys);

// Keeps the sequence the state holds (its ids) under `owner_tag`: entries
// of that owner it extends go (but those of at most `spared` ids), it goes
// first, and the oldest go while the budget is exceeded.
// `points` are the sequence's earlier recurrent points to keep with it.
void cpu_keep_prompt(CpuRun& cpu, std::uint64_t owner_tag, std::span<const std::uint32_t> ids,
                     std::uint64_t spared = 0, std::vector<RecurrentPoint> points = {});

// Keeps the sequence the state holds (the slot's ids, a prompt with the
// steps after it) under the slot's owner tag, unless it is unknown or kept
// already as it stands; with recurrent state the part kept before (the
// prompt) stays kept too.
void cpu_keep_sequence(CpuRun& cpu);

// The state is about to hold a sequence the slot does not track (a plain
// prompt, one with images, a reset or a failed step): the slot's ids and the
// points of its steps go.
void cpu_forget_sequence(CpuRun& cpu);

// One decode step into `logits` (resized to the vocabulary); the token joins
// the slot's ids while they are the state's sequence; `summary` as
// forward_step_into's.
Result<void> cpu_step_into(CpuRun& cpu, std::uint32_t token, std::vector<float>& logits,
                           std::optional<RowSummary>* summary = nullptr);

}  // namespace torvex
