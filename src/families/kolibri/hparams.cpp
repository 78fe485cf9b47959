/*
 * Turns the metadata of a GGUF file into a KolibriHparams, or into an error as soon as a value
 * can't be used. Values are read through one FamilyKeys view, and the per-layer lists must cover
 * every layer before the loops index them. kolibri_load_model calls this first and takes its
 * tensor shapes and its choice of layer kinds from the result, so it relies on the rules kept
 * here.
 */
#include "families/kolibri/kolibri.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "family_ops/load.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

constexpr std::string_view kArch = "zuzuzur1";

std::string full_key(std::string_view key) { return family_key(kArch, key); }

// Any nonzero entry counts as true: 0, 1, 2 becomes false, true, true. The length is kept, because
// the caller compares it with the layer count.
std::vector<bool> flags(const std::vector<std::uint64_t>& v) {
  std::vector<bool> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0;
  return out;
}

// A zero that a later division or selection would need.
Error zero_refusal(std::string_view key, std::string_view why) {
  return Error(fmt::format("{} is 0; {}", full_key(key), why));
}

}  // namespace

Result<KolibriHparams> kolibri_read_hparams(const GgufFile& file) {
  const FamilyKeys keys{file, kArch};
  KolibriHparams h;
  h.block_count = TRY(keys.u64("block_count"));
  h.sliding = flags(TRY(keys.u64_list("attention.sliding_window_pattern")));
  h.has_indexer = flags(TRY(keys.u64_list("attention.indexer.types")));
  h.kv_source = TRY(keys.u64_list("attention.kv_source_map"));
  // The width must be a multiple of 16 because nvfp4_round_trip works on whole blocks of 16 and
  // leaves a shorter tail as it was: 64 makes four blocks, while 72 would leave 8 values off the
  // grid.
  h.key_length = TRY(keys.u64("attention.key_length"));
  h.head_count = TRY(keys.u64("attention.head_count"));
  h.head_count_kv = TRY(keys.u64("attention.head_count_kv"));
  if (h.sliding.size() != h.block_count || h.has_indexer.size() != h.block_count ||
      h.kv_source.size() != h.block_count)
    return fail("per-layer metadata does not cover {} layers", h.block_count);

  if (TRY(keys.u64("expert_gating_func")) != 2 || TRY(keys.u64("expert_shared_count")) != 1 ||
      TRY(keys.u64("expert_weights_norm")) != 0)
    return fail("unsupported Kolibri MoE variant");

  // A zero key width or query head count passes the divisibility tests but
  // leaves heads without values: refused with the same message.
  if (h.key_length % 16 != 0 || h.key_length == 0) return fail("unsupported Kolibri attention shape");
  // The loader sizes queries, keys and values all from key_length, so another value width would
  // not fit its shapes.
  if (TRY(keys.u64("attention.value_length")) != h.key_length) return fail("unsupported Kolibri attention shape");
  if (TRY(keys.u64("rope.dimension_count")) != h.key_length) return fail("unsupported Kolibri attention shape");
  // The zero test on head_count_kv comes first, since the remainder would otherwise divide by
  // zero. With 32 query heads and 8 K/V heads, each K/V head serves 4 query heads.
  if (h.head_count_kv == 0 || h.head_count % h.head_count_kv != 0 || h.head_count == 0)
    return fail("unsupported Kolibri attention shape");

  bool indexer_seen = false;
  for (std::uint64_t i = 0; i < h.block_count; ++i) {
    const std::uint64_t s = h.kv_source[i];
    // The test s > i must stay first: it keeps the lookups at s in range. A source must use its
    // own keys and values, so there are no chains, and be of the same kind as its reader. With
    // sliding {1,0,0}, indexers {0,1,0} and sources {0,1,1}, layer 2 passes: it reads from layer
    // 1, whose indexer came before it. With source 0 it would fail, as layer 0 is a sliding layer.
    const bool bad = s > i || h.kv_source[s] != s || h.sliding[s] != h.sliding[i] ||
                     (h.sliding[i] && (s != i || h.has_indexer[i])) ||
                     (!h.sliding[i] && !h.has_indexer[i] && !indexer_seen);
    if (bad) return fail("layer {}: invalid indexer or K/V source", i);
    if (h.has_indexer[i]) indexer_seen = true;
  }

  // Kept apart from h.context_length, which the user's value may replace. The window is checked
  // against the trained length, so a context set to 4096 still accepts a window of 8192 in a model
  // trained for 32768.
  const std::uint64_t trained_context = TRY(keys.u64("context_length"));
  h.context_length = trained_context;
  if (const std::uint64_t ctx = explicit_ctx(); ctx != 0) h.context_length = ctx;
  h.embedding_length = TRY(keys.u64("embedding_length"));
  h.vocab_size = TRY(token_embd_vocab_size(file));
  h.rope_freq_base = TRY(keys.f32("rope.freq_base"));
  h.rms_epsilon = TRY(keys.f32("attention.layer_norm_rms_epsilon"));
  h.expert_count = TRY(keys.u64("expert_count"));
  h.expert_used_count = TRY(keys.u64("expert_used_count"));
  h.leading_dense_block_count = TRY(keys.u64("leading_dense_block_count"));
  h.sliding_window = TRY(keys.u64("attention.sliding_window"));
  h.indexer_top_k = TRY(keys.u64("attention.indexer.top_k"));
  h.indexer_candidate_block_size = TRY(keys.u64("attention.indexer.candidate_block_size"));
  h.indexer_candidate_top_k_blocks = TRY(keys.u64("attention.indexer.candidate_top_k_blocks"));

  // Zeros that the forward would divide by or select nothing with.
  bool any_sliding = false, any_full = false;
  // The conditional yields one of the two variables itself, so the assignment marks the kind of
  // layer i.
  for (std::uint64_t i = 0; i < h.block_count; ++i) (h.sliding[i] ? any_sliding : any_full) = true;
  if (any_sliding && h.sliding_window == 0)
    return fail(zero_refusal("attention.sliding_window", "a sliding layer needs a window of at least one position"));
  // A window wider than the context the model was trained for holds no
  // meaning, and the cache trim counts in multiples of it.
  if (h.sliding_window > trained_context)
    return fail("{} is {}, wider than the model's context of {} positions ({})", full_key("attention.sliding_window"),
                h.sliding_window, trained_context, full_key("context_length"));
  if (any_full) {
    if (h.indexer_top_k == 0)
      return fail(zero_refusal("attention.indexer.top_k", "key selection needs at least one position"));
    if (h.indexer_candidate_block_size == 0)
      return fail(zero_refusal("attention.indexer.candidate_block_size", "candidate blocks need at least one position"));
    if (h.indexer_candidate_top_k_blocks == 0)
      return fail(zero_refusal("attention.indexer.candidate_top_k_blocks", "the indexer needs at least one block"));
  }
  // Layers from leading_dense_block_count on are expert layers. With 4 layers and 1 leading dense
  // one, an expert_count of 0 is refused; with 4 leading dense ones it passes, as no layer would
  // use it.
  if (h.leading_dense_block_count < h.block_count && h.expert_count == 0)
    return fail(zero_refusal("expert_count", "a mixture-of-experts layer needs at least one expert"));
  return h;
}

}  // namespace torvex
