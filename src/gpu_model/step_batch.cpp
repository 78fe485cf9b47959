/*
 * Runs token rows of several slots as one prefill chunk, and feeds whole prompts through such
 * chunks. A batch derives each row's position from its slot, grows the caches, and writes
 * positions and buffer addresses to every shard, so that each row works on its own slot's state.
 * The chunk then runs through the chain, the last shard turns the chosen rows into tokens and
 * logits, and the slots advance last. Prompt prefill plans its rows in phases over the same batch
 * call, and selects a slot with switch_slot before its state is restored, stashed or snapshotted.
 */
#include "gpu_model/step_batch.hpp"

#include <algorithm>
#include <array>

#include "base/invariant.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "gpu_model/slots.hpp"

namespace torvex {
namespace {

// Product option: the rows belong to several slots (the small-batch forms).
constexpr std::uint32_t kRowsGemm = 8;
// Positions of one attention split, and the most splits a row takes.
constexpr std::uint64_t kSplitPositions = 256;
// The count stops growing here: a row at position 7936 already takes 32 splits, and later ones
// take no more.
constexpr std::uint64_t kMaxSplits = 32;

// Each row's position: its slot's, plus the rows of the slot before it.
std::vector<std::uint64_t> row_positions(GpuModel& m, std::span<const StepRow> rows) {
  // For rows of slots 5, 5, 2, with slot 5 at position 10 and slot 2 at 40, the result is 10, 11,
  // 40.
  std::vector<std::uint64_t> p(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].slot >= m.slot_count()) invariant_broken("step_batch: a row's slot beyond the slot count");
    if (k > 0 && rows[k].slot == rows[k - 1].slot) {
      p[k] = p[k - 1] + 1;
      continue;
    }
    // The slot differs from the row before, so it must be new to the batch. A slot that came back
    // later would start from its stored position again and collide with its own earlier rows.
    for (std::size_t j = 0; j < k; ++j)
      if (rows[j].slot == rows[k].slot) invariant_broken("step_batch: the rows of a slot are not consecutive");
    p[k] = slot_position(m, rows[k].slot);
  }
  return p;
}

// The 256-position blocks the longest row attends to, at most 32.
std::uint64_t split_count(std::span<const std::uint64_t> p) {
  // The longest value is a position counted from 0, so a whole block is added before dividing:
  // position 255 gives 1 block and 256 gives 2. No rows at all give 1.
  const std::uint64_t longest = p.empty() ? 0 : *std::max_element(p.begin(), p.end());
  return std::min((longest + kSplitPositions) / kSplitPositions, kMaxSplits);
}

Error decodes_with_step_rows() { return Error("step_batch: this model decodes with step_rows"); }

// The row and answer limits of a shard's buffers, the rotary offset of the
// current slot, the context.
Result<void> check_limits(const GpuModel& shard, std::uint64_t n, std::uint64_t answers,
                          std::span<const std::uint64_t> p) {
  // Dereferenced without a test, so callers check batch_rows first.
  const GpuBatchRows& br = *shard.batch_rows;
  if (n == 0 || n - 1 >= br.rows || answers > br.answers || shard.position_offset != 0)
    return fail("step_batch: {} rows, {} answers", n, answers);
  for (std::uint64_t pos : p)
    if (pos >= shard.ctx_len) return fail("context full ({} tokens; raise --ctx)", shard.ctx_len);
  return {};
}

// The rows' positions and, per layer and row, the addresses of the row's
// slot buffers into the shard's batched-row buffers (rows past n zero).
Result<void> upload_row_tables(GpuModel& shard, std::span<const StepRow> rows, std::span<const std::uint64_t> p) {
  Backend& b = *shard.backend;
  const GpuBatchRows& br = *shard.batch_rows;
  std::vector<std::uint32_t> words(2 * rows.size(), 0);
  for (std::size_t k = 0; k < rows.size(); ++k) words[2 * k] = static_cast<std::uint32_t>(p[k]);
  TRY(b.upload(words.data(), 4 * words.size(), br.positions, 0));
  // The table is laid out for the buffer's full row count, not for the rows of this call. With
  // room for 8 rows, layer 1 and row 2 use entries 20 and 21. The whole table is uploaded each
  // time, so addresses from an earlier, larger batch do not linger.
  std::vector<std::uint64_t> table(2 * shard.layers.size() * br.rows, 0);
  for (std::size_t i = 0; i < shard.layers.size(); ++i) {
    const GpuLayer& l = shard.layers[i];
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::uint64_t slot = rows[k].slot;
      // Layers of kind 1 pass their key and value buffers, the others their conv and scan state.
      // Only the first list's size is checked, so the second must cover the same slots.
      const auto& first = l.kind == 1 ? l.kv.k : l.state.conv;
      const auto& second = l.kind == 1 ? l.kv.v : l.state.scan;
      if (slot >= first.size()) invariant_broken("step_batch: a row's slot beyond the layer's buffers");
      table[2 * (i * br.rows + k)] = first[slot].addr;
      table[2 * (i * br.rows + k) + 1] = second[slot].addr;
    }
  }
  return b.upload(table.data(), 8 * table.size(), br.addresses, 0);
}

// The output stage of the last shard over the answered rows: the final
// norm, the output head, the arg-max; the logits of the rows that ask.
Result<std::vector<StepRowResult>> answer_rows(GpuModel& last, std::span<const StepRow> rows,
                                               std::span<const std::size_t> answers) {
  std::vector<StepRowResult> out(answers.size());
  // A batch in the middle of a prompt has no row to answer, and the output stage is skipped whole.
  if (answers.empty()) return out;
  const ModelConfig& c = last.model->config;
  Backend& b = *last.backend;
  const GpuBatchRows& br = *last.batch_rows;
  const auto e = static_cast<std::int32_t>(c.n_embd);
  const auto vocab = static_cast<std::int32_t>(c.n_vocab);
  const DevAddr hid = last.prefill_plan->regions.at("hid").addr, xn = last.prefill_plan->regions.at("xn").addr;
  const std::uint64_t a = answers.size();
  // The answers are distinct row indices in ascending order, so equal counts mean all rows in
  // place, and one launch norms them together.
  if (a == rows.size()) {
    TRY(b.rms_norm(hid, e, last.output_norm->addr, xn, e, e, a, c.eps));
  } else {
    // Otherwise the norm also packs the rows: answers {1, 4} read hidden rows 1 and 4 and write
    // output rows 0 and 1, so the output head sees no gaps.
    for (std::uint64_t m = 0; m < a; ++m)
      TRY(b.rms_norm(hid + 4 * answers[m] * c.n_embd, e, last.output_norm->addr, xn + 4 * m * c.n_embd, e, e, 1,
                     c.eps));
  }
  TRY(b.gemm(*last.output_head, a, xn, e, br.logits.addr, vocab, kRowsGemm));
  TRY(b.argmax(br.logits.addr, vocab, a, br.tokens.addr));
  std::vector<std::uint32_t> picks(a);
  TRY(b.download(br.tokens, 0, picks.data(), 4 * a));
  for (std::uint64_t m = 0; m < a; ++m) {
    out[m].token = picks[m];
    // The token is filled in for each answer, but the logits stay empty unless the row asked for
    // them.
    if (!rows[answers[m]].logits) continue;
    out[m].logits.resize(c.n_vocab);
    TRY(b.download(br.logits, 4 * m * c.n_vocab, out[m].logits.data(), 4 * c.n_vocab));
  }
  return out;
}

}  // namespace

std::uint64_t batch_capacity(const GpuModel& model) {
  for (const GpuModel* s = &model; s; s = s->next_shard.get())
    if (!s->batch_rows) return 0;
  return model.batch_rows->answers;
}

Result<std::vector<StepRowResult>> step_batch(GpuModel& m, std::span<const StepRow> rows, bool answer_all) {
  const ModelConfig& c = m.model->config;
  if (m.batch_rows && m.batch_rows->direct && c.hadamard && c.hadamard->dense)
    return fail("step_batch: dense Hadamard needs recurrent layers");
  const std::uint64_t n = rows.size();
  const std::vector<std::uint64_t> p = row_positions(m, rows);
  std::vector<std::size_t> answers;
  for (std::size_t k = 0; k < n; ++k)
    if (answer_all || rows[k].logits) answers.push_back(k);
  // Each row needs room for its own position, hence p + 1; the last row of a slot sets the size
  // that slot ends up with.
  for (std::size_t k = 0; k < n; ++k) TRY(grow_kv_cache(m, rows[k].slot, p[k] + 1));
  if (!m.batch_rows || !m.prefill_plan) return std::unexpected(decodes_with_step_rows());
  TRY(check_limits(m, n, answers.size(), p));
  // The direct route is the same chunk of rows over one shard of plain
  // attention layers: one launch per operation for all rows.
  for (GpuModel* s = &m; s; s = s->next_shard.get()) {
    if (!s->batch_rows || !s->prefill_plan) return std::unexpected(decodes_with_step_rows());
    TRY(upload_row_tables(*s, rows, p));
  }
  RowSlots slots;
  for (const StepRow& r : rows) slots.slots.push_back(r.slot);
  slots.splits = split_count(p);
  // Rows times splits may not exceed 32 per answer the buffers hold. With 4 answers the bound is
  // 128, so at 3 splits 42 rows pass and 43 do not.
  if (kMaxSplits * m.batch_rows->answers < slots.splits * n)
    return fail("step_batch: {} rows at {} splits", n, slots.splits);
  std::vector<std::uint32_t> tokens;
  for (const StepRow& r : rows) tokens.push_back(r.token);
  TRY(prefill_chunk(m, tokens, nullptr, &slots));
  GpuModel& last = last_shard(m);
  if (!last.batch_rows || !last.prefill_plan || !last.output_norm || !last.output_head)
    return std::unexpected(decodes_with_step_rows());
  // The last shard has its own buffers, and the answers are written there, so its limits are
  // checked separately from the first shard's.
  TRY(check_limits(last, n, answers.size(), p));
  std::vector<StepRowResult> out = TRY(answer_rows(last, rows, answers));
  // Positions move only after the answers are in hand, so a failure above leaves every slot where
  // it stood.
  TRY(advance_rows(m, rows));
  return out;
}

Result<std::vector<PromptResult>> prefill_slots(GpuModel& m, std::span<const SlotPrompt> prompts,
                                                const BetweenChunks& between) {
  const std::uint64_t count = prompts.size();
  std::vector<std::uint64_t> reused(count, 0);
  // The work sits in a lambda so that each early return, whatever its cause, reaches the one
  // clean-up below.
  const auto run = [&]() -> Result<std::vector<PromptResult>> {
    const std::uint64_t r = batch_capacity(m);
    // A capacity of 0 refuses any number of prompts, which also guarantees that batch_rows exists
    // for the lines after this.
    if (count == 0 || count - 1 >= r) return fail("prefill_slots: {} prompts, {} at most", count, r);
    const bool direct = m.batch_rows->direct;
    // The rows of the three phases: up to sys, up to keep, the rest.
    std::array<std::vector<StepRow>, 3> phases;
    for (std::size_t i = 0; i < count; ++i) {
      const SlotPrompt& pr = prompts[i];
      const std::uint64_t n = pr.tokens.size();
      // Since keep is less than n, the last token is left for the final phase, and that is the row
      // that yields the prompt's logits.
      if (pr.keep < pr.sys || pr.keep >= n || n > m.ctx_len)
        return fail("prefill_slots: sys {}, keep {} of {} tokens", pr.sys, pr.keep, n);
      if (pr.slot >= m.slot_count()) return fail("no slot {}", pr.slot);
      for (std::size_t j = 0; j < i; ++j)
        if (prompts[j].slot == pr.slot) return fail("prefill_slots: slot {} named twice", pr.slot);
      // The slot is made current and its tag set before the prefix lookup, which works on the
      // model's current sequence.
      switch_slot(m, pr.slot);
      TRY(grow_kv_cache(m, pr.slot, n));
      m.sequence_tag = pr.tag;
      const std::uint64_t k = TRY(restore_best_prefix(m, pr.tokens, pr.keep));
      reused[i] = k;
      const auto rows = [&](std::size_t phase, std::uint64_t from, std::uint64_t to) {
        // Logits are requested for the prompt's last token and no other.
        for (std::uint64_t t = from; t < to; ++t) phases[phase].push_back(StepRow{pr.slot, pr.tokens[t], t + 1 == n});
      };
      if (direct) {
        // No recurrent state to catch at a boundary: the stash and the
        // snapshot records are made up front, their rows come with the pass.
        const auto set_position = [&](std::uint64_t at) {
          for (GpuModel* s = &m; s; s = s->next_shard.get()) s->position = at;
        };
        // A boundary the reused prefix already covers gets no new record, and when keep equals sys
        // the stash alone is made.
        if (pr.sys > k) {
          set_position(pr.sys);
          TRY(stash_state(m, std::span(pr.tokens).first(pr.sys)));
        }
        if (pr.keep > std::max(pr.sys, k)) {
          set_position(pr.keep);
          TRY(keep_snapshot(m, std::span(pr.tokens).first(pr.keep)));
        }
        // The position was moved ahead just for the records; it returns to the reused length,
        // where the first row has to start.
        set_position(k);
        rows(2, k, n);
      } else {
        // With sys 10, keep 30, 50 tokens and 16 reused, the first phase is empty, the second runs
        // tokens 16 to 29 and the third 30 to 49.
        rows(0, k, std::max(pr.sys, k));
        rows(1, std::max(pr.sys, k), std::max(pr.keep, k));
        rows(2, std::max(pr.keep, k), n);
      }
    }
    std::uint64_t longest = 0;
    for (const SlotPrompt& pr : prompts) longest = std::max<std::uint64_t>(longest, pr.tokens.size());
    // Here the longest value is a length, not a position, so it is rounded up: 256 tokens take 1
    // split and 257 take 2.
    const std::uint64_t splits = longest == 0 ? 1 : std::min((longest + kSplitPositions - 1) / kSplitPositions, kMaxSplits);
    // Keeps each pass within the split bound of step_batch. With 256 buffer rows, 8 answers and a
    // longest prompt of 2000 tokens there are 8 splits, so a pass takes 32 rows.
    const std::uint64_t batch = std::max<std::uint64_t>(std::min(m.batch_rows->rows, kMaxSplits * r / splits), 1);
    std::vector<std::vector<float>> logits;
    bool first_pass = true;
    for (std::size_t phase = 0; phase < 3; ++phase) {
      const std::vector<StepRow>& list = phases[phase];
      for (std::size_t at = 0; at < list.size(); at += batch) {
        if (!first_pass) TRY(between(m));
        first_pass = false;
        const auto run_rows = std::span(list).subspan(at, std::min<std::size_t>(batch, list.size() - at));
        // Rows were queued prompt by prompt, so the logits arrive in prompt order and entry i
        // belongs to prompt i.
        for (StepRowResult& a : TRY(step_batch(m, run_rows, false))) logits.push_back(std::move(a.logits));
      }
      if (phase == 2 || list.empty()) continue;
      for (const SlotPrompt& pr : prompts) {
        // A prompt without rows in this phase stood at or past the boundary already and has
        // nothing to record.
        if (std::none_of(list.begin(), list.end(), [&](const StepRow& row) { return row.slot == pr.slot; })) continue;
        const std::uint64_t boundary = phase == 0 ? pr.sys : pr.keep;
        switch_slot(m, pr.slot);
        m.sequence_tag = pr.tag;
        // The recurrent state can be recorded for a prefix only while the slot stands exactly at
        // its end, so any other position is an error.
        if (m.position != boundary)
          return fail("prefill_slots: slot {} at {} after phase {}, not {}", pr.slot, m.position, phase, boundary);
        if (phase == 0) {
          TRY(stash_state(m, std::span(pr.tokens).first(pr.sys)));
        } else {
          TRY(keep_snapshot(m, std::span(pr.tokens).first(pr.keep)));
        }
      }
    }
    if (logits.size() != count) invariant_broken("prefill_slots: answers other than the prompts' last tokens");
    std::vector<PromptResult> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = PromptResult{std::move(logits[i]), reused[i]};
    return out;
  };
  Result<std::vector<PromptResult>> out = run();
  if (out) return out;
  // Nothing half-prefilled stays: every named slot starts empty.
  for (const SlotPrompt& pr : prompts) {
    // A slot number out of range may be what caused the failure, and there is no such slot to
    // reset.
    if (pr.slot >= m.slot_count()) continue;
    switch_slot(m, pr.slot);
    // If the reset fails as well, its error is returned in place of the first one.
    if (auto reset = reset_slot_sequence(m); !reset) return std::unexpected(std::move(reset).error());
  }
  return out;
}

}  // namespace torvex
