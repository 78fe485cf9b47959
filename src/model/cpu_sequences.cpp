// The CPU runner's sequence interface: one slot, whose sequence is the
// runner's state. Its slot files are the prompt-cache files of the GPU
// model, written and read through the state services of gpu_state.hpp over
// the CPU state: one part, the recurrent layers' state (and the
// per-layer-embedding context) as state blocks, the attention layers' rows
// as key/value blocks.
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "base/argmax.hpp"
#include "json/json.hpp"
#include "model/cpu_prompts.hpp"
#include "model/runner.hpp"
#include "saved_state/prompt_cache.hpp"
#include "saved_state/slot_files.hpp"

namespace torvex {

namespace {

constexpr std::uint64_t kCpuSlots = 1;

// One error for each way an entry can miss this state's shape, so check_fits gives the same answer
// whichever block is wrong.
Error does_not_fit() { return Error("saved state does not fit this model's buffers"); }

// Copies the values as raw host bytes, four per float, with no conversion: 3 floats give 12 bytes.
// An empty container skips the memcpy, since its data() may be null.
template <class Floats>
std::vector<std::uint8_t> float_bytes(const Floats& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// The inverse of float_bytes. The division drops a trailing piece shorter than one float, so 10
// bytes would give 2 values; load_saved_state runs check_fits first, which has compared the exact
// lengths.
template <class Floats>
void bytes_into(const std::vector<std::uint8_t>& from, Floats& to) {
  to.resize(from.size() / sizeof(float));
  if (!from.empty()) std::memcpy(to.data(), from.data(), to.size() * sizeof(float));
}

// The state services of the slot files over the CPU runner's one slot.
class CpuSlotFiles final : public GpuStateServices {
 public:
  // Only refers to the run, which must outlive this object. slot_action makes one for each action,
  // so transit_ starts empty every time.
  explicit CpuSlotFiles(CpuRun& cpu) : cpu_(cpu) {}

  const ModelConfig& config() const override { return cpu_.model->config; }
  const ModelIdentity& identity() const override { return cpu_.model->identity; }
  // The CPU state grows as positions come: only the file's bytes bound it.
  std::uint64_t context_length() const override { return ~std::uint64_t{0}; }
  std::uint64_t slot_count() const override { return kCpuSlots; }
  std::optional<std::uint64_t> extra_state_bytes() const override { return std::nullopt; }
  // Describes the blocks in the numbers snapshot_state_to_host writes: two per recurrent layer
  // (conv, then state) and one more if ple_conv_state is in use. Three recurrent layers with that
  // state give 3 * 2 + 1 = 7.
  std::vector<ShardLayout> shard_layouts() const override {
    // Every saved block holds f32 values.
    std::uint64_t state_blocks = cpu_.state.ple_conv_state.empty() ? 0 : 1;
    for (const LayerCache& layer : cpu_.state.layers) state_blocks += std::holds_alternative<DeltaCache>(layer) ? 2 : 0;
    return {ShardLayout{cpu_.model->config.layers.size(), kv_widths(), state_blocks, true}};
  }
  // Sizes follow the positions held now, not a fixed capacity: a block of 512 bytes per position
  // at n_past = 10 is reported as 5120 bytes for 10 positions.
  std::vector<KvCacheBuffer> kv_cache_buffers() const override {
    std::vector<KvCacheBuffer> out;
    const std::uint64_t n = cpu_.state.n_past;
    for (std::uint64_t w : kv_widths()) out.push_back({w * n, n});
    return out;
  }
  PromptCache& prompt_cache() override { return transit_; }
  std::uint64_t current_token_count() const override { return cpu_.slot.tokens.size(); }

  // Copies the live state into an entry with a single part. An empty slot and an entry over the
  // budget both come back as an empty optional, not as an error; the size is known only once the
  // whole copy is built.
  Result<std::optional<PromptCacheEntry>> snapshot_state_to_host(std::uint64_t budget) override {
    const CpuSlot& slot = cpu_.slot;
    const SequenceState& state = cpu_.state;
    if (slot.tokens.empty()) return std::optional<PromptCacheEntry>{};
    // The ids name the rows of the key/value blocks, and check_fits later expects exactly one row
    // per id, so a state with more or fewer positions than ids can't be written.
    if (state.n_past != slot.tokens.size())
      return fail("slot 0 holds {} positions for {} tokens: its state was changed outside its sequence",
                  state.n_past, slot.tokens.size());
    PromptCacheEntry e;
    e.owner_tag = slot.owner_tag;
    e.tokens = slot.tokens;
    CachePart part;
    // The push order is the file's layout: load_saved_state takes the blocks back by counting in
    // this same order, so a change here needs the same change there and in kv_widths.
    for (const LayerCache& layer : state.layers) {
      if (const auto* a = std::get_if<AttnCache>(&layer)) {
        part.kv_blocks.push_back(float_bytes(a->k));
        part.kv_blocks.push_back(float_bytes(a->v));
        if (!a->idx_k.empty()) part.kv_blocks.push_back(float_bytes(a->idx_k));
      } else {
        const auto& d = std::get<DeltaCache>(layer);
        part.state_blocks.push_back(float_bytes(d.conv));
        part.state_blocks.push_back(float_bytes(d.state));
      }
    }
    if (!state.ple_conv_state.empty()) part.state_blocks.push_back(float_bytes(state.ple_conv_state));
    // The history is signed but stored as unsigned words; bit_cast keeps the bits, so a negative
    // value comes back unchanged on load.
    part.ple_context = {std::bit_cast<std::uint64_t>(state.ple_history[0]),
                        std::bit_cast<std::uint64_t>(state.ple_history[1])};
    e.parts.push_back(std::move(part));
    if (entry_size(e) > budget) return std::optional<PromptCacheEntry>{};
    return std::optional<PromptCacheEntry>{std::move(e)};
  }

  // Moves entry `index` out of transit_ into the live state and makes its ids the slot's sequence.
  // The entry leaves transit_ even when it is then refused.
  Result<void> load_saved_state(std::size_t index) override {
    if (index >= transit_.entries.size()) return fail("no cached entry {}", index);
    PromptCacheEntry e = std::move(transit_.entries[index]);
    transit_.entries.erase(transit_.entries.begin() + static_cast<std::ptrdiff_t>(index));
    // Must come before the first write: the loop below indexes blocks without bounds checks, and a
    // refused entry leaves the live state as it was.
    TRY(check_fits(e));
    SequenceState& state = cpu_.state;
    const CachePart& part = e.parts.front();
    // Separate cursors, because attention and recurrent layers draw from separate block lists:
    // with layers recurrent, attention, recurrent, the last one reads state blocks 2 and 3 while
    // kv has moved by its own count.
    std::size_t kv = 0, st = 0;
    for (LayerCache& layer : state.layers) {
      if (auto* a = std::get_if<AttnCache>(&layer)) {
        bytes_into(part.kv_blocks[kv++], a->k);
        bytes_into(part.kv_blocks[kv++], a->v);
        // Asks the model, as kv_widths does, so that kv moves in step with the widths check_fits
        // compared. The pointer difference is the layer's index.
        if (has_indexer(&layer - state.layers.data())) bytes_into(part.kv_blocks[kv++], a->idx_k);
      } else {
        auto& d = std::get<DeltaCache>(layer);
        bytes_into(part.state_blocks[st++], d.conv);
        bytes_into(part.state_blocks[st++], d.state);
      }
    }
    if (!state.ple_conv_state.empty()) bytes_into(part.state_blocks[st++], state.ple_conv_state);
    state.ple_history = {std::bit_cast<std::int64_t>(part.ple_context[0]),
                         std::bit_cast<std::int64_t>(part.ple_context[1])};
    const std::uint64_t n = e.tokens.size();
    // Both counters continue after the last saved id: 10 ids occupy positions 0 to 9, and the next
    // token is read at 10.
    state.n_past = n;
    state.next_pos = RopePosition::text(static_cast<std::int64_t>(n));
    // Has to precede the two assignments below, since it drops the slot's ids and would wipe the
    // restored ones.
    cpu_forget_sequence(cpu_);
    cpu_.slot.tokens = std::move(e.tokens);
    cpu_.slot.owner_tag = e.owner_tag;
    return {};
  }

  // With a single slot there is nothing to switch; the call only refuses an index other than 0.
  Result<void> switch_slot(std::uint64_t slot) override {
    if (slot >= kCpuSlots) return fail(no_slot_error(slot, kCpuSlots));
    return {};
  }

  Result<void> gpu_reset_sequence() override {
    reset_layer_caches(cpu_.state);
    cpu_forget_sequence(cpu_);
    return {};
  }

  Result<std::pair<std::uint64_t, std::uint64_t>> save_slot_to_file(std::uint64_t slot,
                                                                    const std::string& path) override {
    return write_slot_file(*this, slot, path);
  }

 private:
  // An index past the model's layer list counts as having no indexer.
  bool has_indexer(std::ptrdiff_t layer) const {
    const Model& m = *cpu_.model;
    return static_cast<std::size_t>(layer) < m.layer.size() && m.layer[static_cast<std::size_t>(layer)].attn.indexer;
  }

  // Bytes per position of each key/value block, in layer order: the keys,
  // the values and (with an indexer) the indexer keys of each attention
  // layer.
  std::vector<std::uint64_t> kv_widths() const {
    const ModelConfig& c = cpu_.model->config;
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      // Recurrent layers have no rows per position, so they add no width; their blocks are
      // compared by total length in check_fits.
      if (c.layers[i] != LayerKind::Attn) continue;
      out.push_back(c.n_head_kv * c.head_dim * sizeof(float));
      out.push_back(c.n_head_kv * c.head_dim * sizeof(float));
      if (has_indexer(static_cast<std::ptrdiff_t>(i))) out.push_back(c.idx_head_dim * sizeof(float));
    }
    return out;
  }

  // Every block of the entry has the count and length this state takes.
  Result<void> check_fits(const PromptCacheEntry& e) const {
    if (e.parts.size() != 1) return fail(does_not_fit());
    const CachePart& part = e.parts.front();
    const std::vector<std::uint64_t> widths = kv_widths();
    if (part.kv_blocks.size() != widths.size()) return fail(does_not_fit());
    for (std::size_t k = 0; k < widths.size(); ++k)
      if (part.kv_blocks[k].size() != widths[k] * e.tokens.size()) return fail(does_not_fit());
    // Recurrent blocks do not grow with the ids, so the live vectors' own lengths are the expected
    // ones, listed in the order the snapshot pushes them.
    std::vector<std::uint64_t> state_bytes;
    for (const LayerCache& layer : cpu_.state.layers) {
      if (const auto* d = std::get_if<DeltaCache>(&layer)) {
        state_bytes.push_back(d->conv.size() * sizeof(float));
        state_bytes.push_back(d->state.size() * sizeof(float));
      }
    }
    if (!cpu_.state.ple_conv_state.empty()) state_bytes.push_back(cpu_.state.ple_conv_state.size() * sizeof(float));
    if (part.state_blocks.size() != state_bytes.size()) return fail(does_not_fit());
    for (std::size_t k = 0; k < state_bytes.size(); ++k)
      if (part.state_blocks[k].size() != state_bytes[k]) return fail(does_not_fit());
    return {};
  }

  CpuRun& cpu_;
  PromptCache transit_;  // a read file's entry on its way into the state
};

// A request runs as prefill, any number of step calls, then release; `held` marks the time
// between. slot_action works only while the slot is not held, because it reads or replaces the
// same state.
class CpuSequences final : public SequenceEngine {
 public:
  explicit CpuSequences(CpuRun& cpu) : cpu_(cpu) {}

  Result<PrefillAnswer> prefill(std::span<const std::uint32_t> ids, std::uint64_t sys, std::uint64_t,
                                std::uint64_t owner_tag, const CancelFlag& cancel, const BetweenPromptChunks&) override {
    // One slot: while it prefills no other slot decodes, so there is nothing
    // to run between chunks.
    CpuSlot& slot = cpu_.slot;
    if (slot.held) return fail("no free slot: all {} slot(s) are held", kCpuSlots);
    if (ids.empty()) return fail("an empty prompt");
    PrefillAnswer answer;
    answer.started = mono_now();
    // For the length of the prefill: the owner's kept prompts, and the
    // cancel flag asked between chunks.
    const std::uint64_t tag_before = cpu_.owner_tag;
    // The copy serves twice: the new callback captures it, so either the request's flag or the
    // run's earlier condition stops the prefill, and it is put back afterwards. With no cancel
    // flag the earlier callback simply stays in place.
    std::function<bool()> stop_before = cpu_.stop;
    cpu_.owner_tag = owner_tag;
    if (cancel) cpu_.stop = [cancel, stop_before] { return cancel->load() || (stop_before && stop_before()); };
    // The system part must be a proper prefix: 20 of 100 ids stays 20, while 100 of 100 or more
    // becomes 0, meaning none.
    const std::uint64_t system = sys < ids.size() ? sys : 0;
    auto read = cpu_prefill_chat(cpu_, ids, system);
    // The tag and callback are put back before the result is looked at, so a failed prefill leaves
    // neither behind in the run.
    cpu_.owner_tag = tag_before;
    cpu_.stop = std::move(stop_before);
    slot.owner_tag = owner_tag;
    if (!read) {
      // The state holds part of the prompt: no sequence to go on from.
      reset_layer_caches(cpu_.state);
      cpu_forget_sequence(cpu_);
      return std::unexpected(std::move(read).error());
    }
    // Set only on success, so after a failed prefill the slot is free for another prompt.
    slot.held = true;
    answer.logits = std::move(read->first);
    answer.reused = read->second;
    answer.slot = 0;
    return answer;
  }

  Result<std::vector<StepAnswer>> step(std::span<const SlotToken> steps, bool want_logits) override {
    const std::uint64_t vocab = cpu_.model->output.ne1;
    // The whole list is checked before any token runs, so a refused call changes nothing. As only
    // slot 0 passes and no slot may repeat, an accepted list has at most one entry.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const SlotToken& s = steps[i];
      if (s.slot >= kCpuSlots) return fail(no_slot_error(s.slot, kCpuSlots));
      if (!cpu_.slot.held) return fail("slot {} holds no request: prefill first", s.slot);
      for (std::size_t j = 0; j < i; ++j)
        if (steps[j].slot == s.slot) return fail("slot {} named twice in one step", s.slot);
      if (s.token >= vocab) return fail("token {} is past the vocabulary ({} ids)", s.token, vocab);
    }
    std::vector<StepAnswer> answers;
    answers.reserve(steps.size());
    for (const SlotToken& s : steps) {
      std::vector<float> logits;
      if (auto done = cpu_step_into(cpu_, s.token, logits); !done) {
        // A step that failed part-way leaves no sequence to go on from.
        reset_layer_caches(cpu_.state);
        cpu_forget_sequence(cpu_);
        return std::unexpected(std::move(done).error());
      }
      StepAnswer a;
      // The token is picked before the move below empties `logits`.
      a.token = static_cast<std::uint32_t>(host_argmax(logits));
      if (want_logits) a.logits = std::move(logits);
      answers.push_back(std::move(a));
    }
    return answers;
  }

  // Releasing a slot that is not held succeeds and does nothing, so a second release is harmless.
  Result<void> release(std::uint64_t slot) override {
    if (slot >= kCpuSlots) return fail(no_slot_error(slot, kCpuSlots));
    CpuSlot& s = cpu_.slot;
    if (!s.held) return {};
    s.held = false;
    // The whole sequence, the reply included, is kept for the owner's next
    // prompt.
    cpu_keep_sequence(cpu_);
    return {};
  }

  Result<std::string> slot_action(const SlotAction& a) override {
    if (a.slot >= kCpuSlots) return fail(no_slot_error(a.slot, kCpuSlots));
    if (cpu_.slot.held) return fail("slot {} is busy with a request", a.slot);
    const bool file_action = a.action == "save" || a.action == "restore";
    if (!file_action && a.action != "erase")
      return fail("slot action must be save, restore or erase, not {}", a.action);
    if (file_action && (!a.filename || !a.path)) return fail("slot {}: {} needs a file name", a.slot, a.action);
    CpuSlotFiles files(cpu_);
    // TRY returns on failure, so the bookkeeping below runs only after a restore that succeeded.
    // The empty path can reach this call only for erase.
    const JsonValue answer =
        TRY(slot_save_restore(files, a.slot, a.action, SlotActionRequest{a.filename, a.path.value_or(""), a.owner_tag}));
    if (a.action == "restore") {
      // A later prompt of the owner goes on from the restored sequence.
      cpu_.slot.sys = 0;
      cpu_keep_prompt(cpu_, a.owner_tag, cpu_.slot.tokens);
      // Records that all the ids are kept already, so cpu_keep_sequence need not keep the same
      // sequence again.
      cpu_.slot.kept = cpu_.slot.tokens.size();
    }
    return json_compact(answer);
  }

  SequenceStatus status() const override {
    const CpuSlot& s = cpu_.slot;
    return SequenceStatus{0, {SlotStatus{s.held, s.tokens.size(), s.owner_tag}}};
  }

 private:
  CpuRun& cpu_;
};

}  // namespace

// The CPU engine returned refers to the CpuRun inside `r`, so `r` must outlive it and go on
// holding that run.
Result<std::unique_ptr<SequenceEngine>> runner_sequences(Runner& r) {
  if (auto* cpu = std::get_if<CpuRun>(&r.engine)) {
    if (!cpu->model) return fail("the CPU runner holds no model");
    return std::unique_ptr<SequenceEngine>(new CpuSequences(*cpu));
  }
  // A null GPU pointer fails the second condition and ends in the error below instead of being
  // dereferenced.
  if (auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine); gpu && *gpu) return (*gpu)->sequences();
  return fail("the {} runner holds no slots of its own", runner_kind(r));
}

}  // namespace torvex
