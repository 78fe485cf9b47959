/*
 * Runs one token through the model one layer after another: a token becomes an embedding row, each
 * layer updates that row in place, and the output head turns it into logits. forward_step_into
 * ties this together and first offers the step to the parallel region, keeping the layer loop here
 * for steps the region does not take. The buffers in StepScratch are shared by all layers and
 * overwritten by each, so one SequenceState serves one step at a time. The caches, n_past and
 * next_pos carry the sequence from step to step.
 */
#include <algorithm>

#include "model/internal.hpp"
#include "model/model.hpp"
#include "model/streams.hpp"

namespace torvex {

using model_detail::ensure;

Result<void> embed_token_into(const Model& model, std::uint32_t token, std::span<float> out) {
  const ModelConfig& c = model.config;
  const TensorView& e = model.token_embd;
  // An id past the table reads the last row instead of failing: with 32000 rows, token 40000 gives
  // row 31999.
  const std::uint64_t r = std::min<std::uint64_t>(token, e.ne1 - 1);
  MODEL_INVARIANT(out.size() == e.ne0);
  dequantize_tensor_row(e, r, out);
  if (c.hadamard && c.hadamard->dense) {
    const std::vector<float>* signs = hadamard_signs(*c.hadamard, c.n_embd);
    if (!signs) return fail("no zodiv.hadamard signs for width {}", c.n_embd);
    hadamard_blocks(out, c.hadamard->block);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] *= (*signs)[i];
  }
  return {};
}

Result<std::vector<float>> embed_token(const Model& model, std::uint32_t token) {
  std::vector<float> out(model.config.n_embd);
  TRY(embed_token_into(model, token, out));
  return out;
}

// Rewrites `hidden` in place as two residual steps, mixer then feed-forward. The second norm reads
// the row with the mixer's output already added, so the two halves cannot be swapped.
Result<void> forward_layer(const Model& model, std::uint64_t layer, std::span<float> hidden, LayerCache& cache,
                           std::uint64_t n_past, const RopePosition& pos, StepScratch& s) {
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[layer];
  const std::size_t n = c.n_embd;
  ensure(s.a, n);
  ensure(s.o, n);
  rms_norm_into(hidden, t.attn_norm, c.eps, s.a);
  // The cache's type picks the mixer, and the layer's kind must agree with it; a mismatch fails
  // before hidden or the cache is touched.
  if (auto* d = std::get_if<DeltaCache>(&cache)) {
    if (t.kind != LayerKind::Delta) return fail("layer {}: the state holds a recurrent cache for an attention layer", layer);
    TRY(delta_net_layer(model, layer, s.a, *d, s.o, s));
  } else {
    if (t.kind != LayerKind::Attn) return fail("layer {}: the state holds an attention cache for a recurrent layer", layer);
    TRY(attention_layer(model, layer, s.a, std::get<AttnCache>(cache), n_past, pos, s.o, s));
  }
  for (std::size_t k = 0; k < n; ++k) hidden[k] += s.o[k];
  ensure(s.f, n);
  ensure(s.g, n);
  rms_norm_into(hidden, t.ffn_norm, c.eps, s.f);
  if (t.ffn.moe)
    TRY(moe_block_ffn(model, layer, s.f, s.g, s));
  else
    TRY(dense_ffn(model, layer, s.f, s.g, s));
  for (std::size_t k = 0; k < n; ++k) hidden[k] += s.g[k];
  return {};
}

Result<void> output_head_into(const Model& model, std::span<const float> hidden, std::span<float> logits,
                              StepScratch& s) {
  const ModelConfig& c = model.config;
  if (model.output_norm.data() == nullptr) return fail("missing tensor output_norm.weight");
  ensure(s.logits_in, c.n_embd);
  rms_norm_into(hidden, model.output_norm, c.eps, s.logits_in);
  if (c.hadamard && c.hadamard->dense) {
    TRY(hadamard_rotate_in_place(*c.hadamard, s.logits_in, 1, 1));
  }
  MODEL_INVARIANT(logits.size() == model.output.ne1);
  // The scratch hold can still carry another row's quantised form, as the step region fills it
  // too, so it is emptied before this product.
  s.hold_a.reset();
  model_matvec_into(model, model.output, s.logits_in, logits, &s.hold_a);
  return {};
}

namespace {

Result<void> check_state(const Model& model, const SequenceState& state) {
  const ModelConfig& c = model.config;
  // A state with more layers than the model passes; the loop only uses the first n_layer.
  if (state.layers.size() < c.n_layer)
    return fail("the sequence state holds {} layers for a model of {}", state.layers.size(), c.n_layer);
  return {};
}

}  // namespace

Result<void> forward_step_into(const Model& model, SequenceState& state, std::span<float> hidden,
                               const RopePosition& pos, std::span<float> logits, std::uint32_t token,
                               std::optional<RowSummary>* summary) {
  // Cleared up front, so the summary stays empty unless the region fills it.
  if (summary) summary->reset();
  TRY(check_state(model, state));
  if (hidden.size() != model.config.n_embd)
    return fail("hidden vector of {} values for a model of width {}", hidden.size(), model.config.n_embd);
  if (model.config.hc_n != 0) return hc_forward_step(model, state, hidden, pos, logits, token);
  if (model.config.mhc_streams != 0) return mhc_forward_step(model, state, hidden, pos, logits);
  // Run after the layers, which need the old n_past. A step at pos.c[0] = 41 leaves next_pos at
  // text position 42.
  const auto advance = [&] {
    state.n_past += 1;
    state.next_pos = RopePosition::text(static_cast<std::int64_t>(pos.c[0]) + 1);
  };
  // The region answers false when its team has a single member, before touching hidden or the
  // caches, so the loop below can still start from the same input.
  if (logits.size() == model.output.ne1 && step_region_fits(model, state) &&
      TRY(forward_step_region(model, state, hidden, pos, logits, summary))) {
    advance();
    return {};
  }
  for (std::uint64_t i = 0; i < model.config.n_layer; ++i)
    TRY(forward_layer(model, i, hidden, state.layers[i], state.n_past, pos, state.scratch));
  advance();
  return output_head_into(model, hidden, logits, state.scratch);
}

Result<StepOutput> forward_step(const Model& model, SequenceState& state, std::vector<float> hidden,
                                const RopePosition& pos, std::uint32_t token) {
  StepOutput out;
  out.logits.assign(model.output.ne1, 0.0f);
  TRY(forward_step_into(model, state, hidden, pos, out.logits, token));
  // With hc_n set, the result is a copy of the scratch streams; otherwise it is the row the step
  // updated in place.
  if (model.config.hc_n != 0)
    out.hidden = state.scratch.streams;
  else
    out.hidden = std::move(hidden);
  return out;
}

}  // namespace torvex
