// The device snapshot, the state services of the prompt cache over a shard
// chain, the choice of the best kept prefix and the chat prefill that keeps
// the states the next prompt will want.
#include "gpu_model/prefix_reuse.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/speculative.hpp"
#include "saved_state/prompt_cache.hpp"
#include "saved_state/slot_files.hpp"

namespace torvex {
namespace {

// The size test comes first because std::equal reads as many elements of `of` as `head` has. An
// empty head is a prefix of anything, so callers must rule it out themselves.
bool is_prefix(std::span<const std::uint32_t> head, std::span<const std::uint32_t> of) {
  return head.size() <= of.size() && std::equal(head.begin(), head.end(), of.begin());
}

// The state services over the first shard of a chain.
class GpuModelState final : public GpuChainServices {
 public:
  explicit GpuModelState(GpuModel& m) : GpuChainServices(m) {}

  PromptCache& prompt_cache() override { return m_.prompt_cache; }

  // The live state of the current sequence: the fixed-size state buffers in
  // full, the first n rows of every key/value buffer.
  Result<std::optional<PromptCacheEntry>> snapshot_state_to_host(std::uint64_t budget) override {
    // The entry is cut to tokens.size() rows, so the token list has to account for exactly the
    // positions in the state. Otherwise there is nothing to save, which is an empty optional and
    // not an error.
    if (m_.tokens.size() != m_.position) return std::optional<PromptCacheEntry>{};
    return chain_state_entry(m_, budget, m_.sequence_tag);
  }

  Result<void> load_saved_state(std::size_t index) override {
    PromptCache& c = m_.prompt_cache;
    if (index >= c.entries.size()) return fail("no cached entry {}", index);
    // The entry leaves the list before the live state is stored, since storing may change the list
    // and make `index` point elsewhere.
    PromptCacheEntry e = std::move(c.entries[index]);
    c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(index));
    TRY(cache_prefix_state(*this));
    // The tag is put on the model last: snapshot_state_to_host labels the outgoing state with the
    // current sequence_tag, and a failed load must not leave the old sequence under the new owner.
    const std::uint64_t owner = e.owner_tag;
    TRY(load_chain_state_entry(m_, e));
    m_.sequence_tag = owner;
    return {};
  }

  Result<void> switch_slot(std::uint64_t slot) override {
    if (slot >= m_.slot_count()) return fail("no slot {}", slot);
    if (slot != m_.current_slot) return fail("switching GPU slots is not part of this build yet");
    return {};
  }

  Result<void> gpu_reset_sequence() override { return reset_gpu_sequence(m_); }

  Result<std::pair<std::uint64_t, std::uint64_t>> save_slot_to_file(std::uint64_t slot,
                                                                    const std::string& path) override {
    return write_slot_file(*this, slot, path);
  }
};

}  // namespace

std::unique_ptr<GpuStateServices> gpu_state_services(GpuModel& model) {
  return std::make_unique<GpuModelState>(model);
}

namespace {

Result<GpuBuffer> snapshot_buffer(Backend& b, std::uint64_t len, bool host) {
  // The owner handle moves along with the address, so the host memory stays alive as long as the
  // returned buffer. An empty answer falls through to device memory.
  if (host)
    if (std::optional<PinnedBuffer> p = b.alloc_host(len)) return GpuBuffer{std::move(p->owner), p->addr, p->len};
  return b.alloc(len);
}

// The current slot's per-layer-embedding and indexer rings of a shard, each
// with its snapshot copy: they are indexed by position, so a later token
// overwrites what the rows of a snapshot's position read.
std::vector<std::pair<GpuBuffer, GpuBuffer>> slot_rings(const GpuModel& s) {
  const std::uint64_t slot = s.current_slot;
  std::vector<std::pair<GpuBuffer, GpuBuffer>> out;
  if (slot < s.ple_rings.size()) out.push_back(s.ple_rings[slot]);
  if (s.qsa && slot < s.qsa->rings.size() && slot < s.qsa->saved_rings.size())
    out.emplace_back(s.qsa->rings[slot], s.qsa->saved_rings[slot]);
  return out;
}

}  // namespace

Result<GpuSnapshot> alloc_snapshot_buffers(Backend& backend, std::span<const GpuLayer> layers, bool host) {
  GpuSnapshot snap;
  for (const GpuLayer& l : layers) {
    // Layers of another kind still push two empty handles, so index i of the snapshot is layer i
    // of the shard. Kinds 0, 1, 0 give three entries with the middle one empty.
    GpuBuffer conv, scan;
    if (l.kind == 0) {
      conv = TRY(snapshot_buffer(backend, l.state.conv.at(0).len, host));
      scan = TRY(snapshot_buffer(backend, l.state.scan.at(0).len, host));
    }
    snap.conv.push_back(std::move(conv));
    snap.scan.push_back(std::move(scan));
  }
  return snap;
}

Result<void> gpu_save_state(GpuModel& model) {
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    Backend& b = *s->backend;
    // The buffers are made once and reused by later saves. With two or more slots they are asked
    // of host memory, as each slot's record carries its own snapshot.
    if (!s->snapshot) s->snapshot = TRY(alloc_snapshot_buffers(b, s->layers, s->slot_count() >= 2));
    for (std::size_t i = 0; i < s->layers.size(); ++i) {
      const GpuLayer& l = s->layers[i];
      if (l.kind != 0) continue;
      const GpuBuffer& conv = l.state.conv[s->current_slot];
      const GpuBuffer& scan = l.state.scan[s->current_slot];
      TRY(b.copy(conv, 0, s->snapshot->conv[i], 0, conv.len));
      TRY(b.copy(scan, 0, s->snapshot->scan[i], 0, scan.len));
    }
    for (const auto& [live, saved] : slot_rings(*s)) TRY(b.copy(live, 0, saved, 0, live.len));
    s->snapshot->position = s->position;
    s->snapshot->ple_context = s->ple_context;
  }
  // An empty token list makes snapshot_match return 0, so restore_best_prefix does not pick this
  // snapshot until keep_snapshot has recorded its tokens.
  model.snapshot_tokens.clear();
  return {};
}

// Reverses gpu_save_state buffer by buffer. The key/value rows below the saved position must still
// be those of the snapshot's prefix, because nothing here brings them back.
Result<void> gpu_restore_state(GpuModel& model) {
  if (!model.snapshot) return fail("restore_state without save_state");
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    if (!s->snapshot) return fail("restore_state without save_state");
    Backend& b = *s->backend;
    for (std::size_t i = 0; i < s->layers.size(); ++i) {
      const GpuLayer& l = s->layers[i];
      if (l.kind != 0) continue;
      const GpuBuffer& conv = l.state.conv[s->current_slot];
      const GpuBuffer& scan = l.state.scan[s->current_slot];
      TRY(b.copy(s->snapshot->conv[i], 0, conv, 0, conv.len));
      TRY(b.copy(s->snapshot->scan[i], 0, scan, 0, scan.len));
    }
    for (const auto& [live, saved] : slot_rings(*s)) TRY(b.copy(saved, 0, live, 0, live.len));
    s->position = s->snapshot->position;
    s->ple_context = s->snapshot->ple_context;
    s->position_offset = 0;
    s->sectioned_positions = false;
  }
  // Copied, not moved, so that the same snapshot can be restored again for a later prompt.
  model.tokens = model.snapshot_tokens;
  return {};
}

Result<void> keep_snapshot(GpuModel& model, std::span<const std::uint32_t> prefix) {
  // The save has to come first because it clears snapshot_tokens. The caller passes the tokens the
  // live state really stands for; they are not compared with model.tokens.
  TRY(gpu_save_state(model));
  model.snapshot_tokens.assign(prefix.begin(), prefix.end());
  model.snapshot_tag = model.sequence_tag;
  return {};
}

std::uint64_t snapshot_match(std::span<const std::uint32_t> snapshot_tokens, std::uint64_t snapshot_tag,
                             std::uint64_t tag, std::span<const std::uint32_t> head) {
  // All or nothing, since the saved state cannot be cut back to fewer tokens: a snapshot of 5, 8
  // gives 2 for the head 5, 8, 9 but 0 for the head 5.
  return snapshot_tag == tag && is_prefix(snapshot_tokens, head) ? snapshot_tokens.size() : 0;
}

Result<std::uint64_t> restore_best_prefix(GpuModel& model, std::span<const std::uint32_t> tokens,
                                          std::uint64_t limit) {
  // The head stops at `limit`, so a kept state that reaches further is not considered, even when
  // it matches the whole prompt.
  const std::span<const std::uint32_t> head = tokens.first(std::min<std::uint64_t>(limit, tokens.size()));
  for (GpuModel* s = &model; s; s = s->next_shard.get()) s->position_offset = 0;
  const std::uint64_t c = model.snapshot ? snapshot_match(model.snapshot_tokens, model.snapshot_tag,
                                                          model.sequence_tag, head)
                                        : 0;
  const bool snapshot = c > 0;
  // A snapshot of another prefix is overwritten by this prompt: drop it.
  if (!snapshot) model.snapshot_tokens.clear();
  // The longest entry of this tag; of equally long ones the oldest.
  const std::vector<PromptCacheEntry>& entries = model.prompt_cache.entries;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PromptCacheEntry& e = entries[i];
    if (e.owner_tag != model.sequence_tag || e.tokens.empty() || !is_prefix(e.tokens, head)) continue;
    // With >= a later entry of equal length wins: lengths 40, 64, 64 choose index 2. Empty entries
    // were skipped above because they would match any head.
    if (!best || e.tokens.size() >= entries[*best].tokens.size()) best = i;
  }
  if (best && entries[*best].tokens.size() > 0) {
    const std::uint64_t e = entries[*best].tokens.size();
    // On a tie the snapshot wins, as it is restored by back-end copies and leaves the cache entry
    // in place, while loading an entry takes it out of the list and uploads it.
    if (snapshot && c >= e) {
      TRY(gpu_restore_state(model));
      return c;
    }
    TRY(gpu_state_services(model)->load_saved_state(*best));
    return e;
  }
  if (snapshot) {
    TRY(gpu_restore_state(model));
    return c;
  }
  auto services = gpu_state_services(model);
  // The live state must be stored before the reset, which zeroes or replaces the key/value buffers
  // it would be read from.
  TRY(cache_prefix_state(*services));
  TRY(reset_slot_sequence(model));
  return std::uint64_t{0};
}

Result<std::pair<std::vector<float>, std::uint64_t>> prefill_cached(GpuModel& model,
                                                                    std::span<const std::uint32_t> tokens,
                                                                    std::uint64_t sys, std::uint64_t keep,
                                                                    const BetweenChunks& between) {
  const std::uint64_t n = tokens.size();
  // With keep < n at least one token is left for the last prefill, which produces the logits. For
  // n 100, sys 20, keep 90 and nothing reused, the stretches are 0-19, 20-89 and 90-99.
  if (keep < sys || keep >= n) return fail("prefill_cached: sys {}, keep {} of {} tokens", sys, keep, n);
  const std::uint64_t k = TRY(restore_best_prefix(model, tokens, keep));
  // The prompt is a new sequence for the heads' vocabulary subsets: the
  // reused prefix counts here, the rest as the prefill embeds it.
  restart_subset_counting(model, tokens.first(k));
  if (k < sys) TRY(gpu_prefill(model, tokens.subspan(k, sys - k), between));
  // Where the second stretch starts. With sys 20 and keep 90, a reused k of 50 gives 50 and runs
  // 50-89; a k of 90 skips both this stretch and the new snapshot, as the state at keep was just
  // restored.
  const std::uint64_t f = std::max(sys, k);
  if (f < keep) {
    TRY(gpu_prefill(model, tokens.subspan(f, keep - f), between));
    // Taken between the two prefills because the state stands exactly at `keep` here; after the
    // last stretch it would include tokens that the next prompt may not share.
    TRY(keep_snapshot(model, tokens.first(keep)));
    if (model.prompt_cache.cache_path) {
      auto services = gpu_state_services(model);
      // Run as a lambda so that TRY returns from it and not from prefill_cached: a failed download
      // or file write costs a warning while the prompt goes on. An entry over the budget comes
      // back empty and is skipped quietly.
      auto kept = [&]() -> Result<void> {
        std::optional<PromptCacheEntry> snap = TRY(services->snapshot_state_to_host(model.prompt_cache.cache_budget));
        if (!snap) return {};
        cache_insert(model.prompt_cache, std::move(*snap));
        return save_prompt_cache(*services);
      }();
      if (!kept) logf("warning: could not save prompt cache: {:#}", kept.error());
    }
  }
  std::vector<float> logits = TRY(gpu_prefill(model, tokens.subspan(keep), between));
  return std::pair{std::move(logits), k};
}

Result<std::vector<float>> prefill_and_report(GpuModel& model, std::span<const std::uint32_t> tokens) {
  const std::uint64_t n = tokens.size();
  // A prompt at position 0 starts a new sequence for the heads' vocabulary
  // subsets; its tokens count as the prefill embeds them.
  if (model.position == 0) restart_subset_counting(model);
  // A model past position 0 continues its sequence, so looking for a prefix would discard the live
  // state. The test n < 2 also keeps n - 1 from wrapping at 0.
  if (model.position != 0 || n < 2 || !model.prompt_cache.cache_path)
    return gpu_prefill(model, tokens, no_between_chunks());
  const auto start = std::chrono::steady_clock::now();
  // Holding back one token gives the model something to compute logits from: a repeated prompt of
  // 10 tokens can reuse at most 9.
  auto [logits, k] = TRY(prefill_cached(model, tokens, 0, n - 1, no_between_chunks()));
  if (k > 0)
    logf("warm start: reused {}/{} prompt tokens from cache (TTFT {:.1f} ms)", k, n,
         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  // `logits` names a member of the unpacked pair, so the explicit move is what avoids copying the
  // vector.
  return std::move(logits);
}

}  // namespace torvex
