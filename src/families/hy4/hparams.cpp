/*
 * Turns the metadata of an opened GGUF file into a checked Hy4Hparams or the first refusal met.
 * hy4_read_hparams reads through FamilyKeys, gives the clamp array to clamp_list and the engram
 * keys to read_engram, which passes its id array on to collect_token_map. Per-layer lists are
 * measured against block_count first and cut to layer_count later, and the zero and width checks
 * at the end look at the cut lists. TRY leaves at the first failure, so the order of the reads
 * decides which message a file with several faults gets.
 */
#include <limits>
#include <string>

#include <fmt/format.h>

#include "families/hy4/hy4.hpp"
#include "family_ops/counts.hpp"
#include "family_ops/load.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

constexpr std::string_view kArch = "hy_v4_flash";

std::string full_key(std::string_view key) { return family_key(kArch, key); }

// Leaves the length to the caller, which compares it with block_count. An absent key, a value that
// is not an array and an element that does not convert to a float get three different messages.
Result<std::vector<float>> clamp_list(const GgufFile& file) {
  const FamilyKeys keys{file, kArch};
  const GgufValue* v = keys.find("swiglu_clamp_exp");
  if (v == nullptr) return fail("missing GGUF key {}", full_key("swiglu_clamp_exp"));
  const GgufArray* arr = v->arr();
  if (arr == nullptr) return fail("{}", full_key("swiglu_clamp_exp"));
  std::vector<float> out;
  out.reserve(arr->size());
  for (const GgufValue& e : *arr) {
    const auto x = gguf_value_as_f32(e);
    if (!x) return fail("swiglu_clamp_exp");
    out.push_back(*x);
  }
  return out;
}

// The value is a parameter because a refusal is not always about zero: an ngram_size of 1 is
// reported through here too.
Error zero_refusal(std::string_view key, std::uint64_t value, std::string_view why) {
  return Error(fmt::format("{} is {}; {}", full_key(key), value, why));
}

// Runs only when ple.layers exists; from then on a missing engram key fails the load.
Result<Hy4EngramParams> read_engram(const GgufFile& file) {
  const FamilyKeys keys{file, kArch};
  Hy4EngramParams g;
  g.layers = TRY(keys.u64_list("ple.layers"));
  g.ngram_size = TRY(keys.u64("ple.ngram_size"));
  g.heads_per_ngram = TRY(keys.u64("ple.heads_per_ngram"));
  g.layer_multipliers = TRY(keys.u64_list("ple.layer_multipliers"));
  g.head_offsets = TRY(keys.u64_list("ple.head_offsets"));
  g.head_vocab_sizes = TRY(keys.u64_list("ple.head_vocab_sizes"));
  // Orders run from 2 to ngram_size: below 2 there is no n-gram to hash.
  if (g.ngram_size < 2)
    return fail(zero_refusal("ple.ngram_size", g.ngram_size, "an engram hashes n-grams of at least 2 tokens"));
  // One hash head per order, engram layer and head index, in flat lists. With ngram_size 3, 2
  // layers and 4 heads per n-gram that is 2 * 2 * 4 = 16 offsets and sizes, beside 2 * 3 = 6
  // multipliers. The test above has to come first, as an ngram_size of 0 would wrap the
  // subtraction.
  const std::uint64_t heads = (g.ngram_size - 1) * g.layers.size() * g.heads_per_ngram;
  if (g.layer_multipliers.size() != g.layers.size() * g.ngram_size || g.head_offsets.size() != heads ||
      g.head_vocab_sizes.size() != g.head_offsets.size())
    return fail("engram metadata is inconsistent");
  const GgufValue* map = keys.find("engram.token_map");
  if (map == nullptr) return fail("missing GGUF key {}", full_key("engram.token_map"));
  if (map->arr() == nullptr) return fail("engram.token_map");
  g.token_map = TRY(collect_token_map(*map->arr()));
  g.pad_token_id = TRY(keys.u64("engram.pad_token_id"));
  // The bound is tested before the id indexes the map; an empty map fails it for any id.
  if (g.pad_token_id >= g.token_map.size() || g.token_map[g.pad_token_id] < 0)
    return fail("engram pad token is not mapped");
  g.width = TRY(keys.u64("embedding_length_per_layer_input"));
  // A hash head of no rows would divide by zero.
  for (std::size_t e = 0; e < g.head_vocab_sizes.size(); ++e)
    if (g.head_vocab_sizes[e] == 0)
      return fail("{} entry {} is 0; every hash head needs at least one row", full_key("ple.head_vocab_sizes"), e);
  if (g.width == 0)
    return fail(zero_refusal("embedding_length_per_layer_input", 0, "an engram row needs at least one value"));
  return g;
}

}  // namespace

// Two roads lead into the list: I32 is stored with its sign, the other integer kinds pass through
// an unsigned 64-bit value. So I32 -1 stays -1, U32 4294967295 also becomes -1, and a U64 of 2^32
// + 5 becomes 5.
Result<std::vector<std::int32_t>> collect_token_map(std::span<const GgufValue> elements) {
  std::vector<std::int32_t> out;
  out.reserve(elements.size());
  for (const GgufValue& e : elements) {
    std::uint64_t x = 0;
    switch (e.kind()) {
      // The continue belongs to the for loop, so a negative I32 never reaches the unsigned
      // conversion.
      case GgufKind::I32: out.push_back(std::get<std::int32_t>(e.v)); continue;
      case GgufKind::U8: case GgufKind::U16: case GgufKind::U32: case GgufKind::U64: case GgufKind::Bool:
      case GgufKind::I8: case GgufKind::I16: case GgufKind::I64: {
        const auto v = gguf_value_as_u64(e);
        if (!v) return fail("token_map");
        x = *v;
        break;
      }
      default: return fail("token_map");
    }
    // The low 32 bits as a signed id: 2^31 and more read as unmapped.
    out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(x)));
  }
  return out;
}

Result<Hy4Hparams> hy4_read_hparams(const GgufFile& file) {
  const FamilyKeys keys{file, kArch};
  Hy4Hparams h;
  h.block_count = TRY(keys.u64("block_count"));
  std::uint64_t nextn = 0;
  if (const GgufValue* v = keys.find("nextn_predict_layers"); v != nullptr) {
    const GgufKind k = v->kind();
    // A float, or a value that does not convert, counts as 0 prediction blocks instead of failing
    // the load.
    if (k != GgufKind::F32 && k != GgufKind::F64) nextn = gguf_value_as_u64(*v).value_or(0);
    TRY(check_family_count(kArch, "nextn_predict_layers", nextn));
  }
  // Keeps layer_count at 1 or more and its subtraction from wrapping. A block_count of 0 is
  // refused here as well, since 0 >= 0.
  if (nextn >= h.block_count) return fail("nextn_predict_layers {} is not below block_count {}", nextn, h.block_count);
  h.head_count = TRY(keys.u64_list("attention.head_count"));
  const std::vector<std::uint64_t> pattern = TRY(keys.u64_list("attention.sliding_window_pattern"));
  h.swiglu_clamp_exp = TRY(clamp_list(file));
  // The lists must cover the prediction blocks too: with 48 blocks and 1 of them for prediction,
  // 48 entries are needed and 47 are kept.
  if (h.head_count.size() != h.block_count || pattern.size() != h.block_count ||
      h.swiglu_clamp_exp.size() != h.block_count)
    return fail("per-layer metadata does not cover {} blocks", h.block_count);
  for (std::uint64_t p : pattern) h.sliding_window_pattern.push_back(p != 0);

  // The loader sizes the sites and engram tensors as 4 * E, so another stream count would not fit
  // them.
  if (TRY(keys.u64("hyper_connection.count")) != 4) return fail("only 4 hyper-connection streams are supported");
  if (TRY(keys.u64("expert_gating_func")) != 2) return fail("unsupported Hy4 variant");
  if (TRY(keys.u64("expert_shared_count")) != 1) return fail("unsupported Hy4 variant");
  // One key/value head is what lets a position have a single cache row for all query heads.
  if (TRY(keys.u64("attention.head_count_kv")) != 1) return fail("unsupported Hy4 variant");

  if (keys.find("ple.layers") != nullptr) h.engram = TRY(read_engram(file));

  // Without this key indexer_pool stays 0, and load_layer then ignores indexer tensors.
  if (keys.find("attention.indexer.top_k") != nullptr) {
    const std::uint64_t kpool = TRY(keys.u64("attention.indexer.kpool"));
    if (kpool < 2) return fail("unsupported indexer pool size");
    const std::uint64_t top_k = TRY(keys.u64("attention.indexer.top_k"));
    // Whole blocks only, and the tail takes one of them: top_k 2048 with kpool 64 gives 32 blocks,
    // 31 by score. A top_k of 127 gives 1 block, leaving none to score, and is refused.
    if (top_k / kpool < 2) return fail("unsupported indexer pool size");
    const GgufValue* tail = keys.find("attention.indexer.kpool_select_tail");
    // The kind is tested before std::get, which throws on another alternative; a numeric 1 is
    // therefore refused.
    if (tail == nullptr || tail->kind() != GgufKind::Bool || !std::get<bool>(tail->v))
      return fail("only the tail-selecting indexer is supported");
    h.indexer_pool = kpool;
    h.indexer_pools_by_score = top_k / kpool - 1;
  }

  h.context_length = 32768;
  if (const GgufValue* v = keys.find("context_length"); v != nullptr)
    if (const auto c = gguf_value_as_u64(*v)) {
      TRY(check_family_count(kArch, "context_length", *c));
      h.context_length = *c;
    }
  // The last word on the context: the 32768 default, then the file's value if it converts, then an
  // explicit one, where 0 means none was given.
  if (const std::uint64_t ctx = explicit_ctx(); ctx != 0) h.context_length = ctx;

  h.embedding_length = TRY(keys.u64("embedding_length"));
  h.vocab_size = TRY(token_embd_vocab_size(file));
  h.sliding_window = TRY(keys.u64("attention.sliding_window"));
  h.key_length_mla = TRY(keys.u64("attention.key_length_mla"));
  h.value_length_mla = TRY(keys.u64("attention.value_length_mla"));
  h.kv_lora_rank = TRY(keys.u64("attention.kv_lora_rank"));
  h.rope_dimension_count = TRY(keys.u64("rope.dimension_count"));
  h.rope_freq_base = TRY(keys.f32("rope.freq_base"));
  h.rope_freq_base_swa = TRY(keys.f32("rope.freq_base_swa"));
  h.rms_epsilon = TRY(keys.f32("attention.layer_norm_rms_epsilon"));
  h.hc_epsilon = TRY(keys.f32("hyper_connection.epsilon"));
  h.hc_magnitude = TRY(keys.f32("hyper_connection.magnitude"));
  h.expert_count = TRY(keys.u64("expert_count"));
  h.expert_used_count = TRY(keys.u64("expert_used_count"));
  h.expert_weights_scale = TRY(keys.f32("expert_weights_scale"));
  h.expert_weights_norm = TRY(keys.u64("expert_weights_norm")) != 0;
  h.leading_dense_block_count = TRY(keys.u64("leading_dense_block_count"));

  h.layer_count = h.block_count - nextn;
  // These lists hold block_count entries by now, so the resizes only drop the trailing ones.
  h.head_count.resize(h.layer_count);
  h.sliding_window_pattern.resize(h.layer_count);
  h.swiglu_clamp_exp.resize(h.layer_count);

  // Values the forward would divide by, or read past a row with.
  if (h.embedding_length == 0) return fail(zero_refusal("embedding_length", 0, "the streams need at least one value"));
  if (h.key_length_mla == 0)
    return fail(zero_refusal("attention.key_length_mla", 0, "the attention scale divides by the head width"));
  if (h.kv_lora_rank == 0)
    return fail(zero_refusal("attention.kv_lora_rank", 0, "the latent norm divides by its width"));
  // The strict bound leaves load_layer at least one unrotated key value, D - R. With a key length
  // of 128, 64 passes and 128 is refused; 0 counts as even and passes.
  if (h.rope_dimension_count % 2 != 0 || h.rope_dimension_count >= h.key_length_mla)
    return fail("{} is {}; the rotated width must be even and below {} ({})", full_key("rope.dimension_count"),
                h.rope_dimension_count, full_key("attention.key_length_mla"), h.key_length_mla);
  // Entries of prediction blocks are already cut off, so a zero head count there does no harm. A
  // window of 0 is accepted as long as no layer run is a sliding one.
  for (std::uint64_t i = 0; i < h.layer_count; ++i) {
    if (h.head_count[i] == 0)
      return fail("layer {}: {} is 0; a layer needs at least one query head", i, full_key("attention.head_count"));
    if (h.sliding_window_pattern[i] && h.sliding_window == 0)
      return fail(zero_refusal("attention.sliding_window", 0,
                               "a sliding-window layer needs a window of at least one position"));
  }
  // Matches the dense-or-expert choice in load_layer; a model whose layers are all dense may have
  // 0 experts.
  if (h.leading_dense_block_count < h.layer_count && h.expert_count == 0)
    return fail(zero_refusal("expert_count", 0, "an expert layer needs at least one expert"));
  return h;
}

}  // namespace torvex
