// The GPU model on the Vulkan back end (Mesa's lavapipe in the tests)
// against the CPU model: logits of every position and 32 greedy tokens.
#include <gtest/gtest.h>

#include "backend_factory/factory.hpp"
#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/gpu_engine.hpp"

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

// Two lavapipe devices (the twin manifest): the layers split over both,
// the hidden rows handed over through the host.
TEST(GpuModelVulkan, TwoDevices) {
  auto b0 = open_backend("vulkan", 0);
  auto b1 = open_backend("vulkan", 1);
  if (!b0 || !b1) GTEST_SKIP() << "fewer than two Vulkan devices";
  auto l = load(hybrid_options());
  std::vector<std::unique_ptr<Backend>> two;
  two.push_back(std::move(*b0));
  two.push_back(std::move(*b1));
  GpuBuildArgs args;
  args.ctx = 256;
  args.margins = {0, 0};
  args.split = std::vector<double>{1, 1};
  auto chain = build_gpu_model(l->model, std::move(two), args);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_TRUE(chain->next_shard);
  compare_with_cpu(*l, *chain);
}

}  // namespace
}  // namespace torvex
