/*
 * Builds the model from a GGUF file and holds the numeric routines its layers share. Loading reads
 * the configuration, raises the VRAM margin, then takes the main layers in order, the optional
 * prediction block and the embedding and output matrices; the first failure is handed back through
 * TRY. Feed-forward widths are read off the gate tensors, the other widths come from the
 * configuration. The reset runs last because it fills the states of the loaded layers. The norm
 * and SwiGLU routines return no errors: a size they refuse is a broken invariant.
 */
#include "families/gigachat4/gigachat4.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/dot8.hpp"
#include "base/pool.hpp"
#include "family_ops/lanes.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/load.hpp"
#include "gguf/value.hpp"
#include "mat/context.hpp"
#include "mat/products.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

std::string blk(std::uint64_t i, std::string_view name) { return fmt::format("blk.{}.{}", i, name); }
std::string blk_w(std::uint64_t i, std::string_view stem) { return fmt::format("blk.{}.{}.weight", i, stem); }

Result<Mat> mat_of(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t rows) {
  return load_mat_shaped(file, name, cols, rows);
}

// An f32 list of n values, whatever the tensor's dimensions.
Result<std::vector<float>> vec_of(const GgufFile& file, const std::string& name, std::uint64_t n) {
  return load_vector_at_least(file, name, n);
}

// An f32 list of rows x cols values, rows one after another.
Result<std::vector<float>> table_of(const GgufFile& file, const std::string& name, std::uint64_t cols,
                                    std::uint64_t rows) {
  return load_vector_at_least(file, name, cols * rows);
}

// The gated norm `name` over n values: "{name}.weight", "{name}_gate_up.weight"
// and "{name}_gate_down.weight".
Result<Gigachat4Norm> load_norm(const GgufFile& file, const std::string& name, std::uint64_t n) {
  Gigachat4Norm norm;
  if (n == 0) return fail("norm {} has no weight values", name);
  norm.weight = TRY(vec_of(file, name + ".weight", n));
  norm.gate_up = TRY(load_f32_tensor(file, name + "_gate_up.weight"));
  const std::vector<float> down = TRY(load_f32_tensor(file, name + "_gate_down.weight"));
  // k is the number of gate rows. A gate-up tensor shorter than n gives 0: the outer loop then
  // does not run, so the inner loop is not entered with a step of 0, and the norm is left without
  // a gate.
  const std::size_t k = norm.gate_up.size() / n;
  // Stored as n rows of k values; kept as k rows of n.
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = j; i < down.size(); i += k) norm.gate_down.push_back(down[i]);
  return norm;
}

// Loads one attention layer, of the main stack or the prediction block. A head's query has Dq
// values, of which P are rotated and Dn = Dq - P are not: 192 with P = 64 leaves 128.
// gigachat4_read_hparams has made sure that Dn is positive.
Result<Gigachat4Attention> load_attention(const GgufFile& file, const Gigachat4Hparams& h, std::uint64_t i) {
  const auto name = [&](std::string_view stem) { return blk(i, stem); };
  const std::uint64_t E = h.n_embd, H = h.n_head, Rq = h.q_lora_rank, Rkv = h.kv_lora_rank, P = h.n_rot;
  const std::uint64_t Dq = h.key_length_mla, Dv = h.value_length_mla, Dn = Dq - P;
  Gigachat4Attention a;
  // Per head this is Rkv rows of Dn columns, so a product with it takes the unrotated query part
  // to the latent width.
  TRY(check_tensor_shape(file, name("attn_k_b.weight"), Dn, H * Rkv));
  const Mat k_b = TRY(load_mat_split(file, name("attn_k_b.weight"), H));
  TRY(check_tensor_shape(file, name("attn_v_b.weight"), Rkv, H * Dv));
  const Mat v_b = TRY(load_mat_split(file, name("attn_v_b.weight"), H));
  for (std::uint64_t hd = 0; hd < H; ++hd) {
    a.attn_k_b.push_back(mat_block(k_b, hd, H));
    a.attn_v_b.push_back(mat_block(v_b, hd, H));
  }
  // All heads or none: the first view without a lane form empties the list, so v_b_lanes is either
  // empty or has one entry per head.
  for (const Mat& v : a.attn_v_b) {
    std::optional<Q8Lanes> lanes = q8_lanes_of(v);
    if (!lanes) {
      a.v_b_lanes.clear();
      break;
    }
    a.v_b_lanes.push_back(std::move(*lanes));
  }
  a.attn_gate = TRY(mat_of(file, name("attn_gate.weight"), E, H * Dv));
  a.attn_q_a = TRY(mat_of(file, name("attn_q_a.weight"), E, Rq));
  a.attn_q_a_norm = TRY(load_norm(file, name("attn_q_a_norm"), Rq));
  a.attn_q_b = TRY(mat_of(file, name("attn_q_b.weight"), Rq, H * Dq));
  a.attn_kv_a_mqa = TRY(mat_of(file, name("attn_kv_a_mqa.weight"), E, Rkv + P));
  a.attn_kv_a_norm = TRY(load_norm(file, name("attn_kv_a_norm"), Rkv));
  a.attn_output = TRY(mat_of(file, name("attn_output.weight"), H * Dv, E));
  // The tensor's presence decides whether this layer has an indexer. The three sizes are tested
  // here because gigachat4_read_hparams accepts 0 for models without one.
  if (file.tensors.contains(name("indexer.attn_q_b.weight"))) {
    const std::uint64_t Hi = h.indexer_n_head, Di = h.indexer_head_dim;
    if (Hi == 0)
      return fail(gigachat4_key_refusal("attention.indexer.head_count", "is 0 but the layers carry an indexer"));
    if (Di == 0)
      return fail(gigachat4_key_refusal("attention.indexer.key_length", "is 0 but the layers carry an indexer"));
    if (h.indexer_top_k == 0)
      return fail(gigachat4_key_refusal("attention.indexer.top_k", "is 0; the indexer must keep at least one position"));
    Gigachat4Indexer x;
    x.attn_q_b = TRY(mat_of(file, name("indexer.attn_q_b.weight"), Rq, Hi * Di));
    x.attn_k = TRY(mat_of(file, name("indexer.attn_k.weight"), E, Di));
    x.k_norm = TRY(vec_of(file, name("indexer.k_norm.weight"), Di));
    x.proj = TRY(mat_of(file, name("indexer.proj.weight"), E, Hi));
    a.indexer = std::move(x);
  }
  return a;
}

Result<Gigachat4DeltaNet> load_deltanet(const GgufFile& file, const Gigachat4Hparams& h, std::uint64_t i) {
  const std::uint64_t E = h.n_embd, K = h.ssm_conv_kernel, H = h.ssm_time_step_rank, I = h.ssm_inner_size;
  const std::uint64_t C = I + 2 * h.ssm_group_count * h.ssm_state_size, dv = I / H;
  Gigachat4DeltaNet d;
  d.attn_qkv = TRY(mat_of(file, blk_w(i, "attn_qkv"), E, C));
  d.attn_gate = TRY(mat_of(file, blk_w(i, "attn_gate"), E, I));
  d.ssm_alpha = TRY(mat_of(file, blk_w(i, "ssm_alpha"), E, H));
  d.ssm_beta = TRY(mat_of(file, blk_w(i, "ssm_beta"), E, H));
  d.ssm_a = TRY(vec_of(file, blk(i, "ssm_a"), H));
  d.ssm_dt_bias = TRY(vec_of(file, blk(i, "ssm_dt.bias"), H));
  d.ssm_conv1d = TRY(table_of(file, blk(i, "ssm_conv1d.weight"), K, C));
  // One weight per value component, shared by every head; a file may also
  // store a copy per head (I values), of which every head reads the first.
  const std::string norm = blk(i, "ssm_norm.weight");
  // With dv = 4 and I = 16, a tensor of 4 or 16 values passes and one of 8 is refused. An absent
  // tensor skips the test and is left to load_f32_tensor below.
  if (const auto it = file.tensors.find(norm); it != file.tensors.end()) {
    std::uint64_t total = 1;
    for (std::uint64_t x : it->second.dims) total *= x;
    if (total != dv && total != I)
      return fail("tensor {} has {} values, expected {} (one per value component) or {}", norm, total, dv, I);
  }
  d.ssm_norm = TRY(load_f32_tensor(file, norm));
  d.ssm_out = TRY(mat_of(file, blk_w(i, "ssm_out"), I, E));
  return d;
}

// The feed-forward width F is in no configuration key read here, so it comes from the gate's row
// count, and the up and down matrices must then agree with it.
Result<Gigachat4Ffn> load_ffn(const GgufFile& file, const Gigachat4Hparams& h, std::uint64_t i, bool dense) {
  const auto name = [&](std::string_view stem) { return blk(i, stem); };
  const std::uint64_t E = h.n_embd, X = h.n_expert;
  if (dense) {
    Gigachat4Dense f;
    const std::uint64_t F = TRY(tensor_rows_per_part(file, name("ffn_gate.weight"), E, 1));
    f.ffn_gate = TRY(mat_of(file, name("ffn_gate.weight"), E, F));
    f.ffn_up = TRY(mat_of(file, name("ffn_up.weight"), E, F));
    f.ffn_down = TRY(mat_of(file, name("ffn_down.weight"), F, E));
    return Gigachat4Ffn(std::move(f));
  }
  Gigachat4Moe f;
  f.ffn_gate_inp = TRY(mat_of(file, name("ffn_gate_inp.weight"), E, X));
  f.exp_probs_b = TRY(vec_of(file, name("exp_probs_b.bias"), X));
  // The experts' matrices are stacked in one tensor: 64 experts with 65536 gate rows give F =
  // 1024. The down tensor stacks E rows per expert, not F.
  const std::uint64_t F = TRY(tensor_rows_per_part(file, name("ffn_gate_exps.weight"), E, X));
  f.ffn_gate_exps = TRY(mat_of(file, name("ffn_gate_exps.weight"), E, F * X));
  f.ffn_up_exps = TRY(mat_of(file, name("ffn_up_exps.weight"), E, F * X));
  f.ffn_down_exps = TRY(mat_of(file, name("ffn_down_exps.weight"), F, E * X));
  const std::uint64_t Fs = TRY(tensor_rows_per_part(file, name("ffn_gate_shexp.weight"), E, 1));
  f.ffn_gate_shexp = TRY(mat_of(file, name("ffn_gate_shexp.weight"), E, Fs));
  f.ffn_up_shexp = TRY(mat_of(file, name("ffn_up_shexp.weight"), E, Fs));
  f.ffn_down_shexp = TRY(mat_of(file, name("ffn_down_shexp.weight"), Fs, E));
  return Gigachat4Ffn(std::move(f));
}

// For the prediction block i is n_layers, where h.recurrent need not have an entry; testing
// mtp_block first avoids the lookup and picks attention.
Result<Gigachat4Layer> load_layer(const GgufFile& file, const Gigachat4Hparams& h, std::uint64_t i, bool mtp_block) {
  // The prediction block's layer tensors are named as a main layer's, under
  // its index; only its head's own tensors are "blk.{n}.nextn.{stem}".
  const bool recurrent = !mtp_block && h.recurrent[i];
  Gigachat4Layer L;
  if (recurrent)
    L.mixer = TRY(load_deltanet(file, h, i));
  else
    L.mixer = TRY(load_attention(file, h, i));
  L.ffn = TRY(load_ffn(file, h, i, mtp_block || i < h.n_leading_dense));
  const auto norm = [&](std::string_view stem) { return load_norm(file, blk(i, stem), h.n_embd); };
  L.attn_norm = TRY(norm("attn_norm"));
  L.post_attention_norm = TRY(norm("post_attention_norm"));
  L.ffn_norm = TRY(norm("ffn_norm"));
  L.post_ffw_norm = TRY(norm("post_ffw_norm"));
  return L;
}

Result<Gigachat4MtpHead> load_mtp_head(const GgufFile& file, const Gigachat4Hparams& h) {
  const auto name = [&](std::string_view stem) { return fmt::format("blk.{}.nextn.{}", h.n_layers, stem); };
  const std::uint64_t E = h.n_embd;
  Gigachat4MtpHead m;
  m.eh_proj = TRY(mat_of(file, name("eh_proj.weight"), 2 * E, E));
  m.enorm = TRY(load_norm(file, name("enorm"), E));
  m.hnorm = TRY(load_norm(file, name("hnorm"), E));
  m.shared_head_norm = TRY(load_norm(file, name("shared_head_norm"), E));
  TRY(check_tensor_shape(file, name("embed_tokens.weight"), E, h.n_vocab));
  m.embed_tokens = TRY(plain_mat_from_tensor(file, name("embed_tokens.weight")));
  m.shared_head_head = TRY(mat_of(file, name("shared_head_head.weight"), E, h.n_vocab));
  return m;
}

}  // namespace

Result<Gigachat4Model> gigachat4_load_model(const GgufFile& file, const Gigachat4LoadOptions& options) {
  Gigachat4Model m;
  static constexpr SwitchDefault kFraction[] = {{"TORVEX_DS_GPU_FRACTION", "0.8,0.95"}};
  m.gpu_fraction_default = RunSwitchDefaults(kFraction);
  m.hparams = TRY(gigachat4_read_hparams(file));
  const Gigachat4Hparams& h = m.hparams;
  const std::uint64_t margin = std::max(gigachat4_cache_margin(h), max_vram_margin());
  set_vram_margins(std::span(&margin, 1));

  m.switches = read_family_switches("TORVEX_DS");
  m.trace = m.switches.trace;
  // Unmet conditions are no error: the model loads without m.mtp, and code that drafts has to test
  // for it.
  const bool mtp = options.mtp && !m.trace && !m.switches.dump &&
                   file.tensors.contains(fmt::format("blk.{}.nextn.eh_proj.weight", h.n_layers));
  for (std::uint64_t i = 0; i < h.n_layers; ++i) m.layers.push_back(TRY(load_layer(file, h, i, false)));
  if (mtp) {
    m.layers.push_back(TRY(load_layer(file, h, h.n_layers, true)));
    m.mtp = TRY(load_mtp_head(file, h));
  }
  TRY(check_tensor_shape(file, "token_embd.weight", h.n_embd, h.n_vocab));
  m.token_embd = TRY(plain_mat_from_tensor(file, "token_embd.weight"));
  m.output_norm = TRY(load_norm(file, "output_norm", h.n_embd));
  m.output = TRY(mat_of(file, "output.weight", h.n_embd, h.n_vocab));
  m.rope = gigachat4_rope(h);
  // One state per loaded layer, the prediction block's included; the reset below depends on this
  // size, on hparams and on m.mtp.
  m.states.assign(m.layers.size(), Gigachat4LayerState{});
  m.cpu_share.assign(m.layers.size() + 1, 0.5f);
  gigachat4_reset_state(m);
  return m;
}

void gigachat4_reset_state(Gigachat4Model& m) {
  const Gigachat4Hparams& h = m.hparams;
  // Replacing the whole record empties the caches and clears on_device together. Attention layers
  // and the prediction block, whose index is n_layers, keep this empty record; recurrent layers
  // get zeroed buffers of a fixed size below.
  for (Gigachat4LayerState& s : m.states) s = Gigachat4LayerState{};
  const std::uint64_t C = h.ssm_inner_size + 2 * h.ssm_group_count * h.ssm_state_size;
  for (std::uint64_t l = 0; l < h.n_layers && l < m.states.size(); ++l) {
    if (!h.recurrent[l]) continue;
    m.states[l].conv_window.assign((h.ssm_conv_kernel - 1) * C, 0.0f);
    m.states[l].ssm_state.assign(h.ssm_state_size * h.ssm_inner_size, 0.0f);
  }
  if (m.mtp) {
    m.mtp->hidden_history.assign(1, std::vector<float>(h.n_embd, 0.0f));
    m.mtp->base_pos = 0;
  }
  m.tokens.clear();
}

std::vector<float> gigachat4_rms_norm(const Gigachat4Norm& norm, std::span<const float> x, float eps) {
  std::vector<float> y(x.size());
  gigachat4_rms_norm_into(norm, x, eps, y);
  return y;
}

// Computes y = x * weight / sqrt(eps + mean of x squared), then, where the norm has gate rows,
// scales y by a gate computed from y itself. x and y may be the same span, since x[i] is read for
// the last time as y[i] is written.
void gigachat4_rms_norm_into(const Gigachat4Norm& norm, std::span<const float> x, float eps, std::span<float> y) {
  const std::size_t n = x.size();
  if (n == 0) invariant_broken("gated norm of an empty vector");
  if (y.size() != n) invariant_broken(fmt::format("gated norm of {} values into {}", n, y.size()));
  float s = 0.0f;
  for (float v : x) s += v * v;
  // For x = (3, 4) and a negligible eps the mean square is 12.5 and r about 0.283, so y starts as
  // (0.85, 1.13). With all zeros, a positive eps keeps the root above 0.
  const float r = 1.0f / std::sqrt(eps + s / static_cast<float>(n));
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * r;
  for (std::size_t i = 0; i < std::min(n, norm.weight.size()); ++i) y[i] *= norm.weight[i];
  const std::size_t rows = norm.gate_up.size() / n;
  const std::size_t m = std::min(norm.gate_down.size() / n, rows);
  if (m == 0) return;
  // The gate sums read y alone: eight rows a vector, each lane one row's
  // sum in order (a short last group repeats its first row in the spare
  // lanes); then the down rows in row order.
  std::vector<float> d(m);
  for (std::size_t j0 = 0; j0 < m; j0 += 8) {
    const float* rows[8];
    for (std::size_t t = 0; t < 8; ++t) rows[t] = norm.gate_up.data() + (j0 + t < m ? j0 + t : j0) * n;
    float sums[8];
    dot8_sequential(rows, y.data(), n, sums);
    for (std::size_t t = 0; t < 8 && j0 + t < m; ++t) d[j0 + t] = sums[t];
  }
  std::vector<float> g(n, 0.0f);
  for (std::size_t j = 0; j < m; ++j) {
    // This is d times its sigmoid: 0 stays 0, 2 becomes about 1.76 and large negative values fade
    // to 0.
    const float a = d[j] / (1.0f + std::exp(-d[j]));
    const float* down = norm.gate_down.data() + j * n;
    for (std::size_t i = 0; i < n; ++i) g[i] += a * down[i];
  }
  // The factor 2 makes a zero gate sum neutral, as 2 * sigmoid(0) = 1.
  scale_by_sigmoid(y, g.data(), 2.0f);
}

void gigachat4_dump_tensor(const Gigachat4Model& m, std::string_view name, std::int64_t layer,
                           std::span<const float> values) {
  family_dump_tensor(m.switches.dump, m.trace, name, layer, values);
}

std::vector<std::vector<float>> gigachat4_project_multi(std::span<const Mat> mats, std::span<const float> rows,
                                                        std::uint64_t n) {
  std::vector<std::vector<float>> out;
  out.reserve(mats.size());
  if (n == 1) {
    // The outputs come back end to end: matrices of 3 and 5 rows give 8 values, cut into 0..2 and
    // 3..7. The matrices must share one input width, as all read the same row.
    const std::vector<float> all = mat_vec_multi(mats, rows, 0);
    std::size_t at = 0;
    for (const Mat& m : mats) {
      out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + m.rows));
      at += m.rows;
    }
    return out;
  }
  for (const Mat& m : mats) {
    std::vector<std::span<const float>> views;
    views.reserve(n);
    for (std::uint64_t t = 0; t < n; ++t) views.push_back(rows.subspan(t * m.cols, m.cols));
    out.push_back(mat_mul_rows(m, views));
  }
  return out;
}

std::vector<float> gigachat4_swiglu_ffn(const Mat& gate, const Mat& up, const Mat& down, std::span<const float> rows,
                                        std::uint64_t n, float c) {
  // gate.rows is the step of the loop that regroups the activations below; with a step of 0 that
  // loop would never end.
  if (gate.rows == 0) invariant_broken("SwiGLU with a gate of no rows");
  std::vector<std::span<const float>> views;
  for (std::uint64_t t = 0; t < n; ++t) views.push_back(rows.subspan(t * gate.cols, gate.cols));
  const std::vector<float> G = mat_mul_rows(gate, views), U = mat_mul_rows(up, views);
  std::vector<float> a(std::min(G.size(), U.size()));
  parallel_for(a.size(), 4096, [&](std::size_t b, std::size_t e) {
    swiglu_clamped_each(std::span(G).subspan(b, e - b), std::span(U).subspan(b, e - b), c,
                        std::span(a).subspan(b, e - b));
  });
  std::vector<std::span<const float>> act;
  // Back to one view per row: 2 input rows with a gate of 4 rows give 8 values and views at 0 and
  // 4. The view width must equal down.cols, which load_ffn ensures by checking both against F.
  for (std::size_t t = 0; t + gate.rows <= a.size(); t += gate.rows) act.push_back(std::span<const float>(a).subspan(t, gate.rows));
  return mat_mul_rows(down, act);
}

}  // namespace torvex
