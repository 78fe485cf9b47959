// Broken internal invariants: a caller broke a rule no input can break (a
// length the caller sized, a task outside the checked limits). The process
// stops with the message before anything out of range is touched; input that
// can really occur is an error value instead.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvex {

// Writes the message and a newline to standard error, then aborts.
[[noreturn]] void invariant_broken(std::string_view message);
// "index out of range: the index is {index} but the length is {len}".
[[noreturn]] void fatal_index_out_of_range(std::size_t index, std::size_t len);
// "range end index {end} out of range for slice of length {len}".
[[noreturn]] void fatal_slice_end(std::size_t end, std::size_t len);

}  // namespace torvex
