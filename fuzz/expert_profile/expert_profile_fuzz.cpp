// Feeds arbitrary bytes to the expert-usage profile reader. It may refuse
// the file (with a warning) but never crash; the counts it gives are at
// least the model's, whole rows of its experts, finite and not negative.
// The first byte picks the expert count (1 to 16) and the second the layers
// (1 to 8); the rest is the file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "expert_profile/expert_profile.hpp"
#include "input_file.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t n_expert = 1 + data[0] % 16, n_layer = 1 + data[1] % 8;
  const std::uint64_t need = n_expert * n_layer;
  auto values = read_expert_profile(seeds::input_file(data + 2, size - 2), need, n_expert);
  if (!values) return 0;
  if (values->size() < need || values->size() % n_expert != 0 || values->size() / n_expert > n_layer + 1) std::abort();
  for (float v : *values)
    if (!std::isfinite(v) || v < 0.0f) std::abort();
  return 0;
}
