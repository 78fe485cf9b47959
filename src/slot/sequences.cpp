/*
 * Runs one queued job at a time against a SequenceEngine and sends the outcome through the job's
 * own reply. Chat prefills go through run_chat_prefill, which also accepts a between-chunks hook
 * from a caller that has one.
 */
#include "slot/sequences.hpp"

#include <time.h>

#include <utility>

#include "base/log.hpp"

namespace torvex {

Error no_slot_error(std::uint64_t slot, std::uint64_t count) {
  return Error(fmt::format("no slot {}: the engine has {} slot(s)", slot, count));
}

MonoTime mono_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonoTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Result<PrefillAnswer> run_chat_prefill(SequenceEngine& engine, const ChatPrefillJob& job,
                                       const BetweenPromptChunks& between) {
  // With images, job.ids and job.sys are not passed on; the expanded prompt inside PrefillImages
  // takes their place.
  if (job.images) return engine.prefill_images(*job.images, job.keep, job.owner_tag, job.cancel, between);
  return engine.prefill(job.ids, job.sys, job.keep, job.owner_tag, job.cancel, between);
}

void answer_engine_job(SequenceEngine& engine, EngineJob job) {
  if (auto* release = std::get_if<ReleaseJob>(&job)) {
    if (auto done = engine.release(release->slot); !done) logf("release of slot {}: {:#}", release->slot, done.error());
  } else if (auto* prefill = std::get_if<ChatPrefillJob>(&job)) {
    // The empty hook means that no other slot is stepped between the chunks of this prompt.
    prefill->reply.send(run_chat_prefill(engine, *prefill, {}));
  } else if (auto* step = std::get_if<StepJob>(&job)) {
    const SlotToken pair{step->slot, step->token};
    Result<std::vector<StepAnswer>> answers = engine.step(std::span(&pair, 1), step->want_logits);
    if (!answers) {
      step->reply.send(std::unexpected(std::move(answers).error()));
    } else if (answers->size() != 1) {
      // front() below needs an answer to exist, so an empty or longer list becomes an error reply.
      step->reply.send(fail("the engine answered {} steps for one", answers->size()));
    } else {
      step->reply.send(std::move(answers->front()));
    }
  } else if (auto* action = std::get_if<SlotActionJob>(&job)) {
    action->reply.send(
        engine.slot_action(SlotAction{action->slot, action->action, action->filename, action->path, action->key_id}));
  }
}

}  // namespace torvex
