// The kernels' fatal bounds errors: broken caller invariants that stop the
// process before anything out of range is read.
#pragma once

#include <cstddef>

namespace torvex {

// "index out of range: the index is {index} but the length is {len}", then abort.
[[noreturn]] void fatal_index_out_of_range(std::size_t index, std::size_t len);
// "range end index {end} out of range for slice of length {len}", then abort.
[[noreturn]] void fatal_slice_end(std::size_t end, std::size_t len);

}  // namespace torvex
