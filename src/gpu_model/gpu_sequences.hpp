// The GPU model's slots behind the sequence interface of slot/sequences.hpp:
// the engine thread's prefills, steps, releases and slot actions on a
// GpuModel chain with one or more slots.
//
// A prefill goes to the free slot with the longest kept prefix of the same
// owner (its cached tokens, at most `keep` of them, beginning the prompt),
// then the oldest released, then the highest index; it reads what that
// prefix does not give through the GPU prefill (in chunks, or through the
// decode step in pieces of 16 ids), with the between-chunks callback and the
// cancel check between two chunks or pieces. A step runs the pairs of
// several slots in rows passes of up to four slots, or, on a model with the
// batched decode and at least batch_min pairs, in passes of its batched
// capacity (a slot with a rotary offset, or every slot of a model with an
// MTP head, alone) and answers the greedy pick.
#pragma once

#include <memory>

#include "gpu_model/gpu_model.hpp"
#include "slot/sequences.hpp"

namespace torvex {

// The interface over the chain (which must outlive it).
std::unique_ptr<SequenceEngine> gpu_sequences(GpuModel& model);

// How many leading ids of `ids` a slot's cached sequence gives: its common
// prefix with the prompt, at least one id left to read; with `whole_only`
// all of the cached sequence or nothing.
std::uint64_t reusable_prefix(std::span<const std::uint32_t> cached, std::span<const std::uint32_t> ids,
                              bool whole_only);

}  // namespace torvex
