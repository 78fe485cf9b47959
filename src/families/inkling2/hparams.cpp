/*
 * Turns a GGUF file's metadata into one checked Inkling2Hparams, accepting two key dialects that
 * describe the looped core differently. The loop range is read first, because the physical layer
 * count and the sliding-window flags are derived from it. The remaining sizes and scales follow,
 * and then checks refuse values the forward would divide by or index with. The first missing key
 * or failed check ends the read with an error, so a caller gets a complete configuration or none.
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

// A per-layer list whose entries are all one value.
Result<std::uint64_t> uniform_u64(const FamilyKeys& k, std::string_view key) {
  const std::vector<std::uint64_t> v = TRY(k.u64_list(key));
  // An empty list gets the same error as a mixed one, and must be caught here because front()
  // needs an element.
  if (v.empty()) return fail("{}: layers differ", k.full(key));
  for (std::uint64_t x : v)
    if (x != v.front()) return fail("{}: layers differ", k.full(key));
  return v.front();
}

}  // namespace

Result<Inkling2Hparams> inkling2_read_hparams(const GgufFile& file) {
  Inkling2Hparams h;
  const std::optional<std::string_view> arch = gguf_architecture(file);
  const bool own = arch && *arch == "inkling2";
  // Any other architecture name, or none at all, selects the second dialect.
  h.prefix = own ? "inkling2" : "inkling2_loop";
  const FamilyKeys k{file, h.prefix};

  std::uint64_t extra = 0;
  if (own) {
    h.core_start = TRY(k.u64("loop.core_start"));
    h.core_end = TRY(k.u64("loop.core_end"));
    auto loops = k.u64("num_loops");
    // Handled without TRY so that a missing loop count is reported as an unsupported kind of file,
    // with the read error kept beneath.
    if (!loops) return fail(std::move(loops).error().context("inkling2 files without a looped core are not supported"));
    h.n_loops = *loops;
  } else {
    h.core_start = TRY(k.u64("loop.start"));
    h.core_end = TRY(k.u64("loop.end"));
    h.n_loops = TRY(k.u64("loop.count"));
  }
  // Must precede the subtractions below: with core_end above core_start and at least one loop,
  // neither unsigned difference can wrap.
  if (h.core_start >= h.core_end || h.n_loops == 0) return fail("bad loop range");
  // The runs beyond the first pass through the core: 3 loops over layers 2 to 4 (core_end 5) give
  // 2 * 3 = 6. In the other dialect extra stays 0, since block_count holds physical layers only.
  if (own && __builtin_mul_overflow(h.n_loops - 1, h.core_end - h.core_start, &extra)) return fail("bad loop range");

  const std::uint64_t block_count = TRY(k.u64("block_count"));
  if (block_count < extra) return fail("block_count is below the layer runs of the loop");
  const std::vector<std::uint64_t> pattern = TRY(k.u64_list("attention.sliding_window_pattern"));
  if (pattern.size() != block_count)
    return fail("sliding_window_pattern: {} entries for {} layers", pattern.size(), block_count);
  h.n_layer = block_count - extra;
  // Also guarantees that core_end + extra is at most block_count, so the filter below keeps
  // exactly n_layer flags.
  if (h.core_end > h.n_layer) return fail("bad loop range");
  // Drops the pattern entries of the repeated passes. With 14 entries, core_end 5 and extra 6,
  // entries 0 to 4 and 11 to 13 stay, one for each of the 8 physical layers.
  for (std::uint64_t i = 0; i < pattern.size(); ++i)
    if (i < h.core_end || i >= h.core_end + extra) h.swa.push_back(pattern[i] != 0);

  const std::uint64_t file_ctx = TRY(k.u64("context_length"));
  const std::uint64_t ctx = explicit_ctx();
  // Zero means no explicit size was given; the file's own length is still kept in n_ctx_train.
  h.n_ctx = ctx != 0 ? ctx : file_ctx;
  h.n_embd = TRY(k.u64("embedding_length"));
  h.n_head = TRY(uniform_u64(k, "attention.head_count"));
  h.n_head_kv = TRY(uniform_u64(k, "attention.head_count_kv"));
  h.head_dim = TRY(k.u64("attention.key_length"));
  h.n_expert = TRY(k.u64("expert_count"));
  h.n_expert_used = TRY(k.u64("expert_used_count"));
  h.n_ff_exp = TRY(k.u64("expert_feed_forward_length"));
  // The unpadded size wins when it can be read; otherwise vocab_size becomes mandatory.
  if (auto v = k.u64("vocab_size_unpadded")) {
    h.n_vocab = *v;
  } else {
    h.n_vocab = TRY(k.u64("vocab_size"));
  }
  h.eps = TRY(k.f32("attention.layer_norm_rms_epsilon"));
  h.n_swa = TRY(k.u64("attention.sliding_window"));
  h.conv_l_cache = TRY(k.u64("shortconv.l_cache"));
  h.expert_weights_scale = TRY(k.f32("expert_weights_scale"));
  h.situ_beta = TRY(k.f32("activation.situ_beta"));
  h.situ_linear_beta = TRY(k.f32("activation.situ_linear_beta"));
  h.attn_res_block = TRY(k.u64("attn_res.block_size"));
  h.final_logit_softcap = TRY(k.f32("final_logit_softcapping"));
  h.rel_length = TRY(k.u64("attention.relative_length"));
  h.rel_extent = TRY(k.u64("attention.relative_extent"));
  h.qk_clip = TRY(k.f32("attention.qk_clip"));
  h.rel_clip = TRY(k.f32("attention.relative_clip"));
  h.log_scale_floor = static_cast<float>(TRY(k.u64("attention.log_scale_floor")));
  h.log_scale_alpha = TRY(k.f32("attention.log_scale_alpha"));
  h.n_ctx_train = file_ctx;

  // The zero test comes first because the remainder would divide by it.
  if (h.n_head_kv == 0 || h.n_head % h.n_head_kv != 0)
    return fail("head_count {} is not a multiple of head_count_kv {}", h.n_head, h.n_head_kv);
  if (h.core_end > h.n_layer) return fail("bad loop range");
  // Each convolution history holds conv_l_cache - 1 rows, so 2 is the smallest length that leaves
  // one.
  if (h.conv_l_cache < 2 || h.attn_res_block == 0 || h.rel_extent == 0 || h.n_swa == 0)
    return fail("bad shortconv, block or window size");
  // The value width is only compared, not stored: head_dim serves keys and values alike.
  if (TRY(k.u64("attention.value_length")) != h.head_dim) return fail("key and value head widths differ");
  // Written as a negated comparison so that NaN is refused too.
  if (!(h.qk_clip > 0.0f)) return fail("attention.qk_clip must be positive (got {})", h.qk_clip);
  // The key is optional: absent or 0 passes, a nonzero integer is refused.
  if (const GgufValue* varying = optional_meta(file, k.full("loop.varying"))) {
    const std::optional<std::uint64_t> v = gguf_value_as_u64(*varying);
    if (v && *v != 0) return fail("loop.varying is not supported");
  }

  // What the forward divides by, indexes with or reads past.
  if (h.n_ctx == 0)
    return fail("{} is 0; the model needs a context of at least one position (give --ctx)", k.full("context_length"));
  if (!(h.rel_clip > 0.0f))
    return fail("attention.relative_clip must be positive (got {}); such files are not supported", h.rel_clip);
  const auto zero = [&](std::string_view key, std::uint64_t v) -> Result<void> {
    if (v == 0) return fail("{} is 0; the forward needs at least one", k.full(key));
    return {};
  };
  TRY(zero("embedding_length", h.n_embd));
  TRY(zero("attention.head_count", h.n_head));
  TRY(zero("attention.key_length", h.head_dim));
  TRY(zero("expert_count", h.n_expert));
  TRY(zero("expert_used_count", h.n_expert_used));
  TRY(zero("expert_feed_forward_length", h.n_ff_exp));
  TRY(zero("vocab_size", h.n_vocab));
  if (!(h.log_scale_floor > 0.0f)) return fail("{} is 0; the attention scale divides by it", k.full("attention.log_scale_floor"));
  return h;
}

}  // namespace torvex
