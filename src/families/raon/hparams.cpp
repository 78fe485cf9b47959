/*
 * Reads the raon1 settings from GGUF metadata into one RaonHparams and picks the steering alpha
 * for a requested reasoning effort. raon_read_hparams runs top to bottom, and later checks lean on
 * fields filled earlier: the layer kinds need n_layer, and the effort table needs both n_layer and
 * n_dense. A failed read or check leaves through TRY or fail, so the caller gets either a filled
 * struct or an error. raon_effort_alpha works afterwards on that struct alone and doesn't touch
 * the file.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "families/raon/raon.hpp"
#include "family_ops/counts.hpp"
#include "family_ops/load.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

constexpr std::string_view kArch = "raon1";

std::string full_key(std::string_view key) { return family_key(kArch, key); }

// A float: F32, F64 narrowed, unsigned integers and Bool converted, signed
// integers when not negative.
std::optional<float> value_f32(const GgufValue& v) {
  switch (v.kind()) {
    case GgufKind::F32: return std::get<float>(v.v);
    case GgufKind::F64: return static_cast<float>(std::get<double>(v.v));
    case GgufKind::Str:
    case GgufKind::Arr: return std::nullopt;
    default: break;
  }
  // A float has 24 bits of mantissa, so integers above 2^24 may be rounded: 16777217 becomes
  // 16777216.
  if (auto u = gguf_value_as_u64(v)) return static_cast<float>(*u);
  return std::nullopt;
}

Result<const GgufValue*> require(const GgufFile& file, std::string_view key) {
  return required_meta(file, full_key(key));
}

Result<float> meta_f32(const GgufFile& file, std::string_view key) {
  const GgufValue* v = TRY(require(file, key));
  if (auto x = value_f32(*v)) return *x;
  return fail("{}", full_key(key));
}

const GgufValue* optional_key(const GgufFile& file, std::string_view key) { return optional_meta(file, full_key(key)); }

Result<void> read_effort_table(const GgufFile& file, RaonHparams& h) {
  // Sized before the early return because load_ffn indexes this list for each expert layer, even
  // when the file has no effort table.
  h.effort_layers.assign(h.n_layer, false);
  const GgufValue* alpha = optional_key(file, "reasoning_effort.alpha");
  if (alpha == nullptr) return {};
  const GgufArray* arr = alpha->arr();
  if (arr == nullptr) return fail("reasoning_effort.alpha");
  for (const GgufValue& e : *arr) {
    auto x = value_f32(e);
    if (!x) return fail("reasoning_effort.alpha entry");
    h.effort_alphas.push_back(*x);
  }
  if (const GgufValue* names = optional_key(file, "reasoning_effort.names")) {
    const GgufArray* na = names->arr();
    if (na == nullptr) return fail("reasoning_effort.names");
    for (const GgufValue& e : *na) {
      const std::string* s = e.str();
      if (s == nullptr) return fail("reasoning_effort.names entry");
      h.effort_names.push_back(*s);
    }
  } else {
    // These names fit a table of exactly three alphas. A file with two alphas and no names fails
    // the size check below.
    h.effort_names = {"low", "medium", "high"};
  }
  // The lists are parallel: alpha i belongs to name i, and raon_effort_alpha uses a name's
  // position to index the alphas.
  if (h.effort_alphas.empty() || h.effort_alphas.size() != h.effort_names.size())
    return fail("raon1 reasoning_effort mismatch");
  // A default that is not a string or matches no name is not an error; effort_default then keeps
  // its earlier value. With duplicate names the first match wins.
  if (const GgufValue* def = optional_key(file, "reasoning_effort.default")) {
    if (const std::string* s = def->str()) {
      for (std::size_t i = 0; i < h.effort_names.size(); ++i)
        if (h.effort_names[i] == *s) {
          h.effort_default = i;
          break;
        }
    }
  }
  const std::vector<std::uint64_t> layers = TRY(family_meta_u64_list(file, kArch, "reasoning_effort.layers"));
  for (std::uint64_t l : layers) {
    // Steering exists only in expert layers, which run from n_dense to n_layer - 1. With 2 dense
    // layers out of 10, entries 2 to 9 pass. The upper bound also keeps the write below inside the
    // list.
    if (l < h.n_dense || l >= h.n_layer) return fail("raon1 reasoning_effort layer {} out of MoE range", l);
    h.effort_layers[l] = true;
  }
  return {};
}

}  // namespace

Result<RaonHparams> raon_read_hparams(const GgufFile& file) {
  const FamilyKeys keys{file, kArch};
  RaonHparams h;
  h.n_layer = TRY(keys.u64("block_count"));
  h.n_embd = TRY(keys.u64("embedding_length"));
  h.n_head = TRY(keys.u64("attention.head_count"));

  const std::vector<std::uint64_t> kinds = TRY(family_meta_u64_list(file, kArch, "attention.head_count_kv"));
  // The loader reads is_rda[i] for every block, so there must be exactly one kind per layer.
  if (kinds.size() != h.n_layer) return fail("raon1.attention.head_count_kv len {} != {}", kinds.size(), h.n_layer);
  std::uint64_t rda = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] > 1) return fail("raon1 layer {} head_count_kv must be 0 (RDA) or 1 (MLA), got {}", i, kinds[i]);
    h.is_rda.push_back(kinds[i] == 0);
    rda += kinds[i] == 0 ? 1 : 0;
  }
  // Kinds 0, 0, 1 give 2 RDA layers of 3 and pass; 0, 0, 0 fails. A block count of 0 is refused
  // here too, since rda is then 0.
  if (rda == 0 || rda >= h.n_layer) return fail("raon1 requires both RDA and MLA layers (got {}/{} RDA)", rda, h.n_layer);

  h.ssm_conv = TRY(keys.u64("ssm.conv_kernel"));
  // load_rda expects convolution tensors of 4 values per channel, with the 4 written into the
  // code, so another kernel length can't be loaded.
  if (h.ssm_conv != 4) return fail("raon1 ssm.conv_kernel must be 4, got {}", h.ssm_conv);
  h.ssm_dt_rank = TRY(keys.u64("ssm.time_step_rank"));
  h.kda_head_dim = TRY(keys.u64("kda.head_dim"));
  if (h.kda_head_dim != 16 && h.kda_head_dim != 32 && h.kda_head_dim != 64 && h.kda_head_dim != 128)
    return fail("unsupported raon1 kda.head_dim {}", h.kda_head_dim);
  // This bound is optional. A value that can't be read as a float, or is infinite or NaN, is
  // passed over and the struct's own default stays.
  if (const GgufValue* lb = optional_key(file, "kda.gate_lower_bound")) {
    if (auto x = gguf_value_as_f32(*lb); x && std::isfinite(*x)) h.kda_gate_lower_bound = *x;
  }

  h.q_lora_rank = TRY(keys.u64("attention.q_lora_rank"));
  h.kv_lora_rank = TRY(keys.u64("attention.kv_lora_rank"));
  h.n_rot = TRY(keys.u64("rope.dimension_count"));
  h.mla_key_len = TRY(keys.u64("attention.key_length_mla"));
  h.mla_value_len = TRY(keys.u64("attention.value_length_mla"));
  // load_mla subtracts n_rot from the key length in unsigned arithmetic. A smaller key length
  // would wrap to a huge column count, and an equal one would leave no columns.
  if (h.mla_key_len <= h.n_rot) return fail("raon1 MLA key_len {} <= rope dim {}", h.mla_key_len, h.n_rot);

  h.hc_n = TRY(keys.u64("hyper_connection.count"));
  // Two is the smallest count for which raon_hc_basis has a column, as its width is the count
  // minus one.
  if (h.hc_n < 2 || h.hc_n > 8) return fail("raon1 hyper_connection.count {} not in 2..=8", h.hc_n);
  h.n_dense = TRY(keys.u64("leading_dense_block_count"));
  if (h.n_dense > h.n_layer) return fail("raon1 leading_dense_block_count {} > {}", h.n_dense, h.n_layer);

  {
    // The flag may be stored as a Bool or as an integer, where anything but 0 means true.
    const GgufValue* v = TRY(require(file, "expert_weights_norm"));
    if (v->kind() == GgufKind::Bool) {
      h.expert_weights_norm = std::get<bool>(v->v);
    } else {
      h.expert_weights_norm = TRY(keys.u64("expert_weights_norm")) != 0;
    }
  }
  {
    // The width may be a single number or an array. From an array only the first entry is used, as
    // the width for all expert layers. A width of 0 gets through here and is refused by load_ffn
    // once a block has experts.
    const GgufValue* v = TRY(require(file, "expert_feed_forward_length"));
    if (const GgufArray* a = v->arr()) {
      std::optional<std::uint64_t> first;
      if (!a->empty()) first = gguf_value_as_u64(a->front());
      if (!first) return fail("empty expert_feed_forward_length");
      h.n_ff_exp = *first;
    } else {
      h.n_ff_exp = TRY(keys.u64("expert_feed_forward_length"));
    }
  }

  TRY(read_effort_table(file, h));

  h.n_expert = TRY(keys.u64("expert_count"));
  h.n_expert_used = TRY(keys.u64("expert_used_count"));
  if (h.n_embd == 0 || h.n_head == 0 || h.ssm_dt_rank == 0 || h.q_lora_rank == 0 || h.kv_lora_rank == 0)
    return fail("raon1 has a zero dimension");
  // A model whose layers are all dense skips this check, so its expert counts may be 0. Otherwise,
  // with 8 experts, 1 to 8 may be used.
  if (h.n_dense != h.n_layer && (h.n_expert_used < 1 || h.n_expert_used > h.n_expert))
    return fail("raon1 expert_used_count {} not in 1..={}", h.n_expert_used, h.n_expert);

  h.n_vocab = TRY(token_embd_vocab_size(file));

  // An explicit context size wins over the file's. Without one, the file's value is taken and
  // checked, and a key that is absent or not readable as a count falls back to 32768.
  if (const std::uint64_t ctx = explicit_ctx(); ctx != 0) {
    h.n_ctx = ctx;
  } else if (const GgufValue* c = optional_key(file, "context_length"); c != nullptr && gguf_value_as_u64(*c)) {
    h.n_ctx = *gguf_value_as_u64(*c);
    TRY(check_family_count(kArch, "context_length", h.n_ctx));
  } else {
    h.n_ctx = 32768;
  }

  h.eps = TRY(meta_f32(file, "attention.layer_norm_rms_epsilon"));
  h.latent_eps = TRY(meta_f32(file, "attention.latent_norm_rms_epsilon"));
  h.hc_eps = TRY(meta_f32(file, "hyper_connection.epsilon"));
  h.hc_magnitude = TRY(meta_f32(file, "hyper_connection.magnitude"));
  h.situ_beta = TRY(meta_f32(file, "activation.situ_beta"));
  h.situ_linear_beta = TRY(meta_f32(file, "activation.situ_linear_beta"));
  // The SiTU formula divides by both constants: zero, negative or
  // non-finite ones give NaN or a sign flip in every feed-forward network.
  if (!(std::isfinite(h.situ_beta) && h.situ_beta > 0))
    return fail("{} must be a positive finite number, got {}", full_key("activation.situ_beta"), h.situ_beta);
  if (!(std::isfinite(h.situ_linear_beta) && h.situ_linear_beta > 0))
    return fail("{} must be a positive finite number, got {}", full_key("activation.situ_linear_beta"),
                h.situ_linear_beta);

  h.n_ff = TRY(keys.u64("feed_forward_length"));
  h.n_expert_shared = TRY(keys.u64("expert_shared_count"));
  h.expert_weights_scale = TRY(meta_f32(file, "expert_weights_scale"));
  return h;
}

// A named effort comes first, matched exactly and with case after trimming. An unknown or blank
// name is treated as if none was given: thinking then takes the default's alpha, and not thinking
// takes the alpha of an entry called "none". Where neither exists the result is 0. With low,
// medium, high at 0.5, 1, 2 and medium as default, " high " gives 2, while "High" gives 1 when
// thinking and 0 otherwise.
float raon_effort_alpha(const RaonHparams& h, std::optional<std::string_view> effort, bool thinking) {
  if (h.effort_alphas.empty()) return 0;
  if (effort) {
    const std::string_view e = trim_unicode_space(*effort);
    if (!e.empty())
      for (std::size_t i = 0; i < h.effort_names.size(); ++i)
        if (h.effort_names[i] == e) return h.effort_alphas[i];
  }
  if (thinking) return h.effort_default ? h.effort_alphas[*h.effort_default] : 0.0f;
  for (std::size_t i = 0; i < h.effort_names.size(); ++i)
    if (h.effort_names[i] == "none") return h.effort_alphas[i];
  return 0;
}

}  // namespace torvex
