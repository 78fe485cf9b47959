#include "families/deepseek/forward.hpp"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/dot8.hpp"
#include "base/expf.hpp"
#include "base/half.hpp"
#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/routing.hpp"
#include "family_ops/switches.hpp"
#include "mat/context.hpp"
#include "mat/experts.hpp"
#include "mat/mla.hpp"
#include "mat/products.hpp"
#include "mat/routines.hpp"
#include "cpu_moe/q8k.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point t) {
  const auto d = Clock::now() - t;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}


// x / sqrt(eps + mean of the squares) (sum in index order from -0.0), times
// the weight over its length.
std::vector<float> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  float s = -0.0f;
  for (float v : x) s += v * v;
  const float inv = 1.0f / std::sqrt(eps + s / static_cast<float>(x.size()));
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = i < w.size() ? x[i] * inv * w[i] : x[i] * inv;
  return out;
}

// f(t) for every token of a step: a chunk's tokens on the pool (each token
// its own values, so the split leaves every bit), one token on the caller.
template <class F>
void each_token(std::size_t n, F&& f) {
  if (n == 1) {
    f(0);
    return;
  }
  parallel_for(n, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) f(t);
  });
}

Result<void> dump_if(const DeepseekModel& m, bool single, std::string_view name, std::int32_t layer,
                     std::span<const float> values) {
  if (!single) return {};
  return deepseek_dump_tensor(m, name, layer, values);
}

// ---- attention -----------------------------------------------------------

// Token t's slice of width w in a projection vector.
std::span<const float> slice_of(const std::vector<float>& v, std::size_t t, std::size_t w) {
  if ((t + 1) * w > v.size())
    invariant_broken(fmt::format("deepseek41 attention: projection of {} values for slice {} of {}", v.size(), t, w));
  return std::span(v).subspan(t * w, w);
}

// The rows the query at position X of layer l sees: its window of raw
// rows, then the compressed rows its source layer has pooled by then.
std::vector<const std::vector<float>*> visible_rows(const DeepseekModel& m, std::size_t l, std::uint64_t X) {
  const DeepseekHparams& hp = m.hparams;
  const DeepseekLayerKv& kv = m.layer_kv[l];
  const std::uint64_t R = hp.compress_codes[l];
  const std::size_t src = static_cast<std::size_t>(std::max<std::int32_t>(0, hp.kv_src[l]));
  std::vector<const std::vector<float>*> rows;
  if (X >= kv.raw.size()) invariant_broken("deepseek41 attention: a query without its own row");
  const std::uint64_t Z = X + 1 < hp.window ? 0 : X + 1 - hp.window;
  for (std::uint64_t k = Z; k <= X && hp.window > 0; ++k) rows.push_back(&kv.raw[k]);
  const auto& comp = m.layer_kv[src].compressed;
  const std::uint64_t I = R == 0 ? 0 : std::min<std::uint64_t>((X + 1) / R, comp.size());
  for (std::uint64_t c = 0; c < I; ++c) rows.push_back(&comp[c]);
  return rows;
}

// out[h d + c] = sum over rows j in order of w[j rs + h hs] rows[j][c],
// from +0, for G heads and columns c0 <= c < c1 (c0 a multiple of 8): eight
// values of every head in registers.
template <std::size_t G>
void weighted_rows_block(std::span<const float* const> rows, const float* w, std::size_t rs, std::size_t hs,
                         std::size_t d, std::size_t c0, std::size_t c1, float* out) {
  std::size_t c = c0;
  for (; c + 8 <= c1; c += 8) {
    __m256 acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const __m256 r = _mm256_loadu_ps(rows[j] + c);
      const float* wj = w + j * rs;
      for (std::size_t g = 0; g < G; ++g)
        acc[g] = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(wj[g * hs]), r), acc[g]);
    }
    for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + g * d + c, acc[g]);
  }
  for (; c < c1; ++c)
    for (std::size_t g = 0; g < G; ++g) {
      float s = 0.0f;
      for (std::size_t j = 0; j < rows.size(); ++j) s = w[j * rs + g * hs] * rows[j][c] + s;
      out[g * d + c] = s;
    }
}

void weighted_rows_sum(std::span<const float* const> rows, const float* w, std::size_t rs, std::size_t hs,
                       std::size_t heads, std::size_t d, std::size_t c0, std::size_t c1, float* out) {
  switch (heads) {
    case 8: weighted_rows_block<8>(rows, w, rs, hs, d, c0, c1, out); break;
    case 7: weighted_rows_block<7>(rows, w, rs, hs, d, c0, c1, out); break;
    case 6: weighted_rows_block<6>(rows, w, rs, hs, d, c0, c1, out); break;
    case 5: weighted_rows_block<5>(rows, w, rs, hs, d, c0, c1, out); break;
    case 4: weighted_rows_block<4>(rows, w, rs, hs, d, c0, c1, out); break;
    case 3: weighted_rows_block<3>(rows, w, rs, hs, d, c0, c1, out); break;
    case 2: weighted_rows_block<2>(rows, w, rs, hs, d, c0, c1, out); break;
    case 1: weighted_rows_block<1>(rows, w, rs, hs, d, c0, c1, out); break;
    default: break;
  }
}

// out[c] = sum over rows j in order of w[j] rows[j][c], from +0, for one
// head and the columns c0 <= c < d: eight vectors of columns in registers,
// each row's run of 64 columns read once for them.
void weighted_rows_one(std::span<const float* const> rows, const float* w, std::size_t c0, std::size_t d,
                       float* out) {
  std::size_t c = c0;
  for (; c + 64 <= d; c += 64) {
    __m256 acc[8];
    for (std::size_t v = 0; v < 8; ++v) acc[v] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const __m256 wj = _mm256_set1_ps(w[j]);
      const float* r = rows[j] + c;
      for (std::size_t v = 0; v < 8; ++v) acc[v] = _mm256_add_ps(_mm256_mul_ps(wj, _mm256_loadu_ps(r + 8 * v)), acc[v]);
    }
    for (std::size_t v = 0; v < 8; ++v) _mm256_storeu_ps(out + c + 8 * v, acc[v]);
  }
  for (; c + 8 <= d; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t j = 0; j < rows.size(); ++j)
      acc = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(w[j]), _mm256_loadu_ps(rows[j] + c)), acc);
    _mm256_storeu_ps(out + c, acc);
  }
  for (; c < d; ++c) {
    float s = 0.0f;
    for (std::size_t j = 0; j < rows.size(); ++j) s = w[j] * rows[j][c] + s;
    out[c] = s;
  }
}

// The rows of the full head width that start the visible rows, in whole
// groups of eight: those the scores take eight at a time.
std::size_t full_row_groups(std::span<const std::vector<float>* const> rows, std::size_t d) {
  std::size_t k = 0;
  for (; k + 8 <= rows.size(); k += 8) {
    bool full = true;
    for (std::size_t t = 0; t < 8; ++t) full = full && rows[k + t]->size() >= d;
    if (!full) break;
  }
  return k;
}

// e[h K + j] for every head h and the rows kb <= j < ke (kb a multiple of 8):
// the rows below `grouped` eight at a time for all heads, the others one by
// one; each score the plain in-order sum from -0 times the scale.
void head_scores(std::span<const std::vector<float>* const> rows, std::size_t grouped, std::size_t kb,
                 std::size_t ke, const float* q, std::size_t H, std::size_t d, float scale, float* e) {
  const std::size_t K = rows.size();
  float dots[64];
  std::size_t k = kb;
  for (; k + 8 <= std::min(ke, grouped); k += 8) {
    const float* group[8];
    for (std::size_t t = 0; t < 8; ++t) group[t] = rows[k + t]->data();
    for (std::size_t h0 = 0; h0 < H; h0 += 8) {
      const std::size_t hn = std::min<std::size_t>(8, H - h0);
      dot8_sequential_many(group, q + h0 * d, d, hn, d, dots, -0.0f);
      for (std::size_t h = 0; h < hn; ++h)
        for (std::size_t t = 0; t < 8; ++t) e[(h0 + h) * K + k + t] = dots[h * 8 + t] * scale;
    }
  }
  for (std::size_t h = 0; h < H; ++h)
    for (std::size_t j = k; j < ke; ++j) {
      const std::vector<float>& r = *rows[j];
      const float* qh = q + h * d;
      const std::size_t w = std::min(r.size(), d);
      float s = -0.0f;
      for (std::size_t i = 0; i < w; ++i) s += qh[i] * r[i];
      e[h * K + j] = s * scale;
    }
}

// The heads of q side by side: qt[(b d + i) 8 + t] = q[(8 b + t) d + i] for
// each block b of eight heads, zeros past the last head.
void heads_side_by_side(const float* q, std::size_t H, std::size_t d, float* qt) {
  for (std::size_t b = 0; b * 8 < H; ++b) {
    const std::size_t hn = std::min<std::size_t>(8, H - 8 * b);
    float* out = qt + b * d * 8;
    std::size_t i = 0;
    for (; i + 8 <= d; i += 8) {
      __m256 v[8];
      for (std::size_t t = 0; t < 8; ++t) v[t] = t < hn ? _mm256_loadu_ps(q + (8 * b + t) * d + i) : _mm256_setzero_ps();
      transpose8(v);
      for (std::size_t x = 0; x < 8; ++x) _mm256_storeu_ps(out + (i + x) * 8, v[x]);
    }
    for (; i < d; ++i)
      for (std::size_t t = 0; t < 8; ++t) out[i * 8 + t] = t < hn ? q[(8 * b + t) * d + i] : 0.0f;
  }
}

// acc[t] lane x = the in-order sum from -0 of qt[8 i + x] rows[t][i] over the
// d values of N full rows: each row's score for eight heads at once.
template <std::size_t N>
void lane_scores(const float* const* rows, const float* qt, std::size_t d, __m256* acc) {
  __m256 a[N];
  for (std::size_t t = 0; t < N; ++t) a[t] = _mm256_set1_ps(-0.0f);
  for (std::size_t i = 0; i < d; ++i) {
    const __m256 qv = _mm256_loadu_ps(qt + 8 * i);
    for (std::size_t t = 0; t < N; ++t) a[t] = _mm256_add_ps(a[t], _mm256_mul_ps(qv, _mm256_set1_ps(rows[t][i])));
  }
  for (std::size_t t = 0; t < N; ++t) acc[t] = a[t];
}

// head_scores with the heads side by side (qt from heads_side_by_side):
// runs of up to eight full rows, every score the same in-order sum.
void head_scores_lanes(std::span<const std::vector<float>* const> rows, std::size_t kb, std::size_t ke,
                       const float* q, const float* qt, std::size_t H, std::size_t d, float scale, float* e) {
  const std::size_t K = rows.size();
  const __m256 sc = _mm256_set1_ps(scale);
  std::size_t j = kb;
  while (j < ke) {
    const float* run[8] = {};
    std::size_t n = 0;
    while (n < 8 && j + n < ke && rows[j + n]->size() >= d) {
      run[n] = rows[j + n]->data();
      ++n;
    }
    if (n == 0) {
      // A short row: its sums one by one.
      const std::vector<float>& r = *rows[j];
      const std::size_t w = std::min(r.size(), d);
      for (std::size_t h = 0; h < H; ++h) {
        const float* qh = q + h * d;
        float s = -0.0f;
        for (std::size_t i = 0; i < w; ++i) s += qh[i] * r[i];
        e[h * K + j] = s * scale;
      }
      ++j;
      continue;
    }
    for (std::size_t b = 0; b * 8 < H; ++b) {
      __m256 acc[8];
      const float* qb = qt + b * d * 8;
      switch (n) {
        case 8: lane_scores<8>(run, qb, d, acc); break;
        case 7: lane_scores<7>(run, qb, d, acc); break;
        case 6: lane_scores<6>(run, qb, d, acc); break;
        case 5: lane_scores<5>(run, qb, d, acc); break;
        case 4: lane_scores<4>(run, qb, d, acc); break;
        case 3: lane_scores<3>(run, qb, d, acc); break;
        case 2: lane_scores<2>(run, qb, d, acc); break;
        default: lane_scores<1>(run, qb, d, acc); break;
      }
      alignas(32) float v[8][8];
      for (std::size_t t = 0; t < n; ++t) _mm256_store_ps(v[t], _mm256_mul_ps(acc[t], sc));
      const std::size_t hn = std::min<std::size_t>(8, H - 8 * b);
      for (std::size_t h = 0; h < hn; ++h)
        for (std::size_t t = 0; t < n; ++t) e[(8 * b + h) * K + j + t] = v[t][h];
    }
    j += n;
  }
}

// Head h's scores turned into its weights in place: exp(e - M) over
// exp(S - M) plus their sum in order, M the largest of the sink S and the
// scores.
void head_weights(std::span<float> eh, float S) {
  float M = S;
  for (float s : eh)
    if (s > M) M = s;
  float sum = std::exp(S - M);
  expf_shifted(eh, M);
  for (float s : eh) sum += s;
  for (float& s : eh) s = s / sum;
}

}  // namespace

void deepseek_pool_group(std::span<const std::vector<float>> kv, std::span<const std::vector<float>> gate,
                         std::span<float> out) {
  const std::size_t R = gate.size(), d = out.size();
  if (kv.size() != R) invariant_broken(fmt::format("deepseek41 compressor: {} rows for {} gates", kv.size(), R));
  for (std::size_t k = 0; k < R; ++k)
    if (kv[k].size() < d || gate[k].size() < d)
      invariant_broken(fmt::format("deepseek41 compressor: a row of {} and a gate of {} for {} values", kv[k].size(),
                                   gate[k].size(), d));
  // Column c alone: the largest gate (a NaN passed over), the exponentials
  // from it and their sum in order, the weighted rows in order from -0.
  auto column = [&](std::size_t c, float* w) {
    float mx = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < R; ++k)
      if (gate[k][c] > mx) mx = gate[k][c];
    float sum = 0.0f;
    for (std::size_t k = 0; k < R; ++k) {
      w[k] = std::exp(gate[k][c] - mx);
      sum += w[k];
    }
    float acc = -0.0f;
    for (std::size_t k = 0; k < R; ++k) acc += (w[k] / sum) * kv[k][c];
    out[c] = acc;
  };
  // Eight columns a vector, each lane those steps (max_ps(g, mx) keeps mx
  // for a NaN g as the comparison does), where every exponential is inside
  // expf8's range; else those columns one by one.
  std::vector<float> w(8 * std::max<std::size_t>(R, 1));
  std::size_t c = 0;
  for (; c + 8 <= d; c += 8) {
    __m256 mx = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (std::size_t k = 0; k < R; ++k) mx = _mm256_max_ps(_mm256_loadu_ps(gate[k].data() + c), mx);
    bool inside = true;
    for (std::size_t k = 0; k < R && inside; ++k) {
      const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(gate[k].data() + c), mx);
      inside = expf8_inside(x) == 0xFF;
      if (inside) _mm256_storeu_ps(w.data() + 8 * k, expf8(x));
    }
    if (!inside) {
      for (std::size_t t = c; t < c + 8; ++t) column(t, w.data());
      continue;
    }
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t k = 0; k < R; ++k) sum = _mm256_add_ps(sum, _mm256_loadu_ps(w.data() + 8 * k));
    __m256 acc = _mm256_set1_ps(-0.0f);
    for (std::size_t k = 0; k < R; ++k) {
      const __m256 p = _mm256_div_ps(_mm256_loadu_ps(w.data() + 8 * k), sum);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(p, _mm256_loadu_ps(kv[k].data() + c)));
    }
    _mm256_storeu_ps(out.data() + c, acc);
  }
  for (; c < d; ++c) column(c, w.data());
}

// One output row of head h for the query at position X: softmax over the
// visible rows with the sink, then the de-rotation.
void deepseek_attention_row(const DeepseekModel& m, std::size_t l, std::uint64_t X, std::size_t h,
                            std::span<const float> q, float scale, std::span<float> o) {
  const std::size_t d = m.hparams.head_dim;
  const std::vector<const std::vector<float>*> rows = visible_rows(m, l, X);
  std::vector<float> e(rows.size());
  std::size_t k = 0;
  // Eight rows of the full head width a vector, each lane one row's sum in
  // order; shorter rows and the rest one by one.
  for (; k + 8 <= rows.size(); k += 8) {
    bool full = true;
    const float* group[8];
    for (std::size_t t = 0; t < 8; ++t) {
      full = full && rows[k + t]->size() >= d;
      group[t] = rows[k + t]->data();
    }
    if (!full) break;
    float dots[8];
    dot8_sequential(group, q.data(), d, dots, -0.0f);
    for (std::size_t t = 0; t < 8; ++t) e[k + t] = dots[t] * scale;
  }
  for (; k < rows.size(); ++k) {
    const std::vector<float>& r = *rows[k];
    const std::size_t w = std::min(r.size(), d);
    float s = -0.0f;
    for (std::size_t i = 0; i < w; ++i) s += q[i] * r[i];
    e[k] = s * scale;
  }
  const float S = m.layers[l].attn_sinks[h];
  float M = S;
  for (float s : e)
    if (s > M) M = s;
  float D = std::exp(S - M);
  expf_shifted(e, M);
  for (float s : e) D += s;
  std::fill(o.begin(), o.end(), 0.0f);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const float p = e[k] / D;
    const std::vector<float>& r = *rows[k];
    for (std::size_t c = 0; c < d; ++c) o[c] = p * r[c] + o[c];
  }
  apply_rope_yarn(m.layers[l].rope, o, X, true);
}

void deepseek_attention_heads(const DeepseekModel& m, std::size_t l, std::uint64_t X, std::span<const float> q,
                              float scale, std::span<float> o) {
  const std::size_t d = m.hparams.head_dim, H = m.hparams.n_head;
  const std::vector<const std::vector<float>*> rows = visible_rows(m, l, X);
  const std::size_t K = rows.size();
  std::vector<float> e(H * K);
  head_scores(rows, full_row_groups(rows, d), 0, K, q.data(), H, d, scale, e.data());
  for (std::size_t h = 0; h < H; ++h) head_weights(std::span(e).subspan(h * K, K), m.layers[l].attn_sinks[h]);
  // o[h][c] = p[h][j] r_j[c] + o[h][c] over the rows in order from zero,
  // eight values of up to eight heads held in registers across all rows.
  std::vector<const float*> row_data(K);
  for (std::size_t j = 0; j < K; ++j) row_data[j] = rows[j]->data();
  for (std::size_t h0 = 0; h0 < H; h0 += 8)
    weighted_rows_sum(row_data, e.data() + h0 * K, 1, K, std::min<std::size_t>(8, H - h0), d, 0, d,
                      o.data() + h0 * d);
  const RopeYarn& rope = m.layers[l].rope;
  const std::vector<float> table = rope_yarn_cos_sin(rope, X);
  for (std::size_t h = 0; h < H; ++h) apply_rope_yarn_cos_sin(rope, table, o.subspan(h * d, d), true);
}

namespace {

// One token's attention in four pool passes, each value written by one item
// alone: the queries, when not given (fill(i, q) writes item i of `fills`
// into the heads' queries q, then rotate(head) turns each head on the
// caller); the scores of runs of 32 visible rows for
// every head at once, each row read once for all heads and their sums side
// by side; each head's weights; and the weighted sums of runs of 64 columns
// for every head, each row's run read from memory once for all heads, the
// run of the rotated columns (the last) de-rotating them. Every value is the
// one-head loop's.
template <class Fill, class Rotate>
void attention_token_passes(const DeepseekModel& m, std::size_t l, std::uint64_t X, float scale,
                            std::span<float> o, const float* given, std::size_t fills, Fill&& fill,
                            Rotate&& rotate) {
  constexpr std::size_t kRowRun = 32, kColumnRun = 64;
  const std::size_t d = m.hparams.head_dim, H = m.hparams.n_head;
  const RopeYarn& rope = m.layers[l].rope;
  const std::vector<const std::vector<float>*> rows = visible_rows(m, l, X);
  const std::size_t K = rows.size(), grouped = full_row_groups(rows, d);
  std::vector<float> e(H * K), made(given == nullptr ? H * d : 0);
  const float* q = given != nullptr ? given : made.data();
  std::vector<const float*> row_data(K);
  for (std::size_t j = 0; j < K; ++j) row_data[j] = rows[j]->data();
  const std::vector<float> table = rope_yarn_cos_sin(rope, X);
  if (given == nullptr) {
    parallel_for(fills, 1, [&](std::size_t b, std::size_t end) {
      for (std::size_t i = b; i < end; ++i) fill(i, made.data());
    });
    for (std::size_t h = 0; h < H; ++h) rotate(std::span(made).subspan(h * d, d));
  }
  parallel_for((K + kRowRun - 1) / kRowRun, 1, [&](std::size_t b, std::size_t end) {
    head_scores(rows, grouped, b * kRowRun, std::min(K, end * kRowRun), q, H, d, scale, e.data());
  });
  parallel_for(H, 1, [&](std::size_t b, std::size_t end) {
    for (std::size_t h = b; h < end; ++h) head_weights(std::span(e).subspan(h * K, K), m.layers[l].attn_sinks[h]);
  });
  // Runs of 64 columns up to the vector holding the first rotated column,
  // then one run of the rest (none without rotated columns).
  const std::size_t rotated = rope.n_rot < 2 ? 0 : std::min<std::size_t>(rope.n_rot, d);
  const std::size_t tail = rotated == 0 ? d : (d - rotated) / 8 * 8;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t c = 0; c < tail; c += kColumnRun) runs.push_back({c, std::min(tail, c + kColumnRun)});
  if (tail < d) runs.push_back({tail, d});
  parallel_for(runs.size(), 1, [&](std::size_t b, std::size_t end) {
    for (std::size_t i = b; i < end; ++i)
      for (std::size_t h = 0; h < H; ++h) {
        weighted_rows_one(row_data, e.data() + h * K, runs[i].first, runs[i].second, o.data() + h * d);
        if (runs[i].second == d && tail < d) apply_rope_yarn_cos_sin(rope, table, o.subspan(h * d, d), true);
      }
  });
}

}  // namespace

void deepseek_attention_token(const DeepseekModel& m, std::size_t l, std::uint64_t X,
                              std::span<const float> q, float scale, std::span<float> o) {
  attention_token_passes(m, l, X, scale, o, q.data(), 0, [](std::size_t, float*) {}, [](std::span<float>) {});
}

namespace {

// A step's buffers its layers use one after another: allocated (and their
// pages touched) once per step, every value written before it is read.
struct AttentionScratch {
  std::unique_ptr<float[]> buffer[2];
  std::size_t size[2] = {0, 0};
  std::span<float> take(std::size_t i, std::size_t n) {
    if (n > size[i]) {
      buffer[i].reset(new float[n]);
      size[i] = n;
    }
    return {buffer[i].get(), n};
  }
};

// Slice g of one token's heads through output block g, results side by
// side. Blocks off the fast road (the reference or F32 road, whose every row
// has its bits on its own) one eight-row group an item, in one pass: each
// item rounds its own copy of the input, and the reference road's rows run
// faster eight at a time than in its runs of four groups. Anything else
// through mat_vec_multi.
std::vector<float> grouped_output_token(std::span<const Mat> blocks, std::span<const float> o, std::size_t w) {
  const std::size_t G = blocks.size();
  bool own = !hybrid_gpu_status().has_value() && G > 0;
  for (const Mat& b : blocks)
    own = own && !b.handle && b.quant == blocks[0].quant && b.rows == blocks[0].rows && b.cols == w && b.rows % 8 == 0;
  if (!own || cpu_fast_kernel(blocks[0])) return mat_vec_multi(blocks, o, w);
  const std::size_t r = blocks[0].rows;
  const std::size_t P = r / 8;
  std::vector<float> out(G * r);
  parallel_for(G * P, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t g = i / P, k = i % P;
      const std::span<float> y = std::span(out).subspan(g * r + k * (r / P), r / P);
      mat_vec_serial(mat_block(blocks[g], k, P), o.subspan(g * w, w), y);
    }
  });
  return out;
}

Result<std::vector<float>> attention_output(DeepseekModel& m, std::size_t l, std::size_t n, std::span<float> o,
                                            AttentionScratch& scratch);

// The rows of attn_q_b on the CPU's fast road for a one-token step on the
// host (whole heads of head_dim rows; without a device context): each row
// range's rows have the bits of the whole product. Else none.
std::optional<FastRows> query_fast_rows(const Mat& qb, std::size_t H, std::size_t d) {
  if (hybrid_gpu_status().has_value() || qb.handle || H == 0 || qb.rows != H * d) return std::nullopt;
  return fast_rows(qb, CpuRoads::now());
}

Result<std::vector<float>> deepseek_attention(DeepseekModel& m, std::size_t l, std::uint64_t p, std::size_t n,
                                              const std::vector<std::vector<float>>& proj, AttentionScratch& scratch) {
  const DeepseekHparams& hp = m.hparams;
  const DeepseekLayer& L = m.layers[l];
  DeepseekLayerKv& kv = m.layer_kv[l];
  const std::int32_t layer = static_cast<std::int32_t>(l);
  const bool single = n == 1;
  const std::size_t d = hp.head_dim, H = hp.n_head, qr = hp.q_lora_rank;
  const std::uint64_t R = hp.compress_codes[l];
  const bool compressor = L.attn_compressor_kv.has_value();

  std::vector<std::vector<float>> qr_norm(n);
  each_token(n, [&](std::size_t t) { qr_norm[t] = rms_norm(slice_of(proj[0], t, qr), L.attn_q_a_norm, hp.rms_eps); });
  TRY(dump_if(m, single, "qr_norm", layer, qr_norm[0]));

  // Every token's key/value row, normalised and rotated at its position;
  // the position's angles kept for its query heads.
  std::vector<std::vector<float>> kv_rows(n), angles(n);
  each_token(n, [&](std::size_t t) {
    kv_rows[t] = rms_norm(slice_of(proj[1], t, d), L.attn_kv_a_norm, hp.rms_eps);
    angles[t] = rope_yarn_cos_sin(L.rope, p + t);
    apply_rope_yarn_cos_sin(L.rope, angles[t], kv_rows[t], false);
  });
  TRY(dump_if(m, single, "kv", layer, kv_rows[0]));

  // The compressor's groups this run completes, in order, each with the
  // token that completes it; the rest stays pending for the next run.
  struct Group {
    std::vector<std::vector<float>> kv, gate;
    std::size_t token = 0;
  };
  std::vector<Group> groups;
  if (compressor)
    for (std::size_t t = 0; t < n; ++t) {
      const std::span<const float> in = slice_of(proj[2], t, d);
      kv.pending_kv.emplace_back(in.begin(), in.end());
      if (L.attn_compressor_gate) {
        const std::span<const float> g = slice_of(proj[3], t, d);
        kv.pending_gate.emplace_back(g.begin(), g.end());
      } else {
        kv.pending_gate.emplace_back(d, 0.0f);
      }
      if (kv.pending_kv.size() == R) {
        groups.push_back({std::move(kv.pending_kv), std::move(kv.pending_gate), t});
        kv.pending_kv.clear();
        kv.pending_gate.clear();
      }
    }
  // Each group pooled, normalised (comp_latent) and rotated at the position
  // of its first token, the groups side by side.
  std::vector<std::vector<float>> latent(groups.size()), comps(groups.size());
  const std::size_t held = kv.compressed.size();
  parallel_for(groups.size(), 1, [&](std::size_t b, std::size_t e) {
    std::vector<float> pooled(d);
    for (std::size_t i = b; i < e; ++i) {
      const Group& gr = groups[i];
      deepseek_pool_group(gr.kv, gr.gate, pooled);
      comps[i] = rms_norm(pooled, L.attn_compressor_norm, hp.rms_eps);
      if (single) latent[i] = comps[i];
      apply_rope_yarn(L.rope, comps[i], (held + i) * R, false);
    }
  });
  for (const auto& c : latent) TRY(dump_if(m, single, "comp_latent", layer, c));

  // The rows in token order: a completed group's row, then the token's own.
  std::size_t next_group = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (next_group < groups.size() && groups[next_group].token == t) {
      std::vector<float>& comp = comps[next_group++];
      // Into every mirror whose device has a layer reading this one's rows.
      for (std::size_t s = 0; s < m.states.size(); ++s) {
        bool source = false;
        for (std::size_t j = 0; j < hp.n_layer && !source; ++j)
          source = m.layer_state[j] == s && static_cast<std::size_t>(std::max<std::int32_t>(0, hp.kv_src[j])) == l;
        if (source)
          m.states[s]->comp_row_ids[l].push_back(static_cast<std::int32_t>(state_push_row(*m.states[s], comp)));
      }
      kv.compressed.push_back(std::move(comp));
    }
    if (m.layer_state[l] < m.states.size()) {
      DeepseekState& st = *m.states[m.layer_state[l]];
      st.window_row_ids[l].push_back(static_cast<std::int32_t>(state_push_row(st, kv_rows[t])));
    }
    kv.raw.push_back(std::move(kv_rows[t]));
  }

  // The whole decode attention in one device call.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const std::uint32_t device = static_cast<std::uint32_t>(m.layer_state[l]);
  if (single && !m.trace && !m.switches.dump)
    if (const auto vis = deepseek_visible_rows(m, l, p, 1)) {
      DeepseekState& st = *m.states[device];
      const std::vector<std::uint32_t> selected(vis->ids.begin(), vis->ids.begin() + vis->counts[0]);
      const std::vector<float> table = rope_yarn_cos_sin(L.rope, p);
      std::vector<Mat> blocks;
      for (std::size_t g = 0; g < hp.n_groups; ++g) blocks.push_back(mat_block(L.attn_output_a, g, hp.n_groups));
      MlaAttention a;
      a.device = device;
      a.key = reinterpret_cast<std::uintptr_t>(&st);
      a.unchanged = st.synced_rows;
      a.latent = st.rows;
      a.selected = selected;
      a.query_input = qr_norm[0];
      a.q_b = &L.attn_q_b;
      a.output_groups = blocks;
      a.output_b = &L.attn_output_b;
      a.rotary = table;
      a.rotated = hp.n_rot;
      a.heads = H;
      a.width = d;
      a.row_width = st.stride;
      a.value_width = st.kv_width;
      a.scale = scale;
      if (auto out = gpu_mla_attention(a); out && out->size() == hp.n_embd) {
        st.synced_rows = st.rows.size() / st.stride;
        return std::move(*out);
      }
    }

  // Every path below writes every value of o: no zeroing pass on the caller
  // (the pages are touched by the threads that write them).
  const std::span<float> o = scratch.take(0, n * H * d);
  // One token on the host without a mirror: each head's query rows on the
  // thread of its attention, in the attention's one pass.
  std::optional<FastRows> q_rows;
  if (single && !m.trace && !m.switches.dump && !deepseek_visible_rows(m, l, p, 1))
    q_rows = query_fast_rows(L.attn_q_b, H, d);
  if (q_rows) {
    // Runs of 64 query rows against one quantised copy of the input.
    constexpr std::size_t kQueryRun = 64;
    const std::vector<BlockQ8K> x = quantize_q8k(qr_norm[0]);
    const std::size_t R = H * d;
    attention_token_passes(
        m, l, p, scale, o, nullptr, (R + kQueryRun - 1) / kQueryRun,
        [&](std::size_t i, float* q) {
          const std::size_t r0 = i * kQueryRun;
          fast_rows_product(*q_rows, r0, std::min(kQueryRun, R - r0), x, q + r0);
        },
        [&](std::span<float> qh) { apply_rope_yarn_cos_sin(L.rope, angles[0], qh, false); });
    return attention_output(m, l, n, o, scratch);
  }

  // Queries: every head rotated at its token's position.
  const Mat qb[] = {L.attn_q_b};
  std::vector<float> q = std::move(project_rows(qb, qr_norm)[0]);
  if (q.size() != n * H * d) return fail("deepseek41 layer {}: {} query values for {} tokens", l, q.size(), n);
  each_token(n, [&](std::size_t t) {
    for (std::size_t h = 0; h < H; ++h)
      apply_rope_yarn_cos_sin(L.rope, angles[t], std::span(q).subspan((t * H + h) * d, d), false);
  });
  TRY(dump_if(m, single, "q", layer, q));

  bool on_device = false;
  if (const auto vis = deepseek_visible_rows(m, l, p, n)) {
    DeepseekState& st = *m.states[device];
    // Query rows for the store: the scaled head, then a 1 in the head's
    // sink column, so the sink row scores exactly the head's sink logit.
    std::vector<float> rows(n * H * st.stride, 0.0f);
    for (std::size_t r = 0; r < n * H; ++r) {
      for (std::size_t i = 0; i < std::min<std::size_t>(st.stride, d); ++i) rows[r * st.stride + i] = q[r * d + i] * scale;
      rows[r * st.stride + st.kv_width + r % H] = 1.0f;
    }
    const std::vector<std::uint32_t> ids(vis->ids.begin(), vis->ids.end());
    const std::vector<std::int32_t> counts(vis->counts.begin(), vis->counts.end());
    const MlaRows mr{reinterpret_cast<std::uintptr_t>(&st), st.synced_rows, st.rows, MlaSelection{ids, vis->width},
                     counts};
    if (auto got = gpu_mla_decode_on(device, mr, rows, H, st.stride, st.kv_width);
        got && got->size() == n * H * st.kv_width) {
      st.synced_rows = st.rows.size() / st.stride;
      parallel_for(n * H, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          std::copy_n(got->data() + r * st.kv_width, d, o.data() + r * d);
          apply_rope_yarn(L.rope, std::span(o).subspan(r * d, d), p + r / H, true);
        }
      });
      on_device = true;
    }
  }
  // A chunk: every head of a token at once, one pool item per token; one
  // token: its rows' scores and its columns shared out over the pool.
  if (!on_device && n > 1)
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t)
        deepseek_attention_heads(m, l, p + t, std::span(q).subspan(t * H * d, H * d), scale,
                                 std::span(o).subspan(t * H * d, H * d));
    });
  else if (!on_device)
    deepseek_attention_token(m, l, p, q, scale, o);
  TRY(dump_if(m, single, "attn_derope", layer, o));
  return attention_output(m, l, n, o, scratch);
}

// The grouped output projection of the attention rows o (n x heads x
// head_dim): slice g of each row through block g, then attn_output_b.
Result<std::vector<float>> attention_output(DeepseekModel& m, std::size_t l, std::size_t n, std::span<float> o,
                                            AttentionScratch& scratch) {
  const DeepseekHparams& hp = m.hparams;
  const DeepseekLayer& L = m.layers[l];
  const std::int32_t layer = static_cast<std::int32_t>(l);
  const bool single = n == 1;
  const std::size_t d = hp.head_dim, H = hp.n_head;
  const std::size_t G = hp.n_groups, w = H * d / G, Rk = hp.out_lora_rank;
  if (single) {
    std::vector<Mat> blocks;
    for (std::size_t g = 0; g < G; ++g) blocks.push_back(mat_block(L.attn_output_a, g, G));
    const std::vector<std::vector<float>> wo_a{m.trace || m.switches.dump ? mat_vec_multi(blocks, o, w)
                                                                           : grouped_output_token(blocks, o, w)};
    TRY(dump_if(m, single, "attn_wo_a", layer, wo_a[0]));
    const Mat ob[] = {L.attn_output_b};
    return std::move(project_rows(ob, wo_a)[0]);
  }
  // Slice g of every token's row, group after group, token after token; then
  // each token's group outputs side by side: the copies on the pool.
  const std::span<float> grouped = scratch.take(1, G * n * w);
  std::vector<MatRows> items;
  for (std::size_t g = 0; g < G; ++g) items.push_back({mat_block(L.attn_output_a, g, G), n});
  parallel_for(n, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      for (std::size_t g = 0; g < G; ++g) std::copy_n(o.data() + t * H * d + g * w, w, grouped.data() + (g * n + t) * w);
  });
  const std::vector<float> out = mat_mul_multi(items, grouped);
  const std::span<float> wo_a = scratch.take(0, n * G * Rk);
  parallel_for(n, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      for (std::size_t g = 0; g < G; ++g) std::copy_n(out.data() + (g * n + t) * Rk, Rk, wo_a.data() + (t * G + g) * Rk);
  });
  std::vector<std::span<const float>> rows(n);
  for (std::size_t t = 0; t < n; ++t) rows[t] = wo_a.subspan(t * G * Rk, G * Rk);
  return mat_mul_rows(L.attn_output_b, rows);
}

// ---- experts ---------------------------------------------------------------

// The three slices of an expert, placed: device (resident or streamed) or
// plain host views.
struct Placed {
  std::vector<ExpertRoute> device, host;
  std::vector<std::uint64_t> device_experts, host_experts;
  std::uint64_t cold = 0;
};

Placed place_experts(const DeepseekLayer& L, std::span<const std::uint64_t> experts, std::span<const float> weights,
                     std::uint64_t n_exp, const ExpertShare& share) {
  const std::uint64_t hint = L.ffn_up_exps.len + L.ffn_down_exps.len;
  const bool ctx = hybrid_gpu_status().has_value();
  struct Slices {
    Mat g, u, d;
  };
  std::vector<Slices> first;
  Placed out;
  for (std::uint64_t e : experts) {
    const bool evict = share.value == 0.0f;
    Slices s{cache_expert_slice(L.ffn_gate_exps, e, n_exp, evict, L.ffn_gate_exps, hint),
             cache_expert_slice(L.ffn_up_exps, e, n_exp, evict, L.ffn_gate_exps, hint),
             cache_expert_slice(L.ffn_down_exps, e, n_exp, evict, L.ffn_gate_exps, hint)};
    if (!s.g.handle || !s.u.handle || !s.d.handle) ++out.cold;
    first.push_back(std::move(s));
  }
  std::uint64_t Q = cpu_expert_quota(share.value, out.cold);
  for (std::size_t i = 0; i < experts.size(); ++i) {
    const std::uint64_t e = experts[i];
    Slices& s = first[i];
    const bool resident = s.g.handle && s.u.handle && s.d.handle;
    if (resident || Q == 0) {
      auto again = [&](Mat& m, const Mat& stacked) {
        if (m.handle) return;
        m = cache_expert_slice(stacked, e, n_exp, true, L.ffn_gate_exps, hint);
        if (!m.handle && ctx) m.handle = kStreamedHandle;
      };
      again(s.g, L.ffn_gate_exps);
      again(s.u, L.ffn_up_exps);
      again(s.d, L.ffn_down_exps);
      out.device.push_back({s.g, s.u, s.d, weights[i]});
      out.device_experts.push_back(e);
    } else {
      out.host.push_back({expert_host_view(L.ffn_gate_exps, e, n_exp), expert_host_view(L.ffn_up_exps, e, n_exp),
                          expert_host_view(L.ffn_down_exps, e, n_exp), weights[i]});
      out.host_experts.push_back(e);
      --Q;
    }
  }
  return out;
}

// Whether one token's shared gate and up may run in the FFN site's product:
// no device context, both on the CPU's fast road with the site's input, so
// their rows have the bits of the experts' own pass.
bool shared_in_site(const DeepseekModel& m, const DeepseekLayer& L) {
  const std::size_t F = m.hparams.n_expert_shared * m.hparams.n_ff_exp, E = m.hparams.n_embd;
  const Mat& g = L.ffn_gate_shexp;
  const Mat& u = L.ffn_up_shexp;
  return !hybrid_gpu_status().has_value() && F > 0 && !g.handle && !u.handle && g.rows == F && u.rows == F &&
         g.cols == E && u.cols == E && cpu_fast_kernel(g).has_value() && cpu_fast_kernel(u).has_value();
}

bool shared_on_device(const DeepseekModel& m, const DeepseekLayer& L, std::size_t l) {
  const DeepseekHparams& h = m.hparams;
  return hybrid_gpu_status().has_value() && h.n_expert_shared == 1 &&
         h.swiglu_clamp_exp[l] == h.swiglu_clamp_shexp[l] && L.ffn_gate_shexp.handle &&
         *L.ffn_gate_shexp.handle != kStreamedHandle;
}

// The forced routes of TORVEX_DS_FORCE_TOPK for the token at `row`: six
// expert indices from the layer's file, when it holds them.
std::optional<std::vector<RoutedExpert>> forced_routes(const DeepseekModel& m, std::size_t l,
                                                       std::span<const float> logits, std::uint64_t row) {
  const auto dir = run_switch("TORVEX_DS_FORCE_TOPK");
  if (!dir) return std::nullopt;
  std::ifstream in(fmt::format("{}/ffn_moe_topk-{}.f32", *dir, l), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 24 * (row + 1)) return std::nullopt;
  std::vector<RoutedExpert> out(6);
  float sum = 0.0f;
  std::vector<float> root(6);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 24 * row + 4 * i);
    const std::uint32_t e = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    if (e >= m.hparams.n_expert) return std::nullopt;
    const float x = logits[e];
    root[i] = std::sqrt(x > 20.0f ? x : std::log(1.0f + std::exp(x)));
    sum += root[i];
    out[i].expert = e;
  }
  for (std::size_t i = 0; i < 6; ++i) out[i].weight = m.hparams.expert_weights_scale * root[i] / (sum + 1e-20f);
  return out;
}

// The device side of one token's experts: every entry in one feed-forward
// call on the device, weighted and summed in list order; when the device
// declines, the same list through cpu_experts_ffn (whose products still run
// on the device where a slice is resident). Timed as a whole.
TimedExperts gpu_experts_token(std::span<const ExpertRoute> list, std::span<const float> f, float clamp,
                               std::size_t E) {
  const auto t0 = Clock::now();
  std::vector<Mat> gs, us, ds;
  for (const ExpertRoute& r : list) {
    gs.push_back(r.gate);
    us.push_back(r.up);
    ds.push_back(r.down);
  }
  TimedExperts out;
  if (auto y = gpu_ffn_swiglu_clamp(gs, us, ds, f, 1, clamp); y && y->size() == list.size() * E) {
    out.out.assign(E, 0.0f);
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = 0; j < E; ++j) out.out[j] = list[i].weight * (*y)[i * E + j] + out.out[j];
  } else {
    out.out = cpu_experts_ffn(list, f, clamp, E);
  }
  out.seconds = static_cast<float>(std::chrono::duration<double>(Clock::now() - t0).count());
  return out;
}

// The routed experts of one token (their weighted sum, as cpu_experts_ffn
// adds them) and the shared expert's output, all on the host's fast road:
// every gate and up product on one quantisation of f in one pass, every down
// in one more. None when a matrix is off the fast road or the shapes differ.
struct HostExperts {
  std::vector<float> routed, shared;
};
std::optional<HostExperts> host_experts_with_shared(std::span<const ExpertRoute> routes, const DeepseekLayer& L,
                                                    std::span<const float> f, float limit, float shared_limit,
                                                    std::size_t E, const std::vector<float>* shared_gu) {
  const std::size_t k = routes.size(), n_ff = routes.front().gate.rows, F = L.ffn_gate_shexp.rows;
  if (n_ff == 0 || F == 0 || L.ffn_up_shexp.rows != F) return std::nullopt;
  if (shared_gu != nullptr && shared_gu->size() != 2 * F) return std::nullopt;
  std::vector<Mat> gate_up;
  gate_up.reserve(2 * k + 2);
  for (const ExpertRoute& r : routes) {
    if (r.gate.rows != n_ff || r.up.rows != n_ff || r.down.rows != E) return std::nullopt;
    gate_up.push_back(r.gate);
    gate_up.push_back(r.up);
  }
  if (shared_gu == nullptr) {
    gate_up.push_back(L.ffn_gate_shexp);
    gate_up.push_back(L.ffn_up_shexp);
  }
  std::optional<std::vector<float>> gu = cpu_mat_vec_batch(gate_up, f);
  if (!gu || gu->size() != 2 * k * n_ff + (shared_gu == nullptr ? 2 * F : 0)) return std::nullopt;
  if (shared_gu != nullptr) gu->insert(gu->end(), shared_gu->begin(), shared_gu->end());
  std::vector<std::vector<float>> acts(k + 1);
  for (std::size_t i = 0; i < k; ++i) {
    const std::span<const float> g = std::span(*gu).subspan(i * 2 * n_ff, 2 * n_ff);
    acts[i].resize(n_ff);
    swiglu_clamped_each(g.first(n_ff), g.last(n_ff), limit, acts[i]);
  }
  const std::span<const float> gs = std::span(*gu).subspan(2 * k * n_ff, 2 * F);
  acts[k].resize(F);
  swiglu_clamped_each(gs.first(F), gs.last(F), shared_limit, acts[k]);
  std::vector<Mat> downs;
  downs.reserve(k + 1);
  for (const ExpertRoute& r : routes) downs.push_back(r.down);
  downs.push_back(L.ffn_down_shexp);
  const std::vector<std::span<const float>> inputs(acts.begin(), acts.end());
  const std::optional<std::vector<float>> d = cpu_mat_vec_multi(downs, inputs);
  if (!d || d->size() != (k + 1) * E) return std::nullopt;
  HostExperts out{std::vector<float>(E, 0.0f), std::vector<float>(d->end() - static_cast<std::ptrdiff_t>(E), d->end())};
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < E; ++j) {
      const float p = routes[i].weight * (*d)[i * E + j];
      out.routed[j] = p + out.routed[j];
    }
  return out;
}

Result<std::vector<float>> moe_token(DeepseekModel& m, std::size_t l, std::span<const float> logits,
                                     std::span<const float> f, const std::vector<float>* shared_gu) {
  const DeepseekHparams& h = m.hparams;
  const DeepseekLayer& L = m.layers[l];
  const std::int32_t layer = static_cast<std::int32_t>(l);
  const std::size_t E = h.n_embd;
  const auto route_start = Clock::now();
  TRY(deepseek_dump_tensor(m, "ffn_moe_logits", layer, logits));
  std::vector<RoutedExpert> routes =
      deepseek_route_experts(logits, L.exp_probs_b, h.n_expert_used, h.weights_norm, h.expert_weights_scale);
  const std::uint64_t T = m.layer_kv[0].raw.size();
  if (auto forced = forced_routes(m, l, logits, T == 0 ? 0 : T - 1)) routes = std::move(*forced);
  std::vector<float> ids(routes.size());
  std::vector<std::uint64_t> experts(routes.size());
  std::vector<float> weights(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    ids[i] = static_cast<float>(routes[i].expert);
    experts[i] = routes[i].expert;
    weights[i] = routes[i].weight;
  }
  TRY(deepseek_dump_tensor(m, "ffn_moe_topk", layer, ids));
  const std::uint64_t route_us = micros_since(route_start);
  const auto experts_start = Clock::now();

  const ExpertShare share = expert_share(m.expert_split, m.cpu_share);
  Placed placed = place_experts(L, experts, weights, h.n_expert, share);
  const bool shared_in = !m.trace && shared_on_device(m, L, l);
  if (shared_in) placed.device.push_back({L.ffn_gate_shexp, L.ffn_up_shexp, L.ffn_down_shexp, 1.0f});
  const float clamp = h.swiglu_clamp_exp[l];
  TimedExperts dev{std::vector<float>(E, 0.0f), 0.0f}, host{std::vector<float>(E, 0.0f), 0.0f};
  // Without a device context every expert is the host's, the shared one
  // too: one pass for all gate and up products, one for all downs.
  std::optional<HostExperts> joint;
  if (!hybrid_gpu_status() && placed.device.empty() && !placed.host.empty())
    joint = host_experts_with_shared(placed.host, L, f, clamp, h.swiglu_clamp_shexp[l], E, shared_gu);
  if (joint) {
    host.out = std::move(joint->routed);
  } else if (!placed.device.empty() && !placed.host.empty()) {
    join([&] { dev = gpu_experts_token(placed.device, f, clamp, E); },
         [&] { host = cpu_experts_ffn_timed(placed.host, f, clamp, E); });
  } else {
    if (!placed.device.empty()) dev = gpu_experts_token(placed.device, f, clamp, E);
    if (!placed.host.empty()) host = cpu_experts_ffn_timed(placed.host, f, clamp, E);
  }
  if (placed.cold > 0 && !share.fixed) m.cpu_share = adapted_share(m.cpu_share, dev.seconds, host.seconds);
  std::vector<float> acc(E, 0.0f);
  for (std::size_t i = 0; i < E; ++i) acc[i] = dev.out[i] + host.out[i] + acc[i];
  m.profile->experts += micros_since(experts_start);
  m.profile->route += route_us;
  if (shared_in) return acc;

  TRY(deepseek_dump_tensor(m, "ffn_moe_out", layer, acc));
  const auto shexp_start = Clock::now();
  const std::size_t F = h.n_expert_shared * h.n_ff_exp;
  if (L.ffn_gate_shexp.rows != F || L.ffn_up_shexp.rows != F)
    invariant_broken(fmt::format("deepseek41 layer {}: shared expert gate/up of {}/{} rows for {}", l,
                                 L.ffn_gate_shexp.rows, L.ffn_up_shexp.rows, F));
  std::vector<float> d;
  if (joint) {
    d = std::move(joint->shared);
  } else {
    // Gate and up read the same input: one pass over both.
    const Mat gate_up[] = {L.ffn_gate_shexp, L.ffn_up_shexp};
    const std::vector<float> gu =
        shared_gu != nullptr && shared_gu->size() == 2 * F ? *shared_gu : mat_vec_multi(gate_up, f, 0);
    std::vector<float> a(F);
    swiglu_clamped_each(std::span(gu).first(F), std::span(gu).subspan(F, F), h.swiglu_clamp_shexp[l], a);
    d.assign(E, 0.0f);
    mat_vec(L.ffn_down_shexp, a, d);
  }
  m.profile->shexp += micros_since(shexp_start);
  TRY(deepseek_dump_tensor(m, "ffn_shexp", layer, d));
  for (std::size_t i = 0; i < E; ++i) acc[i] = d[i] + acc[i];
  return acc;
}

// The gated feed-forward of rows through three matrices with the clamp.
std::vector<float> ffn_rows(const Mat& gate, const Mat& up, const Mat& down,
                            std::span<const std::span<const float>> rows, float limit) {
  const std::vector<float> g = mat_mul_rows(gate, rows);
  const std::vector<float> u = mat_mul_rows(up, rows);
  std::vector<float> a(std::min(g.size(), u.size()));
  // Each value on its own: pieces of a long run side by side on the pool.
  constexpr std::size_t kPiece = 16384;
  parallel_for((a.size() + kPiece - 1) / kPiece, 1, [&](std::size_t b, std::size_t e) {
    const std::size_t lo = b * kPiece, hi = std::min(a.size(), e * kPiece);
    swiglu_clamped_each(std::span(g).subspan(lo, hi - lo), std::span(u).subspan(lo, hi - lo), limit,
                        std::span(a).subspan(lo, hi - lo));
  });
  std::vector<std::span<const float>> hrows;
  for (std::size_t r = 0; r + gate.rows <= a.size(); r += gate.rows) hrows.push_back(std::span(a).subspan(r, gate.rows));
  return mat_mul_rows(down, hrows);
}

std::vector<float> moe_run(DeepseekModel& m, std::size_t l, std::span<const float> logits,
                           const std::vector<std::vector<float>>& f) {
  const DeepseekHparams& h = m.hparams;
  const DeepseekLayer& L = m.layers[l];
  const std::size_t E = h.n_embd, n = f.size(), n_exp = h.n_expert;
  const float Lr = h.swiglu_clamp_exp[l], Ls = h.swiglu_clamp_shexp[l];
  const auto route_start = Clock::now();
  std::vector<std::vector<RoutedExpert>> routes(n);
  each_token(n, [&](std::size_t t) {
    routes[t] = deepseek_route_experts(logits.subspan(t * n_exp, n_exp), L.exp_probs_b, h.n_expert_used,
                                       h.weights_norm, h.expert_weights_scale);
  });
  std::map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> map;
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t s = 0; s < routes[t].size(); ++s) map[routes[t][s].expert].push_back({t, s});
  std::vector<std::uint64_t> experts;
  for (const auto& [e, pairs] : map) experts.push_back(e);
  if (!switch_present("TORVEX_DS_NOPREFETCH"))
    prefetch_weights_par(experts, L.ffn_gate_exps, L.ffn_up_exps, L.ffn_down_exps, n_exp);
  const std::uint64_t route_us = micros_since(route_start);
  const auto experts_start = Clock::now();
  const ExpertShare share = expert_share(m.expert_split, m.cpu_share);
  const std::vector<float> unit(experts.size(), 1.0f);
  const Placed placed = place_experts(L, experts, unit, n_exp, share);

  auto rows_of = [&](std::uint64_t e) {
    std::vector<std::span<const float>> r;
    for (const auto& [t, s] : map.at(e)) r.push_back(f[t]);
    return r;
  };
  // The shared expert rides with the device batch when the clamps agree
  // and its gate is resident.
  const DeepseekHparams& hh = m.hparams;
  const bool shared_rides = hybrid_gpu_status().has_value() && Lr == Ls && hh.n_expert_shared == 1 &&
                            L.ffn_gate_shexp.handle && *L.ffn_gate_shexp.handle != kStreamedHandle;
  std::vector<std::vector<float>> dev_out(placed.device.size()), host_out(placed.host.size());
  std::optional<std::vector<float>> batch;
  double td = 0, tc = 0;
  join(
      [&] {
        const auto t0 = Clock::now();
        std::vector<Mat> gs, us, ds;
        std::vector<std::vector<TokenRoute>> lists;
        for (std::size_t i = 0; i < placed.device.size(); ++i) {
          gs.push_back(placed.device[i].gate);
          us.push_back(placed.device[i].up);
          ds.push_back(placed.device[i].down);
          auto& list = lists.emplace_back();
          for (const auto& [t, s] : map.at(placed.device_experts[i])) list.push_back({t, s, routes[t][s].weight});
        }
        if (shared_rides) {
          gs.push_back(L.ffn_gate_shexp);
          us.push_back(L.ffn_up_shexp);
          ds.push_back(L.ffn_down_shexp);
          auto& list = lists.emplace_back();
          for (std::size_t t = 0; t < n; ++t) list.push_back({t, hh.n_expert_used, 1.0f});
        }
        if (!gs.empty()) {
          std::vector<float> x;
          x.reserve(n * E);
          for (const auto& r : f) x.insert(x.end(), r.begin(), r.end());
          const std::vector<std::span<const TokenRoute>> spans(lists.begin(), lists.end());
          batch = gpu_moe_experts(gs, us, ds, spans, x, hh.n_expert_used + 1, Lr);
          if (batch && batch->size() != n * E) batch.reset();
        }
        if (!batch)
          for (std::size_t i = 0; i < placed.device.size(); ++i) {
            const ExpertRoute& r = placed.device[i];
            dev_out[i] = ffn_rows(r.gate, r.up, r.down, rows_of(placed.device_experts[i]), Lr);
          }
        td = std::chrono::duration<double>(Clock::now() - t0).count();
      },
      [&] {
        const auto t0 = Clock::now();
        parallel_for(placed.host.size(), 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            const ExpertRoute& r = placed.host[i];
            host_out[i] = ffn_rows(r.gate, r.up, r.down, rows_of(placed.host_experts[i]), Lr);
          }
        });
        tc = std::chrono::duration<double>(Clock::now() - t0).count();
      });
  if (placed.cold > 0 && !share.fixed) m.cpu_share = adapted_share(m.cpu_share, td, tc);
  std::vector<std::vector<const float*>> slots(n);
  for (std::size_t t = 0; t < n; ++t) slots[t].assign(routes[t].size(), nullptr);
  auto fill = [&](const std::vector<std::uint64_t>& ids, const std::vector<std::vector<float>>& outs) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& pairs = map.at(ids[i]);
      for (std::size_t k = 0; k < std::min(pairs.size(), outs[i].size() / E); ++k)
        slots[pairs[k].first][pairs[k].second] = outs[i].data() + k * E;
    }
  };
  if (!batch) fill(placed.device_experts, dev_out);
  fill(placed.host_experts, host_out);
  m.profile->experts += micros_since(experts_start);
  m.profile->route += route_us;
  // The shared expert on every token at once, apart from the device batch.
  std::vector<float> S;
  const bool shared = !(batch && shared_rides);
  if (shared) {
    const auto shexp_start = Clock::now();
    std::vector<std::span<const float>> all;
    for (const auto& r : f) all.push_back(r);
    S = ffn_rows(L.ffn_gate_shexp, L.ffn_up_shexp, L.ffn_down_shexp, all, Ls);
    m.profile->shexp += micros_since(shexp_start);
  }
  // Each token's sum: its routed experts in order, the device batch, then
  // the shared expert.
  std::vector<float> e(n * E, 0.0f);
  parallel_for(n, 1, [&](std::size_t b, std::size_t end) {
    for (std::size_t t = b; t < end; ++t) {
      for (std::size_t s = 0; s < slots[t].size(); ++s) {
        if (slots[t][s] == nullptr) continue;
        const float w = routes[t][s].weight;
        for (std::size_t j = 0; j < E; ++j) e[t * E + j] = w * slots[t][s][j] + e[t * E + j];
      }
      if (batch)
        for (std::size_t j = 0; j < E; ++j) e[t * E + j] = (*batch)[t * E + j] + e[t * E + j];
      if (shared)
        for (std::size_t j = 0; j < E; ++j) e[t * E + j] = S[t * E + j] + e[t * E + j];
    }
  });
  return e;
}

// ---- hyper-connection sites ------------------------------------------------

// One token's site mix (as hc_site_mix gives it) with every product in one
// pool pass: the mixing matrix and the extra matrices off the fast road in
// blocks of eight rows (each rounding its own input copy, every row the bits
// of its whole product), the extra matrices on the fast road in runs of 64
// rows against one quantised copy of the site input. None when a matrix is
// on a device, a host matrix has rows past its eight-row groups, or with a
// device context.
std::optional<HcSiteResult> site_mix_token(const HcBlock& block, const HcSettings& settings,
                                           std::span<const float> streams, std::span<const Mat> extra,
                                           std::span<const float> input) {
  constexpr std::size_t kFastRun = 64;
  if (hybrid_gpu_status().has_value() || block.fn.rows != 24 || block.fn.handle) return std::nullopt;
  const CpuRoads roads = CpuRoads::now();
  struct Part {
    const Mat* mat;
    std::optional<FastRows> fast;
    std::span<const float> x;
    std::size_t at;  // first output value
  };
  const std::vector<float> normalised = hc_streams_normalised(streams, settings.rms_eps);
  std::vector<Part> parts{{&block.fn, std::nullopt, normalised, 0}};
  std::size_t total = 24;
  for (const Mat& m : extra) {
    if (m.handle || m.cols != input.size() || m.cols > streams.size()) return std::nullopt;
    parts.push_back({&m, fast_rows(m, roads), input, total});
    total += m.rows;
  }
  // The items: host blocks first (the slower rows), then the fast runs.
  struct Item {
    std::size_t part, r0, rows;
  };
  std::vector<Item> items;
  bool any_fast = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Mat& m = *parts[i].mat;
    if (parts[i].fast) {
      any_fast = true;
      continue;
    }
    if (m.rows % 8 != 0 || (m.quant != QuantType::F32 && m.cols % 32 != 0)) return std::nullopt;
    for (std::size_t r = 0; r < m.rows; r += 8) items.push_back({i, r, 8});
  }
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].fast)
      for (std::size_t r = 0; r < parts[i].mat->rows; r += kFastRun)
        items.push_back({i, r, std::min<std::size_t>(kFastRun, parts[i].mat->rows - r)});
  const std::vector<BlockQ8K> q = any_fast ? quantize_q8k(input) : std::vector<BlockQ8K>{};
  std::vector<float> joined(total);
  parallel_for(items.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const Item& it = items[k];
      const Part& part = parts[it.part];
      float* y = joined.data() + part.at + it.r0;
      if (part.fast) {
        fast_rows_product(*part.fast, it.r0, it.rows, q, y);
      } else {
        const Mat& m = *part.mat;
        mat_vec_serial(mat_block(m, it.r0 / 8, m.rows / 8), part.x, std::span(y, it.rows));
      }
    }
  });
  HcSiteResult result;
  std::array<float, 24> logits;
  std::copy_n(joined.begin(), 24, logits.begin());
  result.mixes.push_back(hc_sinkhorn_mix(logits, block.scale, block.base, settings.eps, settings.iterations));
  for (std::size_t i = 1; i < parts.size(); ++i)
    result.extras.emplace_back(joined.begin() + static_cast<std::ptrdiff_t>(parts[i].at),
                               joined.begin() + static_cast<std::ptrdiff_t>(parts[i].at + parts[i].mat->rows));
  return result;
}

// ---- n-gram memory ------------------------------------------------------

std::int64_t memory_id(const EngramConfig& c, std::uint32_t x) {
  return x < c.token_map.size() ? c.token_map[x] : -1;
}

// The memory projections of one token for every n-gram layer (listed as in
// ple_layers), all in one pool pass: they read only the token history, not
// the streams, so the step computes them before its first layer.
std::vector<std::vector<float>> engram_projections_token(DeepseekModel& m, std::uint64_t p) {
  const auto start = Clock::now();
  const auto& pl = m.hparams.engram->ple_layers;
  std::vector<Mat> mats;
  std::vector<std::vector<float>> mems;
  for (std::size_t j = 0; j < pl.size(); ++j) {
    mats.push_back(*m.layers[pl[j]].engram_kv);
    mems.push_back(std::move(engram_memory_rows(m, j, p, 1)[0]));
  }
  const std::vector<std::span<const float>> inputs(mems.begin(), mems.end());
  const std::vector<float> joined = mat_vec_each(mats, inputs);
  std::vector<std::vector<float>> out;
  std::size_t at = 0;
  for (const Mat& k : mats) {
    out.emplace_back(joined.begin() + static_cast<std::ptrdiff_t>(at),
                     joined.begin() + static_cast<std::ptrdiff_t>(at + k.rows));
    at += k.rows;
  }
  m.profile->engram += micros_since(start);
  return out;
}

// The n-gram memory of layer l (the j-th memory layer) added to the streams;
// `given` its projection when the step made it already (one token).
Result<void> engram_branch(DeepseekModel& m, std::size_t l, std::size_t j, std::uint64_t p,
                           std::vector<std::vector<float>>& streams, const std::vector<float>* given) {
  const DeepseekHparams& h = m.hparams;
  const DeepseekLayer& L = m.layers[l];
  const std::size_t E = h.n_embd, n = streams.size();
  const auto start = Clock::now();
  std::vector<float> projected;
  if (given == nullptr) {
    const std::vector<std::vector<float>> mem = engram_memory_rows(m, j, p, n);
    const Mat kv_mat[] = {*L.engram_kv};
    projected = std::move(project_rows(kv_mat, mem)[0]);
  }
  const std::vector<float>& kv = given != nullptr ? *given : projected;
  const std::size_t Rw = L.engram_kv->rows;
  const float rootE = std::sqrt(static_cast<float>(E));
  each_token(n, [&](std::size_t t) {
    const float* kvt = kv.data() + t * Rw;
    const float* v = kvt + 4 * E;
    float* x[4];
    const float* k[4];
    for (std::size_t s = 0; s < 4; ++s) {
      x[s] = streams[t].data() + s * E;
      k[s] = kvt + s * E;
    }
    // The four streams' sums side by side, each in index order on its own.
    float sx[4] = {-0.0f, -0.0f, -0.0f, -0.0f}, sk[4] = {-0.0f, -0.0f, -0.0f, -0.0f};
    for (std::size_t i = 0; i < E; ++i)
      for (std::size_t s = 0; s < 4; ++s) {
        sx[s] += x[s][i] * x[s][i];
        sk[s] += k[s][i] * k[s][i];
      }
    float ix[4], ik[4], c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t s = 0; s < 4; ++s) {
      ix[s] = 1.0f / std::sqrt(sx[s] / static_cast<float>(E) + h.rms_eps);
      ik[s] = 1.0f / std::sqrt(sk[s] / static_cast<float>(E) + h.rms_eps);
    }
    for (std::size_t i = 0; i < E; ++i)
      for (std::size_t s = 0; s < 4; ++s) c[s] += (x[s][i] * ix[s]) * (k[s][i] * ik[s]) * L.engram_gate[s * E + i];
    for (std::size_t s = 0; s < 4; ++s) {
      const float cs = c[s] / rootE;
      const float sigma = std::signbit(cs) ? -1.0f : 1.0f;
      const float g = 1.0f / (1.0f + std::exp(-sigma * std::sqrt(std::max(std::fabs(cs), 1e-6f))));
      for (std::size_t i = 0; i < E; ++i) x[s][i] = x[s][i] + g * v[i];
    }
  });
  m.profile->engram += micros_since(start);
  if (n == 1) TRY(deepseek_dump_tensor(m, "engram_out", static_cast<std::int32_t>(l), streams[0]));
  return {};
}

// ---- the one-token step in one region ---------------------------------------

// Rows of a fast-road product, stored rows of the scores, per item of the
// one-token region.
constexpr std::size_t kRegionRows = 32;
constexpr std::size_t kRegionScoreRows = 16;
// Rows of one down product per item.
constexpr std::size_t kDownRows = 64;

// One product in a phase of the one-token region: a host matrix's rows on
// the fast road in runs of kRegionRows against one quantised input, or its
// blocks of eight rows through mat_vec_serial (each rounding its own copy
// of the input), every row with the bits of the matrix's own products.
struct RegionProduct {
  const Mat* mat = nullptr;  // the model's or the step's plan's
  std::optional<FastRows> fast;
  std::span<const float> x;
  const std::vector<BlockQ8K>* q = nullptr;
  float* y = nullptr;
  // A mixing matrix's input: each item normalises these streams itself
  // (hc_streams_normalised with this epsilon), so that no serial step waits
  // for the sum.
  const std::vector<float>* streams = nullptr;
  float rms_eps = 0.0f;
  // The mixing matrix's rows in lanes, when laid out: its eight-row groups
  // through them against the rounded input, with the same bits.
  const Q8Lanes* lanes = nullptr;
  std::size_t items() const { return fast ? (mat->rows + kRegionRows - 1) / kRegionRows : mat->rows / 8; }
  void run(std::size_t i) const {
    if (fast) {
      const std::size_t r0 = i * kRegionRows;
      fast_rows_product(*fast, r0, std::min<std::size_t>(kRegionRows, mat->rows - r0), *q, y + r0);
    } else if (streams != nullptr) {
      std::vector<float> normalised = hc_streams_normalised(*streams, rms_eps);
      if (lanes != nullptr) {
        round_reference_input(mat->quant, mat->experts, normalised);
        q8_lanes_groups(*lanes, normalised, i, 1, std::span(y, mat->rows));
        return;
      }
      mat_vec_serial(mat_block(*mat, i, mat->rows / 8), normalised, std::span(y + 8 * i, 8));
    } else {
      mat_vec_serial(mat_block(*mat, i, mat->rows / 8), x, std::span(y + 8 * i, 8));
    }
  }
};

// A host matrix off the fast road that blocks of eight rows can serve (the
// rule of site_mix_token's host blocks).
bool eight_row_blocks(const Mat& m) {
  return !m.handle && m.rows > 0 && m.rows % 8 == 0 && (m.quant == QuantType::F32 || m.cols % 32 == 0);
}

// The products of a phase, their items numbered one product after another.
struct RegionProducts {
  std::vector<RegionProduct> parts;
  std::vector<std::size_t> ends;  // the first item past each product's
  void clear() {
    parts.clear();
    ends.clear();
  }
  void add(RegionProduct p) {
    const std::size_t at = ends.empty() ? 0 : ends.back();
    parts.push_back(std::move(p));
    ends.push_back(at + parts.back().items());
  }
  std::size_t items() const { return ends.empty() ? 0 : ends.back(); }
  void run(std::size_t i) const {
    std::size_t k = 0;
    while (ends[k] <= i) ++k;
    parts[k].run(i - (k == 0 ? 0 : ends[k - 1]));
  }
};

// A site's products as site_mix_token joins them: the mixing matrix on the
// normalised streams (each of its items normalising them), then the extra matrices on the site input, their
// outputs side by side in `joined`; the host blocks first (the slower
// rows). `q` is filled with the input's quantised copy when any takes the
// fast road.
void site_products(const HcBlock& block, const std::vector<float>& streams, float rms_eps, std::span<const Mat> extra,
                   std::span<const float> input, const CpuRoads& roads, std::vector<BlockQ8K>& q,
                   std::vector<float>& joined, RegionProducts& out,
                   std::pair<std::size_t, std::size_t>* first_extra = nullptr, const Q8Lanes* fn_lanes = nullptr) {
  std::size_t total = 24;
  for (const Mat& m : extra) total += m.rows;
  joined.resize(total);
  std::vector<RegionProduct> fast;
  out.clear();
  out.add(RegionProduct{
      .mat = &block.fn, .fast = std::nullopt, .x = {}, .q = nullptr, .y = joined.data(), .streams = &streams, .rms_eps = rms_eps,
      .lanes = fn_lanes});
  std::size_t at = 24;
  for (const Mat& m : extra) {
    RegionProduct p{.mat = &m, .fast = fast_rows(m, roads), .x = input, .q = &q, .y = joined.data() + at};
    at += m.rows;
    if (p.fast)
      fast.push_back(std::move(p));
    else
      out.add(std::move(p));
  }
  if (!fast.empty()) q = quantize_q8k(input);
  for (RegionProduct& p : fast) out.add(std::move(p));
  if (first_extra != nullptr && !extra.empty())
    for (std::size_t i = 0; i < out.parts.size(); ++i)
      if (out.parts[i].mat == &extra[0]) *first_extra = {i == 0 ? 0 : out.ends[i - 1], out.ends[i]};
}

// Whether a site's products fit the region as site_mix_token takes them.
bool site_fits(const HcBlock& block, std::span<const Mat> extra, std::size_t input, std::size_t streams,
               const CpuRoads& roads) {
  if (block.fn.rows != 24 || block.fn.handle || !eight_row_blocks(block.fn)) return false;
  for (const Mat& m : extra) {
    if (m.handle || m.cols != input || m.cols > streams) return false;
    if (!fast_rows(m, roads) && !eight_row_blocks(m)) return false;
  }
  return true;
}

// hc_post_mix and hc_pre_mix for the values [i0, i1) of a width of n: the
// same sums per value, so that the items that make a branch's values can
// mix the streams at them. branch holds the values i0 .. i1 - 1, streams and
// next 4 n values, x n.
void post_mix_range(const float* branch, const float* streams, const HcMix& mix, std::size_t n, std::size_t i0,
                    std::size_t i1, float* next) {
  const float* x0 = streams;
  const float* x1 = x0 + n;
  const float* x2 = x1 + n;
  const float* x3 = x2 + n;
  for (std::size_t s = 0; s < 4; ++s) {
    const float post = mix[20 + s], r0 = mix[s], r1 = mix[4 + s], r2 = mix[8 + s], r3 = mix[12 + s];
    float* o = next + s * n;
    for (std::size_t i = i0; i < i1; ++i)
      o[i] = post * branch[i - i0] + r0 * x0[i] + r1 * x1[i] + r2 * x2[i] + r3 * x3[i];
  }
}
void pre_mix_range(const float* streams, const std::array<float, 4>& w, std::size_t n, std::size_t i0, std::size_t i1,
                   float* x) {
  const float* x0 = streams;
  const float* x1 = x0 + n;
  const float* x2 = x1 + n;
  const float* x3 = x2 + n;
  for (std::size_t i = i0; i < i1; ++i) x[i] = w[0] * x0[i] + w[1] * x1[i] + w[2] * x2[i] + w[3] * x3[i];
}

// out[h d + c] = sum over rows j in order of w[h K + j] rows[j][c], from
// +0, for NH heads and the NV vectors of eight columns from c: the sums of
// weighted_rows_one, each row's run read once for the heads.
template <std::size_t NH, std::size_t NV>
void weighted_rows_heads(std::span<const float* const> rows, const float* w, std::size_t K, std::size_t d,
                         std::size_t c, float* out) {
  __m256 acc[NH][NV];
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t v = 0; v < NV; ++v) acc[h][v] = _mm256_setzero_ps();
  constexpr std::size_t kAhead = 8;  // rows fetched ahead: each row's run lies in lines of its own
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (j + kAhead < rows.size()) {
      _mm_prefetch(reinterpret_cast<const char*>(rows[j + kAhead] + c), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(rows[j + kAhead] + c + 8 * NV - 1), _MM_HINT_T0);
    }
    __m256 r[NV];
    for (std::size_t v = 0; v < NV; ++v) r[v] = _mm256_loadu_ps(rows[j] + c + 8 * v);
    for (std::size_t h = 0; h < NH; ++h) {
      const __m256 wj = _mm256_set1_ps(w[h * K + j]);
      for (std::size_t v = 0; v < NV; ++v) acc[h][v] = _mm256_add_ps(_mm256_mul_ps(wj, r[v]), acc[h][v]);
    }
  }
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t v = 0; v < NV; ++v) _mm256_storeu_ps(out + h * d + c + 8 * v, acc[h][v]);
}

template <std::size_t NH>
void weighted_rows_heads_nv(std::size_t nv, std::span<const float* const> rows, const float* w, std::size_t K,
                            std::size_t d, std::size_t c, float* out) {
  switch (nv) {
    case 4: return weighted_rows_heads<NH, 4>(rows, w, K, d, c, out);
    case 3: return weighted_rows_heads<NH, 3>(rows, w, K, d, c, out);
    case 2: return weighted_rows_heads<NH, 2>(rows, w, K, d, c, out);
    default: return weighted_rows_heads<NH, 1>(rows, w, K, d, c, out);
  }
}

// The same for every one of H heads and the columns c0 <= c < c1 (c0 a
// multiple of 8): two heads a pass over up to 32 columns, the columns past
// the last whole vector one by one.
void weighted_rows_all_heads(std::span<const float* const> rows, const float* w, std::size_t K, std::size_t H,
                             std::size_t d, std::size_t c0, std::size_t c1, float* out) {
  for (std::size_t c = c0; c + 8 <= c1; c += 32) {
    const std::size_t nv = std::min<std::size_t>(4, (c1 - c) / 8);
    std::size_t h = 0;
    for (; h + 2 <= H; h += 2) weighted_rows_heads_nv<2>(nv, rows, w + h * K, K, d, c, out + h * d);
    if (h < H) weighted_rows_heads_nv<1>(nv, rows, w + h * K, K, d, c, out + h * d);
  }
  for (std::size_t c = c0 + (c1 - c0) / 8 * 8; c < c1; ++c)
    for (std::size_t h = 0; h < H; ++h) {
      float s = 0.0f;
      for (std::size_t j = 0; j < rows.size(); ++j) s = w[h * K + j] * rows[j][c] + s;
      out[h * d + c] = s;
    }
}

// Columns of the weighted sums per item (each item takes every head, so
// that a row's values come from memory once).
constexpr std::size_t kSumColumns = 32;

// Rows of an output block per item: four eight-row groups (whose chains of
// additions overlap on the reference road) where the block holds whole
// runs of them, else fewer.
std::size_t out_item_rows(std::size_t rows) { return rows % 32 == 0 ? 32 : rows % 16 == 0 ? 16 : 8; }

// What the region reads of each layer, fixed for the step.
struct RegionLayer {
  FastRows q;                          // attn_q_b
  std::vector<Mat> in_mats, ffn_mats;  // the sites' extra matrices
  std::vector<Mat> out_blocks;         // attn_output_a's blocks
  const std::vector<Q8Lanes>* out_lanes = nullptr;  // attn_output_a's blocks by lanes, when laid out
  Mat out_b;
  std::optional<FastRows> out_b_fast;
  bool engram = false;  // an n-gram layer: its memory changes the streams before the pre-mix
  FastRows shared_down;
  FastRows gate_exps, up_exps, down_exps;  // the stacks: expert e's rows from e n_ff (downs: e n_embd)
};

// The layers of a one-token step on the host without dumps or traces, when
// every product takes the road the joined passes give it (so the region
// keeps their bits); none otherwise.
std::optional<std::vector<RegionLayer>> region_layers(const DeepseekModel& m, const CpuRoads& roads) {
  const DeepseekHparams& h = m.hparams;
  if (hybrid_gpu_status().has_value() || !m.states.empty() || m.trace || m.switches.dump) return std::nullopt;
  const std::size_t E = h.n_embd, H = h.n_head, d = h.head_dim, G = h.n_groups;
  const std::size_t F = h.n_expert_shared * h.n_ff_exp;
  if (G == 0 || H * d % G != 0 || h.n_expert == 0 || h.n_expert_used == 0) return std::nullopt;
  std::vector<RegionLayer> out;
  for (std::size_t l = 0; l < h.n_layer; ++l) {
    const DeepseekLayer& L = m.layers[l];
    RegionLayer r;
    const std::optional<FastRows> q = query_fast_rows(L.attn_q_b, H, d);
    if (!q || L.attn_q_a.rows != h.q_lora_rank || L.attn_kv.rows != d) return std::nullopt;
    if (L.attn_compressor_kv && (L.attn_compressor_kv->rows != d || (L.attn_compressor_gate && L.attn_compressor_gate->rows != d)))
      return std::nullopt;
    r.q = *q;
    r.in_mats = attention_input_mats(L);
    if (!site_fits(L.hc_attn, r.in_mats, E, 4 * E, roads)) return std::nullopt;
    // The output blocks off the fast road, each eight-row group an item.
    const std::size_t w = H * d / G;
    for (std::size_t g = 0; g < G; ++g) r.out_blocks.push_back(mat_block(L.attn_output_a, g, G));
    for (const Mat& b : r.out_blocks)
      if (b.handle || b.quant != r.out_blocks[0].quant || b.rows != r.out_blocks[0].rows || b.cols != w || b.rows % 8 != 0)
        return std::nullopt;
    if (cpu_fast_kernel(r.out_blocks[0])) return std::nullopt;
    if (l < m.out_a_lanes.size() && m.out_a_lanes[l].size() == G && r.out_blocks[0].rows % 32 == 0)
      r.out_lanes = &m.out_a_lanes[l];
    r.out_b = L.attn_output_b;
    r.out_b_fast = fast_rows(r.out_b, roads);
    if (r.out_b.handle || r.out_b.rows != E || r.out_b.cols != G * h.out_lora_rank || !r.out_b_fast)
      return std::nullopt;
    // The FFN site with the shared expert's gate and up; every expert on
    // the fast road.
    if (!shared_in_site(m, L)) return std::nullopt;
    r.ffn_mats = {L.ffn_gate_inp, L.ffn_gate_shexp, L.ffn_up_shexp};
    if (L.ffn_gate_inp.rows != h.n_expert || !site_fits(L.hc_ffn, r.ffn_mats, E, 4 * E, roads)) return std::nullopt;
    const std::optional<FastRows> sd = fast_rows(L.ffn_down_shexp, roads);
    if (!sd || L.ffn_down_shexp.handle || L.ffn_down_shexp.rows != E || L.ffn_down_shexp.cols != F) return std::nullopt;
    r.shared_down = *sd;
    r.engram = h.engram && std::find(h.engram->ple_layers.begin(), h.engram->ple_layers.end(), l) !=
                               h.engram->ple_layers.end();
    const std::optional<FastRows> gs = fast_rows(L.ffn_gate_exps, roads), us = fast_rows(L.ffn_up_exps, roads),
                                  ds = fast_rows(L.ffn_down_exps, roads);
    if (!gs || !us || !ds || L.ffn_gate_exps.rows != h.n_expert * h.n_ff_exp ||
        L.ffn_up_exps.rows != h.n_expert * h.n_ff_exp || L.ffn_down_exps.rows != h.n_expert * E)
      return std::nullopt;
    r.gate_exps = *gs;
    r.up_exps = *us;
    r.down_exps = *ds;
    for (const std::uint64_t e : {std::uint64_t{0}, h.n_expert - 1}) {
      const Mat g = expert_host_view(L.ffn_gate_exps, e, h.n_expert), u = expert_host_view(L.ffn_up_exps, e, h.n_expert),
                dn = expert_host_view(L.ffn_down_exps, e, h.n_expert);
      if (g.rows != h.n_ff_exp || u.rows != h.n_ff_exp || dn.rows != E || g.cols != E || u.cols != E ||
          dn.cols != h.n_ff_exp || !fast_rows(g, roads) || !fast_rows(u, roads) || !fast_rows(dn, roads))
        return std::nullopt;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The one-token step's layers as one pool region of phases (PhaseRun): the
// n-gram layers' memory projections, then per layer the attention site's
// products, the query rows, the scores of runs of stored rows, each head's
// weights, the weighted sums of each head's runs of columns, the output
// blocks' eight-row groups, attn_output_b, the FFN site's products (with
// the shared gate and up), the chosen experts' gate and up, and every down
// product. The serial steps between (mixes, norms, the new key/value and
// compressed rows, quantising the next input, routing, the sums of the
// experts) run on the member that finishes a phase, as after(s). Every
// value has the bits of the joined passes.
Result<void> region_step(DeepseekModel& m, std::span<const RegionLayer> plan, std::uint64_t p,
                         std::vector<std::vector<float>>& streams, std::array<float, 4>& pre, const HcSettings& hs,
                         const CpuRoads& roads) {
  const DeepseekHparams& h = m.hparams;
  const std::size_t E = h.n_embd, H = h.n_head, d = h.head_dim, G = h.n_groups, qr = h.q_lora_rank;
  const std::size_t n_exp = h.n_expert, n_ff = h.n_ff_exp, F = h.n_expert_shared * h.n_ff_exp;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const float eps = h.rms_eps;

  enum Step : std::size_t { kSiteA, kQuery, kScores, kWeights, kValues, kOutA, kOutB, kSiteF, kGateUp, kDown, kSteps };
  const std::size_t phases = 1 + h.n_layer * kSteps;
  std::vector<std::size_t> counts(phases, 0);
  Result<void> status;

  // The n-gram projections: every layer's in phase 0 when all take the fast
  // road, else before the region as the joined pass makes them.
  std::vector<std::vector<float>> engram_kv;
  std::vector<std::vector<BlockQ8K>> engram_q;
  RegionProducts products;
  if (h.engram) {
    const auto& pl = h.engram->ple_layers;
    bool fast = true;
    for (const std::uint64_t l : pl) fast = fast && fast_rows(*m.layers[l].engram_kv, roads).has_value();
    if (fast) {
      engram_kv.resize(pl.size());
      engram_q.resize(pl.size());
      for (std::size_t j = 0; j < pl.size(); ++j) {
        const Mat& km = *m.layers[pl[j]].engram_kv;
        engram_q[j] = quantize_q8k(engram_memory_rows(m, j, p, 1)[0]);
        engram_kv[j].resize(km.rows);
        products.add(RegionProduct{.mat = &km, .fast = fast_rows(km, roads), .x = {}, .q = &engram_q[j], .y = engram_kv[j].data()});
      }
    } else {
      engram_kv = engram_projections_token(m, p);
    }
  }
  // Each layer's rotation table for the position, an item of phase 0
  // after the projections.
  const std::size_t projections = products.items();
  std::vector<std::vector<float>> layer_angles(h.n_layer);
  counts[0] = projections + h.n_layer;

  // The token's values, reused layer after layer.
  std::vector<float> a, joined, qr_norm, angles, Q(H * d), QT((H + 7) / 8 * 8 * d), e, o(H * d), wo_a, attn(E), fin, joined_f;
  std::vector<BlockQ8K> qa, qqr, qwo, qfin;
  std::vector<const float*> row_data;
  std::vector<const std::vector<float>*> vis;
  std::size_t K = 0, tail = 0, out_parts = 0, out_rows = 0;
  HcMix mix_a{}, mix_f{};
  std::vector<RoutedExpert> routes;
  std::vector<float> acts, down_out;
  std::vector<std::vector<BlockQ8K>> qacts;
  // Per chosen expert: its gate and up items still running (the last one
  // quantises its activation for the down product).
  std::unique_ptr<std::atomic<std::uint32_t>[]> acts_left;
  // Per run of kDownRows rows: its down products still running (the last
  // one adds them up).
  std::unique_ptr<std::atomic<std::uint32_t>[]> down_left(new std::atomic<std::uint32_t>[(E + kDownRows - 1) / kDownRows]);
  std::size_t acts_experts = 0;
  // Query rows per item: whole runs of 64 when each head's rotated values
  // lie in its last run (that item rotates them), else 32 and the heads
  // turned after the phase.
  std::size_t q_run = kRegionRows;
  bool q_rotates = false;
  // The next streams and the pre-mix of the next site, made at each value
  // by the items of the branch's last product.
  std::vector<float> next(4 * E), premixed(E), o_rounded;
  bool round_in_items = false;
  const std::size_t w = H * d / G;

  // Layer l's attention site: the n-gram memory, the pre-mix and norm, the
  // site's products.
  // The query's input (attn_q_a's rows normalised and quantised), made by
  // the item that finishes those rows while the others finish the site.
  std::pair<std::size_t, std::size_t> q_a_items{0, 0};
  std::atomic<std::uint32_t> q_a_left{0};
  const auto query_input = [&](std::size_t l) {
    qr_norm = rms_norm(std::span<const float>(joined).subspan(24, qr), m.layers[l].attn_q_a_norm, eps);
    qqr = quantize_q8k(qr_norm);
  };
  // Layer l's mixing matrix of the attention (0) or FFN (1) site in lanes,
  // when laid out.
  const auto hc_lanes_of = [&](std::size_t l, std::size_t site) -> const Q8Lanes* {
    if (l >= m.hc_lanes.size() || !m.hc_lanes[l][site]) return nullptr;
    return &*m.hc_lanes[l][site];
  };
  const auto open_layer = [&](std::size_t l, std::size_t s, bool mixed) {
    const DeepseekLayer& L = m.layers[l];
    if (h.engram) {
      const auto& pl = h.engram->ple_layers;
      if (const auto it = std::find(pl.begin(), pl.end(), l); it != pl.end()) {
        const std::size_t j = static_cast<std::size_t>(it - pl.begin());
        if (Result<void> r = engram_branch(m, l, j, p, streams, &engram_kv[j]); !r && status) status = r;
      }
    }
    if (!mixed) hc_pre_mix(streams[0], pre, premixed);
    a = rms_norm(premixed, L.attn_norm, eps);
    site_products(L.hc_attn, streams[0], hs.rms_eps, plan[l].in_mats, a, roads, qa, joined, products, &q_a_items,
                  hc_lanes_of(l, 0));
    q_a_left.store(static_cast<std::uint32_t>(q_a_items.second - q_a_items.first), std::memory_order_relaxed);
    counts[s] = products.items();
  };

  // The attention site's serial part that only the scores wait for, as an
  // item of the query phase: the site's mix, the new key/value row, the
  // compressor's group this token completes (pooled, normalised and
  // rotated at the position of its first token), and the rows the query
  // sees.
  const auto attention_rows = [&](std::size_t l) {
    const DeepseekLayer& L = m.layers[l];
    DeepseekLayerKv& kv = m.layer_kv[l];
    std::array<float, 24> logits;
    std::copy_n(joined.begin(), 24, logits.begin());
    mix_a = hc_sinkhorn_mix(logits, L.hc_attn.scale, L.hc_attn.base, hs.eps, hs.iterations);
    const std::span<const float> proj(joined);
    std::size_t at = 24 + L.attn_q_a.rows;
    std::vector<float> kv_row = rms_norm(proj.subspan(at, d), L.attn_kv_a_norm, eps);
    at += d;
    apply_rope_yarn_cos_sin(L.rope, angles, kv_row, false);
    if (L.attn_compressor_kv) {
      const std::uint64_t R = h.compress_codes[l];
      const std::span<const float> in = proj.subspan(at, d);
      kv.pending_kv.emplace_back(in.begin(), in.end());
      if (L.attn_compressor_gate) {
        const std::span<const float> g = proj.subspan(at + d, d);
        kv.pending_gate.emplace_back(g.begin(), g.end());
      } else {
        kv.pending_gate.emplace_back(d, 0.0f);
      }
      if (kv.pending_kv.size() == R) {
        std::vector<float> pooled(d);
        deepseek_pool_group(kv.pending_kv, kv.pending_gate, pooled);
        kv.pending_kv.clear();
        kv.pending_gate.clear();
        std::vector<float> comp = rms_norm(pooled, L.attn_compressor_norm, eps);
        apply_rope_yarn(L.rope, comp, kv.compressed.size() * R, false);
        kv.compressed.push_back(std::move(comp));
      }
    }
    kv.raw.push_back(std::move(kv_row));
    vis = visible_rows(m, l, p);
    K = vis.size();
    e.resize(H * K);
    row_data.resize(K);
    for (std::size_t j = 0; j < K; ++j) row_data[j] = vis[j]->data();
    // The weighted sums' columns up to the vector holding the first rotated
    // column, then the rest.
    const std::size_t rotated = L.rope.n_rot < 2 ? 0 : std::min<std::size_t>(L.rope.n_rot, d);
    tail = rotated == 0 ? d : (d - rotated) / 8 * 8;
  };

  // The routing of the token at layer l's FFN site from the router's rows,
  // and the room of its experts' activations.
  std::pair<std::size_t, std::size_t> router_items{0, 0};
  std::atomic<std::uint32_t> rotated_left{0};  // runs of rotated columns still summing
  std::atomic<std::uint32_t> router_left{0};
  const auto route_token = [&](std::size_t l) {
    const DeepseekLayer& L = m.layers[l];
    const std::span<const float> router = std::span<const float>(joined_f).subspan(24, n_exp);
    routes = deepseek_route_experts(router, L.exp_probs_b, h.n_expert_used, h.weights_norm, h.expert_weights_scale);
    const std::uint64_t T = m.layer_kv[0].raw.size();
    if (auto forced = forced_routes(m, l, router, T == 0 ? 0 : T - 1)) routes = std::move(*forced);
    const std::size_t k = routes.size();
    for (const RoutedExpert& re : routes)
      if (re.expert >= n_exp) invariant_broken(fmt::format("deepseek41 layer {}: expert {} of {}", l, re.expert, n_exp));
    const std::size_t per = (n_ff + kRegionRows - 1) / kRegionRows;
    if (acts_experts < k) {
      acts_left.reset(new std::atomic<std::uint32_t>[k]);
      acts_experts = k;
    }
    for (std::size_t x = 0; x < k; ++x) acts_left[x].store(static_cast<std::uint32_t>(per), std::memory_order_relaxed);
    acts.resize(k * n_ff + F);
    qacts.resize(k + 1);
    down_out.resize((k + 1) * E);
  };

  const auto run_item = [&](std::size_t s, std::uint64_t item) {
    if (s == 0) {
      if (item >= projections) {
        const std::size_t l = item - projections;
        layer_angles[l] = rope_yarn_cos_sin(m.layers[l].rope, p);
        return;
      }
      return products.run(item);
    }
    const std::size_t l = (s - 1) / kSteps;
    const RegionLayer& r = plan[l];
    switch ((s - 1) % kSteps) {
      case kSiteA:
        products.run(item);
        if (item >= q_a_items.first && item < q_a_items.second && q_a_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
          query_input(l);
        return;
      case kSiteF:
        products.run(item);
        // The item that finishes the router's rows routes the token while
        // the others finish the site's products.
        if (item >= router_items.first && item < router_items.second &&
            router_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
          route_token(l);
        return;
      case kOutB: {
        // Rows of attn_output_b, then the streams and the FFN site's
        // pre-mix at them.
        const std::size_t r0 = item * kRegionRows, r1 = std::min(E, r0 + kRegionRows);
        fast_rows_product(*r.out_b_fast, r0, r1 - r0, qwo, attn.data() + r0);
        post_mix_range(attn.data() + r0, streams[0].data(), mix_a, E, r0, r1, next.data());
        pre_mix_range(next.data(), {mix_a[16], mix_a[17], mix_a[18], mix_a[19]}, E, r0, r1, premixed.data());
        return;
      }
      case kQuery: {
        if (item == 0) return attention_rows(l);
        const std::size_t r0 = (item - 1) * q_run, r1 = std::min(H * d, r0 + q_run);
        fast_rows_product(r.q, r0, r1 - r0, qqr, Q.data() + r0);
        if (q_rotates && r1 % d == 0)
          apply_rope_yarn_cos_sin(m.layers[l].rope, angles, std::span(Q).subspan(r1 - d, d), false);
        // The run's values final: their places among the heads side by
        // side too, while they are at hand.
        if (q_rotates)
          for (std::size_t rr = r0; rr < r1; ++rr) {
            const std::size_t hh = rr / d, i = rr % d;
            QT[((hh / 8) * d + i) * 8 + hh % 8] = Q[rr];
          }
        return;
      }
      case kScores:
        head_scores_lanes(vis, item * kRegionScoreRows, std::min(K, (item + 1) * kRegionScoreRows), Q.data(), QT.data(),
                          H, d, scale, e.data());
        return;
      case kWeights:
        head_weights(std::span(e).subspan(item * K, K), m.layers[l].attn_sinks[item]);
        return;
      case kValues: {
        // Every head over a run of columns, the runs of the rotated columns
        // first; the item that finishes the last of those de-rotates every
        // head.
        const std::size_t rot_items = (d - tail + kSumColumns - 1) / kSumColumns;
        std::size_t c0 = 0, c1 = 0;
        if (item < rot_items) {
          c0 = tail + item * kSumColumns;
          c1 = std::min(d, c0 + kSumColumns);
        } else {
          c0 = (item - rot_items) * kSumColumns;
          c1 = std::min(tail, c0 + kSumColumns);
        }
        weighted_rows_all_heads(row_data, e.data(), K, H, d, c0, c1, o.data());
        const bool last_rotated = item < rot_items && rotated_left.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (last_rotated)
          for (std::size_t hh = 0; hh < H; ++hh)
            apply_rope_yarn_cos_sin(m.layers[l].rope, angles, std::span(o).subspan(hh * d, d), true);
        // The output blocks' input rounded at the values each run makes
        // final, one 32-value block of the reference road per head and run.
        if (round_in_items && (item >= rot_items || last_rotated)) {
          const std::size_t r0 = item >= rot_items ? c0 : tail, r1 = item >= rot_items ? c1 : d;
          for (std::size_t hh = 0; hh < H; ++hh) {
            std::copy(o.begin() + hh * d + r0, o.begin() + hh * d + r1, o_rounded.begin() + hh * d + r0);
            round_reference_input(r.out_blocks[0].quant, r.out_blocks[0].experts,
                                  std::span(o_rounded).subspan(hh * d + r0, r1 - r0));
          }
        }
        return;
      }
      case kOutA: {
        const std::size_t g = item / out_parts, k = item % out_parts;
        const std::size_t rows = out_rows / out_parts;
        if (r.out_lanes != nullptr) {
          // Four groups of eight rows against the block's rounded input.
          q8_lanes_groups((*r.out_lanes)[g], std::span<const float>(o_rounded).subspan(g * w, w), k * rows / 8,
                          rows / 8, std::span(wo_a).subspan(g * out_rows, out_rows));
          return;
        }
        mat_vec_serial(mat_block(r.out_blocks[g], k, out_parts), std::span<const float>(o).subspan(g * w, w),
                       std::span(wo_a).subspan(g * out_rows + k * rows, rows));
        return;
      }
      case kGateUp: {
        const std::size_t k = routes.size(), per = (n_ff + kRegionRows - 1) / kRegionRows;
        if (item == k * per) {
          // The shared expert's activation from the site's gate and up.
          const std::span<const float> gs = std::span<const float>(joined_f).subspan(24 + n_exp, 2 * F);
          const std::span<float> act = std::span(acts).subspan(k * n_ff, F);
          swiglu_clamped_each(gs.first(F), gs.last(F), h.swiglu_clamp_shexp[l], act);
          qacts[k] = quantize_q8k(act);
          return;
        }
        const std::size_t x = item / per, r0 = (item % per) * kRegionRows, rows = std::min(kRegionRows, n_ff - r0);
        const std::size_t first = routes[x].expert * n_ff;
        float g[kRegionRows], u[kRegionRows];
        fast_rows_product(r.gate_exps, first + r0, rows, qfin, g);
        fast_rows_product(r.up_exps, first + r0, rows, qfin, u);
        swiglu_clamped_each(std::span<const float>(g, rows), std::span<const float>(u, rows), h.swiglu_clamp_exp[l],
                            std::span(acts).subspan(x * n_ff + r0, rows));
        if (acts_left[x].fetch_sub(1, std::memory_order_acq_rel) == 1)
          qacts[x] = quantize_q8k(std::span<const float>(acts).subspan(x * n_ff, n_ff));
        return;
      }
      default: {
        // A run of rows of one down product (the runs in order, each run's
        // products side by side); the item that finishes a run adds at its
        // rows the routed experts' weighted sum in list order (as the host
        // experts' pass adds them), the shared expert, the streams and,
        // unless the n-gram memory comes first, the next layer's pre-mix.
        const std::size_t k = routes.size(), run = item / (k + 1), x = item % (k + 1);
        const std::size_t r0 = run * kDownRows, r1 = std::min(E, r0 + kDownRows);
        if (x < k)
          fast_rows_product(r.down_exps, routes[x].expert * E + r0, r1 - r0, qacts[x], down_out.data() + x * E + r0);
        else
          fast_rows_product(r.shared_down, r0, r1 - r0, qacts[k], down_out.data() + k * E + r0);
        if (down_left[run].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        float acc[kDownRows];
        for (std::size_t j = r0; j < r1; ++j) {
          float routed = 0.0f;
          for (std::size_t xx = 0; xx < k; ++xx) {
            const float v = routes[xx].weight * down_out[xx * E + j];
            routed = v + routed;
          }
          const float none = 0.0f;  // the device side's share and the sum's start
          float sum = none + routed + none;
          sum = down_out[k * E + j] + sum;
          acc[j - r0] = sum;
        }
        post_mix_range(acc, streams[0].data(), mix_f, E, r0, r1, next.data());
        if (l + 1 < h.n_layer && !plan[l + 1].engram)
          pre_mix_range(next.data(), {mix_f[16], mix_f[17], mix_f[18], mix_f[19]}, E, r0, r1, premixed.data());
        return;
      }
    }
  };

  // The serial step that readies phase s + 1, and its count of items.
  const auto after = [&](std::size_t s) {
    if (s == 0) return open_layer(0, 1, false);
    const std::size_t l = (s - 1) / kSteps;
    const DeepseekLayer& L = m.layers[l];
    const RegionLayer& r = plan[l];
    switch ((s - 1) % kSteps) {
      case kSiteA: {
        if (q_a_items.first == q_a_items.second) query_input(l);
        angles.swap(layer_angles[l]);
        const std::size_t rotated = L.rope.n_rot < 2 ? 0 : std::min<std::size_t>(L.rope.n_rot, d);
        q_rotates = d % 64 == 0 && rotated <= 64;
        q_run = q_rotates ? 64 : kRegionRows;
        counts[s + 1] = 1 + (H * d + q_run - 1) / q_run;
        return;
      }
      case kQuery: {
        if (!q_rotates) {
          for (std::size_t hh = 0; hh < H; ++hh)
            apply_rope_yarn_cos_sin(L.rope, angles, std::span(Q).subspan(hh * d, d), false);
          heads_side_by_side(Q.data(), H, d, QT.data());
        }
        counts[s + 1] = (K + kRegionScoreRows - 1) / kRegionScoreRows;
        return;
      }
      case kScores:
        counts[s + 1] = H;
        return;
      case kWeights:
        rotated_left.store(static_cast<std::uint32_t>((d - tail + kSumColumns - 1) / kSumColumns),
                           std::memory_order_relaxed);
        // Runs of whole 32-value blocks of the lane-laid blocks' Q8_0 input
        // are rounded by the items that finish them.
        round_in_items = r.out_lanes != nullptr && !r.out_blocks[0].experts && kSumColumns == 32 && d % 32 == 0 &&
                         tail % 32 == 0 && w % 32 == 0;
        if (round_in_items) o_rounded.resize(H * d);
        counts[s + 1] = (d - tail + kSumColumns - 1) / kSumColumns + (tail + kSumColumns - 1) / kSumColumns;
        return;
      case kValues:
        out_rows = r.out_blocks[0].rows;
        out_parts = out_rows / out_item_rows(out_rows);
        if (r.out_lanes != nullptr && !round_in_items) {
          // Each block's input rounded once, as the reference road rounds it.
          o_rounded.assign(o.begin(), o.end());
          for (std::size_t g = 0; g < G; ++g)
            round_reference_input(r.out_blocks[g].quant, r.out_blocks[g].experts, std::span(o_rounded).subspan(g * w, w));
        }
        wo_a.resize(G * out_rows);
        counts[s + 1] = G * out_parts;
        return;
      case kOutA:
        qwo = quantize_q8k(wo_a);
        counts[s + 1] = (E + kRegionRows - 1) / kRegionRows;
        return;
      case kOutB: {
        streams[0].swap(next);
        fin = rms_norm(premixed, L.ffn_norm, eps);
        site_products(L.hc_ffn, streams[0], hs.rms_eps, r.ffn_mats, fin, roads, qfin, joined_f, products, &router_items,
                      hc_lanes_of(l, 1));
        router_left.store(static_cast<std::uint32_t>(router_items.second - router_items.first), std::memory_order_relaxed);
        counts[s + 1] = products.items();
        return;
      }
      case kSiteF: {
        std::array<float, 24> logits;
        std::copy_n(joined_f.begin(), 24, logits.begin());
        mix_f = hc_sinkhorn_mix(logits, L.hc_ffn.scale, L.hc_ffn.base, hs.eps, hs.iterations);
        if (router_items.first == router_items.second) route_token(l);
        const std::size_t k = routes.size(), per = (n_ff + kRegionRows - 1) / kRegionRows;
        counts[s + 1] = k * per + 1;
        return;
      }
      case kGateUp: {
        const std::size_t runs = (E + kDownRows - 1) / kDownRows;
        for (std::size_t i = 0; i < runs; ++i)
          down_left[i].store(static_cast<std::uint32_t>(routes.size() + 1), std::memory_order_relaxed);
        counts[s + 1] = runs * (routes.size() + 1);
        return;
      }
      default: {
        streams[0].swap(next);
        pre = {mix_f[16], mix_f[17], mix_f[18], mix_f[19]};
        if (l + 1 < h.n_layer) open_layer(l + 1, s + 1, !plan[l + 1].engram);
        return;
      }
    }
  };

  // Members follow the phase number rather than meeting (PhaseRun): the
  // member that finishes a phase's last item readies the next one.
  (void)phase_region(phases, [&](std::size_t s) -> std::uint64_t { return counts[s]; }, run_item, after);
  return status;
}

std::string profile_line(DeepseekModel& m, std::size_t n, std::uint64_t pos, Clock::time_point started) {
  std::uint64_t disk = 0;
  if (std::ifstream io("/proc/self/io"); io) {
    std::string line;
    while (std::getline(io, line)) {
      if (!line.starts_with("read_bytes: ")) continue;
      std::string_view rest(line);
      rest.remove_prefix(12);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
      if (auto v = parse_plus_decimal(rest)) {
        disk = *v >> 20;
        break;
      }
    }
  }
  DeepseekProfile& p = *m.profile;
  auto ms = [](std::atomic<std::uint64_t>& c) { return static_cast<double>(c.exchange(0)) / 1000.0; };
  const double route = ms(p.route), experts = ms(p.experts), shexp = ms(p.shexp), attn = ms(p.attn), hc = ms(p.hc),
               engram = ms(p.engram), head = ms(p.head);
  const std::uint64_t trips = gpu_round_trips.exchange(0), hits = slice_hits.exchange(0),
                      misses = slice_misses.exchange(0);
  const double total = std::chrono::duration<double>(Clock::now() - started).count() * 1000.0;
  return fmt::format(
      "{} tok at {}: disk_read_MB {} prof ms: route {:.1f} experts {:.1f} shexp {:.1f} attn {:.1f} hc {:.1f} engram "
      "{:.1f} head {:.1f} gpu-round-trips {} vram-expert-lookups hit {} miss {} total {:.1f}\n",
      n, pos, disk, route, experts, shexp, attn, hc, engram, head, trips, hits, misses, total);
}

}  // namespace

std::vector<std::vector<float>> engram_memory_rows(const DeepseekModel& m, std::size_t j, std::uint64_t p,
                                                   std::size_t n) {
  const EngramConfig& c = *m.hparams.engram;
  const Mat& table = *m.per_layer_token_embd;
  const std::size_t N = c.ngram_size, H = c.heads_per_ngram, D = c.n_embd_ple;
  const std::size_t rb = row_bytes(table.quant, table.cols);
  const std::int64_t pad = memory_id(c, static_cast<std::uint32_t>(c.pad_token_id));
  std::vector<std::vector<float>> out(n, std::vector<float>((N - 1) * H * D));
  std::vector<std::int64_t> ids(N);
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t P = p + t;
    const std::int64_t m0 = memory_id(c, m.history[P]);
    ids[0] = m0 < 0 ? pad : m0;
    bool bad = m0 < 0;
    for (std::size_t k = 1; k < N; ++k) {
      const std::int64_t v = P >= k ? memory_id(c, m.history[P - k]) : -1;
      bad = bad || v < 0;
      ids[k] = bad ? pad : v;
    }
    std::uint64_t hash = c.multipliers[j * N] * static_cast<std::uint64_t>(ids[0]);
    for (std::size_t k = 1; k < N; ++k) {
      hash = (c.multipliers[j * N + k] * static_cast<std::uint64_t>(ids[k])) ^ hash;
      for (std::size_t g = 0; g < H; ++g) {
        const std::size_t ci = j * (N - 1) * H + (k - 1) * H + g;
        const std::uint64_t row = hash % c.head_vocab_sizes[ci] + c.head_offsets[ci];
        float* dst = out[t].data() + ((k - 1) * H + g) * D;
        dequantize_row(table.quant, table.data + row * rb, rb, dst, D);
        if (table.scale != 1.0f)
          for (std::size_t i = 0; i < D; ++i) dst[i] *= table.scale;
      }
    }
  }
  return out;
}

std::vector<Mat> attention_input_mats(const DeepseekLayer& L) {
  std::vector<Mat> mats{L.attn_q_a, L.attn_kv};
  if (L.attn_compressor_kv) mats.push_back(*L.attn_compressor_kv);
  if (L.attn_compressor_gate) mats.push_back(*L.attn_compressor_gate);
  return mats;
}

std::vector<std::vector<float>> project_rows(std::span<const Mat> mats, std::span<const std::vector<float>> rows) {
  std::vector<std::vector<float>> out;
  if (rows.size() == 1) {
    const std::vector<float> joined = mat_vec_multi(mats, rows[0], 0);
    std::size_t at = 0;
    for (const Mat& m : mats) {
      out.emplace_back(joined.begin() + static_cast<std::ptrdiff_t>(at),
                       joined.begin() + static_cast<std::ptrdiff_t>(at + m.rows));
      at += m.rows;
    }
    return out;
  }
  std::vector<std::span<const float>> spans(rows.begin(), rows.end());
  for (const Mat& m : mats) out.push_back(mat_mul_rows(m, spans));
  return out;
}

Result<void> deepseek_dump_tensor(const DeepseekModel& m, std::string_view name, std::int32_t layer,
                                  std::span<const float> values) {
  return family_dump_append(m.switches.dump, m.trace, name, layer, values);
}

std::size_t deepseek_chunk_size(const DeepseekModel& m) {
  return chunk_count_overrides(read_family_switches("TORVEX_DS"), m.trace, 512);
}

Result<std::vector<float>> deepseek_forward(DeepseekModel& m, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return std::vector<float>{};
  const std::size_t chunk = deepseek_chunk_size(m);
  const std::size_t head = ids.size() - 1;
  for (std::size_t at = 0; at < head;) {
    const std::size_t len = std::min(chunk, head - at);
    TRY(deepseek_forward_step(m, ids.subspan(at, len), false));
    add_prefill_progress(len);
    at += len;
  }
  std::vector<float> logits = TRY(deepseek_forward_step(m, ids.subspan(head, 1), true));
  add_prefill_progress(1);
  return logits;
}

Result<std::vector<float>> deepseek_forward_step(DeepseekModel& m, std::span<const std::uint32_t> ids,
                                                 bool want_logits) {
  const auto started = Clock::now();
  const DeepseekHparams& h = m.hparams;
  const std::size_t E = h.n_embd, n = ids.size();
  if (n == 0) return std::vector<float>{};
  m.switches = read_family_switches("TORVEX_DS");
  const bool single = n == 1;
  const std::uint64_t p = m.history.size();
  if (deepseek_state_needs_rebuild(m)) deepseek_reset_state(m);
  m.history.insert(m.history.end(), ids.begin(), ids.end());
  const HcSettings hs{.eps = h.hc_eps, .iterations = h.hc_sinkhorn_iters, .rms_eps = h.rms_eps};

  std::vector<std::vector<float>> streams(n, std::vector<float>(4 * E));
  std::vector<std::array<float, 4>> pre(n, {1.0f, 0.0f, 0.0f, 0.0f});
  const std::size_t rb = row_bytes(m.token_embd.quant, m.token_embd.cols);
  for (std::size_t t = 0; t < n; ++t)
    if (ids[t] >= m.token_embd.rows)
      return fail("token id {} is past the {} rows of token_embd.weight", ids[t], m.token_embd.rows);
  each_token(n, [&](std::size_t t) {
    float* row = streams[t].data();
    dequantize_row(m.token_embd.quant, m.token_embd.data + static_cast<std::size_t>(ids[t]) * rb, rb, row, E);
    if (m.token_embd.scale != 1.0f)
      for (std::size_t i = 0; i < E; ++i) row[i] *= m.token_embd.scale;
    for (std::size_t s = 1; s < 4; ++s) std::copy_n(row, E, streams[t].begin() + static_cast<std::ptrdiff_t>(s * E));
  });
  TRY(dump_if(m, single, "hc_init", -1, streams[0]));

  AttentionScratch scratch;
  std::vector<std::vector<float>> engram_kv;
  const bool joined_passes = single && !m.trace && !m.switches.dump;
  // A one-token step on the host: every layer in one region when its
  // products fit it.
  std::optional<std::vector<RegionLayer>> region;
  const CpuRoads roads = CpuRoads::now();
  if (joined_passes && m.out_a_lanes.size() != h.n_layer) {
    m.out_a_lanes.clear();
    for (const DeepseekLayer& L : m.layers) {
      std::vector<Q8Lanes>& blocks = m.out_a_lanes.emplace_back();
      const std::size_t G = h.n_groups;
      if (L.attn_output_a.handle || G == 0 || L.attn_output_a.rows % G != 0) continue;
      for (std::size_t g = 0; g < G; ++g) {
        std::optional<Q8Lanes> b = q8_lanes_of(mat_block(L.attn_output_a, g, G));
        if (!b) {
          blocks.clear();
          break;
        }
        blocks.push_back(std::move(*b));
      }
    }
  }
  if (joined_passes && m.hc_lanes.size() != h.n_layer) {
    m.hc_lanes.clear();
    for (const DeepseekLayer& L : m.layers)
      m.hc_lanes.push_back({L.hc_attn.fn.handle ? std::nullopt : q8_lanes_of(L.hc_attn.fn),
                            L.hc_ffn.fn.handle ? std::nullopt : q8_lanes_of(L.hc_ffn.fn)});
  }
  if (joined_passes) region = region_layers(m, roads);
  if (region) {
    const auto region_start = Clock::now();
    TRY(region_step(m, *region, p, streams, pre[0], hs, roads));
    m.profile->attn += micros_since(region_start);
  }
  if (joined_passes && h.engram && !region) engram_kv = engram_projections_token(m, p);
  for (std::size_t l = 0; l < h.n_layer && !region; ++l) {
    const DeepseekLayer& L = m.layers[l];
    const std::int32_t layer = static_cast<std::int32_t>(l);
    if (h.engram) {
      const auto& pl = h.engram->ple_layers;
      if (const auto it = std::find(pl.begin(), pl.end(), l); it != pl.end()) {
        const std::size_t j = static_cast<std::size_t>(it - pl.begin());
        TRY(engram_branch(m, l, j, p, streams, joined_passes ? &engram_kv[j] : nullptr));
      }
    }
    TRY(dump_if(m, single, "layer_inp", layer, streams[0]));
    auto span_start = Clock::now();
    std::vector<std::vector<float>> a(n);
    // Token 0's pre-mix is kept for the dumps of a one-token step.
    std::vector<float> x(E);
    each_token(n, [&](std::size_t t) {
      std::vector<float> xt(E);
      hc_pre_mix(streams[t], pre[t], xt);
      a[t] = rms_norm(xt, L.attn_norm, h.rms_eps);
      if (t == 0) x = std::move(xt);
    });
    TRY(dump_if(m, single, "hc_attn_pre", layer, x));
    TRY(dump_if(m, single, "attn_norm", layer, a[0]));
    const std::vector<Mat> in_mats = attention_input_mats(L);
    std::optional<HcSiteResult> joined_a;
    if (joined_passes) joined_a = site_mix_token(L.hc_attn, hs, streams[0], in_mats, a[0]);
    HcSiteResult site_a = joined_a ? std::move(*joined_a) : hc_site_mix(L.hc_attn, hs, streams, in_mats, a);
    m.profile->hc += micros_since(span_start);

    const auto attn_start = Clock::now();
    const std::vector<float> o = TRY(deepseek_attention(m, l, p, n, site_a.extras, scratch));
    m.profile->attn += micros_since(attn_start);
    TRY(dump_if(m, single, "attn_out", layer, o));

    span_start = Clock::now();
    std::vector<std::vector<float>> fin(n);
    each_token(n, [&](std::size_t t) {
      std::vector<float> next(4 * E), xt(E);
      hc_post_mix(std::span(o).subspan(t * E, E), streams[t], site_a.mixes[t], next);
      streams[t] = std::move(next);
      const std::array<float, 4> w{site_a.mixes[t][16], site_a.mixes[t][17], site_a.mixes[t][18], site_a.mixes[t][19]};
      hc_pre_mix(streams[t], w, xt);
      fin[t] = rms_norm(xt, L.ffn_norm, h.rms_eps);
      if (t == 0) x = std::move(xt);
    });
    TRY(dump_if(m, single, "hc_attn_post", layer, streams[0]));
    TRY(dump_if(m, single, "hc_ffn_pre", layer, x));
    TRY(dump_if(m, single, "ffn_norm", layer, fin[0]));
    // One token on the host: the shared expert's gate and up read the same
    // input as the router, so they ride in the site's pass.
    const bool shared_early = joined_passes && shared_in_site(m, L);
    std::vector<Mat> site_mats{L.ffn_gate_inp};
    if (shared_early) {
      site_mats.push_back(L.ffn_gate_shexp);
      site_mats.push_back(L.ffn_up_shexp);
    }
    std::optional<HcSiteResult> joined_f;
    if (joined_passes) joined_f = site_mix_token(L.hc_ffn, hs, streams[0], site_mats, fin[0]);
    HcSiteResult site_f = joined_f ? std::move(*joined_f) : hc_site_mix(L.hc_ffn, hs, streams, site_mats, fin);
    std::vector<float> shared_gu;
    if (shared_early) {
      shared_gu = std::move(site_f.extras[1]);
      shared_gu.insert(shared_gu.end(), site_f.extras[2].begin(), site_f.extras[2].end());
    }
    m.profile->hc += micros_since(span_start);

    std::vector<float> e;
    if (single)
      e = TRY(moe_token(m, l, site_f.extras[0], fin[0], shared_early ? &shared_gu : nullptr));
    else
      e = moe_run(m, l, site_f.extras[0], fin);
    TRY(dump_if(m, single, "ffn_out", layer, e));

    span_start = Clock::now();
    each_token(n, [&](std::size_t t) {
      std::vector<float> next(4 * E);
      hc_post_mix(std::span(e).subspan(t * E, E), streams[t], site_f.mixes[t], next);
      streams[t] = std::move(next);
      pre[t] = {site_f.mixes[t][16], site_f.mixes[t][17], site_f.mixes[t][18], site_f.mixes[t][19]};
    });
    m.profile->hc += micros_since(span_start);
    TRY(dump_if(m, single, "l_out", layer, streams[0]));
  }

  const auto head_start = Clock::now();
  std::vector<float> logits;
  if (want_logits) {
    std::vector<float> hv(E);
    hc_pre_mix(streams[n - 1], pre[n - 1], hv);
    TRY(dump_if(m, single, "hc_out", -1, hv));
    const std::vector<float> r = rms_norm(hv, m.output_norm, h.rms_eps);
    TRY(dump_if(m, single, "result_norm", -1, r));
    logits.assign(m.output.rows, 0.0f);
    mat_vec(m.output, r, logits);
    TRY(dump_if(m, single, "result_output", -1, logits));
  }
  m.profile->head += micros_since(head_start);
  if (m.switches.prof) {
    const std::string line = profile_line(m, n, p, started);
    std::fputs(line.c_str(), stderr);
  }
  return logits;
}

}  // namespace torvex
