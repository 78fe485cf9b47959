// The MTP draft head: its driver (embedding rows, positions, the recorded
// pass under its own graph keys, the arg-max of the last row) and the MTP
// round of the speculative step with its adaptation.
#include <algorithm>
#include <bit>

#include "base/run_env.hpp"
#include "base/siphash.hpp"
#include "gpu_model/expert_steps.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/speculative.hpp"

namespace torvex {
namespace {

// Per row the position and the step's sequence number (0: no CPU work).
Result<void> upload_head_positions(Backend& b, const GpuBuffer& dst, std::uint64_t first, std::uint64_t n,
                                   std::uint32_t seq) {
  std::vector<std::uint32_t> words(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    words[2 * i] = static_cast<std::uint32_t>(first + i);
    words[2 * i + 1] = seq;
  }
  return b.upload(words.data(), 4 * words.size(), dst, 0);
}

// The expert statistics of a head pass of n rows over its routed experts:
// all on the device, or the routes the pass left in the head's mailbox.
void count_head_routes(GpuModel& last, std::uint64_t n) {
  const GpuDraftHead& h = *last.mtp_head;
  if (!h.layer.ffn_gate_inp || !last.expert_cache) return;
  ExpertCache& cache = *last.expert_cache;
  ExpertRuntime& rt = last.experts;
  if (moe_layer_gpu_only(last)) {
    rt.hits += n * cache.n_expert_used;
    return;
  }
  if (!h.worker) return;
  const std::uint64_t layer = last.model->config.n_layer;
  ++rt.head_route_reads;
  count_block_routes(last, h.worker->block(layer), layer, false);
}

}  // namespace

GraphKey head_graph_key(const GpuModel& shard, DevAddr hidden, std::uint64_t n, bool want, std::int32_t split,
                        bool subset) {
  SipHasher13 h = siphash13_begin();
  siphash13_write_u64(h, hidden);
  siphash13_write_u64(h, n);
  const std::uint8_t flag = want ? 1 : 0;
  siphash13_write(h, std::span<const std::uint8_t>(&flag, 1));
  const auto s = static_cast<std::uint32_t>(split);
  const std::array<std::uint8_t, 4> split_bytes{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                                                static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)};
  siphash13_write(h, split_bytes);
  siphash13_write_u64(h, shard.current_slot);
  const std::uint8_t subset_flag = subset ? 1 : 0;
  siphash13_write(h, std::span<const std::uint8_t>(&subset_flag, 1));
  siphash13_write_u64(h, shard.graph_tag);
  return siphash13_finish(h) | (GraphKey{1} << 63);
}

namespace {

// Part of the experts runs on the CPU, and TORVEX_MTP_ADAPT is not "0".
bool adaptation_on(const GpuModel& m) {
  bool cpu_experts = false;
  for (const GpuModel* s = &m; s; s = s->next_shard.get()) cpu_experts = cpu_experts || s->cpu_moe_layers > 0;
  if (!cpu_experts) return false;
  const auto v = run_switch("TORVEX_MTP_ADAPT");
  return !(v && *v == "0");
}

}  // namespace

DevAddr draft_head_hidden_row(const GpuModel& last, std::uint64_t i) {
  const std::uint64_t row = 4 * last.model->config.n_embd;
  if (last.mtp_head && last.mtp_head->eagle3) return last.mtp_head->eagle3->hidden_in.addr + i * row;
  return last.hidden_rows.addr + i * row;
}

std::uint64_t mtp_draft_count(std::uint16_t history, bool adapt, std::uint64_t draft_len, bool eagle3) {
  const int m = std::popcount(static_cast<unsigned>(history & 0xFFF));
  return adapt && draft_len > 1 && m < (eagle3 ? 7 : 11) ? 1 : draft_len;
}

void mtp_record_step(GpuDraftHead& h, std::uint64_t accepted, bool adapt) {
  const int m = std::popcount(static_cast<unsigned>(h.mtp_history & 0xFFF));
  const int l6 = std::popcount(static_cast<unsigned>(h.mtp_history & 0x3F));
  h.mtp_history = static_cast<std::uint16_t>(((h.mtp_history << 1) & 0xFFF) | (accepted > 0 ? 1 : 0));
  if (!adapt || accepted > 0) return;
  if (h.eagle3) {
    if (m <= 3 && l6 <= 1) h.mtp_skip_steps = 2;
  } else if (m < 9 || l6 < 4) {
    h.mtp_skip_steps = 3;
  }
}

Result<std::uint32_t> run_mtp_head(GpuModel& model, std::span<const std::uint32_t> tokens, DevAddr hidden, bool want) {
  GpuModel& last = last_shard(model);
  if (!last.mtp_head) return fail("MTP head not loaded");
  GpuDraftHead& h = *last.mtp_head;
  const std::uint64_t n = tokens.size(), c0 = h.position;
  if (n == 0 || n > kStepRows) return fail("verify: {} tokens (1 to {})", n, kStepRows);
  if (c0 + n > last.ctx_len) return fail("context full ({} tokens; raise --ctx)", last.ctx_len);
  // The head's cache grows with the sequences' (it starts at their first
  // capacity).
  TRY(grow_draft_head_kv(last, c0 + n));
  Backend& b = *last.backend;
  const Model& mdl = *last.model;
  const std::uint64_t width = mdl.config.n_embd;
  std::vector<float> rows(n * width);
  for (std::uint64_t i = 0; i < n; ++i)
    TRY(embed_token_into(mdl, tokens[i], std::span<float>(rows).subspan(i * width, width)));
  // The head's own step for its worker, when part of its experts runs on
  // the CPU.
  const std::uint32_t seq = h.worker && !moe_layer_gpu_only(last) ? h.worker->post_step() : 0;
  TRY(b.upload(rows.data(), 4 * rows.size(), h.emb_rows, 0));
  TRY(upload_head_positions(b, h.positions, c0, n, seq));
  TRY(upload_head_positions(b, h.rope_positions, c0, n, 0));
  const std::int32_t split = attention_split(c0, n);
  // An MTP layer picks its draft among its subset's rows while the
  // sequence stays in the subset.
  const bool subset = want && !h.eagle3 && h.subset && h.vocab_subset_on;
  const HeadLogits logits = !want ? HeadLogits::None : subset ? HeadLogits::Subset : HeadLogits::Vocab;
  // With run-time adapters the pass reads the device on the host: never
  // captured.
  if (model_has_lora(last))
    TRY(encode_draft_head(last, n, hidden, logits, split));
  else
    TRY(b.graph(head_graph_key(last, hidden, n, want, split, subset),
                [&]() { return encode_draft_head(last, n, hidden, logits, split); }));
  std::int32_t id = 0;
  auto read = [&]() -> Result<void> {
    if (!want) return h.eagle3 ? Result<void>{} : b.sync();
    if (h.eagle3)
      TRY(b.argmax(last.logits_rows.addr, static_cast<std::int32_t>(h.eagle3->draft_vocab), 1, last.step_words.addr));
    else if (subset)
      TRY(b.argmax(last.logits_rows.addr, static_cast<std::int32_t>(h.subset->ids.size()), 1, last.step_words.addr));
    else
      TRY(b.argmax(last.logits_rows.addr + 4 * (n - 1) * mdl.config.n_vocab,
                   static_cast<std::int32_t>(mdl.config.n_vocab), 1, last.step_words.addr));
    return b.download(last.step_words, 0, &id, 4);
  };
  TRY(read());
  // A combine of the head's experts that gave up waiting: the head's block
  // and output again.
  if (TRY(repair_combine_misses(last, h.worker.get(), [&](std::uint64_t) {
        return encode_draft_head(last, n, hidden, logits, split, true);
      })))
    TRY(read());
  h.position = c0 + n;
  count_head_routes(last, n);
  // The pick of a subset pass is a place in the subset's id list; a draft
  // token of an EAGLE3 head is mapped to the target vocabulary.
  if (subset && id >= 0 && static_cast<std::uint64_t>(id) < h.subset->ids.size())
    id = static_cast<std::int32_t>(h.subset->ids[static_cast<std::size_t>(id)]);
  if (want && h.eagle3 && id >= 0 && static_cast<std::uint64_t>(id) < h.eagle3->d2t.size())
    id = h.eagle3->d2t[static_cast<std::size_t>(id)];
  return static_cast<std::uint32_t>(id);
}

Result<void> feed_draft_head_prompt_token(GpuModel& m, std::uint32_t token) {
  GpuModel& last = last_shard(m);
  if (!last.mtp_head || last.position == 0) return {};
  const GpuDraftHead& head = *last.mtp_head;
  if (!head.pending.empty() || head.position + 1 != last.position) return {};
  const std::array<std::uint32_t, 1> one{token};
  TRY(run_mtp_head(m, one, draft_head_hidden_row(last, 0), false));
  return {};
}

Result<std::vector<float>> mtp_accept_tokens(GpuModel& m, std::span<const std::uint32_t> tokens,
                                             std::uint64_t& pending_rows) {
  std::vector<float> logits;
  GpuModel& last = last_shard(m);
  for (std::uint32_t t : tokens) {
    if (last.mtp_head) {
      GpuDraftHead& head = *last.mtp_head;
      std::vector<std::uint32_t> input = std::move(head.pending);
      head.pending.clear();
      if (input.size() != pending_rows || input.size() + 1 > kStepRows) input.clear();
      const std::uint64_t m_before = input.size();
      input.push_back(t);
      TRY(run_mtp_head(m, input, draft_head_hidden_row(last, pending_rows - m_before), false));
      pending_rows = 0;
    }
    logits = TRY(gpu_step_logits(m, t));
    TRY(note_plain_token(m, t));
  }
  return logits;
}

Result<SpecRound> mtp_step(GpuModel& m, std::uint32_t token, std::uint64_t previous_accepted, Sampler& sampler) {
  GpuModel& last = last_shard(m);
  GpuDraftHead& head = *last.mtp_head;
  const bool adapt = adaptation_on(m);
  std::vector<std::uint32_t> input = std::move(head.pending);
  head.pending.clear();
  if (input.size() != previous_accepted) input.clear();
  const std::uint64_t h = input.size();
  // The head reads at most one pass of rows: older pending tokens are
  // dropped with their hidden rows.
  if (h + 1 > kStepRows) input.clear();
  input.push_back(token);
  const std::uint64_t pairs = input.size();
  const std::uint64_t row_bytes = 4 * m.model->config.n_embd;
  const DevAddr hidden = draft_head_hidden_row(last, previous_accepted + 1 - pairs);
  const std::uint64_t c0 = head.position;
  if (adapt && head.mtp_skip_steps > 0) {
    --head.mtp_skip_steps;
    TRY(run_mtp_head(m, input, hidden, false));
    head.position = c0 + pairs;
    return plain_round(m, token, sampler);
  }
  const std::uint64_t cap = std::min<std::uint64_t>(std::min(m.backend->max_step_tokens(), kStepRows), kStepRows) - 1;
  const std::uint64_t d = std::min(mtp_draft_count(head.mtp_history, adapt, m.draft_len, head.eagle3.has_value()), cap);
  if (d == 0) return plain_round(m, token, sampler);
  std::vector<std::uint32_t> fed{token};
  fed.push_back(TRY(run_mtp_head(m, input, hidden, true)));
  for (std::uint64_t i = 1; i < d; ++i) {
    // Later drafts condition on the head's own output row: the row of the
    // last token it read.
    const DevAddr own = head.input.addr + (i == 1 ? pairs - 1 : 0) * row_bytes;
    const std::array<std::uint32_t, 1> one{fed.back()};
    fed.push_back(TRY(run_mtp_head(m, one, own, true)));
  }
  SpecRound r = TRY(verify_round(m, std::move(fed), sampler));
  head.position = c0 + pairs;
  head.pending.assign(r.tokens.begin() + 1, r.tokens.begin() + static_cast<std::ptrdiff_t>(r.kept));
  mtp_record_step(head, r.accepted, adapt);
  return r;
}

}  // namespace torvex
