/*
 * Runs one forward pass that feeds a token to each of several slots and returns the next pick for
 * each. step_rows checks the request, builds a table of slots and positions and grows the caches;
 * run_rows then uploads embeddings, walks the shard chain by recursion and reads the results from
 * the last shard. Each shard reached holds the table in row_table, and step_rows clears it whether
 * or not the pass succeeded. Positions and token lists move on only after that, in advance_rows.
 */
#include "gpu_model/step_rows.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "gpu_model/expert_steps.hpp"
#include "gpu_model/slots.hpp"
#include "model/layers.hpp"

namespace torvex {
namespace {

using RowTable = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The current slot's live context sits in the shard itself, not in its slots entry. A reference is
// returned so that embed_rows can write the new context back in place.
std::array<std::uint64_t, 2>& slot_ple_context(GpuModel& shard, std::uint64_t slot) {
  return slot == shard.current_slot ? shard.ple_context : shard.slots[slot].ple_context;
}

// The rows' (position, seq) pairs into a step-parameter buffer.
Result<void> upload_row_positions(Backend& b, const GpuBuffer& dst, const RowTable& rows, std::uint32_t seq) {
  // Two words per row: with seq 5, rows at positions 17 and 4 are sent as 17, 5, 4, 5. The slot is
  // not sent.
  std::vector<std::uint32_t> words;
  words.reserve(2 * rows.size());
  for (const auto& [slot, position] : rows) {
    words.push_back(static_cast<std::uint32_t>(position));
    words.push_back(seq);
  }
  return b.upload(words.data(), 4 * words.size(), dst, 0);
}

// The embedding rows (one copy per hyper-connection stream) into the first
// shard, and the per-layer-embedding rows with each slot's context
// advanced.
Result<void> embed_rows(GpuModel& m, std::span<const StepRow> rows) {
  const Model& model = *m.model;
  const std::uint64_t width = model.config.n_embd, streams = std::max<std::uint64_t>(model.config.hc_n, 1);
  // The layout is row, then stream, then width: with 4 streams and width 8, stream 2 of row 1
  // starts at float (1 * 4 + 2) * 8 = 48.
  std::vector<float> hidden(rows.size() * streams * width);
  std::vector<float> row(width);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    TRY(embed_token_into(model, rows[r].token, row));
    for (std::uint64_t s = 0; s < streams; ++s)
      std::copy(row.begin(), row.end(), hidden.begin() + static_cast<std::ptrdiff_t>((r * streams + s) * width));
  }
  TRY(m.backend->upload(hidden.data(), 4 * hidden.size(), m.hidden_rows, 0));
  if (m.ple_rings.empty()) return {};
  std::vector<float> emb;
  emb.reserve(rows.size() * width);
  for (const StepRow& r : rows) {
    std::array<std::uint64_t, 2>& context = slot_ple_context(m, r.slot);
    std::array<std::int64_t, 2> history{static_cast<std::int64_t>(context[0]), static_cast<std::int64_t>(context[1])};
    const std::vector<float> e = TRY(per_layer_embeddings(model, history, r.token));
    // The rows are packed back to back, so a wrong length would shift the rows after it.
    if (e.size() != width) return fail("a per-layer embedding of {} values for width {}", e.size(), width);
    emb.insert(emb.end(), e.begin(), e.end());
    context = {static_cast<std::uint64_t>(history[0]), static_cast<std::uint64_t>(history[1])};
  }
  return m.backend->upload(emb.data(), 4 * emb.size(), m.scratch.at("emb"), 0);
}

// One shard's part of the pass, then the hand-over to the next shard.
Result<void> step_rows_shard(GpuModel& shard, const RowTable& rows) {
  Backend& b = *shard.backend;
  const std::uint64_t n = rows.size();
  // The positions go up at each step because row_graph_key records only whether a row stands at
  // 2047 or later; a pass kept under one key serves many positions.
  TRY(upload_row_positions(b, shard.step_positions, rows, post_cpu_expert_step(shard)));
  TRY(upload_row_positions(b, shard.rope_positions, rows, 0));
  shard.row_table = rows;
  // A pass with experts on the CPU is recorded anew each step (a combine
  // that gives up waiting leaves the launches after it unrun).
  if (shard.cpu_worker)
    TRY(encode_layers(shard, n, 0));
  else
    TRY(b.graph(row_graph_key(rows) | shard.graph_tag, [&]() { return encode_layers(shard, n, 0); }));
  if (!shard.next_shard) return {};
  // The order matters: the shard's work is waited for, then a missed combine is recovered, and
  // only then do the rows go to the next shard. The last shard has returned above, and run_rows
  // does its recovery.
  TRY(b.sync());
  TRY(recover_combine_miss(shard, n));
  TRY(hand_over_rows(shard, n));
  return step_rows_shard(*shard.next_shard, rows);
}

// The pass, its arg-max picks and the logits asked for.
Result<std::vector<StepRowResult>> run_rows(GpuModel& m, std::span<const StepRow> rows, const RowTable& table) {
  const std::uint64_t n = rows.size();
  TRY(embed_rows(m, rows));
  TRY(step_rows_shard(m, table));
  GpuModel& last = last_shard(m);
  Backend& b = *last.backend;
  const std::uint64_t vocab = m.model->config.n_vocab;
  std::vector<std::uint32_t> picks(n);
  const auto pick = [&]() -> Result<void> {
    TRY(b.argmax(last.logits_rows.addr, static_cast<std::int32_t>(vocab), n, last.step_words.addr));
    return b.download(last.step_words, 0, picks.data(), 4 * n);
  };
  TRY(pick());
  // A recovery makes the first picks stale, so the arg-max is taken again. The logits are
  // downloaded after this point for the same reason.
  if (TRY(recover_combine_miss(last, n))) TRY(pick());
  std::vector<StepRowResult> out(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    out[k].token = picks[k];
    if (!rows[k].logits) continue;
    out[k].logits.resize(vocab);
    TRY(b.download(last.logits_rows, 4 * k * vocab, out[k].logits.data(), 4 * vocab));
  }
  return out;
}

}  // namespace

std::uint64_t& slot_position(GpuModel& shard, std::uint64_t slot) {
  return slot == shard.current_slot ? shard.position : shard.slots[slot].position;
}

std::vector<std::uint32_t>& slot_tokens(GpuModel& shard, std::uint64_t slot) {
  return slot == shard.current_slot ? shard.tokens : shard.slots[slot].tokens;
}

Result<void> advance_rows(GpuModel& m, std::span<const StepRow> rows) {
  const std::uint64_t n = rows.size();
  // Token lists are kept on the first shard only, while positions advance on each shard of the
  // chain.
  for (const StepRow& r : rows) slot_tokens(m, r.slot).push_back(r.token);
  for (GpuModel* s = &m; s; s = s->next_shard.get()) {
    for (const StepRow& r : rows) ++slot_position(*s, r.slot);
    if (s != &m) {
      s->experts.adapt_every = m.experts.adapt_every;
      s->experts.adapt_swaps = m.experts.adapt_swaps;
      s->experts.prefill_protect = m.experts.prefill_protect;
    }
    TRY(advance_expert_cache_shard(*s, n, s->experts.decoded_tokens + n));
  }
  return {};
}

GraphKey row_graph_key(std::span<const std::pair<std::uint64_t, std::uint64_t>> rows) {
  // Rows (2, 17) and (0, 2047) give bit 63, bit 49 for the second row, 0x200 for slot 2 and the
  // count 2. With four rows the slot bytes end at bit 39, clear of the flags from bit 48.
  GraphKey key = (GraphKey{1} << 63) | rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    key |= (rows[i].first & 0xff) << (8 + 8 * i);
    if (rows[i].second >= 2047) key |= GraphKey{1} << (48 + i);
  }
  return key;
}

Result<std::vector<StepRowResult>> step_rows(GpuModel& m, std::span<const StepRow> rows) {
  const std::uint64_t n = rows.size();
  if (n == 0 || n > kMaxStepRows || last_shard(m).mtp_head) return fail("step_rows: {} rows", n);
  // Two rows of one slot would both get the same position from the table, so slots must be
  // distinct.
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].slot >= m.slot_count()) invariant_broken("step_rows: a row's slot beyond the slot count");
    for (std::size_t j = 0; j < i; ++j)
      if (rows[j].slot == rows[i].slot) invariant_broken("step_rows: a slot named by two rows");
  }
  RowTable table;
  for (const StepRow& r : rows) {
    const std::uint64_t p = slot_position(m, r.slot);
    if (p >= m.ctx_len) return fail("context full ({} tokens; raise --ctx)", m.ctx_len);
    table.emplace_back(r.slot, p);
  }
  for (const auto& [slot, p] : table) {
    TRY(grow_kv_cache(m, slot, p + 1));
    // The capacity is checked after growing, since a row at position p needs p + 1 cells: position
    // 2048 needs 2049.
    const std::uint64_t capacity = slot < m.slot_kv_capacity.size() ? m.slot_kv_capacity[slot] : m.kv_capacity;
    if (p + 1 > capacity) return fail("context full ({} tokens; raise --ctx)", m.ctx_len);
  }
  // The result is held instead of being returned early on error, so that the row tables are
  // cleared on failure too.
  Result<std::vector<StepRowResult>> out = run_rows(m, rows, table);
  for (GpuModel* s = &m; s; s = s->next_shard.get()) s->row_table.clear();
  if (!out) return out;
  TRY(advance_rows(m, rows));
  return out;
}

}  // namespace torvex
