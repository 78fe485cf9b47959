// N-gram counts as plain maps, for checking what the drafter's caches and
// their files hold against an independent count of a token sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ngram/cache.hpp"

namespace torvex::fixture {

// (n-gram, next token) -> count.
using NgramCounts = std::map<std::pair<std::vector<std::int32_t>, std::int32_t>, std::int32_t>;

// The n-grams of sizes 1 to 4 of `seq` with their next tokens, counted
// position by position into `out`.
template <class Seq>
void add_plain_counts(NgramCounts& out, const Seq& seq) {
  for (std::size_t k = 1; k <= 4; ++k)
    for (std::size_t t = k; t < seq.size(); ++t) {
      std::vector<std::int32_t> gram(seq.begin() + static_cast<std::ptrdiff_t>(t - k),
                                     seq.begin() + static_cast<std::ptrdiff_t>(t));
      ++out[{std::move(gram), static_cast<std::int32_t>(seq[t])}];
    }
}

template <class Seq>
NgramCounts plain_counts(const Seq& seq) {
  NgramCounts out;
  add_plain_counts(out, seq);
  return out;
}

// A cache's entries as counts (the unused key slots, -1, left out).
inline NgramCounts counts_of(const NgramCache& c) {
  NgramCounts out;
  for (const auto& [key, conts] : c) {
    std::vector<std::int32_t> gram;
    for (std::int32_t v : key.t)
      if (v != -1) gram.push_back(v);
    for (const auto& [tok, n] : conts) out[{gram, tok}] = n;
  }
  return out;
}

}  // namespace torvex::fixture
