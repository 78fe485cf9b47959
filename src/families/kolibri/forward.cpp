/*
 * Runs tokens through every layer and returns the logits of the last one. kolibri_forward cuts a
 * prompt into chunks; kolibri_forward_step embeds a chunk, then for each layer adds the normed
 * attention output and the normed feed-forward output to the hidden rows. Attention appends keys
 * and values to per-layer f16 caches, picks a sparse key list per token on full layers and runs on
 * a device or the CPU. The mixture of experts routes each token, splits the experts into two
 * halves that run side by side and steers that split by their times. Caches, cache_base and
 * token_history persist between calls and must stay in step, so one model can serve only one call
 * at a time.
 */
#include "families/kolibri/forward.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "base/argmax.hpp"
#include "base/half.hpp"
#include "family_ops/attention_f16.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/gate_up.hpp"
#include "family_ops/routing.hpp"
#include "family_ops/top_k.hpp"
#include "family_ops/switches.hpp"
#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "mat/context.hpp"
#include "mat/experts.hpp"
#include "mat/products.hpp"
#include "mat/routines.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

// A token with a sparse key list still sees the first 8 positions and its own last 128, itself
// included; scoring decides only about those in between.
constexpr std::uint64_t kSinks = 8;
constexpr std::uint64_t kRecent = 128;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


// Maps a router logit to a weight between 0 and 1; a logit of 0 gives 0.5.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The k best scored positions, ascending.
std::vector<std::uint32_t> best_ascending(std::vector<ScoredPosition> items, std::size_t k) {
  // The selection orders by score, so the sort puts the result back in position order: scores 1,
  // 5, 3 at positions 0, 1, 2 with k = 2 give {1, 2}. The key lists built from this rely on that
  // order.
  std::vector<std::uint32_t> out = select_top_k(std::move(items), k);
  std::sort(out.begin(), out.end());
  return out;
}

// Cuts a flat buffer into views without copying, so the buffer must outlive the rows. A tail
// shorter than a row is left out: 10 values at width 4 give two rows.
std::vector<std::span<const float>> rows_of(std::span<const float> flat, std::size_t width) {
  std::vector<std::span<const float>> rows;
  if (width == 0) return rows;
  for (std::size_t at = 0; at + width <= flat.size(); at += width) rows.push_back(flat.subspan(at, width));
  return rows;
}

// y = x / rms(x) over the row's own length m, times w.
std::vector<float> norm_rows(std::size_t L, float eps, std::span<const float> flat, std::size_t m,
                             std::span<const float> w) {
  // A row length of 0 gives no rows instead of a division by zero.
  const std::size_t n = m ? flat.size() / m : 0;
  std::vector<float> out(n * L, 0.0f);
  for (std::size_t t = 0; t < n; ++t) {
    const float* x = flat.data() + t * m;
    float ss = 0.0f;
    for (std::size_t i = 0; i < m; ++i) ss += x[i] * x[i];
    // eps inside the root keeps an all-zero row finite. Without eps, a row {3, 4} has a mean
    // square of 12.5, so r is about 0.283 and the row becomes about {0.85, 1.13}.
    const float r = 1.0f / std::sqrt(eps + ss / static_cast<float>(m));
    float* y = out.data() + t * L;
    for (std::size_t i = 0; i < std::min(L, m); ++i) y[i] = r * x[i];
    // Values without a weight keep their plain normed value, so an empty w means no scaling.
    for (std::size_t i = 0; i < std::min(L, w.size()); ++i) y[i] = y[i] * w[i];
  }
  return out;
}

// hidden[t] += rmsnorm(v[t]) * w over E values (the residual of a block).
void add_normed(std::vector<float>& hidden, std::span<const float> v, std::size_t E, float eps,
                std::span<const float> w) {
  // Only rows present in both buffers are touched. The norm is taken of the block's output v,
  // never of hidden, which simply accumulates.
  const std::size_t n = std::min(hidden.size() / E, v.size() / E);
  std::vector<float> u(E);
  for (std::size_t t = 0; t < n; ++t) {
    const float* x = v.data() + t * E;
    float ss = 0.0f;
    for (std::size_t i = 0; i < E; ++i) ss += x[i] * x[i];
    const float r = 1.0f / std::sqrt(eps + ss / static_cast<float>(E));
    for (std::size_t i = 0; i < E; ++i) u[i] = r * x[i];
    for (std::size_t i = 0; i < std::min(E, w.size()); ++i) u[i] = u[i] * w[i];
    for (std::size_t i = 0; i < E; ++i) hidden[t * E + i] += u[i];
  }
}

using RopeTable = std::vector<std::pair<float, float>>;  // per token, d/2 (cos, sin)

std::vector<RopeTable> rope_tables(std::size_t n, std::uint64_t pos0, std::size_t d, float base) {
  // Dimension k turns at pos x base^(-2k/d), reached by multiplying with `step` again and again.
  // For d = 4 and base 10000 the step is 0.01, so position 5 has the angles 5 and 0.05. Computing
  // each angle directly could round differently and change the last bits.
  const float step = std::pow(base, -2.0f / static_cast<float>(d));
  std::vector<RopeTable> tables(n, RopeTable(d / 2));
  for (std::size_t t = 0; t < n; ++t) {
    float angle = static_cast<float>(pos0 + t);
    for (std::size_t k = 0; k < d / 2; ++k) {
      tables[t][k] = {std::cos(angle), std::sin(angle)};
      angle = angle * step;
    }
  }
  return tables;
}

// Normalises each d-wide head in place and, with tables, rotates dimension k
// with k + d/2.
void head_norm_rope(std::span<float> buf, std::span<const float> w, std::size_t heads_per_token, std::size_t d,
                    float eps, const std::vector<RopeTable>* tables) {
  // The buffer holds token after token and, within a token, head after head, so head c belongs to
  // token c / heads_per_token.
  const std::size_t heads = buf.size() / d;
  for (std::size_t c = 0; c < heads; ++c) {
    float* x = buf.data() + c * d;
    float ss = 0.0f;
    for (std::size_t i = 0; i < d; ++i) ss += x[i] * x[i];
    const float r = 1.0f / std::sqrt(ss / static_cast<float>(d) + eps);
    for (std::size_t i = 0; i < d; ++i) x[i] = r * x[i];
    for (std::size_t i = 0; i < std::min(d, w.size()); ++i) x[i] = x[i] * w[i];
    if (tables) {
      const RopeTable& tab = (*tables)[c / heads_per_token];
      const std::size_t half = d / 2;
      for (std::size_t k = 0; k < half; ++k) {
        // Both values are read before either is written, since each new one needs both old ones.
        const float a = x[k], b = x[k + half];
        x[k] = tab[k].first * a - tab[k].second * b;
        x[k + half] = tab[k].second * a + tab[k].first * b;
      }
    }
  }
}

// The indexer score of one key row: sum over the G query heads of
// w * max(0, iq[h] . key); a NaN dot counts as 0.
float indexer_score(std::span<const float> iq, const float* key, std::size_t d, std::size_t G, float w) {
  // Negative dots are cut to 0 per head, so a head that dislikes a key cannot cancel another that
  // wants it.
  float total = 0.0f;
  for (std::size_t h = 0; h < G; ++h) {
    float s = 0.0f;
    for (std::size_t i = 0; i < d; ++i) s += iq[h * d + i] * key[i];
    total += w * (s > 0.0f ? s : 0.0f);
  }
  return total;
}

// ---- the attention stage ---------------------------------------------------

// Grouped-query attention of a run over the f16 caches of the source layer.
// The group's query heads go three to a pass when their count allows, so
// each key and value row is read once for three. Every pass of a (token,
// K/V head) pair reads the same rows and writes its own heads' output, so the
// passes are the work items: a decode step has Hkv x G / X of them for the
// pool, and each gives the bits it would give inside its pair's item.
void cpu_attention(std::span<float> out, std::span<const float> q, std::size_t n, std::uint64_t start,
                   const std::vector<KeyList>& lists, const std::vector<std::vector<std::uint16_t>>& kc,
                   const std::vector<std::vector<std::uint16_t>>& vc, std::uint64_t base, bool sliding,
                   std::uint64_t W, const KolibriHparams& h) {
  // The work is split into token, K/V head and pass. For H = 48 and Hkv = 8, G is 6, X is 3 and
  // there are 2 passes, so one token gives 16 items. Item 5 is then pair 2, pass 1: K/V head 2 and
  // query heads 15 to 17.
  const std::size_t d = h.key_length, Hkv = h.head_count_kv, G = h.head_count / Hkv, H = h.head_count;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const std::size_t X = G % 3 == 0 ? 3 : 1, passes = G / X;
  parallel_for(n * Hkv * passes, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t item = b; item < e; ++item) {
      const std::size_t pair = item / passes, pass = item % passes;
      const std::size_t t = pair / Hkv, j = pair % Hkv;
      const std::uint64_t pos = start + t;
      const std::uint16_t* K;
      const std::uint16_t* V;
      std::size_t n_keys;
      std::vector<std::uint16_t> gk, gv;
      // Without a list the token sees a plain range that ends at itself. The caches already hold
      // the later tokens of the chunk, so stopping at pos + 1 - lo keys is what keeps attention
      // causal.
      if (!lists[t]) {
        std::uint64_t lo = 0;
        // The comparison avoids unsigned wrap near the start. With W = 4, position 10 reads from
        // 7, which is four keys with itself; base comes in because older rows may have been
        // dropped.
        if (sliding) lo = std::max(base, pos + 1 >= W ? pos + 1 - W : 0);
        K = kc[j].data() + (lo - base) * d;
        V = vc[j].data() + (lo - base) * d;
        n_keys = pos + 1 - lo;
      } else {
        const auto& list = *lists[t];
        // The listed rows are copied side by side because the score and value routines take one
        // contiguous block of keys and values. List entries are absolute positions, hence the
        // subtraction of base.
        gk.resize(list.size() * d);
        gv.resize(list.size() * d);
        for (std::size_t r = 0; r < list.size(); ++r) {
          std::copy_n(kc[j].data() + (list[r] - base) * d, d, gk.data() + r * d);
          std::copy_n(vc[j].data() + (list[r] - base) * d, d, gv.data() + r * d);
        }
        K = gk.data();
        V = gv.data();
        n_keys = list.size();
      }
      const std::span<const std::uint16_t> keys(K, n_keys * d), values(V, n_keys * d);
      const std::size_t head = j * G + pass * X;
      std::vector<float> s(X * n_keys, 0.0f);
      attn_scores_f16(s, scale, keys, n_keys, q.subspan((t * H + head) * d, X * d));
      // A softmax for each query head. Taking the row's maximum off first makes the largest
      // exponent 0, so exp cannot overflow and the sum is at least 1 for finite scores.
      for (std::size_t r = 0; r < X; ++r) {
        float* row = s.data() + r * n_keys;
        float m = -3.4028235e38f;
        for (std::size_t k = 0; k < n_keys; ++k)
          if (row[k] > m) m = row[k];
        float sum = 0.0f;
        for (std::size_t k = 0; k < n_keys; ++k) {
          row[k] = std::exp(row[k] - m);
          sum += row[k];
        }
        for (std::size_t k = 0; k < n_keys; ++k) row[k] = row[k] / sum;
      }
      attn_values_f16(out.subspan((t * H + head) * d, X * d), s, values, n_keys);
    }
  });
}

// Positions from .. to - 1 of a layer's caches as one f16 buffer, position
// after position and K/V head after K/V head within a position.
std::vector<std::uint16_t> gather_kv(const std::vector<std::vector<std::uint16_t>>& heads, std::uint64_t base,
                                     std::uint64_t from, std::uint64_t to, std::size_t d) {
  // The row of position p and K/V head j lands at ((p - from) x heads + j) x d. `from` must not
  // lie below base, as those rows are no longer held.
  std::vector<std::uint16_t> out;
  out.reserve((to - from) * heads.size() * d);
  for (std::uint64_t p = from; p < to; ++p)
    for (const auto& head : heads) {
      const std::uint16_t* row = head.data() + (p - base) * d;
      out.insert(out.end(), row, row + d);
    }
  return out;
}

// The device attention of a run of five or more tokens: the prompt routine
// when every token sees its whole range, else (full layers) the selected
// routine over an index table. Nothing when TORVEX_KOL_CPU_ATTN is present,
// the run is shorter or no device took the work; the CPU attends then.
std::optional<std::vector<float>> device_attention(const KolibriModel& m, std::size_t j, std::span<const float> Q,
                                                   std::size_t n, std::uint64_t pos0,
                                                   const std::vector<KeyList>& lists) {
  // Returns K and V gathered from the source layer's caches to a device routine. A declined prompt
  // call on a full layer still tries the selected routine, which can also express full ranges; a
  // sliding layer goes straight to the CPU.
  const KolibriHparams& h = m.hparams;
  if (n <= 4 || switch_present("TORVEX_KOL_CPU_ATTN")) return std::nullopt;
  const std::size_t d = h.key_length, H = h.head_count, Hkv = h.head_count_kv;
  const std::uint64_t s = h.kv_source[j], base = m.cache_base[s], W = h.sliding_window;
  const bool sliding = h.sliding[j];
  const bool all_absent = std::all_of(lists.begin(), lists.end(), [](const KeyList& l) { return !l; });
  if (all_absent) {
    std::uint64_t lo = 0;
    // The range starts where the first token's window starts, which covers the later tokens too; W
    // is passed along so that the routine can narrow each one.
    if (sliding) lo = std::max(base, pos0 + 1 >= W ? pos0 + 1 - W : 0);
    const auto K = gather_kv(m.k_cache[s], base, lo, pos0 + n, d);
    const auto V = gather_kv(m.v_cache[s], base, lo, pos0 + n, d);
    if (auto out = gpu_attention_prefill(Q, K, V, static_cast<std::int32_t>(pos0 - lo), n, H, Hkv, d,
                                         sliding ? static_cast<std::int32_t>(W) : 0))
      return out;
  }
  if (sliding) return std::nullopt;
  std::size_t M = 0;
  // The table is n rows of M entries, M being the longest list. Lists of 3 and 5 entries make rows
  // of 5, and the count of 3 marks the last two zeros of the first row as padding rather than
  // position 0.
  for (std::size_t t = 0; t < n; ++t) M = std::max<std::size_t>(M, lists[t] ? lists[t]->size() : pos0 + t + 1);
  std::vector<std::uint32_t> table(n * M, 0);
  std::vector<std::int32_t> counts(n);
  for (std::size_t t = 0; t < n; ++t) {
    std::uint32_t* row = table.data() + t * M;
    if (lists[t]) {
      std::copy(lists[t]->begin(), lists[t]->end(), row);
      counts[t] = static_cast<std::int32_t>(lists[t]->size());
    } else {
      for (std::uint64_t p = 0; p <= pos0 + t; ++p) row[p] = static_cast<std::uint32_t>(p);
      counts[t] = static_cast<std::int32_t>(pos0 + t + 1);
    }
  }
  // The table holds absolute positions while these buffers start at base, so this needs a base of
  // 0. The trim at the end of a step moves the base of sliding layers only.
  const auto K = gather_kv(m.k_cache[s], base, base, pos0 + n, d);
  const auto V = gather_kv(m.v_cache[s], base, base, pos0 + n, d);
  return gpu_attention_select(Q, K, V, table, counts, n, H, Hkv, d);
}

// Projects the normed rows to queries, extends this layer's caches if it owns them, attends and
// projects back. A layer whose kv_source is another one reads that layer's caches, which must
// already hold this step's positions, so the source has to run earlier in the step.
std::vector<float> attention_stage(KolibriModel& m, std::size_t j, std::span<const float> xa, std::uint64_t pos0,
                                   std::vector<KeyList>& candidates) {
  const KolibriHparams& h = m.hparams;
  const KolibriLayer& L = m.layers[j];
  const std::size_t E = h.embedding_length, d = h.key_length, H = h.head_count, Hkv = h.head_count_kv;
  const std::size_t n = xa.size() / E;
  const std::uint64_t s = h.kv_source[j];
  const bool own = s == j, sliding = h.sliding[j];
  const std::int32_t layer = static_cast<std::int32_t>(j);

  std::vector<float> Q, K, V;
  // A single token gets its products in one call over one input; y then holds H x d query values,
  // Hkv x d key values and the rest as values.
  if (n == 1) {
    std::vector<Mat> mats{L.attn_q};
    if (own) mats.insert(mats.end(), {*L.attn_k, *L.attn_v});
    std::vector<float> y = mat_vec_multi(mats, xa, 0);
    Q.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(H * d));
    if (own) {
      K.assign(y.begin() + static_cast<std::ptrdiff_t>(H * d), y.begin() + static_cast<std::ptrdiff_t>((H + Hkv) * d));
      V.assign(y.begin() + static_cast<std::ptrdiff_t>((H + Hkv) * d), y.end());
    }
  } else {
    const auto rows = rows_of(xa, E);
    Q = mat_mul_rows(L.attn_q, rows);
    if (own) {
      K = mat_mul_rows(*L.attn_k, rows);
      V = mat_mul_rows(*L.attn_v, rows);
    }
  }
  std::vector<RopeTable> tables;
  if (sliding) tables = rope_tables(n, pos0, d, h.rope_freq_base);
  const std::vector<RopeTable>* rope = sliding ? &tables : nullptr;

  if (own) {
    // Keys are normed, and on sliding layers rotated by their absolute position, before they are
    // cached, so a cached row never has to be touched again when the sequence grows. Values are
    // neither normed nor rotated.
    head_norm_rope(K, L.attn_k_norm, Hkv, d, h.rms_epsilon, rope);
    if (n == 1) kolibri_dump_tensor(m, sliding ? "Kcur_rope" : "Kcur_normed", layer, K);
    if (!sliding) {
      nvfp4_round_trip(K);
      nvfp4_round_trip(V);
      if (n == 1) {
        kolibri_dump_tensor(m, "Kcur_nvfp4", layer, K);
        kolibri_dump_tensor(m, "Vcur_nvfp4", layer, V);
      }
    }
    // K runs token after token with Hkv heads each, so c % Hkv finds the head's cache and
    // appending in order keeps row r of every head at the same position.
    for (std::size_t c = 0; c < K.size() / d; ++c) {
      auto& kh = m.k_cache[j][c % Hkv];
      auto& vh = m.v_cache[j][c % Hkv];
      for (std::size_t i = 0; i < d; ++i) {
        kh.push_back(f32_to_f16(K[c * d + i]));
        vh.push_back(f32_to_f16(V[c * d + i]));
      }
    }
    if (!sliding) {
      const std::uint64_t B = h.indexer_candidate_block_size;
      const std::uint64_t P = m.k_cache[j][0].size() / d;
      const float inv = 1.0f / static_cast<float>(B);
      // Adds the mean key of K/V head 0 for each block that has become complete, starting after
      // those already stored. With B = 32 and 70 cached positions, blocks 0 and 1 exist and
      // positions 64 to 69 wait. Rows are addressed by absolute position, which works because full
      // layers are not trimmed.
      for (std::uint64_t b = m.block_keys[j].size() / d; b < P / B; ++b) {
        std::vector<float> sum(d, 0.0f);
        for (std::uint64_t p = b * B; p < (b + 1) * B; ++p)
          for (std::size_t i = 0; i < d; ++i) sum[i] += f16_to_f32(m.k_cache[j][0][p * d + i]);
        for (float& v : sum) v *= inv;
        nvfp4_round_trip(sum);
        m.block_keys[j].insert(m.block_keys[j].end(), sum.begin(), sum.end());
      }
    }
  }
  head_norm_rope(Q, L.attn_q_norm, H, d, h.rms_epsilon, rope);
  if (n == 1) kolibri_dump_tensor(m, sliding ? "Qcur_rope" : "Qcur_normed", layer, Q);

  std::vector<KeyList> lists(n);
  if (!sliding) {
    // Averages the scaled dots over the G query heads: d = 64 and G = 6 give 1 / (8 x 6) = 1/48.
    const float w = 1.0f / (std::sqrt(static_cast<float>(d)) * static_cast<float>(H / Hkv));
    // `candidates` is updated by layers with an indexer and reused by the full layers after them,
    // so the layers must run in order.
    lists = kolibri_select_keys(candidates, Q, pos0, j, m, w);
  }
  if (n == 1 && lists[0]) {
    std::vector<float> sel(lists[0]->begin(), lists[0]->end());
    kolibri_dump_tensor(m, "kq_sel", layer, sel);
  }
  std::vector<float> attn;
  // Device output is taken only with exactly the expected size; in every other case the CPU
  // computes the whole stage.
  if (auto device = device_attention(m, j, Q, n, pos0, lists); device && device->size() == n * H * d) {
    attn = std::move(*device);
  } else {
    attn.assign(n * H * d, 0.0f);
    cpu_attention(attn, Q, n, pos0, lists, m.k_cache[s], m.v_cache[s], m.cache_base[s], sliding, h.sliding_window,
                  h);
    if (n == 1) kolibri_dump_tensor(m, "kqv_out", layer, attn);
  }
  return mat_mul_rows(L.attn_output, rows_of(attn, H * d));
}

// ---- mixture of experts ------------------------------------------------------

std::vector<float> moe_token(KolibriModel& m, std::size_t j, std::span<const float> x) {
  // The one-token road: route, split the chosen experts in two, run both halves at once and add
  // them. The shared expert is either one more run of the first half or a separate job.
  const KolibriHparams& h = m.hparams;
  const KolibriMoeFfn& f = *m.layers[j].moe;
  const std::uint64_t n_exp = h.expert_count;
  const std::size_t D = f.ffn_down_exps.rows / n_exp;
  const std::int32_t layer = static_cast<std::int32_t>(j);
  const bool has_ctx = hybrid_gpu_status().has_value();
  // Dumps and traces need the shared expert's output on its own, and without a device context
  // there is no gain in joining the first half. Its gate and up products then share the router's
  // call, so y holds n_exp logits, Fs gate values and Fs up values.
  const bool separate = m.trace || m.switches.dump || !has_ctx;
  std::vector<Mat> mats{f.ffn_gate_inp};
  if (separate) mats.insert(mats.end(), {f.ffn_gate_shexp, f.ffn_up_shexp});
  const std::vector<float> y = mat_vec_multi(mats, x, 0);
  const std::span<const float> logits(y.data(), n_exp);
  kolibri_dump_tensor(m, "ffn_moe_logits", layer, logits);
  const std::vector<RoutedExpert> routes = kolibri_route_experts(logits, f.exp_probs_b, h.expert_used_count);
  const ExpertShare share = expert_share(m.expert_split, m.cpu_share);
  std::vector<Mat> gates;
  std::uint64_t cold = 0;
  for (const RoutedExpert& r : routes) {
    // A handle means the slice has a device copy. The chosen experts without one are the cold
    // ones, and only these can be moved to the other half.
    gates.push_back(cache_expert_slice(f.ffn_gate_exps, r.expert, n_exp, share.value == 0.0f, f.ffn_gate_exps, 0));
    if (!gates.back().handle) ++cold;
  }
  std::uint64_t quota = cpu_expert_quota(share.value, cold);
  std::vector<ExpertRoute> gpu_runs, cpu_runs;
  // Cold experts go to cpu_runs in routing order until the quota is used up. For example, 8 routes
  // with 3 cold and a quota of 2 give 6 runs in gpu_runs, the third cold one among them, and 2 in
  // cpu_runs.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::uint64_t e = routes[i].expert;
    if (gates[i].handle || quota == 0) {
      // Slices without a device copy are never marked streamed here: they
      // take the CPU road of the products, so a slice that would not fit the
      // streaming scratch never reaches it.
      gpu_runs.push_back({gates[i], cache_expert_slice(f.ffn_up_exps, e, n_exp, true, f.ffn_gate_exps, 0),
                          cache_expert_slice(f.ffn_down_exps, e, n_exp, true, f.ffn_gate_exps, 0), routes[i].weight});
    } else {
      cpu_runs.push_back({gates[i], expert_host_view(f.ffn_up_exps, e, n_exp),
                          expert_host_view(f.ffn_down_exps, e, n_exp), routes[i].weight});
      --quota;
    }
  }
  // The shared expert is not routed, so it joins with weight 1.
  if (!separate) gpu_runs.push_back({f.ffn_gate_shexp, f.ffn_up_shexp, f.ffn_down_shexp, 1.0f});
  std::vector<float> gpu, cpu;
  double tg = 0, tc = 0;
  // A separate shared expert runs beside the routed halves: its input is
  // known already.
  std::vector<float> sh;
  const auto shared_expert = [&] {
    if (!separate) return;
    const std::size_t Fs = f.ffn_gate_shexp.rows;
    std::vector<float> a(Fs);
    gate_up_values(y.data() + n_exp, y.data() + n_exp + Fs, Fs, a.data(), [](float g, float u) { return swiglu_clamped(g, u, 0.0f); });
    sh.assign(f.ffn_down_shexp.rows, 0.0f);
    mat_vec(f.ffn_down_shexp, a, sh);
  };
  // Each branch writes only its own result and time, so they need no lock, and the sums below
  // start after the join has waited for all of them.
  join(
      [&] {
        TimedExperts r = cpu_experts_ffn_timed(gpu_runs, x, 0.0f, D);
        gpu = std::move(r.out);
        tg = r.seconds;
      },
      [&] {
        join(
            [&] {
              TimedExperts r = cpu_experts_ffn_timed(cpu_runs, x, 0.0f, D);
              cpu = std::move(r.out);
              tc = r.seconds;
            },
            shared_expert);
      });
  // With no cold expert there was nothing to divide, so the times say nothing about the split and
  // the share stays.
  if (!share.fixed && cold > 0) m.cpu_share = adapted_share(m.cpu_share, tg, tc);
  std::vector<float> out(std::min(gpu.size(), cpu.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = gpu[i] + cpu[i];
  if (!separate) return out;
  kolibri_dump_tensor(m, "ffn_moe_out", layer, out);
  kolibri_dump_tensor(m, "ffn_shexp_out", layer, sh);
  // Added after the dumps, so that ffn_moe_out shows the routed sum alone.
  for (std::size_t i = 0; i < std::min(out.size(), sh.size()); ++i) out[i] += sh[i];
  out.resize(std::min(out.size(), sh.size()));
  return out;
}

// The three matrices of one expert that a chunk uses. `expert` is the index into ExpertTokens,
// where the tokens that chose it are found.
struct ExpertGroup {
  Mat gate, up, down;
  std::uint64_t expert;
};

using ExpertTokens = std::vector<std::vector<std::pair<std::size_t, std::size_t>>>;  // expert -> (token, slot)

// The GPU groups and the shared expert of a chunk in one device call: per
// token, the weighted sum of its GPU experts plus the shared expert; nothing
// when a matrix is not resident on the first gate's device or no device
// took the work.
std::optional<std::vector<float>> fused_chunk_experts(const KolibriMoeFfn& f, const std::vector<ExpertGroup>& groups,
                                                      const ExpertTokens& expert_tokens,
                                                      const std::vector<std::vector<RoutedExpert>>& routes,
                                                      std::span<const float> x, std::size_t n) {
  // K is the largest number of routed experts of a token, so slots 0 to K - 1 are theirs and slot
  // K is the shared expert's. With 8 routed experts the shared one gets slot 8 and the call is
  // told 9 slots.
  std::uint64_t K = 0;
  for (const auto& r : routes) K = std::max<std::uint64_t>(K, r.size());
  std::vector<Mat> gates, ups, downs;
  std::vector<std::vector<TokenRoute>> lists;
  for (const ExpertGroup& g : groups) {
    gates.push_back(g.gate);
    ups.push_back(g.up);
    downs.push_back(g.down);
    auto& list = lists.emplace_back();
    for (const auto& [t, s] : expert_tokens[g.expert]) list.push_back({t, s, routes[t][s].weight});
  }
  gates.push_back(f.ffn_gate_shexp);
  ups.push_back(f.ffn_up_shexp);
  downs.push_back(f.ffn_down_shexp);
  auto& shared = lists.emplace_back();
  for (std::size_t t = 0; t < n; ++t) shared.push_back({t, K, 1.0f});
  // The spans are made only once `lists` is complete, as they must point at the final lists.
  const std::vector<std::span<const TokenRoute>> spans(lists.begin(), lists.end());
  return gpu_moe_experts(gates, ups, downs, spans, x, K + 1, 0.0f);
}

// The GPU groups as batches: every gate and up product in one mat_mul_multi
// call, every down product in a second; per group its tokens' c x D values.
std::vector<std::vector<float>> expert_batches(const std::vector<ExpertGroup>& groups,
                                               const ExpertTokens& expert_tokens,
                                               const std::vector<std::span<const float>>& rows) {
  // X lists each group's token rows twice, once for the gate item and once for the up item. A
  // token chosen into several groups is copied for each of them.
  std::vector<MatRows> items;
  std::vector<float> X;
  for (const ExpertGroup& g : groups) {
    const auto& pairs = expert_tokens[g.expert];
    items.push_back({g.gate, pairs.size()});
    items.push_back({g.up, pairs.size()});
    for (int twice = 0; twice < 2; ++twice)
      for (const auto& [t, s] : pairs) X.insert(X.end(), rows[t].begin(), rows[t].end());
  }
  const std::vector<float> Y = mat_mul_multi(items, X);
  std::vector<MatRows> down_items;
  std::vector<float> a;
  std::size_t at = 0;
  for (const ExpertGroup& g : groups) {
    // Y holds a group's gate values, then its up values, then the next group's. With 3 tokens and
    // 4 gate rows, len is 12: gate values at 0 to 11, up values at 12 to 23, and the next group
    // starts at 24.
    const std::size_t len = expert_tokens[g.expert].size() * g.gate.rows;
    for (std::size_t j = 0; j < len; ++j) {
      const float gv = Y[at + j], uv = Y[at + len + j];
      a.push_back(swiglu_clamped(gv, uv, 0.0f));
    }
    at += 2 * len;
    down_items.push_back({g.down, expert_tokens[g.expert].size()});
  }
  const std::vector<float> Z = mat_mul_multi(down_items, a);
  std::vector<std::vector<float>> out;
  at = 0;
  // Z is cut up in group order, which lets the caller match out[i] with groups[i]; within a group
  // the rows follow the order of its token pairs.
  for (const ExpertGroup& g : groups) {
    const std::size_t len = expert_tokens[g.expert].size() * g.down.rows;
    out.emplace_back(Z.begin() + static_cast<std::ptrdiff_t>(at), Z.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return out;
}

// The road for several tokens: it turns the routing round, from experts per token to tokens per
// expert, so that each expert's weights are used once for all its tokens. The outputs are then
// gathered back per token through the (token, slot) pairs.
std::vector<float> moe_chunk(KolibriModel& m, std::size_t j, std::span<const float> xf) {
  const KolibriHparams& h = m.hparams;
  const KolibriMoeFfn& f = *m.layers[j].moe;
  const std::uint64_t n_exp = h.expert_count;
  const std::size_t E = h.embedding_length, D = f.ffn_down_exps.rows / n_exp;
  const auto rows = rows_of(xf, E);
  const std::size_t n = rows.size();
  const std::vector<float> logits = mat_mul_rows(f.ffn_gate_inp, rows);
  std::vector<std::vector<RoutedExpert>> routes(logits.size() / n_exp);
  // Each token writes only its own entry of `routes`, so the order of the threads does not matter.
  parallel_for(routes.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      routes[t] = kolibri_route_experts(std::span(logits).subspan(t * n_exp, n_exp), f.exp_probs_b,
                                        h.expert_used_count);
  });
  // expert -> its (token, slot) pairs, experts ascending.
  ExpertTokens expert_tokens(n_exp);
  // Filling token by token keeps each expert's pairs in ascending token order, and the rows of the
  // products and of their outputs follow that same order.
  for (std::size_t t = 0; t < routes.size(); ++t)
    for (std::size_t s = 0; s < routes[t].size(); ++s) expert_tokens[routes[t][s].expert].push_back({t, s});
  if (!switch_present("TORVEX_DS_NOPREFETCH")) {
    std::vector<std::uint64_t> chunk_experts;
    for (std::uint64_t e = 0; e < n_exp; ++e)
      if (!expert_tokens[e].empty()) chunk_experts.push_back(e);
    prefetch_weights_par(chunk_experts, f.ffn_gate_exps, f.ffn_up_exps, f.ffn_down_exps, n_exp);
  }
  const ExpertShare share = expert_share(m.expert_split, m.cpu_share);
  std::vector<std::uint64_t> used;
  std::vector<Mat> gates;
  std::uint64_t cold = 0;
  // Each expert in use is looked up once, however many tokens chose it, so `cold` counts experts
  // and not choices.
  for (std::uint64_t e = 0; e < n_exp; ++e) {
    if (expert_tokens[e].empty()) continue;
    used.push_back(e);
    gates.push_back(cache_expert_slice(f.ffn_gate_exps, e, n_exp, share.value == 0.0f, f.ffn_gate_exps, 0));
    if (!gates.back().handle) ++cold;
  }
  std::uint64_t quota = cpu_expert_quota(share.value, cold);
  std::vector<ExpertGroup> gpu_groups, cpu_groups;
  for (std::size_t i = 0; i < used.size(); ++i) {
    const std::uint64_t e = used[i];
    // Experts with a device copy, and cold ones beyond the quota, form the first half; the first
    // `quota` cold ones in ascending order form the second.
    if (gates[i].handle || quota == 0) {
      gpu_groups.push_back({gates[i], cache_expert_slice(f.ffn_up_exps, e, n_exp, share.value == 0.0f, f.ffn_gate_exps, 0),
                            cache_expert_slice(f.ffn_down_exps, e, n_exp, share.value == 0.0f, f.ffn_gate_exps, 0), e});
    } else {
      cpu_groups.push_back({gates[i], expert_host_view(f.ffn_up_exps, e, n_exp), expert_host_view(f.ffn_down_exps, e, n_exp), e});
      --quota;
    }
  }
  auto group_rows = [&](const ExpertGroup& g) {
    std::vector<std::span<const float>> r;
    for (const auto& [t, s] : expert_tokens[g.expert]) r.push_back(rows[t]);
    return r;
  };
  std::vector<std::vector<float>> gpu_out, cpu_out(cpu_groups.size());
  std::optional<std::vector<float>> combined;
  double tg = 0, tc = 0;
  // Both halves run at once and time themselves. The first tries the fused call, which also covers
  // the shared expert, and falls back to batches when that gives nothing; the second computes its
  // groups in parallel, each into its own entry of cpu_out.
  join(
      [&] {
        const auto t0 = Clock::now();
        if (!switch_present("TORVEX_KOL_NOCHUNK")) combined = fused_chunk_experts(f, gpu_groups, expert_tokens, routes, xf, n);
        if (!combined) gpu_out = expert_batches(gpu_groups, expert_tokens, rows);
        tg = seconds_since(t0);
      },
      [&] {
        const auto t0 = Clock::now();
        parallel_for(cpu_groups.size(), 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i)
            cpu_out[i] = swiglu_ffn_rows(cpu_groups[i].gate, cpu_groups[i].up, cpu_groups[i].down, group_rows(cpu_groups[i]));
        });
        tc = seconds_since(t0);
      });
  if (!share.fixed && cold > 0) m.cpu_share = adapted_share(m.cpu_share, tg, tc);
  // Slots: token t's s-th choice views D values of its expert's output.
  std::vector<std::vector<const float*>> slots(n);
  // A slot that stays null was computed inside the fused call and is skipped below. The other
  // slots point into gpu_out and cpu_out, so neither may change before the sums are done.
  for (std::size_t t = 0; t < n; ++t) slots[t].assign(routes[t].size(), nullptr);
  // The fused call leaves no GPU expert outputs: its groups are in `combined`.
  auto fill = [&](const std::vector<ExpertGroup>& groups, const std::vector<std::vector<float>>& outs) {
    for (std::size_t i = 0; i < std::min(groups.size(), outs.size()); ++i) {
      const auto& pairs = expert_tokens[groups[i].expert];
      for (std::size_t k = 0; k < std::min(pairs.size(), outs[i].size() / D); ++k)
        slots[pairs[k].first][pairs[k].second] = outs[i].data() + k * D;
    }
  };
  fill(gpu_groups, gpu_out);
  fill(cpu_groups, cpu_out);
  // The shared expert: in the fused call's values, else on this thread.
  std::vector<float> acc = combined ? std::vector<float>(n * D, 0.0f)
                                    : swiglu_ffn_rows(f.ffn_gate_shexp, f.ffn_up_shexp, f.ffn_down_shexp, rows);
  std::vector<float> tmp(D);
  // A token's routed outputs are weighted and summed in slot order, then the fused values are
  // added unweighted since they carry their weights already, and last the total goes onto acc.
  // Another order could change the rounding of the float sums.
  for (std::size_t t = 0; t < n && (t + 1) * D <= acc.size(); ++t) {
    std::fill(tmp.begin(), tmp.end(), 0.0f);
    for (std::size_t s = 0; s < slots[t].size(); ++s) {
      if (!slots[t][s]) continue;
      for (std::size_t i = 0; i < D; ++i) tmp[i] += routes[t][s].weight * slots[t][s][i];
    }
    if (combined)
      for (std::size_t i = 0; i < D; ++i) tmp[i] += (*combined)[t * D + i];
    for (std::size_t i = 0; i < D; ++i) acc[t * D + i] += tmp[i];
  }
  return acc;
}

// Chooses by the number of rows: exactly one embedding-wide row takes the one-token road, which
// also writes the per-tensor dumps.
std::vector<float> moe_block(KolibriModel& m, std::size_t j, std::span<const float> xf) {
  if (xf.size() == m.hparams.embedding_length) return moe_token(m, j, xf);
  return moe_chunk(m, j, xf);
}

// The shortest decimal that reads back as the same double, without exponent.
std::string plain_ms(double v) {
  // Very small or large values would print with an exponent, so they are printed again in fixed
  // form: 1e-05 becomes 0.000010.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of("eE") != std::string::npos) s = fmt::format("{:f}", v);
  return s;
}

}  // namespace

// Chooses, per token, the key positions a full layer may attend to; an absent list means all
// positions up to the token. Blocks of positions are scored first to narrow the range, then the
// single keys in the best blocks. Tokens run in parallel and each touches only its own entries of
// `candidates` and `lists`.
std::vector<KeyList> kolibri_select_keys(std::vector<KeyList>& candidates, std::span<const float> q,
                                         std::uint64_t start, std::uint64_t layer, const KolibriModel& m, float w) {
  const KolibriHparams& h = m.hparams;
  const std::size_t d = h.key_length, H = h.head_count, G = H / h.head_count_kv;
  const std::uint64_t top_k = h.indexer_top_k, B = h.indexer_candidate_block_size, C = h.indexer_candidate_top_k_blocks;
  const std::uint64_t S = h.kv_source[layer];
  const auto& keys0 = m.k_cache[S][0];
  const auto& summaries = m.block_keys[S];
  const std::size_t n = q.size() / (H * d);
  std::vector<KeyList> lists(n);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::uint64_t pos = start + t;
      // Below this length a selection would drop nothing. With top_k = 2048 the limit is 2184: at
      // that position the range between the sinks and the recent ones runs from 8 to 2056, which
      // is 2049 keys and the first time one has to go.
      if (pos < top_k + kSinks + kRecent) continue;
      std::vector<float> iq;
      // Built on first use, as some tokens need no scoring. It takes only the first G query heads,
      // the group of K/V head 0 whose keys are scored, and gives them the same nvfp4 round trip as
      // those keys had.
      auto query = [&]() -> std::span<const float> {
        if (iq.empty()) {
          iq.assign(q.begin() + static_cast<std::ptrdiff_t>(t * H * d),
                    q.begin() + static_cast<std::ptrdiff_t>(t * H * d + G * d));
          nvfp4_round_trip(iq);
        }
        return iq;
      };
      const std::uint64_t lo = kSinks, hi = pos - kRecent;
      // Only a layer with an indexer renews the candidates; other layers keep the token's set from
      // the last one that did.
      if (h.has_indexer[layer]) {
        // Counts only blocks that end at or before this token, since the summaries may already
        // include blocks of later tokens in the chunk. With no more blocks than C, nothing is
        // narrowed and the set is cleared to mean the whole range.
        const std::uint64_t n_blocks = (pos + 1) / B;
        if (n_blocks <= C) {
          candidates[t].reset();
        } else {
          const std::span<const float> iqs = query();
          std::vector<ScoredPosition> scored(n_blocks);
          parallel_for(n_blocks, 0, [&](std::size_t bb, std::size_t be) {
            std::vector<float> row(d);
            for (std::size_t blk = bb; blk < be; ++blk) {
              // The summary passes through f16 so that it has the same precision as the cached
              // keys it stands for.
              for (std::size_t i = 0; i < d; ++i) row[i] = f16_to_f32(f32_to_f16(summaries[blk * d + i]));
              scored[blk] = {indexer_score(iqs, row.data(), d, G, w), static_cast<std::uint32_t>(blk)};
            }
          });
          std::vector<std::uint32_t> positions;
          // Blocks are clipped to lo..hi because the sinks and the recent positions are added
          // later; a position listed twice would count twice in the softmax. With B = 32, block 0
          // gives 8 to 31.
          for (std::uint32_t blk : best_ascending(std::move(scored), C))
            for (std::uint64_t p = blk * B; p < (blk + 1) * B; ++p)
              if (p >= lo && p <= hi) positions.push_back(static_cast<std::uint32_t>(p));
          candidates[t] = std::move(positions);
        }
      }
      std::vector<std::uint32_t> pool;
      if (candidates[t]) {
        pool = *candidates[t];
      } else {
        for (std::uint64_t p = lo; p <= hi; ++p) pool.push_back(static_cast<std::uint32_t>(p));
      }
      std::vector<std::uint32_t> chosen;
      // Candidates that already fit are taken without scoring. The whole range is never that small
      // here, because shorter sequences were passed over above.
      if (candidates[t] && pool.size() <= top_k) {
        chosen = pool;
      } else {
        const std::span<const float> iqs = query();
        std::vector<ScoredPosition> scored(pool.size());
        parallel_for(pool.size(), 0, [&](std::size_t pb, std::size_t pe) {
          std::vector<float> row(d);
          for (std::size_t i = pb; i < pe; ++i) {
            const std::uint16_t* k = keys0.data() + static_cast<std::size_t>(pool[i]) * d;
            for (std::size_t x = 0; x < d; ++x) row[x] = f16_to_f32(k[x]);
            scored[i] = {indexer_score(iqs, row.data(), d, G, w), pool[i]};
          }
        });
        chosen = best_ascending(std::move(scored), top_k);
      }
      // The sinks end at 7, the chosen ones lie in 8 to pos - 128 and the recent ones start at pos
      // - 127, so the list is ascending and free of duplicates, with at most 8 + top_k + 128
      // entries.
      std::vector<std::uint32_t> list;
      list.reserve(kSinks + chosen.size() + kRecent);
      for (std::uint32_t p = 0; p < kSinks; ++p) list.push_back(p);
      list.insert(list.end(), chosen.begin(), chosen.end());
      for (std::uint64_t p = pos + 1 - kRecent; p <= pos; ++p) list.push_back(static_cast<std::uint32_t>(p));
      lists[t] = std::move(list);
    }
  });
  return lists;
}

// The bias affects only which experts are picked; the weight comes from the raw logit. Logits
// {1.0, 0.5} with bias {0, 1} rank as 1.0 and 1.5, so k = 1 picks expert 1 with weight
// sigmoid(0.5), about 0.62. Weights are not rescaled to sum to 1.
std::vector<RoutedExpert> kolibri_route_experts(std::span<const float> logits, std::span<const float> bias,
                                                std::uint64_t k) {
  std::vector<ScoredPosition> scored(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i)
    scored[i] = {logits[i] + (i < bias.size() ? bias[i] : 0.0f), static_cast<std::uint32_t>(i)};
  std::stable_sort(scored.begin(), scored.end(), ranks_above);
  std::vector<RoutedExpert> out;
  // A k larger than the number of experts simply returns them all.
  for (std::size_t i = 0; i < std::min<std::uint64_t>(k, scored.size()); ++i)
    out.push_back({scored[i].position, sigmoid(logits[scored[i].position])});
  return out;
}

// Gate and up products of all rows are combined value by value and sent through down. The result
// has one row of down.rows values for each input row, in the same order.
std::vector<float> swiglu_ffn_rows(const Mat& gate, const Mat& up, const Mat& down,
                                   std::span<const std::span<const float>> rows) {
  const std::vector<float> g = mat_mul_rows(gate, rows);
  const std::vector<float> u = mat_mul_rows(up, rows);
  std::vector<float> a(std::min(g.size(), u.size()));
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = swiglu_clamped(g[i], u[i], 0.0f);
  return mat_mul_rows(down, rows_of(a, gate.rows));
}

void kolibri_dump_tensor(const KolibriModel& m, std::string_view name, std::int32_t layer,
                         std::span<const float> values) {
  family_dump_tensor(m.switches.dump, m.trace, name, layer, values);
}

// Feeds one chunk at the end of the sequence. The ids must be below the vocabulary size and fit
// the context, which callers check, since the history and caches are changed as the step goes
// along.
std::vector<float> kolibri_forward_step(KolibriModel& m, std::span<const std::uint32_t> ids, bool want_logits) {
  const auto started = Clock::now();
  const KolibriHparams& h = m.hparams;
  const std::size_t E = h.embedding_length, n = ids.size(), d = h.key_length;
  // Read before the ids are appended, so it is the position of the first new token.
  const std::uint64_t pos0 = m.token_history.size();
  m.switches = read_family_switches("TORVEX_DS");
  m.token_history.insert(m.token_history.end(), ids.begin(), ids.end());
  std::vector<float> hidden(n * E);
  const std::size_t rb = m.token_embd.len / m.token_embd.rows;
  for (std::size_t t = 0; t < n; ++t)
    dequantize_row(m.token_embd.quant, m.token_embd.data + static_cast<std::size_t>(ids[t]) * rb, rb,
                   hidden.data() + t * E, E);
  // One set per token, carried from layer to layer and dropped at the end of the step.
  std::vector<KeyList> candidates(n);
  double attn_s = 0, ffn_s = 0;
  for (std::size_t j = 0; j < h.block_count; ++j) {
    const KolibriLayer& L = m.layers[j];
    const std::int32_t layer = static_cast<std::int32_t>(j);
    const auto layer_start = Clock::now();
    const std::vector<float> xa = norm_rows(E, h.rms_epsilon, hidden, E, L.attn_norm);
    if (n == 1) kolibri_dump_tensor(m, "attn_norm", layer, xa);
    const std::vector<float> a = attention_stage(m, j, xa, pos0, candidates);
    if (n == 1) kolibri_dump_tensor(m, "attn_out", layer, a);
    add_normed(hidden, a, E, h.rms_epsilon, L.post_attention_norm);
    if (n == 1) kolibri_dump_tensor(m, "ffn_inp", layer, hidden);
    attn_s += seconds_since(layer_start);
    const auto ffn_start = Clock::now();
    const std::vector<float> xf = norm_rows(E, h.rms_epsilon, hidden, E, L.ffn_norm);
    if (n == 1) kolibri_dump_tensor(m, "ffn_norm", layer, xf);
    std::vector<float> out;
    // A dense layer with one token takes gate and up from a single call over the shared input;
    // more tokens go through the row products instead.
    if (L.dense && n == 1) {
      const std::vector<float> gu = mat_vec_multi(std::vector<Mat>{L.dense->ffn_gate, L.dense->ffn_up}, xf, 0);
      const std::size_t F = L.dense->ffn_gate.rows;
      std::vector<float> a1(F);
      gate_up_values(gu.data(), gu.data() + F, F, a1.data(), [](float g, float u) { return swiglu_clamped(g, u, 0.0f); });
      out.assign(L.dense->ffn_down.rows, 0.0f);
      mat_vec(L.dense->ffn_down, a1, out);
    } else if (L.dense) {
      out = swiglu_ffn_rows(L.dense->ffn_gate, L.dense->ffn_up, L.dense->ffn_down, rows_of(xf, E));
    } else {
      out = moe_block(m, j, xf);
    }
    add_normed(hidden, out, E, h.rms_epsilon, L.post_ffw_norm);
    if (n == 1 || m.trace) kolibri_dump_tensor(m, "l_out", layer, hidden);
    ffn_s += seconds_since(ffn_start);
  }
  // Sliding layers keep between W and 4 W positions (P <= 4 W, written so
  // that it cannot overflow).
  for (std::size_t i = 0; i < h.block_count; ++i) {
    // The trim waits until all layers have run, because layers that borrow keys read this cache
    // and its base during the loop. Layers without a cache of their own are passed over.
    if (!h.sliding[i] || m.k_cache[i].empty()) continue;
    const std::uint64_t P = m.k_cache[i][0].size() / d, W = h.sliding_window;
    // Rounds P / 4 up. With W = 128, 512 positions stay, while 513 give 129 and drop 385, leaving
    // 128. Letting the cache grow to 4 W means the costly erase at the front happens only now and
    // then.
    if (P / 4 + (P % 4 != 0) <= W) continue;
    const std::uint64_t drop = P - W;
    for (auto& head : m.k_cache[i]) head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(drop * d));
    for (auto& head : m.v_cache[i]) head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(drop * d));
    // The base moves by what was dropped, so that (position - base) still finds the right row.
    m.cache_base[i] += drop;
  }
  std::vector<float> logits;
  // Only the last token's row goes through the output matrix; a chunk without wanted logits
  // returns an empty vector.
  if (want_logits && n > 0) {
    const std::vector<float> y =
        norm_rows(E, h.rms_epsilon, std::span<const float>(hidden).subspan((n - 1) * E, E), E, m.output_norm);
    kolibri_dump_tensor(m, "result_norm", -1, y);
    logits.assign(m.output.rows, 0.0f);
    mat_vec(m.output, y, logits);
  }
  if (m.switches.prof) {
    // The exchanges set the hit and miss counters back to 0, so each line counts since the one
    // before.
    fmt::print(stderr, "PROF {} at {}: {} ms (attn {}, ffn {}), expert cache hit {} miss {}, cpu share {:.2f}\n", n,
               pos0, plain_ms(seconds_since(started) * 1000.0), plain_ms(attn_s * 1000.0), plain_ms(ffn_s * 1000.0),
               slice_hits.exchange(0), slice_misses.exchange(0), m.cpu_share);
  }
  return logits;
}

// Feeds everything but the last token in chunks without logits, then the last one alone, so that
// its logits come from the one-token road. With a chunk of 1024, 2500 ids run as 1024, 1024, 451
// and 1. No ids give no logits and leave the state alone.
std::vector<float> kolibri_forward(KolibriModel& m, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return {};
  const std::size_t chunk = chunk_count_overrides(read_family_switches("TORVEX_DS"), m.trace, 1024);
  const std::size_t head = ids.size() - 1;
  for (std::size_t at = 0; at < head;) {
    const std::size_t len = std::min(chunk, head - at);
    kolibri_forward_step(m, ids.subspan(at, len), false);
    add_prefill_progress(len);
    at += len;
  }
  return kolibri_forward_step(m, ids.subspan(head, 1), true);
}

}  // namespace torvex
