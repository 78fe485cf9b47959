// Metadata arrays for the fixtures' GGUF files.
#pragma once

#include <cstdint>
#include <vector>

#include "gguf/value.hpp"

namespace torvex::test {

// Keeps the order of the numbers and stores each as a U32 value; an empty vector gives an empty
// array.
inline GgufValue u32_list(const std::vector<std::uint32_t>& v) {
  GgufArray a;
  for (std::uint32_t x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}

// The same for floats, each stored as F32.
inline GgufValue f32_list(const std::vector<float>& v) {
  GgufArray a;
  for (float x : v) a.push_back(GgufValue::f32(x));
  return GgufValue::arr(std::move(a));
}

}  // namespace torvex::test
