/*
 * Manages what belongs to one sequence on a chain of shards: the live fields, the key/value
 * buffers that grow with it and the fixed-size state that does not. Live fields are swapped with
 * slot records, while device buffers stay in place and are picked by current_slot. Saving, loading
 * and stashing go through fixed_state_buffers and kv_cache_buffers, whose order is therefore the
 * layout of the saved blocks. Growth must come before positions past a slot's capacity are used.
 * After a verify pass, rewind_after_verify cuts the sequence back to the tokens that are kept.
 */
#include "gpu_model/slots.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/invariant.hpp"
#include "model/layers.hpp"

namespace torvex {
namespace {

// The live sequence fields of a shard and a slot record trade places.
void exchange_record(GpuModel& shard, GpuSlotState& record) {
  // Swaps move handles and vectors without copying device memory. The snapshot and stash travel
  // with the slot, so one sequence cannot restore another's. Per-slot buffers are absent here
  // because they are indexed by slot.
  std::swap(shard.position, record.position);
  std::swap(shard.position_offset, record.position_offset);
  std::swap(shard.sectioned_positions, record.sectioned_positions);
  std::swap(shard.ple_context, record.ple_context);
  std::swap(shard.tokens, record.tokens);
  std::swap(shard.cached_key, record.cached_key);
  std::swap(shard.stash, record.stash);
  std::swap(shard.snapshot, record.snapshot);
  std::swap(shard.snapshot_tokens, record.snapshot_tokens);
  std::swap(shard.snapshot_tag, record.snapshot_tag);
}

}  // namespace

bool chain_has_recurrent_layers(const GpuModel& m) {
  for (const GpuModel* s = &m; s; s = s->next_shard.get())
    for (const GpuLayer& l : s->layers)
      if (l.kind == 0) return true;
  return false;
}

bool chain_has_ple_rings(const GpuModel& m) {
  for (const GpuModel* s = &m; s; s = s->next_shard.get())
    if (!s->ple_rings.empty()) return true;
  return false;
}

// True when the chain holds state that cannot be cut back to a shorter prefix by lowering the
// position, as plain key/value rows can. One shard with such state decides for the whole chain.
bool chain_keeps_whole_prefix_only(const GpuModel& m) {
  for (const GpuModel* s = &m; s; s = s->next_shard.get())
    if (s->qsa) return true;
  return chain_has_ple_rings(m) || chain_has_recurrent_layers(m);
}

void switch_slot(GpuModel& model, std::uint64_t slot) {
  // Every shard has its own records and current_slot, so the later shards are switched by
  // recursion before this one.
  if (model.next_shard) switch_slot(*model.next_shard, slot);
  if (slot >= model.slots.size()) invariant_broken("gpu model: switch to a slot beyond the slot count");
  if (slot == model.current_slot) return;
  // The record of the current slot is empty while it is current: it takes
  // the live fields, and the new slot's record becomes live.
  exchange_record(model, model.slots[model.current_slot]);
  // Going from slot 0 to 2, the first exchange left the live fields in record 0 and a blank one
  // live; this one makes record 2 live and parks the blank there.
  exchange_record(model, model.slots[slot]);
  model.slots[slot] = GpuSlotState{};
  model.current_slot = slot;
}

namespace {

// The key/value buffers `entries`, each holding `old` positions, replaced
// by buffers of `capacity` positions: every new buffer first, so that a
// failure leaves them as they were; with `copy` the kept rows move over.
// The captured graphs are dropped (they hold the old addresses).
Result<void> resize_kv_buffers(Backend& b, std::span<GpuBuffer* const> entries, std::uint64_t old,
                               std::uint64_t capacity, bool copy) {
  // Old and new buffers exist side by side until all allocations have succeeded, so a resize
  // briefly needs memory for both sets.
  std::vector<GpuBuffer> fresh;
  fresh.reserve(entries.size());
  for (const GpuBuffer* e : entries) {
    // The row size comes from the buffer itself: 4 MiB for 1024 positions is 4096 bytes a
    // position, so 2048 positions take 8 MiB. `old` must be the capacity the buffers were really
    // made with.
    const std::uint64_t per_position = old ? e->len / old : 0;
    auto buffer = b.alloc(per_position * capacity);
    if (!buffer)
      return fail(std::move(buffer.error())
                      .context(fmt::format("no VRAM to grow a slot's KV cache to {} positions (lower --parallel or --ctx)",
                                           capacity)));
    fresh.push_back(std::move(*buffer));
  }
  // Work already queued may still use the old buffers, so it is waited for before they are copied
  // and replaced.
  TRY(b.sync());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The smaller length bounds the copy, so it holds for shrinking as well as growing.
    if (copy) TRY(b.copy(*entries[i], 0, fresh[i], 0, std::min(entries[i]->len, fresh[i].len)));
    *entries[i] = std::move(fresh[i]);
  }
  TRY(b.sync());
  return b.drop_graphs();
}

// The capacity that holds n positions from c: at least double, rounded up
// to the initial capacity, never past the context.
std::uint64_t grown_capacity(const GpuModel& shard, std::uint64_t c, std::uint64_t n) {
  // With a granule of 4096 and c 4096, n 5000 gives 8192 and n 10000 gives 12288; a context of
  // 10240 cuts the latter to 10240. Callers have checked n <= ctx_len, so the cut still holds n.
  // Doubling keeps the number of resizes, each of which copies all rows and drops the graphs,
  // small as a sequence grows.
  const std::uint64_t granule = std::max<std::uint64_t>(shard.kv_capacity, 1);
  std::uint64_t m = std::max(2 * c, n);
  m = (m + granule - 1) / granule * granule;
  return std::min(m, shard.ctx_len);
}

}  // namespace

Result<void> resize_slot_kv(GpuModel& shard, std::uint64_t slot, std::uint64_t capacity, bool copy) {
  const std::uint64_t old = shard.slot_kv_capacity.at(slot);
  std::vector<GpuBuffer*> entries;
  for (GpuLayer& l : shard.layers) {
    // Only attention layers (kind 1) have rows to resize, and a layer without buffers for this
    // slot is passed over.
    if (l.kind != 1 || slot >= l.kv.k.size()) continue;
    entries.push_back(&l.kv.k[slot]);
    entries.push_back(&l.kv.v[slot]);
  }
  TRY(resize_kv_buffers(*shard.backend, entries, old, capacity, copy));
  // Recorded only after success: the next resize divides the buffer length by this number, so the
  // two must change together.
  shard.slot_kv_capacity[slot] = capacity;
  return {};
}

Result<void> grow_draft_head_kv(GpuModel& last, std::uint64_t n) {
  if (!last.mtp_head) return {};
  GpuDraftHead& h = *last.mtp_head;
  const std::uint64_t c = h.kv_positions;
  // Outside c < n <= ctx_len this is a quiet success without growth, so the caller bounds n by the
  // context itself. The head has one pair of buffers in use, at index 0, with its own count in
  // kv_positions.
  if (n <= c || n > last.ctx_len || h.layer.kv.k.empty() || h.layer.kv.v.empty()) return {};
  const std::uint64_t capacity = grown_capacity(last, c, n);
  const std::array<GpuBuffer*, 2> entries{&h.layer.kv.k[0], &h.layer.kv.v[0]};
  TRY(resize_kv_buffers(*last.backend, entries, c, capacity, true));
  h.kv_positions = capacity;
  return {};
}

Result<void> grow_kv_cache(GpuModel& model, std::uint64_t slot, std::uint64_t n) {
  // Later shards grow first. If an earlier one then fails, the grown ones stay valid, since each
  // shard records its own capacity and a retry finds them large enough.
  if (model.next_shard) TRY(grow_kv_cache(*model.next_shard, slot, n));
  if (slot >= model.slot_kv_capacity.size()) return {};
  const std::uint64_t c = model.slot_kv_capacity[slot];
  if (n <= c || n > model.ctx_len) return {};
  return resize_slot_kv(model, slot, grown_capacity(model, c, n), true);
}

// Lists key then value buffer per attention layer, in layer order, each with the positions it
// holds. Saved kv_blocks follow this order, so changing it would make stored entries load into the
// wrong buffers.
std::vector<std::pair<GpuBuffer, std::uint64_t>> kv_cache_buffers(const GpuModel& shard) {
  const std::uint64_t cap =
      shard.current_slot < shard.slot_kv_capacity.size() ? shard.slot_kv_capacity[shard.current_slot] : shard.ctx_len;
  std::vector<std::pair<GpuBuffer, std::uint64_t>> out;
  for (const GpuLayer& l : shard.layers) {
    if (l.kind != 1 || shard.current_slot >= l.kv.k.size()) continue;
    out.emplace_back(l.kv.k[shard.current_slot], cap);
    out.emplace_back(l.kv.v[shard.current_slot], cap);
  }
  return out;
}

Result<void> reset_slot_sequence(GpuModel& model) {
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    s->stash.reset();
    const std::uint64_t slot = s->current_slot;
    // A grown slot goes back to its initial capacity, which returns the memory; no rows are copied
    // because the sequence they belong to ends here. A slot at its initial size keeps its buffers
    // and has them zeroed.
    if (slot < s->slot_kv_capacity.size() && s->slot_kv_capacity[slot] > s->kv_capacity) {
      TRY(resize_slot_kv(*s, slot, s->kv_capacity, false));
    } else {
      for (const GpuLayer& l : s->layers)
        if (l.kind == 1 && slot < l.kv.k.size()) {
          TRY(s->backend->zero(l.kv.k[slot]));
          TRY(s->backend->zero(l.kv.v[slot]));
        }
    }
  }
  return reset_gpu_sequence(model);
}

// The order is convolution and scan per recurrent layer, then the per-layer-embedding ring, the
// pooled indexer buffers and the indexer ring. Entries and stashes store blocks by this index
// without names, and chain_shard_layouts counts on the recurrent states coming first.
std::vector<GpuBuffer> fixed_state_buffers(const GpuModel& shard) {
  const std::uint64_t slot = shard.current_slot;
  std::vector<GpuBuffer> out;
  for (const GpuLayer& l : shard.layers) {
    if (l.kind != 0 || slot >= l.state.conv.size()) continue;
    out.push_back(l.state.conv[slot]);
    out.push_back(l.state.scan[slot]);
  }
  if (slot < shard.ple_rings.size()) out.push_back(shard.ple_rings[slot].first);
  if (shard.qsa) {
    for (const GpuLayer& l : shard.layers)
      if (l.indexer && slot < l.indexer->pooled.size()) out.push_back(l.indexer->pooled[slot]);
    if (slot < shard.qsa->rings.size()) out.push_back(shard.qsa->rings[slot]);
  }
  return out;
}

std::vector<ShardLayout> chain_shard_layouts(const GpuModel& model) {
  std::vector<ShardLayout> out;
  for (const GpuModel* s = &model; s; s = s->next_shard.get()) {
    ShardLayout l;
    l.layer_count = s->layers.size();
    // Bytes per token is length over capacity, so it does not depend on how far the slot has
    // grown; a capacity of 0 gives 0 and avoids the division.
    for (const auto& [buffer, cap] : kv_cache_buffers(*s)) l.kv_bytes_per_token.push_back(cap ? buffer.len / cap : 0);
    // The recurrent layers' convolution and scan states, f32, lead the
    // state blocks (fixed_state_buffers).
    for (const GpuLayer& layer : s->layers)
      if (layer.kind == 0 && s->current_slot < layer.state.conv.size()) l.f32_state_blocks += 2;
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<KvCacheBuffer> chain_kv_buffers(const GpuModel& model) {
  std::vector<KvCacheBuffer> out;
  // Covers the given shard alone; next_shard is not followed.
  for (const auto& [buffer, cap] : kv_cache_buffers(model)) out.push_back(KvCacheBuffer{buffer.len, cap});
  return out;
}

Result<std::optional<PromptCacheEntry>> chain_state_entry(GpuModel& model, std::uint64_t budget,
                                                          std::uint64_t owner) {
  const std::uint64_t n = model.tokens.size();
  if (n == 0) return std::optional<PromptCacheEntry>();
  std::uint64_t bytes = 0;
  // The size is summed before anything is downloaded, so an entry over the budget costs no
  // transfer. With 100 tokens, a 16 MiB buffer of 4096 positions counts 4096 bytes a position, or
  // 409600 in all.
  for (const GpuModel* s = &model; s; s = s->next_shard.get()) {
    for (const GpuBuffer& b : fixed_state_buffers(*s)) bytes += b.len;
    for (const auto& [buffer, cap] : kv_cache_buffers(*s)) bytes += n * (cap ? buffer.len / cap : 0);
  }
  if (bytes > budget) return std::optional<PromptCacheEntry>();
  PromptCacheEntry e;
  e.owner_tag = owner;
  e.tokens = model.tokens;
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    // Queued launches may still be writing the state, so they finish before it is read.
    TRY(s->backend->sync());
    CachePart part;
    for (const GpuBuffer& b : fixed_state_buffers(*s)) {
      std::vector<std::uint8_t> block(b.len);
      TRY(s->backend->download(b, 0, block.data(), block.size()));
      part.state_blocks.push_back(std::move(block));
    }
    for (const auto& [buffer, cap] : kv_cache_buffers(*s)) {
      // Only the first n rows are taken. They lie at the start of the buffer, so a single download
      // from offset 0 covers them and the entry can later load into a buffer of another capacity.
      std::vector<std::uint8_t> block(n * (cap ? buffer.len / cap : 0));
      TRY(s->backend->download(buffer, 0, block.data(), block.size()));
      part.kv_blocks.push_back(std::move(block));
    }
    part.ple_context = s->ple_context;
    e.parts.push_back(std::move(part));
  }
  return std::optional(std::move(e));
}

Result<void> load_chain_state_entry(GpuModel& model, PromptCacheEntry& e) {
  const std::uint64_t n = e.tokens.size();
  const auto does_not_fit = [] { return fail("saved state does not fit this model's buffers"); };
  if (n == 0 || n > model.ctx_len) return does_not_fit();
  // Growth precedes the checks because they demand room for n rows. An entry that is then refused
  // may leave the buffers larger, but their rows unchanged.
  TRY(grow_kv_cache(model, model.current_slot, n));
  std::size_t shard = 0;
  // The first pass only compares and the second only writes, so an entry that does not fit on the
  // last shard is refused before the first one is overwritten.
  for (const GpuModel* s = &model; s; s = s->next_shard.get(), ++shard) {
    if (shard >= e.parts.size()) return does_not_fit();
    const CachePart& part = e.parts[shard];
    const std::vector<GpuBuffer> state = fixed_state_buffers(*s);
    const auto kv = kv_cache_buffers(*s);
    if (part.state_blocks.size() != state.size() || part.kv_blocks.size() != kv.size()) return does_not_fit();
    for (std::size_t i = 0; i < state.size(); ++i)
      if (part.state_blocks[i].size() != state[i].len) return does_not_fit();
    // Since n is at least 1 here, the test on the capacity also rules out a division by 0.
    for (std::size_t i = 0; i < kv.size(); ++i)
      if (kv[i].second < n || part.kv_blocks[i].size() != n * (kv[i].first.len / kv[i].second)) return does_not_fit();
  }
  // The loop catches too few parts; this catches an entry with more parts than the chain has
  // shards.
  if (shard != e.parts.size()) return does_not_fit();
  shard = 0;
  for (GpuModel* s = &model; s; s = s->next_shard.get(), ++shard) {
    const CachePart& part = e.parts[shard];
    const std::vector<GpuBuffer> state = fixed_state_buffers(*s);
    const auto kv = kv_cache_buffers(*s);
    for (std::size_t i = 0; i < state.size(); ++i)
      TRY(s->backend->upload(part.state_blocks[i].data(), part.state_blocks[i].size(), state[i], 0));
    for (std::size_t i = 0; i < kv.size(); ++i)
      TRY(s->backend->upload(part.kv_blocks[i].data(), part.kv_blocks[i].size(), kv[i].first, 0));
    TRY(s->backend->sync());
    s->position = n;
    s->position_offset = 0;
    s->sectioned_positions = false;
    s->ple_context = part.ple_context;
    s->stash.reset();
  }
  // Rows below the snapshot's end may now hold another prefix.
  model.snapshot_tokens.clear();
  // The entry is consumed: its tokens move into the model, so a caller that needs its tag or
  // length reads them beforehand or from the model.
  model.tokens = std::move(e.tokens);
  return {};
}

// Keeps the fixed-size state in host memory, but no key/value rows. What runs before unstash_state
// must therefore leave the rows below the stashed position as they are.
Result<void> stash_state(GpuModel& model, std::span<const std::uint32_t> tokens) {
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    SequenceStash stash;
    TRY(s->backend->sync());
    for (const GpuBuffer& buf : fixed_state_buffers(*s)) {
      std::vector<std::uint8_t> block(buf.len);
      TRY(s->backend->download(buf, 0, block.data(), block.size()));
      stash.blocks.push_back(std::move(block));
    }
    stash.position = s->position;
    stash.ple_context = s->ple_context;
    stash.tokens.assign(tokens.begin(), tokens.end());
    stash.tag = s->sequence_tag;
    s->stash = std::move(stash);
  }
  return {};
}

Result<void> unstash_state(GpuModel& model) {
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    // The stash is read and left in place, so it can be restored more than once;
    // load_chain_state_entry and reset_slot_sequence are what discard it.
    if (!s->stash) return fail("unstash without stash");
    const SequenceStash& stash = *s->stash;
    const std::vector<GpuBuffer> buffers = fixed_state_buffers(*s);
    for (std::size_t i = 0; i < std::min(buffers.size(), stash.blocks.size()); ++i)
      TRY(s->backend->upload(stash.blocks[i].data(), std::min<std::uint64_t>(stash.blocks[i].size(), buffers[i].len),
                             buffers[i], 0));
    s->position = stash.position;
    s->ple_context = stash.ple_context;
  }
  // The loop has already failed if the first shard had no stash, so the dereference holds.
  model.tokens = model.stash->tokens;
  return {};
}

namespace {

// One shard's delta-net layers back to the state after token keep - 1 of
// the verify pass: the convolution entry keep - 1, the scan entry below it
// in the series and the kernel again over the kept tokens after that entry.
Result<void> rewind_recurrent_layers(GpuModel& s, std::uint64_t keep) {
  Backend& b = *s.backend;
  const ModelConfig& c = s.model->config;
  // Floats per token row in the saved channel series: the inner width plus two blocks of groups
  // times state size. It is the row stride used for sn.y below.
  const std::uint64_t ch = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
  const std::uint64_t head = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1);
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.ssm_d_state));
  const auto i32 = [](std::uint64_t v) { return static_cast<std::int32_t>(v); };
  const std::uint64_t slot = s.current_slot;
  for (const GpuLayer& l : s.layers) {
    if (l.kind != 0) continue;
    const GpuSpecSnapshots& sn = *l.spec_snapshots;
    const GpuBuffer& conv = l.state.conv.at(slot);
    const GpuBuffer& scan = l.state.scan.at(slot);
    // Convolution states are kept per token but scan states once every `stride` tokens. With
    // stride 4 and keep 7, j is 1 and from is 4: the scan restarts after token 4 and the
    // convolution entry is number 6.
    const std::uint64_t j = (keep - 1) / sn.stride, from = j * sn.stride;
    TRY(b.copy(sn.conv, (keep - 1) * conv.len, conv, 0, conv.len));
    TRY(b.copy(sn.scan, j * scan.len, scan, 0, scan.len));
    // Replays tokens from + 1 to keep - 1 on top of the copied scan state: tokens 5 and 6 in that
    // example. With keep 5 the entry already is the wanted state and nothing is launched. The
    // factor 4 turns float offsets into bytes.
    if (keep - 1 > from)
      TRY(b.deltanet_seq(sn.y.addr + 4 * (from + 1) * ch, scan.addr, sn.beta.addr + 4 * (from + 1) * c.ssm_dt_rank,
                         sn.g.addr + 4 * (from + 1) * c.ssm_dt_rank, l.ssm_dt_bias.addr, l.ssm_a.addr, 0,
                         i32(c.ssm_n_group), i32(c.ssm_dt_rank), c.k_interleave, i32(c.ssm_d_state), i32(head), scale,
                         i32(keep - 1 - from), i32(ch), 0, 0));
  }
  return {};
}

bool shard_has_recurrent_layers(const GpuModel& s) {
  return std::any_of(s.layers.begin(), s.layers.end(), [](const GpuLayer& l) { return l.kind == 0; });
}

}  // namespace

Result<void> rewind_after_verify(GpuModel& model, std::uint64_t start, std::uint64_t keep) {
  const auto refuse = [&] { return fail("rollback: keep {} of verify at {}", keep, start); };
  // keep 0 would leave no token of the pass; it is refused before keep - 1
  // is formed.
  if (keep == 0 || start > model.position || keep > model.position - start) return refuse();
  // Every token of the pass kept: the live state is already the one wanted.
  const bool whole = start + keep == model.position;
  const bool recurrent = chain_has_recurrent_layers(model);
  const std::uint64_t most = std::min<std::uint64_t>(model.backend->max_step_tokens(), kStepRows);
  // Without recurrent layers the step size is the bound: no pass has more rows than `most`, so a
  // larger keep cannot come from one.
  if (!recurrent && keep - 1 >= most) return refuse();
  if (recurrent && !whole) {
    // The snapshots describe the latest pass only, so they count just when that pass began at
    // `start` and reached as deep as keep - 1.
    if (keep - 1 >= model.snapshot_depth || model.pass_start != start) return refuse();
    for (const GpuModel* s = &model; s; s = s->next_shard.get())
      for (const GpuLayer& l : s->layers)
        if (l.kind == 0 && (!l.spec_snapshots || keep > l.spec_snapshots->conv_count)) return refuse();
  }
  if (model.tokens.size() < start + keep) return refuse();
  // The per-layer-embedding context as after the kept tokens.
  if (chain_has_ple_rings(model) && !whole) {
    if (model.pass_start != start) return refuse();
    // The context cannot be run backwards, so it is replayed from its value at the start of the
    // pass over the kept tokens. The calls matter for how they advance `history`; their result is
    // dropped.
    std::array<std::int64_t, 2> history{static_cast<std::int64_t>(model.pass_ple_context[0]),
                                        static_cast<std::int64_t>(model.pass_ple_context[1])};
    for (std::uint64_t i = start; i < start + keep; ++i) TRY(per_layer_embeddings(*model.model, history, model.tokens[i]));
    model.ple_context = {static_cast<std::uint64_t>(history[0]), static_cast<std::uint64_t>(history[1])};
  }
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    // Asked per shard, because recurrent layers may sit on only part of the chain. Shards without
    // them need just the new position.
    if (!whole && shard_has_recurrent_layers(*s)) {
      // The copies and launches as one unit: a captured graph per kept
      // count and slot, or directly when the steps run without graphs.
      const GraphKey key = keep | (GraphKey{s->current_slot & 0xff} << 16) | s->graph_tag | 0x2FC0000000000000ull;
      // In the key, keep 5 on slot 2 contributes 0x20005. The graph can be reused because the kept
      // count fixes the offsets and the slot fixes the live buffers.
      if (s->cpu_worker)
        TRY(rewind_recurrent_layers(*s, keep));
      else
        TRY(s->backend->graph(key, [&]() { return rewind_recurrent_layers(*s, keep); }));
    }
    // With start 100 and keep 5 the position becomes 105 whatever the pass length was. Attention
    // rows beyond it are not cleared; later tokens write over them.
    s->position = start + keep;
  }
  model.tokens.resize(start + keep);
  return {};
}

}  // namespace torvex
