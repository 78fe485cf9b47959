#include "families/hy4/forward.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <immintrin.h>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/expf.hpp"
#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "families/hy4/step_sums.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/lanes.hpp"
#include "family_ops/top_k.hpp"
#include "family_ops/switches.hpp"
#include "mat/context.hpp"
#include "mat/experts.hpp"
#include "mat/mla.hpp"
#include "mat/products.hpp"
#include "quant/dequant.hpp"
#include "weights/dot.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float kEngramEps = 1.1920929e-07f;  // 2^-23

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }


std::vector<std::span<const float>> rows_of(std::span<const float> flat, std::size_t width) {
  std::vector<std::span<const float>> rows;
  if (width == 0) return rows;
  rows.reserve(flat.size() / width);
  for (std::size_t i = 0; i + width <= flat.size(); i += width) rows.push_back(flat.subspan(i, width));
  return rows;
}

// x * 1/sqrt(S/len + eps), then times w over the shorter length.
std::vector<float> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  float s = 0.0f;
  for (float v : x) s += v * v;
  const float r = 1.0f / std::sqrt(s / static_cast<float>(x.size()) + eps);
  std::vector<float> y(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) y[j] = r * x[j];
  const std::size_t n = std::min(x.size(), w.size());
  for (std::size_t j = 0; j < n; ++j) y[j] = w[j] * y[j];
  return y;
}

// Every full row of w.size() values normalised and weighted; a trailing
// partial row stays 0. The rows on the pool, each written by one chunk.
std::vector<float> rms_rows(float eps, std::span<const float> x, std::span<const float> w) {
  std::vector<float> out(x.size(), 0.0f);
  const std::size_t n = w.size();
  if (n == 0) return out;
  parallel_for(x.size() / n, 8, [&](std::size_t rb, std::size_t re) {
    for (std::size_t r = rb; r < re; ++r) {
      const std::vector<float> y = rms_norm(x.subspan(r * n, n), w, eps);
      std::copy(y.begin(), y.end(), out.begin() + static_cast<std::ptrdiff_t>(r * n));
    }
  });
  return out;
}

// f(t) for every token t of a chunk of n on the pool, a few tokens a chunk;
// each call writes only its own token's values.
template <class F>
void each_token(std::size_t n, F&& f) {
  parallel_for(n, 4, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) f(t);
  });
}

// What one step or chunk reads of the environment, once at its start.
const FamilySwitches& read_switches(Hy4Model& m) {
  m.switches = read_family_switches("TORVEX_DS");
  m.switches.trace = m.trace;
  return m.switches;
}

struct Ctx {
  Hy4Model& m;
  const FamilySwitches& sw;
  void dump(std::string_view name, std::int64_t layer, std::span<const float> v) const {
    if (sw.dump || sw.trace) family_dump_tensor(sw.dump, sw.trace, name, layer, v);
  }
};

// After a layer's timed split the adaptive share moves, unless the share is
// fixed or no expert was cold.
void adapt_share(Hy4Model& m, const ExpertShare& s, std::uint64_t cold, double tg, double tc) {
  if (s.fixed || cold == 0) return;
  m.cpu_share = adapted_share(m.cpu_share, tg, tc);
}

// ---- embedding and hyper-connections ----------------------------------------

std::vector<float> embed(const Hy4Model& m, std::uint32_t token) {
  const Mat& t = m.token_embd;
  const std::uint64_t E = m.hparams.embedding_length;
  const std::uint64_t rb = row_bytes(t.quant, t.cols);
  std::vector<float> e(E, 0.0f);
  dequantize_row(t.quant, t.data + std::uint64_t{token} * rb, rb, e.data(), E);
  return e;
}

std::vector<float> initial_streams(const std::vector<float>& e) {
  std::vector<float> s;
  s.reserve(4 * e.size());
  for (int k = 0; k < 4; ++k) s.insert(s.end(), e.begin(), e.end());
  return s;
}

std::vector<float> hc_mixes(const Hy4Model& m, std::span<const float> streams, const Hy4HcBlock& site) {
  const std::vector<float> v = rms_norm(streams, {}, m.hparams.rms_epsilon);
  std::vector<float> out(site.fn.rows);
  mat_vec(site.fn, v, out);
  return out;
}

struct PreMix {
  std::array<float, 4> pre{}, post{};
};

// The pre weights and post gates of a layer site from its logits, and the
// folded input x.
PreMix hc_pre_mix(const Hy4Hparams& h, std::span<const float> streams, const Hy4HcBlock& site,
                  std::span<const float> mixes, std::span<float> x) {
  PreMix p;
  for (int s = 0; s < 4; ++s) {
    p.pre[s] = h.hc_epsilon + sigmoid(site.scale[0] * mixes[s] + site.base[s]);
    p.post[s] = h.hc_epsilon + h.hc_magnitude * sigmoid(site.scale[1] * mixes[4 + s] + site.base[4 + s]);
  }
  const std::size_t E = x.size();
  for (std::size_t j = 0; j < E; ++j)
    x[j] = p.pre[0] * streams[j] + p.pre[1] * streams[E + j] + p.pre[2] * streams[2 * E + j] +
           p.pre[3] * streams[3 * E + j];
  return p;
}

void hc_post(std::span<float> streams, const std::array<float, 4>& post, std::span<const float> y) {
  const std::size_t E = y.size();
  for (std::size_t s = 0; s < 4; ++s)
    for (std::size_t j = 0; j < E; ++j) streams[s * E + j] = post[s] * y[j] + streams[s * E + j];
}

// ---- attention pieces --------------------------------------------------------

// The pooled key of one full block of pending positions (value, logit each).
std::vector<float> pool_block(const Hy4Model& m, const Hy4Indexer& ix, const Hy4Layer& L, std::span<const float> pending,
                              std::uint64_t first_pos) {
  const std::uint64_t d = ix.k_norm.size(), g = m.hparams.indexer_pool;
  std::vector<float> pooled(d, 0.0f), z(g);
  for (std::uint64_t f = 0; f < d; ++f) {
    float mx = std::numeric_limits<float>::lowest();
    for (std::uint64_t t = 0; t < g; ++t) {
      z[t] = pending[t * 2 * d + d + f] + ix.compressor_ape[t * d + f];
      if (z[t] > mx) mx = z[t];  // NaN compares false
    }
    float Z = 0.0f;
    for (std::uint64_t t = 0; t < g; ++t) Z += std::exp(z[t] - mx);
    float acc = 0.0f;
    for (std::uint64_t t = 0; t < g; ++t) acc += (std::exp(z[t] - mx) / Z) * pending[t * 2 * d + f];
    pooled[f] = acc;
  }
  std::vector<float> key = rms_norm(pooled, ix.compressor_norm, m.hparams.rms_epsilon);
  apply_rope_yarn(L.rope, key, first_pos, false);
  return key;
}

// The K best pooled keys of layer i for one rotated indexer query and its
// head weights; the scores on the device when it takes them.
// Among the first P pooled keys only (what a token of a chunk saw when its
// turn came); on the host alone this touches nothing of m but reads.
std::vector<std::uint64_t> select_blocks_among(Hy4Model& m, std::uint64_t i, std::uint64_t d, std::uint64_t P,
                                               std::span<const float> q, std::span<const float> w, std::uint64_t K) {
  const std::span<const float> keys = std::span<const float>(m.pooled_keys[i]).first(P * d);
  const std::uint64_t heads = std::min<std::uint64_t>(q.size() / d, w.size());
  std::vector<ScoredPosition> items(P);
  const std::uint64_t key = reinterpret_cast<std::uintptr_t>(&m.pooled_keys[i]);
  const std::optional<std::vector<float>> dev =
      heads == 0 ? std::nullopt
                 : gpu_indexer_scores(key, std::min(m.pooled_synced[i], P), keys, q.first(heads * d), w.first(heads),
                                      heads, d);
  if (dev && dev->size() == P) {
    m.pooled_synced[i] = P;
    for (std::uint64_t j = 0; j < P; ++j) items[j] = {(*dev)[j], static_cast<std::uint32_t>(j)};
  } else {
    parallel_for(P, 0, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        const float* k = keys.data() + j * d;
        float s = 0.0f;
        for (std::uint64_t h = 0; h < heads; ++h) {
          float dot = 0.0f;
          for (std::uint64_t f = 0; f < d; ++f) dot += q[h * d + f] * k[f];
          s += std::max(0.0f, dot) * w[h];
        }
        items[j] = {s, static_cast<std::uint32_t>(j)};
      }
    });
  }
  std::vector<std::uint64_t> out;
  for (std::uint32_t p : select_top_k(std::move(items), K)) out.push_back(p);
  return out;
}

std::vector<std::uint64_t> select_blocks(Hy4Model& m, std::uint64_t i, std::uint64_t d, std::span<const float> q,
                                         std::span<const float> w, std::uint64_t K) {
  return select_blocks_among(m, i, d, m.pooled_keys[i].size() / d, q, w, K);
}

void rotate_heads(const RopeYarn& rope, std::span<float> v, std::uint64_t width, std::uint64_t pos) {
  for (std::uint64_t b = 0; b + width <= v.size(); b += width) apply_rope_yarn(rope, v.subspan(b, width), pos, false);
}

// The cache row of one position: normalised latent, rotated positional key.
std::vector<float> cache_row(const Hy4Model& m, const Hy4Layer& L, std::span<const float> kv, std::uint64_t pos) {
  const std::uint64_t Lr = m.hparams.kv_lora_rank, R = m.hparams.rope_dimension_count;
  std::vector<float> e = rms_norm(kv.subspan(0, Lr), L.attn_kv_a_norm, m.hparams.rms_epsilon);
  e.insert(e.end(), kv.begin() + static_cast<std::ptrdiff_t>(Lr), kv.begin() + static_cast<std::ptrdiff_t>(Lr + R));
  apply_rope_yarn(L.rope, e, pos, false);
  return e;
}

std::uint64_t window_start(const Hy4Model& m, const Hy4Layer& L, std::uint64_t pos) {
  if (!L.sliding) return 0;
  const std::uint64_t W = m.hparams.sliding_window;
  return pos + 1 > W ? pos + 1 - W : 0;
}

// Whether the rows sit one after another at a stride of w values.
bool rows_at_stride(std::span<const std::span<const float>> rows, std::size_t w) {
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].size() != w || rows[i].data() != rows[0].data() + i * w) return false;
  return true;
}

// out[j] = a[k] * rows[k][from + j] + out[j] for each row k in order: four
// rows a pass over out, each value's sum in the same order as one row at a
// time.
void add_weighted_rows(std::span<const std::span<const float>> rows, const float* a, std::span<float> out,
                       std::size_t from = 0) {
  float* __restrict o = out.data();
  const std::size_t n = out.size(), K = rows.size();
  std::size_t k = 0;
  for (; k + 4 <= K; k += 4) {
    const float* __restrict r0 = rows[k].data() + from;
    const float* __restrict r1 = rows[k + 1].data() + from;
    const float* __restrict r2 = rows[k + 2].data() + from;
    const float* __restrict r3 = rows[k + 3].data() + from;
    const float a0 = a[k], a1 = a[k + 1], a2 = a[k + 2], a3 = a[k + 3];
    for (std::size_t j = 0; j < n; ++j) {
      float v = o[j];
      v = a0 * r0[j] + v;
      v = a1 * r1[j] + v;
      v = a2 * r2[j] + v;
      v = a3 * r3[j] + v;
      o[j] = v;
    }
  }
  for (; k < K; ++k) {
    const float* __restrict r = rows[k].data() + from;
    const float ak = a[k];
    for (std::size_t j = 0; j < n; ++j) o[j] = ak * r[j] + o[j];
  }
}

// The scores of rows [b, e) for each of H heads (head h's K = z.size() / H
// scores at h * K), each row read once for all heads: dot_f32_many over
// the heads' latent queries (L = q_latent.size() / H apart) and their rope
// parts (rope_stride apart), the bits of hy4_attend_head's dot_f32 calls.
void score_rows(std::span<const std::span<const float>> rows, std::span<const float> q_latent,
                std::span<const float> q_rope, std::uint64_t rope_stride, float scale, std::size_t H,
                std::span<float> z, std::size_t b, std::size_t e) {
  const std::size_t L = q_latent.size() / H, K = z.size() / H;
  std::vector<float> x(H), y(H);
  for (std::size_t k = b; k < e; ++k) {
    dot_f32_many(rows[k].first(L), q_latent.data(), L, x);
    dot_f32_many(rows[k].subspan(L), q_rope.data(), rope_stride, y);
    for (std::size_t h = 0; h < H; ++h) z[h * K + k] = scale * (x[h] + y[h]);
  }
}

// score_rows over rows given by their first values, each of w values.
void score_row_ptrs(const float* const* rows, std::size_t w, std::span<const float> q_latent,
                    std::span<const float> q_rope, std::uint64_t rope_stride, float scale, std::size_t H,
                    std::span<float> z, std::size_t b, std::size_t e) {
  const std::size_t L = q_latent.size() / H, K = z.size() / H;
  float x[64], y[64];
  std::vector<float> xs, ys;
  float* px = x;
  float* py = y;
  if (H > 64) {
    xs.resize(H);
    ys.resize(H);
    px = xs.data();
    py = ys.data();
  }
  for (std::size_t k = b; k < e; ++k) {
    dot_f32_many(std::span<const float>(rows[k], L), q_latent.data(), L, std::span<float>(px, H));
    dot_f32_many(std::span<const float>(rows[k] + L, w - L), q_rope.data(), rope_stride, std::span<float>(py, H));
    for (std::size_t h = 0; h < H; ++h) z[h * K + k] = scale * (px[h] + py[h]);
  }
}

// One head's scores turned into its softmax weights with the sink logit
// beside them, in place, as hy4_attend_head weighs its rows.
void softmax_weights(std::span<float> z, float sink) {
  float m = sink;
  for (float v : z)
    if (v > m) m = v;  // NaN compares false
  float Z = std::exp(sink - m);
  expf_shifted(z, m);
  for (float v : z) Z += v;
  for (float& v : z) v = v / Z;
}

// Every head of one token: out (H x L) from the rows, q_lat (H x L) and the
// rotated queries (H x D).
void attend_heads(const Hy4Model& m, const Hy4Layer& L, std::span<const std::span<const float>> rows,
                  std::span<const float> q_lat, std::span<const float> q, std::span<float> out) {
  const std::uint64_t H = L.head_count, D = m.hparams.key_length_mla, Lr = m.hparams.kv_lora_rank,
                      R = m.hparams.rope_dimension_count;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  const std::size_t K = rows.size();
  if (K == 0) return;
  // The scores over the pool by rows, each row read once for every head;
  // each head's weights on this thread (a few thousand exponentials in
  // vectors, less than a pool pass); then the weighted rows by blocks of
  // columns, each block of a row read once for every head (the bits of
  // hy4_attend_head: every value summed over the rows in their order).
  std::vector<float> z(H * K);
  const std::span<const float> q_rope = q.subspan(D - R, (H - 1) * D + R);
  parallel_for(K, 0, [&](std::size_t b, std::size_t e) { score_rows(rows, q_lat, q_rope, D, scale, H, z, b, e); });
  for (std::size_t h = 0; h < H; ++h) softmax_weights(std::span<float>(z).subspan(h * K, K), L.attn_sinks[h]);
  constexpr std::size_t kCols = 64, kRows = 64;
  parallel_for((Lr + kCols - 1) / kCols, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t cb = b; cb < e; ++cb) {
      const std::size_t j0 = cb * kCols, jn = std::min<std::size_t>(kCols, Lr - j0);
      for (std::size_t k0 = 0; k0 < K; k0 += kRows) {
        const std::size_t kn = std::min(kRows, K - k0);
        for (std::size_t h = 0; h < H; ++h)
          add_weighted_rows(rows.subspan(k0, kn), z.data() + h * K + k0, out.subspan(h * Lr + j0, jn), j0);
      }
    }
  });
}

// The most rows a token's heads read each on their own, in one pass.
constexpr std::size_t kHeadPieceRows = 256;

// Every head of one token on the host in one pool pass, a head a piece:
// its latent query (its block of kb times its rotated query's first part),
// its attention over the rows into its part of out (zeros on entry) as
// hy4_attend_head computes it, and its block of vb times that part. Each
// product through mat_vec_serial, the bits of the split products over the
// pool; the values' blocks joined in head order.
std::vector<float> host_heads(const Hy4Model& m, const Hy4Layer& L, std::span<const std::span<const float>> rows,
                              std::span<const Mat> kb, std::span<const Mat> vb, std::span<const float> q,
                              std::span<float> out) {
  const std::uint64_t H = L.head_count, D = m.hparams.key_length_mla, Lr = m.hparams.kv_lora_rank,
                      R = m.hparams.rope_dimension_count;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  std::vector<std::uint64_t> at(H + 1, 0);
  for (std::uint64_t h = 0; h < H; ++h) at[h + 1] = at[h] + vb[h].rows;
  std::vector<float> v(at[H]);
  parallel_for(H, 1, [&](std::size_t b, std::size_t e) {
    std::vector<float> q_lat(Lr);
    for (std::size_t h = b; h < e; ++h) {
      mat_vec_serial(kb[h], q.subspan(h * D, kb[h].cols), q_lat);
      const std::span<float> head = out.subspan(h * Lr, Lr);
      if (!rows.empty()) hy4_attend_head(rows, q_lat, q.subspan(h * D + D - R, R), L.attn_sinks[h], scale, head);
      mat_vec_serial(vb[h], head.first(vb[h].cols), std::span<float>(v).subspan(at[h], vb[h].rows));
    }
  });
  return v;
}

// The H row blocks of a split matrix.
std::vector<Mat> blocks_of(const Mat& m, std::uint64_t H) {
  std::vector<Mat> b;
  b.reserve(H);
  for (std::uint64_t h = 0; h < H; ++h) b.push_back(mat_block(m, h, H));
  return b;
}

// ---- decode step: attention --------------------------------------------------

std::vector<float> attention_step(Ctx& c, std::uint64_t i, std::span<const float> xh, std::uint64_t pos) {
  Hy4Model& m = c.m;
  const Hy4Hparams& hp = m.hparams;
  const Hy4Layer& L = m.layers[i];
  const std::int64_t li = static_cast<std::int64_t>(i);
  const std::uint64_t H = L.head_count, D = hp.key_length_mla, Lr = hp.kv_lora_rank, R = hp.rope_dimension_count;
  const std::uint64_t Q = L.attn_q_a.rows;
  // Every product of the layer's input in one pass, the indexer's key and
  // head weights among them.
  std::vector<Mat> first{L.attn_q_a, L.attn_kv_a_mqa, L.attn_gate};
  if (L.indexer) {
    first.push_back(L.indexer->attn_k);
    first.push_back(L.indexer->proj);
  }
  const std::vector<float> abc = mat_vec_multi(first, xh, 0);
  const std::span<const float> a(abc.data(), Q), b(abc.data() + Q, Lr + R), gate(abc.data() + Q + Lr + R, L.attn_gate.rows);
  const std::vector<float> q_resid = rms_norm(a, L.attn_q_a_norm, hp.rms_epsilon);
  c.dump("q_resid", li, q_resid);
  // The indexer selects once more blocks are pooled than it keeps; its
  // query then comes from q_resid in the same pass as the heads' queries.
  const bool selects = L.indexer && m.pooled_keys[i].size() / L.indexer->k_norm.size() > hp.indexer_pools_by_score;
  std::vector<Mat> second{L.attn_q_b};
  if (selects) second.push_back(L.indexer->attn_q_b);
  // The indexer's compressor products of its normalised key join that pass
  // on the host (each product the bits of its own).
  std::vector<float> kh, vg;
  if (L.indexer) {
    const Hy4Indexer& ix = *L.indexer;
    const std::uint64_t d = ix.k_norm.size(), k_at = Q + Lr + R + L.attn_gate.rows;
    if (ix.attn_k.rows != d || abc.size() != k_at + d + ix.proj.rows)
      invariant_broken(fmt::format("hy4 layer {}: indexer key of {} rows for a norm of {}", i, ix.attn_k.rows, d));
    kh = rms_norm(std::span<const float>(abc.data() + k_at, d), ix.k_norm, hp.rms_epsilon);
  }
  std::vector<float> q;
  if (L.indexer && hybrid_gpu_context() == nullptr) {
    const std::size_t nq = second.size();
    std::vector<std::span<const float>> inputs(nq, q_resid);
    second.push_back(L.indexer->compressor_value);
    second.push_back(L.indexer->compressor_gate);
    inputs.push_back(kh);
    inputs.push_back(kh);
    q = mat_vec_each(second, inputs);
    std::uint64_t at = 0;
    for (std::size_t k = 0; k < nq; ++k) at += second[k].rows;
    vg.assign(q.begin() + static_cast<std::ptrdiff_t>(at), q.end());
    q.resize(at);
  } else {
    q = mat_vec_multi(second, q_resid, 0);
    if (L.indexer) {
      const std::vector<Mat> comp{L.indexer->compressor_value, L.indexer->compressor_gate};
      vg = mat_vec_multi(comp, kh, 0);
    }
  }
  const std::vector<float> q_idx_raw(q.begin() + static_cast<std::ptrdiff_t>(H * D), q.end());
  q.resize(H * D);
  rotate_heads(L.rope, q, D, pos);
  std::vector<float> e = cache_row(m, L, b, pos);
  c.dump("kv_cmpr", li, std::span<const float>(e).subspan(0, Lr));
  c.dump("k_pe", li, std::span<const float>(e).subspan(Lr, R));
  m.kv_rows[i].insert(m.kv_rows[i].end(), e.begin(), e.end());
  const std::vector<Mat> kb = blocks_of(L.attn_k_b, H);
  // The heads' latent queries as a pass of their own; on the host beside
  // the indexer's selection (it reads only the pooled keys).
  std::optional<std::vector<float>> q_lat;
  const auto latent_queries = [&] { q_lat = mat_vec_multi(kb, q, D); };

  std::optional<std::vector<std::uint64_t>> selected;
  if (L.indexer) {
    const Hy4Indexer& ix = *L.indexer;
    const std::uint64_t d = ix.k_norm.size(), g = hp.indexer_pool, K = hp.indexer_pools_by_score;
    const std::uint64_t k_at = Q + Lr + R + L.attn_gate.rows;
    std::vector<float>& pending = m.pool_pending[i];
    pending.insert(pending.end(), vg.begin(), vg.end());
    m.pool_inputs[i].insert(m.pool_inputs[i].end(), vg.begin(), vg.end());
    if (selects) {
      std::vector<float> q_idx = q_idx_raw;
      const std::span<const float> wts(abc.data() + k_at + d, ix.proj.rows);
      rotate_heads(L.rope, q_idx, d, pos);
      if (hybrid_gpu_context() == nullptr) {
        join(latent_queries, [&] { selected = select_blocks(m, i, d, q_idx, wts, K); });
      } else {
        selected = select_blocks(m, i, d, q_idx, wts, K);
      }
      if (c.sw.dump || c.sw.trace) {
        std::vector<float> sel(selected->begin(), selected->end());
        c.dump("indexer_sel", li, sel);
      }
    }
    if (pending.size() == 2 * d * g) {
      const std::vector<float> key = pool_block(m, ix, L, pending, pos + 1 - g);
      m.pooled_keys[i].insert(m.pooled_keys[i].end(), key.begin(), key.end());
      pending.clear();
    }
  }
  const std::vector<std::span<const float>> rows =
      hy4_attention_rows(m.kv_rows[i], selected ? &*selected : nullptr, pos, window_start(m, L, pos),
                         std::max<std::uint64_t>(hp.indexer_pool, 1), Lr + R);
  std::vector<float> heads(H * Lr, 0.0f);
  const std::vector<Mat> vb = blocks_of(L.attn_v_b, H);
  std::vector<float> v;
  // A few rows on the host: every head's piece in one pass (each head reads
  // all the rows, from the caches while they are few). Else the heads'
  // latent queries, the rows shared out by rows and then by columns, and
  // the value products, each a pass of its own.
  if (!q_lat && hybrid_gpu_context() == nullptr && rows.size() <= kHeadPieceRows) {
    v = host_heads(m, L, rows, kb, vb, q, heads);
  } else {
    if (!q_lat) latent_queries();
    attend_heads(m, L, rows, *q_lat, q, heads);
    v = mat_vec_multi(vb, heads, Lr);
  }
  c.dump("attn_kqv", li, v);
  const std::size_t ng = std::min(v.size(), gate.size());
  scale_by_sigmoid(std::span<float>(v).first(ng), gate.data(), 1.0f);
  c.dump("attn_gated", li, v);
  std::vector<float> o(L.attn_output.rows);
  mat_vec(L.attn_output, v, o);
  std::vector<float> y = rms_norm(o, L.post_attention_norm, hp.rms_epsilon);
  c.dump("attn_out", li, y);
  return y;
}

// ---- decode step: feed-forward -----------------------------------------------

std::vector<float> silu_mul(std::span<const float> g, std::span<const float> u) {
  const std::size_t n = std::min(g.size(), u.size());
  std::vector<float> h(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n));
  silu_in_place(h);
  for (std::size_t j = 0; j < n; ++j) h[j] = h[j] * u[j];
  return h;
}

// silu_mul of a chunk's rows on the pool, in blocks of values (the same
// value for value).
std::vector<float> silu_mul_rows(std::span<const float> g, std::span<const float> u) {
  const std::size_t n = std::min(g.size(), u.size());
  std::vector<float> h(n);
  constexpr std::size_t kBlock = 4096;
  parallel_for((n + kBlock - 1) / kBlock, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b * kBlock; j < std::min(n, e * kBlock); ++j) h[j] = g[j] / (1.0f + std::exp(-g[j])) * u[j];
  });
  return h;
}

// One token's routed experts on the CPU (their weighted sum from zeros in
// list order, as cpu_experts_ffn adds them) with the shared expert's down
// product of its activation hs in the pass of their down products: every
// gate and up product in one pass, the activations on this thread, every
// down product in a second pass. None when a product is off the fast road
// or the shapes differ.
struct HostExperts {
  std::vector<float> routed, shared;
};
std::optional<HostExperts> host_experts_and_shared(std::span<const ExpertRoute> routes, std::span<const float> x,
                                                   float limit, const Mat& down_shexp, std::span<const float> hs,
                                                   std::uint64_t n_out) {
  const std::size_t k = routes.size();
  if (k == 0 || n_out == 0) return std::nullopt;
  const std::size_t n_ff = routes.front().gate.rows;
  if (n_ff == 0 || down_shexp.cols != hs.size()) return std::nullopt;
  std::vector<Mat> gate_up;
  gate_up.reserve(2 * k);
  for (const ExpertRoute& r : routes) {
    if (r.gate.rows != n_ff || r.up.rows != n_ff || r.down.rows != n_out || r.down.cols != n_ff) return std::nullopt;
    gate_up.push_back(r.gate);
    gate_up.push_back(r.up);
  }
  const std::optional<std::vector<float>> gu = cpu_mat_vec_batch(gate_up, x);
  if (!gu || gu->size() != 2 * k * n_ff) return std::nullopt;
  std::vector<float> acts(k * n_ff);
  for (std::size_t i = 0; i < k; ++i) {
    const std::span<const float> g = std::span<const float>(*gu).subspan(i * 2 * n_ff, 2 * n_ff);
    swiglu_clamped_each(g.first(n_ff), g.subspan(n_ff), limit, std::span<float>(acts).subspan(i * n_ff, n_ff));
  }
  std::vector<Mat> downs;
  downs.reserve(k + 1);
  std::vector<std::span<const float>> inputs;
  inputs.reserve(k + 1);
  for (std::size_t i = 0; i < k; ++i) {
    downs.push_back(routes[i].down);
    inputs.push_back(std::span<const float>(acts).subspan(i * n_ff, n_ff));
  }
  downs.push_back(down_shexp);
  inputs.push_back(hs);
  const std::optional<std::vector<float>> d = cpu_mat_vec_multi(downs, inputs);
  if (!d || d->size() != k * n_out + down_shexp.rows) return std::nullopt;
  HostExperts out{std::vector<float>(n_out, 0.0f),
                  std::vector<float>(d->begin() + static_cast<std::ptrdiff_t>(k * n_out), d->end())};
  for (std::size_t i = 0; i < k; ++i) {
    const float w = routes[i].weight;
    const float* di = d->data() + i * n_out;
    for (std::size_t j = 0; j < n_out; ++j) {
      const float p = w * di[j];
      out.routed[j] = p + out.routed[j];
    }
  }
  return out;
}

std::vector<float> ffn_step(Ctx& c, std::uint64_t i, std::span<const float> x) {
  Hy4Model& m = c.m;
  const Hy4Hparams& hp = m.hparams;
  const Hy4Layer& L = m.layers[i];
  const std::int64_t li = static_cast<std::int64_t>(i);
  const std::vector<float> xh = rms_norm(x, L.ffn_norm, hp.rms_epsilon);
  c.dump("ffn_norm", li, xh);
  std::vector<float> o;
  if (L.dense) {
    const Hy4DenseFfn& f = *L.dense;
    const std::vector<Mat> gu{f.gate, f.up};
    const std::vector<float> y = mat_vec_multi(gu, xh, 0);
    const std::uint64_t F = f.gate.rows;
    const std::vector<float> h =
        silu_mul(std::span<const float>(y).subspan(0, F), std::span<const float>(y).subspan(F, f.up.rows));
    o.assign(f.down.rows, 0.0f);
    mat_vec(f.down, h, o);
  } else {
    const Hy4ExpertFfn& f = *L.experts;
    const std::uint64_t X = hp.expert_count, Rd = f.routed_down.rows, S = f.gate_shexp.rows;
    const std::uint64_t Ro = f.down_exps.rows / X;
    const std::vector<Mat> first{f.gate_inp, f.routed_down, f.gate_shexp, f.up_shexp};
    const std::vector<float> y = mat_vec_multi(first, xh, 0);
    const std::span<const float> all(y);
    const std::span<const float> logits = all.subspan(0, X), r = all.subspan(X, Rd), gs = all.subspan(X + Rd, S),
                                 us = all.subspan(X + Rd + S, f.up_shexp.rows);
    c.dump("ffn_moe_logits", li, logits);
    const std::vector<RoutedExpert> routes = hy4_route_experts(logits, f.exp_probs_b, hp);
    const ExpertShare share = expert_share(c.m.expert_split, c.m.cpu_share);
    const bool evict = share.value == 0.0f;
    std::vector<Mat> gates;
    std::uint64_t cold = 0;
    for (const RoutedExpert& re : routes) {
      gates.push_back(cache_expert_slice(f.gate_exps, re.expert, X, evict, f.gate_exps, 0));
      if (!gates.back().handle) ++cold;
    }
    std::uint64_t quota = cpu_expert_quota(share.value, cold);
    std::vector<ExpertRoute> cpu;
    struct Pick {
      Mat gate;
      std::uint64_t expert;
      float weight;
    };
    std::vector<Pick> picks;
    for (std::size_t k = 0; k < routes.size(); ++k) {
      const std::uint64_t e = routes[k].expert;
      if (!gates[k].handle && quota > 0) {
        --quota;
        cpu.push_back({gates[k], expert_host_view(f.up_exps, e, X), expert_host_view(f.down_exps, e, X),
                       routes[k].weight});
      } else {
        picks.push_back({gates[k], e, routes[k].weight});
      }
    }
    const float limit = hp.swiglu_clamp_exp[i];
    const std::vector<float> hs = silu_mul(gs, us);
    // Without a device every expert is the CPU's (the share is fixed at 1):
    // the routed experts with the shared expert's down product, then the
    // routed sum's product alone.
    if (hybrid_gpu_context() == nullptr && picks.empty()) {
      if (std::optional<HostExperts> he = host_experts_and_shared(cpu, r, limit, f.down_shexp, hs, Ro)) {
        std::vector<float> ysum(Ro);
        for (std::size_t j = 0; j < Ro; ++j) ysum[j] = 0.0f + he->routed[j];
        c.dump("ffn_moe_out", li, ysum);
        const Mat up_only[] = {f.routed_up};
        const std::span<const float> up_in[] = {ysum};
        std::optional<std::vector<float>> yr = cpu_mat_vec_multi(up_only, up_in);
        if (!yr) {
          yr.emplace(f.routed_up.rows);
          mat_vec(f.routed_up, ysum, *yr);
        }
        c.dump("ffn_moe_up", li, *yr);
        c.dump("ffn_shexp", li, he->shared);
        o.assign(yr->size(), 0.0f);
        for (std::size_t j = 0; j < o.size(); ++j) o[j] = (*yr)[j] + he->shared[j];
        std::vector<float> y = rms_norm(o, L.post_ffw_norm, hp.rms_epsilon);
        c.dump("ffn_out", li, y);
        return y;
      }
    }
    TimedExperts gpu_half, cpu_half;
    const auto gpu_side = [&] {
      const auto t0 = Clock::now();
      std::vector<ExpertRoute> gpu;
      const bool ctx = hybrid_gpu_context() != nullptr;
      for (const Pick& p : picks) {
        ExpertRoute er;
        er.gate = p.gate;
        if (!er.gate.handle) er.gate = cache_expert_slice(f.gate_exps, p.expert, X, true, f.gate_exps, 0);
        if (!er.gate.handle && ctx) er.gate.handle = kStreamedHandle;
        er.up = cache_expert_slice(f.up_exps, p.expert, X, true, f.gate_exps, 0);
        if (!er.up.handle && ctx) er.up.handle = kStreamedHandle;
        er.down = cache_expert_slice(f.down_exps, p.expert, X, true, f.gate_exps, 0);
        if (!er.down.handle && ctx) er.down.handle = kStreamedHandle;
        er.weight = p.weight;
        gpu.push_back(er);
      }
      gpu_half.out = cpu_experts_ffn(gpu, r, limit, Ro);
      gpu_half.seconds = static_cast<float>(seconds_since(t0));
    };
    const auto cpu_side = [&] { cpu_half = cpu_experts_ffn_timed(cpu, r, limit, Ro); };
    // Without a device every expert is the CPU's (the share is fixed at 1):
    // the CPU half alone, its loops on the whole pool.
    if (hybrid_gpu_context() == nullptr && picks.empty()) {
      gpu_half.out.assign(Ro, 0.0f);
      cpu_side();
    } else {
      join(gpu_side, cpu_side);
    }
    std::vector<float> ysum(Ro, 0.0f);
    for (std::size_t j = 0; j < Ro; ++j) ysum[j] = gpu_half.out[j] + cpu_half.out[j];
    adapt_share(m, share, cold, gpu_half.seconds, cpu_half.seconds);
    c.dump("ffn_moe_out", li, ysum);
    // Two products of their own inputs in one pass.
    const Mat last[] = {f.routed_up, f.down_shexp};
    const std::span<const float> last_in[] = {ysum, hs};
    const std::vector<float> both = mat_vec_each(last, last_in);
    const std::vector<float> yr(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(f.routed_up.rows));
    const std::vector<float> ys(both.begin() + static_cast<std::ptrdiff_t>(f.routed_up.rows), both.end());
    c.dump("ffn_moe_up", li, yr);
    c.dump("ffn_shexp", li, ys);
    o.assign(yr.size(), 0.0f);
    for (std::size_t j = 0; j < o.size(); ++j) o[j] = yr[j] + ys[j];
  }
  std::vector<float> y = rms_norm(o, L.post_ffw_norm, hp.rms_epsilon);
  c.dump("ffn_out", li, y);
  return y;
}

std::optional<std::uint64_t> engram_place(const Hy4Model& m, std::uint64_t layer) {
  if (!m.hparams.engram || !m.layers[layer].engram) return std::nullopt;
  const auto& ls = m.hparams.engram->layers;
  const auto it = std::ranges::find(ls, layer);
  if (it == ls.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it - ls.begin());
}

std::vector<float> head_logits(Ctx& c, std::span<const float> streams) {
  const Hy4Model& m = c.m;
  const Hy4Hparams& hp = m.hparams;
  const std::vector<float> mixes = hc_mixes(m, streams, m.output_hc);
  c.dump("hc_head_mixes", -1, mixes);
  std::array<float, 4> pre{};
  for (int s = 0; s < 4; ++s) pre[s] = hp.hc_epsilon + sigmoid(m.output_hc.scale[0] * mixes[s] + m.output_hc.base[s]);
  c.dump("hc_head_pre", -1, pre);
  const std::size_t E = hp.embedding_length;
  std::vector<float> h(E);
  for (std::size_t j = 0; j < E; ++j)
h[j] = pre[0] * streams[j] + pre[1] * streams[E + j] + pre[2] * streams[2 * E + j] + pre[3] * streams[3 * E + j];
  c.dump("hc_head", -1, h);
  const std::vector<float> hn = rms_norm(h, m.output_norm, hp.rms_epsilon);
  c.dump("result_norm", -1, hn);
  std::vector<float> logits(m.output.rows);
  mat_vec(m.output, hn, logits);
  return logits;
}

// ---- batched chunk -------------------------------------------------------------

// The branch inputs (n rows of E) and post gates of one site for every token.
struct PreBatch {
  std::vector<float> inputs;
  std::vector<std::array<float, 4>> post;
};

// The large buffers of a chunk, kept from layer to layer so that their
// pages are taken once a chunk; every user writes what it reads.
struct ChunkScratch {
  std::vector<float> scaled;  // the normalised streams of a site
  std::vector<float> heads;   // every token's attention heads
  std::vector<float> q_latent, values;  // the split products' outputs
};

PreBatch hc_pre_batch(const Hy4Model& m, std::span<const float> streams, std::size_t n, const Hy4HcBlock& site,
                      std::span<const float> norm, ChunkScratch& scratch) {
  const Hy4Hparams& hp = m.hparams;
  const std::size_t E = hp.embedding_length, W = 4 * E;
  std::vector<float>& scaled = scratch.scaled;
  scaled.resize(n * W);
  each_token(n, [&](std::size_t t) {
    const std::vector<float> v = rms_norm(streams.subspan(t * W, W), {}, hp.rms_epsilon);
    std::copy(v.begin(), v.end(), scaled.begin() + static_cast<std::ptrdiff_t>(t * W));
  });
  const std::vector<float> h = mat_mul_rows(site.fn, rows_of(scaled, W));
  const std::size_t Lh = site.fn.rows;
  PreBatch out;
  out.inputs.assign(n * E, 0.0f);
  out.post.resize(n);
  each_token(std::min(n, h.size() / Lh), [&](std::size_t t) {
    std::vector<float> x(E);
    const PreMix p = hc_pre_mix(hp, streams.subspan(t * W, W), site, std::span<const float>(h).subspan(t * Lh, Lh), x);
    out.post[t] = p.post;
    const std::vector<float> xn = rms_norm(x, norm, hp.rms_epsilon);
    std::copy(xn.begin(), xn.end(), out.inputs.begin() + static_cast<std::ptrdiff_t>(t * E));
  });
  return out;
}

std::vector<float> mat_mul_flat(const Mat& m, std::span<const float> x, std::size_t k) {
  return mat_mul_rows(m, rows_of(x, k));
}

// T tokens of G groups of d values through the G row blocks of a split
// matrix: token by token, group by group, r = rows / G values each, into
// out (every value written; the tokens' rows gathered on the pool).
void grouped_product(const Mat& m, std::uint64_t G, std::uint64_t T, std::span<const float> x, std::uint64_t d,
                     std::vector<float>& out) {
  const std::uint64_t r = m.rows / G;
  const std::vector<Mat> blocks = blocks_of(m, G);
  out.resize(T * G * r);
  if (T >= G) {
    std::vector<std::vector<float>> ys(G);
    for (std::uint64_t g = 0; g < G; ++g) {
      std::vector<std::span<const float>> rows;
      rows.reserve(T);
      for (std::uint64_t t = 0; t < T; ++t) rows.push_back(x.subspan(t * G * d + g * d, blocks[g].cols));
      ys[g] = mat_mul_rows(blocks[g], rows);
    }
    each_token(T, [&](std::size_t t) {
      for (std::uint64_t g = 0; g < G; ++g)
        std::copy_n(ys[g].begin() + static_cast<std::ptrdiff_t>(t * r), r,
                    out.begin() + static_cast<std::ptrdiff_t>((t * G + g) * r));
    });
  } else {
    for (std::uint64_t t = 0; t < T; ++t) {
      const std::vector<float> y = mat_vec_multi(blocks, x.subspan(t * G * d, G * d), d);
      std::copy(y.begin(), y.end(), out.begin() + static_cast<std::ptrdiff_t>(t * G * r));
    }
  }
}

// The indexer step of a chunk: the selection list of every token (none
// below the budget), the layer's pool advanced.
std::vector<std::optional<std::vector<std::uint64_t>>> chunk_indexer(Hy4Model& m, std::uint64_t i,
                                                                     std::span<const float> inputs,
                                                                     std::span<const float> qa, std::size_t n,
                                                                     std::uint64_t p0) {
  const Hy4Hparams& hp = m.hparams;
  const Hy4Layer& L = m.layers[i];
  const Hy4Indexer& ix = *L.indexer;
  const std::uint64_t E = hp.embedding_length, d = ix.k_norm.size(), M = hp.indexer_pool,
                      K = hp.indexer_pools_by_score, Q = L.attn_q_a.rows;
  const std::vector<float> kn = rms_rows(hp.rms_epsilon, mat_mul_flat(ix.attn_k, inputs, E), ix.k_norm);
  const std::vector<float> val = mat_mul_flat(ix.compressor_value, kn, d);
  const std::vector<float> gl = mat_mul_flat(ix.compressor_gate, kn, d);
  const std::uint64_t c0 = m.pooled_keys[i].size() / d;
  std::vector<float> qi, wi;
  const std::uint64_t Hi = ix.proj.rows;
  if (c0 + n / M >= K) {
    qi = mat_mul_flat(ix.attn_q_b, qa, Q);
    wi = mat_mul_flat(ix.proj, inputs, E);
  }
  std::vector<std::optional<std::vector<std::uint64_t>>> lists(n);
  std::vector<std::uint64_t> seen(n, 0);  // keys pooled before a selecting token
  std::vector<float>& pending = m.pool_pending[i];
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t p = p0 + t;
    pending.insert(pending.end(), val.begin() + static_cast<std::ptrdiff_t>(t * d),
                   val.begin() + static_cast<std::ptrdiff_t>((t + 1) * d));
    pending.insert(pending.end(), gl.begin() + static_cast<std::ptrdiff_t>(t * d),
                   gl.begin() + static_cast<std::ptrdiff_t>((t + 1) * d));
    m.pool_inputs[i].insert(m.pool_inputs[i].end(), pending.end() - static_cast<std::ptrdiff_t>(2 * d), pending.end());
    const std::uint64_t c = m.pooled_keys[i].size() / d;
    if (c > K && !qi.empty()) seen[t] = c;
    if (pending.size() == 2 * d * M) {
      const std::vector<float> key = pool_block(m, ix, L, pending, p + 1 - M);
      m.pooled_keys[i].insert(m.pooled_keys[i].end(), key.begin(), key.end());
      pending.clear();
    }
  }
  // Each token's selection among the keys pooled before it: independent
  // work over the pool on the host; in order when a device takes the scores
  // (it keeps one synced copy of the pooled keys).
  const auto select = [&](std::size_t t) {
    if (seen[t] == 0) return;
    std::vector<float> q(qi.begin() + static_cast<std::ptrdiff_t>(t * Hi * d),
                         qi.begin() + static_cast<std::ptrdiff_t>((t + 1) * Hi * d));
    rotate_heads(L.rope, q, d, p0 + t);
    lists[t] = select_blocks_among(m, i, d, seen[t], q, std::span<const float>(wi).subspan(t * Hi, Hi), K);
  };
  if (hybrid_gpu_context() != nullptr) {
    for (std::size_t t = 0; t < n; ++t) select(t);
  } else {
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) select(t);
    });
  }
  return lists;
}

std::vector<float> chunk_attention(Hy4Model& m, std::uint64_t i, std::span<const float> inputs, std::size_t n,
                                   std::uint64_t p0, ChunkScratch& scratch) {
  const Hy4Hparams& hp = m.hparams;
  const Hy4Layer& L = m.layers[i];
  const std::uint64_t E = hp.embedding_length, H = L.head_count, D = hp.key_length_mla, Lr = hp.kv_lora_rank,
                      R = hp.rope_dimension_count, Q = L.attn_q_a.rows;
  const std::vector<float> qa = rms_rows(hp.rms_epsilon, mat_mul_flat(L.attn_q_a, inputs, E), L.attn_q_a_norm);
  std::vector<float> q = mat_mul_flat(L.attn_q_b, qa, Q);
  each_token(n, [&](std::size_t t) { rotate_heads(L.rope, std::span<float>(q).subspan(t * H * D, H * D), D, p0 + t); });
  const std::vector<float> c = mat_mul_flat(L.attn_kv_a_mqa, inputs, E);
  std::vector<float>& cache = m.kv_rows[i];
  const std::size_t held = cache.size();
  cache.resize(held + n * (Lr + R));
  each_token(n, [&](std::size_t t) {
    const std::vector<float> e = cache_row(m, L, std::span<const float>(c).subspan(t * (Lr + R), Lr + R), p0 + t);
    std::copy(e.begin(), e.end(), cache.begin() + static_cast<std::ptrdiff_t>(held + t * (Lr + R)));
  });
  std::vector<std::optional<std::vector<std::uint64_t>>> lists(n);
  if (L.indexer) lists = chunk_indexer(m, i, inputs, qa, n, p0);
  std::vector<float>& u = scratch.q_latent;
  grouped_product(L.attn_k_b, H, n, q, D, u);
  std::vector<std::vector<std::span<const float>>> keys(n);
  for (std::size_t t = 0; t < n; ++t)
    keys[t] = hy4_attention_rows(m.kv_rows[i], lists[t] ? &*lists[t] : nullptr, p0 + t, window_start(m, L, p0 + t),
                                 std::max<std::uint64_t>(hp.indexer_pool, 1), Lr + R);
  std::vector<float>& att = scratch.heads;
  att.resize(n * H * Lr);
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      std::fill_n(att.begin() + static_cast<std::ptrdiff_t>(t * H * Lr), H * Lr, 0.0f);
      hy4_attend_heads(keys[t], std::span<const float>(u).subspan(t * H * Lr, H * Lr),
                       std::span<const float>(q).subspan(t * H * D + D - R, (H - 1) * D + R), D,
                       std::span<const float>(L.attn_sinks).first(H), scale,
                       std::span<float>(att).subspan(t * H * Lr, H * Lr));
    }
  });
  std::vector<float>& v = scratch.values;
  grouped_product(L.attn_v_b, H, n, att, Lr, v);
  const std::vector<float> g = mat_mul_flat(L.attn_gate, inputs, E);
  const std::size_t ng = std::min(v.size(), g.size());
  constexpr std::size_t kBlock = 4096;
  parallel_for((ng + kBlock - 1) / kBlock, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b * kBlock; j < std::min(ng, e * kBlock); ++j) v[j] = v[j] * sigmoid(g[j]);
  });
  const std::vector<float> o = mat_mul_flat(L.attn_output, v, v.size() / n);
  return rms_rows(hp.rms_epsilon, o, L.post_attention_norm);
}

// Output rows of one expert group: each product over all of the group's rows
// at once (per row the bits of its one-row product).
std::vector<float> expert_group(const Mat& gate, const Mat& up, const Mat& down, std::span<const std::span<const float>> rows,
                             float limit, std::uint64_t F) {
  const std::vector<float> g = mat_mul_rows(gate, rows), u = mat_mul_rows(up, rows);
  const std::size_t n = std::min(g.size(), u.size());
  std::vector<float> act(n);
  for (std::size_t k = 0; k < n; ++k) act[k] = swiglu_clamped(g[k], u[k], limit);
  return mat_mul_rows(down, rows_of(act, F));
}

std::vector<float> chunk_ffn(Ctx& c, std::uint64_t i, std::span<const float> inputs, std::size_t n) {
  Hy4Model& m = c.m;
  const Hy4Hparams& hp = m.hparams;
  const Hy4Layer& L = m.layers[i];
  const std::uint64_t E = hp.embedding_length;
  const auto in_rows = rows_of(inputs, E);
  if (L.dense) {
    const Hy4DenseFfn& f = *L.dense;
    const std::vector<float> h = silu_mul_rows(mat_mul_rows(f.gate, in_rows), mat_mul_rows(f.up, in_rows));
    return mat_mul_rows(f.down, rows_of(h, f.gate.rows));
  }
  const Hy4ExpertFfn& f = *L.experts;
  const std::uint64_t X = hp.expert_count, r = f.routed_down.rows, F = f.gate_exps.rows / X;
  const std::vector<float> logits = mat_mul_rows(f.gate_inp, in_rows);
  const std::vector<float> xr = mat_mul_rows(f.routed_down, in_rows);
  std::vector<std::vector<RoutedExpert>> routes(n);
  std::map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> map;
  each_token(n, [&](std::size_t t) {
    routes[t] = hy4_route_experts(std::span<const float>(logits).subspan(t * X, X), f.exp_probs_b, hp);
  });
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t j = 0; j < routes[t].size(); ++j) map[routes[t][j].expert].emplace_back(t, j);
  const ExpertShare share = expert_share(c.m.expert_split, c.m.cpu_share);
  const bool evict = share.value == 0.0f;
  struct Group {
    std::uint64_t expert;
    Mat gate, up, down;
  };
  std::vector<Group> gpu, cpu;
  std::vector<Mat> gates;
  std::uint64_t cold = 0;
  for (const auto& [e, pairs] : map) {
    gates.push_back(cache_expert_slice(f.gate_exps, e, X, evict, f.gate_exps, 0));
    if (!gates.back().handle) ++cold;
  }
  std::uint64_t quota = cpu_expert_quota(share.value, cold);
  const bool ctx = hybrid_gpu_context() != nullptr;
  std::size_t gi = 0;
  for (const auto& [e, pairs] : map) {
    Mat g = gates[gi++];
    if (!g.handle && (quota > 0 || !ctx)) {
      if (quota > 0) --quota;
      cpu.push_back({e, g, expert_host_view(f.up_exps, e, X), expert_host_view(f.down_exps, e, X)});
      continue;
    }
    if (!g.handle) g.handle = kStreamedHandle;
    Mat u = cache_expert_slice(f.up_exps, e, X, evict, f.gate_exps, 0);
    Mat d = cache_expert_slice(f.down_exps, e, X, evict, f.gate_exps, 0);
    if (!u.handle) u.handle = kStreamedHandle;
    if (!d.handle) d.handle = kStreamedHandle;
    gpu.push_back({e, g, u, d});
  }
  const float limit = hp.swiglu_clamp_exp[i];
  const auto expert_rows = [&](std::uint64_t e) {
    std::vector<std::span<const float>> rows;
    for (const auto& [t, j] : map.at(e)) rows.push_back(std::span<const float>(xr).subspan(t * r, r));
    return rows;
  };
  std::vector<std::vector<float>> gpu_out(gpu.size()), cpu_out(cpu.size());
  // The GPU list in one fused device call when it takes the work: per token
  // the weighted sum of its GPU experts.
  std::optional<std::vector<float>> fused;
  double tg = 0, tc = 0;
  const auto gpu_side = [&] {
    const auto t0 = Clock::now();
    if (!gpu.empty()) {
      std::uint64_t K = 0;
      for (const auto& rt : routes) K = std::max<std::uint64_t>(K, rt.size());
      std::vector<Mat> gs, us, ds;
      std::vector<std::vector<TokenRoute>> lists;
      for (const Group& g : gpu) {
        gs.push_back(g.gate);
        us.push_back(g.up);
        ds.push_back(g.down);
        auto& list = lists.emplace_back();
        for (const auto& [t, j] : map.at(g.expert)) list.push_back({t, j, routes[t][j].weight});
      }
      const std::vector<std::span<const TokenRoute>> spans(lists.begin(), lists.end());
      fused = gpu_moe_experts(gs, us, ds, spans, xr, K, limit);
      if (fused && fused->size() != n * r) fused.reset();
    }
    if (!fused)
      for (std::size_t k = 0; k < gpu.size(); ++k)
        gpu_out[k] = expert_group(gpu[k].gate, gpu[k].up, gpu[k].down, expert_rows(gpu[k].expert), limit, F);
    tg = seconds_since(t0);
  };
  const auto cpu_side = [&] {
    const auto t0 = Clock::now();
    parallel_for(cpu.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k)
        cpu_out[k] = expert_group(cpu[k].gate, cpu[k].up, cpu[k].down, expert_rows(cpu[k].expert), limit, F);
    });
    tc = seconds_since(t0);
  };
  // Without a device every group is the CPU's: its loop on the whole pool.
  if (!ctx) {
    cpu_side();
  } else {
    join(gpu_side, cpu_side);
  }
  adapt_share(m, share, cold, static_cast<float>(tg), static_cast<float>(tc));
  // Each (token, slot) pair's output row, then the weighted mix in slot order.
  std::vector<std::vector<const float*>> slot(n);
  for (std::size_t t = 0; t < n; ++t) slot[t].assign(routes[t].size(), nullptr);
  const auto scatter = [&](const std::vector<Group>& groups, const std::vector<std::vector<float>>& outs) {
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const auto& pairs = map.at(groups[k].expert);
      const std::size_t got = outs[k].size() / r;
      for (std::size_t q = 0; q < std::min(pairs.size(), got); ++q)
        slot[pairs[q].first][pairs[q].second] = outs[k].data() + q * r;
    }
  };
  if (!fused) scatter(gpu, gpu_out);
  scatter(cpu, cpu_out);
  std::vector<float> y = fused ? std::move(*fused) : std::vector<float>(n * r, 0.0f);
  each_token(n, [&](std::size_t t) {
    for (std::size_t j = 0; j < routes[t].size(); ++j) {
      if (slot[t][j] == nullptr) continue;
      const float w = routes[t][j].weight;
      for (std::uint64_t k = 0; k < r; ++k) y[t * r + k] = w * slot[t][j][k] + y[t * r + k];
    }
  });
  const std::vector<float> routed = mat_mul_rows(f.routed_up, rows_of(y, r));
  const std::vector<float> hs = silu_mul_rows(mat_mul_rows(f.gate_shexp, in_rows), mat_mul_rows(f.up_shexp, in_rows));
  const std::vector<float> sh = mat_mul_rows(f.down_shexp, rows_of(hs, f.gate_shexp.rows));
  std::vector<float> o(std::min(routed.size(), sh.size()));
  for (std::size_t k = 0; k < o.size(); ++k) o[k] = routed[k] + sh[k];
  return o;
}

}  // namespace

// ---- shared pieces -----------------------------------------------------------------

std::vector<RoutedExpert> hy4_route_experts(std::span<const float> logits, std::span<const float> bias,
                                            const Hy4Hparams& hparams) {
  const std::size_t X = logits.size();
  std::vector<float> p(X);
  std::vector<ScoredPosition> order(X);
  for (std::size_t i = 0; i < X; ++i) {
    p[i] = sigmoid(logits[i]);
    order[i] = {p[i] + (i < bias.size() ? bias[i] : 0.0f), static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), ranks_above);
  const std::size_t n = std::min<std::size_t>(hparams.expert_used_count, X);
  float c = 1.0f;
  if (hparams.expert_weights_norm) {
    c = 0.0f;
    for (std::size_t k = 0; k < n; ++k) c += p[order[k].position];
    c = std::max(c, 0.00006103515625f);
  }
  std::vector<RoutedExpert> out(n);
  for (std::size_t k = 0; k < n; ++k)
    out[k] = {order[k].position, hparams.expert_weights_scale * (p[order[k].position] / c)};
  return out;
}

std::vector<std::span<const float>> hy4_attention_rows(std::span<const float> cache,
                                                       const std::vector<std::uint64_t>* selected, std::uint64_t pos,
                                                       std::uint64_t start, std::uint64_t g, std::uint64_t w) {
  std::vector<std::span<const float>> rows;
  const std::uint64_t held = w == 0 ? 0 : cache.size() / w;
  const auto add = [&](std::uint64_t from, std::uint64_t to) {  // inclusive, clipped to the cache
    for (std::uint64_t p = from; p <= to && p < held; ++p) rows.push_back(cache.subspan(p * w, w));
  };
  if (selected == nullptr) {
    if (start <= pos) add(start, pos);
    return rows;
  }
  for (std::uint64_t b : *selected) add(b * g, b * g + g - 1);
  add(pos - pos % g, pos);
  return rows;
}

void hy4_attend_head(std::span<const std::span<const float>> rows, std::span<const float> q_latent,
                     std::span<const float> q_rope, float sink, float scale, std::span<float> out) {
  if (rows.empty()) return;
  const std::size_t L = q_latent.size(), K = rows.size();
  std::vector<float> z(K);
  // Runs of four rows at one stride (consecutive cache rows) scored at once,
  // each dot the bits of its own dot_f32.
  float a[4], b[4];
  for (std::size_t k = 0; k < K;) {
    const std::size_t w = rows[k].size();
    if (k + 4 <= K && w == L + q_rope.size() && rows_at_stride(rows.subspan(k, 4), w)) {
      dot_f32_many(q_latent, rows[k].data(), w, a);
      dot_f32_many(q_rope, rows[k].data() + L, w, b);
      for (std::size_t i = 0; i < 4; ++i) z[k + i] = scale * (a[i] + b[i]);
      k += 4;
    } else {
      z[k] = scale * (dot_f32(q_latent, rows[k].first(L)) + dot_f32(q_rope, rows[k].subspan(L)));
      k += 1;
    }
  }
  softmax_weights(z, sink);
  add_weighted_rows(rows, z.data(), out.first(std::min(out.size(), L)));
}

void hy4_attend_heads(std::span<const std::span<const float>> rows, std::span<const float> q_latent,
                      std::span<const float> q_rope, std::uint64_t rope_stride, std::span<const float> sinks,
                      float scale, std::span<float> out) {
  const std::size_t H = sinks.size();
  if (rows.empty() || H == 0) return;
  const std::size_t L = q_latent.size() / H, K = rows.size();
  // Each row once for every head: the scores, then the weighted sums, each
  // head's values in the same order as one head alone.
  std::vector<float> z(H * K);
  score_rows(rows, q_latent, q_rope, rope_stride, scale, H, z, 0, K);
  for (std::size_t h = 0; h < H; ++h) softmax_weights(std::span<float>(z).subspan(h * K, K), sinks[h]);
  // Blocks of rows for every head while the rows stay in cache, each head's
  // rows added in order.
  constexpr std::size_t kBlock = 64;
  for (std::size_t k0 = 0; k0 < K; k0 += kBlock) {
    const std::size_t kn = std::min(kBlock, K - k0);
    for (std::size_t h = 0; h < H; ++h)
      add_weighted_rows(rows.subspan(k0, kn), z.data() + h * K + k0, out.subspan(h * L, L));
  }
}

void hy4_dump_tensor(const Hy4Model& model, std::string_view name, std::int32_t layer, std::span<const float> values) {
  const std::optional<std::string>& folder = model.switches.dump;
  if (folder || model.trace) family_dump_tensor(folder, model.trace, name, layer, values);
}

namespace {

// The engram lookup of the token at pos: its (N - 1) H table rows, each
// normalised with its slice of lookup_norm; none for a token without an
// engram id.
std::optional<std::vector<float>> engram_rows(const Hy4Model& model, std::uint64_t layer, std::uint64_t k,
                                              std::uint64_t pos) {
  const Hy4EngramParams& g = *model.hparams.engram;
  const Hy4LayerEngram& w = *model.layers[layer].engram;
  const Mat& table = *model.per_layer_token_embd;
  const std::uint64_t N = g.ngram_size, H = g.heads_per_ngram, c = g.width;
  const std::int32_t li = static_cast<std::int32_t>(layer);
  const auto mapped = [&](std::uint32_t t) -> std::optional<std::int64_t> {
    if (t >= g.token_map.size() || g.token_map[t] < 0) return std::nullopt;
    return g.token_map[t];
  };
  const std::optional<std::int64_t> self = mapped(model.tokens[pos]);
  if (!self) return std::nullopt;
  std::vector<std::int64_t> id(N, g.token_map[g.pad_token_id]);
  id[0] = *self;
  for (std::uint64_t j = 1; j < N && j <= pos; ++j)
    if (const auto u = mapped(model.tokens[pos - j])) id[j] = *u;
  const std::uint64_t slots = (N - 1) * H;
  std::vector<float> rows(slots * c, 0.0f);
  const std::uint64_t rb = row_bytes(table.quant, table.cols);
  const std::uint64_t* mult = g.layer_multipliers.data() + k * N;
  std::uint64_t hash = mult[0] * static_cast<std::uint64_t>(id[0]);
  for (std::uint64_t j = 1; j < N; ++j) {
    hash ^= mult[j] * static_cast<std::uint64_t>(id[j]);
    for (std::uint64_t q = 0; q < H; ++q) {
      const std::uint64_t e = (k * (N - 1) + j - 1) * H + q;
      const std::uint64_t row = hash % g.head_vocab_sizes[e] + g.head_offsets[e];
      float* dst = rows.data() + ((j - 1) * H + q) * c;
      dequantize_row(table.quant, table.data + row * rb, rb, dst, c);
    }
  }
  hy4_dump_tensor(model, "engram_rows", li, rows);
  std::vector<float> normed(slots * c);
  for (std::uint64_t s = 0; s < slots; ++s) {
    const std::span<const float> src(rows.data() + s * c, c);
    const std::vector<float> y = rms_norm(src, std::span<const float>(w.lookup_norm).subspan(s * c, c), kEngramEps);
    std::copy(y.begin(), y.end(), normed.begin() + static_cast<std::ptrdiff_t>(s * c));
  }
  hy4_dump_tensor(model, "engram_rows_normed", li, normed);
  return normed;
}

// The engram's gated value added into the token's four streams from y, the
// kv product of its lookup (kv_b is added here).
void engram_mix(const Hy4Model& model, std::uint64_t layer, std::span<float> y, std::span<float> state) {
  const Hy4LayerEngram& w = *model.layers[layer].engram;
  const std::uint64_t b = model.hparams.embedding_length;
  const std::int32_t li = static_cast<std::int32_t>(layer);
  for (std::size_t j = 0; j < std::min(y.size(), w.kv_b.size()); ++j) y[j] += w.kv_b[j];
  hy4_dump_tensor(model, "engram_kv", li, y);
  std::vector<float> value(b, 0.0f);
  const std::span<const float> vpart = std::span<const float>(y).subspan(4 * b);
  if (!vpart.empty()) {
    const std::vector<float> vn = rms_norm(vpart, {}, kEngramEps);
    std::copy_n(vn.begin(), std::min<std::size_t>(b, vn.size()), value.begin());
  }
  for (std::size_t j = 0; j < std::min<std::size_t>(b, w.pre_gamma.size()); ++j) value[j] *= w.pre_gamma[j];
  const float root_b = std::sqrt(static_cast<float>(b));
  for (std::uint64_t s = 0; s < 4; ++s) {
    const std::vector<float> x = rms_norm(state.subspan(s * b, b), {}, kEngramEps);
    const std::vector<float> z = rms_norm(std::span<const float>(y).subspan(s * b, b), {}, kEngramEps);
    float score = 0.0f;
    for (std::uint64_t i = 0; i < b; ++i) score += x[i] * z[i] * w.gate[s * b + i];
    score /= root_b;
    const float mag = std::sqrt(std::max(std::fabs(score), 1e-6f));
    const float gate = std::isnan(score) ? score : 1.0f / (1.0f + std::exp(-std::copysign(mag, score)));
    for (std::uint64_t i = 0; i < b; ++i) state[s * b + i] += (gate + w.hc_scale[s * b + i]) * value[i];
  }
}

// engram_mix's bits with its nine norms' sums side by side and the four
// streams' scores side by side (each sum still over its values in order):
// a value part as long as a stream, else engram_mix itself.
void engram_mix_side_by_side(const Hy4Model& model, std::uint64_t layer, std::span<float> y, std::span<float> state) {
  const Hy4LayerEngram& w = *model.layers[layer].engram;
  const std::uint64_t b = model.hparams.embedding_length;
  if (b == 0 || y.size() != 5 * b || state.size() != 4 * b || w.gate.size() < 4 * b || w.hc_scale.size() < 4 * b) {
    engram_mix(model, layer, y, state);
    return;
  }
  for (std::size_t j = 0; j < std::min(y.size(), w.kv_b.size()); ++j) y[j] += w.kv_b[j];
  hy4_dump_tensor(model, "engram_kv", static_cast<std::int32_t>(layer), y);
  const float* st = state.data();
  const float* yy = y.data();
  float sx[4] = {0.0f, 0.0f, 0.0f, 0.0f}, sz[4] = {0.0f, 0.0f, 0.0f, 0.0f}, sv = 0.0f;
  for (std::size_t i = 0; i < b; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      const float a = st[k * b + i], c = yy[k * b + i];
      sx[k] += a * a;
      sz[k] += c * c;
    }
    const float v = yy[4 * b + i];
    sv += v * v;
  }
  const float n = static_cast<float>(b);
  float rx[4], rz[4];
  for (std::size_t k = 0; k < 4; ++k) {
    rx[k] = 1.0f / std::sqrt(sx[k] / n + kEngramEps);
    rz[k] = 1.0f / std::sqrt(sz[k] / n + kEngramEps);
  }
  const float rv = 1.0f / std::sqrt(sv / n + kEngramEps);
  std::vector<float> value(b);
  for (std::size_t j = 0; j < b; ++j) value[j] = rv * yy[4 * b + j];
  for (std::size_t j = 0; j < std::min<std::size_t>(b, w.pre_gamma.size()); ++j) value[j] *= w.pre_gamma[j];
  float score[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const float* g = w.gate.data();
  for (std::size_t i = 0; i < b; ++i)
    for (std::size_t k = 0; k < 4; ++k) {
      const float x = rx[k] * st[k * b + i], z = rz[k] * yy[k * b + i];
      score[k] += x * z * g[k * b + i];
    }
  const float root_b = std::sqrt(static_cast<float>(b));
  for (std::uint64_t k = 0; k < 4; ++k) {
    const float sc = score[k] / root_b;
    const float mag = std::sqrt(std::max(std::fabs(sc), 1e-6f));
    const float gate = std::isnan(sc) ? sc : 1.0f / (1.0f + std::exp(-std::copysign(mag, sc)));
    for (std::uint64_t i = 0; i < b; ++i) state[k * b + i] += (gate + w.hc_scale[k * b + i]) * value[i];
  }
}

// The engram of block `layer` for the chunk's n tokens from position p0
// (streams: W values a token): the lookups over the pool, the kv product of
// all of them at once (per token the bits of its own product), the mixes
// over the pool. Each token writes only its own streams.
void chunk_engram(const Hy4Model& m, std::uint64_t layer, std::uint64_t k, std::uint64_t p0, std::size_t n,
                  std::span<float> streams, std::size_t W) {
  std::vector<std::optional<std::vector<float>>> looked(n);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) looked[t] = engram_rows(m, layer, k, p0 + t);
  });
  std::vector<std::span<const float>> inputs;
  std::vector<std::size_t> who;
  for (std::size_t t = 0; t < n; ++t)
    if (looked[t]) {
      inputs.push_back(*looked[t]);
      who.push_back(t);
    }
  if (who.empty()) return;
  const Mat& kv = m.layers[layer].engram->kv;
  std::vector<float> y = mat_mul_rows(kv, inputs);
  parallel_for(who.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j)
      engram_mix(m, layer, std::span<float>(y).subspan(j * kv.rows, kv.rows), streams.subspan(who[j] * W, W));
  });
}

}  // namespace

void hy4_engram(const Hy4Model& model, std::uint64_t layer, std::uint64_t k, std::uint64_t pos,
                std::span<float> state) {
  if (const std::optional<std::vector<float>> normed = engram_rows(model, layer, k, pos)) {
    const Mat& kv = model.layers[layer].engram->kv;
    std::vector<float> y(kv.rows);
    mat_vec(kv, *normed, y);
    engram_mix(model, layer, y, state);
  }
  hy4_dump_tensor(model, "engram_out", static_cast<std::int32_t>(layer), state);
}

// ---- the sequence ------------------------------------------------------------------

void hy4_reset_state(Hy4Model& m) {
  m.tokens.clear();
  for (auto& v : m.kv_rows) v.clear();
  for (auto& v : m.pool_pending) v.clear();
  for (auto& v : m.pooled_keys) v.clear();
  for (auto& v : m.pool_inputs) v.clear();
  std::fill(m.pooled_synced.begin(), m.pooled_synced.end(), 0);
}

bool hy4_keep_positions(Hy4Model& m, std::size_t n) {
  const std::size_t held = m.tokens.size();
  if (n > held) return false;
  const std::uint64_t M = m.hparams.indexer_pool;
  const std::uint64_t w = m.hparams.kv_lora_rank + m.hparams.rope_dimension_count;
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    m.kv_rows[i].resize(n * w);
    if (!m.layers[i].indexer) continue;
    // The blocks wholly before n stay pooled; the positions of the cut block
    // come back from the kept compressor values.
    const std::uint64_t d = m.layers[i].indexer->k_norm.size();
    std::vector<float>& inputs = m.pool_inputs[i];
    inputs.resize(n * 2 * d);
    m.pooled_keys[i].resize(n / M * d);
    m.pooled_synced[i] = std::min<std::uint64_t>(m.pooled_synced[i], n / M);
    m.pool_pending[i].assign(inputs.begin() + static_cast<std::ptrdiff_t>(n / M * M * 2 * d), inputs.end());
  }
  m.tokens.resize(n);
  return true;
}

Result<void> hy4_check_tokens(const Hy4Model& m, std::span<const std::uint32_t> tokens) {
  for (std::uint32_t t : tokens)
    if (t >= m.token_embd.rows) return fail("token id {} is past the {} rows of token_embd.weight", t, m.token_embd.rows);
  return {};
}

namespace {

// ---- decode step: one region ---------------------------------------------------

// rms_norm's factor from the sum of n squares.
float rms_factor(float s, std::size_t n, float eps) { return 1.0f / std::sqrt(s / static_cast<float>(n) + eps); }

// y = rms_norm(x, w, eps) from the sum s of x's squares (its bits).
void rms_scale(std::span<const float> x, std::span<const float> w, float s, float eps, std::span<float> y) {
  const float r = rms_factor(s, x.size(), eps);
  const std::size_t n = std::min(x.size(), w.size());
  const __m256 rv = _mm256_set1_ps(r);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8)
    _mm256_storeu_ps(y.data() + j, _mm256_mul_ps(_mm256_loadu_ps(w.data() + j), _mm256_mul_ps(rv, _mm256_loadu_ps(x.data() + j))));
  for (; j < n; ++j) y[j] = w[j] * (r * x[j]);
  for (; j < x.size(); ++j) y[j] = r * x[j];
}

// Bytes the step reads next, fetched a line at a time beside a long sum.
struct Ahead {
  const char* p = nullptr;
  std::size_t bytes = 0;
  void line(std::size_t i) const {
    if (64 * i < bytes) _mm_prefetch(p + 64 * i, _MM_HINT_T0);
  }
};

// hc_post into the streams, returning the sum in order of the squares of
// the streams' new values (the sum of rms_norm over the four streams); a
// line of each of a and b fetched every eight values.
float hc_post_squares(std::span<float> streams, const std::array<float, 4>& post, std::span<const float> y,
                      Ahead a = {}, Ahead b = {}) {
  const std::size_t E = y.size();
  float s = 0.0f;
  std::size_t n = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    float* st = streams.data() + k * E;
    const __m256 p = _mm256_set1_ps(post[k]);
    std::size_t j = 0;
    for (; j + 8 <= E; j += 8) {
      a.line(n);
      b.line(n++);
      const __m256 v = _mm256_add_ps(_mm256_mul_ps(p, _mm256_loadu_ps(y.data() + j)), _mm256_loadu_ps(st + j));
      _mm256_storeu_ps(st + j, v);
      alignas(32) float sq[8];
      _mm256_store_ps(sq, _mm256_mul_ps(v, v));
      for (std::size_t t = 0; t < 8; ++t) s += sq[t];
    }
    for (; j < E; ++j) {
      st[j] = post[k] * y[j] + st[j];
      s += st[j] * st[j];
    }
  }
  return s;
}

// A site's mixing rows in lanes over the streams x normalised from the sum
// s of their squares (rms_norm without weights), rounded for Q8_0: the bits
// of q8_lanes_groups over round_reference_input of rms_norm(x). xr holds
// the rounded input.
void site_lanes(const Q8Lanes& m, std::span<const float> x, float s, float eps, std::vector<float>& xr,
                std::span<float> y) {
  xr.resize(x.size());
  scaled_round_blocks(x.data(), rms_factor(s, x.size(), eps), xr.data(), x.size());
  q8_lanes_groups(m, xr, 0, m.rows / 8, y);
}

// The squares of a vector summed in order while the items that write it
// end: the vector in blocks of `per` values (an item's rows), each block
// marked written by its item, and the written blocks after the summed ones
// taken by whichever item holds the cursor (one at a time; an item that
// finds it held leaves its block to the holder, who looks again after
// letting go). With add, the values v + add into out first (their sum,
// value by value). The sum has the bits of the plain sum over the vector.
class OrderedSquares {
 public:
  void reset(const float* v, const float* add, float* out, std::size_t n, std::size_t per) {
    v_ = v, add_ = add, out_ = out, n_ = n, per_ = std::max<std::size_t>(per, 1);
    blocks_ = (n + per_ - 1) / per_;
    if (blocks_ > held_) {
      done_ = std::make_unique<std::atomic<std::uint8_t>[]>(blocks_);
      held_ = blocks_;
    }
    for (std::size_t b = 0; b < blocks_; ++b) done_[b].store(0, std::memory_order_relaxed);
    next_ = 0;
    sum_ = 0.0f;
    busy_.store(false, std::memory_order_seq_cst);
  }
  // Block b is written.
  void written(std::size_t b) {
    done_[b].store(1, std::memory_order_seq_cst);
    while (!busy_.exchange(true, std::memory_order_seq_cst)) {
      while (next_ < blocks_ && done_[next_].load(std::memory_order_seq_cst) != 0) fold(next_++);
      const std::size_t at = next_;
      busy_.store(false, std::memory_order_seq_cst);
      // A block marked while the cursor was held is looked at again here.
      if (at >= blocks_ || done_[at].load(std::memory_order_seq_cst) == 0) return;
    }
  }
  // After every block's item: the sum, the blocks left (none where every
  // item marked its block) summed here.
  float total() {
    while (busy_.exchange(true, std::memory_order_seq_cst)) {
    }
    while (next_ < blocks_) fold(next_++);
    busy_.store(false, std::memory_order_seq_cst);
    return sum_;
  }

 private:
  void fold(std::size_t b) {
    const std::size_t j0 = b * per_, j1 = std::min(n_, j0 + per_);
    if (add_) {
      for (std::size_t j = j0; j < j1; ++j) out_[j] = v_[j] + add_[j];
      sum_ = add_squares(sum_, out_ + j0, j1 - j0);
    } else {
      sum_ = add_squares(sum_, v_ + j0, j1 - j0);
    }
  }
  const float* v_ = nullptr;
  const float* add_ = nullptr;
  float* out_ = nullptr;
  std::size_t n_ = 0, per_ = 1, blocks_ = 0, held_ = 0, next_ = 0;
  float sum_ = 0.0f;
  std::unique_ptr<std::atomic<std::uint8_t>[]> done_;
  std::atomic<bool> busy_{false};
};

// hc_pre_mix's pre weights and post gates, the folded input into x, and the
// sum in order of x's squares into s.
PreMix hc_pre_mix_squares(const Hy4Hparams& h, std::span<const float> streams, const Hy4HcBlock& site,
                          std::span<const float> mixes, std::span<float> x, float& s) {
  PreMix p;
  for (int k = 0; k < 4; ++k) {
    p.pre[k] = h.hc_epsilon + sigmoid(site.scale[0] * mixes[k] + site.base[k]);
    p.post[k] = h.hc_epsilon + h.hc_magnitude * sigmoid(site.scale[1] * mixes[4 + k] + site.base[4 + k]);
  }
  const std::size_t E = x.size();
  const float* s0 = streams.data();
  const float* s1 = s0 + E;
  const float* s2 = s1 + E;
  const float* s3 = s2 + E;
  const __m256 p0 = _mm256_set1_ps(p.pre[0]), p1 = _mm256_set1_ps(p.pre[1]), p2 = _mm256_set1_ps(p.pre[2]),
               p3 = _mm256_set1_ps(p.pre[3]);
  float sum = 0.0f;
  std::size_t j = 0;
  for (; j + 8 <= E; j += 8) {
    __m256 v = _mm256_add_ps(_mm256_mul_ps(p0, _mm256_loadu_ps(s0 + j)), _mm256_mul_ps(p1, _mm256_loadu_ps(s1 + j)));
    v = _mm256_add_ps(v, _mm256_mul_ps(p2, _mm256_loadu_ps(s2 + j)));
    v = _mm256_add_ps(v, _mm256_mul_ps(p3, _mm256_loadu_ps(s3 + j)));
    _mm256_storeu_ps(x.data() + j, v);
    alignas(32) float sq[8];
    _mm256_store_ps(sq, _mm256_mul_ps(v, v));
    for (std::size_t t = 0; t < 8; ++t) sum += sq[t];
  }
  for (; j < E; ++j) {
    x[j] = p.pre[0] * s0[j] + p.pre[1] * s1[j] + p.pre[2] * s2[j] + p.pre[3] * s3[j];
    sum += x[j] * x[j];
  }
  s = sum;
  return p;
}


// Rows of a weight product per item of the step's region (the fast road's
// items hold about kItemBytes of weights, whole eight-row groups); stored
// rows per item of the attention scores; output columns per item of the
// weighted rows; pooled keys per item of the indexer's scores.
constexpr std::size_t kItemBytes = 32768;
constexpr std::size_t kScoreRows = 16;
constexpr std::size_t kValueCols = 32;
constexpr std::size_t kKeyRun = 16;

// Rows per item of a fast-road product: about kItemBytes of weights, whole
// eight-row groups, the rows cut into items of nearly one size.
std::uint64_t fast_item_rows(const FastRows& f, std::uint64_t rows) {
  const std::uint64_t want = std::clamp<std::uint64_t>(kItemBytes / std::max<std::size_t>(f.row_bytes, 1) / 8 * 8, 8, 256);
  const std::uint64_t items = std::max<std::uint64_t>(1, (rows + want - 1) / want);
  return ((rows + items - 1) / items + 7) / 8 * 8;
}

enum class RowsAct : std::uint8_t { kNone, kSilu, kSwiglu };

// One product of a phase, its rows cut into items of `per` rows. With a
// second matrix (b), the same rows of it on the same input in the same item
// and the activation of the two into act (silu(a) b, or the clamped swiglu).
struct RowsJob {
  RowRanges a, b;
  std::span<const float> x;
  std::span<const BlockQ8K> q;
  float* ya = nullptr;
  float* yb = nullptr;
  float* act = nullptr;
  RowsAct kind = RowsAct::kNone;
  float limit = 0.0f;
  std::uint64_t rows = 0;
  std::uint64_t per = 1;  // rows an item
  // A host matrix of a block type whose input x is already rounded as its
  // road rounds it: each row on its own as that road computes a row.
  bool rounded = false;
  // The fast road's input quantised by each item (a short input).
  bool quantize_own = false;
  // The rows in lanes against x rounded as the reference road rounds it.
  const Q8Lanes* lanes = nullptr;
};

void run_job_rows(const RowsJob& j, std::size_t r0) {
  const std::size_t n = std::min<std::size_t>(j.per, j.rows - r0);
  if (j.lanes) {
    q8_lanes_groups(*j.lanes, j.x, r0 / 8, (n + 7) / 8, std::span<float>(j.ya, j.rows));
    return;
  }
  if (j.rounded) {
    const Mat& m = *j.a.mat;
    const std::size_t rb = row_bytes(m.quant, m.cols), cols = m.cols;
    std::vector<float> w(cols);
    for (std::size_t r = r0; r < r0 + n; ++r) {
      dequantize_row(m.quant, m.data + r * rb, rb, w.data(), cols);
      float sum = 0.0f;
      for (std::size_t c = 0; c < cols; ++c) sum += w[c] * j.x[c];
      j.ya[r] = sum * m.scale;
    }
    return;
  }
  if (j.quantize_own && j.a.fast) {
    const std::vector<BlockQ8K> q = quantize_q8k(j.x);
    fast_rows_product(*j.a.fast, r0, n, q, j.ya + r0);
    return;
  }
  row_range_product(j.a, j.x, j.q, r0, n, j.ya + r0);
  if (j.kind == RowsAct::kNone) return;
  row_range_product(j.b, j.x, j.q, r0, n, j.yb + r0);
  const std::span<float> out(j.act + r0, n);
  if (j.kind == RowsAct::kSwiglu) {
    swiglu_clamped_each(std::span<const float>(j.ya + r0, n), std::span<const float>(j.yb + r0, n), j.limit, out);
    return;
  }
  // silu_mul's steps on these values: every eight from a multiple of eight
  // as the whole list's pass takes them.
  std::copy_n(j.ya + r0, n, out.begin());
  silu_in_place(out);
  for (std::size_t t = 0; t < n; ++t) out[t] = out[t] * j.yb[r0 + t];
}

// The weighted rows [k0, k1) of NH heads over NV vectors of eight output
// values from column c, added to what outs holds (from +0 at k0 = 0): each
// value summed over the rows in order, one product and one sum a row, as
// add_weighted_rows adds them.
template <std::size_t NH, std::size_t NV>
void weighted_cols(const float* const* rows, std::size_t k0, std::size_t k1, const float* const* probs,
                   std::size_t c, float* const* outs) {
  __m256 acc[NH][NV];
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t t = 0; t < NV; ++t) acc[h][t] = k0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(outs[h] + c + 8 * t);
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = k0; k < k1; ++k) {
    if (k + kAhead < k1) _mm_prefetch(reinterpret_cast<const char*>(rows[k + kAhead] + c), _MM_HINT_T0);
    __m256 v[NV];
    for (std::size_t t = 0; t < NV; ++t) v[t] = _mm256_loadu_ps(rows[k] + c + 8 * t);
    for (std::size_t h = 0; h < NH; ++h) {
      const __m256 p = _mm256_set1_ps(probs[h][k]);
      for (std::size_t t = 0; t < NV; ++t) acc[h][t] = _mm256_add_ps(acc[h][t], _mm256_mul_ps(p, v[t]));
    }
  }
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t t = 0; t < NV; ++t) _mm256_storeu_ps(outs[h] + c + 8 * t, acc[h][t]);
}

template <std::size_t NH>
void weighted_heads(const float* const* rows, std::size_t k0, std::size_t k1, const float* const* probs,
                    std::size_t c, std::size_t cols, float* const* outs) {
  const std::size_t nv = cols / 8;
  if (nv >= 2)
    weighted_cols<NH, 2>(rows, k0, k1, probs, c, outs);
  else if (nv == 1)
    weighted_cols<NH, 1>(rows, k0, k1, probs, c, outs);
  for (std::size_t j = c + 8 * nv; j < c + cols; ++j)
    for (std::size_t h = 0; h < NH; ++h) {
      float v = k0 == 0 ? 0.0f : outs[h][j];
      for (std::size_t k = k0; k < k1; ++k) v = probs[h][k] * rows[k][j] + v;
      outs[h][j] = v;
    }
}

// Every head's weighted rows over columns [c0, c0 + width) (at most 32):
// the rows in blocks that stay in the first-level cache while each group of
// up to four heads adds each 16 of their columns.
void weighted_block(const float* const* rows, std::size_t K, std::span<const float> z, std::size_t H,
                    std::span<float> heads, std::size_t Lr, std::size_t c0, std::size_t width) {
  constexpr std::size_t kBlockRows = 64;
  for (std::size_t k0 = 0; k0 < K; k0 += kBlockRows) {
    const std::size_t k1 = std::min(K, k0 + kBlockRows);
    for (std::size_t c = c0; c < c0 + width; c += 16) {
      const std::size_t cols = std::min<std::size_t>(16, c0 + width - c);
      for (std::size_t h0 = 0; h0 < H; h0 += 4) {
        const std::size_t nh = std::min<std::size_t>(4, H - h0);
        const float* probs[4];
        float* outs[4];
        for (std::size_t t = 0; t < nh; ++t) {
          probs[t] = z.data() + (h0 + t) * K;
          outs[t] = heads.data() + (h0 + t) * Lr;
        }
        switch (nh) {
          case 4: weighted_heads<4>(rows, k0, k1, probs, c, cols, outs); break;
          case 3: weighted_heads<3>(rows, k0, k1, probs, c, cols, outs); break;
          case 2: weighted_heads<2>(rows, k0, k1, probs, c, cols, outs); break;
          default: weighted_heads<1>(rows, k0, k1, probs, c, cols, outs); break;
        }
      }
    }
  }
}

// The indexer's score of pooled key j: its heads' positive dots with the
// query, each weighted (select_blocks_among's bits).
float indexer_key_score(const float* k, std::span<const float> q, std::span<const float> w, std::uint64_t heads,
                        std::uint64_t d) {
  float s = 0.0f;
  for (std::uint64_t h = 0; h < heads; ++h) {
    float dot = 0.0f;
    for (std::uint64_t f = 0; f < d; ++f) dot += q[h * d + f] * k[f];
    s += std::max(0.0f, dot) * w[h];
  }
  return s;
}

// What every layer's items read: its matrices' roads.
struct LayerRoads {
  RowRanges q_a, kv_a, gate, ix_k, ix_proj, q_b, ix_q_b, comp_v, comp_g, out;
  std::vector<Mat> kb, vb;
  std::vector<RowRanges> kb_r, vb_r;
  RowRanges d_gate, d_up, d_down;
  RowRanges gate_inp, routed_down, routed_up, g_sh, u_sh, d_sh;
  // The fast rows of the first expert's gate, up and down: every expert's
  // but for where its bytes lie.
  std::array<std::optional<FastRows>, 3> expert_fast;
};

// Whether the step runs as one region: on the host alone, without dumps or
// the trace, every expert on the CPU's fast road with the shapes the host
// experts' pass takes (else the passes of hy4_forward_step_passes).
bool step_region_fits(Hy4Model& m, const FamilySwitches& sw, const CpuRoads& roads) {
  if (sw.dump || sw.trace || roads.forced || hybrid_gpu_context() != nullptr) return false;
  const Hy4Hparams& hp = m.hparams;
  for (const Hy4Layer& L : m.layers) {
    if (L.dense) {
      if (L.dense->gate.rows != L.dense->up.rows) return false;
      continue;
    }
    if (!L.experts) return false;
    const Hy4ExpertFfn& f = *L.experts;
    const std::uint64_t X = hp.expert_count;
    if (X == 0 || std::min<std::uint64_t>(hp.expert_used_count, X) == 0) return false;
    if (expert_share(m.expert_split, m.cpu_share).value < 1.0f) return false;
    const Mat g = expert_host_view(f.gate_exps, 0, X), u = expert_host_view(f.up_exps, 0, X),
              d = expert_host_view(f.down_exps, 0, X);
    const std::uint64_t n_ff = g.rows, Ro = f.down_exps.rows / X;
    if (n_ff == 0 || Ro == 0 || u.rows != n_ff || d.cols != n_ff || g.cols != f.routed_down.rows ||
        u.cols != g.cols || f.gate_shexp.rows != f.up_shexp.rows || f.down_shexp.cols != f.gate_shexp.rows ||
        f.routed_up.cols != Ro)
      return false;
    if (!fast_rows(g, roads) || !fast_rows(u, roads) || !fast_rows(d, roads) || !fast_rows(f.down_shexp, roads))
      return false;
  }
  return true;
}

std::vector<float> step_region(Hy4Model& m, const FamilySwitches& sw, const CpuRoads& roads, std::uint32_t token,
                               bool want_logits, Clock::time_point t0) {
  const Hy4Hparams& hp = m.hparams;
  const std::uint64_t pos = m.tokens.size();
  m.tokens.push_back(token);
  const std::size_t NL = m.layers.size();
  const std::uint64_t E = hp.embedding_length, D = hp.key_length_mla, Lr = hp.kv_lora_rank,
                      R = hp.rope_dimension_count;
  const float eps = hp.rms_epsilon;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  std::vector<float> streams = initial_streams(embed(m, token));

  // Each layer's roads, its sites' roads and this position's rotation,
  // made by the items of the region's first phase (a layer an item).
  std::vector<LayerRoads> lr(NL);
  std::vector<RowRanges> site_r(2 * NL);
  std::vector<std::vector<float>> rotation(NL);
  const auto make_layer = [&](std::size_t i) {
    const Hy4Layer& L = m.layers[i];
    LayerRoads& r = lr[i];
    r.q_a = row_ranges(L.attn_q_a, roads);
    r.kv_a = row_ranges(L.attn_kv_a_mqa, roads);
    r.gate = row_ranges(L.attn_gate, roads);
    r.q_b = row_ranges(L.attn_q_b, roads);
    r.out = row_ranges(L.attn_output, roads);
    if (L.indexer) {
      r.ix_k = row_ranges(L.indexer->attn_k, roads);
      r.ix_proj = row_ranges(L.indexer->proj, roads);
      r.ix_q_b = row_ranges(L.indexer->attn_q_b, roads);
      r.comp_v = row_ranges(L.indexer->compressor_value, roads);
      r.comp_g = row_ranges(L.indexer->compressor_gate, roads);
    }
    r.kb = blocks_of(L.attn_k_b, L.head_count);
    r.vb = blocks_of(L.attn_v_b, L.head_count);
    for (const Mat& b : r.kb) r.kb_r.push_back(row_ranges(b, roads));
    for (const Mat& b : r.vb) r.vb_r.push_back(row_ranges(b, roads));
    if (L.dense) {
      r.d_gate = row_ranges(L.dense->gate, roads);
      r.d_up = row_ranges(L.dense->up, roads);
      r.d_down = row_ranges(L.dense->down, roads);
    } else {
      const Hy4ExpertFfn& f = *L.experts;
      r.gate_inp = row_ranges(f.gate_inp, roads);
      r.routed_down = row_ranges(f.routed_down, roads);
      r.routed_up = row_ranges(f.routed_up, roads);
      r.g_sh = row_ranges(f.gate_shexp, roads);
      r.u_sh = row_ranges(f.up_shexp, roads);
      r.d_sh = row_ranges(f.down_shexp, roads);
      const std::uint64_t X = hp.expert_count;
      r.expert_fast = {fast_rows(expert_host_view(f.gate_exps, 0, X), roads),
                       fast_rows(expert_host_view(f.up_exps, 0, X), roads),
                       fast_rows(expert_host_view(f.down_exps, 0, X), roads)};
    }
    site_r[2 * i] = row_ranges(L.hc_attn.fn, roads);
    site_r[2 * i + 1] = row_ranges(L.hc_ffn.fn, roads);
    rotation[i] = rope_yarn_cos_sin(L.rope, pos);
  };

  // The engram lookups read only the tokens: every engram block's kv
  // product in the region's first phase.
  std::vector<std::optional<std::vector<float>>> looked(NL), engram_kv(NL);
  std::vector<RowRanges> kv_r(NL);
  for (std::uint64_t i = 0; i < NL; ++i)
    if (const auto k = engram_place(m, i))
      if ((looked[i] = engram_rows(m, i, *k, pos))) {
        kv_r[i] = row_ranges(m.layers[i].engram->kv, roads);
        engram_kv[i].emplace(m.layers[i].engram->kv.rows);
      }

  // The layer's values from phase to phase.
  std::vector<float> x(E), xh, hc_in, mixes, a, kvb, gate, kidx, wts, q_resid, kh, q, qidx, vg, q_lat, v, o;
  std::vector<float>& z = m.step_buffers.z;
  std::vector<float>& heads = m.step_buffers.heads;
  std::vector<float> ffn_out, xf, logits_x, rr, gs, us, hs, dg, du, dh, od, gu_g, gu_u, acts, dsum, shared, ysum, yr, hn, logits;
  std::array<float, 4> post_a{}, post_f{};
  bool selects = false;
  std::vector<ScoredPosition> key_scores;
  std::vector<std::uint64_t> selected;
  bool have_selected = false;
  // The rows the layer's heads attend to, by their first values (rows of
  // Lr + R values; hy4_attention_rows's rows in its order).
  std::vector<const float*>& rowp = m.step_buffers.rowp;
  std::vector<RoutedExpert> routes;
  std::vector<Mat> views;
  std::vector<RowRanges> view_r;
  std::uint64_t n_ff = 0, Ro = 0;

  // The phases of a layer, in order, after the engrams' phase.
  enum Step : std::uint32_t {
    kAttnMix, kInputs, kQueries, kLatent, kScores, kSoftmax, kValues, kValueProducts, kOutput,
    kFfnMix, kFfnIn, kFfnMid, kFfnDown, kFfnUp, kSteps
  };
  const std::size_t phases = 1 + NL * kSteps + 1;
  std::vector<std::uint64_t> counts(phases, 0);
  // The open phase's products and the items after them.
  std::vector<RowsJob> jobs;
  std::vector<std::uint64_t> first{0};
  std::uint64_t extra = 0;
  // Items before the products (the heads' weights beside the attention
  // gate's rows).
  std::uint64_t lead = 0;
  // The items after the products run before them (the phase of the heads'
  // latent queries: the cache row and the indexer's key scores first).
  bool extras_first = false;
  std::deque<std::vector<BlockQ8K>> quants;
  // The open phase's product whose squares its items sum in order (none
  // past the jobs).
  std::size_t fold_job = SIZE_MAX;
  OrderedSquares squares;
  // The layer input quantised, kept for the attention gate's rows, which
  // run beside the heads' weights.
  std::vector<BlockQ8K> qxh;

  // Work for the member that ends the last item of a group of the open
  // phase's products (their outputs then whole), beside the phase's other
  // items: the norms and roundings of what the next phase reads.
  struct Then {
    std::atomic<std::uint64_t> left{0};
    std::function<void()> fn;
  };
  std::deque<Then> thens;
  std::vector<Then*> job_then;
  // The values the thens make for the next phase.
  std::vector<BlockQ8K> qr_q, kh_q, rr_q, hs_q, ys_q, v_q;
  std::vector<std::vector<BlockQ8K>> acts_q;

  const auto begin_plan = [&] {
    thens.clear();
    job_then.clear();
    jobs.clear();
    first.assign(1, 0);
    extra = 0;
    lead = 0;
    extras_first = false;
    quants.clear();
    fold_job = SIZE_MAX;
  };
  const auto quantized = [&](std::span<const float> in) -> std::span<const BlockQ8K> {
    quants.push_back(quantize_q8k(in));
    return quants.back();
  };
  // A product into y; rows of the fast road against a quantised copy of
  // x (shared where the same input comes again: pass q).
  const auto add_job = [&](const RowRanges& r, std::span<const float> in, std::span<const BlockQ8K> qin, float* y,
                           std::uint64_t per = 0) {
    if (r.mat == nullptr || r.mat->rows == 0) return;
    // The host roads' rows cost more than the fast road's: fewer a piece.
    if (per == 0) per = r.fast ? fast_item_rows(*r.fast, r.mat->rows) : r.mat->quant == QuantType::F32 ? 8 : 16;
    RowsJob j;
    j.a = r;
    j.x = in;
    j.q = r.fast ? qin : std::span<const BlockQ8K>{};
    j.ya = y;
    j.rows = r.mat->rows;
    j.per = per;
    jobs.push_back(j);
    first.push_back(first.back() + (j.rows + per - 1) / per);
  };
  const auto add_pair = [&](const RowRanges& ra, const RowRanges& rb, std::span<const float> in,
                            std::span<const BlockQ8K> qin, float* ya, float* yb, float* act, RowsAct kind,
                            float limit) {
    if (ra.mat->rows == 0) return;
    RowsJob j;
    j.a = ra;
    j.b = rb;
    j.x = in;
    j.q = qin;
    j.ya = ya;
    j.yb = yb;
    j.act = act;
    j.kind = kind;
    j.limit = limit;
    j.rows = ra.mat->rows;
    j.per = ra.fast ? fast_item_rows(*ra.fast, ra.mat->rows) : 16;
    jobs.push_back(j);
    first.push_back(first.back() + (j.rows + j.per - 1) / j.per);
  };
  const auto close_plan = [&](std::size_t s) { counts[s] = lead + first.back() + extra; };
  // fn after the items of the products added from job j0 on, or now where
  // they have none.
  const auto then_after = [&](std::size_t j0, std::function<void()> fn) {
    const std::uint64_t n = first.back() - first[std::min(j0, jobs.size())];
    if (n == 0) {
      fn();
      return;
    }
    Then& t = thens.emplace_back();
    t.left.store(n, std::memory_order_relaxed);
    t.fn = std::move(fn);
    job_then.resize(jobs.size(), nullptr);
    for (std::size_t j = j0; j < jobs.size(); ++j) job_then[j] = &t;
  };

  // A site's mixing rows over the normalised streams: in lanes on the
  // member that opens the site (a pass of a few microseconds, shorter than a
  // phase of them), else a row an item (a host matrix's row alone has the
  // bits of its group's lane); then its pre weights and post gates, the
  // folded input in x. A host site's input rounded once as its road rounds
  // it, for every row.
  std::vector<float> hc_round;
  std::vector<float>& heads_round = m.step_buffers.heads_round;
  bool round_values = false;
  // The value products' output gated and rounded by blocks in their items.
  bool gated_in_blocks = false;
  // squares: the sum in order of the streams' squares where the step that
  // wrote them summed it.
  const auto open_site = [&](const RowRanges& r, const std::optional<Q8Lanes>& lanes, const float* squares) {
    mixes.assign(r.mat->rows, 0.0f);
    if (!r.fast && lanes && lanes->cols == streams.size() && lanes->rows == r.mat->rows) {
      const float sq = squares ? *squares : add_squares(0.0f, streams.data(), streams.size());
      site_lanes(*lanes, streams, sq, eps, hc_round, mixes);
      return;
    }
    hc_in = rms_norm(streams, {}, eps);
    if (!r.fast && r.mat->rows > 0 && r.mat->quant != QuantType::F32 && !r.mat->experts &&
        r.mat->cols == hc_in.size()) {
      hc_round = hc_in;
      round_reference_input(r.mat->quant, r.mat->experts, hc_round);
      add_job(r, hc_round, {}, mixes.data(), 1);
      jobs.back().rounded = true;
      return;
    }
    add_job(r, hc_in, r.fast ? quantized(hc_in) : std::span<const BlockQ8K>{}, mixes.data(), r.fast ? 0 : 1);
  };
  // The site's pre weights and post gates; its folded input normalised
  // with w into out.
  // A site's lanes, to be fetched while the streams are summed.
  const auto lanes_ahead = [](const std::optional<Q8Lanes>& lanes) -> std::pair<Ahead, Ahead> {
    if (!lanes) return {};
    return {Ahead{reinterpret_cast<const char*>(lanes->q.data()), lanes->q.size()},
            Ahead{reinterpret_cast<const char*>(lanes->d.data()), lanes->d.size() * sizeof(float)}};
  };
  const auto close_site = [&](const Hy4HcBlock& b, std::span<const float> w, std::vector<float>& out) {
    float sq = 0.0f;
    const std::array<float, 4> post = hc_pre_mix_squares(hp, streams, b, mixes, x, sq).post;
    out.resize(x.size());
    rms_scale(x, w, sq, eps, out);
    return post;
  };

  const RowRanges head_r = row_ranges(m.output, roads);
  double A = 0, F = 0;
  Clock::time_point layer_t0 = Clock::now(), attn_t1 = layer_t0;

  // The serial steps that open layer i: its engram, the attention site's
  // mixing rows; then the layer input's products.
  const auto open_layer = [&](std::size_t i, std::size_t s, const float* squares) {
    layer_t0 = Clock::now();
    if (engram_kv[i]) {
      engram_mix_side_by_side(m, i, *engram_kv[i], streams);
      squares = nullptr;
    }
    begin_plan();
    open_site(site_r[2 * i], m.layers[i].hc_attn_lanes, squares);
    close_plan(s);
  };
  const auto open_inputs = [&](std::size_t i, std::size_t s) {
    const Hy4Layer& L = m.layers[i];
    const LayerRoads& r = lr[i];
    post_a = close_site(L.hc_attn, L.attn_norm, xh);
    begin_plan();
    qxh = quantize_q8k(xh);
    const std::span<const BlockQ8K> qx = qxh;
    a.resize(L.attn_q_a.rows);
    kvb.resize(L.attn_kv_a_mqa.rows);
    gate.resize(L.attn_gate.rows);
    // The costlier items first, so that a phase ends on short ones.
    // The indexer key's and the residual query's norms and roundings by
    // the last items of their products.
    if (L.indexer) {
      kidx.resize(L.indexer->attn_k.rows);
      wts.resize(L.indexer->proj.rows);
      const std::size_t j0 = jobs.size();
      add_job(r.ix_k, xh, qx, kidx.data());
      then_after(j0, [&, i] {
        kh = rms_norm(kidx, m.layers[i].indexer->k_norm, eps);
        if (lr[i].comp_v.fast || lr[i].comp_g.fast)
          kh_q = quantize_q8k(kh);
        else
          kh_q.clear();
      });
      add_job(r.ix_proj, xh, qx, wts.data());
    }
    const std::size_t j0 = jobs.size();
    add_job(r.q_a, xh, qx, a.data());
    then_after(j0, [&, i] {
      q_resid = rms_norm(a, m.layers[i].attn_q_a_norm, eps);
      qr_q = quantize_q8k(q_resid);
    });
    add_job(r.kv_a, xh, qx, kvb.data());
    close_plan(s);
  };
  const auto open_head = [&](std::size_t s) {
    begin_plan();
    if (want_logits) {
      hc_in = rms_norm(streams, {}, eps);
      mixes.assign(m.output_hc.fn.rows, 0.0f);
      mat_vec_serial(m.output_hc.fn, hc_in, mixes);
      std::array<float, 4> pre{};
      for (int t = 0; t < 4; ++t) pre[t] = hp.hc_epsilon + sigmoid(m.output_hc.scale[0] * mixes[t] + m.output_hc.base[t]);
      std::vector<float> h(E);
      for (std::size_t j = 0; j < E; ++j)
        h[j] = pre[0] * streams[j] + pre[1] * streams[E + j] + pre[2] * streams[2 * E + j] + pre[3] * streams[3 * E + j];
      hn = rms_norm(h, m.output_norm, eps);
      logits.assign(m.output.rows, 0.0f);
      add_job(head_r, hn, head_r.fast ? quantized(hn) : std::span<const BlockQ8K>{}, logits.data());
    }
    close_plan(s);
  };

  const auto items = [&](std::size_t s) -> std::uint64_t { return counts[s]; };
  const auto run_item = [&](std::size_t s, std::uint64_t item) {
    if (lead > 0) {
      if (item < lead) {
        // A head's weights (the phase of the attention gate's rows).
        const std::size_t i = (s - 1) / kSteps;
        const std::uint64_t K = rowp.size();
        softmax_weights(std::span<float>(z).subspan(item * K, K), m.layers[i].attn_sinks[item]);
        return;
      }
      item -= lead;
    }
    const auto run_job_item = [&](std::uint64_t t) {
      const std::size_t j = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), t) - first.begin()) - 1;
      run_job_rows(jobs[j], (t - first[j]) * jobs[j].per);
      if (j == fold_job) squares.written(t - first[j]);
      if (j < job_then.size() && job_then[j] && job_then[j]->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        job_then[j]->fn();
    };
    std::uint64_t e = 0;
    if (extras_first) {
      if (item >= extra) {
        run_job_item(item - extra);
        return;
      }
      e = item;
    } else {
      if (item < first.back()) {
        run_job_item(item);
        return;
      }
      e = item - first.back();
    }
    if (s == 0) {
      make_layer(e);
      return;
    }
    if (s == phases - 1) return;
    const std::size_t i = (s - 1) / kSteps;
    const Hy4Layer& L = m.layers[i];
    const std::uint64_t H = L.head_count, K = rowp.size();
    switch ((s - 1) % kSteps) {
      case kLatent: {
        if (e == 0) {
          // The heads' rotated parts (the latent queries read the others)
          // and the position's cache row.
          const std::vector<float>& cs = rotation[i];
          for (std::uint64_t b = 0; b + D <= q.size(); b += D)
            apply_rope_yarn_cos_sin(L.rope, cs, std::span<float>(q).subspan(b, D), false);
          std::vector<float> row = rms_norm(std::span<const float>(kvb).first(Lr), L.attn_kv_a_norm, hp.rms_epsilon);
          row.insert(row.end(), kvb.begin() + static_cast<std::ptrdiff_t>(Lr),
                     kvb.begin() + static_cast<std::ptrdiff_t>(Lr + R));
          apply_rope_yarn_cos_sin(L.rope, cs, row, false);
          m.kv_rows[i].insert(m.kv_rows[i].end(), row.begin(), row.end());
          return;
        }
        const std::uint64_t run = e - 1;
        const Hy4Indexer& ix = *L.indexer;
        const std::uint64_t d = ix.k_norm.size(), P = m.pooled_keys[i].size() / d;
        const std::uint64_t nh = std::min<std::uint64_t>(qidx.size() / d, wts.size());
        const float* keys = m.pooled_keys[i].data();
        for (std::uint64_t jj = run * kKeyRun; jj < std::min<std::uint64_t>(P, (run + 1) * kKeyRun); ++jj)
          key_scores[jj] = {indexer_key_score(keys + jj * d, qidx, wts, nh, d), static_cast<std::uint32_t>(jj)};
        return;
      }
      case kScores: {
        const std::span<const float> q_rope = std::span<const float>(q).subspan(D - R, (H - 1) * D + R);
        score_row_ptrs(rowp.data(), Lr + R, q_lat, q_rope, D, scale, H, z, e * kScoreRows,
                       std::min<std::uint64_t>(K, (e + 1) * kScoreRows));
        return;
      }
      case kValues: {
        const std::uint64_t c = e * kValueCols, cols = std::min<std::uint64_t>(kValueCols, Lr - c);
        weighted_block(rowp.data(), K, z, H, heads, Lr, c, cols);
        // These columns' blocks of the value products' input, rounded.
        if (round_values)
          for (std::uint64_t h = 0; h < H; ++h) {
            std::copy_n(heads.data() + h * Lr + c, cols, heads_round.data() + h * Lr + c);
            round_reference_input(QuantType::Q8_0, false, std::span<float>(heads_round).subspan(h * Lr + c, cols));
          }
        return;
      }
      default:
        return;
    }
  };

  const auto after = [&](std::size_t s) {
    if (s == 0) {
      if (NL > 0)
        open_layer(0, 1, nullptr);
      else
        open_head(1);
      return;
    }
    if (s == phases - 1) return;
    const std::size_t i = (s - 1) / kSteps;
    const Hy4Layer& L = m.layers[i];
    const LayerRoads& r = lr[i];
    const std::uint64_t H = L.head_count;
    const std::size_t next = s + 1;
    switch ((s - 1) % kSteps) {
      case kAttnMix:
        open_inputs(i, next);
        return;
      case kInputs: {
        begin_plan();
        selects = L.indexer && m.pooled_keys[i].size() / L.indexer->k_norm.size() > hp.indexer_pools_by_score;
        const std::span<const BlockQ8K> qr = qr_q;
        if (L.indexer) {
          const Hy4Indexer& ix = *L.indexer;
          const std::span<const BlockQ8K> qk = kh_q;
          vg.resize(ix.compressor_value.rows + ix.compressor_gate.rows);
          add_job(r.comp_v, kh, qk, vg.data());
          add_job(r.comp_g, kh, qk, vg.data() + ix.compressor_value.rows);
        }
        q.resize(L.attn_q_b.rows);
        add_job(r.q_b, q_resid, qr, q.data());
        if (selects) {
          qidx.resize(L.indexer->attn_q_b.rows);
          add_job(r.ix_q_b, q_resid, qr, qidx.data());
        } else {
          qidx.clear();
        }
        close_plan(next);
        return;
      }
      case kQueries: {
        begin_plan();
        q.resize(H * D);
        // This position's rotation once for the layer (apply_rope_yarn's
        // bits): the heads' rotated parts and the cache row in the phase's
        // first item after the latent queries, which read only the parts
        // before them (each latent query's item quantises its head's part).
        const std::vector<float>& cs = rotation[i];
        q_lat.resize(H * Lr);
        for (std::uint64_t h = 0; h < H; ++h) {
          const std::span<const float> in = std::span<const float>(q).subspan(h * D, r.kb[h].cols);
          add_job(r.kb_r[h], in, {}, q_lat.data() + h * r.kb[h].rows);
          if (r.kb_r[h].fast && !jobs.empty() && jobs.back().ya == q_lat.data() + h * r.kb[h].rows)
            jobs.back().quantize_own = true;
        }
        extra = 1;
        extras_first = true;
        have_selected = false;
        if (L.indexer) {
          const std::uint64_t d = L.indexer->k_norm.size();
          m.pool_pending[i].insert(m.pool_pending[i].end(), vg.begin(), vg.end());
          m.pool_inputs[i].insert(m.pool_inputs[i].end(), vg.begin(), vg.end());
          if (selects) {
            for (std::uint64_t b = 0; b + d <= qidx.size(); b += d)
              apply_rope_yarn_cos_sin(L.rope, cs, std::span<float>(qidx).subspan(b, d), false);
            const std::uint64_t P = m.pooled_keys[i].size() / d;
            key_scores.assign(P, ScoredPosition{});
            extra = 1 + (P + kKeyRun - 1) / kKeyRun;
          }
        }
        close_plan(next);
        return;
      }
      case kLatent: {
        begin_plan();
        if (selects) {
          selected.clear();
          for (std::uint32_t p : select_top_k(std::move(key_scores), hp.indexer_pools_by_score)) selected.push_back(p);
          have_selected = true;
        }
        if (L.indexer) {
          const Hy4Indexer& ix = *L.indexer;
          const std::uint64_t d = ix.k_norm.size(), g = hp.indexer_pool;
          std::vector<float>& pending = m.pool_pending[i];
          if (pending.size() == 2 * d * g) {
            const std::vector<float> key = pool_block(m, ix, L, pending, pos + 1 - g);
            m.pooled_keys[i].insert(m.pooled_keys[i].end(), key.begin(), key.end());
            pending.clear();
          }
        }
        {
          // hy4_attention_rows's rows, by their first values.
          const std::uint64_t w = Lr + R, g = std::max<std::uint64_t>(hp.indexer_pool, 1), start = window_start(m, L, pos);
          const float* cache = m.kv_rows[i].data();
          const std::uint64_t held = w == 0 ? 0 : m.kv_rows[i].size() / w;
          rowp.clear();
          const auto add = [&](std::uint64_t from, std::uint64_t to) {  // inclusive, clipped to the cache
            const std::uint64_t end = std::min(to + 1, held);
            if (from >= end) return;
            const std::size_t at = rowp.size();
            rowp.resize(at + (end - from));
            const float** out = rowp.data() + at;
            for (std::uint64_t p = from; p < end; ++p) *out++ = cache + p * w;
          };
          if (!have_selected) {
            if (start <= pos) add(start, pos);
          } else {
            for (std::uint64_t b : selected) add(b * g, b * g + g - 1);
            add(pos - pos % g, pos);
          }
        }
        z.resize(H * rowp.size());  // every score is written by the scores' items
        heads.assign(H * Lr, 0.0f);
        extra = (rowp.size() + kScoreRows - 1) / kScoreRows;
        close_plan(next);
        return;
      }
      case kScores:
        // Each head's weights, then the attention gate's rows (which need
        // no weights) while the last of them end.
        begin_plan();
        lead = rowp.empty() ? 0 : H;
        // The value blocks in lanes read their input rounded by blocks of
        // 32, each block rounded by the item that finishes its columns.
        round_values = !rowp.empty() && L.v_lanes.size() == H && Lr % 32 == 0 && kValueCols % 32 == 0 &&
                       std::all_of(r.vb.begin(), r.vb.end(), [&](const Mat& b) { return b.cols == Lr; });
        if (round_values) heads_round.resize(H * Lr);
        gate.resize(L.attn_gate.rows);
        add_job(r.gate, xh, qxh, gate.data());
        close_plan(next);
        return;
      case kSoftmax:
        // The weighted rows by blocks of columns.
        begin_plan();
        extra = rowp.empty() ? 0 : (Lr + kValueCols - 1) / kValueCols;
        close_plan(next);
        return;
      case kValues: {
        begin_plan();
        std::uint64_t total = 0;
        for (const Mat& b : r.vb) total += b.rows;
        v.resize(total);
        std::uint64_t at = 0;
        // Blocks of the host road in lanes: four groups of eight rows an item.
        const bool in_lanes = L.v_lanes.size() == H;
        if (in_lanes && !round_values) {
          heads_round = heads;
          for (std::uint64_t h = 0; h < H; ++h)
            round_reference_input(QuantType::Q8_0, false, std::span<float>(heads_round).subspan(h * Lr, r.vb[h].cols));
        }
        // Where the heads' rows cut the values into blocks of 256 (the
        // output product's rounding blocks), each block gated and rounded by
        // the last item of its heads.
        const std::uint64_t Dv = H > 0 ? r.vb[0].rows : 0;
        gated_in_blocks = Dv > 0 && 256 % Dv == 0 && total % 256 == 0 && r.out.fast && gate.size() >= total &&
                          std::all_of(r.vb.begin(), r.vb.end(), [&](const Mat& b) { return b.rows == Dv; });
        if (gated_in_blocks) v_q.resize(total / 256);
        std::size_t j0 = jobs.size();
        for (std::uint64_t h = 0; h < H; ++h) {
          const std::span<const float> in = std::span<const float>(heads).subspan(h * Lr, r.vb[h].cols);
          if (in_lanes && !r.vb_r[h].fast && L.v_lanes[h].cols == in.size() && L.v_lanes[h].rows == r.vb[h].rows) {
            add_job(r.vb_r[h], std::span<const float>(heads_round).subspan(h * Lr, in.size()), {}, v.data() + at, 32);
            jobs.back().lanes = &L.v_lanes[h];
          } else {
            add_job(r.vb_r[h], in, r.vb_r[h].fast ? quantized(in) : std::span<const BlockQ8K>{}, v.data() + at);
          }
          at += r.vb[h].rows;
          if (gated_in_blocks && at % 256 == 0) {
            const std::size_t b = at / 256 - 1;
            then_after(j0, [&, b] {
              const std::span<float> vb = std::span<float>(v).subspan(256 * b, std::min<std::size_t>(256, v.size() - 256 * b));
              scale_by_sigmoid(vb, gate.data() + 256 * b, 1.0f);
              quantize_q8k_into(vb, std::span<BlockQ8K>(v_q).subspan(b, 1));
            });
            j0 = jobs.size();
          }
        }
        close_plan(next);
        return;
      }
      case kValueProducts: {
        begin_plan();
        o.resize(L.attn_output.rows);
        if (gated_in_blocks) {
          add_job(r.out, v, v_q, o.data());
        } else {
          const std::size_t ng = std::min(v.size(), gate.size());
          scale_by_sigmoid(std::span<float>(v).first(ng), gate.data(), 1.0f);
          add_job(r.out, v, r.out.fast ? quantized(v) : std::span<const BlockQ8K>{}, o.data());
        }
        if (!jobs.empty() && jobs.back().ya == o.data()) {
          fold_job = jobs.size() - 1;
          squares.reset(o.data(), nullptr, nullptr, o.size(), jobs.back().per);
        }
        close_plan(next);
        return;
      }
      case kOutput: {
        begin_plan();
        std::vector<float> y(o.size());
        rms_scale(o, L.post_attention_norm, squares.total(), eps, y);
        const auto [la, lb] = lanes_ahead(L.hc_ffn_lanes);
        const float sq = hc_post_squares(streams, post_a, y, la, lb);
        attn_t1 = Clock::now();
        A += std::chrono::duration<double>(attn_t1 - layer_t0).count();
        open_site(site_r[2 * i + 1], L.hc_ffn_lanes, &sq);
        close_plan(next);
        return;
      }
      case kFfnMix: {
        begin_plan();
        post_f = close_site(L.hc_ffn, L.ffn_norm, xf);
        const std::span<const BlockQ8K> qf = quantized(xf);
        if (L.dense) {
          const Hy4DenseFfn& f = *L.dense;
          dg.resize(f.gate.rows);
          du.resize(f.up.rows);
          dh.resize(f.gate.rows);
          add_pair(r.d_gate, r.d_up, xf, qf, dg.data(), du.data(), dh.data(), RowsAct::kSilu, 0.0f);
        } else {
          const Hy4ExpertFfn& f = *L.experts;
          logits_x.resize(f.gate_inp.rows);
          rr.resize(f.routed_down.rows);
          gs.resize(f.gate_shexp.rows);
          us.resize(f.up_shexp.rows);
          hs.resize(f.gate_shexp.rows);
          // The routes by the router's last item, the shared expert's
          // activations and the routed input rounded by the last items of
          // their products.
          std::size_t j0 = jobs.size();
          add_job(r.gate_inp, xf, qf, logits_x.data());
          then_after(j0, [&, i] { routes = hy4_route_experts(logits_x, m.layers[i].experts->exp_probs_b, hp); });
          j0 = jobs.size();
          add_pair(r.g_sh, r.u_sh, xf, qf, gs.data(), us.data(), hs.data(), RowsAct::kSilu, 0.0f);
          then_after(j0, [&] { hs_q = quantize_q8k(hs); });
          j0 = jobs.size();
          add_job(r.routed_down, xf, qf, rr.data());
          then_after(j0, [&] { rr_q = quantize_q8k(rr); });
        }
        close_plan(next);
        return;
      }
      case kFfnIn: {
        begin_plan();
        if (L.dense) {
          od.resize(L.dense->down.rows);
          add_job(r.d_down, dh, r.d_down.fast ? quantized(dh) : std::span<const BlockQ8K>{}, od.data());
        } else {
          const Hy4ExpertFfn& f = *L.experts;
          const std::uint64_t X = hp.expert_count;
          views.clear();
          views.reserve(3 * routes.size());
          for (const RoutedExpert& re : routes) {
            views.push_back(expert_host_view(f.gate_exps, re.expert, X));
            views.push_back(expert_host_view(f.up_exps, re.expert, X));
            views.push_back(expert_host_view(f.down_exps, re.expert, X));
          }
          view_r.clear();
          for (std::size_t t = 0; t < views.size(); ++t) {
            RowRanges vr{&views[t], r.expert_fast[t % 3]};
            vr.fast->w = mat_view(views[t]);
            vr.fast->packed = vr.fast->packed && vr.fast->w.x8 != nullptr;
            view_r.push_back(vr);
          }
          n_ff = views[0].rows;
          Ro = f.down_exps.rows / X;
          const std::size_t k = routes.size();
          gu_g.resize(k * n_ff);
          gu_u.resize(k * n_ff);
          acts.resize(k * n_ff);
          const std::span<const BlockQ8K> qr = rr_q;
          // Each expert's activations rounded by its last item.
          acts_q.resize(k);
          for (std::size_t t = 0; t < k; ++t) {
            const std::size_t j0 = jobs.size();
            add_pair(view_r[3 * t], view_r[3 * t + 1], rr, qr, gu_g.data() + t * n_ff, gu_u.data() + t * n_ff,
                     acts.data() + t * n_ff, RowsAct::kSwiglu, hp.swiglu_clamp_exp[i]);
            then_after(j0, [&, t] { acts_q[t] = quantize_q8k(std::span<const float>(acts).subspan(t * n_ff, n_ff)); });
          }
        }
        close_plan(next);
        return;
      }
      case kFfnMid: {
        begin_plan();
        if (L.experts) {
          const std::size_t k = routes.size();
          shared.resize(L.experts->down_shexp.rows);
          dsum.resize(k * Ro);
          // The experts' down products first: their weighted sum, rounded,
          // by their last item while the shared expert's rows run.
          const std::size_t j0 = jobs.size();
          for (std::size_t t = 0; t < k; ++t) {
            const std::span<const float> in = std::span<const float>(acts).subspan(t * n_ff, n_ff);
            add_job(view_r[3 * t + 2], in, acts_q[t], dsum.data() + t * Ro);
          }
          then_after(j0, [&] {
            std::vector<float> routed(Ro, 0.0f);
            for (std::size_t t = 0; t < routes.size(); ++t) {
              const float w = routes[t].weight;
              const float* di = dsum.data() + t * Ro;
              for (std::size_t j = 0; j < Ro; ++j) {
                const float p = w * di[j];
                routed[j] = p + routed[j];
              }
            }
            ysum.resize(Ro);
            for (std::size_t j = 0; j < Ro; ++j) ysum[j] = 0.0f + routed[j];
            ys_q = quantize_q8k(ysum);
          });
          add_job(r.d_sh, hs, hs_q, shared.data());
        }
        close_plan(next);
        return;
      }
      case kFfnDown: {
        begin_plan();
        if (L.experts) {
          yr.resize(L.experts->routed_up.rows);
          add_job(r.routed_up, ysum, r.routed_up.fast ? std::span<const BlockQ8K>(ys_q) : std::span<const BlockQ8K>{},
                  yr.data());
          // The feed-forward's output, yr + shared, and its squares summed
          // by the items.
          ffn_out.resize(yr.size());
          if (!jobs.empty() && jobs.back().ya == yr.data() && shared.size() == yr.size()) {
            fold_job = jobs.size() - 1;
            squares.reset(yr.data(), shared.data(), ffn_out.data(), yr.size(), jobs.back().per);
          } else {
            squares.reset(yr.data(), shared.data(), ffn_out.data(), yr.size(), yr.size());
          }
        }
        close_plan(next);
        return;
      }
      case kFfnUp: {
        const std::vector<float>& out = L.dense ? od : ffn_out;
        const float sum = L.dense ? add_squares(0.0f, od.data(), od.size()) : squares.total();
        std::vector<float> y(out.size());
        rms_scale(out, L.post_ffw_norm, sum, eps, y);
        Ahead la, lb;
        if (i + 1 < NL && !engram_kv[i + 1]) std::tie(la, lb) = lanes_ahead(m.layers[i + 1].hc_attn_lanes);
        const float sq = hc_post_squares(streams, post_f, y, la, lb);
        F += std::chrono::duration<double>(Clock::now() - attn_t1).count();
        if (i + 1 < NL)
          open_layer(i + 1, next, &sq);
        else
          open_head(next);
        return;
      }
      default:
        return;
    }
  };

  // The engrams' kv products open the region.
  begin_plan();
  for (std::size_t i = 0; i < NL; ++i)
    if (engram_kv[i]) {
      const std::span<const float> in(*looked[i]);
      add_job(kv_r[i], in, kv_r[i].fast ? quantized(in) : std::span<const BlockQ8K>{}, engram_kv[i]->data());
    }
  extra = NL;
  close_plan(0);
  (void)phase_region(phases, items, run_item, after);

  if (sw.prof)
    std::fprintf(stderr, "%s",
                 fmt::format("PROF pos {}: {:.0f} ms (attn {:.0f}, ffn {:.0f}), expert cache hit {} miss {}, cpu share "
                             "{:.2f}\n",
                             pos, seconds_since(t0) * 1000.0, A * 1000.0, F * 1000.0, slice_hits.exchange(0),
                             slice_misses.exchange(0), m.cpu_share)
                     .c_str());
  if (!want_logits) return {};
  return logits;
}

}  // namespace

namespace {

// The decode step as pool passes of their own, with every dump point.
std::vector<float> step_passes(Hy4Model& m, Ctx& c, std::uint32_t token, bool want_logits, Clock::time_point t0) {
  const Hy4Hparams& hp = m.hparams;
  const std::uint64_t pos = m.tokens.size();
  m.tokens.push_back(token);
  std::vector<float> streams = initial_streams(embed(m, token));
  c.dump("hc_init", -1, streams);
  const std::size_t E = hp.embedding_length;
  std::vector<float> x(E);
  // The engram lookups read only the tokens: every engram block's kv
  // product in one pass before the first block (each block's in its turn
  // while dumps or the trace are written).
  const bool engrams_first = !c.sw.dump && !c.sw.trace;
  std::vector<std::optional<std::vector<float>>> engram_kv(m.layers.size());
  if (engrams_first) {
    std::vector<Mat> kv;
    std::vector<std::vector<float>> looked;
    std::vector<std::uint64_t> who;
    for (std::uint64_t i = 0; i < m.layers.size(); ++i)
      if (const auto k = engram_place(m, i))
        if (std::optional<std::vector<float>> rows = engram_rows(m, i, *k, pos)) {
          kv.push_back(m.layers[i].engram->kv);
          looked.push_back(std::move(*rows));
          who.push_back(i);
        }
    if (!kv.empty()) {
      const std::vector<std::span<const float>> inputs(looked.begin(), looked.end());
      const std::vector<float> y = mat_vec_each(kv, inputs);
      std::size_t at = 0;
      for (std::size_t j = 0; j < who.size(); ++j) {
        engram_kv[who[j]].emplace(y.begin() + static_cast<std::ptrdiff_t>(at),
                                  y.begin() + static_cast<std::ptrdiff_t>(at + kv[j].rows));
        at += kv[j].rows;
      }
    }
  }
  double A = 0, F = 0;
  for (std::uint64_t i = 0; i < m.layers.size(); ++i) {
    const Hy4Layer& L = m.layers[i];
    const std::int64_t li = static_cast<std::int64_t>(i);
    if (const auto k = engram_place(m, i)) {
      if (!engrams_first) {
        hy4_engram(m, i, *k, pos, streams);
      } else if (engram_kv[i]) {
        engram_mix(m, i, *engram_kv[i], streams);
      }
    }
    const auto ta = Clock::now();
    const auto site = [&](const Hy4HcBlock& b) {
      const std::vector<float> mixes = hc_mixes(m, streams, b);
      c.dump("hc_mixes", li, mixes);
      const PreMix p = hc_pre_mix(hp, streams, b, mixes, x);
      c.dump("hc_pre", li, p.pre);
      c.dump("hc_post_gate", li, p.post);
      return p.post;
    };
    const std::array<float, 4> post_a = site(L.hc_attn);
    const std::vector<float> xh = rms_norm(x, L.attn_norm, hp.rms_epsilon);
    c.dump("attn_norm", li, xh);
    const std::vector<float> ya = attention_step(c, i, xh, pos);
    hc_post(streams, post_a, ya);
    c.dump("hc_attn_out", li, streams);
    A += seconds_since(ta);
    const auto tf = Clock::now();
    const std::array<float, 4> post_f = site(L.hc_ffn);
    const std::vector<float> yf = ffn_step(c, i, x);
    hc_post(streams, post_f, yf);
    c.dump("l_out", li, streams);
    F += seconds_since(tf);
  }
  std::vector<float> logits;
  if (want_logits) logits = head_logits(c, streams);
  if (c.sw.prof)
    std::fprintf(stderr, "%s",
                 fmt::format("PROF pos {}: {:.0f} ms (attn {:.0f}, ffn {:.0f}), expert cache hit {} miss {}, cpu share "
                             "{:.2f}\n",
                             pos, seconds_since(t0) * 1000.0, A * 1000.0, F * 1000.0, slice_hits.exchange(0),
                             slice_misses.exchange(0), m.cpu_share)
                     .c_str());
  return logits;
}

}  // namespace

std::vector<float> hy4_forward_step(Hy4Model& m, std::uint32_t token, bool want_logits) {
  const auto t0 = Clock::now();
  Ctx c{m, read_switches(m)};
  const CpuRoads roads = CpuRoads::now();
  if (step_region_fits(m, c.sw, roads)) return step_region(m, c.sw, roads, token, want_logits, t0);
  return step_passes(m, c, token, want_logits, t0);
}

std::vector<float> hy4_forward_step_passes(Hy4Model& m, std::uint32_t token, bool want_logits) {
  const auto t0 = Clock::now();
  Ctx c{m, read_switches(m)};
  return step_passes(m, c, token, want_logits, t0);
}

void hy4_prefill_chunk(Hy4Model& m, std::span<const std::uint32_t> tokens) {
  const std::size_t n = tokens.size();
  if (n == 0) return;
  const auto t0 = Clock::now();
  Ctx c{m, read_switches(m)};
  const Hy4Hparams& hp = m.hparams;
  const std::uint64_t p0 = m.tokens.size();
  m.tokens.insert(m.tokens.end(), tokens.begin(), tokens.end());
  const std::size_t E = hp.embedding_length, W = 4 * E;
  std::vector<float> streams(n * W);
  each_token(n, [&](std::size_t t) {
    const std::vector<float> s = initial_streams(embed(m, tokens[t]));
    std::copy(s.begin(), s.end(), streams.begin() + static_cast<std::ptrdiff_t>(t * W));
  });
  double A = 0, F = 0;
  ChunkScratch scratch;
  for (std::uint64_t i = 0; i < m.layers.size(); ++i) {
    const Hy4Layer& L = m.layers[i];
    const auto ta = Clock::now();
    // Each token's lookup reads the held tokens and writes only its own
    // streams: the chunk's tokens at once unless dumps are written (then
    // in order, each with its dumps).
    if (const auto k = engram_place(m, i)) {
      if (m.trace || m.switches.dump) {
        for (std::size_t t = 0; t < n; ++t) hy4_engram(m, i, *k, p0 + t, std::span<float>(streams).subspan(t * W, W));
      } else {
        chunk_engram(m, i, *k, p0, n, streams, W);
      }
    }
    const PreBatch pa = hc_pre_batch(m, streams, n, L.hc_attn, L.attn_norm, scratch);
    const std::vector<float> o = chunk_attention(m, i, pa.inputs, n, p0, scratch);
    each_token(n, [&](std::size_t t) {
      hc_post(std::span<float>(streams).subspan(t * W, W), pa.post[t], std::span<const float>(o).subspan(t * E, E));
    });
    A += seconds_since(ta);
    const auto tf = Clock::now();
    const PreBatch pf = hc_pre_batch(m, streams, n, L.hc_ffn, L.ffn_norm, scratch);
    const std::vector<float> f = chunk_ffn(c, i, pf.inputs, n);
    each_token(n, [&](std::size_t t) {
      const std::vector<float> g = rms_norm(std::span<const float>(f).subspan(t * E, E), L.post_ffw_norm, hp.rms_epsilon);
      hc_post(std::span<float>(streams).subspan(t * W, W), pf.post[t], g);
    });
    F += seconds_since(tf);
  }
  if (c.sw.prof)
    std::fprintf(stderr, "%s",
                 fmt::format("PROF chunk of {} at {}: {} ms (attn {}, ffn {}), cpu share {:.2f}\n", n, p0,
                             seconds_since(t0) * 1000.0, A * 1000.0, F * 1000.0, m.cpu_share)
                     .c_str());
}

std::vector<float> hy4_forward(Hy4Model& m, std::span<const std::uint32_t> tokens) {
  if (tokens.empty()) return {};
  const FamilySwitches sw = read_family_switches("TORVEX_DS");
  const std::uint64_t chunk = sw.chunk.value_or(1024);
  const std::span<const std::uint32_t> head = tokens.first(tokens.size() - 1);
  if (chunk > 1 && !m.trace && !sw.dump) {
    for (std::size_t at = 0; at < head.size(); at += chunk) {
      const std::size_t len = std::min<std::size_t>(chunk, head.size() - at);
      hy4_prefill_chunk(m, head.subspan(at, len));
      add_prefill_progress(len);
    }
  } else {
    for (std::uint32_t t : head) hy4_forward_step(m, t, false);
  }
  return hy4_forward_step(m, tokens.back(), true);
}

}  // namespace torvex
