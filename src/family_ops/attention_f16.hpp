// The arithmetic of one attention pass over f16 key and value rows: the
// scores of a few query heads against n key rows, and the probability-
// weighted sum of n value rows. Rows stay f16 in memory and are widened in
// the kernels; a pass of up to three heads reads each key and value row once,
// more heads go three at a time.
//
//   std::vector<float> s(3 * n, 0.0f);
//   attn_scores_f16(s, scale, keys, n, queries);        // 3 query rows of d values
//   ... softmax of each row of s ...
//   attn_values_f16(out, s, values, n);                  // adds into 3 rows of d values
//
// Every form gives the same bits: a dot product sums its terms in 32 lanes
// (lane i mod 32, in index order), folds the lanes l, l + 8, l + 16, l + 24
// in that order, then the eight results as (a0 + a4) + (a2 + a6) and
// (a1 + a5) + (a3 + a7), in that order; each output value adds its terms
// in key order. Products and sums are separate roundings (no fused ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex {

// scores[i * n + k] = scale * (query row i . key row k), for the h =
// queries.size() / d query rows, d = keys.size() / n. Needs n >= 1,
// keys.size() a multiple of n, queries.size() a multiple of d and
// scores.size() >= h * n.
void attn_scores_f16(std::span<float> scores, float scale, std::span<const std::uint16_t> keys, std::size_t n,
                     std::span<const float> queries);

// out row i (d values) += the sum over k of probs[i * n + k] * value row k,
// for the h = out.size() / d rows, d = values.size() / n. Needs n >= 1,
// values.size() a multiple of n, out.size() a multiple of d and
// probs.size() >= h * n.
void attn_values_f16(std::span<float> out, std::span<const float> probs, std::span<const std::uint16_t> values,
                     std::size_t n);

// The same two passes over rows of d values picked from a cache by
// position: key (and value) row k is the cache's row at[k], read in place.
// The bits of the calls above on those rows copied out in list order. A
// position past the cache's rows stops the process.
void attn_scores_f16_at(std::span<float> scores, float scale, std::span<const std::uint16_t> cache, std::size_t d,
                        std::span<const std::uint32_t> at, std::span<const float> queries);
void attn_values_f16_at(std::span<float> out, std::span<const float> probs, std::span<const std::uint16_t> cache,
                        std::size_t d, std::span<const std::uint32_t> at);

namespace attention_f16_detail {
// The plain loops of the same definition (tests hold the kernels to them).
void scores_plain(std::span<float> scores, float scale, std::span<const std::uint16_t> keys, std::size_t n,
                  std::span<const float> queries);
void values_plain(std::span<float> out, std::span<const float> probs, std::span<const std::uint16_t> values,
                  std::size_t n);
}  // namespace attention_f16_detail

}  // namespace torvex
