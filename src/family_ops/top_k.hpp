// The k best of a list of scored positions: the block and key selections of
// the sparse-attention families.
//
//   std::vector<std::uint32_t> kept = select_top_k(std::move(pairs), k);
//   std::sort(kept.begin(), kept.end());   // callers that need them in order
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvex {

// One scored position.
struct ScoredPosition {
  float score = 0.0f;
  std::uint32_t position = 0;
};

// Whether a ranks above b: the greater score under the IEEE 754 total order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), equal scores by the
// lower position. The k best are therefore one set whatever the method.
bool ranks_above(const ScoredPosition& a, const ScoredPosition& b);

// The positions of the k best pairs, in no particular order (a linear
// selection, not a sort); every position in list order when k is at least
// the list's length; none for an empty list (and for k = 0, which no
// caller asks for).
std::vector<std::uint32_t> select_top_k(std::vector<ScoredPosition> pairs, std::size_t k);

}  // namespace torvex
