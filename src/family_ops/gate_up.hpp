// A gated activation over a token's gate and up values, spread over the pool.
#pragma once

#include <cstddef>

#include "base/pool.hpp"

namespace torvex {

// out[i] = act(g[i], u[i]) for i < n, in blocks of values on the pool: every
// value is its own, so any split gives the bits of the plain loop.
template <class Act>
void gate_up_values(const float* g, const float* u, std::size_t n, float* out, Act&& act) {
  parallel_for(n, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = act(g[i], u[i]);
  });
}

}  // namespace torvex
