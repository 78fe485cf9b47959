#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dot8.hpp"
#include "base/expf.hpp"
#include "base/half.hpp"
#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/transpose8.hpp"
#include "cpu_moe/products.hpp"
#include "cpu_moe/q8k.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "families/glm/glm.hpp"
#include "family_ops/top_k.hpp"
#include "mat/context.hpp"
#include "mat/experts.hpp"
#include "mat/mla.hpp"
#include "mat/products.hpp"
#include "quant/dequant.hpp"
#include "quant/quant_type.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

float silu(float z) { return z / (1.0f + std::exp(-z)); }
float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

float sum_squares(std::span<const float> x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return static_cast<float>(s);
}

// y = x / sqrt(mean(x^2) + eps) * w.
std::vector<float> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  const float r = 1.0f / std::sqrt(sum_squares(x) / static_cast<float>(x.size()) + eps);
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w[i];
  return y;
}

std::vector<float> product(const Mat& m, std::span<const float> x) {
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

std::vector<float> premix(std::span<const float> streams, const HcMix& mix, std::size_t E) {
  std::vector<float> y(E);
  hc_pre_mix(streams, {mix[16], mix[17], mix[18], mix[19]}, y);
  return y;
}

std::vector<float> postmix(std::span<const float> branch, std::span<const float> streams, const HcMix& mix) {
  std::vector<float> out(streams.size());
  hc_post_mix(branch, streams, mix, out);
  return out;
}

// Softmax weights of z with the maximum taken over the numbers only.
void softmax_in_place(std::span<float> z) {
  float mx = -std::numeric_limits<float>::infinity();
  for (float v : z)
    if (!std::isnan(v) && v > mx) mx = v;
  expf_shifted(z, mx);
  double sum = 0.0;
  for (float v : z) sum += v;
  for (float& v : z) v = static_cast<float>(v / sum);
}

Result<std::vector<float>> embed(const GlmModel& model, std::uint32_t token) {
  const Mat& t = model.token_embd;
  if (token >= model.hparams.vocab_size)
    return fail("token id {} is outside the vocabulary of {} tokens", token, model.hparams.vocab_size);
  const std::uint64_t rb = row_bytes(t.quant, t.cols);
  std::vector<float> row(t.cols);
  dequantize_row(t.quant, t.data + token * rb, rb, row.data(), row.size());
  if (t.scale != 1.0f)
    for (float& v : row) v *= t.scale;
  return row;
}

// The streams as a site's mix reads them: x / sqrt(eps + mean(x^2)), no
// weights.
std::vector<float> hc_normalised(float eps, std::span<const float> streams) {
  const float r = 1.0f / std::sqrt(eps + sum_squares(streams) / static_cast<float>(streams.size()));
  std::vector<float> xn(streams.size());
  for (std::size_t i = 0; i < xn.size(); ++i) xn[i] = streams[i] * r;
  return xn;
}

HcMix hc_mix_of(const GlmModel& model, const HcBlock& site, const std::array<float, 24>& logits) {
  return hc_sinkhorn_mix(logits, site.scale, site.base, model.hparams.hc_epsilon, model.hparams.hc_sinkhorn_iterations);
}

// A site's mixes for a chunk's streams, each token's that of glm_hc_mix:
// the normalised streams over the pool, the site's product over all of
// them at once, the mixes over the pool.
std::vector<HcMix> hc_mixes(const GlmModel& model, const HcBlock& site, std::span<const std::vector<float>> streams) {
  const std::size_t c = streams.size();
  std::vector<std::vector<float>> xn(c);
  parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) xn[j] = hc_normalised(model.hparams.rms_norm_eps, streams[j]);
  });
  const std::vector<std::span<const float>> rows(xn.begin(), xn.end());
  const std::vector<float> logits = mat_mul_rows(site.fn, rows);
  std::vector<HcMix> mixes(c);
  parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      std::array<float, 24> row;
      std::copy_n(logits.begin() + j * 24, 24, row.begin());
      mixes[j] = hc_mix_of(model, site, row);
    }
  });
  return mixes;
}

std::vector<float> four_streams(std::span<const float> e) {
  std::vector<float> s(4 * e.size());
  for (std::size_t k = 0; k < 4; ++k) std::copy(e.begin(), e.end(), s.begin() + k * e.size());
  return s;
}


// The attention sub-block of layer l on one token's streams.
std::vector<float> attention_site(GlmModel& model, std::size_t l, std::span<const float> streams, double* attn_ms,
                                  bool dump) {
  const std::size_t E = model.hparams.embedding_length;
  const GlmLayer& layer = model.layers[l];
  const HcMix mix = glm_hc_mix(model, layer.hc_attn, streams);
  const std::vector<float> x = premix(streams, mix, E);
  if (dump) glm_dump_tensor(model, "hc_attn_pre", static_cast<std::int32_t>(l), x);
  const std::vector<float> n = rms_norm(x, layer.attn_norm, model.hparams.rms_norm_eps);
  if (dump) glm_dump_tensor(model, "attn_norm", static_cast<std::int32_t>(l), n);
  const auto t0 = Clock::now();
  const std::vector<float> a = model.hparams.dsa_layers[l] ? glm_mla_attention(model, l, n) : glm_kda_attention(model, l, n);
  if (attn_ms) *attn_ms += ms_since(t0);
  if (dump) glm_dump_tensor(model, "attn_out", static_cast<std::int32_t>(l), a);
  std::vector<float> out = postmix(a, streams, mix);
  if (dump) glm_dump_tensor(model, "hc_attn_post", static_cast<std::int32_t>(l), out);
  return out;
}

// Expert preload after a prompt: the most used experts made resident.
void preload_experts(GlmModel& model) {
  const GlmHparams& hp = model.hparams;
  const GlmMoe* first = nullptr;
  for (const GlmLayer& l : model.layers)
    if (const auto* m = std::get_if<GlmMoe>(&l.ffn)) {
      first = m;
      break;
    }
  if (first == nullptr || hp.expert_count == 0) return;
  const std::uint64_t per_expert =
      std::max<std::uint64_t>(1, (first->ffn_gate_exps.len + first->ffn_up_exps.len + first->ffn_down_exps.len) /
                                     hp.expert_count);
  std::uint64_t cap = hybrid_free_bytes() / per_expert;
  if (const auto status = hybrid_gpu_status()) cap = std::max(cap, status->cached_slices / 3);
  if (cap == 0) return;
  const std::uint64_t n = std::min<std::uint64_t>(cap, 4096);
  const std::uint64_t host = glm_env_u64("TORVEX_GLM_PRELOAD_HOST").value_or(1500);
  if (model.switches.prof) std::fputs(fmt::format("PRELOAD cap {} host {}\n", n, host).c_str(), stderr);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> used;
  for (std::uint64_t i = 0; i < model.expert_usage.size(); ++i)
    if (model.expert_usage[i] != 0) used.emplace_back(model.expert_usage[i], i);
  std::sort(used.begin(), used.end());
  const std::size_t from = used.size() > n ? used.size() - n : 0;
  for (std::size_t k = from; k < used.size(); ++k) {
    const std::uint64_t layer = used[k].second / hp.expert_count, e = used[k].second % hp.expert_count;
    if (layer >= model.layers.size()) continue;
    const auto* m = std::get_if<GlmMoe>(&model.layers[layer].ffn);
    if (m == nullptr) continue;
    cache_expert_slice(m->ffn_gate_exps, e, hp.expert_count, true, m->ffn_gate_exps, 0);
    cache_expert_slice(m->ffn_up_exps, e, hp.expert_count, true, m->ffn_up_exps, 0);
    cache_expert_slice(m->ffn_down_exps, e, hp.expert_count, true, m->ffn_down_exps, 0);
  }
}

std::vector<std::vector<float>> mla_attention_chunk(GlmModel& model, std::size_t layer,
                                                    std::span<const std::vector<float>> xs);
std::vector<std::vector<float>> kda_attention_chunk(GlmModel& model, std::size_t layer,
                                                    std::span<const std::vector<float>> xs);

Result<void> forward_chunk(GlmModel& model, std::span<const std::uint32_t> ids) {
  model.switches = read_family_switches("TORVEX_GLM");
  const GlmHparams& hp = model.hparams;
  const std::size_t E = hp.embedding_length, c = ids.size();
  TRY(glm_check_room(model, c));
  std::vector<std::vector<float>> streams(c);
  for (std::size_t j = 0; j < c; ++j) streams[j] = four_streams(TRY(embed(model, ids[j])));
  model.tokens.insert(model.tokens.end(), ids.begin(), ids.end());
  const auto t0 = Clock::now();
  for (std::size_t l = 0; l < model.layers.size(); ++l) {
    const GlmLayer& layer = model.layers[l];
    // Every token's mixing, norms and post-mixes are its own: over the
    // pool. The attention's products over the whole chunk, its recurrence
    // or cache token by token in position order.
    const std::vector<HcMix> amix = hc_mixes(model, layer.hc_attn, streams);
    std::vector<std::vector<float>> an(c);
    parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j)
        an[j] = rms_norm(premix(streams[j], amix[j], E), layer.attn_norm, hp.rms_norm_eps);
    });
    const std::vector<std::vector<float>> aouts =
        hp.dsa_layers[l] ? mla_attention_chunk(model, l, an) : kda_attention_chunk(model, l, an);
    parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) streams[j] = postmix(aouts[j], streams[j], amix[j]);
    });
    const std::vector<HcMix> mixes = hc_mixes(model, layer.hc_ffn, streams);
    std::vector<std::vector<float>> inputs(c);
    parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j)
        inputs[j] = rms_norm(premix(streams[j], mixes[j], E), layer.ffn_norm, hp.rms_norm_eps);
    });
    const std::vector<std::vector<float>> outs = glm_forward_batch(model, l, inputs);
    parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) streams[j] = postmix(outs[j], streams[j], mixes[j]);
    });
  }
  if (model.switches.prof)
    std::fputs(fmt::format("PROF chunk {} toks, now {} total {}ms\n", c, model.tokens.size(), ms_since(t0)).c_str(),
               stderr);
  add_prefill_progress(c);
  return {};
}

}  // namespace

HcMix glm_hc_mix(const GlmModel& model, const HcBlock& site, std::span<const float> streams) {
  std::array<float, 24> logits{};
  const std::vector<float> xn = hc_normalised(model.hparams.rms_norm_eps, streams);
  // The site's 24 rows on the calling thread: shorter than a pool pass.
  mat_vec_serial(site.fn, xn, logits);
  return hc_mix_of(model, site, logits);
}
float glm_expert_act(float g, float u, float limit) {
  const float gg = std::isnan(g) ? limit : std::min(g, limit);
  const float uu = std::isnan(u) ? u : std::clamp(u, -limit, limit);
  return silu(gg) * uu;
}

std::vector<float> glm_moe_ffn(GlmModel& model, std::size_t layer, std::span<const float> x) {
  const GlmHparams& hp = model.hparams;
  const std::int32_t li = static_cast<std::int32_t>(layer);
  if (const auto* d = std::get_if<GlmDense>(&model.layers[layer].ffn)) {
    const Mat gate_up[] = {d->ffn_gate, d->ffn_up};
    const std::vector<float> gu = mat_vec_multi(gate_up, x, 0);
    const std::size_t F = d->ffn_gate.rows;
    std::vector<float> a(std::min<std::size_t>(F, d->ffn_up.rows));
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = silu(gu[i]) * gu[F + i];
    return product(d->ffn_down, a);
  }
  const GlmMoe& m = std::get<GlmMoe>(model.layers[layer].ffn);
  const std::uint64_t N = hp.expert_count, Fp = hp.expert_feed_forward_length;
  const std::vector<float> logits = product(m.ffn_gate_inp, x);
  glm_dump_tensor(model, "ffn_moe_logits", li, logits);
  const std::vector<RoutedExpert> routes =
      glm_route_experts(logits, m.exp_probs_b, hp.expert_used_count, hp.expert_weights_norm, hp.expert_weights_scale);
  std::vector<float> topk;
  std::vector<std::uint64_t> chosen;
  for (const RoutedExpert& r : routes) {
    topk.push_back(static_cast<float>(r.expert));
    chosen.push_back(r.expert);
    ++model.expert_usage[layer * N + r.expert];
  }
  glm_dump_tensor(model, "ffn_moe_topk", li, topk);
  model.last_routes[layer] = chosen;
  if (run_switch("TORVEX_GLM_ROUTE"))
    std::fputs(fmt::format("ROUTE {} {}\n", layer, fmt::join(chosen, ",")).c_str(), stderr);
  // The routed experts' gate and up and the shared expert's read x: one
  // pass over them all, the shared expert's two last.
  std::vector<Mat> gate_up, downs;
  for (const RoutedExpert& r : routes) {
    gate_up.push_back(cache_expert_slice(m.ffn_gate_exps, r.expert, N, true, m.ffn_gate_exps, 0));
    gate_up.push_back(cache_expert_slice(m.ffn_up_exps, r.expert, N, true, m.ffn_up_exps, 0));
    downs.push_back(cache_expert_slice(m.ffn_down_exps, r.expert, N, true, m.ffn_down_exps, 0));
  }
  gate_up.push_back(m.ffn_gate_shexp);
  gate_up.push_back(m.ffn_up_shexp);
  const std::vector<float> gu = mat_vec_multi(gate_up, x, 0);
  const std::size_t E = hp.embedding_length;
  const std::size_t Fs = m.ffn_gate_shexp.rows, at = 2 * routes.size() * Fp;
  if (gu.size() != at + Fs + m.ffn_up_shexp.rows || std::min<std::size_t>(Fs, m.ffn_up_shexp.rows) != Fp)
    invariant_broken(fmt::format("glm layer {}: expert products of {} values for {} routed rows and {} shared",
                                 layer, gu.size(), at, Fs + m.ffn_up_shexp.rows));
  // The routed experts' downs and the shared expert's (as wide as a routed
  // expert) in one pass, each reading its own activations.
  const float L = hp.swiglu_clamp_exp[layer];
  // Each activation is glm_expert_act's (the shared expert's unclamped):
  // the clamped inputs first, then every exp(-g) eight at a time.
  const std::size_t R = routes.size();
  std::vector<float> act((R + 1) * Fp), gate_in((R + 1) * Fp), up_in((R + 1) * Fp), e((R + 1) * Fp);
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t i = 0; i < Fp; ++i) {
      const float g = gu[2 * r * Fp + i], u = gu[(2 * r + 1) * Fp + i];
      gate_in[r * Fp + i] = std::isnan(g) ? L : std::min(g, L);
      up_in[r * Fp + i] = std::isnan(u) ? u : std::clamp(u, -L, L);
    }
  std::copy_n(gu.begin() + static_cast<std::ptrdiff_t>(at), Fp, gate_in.begin() + static_cast<std::ptrdiff_t>(R * Fp));
  std::copy_n(gu.begin() + static_cast<std::ptrdiff_t>(at + Fs), Fp, up_in.begin() + static_cast<std::ptrdiff_t>(R * Fp));
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = -gate_in[i];
  expf_shifted(e, 0.0f);
  for (std::size_t i = 0; i < act.size(); ++i) act[i] = gate_in[i] / (1.0f + e[i]) * up_in[i];
  downs.push_back(m.ffn_down_shexp);
  const std::vector<float> d = mat_vec_multi(downs, act, Fp);
  std::vector<float> y(E, 0.0f);
  for (std::size_t r = 0; r < routes.size(); ++r)
    for (std::size_t i = 0; i < E; ++i) y[i] += routes[r].weight * d[r * E + i];
  glm_dump_tensor(model, "ffn_moe_out", li, y);
  const std::span<const float> s(d.data() + routes.size() * E, E);
  glm_dump_tensor(model, "ffn_shexp", li, s);
  for (std::size_t i = 0; i < E; ++i) y[i] += s[i];
  return y;
}

namespace {

// out[i] = f(i) for i < n over the pool, blocks of 4096 values an item.
template <class F>
void pool_values(std::size_t n, std::vector<float>& out, F f) {
  constexpr std::size_t kBlock = 4096;
  parallel_for((n + kBlock - 1) / kBlock, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t i = b0 * kBlock; i < std::min(n, b1 * kBlock); ++i) out[i] = f(i);
  });
}

}  // namespace

std::vector<std::vector<float>> glm_forward_batch(GlmModel& model, std::size_t layer,
                                                  std::span<const std::vector<float>> inputs) {
  const GlmHparams& hp = model.hparams;
  const std::size_t c = inputs.size(), E = hp.embedding_length;
  const bool batched = run_switch("TORVEX_GLM_BATCH") != "0";
  std::vector<std::span<const float>> rows(inputs.begin(), inputs.end());
  std::vector<std::vector<float>> out(c);
  if (const auto* d = std::get_if<GlmDense>(&model.layers[layer].ffn)) {
    if (!batched) {
      for (std::size_t j = 0; j < c; ++j) out[j] = glm_moe_ffn(model, layer, inputs[j]);
      return out;
    }
    const std::size_t F = d->ffn_gate.rows;
    const std::vector<float> G = mat_mul_rows(d->ffn_gate, rows), U = mat_mul_rows(d->ffn_up, rows);
    std::vector<float> A(G.size());
    pool_values(A.size(), A, [&](std::size_t i) { return silu(G[i]) * U[i]; });
    std::vector<std::span<const float>> arows;
    for (std::size_t j = 0; j < c; ++j) arows.push_back(std::span<const float>(A).subspan(j * F, F));
    const std::vector<float> D = mat_mul_rows(d->ffn_down, arows);
    parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) out[j].assign(D.begin() + j * E, D.begin() + (j + 1) * E);
    });
    return out;
  }
  const GlmMoe& m = std::get<GlmMoe>(model.layers[layer].ffn);
  const std::uint64_t N = hp.expert_count;
  const float L = hp.swiglu_clamp_exp[layer];
  std::vector<std::vector<RoutedExpert>> routes(c);
  if (batched) {
    const std::vector<float> logits = mat_mul_rows(m.ffn_gate_inp, rows);
    for (std::size_t j = 0; j < c; ++j)
      routes[j] = glm_route_experts(std::span<const float>(logits).subspan(j * N, N), m.exp_probs_b,
                                    hp.expert_used_count, hp.expert_weights_norm, hp.expert_weights_scale);
  } else {
    for (std::size_t j = 0; j < c; ++j)
      routes[j] = glm_route_experts(product(m.ffn_gate_inp, inputs[j]), m.exp_probs_b, hp.expert_used_count,
                                    hp.expert_weights_norm, hp.expert_weights_scale);
  }
  std::map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> groups;
  for (std::size_t j = 0; j < c; ++j)
    for (std::size_t s = 0; s < routes[j].size(); ++s) {
      ++model.expert_usage[layer * N + routes[j][s].expert];
      groups[routes[j][s].expert].emplace_back(j, s);
    }
  // Token j's output of its s-th expert is expert_out[j][s], E values in
  // the storage of its expert's products.
  std::vector<std::vector<const float*>> expert_out(c);
  for (std::size_t j = 0; j < c; ++j) expert_out[j].resize(routes[j].size());
  std::vector<std::vector<float>> expert_values;
  struct Slices {
    Mat gate, up, down;
  };
  std::vector<Slices> slices;
  bool resident = batched && L > 0.0f;
  for (const auto& [e, list] : groups) {
    slices.push_back({cache_expert_slice(m.ffn_gate_exps, e, N, true, m.ffn_gate_exps, 0),
                      cache_expert_slice(m.ffn_up_exps, e, N, true, m.ffn_up_exps, 0),
                      cache_expert_slice(m.ffn_down_exps, e, N, true, m.ffn_down_exps, 0)});
    resident = resident && slices.back().gate.handle && slices.back().up.handle && slices.back().down.handle;
  }
  if (resident && !groups.empty()) {
    // Every chosen expert on a device: the groups and the shared expert in
    // one device call, each token's weighted sum plus its shared row.
    std::uint64_t K = 0;
    for (const auto& r : routes) K = std::max<std::uint64_t>(K, r.size());
    std::vector<Mat> gates, ups, downs;
    std::vector<std::vector<TokenRoute>> lists;
    std::size_t g = 0;
    for (const auto& [e, list] : groups) {
      gates.push_back(slices[g].gate);
      ups.push_back(slices[g].up);
      downs.push_back(slices[g].down);
      ++g;
      auto& l = lists.emplace_back();
      for (const auto& [j, s] : list) l.push_back({j, s, routes[j][s].weight});
    }
    gates.push_back(m.ffn_gate_shexp);
    ups.push_back(m.ffn_up_shexp);
    downs.push_back(m.ffn_down_shexp);
    auto& shared = lists.emplace_back();
    for (std::size_t j = 0; j < c; ++j) shared.push_back({j, K, 1.0f});
    std::vector<float> x(c * E);
    for (std::size_t j = 0; j < c; ++j) std::copy(inputs[j].begin(), inputs[j].end(), x.begin() + j * E);
    const std::vector<std::span<const TokenRoute>> spans(lists.begin(), lists.end());
    if (auto fused = gpu_moe_experts(gates, ups, downs, spans, x, K + 1, L)) {
      for (std::size_t j = 0; j < c; ++j) out[j].assign(fused->begin() + j * E, fused->begin() + (j + 1) * E);
      return out;
    }
  }
  std::size_t g = 0;
  for (const auto& [e, list] : groups) {
    const Mat& gate = slices[g].gate;
    const Mat& up = slices[g].up;
    const Mat& down = slices[g].down;
    ++g;
    const std::size_t Fp = gate.rows;
    if (batched) {
      std::vector<std::span<const float>> grow;
      for (const auto& [j, s] : list) grow.push_back(inputs[j]);
      const std::vector<float> G = mat_mul_rows(gate, grow), U = mat_mul_rows(up, grow);
      std::vector<float> A(G.size());
      pool_values(A.size(), A, [&](std::size_t i) { return glm_expert_act(G[i], U[i], L); });
      std::vector<std::span<const float>> arows;
      for (std::size_t w = 0; w < list.size(); ++w) arows.push_back(std::span<const float>(A).subspan(w * Fp, Fp));
      const std::vector<float>& D = expert_values.emplace_back(mat_mul_rows(down, arows));
      for (std::size_t w = 0; w < list.size(); ++w) expert_out[list[w].first][list[w].second] = D.data() + w * E;
    } else {
      for (const auto& [j, s] : list) {
        const std::vector<float> g = product(gate, inputs[j]), u = product(up, inputs[j]);
        std::vector<float> a(Fp);
        for (std::size_t i = 0; i < Fp; ++i) a[i] = glm_expert_act(g[i], u[i], L);
        expert_out[j][s] = expert_values.emplace_back(product(down, a)).data();
      }
    }
  }
  std::vector<float> Z;
  const std::size_t S = m.ffn_gate_shexp.rows;
  if (batched) {
    const std::vector<float> G = mat_mul_rows(m.ffn_gate_shexp, rows), U = mat_mul_rows(m.ffn_up_shexp, rows);
    std::vector<float> A(G.size());
    pool_values(A.size(), A, [&](std::size_t i) { return silu(G[i]) * U[i]; });
    std::vector<std::span<const float>> arows;
    for (std::size_t j = 0; j < c; ++j) arows.push_back(std::span<const float>(A).subspan(j * S, S));
    Z = mat_mul_rows(m.ffn_down_shexp, arows);
    // Each token's weighted sum and shared row, token by token over the pool.
    parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        std::vector<float> y(E, 0.0f);
        for (std::size_t s = 0; s < routes[j].size(); ++s)
          for (std::size_t i = 0; i < E; ++i) y[i] += routes[j][s].weight * expert_out[j][s][i];
        for (std::size_t i = 0; i < E; ++i) y[i] += Z[j * E + i];
        out[j] = std::move(y);
      }
    });
    return out;
  }
  for (std::size_t j = 0; j < c; ++j) {
    std::vector<float> y(E, 0.0f);
    for (std::size_t s = 0; s < routes[j].size(); ++s)
      for (std::size_t i = 0; i < E; ++i) y[i] += routes[j][s].weight * expert_out[j][s][i];
    if (batched) {
      for (std::size_t i = 0; i < E; ++i) y[i] += Z[j * E + i];
    } else {
      const std::vector<float> g = product(m.ffn_gate_shexp, inputs[j]), u = product(m.ffn_up_shexp, inputs[j]);
      std::vector<float> a(S);
      for (std::size_t i = 0; i < S; ++i) a[i] = silu(g[i]) * u[i];
      const std::vector<float> sh = product(m.ffn_down_shexp, a);
      for (std::size_t i = 0; i < E; ++i) y[i] += sh[i];
    }
    out[j] = std::move(y);
  }
  return out;
}

namespace {

// A DSA token's products that read only its layer input: the joined first
// projections (query rank, latent, indexer key and gate) and, from the
// indexer's first selecting position on, its queries qi and head weights wi.
struct MlaProjections {
  std::vector<float> cat, qi, wi;
};

// A token's rows kept from its projections: its normalised latent row, its
// indexer key and pooling gate, and the pooled key of the block it
// completes. Reads nothing of the positions after it, so a chunk's tokens
// keep theirs one after another before any of them attends.
void mla_keep(GlmModel& model, std::size_t layer, const MlaProjections& pr) {
  const GlmHparams& hp = model.hparams;
  const GlmDsa& a = std::get<GlmDsa>(model.layers[layer].attn);
  GlmLayerState& st = model.states[layer];
  const std::size_t Q = hp.q_lora_rank, L = hp.kv_lora_rank, Di = hp.indexer_key_length, W = hp.indexer_kpool;
  const float eps = hp.rms_norm_eps;
  const std::span<const float> ckv(pr.cat.data() + Q, L), ik(pr.cat.data() + Q + L, Di),
      ig(pr.cat.data() + Q + L + Di, Di);
  std::vector<float> c = rms_norm(ckv, a.attn_kv_a_norm, eps);
  glm_dump_tensor(model, "kv_cmpr", static_cast<std::int32_t>(layer), c);

  double mu = 0.0;
  for (float v : ik) mu += v;
  mu /= static_cast<double>(Di);
  double var = 0.0;
  for (float v : ik) var += (v - mu) * (v - mu);
  var /= static_cast<double>(Di);
  const float inv = 1.0f / std::sqrt(static_cast<float>(var) + hp.layer_norm_eps);
  for (std::size_t d = 0; d < Di; ++d)
    st.index_keys.push_back((ik[d] - static_cast<float>(mu)) * inv * a.indexer_k_norm[d] + a.indexer_k_norm_bias[d]);
  st.latent_rows.push_back(std::move(c));
  st.pool_gates.insert(st.pool_gates.end(), ig.begin(), ig.end());
  const std::size_t n = st.latent_rows.size();

  if (n % W == 0) {
    const std::size_t s = n - W;
    std::vector<float> z(W);
    for (std::size_t d = 0; d < Di; ++d) {
      for (std::size_t j = 0; j < W; ++j) z[j] = st.pool_gates[(s + j) * Di + d] + a.indexer_compressor_ape[j * Di + d];
      softmax_in_place(z);
      float pooled = 0.0f;
      for (std::size_t j = 0; j < W; ++j) pooled += z[j] * st.index_keys[(s + j) * Di + d];
      st.pooled_keys.push_back(pooled);
    }
  }
}

// A block's score as it ranks: -0 and +0 as equal scores, a score that is
// not a number after every number.
ScoredPosition ranked(float s, std::size_t b) {
  s += 0.0f;
  if (std::isnan(s)) s = -std::numeric_limits<float>::quiet_NaN();
  return {s, static_cast<std::uint32_t>(b)};
}

// The ranked scores of pooled blocks b0 to b1 - 1 for the indexer's queries
// qi and head weights wi into scored[b0 ..], eight blocks at once: a lane's
// dot with a head's query sums over the key in order from +0, the heads'
// weighted sum goes in head order from +0 (the bits of one block's loop).
void block_scores(const GlmLayerState& st, std::size_t b0, std::size_t b1, std::span<const float> qi,
                  std::span<const float> wi, std::size_t Hi, std::size_t Di, float norm, ScoredPosition* scored) {
  for (std::size_t b = b0; b < b1; b += 8) {
    const std::size_t k = std::min<std::size_t>(8, b1 - b);
    const float* keys[8];
    for (std::size_t i = 0; i < 8; ++i) keys[i] = st.pooled_keys.data() + (b + std::min(i, k - 1)) * Di;
    float s[8] = {};
    for (std::size_t j = 0; j < Hi; ++j) {
      float dots[8];
      dot8_sequential(keys, qi.data() + j * Di, Di, dots);
      for (std::size_t i = 0; i < 8; ++i) s[i] += wi[j] * std::max(0.0f, dots[i]);
    }
    for (std::size_t i = 0; i < k; ++i) scored[b + i] = ranked(s[i] * norm, b + i);
  }
}

// The positions the token at `pos` attends to, with the rows of every
// position up to it kept. With `pooled` set its block scores go to a device
// when the hybrid context takes them (its copy of the pooled keys grows by
// the new ones, so such calls for one layer come in position order), else
// over the pool; without it they run on the calling thread and leave the
// layer's state untouched (for tokens selecting at once, without a
// context).
std::vector<std::uint32_t> mla_positions(GlmModel& model, std::size_t layer, std::size_t pos,
                                         const MlaProjections& pr, bool pooled) {
  const GlmHparams& hp = model.hparams;
  GlmLayerState& st = model.states[layer];
  const std::size_t Hi = hp.indexer_head_count, Di = hp.indexer_key_length, T = hp.indexer_top_k,
                    W = hp.indexer_kpool;
  std::vector<std::uint32_t> P;
  if (pos < T) {
    for (std::size_t p = 0; p <= pos; ++p) P.push_back(static_cast<std::uint32_t>(p));
    return P;
  }
  const std::size_t B = (pos + 1) / W;
  std::vector<ScoredPosition> scored(B);
  const float norm = 1.0f / std::sqrt(static_cast<float>(Hi * Di));
  std::optional<std::vector<float>> device;
  if (B > 0 && pooled) {
    const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&st));
    device = gpu_indexer_scores(key, st.device_pooled, std::span<const float>(st.pooled_keys).first(B * Di), pr.qi,
                                pr.wi, Hi, Di);
    st.device_pooled = device ? B : 0;
  }
  if (device) {
    for (std::size_t b = 0; b < B; ++b) scored[b] = ranked((*device)[b] * norm, b);
  } else if (pooled) {
    // Groups of eight blocks, sixteen groups to a pool item: a short
    // history's blocks on the calling thread.
    parallel_for((B + 7) / 8, 16, [&](std::size_t g0, std::size_t g1) {
      block_scores(st, 8 * g0, std::min(B, 8 * g1), pr.qi, pr.wi, Hi, Di, norm, scored.data());
    });
  } else {
    block_scores(st, 0, B, pr.qi, pr.wi, Hi, Di, norm, scored.data());
  }
  const std::size_t K = std::min(T / W, B);
  std::vector<std::uint32_t> kept = K == 0 ? std::vector<std::uint32_t>{} : select_top_k(std::move(scored), K);
  std::sort(kept.begin(), kept.end());
  for (std::uint32_t b : kept)
    for (std::size_t p = b * W; p < (b + 1) * W; ++p) P.push_back(static_cast<std::uint32_t>(p));
  for (std::size_t p = B * W; p <= pos; ++p) P.push_back(static_cast<std::uint32_t>(p));
  return P;
}

// Every head reads the same latent rows: token j's absorbed queries (head
// h's L-row at heads[h][j L ..], as a chunk's per-head products leave them)
// transposed so that eight heads sit in the lanes of a vector, Hp = H
// rounded up to eight heads.
std::vector<float> heads_in_lanes_of(std::span<const std::vector<float>> heads, std::size_t j, std::size_t L) {
  const std::size_t H = heads.size(), Hp = (H + 7) / 8 * 8;
  std::vector<float> ut(L * Hp, 0.0f);
  for (std::size_t h = 0; h < H; ++h) {
    const float* u = heads[h].data() + j * L;
    for (std::size_t i = 0; i < L; ++i) ut[i * Hp + h] = u[i];
  }
  return ut;
}

// Heads 8 g0 to 8 g1 - 1 of one token over the latent rows of the positions
// P, each head's scores, softmax and weighted sum of the rows into o (H
// L-rows) with the bits of the one-head loop: a score sums u_h[j] row[j] in
// order of j from +0, an output value e_k row_k[j] in order of k from +0.
// The scores go eight heads in the lanes of a vector and eight positions at
// once; the sums eight heads at once over a vector of the rows, so that each
// row is read once for every group of heads. The queries in lanes come as
// heads_in_lanes_of gives them (stride Hp, first group 0) or as one group's
// own block (stride 8, first group g0); group g's outputs go to
// o + 8 (g - first) L.
void mla_attend_groups(std::span<const float* const> rows, std::span<const float> ut, std::size_t stride,
                       std::size_t first, std::size_t H, std::size_t L, float scale, std::size_t g0, std::size_t g1,
                       float* o) {
  const std::size_t np = rows.size();
  std::vector<float> scores(8 * np);
  for (std::size_t g = g0; g < g1; ++g) {
    const std::size_t heads = std::min<std::size_t>(8, H - 8 * g);
    for (std::size_t k0 = 0; k0 < np; k0 += 8) {
      const std::size_t kn = std::min<std::size_t>(8, np - k0);
      const float* r[8];
      for (std::size_t i = 0; i < 8; ++i) r[i] = rows[k0 + std::min(i, kn - 1)];
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      const float* w = ut.data() + 8 * (g - first);
      // The next eight rows on their way, a line of each every 16 values.
      const float* next[8];
      const std::size_t nn = k0 + 8 < np ? std::min<std::size_t>(8, np - k0 - 8) : 0;
      for (std::size_t i = 0; i < 8; ++i) next[i] = nn ? rows[k0 + 8 + std::min(i, nn - 1)] : nullptr;
      for (std::size_t j = 0; j < L; ++j, w += stride) {
        if (nn && j % 16 == 0)
          for (std::size_t i = 0; i < nn; ++i) _mm_prefetch(reinterpret_cast<const char*>(next[i] + j), _MM_HINT_T0);
        const __m256 wj = _mm256_loadu_ps(w);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[0] + j)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[1] + j)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[2] + j)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[3] + j)));
        a4 = _mm256_add_ps(a4, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[4] + j)));
        a5 = _mm256_add_ps(a5, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[5] + j)));
        a6 = _mm256_add_ps(a6, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[6] + j)));
        a7 = _mm256_add_ps(a7, _mm256_mul_ps(wj, _mm256_broadcast_ss(r[7] + j)));
      }
      alignas(32) float lanes[8][8];
      _mm256_store_ps(lanes[0], a0);
      _mm256_store_ps(lanes[1], a1);
      _mm256_store_ps(lanes[2], a2);
      _mm256_store_ps(lanes[3], a3);
      _mm256_store_ps(lanes[4], a4);
      _mm256_store_ps(lanes[5], a5);
      _mm256_store_ps(lanes[6], a6);
      _mm256_store_ps(lanes[7], a7);
      for (std::size_t i = 0; i < kn; ++i)
        for (std::size_t t = 0; t < heads; ++t) scores[t * np + k0 + i] = lanes[i][t] * scale;
    }
    const float* e[8];
    for (std::size_t t = 0; t < 8; ++t) {
      e[t] = scores.data() + std::min(t, heads - 1) * np;
      if (t < heads) softmax_in_place(std::span<float>(scores.data() + t * np, np));
    }
    float* og = o + 8 * (g - first) * L;
    std::size_t j = 0;
    for (; j + 8 <= L; j += 8) {
      __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
      // Every row's next line on its way while this one is summed: the sums
      // run down the rows, so the lines are far apart.
      const bool ahead = j % 16 == 0 && j + 16 < L;
      for (std::size_t k = 0; k < np; ++k) {
        if (ahead) _mm_prefetch(reinterpret_cast<const char*>(rows[k] + j + 16), _MM_HINT_T0);
        const __m256 v = _mm256_loadu_ps(rows[k] + j);
        s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_broadcast_ss(e[0] + k), v));
        s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_broadcast_ss(e[1] + k), v));
        s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_broadcast_ss(e[2] + k), v));
        s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_broadcast_ss(e[3] + k), v));
        s4 = _mm256_add_ps(s4, _mm256_mul_ps(_mm256_broadcast_ss(e[4] + k), v));
        s5 = _mm256_add_ps(s5, _mm256_mul_ps(_mm256_broadcast_ss(e[5] + k), v));
        s6 = _mm256_add_ps(s6, _mm256_mul_ps(_mm256_broadcast_ss(e[6] + k), v));
        s7 = _mm256_add_ps(s7, _mm256_mul_ps(_mm256_broadcast_ss(e[7] + k), v));
      }
      const __m256 sums[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
      for (std::size_t t = 0; t < heads; ++t) _mm256_storeu_ps(og + t * L + j, sums[t]);
    }
    for (; j < L; ++j)
      for (std::size_t t = 0; t < heads; ++t) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < np; ++k) sum += e[t][k] * rows[k][j];
        og[t * L + j] = sum;
      }
  }
}

// Eight rows of a Q8_0 matrix against one quantised input, the rows in the
// lanes of a vector, for matrices of short rows (a head's absorption view:
// two blocks a row; the gate expansions: four), where the one-row kernel
// spends most of its time on each call's set-up. Each lane is dot_q8_0_avx2's sum for its row: the
// block's exact integer dot (|w| times the input with w's sign moved onto
// it, summed in pairs, then in fours), (d_w d_a) times it, added block after
// block from +0, the row's activation block the one of its group of eight
// blocks; then times the matrix scale, as the product passes apply it.
struct Q8ShortRows {
  const std::uint8_t* data = nullptr;
  std::size_t row_bytes = 0;
  float scale = 1.0f;
};

// The form for m's product with the one-row kernel k on the CPU, or none
// (then mat_vec_serial runs it): Q8_0 rows through dot_q8_0_avx2 whose rows
// are read from the file's bytes, a multiple of eight rows.
std::optional<Q8ShortRows> q8_short_rows_of(const Mat& m) {
  if (m.handle || m.quant != QuantType::Q8_0 || m.rows % 8 != 0 || m.cols % 32 != 0) return std::nullopt;
  const std::optional<RowKernel> k = cpu_fast_kernel(m);
  if (!k || *k != dot_q8_0_avx2) return std::nullopt;
  KernelChoice choice = select_kernels(quant_code(m.quant));
  choice.one = *k;
  if (packed_rows_on(mat_view(m), choice)) return std::nullopt;
  return Q8ShortRows{m.data, row_bytes(m.quant, m.cols), m.scale};
}

// Rows [0, rows) of m, rows a multiple of eight.
void q8_short_rows(const Q8ShortRows& m, std::size_t rows, std::span<const BlockQ8K> act, float* y) {
  const std::size_t nb = std::min(m.row_bytes / 34, 8 * act.size());
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256 scale = _mm256_set1_ps(m.scale);
  for (std::size_t r0 = 0; r0 < rows; r0 += 8) {
    const std::uint8_t* row = m.data + r0 * m.row_bytes;
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t i = 0; i < nb; ++i) {
      const BlockQ8K& a = act[i / 8];
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.qs + 32 * (i % 8)));
      __m256i v[8];
      alignas(16) std::uint16_t h[8];
      for (std::size_t t = 0; t < 8; ++t) {
        const std::uint8_t* b = row + t * m.row_bytes + 34 * i;
        std::memcpy(&h[t], b, 2);
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
        v[t] = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(x, w)), ones);
      }
      // Lane t: the sum of v[t]'s lanes (exact in any order).
      const __m256i t0 = _mm256_hadd_epi32(v[0], v[1]), t1 = _mm256_hadd_epi32(v[2], v[3]);
      const __m256i t2 = _mm256_hadd_epi32(v[4], v[5]), t3 = _mm256_hadd_epi32(v[6], v[7]);
      const __m256i u0 = _mm256_hadd_epi32(t0, t1), u1 = _mm256_hadd_epi32(t2, t3);
      const __m256i isum =
          _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
      const __m256 d = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(h)));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(d, _mm256_set1_ps(a.d)), _mm256_cvtepi32_ps(isum)));
    }
    _mm256_storeu_ps(y + r0, _mm256_mul_ps(sum, scale));
  }
}

// The per-head views of a three-dimensional projection.
std::vector<Mat> head_views(const Mat& m, std::size_t heads) {
  std::vector<Mat> views(heads);
  for (std::size_t h = 0; h < heads; ++h) views[h] = mat_block(m, h, heads);
  return views;
}

// The latent rows of the positions P.
std::vector<const float*> latent_rows_of(const GlmLayerState& st, std::span<const std::uint32_t> P) {
  std::vector<const float*> rows(P.size());
  for (std::size_t k = 0; k < P.size(); ++k) rows[k] = st.latent_rows[P[k]].data();
  return rows;
}

// One token's heads over the latent rows of the positions it attends to:
// the per-head views of the absorption and value expansion and the rows.
struct MlaHeads {
  std::vector<Mat> k_views, v_views;
  const std::vector<Q8Lanes>* v_lanes = nullptr;  // the value views side by side, or empty
  std::optional<Q8ShortRows> k_short;
  std::vector<const float*> rows;
  std::size_t H = 0, L = 0, Dk = 0, V = 0;
  float scale = 1.0f;
};

MlaHeads mla_heads_of(const GlmModel& model, std::size_t layer) {
  const GlmHparams& hp = model.hparams;
  const GlmDsa& a = std::get<GlmDsa>(model.layers[layer].attn);
  MlaHeads mh;
  mh.H = hp.head_count;
  mh.L = hp.kv_lora_rank;
  mh.Dk = hp.key_length_mla;
  mh.k_views = head_views(a.attn_k_b, mh.H);
  mh.v_views = head_views(a.attn_v_b, mh.H);
  mh.v_lanes = &a.v_lanes;
  mh.V = mh.H == 0 ? 0 : mh.v_views[0].rows;
  mh.scale = 1.0f / std::sqrt(static_cast<float>(hp.key_length_mla));
  // The absorption views in eight-row lanes where they take that form (the
  // views of one tensor take the same road: the first one's answer).
  mh.k_short = mh.H > 0 && mh.k_views[0].cols == mh.Dk && mh.k_views[0].rows == mh.L ? q8_short_rows_of(mh.k_views[0])
                                                                                      : std::nullopt;
  return mh;
}

// Head h's absorbed query (L values into u): the head's absorption view
// times its query, in eight-row lanes where the views take that form.
void mla_absorb(const MlaHeads& mh, std::span<const float> q, std::size_t h, float* u) {
  const std::span<const float> qh = q.subspan(h * mh.Dk, mh.Dk);
  if (mh.k_short) {
    const std::vector<BlockQ8K> act = quantize_q8k(qh);
    q8_short_rows({mh.k_views[h].data, mh.k_short->row_bytes, mh.k_views[h].scale}, mh.L, act, u);
  } else {
    mat_vec_serial(mh.k_views[h], qh, std::span<float>(u, mh.L));
  }
}

// Group g's heads from their absorbed queries in lanes (ut[j 8 + t] is
// head 8 g + t's value j, 0 past the last head) through the scores and sums
// (into o, 8 L values) to the value expansion, their H Dv values into heads
// (head after head).
void mla_group_attend(const MlaHeads& mh, std::size_t g, const float* ut, float* heads, float* o) {
  const std::size_t H = mh.H, L = mh.L, V = mh.V;
  const std::size_t n = std::min<std::size_t>(8, H - 8 * g);
  if (mh.rows.empty())
    std::fill_n(o, 8 * L, 0.0f);
  else
    mla_attend_groups(mh.rows, std::span<const float>(ut, 8 * L), 8, g, H, L, mh.scale, g, g + 1, o);
  for (std::size_t t = 0; t < n; ++t) {
    const std::span<const float> oh(o + t * L, L);
    const std::span<float> out(heads + (8 * g + t) * V, V);
    if (mh.v_lanes->size() == H)
      q8_lanes_product((*mh.v_lanes)[8 * g + t], oh, out);
    else
      mat_vec_serial(mh.v_views[8 * g + t], oh, out);
  }
}

// The heads of group g (eight heads from 8 g) from the query absorption
// through the scores and sums to the value expansion, their H Dv values
// into heads (head after head). Each head's two products are those of the
// per-head multi-product calls (mat_vec_serial gives their bits), so the
// group needs nothing of the others. u, ut and o hold 8 L values each.
void mla_group(const MlaHeads& mh, std::span<const float> q, std::size_t g, float* heads, float* u, float* ut,
               float* o) {
  const std::size_t L = mh.L, n = std::min<std::size_t>(8, mh.H - 8 * g);
  for (std::size_t t = 0; t < n; ++t) mla_absorb(mh, q, 8 * g + t, u + t * L);
  // The group's queries in lanes: ut[j 8 + t] is head 8 g + t's u[j].
  std::fill_n(ut, 8 * L, 0.0f);
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t j = 0; j < L; ++j) ut[j * 8 + t] = u[t * L + j];
  mla_group_attend(mh, g, ut, heads, o);
}

// The attention of one token from its projections and its queries q: the
// latent row and the indexer's keys kept, the positions chosen, then one
// pool pass over the heads' groups of eight (mla_group).
std::vector<float> mla_core(GlmModel& model, std::size_t layer, const MlaProjections& pr, std::span<const float> q) {
  mla_keep(model, layer, pr);
  const GlmLayerState& st = model.states[layer];
  const std::vector<std::uint32_t> P = mla_positions(model, layer, st.latent_rows.size() - 1, pr, true);
  MlaHeads mh = mla_heads_of(model, layer);
  mh.rows = latent_rows_of(st, P);
  std::vector<float> heads(mh.H * mh.V);
  parallel_for((mh.H + 7) / 8, 1, [&](std::size_t g0, std::size_t g1) {
    std::vector<float> u(8 * mh.L), ut(8 * mh.L), o(8 * mh.L);
    for (std::size_t g = g0; g < g1; ++g) mla_group(mh, q, g, heads.data(), u.data(), ut.data(), o.data());
  });
  return heads;
}

// The attention of a chunk's tokens, the first at position `first`: every
// token's rows kept in position order, then each token over the positions
// it may see, one pool item per token (its block scores and heads on that
// item's thread). With a device context the selections run in position
// order first, as its copy of the pooled keys needs.
// The chunk's absorbed queries are u_heads[h] (c L values a head, token
// after token); token j's H L outputs go to out[j H L ..].
void mla_core_chunk(GlmModel& model, std::size_t layer, std::span<const MlaProjections> pr,
                    std::span<const std::vector<float>> u_heads, float* out) {
  const GlmHparams& hp = model.hparams;
  const std::size_t H = hp.head_count, L = hp.kv_lora_rank, c = pr.size();
  const std::size_t first = model.states[layer].latent_rows.size();
  for (const MlaProjections& p : pr) mla_keep(model, layer, p);
  const bool device = hybrid_gpu_context() != nullptr;
  std::vector<std::vector<std::uint32_t>> P(c);
  if (device)
    for (std::size_t j = 0; j < c; ++j) P[j] = mla_positions(model, layer, first + j, pr[j], true);
  else
    model.states[layer].device_pooled = 0;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hp.key_length_mla));
  const GlmLayerState& st = model.states[layer];
  parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      float* o = out + j * H * L;
      if (!device) P[j] = mla_positions(model, layer, first + j, pr[j], false);
      if (P[j].empty()) {
        std::fill_n(o, H * L, 0.0f);
        continue;
      }
      const std::vector<float> ut = heads_in_lanes_of(u_heads, j, L);
      mla_attend_groups(latent_rows_of(st, P[j]), ut, (H + 7) / 8 * 8, 0, H, L, scale, 0, (H + 7) / 8, o);
    }
  });
}

// Row j of every token's input block of `width` values at `offset`.
std::vector<std::span<const float>> row_parts(std::span<const std::vector<float>> rows, std::size_t offset,
                                              std::size_t width) {
  std::vector<std::span<const float>> parts;
  parts.reserve(rows.size());
  for (const std::vector<float>& r : rows) parts.push_back(std::span<const float>(r).subspan(offset, width));
  return parts;
}

// Rows j of a c x width product result as vectors.
std::vector<std::vector<float>> split_rows(const std::vector<float>& flat, std::size_t c, std::size_t width) {
  std::vector<std::vector<float>> out(c);
  for (std::size_t j = 0; j < c; ++j) out[j].assign(flat.begin() + j * width, flat.begin() + (j + 1) * width);
  return out;
}

std::vector<std::vector<float>> mul_rows(const Mat& m, std::span<const std::vector<float>> rows) {
  const std::vector<std::span<const float>> spans(rows.begin(), rows.end());
  return split_rows(mat_mul_rows(m, spans), rows.size(), m.rows);
}

// The DSA attention of a chunk's c tokens, in position order: every product
// that reads only a token's input or the outputs of its own attention runs
// once over the chunk's rows, the rest token by token.
std::vector<std::vector<float>> mla_attention_chunk(GlmModel& model, std::size_t layer,
                                                    std::span<const std::vector<float>> xs) {
  const GlmHparams& hp = model.hparams;
  const GlmDsa& a = std::get<GlmDsa>(model.layers[layer].attn);
  const std::size_t c = xs.size(), H = hp.head_count, Q = hp.q_lora_rank, L = hp.kv_lora_rank,
                    Dk = hp.key_length_mla, T = hp.indexer_top_k;
  const std::size_t first_pos = model.states[layer].latent_rows.size();
  std::vector<MlaProjections> pr(c);
  {
    const Mat first[] = {a.attn_q_a, a.attn_kv_a_mqa, a.indexer_attn_k, a.indexer_compressor_gate};
    std::vector<std::vector<std::vector<float>>> parts;
    for (const Mat& m : first) parts.push_back(mul_rows(m, xs));
    for (std::size_t j = 0; j < c; ++j)
      for (const auto& part : parts) pr[j].cat.insert(pr[j].cat.end(), part[j].begin(), part[j].end());
  }
  std::vector<std::vector<float>> qn(c);
  parallel_for(c, 1, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j)
      qn[j] = rms_norm(std::span<const float>(pr[j].cat.data(), Q), a.attn_q_a_norm, hp.rms_norm_eps);
  });
  const std::vector<std::vector<float>> q = mul_rows(a.attn_q_b, qn);
  // The absorbed queries stay as each head's product gives them (c L values
  // a head): the attention reads them from there.
  const std::vector<Mat> k_views = head_views(a.attn_k_b, H);
  std::vector<std::vector<float>> u_heads(H);
  for (std::size_t h = 0; h < H; ++h) u_heads[h] = mat_mul_rows(k_views[h], row_parts(q, h * Dk, Dk));
  // The indexer's queries from its first selecting position on.
  const std::size_t from = first_pos >= T ? 0 : std::min(c, T - first_pos);
  if (from < c) {
    const std::span<const std::vector<float>> later_qn(qn.begin() + from, qn.end()), later_x(xs.begin() + from, xs.end());
    std::vector<std::vector<float>> qi = mul_rows(a.indexer_attn_q_b, later_qn), wi = mul_rows(a.indexer_proj, later_x);
    for (std::size_t j = from; j < c; ++j) {
      pr[j].qi = std::move(qi[j - from]);
      pr[j].wi = std::move(wi[j - from]);
    }
  }
  std::vector<float>& o = model.chunk_latent_out;
  if (o.size() < c * H * L) o.resize(c * H * L);
  mla_core_chunk(model, layer, pr, u_heads, o.data());
  const std::vector<Mat> v_views = head_views(a.attn_v_b, H);
  const std::size_t V = H == 0 ? 0 : v_views[0].rows;
  std::vector<std::vector<float>> heads(c, std::vector<float>(H * V));
  for (std::size_t h = 0; h < H; ++h) {
    std::vector<std::span<const float>> parts(c);
    for (std::size_t j = 0; j < c; ++j) parts[j] = std::span<const float>(o.data() + (j * H + h) * L, L);
    const std::vector<float> r = mat_mul_rows(v_views[h], parts);
    for (std::size_t j = 0; j < c; ++j) std::copy_n(r.begin() + j * V, V, heads[j].begin() + h * V);
  }
  return mul_rows(a.attn_output, heads);
}

}  // namespace

std::vector<float> glm_mla_attention(GlmModel& model, std::size_t layer, std::span<const float> x) {
  const GlmHparams& hp = model.hparams;
  const GlmDsa& a = std::get<GlmDsa>(model.layers[layer].attn);
  const std::size_t Q = hp.q_lora_rank;
  MlaProjections pr;
  const Mat first[] = {a.attn_q_a, a.attn_kv_a_mqa, a.indexer_attn_k, a.indexer_compressor_gate};
  pr.cat = mat_vec_multi(first, x, 0);
  const std::vector<float> qn = rms_norm(std::span<const float>(pr.cat.data(), Q), a.attn_q_a_norm, hp.rms_norm_eps);
  std::vector<float> q;
  if (model.states[layer].latent_rows.size() >= hp.indexer_top_k) {
    // The query and the indexer's query both read qn: one pass.
    const Mat from_qn[] = {a.attn_q_b, a.indexer_attn_q_b};
    std::vector<float> both = mat_vec_multi(from_qn, qn, 0);
    pr.qi.assign(both.begin() + static_cast<std::ptrdiff_t>(a.attn_q_b.rows), both.end());
    both.resize(a.attn_q_b.rows);
    q = std::move(both);
    pr.wi = product(a.indexer_proj, x);
  } else {
    q = product(a.attn_q_b, qn);
  }
  return product(a.attn_output, mla_core(model, layer, pr, q));
}

namespace {

// A KDA token's products, borrowed: the projections q, k and v (H·D values
// each), the write strengths' logits bl (H values) and the gate expansions
// f and g (H·D values each).
struct KdaInputs {
  const float *q, *k, *v, *bl, *f, *g;
};

const float* kda_part(const KdaInputs& in, std::size_t part) { return part == 0 ? in.q : part == 1 ? in.k : in.v; }

// One delta-rule step on a head's state S (D x D, row i for key channel i,
// D a multiple of 64), 64 columns at a time so that the block's rows stay in
// the first-level cache between the two sweeps: every row decayed by
// decay[i] and p[j] = sum over i of row_i[j] kh[i] (in order of i from +0),
// u[j] = (vh[j] - p[j]) beta, then row_i[j] += kh[i] u[j] and o[j] = sum
// over i of row_i[j] qh[i] (in order of i from +0, o's previous values
// replaced). The sums stay in registers over all the rows: the products and
// sums of the plain loops in the same order.
void delta_step(float* S, std::size_t D, const float* decay, const float* kh, const float* vh, float beta,
                const float* qh, float* o) {
  for (std::size_t j0 = 0; j0 < D; j0 += 64) {
    __m256 acc[8];
    for (std::size_t v = 0; v < 8; ++v) acc[v] = _mm256_setzero_ps();
    for (std::size_t i = 0; i < D; ++i) {
      float* row = S + i * D + j0;
      const __m256 d = _mm256_set1_ps(decay[i]), k = _mm256_set1_ps(kh[i]);
      for (std::size_t v = 0; v < 8; ++v) {
        const __m256 r = _mm256_mul_ps(_mm256_loadu_ps(row + 8 * v), d);
        _mm256_storeu_ps(row + 8 * v, r);
        acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(r, k));
      }
    }
    __m256 u[8];
    const __m256 b = _mm256_set1_ps(beta);
    for (std::size_t v = 0; v < 8; ++v) {
      u[v] = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(vh + j0 + 8 * v), acc[v]), b);
      acc[v] = _mm256_setzero_ps();
    }
    for (std::size_t i = 0; i < D; ++i) {
      float* row = S + i * D + j0;
      const __m256 k = _mm256_set1_ps(kh[i]), q = _mm256_set1_ps(qh[i]);
      for (std::size_t v = 0; v < 8; ++v) {
        const __m256 r = _mm256_add_ps(_mm256_loadu_ps(row + 8 * v), _mm256_mul_ps(k, u[v]));
        _mm256_storeu_ps(row + 8 * v, r);
        acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(r, q));
      }
    }
    for (std::size_t v = 0; v < 8; ++v) _mm256_storeu_ps(o + j0 + 8 * v, acc[v]);
  }
}

// A fast-road matrix whose rows the heads' items read in parts, with its
// input quantised once: each part through the pass's routine (the rows kept
// repacked, else the one-row kernel), so that any split of the rows into
// groups of eight gives the values of one multi-product call.
struct PartRows {
  const Mat* mat = nullptr;
  TensorView view;
  RowKernel kernel = nullptr;
  bool packed = false;
  std::vector<BlockQ8K> input;
  std::optional<Q8ShortRows> short_rows;
};

// None where the multi-product call would not take the CPU's fast road with
// this input (a device copy, the reference switch, a matrix off the road).
std::optional<PartRows> part_rows_of(const Mat& m, std::span<const float> x) {
  if (m.handle || x.size() != m.cols) return std::nullopt;
  const std::optional<RowKernel> k = cpu_fast_kernel(m);
  if (!k) return std::nullopt;
  PartRows r{&m, mat_view(m), *k, false, quantize_q8k(x), std::nullopt};
  KernelChoice choice = select_kernels(quant_code(m.quant));
  choice.one = *k;
  r.packed = packed_rows_on(r.view, choice);
  r.short_rows = q8_short_rows_of(m);
  return r;
}

// Rows [r0, r0 + n) of r's product into y (r0 and n multiples of eight).
void part_rows(const PartRows& r, std::size_t r0, std::size_t n, float* y) {
  const ActRow act{r.input.data(), r.input.size()};
  if (r.short_rows) {
    Q8ShortRows part = *r.short_rows;
    part.data += r0 * part.row_bytes;
    q8_short_rows(part, n, r.input, y);
    return;
  }
  if (r.packed) {
    packed_rows_product(r.view, r0, n, std::span<const ActRow>(&act, 1), std::span<float>(y, n));
    return;
  }
  const std::size_t rb = row_bytes(r.mat->quant, r.mat->cols);
  for (std::size_t i = 0; i < n; ++i)
    y[i] = r.kernel(r.mat->data + (r0 + i) * rb, rb, act.blocks, act.count) * r.mat->scale;
}

// A decode token's gate expansions left to the heads' items: each item
// writes its head's D rows of f and g (the token's KdaInputs point there)
// before it reads them.
struct KdaGates {
  const PartRows* f = nullptr;
  const PartRows* g = nullptr;
  float* f_out = nullptr;
  float* g_out = nullptr;
};

// A head's working rows for the recurrence (D values each, the taps K D
// each for the three parts).
struct GlmKdaScratch {
  std::vector<float> conv, taps, p, u, gamma, decay, e;
  std::vector<const float*> tap_rows;
  GlmKdaScratch(std::size_t D, std::size_t K)
      : conv(3 * D), taps(3 * K * D), p(D), u(D), gamma(D), decay(D), e(D), tap_rows(3 * K) {}
};

// Head h of the recurrence of c consecutive tokens (kda_core's pool item):
// the head's gate expansions when `gates` leaves them to it, then its
// tokens one after another through the convolutions, key and query norms,
// decays, the delta-rule scan of its state and the output norm and gate
// into o (H·D values a token), then its channels of the convolution
// histories moved on. With `dumping` each token's convolved queries and
// scan output go to q_dump and scan_dump.
void kda_head(GlmModel& model, std::size_t layer, std::span<const KdaInputs> pr, const KdaGates* gates,
              std::size_t h, float* o, GlmKdaScratch& sc, bool dumping, std::vector<std::vector<float>>& q_dump,
              std::vector<std::vector<float>>& scan_dump) {
  const GlmHparams& hp = model.hparams;
  const GlmKda& a = std::get<GlmKda>(model.layers[layer].attn);
  GlmLayerState& st = model.states[layer];
  const std::size_t H = hp.head_count, D = hp.kda_head_dim, HD = H * D, K = hp.conv_kernel, c = pr.size();
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(D));
  std::vector<float> &conv = sc.conv, &taps = sc.taps, &p = sc.p, &u = sc.u, &gamma = sc.gamma, &decay = sc.decay,
                     &e = sc.e;
  std::vector<const float*>& tap_rows = sc.tap_rows;
  float* S = st.delta_state.data() + h * D * D;
  if (gates) {
    part_rows(*gates->f, h * D, D, gates->f_out + h * D);
    part_rows(*gates->g, h * D, D, gates->g_out + h * D);
  }
  // The head's taps tap-major: tap_rows[part K + r][i] is tap r of
  // channel h D + i (the load's tap-major copy, else made here).
  for (std::size_t part = 0; part < 3; ++part)
    for (std::size_t r = 0; r < K; ++r) {
      if (a.ssm_conv_taps[part].size() == K * HD) {
        tap_rows[part * K + r] = a.ssm_conv_taps[part].data() + r * HD + h * D;
        continue;
      }
      for (std::size_t i = 0; i < D; ++i) taps[(part * K + r) * D + i] = a.ssm_conv1d[part][(h * D + i) * K + r];
      tap_rows[part * K + r] = taps.data() + (part * K + r) * D;
    }
  for (std::size_t t = 0; t < c; ++t) {
    const float* proj[3] = {pr[t].q, pr[t].k, pr[t].v};
    const float* f = pr[t].f + h * D;
    const float* g = pr[t].g + h * D;
    // The next token's values of this head are on their way while this
    // one runs.
    if (t + 1 < c)
      for (std::size_t i = 0; i < D; i += 16)
        for (const float* next : {pr[t + 1].q, pr[t + 1].k, pr[t + 1].v, pr[t + 1].f, pr[t + 1].g})
          _mm_prefetch(reinterpret_cast<const char*>(next + h * D + i), _MM_HINT_T0);
    // Row r of token t's convolution window (r < K - 1): the history row
    // t + r while it reaches back before the chunk, else the projection
    // of chunk token t + r - (K - 1). Each channel's sum in tap order
    // from +0, the current token's tap last, then SiLU.
    for (std::size_t part = 0; part < 3; ++part) {
      float* sum = conv.data() + part * D;
      std::fill_n(sum, D, 0.0f);
      for (std::size_t r = 0; r < K; ++r) {
        const float* w = r + 1 == K       ? proj[part] + h * D
                         : t + r < K - 1 ? st.conv_history.data() + (part * (K - 1) + t + r) * HD + h * D
                                         : kda_part(pr[t + r - (K - 1)], part) + h * D;
        const float* tap = tap_rows[part * K + r];
        for (std::size_t i = 0; i < D; ++i) sum[i] += tap[i] * w[i];
      }
    }
    // SiLU, s / (1 + exp(-s)).
    for (std::size_t part = 0; part < 3; ++part) {
      float* sum = conv.data() + part * D;
      for (std::size_t i = 0; i < D; ++i) e[i] = -sum[i];
      expf_shifted(e, 0.0f);
      for (std::size_t i = 0; i < D; ++i) sum[i] = sum[i] / (1.0f + e[i]);
    }
    for (std::size_t part = 0; part < 2; ++part) {
      std::span<float> v(conv.data() + part * D, D);
      const float d = std::max(std::sqrt(sum_squares(v)), 1e-6f);
      for (float& x : v) x /= d;
    }
    if (dumping) std::copy_n(conv.data(), D, q_dump[t].data() + h * D);
    // Decay gates and factors, exp(gamma) for each key dimension.
    for (std::size_t i = 0; i < D; ++i) e[i] = (f[i] + a.ssm_dt_bias[h * D + i]) * a.ssm_a[h];
    expf_shifted(e, 0.0f);
    for (std::size_t i = 0; i < D; ++i) gamma[i] = hp.kda_gate_lower_bound * (1.0f / (1.0f + e[i]));
    std::copy_n(gamma.data(), D, decay.data());
    expf_shifted(decay, 0.0f);
    const float* qh = conv.data();
    const float* kh = conv.data() + D;
    const float* vh = conv.data() + 2 * D;
    const float beta = sigmoid(pr[t].bl[h]);
    float* oh = o + t * HD + h * D;
    if (D % 64 == 0) {
      delta_step(S, D, decay.data(), kh, vh, beta, qh, oh);
    } else {
      std::fill(p.begin(), p.end(), 0.0f);
      for (std::size_t i = 0; i < D; ++i) {
        float* row = S + i * D;
        for (std::size_t j = 0; j < D; ++j) {
          row[j] *= decay[i];
          p[j] += row[j] * kh[i];
        }
      }
      for (std::size_t j = 0; j < D; ++j) u[j] = (vh[j] - p[j]) * beta;
      for (std::size_t i = 0; i < D; ++i) {
        float* row = S + i * D;
        for (std::size_t j = 0; j < D; ++j) {
          row[j] += kh[i] * u[j];
          oh[j] += row[j] * qh[i];
        }
      }
    }
    for (std::size_t j = 0; j < D; ++j) oh[j] *= inv_sqrt_d;
    if (dumping) std::copy_n(oh, D, scan_dump[t].data() + h * D);
    const std::span<float> v(oh, D);
    const float r = 1.0f / std::sqrt(hp.rms_norm_eps + sum_squares(v) / static_cast<float>(D));
    for (std::size_t j = 0; j < D; ++j) v[j] = v[j] * r * a.ssm_norm[j];
    // The output gate, sigmoid(g) = 1 / (1 + exp(-g)).
    for (std::size_t j = 0; j < D; ++j) e[j] = -g[j];
    expf_shifted(e, 0.0f);
    for (std::size_t j = 0; j < D; ++j) oh[j] *= 1.0f / (1.0f + e[j]);
  }
  // The head's channels of the histories: the last K - 1 rows of the
  // old history followed by the chunk's projections.
  for (std::size_t part = 0; part < 3; ++part) {
    float* hist = st.conv_history.data() + part * (K - 1) * HD;
    for (std::size_t r = 0; r + 1 < K; ++r) {
      const std::size_t from = r + c;  // row of the joined history and chunk
      float* dst = hist + r * HD + h * D;
      if (from < K - 1)
        std::copy_n(hist + from * HD + h * D, D, dst);
      else
        std::copy_n(kda_part(pr[from - (K - 1)], part) + h * D, D, dst);
    }
  }
}

// A layer's recurrence state, made at its first token.
void kda_ready_state(GlmModel& model, std::size_t layer) {
  const GlmHparams& hp = model.hparams;
  GlmLayerState& st = model.states[layer];
  const std::size_t H = hp.head_count, D = hp.kda_head_dim, HD = H * D, K = hp.conv_kernel;
  if (st.conv_history.empty()) {
    st.conv_history.assign(3 * (K - 1) * HD, 0.0f);
    st.delta_state.assign(H * D * D, 0.0f);
  }
}

// The recurrence of c consecutive tokens from their products, in position
// order: the convolution history and the heads' states updated, the
// tokens' normalised and gated head outputs returned (H·D values a token,
// token after token).
// Every head is its own from the convolutions to the gate, and its state
// matrix (D·D floats) stays in the cache of the thread that runs it: one
// pool pass over the heads (kda_head). A token's values are those of the
// one-token form whatever the chunk.
std::vector<float> kda_core(GlmModel& model, std::size_t layer, std::span<const KdaInputs> pr,
                            const KdaGates* gates = nullptr) {
  const GlmHparams& hp = model.hparams;
  const std::size_t H = hp.head_count, D = hp.kda_head_dim, HD = H * D, K = hp.conv_kernel, c = pr.size();
  kda_ready_state(model, layer);
  // The dumps hold each token's convolved queries and scan output before
  // the norm, written after the pass in token order.
  const bool dumping = model.switches.dump.has_value() || model.trace;
  std::vector<float> o(c * HD, 0.0f);
  std::vector<std::vector<float>> q_dump(dumping ? c : 0, std::vector<float>(HD)),
      scan_dump(dumping ? c : 0, std::vector<float>(HD));
  parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
    GlmKdaScratch sc(D, K);
    for (std::size_t h = h0; h < h1; ++h) kda_head(model, layer, pr, gates, h, o.data(), sc, dumping, q_dump, scan_dump);
  });
  for (std::size_t t = 0; t < q_dump.size(); ++t) {
    glm_dump_tensor(model, "kda_q_conv", static_cast<std::int32_t>(layer), q_dump[t]);
    glm_dump_tensor(model, "kda_scan_out", static_cast<std::int32_t>(layer), scan_dump[t]);
  }
  return o;
}

// The KDA attention of a chunk's c tokens, in position order: the products
// over the chunk's rows at once, one matrix at a time, the recurrence token
// by token.
std::vector<std::vector<float>> kda_attention_chunk(GlmModel& model, std::size_t layer,
                                                    std::span<const std::vector<float>> xs) {
  const GlmHparams& hp = model.hparams;
  const GlmKda& a = std::get<GlmKda>(model.layers[layer].attn);
  const std::size_t c = xs.size(), D = hp.kda_head_dim, H = hp.head_count, HD = H * D;
  const std::vector<std::span<const float>> rows(xs.begin(), xs.end());
  const std::vector<float> q = mat_mul_rows(a.attn_q, rows), k = mat_mul_rows(a.attn_k, rows),
                           v = mat_mul_rows(a.attn_v, rows), fa = mat_mul_rows(a.ssm_f_a, rows),
                           ga = mat_mul_rows(a.ssm_g_a, rows), bl = mat_mul_rows(a.ssm_beta, rows);
  const auto blocks = [c](const std::vector<float>& flat, std::size_t width) {
    std::vector<std::span<const float>> out(c);
    for (std::size_t j = 0; j < c; ++j) out[j] = std::span<const float>(flat).subspan(j * width, width);
    return out;
  };
  const std::vector<float> f = mat_mul_rows(a.ssm_f_b, blocks(fa, D)), g = mat_mul_rows(a.ssm_g_b, blocks(ga, D));
  std::vector<KdaInputs> in(c);
  for (std::size_t j = 0; j < c; ++j)
    in[j] = {q.data() + j * HD, k.data() + j * HD, v.data() + j * HD, bl.data() + j * H, f.data() + j * HD,
             g.data() + j * HD};
  const std::vector<float> o = kda_core(model, layer, in);
  return split_rows(mat_mul_rows(a.attn_output, blocks(o, HD)), c, hp.embedding_length);
}

}  // namespace

std::vector<float> glm_kda_attention(GlmModel& model, std::size_t layer, std::span<const float> x) {
  const GlmKda& a = std::get<GlmKda>(model.layers[layer].attn);
  const std::size_t D = model.hparams.kda_head_dim, H = model.hparams.head_count, HD = H * D;
  // One mat_vec_multi for the six input projections, one for the two gate
  // expansions.
  const Mat first[] = {a.attn_q, a.attn_k, a.attn_v, a.ssm_f_a, a.ssm_g_a, a.ssm_beta};
  const std::vector<float> cat = mat_vec_multi(first, x, 0);
  const std::span<const float> fa = std::span<const float>(cat).subspan(3 * HD, D),
                               ga = std::span<const float>(cat).subspan(3 * HD + D, D);
  // The two expansions inside the heads' pass where they take the fast
  // road, each head's item its own rows; else one call before it.
  const std::optional<PartRows> f_rows = D % 8 == 0 ? part_rows_of(a.ssm_f_b, fa) : std::nullopt;
  const std::optional<PartRows> g_rows = f_rows ? part_rows_of(a.ssm_g_b, ga) : std::nullopt;
  std::vector<float> fg;
  KdaGates gates;
  if (g_rows && a.ssm_f_b.rows == HD && a.ssm_g_b.rows == HD) {
    fg.resize(2 * HD);
    gates = {&*f_rows, &*g_rows, fg.data(), fg.data() + HD};
  } else {
    const Mat second[] = {a.ssm_f_b, a.ssm_g_b};
    fg = mat_vec_multi(second, std::span<const float>(cat).subspan(3 * HD, 2 * D), D);
  }
  const KdaInputs in[] = {{cat.data(), cat.data() + HD, cat.data() + 2 * HD, cat.data() + 3 * HD + 2 * D, fg.data(),
                           fg.data() + HD}};
  return product(a.attn_output, kda_core(model, layer, in, gates.f ? &gates : nullptr));
}

namespace {

// ---- the one-token step as one region of phases ----
//
// A decode token runs every layer as one region of the pool (PhaseRun):
// each phase's items are rows of its products, heads or groups of heads,
// and the member that finishes a phase's last item runs the serial step
// that readies the next (a mix, a norm, quantising the next input, the
// latent attention's choice of positions, the router). Every value is the
// one the general passes give: each product's rows through its matrix's
// own road, each head and group of heads through the passes' own code.

// Rows of a product per item: kRowRanges, kRowRangesWide for the widest.
constexpr std::size_t kRowRanges = 32;
constexpr std::size_t kRowRangesWide = 64;
constexpr std::size_t kGlmStepWideFrom = 4096;
// Groups of eight pooled blocks per item of the indexer's scores.
constexpr std::size_t kGlmScoreGroups = 16;

// The items of every job's rows, those off the fast road first (they take
// longest a row, so that they do not make the phase's tail).
void glm_pieces(std::vector<RegionPiece>& out, std::span<const RegionJob> jobs) {
  for (const bool fast : {false, true})
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].rows.fast.has_value() != fast) continue;
      const std::size_t rows = jobs[j].rows.mat->rows;
      const std::size_t step = rows >= kGlmStepWideFrom ? kRowRangesWide : kRowRanges;
      region_pieces(out, rows, step, static_cast<std::uint32_t>(j));
    }
}

enum class GlmStepPhase : std::uint8_t {
  kKdaIn,      // the gates' first halves and write strengths, then each head's q, k and v
               // rows (the item that finishes a head's rows runs its delta rule)
  kKdaOut,     // the output projection
  kDsaIn,      // the query rank first, the latent, indexer key and gate (and head weights),
               // then the queries (and the indexer's) once the query rank's norm is in
  kDsaScores,  // the indexer's block scores
  kDsaHeads,   // a group of eight heads
  kDsaOut,     // the output projection
  kFfnUp,      // gate and up rows with their activation
  kFfnDown,    // down rows (the routed experts' weighted sum and the shared one)
};

struct GlmStepStage {
  GlmStepPhase phase;
  std::size_t layer = 0;
  std::vector<RegionJob> jobs;
  std::vector<RegionPiece> pieces;
};

// Whether the step runs this token: no device context, dump, trace or
// timing, and every layer's products of the shapes it splits (gate and up
// rows side by side, experts as wide as the shared one, the latent
// attention's history one row behind the tokens).
bool glm_step_fits(const GlmModel& model) {
  const GlmHparams& hp = model.hparams;
  if (hybrid_gpu_context() != nullptr || model.switches.dump || model.trace || model.switches.prof) return false;
  const std::size_t H = hp.head_count, D = hp.kda_head_dim, HD = H * D;
  for (std::size_t l = 0; l < model.layers.size(); ++l) {
    const GlmLayer& layer = model.layers[l];
    if (layer.hc_attn.fn.rows != 24 || layer.hc_ffn.fn.rows != 24) return false;
    if (const auto* k = std::get_if<GlmKda>(&layer.attn)) {
      if (D % 8 != 0 || k->attn_q.rows != HD || k->attn_k.rows != HD || k->attn_v.rows != HD ||
          k->ssm_f_a.rows != D || k->ssm_g_a.rows != D || k->ssm_beta.rows != H)
        return false;
      for (const Mat* m : {&k->ssm_f_b, &k->ssm_g_b})
        if (m->rows != HD || m->cols != D) return false;
    } else {
      const GlmDsa& a = std::get<GlmDsa>(layer.attn);
      if (H == 0 || a.attn_q_a.rows != hp.q_lora_rank || a.attn_kv_a_mqa.rows != hp.kv_lora_rank ||
          a.indexer_attn_k.rows != hp.indexer_key_length || a.indexer_compressor_gate.rows != hp.indexer_key_length)
        return false;
      if (model.states[l].latent_rows.size() + 1 != model.tokens.size()) return false;
    }
    if (const auto* d = std::get_if<GlmDense>(&layer.ffn)) {
      if (d->ffn_up.rows != d->ffn_gate.rows) return false;
    } else {
      const GlmMoe& m = std::get<GlmMoe>(layer.ffn);
      const std::uint64_t N = hp.expert_count, Fp = hp.expert_feed_forward_length;
      if (N == 0 || m.ffn_gate_exps.rows != N * Fp || m.ffn_up_exps.rows != N * Fp || m.ffn_gate_shexp.rows != Fp ||
          m.ffn_up_shexp.rows != Fp || m.ffn_down_shexp.cols != Fp)
        return false;
    }
  }
  return true;
}

// The layers of one token on its streams (4 E values, changed in place),
// as one region of phases.
void glm_step_layers(GlmModel& model, std::vector<float>& streams) {
  const GlmHparams& hp = model.hparams;
  const CpuRoads roads = CpuRoads::now();
  const std::size_t E = hp.embedding_length, H = hp.head_count, D = hp.kda_head_dim, HD = H * D;
  const std::size_t K = hp.conv_kernel, Q = hp.q_lora_rank, L = hp.kv_lora_rank, Di = hp.indexer_key_length;
  const std::size_t Hi = hp.indexer_head_count, T = hp.indexer_top_k, W = hp.indexer_kpool;
  const std::size_t Fp = hp.expert_feed_forward_length;
  const float eps = hp.rms_norm_eps;
  const bool show_routes = run_switch("TORVEX_GLM_ROUTE").has_value();
  const auto rows_of = [&](const Mat& m) { return row_ranges(m, roads); };

  // What the phases share: the mixes' inputs and outputs, each attention's
  // projections and outputs, the feed-forward's activations.
  std::vector<float> x, n(E), a(E), f(E);
  HcMix mix{};
  std::vector<BlockQ8K> nq((E + 255) / 256);
  std::size_t F = 0;
  for (const GlmLayer& l : model.layers)
    if (const auto* d = std::get_if<GlmDense>(&l.ffn)) F = std::max<std::size_t>(F, d->ffn_gate.rows);
  // The delta rule's.
  std::vector<float> kcat(3 * HD + 2 * D + H), fg(2 * HD), ko(HD);
  std::vector<BlockQ8K> koq((HD + 255) / 256);
  std::optional<PartRows> f_rows, g_rows;
  KdaGates gates;
  std::array<RegionJob, 2> gate_jobs;
  std::array<std::vector<BlockQ8K>, 2> gate_q;
  KdaInputs kin{kcat.data(), kcat.data() + HD, kcat.data() + 2 * HD, kcat.data() + 3 * HD + 2 * D, fg.data(),
               fg.data() + HD};
  // A KDA layer's items left of what every head reads and of each head's
  // rows, and whether the gates are ready.
  std::size_t gate_pieces = 0;
  std::atomic<std::uint32_t> gates_left{0}, gates_ready{0};
  std::unique_ptr<std::atomic<std::uint32_t>[]> head_left(new std::atomic<std::uint32_t>[std::max<std::size_t>(H, 1)]);
  // The latent attention's, one layer at a time.
  const std::size_t pos = model.tokens.size() - 1;
  const bool selecting = pos >= T;
  const std::size_t B = selecting ? (pos + 1) / W : 0;
  MlaProjections pr;
  pr.cat.resize(Q + L + 2 * Di);
  if (selecting) {
    pr.qi.resize(Hi * Di);
    pr.wi.resize(Hi);
  }
  std::vector<float> qn(Q), q(H * hp.key_length_mla);
  // The query rank's items left and whether its norm is in.
  std::size_t qa_pieces = 0;
  std::atomic<std::uint32_t> qa_left{0}, qn_ready{0};
  std::vector<BlockQ8K> qnq((Q + 255) / 256);
  std::vector<ScoredPosition> scored;
  std::vector<std::uint32_t> P;
  std::vector<MlaHeads> heads_of(model.layers.size());
  // The heads' absorbed queries in lanes, group after group (lanes past the
  // last head stay 0).
  std::vector<float> heads, lanes((H + 7) / 8 * 8 * L, 0.0f);
  std::vector<BlockQ8K> hq;
  // The feed-forward's: the routed experts' and the shared expert's rows.
  std::vector<RoutedExpert> routes;
  std::vector<Mat> slices;
  std::vector<float> act(std::max<std::size_t>(F, (hp.expert_used_count + 1) * Fp));
  std::vector<std::vector<BlockQ8K>> actq;

  // The phases of every layer, those whose products are known now with
  // their items.
  std::vector<GlmStepStage> stages;
  std::vector<std::size_t> ffn_up_stage(model.layers.size()), first_stage(model.layers.size());
  for (std::size_t l = 0; l < model.layers.size(); ++l) {
    const GlmLayer& layer = model.layers[l];
    first_stage[l] = stages.size();
    if (const auto* k = std::get_if<GlmKda>(&layer.attn)) {
      GlmStepStage in{GlmStepPhase::kKdaIn, l, {}, {}};
      std::size_t at = 0;
      for (const Mat* m : {&k->attn_q, &k->attn_k, &k->attn_v, &k->ssm_f_a, &k->ssm_g_a, &k->ssm_beta}) {
        in.jobs.push_back({rows_of(*m), nq, n, kcat.data() + at});
        at += m->rows;
      }
      // What every head reads first, then the heads' rows in head order.
      glm_pieces(in.pieces, std::span<const RegionJob>(in.jobs).subspan(3));
      for (RegionPiece& pc : in.pieces) pc.job += 3;
      gate_pieces = in.pieces.size();
      const std::size_t step = D % 64 == 0 ? 64 : D;
      for (std::size_t h = 0; h < H; ++h)
        for (std::uint32_t j = 0; j < 3; ++j)
          for (std::size_t r = 0; r < D; r += step)
            in.pieces.push_back({j, static_cast<std::uint32_t>(h * D + r), static_cast<std::uint32_t>(step)});
      stages.push_back(std::move(in));
      GlmStepStage out{GlmStepPhase::kKdaOut, l, {{rows_of(k->attn_output), koq, ko, a.data()}}, {}};
      glm_pieces(out.pieces, out.jobs);
      stages.push_back(std::move(out));
    } else {
      const GlmDsa& d = std::get<GlmDsa>(layer.attn);
      heads_of[l] = mla_heads_of(model, l);
      heads.resize(std::max(heads.size(), H * heads_of[l].V));
      GlmStepStage in{GlmStepPhase::kDsaIn, l, {}, {}};
      std::size_t at = 0;
      for (const Mat* m : {&d.attn_q_a, &d.attn_kv_a_mqa, &d.indexer_attn_k, &d.indexer_compressor_gate}) {
        in.jobs.push_back({rows_of(*m), nq, n, pr.cat.data() + at});
        at += m->rows;
      }
      in.jobs.push_back({rows_of(d.attn_q_b), qnq, qn, q.data()});
      if (selecting) {
        in.jobs.push_back({rows_of(d.indexer_attn_q_b), qnq, qn, pr.qi.data()});
        in.jobs.push_back({rows_of(d.indexer_proj), nq, n, pr.wi.data()});
      }
      // The query rank's rows first (the queries wait for its norm), then
      // the other products of the input, then the queries.
      const auto add_job = [&](std::size_t j) {
        const std::size_t before = in.pieces.size();
        glm_pieces(in.pieces, std::span<const RegionJob>(in.jobs).subspan(j, 1));
        for (std::size_t i = before; i < in.pieces.size(); ++i) in.pieces[i].job = static_cast<std::uint32_t>(j);
      };
      add_job(0);
      qa_pieces = in.pieces.size();
      for (const std::size_t j : {1, 2, 3}) add_job(j);
      if (selecting) add_job(6);
      add_job(4);
      if (selecting) add_job(5);
      stages.push_back(std::move(in));
      // The heads' query absorptions beside the indexer's scores.
      GlmStepStage sc{GlmStepPhase::kDsaScores, l, {}, {}};
      for (std::size_t h = 0; h < H; ++h) sc.pieces.push_back({1, static_cast<std::uint32_t>(h), 1});
      const std::size_t groups = (B + 7) / 8;
      for (std::size_t g = 0; g < groups; g += kGlmScoreGroups)
        sc.pieces.push_back({0, static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(std::min(kGlmScoreGroups, groups - g))});
      stages.push_back(std::move(sc));
      GlmStepStage hd{GlmStepPhase::kDsaHeads, l, {}, {}};
      for (std::size_t g = 0; g < (H + 7) / 8; ++g) hd.pieces.push_back({0, static_cast<std::uint32_t>(g), 1});
      stages.push_back(std::move(hd));
      GlmStepStage out{GlmStepPhase::kDsaOut, l, {{rows_of(d.attn_output), {}, {}, a.data()}}, {}};
      glm_pieces(out.pieces, out.jobs);
      stages.push_back(std::move(out));
    }
    ffn_up_stage[l] = stages.size();
    stages.push_back({GlmStepPhase::kFfnUp, l, {}, {}});
    stages.push_back({GlmStepPhase::kFfnDown, l, {}, {}});
  }
  // The inputs of the products that read qn and the heads, which the
  // serial steps size and fill.
  const auto fix_inputs = [](GlmStepStage& st, std::span<const BlockQ8K> qv, std::span<const float> xv) {
    for (RegionJob& j : st.jobs) {
      j.q = qv;
      j.x = xv;
    }
  };

  // The gate expansions of layer l's heads, once its first halves are in
  // kcat: as the one-token pass runs them where they take the fast road,
  // else each head's rows of the multi-product call's.
  const auto ready_gates = [&](std::size_t l) {
    const GlmLayer& layer = model.layers[l];
    const std::span<const float> fa(kcat.data() + 3 * HD, D), ga(kcat.data() + 3 * HD + D, D);
    const GlmKda& k = std::get<GlmKda>(layer.attn);
    f_rows = part_rows_of(k.ssm_f_b, fa);
    g_rows = f_rows ? part_rows_of(k.ssm_g_b, ga) : std::nullopt;
    gates = g_rows ? KdaGates{&*f_rows, &*g_rows, fg.data(), fg.data() + HD} : KdaGates{};
    gate_jobs[0] = {rows_of(k.ssm_f_b), {}, fa, fg.data()};
    gate_jobs[1] = {rows_of(k.ssm_g_b), {}, ga, fg.data() + HD};
    for (std::size_t i = 0; i < 2 && !gates.f; ++i)
      if (gate_jobs[i].rows.fast) {
        gate_q[i] = quantize_q8k(gate_jobs[i].x);
        gate_jobs[i].q = gate_q[i];
      }
  };

  // A mixing site of layer l on the streams: its mix (the 24 rows on this
  // thread, as glm_hc_mix runs them), the sub-block's input and its norm,
  // quantised for the products; for the feed-forward site, its products'
  // items (the router's choice first).
  const auto open_site = [&](std::size_t l, bool attn) {
    const GlmLayer& layer = model.layers[l];
    const HcBlock& site = attn ? layer.hc_attn : layer.hc_ffn;
    const std::optional<Q8Lanes>& lanes = attn ? layer.hc_attn_lanes : layer.hc_ffn_lanes;
    if (lanes) {
      std::array<float, 24> logits{};
      q8_lanes_product(*lanes, hc_normalised(eps, streams), logits);
      mix = hc_mix_of(model, site, logits);
    } else {
      mix = glm_hc_mix(model, site, streams);
    }
    x = premix(streams, mix, E);
    const std::vector<float> normed = rms_norm(x, attn ? layer.attn_norm : layer.ffn_norm, eps);
    std::copy(normed.begin(), normed.end(), n.begin());
    quantize_q8k_into(n, nq);
    if (attn) {
      if (std::holds_alternative<GlmKda>(layer.attn)) {
        kda_ready_state(model, l);
        std::fill(ko.begin(), ko.end(), 0.0f);
        gates_left.store(static_cast<std::uint32_t>(gate_pieces), std::memory_order_relaxed);
        gates_ready.store(0, std::memory_order_relaxed);
        const std::size_t per_head = stages[first_stage[l]].pieces.size() - gate_pieces;
        for (std::size_t h = 0; h < H; ++h)
          head_left[h].store(static_cast<std::uint32_t>(per_head / H), std::memory_order_relaxed);
      } else {
        qa_left.store(static_cast<std::uint32_t>(qa_pieces), std::memory_order_relaxed);
        qn_ready.store(0, std::memory_order_relaxed);
      }
      return;
    }
    GlmStepStage& up = stages[ffn_up_stage[l]];
    GlmStepStage& down = stages[ffn_up_stage[l] + 1];
    if (const auto* d = std::get_if<GlmDense>(&layer.ffn)) {
      up.jobs = {{rows_of(d->ffn_gate), nq, n, act.data()}, {rows_of(d->ffn_up), nq, n, nullptr}};
      region_pieces(up.pieces, d->ffn_gate.rows, kRowRanges);
      down.jobs = {{rows_of(d->ffn_down), {}, {}, f.data()}};
      region_pieces(down.pieces, E, kRowRanges);
      return;
    }
    const GlmMoe& m = std::get<GlmMoe>(layer.ffn);
    const std::uint64_t N = hp.expert_count;
    std::vector<float> logits(m.ffn_gate_inp.rows);
    mat_vec_serial(m.ffn_gate_inp, n, logits);
    routes = glm_route_experts(logits, m.exp_probs_b, hp.expert_used_count, hp.expert_weights_norm,
                               hp.expert_weights_scale);
    std::vector<std::uint64_t> chosen;
    for (const RoutedExpert& r : routes) {
      chosen.push_back(r.expert);
      ++model.expert_usage[l * N + r.expert];
    }
    if (show_routes) std::fputs(fmt::format("ROUTE {} {}\n", l, fmt::join(chosen, ",")).c_str(), stderr);
    model.last_routes[l] = std::move(chosen);
    const std::size_t R = routes.size();
    slices.clear();
    slices.reserve(3 * R);
    for (const RoutedExpert& r : routes) {
      slices.push_back(cache_expert_slice(m.ffn_gate_exps, r.expert, N, true, m.ffn_gate_exps, 0));
      slices.push_back(cache_expert_slice(m.ffn_up_exps, r.expert, N, true, m.ffn_up_exps, 0));
      slices.push_back(cache_expert_slice(m.ffn_down_exps, r.expert, N, true, m.ffn_down_exps, 0));
    }
    if (act.size() < (R + 1) * Fp) act.resize((R + 1) * Fp);
    up.jobs.clear();
    down.jobs.clear();
    for (std::size_t e = 0; e <= R; ++e) {
      const Mat& g = e < R ? slices[3 * e] : m.ffn_gate_shexp;
      const Mat& u = e < R ? slices[3 * e + 1] : m.ffn_up_shexp;
      const Mat& dn = e < R ? slices[3 * e + 2] : m.ffn_down_shexp;
      up.jobs.push_back({rows_of(g), nq, n, act.data() + e * Fp});
      up.jobs.push_back({rows_of(u), nq, n, nullptr});
      region_pieces(up.pieces, Fp, kRowRanges, static_cast<std::uint32_t>(2 * e));
      down.jobs.push_back({rows_of(dn), {}, {}, f.data()});
    }
    region_pieces(down.pieces, E, kRowRanges);
    return;
  };

  const auto items = [&](std::size_t s) -> std::uint64_t { return stages[s].pieces.size(); };

  const auto run_item = [&](std::size_t s, std::uint64_t i) {
    GlmStepStage& st = stages[s];
    const RegionPiece pc = st.pieces[i];
    const std::size_t l = st.layer;
    switch (st.phase) {
      case GlmStepPhase::kKdaIn: {
        const RegionJob& j = st.jobs[pc.job];
        row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, j.y + pc.r0);
        if (pc.job >= 3) {
          // The last of what every head reads readies the gate expansions.
          if (gates_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ready_gates(l);
            gates_ready.store(1, std::memory_order_release);
          }
          return;
        }
        // The item that finishes a head's rows runs the head, once the
        // gates are ready (their items came first, so they are running).
        const std::size_t h = pc.r0 / D;
        if (head_left[h].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        while (gates_ready.load(std::memory_order_acquire) == 0) _mm_pause();
        GlmKdaScratch sc(D, K);
        std::vector<std::vector<float>> none;
        if (!gates.f)
          for (const RegionJob& g : gate_jobs) row_range_product(g.rows, g.x, g.q, h * D, D, g.y + h * D);
        kda_head(model, l, std::span<const KdaInputs>(&kin, 1), gates.f ? &gates : nullptr, h, ko.data(), sc, false,
                 none, none);
        return;
      }
      case GlmStepPhase::kDsaIn: {
        const RegionJob& j = st.jobs[pc.job];
        // The queries read the query rank's norm: its items came first, so
        // they are running.
        if (pc.job == 4 || pc.job == 5)
          while (qn_ready.load(std::memory_order_acquire) == 0) _mm_pause();
        row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, j.y + pc.r0);
        if (pc.job == 0 && qa_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          const std::vector<float> normed =
              rms_norm(std::span<const float>(pr.cat.data(), Q), std::get<GlmDsa>(model.layers[l].attn).attn_q_a_norm, eps);
          std::copy(normed.begin(), normed.end(), qn.begin());
          quantize_q8k_into(qn, qnq);
          qn_ready.store(1, std::memory_order_release);
        }
        return;
      }
      case GlmStepPhase::kDsaScores: {
        if (pc.job == 1) {
          // Head r0's absorbed query in its lane of its group's block.
          const std::size_t h = pc.r0;
          std::vector<float> u(L);
          mla_absorb(heads_of[l], q, h, u.data());
          float* ut = lanes.data() + (h / 8) * 8 * L + h % 8;
          for (std::size_t j = 0; j < L; ++j) ut[8 * j] = u[j];
          return;
        }
        const float norm = 1.0f / std::sqrt(static_cast<float>(Hi * Di));
        block_scores(model.states[l], 8 * pc.r0, std::min<std::size_t>(B, 8 * (pc.r0 + pc.n)), pr.qi, pr.wi, Hi, Di, norm,
                     scored.data());
        return;
      }
      case GlmStepPhase::kDsaHeads: {
        std::vector<float> o(8 * L);
        mla_group_attend(heads_of[l], pc.r0, lanes.data() + pc.r0 * 8 * L, heads.data(), o.data());
        return;
      }
      case GlmStepPhase::kFfnUp: {
        // Gate and up rows of one expert (job 2 e and 2 e + 1) and their
        // activation: glm_moe_ffn's, the routed ones clamped at L; a dense
        // block's silu(g) u.
        float gv[kRowRanges], uv[kRowRanges], ev[kRowRanges];
        const RegionJob &gj = st.jobs[pc.job], &uj = st.jobs[pc.job + 1];
        row_range_product(gj.rows, gj.x, gj.q, pc.r0, pc.n, gv);
        row_range_product(uj.rows, uj.x, uj.q, pc.r0, pc.n, uv);
        float* out = gj.y + pc.r0;
        if (std::holds_alternative<GlmDense>(model.layers[l].ffn)) {
          for (std::size_t r = 0; r < pc.n; ++r) out[r] = silu(gv[r]) * uv[r];
          return;
        }
        if (pc.job / 2 < routes.size()) {
          const float lim = hp.swiglu_clamp_exp[l];
          for (std::size_t r = 0; r < pc.n; ++r) {
            gv[r] = std::isnan(gv[r]) ? lim : std::min(gv[r], lim);
            uv[r] = std::isnan(uv[r]) ? uv[r] : std::clamp(uv[r], -lim, lim);
          }
        }
        for (std::size_t r = 0; r < pc.n; ++r) ev[r] = -gv[r];
        expf_shifted(std::span<float>(ev, pc.n), 0.0f);
        for (std::size_t r = 0; r < pc.n; ++r) out[r] = gv[r] / (1.0f + ev[r]) * uv[r];
        return;
      }
      case GlmStepPhase::kFfnDown: {
        if (std::holds_alternative<GlmDense>(model.layers[l].ffn)) {
          const RegionJob& j = st.jobs[0];
          row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, f.data() + pc.r0);
          return;
        }
        // Every expert's rows, then each value's weighted sum in route
        // order from +0 and the shared expert's row last.
        const std::size_t R = routes.size();
        std::vector<float> d((R + 1) * kRowRanges);
        for (std::size_t e = 0; e <= R; ++e) {
          const RegionJob& j = st.jobs[e];
          row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, d.data() + e * kRowRanges);
        }
        for (std::size_t r = 0; r < pc.n; ++r) {
          float y = 0.0f;
          for (std::size_t e = 0; e < R; ++e) y += routes[e].weight * d[e * kRowRanges + r];
          y += d[R * kRowRanges + r];
          f[pc.r0 + r] = y;
        }
        return;
      }
      default: {
        const RegionJob& j = st.jobs[pc.job];
        row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, j.y + pc.r0);
        return;
      }
    }
  };

  // The serial step after phase s, run by the member that finishes its
  // last item.
  const auto after = [&](std::size_t s) {
    GlmStepStage& st = stages[s];
    const std::size_t l = st.layer;
    const GlmLayer& layer = model.layers[l];
    GlmLayerState& state = model.states[l];
    switch (st.phase) {
      case GlmStepPhase::kKdaIn:
        quantize_q8k_into(ko, koq);
        return;
      case GlmStepPhase::kDsaIn: {
        mla_keep(model, l, pr);
        if (!selecting) return;
        scored.assign(B, ScoredPosition{});
        if (B > 0) state.device_pooled = 0;
        return;
      }
      case GlmStepPhase::kDsaScores: {
        P.clear();
        if (!selecting) {
          for (std::size_t p = 0; p <= pos; ++p) P.push_back(static_cast<std::uint32_t>(p));
        } else {
          const std::size_t keep = std::min(T / W, B);
          std::vector<std::uint32_t> kept = keep == 0 ? std::vector<std::uint32_t>{} : select_top_k(scored, keep);
          std::sort(kept.begin(), kept.end());
          for (std::uint32_t b : kept)
            for (std::size_t p = b * W; p < (b + 1) * W; ++p) P.push_back(static_cast<std::uint32_t>(p));
          for (std::size_t p = B * W; p <= pos; ++p) P.push_back(static_cast<std::uint32_t>(p));
        }
        heads_of[l].rows = latent_rows_of(state, P);
        return;
      }
      case GlmStepPhase::kDsaHeads: {
        const std::size_t width = H * heads_of[l].V;
        hq.resize((width + 255) / 256);
        quantize_q8k_into(std::span<const float>(heads.data(), width), hq);
        fix_inputs(stages[s + 1], hq, std::span<const float>(heads.data(), width));
        return;
      }
      case GlmStepPhase::kFfnUp: {
        // Each down matrix's input quantised once.
        if (const auto* d = std::get_if<GlmDense>(&layer.ffn)) {
          const std::span<const float> av(act.data(), d->ffn_gate.rows);
          actq.resize(1);
          actq[0] = quantize_q8k(av);
          fix_inputs(stages[s + 1], actq[0], av);
          return;
        }
        GlmStepStage& down = stages[s + 1];
        actq.resize(down.jobs.size());
        for (std::size_t e = 0; e < down.jobs.size(); ++e) {
          const std::span<const float> av(act.data() + e * Fp, Fp);
          actq[e] = quantize_q8k(av);
          down.jobs[e].q = actq[e];
          down.jobs[e].x = av;
        }
        return;
      }
      case GlmStepPhase::kKdaOut:
      case GlmStepPhase::kDsaOut:
        streams = postmix(a, streams, mix);
        open_site(l, false);
        return;
      case GlmStepPhase::kFfnDown:
        streams = postmix(f, streams, mix);
        if (l + 1 < model.layers.size()) open_site(l + 1, true);
        return;
    }
  };

  open_site(0, true);
  (void)phase_region(stages.size(), items, run_item, after);
}

}  // namespace

namespace {

// One token: with `phases` through glm_step_layers where its forms fit,
// else (and for the dumps, traces and timings) through the general passes.
Result<std::vector<float>> forward_step(GlmModel& model, std::uint32_t token, bool logits_wanted, bool phases) {
  model.switches = read_family_switches("TORVEX_GLM");
  const GlmHparams& hp = model.hparams;
  const std::size_t E = hp.embedding_length;
  TRY(glm_check_room(model, 1));
  const std::vector<float> e = TRY(embed(model, token));
  model.tokens.push_back(token);
  std::vector<float> streams = four_streams(e);
  glm_dump_tensor(model, "hc_init", -1, streams);
  const auto t0 = Clock::now();
  double attn_ms = 0.0, ffn_ms = 0.0;
  const bool stepped = phases && glm_step_fits(model);
  if (stepped) glm_step_layers(model, streams);
  for (std::size_t l = 0; l < model.layers.size() && !stepped; ++l) {
    const std::int32_t li = static_cast<std::int32_t>(l);
    streams = attention_site(model, l, streams, &attn_ms, true);
    const GlmLayer& layer = model.layers[l];
    const HcMix mix = glm_hc_mix(model, layer.hc_ffn, streams);
    const std::vector<float> x = premix(streams, mix, E);
    glm_dump_tensor(model, "hc_ffn_pre", li, x);
    const std::vector<float> n = rms_norm(x, layer.ffn_norm, hp.rms_norm_eps);
    glm_dump_tensor(model, "ffn_norm", li, n);
    const auto tf = Clock::now();
    const std::vector<float> f = glm_moe_ffn(model, l, n);
    ffn_ms += ms_since(tf);
    glm_dump_tensor(model, "ffn_out", li, f);
    streams = postmix(f, streams, mix);
    glm_dump_tensor(model, "l_out", li, streams);
  }
  if (model.switches.prof) {
    const std::uint64_t hits = slice_hits.exchange(0), misses = slice_misses.exchange(0);
    const auto status = hybrid_gpu_status();
    const std::string gpu = status ? fmt::format("(\"{}\", {}, {})", status->backend, status->cached_slices,
                                                 status->used_bytes)
                                   : std::string("None");
    std::fputs(fmt::format("PROF tok{} total {}ms attn {}ms ffn {}ms expert-cache hit {} miss {} gpu {}\n",
                           model.tokens.size(), ms_since(t0), attn_ms, ffn_ms, hits, misses, gpu)
                   .c_str(),
               stderr);
  }
  if (!logits_wanted) return std::vector<float>{};
  std::vector<float> h(E);
  for (std::size_t i = 0; i < E; ++i)
    h[i] = 0.25f * streams[i] + 0.25f * streams[E + i] + 0.25f * streams[2 * E + i] + 0.25f * streams[3 * E + i];
  glm_dump_tensor(model, "hc_head", -1, h);
  const std::vector<float> n = rms_norm(h, model.output_norm, hp.rms_norm_eps);
  glm_dump_tensor(model, "result_norm", -1, n);
  std::vector<float> logits = product(model.output, n);
  glm_dump_tensor(model, "result_output", -1, logits);
  return logits;
}

}  // namespace

Result<std::vector<float>> glm_forward_step(GlmModel& model, std::uint32_t token, bool logits_wanted) {
  return forward_step(model, token, logits_wanted, true);
}

Result<std::vector<float>> glm_forward_step_passes(GlmModel& model, std::uint32_t token, bool logits_wanted) {
  return forward_step(model, token, logits_wanted, false);
}

Result<std::vector<float>> glm_forward(GlmModel& model, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return std::vector<float>{};
  // Every id is checked before any of them runs: the state never holds a
  // part of a prompt that was refused for its ids.
  for (std::uint32_t id : ids)
    if (id >= model.hparams.vocab_size)
      return fail("token id {} is outside the vocabulary of {} tokens", id, model.hparams.vocab_size);
  const std::uint64_t chunk = glm_env_u64("TORVEX_GLM_CHUNK").value_or(512);
  const std::span<const std::uint32_t> head = ids.first(ids.size() - 1);
  if (chunk <= 1) {
    for (std::uint32_t t : head) TRY(glm_forward_step(model, t, false));
  } else {
    for (std::size_t at = 0; at < head.size(); at += chunk)
      TRY(forward_chunk(model, head.subspan(at, std::min<std::size_t>(chunk, head.size() - at))));
  }
  std::vector<float> logits = TRY(glm_forward_step(model, ids.back(), true));
  if (run_switch("TORVEX_GLM_PRELOAD") != "0") preload_experts(model);
  return logits;
}

}  // namespace torvex
