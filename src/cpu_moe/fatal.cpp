/*
 * Prints the offending index or range end with the length to stderr, then aborts, so neither
 * function returns to its caller.
 */
#include "cpu_moe/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace torvex {

void fatal_index_out_of_range(std::size_t index, std::size_t len) {
  std::fprintf(stderr, "index out of range: the index is %zu but the length is %zu\n", index, len);
  std::abort();
}

void fatal_slice_end(std::size_t end, std::size_t len) {
  std::fprintf(stderr, "range end index %zu out of range for slice of length %zu\n", end, len);
  std::abort();
}

}  // namespace torvex
