// The GPU model on the Vulkan back end (Mesa's lavapipe in the tests)
// against the CPU model: logits of every position and 32 greedy tokens.
#include <gtest/gtest.h>

#include <cmath>

#include "backend_factory/factory.hpp"
#include "base/run_env.hpp"
#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "gpu_model/prefill.hpp"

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

// Sliding windows, sinks, layers without rotation and partial rotation.
TEST(GpuModelVulkan, AttentionVariants) {
  for (const auto& [name, o] : attention_variants()) {
    SCOPED_TRACE(name);
    run(o);
  }
}

TEST(GpuModelVulkan, HadamardRotated) {
  TinyModelOptions o = hybrid_options();
  o.n_head = 1;
  o.n_head_kv = 1;
  o.hadamard = true;
  run(o);
}

// A prompt of `length` tokens (kPrompt repeated) in chunks (the last one
// shorter) against the CPU batch, then greedy steps continuing from the
// chunks' caches and state.
void prefill(TinyModelOptions o, std::size_t length = 20, std::uint64_t chunk = 7) {
  o.n_ff = 128;  // feed-forward rows the chunk products take
  auto b = vulkan();
  if (!b) GTEST_SKIP() << "no Vulkan device";
  auto l = load(o);
  GpuLoadArgs a;
  // Room for the prompt and the greedy steps, in whole 64s.
  const std::uint64_t ctx = 64 * ((length + 4) / 64 + 1);
  a.ctx = ctx;
  a.chunk = chunk;
  auto g = load_gpu_model(l->model, std::move(b), a);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  ASSERT_TRUE(g->prefill_plan.has_value());
  g->short_prefill_threshold = 1;
  std::vector<std::uint32_t> prompt(length);
  for (std::size_t i = 0; i < length; ++i) prompt[i] = kPrompt[i % kPrompt.size()];
  SequenceState s = alloc_layer_caches(*l->model, ctx);
  std::vector<float> cpu = forward_batch(*l->model, s, prompt, nullptr).value();
  auto got = gpu_prefill(*g, prompt, no_between_chunks());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<float> dev = *got;
  expect_close(dev, cpu, "prompt");
  for (int step = 0; step < 4; ++step) {
    const std::uint32_t t = host_argmax(cpu);
    ASSERT_EQ(host_argmax(dev), t) << "greedy step " << step;
    cpu = forward_batch(*l->model, s, std::span(&t, 1), nullptr).value();
    dev = gpu_step_logits(*g, t).value();
    expect_close(dev, cpu, "decode step " + std::to_string(step));
  }
}

TEST(GpuModelVulkan, PrefillDense) { prefill(dense_options()); }

TEST(GpuModelVulkan, PrefillHybrid) { prefill(hybrid_options()); }

// The indexer pools every chunk's keys; the chunks from position 7 on
// select blocks (from row 11 on). Then one chunk of 80 rows: two selection
// launches through the one score buffer.
TEST(GpuModelVulkan, PrefillIndexer) {
  prefill(indexer_options());
  prefill(indexer_options(), 80, 80);
}

// mHC streams around the middle layers of a hybrid stack, in chunks of 7.
TEST(GpuModelVulkan, PrefillMhc) { prefill(mhc_options()); }

// Hyper-connection streams around routed experts with the per-layer
// embeddings on layer 1, in one chunk of 20 rows: the small stream products
// run a group of the step's 17 rows, then the last 3.
TEST(GpuModelVulkan, PrefillHyperConnection) {
  TinyModelOptions o = hc_options(true);
  o.n_ff_exp = 64;
  prefill(o, 20, 20);
}

// Rotated files in chunks: a dense hybrid with grouped value heads, and
// rotated routed experts.
TEST(GpuModelVulkan, PrefillRotated) {
  TinyModelOptions o = hybrid_options();
  o.n_head = 1;
  o.n_head_kv = 1;
  o.hadamard = true;
  o.hadamard_grouped = true;
  prefill(o);
  o = hybrid_options();
  o.arch = "qwen35moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 64;
  o.hadamard = true;
  prefill(o);
}

// Routed experts in chunks: a budget holding about half of them, the
// others staged from host memory beside the resident products.
TEST(GpuModelVulkan, PrefillExperts) {
  TinyModelOptions o = hybrid_options();
  o.arch = "qwen35moe";
  o.n_expert = 32;
  o.n_expert_used = 4;
  o.n_ff_exp = 64;  // 48 KiB a slot: 64 of the 128 experts in 3 MB
  o.shared_expert = true;
  o.n_ff_shexp = 64;
  setenv("TORVEX_EXPERT_MB", "3", 1);
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);
  prefill(o);
  unsetenv("TORVEX_EXPERT_MB");
  unsetenv("TORVEX_FIXED_EXPERTS");
}

// A mixture-of-experts model whose budget holds half of its experts: the
// others run on the CPU expert worker while the device waits (or gives up
// and runs the layer's combine again).
TEST(GpuModelVulkan, HalfTheExpertsOnTheCpu) {
  auto b = vulkan();
  if (!b) GTEST_SKIP() << "no Vulkan device";
  TinyModelOptions o = half_experts_options();
  setenv("TORVEX_EXPERT_MB", "9", 1);
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);
  auto l = load(o);
  GpuModel g = gpu(*l, std::move(b));
  unsetenv("TORVEX_EXPERT_MB");
  unsetenv("TORVEX_FIXED_EXPERTS");
  ASSERT_TRUE(g.expert_cache);
  EXPECT_EQ(g.expert_cache->resident(), 12u);
  ASSERT_TRUE(g.cpu_worker);
  compare_with_cpu(*l, g);
  EXPECT_GT(g.experts.misses, 0u);
}

// A run-time LoRA adapter of layer 1's routed down tensors of
// half_experts_options() (one pair per expert, rank 4); returns its path.
std::string write_half_experts_adapter(const fixture::TempDir& dir) {
  fixture::GgufBuilder adapter;
  adapter.kv("adapter.lora.alpha", GgufValue::f32(8.0f));
  std::vector<float> a(1024 * 4 * 8), d(4 * 64 * 8);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.05f * std::sin(0.37f * static_cast<float>(i));
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = 0.3f * std::cos(1.3f * static_cast<float>(i));
  adapter.f32_tensor("blk.1.ffn_down_exps.weight.lora_a", {1024, 4, 8}, a);
  adapter.f32_tensor("blk.1.ffn_down_exps.weight.lora_b", {4, 64, 8}, d);
  return adapter.write_to(dir, "lora.gguf");
}

// The same with a run-time LoRA adapter of the routed down tensors: the
// device's resident choices get their deltas on the host in the middle of
// the pass, the CPU worker adds its own.
TEST(GpuModelVulkan, HalfTheExpertsOnTheCpuWithExpertLora) {
  auto b = vulkan();
  if (!b) GTEST_SKIP() << "no Vulkan device";
  TinyModelOptions o = half_experts_options();
  auto l = std::make_unique<Loaded>();
  l->file = std::make_unique<GgufFile>(open_model_gguf(fixture::write_tiny_model(l->dir, o)).value());
  const std::vector<std::pair<std::string, float>> list = {{write_half_experts_adapter(l->dir), 1.0f}};
  l->model = std::make_shared<const Model>(load_model(*l->file, false, list).value());
  setenv("TORVEX_EXPERT_MB", "9", 1);
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);
  // The worker answers some layers late, so their combines give up: a miss
  // in layer 0 or 1 is followed by layer 1's host step in the same pass.
  setenv("TORVEX_TEST_WORKER_DELAY", "200", 1);
  GpuModel g = gpu(*l, std::move(b));
  unsetenv("TORVEX_EXPERT_MB");
  unsetenv("TORVEX_FIXED_EXPERTS");
  unsetenv("TORVEX_TEST_WORKER_DELAY");
  ASSERT_TRUE(g.cpu_worker);
  compare_with_cpu(*l, g);
  EXPECT_GT(g.combine_miss_count, 0u);
}

// The same on Q8_0 weights, whose products take int8 copies of the
// activations: what the adapter adds on the device is what it adds on the
// CPU, within the rounding (about 10 of the 24 experts resident; some
// combines give up and run again).
TEST(GpuModelVulkan, HalfTheExpertsOnTheCpuWithExpertLoraQ8) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  TinyModelOptions o = half_experts_options();
  o.matrix_type = QuantType::Q8_0;
  fixture::TempDir dir;
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  const std::vector<std::pair<std::string, float>> list = {{write_half_experts_adapter(dir), 4.0f}};
  auto plain = std::make_shared<const Model>(load_model(file, false).value());
  auto lora = std::make_shared<const Model>(load_model(file, false, list).value());
  setenv("TORVEX_EXPERT_MB", "2", 1);
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);
  setenv("TORVEX_TEST_WORKER_DELAY", "200", 1);
  std::uint64_t misses = 0;
  auto run = [&](std::shared_ptr<const Model> m) {
    GpuLoadArgs args;
    args.ctx = 64;
    auto g = load_gpu_model(std::move(m), vulkan(), args);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    if (!g) return std::vector<std::vector<float>>{};
    EXPECT_TRUE(g->cpu_worker);
    auto logits = gpu_prompt_logits(*g);
    misses += g->combine_miss_count;
    return logits;
  };
  const auto gpu_plain = run(plain), gpu_lora = run(lora);
  unsetenv("TORVEX_EXPERT_MB");
  unsetenv("TORVEX_FIXED_EXPERTS");
  unsetenv("TORVEX_TEST_WORKER_DELAY");
  expect_int8_adapter_effect(cpu_prompt_logits(*plain), cpu_prompt_logits(*lora), gpu_plain, gpu_lora);
  EXPECT_GT(misses, 0u);
}

TEST(GpuModelVulkan, Mhc) { run(mhc_options()); }

TEST(GpuModelVulkan, Indexer) { run(indexer_options()); }

// Hyper-connection streams around routed experts with the per-layer
// embeddings.
TEST(GpuModelVulkan, HyperConnectionPle) { run(hc_options(true)); }

// Three PLE layers, each with its own rows of the ring; stages without
// inject weights.
TEST(GpuModelVulkan, HyperConnectionSeveralPleNoInject) {
  TinyModelOptions o = hc_options(true);
  o.ple_layers = {0, 1, 3};
  o.hc_inject = false;
  run(o);
}

// The GEMM road on every pass.
TEST(GpuModelVulkan, GemmHybrid) {
  set_run_switch("TORVEX_VERIFY_GEMM", "1");
  TinyModelOptions o = hybrid_options();
  o.n_ff = 128;
  run(o);
  set_run_switch("TORVEX_VERIFY_GEMM", std::nullopt);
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

// The rewind after a nine-token verify pass from the snapshot series at
// stride 4 (through a captured graph per kept count): the next step equals
// a sequence that read only the kept tokens.
TEST(GpuModelVulkan, RewindHybrid) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  auto l = load(hybrid_options());
  const auto model = [&](std::uint64_t depth) {
    GpuLoadArgs a;
    a.ctx = 256;
    a.draft_len = depth;
    auto g = load_gpu_model(l->model, vulkan(), a);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    return std::move(*g);
  };
  GpuModel g = model(8);
  ASSERT_EQ(g.backend->state_snap_stride(), 4u);
  const std::vector<std::uint32_t> head(kPrompt.begin(), kPrompt.begin() + 5);
  const std::vector<std::uint32_t> verify = {7, 8, 9, 10, 61, 62, 63, 64, 65};
  for (std::uint64_t keep : {1, 3, 5, 6, 8, 6}) {
    ASSERT_TRUE(reset_slot_sequence(g).has_value());
    ASSERT_TRUE(gpu_step_tokens(g, head).has_value());
    ASSERT_TRUE(gpu_step_tokens(g, verify).has_value());
    ASSERT_TRUE(rewind_after_verify(g, 5, keep).has_value()) << keep;
    GpuModel ref = model(0);
    ASSERT_TRUE(gpu_step_tokens(ref, head).has_value());
    ASSERT_TRUE(gpu_step_tokens(ref, std::span(verify).first(keep)).has_value());
    expect_close(gpu_step_logits(g, 11).value(), gpu_step_logits(ref, 11).value(), "keep " + std::to_string(keep));
  }
}

// A lavapipe model of `slots` slots over 256 positions.
GpuModel vulkan_slots(const Loaded& l, std::uint64_t slots) {
  GpuLoadArgs a;
  a.ctx = 256;
  a.parallel = slots;
  auto g = load_gpu_model(l.model, vulkan(), a);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

// Rows passes of three slots against each slot alone.
void rows(const TinyModelOptions& o) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  auto l = load(o);
  rows_pass_equals_alone(*l, [&](std::uint64_t slots) { return vulkan_slots(*l, slots); });
}

TEST(GpuModelVulkan, RowsDense) { rows(dense_options()); }
TEST(GpuModelVulkan, RowsHybrid) { rows(hybrid_options()); }
TEST(GpuModelVulkan, RowsIndexer) { rows(indexer_options()); }
TEST(GpuModelVulkan, RowsHyperConnectionPle) {
  fixture::TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  rows(hc_options(true));
  unsetenv("XDG_CACHE_HOME");
}

// Each of two slots goes on from its own snapshot (device memory) after
// the other slot's prompt took its own.
TEST(GpuModelVulkan, SlotSnapshots) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  for (const TinyModelOptions& o : {hybrid_options(), hc_options(true)}) {
    fixture::TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    auto l = load(o);
    slots_go_on_from_their_snapshots([&](std::uint64_t slots) { return vulkan_slots(*l, slots); }, o.arch);
    unsetenv("XDG_CACHE_HOME");
  }
}

// The batched decode of six slots against each slot alone: plain attention
// layers (the direct route) and delta-net layers (the chunk pass).
void batch(const TinyModelOptions& o) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  auto l = load(o);
  batch_equals_alone([&](std::uint64_t slots) {
    GpuLoadArgs a;
    a.ctx = 256;
    a.chunk = 64;
    a.parallel = slots;
    auto g = load_gpu_model(l->model, vulkan(), a);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    return std::move(*g);
  });
}

TEST(GpuModelVulkan, BatchDense) { batch(chunk_dense()); }
TEST(GpuModelVulkan, BatchHybrid) { batch(chunk_hybrid()); }

// The rows pass over two devices: the hidden rows handed over per row.
TEST(GpuModelVulkan, RowsTwoDevices) {
  if (!open_backend("vulkan", 0) || !open_backend("vulkan", 1)) GTEST_SKIP() << "fewer than two Vulkan devices";
  auto l = load(hybrid_options());
  rows_pass_equals_alone(*l, [&](std::uint64_t slots) {
    std::vector<std::unique_ptr<Backend>> two;
    two.push_back(std::move(*open_backend("vulkan", 0)));
    two.push_back(std::move(*open_backend("vulkan", 1)));
    GpuBuildArgs args;
    args.ctx = 256;
    args.margins = {0, 0};
    args.split = std::vector<double>{1, 1};
    args.slots = slots;
    auto chain = build_gpu_model(l->model, std::move(two), args);
    EXPECT_TRUE(chain.has_value()) << (chain ? "" : chain.error().message());
    EXPECT_TRUE(chain->next_shard);
    return std::move(*chain);
  });
}

}  // namespace
}  // namespace torvex
