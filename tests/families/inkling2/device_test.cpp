// The inkling2 decode state in video memory, on the host reference back end
// and on lavapipe, against the host road (itself checked against the NumPy
// oracle): decode steps at every position, prompts between device steps
// (the rows moving down and up again), a new sequence after a reset, the
// prompt checkpoints and their refused restores, chunks on the device with a
// chunk that fails, the slab layers' chunk experts (per token and in
// expert blocks, on GPU 0 and on GPU 1), the shape refusals, a failing
// device operation, verify batches with the commit that takes a rejected
// tail back from their save areas, and the output head's arg-max and the
// vocabulary head's device road of the DSpark drafter.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_factory/factory.hpp"
#include "base/half.hpp"
#include "drafters/dspark_model.hpp"
#include "families/inkling2/device.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/inkling2/inkling2.hpp"
#include "families/inkling2/speculative.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device_fixture.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"
#include "support/stderr_contains.hpp"

namespace torvex {
namespace {

struct Loaded {
  fixture::TempDir dir;
  GgufFile file;
  Inkling2Model model;
};

std::unique_ptr<Loaded> load_options(const fixture::FamilyModelOptions& options) {
  auto l = std::make_unique<Loaded>();
  auto f = open_model_gguf(fixture::write_family_model(l->dir, options));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().full());
  l->file = std::move(*f);
  auto m = inkling2_load_model(l->file, 0);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().full());
  l->model = std::move(*m);
  return l;
}

std::unique_ptr<Loaded> load_tiny(const test::Inkling2Shape& shape = {}) {
  return load_options(test::inkling2_options(shape));
}

std::vector<std::uint32_t> random_tokens(std::size_t n, std::uint32_t seed, std::uint32_t vocab) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = rng() % vocab;
  return ids;
}

// One call of a script: a prompt through the prefill, or one decode step.
struct Call {
  std::size_t count = 1;
  bool prompt = false;
};
using Logits = std::vector<std::vector<float>>;

std::size_t tokens_of(const std::vector<Call>& script) {
  std::size_t n = 0;
  for (const Call& c : script) n += c.count;
  return n;
}

// Runs the script over `ids` and gives the logits of every call.
Logits run_script(Inkling2Model& m, const std::vector<std::uint32_t>& ids, const std::vector<Call>& script) {
  Logits out;
  std::size_t at = 0;
  EXPECT_GE(ids.size(), tokens_of(script));
  for (const Call& c : script) {
    std::span<const std::uint32_t> part(ids.data() + at, c.count);
    auto r = c.prompt ? inkling2_prefill(m, part) : inkling2_decode_step(m, part[0]);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    out.push_back(r ? *r : std::vector<float>());
    at += c.count;
  }
  return out;
}

Logits host_road(const std::vector<std::uint32_t>& ids, const std::vector<Call>& script,
                 const test::Inkling2Shape& shape = {}) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  auto l = load_tiny(shape);
  Logits out = run_script(l->model, ids, script);
  EXPECT_FALSE(l->model.device) << "no context, no decode state";
  return out;
}

// The device sums in its own orders (double sums on the reference, f32 on
// lavapipe): the roads agree to a small share of the row's largest logit.
void expect_logits_agree(const Logits& dev, const Logits& host, const std::string& what) {
  ASSERT_EQ(dev.size(), host.size()) << what;
  for (std::size_t t = 0; t < host.size(); ++t) {
    ASSERT_EQ(dev[t].size(), host[t].size()) << what << " call " << t;
    float scale = 0;
    for (float v : host[t]) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < host[t].size(); ++i)
      ASSERT_NEAR(dev[t][i], host[t][i], 2e-3f * std::max(1.0f, scale)) << what << " call " << t << " logit " << i;
  }
}

// Expert e of a stack of n, host only.
Mat test_slice(const Mat& stacked, std::uint64_t e, std::uint64_t n) {
  Mat m = stacked;
  m.handle.reset();
  m.rows = stacked.rows / n;
  m.len = row_bytes(stacked.quant, stacked.cols) * m.rows;
  m.data = stacked.data + e * m.len;
  return m;
}

std::vector<Call> decode_only(std::size_t n) { return std::vector<Call>(n, Call{}); }

std::uint32_t vocab_of(const Inkling2Model& m) { return static_cast<std::uint32_t>(m.hparams.n_vocab); }

std::uint32_t tiny_vocab() {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  return vocab_of(load_tiny()->model);
}

// Every position from 0 on, past the window of 4 (the sliding rings wrap)
// and over the looped core's nine runs per token.
TEST(Inkling2Device, DecodeMatchesTheHostRoadAtEveryPosition) {
  const auto ids = random_tokens(14, 3, tiny_vocab());
  const Logits host = host_road(ids, decode_only(ids.size()));
  for (const char* devices : {"0", "0,1"}) {
  SCOPED_TRACE(devices);
  fixture::HybridSetup setup(devices);
  auto l = load_tiny();
  const Logits dev = run_script(l->model, ids, decode_only(ids.size()));
  ASSERT_TRUE(l->model.device) << "the decode state was opened";
  EXPECT_TRUE(l->model.device->kv_live);
  EXPECT_EQ(l->model.device->kv_pos, 0u) << "the rows never moved";
  EXPECT_EQ(l->model.tokens.size(), ids.size());
  expect_logits_agree(dev, host, "decode");
  int attn = 0;
  for (const std::string& op : setup.backends[0]->ran) attn += op == "ink_attn" || op == "ink_attn2" ? 1 : 0;
  EXPECT_EQ(attn, static_cast<int>(ids.size() * l->model.hparams.runs())) << "one attention per layer run";
  // Two devices: no pool; every layer keeps a slab, the core's on GPU 0
  // and the others' on GPU 1, which computes their experts in its own
  // workspace.
  const Inkling2DeviceState& st = *l->model.device;
  EXPECT_EQ(st.pool != nullptr, std::string(devices) == "0");
  if (std::string(devices) == "0,1") {
    ASSERT_TRUE(st.remote);
    for (std::uint64_t j = 0; j < st.layers.size(); ++j) {
      ASSERT_TRUE(st.layers[j].slab) << j;
      EXPECT_EQ(st.layers[j].slab->device, j >= 1 && j < 3 ? 0u : 1u) << j;
    }
    int remote = 0;
    for (const std::string& op : setup.backends[1]->ran) remote += op == "moe_gemv" ? 1 : 0;
    EXPECT_EQ(remote, static_cast<int>(ids.size() * 3 * 2)) << "gate_up and down of three layers a token";
  }
  }
}

// Prompts on the host road between device steps: the rows and histories
// move down before each prompt and up again before the next step, sliding
// windows included.
TEST(Inkling2Device, PromptsBetweenDeviceStepsMoveTheRows) {
  const std::vector<Call> script = {{3, true}, {}, {}, {}, {5, true}, {}, {}, {}, {}, {1, true}, {}, {}, {}, {}, {}};
  const auto ids = random_tokens(tokens_of(script), 5, tiny_vocab());
  const Logits host = host_road(ids, script);
  fixture::HybridSetup setup;
  fixture::ScopedEnv host_chunks("TORVEX_DS_CHUNK", "0");
  auto l = load_tiny();
  const Logits dev = run_script(l->model, ids, script);
  ASSERT_TRUE(l->model.device);
  expect_logits_agree(dev, host, "prompts between steps");
}

// Prompts in device chunks (3 tokens, the last chunk shorter; and one chunk
// of 20 through the GEMM form), then decode steps on the device.
TEST(Inkling2Device, ChunkedPromptsMatchTheHostRoad) {
  struct Case {
    const char* chunk;
    std::vector<Call> script;
  };
  const std::vector<Case> cases = {
      {"3", {{7, true}, {}, {}, {}, {4, true}, {}, {}}},
      {nullptr, {{20, true}, {}, {}, {1, true}, {}}},
  };
  for (const Case& c : cases) {
    const auto ids = random_tokens(tokens_of(c.script), 41, tiny_vocab());
    const Logits host = host_road(ids, c.script);
    fixture::HybridSetup setup;
    fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", c.chunk);
    auto l = load_tiny();
    const Logits dev = run_script(l->model, ids, c.script);
    ASSERT_TRUE(l->model.device) << "the device ran every chunk";
    int prefill = 0;
    for (const std::string& op : setup.backends[0]->ran) prefill += op == "ink_attn_prefill" ? 1 : 0;
    EXPECT_GT(prefill, 0);
    expect_logits_agree(dev, host, c.chunk ? c.chunk : "one chunk");
  }
}

// The pooled layers' experts of a chunk run on the device: from the pool's
// slots, the experts it lacks copied into its staging slots for the chunk
// (a pool of 4 holds no expert: every one is staged; a pool of 16 holds
// some). One weighted sum per pooled run and group of up to 16 rows; the
// logits match the host road's after the prompt and the steps after it.
TEST(Inkling2Device, PoolPrefillRunsTheChunksExpertsOnTheDevice) {
  struct Case {
    std::uint32_t experts;
    const char* chunk;
    int sums;  // chunks' row groups x nine pooled runs
  };
  for (const Case& c : std::vector<Case>{{4, "7", 3 * 9}, {16, "7", 3 * 9}, {16, nullptr, 2 * 9}}) {
    SCOPED_TRACE(std::to_string(c.experts) + " experts, chunk " + (c.chunk ? c.chunk : "whole"));
    test::Inkling2Shape shape;
    shape.N = c.experts;
    shape.scales = c.experts == 4;
    const std::vector<Call> script = {{20, true}, {}, {}, {}};
    const std::uint32_t vocab = [&] {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      return vocab_of(load_tiny(shape)->model);
    }();
    const auto ids = random_tokens(tokens_of(script), 43, vocab);
    const Logits host = host_road(ids, script, shape);
    fixture::HybridSetup setup;
    fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", c.chunk);
    auto l = load_tiny(shape);
    const Logits prompt = run_script(l->model, ids, {script[0]});
    ASSERT_TRUE(l->model.device && l->model.device->pool);
    int sums = 0;
    for (const std::string& op : setup.backends[0]->ran) sums += op == "ink_ffn_sum_batch" ? 1 : 0;
    EXPECT_EQ(sums, c.sums);
    Logits dev = prompt;
    const Logits steps = run_script(l->model, std::vector<std::uint32_t>(ids.begin() + 20, ids.end()),
                                    std::vector<Call>(script.begin() + 1, script.end()));
    dev.insert(dev.end(), steps.begin(), steps.end());
    for (const auto& pl : l->model.device->pool->layers) {
      if (!pl) continue;
      for (std::int32_t slot : pl->slot_map)
        EXPECT_LT(slot, static_cast<std::int32_t>(l->model.device->pool->groups[pl->group].occupants.size()))
            << "the staging slots never enter the slot maps";
    }
    expect_logits_agree(dev, host, "pool prefill");
  }
}

// Long chunks of experts 64 wide take the grouped form: per pooled run and
// chunk the block products of its segments, the missing experts staged on
// the side stream, and one combine; a short chunk after them (3 rows) runs
// per token. A pool of 16 experts a layer holds some of the chosen experts,
// one of 4 (with per-expert scales) none. The logits match the host road's
// after the prompt and the steps after it.
TEST(Inkling2Device, PoolPrefillGroupedChunksMatchTheHostRoad) {
  struct Case {
    std::uint32_t experts;
    const char* chunk;
    int combines, sums;  // grouped chunks and per-token groups, x nine pooled runs
  };
  for (const Case& c : std::vector<Case>{{16, nullptr, 9, 0}, {4, nullptr, 9, 0}, {16, "17", 9, 9}}) {
    SCOPED_TRACE(std::to_string(c.experts) + " experts, chunk " + (c.chunk ? c.chunk : "whole"));
    test::Inkling2Shape shape;
    shape.N = c.experts;
    shape.F = 64;
    shape.scales = c.experts == 4;
    const std::vector<Call> script = {{20, true}, {}, {}, {}};
    const std::uint32_t vocab = [&] {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      return vocab_of(load_tiny(shape)->model);
    }();
    const auto ids = random_tokens(tokens_of(script), 47, vocab);
    const Logits host = host_road(ids, script, shape);
    fixture::HybridSetup setup;
    fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", c.chunk);
    auto l = load_tiny(shape);
    Logits dev = run_script(l->model, ids, {script[0]});
    ASSERT_TRUE(l->model.device && l->model.device->pool);
    const auto count = [&](const char* op) {
      return static_cast<int>(std::count(setup.backends[0]->ran.begin(), setup.backends[0]->ran.end(), op));
    };
    EXPECT_EQ(count("moe_combine_seq"), c.combines);
    EXPECT_EQ(count("ink_ffn_sum_batch"), c.sums);
    EXPECT_GT(count("gemm_view"), 0);
    EXPECT_GT(count("record_side"), 0) << "missing experts were staged";
    EXPECT_EQ(count("record_side"), count("wait_main")) << "the main stream waits for every staging";
    const Logits steps = run_script(l->model, std::vector<std::uint32_t>(ids.begin() + 20, ids.end()),
                                    std::vector<Call>(script.begin() + 1, script.end()));
    dev.insert(dev.end(), steps.begin(), steps.end());
    expect_logits_agree(dev, host, "grouped pool prefill");
  }
}

// A chunk that fails on the device after some of its layer runs (layer 0's
// attention, after its convolutions advanced; the first looped run; the
// logits after every run) is run again on the host from the host caches of
// the chunk's start: the histories are not advanced twice, and the host
// state equals a fresh host run's.
TEST(Inkling2Device, AFailedChunkLeavesTheHostStateOfAFreshRun) {
  struct Case {
    const char* op;
    std::uint32_t head_dim;
  };
  const std::vector<Case> cases = {{"ink_attn_prefill", 32}, {"ink_ctrl_batch", 32}, {"softcap", 32}, {nullptr, 16}};
  const std::vector<Call> script = {{2, true}, {}, {5, true}, {}, {}};
  for (const Case& c : cases) {
    const std::string what = c.op ? c.op : "head width 16";
    test::Inkling2Shape shape;
    shape.hd = c.head_dim;
    const auto ids = random_tokens(tokens_of(script), 51, tiny_vocab());
    Logits host;
    std::vector<Inkling2RunCache> host_caches;
    {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      auto l = load_tiny(shape);
      host = run_script(l->model, ids, script);
      host_caches = l->model.run_caches;
    }
    fixture::HybridSetup setup;
    fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", "3");
    auto l = load_tiny(shape);
    // The first prompt and step run on the device; the failure comes in
    // the second prompt's first chunk.
    Logits dev = run_script(l->model, ids, {script[0], script[1]});
    if (c.op) {
      ASSERT_TRUE(l->model.device) << what;
      setup.backends[0]->fail_ops.emplace(c.op, Error("injected"));
      setup.backends[0]->fail_once.insert(c.op);
    }
    std::vector<std::uint32_t> rest(ids.begin() + 3, ids.end());
    const Logits more = run_script(l->model, rest, {script[2], script[3], script[4]});
    dev.insert(dev.end(), more.begin(), more.end());
    EXPECT_FALSE(l->model.device) << what << ": the state was dropped";
    EXPECT_TRUE(l->model.device_unavailable) << what;
    expect_logits_agree(dev, host, what);
    ASSERT_EQ(l->model.run_caches.size(), host_caches.size());
    for (std::size_t r = 0; r < host_caches.size(); ++r) {
      const Inkling2RunCache& a = l->model.run_caches[r];
      const Inkling2RunCache& b = host_caches[r];
      ASSERT_EQ(a.k_conv_hist.size(), b.k_conv_hist.size()) << what << " run " << r;
      ASSERT_EQ(a.ffn_post_hist.size(), b.ffn_post_hist.size()) << what << " run " << r;
      for (std::size_t i = 0; i < b.k_conv_hist.size(); ++i)
        ASSERT_NEAR(a.k_conv_hist[i], b.k_conv_hist[i], 2e-3f) << what << " run " << r;
      for (std::size_t i = 0; i < b.ffn_post_hist.size(); ++i)
        ASSERT_NEAR(a.ffn_post_hist[i], b.ffn_post_hist[i], 2e-3f) << what << " run " << r;
      // A full run holds every position once.
      if (b.k_rows[0].size() == ids.size() * shape.hd) {
        ASSERT_EQ(a.k_rows[0].size(), b.k_rows[0].size()) << what;
      }
    }
  }
}

// The expert pool: 16 experts a layer over five layers in one slot group
// of 80 - 32 resident slots (the core layers' low experts first), so
// decode steps hit the slots and miss them; the CPU worker answers the
// misses through the mailbox. With 4 experts a layer no slot is resident
// and the worker computes every routed expert.
TEST(Inkling2Device, PoolHitsAndMissesMatchTheHostRoad) {
  for (std::uint32_t experts : {16u, 4u}) {
    test::Inkling2Shape shape;
    shape.N = experts;
    shape.scales = experts == 4;
    const std::vector<Call> script = {{3, true}, {}, {}, {}, {}, {}, {}};
    const std::uint32_t vocab = [&] {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      return vocab_of(load_tiny(shape)->model);
    }();
    const auto ids = random_tokens(tokens_of(script), 61, vocab);
    const Logits host = host_road(ids, script, shape);
    fixture::HybridSetup setup;
    auto l = load_tiny(shape);
    Logits dev = run_script(l->model, ids, {script[0]});
    ASSERT_TRUE(l->model.device);
    ASSERT_TRUE(l->model.device->pool) << experts << " experts";
    const Inkling2ExpertPool& pool = *l->model.device->pool;
    if (experts == 16) {
      // Layer 1 runs three times a token: its experts 0 .. 15 come first
      // (the decode steps may replace them afterwards).
      for (std::uint64_t e = 0; e < 16; ++e) EXPECT_GE(pool.layers[1]->slot_map[e], 0) << e;
    }
    const std::vector<std::uint32_t> rest(ids.begin() + script[0].count, ids.end());
    for (auto& row : run_script(l->model, rest, std::vector<Call>(script.begin() + 1, script.end())))
      dev.push_back(std::move(row));
    ASSERT_EQ(pool.groups.size(), 1u);
    EXPECT_EQ(pool.groups[0].occupants.size(), experts == 16 ? 48u : 0u);
    EXPECT_EQ(pool.steps, 6u) << "one posted step per decode token";
    std::uint64_t hits = 0, misses = 0;
    for (const Inkling2Run& run : pool.runs)
      for (auto [e, s] : inkling2_mailbox_routes(*pool.worker, run.slot)) (s >= 0 ? hits : misses) += 1;
    if (experts == 16) {
      EXPECT_GT(hits, 0u);
    }
    EXPECT_GT(misses, 0u);
    EXPECT_GT(pool.worker->cpu_ns->load(), 0u) << "the worker computed the misses";
    expect_logits_agree(dev, host, experts == 16 ? "pool of 16" : "pool of 4");
  }
}

// The CPU expert worker against a device played by the test: a miss is
// computed with its router weight, a skip word is passed over, a request
// written after the spin window (a stalled device) is still answered, a
// step the device never reached (a failed step) is passed over for the
// next one, and dropping the worker while it waits ends its thread.
TEST(Inkling2Device, TheWorkerAnswersTheMailbox) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  auto l = load_tiny();
  const Inkling2Model& m = l->model;
  const Inkling2Hparams& hp = m.hparams;
  const std::uint64_t k = hp.n_expert_used, E = hp.n_embd, N = hp.n_expert;
  std::vector<std::optional<Inkling2HostExperts>> experts(hp.n_layer);
  for (std::uint64_t L : {1, 2})
    experts[L] = Inkling2HostExperts{m.layers[L].gate_up_scale, m.layers[L].ffn_gate_up_exps, m.layers[L].ffn_down_exps};
  fixture::HostBackend backend;
  auto started = inkling2_start_expert_worker(backend, hp, {{0, 1}, {1, 2}}, experts,
                                              {std::chrono::microseconds(200), std::chrono::microseconds(50)});
  ASSERT_TRUE(started.has_value()) << started.error().full();
  std::unique_ptr<Inkling2ExpertWorker> w = std::move(*started);
  std::uint32_t* mb = w->mailbox_host;
  for (std::uint64_t i = 0; i < 2 * w->slot_words; ++i) ASSERT_EQ(mb[i], 0u) << "the mailbox starts zeroed";
  std::vector<float> x(E);
  for (std::uint64_t i = 0; i < E; ++i) x[i] = std::sin(0.3f * static_cast<float>(i));
  const auto request = [&](std::uint64_t d, std::uint32_t s, std::uint32_t miss_expert, float weight) {
    std::uint32_t* slot = mb + d * w->slot_words;
    for (std::uint64_t j = 0; j < k; ++j) {
      slot[32 + j] = j == 0 ? miss_expert : (miss_expert + 1) % N;
      slot[32 + k + j] = std::bit_cast<std::uint32_t>(j == 0 ? weight : 0.5f);
      slot[32 + 2 * k + j] = j == 0 ? 0xFFFFFFFFu : 3u;  // choice 0 misses, choice 1 sits in slot 3
    }
    for (std::uint64_t i = 0; i < E; ++i) slot[w->in_off + i] = std::bit_cast<std::uint32_t>(x[i]);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<std::uint32_t>(slot[0]).store(s);
  };
  const auto skip = [&](std::uint64_t d, std::uint32_t s) { std::atomic_ref<std::uint32_t>(mb[d * w->slot_words + 2]).store(s); };
  const auto answer = [&](std::uint64_t d, std::uint32_t s) {
    std::uint32_t* slot = mb + d * w->slot_words;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::atomic_ref<std::uint32_t>(slot[16]).load() != s) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20)) return std::vector<float>();
      std::this_thread::yield();
    }
    std::vector<float> y(E);
    for (std::uint64_t i = 0; i < E; ++i) y[i] = std::bit_cast<float>(slot[w->out_off + i]);
    return y;
  };
  const auto expected = [&](std::uint64_t L, std::uint32_t e, float weight) {
    const Inkling2ExpertRoute r{test_slice(m.layers[L].ffn_gate_up_exps, e, N), test_slice(m.layers[L].ffn_down_exps, e, N),
                                weight, m.layers[L].gate_up_scale[e]};
    return inkling2_cpu_experts(std::span(&r, 1), x, m);
  };
  const auto near = [&](const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << what << " " << i;
  };
  // A miss and a skip.
  std::uint32_t s = inkling2_post_step(*w);
  EXPECT_EQ(s, 1u);
  request(0, s, 2, 0.75f);
  skip(1, s);
  near(answer(0, s), expected(1, 2, 0.75f), "miss");
  // A stalled device: the request comes after the spin window.
  s = inkling2_post_step(*w);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  request(0, s, 1, 1.25f);
  request(1, s, 3, 0.5f);
  near(answer(0, s), expected(1, 1, 1.25f), "stalled, run 0");
  near(answer(1, s), expected(2, 3, 0.5f), "stalled, run 1");
  // A failed step: the device never wrote step 3; step 4 goes on from its
  // first run, each run written only after the one before was answered.
  const std::uint32_t failed = inkling2_post_step(*w);
  s = inkling2_post_step(*w);
  EXPECT_EQ(s, failed + 1);
  request(0, s, 0, 2.0f);
  near(answer(0, s), expected(1, 0, 2.0f), "after a failed step, run 0");
  request(1, s, 1, 0.25f);
  near(answer(1, s), expected(2, 1, 0.25f), "after a failed step, run 1");
  EXPECT_NE(mb[16], failed);
  // Dropping the worker while it waits for a request ends its thread.
  inkling2_post_step(*w);
  w.reset();
}

// The step order survives the wrap of the sequence numbers.
TEST(Inkling2Device, StepNumbersCompareAcrossTheWrap) {
  struct Case {
    std::uint32_t a, s;
    bool not_earlier;
  };
  for (const Case& c : std::vector<Case>{{5, 5, true}, {6, 5, true}, {4, 5, false}, {1, 0xFFFFFFFFu, true},
                                          {0xFFFFFFFFu, 1, false}, {0x80000000u, 1, true}, {0x80000001u, 1, false}})
    EXPECT_EQ(inkling2_step_not_earlier(c.a, c.s), c.not_earlier) << c.a << " vs " << c.s;
  Inkling2ExpertWorker w;
  w.step = 0xFFFFFFFFu;
  EXPECT_EQ(inkling2_post_step(w), 1u) << "0 never names a step";
}

// A back end without pool kernels (the Vulkan profile) gives no pool: the
// experts are routed on the host and computed beside the device, and the
// roads still agree.
TEST(Inkling2Device, HostRoutedExpertsMatchTheHostRoad) {
  const std::vector<Call> script = {{4, true}, {}, {}, {}, {}, {}};
  const auto ids = random_tokens(tokens_of(script), 71, tiny_vocab());
  const Logits host = host_road(ids, script);
  fixture::ScopedEnv gpu("TORVEX_DS_GPU", "1");
  fixture::ScopedEnv devices("TORVEX_DS_DEVICES", "0");
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener([](std::optional<std::string_view>, std::uint32_t) -> Result<std::unique_ptr<Backend>> {
    return std::unique_ptr<Backend>(std::make_unique<fixture::HostBackend>(fixture::RefProfile::Vulkan));
  });
  Logits dev;
  bool pooled = true, opened = false;
  {
    auto l = load_tiny();
    dev = run_script(l->model, ids, script);
    opened = l->model.device != nullptr;
    pooled = opened && l->model.device->pool != nullptr;
  }
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener(nullptr);
  EXPECT_TRUE(opened);
  EXPECT_FALSE(pooled);
  expect_logits_agree(dev, host, "host-routed");
}

// The context lock knows its owner: taking it twice on one thread stops the
// process with a message instead of waiting for ever, and a pool dropped by
// the holder of the lock says that its slots stay pinned instead of
// waiting for the lock.
TEST(Inkling2Device, TheLockKnowsItsOwner) {
  test::Inkling2Shape shape;
  shape.N = 16;
  shape.scales = false;
  fixture::HybridSetup setup;
  auto l = load_tiny(shape);
  ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
  ASSERT_TRUE(l->model.device && l->model.device->pool);
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_DEATH(
      {
        HybridLock a(*ctx);
        HybridLock b(*ctx);
      },
      fixture::stderr_contains("GPU device lock taken twice by one thread"));
  EXPECT_FALSE(hybrid_lock_held_by_me(*ctx));
  // Dropped without the lock held, the pool unpins its slots itself.
  EXPECT_FALSE(ctx->pinned.empty());
  testing::internal::CaptureStderr();
  l->model.device.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ctx->pinned.empty()) << "no pinned slice names a released slot";
  // Dropped by the holder of the lock: the warning, and no wait.
  reset_inkling2_session(l->model);
  ASSERT_TRUE(inkling2_decode_step(l->model, 2).has_value());
  ASSERT_TRUE(l->model.device && l->model.device->pool);
  testing::internal::CaptureStderr();
  {
    HybridLock held(*ctx);
    EXPECT_TRUE(hybrid_lock_held_by_me(*ctx));
    l->model.device.reset();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("inkling2: the expert pool's slots are still pinned: its Drop ran under the device lock"),
            std::string::npos)
      << err;
}

// The tiny model with its output head given: random rows, row 9 a copy of
// row 4, so that a hidden row along either ties the two.
struct TiedHead {
  fixture::FamilyModelOptions options;
  std::vector<float> w;  // V rows of E
  std::uint64_t V = 0, E = 0;
};
TiedHead tied_head(std::uint32_t unpadded_cut) {
  test::Inkling2Shape shape;
  shape.unpadded_cut = unpadded_cut;
  TiedHead t{test::inkling2_options(shape), {}, 0, shape.E};
  t.V = fixture::family_vocab_tokens(t.options).size();
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
  t.w.resize(t.V * t.E);
  for (float& x : t.w) x = dist(rng);
  std::copy_n(t.w.begin() + 4 * t.E, t.E, t.w.begin() + 9 * t.E);
  for (auto& tensor : t.options.tensors)
    if (tensor.name == "output.weight") tensor.values = t.w;
  return t;
}

// The first largest of the first n head products, in double sums; the
// runner-up that is not an exact tie must lie clear of it, so that the
// roads' roundings cannot swap them.
std::uint32_t oracle_head_argmax(const TiedHead& t, std::span<const float> h, std::uint64_t n) {
  std::vector<double> y(n);
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t i = 0; i < t.E; ++i) y[r] += static_cast<double>(t.w[r * t.E + i]) * h[i];
  const std::uint64_t best = std::max_element(y.begin(), y.end()) - y.begin();
  double second = -1e30;
  for (std::uint64_t r = 0; r < n; ++r)
    if (y[r] != y[best]) second = std::max(second, y[r]);
  EXPECT_GT(y[best] - second, 1e-3) << "the rows leave no clear winner";
  return static_cast<std::uint32_t>(best);
}

// The DSpark drafter's head arg-max on the decode state gives the host's
// token for the same rows: without any context, with a context but no
// state, with the state (read in place, the device's arg-max run for each
// row), from a holder of the context lock (also when its host road
// answers), and when any of its device operations fails (the host road
// answers). Rows along row 4 or its copy 9
// tie the two and the first wins; a zero row ties all. With an unpadded
// vocabulary the rows past it never win, not even for their own row.
TEST(Inkling2Device, HeadArgmaxMatchesTheHostRoad) {
  for (const std::uint32_t cut : {0u, 2u}) {
    SCOPED_TRACE(cut ? "unpadded vocabulary" : "whole head");
    const TiedHead t = tied_head(cut);
    const std::uint64_t n = t.V - cut;
    std::vector<std::vector<float>> rows;
    for (std::uint64_t r : {std::uint64_t{4}, std::uint64_t{9}, std::uint64_t{17}, n - 1, t.V - 1})
      rows.emplace_back(t.w.begin() + r * t.E, t.w.begin() + (r + 1) * t.E);
    rows.emplace_back(t.E, 0.0f);
    std::vector<std::uint32_t> want;
    for (const auto& h : rows) want.push_back(oracle_head_argmax(t, h, n));
    EXPECT_EQ(want[0], 4u);
    EXPECT_EQ(want[1], 4u) << "the tie goes to the first row";
    EXPECT_EQ(want.back(), 0u);
    EXPECT_LT(want[4], n);
    const auto expect_all = [&](const Inkling2Model& m, const std::string& what) {
      for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(inkling2_head_argmax(m, rows[i]), want[i]) << what << " row " << i;
    };
    {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      auto l = load_options(t.options);
      ASSERT_EQ(l->model.hparams.n_vocab, n);
      expect_all(l->model, "no context");
    }
    fixture::HybridSetup setup;
    auto l = load_options(t.options);
    fixture::HostBackend& b = *setup.backends[0];
    const auto count = [&b](const char* op) { return std::count(b.ran.begin(), b.ran.end(), std::string(op)); };
    expect_all(l->model, "no decode state");
    EXPECT_EQ(count("argmax"), 0);
    l->model.device = inkling2_open_device_state(l->model);
    ASSERT_TRUE(l->model.device);
    const Inkling2DeviceState* state = l->model.device.get();
    const auto gemv0 = count("gemv"), argmax0 = count("argmax");
    expect_all(l->model, "decode state");
    EXPECT_EQ(count("argmax") - argmax0, static_cast<std::ptrdiff_t>(rows.size())) << "one device arg-max a row";
    EXPECT_EQ(count("gemv"), gemv0) << "no host product";
    EXPECT_EQ(l->model.device.get(), state) << "the state stays in the model";
    {
      HybridGpuContext& ctx = *hybrid_gpu_context();
      HybridLock held(ctx);
      expect_all(l->model, "the caller holds the lock");
      // Its host road keeps off the matrix layer's device road, which
      // would take the lock again.
      b.fail_ops.emplace("gemvn_qx", Error("injected"));
      b.fail_once.insert("gemvn_qx");
      EXPECT_EQ(inkling2_head_argmax(l->model, rows[2]), want[2]);
      EXPECT_FALSE(b.fail_ops.contains("gemvn_qx"));
    }
    for (const char* op : {"upload", "gemvn_qx", "argmax", "download"}) {
      SCOPED_TRACE(op);
      b.fail_ops.emplace(op, Error("injected"));
      b.fail_once.insert(op);
      const auto gemv = count("gemv");
      EXPECT_EQ(inkling2_head_argmax(l->model, rows[2]), want[2]);
      EXPECT_FALSE(b.fail_ops.contains(op)) << "the device road met the failure";
      EXPECT_EQ(count("gemv") - gemv, 1) << "the host road's product";
    }
    EXPECT_EQ(l->model.device.get(), state);
  }
}

// The host caches after the prompt of 3 and the steps of ids[3 ..
// tokens - 1] on the host road.
std::vector<Inkling2RunCache> host_caches(const std::vector<std::uint32_t>& ids, std::size_t tokens,
                                          const test::Inkling2Shape& shape) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  auto l = load_tiny(shape);
  std::vector<Call> script = {{3, true}};
  script.resize(tokens - 2);
  run_script(l->model, ids, script);
  EXPECT_EQ(l->model.tokens.size(), tokens);
  return l->model.run_caches;
}

// `window`: the values of one head's window of rows.
void expect_caches_agree(const std::vector<Inkling2RunCache>& dev, const std::vector<Inkling2RunCache>& host,
                         std::size_t window, const std::string& what) {
  ASSERT_EQ(dev.size(), host.size()) << what;
  const auto close = [&](const std::vector<float>& a, const std::vector<float>& b, const std::string& part) {
    ASSERT_EQ(a.size(), b.size()) << what << " " << part;
    for (std::size_t i = 0; i < a.size(); ++i)
      ASSERT_NEAR(a[i], b[i], 2e-3f * std::max(1.0f, std::fabs(b[i]))) << what << " " << part << " value " << i;
  };
  // The device's host form of a sliding run holds its window, the host
  // road every row: the newest rows of each head are compared.
  const auto widen = [](const std::vector<std::vector<std::uint16_t>>& rows, std::size_t keep) {
    std::vector<float> out;
    for (const auto& r : rows)
      for (std::size_t i = r.size() - std::min(keep, r.size()); i < r.size(); ++i) out.push_back(f16_to_f32(r[i]));
    return out;
  };
  for (std::size_t r = 0; r < host.size(); ++r) {
    const std::string run = "run " + std::to_string(r);
    ASSERT_EQ(dev[r].k_rows.size(), host[r].k_rows.size()) << what << " " << run;
    for (std::size_t j = 0; j < host[r].k_rows.size(); ++j)
      ASSERT_GE(dev[r].k_rows[j].size(), std::min<std::size_t>(host[r].k_rows[j].size(), window))
          << what << " " << run << " the window's rows";
    const std::size_t keep = dev[r].k_rows.empty() ? 0 : dev[r].k_rows[0].size();
    close(widen(dev[r].k_rows, keep), widen(host[r].k_rows, keep), run + " K rows");
    close(widen(dev[r].v_rows, keep), widen(host[r].v_rows, keep), run + " V rows");
    close(dev[r].k_conv_hist, host[r].k_conv_hist, run + " k history");
    close(dev[r].v_conv_hist, host[r].v_conv_hist, run + " v history");
    close(dev[r].attn_post_hist, host[r].attn_post_hist, run + " attention post history");
    close(dev[r].ffn_post_hist, host[r].ffn_post_hist, run + " FFN post history");
  }
}

std::ptrdiff_t count_op(const std::vector<std::string>& ran, std::size_t from, const char* op) {
  return std::count(ran.begin() + static_cast<std::ptrdiff_t>(from), ran.end(), std::string(op));
}

// One verify case on an open context: positions 0 .. 4 (a prompt of 3 and
// two steps), a batch of n tokens at 5, `keep` of them committed, then
// either the caches compared with the host road's over the kept tokens or
// the plain steps to the end compared with the host road's logits (`want`:
// the host road's logits after each call of `script`). Over the reference
// back ends (`setup`), also what the verify and the commit ran.
struct VerifyCase {
  std::uint32_t L;
  std::uint64_t n, keep;
};
void check_verify_commit(const VerifyCase& c, const std::vector<std::uint32_t>& ids, const std::vector<Call>& script,
                         const Logits& want, const std::vector<Inkling2RunCache>& want_caches, bool steps,
                         const fixture::HybridSetup* setup) {
  test::Inkling2Shape shape;
  shape.L = c.L;
  auto l = load_tiny(shape);
  Inkling2Model& m = l->model;
  // An n-gram drafter follows the device road's sequence too.
  SpecOptions o;
  o.types = {SpecType::NgramSimple};
  m.ngram.emplace(*new_ngram_drafter(o, nullptr));
  run_script(m, ids, {script[0], {}, {}});
  ASSERT_TRUE(m.device);
  const std::vector<std::string>* ran = setup ? &setup->backends.at(0)->ran : nullptr;
  const std::span<const std::uint32_t> batch(ids.data() + 5, c.n);
  const std::size_t before_verify = ran ? ran->size() : 0;
  auto v = inkling2_verify_forward(m, batch, false);
  ASSERT_TRUE(v.has_value()) << v.error().full();
  EXPECT_TRUE(v->on_device);
  EXPECT_EQ(m.tokens.size(), 5u) << "the verify appends nothing";
  if (ran) {
    EXPECT_EQ(count_op(*ran, before_verify, "gemm") > 0, c.n > 6) << "the CUDA bound of a verify batch";
  }
  expect_logits_agree(v->result.rows, Logits(want.begin() + 3, want.begin() + 3 + c.n), "verify rows");
  const std::size_t before_commit = ran ? ran->size() : 0;
  ASSERT_TRUE(inkling2_commit_verify(m, *v, c.keep, batch).has_value());
  EXPECT_EQ(m.tokens.size(), 5 + c.keep);
  EXPECT_EQ(m.ngram->history, m.tokens);
  if (ran) {
    EXPECT_EQ(count_op(*ran, before_commit, "copy"), static_cast<std::ptrdiff_t>(ran->size() - before_commit))
        << "the commit only copies";
    EXPECT_EQ(ran->size() > before_commit, c.keep < c.n);
  }
  if (!steps) {
    ASSERT_TRUE(inkling2_device_to_host(m).has_value());
    expect_caches_agree(m.run_caches, want_caches, shape.W * shape.hd, "caches after the commit");
    return;
  }
  // Steps after the commit: ids from 5 + keep on; want[t] is the step of
  // ids[t + 2] (call 0 is the prompt of 3).
  Logits after;
  for (std::size_t t = 5 + c.keep; t < ids.size(); ++t) {
    auto r = inkling2_decode_step(m, ids[t]);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    after.push_back(*r);
  }
  expect_logits_agree(after, Logits(want.begin() + 3 + c.keep, want.end()), "after the commit");
  EXPECT_EQ(m.ngram->history, m.tokens);
}

std::vector<Call> verify_script() {
  std::vector<Call> script = {{3, true}};
  for (int i = 0; i < 11; ++i) script.push_back({});
  return script;
}

// A verify batch on the device gives the logits of every token as plain
// steps do; the commit keeps the first `keep` of them and takes the
// rejected tail back from the batch's save areas with copies alone (no
// layer runs again): the caches then equal the host road's over the kept
// tokens and the steps after it match the host road. The batch starts at
// position 5 with a window of 4; a batch of 6 meets ring rows twice (the
// older save must win), and the short convolutions keep 2 rows (L = 3) or
// 3 (L = 4), fewer or more than the kept tokens. The reference back end
// answers as CUDA: a batch of 7 takes the GEMM products, one of 6 the GEMV
// ones.
TEST(Inkling2Device, VerifyRollsRejectedDraftsBackFromTheSaves) {
  const VerifyCase cases[] = {{3, 4, 0}, {3, 4, 2}, {3, 4, 4}, {3, 6, 1}, {3, 7, 3}, {4, 4, 2}, {4, 6, 4}};
  const std::vector<Call> script = verify_script();
  const auto ids = random_tokens(tokens_of(script), 81, tiny_vocab());
  std::map<std::uint32_t, Logits> host;  // host[L][c]: logits after call c
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(fmt::format("L {} batch {} keep {}", c.L, c.n, c.keep));
    test::Inkling2Shape shape;
    shape.L = c.L;
    if (!host.contains(c.L)) host[c.L] = host_road(ids, script, shape);
    const std::vector<Inkling2RunCache> want_caches = host_caches(ids, 5 + c.keep, shape);
    for (const bool steps : {false, true}) {
      fixture::HybridSetup setup;
      check_verify_commit(c, ids, script, host[c.L], want_caches, steps, &setup);
    }
  }
}

// The plain road of a state whose graph flag is clear, with every layer's
// experts in a slab on GPU 0 (TORVEX_INK_SLABS): the looped core runs as one
// recorded graph, replayed at the other positions of its
// 64-block and recorded again past it; the logits match the host road at
// every position and the picks match the eager pool road. A core of one
// layer run three times (an odd count of core runs) in four layers (six
// runs a token) makes the replay swap the two stream parts; in five layers
// (seven runs) the key's stream address changes from token to token and
// every token records the core anew.
TEST(Inkling2Device, CoreGraphReplaysGiveTheEagerTokens) {
  struct Case {
    const char* what;
    std::uint32_t core_end;
    std::vector<std::uint32_t> swa;
  };
  for (const Case& c : std::vector<Case>{{"two core layers", 3, {1, 0, 1, 0, 1}},
                                         {"one core layer of four", 2, {1, 0, 1, 0}},
                                         {"one core layer of five", 2, {1, 0, 1, 0, 1}}}) {
    test::Inkling2Shape shape;
    shape.core_end = c.core_end;
    shape.swa = c.swa;
    const std::uint32_t vocab = [&] {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      return vocab_of(load_tiny(shape)->model);
    }();
    std::vector<Call> script = {{2, true}};
    for (int i = 0; i < 68; ++i) script.push_back({});  // positions 2 .. 69: past 64
    const auto ids = random_tokens(tokens_of(script), 91, vocab);
    const Logits host = host_road(ids, script, shape);
    Logits eager, graphed;
    int graph_calls = 0;  // core attentions run
    // The plain road (the state's graph flag cleared, so the fast step
    // stays out): the pool's core eagerly, the slabs' core as its graph.
    const auto plain = [](Inkling2Model& m) {
      m.device = inkling2_open_device_state(m);
      ASSERT_TRUE(m.device);
      m.device->core_graph_ok = false;
    };
    {
      fixture::HybridSetup setup;
      auto l = load_tiny(shape);
      plain(l->model);
      eager = run_script(l->model, ids, script);
      ASSERT_TRUE(l->model.device && l->model.device->pool) << c.what;
      EXPECT_EQ(l->model.device->core_graph_key, 0u) << c.what << ": the pool road runs the core eagerly";
    }
    {
      fixture::HybridSetup setup;
      fixture::ScopedEnv slabs("TORVEX_INK_SLABS", "1");
      auto l = load_tiny(shape);
      plain(l->model);
      graphed = run_script(l->model, ids, script);
      ASSERT_TRUE(l->model.device) << c.what;
      for (const auto& ly : l->model.device->layers) EXPECT_TRUE(ly.slab.has_value()) << c.what;
      EXPECT_NE(l->model.device->core_graph_key, 0u);
      EXPECT_TRUE(setup.backends[0]->holds_graph(l->model.device->core_graph_key)) << c.what;
      EXPECT_EQ(setup.backends[0]->graphs_kept(), 1u) << c.what << ": an old key's graph is dropped";
      for (const std::string& op : setup.backends[0]->ran) graph_calls += op == "ink_attn2" ? 1 : 0;
    }
    // Every core run of every decode token ran its attention, replays
    // included.
    EXPECT_EQ(graph_calls, 68 * static_cast<int>(3 * (c.core_end - 1))) << c.what;
    expect_logits_agree(graphed, host, std::string(c.what) + " graphed");
    expect_logits_agree(eager, host, std::string(c.what) + " eager");
    for (std::size_t t = 0; t < graphed.size(); ++t) {
      const auto pick = [](const std::vector<float>& v) {
        return std::max_element(v.begin(), v.end()) - v.begin();
      };
      EXPECT_EQ(pick(graphed[t]), pick(eager[t])) << c.what << " call " << t;
    }
  }
}

// A host reference back end that counts the graphs it records (a replay
// runs the recorded calls without calling the closure).
class RecordingBackend : public fixture::HostBackend {
 public:
  int recorded = 0;
  Result<void> graph(GraphKey key, const WorkFn& work) override {
    return HostBackend::graph(key, [&]() -> Result<void> {
      ++recorded;
      return work();
    });
  }
};

// A context of recording back ends over the devices listed.
class RecordingSetup {
 public:
  explicit RecordingSetup(const char* devices) : gpu_("TORVEX_DS_GPU", "1"), devices_("TORVEX_DS_DEVICES", devices) {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(
        [this](std::optional<std::string_view>, std::uint32_t device) -> Result<std::unique_ptr<Backend>> {
          auto b = std::make_unique<RecordingBackend>();
          if (device < free_bytes.size()) b->mem_default.free = free_bytes[device];
          backends.push_back(b.get());
          return std::unique_ptr<Backend>(std::move(b));
        });
  }
  ~RecordingSetup() {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(nullptr);
  }
  RecordingSetup(const RecordingSetup&) = delete;
  RecordingSetup& operator=(const RecordingSetup&) = delete;
  std::vector<RecordingBackend*> backends;
  std::vector<std::uint64_t> free_bytes;

 private:
  fixture::ScopedEnv gpu_, devices_;
};

std::ptrdiff_t pick(const std::vector<float>& v) { return std::max_element(v.begin(), v.end()) - v.begin(); }

// The pool fast step: every decode token as one recorded graph, against the
// host road at every position (positions 2 .. 69, past a 64-block) and
// picking the tokens of the plain road's eager runs. Five layers make nine
// runs a token: the stream's parity flips between tokens, so every token's
// key differs and records anew (the old graph dropped). Four layers make six:
// one recording per 64-block, replayed for the rest. The last token runs in
// arg-max mode, its own graph beside the logits one.
TEST(Inkling2Device, FastStepMatchesTheHostRoadAtEveryPosition) {
  struct Case {
    const char* what;
    std::uint32_t experts, core_end;
    std::vector<std::uint32_t> swa;
    bool slabs;
    int recordings;  // graphs of the logits variant recorded
  };
  for (const Case& c : std::vector<Case>{
           {"pool of 16 (hits and misses), nine runs", 16, 3, {1, 0, 1, 0, 1}, false, 67},
           {"pool of 4 (every expert a miss), six runs", 4, 2, {1, 0, 1, 0}, false, 2},
           {"slabs, nine runs", 4, 3, {1, 0, 1, 0, 1}, true, 67},
           {"slabs, six runs", 16, 2, {1, 0, 1, 0}, true, 2}}) {
    SCOPED_TRACE(c.what);
    test::Inkling2Shape shape;
    shape.N = c.experts;
    shape.scales = c.experts == 4;
    shape.core_end = c.core_end;
    shape.swa = c.swa;
    const std::uint32_t vocab = [&] {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      return vocab_of(load_tiny(shape)->model);
    }();
    std::vector<Call> script = {{2, true}};
    for (int i = 0; i < 68; ++i) script.push_back({});
    const auto ids = random_tokens(tokens_of(script), 97, vocab);
    const Logits host = host_road(ids, script, shape);
    fixture::ScopedEnv slabs("TORVEX_INK_SLABS", c.slabs ? "1" : nullptr);
    Logits eager;
    {
      RecordingSetup setup("0");
      auto l = load_tiny(shape);
      l->model.device = inkling2_open_device_state(l->model);
      ASSERT_TRUE(l->model.device);
      l->model.device->core_graph_ok = false;
      eager = run_script(l->model, ids, script);
      EXPECT_EQ(l->model.device->fast_graph_keys[0], 0u);
    }
    RecordingSetup setup("0");
    auto l = load_tiny(shape);
    const std::vector<Call> head(script.begin(), script.end() - 1);
    const Logits fast = run_script(l->model, ids, head);
    ASSERT_TRUE(l->model.device);
    Inkling2DeviceState& st = *l->model.device;
    ASSERT_TRUE(st.core_graph_ok);
    EXPECT_EQ(st.pool != nullptr, !c.slabs);
    EXPECT_EQ(st.core_graph_key, 0u) << "the plain road's core graph stays unused";
    EXPECT_EQ(setup.backends[0]->recorded, c.recordings);
    EXPECT_EQ(setup.backends[0]->graphs_kept(), 1u) << "a new key drops the old graph";
    EXPECT_TRUE(setup.backends[0]->holds_graph(st.fast_graph_keys[0]));
    int attn = 0;
    for (const std::string& op : setup.backends[0]->ran) attn += op == "ink_attn2" ? 1 : 0;
    EXPECT_EQ(attn, 67 * static_cast<int>(l->model.hparams.runs())) << "every run of every token, replays included";
    auto last = inkling2_fast_step(st, l->model, ids.back(), true);
    ASSERT_TRUE(last.has_value()) << last.error().full();
    EXPECT_TRUE(last->logits.empty());
    EXPECT_EQ(last->token, static_cast<std::uint32_t>(pick(host.back()))) << "arg-max mode";
    EXPECT_NE(st.fast_graph_keys[1], 0u);
    EXPECT_NE(st.fast_graph_keys[1], st.fast_graph_keys[0]);
    EXPECT_EQ(setup.backends[0]->graphs_kept(), 2u) << "one graph per output variant";
    if (st.pool) {
      const Inkling2ExpertPool& pool = *st.pool;
      EXPECT_EQ(pool.steps, 68u);
      EXPECT_EQ(pool.vram_uses + pool.cpu_uses, 68 * l->model.hparams.runs() * l->model.hparams.n_expert_used)
          << "every routed expert of every run counted once";
      EXPECT_GT(pool.cpu_uses, 0u);
      if (c.experts == 16) EXPECT_GT(pool.vram_uses, 0u);
      else EXPECT_EQ(pool.vram_uses, 0u);
    }
    expect_logits_agree(fast, Logits(host.begin(), host.end() - 1), "fast");
    for (std::size_t t = 0; t < fast.size(); ++t) EXPECT_EQ(pick(fast[t]), pick(eager[t])) << "call " << t;
  }
}

// Logits steps and arg-max steps in turn with nine runs a token: each
// variant meets the same stream parity at every one of its steps, so after
// its first recording in a 64-block it replays, and every replay exchanges
// the stream parts as the recorded runs did. The tokens are the host road's,
// on the graph road and on the plain road (the four bytes of the device
// arg-max in both).
TEST(Inkling2Device, AlternatingOutputsReplayWithTheParitySwap) {
  std::vector<Call> script = {{2, true}};
  for (int i = 0; i < 66; ++i) script.push_back({});  // positions 2 .. 67
  const auto ids = random_tokens(tokens_of(script), 91, tiny_vocab());
  const Logits host = host_road(ids, script);
  for (const bool graphs : {true, false}) {
    SCOPED_TRACE(graphs ? "graph road" : "plain road");
    RecordingSetup setup("0");
    auto l = load_tiny();
    l->model.device = inkling2_open_device_state(l->model);
    ASSERT_TRUE(l->model.device);
    l->model.device->core_graph_ok = graphs;
    ASSERT_TRUE(inkling2_prefill(l->model, std::span(ids.data(), 2)).has_value());
    for (std::size_t c = 1; c < script.size(); ++c) {
      const std::uint32_t t = ids[c + 1];
      if (c % 2 == 1) {
        auto r = inkling2_decode_step(l->model, t);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        expect_logits_agree({*r}, {host[c]}, "call " + std::to_string(c));
      } else {
        auto r = inkling2_step_argmax(l->model, t);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_EQ(*r, static_cast<std::uint32_t>(pick(host[c]))) << "call " << c;
      }
    }
    EXPECT_EQ(l->model.tokens.size(), ids.size());
    int downloads = 0;
    for (const std::string& op : setup.backends[0]->ran) downloads += op == "download" ? 1 : 0;
    EXPECT_GT(downloads, 0);
    if (graphs) {
      EXPECT_EQ(setup.backends[0]->recorded, 4) << "each variant once in each of the two 64-blocks";
      EXPECT_EQ(setup.backends[0]->graphs_kept(), 2u);
    } else {
      EXPECT_EQ(l->model.device->fast_graph_keys[0], 0u);
      EXPECT_EQ(l->model.device->fast_graph_keys[1], 0u);
    }
  }
}

// Two GPUs: the core's slabs on GPU 0, the other layers' on GPU 1 with its
// own workspace. The core runs as one graph between the layers around it
// (the segmented form), unless TORVEX_DS_NO_SEG_GRAPH is set or the core's
// runs are odd in number; then the plain road runs (its own core graph, the
// core's slabs being on GPU 0). A GPU 0 without room for slabs sends the
// core to GPU 1 too, and the core runs eagerly. Each against the host road
// at every position.
TEST(Inkling2Device, TwoGpuSlabsMatchTheHostRoad) {
  struct Case {
    const char* what;
    std::uint32_t core_end;
    std::vector<std::uint32_t> swa;
    bool no_seg;
    std::uint64_t gpu0_free;  // bytes GPU 0 reports free; 0: the default
    bool seg, core_on_gpu0;
  };
  for (const Case& c : std::vector<Case>{
           {"segmented", 3, {1, 0, 1, 0, 1}, false, 0, true, true},
           {"TORVEX_DS_NO_SEG_GRAPH", 3, {1, 0, 1, 0, 1}, true, 0, false, true},
           {"three core runs", 2, {1, 0, 1, 0, 1}, false, 0, false, true},
           {"GPU 0 full", 3, {1, 0, 1, 0, 1}, false, std::uint64_t{380} << 20, false, false}}) {
    SCOPED_TRACE(c.what);
    test::Inkling2Shape shape;
    shape.core_end = c.core_end;
    shape.swa = c.swa;
    const std::uint32_t vocab = [&] {
      fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
      return vocab_of(load_tiny(shape)->model);
    }();
    const std::vector<Call> script = {{3, true}, {}, {}, {}, {}, {}, {2, true}, {}, {}, {}};
    const auto ids = random_tokens(tokens_of(script), 101, vocab);
    const Logits host = host_road(ids, script, shape);
    fixture::ScopedEnv no_seg("TORVEX_DS_NO_SEG_GRAPH", c.no_seg ? "" : nullptr);
    RecordingSetup setup("0,1");
    auto l = load_tiny(shape);
    // The model's matrices are placed; the slabs come with the state.
    if (c.gpu0_free != 0) setup.backends[0]->mem_default.free = c.gpu0_free;
    const Logits dev = run_script(l->model, ids, script);
    ASSERT_TRUE(l->model.device);
    const Inkling2DeviceState& st = *l->model.device;
    ASSERT_TRUE(st.remote);
    EXPECT_FALSE(st.pool);
    EXPECT_FALSE(st.core_graph_ok);
    EXPECT_EQ(st.seg_graph_ok, c.seg);
    const Inkling2Hparams& hp = l->model.hparams;
    for (std::uint64_t j = 0; j < st.layers.size(); ++j) {
      ASSERT_TRUE(st.layers[j].slab) << j;
      const bool core = j >= hp.core_start && j < hp.core_end;
      EXPECT_EQ(st.layers[j].slab->device, core && c.core_on_gpu0 ? 0u : 1u) << j;
    }
    EXPECT_EQ(st.fast_graph_keys[0] != 0, c.seg);
    EXPECT_EQ(st.core_graph_key != 0, !c.seg && c.core_on_gpu0) << "the plain road graphs a core on GPU 0";
    int remote = 0;
    for (const std::string& op : setup.backends[1]->ran) remote += op == "moe_gemv" ? 1 : 0;
    EXPECT_GT(remote, 0);
    expect_logits_agree(dev, host, "two GPUs");
  }
}

// The grouped tables of a chunk: an expert chosen by 200 (token, choice)
// pairs takes blocks of 128 and 72 rows, the experts after it follow on;
// the four tables sit at 0, 16B, 32B and 32B + 4R.
TEST(Inkling2Device, GroupedMetaTakesBlocksOf128Rows) {
  const std::uint64_t n = 200, k = 2;
  std::vector<std::int32_t> ids(n * k);
  for (std::uint64_t t = 0; t < n; ++t) {
    // Expert 0 on choice t mod 2, one of 1 .. 3 on the other.
    ids[t * k + t % 2] = 0;
    ids[t * k + 1 - t % 2] = static_cast<std::int32_t>(1 + t % 3);
  }
  const std::vector<DevAddr> gate_up{0x1000, 0x2000, 0x3000, 0x4000}, down{0x10000, 0x20000, 0x30000, 0x40000};
  const std::vector<float> scales{0.5f, 1.5f, 1.0f, 2.0f};
  auto got = inkling2_grouped_meta(ids, k, gate_up, down, scales);
  ASSERT_TRUE(got.has_value()) << got.error().full();
  const Inkling2GroupedMeta& m = *got;
  // Expert 0: 200 rows; 1 and 2: 67 each; 3: 66.
  ASSERT_EQ(m.blocks, 5u);
  const std::uint64_t B = m.blocks, R = n * k;
  ASSERT_EQ(m.bytes.size(), 32 * B + 8 * R);
  const auto u64 = [&](std::uint64_t at) {
    std::uint64_t v;
    std::memcpy(&v, m.bytes.data() + at, 8);
    return v;
  };
  const auto u32 = [&](std::uint64_t at) {
    std::uint32_t v;
    std::memcpy(&v, m.bytes.data() + at, 4);
    return v;
  };
  struct Block {
    std::uint64_t expert, first, rows;
  };
  const std::vector<Block> blocks{{0, 0, 128}, {0, 128, 72}, {1, 200, 67}, {2, 267, 67}, {3, 334, 66}};
  for (std::uint64_t i = 0; i < B; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t span = blocks[i].first | blocks[i].rows << 32;
    EXPECT_EQ(u64(16 * i), gate_up[blocks[i].expert]);
    EXPECT_EQ(u64(16 * i + 8), span);
    EXPECT_EQ(u64(16 * (B + i)), down[blocks[i].expert]);
    EXPECT_EQ(u64(16 * (B + i) + 8), span);
  }
  ASSERT_EQ(m.scales.size(), R);
  for (std::uint64_t t = 0; t < n; ++t) {
    SCOPED_TRACE(t);
    // Expert 0's rows are the tokens in order; expert e's come after the
    // experts before it, also in token order.
    const std::uint64_t e = 1 + t % 3, other = blocks[e + 1].first + t / 3;
    EXPECT_EQ(u32(32 * B + 4 * t), t);
    EXPECT_EQ(u32(32 * B + 4 * other), t);
    EXPECT_EQ(u32(32 * B + 4 * R + 4 * (t * k + t % 2)), t);
    EXPECT_EQ(u32(32 * B + 4 * R + 4 * (t * k + 1 - t % 2)), other);
    EXPECT_EQ(m.scales[t], 0.5f);
    EXPECT_EQ(m.scales[other], scales[e]);
  }
  // Without a scale list none; an id outside the layer is refused.
  EXPECT_TRUE(inkling2_grouped_meta(ids, k, gate_up, down, {})->scales.empty());
  for (std::int32_t bad : {4, -1}) {
    std::vector<std::int32_t> wrong = ids;
    wrong[7] = bad;
    EXPECT_FALSE(inkling2_grouped_meta(wrong, k, gate_up, down, scales).has_value()) << bad;
  }
}

std::uint32_t vocab_of_shape(const test::Inkling2Shape& shape) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  return vocab_of(load_tiny(shape)->model);
}

int count_ops(const std::vector<std::string>& ran, const char* op) {
  return static_cast<int>(std::count(ran.begin(), ran.end(), std::string(op)));
}

// Prompts over slab layers with their chunk experts on the device, on one
// GPU and on two (the core's slabs on GPU 0, the others' on GPU 1), against
// the host road after the prompt and the steps after it: a chunk of up to
// 16 tokens runs them per token (its router as GEMV), a longer one with E
// and F multiples of 64 in expert blocks, and GPU 1 in blocks at any
// length; F = 32 keeps every chunk per token, in groups of 16.
TEST(Inkling2Device, SlabChunksMatchTheHostRoad) {
  struct Case {
    const char* devices;
    std::uint32_t F, prompt;
    bool grouped0, grouped1;  // GPU 0's and GPU 1's slab layers in blocks
    int sums0;                // per-token groups on GPU 0 (all runs)
    QuantType type = QuantType::F32;  // the model's matrices and expert stacks
  };
  // Nine layer runs a token, three of them on GPU 1 with two devices.
  for (const Case& c : std::vector<Case>{{"0", 64, 12, false, false, 9},
                                         {"0", 64, 40, true, false, 0},
                                         {"0", 32, 40, false, false, 27},
                                         {"0,1", 64, 5, false, true, 6},
                                         {"0,1", 64, 30, true, true, 0},
                                         {"0,1", 32, 20, false, false, 12}}) {
    SCOPED_TRACE(fmt::format("GPUs {}, F {}, {} tokens, {}", c.devices, c.F, c.prompt, quant_type_name(c.type)));
    test::Inkling2Shape shape;
    shape.F = c.F;
    shape.matrix_type = c.type;
    const std::vector<Call> script = {{c.prompt, true}, {}, {}, {}};
    const auto ids = random_tokens(tokens_of(script), 59, vocab_of_shape(shape));
    const Logits host = host_road(ids, script, shape);
    fixture::ScopedEnv slabs("TORVEX_INK_SLABS", "1");
    fixture::HybridSetup setup(c.devices);
    auto l = load_tiny(shape);
    const bool two = std::string(c.devices) == "0,1";
    Logits dev = run_script(l->model, ids, {script[0]});
    ASSERT_TRUE(l->model.device) << "the prompt ran on the device";
    const Inkling2DeviceState& st = *l->model.device;
    EXPECT_FALSE(st.pool);
    for (const Inkling2DeviceLayer& dl : st.layers) ASSERT_TRUE(dl.slab);
    ASSERT_EQ(st.remote.has_value(), two);
    const auto& ran0 = setup.backends[0]->ran;
    EXPECT_EQ(count_ops(ran0, "gemm_view"), c.grouped0 ? 2 * (two ? 6 : 9) : 0);
    EXPECT_EQ(count_ops(ran0, "ink_ffn_sum_batch"), c.sums0);
    EXPECT_EQ(count_ops(ran0, "moe_combine_seq"), c.grouped0 ? (two ? 6 : 9) : 0);
    // Int8 weights read the int8 copies of the normed rows and of the
    // activations (carried over to GPU 1 with the f32 rows).
    const bool q8 = c.type != QuantType::F32;
    EXPECT_EQ(count_ops(ran0, "situ_q"), q8 ? c.sums0 : 0);
    EXPECT_EQ(count_ops(ran0, "rms_norm_ex") > 0, q8 && c.prompt <= 16);
    if (two) {
      const auto& ran1 = setup.backends[1]->ran;
      EXPECT_EQ(count_ops(ran1, "gemm_view"), c.grouped1 ? 2 * 3 : 0);
      EXPECT_EQ(count_ops(ran1, "ink_ffn_sum_batch"), c.grouped1 ? 0 : 3 * static_cast<int>((c.prompt + 15) / 16));
      EXPECT_EQ(count_ops(ran1, "situ_q"), q8 ? 3 : 0);
      EXPECT_EQ(count_ops(ran0, "ink_attn_prefill"), 9) << "attention stays on GPU 0";
      EXPECT_EQ(count_ops(ran1, "ink_attn_prefill"), 0);
    }
    const Logits steps = run_script(l->model, std::vector<std::uint32_t>(ids.begin() + c.prompt, ids.end()),
                                    std::vector<Call>(script.begin() + 1, script.end()));
    dev.insert(dev.end(), steps.begin(), steps.end());
    expect_logits_agree(dev, host, "slab chunks");
  }
}

// One slab layer's chunk experts against the CPU experts on the same normed
// rows (layer 1, with its per-expert scales): per token in one group (the
// router as GEMV), per token in groups of 16, 16 and 8, and in expert
// blocks; Q8_0 weights read the int8 copy of the rows in a single group and
// of the activations per token, and f32 rows in blocks.
TEST(Inkling2Device, SlabExpertsMatchTheCpuExperts) {
  struct Case {
    QuantType type;
    std::uint32_t F;
    std::uint64_t n;
    bool gemv, grouped;
    float tolerance;  // share of the largest output (int8 rows round to 1 in 254 of their block)
  };
  for (const Case& c : std::vector<Case>{{QuantType::F32, 32, 12, true, false, 1e-5f},
                                         {QuantType::F32, 32, 40, false, false, 1e-5f},
                                         {QuantType::F32, 64, 40, false, true, 1e-5f},
                                         {QuantType::F32, 64, 7, true, true, 1e-5f},
                                         {QuantType::Q8_0, 32, 12, true, false, 2e-2f},
                                         {QuantType::Q8_0, 32, 40, false, false, 2e-2f},
                                         {QuantType::Q8_0, 64, 40, false, true, 1e-5f}}) {
    SCOPED_TRACE(fmt::format("{}, F {}, {} rows{}{}", quant_type_name(c.type), c.F, c.n, c.gemv ? ", GEMV" : "",
                             c.grouped ? ", grouped" : ""));
    test::Inkling2Shape shape;
    shape.F = c.F;
    shape.matrix_type = c.type;
    fixture::ScopedEnv slabs("TORVEX_INK_SLABS", "1");
    fixture::HybridSetup setup;
    auto l = load_tiny(shape);
    l->model.device = inkling2_open_device_state(l->model);
    ASSERT_TRUE(l->model.device && l->model.device->layers[1].slab);
    Inkling2DeviceState& st = *l->model.device;
    const std::uint64_t E = l->model.hparams.n_embd, L = 1, n = c.n;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> in(n * E), normed(n * E), out(n * E);
    for (float& v : in) v = u(rng);
    HybridGpuContext& ctx = *hybrid_gpu_context();
    {
      HybridLock lock(ctx);
      Backend& b = *ctx.devices[0]->backend;
      ASSERT_TRUE(inkling2_ensure_batch_workspace(st, b, l->model, n).has_value());
      Inkling2BatchWorkspace& ws = *st.batch;
      const auto& at = ws.layout.at;
      ASSERT_TRUE(b.upload(in.data(), in.size() * 4, ws.scratch, at[kInbFfnIn] - ws.scratch.addr).has_value());
      // The norm as the layer run gives it: with the int8 copy where the
      // per-token form reads one.
      const bool q8 = c.type != QuantType::F32 && !c.grouped && n <= 16;
      const auto e32 = static_cast<std::int32_t>(E);
      ASSERT_TRUE(b.rms_norm_ex(at[kInbFfnIn], e32, st.layers[L].ffn_norm.addr, at[kInbFfnNormed], e32, e32, n,
                                l->model.hparams.eps, q8 ? at[kInbFfnNormedQ8] : 0, 0)
                      .has_value());
      ASSERT_TRUE(b.download(ws.scratch, at[kInbFfnNormed] - ws.scratch.addr, normed.data(), normed.size() * 4));
      setup.backends[0]->ran.clear();
      auto r = inkling2_prefill_slab_experts(b, l->model, L, *st.layers[L].slab, ws, n, c.gemv, c.grouped);
      ASSERT_TRUE(r.has_value()) << r.error().full();
      ASSERT_TRUE(b.download(ws.host_out, 0, out.data(), out.size() * 4).has_value());
      const auto& ran = setup.backends[0]->ran;
      EXPECT_EQ(count_ops(ran, c.gemv ? "gemvn_qx" : "gemm"), 1) << "the router";
      EXPECT_EQ(count_ops(ran, "gemm_view"), c.grouped ? 2 : 0);
      EXPECT_EQ(count_ops(ran, "ink_ffn_sum_batch"), c.grouped ? 0 : static_cast<int>((n + 15) / 16));
      EXPECT_EQ(count_ops(ran, "situ_q"), !c.grouped && c.type != QuantType::F32 ? static_cast<int>((n + 15) / 16) : 0);
    }
    std::vector<std::vector<float>> rows(n);
    for (std::uint64_t t = 0; t < n; ++t) rows[t].assign(normed.begin() + t * E, normed.begin() + (t + 1) * E);
    const std::vector<std::vector<float>> want = inkling2_cpu_experts_batch(l->model, L, rows);
    ASSERT_EQ(want.size(), n);
    float scale = 0;
    for (const auto& row : want)
      for (float v : row) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0f);
    for (std::uint64_t t = 0; t < n; ++t)
      for (std::uint64_t i = 0; i < E; ++i)
        ASSERT_NEAR(out[t * E + i], want[t][i], c.tolerance * scale) << "row " << t << " value " << i;
  }
}

// Q8_0 weights and F = 32 keep GPU 1's slab layers per token: a short
// chunk's int8 copy of the normed rows goes over with the f32 rows, and the
// two-GPU prompt gives the one-GPU prompt's logits (the same products, the
// same int8 rounding).
TEST(Inkling2Device, Gpu1ReadsTheCarriedInt8Rows) {
  test::Inkling2Shape shape;
  shape.matrix_type = QuantType::Q8_0;
  const auto ids = random_tokens(5, 67, vocab_of_shape(shape));
  fixture::ScopedEnv slabs("TORVEX_INK_SLABS", "1");
  Logits one, two;
  for (const char* devices : {"0", "0,1"}) {
    fixture::HybridSetup setup(devices);
    auto l = load_tiny(shape);
    (std::string(devices) == "0" ? one : two) = run_script(l->model, ids, {{5, true}});
    ASSERT_TRUE(l->model.device);
    if (std::string(devices) == "0,1") {
      ASSERT_TRUE(l->model.device->remote);
      EXPECT_EQ(count_ops(setup.backends[1]->ran, "situ_q"), 3);
      EXPECT_EQ(count_ops(setup.backends[1]->ran, "gemm_view"), 0);
    }
  }
  ASSERT_EQ(one.size(), 1u);
  expect_logits_agree(two, one, "two GPUs against one");
}

// Grouped tables larger than slab_meta: "prefill meta overflow" after the
// routing and before any expert product; through a prompt the chunk falls
// back to the host road, which gives its logits.
TEST(Inkling2Device, GroupedMetaOverflowStopsBeforeTheExperts) {
  test::Inkling2Shape shape;
  shape.F = 64;
  const std::vector<Call> script = {{20, true}};
  const auto ids = random_tokens(20, 61, vocab_of_shape(shape));
  const Logits host = host_road(ids, script, shape);
  fixture::ScopedEnv slabs("TORVEX_INK_SLABS", "1");
  fixture::HybridSetup setup;
  auto l = load_tiny(shape);
  l->model.device = inkling2_open_device_state(l->model);
  ASSERT_TRUE(l->model.device && l->model.device->layers[1].slab);
  Inkling2DeviceState& st = *l->model.device;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_TRUE(ctx);
  {
    HybridLock lock(*ctx);
    Backend& b = *ctx->devices[0]->backend;
    ASSERT_TRUE(inkling2_ensure_batch_workspace(st, b, l->model, 20).has_value());
    auto small = b.alloc(64);
    ASSERT_TRUE(small.has_value());
    st.batch->slab_meta = std::move(*small);
    setup.backends[0]->ran.clear();
    auto r = inkling2_prefill_slab_experts(b, l->model, 1, *st.layers[1].slab, *st.batch, 20, false, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "prefill meta overflow");
    const auto& ran = setup.backends[0]->ran;
    EXPECT_EQ(count_ops(ran, "ink_route"), 1);
    for (const char* op : {"gemm_view", "situ", "moe_gemv", "moe_combine_seq", "zero"})
      EXPECT_EQ(count_ops(ran, op), 0) << op;
  }
  testing::internal::CaptureStderr();
  const Logits dev = run_script(l->model, ids, script);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("prefill meta overflow"), std::string::npos) << err;
  EXPECT_FALSE(l->model.device) << "the failed chunk gave the state up";
  expect_logits_agree(dev, host, "host road after the overflow");
}

// The chunk workspace on GPU 1: built with the state (the attention's
// buffers token-sized), grown on demand and kept when large enough; a
// one-GPU state has none. A slab on GPU 1 without the GPU-1 part, or
// without its chunk workspace, ends the layer run before anything runs
// there.
TEST(Inkling2Device, SlabsOnGpu1NeedTheirChunkWorkspace) {
  {
    fixture::HybridSetup setup("0");
    auto l = load_tiny();
    l->model.device = inkling2_open_device_state(l->model);
    ASSERT_TRUE(l->model.device);
    HybridLock lock(*hybrid_gpu_context());
    EXPECT_TRUE(inkling2_ensure_remote_batch_workspace(*l->model.device, *hybrid_gpu_context(), l->model, 9));
    EXPECT_FALSE(l->model.device->remote);
  }
  for (const bool part : {true, false}) {
    SCOPED_TRACE(part ? "no chunk workspace on GPU 1" : "no GPU-1 part");
    fixture::HybridSetup setup("0,1");
    auto l = load_tiny();
    l->model.device = inkling2_open_device_state(l->model);
    ASSERT_TRUE(l->model.device && l->model.device->remote);
    Inkling2DeviceState& st = *l->model.device;
    HybridGpuContext& ctx = *hybrid_gpu_context();
    ASSERT_TRUE(st.layers[0].slab && st.layers[0].slab->device == 1);
    {
      HybridLock lock(ctx);
      ASSERT_TRUE(st.remote->batch);
      EXPECT_EQ(st.remote->batch->capacity, inkling2_prefill_token_budget());
      EXPECT_EQ(st.remote->batch->new_k_rows.len, 256u);
      EXPECT_EQ(st.remote->batch->features.len, 256u);
      EXPECT_EQ(st.remote->batch->host_out.len, 4 * l->model.hparams.n_embd * st.remote->batch->capacity);
      const std::uint64_t more = st.remote->batch->capacity + 88;
      ASSERT_TRUE(inkling2_ensure_remote_batch_workspace(st, ctx, l->model, more).has_value());
      EXPECT_EQ(st.remote->batch->capacity, more);
      ASSERT_TRUE(inkling2_ensure_remote_batch_workspace(st, ctx, l->model, 3).has_value());
      EXPECT_EQ(st.remote->batch->capacity, more) << "a large enough workspace is kept";
      Backend& b = *ctx.devices[0]->backend;
      ASSERT_TRUE(inkling2_ensure_batch_workspace(st, b, l->model, 3).has_value());
      std::vector<float> rows(3 * l->model.hparams.n_embd, 0.25f);
      ASSERT_TRUE(b.upload(rows.data(), rows.size() * 4, st.batch->scratch,
                           st.batch->layout.at[kInbHidden] - st.batch->scratch.addr)
                      .has_value());
      if (part) st.remote->batch.reset();
      else st.remote.reset();
      setup.backends[1]->ran.clear();
    }
    std::uint64_t nb = 0;
    auto r = inkling2_device_prefill(st, l->model, 0, 0, false, 0, 3, false, nb);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().full().find(part ? "no prefill scratch on GPU 1" : "experts on GPU 1 without a scratch there"),
              std::string::npos)
        << r.error().full();
    EXPECT_TRUE(setup.backends[1]->ran.empty()) << "nothing ran on GPU 1";
  }
}

// The DSpark drafter with the decode state in video memory: the prompt's
// chunks, the plain steps and the verify batches capture the features on the
// device (the rows leaving run 5, a looped run here, and the output-normed
// rows; the runs the model lacks stay zero). A verify batch's features and
// logits equal the host road's, the drafter's context after the prompt
// equals the host road's, and greedy drafting keeps the host road's reply.
TEST(Inkling2Device, DSparkFeaturesAreCapturedOnTheDevice) {
  fixture::TempDir dir;
  const std::uint32_t vocab = tiny_vocab();
  fixture::DSparkShape ds;
  ds.n_embd = 64;
  ds.head_dim = 16;
  ds.vocab = vocab;
  ds.block_size = 5;
  ds.seed = 7;
  const std::string draft = fixture::dspark_builder(ds).write_to(dir, "draft.gguf");
  const auto ids = random_tokens(9, 41, vocab);
  const std::vector<std::uint32_t> batch = {ids[2], ids[5], ids[1], ids[7]};
  constexpr std::size_t kReply = 24;
  struct Road {
    Inkling2Verify verify;
    std::vector<float> ctx_after_prompt;
    std::vector<std::uint32_t> reply;
    bool on_device = false;
    int device_chunks = 0;
  };
  const auto drive = [&](Inkling2Model& m, Road& road) {
    m.draft_max = 4;
    auto d = inkling2_load_dspark(draft, m);
    ASSERT_TRUE(d.has_value()) << d.error().full();
    m.dspark = std::move(*d);
    std::vector<Inkling2Input> items;
    for (std::uint32_t t : ids) items.push_back({t, {}});
    auto logits = inkling2_prefill_features(m, items);
    ASSERT_TRUE(logits.has_value()) << logits.error().full();
    ASSERT_EQ(m.dspark->ctx_len, ids.size());
    road.ctx_after_prompt = m.dspark->markov_ctx;
    for (const auto& k : m.dspark->ctx_k) road.ctx_after_prompt.insert(road.ctx_after_prompt.end(), k.begin(), k.end());
    // One verify batch with features, all kept.
    auto v = inkling2_verify_forward(m, batch, true);
    ASSERT_TRUE(v.has_value()) << v.error().full();
    road.verify = *v;
    ASSERT_TRUE(inkling2_commit_verify(m, *v, batch.size(), batch).has_value());
    ASSERT_EQ(m.dspark->ctx_len, m.tokens.size());
    std::vector<std::uint32_t> out{static_cast<std::uint32_t>(pick(v->result.rows.back()))};
    while (out.size() < kReply) {
      auto step = inkling2_speculative_step_greedy(m, out.back(), 4, {});
      ASSERT_TRUE(step.has_value()) << step.error().full();
      out.insert(out.end(), step->begin(), step->end());
      ASSERT_EQ(m.dspark->ctx_len, m.tokens.size()) << "every committed position has its features";
    }
    out.resize(kReply);
    road.reply = out;
    road.on_device = m.device && m.device->kv_live && !m.device_unavailable;
    EXPECT_GT(m.spec_offered, 0u);
  };
  Road host, dev;
  {
    fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
    reset_hybrid_gpu_context();
    auto l = load_tiny();
    drive(l->model, host);
  }
  {
    fixture::HybridSetup setup;
    auto l = load_tiny();
    drive(l->model, dev);
    for (const std::string& op : setup.backends[0]->ran) dev.device_chunks += op == "ink_attn_prefill" ? 1 : 0;
  }
  EXPECT_FALSE(host.on_device);
  EXPECT_TRUE(dev.on_device) << "the drafter no longer sends the model to the host road";
  EXPECT_GT(dev.device_chunks, 0);
  EXPECT_TRUE(dev.verify.on_device);
  const std::uint64_t E = 64, n = batch.size();
  const std::vector<float>& fd = dev.verify.result.features;
  const std::vector<float>& fh = host.verify.result.features;
  ASSERT_EQ(fd.size(), 4 * n * E);
  ASSERT_EQ(fh.size(), fd.size());
  for (std::size_t slot = 0; slot < 4; ++slot) {
    float scale = 0;
    for (std::size_t i = slot * n * E; i < (slot + 1) * n * E; ++i) scale = std::max(scale, std::fabs(fh[i]));
    EXPECT_EQ(scale == 0.0f, slot == 1 || slot == 2) << "runs 23 and 41 are not in the model; slot " << slot;
    for (std::size_t i = slot * n * E; i < (slot + 1) * n * E; ++i)
      ASSERT_NEAR(fd[i], fh[i], 2e-3f * std::max(1.0f, scale)) << "slot " << slot << " value " << i;
  }
  expect_logits_agree(dev.verify.result.rows, host.verify.result.rows, "verify rows");
  ASSERT_EQ(dev.ctx_after_prompt.size(), host.ctx_after_prompt.size());
  for (std::size_t i = 0; i < host.ctx_after_prompt.size(); ++i)
    ASSERT_NEAR(dev.ctx_after_prompt[i], host.ctx_after_prompt[i], 2e-3f) << "drafter context value " << i;
  EXPECT_EQ(dev.reply, host.reply);
}

// A proposal of the DSpark drafter while the model holds its decode state
// takes the vocabulary head's device road (the target head over the draft
// rows at once, then one device arg-max a proposal) through the state's own
// workspaces, and proposes what the drafter's CPU road proposes over a
// host-only copy of the head.
TEST(Inkling2Device, DSparkDraftsOnTheDecodeState) {
  fixture::TempDir dir;
  const std::uint32_t vocab = tiny_vocab();
  fixture::DSparkShape ds;
  ds.n_embd = 64;
  ds.head_dim = 16;
  ds.rank = 32;  // a width the device products take
  ds.vocab = vocab;
  ds.block_size = 6;
  ds.seed = 5;
  const std::string draft = fixture::dspark_builder(ds).write_to(dir, "draft.gguf");
  const auto ids = random_tokens(9, 17, vocab);
  fixture::HybridSetup setup;
  auto l = load_tiny();
  Inkling2Model& m = l->model;
  m.draft_max = 5;
  auto d = inkling2_load_dspark(draft, m);
  ASSERT_TRUE(d.has_value()) << d.error().full();
  m.dspark = std::move(*d);
  std::vector<Inkling2Input> items;
  for (std::uint32_t t : ids) items.push_back({t, {}});
  ASSERT_TRUE(inkling2_prefill_features(m, items).has_value());
  ASSERT_TRUE(m.device);
  const Inkling2DeviceState* state = m.device.get();
  const std::uint32_t last = ids[4];
  Mat host_head = m.output;
  host_head.handle.reset();
  DSparkTarget cpu = inkling2_dspark_target(m);
  cpu.output = &host_head;
  cpu.ensure_batch_workspace = nullptr;
  const std::vector<std::uint32_t> oracle = dspark_draft(*m.dspark, cpu, last, m.tokens.size(), 5);
  ASSERT_EQ(oracle.size(), 5u);
  const std::vector<std::string>& ran = setup.backends[0]->ran;
  const std::size_t before = ran.size();
  const SpecProposal got = inkling2_propose_drafts(m, last, 5, {});
  EXPECT_TRUE(got.from_dspark);
  EXPECT_EQ(got.drafts, oracle);
  EXPECT_EQ(count_op(ran, before, "argmax"), 5) << "one device arg-max a proposal";
  EXPECT_EQ(m.device.get(), state) << "the state stays in the model";
  EXPECT_EQ(m.tokens.size(), ids.size()) << "drafting moves nothing";
}

// A new sequence after a reset starts from zero histories and empty rings
// on the device, as a fresh model does.
TEST(Inkling2Device, ResetStartsTheNextSequenceClean) {
  const auto a = random_tokens(7, 11, tiny_vocab());
  const auto b = random_tokens(6, 12, tiny_vocab());
  const Logits host = host_road(b, decode_only(b.size()));
  fixture::HybridSetup setup;
  auto l = load_tiny();
  run_script(l->model, a, decode_only(a.size()));
  reset_inkling2_session(l->model);
  ASSERT_TRUE(l->model.device);
  EXPECT_FALSE(l->model.device->kv_live);
  const Logits dev = run_script(l->model, b, decode_only(b.size()));
  expect_logits_agree(dev, host, "after reset");
}

// A checkpoint saved with the device copy live, then more steps, then the
// restore and the same steps again: the same logits. A checkpoint saved
// without a live copy restores with kv_pos 0 (every row goes up again); one
// whose device state was dropped is refused.
TEST(Inkling2Device, CheckpointsRoundTripAndRefuseAGoneState) {
  const auto ids = random_tokens(12, 21, tiny_vocab());
  fixture::HybridSetup setup;
  auto l = load_tiny();
  Inkling2Model& m = l->model;
  run_script(m, ids, decode_only(6));
  auto cp = save_checkpoint(m);
  ASSERT_TRUE(cp.has_value()) << cp.error().full();
  EXPECT_TRUE(cp->captured);
  const std::vector<std::uint32_t> rest(ids.begin() + 6, ids.end());
  const Logits first = run_script(m, rest, decode_only(rest.size()));
  ASSERT_TRUE(restore_checkpoint(m, *cp).has_value());
  EXPECT_EQ(m.tokens.size(), 6u);
  const Logits again = run_script(m, rest, decode_only(rest.size()));
  expect_logits_agree(again, first, "captured restore");

  // Moved down to the host: not captured; the restore uploads every row.
  ASSERT_TRUE(restore_checkpoint(m, *cp).has_value());
  ASSERT_TRUE(inkling2_device_to_host(m).has_value());
  auto host_cp = save_checkpoint(m);
  ASSERT_TRUE(host_cp.has_value());
  EXPECT_FALSE(host_cp->captured);
  run_script(m, rest, decode_only(3));
  ASSERT_TRUE(restore_checkpoint(m, *host_cp).has_value());
  EXPECT_EQ(m.device->kv_pos, 0u);
  EXPECT_FALSE(m.device->kv_live);
  const Logits third = run_script(m, rest, decode_only(rest.size()));
  expect_logits_agree(third, first, "uncaptured restore");

  // The state the capture came from is gone.
  m.device.reset();
  auto refused = restore_checkpoint(m, *cp);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().full().find("reset and prefill"), std::string::npos) << refused.error().full();
}

// The shapes the device kernels or the host road's agreement need.
TEST(Inkling2Device, ShapeRefusals) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  auto l = load_tiny();
  const std::uint64_t M = l->model.loop_blocks[0].down[0].size() / (2 * l->model.hparams.n_embd);
  EXPECT_TRUE(inkling2_device_supported(l->model, M));
  struct Case {
    const char* what;
    std::function<void(Inkling2Model&)> change;
  };
  const std::vector<Case> cases = {
      {"relative clip 0", [](Inkling2Model& m) { m.hparams.rel_clip = 0.0f; }},
      {"relative clip below 0", [](Inkling2Model& m) { m.hparams.rel_clip = -0.5f; }},
      {"output rows below the vocabulary", [](Inkling2Model& m) { m.hparams.n_vocab = m.output.rows + 1; }},
      {"five block starts", [](Inkling2Model& m) { m.hparams.attn_res_block = 1; }},
      {"loop rank 0", [](Inkling2Model&) {}},
  };
  for (const Case& c : cases) {
    Inkling2Model& m = l->model;
    const Inkling2Hparams saved = m.hparams;
    c.change(m);
    EXPECT_FALSE(inkling2_device_supported(m, std::string(c.what) == "loop rank 0" ? 0 : M)) << c.what;
    m.hparams = saved;
  }
}

// TORVEX_DS_DEVICE=0 keeps the state closed; a traced model too.
TEST(Inkling2Device, SwitchesKeepTheStateClosed) {
  fixture::HybridSetup setup;
  {
    fixture::ScopedEnv closed("TORVEX_DS_DEVICE", "0");
    auto l = load_tiny();
    ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
    EXPECT_FALSE(l->model.device);
    EXPECT_TRUE(l->model.device_unavailable);
  }
  fixture::ScopedEnv open("TORVEX_DS_DEVICE", "00");
  auto l = load_tiny();
  ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
  EXPECT_TRUE(l->model.device);
}

// A failing device operation ends the step with the layer step's context;
// the token is not appended, and the state is refused until a reset.
TEST(Inkling2Device, AFailingOperationIsTheStepsError) {
  // The graph road (the fast step's attention reads the position word) and
  // the plain road of a state that allows no graph.
  for (const bool graphs : {true, false}) {
  SCOPED_TRACE(graphs ? "fast step" : "plain road");
  fixture::HybridSetup setup;
  auto l = load_tiny();
  l->model.device = inkling2_open_device_state(l->model);
  ASSERT_TRUE(l->model.device);
  ASSERT_TRUE(l->model.device->core_graph_ok);
  l->model.device->core_graph_ok = graphs;
  ASSERT_TRUE(inkling2_decode_step(l->model, 1).has_value());
  setup.backends[0]->fail_ops.emplace(graphs ? "ink_attn2" : "ink_attn", Error("injected"));
  auto r = inkling2_decode_step(l->model, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find(graphs ? "inkling2 device fast step" : "inkling2 device step"), std::string::npos)
      << r.error().full();
  EXPECT_NE(r.error().full().find("injected"), std::string::npos) << r.error().full();
  EXPECT_EQ(l->model.tokens.size(), 1u);
  // The runs before the failure advanced their rings and histories: every
  // later use is refused until the sequence is reset.
  setup.backends[0]->fail_ops.clear();
  for (int i = 0; i < 2; ++i) {
    auto again = i == 0 ? inkling2_decode_step(l->model, 2) : inkling2_prefill(l->model, std::vector<std::uint32_t>{2, 3});
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().full().find("reset the sequence"), std::string::npos) << again.error().full();
  }
  EXPECT_EQ(l->model.tokens.size(), 1u);
  reset_inkling2_session(l->model);
  auto fresh = inkling2_decode_step(l->model, 2);
  EXPECT_TRUE(fresh.has_value()) << fresh.error().full();
  }
}

// A copy that fails while the commit takes a rejected tail back is the
// commit's error: the kept tokens are not appended, the state stays in the
// model and, partly restored, refuses the next step until a reset.
TEST(Inkling2Device, AFailedCommitIsItsErrorAndLeavesTheStateRefused) {
  const auto ids = random_tokens(9, 81, tiny_vocab());
  fixture::HybridSetup setup;
  auto l = load_tiny();
  Inkling2Model& m = l->model;
  run_script(m, ids, {{3, true}, {}, {}});
  ASSERT_TRUE(m.device);
  const std::span<const std::uint32_t> batch(ids.data() + 5, 4);
  auto v = inkling2_verify_forward(m, batch, false);
  ASSERT_TRUE(v.has_value()) << v.error().full();
  fixture::HostBackend& b = *setup.backends[0];
  b.fail_ops.emplace("copy", Error("injected"));
  b.fail_once.insert("copy");
  auto r = inkling2_commit_verify(m, *v, 1, batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("inkling2 commit_verify"), std::string::npos) << r.error().full();
  EXPECT_NE(r.error().full().find("injected"), std::string::npos) << r.error().full();
  EXPECT_EQ(m.tokens.size(), 5u);
  ASSERT_TRUE(m.device) << "no fallback: the state stays";
  auto next = inkling2_decode_step(m, ids[6]);
  ASSERT_FALSE(next.has_value());
  EXPECT_NE(next.error().full().find(kInkling2UnknownState), std::string::npos) << next.error().full();
}

// The context over lavapipe, opened through the factory as in production,
// for one scope.
struct Lavapipe {
  fixture::ScopedEnv gpu{"TORVEX_DS_GPU", "1"};
  fixture::ScopedEnv backend{"TORVEX_DS_BACKEND", "vulkan"};
  fixture::ScopedEnv cpu{"TORVEX_VK_ALLOW_CPU", "1"};
  fixture::ScopedEnv devices{"TORVEX_DS_DEVICES", nullptr};
  Lavapipe() {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(&open_backend);
  }
  ~Lavapipe() {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(nullptr);
  }
  Lavapipe(const Lavapipe&) = delete;
  Lavapipe& operator=(const Lavapipe&) = delete;
  bool open() const { return hybrid_gpu_context() != nullptr; }
};

TEST(Inkling2Device, LavapipeMatchesTheHostRoad) {
  const std::vector<Call> script = {{3, true}, {}, {}, {}, {2, true}, {}, {}, {}, {}};
  const auto ids = random_tokens(tokens_of(script), 31, tiny_vocab());
  const Logits host = host_road(ids, script);
  Lavapipe vk;
  if (!vk.open()) GTEST_SKIP() << "no Vulkan device";
  auto l = load_tiny();
  const Logits dev = run_script(l->model, ids, script);
  EXPECT_TRUE(l->model.device != nullptr) << "the decode state lives on the device";
  expect_logits_agree(dev, host, "lavapipe");
}

// A verify batch with a partly rejected tail on lavapipe (GEMV products
// there for all 6 tokens) against the host road.
TEST(Inkling2Device, LavapipeVerifyTakesBackARejectedTail) {
  const std::vector<Call> script = verify_script();
  const auto ids = random_tokens(tokens_of(script), 83, tiny_vocab());
  const VerifyCase c{3, 6, 1};
  const Logits host = host_road(ids, script);
  const std::vector<Inkling2RunCache> want_caches = host_caches(ids, 5 + c.keep, {});
  Lavapipe vk;
  if (!vk.open()) GTEST_SKIP() << "no Vulkan device";
  for (const bool steps : {false, true}) {
    SCOPED_TRACE(steps ? "steps" : "caches");
    check_verify_commit(c, ids, script, host, want_caches, steps, nullptr);
  }
}

// The DSpark drafter's vocabulary head on the decode state on lavapipe
// proposes what the drafter's CPU road proposes.
TEST(Inkling2Device, LavapipeDraftsOnTheDecodeState) {
  const std::uint32_t vocab = tiny_vocab();
  const auto ids = random_tokens(9, 17, vocab);
  fixture::TempDir dir;
  fixture::DSparkShape ds;
  ds.n_embd = 64;
  ds.head_dim = 16;
  ds.rank = 32;
  ds.vocab = vocab;
  ds.block_size = 6;
  ds.seed = 5;
  const std::string draft = fixture::dspark_builder(ds).write_to(dir, "draft.gguf");
  Lavapipe vk;
  if (!vk.open()) GTEST_SKIP() << "no Vulkan device";
  auto l = load_tiny();
  Inkling2Model& m = l->model;
  m.draft_max = 5;
  auto d = inkling2_load_dspark(draft, m);
  ASSERT_TRUE(d.has_value()) << d.error().full();
  m.dspark = std::move(*d);
  std::vector<Inkling2Input> items;
  for (std::uint32_t t : ids) items.push_back({t, {}});
  ASSERT_TRUE(inkling2_prefill_features(m, items).has_value());
  ASSERT_TRUE(m.device);
  Mat host_head = m.output;
  host_head.handle.reset();
  DSparkTarget cpu = inkling2_dspark_target(m);
  cpu.output = &host_head;
  cpu.ensure_batch_workspace = nullptr;
  const std::vector<std::uint32_t> oracle = dspark_draft(*m.dspark, cpu, ids[4], m.tokens.size(), 5);
  ASSERT_EQ(oracle.size(), 5u);
  EXPECT_EQ(inkling2_propose_drafts(m, ids[4], 5, {}).drafts, oracle);
  const auto& head = std::get<VocabLogits>(m.dspark->markov_head);
  EXPECT_TRUE(head.device && head.device->has_value()) << "the head's device copy was made";
}

}  // namespace
}  // namespace torvex
