/*
 * Turns a GGUF file's metadata into a checked record of sizes, and works out the rotary settings
 * and the cache memory margin from that record. Reading ends at the first required key that is
 * missing or refused, and the size checks come last, over the filled record, so that the loader
 * can divide by its values and size buffers from them. Indexer sizes may still be 0 afterwards,
 * because only the tensors tell whether a layer has an indexer; the loader refuses them there. The
 * two derivations take the record alone and report no errors.
 */
#include "families/gigachat4/gigachat4.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "family_ops/dump.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/load.hpp"
#include "gguf/value.hpp"
#include "mat/context.hpp"
#include "mat/products.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

constexpr std::string_view kArch = "zodudozu4";

// The recurrent state of one layer may hold at most this many values (16 GiB
// of floats); larger sizes come from a broken or hostile file.
constexpr std::uint64_t kMaxStateValues = std::uint64_t{1} << 32;

std::string full_key(std::string_view key) { return family_key(kArch, key); }

// An absent key and a value that does not convert both give none, so the default the caller
// supplies stands in for either.
std::optional<float> optional_f32(const GgufFile& file, std::string_view key) {
  const GgufValue* v = optional_meta(file, full_key(key));
  return v ? gguf_value_as_f32(*v) : std::nullopt;
}


// a * b, or none when the product does not fit 64 bits.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The sizes the forward divides by or sizes its buffers from. Only what the
// layers present need: a model of attention layers only may leave the
// recurrent keys at 0, one without experts the expert counts.
Result<void> check_sizes(const Gigachat4Hparams& h) {
  bool any_attention = false, any_recurrent = false;
  for (std::uint64_t i = 0; i < h.n_layers; ++i) (h.recurrent[i] ? any_recurrent : any_attention) = true;
  if (h.n_embd == 0)
    return fail(gigachat4_key_refusal("embedding_length", "is 0; the hidden state needs at least one value"));
  if (h.n_vocab == 0) return fail("token_embd.weight has no rows; the vocabulary needs at least one token");
  // The prediction block is an attention layer too, so the attention widths
  // are checked whatever the layer pattern.
  (void)any_attention;
  if (h.n_head == 0)
    return fail(gigachat4_key_refusal("attention.head_count", "is 0; attention needs at least one head"));
  if (h.q_lora_rank == 0)
    return fail(gigachat4_key_refusal("attention.q_lora_rank", "is 0; the query latent needs at least one value"));
  if (h.kv_lora_rank == 0)
    return fail(gigachat4_key_refusal("attention.kv_lora_rank", "is 0; the key/value latent needs at least one value"));
  if (h.value_length_mla == 0)
    return fail(gigachat4_key_refusal("attention.value_length_mla", "is 0; an attention head needs at least one value"));
  if (h.n_rot % 2 != 0)
    return fail(gigachat4_key_refusal("rope.dimension_count", "is odd; rotated values come in pairs"));
  // A key length of 0 passes, since a model without indexers has no such keys; load_attention
  // refuses it once a layer carries one.
  if (h.n_rot > h.indexer_head_dim && h.indexer_head_dim != 0)
    return fail(gigachat4_key_refusal("rope.dimension_count", "is larger than attention.indexer.key_length"));
  if (any_recurrent) {
    // conv_window keeps ssm_conv_kernel - 1 earlier rows; a kernel of 1 would leave none and a
    // kernel of 0 would wrap round.
    if (h.ssm_conv_kernel < 2)
      return fail(gigachat4_key_refusal("ssm.conv_kernel", "is below 2; the convolution needs two taps"));
    if (h.ssm_group_count == 0)
      return fail(gigachat4_key_refusal("ssm.group_count", "is 0; a recurrent layer needs a key head"));
    if (h.ssm_state_size == 0)
      return fail(gigachat4_key_refusal("ssm.state_size", "is 0; a key head needs at least one value"));
    // Value heads are split evenly over the key heads, and the inner size evenly over the value
    // heads. With 2 key heads, 4 value heads and an inner size of 16, each key head serves 2 value
    // heads of 4 values.
    if (h.ssm_time_step_rank == 0 || h.ssm_time_step_rank % h.ssm_group_count != 0)
      return fail(gigachat4_key_refusal("ssm.time_step_rank", "is not a positive multiple of ssm.group_count"));
    if (h.ssm_inner_size == 0 || h.ssm_inner_size % h.ssm_time_step_rank != 0)
      return fail(gigachat4_key_refusal("ssm.inner_size", "is not a positive multiple of ssm.time_step_rank"));
    // These are the two buffers gigachat4_reset_state allocates. With 2 key heads of 8 values, an
    // inner size of 16 and a kernel of 4, keys is 32, channels 48, window 3 * 48 = 144 and state 8
    // * 16 = 128 values. A none passes down the chain to the refusal.
    const auto keys = times(2 * h.ssm_group_count, h.ssm_state_size);
    const auto state = times(h.ssm_state_size, h.ssm_inner_size);
    const auto channels = keys ? std::optional(*keys + h.ssm_inner_size) : std::nullopt;
    const auto window = channels ? times(h.ssm_conv_kernel - 1, *channels) : std::nullopt;
    if (!state || *state > kMaxStateValues || !window || *window > kMaxStateValues)
      return fail(gigachat4_key_refusal("ssm.state_size", "and the other ssm sizes make a recurrent state too large to hold"));
  }
  // Layers from n_leading_dense on use experts: with 3 of 40 layers dense, layers 3 to 39 do. A
  // fully dense model skips these checks.
  if (h.n_leading_dense < h.n_layers) {
    if (h.n_expert == 0)
      return fail(gigachat4_key_refusal("expert_count", "is 0; a mixture-of-experts layer needs an expert"));
    if (h.n_expert_used == 0 || h.n_expert_used > h.n_expert)
      return fail(gigachat4_key_refusal("expert_used_count", "is not between 1 and expert_count"));
  }
  return {};
}

}  // namespace

Error gigachat4_key_refusal(std::string_view key, std::string_view why) {
  return Error(fmt::format("{} {}", full_key(key), why));
}

Result<Gigachat4Hparams> gigachat4_read_hparams(const GgufFile& file) {
  const FamilyKeys keys{file, kArch};
  Gigachat4Hparams h;
  const std::uint64_t blocks = TRY(keys.u64("block_count"));
  const std::uint64_t nextn = TRY(family_meta_optional_u64(file, kArch, "nextn_predict_layers")).value_or(0);
  // block_count includes the prediction blocks, so 41 blocks with 1 of them give 40 main layers
  // and the prediction block index 40. A larger count would wrap the unsigned difference below.
  if (nextn > blocks)
    return fail("{} ({}) is larger than {} ({})", full_key("nextn_predict_layers"), nextn, full_key("block_count"),
                blocks);
  h.n_layers = blocks - nextn;
  {
    const std::vector<float> rec = TRY(family_meta_f32_list(file, kArch, "attention.recurrent_layers"));
    // A longer list is accepted; loops over the main layers stop at n_layers, and the prediction
    // block does not consult it.
    if (rec.size() < h.n_layers) return fail("attention.recurrent_layers does not cover {} layers", h.n_layers);
    h.recurrent.reserve(rec.size());
    for (float v : rec) h.recurrent.push_back(!(v == 0.0f));  // NaN counts as recurrent
  }
  if (TRY(keys.u64("expert_gating_func")) != 2) return fail("unsupported GigaChat 4 variant");
  if (TRY(keys.u64("expert_shared_count")) != 1) return fail("unsupported GigaChat 4 variant");
  if (TRY(keys.u64("attention.head_count_kv")) != 1) return fail("unsupported GigaChat 4 variant");
  h.key_length_mla = TRY(keys.u64("attention.key_length_mla"));
  h.value_length_mla = TRY(keys.u64("attention.value_length_mla"));
  h.kv_lora_rank = TRY(keys.u64("attention.kv_lora_rank"));
  h.n_rot = TRY(keys.u64("rope.dimension_count"));
  const std::uint64_t key_length = TRY(keys.u64("attention.key_length"));
  // Sums of two file values must not wrap round to a match.
  if (h.kv_lora_rank > std::numeric_limits<std::uint64_t>::max() - h.n_rot || key_length != h.kv_lora_rank + h.n_rot)
    return fail("unsupported GigaChat 4 attention shape");
  // A latent rank of 512 with n_rot 64 needs key_length 576 and value_length 512. n_rot must stay
  // below key_length_mla because load_attention takes their difference as the width of the
  // unrotated query part.
  if (TRY(keys.u64("attention.value_length")) != h.kv_lora_rank || h.n_rot >= h.key_length_mla)
    return fail("unsupported GigaChat 4 attention shape");
  bool yarn = false;
  if (const GgufValue* v = optional_meta(file, full_key("rope.scaling.type")))
    if (const std::string* s = v->str()) yarn = *s == "yarn";
  const std::uint64_t context = TRY(keys.u64("context_length"));
  const std::uint64_t override_ctx = explicit_ctx();
  h.n_ctx = override_ctx != 0 ? override_ctx : context;
  h.n_embd = TRY(keys.u64("embedding_length"));
  h.n_vocab = TRY(token_embd_vocab_size(file));
  h.rms_eps = TRY(keys.f32("attention.layer_norm_rms_epsilon"));
  h.n_head = TRY(keys.u64("attention.head_count"));
  h.q_lora_rank = TRY(keys.u64("attention.q_lora_rank"));
  h.rope_freq_base = TRY(keys.f32("rope.freq_base"));
  if (yarn) {
    h.rope_scaling_factor = TRY(keys.f32("rope.scaling.factor"));
    h.rope_orig_ctx = static_cast<std::uint32_t>(TRY(keys.u64("rope.scaling.original_context_length")));
  } else {
    h.rope_scaling_factor = 1.0f;
    // The file's context length, not the override in n_ctx, so a --ctx value leaves the rotary
    // settings unchanged.
    h.rope_orig_ctx = static_cast<std::uint32_t>(TRY(keys.u64("context_length")));
  }
  h.yarn_beta_fast = optional_f32(file, "rope.scaling.yarn_beta_fast").value_or(32.0f);
  h.yarn_beta_slow = optional_f32(file, "rope.scaling.yarn_beta_slow").value_or(1.0f);
  if (const auto m = optional_f32(file, "rope.scaling.yarn_log_multiplier")) h.mscale_all_dim = *m / 0.1f;
  h.indexer_n_head = TRY(keys.u64("attention.indexer.head_count"));
  h.indexer_head_dim = TRY(keys.u64("attention.indexer.key_length"));
  h.indexer_top_k = TRY(keys.u64("attention.indexer.top_k"));
  h.ssm_conv_kernel = TRY(keys.u64("ssm.conv_kernel"));
  h.ssm_state_size = TRY(keys.u64("ssm.state_size"));
  h.ssm_group_count = TRY(keys.u64("ssm.group_count"));
  h.ssm_time_step_rank = TRY(keys.u64("ssm.time_step_rank"));
  h.ssm_inner_size = TRY(keys.u64("ssm.inner_size"));
  h.n_expert = TRY(keys.u64("expert_count"));
  h.n_expert_used = TRY(keys.u64("expert_used_count"));
  h.n_leading_dense = TRY(keys.u64("leading_dense_block_count"));
  h.expert_weights_scale = TRY(keys.f32("expert_weights_scale"));
  h.expert_weights_norm = TRY(keys.u64("expert_weights_norm")) != 0;
  h.swiglu_clamp_exp = TRY(family_meta_f32_list(file, kArch, "swiglu_clamp_exp"));
  h.swiglu_clamp_shexp = TRY(family_meta_f32_list(file, kArch, "swiglu_clamp_shexp"));
  h.final_logit_softcapping = optional_f32(file, "final_logit_softcapping").value_or(0.0f);
  TRY(check_sizes(h));
  return h;
}

RopeYarn gigachat4_rope(const Gigachat4Hparams& h) {
  RopeYarnLayer layer;
  layer.yarn = h.rope_scaling_factor > 1.0f;  // a NaN factor is no stretch
  layer.n_rot = h.n_rot;
  layer.rope_freq_base = h.rope_freq_base;
  layer.yarn_freq_base = h.rope_freq_base;
  layer.scaling_factor = h.rope_scaling_factor;
  layer.original_context = h.rope_orig_ctx;
  layer.beta_fast = h.yarn_beta_fast;
  layer.beta_slow = h.yarn_beta_slow;
  RopeYarn r = rope_yarn_for_layer(layer);
  // Reached without YaRN or with a YaRN factor that is not above 1, such as 0.5, which gives a
  // scale of 2; a file without YaRN has factor 1 and scale 1.
  if (!layer.yarn) r.freq_scale = 1.0f / h.rope_scaling_factor;
  return r;
}

// One position takes 4 bytes per indexer key value and 2 per latent value: 128 key values and a
// latent row of 512 + 64 make 512 + 1152 = 1664 bytes. At 4096 positions, three attention layers
// and one more for the prediction block need 27262976 bytes; a quarter on top gives 34078720.
// Adding 4096 bytes per position and 256 MiB gives 319291392.
std::uint64_t gigachat4_cache_margin(const Gigachat4Hparams& h) {
  std::uint64_t n_attn = 0;
  for (std::uint64_t i = 0; i < h.n_layers; ++i) n_attn += h.recurrent[i] ? 0 : 1;
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Every step saturates: a file's sizes must not wrap the margin round to
  // a small number.
  const auto mul = [](std::uint64_t a, std::uint64_t b) { return times(a, b).value_or(kMax); };
  const auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  const std::uint64_t row = add(mul(4, h.indexer_head_dim), mul(2, add(h.kv_lora_rank, h.n_rot)));
  const std::uint64_t product = mul(mul(mul(row, h.n_ctx), 5), add(n_attn, 1));
  // The 5 is multiplied in before the division by 4 so that less is lost to rounding; a saturated
  // product stays at the maximum instead of shrinking to a quarter.
  const std::uint64_t caches = product == kMax ? kMax : product / 4;
  return add(add(mul(4096, h.n_ctx), caches), 268435456);
}

}  // namespace torvex
