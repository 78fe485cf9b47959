// Launching a kernel of the HIP back end with typed arguments: each value is
// kept with its own width and passed by address in parameter order, and a
// failure is wrapped as "launch {name}".
#pragma once

#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "hip/backend.hpp"

namespace torvex::hip {

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

template <class... A>
Result<void> launch_kernel(HipBackend& b, const std::string& name, const LaunchShape& shape, A... args) {
  std::tuple<A...> values(args...);
  std::vector<void*> addresses =
      std::apply([](auto&... v) { return std::vector<void*>{static_cast<void*>(&v)...}; }, values);
  auto r = b.hip_launch(name, shape, std::move(addresses));
  if (!r) return fail(std::move(r).error().context(fmt::format("launch {}", name)));
  return {};
}

}  // namespace torvex::hip
