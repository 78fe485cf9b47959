// Multi-head latent attention on a device of the hybrid context (see
// routines.hpp for the convention: nothing sends the caller to its CPU
// road). The latent rows (half precision, one per cached position: latent
// part, then rotary part; the first value-width entries are also the value)
// reach the device through sync_keyed_rows, so each call uploads only the
// rows past the caller's unchanged prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mat/mat.hpp"

namespace torvex {

// Query row t attends to rows indices[t x stride + j] for j < counts[t];
// without a selection to rows 0 .. counts[t] - 1.
struct MlaSelection {
  std::span<const std::uint32_t> indices;
  std::uint64_t stride = 0;
};

// The shared arguments of the attention routines.
struct MlaRows {
  std::uint64_t key = 0;        // the row store's entry in keyed_rows
  std::uint64_t unchanged = 0;  // leading rows not rewritten since the last call
  std::span<const std::uint16_t> latent;
  std::optional<MlaSelection> selection;
  std::span<const std::int32_t> counts;  // one per query row
};

// Already absorbed and scaled queries (each head's query a full row-width
// vector): d x heads x value_width floats.
std::optional<std::vector<float>> gpu_mla_decode_on(std::uint32_t device, const MlaRows& rows,
                                                    std::span<const float> queries, std::uint64_t heads,
                                                    std::uint64_t row_width, std::uint64_t value_width);
// The same on device 0.
std::optional<std::vector<float>> gpu_mla_decode(const MlaRows& rows, std::span<const float> queries,
                                                 std::uint64_t heads, std::uint64_t row_width,
                                                 std::uint64_t value_width);

// Queries absorbed per head through attn_k_b on the device (each head's
// input: its non-rotary part, then its row_width - D rotary values), the
// attention, the values expanded per head through attn_v_b: d x H x V
// floats (D, V: the rows of the first k_b and v_b matrices). Every matrix
// must be resident on device 0.
std::optional<std::vector<float>> gpu_mla_attention_absorbed(const MlaRows& rows, std::span<const float> queries,
                                                             std::span<const Mat> k_b, std::span<const Mat> v_b,
                                                             std::uint64_t row_width, float scale);

// The whole decode attention of one token on `device`: the query
// up-projection, its rotation (the last `rotated` of each head's width
// values) with a sink column per head, the attention over the selected
// rows, the values rotated back, the output groups and attn_output_b.
// attn_output_b rows floats.
struct MlaAttention {
  std::uint32_t device = 0;
  std::uint64_t key = 0;
  std::uint64_t unchanged = 0;
  std::span<const std::uint16_t> latent;    // rows of row_width values
  std::span<const std::uint32_t> selected;  // rows this token attends to
  std::span<const float> query_input;       // attn_q_b cols values
  const Mat* q_b = nullptr;                 // heads x width rows
  std::span<const Mat> output_groups;       // row blocks of attn_output_a
  const Mat* output_b = nullptr;
  std::span<const float> rotary;            // cos, sin of each rotated pair
  std::uint64_t rotated = 0;
  std::uint64_t heads = 0;
  std::uint64_t width = 0;      // head width of query and value
  std::uint64_t row_width = 0;  // latent row width, at least value_width + heads
  std::uint64_t value_width = 0;  // values read from each row; the first sink column
  float scale = 1.0f;
};
std::optional<std::vector<float>> gpu_mla_attention(const MlaAttention& a);

// Indexer scores: score[t][j] = sum over heads of max(q[t][head] . key[j], 0)
// x weight[t][head], for the nt = weights / heads query rows over the
// nk = keys / row_width key rows: nt x nk floats.
std::optional<std::vector<float>> gpu_indexer_scores(std::uint64_t key, std::uint64_t unchanged,
                                                     std::span<const float> keys, std::span<const float> queries,
                                                     std::span<const float> weights, std::uint64_t heads,
                                                     std::uint64_t row_width);

}  // namespace torvex
