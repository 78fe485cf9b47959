// The one-position road of the gemma4 passes on the CPU's fast kernels.
#include "families/gemma4/step.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <memory>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "cpu_moe/products.hpp"
#include "cpu_moe/q8k.hpp"
#include "mat/products.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

void gemma4_rope_row(float base, std::uint64_t d, std::span<const float> factors, std::uint64_t position, float* cs) {
  const float p = static_cast<float>(position);
  for (std::uint64_t i = 0; i < d / 2; ++i) {
    const float theta = std::pow(base, -2.0f * static_cast<float>(i) / static_cast<float>(d));
    float angle = p * theta;
    if (!factors.empty()) angle /= factors[i];
    cs[2 * i] = std::sin(angle);
    cs[2 * i + 1] = std::cos(angle);
  }
}

void gemma4_head_norm_rope(float* row, std::uint64_t d, std::span<const float> w, float eps, const float* cs) {
  std::span<float> v(row, d);
  gemma4_norm(v, w, eps);
  if (cs == nullptr) return;
  for (std::uint64_t i = 0; i < d / 2; ++i) {
    const float a = v[i], bb = v[i + d / 2];
    v[i] = a * cs[2 * i + 1] - bb * cs[2 * i];
    v[i + d / 2] = a * cs[2 * i] + bb * cs[2 * i + 1];
  }
}

namespace {

// Items [0, n) taken one at a time by every thread of the pool.
template <class F>
void claimed_items(std::size_t n, F&& item) {
  std::atomic<std::size_t> next{0};
  parallel_for(std::min<std::size_t>(pool_threads(), n), 1, [&](std::size_t, std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) item(i);
  });
}

}  // namespace

bool gemma4_step_dense_layer(Gemma4Model& model, std::size_t layer, std::span<float> x, std::uint64_t position,
                             const CpuRoads& roads) {
  const Gemma4Hparams& hp = model.hparams;
  const Gemma4Layer& l = model.layers[layer];
  Gemma4Profile& prof = gemma4_profile();
  const bool sliding = hp.sliding_window_pattern[layer];
  const std::uint64_t d = sliding ? hp.key_length_swa : hp.key_length;
  const std::uint64_t H = hp.head_count, Hkv = hp.head_count_kv[layer], G = H / Hkv;
  const std::uint64_t qw = H * d, kw = Hkv * d, n = hp.embedding_length, f = hp.feed_forward_length;
  if (hp.expert_count != 0 || d % 8 != 0) return false;
  const std::optional<FastRows> fq = fast_rows(l.attn_q, roads), fk = fast_rows(l.attn_k, roads);
  const std::optional<FastRows> fv = l.attn_v ? fast_rows(*l.attn_v, roads) : std::nullopt;
  const std::optional<FastRows> fg = fast_rows(l.ffn_gate, roads), fu = fast_rows(l.ffn_up, roads);
  if (!fq || !fk || (l.attn_v && !fv) || !fg || !fu) return false;
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) { return static_cast<std::uint64_t>((Clock::now() - t).count()); };

  // Attention: one item per key, value and query head; whichever item of a
  // key/value group finishes last attends for the group.
  const auto t_attn = Clock::now();
  const float eps = hp.rms_epsilon;
  std::vector<float> a(x.begin(), x.end());
  gemma4_norm(a, l.attn_norm, eps);
  const std::vector<BlockQ8K> qa = quantize_q8k(a);
  const float base = sliding ? hp.rope_freq_base_swa : hp.rope_freq_base;
  const std::span<const float> factors = sliding ? std::span<const float>{} : std::span<const float>(model.rope_freqs);
  std::vector<float> cs(d);
  gemma4_rope_row(base, d, factors, position, cs.data());
  Gemma4KvPair& kv = model.kv_store[layer];
  const std::size_t at = kv.keys.size();
  kv.keys.resize(at + kw);
  kv.values.resize(at + kw);
  float* const K = kv.keys.data() + at;
  float* const V = kv.values.data() + at;
  const std::uint64_t hi = position + 1;
  const std::uint64_t lo = sliding && hi > hp.sliding_window ? hi - hp.sliding_window : 0;
  const std::uint64_t kv_items = l.attn_v ? 2 * Hkv : Hkv;
  // Items left per key/value group before its attention may run.
  std::unique_ptr<std::atomic<std::uint32_t>[]> left(new std::atomic<std::uint32_t>[Hkv]);
  for (std::uint64_t g = 0; g < Hkv; ++g)
    left[g].store(static_cast<std::uint32_t>(G + kv_items / Hkv), std::memory_order_relaxed);
  std::vector<float> Q(qw), att(qw, 0.0f);
  // Key head j (without a value projection its raw rows are value head j,
  // taken before the key's norm), or value head j - Hkv.
  const auto kv_head = [&](std::uint64_t j) {
    if (j < Hkv) {
      float* row = K + j * d;
      fast_rows_product(*fk, j * d, d, qa, row);
      if (!l.attn_v) {
        std::copy_n(row, d, V + j * d);
        gemma4_head_norm_rope(V + j * d, d, {}, eps, nullptr);
      }
      gemma4_head_norm_rope(row, d, l.attn_k_norm, eps, cs.data());
    } else {
      float* row = V + (j - Hkv) * d;
      fast_rows_product(*fv, (j - Hkv) * d, d, qa, row);
      gemma4_head_norm_rope(row, d, {}, eps, nullptr);
    }
  };
  // The item that finishes a group's heads last attends for the group.
  const auto finished = [&](std::uint64_t g) {
    if (left[g].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<float> scores;
    gemma4_attend_group(Q.data() + g * G * d, kv.keys.data(), kv.values.data(), Hkv, g, d, G, lo, hi,
                        att.data() + g * G * d, scores);
  };
  claimed_items(kv_items + H, [&](std::size_t i) {
    if (i < kv_items) {
      kv_head(i);
      return finished(i % Hkv);
    }
    const std::uint64_t hq = i - kv_items;
    float* row = Q.data() + hq * d;
    fast_rows_product(*fq, hq * d, d, qa, row);
    gemma4_head_norm_rope(row, d, l.attn_q_norm, eps, cs.data());
    finished(hq / G);
  });
  std::vector<float> attn(n);
  mat_vec(l.attn_output, att, attn);
  prof.attn.fetch_add(since(t_attn), std::memory_order_relaxed);

  // Feed-forward: blocks of gate and up rows with their activation, then
  // the down projection.
  const auto t_ffn = Clock::now();
  gemma4_norm(attn, l.post_attention_norm, eps);
  std::vector<float> h(n);
  for (std::uint64_t e = 0; e < n; ++e) h[e] = x[e] + attn[e];
  std::vector<float> hd = h;
  gemma4_norm(hd, l.ffn_norm, eps);
  const std::vector<BlockQ8K> qh = quantize_q8k(hd);
  constexpr std::size_t kRows = 32;
  std::vector<float> act(f);
  claimed_items((f + kRows - 1) / kRows, [&](std::size_t b) {
    const std::size_t r0 = b * kRows, rows = std::min<std::size_t>(kRows, f - r0);
    float gv[kRows], uv[kRows];
    fast_rows_product(*fg, r0, rows, qh, gv);
    fast_rows_product(*fu, r0, rows, qh, uv);
    for (std::size_t r = 0; r < rows; ++r) act[r0 + r] = gemma4_gated(gv[r], uv[r]);
  });
  std::vector<float> out(n);
  mat_vec(l.ffn_down, act, out);
  gemma4_norm(out, l.post_ffw_norm, eps);
  for (std::uint64_t e = 0; e < n; ++e) x[e] = l.layer_output_scale * (h[e] + out[e]);
  prof.ffn.fetch_add(since(t_ffn), std::memory_order_relaxed);
  return true;
}

}  // namespace torvex
