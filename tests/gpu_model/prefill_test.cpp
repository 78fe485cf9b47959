// The GPU prefill on the host reference back end: chunked prompts give the
// logits of the CPU model's batch and of the GPU decode step, whatever the
// chunk size, and leave caches and recurrent state that the decode steps
// continue from; the driver's choice of path, its context check, the work
// between chunks and the adaptation schedule.
#include <gtest/gtest.h>

#include <numeric>

#include "base/log.hpp"
#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "model/prompt_cache.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using namespace gpu_test;
using fixture::HostBackend;
using fixture::RefProfile;


// The tiny models with feed-forward widths the chunk products take.
TinyModelOptions chunk_dense() {
  TinyModelOptions o = dense_options();
  o.n_ff = 128;
  return o;
}
TinyModelOptions chunk_hybrid() {
  TinyModelOptions o = hybrid_options();
  o.n_ff = 128;
  return o;
}
TinyModelOptions chunk_gated() {
  TinyModelOptions o = chunk_hybrid();
  o.tied_output = true;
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
                             {"query-gated hybrid", chunk_gated, RefProfile::Vulkan}};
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
