/*
 * Finds the greedy pick in two passes over the row: the first gets the largest key, the second the
 * first index that holds it. Both take eight floats at a time and finish the tail with
 * total_order_key, so the vector and scalar key formulas must stay equal.
 */
#include "base/argmax.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include <immintrin.h>

namespace torvex {

std::int32_t total_order_key(float x) {
  std::int32_t b = std::bit_cast<std::int32_t>(x);
  // Flipping the low 31 bits of a negative makes larger magnitudes sort lower: -0.0 becomes -1,
  // just below +0.0 at 0.
  return b < 0 ? b ^ 0x7FFFFFFF : b;
}

std::size_t host_argmax(std::span<const float> logits) {
  using I8 = std::int32_t __attribute__((vector_size(32)));
  if (logits.empty()) return 0;
  const float* p = logits.data();
  const std::size_t n = logits.size();
  // The largest totalOrder key over eight lanes, then its first position.
  const I8 low = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  I8 best = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    I8 b;
    std::memcpy(&b, p + i, sizeof b);
    // The shift gives all ones in negative lanes and zero elsewhere, so only negatives are
    // flipped.
    const I8 key = b ^ ((b >> 31) & low);
    best = key > best ? key : best;
  }
  std::int32_t best_key = INT32_MIN;
  for (int j = 0; j < 8; ++j) best_key = std::max(best_key, best[j]);
  for (; i < n; ++i) best_key = std::max(best_key, total_order_key(p[i]));
  // Its first position, eight keys at a time.
  const I8 want = {best_key, best_key, best_key, best_key, best_key, best_key, best_key, best_key};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    I8 b;
    std::memcpy(&b, p + k, sizeof b);
    const I8 hit = (b ^ ((b >> 31) & low)) == want;
    const int mask = _mm256_movemask_ps(std::bit_cast<__m256>(hit));
    // Lane 0 is the lowest mask bit, so counting trailing zeros finds the earliest match.
    if (mask != 0) return k + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  for (; k < n; ++k)
    if (total_order_key(p[k]) == best_key) return k;
  return 0;
}

}  // namespace torvex
