// The GPU model on the Vulkan back end (Mesa's lavapipe in the tests)
// against the CPU model: logits of every position and 32 greedy tokens.
#include <gtest/gtest.h>

#include "backend_factory/factory.hpp"
#include "gpu_model/gpu_compare.hpp"

namespace torvex {
namespace {

using namespace gpu_test;

std::unique_ptr<Backend> vulkan() {
  auto b = open_backend("vulkan", 0);
  if (!b) return nullptr;
  return std::move(*b);
}

void run(const TinyModelOptions& o) {
  auto b = vulkan();
  if (!b) GTEST_SKIP() << "no Vulkan device";
  auto l = load(o);
  GpuModel g = gpu(*l, std::move(b));
  compare_with_cpu(*l, g);
}

TEST(GpuModelVulkan, Dense) { run(dense_options()); }

TEST(GpuModelVulkan, Hybrid) { run(hybrid_options()); }

TEST(GpuModelVulkan, HadamardRotated) {
  TinyModelOptions o = hybrid_options();
  o.n_head = 1;
  o.n_head_kv = 1;
  o.hadamard = true;
  run(o);
}

}  // namespace
}  // namespace torvex
