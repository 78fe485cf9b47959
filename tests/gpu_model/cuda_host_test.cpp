// The GPU model's decode step on the CUDA back end, its kernel text run by
// the host execution (tests/cuda/host), against the CPU model: logits of
// every position and 32 greedy tokens.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu_model/gpu_compare.hpp"
#include "base/run_env.hpp"
#include "host/host_gpu.hpp"

namespace torvex {
namespace {

using namespace gpu_test;

void run(const TinyModelOptions& o) {
  auto b = cuda::host::open_cuda_host();
  ASSERT_TRUE(b) << fmt::format("{:#}", b.error());
  auto l = load(o);
  GpuModel g = gpu(*l, std::move(*b));
  compare_with_cpu(*l, g);
}

TEST(GpuModelCudaHost, Dense) { run(dense_options()); }

TEST(GpuModelCudaHost, Hybrid) { run(hybrid_options()); }

TEST(GpuModelCudaHost, Mhc) { run(mhc_options()); }

TEST(GpuModelCudaHost, Indexer) { run(indexer_options()); }

// Hyper-connection streams around routed experts with the per-layer
// embeddings.
TEST(GpuModelCudaHost, HyperConnectionPle) { run(hc_options(true)); }

// Every layer's key/value cache in mapped host memory: the attention of a
// decode step runs on the CPU over it (by the stream's host function, or by
// the mailbox thread where the entry sets TORVEX_HA_MAILBOX) and merges on
// the device.
TEST(GpuModelCudaHost, HostAttention) {
  set_run_switch("TORVEX_KV_HOST", "all");
  auto b = cuda::host::open_cuda_host();
  ASSERT_TRUE(b) << fmt::format("{:#}", b.error());
  auto l = load(dense_options());
  GpuModel g = gpu(*l, std::move(*b));
  for (const GpuLayer& layer : g.layers) EXPECT_TRUE(layer.kv.on_host);
  compare_with_cpu(*l, g);
  set_run_switch("TORVEX_KV_HOST", std::nullopt);
}

// A mixture-of-experts model whose budget holds half of its experts: the
// others run on the CPU expert worker while the device waits on the
// mailbox's done word.
TEST(GpuModelCudaHost, HalfTheExpertsOnTheCpu) {
  auto b = cuda::host::open_cuda_host();
  ASSERT_TRUE(b) << fmt::format("{:#}", b.error());
  TinyModelOptions o = half_experts_options();
  setenv("TORVEX_EXPERT_MB", "9", 1);
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);
  auto l = load(o);
  GpuModel g = gpu(*l, std::move(*b));
  unsetenv("TORVEX_EXPERT_MB");
  unsetenv("TORVEX_FIXED_EXPERTS");
  ASSERT_TRUE(g.cpu_worker);
  compare_with_cpu(*l, g);
  EXPECT_GT(g.experts.misses, 0u);
}

}  // namespace
}  // namespace torvex
