/*
 * Selects the k best positions without sorting them; ranks_above decides both in the single-best
 * scan and in the partial selection.
 */
#include "family_ops/top_k.hpp"

#include <algorithm>

#include "base/argmax.hpp"

namespace torvex {

bool ranks_above(const ScoredPosition& a, const ScoredPosition& b) {
  const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  return ka != kb ? ka > kb : a.position < b.position;
}

std::vector<std::uint32_t> select_top_k(std::vector<ScoredPosition> pairs, std::size_t k) {
  std::vector<std::uint32_t> out;
  if (pairs.empty() || k == 0) return out;
  if (k >= pairs.size()) {
    out.reserve(pairs.size());
    for (const ScoredPosition& p : pairs) out.push_back(p.position);
    return out;
  }
  if (k == 1) {
    const ScoredPosition* best = &pairs.front();
    for (const ScoredPosition& p : pairs)
      if (ranks_above(p, *best)) best = &p;
    out.push_back(best->position);
    return out;
  }
  // nth_element puts the better pairs before index k - 1 and the others after it, so the first k
  // slots are the answer. The branches above leave 2 <= k < size here.
  const auto kth = pairs.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(pairs.begin(), kth, pairs.end(), ranks_above);
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(pairs[i].position);
  return out;
}

}  // namespace torvex
