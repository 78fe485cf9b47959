// Host vectors as the reference back end's operands: it reads and writes
// them in place (a device address is a host address here).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "backend/backend.hpp"

namespace torvex::fixture {

template <class T>
DevAddr at(std::vector<T>& v) {
  return reinterpret_cast<std::uintptr_t>(v.data());
}

// n floats uniform in [-scale, scale) from a fixed seed.
inline std::vector<float> randoms(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace torvex::fixture
