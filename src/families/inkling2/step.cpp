// The one-token road of the inkling2 host forward as one parallel region.
#include "families/inkling2/step.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <immintrin.h>
#include <memory>
#include <optional>
#include <utility>


#include "base/expf.hpp"
#include "base/half.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "cpu_moe/q8k.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/kernels.hpp"
#include "family_ops/attention_f16.hpp"
#include "mat/context.hpp"
#include "mat/products.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// Rows of a weight product per item, values of a loop update per item,
// router gates per item.
constexpr std::size_t kRows = 64;
static_assert(256 % kRows == 0, "a block of 256 values is a whole number of items");
constexpr std::size_t kUpdate = 128;
constexpr std::size_t kGates = 8;
// Stored rows per score item, value columns per value item.
constexpr std::uint64_t kScoreRows = 64;
constexpr std::size_t kValueCols = 32;

inline __m256 widen8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The value sums of NH query heads over NV vectors of eight columns from
// column c of n f16 rows of d values: each value's sum over the rows in
// order from +0, as attn_values_f16 adds them into zeroed rows.
template <std::size_t NH, std::size_t NV>
void value_cols(const float* const* probs, const std::uint16_t* values, std::size_t d, std::size_t n, std::size_t c,
                float* const* outs) {
  __m256 acc[NH][NV];
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t k = 0; k < NV; ++k) acc[h][k] = _mm256_setzero_ps();
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint16_t* row = values + r * d + c;
    __m256 v[NV];
    for (std::size_t k = 0; k < NV; ++k) v[k] = widen8(row + 8 * k);
    for (std::size_t h = 0; h < NH; ++h) {
      const __m256 p = _mm256_set1_ps(probs[h][r]);
      for (std::size_t k = 0; k < NV; ++k) acc[h][k] = _mm256_add_ps(acc[h][k], _mm256_mul_ps(p, v[k]));
    }
  }
  for (std::size_t h = 0; h < NH; ++h)
    for (std::size_t k = 0; k < NV; ++k) _mm256_storeu_ps(outs[h] + c + 8 * k, acc[h][k]);
}

template <std::size_t NH>
void value_cols_of(std::size_t nv, const float* const* probs, const std::uint16_t* values, std::size_t d,
                   std::size_t n, std::size_t c, float* const* outs) {
  switch (nv) {
    case 4: return value_cols<NH, 4>(probs, values, d, n, c, outs);
    case 3: return value_cols<NH, 3>(probs, values, d, n, c, outs);
    case 2: return value_cols<NH, 2>(probs, values, d, n, c, outs);
    default: return value_cols<NH, 1>(probs, values, d, n, c, outs);
  }
}

// One matrix of the attention's products: its rows on the fast road, or
// none (then one item runs it whole through mat_vec_serial).
struct Product {
  const Mat* mat = nullptr;
  std::optional<FastRows> fast;
  std::size_t input = 0;  // the normed input it reads
  std::vector<float> out;
};

enum class Kind : std::uint8_t {
  kMsgs,        // the loop messages of a core pass: rows of the message queries
  kMix,         // the attention inputs' residual mix: rows of the query
  kLoopSums,    // the q, k, v controllers' gain and forget sums
  kLoopUpdate,  // their updates in blocks of values
  kProj,        // the attention's products in blocks of rows
  kAttn,        // the attention of each query head with its gate (head widths of part vectors)
  kScores,      // runs of stored rows against a group's query heads (a group's last run its softmax),
                // then each group's value sums in blocks of columns with the gate, once its softmax is done
  kOut,         // the output projection in blocks of rows
  kFfnSums,     // the feed-forward controller's gain and forget sums
  kFfnUpdate,   // its update in blocks of values
  kRouter,      // the router's gates
  kGateUp,      // the experts' gate and up rows with their SiTU values
  kDown,        // blocks of output rows over every expert's down rows
};

struct Phase {
  Kind kind;
  std::size_t run;  // index into the token's layer runs
};

struct RunDesc {
  std::uint64_t slot = 0, layer = 0;
  bool loop = false;        // with loop messages (core passes after the first)
  bool pass_start = false;  // the first core layer of such a pass
  bool core_entry = false;  // the first core layer of the first pass
  std::size_t core = 0;     // the core layer's index from core_start
};

struct Step {
  Inkling2Model& model;
  const Inkling2Hparams& hp;
  CpuRoads roads;
  std::vector<float>& hidden;
  std::vector<std::vector<float>>& blocks;
  std::uint64_t p0 = 0;
  std::span<const std::uint64_t> feature_runs;
  std::vector<std::vector<float>>& features;
  std::size_t E = 0;

  std::vector<RunDesc> runs;
  std::vector<Phase> phases;
  std::vector<std::uint64_t> counts;  // per phase, set as it opens

  // The looped core: its entry row and block count, the pass before's
  // blocks and row, and the pass's messages (one 4E vector per core layer).
  std::vector<float> entry;
  std::size_t nb = 0;
  std::vector<std::vector<float>> pair_blocks;
  std::vector<float> pair_hidden;
  std::vector<std::vector<float>> msg_cand, msgs;
  std::vector<std::pair<std::size_t, std::size_t>> msg_rows;  // (core layer, row)

  // The layer run at work.
  Inkling2RunCache* cache = nullptr;
  const Inkling2Layer* ly = nullptr;
  const Inkling2LoopBlock* loop = nullptr;
  std::vector<std::vector<float>> cand;
  std::vector<float> mix_out;
  std::vector<std::vector<float>> mixed;
  std::array<LoopItem, 3> litems{};
  std::vector<float> gv, fv;
  std::array<std::vector<float>, 3> lres;
  std::vector<std::vector<float>> inputs;
  std::array<std::vector<BlockQ8K>, 3> qin;
  std::array<Product, 8> prods;
  std::size_t n_prods = 0;
  std::vector<std::pair<std::size_t, std::size_t>> proj_items;  // (product, first row)
  std::vector<float> kc, vc;
  InkAttention att;
  std::uint64_t a_start = 0, a_n = 0, a_runs = 0;  // the stored rows attended and their runs
  bool grouped = false;    // the score runs ready the heads' rows
  float log_scale = 1.0f;  // a full layer's factor of this position
  std::size_t phase_at = 0;  // the phase being finished
  std::vector<float> a_scores;                     // every query head's n scores, then weights
  std::unique_ptr<std::atomic<std::uint32_t>[]> a_left;   // score runs left per group
  std::unique_ptr<std::atomic<std::uint32_t>[]> a_ready;  // per group: its weights are done
  const std::atomic<bool>* stop = nullptr;                // set once a member failed
  std::vector<float> out;
  std::optional<FastRows> o_fast;
  std::vector<BlockQ8K> qout;
  std::vector<float> o_rows;
  std::vector<float> f, fgv, ffv, fres;
  LoopItem fitem{};
  std::vector<float> x, score;
  Clock::time_point route_t0{};
  std::vector<Inkling2ExpertRoute> routes;
  bool fused = false;
  std::vector<FastRows> gu, dn;
  std::vector<BlockQ8K> qx;
  std::vector<float> h;                   // fused: every expert's F values
  std::vector<std::vector<BlockQ8K>> qh;  // fused: their quantised copies
  std::unique_ptr<std::atomic<std::uint32_t>[]> left;  // fused: gate/up items left per 256-value block
  std::size_t f_blocks = 0;
  std::vector<std::vector<float>> hrows, drows;  // otherwise: per expert
  std::vector<float> acc, y, mo;
  std::vector<float> post;  // the attention's post convolution
  bool boundary = false;    // the layer run starts a block

  Step(Inkling2Model& m, std::vector<float>& hid, std::vector<std::vector<float>>& blk, std::uint64_t pos,
       std::span<const std::uint64_t> fr, std::vector<std::vector<float>>& feat)
      : model(m), hp(m.hparams), roads(CpuRoads::now()), hidden(hid), blocks(blk), p0(pos), feature_runs(fr),
        features(feat), E(m.hparams.n_embd) {}

  void plan() {
    const std::uint64_t C = hp.core_end - hp.core_start;
    for (std::uint64_t k = 0; k < hp.core_start; ++k) runs.push_back({.slot = k, .layer = k});
    for (std::uint64_t pass = 0; pass < hp.n_loops; ++pass)
      for (std::uint64_t k = hp.core_start; k < hp.core_end; ++k)
        runs.push_back({.slot = pass == 0 ? k : hp.n_layer + (pass - 1) * C + (k - hp.core_start),
                        .layer = k,
                        .loop = pass >= 1,
                        .pass_start = pass >= 1 && k == hp.core_start,
                        .core_entry = pass == 0 && k == hp.core_start,
                        .core = k - hp.core_start});
    for (std::uint64_t k = hp.core_end; k < hp.n_layer; ++k) runs.push_back({.slot = k, .layer = k});
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const RunDesc& d = runs[r];
      const Inkling2Layer& l = model.layers[d.layer];
      if (d.pass_start) phases.push_back({Kind::kMsgs, r});
      if (l.attn_res_query) phases.push_back({Kind::kMix, r});
      if (d.loop) {
        phases.push_back({Kind::kLoopSums, r});
        phases.push_back({Kind::kLoopUpdate, r});
      }
      phases.push_back({Kind::kProj, r});
      if (hp.head_dim % 8 == 0) {
        phases.push_back({Kind::kScores, r});
      } else {
        phases.push_back({Kind::kAttn, r});
      }
      phases.push_back({Kind::kOut, r});
      if (d.loop) {
        phases.push_back({Kind::kFfnSums, r});
        phases.push_back({Kind::kFfnUpdate, r});
      }
      for (Kind k : {Kind::kRouter, Kind::kGateUp, Kind::kDown}) phases.push_back({k, r});
    }
    counts.assign(phases.size(), 0);
  }

  // The serial steps before a layer run's first phase.
  void begin_run(std::size_t r) {
    const RunDesc& d = runs[r];
    cache = &model.run_caches[d.slot];
    ly = &model.layers[d.layer];
    loop = d.loop ? &model.loop_blocks[std::clamp(d.layer, hp.core_start, hp.core_end - 1) - hp.core_start] : nullptr;
    if (d.core_entry) {
      entry = hidden;
      nb = blocks.size();
    }
    if (d.pass_start) {
      pair_blocks.clear();
      if (blocks.size() > nb + 1)
        pair_blocks.assign(std::make_move_iterator(blocks.begin() + static_cast<std::ptrdiff_t>(nb + 1)),
                           std::make_move_iterator(blocks.end()));
      blocks.resize(std::min(blocks.size(), nb));
      pair_hidden = std::move(hidden);
      hidden = entry;
      msg_cand = ink_mix_candidates(pair_blocks, pair_hidden);
      const std::size_t C = hp.core_end - hp.core_start;
      msgs.assign(C, {});
      msg_rows.clear();
      for (std::size_t c = 0; c < C; ++c) {
        const std::vector<float>& q = model.loop_blocks[c].msg_query;
        msgs[c].assign(q.size(), 0.0f);
        if (E > 0)
          for (std::size_t j = 0; j < q.size() / E; ++j) msg_rows.push_back({c, j});
      }
    }
  }

  void enter(std::size_t s) {
    enter_phase(s);
    counts[s] = count_items(s);
  }

  void enter_phase(std::size_t s) {
    const Phase& p = phases[s];
    if (s == 0 || phases[s - 1].run != p.run) begin_run(p.run);
    const RunDesc& d = runs[p.run];
    switch (p.kind) {
      case Kind::kMsgs:
      case Kind::kLoopUpdate:
      case Kind::kAttn:
      case Kind::kScores:
      case Kind::kOut:
      case Kind::kFfnUpdate:
      case Kind::kGateUp:
      case Kind::kDown:
        return;
      case Kind::kMix:
        cand = ink_mix_candidates(blocks, hidden);
        mix_out.assign(ly->attn_res_query->size(), 0.0f);
        return;
      case Kind::kLoopSums: {
        if (!ly->attn_res_query) mixed = {hidden};
        const std::span<const float> m(msgs[d.core]);
        for (std::size_t j = 0; j < 3; ++j) {
          litems[j] = {mixed[std::min(j, mixed.size() - 1)], m.subspan(j * E, E)};
          lres[j].assign(E, 0.0f);
        }
        gv.assign(3 * E, 0.0f);
        fv.assign(3 * E, 0.0f);
        return;
      }
      case Kind::kProj:
        enter_proj(d);
        return;
      case Kind::kFfnSums:
        fitem = {f, std::span<const float>(msgs[d.core]).subspan(3 * E)};
        fgv.assign(E, 0.0f);
        ffv.assign(E, 0.0f);
        fres.assign(E, 0.0f);
        return;
      case Kind::kRouter:
        x = inkling2_normed(f, ly->ffn_norm, hp.eps, E);
        score.assign(ly->ffn_gate_inp.size() / E, 0.0f);
        route_t0 = Clock::now();
        return;
    }
  }

  void enter_proj(const RunDesc& d) {
    if (!d.loop && !ly->attn_res_query) mixed = {hidden};
    const std::size_t nr = mixed.size(), nn = ly->attn_norms.size();
    const std::size_t n_in = std::max(nr, nn);
    inputs.clear();
    for (std::size_t i = 0; i < n_in; ++i)
      inputs.push_back(inkling2_normed(mixed[std::min(i, nr - 1)], ly->attn_norms[std::min(i, nn - 1)], hp.eps, E));
    const std::pair<const Mat*, std::size_t> list[8] = {
        {&ly->attn_q, 0},    {&ly->attn_rel, 0}, {&ly->attn_sink_proj, 0},         {&ly->attn_gate, 0},
        {&ly->attn_k, 1},    {&ly->attn_v, 2},   {ly->attn_k_conv_proj ? &*ly->attn_k_conv_proj : nullptr, 1},
        {ly->attn_v_conv_proj ? &*ly->attn_v_conv_proj : nullptr, 2}};
    n_prods = ly->attn_k_conv_proj ? 8 : 6;
    std::array<bool, 3> quantised{};
    proj_items.clear();
    // The matrices run whole first, so that none of them is the phase's tail.
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < n_prods; ++i) {
        Product& pr = prods[i];
        if (pass == 0) {
          pr.mat = list[i].first;
          pr.input = std::min(list[i].second, n_in - 1);
          pr.fast = fast_rows(*pr.mat, roads);
          pr.out.resize(pr.mat->rows);
          if (pr.fast && !quantised[pr.input]) {
            qin[pr.input] = quantize_q8k(inputs[pr.input]);
            quantised[pr.input] = true;
          }
          if (!pr.fast && pr.mat->rows > 0) proj_items.push_back({i, 0});
        } else if (pr.fast) {
          for (std::size_t r0 = 0; r0 < pr.mat->rows; r0 += kRows) proj_items.push_back({i, r0});
        }
      }
  }

  void finish(std::size_t s) {
    phase_at = s;
    const Phase& p = phases[s];
    const RunDesc& d = runs[p.run];
    switch (p.kind) {
      case Kind::kMsgs:
      case Kind::kLoopSums:
      case Kind::kFfnSums:
      case Kind::kGateUp:
        return;
      case Kind::kMix:
        mixed.clear();
        for (std::size_t i = 0; i + E <= mix_out.size(); i += E) mixed.emplace_back(mix_out.begin() + i, mix_out.begin() + i + E);
        return;
      case Kind::kLoopUpdate:
        mixed = {std::move(lres[0]), std::move(lres[1]), std::move(lres[2])};
        return;
      case Kind::kProj:
        finish_proj();
        return;
      case Kind::kAttn:
      case Kind::kScores:
        o_fast = fast_rows(ly->attn_output, roads);
        if (o_fast) qout = quantize_q8k(out);
        o_rows.assign(ly->attn_output.rows, 0.0f);
        post.assign(o_rows.size(), 0.0f);
        cache->attn_post_hist.resize((hp.conv_l_cache - 1) * o_rows.size(), 0.0f);
        boundary = runs[p.run].layer % hp.attn_res_block == 0;
        return;
      case Kind::kOut:
        finish_out();
        return;
      case Kind::kFfnUpdate:
        f = std::move(fres);
        return;
      case Kind::kRouter:
        finish_router(d);
        return;
      case Kind::kDown:
        finish_down(d);
        return;
    }
  }

  void finish_proj() {
    const std::size_t G = hp.n_head_kv, hd = hp.head_dim, W = hp.n_swa, L = hp.conv_l_cache;
    Inkling2RunCache& c = *cache;
    c.k_rows.resize(G);
    c.v_rows.resize(G);
    if (ly->sliding && c.k_rows[0].size() >= 2 * W * hd) {
      const std::size_t drop = c.k_rows[0].size() - W * hd;
      for (auto* rows : {&c.k_rows, &c.v_rows})
        for (auto& r : *rows) r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(drop, r.size())));
    }
    const std::size_t R0 = c.k_rows[0].size() / hd;
    for (auto* rows : {&c.k_rows, &c.v_rows})
      for (auto& r : *rows) r.resize(r.size() + hd);
    // With the attention in runs of score rows and every row of whole
    // heads, each group's score runs ready their own query and coefficient
    // heads and the group's last run its new key and value rows; else
    // every row here.
    grouped = phases[phase_at + 1].kind == Kind::kScores && prods[0].out.size() == hp.n_head * hd &&
              prods[1].out.size() == hp.n_head * hp.rel_length && prods[4].out.size() == G * hd &&
              prods[5].out.size() == G * hd;
    if (grouped) {
      c.k_conv_hist.resize((L - 1) * prods[4].out.size(), 0.0f);
      c.v_conv_hist.resize((L - 1) * prods[5].out.size(), 0.0f);
      kc.assign(prods[4].out.size(), 0.0f);
      vc.assign(prods[5].out.size(), 0.0f);
      const float ratio = static_cast<float>(p0 + 1) / hp.log_scale_floor;
      log_scale = 1.0f + hp.log_scale_alpha * std::log(std::max(1.0f, ratio));
    } else {
      const std::span<const float> kd = conv_taps(6), vd = conv_taps(7);
      kc = short_conv_step(prods[4].out, ly->attn_k_conv, kd, c.k_conv_hist, L);
      vc = short_conv_step(prods[5].out, ly->attn_v_conv, vd, c.v_conv_hist, L);
      inkling2_attention_rows(hp, *ly, p0, prods[0].out, kc, vc, prods[1].out);
      for (std::size_t h = 0; h < G; ++h) {
        f32_to_f16_row(kc.data() + h * hd, c.k_rows[h].data() + R0 * hd, hd);
        f32_to_f16_row(vc.data() + h * hd, c.v_rows[h].data() + R0 * hd, hd);
      }
    }
    att = InkAttention{.q = prods[0].out,
                       .k_rows = c.k_rows,
                       .v_rows = c.v_rows,
                       .r0 = R0,
                       .sink = prods[2].out,
                       .coef = prods[1].out,
                       .table = ly->attn_rel_bias,
                       .sliding = ly->sliding,
                       .window = W,
                       .R = hp.rel_length,
                       .X = hp.rel_extent,
                       .H = hp.n_head,
                       .G = G,
                       .hd = hd,
                       .scale = 1.0f / std::sqrt(static_cast<float>(hd))};
    out.resize(hp.n_head * hd);
    const std::uint64_t w = R0 + 1;
    a_start = ly->sliding && w > W ? w - W : 0;
    a_n = w - a_start;
    a_runs = (a_n + kScoreRows - 1) / kScoreRows;
    a_scores.resize(hp.n_head * a_n);
    a_left.reset(new std::atomic<std::uint32_t>[G]);
    a_ready.reset(new std::atomic<std::uint32_t>[G]);
    for (std::size_t v = 0; v < G; ++v) {
      a_left[v].store(static_cast<std::uint32_t>(a_runs), std::memory_order_relaxed);
      a_ready[v].store(0, std::memory_order_relaxed);
    }
  }

  // The output rows [r0, r1) done: their post convolution and their part
  // of the block step (at a block boundary the row starts anew from the
  // convolution's values, moved in after the phase).
  void post_out(std::size_t r0, std::size_t r1) {
    short_conv_range(o_rows, ly->attn_post_conv, {}, cache->attn_post_hist, hp.conv_l_cache, r0, r1, post);
    if (boundary) return;
    for (std::size_t i = r0; i < std::min(r1, hidden.size()); ++i) hidden[i] = post[i] + hidden[i];
  }

  void finish_out() {
    if (boundary) {
      blocks.push_back(std::move(hidden));
      hidden = std::move(post);
    }
    f = attn_res_mix(blocks, hidden, ly->ffn_res_query);
  }

  void finish_router(const RunDesc& d) {
    const Inkling2Routing routing = inkling2_route_scores(model, d.layer, score, route_t0);
    // Without a device context every route is the host's.
    routes = routing.host_routes;
    const std::size_t F = hp.n_ff_exp, n = routes.size();
    fused = n > 0 && F > 0 && F % 8 == 0 && E % 8 == 0;
    gu.clear();
    dn.clear();
    for (const Inkling2ExpertRoute& r : routes) {
      if (!fused) break;
      if (r.gate_up.rows != 2 * F || r.down.rows != E || r.gate_up.cols != E || r.down.cols != F) {
        fused = false;
        break;
      }
      auto g = fast_rows(r.gate_up, roads);
      auto dd = fast_rows(r.down, roads);
      if (!g || !dd) {
        fused = false;
        break;
      }
      gu.push_back(*g);
      dn.push_back(*dd);
    }
    acc.assign(E, 0.0f);
    y.assign(E, 0.0f);
    mo.assign(E, 0.0f);
    cache->ffn_post_hist.resize((hp.conv_l_cache - 1) * E, 0.0f);
    if (fused) {
      qx = quantize_q8k(x);
      h.assign(n * F, 0.0f);
      f_blocks = (F + 255) / 256;
      qh.assign(n, std::vector<BlockQ8K>(f_blocks));
      left.reset(new std::atomic<std::uint32_t>[n * f_blocks]);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t b = 0; b < f_blocks; ++b) {
          const std::size_t rows = std::min<std::size_t>(256, F - b * 256);
          left[i * f_blocks + b].store(static_cast<std::uint32_t>((rows + kRows - 1) / kRows), std::memory_order_relaxed);
        }
    } else {
      hrows.assign(n, {});
      drows.assign(n, {});
    }
  }

  // The expert rows [r0, r1) summed: the device half's zeros and the host
  // half's sum, their post convolution and the residual.
  void post_down(std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) y[i] = 0.0f + acc[i];
    short_conv_range(y, ly->ffn_post_conv, {}, cache->ffn_post_hist, hp.conv_l_cache, r0, r1, mo);
    for (std::size_t i = r0; i < std::min(r1, hidden.size()); ++i) hidden[i] = hidden[i] + mo[i];
  }

  void finish_down(const RunDesc& d) {
    if (!fused) {
      for (std::size_t i = 0; i < routes.size(); ++i)
        for (std::size_t j = 0; j < E; ++j) {
          const float p = routes[i].weight * drows[i][j];
          acc[j] = acc[j] + p;
        }
      post_down(0, E);
    }
    for (std::size_t i = 0; i < feature_runs.size(); ++i)
      if (feature_runs[i] == d.slot) features[i] = hidden;
  }

  // A phase's item count, fixed when it opens: members that come late to a
  // phase long done must find the count it ran with.
  std::uint64_t items(std::size_t s) const { return counts[s]; }

  std::uint64_t count_items(std::size_t s) const {
    const Phase& p = phases[s];
    switch (p.kind) {
      case Kind::kMsgs: return msg_rows.size();
      case Kind::kMix: return E == 0 ? 0 : mix_out.size() / E;
      case Kind::kLoopSums: return 6;
      case Kind::kLoopUpdate: return 3 * ((E + kUpdate - 1) / kUpdate);
      case Kind::kProj: return proj_items.size();
      case Kind::kAttn: return hp.n_head;
      case Kind::kScores: return hp.n_head_kv * (a_runs + (hp.head_dim + kValueCols - 1) / kValueCols);
      case Kind::kOut: return o_fast ? (o_rows.size() + kRows - 1) / kRows : 1;
      case Kind::kFfnSums: return 2;
      case Kind::kFfnUpdate: return (E + kUpdate - 1) / kUpdate;
      case Kind::kRouter: return (score.size() + kGates - 1) / kGates;
      case Kind::kGateUp: return fused ? routes.size() * ((hp.n_ff_exp + kRows - 1) / kRows) : routes.size();
      case Kind::kDown: return fused ? (E + kRows - 1) / kRows : routes.size();
    }
    return 0;
  }

  void run_item(std::size_t s, std::uint64_t item) {
    const Phase& p = phases[s];
    switch (p.kind) {
      case Kind::kMsgs: {
        const auto [c, j] = msg_rows[item];
        ink_mix_row(msg_cand, model.loop_blocks[c].msg_query, E, j, msgs[c]);
        return;
      }
      case Kind::kMix:
        ink_mix_row(cand, *ly->attn_res_query, E, item, mix_out);
        return;
      case Kind::kLoopSums: {
        // Controller j's gain sums (even items) or forget sums (odd), each
        // with its own copy of the gate.
        const std::size_t j = item / 2;
        const std::size_t M = loop->down[j].size() / (2 * E);
        const std::vector<float> gate = ink_loop_gate(std::span(&litems[j], 1), 0, 1, *loop, j);
        std::vector<float>& sums = item % 2 == 0 ? gv : fv;
        attn_values_f16(std::span(sums).subspan(j * E, E), gate, item % 2 == 0 ? loop->gain[j] : loop->forget[j], M);
        return;
      }
      case Kind::kLoopUpdate: {
        const std::size_t nblk = (E + kUpdate - 1) / kUpdate;
        const std::size_t j = item / nblk, c0 = item % nblk * kUpdate, c1 = std::min(E, c0 + kUpdate);
        ink_loop_update(litems[j], gv.data() + j * E, fv.data() + j * E, c0, c1, lres[j].data());
        return;
      }
      case Kind::kProj: {
        const auto [i, r0] = proj_items[item];
        Product& pr = prods[i];
        if (!pr.fast) {
          mat_vec_serial(*pr.mat, inputs[pr.input], pr.out);
          return;
        }
        fast_rows_product(*pr.fast, r0, std::min(kRows, pr.mat->rows - r0), qin[pr.input], pr.out.data() + r0);
        return;
      }
      case Kind::kAttn: {
        const std::size_t H = hp.n_head, hd = hp.head_dim, g = H / hp.n_head_kv;
        const std::size_t v = item / g, first = item % g, at = (v * g + first) * hd;
        const std::span<float> mine = std::span(out).subspan(at, hd);
        std::fill(mine.begin(), mine.end(), 0.0f);
        attend_heads(att, 0, v, first, 1, mine);
        const std::span<const float> gate = prods[3].out;
        const std::size_t hi = std::min(at + hd, std::min(H * hd, gate.size()));
        for (std::size_t c = at; c < hi; ++c) {
          const float z = std::clamp(-gate[c], -87.0f, 88.0f);
          out[c] *= 1.0f / (1.0f + std::exp(z));
        }
        return;
      }
      case Kind::kScores:
        // The value items come after every score item: a member claims one
        // only once every score run is claimed, and waits for its group.
        if (item < hp.n_head_kv * a_runs) {
          score_item(item);
        } else {
          const std::uint64_t w = item - hp.n_head_kv * a_runs;
          if (await_group(w / ((hp.head_dim + kValueCols - 1) / kValueCols))) value_item(w);
        }
        return;
      case Kind::kOut: {
        if (!o_fast) {
          mat_vec_serial(ly->attn_output, out, o_rows);
          post_out(0, o_rows.size());
          return;
        }
        const std::size_t r0 = item * kRows, len = std::min(kRows, o_rows.size() - r0);
        fast_rows_product(*o_fast, r0, len, qout, o_rows.data() + r0);
        post_out(r0, r0 + len);
        return;
      }
      case Kind::kFfnSums: {
        const std::size_t M = loop->down[3].size() / (2 * E);
        const std::vector<float> gate = ink_loop_gate(std::span(&fitem, 1), 0, 1, *loop, 3);
        attn_values_f16(item == 0 ? std::span<float>(fgv) : std::span<float>(ffv), gate,
                        item == 0 ? loop->gain[3] : loop->forget[3], M);
        return;
      }
      case Kind::kFfnUpdate: {
        const std::size_t c0 = item * kUpdate, c1 = std::min(E, c0 + kUpdate);
        ink_loop_update(fitem, fgv.data(), ffv.data(), c0, c1, fres.data());
        return;
      }
      case Kind::kRouter: {
        const std::size_t e1 = std::min(score.size(), (item + 1) * kGates);
        for (std::size_t e = item * kGates; e < e1; ++e) score[e] = inkling2_router_score(*ly, x, e);
        return;
      }
      case Kind::kGateUp:
        gate_up_item(item);
        return;
      case Kind::kDown:
        down_item(item);
        return;
    }
  }

  std::span<const float> conv_taps(std::size_t i) const {
    return n_prods == 8 ? std::span<const float>(prods[i].out) : std::span<const float>();
  }

  // Query head h's values as inkling2_attention_rows leaves them (q: its
  // hd raw values).
  void query_head(std::size_t h, float* q) const {
    const std::size_t hd = hp.head_dim, at = h * hd;
    for (std::size_t i = 0; i < hd && at + i < ly->attn_q_clip.size(); ++i) q[i] *= ly->attn_q_clip[at + i];
    inkling2_clip(std::span(q, hd), hp.qk_clip);
    if (!ly->sliding)
      for (std::size_t i = 0; i < hd; ++i) q[i] *= log_scale;
  }
  // The same for head h's relative coefficients (c: its R raw values).
  void coef_head(std::size_t h, float* c) const {
    const std::size_t R = hp.rel_length, at = h * R;
    for (std::size_t i = 0; i < R && at + i < ly->attn_rel_clip.size(); ++i) c[i] *= ly->attn_rel_clip[at + i];
    if (R > 0) inkling2_clip(std::span(c, R), hp.rel_clip);
    if (!ly->sliding)
      for (std::size_t i = 0; i < R; ++i) c[i] *= log_scale;
  }
  // K/V head v's new key and value rows: their channels' convolutions, the
  // key's clip and the value's norm, stored in f16.
  void new_rows(std::size_t v) {
    const std::size_t hd = hp.head_dim, L = hp.conv_l_cache, c0 = v * hd, c1 = c0 + hd;
    Inkling2RunCache& c = *cache;
    short_conv_range(prods[4].out, ly->attn_k_conv, conv_taps(6), c.k_conv_hist, L, c0, c1, kc);
    short_conv_range(prods[5].out, ly->attn_v_conv, conv_taps(7), c.v_conv_hist, L, c0, c1, vc);
    inkling2_clip(std::span(kc).subspan(c0, hd), hp.qk_clip);
    float* x = vc.data() + c0;
    float ss = 0.0f;
    for (std::size_t i = 0; i < hd; ++i) ss += x[i] * x[i];
    const float sc = 1.0f / std::sqrt(ss / static_cast<float>(hd) + hp.eps);
    for (std::size_t i = 0; i < hd; ++i) x[i] = x[i] * sc;
    f32_to_f16_row(kc.data() + c0, c.k_rows[v].data() + att.r0 * hd, hd);
    f32_to_f16_row(vc.data() + c0, c.v_rows[v].data() + att.r0 * hd, hd);
  }

  // Group v's query heads against a run of stored rows: each score the
  // sink's negative, the relative terms and the scaled dot product, as
  // attend_heads adds them; the run that finishes the group last turns its
  // heads' scores into weights (with the virtual zero logit).
  void score_item(std::uint64_t item) {
    const std::size_t H = hp.n_head, hd = hp.head_dim, g = H / hp.n_head_kv;
    const std::uint64_t v = item / a_runs, j0 = item % a_runs * kScoreRows, j1 = std::min(a_n, j0 + kScoreRows);
    const std::uint64_t m = j1 - j0, n = a_n;
    const std::uint64_t R = att.R, X = att.X, lim = std::min(n, X);
    std::span<const float> q = att.q.subspan(v * g * hd, g * hd), coef = att.coef.subspan(v * g * R, g * R);
    std::vector<float> qg, cg;
    if (grouped) {
      if (j1 == n) new_rows(v);
      qg.assign(q.begin(), q.end());
      cg.assign(coef.begin(), coef.end());
      for (std::uint64_t hh = 0; hh < g; ++hh) {
        query_head(v * g + hh, qg.data() + hh * hd);
        coef_head(v * g + hh, cg.data() + hh * R);
      }
      q = qg;
      coef = cg;
    }
    for (std::uint64_t hh = 0; hh < g; ++hh) {
      const std::uint64_t h = v * g + hh;
      float* s = a_scores.data() + h * n;
      std::fill(s + j0, s + j1, -att.sink[h]);
      if (R > 0) {
        const float* c = coef.data() + hh * R;
        for (std::uint64_t d = 0; d < R; ++d)
          for (std::uint64_t j = std::max(j0, n - lim); j < j1; ++j) {
            const std::uint64_t dist = n - 1 - j;
            s[j] += c[d] * att.table[d * X + X - 1 - dist];
          }
      }
    }
    float dots[3 * kScoreRows];
    for (std::uint64_t h0 = 0; h0 < g; h0 += 3) {
      const std::uint64_t gh = std::min<std::uint64_t>(3, g - h0);
      const std::span<const std::uint16_t> keys(att.k_rows[v].data() + (a_start + j0) * hd, m * hd);
      attn_scores_f16(std::span<float>(dots, gh * m), att.scale, keys, m, q.subspan(h0 * hd, gh * hd));
      for (std::uint64_t hh = 0; hh < gh; ++hh) {
        float* s = a_scores.data() + (v * g + h0 + hh) * n;
        for (std::uint64_t j = 0; j < m; ++j) s[j0 + j] += dots[hh * m + j];
      }
    }
    if (a_left[v].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (std::uint64_t hh = 0; hh < g; ++hh) {
      float* s = a_scores.data() + (v * g + hh) * n;
      float mx = 0.0f;
      for (std::uint64_t j = 0; j < n; ++j) mx = std::max(mx, s[j]);
      float Z = std::exp(-mx);
      expf_shifted(std::span(s, n), mx);
      for (std::uint64_t j = 0; j < n; ++j) Z += s[j];
      for (std::uint64_t j = 0; j < n; ++j) s[j] /= Z;
    }
    a_ready[v].store(1, std::memory_order_release);
  }

  // Waits for group v's weights; false when the step stopped meanwhile.
  bool await_group(std::size_t v) const {
    static const std::atomic<bool> never{false};
    return await_item(a_ready[v], stop != nullptr ? *stop : never);
  }

  // Group v's value sums over a block of columns, two heads at a time (each
  // stored row read once for them), then the gate on those columns.
  void value_item(std::uint64_t item) {
    const std::size_t H = hp.n_head, hd = hp.head_dim, g = H / hp.n_head_kv;
    const std::size_t nb = (hd + kValueCols - 1) / kValueCols;
    const std::size_t v = item / nb, c = item % nb * kValueCols;
    const std::size_t nv = std::min(kValueCols, hd - c) / 8;
    const std::uint16_t* values = att.v_rows[v].data() + a_start * hd;
    const std::size_t n = a_n;
    std::size_t hh = 0;
    for (; hh + 2 <= g; hh += 2) {
      const float* probs[2] = {a_scores.data() + (v * g + hh) * n, a_scores.data() + (v * g + hh + 1) * n};
      float* outs[2] = {out.data() + (v * g + hh) * hd, out.data() + (v * g + hh + 1) * hd};
      value_cols_of<2>(nv, probs, values, hd, n, c, outs);
    }
    if (hh < g) {
      const float* probs[1] = {a_scores.data() + (v * g + hh) * n};
      float* outs[1] = {out.data() + (v * g + hh) * hd};
      value_cols_of<1>(nv, probs, values, hd, n, c, outs);
    }
    const std::span<const float> gate = prods[3].out;
    for (std::size_t k = 0; k < g; ++k) {
      const std::size_t at = (v * g + k) * hd;
      const std::size_t lo = at + c, hi = std::min(at + c + nv * 8, std::min(H * hd, gate.size()));
      for (std::size_t i = lo; i < hi; ++i) {
        const float z = std::clamp(-gate[i], -87.0f, 88.0f);
        out[i] *= 1.0f / (1.0f + std::exp(z));
      }
    }
  }

  void gate_up_item(std::uint64_t item) {
    const std::size_t F = hp.n_ff_exp;
    if (!fused) {
      const Inkling2ExpertRoute& r = routes[item];
      std::vector<float> g(r.gate_up.rows);
      mat_vec_serial(r.gate_up, x, g);
      hrows[item] = situ_row(g, r.gate_up_scale, hp);
      return;
    }
    const std::size_t per = (F + kRows - 1) / kRows;
    const std::size_t i = item / per, r0 = item % per * kRows, len = std::min(kRows, F - r0);
    float g[kRows], u[kRows];
    fast_rows_product(gu[i], r0, len, qx, g);
    fast_rows_product(gu[i], F + r0, len, qx, u);
    const float s = routes[i].gate_up_scale;
    for (std::size_t j = 0; j < len; ++j) h[i * F + r0 + j] = situ_value(g[j], u[j], s, hp.situ_beta, hp.situ_linear_beta);
    // The item that finishes a 256-value block of an expert's values last
    // quantises it for the down rows.
    const std::size_t b = r0 / 256;
    if (left[i * f_blocks + b].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const std::size_t b0 = b * 256;
    quantize_q8k_into(std::span<const float>(h).subspan(i * F + b0, std::min<std::size_t>(256, F - b0)),
                      std::span<BlockQ8K>(qh[i]).subspan(b, 1));
  }

  void down_item(std::uint64_t item) {
    if (!fused) {
      const Inkling2ExpertRoute& r = routes[item];
      drows[item].assign(r.down.rows, 0.0f);
      mat_vec_serial(r.down, hrows[item], drows[item]);
      return;
    }
    const std::size_t r0 = item * kRows, len = std::min(kRows, E - r0);
    float dv[kRows];
    for (std::size_t i = 0; i < routes.size(); ++i) {
      fast_rows_product(dn[i], r0, len, qh[i], dv);
      for (std::size_t j = 0; j < len; ++j) {
        const float p = routes[i].weight * dv[j];
        acc[r0 + j] = acc[r0 + j] + p;
      }
    }
    post_down(r0, r0 + len);
  }
};

}  // namespace

bool inkling2_step_fits(const Inkling2Model& model) {
  return hybrid_gpu_context() == nullptr && !model.trace && !run_switch("TORVEX_DS_DUMP") &&
         model.hparams.n_embd > 0 && model.hparams.n_head_kv > 0 && model.hparams.head_dim > 0 &&
         model.hparams.conv_l_cache >= 1 && model.hparams.attn_res_block > 0;
}

void inkling2_step_layers(Inkling2Model& model, std::vector<float>& hidden, std::vector<std::vector<float>>& blocks,
                          std::uint64_t p0, std::span<const std::uint64_t> feature_runs,
                          std::vector<std::vector<float>>& features) {
  const Clock::time_point t0 = Clock::now();
  Step st(model, hidden, blocks, p0, feature_runs, features);
  st.plan();
  if (st.phases.empty()) return;
  st.enter(0);
  const std::size_t n = st.phases.size();
  // Members follow the phase number rather than meeting: the one that
  // finishes a phase's last item readies the next one.
  const auto items = [&](std::size_t s) { return st.items(s); };
  const auto run_item = [&](std::size_t s, std::uint64_t i) { st.run_item(s, i); };
  const auto after = [&](std::size_t s) {
    st.finish(s);
    if (s + 1 < n) st.enter(s + 1);
  };
  // As phase_region runs them, with the failure flag lent to the items that
  // wait for other items' work.
  PhaseRun phased(n);
  st.stop = &phased.failed();
  parallel_for(pool_threads(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) phased.run(items, run_item, after);
  });
  phased.rethrow();
  // The whole stack under the attention section's timer.
  model.timers[2] += std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace torvex
