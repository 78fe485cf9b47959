/*
 * Sorts incoming engine jobs and gathers single decode steps of several slots into shared engine
 * calls. poll_slot_queue takes jobs from the inbox into the SlotScheduler; poll_wait and step_due
 * decide from the oldest waiting step how long to wait and when to run; batch_decode_step then
 * runs the steps and answers each one. decode_between_chunks joins these into a loop with a time
 * limit. The functions share the scheduler's state and take no lock on it.
 */
#include "slot/scheduler.hpp"

#include <algorithm>
#include <utility>

#include "base/device_lost.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"

namespace torvex {

// The three lists have one entry per slot and must keep the same length: release_slot checks an
// index against `decoding` alone before it writes to `release_stamp`.
SlotScheduler make_slot_scheduler(std::uint64_t slots) {
  SlotScheduler s;
  s.decoding.assign(slots, 0);
  s.release_stamp.assign(slots, 0);
  s.slot_key.assign(slots, 0);
  return s;
}

// Counts entries equal to 1, so a decoding slot must be marked with exactly 1, although
// batch_decode_step accepts any nonzero value.
std::uint64_t decoding_slots(const SlotScheduler& s) {
  return static_cast<std::uint64_t>(std::count(s.decoding.begin(), s.decoding.end(), std::uint8_t{1}));
}

// Stamps come from a rising counter: releasing slot 2 and then slot 0 gives them 1 and 2, so a
// larger stamp means a later release and 0 means none yet. The slot stops counting as decoding
// even when the engine reports an error, which is only logged.
void release_slot(SlotScheduler& s, SequenceEngine& engine, std::uint64_t slot) {
  if (slot < s.decoding.size()) {
    s.decoding[slot] = 0;
    s.release_count += 1;
    s.release_stamp[slot] = s.release_count;
  }
  if (auto done = engine.release(slot); !done) logf("release of slot {}: {:#}", slot, done.error());
}

namespace {

void file_job(SlotScheduler& s, SequenceEngine& engine, EngineJob job) {
  if (auto* step = std::get_if<StepJob>(&job)) {
    // Set only by the first waiting step, so later arrivals do not extend the batch window.
    if (!s.oldest_pending) s.oldest_pending = SchedClock::now();
    s.pending_steps.push_back(PendingStep{step->slot, step->token, step->want_logits, std::move(step->reply)});
  } else if (auto* release = std::get_if<ReleaseJob>(&job)) {
    // A release acts at once while steps are only queued, so a step still waiting for that slot
    // will later be answered with an error.
    release_slot(s, engine, release->slot);
  } else if (auto* action = std::get_if<SlotActionJob>(&job)) {
    s.slot_actions.push_back(std::move(*action));
  } else {
    s.jobs.push_back(std::move(job));
  }
}

}  // namespace

void poll_slot_queue(SlotScheduler& s, SequenceEngine& engine, JobReceiver& inbox, std::chrono::nanoseconds timeout) {
  const auto now = SchedClock::now();
  // A time-out too long to add waits without a deadline.
  const auto deadline = timeout >= SchedClock::time_point::max() - now
                            ? SchedClock::time_point::max()
                            : now + std::chrono::duration_cast<SchedClock::duration>(timeout);
  // Waits for the first job only. The deadline in the loop below is already past, so the rest of
  // the queue is drained without more waiting.
  std::optional<EngineJob> job = inbox.recv_until(deadline);
  while (job) {
    file_job(s, engine, std::move(*job));
    job = inbox.recv_until(SchedClock::time_point::min());
  }
}

// Gives the time a poll may block before a step falls due. It is zero once as many steps wait as
// slots decode, since waiting longer would hardly fill the batch further. Otherwise the rest of
// the window is left: after a quarter of kBatchWindow, three quarters remain.
std::chrono::nanoseconds poll_wait(const SlotScheduler& s, SchedClock::time_point now) {
  if (!s.oldest_pending) return kIdlePoll;
  if (s.decoding.empty() || s.pending_steps.size() >= decoding_slots(s)) return std::chrono::nanoseconds(0);
  if (*s.oldest_pending > now) return kBatchWindow;
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *s.oldest_pending);
  return waited >= kBatchWindow ? std::chrono::nanoseconds(0) : kBatchWindow - waited;
}

// Must agree with poll_wait: where that returns zero for a waiting step, this has to be true, or a
// loop using both would spin. With no slot decoding a step is due at once, so it gets its error
// without delay.
bool step_due(const SlotScheduler& s, SchedClock::time_point now) {
  if (!s.oldest_pending) return false;
  if (s.decoding.empty() || s.pending_steps.size() >= decoding_slots(s)) return true;
  return now >= *s.oldest_pending && now - *s.oldest_pending >= kBatchWindow;
}

// A value that is missing or does not parse falls back to 16 with routed experts and 4 without.
std::uint64_t batch_min(bool routed_experts) {
  const std::optional<std::string> v = run_switch("TORVEX_BATCH_MIN");
  const std::optional<std::uint64_t> n = v ? parse_plus_decimal(*v) : std::nullopt;
  return n ? *n : (routed_experts ? 16 : 4);
}

void batch_decode_step(SlotScheduler& s, SequenceEngine& engine) {
  // The oldest steps, one per slot: up to the batched capacity when the
  // engine has that path and enough steps wait, else kStepSlots; a second
  // step of a slot already taken waits for the next pass.
  const BatchPath path = engine.batch_path();
  const std::uint64_t least = batch_min(path.routed_experts);
  const bool batched = path.capacity > 0 && s.pending_steps.size() >= least;
  const std::size_t limit = batched ? path.capacity : kStepSlots;
  std::vector<PendingStep> taken, left;
  for (PendingStep& p : s.pending_steps) {
    // With steps for slots 3, 1 and 3, the first two are taken and the second step of slot 3 stays
    // behind, so a slot appears at most once in an engine call.
    const bool seen = std::any_of(taken.begin(), taken.end(), [&](const PendingStep& t) { return t.slot == p.slot; });
    if (taken.size() < limit && !seen)
      taken.push_back(std::move(p));
    else
      left.push_back(std::move(p));
  }
  s.pending_steps = std::move(left);
  if (s.pending_steps.empty())
    s.oldest_pending.reset();
  else
    s.oldest_pending = SchedClock::now() - kBatchWindow;  // due at the next check

  // A step for a slot that does not decode (released, never prefilled, out
  // of range), or whose cache cannot grow, fails alone.
  std::vector<PendingStep> batch;
  for (PendingStep& p : taken) {
    if (p.slot >= s.decoding.size() || !s.decoding[p.slot]) {
      p.reply.send(fail("slot {} holds no request: prefill first", p.slot));
      continue;
    }
    // Room is made per slot before the shared call, so one full cache does not fail the other
    // steps.
    if (auto room = engine.make_room(p.slot); !room) {
      p.reply.send(std::unexpected(device_lost_error(room.error())));
      continue;
    }
    batch.push_back(std::move(p));
  }
  if (batch.empty()) return;
  // Refused steps may have brought the batch below the minimum, so the check after this sort
  // repeats the path choice with the final size.
  std::sort(batch.begin(), batch.end(), [](const PendingStep& a, const PendingStep& b) { return a.slot < b.slot; });
  // Off the batched path a call takes at most kStepSlots; the steps past
  // them (in slot order) go back, due at once.
  if (!(path.capacity > 0 && batch.size() >= least) && batch.size() > kStepSlots) {
    for (std::size_t i = kStepSlots; i < batch.size(); ++i) s.pending_steps.push_back(std::move(batch[i]));
    batch.resize(kStepSlots);
    s.oldest_pending = SchedClock::now() - kBatchWindow;
  }

  std::vector<SlotToken> pairs;
  bool want_logits = false;
  for (const PendingStep& p : batch) {
    pairs.push_back(SlotToken{p.slot, p.token});
    // The engine takes one flag for the whole call, so a single step that wants logits turns them
    // on for all; they are dropped again below for steps that did not ask.
    want_logits = want_logits || p.want_logits;
  }
  Result<std::vector<StepAnswer>> answers = engine.step(pairs, want_logits);
  // A wrong number of answers becomes an error for every step, which keeps the indexing below in
  // range and leaves no reply unsent.
  if (answers && answers->size() != batch.size())
    answers = fail("the engine answered {} steps for {}", answers->size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!answers) {
      batch[i].reply.send(std::unexpected(device_lost_error(answers.error())));
      continue;
    }
    StepAnswer a = std::move((*answers)[i]);
    if (!batch[i].want_logits) a.logits.reset();
    batch[i].reply.send(std::move(a));
  }
}

// Gives decoding as much time as has passed since chunk_start: after a 40 ms chunk, steps may
// start for another 40 ms. The limit is checked between steps, so a running one is not cut short.
// Other jobs that arrive meanwhile are filed but not run here, except releases.
void decode_between_chunks(DecodeBetweenChunks& c) {
  SlotScheduler& s = *c.scheduler;
  const auto start = SchedClock::now();
  const auto budget = start > c.chunk_start ? start - c.chunk_start : SchedClock::duration::zero();
  const auto deadline = start + budget;
  for (;;) {
    const auto now = SchedClock::now();
    if (s.decoding.empty() || decoding_slots(s) == 0 || now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    poll_slot_queue(s, *c.engine, *c.inbox, std::min(poll_wait(s, now), left));
    if (step_due(s, SchedClock::now())) batch_decode_step(s, *c.engine);
  }
  // Restarts the measurement, so the time spent decoding here does not count towards the next
  // budget.
  c.chunk_start = SchedClock::now();
}

}  // namespace torvex
