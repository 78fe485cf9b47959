// The DFlash block drafter on the device. Its context: every target pass
// copies the rows after the drafter's target layers into the capture rows;
// before the next pass (or round) the positions of the sequence not yet in
// the context are projected ("fc", then the hidden norm) and run through
// each drafter layer's key and value products, key norm and rotation into
// its cache. A block: row 0 the token's embedding, rows 1..n the mask
// token's, all scaled; every drafter layer attends from each block row over
// the context and the whole block (the last block position is every row's
// last visible one), then its feed-forward block; with convolutions each
// path convolves its input and its output along the block with per-row
// taps. The final norm and the target's output head give each mask row's
// logits; a candidate selector rescores each row's best logits on the host.
#include "gpu_model/dflash.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "backend/kernel_names.hpp"
#include "base/argmax.hpp"
#include "base/invariant.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "gpu_model/slots.hpp"
#include "ops/draft.hpp"
#include "weights/dot.hpp"
#include "weights/drafts.hpp"
#include "weights/products.hpp"
#include "weights/weights.hpp"

namespace torvex {
namespace {

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

bool greedy(const Sampler& s) { return s.temp <= 0.0f; }

// A product of a matrix with n rows of `width` floats: one GEMM in the GEMM
// form (when the matrix's rows are whole tiles of 64 values), else a
// product per row.
Result<void> rows_product(Backend& b, const DeviceMatrix& w, DevAddr x, std::uint64_t width, DevAddr y,
                          std::uint64_t n, bool gemm = false) {
  if (gemm && w.cols % 64 == 0) return b.gemm(w, n, x, i32(width), y, i32(w.rows), 0);
  if (n == 1) return b.gemv(w, x, y);
  return b.gemvn(w, x, i32(width), y, i32(w.rows), n);
}

// The causal convolution of n rows of `x` (n_embd wide) into d.conv with
// the path's dynamic taps and one half of its static taps.
Result<void> convolve(Backend& b, const GpuDflashDrafter& d, DevAddr x, DevAddr taps, const GpuBuffer& base,
                      std::uint64_t n, std::int32_t half) {
  const DFlashConfig& c = d.config;
  return b.dflash2_conv(x, taps, base.addr, d.conv.addr, i32(c.n_embd), i32(c.conv_group_size),
                        i32(c.conv_kernel_size), i32(n), half);
}

Result<void> upload_row_positions(Backend& b, const GpuBuffer& dst, std::uint64_t n, auto position_of) {
  std::vector<std::uint32_t> words(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) words[2 * i] = static_cast<std::uint32_t>(position_of(i));
  return b.upload(words.data(), 4 * words.size(), dst, 0);
}

// A product of n rows of `width` floats at `x` with their int8 copy `xq`:
// per row on the copy, or as rows_product in the GEMM form or without a
// copy.
Result<void> copy_product(Backend& b, const DeviceMatrix& w, DevAddr x, std::uint64_t width, DevAddr xq, DevAddr y,
                          std::uint64_t n, bool gemm) {
  if (gemm || xq == 0) return rows_product(b, w, x, width, y, n, gemm);
  return b.gemvn_qx(w, x, i32(width), xq, y, i32(w.rows), n);
}

// Keys (normalised per head, rotated) and values of n rows already in the
// key and value rows at `at` bytes into the layer's cache at the positions
// from the first word of `positions` on, as one launch.
Result<void> store_keys(Backend& b, const GpuDflashDrafter& d, const GpuDflashLayer& l, std::uint64_t n,
                        const GpuBuffer& positions, std::uint64_t at) {
  const DFlashConfig& c = d.config;
  const std::uint64_t hd = c.head_dim;
  return b.rms_norm_rope_kv(d.k_raw.addr + at, i32(hd), l.k_norm.addr, d.k.addr + at, hd, n * c.n_head_kv, c.eps,
                            c.n_head_kv, c.n_rot, positions.addr, c.rope_base, d.v.addr + at, l.k_cache.addr,
                            l.v_cache.addr);
}

// A scratch buffer of the shard's own passes that the drafter's passes
// borrow for their int8 copies.
DevAddr scratch(const GpuModel& shard, std::string_view name) {
  auto it = shard.scratch.find(name);
  if (it == shard.scratch.end()) invariant_broken(fmt::format("gpu model: no scratch buffer \"{}\"", name));
  return it->second.addr;
}

// The drafter's passes are captured as graphs unless the model carries
// run-time adapters (their deltas are added on the host).
Result<void> run_captured(GpuModel& shard, GraphKey key, const std::function<Result<void>()>& pass) {
  if (model_has_lora(shard)) return pass();
  return shard.backend->graph(key, pass);
}

bool context_gemm(const GpuDflashDrafter& d, std::uint64_t count) {
  return !d.layers.empty() && dflash_gemm_form(d.layers.front().k, count);
}

// The context pass of `count` rows at `rows` (their positions uploaded):
// the projection of the captured rows and its norm (with one int8 copy in
// the per-row form), every layer's key and value rows, then every layer's
// key norm, rotation and store.
Result<void> context_pass(GpuModel& shard, DevAddr rows, std::uint64_t count) {
  GpuDflashDrafter& d = *shard.dflash;
  const DFlashConfig& c = d.config;
  Backend& b = *shard.backend;
  const std::uint64_t e = c.n_embd, j = c.target_layer_ids.size(), kvw = c.n_head_kv * c.head_dim;
  const bool gemm = context_gemm(d, count);
  const DevAddr hq = gemm ? 0 : scratch(shard, "hq");
  TRY(rows_product(b, d.fc, rows, j * e, d.fused.addr, count, gemm));
  TRY(b.rms_norm_ex(d.fused.addr, i32(e), d.hidden_norm.addr, d.fused_norm.addr, i32(e), i32(e), count, c.eps, hq,
                    0));
  const std::uint64_t layer_bytes = 4 * kStepRows * kvw;
  TRY(b.parallel([&]() -> Result<void> {
    for (std::size_t i = 0; i < d.layers.size(); ++i) {
      const GpuDflashLayer& l = d.layers[i];
      const DevAddr k = d.k_raw.addr + i * layer_bytes, v = d.v.addr + i * layer_bytes;
      if (gemm) {
        TRY(rows_product(b, l.k, d.fused_norm.addr, e, k, count, true));
        TRY(rows_product(b, l.v, d.fused_norm.addr, e, v, count, true));
      } else {
        TRY(b.gemv_pair(l.k, l.v, d.fused_norm.addr, i32(e), hq, k, v, count));
      }
    }
    return {};
  }));
  return b.parallel([&]() -> Result<void> {
    for (std::size_t i = 0; i < d.layers.size(); ++i)
      TRY(store_keys(b, d, d.layers[i], count, d.context_positions, i * layer_bytes));
    return {};
  });
}

}  // namespace

bool dflash_gemm_form(const DeviceMatrix& first, std::uint64_t rows) {
  const std::optional<std::string> v = run_switch("TORVEX_DFLASH_GEMM");
  return v && *v != "0" && rows > 7 && first.type == QuantType::F32;
}

Result<void> check_dflash_tensors(const Model& model, const DFlashConfig& d) {
  const ModelConfig& t = model.config;
  if (d.n_layer == 0 || d.n_head_kv == 0 || d.head_dim == 0 || d.n_embd != t.n_embd || d.n_head == 0 ||
      d.n_head % d.n_head_kv != 0 || d.n_ff == 0 || d.head_dim < d.n_rot || d.mask_token_id >= t.n_vocab)
    return fail(
        "draft model: bad DFlash metadata (layers {}, embd {} for a {} target, heads {}/{}x{}, rope {}, ff {}, mask "
        "token {})",
        d.n_layer, d.n_embd, t.n_embd, d.n_head, d.n_head_kv, d.head_dim, d.n_rot, d.n_ff, d.mask_token_id);
  const std::uint64_t e = d.n_embd, q = d.n_head * d.head_dim, kv = d.n_head_kv * d.head_dim;
  const ModelWeights& w = model.weights;
  TRY(check_draft_tensor_dims(w, "dflash.fc.weight", e, e * d.target_layer_ids.size()));
  TRY(check_draft_tensor_dims(w, "dflash.hidden_norm.weight", 1, e));
  TRY(check_draft_tensor_dims(w, "dflash.norm.weight", 1, e));
  const std::uint64_t g = d.conv_kernel_size, h = d.conv_group_size;
  if (g != 0 && (h == 0 || e % h != 0)) return fail("draft model: conv group size {} does not divide {}", h, e);
  struct Shape {
    const char* name;
    std::uint64_t rows, row_len;
  };
  const Shape shapes[] = {{"attn_norm", 1, e}, {"ffn_norm", 1, e},  {"attn_q_norm", 1, d.head_dim},
                          {"attn_k_norm", 1, d.head_dim}, {"attn_q", q, e}, {"attn_k", kv, e},
                          {"attn_v", kv, e},  {"attn_output", e, q}, {"ffn_gate", d.n_ff, e},
                          {"ffn_up", d.n_ff, e},  {"ffn_down", e, d.n_ff}};
  for (std::uint64_t i = 0; i < d.n_layer; ++i) {
    for (const Shape& s : shapes)
      TRY(check_draft_tensor_dims(w, fmt::format("dflash.blk.{}.{}.weight", i, s.name), s.rows, s.row_len));
    if (g == 0) continue;
    for (const char* conv : {"attn_conv", "mlp_conv"}) {
      TRY(check_draft_tensor_dims(w, fmt::format("dflash.blk.{}.{}_proj.weight", i, conv), (e / h) * 2 * g, e));
      const TensorView base = TRY(weights_tensor(w, fmt::format("dflash.blk.{}.{}_base.weight", i, conv)));
      if (base.ne0 * base.ne1 != 2 * g * e)
        return fail("draft model: layer {} {}_base has {} values, its metadata needs {}", i, conv, base.ne0 * base.ne1,
                    2 * g * e);
    }
  }
  if (d.selector_rank != 0) {
    TRY(check_draft_tensor_dims(w, "dflash.selector.hidden_proj.weight", d.selector_rank, e));
    // The codebooks: rows of selector_rank values (rows past a codebook's
    // end count as zeros).
    for (const char* book : {"dflash.selector.pred_codebook.weight", "dflash.selector.succ_codebook.weight"}) {
      const TensorView v = TRY(weights_tensor(w, book));
      if (v.ne0 != d.selector_rank)
        return fail("draft model: tensor {} has rows of {} values, its metadata needs {}", book, v.ne0,
                    d.selector_rank);
    }
  }
  return {};
}

GraphKey dflash_block_key(std::uint64_t rows, std::uint64_t slot, bool gq_zero, bool extent_zero, bool greedy,
                          bool subset, bool gemm) {
  return rows | (slot << 16) | kDflashBlockTag | (GraphKey{gq_zero} << 8) | (GraphKey{extent_zero} << 9) |
         (GraphKey{greedy} << 10) | (GraphKey{greedy && subset} << 11) | (GraphKey{gemm} << 12);
}

GraphKey dflash_context_key(std::uint64_t count, std::uint64_t slot, bool gemm) {
  return count | kDflashContextTag | (slot << 16) | (GraphKey{gemm} << 12);
}

Result<void> dflash_append_context(GpuModel& shard, DevAddr rows, std::uint64_t first, std::uint64_t count) {
  TRY(upload_row_positions(*shard.backend, shard.dflash->context_positions, count,
                           [&](std::uint64_t i) { return first + i; }));
  return context_pass(shard, rows, count);
}

Result<void> dflash_capture_pending(GpuModel& shard) {
  if (!shard.dflash) return {};
  GpuDflashDrafter& d = *shard.dflash;
  // A sequence cut back below the context: the rows past the cut are
  // written again as the sequence grows.
  if (shard.position <= d.ctx_filled) {
    d.ctx_filled = shard.position;
    return {};
  }
  if (shard.position > shard.ctx_len)
    return fail("dflash KV full ({} + {} > {})", d.ctx_filled, shard.position - d.ctx_filled, shard.ctx_len);
  // The last pass began where the context ended and captured the
  // positions from there on. Anything else (a sequence restored without a
  // pass) has no captured rows: the context goes on from the position.
  const std::uint64_t to = std::min(shard.position, shard.pass_start + kStepRows);
  if (shard.pass_start == d.ctx_filled && d.ctx_filled < to) {
    const std::uint64_t count = to - d.ctx_filled, first = d.ctx_filled;
    TRY(upload_row_positions(*shard.backend, d.context_positions, count, [&](std::uint64_t i) { return first + i; }));
    TRY(run_captured(shard, dflash_context_key(count, shard.current_slot, context_gemm(d, count)),
                     [&]() { return context_pass(shard, d.capture.addr, count); }));
  }
  d.ctx_filled = shard.position;
  return {};
}

bool dflash_block_gemm(const GpuDflashDrafter& d, std::uint64_t rows) {
  return !d.layers.empty() && dflash_gemm_form(d.layers.front().q, rows);
}

Result<void> dflash_block_pass(GpuModel& shard, std::uint64_t n, std::uint64_t first, bool pick) {
  GpuDflashDrafter& d = *shard.dflash;
  const DFlashConfig& c = d.config;
  Backend& b = *shard.backend;
  const std::uint64_t e = c.n_embd, hd = c.head_dim, qw = c.n_head * hd;
  const auto ew = i32(e);
  const bool gemm = dflash_block_gemm(d, n);
  const bool conv = c.conv_kernel_size != 0;
  // The per-row form reads int8 copies of the products' inputs.
  const DevAddr hq = gemm ? 0 : scratch(shard, "hq"), attq = gemm ? 0 : scratch(shard, "attq");
  // Every row sees the whole block: the attention's row positions are the
  // last block position; the keys go to the rows' own positions.
  const std::int32_t split = first + n < 2048 ? std::numeric_limits<std::int32_t>::max() : 0;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // A product of the block's rows at `x` with the int8 copy `xq`.
  auto product = [&](const DeviceMatrix& w, DevAddr x, std::uint64_t width, DevAddr xq, DevAddr y) {
    return copy_product(b, w, x, width, xq, y, n, gemm);
  };
  // With convolutions each path convolves its input (first half of the
  // static taps) and its output (second half) with the same dynamic taps;
  // the convolved input gets a fresh int8 copy.
  auto convolved_input = [&](const DeviceMatrix& proj, DevAddr taps, const GpuBuffer& base) -> Result<void> {
    TRY(product(proj, d.xn.addr, e, hq, taps));
    TRY(convolve(b, d, d.xn.addr, taps, base, n, 0));
    if (hq) TRY(b.quant_xq(d.conv.addr, ew, ew, n, hq));
    return {};
  };
  for (const GpuDflashLayer& l : d.layers) {
    TRY(b.rms_norm_ex(d.x.addr, ew, l.attn_norm.addr, d.xn.addr, ew, ew, n, c.eps, hq, 0));
    DevAddr in = d.xn.addr;
    if (conv) {
      TRY(convolved_input(l.attn_conv_proj, d.attn_taps.addr, l.attn_conv_base));
      in = d.conv.addr;
    }
    TRY(b.parallel([&]() -> Result<void> {
      TRY(product(l.q, in, e, hq, d.q_raw.addr));
      TRY(product(l.k, in, e, hq, d.k_raw.addr));
      return product(l.v, in, e, hq, d.v.addr);
    }));
    // Query and key norms, rotation at the rows' positions, and the store
    // of the block's keys and values.
    TRY(b.rms_norm_rope_qkv(d.q_raw.addr, i32(hd), l.q_norm.addr, d.q.addr, n * c.n_head, c.n_head, d.k_raw.addr,
                            l.k_norm.addr, d.k.addr, n * c.n_head_kv, c.n_head_kv, hd, c.eps, c.n_rot,
                            d.block_positions.addr, c.rope_base, d.v.addr, l.k_cache.addr, l.v_cache.addr));
    const std::int32_t window = l.swa ? i32(c.sliding_window) : 0;
    const DevAddr wrote = TRY(b.attn_decode_xq(d.q.addr, l.k_cache.addr, l.v_cache.addr, 0, d.att.addr, d.attp.addr,
                                               d.block_extent.addr, c.n_head, c.n_head_kv, hd, scale, split, n, attq,
                                               0, 0, 0, window));
    TRY(product(l.o, d.att.addr, qw, wrote, d.mix.addr));
    DevAddr out = d.mix.addr;
    if (conv) {
      TRY(convolve(b, d, d.mix.addr, d.attn_taps.addr, l.attn_conv_base, n, 1));
      out = d.conv.addr;
    }
    TRY(b.rms_norm_ex(d.x.addr, ew, l.ffn_norm.addr, d.xn.addr, ew, ew, n, c.eps, hq, out));
    in = d.xn.addr;
    if (conv) {
      TRY(convolved_input(l.mlp_conv_proj, d.mlp_taps.addr, l.mlp_conv_base));
      in = d.conv.addr;
    }
    TRY(b.parallel([&]() -> Result<void> {
      TRY(product(l.gate, in, e, hq, d.gate.addr));
      return product(l.up, in, e, hq, d.up.addr);
    }));
    DevAddr down_q = 0;
    if (gemm || gpu_float_input_type(l.down.type)) {
      TRY(b.swiglu(d.gate.addr, d.up.addr, n * c.n_ff));
    } else {
      down_q = scratch(shard, "ffq");
      TRY(b.swiglu_q(d.gate.addr, d.up.addr, c.n_ff, n, down_q));
    }
    TRY(product(l.down, d.gate.addr, c.n_ff, down_q, d.ye.addr));
    out = d.ye.addr;
    if (conv) {
      TRY(convolve(b, d, d.ye.addr, d.mlp_taps.addr, l.mlp_conv_base, n, 1));
      out = d.conv.addr;
    }
    TRY(b.add(d.x.addr, out, n * e));
  }
  // The drafted rows' logits through the target's output head (only the
  // subset's rows while a picking pass uses it), with a candidate selector
  // their selector rows, else in a picking pass each row's arg-max.
  if (n < 2) return {};
  const std::uint64_t rows = n - 1;
  TRY(b.rms_norm_ex(d.x.addr + 4 * e, ew, d.norm.addr, d.xn.addr, ew, ew, rows, c.eps, hq, 0));
  if (c.selector_rank != 0)
    TRY(copy_product(b, d.selector, d.xn.addr, e, hq, d.selector_rows.addr, rows, gemm));
  const DeviceMatrix& head = *shard.output_head;
  std::uint64_t width = head.rows;
  if (pick && d.subset && d.vocab_subset_on) {
    TRY(b.gemv_rows_n(head, d.xn.addr, ew, hq, d.subset->device_ids(), d.subset->device_count(),
                      shard.logits_rows.addr, rows));
    width = d.subset->ids.size();
  } else {
    TRY(copy_product(b, head, d.xn.addr, e, hq, shard.logits_rows.addr, rows, gemm));
  }
  if (!pick || c.selector_rank != 0) return {};
  return b.argmax(shard.logits_rows.addr, i32(width), rows, d.picks.addr);
}

Result<DflashRescored> dflash_rescore_candidates(const DflashSelectorBooks& sel, std::uint32_t previous,
                                                 std::uint64_t positions, std::span<const float> logits,
                                                 std::uint64_t width, std::span<const std::uint32_t> subset_ids,
                                                 std::span<const float> selector_rows, float scale, Sampler& sampler) {
  const std::uint64_t r = sel.rank;
  if (width == 0 || logits.size() < positions * width || selector_rows.size() < positions * r ||
      (!subset_ids.empty() && subset_ids.size() < width))
    return fail("dflash selector: {} logits and {} selector values for {} positions of {} candidates", logits.size(),
                selector_rows.size(), positions, width);
  auto book_row = [&](const TensorView& book, std::uint64_t row, std::span<float> out) {
    if (row < book.ne1 && book.ne0 == r)
      dequantize_tensor_row(book, row, out);
    else
      std::fill(out.begin(), out.end(), 0.0f);
  };
  const std::uint64_t k = std::clamp<std::uint64_t>(sel.top_k, 1, width);
  DflashRescored out;
  std::vector<float> p(r), succ(r), scores;
  std::vector<std::uint32_t> cand;
  std::uint32_t prev = previous;
  for (std::uint64_t o = 0; o < positions; ++o) {
    const std::span<const float> row = logits.subspan(o * width, width);
    // The k best logits, then back in id order.
    cand.resize(width);
    std::iota(cand.begin(), cand.end(), 0u);
    if (k < width) {
      std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k - 1), cand.end(),
                       [&](std::uint32_t a, std::uint32_t b) {
                         const std::int32_t ka = total_order_key(row[a]), kb = total_order_key(row[b]);
                         return ka != kb ? ka > kb : a < b;
                       });
      cand.resize(k);
      std::sort(cand.begin(), cand.end());
    }
    book_row(sel.predecessor, prev, p);
    for (std::uint64_t i = 0; i < r; ++i) p[i] *= selector_rows[o * r + i];
    auto token_of = [&](std::uint32_t c) { return subset_ids.empty() ? c : subset_ids[c]; };
    scores.assign(cand.size(), 0.0f);
    for (std::size_t i = 0; i < cand.size(); ++i) {
      book_row(sel.successor, token_of(cand[i]), succ);
      scores[i] = row[cand[i]] * scale + dot_f32(p, succ);
    }
    std::uint32_t chosen = 0;
    if (sampler.temp <= 0.0f) {
      float best = -std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < scores.size(); ++i)
        if (scores[i] > best) {
          best = scores[i];
          chosen = static_cast<std::uint32_t>(i);
        }
    } else {
      auto [i, dist] = TRY(sample_draft(sampler, scores));
      chosen = i;
      for (auto& [t, prob] : dist) t = token_of(cand[t]);
      out.dists.push_back(std::move(dist));
    }
    prev = token_of(cand[chosen]);
    out.tokens.push_back(prev);
  }
  return out;
}

std::uint64_t dflash_draft_count(std::uint64_t block, std::uint64_t block_size, std::uint64_t limit) {
  const std::uint64_t n = block < 2 ? 1 : std::min(block, block_size) - 1;
  return std::min(n, limit);
}

std::optional<std::uint64_t> dflash_fixed_block(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parse_plus_decimal(*text);
}

void dflash_adapt_block(GpuDflashDrafter& d, std::uint64_t a, std::uint64_t n) {
  const std::uint64_t size = d.config.block_size;
  const std::uint64_t c = std::min(d.cur_block, size);
  auto low = [&](std::uint64_t shrink_to) {
    if (d.low_rounds == 0) {
      d.low_rounds = 1;
    } else {
      d.cur_block = shrink_to;
      d.low_rounds = 0;
    }
  };
  if (c <= 8) {
    if (a >= 6 || a == n) d.cur_block = std::min<std::uint64_t>(size, 12);
    d.low_rounds = 0;
  } else if (c <= 12) {
    if (a >= 9 || a == n) {
      d.cur_block = std::min<std::uint64_t>(size, 16);
      d.low_rounds = 0;
    } else if (a >= 5) {
      d.low_rounds = 0;
    } else {
      low(8);
    }
  } else if (a >= 6) {
    d.low_rounds = 0;
  } else {
    low(12);
  }
}

void reset_dflash(GpuDflashDrafter& d) {
  d.ctx_filled = 0;
  d.cur_block = d.config.block_size;
  d.low_rounds = 0;
}

Result<SpecRound> dflash_step(GpuModel& m, std::uint32_t token, Sampler& sampler) {
  GpuModel& last = last_shard(m);
  const std::optional<std::string> block_text = run_switch("TORVEX_DFLASH_BLOCK");
  const std::optional<std::uint64_t> fixed =
      dflash_fixed_block(block_text ? std::optional<std::string_view>(*block_text) : std::nullopt);
  std::uint64_t n = 0;
  if (last.dflash) {
    GpuDflashDrafter& d = *last.dflash;
    const std::uint64_t block = fixed ? *fixed : std::min(d.cur_block, m.draft_len + 1);
    const std::uint64_t limit = chain_has_recurrent_layers(m) ? m.snapshot_depth : pass_draft_cap(m);
    n = std::min({dflash_draft_count(block, d.config.block_size, limit), pass_draft_cap(m), room_left(m)});
  }
  if (n == 0 || m.position_offset != 0 || !last.dflash) return plain_round(m, token, sampler);
  GpuDflashDrafter& d = *last.dflash;
  const DFlashConfig& c = d.config;
  Backend& b = *last.backend;
  const Model& model = *last.model;
  const std::uint64_t e = c.n_embd, pos0 = m.position, vocab = model.config.n_vocab;
  TRY(dflash_capture_pending(last));
  // The block: the token, then mask rows.
  const float s = std::fabs(c.input_embedding_scale - 1.0f) < 1e-6f ? 1.0f : c.input_embedding_scale;
  std::vector<float> token_row(e), mask_row(e);
  TRY(embed_token_into(model, token, token_row));
  TRY(embed_token_into(model, c.mask_token_id, mask_row));
  std::vector<float> block((n + 1) * e);
  for (std::uint64_t r = 0; r <= n; ++r)
    for (std::uint64_t i = 0; i < e; ++i) block[r * e + i] = (r == 0 ? token_row[i] : mask_row[i]) * s;
  TRY(upload_row_positions(b, d.block_positions, n + 1, [&](std::uint64_t i) { return pos0 + i; }));
  TRY(upload_row_positions(b, d.block_extent, n + 1, [&](std::uint64_t) { return pos0 + n; }));
  // A greedy pass picks on the device (the arg-max, or the logits for the
  // candidate selector), over the vocabulary subset while the sequence
  // stays in it; one graph per block shape.
  const bool pick = greedy(sampler);
  const bool subset = pick && d.subset && d.vocab_subset_on;
  const GraphKey key = dflash_block_key(n + 1, last.current_slot, attention_split(pos0, n + 1) == 0,
                                        pos0 + n + 1 >= 2048, pick, subset, dflash_block_gemm(d, n + 1));
  auto pass = [&]() -> Result<void> {
    TRY(b.upload(block.data(), 4 * block.size(), d.x, 0));
    return run_captured(last, key, [&]() { return dflash_block_pass(last, n + 1, pos0, pick); });
  };
  const std::span<const std::uint32_t> subset_ids =
      subset ? std::span<const std::uint32_t>(d.subset->ids) : std::span<const std::uint32_t>();
  auto ids = [&]() -> Result<std::vector<std::uint32_t>> {
    std::vector<std::int32_t> got(n);
    TRY(b.download(d.picks, 0, got.data(), 4 * got.size()));
    std::vector<std::uint32_t> out(got.begin(), got.end());
    if (subset)
      for (std::uint32_t& t : out) t = t < subset_ids.size() ? subset_ids[t] : 0;
    return out;
  };
  // With a candidate selector: the drafted rows' logits and selector rows
  // rescored on the host.
  auto selected = [&]() -> Result<DflashRescored> {
    const std::uint64_t rank = c.selector_rank, width = subset ? subset_ids.size() : vocab;
    std::vector<float> logits(n * width), rows(n * rank);
    TRY(b.download(last.logits_rows, 0, logits.data(), 4 * logits.size()));
    TRY(b.download(d.selector_rows, 0, rows.data(), 4 * rows.size()));
    const DflashSelectorBooks books{d.pred_codebook, d.succ_codebook, rank, c.selector_top_k};
    return dflash_rescore_candidates(books, token, n, logits, width, subset_ids, rows, c.output_multiplier, sampler);
  };
  auto drafted = [&]() -> Result<std::vector<std::uint32_t>> {
    if (c.selector_rank == 0) return ids();
    return TRY(selected()).tokens;
  };
  TRY(pass());
  std::vector<std::uint32_t> fed{token};
  std::vector<DraftDistribution> dists;
  if (greedy(sampler)) {
    std::vector<std::uint32_t> drafts = TRY(drafted());
    // Refinement: each pass fixes a growing prefix of the drafted rows to
    // their current tokens.
    const std::optional<std::string> steps_text = run_switch("TORVEX_DFLASH_STEPS");
    const std::uint64_t steps = steps_text ? parse_plus_decimal(*steps_text).value_or(0) : 0;
    if (steps > 1 && n > 3) {
      const std::uint64_t total = std::min<std::uint64_t>(steps, 4);
      for (std::uint64_t i = 1; i < total; ++i) {
        const std::uint64_t fixed_rows = std::clamp<std::uint64_t>(i * n / total, 1, n - 1);
        for (std::uint64_t j = 0; j < fixed_rows; ++j) {
          std::vector<float> row(e);
          TRY(embed_token_into(model, drafts[j], row));
          for (std::uint64_t k = 0; k < e; ++k) block[(j + 1) * e + k] = row[k] * s;
        }
        TRY(pass());
        drafts = TRY(drafted());
      }
    }
    fed.insert(fed.end(), drafts.begin(), drafts.end());
  } else if (c.selector_rank != 0) {
    DflashRescored picked = TRY(selected());
    fed.insert(fed.end(), picked.tokens.begin(), picked.tokens.end());
    dists = std::move(picked.dists);
  } else {
    std::vector<float> logits(n * vocab);
    TRY(b.download(last.logits_rows, 0, logits.data(), 4 * logits.size()));
    if (std::fabs(c.output_multiplier - 1.0f) > 1e-6f)
      for (float& v : logits) v *= c.output_multiplier;
    for (std::uint64_t r = 0; r < n; ++r) {
      auto [t, dist] = TRY(sample_draft(sampler, std::span<const float>(logits).subspan(r * vocab, vocab)));
      fed.push_back(t);
      dists.push_back(std::move(dist));
    }
  }
  SpecRound r = TRY(verify_round(m, std::move(fed), sampler, greedy(sampler) ? nullptr : &dists));
  if (!fixed) dflash_adapt_block(d, r.accepted, n);
  return r;
}

}  // namespace torvex
