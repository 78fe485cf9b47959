// Draft rounds of the GPU model: the n-gram round, the draft child's round,
// the cascade in front of them, the verify pass and the rollback after it.
//
// The rollback of a model with recurrent layers takes their state from the
// per-token snapshot series the verify pass filled (`rewind_after_verify`);
// kept tokens beyond the series are run again in one pass from its last
// entry. Without a series (no drafting depth) the recurrent state of the
// current slot is copied before each verify pass, and after a partial
// acceptance that copy is restored and the kept tokens run again. Rows run
// again leave the experts' statistics alone: the verify pass counted every
// row once. Attention layers need only the position cut: rows past it are
// overwritten later.
#include "gpu_model/speculative.hpp"

#include <algorithm>

#include "gpu_model/dflash.hpp"
#include "gpu_model/slots.hpp"
#include "model/layers.hpp"
#include "ops/draft.hpp"

namespace torvex {
namespace {

bool greedy(const Sampler& s) { return s.temp <= 0.0f; }

bool has_recurrent(const GpuModel& m) {
  for (const GpuModel* s = &m; s; s = s->next_shard.get())
    for (const GpuLayer& l : s->layers)
      if (l.kind == 0) return true;
  return false;
}

}  // namespace

std::uint64_t room_left(const GpuModel& m) { return m.ctx_len > m.position + 1 ? m.ctx_len - m.position - 1 : 0; }

std::uint64_t pass_draft_cap(const GpuModel& m) {
  const std::uint64_t rows = std::min(m.backend->max_step_tokens(), kStepRows);
  const std::uint64_t cap = rows > 0 ? rows - 1 : 0;
  return chain_has_ple_rings(m) ? std::min<std::uint64_t>(cap, kPleDraftCap) : cap;
}

namespace {

// The arg-max of row `row` of the last pass's logits, taken on the device.
Result<std::uint32_t> device_argmax(GpuModel& last, std::uint64_t row) {
  Backend& b = *last.backend;
  const std::uint64_t vocab = last.model->config.n_vocab;
  std::int32_t id = 0;
  TRY(b.argmax(last.logits_rows.addr + 4 * row * vocab, static_cast<std::int32_t>(vocab), 1, last.step_words.addr));
  TRY(b.download(last.step_words, 0, &id, 4));
  return static_cast<std::uint32_t>(id);
}

// The tokens in one pass; the last row's logits.
Result<std::vector<float>> pass_last_logits(GpuModel& m, std::span<const std::uint32_t> tokens) {
  std::vector<std::vector<float>> rows = TRY(gpu_step_tokens(m, tokens));
  return std::move(rows.back());
}

// Runs tokens through the model in passes of the back end's most rows,
// without reading logits; `count` false leaves the expert statistics alone.
Result<void> feed_in_passes(GpuModel& m, std::span<const std::uint32_t> tokens, bool count = true) {
  const std::uint64_t most = std::max<std::uint64_t>(pass_draft_cap(m) + 1, 1);
  for (std::size_t at = 0; at < tokens.size(); at += most) {
    const auto part = tokens.subspan(at, std::min<std::size_t>(most, tokens.size() - at));
    TRY(submit_tokens(m, part));
    TRY(recover_combine_miss(last_shard(m), part.size()));
    TRY(advance_sequence(m, part, count));
  }
  return {};
}

void count_round(GpuModel& m, std::uint64_t offered, std::uint64_t accepted) {
  m.spec_offered += offered;
  m.spec_accepted += accepted;
}

void report_to_ngram(GpuModel& m, std::span<const std::uint32_t> tokens) {
  if (m.ngram_drafter) drafter_accept(*m.ngram_drafter, tokens);
}

}  // namespace

Result<SpecRound> verify_round(GpuModel& m, std::vector<std::uint32_t> fed, Sampler& sampler,
                               const std::vector<DraftDistribution>* dists) {
  const std::uint64_t base = m.position, k = fed.size() - 1;
  const Verdict v = TRY(verify_drafts(m, fed, sampler, dists));
  count_round(m, k, v.accepted);
  if (v.accepted < k) TRY(rollback_to_accepted(m, base, v.accepted + 1, fed));
  SpecRound r;
  r.tokens = std::move(fed);
  r.kept = v.accepted + 1;
  r.next = v.next;
  r.accepted = v.accepted;
  return r;
}

namespace {

// One decode step of the child on a token: its greedy choice, or a draw
// with its distribution.
Result<std::pair<std::uint32_t, DraftDistribution>> child_draft(GpuModel& child, std::span<const std::uint32_t> feed,
                                                                Sampler& sampler) {
  if (greedy(sampler)) {
    if (feed.size() == 1) return std::pair{TRY(gpu_step_argmax(child, feed[0])), DraftDistribution{}};
    TRY(submit_tokens(child, feed));
    GpuModel& last = last_shard(child);
    std::uint32_t id = TRY(device_argmax(last, feed.size() - 1));
    if (TRY(recover_combine_miss(last, feed.size()))) id = TRY(device_argmax(last, feed.size() - 1));
    TRY(advance_sequence(child, feed));
    return std::pair{id, DraftDistribution{}};
  }
  const std::vector<float> logits =
      feed.size() == 1 ? TRY(gpu_step_logits(child, feed[0])) : TRY(pass_last_logits(child, feed));
  return sample_draft(sampler, logits);
}

}  // namespace

bool has_drafter(const GpuModel& m) {
  const GpuModel* last = &m;
  while (last->next_shard) last = last->next_shard.get();
  return m.ngram_drafter.has_value() || last->draft_child != nullptr || last->mtp_head.has_value() ||
         last->dflash.has_value();
}

Result<void> copy_sequence(GpuModel& model, GpuSequenceCopy GpuModel::* slot) {
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    GpuSequenceCopy& c = s->*slot;
    Backend& b = *s->backend;
    std::size_t i = 0;
    for (const GpuLayer& l : s->layers) {
      if (l.kind != 0) continue;
      const GpuBuffer& conv = l.state.conv.at(s->current_slot);
      const GpuBuffer& scan = l.state.scan.at(s->current_slot);
      if (c.conv.size() <= i) {
        c.conv.push_back(TRY(b.alloc(conv.len)));
        c.scan.push_back(TRY(b.alloc(scan.len)));
      }
      TRY(b.copy(conv, 0, c.conv[i], 0, conv.len));
      TRY(b.copy(scan, 0, c.scan[i], 0, scan.len));
      ++i;
    }
    c.position = s->position;
    c.ple_context = s->ple_context;
    c.taken = true;
  }
  return {};
}

Result<void> restore_sequence(GpuModel& model, GpuSequenceCopy GpuModel::* slot) {
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    const GpuSequenceCopy& c = s->*slot;
    if (!c.taken) return fail("gpu model: no sequence copy to restore");
    Backend& b = *s->backend;
    std::size_t i = 0;
    for (const GpuLayer& l : s->layers) {
      if (l.kind != 0) continue;
      const GpuBuffer& conv = l.state.conv.at(s->current_slot);
      const GpuBuffer& scan = l.state.scan.at(s->current_slot);
      TRY(b.copy(c.conv.at(i), 0, conv, 0, conv.len));
      TRY(b.copy(c.scan.at(i), 0, scan, 0, scan.len));
      ++i;
    }
    s->position = c.position;
    s->ple_context = c.ple_context;
  }
  if (model.tokens.size() > model.position) model.tokens.resize(model.position);
  return {};
}

Result<Verdict> verify_drafts(GpuModel& m, std::span<const std::uint32_t> fed, Sampler& sampler,
                              const std::vector<DraftDistribution>* draft_dists) {
  const std::uint64_t k = fed.size() - 1;
  if (fed.empty() || k > pass_draft_cap(m)) return fail("verify: {} tokens (1 to {})", fed.size(), pass_draft_cap(m) + 1);
  if (draft_dists && draft_dists->size() < k) return fail("verify: {} draft distributions for {} drafts", draft_dists->size(), k);
  // A growing cache makes room for the pass first; then the room in the
  // context and the key/value cache is checked before anything is launched.
  // Without a snapshot series the recurrent state is copied for the
  // rollback.
  TRY(grow_kv_cache(m, m.current_slot, m.position + fed.size()));
  if (m.position + fed.size() > m.ctx_len || m.position + fed.size() > m.slot_capacity())
    return fail("context full ({} tokens; raise --ctx)", m.ctx_len);
  if (has_recurrent(m) && m.snapshot_depth == 0) {
    TRY(copy_sequence(m, &GpuModel::verify_copy));
  } else {
    for (GpuModel* s = &m; s; s = s->next_shard.get()) {
      s->verify_copy.position = s->position;
      s->verify_copy.ple_context = s->ple_context;
    }
  }
  Verdict v;
  if (greedy(sampler)) {
    TRY(submit_tokens(m, fed));
    GpuModel& last = last_shard(m);
    Backend& b = *last.backend;
    const auto vocab = static_cast<std::int32_t>(m.model->config.n_vocab);
    std::vector<std::int32_t> ids(fed.size());
    TRY(b.argmax(last.logits_rows.addr, vocab, fed.size(), last.step_words.addr));
    TRY(b.download(last.step_words, 0, ids.data(), 4 * ids.size()));
    if (TRY(recover_combine_miss(last, fed.size()))) {
      TRY(b.argmax(last.logits_rows.addr, vocab, fed.size(), last.step_words.addr));
      TRY(b.download(last.step_words, 0, ids.data(), 4 * ids.size()));
    }
    TRY(advance_sequence(m, fed));
    while (v.accepted < k && fed[v.accepted + 1] == static_cast<std::uint32_t>(ids[v.accepted])) ++v.accepted;
    v.next = static_cast<std::uint32_t>(ids[v.accepted]);
    return v;
  }
  const std::vector<std::vector<float>> rows = TRY(gpu_step_tokens(m, fed));
  for (; v.accepted < k; ++v.accepted) {
    const std::uint32_t draft = fed[v.accepted + 1];
    const DraftVerdict d = draft_dists ? TRY(verify_draft_residual(sampler, rows[v.accepted], draft, (*draft_dists)[v.accepted]))
                                       : TRY(verify_draft_token(sampler, rows[v.accepted], draft));
    if (!d.accept) {
      v.next = d.token;
      return v;
    }
  }
  v.next = TRY(sample(sampler, rows[k]));
  return v;
}

Result<void> rollback_to_accepted(GpuModel& m, std::uint64_t base, std::uint64_t keep,
                                  std::span<const std::uint32_t> fed) {
  if (keep == 0 || keep > fed.size() || m.position < base + keep)
    return fail("rollback: keep {} of verify at {}", keep, base);
  if (!has_recurrent(m)) {
    for (GpuModel* s = &m; s; s = s->next_shard.get()) {
      s->position = base + keep;
      if (s->ple_rings.empty()) continue;
      // The per-layer-embedding history as after the kept tokens only.
      if (s->verify_copy.position != base) return fail("rollback: keep {} of verify at {}", keep, base);
      std::array<std::int64_t, 2> history{static_cast<std::int64_t>(s->verify_copy.ple_context[0]),
                                          static_cast<std::int64_t>(s->verify_copy.ple_context[1])};
      for (std::uint32_t t : fed.first(keep)) TRY(per_layer_embeddings(*s->model, history, t));
      s->ple_context = {static_cast<std::uint64_t>(history[0]), static_cast<std::uint64_t>(history[1])};
    }
    if (m.tokens.size() > base + keep) m.tokens.resize(base + keep);
    return {};
  }
  if (m.snapshot_depth > 0) {
    if (keep <= m.snapshot_depth) return rewind_after_verify(m, base, keep);
    // The series covers the first snapshot_depth tokens; the rest run again.
    TRY(rewind_after_verify(m, base, m.snapshot_depth));
    return feed_in_passes(m, fed.subspan(m.snapshot_depth, keep - m.snapshot_depth), false);
  }
  if (!m.verify_copy.taken || m.verify_copy.position != base) return fail("rollback: keep {} of verify at {}", keep, base);
  TRY(restore_sequence(m, &GpuModel::verify_copy));
  return feed_in_passes(m, fed.first(keep), false);
}

Result<SpecRound> plain_round(GpuModel& m, std::uint32_t token, Sampler& sampler) {
  SpecRound r;
  r.tokens = {token};
  if (greedy(sampler)) {
    r.next = TRY(gpu_step_argmax(m, token));
  } else {
    const std::vector<float> logits = TRY(gpu_step_logits(m, token));
    r.next = TRY(sample(sampler, logits));
  }
  return r;
}

Result<SpecRound> ngram_speculative_steps(GpuModel& m, std::uint32_t token, Sampler& sampler) {
  std::uint64_t cap = 0;
  if (!(has_recurrent(m) && m.snapshot_depth == 0)) {
    std::uint64_t most = m.draft_len;
    if (m.ngram_drafter) most = std::max(most, m.ngram_drafter->options.draft_n_max);
    cap = std::min(most, pass_draft_cap(m));
  }
  cap = std::min(cap, room_left(m));
  NgramDraft draft;
  if (m.ngram_drafter && cap > 0) draft = drafter_draft(*m.ngram_drafter, token, cap);
  if (draft.size() > cap) draft.resize(cap);
  if (draft.empty()) {
    const std::array<std::uint32_t, 1> one{token};
    report_to_ngram(m, one);
    return plain_round(m, token, sampler);
  }
  std::vector<std::uint32_t> fed{token};
  fed.insert(fed.end(), draft.begin(), draft.end());
  SpecRound r = TRY(verify_round(m, std::move(fed), sampler));
  report_to_ngram(m, std::span<const std::uint32_t>(r.tokens).first(r.kept));
  return r;
}

Result<SpecRound> draft_child_step(GpuModel& m, std::uint32_t token, Sampler& sampler) {
  GpuModel& last = last_shard(m);
  std::uint64_t limit = has_recurrent(m) ? m.snapshot_depth : pass_draft_cap(m);
  const std::uint64_t y = std::min({room_left(m), m.draft_len, limit, pass_draft_cap(m)});
  if (y == 0 || m.position_offset != 0 || !last.draft_child) return plain_round(m, token, sampler);
  GpuModel& child = *last.draft_child;
  std::vector<std::uint32_t> drafts{token};
  std::vector<DraftDistribution> dists;
  std::vector<std::uint32_t> feed = std::move(last.draft_child_backlog);
  last.draft_child_backlog.clear();
  feed.push_back(token);
  // The child reads the backlog and the token: in one pass when it takes
  // that many rows, else token by token.
  std::pair<std::uint32_t, DraftDistribution> first;
  if (feed.size() <= pass_draft_cap(child) + 1) {
    first = TRY(child_draft(child, feed, sampler));
  } else {
    TRY(feed_in_passes(child, std::span<const std::uint32_t>(feed).first(feed.size() - 1)));
    first = TRY(child_draft(child, std::span<const std::uint32_t>(feed).last(1), sampler));
  }
  drafts.push_back(first.first);
  dists.push_back(std::move(first.second));
  TRY(copy_sequence(child, &GpuModel::child_snapshot));
  for (std::uint64_t i = 1; i < y; ++i) {
    const std::array<std::uint32_t, 1> one{drafts[i]};
    auto [t, q] = TRY(child_draft(child, one, sampler));
    drafts.push_back(t);
    dists.push_back(std::move(q));
  }
  SpecRound r = TRY(verify_round(m, drafts, sampler, greedy(sampler) ? nullptr : &dists));
  const std::uint64_t w = r.accepted;
  // Keep the child in step: its backlog holds the accepted drafts it has
  // not read.
  if (y == 1) {
    last.draft_child_backlog.assign(drafts.begin() + 1, drafts.begin() + 1 + static_cast<std::ptrdiff_t>(w));
  } else if (w == y) {
    TRY(copy_sequence(child, &GpuModel::child_snapshot));
    last.draft_child_backlog = {drafts[y]};
  } else {
    TRY(restore_sequence(child, &GpuModel::child_snapshot));
    last.draft_child_backlog.assign(drafts.begin() + 1, drafts.begin() + 1 + static_cast<std::ptrdiff_t>(w));
  }
  return r;
}

Result<SpecRound> speculative_step(GpuModel& m, std::uint32_t token, std::uint64_t previous_accepted,
                                   Sampler& sampler) {
  GpuModel& last = last_shard(m);
  if (last.dflash) return dflash_step(m, token, sampler);
  if (last.draft_child) return draft_child_step(m, token, sampler);
  if (last.mtp_head && m.position + m.draft_len + 1 <= m.ctx_len) return mtp_step(m, token, previous_accepted, sampler);
  return plain_round(m, token, sampler);
}

bool ngram_draft_beats_dflash(std::uint64_t length, std::uint64_t match) { return length >= 14 && match > 7; }

Result<SpecRound> gpu_generate(GpuModel& m, std::uint32_t token, std::uint64_t previous_accepted, Sampler& sampler) {
  std::uint64_t cap = 0;
  if (has_recurrent(m)) {
    cap = m.snapshot_depth;
  } else {
    const std::uint64_t most = m.ngram_drafter ? m.ngram_drafter->options.draft_n_max : m.draft_len;
    cap = std::min(most, pass_draft_cap(m));
  }
  cap = std::min({cap, room_left(m), pass_draft_cap(m)});
  NgramDraft draft;
  if (cap > 0 && m.ngram_drafter) draft = drafter_draft(*m.ngram_drafter, token, cap);
  if (draft.size() > cap) draft.resize(cap);
  GpuModel& last = last_shard(m);
  if (last.dflash) {
    // A long n-gram draft backed by a long match is verified as it is; any
    // other round is the block drafter's.
    if (!ngram_draft_beats_dflash(draft.size(), m.ngram_drafter ? m.ngram_drafter->last_ngram : 0)) {
      SpecRound r = TRY(dflash_step(m, token, sampler));
      report_to_ngram(m, std::span<const std::uint32_t>(r.tokens).first(r.kept));
      return r;
    }
    std::vector<std::uint32_t> fed{token};
    fed.insert(fed.end(), draft.begin(), draft.end());
    TRY(dflash_capture_pending(last));
    SpecRound r = TRY(verify_round(m, std::move(fed), sampler));
    report_to_ngram(m, std::span<const std::uint32_t>(r.tokens).first(r.kept));
    return r;
  }
  if (draft.empty()) {
    SpecRound r = TRY(speculative_step(m, token, previous_accepted, sampler));
    report_to_ngram(m, std::span<const std::uint32_t>(r.tokens).first(r.kept));
    return r;
  }
  // Neither a draft child nor a draft head: the n-gram round itself.
  if (!last.draft_child && !last.mtp_head) {
    SpecRound r = TRY(ngram_speculative_steps(m, token, sampler));
    r.accepted = 0;
    return r;
  }
  std::vector<std::uint32_t> fed{token};
  fed.insert(fed.end(), draft.begin(), draft.end());
  if (last.draft_child) {
    // The n-gram draft verified on the model (the child is not asked); the
    // child catches up later from its backlog.
    SpecRound r = TRY(verify_round(m, std::move(fed), sampler));
    const std::span<const std::uint32_t> kept = std::span<const std::uint32_t>(r.tokens).first(r.kept);
    last.draft_child_backlog.insert(last.draft_child_backlog.end(), kept.begin(), kept.end());
    report_to_ngram(m, kept);
    return r;
  }
  // The draft head catches up on its pending drafts and the token (no draft
  // of its own), then the n-gram draft is verified.
  GpuDraftHead& head = *last.mtp_head;
  std::vector<std::uint32_t> input = std::move(head.pending);
  head.pending.clear();
  std::uint64_t idx = previous_accepted;
  if (input.size() != idx || idx + 1 > kStepRows) {
    input.clear();
    idx = 0;
  }
  input.push_back(token);
  TRY(run_mtp_head(m, input, draft_head_hidden_row(last, previous_accepted - idx), false));
  SpecRound r = TRY(verify_round(m, std::move(fed), sampler));
  head.pending.assign(r.tokens.begin() + 1, r.tokens.begin() + static_cast<std::ptrdiff_t>(r.kept));
  if (r.accepted > 0) {
    head.mtp_history = static_cast<std::uint16_t>(((head.mtp_history & 0x7FF) << 1) | 1);
    head.mtp_skip_steps = 0;
  }
  report_to_ngram(m, std::span<const std::uint32_t>(r.tokens).first(r.kept));
  return r;
}

Result<void> sync_drafters(GpuModel& m, std::span<const std::uint32_t> prompt) {
  if (m.ngram_drafter) drafter_set_context(*m.ngram_drafter, prompt);
  GpuModel& last = last_shard(m);
  if (!last.draft_child) return {};
  GpuModel& child = *last.draft_child;
  TRY(reset_gpu_sequence(child));
  last.draft_child_backlog.clear();
  if (prompt.empty()) return {};
  TRY(feed_in_passes(child, prompt.first(prompt.size() - 1)));
  last.draft_child_backlog = {prompt.back()};
  return {};
}

Result<void> note_plain_token(GpuModel& m, std::uint32_t token) {
  const std::array<std::uint32_t, 1> one{token};
  report_to_ngram(m, one);
  GpuModel& last = last_shard(m);
  if (!last.draft_child) return {};
  last.draft_child_backlog.push_back(token);
  if (last.draft_child_backlog.size() > kStepRows) {
    // All but the newest token, so that a draft round still has one to read.
    std::vector<std::uint32_t>& b = last.draft_child_backlog;
    TRY(feed_in_passes(*last.draft_child, std::span<const std::uint32_t>(b).first(b.size() - 1)));
    b.erase(b.begin(), b.end() - 1);
  }
  return {};
}

Result<void> reset_drafters(GpuModel& m) {
  if (m.ngram_drafter) drafter_reset(*m.ngram_drafter);
  for (GpuModel* s = &m; s; s = s->next_shard.get()) {
    s->verify_copy.taken = false;
    s->child_snapshot.taken = false;
    s->draft_child_backlog.clear();
    if (s->draft_child) TRY(reset_gpu_sequence(*s->draft_child));
    if (s->dflash) reset_dflash(*s->dflash);
    if (s->mtp_head) {
      GpuDraftHead& h = *s->mtp_head;
      h.position = 0;
      h.pending.clear();
      h.mtp_history = 4095;
      h.mtp_skip_steps = 0;
    }
  }
  restart_subset_counting(m);
  return {};
}

void count_out_of_subset(GpuModel& shard, std::span<const std::uint32_t> tokens) {
  if (shard.mtp_head && shard.mtp_head->subset) {
    GpuDraftHead& h = *shard.mtp_head;
    count_outside_subset(*h.subset, tokens, h.vocab_subset_on, h.outside_vocab);
  }
  if (shard.dflash && shard.dflash->subset) {
    GpuDflashDrafter& d = *shard.dflash;
    count_outside_subset(*d.subset, tokens, d.vocab_subset_on, d.outside_vocab);
  }
}

void restart_subset_counting(GpuModel& m, std::span<const std::uint32_t> reused) {
  for (GpuModel* s = &m; s; s = s->next_shard.get()) {
    if (s->mtp_head) {
      s->mtp_head->outside_vocab = 0;
      s->mtp_head->vocab_subset_on = s->mtp_head->subset.has_value();
    }
    if (s->dflash) {
      // The drafter's block length starts afresh with the sequence too.
      GpuDflashDrafter& d = *s->dflash;
      d.outside_vocab = 0;
      d.vocab_subset_on = d.subset.has_value();
      d.cur_block = d.config.block_size;
      d.low_rounds = 0;
    }
  }
  count_out_of_subset(last_shard(m), reused);
}

}  // namespace torvex
