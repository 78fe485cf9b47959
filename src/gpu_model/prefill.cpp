// The prefill driver: the choice between chunks and the decode step, the
// context check, the chunk loop with the caller's work between chunks and
// the progress counter, and the output stage after the last chunk.
#include <algorithm>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/speculative.hpp"
#include "gpu_model/stages.hpp"

namespace torvex {
namespace {

// The last row's logits from row 0 of the last shard's hidden rows.
Result<std::vector<float>> output_stage(GpuModel& model) {
  GpuModel& last = last_shard(model);
  const ModelConfig& c = model.model->config;
  Backend& b = *last.backend;
  const GpuBuffer& h = last.scratch.at("h");
  if (!last.output_head || (!last.output_norm && !last.output_hc))
    return fail("prefill: the last shard holds no output head");
  const std::int32_t e = static_cast<std::int32_t>(c.n_embd);
  // A hyper-connection model reduces the row's streams into "h".
  if (last.output_norm)
    TRY(b.rms_norm(last.hidden_rows.addr, e, last.output_norm->addr, h.addr, e, e, 1, c.eps));
  else
    TRY(norm_and_project(StagePass{last, b, c, 1}, *last.output_hc, last.hidden_rows.addr, 0));
  // The output head of a dense rotated file reads the rotated row.
  if (c.hadamard && c.hadamard->dense && !last.hadamard_signs.empty())
    TRY(hadamard_rows(last, h.addr, c.n_embd, 0, h.addr, 1));
  TRY(b.gemv(*last.output_head, h.addr, last.logits_rows.addr));
  std::vector<float> logits(c.n_vocab);
  TRY(b.download(last.logits_rows, 0, logits.data(), 4 * logits.size()));
  return logits;
}

}  // namespace

BetweenChunks no_between_chunks() {
  return [](GpuModel&) -> Result<void> { return {}; };
}

std::uint64_t pf_adapt_interval(std::optional<std::string_view> text) {
  if (!text) return 0;
  return parse_plus_decimal(*text).value_or(0);
}

bool adapt_after_chunk(std::uint64_t i, std::uint64_t k, std::uint64_t a) { return a > 0 && i % a == 0 && i < k; }

Result<void> adapt_experts_after_prefill(GpuModel& model) {
  if (model.experts.adapt_every == 0) return {};
  for (GpuModel* s = &model; s; s = s->next_shard.get()) {
    if (!s->expert_cache) continue;
    ExpertCache& c = *s->expert_cache;
    if (c.mapped_layers() == 0 || c.all_resident()) continue;
    TRY(replace_after_prefill(c, *s->model, *s->backend, s->experts.prefill_protect));
  }
  return {};
}

Result<std::vector<float>> prefill_prompt_stepwise(GpuModel& model, std::span<const std::uint32_t> tokens) {
  for (GpuModel* s = &model; s; s = s->next_shard.get()) s->experts.prompt_routes = true;
  auto logits = prefill_stepwise(model, tokens);
  for (GpuModel* s = &model; s; s = s->next_shard.get()) s->experts.prompt_routes = false;
  return logits;
}

Result<std::vector<float>> prefill_stepwise(GpuModel& model, std::span<const std::uint32_t> tokens) {
  std::vector<float> logits;
  const ModelConfig& c = model.model->config;
  std::size_t done = 0;
  Result<void> ran{};
  if (c.hc_n == 0 && c.mhc_streams == 0) {
    for (; done < tokens.size(); ++done) {
      // A draft head in step reads the token with the hidden row before it.
      if (auto fed = feed_draft_head_prompt_token(model, tokens[done]); !fed) {
        ran = fail(std::move(fed.error()));
        break;
      }
      auto step = gpu_step_logits(model, tokens[done]);
      if (!step) {
        ran = fail(std::move(step.error()));
        break;
      }
      logits = std::move(*step);
    }
  } else {
    const std::uint64_t group = std::max<std::uint64_t>(std::min(model.backend->max_step_tokens(), kStepRows), 1);
    while (done < tokens.size()) {
      const std::size_t b = std::min<std::size_t>(group, tokens.size() - done);
      auto rows = gpu_step_tokens(model, tokens.subspan(done, b));
      if (!rows) {
        ran = fail(std::move(rows.error()));
        break;
      }
      logits = std::move(rows->back());
      done += b;
    }
  }
  add_prefill_progress(tokens.size());
  if (!ran) return std::unexpected(std::move(ran.error()));
  return logits;
}

Result<std::vector<float>> gpu_prefill(GpuModel& model, std::span<const std::uint32_t> tokens,
                                       const BetweenChunks& between) {
  const std::uint64_t n = tokens.size();
  if (n == 0 || n < model.short_prefill_threshold) return prefill_stepwise(model, tokens);
  if (!model.prefill_plan) {
    std::vector<float> logits = TRY(prefill_prompt_stepwise(model, tokens));
    TRY(adapt_experts_after_prefill(model));
    return logits;
  }
  if (model.position + n > model.ctx_len) return fail("context full ({} tokens; raise --ctx)", model.ctx_len);
  // A growing cache makes room for the whole prompt first; then the caches
  // hold the slot's capacity on every shard.
  TRY(grow_kv_cache(model, model.current_slot, model.position + n));
  for (const GpuModel* s = &model; s; s = s->next_shard.get())
    if (s->position + n > s->slot_capacity()) return fail("context full ({} tokens; raise --ctx)", model.ctx_len);
  const std::uint64_t adapt = pf_adapt_interval(run_switch("TORVEX_PF_ADAPT"));
  const std::uint64_t c = model.prefill_plan->capacity;
  const std::uint64_t k = (n + c - 1) / c;
  for (std::uint64_t i = 1; i <= k; ++i) {
    const std::uint64_t at = (i - 1) * c, m = std::min(c, n - at);
    if (i > 1) TRY(between(model));
    const std::span<const std::uint32_t> part = tokens.subspan(at, m);
    TRY(prefill_chunk(model, part, nullptr));
    model.tokens.insert(model.tokens.end(), part.begin(), part.end());
    add_prefill_progress(m);
    if (adapt_after_chunk(i, k, adapt)) TRY(adapt_experts_after_prefill(model));
  }
  TRY(adapt_experts_after_prefill(model));
  return output_stage(model);
}

}  // namespace torvex
