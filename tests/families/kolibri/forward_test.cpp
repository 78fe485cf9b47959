// The zuzuzur1 engine against its NumPy oracles (tests/reference/kolibri.py,
// and kolibri_b.py also with its sums added in index order):
// logits at every position of a tiny model with sliding and full layers, a
// shared key/value source, an indexer layer and experts, far enough for key
// selection; the chunk path against the step path; NVFP4 rounding on edge
// values, scalar against AVX2; the configuration's refusals and the loader's
// shape checks.
#include <bit>
#include <cmath>
#include <cstring>
#include <atomic>
#include <random>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "base/half.hpp"
#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "family_chat/family_chat.hpp"
#include "families/kolibri/entries.hpp"
#include "families/kolibri/forward.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "families/kolibri/kolibri.hpp"
#include "mat/device_fixture.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

bool numpy_available() {
  return test::run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0;
}

std::vector<double> read_f64(const std::string& path) {
  const std::vector<std::uint8_t> raw = fixture::read_bytes(path);
  std::vector<double> out(raw.size() / 8);
  std::memcpy(out.data(), raw.data(), out.size() * 8);
  return out;
}

std::vector<std::uint32_t> random_tokens(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = rng() % 256;
  return ids;
}

std::vector<std::vector<double>> oracle_logits(const fixture::TempDir& dir, const std::string& model,
                                               const std::vector<std::uint32_t>& ids,
                                               const std::string& script = "kolibri.py", const std::string& extra = "") {
  std::string list;
  for (std::uint32_t t : ids) list += fmt::format("{}{}", list.empty() ? "" : ",", t);
  const std::string out = dir.file("oracle.f64");
  const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/{} '{}' --tokens {} --out '{}'{}",
                                      torvex::test::built(TORVEX_SOURCE_DIR), script, model, list, out, extra);
  EXPECT_EQ(test::run_command(cmd).status, 0) << cmd;
  const std::vector<double> flat = read_f64(out);
  const std::size_t width = ids.empty() ? 0 : flat.size() / ids.size();
  std::vector<std::vector<double>> rows(ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t) rows[t].assign(flat.begin() + t * width, flat.begin() + (t + 1) * width);
  return rows;
}

void expect_close(std::span<const float> got, std::span<const double> want, const std::string& where,
                  double tolerance = 2e-3) {
  ASSERT_EQ(got.size(), want.size()) << where;
  double scale = 0;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0, scale)) << where << " logit " << i;
}

struct Loaded {
  fixture::TempDir dir;
  std::string path;
  GgufFile file;
  KolibriModel model;
};

std::unique_ptr<Loaded> load_tiny(const test::KolibriShape& shape = {}) {
  auto l = std::make_unique<Loaded>();
  l->path = fixture::write_family_model(l->dir, test::kolibri_options(shape));
  auto file = open_model_gguf(l->path);
  EXPECT_TRUE(file) << file.error().full();
  l->file = std::move(*file);
  auto model = kolibri_load_model(l->file);
  EXPECT_TRUE(model) << model.error().full();
  l->model = std::move(*model);
  return l;
}

TEST(KolibriForward, LogitsAtEveryPositionMatchTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load_tiny();
  // Past position 140 every full layer selects keys: sinks, the indexer's
  // middle and the last 128; the window of 8 trims the sliding caches.
  const std::vector<std::uint32_t> ids = random_tokens(175, 3);
  const auto want = oracle_logits(l->dir, l->path, ids);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const std::vector<float> got = kolibri_forward_step(l->model, std::span(ids).subspan(t, 1), true);
    expect_close(got, want[t], fmt::format("position {}", t));
  }
  EXPECT_EQ(l->model.token_history, ids);
  EXPECT_EQ(l->model.cache_base[1], 0u);
  EXPECT_GT(l->model.cache_base[0], 0u);  // trimmed sliding layer
  EXPECT_TRUE(l->model.k_cache[2][0].empty());  // the shared layer caches nothing
  EXPECT_EQ(l->model.block_keys[1].size(), 175u / 16 * 16);
}

// Groups of three query heads of width 32 go three to a pass through the
// grouped kernels: the logits still match the oracle at every position.
TEST(KolibriForward, ThreeHeadsAPassMatchTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  test::KolibriShape triple;
  triple.H = 6;
  triple.d = 32;
  auto l = load_tiny(triple);
  const std::vector<std::uint32_t> ids = random_tokens(150, 7);
  std::vector<std::vector<float>> got;
  for (std::size_t t = 0; t < ids.size(); ++t)
    got.push_back(kolibri_forward_step(l->model, std::span(ids).subspan(t, 1), true));
  const auto want = oracle_logits(l->dir, l->path, ids);
  ASSERT_EQ(want.size(), ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t) expect_close(got[t], want[t], fmt::format("position {}", t));
}

// The second oracle, written apart from the first one and from the engine:
// the engine's logits at every position of the tiny model and of one with
// groups of three heads of width 32; with key selection or the NVFP4 grid
// turned off in the oracle, they part.
//
// NumPy's blocked sums differ from the engine's plain loops in the last bit,
// and the f16 caches, the NVFP4 grid and key selection now and then turn that
// bit into a grid step or another chosen key (seed 4 of the three-head shape
// picks another key at position 147, seed 5 rounds a key differently at
// position 20). With its sums added in index order, the oracle and the engine
// agree within 1e-4 at every position (4e-5 measured over these and other
// seeds), those seeds included.
TEST(KolibriForward, LogitsAtEveryPositionMatchTheSecondOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  test::KolibriShape triple;
  triple.H = 6;
  triple.d = 32;
  struct Case {
    test::KolibriShape shape;
    std::size_t positions;
    std::uint32_t seed;
    bool ordered;
  };
  const test::KolibriShape plain;
  for (const Case& c : {Case{plain, 175, 3, false}, Case{triple, 150, 7, false}, Case{plain, 175, 3, true},
                        Case{plain, 200, 1, true}, Case{triple, 150, 4, true}, Case{triple, 190, 5, true}}) {
    SCOPED_TRACE(testing::Message() << "H=" << c.shape.H << " d=" << c.shape.d << " seed " << c.seed
                                    << (c.ordered ? " in order" : ""));
    auto l = load_tiny(c.shape);
    const std::vector<std::uint32_t> ids = random_tokens(c.positions, c.seed);
    std::vector<std::vector<float>> got;
    for (std::size_t t = 0; t < ids.size(); ++t)
      got.push_back(kolibri_forward_step(l->model, std::span(ids).subspan(t, 1), true));
    const auto want = oracle_logits(l->dir, l->path, ids, "kolibri_b.py", c.ordered ? " --ordered-sums" : "");
    ASSERT_EQ(want.size(), ids.size());
    for (std::size_t t = 0; t < ids.size(); ++t)
      expect_close(got[t], want[t], fmt::format("position {}", t), c.ordered ? 1e-4 : 2e-3);
    if (c.shape.H != 4 || c.ordered) continue;
    for (const std::string off : {" --no-select", " --no-nvfp4"}) {
      const auto other = oracle_logits(l->dir, l->path, ids, "kolibri_b.py", off);
      double worst = 0, scale = 0;
      for (std::size_t t = 0; t < ids.size(); ++t)
        for (std::size_t i = 0; i < other[t].size(); ++i) {
          worst = std::max(worst, std::fabs(other[t][i] - static_cast<double>(got[t][i])));
          scale = std::max(scale, std::fabs(other[t][i]));
        }
      EXPECT_GT(worst, 2e-3 * std::max(1.0, scale)) << off;
    }
  }
}

TEST(KolibriForward, ChunksGiveTheStepPathsLogits) {
  auto a = load_tiny();
  auto b = load_tiny();
  const std::vector<std::uint32_t> ids = random_tokens(190, 5);
  std::vector<float> step;
  for (std::size_t t = 0; t < ids.size(); ++t) step = kolibri_forward_step(a->model, std::span(ids).subspan(t, 1), true);
  // Uneven chunks that cross the selection threshold and block ends.
  std::size_t at = 0;
  for (std::size_t len : {1u, 37u, 100u, 51u}) {
    EXPECT_TRUE(kolibri_forward_step(b->model, std::span(ids).subspan(at, len), false).empty());
    at += len;
  }
  const std::vector<float> chunked = kolibri_forward_step(b->model, std::span(ids).subspan(at), true);
  ASSERT_EQ(chunked.size(), step.size());
  for (std::size_t i = 0; i < step.size(); ++i) EXPECT_NEAR(chunked[i], step[i], 1e-4f) << i;
  EXPECT_EQ(a->model.k_cache[1][1], b->model.k_cache[1][1]);
  EXPECT_EQ(a->model.block_keys[1], b->model.block_keys[1]);
  // The driver with its default chunking, after a reset.
  kolibri_reset_state(b->model);
  const std::vector<float> driven = kolibri_forward(b->model, ids);
  for (std::size_t i = 0; i < step.size(); ++i) EXPECT_NEAR(driven[i], step[i], 1e-4f) << i;
  EXPECT_TRUE(kolibri_forward(b->model, {}).empty());
}

// Runs of five or more tokens attend on the device (the host reference back
// end here): the prompt routine while no token selects keys, the selected
// routine once some do (tokens without a list get every position); the
// logits equal those of the CPU attention within the device's rounding.
// TORVEX_KOL_CPU_ATTN, also empty, and runs of four tokens stay on the CPU.
TEST(KolibriForward, ChunksAttendOnTheDevice) {
  fixture::ScopedEnv share("TORVEX_DS_CPU_SHARE", "1");
  const std::vector<std::uint32_t> ids = random_tokens(148, 5);
  struct Run {
    std::vector<float> logits, keys;  // keys: the last sliding layer's cache
    std::vector<std::string> ops;
  };
  auto run = [&](bool cpu_attn) {
    fixture::ScopedEnv force("TORVEX_KOL_CPU_ATTN", cpu_attn ? "" : nullptr);
    fixture::HybridSetup setup;
    EXPECT_NE(hybrid_gpu_context(), nullptr);
    test::KolibriShape shape;  // widths the device products take
    shape.H = 6;
    shape.d = 64;
    shape.F = 32;
    auto l = load_tiny(shape);
    std::size_t at = 0;
    // The run of 100 ends at position 140, the first that selects keys; the
    // last token's window reaches back into it.
    for (std::size_t len : {4u, 37u, 100u, 6u}) {
      kolibri_forward_step(l->model, std::span(ids).subspan(at, len), false);
      at += len;
    }
    Run r;
    r.logits = kolibri_forward_step(l->model, std::span(ids).subspan(at), true);
    for (std::uint16_t h : l->model.k_cache[3][0]) r.keys.push_back(f16_to_f32(h));
    for (fixture::HostBackend* b : setup.backends) r.ops.insert(r.ops.end(), b->ran.begin(), b->ran.end());
    return r;
  };
  const Run device = run(false), cpu = run(true);
  auto count = [](const std::vector<std::string>& ops, std::string_view name) {
    return std::count(ops.begin(), ops.end(), name);
  };
  // The prompt routine on every layer of the run of 37 and on the sliding
  // layers after; the selected one on the full layers of the runs of 100 and 6.
  EXPECT_EQ(count(device.ops, "attn_prefill_ex"), 4 + 2 + 2);
  EXPECT_EQ(count(device.ops, "attn_sel"), 2 + 2);
  EXPECT_EQ(count(cpu.ops, "attn_prefill_ex") + count(cpu.ops, "attn_sel"), 0);
  for (const auto& [got, want, what] : {std::tuple{&device.logits, &cpu.logits, "logit"},
                                        std::tuple{&device.keys, &cpu.keys, "cached key value"}}) {
    ASSERT_EQ(got->size(), want->size()) << what;
    float scale = 0;
    for (float v : *want) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < want->size(); ++i)
      EXPECT_NEAR((*got)[i], (*want)[i], 2e-3f * std::max(1.0f, scale)) << what << " " << i;
  }
}

// A chunk's experts on the device with a fixed CPU share of 0: the GPU
// groups and the shared expert in one fused call per MoE layer, or, with
// TORVEX_KOL_NOCHUNK (also empty), as batches with the shared expert after
// the join; both give the logits of a run without a device.
TEST(KolibriForward, ChunkExpertsOnTheDevice) {
  fixture::ScopedEnv share("TORVEX_DS_CPU_SHARE", "0");
  const std::vector<std::uint32_t> ids = random_tokens(21, 8);
  test::KolibriShape shape;  // widths the device products take
  shape.H = 6;
  shape.d = 64;
  shape.E = 64;
  shape.F = 64;
  auto run = [&](const char* nochunk, std::vector<std::string>& ops) {
    fixture::ScopedEnv force("TORVEX_KOL_NOCHUNK", nochunk);
    fixture::HybridSetup setup;
    EXPECT_NE(hybrid_gpu_context(), nullptr);
    auto l = load_tiny(shape);
    kolibri_forward_step(l->model, std::span(ids).first(20), false);
    std::vector<float> logits = kolibri_forward_step(l->model, std::span(ids).subspan(20), true);
    for (fixture::HostBackend* b : setup.backends) ops.insert(ops.end(), b->ran.begin(), b->ran.end());
    return logits;
  };
  std::vector<std::string> fused_ops, batch_ops, unfetched_ops;
  const std::vector<float> fused = run(nullptr, fused_ops), batches = run("", batch_ops);
  {
    // Without the expert prefetch: the same bits and the same device calls.
    fixture::ScopedEnv nofetch("TORVEX_DS_NOPREFETCH", "");
    EXPECT_EQ(run(nullptr, unfetched_ops), fused);
    EXPECT_EQ(unfetched_ops, fused_ops);
  }
  std::vector<float> host;
  {
    fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
    reset_hybrid_gpu_context();
    auto l = load_tiny(shape);
    kolibri_forward_step(l->model, std::span(ids).first(20), false);
    host = kolibri_forward_step(l->model, std::span(ids).subspan(20), true);
  }
  // Three MoE layers, one chunk.
  EXPECT_EQ(std::count(fused_ops.begin(), fused_ops.end(), "moe_combine_seq"), 3);
  EXPECT_EQ(std::count(batch_ops.begin(), batch_ops.end(), "moe_combine_seq"), 0);
  float scale = 0;
  for (float v : host) scale = std::max(scale, std::fabs(v));
  ASSERT_EQ(fused.size(), host.size());
  ASSERT_EQ(batches.size(), host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    EXPECT_NEAR(fused[i], host[i], 2e-3f * std::max(1.0f, scale)) << "fused " << i;
    EXPECT_NEAR(batches[i], host[i], 2e-3f * std::max(1.0f, scale)) << "batches " << i;
  }
}

// The user's split holds for this family as for the others: the bare
// TORVEX_FIXED_EXPERTS (empty) and a NaN share each pin the CPU's share at 0,
// so every cold expert runs on the device as under a share of 0 and the
// adaptive share never moves; without either the CPU takes some of them.
TEST(KolibriForward, FixedSplitSwitchesPinTheShareAtZero) {
  const std::vector<std::uint32_t> ids = random_tokens(6, 12);
  test::KolibriShape shape;  // widths the device products take
  shape.H = 6;
  shape.d = 64;
  shape.E = 64;
  shape.F = 64;
  struct Run {
    std::vector<float> logits;
    std::vector<std::string> ops;
    float cpu_share = 0;
  };
  auto run = [&](const char* share, const char* fixed) {
    fixture::ScopedEnv s("TORVEX_DS_CPU_SHARE", share);
    fixture::ScopedEnv f("TORVEX_FIXED_EXPERTS", fixed);
    fixture::HybridSetup setup("0", "0");  // no room for experts: all cold
    EXPECT_NE(hybrid_gpu_context(), nullptr);
    auto l = load_tiny(shape);
    Run r;
    for (std::uint32_t t : ids) r.logits = kolibri_forward_step(l->model, std::span(&t, 1), true);
    for (fixture::HostBackend* b : setup.backends) r.ops.insert(r.ops.end(), b->ran.begin(), b->ran.end());
    r.cpu_share = l->model.cpu_share;
    return r;
  };
  const Run zero = run("0", nullptr);
  const struct {
    const char* share;
    const char* fixed;
  } pinned[] = {{nullptr, ""}, {"nan", nullptr}};
  for (const auto& c : pinned) {
    SCOPED_TRACE(c.share ? c.share : "TORVEX_FIXED_EXPERTS");
    const Run r = run(c.share, c.fixed);
    EXPECT_EQ(r.ops, zero.ops);
    EXPECT_EQ(r.logits, zero.logits);
    EXPECT_EQ(r.cpu_share, 0.5f);
  }
  EXPECT_NE(run(nullptr, nullptr).ops, zero.ops);  // the adaptive share sends some to the CPU
}

TEST(KolibriForward, KeySelectionFromTopKPlus136) {
  auto l = load_tiny();
  const std::uint64_t top_k = 4;
  const std::vector<std::uint32_t> ids = random_tokens(top_k + 137, 9);
  kolibri_forward_step(l->model, ids, false);
  const KolibriHparams& h = l->model.hparams;
  const std::size_t width = h.head_count * h.key_length;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> q(2 * width);
  for (float& v : q) v = u(rng);
  std::vector<KeyList> cand(2);
  const float w = 1.0f / (4.0f * 2.0f);
  // Positions top_k + 135 (all keys) and top_k + 136 (of the top_k + 1
  // middle positions the worst is dropped), on layer 2, which has no indexer
  // and leaves the absent candidate lists alone.
  auto lists = kolibri_select_keys(cand, q, top_k + 135, 2, l->model, w);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_FALSE(lists[0]);
  ASSERT_TRUE(lists[1]);
  const auto& list = *lists[1];
  EXPECT_EQ(list.size(), 136u + top_k);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  for (std::uint32_t p = 0; p < 8; ++p) EXPECT_EQ(list[p], p);
  EXPECT_EQ(list.back(), top_k + 136);
  EXPECT_EQ(list[8 + top_k], top_k + 136 - 127);
  EXPECT_FALSE(cand[0]);
  EXPECT_FALSE(cand[1]);
  // 141 positions make 8 complete blocks of 16, more than 3: the indexer
  // layer leaves a candidate list of the kept blocks' middle positions
  // (8 .. 12 here), so at most 4 chosen ones.
  lists = kolibri_select_keys(cand, q, top_k + 135, 1, l->model, w);
  EXPECT_FALSE(lists[0]);
  ASSERT_TRUE(cand[1]);
  ASSERT_TRUE(lists[1]);
  EXPECT_EQ(lists[1]->size(), 136u + cand[1]->size());
  EXPECT_LE(cand[1]->size(), 3u * 16);
}

// ---- NVFP4 --------------------------------------------------------------------

std::vector<float> rounded(std::vector<float> v) {
  nvfp4_round_trip(v);
  return v;
}

TEST(Nvfp4, EdgeValues) {
  struct Case {
    const char* name;
    std::vector<float> in, out;
  };
  auto block = [](std::vector<float> head, float fill = 0.0f) {
    head.resize(16, fill);
    return head;
  };
  const std::vector<Case> cases = {
      {"zeros stay, negative zero keeps its sign", block({0.0f, -0.0f}), block({0.0f, -0.0f})},
      {"clamped scale 2^-9", block({std::ldexp(1.0f, -11), 3 * std::ldexp(1.0f, -10), -std::ldexp(1.0f, -12)}),
       block({0.0f, 3 * std::ldexp(1.0f, -10), -0.0f})},
      {"scale 1 keeps the grid", block({0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -6, -0.5f}),
       block({0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -6, -0.5f})},
      {"ties to even, saturation", block({6, 2.5f, 3.5f, 5, 5.5f, 0.25f, 0.75f, 1.25f, 1.75f, -2.5f}),
       block({6, 2, 4, 4, 6, 0, 1, 1, 2, -2})},
      {"scale saturates at 448", block({3000, 1000, -3000}), block({2688, 896, -2688})},
      {"scale fraction rounds up", block({1.8f}), block({1.875f})},
  };
  for (const Case& c : cases) {
    std::vector<float> got = rounded(c.in), scalar = c.in;
    nvfp4_round_trip_scalar(scalar);
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(c.out[i]))
          << c.name << " [" << i << "] " << got[i] << " vs " << c.out[i];
      EXPECT_EQ(std::bit_cast<std::uint32_t>(scalar[i]), std::bit_cast<std::uint32_t>(got[i])) << c.name;
    }
  }
  // A NaN does not change its block's scale and becomes +-6 s.
  std::vector<float> nan = rounded(block({6.0f, std::nanf("")}));
  EXPECT_EQ(nan[0], 6.0f);
  EXPECT_EQ(std::fabs(nan[1]), 6.0f);
  // Tails: 20 values round 16; 15 values stay.
  std::vector<float> twenty(20, 0.7f), fifteen(15, 0.7f);
  nvfp4_round_trip(twenty);
  nvfp4_round_trip(fifteen);
  EXPECT_EQ(twenty[0], 0.703125f);  // scale 0.1171875 (1.875 x 2^-4), q = 6
  EXPECT_EQ(twenty[19], 0.7f);
  EXPECT_EQ(fifteen, std::vector<float>(15, 0.7f));
}

TEST(Nvfp4, ScalarAndAvx2AgreeBitForBitAndMatchTheOracle) {
  std::mt19937 rng(11);
  std::vector<float> v;
  for (const float spread : {1e-4f, 0.01f, 1.0f, 40.0f, 5000.0f}) {
    std::normal_distribution<float> normal(0.0f, spread);
    for (int i = 0; i < 16 * 64; ++i) v.push_back(normal(rng));
  }
  // Exact halves between grid values at scale 1.
  for (float x : {0.25f, 0.75f, 1.25f, 1.75f, 2.5f, 3.5f, 5.0f, -0.25f, -5.0f, 6.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}) v.push_back(x);
  std::vector<float> a = v, b = v;
  nvfp4_round_trip(a);
  nvfp4_round_trip_scalar(b);
  for (std::size_t i = 0; i < v.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << i << " " << v[i];
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  fixture::TempDir dir;
  const std::string out = dir.file("out.f32");
  fixture::GgufBytes raw;
  raw.bytes.resize(v.size() * 4);
  std::memcpy(raw.bytes.data(), v.data(), raw.bytes.size());
  const std::string in = raw.write_to(dir, "in.f32");
  const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/kolibri.py --nvfp4 '{}' --out '{}'",
                                      torvex::test::built(TORVEX_SOURCE_DIR), in, out);
  ASSERT_EQ(test::run_command(cmd).status, 0) << cmd;
  const std::vector<std::uint8_t> back = fixture::read_bytes(out);
  ASSERT_EQ(back.size(), raw.bytes.size());
  std::vector<float> want(v.size());
  std::memcpy(want.data(), back.data(), back.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(want[i])) << i << " " << v[i];
}

// ---- configuration and loading ----------------------------------------------

TEST(KolibriLoad, RefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, GgufValue>> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short per-layer list", {{"attention.kv_source_map", test::u32_array({0, 1, 1})}},
       "per-layer metadata does not cover 4 layers"},
      {"gating function", {{"expert_gating_func", GgufValue::u32(1)}}, "unsupported Kolibri MoE variant"},
      {"renormalised weights", {{"expert_weights_norm", GgufValue::boolean(true)}}, "unsupported Kolibri MoE variant"},
      {"key width", {{"attention.key_length", GgufValue::u32(24)}}, "unsupported Kolibri attention shape"},
      {"zero key width", {{"attention.key_length", GgufValue::u32(0)}}, "unsupported Kolibri attention shape"},
      {"value width", {{"attention.value_length", GgufValue::u32(32)}}, "unsupported Kolibri attention shape"},
      {"K/V heads", {{"attention.head_count_kv", GgufValue::u32(3)}}, "unsupported Kolibri attention shape"},
      {"zero K/V heads", {{"attention.head_count_kv", GgufValue::u32(0)}}, "unsupported Kolibri attention shape"},
      {"source after the layer", {{"attention.kv_source_map", test::u32_array({0, 2, 2, 3})}},
       "layer 1: invalid indexer or K/V source"},
      {"sliding layer shares", {{"attention.kv_source_map", test::u32_array({0, 1, 1, 0})}},
       "layer 3: invalid indexer or K/V source"},
      {"first full layer without an indexer", {{"attention.indexer.types", test::u32_array({0, 0, 1, 0})}},
       "layer 1: invalid indexer or K/V source"},
      {"pattern as text", {{"attention.sliding_window_pattern", GgufValue::str("1,0,0,1")}},
       "zuzuzur1.attention.sliding_window_pattern"},
      {"negative count", {{"expert_count", GgufValue::i32(-4)}}, "zuzuzur1.expert_count"},
      {"zero window", {{"attention.sliding_window", GgufValue::u32(0)}}, "zuzuzur1.attention.sliding_window is 0"},
      {"zero top-k", {{"attention.indexer.top_k", GgufValue::u32(0)}}, "zuzuzur1.attention.indexer.top_k is 0"},
      {"zero block size", {{"attention.indexer.candidate_block_size", GgufValue::u32(0)}},
       "zuzuzur1.attention.indexer.candidate_block_size is 0"},
      {"zero blocks", {{"attention.indexer.candidate_top_k_blocks", GgufValue::u32(0)}},
       "zuzuzur1.attention.indexer.candidate_top_k_blocks is 0"},
      {"zero experts", {{"expert_count", GgufValue::u32(0)}}, "zuzuzur1.expert_count is 0"},
  };
  fixture::TempDir dir;
  for (const Case& c : cases) {
    fixture::FamilyModelOptions o = test::kolibri_options();
    for (const auto& [key, value] : c.set)
      for (auto& [k, v] : o.hparams)
        if (k == key) v = value;
    auto file = open_model_gguf(fixture::write_family_model(dir, o, "bad.gguf"));
    ASSERT_TRUE(file) << c.name;
    auto h = kolibri_read_hparams(*file);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().full().substr(0, c.error.size()), c.error) << c.name << ": " << h.error().full();
  }
  // A missing key.
  fixture::FamilyModelOptions o = test::kolibri_options();
  std::erase_if(o.hparams, [](const auto& kv) { return kv.first == "rope.freq_base"; });
  auto file = open_model_gguf(fixture::write_family_model(dir, o, "nokey.gguf"));
  ASSERT_TRUE(file);
  EXPECT_EQ(kolibri_read_hparams(*file).error().full(), "missing GGUF key zuzuzur1.rope.freq_base");
}

TEST(KolibriLoad, TensorsAndTheirShapes) {
  auto l = load_tiny();
  EXPECT_FALSE(l->model.layers[2].attn_k);  // shares layer 1's keys and values
  EXPECT_TRUE(l->model.layers[1].attn_k);
  EXPECT_TRUE(l->model.layers[0].dense);
  EXPECT_TRUE(l->model.layers[3].moe);
  EXPECT_TRUE(l->model.token_history.empty());
  EXPECT_EQ(l->model.cpu_share, 0.5f);
  EXPECT_EQ(l->model.hparams.vocab_size, fixture::family_vocab_tokens(test::kolibri_options()).size());

  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::kolibri_options();
  std::erase_if(o.tensors, [](const auto& t) { return t.name == "blk.1.attn_k_norm.weight"; });
  auto missing = open_model_gguf(fixture::write_family_model(dir, o, "missing.gguf"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(kolibri_load_model(*missing).error().full(), "missing tensor blk.1.attn_k_norm.weight");

  o = test::kolibri_options();
  for (auto& t : o.tensors)
    if (t.name == "blk.1.attn_q.weight") t.dims = {32, 48};
  auto wrong = open_model_gguf(fixture::write_family_model(dir, o, "wrong.gguf"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(kolibri_load_model(*wrong).error().full(), "tensor blk.1.attn_q.weight has shape [32, 48], expected [32, 64]");
}

// The forward nests joins and loops inside pool tasks (expert groups inside
// the expert join, position scores inside the per-token selection): a
// waiting worker helps instead of blocking, so deep nesting on few threads
// ends, with every item run once.
TEST(KolibriPool, NestedJoinsInsideLoopsEnd) {
  set_pool_threads(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::atomic<int>> hits(64 * 16);
    parallel_for(64, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        join([&] { parallel_for(8, 1, [&](std::size_t x, std::size_t y) { for (; x < y; ++x) ++hits[i * 16 + x]; }); },
             [&] {
               parallel_for(8, 0, [&](std::size_t x, std::size_t y) { for (; x < y; ++x) ++hits[i * 16 + 8 + x]; });
             });
      }
    });
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  set_pool_threads(0);
}

TEST(KolibriRouter, OrderTiesAndWeights) {
  const std::vector<float> logits{0.5f, 1.0f, 0.5f, -2.0f};
  const std::vector<float> bias{0.0f, -0.5f, 0.0f, 10.0f};
  const auto r = kolibri_route_experts(logits, bias, 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].expert, 3u);  // the bias selects; the weight is the logit's alone
  EXPECT_FLOAT_EQ(r[0].weight, 1.0f / (1.0f + std::exp(2.0f)));
  EXPECT_EQ(r[1].expert, 0u);  // three equal scores of 0.5: lower indices first
  EXPECT_EQ(r[2].expert, 1u);
  EXPECT_EQ(kolibri_route_experts(logits, bias, 9).size(), 4u);
  EXPECT_TRUE(kolibri_route_experts(logits, bias, 0).empty());
}

// The terminal chat's turns: the effort follows the thinking switch; a later
// turn closes the previous reply and repeats neither the system prompt nor
// the effort.
TEST(KolibriChat, TurnTextsFollowTheThinkingSwitch) {
  const std::optional<std::string> system = "Be brief.";
  for (const bool think : {true, false}) {
    const std::string effort(kolibri_effort_paragraph(think ? "high" : "none"));
    const std::string first = kolibri_chat_turn(system, "  hi", true, think);
    const std::vector<ChatMessage> both = {chat_message("system", "Be brief."), chat_message("user", "  hi")};
    EXPECT_EQ(first, kolibri_render_prompt(both, {}, think ? "high" : "none", false));
    EXPECT_NE(first.find(effort), std::string::npos) << first;
    const std::string later = kolibri_chat_turn(system, "again", false, think);
    EXPECT_TRUE(later.starts_with("<|im_end|>\n")) << later;
    EXPECT_EQ(later.find("Be brief."), std::string::npos) << later;
    EXPECT_EQ(later.find("Reasoning"), std::string::npos) << later;
    EXPECT_NE(later.find("again"), std::string::npos) << later;
  }
  EXPECT_NE(kolibri_chat_turn(std::nullopt, "x", true, true), kolibri_chat_turn(std::nullopt, "x", true, false));
}

// The embedding table is a plain matrix: a ".scale" companion in the file
// changes nothing.
TEST(KolibriLoad, EmbeddingIgnoresAScaleCompanion) {
  auto plain = load_tiny();
  const std::vector<std::uint32_t> ids{3, 9, 4};
  const std::vector<float> want = kolibri_forward(plain->model, ids);
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::kolibri_options();
  o.tensors.push_back({"token_embd.scale", {1}, true, {3.0f}});
  auto file = open_model_gguf(fixture::write_family_model(dir, o, "scaled.gguf"));
  ASSERT_TRUE(file) << file.error().full();
  ASSERT_TRUE(file->tensors.contains("token_embd.scale"));
  auto scaled = kolibri_load_model(*file);
  ASSERT_TRUE(scaled) << scaled.error().full();
  EXPECT_EQ(kolibri_forward(*scaled, ids), want);
}

}  // namespace
}  // namespace torvex

