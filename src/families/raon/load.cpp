/*
 * Builds a RaonModel from a GGUF file: the weights of each layer, zeroed recurrent states and two
 * small mixing tables computed here. raon_load_model reads the settings first, because the
 * expected tensor shapes derive from them, then gives each block RDA or MLA attention and a dense
 * or expert feed-forward network. The helpers compare a tensor's shape or value count with the
 * settings before loading it, so a mismatch comes back as an error naming the tensor.
 * raon_reset_state later clears what a run has accumulated and leaves the weights alone.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/run_env.hpp"
#include "families/raon/raon.hpp"
#include "family_ops/load.hpp"
#include "quant/quant_type.hpp"

namespace torvex {
namespace {

std::string blk(std::uint64_t i, std::string_view stem) { return fmt::format("blk.{}.{}.weight", i, stem); }

// A matrix of the given shape (cols = its row length).
Result<Mat> mat(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t rows) {
  TRY(check_tensor_shape(file, name, cols, rows));
  return load_mat(file, name);
}

Result<Mat> host_mat(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t rows) {
  TRY(check_tensor_shape(file, name, cols, rows));
  return load_mat_host(file, name);
}

const TensorInfo* tensor(const GgufFile& file, const std::string& name) {
  const auto it = file.tensors.find(name);
  return it == file.tensors.end() ? nullptr : &it->second;
}

// The first dimension is the row length, so the row count is the product of the rest: dims 64, 8,
// 3 give 24 rows. Empty dims give 1, which is why mat_min_rows sets the column count to 0 in that
// case.
std::uint64_t rows_of(const TensorInfo& t) {
  std::uint64_t r = 1;
  for (std::size_t i = 1; i < t.dims.size(); ++i) r *= t.dims[i];
  return r;
}

// The empty product would be 1, so a tensor without dimensions is reported as 0 values to make vec
// refuse it.
std::uint64_t count_of(const TensorInfo& t) {
  std::uint64_t r = 1;
  for (std::uint64_t d : t.dims) r *= d;
  return t.dims.empty() ? 0 : r;
}

// A matrix of `cols` columns and at least `min_rows` rows (and a whole
// multiple of `multiple` rows).
Result<Mat> mat_min_rows(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t min_rows,
                         bool host) {
  const TensorInfo* t = tensor(file, name);
  if (t == nullptr) return fail("missing tensor {}", name);
  const std::uint64_t c = t->dims.empty() ? 0 : t->dims.front(), r = rows_of(*t);
  if (c != cols || r < min_rows)
    return fail("tensor {} has shape [{}], expected [{}, at least {} rows]", name, fmt::join(t->dims, ", "), cols,
                min_rows);
  return host ? load_mat_host(file, name) : load_mat(file, name);
}

// A vector of exactly n values (n at least `n`, when `at_least`).
Result<std::vector<float>> vec(const GgufFile& file, const std::string& name, std::uint64_t n, bool at_least = false) {
  const TensorInfo* t = tensor(file, name);
  if (t == nullptr) return fail("missing tensor {}", name);
  const std::uint64_t c = count_of(*t);
  if (at_least ? c < n : c != n)
    return fail("tensor {} has shape [{}], expected {}{} values", name, fmt::join(t->dims, ", "),
                at_least ? "at least " : "", n);
  return load_f32_tensor(file, name);
}

Result<RaonHcSite> load_site(const GgufFile& file, std::uint64_t i, std::string_view which, const RaonHparams& h) {
  // With N = 4, M is 8 + 9 = 17: fn_weight then has 17 rows of 4 * n_embd columns, and base has
  // one value for each of those rows.
  const std::uint64_t N = h.hc_n, M = 2 * N + (N - 1) * (N - 1);
  const std::string prefix = fmt::format("blk.{}.{}", i, which);
  RaonHcSite s;
  s.fn_weight = TRY(host_mat(file, prefix + "_fn.weight", N * h.n_embd, M));
  s.base = TRY(vec(file, prefix + "_base.weight", M));
  s.scale = TRY(vec(file, prefix + "_scale.weight", 4, true));
  // Lanes are built only for a matrix without a handle, and only over whole groups of eight rows.
  // With 17 rows the lanes cover 16, and the last row is reachable only through fn_weight. N = 2
  // gives 5 rows and so no lanes.
  if (!s.fn_weight.handle && s.fn_weight.rows >= 8) {
    Mat part = s.fn_weight;
    part.rows = s.fn_weight.rows / 8 * 8;
    // The byte length has to shrink along with the row count, or the copy would describe more data
    // than its rows hold.
    part.len = part.rows * row_bytes(part.quant, part.cols);
    s.lanes = q8_lanes_of(part);
  }
  return s;
}

Result<RdaAttention> load_rda(const GgufFile& file, std::uint64_t i, const RaonHparams& h) {
  const std::uint64_t E = h.n_embd, H = h.n_head, D = h.kda_head_dim, W = H * D;
  RdaAttention a;
  a.attn_q = TRY(mat(file, blk(i, "attn_q"), E, W));
  a.attn_k = TRY(mat(file, blk(i, "attn_k"), E, W));
  a.attn_v = TRY(mat(file, blk(i, "attn_v"), E, W));
  a.conv_q = TRY(vec(file, blk(i, "ssm_conv1d_q"), 4 * W));
  a.conv_k = TRY(vec(file, blk(i, "ssm_conv1d_k"), 4 * W));
  a.conv_v = TRY(vec(file, blk(i, "ssm_conv1d_v"), 4 * W));
  // The inner width of the ssm_f_a and ssm_f_b pair comes from the file: whatever row count
  // ssm_f_a has becomes the column count demanded of ssm_f_b. The first must therefore be loaded
  // before the second.
  a.ssm_f_a = TRY(mat_min_rows(file, blk(i, "ssm_f_a"), E, 1, true));
  a.ssm_f_b = TRY(host_mat(file, blk(i, "ssm_f_b"), a.ssm_f_a.rows, W));
  a.ssm_beta = TRY(host_mat(file, blk(i, "ssm_beta"), E, H));
  a.ssm_rda = TRY(host_mat(file, blk(i, "ssm_rda"), E, H));
  // This name and the bias below don't end in ".weight", so blk can't build them.
  a.ssm_a = TRY(vec(file, fmt::format("blk.{}.ssm_a", i), H));
  a.dt_bias = TRY(vec(file, fmt::format("blk.{}.ssm_dt.bias", i), W));
  a.ssm_g = TRY(mat_min_rows(file, blk(i, "ssm_g"), E, W, false));
  a.ssm_norm = TRY(vec(file, blk(i, "ssm_norm"), D));
  a.attn_output = TRY(mat(file, blk(i, "attn_output"), W, E));
  return a;
}

// Loads one tensor that stacks the rows of H heads and returns a block per head, in head order.
// The shape check makes the row count an exact multiple of H, so all heads get head_rows rows.
Result<std::vector<Mat>> split_heads(const GgufFile& file, const std::string& name, std::uint64_t cols,
                                     std::uint64_t head_rows, std::uint64_t H) {
  TRY(check_tensor_shape(file, name, cols, H * head_rows));
  const Mat whole = TRY(load_mat_split(file, name, H));
  std::vector<Mat> heads;
  for (std::uint64_t h = 0; h < H; ++h) heads.push_back(mat_block(whole, h, H));
  return heads;
}

Result<MlaAttention> load_mla(const GgufFile& file, std::uint64_t i, const RaonHparams& h) {
  const std::uint64_t E = h.n_embd, H = h.n_head, Q = h.q_lora_rank, L = h.kv_lora_rank, R = h.n_rot,
                      K = h.mla_key_len, V = h.mla_value_len;
  MlaAttention a;
  // The n_rot rotary dimensions are not part of this tensor: a key length of 192 with 64 rotary
  // dimensions leaves 128 columns. The two tensors are laid out in opposite directions, since L is
  // the row count per head here and the column count in attn_v_b.
  a.k_b_heads = TRY(split_heads(file, blk(i, "attn_k_b"), K - R, L, H));
  a.v_b_heads = TRY(split_heads(file, blk(i, "attn_v_b"), L, V, H));
  // A head with a handle still gets an empty entry, so that lanes and heads share the same index.
  for (const Mat& w : a.v_b_heads) a.v_b_lanes.push_back(w.handle ? std::nullopt : q8_lanes_of(w));
  a.attn_q_a = TRY(mat(file, blk(i, "attn_q_a"), E, Q));
  a.q_a_norm = TRY(vec(file, blk(i, "attn_q_a_norm"), Q));
  a.attn_q_b = TRY(mat(file, blk(i, "attn_q_b"), Q, H * K));
  // The output is L compressed values plus R rotary ones, while the norm that follows has only L
  // values.
  a.attn_kv_a_mqa = TRY(mat(file, blk(i, "attn_kv_a_mqa"), E, L + R));
  a.kv_a_norm = TRY(vec(file, blk(i, "attn_kv_a_norm"), L));
  a.attn_gate = TRY(mat(file, blk(i, "attn_gate"), E, H * V));
  a.attn_output = TRY(mat(file, blk(i, "attn_output"), H * V, E));
  return a;
}

Result<RaonFfn> load_ffn(const GgufFile& file, std::uint64_t i, const RaonHparams& h) {
  const std::uint64_t E = h.n_embd;
  if (i < h.n_dense) {
    // A zero width is refused here and not while reading the settings, so a model without dense
    // blocks may leave it at 0. The expert width below is treated the same way.
    if (h.n_ff == 0) return fail("raon1.feed_forward_length is 0 but block {} has a dense feed-forward network", i);
    RaonDenseFfn d;
    d.ffn_gate = TRY(mat(file, blk(i, "ffn_gate"), E, h.n_ff));
    d.ffn_up = TRY(mat(file, blk(i, "ffn_up"), E, h.n_ff));
    d.ffn_down = TRY(mat(file, blk(i, "ffn_down"), h.n_ff, E));
    return d;
  }
  const std::uint64_t X = h.n_expert, F = h.n_ff_exp;
  if (F == 0) return fail("raon1.expert_feed_forward_length is 0 but block {} has experts", i);
  RaonMoeFfn m;
  // The shared expert count only decides whether these tensors are loaded. Their width is the row
  // count of the gate tensor, and the up and down tensors must agree with it.
  if (h.n_expert_shared != 0) {
    RaonSharedExpert s;
    s.ffn_gate_shexp = TRY(mat_min_rows(file, blk(i, "ffn_gate_shexp"), E, 1, false));
    const std::uint64_t S = s.ffn_gate_shexp.rows;
    s.ffn_up_shexp = TRY(mat(file, blk(i, "ffn_up_shexp"), E, S));
    s.ffn_down_shexp = TRY(mat(file, blk(i, "ffn_down_shexp"), S, E));
    m.shared = std::move(s);
  }
  // Only layers listed in the effort table need a steering vector; for those, a missing tensor is
  // an error.
  if (h.effort_layers[i]) m.effort_steer = TRY(vec(file, blk(i, "ffn_effort_steer"), E));
  m.ffn_gate_inp = TRY(host_mat(file, blk(i, "ffn_gate_inp"), E, X));
  m.exp_probs_b = TRY(vec(file, fmt::format("blk.{}.exp_probs_b.bias", i), X));
  // The expert tensors must have the configured expert width.
  m.ffn_gate_exps = TRY(mat(file, blk(i, "ffn_gate_exps"), E, X * F));
  // The experts are stacked by rows: 64 experts of width 1024 make 65536 rows of n_embd columns.
  // The down tensor instead has 64 * n_embd rows of 1024 columns.
  m.ffn_up_exps = TRY(mat(file, blk(i, "ffn_up_exps"), E, X * F));
  m.ffn_down_exps = TRY(mat(file, blk(i, "ffn_down_exps"), F, X * E));
  return m;
}

// The convolutions keep the previous ssm_conv - 1 steps, which is 3, and the recurrent part is one
// square matrix per head. With 8 heads of size 64, each convolution buffer has 3 * 512 = 1536
// floats and the recurrent one 8 * 64 * 64 = 32768.
RdaState zero_state(const RaonHparams& h) {
  const std::uint64_t W = h.n_head * h.kda_head_dim;
  RdaState s;
  s.conv_q.assign((h.ssm_conv - 1) * W, 0.0f);
  s.conv_k.assign((h.ssm_conv - 1) * W, 0.0f);
  s.conv_v.assign((h.ssm_conv - 1) * W, 0.0f);
  s.recurrent.assign(h.n_head * h.kda_head_dim * h.kda_head_dim, 0.0f);
  return s;
}

}  // namespace

// Returns n rows by n - 1 columns, row by row. Column j - 1 has c in its first j rows, -j * c in
// row j and zeros below, so it sums to 0. Its squared length is j * (j + 1) * c * c = 1, and the
// columns are orthogonal to each other. For n = 3 they are about (0.707, -0.707, 0) and (0.408,
// 0.408, -0.816).
std::vector<float> raon_hc_basis(std::uint64_t n) {
  std::vector<float> r(n * (n - 1), 0.0f);
  for (std::uint64_t j = 1; j < n; ++j) {
    const float c = 1.0f / std::sqrt(static_cast<float>(j * (j + 1)));
    for (std::uint64_t i = 0; i < j; ++i) r[i * (n - 1) + (j - 1)] = c;
    r[j * (n - 1) + (j - 1)] = -static_cast<float>(j) * c;
  }
  return r;
}

// Half identity, half plain average, so each row and column sums to 1. For n = 4 the diagonal is
// 0.625 and the other entries are 0.125.
std::vector<float> raon_hc_base_mix(std::uint64_t n) {
  std::vector<float> v(n * n, 0.5f / static_cast<float>(n));
  for (std::uint64_t i = 0; i < n; ++i) v[i * n + i] += 0.5f;
  return v;
}

Result<RaonModel> raon_load_model(const GgufFile& file) {
  RaonModel m;
  m.hparams = TRY(raon_read_hparams(file));
  const RaonHparams& h = m.hparams;
  const std::uint64_t E = h.n_embd;
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    RaonLayer layer;
    if (h.is_rda[i]) {
      layer.attn = TRY(load_rda(file, i, h));
    } else {
      layer.attn = TRY(load_mla(file, i, h));
    }
    layer.ffn = TRY(load_ffn(file, i, h));
    layer.hc_attn = TRY(load_site(file, i, "hc_attn", h));
    layer.hc_ffn = TRY(load_site(file, i, "hc_ffn", h));
    layer.attn_norm = TRY(vec(file, blk(i, "attn_norm"), E));
    layer.ffn_norm = TRY(vec(file, blk(i, "ffn_norm"), E));
    m.layers.push_back(std::move(layer));
  }
  // MLA layers get an empty entry, so the states can be indexed by layer number.
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    if (h.is_rda[i]) {
      m.rda_states.emplace_back(zero_state(h));
    } else {
      m.rda_states.emplace_back(std::nullopt);
    }
  }
  // This is the value raon_effort_alpha gives when thinking is on and no effort is named.
  m.effort_alpha = (!h.effort_alphas.empty() && h.effort_default) ? h.effort_alphas[*h.effort_default] : 0.0f;
  m.hc_basis = raon_hc_basis(h.hc_n);
  m.hc_base_mix = raon_hc_base_mix(h.hc_n);

  const TensorInfo* te = tensor(file, "token_embd.weight");
  if (te == nullptr) return fail("missing tensor token_embd.weight");
  TRY(check_tensor_shape(file, "token_embd.weight", E, h.n_vocab));
  m.token_embd = TRY(plain_mat_from_tensor(file, "token_embd.weight"));
  m.output_norm = TRY(vec(file, "output_norm.weight", E));
  // The output matrix must be in the file; the token embedding is not used in its place.
  m.output = TRY(mat(file, "output.weight", E, h.n_vocab));
  m.mla_cache.assign(h.n_layer, {});
  m.trace = run_switch("TORVEX_DS_TRACE").has_value();
  return m;
}

// The buffers are zeroed in place and keep the sizes zero_state gave them, while the caches and
// token lists are emptied. They have to be cleared together, or the remaining state would belong
// to tokens no longer listed. effort_alpha is not reset and keeps its last value.
void raon_reset_state(RaonModel& m) {
  for (auto& s : m.rda_states) {
    if (!s) continue;
    std::fill(s->conv_q.begin(), s->conv_q.end(), 0.0f);
    std::fill(s->conv_k.begin(), s->conv_k.end(), 0.0f);
    std::fill(s->conv_v.begin(), s->conv_v.end(), 0.0f);
    std::fill(s->recurrent.begin(), s->recurrent.end(), 0.0f);
  }
  for (auto& c : m.mla_cache) c.clear();
  m.tokens.clear();
  m.captured.clear();
}

}  // namespace torvex
