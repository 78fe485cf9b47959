// Per-layer token embeddings: the n-gram rows of a token, its PLE vector,
// and the gated, convolved block that adds it into the residual streams of
// a hyper-connection layer.
#include <algorithm>
#include <cmath>

#include "model/internal.hpp"
#include "model/model.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::sigmoid;
using model_detail::silu;

// Fills rows with one table row per head: the heads of the two-token n-gram first, then those of
// the three-token one, 2 * heads in all. history holds the previous token and the one before it,
// negative where there is none, and moves on by one token per call, so tokens must come in
// sequence order. From {7, -1} and token 5 the hashes see 5, 7 and the end token, and history
// becomes {5, 7}.
void ple_ngram_rows_into(const Model& model, std::array<std::int64_t, 2>& history, std::uint32_t token,
                         std::vector<std::uint64_t>& rows) {
  rows.clear();
  // history stays as it was here, and the empty list tells per_layer_embeddings_into that the
  // model has no such vector.
  if (model.ple_source == PleSource::None) return;
  const std::uint64_t e = model.ple_eos_token;
  const auto [h0, h1] = history;
  // An n-gram never reaches past a missing token or back over the
  // end-of-sequence token.
  const std::uint64_t p1 = h0 < 0 ? e : static_cast<std::uint64_t>(h0);
  // When the previous token is itself the end token, the older one is hidden too, so a new
  // sequence hashes the same whatever came before it.
  const std::uint64_t p2 =
      (h0 < 0 || h1 < 0 || static_cast<std::uint64_t>(h0) == e) ? e : static_cast<std::uint64_t>(h1);
  history = {static_cast<std::int64_t>(token), h0};
  const std::uint64_t heads = model.ple_heads_per_ngram;
  const auto& m = model.ple_multipliers;
  for (std::uint64_t n = 2; n <= 3; ++n) {
    // The products wrap modulo 2^64 by the rules of unsigned arithmetic, and the rows depend on
    // that wrap; a wider or signed type would pick other rows.
    std::uint64_t hash = (std::uint64_t{token} * m[0]) ^ (p1 * m[1]);
    if (n == 3) hash ^= p2 * m[2];
    for (std::uint64_t h = 0; h < heads; ++h) {
      // Heads are numbered across both n-gram lengths: with 4 heads per length, head 1 of the
      // three-token n-gram is k = 5.
      const std::uint64_t k = (n - 2) * heads + h;
      rows.push_back(model.ple_head_offsets[k] + hash % model.ple_head_sizes[k]);
    }
  }
}

std::vector<std::uint64_t> ple_ngram_rows(const Model& model, std::array<std::int64_t, 2>& history,
                                          std::uint32_t token) {
  std::vector<std::uint64_t> rows;
  ple_ngram_rows_into(model, history, token, rows);
  return rows;
}

// Joins the decoded rows end to end into a vector of n_embd values, or leaves out empty when the
// model has no such embeddings. rows is working room the caller can pass again. history has
// already moved past the token when a later check fails.
Result<void> per_layer_embeddings_into(const Model& model, std::array<std::int64_t, 2>& history,
                                       std::uint32_t token, std::vector<float>& out,
                                       std::vector<std::uint64_t>& rows) {
  ple_ngram_rows_into(model, history, token, rows);
  if (rows.empty()) {
    out.clear();
    return {};
  }
  const TensorView& table = model.ple_table;
  if (table.data == nullptr) return fail("missing tensor {}", "per_layer_token_embd.weight");
  const std::uint64_t n = model.config.n_embd, w = model.config.n_embd_ple;
  if (w == 0 || table.ne0 != w)
    return fail("tensor per_layer_token_embd.weight: rows of {} values, expected {}", table.ne0, w);
  out.assign(n, 0.0f);
  // With n_embd 2048 and rows of 256 values there are 8 chunks. Chunks without a row keep the
  // zeros from assign, and rows beyond the last chunk are not read.
  const std::uint64_t chunks = n / w;
  for (std::uint64_t i = 0; i < rows.size() && i < chunks; ++i) {
    if (rows[i] >= table.ne1)
      return fail("per_layer_token_embd.weight: row {} is past the table's {} rows", rows[i], table.ne1);
    // The row decoded and times the tensor's scale (when it is not 1).
    dequantize_tensor_row(table, rows[i], std::span<float>(out).subspan(i * w, w));
  }
  return {};
}

Result<std::vector<float>> per_layer_embeddings(const Model& model, std::array<std::int64_t, 2>& history,
                                                std::uint32_t token) {
  std::vector<float> out;
  std::vector<std::uint64_t> rows;
  TRY(per_layer_embeddings_into(model, history, token, out, rows));
  return out;
}

std::uint64_t ple_block_count(const Model& model) { return ple_block_ordinal(model, model.layer.size()); }

// Counts the blocks in front of layer, not the one on it: with blocks on layers 0 and 2, layer 2
// has ordinal 1, and an index past the end gives the full count.
std::uint64_t ple_block_ordinal(const Model& model, std::uint64_t layer) {
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < layer && i < model.layer.size(); ++i)
    if (model.layer[i].ple.present) ++k;
  return k;
}

// Adds the block's output to the S streams of n values in place and moves conv_state on by one
// row, so it runs once per token in order. conv_state holds the last 9 normalised rows, oldest
// first. The size checks come before the first write to either.
Result<void> ple_block(const Model& model, std::uint64_t layer, std::span<float> streams, std::span<const float> ple,
                       std::span<float> conv_state, StepScratch& s) {
  const ModelConfig& c = model.config;
  const PleBlockTensors& t = model.layer[layer].ple;
  const std::size_t n = c.n_embd, S = c.hc_n, width = S * n;
  if (!t.present) return fail("blk.{}: no per-layer-embedding block", layer);
  if (conv_state.size() != 9 * width)
    return fail("the per-layer-embedding convolution state holds {} values, expected {}", conv_state.size(),
                9 * width);
  if (streams.size() < width) return fail("{} stream values for {} streams of {}", streams.size(), S, n);
  if (ple.size() != t.key.ne0 || ple.size() != t.value.ne0)
    return fail("blk.{}: a per-layer embedding of {} values for the block's {} inputs", layer, ple.size(), t.key.ne0);

  // One key per stream, normalised with that stream's row.
  ensure(s.ple_k, t.key.ne1);
  ensure(s.ple_v, t.value.ne1);
  const MatvecJob kv[] = {{&t.key, s.ple_k}, {&t.value, s.ple_v}};
  // A holder that is already filled is used as it stands, so without the reset the products would
  // run on the blocks of an earlier input.
  s.hold_a.reset();
  model_matvec_group(model, kv, ple, &s.hold_a);
  ensure(s.ple_o, width);
  ensure(s.ple_cn, width);
  ensure(s.a, n);
  ensure(s.f, n);
  // A value vector shorter than n leaves zeros in the rest of the stream's row, and a longer one
  // is cut.
  const std::size_t nv = std::min<std::size_t>(n, s.ple_v.size());
  const float root_n = std::sqrt(static_cast<float>(n));
  for (std::size_t ch = 0; ch < S; ++ch) {
    const std::span<const float> kc = std::span<const float>(s.ple_k).subspan(ch * n, n);
    rms_norm_into(kc, t.norm_key.subspan(ch * n, n), c.eps, s.a);
    rms_norm_into(streams.subspan(ch * n, n), t.norm_query.subspan(ch * n, n), c.eps, s.f);
    float dot = 0.0f;
    for (std::size_t k = 0; k < n; ++k) dot += s.a[k] * s.f[k];
    const float score = dot / root_n;
    // The gate uses the signed square root of the score: 4 gives sigmoid(2), about 0.88, -4 gives
    // about 0.12, and exactly 0 gives 0.5.
    const float sign = score > 0.0f ? 1.0f : (score < 0.0f ? -1.0f : 0.0f);
    const float gate = sigmoid(sign * std::sqrt(std::max(std::fabs(score), 1e-6f)));
    std::span<float> o = std::span<float>(s.ple_o).subspan(ch * n, n);
    std::fill(o.begin(), o.end(), 0.0f);
    for (std::size_t k = 0; k < nv; ++k) o[k] = gate * s.ple_v[k];
    rms_norm_into(o, t.norm_conv.subspan(ch * n, n), c.eps, std::span<float>(s.ple_cn).subspan(ch * n, n));
  }
  // A causal convolution of kernel 4 with dilation 3 over the normalised
  // gated values: taps 9, 6 and 3 rows back and the current one.
  const float* w = t.conv.data();
  // Row i of the state lies 9 - i tokens back, so r0, r3 and r6 are 9, 6 and 3 back. The weights
  // lie four to a channel in that same order, with the current token's last.
  const float* r0 = conv_state.data();
  const float* r3 = r0 + 3 * width;
  const float* r6 = r0 + 6 * width;
  for (std::size_t k = 0; k < width; ++k) {
    const float y = w[4 * k + 3] * s.ple_cn[k] + w[4 * k] * r0[k] + w[4 * k + 1] * r3[k] + w[4 * k + 2] * r6[k];
    streams[k] += silu(y) + s.ple_o[k];
  }
  // The shift must follow the loop, which still reads the oldest row. Copying forward to a lower
  // place is what std::copy allows for overlapping ranges.
  std::copy(conv_state.begin() + static_cast<std::ptrdiff_t>(width), conv_state.end(), conv_state.begin());
  std::copy(s.ple_cn.begin(), s.ple_cn.end(), conv_state.end() - static_cast<std::ptrdiff_t>(width));
  return {};
}

}  // namespace torvex
