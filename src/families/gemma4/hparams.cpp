// The gemma4 configuration: the hyper-parameters under the "gemma4." keys.
#include "families/gemma4/gemma4.hpp"

#include <cmath>

#include <fmt/core.h>

#include "base/run_env.hpp"
#include "family_ops/load.hpp"

namespace torvex {
namespace {

// Turns the file's metadata into one Gemma4Hparams, passing the first error of a required key back
// to the caller. The small readers hand kArch to the shared family helpers, so their callers give
// keys without the prefix. The architecture is checked first, then the per-block arrays and the
// refused variants, and the plain sizes come last.
constexpr std::string_view kArch = "gemma4";

// An optional integer: its value, or none when missing or unreadable.
Result<std::optional<std::uint64_t>> optional_u64(const GgufFile& file, std::string_view key) {
  return family_meta_optional_u64(file, kArch, key);
}

}  // namespace

Result<std::uint64_t> gemma4_meta_u64(const GgufFile& file, std::string_view key) {
  return family_meta_u64(file, kArch, key);
}

Result<float> gemma4_meta_f32(const GgufFile& file, std::string_view key) { return family_meta_f32(file, kArch, key); }

Result<std::vector<std::uint64_t>> gemma4_meta_u64_list(const GgufFile& file, std::string_view key) {
  return family_meta_u64_list(file, kArch, key);
}

Result<Gemma4Hparams> gemma4_read_hparams(const GgufFile& file) {
  const GgufValue* arch = TRY(required_meta(file, "general.architecture"));
  const auto* name = std::get_if<std::string>(&arch->v);
  // get_if gives null for a value that is not a string, so that case fails here too, with an empty
  // name in the message.
  if (name == nullptr || *name != "gemma4") return fail("architecture '{}' is not gemma4", name ? *name : "");
  Gemma4Hparams hp;
  hp.block_count = TRY(gemma4_meta_u64(file, "block_count"));
  // Any nonzero entry marks a sliding block: 1, 1, 0 makes blocks 0 and 1 sliding and block 2
  // global.
  for (std::uint64_t f : TRY(gemma4_meta_u64_list(file, "attention.sliding_window_pattern")))
    hp.sliding_window_pattern.push_back(f != 0);
  hp.head_count_kv = TRY(gemma4_meta_u64_list(file, "attention.head_count_kv"));
  // The loader and the passes index both arrays by block without a bounds check, so their lengths
  // must match here.
  if (hp.sliding_window_pattern.size() != hp.block_count || hp.head_count_kv.size() != hp.block_count)
    return fail("per-layer arrays do not match block_count");
  // An absent key counts as 0 and passes; only a nonzero value is refused.
  if (TRY(optional_u64(file, "attention.shared_kv_layers")).value_or(0) != 0)
    return fail("shared-KV layers (E2B/E4B) are not supported");
  if (TRY(optional_u64(file, "embedding_length_per_layer_input")).value_or(0) != 0)
    return fail("per-layer embeddings (E2B/E4B) are not supported");
  hp.vocab_size = TRY(token_embd_vocab_size(file));
  hp.embedding_length = TRY(gemma4_meta_u64(file, "embedding_length"));
  hp.head_count = TRY(gemma4_meta_u64(file, "attention.head_count"));
  hp.feed_forward_length = TRY(gemma4_meta_u64(file, "feed_forward_length"));
  // A count of 0 marks a dense model: the loader then skips the expert shapes.
  hp.expert_count = TRY(optional_u64(file, "expert_count")).value_or(0);
  hp.expert_used_count = TRY(optional_u64(file, "expert_used_count")).value_or(0);
  hp.expert_feed_forward_length = TRY(optional_u64(file, "expert_feed_forward_length")).value_or(0);
  hp.rms_epsilon = TRY(gemma4_meta_f32(file, "attention.layer_norm_rms_epsilon"));
  // Read without TRY, so a failed read leaves the cap at 0 instead of failing the load.
  if (auto cap = gemma4_meta_f32(file, "final_logit_softcapping")) hp.final_logit_softcapping = *cap;
  hp.sliding_window = TRY(gemma4_meta_u64(file, "attention.sliding_window"));
  hp.context_length = TRY(gemma4_meta_u64(file, "context_length"));
  hp.key_length_swa = TRY(gemma4_meta_u64(file, "attention.key_length_swa"));
  hp.key_length = TRY(gemma4_meta_u64(file, "attention.key_length"));
  hp.rope_freq_base_swa = TRY(gemma4_meta_f32(file, "rope.freq_base_swa"));
  hp.rope_freq_base = TRY(gemma4_meta_f32(file, "rope.freq_base"));
  return hp;
}

}  // namespace torvex
