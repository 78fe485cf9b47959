// Plans of the elementwise, recurrent, hyper-connection and per-layer
// embedding operations whose arguments need checks or whose shapes pick a
// variant (the others record their one dispatch directly).
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "vulkan/plans.hpp"

namespace torvex::vulkan {

Result<Plan> plan_situ_q(const PlanFacts& f, DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta,
                         float lb, DevAddr out);
// Blocks of bs values (a power of two from 2 to 4096) over rows of n values
// (a multiple of bs); workgroups of min(bs, 128) invocations.
Result<Plan> plan_hadamard(const PlanFacts& f, DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out,
                           std::uint64_t n, std::uint64_t bs, std::uint64_t rows);

}  // namespace torvex::vulkan
