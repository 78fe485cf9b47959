// The inkling2 expert pool's learning on the host reference back end: the
// accounting of a decode step over scripted mailbox routing (hits, misses,
// replacement with its hysteresis and its per-step bounds, a static pool
// that never changes), the usage profile file in a private cache folder
// (read, refused with a warning, written atomically by the drop and read
// back by the next pool), the pool and the slabs given up when the K/V
// rings grow short of video memory, GPU 0's budget trimmed after the pool
// is built, and the profile lines of the device steps.
//
// Every test of this binary runs with its own user cache folder, so no
// profile learned here reaches the user's cache or another test run.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "families/inkling2/device.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/inkling2/inkling2.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device.hpp"
#include "mat/device_fixture.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// The binary's private cache folder (XDG_CACHE_HOME) for its whole run.
struct PrivateCache : testing::Environment {
  void SetUp() override {
    dir = std::make_unique<fixture::TempDir>();
    env = std::make_unique<fixture::ScopedEnv>("XDG_CACHE_HOME", dir->path().c_str());
  }
  void TearDown() override {
    env.reset();
    dir.reset();
  }
  std::unique_ptr<fixture::TempDir> dir;
  std::unique_ptr<fixture::ScopedEnv> env;
};
testing::Environment* const kPrivateCache = testing::AddGlobalTestEnvironment(new PrivateCache);

// The cache folder of one test: the profile files it reads and writes.
class CacheFolder {
 public:
  CacheFolder() : env_("XDG_CACHE_HOME", dir_.path().c_str()) {}
  fs::path profile(const Inkling2Model& m) const {
    return fs::path(dir_.path()) / "pelmoro_torvex" / inkling2_profile_name(m);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  fixture::TempDir dir_;
  fixture::ScopedEnv env_;
};

struct Loaded {
  fixture::TempDir dir;
  GgufFile file;
  Inkling2Model model;
};

test::Inkling2Shape pool_shape() {
  test::Inkling2Shape s;
  s.N = 16;
  s.scales = false;
  return s;
}

std::unique_ptr<Loaded> load_tiny(const test::Inkling2Shape& shape = pool_shape()) {
  auto l = std::make_unique<Loaded>();
  auto f = open_model_gguf(fixture::write_family_model(l->dir, test::inkling2_options(shape)));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().full());
  l->file = std::move(*f);
  auto m = inkling2_load_model(l->file, 0);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().full());
  l->model = std::move(*m);
  return l;
}

std::vector<std::uint32_t> random_tokens(std::size_t n, std::uint32_t seed, std::uint32_t vocab) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = rng() % vocab;
  return ids;
}

std::uint32_t tiny_vocab(const test::Inkling2Shape& shape = pool_shape()) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  return static_cast<std::uint32_t>(load_tiny(shape)->model.hparams.n_vocab);
}

// A prompt of `prompt` ids, then one decode step for each id after it.
std::vector<std::vector<float>> run_ids(Inkling2Model& m, const std::vector<std::uint32_t>& ids, std::size_t prompt) {
  std::vector<std::vector<float>> out;
  if (prompt > 0) {
    auto r = inkling2_prefill(m, std::span(ids.data(), prompt));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    out.push_back(r ? *r : std::vector<float>());
  }
  for (std::size_t i = prompt; i < ids.size(); ++i) {
    auto r = inkling2_decode_step(m, ids[i]);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    out.push_back(r ? *r : std::vector<float>());
  }
  return out;
}

// Decode steps for ids[from ..].
std::vector<std::vector<float>> decode_from(Inkling2Model& m, const std::vector<std::uint32_t>& ids, std::size_t from) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = from; i < ids.size(); ++i) {
    auto r = inkling2_decode_step(m, ids[i]);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    out.push_back(r ? *r : std::vector<float>());
  }
  return out;
}

std::vector<std::vector<float>> host_road(const std::vector<std::uint32_t>& ids, std::size_t prompt,
                                          const test::Inkling2Shape& shape = pool_shape()) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  auto l = load_tiny(shape);
  auto out = run_ids(l->model, ids, prompt);
  EXPECT_FALSE(l->model.device);
  return out;
}

void expect_logits_agree(const std::vector<std::vector<float>>& dev, const std::vector<std::vector<float>>& host,
                         const std::string& what) {
  ASSERT_EQ(dev.size(), host.size()) << what;
  for (std::size_t t = 0; t < host.size(); ++t) {
    ASSERT_EQ(dev[t].size(), host[t].size()) << what << " call " << t;
    float scale = 0;
    for (float v : host[t]) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < host[t].size(); ++i)
      ASSERT_NEAR(dev[t][i], host[t][i], 2e-3f * std::max(1.0f, scale)) << what << " call " << t << " logit " << i;
  }
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string floats_le(const std::vector<float>& v) {
  std::string out;
  for (float f : v) {
    const std::uint32_t w = std::bit_cast<std::uint32_t>(f);
    for (int j = 0; j < 4; ++j) out.push_back(static_cast<char>(w >> (8 * j)));
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- The accounting of a step over routing the test writes into the
// mailbox, as the device's slot kernel would.

// A decode state with a pool over the five layers (80 experts, 48 resident
// slots in one group), opened by one decode step.
struct PoolRig {
  CacheFolder cache;
  fixture::HybridSetup setup;
  std::unique_ptr<Loaded> l = load_tiny();
  Inkling2ExpertPool* pool = nullptr;
  std::uint64_t N = 0, k = 0;

  PoolRig() {
    EXPECT_TRUE(inkling2_decode_step(l->model, 1).has_value());
    if (l->model.device && l->model.device->pool) pool = l->model.device->pool.get();
    if (pool) {
      N = pool->n_expert;
      k = pool->worker->k;
      pool->vram_uses = pool->cpu_uses = pool->copied_in = 0;  // the opening step's
    }
  }
  HybridGpuContext& ctx() { return *hybrid_gpu_context(); }
  // Every run's k choices: `choose(layer)` gives the experts; each is
  // written with the slot the layer's map gives it.
  void write_routes(const std::function<std::vector<std::uint64_t>(std::uint64_t run, std::uint64_t layer)>& choose) {
    const Inkling2ExpertWorker& w = *pool->worker;
    for (const Inkling2Run& run : pool->runs) {
      const std::vector<std::uint64_t> ids = choose(run.slot, run.layer);
      std::uint32_t* slot = w.mailbox_host + run.slot * w.slot_words;
      for (std::uint64_t j = 0; j < k; ++j) {
        const std::uint64_t e = ids.at(j);
        slot[32 + j] = static_cast<std::uint32_t>(e);
        slot[32 + k + j] = std::bit_cast<std::uint32_t>(0.5f);
        slot[32 + 2 * k + j] = static_cast<std::uint32_t>(e < N ? pool->layers[run.layer]->slot_map[e] : -1);
      }
    }
  }
  Result<void> step(std::uint64_t position) {
    HybridLock lock(ctx());
    return inkling2_pool_account_step(*pool, ctx(), position);
  }
  // Two resident experts of the layer (the ones scripted steps hit).
  std::vector<std::uint64_t> resident(std::uint64_t layer) const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t e = 0; e < N && out.size() < k; ++e)
      if (pool->layers[layer]->slot_map[e] >= 0) out.push_back(e);
    return out;
  }
  std::vector<std::uint64_t> missing(std::uint64_t layer) const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t e = 0; e < N; ++e)
      if (pool->layers[layer]->slot_map[e] < 0) out.push_back(e);
    return out;
  }
  float& usage(std::uint64_t layer, std::uint64_t e) { return pool->usage[layer * N + e]; }
  // The device copy of a layer's slot map.
  std::vector<std::int32_t> device_map(std::uint64_t layer) const {
    const auto& bytes = fixture::HostBackend::bytes(pool->layers[layer]->slot_map_dev);
    std::vector<std::int32_t> out(N);
    std::memcpy(out.data(), bytes.data(), N * 4);
    return out;
  }
};

// Misses spread over the runs of layers 0, 3 and 4 (one run a token each,
// k choices a run): the first n experts outside the slots.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pick_misses(const PoolRig& rig, std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t L : {0u, 3u, 4u}) {
    std::uint64_t here = 0;
    for (std::uint64_t e : rig.missing(L))
      if (out.size() < n && here < rig.k) {
        out.push_back({L, e});
        ++here;
      }
  }
  return out;
}

// Writes a step in which the given experts miss and every other choice
// hits a well-used resident expert.
void script_step(PoolRig& rig, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& misses) {
  rig.write_routes([&](std::uint64_t, std::uint64_t layer) {
    std::vector<std::uint64_t> ids;
    for (auto [L, e] : misses)
      if (L == layer) ids.push_back(e);
    for (std::uint64_t e = 0; e < rig.N && ids.size() < rig.k; ++e)
      if (rig.pool->layers[layer]->slot_map[e] >= 0 && rig.usage(layer, e) >= 50.0f) ids.push_back(e);
    return ids;
  });
}

// One step with `misses` missed experts whose use counts come out of the
// step as `missed_use`, against resident experts used 100 times except
// `victims` occupants of layer 4 used `victim_use` times (not routed in the
// step). The counts are set before the step so that its decay by 0.995 and
// its one use give the figures named.
struct ReplaceCase {
  const char* what;
  std::uint64_t misses;
  float missed_use, victim_use;
  std::uint64_t victims, free_slots;  // free_slots of the victims' slots emptied first
  std::uint64_t expect_copied, expect_evicted;
};

TEST(Inkling2Pool, ReplacementFollowsTheUseCounts) {
  const ReplaceCase cases[] = {
      {"2.9 against a resident 2.0 stays out (not above 2.0 + 1)", 1, 2.9f, 2.0f, 1, 0, 0, 0},
      {"3.5 against a resident 2.0 takes its slot", 1, 3.5f, 2.0f, 1, 0, 1, 1},
      {"two evictions a step; the third waits for the next", 3, 10.0f, 0.5f, 3, 0, 2, 2},
      {"free slots first, four a step", 6, 10.0f, 0.5f, 5, 5, 4, 0},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    PoolRig rig;
    ASSERT_NE(rig.pool, nullptr);
    Inkling2ExpertPool& pool = *rig.pool;
    ASSERT_TRUE(pool.adaptive) << "no profile in a fresh cache folder";
    ASSERT_EQ(pool.groups.size(), 1u);
    Inkling2PoolGroup& grp = pool.groups[0];
    ASSERT_EQ(grp.occupants.size(), 48u);
    for (const auto& occ : grp.occupants) rig.usage(occ->first, occ->second) = 100.0f;
    std::vector<std::uint64_t> victim_slots;
    for (std::uint64_t i = 0; i < grp.occupants.size() && victim_slots.size() < c.victims; ++i)
      if (grp.occupants[i]->first == 4) victim_slots.push_back(i);
    ASSERT_EQ(victim_slots.size(), c.victims);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> victims;
    for (std::uint64_t i : victim_slots) {
      victims.push_back(*grp.occupants[i]);
      rig.usage(4, grp.occupants[i]->second) = c.victim_use / 0.995f;
    }
    for (std::uint64_t n = 0; n < c.free_slots; ++n) {
      const auto [L, e] = *grp.occupants[victim_slots[n]];
      pool.layers[L]->slot_map[e] = -1;
      grp.occupants[victim_slots[n]].reset();
    }
    const auto misses = pick_misses(rig, c.misses);
    ASSERT_EQ(misses.size(), c.misses);
    for (auto [L, e] : misses) rig.usage(L, e) = (c.missed_use - 1.0f) / 0.995f;
    script_step(rig, misses);
    ASSERT_TRUE(rig.step(64).has_value());
    EXPECT_EQ(pool.cpu_uses, c.misses);
    EXPECT_EQ(pool.vram_uses, pool.runs.size() * rig.k - c.misses);
    EXPECT_EQ(pool.copied_in, c.expect_copied);
    EXPECT_NEAR(rig.usage(misses[0].first, misses[0].second), c.missed_use, 1e-4f);
    std::uint64_t in = 0;
    for (auto [L, e] : misses) {
      const std::int32_t s = pool.layers[L]->slot_map[e];
      if (s < 0) continue;
      ++in;
      EXPECT_EQ(*grp.occupants[s], (std::pair{L, e}));
      EXPECT_EQ(rig.device_map(L)[e], s) << "the device's slot map follows";
    }
    EXPECT_EQ(in, c.expect_copied) << "the first missed experts, in run order, got in";
    for (std::uint64_t i = 0; i < in; ++i) EXPECT_GE(pool.layers[misses[i].first]->slot_map[misses[i].second], 0);
    std::uint64_t evicted = 0;
    for (std::uint64_t n = c.free_slots; n < victims.size(); ++n) {
      const auto [L, e] = victims[n];
      if (pool.layers[L]->slot_map[e] < 0) {
        ++evicted;
        EXPECT_EQ(rig.device_map(L)[e], -1);
        EXPECT_FALSE(rig.ctx().pinned.contains(reinterpret_cast<std::uint64_t>(
            pool.layers[L]->down.data + e * (pool.layers[L]->down.len / rig.N))))
            << "an evicted expert's slices are unpinned";
      }
    }
    EXPECT_EQ(evicted, c.expect_evicted);
    // Every slot is named by exactly the slot map entry of its occupant.
    std::vector<int> named(grp.occupants.size(), 0);
    for (std::uint64_t L = 0; L < pool.layers.size(); ++L)
      for (std::uint64_t e = 0; e < rig.N; ++e)
        if (const std::int32_t s = pool.layers[L]->slot_map[e]; s >= 0) {
          ++named[s];
          EXPECT_EQ(*grp.occupants[s], (std::pair{L, e}));
        }
    for (std::uint64_t i = 0; i < named.size(); ++i) EXPECT_EQ(named[i], grp.occupants[i] ? 1 : 0) << "slot " << i;
    if (c.misses > c.expect_copied && c.free_slots == 0 && c.expect_evicted == 2) {
      // The expert left out gets in at the next token that misses it.
      const auto rest = std::vector(misses.begin() + 2, misses.end());
      script_step(rig, rest);
      ASSERT_TRUE(rig.step(65).has_value());
      EXPECT_GE(pool.layers[rest[0].first]->slot_map[rest[0].second], 0);
      EXPECT_EQ(pool.copied_in, 3u);
    }
  }
}

// A pool whose profile was read keeps its slots whatever the routing; it
// only counts where the uses ran.
TEST(Inkling2Pool, AStaticPoolNeverReplaces) {
  CacheFolder cache;
  std::vector<float> profile;
  {
    fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
    reset_hybrid_gpu_context();
    auto l = load_tiny();
    const std::uint64_t cells = l->model.hparams.n_layer * l->model.hparams.n_expert;
    // Layer 4's high experts are the most used; layer 1's low ones least.
    for (std::uint64_t i = 0; i < cells; ++i) profile.push_back(static_cast<float>(i));
    write_all(cache.profile(l->model), floats_le(profile));
  }
  fixture::HybridSetup setup;
  auto l = load_tiny();
  ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
  ASSERT_TRUE(l->model.device && l->model.device->pool);
  Inkling2ExpertPool& pool = *l->model.device->pool;
  EXPECT_FALSE(pool.adaptive);
  EXPECT_EQ(pool.profile, profile);
  // The 48 slots hold the 48 highest scores: layers 2 (from expert 0), 3, 4.
  const std::uint64_t N = pool.n_expert;
  for (std::uint64_t L = 0; L < 5; ++L)
    for (std::uint64_t e = 0; e < N; ++e)
      EXPECT_EQ(pool.layers[L]->slot_map[e] >= 0, L * N + e >= 80 - 48) << L << " " << e;
  // The slots follow the score order: slot 0 holds the highest.
  EXPECT_EQ(*pool.groups[0].occupants[0], (std::pair<std::uint64_t, std::uint64_t>{4, N - 1}));
  const std::vector<std::int32_t> before = pool.layers[0]->slot_map;
  HybridGpuContext& ctx = *hybrid_gpu_context();
  const Inkling2ExpertWorker& w = *pool.worker;
  const std::uint64_t vram0 = pool.vram_uses, cpu0 = pool.cpu_uses;
  for (std::uint64_t step = 0; step < 20; ++step) {
    for (const Inkling2Run& run : pool.runs) {
      std::uint32_t* slot = w.mailbox_host + run.slot * w.slot_words;
      for (std::uint64_t j = 0; j < w.k; ++j) {
        slot[32 + j] = static_cast<std::uint32_t>(j);
        slot[32 + 2 * w.k + j] = static_cast<std::uint32_t>(pool.layers[run.layer]->slot_map[j]);
      }
    }
    HybridLock lock(ctx);
    ASSERT_TRUE(inkling2_pool_account_step(pool, ctx, 100 + step).has_value());
  }
  EXPECT_EQ(pool.layers[0]->slot_map, before) << "layer 0's experts 0 and 1 missed 20 times and stayed out";
  EXPECT_EQ(pool.copied_in, 0u);
  EXPECT_EQ(pool.profile, profile) << "a static pool does not learn";
  // Layer 0 (one run) and layer 1 (three runs) miss; layers 2 .. 4 hit.
  EXPECT_EQ(pool.cpu_uses - cpu0, 20u * 2 * (1 + 3));
  EXPECT_EQ(pool.vram_uses - vram0, 20u * 2 * (3 + 1 + 1));
  const std::uint64_t steps = pool.steps;
  l->model.device.reset();
  EXPECT_EQ(read_all(cache.profile(l->model)), floats_le(profile)) << "a static pool never writes the file";
  EXPECT_GT(steps, 15u);
}

// The bench's resident figure: the slice cache's count plus three slices
// per expert of every layer the pool placed, never above the total; a
// model on the host adds none.
TEST(Inkling2Pool, BenchResidentCountsThePlacedLayers) {
  {
    fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
    reset_hybrid_gpu_context();
    auto l = load_tiny();
    ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
    EXPECT_EQ(inkling2_bench_resident(l->model, 7, 1000), 7u);
    EXPECT_EQ(inkling2_bench_resident(l->model, 7, 5), 5u);
  }
  PoolRig rig;
  ASSERT_NE(rig.pool, nullptr);
  const std::uint64_t five = 3 * rig.N * 5;
  EXPECT_EQ(inkling2_bench_resident(rig.l->model, 2, 1000), 2 + five);
  EXPECT_EQ(inkling2_bench_resident(rig.l->model, 2, five), five);
  std::optional<Inkling2PoolLayer> last = std::move(rig.pool->layers[4]);
  rig.pool->layers[4].reset();
  EXPECT_EQ(inkling2_bench_resident(rig.l->model, 0, 1000), 3 * rig.N * 4);
  rig.pool->layers[4] = std::move(last);
}

// TORVEX_INK_PIN (present, whatever its value) page-locks the pooled
// layers' host experts, gate_up then down of each layer in order, until the
// back end refuses or fails; the pinned line comes in every case.
TEST(Inkling2Pool, PinningTheHostExperts) {
  struct Case {
    const char* what;
    bool registers, fails;
    std::size_t asked;
    const char* failure;
  };
  const Case cases[] = {
      {"a back end that cannot register", false, false, 1, nullptr},
      {"a back end that registers", true, false, 10, nullptr},
      {"a failing registration", true, true, 1, "inkling2: pinning the experts failed (no locked pages)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheFolder cache;
    fixture::ScopedEnv pin("TORVEX_INK_PIN", "0");
    fixture::HybridSetup setup;
    auto l = load_tiny();
    fixture::HostBackend& b = *setup.backends[0];
    b.registers_host = c.registers;
    if (c.fails) b.fail_ops.emplace("register_host", Error("no locked pages"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l->model.device && l->model.device->pool);
    ASSERT_EQ(b.registered.size(), c.fails ? 0u : c.asked);
    if (c.registers && !c.fails) {
      const Inkling2Layer& first = l->model.layers[0];
      EXPECT_EQ(b.registered[0], (std::pair<const void*, std::uint64_t>{first.ffn_gate_up_exps.data,
                                                                          first.ffn_gate_up_exps.len}));
      EXPECT_EQ(b.registered[1], (std::pair<const void*, std::uint64_t>{first.ffn_down_exps.data,
                                                                          first.ffn_down_exps.len}));
    }
    EXPECT_EQ(count_of(err, "inkling2: pinned 0.00 GB of experts in "), 1u) << err;
    const std::string failure = c.failure ? std::string(c.failure) + "; staging copies go through the ring" : "";
    EXPECT_EQ(count_of(err, c.failure ? failure : "pinning the experts failed"), c.failure ? 1u : 0u) << err;
  }
}

// ---- The profile file.

// What a pool makes of the file it finds: only a whole file of this
// model's size is trusted; anything else is ignored with one warning.
TEST(Inkling2Pool, TheProfileFileIsTrustedOnlyWhole) {
  struct Case {
    const char* what;
    int form;  // 0 none, 1 whole, 2 one byte short, 3 one byte long, 4 a folder in its place
    bool adaptive;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"no file", 0, true, 0},           {"a whole file", 1, false, 0}, {"one byte short", 2, true, 1},
      {"one byte long", 3, true, 1},     {"a folder of that name", 4, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheFolder cache;
    fs::path file;
    std::string whole;
    {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      auto l = load_tiny();
      file = cache.profile(l->model);
      whole = floats_le(std::vector<float>(l->model.hparams.n_layer * l->model.hparams.n_expert, 1000.0f));
    }
    if (c.form == 1) write_all(file, whole);
    if (c.form == 2) write_all(file, whole.substr(1));
    if (c.form == 3) write_all(file, whole + "x");
    if (c.form == 4) fs::create_directories(file);
    fixture::HybridSetup setup;
    auto l = load_tiny();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l->model.device && l->model.device->pool);
    EXPECT_EQ(l->model.device->pool->adaptive, c.adaptive);
    EXPECT_EQ(count_of(err, "inkling2: expert profile " + file.string()), c.warnings) << err;
    if (c.adaptive) {
      const std::vector<float>& learned = l->model.device->pool->profile;
      EXPECT_TRUE(std::all_of(learned.begin(), learned.end(), [](float v) { return v < 100.0f; }))
          << "nothing of the ignored file is used";
    }
  }
}

// The drop of an adaptive pool writes what it learned after more than 15
// steps, whole and under its own name only; the next pool of the model
// reads it, keeps it fixed, and still computes what the host road does.
TEST(Inkling2Pool, TheLearnedProfileIsWrittenAndReadBack) {
  const std::uint32_t vocab = tiny_vocab();
  const auto ids = random_tokens(16, 17, vocab);
  const auto host = host_road(ids, 0);
  for (std::size_t steps : {15u, 16u}) {
    SCOPED_TRACE(steps);
    CacheFolder cache;
    std::vector<float> learned;
    fs::path file;
    {
      fixture::HybridSetup setup;
      auto l = load_tiny();
      file = cache.profile(l->model);
      run_ids(l->model, std::vector(ids.begin(), ids.begin() + steps), 0);
      ASSERT_TRUE(l->model.device && l->model.device->pool);
      const Inkling2ExpertPool& pool = *l->model.device->pool;
      EXPECT_TRUE(pool.adaptive);
      EXPECT_EQ(pool.steps, steps);
      learned = pool.profile;
      // Each step adds one use per routed choice and decays the rest.
      double total = 0;
      for (float v : learned) total += v;
      EXPECT_GT(total, 0.99 * static_cast<double>(steps * pool.runs.size() * pool.worker->k));
      EXPECT_LE(total, static_cast<double>(steps * pool.runs.size() * pool.worker->k) + 1e-3);
      testing::internal::CaptureStderr();
      l->model.device.reset();
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    if (steps == 15) {
      EXPECT_FALSE(fs::exists(file)) << "too few steps to learn from";
      continue;
    }
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_all(file), floats_le(learned));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file left beside it";
    fixture::HybridSetup setup;
    auto l = load_tiny();
    const auto dev = run_ids(l->model, ids, 0);
    ASSERT_TRUE(l->model.device && l->model.device->pool);
    const Inkling2ExpertPool& pool = *l->model.device->pool;
    EXPECT_FALSE(pool.adaptive) << "the file makes the pool static";
    EXPECT_EQ(pool.profile, learned);
    // Slot 0 holds the most used expert of the profile.
    const auto top = std::max_element(learned.begin(), learned.end()) - learned.begin();
    EXPECT_EQ(*pool.groups[0].occupants[0],
              (std::pair<std::uint64_t, std::uint64_t>{top / pool.n_expert, top % pool.n_expert}));
    expect_logits_agree(dev, host, "static pool from the learned profile");
  }
}

// A profile that cannot be written is reported with its path; nothing
// else changes.
TEST(Inkling2Pool, AFailedProfileWriteIsReported) {
  CacheFolder cache;
  write_all(fs::path(cache.path()) / "pelmoro_torvex", "not a folder");
  const auto ids = random_tokens(16, 5, tiny_vocab());
  fixture::HybridSetup setup;
  auto l = load_tiny();
  const std::string name = cache.profile(l->model).string();
  testing::internal::CaptureStderr();
  run_ids(l->model, ids, 0);
  const std::string opened = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(l->model.device && l->model.device->pool) << opened;
  EXPECT_TRUE(l->model.device->pool->adaptive);
  testing::internal::CaptureStderr();
  l->model.device.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "inkling2: expert profile " + name + ": "), 1u) << err;
}

// ---- Room for the K/V rings.

// The bytes the growth to `rows` rows asks GPU 0 to have free.
std::uint64_t growth_need(const Inkling2Model& m, std::uint64_t rows) {
  const Inkling2Hparams& hp = m.hparams;
  std::uint64_t full = 0;
  for (const Inkling2Run& r : inkling2_layer_run_map(hp)) full += hp.swa[r.layer] ? 0 : 1;
  const std::uint64_t S = hp.n_head_kv * hp.head_dim;  // f16 rows: S words each
  return (rows + 63) / 64 * 4 * hp.n_head * (hp.head_dim + 2) + 2 * S * rows * full * 2 + 536'870'912;
}

std::uint64_t full_rows_of(const Inkling2DeviceState& st) {
  for (const Inkling2KvRun& r : st.kv_runs)
    if (!r.sliding) return r.rows;
  return 0;
}

// The rings grow past 4096 rows while GPU 0 lacks the room: the pool goes
// and is built again over its layers after the growth, with room (the
// device's answers after the shortage are large) or without (a device of
// 100 MiB more than it holds); the steps after it agree with the host road.
TEST(Inkling2Pool, GrowthShortOfRoomRebuildsThePool) {
  test::Inkling2Shape shape = pool_shape();
  shape.ctx = 8192;
  const auto ids = random_tokens(6, 23, tiny_vocab(shape));
  const auto host = host_road(ids, 3, shape);
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "room after the shortage" : "no room");
    CacheFolder cache;
    fixture::HybridSetup setup;
    auto l = load_tiny(shape);
    std::vector<std::vector<float>> dev = run_ids(l->model, std::vector(ids.begin(), ids.begin() + 3), 3);
    ASSERT_TRUE(l->model.device && l->model.device->pool);
    Inkling2DeviceState& st = *l->model.device;
    ASSERT_EQ(full_rows_of(st), 4096u);
    HybridGpuContext& ctx = *hybrid_gpu_context();
    fixture::HostBackend& b = *setup.backends[0];
    const std::uint64_t budget0 = ctx.devices[0]->budget;
    const std::uint64_t slots0 = st.pool->groups[0].occupants.size();
    const std::uint64_t need = growth_need(l->model, 6144);
    if (room) {
      const MemInfo low{need - 1, b.mem_default.total};
      b.mem_script = {low, low, low};
    } else {
      b.capacity = b.live_bytes() + 100 * 1'048'576;
    }
    testing::internal::CaptureStderr();
    auto grown = inkling2_ensure_kv_capacity(st, l->model, 4096);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(grown.has_value()) << grown.error().full();
    EXPECT_EQ(full_rows_of(st), 6144u) << "4097 + 1024 rounded up to 1024s";
    EXPECT_NE(err.find(room ? "inkling2: the expert pool was rebuilt for 6144 K/V rows (ok)"
                            : "inkling2: the expert pool was rebuilt for 6144 K/V rows (no room)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("still pinned"), std::string::npos) << "the pool was unpinned before its drop: " << err;
    EXPECT_LT(ctx.devices[0]->budget, budget0) << "the budget gives up what the pool held";
    if (room) {
      ASSERT_TRUE(st.pool);
      EXPECT_EQ(st.pool->groups[0].occupants.size(), slots0);
      EXPECT_EQ(ctx.pinned.size(), 2 * slots0) << "only the new pool's slots are pinned";
      EXPECT_TRUE(st.core_graph_ok);
    } else {
      EXPECT_FALSE(st.pool);
      EXPECT_TRUE(ctx.pinned.empty()) << "no pinned slice names a released slot";
      EXPECT_FALSE(st.core_graph_ok);
    }
    b.capacity.reset();
    for (const auto& row : decode_from(l->model, ids, 3)) dev.push_back(row);
    expect_logits_agree(dev, host, "after the growth");
  }
}

// With every layer in a slab and no pool, the shortage takes slabs, the
// last placed first (after the core from its end, then before it, then the
// core), until what they held covers it.
TEST(Inkling2Pool, GrowthShortOfRoomGivesUpTheLastPlacedSlabs) {
  test::Inkling2Shape shape = pool_shape();
  shape.ctx = 8192;
  const auto ids = random_tokens(6, 29, tiny_vocab(shape));
  const auto host = host_road(ids, 3, shape);
  fixture::ScopedEnv fixed("TORVEX_FIXED_EXPERTS", "1");
  CacheFolder cache;
  fixture::HybridSetup setup;
  auto l = load_tiny(shape);
  auto dev = run_ids(l->model, std::vector(ids.begin(), ids.begin() + 3), 3);
  ASSERT_TRUE(l->model.device);
  Inkling2DeviceState& st = *l->model.device;
  ASSERT_FALSE(st.pool);
  for (std::uint64_t L = 0; L < 5; ++L) ASSERT_TRUE(st.layers[L].slab) << L;
  const std::uint64_t slab = st.layers[4].slab->gate_up->len + st.layers[4].slab->down->len;
  HybridGpuContext& ctx = *hybrid_gpu_context();
  fixture::HostBackend& b = *setup.backends[0];
  {
    // The slice cache gives up what it holds now, so that the budget below
    // changes only by the slabs.
    HybridLock lock(ctx);
    evict_for_room(ctx, 0, UINT64_MAX);
  }
  const std::uint64_t budget0 = ctx.devices[0]->budget;
  const std::uint64_t need = growth_need(l->model, 6144);
  // Short by one and a half slabs when the experts are given up.
  const MemInfo low{need - 1, b.mem_default.total};
  b.mem_script = {low, low, MemInfo{need - slab - slab / 2, b.mem_default.total}};
  ASSERT_TRUE(inkling2_ensure_kv_capacity(st, l->model, 4096).has_value());
  EXPECT_EQ(full_rows_of(st), 6144u);
  for (std::uint64_t L = 0; L < 5; ++L) EXPECT_EQ(st.layers[L].slab.has_value(), L < 3) << "layer " << L;
  EXPECT_EQ(ctx.devices[0]->budget, budget0 - 2 * slab);
  EXPECT_FALSE(st.core_graph_ok);
  for (const auto& row : decode_from(l->model, ids, 3)) dev.push_back(row);
  expect_logits_agree(dev, host, "with layers 3 and 4 routed on the host");
}

// ---- The budget after the pool.

constexpr std::uint64_t kMiB = 1'048'576;

// What the trim keeps free for the decode state of a model opened at
// position 0: the estimate with its rings at 16384 rows (or the context)
// and a chunk workspace of the prefill budget.
std::uint64_t state_estimate(Backend& b, const Inkling2Model& m, const Inkling2DeviceState& st) {
  const std::uint64_t rows = std::min<std::uint64_t>(m.n_ctx_limit, std::max<std::uint64_t>(full_rows_of(st), 16384));
  return inkling2_decode_state_bytes(b, m, rows, inkling2_prefill_token_budget(), m.output.rows, st.loop_rank);
}

std::uint64_t budget_left() {
  HybridGpuContext& ctx = *hybrid_gpu_context();
  HybridLock lock(ctx);
  return hybrid_budget_left(ctx);
}

// The trim leaves the budgets no more than GPU 0's free memory beyond what
// the decode state needs (the largest of the estimate, the VRAM margin and
// 512 MiB); a failing memory query counts as no free memory; a budget that
// the spare room covers stays as it is.
TEST(Inkling2Pool, TheBudgetTrimKeepsTheStatesRoom) {
  CacheFolder cache;
  fixture::HybridSetup setup;
  auto l = load_tiny();
  l->model.device = inkling2_open_device_state(l->model);
  ASSERT_TRUE(l->model.device && l->model.device->pool);
  HybridGpuContext& ctx = *hybrid_gpu_context();
  fixture::HostBackend& b = *setup.backends[0];
  const std::uint64_t budget0 = ctx.devices[0]->budget;
  const std::uint64_t left0 = budget_left();
  ASSERT_GT(left0, 200 * kMiB);
  struct Case {
    const char* what;
    std::uint64_t estimate, margin;
    std::optional<std::uint64_t> free;  // none: mem_info fails
    std::uint64_t left;                 // the budget left afterwards
  };
  const std::uint64_t est = 600 * kMiB;
  for (const Case& c : std::vector<Case>{
           {"spare room above the budget", est, 0, est + left0 + 1, left0},
           {"spare room below it", est, 0, est + 100 * kMiB, 100 * kMiB},
           {"a margin above the estimate", est, 1024 * kMiB, 1074 * kMiB, 50 * kMiB},
           {"the 512 MiB floor", kMiB, 0, 542 * kMiB, 30 * kMiB},
           {"less free than the state needs", est, 0, est - 1, 0},
           {"a failing memory query", est, 0, std::nullopt, 0},
       }) {
    SCOPED_TRACE(c.what);
    ctx.devices[0]->budget = budget0;
    const std::uint64_t margins[1] = {c.margin};
    set_vram_margins(c.margin ? std::span<const std::uint64_t>(margins) : std::span<const std::uint64_t>());
    if (c.free)
      b.mem_script = {MemInfo{*c.free, b.mem_default.total}};
    else
      b.fail_ops.emplace("mem_info", Error("injected"));
    {
      HybridLock lock(ctx);
      inkling2_trim_budget(ctx, c.estimate);
    }
    b.fail_ops.clear();
    EXPECT_TRUE(b.mem_script.empty()) << "one memory query";
    EXPECT_EQ(budget_left(), c.left);
    EXPECT_EQ(ctx.devices[0]->budget, budget0 - (left0 - c.left)) << "GPU 0's budget lowered by the excess";
  }
  set_vram_margins({});
}

// Opening the decode state trims the budget after the pool took its slots:
// with 100 MiB spare beyond the state's estimate the slice cache keeps just
// that; with plenty spare nothing changes.
TEST(Inkling2Pool, OpeningTheStateTrimsTheBudget) {
  CacheFolder cache;
  fixture::HybridSetup setup;
  auto l = load_tiny();
  HybridGpuContext& ctx = *hybrid_gpu_context();
  fixture::HostBackend& b = *setup.backends[0];
  const std::uint64_t budget0 = ctx.devices[0]->budget;
  l->model.device = inkling2_open_device_state(l->model);
  ASSERT_TRUE(l->model.device);
  const std::uint64_t need = std::max(state_estimate(b, l->model, *l->model.device), 512 * kMiB);
  l->model.device.reset();
  for (const bool plenty : {true, false}) {
    SCOPED_TRACE(plenty ? "plenty spare" : "100 MiB spare");
    ctx.devices[0]->budget = budget0;
    b.mem_default.free = plenty ? std::uint64_t{1} << 40 : need + 100 * kMiB;
    l->model.device = inkling2_open_device_state(l->model);
    ASSERT_TRUE(l->model.device && l->model.device->pool);
    EXPECT_TRUE(l->model.device->core_graph_ok) << "the pool holds every layer";
    if (plenty) {
      EXPECT_EQ(ctx.devices[0]->budget, budget0);
    } else {
      EXPECT_EQ(budget_left(), 100 * kMiB);
    }
    l->model.device.reset();
  }
}

// ---- The profile lines.

// With TORVEX_DS_PROF the device state reports its slabs and pool once, and
// every device step and chunk prints the profile line; the pool's line
// comes every 32 positions and counts the uses since the one before.
TEST(Inkling2Pool, TheDeviceStepsPrintTheProfileLines) {
  CacheFolder cache;
  fixture::ScopedEnv prof("TORVEX_DS_PROF", "");
  const auto ids = random_tokens(36, 31, tiny_vocab());
  fixture::HybridSetup setup;
  auto l = load_tiny();
  testing::internal::CaptureStderr();
  decode_from(l->model, std::vector(ids.begin(), ids.begin() + 33), 0);
  ASSERT_TRUE(inkling2_prefill(l->model, std::span(ids.data() + 33, 3)).has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(l->model.device && l->model.device->pool) << err;
  const Inkling2ExpertPool& pool = *l->model.device->pool;
  const std::uint64_t per_token = pool.runs.size() * pool.worker->k;
  EXPECT_EQ(count_of(err, "inkling2: preloaded 0/5 expert layers (0.00 GB: 0.00 on GPU 0, 0.00 on GPU 1) as "
                          "contiguous slabs; 16 experts, 2 used, core 1..3 x3, budget left "),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "inkling2: expert pool F32 layers [0, 1, 2, 3, 4]: 48 of 80 experts ("), 1u) << err;
  EXPECT_EQ(count_of(err, "PROF pos "), 34u) << "33 steps and one chunk: " << err;
  EXPECT_EQ(count_of(err, ", 1 tokens: "), 33u);
  EXPECT_EQ(count_of(err, "PROF pos 33, 3 tokens: "), 1u);
  EXPECT_EQ(count_of(err, "PROF pos 32, 1 tokens: "), 1u);
  EXPECT_EQ(count_of(err, "PROF pool at "), 2u) << err;
  for (auto [p, tokens] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {32, 32}}) {
    const std::string head = fmt::format("PROF pool at {}: ", p);
    const std::size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    unsigned long long vram = 0, cpu = 0, copied = 0;
    double ms = -1;
    ASSERT_EQ(std::sscanf(err.c_str() + at + head.size(),
                          "%llu expert uses in VRAM, %llu on the CPU, %llu copied in; CPU worker %lf ms a token", &vram,
                          &cpu, &copied, &ms),
              4)
        << err.substr(at, 160);
    EXPECT_EQ(vram + cpu, tokens * per_token) << "the uses of the tokens since the last line, at " << p;
    EXPECT_GE(ms, 0.0);
  }
}

// ---- The pool's experts of a chunk, called directly.

// Its steps are plain functions: the grouped form's decision, the block
// counts and tables, the grouped rows with their segments and staging
// slots, and the order of the staging around the products.
TEST(Inkling2PoolChunk, TheGroupedFormNeedsLongChunksOfWideExperts) {
  struct Case {
    bool gemv;
    std::uint64_t E, F;
    bool grouped;
  };
  for (const Case& c : std::vector<Case>{{false, 64, 64, true},
                                         {false, 4096, 1536, true},
                                         {true, 64, 64, false},
                                         {false, 2912, 1024, false},  // a multiple of 32, not of 64
                                         {false, 96, 64, false},
                                         {false, 64, 32, false}})
    EXPECT_EQ(inkling2_pool_prefill_grouped(c.gemv, c.E, c.F), c.grouped) << c.gemv << " " << c.E << " " << c.F;
}

TEST(Inkling2PoolChunk, AnExpertOf300PairsTakesBlocksOf128And128And44) {
  const std::vector<std::uint64_t> none, one{128}, two{129}, many{300, 1, 0, 256};
  EXPECT_EQ(inkling2_count_blocks128(none), 0u);
  EXPECT_EQ(inkling2_count_blocks128(one), 1u);
  EXPECT_EQ(inkling2_count_blocks128(two), 2u);
  EXPECT_EQ(inkling2_count_blocks128(many), 3u + 1u + 0u + 2u);
  // 150 tokens choose expert 5 and then expert 2 (pooled in slot 7, so its
  // 150 rows come first); expert 5 is missing.
  const std::uint64_t n = 300, k = 2;
  std::vector<std::int32_t> ids;
  for (std::uint64_t t = 0; t < n; ++t) {
    ids.push_back(5);
    ids.push_back(t < 150 ? 2 : 5);
  }
  std::vector<std::int32_t> slot_map(8, -1);
  slot_map[2] = 7;
  auto routes = inkling2_chunk_routes(ids, slot_map);
  ASSERT_TRUE(routes.has_value()) << routes.error().full();
  EXPECT_EQ(routes->pooled, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(routes->missing, (std::vector<std::uint64_t>{5}));
  const std::vector<float> scales{1, 1, 0.5f, 1, 1, 2.0f, 1, 1};
  const Inkling2GroupedChunk g = inkling2_group_chunk(*routes, slot_map, 10, k, scales);
  ASSERT_EQ(g.segments.size(), 2u);
  ASSERT_EQ(g.segments[1].size(), 1u);
  const Inkling2ChunkExpert x = g.segments[1][0];
  EXPECT_EQ(x.expert, 5u);
  EXPECT_EQ(x.slot, 10u) << "the first staging slot after 10 resident ones";
  EXPECT_EQ(x.first, 150u);
  EXPECT_EQ(x.rows, 450u);
  EXPECT_EQ(g.blocks, 2u + 4u);
  const DevAddr base = 1 << 20;
  const std::uint64_t stride = 4096, off = 1024;
  const std::vector<Inkling2ChunkExpert> e300{{5, 3, 40, 300}};
  const std::vector<std::uint64_t> table = inkling2_block_table(e300, base, stride, off);
  const std::uint64_t w = base + 3 * stride + off;
  EXPECT_EQ(table, (std::vector<std::uint64_t>{w, 40 | std::uint64_t{128} << 32, w, 168 | std::uint64_t{128} << 32, w,
                                               296 | std::uint64_t{44} << 32}));
  // Rows of a token's choices: the row table names the token, the choice
  // table finds the row back, and each row carries its expert's scale.
  for (std::uint64_t tj = 0; tj < n * k; ++tj) {
    const std::uint32_t row = g.choice_row[tj];
    ASSERT_LT(row, n * k);
    EXPECT_EQ(g.row_token[row], tj / k);
    EXPECT_EQ(g.scales[row], ids[tj] == 5 ? 2.0f : 0.5f);
  }
  const std::vector<std::int32_t> stray{1, 8};
  auto bad = inkling2_chunk_routes(stray, slot_map);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().full().find("routed expert 8 is outside the pool's map of 8"), std::string::npos);
}

TEST(Inkling2PoolChunk, FortyMissingExpertsTakeSegmentsOf16And16And8) {
  const std::uint64_t N = 48, v = 6, k = 1;
  std::vector<std::int32_t> slot_map(N, -1), ids;
  for (std::uint64_t e = 0; e < N; ++e) ids.push_back(static_cast<std::int32_t>(e));
  for (std::uint64_t e = 0; e < 8; ++e) slot_map[e * 6] = static_cast<std::int32_t>(e % v);
  auto routes = inkling2_chunk_routes(ids, slot_map);
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->missing.size(), 40u);
  const Inkling2GroupedChunk g = inkling2_group_chunk(*routes, slot_map, v, k, {});
  ASSERT_EQ(g.segments.size(), 4u);
  EXPECT_EQ(g.segments[0].size(), 8u);
  EXPECT_EQ(g.segments[1].size(), 16u);
  EXPECT_EQ(g.segments[2].size(), 16u);
  EXPECT_EQ(g.segments[3].size(), 8u);
  EXPECT_TRUE(g.scales.empty());
  for (std::uint64_t i = 0; i < 16; ++i) {
    EXPECT_EQ(g.segments[1][i].slot, v + i) << "chunk 0: the first half";
    EXPECT_EQ(g.segments[2][i].slot, v + 16 + i) << "chunk 1: the second half";
    if (i < 8) {
      EXPECT_EQ(g.segments[3][i].slot, v + i) << "chunk 2: chunk 0's half again";
    }
  }
  for (const Inkling2ChunkExpert& x : g.segments[0]) EXPECT_EQ(static_cast<std::int32_t>(x.slot), slot_map[x.expert]);
  using S = Inkling2StagingStep;
  EXPECT_EQ(inkling2_pool_staging_order(3),
            (std::vector<S>{{S::kRun, 0}, {S::kStage, 0}, {S::kStage, 1}, {S::kWait, 0}, {S::kRun, 1},
                            {S::kStage, 2}, {S::kWait, 1}, {S::kRun, 2}, {S::kWait, 2}, {S::kRun, 3}}))
      << "chunk 2's copies are queued after chunk 0's products";
  EXPECT_EQ(inkling2_pool_staging_order(0), (std::vector<S>{{S::kRun, 0}}));
  EXPECT_EQ(inkling2_pool_staging_order(1), (std::vector<S>{{S::kRun, 0}, {S::kStage, 0}, {S::kWait, 0}, {S::kRun, 1}}));
  EXPECT_EQ(inkling2_pool_staging_slot(v, 4, 3), v + 3);
  EXPECT_EQ(inkling2_pool_staging_slot(v, 5, 15), v + 31);
}

// 64 experts a layer, 4 used, experts of 64 x 64: a pool whose slots the
// test empties and fills, and chunks of normed rows given straight to the
// pool's chunk experts, checked against the host road's grouped batch on
// the same normed rows.
test::Inkling2Shape chunk_shape() {
  test::Inkling2Shape s = pool_shape();
  s.N = 64;
  s.used = 4;
  s.F = 64;
  return s;
}

struct ChunkRig {
  CacheFolder cache;
  fixture::HybridSetup setup;
  std::unique_ptr<Loaded> l;
  Inkling2DeviceState* st = nullptr;
  Inkling2ExpertPool* pool = nullptr;

  explicit ChunkRig(const test::Inkling2Shape& shape = chunk_shape()) : l(load_tiny(shape)) {
    EXPECT_TRUE(inkling2_decode_step(l->model, 1).has_value());
    st = l->model.device.get();
    if (st) pool = st->pool.get();
  }
  HybridGpuContext& ctx() { return *hybrid_gpu_context(); }
  fixture::HostBackend& b() { return *setup.backends[0]; }
  std::uint64_t E() const { return l->model.hparams.n_embd; }
  std::uint64_t k() const { return l->model.hparams.n_expert_used; }
  // No expert stays in a resident slot.
  void empty() {
    HybridLock lock(ctx());
    inkling2_pool_unpin_slices(*pool, ctx());
    for (auto& pl : pool->layers) {
      if (!pl) continue;
      std::fill(pl->slot_map.begin(), pl->slot_map.end(), -1);
      EXPECT_TRUE(b().upload(pl->slot_map.data(), pl->slot_map.size() * 4, pl->slot_map_dev, 0).has_value());
    }
  }
  // Experts of layer L into the first free resident slots.
  void make_resident(std::uint64_t L, const std::vector<std::uint64_t>& experts) {
    HybridLock lock(ctx());
    Inkling2PoolLayer& pl = *pool->layers[L];
    Inkling2PoolGroup& g = pool->groups[pl.group];
    for (std::uint64_t e : experts) {
      std::uint64_t i = 0;
      while (i < g.occupants.size() && g.occupants[i]) ++i;
      ASSERT_LT(i, g.occupants.size());
      ASSERT_TRUE(inkling2_pool_load_into_slot(*pool, ctx(), pl.group, i, L, e).has_value());
    }
    ASSERT_TRUE(b().upload(pl.slot_map.data(), pl.slot_map.size() * 4, pl.slot_map_dev, 0).has_value());
  }
  // n FFN input rows in the chunk workspace's ffn_in.
  void input(std::uint64_t n, std::uint32_t seed) {
    HybridLock lock(ctx());
    ASSERT_TRUE(inkling2_ensure_batch_workspace(*st, b(), l->model, n).has_value());
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> rows(n * E());
    for (float& x : rows) x = dist(rng);
    const Inkling2BatchWorkspace& ws = *st->batch;
    ASSERT_TRUE(b().upload(rows.data(), rows.size() * 4, ws.scratch, ws.layout.at[kInbFfnIn] - ws.scratch.addr)
                    .has_value());
  }
  Result<bool> run(std::uint64_t L, std::uint64_t n, bool gemv) {
    HybridLock lock(ctx());
    b().ran.clear();
    return inkling2_prefill_pool_experts(*st, b(), l->model, L, n, gemv, st->batch->layout.at[kInbFfnIn]);
  }
  std::vector<float> scratch_part(std::size_t part, std::uint64_t bytes) {
    HybridLock lock(ctx());
    const Inkling2BatchWorkspace& ws = *st->batch;
    std::vector<float> out(bytes / 4);
    EXPECT_TRUE(b().download(ws.scratch, ws.layout.at[part] - ws.scratch.addr, out.data(), bytes).has_value());
    return out;
  }
  std::vector<std::int32_t> route_ids(std::uint64_t n) {
    const std::vector<float> raw = scratch_part(kInbRouteIds, 4 * n * k());
    std::vector<std::int32_t> out(raw.size());
    std::memcpy(out.data(), raw.data(), raw.size() * 4);
    return out;
  }
  // The distinct experts of the routed ids, in expert order.
  static std::vector<std::uint64_t> distinct(const std::vector<std::int32_t>& ids) {
    std::vector<std::uint64_t> out(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // The device's output rows against the host road's experts of the same
  // normed rows; with `int8` within the rounding of int8 activations (a
  // share of the row's largest value).
  void expect_outputs_match(std::uint64_t L, std::uint64_t n, const std::string& what, bool int8 = false) {
    const std::vector<float> normed = scratch_part(kInbFfnNormed, 4 * n * E());
    std::vector<float> got(n * E());
    {
      HybridLock lock(ctx());
      ASSERT_TRUE(b().download(st->batch->host_out, 0, got.data(), got.size() * 4).has_value());
    }
    std::vector<std::vector<float>> rows(n);
    for (std::uint64_t t = 0; t < n; ++t) rows[t].assign(normed.begin() + t * E(), normed.begin() + (t + 1) * E());
    const std::vector<std::vector<float>> want = inkling2_cpu_experts_batch(l->model, L, rows);
    ASSERT_EQ(want.size(), n) << what;
    for (std::uint64_t t = 0; t < n; ++t) {
      float scale = 0;
      for (float x : want[t]) scale = std::max(scale, std::fabs(x));
      for (std::uint64_t i = 0; i < E(); ++i)
        ASSERT_NEAR(got[t * E() + i], want[t][i], int8 ? 4e-2f * scale : 1e-4f * std::max(1.0f, scale))
            << what << " token " << t << " " << i;
    }
  }
  std::uint64_t count(const std::string& op) const {
    return static_cast<std::uint64_t>(std::count(setup.backends[0]->ran.begin(), setup.backends[0]->ran.end(), op));
  }
  // The staging, the events and the products in the order they ran, runs
  // of copies counted.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    std::uint64_t copies = 0;
    for (const std::string& op : setup.backends[0]->ran) {
      if (op == "upload_side") {
        ++copies;
        continue;
      }
      if (copies) out.push_back(fmt::format("upload_side x{}", copies));
      copies = 0;
      if (op == "record_main" || op == "wait_side" || op == "record_side" || op == "wait_main" || op == "gemm_view" ||
          op == "moe_gemv" || op == "moe_combine_seq" || op == "ink_ffn_sum_batch")
        out.push_back(op);
    }
    if (copies) out.push_back(fmt::format("upload_side x{}", copies));
    return out;
  }
  // The bytes of a slot's gate_up part and of expert e's host slice.
  std::vector<std::uint8_t> slot_bytes(std::uint64_t L, std::uint64_t slot) const {
    const Inkling2PoolLayer& pl = *pool->layers[L];
    const Inkling2PoolGroup& g = pool->groups[pl.group];
    const auto& all = fixture::HostBackend::bytes(g.buffer->buffer);
    return std::vector<std::uint8_t>(all.begin() + slot * g.stride, all.begin() + slot * g.stride + pl.down_offset);
  }
  std::vector<std::uint8_t> expert_bytes(std::uint64_t L, std::uint64_t e) const {
    const Inkling2PoolLayer& pl = *pool->layers[L];
    const std::uint64_t len = row_bytes(pl.gate_up.quant, pl.gate_up.cols) * pl.gate_up_rows;
    std::vector<std::uint8_t> out(pl.gate_up.data + e * len, pl.gate_up.data + (e + 1) * len);
    out.resize(pl.down_offset, 0);
    return out;
  }
};

// A grouped chunk of 40 rows of layer 0 whose routed experts include
// exactly 40 outside the pool: the pooled segment, then chunks of 16, 16
// and 8 missing experts, chunk 2 copied into chunk 0's half only after
// chunk 0's products were queued (the reference back end runs in order, so
// an early copy would show in the sums). The slot maps, occupants and pins
// stay as they were.
TEST(Inkling2PoolChunk, FortyMissingExpertsRunInThreeStagedChunks) {
  ChunkRig rig;
  ASSERT_NE(rig.pool, nullptr);
  const std::uint64_t L = 0, n = 40, v = rig.pool->groups[rig.pool->layers[L]->group].occupants.size();
  rig.empty();
  rig.input(n, 7);
  auto all_missing = rig.run(L, n, false);
  ASSERT_TRUE(all_missing.has_value()) << all_missing.error().full();
  ASSERT_TRUE(*all_missing);
  rig.expect_outputs_match(L, n, "every expert staged");
  const std::vector<std::uint64_t> chosen = ChunkRig::distinct(rig.route_ids(n));
  ASSERT_GT(chosen.size(), 40u) << "the routing of this input spreads wide enough";
  rig.make_resident(L, std::vector<std::uint64_t>(chosen.begin(), chosen.end() - 40));
  const std::vector<std::int32_t> map_before = rig.pool->layers[L]->slot_map;
  const auto occupants_before = rig.pool->groups[0].occupants;
  const std::size_t pinned_before = rig.ctx().pinned.size();
  auto got = rig.run(L, n, false);
  ASSERT_TRUE(got.has_value()) << got.error().full();
  EXPECT_TRUE(*got);
  const std::vector<std::string> order = rig.order();
  rig.expect_outputs_match(L, n, "40 missing");
  EXPECT_EQ(order,
            (std::vector<std::string>{"gemm_view", "gemm_view",                                                 //
                                      "record_main", "wait_side", "upload_side x32", "record_side",              //
                                      "record_main", "wait_side", "upload_side x32", "record_side",              //
                                      "wait_main", "gemm_view", "gemm_view",                                     //
                                      "record_main", "wait_side", "upload_side x16", "record_side",              //
                                      "wait_main", "gemm_view", "gemm_view", "wait_main", "gemm_view", "gemm_view",  //
                                      "moe_combine_seq"}));
  const std::vector<std::uint64_t> missing(chosen.end() - 40, chosen.end());
  EXPECT_EQ(rig.slot_bytes(L, v), rig.expert_bytes(L, missing[32])) << "chunk 2's first expert in chunk 0's first slot";
  EXPECT_EQ(rig.slot_bytes(L, v + 8), rig.expert_bytes(L, missing[8])) << "chunk 0's ninth stays";
  EXPECT_EQ(rig.slot_bytes(L, v + 16), rig.expert_bytes(L, missing[16])) << "chunk 1 in the second half";
  EXPECT_EQ(rig.pool->layers[L]->slot_map, map_before);
  EXPECT_EQ(rig.pool->groups[0].occupants, occupants_before);
  EXPECT_EQ(rig.ctx().pinned.size(), pinned_before);
}

// The per-token form (GEMV mode, 16 rows, 4 choices each): 33 missing
// experts are not handled, with nothing of the experts launched (the norm
// and the routing ran, so ffn_normed is ready for the host); 32 take the
// staging slots v .. v + 31 in expert order.
TEST(Inkling2PoolChunk, ThePerTokenFormStagesAtMost32Experts) {
  ChunkRig rig;
  ASSERT_NE(rig.pool, nullptr);
  const std::uint64_t L = 0, n = 16, v = rig.pool->groups[rig.pool->layers[L]->group].occupants.size();
  rig.empty();
  rig.input(n, 11);
  auto first = rig.run(L, n, true);
  ASSERT_TRUE(first.has_value()) << first.error().full();
  const std::vector<std::int32_t> ids = rig.route_ids(n);
  const std::vector<std::uint64_t> chosen = ChunkRig::distinct(ids);
  ASSERT_GT(chosen.size(), 33u) << "the routing of this input spreads wide enough";
  EXPECT_FALSE(*first);
  rig.make_resident(L, std::vector<std::uint64_t>(chosen.begin(), chosen.end() - 33));
  auto thirty_three = rig.run(L, n, true);
  ASSERT_TRUE(thirty_three.has_value()) << thirty_three.error().full();
  EXPECT_FALSE(*thirty_three);
  EXPECT_EQ(rig.count("upload_side") + rig.count("moe_gemv") + rig.count("ink_ffn_sum_batch"), 0u);
  EXPECT_EQ(rig.count("ink_route"), 1u);
  rig.make_resident(L, {chosen[chosen.size() - 33]});
  auto thirty_two = rig.run(L, n, true);
  ASSERT_TRUE(thirty_two.has_value()) << thirty_two.error().full();
  EXPECT_TRUE(*thirty_two);
  const std::vector<std::string> order = rig.order();
  EXPECT_EQ(order, (std::vector<std::string>{"record_main", "wait_side", "upload_side x64", "record_side",
                                                   "wait_main", "moe_gemv", "moe_gemv", "ink_ffn_sum_batch"}));
  rig.expect_outputs_match(L, n, "32 missing");
  const std::vector<std::uint64_t> missing(chosen.end() - 32, chosen.end());
  const std::vector<std::int32_t> slots = rig.route_ids(n);
  const Inkling2PoolLayer& pl = *rig.pool->layers[L];
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto at = std::find(missing.begin(), missing.end(), static_cast<std::uint64_t>(ids[i]));
    const std::int32_t want = at != missing.end() ? static_cast<std::int32_t>(v + (at - missing.begin())) : pl.slot_map[ids[i]];
    EXPECT_EQ(slots[i], want) << "choice " << i << " of expert " << ids[i];
  }
  EXPECT_EQ(rig.slot_bytes(L, v + 31), rig.expert_bytes(L, missing[31]));
  for (std::int32_t s : pl.slot_map) EXPECT_LT(s, static_cast<std::int32_t>(v)) << "staging slots stay out of the map";
}

// Q8_0 experts: the per-token form norms with an int8 copy of the rows and
// activates into int8 rows that the down products read; the grouped form
// stays in f32. Both against the host road on the same normed rows.
TEST(Inkling2PoolChunk, QuantisedExpertsReadInt8RowsOnlyPerToken) {
  test::Inkling2Shape shape = chunk_shape();
  shape.matrix_type = QuantType::Q8_0;
  ChunkRig rig(shape);
  ASSERT_NE(rig.pool, nullptr);
  const std::uint64_t L = 3, n = 16;
  rig.input(n, 3);
  for (bool gemv : {true, false}) {
    SCOPED_TRACE(gemv ? "per token" : "grouped");
    auto got = rig.run(L, n, gemv);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_TRUE(*got);
    EXPECT_EQ(rig.count("rms_norm_ex"), gemv ? 1u : 0u);
    EXPECT_EQ(rig.count("situ_q"), gemv ? 1u : 0u);
    EXPECT_EQ(rig.count("gemm_view") > 0, !gemv);
    rig.expect_outputs_match(L, n, gemv ? "per token" : "grouped", gemv);
  }
}

// Grouped metadata larger than slab_meta fails with "prefill meta overflow"
// before any expert product or copy.
TEST(Inkling2PoolChunk, MetadataLargerThanItsBufferIsRefused) {
  ChunkRig rig;
  ASSERT_NE(rig.pool, nullptr);
  rig.input(20, 5);
  {
    HybridLock lock(rig.ctx());
    auto small = rig.b().alloc(20 * rig.k() * 8);  // the two row tables, no room for a block
    ASSERT_TRUE(small.has_value());
    rig.st->batch->slab_meta = std::move(*small);
  }
  auto got = rig.run(0, 20, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().full(), "prefill meta overflow");
  EXPECT_EQ(rig.count("gemm_view") + rig.count("upload_side") + rig.count("moe_combine_seq") + rig.count("upload"), 0u);
}

}  // namespace
}  // namespace torvex
