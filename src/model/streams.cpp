// Models whose residual is several parallel streams: hyper-connections (a
// low-rank gated mix into each block and a gated write-back, with the
// per-layer-embedding block) and mHC (a learned pre-mix, post weights and a
// doubly stochastic residual mix in the layers their kind marks).
#include <algorithm>
#include <cmath>

#include "model/internal.hpp"
#include "model/model.hpp"
#include "model/streams.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::sigmoid;
using model_detail::silu;

// Collapses the S streams into one block input x and fills inject, the values hc_write_back later
// turns into per-stream gains. The gates come from all streams at once: normalise, project down,
// apply silu, project up, then sigmoid. Scratch is overwritten on each call, so x and inject must
// be used before the next mix.
Result<void> hc_mix_streams(const Model& model, const HcTensors& t, std::span<const float> streams,
                            std::vector<float>& x, std::vector<float>& inject, StepScratch& s) {
  const ModelConfig& c = model.config;
  const std::size_t n = c.n_embd, S = c.hc_n;
  // Down must read every stream value, and up may yield fewer gates than there are values but
  // never more, because each gate k is paired with normed[k] below.
  if (t.down.ne0 != streams.size() || t.up.ne0 != t.down.ne1 || t.up.ne1 > streams.size())
    return fail("hyper-connection mix of {} stream values: down {} x {}, up {} x {}", streams.size(), t.down.ne0,
                t.down.ne1, t.up.ne0, t.up.ne1);
  // Each stream normalised with its own norm row.
  ensure(s.normed, streams.size());
  // A stream without a norm row stays zero, so it adds nothing to the projections or to x.
  std::fill(s.normed.begin(), s.normed.end(), 0.0f);
  const std::size_t normed_streams = std::min<std::size_t>(S, t.norm.size() / n);
  for (std::size_t ch = 0; ch < normed_streams; ++ch) {
    const std::span<const float> st = streams.subspan(ch * n, n);
    float sum = 0.0f;
    for (float v : st) sum += v * v;
    // Scales the stream to unit root mean square. With n = 2 and values 3 and 4 the mean square is
    // 12.5, so they become about 0.85 and 1.13 before the norm weights. The eps term keeps an
    // all-zero stream from dividing by zero.
    const float inv = 1.0f / std::sqrt(c.eps + sum / static_cast<float>(n));
    for (std::size_t k = 0; k < n; ++k) s.normed[ch * n + k] = st[k] * t.norm[ch * n + k] * inv;
  }
  ensure(s.hc_z, t.down.ne1);
  s.hold_b.reset();
  model_matvec_into(model, t.down, s.normed, s.hc_z, &s.hold_b);
  const float fs = static_cast<float>(S);
  for (float& z : s.hc_z) z = silu(z / fs);
  ensure(s.hc_u, t.up.ne1);
  s.hold_a.reset();
  model_matvec_into(model, t.up, s.hc_z, s.hc_u, &s.hold_a);
  // The mean over streams of the gated normalised values.
  x.assign(n, 0.0f);
  // Gates run stream after stream, so k % n folds them onto one vector: with n = 4, k = 9 is
  // component 1 of stream 2.
  for (std::size_t k = 0; k < s.hc_u.size(); ++k) x[k % n] += sigmoid(s.hc_u[k]) * s.normed[k] / fs;
  // Without an inject tensor the vector stays empty, and hc_write_back then leaves the streams
  // unchanged.
  inject.clear();
  if (t.has_inject) {
    // Its shape was checked at load, so the product runs.
    inject.resize(t.inject.ne1);
    s.hold_b.reset();
    model_matvec_into(model, t.inject, s.normed, inject, &s.hold_b);
  }
  return {};
}

// Adds the block output o to each stream with that stream's own gain. Streams beyond the length of
// inject are left as they were.
void hc_write_back(std::span<float> streams, std::span<const float> o, std::span<const float> inject) {
  const std::size_t n = o.size(), m = inject.size();
  if (n == 0 || m == 0) return;
  const std::size_t count = std::min(streams.size() / n, m);
  for (std::size_t ch = 0; ch < count; ++ch) {
    // The gain lies between 0 and 2, and an inject value of 0 gives exactly 1, a plain residual
    // add. With m = 4, a value of 4 gives 2 * sigmoid(1), about 1.46.
    const float g = 2.0f * sigmoid(inject[ch] / static_cast<float>(m));
    float* st = streams.data() + ch * n;
    for (std::size_t k = 0; k < n; ++k) st[k] += g * o[k];
  }
}

// Turns S x S row-major logits into a nearly doubly stochastic matrix in place, working on
// logarithms until the final exp. The span must hold exactly S * S values, since that last loop
// exponentiates everything in it.
void sinkhorn_mix(std::span<float> m, std::uint64_t S) {
  // Subtracts the log of the summed exponentials from one row or column. Taking out the maximum
  // first makes the largest exponent 0, so large logits cannot overflow exp and the sum is at
  // least 1.
  auto normalise = [&](std::size_t at, std::size_t step) {
    float mx = m[at];
    for (std::size_t j = 1; j < S; ++j) mx = std::max(mx, m[at + j * step]);
    float sum = 0.0f;
    for (std::size_t j = 0; j < S; ++j) sum += std::exp(m[at + j * step] - mx);
    const float l = mx + std::log(sum);
    for (std::size_t j = 0; j < S; ++j) m[at + j * step] -= l;
  };
  for (int round = 0; round < 20; ++round) {
    for (std::size_t r = 0; r < S; ++r) normalise(r * S, 1);
    // A column is walked with step S: for S = 3, column 1 is entries 1, 4 and 7. Columns go last
    // in each round, so they sum to 1 up to rounding while rows only approach it.
    for (std::size_t col = 0; col < S; ++col) normalise(col, S);
  }
  for (float& v : m) v = std::exp(v);
}

// Computes the block input x along with the post weights and residual matrix that the matching
// mhc_post needs. The normalised streams serve only to produce the logits.
Result<void> mhc_pre(const Model& model, const MhcTensors& t, std::span<const float> streams, std::uint64_t S,
                     std::vector<float>& x, std::vector<float>& post, std::vector<float>& res, StepScratch& s) {
  const std::size_t n = model.config.n_embd;
  if (streams.size() < S * n) return fail("{} stream values for {} streams of {}", streams.size(), S, n);
  if (t.w.ne0 != streams.size())
    return fail("an mHC mix of {} inputs for {} stream values", t.w.ne0, streams.size());
  // One factor for the whole vector, no weight.
  float sum = 0.0f;
  for (float v : streams) sum += v * v;
  // The small constant keeps the factor finite for all-zero streams, where it is 1000 and the
  // products stay zero.
  const float inv = 1.0f / std::sqrt(sum / static_cast<float>(streams.size()) + 1e-6f);
  ensure(s.normed, streams.size());
  for (std::size_t k = 0; k < streams.size(); ++k) s.normed[k] = streams[k] * inv;
  std::vector<float>& logit = s.mhc_c;
  ensure(logit, t.w.ne1);
  s.hold_b.reset();
  model_matvec_into(model, t.w, s.normed, logit, &s.hold_b);
  for (std::size_t k = 0; k < std::min(logit.size(), t.bias.size()); ++k) logit[k] += t.bias[k];
  // Logits are laid out as S pre weights, S post weights, then optionally S * S residual entries.
  // For S = 4 that allows 8, or 24 and more with the surplus ignored; 9 to 23 would cut the matrix
  // short.
  if (logit.size() < 2 * S || (logit.size() > 2 * S && logit.size() < 2 * S + S * S))
    return fail("an mHC mix of {} logits for {} streams (expected {} or at least {})", logit.size(), S, 2 * S,
                2 * S + S * S);
  ensure(s.mhc_pre, S);
  post.resize(S);
  for (std::size_t i = 0; i < S; ++i) {
    s.mhc_pre[i] = sigmoid(logit[i]);
    // Post weights range from 0 to 2, with a zero logit giving 1, while pre weights stay between 0
    // and 1.
    post[i] = 2.0f * sigmoid(logit[S + i]);
  }
  res.assign(S * S, 0.0f);
  if (logit.size() > 2 * S) {
    std::copy(logit.begin() + static_cast<std::ptrdiff_t>(2 * S),
              logit.begin() + static_cast<std::ptrdiff_t>(2 * S + S * S), res.begin());
    sinkhorn_mix(res, S);
  } else {
    // With no residual logits, the identity makes each stream keep only its own old value.
    for (std::size_t i = 0; i < S; ++i) res[i * S + i] = 1.0f;
  }
  // The raw streams, weighted.
  x.assign(n, 0.0f);
  // A weighted sum, not a mean: four equal streams with pre weights of 0.5 give twice one stream.
  // The caller normalises x before the block runs.
  for (std::size_t i = 0; i < S; ++i) {
    const float* st = streams.data() + i * n;
    for (std::size_t k = 0; k < n; ++k) x[k] += s.mhc_pre[i] * st[k];
  }
  return {};
}

// Replaces each stream i with post[i] times the block output plus row i of res applied to the old
// streams.
void mhc_post(std::span<float> streams, std::span<const float> o, std::span<const float> post,
              std::span<const float> res, std::uint64_t S, std::vector<float>& old) {
  const std::size_t n = o.size();
  MODEL_INVARIANT(post.size() >= S && res.size() >= S * S && streams.size() >= S * n);
  // The copy is needed because stream 0 is overwritten before stream 1 reads it, so old must not
  // share storage with streams.
  old.assign(streams.begin(), streams.end());
  for (std::size_t i = 0; i < S; ++i) {
    float* st = streams.data() + i * n;
    for (std::size_t k = 0; k < n; ++k) {
      float v = post[i] * o[k];
      for (std::size_t j = 0; j < S; ++j) v += res[i * S + j] * old[j * n + k];
      st[k] = v;
    }
  }
}

namespace {

// The layer's mixer on x into out (n_embd), chosen by the cache it holds.
Result<void> run_mixer(const Model& model, std::uint64_t i, std::span<const float> x, LayerCache& cache,
                       std::uint64_t n_past, const RopePosition& pos, std::span<float> out, StepScratch& s) {
  const LayerTensors& t = model.layer[i];
  if (auto* d = std::get_if<DeltaCache>(&cache)) {
    if (t.kind != LayerKind::Delta) return fail("layer {}: the state holds a recurrent cache for an attention layer", i);
    return delta_net_layer(model, i, x, *d, out, s);
  }
  if (t.kind != LayerKind::Attn) return fail("layer {}: the state holds an attention cache for a recurrent layer", i);
  return attention_layer(model, i, x, std::get<AttnCache>(cache), n_past, pos, out, s);
}

}  // namespace

// Runs one token through all layers, with the streams carrying the residual between them. Each
// half of a layer is a mix, a block and a write-back, so the feed-forward mix already sees the
// mixer's output.
Result<void> hc_forward_step(const Model& model, SequenceState& state, std::span<const float> hidden,
                             const RopePosition& pos, std::span<float> logits, std::uint32_t token) {
  const ModelConfig& c = model.config;
  StepScratch& s = state.scratch;
  const std::size_t n = c.n_embd, S = c.hc_n;
  std::vector<float>& streams = s.streams;
  ensure(streams, S * n);
  // Every stream starts as the same copy of hidden, which must not be longer than n or the last
  // copy would run past the buffer.
  for (std::size_t ch = 0; ch < S; ++ch) std::copy(hidden.begin(), hidden.end(), streams.begin() + ch * n);
  TRY(per_layer_embeddings_into(model, state.ple_history, token, s.ple, s.ple_rows));
  ensure(s.o, n);
  ensure(s.g, n);
  const std::size_t ple_rows = 9 * S * n;
  // Counts only layers that have a PLE block: if layers 0 and 3 have one, they use slices 0 and 1.
  std::uint64_t ple_at = 0;  // the next PLE block's rows in the state
  for (std::uint64_t i = 0; i < c.n_layer; ++i) {
    const LayerTensors& t = model.layer[i];
    if (t.ple.present) {
      if ((ple_at + 1) * ple_rows > state.ple_conv_state.size())
        return fail("the per-layer-embedding convolution state holds {} values, fewer than block {} needs",
                    state.ple_conv_state.size(), ple_at);
      TRY(ple_block(model, i, streams, s.ple, std::span(state.ple_conv_state).subspan(ple_at * ple_rows, ple_rows), s));
      ++ple_at;
    }
    TRY(hc_mix_streams(model, t.hc_attn, streams, s.hc_x, s.inject, s));
    TRY(run_mixer(model, i, s.hc_x, state.layers[i], state.n_past, pos, s.o, s));
    hc_write_back(streams, s.o, s.inject);
    TRY(hc_mix_streams(model, t.hc_ffn, streams, s.hc_x, s.inject, s));
    TRY(moe_block_ffn(model, i, s.hc_x, s.g, s));
    hc_write_back(streams, s.g, s.inject);
  }
  // Advanced once after the loop, because every layer of this step must see the same n_past.
  state.n_past += 1;
  state.next_pos = RopePosition::text(static_cast<std::int64_t>(pos.c[0]) + 1);
  // The final mix reduces the streams to the vector the output matrix reads; its inject result
  // goes unused.
  TRY(hc_mix_streams(model, model.output_hc, streams, s.hc_x, s.inject, s));
  MODEL_INVARIANT(logits.size() == model.output.ne1);
  s.hold_a.reset();
  model_matvec_into(model, model.output, s.hc_x, logits, &s.hold_a);
  return {};
}

// Runs one token through layers that work either on hidden directly or on the streams, as their
// kind bits say.
Result<void> mhc_forward_step(const Model& model, SequenceState& state, std::span<float> hidden,
                              const RopePosition& pos, std::span<float> logits) {
  const ModelConfig& c = model.config;
  StepScratch& s = state.scratch;
  const std::size_t n = c.n_embd, S = c.mhc_streams;
  std::vector<float>& streams = s.streams;
  // The scratch outlives the step, so without this clear the previous token's streams would
  // satisfy the size check below.
  streams.clear();
  ensure(s.o, n);
  ensure(s.g, n);
  ensure(s.a, n);
  for (std::uint64_t i = 0; i < c.n_layer; ++i) {
    // Layers past the end of the kinds list count as 0, an ordinary layer.
    const std::uint8_t kinds = i < c.mhc_layer_kinds.size() ? c.mhc_layer_kinds[i] : 0;
    if (kinds == 0) {
      TRY(forward_layer(model, i, hidden, state.layers[i], state.n_past, pos, s));
      continue;
    }
    const LayerTensors& t = model.layer[i];
    if (kinds & kMhcLoopStart) {
      streams.resize(S * n);
      for (std::size_t ch = 0; ch < S; ++ch) std::copy(hidden.begin(), hidden.end(), streams.begin() + ch * n);
    }
    if (streams.size() < S * n)
      return fail("layer {}: an mHC layer reads streams that no earlier layer started", i);
    TRY(mhc_pre(model, t.mhc_attn, streams, S, s.hc_x, s.mhc_post, s.mhc_res, s));
    rms_norm_into(s.hc_x, t.attn_norm, c.eps, s.a);
    TRY(run_mixer(model, i, s.a, state.layers[i], state.n_past, pos, s.o, s));
    mhc_post(streams, s.o, s.mhc_post, s.mhc_res, S, s.streams_old);
    // This overwrites the post weights and residual matrix, so the mixer's mhc_post has to come
    // first.
    TRY(mhc_pre(model, t.mhc_ffn, streams, S, s.hc_x, s.mhc_post, s.mhc_res, s));
    ensure(s.f, n);
    rms_norm_into(s.hc_x, t.ffn_norm, c.eps, s.f);
    if (t.ffn.moe)
      TRY(moe_block_ffn(model, i, s.f, s.g, s));
    else
      TRY(dense_ffn(model, i, s.f, s.g, s));
    mhc_post(streams, s.g, s.mhc_post, s.mhc_res, S, s.streams_old);
    // The output head reads only hidden, so the streams' work reaches the logits through this
    // mean. One layer may carry both the start and end bits.
    if (kinds & kMhcLoopEnd) {
      for (std::size_t k = 0; k < n; ++k) {
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < S; ++ch) sum += streams[ch * n + k];
        hidden[k] = sum / static_cast<float>(S);
      }
    }
  }
  state.n_past += 1;
  state.next_pos = RopePosition::text(static_cast<std::int64_t>(pos.c[0]) + 1);
  return output_head_into(model, hidden, logits, s);
}

}  // namespace torvex
