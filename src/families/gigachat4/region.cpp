// The one-token step on the host as one region of phases (PhaseRun): each
// phase's items are rows of its products, heads or groups of heads, or
// blocks of indexer keys, and the member that finishes a phase's last item
// runs the serial step that readies the next (a norm and residual, the
// query latent and the new cache rows, the indexer's choice of keys, the
// router, quantising the next input). Every value is the one the general
// passes give: each product's rows through its matrix's own road, each head
// through the passes' own code.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "base/pool.hpp"
#include "cpu_moe/q8k.hpp"
#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/step_parts.hpp"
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

// Rows of a product per item; keys of the indexer's scores per item.
constexpr std::size_t kStepRows = 32;
constexpr std::size_t kScoreKeys = 32;

// A matrix's rows for items of the step: the fast road's rows against the
// input quantised once, else a block of rows through mat_vec_serial (the
// reference or the F32 road, whose rows each have the bits of the whole
// matrix's product).
struct GcRows {
  const Mat* mat = nullptr;
  std::optional<FastRows> fast;
};

void gc_rows(const GcRows& r, std::span<const BlockQ8K> q, std::span<const float> x, std::size_t r0,
               std::size_t n, float* y) {
  if (r.fast) {
    fast_rows_product(*r.fast, r0, n, q, y);
    return;
  }
  const Mat& m = *r.mat;
  const std::uint64_t rb = row_bytes(m.quant, m.cols);
  Mat part;
  part.data = m.data + r0 * rb;
  part.len = n * rb;
  part.rows = n;
  part.cols = m.cols;
  part.scale = m.scale;
  part.experts = m.experts;
  part.quant = m.quant;
  part.name = m.name;
  mat_vec_serial(part, x, std::span<float>(y, n));
}

// One product of a phase: the matrix, its input (quantised and as it is)
// and where its rows go.
struct GcJob {
  GcRows rows;
  std::span<const BlockQ8K> q;
  std::span<const float> x;
  float* y = nullptr;
};

// An item: rows [r0, r0 + n) of job `job` (a head group, a block of keys:
// r0 its first head or key, n its count).
struct GcPiece {
  std::uint32_t job = 0, r0 = 0, n = 0;
};

// The items of every job's rows, those off the fast road first (they take
// longest a row, so that they do not make the phase's tail).
void job_pieces(std::vector<GcPiece>& out, std::span<const GcJob> jobs) {
  for (const bool fast : {false, true})
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].rows.fast.has_value() != fast) continue;
      const std::size_t rows = jobs[j].rows.mat->rows;
      for (std::size_t r0 = 0; r0 < rows; r0 += kStepRows)
        out.push_back({static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(r0),
                       static_cast<std::uint32_t>(std::min(kStepRows, rows - r0))});
    }
}

// Items over `count` things in runs of `step` (job `job`).
void run_pieces(std::vector<GcPiece>& out, std::size_t count, std::size_t step, std::uint32_t job = 0) {
  for (std::size_t r0 = 0; r0 < count; r0 += step)
    out.push_back({job, static_cast<std::uint32_t>(r0), static_cast<std::uint32_t>(std::min(step, count - r0))});
}

enum class GcPhase : std::uint8_t {
  kAttnIn,      // gate, query rank, latent and the indexer's key and head weights
  kAttnQ,       // the queries (and the indexer's when it selects)
  kAttnScores,  // the indexer's scores in blocks of keys (none without a selection)
  kAttnHeads,   // a group of heads: absorption, attention, value products
  kAttnOut,     // the output projection
  kDeltaIn,     // the delta-net's four projections
  kDeltaHeads,  // one value head's convolution and recurrence
  kDeltaOut,    // the delta-net's output projection
  kFfnUp,       // gate and up rows (every chosen expert's and the shared one's)
  kFfnDown,     // down rows (the weighted sum of the experts and the shared one)
};

struct GcStage {
  GcPhase phase;
  std::size_t layer = 0;
  std::vector<GcJob> jobs;
  std::vector<GcPiece> pieces;
};

// The clamp list's entry for layer l (none past the list's end).
float clamp_at(const std::vector<float>& list, const Gigachat4Hparams& h, std::uint64_t l) {
  return l < h.n_layers && l < list.size() ? list[l] : 0.0f;
}

}  // namespace

bool gigachat4_region_fits(const Gigachat4Model& m) {
  const Gigachat4Hparams& h = m.hparams;
  if (hybrid_gpu_context() != nullptr || hybrid_gpu_status().has_value()) return false;
  if (m.trace || m.switches.dump || m.switches.prof) return false;
  const CpuRoads roads = CpuRoads::now();
  if (roads.forced) return false;
  const std::uint64_t p = m.tokens.size() - 1;  // the step's token is in the list
  if (m.tokens.empty() || h.n_layers > m.layers.size() || h.n_layers > m.states.size()) return false;
  const std::uint64_t H = h.n_head, W = h.kv_lora_rank + h.n_rot, Di = h.indexer_head_dim;
  for (std::uint64_t l = 0; l < h.n_layers; ++l) {
    const Gigachat4Layer& L = m.layers[l];
    const Gigachat4LayerState& st = m.states[l];
    if (st.on_device) return false;
    if (const auto* a = std::get_if<Gigachat4Attention>(&L.mixer)) {
      if (a->attn_k_b.size() != H || a->attn_v_b.size() != H || h.key_length_mla < h.n_rot) return false;
      if (a->attn_q_a.rows != h.q_lora_rank || a->attn_kv_a_mqa.rows != W ||
          a->attn_q_b.rows != H * h.key_length_mla || a->attn_output.cols != H * h.value_length_mla)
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
          st.conv_window.size() != (h.ssm_conv_kernel - 1) * C)
        return false;
    }
    if (const auto* d = std::get_if<Gigachat4Dense>(&L.ffn)) {
      if (d->ffn_up.rows != d->ffn_gate.rows || d->ffn_down.cols != d->ffn_gate.rows) return false;
      continue;
    }
    // The experts as the passes' joint host pass takes them: every slice
    // and the shared expert on the fast road, of matching shapes.
    const Gigachat4Moe& f = std::get<Gigachat4Moe>(L.ffn);
    const std::uint64_t X = h.n_expert;
    if (X == 0 || h.n_expert_used == 0 || f.ffn_gate_exps.rows % X != 0 || f.ffn_down_exps.rows % X != 0)
      return false;
    const std::uint64_t n_ff = f.ffn_gate_exps.rows / X, n_out = f.ffn_down_exps.rows / X, Fs = f.ffn_gate_shexp.rows;
    if (n_ff == 0 || Fs != n_ff || f.ffn_up_exps.rows / X != n_ff || f.ffn_down_exps.cols != n_ff || n_out != h.n_embd ||
        f.ffn_down_shexp.rows != n_out || f.ffn_up_shexp.rows != Fs || f.ffn_down_shexp.cols != Fs)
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
  const CpuRoads roads = CpuRoads::now();
  const std::uint64_t p = m.tokens.size() - 1;
  const std::uint64_t E = h.n_embd, H = h.n_head, Rq = h.q_lora_rank, Rkv = h.kv_lora_rank, P = h.n_rot;
  const std::uint64_t Dq = h.key_length_mla, Dv = h.value_length_mla, W = Rkv + P;
  const std::uint64_t Hi = h.indexer_n_head, Di = h.indexer_head_dim;
  const std::uint64_t Hd = h.ssm_time_step_rank, dv = Hd == 0 ? 0 : h.ssm_inner_size / Hd;
  const float eps = h.rms_eps;
  const auto rows_of = [&](const Mat& mat) { return GcRows{&mat, fast_rows(mat, roads)}; };

  // What the phases share: the layer's normalised input and its quantised
  // copy, the mixer's and the feed-forward block's outputs.
  std::vector<float> normed(E), mixed(E), ffn_out(E);
  std::vector<BlockQ8K> nq((E + 255) / 256);
  // The attention's.
  std::vector<float> ag, qa, kv, ixk, ixw, qlat(Rq), Q, iq, qabs(H * W), O(H * Dv), iw;
  std::vector<BlockQ8K> qlq((Rq + 255) / 256), oq;
  std::vector<ScoredPosition> pairs;
  std::optional<std::vector<std::uint32_t>> sel;
  bool selecting = false;
  const Gigachat4HeadsShape shape{H, Dq, Rkv, P, Dv, gigachat4_attention_scale(h)};
  // The delta-net's.
  std::vector<float> dx, dz, db, da, dout(Hd * dv);
  std::vector<BlockQ8K> dq;
  // The feed-forward block's: gate and up rows and activations per expert
  // (the shared one last), the routes.
  std::vector<float> gates, ups, acts;
  std::vector<std::vector<BlockQ8K>> actq;
  std::vector<Mat> slices;
  std::vector<RoutedExpert> routes;
  std::size_t ffn_rows = 0;  // gate rows of each expert (a dense block: its own)

  // The stages, one layer after another.
  std::vector<GcStage> stages;
  std::vector<std::size_t> first_stage(h.n_layers);
  for (std::uint64_t l = 0; l < h.n_layers; ++l) {
    first_stage[l] = stages.size();
    if (std::holds_alternative<Gigachat4Attention>(m.layers[l].mixer)) {
      for (GcPhase s : {GcPhase::kAttnIn, GcPhase::kAttnQ, GcPhase::kAttnScores, GcPhase::kAttnHeads, GcPhase::kAttnOut})
        stages.push_back({s, l, {}, {}});
    } else {
      for (GcPhase s : {GcPhase::kDeltaIn, GcPhase::kDeltaHeads, GcPhase::kDeltaOut}) stages.push_back({s, l, {}, {}});
    }
    stages.push_back({GcPhase::kFfnUp, l, {}, {}});
    stages.push_back({GcPhase::kFfnDown, l, {}, {}});
  }

  // Layer l's mixer input from the hidden row, and its first stage's items.
  const auto open_mixer = [&](std::uint64_t l) {
    const Gigachat4Layer& L = m.layers[l];
    gigachat4_rms_norm_into(L.attn_norm, hidden, eps, normed);
    quantize_q8k_into(normed, nq);
    GcStage& st = stages[first_stage[l]];
    st.jobs.clear();
    st.pieces.clear();
    if (const auto* a = std::get_if<Gigachat4Attention>(&L.mixer)) {
      ag.resize(a->attn_gate.rows);
      qa.resize(Rq);
      kv.resize(W);
      st.jobs = {{rows_of(a->attn_gate), nq, normed, ag.data()},
                 {rows_of(a->attn_q_a), nq, normed, qa.data()},
                 {rows_of(a->attn_kv_a_mqa), nq, normed, kv.data()}};
      if (a->indexer) {
        ixk.resize(Di);
        ixw.resize(Hi);
        st.jobs.push_back({rows_of(a->indexer->attn_k), nq, normed, ixk.data()});
        st.jobs.push_back({rows_of(a->indexer->proj), nq, normed, ixw.data()});
      }
    } else {
      const Gigachat4DeltaNet& d = std::get<Gigachat4DeltaNet>(L.mixer);
      dx.resize(d.attn_qkv.rows);
      dz.resize(d.attn_gate.rows);
      db.resize(d.ssm_beta.rows);
      da.resize(d.ssm_alpha.rows);
      st.jobs = {{rows_of(d.attn_qkv), nq, normed, dx.data()},
                 {rows_of(d.attn_gate), nq, normed, dz.data()},
                 {rows_of(d.ssm_beta), nq, normed, db.data()},
                 {rows_of(d.ssm_alpha), nq, normed, da.data()}};
    }
    job_pieces(st.pieces, st.jobs);
  };

  // The mixer's output normalised onto the hidden row, then the
  // feed-forward block's input and its first stage (for experts, after the
  // router on this thread).
  const auto open_ffn = [&](std::uint64_t l, GcStage& up) {
    const Gigachat4Layer& L = m.layers[l];
    {
      std::vector<float> y(E);
      gigachat4_rms_norm_into(L.post_attention_norm, mixed, eps, y);
      for (std::uint64_t i = 0; i < E; ++i) hidden[i] += y[i];
    }
    gigachat4_rms_norm_into(L.ffn_norm, hidden, eps, normed);
    quantize_q8k_into(normed, nq);
    up.jobs.clear();
    up.pieces.clear();
    if (const auto* d = std::get_if<Gigachat4Dense>(&L.ffn)) {
      ffn_rows = d->ffn_gate.rows;
      gates.resize(ffn_rows);
      ups.resize(ffn_rows);
      up.jobs = {{rows_of(d->ffn_gate), nq, normed, gates.data()}, {rows_of(d->ffn_up), nq, normed, ups.data()}};
      run_pieces(up.pieces, ffn_rows, kStepRows, 0);
      return;
    }
    const Gigachat4Moe& f = std::get<Gigachat4Moe>(L.ffn);
    const std::uint64_t X = h.n_expert;
    std::vector<float> logits(f.ffn_gate_inp.rows);
    mat_vec_serial(f.ffn_gate_inp, normed, logits);
    routes = glm_route_experts(std::span<const float>(logits).first(X), f.exp_probs_b, h.n_expert_used,
                               h.expert_weights_norm, h.expert_weights_scale);
    ffn_rows = f.ffn_gate_exps.rows / X;
    const std::size_t R = routes.size();
    if (f.ffn_gate_shexp.rows != ffn_rows)
      invariant_broken(fmt::format("layer {}: shared expert of {} rows beside experts of {}", l,
                                   f.ffn_gate_shexp.rows, ffn_rows));
    slices.clear();
    slices.reserve(3 * R);
    for (const RoutedExpert& r : routes) {
      slices.push_back(expert_host_view(f.ffn_gate_exps, r.expert, X));
      slices.push_back(expert_host_view(f.ffn_up_exps, r.expert, X));
      slices.push_back(expert_host_view(f.ffn_down_exps, r.expert, X));
    }
    gates.resize((R + 1) * ffn_rows);
    ups.resize((R + 1) * ffn_rows);
    for (std::size_t e = 0; e <= R; ++e) {
      const Mat& g = e < R ? slices[3 * e] : f.ffn_gate_shexp;
      const Mat& u = e < R ? slices[3 * e + 1] : f.ffn_up_shexp;
      up.jobs.push_back({rows_of(g), nq, normed, gates.data() + e * ffn_rows});
      up.jobs.push_back({rows_of(u), nq, normed, ups.data() + e * ffn_rows});
      run_pieces(up.pieces, ffn_rows, kStepRows, static_cast<std::uint32_t>(2 * e));
    }
  };

  const auto items = [&](std::size_t s) -> std::uint64_t { return stages[s].pieces.size(); };

  const auto run_item = [&](std::size_t s, std::uint64_t i) {
    GcStage& st = stages[s];
    const GcPiece pc = st.pieces[i];
    const std::size_t l = st.layer;
    switch (st.phase) {
      case GcPhase::kAttnScores: {
        const std::span<const float> qr(iq.data(), Hi * Di);
        gigachat4_indexer_score_range(m.states[l].indexer_keys, qr, iw, Di, pc.r0, pc.r0 + pc.n, pairs);
        return;
      }
      case GcPhase::kAttnHeads: {
        const auto& a = std::get<Gigachat4Attention>(m.layers[l].mixer);
        const std::span<const std::uint16_t> latent =
            std::span<const std::uint16_t>(m.states[l].latent_cache).first((p + 1) * W);
        std::vector<float> scores, lat;
        gigachat4_attend_heads(a, shape, Q, latent, sel, p, 0, pc.r0, pc.n, qabs, O, scores, lat);
        return;
      }
      case GcPhase::kDeltaHeads: {
        const auto& d = std::get<Gigachat4DeltaNet>(m.layers[l].mixer);
        const Gigachat4DeltaRun run{dx, dz, db, da, {}, 1};
        gigachat4_deltanet_heads(h, d, m.states[l], run, pc.r0, pc.r0 + 1, dout);
        return;
      }
      case GcPhase::kFfnUp: {
        const GcJob &gj = st.jobs[pc.job], &uj = st.jobs[pc.job + 1];
        gc_rows(gj.rows, gj.q, gj.x, pc.r0, pc.n, gj.y + pc.r0);
        gc_rows(uj.rows, uj.q, uj.x, pc.r0, pc.n, uj.y + pc.r0);
        return;
      }
      case GcPhase::kFfnDown: {
        if (std::holds_alternative<Gigachat4Dense>(m.layers[l].ffn)) {
          const GcJob& j = st.jobs[0];
          gc_rows(j.rows, j.q, j.x, pc.r0, pc.n, ffn_out.data() + pc.r0);
          return;
        }
        // Every expert's rows, then each value's weighted sum in route
        // order from zero, and the shared expert's row added last.
        const std::size_t R = routes.size();
        float d[kStepRows * 9];
        std::vector<float> more;
        float* rows = d;
        if ((R + 1) * kStepRows > std::size(d)) {
          more.resize((R + 1) * kStepRows);
          rows = more.data();
        }
        for (std::size_t e = 0; e <= R; ++e) {
          const GcJob& j = st.jobs[e];
          gc_rows(j.rows, j.q, j.x, pc.r0, pc.n, rows + e * kStepRows);
        }
        for (std::size_t r = 0; r < pc.n; ++r) {
          float routed = 0.0f;
          for (std::size_t e = 0; e < R; ++e) {
            const float w = routes[e].weight * rows[e * kStepRows + r];
            routed = w + routed;
          }
          float y = 0.0f + routed;
          y += rows[R * kStepRows + r];
          ffn_out[pc.r0 + r] = y;
        }
        return;
      }
      default: {
        const GcJob& j = st.jobs[pc.job];
        gc_rows(j.rows, j.q, j.x, pc.r0, pc.n, j.y + pc.r0);
        return;
      }
    }
  };

  // The serial step after stage s, run by the member that finishes its
  // last item.
  const auto after = [&](std::size_t s) {
    GcStage& st = stages[s];
    const std::size_t l = st.layer;
    const Gigachat4Layer& L = m.layers[l];
    Gigachat4LayerState& state = m.states[l];
    GcStage* next = s + 1 < stages.size() ? &stages[s + 1] : nullptr;
    if (next != nullptr) {
      next->jobs.clear();
      next->pieces.clear();
    }
    switch (st.phase) {
      case GcPhase::kAttnIn: {
        const auto& a = std::get<Gigachat4Attention>(L.mixer);
        const float s_q = std::sqrt(static_cast<float>(E) / static_cast<float>(Rq));
        const float s_kv = std::sqrt(static_cast<float>(E) / static_cast<float>(Rkv));
        const std::vector<float> y = gigachat4_rms_norm(a.attn_q_a_norm, qa, eps);
        for (std::uint64_t i = 0; i < Rq; ++i) qlat[i] = y[i] * s_q;
        quantize_q8k_into(qlat, qlq);
        const std::size_t held = state.latent_cache.size();
        state.latent_cache.resize(held + W);
        gigachat4_latent_row(m.rope, a.attn_kv_a_norm, kv.data(), Rkv, P, eps, s_kv, p,
                             state.latent_cache.data() + held);
        selecting = a.indexer.has_value() && p >= h.indexer_top_k;
        if (a.indexer) {
          const std::size_t at = state.indexer_keys.size();
          state.indexer_keys.resize(at + Di);
          gigachat4_indexer_key_row(m.rope, *a.indexer, ixk.data(), std::span<float>(state.indexer_keys).subspan(at, Di),
                                    p);
        }
        Q.resize(a.attn_q_b.rows);
        next->jobs.push_back({rows_of(a.attn_q_b), qlq, qlat, Q.data()});
        if (selecting) {
          iq.resize(a.indexer->attn_q_b.rows);
          next->jobs.push_back({rows_of(a.indexer->attn_q_b), qlq, qlat, iq.data()});
        }
        job_pieces(next->pieces, next->jobs);
        return;
      }
      case GcPhase::kAttnQ: {
        const std::vector<float> cs = rope_yarn_cos_sin(m.rope, p);
        for (std::uint64_t hd = 0; hd < H; ++hd)
          apply_rope_yarn_cos_sin(m.rope, cs, std::span<float>(Q).subspan(hd * Dq, Dq), false);
        if (!selecting) return;
        for (std::uint64_t hd = 0; hd < Hi; ++hd) gigachat4_rope_split(m.rope, std::span<float>(iq).subspan(hd * Di, Di), p);
        const float c = 1.0f / std::sqrt(static_cast<float>(Hi * Di));
        iw.resize(Hi);
        for (std::uint64_t hd = 0; hd < Hi; ++hd) iw[hd] = ixw[hd] * c;
        pairs.assign(p + 1, ScoredPosition{});
        run_pieces(next->pieces, p + 1, kScoreKeys);
        return;
      }
      case GcPhase::kAttnScores: {
        sel.reset();
        if (selecting) {
          std::vector<std::uint32_t> kept = select_top_k(std::move(pairs), h.indexer_top_k);
          std::sort(kept.begin(), kept.end());
          sel = std::move(kept);
        }
        const std::uint64_t hg = gigachat4_per_head_group(1, H, pool_threads());
        run_pieces(next->pieces, H, hg);
        return;
      }
      case GcPhase::kAttnHeads: {
        const auto& a = std::get<Gigachat4Attention>(L.mixer);
        const std::size_t gated = std::min(O.size(), ag.size());
        scale_by_sigmoid(std::span<float>(O).first(gated), ag.data(), 1.0f);
        oq.resize((O.size() + 255) / 256);
        quantize_q8k_into(O, oq);
        next->jobs.push_back({rows_of(a.attn_output), oq, O, mixed.data()});
        job_pieces(next->pieces, next->jobs);
        return;
      }
      case GcPhase::kDeltaIn:
        run_pieces(next->pieces, Hd, 1);
        return;
      case GcPhase::kDeltaHeads: {
        const auto& d = std::get<Gigachat4DeltaNet>(L.mixer);
        gigachat4_deltanet_advance_window(h, state, dx, 1);
        dq.resize((dout.size() + 255) / 256);
        quantize_q8k_into(dout, dq);
        next->jobs.push_back({rows_of(d.ssm_out), dq, dout, mixed.data()});
        job_pieces(next->pieces, next->jobs);
        return;
      }
      case GcPhase::kAttnOut:
      case GcPhase::kDeltaOut:
        open_ffn(l, *next);
        return;
      case GcPhase::kFfnUp: {
        // Each expert's activation and its quantised copy for the down rows.
        const auto* dense = std::get_if<Gigachat4Dense>(&L.ffn);
        const std::size_t count = dense != nullptr ? 1 : routes.size() + 1;
        acts.resize(count * ffn_rows);
        actq.resize(count);
        for (std::size_t e = 0; e < count; ++e) {
          const bool shared = dense != nullptr || e == routes.size();
          const float c = clamp_at(shared ? h.swiglu_clamp_shexp : h.swiglu_clamp_exp, h, l);
          const std::span<float> av(acts.data() + e * ffn_rows, ffn_rows);
          swiglu_clamped_each(std::span<const float>(gates).subspan(e * ffn_rows, ffn_rows),
                              std::span<const float>(ups).subspan(e * ffn_rows, ffn_rows), c, av);
          actq[e].resize((ffn_rows + 255) / 256);
          quantize_q8k_into(av, actq[e]);
        }
        if (dense != nullptr) {
          next->jobs.push_back({rows_of(dense->ffn_down), actq[0], std::span<const float>(acts).first(ffn_rows),
                                ffn_out.data()});
        } else {
          const Gigachat4Moe& f = std::get<Gigachat4Moe>(L.ffn);
          for (std::size_t e = 0; e < count; ++e) {
            const Mat& dn = e < routes.size() ? slices[3 * e + 2] : f.ffn_down_shexp;
            next->jobs.push_back({rows_of(dn), actq[e], std::span<const float>(acts).subspan(e * ffn_rows, ffn_rows),
                                  ffn_out.data()});
          }
        }
        run_pieces(next->pieces, E, kStepRows);
        return;
      }
      case GcPhase::kFfnDown: {
        std::vector<float> y(E);
        gigachat4_rms_norm_into(L.post_ffw_norm, ffn_out, eps, y);
        for (std::uint64_t i = 0; i < E; ++i) hidden[i] += y[i];
        if (l + 1 < h.n_layers) open_mixer(l + 1);
        return;
      }
    }
  };

  if (h.n_layers == 0) return;
  open_mixer(0);
  phase_region(stages.size(), items, run_item, after);
}

}  // namespace torvex
