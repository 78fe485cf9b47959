#include "gpu_model/gpu_sequences.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>

#include <sys/stat.h>

#include "base/argmax.hpp"
#include "base/invariant.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/prefill_images.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/speculative.hpp"
#include "gpu_model/step_batch.hpp"
#include "gpu_model/step_rows.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "saved_state/prompt_cache.hpp"
#include "saved_state/slot_files.hpp"
#include "slot/scheduler.hpp"

namespace torvex {
namespace {

// Prompt ids read through the decode step between two looks at the other
// slots, when the prompt is not read in chunks.
constexpr std::size_t kStepwisePiece = 16;

// The most ids of a prompt a slot's snapshot covers: `keep`, leaving at
// least the last id to read.
std::uint64_t snapshot_limit(std::span<const std::uint32_t> ids, std::uint64_t keep) {
  return std::min<std::uint64_t>(keep, ids.empty() ? 0 : ids.size() - 1);
}

// The slot files over the chain: a slot's sequence as a prompt-cache entry
// (the recurrent state whole, the key/value rows it holds), written to and
// read from a file. A restored entry takes the owner tag of the request
// that restored it, so no other owner's prompt reuses it.
class GpuSlotFiles final : public GpuChainServices {
 public:
  explicit GpuSlotFiles(GpuModel& m) : GpuChainServices(m) {}

  PromptCache& prompt_cache() override { return cache_; }

  Result<std::optional<PromptCacheEntry>> snapshot_state_to_host(std::uint64_t budget) override {
    return chain_state_entry(m_, budget, m_.cached_key);
  }

  Result<void> load_saved_state(std::size_t index) override {
    if (index >= cache_.entries.size()) invariant_broken("gpu model: saved state index beyond the prompt cache");
    PromptCacheEntry e = std::move(cache_.entries[index]);
    cache_.entries.erase(cache_.entries.begin() + static_cast<std::ptrdiff_t>(index));
    TRY(cache_prefix_state(*this));
    const std::uint64_t owner = e.owner_tag;
    TRY(load_chain_state_entry(m_, e));
    m_.cached_key = owner;
    m_.sequence_tag = owner;
    return {};
  }

  Result<void> switch_slot(std::uint64_t slot) override {
    if (slot >= m_.slot_count()) return fail("no slot {}", slot);
    torvex::switch_slot(m_, slot);
    return {};
  }
  Result<void> gpu_reset_sequence() override {
    TRY(reset_slot_sequence(m_));
    m_.cached_key = 0;
    return {};
  }
  Result<std::pair<std::uint64_t, std::uint64_t>> save_slot_to_file(std::uint64_t slot,
                                                                    const std::string& path) override {
    if (slot >= std::max<std::uint64_t>(m_.slot_count(), 1)) return fail("no slot {}", slot);
    torvex::switch_slot(m_, slot);
    std::optional<PromptCacheEntry> e = TRY(snapshot_state_to_host(UINT64_MAX));
    if (!e) return fail("the slot holds no cached prompt");
    const std::uint64_t tokens = e->tokens.size();
    TRY(write_prompt_cache(*this, path, std::span(&*e, 1)));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error(path, ErrorKind::Io, errno));
    return std::pair{tokens, static_cast<std::uint64_t>(st.st_size)};
  }

 private:
  PromptCache cache_;  // no budget: prefixes are kept in the slots themselves
};

class GpuSequences final : public SequenceEngine {
 public:
  explicit GpuSequences(GpuModel& m) : m_(m), held_(m.slot_count(), false), released_(m.slot_count(), 0) {}

  Result<PrefillAnswer> prefill(std::span<const std::uint32_t> ids, std::uint64_t, std::uint64_t keep,
                                std::uint64_t owner_tag, const CancelFlag& cancel,
                                const BetweenPromptChunks& between) override {
    if (ids.empty()) return fail("an empty prompt");
    return prefill_slot(ids, keep, owner_tag, [&](std::uint64_t slot) {
      return read_prompt(ids, keep, owner_tag, cancel, between, slot,
                         [&](std::uint64_t from, std::uint64_t to, const std::function<Result<void>()>& hook) {
                           return read_ids(ids.subspan(from, to - from), hook);
                         });
    });
  }

  // The prompt's tagged tokens choose the slot and the kept prefix, so a
  // kept prefix holding image rows is reused only for the same images.
  Result<PrefillAnswer> prefill_images(const PrefillImages& images, std::uint64_t keep, std::uint64_t owner_tag,
                                       const CancelFlag& cancel, const BetweenPromptChunks& between) override {
    const VisionPrompt& prompt = images.prompt;
    std::vector<std::uint32_t> tagged = TRY(begin_image_prompt(m_, prompt, images.rows));
    return prefill_slot(tagged, keep, owner_tag, [&](std::uint64_t slot) -> Result<std::pair<std::vector<float>, std::uint64_t>> {
      auto read = TRY(read_prompt(
          tagged, keep, owner_tag, cancel, between, slot,
          [&](std::uint64_t from, std::uint64_t to, const std::function<Result<void>()>& hook) {
            return prefill_vision_range(m_, prompt, images.rows, from, to, [&](GpuModel&) { return hook(); });
          }));
      end_image_prompt(m_, prompt, std::move(tagged));
      return read;
    });
  }

  Result<std::vector<PrefillAnswer>> prefill_batch(std::span<const PrefillEntry> entries,
                                                   const BetweenPromptChunks& between) override {
    std::vector<SlotPrompt> prompts;
    // Each prompt's slot is held while the later ones choose theirs.
    const auto give_back = [&]() {
      for (const SlotPrompt& p : prompts) held_[p.slot] = false;
    };
    for (const PrefillEntry& e : entries) {
      if (e.ids.empty()) {
        give_back();
        return fail("an empty prompt");
      }
      const std::uint64_t n = e.ids.size(), keep = std::min<std::uint64_t>(e.keep, n - 1);
      const std::optional<std::uint64_t> slot = choose_slot(e.ids, keep, e.owner_tag);
      if (!slot) {
        give_back();
        return fail("no free slot: all {} slot(s) are held", held_.size());
      }
      held_[*slot] = true;
      prompts.push_back(SlotPrompt{std::vector<std::uint32_t>(e.ids.begin(), e.ids.end()), *slot, e.owner_tag,
                                   std::min(e.sys, keep), keep});
    }
    const MonoTime started = mono_now();
    auto results = prefill_slots(m_, prompts, [&](GpuModel&) -> Result<void> {
      if (between) between();
      return {};
    });
    if (!results) {
      give_back();
      return std::unexpected(std::move(results).error());
    }
    std::vector<PrefillAnswer> answers;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      switch_slot(m_, prompts[i].slot);
      m_.cached_key = prompts[i].tag;
      answers.push_back(PrefillAnswer{std::move((*results)[i].logits), (*results)[i].reused, prompts[i].slot, started});
    }
    return answers;
  }

  Result<std::vector<StepAnswer>> step(std::span<const SlotToken> steps, bool want_logits) override {
    const std::uint64_t vocab = m_.model->config.n_vocab;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const SlotToken& s = steps[i];
      if (s.slot >= held_.size()) return fail(no_slot_error(s.slot, held_.size()));
      if (!held_[s.slot]) return fail("slot {} holds no request: prefill first", s.slot);
      for (std::size_t j = 0; j < i; ++j)
        if (steps[j].slot == s.slot) return fail("slot {} named twice in one step", s.slot);
      if (s.token >= vocab) return fail("token {} is past the vocabulary ({} ids)", s.token, vocab);
    }
    std::vector<StepAnswer> answers(steps.size());
    // Slots whose rotary positions run ahead of their tokens (and every
    // slot of a model with an MTP head, or a lone pair) step alone; the
    // others share rows passes of up to four slots.
    const bool rows_model = !last_shard(m_).mtp_head && steps.size() > 1;
    std::vector<std::size_t> batch;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (rows_model && slot_offset(steps[i].slot) == 0) {
        batch.push_back(i);
        continue;
      }
      switch_slot(m_, steps[i].slot);
      std::vector<float> logits = TRY(gpu_step_logits(m_, steps[i].token));
      answers[i].token = static_cast<std::uint32_t>(host_argmax(logits));
      if (want_logits) answers[i].logits = std::move(logits);
    }
    // Enough waiting steps on a model with the batched decode: as many as
    // its buffers take in one pass; else rows passes of up to four.
    const BatchPath path = batch_path();
    const bool batched = path.capacity > 0 && batch.size() >= batch_min(path.routed_experts);
    const std::size_t per_pass = batched ? path.capacity : kMaxStepRows;
    for (std::size_t at = 0; at < batch.size(); at += per_pass) {
      const std::size_t count = std::min<std::size_t>(per_pass, batch.size() - at);
      std::vector<StepRow> rows;
      for (std::size_t k = at; k < at + count; ++k)
        rows.push_back(StepRow{steps[batch[k]].slot, steps[batch[k]].token, want_logits});
      switch_slot(m_, rows.front().slot);
      std::vector<StepRowResult> results = TRY(batched ? step_batch(m_, rows, true) : step_rows(m_, rows));
      for (std::size_t k = 0; k < count; ++k) {
        StepAnswer& a = answers[batch[at + k]];
        a.token = results[k].token;
        if (want_logits) a.logits = std::move(results[k].logits);
      }
    }
    return answers;
  }

  Result<void> make_room(std::uint64_t slot) override {
    if (slot >= held_.size()) return fail(no_slot_error(slot, held_.size()));
    const std::uint64_t position = slot == m_.current_slot ? m_.position : m_.slots[slot].position;
    return grow_kv_cache(m_, slot, position + 1);
  }

  BatchPath batch_path() const override {
    return BatchPath{batch_capacity(m_), m_.model->config.n_expert > 0};
  }

  Result<void> release(std::uint64_t slot) override {
    if (slot >= held_.size()) return fail(no_slot_error(slot, held_.size()));
    if (!held_[slot]) return {};
    held_[slot] = false;
    released_[slot] = ++release_count_;
    return {};
  }

  Result<std::string> slot_action(const SlotAction& a) override {
    if (a.slot >= held_.size()) return fail(no_slot_error(a.slot, held_.size()));
    if (held_[a.slot]) return fail("slot {} is busy with a request", a.slot);
    const bool file_action = a.action == "save" || a.action == "restore";
    if (!file_action && a.action != "erase")
      return fail("slot action must be save, restore or erase, not {}", a.action);
    if (file_action && (!a.filename || !a.path)) return fail("slot {}: {} needs a file name", a.slot, a.action);
    GpuSlotFiles files(m_);
    const JsonValue answer =
        TRY(slot_save_restore(files, a.slot, a.action, SlotActionRequest{a.filename, a.path.value_or(""), a.owner_tag}));
    return json_compact(answer);
  }

  SequenceStatus status() const override {
    SequenceStatus st;
    st.context = m_.ctx_len;
    for (std::uint64_t i = 0; i < held_.size(); ++i) {
      const bool current = i == m_.current_slot;
      const std::uint64_t tokens = current ? m_.tokens.size() : m_.slots[i].tokens.size();
      const std::uint64_t key = current ? m_.cached_key : m_.slots[i].cached_key;
      st.slots.push_back(SlotStatus{held_[i], tokens, key});
    }
    return st;
  }

 private:
  const std::vector<std::uint32_t>& cached_tokens(std::uint64_t slot) const {
    return slot == m_.current_slot ? m_.tokens : m_.slots[slot].tokens;
  }
  std::int32_t slot_offset(std::uint64_t slot) const {
    return slot == m_.current_slot ? m_.position_offset : m_.slots[slot].position_offset;
  }
  std::uint64_t cached_key(std::uint64_t slot) const {
    return slot == m_.current_slot ? m_.cached_key : m_.slots[slot].cached_key;
  }

  // The tokens a slot's snapshot covers and its owner tag.
  std::pair<std::span<const std::uint32_t>, std::uint64_t> slot_snapshot(std::uint64_t slot) const {
    if (slot == m_.current_slot) return {m_.snapshot_tokens, m_.snapshot_tag};
    return {m_.slots[slot].snapshot_tokens, m_.slots[slot].snapshot_tag};
  }

  // The free slot with the longest kept prefix of the owner (its cached
  // sequence or its snapshot), then the oldest release, then the highest
  // index.
  std::optional<std::uint64_t> choose_slot(std::span<const std::uint32_t> ids, std::uint64_t keep,
                                           std::uint64_t owner_tag) const {
    std::optional<std::uint64_t> best;
    std::uint64_t best_match = 0;
    const std::span<const std::uint32_t> head = ids.first(snapshot_limit(ids, keep));
    for (std::uint64_t i = 0; i < held_.size(); ++i) {
      if (held_[i]) continue;
      const std::vector<std::uint32_t>& cached = cached_tokens(i);
      std::uint64_t match = 0;
      if (cached_key(i) == owner_tag && cached.size() <= keep && cached.size() <= ids.size() &&
          std::equal(cached.begin(), cached.end(), ids.begin()))
        match = cached.size();
      const auto [snapshot_tokens, snapshot_tag] = slot_snapshot(i);
      match = std::max(match, snapshot_match(snapshot_tokens, snapshot_tag, owner_tag, head));
      const bool better = !best || match > best_match ||
                          (match == best_match && (released_[i] < released_[*best] ||
                                                   (released_[i] == released_[*best] && i > *best)));
      if (better) {
        best = i;
        best_match = match;
      }
    }
    return best;
  }

  // A prompt (`ids` choosing the slot) read by `read_into`(slot) into the
  // chosen slot, made current: the answer with the slot held, or the error
  // with the slot's sequence emptied (it holds part of the prompt: nothing
  // to go on from).
  template <class Read>
  Result<PrefillAnswer> prefill_slot(std::span<const std::uint32_t> ids, std::uint64_t keep, std::uint64_t owner_tag,
                                     Read&& read_into) {
    const std::optional<std::uint64_t> chosen = choose_slot(ids, keep, owner_tag);
    if (!chosen) return fail("no free slot: all {} slot(s) are held", held_.size());
    const std::uint64_t slot = *chosen;
    PrefillAnswer answer;
    answer.started = mono_now();
    answer.slot = slot;
    switch_slot(m_, slot);
    Result<std::pair<std::vector<float>, std::uint64_t>> read = read_into(slot);
    if (!read) {
      switch_slot(m_, slot);
      if (auto reset = reset_slot_sequence(m_); !reset) return std::unexpected(std::move(reset).error());
      return std::unexpected(std::move(read).error());
    }
    held_[slot] = true;
    answer.logits = std::move(read->first);
    answer.reused = read->second;
    return answer;
  }

  // The prompt into the current slot `slot`: the logits of its last id and
  // the ids reused; `read`(from, to, hook) reads ids [from, to) at the
  // current position. It goes on from the longer of the slot's cached
  // sequence and its snapshot. On a chain whose cached sequence is kept
  // only whole, the first `keep` ids (at most all but the last) become the
  // slot's snapshot for the owner's next prompt; elsewhere the cached
  // sequence itself gives any prefix.
  template <class ReadRange>
  Result<std::pair<std::vector<float>, std::uint64_t>> read_prompt(std::span<const std::uint32_t> ids,
                                                                   std::uint64_t keep, std::uint64_t owner_tag,
                                                                   const CancelFlag& cancel,
                                                                   const BetweenPromptChunks& between,
                                                                   std::uint64_t slot, ReadRange&& read) {
    const std::uint64_t limit = snapshot_limit(ids, keep);
    const bool whole_only = chain_keeps_whole_prefix_only(m_);
    std::uint64_t reuse = m_.cached_key == owner_tag ? reusable_prefix(m_.tokens, ids, whole_only) : 0;
    const std::uint64_t snapped =
        m_.snapshot ? snapshot_match(m_.snapshot_tokens, m_.snapshot_tag, owner_tag, ids.first(limit)) : 0;
    if (snapped > reuse) {
      TRY(gpu_restore_state(m_));
      m_.stash.reset();
      reuse = snapped;
    } else if (reuse == 0) {
      TRY(reset_slot_sequence(m_));
    } else {
      // A kept prefix ends before any image row (those ids are tags a
      // prompt shares only with the same image, whose rows run at their own
      // positions and set the offset again), so its positions are the text's.
      for (GpuModel* s = &m_; s; s = s->next_shard.get()) {
        s->position = reuse;
        s->position_offset = 0;
      }
      m_.tokens.resize(reuse);
      m_.stash.reset();
    }
    // A snapshot of other ids than the prompt's has its rows overwritten.
    const std::vector<std::uint32_t>& snap = m_.snapshot_tokens;
    if (snap.size() > ids.size() || !std::equal(snap.begin(), snap.end(), ids.begin())) m_.snapshot_tokens.clear();
    m_.cached_key = owner_tag;
    m_.sequence_tag = owner_tag;
    // A new sequence for the heads' vocabulary subsets: the reused prefix
    // counts here, the rest as it is read.
    restart_subset_counting(m_, ids.first(reuse));
    // Between two chunks: the cancel check, the other slots' steps, then
    // this slot current again.
    const auto hook = [&]() -> Result<void> {
      if (cancel && cancel->load()) return fail(prefill_cancelled_error());
      if (between) {
        between();
        switch_slot(m_, slot);
      }
      return {};
    };
    const std::uint64_t reused = reuse;
    std::uint64_t at = reuse;
    if (whole_only && limit > at) {
      TRY(read(at, limit, hook));
      TRY(keep_snapshot(m_, ids.first(limit)));
      TRY(hook());
      at = limit;
    }
    std::vector<float> last = TRY(read(at, ids.size(), hook));
    return std::pair{std::move(last), reused};
  }

  // Ids at the current position in chunks, or through the decode step in
  // pieces; the hook before every chunk or piece but the first. The
  // logits of the last id.
  Result<std::vector<float>> read_ids(std::span<const std::uint32_t> rest, const std::function<Result<void>()>& hook) {
    if (m_.prefill_plan && rest.size() >= m_.short_prefill_threshold)
      return gpu_prefill(m_, rest, [&](GpuModel&) { return hook(); });
    // Without chunks: pieces through the decode step, the hook between
    // them. A prompt the chunk pass would take counts its routes as a
    // prompt's, folded in at its end.
    const bool prompt = rest.size() >= m_.short_prefill_threshold;
    std::vector<float> last;
    for (std::size_t at = 0; at < rest.size(); at += kStepwisePiece) {
      if (at > 0) TRY(hook());
      const auto piece = rest.subspan(at, std::min<std::size_t>(kStepwisePiece, rest.size() - at));
      last = TRY(prompt ? prefill_prompt_stepwise(m_, piece) : prefill_stepwise(m_, piece));
    }
    if (prompt) TRY(adapt_experts_after_prefill(m_));
    return last;
  }

  GpuModel& m_;
  std::vector<bool> held_;
  std::vector<std::uint64_t> released_;
  std::uint64_t release_count_ = 0;
};

}  // namespace

std::uint64_t reusable_prefix(std::span<const std::uint32_t> cached, std::span<const std::uint32_t> ids,
                              bool whole_only) {
  if (ids.empty()) return 0;
  std::uint64_t reuse = 0;
  while (reuse < cached.size() && reuse < ids.size() && cached[reuse] == ids[reuse]) ++reuse;
  reuse = std::min<std::uint64_t>(reuse, ids.size() - 1);
  if (reuse < cached.size() && whole_only) reuse = 0;
  return reuse;
}

std::unique_ptr<SequenceEngine> gpu_sequences(GpuModel& model) { return std::make_unique<GpuSequences>(model); }

}  // namespace torvex
