// The GPU prefill on the host reference back end: chunked prompts give the
// logits of the CPU model's batch and of the GPU decode step, whatever the
// chunk size, and leave caches and recurrent state that the decode steps
// continue from; the driver's choice of path, its context check, the work
// between chunks and the adaptation schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "backend/forwarding_backend.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "gpu_model/gpu_sequences.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/prefill_images.hpp"
#include "gpu_model/prefill_moe.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "model/vision_forward.hpp"
#include "saved_state/prompt_cache.hpp"
#include "support/host_backend.hpp"
#include "support/random.hpp"
#include "vision/splice.hpp"

namespace torvex {
namespace {

using namespace gpu_test;
using fixture::HostBackend;
using fixture::RefProfile;


TinyModelOptions chunk_gated() {
  TinyModelOptions o = chunk_hybrid();
  o.tied_output = true;
  return o;
}

// Routed experts with a gated shared expert.
TinyModelOptions chunk_moe_shared() {
  TinyModelOptions o = chunk_moe();
  o.shared_expert = true;
  o.n_ff_shexp = 64;
  return o;
}

// Rotated files: a dense hybrid whose attention and scan outputs are n_embd
// wide and whose value heads are grouped (the scan output reaches ssm_out
// permuted), and routed experts rotated.
TinyModelOptions chunk_rotated() {
  TinyModelOptions o = chunk_hybrid();
  o.n_head = 1;
  o.n_head_kv = 1;
  o.hadamard = true;
  o.hadamard_grouped = true;
  return o;
}
TinyModelOptions chunk_moe_rotated() {
  TinyModelOptions o = chunk_moe();
  o.hadamard = true;
  return o;
}

// The block-sparse indexer on the attention layers (2 blocks kept): rows
// from position 11 on select blocks.
TinyModelOptions chunk_indexer() {
  TinyModelOptions o = indexer_options();
  o.n_ff = 128;
  return o;
}

// mHC streams around the middle layers of a hybrid stack (plain first and
// last layers), and hyper-connection streams around routed experts, with
// the per-layer-embedding block on layer 1 in the second form.
TinyModelOptions chunk_mhc() {
  TinyModelOptions o = chunk_hybrid();
  o.mhc_streams = 2;
  o.mhc_kinds = {0, 1, 4, 2};
  return o;
}
TinyModelOptions chunk_hc() {
  TinyModelOptions o = chunk_moe();
  o.hc_n = 2;
  o.hc_rank = 32;
  return o;
}
// The hyper-connection architecture itself (its recurrent layers gate with
// a sigmoid), and streams without inject weights (the blocks leave them
// unchanged).
TinyModelOptions chunk_hc_qwen4exp() {
  TinyModelOptions o = chunk_hc();
  o.arch = "qwen4exp";
  return o;
}
TinyModelOptions chunk_hc_no_inject() {
  TinyModelOptions o = chunk_hc();
  o.hc_inject = false;
  return o;
}
TinyModelOptions chunk_hc_ple() {
  TinyModelOptions o = chunk_hc();
  o.n_embd_ple = 8;
  o.ple_layers = {1};
  return o;
}

std::vector<std::uint32_t> long_prompt(std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 37 + 11) % 96);
  return ids;
}

GpuModel chunked(const Loaded& l, std::uint64_t chunk, RefProfile p = RefProfile::Cuda, std::uint64_t ctx = 256) {
  GpuLoadArgs a;
  a.ctx = ctx;
  a.chunk = chunk;
  auto g = load_gpu_model(l.model, host(p), a);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  EXPECT_TRUE(g->prefill_plan.has_value());
  g->short_prefill_threshold = 1;
  return std::move(*g);
}

struct ChunkCase {
  const char* name;
  TinyModelOptions (*options)();
  RefProfile profile;
};

// For chunk sizes 1, 7, 32 and the prompt's length: the prompt in two calls
// (the second continuing the first's caches and state), each call's last
// logits against the CPU batch and the GPU decode step, then 8 greedy steps
// against the CPU model.
TEST(GpuPrefill, ChunksMatchCpuBatchAndDecodeSteps) {
  const ChunkCase cases[] = {{"dense", chunk_dense, RefProfile::Cuda},
                             {"hybrid", chunk_hybrid, RefProfile::Cuda},
                             {"query-gated hybrid", chunk_gated, RefProfile::Vulkan},
                             {"experts", chunk_moe, RefProfile::Cuda},
                             {"experts with a shared expert", chunk_moe_shared, RefProfile::Vulkan},
                             {"rotated hybrid", chunk_rotated, RefProfile::Cuda},
                             {"rotated experts", chunk_moe_rotated, RefProfile::Vulkan},
                             {"indexer", chunk_indexer, RefProfile::Cuda},
                             {"mHC streams", chunk_mhc, RefProfile::Cuda},
                             {"mHC streams", chunk_mhc, RefProfile::Vulkan},
                             {"hyper-connections", chunk_hc, RefProfile::Cuda},
                             {"hyper-connection architecture", chunk_hc_qwen4exp, RefProfile::Vulkan},
                             {"hyper-connections without inject weights", chunk_hc_no_inject, RefProfile::Cuda},
                             {"hyper-connections with PLE", chunk_hc_ple, RefProfile::Vulkan}};
  const std::vector<std::uint32_t> prompt = long_prompt(45);
  const std::size_t split = 19;
  for (const ChunkCase& cc : cases) {
    auto l = load(cc.options());
    // The oracles: the CPU batch and the GPU decode step over the two parts.
    SequenceState cpu = alloc_layer_caches(*l->model, 256);
    const std::vector<float> cpu_first =
        forward_batch(*l->model, cpu, std::span(prompt).first(split), nullptr).value();
    const std::vector<float> cpu_second =
        forward_batch(*l->model, cpu, std::span(prompt).subspan(split), nullptr).value();
    GpuModel stepped = gpu(*l, host(cc.profile));
    std::vector<float> step_first, step_second;
    for (std::size_t i = 0; i < prompt.size(); ++i) (i < split ? step_first : step_second) = gpu_step_logits(stepped, prompt[i]).value();
    for (std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{32}, std::uint64_t{45}}) {
      const std::string where = std::string(cc.name) + ", chunk " + std::to_string(chunk);
      GpuModel g = chunked(*l, chunk, cc.profile);
      auto first = gpu_prefill(g, std::span(prompt).first(split), no_between_chunks());
      ASSERT_TRUE(first.has_value()) << where << ": " << first.error().message();
      expect_close(*first, cpu_first, where + ", first part vs CPU batch");
      expect_close(*first, step_first, where + ", first part vs decode steps");
      auto second = gpu_prefill(g, std::span(prompt).subspan(split), no_between_chunks());
      ASSERT_TRUE(second.has_value()) << where << ": " << second.error().message();
      expect_close(*second, cpu_second, where + ", second part vs CPU batch");
      expect_close(*second, step_second, where + ", second part vs decode steps");
      EXPECT_EQ(g.position, prompt.size()) << where;
      EXPECT_EQ(g.tokens, prompt) << where;
      // The decode continues from the chunks' caches and state.
      SequenceState s = alloc_layer_caches(*l->model, 256);
      std::vector<float> cpu_logits = forward_batch(*l->model, s, prompt, nullptr).value();
      std::vector<float> gpu_logits = *second;
      for (int step = 0; step < 8; ++step) {
        const std::uint32_t t = host_argmax(cpu_logits);
        ASSERT_EQ(host_argmax(gpu_logits), t) << where << ", greedy step " << step;
        cpu_logits = forward_batch(*l->model, s, std::span(&t, 1), nullptr).value();
        gpu_logits = gpu_step_logits(g, t).value();
        expect_close(gpu_logits, cpu_logits, where + ", decode step " + std::to_string(step));
      }
    }
  }
}

// The indexer selects blocks only once a chunk reaches a row with more
// complete blocks than it keeps (position + n = 4 x kept + 4): below, the
// chunk pools its keys and attends densely; from there on each attention
// layer selects, one launch per 64 rows. With 2 blocks kept the edge is at
// 12 rows, with 64 kept (an index top-k of 256) at 260. Every case gives the
// CPU batch's logits (which selects per row) and decodes on from the chunks.
TEST(GpuPrefill, IndexerSelectsFromTheThresholdInLaunchesOf64Rows) {
  struct Case {
    std::uint64_t top_k;
    std::size_t length;
    long selects;  // per attention layer
  };
  std::map<std::uint64_t, std::unique_ptr<Loaded>> models;
  for (const Case& k : {Case{8, 11, 0}, Case{8, 12, 1}, Case{8, 150, 3}, Case{256, 259, 0}, Case{256, 260, 5}}) {
    const std::string where = "top-k " + std::to_string(k.top_k) + ", " + std::to_string(k.length) + " rows";
    std::unique_ptr<Loaded>& l = models[k.top_k];
    if (!l) {
      TinyModelOptions o = chunk_indexer();
      o.idx_top_k = k.top_k;
      l = load(o);
    }
    const std::vector<std::uint32_t> prompt = long_prompt(k.length);
    auto b = host();
    HostBackend* hb = b.get();
    GpuLoadArgs a;
    a.ctx = 512;
    a.chunk = 300;
    GpuModel g = load_gpu_model(l->model, std::move(b), a).value();
    ASSERT_TRUE(g.prefill_plan.has_value()) << where;
    // Block masks of 5 words (128 blocks and the tail) for the chunk's 300
    // rows in whole launches of 64.
    ASSERT_TRUE(g.qsa.has_value());
    EXPECT_EQ(g.qsa->mask.len, 4u * 320 * 5) << where;
    EXPECT_EQ(g.prefill_plan->regions.at("iq").len, 4u * 300 * 512) << where;
    g.short_prefill_threshold = 1;
    hb->ran.clear();
    auto got = gpu_prefill(g, prompt, no_between_chunks());
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
    EXPECT_EQ(std::count(hb->ran.begin(), hb->ran.end(), "qsa_pool"), 2) << where;
    EXPECT_EQ(std::count(hb->ran.begin(), hb->ran.end(), "qsa_select"), 2 * k.selects) << where;
    SequenceState s = alloc_layer_caches(*l->model, 512);
    const std::vector<float> want = forward_batch(*l->model, s, prompt, nullptr).value();
    expect_close(*got, want, where);
    const std::uint32_t t = host_argmax(want);
    expect_close(gpu_step_logits(g, t).value(), forward_batch(*l->model, s, std::span(&t, 1), nullptr).value(),
                 where + ", decode step");
  }
}

// Hyper-connection streams over two shards (the per-layer embeddings on
// layer 1 of the first, or on layer 3 of the second, which then takes them
// with the first shard's rows): chunks of 7 hand the streams of every row
// over; the logits are the CPU batch's and the decode goes on from there.
TEST(GpuPrefill, HyperConnectionStreamsOverTwoShards) {
  const std::vector<std::uint32_t> prompt = long_prompt(20);
  for (unsigned ple_layer : {1u, 3u}) {
    TinyModelOptions o = chunk_hc_ple();
    o.ple_layers = {ple_layer};
    auto l = load(o);
    const std::string where = "per-layer embeddings on layer " + std::to_string(ple_layer);
    std::vector<std::unique_ptr<Backend>> two;
    two.push_back(host(RefProfile::Cuda));
    two.push_back(host(RefProfile::Vulkan));
    GpuBuildArgs args;
    args.ctx = 64;
    args.margins = {0, 0};
    args.split = std::vector<double>{1, 1};
    args.chunk = 7;
    auto chain = build_gpu_model(l->model, std::move(two), args);
    ASSERT_TRUE(chain.has_value()) << where << ": " << chain.error().message();
    ASSERT_TRUE(chain->next_shard) << where;
    ASSERT_TRUE(chain->prefill_plan && chain->next_shard->prefill_plan) << where;
    chain->short_prefill_threshold = 1;
    SequenceState s = alloc_layer_caches(*l->model, 64);
    std::vector<float> cpu = forward_batch(*l->model, s, prompt, nullptr).value();
    auto got = gpu_prefill(*chain, prompt, no_between_chunks());
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
    expect_close(*got, cpu, where + ", prompt");
    EXPECT_EQ(chain->next_shard->position, prompt.size()) << where;
    std::vector<float> dev = *got;
    for (int step = 0; step < 4; ++step) {
      const std::uint32_t t = host_argmax(cpu);
      ASSERT_EQ(host_argmax(dev), t) << where << ", greedy step " << step;
      cpu = forward_batch(*l->model, s, std::span(&t, 1), nullptr).value();
      dev = gpu_step_logits(*chain, t).value();
      expect_close(dev, cpu, where + ", decode step " + std::to_string(step));
    }
  }
}

// Experts without a slot are staged in batches of 16 and multiplied two
// waves later: with a cache holding all, some and none of 64 experts, the
// chunks give the CPU batch's logits, every expert product runs through tile
// lists, and the prompt's routes are counted once per assignment.
TEST(GpuPrefill, ExpertTilesWithStagedExpertsMatchCpuBatch) {
  TinyModelOptions o = chunk_moe_shared();
  o.n_expert = 64;
  o.n_expert_used = 4;
  o.n_layer = 3;  // two recurrent layers, one attention layer
  auto l = load(o);
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);  // no profile file
  const std::vector<std::uint32_t> prompt = long_prompt(45);
  SequenceState cpu = alloc_layer_caches(*l->model, 256);
  const std::vector<float> want = forward_batch(*l->model, cpu, prompt, nullptr).value();
  const std::uint64_t slot = 3 * 64 * 64 * 4;  // gate, up and down of F32 experts
  for (std::uint64_t budget : {3 * 64 * slot, 50 * slot, std::uint64_t{0}}) {
    for (RefProfile p : {RefProfile::Cuda, RefProfile::Vulkan}) {
      for (std::uint64_t chunk : {std::uint64_t{7}, std::uint64_t{45}}) {
        const std::string where = "budget " + std::to_string(budget / slot) + " slots, chunk " +
                                  std::to_string(chunk) + (p == RefProfile::Vulkan ? ", vulkan" : ", cuda");
        auto b = host(p);
        HostBackend* hb = b.get();
        b->mem_script = {MemInfo{std::uint64_t{8} << 30, std::uint64_t{16} << 30},
                         MemInfo{budget, std::uint64_t{16} << 30}};
        GpuLoadArgs a;
        a.ctx = 256;
        a.chunk = chunk;
        auto g = load_gpu_model(l->model, std::move(b), a);
        ASSERT_TRUE(g.has_value()) << where << ": " << g.error().message();
        ASSERT_TRUE(g->prefill_plan.has_value()) << where;
        g->short_prefill_threshold = 1;
        g->experts.adapt_every = 0;  // the prompt's counts are not folded in and stay to be read
        hb->ran.clear();
        auto got = gpu_prefill(*g, prompt, no_between_chunks());
        ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
        expect_close(*got, want, where);
        EXPECT_GT(std::count(hb->ran.begin(), hb->ran.end(), "gemm_view"), 0) << where;
        EXPECT_EQ(std::count(hb->ran.begin(), hb->ran.end(), "moe_gemv"), 0) << where;
        double counted = 0;
        for (float v : g->expert_cache->prefill_counts) counted += v;
        EXPECT_EQ(counted, 3.0 * 4 * prompt.size()) << where;
        // The decode step continues from the chunks' caches and state.
        SequenceState s = alloc_layer_caches(*l->model, 256);
        std::vector<float> cpu_logits = forward_batch(*l->model, s, prompt, nullptr).value();
        const std::uint32_t t = host_argmax(cpu_logits);
        expect_close(gpu_step_logits(*g, t).value(), forward_batch(*l->model, s, std::span(&t, 1), nullptr).value(),
                     where + ", decode step");
      }
    }
  }
  unsetenv("TORVEX_FIXED_EXPERTS");
}

// The page-in hints of a chunk's expert layer: each streamed expert's gate,
// up and down slices in the model file (expert e at e slices into its
// stacked tensor), then the hottest cold experts of the next layer; the
// last layer has no next one. A chunk with a page-in thread gives the same
// logits.
TEST(GpuPrefill, PageInRangesOfStreamedAndNextLayerExperts) {
  TinyModelOptions o = chunk_moe();
  o.n_expert = 64;
  o.n_expert_used = 4;
  o.n_layer = 3;
  auto l = load(o);
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);
  auto b = host();
  b->mem_script = {MemInfo{std::uint64_t{8} << 30, std::uint64_t{16} << 30}, MemInfo{0, std::uint64_t{16} << 30}};
  GpuLoadArgs a;
  a.ctx = 256;
  a.chunk = 16;
  GpuModel g = load_gpu_model(l->model, std::move(b), a).value();
  ASSERT_TRUE(g.expert_cache.has_value());
  const ExpertCache& cache = *g.expert_cache;
  const std::vector<std::uint64_t> streamed = {1, 5};
  for (std::uint64_t layer : {std::uint64_t{0}, std::uint64_t{2}}) {
    const std::vector<ByteRange> ranges = moe_page_in_ranges(g, *cache.layers[layer], layer, streamed).value();
    const bool last = layer == 2;
    ASSERT_EQ(ranges.size(), last ? 6u : 6u + 3 * 16) << layer;
    const FfnTensors& f = l->model->layer[layer].ffn;
    const TensorView* parts[] = {&f.gate_exps, &f.up_exps, &f.down_exps};
    for (std::size_t i = 0; i < 6; ++i) {
      const TensorView& t = *parts[i % 3];
      const std::uint64_t slice = t.len / o.n_expert;
      EXPECT_EQ(ranges[i].addr, t.data + streamed[i / 3] * slice) << layer << " range " << i;
      EXPECT_EQ(ranges[i].len, slice) << layer << " range " << i;
    }
    if (last) continue;
    // Every expert of layer 1 is cold: 16 of them, gate slices first, each
    // inside layer 1's gate tensor.
    const TensorView& next_gate = l->model->layer[1].ffn.gate_exps;
    for (std::size_t i = 6; i < 6 + 16; ++i)
      EXPECT_TRUE(ranges[i].addr >= next_gate.data && ranges[i].addr + ranges[i].len <= next_gate.data + next_gate.len)
          << i;
  }
  const std::vector<std::uint32_t> prompt = long_prompt(40);
  g.short_prefill_threshold = 1;
  SequenceState cpu = alloc_layer_caches(*l->model, 256);
  expect_close(gpu_prefill(g, prompt, no_between_chunks()).value(), forward_batch(*l->model, cpu, prompt, nullptr).value(),
               "chunks with page-in hints");
  unsetenv("TORVEX_FIXED_EXPERTS");
}

TEST(GpuPrefill, NanTraceSwitchAndProbeText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t position;
    bool on;
  };
  for (const Case& k : {Case{std::nullopt, 9, false}, Case{"1", 0, false}, Case{"1", 7, true}, Case{"+3", 2, false},
                        Case{"+3", 3, true}, Case{"0", 0, true}, Case{"yes", 0, true}, Case{"", 0, true},
                        Case{"-1", 0, true}, Case{"99999999999999999999999", 5, true}})
    EXPECT_EQ(nan_trace_on(k.text, k.position), k.on) << (k.text ? *k.text : "unset") << " at " << k.position;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(probe_text("q", std::vector<float>{1.5f, -2.25f, 0.5f, 0.0f}, 2), " q 2.25");
  EXPECT_EQ(probe_text("| ffn", std::vector<float>{}, 4), " | ffn 0.00");
  // NaN first in row 3 of rows of 2: named once, after the finite maximum.
  EXPECT_EQ(probe_text("k", std::vector<float>{1, 2, 3, 4, 5, 6, nan, -7, inf, 1}, 2), " k 7.00 (non-finite row 3)");
}

// With the trace on, every layer of a traced chunk prints one line with its
// probes; the logits stay those of an untraced run; "1" leaves out the
// chunk at position 0.
TEST(GpuPrefill, NanTraceLinesPerLayer) {
  auto l = load(chunk_moe_shared());
  set_run_switch("TORVEX_FIXED_EXPERTS", "1");
  const std::vector<std::uint32_t> prompt = long_prompt(20);
  GpuModel plain = chunked(*l, 7);
  const std::vector<float> want = gpu_prefill(plain, prompt, no_between_chunks()).value();
  auto lines_of = [](const std::string& err) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = err.find("nan-trace pos ", at)) != std::string::npos) {
      const std::size_t end = err.find('\n', at);
      out.push_back(err.substr(at, end - at));
      at = end;
    }
    return out;
  };
  for (const char* value : {"0", "1"}) {
    set_run_switch("TORVEX_NAN_TRACE", value);
    GpuModel g = chunked(*l, 7);
    testing::internal::CaptureStderr();
    auto got = gpu_prefill(g, prompt, no_between_chunks());
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    set_run_switch("TORVEX_NAN_TRACE", std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expect_close(*got, want, std::string("trace ") + value);
    const std::size_t chunks = std::string_view(value) == "0" ? 3 : 2;
    ASSERT_EQ(lines.size(), chunks * 4) << value;
    const std::uint64_t first = std::string_view(value) == "0" ? 0 : 7;
    EXPECT_EQ(lines[0].rfind(fmt::format("nan-trace pos {} layer 0: qkv ", first), 0), 0u) << lines[0];
    for (const char* name : {" conv ", " beta ", " alpha ", " deltanet ", " state ", " z ", " | mixer ", " router ",
                             " weights ", " experts_gate_up ", " experts_down ", " shared_gate_up ", " shared_down ",
                             " shared_gate ", " | ffn "})
      EXPECT_NE(lines[0].find(name), std::string::npos) << name << " in " << lines[0];
    // Layer 1 attends.
    for (const char* name : {" q ", " k ", " v ", " attn "})
      EXPECT_NE(lines[1].find(name), std::string::npos) << name << " in " << lines[1];
    EXPECT_EQ(lines[1].find("non-finite"), std::string::npos) << lines[1];
  }
  set_run_switch("TORVEX_FIXED_EXPERTS", std::nullopt);
}

// A prompt with an image on the GPU model: every token at its four-component
// position (rotary sections at their own components, the last one past the
// three given sections), image rows in place of the image-pad embeddings;
// the logits of the CPU model's vision splice, then decode steps from the
// prompt's next position. Mismatched rows are refused as on the CPU.
TEST(GpuPrefill, ImagesGiveTheCpuVisionSplice) {
  TinyModelOptions hybrid = chunk_hybrid();
  hybrid.mrope_sections = {8, 6, 6, 4};  // 32 pairs: pairs 20..31 take the last component
  TinyModelOptions streams = hc_options(true);
  streams.mrope_sections = {8, 6, 6, 4};
  struct Case {
    const char* name;
    TinyModelOptions options;
    RefProfile profile;
  };
  for (const Case& k : {Case{"hybrid", hybrid, RefProfile::Cuda}, Case{"hybrid", hybrid, RefProfile::Vulkan},
                        Case{"hyper-connections with PLE", streams, RefProfile::Cuda}}) {
    const std::string where = std::string(k.name) + (k.profile == RefProfile::Vulkan ? ", vulkan" : ", cuda");
    auto l = load(k.options);
    ASSERT_TRUE(l->model->config.mrope_sections.has_value());
    const std::vector<std::uint32_t> ids = {1, 17, 90, 91, 92, 42, 5, 88};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> grids = {{3, 2}};
    const VisionPrompt prompt = expand_vision_prompt(ids, 90, 92, grids, 91).value();
    ASSERT_EQ(prompt.spans.size(), 1u);
    std::vector<std::vector<std::vector<float>>> images(1);
    for (std::uint32_t r = 0; r < 6; ++r) images[0].push_back(fixture::random_floats(l->model->config.n_embd, 40 + r));
    SequenceState cpu = alloc_layer_caches(*l->model, 256);
    std::vector<float> want = forward_vision_prompt_cpu(*l->model, cpu, prompt, images).value();
    std::unique_ptr<GpuEngine> e = gpu_engine(gpu(*l, host(k.profile)));
    auto got = e->prefill_with_images(prompt, images, 0);
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
    EXPECT_EQ(got->second, 0u);
    expect_close(got->first, want, where + ", prompt");
    std::vector<float> dev = got->first;
    for (int step = 0; step < 4; ++step) {
      const std::uint32_t t = host_argmax(want);
      ASSERT_EQ(host_argmax(dev), t) << where << ", greedy step " << step;
      want = forward_step(*l->model, cpu, embed_token(*l->model, t).value(), cpu.next_pos, t).value().logits;
      dev = e->step_logits(t).value();
      expect_close(dev, want, where + ", decode step " + std::to_string(step));
    }
    // A second prompt starts afresh; rows of the wrong width are refused.
    std::vector<std::vector<std::vector<float>>> narrow = {{std::vector<float>(10)}};
    auto bad = e->prefill_with_images(prompt, narrow, 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "image 1 has 1 rows for a 3x2 grid");
  }
}

// Image rows of a model with chunk buffers go through the chunk pass in
// batches (rows of one grid row share their time and row components, the
// column steps): the CPU vision splice's logits for chunk sizes that cut the
// grids in several places, and the decode steps go on at the prompt's next
// position. Text runs read stepwise here, so every chunk pass is an image
// batch.
TEST(GpuPrefill, ImageBatchesGiveTheCpuVisionSplice) {
  struct Case {
    const char* name;
    TinyModelOptions (*options)();
    RefProfile profile;
  };
  const std::vector<std::uint32_t> ids = {1, 17, 90, 91, 92, 42, 5, 90, 91, 92, 88, 3};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> grids = {{4, 3}, {2, 5}};
  for (const Case& k : {Case{"dense", chunk_dense, RefProfile::Cuda}, Case{"hybrid", chunk_hybrid, RefProfile::Vulkan},
                        Case{"experts", chunk_moe_shared, RefProfile::Cuda}}) {
    TinyModelOptions o = k.options();
    o.mrope_sections = {8, 6, 6, 4};
    auto l = load(o);
    set_run_switch("TORVEX_FIXED_EXPERTS", "1");
    const VisionPrompt prompt = expand_vision_prompt(ids, 90, 92, grids, 91).value();
    ASSERT_EQ(prompt.spans.size(), 2u);
    std::vector<std::vector<std::vector<float>>> images(2);
    for (std::uint32_t r = 0; r < 12; ++r) images[0].push_back(fixture::random_floats(o.n_embd, 60 + r));
    for (std::uint32_t r = 0; r < 10; ++r) images[1].push_back(fixture::random_floats(o.n_embd, 80 + r));
    SequenceState cpu = alloc_layer_caches(*l->model, 256);
    const std::vector<float> want = forward_vision_prompt_cpu(*l->model, cpu, prompt, images).value();
    for (std::uint64_t chunk : {std::uint64_t{3}, std::uint64_t{32}}) {
      const std::string where = std::string(k.name) + ", chunk " + std::to_string(chunk);
      GpuModel g = chunked(*l, chunk, k.profile);
      g.short_prefill_threshold = 1000;
      HostBackend& dev = static_cast<HostBackend&>(*g.backend);
      dev.ran.clear();
      auto got = gpu_prefill_with_images(g, prompt, images, 0, no_between_chunks());
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
      EXPECT_GT(std::count(dev.ran.begin(), dev.ran.end(), "attn_prefill_ex"), 0) << where;
      expect_close(got->first, want, where + ", prompt");
      EXPECT_EQ(g.position, prompt.tokens.size()) << where;
      std::vector<float> dev_logits = got->first, cpu_logits = want;
      SequenceState s = cpu;
      for (int step = 0; step < 4; ++step) {
        const std::uint32_t t = host_argmax(cpu_logits);
        ASSERT_EQ(host_argmax(dev_logits), t) << where << ", greedy step " << step;
        cpu_logits = forward_step(*l->model, s, embed_token(*l->model, t).value(), s.next_pos, t).value().logits;
        dev_logits = gpu_step_logits(g, t).value();
        expect_close(dev_logits, cpu_logits, where + ", decode step " + std::to_string(step));
      }
    }
    set_run_switch("TORVEX_FIXED_EXPERTS", std::nullopt);
  }
}

// Rows of one grid row share their time and row components and step in the
// column; a grid of one column steps in the row; text steps in all four;
// a jump in any component starts a new segment.
TEST(GpuPrefill, PositionPlanSegments) {
  using P = std::array<std::int32_t, 4>;
  const std::vector<P> rows = {{5, 5, 5, 0}, {5, 5, 6, 0}, {5, 5, 7, 0}, {5, 6, 5, 0}, {5, 6, 6, 0},
                               {9, 9, 9, 9}, {10, 10, 10, 10}, {12, 12, 12, 12}};
  const PositionPlan plan = plan_positions(rows);
  ASSERT_EQ(plan.segments.size(), 4u);
  const std::vector<std::array<std::uint64_t, 3>> want = {
      {0, 3, 1u << 16}, {3, 2, 1u << 16}, {5, 2, 0x01010101u}, {7, 1, 0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(plan.segments[i].first, want[i][0]) << i;
    EXPECT_EQ(plan.segments[i].count, want[i][1]) << i;
    EXPECT_EQ(plan.segments[i].flags, want[i][2]) << i;
  }
  EXPECT_EQ(plan.words, (std::vector<std::uint32_t>{5, 0, 5, 0, 5, 0, 0, 0, 5, 0, 6, 0, 5, 0, 0, 0,
                                                    9, 0, 9, 0, 9, 0, 9, 0, 12, 0, 12, 0, 12, 0, 12, 0}));
  const std::vector<P> column = {{3, 3, 3, 0}, {3, 4, 3, 0}, {3, 5, 3, 0}};
  const PositionPlan down = plan_positions(column);
  ASSERT_EQ(down.segments.size(), 1u);
  EXPECT_EQ(down.segments[0].flags, 1u << 8);
  EXPECT_EQ(section_bounds({8, 6, 6, 4}, 64), (std::array<std::uint64_t, 5>{0, 8, 14, 20, 32}));
  EXPECT_EQ(section_bounds({24, 20, 20, 0}, 32), (std::array<std::uint64_t, 5>{0, 16, 16, 16, 16}));
}

// A turn with a 3x3 image between text (vision brackets 90 and 92, the
// image pad 91), and the same turn with a follow-up after it.
VisionPrompt image_turn(bool follow_up) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> grids = {{3, 3}};
  std::vector<std::uint32_t> ids = {1, 17, 90, 91, 92, 42, 5};
  if (follow_up) ids.insert(ids.end(), {33, 8, 64, 2});
  return expand_vision_prompt(ids, 90, 92, grids, 91).value();
}

// A follow-up prompt with the same image reuses the kept prefix (image rows
// included) and reads only the rest; the same text with a changed image
// reuses nothing; each gives the logits of a fresh CPU run.
TEST(GpuPrefill, ImagePromptsReuseOnlyTheSameImages) {
  TinyModelOptions o = chunk_hybrid();
  o.mrope_sections = {8, 6, 6, 4};
  auto l = load(o);
  const VisionPrompt first = image_turn(false);
  const VisionPrompt second = image_turn(true);
  std::vector<std::vector<std::vector<float>>> image(1), changed(1);
  for (std::uint32_t r = 0; r < 9; ++r) image[0].push_back(fixture::random_floats(o.n_embd, 120 + r));
  changed = image;
  changed[0][7][3] += 0.25f;
  auto cpu_logits = [&](const VisionPrompt& p, const std::vector<std::vector<std::vector<float>>>& rows) {
    SequenceState s = alloc_layer_caches(*l->model, 256);
    return forward_vision_prompt_cpu(*l->model, s, p, rows).value();
  };
  for (std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{4}}) {
    const std::string where = chunk ? "chunks of 4" : "one row at a time";
    GpuModel g = chunk ? chunked(*l, chunk) : gpu(*l, host());
    g.short_prefill_threshold = 1;
    // The first prompt keeps all of itself but its last token.
    const std::uint64_t keep = first.tokens.size() - 1;
    auto a = gpu_prefill_with_images(g, first, image, keep, no_between_chunks());
    ASSERT_TRUE(a.has_value()) << where << ": " << a.error().message();
    EXPECT_EQ(a->second, 0u) << where;
    expect_close(a->first, cpu_logits(first, image), where + ", first prompt");
    auto b = gpu_prefill_with_images(g, second, image, first.tokens.size(), no_between_chunks());
    ASSERT_TRUE(b.has_value()) << where << ": " << b.error().message();
    EXPECT_EQ(b->second, keep) << where;
    expect_close(b->first, cpu_logits(second, image), where + ", second prompt");
    auto c = gpu_prefill_with_images(g, second, changed, first.tokens.size(), no_between_chunks());
    ASSERT_TRUE(c.has_value()) << where << ": " << c.error().message();
    EXPECT_EQ(c->second, 0u) << where << ": a changed image reuses nothing of its rows";
    expect_close(c->first, cpu_logits(second, changed), where + ", changed image");
    // The same text and image again: the kept prefix of the changed run.
    auto d = gpu_prefill_with_images(g, second, changed, first.tokens.size(), no_between_chunks());
    ASSERT_TRUE(d.has_value()) << where << ": " << d.error().message();
    EXPECT_EQ(d->second, first.tokens.size()) << where;
    expect_close(d->first, cpu_logits(second, changed), where + ", changed image again");
  }
  // Tags: every row of a span carries 31 bits of its image's key, turned by
  // 31 bits a row; text keeps its ids.
  const std::vector<std::uint32_t> tagged = tag_image_rows(first, std::vector<std::uint64_t>{0x0123456789abcdefull});
  ASSERT_EQ(tagged.size(), first.tokens.size());
  EXPECT_EQ(tagged[0], 1u);
  EXPECT_EQ(tagged[3], 0x89abcdefu | 0x80000000u);
  EXPECT_EQ(tagged[4], static_cast<std::uint32_t>(std::rotr(0x0123456789abcdefull, 31)) | 0x80000000u);
  EXPECT_EQ(tagged.back(), first.tokens.back());
  EXPECT_NE(image_content_key(first.spans[0], image[0]), image_content_key(first.spans[0], changed[0]));
}

// The slots' image prompts: a prompt with an image into a slot gives the
// CPU's logits; a follow-up with the same image reuses the slot's sequence
// past the image, one with another image only the text before it.
TEST(GpuPrefill, SlotImagePromptsReuseOnlyTheSameImages) {
  TinyModelOptions o = chunk_dense();
  o.mrope_sections = {8, 6, 6, 4};
  auto l = load(o);
  PrefillImages first{image_turn(false), {{}}};
  for (std::uint32_t r = 0; r < 9; ++r) first.rows[0].push_back(fixture::random_floats(o.n_embd, 150 + r));
  PrefillImages second{image_turn(true), first.rows};
  PrefillImages changed = second;
  changed.rows[0][4][0] -= 0.5f;
  GpuModel g = chunked(*l, 4);
  std::unique_ptr<SequenceEngine> seq = gpu_sequences(g);
  struct Step {
    const PrefillImages* images;
    std::uint64_t reused;
  };
  for (const Step& s : {Step{&first, 0}, Step{&second, first.prompt.tokens.size()}, Step{&changed, 3}}) {
    auto a = seq->prefill_images(*s.images, 0, 7, nullptr, {});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->reused, s.reused);
    SequenceState cpu = alloc_layer_caches(*l->model, 256);
    expect_close(a->logits, forward_vision_prompt_cpu(*l->model, cpu, s.images->prompt, s.images->rows).value(),
                 "slot prompt of " + std::to_string(s.images->prompt.tokens.size()) + " tokens");
    ASSERT_TRUE(seq->release(a->slot).has_value());
  }
}

// A router whose choice 1 of row 2 in every chunk is `bad`.
class BadRouter : public fixture::ForwardingBackend {
 public:
  BadRouter(std::unique_ptr<Backend> inner, std::int32_t bad) : ForwardingBackend(std::move(inner)), bad_(bad) {}
  Result<void> router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids, DevAddr wts,
                           std::uint64_t tokens, bool sigmoid) override {
    TRY(ForwardingBackend::router_topk(p, n, k, extra_scale, ids, wts, tokens, sigmoid));
    return inner().upload(&bad_, 4, GpuBuffer{nullptr, ids + 4 * (2 * k + 1), 4}, 0);
  }

 private:
  std::int32_t bad_;
};

TEST(GpuPrefill, RouterIdsOutsideTheExpertsEndTheChunk) {
  auto l = load(chunk_moe());
  set_run_switch("TORVEX_FIXED_EXPERTS", "1");
  for (std::int32_t bad : {-1, 8}) {
    GpuLoadArgs a;
    a.ctx = 64;
    a.chunk = 7;
    GpuModel g = load_gpu_model(l->model, std::make_unique<BadRouter>(host(), bad), a).value();
    g.short_prefill_threshold = 1;
    auto r = gpu_prefill(g, long_prompt(20), no_between_chunks());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("prefill: router gave expert id {} at layer 0, chunk of 7 tokens from position 0; lower "
                          "--chunk (for example --chunk 1024) or --ctx, and try TORVEX_NAN_TRACE=1 for a non-finite "
                          "hidden state",
                          bad));
    EXPECT_EQ(g.position, 0u);
  }
  set_run_switch("TORVEX_FIXED_EXPERTS", std::nullopt);
}

// The "plan:" line counts the chunk buffers: every region's bytes, the
// tile list and staging area of the experts included.
TEST(GpuPrefill, PlanLineCountsTheChunkBuffers) {
  auto l = load(chunk_moe());
  setenv("TORVEX_FIXED_EXPERTS", "1", 1);
  for (std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{4096}}) {
    GpuLoadArgs a;
    a.ctx = 256;
    a.chunk = chunk;
    testing::internal::CaptureStderr();
    auto g = load_gpu_model(l->model, host(), a);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.has_value()) << g.error().message();
    std::uint64_t bytes = 0;
    if (g->prefill_plan) {
      for (const auto& [name, buf] : g->prefill_plan->regions) bytes += buf.len;
    }
    EXPECT_EQ(bytes, chunk ? g->prefill_plan->bytes : 0);
    EXPECT_EQ(chunk > 0, bytes > (std::uint64_t{1} << 20)) << bytes;
    EXPECT_NE(err.find(fmt::format(", prefill {:.0f} MB)", static_cast<double>(bytes) / (1 << 20))),
              std::string::npos)
        << err;
    if (chunk) {
      EXPECT_EQ(g->prefill_plan->regions.count("stage"), 1u);
    }
  }
  unsetenv("TORVEX_FIXED_EXPERTS");
}

// The lists of one layer: batches of 16 staged experts in turn in the three
// parts of the staging area, multiplied two waves after their staging;
// resident experts spread over the waves; tiles of at most 128 rows.
TEST(GpuPrefill, ExpertWavesAndTiles) {
  ExpertLayerMap layout;
  layout.gate.offset = 0;
  layout.up.offset = 100;
  layout.down.offset = 200;
  const SlotSpace pool{0x10000, 1000}, stage{0x900000, 1000};
  // An expert with 300 assignments: gate tiles of 128, 128 and 44 rows.
  {
    const std::vector<std::uint64_t> offsets = {0, 5, 305};
    const std::vector<std::int32_t> slots = {-1, 3};
    const MoeWaves w = plan_moe_waves(offsets, slots, pool, layout, stage, true);
    ASSERT_EQ(w.cold, (std::vector<std::uint64_t>{0}));
    ASSERT_EQ(w.waves.size(), 3u);
    const MoeWave& first = w.waves[0];
    ASSERT_EQ(first.gate_count, 3u);
    std::vector<std::uint64_t> counts, starts;
    for (std::uint64_t t = first.gate_first; t < first.gate_first + 3; ++t) {
      EXPECT_EQ(w.tiles[2 * t], pool.base + 3 * pool.stride + 0);
      starts.push_back(w.tiles[2 * t + 1] & 0xffffffffu);
      counts.push_back(w.tiles[2 * t + 1] >> 32);
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{128, 128, 44}));
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{5, 133, 261}));
    ASSERT_EQ(first.runs.size(), 1u);
    EXPECT_EQ(first.runs[0].first_pos, 5u);
    EXPECT_EQ(w.tiles[2 * first.runs[0].first + 1] & 0xffffffffu, 0u);  // relative to the run
    EXPECT_EQ(w.tiles[2 * first.runs[0].first], pool.base + 3 * pool.stride + 200);
    // The staged expert: batch 0 in wave 0, multiplied in wave 2 from slot 0
    // of the staging area.
    EXPECT_TRUE(first.stage);
    EXPECT_FALSE(w.waves[1].stage);
    ASSERT_EQ(w.waves[2].gate_count, 1u);
    EXPECT_EQ(w.tiles[2 * w.waves[2].gate_first], stage.base);
    EXPECT_EQ(w.tiles[2 * w.waves[2].up_first], stage.base + 100);
  }
  // Every used expert resident: two waves, the second empty.
  {
    const std::vector<std::uint64_t> offsets = {0, 2, 2, 6};
    const std::vector<std::int32_t> slots = {0, 1, 2};
    const MoeWaves w = plan_moe_waves(offsets, slots, pool, layout, stage, true);
    EXPECT_TRUE(w.cold.empty());
    ASSERT_EQ(w.waves.size(), 2u);
    EXPECT_EQ(w.waves[0].gate_count, 2u);
    EXPECT_EQ(w.waves[0].runs.size(), 1u);
    EXPECT_EQ(w.waves[1].gate_count + w.waves[1].up_count + w.waves[1].runs.size(), 0u);
    EXPECT_FALSE(w.waves[0].stage || w.waves[1].stage);
  }
  // 40 cold experts and 3 resident ones: batches of 16, 16 and 8, waves 0..4,
  // batch 2 staged in part 2 during wave 2 and multiplied in wave 4; the
  // resident experts spread over three groups (one with no overlap).
  for (bool overlap : {true, false}) {
    std::vector<std::uint64_t> offsets = {0};
    std::vector<std::int32_t> slots;
    for (std::uint64_t e = 0; e < 43; ++e) {
      offsets.push_back(offsets.back() + 1);
      slots.push_back(e < 3 ? static_cast<std::int32_t>(e) : -1);
    }
    const MoeWaves w = plan_moe_waves(offsets, slots, pool, layout, stage, overlap);
    ASSERT_EQ(w.batches.size(), 3u);
    EXPECT_EQ(w.batches[0].size(), 16u);
    EXPECT_EQ(w.batches[2].size(), 8u);
    EXPECT_EQ(w.batches[2].front(), 35u);
    ASSERT_EQ(w.waves.size(), 5u);
    EXPECT_TRUE(w.waves[2].stage);
    EXPECT_EQ(w.waves[2].stage_batch, 2u);
    EXPECT_FALSE(w.waves[3].stage);
    // Wave 4 multiplies batch 2 only, from part 2 of the staging area.
    EXPECT_EQ(w.waves[4].gate_count, 8u);
    EXPECT_EQ(w.tiles[2 * w.waves[4].gate_first], stage.base + 32 * stage.stride);
    std::vector<std::uint64_t> resident_gates;
    for (std::size_t i = 0; i < 2; ++i) resident_gates.push_back(w.waves[i].gate_count);
    EXPECT_EQ(resident_gates, overlap ? (std::vector<std::uint64_t>{1, 1}) : (std::vector<std::uint64_t>{3, 0}));
    EXPECT_EQ(w.waves[2].gate_count, overlap ? 17u : 16u);
  }
}

// The CPU's share of a layer's cold experts: the highest ids, rounded half
// away from zero; the rest is staged as before and only it gets tiles.
TEST(GpuPrefill, CpuShareTakesTheLastColdExperts) {
  ExpertLayerMap layout;
  const SlotSpace pool{0x10000, 1000}, stage{0x900000, 1000};
  // Experts 0..6 used once each; 1 and 4 resident, 5 cold ones.
  const std::vector<std::uint64_t> offsets = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<std::int32_t> slots = {-1, 0, -1, -1, 1, -1, -1};
  struct Case {
    double share;
    std::vector<std::uint64_t> cpu, staged;
  };
  const Case cases[] = {{0.0, {}, {0, 2, 3, 5, 6}},
                        {0.5, {3, 5, 6}, {0, 2}},
                        {0.05, {}, {0, 2, 3, 5, 6}},  // a quarter of an expert: none
                        {0.3, {5, 6}, {0, 2, 3}},     // 1.5: two
                        {1.0, {0, 2, 3, 5, 6}, {}}};
  for (const Case& c : cases) {
    const MoeWaves w = plan_moe_waves(offsets, slots, pool, layout, stage, true, c.share);
    EXPECT_EQ(w.cold, (std::vector<std::uint64_t>{0, 2, 3, 5, 6})) << c.share;
    EXPECT_EQ(w.cpu, c.cpu) << c.share;
    EXPECT_EQ(w.batches.empty() ? std::vector<std::uint64_t>{} : w.batches[0], c.staged) << c.share;
    // Gate tiles: one per resident or staged expert, none for the CPU's.
    std::uint64_t gates = 0;
    for (const MoeWave& wave : w.waves) gates += wave.gate_count;
    EXPECT_EQ(gates, 2 + c.staged.size()) << c.share;
    EXPECT_EQ(w.waves.size(), w.batches.size() + 2) << c.share;
  }
}

TEST(GpuPrefill, CpuShareFractionAndAdaptation) {
  struct Case {
    std::optional<std::string_view> text;
    double want;
  };
  const Case cases[] = {{std::nullopt, 0.5}, {"0", 0.0},     {"1", 1.0},    {"7", 1.0},  {"0.25", 0.25},
                        {"-0.5", 0.0},       {"nan", 0.0},   {"half", 0.5}, {"", 0.5},   {"1e-1", 0.1},
                        {"+0.75", 0.75},     {"0.3x", 0.5}};
  for (const Case& c : cases) EXPECT_EQ(cpu_share_fraction(c.text, 0.5), c.want) << c.text.value_or("unset");
  EXPECT_EQ(cpu_share_fraction(std::nullopt, 3.0), 1.0);
  // The device 10 ms, the CPU 12 ms: the CPU takes less; the other way more;
  // never outside [0, 1].
  EXPECT_DOUBLE_EQ(adapt_cpu_frac(0.5, 0.010, 0.012), 0.48);
  EXPECT_DOUBLE_EQ(adapt_cpu_frac(0.5, 0.012, 0.010), 0.52);
  EXPECT_EQ(adapt_cpu_frac(0.01, 0.010, 0.012), 0.0);
  EXPECT_EQ(adapt_cpu_frac(0.99, 0.012, 0.010), 1.0);
  EXPECT_EQ(adapt_cpu_frac(1.0, 0.012, 0.012), 1.0);
}

// Death messages are matched as plain text: the regular-expression matcher
// hangs in the C library's matcher under the address sanitizer here.
class ContainsText : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit ContainsText(std::string text) : text_(std::move(text)) {}
  bool MatchAndExplain(const std::string& s, ::testing::MatchResultListener*) const override {
    return s.find(text_) != std::string::npos;
  }
  void DescribeTo(std::ostream* os) const override { *os << "contains \"" << text_ << "\""; }

 private:
  std::string text_;
};

::testing::Matcher<const std::string&> contains_text(std::string text) {
  return ::testing::MakeMatcher(new ContainsText(std::move(text)));
}

// The CPU side runs beside the issue and is joined on every path; an
// exception escaping it ends the process with its message, never a wait.
TEST(GpuPrefill, CpuExpertThreadJoinsAndStopsOnAnException) {
  std::atomic<bool> ran{false};
  auto issued = run_beside_cpu_thread([&]() { ran = true; }, []() -> Result<void> { return fail("wave failed"); });
  EXPECT_TRUE(ran.load()) << "joined before the error came back";
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().message(), "wave failed");
  EXPECT_TRUE(run_beside_cpu_thread(nullptr, []() -> Result<void> { return {}; }).has_value());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      (void)run_beside_cpu_thread([]() { throw std::runtime_error("no memory for the rows"); },
                                  []() -> Result<void> {
                                    std::this_thread::sleep_for(std::chrono::seconds(60));
                                    return {};
                                  }),
      contains_text("CPU expert thread: no memory for the rows"));
  EXPECT_DEATH((void)run_beside_cpu_thread([]() { throw 7; }, []() -> Result<void> { return {}; }),
               contains_text("CPU expert thread"));
}

// The threshold picks the path: one token below it runs through the decode
// step, at it in chunks; --chunk 0 leaves no chunk buffers.
TEST(GpuPrefill, ShortPromptsRunStepwise) {
  auto l = load(chunk_hybrid());
  const std::vector<std::uint32_t> prompt = long_prompt(8);
  for (std::uint64_t n : {7u, 8u}) {
    auto b = host();
    HostBackend* hb = b.get();
    GpuLoadArgs a;
    a.ctx = 64;
    a.chunk = 4;
    GpuModel g = load_gpu_model(l->model, std::move(b), a).value();
    g.short_prefill_threshold = 8;
    hb->ran.clear();
    ASSERT_TRUE(gpu_prefill(g, std::span(prompt).first(n), no_between_chunks()).has_value());
    const bool chunks = std::count(hb->ran.begin(), hb->ran.end(), "conv_state") > 0 &&
                        std::count(hb->ran.begin(), hb->ran.end(), "deltanet_seq") > 0;
    EXPECT_EQ(chunks, n == 8) << n << " tokens";
    EXPECT_EQ(g.position, n);
  }
  GpuLoadArgs none;
  none.ctx = 64;
  EXPECT_FALSE(load_gpu_model(l->model, host(), none)->prefill_plan.has_value());
  // The dense tiny model of the decode tests: a feed-forward of 96 values a
  // row takes no chunk products, so it prefills stepwise.
  auto narrow = load(dense_options());
  none.chunk = 32;
  EXPECT_FALSE(load_gpu_model(narrow->model, host(), none)->prefill_plan.has_value());
  // An empty prompt changes nothing.
  GpuModel g = chunked(*l, 4);
  auto empty = gpu_prefill(g, {}, no_between_chunks());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(g.position, 0u);
}

TEST(GpuPrefill, ContextCheckedBeforeAnyChunk) {
  auto l = load(chunk_dense());
  const std::vector<std::uint32_t> prompt = long_prompt(33);
  GpuModel g = chunked(*l, 8, RefProfile::Cuda, 32);
  auto over = gpu_prefill(g, prompt, no_between_chunks());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "context full (32 tokens; raise --ctx)");
  EXPECT_EQ(g.position, 0u);
  // Exactly the context is accepted.
  auto full = gpu_prefill(g, std::span(prompt).first(32), no_between_chunks());
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(g.position, 32u);
}

TEST(GpuPrefill, BetweenChunksRunsBeforeEveryChunkButTheFirst) {
  auto l = load(chunk_dense());
  const std::vector<std::uint32_t> prompt = long_prompt(20);
  GpuModel g = chunked(*l, 6);
  std::vector<std::uint64_t> seen;
  BetweenChunks between = [&](GpuModel& m) -> Result<void> {
    seen.push_back(m.position);
    return {};
  };
  ASSERT_TRUE(gpu_prefill(g, prompt, between).has_value());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{6, 12, 18}));
  // Its error ends the prefill after the chunks already run.
  GpuModel h = chunked(*l, 6);
  BetweenChunks stop = [](GpuModel&) -> Result<void> { return fail("stop here"); };
  auto r = gpu_prefill(h, prompt, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stop here");
  EXPECT_EQ(h.position, 6u);
}

TEST(GpuPrefill, AdaptationSchedule) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t interval;
  };
  for (const Case& c : {Case{std::nullopt, 0}, Case{"", 0}, Case{"3", 3}, Case{"+3", 3}, Case{"-3", 0}, Case{"x", 0},
                        Case{"99999999999999999999999", 0}})
    EXPECT_EQ(pf_adapt_interval(c.text), c.interval) << (c.text ? *c.text : "unset");
  auto after = [](std::uint64_t k, std::uint64_t a) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 1; i <= k; ++i)
      if (adapt_after_chunk(i, k, a)) out.push_back(i);
    return out;
  };
  EXPECT_EQ(after(7, 3), (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(after(6, 3), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(after(6, 0), (std::vector<std::uint64_t>{}));
}

// A prompt kept in a cache file by one model chain starts another warm:
// the file's state (the hybrid model's recurrent state included) gives the
// logits of the whole prompt after only its last token; an entry of another
// owner is never reused.
TEST(GpuPrefixReuse, PromptCacheFileWarmsAFreshModel) {
  auto l = load(chunk_hybrid());
  const std::vector<std::uint32_t> prompt = long_prompt(20);
  const std::string file = l->dir.path() + "/prompts.cache";
  GpuModel a = chunked(*l, 8);
  a.prompt_cache.cache_budget = std::uint64_t{1} << 30;
  a.prompt_cache.cache_path = file;
  const std::vector<float> cold = prefill_and_report(a, prompt).value();
  ASSERT_EQ(a.prompt_cache.entries.size(), 1u);
  EXPECT_EQ(a.prompt_cache.entries[0].tokens.size(), 19u);

  GpuModel b = chunked(*l, 8);
  b.prompt_cache.cache_budget = std::uint64_t{1} << 30;
  auto services = gpu_state_services(b);
  ASSERT_TRUE(open_prompt_cache(*services, file).has_value());
  ASSERT_EQ(b.prompt_cache.entries.size(), 1u);
  const std::uint64_t before = prefill_token_count();
  const std::vector<float> warm = prefill_and_report(b, prompt).value();
  EXPECT_EQ(prefill_token_count() - before, 1u);
  EXPECT_EQ(b.position, 20u);
  expect_close(warm, cold, "warm start");
  // The same entry under another owner tag: the prompt runs from the start.
  GpuModel c = chunked(*l, 8);
  c.prompt_cache.cache_budget = std::uint64_t{1} << 30;
  ASSERT_TRUE(open_prompt_cache(*gpu_state_services(c), file).has_value());
  c.sequence_tag = 7;
  auto other = prefill_cached(c, prompt, 0, 19, no_between_chunks());
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->second, 0u);
  expect_close(other->first, cold, "other owner");
}

TEST(GpuPrefixReuse, RefusesCountsOutOfOrderAndRestoreWithoutSave) {
  auto l = load(chunk_dense());
  GpuModel g = chunked(*l, 8);
  const std::vector<std::uint32_t> prompt = long_prompt(6);
  auto bad = prefill_cached(g, prompt, 3, 2, no_between_chunks());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "prefill_cached: sys 3, keep 2 of 6 tokens");
  bad = prefill_cached(g, prompt, 0, 6, no_between_chunks());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "prefill_cached: sys 0, keep 6 of 6 tokens");
  auto restore = gpu_restore_state(g);
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(restore.error().message(), "restore_state without save_state");
}

}  // namespace
}  // namespace torvex
