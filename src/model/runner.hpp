// The engine object the commands drive: prefill a prompt, prefill a chat
// turn, run one decode step, reset, and report status, wherever the model
// runs. Sampling is the caller's: a step returns logits.
//
//   Runner r = cpu_runner(model);
//   std::vector<float> logits = prefill_tokens(r, prompt).value();
//   for (...) logits = step(r, sample(sampler, logits).value()).value();
//
// Kinds: Cpu (the generic model on the CPU with its SequenceState), Gpu (a
// GPU model chain behind the GpuEngine interface), Slot (a server request's
// link to its slot on the engine thread), Own (a family engine that answers
// requests through its own handler; only status here) and Script (a sequence
// engine the caller supplies: scripted runs in tests). Cpu, Gpu and Script
// runners are used by the thread that owns them, a Slot runner by its request
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"
#include "saved_state/gpu_state.hpp"
#include "slot/sequences.hpp"
#include "slot/slot_link.hpp"
#include "vision/vision_prompt.hpp"

namespace torvex {

class ModelTokenizer;

enum class RunnerKind : std::uint8_t { Cpu, Gpu, Slot, Own, Script };

// Each part optional: device memory (in use, total), routed-expert cache
// (hits, misses), drafts (drafted, accepted).
struct RunnerStatus {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> vram;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> expert_counters;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> draft_counters;
};

// The result of prefill_chat: the whole prompt's ids, the logits of its last
// token, and how many leading tokens came from cached state.
struct ChatPrefill {
  std::vector<std::uint32_t> ids;
  std::vector<float> logits;
  std::uint64_t reused = 0;
};

// How far the CPU model's last chat prefill of a prompt's ids came: the
// prompt positions its state holds and how many of them came from kept
// sequences. A prefill its stop check ended early leaves what it had read,
// so that a request cut in its prefill is booked with the tokens it took.
struct PrefillReach {
  std::uint64_t held = 0;
  std::uint64_t reused = 0;
};

// The end-of-run figures of a GPU model chain: draft counters of the first
// shard and the drafters present, expert-cache statistics summed over the
// shards, CPU expert worker and mailbox counters summed over the shards.
struct GpuRunStats {
  std::uint64_t drafted = 0;
  std::uint64_t accepted = 0;
  bool dflash_on_last = false;          // a DFlash drafter on the last shard
  bool external_draft_on_last = false;  // an external draft model on the last shard
  bool ngram_on_first = false;          // an n-gram drafter on the first shard
  std::uint64_t expert_hits = 0;
  std::uint64_t expert_misses = 0;
  std::uint64_t cache_swaps = 0;
  bool has_expert_cache = false;
  bool fast_path_on = false;
  std::uint64_t expert_slots = 0;   // experts resident in video memory
  std::uint64_t experts_total = 0;  // experts of all expert layers
  double worker_busy_seconds = 0;
  std::uint64_t worker_tokens = 0;
  std::uint64_t worker_stalls = 0;
  std::uint64_t mailbox_gpu_writes = 0;
  std::uint64_t mailbox_host_reads = 0;
};

// The report lines of print_run_stats, in order.
std::vector<std::string> run_stats_lines(const GpuRunStats& s);

struct Sampler;

// One decode round in which a GPU model chose the token after it: the fed
// token followed by the drafts it accepted, and the token to feed next.
struct GpuRound {
  std::vector<std::uint32_t> tokens;
  std::uint32_t next = 0;
  std::uint64_t accepted = 0;  // accepted drafts
};

// What a Runner needs of a GPU model chain (one model per device shard).
class GpuEngine {
 public:
  virtual ~GpuEngine() = default;
  // The name of the first shard's back end.
  virtual std::string backend_name() const = 0;
  // Prefill of a command-line prompt or the warm-up, timing reported.
  virtual Result<std::vector<float>> prefill_and_report(std::span<const std::uint32_t> ids) = 0;
  // Prefill reusing the best cached prefix; sys <= keep < ids.size().
  // Returns the logits and the reused leading tokens.
  virtual Result<std::pair<std::vector<float>, std::uint64_t>> prefill_cached(std::span<const std::uint32_t> ids,
                                                                              std::uint64_t sys,
                                                                              std::uint64_t keep) = 0;
  virtual Result<std::vector<float>> step_logits(std::uint32_t token) = 0;
  // A prompt with images (`images`: one list of rows per span), reusing a
  // kept prefix only where its tokens and images are the same, the first
  // `keep` positions kept for the next prompt: the last logits and the
  // reused leading positions.
  virtual Result<std::pair<std::vector<float>, std::uint64_t>> prefill_with_images(
      const VisionPrompt& prompt, std::span<const std::vector<std::vector<float>>> images, std::uint64_t keep) = 0;
  // A round that picks its own next token (draft-and-verify rounds with `mtp`
  // or an n-gram drafter, the greedy step with the arg-max on the device);
  // none when the step is left to step_logits and the caller's sampling.
  // `previous_accepted` is the accepted count of the round before (0 first).
  virtual Result<std::optional<GpuRound>> decode_round(std::uint32_t /*token*/, std::uint64_t /*previous_accepted*/,
                                                       Sampler& /*sampler*/, bool /*mtp*/) {
    return std::optional<GpuRound>();
  }
  // Tokens the sequence must take (the closing text of a thinking block),
  // one step each, with the drafters kept in step; `previous_accepted` is
  // the accepted count of the last round (its chosen token left unfed).
  // The logits of the last step (none for no tokens).
  virtual Result<std::vector<float>> accept_tokens(std::span<const std::uint32_t> tokens,
                                                   std::uint64_t /*previous_accepted*/) {
    std::vector<float> logits;
    for (std::uint32_t t : tokens) logits = TRY(step_logits(t));
    return logits;
  }
  // At the end of a reply: the n-gram drafter's dynamic lookup cache takes
  // the reply and goes to its file (a write error is ignored).
  virtual void end_reply() {}
  virtual Result<void> reset_sequence() = 0;
  // Of the first shard.
  virtual RunnerStatus status() = 0;
  // (forward seconds, copy seconds) per shard but the last.
  virtual std::vector<std::pair<double, double>> device_timings() = 0;
  virtual GpuRunStats run_stats() = 0;
  // Writes the expert-usage profile of every shard with an expert cache, in
  // chain order; the first failure ends it.
  virtual Result<void> save_expert_profiles() = 0;
  // The model's slots as a sequence interface bound to this engine (it
  // must outlive the interface).
  virtual Result<std::unique_ptr<SequenceEngine>> sequences() = 0;
  // The prompt cache's and slot files' view of the model; none where the
  // engine keeps no prefix states.
  virtual GpuStateServices* state_services() { return nullptr; }
  // The serving settings of the expert caches (set_prefill_protect).
  virtual void set_prefill_protect(bool /*flag*/) {}
};

// One answered chat prompt the CPU runner keeps for a later request of the
// same owner: copies of the state's layer caches when the prompt was read
// (the attention layers' rows, the recurrent layers' state, which cannot be
// rewound) and of the per-layer-embedding context.
// The recurrent part of a sequence's state after its first `n` ids: its
// recurrent layers' caches, in layer order, and the per-layer-embedding
// context. A kept sequence holds some of these so that a later prompt that
// leaves it before its end (a reply that comes back re-rendered or read as
// other ids, cut by its length) still starts after the last one it passes.
struct RecurrentPoint {
  std::uint64_t n = 0;
  std::vector<DeltaCache> layers;
  std::vector<float> ple_conv_state;
  std::array<std::int64_t, 2> ple_history{-1, -1};
};

struct CpuCachedPrompt {
  std::uint64_t owner_tag = 0;        // matched and replaced only within a tag
  std::vector<std::uint32_t> tokens;  // the prompt's ids (at least one)
  std::vector<LayerCache> layers;     // one per main layer
  std::vector<float> ple_conv_state;
  std::array<std::int64_t, 2> ple_history{-1, -1};
  // With recurrent state: earlier points of the sequence to start from.
  std::vector<RecurrentPoint> points;
  std::uint64_t bytes = 0;  // of the copied caches and points
};

// The CPU runner's kept prompts, newest first, within a byte budget.
struct CpuPromptCache {
  std::vector<CpuCachedPrompt> entries;
  std::uint64_t budget = 0;  // bytes; 0 keeps none
};

// How many leading ids of a new prompt a kept sequence (its ids) gives: for
// a model with only attention layers the ids both begin with; with recurrent
// layers (or a per-layer-embedding context) all of the kept sequence or
// nothing, as that state holds only its end. At least one id is always left
// to read.
std::uint64_t cpu_reusable_tokens(std::span<const std::uint32_t> kept, std::span<const std::uint32_t> ids,
                                  bool rewindable);

// The sequence the CPU runner's state holds: the ids a chat prefill read
// and every step after it (the runner's own calls and its sequence
// interface alike), so that the next chat prompt goes on from the reply. It
// is known while `tokens` has as many ids as the state has positions; other
// prefills (plain prompts, images) and resets leave it unknown. The slot of
// the sequence interface (runner_sequences) is held between a prefill and
// its release.
//
// With recurrent state and a prompt cache, the decode steps after a chat
// prefill leave points behind (RecurrentPoint), kept with the sequence:
// the states before each of the last kRecentPoints steps (a step writes
// its old state as it updates it, into rooms the ring recycles), and one
// every `point_every` steps of the reply, that interval starting at
// kPointEvery and doubling whenever kMaxReplyPoints of them are held (every
// other one then goes), so that a reply of any length holds at most
// kRecentPoints + kMaxReplyPoints copies of the recurrent state.
inline constexpr std::size_t kRecentPoints = 4;
inline constexpr std::size_t kMaxReplyPoints = 8;
inline constexpr std::uint64_t kPointEvery = 64;

struct CpuSlot {
  bool held = false;
  std::vector<std::uint32_t> tokens;  // read and stepped
  std::uint64_t owner_tag = 0;        // of the prefill that read it
  std::uint64_t sys = 0;              // the system part of its prompt
  std::uint64_t kept = 0;             // its leading ids already among the kept prompts
  std::vector<RecurrentPoint> recent;  // the states before the last steps, newest first
  std::vector<RecurrentPoint> points;  // the reply's points, oldest first
  std::uint64_t point_every = kPointEvery;
};

// The CPU model's sequence: its state, reserved for `n_ctx` positions when
// made and kept through resets, with the step buffers it reuses (the
// embedding row is the state's `scratch.embedding`), so that a warm decode
// step (step_into) allocates nothing. `stop`, when set, is asked between
// prefill chunks (the server sets it to its departed-client check for the
// length of a request); a stop ends the prefill with kPrefillCancelled.
//
// A chat prefill (prefill_chat) first keeps the sequence the state holds
// (the previous prompt with its reply, under that prompt's tag), then reads
// only what the best kept sequence of the same `owner_tag` does not give
// (the server sets the tag to the request's key for the length of a
// request) and keeps the prompt it read; with recurrent layers it keeps the
// system part and the prompt without its reply on their own too, so that a
// conversation that keeps only the system part starts after it and one
// whose reply came back rewritten starts after the prompt.
struct CpuRun {
  std::shared_ptr<const Model> model;
  SequenceState state;
  std::uint64_t n_ctx = 0;
  std::function<bool()> stop;
  std::uint64_t owner_tag = 0;
  CpuPromptCache cache;
  CpuSlot slot;
  PrefillReach reach;  // of the last chat prefill
};

// A family engine loaded in `serve`. `hybrid_vram` reports device 0 of the
// hybrid GPU context (in use, total) when it has one.
struct OwnRun {
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> hybrid_vram;
};

// A sequence engine of the caller's: answers prefills and steps with logits
// of its own making (scripted runs in tests).
class RunnerScript {
 public:
  virtual ~RunnerScript() = default;
  // Runs the ids from the current state; the logits after the last one.
  virtual Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids) = 0;
  virtual Result<std::vector<float>> step(std::uint32_t token) = 0;
  virtual Result<void> reset() = 0;
  // The end-of-run report.
  virtual Result<void> report() = 0;
};

struct Runner {
  std::variant<CpuRun, std::unique_ptr<GpuEngine>, SlotLink, OwnRun, std::unique_ptr<RunnerScript>> engine;
};

// `n_ctx`: the context size the state reserves room for (0: none; the caches
// then grow as positions come).
Runner cpu_runner(std::shared_ptr<const Model> model, std::uint64_t n_ctx = 0);
Runner gpu_runner(std::unique_ptr<GpuEngine> gpu);
Runner slot_runner(SlotLink link);
Runner own_runner(OwnRun own = {});
Runner script_runner(std::unique_ptr<RunnerScript> script);

RunnerKind runner_kind_of(const Runner& r);

// On a GPU runner: prompts no longer move the decode placement of the
// experts (prefill_protect on every shard) and the caches adapt every 16
// positions with at most 16 swaps unless TORVEX_ADAPT_EVERY /
// TORVEX_ADAPT_SWAPS say otherwise. Other kinds: nothing.
void set_prefill_protect(Runner& r, bool flag);

// The runner's sequence interface (see slot/sequences.hpp), bound to the
// runner where it is: Cpu gives its one slot, Gpu the GPU model's slots;
// Slot, Own and Script fail with "the {kind} runner holds no slots of its
// own".
Result<std::unique_ptr<SequenceEngine>> runner_sequences(Runner& r);

// Logits of the last token. Cpu and Script continue the current sequence; Gpu
// runs its reported prefill; Slot and Own fail with "prefill on a slot or a model
// outside the main engine".
Result<std::vector<float>> prefill_tokens(Runner& r, std::span<const std::uint32_t> ids);

// A prompt with images: the CPU model runs it from fresh caches
// (forward_vision_prompt_cpu; the reuse hint is ignored and nothing is
// reused); the GPU model and server slots (through the engine thread's
// prefill_images) reuse a kept prefix only where its tokens and images are
// the same, `reuse_hint` being the positions the next prompt repeats; the
// other kinds fail ("image input on a model outside the main engine").
// `images` holds one list of rows per span, `keys` one key per image (the
// GPU model tells images apart by their rows). Returns the last logits and
// the reused leading positions.
Result<std::pair<std::vector<float>, std::uint64_t>> prefill_with_images(
    Runner& r, const VisionPrompt& prompt, std::span<const std::vector<std::vector<float>>> images,
    std::span<const std::uint64_t> keys, std::uint64_t reuse_hint);

// Encodes the full prompt, the earlier prompt and the system text; keeps the
// earlier prompt's tokens when they prefix the full ids, and the system
// tokens when they prefix them too and fit in what is kept. Cpu reuses the
// best prompt it kept for the run's owner tag (see CpuRun) and keeps this
// one; Script starts a fresh sequence (reused 0); Gpu reuses cached
// prefixes; Slot asks the engine thread; Own fails.
Result<ChatPrefill> prefill_chat(Runner& r, const ModelTokenizer& tokenizer, std::string_view full,
                                 std::string_view earlier, std::string_view system);
// The same over ids already encoded: the whole prompt's, the earlier
// prompt's and the system part's (empty: none).
Result<ChatPrefill> prefill_chat(Runner& r, std::vector<std::uint32_t> ids, std::span<const std::uint32_t> earlier,
                                 std::span<const std::uint32_t> system);

// One decode step: the logits after `token`. Own fails with "step on a model
// outside the main engine"; a Slot link without a slot with "step before chat".
Result<std::vector<float>> step(Runner& r, std::uint32_t token);
// The same into `logits` (resized to the vocabulary): on the CPU a warm step
// whose state has room for its position allocates nothing. With `summary`,
// it is set to the row's summary where the step made one on its way (the
// CPU's step region; see forward_step_into), else to none.
Result<void> step_into(Runner& r, std::uint32_t token, std::vector<float>& logits,
                       std::optional<RowSummary>* summary = nullptr);

// A fresh sequence (Cpu, Gpu, Script); nothing for Slot and Own.
Result<void> reset_state(Runner& r);

RunnerStatus runner_status(Runner& r);
std::vector<std::pair<double, double>> device_timings(Runner& r);
// "cpu", the GPU back end's name, "slot", "own" or "script".
std::string runner_kind(const Runner& r);
// Gpu: the report lines on standard error, then the expert profiles (their
// first failure is returned). Script: its report. Nothing for the other kinds.
Result<void> print_run_stats(Runner& r);

// Runs a fixed English text (at most 512 tokens) through a fresh engine and
// resets it, unless TORVEX_WARMUP is exactly "0". Prefill and reset failures
// are reported on standard error ("warm-up: {:#}"); only the encoding error
// is returned. Prints "warm-up: {} tokens in {:.1} s".
Result<void> warm_up(const ModelTokenizer& tokenizer, Runner& r);
// The warm-up text: a 168-byte paragraph repeated 16 times.
std::string warm_up_text();

}  // namespace torvex
