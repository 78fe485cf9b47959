#include "gpu_model/slots.hpp"

#include <algorithm>

#include "base/invariant.hpp"

namespace torvex {
namespace {

// The live sequence fields of a shard and a slot record trade places.
void exchange_record(GpuModel& shard, GpuSlotState& record) {
  std::swap(shard.position, record.position);
  std::swap(shard.position_offset, record.position_offset);
  std::swap(shard.sectioned_positions, record.sectioned_positions);
  std::swap(shard.ple_context, record.ple_context);
  std::swap(shard.tokens, record.tokens);
  std::swap(shard.cached_key, record.cached_key);
  std::swap(shard.stash, record.stash);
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

bool chain_keeps_whole_prefix_only(const GpuModel& m) {
  return chain_has_ple_rings(m) || chain_has_recurrent_layers(m);
}

void switch_slot(GpuModel& model, std::uint64_t slot) {
  if (model.next_shard) switch_slot(*model.next_shard, slot);
  if (slot >= model.slots.size()) invariant_broken("gpu model: switch to a slot beyond the slot count");
  if (slot == model.current_slot) return;
  // The record of the current slot is empty while it is current: it takes
  // the live fields, and the new slot's record becomes live.
  exchange_record(model, model.slots[model.current_slot]);
  exchange_record(model, model.slots[slot]);
  model.slots[slot] = GpuSlotState{};
  model.current_slot = slot;
}

Result<void> resize_slot_kv(GpuModel& shard, std::uint64_t slot, std::uint64_t capacity, bool copy) {
  Backend& b = *shard.backend;
  const std::uint64_t old = shard.slot_kv_capacity.at(slot);
  std::vector<GpuBuffer*> entries;
  for (GpuLayer& l : shard.layers) {
    if (l.kind != 1 || slot >= l.kv.k.size()) continue;
    entries.push_back(&l.kv.k[slot]);
    entries.push_back(&l.kv.v[slot]);
  }
  // Every new buffer first: a failure leaves the slot as it was.
  std::vector<GpuBuffer> fresh;
  fresh.reserve(entries.size());
  for (const GpuBuffer* e : entries) {
    const std::uint64_t per_position = old ? e->len / old : 0;
    auto buffer = b.alloc(per_position * capacity);
    if (!buffer)
      return fail(std::move(buffer.error())
                      .context(fmt::format("no VRAM to grow a slot's KV cache to {} positions (lower --parallel or --ctx)",
                                           capacity)));
    fresh.push_back(std::move(*buffer));
  }
  TRY(b.sync());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (copy) TRY(b.copy(*entries[i], 0, fresh[i], 0, std::min(entries[i]->len, fresh[i].len)));
    *entries[i] = std::move(fresh[i]);
  }
  shard.slot_kv_capacity[slot] = capacity;
  TRY(b.sync());
  return b.drop_graphs();
}

Result<void> grow_kv_cache(GpuModel& model, std::uint64_t slot, std::uint64_t n) {
  if (model.next_shard) TRY(grow_kv_cache(*model.next_shard, slot, n));
  if (slot >= model.slot_kv_capacity.size()) return {};
  const std::uint64_t c = model.slot_kv_capacity[slot];
  if (n <= c || n > model.ctx_len) return {};
  const std::uint64_t granule = std::max<std::uint64_t>(model.kv_capacity, 1);
  std::uint64_t m = std::max(2 * c, n);
  m = (m + granule - 1) / granule * granule;
  return resize_slot_kv(model, slot, std::min(m, model.ctx_len), true);
}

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

std::vector<GpuBuffer> fixed_state_buffers(const GpuModel& shard) {
  std::vector<GpuBuffer> out;
  for (const GpuLayer& l : shard.layers) {
    if (l.kind != 0 || shard.current_slot >= l.state.conv.size()) continue;
    out.push_back(l.state.conv[shard.current_slot]);
    out.push_back(l.state.scan[shard.current_slot]);
  }
  return out;
}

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
    if (!s->stash) return fail("unstash without stash");
    const SequenceStash& stash = *s->stash;
    const std::vector<GpuBuffer> buffers = fixed_state_buffers(*s);
    for (std::size_t i = 0; i < std::min(buffers.size(), stash.blocks.size()); ++i)
      TRY(s->backend->upload(stash.blocks[i].data(), std::min<std::uint64_t>(stash.blocks[i].size(), buffers[i].len),
                             buffers[i], 0));
    s->position = stash.position;
    s->ple_context = stash.ple_context;
  }
  model.tokens = model.stash->tokens;
  return {};
}

Result<void> rewind_after_verify(GpuModel& model, std::uint64_t start, std::uint64_t keep) {
  const auto refuse = [&] { return fail("rollback: keep {} of verify at {}", keep, start); };
  // keep 0 would leave no token of the pass; it is refused before keep - 1
  // is formed.
  if (keep == 0 || start > model.position || keep > model.position - start) return refuse();
  const std::uint64_t most = std::min<std::uint64_t>(model.backend->max_step_tokens(), kStepRows);
  if (keep - 1 >= most) return refuse();
  if (!chain_has_recurrent_layers(model)) {
    for (GpuModel* s = &model; s; s = s->next_shard.get()) s->position = start + keep;
    model.tokens.resize(std::min<std::size_t>(model.tokens.size(), start + keep));
    return {};
  }
  // Recurrent state cannot be cut: back to the stash taken before the pass,
  // then the kept tokens once more.
  if (!model.stash || model.stash->position != start || model.tokens.size() < start + keep) return refuse();
  const std::vector<std::uint32_t> kept(model.tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                        model.tokens.begin() + static_cast<std::ptrdiff_t>(start + keep));
  TRY(unstash_state(model));
  model.tokens.resize(start);
  TRY(gpu_step_tokens(model, kept));
  return {};
}

}  // namespace torvex
