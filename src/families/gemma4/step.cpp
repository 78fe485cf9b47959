// The one-position road of the gemma4 passes on the CPU's fast kernels.
#include "families/gemma4/step.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <memory>

#include "base/dot8.hpp"
#include "base/expf.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "cpu_moe/products.hpp"
#include "cpu_moe/q8k.hpp"
#include "mat/products.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

void gemma4_softmax_row(std::span<float> row) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : row)
    if (!std::isnan(v) && v > m) m = v;
  expf_shifted(row, m);
  float sum = 0.0f;
  for (float v : row) sum += v;
  for (float& v : row) v /= sum;
}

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

// Rows of the weight products per item, stored rows per attention score
// item, output values per attention value item.
constexpr std::size_t kRows = 32;
static_assert(256 % kRows == 0, "an activation block of 256 values is a whole number of items");
constexpr std::uint64_t kScoreRows = 16;
constexpr std::uint64_t kValueCols = 32;

// A dense layer's matrices on the fast road.
struct DenseRoads {
  FastRows q, k, o, gate, up, down;
  std::optional<FastRows> v;
};

std::optional<DenseRoads> dense_roads(const Gemma4Model& model, std::size_t layer, const CpuRoads& roads) {
  const Gemma4Hparams& hp = model.hparams;
  const Gemma4Layer& l = model.layers[layer];
  const std::uint64_t d = hp.sliding_window_pattern[layer] ? hp.key_length_swa : hp.key_length;
  if (hp.expert_count != 0 || d % 8 != 0) return std::nullopt;
  const std::optional<FastRows> fq = fast_rows(l.attn_q, roads), fk = fast_rows(l.attn_k, roads);
  const std::optional<FastRows> fv = l.attn_v ? fast_rows(*l.attn_v, roads) : std::nullopt;
  const std::optional<FastRows> fo = fast_rows(l.attn_output, roads);
  const std::optional<FastRows> fg = fast_rows(l.ffn_gate, roads), fu = fast_rows(l.ffn_up, roads);
  const std::optional<FastRows> fd = fast_rows(l.ffn_down, roads);
  if (!fq || !fk || (l.attn_v && !fv) || !fo || !fg || !fu || !fd) return std::nullopt;
  return DenseRoads{.q = *fq, .k = *fk, .o = *fo, .gate = *fg, .up = *fu, .down = *fd, .v = fv};
}

// Rows asked for ahead of the value sums, and the cache lines of n
// floats from p asked for.
constexpr std::uint64_t kAhead = 12;
inline void prefetch_span(const float* p, std::size_t n) {
  const char* b = reinterpret_cast<const char*>(p);
  const char* e = reinterpret_cast<const char*>(p + n) - 1;
  for (; b < e; b += 64) _mm_prefetch(b, _MM_HINT_T0);
  _mm_prefetch(e, _MM_HINT_T0);
}

// The value sums of NH query heads over NV vectors of eight output values
// from column c: each value's sum over the rows in ascending order from
// +0, as gemma4_attend_group adds them.
template <std::size_t NH, std::size_t NV>
void value_sums(const float* const* probs, const float* values, std::uint64_t stride, std::uint64_t lo,
                std::uint64_t hi, std::uint64_t c, float* const* outs) {
  __m256 acc[NH][NV];
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t k = 0; k < NV; ++k) acc[h][k] = _mm256_setzero_ps();
  for (std::uint64_t r = lo; r < hi; ++r) {
    const float* vr = values + r * stride + c;
    // The stored rows lie a key/value width apart: the row some way ahead
    // asked for while this one is summed.
    if (r + kAhead < hi) prefetch_span(vr + kAhead * stride, 8 * NV);
    __m256 v[NV];
    for (std::size_t k = 0; k < NV; ++k) v[k] = _mm256_loadu_ps(vr + 8 * k);
    for (std::size_t h = 0; h < NH; ++h) {
      const __m256 p = _mm256_set1_ps(probs[h][r - lo]);
      for (std::size_t k = 0; k < NV; ++k) acc[h][k] = _mm256_add_ps(acc[h][k], _mm256_mul_ps(p, v[k]));
    }
  }
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t k = 0; k < NV; ++k) _mm256_storeu_ps(outs[h] + c + 8 * k, acc[h][k]);
}

template <std::size_t NH>
void value_sums_of(std::size_t nv, const float* const* probs, const float* values, std::uint64_t stride,
                   std::uint64_t lo, std::uint64_t hi, std::uint64_t c, float* const* outs) {
  switch (nv) {
    case 4: return value_sums<NH, 4>(probs, values, stride, lo, hi, c, outs);
    case 3: return value_sums<NH, 3>(probs, values, stride, lo, hi, c, outs);
    case 2: return value_sums<NH, 2>(probs, values, stride, lo, hi, c, outs);
    default: return value_sums<NH, 1>(probs, values, stride, lo, hi, c, outs);
  }
}

}  // namespace

bool gemma4_step_dense_fits(const Gemma4Model& model, std::size_t layer, const CpuRoads& roads) {
  return dense_roads(model, layer, roads).has_value();
}

void gemma4_step_dense_layers(Gemma4Model& model, std::size_t first, std::size_t last, std::span<float> x,
                              std::uint64_t position, const CpuRoads& roads) {
  const Gemma4Hparams& hp = model.hparams;
  Gemma4Profile& prof = gemma4_profile();
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const float eps = hp.rms_epsilon;
  const std::uint64_t H = hp.head_count, n = hp.embedding_length, f = hp.feed_forward_length;
  const std::uint64_t hi = position + 1;
  const std::uint64_t W = hp.sliding_window;

  // The rotation of this position for either kind of layer.
  std::vector<float> cs_swa(hp.key_length_swa), cs_global(hp.key_length);
  gemma4_rope_row(hp.rope_freq_base_swa, hp.key_length_swa, {}, position, cs_swa.data());
  gemma4_rope_row(hp.rope_freq_base, hp.key_length, model.rope_freqs, position, cs_global.data());

  // What every layer of the run reads: its roads, its attention's shape,
  // its new key and value rows (the cache grown before the region).
  struct Plan {
    DenseRoads r;
    std::uint64_t d = 0, Hkv = 0, G = 0, qw = 0, kw = 0, lo = 0, span = 0, chunks = 0, cols = 0;
    const float* cs = nullptr;
    float* K = nullptr;
    float* V = nullptr;
  };
  std::vector<Plan> plans;
  std::uint64_t d_max = 0, scores_max = 0;
  for (std::size_t i = first; i < last; ++i) {
    const bool sliding = hp.sliding_window_pattern[i];
    Plan pl{.r = *dense_roads(model, i, roads)};
    pl.d = sliding ? hp.key_length_swa : hp.key_length;
    pl.Hkv = hp.head_count_kv[i];
    pl.G = H / pl.Hkv;
    pl.qw = H * pl.d;
    pl.kw = pl.Hkv * pl.d;
    pl.lo = sliding && hi > W ? hi - W : 0;
    pl.span = hi - pl.lo;
    pl.chunks = (pl.span + kScoreRows - 1) / kScoreRows;
    pl.cols = (pl.d + kValueCols - 1) / kValueCols;
    pl.cs = sliding ? cs_swa.data() : cs_global.data();
    plans.push_back(pl);
    d_max = std::max(d_max, pl.d);
    scores_max = std::max(scores_max, H * pl.span);
  }
  for (std::size_t i = first; i < last; ++i) {
    Gemma4KvPair& kv = model.kv_store[i];
    Plan& pl = plans[i - first];
    const std::size_t at = kv.keys.size();
    kv.keys.resize(at + pl.kw);
    kv.values.resize(at + pl.kw);
    pl.K = kv.keys.data() + at;
    pl.V = kv.values.data() + at;
  }

  std::vector<float> xs(x.begin(), x.end()), a(n), h(n), tmp(n);
  std::vector<float> Q(H * d_max), att(H * d_max), scores(scores_max), attn_rows(n), act(f), down_rows(n);
  std::vector<BlockQ8K> qa((n + 255) / 256), qatt, qact((f + 255) / 256);
  a = xs;
  gemma4_norm(a, model.layers[first].attn_norm, eps);
  quantize_q8k_into(a, qa);

  // The phases of a layer, in order.
  enum Step : std::uint32_t { kHeads, kScores, kSoftmax, kValues, kOutput, kGateUp, kDown, kSteps };
  const std::size_t phases = (last - first) * kSteps;
  // Per layer: the gate and up items left of each block of the activation.
  const std::size_t act_blocks = (f + 255) / 256;
  std::unique_ptr<std::atomic<std::uint32_t>[]> block_left(new std::atomic<std::uint32_t>[(last - first) * act_blocks]);
  for (std::size_t i = 0; i < last - first; ++i) {
    for (std::size_t b = 0; b < act_blocks; ++b) {
      const std::size_t rows = std::min<std::size_t>(256, f - b * 256);
      block_left[i * act_blocks + b].store(static_cast<std::uint32_t>((rows + kRows - 1) / kRows),
                                           std::memory_order_relaxed);
    }
  }
  const auto items = [&](std::size_t s) -> std::uint64_t {
    const Plan& pl = plans[s / kSteps];
    const std::uint64_t kv_items = model.layers[first + s / kSteps].attn_v ? 2 * pl.Hkv : pl.Hkv;
    switch (s % kSteps) {
      case kHeads: return kv_items + H;
      case kScores: return pl.chunks;
      case kSoftmax: return H;
      case kValues: return pl.Hkv * pl.cols;
      case kGateUp: return (f + kRows - 1) / kRows;
      default: return (n + kRows - 1) / kRows;
    }
  };

  const auto run_item = [&](std::size_t s, std::uint64_t item) {
    const std::size_t li = first + s / kSteps;
    const Gemma4Layer& l = model.layers[li];
    const Plan& pl = plans[s / kSteps];
    const std::uint64_t d = pl.d, Hkv = pl.Hkv, G = pl.G, lo = pl.lo, span = pl.span;
    const Gemma4KvPair& kv = model.kv_store[li];
    switch (s % kSteps) {
      case kHeads: {
        // Key head j (without a value projection its raw rows are value
        // head j, taken before the key's norm), value head j - Hkv, then
        // the query heads; each with its norm and rotation.
        const std::uint64_t kv_items = l.attn_v ? 2 * Hkv : Hkv;
        if (item < Hkv) {
          float* row = pl.K + item * d;
          fast_rows_product(pl.r.k, item * d, d, qa, row);
          if (!l.attn_v) {
            std::copy_n(row, d, pl.V + item * d);
            gemma4_head_norm_rope(pl.V + item * d, d, {}, eps, nullptr);
          }
          gemma4_head_norm_rope(row, d, l.attn_k_norm, eps, pl.cs);
        } else if (item < kv_items) {
          float* row = pl.V + (item - Hkv) * d;
          fast_rows_product(*pl.r.v, (item - Hkv) * d, d, qa, row);
          gemma4_head_norm_rope(row, d, {}, eps, nullptr);
        } else {
          const std::uint64_t hq = item - kv_items;
          float* row = Q.data() + hq * d;
          fast_rows_product(pl.r.q, hq * d, d, qa, row);
          gemma4_head_norm_rope(row, d, l.attn_q_norm, eps, pl.cs);
        }
        return;
      }
      case kScores: {
        // Every group's query heads against a run of stored rows, eight
        // rows at a time (the rows of all groups side by side, read in
        // order), the rows left one by one.
        const std::uint64_t j0 = lo + item * kScoreRows, j1 = std::min(hi, j0 + kScoreRows);
        float dots[8 * 8];
        std::uint64_t j = j0;
        for (; j + 8 <= j1; j += 8) {
          for (std::uint64_t g = 0; g < Hkv; ++g) {
            const float* q = Q.data() + g * G * d;
            float* sc = scores.data() + g * G * span;
            const float* rows[8];
            for (std::uint64_t u = 0; u < 8; ++u) rows[u] = kv.keys.data() + ((j + u) * Hkv + g) * d;
            for (std::uint64_t h0 = 0; h0 < G; h0 += 8) {
              const std::uint64_t gh = std::min<std::uint64_t>(8, G - h0);
              dot8_sequential_many(rows, q + h0 * d, d, gh, d, dots);
              for (std::uint64_t hh = 0; hh < gh; ++hh)
                for (std::uint64_t u = 0; u < 8; ++u) sc[(h0 + hh) * span + (j - lo) + u] = dots[hh * 8 + u];
            }
          }
        }
        for (; j < j1; ++j)
          for (std::uint64_t g = 0; g < Hkv; ++g) {
            const float* kr = kv.keys.data() + (j * Hkv + g) * d;
            for (std::uint64_t hh = 0; hh < G; ++hh) {
              const float* qv = Q.data() + (g * G + hh) * d;
              float sum = 0.0f;
              for (std::uint64_t i = 0; i < d; ++i) sum += qv[i] * kr[i];
              scores[(g * G + hh) * span + (j - lo)] = sum;
            }
          }
        return;
      }
      case kSoftmax: {
        gemma4_softmax_row(std::span<float>(scores.data() + item * span, span));
        return;
      }
      case kValues: {
        // A group's query heads over a run of output values, two heads at
        // a time, each value row read once for them.
        const std::uint64_t g = item / pl.cols, c = (item % pl.cols) * kValueCols;
        const std::size_t nv = std::min<std::uint64_t>(kValueCols, d - c) / 8;
        const float* values = kv.values.data() + g * d;
        std::uint64_t hh = 0;
        for (; hh + 2 <= G; hh += 2) {
          const float* probs[2] = {scores.data() + (g * G + hh) * span, scores.data() + (g * G + hh + 1) * span};
          float* outs[2] = {att.data() + (g * G + hh) * d, att.data() + (g * G + hh + 1) * d};
          value_sums_of<2>(nv, probs, values, pl.kw, lo, hi, c, outs);
        }
        if (hh < G) {
          const float* probs[1] = {scores.data() + (g * G + hh) * span};
          float* outs[1] = {att.data() + (g * G + hh) * d};
          value_sums_of<1>(nv, probs, values, pl.kw, lo, hi, c, outs);
        }
        return;
      }
      case kOutput: {
        const std::size_t r0 = item * kRows, rows = std::min<std::size_t>(kRows, n - r0);
        fast_rows_product(pl.r.o, r0, rows, qatt, attn_rows.data() + r0);
        return;
      }
      case kGateUp: {
        const std::size_t r0 = item * kRows, rows = std::min<std::size_t>(kRows, f - r0);
        float gv[kRows], uv[kRows];
        fast_rows_product(pl.r.gate, r0, rows, qa, gv);
        fast_rows_product(pl.r.up, r0, rows, qa, uv);
        for (std::size_t i = 0; i < rows; ++i) act[r0 + i] = gemma4_gated(gv[i], uv[i]);
        // The item that finishes a 256-value block of the activation last
        // quantises it for the down projection.
        const std::size_t b = r0 / 256;
        if (block_left[(s / kSteps) * act_blocks + b].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        const std::size_t b0 = b * 256;
        quantize_q8k_into(std::span<const float>(act.data() + b0, std::min<std::size_t>(256, f - b0)),
                          std::span<BlockQ8K>(qact.data() + b, 1));
        return;
      }
      default: {
        const std::size_t r0 = item * kRows, rows = std::min<std::size_t>(kRows, n - r0);
        fast_rows_product(pl.r.down, r0, rows, qact, down_rows.data() + r0);
        return;
      }
    }
  };

  // The steps of the one row that ready the phase after s, run by the
  // member that finishes phase s's last item.
  const auto after = [&](std::size_t s) {
    const std::size_t li = first + s / kSteps;
    const Gemma4Layer& l = model.layers[li];
    const Plan& pl = plans[s / kSteps];
    switch (s % kSteps) {
      case kValues:
        qatt.resize((pl.qw + 255) / 256);
        quantize_q8k_into(std::span<const float>(att.data(), pl.qw), qatt);
        return;
      case kOutput:
        std::copy(attn_rows.begin(), attn_rows.end(), tmp.begin());
        gemma4_norm(tmp, l.post_attention_norm, eps);
        for (std::uint64_t e = 0; e < n; ++e) h[e] = xs[e] + tmp[e];
        std::copy(h.begin(), h.end(), a.begin());
        gemma4_norm(a, l.ffn_norm, eps);
        quantize_q8k_into(a, qa);
        return;
      case kDown:
        std::copy(down_rows.begin(), down_rows.end(), tmp.begin());
        gemma4_norm(tmp, l.post_ffw_norm, eps);
        for (std::uint64_t e = 0; e < n; ++e) xs[e] = l.layer_output_scale * (h[e] + tmp[e]);
        if (li + 1 < last) {
          std::copy(xs.begin(), xs.end(), a.begin());
          gemma4_norm(a, model.layers[li + 1].attn_norm, eps);
          quantize_q8k_into(a, qa);
        }
        return;
      default:
        return;
    }
  };

  // Members follow the phase number rather than meeting (PhaseRun): the
  // member that finishes a phase's last item readies the next one.
  (void)phase_region(phases, items, run_item, after);
  std::copy(xs.begin(), xs.end(), x.begin());
  prof.attn.fetch_add(static_cast<std::uint64_t>((Clock::now() - t0).count()), std::memory_order_relaxed);
}

}  // namespace torvex
