#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/step_parts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

#include <immintrin.h>

#include <fmt/format.h>

#include "base/argmax.hpp"
#include "base/dot8.hpp"
#include "base/expf.hpp"
#include "base/half.hpp"
#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "family_ops/attention_f16.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/rope_yarn.hpp"
#include "family_ops/routing.hpp"
#include "family_ops/switches.hpp"
#include "family_ops/lanes.hpp"
#include "backend/backend.hpp"
#include "base/device_lost.hpp"
#include "mat/context.hpp"
#include "mat/deltanet.hpp"
#include "mat/experts.hpp"
#include "mat/mla.hpp"
#include "mat/products.hpp"
#include "mat/routines.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

float softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

// The first count values of a scratch buffer kept across calls (grown, never
// shrunk, so that a run's big buffers are not handed back to the system and
// faulted in again at every layer). The values are whatever the last user
// left: every user fills its part whole before reading it.
std::span<float> scratch_span(std::vector<float>& v, std::size_t count) {
  if (v.size() < count) v.resize(count);
  return std::span<float>(v.data(), count);
}

// Asks for the cache lines of len bytes from p on, without waiting for them.
void prefetch_bytes(const std::uint8_t* p, std::uint64_t len) {
  if (p == nullptr) return;
  for (std::uint64_t at = 0; at < len; at += 64) _mm_prefetch(reinterpret_cast<const char*>(p + at), _MM_HINT_T0);
}

// Row views of n rows of `width` values laid end to end.
std::vector<std::span<const float>> row_views(std::span<const float> rows, std::uint64_t n, std::uint64_t width) {
  std::vector<std::span<const float>> v;
  v.reserve(n);
  for (std::uint64_t t = 0; t < n; ++t) v.push_back(rows.subspan(t * width, width));
  return v;
}

std::vector<float> mul_rows(const Mat& m, std::span<const float> rows, std::uint64_t n) {
  return mat_mul_rows(m, row_views(rows, n, m.cols));
}

// The clamp list's entry for layer l (none for the prediction block or past
// the list's end).
float clamp_of(const std::vector<float>& list, const Gigachat4Hparams& h, std::uint64_t l) {
  return l < h.n_layers && l < list.size() ? list[l] : 0.0f;
}

void dump(const Gigachat4Model& m, std::string_view name, std::int64_t layer, std::span<const float> values) {
  gigachat4_dump_tensor(m, name, layer, values);
}

// ---- MLA attention ------------------------------------------------------------

// A token's keys: none for the whole window 0 .. its position.
using Selection = std::optional<std::vector<std::uint32_t>>;

}  // namespace

void gigachat4_indexer_key_row(const RopeYarn& rope, const Gigachat4Indexer& ix, const float* x, std::span<float> y,
                               std::uint64_t position) {
  const std::uint64_t Di = y.size();
  float s = -0.0f;
  for (std::uint64_t i = 0; i < Di; ++i) s += x[i] * x[i];
  const float r = 1.0f / std::sqrt(s / static_cast<float>(Di) + 1e-6f);
  for (std::uint64_t i = 0; i < Di; ++i) y[i] = x[i] * r;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(Di, ix.k_norm.size()); ++i) y[i] = y[i] * ix.k_norm[i];
  gigachat4_rope_split(rope, y, position);
}

void gigachat4_latent_row(const RopeYarn& rope, const Gigachat4Norm& kv_norm, const float* x, std::uint64_t Rkv,
                          std::uint64_t P, float eps, float s_kv, std::uint64_t position, std::uint16_t* row) {
  std::vector<float> r(x + Rkv, x + Rkv + P);
  apply_rope_yarn(rope, r, position, false);
  std::vector<float> y = gigachat4_rms_norm(kv_norm, std::span<const float>(x, Rkv), eps);
  for (std::uint64_t i = 0; i < Rkv; ++i) row[i] = f32_to_f16(y[i] * s_kv);
  for (std::uint64_t i = 0; i < P; ++i) row[Rkv + i] = f32_to_f16(r[i]);
}

float gigachat4_attention_scale(const Gigachat4Hparams& h) {
  float mscale = 1.0f;
  if (h.rope_scaling_factor > 1.0f) mscale = std::log(h.rope_scaling_factor) * (0.1f * h.mscale_all_dim) + 1.0f;
  return mscale * mscale / std::sqrt(static_cast<float>(h.key_length_mla));
}

namespace {

void indexer_select(Gigachat4Model& m, const Gigachat4Indexer& ix, Gigachat4LayerState& st,
                    std::span<const float> keys, std::span<const float> weights, std::span<const float> qlat,
                    std::span<const std::uint64_t> selected, std::optional<std::vector<float>> query,
                    std::uint64_t start, std::uint64_t n, std::vector<Selection>& sel) {
  const Gigachat4Hparams& h = m.hparams;
  const std::uint64_t Hi = h.indexer_n_head, Di = h.indexer_head_dim, k = h.indexer_top_k, Rq = h.q_lora_rank;
  // The run's keys, each token's on its own (a run's on the pool), appended
  // in token order.
  const std::size_t held = st.indexer_keys.size();
  st.indexer_keys.resize(held + n * Di);
  const auto key_rows = [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      gigachat4_indexer_key_row(m.rope, ix, keys.data() + t * Di,
                                std::span<float>(st.indexer_keys).subspan(held + t * Di, Di), start + t);
  };
  if (n == 1)
    key_rows(0, 1);
  else
    parallel_for(n, 0, key_rows);
  if (selected.empty()) return;
  std::vector<float> q;
  if (query) {
    q = std::move(*query);
  } else {
    std::vector<float> picked;
    for (std::uint64_t t : selected) picked.insert(picked.end(), qlat.begin() + t * Rq, qlat.begin() + (t + 1) * Rq);
    q = mul_rows(ix.attn_q_b, picked, selected.size());
  }
  parallel_for(selected.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      for (std::uint64_t hd = 0; hd < Hi; ++hd)
        gigachat4_rope_split(m.rope, std::span<float>(q).subspan((r * Hi + hd) * Di, Di), start + selected[r]);
  });
  const float c = 1.0f / std::sqrt(static_cast<float>(Hi * Di));
  if (!m.trace) {
    std::vector<float> w(selected.size() * Hi);
    for (std::size_t r = 0; r < selected.size(); ++r)
      for (std::uint64_t hd = 0; hd < Hi; ++hd) w[r * Hi + hd] = weights[selected[r] * Hi + hd] * c;
    const std::uint64_t C = start + n;
    if (auto scores = gpu_indexer_scores(gigachat4_indexer_key(st), start, st.indexer_keys, q, w, Hi, Di);
        scores && scores->size() == selected.size() * C) {
      const std::vector<std::vector<std::uint32_t>> lists =
          gigachat4_select_from_scores(*scores, C, selected, start, k);
      for (std::size_t r = 0; r < selected.size(); ++r) sel[selected[r]] = lists[r];
      return;
    }
  }
  // Each selected token's scores over its window and its top k: one token
  // spreads its scores over the pool, a run's tokens go side by side.
  const auto select_token = [&](std::size_t r, bool spread) {
    const std::uint64_t t = selected[r];
    std::vector<float> w(Hi);
    for (std::uint64_t hd = 0; hd < Hi; ++hd) w[hd] = weights[t * Hi + hd] * c;
    const auto p = static_cast<std::uint32_t>(start + t);
    std::vector<ScoredPosition> pairs(p + 1);
    const std::span<const float> qr = std::span<const float>(q).subspan(r * Hi * Di, Hi * Di);
    // Blocks of 32 keys an item when one token spreads over the pool.
    const std::span<const float> cached(st.indexer_keys);
    const auto score = [&](std::size_t b, std::size_t e) {
      gigachat4_indexer_score_range(cached, qr, w, Di, b, e, pairs);
    };
    if (spread)
      parallel_for((pairs.size() + 31) / 32, 1, [&](std::size_t b, std::size_t e) {
        score(32 * b, std::min(32 * e, pairs.size()));
      });
    else
      score(0, pairs.size());
    std::vector<std::uint32_t> kept = select_top_k(std::move(pairs), k);
    std::sort(kept.begin(), kept.end());
    sel[t] = std::move(kept);
  };
  if (selected.size() == 1) {
    select_token(0, true);
    return;
  }
  parallel_for(selected.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) select_token(r, false);
  });
}

// Softmax of one score row in place.
void softmax_row(std::span<float> s) {
  float mx = -3.4028235e38f;
  for (float v : s)
    if (v > mx) mx = v;
  expf_shifted(s, mx);
  float sum = 0.0f;
  for (float v : s) sum += v;
  for (float& v : s) v = v / sum;
}

// The attention of every (token, group of up to four heads) over the latent
// cache, into out (n x H x W; each item zeroes its rows before it adds into
// them).
void latent_attention(std::span<const float> qabs, std::span<const std::uint16_t> cache,
                      const std::vector<Selection>& sel, std::uint64_t start, std::uint64_t n, std::uint64_t H,
                      std::uint64_t W, float scale, std::span<float> out) {
  const std::uint64_t width = 4;
  const std::uint64_t groups = (H + width - 1) / width;
  const auto run_group = [&](std::uint64_t t, std::uint64_t h0, std::span<const std::uint16_t> keys, std::size_t nk,
                             std::vector<float>& scores) {
    const std::uint64_t g = std::min<std::uint64_t>(width, H - h0);
    scores.assign(g * nk, 0.0f);
    attn_scores_f16(scores, scale, keys, nk, qabs.subspan((t * H + h0) * W, g * W));
    for (std::uint64_t i = 0; i < g; ++i) softmax_row(std::span<float>(scores).subspan(i * nk, nk));
    const std::span<float> rows_out = out.subspan((t * H + h0) * W, g * W);
    std::fill(rows_out.begin(), rows_out.end(), 0.0f);
    attn_values_f16(rows_out, scores, keys, nk);
  };
  // A run of many tokens gathers a token's selected keys once for all its
  // head groups (one item per token); a short run gathers them per group, so
  // that its groups spread over the pool. A token that sees its whole window
  // reads the cache in place, one item per group.
  std::vector<std::uint64_t> gathered, whole;
  for (std::uint64_t t = 0; t < n; ++t) (sel[t] ? gathered : whole).push_back(t);
  const bool per_token = gathered.size() >= pool_threads();
  const std::size_t gathered_items = per_token ? gathered.size() : gathered.size() * groups;
  parallel_for(gathered_items + whole.size() * groups, 1, [&](std::size_t b, std::size_t e) {
    std::vector<std::uint16_t> copied;
    std::vector<float> scores;
    for (std::size_t item = b; item < e; ++item) {
      if (item < gathered_items) {
        const std::uint64_t t = gathered[per_token ? item : item / groups];
        copied.resize(sel[t]->size() * W);
        std::size_t at = 0;
        for (std::uint32_t p : *sel[t]) {
          std::copy_n(cache.begin() + p * W, W, copied.begin() + static_cast<std::ptrdiff_t>(at));
          at += W;
        }
        if (per_token)
          for (std::uint64_t h0 = 0; h0 < H; h0 += width) run_group(t, h0, copied, sel[t]->size(), scores);
        else
          run_group(t, (item % groups) * width, copied, sel[t]->size(), scores);
        continue;
      }
      const std::size_t w = item - gathered_items;
      const std::uint64_t t = whole[w / groups], h0 = (w % groups) * width;
      const std::size_t nk = start + t + 1;
      run_group(t, h0, cache.first(nk * W), nk, scores);
    }
  });
}

}  // namespace

// The heads a pool item of the short-run attention takes (1 to 3; up to
// three heads read each cache row once): the size whose busiest thread has
// the least to do, counting a cache read like one head's sums over it; on a
// tie the larger groups.
std::uint64_t gigachat4_per_head_group(std::uint64_t n, std::uint64_t H, std::uint64_t threads) {
  threads = std::max<std::uint64_t>(threads, 1);
  std::uint64_t best = 1, best_cost = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t hg = 3; hg >= 1; --hg) {
    const std::uint64_t items = n * ((H + hg - 1) / hg);
    const std::uint64_t cost = (items + threads - 1) / threads * (1 + hg);
    if (cost < best_cost) best = hg, best_cost = cost;
  }
  return best;
}

void gigachat4_attend_heads(const Gigachat4Attention& a, const Gigachat4HeadsShape& s, std::span<const float> Q,
                            std::span<const std::uint16_t> cache, const std::optional<std::vector<std::uint32_t>>& sel,
                            std::uint64_t start, std::uint64_t t, std::uint64_t h0, std::uint64_t g,
                            std::span<float> qabs, std::span<float> O, std::vector<float>& scores,
                            std::vector<float>& lat) {
  for (std::uint64_t hd = h0; hd < h0 + g; ++hd) gigachat4_absorb_head(a, s, Q, t, hd, qabs);
  gigachat4_attend_absorbed(a, s, cache, sel, start, t, h0, g, qabs, O, scores, lat);
}

void gigachat4_softmax_row(std::span<float> s) { softmax_row(s); }

void gigachat4_absorb_head(const Gigachat4Attention& a, const Gigachat4HeadsShape& s, std::span<const float> Q,
                           std::uint64_t t, std::uint64_t hd, std::span<float> qabs) {
  const std::uint64_t H = s.H, Dq = s.Dq, Rkv = s.Rkv, P = s.P;
  const std::uint64_t W = Rkv + P, Dn = Dq - P;
  const float* q = Q.data() + (t * H + hd) * Dq;
  float* qa = qabs.data() + (t * H + hd) * W;
  mat_vec_serial(a.attn_k_b[hd], std::span<const float>(q, Dn), std::span<float>(qa, Rkv));
  std::copy_n(q + Dn, P, qa + Rkv);
}

void gigachat4_attend_absorbed(const Gigachat4Attention& a, const Gigachat4HeadsShape& s,
                               std::span<const std::uint16_t> cache,
                               const std::optional<std::vector<std::uint32_t>>& sel, std::uint64_t start,
                               std::uint64_t t, std::uint64_t h0, std::uint64_t g, std::span<const float> qabs,
                               std::span<float> O, std::vector<float>& scores, std::vector<float>& lat) {
  const std::uint64_t H = s.H, Rkv = s.Rkv, P = s.P, Dv = s.Dv;
  const std::uint64_t W = Rkv + P;
  if (lat.size() < g * W) lat.resize(g * W);
  const std::span<const float> qrows = qabs.subspan((t * H + h0) * W, g * W);
  const std::span<float> out(lat.data(), g * W);
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t nk = sel ? sel->size() : start + t + 1;
  scores.assign(g * nk, 0.0f);
  if (sel)
    attn_scores_f16_at(scores, s.scale, cache, W, *sel, qrows);
  else
    attn_scores_f16(scores, s.scale, cache.first(nk * W), nk, qrows);
  for (std::uint64_t i = 0; i < g; ++i) softmax_row(std::span<float>(scores).subspan(i * nk, nk));
  if (sel)
    attn_values_f16_at(out, scores, cache, W, *sel);
  else
    attn_values_f16(out, scores, cache.first(nk * W), nk);
  for (std::uint64_t i = 0; i < g; ++i)
    mat_vec_serial(a.attn_v_b[h0 + i], out.subspan(i * W, Rkv), O.subspan((t * H + h0 + i) * Dv, Dv));
}

namespace {

// The CPU attention of a short run, one pool item per (token, group of hg
// consecutive heads): each head's query absorbed by its attn_k_b (into
// qabs, n x H x W), the group's scores over the token's keys (the selected
// rows read in place), their softmax and weighted rows, and each head's
// attn_v_b product (into O, n x H x Dv). Each step has the bits of the
// head-major passes: the products row by row through the same kernels, and
// every head's attention sums its own in any group.
void attention_per_head(const Gigachat4Attention& a, std::span<const float> Q, std::span<const std::uint16_t> cache,
                        const std::vector<Selection>& sel, std::uint64_t start, std::uint64_t n, std::uint64_t hg,
                        const Gigachat4HeadsShape& s, std::span<float> qabs, std::span<float> O) {
  const std::uint64_t H = s.H, groups = (H + hg - 1) / hg;
  parallel_for(n * groups, 1, [&](std::size_t b, std::size_t e) {
    std::vector<float> scores, lat;
    for (std::size_t item = b; item < e; ++item) {
      const std::uint64_t t = item / groups, h0 = item % groups * hg, g = std::min(hg, H - h0);
      gigachat4_attend_heads(a, s, Q, cache, sel[t], start, t, h0, g, qabs, O, scores, lat);
    }
  });
}

}  // namespace

std::uint64_t gigachat4_latent_key(const Gigachat4LayerState& st) {
  return reinterpret_cast<std::uintptr_t>(&st.latent_cache);
}
std::uint64_t gigachat4_indexer_key(const Gigachat4LayerState& st) {
  return reinterpret_cast<std::uintptr_t>(&st.indexer_keys);
}
std::uint64_t gigachat4_state_key(const Gigachat4LayerState& st) {
  return reinterpret_cast<std::uintptr_t>(&st.conv_window);
}

Gigachat4Packed gigachat4_pack_selections(std::span<const std::optional<std::vector<std::uint32_t>>> sel,
                                          std::uint64_t start, std::uint64_t n) {
  Gigachat4Packed p;
  p.counts.resize(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::uint64_t len = t < sel.size() && sel[t] ? sel[t]->size() : start + t + 1;
    p.selected = p.selected || (t < sel.size() && sel[t].has_value());
    p.width = std::max(p.width, len);
    p.counts[t] = static_cast<std::int32_t>(len);
  }
  if (!p.selected) return p;
  p.table.assign(n * p.width, 0);
  for (std::uint64_t t = 0; t < n; ++t) {
    std::uint32_t* row = p.table.data() + t * p.width;
    if (t < sel.size() && sel[t])
      std::copy(sel[t]->begin(), sel[t]->end(), row);
    else
      for (std::uint64_t j = 0; j <= start + t; ++j) row[j] = static_cast<std::uint32_t>(j);
  }
  return p;
}

std::vector<std::vector<std::uint32_t>> gigachat4_select_from_scores(std::span<const float> scores,
                                                                     std::uint64_t stride,
                                                                     std::span<const std::uint64_t> selected,
                                                                     std::uint64_t start, std::uint64_t k) {
  std::vector<std::vector<std::uint32_t>> lists(selected.size());
  parallel_for(selected.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::uint64_t window = start + selected[r] + 1;
      if ((r + 1) * stride > scores.size() || window > stride)
        invariant_broken(fmt::format("indexer scores: window {} past rows of {}", window, stride));
      std::vector<ScoredPosition> pairs(window);
      for (std::uint64_t j = 0; j < window; ++j) pairs[j] = {scores[r * stride + j], static_cast<std::uint32_t>(j)};
      std::vector<std::uint32_t> kept = select_top_k(std::move(pairs), k);
      std::sort(kept.begin(), kept.end());
      lists[r] = std::move(kept);
    }
  });
  return lists;
}

void gigachat4_rope_split(const RopeYarn& rope, std::span<float> head, std::uint64_t position) {
  const std::uint64_t half = rope.n_rot / 2;
  if (half == 0) return;
  if (rope.n_rot > head.size())
    invariant_broken(fmt::format("split rotation: {} rotated values in a head of {}", rope.n_rot, head.size()));
  const std::vector<float> cs = rope_yarn_cos_sin(rope, position);
  for (std::uint64_t j = 0; j < half; ++j) {
    const float c = cs[2 * j], s = cs[2 * j + 1];
    const float x = head[j], y = head[j + half];
    head[j] = x * c - y * s;
    head[j + half] = x * s + y * c;
  }
}

float gigachat4_indexer_score(std::span<const float> key, std::span<const float> q, std::span<const float> w,
                              std::uint64_t head_dim) {
  const std::size_t heads = std::min<std::size_t>(q.size() / head_dim, w.size());
  float score = -0.0f;
  for (std::size_t h = 0; h < heads; ++h) {
    float d = -0.0f;
    for (std::uint64_t i = 0; i < head_dim; ++i) d += q[h * head_dim + i] * key[i];
    const float relu = std::isnan(d) ? 0.0f : std::max(0.0f, d);
    score += w[h] * relu;
  }
  return score;
}

void gigachat4_indexer_score_range(std::span<const float> keys, std::span<const float> q, std::span<const float> w,
                                   std::uint64_t head_dim, std::size_t b, std::size_t e,
                                   std::span<ScoredPosition> pairs) {
  const std::size_t heads = std::min<std::size_t>(q.size() / head_dim, w.size());
  if (e * head_dim > keys.size() || e > pairs.size())
    invariant_broken(fmt::format("indexer scores: keys up to {} past {} rows", e, keys.size() / head_dim));
  // Each lane's dot products run from -0 in index order, as the one-key
  // loop's do; a short last block repeats its first key in the spare lanes.
  std::vector<float> dots(8 * heads);
  for (std::size_t j0 = b; j0 < e; j0 += 8) {
    const float* rows[8];
    for (std::size_t t = 0; t < 8; ++t) rows[t] = keys.data() + (j0 + t < e ? j0 + t : j0) * head_dim;
    dot8_sequential_many(rows, q.data(), head_dim, heads, head_dim, dots.data(), -0.0f);
    for (std::size_t t = 0; t < 8 && j0 + t < e; ++t) {
      float score = -0.0f;
      for (std::size_t h = 0; h < heads; ++h) {
        const float d = dots[8 * h + t];
        const float relu = std::isnan(d) ? 0.0f : std::max(0.0f, d);
        score += w[h] * relu;
      }
      pairs[j0 + t] = {score, static_cast<std::uint32_t>(j0 + t)};
    }
  }
}

std::vector<float> gigachat4_attention(Gigachat4Model& m, std::uint64_t l, std::span<const float> rows,
                                       std::uint64_t n, std::uint64_t start) {
  const Gigachat4Hparams& h = m.hparams;
  const auto* a = std::get_if<Gigachat4Attention>(&m.layers[l].mixer);
  if (a == nullptr) invariant_broken(fmt::format("layer {}: attention on a recurrent layer", l));
  Gigachat4LayerState& st = m.states[l];
  const std::uint64_t E = h.n_embd, H = h.n_head, Rq = h.q_lora_rank, Rkv = h.kv_lora_rank, P = h.n_rot;
  const std::uint64_t Dq = h.key_length_mla, Dv = h.value_length_mla, Dn = Dq - P, W = Rkv + P;
  const std::uint64_t Di = h.indexer_head_dim, Hi = h.indexer_n_head;
  if (st.latent_cache.size() != start * W) invariant_broken(fmt::format("layer {}: latent cache not at {}", l, start));
  const auto trace_layer = static_cast<std::int64_t>(l);

  // 1. The input-side projections.
  std::vector<Mat> mats{a->attn_gate, a->attn_q_a, a->attn_kv_a_mqa};
  if (a->indexer) {
    mats.push_back(a->indexer->attn_k);
    mats.push_back(a->indexer->proj);
  }
  std::vector<std::vector<float>> proj = gigachat4_project_multi(mats, rows, n);
  std::vector<float>& G = proj[0];
  const std::vector<float>& kv = proj[2];

  // 2-3. The query latent, normalised and scaled.
  const float s_q = std::sqrt(static_cast<float>(E) / static_cast<float>(Rq));
  const float s_kv = std::sqrt(static_cast<float>(E) / static_cast<float>(Rkv));
  std::vector<float> qlat(n * Rq);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      std::vector<float> y = gigachat4_rms_norm(a->attn_q_a_norm, std::span<const float>(proj[1]).subspan(t * Rq, Rq), h.rms_eps);
      for (std::uint64_t i = 0; i < Rq; ++i) qlat[t * Rq + i] = y[i] * s_q;
    }
  });

  // 4. The tokens whose window holds more than the indexer keeps.
  std::vector<std::uint64_t> selected;
  if (a->indexer)
    for (std::uint64_t t = 0; t < n; ++t)
      if (start + t >= h.indexer_top_k) selected.push_back(t);

  // 5-6. The queries (and the single token's indexer query with them).
  std::vector<float> Q;
  std::optional<std::vector<float>> indexer_query;
  if (n == 1 && a->indexer && !selected.empty()) {
    const std::vector<Mat> both{a->attn_q_b, a->indexer->attn_q_b};
    std::vector<std::vector<float>> qq = gigachat4_project_multi(both, qlat, 1);
    Q = std::move(qq[0]);
    indexer_query = std::move(qq[1]);
  } else {
    Q = mul_rows(a->attn_q_b, qlat, n);
  }
  if (n == 1) dump(m, "q", trace_layer, Q);

  // 7. The run's latent rows join the cache before any attention.
  std::vector<std::uint16_t> cache_rows(n * W);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      gigachat4_latent_row(m.rope, a->attn_kv_a_norm, kv.data() + t * W, Rkv, P, h.rms_eps, s_kv, start + t,
                           cache_rows.data() + t * W);
    }
  });
  st.latent_cache.insert(st.latent_cache.end(), cache_rows.begin(), cache_rows.end());

  // 8. The rotary part of every query head, the token's angles computed once
  // for all its heads.
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::vector<float> cs = rope_yarn_cos_sin(m.rope, start + t);
      for (std::uint64_t hd = 0; hd < H; ++hd)
        apply_rope_yarn_cos_sin(m.rope, cs, std::span<float>(Q).subspan((t * H + hd) * Dq, Dq), false);
    }
  });

  // 9. The indexer's keys and selections.
  std::vector<Selection> sel(n);
  if (a->indexer)
    indexer_select(m, *a->indexer, st, proj[3], proj[4], qlat, selected, std::move(indexer_query), start, n, sel);
  (void)Di;
  (void)Hi;

  // 10. The attention scale.
  const float scale = gigachat4_attention_scale(h);

  // 11. The device attention, unless traced or switched off (nothing of it
  // runs without a device context).
  const bool device = !m.trace && !switch_present("TORVEX_GIGA_CPU_ATTN") && hybrid_gpu_context() != nullptr;
  const std::span<const std::uint16_t> latent = std::span<const std::uint16_t>(st.latent_cache).first((start + n) * W);
  const Gigachat4Packed packed = device ? gigachat4_pack_selections(sel, start, n) : Gigachat4Packed{};
  MlaRows device_rows{gigachat4_latent_key(st), start, latent, std::nullopt, packed.counts};
  if (packed.selected) device_rows.selection = MlaSelection{packed.table, packed.width};

  // 12. The complete attention on device 0: absorption, attention and the
  // value expansion there.
  // The heads' values (n x H x Dv) in the model's scratch, filled whole by
  // whichever road computes them.
  std::vector<float>& O = m.scratch.values;
  bool have_values = false;
  if (device)
    if (auto got = gpu_mla_attention_absorbed(device_rows, Q, a->attn_k_b, a->attn_v_b, W, scale);
        got && got->size() == n * H * Dv) {
      O = std::move(*got);
      have_values = true;
    }

  // Cheap per-piece work of a run on the pool, of one token on the caller.
  const auto over_pieces = [&](std::size_t count, const auto& f) {
    if (n == 1)
      f(std::size_t{0}, count);
    else
      parallel_for(count, 0, f);
  };
  // 13-17 on the CPU for a run too short to fill the pool with groups of
  // four heads: each item one token's group of one to three heads.
  if (!device && n * ((H + 3) / 4) < 2 * pool_threads()) {
    const std::uint64_t hg = gigachat4_per_head_group(n, H, pool_threads());
    const std::span<float> qabs = scratch_span(m.scratch.qabs, n * H * W);
    O.resize(n * H * Dv);
    attention_per_head(*a, Q, latent, sel, start, n, hg, {H, Dq, Rkv, P, Dv, scale}, qabs, O);
    have_values = true;
    if (n == 1) dump(m, "Qcur", trace_layer, qabs);
  }
  if (!have_values) {
    // 13. Queries absorbed into the latent: attn_k_b per head over the
    // non-rotary parts, the rotated parts after them.
    // The copies below are laid out by (head, token) on the pool, each
    // piece its own, into buffers they fill whole (not zeroed first on the
    // caller).
    const std::span<float> gathered = scratch_span(m.scratch.gathered, H * n * Dn);
    over_pieces(H * n, [&](std::size_t b, std::size_t e) {
      for (std::size_t piece = b; piece < e; ++piece) {
        const std::uint64_t hd = piece / n, t = piece % n;
        std::copy_n(Q.data() + (t * H + hd) * Dq, Dn, gathered.data() + piece * Dn);
      }
    });
    std::vector<MatRows> kb;
    for (std::uint64_t hd = 0; hd < H; ++hd) kb.push_back({a->attn_k_b[hd], n});
    const std::vector<float> absorbed = mat_mul_multi(kb, gathered);
    const std::span<float> qabs = scratch_span(m.scratch.qabs, n * H * W);
    over_pieces(n * H, [&](std::size_t b, std::size_t e) {
      for (std::size_t piece = b; piece < e; ++piece) {
        const std::uint64_t t = piece / H, hd = piece % H;
        float* dst = qabs.data() + piece * W;
        std::copy_n(absorbed.data() + (hd * n + t) * Rkv, Rkv, dst);
        std::copy_n(Q.data() + piece * Dq + Dn, P, dst + Rkv);
      }
    });
    if (n == 1) dump(m, "Qcur", trace_layer, qabs);

    // 15. The attention core alone on device 0 (slots of Rkv values), else
    // 16. on the CPU (slots of W values).
    std::vector<float> lat;
    std::span<const float> latent_rows;
    std::uint64_t slot = W;
    if (device) {
      std::vector<float> scaled(qabs.begin(), qabs.end());
      for (float& v : scaled) v = v * scale;
      if (auto got = gpu_mla_decode(device_rows, scaled, H, W, Rkv); got && got->size() == n * H * Rkv) {
        lat = std::move(*got);
        latent_rows = lat;
        slot = Rkv;
      }
    }
    if (latent_rows.empty()) {
      const std::span<float> out = scratch_span(m.scratch.latent_out, n * H * W);
      latent_attention(qabs, st.latent_cache, sel, start, n, H, W, scale, out);
      latent_rows = out;
    }

    // 17. Values out of the latent: attn_v_b per head.
    const std::span<float> per_head = scratch_span(m.scratch.gathered, H * n * Rkv);
    over_pieces(H * n, [&](std::size_t b, std::size_t e) {
      for (std::size_t piece = b; piece < e; ++piece) {
        const std::uint64_t hd = piece / n, t = piece % n;
        std::copy_n(latent_rows.data() + (t * H + hd) * slot, Rkv, per_head.data() + piece * Rkv);
      }
    });
    std::vector<MatRows> vb;
    for (std::uint64_t hd = 0; hd < H; ++hd) vb.push_back({a->attn_v_b[hd], n});
    const std::vector<float> values = mat_mul_multi(vb, per_head);
    O.resize(n * H * Dv);
    over_pieces(n * H, [&](std::size_t b, std::size_t e) {
      for (std::size_t piece = b; piece < e; ++piece) {
        const std::uint64_t t = piece / H, hd = piece % H;
        std::copy_n(values.data() + (hd * n + t) * Dv, Dv, O.data() + piece * Dv);
      }
    });
  }
  if (n == 1) dump(m, "attn_pregate", trace_layer, O);

  // 19. The sigmoid output gate.
  const std::size_t gated = std::min(O.size(), G.size());
  const auto gate = [&](std::size_t b, std::size_t e) {
    scale_by_sigmoid(std::span<float>(O).subspan(b, e - b), G.data() + b, 1.0f);
  };
  if (n == 1)
    gate(0, gated);
  else
    parallel_for(gated, 4096, gate);

  // 20. The output projection.
  return mul_rows(a->attn_output, O, n);
}

// ---- gated delta-net ------------------------------------------------------------

namespace {

// The row r of token windows: rows 0 .. K - 2 the held window, then the
// run's rows.
const float* delta_window_row(const Gigachat4Hparams& h, const Gigachat4LayerState& st, std::span<const float> X,
                              std::uint64_t r) {
  const std::uint64_t K = h.ssm_conv_kernel, C = h.ssm_inner_size + 2 * h.ssm_group_count * h.ssm_state_size;
  const std::uint64_t held = K > 0 ? K - 1 : 0;
  return r < held ? st.conv_window.data() + r * C : X.data() + (r - held) * C;
}

// Channels [c0, c0 + count) of token t's causal convolution over the
// window and its new row, then SiLU.
void delta_convolve(const Gigachat4Hparams& h, const Gigachat4DeltaNet& d, const Gigachat4LayerState& st,
                    std::span<const float> X, std::uint64_t t, std::uint64_t c0, std::uint64_t count, float* y) {
  const std::uint64_t K = h.ssm_conv_kernel, C = h.ssm_inner_size + 2 * h.ssm_group_count * h.ssm_state_size;
  const float* x = X.data() + t * C;
  for (std::uint64_t c = c0; c < c0 + count; ++c) {
    const float* w = d.ssm_conv1d.data() + c * K;
    float acc = x[c] * w[K - 1];
    for (std::uint64_t j = 0; j + 1 < K; ++j) acc += delta_window_row(h, st, X, t + j)[c] * w[j];
    y[c - c0] = acc;
  }
  silu_in_place(std::span<float>(y, count));
}

// The L2 norm of one query or key group.
void delta_l2_norm(float* u, std::uint64_t dk, float eps) {
  float ss = 0.0f;
  for (std::uint64_t i = 0; i < dk; ++i) ss += u[i] * u[i];
  const float r = 1.0f / std::sqrt(eps + ss);
  for (std::uint64_t i = 0; i < dk; ++i) u[i] = u[i] * r;
}

}  // namespace

void gigachat4_deltanet_gated_norm(const Gigachat4DeltaNet& d, std::uint64_t dv, float eps, std::span<float> r,
                                   const float* z, float* out) {
  float ss = 0.0f;
  for (float v2 : r) ss += v2 * v2;
  const float inv = 1.0f / std::sqrt(ss / static_cast<float>(dv) + eps);
  const std::uint64_t weighted = std::min<std::uint64_t>(dv, d.ssm_norm.size());
  for (std::uint64_t i = 0; i < dv; ++i) {
    float v2 = r[i] * inv;
    if (i < weighted) v2 = v2 * d.ssm_norm[i];
    out[i] = v2;
  }
  scale_by_sigmoid(std::span<float>(out, dv), z, 2.0f);
}

void gigachat4_deltanet_advance_window(const Gigachat4Hparams& h, Gigachat4LayerState& st, std::span<const float> X,
                                       std::uint64_t n) {
  const std::uint64_t K = h.ssm_conv_kernel, C = h.ssm_inner_size + 2 * h.ssm_group_count * h.ssm_state_size;
  const std::uint64_t held = K > 0 ? K - 1 : 0;
  if (held == 0) return;
  std::vector<float> next(held * C);
  for (std::uint64_t r = 0; r < held; ++r)
    std::copy_n(delta_window_row(h, st, X, n + r), C, next.begin() + static_cast<std::ptrdiff_t>(r * C));
  st.conv_window = std::move(next);
}

void gigachat4_deltanet_heads(const Gigachat4Hparams& h, const Gigachat4DeltaNet& dn, Gigachat4LayerState& st,
                              const Gigachat4DeltaRun& run, std::size_t hb, std::size_t he, std::span<float> O) {
  const std::uint64_t dk = h.ssm_state_size, G = h.ssm_group_count, H = h.ssm_time_step_rank;
  const std::uint64_t I = h.ssm_inner_size, dv = I / H, C = I + 2 * G * dk, per_group = H / G;
  const float eps = h.rms_eps;
  const float s = 1.0f / std::sqrt(static_cast<float>(dk));
  const Gigachat4DeltaNet* d = &dn;
  const std::span<const float> X = run.X, Z = run.Z, B = run.B, A = run.A, Y = run.Y;
  const std::uint64_t n = run.n;
  const bool per_head_conv = Y.empty();
  std::vector<float> r(dv), own(per_head_conv ? 2 * dk + dv : 0);
  for (std::size_t hd = hb; hd < he; ++hd) {
    const std::uint64_t g = hd / per_group;
    float* S = st.ssm_state.data() + hd * dv * dk;
    for (std::uint64_t t = 0; t < n; ++t) {
      const float *q = nullptr, *k = nullptr, *v = nullptr;
      if (per_head_conv) {
        delta_convolve(h, *d, st, X, t, g * dk, dk, own.data());
        delta_convolve(h, *d, st, X, t, G * dk + g * dk, dk, own.data() + dk);
        delta_convolve(h, *d, st, X, t, 2 * G * dk + hd * dv, dv, own.data() + 2 * dk);
        delta_l2_norm(own.data(), dk, eps);
        delta_l2_norm(own.data() + dk, dk, eps);
        q = own.data();
        k = own.data() + dk;
        v = own.data() + 2 * dk;
      } else {
        const float* y = Y.data() + t * C;
        q = y + g * dk;
        k = y + G * dk + g * dk;
        v = y + 2 * G * dk + hd * dv;
      }
      const float beta = sigmoid(B[t * H + hd]);
      const float gamma = d->ssm_a[hd] * softplus(A[t * H + hd] + d->ssm_dt_bias[hd]);
      const float decay = std::exp(gamma);
      std::uint64_t i = 0;
      // Eight state rows at a time: each row's decay and update in vectors,
      // its two sums in the lanes of dot8_sequential (the bits of the row
      // loop below).
      for (; i + 8 <= dv; i += 8) {
        const float* rows[8];
        for (std::uint64_t t8 = 0; t8 < 8; ++t8) {
          float* Si = S + (i + t8) * dk;
          for (std::uint64_t j = 0; j < dk; ++j) Si[j] = decay * Si[j];
          rows[t8] = Si;
        }
        float e8[8], rq8[8];
        dot8_sequential(rows, k, dk, e8);
        for (std::uint64_t t8 = 0; t8 < 8; ++t8) {
          float* Si = S + (i + t8) * dk;
          const float delta = (v[i + t8] - e8[t8]) * beta;
          for (std::uint64_t j = 0; j < dk; ++j) Si[j] = Si[j] + delta * k[j];
        }
        dot8_sequential(rows, q, dk, rq8);
        for (std::uint64_t t8 = 0; t8 < 8; ++t8) r[i + t8] = rq8[t8] * s;
      }
      for (; i < dv; ++i) {
        float* Si = S + i * dk;
        for (std::uint64_t j = 0; j < dk; ++j) Si[j] = decay * Si[j];
        float e_i = 0.0f;
        for (std::uint64_t j = 0; j < dk; ++j) e_i += Si[j] * k[j];
        const float delta = (v[i] - e_i) * beta;
        for (std::uint64_t j = 0; j < dk; ++j) Si[j] = Si[j] + delta * k[j];
        float rq = 0.0f;
        for (std::uint64_t j = 0; j < dk; ++j) rq += Si[j] * q[j];
        r[i] = rq * s;
      }
      // The gated output norm of the head's read-out.
      gigachat4_deltanet_gated_norm(*d, dv, eps, r, Z.data() + t * I + hd * dv, O.data() + (t * H + hd) * dv);
    }
  }
}

std::vector<float> gigachat4_deltanet(Gigachat4Model& m, std::uint64_t l, std::span<const float> rows,
                                      std::uint64_t n) {
  const Gigachat4Hparams& h = m.hparams;
  const auto* d = std::get_if<Gigachat4DeltaNet>(&m.layers[l].mixer);
  if (d == nullptr) invariant_broken(fmt::format("layer {}: delta-net on an attention layer", l));
  Gigachat4LayerState& st = m.states[l];
  const std::uint64_t K = h.ssm_conv_kernel, dk = h.ssm_state_size, G = h.ssm_group_count, H = h.ssm_time_step_rank;
  const std::uint64_t I = h.ssm_inner_size, dv = I / H, C = I + 2 * G * dk;
  const float eps = h.rms_eps;
  const std::uint64_t key = gigachat4_state_key(st);

  // 1. The whole mixer on device 0, the state kept there. The device takes
  // the read-out weights doubled (its gate is a plain sigmoid); every head
  // reads the first d_v weights, and a head wider than the list keeps its
  // trailing values unweighted, as on the host.
  if (!m.trace) {
    std::vector<float> w2(dv, 2.0f);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(dv, d->ssm_norm.size()); ++i) w2[i] = d->ssm_norm[i] * 2.0f;
    const std::vector<Mat> five{d->attn_qkv, d->attn_gate, d->ssm_beta, d->ssm_alpha, d->ssm_out};
    DeltanetStep step;
    step.key = key;
    step.reload = !st.on_device;
    step.mats = five;
    step.input = rows.first(n * h.n_embd);
    step.conv_weights = std::span<const float>(d->ssm_conv1d).first(C * K);
    step.dt_bias = std::span<const float>(d->ssm_dt_bias).first(H);
    step.decay_scale = std::span<const float>(d->ssm_a).first(H);
    step.norm_weight = w2;
    step.conv_state = st.conv_window;
    step.recurrent_state = st.ssm_state;
    step.nk = G;
    step.dk = dk;
    step.eps = eps;
    if (auto out = gpu_deltanet_step(step); out && out->size() == n * h.n_embd) {
      st.on_device = true;
      return std::move(*out);
    }
  }
  // The device could not continue: its state comes back before the host
  // computes from it. A state that cannot be read back is a device that no
  // longer answers, and computing on the stale host copy would give wrong
  // results silently.
  if (st.on_device) {
    if (!read_device_state(key, st.conv_window, st.ssm_state)) {
      exit_if_device_lost(Error(gpu_lost_error()).context(
          fmt::format("layer {}: reading the recurrent state back from the GPU", l)));
      invariant_broken(fmt::format("layer {}: the recurrent state could not be read back", l));
    }
    st.on_device = false;
  }

  const std::vector<Mat> mats{d->attn_qkv, d->attn_gate, d->ssm_beta, d->ssm_alpha};
  const std::vector<std::vector<float>> proj = gigachat4_project_multi(mats, rows, n);
  const std::vector<float>&X = proj[0], &Z = proj[1], &B = proj[2], &A = proj[3];
  std::vector<float> O(n * H * dv, 0.0f);
  const auto gated_norm = [&](std::span<float> r, const float* z, float* out) {
    gigachat4_deltanet_gated_norm(*d, dv, eps, r, z, out);
  };

  // 3. The recurrence of a multi-token run on the device, the host states
  // advanced to the state after the run.
  if (n > 1 && !m.trace) {
    DeltanetPrefill run;
    run.qkv = X;
    run.beta = B;
    run.decay = A;
    run.conv_weights = std::span<const float>(d->ssm_conv1d).first(C * K);
    run.dt_bias = std::span<const float>(d->ssm_dt_bias).first(H);
    run.decay_scale = std::span<const float>(d->ssm_a).first(H);
    run.conv_state = st.conv_window;
    run.recurrent_state = st.ssm_state;
    run.nk = G;
    run.dk = dk;
    run.dv = dv;
    run.eps = eps;
    if (auto R = gpu_deltanet_prefill(run); R && R->size() == n * H * dv) {
      parallel_for(n * H, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t piece = b; piece < e; ++piece) {
          const std::uint64_t t = piece / H, hd = piece % H;
          gated_norm(std::span<float>(*R).subspan(piece * dv, dv), Z.data() + t * I + hd * dv,
                     O.data() + piece * dv);
        }
      });
      return mul_rows(d->ssm_out, O, n);
    }
  }

  // 4. Every token's convolution and query and key norms in one pass over
  // the tokens: token t's window is rows t .. t + K - 2 of the held window
  // followed by the run's rows. One token's heads each convolve the
  // channels they read (their key group's queries and keys, their own
  // values) in the recurrence's pass; the two heads of a group compute its
  // channels alike.
  const bool per_head_conv = n == 1;
  std::vector<float> Y(per_head_conv ? 0 : n * C);
  if (!per_head_conv)
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        float* y = Y.data() + t * C;
        delta_convolve(h, *d, st, X, t, 0, C, y);
        for (std::uint64_t part = 0; part < 2 * G; ++part) delta_l2_norm(y + part * dk, dk, eps);
      }
    });
  if (!per_head_conv) gigachat4_deltanet_advance_window(h, st, X, n);
  // 5. The recurrence: each head through every token of the run in order,
  // the heads over the pool.
  const Gigachat4DeltaRun heads{X, Z, B, A, Y, n};
  parallel_for(H, 1, [&](std::size_t hb, std::size_t he) { gigachat4_deltanet_heads(h, *d, st, heads, hb, he, O); });
  if (per_head_conv) gigachat4_deltanet_advance_window(h, st, X, n);
  return mul_rows(d->ssm_out, O, n);
}

// ---- routed experts ------------------------------------------------------------

namespace {

// The weight of expert e in a token's routes, or none when it was not chosen.
std::optional<float> weight_of(const std::vector<RoutedExpert>& routes, std::uint64_t e) {
  for (const RoutedExpert& r : routes)
    if (r.expert == e) return r.weight;
  return std::nullopt;
}

std::vector<std::vector<RoutedExpert>> route_tokens(const Gigachat4Hparams& h, const Gigachat4Moe& f,
                                                    std::span<const float> logits, std::uint64_t n) {
  std::vector<std::vector<RoutedExpert>> routes(n);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      routes[t] = glm_route_experts(logits.subspan(t * h.n_expert, h.n_expert), f.exp_probs_b, h.n_expert_used,
                                    h.expert_weights_norm, h.expert_weights_scale);
  });
  return routes;
}

// A slice the device computes from its host bytes when it has no copy of
// its own: marked streamed while a context exists.
Mat streamed_if_cold(Mat m, bool ctx) {
  if (!m.handle && ctx) m.handle = kStreamedHandle;
  return m;
}

struct ExpertSlices {
  std::uint64_t expert = 0;
  Mat gate, up, down;
};

struct ExpertTask {
  Mat gate, up, down;
  std::optional<std::uint64_t> expert;  // none: the shared expert, weight 1
};

// After a timed split the entry's adaptive share moves, unless the share is
// fixed or no expert was cold.
void adapt(Gigachat4Model& m, std::size_t entry, const ExpertShare& s, std::uint64_t cold, float t_dev, float t_cpu) {
  if (s.fixed || cold == 0) return;
  m.cpu_share[entry] = adapted_share(m.cpu_share[entry], t_dev, t_cpu);
}

float seconds_f32(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(ns.count()) / 1e9f;
}

// Each token's experts through cpu_experts_ffn, one token after another.
std::vector<float> cpu_experts_per_token(std::span<const ExpertTask> tasks, std::span<const float> rows,
                                         const std::vector<std::vector<RoutedExpert>>& routes, float clamp,
                                         std::uint64_t E, std::uint64_t n_out) {
  std::vector<float> out;
  out.reserve(routes.size() * n_out);
  for (std::size_t t = 0; t < routes.size(); ++t) {
    std::vector<ExpertRoute> list;
    for (const ExpertTask& task : tasks) {
      if (!task.expert) {
        list.push_back({task.gate, task.up, task.down, 1.0f});
      } else if (const auto w = weight_of(routes[t], *task.expert)) {
        list.push_back({task.gate, task.up, task.down, *w});
      }
    }
    const std::vector<float> y =
        list.empty() ? std::vector<float>(n_out, 0.0f) : cpu_experts_ffn(list, rows.subspan(t * E, E), clamp, n_out);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// One token's host experts (their weighted sum from zeros in list order, as
// cpu_experts_ffn adds them) and the shared expert (its down product of its
// activation), on the fast road in two passes: every gate and up product
// with the shared ones, then every down with the shared one. None when a
// matrix is off the fast road or the shapes differ.
struct HostExperts {
  std::vector<float> routed, shared;
};
std::optional<HostExperts> host_experts_and_shared(std::span<const ExpertSlices> cpu,
                                                   const std::vector<RoutedExpert>& routes, const Gigachat4Moe& f,
                                                   std::span<const float> x, float limit, float shared_limit,
                                                   std::uint64_t n_out) {
  const std::size_t k = cpu.size(), n_ff = cpu.front().gate.rows, Fs = f.ffn_gate_shexp.rows;
  const Mat& shared_down = f.ffn_down_shexp;
  if (n_ff == 0 || shared_down.rows != n_out || f.ffn_up_shexp.rows != Fs || shared_down.cols != Fs)
    return std::nullopt;
  std::vector<Mat> gate_up;
  gate_up.reserve(2 * k + 2);
  std::vector<float> weights;
  for (const ExpertSlices& e : cpu) {
    const std::optional<float> w = weight_of(routes, e.expert);
    if (!w || e.gate.rows != n_ff || e.up.rows != n_ff || e.down.rows != n_out) return std::nullopt;
    weights.push_back(*w);
    gate_up.push_back(e.gate);
    gate_up.push_back(e.up);
  }
  gate_up.push_back(f.ffn_gate_shexp);
  gate_up.push_back(f.ffn_up_shexp);
  const std::optional<std::vector<float>> gu = cpu_mat_vec_batch(gate_up, x);
  if (!gu || gu->size() != 2 * k * n_ff + 2 * Fs) return std::nullopt;
  std::vector<float> shared_act(Fs);
  const std::span<const float> shared_gu = std::span<const float>(*gu).subspan(2 * k * n_ff, 2 * Fs);
  swiglu_clamped_each(shared_gu.first(Fs), shared_gu.subspan(Fs), shared_limit, shared_act);
  std::vector<std::vector<float>> acts(k, std::vector<float>(n_ff));
  for (std::size_t i = 0; i < k; ++i) {
    const std::span<const float> g = std::span<const float>(*gu).subspan(i * 2 * n_ff, 2 * n_ff);
    swiglu_clamped_each(g.first(n_ff), g.subspan(n_ff), limit, acts[i]);
  }
  std::vector<Mat> downs;
  downs.reserve(k + 1);
  for (const ExpertSlices& e : cpu) downs.push_back(e.down);
  downs.push_back(shared_down);
  std::vector<std::span<const float>> inputs(acts.begin(), acts.end());
  inputs.push_back(shared_act);
  const std::optional<std::vector<float>> d = cpu_mat_vec_multi(downs, inputs);
  if (!d || d->size() != (k + 1) * n_out) return std::nullopt;
  HostExperts out{std::vector<float>(n_out, 0.0f),
                  std::vector<float>(d->end() - static_cast<std::ptrdiff_t>(n_out), d->end())};
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < n_out; ++j) {
      const float p = weights[i] * (*d)[i * n_out + j];
      out.routed[j] = p + out.routed[j];
    }
  return out;
}

// The small-run path: the chosen experts split between the device (all of
// the run's tokens in one call) and the CPU, the shared expert fused into
// the device call when the clamps agree, else added after the routed sum.
std::vector<float> moe_small(Gigachat4Model& m, std::uint64_t l, const Gigachat4Moe& f, std::span<const float> rows,
                             std::uint64_t n) {
  const Gigachat4Hparams& h = m.hparams;
  const std::uint64_t E = h.n_embd, X = h.n_expert, n_out = f.ffn_down_exps.rows / X;
  const float L_exp = clamp_of(h.swiglu_clamp_exp, h, l), L_sh = clamp_of(h.swiglu_clamp_shexp, h, l);
  const bool fuse_shared = !m.trace && !m.switches.dump && hybrid_gpu_status().has_value() && L_sh == L_exp;
  // Without a device context one token's shared gate and up products wait
  // for the routed experts' gate and up pass and join it: the router runs
  // alone first.
  const bool host_token = n == 1 && !hybrid_gpu_status();
  std::vector<Mat> mats{f.ffn_gate_inp};
  if (!fuse_shared && !host_token) {
    mats.push_back(f.ffn_gate_shexp);
    mats.push_back(f.ffn_up_shexp);
  }
  std::vector<std::vector<float>> proj = gigachat4_project_multi(mats, rows, n);
  if (n == 1) dump(m, "ffn_moe_logits", static_cast<std::int64_t>(l), proj[0]);
  std::vector<std::vector<RoutedExpert>> routes(n);
  for (std::uint64_t t = 0; t < n; ++t)
    routes[t] = glm_route_experts(std::span<const float>(proj[0]).subspan(t * X, X), f.exp_probs_b, h.n_expert_used,
                                  h.expert_weights_norm, h.expert_weights_scale);
  std::vector<std::uint64_t> experts;
  for (const auto& list : routes)
    for (const RoutedExpert& r : list)
      if (std::find(experts.begin(), experts.end(), r.expert) == experts.end()) experts.push_back(r.expert);

  // Placement: an expert with any slice off the device is a candidate for
  // the CPU, which takes round(share x m) of them in first-seen order.
  const ExpertShare share = expert_share(m.expert_split, m.cpu_share[0]);
  const bool evict = share.value == 0.0f;
  std::vector<ExpertSlices> dev, cpu;
  std::uint64_t cold = 0;
  std::vector<ExpertSlices> placed;
  for (std::uint64_t e : experts) {
    ExpertSlices x{e, cache_expert_slice(f.ffn_gate_exps, e, X, evict, f.ffn_gate_exps, 0),
                   cache_expert_slice(f.ffn_up_exps, e, X, evict, f.ffn_gate_exps, 0),
                   cache_expert_slice(f.ffn_down_exps, e, X, evict, f.ffn_gate_exps, 0)};
    if (!x.gate.handle || !x.up.handle || !x.down.handle) ++cold;
    placed.push_back(std::move(x));
  }
  std::uint64_t c = cpu_expert_quota(share.value, cold);
  for (ExpertSlices& x : placed) {
    if ((x.gate.handle && x.up.handle && x.down.handle) || c == 0) {
      dev.push_back(std::move(x));
      continue;
    }
    cpu.push_back({x.expert, expert_host_view(f.ffn_gate_exps, x.expert, X), expert_host_view(f.ffn_up_exps, x.expert, X),
                   expert_host_view(f.ffn_down_exps, x.expert, X)});
    --c;
  }

  std::vector<float> dev_out, cpu_out;
  float t_dev = 0, t_cpu = 0;
  // With nothing for the device side the CPU side runs alone on the caller,
  // without a fork for an empty branch.
  const bool dev_side = !dev.empty() || fuse_shared;
  const auto run_both = [&](auto&& a, auto&& b) {
    if (dev_side) {
      join(a, b);
      return;
    }
    dev_out.assign(n * n_out, 0.0f);
    b();
  };
  // Without a device context one token's host experts and the shared
  // expert share their passes; where they cannot, the shared gate and up
  // products come as the projections would have given them.
  std::optional<HostExperts> joint;
  if (host_token && !dev_side && !cpu.empty()) joint = host_experts_and_shared(cpu, routes[0], f, rows.first(E), L_exp, L_sh, n_out);
  if (host_token && !joint) {
    const std::vector<Mat> shared{f.ffn_gate_shexp, f.ffn_up_shexp};
    for (std::vector<float>& v : gigachat4_project_multi(shared, rows, n)) proj.push_back(std::move(v));
  }
  run_both(
      [&] {
        const Clock::time_point t0 = Clock::now();
        const bool ctx = hybrid_gpu_context() != nullptr;
        std::vector<ExpertTask> tasks;
        for (const ExpertSlices& x : dev) {
          const auto again = [&](const Mat& slice, const Mat& stacked) {
            return slice.handle ? slice
                                : streamed_if_cold(cache_expert_slice(stacked, x.expert, X, true, f.ffn_gate_exps, 0), ctx);
          };
          tasks.push_back({again(x.gate, f.ffn_gate_exps), again(x.up, f.ffn_up_exps), again(x.down, f.ffn_down_exps),
                           x.expert});
        }
        if (fuse_shared) tasks.push_back({f.ffn_gate_shexp, f.ffn_up_shexp, f.ffn_down_shexp, std::nullopt});
        std::optional<std::vector<float>> blocks;
        if (!tasks.empty() && !switch_present("TORVEX_KOL_NOCHUNK")) {
          std::vector<Mat> gs, us, ds;
          for (const ExpertTask& task : tasks) {
            gs.push_back(task.gate);
            us.push_back(task.up);
            ds.push_back(task.down);
          }
          blocks = gpu_ffn_swiglu_clamp(gs, us, ds, rows.first(n * E), n, L_exp);
          if (blocks && blocks->size() != tasks.size() * n * n_out) blocks.reset();
        }
        if (blocks) {
          dev_out.assign(n * n_out, 0.0f);
          for (std::size_t i = 0; i < tasks.size(); ++i)
            for (std::uint64_t t = 0; t < n; ++t) {
              const std::optional<float> w = tasks[i].expert ? weight_of(routes[t], *tasks[i].expert) : 1.0f;
              if (!w) continue;
              const float* y = blocks->data() + (i * n + t) * n_out;
              for (std::uint64_t j = 0; j < n_out; ++j) {
                const float p = *w * y[j];
                dev_out[t * n_out + j] += p;
              }
            }
        } else {
          dev_out = cpu_experts_per_token(tasks, rows, routes, L_exp, E, n_out);
        }
        t_dev = seconds_f32(t0);
      },
      [&] {
        const Clock::time_point t0 = Clock::now();
        if (joint) {
          cpu_out = joint->routed;
        } else if (n == 1) {
          std::vector<ExpertTask> tasks;
          for (const ExpertSlices& x : cpu) tasks.push_back({x.gate, x.up, x.down, x.expert});
          cpu_out = cpu_experts_per_token(tasks, rows, routes, L_exp, E, n_out);
        } else {
          cpu_out.assign(n * n_out, 0.0f);
          for (const ExpertSlices& x : cpu) {
            std::vector<std::uint64_t> tokens;
            std::vector<float> weights, gathered;
            for (std::uint64_t t = 0; t < n; ++t)
              if (const auto w = weight_of(routes[t], x.expert)) {
                tokens.push_back(t);
                weights.push_back(*w);
                gathered.insert(gathered.end(), rows.begin() + t * E, rows.begin() + (t + 1) * E);
              }
            if (tokens.empty()) continue;
            const std::vector<float> y = gigachat4_swiglu_ffn(x.gate, x.up, x.down, gathered, tokens.size(), L_exp);
            for (std::size_t j = 0; j < tokens.size() && (j + 1) * n_out <= y.size(); ++j)
              for (std::uint64_t i = 0; i < n_out; ++i) {
                const float p = weights[j] * y[j * n_out + i];
                cpu_out[tokens[j] * n_out + i] += p;
              }
          }
        }
        t_cpu = seconds_f32(t0);
      });
  std::vector<float> out(std::min(dev_out.size(), cpu_out.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = dev_out[i] + cpu_out[i];
  adapt(m, 0, share, cold, t_dev, t_cpu);

  if (!fuse_shared) {
    if (n == 1) dump(m, "ffn_moe_out", static_cast<std::int64_t>(l), out);
    const std::uint64_t Fs = f.ffn_gate_shexp.rows;
    for (std::uint64_t t = 0; t < n; ++t) {
      std::vector<float> s(f.ffn_down_shexp.rows);
      if (joint) {
        s = joint->shared;
      } else {
        std::vector<float> act(Fs);
        swiglu_clamped_each(std::span<const float>(proj[1]).subspan(t * Fs, Fs),
                            std::span<const float>(proj[2]).subspan(t * Fs, Fs), L_sh, act);
        mat_vec(f.ffn_down_shexp, act, s);
      }
      if (n == 1) dump(m, "ffn_shared", static_cast<std::int64_t>(l), s);
      for (std::uint64_t i = 0; i < n_out && i < s.size() && t * n_out + i < out.size(); ++i) out[t * n_out + i] += s[i];
    }
  }
  return out;
}

// The batched path: tokens grouped by expert, each expert once over its
// tokens' rows, the cold experts with the fewest tokens on the CPU, the
// others (and the shared expert when the clamps agree) in one device call;
// the outputs combined per token in rank order onto the shared rows.
std::vector<float> moe_batched(Gigachat4Model& m, std::uint64_t l, const Gigachat4Moe& f,
                               std::span<const float> rows, std::uint64_t n) {
  const Gigachat4Hparams& h = m.hparams;
  const std::uint64_t E = h.n_embd, X = h.n_expert, n_out = f.ffn_down_exps.rows / X;
  const float L_exp = clamp_of(h.swiglu_clamp_exp, h, l), L_sh = clamp_of(h.swiglu_clamp_shexp, h, l);
  const std::vector<float> logits = mul_rows(f.ffn_gate_inp, rows, n);
  const std::vector<std::vector<RoutedExpert>> routes = route_tokens(h, f, logits, n);
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> token_map;
  for (std::uint64_t t = 0; t < n; ++t)
    for (std::uint64_t r = 0; r < routes[t].size(); ++r) token_map[routes[t][r].expert].push_back({t, r});
  std::vector<std::uint64_t> experts;
  for (const auto& [e, list] : token_map) experts.push_back(e);
  if (!switch_present("TORVEX_DS_NOPREFETCH"))
    prefetch_weights_par(experts, f.ffn_gate_exps, f.ffn_up_exps, f.ffn_down_exps, X);

  const std::size_t entry = l + 1;
  const ExpertShare share = expert_share(m.expert_split, m.cpu_share[entry]);
  std::vector<Mat> gates;
  std::vector<std::uint64_t> cold;
  for (std::uint64_t e : experts) {
    gates.push_back(cache_expert_slice(f.ffn_gate_exps, e, X, false, f.ffn_gate_exps, 0));
    if (!gates.back().handle) cold.push_back(e);
  }
  std::stable_sort(cold.begin(), cold.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return token_map.at(a).size() < token_map.at(b).size(); });
  const std::uint64_t c = std::min<std::uint64_t>(cpu_expert_quota(share.value, cold.size()), cold.size());
  const std::vector<std::uint64_t> on_cpu(cold.begin(), cold.begin() + static_cast<std::ptrdiff_t>(c));
  const bool ctx = hybrid_gpu_context() != nullptr;
  std::vector<ExpertSlices> dev, cpu;
  for (std::size_t i = 0; i < experts.size(); ++i) {
    const std::uint64_t e = experts[i];
    if (std::find(on_cpu.begin(), on_cpu.end(), e) != on_cpu.end()) {
      cpu.push_back({e, expert_host_view(f.ffn_gate_exps, e, X), expert_host_view(f.ffn_up_exps, e, X), expert_host_view(f.ffn_down_exps, e, X)});
      continue;
    }
    dev.push_back({e, streamed_if_cold(gates[i], ctx),
                   streamed_if_cold(cache_expert_slice(f.ffn_up_exps, e, X, false, f.ffn_gate_exps, 0), ctx),
                   streamed_if_cold(cache_expert_slice(f.ffn_down_exps, e, X, false, f.ffn_gate_exps, 0), ctx)});
  }
  const auto gather = [&](std::uint64_t e) {
    std::vector<float> g;
    for (const auto& [t, r] : token_map.at(e)) g.insert(g.end(), rows.begin() + t * E, rows.begin() + (t + 1) * E);
    return g;
  };

  std::vector<std::vector<float>> dev_outs(dev.size()), cpu_outs(cpu.size());
  std::optional<std::vector<float>> fused;
  bool shared_fused = false;
  float t_dev = 0, t_cpu = 0;
  join(
      [&] {
        const Clock::time_point t0 = Clock::now();
        if (!switch_present("TORVEX_KOL_NOCHUNK")) {
          const bool with_shared = L_exp == L_sh;
          std::vector<Mat> gs, us, ds;
          std::vector<std::vector<TokenRoute>> groups;
          for (const ExpertSlices& x : dev) {
            gs.push_back(x.gate);
            us.push_back(x.up);
            ds.push_back(x.down);
            auto& g = groups.emplace_back();
            for (const auto& [t, r] : token_map.at(x.expert)) g.push_back({t, r, routes[t][r].weight});
          }
          if (with_shared) {
            gs.push_back(f.ffn_gate_shexp);
            us.push_back(f.ffn_up_shexp);
            ds.push_back(f.ffn_down_shexp);
            auto& g = groups.emplace_back();
            for (std::uint64_t t = 0; t < n; ++t) g.push_back({t, h.n_expert_used, 1.0f});
          }
          if (!gs.empty()) {
            const std::vector<std::span<const TokenRoute>> spans(groups.begin(), groups.end());
            fused = gpu_moe_experts(gs, us, ds, spans, rows.first(n * E), h.n_expert_used + 1, L_exp);
            if (fused && fused->size() != n * n_out) fused.reset();
            shared_fused = fused.has_value() && with_shared;
          }
        }
        if (!fused)
          for (std::size_t i = 0; i < dev.size(); ++i)
            dev_outs[i] = gigachat4_swiglu_ffn(dev[i].gate, dev[i].up, dev[i].down, gather(dev[i].expert),
                                               token_map.at(dev[i].expert).size(), L_exp);
        t_dev = seconds_f32(t0);
      },
      [&] {
        const Clock::time_point t0 = Clock::now();
        parallel_for(cpu.size(), 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i)
            cpu_outs[i] = gigachat4_swiglu_ffn(cpu[i].gate, cpu[i].up, cpu[i].down, gather(cpu[i].expert),
                                               token_map.at(cpu[i].expert).size(), L_exp);
        });
        t_cpu = seconds_f32(t0);
      });
  adapt(m, entry, share, cold.size(), t_dev, t_cpu);

  // Slot (t, r) points at the output row of token t's rank-r expert.
  std::vector<std::vector<const float*>> slots(n);
  for (std::uint64_t t = 0; t < n; ++t) slots[t].assign(routes[t].size(), nullptr);
  const auto scatter = [&](const std::vector<ExpertSlices>& list, const std::vector<std::vector<float>>& outs) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& pairs = token_map.at(list[i].expert);
      for (std::size_t j = 0; j < pairs.size() && (j + 1) * n_out <= outs[i].size(); ++j)
        slots[pairs[j].first][pairs[j].second] = outs[i].data() + j * n_out;
    }
  };
  scatter(dev, dev_outs);
  scatter(cpu, cpu_outs);
  std::vector<float> out = shared_fused
                               ? std::vector<float>(n * n_out, 0.0f)
                               : gigachat4_swiglu_ffn(f.ffn_gate_shexp, f.ffn_up_shexp, f.ffn_down_shexp, rows, n, L_sh);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      std::vector<float> acc(n_out, 0.0f);
      for (std::size_t r = 0; r < routes[t].size(); ++r) {
        if (slots[t][r] == nullptr) continue;
        const float w = routes[t][r].weight;
        for (std::uint64_t j = 0; j < n_out; ++j) {
          const float p = w * slots[t][r][j];
          acc[j] += p;
        }
      }
      if (fused)
        for (std::uint64_t j = 0; j < n_out; ++j) acc[j] += (*fused)[t * n_out + j];
      for (std::uint64_t j = 0; j < n_out; ++j) out[t * n_out + j] += acc[j];
    }
  });
  return out;
}

}  // namespace

std::vector<float> gigachat4_moe_ffn(Gigachat4Model& m, std::uint64_t l, std::span<const float> rows,
                                     std::uint64_t n) {
  const auto* f = std::get_if<Gigachat4Moe>(&m.layers[l].ffn);
  if (f == nullptr) invariant_broken(fmt::format("layer {}: experts on a dense layer", l));
  const bool small = n == 1 || (n <= 4 && m.mtp.has_value());
  return small ? moe_small(m, l, *f, rows, n) : moe_batched(m, l, *f, rows, n);
}

// ---- layer and driver ------------------------------------------------------------

Gigachat4LayerTimes gigachat4_forward_layer(Gigachat4Model& m, std::uint64_t l, std::span<float> hidden,
                                            std::uint64_t n, std::uint64_t p) {
  if (l >= m.layers.size()) invariant_broken(fmt::format("layer {} of {}", l, m.layers.size()));
  const Gigachat4Hparams& h = m.hparams;
  const Gigachat4Layer& L = m.layers[l];
  const std::uint64_t E = h.n_embd;
  const auto li = static_cast<std::int64_t>(l);
  Gigachat4LayerTimes times;
  // The normalised rows of the hidden states, in the model's scratch (the
  // mixer's input, then the feed-forward block's).
  const auto norm_rows = [&](const Gigachat4Norm& norm, std::span<const float> in, std::uint64_t count) {
    const std::span<float> out = scratch_span(m.scratch.normed, count * E);
    parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) gigachat4_rms_norm_into(norm, in.subspan(t * E, E), h.rms_eps, out.subspan(t * E, E));
    });
    return std::span<const float>(out);
  };
  // Each row of the block's output normalised and added to its hidden row.
  const auto add_normed = [&](const Gigachat4Norm& norm, const std::vector<float>& delta) {
    const std::uint64_t rows = std::min<std::uint64_t>(n, delta.size() / E);
    parallel_for(rows, 1, [&](std::size_t b, std::size_t e) {
      std::vector<float> y(E);
      for (std::size_t t = b; t < e; ++t) {
        gigachat4_rms_norm_into(norm, std::span<const float>(delta).subspan(t * E, E), h.rms_eps, y);
        float* row = hidden.data() + t * E;
        for (std::uint64_t i = 0; i < E; ++i) row[i] += y[i];
      }
    });
  };
  const bool dumps = n == 1;

  const Clock::time_point t0 = Clock::now();
  const std::span<const float> a = norm_rows(L.attn_norm, hidden, n);
  if (dumps) dump(m, "attn_norm", li, a.first(E));
  std::vector<float> mixed;
  if (std::holds_alternative<Gigachat4Attention>(L.mixer)) {
    const Clock::time_point ta = Clock::now();
    mixed = gigachat4_attention(m, l, a, n, p);
    times.mla = seconds_since(ta);
  } else {
    mixed = gigachat4_deltanet(m, l, a, n);
  }
  if (dumps) dump(m, "attn_out", li, mixed);
  // A token's router rows are read on the caller right after the two norms:
  // their fetch starts before them.
  if (const auto* f = std::get_if<Gigachat4Moe>(&L.ffn); f != nullptr && n == 1 && !f->ffn_gate_inp.handle)
    prefetch_bytes(f->ffn_gate_inp.data, f->ffn_gate_inp.len);
  add_normed(L.post_attention_norm, mixed);
  if (dumps) dump(m, "attn_residual", li, hidden.first(E));
  times.mixer = seconds_since(t0);

  const Clock::time_point t1 = Clock::now();
  const std::span<const float> b = norm_rows(L.ffn_norm, hidden, n);
  if (dumps) dump(m, "ffn_norm", li, b.first(E));
  std::vector<float> o;
  if (const auto* d = std::get_if<Gigachat4Dense>(&L.ffn)) {
    const float c = clamp_of(h.swiglu_clamp_shexp, h, l);
    if (n == 1) {
      const std::vector<Mat> gu{d->ffn_gate, d->ffn_up};
      const std::vector<float> both = mat_vec_multi(gu, b, 0);
      const std::uint64_t R = d->ffn_gate.rows;
      std::vector<float> x(R);
      swiglu_clamped_each(std::span<const float>(both).first(R), std::span<const float>(both).subspan(R, R), c, x);
      o.assign(d->ffn_down.rows, 0.0f);
      mat_vec(d->ffn_down, x, o);
    } else {
      o = gigachat4_swiglu_ffn(d->ffn_gate, d->ffn_up, d->ffn_down, b, n, c);
    }
  } else {
    o = gigachat4_moe_ffn(m, l, b, n);
  }
  if (dumps) dump(m, "ffn_out", li, o);
  add_normed(L.post_ffw_norm, o);
  if (dumps) dump(m, "l_out", li, hidden.first(E));
  times.ffn = seconds_since(t1);
  return times;
}

namespace {

// The run's hidden states after the main layers; a one-token run in one
// region of phases when `region` and the region fits.
std::vector<float> forward_layers(Gigachat4Model& m, std::span<const std::uint32_t> ids, bool region) {
  const Clock::time_point started = Clock::now();
  const Gigachat4Hparams& h = m.hparams;
  const std::uint64_t E = h.n_embd, n = ids.size(), p = m.tokens.size();
  m.switches = read_family_switches("TORVEX_DS");
  m.tokens.insert(m.tokens.end(), ids.begin(), ids.end());
  std::vector<float> hidden(n * E);
  const std::uint64_t b = row_bytes(m.token_embd.quant, E);
  for (std::uint64_t t = 0; t < n; ++t) {
    if (ids[t] >= m.token_embd.rows) invariant_broken(fmt::format("token {} past the vocabulary", ids[t]));
    dequantize_row(m.token_embd.quant, std::span(m.token_embd.data + ids[t] * b, b),
                   std::span<float>(hidden).subspan(t * E, E));
  }
  double mixer = 0, mla = 0, ffn = 0;
  const bool in_region = region && n == 1 && gigachat4_region_fits(m);
  if (in_region) gigachat4_region_layers(m, hidden);
  for (std::uint64_t l = 0; l < h.n_layers && !in_region; ++l) {
    const Gigachat4LayerTimes t = gigachat4_forward_layer(m, l, hidden, n, p);
    mixer += t.mixer;
    mla += t.mla;
    ffn += t.ffn;
  }
  if (m.switches.prof) {
    float share = m.cpu_share[0];
    if (n != 1 && m.cpu_share.size() > 1) {
      float sum = 0.0f;
      for (std::size_t i = 1; i < m.cpu_share.size(); ++i) sum += m.cpu_share[i];
      share = sum / static_cast<float>(m.cpu_share.size() - 1);
    }
    std::fprintf(stderr, "%s",
                 fmt::format("PROF {} at {}: {:.0f} ms (attn {:.0f} of it mla {:.0f}, ffn {:.0f}), expert cache hit {} "
                             "miss {}, cpu share {:.2f} (prefill: mean of the layers)\n",
                             n, p, seconds_since(started) * 1000.0, mixer * 1000.0, mla * 1000.0, ffn * 1000.0,
                             slice_hits.exchange(0), slice_misses.exchange(0), share)
                     .c_str());
  }
  return hidden;
}

}  // namespace

std::vector<float> gigachat4_forward_layers(Gigachat4Model& m, std::span<const std::uint32_t> ids) {
  return forward_layers(m, ids, true);
}

std::vector<float> gigachat4_output_logits(const Gigachat4Model& m, std::span<const float> normed) {
  dump(m, "result_norm", -1, normed);
  std::vector<float> logits(m.output.rows);
  mat_vec(m.output, normed, logits);
  const float c = m.hparams.final_logit_softcapping;
  if (c > 0.0f)
    for (float& v : logits) v = c * std::tanh(v / c);
  dump(m, "result_output", -1, logits);
  return logits;
}

std::vector<float> gigachat4_mtp_head(Gigachat4Model& m, std::span<const std::vector<float>> hidden,
                                      std::span<const std::uint32_t> ids, bool want_logits) {
  if (!m.mtp) return {};
  if (hidden.size() != ids.size() || ids.empty())
    invariant_broken(fmt::format("prediction block: {} hidden vectors for {} tokens", hidden.size(), ids.size()));
  Gigachat4MtpHead& head = *m.mtp;
  const Gigachat4Hparams& h = m.hparams;
  const std::uint64_t E = h.n_embd, k = ids.size();
  std::vector<float> inputs(k * 2 * E);
  const std::uint64_t b = row_bytes(head.embed_tokens.quant, head.embed_tokens.cols);
  parallel_for(k, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      std::vector<float> e(E);
      dequantize_row(head.embed_tokens.quant, std::span(head.embed_tokens.data + ids[i] * b, b), e);
      const std::vector<float> a = gigachat4_rms_norm(head.enorm, e, h.rms_eps);
      const std::vector<float> c = gigachat4_rms_norm(head.hnorm, hidden[i], h.rms_eps);
      std::copy(a.begin(), a.end(), inputs.begin() + static_cast<std::ptrdiff_t>(i * 2 * E));
      std::copy(c.begin(), c.end(), inputs.begin() + static_cast<std::ptrdiff_t>(i * 2 * E + E));
    }
  });
  std::vector<float> x = mul_rows(head.eh_proj, inputs, k);
  gigachat4_forward_layer(m, h.n_layers, x, k, head.base_pos);
  head.base_pos += k;
  if (!want_logits) return {};
  const std::vector<float> y = gigachat4_rms_norm(head.shared_head_norm, std::span<const float>(x).last(E), h.rms_eps);
  std::vector<float> logits(head.shared_head_head.rows);
  mat_vec(head.shared_head_head, y, logits);
  return logits;
}

namespace {

std::vector<float> forward_step(Gigachat4Model& m, std::span<const std::uint32_t> ids, bool want_logits,
                                bool region) {
  const std::uint64_t E = m.hparams.n_embd, n = ids.size();
  const float eps = m.hparams.rms_eps;
  const std::vector<float> hidden = forward_layers(m, ids, region);
  if (!m.mtp) {
    if (!want_logits) return {};
    const std::vector<float> y = gigachat4_rms_norm(m.output_norm, std::span<const float>(hidden).last(E), eps);
    return gigachat4_output_logits(m, y);
  }
  std::vector<std::vector<float>> normed(n);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      normed[t] = gigachat4_rms_norm(m.output_norm, std::span<const float>(hidden).subspan(t * E, E), eps);
  });
  std::vector<float> logits;
  if (want_logits) logits = gigachat4_output_logits(m, normed.back());
  Gigachat4MtpHead& head = *m.mtp;
  for (auto& v : normed) head.hidden_history.push_back(std::move(v));
  if (head.hidden_history.size() >= 4) {
    const std::size_t k = head.hidden_history.size() - 1;
    const std::vector<std::uint32_t> pair_ids(m.tokens.begin() + static_cast<std::ptrdiff_t>(head.base_pos),
                                              m.tokens.end());
    if (pair_ids.size() != k)
      invariant_broken(fmt::format("prediction history: {} vectors for {} tokens", k, pair_ids.size()));
    gigachat4_mtp_head(m, std::span(head.hidden_history).first(k), pair_ids, false);
    std::vector<float> last = std::move(m.mtp->hidden_history.back());
    m.mtp->hidden_history.clear();
    m.mtp->hidden_history.push_back(std::move(last));
  }
  return logits;
}

}  // namespace

std::vector<float> gigachat4_forward_step(Gigachat4Model& m, std::span<const std::uint32_t> ids, bool want_logits) {
  return forward_step(m, ids, want_logits, true);
}

std::vector<float> gigachat4_forward_step_passes(Gigachat4Model& m, std::span<const std::uint32_t> ids,
                                                 bool want_logits) {
  return forward_step(m, ids, want_logits, false);
}

std::uint32_t gigachat4_mtp_draft(Gigachat4Model& m, std::uint32_t d) {
  if (!m.mtp) invariant_broken("drafting without a prediction block");
  std::vector<std::vector<float>> taken = std::move(m.mtp->hidden_history);
  m.mtp->hidden_history.clear();
  std::vector<std::uint32_t> ids(m.tokens.begin() + static_cast<std::ptrdiff_t>(m.mtp->base_pos), m.tokens.end());
  ids.push_back(d);
  const std::vector<float> logits = gigachat4_mtp_head(m, taken, ids, true);
  m.mtp->base_pos = m.tokens.size() + 1;
  return static_cast<std::uint32_t>(host_argmax(logits));
}

std::vector<float> gigachat4_mtp_fallback(Gigachat4Model& m, std::uint64_t n) {
  log_line("warning: zodudozu4: an MTP draft could not be rolled back; decoding without MTP");
  const std::vector<std::uint32_t> ids(m.tokens.begin(), m.tokens.begin() + static_cast<std::ptrdiff_t>(n));
  m.mtp.reset();
  gigachat4_reset_state(m);
  return gigachat4_forward(m, ids);
}

Gigachat4Verified gigachat4_mtp_verify_step(Gigachat4Model& m, std::uint32_t d, std::uint32_t f) {
  const Gigachat4Hparams& h = m.hparams;
  const std::uint64_t g = m.tokens.size(), E = h.n_embd;
  const std::uint32_t pair[2] = {d, f};
  const std::vector<float> hidden = gigachat4_forward_layers(m, pair);
  // A recurrent state on the host cannot give back the draft's position.
  for (std::uint64_t l = 0; l < h.n_layers; ++l)
    if (h.recurrent[l] && !m.states[l].on_device) return {false, gigachat4_mtp_fallback(m, g + 1)};
  std::vector<float> n0, n1;
  join([&] { n0 = gigachat4_rms_norm(m.output_norm, std::span<const float>(hidden).first(E), h.rms_eps); },
       [&] { n1 = gigachat4_rms_norm(m.output_norm, std::span<const float>(hidden).subspan(E, E), h.rms_eps); });
  std::vector<float> logits0 = gigachat4_output_logits(m, n0);
  m.mtp_drafted += 1;
  if (host_argmax(logits0) == f) {
    m.mtp_accepted += 1;
    std::vector<float> logits1 = gigachat4_output_logits(m, n1);
    m.mtp->hidden_history.push_back(std::move(n0));
    m.mtp->hidden_history.push_back(std::move(n1));
    return {true, std::move(logits1)};
  }
  m.tokens.resize(g + 1);
  const std::uint64_t W = h.kv_lora_rank + h.n_rot, Di = h.indexer_head_dim;
  bool restored = true;
  for (std::uint64_t l = 0; l < h.n_layers; ++l) {
    Gigachat4LayerState& st = m.states[l];
    if (h.recurrent[l]) {
      // The device kept the state after d beside the live one.
      restored = commit_device_state(gigachat4_state_key(st), st.conv_window.size() + st.ssm_state.size()) && restored;
      continue;
    }
    if (st.latent_cache.size() > (g + 1) * W) st.latent_cache.resize((g + 1) * W);
    if (st.indexer_keys.size() > (g + 1) * Di) st.indexer_keys.resize((g + 1) * Di);
  }
  if (!restored) return {false, gigachat4_mtp_fallback(m, g + 1)};
  m.mtp->hidden_history.push_back(std::move(n0));
  return {false, std::move(logits0)};
}

bool gigachat4_mtp_gate(const Gigachat4Model& m) {
  if (!m.mtp) return false;
  for (std::uint64_t l = 0; l < m.hparams.n_layers; ++l) {
    const auto* d = std::get_if<Gigachat4DeltaNet>(&m.layers[l].mixer);
    if (d == nullptr) continue;
    for (const Mat* x : {&d->attn_qkv, &d->attn_gate, &d->ssm_alpha, &d->ssm_beta, &d->ssm_out})
      if (!x->handle || *x->handle > 0xFFFFFFu) return false;
  }
  return true;
}

std::vector<float> gigachat4_forward(Gigachat4Model& m, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return {};
  const std::size_t chunk = chunk_count_overrides(read_family_switches("TORVEX_DS"), m.trace, 1024);
  const std::size_t head = ids.size() - 1;
  for (std::size_t at = 0; at < head; at += chunk) {
    const std::size_t len = std::min(chunk, head - at);
    gigachat4_forward_step(m, ids.subspan(at, len), false);
    add_prefill_progress(len);
  }
  return gigachat4_forward_step(m, ids.subspan(head, 1), true);
}

}  // namespace torvex
