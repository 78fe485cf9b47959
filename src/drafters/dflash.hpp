// The CPU DFlash block drafter of the family engines: a small non-causal
// transformer over host matrices that reads the target's hidden states of
// the committed tokens as its context and proposes several next tokens in
// one pass over a block (the last token, then mask positions).
//
//   GgufFile file = TRY(open_model_gguf(path));           // stays open
//   DFlashDrafter d = TRY(load_dflash_draft(file));
//   TRY(dflash_check_target(d, {n_layer, n_embd, streams, n_vocab}));
//   TRY(dflash_append_context(d, captured_rows));          // committed tokens
//   std::vector<std::uint32_t> drafts =
//       TRY(dflash_draft_block(d, token, {&token_embd, &output}, limit));
//
// The file's tensors carry no prefix; a file converted from a checkpoint
// for the generic model's drafter ("dflash."-prefixed tensors) is refused
// with the missing-tensor message for "fc.weight" and a cause that says so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gguf/reader.hpp"
#include "mat/mat.hpp"

namespace torvex {

// The dynamic convolution of one sub-block: static taps `base` laid out
// [half][tap][channel] (2 x c x D values) and `proj`, which turns a normed
// row into its dynamic taps laid out [half][tap][channel group] (2 x c x o
// outputs over D).
struct DFlashConv {
  std::vector<float> base;
  Mat proj;
};

struct DFlashLayer {
  std::vector<float> attn_norm, attn_q_norm, attn_k_norm, ffn_norm;
  std::optional<DFlashConv> attn_conv;
  std::optional<DFlashConv> ffn_conv;
  Mat attn_q, attn_k, attn_v, attn_output;
  Mat ffn_gate, ffn_up, ffn_down;
};

// The candidate selector: `hidden` (R over D) and the two codebooks, one row
// of R values per token id.
struct DFlashSelector {
  Mat hidden;
  Mat predecessor;
  Mat successor;
};

struct DFlashDrafter {
  std::vector<std::uint64_t> target_layers;  // 0-based, in file order
  std::vector<float> enc_output_norm;        // D values, applied to context rows after fc
  std::vector<float> output_norm;            // D values, applied to drafted rows
  std::vector<DFlashLayer> layers;
  std::vector<std::vector<float>> ctx_k;  // per layer, kv_dim values per context position
  std::vector<std::vector<float>> ctx_v;
  Mat fc;  // D over F (F: one context row)
  std::optional<DFlashSelector> selector;
  std::uint64_t selector_rank = 0;
  std::uint64_t selector_top_k = 16;
  std::uint64_t block_size = 8;
  std::uint64_t n_embd = 2560;
  std::uint64_t n_head = 20;
  std::uint64_t n_head_kv = 5;
  std::uint64_t head_dim = 128;
  std::uint64_t conv_kernel_size = 0;
  std::uint64_t conv_group_size = 16;
  std::uint64_t sliding_window = 2048;
  std::uint64_t ctx_len = 0;
  std::uint32_t mask_token_id = 259839;
  float eps = 0.00001f;
  float rope_base = 10000000.0f;
};

// The unsigned reading of a key: the value as gguf_value_as_u64 takes it,
// else (missing, negative, float, text, array) the default.
std::uint64_t gguf_u64_or(const GgufFile& file, std::string_view key, std::uint64_t fallback);

// Reads the drafter's keys and tensors from an opened file, which must stay
// open while the drafter lives (its matrices borrow the mapping). Keys
// default when missing or ill-typed; tensors load in a fixed order, a missing
// one failing with "missing tensor {}" (for a selector tensor under an outer
// message naming it). Every shape the drafting relies on is checked after
// its tensor loads ("draft model: tensor {}: ...", "draft model: {key} ...").
Result<DFlashDrafter> load_dflash_draft(const GgufFile& file);

// What the drafter is attached to.
struct DFlashTargetShape {
  std::uint64_t n_layer = 0;  // target layers the capture indices refer to
  std::uint64_t n_embd = 0;   // width of one hidden-state stream and of the token embedding
  std::uint64_t streams = 1;  // hidden-state streams captured per layer
  std::uint64_t n_vocab = 0;  // rows of the token embedding and of the output head
};

// The drafter against its target, before any row is captured: the width,
// the capture layers (unique, below n_layer), fc's columns (layers x streams
// x width), the mask token and the selector's codebooks against the
// vocabulary. Each error names the field and the two values.
Result<void> dflash_check_target(const DFlashDrafter& d, const DFlashTargetShape& target);

// Empties the context (every layer's keys and values; ctx_len 0).
void dflash_reset_context(DFlashDrafter& d);

// Extends the context by one position per row (fc.cols values each): fc,
// the encoder norm, then every layer's normed and rotated keys and its
// values. An empty list changes nothing. A row of another length is
// refused before anything changes.
Result<void> dflash_append_context(DFlashDrafter& d, std::span<const std::span<const float>> rows);

// The target's matrices a block reads: the token embedding (one row of D
// values per id) and the output head (one row per vocabulary entry over D).
struct DFlashTargetMats {
  const Mat* token_embd = nullptr;
  const Mat* output = nullptr;
};

// Drafts min(block_size - 1, limit) tokens after `last` (none for a block
// size below 2 or a limit of 0). Leaves the drafter unchanged. Errors: a
// token outside the embedding, an output head of another width, selector
// codebooks without a row for every output id. With `logits`, it receives
// the drafted rows' logits (n rows of the output head's rows).
Result<std::vector<std::uint32_t>> dflash_draft_block(const DFlashDrafter& d, std::uint32_t last,
                                                      const DFlashTargetMats& target, std::uint64_t limit,
                                                      std::vector<float>* logits = nullptr);

// The block length f of a cycle from TORVEX_DFLASH_BLOCK's text (none:
// unset): a decimal unsigned integer (a leading "+" allowed, fits 64 bits)
// limited to [2, max(block_size, 2)]; anything else gives min(max(block_size,
// 2), 4).
std::uint64_t dflash_block_length(std::optional<std::string_view> text, std::uint64_t block_size);

// The pieces of a block pass, exposed for their edge cases.
// One half of a dynamic convolution over L rows of D values: causal along
// the block, depthwise per channel, base tap plus the row's dynamic tap of
// the channel's group.
std::vector<float> dflash_dynamic_conv(std::span<const float> x, std::span<const float> taps,
                                       std::span<const float> base, std::uint64_t D, std::uint64_t g,
                                       std::uint64_t c, std::uint64_t L, std::uint64_t half);
// The rotary embedding of a row of `heads` head vectors of hd values at
// position pos: the two halves of each head form the pairs; an odd last
// value stays.
void dflash_rope(std::span<float> row, std::uint64_t heads, std::uint64_t hd, std::uint64_t pos, float rope_base);

}  // namespace torvex
