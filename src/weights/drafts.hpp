// Recognition of a companion draft file handed to the weights loader, and the
// small services the draft loaders share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gguf/value.hpp"

namespace torvex {

struct GgufFile;
struct ModelWeights;

// The metadata keys of DFlash draft files: both drafters (the generic
// model's, over "dflash."-prefixed tensors, and the family engines', over
// unprefixed ones) and the checkpoint conversion use these names.
namespace dflash_key {
inline constexpr std::string_view kBlockCount = "dflash.block_count";
inline constexpr std::string_view kEmbeddingLength = "dflash.embedding_length";
inline constexpr std::string_view kFeedForwardLength = "dflash.feed_forward_length";
inline constexpr std::string_view kHeadCount = "dflash.attention.head_count";
inline constexpr std::string_view kHeadCountKv = "dflash.attention.head_count_kv";
inline constexpr std::string_view kKeyLength = "dflash.attention.key_length";
inline constexpr std::string_view kRmsEps = "dflash.attention.layer_norm_rms_epsilon";
inline constexpr std::string_view kSlidingWindow = "dflash.attention.sliding_window";
inline constexpr std::string_view kSlidingWindowPattern = "dflash.attention.sliding_window_pattern";
inline constexpr std::string_view kRopeDimensionCount = "dflash.rope.dimension_count";
inline constexpr std::string_view kRopeFreqBase = "dflash.rope.freq_base";
inline constexpr std::string_view kBlockSize = "dflash.block_size";
inline constexpr std::string_view kMaskTokenId = "dflash.mask_token_id";
inline constexpr std::string_view kTokenizerMaskTokenId = "tokenizer.ggml.mask_token_id";
inline constexpr std::string_view kTargetLayers = "dflash.target_layers";
inline constexpr std::string_view kConvKernelSize = "dflash.conv_kernel_size";
inline constexpr std::string_view kConvGroupSize = "dflash.conv_group_size";
inline constexpr std::string_view kSelectorRank = "dflash.selector_rank";
inline constexpr std::string_view kSelectorTopK = "dflash.selector_top_k";
inline constexpr std::string_view kInputEmbeddingScale = "dflash.input_embedding_scale";
inline constexpr std::string_view kOutputMultiplier = "dflash.output_multiplier";
}  // namespace dflash_key

// The file itself when it is a standalone DFlash drafter: no tensor
// "dflash.fc.weight" and "general.architecture" the text "dflash". Otherwise
// (also for no file) null.
const GgufFile* standalone_dflash_draft(const GgufFile* file);

// The file itself when it is a draft-head file (an EAGLE3 or a multi-token
// prediction head): it has "fc.weight" and its "general.architecture" is not
// the text "dflash" (missing or not text counts as not "dflash"). Otherwise null.
const GgufFile* dflash_or_other_draft(const GgufFile* file);

// The elements of "dflash.target_layers" as 0-based layer indices: unsigned
// integers and Bool as they are, signed ones when not negative; `one_indexed`
// lowers each by 1. Errors: "bad dflash target layer" (negative, float, text,
// array), "1-indexed dflash target layer 0".
Result<std::vector<std::uint64_t>> dflash_target_layers(std::span<const GgufValue> elements, bool one_indexed);

// A draft tensor must have the shape its metadata implies: "draft model: {}
// is {}x{}, its metadata needs {}x{}" (name, rows, row length, required rows,
// required row length); lookup errors unchanged.
Result<void> check_draft_tensor_dims(const ModelWeights& weights, std::string_view name, std::uint64_t rows,
                                     std::uint64_t row_len);

}  // namespace torvex
