// The mixture-of-experts block of the GPU model with the expert cache and
// the CPU expert worker, on the host reference back end against the CPU
// model: budgets that hold all, some and none of the experts give the same
// logits; the cache's placement, profile file and re-placement; the worker
// and its mailbox against the CPU experts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "base/run_env.hpp"
#include "gpu_model/expert_steps.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/gpu_compare.hpp"
#include "model/layers.hpp"
#include "support/host_backend.hpp"
#include "support/thread_names.hpp"

namespace torvex {
namespace {

using namespace gpu_test;
using fixture::HostBackend;
using fixture::RefProfile;

TinyModelOptions moe_options() {
  TinyModelOptions o = dense_options();
  o.arch = "qwen3moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 32;
  return o;
}

// Bytes of one slot of the tiny F32 experts: gate, up (32 x 64) and down (64 x 32).
constexpr std::uint64_t kSlot = 3 * 32 * 64 * 4;

// The cache folder of the profiles, a temporary one for every test.
class Experts : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<fixture::TempDir>();
    setenv("XDG_CACHE_HOME", cache_->path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }
  std::unique_ptr<fixture::TempDir> cache_;
};

// A host back end whose free memory after the weights is `budget` bytes.
std::unique_ptr<HostBackend> with_budget(std::uint64_t budget, RefProfile profile = RefProfile::Cuda) {
  auto b = std::make_unique<HostBackend>(profile);
  b->mem_script = {MemInfo{std::uint64_t{8} << 30, std::uint64_t{16} << 30}, MemInfo{budget, std::uint64_t{16} << 30}};
  return b;
}

TEST_F(Experts, EveryExpertResidentRunsWithoutTheWorker) {
  auto l = load(moe_options());
  GpuModel g = gpu(*l, with_budget(std::uint64_t{1} << 30));
  ASSERT_TRUE(g.expert_cache);
  EXPECT_EQ(g.expert_cache->resident(), 3u * 8u);
  EXPECT_EQ(g.cpu_worker, nullptr);
  compare_with_cpu(*l, g);
  EXPECT_EQ(g.cpu_moe_layers, 0u);
  const ExpertCacheStats st = expert_cache_stats(g);
  EXPECT_TRUE(st.has_cache);
  EXPECT_TRUE(st.fast_path);
  EXPECT_EQ(st.resident, 24u);
  EXPECT_EQ(st.bytes_per_token, 3u * 2u * kSlot);
}

// Budgets that hold all, half and none of the 24 experts; the CPU worker
// computes the others during the step. The logits are the CPU model's.
TEST_F(Experts, BudgetsHoldingAllSomeNoneGiveTheCpuLogits) {
  struct Case {
    std::uint64_t budget;
    std::uint64_t resident;
    bool shared;
  };
  for (const Case& k : {Case{24 * kSlot, 24, false}, Case{12 * kSlot, 12, false}, Case{0, 0, false},
                        Case{12 * kSlot, 12, true}}) {
    SCOPED_TRACE(::testing::Message() << "budget " << k.budget << (k.shared ? " shared" : ""));
    TinyModelOptions o = moe_options();
    o.shared_expert = k.shared;
    auto l = load(o);
    GpuModel g = gpu(*l, with_budget(k.budget));
    ASSERT_TRUE(g.expert_cache);
    EXPECT_EQ(g.expert_cache->resident(), k.resident);
    EXPECT_EQ(g.cpu_worker != nullptr, k.resident < 24);
    compare_with_cpu(*l, g);
    if (k.resident < 24) {
      EXPECT_GT(g.cpu_moe_layers, 0u);
      EXPECT_GT(g.experts.route_reads, 0u);
      EXPECT_EQ(g.experts.hits + g.experts.misses, (kPrompt.size() + 32) * 3 * 2);
      if (k.resident == 0) {
        EXPECT_EQ(g.experts.hits, 0u);
      }
    }
  }
}

// Under the Vulkan profile a combine gives up waiting for the worker at
// once: the launches after it stay unrun, the pass runs again from that
// layer's combine, and the logits are still the CPU model's.
TEST_F(Experts, CombinesThatGiveUpAreRunAgain) {
  auto l = load(moe_options());
  auto b = with_budget(12 * kSlot, RefProfile::Vulkan);
  b->mailbox_polls = 1;
  GpuModel g = gpu(*l, std::move(b));
  ASSERT_TRUE(g.cpu_worker);
  compare_with_cpu(*l, g);
  EXPECT_GT(g.combine_miss_count, 0u);
}

// Several rows in one pass: the worker answers every row that missed.
TEST_F(Experts, SeveralRowsInOnePassGiveTheCpuLogits) {
  for (RefProfile profile : {RefProfile::Cuda, RefProfile::Vulkan}) {
    auto l = load(moe_options());
    auto b = with_budget(12 * kSlot, profile);
    if (profile == RefProfile::Vulkan) b->mailbox_polls = 1;
    GpuModel g = gpu(*l, std::move(b));
    const std::vector<std::uint32_t> first(kPrompt.begin(), kPrompt.begin() + 4);
    auto rows = gpu_step_tokens(g, first);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    SequenceState s = alloc_layer_caches(*l->model, 256);
    for (std::size_t i = 0; i < first.size(); ++i) {
      auto c = forward_step(*l->model, s, embed_token(*l->model, first[i]).value(), s.next_pos, first[i]);
      ASSERT_TRUE(c.has_value());
      expect_close((*rows)[i], c->logits, "row " + std::to_string(i));
    }
  }
}

// Two devices, each with its own cache and worker for its layers: the
// hand-over posts the next shard's step; the logits are the CPU model's.
TEST_F(Experts, TwoShardsEachWithTheirWorker) {
  TinyModelOptions o = moe_options();
  o.n_ff_exp = 1024;  // 0.75 MB a slot
  o.weight_range = 0.03f;
  auto l = load(o);
  std::vector<std::unique_ptr<Backend>> two;
  two.push_back(std::make_unique<HostBackend>());
  auto second = std::make_unique<HostBackend>(RefProfile::Vulkan);
  second->mailbox_polls = 1;
  two.push_back(std::move(second));
  GpuBuildArgs args;
  args.ctx = 256;
  args.margins = {0, 0};
  setenv("TORVEX_EXPERT_MB", "3", 1);
  auto chain = build_gpu_model(l->model, std::move(two), args);
  unsetenv("TORVEX_EXPERT_MB");
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_TRUE(chain->next_shard);
  for (const GpuModel* s = &*chain; s; s = s->next_shard.get()) {
    ASSERT_TRUE(s->expert_cache);
    EXPECT_EQ(s->expert_cache->resident(), 4u);
    EXPECT_TRUE(s->cpu_worker);
  }
  compare_with_cpu(*l, *chain);
  EXPECT_GT(chain->experts.misses, 0u);
  EXPECT_GT(chain->next_shard->experts.misses, 0u);
  const ExpertCacheStats st = expert_cache_stats(*chain);
  EXPECT_EQ(st.resident, 8u);
  EXPECT_EQ(st.total, 24u);
  EXPECT_FALSE(st.fast_path);
}

// Without a profile every heat is 0: the first placement fills the pool with
// the lowest flat indices, the first layers with all their experts.
TEST_F(Experts, FirstPlacementWithoutProfileTakesTheFirstLayers) {
  auto l = load(moe_options());
  auto b = with_budget(12 * kSlot);
  auto cache = build_expert_cache(*l->model, *b, 12 * kSlot, 0, 3);
  ASSERT_TRUE(cache.has_value()) << cache.error().message();
  ASSERT_EQ(cache->pools.size(), 1u);
  EXPECT_EQ(cache->pools[0].slot_bytes, kSlot);
  for (std::uint64_t e = 0; e < 8; ++e) EXPECT_EQ(cache->layers[0]->slot_of[e], static_cast<std::int32_t>(e));
  for (std::uint64_t e = 0; e < 8; ++e) EXPECT_EQ(cache->layers[1]->slot_of[e], e < 4 ? static_cast<std::int32_t>(8 + e) : -1);
  for (std::uint64_t e = 0; e < 8; ++e) EXPECT_EQ(cache->layers[2]->slot_of[e], -1);
  // The device table holds the same.
  const auto& dev = HostBackend::bytes(cache->layers[1]->slot_of_device);
  std::vector<std::int32_t> table(8);
  std::memcpy(table.data(), dev.data(), 32);
  EXPECT_EQ(table, cache->layers[1]->slot_of);
  // The slot holds the expert's bytes: layer 1 expert 2 in slot 10.
  const TensorView up = layer_tensor(l->model->weights, 1, "ffn_up_exps.weight").value();
  const auto& pool = HostBackend::bytes(cache->pools[0].buffer);
  const ByteRange src = expert_slice(up, 8, 2);
  EXPECT_EQ(std::memcmp(pool.data() + 10 * kSlot + 32 * 64 * 4, src.addr, src.len), 0);
  EXPECT_EQ(cache->layer_heat_budget, 8.0f * 2 / (1.0f - 0.95f));
}

// A slot pool the device refuses is asked for again with 90% of the share
// (one line each time); a device that refuses down to a hundredth of it
// fails the build with its own error.
TEST_F(Experts, RefusedSlotPoolsAreAskedForWithNinetyPercent) {
  auto l = load(moe_options());
  const auto lines = [](const std::string& err) {
    std::size_t n = 0;
    for (std::size_t at = err.find("expert slots: no room; trying "); at != std::string::npos;
         at = err.find("expert slots: no room; trying ", at + 1))
      ++n;
    return n;
  };
  {
    // Half of the 24 experts fit; refused once, 90% of that: 10 slots.
    auto b = with_budget(12 * kSlot);
    b->fail_ops.emplace("alloc", Error("no room"));
    b->fail_once.insert("alloc");
    testing::internal::CaptureStderr();
    auto cache = build_expert_cache(*l->model, *b, 12 * kSlot, 0, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cache.has_value()) << cache.error().message();
    EXPECT_EQ(cache->pools[0].slots(), 10u);
    EXPECT_EQ(lines(err), 1u) << err;
    EXPECT_NE(err.find("expert slots: no room; trying 0 MB\n"), std::string::npos) << err;
    EXPECT_EQ(cache->resident(), 10u);
  }
  {
    auto b = with_budget(12 * kSlot);
    b->fail_ops.emplace("alloc", Error("no room"));
    testing::internal::CaptureStderr();
    auto cache = build_expert_cache(*l->model, *b, 12 * kSlot, 0, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().message(), "no room");
    // 0.5 x 0.9^n stays above 0.01 for n up to 37.
    EXPECT_EQ(lines(err), 38u) << err;
  }
}

// A profile seeds the placement; a short one is ignored with a warning.
TEST_F(Experts, ProfileRoundTripSeedsThePlacement) {
  auto l = load(moe_options());
  auto b = with_budget(0);
  ExpertCache c = build_expert_cache(*l->model, *b, 12 * kSlot, 0, 3).value();
  ASSERT_TRUE(c.profile_path);
  EXPECT_FALSE(std::filesystem::exists(*c.profile_path));
  // Not written without decode counts.
  ASSERT_TRUE(save_expert_profile(c).has_value());
  EXPECT_FALSE(std::filesystem::exists(*c.profile_path));
  // Layer 2's experts 5 and 7 hot, 1 warm; layer 1's expert 6 alone in its row.
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 50; ++i) ids.insert(ids.end(), {5, 7});
  for (int i = 0; i < 10; ++i) ids.push_back(1);
  count_decode_routes(c, 2, ids);
  count_decode_routes(c, 1, std::vector<std::uint32_t>(30, 6));
  ASSERT_TRUE(save_expert_profile(c).has_value());
  ASSERT_TRUE(std::filesystem::exists(*c.profile_path));
  EXPECT_EQ(std::filesystem::file_size(*c.profile_path), 3u * 8u * 4u);
  EXPECT_EQ(std::filesystem::path(*c.profile_path).filename().string(),
            expert_profile_name("qwen3moe", 3, 8, l->file->tensors.size()));
  ExpertCache d = build_expert_cache(*l->model, *b, 6 * kSlot, 0, 3).value();
  EXPECT_EQ(d.usage[2 * 8 + 5], 50.0f);
  EXPECT_GE(d.layers[2]->slot_of[5], 0);
  EXPECT_GE(d.layers[2]->slot_of[7], 0);
  EXPECT_GE(d.layers[1]->slot_of[6], 0);
  EXPECT_GE(d.layers[2]->slot_of[1], 0);
  // The two slots left go to the lowest flat indices of heat 0.
  EXPECT_GE(d.layers[0]->slot_of[1], 0);
  EXPECT_LT(d.layers[0]->slot_of[2], 0);
  // A file one byte short is ignored.
  std::filesystem::resize_file(*c.profile_path, 3 * 8 * 4 - 1);
  ExpertCache e = build_expert_cache(*l->model, *b, 6 * kSlot, 0, 3).value();
  EXPECT_EQ(e.usage[2 * 8 + 5], 0.0f);
  EXPECT_EQ(e.layers[0]->slot_of[0], 0);
}

// A profile naming experts the model does not have is refused with a
// warning and replaced at the save; a row for a head's layer is allowed.
TEST_F(Experts, ProfilesNamingUnknownExpertsAreRefused) {
  auto l = load(moe_options());
  auto b = with_budget(0);
  const std::string path = build_expert_cache(*l->model, *b, 0, 0, 3).value().profile_path.value();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  struct Case {
    std::size_t values;
    float value;
    bool used;
  };
  for (const Case& k : {Case{24, 1.0f, true}, Case{32, 1.0f, true}, Case{40, 1.0f, false}, Case{25, 1.0f, false},
                        Case{24, -1.0f, false}, Case{24, std::numeric_limits<float>::quiet_NaN(), false}}) {
    SCOPED_TRACE(::testing::Message() << k.values << " values of " << k.value);
    std::vector<float> v(k.values, 1.0f);
    v[3] = k.value;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(4 * v.size()));
    }
    ::testing::internal::CaptureStderr();
    ExpertCache c = build_expert_cache(*l->model, *b, 6 * kSlot, 0, 3).value();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.usage[0], k.used ? 1.0f : 0.0f);
    EXPECT_EQ(err.find("names experts this model does not have") != std::string::npos, !k.used) << err;
    if (!k.used) {
      EXPECT_NE(err.find(path), std::string::npos) << err;
      count_decode_routes(c, 0, std::vector<std::uint32_t>{2});
      ASSERT_TRUE(save_expert_profile(c).has_value());
      EXPECT_EQ(std::filesystem::file_size(path), 3u * 8u * 4u);
    }
  }
}

// Shards save one after another: each rewrites its own rows only.
TEST_F(Experts, ShardsMergeTheirRowsIntoOneProfile) {
  auto l = load(moe_options());
  auto b = with_budget(0);
  ExpertCache first = build_expert_cache(*l->model, *b, 0, 0, 2).value();
  ExpertCache second = build_expert_cache(*l->model, *b, 0, 2, 3).value();
  count_decode_routes(first, 0, std::vector<std::uint32_t>{1});
  count_decode_routes(first, 1, std::vector<std::uint32_t>{2});
  count_decode_routes(second, 2, std::vector<std::uint32_t>{3, 3});
  ASSERT_TRUE(save_expert_profile(first).has_value());
  EXPECT_EQ(std::filesystem::file_size(*first.profile_path), 2u * 8u * 4u);
  ASSERT_TRUE(save_expert_profile(second).has_value());
  std::ifstream in(*first.profile_path, std::ios::binary);
  std::vector<float> v(24);
  in.read(reinterpret_cast<char*>(v.data()), 96);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[8 + 2], 1.0f);
  EXPECT_EQ(v[16 + 3], 2.0f);
}

// The swap rule: a victim of heat h yields to a candidate of 1.5 h + 2 or more.
TEST_F(Experts, ReplacementSwapsHotExpertsIn) {
  auto l = load(moe_options());
  auto b = with_budget(0);
  ExpertCache c = build_expert_cache(*l->model, *b, 8 * kSlot, 0, 3).value();
  ASSERT_EQ(c.resident(), 8u);  // layer 0's experts
  c.heat[2 * 8 + 3] = 1.999f;
  ASSERT_TRUE(replace_experts(c, *l->model, *b, 64).has_value());
  EXPECT_EQ(c.swaps, 0u);
  c.heat[2 * 8 + 3] = 2.0f;
  c.heat[1 * 8 + 6] = 17.0f;
  c.heat[0] = 10.0f;
  ASSERT_TRUE(replace_experts(c, *l->model, *b, 64).has_value());
  EXPECT_EQ(c.swaps, 2u);
  EXPECT_EQ(c.layers[1]->slot_of[6], 1);  // the coldest slot (lowest index of heat 0)
  EXPECT_EQ(c.layers[2]->slot_of[3], 2);
  EXPECT_EQ(c.layers[0]->slot_of[0], 0);
  EXPECT_EQ(c.layers[0]->slot_of[1], -1);
  const auto& dev = HostBackend::bytes(c.layers[2]->slot_of_device);
  std::int32_t s3 = 0;
  std::memcpy(&s3, dev.data() + 12, 4);
  EXPECT_EQ(s3, 2);
  // The slot now holds layer 2's expert 3.
  const TensorView down = layer_tensor(l->model->weights, 2, "ffn_down_exps.weight").value();
  const ByteRange src = expert_slice(down, 8, 3);
  EXPECT_EQ(std::memcmp(HostBackend::bytes(c.pools[0].buffer).data() + 2 * kSlot + 2 * 32 * 64 * 4, src.addr, src.len),
            0);
}

// Re-placement during decoding and after a profile round trip keeps the
// logits those of the CPU model.
TEST_F(Experts, AdaptationDuringDecodingKeepsTheLogits) {
  setenv("TORVEX_ADAPT_EVERY", "4", 1);
  auto l = load(moe_options());
  {
    GpuModel g = gpu(*l, with_budget(6 * kSlot));
    compare_with_cpu(*l, g);
    EXPECT_GT(g.expert_cache->swaps, 0u);
    ASSERT_TRUE(save_expert_profiles(g).has_value());
  }
  GpuModel h = gpu(*l, with_budget(6 * kSlot));
  float seeded = 0;
  for (float u : h.expert_cache->usage) seeded += u;
  EXPECT_GT(seeded, 0.0f);
  compare_with_cpu(*l, h);
  unsetenv("TORVEX_ADAPT_EVERY");
}

TEST_F(Experts, ColdSlicesAreTheHottestExpertsWithoutASlot) {
  auto l = load(moe_options());
  auto b = with_budget(0);
  ExpertCache c = build_expert_cache(*l->model, *b, 8 * kSlot, 0, 3).value();
  EXPECT_TRUE(cold_expert_slices(c, *l->model, 0, 16).empty());  // all resident
  c.heat[8 + 4] = 3.0f;
  c.heat[8 + 2] = 2.0f;
  c.usage[8 + 2] = 99.0f;
  c.heat[8 + 6] = 2.0f;
  c.usage[8 + 6] = 101.0f;
  const auto r = cold_expert_slices(c, *l->model, 1, 2);
  ASSERT_EQ(r.size(), 6u);
  const TensorView gate = layer_tensor(l->model->weights, 1, "ffn_gate_exps.weight").value();
  const TensorView down = layer_tensor(l->model->weights, 1, "ffn_down_exps.weight").value();
  EXPECT_EQ(r[0].addr, expert_slice(gate, 8, 6).addr);
  EXPECT_EQ(r[1].addr, expert_slice(gate, 8, 4).addr);
  EXPECT_EQ(r[5].addr, expert_slice(down, 8, 4).addr);
  EXPECT_EQ(cold_expert_slices(c, *l->model, 1, 16).size(), 3u * 8u);
}

// A prompt that the chunk pass would take runs through the decode step on
// an expert model: its routes count as the prompt's, folded into the heat
// once at its end and never into the usage; a short prompt counts as decode
// steps. With prefill protection the decode heat comes back after the fold.
TEST_F(Experts, StepwisePromptsCountTheirRoutesAsThePrompts) {
  TinyModelOptions o = moe_options();
  o.n_ff_exp = 64;  // rows the chunk pass takes
  const std::uint64_t slot = 2 * kSlot;
  auto l = load(o);
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 40; ++i) prompt.push_back((i * 37 + 11) % 200);
  {
    GpuModel g = gpu(*l, with_budget(12 * slot));
    ASSERT_FALSE(g.prefill_plan);
    ASSERT_TRUE(g.expert_cache && g.expert_cache->profile_path);
    auto logits = gpu_prefill(g, prompt, no_between_chunks());
    ASSERT_TRUE(logits.has_value()) << logits.error().message();
    const ExpertCache& c = *g.expert_cache;
    EXPECT_FALSE(c.changed);
    EXPECT_EQ(g.experts.hits + g.experts.misses, 40u * 3 * 2);
    for (float v : c.usage) EXPECT_EQ(v, 0.0f);
    for (float v : c.prefill_counts) EXPECT_EQ(v, 0.0f);
    // Uncapped (no protection, TORVEX_PREFILL_PROTECT unset): every layer's
    // heat is its 40 x 2 routes.
    for (std::uint64_t layer = 0; layer < 3; ++layer) {
      float sum = 0.0f;
      for (std::uint64_t e = 0; e < 8; ++e) sum += c.heat[layer * 8 + e];
      EXPECT_EQ(sum, 80.0f) << "layer " << layer;
    }
    EXPECT_FALSE(g.experts.prompt_routes);
    // The chunk pass counts the same routes and folds them in the same way.
    GpuLoadArgs a;
    a.ctx = 256;
    a.chunk = 32;
    auto chunked = load_gpu_model(l->model, with_budget(12 * slot), a);
    ASSERT_TRUE(chunked.has_value()) << chunked.error().message();
    ASSERT_TRUE(chunked->prefill_plan);
    ASSERT_TRUE(gpu_prefill(*chunked, prompt, no_between_chunks()).has_value());
    EXPECT_EQ(chunked->expert_cache->heat, c.heat);
    for (float v : chunked->expert_cache->usage) EXPECT_EQ(v, 0.0f);
    // A short prompt goes on as decode steps.
    ASSERT_TRUE(gpu_prefill(g, std::span<const std::uint32_t>(prompt).first(5), no_between_chunks()).has_value());
    EXPECT_TRUE(c.changed);
    float usage = 0.0f;
    for (float v : c.usage) usage += v;
    EXPECT_EQ(usage, 5.0f * 3 * 2);
  }
  {
    GpuModel g = gpu(*l, with_budget(12 * slot));
    set_prefill_protect(g, true);
    EXPECT_EQ(g.experts.adapt_every, 16u);
    EXPECT_EQ(g.experts.adapt_swaps, 16u);
    ASSERT_TRUE(gpu_prefill(g, prompt, no_between_chunks()).has_value());
    for (float v : g.expert_cache->heat) EXPECT_EQ(v, 0.0f);
    for (float v : g.expert_cache->prefill_counts) EXPECT_EQ(v, 0.0f);
    // The swaps the capped prompt made keep the logits.
    ASSERT_TRUE(reset_gpu_sequence(g).has_value());
    compare_with_cpu(*l, g);
  }
}

// TORVEX_MOE_PREFETCH on a back end that can prefetch: a table of the ids
// each layer's last row routed to, the nearest following MoE layer's hinted
// before each layer; the logits stay the CPU model's. A back end that cannot
// gets a note and no table; "0" is off.
TEST_F(Experts, NextLayerPrefetchHintsTheRoutedExperts) {
  auto l = load(moe_options());
  setenv("TORVEX_MOE_PREFETCH", "1", 1);
  GpuModel g = gpu(*l, with_budget(12 * kSlot));
  GpuModel v = gpu(*l, with_budget(12 * kSlot, RefProfile::Vulkan));
  setenv("TORVEX_MOE_PREFETCH", "0", 1);
  GpuModel off = gpu(*l, with_budget(12 * kSlot));
  unsetenv("TORVEX_MOE_PREFETCH");
  EXPECT_FALSE(v.expert_pred);
  EXPECT_FALSE(off.expert_pred);
  ASSERT_TRUE(g.expert_pred);
  EXPECT_EQ(g.expert_pred->len, (4u * 3 + 4) * 2);
  compare_with_cpu(*l, g);
  const auto& ran = static_cast<HostBackend&>(*g.backend).ran;
  const auto hints = std::count(ran.begin(), ran.end(), std::string("moe_prefetch"));
  // Layers 0 and 1 hint the layer after them on every step.
  EXPECT_EQ(hints % 2, 0);
  EXPECT_GE(static_cast<std::size_t>(hints), 2 * (kPrompt.size() + 32));
  // Each layer's row holds the routes of the last step's last row.
  const auto& table = HostBackend::bytes(*g.expert_pred);
  for (std::uint64_t layer = 0; layer < 3; ++layer) {
    const std::vector<RouteEntry> routes = read_layer_routes(g.cpu_worker->block(layer), 2);
    ASSERT_EQ(routes.size(), 2u);
    for (std::uint64_t j = 0; j < 2; ++j) {
      std::int32_t id = 0;
      std::memcpy(&id, table.data() + 4 * (layer * 2 + j), 4);
      EXPECT_EQ(static_cast<std::uint32_t>(id), routes[j].id) << "layer " << layer;
    }
  }
}

// A run-time LoRA adapter of the routed down tensors of moe_options():
// one pair per expert in layer 0, one shared pair in layer 2 (alpha 8, rank
// 4); returns its path.
std::string write_expert_down_adapter(const fixture::TempDir& dir) {
  fixture::GgufBuilder adapter;
  adapter.kv("adapter.lora.alpha", GgufValue::f32(8.0f));
  auto pair = [&](const std::string& target, std::uint64_t experts, float seed) {
    std::vector<std::uint64_t> da = {32, 4}, db = {4, 64};
    if (experts != 1) {
      da.push_back(experts);
      db.push_back(experts);
    }
    std::vector<float> a(32 * 4 * experts), b(4 * 64 * experts);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.3f * std::sin(seed + 0.7f * static_cast<float>(i));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.3f * std::cos(seed + 1.3f * static_cast<float>(i));
    adapter.f32_tensor(target + ".lora_a", da, a);
    adapter.f32_tensor(target + ".lora_b", db, b);
  };
  pair("blk.0.ffn_down_exps.weight", 8, 1.0f);
  pair("blk.2.ffn_down_exps.weight", 1, 2.0f);
  return adapter.write_to(dir, "lora.gguf");
}

// Run-time LoRA adapters of the routed down tensors: the device's resident
// choices get their deltas on the host, the CPU worker adds its own; the
// logits are the CPU model's with the same adapter.
TEST_F(Experts, ExpertLoraDeltasGiveTheCpuLogits) {
  // Also on a rotated file, whose down products read rotated activations:
  // the host turns them back before the adapter reads them.
  for (const bool rotated : {false, true}) {
    const QuantType type = QuantType::F32;
    TinyModelOptions o = moe_options();
    o.matrix_type = type;
    o.hadamard = rotated;
    auto l = std::make_unique<Loaded>();
    const std::string path = fixture::write_tiny_model(l->dir, o);
    l->file = std::make_unique<GgufFile>(open_model_gguf(path).value());
    const std::vector<std::pair<std::string, float>> list = {{write_expert_down_adapter(l->dir), 0.5f}};
    auto m = load_model(*l->file, false, list);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    l->model = std::make_shared<const Model>(std::move(*m));
    for (std::uint64_t resident : {24u, 12u}) {
      for (RefProfile p : {RefProfile::Cuda, RefProfile::Vulkan}) {
        SCOPED_TRACE(::testing::Message() << quant_type_name(type) << (rotated ? ", rotated" : "") << ", " << resident
                                          << " experts resident"
                                          << (p == RefProfile::Vulkan ? ", combines giving up" : ""));
        auto b = with_budget(resident * kSlot, p);
        if (p == RefProfile::Vulkan) b->mailbox_polls = 1;
        GpuModel g = gpu(*l, std::move(b));
        ASSERT_TRUE(g.expert_cache);
        EXPECT_EQ(g.expert_cache->resident(), resident);
        compare_with_cpu(*l, g);
      }
    }
    // The adapter changes the logits.
    const Model plain = load_model(*l->file, false).value();
    SequenceState a = alloc_layer_caches(plain, 16), b = alloc_layer_caches(*l->model, 16);
    const auto pa = forward_step(plain, a, embed_token(plain, 5).value(), a.next_pos, 5).value();
    const auto pb = forward_step(*l->model, b, embed_token(*l->model, 5).value(), b.next_pos, 5).value();
    float diff = 0.0f;
    for (std::size_t i = 0; i < pa.logits.size(); ++i) diff = std::max(diff, std::fabs(pa.logits[i] - pb.logits[i]));
    EXPECT_GT(diff, 1e-2f);
  }
}

// Expert LoRA on Q8_0 down tensors with all, half and none of the experts
// resident. The device multiplies int8 copies of the activations (one scale
// per 32 values, each value off by up to 1/254 of its block's largest),
// which puts its logits off the CPU's by 1-1.6% of the largest logit with or
// without an adapter; what the adapter adds is compared instead. Its effect
// is about half the largest logit, so leaving it out on the device's or on
// the worker's choices shows as a gap of a third of the largest logit or
// more.
TEST_F(Experts, ExpertLoraOnInt8DownTypesAddsTheCpuEffect) {
  TinyModelOptions o = moe_options();
  o.matrix_type = QuantType::Q8_0;
  fixture::TempDir dir;
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  const std::vector<std::pair<std::string, float>> list = {{write_expert_down_adapter(dir), 4.0f}};
  auto plain = std::make_shared<const Model>(load_model(file, false).value());
  auto lora = std::make_shared<const Model>(load_model(file, false, list).value());
  const auto cpu_plain = cpu_prompt_logits(*plain), cpu_lora = cpu_prompt_logits(*lora);
  float top = 0.0f;
  for (const auto& row : cpu_plain)
    for (float v : row) top = std::max(top, std::fabs(v));
  EXPECT_GT(max_gap(cpu_lora, cpu_plain), 0.3f * top);
  constexpr std::uint64_t slot = kSlot * 34 / 128;
  for (std::uint64_t resident : {24u, 12u, 0u}) {
    for (RefProfile p : {RefProfile::Cuda, RefProfile::Vulkan}) {
      if (p == RefProfile::Vulkan && resident == 24) continue;  // no worker, nothing to give up on
      SCOPED_TRACE(::testing::Message() << resident << " experts resident"
                                        << (p == RefProfile::Vulkan ? ", combines giving up" : ""));
      auto run = [&](std::shared_ptr<const Model> m) {
        auto b = with_budget(resident * slot, p);
        if (p == RefProfile::Vulkan) b->mailbox_polls = 1;
        GpuLoadArgs a;
        a.ctx = 64;
        auto g = load_gpu_model(std::move(m), std::move(b), a);
        EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
        if (!g) return std::vector<std::vector<float>>{};
        EXPECT_EQ(g->expert_cache->resident(), resident);
        return gpu_prompt_logits(*g);
      };
      expect_int8_adapter_effect(cpu_plain, cpu_lora, run(plain), run(lora));
    }
  }
}

TEST(ExpertMailbox, LayoutAndSequenceRules) {
  const MoeMailboxLayout l = moe_mailbox_layout(8, 2048);
  EXPECT_EQ(l.h_words, 448u);
  EXPECT_EQ(l.r_words, 35264u);
  EXPECT_EQ(l.stride, 70080u);
  EXPECT_FALSE(mailbox_reached(0, 1));
  EXPECT_FALSE(mailbox_reached(4294967295u, 1));
  EXPECT_TRUE(mailbox_reached(1, 4294967295u));
  EXPECT_TRUE(mailbox_reached(5, 5));
  EXPECT_FALSE(mailbox_reached(4, 5));
  std::vector<std::uint32_t> block(200, 0);
  block[1] = 0;  // 0 rows read as one
  EXPECT_EQ(read_layer_routes(block.data(), 2).size(), 2u);
  block[1] = 40;
  std::vector<std::uint32_t> big(32 + 3 * 17 * 2, 0);
  big[1] = 40;
  EXPECT_EQ(read_layer_routes(big.data(), 2).size(), 34u);
  block[1] = 3;
  for (std::uint32_t i = 0; i < 6; ++i) {
    block[32 + i] = i;
    block[32 + 6 + i] = std::bit_cast<std::uint32_t>(0.5f * static_cast<float>(i));
    block[32 + 12 + i] = static_cast<std::uint32_t>(i % 2 ? -1 : static_cast<std::int32_t>(i));
  }
  const auto r = read_layer_routes(block.data(), 2);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[3].id, 3u);
  EXPECT_EQ(r[3].weight, 1.5f);
  EXPECT_EQ(r[3].slot, -1);
  EXPECT_EQ(r[4].slot, 4);
}

// The worker against the CPU experts, with a test thread playing the device:
// a request for two rows where only row 1 misses, a skip, a newer request.
TEST_F(Experts, WorkerAnswersWhatTheDevicePosts) {
  auto l = load(moe_options());
  HostBackend b;
  const std::vector<std::uint64_t> layers = {1, 2};
  auto w = spawn_cpu_expert_worker(l->model, b, layers, MailboxWait{std::chrono::microseconds(20),
                                                                     std::chrono::microseconds(50), {}});
  ASSERT_TRUE(w.has_value()) << w.error().message();
  CpuExpertWorker& worker = **w;
  const MoeMailboxLayout lay = worker.layout();
  EXPECT_EQ(worker.mailbox().len, 4 * lay.stride * 3);
  std::vector<float> x0(64), x1(64);
  for (int i = 0; i < 64; ++i) {
    x0[i] = 0.01f * static_cast<float>(i % 7) - 0.03f;
    x1[i] = 0.02f * static_cast<float>(i % 5) - 0.04f;
  }
  const std::uint32_t s = worker.post_step();
  EXPECT_EQ(s, 1u);
  std::thread device([&] {
    std::uint32_t* b1 = worker.block(1);
    // Layer 1: two rows; row 0 resident (slots 3, 4), row 1 misses expert 6.
    const std::uint32_t ids[4] = {0, 1, 6, 2}, slots[4] = {3, 4, static_cast<std::uint32_t>(-1), 5};
    const float wts[4] = {0.5f, 0.5f, 0.75f, 0.25f};
    for (int i = 0; i < 4; ++i) {
      b1[32 + i] = ids[i];
      b1[32 + 4 + i] = std::bit_cast<std::uint32_t>(wts[i]);
      b1[32 + 8 + i] = slots[i];
    }
    b1[1] = 2;
    std::memcpy(b1 + lay.h_words, x0.data(), 256);
    std::memcpy(b1 + lay.h_words + 64, x1.data(), 256);
    std::memcpy(b1 + lay.r_words, x0.data(), 256);  // row 0's result words keep these
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<std::uint32_t>(b1[0]).store(s);
    // Layer 2: nothing missed.
    std::atomic_ref<std::uint32_t>(worker.block(2)[2]).store(s);
  });
  ASSERT_TRUE(wait_mailbox_done(worker.block(1), s, MailboxWait{{}, std::chrono::microseconds(50), std::chrono::seconds(30)})
                  .has_value());
  device.join();
  const std::uint32_t* b1 = worker.block(1);
  std::vector<float> got(64), keep(64);
  std::memcpy(got.data(), b1 + lay.r_words + 64, 256);
  std::memcpy(keep.data(), b1 + lay.r_words, 256);
  EXPECT_EQ(keep, x0);
  const std::vector<ExpertChoice> one = {{6, 0.75f}};
  const std::vector<float> want = cpu_moe_one_row(*l->model, 1, x1, one);
  EXPECT_EQ(got, want);
  // The CPU model's expert 6 of layer 1, weighted.
  const FfnTensors& t = l->model->layer[1].ffn;
  std::vector<float> g(32), u(32), h(32), d(64);
  model_matvec_glu(*l->model, expert_view(t.gate_exps, 8, 6), expert_view(t.up_exps, 8, 6), x1, g, u, h, nullptr);
  model_matvec_into(*l->model, expert_view(t.down_exps, 8, 6), h, d, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(got[i], 0.75f * d[i]);
  // Layer 2 was a skip: no answer.
  EXPECT_EQ(worker.block(2)[16], 0u);
  // A newer request on layer 1 while the worker waits for an older step: left.
  worker.set_last_seq(4294967295u);
  EXPECT_EQ(worker.post_step(), 1u);
}

TEST(ExpertMailbox, AWaitThatNeverEndsIsALostDevice) {
  std::vector<std::uint32_t> block(32, 0);
  auto r = wait_mailbox_done(block.data(), 7, MailboxWait{std::chrono::microseconds(10), std::chrono::microseconds(50),
                                                           std::chrono::milliseconds(20)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has_kind(ErrorKind::GpuLost));
}

// Dropping a worker that waits for a layer the device never posts ends its
// thread and the threads of its pool.
TEST_F(Experts, DroppingAWaitingWorkerEndsItsThread) {
  const auto count = [](const std::multiset<std::string>& names, std::string_view prefix) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  };
  const auto before = test::system_thread_names();
  auto l = load(moe_options());
  HostBackend b;
  auto w = spawn_cpu_expert_worker(l->model, b, {0, 1, 2});
  ASSERT_TRUE(w.has_value());
  // The system keeps the first 15 bytes of a thread's name.
  const auto running = test::system_thread_names();
  (*w)->post_step();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(count(running, "torvex-cpu-expe"), count(before, "torvex-cpu-expe") + 1);
  EXPECT_GT(count(running, "torvex-experts-"), count(before, "torvex-experts-"));
  w->reset();  // joins
  const auto after = test::system_thread_names();
  EXPECT_EQ(count(after, "torvex-cpu-expe"), count(before, "torvex-cpu-expe"));
  EXPECT_EQ(count(after, "torvex-experts-"), count(before, "torvex-experts-"));
}

}  // namespace
}  // namespace torvex
