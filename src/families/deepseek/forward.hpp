// The deepseek41 forward pass: the prompt driver, the step over every layer
// (four hyper-connection streams per token, the n-gram memory, the latent
// attention with its compressed rows, the routed and shared experts), and
// its debugging exits (dump files, trace lines, the step profile).
//
// Errors of a step are internal faults (a row the configuration promised is
// missing) or a dump file that cannot be written; token ids must be below
// the vocabulary size (the commands check them).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "families/deepseek/deepseek.hpp"
#include "mat/mat.hpp"

namespace torvex {

// The prefill chunk: 512, 1 while tracing or dumping; TORVEX_DS_CHUNK (an
// unsigned decimal, "+" allowed, 0 counting as 1) overrides both.
std::size_t deepseek_chunk_size(const DeepseekModel& model);

// Runs the tokens in chunks and the last one alone; its logits, or nothing
// for no tokens. Adds every token to the prefill progress.
Result<std::vector<float>> deepseek_forward(DeepseekModel& model, std::span<const std::uint32_t> ids);

// One step of n >= 1 tokens through every layer; the last token's logits
// when asked, else nothing.
Result<std::vector<float>> deepseek_forward_step(DeepseekModel& model, std::span<const std::uint32_t> ids,
                                                 bool want_logits);

// The matrices of a layer's first attention stage: attn_q_a, attn_kv, then
// the compressor's kv and gate where the layer has them.
std::vector<Mat> attention_input_mats(const DeepseekLayer& layer);

// Each matrix applied to every row: one vector per matrix, row after row.
std::vector<std::vector<float>> project_rows(std::span<const Mat> mats, std::span<const std::vector<float>> rows);

// A compressor group of R key/value rows and their gates pooled into out
// (d values): per column a softmax of the gates over the group, the rows'
// weighted sum in order from -0.
void deepseek_pool_group(std::span<const std::vector<float>> kv, std::span<const std::vector<float>> gate,
                         std::span<float> out);

// Head h's attention output at position X of layer l for its rotated query
// q (head_dim values): softmax over the visible rows (the window, then the
// compressed rows) with the head's sink, the de-rotated weighted sum into o.
void deepseek_attention_row(const DeepseekModel& model, std::size_t l, std::uint64_t X, std::size_t h,
                            std::span<const float> q, float scale, std::span<float> o);
// The same for every head of the token at once (q and o n_head x head_dim),
// each visible row read once for all heads; the bits of deepseek_attention_row.
void deepseek_attention_heads(const DeepseekModel& model, std::size_t l, std::uint64_t X, std::span<const float> q,
                              float scale, std::span<float> o);
// The same on the pool for one token: its rows' scores, its heads' weights
// and its columns' sums shared out in three loops, every value written by
// one item alone; the bits of deepseek_attention_row at every thread count.
void deepseek_attention_token(const DeepseekModel& model, std::size_t l, std::uint64_t X, std::span<const float> q,
                              float scale, std::span<float> o);

// A named intermediate: appended to "{TORVEX_DS_DUMP}/{name}-{layer}.f32"
// ("{name}.f32" below layer 0) and, with the model's trace flag, its TRACE
// line on standard error.
Result<void> deepseek_dump_tensor(const DeepseekModel& model, std::string_view name, std::int32_t layer,
                                  std::span<const float> values);

// The memory vector of each of n tokens from position p of an n-gram layer
// (listed as the j-th): (N - 1) x H table rows of D values.
std::vector<std::vector<float>> engram_memory_rows(const DeepseekModel& model, std::size_t j, std::uint64_t p,
                                                   std::size_t n);

}  // namespace torvex
