// A count of the process's heap allocations, for tests and benchmarks that
// show a path allocates nothing. A binary that links `torvex_alloc_counter`
// has its global allocation functions replaced by counting ones (taking their
// memory from malloc); the count covers every thread.
//
//   const std::uint64_t before = fixture::allocation_count();
//   run_step();
//   EXPECT_EQ(fixture::allocation_count() - before, 0u);
#pragma once

#include <cstdint>

namespace torvex::fixture {

// Allocations made through operator new (every form) since the process began.
std::uint64_t allocation_count();

}  // namespace torvex::fixture
