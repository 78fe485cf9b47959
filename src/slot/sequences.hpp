// The sequence interface of an engine that holds its sequences in slots: the
// engine thread's side of the EngineJob messages of slot_link.hpp. A prompt
// is prefilled into a free slot (reusing what the engine kept of an earlier
// prompt of the same owner), one step runs over several (slot, token) pairs
// at once, a slot is released, its sequence saved to a file, restored from
// one or erased, and the engine reports its slots. The CPU runner implements
// it with one slot; a GPU model implements it with its own.
//
//   std::unique_ptr<SequenceEngine> seq = TRY(runner_sequences(runner));
//   PrefillAnswer p = TRY(seq->prefill(ids, sys, keep, owner_tag, nullptr, {}));
//   std::vector<StepAnswer> a = TRY(seq->step(std::array{SlotToken{p.slot, t}}, true));
//   TRY(seq->release(p.slot));
//
// A slot is held from its prefill until its release; steps go to held slots
// only, and the slot actions to free ones. A free slot keeps its sequence
// (the tokens it read and stepped) for a save or a later prefill until the
// next prefill or an erase. Slot ids outside the engine's count are refused
// with "no slot {}: the engine has {} slot(s)".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "slot/slot_link.hpp"

namespace torvex {

// One pair of a batched step: feed `token` to the sequence in `slot`.
struct SlotToken {
  std::uint64_t slot = 0;
  std::uint32_t token = 0;
};

// A slot action ("save", "restore" or "erase" of a free slot); the file
// name as the client gave it and its path under the slot save folder (save
// and restore), and the owner tag a restored sequence is kept under.
struct SlotAction {
  std::uint64_t slot = 0;
  std::string action;
  std::optional<std::string> filename;
  std::optional<std::string> path;
  std::uint64_t owner_tag = 0;
};

struct SlotStatus {
  bool held = false;           // a request's sequence is being decoded in it
  std::uint64_t tokens = 0;    // the tokens its sequence holds
  std::uint64_t owner_tag = 0;  // of the prefill or restore that filled it
};
struct SequenceStatus {
  std::uint64_t context = 0;  // positions a sequence may hold; 0: no limit
  std::vector<SlotStatus> slots;
};

// Called by a prefill between two of its prompt chunks, on the thread that
// runs the prefill: the engine thread keeps the other slots stepping there
// (step calls on other slots, made from inside the prefill). Empty: nothing.
using BetweenPromptChunks = std::function<void()>;

// One prompt of a batched prefill, as a ChatPrefillJob carries it.
struct PrefillEntry {
  std::span<const std::uint32_t> ids;
  std::uint64_t sys = 0;
  std::uint64_t keep = 0;
  std::uint64_t owner_tag = 0;
};

// The batched decode path of an engine: the most steps one call takes
// through it (0: the engine has none, its calls take at most four slots)
// and whether the model has routed experts (the path then pays from more
// waiting steps on). The capacity is also the most prompts one batched
// prefill takes.
struct BatchPath {
  std::uint64_t capacity = 0;
  bool routed_experts = false;
};

class SequenceEngine {
 public:
  virtual ~SequenceEngine() = default;
  // The ids into a free slot, reusing a kept prefix of the same owner tag;
  // `sys` and `keep` as the ChatPrefillJob carries them. A raised cancel
  // flag ends it with the prefill's cancel error. `between` runs after each
  // prompt chunk but the last. Errors: "no free slot: all {} slot(s) are
  // held", "an empty prompt".
  virtual Result<PrefillAnswer> prefill(std::span<const std::uint32_t> ids, std::uint64_t sys, std::uint64_t keep,
                                        std::uint64_t owner_tag, const CancelFlag& cancel,
                                        const BetweenPromptChunks& between) = 0;
  // A prompt with images into a free slot, reusing a kept prefix of the
  // same owner only where its tokens and images are the same; the first
  // `keep` positions are what the owner's next prompt repeats. The errors of
  // prefill; an engine without image input on its slots refuses it.
  virtual Result<PrefillAnswer> prefill_images(const PrefillImages& images, std::uint64_t keep,
                                               std::uint64_t owner_tag, const CancelFlag& cancel,
                                               const BetweenPromptChunks& between) {
    (void)images, (void)keep, (void)owner_tag, (void)cancel, (void)between;
    return fail("image input on this engine's slots is not part of this build yet");
  }
  // Several prompts, each into its own free slot chosen as `prefill` chooses
  // one, in shared passes (at most the batched capacity of them; `between`
  // between two passes): one answer per entry, in order, or one error for
  // them all, after which no chosen slot holds part of a prompt. An engine
  // without a batched path has none: "this engine prefills one prompt at a
  // time".
  virtual Result<std::vector<PrefillAnswer>> prefill_batch(std::span<const PrefillEntry> entries,
                                                           const BetweenPromptChunks& between) {
    (void)entries;
    (void)between;
    return fail("this engine prefills one prompt at a time");
  }
  // One step of several held slots at once: one answer per pair, in order,
  // each with the greedy pick and (when asked for) the logits. Every pair is
  // checked before any runs: "slot {} holds no request: prefill first", a
  // slot named twice.
  virtual Result<std::vector<StepAnswer>> step(std::span<const SlotToken> steps, bool want_logits) = 0;
  // Room in a held slot's caches for its next step (the key/value cache
  // grows). The scheduler asks it of every step before the pass: a step
  // whose room fails gets that error alone and leaves the pass.
  virtual Result<void> make_room(std::uint64_t slot) {
    (void)slot;
    return {};
  }
  // The engine's batched decode path.
  virtual BatchPath batch_path() const { return {}; }
  // The slot is free again; its sequence stays.
  virtual Result<void> release(std::uint64_t slot) = 0;
  // The action's JSON answer as compact text. A held slot is refused: "slot
  // {} is busy with a request".
  virtual Result<std::string> slot_action(const SlotAction& action) = 0;
  virtual SequenceStatus status() const = 0;
};

// The refusal of a slot id outside an engine's `count` slots.
Error no_slot_error(std::uint64_t slot, std::uint64_t count);

// A monotonic clock reading now.
MonoTime mono_now();

// The job's prompt on the engine: prefill_images when it carries images,
// else prefill.
Result<PrefillAnswer> run_chat_prefill(SequenceEngine& engine, const ChatPrefillJob& job,
                                       const BetweenPromptChunks& between);

// Answers one job on the engine: a StepJob as a batch of one, a
// SlotActionJob with its key as the owner tag. A reply nobody waits for any
// more is no error; a failed release is written on standard error (it has no
// reply).
void answer_engine_job(SequenceEngine& engine, EngineJob job);

}  // namespace torvex
