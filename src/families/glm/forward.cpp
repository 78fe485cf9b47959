#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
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
  double sum = 0.0;
  for (float& v : z) {
    v = std::exp(v - mx);
    sum += v;
  }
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
    // The attention's products over the whole chunk, its recurrence or cache
    // token by token in position order.
    std::vector<HcMix> amix(c);
    std::vector<std::vector<float>> an(c);
    for (std::size_t j = 0; j < c; ++j) {
      amix[j] = glm_hc_mix(model, layer.hc_attn, streams[j]);
      an[j] = rms_norm(premix(streams[j], amix[j], E), layer.attn_norm, hp.rms_norm_eps);
    }
    const std::vector<std::vector<float>> aouts =
        hp.dsa_layers[l] ? mla_attention_chunk(model, l, an) : kda_attention_chunk(model, l, an);
    for (std::size_t j = 0; j < c; ++j) streams[j] = postmix(aouts[j], streams[j], amix[j]);
    std::vector<HcMix> mixes(c);
    std::vector<std::vector<float>> inputs(c);
    for (std::size_t j = 0; j < c; ++j) {
      mixes[j] = glm_hc_mix(model, layer.hc_ffn, streams[j]);
      inputs[j] = rms_norm(premix(streams[j], mixes[j], E), layer.ffn_norm, hp.rms_norm_eps);
    }
    const std::vector<std::vector<float>> outs = glm_forward_batch(model, l, inputs);
    for (std::size_t j = 0; j < c; ++j) streams[j] = postmix(outs[j], streams[j], mixes[j]);
  }
  if (model.switches.prof)
    std::fputs(fmt::format("PROF chunk {} toks, now {} total {}ms\n", c, model.tokens.size(), ms_since(t0)).c_str(),
               stderr);
  add_prefill_progress(c);
  return {};
}

}  // namespace

HcMix glm_hc_mix(const GlmModel& model, const HcBlock& site, std::span<const float> streams) {
  const float r =
      1.0f / std::sqrt(model.hparams.rms_norm_eps + sum_squares(streams) / static_cast<float>(streams.size()));
  std::vector<float> xn(streams.size());
  for (std::size_t i = 0; i < xn.size(); ++i) xn[i] = streams[i] * r;
  std::array<float, 24> logits{};
  mat_vec(site.fn, xn, logits);
  return hc_sinkhorn_mix(logits, site.scale, site.base, model.hparams.hc_epsilon, model.hparams.hc_sinkhorn_iterations);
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
  std::vector<float> y(E, 0.0f);
  if (!routes.empty()) {
    const float L = hp.swiglu_clamp_exp[layer];
    std::vector<float> act(routes.size() * Fp);
    for (std::size_t r = 0; r < routes.size(); ++r)
      for (std::size_t i = 0; i < Fp; ++i)
        act[r * Fp + i] = glm_expert_act(gu[2 * r * Fp + i], gu[(2 * r + 1) * Fp + i], L);
    const std::vector<float> d = mat_vec_multi(downs, act, Fp);
    for (std::size_t r = 0; r < routes.size(); ++r)
      for (std::size_t i = 0; i < E; ++i) y[i] += routes[r].weight * d[r * E + i];
  }
  glm_dump_tensor(model, "ffn_moe_out", li, y);
  const std::size_t Fs = m.ffn_gate_shexp.rows, at = 2 * routes.size() * Fp;
  if (gu.size() != at + Fs + m.ffn_up_shexp.rows)
    invariant_broken(fmt::format("glm layer {}: expert products of {} values for {} routed rows and {} shared",
                                 layer, gu.size(), at, Fs + m.ffn_up_shexp.rows));
  std::vector<float> a(std::min<std::size_t>(Fs, m.ffn_up_shexp.rows));
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = silu(gu[at + i]) * gu[at + Fs + i];
  const std::vector<float> s = product(m.ffn_down_shexp, a);
  glm_dump_tensor(model, "ffn_shexp", li, s);
  for (std::size_t i = 0; i < E; ++i) y[i] += s[i];
  return y;
}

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
    for (std::size_t i = 0; i < A.size(); ++i) A[i] = silu(G[i]) * U[i];
    std::vector<std::span<const float>> arows;
    for (std::size_t j = 0; j < c; ++j) arows.push_back(std::span<const float>(A).subspan(j * F, F));
    const std::vector<float> D = mat_mul_rows(d->ffn_down, arows);
    for (std::size_t j = 0; j < c; ++j) out[j].assign(D.begin() + j * E, D.begin() + (j + 1) * E);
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
  std::vector<std::vector<std::vector<float>>> expert_out(c);
  for (std::size_t j = 0; j < c; ++j) expert_out[j].resize(routes[j].size());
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
      for (std::size_t i = 0; i < A.size(); ++i) A[i] = glm_expert_act(G[i], U[i], L);
      std::vector<std::span<const float>> arows;
      for (std::size_t w = 0; w < list.size(); ++w) arows.push_back(std::span<const float>(A).subspan(w * Fp, Fp));
      const std::vector<float> D = mat_mul_rows(down, arows);
      for (std::size_t w = 0; w < list.size(); ++w)
        expert_out[list[w].first][list[w].second].assign(D.begin() + w * E, D.begin() + (w + 1) * E);
    } else {
      for (const auto& [j, s] : list) {
        const std::vector<float> g = product(gate, inputs[j]), u = product(up, inputs[j]);
        std::vector<float> a(Fp);
        for (std::size_t i = 0; i < Fp; ++i) a[i] = glm_expert_act(g[i], u[i], L);
        expert_out[j][s] = product(down, a);
      }
    }
  }
  std::vector<float> Z;
  const std::size_t S = m.ffn_gate_shexp.rows;
  if (batched) {
    const std::vector<float> G = mat_mul_rows(m.ffn_gate_shexp, rows), U = mat_mul_rows(m.ffn_up_shexp, rows);
    std::vector<float> A(G.size());
    for (std::size_t i = 0; i < A.size(); ++i) A[i] = silu(G[i]) * U[i];
    std::vector<std::span<const float>> arows;
    for (std::size_t j = 0; j < c; ++j) arows.push_back(std::span<const float>(A).subspan(j * S, S));
    Z = mat_mul_rows(m.ffn_down_shexp, arows);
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
// projections (query rank, latent, indexer key and gate), the absorbed
// queries u (one L-row per head) and, from the indexer's first selecting
// position on, its queries qi and head weights wi.
struct MlaProjections {
  std::vector<float> cat, u, qi, wi;
};

// The attention of one token from its projections: the latent row and the
// indexer's keys kept, the positions chosen, and the H latent outputs (one
// L-row per head).
std::vector<float> mla_core(GlmModel& model, std::size_t layer, const MlaProjections& pr) {
  const GlmHparams& hp = model.hparams;
  const GlmDsa& a = std::get<GlmDsa>(model.layers[layer].attn);
  GlmLayerState& st = model.states[layer];
  const std::size_t H = hp.head_count, Q = hp.q_lora_rank, L = hp.kv_lora_rank, Dk = hp.key_length_mla;
  const std::size_t Hi = hp.indexer_head_count, Di = hp.indexer_key_length, T = hp.indexer_top_k,
                    W = hp.indexer_kpool;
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
  const std::size_t n = st.latent_rows.size(), pos = n - 1;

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

  std::vector<std::uint32_t> P;
  if (pos < T) {
    for (std::size_t p = 0; p <= pos; ++p) P.push_back(static_cast<std::uint32_t>(p));
  } else {
    const std::vector<float>& qi = pr.qi;
    const std::vector<float>& wi = pr.wi;
    const std::size_t B = n / W;
    std::vector<ScoredPosition> scored(B);
    const float norm = 1.0f / std::sqrt(static_cast<float>(Hi * Di));
    // The block scores on a device when the hybrid context takes them (its
    // copy of the pooled keys grows by the new ones), else on the CPU.
    std::optional<std::vector<float>> device;
    if (B > 0) {
      const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&st));
      device = gpu_indexer_scores(key, st.device_pooled, st.pooled_keys, qi, wi, Hi, Di);
      st.device_pooled = device ? B : 0;
    }
    parallel_for(B, 0, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) {
        float s = 0.0f;
        if (device) {
          s = (*device)[b];
        } else {
          const float* pk = st.pooled_keys.data() + b * Di;
          for (std::size_t j = 0; j < Hi; ++j) {
            float dot = 0.0f;
            for (std::size_t d = 0; d < Di; ++d) dot += qi[j * Di + d] * pk[d];
            s += wi[j] * std::max(0.0f, dot);
          }
        }
        s *= norm;
        // -0 and +0 rank as equal scores; a score that is not a number ranks
        // after every number.
        s += 0.0f;
        if (std::isnan(s)) s = -std::numeric_limits<float>::quiet_NaN();
        scored[b] = {s, static_cast<std::uint32_t>(b)};
      }
    });
    const std::size_t K = std::min(T / W, B);
    std::vector<std::uint32_t> kept = K == 0 ? std::vector<std::uint32_t>{} : select_top_k(std::move(scored), K);
    std::sort(kept.begin(), kept.end());
    for (std::uint32_t b : kept)
      for (std::size_t p = b * W; p < (b + 1) * W; ++p) P.push_back(static_cast<std::uint32_t>(p));
    for (std::size_t p = B * W; p <= pos; ++p) P.push_back(static_cast<std::uint32_t>(p));
  }

  const std::vector<float>& u = pr.u;
  std::vector<float> o(H * L, 0.0f);
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dk));
  if (!P.empty()) {
    // Every head reads the same latent rows: the scores go over the
    // positions, eight heads in the lanes of a vector and four positions
    // at once, each lane one head's sum in order from +0 (the bits of the
    // one-head loop).
    const std::size_t Hp = (H + 7) / 8 * 8, np = P.size();
    std::vector<float> ut(L * Hp, 0.0f);
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t j = 0; j < L; ++j) ut[j * Hp + h] = u[h * L + j];
    std::vector<float> scores(H * np);
    parallel_for((np + 3) / 4, 0, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) {
        const std::size_t k0 = 4 * b, kn = std::min<std::size_t>(4, np - k0);
        const float* rows[4];
        for (std::size_t i = 0; i < 4; ++i) rows[i] = st.latent_rows[P[k0 + std::min(i, kn - 1)]].data();
        for (std::size_t g = 0; g < Hp; g += 8) {
          __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
          for (std::size_t j = 0; j < L; ++j) {
            const __m256 w = _mm256_loadu_ps(ut.data() + j * Hp + g);
            for (std::size_t i = 0; i < 4; ++i)
              acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(w, _mm256_broadcast_ss(rows[i] + j)));
          }
          for (std::size_t i = 0; i < kn; ++i) {
            float lanes[8];
            _mm256_storeu_ps(lanes, acc[i]);
            for (std::size_t t = 0; t < 8 && g + t < H; ++t) scores[(g + t) * np + k0 + i] = lanes[t] * scale;
          }
        }
      }
    });
    parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
      for (std::size_t h = h0; h < h1; ++h) {
        const std::span<float> e(scores.data() + h * np, np);
        softmax_in_place(e);
        float* oh = o.data() + h * L;
        for (std::size_t k = 0; k < np; ++k) {
          const std::vector<float>& row = st.latent_rows[P[k]];
          for (std::size_t j = 0; j < L; ++j) oh[j] += e[k] * row[j];
        }
      }
    });
  }
  return o;
}

// The per-head views of a three-dimensional projection.
std::vector<Mat> head_views(const Mat& m, std::size_t heads) {
  std::vector<Mat> views(heads);
  for (std::size_t h = 0; h < heads; ++h) views[h] = mat_block(m, h, heads);
  return views;
}

// Row j of every token's input block of `width` values at `offset`.
std::vector<std::span<const float>> row_parts(std::span<const std::vector<float>> rows, std::size_t offset,
                                              std::size_t width) {
  std::vector<std::span<const float>> parts;
  parts.reserve(rows.size());
  for (const std::vector<float>& r : rows) parts.push_back(std::span<const float>(r).subspan(offset, width));
  return parts;
}

// Per-head products of a chunk: head h of token j reads its input's block
// h of `in_width` values; token j's result holds the heads' outputs in head
// order. The same bits as one token's mat_vec_multi over the views.
std::vector<std::vector<float>> per_head_rows(std::span<const Mat> views, std::span<const std::vector<float>> inputs,
                                              std::size_t in_width) {
  const std::size_t c = inputs.size();
  const std::size_t out_width = views.empty() ? 0 : views[0].rows;
  std::vector<std::vector<float>> out(c, std::vector<float>(views.size() * out_width));
  for (std::size_t h = 0; h < views.size(); ++h) {
    const std::vector<float> r = mat_mul_rows(views[h], row_parts(inputs, h * in_width, in_width));
    for (std::size_t j = 0; j < c; ++j)
      std::copy_n(r.begin() + j * out_width, out_width, out[j].begin() + h * out_width);
  }
  return out;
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
  for (std::size_t j = 0; j < c; ++j)
    qn[j] = rms_norm(std::span<const float>(pr[j].cat.data(), Q), a.attn_q_a_norm, hp.rms_norm_eps);
  const std::vector<std::vector<float>> q = mul_rows(a.attn_q_b, qn);
  std::vector<std::vector<float>> u = per_head_rows(head_views(a.attn_k_b, H), q, Dk);
  for (std::size_t j = 0; j < c; ++j) pr[j].u = std::move(u[j]);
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
  std::vector<std::vector<float>> o(c);
  for (std::size_t j = 0; j < c; ++j) o[j] = mla_core(model, layer, pr[j]);
  const std::vector<std::vector<float>> heads = per_head_rows(head_views(a.attn_v_b, H), o, L);
  return mul_rows(a.attn_output, heads);
}

}  // namespace

std::vector<float> glm_mla_attention(GlmModel& model, std::size_t layer, std::span<const float> x) {
  const GlmHparams& hp = model.hparams;
  const GlmDsa& a = std::get<GlmDsa>(model.layers[layer].attn);
  const std::size_t H = hp.head_count, Q = hp.q_lora_rank, L = hp.kv_lora_rank, Dk = hp.key_length_mla;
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
  pr.u = mat_vec_multi(head_views(a.attn_k_b, H), q, Dk);
  const std::vector<float> o = mla_core(model, layer, pr);
  const std::vector<float> heads = mat_vec_multi(head_views(a.attn_v_b, H), o, L);
  return product(a.attn_output, heads);
}

namespace {

// A KDA token's products: the joined first projections (q, k, v, the two
// low-rank gate inputs, the write strengths) and the gate expansions f and g.
struct KdaProjections {
  std::vector<float> cat, fg;
};

// The recurrence of one token from its products: the convolution history
// and the heads' states updated, the normalised and gated head outputs
// returned (H·D values).
std::vector<float> kda_core(GlmModel& model, std::size_t layer, const KdaProjections& pr) {
  const GlmHparams& hp = model.hparams;
  const GlmKda& a = std::get<GlmKda>(model.layers[layer].attn);
  GlmLayerState& st = model.states[layer];
  const std::size_t H = hp.head_count, D = hp.kda_head_dim, HD = H * D, K = hp.conv_kernel;
  if (st.conv_history.empty()) {
    st.conv_history.assign(3 * (K - 1) * HD, 0.0f);
    st.delta_state.assign(H * D * D, 0.0f);
  }
  const std::vector<float>& cat = pr.cat;
  const float* bl = cat.data() + 3 * HD + 2 * D;
  const float* f = pr.fg.data();
  const float* g = pr.fg.data() + HD;
  // Every head is its own from the convolutions to the gate: one pool pass
  // for the convolutions, key and query norms, decays and the delta-rule
  // scan of each head, the convolution histories moved on after it, then
  // one pass for the output norms and gates.
  std::array<std::vector<float>, 3> conv;
  for (auto& c : conv) c.resize(HD);
  std::vector<float> o(HD, 0.0f);
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(D));
  parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
    std::vector<float> p(D), u(D), gamma(D);
    for (std::size_t h = h0; h < h1; ++h) {
      for (std::size_t part = 0; part < 3; ++part) {
        const float* proj = cat.data() + part * HD;
        const float* hist = st.conv_history.data() + part * (K - 1) * HD;
        const std::vector<float>& tap = a.ssm_conv1d[part];
        for (std::size_t ch = h * D; ch < (h + 1) * D; ++ch) {
          float s = 0.0f;
          for (std::size_t j = 0; j + 1 < K; ++j) s += tap[ch * K + j] * hist[j * HD + ch];
          s += tap[ch * K + K - 1] * proj[ch];
          conv[part][ch] = silu(s);
        }
      }
      for (std::size_t part = 0; part < 2; ++part) {
        std::span<float> v(conv[part].data() + h * D, D);
        const float d = std::max(std::sqrt(sum_squares(v)), 1e-6f);
        for (float& e : v) e /= d;
      }
      for (std::size_t i = 0; i < D; ++i) {
        const std::size_t c = h * D + i;
        gamma[i] = hp.kda_gate_lower_bound * (1.0f / (1.0f + std::exp((f[c] + a.ssm_dt_bias[c]) * a.ssm_a[c / D])));
      }
      float* S = st.delta_state.data() + h * D * D;
      const float* qh = conv[0].data() + h * D;
      const float* kh = conv[1].data() + h * D;
      const float* vh = conv[2].data() + h * D;
      const float beta = sigmoid(bl[h]);
      std::fill(p.begin(), p.end(), 0.0f);
      for (std::size_t i = 0; i < D; ++i) {
        const float decay = std::exp(gamma[i]);
        float* row = S + i * D;
        for (std::size_t j = 0; j < D; ++j) {
          row[j] *= decay;
          p[j] += row[j] * kh[i];
        }
      }
      for (std::size_t j = 0; j < D; ++j) u[j] = (vh[j] - p[j]) * beta;
      float* oh = o.data() + h * D;
      for (std::size_t i = 0; i < D; ++i) {
        float* row = S + i * D;
        for (std::size_t j = 0; j < D; ++j) {
          row[j] += kh[i] * u[j];
          oh[j] += row[j] * qh[i];
        }
      }
      for (std::size_t j = 0; j < D; ++j) oh[j] *= inv_sqrt_d;
    }
  });
  for (std::size_t part = 0; part < 3; ++part) {
    float* hist = st.conv_history.data() + part * (K - 1) * HD;
    for (std::size_t j = 0; j + 2 < K; ++j) std::copy_n(hist + (j + 1) * HD, HD, hist + j * HD);
    std::copy_n(cat.data() + part * HD, HD, hist + (K - 2) * HD);
  }
  glm_dump_tensor(model, "kda_q_conv", static_cast<std::int32_t>(layer), conv[0]);
  glm_dump_tensor(model, "kda_scan_out", static_cast<std::int32_t>(layer), o);
  parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
    for (std::size_t h = h0; h < h1; ++h) {
      std::span<float> v(o.data() + h * D, D);
      const float r = 1.0f / std::sqrt(hp.rms_norm_eps + sum_squares(v) / static_cast<float>(D));
      for (std::size_t j = 0; j < D; ++j) v[j] = v[j] * r * a.ssm_norm[j];
      for (std::size_t j = h * D; j < (h + 1) * D; ++j) o[j] *= sigmoid(g[j]);
    }
  });
  return o;
}

// The first products of a KDA token: one mat_vec_multi for the six input
// projections, one for the two gate expansions.
KdaProjections kda_projections(const GlmKda& a, std::size_t D, std::span<const float> x) {
  KdaProjections pr;
  const Mat first[] = {a.attn_q, a.attn_k, a.attn_v, a.ssm_f_a, a.ssm_g_a, a.ssm_beta};
  pr.cat = mat_vec_multi(first, x, 0);
  const std::size_t HD = a.attn_q.rows;
  const Mat second[] = {a.ssm_f_b, a.ssm_g_b};
  pr.fg = mat_vec_multi(second, std::span<const float>(pr.cat).subspan(3 * HD, 2 * D), D);
  return pr;
}

// The KDA attention of a chunk's c tokens, in position order: the products
// over the chunk's rows at once, the recurrence token by token.
std::vector<std::vector<float>> kda_attention_chunk(GlmModel& model, std::size_t layer,
                                                    std::span<const std::vector<float>> xs) {
  const GlmHparams& hp = model.hparams;
  const GlmKda& a = std::get<GlmKda>(model.layers[layer].attn);
  const std::size_t c = xs.size(), D = hp.kda_head_dim, HD = hp.head_count * D;
  std::vector<KdaProjections> pr(c);
  const Mat first[] = {a.attn_q, a.attn_k, a.attn_v, a.ssm_f_a, a.ssm_g_a, a.ssm_beta};
  for (const Mat& m : first) {
    const std::vector<std::vector<float>> part = mul_rows(m, xs);
    for (std::size_t j = 0; j < c; ++j) pr[j].cat.insert(pr[j].cat.end(), part[j].begin(), part[j].end());
  }
  const Mat second[] = {a.ssm_f_b, a.ssm_g_b};
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<std::span<const float>> in(c);
    for (std::size_t j = 0; j < c; ++j) in[j] = std::span<const float>(pr[j].cat).subspan(3 * HD + i * D, D);
    const std::vector<float> r = mat_mul_rows(second[i], in);
    for (std::size_t j = 0; j < c; ++j)
      pr[j].fg.insert(pr[j].fg.end(), r.begin() + j * HD, r.begin() + (j + 1) * HD);
  }
  std::vector<std::vector<float>> o(c);
  for (std::size_t j = 0; j < c; ++j) o[j] = kda_core(model, layer, pr[j]);
  return mul_rows(a.attn_output, o);
}

}  // namespace

std::vector<float> glm_kda_attention(GlmModel& model, std::size_t layer, std::span<const float> x) {
  const GlmKda& a = std::get<GlmKda>(model.layers[layer].attn);
  const std::vector<float> o = kda_core(model, layer, kda_projections(a, model.hparams.kda_head_dim, x));
  return product(a.attn_output, o);
}

Result<std::vector<float>> glm_forward_step(GlmModel& model, std::uint32_t token, bool logits_wanted) {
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
  for (std::size_t l = 0; l < model.layers.size(); ++l) {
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
