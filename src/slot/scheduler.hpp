// The engine thread's decode scheduler: it files the jobs of the request
// threads, decides when the waiting decode steps run, and runs the steps of
// several slots in one call of the sequence engine.
//
//   SlotScheduler s = make_slot_scheduler(engine.status().slots.size());
//   poll_slot_queue(s, engine, inbox, poll_wait(s, Clock::now()));
//   if (step_due(s, Clock::now())) batch_decode_step(s, engine);
//
// Steps wait for one another at most a short batching window, so that the
// slots decoding together share a pass; a lone decoding slot never waits.
// A long prefill calls decode_between_chunks between its chunks, which keeps
// the decoding slots stepping for as long as the last chunk took.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "slot/sequences.hpp"
#include "slot/slot_link.hpp"

namespace torvex {

using SchedClock = std::chrono::steady_clock;

// How long the steps that arrived first wait for the other decoding slots.
inline constexpr std::chrono::nanoseconds kBatchWindow = std::chrono::milliseconds(2);
// The poll time while no step waits.
inline constexpr std::chrono::nanoseconds kIdlePoll = std::chrono::milliseconds(5);
// Slots stepped together in one call of the engine.
inline constexpr std::size_t kStepSlots = 4;

struct PendingStep {
  std::uint64_t slot = 0;
  std::uint32_t token = 0;
  bool want_logits = false;
  ReplySender<Result<StepAnswer>> reply;
};

// One entry per slot in each per-slot list. Used on the engine thread only.
struct SlotScheduler {
  std::vector<std::uint8_t> decoding;        // 1 from a good prefill to the release
  std::vector<std::uint64_t> release_stamp;  // release_count at the slot's last release
  std::vector<std::uint64_t> slot_key;       // key of the request last given the slot
  std::deque<EngineJob> jobs;                // prefills and other jobs for the engine loop
  std::vector<PendingStep> pending_steps;    // arrival order
  std::vector<SlotActionJob> slot_actions;   // arrival order
  std::optional<SchedClock::time_point> oldest_pending;
  std::uint64_t release_count = 0;
};

SlotScheduler make_slot_scheduler(std::uint64_t slots);

std::uint64_t decoding_slots(const SlotScheduler& s);

// Waits at most `timeout` for one job, takes every further queued job
// without waiting, and files them: steps to pending_steps, releases are
// applied at once (the engine's release too), slot actions to slot_actions,
// the rest to jobs.
void poll_slot_queue(SlotScheduler& s, SequenceEngine& engine, JobReceiver& inbox, std::chrono::nanoseconds timeout);

// The time-out of the next poll: the idle poll while no step waits; 0 when
// every decoding slot has sent its step; else the rest of the batching
// window of the oldest waiting step.
std::chrono::nanoseconds poll_wait(const SlotScheduler& s, SchedClock::time_point now);
// Whether the waiting steps run now: some wait, and either every decoding
// slot has sent its step or the oldest has waited the whole window.
bool step_due(const SlotScheduler& s, SchedClock::time_point now);

// The waiting steps from which the batched path is taken: TORVEX_BATCH_MIN
// (decimal, an optional "+"), read at every pass; unset or not a number: 16
// with routed experts, else 4.
std::uint64_t batch_min(bool routed_experts);

// One pass over the waiting steps, each getting exactly one reply: the
// oldest, one per slot, run together sorted by slot: up to the engine's
// batched capacity when it has a batched path and at least batch_min steps
// wait, else at most kStepSlots (the ones past them go back, due at once).
// A step for a slot that does not decode, or whose cache cannot grow, is
// answered with an error of its own, so that it fails no other. Steps left
// over are due at the next check.
void batch_decode_step(SlotScheduler& s, SequenceEngine& engine);

// The between-chunks work of a prefill run by the engine loop: keeps the
// decoding slots stepping until as much time has passed as the chunk before
// it took. `chunk_start` is the time the chunk before began; it is set to
// now on return.
struct DecodeBetweenChunks {
  SchedClock::time_point chunk_start;
  SlotScheduler* scheduler = nullptr;
  SequenceEngine* engine = nullptr;
  JobReceiver* inbox = nullptr;
};
void decode_between_chunks(DecodeBetweenChunks& c);

// Gives the slot back as a release job does.
void release_slot(SlotScheduler& s, SequenceEngine& engine, std::uint64_t slot);

}  // namespace torvex
