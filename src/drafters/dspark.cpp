/*
 * Loads a block drafter from a GGUF file, keeps its context over the committed tokens, and
 * proposes next tokens in two stages. A non-causal transformer pass turns a block (the last token,
 * then mask rows) into one hidden row per position; a gated recurrent step then walks those rows
 * in order, feeding each chosen token into the next choice. Callers load, check the drafter
 * against the target, append target features, then draft at a position the context already
 * reaches. The per-layer keys and values, the fused Markov rows and `ctx_len` grow and shrink
 * together. Device failures while scoring fall back to host arithmetic.
 */
#include "drafters/dspark.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/invariant.hpp"
#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "gguf/value.hpp"
#include "mat/context.hpp"
#include "mat/device.hpp"
#include "mat/products.hpp"
#include "quant/dequant.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

namespace {

// ---- loading -------------------------------------------------------------

std::optional<std::uint64_t> value_u64(const GgufValue& v) {
  // Floats, text and arrays are turned away before the conversion, so a count stored as a float is
  // rejected even when its value is whole.
  switch (v.kind()) {
    case GgufKind::F32:
    case GgufKind::F64:
    case GgufKind::Str:
    case GgufKind::Arr:
      return std::nullopt;
    default:
      return gguf_value_as_u64(v);
  }
}

// The two failures read differently: a missing key says so, while a key of the wrong kind yields
// an error holding just the key's name. Callers that append `value_or` treat both alike and take
// their default.
Result<std::uint64_t> dspark_meta_u64(const GgufFile& file, const std::string& key) {
  const auto it = file.metadata.find(key);
  if (it == file.metadata.end()) return fail("missing GGUF key {}", key);
  if (auto v = value_u64(it->second)) return *v;
  return fail("{}", key);
}

// Accepts either float width and also integers, so a rope base stored as the integer 1000000 reads
// as 1000000.0f. Doubles are narrowed to float.
Result<float> dspark_meta_f32(const GgufFile& file, const std::string& key) {
  const auto it = file.metadata.find(key);
  if (it == file.metadata.end()) return fail("missing GGUF key {}", key);
  const GgufValue& v = it->second;
  if (const float* f = std::get_if<float>(&v.v)) return *f;
  if (const double* f = std::get_if<double>(&v.v)) return static_cast<float>(*f);
  if (auto u = value_u64(v)) {
    // Only the integer kinds reach here; signed ones are not negative.
    return static_cast<float>(*u);
  }
  return fail("{}", key);
}

bool has_tensor(const GgufFile& file, const std::string& name) { return file.tensors.contains(name); }

// Prepares a matrix for host use: the handle is cleared and the scale forced to 1 after loading.
// Presence is tested first so that an absent tensor fails with this drafter's own message.
Result<Mat> dspark_host_mat(const GgufFile& file, const std::string& name) {
  if (!has_tensor(file, name)) return fail("dspark: missing tensor {}", name);
  Mat m = TRY(load_mat_host(file, name));
  m.handle.reset();
  m.scale = 1.0f;
  m.experts = true;
  return m;
}

// Decodes the whole tensor into one flat float vector, whatever its shape; the length is left for
// the caller to check.
Result<std::vector<float>> dspark_vec(const GgufFile& file, const std::string& name) {
  return decode_mat_f32(TRY(dspark_host_mat(file, name)));
}

std::string layer_name(std::uint64_t i, std::string_view name) { return fmt::format("blk.{}.{}", i, name); }

// Unlike `dspark_host_mat`, this keeps the handle and scale that `load_mat` sets, because the
// layer matrices feed the `gpu_mat_mul_rows` and `mat_mul_rows` products of the block pass.
Result<Mat> dspark_layer_mat(const GgufFile& file, std::uint64_t i, std::string_view name) {
  return load_mat(file, layer_name(i, name));
}

Result<std::vector<float>> dspark_layer_vec(const GgufFile& file, std::uint64_t i, std::string_view name) {
  return dspark_vec(file, layer_name(i, name));
}

// Gives one flag per entry, so the caller can compare the length with the layer count. Unsigned
// values count as true when non-zero and signed ones when above zero (-1 is false); floats, text
// and nested arrays stay false.
std::vector<bool> gguf_array_as_bools(const GgufArray& values) {
  std::vector<bool> out;
  out.reserve(values.size());
  for (const GgufValue& v : values) {
    bool b = false;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            b = x;
          } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
            b = x != 0;
          } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            b = x > 0;
          }
        },
        v.v);
    out.push_back(b);
  }
  return out;
}

// The shape checks the computations rely on.
Result<void> check_mat(const Mat& m, std::uint64_t rows, std::uint64_t cols) {
  if (m.rows != rows || m.cols != cols)
    return fail("dspark: {} is {} x {} (outputs x inputs), expected {} x {}", m.name, m.rows, m.cols, rows, cols);
  return {};
}

Result<void> check_len(std::string_view name, const std::vector<float>& v, std::uint64_t want) {
  if (v.size() != want) return fail("dspark: {} holds {} values, expected {}", name, v.size(), want);
  return {};
}

// Zero is ruled out first because the head count is divided by the key/value head count just
// below, and other sizes serve as divisors and strides later. The cap of 2^24 keeps a product of
// two dimensions within 2^48, which leaves room in 64 bits for a further factor such as the block
// size.
Result<void> check_dims(const DSparkDrafter& d) {
  const std::pair<const char*, std::uint64_t> dims[] = {
      {"dflash.block_count", d.n_layer},          {"dflash.embedding_length", d.n_embd},
      {"dflash.feed_forward_length", d.n_ff},     {"dflash.attention.head_count", d.n_head},
      {"dflash.attention.head_count_kv", d.n_head_kv}, {"dflash.attention.key_length", d.head_dim},
  };
  for (const auto& [key, v] : dims) {
    if (v == 0) return fail("dspark: {} is 0", key);
    if (v > (std::uint64_t{1} << 24)) return fail("dspark: {} = {} is too large", key, v);
  }
  // Each key/value head serves a whole group of query heads, and the block pass finds it by
  // integer division, so the head count must divide evenly for that index to stay in range.
  if (d.n_head % d.n_head_kv != 0)
    return fail("dspark: dflash.attention.head_count {} is not a multiple of dflash.attention.head_count_kv {}",
                d.n_head, d.n_head_kv);
  return {};
}

// Builds one layer in a local value and appends it to `d.layers` only after every shape check has
// passed, so a failed load adds no partial layer. The dimensions in `d` must already have been
// through `check_dims`.
Result<void> load_layer(const GgufFile& file, DSparkDrafter& d, std::uint64_t i, bool sliding) {
  DSparkLayer l;
  const std::uint64_t E = d.n_embd, H = d.head_dim, Q = d.q_dim(), KV = d.kv_dim(), F = d.n_ff;
  const std::string dflare = layer_name(i, "dflare_norm.weight");
  // The context norm may be stored under either of two names, with `dflare_norm` preferred. The
  // length check repeats the choice so that its message names the tensor really read.
  l.ctx_norm = has_tensor(file, dflare) ? TRY(dspark_vec(file, dflare)) : TRY(dspark_layer_vec(file, i, "ctx_norm.weight"));
  TRY(check_len(has_tensor(file, dflare) ? dflare : layer_name(i, "ctx_norm.weight"), l.ctx_norm, E));
  l.attn_k_ctx = TRY(dspark_layer_mat(file, i, "attn_k_ctx.weight"));
  l.attn_v_ctx = TRY(dspark_layer_mat(file, i, "attn_v_ctx.weight"));
  l.attn_k_ctx_norm = TRY(dspark_layer_vec(file, i, "attn_k_ctx_norm.weight"));
  l.attn_norm = TRY(dspark_layer_vec(file, i, "attn_norm.weight"));
  l.attn_q = TRY(dspark_layer_mat(file, i, "attn_q.weight"));
  l.attn_k = TRY(dspark_layer_mat(file, i, "attn_k.weight"));
  l.attn_v = TRY(dspark_layer_mat(file, i, "attn_v.weight"));
  l.attn_output = TRY(dspark_layer_mat(file, i, "attn_output.weight"));
  l.attn_q_norm = TRY(dspark_layer_vec(file, i, "attn_q_norm.weight"));
  l.attn_k_norm = TRY(dspark_layer_vec(file, i, "attn_k_norm.weight"));
  l.ffn_norm = TRY(dspark_layer_vec(file, i, "ffn_norm.weight"));
  l.ffn_gate = TRY(dspark_layer_mat(file, i, "ffn_gate.weight"));
  l.ffn_up = TRY(dspark_layer_mat(file, i, "ffn_up.weight"));
  l.ffn_down = TRY(dspark_layer_mat(file, i, "ffn_down.weight"));
  l.sliding = sliding;

  // The attention and feed-forward loops index raw pointers using these sizes, so a wrong shape
  // has to be refused here. The query and key norms hold `head_dim` values rather than a full row
  // because the same weights are applied to each head in turn.
  TRY(check_mat(l.attn_k_ctx, KV, E));
  TRY(check_mat(l.attn_v_ctx, KV, E));
  TRY(check_len(layer_name(i, "attn_k_ctx_norm.weight"), l.attn_k_ctx_norm, H));
  TRY(check_len(layer_name(i, "attn_norm.weight"), l.attn_norm, E));
  TRY(check_mat(l.attn_q, Q, E));
  TRY(check_mat(l.attn_k, KV, E));
  TRY(check_mat(l.attn_v, KV, E));
  TRY(check_mat(l.attn_output, E, Q));
  TRY(check_len(layer_name(i, "attn_q_norm.weight"), l.attn_q_norm, H));
  TRY(check_len(layer_name(i, "attn_k_norm.weight"), l.attn_k_norm, H));
  TRY(check_len(layer_name(i, "ffn_norm.weight"), l.ffn_norm, E));
  TRY(check_mat(l.ffn_gate, F, E));
  TRY(check_mat(l.ffn_up, F, E));
  TRY(check_mat(l.ffn_down, E, F));
  d.layers.push_back(std::move(l));
  return {};
}

Result<DSparkDrafter> load_draft(const std::string& path) {
  // The file sits behind a `unique_ptr`, so moving it into the drafter at the end does not move
  // the `GgufFile` itself and `f` stays valid. From then on the drafter owns it and keeps it open.
  auto file = std::make_unique<GgufFile>(TRY(open_model_gguf(path)));
  const GgufFile& f = *file;
  DSparkDrafter d;

  const auto arch = f.metadata.find("general.architecture");
  if (arch == f.metadata.end()) return fail("missing GGUF key {}", "general.architecture");
  const std::string* arch_text = arch->second.str();
  if (arch_text == nullptr || *arch_text != "dflash")
    return fail("{}: expected architecture 'dflash', got '{}'", path, arch_text ? *arch_text : std::string());

  // These six sizes have no default: a missing or ill-typed one ends the load. The four settings
  // after them fall back to a fixed value in both cases.
  d.n_layer = TRY(dspark_meta_u64(f, "dflash.block_count"));
  d.n_embd = TRY(dspark_meta_u64(f, "dflash.embedding_length"));
  d.n_ff = TRY(dspark_meta_u64(f, "dflash.feed_forward_length"));
  d.n_head = TRY(dspark_meta_u64(f, "dflash.attention.head_count"));
  d.n_head_kv = TRY(dspark_meta_u64(f, "dflash.attention.head_count_kv"));
  d.head_dim = TRY(dspark_meta_u64(f, "dflash.attention.key_length"));
  d.rope_base = dspark_meta_f32(f, "dflash.rope.freq_base").value_or(1000000.0f);
  d.eps = dspark_meta_f32(f, "dflash.attention.layer_norm_rms_epsilon").value_or(0.000001f);
  d.block_size = dspark_meta_u64(f, "dflash.block_size").value_or(8);
  d.sliding_window = dspark_meta_u64(f, "dflash.attention.sliding_window").value_or(1024);

  // The pattern needs exactly one entry per layer; entry i decides whether layer i limits its
  // attention to the sliding window.
  const auto pat = f.metadata.find("dflash.attention.sliding_window_pattern");
  if (pat == f.metadata.end()) return fail("missing GGUF key {}", "dflash.attention.sliding_window_pattern");
  if (pat->second.arr() == nullptr) return fail("dflash.attention.sliding_window_pattern");
  const std::vector<bool> pattern = gguf_array_as_bools(*pat->second.arr());
  if (pattern.size() != d.n_layer) return fail("dspark: sliding_window_pattern len {} != {}", pattern.size(), d.n_layer);

  const auto tl = f.metadata.find("dflash.target_layers");
  if (tl == f.metadata.end()) return fail("missing GGUF key {}", "dflash.target_layers");
  if (tl->second.arr() == nullptr) return fail("dflash.target_layers");
  const GgufArray& tla = *tl->second.arr();
  // Four entries are required, matching the four feature sets that `dspark_fuse_features` mixes.
  // The values themselves are stored and only reported by `dspark_capture_note`; they do not
  // choose what is captured.
  if (tla.size() != 4) return fail("dspark: expected 4 target_layers, got {}", tla.size());
  for (const GgufValue& v : tla) {
    const auto u = gguf_value_as_u64(v);
    if (!u) return fail("dflash.target_layers entry");
    d.target_layers.push_back(*u);
  }

  // Beyond the file's own rules: the dimensions the computations divide by
  // and index with.
  TRY(check_dims(d));
  // A block size of 0 passes this check; `draft_count` and `dspark_block_out` then produce nothing
  // for it.
  if (d.block_size > 4096) return fail("dspark: dflash.block_size = {} is too large", d.block_size);

  d.markov_w1 = TRY(dspark_host_mat(f, "markov_w1.weight"));
  // The rank comes from the columns of `markov_w1`, not from a metadata key, and the head's other
  // tensors are checked against it.
  d.rank = d.markov_w1.cols;
  if (d.rank == 0) return fail("dspark: markov_w1.weight has no columns");
  const std::uint64_t R = d.rank, E = d.n_embd;

  // `fuse` holds four mixing weights per layer, followed by four for the Markov context. With 2
  // layers that is 12 values: layer 1 uses entries 4 to 7 and the Markov context entries 8 to 11.
  const std::uint64_t fuse_len = (d.n_layer + 1) * 4;
  if (has_tensor(f, "dspark_fuse.weight")) {
    d.fuse = TRY(dspark_vec(f, "dspark_fuse.weight"));
    if (d.fuse.size() != fuse_len) return fail("dspark_fuse.weight len {} != {}", d.fuse.size(), fuse_len);
  } else {
    // Separate tensors are joined into the same layout as the single one, so the layers must be
    // appended in order and the Markov weights last; `dspark_fuse_features` finds a row purely by
    // its index.
    for (std::uint64_t i = 0; i < d.n_layer; ++i) {
      const std::vector<float> mix = TRY(dspark_layer_vec(f, i, "ctx_mix.weight"));
      if (mix.size() != 4) return fail("blk.{}.ctx_mix.weight len {} != 4", i, mix.size());
      d.fuse.insert(d.fuse.end(), mix.begin(), mix.end());
    }
    const std::vector<float> mix = TRY(dspark_vec(f, "markov_ctx_mix.weight"));
    if (mix.size() != 4) return fail("markov_ctx_mix.weight len {} != 4", mix.size());
    d.fuse.insert(d.fuse.end(), mix.begin(), mix.end());
  }

  const char* ctx_norm_name = has_tensor(f, "dspark_norm.weight") ? "dspark_norm.weight" : "markov_ctx_norm.weight";
  d.markov_ctx_norm = TRY(dspark_vec(f, ctx_norm_name));
  TRY(check_len(ctx_norm_name, d.markov_ctx_norm, E));
  if (has_tensor(f, "token_embd_norm.weight")) {
    d.token_embd_norm = TRY(dspark_vec(f, "token_embd_norm.weight"));
    TRY(check_len("token_embd_norm.weight", *d.token_embd_norm, E));
  }
  d.mask_embd = TRY(dspark_vec(f, "mask_embd.weight"));
  // At least one full mask row is guaranteed here, which lets the block pass fall back to row 0
  // when there are fewer rows than mask positions.
  if (d.mask_embd.size() < E || d.mask_embd.size() % E != 0)
    return fail("dspark: mask_embd.weight len {} is not rows of {}", d.mask_embd.size(), E);
  d.output_norm = TRY(dspark_vec(f, "output_norm.weight"));
  TRY(check_len("output_norm.weight", d.output_norm, E));
  d.joint_proj = TRY(dspark_host_mat(f, "joint_proj.weight"));
  d.joint_proj_bias = TRY(dspark_vec(f, "joint_proj.bias"));
  // The input columns are the state (R), the token's row (R), the block row (E) and the context
  // row (E). The 3R outputs are the gate, the candidate state and the output values, which
  // `markov_step` reads in that order.
  TRY(check_mat(d.joint_proj, 3 * R, 2 * R + 2 * E));
  TRY(check_len("joint_proj.bias", d.joint_proj_bias, 3 * R));

  // The presence of `markov_w2.weight` selects the head. With it, the recurrent values become a
  // correction on the vocabulary logits; without it, they are projected to the hidden width and
  // scored through the target's own head.
  if (has_tensor(f, "markov_w2.weight")) {
    VocabLogits head;
    head.markov_w2 = TRY(dspark_host_mat(f, "markov_w2.weight"));
    head.markov_w2_bias = TRY(dspark_vec(f, "markov_w2.bias"));
    if (head.markov_w2.cols != R)
      return fail("dspark: markov_w2.weight has {} columns, markov_w1 gives rank {}", head.markov_w2.cols, R);
    if (head.markov_w2_bias.size() != head.markov_w2.rows)
      return fail("dspark: markov_w2.bias len {} != {} rows of markov_w2.weight", head.markov_w2_bias.size(),
                  head.markov_w2.rows);
    d.markov_head = std::move(head);
  } else {
    HiddenOut head;
    head.dspark_hidden_out = TRY(dspark_host_mat(f, "dspark_hidden_out.weight"));
    head.dspark_hidden_out_bias = TRY(dspark_vec(f, "dspark_hidden_out.bias"));
    TRY(check_mat(head.dspark_hidden_out, E, R));
    TRY(check_len("dspark_hidden_out.bias", head.dspark_hidden_out_bias, E));
    d.markov_head = std::move(head);
  }

  for (std::uint64_t i = 0; i < d.n_layer; ++i) TRY(load_layer(f, d, i, pattern[i]));

  // Each layer gets its own empty vector up front because appending and truncating index or walk
  // these lists without creating entries.
  d.ctx_k.assign(d.n_layer, {});
  d.ctx_v.assign(d.n_layer, {});
  d.markov_ctx.clear();
  d.ctx_len = 0;
  d.file = std::move(file);
  return d;
}

// ---- shared arithmetic -----------------------------------------------------

// x / sqrt(mean(x^2) + eps) * w, in place.
void rms_norm(std::span<float> x, std::span<const float> w, float eps) {
  float ss = 0.0f;
  for (float v : x) ss += v * v;
  // The epsilon sits inside the root, so an all-zero row gives a finite factor and stays zero. For
  // {3, 4} the mean square is 12.5 and the factor about 0.283, giving roughly {0.85, 1.13} before
  // the weights.
  const float inv = 1.0f / std::sqrt(ss / static_cast<float>(x.size()) + eps);
  // If `w` is shorter than the row, the values beyond it are normalised but not weighted.
  const std::size_t m = std::min(x.size(), w.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] * inv;
  for (std::size_t i = 0; i < m; ++i) x[i] = x[i] * w[i];
}

// Per-head norm and rotation of one row of heads at position pos.
void norm_rotate_row(std::span<float> row, std::uint64_t head_dim, std::span<const float> w, float eps,
                     float rope_base, std::uint64_t pos) {
  // Value i of a head is paired with value i + half, not with its neighbour: with head_dim 4 the
  // pairs are (0, 2) and (1, 3). At position 5 with base 10000 they turn by 5 and 0.05 radians.
  // The angles depend only on the position, so they are computed once, in double precision, and
  // shared by all heads of the row. Query and key rows must use this same pairing and base for
  // their dot products to reflect relative distance.
  const std::uint64_t half = head_dim / 2;
  std::vector<float> cs(half), sn(half);
  for (std::uint64_t i = 0; i < half; ++i) {
    const double angle = static_cast<double>(pos) *
                         std::pow(static_cast<double>(rope_base), -2.0 * static_cast<double>(i) / static_cast<double>(head_dim));
    cs[i] = static_cast<float>(std::cos(angle));
    sn[i] = static_cast<float>(std::sin(angle));
  }
  for (std::uint64_t at = 0; at + head_dim <= row.size(); at += head_dim) {
    std::span<float> h = row.subspan(at, head_dim);
    rms_norm(h, w, eps);
    for (std::uint64_t i = 0; i < half; ++i) {
      const float a = h[i], b = h[i + half];
      h[i] = a * cs[i] - b * sn[i];
      h[i + half] = a * sn[i] + b * cs[i];
    }
  }
}

// Returns views into `x`, so the underlying vector must outlive them. A trailing piece shorter
// than `cols` is dropped, and `cols` must not be 0 or the loop would not advance.
std::vector<std::span<const float>> row_spans(std::span<const float> x, std::uint64_t cols) {
  std::vector<std::span<const float>> rows;
  for (std::uint64_t at = 0; at + cols <= x.size(); at += cols) rows.push_back(x.subspan(at, cols));
  return rows;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Position 0 is refused because drafting reads the context row at p - 1. The context must cover
// all p positions, and the token must have a row in `markov_w1`, from which its vector is decoded.
bool draft_guard(const DSparkDrafter& d, std::uint32_t last_token, std::uint64_t p) {
  return p > 0 && d.ctx_len >= p && last_token < d.markov_w1.rows;
}

// Row 0 of a block is the token already known, so a block of 8 drafts at most 7 tokens. Size 0 is
// handled first because the unsigned subtraction would wrap.
std::uint64_t draft_count(const DSparkDrafter& d, std::uint64_t want) {
  if (d.block_size == 0) return 0;
  return std::min(want, d.block_size - 1);
}

}  // namespace

// ---- load ------------------------------------------------------------------

Result<DSparkDrafter> load_dspark_draft(const std::string& path) { return load_draft(path); }

Result<void> dspark_check_target(const DSparkDrafter& d, std::uint64_t target_n_embd, std::uint64_t target_vocab) {
  if (target_n_embd != d.n_embd)
    return fail("dspark: dflash.embedding_length {} differs from the target's hidden width {}", d.n_embd,
                target_n_embd);
  // More token rows than the target's vocabulary are accepted, but fewer are not: each drafted
  // token has to be looked up in this table to drive the next step.
  if (d.markov_w1.rows < target_vocab)
    return fail("dspark: markov_w1.weight has {} token rows, the target's vocabulary {}", d.markov_w1.rows,
                target_vocab);
  return {};
}

// Returns nothing when every captured run exists in the target. With captures at 5, 23 and 41 and
// a target of 30 runs, only 41 is reported.
std::optional<std::string> dspark_capture_note(const DSparkDrafter& d, std::uint64_t runs) {
  std::vector<std::uint64_t> missing;
  for (std::uint64_t r : kDSparkCaptureRuns) {
    if (r >= runs) missing.push_back(r);
  }
  if (missing.empty()) return std::nullopt;
  return fmt::format(
      "dspark: the target has {} layer runs, so the features of run{} {} stay zero (the engine captures runs 5, 23 "
      "and 41; the draft file's target_layers [{}] are not read)",
      runs, missing.size() == 1 ? "" : "s", fmt::join(missing, ", "), fmt::join(d.target_layers, ", "));
}

// ---- context ---------------------------------------------------------------

std::vector<float> dspark_fuse_features(const DSparkDrafter& d, std::uint64_t n, std::uint64_t rows,
                                        std::span<const float> features, std::uint64_t index,
                                        std::span<const float> norm_weight) {
  const std::uint64_t E = d.n_embd;
  float w[4];
  const float* logits = d.fuse.data() + index * 4;
  // Subtracting the largest weight before `exp` caps every term at 1, so large stored weights
  // cannot overflow, and the sum is at least 1. Four equal weights give 0.25 each.
  const float mx = std::max({logits[0], logits[1], logits[2], logits[3]});
  float sum = 0.0f;
  for (int j = 0; j < 4; ++j) {
    w[j] = std::exp(logits[j] - mx);
    sum += w[j];
  }
  for (float& v : w) v /= sum;
  std::vector<float> out(n * E, 0.0f);
  // Each index writes only its own output row, so the ranges can run in parallel without locking.
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      std::span<float> x(out.data() + t * E, E);
      for (int j = 0; j < 4; ++j) {
        // The four feature sets lie one after another, each `rows` rows long, even when only the
        // first n rows are used. With rows = 5 and n = 2, set 1 starts at row 5, not at row 2.
        const float* f = features.data() + (j * rows + t) * E;
        for (std::uint64_t c = 0; c < E; ++c) x[c] += w[j] * f[c];
      }
      rms_norm(x, norm_weight, d.eps);
    }
  });
  return out;
}

// Drops the positions from k onwards in every per-position array at once, so that they keep
// agreeing with `ctx_len`. The remaining keys need no change because they were rotated by absolute
// position.
void dspark_truncate(DSparkDrafter& d, std::uint64_t k) {
  if (k >= d.ctx_len) return;
  const std::uint64_t kv = d.kv_dim();
  for (auto& a : d.ctx_k) a.resize(k * kv);
  for (auto& a : d.ctx_v) a.resize(k * kv);
  d.markov_ctx.resize(k * d.n_embd);
  d.ctx_len = k;
}

Result<void> dspark_append_target_features(DSparkDrafter& d, std::uint64_t p, std::uint64_t n, std::uint64_t rows,
                                           std::span<const float> features) {
  // An empty call returns before the truncation, so it never shortens the context, even when p is
  // below its length.
  if (n == 0) return {};
  if (features.size() != rows * d.n_embd * 4 || n > rows) invariant_broken("dspark: invalid target_feats size");
  if (p > d.ctx_len)
    return fail("dspark: features for position {} leave a gap after {} context positions", p, d.ctx_len);
  // Positions from p onwards are replaced rather than kept: with 10 positions held, p = 8 and n =
  // 4 the context is cut to 8 and ends at 12.
  dspark_truncate(d, p);
  const std::uint64_t kv = d.kv_dim();
  for (std::uint64_t i = 0; i < d.n_layer; ++i) {
    const DSparkLayer& l = d.layers[i];
    const std::vector<float> fused = dspark_fuse_features(d, n, rows, features, i, l.ctx_norm);
    const MatBlock items[] = {{l.attn_k_ctx, 0}, {l.attn_v_ctx, 0}};
    // The result holds all n key rows first and then all n value rows, which is the split used by
    // the two inserts below.
    std::vector<float> kvr = gpu_mat_mul_rows(items, fused, n);
    if (kvr.size() < 2 * n * kv) invariant_broken("dspark: context key/value product too short");
    // Only the key half is normalised and rotated, each row at its absolute position p + t; the
    // values are stored as the product gives them.
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t)
        norm_rotate_row(std::span<float>(kvr.data() + t * kv, kv), d.head_dim, l.attn_k_ctx_norm, d.eps,
                        d.rope_base, p + t);
    });
    d.ctx_k[i].insert(d.ctx_k[i].end(), kvr.begin(), kvr.begin() + n * kv);
    d.ctx_v[i].insert(d.ctx_v[i].end(), kvr.begin() + n * kv, kvr.begin() + 2 * n * kv);
  }
  // The weights at index `n_layer` are the extra last row of `fuse`, kept for the Markov context.
  const std::vector<float> m = dspark_fuse_features(d, n, rows, features, d.n_layer, d.markov_ctx_norm);
  d.markov_ctx.insert(d.markov_ctx.end(), m.begin(), m.end());
  // The length is updated last, once every layer and the Markov rows hold p + n positions.
  d.ctx_len = p + n;
  return {};
}

// ---- block pass ------------------------------------------------------------

std::vector<float> dspark_block_out(const DSparkDrafter& d, const DSparkTarget& target, std::uint32_t last_token,
                                    std::uint64_t p) {
  // An empty result means that no block could be computed. Otherwise there are B rows of E values,
  // where row r stands for position p + r: the last token sits at p itself, just past the context
  // positions 0 to p - 1.
  if (!draft_guard(d, last_token, p) || d.block_size == 0) return {};
  const std::uint64_t B = d.block_size, E = d.n_embd, Q = d.q_dim(), KV = d.kv_dim(), H = d.head_dim,
                      F = d.n_ff, G = d.group();
  std::vector<float> hidden(B * E);

  // Row 0: the last token's embedding; rows 1.. the mask rows.
  {
    std::span<float> row0(hidden.data(), E);
    // The embedding is normalised exactly once on either path: here when the draft file brings its
    // own norm, or by the target's callback for already normed rows when it does not.
    if (d.token_embd_norm) {
      if (!target.embed_token || !target.embed_token(last_token, row0)) return {};
      rms_norm(row0, *d.token_embd_norm, d.eps);
    } else {
      if (!target.embed_token_normed || !target.embed_token_normed(last_token, row0)) return {};
    }
    // A block of 8 needs 7 mask rows to give each position its own. With fewer, every mask
    // position uses the first row, and the positions differ only through their rotation.
    const bool per_row = d.mask_embd.size() >= (B - 1) * E;
    for (std::uint64_t r = 1; r < B; ++r) {
      const float* src = d.mask_embd.data() + (per_row ? (r - 1) * E : 0);
      std::copy(src, src + E, hidden.data() + r * E);
    }
  }

  const float scale = 1.0f / std::sqrt(static_cast<float>(H));
  std::vector<float> normed(B * E);
  for (std::uint64_t li = 0; li < d.n_layer; ++li) {
    const DSparkLayer& l = d.layers[li];
    // Normalisation works on a copy because `hidden` carries the residual stream, to which each
    // sub-block's output is added.
    std::copy(hidden.begin(), hidden.end(), normed.begin());
    for (std::uint64_t r = 0; r < B; ++r) rms_norm(std::span<float>(normed.data() + r * E, E), l.attn_norm, d.eps);
    const MatBlock qkv_items[] = {{l.attn_q, 0}, {l.attn_k, 0}, {l.attn_v, 0}};
    std::vector<float> qkv = gpu_mat_mul_rows(qkv_items, normed, B);
    if (qkv.size() < B * (Q + 2 * KV)) invariant_broken("dspark: block query/key/value product too short");
    // The product is laid out as B query rows, then B key rows, then B value rows; the three
    // pointers mark those sections inside `qkv`, which must stay alive and unresized while they
    // are used.
    float* q = qkv.data();
    float* k = q + B * Q;
    const float* v = k + B * KV;
    parallel_for(B, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        norm_rotate_row(std::span<float>(q + r * Q, Q), H, l.attn_q_norm, d.eps, d.rope_base, p + r);
        norm_rotate_row(std::span<float>(k + r * KV, KV), H, l.attn_k_norm, d.eps, d.rope_base, p + r);
      }
    });

    // The window limits only the context, never the block's own rows. With p = 1500 and a window
    // of 1024, s is 476 and 1024 context positions are read. Context held beyond p is not looked
    // at.
    const std::uint64_t s = (l.sliding && p > d.sliding_window) ? p - d.sliding_window : 0;
    const std::uint64_t nctx = p - s;
    const float* ck = d.ctx_k[li].data();
    const float* cv = d.ctx_v[li].data();
    std::vector<float> attn(B * Q, 0.0f);
    parallel_for(B * d.n_head, 1, [&](std::size_t b, std::size_t e) {
      std::vector<float> scores(nctx + B);
      for (std::size_t task = b; task < e; ++task) {
        // One task is one pair of block row and query head, so each writes a separate slice of
        // `attn`. With 20 heads, task 45 is row 2, head 5; with groups of 4, query heads 4 to 7
        // share key/value head 1.
        const std::uint64_t r = task / d.n_head, h = task % d.n_head, kh = h / G;
        const float* qh = q + r * Q + h * H;
        for (std::uint64_t t = 0; t < nctx; ++t) {
          const float* kr = ck + (s + t) * KV + kh * H;
          float dot = 0.0f;
          for (std::uint64_t c = 0; c < H; ++c) dot += qh[c] * kr[c];
          scores[t] = dot * scale;
        }
        // No causal mask is applied: each row also attends to later rows of the block, which is
        // why one pass can serve all drafted positions.
        for (std::uint64_t j = 0; j < B; ++j) {
          const float* kr = k + j * KV + kh * H;
          float dot = 0.0f;
          for (std::uint64_t c = 0; c < H; ++c) dot += qh[c] * kr[c];
          scores[nctx + j] = dot * scale;
        }
        // Context and block scores share one softmax, so their weights sum to 1 together. Taking
        // off the maximum first keeps `exp` from overflowing and makes the sum at least 1.
        const float mx = *std::max_element(scores.begin(), scores.end());
        float sum = 0.0f;
        for (float& x : scores) {
          x = std::exp(x - mx);
          sum += x;
        }
        float* o = attn.data() + r * Q + h * H;
        for (std::uint64_t t = 0; t < nctx; ++t) {
          const float w = scores[t] / sum;
          const float* vr = cv + (s + t) * KV + kh * H;
          for (std::uint64_t c = 0; c < H; ++c) o[c] += w * vr[c];
        }
        for (std::uint64_t j = 0; j < B; ++j) {
          const float w = scores[nctx + j] / sum;
          const float* vr = v + j * KV + kh * H;
          for (std::uint64_t c = 0; c < H; ++c) o[c] += w * vr[c];
        }
      }
    });
    {
      const auto rows = row_spans(attn, Q);
      const std::vector<float> o = mat_mul_rows(l.attn_output, rows);
      for (std::uint64_t i = 0; i < B * E; ++i) hidden[i] += o[i];
    }

    std::copy(hidden.begin(), hidden.end(), normed.begin());
    for (std::uint64_t r = 0; r < B; ++r) rms_norm(std::span<float>(normed.data() + r * E, E), l.ffn_norm, d.eps);
    const MatBlock ffn_items[] = {{l.ffn_gate, 0}, {l.ffn_up, 0}};
    std::vector<float> gu = gpu_mat_mul_rows(ffn_items, normed, B);
    if (gu.size() < 2 * B * F) invariant_broken("dspark: block gate/up product too short");
    // The first B * F values are the gate and the next B * F the up projection. The SiLU of the
    // gate times the up value overwrites the gate half only, so no index reads what another has
    // written; a gate of 2 with an up value of 3 gives about 5.28. The down projection then reads
    // just that first half.
    parallel_for(B * F, 0, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const float g = gu[i];
        gu[i] = g / (1.0f + std::exp(-g)) * gu[B * F + i];
      }
    });
    {
      const auto rows = row_spans(std::span<const float>(gu.data(), B * F), F);
      const std::vector<float> o = mat_mul_rows(l.ffn_down, rows);
      for (std::uint64_t i = 0; i < B * E; ++i) hidden[i] += o[i];
    }
  }
  for (std::uint64_t r = 0; r < B; ++r) rms_norm(std::span<float>(hidden.data() + r * E, E), d.output_norm, d.eps);
  return hidden;
}

// ---- Markov head -----------------------------------------------------------

void markov_step(const DSparkDrafter& d, std::uint32_t token, std::span<float> state, std::span<float> joint,
                 std::span<float> values) {
  const std::uint64_t R = d.rank;
  // The check has to come before the row offset is formed, since `token * rb` is used directly as
  // a byte offset into the table.
  if (token >= d.markov_w1.rows) invariant_broken("dspark: markov_w1 row past the table");
  // Fills the first two parts of `joint`, the previous state and the token's vector. The caller
  // must already have placed the block row and the context row behind them.
  std::copy(state.begin(), state.end(), joint.begin());
  const std::uint64_t rb = row_bytes(d.markov_w1.quant, d.markov_w1.cols);
  dequantize_row(d.markov_w1.quant, d.markov_w1.data + token * rb, rb, joint.data() + R, R);
  std::vector<float> q(3 * R);
  mat_vec(d.joint_proj, joint, q);
  const std::size_t nb = std::min<std::size_t>(3 * R, d.joint_proj_bias.size());
  for (std::size_t i = 0; i < nb; ++i) q[i] += d.joint_proj_bias[i];
  for (std::uint64_t i = 0; i < R; ++i) {
    const float z = sigmoid(q[i]);
    const float c = std::tanh(q[R + i]);
    // The gate blends old and new: near 1 keeps the old state, near 0 takes the candidate. A state
    // of 0.5, a candidate of -0.1 and a gate of 0.25 give 0.05. All of `q` was computed from the
    // old state, so updating in place does not affect `values`.
    state[i] = c + z * (state[i] - c);
    values[i] = std::tanh(q[2 * R + i]);
  }
}

bool markov_gpu_upload(DSparkDrafter& d, const DSparkTarget& target) {
  auto* head = std::get_if<VocabLogits>(&d.markov_head);
  if (head == nullptr) return false;
  // `device` is an optional inside an optional: the outer one records that an upload was tried,
  // the inner one holds the copy if it worked. Later calls therefore return the first outcome
  // without trying again.
  if (head->device) return head->device->has_value();
  head->device.emplace();  // the attempt is made once, whatever its outcome
  if (target.output == nullptr || target.output->rows < head->markov_w2.rows || d.n_embd < d.rank) return false;
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return false;
  HybridLock lock(*ctx);
  if (ctx->devices.empty() || !ctx->devices[0]->backend) return false;
  Backend& be = *ctx->devices[0]->backend;
  auto w2 = be.upload_matrix(mat_view(head->markov_w2));
  if (!w2) return false;
  const std::uint64_t bytes = head->markov_w2_bias.size() * sizeof(float);
  // At least 4 bytes are requested so that an empty bias does not ask for a zero-sized buffer.
  auto bias = be.alloc(std::max<std::uint64_t>(bytes, 4));
  if (!bias) return false;
  if (bytes > 0 && !be.upload(head->markov_w2_bias.data(), bytes, *bias, 0)) return false;
  // The copy is stored only after both uploads have succeeded, so a filled inner optional means
  // that matrix and bias are both on the device.
  head->device->emplace(MarkovDeviceCopy{std::move(*w2), std::move(*bias)});
  return true;
}

namespace {

// The device logits of the target head for out rows 1 .. n_draft, then one
// device step per proposal. Any failure returns none; the proposals made
// before it are in `props`.
struct DeviceRun {
  // The backend is borrowed from the shared device context, while the buffers and the head matrix
  // are kept for the whole draft call so that each step can reuse them.
  Backend* be = nullptr;
  DSparkDeviceBuffers bufs;
  DeviceMatrix head;
};

std::optional<DeviceRun> device_logits(const DSparkDrafter& d, const DSparkTarget& target,
                                       std::span<const float> out, std::uint64_t n_draft) {
  if (!target.ensure_batch_workspace || target.output == nullptr) return std::nullopt;
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return std::nullopt;
  // The lock covers this call only and is released on return; `device_step` takes it again for
  // each proposal.
  HybridLock lock(*ctx);
  if (ctx->devices.empty() || !ctx->devices[0]->backend) return std::nullopt;
  DeviceRun run;
  run.be = ctx->devices[0]->backend.get();
  auto bufs = target.ensure_batch_workspace(*run.be, n_draft);
  if (!bufs) return std::nullopt;
  run.bufs = std::move(*bufs);
  if (!target.output->handle || *target.output->handle == kStreamedHandle) return std::nullopt;  // "output.weight not on GPU"
  run.head = locked_device_mat(*ctx, target.output->handle);
  const std::uint64_t E = d.n_embd;
  // Row 0 belongs to the known token, so the upload starts one row in. A single product then
  // yields the target logits for all drafted positions, stored as consecutive rows of
  // `run.head.rows` values.
  if (!run.be->upload(out.data() + E, n_draft * E * sizeof(float), run.bufs.batch_input, 0)) return std::nullopt;
  const auto rows = static_cast<std::int32_t>(run.head.rows);
  if (!run.be->gemvn_qx(run.head, run.bufs.batch_input.addr, static_cast<std::int32_t>(E), 0, run.bufs.logits.addr,
                        rows, n_draft))
    return std::nullopt;
  return run;
}

std::optional<std::uint32_t> device_step(const DSparkTarget& target, DeviceRun& run, const MarkovDeviceCopy& copy,
                                         const VocabLogits& head, std::span<const float> values, std::uint64_t k) {
  // Only ids that the target vocabulary, the matrix and the bias all cover can be proposed.
  const std::uint64_t n = std::min({target.vocab, head.markov_w2.rows, head.markov_w2_bias.size()});
  if (n == 0) return std::nullopt;  // "markov_w2: empty vocabulary intersection"
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return std::nullopt;
  HybridLock lock(*ctx);
  Backend& be = *run.be;
  if (!be.upload(values.data(), values.size() * sizeof(float), run.bufs.scratch_input, 0)) return std::nullopt;
  if (!be.gemvn_qx(copy.w2, run.bufs.scratch_input.addr, static_cast<std::int32_t>(values.size()), 0,
                   run.bufs.scratch_logits.addr, static_cast<std::int32_t>(copy.w2.rows), 1))
    return std::nullopt;
  // Selects the logits of proposal k by byte offset: with 1000 head rows, k = 2 starts 8000 bytes
  // in.
  const DevAddr logits_k = run.bufs.logits.addr + k * run.head.rows * sizeof(float);
  // The sums are built in the scratch buffer. Logits go in first and the bias second, the same
  // grouping as in the host loop of `dspark_draft`.
  if (!be.add(run.bufs.scratch_logits.addr, logits_k, n)) return std::nullopt;
  if (!be.add(run.bufs.scratch_logits.addr, copy.bias.addr, n)) return std::nullopt;
  if (!be.argmax(run.bufs.scratch_logits.addr, static_cast<std::int32_t>(n), 1, run.bufs.result.addr))
    return std::nullopt;
  std::uint32_t idx = 0;
  if (!be.download(run.bufs.result, 0, &idx, 4)) return std::nullopt;
  // An index outside the shared range counts as a failed step, so the caller scores that position
  // on the host instead.
  if (idx >= n) return std::nullopt;
  return idx;
}

}  // namespace

std::vector<std::uint32_t> dspark_draft(DSparkDrafter& d, const DSparkTarget& target, std::uint32_t last_token,
                                        std::uint64_t p, std::uint64_t want,
                                        std::vector<std::vector<float>>* scores) {
  // The cheap refusals come before the block pass. An empty result means that nothing could be
  // drafted; it is not reported as an error.
  const std::uint64_t n_draft = draft_count(d, want);
  if (n_draft == 0 || !draft_guard(d, last_token, p)) return {};
  const std::vector<float> out = dspark_block_out(d, target, last_token, p);
  if (out.empty()) return {};
  const std::uint64_t R = d.rank, E = d.n_embd;
  // The recurrent state starts at zero on every call, so nothing carries over between drafts.
  std::vector<float> state(R, 0.0f), values(R), joint(2 * R + 2 * E, 0.0f);
  // The last E values of `joint` hold the fused context of position p - 1, the newest committed
  // one. They are set once because they stay the same for every proposal of the call.
  std::copy_n(d.markov_ctx.data() + (p - 1) * E, E, joint.data() + 2 * R + E);
  std::vector<std::uint32_t> props;
  std::uint32_t token = last_token;

  if (auto* hidden_head = std::get_if<HiddenOut>(&d.markov_head)) {
    std::vector<float> h(E);
    for (std::uint64_t k = 0; k < n_draft; ++k) {
      // A token chosen in the previous round may have no row in the table. Drafting then stops,
      // and the proposals already made are returned.
      if (token >= d.markov_w1.rows) break;
      std::copy_n(out.data() + (k + 1) * E, E, joint.data() + 2 * R);
      markov_step(d, token, state, joint, values);
      mat_vec(hidden_head->dspark_hidden_out, values, h);
      const float* row = out.data() + (k + 1) * E;
      const std::size_t nb = std::min<std::size_t>(E, hidden_head->dspark_hidden_out_bias.size());
      // The projected values act as a correction on the block row, so the target's head scores a
      // vector of its own hidden width.
      for (std::size_t i = 0; i < nb; ++i) h[i] = (hidden_head->dspark_hidden_out_bias[i] + h[i]) + row[i];
      // The full logits need an extra host product per proposal, so they are computed only on
      // request; the choice itself still comes from `head_argmax`.
      if (scores != nullptr && target.output != nullptr) {
        std::vector<float> y(target.output->rows);
        mat_vec(*target.output, h, y);
        y.resize(std::min(target.vocab, target.output->rows));
        scores->push_back(std::move(y));
      }
      token = target.head_argmax(h);
      props.push_back(token);
    }
    return props;
  }

  auto& head = std::get<VocabLogits>(d.markov_head);
  if (target.output == nullptr) return {};
  const bool have_copy = markov_gpu_upload(d, target);
  std::optional<DeviceRun> run;
  // Asking for scores keeps the work on the host, because the device path brings back only the
  // winning index and not the logits.
  if (have_copy && scores == nullptr) run = device_logits(d, target, out, n_draft);
  const std::uint64_t n = std::min({target.vocab, head.markov_w2.rows, head.markov_w2_bias.size()});
  std::vector<float> cpu_logits;  // n_draft rows of `vocab_cols`, computed on first need
  std::uint64_t vocab_cols = 0;
  std::vector<float> markov(head.markov_w2.rows);
  for (std::uint64_t k = 0; k < n_draft; ++k) {
    if (token >= d.markov_w1.rows) break;
    std::copy_n(out.data() + (k + 1) * E, E, joint.data() + 2 * R);
    markov_step(d, token, state, joint, values);
    std::optional<std::uint32_t> pick;
    if (run) {
      // `markov_step` has already advanced the state for this k, so a failed device step falls
      // through to host scoring of the same `values` without repeating it.
      pick = device_step(target, *run, **head.device, head, values, k);
      if (!pick) run.reset();  // off for the rest of the call
    }
    if (!pick) {
      // All drafted rows are multiplied at once on first need, including those already settled on
      // the device. That keeps row k at `k * vocab_cols` even when the switch to the host happens
      // partway through.
      if (cpu_logits.empty() && n > 0) {
        const auto rows = row_spans(std::span<const float>(out.data() + E, n_draft * E), E);
        cpu_logits = mat_mul_rows(*target.output, rows);
        vocab_cols = target.output->rows;
      }
      mat_vec(head.markov_w2, values, markov);
      std::uint32_t best = 0;
      float best_score = -std::numeric_limits<float>::infinity();
      std::vector<float> kept;
      for (std::uint64_t v = 0; v < n; ++v) {
        const float sc = (cpu_logits[k * vocab_cols + v] + markov[v]) + head.markov_w2_bias[v];
        if (scores != nullptr) kept.push_back(sc);
        // The strict comparison keeps the lowest id when scores tie.
        if (sc > best_score) {
          best_score = sc;
          best = static_cast<std::uint32_t>(v);
        }
      }
      if (scores != nullptr) scores->push_back(std::move(kept));
      pick = best;
    }
    // The choice becomes the input token of the next step, which is what makes the proposals
    // depend on each other although the block rows were computed together.
    token = *pick;
    props.push_back(token);
  }
  return props;
}

}  // namespace torvex
