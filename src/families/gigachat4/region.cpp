// The one-token step on the host as one region of phases (PhaseRun): each
// phase's items are rows of its products, groups of heads or blocks of
// indexer keys, and the member that finishes a phase's last item runs the
// serial step that readies the next (a norm and residual, quantising the
// next input, the indexer's choice of keys). Shared work inside a phase is
// done by the item that finishes what it needs (counted down with atomics):
// the query latent's norm, the new cache rows, a head's rotation and
// absorption, the router's choice of experts, an activation block's
// quantised copy. Every value is the one the general passes give: each
// product's rows through its matrix's own road, each head through the
// passes' own code.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <immintrin.h>

#include "base/argmax.hpp"
#include "base/half.hpp"
#include "base/invariant.hpp"
#include "base/pool.hpp"
#include "cpu_moe/q8k.hpp"
#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/step_parts.hpp"
#include "family_ops/attention_f16.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/lanes.hpp"
#include "family_ops/rope_yarn.hpp"
#include "family_ops/routing.hpp"
#include "family_ops/top_k.hpp"
#include "mat/context.hpp"
#include "mat/products.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

// Rows of a product per item; rows of the router per item; keys of the
// indexer's scores per item.
constexpr std::size_t kStepRows = 64;
constexpr std::size_t kRouterRows = 8;
constexpr std::size_t kScoreKeys = 32;
// Values of a quantised block.
constexpr std::size_t kQBlock = 256;
// Keys of the heads' scores per item; latent columns of their weighted rows
// per item.
constexpr std::size_t kHeadKeys = 16;
constexpr std::size_t kHeadColumns = 32;


enum class GcPhase : std::uint8_t {
  kAttnIn,      // query rank first, then the latent, the indexer's key and head weights and
                // the gate, then the queries (and the indexer's) once the query rank's norm is
                // in; each head rotated and absorbed by the item that finishes its rows
  kAttnScores,  // the indexer's scores in blocks of keys (selecting layers only)
  kHeadScores,  // every head's scores over a block of keys (each key row read once)
  kHeadSoftmax, // a head's softmax
  kHeadValues,  // every head's weighted latent rows over a block of columns
  kHeadOut,     // a head's value product
  kAttnOut,     // the output projection
  kDeltaIn,     // the delta-net's four projections; the item that finishes a head's rows
                // runs its convolution and recurrence
  kDeltaOut,    // the delta-net's output projection
  kFfnUp,       // the router first, then gate and up rows and their activation (the shared
                // expert's, then the routed ones' once the router has chosen)
  kFfnDown,     // down rows (the weighted sum of the experts and the shared one)
};

struct GcStage {
  GcPhase phase;
  std::size_t layer = 0;
  std::vector<RegionJob> jobs;
  std::vector<RegionPiece> pieces;
};

// The clamp list's entry for layer l (none past the list's end).
float clamp_at(const std::vector<float>& list, const Gigachat4Hparams& h, std::uint64_t l) {
  return l < h.n_layers && l < list.size() ? list[l] : 0.0f;
}

// Attention jobs of kAttnIn, by number.
enum : std::uint32_t { kJobGate, kJobQa, kJobKv, kJobIxKey, kJobIxWeights, kJobQ, kJobIxQ };

}  // namespace

namespace {

__m256 widen8(const std::uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Columns [c0, c1) of the weighted sums of n latent rows (row k at
// rows(k), f16) for `heads` heads: out[h * stride + c] is, from zero, the
// sum in key order of probs[h * n + k] times row k's column c, each product
// and sum rounded on its own, as the attention's whole-row sums take them.
template <std::size_t G, class Rows>
void weighted_columns(float* out, std::size_t stride, const float* probs, Rows rows, std::size_t n, std::size_t c0,
                      std::size_t c1) {
  std::size_t c = c0;
  for (; c + 32 <= c1; c += 32) {
    __m256 o[G][4];
    for (std::size_t h = 0; h < G; ++h)
      for (std::size_t v = 0; v < 4; ++v) o[h][v] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint16_t* row = rows(k) + c;
      const __m256 v[4] = {widen8(row), widen8(row + 8), widen8(row + 16), widen8(row + 24)};
      for (std::size_t h = 0; h < G; ++h) {
        const __m256 pk = _mm256_set1_ps(probs[h * n + k]);
        for (std::size_t u = 0; u < 4; ++u) o[h][u] = _mm256_add_ps(o[h][u], _mm256_mul_ps(pk, v[u]));
      }
    }
    for (std::size_t h = 0; h < G; ++h)
      for (std::size_t u = 0; u < 4; ++u) _mm256_storeu_ps(out + h * stride + c + 8 * u, o[h][u]);
  }
  for (; c < c1; ++c)
    for (std::size_t h = 0; h < G; ++h) {
      float o = 0.0f;
      for (std::size_t k = 0; k < n; ++k) o = o + probs[h * n + k] * f16_to_f32(rows(k)[c]);
      out[h * stride + c] = o;
    }
}

// Every head's columns [c0, c1), three heads at a time.
template <class Rows>
void weighted_columns_heads(float* out, std::size_t stride, const float* probs, std::size_t heads, Rows rows,
                            std::size_t n, std::size_t c0, std::size_t c1) {
  for (std::size_t h0 = 0; h0 < heads; h0 += 3) {
    float* o = out + h0 * stride;
    const float* pr = probs + h0 * n;
    switch (std::min<std::size_t>(3, heads - h0)) {
      case 1: weighted_columns<1>(o, stride, pr, rows, n, c0, c1); break;
      case 2: weighted_columns<2>(o, stride, pr, rows, n, c0, c1); break;
      default: weighted_columns<3>(o, stride, pr, rows, n, c0, c1); break;
    }
  }
}

}  // namespace

void gigachat4_weighted_columns(std::span<float> out, std::size_t stride, std::span<const float> probs,
                                std::size_t heads, std::span<const std::uint16_t> cache, std::size_t d,
                                std::span<const std::uint32_t> at, std::size_t n, std::size_t c0, std::size_t c1) {
  if (heads == 0 || n == 0 || c1 <= c0) return;
  if (c1 > d || c1 > stride || out.size() < (heads - 1) * stride + c1 || probs.size() < heads * n)
    invariant_broken("weighted latent columns out of their rows");
  if (at.empty()) {
    if (cache.size() < n * d) invariant_broken("weighted latent columns past the cache");
    const std::uint16_t* base = cache.data();
    weighted_columns_heads(out.data(), stride, probs.data(), heads, [&](std::size_t k) { return base + k * d; }, n,
                           c0, c1);
    return;
  }
  if (at.size() < n) invariant_broken("weighted latent columns past the selection");
  const std::size_t rows = cache.size() / d;
  for (std::size_t k = 0; k < n; ++k)
    if (at[k] >= rows) fatal_index_out_of_range(at[k], rows);
  const std::uint16_t* base = cache.data();
  const std::uint32_t* pos = at.data();
  weighted_columns_heads(out.data(), stride, probs.data(), heads,
                         [&](std::size_t k) { return base + std::size_t{pos[k]} * d; }, n, c0, c1);
}

std::vector<std::uint32_t> gigachat4_top_k_sorted(std::span<const ScoredPosition> pairs, std::size_t k) {
  std::vector<std::uint32_t> out;
  if (pairs.empty() || k == 0) return out;
  if (k < pairs.size()) {
    // A pair's rank as one word: its score's total order above, the
    // complement of its position below (equal scores rank the lower
    // position first). Positions are distinct, so the k best are the pairs
    // whose word is at least the k-th largest.
    const auto rank = [](const ScoredPosition& q) {
      const std::uint32_t s = static_cast<std::uint32_t>(total_order_key(q.score)) ^ 0x80000000u;
      return (std::uint64_t{s} << 32) | (0xFFFFFFFFu - q.position);
    };
    std::vector<std::uint64_t> words(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) words[i] = rank(pairs[i]);
    const auto kth = words.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(words.begin(), kth, words.end(), std::greater<>());
    const std::uint64_t least = *kth;
    out.reserve(k);
    for (const ScoredPosition& q : pairs)
      if (rank(q) >= least) out.push_back(q.position);
  } else {
    out.reserve(pairs.size());
    for (const ScoredPosition& q : pairs) out.push_back(q.position);
  }
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

bool gigachat4_region_fits(const Gigachat4Model& m) {
  const Gigachat4Hparams& h = m.hparams;
  if (hybrid_gpu_context() != nullptr || hybrid_gpu_status().has_value()) return false;
  if (m.trace || m.switches.dump || m.switches.prof) return false;
  const CpuRoads roads = CpuRoads::now();
  if (roads.forced) return false;
  if (m.tokens.empty() || h.n_layers > m.layers.size() || h.n_layers > m.states.size()) return false;
  const std::uint64_t p = m.tokens.size() - 1;  // the step's token is in the list
  const std::uint64_t H = h.n_head, W = h.kv_lora_rank + h.n_rot, Di = h.indexer_head_dim;
  for (std::uint64_t l = 0; l < h.n_layers; ++l) {
    const Gigachat4Layer& L = m.layers[l];
    const Gigachat4LayerState& st = m.states[l];
    if (st.on_device) return false;
    if (const auto* a = std::get_if<Gigachat4Attention>(&L.mixer)) {
      if (H == 0 || a->attn_k_b.size() != H || a->attn_v_b.size() != H || h.key_length_mla < h.n_rot) return false;
      if (a->attn_q_a.rows != h.q_lora_rank || a->attn_kv_a_mqa.rows != W ||
          a->attn_q_b.rows != H * h.key_length_mla || a->attn_output.cols != H * h.value_length_mla ||
          a->attn_output.rows != h.n_embd)
        return false;
      if (st.latent_cache.size() != p * W) return false;
      if (a->indexer) {
        const Gigachat4Indexer& ix = *a->indexer;
        if (st.indexer_keys.size() != p * Di || ix.attn_k.rows != Di || ix.proj.rows != h.indexer_n_head ||
            ix.attn_q_b.rows != h.indexer_n_head * Di)
          return false;
      }
    } else {
      const Gigachat4DeltaNet& d = std::get<Gigachat4DeltaNet>(L.mixer);
      const std::uint64_t I = h.ssm_inner_size, C = I + 2 * h.ssm_group_count * h.ssm_state_size;
      if (h.ssm_conv_kernel == 0 || d.attn_qkv.rows != C || d.attn_gate.rows != I ||
          d.ssm_beta.rows != h.ssm_time_step_rank || d.ssm_alpha.rows != h.ssm_time_step_rank ||
          h.ssm_group_count == 0 || h.ssm_time_step_rank == 0 || h.ssm_time_step_rank % h.ssm_group_count != 0 ||
          I % h.ssm_time_step_rank != 0 || d.ssm_out.rows != h.n_embd ||
          d.ssm_out.cols != I ||
          st.conv_window.size() != (h.ssm_conv_kernel - 1) * C)
        return false;
    }
    if (const auto* d = std::get_if<Gigachat4Dense>(&L.ffn)) {
      if (d->ffn_up.rows != d->ffn_gate.rows || d->ffn_down.cols != d->ffn_gate.rows || d->ffn_down.rows != h.n_embd)
        return false;
      continue;
    }
    // The experts as the passes' joint host pass takes them: every slice
    // and the shared expert on the fast road, of matching shapes.
    const Gigachat4Moe& f = std::get<Gigachat4Moe>(L.ffn);
    const std::uint64_t X = h.n_expert;
    if (X == 0 || h.n_expert_used == 0 || f.ffn_gate_inp.rows < X || f.ffn_gate_exps.rows % X != 0 ||
        f.ffn_down_exps.rows % X != 0)
      return false;
    const std::uint64_t n_ff = f.ffn_gate_exps.rows / X, n_out = f.ffn_down_exps.rows / X, Fs = f.ffn_gate_shexp.rows;
    if (n_ff == 0 || Fs != n_ff || f.ffn_up_exps.rows / X != n_ff || f.ffn_down_exps.cols != n_ff ||
        n_out != h.n_embd || f.ffn_down_shexp.rows != n_out || f.ffn_up_shexp.rows != Fs ||
        f.ffn_down_shexp.cols != Fs)
      return false;
    for (const Mat* s : {&f.ffn_gate_exps, &f.ffn_up_exps, &f.ffn_down_exps})
      if (!fast_rows(expert_host_view(*s, 0, X), roads)) return false;
    for (const Mat* s : {&f.ffn_gate_shexp, &f.ffn_up_shexp, &f.ffn_down_shexp})
      if (!fast_rows(*s, roads)) return false;
  }
  return true;
}

void gigachat4_region_layers(Gigachat4Model& m, std::span<float> hidden) {
  const Gigachat4Hparams& h = m.hparams;
  if (h.n_layers == 0) return;
  const CpuRoads roads = CpuRoads::now();
  const std::uint64_t p = m.tokens.size() - 1;
  const std::uint64_t E = h.n_embd, H = h.n_head, Rq = h.q_lora_rank, Rkv = h.kv_lora_rank, P = h.n_rot;
  const std::uint64_t Dq = h.key_length_mla, Dv = h.value_length_mla, W = Rkv + P;
  const std::uint64_t Hi = h.indexer_n_head, Di = h.indexer_head_dim;
  const std::uint64_t Hd = h.ssm_time_step_rank, dv = Hd == 0 ? 0 : h.ssm_inner_size / Hd;
  const std::uint64_t R = std::min(h.n_expert_used, h.n_expert);  // routed experts a token takes
  const float eps = h.rms_eps;
  const auto rows_of = [&](const Mat& mat) { return row_ranges(mat, roads); };

  // What the phases share: the layer's normalised input and its quantised
  // copy, the mixer's and the feed-forward block's outputs.
  std::vector<float> normed(E), mixed(E), ffn_out(E);
  std::vector<BlockQ8K> nq((E + kQBlock - 1) / kQBlock);
  // The attention's.
  std::vector<float> ag, qa(Rq), kv(W), ixk(Di), ixw(Hi), qlat(Rq), Q(H * Dq), iq(Hi * Di), qabs(H * W), O(H * Dv),
      iw(Hi);
  std::vector<BlockQ8K> qlq((Rq + kQBlock - 1) / kQBlock), oq((H * Dv + kQBlock - 1) / kQBlock);
  std::vector<ScoredPosition> pairs;
  std::optional<std::vector<std::uint32_t>> sel;
  const std::vector<float> cs = rope_yarn_cos_sin(m.rope, p);
  const Gigachat4HeadsShape shape{H, Dq, Rkv, P, Dv, gigachat4_attention_scale(h)};
  std::atomic<std::uint32_t> qa_left{0}, kv_left{0}, ixk_left{0}, qn_ready{0};
  bool attn_selecting = false;
  std::unique_ptr<std::atomic<std::uint32_t>[]> q_left(new std::atomic<std::uint32_t>[std::max<std::uint64_t>(H, 1)]);
  // The heads' scores (H rows of the keys' count) and weighted latent rows
  // (H rows of Rkv).
  std::vector<float> head_scores, head_lat(H * Rkv);
  std::size_t head_keys = 0;
  // The delta-net's.
  std::vector<float> dx, dz, db, da, dout(Hd * dv);
  std::vector<BlockQ8K> dq((Hd * dv + kQBlock - 1) / kQBlock);
  std::vector<std::vector<std::uint32_t>> piece_heads;
  std::vector<RegionPiece> delta_pieces;
  std::vector<std::uint32_t> delta_head_items;  // items that feed each head
  std::unique_ptr<std::atomic<std::uint32_t>[]> head_left(new std::atomic<std::uint32_t>[std::max<std::uint64_t>(Hd, 1)]);
  // The feed-forward block's: the router's logits and routes, gate and up
  // rows and activations per expert (the routed ones in route order, the
  // shared one last; a dense block's alone) and their quantised copies.
  std::vector<float> logits, gates, ups, acts;
  std::vector<std::vector<BlockQ8K>> actq;
  std::vector<Mat> slices;
  std::vector<RoutedExpert> routes;
  std::size_t ffn_rows = 0, ffn_blocks = 0, ffn_count = 0;
  std::atomic<std::uint32_t> router_left{0}, routes_ready{0};
  std::unique_ptr<std::atomic<std::uint32_t>[]> block_left;
  std::size_t block_slots = 0;

  // The stages, one layer after another.
  std::vector<GcStage> stages;
  for (std::uint64_t l = 0; l < h.n_layers; ++l) {
    if (const auto* a = std::get_if<Gigachat4Attention>(&m.layers[l].mixer)) {
      stages.push_back({GcPhase::kAttnIn, l, {}, {}});
      if (a->indexer && p >= h.indexer_top_k) stages.push_back({GcPhase::kAttnScores, l, {}, {}});
      for (GcPhase s : {GcPhase::kHeadScores, GcPhase::kHeadSoftmax, GcPhase::kHeadValues, GcPhase::kHeadOut,
                        GcPhase::kAttnOut})
        stages.push_back({s, l, {}, {}});
    } else {
      for (GcPhase s : {GcPhase::kDeltaIn, GcPhase::kDeltaOut}) stages.push_back({s, l, {}, {}});
    }
    stages.push_back({GcPhase::kFfnUp, l, {}, {}});
    stages.push_back({GcPhase::kFfnDown, l, {}, {}});
  }

  // The jobs and items of stage s, and its counters; what it reads from
  // earlier stages is in place.
  const auto prepare = [&](std::size_t s) {
    GcStage& st = stages[s];
    const std::size_t l = st.layer;
    const Gigachat4Layer& L = m.layers[l];
    st.jobs.clear();
    st.pieces.clear();
    switch (st.phase) {
      case GcPhase::kAttnIn: {
        const auto& a = std::get<Gigachat4Attention>(L.mixer);
        const bool selecting = a.indexer.has_value() && p >= h.indexer_top_k;
        ag.resize(a.attn_gate.rows);
        st.jobs.resize(kJobIxQ + 1);
        st.jobs[kJobGate] = {rows_of(a.attn_gate), nq, normed, ag.data()};
        st.jobs[kJobQa] = {rows_of(a.attn_q_a), nq, normed, qa.data()};
        st.jobs[kJobKv] = {rows_of(a.attn_kv_a_mqa), nq, normed, kv.data()};
        st.jobs[kJobQ] = {rows_of(a.attn_q_b), qlq, qlat, Q.data()};
        if (a.indexer) {
          st.jobs[kJobIxKey] = {rows_of(a.indexer->attn_k), nq, normed, ixk.data()};
          st.jobs[kJobIxWeights] = {rows_of(a.indexer->proj), nq, normed, ixw.data()};
          st.jobs[kJobIxQ] = {rows_of(a.indexer->attn_q_b), qlq, qlat, iq.data()};
        }
        // The query rank first (the queries wait for its norm), then the
        // rows off the fast road (slower a row), the gate, the queries.
        region_pieces(st.pieces, Rq, kStepRows, kJobQa);
        qa_left.store(static_cast<std::uint32_t>(st.pieces.size()), std::memory_order_relaxed);
        std::vector<std::uint32_t> rest{kJobKv, kJobGate};
        if (a.indexer) rest.insert(rest.begin() + 1, {kJobIxKey, kJobIxWeights});
        std::stable_partition(rest.begin(), rest.end(), [&](std::uint32_t j) { return !st.jobs[j].rows.fast; });
        for (std::uint32_t j : rest) {
          const std::size_t before = st.pieces.size();
          region_pieces(st.pieces, st.jobs[j].rows.mat->rows, kStepRows, j);
          if (j == kJobKv) kv_left.store(static_cast<std::uint32_t>(st.pieces.size() - before), std::memory_order_relaxed);
          if (j == kJobIxKey)
            ixk_left.store(static_cast<std::uint32_t>(st.pieces.size() - before), std::memory_order_relaxed);
        }
        const std::size_t q0 = st.pieces.size();
        region_pieces(st.pieces, H * Dq, kStepRows, kJobQ);
        for (std::uint64_t hd = 0; hd < H; ++hd) q_left[hd].store(0, std::memory_order_relaxed);
        for (std::size_t i = q0; i < st.pieces.size(); ++i) {
          const RegionPiece& pc = st.pieces[i];
          for (std::uint64_t hd = pc.r0 / Dq; hd <= (pc.r0 + pc.n - 1) / Dq; ++hd)
            q_left[hd].fetch_add(1, std::memory_order_relaxed);
        }
        if (selecting) region_pieces(st.pieces, Hi * Di, kStepRows, kJobIxQ);
        qn_ready.store(0, std::memory_order_relaxed);
        attn_selecting = selecting;
        sel.reset();
        return;
      }
      case GcPhase::kAttnScores:
        pairs.assign(p + 1, ScoredPosition{});
        region_pieces(st.pieces, p + 1, kScoreKeys);
        return;
      case GcPhase::kHeadScores:
        head_keys = sel ? sel->size() : p + 1;
        head_scores.assign(H * head_keys, 0.0f);
        region_pieces(st.pieces, head_keys, kHeadKeys);
        return;
      case GcPhase::kHeadSoftmax:
      case GcPhase::kHeadOut:
        region_pieces(st.pieces, H, 1);
        return;
      case GcPhase::kHeadValues:
        region_pieces(st.pieces, Rkv, kHeadColumns);
        return;
      case GcPhase::kAttnOut: {
        const auto& a = std::get<Gigachat4Attention>(L.mixer);
        st.jobs.push_back({rows_of(a.attn_output), oq, O, mixed.data()});
        region_pieces(st.pieces, a.attn_output.rows, kStepRows);
        return;
      }
      case GcPhase::kDeltaIn: {
        const Gigachat4DeltaNet& d = std::get<Gigachat4DeltaNet>(L.mixer);
        dx.resize(d.attn_qkv.rows);
        dz.resize(d.attn_gate.rows);
        db.resize(d.ssm_beta.rows);
        da.resize(d.ssm_alpha.rows);
        st.jobs = {{rows_of(d.ssm_beta), nq, normed, db.data()},
                   {rows_of(d.ssm_alpha), nq, normed, da.data()},
                   {rows_of(d.attn_qkv), nq, normed, dx.data()},
                   {rows_of(d.attn_gate), nq, normed, dz.data()}};
        // The write strengths and decays (every head reads them), the
        // query and key groups, then each head's values and gate rows in
        // head order, so that the first heads are ready early. A head runs
        // on the item that finishes the last rows it reads. Every delta-net
        // layer has the same items: laid out once a step.
        if (delta_pieces.empty()) {
          const std::uint64_t dk = h.ssm_state_size, G = h.ssm_group_count, per_group = Hd / G;
          const auto add = [&](std::uint32_t job, std::uint64_t from, std::uint64_t to) {
            for (std::uint64_t r0 = from; r0 < to; r0 += kStepRows)
              delta_pieces.push_back({job, static_cast<std::uint32_t>(r0),
                                      static_cast<std::uint32_t>(std::min<std::uint64_t>(kStepRows, to - r0))});
          };
          add(0, 0, Hd);
          add(1, 0, Hd);
          add(2, 0, 2 * G * dk);
          for (std::uint64_t hd = 0; hd < Hd; ++hd) {
            add(2, 2 * G * dk + hd * dv, 2 * G * dk + (hd + 1) * dv);
            add(3, hd * dv, (hd + 1) * dv);
          }
          // The heads each item's rows feed: rows [a, b) of a job.
          piece_heads.assign(delta_pieces.size(), {});
          delta_head_items.assign(Hd, 0);
          for (std::size_t i = 0; i < delta_pieces.size(); ++i) {
            const RegionPiece& pc = delta_pieces[i];
            const std::uint64_t a = pc.r0, b = pc.r0 + pc.n;
            for (std::uint64_t hd = 0; hd < Hd; ++hd) {
              const std::uint64_t g = hd / per_group;
              bool reads = pc.job <= 1;
              if (pc.job == 2) {
                const auto overlaps = [&](std::uint64_t lo, std::uint64_t hi) { return a < hi && lo < b; };
                reads = overlaps(g * dk, (g + 1) * dk) || overlaps(G * dk + g * dk, G * dk + (g + 1) * dk) ||
                        overlaps(2 * G * dk + hd * dv, 2 * G * dk + (hd + 1) * dv);
              } else if (pc.job == 3) {
                reads = a < (hd + 1) * dv && hd * dv < b;
              }
              if (!reads) continue;
              piece_heads[i].push_back(static_cast<std::uint32_t>(hd));
              ++delta_head_items[hd];
            }
          }
        }
        st.pieces = delta_pieces;
        for (std::uint64_t hd = 0; hd < Hd; ++hd) head_left[hd].store(delta_head_items[hd], std::memory_order_relaxed);
        return;
      }
      case GcPhase::kDeltaOut: {
        const auto& d = std::get<Gigachat4DeltaNet>(L.mixer);
        st.jobs.push_back({rows_of(d.ssm_out), dq, dout, mixed.data()});
        region_pieces(st.pieces, d.ssm_out.rows, kStepRows);
        return;
      }
      case GcPhase::kFfnUp: {
        // Job 0 the router (none for a dense block), then gate and up of
        // each expert: jobs 1 + 2 e and 2 + 2 e.
        const auto* dense = std::get_if<Gigachat4Dense>(&L.ffn);
        const auto* moe = std::get_if<Gigachat4Moe>(&L.ffn);
        ffn_rows = dense != nullptr ? dense->ffn_gate.rows : moe->ffn_gate_exps.rows / h.n_expert;
        ffn_count = dense != nullptr ? 1 : R + 1;
        ffn_blocks = (ffn_rows + kQBlock - 1) / kQBlock;
        gates.resize(ffn_count * ffn_rows);
        ups.resize(ffn_count * ffn_rows);
        acts.resize(ffn_count * ffn_rows);
        actq.resize(ffn_count);
        for (auto& q : actq) q.resize(ffn_blocks);
        if (block_slots < ffn_count * ffn_blocks) {
          block_slots = ffn_count * ffn_blocks;
          block_left.reset(new std::atomic<std::uint32_t>[block_slots]);
        }
        for (std::size_t i = 0; i < ffn_count * ffn_blocks; ++i)
          block_left[i].store(static_cast<std::uint32_t>((std::min(ffn_rows, (i % ffn_blocks + 1) * kQBlock) -
                                                          (i % ffn_blocks) * kQBlock + kStepRows - 1) /
                                                         kStepRows),
                              std::memory_order_relaxed);
        st.jobs.resize(1 + 2 * ffn_count);
        if (dense != nullptr) {
          st.jobs[1] = {rows_of(dense->ffn_gate), nq, normed, gates.data()};
          st.jobs[2] = {rows_of(dense->ffn_up), nq, normed, ups.data()};
          region_pieces(st.pieces, ffn_rows, kStepRows, 1);
          return;
        }
        logits.resize(moe->ffn_gate_inp.rows);
        st.jobs[0] = {rows_of(moe->ffn_gate_inp), nq, normed, logits.data()};
        region_pieces(st.pieces, moe->ffn_gate_inp.rows, kRouterRows, 0);
        router_left.store(static_cast<std::uint32_t>(st.pieces.size()), std::memory_order_relaxed);
        routes_ready.store(0, std::memory_order_relaxed);
        st.jobs[1 + 2 * R] = {rows_of(moe->ffn_gate_shexp), nq, normed, gates.data() + R * ffn_rows};
        st.jobs[2 + 2 * R] = {rows_of(moe->ffn_up_shexp), nq, normed, ups.data() + R * ffn_rows};
        for (std::size_t e = R + 1; e-- > 0;)
          region_pieces(st.pieces, ffn_rows, kStepRows, static_cast<std::uint32_t>(1 + 2 * e));
        return;
      }
      case GcPhase::kFfnDown: {
        if (const auto* dense = std::get_if<Gigachat4Dense>(&L.ffn)) {
          st.jobs.push_back({rows_of(dense->ffn_down), actq[0], std::span<const float>(acts).first(ffn_rows),
                             ffn_out.data()});
        } else {
          const Gigachat4Moe& f = std::get<Gigachat4Moe>(L.ffn);
          for (std::size_t e = 0; e <= routes.size(); ++e) {
            const Mat& dn = e < routes.size() ? slices[3 * e + 2] : f.ffn_down_shexp;
            const std::size_t slot = e < routes.size() ? e : R;
            st.jobs.push_back({rows_of(dn), actq[slot], std::span<const float>(acts).subspan(slot * ffn_rows, ffn_rows),
                               ffn_out.data()});
          }
        }
        region_pieces(st.pieces, E, kStepRows);
        return;
      }
    }
  };

  // The router's choice (by the item that finishes its rows): the routes,
  // the chosen experts' slices and their gate and up jobs.
  const auto choose_experts = [&](std::size_t l, GcStage& st) {
    const Gigachat4Moe& f = std::get<Gigachat4Moe>(m.layers[l].ffn);
    const std::uint64_t X = h.n_expert;
    routes = glm_route_experts(std::span<const float>(logits).first(X), f.exp_probs_b, h.n_expert_used,
                               h.expert_weights_norm, h.expert_weights_scale);
    slices.clear();
    slices.reserve(3 * routes.size());
    for (const RoutedExpert& r : routes) {
      slices.push_back(expert_host_view(f.ffn_gate_exps, r.expert, X));
      slices.push_back(expert_host_view(f.ffn_up_exps, r.expert, X));
      slices.push_back(expert_host_view(f.ffn_down_exps, r.expert, X));
    }
    for (std::size_t e = 0; e < routes.size(); ++e) {
      st.jobs[1 + 2 * e] = {rows_of(slices[3 * e]), nq, normed, gates.data() + e * ffn_rows};
      st.jobs[2 + 2 * e] = {rows_of(slices[3 * e + 1]), nq, normed, ups.data() + e * ffn_rows};
    }
  };

  // The run's failure flag, for items that wait for another item's work.
  const std::atomic<bool>* failed = nullptr;
  const auto items = [&](std::size_t s) -> std::uint64_t { return stages[s].pieces.size(); };

  const auto run_item = [&](std::size_t s, std::uint64_t i) {
    GcStage& st = stages[s];
    const RegionPiece pc = st.pieces[i];
    const std::size_t l = st.layer;
    switch (st.phase) {
      case GcPhase::kAttnIn: {
        const auto& a = std::get<Gigachat4Attention>(m.layers[l].mixer);
        if ((pc.job == kJobQ || pc.job == kJobIxQ) && !await_item(qn_ready, *failed)) return;
        const RegionJob& j = st.jobs[pc.job];
        row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, j.y + pc.r0);
        Gigachat4LayerState& state = m.states[l];
        if (pc.job == kJobQa && qa_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          const float s_q = std::sqrt(static_cast<float>(E) / static_cast<float>(Rq));
          const std::vector<float> y = gigachat4_rms_norm(a.attn_q_a_norm, qa, eps);
          for (std::uint64_t k = 0; k < Rq; ++k) qlat[k] = y[k] * s_q;
          quantize_q8k_into(qlat, qlq);
          qn_ready.store(1, std::memory_order_release);
        } else if (pc.job == kJobKv && kv_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          const float s_kv = std::sqrt(static_cast<float>(E) / static_cast<float>(Rkv));
          const std::size_t held = state.latent_cache.size();
          state.latent_cache.resize(held + W);
          gigachat4_latent_row(m.rope, a.attn_kv_a_norm, kv.data(), Rkv, P, eps, s_kv, p,
                               state.latent_cache.data() + held);
        } else if (pc.job == kJobIxKey && ixk_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          const std::size_t at = state.indexer_keys.size();
          state.indexer_keys.resize(at + Di);
          gigachat4_indexer_key_row(m.rope, *a.indexer, ixk.data(), std::span<float>(state.indexer_keys).subspan(at, Di),
                                    p);
        } else if (pc.job == kJobQ) {
          // The item that finishes a head's query rows rotates and absorbs it.
          for (std::uint64_t hd = pc.r0 / Dq; hd <= (pc.r0 + pc.n - 1) / Dq; ++hd) {
            if (q_left[hd].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
            apply_rope_yarn_cos_sin(m.rope, cs, std::span<float>(Q).subspan(hd * Dq, Dq), false);
            gigachat4_absorb_head(a, shape, Q, 0, hd, qabs);
          }
        }
        return;
      }
      case GcPhase::kAttnScores: {
        const std::span<const float> qr(iq.data(), Hi * Di);
        gigachat4_indexer_score_range(m.states[l].indexer_keys, qr, iw, Di, pc.r0, pc.r0 + pc.n, pairs);
        return;
      }
      case GcPhase::kHeadScores: {
        // Keys [r0, r0 + n) of the window (or of the selection) for every
        // head: each score is its own dot product, so a block of keys has
        // the bits of the whole row's.
        const std::span<const std::uint16_t> latent =
            std::span<const std::uint16_t>(m.states[l].latent_cache).first((p + 1) * W);
        float block[kHeadKeys * 64];
        std::vector<float> more;
        float* out = block;
        if (H * pc.n > std::size(block)) {
          more.resize(H * pc.n);
          out = more.data();
        }
        const std::span<float> part(out, H * pc.n);
        const std::span<const float> queries(qabs.data(), H * W);
        if (sel)
          attn_scores_f16_at(part, shape.scale, latent, W, std::span<const std::uint32_t>(*sel).subspan(pc.r0, pc.n),
                             queries);
        else
          attn_scores_f16(part, shape.scale, latent.subspan(pc.r0 * W, pc.n * W), pc.n, queries);
        for (std::uint64_t hd = 0; hd < H; ++hd)
          std::copy_n(out + hd * pc.n, pc.n, head_scores.data() + hd * head_keys + pc.r0);
        return;
      }
      case GcPhase::kHeadSoftmax:
        gigachat4_softmax_row(std::span<float>(head_scores).subspan(pc.r0 * head_keys, head_keys));
        return;
      case GcPhase::kHeadValues: {
        // Columns [r0, r0 + n) of every head's weighted latent rows.
        const std::span<const std::uint32_t> at = sel ? std::span<const std::uint32_t>(*sel) : std::span<const std::uint32_t>();
        gigachat4_weighted_columns(head_lat, Rkv, head_scores, H, m.states[l].latent_cache, W, at, head_keys, pc.r0,
                                   pc.r0 + pc.n);
        return;
      }
      case GcPhase::kHeadOut: {
        const auto& a = std::get<Gigachat4Attention>(m.layers[l].mixer);
        const std::uint64_t hd = pc.r0;
        const std::span<const float> x = std::span<const float>(head_lat).subspan(hd * Rkv, Rkv);
        const std::span<float> y = std::span<float>(O).subspan(hd * Dv, Dv);
        if (a.v_b_lanes.size() == H)
          q8_lanes_product(a.v_b_lanes[hd], x, y);
        else
          mat_vec_serial(a.attn_v_b[hd], x, y);
        return;
      }
      case GcPhase::kDeltaIn: {
        const RegionJob& j = st.jobs[pc.job];
        row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, j.y + pc.r0);
        const auto& d = std::get<Gigachat4DeltaNet>(m.layers[l].mixer);
        const Gigachat4DeltaRun run{dx, dz, db, da, {}, 1};
        for (std::uint32_t hd : piece_heads[i])
          if (head_left[hd].fetch_sub(1, std::memory_order_acq_rel) == 1)
            gigachat4_deltanet_heads(h, d, m.states[l], run, hd, hd + 1, dout);
        return;
      }
      case GcPhase::kFfnUp: {
        if (pc.job == 0) {
          const RegionJob& j = st.jobs[0];
          row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, j.y + pc.r0);
          if (router_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            choose_experts(l, st);
            routes_ready.store(1, std::memory_order_release);
          }
          return;
        }
        const std::size_t e = (pc.job - 1) / 2;
        const bool moe = std::holds_alternative<Gigachat4Moe>(m.layers[l].ffn);
        if (moe && e < R) {
          if (!await_item(routes_ready, *failed)) return;
          if (e >= routes.size()) return;
        }
        const RegionJob &gj = st.jobs[pc.job], &uj = st.jobs[pc.job + 1];
        row_range_product(gj.rows, gj.x, gj.q, pc.r0, pc.n, gj.y + pc.r0);
        row_range_product(uj.rows, uj.x, uj.q, pc.r0, pc.n, uj.y + pc.r0);
        // The rows' activations, and the block's quantised copy once all
        // its rows are in.
        const bool shared = !moe || e == R;
        const float c = clamp_at(shared ? h.swiglu_clamp_shexp : h.swiglu_clamp_exp, h, l);
        const std::size_t at = e * ffn_rows + pc.r0;
        swiglu_clamped_each(std::span<const float>(gates).subspan(at, pc.n), std::span<const float>(ups).subspan(at, pc.n),
                            c, std::span<float>(acts).subspan(at, pc.n));
        const std::size_t b = pc.r0 / kQBlock;
        if (block_left[e * ffn_blocks + b].fetch_sub(1, std::memory_order_acq_rel) == 1) {
          const std::size_t b0 = b * kQBlock, b1 = std::min(ffn_rows, b0 + kQBlock);
          quantize_q8k_into(std::span<const float>(acts).subspan(e * ffn_rows + b0, b1 - b0),
                            std::span<BlockQ8K>(actq[e]).subspan(b, 1));
        }
        return;
      }
      case GcPhase::kFfnDown: {
        if (std::holds_alternative<Gigachat4Dense>(m.layers[l].ffn)) {
          const RegionJob& j = st.jobs[0];
          row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, ffn_out.data() + pc.r0);
          return;
        }
        // Every expert's rows, then each value's weighted sum in route
        // order from zero, and the shared expert's row added last.
        const std::size_t routed = st.jobs.size() - 1;
        float d[kStepRows * 9];
        std::vector<float> more;
        float* rows = d;
        if ((routed + 1) * kStepRows > std::size(d)) {
          more.resize((routed + 1) * kStepRows);
          rows = more.data();
        }
        for (std::size_t e = 0; e <= routed; ++e) {
          const RegionJob& j = st.jobs[e];
          row_range_product(j.rows, j.x, j.q, pc.r0, pc.n, rows + e * kStepRows);
        }
        for (std::size_t r = 0; r < pc.n; ++r) {
          float sum = 0.0f;
          for (std::size_t e = 0; e < routed; ++e) {
            const float w = routes[e].weight * rows[e * kStepRows + r];
            sum = w + sum;
          }
          float y = 0.0f + sum;
          y += rows[routed * kStepRows + r];
          ffn_out[pc.r0 + r] = y;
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

  // A block's output normalised onto the hidden row.
  const auto add_normed = [&](const Gigachat4Norm& norm, std::span<const float> delta) {
    std::vector<float> y(E);
    gigachat4_rms_norm_into(norm, delta, eps, y);
    for (std::uint64_t i = 0; i < E; ++i) hidden[i] += y[i];
  };
  const auto norm_input = [&](const Gigachat4Norm& norm) {
    gigachat4_rms_norm_into(norm, hidden, eps, normed);
    quantize_q8k_into(normed, nq);
  };

  // The heads' values through the output gate, quantised for the output
  // projection.
  const auto gate_heads = [&] {
    const std::size_t gated = std::min(O.size(), ag.size());
    scale_by_sigmoid(std::span<float>(O).first(gated), ag.data(), 1.0f);
    quantize_q8k_into(O, oq);
  };

  // The serial step after stage s, run by the member that finishes its
  // last item: what the stage leaves to finish, then the next stage's
  // items.
  const auto after = [&](std::size_t s) {
    GcStage& st = stages[s];
    const std::size_t l = st.layer;
    const Gigachat4Layer& L = m.layers[l];
    Gigachat4LayerState& state = m.states[l];
    switch (st.phase) {
      case GcPhase::kAttnIn:
        if (attn_selecting) {
          for (std::uint64_t hd = 0; hd < Hi; ++hd)
            gigachat4_rope_split(m.rope, std::span<float>(iq).subspan(hd * Di, Di), p);
          const float c = 1.0f / std::sqrt(static_cast<float>(Hi * Di));
          for (std::uint64_t hd = 0; hd < Hi; ++hd) iw[hd] = ixw[hd] * c;
        }
        break;
      case GcPhase::kAttnScores: {
        sel = gigachat4_top_k_sorted(pairs, h.indexer_top_k);
        break;
      }
      case GcPhase::kHeadScores:
      case GcPhase::kHeadSoftmax:
      case GcPhase::kHeadValues:
        break;
      case GcPhase::kHeadOut:
        gate_heads();
        break;
      case GcPhase::kDeltaIn:
        gigachat4_deltanet_advance_window(h, state, dx, 1);
        quantize_q8k_into(dout, dq);
        break;
      case GcPhase::kAttnOut:
      case GcPhase::kDeltaOut:
        add_normed(L.post_attention_norm, mixed);
        norm_input(L.ffn_norm);
        break;
      case GcPhase::kFfnUp:
        break;
      case GcPhase::kFfnDown:
        add_normed(L.post_ffw_norm, ffn_out);
        if (l + 1 < h.n_layers) norm_input(m.layers[l + 1].attn_norm);
        break;
    }
    if (s + 1 < stages.size()) prepare(s + 1);
  };

  norm_input(m.layers[0].attn_norm);
  prepare(0);
  // As phase_region runs them, with the failure flag lent to the items that
  // wait for other items' work.
  PhaseRun phased(stages.size());
  failed = &phased.failed();
  parallel_for(pool_threads(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) phased.run(items, run_item, after);
  });
  phased.rethrow();
}

}  // namespace torvex
