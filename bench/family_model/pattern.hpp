// A layer pattern repeated to a model's depth.
#pragma once

#include <cstddef>
#include <vector>

namespace torvex::bench::family_bench_detail {

// n copies of a pattern's values, cycled.
template <class T>
inline std::vector<T> cycle(const std::vector<T>& pattern, std::size_t n) {
  std::vector<T> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

}  // namespace torvex::bench::family_bench_detail
