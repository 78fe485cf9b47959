/*
 * Loads a block drafter from a GGUF file and runs it on the host to propose several tokens in one
 * pass. load_dflash_draft reads the settings and tensors and checks their shapes against each
 * other; dflash_check_target then compares the drafter with the target model.
 * dflash_append_context turns captured target rows into keys and values stored per layer, and
 * dflash_draft_block attends to them together with its own block of rows. The stored keys, the
 * stored values and ctx_len must stay in step, so append and reset change them together. Drafting
 * takes the drafter as const and leaves the context as it was.
 */
#include "drafters/dflash.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/argmax.hpp"
#include "base/pool.hpp"
#include "family_ops/load.hpp"
#include "family_ops/top_k.hpp"
#include "gguf/value.hpp"
#include "mat/products.hpp"
#include "quant/dequant.hpp"
#include "weights/dot.hpp"
#include "weights/drafts.hpp"

namespace torvex {

namespace {

const GgufValue* find_key(const GgufFile& file, std::string_view key) {
  auto it = file.metadata.find(std::string(key));
  return it == file.metadata.end() ? nullptr : &it->second;
}

// The fallback also covers a key that is present but whose value does not convert to a float.
float f32_or(const GgufFile& file, std::string_view key, float fallback) {
  const GgufValue* v = find_key(file, key);
  if (v == nullptr) return fallback;
  return gguf_value_as_f32(*v).value_or(fallback);
}

// The file counts layers from 1; a 0 stays 0. Elements that are not
// unsigned (floats, negative integers, texts, arrays) are skipped.
std::vector<std::uint64_t> read_target_layers(const GgufFile& file) {
  std::vector<std::uint64_t> out;
  const GgufValue* v = find_key(file, dflash_key::kTargetLayers);
  if (v != nullptr && v->arr() != nullptr) {
    for (const GgufValue& e : *v->arr()) {
      if (e.arr() != nullptr) continue;
      std::optional<std::uint64_t> x = gguf_value_as_u64(e);
      if (x) out.push_back(*x == 0 ? 0 : *x - 1);
    }
  }
  // A missing key, a value that is not an array and an array without a usable element all end
  // here. The defaults are already counted from 0, like the converted entries: a file list of 2, 7
  // gives 1, 6. A list holding both 0 and 1 gives layer 0 twice, which dflash_check_target
  // refuses.
  if (out.empty()) out = {1, 6, 11, 16, 21};
  return out;
}

std::string blk(std::uint64_t i, std::string_view rest) { return fmt::format("blk.{}.{}", i, rest); }

Result<Mat> host_mat(const GgufFile& file, const std::string& name) { return load_mat_host(file, name); }

// The first tensor of the file; a file in the generic model's layout gets a
// cause that says which drafter reads it.
Result<Mat> load_fc(const GgufFile& file) {
  if (!file.tensors.contains("fc.weight") && file.tensors.contains("dflash.fc.weight"))
    return fail(Error(
                    "this file holds \"dflash.\"-prefixed tensors: a DFlash draft converted for the generic model's "
                    "drafter (give it with --draft-model to a generic model), not this drafter's layout")
                    .context("missing tensor fc.weight"));
  return host_mat(file, "fc.weight");
}

Result<std::optional<DFlashConv>> load_conv(const GgufFile& file, const std::string& base_name,
                                            const std::string& proj_name) {
  // A missing base tensor means that this layer has no convolution at this place and is no error.
  // Once the base exists, the projection is required and its load error is passed on.
  if (!file.tensors.contains(base_name)) return std::optional<DFlashConv>{};
  DFlashConv c;
  c.base = TRY(load_f32_tensor(file, base_name));
  c.proj = TRY(host_mat(file, proj_name));
  return std::optional<DFlashConv>{std::move(c)};
}

Result<DFlashLayer> load_layer(const GgufFile& file, std::uint64_t i, bool convs) {
  DFlashLayer l;
  // With convs false both optionals stay empty, even if the file holds convolution tensors.
  if (convs) {
    l.attn_conv = TRY(load_conv(file, blk(i, "attn_conv_base"), blk(i, "attn_conv_proj.weight")));
    l.ffn_conv = TRY(load_conv(file, blk(i, "ffn_conv_base"), blk(i, "ffn_conv_proj.weight")));
  }
  l.attn_norm = TRY(load_f32_tensor(file, blk(i, "attn_norm.weight")));
  l.attn_q = TRY(host_mat(file, blk(i, "attn_q.weight")));
  l.attn_k = TRY(host_mat(file, blk(i, "attn_k.weight")));
  l.attn_v = TRY(host_mat(file, blk(i, "attn_v.weight")));
  l.attn_q_norm = TRY(load_f32_tensor(file, blk(i, "attn_q_norm.weight")));
  l.attn_k_norm = TRY(load_f32_tensor(file, blk(i, "attn_k_norm.weight")));
  l.attn_output = TRY(host_mat(file, blk(i, "attn_output.weight")));
  l.ffn_norm = TRY(load_f32_tensor(file, blk(i, "ffn_norm.weight")));
  l.ffn_gate = TRY(host_mat(file, blk(i, "ffn_gate.weight")));
  l.ffn_up = TRY(host_mat(file, blk(i, "ffn_up.weight")));
  l.ffn_down = TRY(host_mat(file, blk(i, "ffn_down.weight")));
  return l;
}

Result<Mat> selector_mat(const GgufFile& file, const std::string& name) {
  Result<Mat> m = host_mat(file, name);
  if (!m) return fail(std::move(m).error().context(name));
  return m;
}

Result<void> expect_len(std::span<const float> v, const std::string& name, std::uint64_t need) {
  if (v.size() != need) return fail("draft model: tensor {} has {} values, the drafter needs {}", name, v.size(), need);
  return {};
}

Result<void> expect_shape(const Mat& m, std::uint64_t rows, std::uint64_t cols) {
  if (m.rows != rows || m.cols != cols)
    return fail("draft model: tensor {} is {} rows of {} values, the drafter needs {} rows of {}", m.name, m.rows,
                m.cols, rows, cols);
  return {};
}

// The settings the arithmetic divides by or indexes with, then every shape
// against them.
Result<void> check_drafter(const DFlashDrafter& d) {
  // These values become divisors later: head_dim in the rotary angles and the attention scale,
  // n_head_kv in the grouping of query heads. The multiple test also refuses fewer query heads
  // than key heads (4 % 8 is 4), so n_head / n_head_kv is at least 1 in block_attention.
  if (d.n_embd == 0) return fail("draft model: dflash.embedding_length is 0");
  if (d.head_dim == 0) return fail("draft model: dflash.attention.key_length is 0");
  if (d.n_head == 0) return fail("draft model: dflash.attention.head_count is 0");
  if (d.n_head_kv == 0) return fail("draft model: dflash.attention.head_count_kv is 0");
  if (d.n_head % d.n_head_kv != 0)
    return fail("draft model: dflash.attention.head_count {} is not a multiple of dflash.attention.head_count_kv {}",
                d.n_head, d.n_head_kv);
  const std::uint64_t D = d.n_embd, hd = d.head_dim;
  const std::uint64_t q_dim = d.n_head * hd, kv_dim = d.n_head_kv * hd;
  // The column count is compared with itself, so this checks the rows alone. The right number of
  // columns depends on the target model and is checked in dflash_check_target.
  TRY(expect_shape(d.fc, D, d.fc.cols));
  TRY(expect_len(d.enc_output_norm, "enc.output_norm.weight", D));
  TRY(expect_len(d.output_norm, "output_norm.weight", D));
  // The group size matters once some layer holds a convolution; a drafter without one may carry
  // any value here, even 0.
  bool any_conv = false;
  for (const DFlashLayer& l : d.layers) any_conv = any_conv || l.attn_conv || l.ffn_conv;
  if (any_conv) {
    if (d.conv_group_size == 0) return fail("draft model: dflash.conv_group_size is 0");
    if (D % d.conv_group_size != 0)
      return fail("draft model: dflash.conv_group_size {} does not divide dflash.embedding_length {}",
                  d.conv_group_size, D);
  }
  // o is the number of channel groups, each sharing one dynamic tap. A width of 2560 with groups
  // of 16 gives 160; with a kernel of 3 the projection must then have 2 * 3 * 160 = 960 rows.
  const std::uint64_t c = d.conv_kernel_size, o = any_conv ? D / d.conv_group_size : 0;
  for (std::size_t i = 0; i < d.layers.size(); ++i) {
    const DFlashLayer& l = d.layers[i];
    TRY(expect_len(l.attn_norm, blk(i, "attn_norm.weight"), D));
    TRY(expect_len(l.attn_q_norm, blk(i, "attn_q_norm.weight"), hd));
    TRY(expect_len(l.attn_k_norm, blk(i, "attn_k_norm.weight"), hd));
    TRY(expect_len(l.ffn_norm, blk(i, "ffn_norm.weight"), D));
    TRY(expect_shape(l.attn_q, q_dim, D));
    TRY(expect_shape(l.attn_k, kv_dim, D));
    TRY(expect_shape(l.attn_v, kv_dim, D));
    TRY(expect_shape(l.attn_output, D, q_dim));
    // The feed-forward width is taken from the gate of each layer, so layers may differ; the up
    // and down matrices must agree with it.
    const std::uint64_t n_ff = l.ffn_gate.rows;
    if (n_ff == 0) return fail("draft model: tensor {} has no rows", l.ffn_gate.name);
    TRY(expect_shape(l.ffn_gate, n_ff, D));
    TRY(expect_shape(l.ffn_up, n_ff, D));
    TRY(expect_shape(l.ffn_down, D, n_ff));
    const std::pair<const std::optional<DFlashConv>*, const char*> convs[] = {{&l.attn_conv, "attn_conv_base"},
                                                                              {&l.ffn_conv, "ffn_conv_base"}};
    for (const auto& [conv, base_name] : convs) {
      if (!*conv) continue;
      // The factor 2 stands for two sets of taps, one applied before the attention or feed-forward
      // step and one after it. dflash_dynamic_conv selects between them with its half argument.
      TRY(expect_len((*conv)->base, blk(i, base_name), 2 * c * D));
      TRY(expect_shape((*conv)->proj, 2 * c * o, D));
    }
  }
  if (d.selector) {
    const std::uint64_t R = d.selector_rank;
    TRY(expect_shape(d.selector->hidden, R, D));
    // The codebooks' row counts are left open here because they depend on the vocabulary;
    // dflash_check_target and dflash_draft_block compare them with the target.
    TRY(expect_shape(d.selector->predecessor, d.selector->predecessor.rows, R));
    TRY(expect_shape(d.selector->successor, d.selector->successor.rows, R));
  }
  return {};
}

// Row r of a matrix from its host bytes, times its scale when that is not 1.
void read_row(const Mat& m, std::uint64_t r, std::span<float> out) {
  // Rows lie one after another at a fixed byte size, so the offset is a plain product. r is not
  // checked here: callers must keep it below m.rows and pass an out span of m.cols values.
  const std::uint64_t bytes = row_bytes(m.quant, m.cols);
  dequantize_row(m.quant, m.data + r * bytes, bytes, out.data(), out.size());
  if (m.scale != 1.0f)
    for (float& x : out) x *= m.scale;
}

std::vector<std::span<const float>> row_spans(std::span<const float> flat, std::uint64_t width) {
  std::vector<std::span<const float>> rows;
  // Without this return a width of 0 would never advance the loop below. Values past the last full
  // row are left out.
  if (width == 0) return rows;
  for (std::uint64_t at = 0; at + width <= flat.size(); at += width) rows.push_back(flat.subspan(at, width));
  return rows;
}

// Treats flat as rows of width values and multiplies each by m. The callers read the result as one
// flat array with m.rows values per input row, in the same order.
std::vector<float> mul_rows(const Mat& m, std::span<const float> flat, std::uint64_t width) {
  const std::vector<std::span<const float>> rows = row_spans(flat, width);
  return mat_mul_rows(m, rows);
}

// x <- x * (1 / sqrt(mean(x^2) + eps)) * w for one row.
void rms_norm_row(std::span<float> x, std::span<const float> w, float eps) {
  float s = 0.0f;
  for (float v : x) s += v * v;
  // With a positive eps the root stays above 0, so a row of zeros comes out as zeros instead of
  // NaN.
  const float inv = 1.0f / std::sqrt(s / static_cast<float>(x.size()) + eps);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] * inv * w[i];
}

void rms_norm_rows(std::span<float> flat, std::uint64_t width, std::span<const float> w, float eps) {
  for (std::uint64_t at = 0; at + width <= flat.size(); at += width) rms_norm_row(flat.subspan(at, width), w, eps);
}

// Each head is normalised by its own mean square, while the hd weights in w are shared by the
// heads.
void norm_heads(std::span<float> row, std::uint64_t heads, std::uint64_t hd, std::span<const float> w, float eps) {
  for (std::uint64_t h = 0; h < heads; ++h) rms_norm_row(row.subspan(h * hd, hd), w, eps);
}

float dot_seq(const float* a, const float* b, std::uint64_t n) {
  float s = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// One block row t and query head q over the context window and the block.
void block_attention(const DFlashDrafter& d, std::size_t layer, std::span<const float> Q, std::span<const float> K,
                     std::span<const float> V, std::uint64_t L, std::uint64_t t, std::uint64_t q,
                     std::span<float> out) {
  const std::uint64_t hd = d.head_dim, q_dim = d.n_head * hd, kv_dim = d.n_head_kv * hd;
  // Neighbouring query heads share a key/value head. With 20 query heads and 5 key heads, four
  // share one, so query head 7 reads key head 1.
  const std::uint64_t kvh = q / (d.n_head / d.n_head_kv);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Limits the context to its newest sliding_window rows; the comparison keeps the unsigned
  // subtraction from wrapping. With ctx_len 3000 and a window of 2048, w_start is 952 and n_ctx
  // 2048. With ctx_len 100, w_start is 0. A window of 0 leaves just the block.
  const std::uint64_t w_start = d.ctx_len >= d.sliding_window ? d.ctx_len - d.sliding_window : 0;
  const std::uint64_t n_ctx = d.ctx_len - w_start;
  const float* qv = Q.data() + t * q_dim + q * hd;
  const std::vector<float>& ck = d.ctx_k[layer];
  const std::vector<float>& cv = d.ctx_v[layer];
  // Index j runs first over the windowed context and then over the block, so callers of these two
  // lambdas see one joined sequence. Keys and values must use the same split, or weights would be
  // applied to the wrong rows.
  auto key_at = [&](std::uint64_t j) {
    return j < n_ctx ? ck.data() + (w_start + j) * kv_dim + kvh * hd : K.data() + (j - n_ctx) * kv_dim + kvh * hd;
  };
  auto value_at = [&](std::uint64_t j) {
    return j < n_ctx ? cv.data() + (w_start + j) * kv_dim + kvh * hd : V.data() + (j - n_ctx) * kv_dim + kvh * hd;
  };
  // There is no causal mask: a block row attends to all L block rows, later ones included.
  const std::uint64_t n = n_ctx + L;
  std::vector<float> w(n);
  float m = -std::numeric_limits<float>::infinity();
  for (std::uint64_t j = 0; j < n; ++j) {
    w[j] = dot_seq(qv, key_at(j), hd) * scale;
    m = std::max(m, w[j]);
  }
  float sum = 0.0f;
  for (std::uint64_t j = 0; j < n; ++j) {
    // Subtracting the maximum makes the largest exponent 0, so finite scores cannot overflow exp
    // and the sum is at least 1. The softmax result is mathematically unchanged.
    w[j] = std::exp(w[j] - m);
    sum += w[j];
  }
  const float inv = 1.0f / sum;
  std::fill(out.begin(), out.end(), 0.0f);
  for (std::uint64_t j = 0; j < n; ++j) {
    const float wj = w[j] * inv;
    const float* v = value_at(j);
    for (std::uint64_t i = 0; i < hd; ++i) out[i] += wj * v[i];
  }
}

// The selector's choice per drafted position.
std::vector<std::uint32_t> rescore(const DFlashDrafter& d, std::uint32_t last, std::span<const float> Z,
                                   std::uint64_t V, std::span<const float> S, std::uint64_t n) {
  // Chooses greedily from left to right: each candidate's logit gets a bonus from the token chosen
  // before it, gated by the position's hidden row in S. The positions therefore cannot be computed
  // independently.
  const DFlashSelector& sel = *d.selector;
  const std::uint64_t R = d.selector_rank;
  // At least one candidate is kept even if selector_top_k is 0, and never more than the vocabulary
  // holds when V is at least 1.
  const std::uint64_t k = std::max<std::uint64_t>(std::min<std::uint64_t>(d.selector_top_k, V), 1);
  std::vector<std::uint32_t> out;
  std::vector<float> p(R), u(R), succ(R);
  std::uint32_t prev = last;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::span<const float> z = Z.subspan(i * V, V);
    std::vector<std::uint32_t> cands;
    if (V > k) {
      std::vector<ScoredPosition> pairs(V);
      for (std::uint64_t c = 0; c < V; ++c) pairs[c] = {z[c], static_cast<std::uint32_t>(c)};
      cands = select_top_k(pairs, k);
      // Scored from the largest logit down (equal logits by the lower id):
      // equal scores, and scores that are all NaN, give the plain arg-max.
      std::sort(cands.begin(), cands.end(),
                [&](std::uint32_t a, std::uint32_t b) { return ranks_above(pairs[a], pairs[b]); });
    } else {
      cands.resize(V);
      for (std::uint64_t c = 0; c < V; ++c) cands[c] = static_cast<std::uint32_t>(c);
    }
    read_row(sel.predecessor, prev, p);
    // The predecessor's row is multiplied value by value with the hidden projection of position i;
    // the product does not depend on the candidate, so it is formed once before the candidate
    // loop.
    for (std::uint64_t r = 0; r < R; ++r) u[r] = p[r] * S[i * R + r];
    // The first candidate is the answer if no score beats negative infinity, as when every score
    // is NaN. The strict comparison below also keeps the earlier candidate on a tie.
    std::uint32_t choice = cands.front();
    float best = -std::numeric_limits<float>::infinity();
    for (std::uint32_t c : cands) {
      read_row(sel.successor, c, succ);
      const float score = z[c] + dot_f32(u, succ);
      if (score > best) {
        best = score;
        choice = c;
      }
    }
    out.push_back(choice);
    // The chosen id selects the predecessor row of the next position. It is below V, and
    // dflash_draft_block has checked that both codebooks have at least V rows.
    prev = choice;
  }
  return out;
}

}  // namespace

// The fallback is also used when the key exists but its value does not convert to an unsigned
// integer.
std::uint64_t gguf_u64_or(const GgufFile& file, std::string_view key, std::uint64_t fallback) {
  const GgufValue* v = find_key(file, key);
  if (v == nullptr) return fallback;
  return gguf_value_as_u64(*v).value_or(fallback);
}

Result<DFlashDrafter> load_dflash_draft(const GgufFile& file) {
  DFlashDrafter d;
  const std::uint64_t n_layer = gguf_u64_or(file, dflash_key::kBlockCount, 5);
  d.n_embd = gguf_u64_or(file, dflash_key::kEmbeddingLength, 2560);
  d.n_head = gguf_u64_or(file, dflash_key::kHeadCount, 20);
  d.n_head_kv = gguf_u64_or(file, dflash_key::kHeadCountKv, 5);
  d.head_dim = gguf_u64_or(file, dflash_key::kKeyLength, 128);
  d.eps = f32_or(file, dflash_key::kRmsEps, 0.00001f);
  d.rope_base = f32_or(file, dflash_key::kRopeFreqBase, 10000000.0f);
  d.block_size = gguf_u64_or(file, dflash_key::kBlockSize, 8);
  d.conv_kernel_size = gguf_u64_or(file, dflash_key::kConvKernelSize, 0);
  d.conv_group_size = gguf_u64_or(file, dflash_key::kConvGroupSize, 16);
  d.sliding_window = gguf_u64_or(file, dflash_key::kSlidingWindow, 2048);
  d.mask_token_id = static_cast<std::uint32_t>(gguf_u64_or(file, dflash_key::kTokenizerMaskTokenId, 259839));
  d.target_layers = read_target_layers(file);

  d.fc = TRY(load_fc(file));
  d.enc_output_norm = TRY(load_f32_tensor(file, "enc.output_norm.weight"));
  d.output_norm = TRY(load_f32_tensor(file, "output_norm.weight"));
  // A count past the tensors fails on the first missing one; none is
  // reserved up front so that a crafted count allocates nothing.
  for (std::uint64_t i = 0; i < n_layer; ++i) d.layers.push_back(TRY(load_layer(file, i, d.conv_kernel_size != 0)));

  d.selector_rank = gguf_u64_or(file, dflash_key::kSelectorRank, 0);
  d.selector_top_k = gguf_u64_or(file, dflash_key::kSelectorTopK, 16);
  // A selector needs both a nonzero rank and its hidden tensor; otherwise drafting uses the plain
  // arg-max. Once the hidden tensor is found, both codebooks are required and a load error ends
  // the whole load.
  if (d.selector_rank > 0 && file.tensors.contains("selector_hidden.weight")) {
    DFlashSelector s;
    s.hidden = TRY(selector_mat(file, "selector_hidden.weight"));
    s.predecessor = TRY(selector_mat(file, "selector_predecessor.weight"));
    s.successor = TRY(selector_mat(file, "selector_successor.weight"));
    d.selector = std::move(s);
  }
  // The shape check comes before the drafter is handed out because the later code indexes raw
  // pointers with these sizes and does not check them again.
  TRY(check_drafter(d));
  // One empty key list and one empty value list per layer: append and attention index them by
  // layer number.
  d.ctx_k.assign(d.layers.size(), {});
  d.ctx_v.assign(d.layers.size(), {});
  d.ctx_len = 0;
  return d;
}

Result<void> dflash_check_target(const DFlashDrafter& d, const DFlashTargetShape& target) {
  if (d.n_embd != target.n_embd)
    return fail("draft model: dflash.embedding_length {} differs from the target's embedding length {}", d.n_embd,
                target.n_embd);
  // The set finds repeated layers.
  std::set<std::uint64_t> seen;
  for (std::uint64_t layer : d.target_layers) {
    if (layer >= target.n_layer)
      return fail("draft model: dflash.target_layers names layer {} (counted from 0), past the target's {} layers",
                  layer, target.n_layer);
    if (!seen.insert(layer).second)
      return fail("draft model: dflash.target_layers names layer {} (counted from 0) twice", layer);
  }
  // One input row of fc holds the captured rows of every target layer and stream side by side.
  // Five layers, one stream and a width of 2560 need 12800 columns.
  const std::uint64_t need = d.target_layers.size() * target.streams * target.n_embd;
  if (d.fc.cols != need)
    return fail("draft model: fc.weight has {} columns; {} capture layers x {} streams x {} width need {}", d.fc.cols,
                d.target_layers.size(), target.streams, target.n_embd, need);
  if (d.mask_token_id >= target.n_vocab)
    return fail("draft model: tokenizer.ggml.mask_token_id {} is past the target's vocabulary of {}", d.mask_token_id,
                target.n_vocab);
  if (d.selector) {
    // Codebook rows are looked up by token id, so each book must cover the vocabulary; extra rows
    // are accepted.
    for (const Mat* book : {&d.selector->predecessor, &d.selector->successor})
      if (book->rows < target.n_vocab)
        return fail("draft model: tensor {} has {} rows, the target's vocabulary needs {}", book->name, book->rows,
                    target.n_vocab);
  }
  return {};
}

// Empties the context but keeps the weights. ctx_len must fall to 0 along with the lists, since it
// is both their row count and the position given to the next row.
void dflash_reset_context(DFlashDrafter& d) {
  for (auto& k : d.ctx_k) k.clear();
  for (auto& v : d.ctx_v) v.clear();
  d.ctx_len = 0;
}

void dflash_rope(std::span<float> row, std::uint64_t heads, std::uint64_t hd, std::uint64_t pos, float rope_base) {
  // Value i of a head is paired with value i + half, not with its neighbour, and each pair is
  // rotated by pos * rope_base^(-2i / hd). For i = 0 the angle is pos itself, and position 0
  // changes nothing. With an odd hd the last value of each head stays as it is.
  const std::uint64_t half = hd / 2;
  if (half == 0) return;
  const float fpos = static_cast<float>(pos), fhd = static_cast<float>(hd);
  for (std::uint64_t h = 0; h < heads; ++h) {
    float* x = row.data() + h * hd;
    for (std::uint64_t i = 0; i < half; ++i) {
      const float theta = fpos * std::pow(rope_base, (static_cast<float>(i) * -2.0f) / fhd);
      const float cs = std::cos(theta), sn = std::sin(theta);
      const float a = x[i], b = x[i + half];
      x[i] = a * cs - b * sn;
      x[i + half] = a * sn + b * cs;
    }
  }
}

std::vector<float> dflash_dynamic_conv(std::span<const float> x, std::span<const float> taps,
                                       std::span<const float> base, std::uint64_t D, std::uint64_t g,
                                       std::uint64_t c, std::uint64_t L, std::uint64_t half) {
  // D must be a multiple of g, as check_drafter ensures for drafters with convolutions; otherwise
  // l / g below could run past the o taps of a set.
  const std::uint64_t o = D / g;
  const std::uint64_t tap_width = 2 * c * o;
  std::vector<float> y(L * D, 0.0f);
  for (std::uint64_t j = 0; j < L; ++j) {
    const float* tj = taps.data() + j * tap_width;
    // Row j mixes itself with up to c - 1 rows before it. The test k <= j stops at the start of
    // the block, so missing rows count as zero and j - k does not wrap: with c = 3, row 1 uses k =
    // 0 and 1.
    for (std::uint64_t k = 0; k < c && k <= j; ++k) {
      // Skips to the chosen half and then to tap k: with c = 3, half 1 and k = 2 this is set 5.
      // The base has one value per channel in a set, the dynamic taps one per group, hence the
      // different strides.
      const float* b = base.data() + (half * c + k) * D;
      const float* t = tj + (half * c + k) * o;
      const float* xs = x.data() + (j - k) * D;
      float* yj = y.data() + j * D;
      for (std::uint64_t l = 0; l < D; ++l) yj[l] += (b[l] + t[l / g]) * xs[l];
    }
  }
  return y;
}

Result<void> dflash_append_context(DFlashDrafter& d, std::span<const std::span<const float>> rows) {
  const std::uint64_t m = rows.size();
  if (m == 0) return {};
  // Every row is checked before anything is stored, so a wrong length leaves the context
  // untouched.
  for (std::uint64_t i = 0; i < m; ++i)
    if (rows[i].size() != d.fc.cols)
      return fail("dflash context row {} has {} values, the drafter takes {}", i, rows[i].size(), d.fc.cols);
  const std::uint64_t D = d.n_embd, hd = d.head_dim, kv_dim = d.n_head_kv * hd;
  // The projected and normalised rows feed the key and value matrices of every layer directly;
  // context rows do not pass through the layers themselves.
  std::vector<float> E = mat_mul_rows(d.fc, rows);
  rms_norm_rows(E, D, d.enc_output_norm, d.eps);
  for (std::size_t l = 0; l < d.layers.size(); ++l) {
    const DFlashLayer& layer = d.layers[l];
    std::vector<float> K = mul_rows(layer.attn_k, E, D);
    const std::vector<float> V = mul_rows(layer.attn_v, E, D);
    for (std::uint64_t i = 0; i < m; ++i) {
      // Keys are normalised and rotated once, at their absolute position, and stored that way, so
      // later drafts reuse them as the window moves. Values are stored as the matrix gives them.
      std::span<float> row(K.data() + i * kv_dim, kv_dim);
      norm_heads(row, d.n_head_kv, hd, layer.attn_k_norm, d.eps);
      dflash_rope(row, d.n_head_kv, hd, d.ctx_len + i, d.rope_base);
    }
    // Old rows are not dropped here: the lists grow by m rows per call until a reset, and the
    // window is applied when attention reads them.
    d.ctx_k[l].insert(d.ctx_k[l].end(), K.begin(), K.end());
    d.ctx_v[l].insert(d.ctx_v[l].end(), V.begin(), V.end());
  }
  // Advanced after the layer loop because every layer must give the same positions to the new
  // rows.
  d.ctx_len += m;
  return {};
}

Result<std::vector<std::uint32_t>> dflash_draft_block(const DFlashDrafter& d, std::uint32_t last,
                                                      const DFlashTargetMats& target, std::uint64_t limit,
                                                      std::vector<float>* logits) {
  // Row 0 of the block holds the last token, so a block of 8 drafts at most 7 tokens. A block size
  // of 0 or 1, or a limit of 0, gives an empty result; the test for 0 keeps the subtraction from
  // wrapping.
  const std::uint64_t n = std::min(d.block_size == 0 ? 0 : d.block_size - 1, limit);
  if (n == 0) return std::vector<std::uint32_t>{};
  const std::uint64_t D = d.n_embd, H = d.n_head, hd = d.head_dim;
  const std::uint64_t q_dim = H * hd, kv_dim = d.n_head_kv * hd, L = n + 1;
  const Mat& embd = *target.token_embd;
  const Mat& out = *target.output;
  if (embd.cols != D) return fail("dflash: the token embedding has rows of {} values, the drafter needs {}", embd.cols, D);
  if (out.cols != D) return fail("dflash: the output head takes {} values, the drafter gives {}", out.cols, D);
  for (std::uint32_t id : {last, d.mask_token_id})
    if (id >= embd.rows) return fail("dflash: token {} is past the {} rows of the token embedding", id, embd.rows);
  const std::uint64_t V = out.rows;
  if (d.selector)
    for (const Mat* book : {&d.selector->predecessor, &d.selector->successor})
      if (book->rows < V || book->rows <= last)
        return fail("dflash: selector codebook {} has {} rows for an output head of {}", book->name, book->rows, V);

  // The block starts as the embedding of last followed by n copies of the mask token's embedding.
  // n is at least 1 here, so row 1 exists and can be copied to the rows after it.
  std::vector<float> X(L * D);
  read_row(embd, last, std::span<float>(X.data(), D));
  read_row(embd, d.mask_token_id, std::span<float>(X.data() + D, D));
  for (std::uint64_t t = 2; t < L; ++t) std::copy_n(X.data() + D, D, X.data() + t * D);

  const std::uint64_t c = d.conv_kernel_size, g = d.conv_group_size;
  for (std::size_t li = 0; li < d.layers.size(); ++li) {
    const DFlashLayer& l = d.layers[li];
    std::vector<float> h = X;
    rms_norm_rows(h, D, l.attn_norm, d.eps);
    std::vector<float> T;
    std::vector<float> a;
    if (l.attn_conv) {
      // The taps are computed once from the normalised input and kept in T, since the second
      // convolution, after attn_output, uses the other half of the same projection.
      T = mul_rows(l.attn_conv->proj, h, D);
      a = dflash_dynamic_conv(h, T, l.attn_conv->base, D, g, c, L, 0);
    } else {
      a = std::move(h);
    }
    std::vector<float> Q = mul_rows(l.attn_q, a, D);
    std::vector<float> K = mul_rows(l.attn_k, a, D);
    const std::vector<float> Vv = mul_rows(l.attn_v, a, D);
    for (std::uint64_t t = 0; t < L; ++t) {
      std::span<float> q(Q.data() + t * q_dim, q_dim);
      norm_heads(q, H, hd, l.attn_q_norm, d.eps);
      // Block rows take the positions right after the stored context, so row 0 is at ctx_len.
      // Queries and keys need the same numbering for their rotations to express relative distance.
      dflash_rope(q, H, hd, d.ctx_len + t, d.rope_base);
      std::span<float> k(K.data() + t * kv_dim, kv_dim);
      norm_heads(k, d.n_head_kv, hd, l.attn_k_norm, d.eps);
      dflash_rope(k, d.n_head_kv, hd, d.ctx_len + t, d.rope_base);
    }
    std::vector<float> att(L * q_dim);
    // One task per pair of block row and query head. Each writes its own hd values of att, so
    // tasks share no output and need no lock.
    parallel_for(L * H, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t task = begin; task < end; ++task) {
        const std::uint64_t t = task / H, q = task % H;
        block_attention(d, li, Q, K, Vv, L, t, q, std::span<float>(att.data() + t * q_dim + q * hd, hd));
      }
    });
    std::vector<float> O = mul_rows(l.attn_output, att, q_dim);
    if (l.attn_conv) O = dflash_dynamic_conv(O, T, l.attn_conv->base, D, g, c, L, 1);
    // Residual sum: X keeps the running state and the attention result is added to it. The
    // feed-forward step below does the same.
    for (std::uint64_t i = 0; i < L * D; ++i) X[i] += O[i];

    std::vector<float> f = X;
    rms_norm_rows(f, D, l.ffn_norm, d.eps);
    std::vector<float> U;
    if (l.ffn_conv) {
      U = mul_rows(l.ffn_conv->proj, f, D);
      f = dflash_dynamic_conv(f, U, l.ffn_conv->base, D, g, c, L, 0);
    }
    const std::uint64_t n_ff = l.ffn_gate.rows;
    std::vector<float> G = mul_rows(l.ffn_gate, f, D);
    const std::vector<float> P = mul_rows(l.ffn_up, f, D);
    // G / (1 + exp(-G)) is the SiLU of the gate; it scales the up projection value by value before
    // the down projection.
    for (std::uint64_t i = 0; i < L * n_ff; ++i) G[i] = G[i] / (1.0f + std::exp(-G[i])) * P[i];
    std::vector<float> Y = mul_rows(l.ffn_down, G, n_ff);
    if (l.ffn_conv) Y = dflash_dynamic_conv(Y, U, l.ffn_conv->base, D, g, c, L, 1);
    for (std::uint64_t i = 0; i < L * D; ++i) X[i] += Y[i];
  }

  // Leaves out row 0, the row of the last token, so that row i of r, Z and S belongs to drafted
  // position i.
  std::vector<float> r(X.begin() + static_cast<std::ptrdiff_t>(D), X.end());
  rms_norm_rows(r, D, d.output_norm, d.eps);
  const std::vector<float> Z = mul_rows(out, r, D);
  // The caller gets the output head's scores for n rows of V values, before the selector adds its
  // bonus.
  if (logits != nullptr) *logits = Z;
  if (!d.selector) {
    std::vector<std::uint32_t> ids;
    for (std::uint64_t i = 0; i < n; ++i)
      ids.push_back(static_cast<std::uint32_t>(host_argmax(std::span<const float>(Z.data() + i * V, V))));
    return ids;
  }
  const std::vector<float> S = mul_rows(d.selector->hidden, r, D);
  return rescore(d, last, Z, V, S, n);
}

std::uint64_t dflash_block_length(std::optional<std::string_view> text, std::uint64_t block_size) {
  // The result is at least 2, the last token plus one draft, even if block_size is smaller. With
  // block_size 8, no text gives 4, "+6" gives 6, "1" gives 2 and "99" gives 8.
  const std::uint64_t top = std::max<std::uint64_t>(block_size, 2);
  const std::uint64_t fallback = std::min<std::uint64_t>(top, 4);
  if (!text) return fallback;
  std::string_view s = *text;
  // from_chars does not accept a leading plus sign, so one is removed first. A second one fails
  // the digit test and gives the fallback.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return fallback;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits too large for 64 bits give the fallback, not the upper limit that a large but readable
  // number is clamped to.
  if (ec != std::errc{} || end != s.data() + s.size()) return fallback;
  return std::clamp<std::uint64_t>(v, 2, top);
}

}  // namespace torvex
