// The decode step entry points: embed on the host, upload the step
// parameters, run the pass (graph capture or replay, shard hand-over), read
// the logits back, advance the sequence.
#include <atomic>
#include <chrono>
#include <limits>

#include "gpu_model/expert_steps.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "gpu_model/dflash.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/speculative.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/stages.hpp"
#include "model/layers.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// n rows of (position + offset + i, seq) into a step-parameter buffer.
Result<void> upload_positions(Backend& b, const GpuBuffer& dst, std::uint64_t position, std::int64_t offset,
                              std::uint64_t n, std::uint32_t seq) {
  // Each row takes two 32-bit words, 8 bytes in all. The second word is the same for all rows of
  // the upload.
  std::vector<std::uint32_t> words(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The sum is taken in signed 64 bits before it is cut to 32, so a negative offset works:
    // position 100, offset -10 and i = 2 give 92.
    words[2 * i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(position + i) + offset);
    words[2 * i + 1] = seq;
  }
  return b.upload(words.data(), 4 * words.size(), dst, 0);
}

// "context full" and the row count, checked before anything is launched.
Result<void> check_pass(const GpuModel& m, std::uint64_t n) {
  const std::uint64_t most = m.backend->max_step_tokens();
  // Zero rows are refused too, so the code after this check can count on at least one row.
  if (n < 1 || n > std::min(most, kStepRows)) return fail("verify: {} tokens (1 to {})", n, std::min(most, kStepRows));
  // Reaching the limit exactly is allowed: at position 4090 of a 4096-token context 6 rows pass
  // and 7 fail. The slot's present capacity binds as well, which is why submit_pass grows the
  // cache before it calls this.
  if (m.position + n > m.ctx_len || m.position + n > m.slot_capacity())
    return fail("context full ({} tokens; raise --ctx)", m.ctx_len);
  return {};
}

// The time stamps of a profiled step: start, before the pass, after its
// submission, after the logits are read, after the advance.
struct StepTimes {
  // submit_pass fills entries 1 and 2, and only when it is handed a StepTimes; gpu_step_logits
  // fills 0, 3 and 4.
  std::array<Clock::time_point, 5> at{};
};

double micros_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// The four parts share their end points, so they add up to the total.
std::string step_prof_line(std::uint64_t position, const StepTimes& t) {
  return fmt::format(
      "step_prof pos={}: embed_htod={:.1f}us pass_submit={:.1f}us gpu_wait_dtoh={:.1f}us after_experts={:.1f}us "
      "total={:.1f}us",
      position, micros_between(t.at[0], t.at[1]), micros_between(t.at[1], t.at[2]), micros_between(t.at[2], t.at[3]),
      micros_between(t.at[3], t.at[4]), micros_between(t.at[0], t.at[4]));
}

// The first pass of the chain: embedding, step parameters, every layer
// (time stamps into `times` when given).
Result<void> submit_pass(GpuModel& m, std::span<const std::uint32_t> tokens, StepTimes* times) {
  const std::uint64_t n = tokens.size();
  // A growing cache makes room first (nothing past the context).
  TRY(grow_kv_cache(m, m.current_slot, m.position + n));
  TRY(check_pass(m, n));
  // The drafter's context takes the positions the last pass captured.
  TRY(dflash_capture_pending(m));
  // The position does not move until advance_sequence, so pass_start holds the position of this
  // pass's first row even after the sequence has moved on. ple_context is copied here, before the
  // tokens are embedded.
  m.pass_start = m.position;
  m.pass_ple_context = m.ple_context;
  TRY(embed_tokens(m, tokens));
  // Two position tables go up. The step table holds the plain sequence position, with the value of
  // post_cpu_expert_step as its second word; the rotary table adds position_offset and has a zero
  // there. At position 100 with offset 5 the first rows read 100 and 105.
  TRY(upload_positions(*m.backend, m.step_positions, m.position, 0, n, post_cpu_expert_step(m)));
  TRY(upload_positions(*m.backend, m.rope_positions, m.position, m.position_offset, n, 0));
  if (times) times->at[1] = Clock::now();
  TRY(run_all_layers(m, n));
  if (times) times->at[2] = Clock::now();
  return {};
}

}  // namespace

// The end of the chain holds the logits buffer the step functions read. A model without further
// shards is its own last shard.
GpuModel& last_shard(GpuModel& m) {
  GpuModel* s = &m;
  while (s->next_shard) s = s->next_shard.get();
  return *s;
}

// Launches the pass but neither reads results nor moves the sequence. The caller has to read the
// logits, call recover_combine_miss on the last shard, and then advance_sequence; until that last
// call a further submit would write the same positions again.
Result<void> submit_tokens(GpuModel& m, std::span<const std::uint32_t> tokens) {
  return submit_pass(m, tokens, nullptr);
}

// A pass whose MoE combine gave up waiting is repaired: the first layer that
// says so waits for the worker and runs again from its combine, with the
// layers after it; then the back end is asked again. True when anything ran
// again.
Result<bool> recover_combine_miss(GpuModel& shard, std::uint64_t n) {
  // The worker counts layers over the whole chain and the encoder within the shard, so with
  // first_layer 20, layer 23 is redone from local layer 3. The split is recomputed from
  // shard.position, so the repair has to run before the sequence advances, or it could differ from
  // the split of the pass.
  return repair_combine_misses(shard, shard.cpu_worker.get(), [&](std::uint64_t layer) {
    return encode_layers_redo(shard, n, attention_split(shard.position, n), layer - shard.first_layer);
  });
}

// Each round repairs one layer and reruns all that follow it. Those later layers can miss in turn,
// so the back end is asked again until it reports nothing.
Result<bool> repair_combine_misses(GpuModel& shard, CpuExpertWorker* worker,
                                   const std::function<Result<void>(std::uint64_t layer)>& rerun) {
  bool again = false;
  // The layer repaired in the round before. If the same layer misses again although the worker's
  // answer was waited for, another round would not help, and the loop ends with an error instead
  // of spinning.
  std::optional<std::uint64_t> last;
  while (shard.backend->take_combine_miss()) {
    if (!worker) return fail("a MoE combine gave up waiting, but no layer says so");
    CpuExpertWorker& w = *worker;
    std::optional<std::uint64_t> missed;
    // A layer whose combine gave up has the value 2 in word 8 of its block. The search stops at
    // the first one, because the rerun from there covers the layers behind it.
    for (std::uint64_t l : w.layers())
      if (std::atomic_ref<std::uint32_t>(w.block(l)[8]).load() == 2) {
        missed = l;
        break;
      }
    if (!missed) return fail("a MoE combine gave up waiting, but no layer says so");
    if (last == missed)
      return fail(
          "moe_combine: the GPU does not see the CPU expert worker's answers. On an AMD RX 9000 (RDNA4) GPU set "
          "radv_device_coherent_memory=true in the environment");
    const MailboxWait wait{std::chrono::nanoseconds(0), std::chrono::microseconds(50), std::chrono::seconds(60)};
    // The worker must have finished its latest request before the rerun, else the combine could
    // run out of patience a second time on the same answer.
    if (!wait_mailbox_done(w.block(*missed), w.last_seq(), wait)) return fail("the CPU expert worker stopped");
    // The mark is cleared before the rerun. Left at 2, it would make the next round pick this
    // layer again and take it for a repeated miss. The fence keeps the store ahead of the memory
    // operations that follow.
    std::atomic_ref<std::uint32_t>(w.block(*missed)[8]).store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    TRY(rerun(*missed));
    // The relaunched work has to finish before the loop condition asks about misses again.
    TRY(shard.backend->sync());
    ++shard.combine_miss_count;
    again = true;
    last = missed;
  }
  return again;
}

// Call this after the results are read and any repair is done, since both attention_split and the
// repair work from the old position. The token history is kept on the first shard alone, while
// every shard of the chain carries its own position.
Result<void> advance_sequence(GpuModel& m, std::span<const std::uint32_t> tokens, bool count_experts) {
  const std::uint64_t n = tokens.size();
  m.tokens.insert(m.tokens.end(), tokens.begin(), tokens.end());
  for (GpuModel* s = &m; s; s = s->next_shard.get()) {
    s->position += n;
    if (count_experts) TRY(advance_expert_cache_shard(*s, n, s->position));
    // The expert settings travel down the chain one shard at a time, after the shard's own cache
    // step and before the next shard's turn, so a change made in that step reaches the whole chain
    // in the same call. They are copied even when experts are not counted.
    if (s->next_shard) {
      s->next_shard->experts.adapt_every = s->experts.adapt_every;
      s->next_shard->experts.adapt_swaps = s->experts.adapt_swaps;
      s->next_shard->experts.prefill_protect = s->experts.prefill_protect;
    }
  }
  return {};
}

// Yields one of three values around position 2048. Start 2040 with 7 rows ends at 2047 and gives
// the int32 maximum; with 8 rows it reaches 2048 and gives 2048; start 2047 gives 0 for any row
// count from 1. The pass key holds this value and not the position, so one recorded graph serves
// many positions.
std::int32_t attention_split(std::uint64_t p, std::uint64_t n) {
  if (p + n < 2048) return std::numeric_limits<std::int32_t>::max();
  if (p <= 2046) return 2048;
  return 0;
}

GraphKey pass_graph_key(const GpuModel& shard, std::uint64_t n, std::int32_t split) {
  // Bits 0 to 7 hold the row count, 8 to 39 the split, and the slot starts at bit 40, below the
  // flags at 48 to 50. One row, split 2048 and slot 3 give 0x30000080001 before tag and flags. Row
  // count and slot must each stay below 256, or they run into the neighbouring field.
  GraphKey key = n | (static_cast<GraphKey>(static_cast<std::uint32_t>(split)) << 8) |
                 (static_cast<GraphKey>(shard.current_slot) << 40) | shard.graph_tag;
  if (shard.expert_cache && !moe_layer_gpu_only(shard)) key |= GraphKey{1} << 50;
  // Sectioned positions outrank a rotary offset: with both present only bit 49 is set.
  if (shard.sectioned_positions)
    key |= GraphKey{1} << 49;
  else if (shard.position_offset != 0)
    key |= GraphKey{1} << 48;
  return key;
}

Result<std::vector<float>> embedding_rows(const Model& model, std::span<const std::uint32_t> tokens) {
  const std::uint64_t width = model.config.n_embd, streams = std::max<std::uint64_t>(model.config.hc_n, 1);
  // Rows are ordered by token, then by stream, and a stream count of 0 is taken as 1. With width 4
  // and 2 streams, token 1 starts at element 8 and its second stream at 12.
  std::vector<float> rows(tokens.size() * streams * width);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const std::span<float> row = std::span(rows).subspan(t * streams * width, width);
    // The embedding is worked out once, into the token's first stream; the other streams are plain
    // copies of it.
    TRY(embed_token_into(model, tokens[t], row));
    for (std::uint64_t s = 1; s < streams; ++s)
      std::copy(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>((t * streams + s) * width));
  }
  return rows;
}

Result<void> embed_tokens(GpuModel& shard, std::span<const std::uint32_t> tokens) {
  const std::vector<float> rows = TRY(embedding_rows(*shard.model, tokens));
  TRY(shard.backend->upload(rows.data(), 4 * rows.size(), shard.hidden_rows, 0));
  // The count is kept on the last shard, whichever shard the tokens enter by.
  count_out_of_subset(last_shard(shard), tokens);
  if (shard.ple_rings.empty()) return {};
  return upload_ple_rows(shard, tokens, shard.scratch.at("emb"));
}

// Runs this shard's layers, then calls itself for the next one. The last shard returns without
// waiting for the device or looking for a combine miss, so its repair is left to the caller that
// reads the logits.
Result<void> run_all_layers(GpuModel& shard, std::uint64_t n) {
  const auto start = Clock::now();
  const std::int32_t split = attention_split(shard.position, n);
  Backend& b = *shard.backend;
  // A pass with experts on the CPU is recorded anew each step: a combine that
  // gives up waiting must leave the launches after it unrun. The expert
  // LoRA deltas read the device in the middle of the pass.
  if (shard.cpu_worker || model_has_lora(shard))
    TRY(encode_layers(shard, n, split));
  else
    TRY(b.graph(pass_graph_key(shard, n, split), [&]() { return encode_layers(shard, n, split); }));
  if (!shard.next_shard) return {};
  // Hand-over to the next shard.
  TRY(b.sync());
  const auto synced = Clock::now();
  // The repair comes before the hand-over, since the layers after a missed combine did not run and
  // the hidden rows would be incomplete. Its time counts as hand-over time, because the clock was
  // read before it.
  TRY(recover_combine_miss(shard, n));
  GpuModel& next = *shard.next_shard;
  TRY(hand_over_rows(shard, n));
  TRY(upload_positions(*next.backend, next.step_positions, shard.position, 0, n, post_cpu_expert_step(next)));
  // Both fields are set before the recursive call, as the next shard's graph key and its own
  // hand-over read them.
  next.position_offset = shard.position_offset;
  next.sectioned_positions = shard.sectioned_positions;
  if (shard.sectioned_positions) {
    // These 32 bytes are the eight 32-bit words gpu_step_sectioned uploaded to the first shard.
    std::array<std::uint8_t, 32> words{};
    TRY(b.download(shard.section_positions, 0, words.data(), words.size()));
    TRY(next.backend->upload(words.data(), words.size(), next.section_positions, 0));
  }
  TRY(upload_positions(*next.backend, next.rope_positions, shard.position, shard.position_offset, n, 0));
  shard.pass_seconds += seconds_between(start, synced);
  shard.handover_seconds += seconds_between(synced, Clock::now());
  return run_all_layers(next, n);
}

// The rows travel through host memory, down from one back end and up to the next. Hidden rows
// carry all streams and the "emb" rows just one: 2 tokens, 4 streams and width 8 make 64 floats
// and 16 floats. When this shard has an "emb" buffer the next must have one too, since at() throws
// otherwise.
Result<void> hand_over_rows(GpuModel& shard, std::uint64_t n) {
  GpuModel& next = *shard.next_shard;
  Backend& b = *shard.backend;
  const ModelConfig& c = shard.model->config;
  std::vector<float> hidden(n * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd);
  TRY(b.download(shard.hidden_rows, 0, hidden.data(), 4 * hidden.size()));
  TRY(next.backend->upload(hidden.data(), 4 * hidden.size(), next.hidden_rows, 0));
  if (auto emb = shard.scratch.find("emb"); emb != shard.scratch.end()) {
    std::vector<float> rows(n * c.n_embd);
    TRY(b.download(emb->second, 0, rows.data(), 4 * rows.size()));
    TRY(next.backend->upload(rows.data(), 4 * rows.size(), next.scratch.at("emb"), 0));
  }
  return {};
}

Result<std::vector<float>> gpu_step_logits(GpuModel& model, std::uint32_t token) {
  // Tested here as well as in check_pass, so a full context fails before the cache is asked to
  // grow.
  if (model.position >= model.ctx_len) return fail("context full ({} tokens; raise --ctx)", model.ctx_len);
  const bool prof = run_switch("TORVEX_VK_PROF").has_value();
  StepTimes t;
  t.at[0] = Clock::now();
  const std::array<std::uint32_t, 1> one{token};
  TRY(submit_pass(model, one, prof ? &t : nullptr));
  GpuModel& last = last_shard(model);
  const std::uint64_t vocab = model.model->config.n_vocab;
  std::vector<float> logits(vocab);
  TRY(last.backend->download(last.logits_rows, 0, logits.data(), 4 * vocab));
  // The logits just read may come from a pass that was cut short. If anything ran again they are
  // stale and are read once more.
  if (TRY(recover_combine_miss(last, 1))) TRY(last.backend->download(last.logits_rows, 0, logits.data(), 4 * vocab));
  t.at[3] = Clock::now();
  TRY(advance_sequence(model, one));
  t.at[4] = Clock::now();
  // The position is printed after the advance, so the step that ran at position 10 is logged as
  // pos=11.
  if (prof) log_line(step_prof_line(model.position, t));
  return logits;
}

// An empty row keeps the token's own embedding; otherwise the row takes its place, while the token
// still enters the sequence history.
Result<std::vector<float>> gpu_step_sectioned(GpuModel& m, std::uint32_t token, std::span<const float> row,
                                              const std::array<std::int32_t, 4>& position) {
  const ModelConfig& c = m.model->config;
  if (m.position >= m.ctx_len) return fail("context full ({} tokens; raise --ctx)", m.ctx_len);
  if (!row.empty() && row.size() != c.n_embd)
    return fail("an image row of {} values; the model's embedding width is {}", row.size(), c.n_embd);
  const std::array<std::uint32_t, 1> one{token};
  TRY(grow_kv_cache(m, m.current_slot, m.position + 1));
  TRY(check_pass(m, 1));
  // Needed even when a row replaces the embedding, because it also counts the token and uploads
  // the per-layer rows where the shard has them.
  TRY(embed_tokens(m, one));
  Backend& b = *m.backend;
  if (!row.empty()) {
    const std::uint64_t streams = std::max<std::uint64_t>(c.hc_n, 1);
    std::vector<float> rows(streams * c.n_embd);
    for (std::uint64_t s = 0; s < streams; ++s)
      std::copy(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>(s * c.n_embd));
    TRY(b.upload(rows.data(), 4 * rows.size(), m.hidden_rows, 0));
  }
  TRY(upload_positions(b, m.step_positions, m.position, 0, 1, post_cpu_expert_step(m)));
  TRY(upload_positions(b, m.rope_positions, m.position, m.position_offset, 1, 0));
  std::array<std::uint32_t, 8> words{};
  // The values land in the even words and the odd ones stay zero: {5, 5, 2, 3} is sent as 5, 0, 5,
  // 0, 2, 0, 3, 0.
  for (std::size_t i = 0; i < 4; ++i) words[2 * i] = static_cast<std::uint32_t>(position[i]);
  TRY(b.upload(words.data(), sizeof words, m.section_positions, 0));
  // Sectioned for this pass only, a repaired combine included.
  m.sectioned_positions = true;
  std::vector<float> logits(c.n_vocab);
  // The pass is wrapped so that a failure comes back as a value. A TRY directly in the function
  // body would return before the flag is cleared, and later ordinary steps would run as sectioned.
  auto pass = [&]() -> Result<void> {
    TRY(run_all_layers(m, 1));
    GpuModel& last = last_shard(m);
    TRY(last.backend->download(last.logits_rows, 0, logits.data(), 4 * logits.size()));
    if (TRY(recover_combine_miss(last, 1)))
      TRY(last.backend->download(last.logits_rows, 0, logits.data(), 4 * logits.size()));
    return {};
  };
  Result<void> ran = pass();
  // run_all_layers copied the flag along the chain, so it is cleared on each shard, and the error
  // is passed on only afterwards.
  for (GpuModel* s = &m; s; s = s->next_shard.get()) s->sectioned_positions = false;
  TRY(std::move(ran));
  TRY(advance_sequence(m, one));
  return logits;
}

Result<std::uint32_t> gpu_step_argmax(GpuModel& model, std::uint32_t token) {
  if (model.position >= model.ctx_len) return fail("context full ({} tokens; raise --ctx)", model.ctx_len);
  const std::array<std::uint32_t, 1> one{token};
  TRY(submit_tokens(model, one));
  GpuModel& last = last_shard(model);
  Backend& b = *last.backend;
  const auto vocab = static_cast<std::int32_t>(model.model->config.n_vocab);
  std::int32_t id = 0;
  // The pick is made on the device, so 4 bytes are read back instead of a whole row of logits.
  TRY(b.argmax(last.logits_rows.addr, vocab, 1, last.step_words.addr));
  TRY(b.download(last.step_words, 0, &id, 4));
  // After a repair the arg-max has to run again too, since the first pick came from the old
  // logits.
  if (TRY(recover_combine_miss(last, 1))) {
    TRY(b.argmax(last.logits_rows.addr, vocab, 1, last.step_words.addr));
    TRY(b.download(last.step_words, 0, &id, 4));
  }
  TRY(advance_sequence(model, one));
  return static_cast<std::uint32_t>(id);
}

Result<std::vector<std::vector<float>>> gpu_step_tokens(GpuModel& model, std::span<const std::uint32_t> tokens) {
  TRY(submit_tokens(model, tokens));
  GpuModel& last = last_shard(model);
  const std::uint64_t vocab = model.model->config.n_vocab, n = tokens.size();
  std::vector<float> all(n * vocab);
  TRY(last.backend->download(last.logits_rows, 0, all.data(), 4 * all.size()));
  if (TRY(recover_combine_miss(last, n))) TRY(last.backend->download(last.logits_rows, 0, all.data(), 4 * all.size()));
  TRY(advance_sequence(model, tokens));
  std::vector<std::vector<float>> rows(n);
  // Row i holds the logits that follow tokens[i]. With a vocabulary of 10, row 2 is elements 20 to
  // 29.
  for (std::uint64_t i = 0; i < n; ++i)
    rows[i].assign(all.begin() + static_cast<std::ptrdiff_t>(i * vocab),
                   all.begin() + static_cast<std::ptrdiff_t>((i + 1) * vocab));
  return rows;
}

// Empties the current slot on every shard; other slots keep their state. Recurrent buffers are
// zeroed because a pass builds on what they hold, while key/value rows stay and are overwritten as
// positions start from 0 again.
Result<void> reset_gpu_sequence(GpuModel& model) {
  // The snapshot's attention rows are about to be overwritten.
  model.snapshot_tokens.clear();
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    for (const GpuLayer& l : s->layers) {
      // A layer without a recurrent buffer for this slot is skipped.
      if (s->current_slot < l.state.conv.size()) TRY(s->backend->zero(l.state.conv[s->current_slot]));
      if (s->current_slot < l.state.scan.size()) TRY(s->backend->zero(l.state.scan[s->current_slot]));
    }
    s->position = 0;
    s->position_offset = 0;
    s->sectioned_positions = false;
    s->ple_context = {~std::uint64_t{0}, ~std::uint64_t{0}};
    s->tokens.clear();
  }
  return reset_drafters(model);
}

}  // namespace torvex
