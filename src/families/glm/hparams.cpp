/*
 * Turns the glm5-next metadata of a GGUF file into a GlmHparams and decides which configurations
 * the engine accepts. The reader collects the keys, takes the vocabulary size from a tensor's
 * shape and ends with the checks on fixed sizes and list lengths. The runnable check is a second
 * pass over its result that looks at the run blocks alone. That pass and the block counts index
 * the per-block lists without bounds checks, so they need a GlmHparams whose lists are as long as
 * the reader guarantees.
 */
#include "families/glm/glm.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/load.hpp"
#include "quant/quant_type.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

// Gives the prefixed key for direct lookups and error messages; the FamilyKeys calls below take
// the short key and get the architecture when they are built.
std::string full_key(std::string_view key) { return family_key(kGlmArch, key); }

}  // namespace

// Each TRY returns the first failure at once, so the order of the reads decides which problem a
// file with several gets reported. A returned value has per-block lists that cover block_count.
Result<GlmHparams> glm_read_hparams(const GgufFile& file) {
  const FamilyKeys keys{file, kGlmArch};
  GlmHparams h;
  const GgufValue* arch = TRY(required_meta(file, "general.architecture"));
  // str() is null when the value is not a string; that case is refused too, and the message then
  // shows an empty name.
  if (arch->str() == nullptr || *arch->str() != kGlmArch)
    return fail("architecture '{}' is not glm5-next", arch->str() ? *arch->str() : std::string());
  h.block_count = TRY(keys.u64("block_count"));
  h.nextn_predict_layers = TRY(keys.u64("nextn_predict_layers"));
  // Must hold before layer_count is formed below: the subtraction is unsigned and would wrap to a
  // huge block count.
  if (h.nextn_predict_layers > h.block_count) return fail("nextn_predict_layers > block_count");

  const GgufValue* kv = TRY(required_meta(file, full_key("attention.head_count_kv")));
  const GgufArray* kv_arr = kv->arr();
  if (kv_arr == nullptr) return fail("head_count_kv");
  std::vector<std::uint64_t> entries;
  for (const GgufValue& e : *kv_arr) {
    // Despite its name, this flag means "not a floating-point kind": F32 and F64 entries are
    // refused even when they hold a whole number.
    const bool numeric_kind = e.kind() != GgufKind::F32 && e.kind() != GgufKind::F64;
    const auto x = numeric_kind ? gguf_value_as_u64(e) : std::nullopt;
    if (!x) return fail("head_count_kv entry");
    entries.push_back(*x);
  }
  // A longer list is accepted and its surplus entries are ignored; a shorter one would be read
  // past its end in the next loop.
  if (entries.size() < h.block_count)
    return fail("head_count_kv has {} entries for {} layers", entries.size(), h.block_count);
  // The number of key/value heads itself is not kept, just whether it is zero: entries 0, 0, 8
  // make blocks 0 and 1 gated linear and block 2 sparse latent.
  for (std::uint64_t i = 0; i < h.block_count; ++i) h.dsa_layers.push_back(entries[i] != 0);

  const auto embd = file.tensors.find("token_embd.weight");
  if (embd == file.tensors.end()) return fail("missing token_embd.weight");
  if (embd->second.dims.size() < 2)
    return fail("token_embd.weight has {} dimension(s); the vocabulary size is its second", embd->second.dims.size());
  // The tensor table uses this value for token_embd.weight and output.weight alike, so comparing
  // shapes later also proves that the output matrix has one row per vocabulary entry.
  h.vocab_size = embd->second.dims[1];

  h.embedding_length = TRY(keys.u64("embedding_length"));
  h.head_count = TRY(keys.u64("attention.head_count"));
  h.feed_forward_length = TRY(keys.u64("feed_forward_length"));
  h.leading_dense_block_count = TRY(keys.u64("leading_dense_block_count"));
  h.rms_norm_eps = TRY(keys.f32("attention.layer_norm_rms_epsilon"));
  h.layer_norm_eps = TRY(keys.f32("attention.layer_norm_epsilon"));
  h.conv_kernel = TRY(keys.u64("ssm.conv_kernel"));
  h.kda_head_dim = TRY(keys.u64("kda.head_dim"));
  h.kda_gate_lower_bound = TRY(keys.f32("kda.gate_lower_bound"));
  h.q_lora_rank = TRY(keys.u64("attention.q_lora_rank"));
  h.kv_lora_rank = TRY(keys.u64("attention.kv_lora_rank"));
  h.key_length_mla = TRY(keys.u64("attention.key_length_mla"));
  h.value_length_mla = TRY(keys.u64("attention.value_length_mla"));
  h.indexer_head_count = TRY(keys.u64("attention.indexer.head_count"));
  h.indexer_key_length = TRY(keys.u64("attention.indexer.key_length"));
  h.indexer_top_k = TRY(keys.u64("attention.indexer.top_k"));
  h.context_length = TRY(keys.u64("context_length"));
  h.indexer_kpool = TRY(keys.u64("attention.indexer.kpool"));
  h.hc_count = TRY(keys.u64("hyper_connection.count"));
  h.hc_epsilon = TRY(keys.f32("hyper_connection.epsilon"));
  h.hc_sinkhorn_iterations = TRY(keys.u64("hyper_connection.sinkhorn_iterations"));
  h.expert_count = TRY(keys.u64("expert_count"));
  h.expert_used_count = TRY(keys.u64("expert_used_count"));
  h.expert_feed_forward_length = TRY(keys.u64("expert_feed_forward_length"));
  h.expert_shared_feed_forward_length = TRY(keys.u64("expert_shared_feed_forward_length"));
  h.expert_shared_count = TRY(keys.u64("expert_shared_count"));
  {
    const GgufValue* v = TRY(required_meta(file, full_key("expert_weights_norm")));
    const auto x = gguf_value_as_u64(*v);
    // A missing key is an error, but a value that does not convert to an integer counts as false.
    h.expert_weights_norm = x.has_value() && *x != 0;
  }
  h.expert_weights_scale = TRY(keys.f32("expert_weights_scale"));
  h.swiglu_clamp_exp = TRY(keys.f32_list("swiglu_clamp_exp"));
  h.swiglu_clamp_shexp = TRY(keys.f32_list("swiglu_clamp_shexp"));
  // Cannot wrap, because nextn_predict_layers was checked against block_count above. With 50
  // blocks and 1 prediction block, blocks 0 to 48 run.
  h.layer_count = h.block_count - h.nextn_predict_layers;

  const std::uint64_t gating = TRY(keys.u64("expert_gating_func"));
  if (gating != 2) return fail("only sigmoid expert gating (2) is supported");
  // The hyper-connection shapes follow from this count: 4 * (4 + 2) = 24 mix values per site.
  if (h.hc_count != 4) return fail("only 4 hyper-connection streams are supported");
  // One shared expert as wide as a routed one; the tensor table computes the shared width from
  // expert_feed_forward_length and relies on the two being equal.
  if (h.expert_shared_count != 1 || h.expert_shared_feed_forward_length != h.expert_feed_forward_length)
    return fail("unexpected shared-expert shape");
  // 128 values per head and 8192 in total, which 64 heads satisfy.
  if (h.kda_head_dim != 128 || h.kda_head_dim * h.head_count != 8192) return fail("unexpected KDA dimensions");
  // Both lists are indexed by block number, so they must reach block_count; longer ones pass.
  if (h.swiglu_clamp_exp.size() < h.block_count || h.swiglu_clamp_shexp.size() < h.block_count)
    return fail("swiglu clamp arrays too short");
  // Equality passes and means that every run block has a dense feed-forward.
  if (h.layer_count < h.leading_dense_block_count) return fail("leading_dense_block_count out of range");
  return h;
}

// Each limit is tested just where a run block uses it, so an unused kind of attention cannot make
// a file fail. The per-block lists are indexed by block and must hold at least layer_count
// entries.
Result<void> glm_check_runnable(const GlmHparams& hp) {
  bool any_dsa = false, any_kda = false;
  // The conditional picks one of the two flags as an lvalue, so each run block sets the flag of
  // its own kind.
  for (std::uint64_t i = 0; i < hp.layer_count; ++i) (hp.dsa_layers[i] ? any_dsa : any_kda) = true;
  if (any_dsa && hp.indexer_kpool == 0)
    return fail("{} is 0; the indexer pools positions in blocks of that many", full_key("attention.indexer.kpool"));
  if (any_kda && hp.conv_kernel < 2)
    return fail("{} is {}; the short convolution needs at least 2 taps", full_key("ssm.conv_kernel"), hp.conv_kernel);
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // as well; exactly 0 passes.
  if (any_kda && !(hp.kda_gate_lower_bound <= 0.0f))
    return fail("{} is {}; a decay gate bound above 0 (or not a number) would grow the state without bound",
                full_key("kda.gate_lower_bound"), hp.kda_gate_lower_bound);
  // Starts at the first block with routed experts; the entries of the dense blocks before it are
  // not looked at.
  for (std::uint64_t i = hp.leading_dense_block_count; i < hp.layer_count; ++i) {
    const float L = hp.swiglu_clamp_exp[i];
    // The limit L spans the range [-L, L], which a negative L would turn inside out. The negation
    // catches NaN too, while 0 and infinity pass.
    if (!(L >= 0.0f))
      return fail("{} entry {} is {}; the clamp limit must be a number not below 0", full_key("swiglu_clamp_exp"),
                  i, L);
  }
  return {};
}

// Counts run blocks alone. The iterator arithmetic needs layer_count to be no larger than the
// list, which the reader ensures.
std::uint64_t glm_count_dsa_layers(const GlmHparams& hp) {
  return static_cast<std::uint64_t>(std::count(hp.dsa_layers.begin(), hp.dsa_layers.begin() + hp.layer_count, true));
}
// A run block is of one kind or the other, so the remainder is the gated linear count.
std::uint64_t glm_count_kda_layers(const GlmHparams& hp) { return hp.layer_count - glm_count_dsa_layers(hp); }

}  // namespace torvex
