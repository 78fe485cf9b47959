// The memory plan of a GPU shard: slot fitting, margins, expert budget and
// the lines a load prints, from scripted free-memory figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gpu_model/memory_plan.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Four layers: Attn, Delta, Attn, Delta. kv width 2 x 4 = 8; a Delta layer
// keeps (4 - 1) x (16 + 2 x 2 x 4) + 4 x (16 / 4) x 4 = 96 + 64 = 160 floats.
ModelConfig hybrid_config() {
  ModelConfig c;
  c.n_layer = 4;
  c.layers = {LayerKind::Attn, LayerKind::Delta, LayerKind::Attn, LayerKind::Delta};
  c.n_head_kv = 2;
  c.head_dim = 4;
  c.ssm_conv = 4;
  c.ssm_d_inner = 16;
  c.ssm_n_group = 2;
  c.ssm_d_state = 4;
  c.ssm_dt_rank = 4;
  return c;
}

// One Attn layer of kv width 8 in f16: 2 x 8C + 2 x 8C = 32 bytes a token.
SlotStateShape one_attn_layer() {
  ModelConfig c;
  c.layers = {LayerKind::Attn};
  c.n_head_kv = 1;
  c.head_dim = 8;
  return slot_state_shape(c, 0, 1, cache_words_of(KvMode::F16, KvMode::F16));
}

TEST(MemoryPlan, StateBytesPerSlot) {
  const ModelConfig c = hybrid_config();
  const SlotStateShape f16 = slot_state_shape(c, 0, 4, cache_words_of(KvMode::F16, KvMode::F16));
  EXPECT_EQ(f16.recurrent_floats, 160u);
  // Two Attn layers of 2 x 800 + 2 x 800 bytes, two Delta layers of 640.
  EXPECT_EQ(state_bytes_per_slot(f16, 100), 2 * 3200u + 2 * 640u);
  EXPECT_EQ(kv_slot_bytes(f16, 100), 6400u);
  // q8 keys: 17 x 800 / 32 = 425 words.
  const SlotStateShape q8 = slot_state_shape(c, 0, 4, cache_words_of(KvMode::Q8, KvMode::F16));
  EXPECT_EQ(kv_layer_bytes(q8, 100), 850u + 1600u);
  // The shard's own layers only: layer 1 (Delta) and 2 (Attn).
  const SlotStateShape middle = slot_state_shape(c, 1, 3, cache_words_of(KvMode::F16, KvMode::F16));
  EXPECT_EQ(state_bytes_per_slot(middle, 100), 3200u + 640u);
  // Only Delta layers: no key/value bytes; an empty shard counts 1.
  const SlotStateShape delta = slot_state_shape(c, 1, 2, cache_words_of(KvMode::F16, KvMode::F16));
  EXPECT_EQ(kv_slot_bytes(delta, 100), 0u);
  EXPECT_EQ(state_bytes_per_slot(delta, 100), 640u);
  EXPECT_EQ(state_bytes_per_slot(slot_state_shape(c, 4, 4, f16.words), 100), 1u);
  // With its own snapshot (several slots) a slot keeps each Delta state twice.
  SlotStateShape snap = f16;
  snap.snapshot_copy = true;
  EXPECT_EQ(state_bytes_per_slot(snap, 100), 2 * 3200u + 2 * 2 * 640u);
  // A capacity past any memory saturates instead of wrapping.
  EXPECT_EQ(state_bytes_per_slot(f16, kU64Max / 4), kU64Max);
}

TEST(MemoryPlan, BackEndWordCounts) {
  fixture::HostBackend backend;
  backend.k_mode = KvMode::Q4;
  backend.v_mode = KvMode::Q8;
  const SlotStateShape s = slot_state_shape(hybrid_config(), 0, 1, cache_words_of(backend));
  // 9 x 800 / 32 = 225 and 17 x 800 / 32 = 425 words.
  EXPECT_EQ(kv_layer_bytes(s, 100), 2 * 225u + 2 * 425u);
}

TEST(MemoryPlan, SlotRangeRefused) {
  for (std::uint64_t p : {std::uint64_t{0}, std::uint64_t{256}, kU64Max}) {
    SlotFitInput in{.ctx = 4096, .parallel = p, .free0 = 64 * GiB, .shard = one_attn_layer()};
    auto fit = fit_slots(in);
    ASSERT_FALSE(fit) << p;
    EXPECT_EQ(fit.error().message(), "--parallel " + std::to_string(p) + ": 1 to 255 slots");
  }
  SlotFitInput in{.ctx = 4096, .parallel = 255, .free0 = 64 * GiB, .shard = one_attn_layer()};
  auto fit = fit_slots(in);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->slot_count, 255u);
}

TEST(MemoryPlan, SlotFitting) {
  // Room for the fixed part: margin 0, 1000 bytes of weights, the 512 MiB
  // reserve; `extra` bytes on top are what the slots may take.
  const std::uint64_t base = 1000 + 512 * MiB;
  const std::uint64_t s512 = 32 * 512;  // one slot at 512 tokens
  struct Case {
    const char* name;
    std::uint64_t ctx, parallel, free0;
    bool experts, host_kv;
    std::uint64_t slots, capacity;
    bool grows;
    bool warned;
  } cases[] = {
      {"one slot takes the context whatever is free", 9000, 1, 0, false, false, 1, 9000, false, false},
      {"ctx 512 keeps its capacity", 512, 3, 64 * GiB, false, false, 3, 512, false, false},
      {"exactly fits", 512, 3, base + 3 * s512, false, false, 3, 512, false, false},
      {"one byte short", 512, 3, base + 3 * s512 - 1, false, false, 2, 512, false, true},
      {"below one slot keeps one", 512, 3, base + s512 - 1, false, false, 1, 512, false, true},
      {"nothing above the reserve", 512, 3, 100, false, false, 1, 512, false, true},
      {"ctx 513 grows from 512", 513, 4, base + 4 * s512, false, false, 4, 512, true, false},
      {"512 short, 256 fits", 4096, 4, base + 4 * s512 - 1, false, false, 4, 256, true, false},
      {"256 still short", 4096, 4, base + 3 * (s512 / 2), false, false, 3, 256, true, true},
      {"host KV never grows", 4096, 2, 64 * GiB, false, true, 2, 4096, false, false},
      {"experts never grow", 4096, 2, 64 * GiB, true, false, 2, 4096, false, false},
      // Experts keep half: 2 slots of 4096 tokens (2 x 131072) need twice that.
      {"experts halve the room", 4096, 2, base + 4 * 131072, true, false, 2, 4096, false, false},
      {"experts halve the room, one short", 4096, 2, base + 4 * 131072 - 2, true, false, 1, 4096, false, true},
  };
  for (const auto& c : cases) {
    SlotFitInput in{.ctx = c.ctx,
                    .margin = 0,
                    .parallel = c.parallel,
                    .free0 = c.free0,
                    .weights_bytes = 1000,
                    .has_experts = c.experts,
                    .any_host_kv = c.host_kv,
                    .shard = one_attn_layer()};
    auto fit = fit_slots(in);
    ASSERT_TRUE(fit) << c.name;
    EXPECT_EQ(fit->slot_count, c.slots) << c.name;
    EXPECT_EQ(fit->kv_capacity, c.capacity) << c.name;
    EXPECT_EQ(fit->kv_grows, c.grows) << c.name;
    EXPECT_EQ(fit->slot_kv_capacity, c.grows ? std::vector<std::uint64_t>(c.slots, c.capacity)
                                             : std::vector<std::uint64_t>{})
        << c.name;
    if (c.warned) {
      ASSERT_TRUE(fit->warning) << c.name;
      EXPECT_EQ(*fit->warning, "--parallel " + std::to_string(c.parallel) + ": the state of " +
                                   std::to_string(c.slots) +
                                   " slots fits in VRAM; the other requests wait for a free slot")
          << c.name;
    } else {
      EXPECT_FALSE(fit->warning) << c.name;
    }
  }
}

TEST(MemoryPlan, SlotFittingSubtractsTheWholeMargin) {
  const std::uint64_t s = 32 * 512;
  SlotFitInput in{.ctx = 512, .margin = 2 * GiB, .parallel = 2, .free0 = 2 * GiB + 512 * MiB + 2 * s,
                  .shard = one_attn_layer()};
  EXPECT_EQ(fit_slots(in)->slot_count, 2u);
  in.free0 -= 1;
  EXPECT_EQ(fit_slots(in)->slot_count, 1u);
  // Sums past 64 bits leave no room rather than wrapping round.
  in.margin = kU64Max;
  in.free0 = kU64Max;
  EXPECT_EQ(fit_slots(in)->slot_count, 1u);
}

// The snapshot series of the delta-net layers: one per layer whatever the
// slot count, taken from the room before the slots are counted.
TEST(MemoryPlan, SnapshotSeriesTakesRoomBeforeTheSlots) {
  const ModelConfig c = hybrid_config();  // 32 channels, 4 value heads of 4 x 4
  const SpecSeriesShape stride4 = spec_series_shape(c, 7, 4, 17);
  EXPECT_EQ(stride4.conv_count, 7u);
  EXPECT_EQ(stride4.scan_count, 2u);  // after tokens 0 and 4
  EXPECT_EQ(stride4.y_floats, 17u * 32);
  EXPECT_EQ(stride4.gate_floats, 17u * 4);
  EXPECT_EQ(stride4.conv_floats, 7u * 3 * 32);
  EXPECT_EQ(stride4.scan_floats, 2u * 4 * 4 * 4);
  const std::uint64_t layer = 4 * (17 * 32 + 2 * 17 * 4 + 7 * 3 * 32 + 2 * 64);
  EXPECT_EQ(stride4.bytes(), layer);
  EXPECT_EQ(spec_series_shape(c, 7, 1, 17).scan_count, 7u);
  const SlotStateShape shard = slot_state_shape(c, 0, 4, cache_words_of(KvMode::F16, KvMode::F16));
  EXPECT_EQ(spec_series_bytes(shard, stride4, 7), 2 * layer);  // two Delta layers
  EXPECT_EQ(spec_series_bytes(shard, spec_series_shape(c, 0, 4, 17), 0), 0u);

  // Room for exactly three slots at 512 tokens, less the series: two.
  const std::uint64_t s512 = state_bytes_per_slot(shard, 512);
  SlotFitInput in{.ctx = 512, .parallel = 3, .free0 = 1000 + 512 * MiB + 3 * s512, .weights_bytes = 1000,
                  .shard = shard};
  EXPECT_EQ(fit_slots(in)->slot_count, 3u);
  in.shard_fixed_bytes = 2 * layer;
  EXPECT_EQ(fit_slots(in)->slot_count, 2u);
  in.free0 += 2 * layer;
  EXPECT_EQ(fit_slots(in)->slot_count, 3u);
}

TEST(MemoryPlan, MarginCheck) {
  struct Case {
    std::uint64_t free1, margin;
    const char* error;  // null: passes
  } cases[] = {
      {0, 0, nullptr},
      {100 * MiB, 100 * MiB, nullptr},
      {100 * MiB - 1, 100 * MiB, "leave 99 MB of VRAM free, under the 100 MB margin"},
      {512 * MiB, 2 * GiB, nullptr},  // checked as 512 MiB
      {511 * MiB, 2 * GiB, "leave 511 MB of VRAM free, under the 512 MB margin"},
  };
  for (const auto& c : cases) {
    auto r = check_margin(c.free1, c.margin);
    if (!c.error) {
      EXPECT_TRUE(r) << c.free1;
      continue;
    }
    ASSERT_FALSE(r) << c.free1;
    EXPECT_EQ(r.error().message(),
              std::string("the model, KV cache and prefill scratch ") + c.error +
                  ": lower --ctx or --parallel, use --kv q8 or a smaller --chunk (--vram-margin 0 skips this check)");
  }
}

TEST(MemoryPlan, ExpertBudget) {
  ExpertBudget b = expert_budget(3 * GiB, 512 * MiB, std::nullopt);
  EXPECT_EQ(b.bytes, 2560 * MiB);
  EXPECT_FALSE(b.note);
  EXPECT_EQ(expert_budget(100, 512 * MiB, std::nullopt).bytes, 0u);
  // Not a number: ignored without a note.
  for (const char* text : {"abc", "", "-5", "12x", "99999999999999999999999"}) {
    b = expert_budget(3 * GiB, 512 * MiB, std::string_view(text));
    EXPECT_EQ(b.bytes, 2560 * MiB) << text;
    EXPECT_FALSE(b.note) << text;
  }
  b = expert_budget(1 * GiB, 512 * MiB, std::string_view("300"));
  EXPECT_EQ(b.bytes, 300 * MiB);
  ASSERT_TRUE(b.note);
  EXPECT_EQ(*b.note, "note: TORVEX_EXPERT_MB=300 override active (reported free device heap: 1024 MB)");
  EXPECT_EQ(expert_budget(1 * GiB, 0, std::string_view("0")).bytes, 0u);
  // A count of MB past 64 bits of bytes saturates.
  EXPECT_EQ(expert_budget(0, 0, std::string_view("18446744073709551615")).bytes, kU64Max);
  EXPECT_EQ(expert_cache_end(10, true), 11u);
  EXPECT_EQ(expert_cache_end(10, false), 10u);
}

TEST(MemoryPlan, WeightsBytes) {
  const TensorBytes tensors[] = {{"token_embd.weight", 100},
                                 {"blk.0.ffn_up_exps.weight", 1000},
                                 {"blk.0.attn_q.weight", 10},
                                 {"per_layer_token_embd.weight", 5000},
                                 {"blk.0.ffn_up_shexp.weight", 1}};
  EXPECT_EQ(plan_weights_bytes(tensors), 111u);
}

TEST(MemoryPlan, HostKvStaging) {
  const std::uint64_t sizes[] = {MiB, 3 * MiB + 1, 2 * MiB};
  EXPECT_EQ(host_kv_staging_bytes(sizes, false), 3 * MiB + 1);
  EXPECT_FALSE(host_kv_staging_bytes(sizes, true));
  EXPECT_FALSE(host_kv_staging_bytes({}, false));
  EXPECT_EQ(host_kv_staging_line(3 * MiB + 1),
            "host KV: no VRAM for the 6 MB prefill staging, prefill reads the cache over PCIe");
}

TEST(MemoryPlan, PlanLine) {
  // A dense shard of four slots growing from 512 tokens.
  PlanFigures dense{.free0 = 8 * GiB,
                    .free1 = 6 * GiB,
                    .ctx = 4096,
                    .kv_capacity = 512,
                    .slot_count = 4,
                    .kv_grows = true,
                    .kv_slot_bytes = 3 * MiB + 1,
                    .prefill_bytes = 10 * MiB - 1};
  EXPECT_EQ(plan_line(dense),
            "plan: weights+state+scratch 2048 MB (KV 3 MB for 512 tokens in each of 4 slots, growing to 4096 on "
            "demand, prefill 10 MB), expert slots 0 MB, resident experts 0/0");
  // One slot, no prefill buffers; more free after the load than before.
  PlanFigures single{.free0 = GiB, .free1 = 2 * GiB, .ctx = 4096, .kv_capacity = 4096, .slot_count = 1};
  EXPECT_EQ(plan_line(single),
            "plan: weights+state+scratch 0 MB (KV 0 MB for 4096 tokens, prefill 0 MB), expert slots 0 MB, resident "
            "experts 0/0");
  EXPECT_FALSE(expert_traffic_line(std::nullopt, 0, 0, false));

  // With an expert cache of three mapped layers of eight experts.
  ExpertCacheFigures cache{.pool_bytes = 100 * MiB, .resident = 17, .experts_per_layer = 8,
                           .slot_bytes = {MiB, 3 * MiB, 2 * MiB}};
  PlanFigures moe{.free0 = 8 * GiB, .free1 = 7 * GiB, .ctx = 2048, .kv_capacity = 2048, .slot_count = 2,
                  .kv_slot_bytes = 64 * MiB, .experts = cache};
  EXPECT_EQ(plan_line(moe),
            "plan: weights+state+scratch 1024 MB (KV 64 MB for 2048 tokens in each of 2 slots, prefill 0 MB), "
            "expert slots 100 MB, resident experts 17/24");
  EXPECT_EQ(expert_traffic_line(cache, 8, 2, false),
            "expert traffic: 6.0 MB per layer active set (top-2), 12.0 MB per token over 3 MoE layers");
  EXPECT_EQ(expert_traffic_line(cache, 8, 2, true),
            "expert traffic: 6.0 MB per layer active set (top-2), 12.0 MB per token over 3 MoE layers, next-layer L2 "
            "prefetch on (TORVEX_MOE_PREFETCH)");
  // No mapped layers and no expert count: zeros, no division by zero.
  EXPECT_EQ(expert_traffic_line(ExpertCacheFigures{}, 0, 0, false),
            "expert traffic: 0.0 MB per layer active set (top-0), 0.0 MB per token over 0 MoE layers");
}

TEST(MemoryPlan, ChunkRetryAfterAFailedBuild) {
  const Error margin = check_margin(MiB, 512 * MiB).error();
  struct Case {
    const char* name;
    Error error;
    bool given;
    std::uint64_t chunk;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"the margin message", margin, false, 2048, 1024},
      {"a cause in capitals", Error("VK_ERROR_OUT_OF_DEVICE_MEMORY").context("blk.3.ffn_up.weight"), false, 1025, 512},
      {"CUDA wording", Error("cuMemAlloc: CUDA_ERROR_OUT_OF_MEMORY"), false, 4096, 2048},
      {"plain words", Error("Out Of Memory"), false, 600, 300},
      {"chunk given", Error("out of memory"), true, 4096, std::nullopt},
      {"chunk 512", Error("out of memory"), false, 512, std::nullopt},
      {"another failure", Error("missing tensor output_norm.weight"), false, 4096, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_chunk_after(c.error, c.given, c.chunk), c.want) << c.name;
  EXPECT_EQ(retry_chunk_line(2048, 1024),
            "prefill chunk 2048 leaves too little VRAM, loading again with 1024 (--chunk sets it)");
}

}  // namespace
}  // namespace torvex
