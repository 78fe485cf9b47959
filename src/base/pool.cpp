#include "base/pool.hpp"

#include <algorithm>

#include "base/platform.hpp"

namespace torvex {

// Serial stand-in until the threaded pool lands.
namespace {
std::size_t g_threads = 0;
}

void set_pool_threads(std::size_t n) { g_threads = n; }
std::size_t pool_threads() { return g_threads ? g_threads : processor_count(); }

void parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn) {
  if (n == 0) return;
  if (grain == 0) grain = std::max<std::size_t>(1, n / (pool_threads() * 4));
  for (std::size_t b = 0; b < n; b += grain) fn.call(fn.ctx, b, std::min(n, b + grain));
}

void join_raw(RangeFn a, RangeFn b) {
  a.call(a.ctx, 0, 0);
  b.call(b.ctx, 0, 0);
}

}  // namespace torvex
