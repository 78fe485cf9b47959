/*
 * Builds an Inkling2Model from a GGUF file and provides the small operations around it: session
 * reset, the order of layer runs and token embedding. Loading reads the hyperparameters first,
 * then checks tensors against them as it goes through the layers, the looped core and the
 * embedding and output tensors. Some tensors are rearranged on the way into the layouts the
 * numeric kernels index. The kernels report no errors, so a shape mismatch has to be caught here,
 * where it ends the load with a message.
 */
#include "families/inkling2/inkling2.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/half.hpp"
#include "base/run_env.hpp"
#include "families/inkling2/device.hpp"
#include "family_ops/load.hpp"
#include "quant/dequant.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

// Lookup helpers that hold references only, so the file and the hyperparameters must outlive the
// loader. Failures travel up through TRY with the tensor's name in the message.
struct Loader {
  const GgufFile& file;
  const Inkling2Hparams& hp;

  static std::string blk(std::uint64_t i, std::string_view name) { return fmt::format("blk.{}.{}", i, name); }

  Result<std::vector<float>> f32(const std::string& name) const {
    if (!file.tensors.contains(name)) return fail("missing tensor {}", name);
    const auto it = file.tensors.find(name);
    // An empty tensor is refused here, so callers never have to deal with a tensor whose first
    // dimension is zero.
    if (it->second.dims.empty() || it->second.dims[0] == 0) return fail("tensor {} has no rows", name);
    return load_f32_tensor(file, name);
  }
  // At least n values.
  Result<std::vector<float>> f32_min(const std::string& name, std::uint64_t n) const {
    std::vector<float> v = TRY(f32(name));
    TRY(expect_vector_length(v, name, n));
    return v;
  }
  // Exactly n values.
  Result<std::vector<float>> f32_exact(const std::string& name, std::uint64_t n) const {
    std::vector<float> v = TRY(f32(name));
    // Longer data is refused as well, unlike in f32_min, where extra values are accepted.
    if (v.size() != n) return fail("tensor {}: {} values, the configuration needs {}", name, v.size(), n);
    return v;
  }
  Result<Mat> mat(const std::string& name, std::uint64_t cols, std::uint64_t rows) const {
    return load_mat_shaped(file, name, cols, rows);
  }
  // A projection into dynamic taps: rows of conv_l_cache values, the rows
  // dividing the n channels.
  Result<Mat> taps(const std::string& name, std::uint64_t n) const {
    Mat m = TRY(load_mat(file, name));
    const std::uint64_t L = hp.conv_l_cache;
    // The order of the tests matters: once rows is a nonzero multiple of L, rows / L is at least 1
    // and can be a divisor. With L = 4, 64 rows make 16 tap rows, and 512 channels give each of
    // them 32. The convolution relies on this even share to find a channel's tap row.
    if (m.cols != hp.n_embd || m.rows == 0 || m.rows % L != 0 || n % (m.rows / L) != 0)
      return fail("tensor {}: {} rows of {} values, the configuration needs {} values a row and rows of {} taps for "
                  "a whole share of the {} channels",
                  name, m.rows, m.cols, hp.n_embd, L, n);
    return m;
  }

  // The four loop-stream tensors of one kind for core layer c.
  Result<std::array<std::vector<std::uint16_t>, 4>> loop_tensors(std::uint64_t c, std::string_view kind,
                                                                 bool newer) const {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStreams = {
        {{"q", "attn"}, {"k", "k"}, {"v", "v"}, {"ffn", "mlp"}}};
    std::array<std::vector<std::uint16_t>, 4> out;
    const std::uint64_t E = hp.n_embd;
    for (std::size_t j = 0; j < 4; ++j) {
      // The two naming schemes differ in both stream name and pattern: for the first stream's gain
      // the newer one gives loop_attn_ctrl_gain, the other loop_q_gain. The result order is the
      // same for both.
      const std::string s = newer ? fmt::format("{}_ctrl_{}", kStreams[j].second, kind)
                                  : fmt::format("{}_{}", kStreams[j].first, kind);
      const std::string name = fmt::format("blk.{}.loop_{}.weight", c, s);
      const std::vector<float> v = TRY(f32(name));
      const std::uint64_t n = v.size();
      std::vector<std::uint16_t>& o = out[j];
      o.resize(n);
      if (kind == "down") {
        for (std::uint64_t i = 0; i < n; ++i) o[i] = f32_to_f16(v[i]);
      } else {
        const std::uint64_t r = n / E;
        if (r * E != n) return fail("tensor {}: {} values are not whole rows of {}", name, n, E);
        // Transposes gain and forget from E groups of r values into r rows of E, the layout the
        // value pass reads, while down keeps its stored order. With r = 2 and E = 3, o[1] comes
        // from v[2] and o[3] from v[1].
        for (std::uint64_t i = 0; i < n; ++i) o[i] = f32_to_f16(v[i / E + r * (i % E)]);
      }
    }
    return out;
  }
};

}  // namespace

// hp refers to the hyperparameters inside m, so they have to be read before the loader is made.
// The first failing check returns its error and the partly filled model is dropped.
Result<Inkling2Model> inkling2_load_model(const GgufFile& file, std::uint64_t ctx) {
  Inkling2Model m;
  m.hparams = TRY(inkling2_read_hparams(file));
  const Inkling2Hparams& hp = m.hparams;
  const Loader ld{file, hp};
  const std::uint64_t E = hp.n_embd, H = hp.n_head, G = hp.n_head_kv, hd = hp.head_dim, L = hp.conv_l_cache;
  const std::uint64_t N = hp.n_expert, F = hp.n_ff_exp, R = hp.rel_length, X = hp.rel_extent;

  for (std::uint64_t i = 0; i < hp.n_layer; ++i) {
    Inkling2Layer l;
    const auto t = [i](std::string_view name) { return Loader::blk(i, name); };
    l.sliding = hp.swa[i];
    // The query is optional here: without the tensor the vector stays empty, while ffn_res_query
    // below is required.
    if (file.tensors.contains(t("attn_res_query.weight")))
      l.attn_res_query = TRY(ld.f32_min(t("attn_res_query.weight"), E));
    // A sliding layer has one norm for its attention input; other layers have three, pushed in the
    // order q, k, v. The length of attn_norms thus differs by layer type.
    if (l.sliding) {
      l.attn_norms.push_back(TRY(ld.f32(t("attn_norm.weight"))));
    } else {
      l.attn_norms.push_back(TRY(ld.f32(t("attn_q_inp_norm.weight"))));
      l.attn_norms.push_back(TRY(ld.f32(t("attn_k_inp_norm.weight"))));
      l.attn_norms.push_back(TRY(ld.f32(t("attn_v_inp_norm.weight"))));
    }
    l.attn_q = TRY(ld.mat(t("attn_q.weight"), E, H * hd));
    l.attn_k = TRY(ld.mat(t("attn_k.weight"), E, G * hd));
    l.attn_v = TRY(ld.mat(t("attn_v.weight"), E, G * hd));
    l.attn_output = TRY(ld.mat(t("attn_output.weight"), H * hd, E));
    l.attn_gate = TRY(ld.mat(t("attn_gate.weight"), E, H * hd));
    l.attn_rel = TRY(ld.mat(t("attn_rel.weight"), E, H * R));
    l.attn_rel.experts = true;
    l.attn_sink_proj = TRY(ld.mat(t("attn_sink_proj.weight"), E, H));
    l.attn_sink_proj.experts = true;
    if (!l.sliding) {
      l.attn_k_conv_proj = TRY(ld.taps(t("attn_k_conv_proj.weight"), G * hd));
      l.attn_v_conv_proj = TRY(ld.taps(t("attn_v_conv_proj.weight"), G * hd));
    }
    l.attn_q_clip = TRY(ld.f32(t("attn_q_clip.weight")));
    {
      const std::string name = t("attn_rel_bias.weight");
      const std::vector<float> stored = TRY(ld.f32(name));
      if (stored.size() != R * X) return fail("attn_rel_bias: {} values for {} distances of {}", stored.size(), X, R);
      l.attn_rel_bias.resize(R * X);
      // Stored as X distances of R values, kept as R rows of X with the distance reversed, as
      // attend_heads indexes its table. With R = 2 and X = 4, stored[1] (distance 0, term 1) lands
      // at index 7. Newer keys then sit at higher indexes, in step with the key rows.
      for (std::uint64_t q = 0; q < R; ++q)
        for (std::uint64_t j = 0; j < X; ++j) l.attn_rel_bias[q * X + j] = stored[(X - 1 - j) * R + q];
    }
    l.attn_rel_clip = TRY(ld.f32(t("attn_rel_clip.weight")));
    l.attn_k_conv = TRY(ld.f32_min(t("attn_k_conv.weight"), G * hd * L));
    l.attn_v_conv = TRY(ld.f32_min(t("attn_v_conv.weight"), G * hd * L));
    l.attn_post_conv = TRY(ld.f32_min(t("attn_post_conv.weight"), E * L));
    l.ffn_post_conv = TRY(ld.f32_min(t("ffn_post_conv.weight"), E * L));
    l.ffn_res_query = TRY(ld.f32_min(t("ffn_res_query.weight"), E));
    l.ffn_norm = TRY(ld.f32(t("ffn_norm.weight")));
    l.ffn_gate_inp = TRY(ld.f32_exact(t("ffn_gate_inp.weight"), N * E));
    if (file.tensors.contains(t("exp_probs_b.bias")))
      l.exp_probs_b = TRY(ld.f32_exact(t("exp_probs_b.bias"), N));
    else
      l.exp_probs_b.assign(N, 0.0f);
    // Each expert owns 2F consecutive rows of this matrix and E rows of the next one.
    l.ffn_gate_up_exps = TRY(ld.mat(t("ffn_gate_up_exps.weight"), E, N * 2 * F));
    l.ffn_down_exps = TRY(ld.mat(t("ffn_down_exps.weight"), F, N * E));
    // The per-expert scales enter through the activation and the routing
    // weight; a one-value scale tensor must not also scale the matrix.
    if (file.tensors.contains(t("ffn_gate_up_exps.scale"))) {
      l.gate_up_scale = TRY(ld.f32_exact(t("ffn_gate_up_exps.scale"), N));
      l.ffn_gate_up_exps.scale = 1.0f;
    } else {
      // Ones are the neutral scale, so later code can index by expert without asking whether the
      // tensor was there.
      l.gate_up_scale.assign(N, 1.0f);
    }
    if (file.tensors.contains(t("ffn_down_exps.scale"))) {
      l.down_scale = TRY(ld.f32_exact(t("ffn_down_exps.scale"), N));
      l.ffn_down_exps.scale = 1.0f;
    } else {
      l.down_scale.assign(N, 1.0f);
    }
    m.layers.push_back(std::move(l));
  }

  // The presence of this one tensor selects the layout for the whole core: shared query tables and
  // the newer controller names, or a query tensor per layer and the other names.
  const bool newer = file.tensors.contains("loop_res_query.weight");
  std::vector<float> res_q, kv_res_q;
  if (newer) {
    res_q = TRY(ld.f32("loop_res_query.weight"));
    kv_res_q = TRY(ld.f32("loop_kv_res_query.weight"));
  }
  for (std::uint64_t c = hp.core_start; c < hp.core_end; ++c) {
    const std::uint64_t k = c - hp.core_start;
    Inkling2LoopBlock b;
    if (newer) {
      // Core layer k uses rows 2k and 2k + 1 of both tables, so each must hold 2k + 2 rows before
      // the subspans are taken. For k = 1 these are rows 2 and 3, and 4 rows are needed.
      const std::uint64_t need = (2 * k + 2) * E;
      if (res_q.size() < need || kv_res_q.size() < need) return fail("loop_res_query: too few rows for the core layers");
      const auto row = [E](const std::vector<float>& v, std::uint64_t r) {
        return std::span<const float>(v).subspan(r * E, E);
      };
      // The four rows are joined in a fixed order, giving 4E values, the least that the per-layer
      // tensor below must hold.
      for (std::span<const float> piece : {row(res_q, 2 * k), row(kv_res_q, 2 * k), row(kv_res_q, 2 * k + 1),
                                           row(res_q, 2 * k + 1)})
        b.msg_query.insert(b.msg_query.end(), piece.begin(), piece.end());
    } else {
      b.msg_query = TRY(ld.f32_min(fmt::format("blk.{}.loop_msg_query.weight", c), 4 * E));
    }
    b.down = TRY(ld.loop_tensors(c, "down", newer));
    b.gain = TRY(ld.loop_tensors(c, "gain", newer));
    b.forget = TRY(ld.loop_tensors(c, "forget", newer));
    for (std::size_t j = 0; j < 4; ++j) {
      // The kernels derive M from down alone and then read M rows of gain and forget, so all three
      // sizes must agree. With E = 4, 16 down values mean M = 2 and 8 values each for the other
      // two.
      const std::uint64_t M = b.down[j].size() / (2 * E);
      if (M == 0 || b.down[j].size() != M * 2 * E || b.gain[j].size() != M * E || b.forget[j].size() != M * E)
        return fail("loop controller {} of layer {}: down holds {} values, gain {} and forget {}; they need a rank M "
                    "with M x {} down values and M x {} each of gain and forget",
                    j, c, b.down[j].size(), b.gain[j].size(), b.forget[j].size(), 2 * E, E);
    }
    m.loop_blocks.push_back(std::move(b));
  }

  m.token_embd = TRY(load_mat_host(file, "token_embd.weight"));
  m.token_embd.scale = 1.0f;  // a host view of the rows as stored: no ".scale" companion
  if (m.token_embd.cols != E || m.token_embd.rows == 0)
    return fail("tensor token_embd.weight: {} rows of {} values, the configuration needs rows of {}", m.token_embd.rows,
                m.token_embd.cols, E);
  m.token_embd_norm = TRY(ld.f32("token_embd_norm.weight"));
  m.output_res_query = TRY(ld.f32_min("output_res_query.weight", E));
  m.output_norm = TRY(ld.f32("output_norm.weight"));
  m.output = TRY(load_mat(file, "output.weight"));
  if (m.output.cols != E || m.output.rows == 0)
    return fail("tensor output.weight: {} rows of {} values, the configuration needs rows of {}", m.output.rows,
                m.output.cols, E);

  // A ctx of 0 takes the model's own limit, and a larger request is cut to it: 100000 against
  // n_ctx 32768 gives 32768.
  m.n_ctx_limit = ctx != 0 ? std::clamp<std::uint64_t>(ctx, 1, hp.n_ctx) : hp.n_ctx;
  // One cache per layer run rather than per layer, because a core layer runs once in each loop.
  m.run_caches.resize(hp.runs());
  m.trace = run_switch("TORVEX_DS_TRACE").has_value();
  return m;
}

// Clears what a session has built up and leaves the weights loaded. The run caches, device state,
// token list and drafters describe the same token sequence, so they have to be reset together.
void reset_inkling2_session(Inkling2Model& model) {
  for (Inkling2RunCache& c : model.run_caches) c = Inkling2RunCache{};
  inkling2_device_reset(model);
  model.tokens.clear();
  if (model.ngram) drafter_reset(*model.ngram);
  if (model.dspark) dspark_truncate(*model.dspark, 0);
  model.dspark_len = 0;
  model.dspark_cooldown = 0;
}

// Lists the runs in execution order, each with its own run number and the layer it uses. First
// passes keep the layer number, and repeats of the core are numbered from L upwards. With L = 6, a
// core of layers 2 and 3 and 3 loops, the order is 0, 1, 2, 3, 6, 7, 8, 9, 4, 5, where 6 and 8 use
// layer 2.
std::vector<Inkling2Run> inkling2_layer_run_map(const Inkling2Hparams& hp) {
  const std::uint64_t S = hp.core_start, N = hp.core_end, C = N - S, L = hp.n_layer;
  std::vector<Inkling2Run> out;
  out.reserve(hp.runs());
  for (std::uint64_t i = 0; i < S; ++i) out.push_back({i, i});
  for (std::uint64_t r = 0; r < hp.n_loops; ++r)
    for (std::uint64_t i = S; i < N; ++i) out.push_back({r == 0 ? i : L + (r - 1) * C + (i - S), i});
  for (std::uint64_t i = N; i < L; ++i) out.push_back({i, i});
  return out;
}

// Dequantises one row found at token * rb. An out of range token fails before out is touched;
// otherwise out is filled whole, cut if it is shorter than the row and zero past its end if
// longer.
Result<void> inkling2_embed_token(const Inkling2Model& model, std::uint32_t token, std::span<float> out) {
  const Mat& t = model.token_embd;
  if (token >= t.rows) return fail("token {} is outside the vocabulary", token);
  const std::uint64_t rb = row_bytes(t.quant, t.cols);
  std::vector<float> row(t.cols);
  dequantize_row(t.quant, t.data + token * rb, rb, row.data(), t.cols);
  const std::size_t n = std::min<std::size_t>(out.size(), row.size());
  std::fill(out.begin(), out.end(), 0.0f);
  std::copy_n(row.begin(), n, out.begin());
  return {};
}

Result<void> inkling2_embed_token_normed(const Inkling2Model& model, std::uint32_t token, std::span<float> out) {
  const std::uint64_t E = model.hparams.n_embd;
  std::vector<float> x(E);
  TRY(inkling2_embed_token(model, token, x));
  float ss = 0.0f;
  for (float v : x) ss += v * v;
  // The same mean-square scaling as ink_rms, with the model's own eps. It is taken over all E
  // values even when out is shorter.
  const float s = 1.0f / std::sqrt(model.hparams.eps + ss / static_cast<float>(E));
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t n = std::min<std::size_t>(out.size(), E);
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * s;
  // The learned norm weights multiply after the scaling. Channels beyond the end of
  // token_embd_norm keep the scaled value alone.
  const std::size_t nw = std::min(out.size(), model.token_embd_norm.size());
  for (std::size_t i = 0; i < nw; ++i) out[i] *= model.token_embd_norm[i];
  return {};
}

}  // namespace torvex
