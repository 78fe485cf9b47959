/*
 * Ends the process when an internal rule is broken: the two range helpers format their text and
 * pass it to invariant_broken, which writes it and aborts.
 */
#include "base/invariant.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace torvex {

void invariant_broken(std::string_view message) {
  // Written by length, since a string_view need not end in a null byte.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void fatal_index_out_of_range(std::size_t index, std::size_t len) {
  invariant_broken(fmt::format("index out of range: the index is {} but the length is {}", index, len));
}

void fatal_slice_end(std::size_t end, std::size_t len) {
  invariant_broken(fmt::format("range end index {} out of range for slice of length {}", end, len));
}

}  // namespace torvex
