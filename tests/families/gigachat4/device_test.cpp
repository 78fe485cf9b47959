// The zodudozu4 device road on the host reference back end: the latent
// attention (the complete absorbed routine, and the decode routine when the
// device refuses that one), the indexer scores, the delta-net with its state
// kept on the device and its prompt recurrence, and the experts split
// between device and CPU, against the CPU road at every position and in
// chunked prompts; the MTP rollback of a device-kept state; a state that
// cannot be read back; the selection packing and the selection from device
// scores.
#include <cmath>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/gigachat4_model.hpp"
#include "families/gigachat4/gigachat4.hpp"
#include "backend_factory/factory.hpp"
#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device_fixture.hpp"
#include "support/gguf_fixture.hpp"
#include "support/stderr_contains.hpp"

namespace torvex {
namespace {

struct Loaded {
  fixture::TempDir dir;
  std::string path;
  GgufFile file;
  Gigachat4Model model;
};

std::unique_ptr<Loaded> load_tiny(const fixture::FamilyModelOptions& o, bool mtp = false) {
  auto l = std::make_unique<Loaded>();
  l->path = fixture::write_family_model(l->dir, o, "giga.gguf");
  auto file = open_model_gguf(l->path);
  EXPECT_TRUE(file) << file.error().full();
  l->file = std::move(*file);
  auto model = gigachat4_load_model(l->file, {.mtp = mtp});
  EXPECT_TRUE(model) << model.error().full();
  l->model = std::move(*model);
  return l;
}

std::vector<std::uint32_t> random_tokens(std::size_t n, std::uint32_t seed, std::uint32_t vocab) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = rng() % vocab;
  return ids;
}

// Shapes the device kernels serve: 32 heads over a latent of 64 with 16
// rotated values (rows of 80), an indexer of 128-wide keys, delta-net heads
// of 32 keys and 16 values.
test::Gigachat4Shape device_shape() {
  test::Gigachat4Shape s;
  s.H = 32;
  s.Rkv = 64;
  s.P = 16;
  s.Dq = 24;
  s.Dv = 16;
  s.Di = 128;
  s.dk = 32;
  s.G = 2;
  s.Hv = 4;
  s.I = 64;
  return s;
}

struct Road {
  std::vector<std::vector<float>> logits;  // one row per position
  std::map<std::string, int> ops;
  std::vector<float> cpu_share;
};

// Decodes `ids` one token at a time after a prompt of `prompt` tokens
// through gigachat4_forward, on the device road or the CPU road.
Road run(const test::Gigachat4Shape& shape, const std::vector<std::uint32_t>& ids, std::size_t prompt, bool device,
         const char* share = nullptr, const char* experts_gb = "1") {
  fixture::ScopedEnv s("TORVEX_DS_CPU_SHARE", share);
  std::optional<fixture::HybridSetup> setup;
  std::optional<fixture::ScopedEnv> off;
  if (device) {
    setup.emplace("0", experts_gb);
  } else {
    off.emplace("TORVEX_DS_GPU", "0");
    reset_hybrid_gpu_context();
  }
  auto l = load_tiny(test::gigachat4_options(shape));
  Road r;
  gigachat4_reset_state(l->model);
  r.logits.push_back(gigachat4_forward(l->model, std::span(ids).first(prompt)));
  for (std::size_t t = prompt; t < ids.size(); ++t)
    r.logits.push_back(gigachat4_forward_step(l->model, std::span(ids).subspan(t, 1), true));
  if (setup)
    for (fixture::HostBackend* b : setup->backends)
      for (const std::string& op : b->ran) ++r.ops[op];
  r.cpu_share = l->model.cpu_share;
  l.reset();
  reset_hybrid_gpu_context();
  return r;
}

// The device and host L2 norms of the delta-net differ (u / max(|u|, eps)
// against u / sqrt(eps + sum u^2)), and the device sums in other orders:
// the roads agree to a small share of the row's largest logit.
void expect_roads_agree(const Road& dev, const Road& host, const std::string& what) {
  ASSERT_EQ(dev.logits.size(), host.logits.size()) << what;
  for (std::size_t t = 0; t < host.logits.size(); ++t) {
    ASSERT_EQ(dev.logits[t].size(), host.logits[t].size()) << what;
    float scale = 0;
    for (float v : host.logits[t]) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < host.logits[t].size(); ++i)
      ASSERT_NEAR(dev.logits[t][i], host.logits[t][i], 2e-3f * std::max(1.0f, scale))
          << what << " position " << t << " logit " << i;
  }
}

TEST(Gigachat4Device, DecodeStepsMatchTheCpuRoad) {
  const test::Gigachat4Shape shape = device_shape();
  const std::vector<std::uint32_t> ids = random_tokens(12, 5, 64);
  // Every token alone: the last prompt token is the only one the driver
  // runs by itself, so the prompt here is one token.
  const Road host = run(shape, ids, 1, false);
  const Road dev = run(shape, ids, 1, true);
  expect_roads_agree(dev, host, "decode");
  // Each decode step: the absorbed attention on both attention layers, the
  // indexer scored on the device once its budget is passed, the recurrent
  // layer in one device step, the device's experts in one feed-forward call
  // (a slice's first lookup uploads it, so early steps give some experts to
  // the CPU and the small-run share moves).
  EXPECT_EQ(dev.ops.at("mla_attn"), 2 * 12);
  EXPECT_EQ(dev.ops.at("idx_score"), 12 - 4);
  EXPECT_EQ(dev.ops.at("deltanet_seq"), 12);
  EXPECT_GT(dev.ops.at("swiglu_clamp"), 0);
  EXPECT_EQ(dev.ops.count("gemm_view"), 0u) << "one-token runs take the small-run path";
  EXPECT_EQ(host.cpu_share, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f})) << "without a device nothing adapts";
}

TEST(Gigachat4Device, ChunkedPromptsMatchTheCpuRoad) {
  const test::Gigachat4Shape shape = device_shape();
  const std::vector<std::uint32_t> ids = random_tokens(14, 9, 64);
  const Road host = run(shape, ids, 10, false);
  for (const char* chunk : {"2", "3", static_cast<const char*>(nullptr)}) {
    fixture::ScopedEnv c("TORVEX_DS_CHUNK", chunk);
    const Road dev = run(shape, ids, 10, true);
    expect_roads_agree(dev, host, fmt::format("chunk {}", chunk ? chunk : "default"));
    // Runs of several tokens: the recurrent layer in one device step per
    // run (the prompt recurrence is its fallback), the experts in one
    // grouped call per run and layer.
    EXPECT_GT(dev.ops.at("gemm_view"), 0) << (chunk ? chunk : "default");
    EXPECT_GT(dev.ops.at("mla_attn"), 0);
  }
}

// Without a room for experts every slice is cold: under a share of 0 all of
// them are streamed to the device; under the adaptive share half of them
// run on the CPU and the share moves.
TEST(Gigachat4Device, ColdExpertsSplitBetweenDeviceAndCpu) {
  const test::Gigachat4Shape shape = device_shape();
  const std::vector<std::uint32_t> ids = random_tokens(12, 13, 64);
  const Road host = run(shape, ids, 8, false);
  const Road streamed = run(shape, ids, 8, true, "0", "0");
  expect_roads_agree(streamed, host, "share 0");
  EXPECT_EQ(streamed.cpu_share, host.cpu_share) << "a fixed share never moves";
  const Road adaptive = run(shape, ids, 8, true, nullptr, "0");
  expect_roads_agree(adaptive, host, "adaptive share");
  for (float v : adaptive.cpu_share) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

// TORVEX_GIGA_CPU_ATTN keeps the attention on the CPU (the indexer still
// scores on the device); TORVEX_MLA_SIMT makes the reference refuse the
// absorbed routine, so the decode routine runs after a CPU absorption.
TEST(Gigachat4Device, AttentionFallsBackRoutineByRoutine) {
  const test::Gigachat4Shape shape = device_shape();
  const std::vector<std::uint32_t> ids = random_tokens(8, 21, 64);
  const Road host = run(shape, ids, 1, false);
  {
    fixture::ScopedEnv cpu("TORVEX_GIGA_CPU_ATTN", "");
    const Road dev = run(shape, ids, 1, true);
    expect_roads_agree(dev, host, "cpu attention");
    EXPECT_EQ(dev.ops.count("mla_attn"), 0u);
    EXPECT_EQ(dev.ops.at("idx_score"), 8 - 4);
  }
  {
    fixture::ScopedEnv simt("TORVEX_MLA_SIMT", "1");
    const Road dev = run(shape, ids, 1, true);
    expect_roads_agree(dev, host, "decode routine");
    // The absorbed routine's kernel refuses, then the decode routine runs:
    // only the second reaches the reference's body.
    EXPECT_EQ(dev.ops.at("mla_attn"), 2 * 8);
  }
}

// The tiny default shapes are below what the device kernels serve: the
// attention, indexer and delta-net kernels refuse after the rows went up,
// and each routine's decline leaves the CPU road to compute the block.
TEST(Gigachat4Device, RefusedShapesTakeTheCpuRoad) {
  const std::vector<std::uint32_t> ids = random_tokens(8, 2, 64);
  const Road host = run({}, ids, 4, false);
  const Road dev = run({}, ids, 4, true);
  expect_roads_agree(dev, host, "refused shapes");
  EXPECT_GT(dev.ops.at("mla_attn"), 0) << "tried and refused";
  EXPECT_GT(dev.ops.at("deltanet_seq"), 0) << "tried and refused";
}

// On lavapipe, opened through the factory as in production: the delta-net
// with its state on the device, the expert calls and the products run
// there; the latent attention and the indexer decline (the Vulkan back end
// has no kernels for them) and run on the CPU. Decode steps and a chunked
// prompt give the CPU road's logits at every position.
TEST(Gigachat4Device, LavapipeMatchesTheCpuRoad) {
  const test::Gigachat4Shape shape = device_shape();
  const std::vector<std::uint32_t> ids = random_tokens(12, 27, 64);
  const Road host = run(shape, ids, 6, false);
  fixture::ScopedEnv gpu("TORVEX_DS_GPU", "1");
  fixture::ScopedEnv backend("TORVEX_DS_BACKEND", "vulkan");
  fixture::ScopedEnv cpu("TORVEX_VK_ALLOW_CPU", "1");
  fixture::ScopedEnv devices("TORVEX_DS_DEVICES", nullptr);
  fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", "3");
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener(&open_backend);
  if (!hybrid_gpu_context()) {
    set_hybrid_backend_opener(nullptr);
    GTEST_SKIP() << "no Vulkan device";
  }
  Road dev;
  {
    auto l = load_tiny(test::gigachat4_options(shape));
    gigachat4_reset_state(l->model);
    dev.logits.push_back(gigachat4_forward(l->model, std::span(ids).first(6)));
    for (std::size_t t = 6; t < ids.size(); ++t)
      dev.logits.push_back(gigachat4_forward_step(l->model, std::span(ids).subspan(t, 1), true));
    EXPECT_TRUE(l->model.states[1].on_device) << "the recurrent state lives on the device";
  }
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener(nullptr);
  expect_roads_agree(dev, host, "lavapipe");
}

// A rejected draft rolls the device-kept recurrent state back to the state
// after the verified token, so the decode goes on without the fallback and
// gives the logits of a plain decode.
TEST(Gigachat4Device, RejectedDraftRollsTheDeviceStateBack) {
  const test::Gigachat4Shape shape = device_shape();
  const std::vector<std::uint32_t> ids = random_tokens(8, 17, 64);
  const Road host = run(shape, ids, 1, false);
  fixture::HybridSetup setup("0", "1");
  auto l = load_tiny(test::gigachat4_options(shape), true);
  ASSERT_TRUE(l->model.mtp);
  ASSERT_TRUE(gigachat4_mtp_gate(l->model)) << "the recurrent layer's matrices are on device 0";
  gigachat4_reset_state(l->model);
  std::vector<float> logits = gigachat4_forward(l->model, std::span(ids).first(4));
  // Verify ids[4] with a draft that the main model does not pick.
  const std::vector<float>& after4 = host.logits[4];
  std::size_t best = 0;
  for (std::size_t i = 1; i < after4.size(); ++i)
    if (after4[i] > after4[best]) best = i;
  const auto wrong = static_cast<std::uint32_t>((best + 1) % after4.size());
  const Gigachat4Verified v = gigachat4_mtp_verify_step(l->model, ids[4], wrong);
  EXPECT_FALSE(v.accepted);
  ASSERT_TRUE(l->model.mtp) << "the rollback succeeded, the block stays";
  EXPECT_EQ(l->model.tokens.size(), 5u);
  float scale = 0;
  for (float x : after4) scale = std::max(scale, std::fabs(x));
  for (std::size_t i = 0; i < after4.size(); ++i) ASSERT_NEAR(v.logits[i], after4[i], 2e-3f * std::max(1.0f, scale));
  // The next steps continue from the rolled-back state.
  for (std::size_t t = 5; t < ids.size(); ++t) {
    logits = gigachat4_forward_step(l->model, std::span(ids).subspan(t, 1), true);
    for (std::size_t i = 0; i < logits.size(); ++i)
      ASSERT_NEAR(logits[i], host.logits[t][i], 2e-3f * std::max(1.0f, scale)) << "position " << t;
  }
}

// A recurrent state kept on the device that cannot be read back is a device
// failure: the process ends with the lost-device line instead of computing
// on the stale host copy.
TEST(Gigachat4DeviceDeath, UnreadableDeviceStateEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test::Gigachat4Shape shape = device_shape();
  const auto decode_then_lose = [&] {
    fixture::HybridSetup setup("0", "1");
    auto l = load_tiny(test::gigachat4_options(shape));
    gigachat4_reset_state(l->model);
    const std::vector<std::uint32_t> ids{3, 4};
    gigachat4_forward_step(l->model, std::span(ids).first(1), true);
    if (!l->model.states[1].on_device) std::_Exit(3);
    for (fixture::HostBackend* b : setup.backends) b->lost = true;
    gigachat4_forward_step(l->model, std::span(ids).subspan(1, 1), true);
    std::_Exit(4);
  };
  EXPECT_EXIT(decode_then_lose(), testing::ExitedWithCode(1), fixture::stderr_contains("GPU device is lost"));
}

TEST(Gigachat4Indexer, PackedSelectionsAndDeviceScoreSelection) {
  // start 2, four tokens, k = 4: tokens 2 and 3 hold lists.
  std::vector<std::optional<std::vector<std::uint32_t>>> sel(4);
  sel[2] = std::vector<std::uint32_t>{0, 1, 3, 4};
  sel[3] = std::vector<std::uint32_t>{1, 2, 4, 5};
  const Gigachat4Packed p = gigachat4_pack_selections(sel, 2, 4);
  EXPECT_TRUE(p.selected);
  EXPECT_EQ(p.width, 4u);
  EXPECT_EQ(p.counts, (std::vector<std::int32_t>{3, 4, 4, 4}));
  EXPECT_EQ(p.table, (std::vector<std::uint32_t>{0, 1, 2, 0, 0, 1, 2, 3, 0, 1, 3, 4, 1, 2, 4, 5}));
  // No selection: no table, the windows as counts.
  const Gigachat4Packed none = gigachat4_pack_selections(std::vector<std::optional<std::vector<std::uint32_t>>>(2), 5, 2);
  EXPECT_FALSE(none.selected);
  EXPECT_TRUE(none.table.empty());
  EXPECT_EQ(none.counts, (std::vector<std::int32_t>{6, 7}));

  // Rows of stride 6 (start 3, run of 3); selected tokens 1 and 2 (positions
  // 4 and 5), k = 3. Entries past a token's window never count; equal
  // scores keep the lower position.
  const std::vector<float> scores{
      9, 1, 5, 5, 2, 99,  // token 1: window 0..4 -> 0, 2, 3
      0, 0, 0, 7, 0, 0,   // token 2: window 0..5 -> 3, then the lowest zeros 0, 1
  };
  const std::vector<std::uint64_t> selected{1, 2};
  const auto lists = gigachat4_select_from_scores(scores, 6, selected, 3, 3);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(lists[1], (std::vector<std::uint32_t>{0, 1, 3}));
}

}  // namespace
}  // namespace torvex
