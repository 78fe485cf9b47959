// The batched decode of many slots and the multi-slot prefill on the host
// reference back end, against one-slot models reading the same sequences
// token by token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "gpu_model/gpu_sequences.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/step_batch.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using namespace gpu_test;

GpuModel gpu_slots(const Loaded& l, std::uint64_t slots, std::uint64_t ctx = 256, std::uint64_t chunk = 64) {
  GpuLoadArgs a;
  a.ctx = ctx;
  a.parallel = slots;
  a.chunk = chunk;
  auto g = load_gpu_model(l.model, host(), a);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

// The models of both routes: plain attention layers (the direct route), and
// delta-net or routed-expert layers (through the chunk pass).
struct Route {
  const char* name;
  TinyModelOptions options;
  bool direct;
};
std::vector<Route> routes() {
  return {{"dense", chunk_dense(), true}, {"hybrid", chunk_hybrid(), false}, {"moe", chunk_moe(), false}};
}

class StepBatch : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }
  fixture::TempDir cache_;  // the expert-usage profiles
};

// Rows of several slots, three of one slot, against each slot alone.
TEST_F(StepBatch, RowsEqualEachSlotAlone) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    auto l = load(route.options);
    {
      GpuModel g = gpu_slots(*l, 6);
      ASSERT_TRUE(g.batch_rows);
      EXPECT_EQ(g.batch_rows->direct, route.direct);
      EXPECT_EQ(g.batch_rows->answers, 6u);
      EXPECT_EQ(g.batch_rows->rows, 64u);
    }
    batch_equals_alone([&](std::uint64_t slots) { return gpu_slots(*l, slots); });
  }
}

// Over two devices the rows go through the chunk pass of each shard; a
// shard of plain attention layers inside a split gets no batched-row
// buffers, so such a chain decodes with the rows pass.
TEST_F(StepBatch, TwoShards) {
  const auto chain = [](const Loaded& l, std::uint64_t slots) {
    std::vector<std::unique_ptr<Backend>> two;
    two.push_back(host());
    two.push_back(host(fixture::RefProfile::Vulkan));
    GpuBuildArgs args;
    args.ctx = 256;
    args.chunk = 64;
    args.margins = {0, 0};
    args.slots = slots;
    testing::internal::CaptureStderr();
    auto g = build_gpu_model(l.model, std::move(two), args);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    EXPECT_TRUE(g->next_shard);
    return std::move(*g);
  };
  auto hybrid = load(chunk_hybrid());
  batch_equals_alone([&](std::uint64_t slots) { return chain(*hybrid, slots); });
  auto dense = load(chunk_dense());
  GpuModel g = chain(*dense, 6);
  EXPECT_EQ(batch_capacity(g), 0u);
  const std::vector<StepRow> rows = {{0, 5, true}, {1, 6, true}};
  EXPECT_EQ(step_batch(g, rows, true).error().message(), "step_batch: this model decodes with step_rows");
}

TEST_F(StepBatch, Refusals) {
  auto l = load(chunk_hybrid());
  // Four slots, or no prefill buffers: no batched-row buffers.
  for (const auto& [slots, chunk] : {std::pair<std::uint64_t, std::uint64_t>{4, 64}, {6, 0}}) {
    GpuModel g = gpu_slots(*l, slots, 256, chunk);
    EXPECT_FALSE(g.batch_rows);
    EXPECT_EQ(batch_capacity(g), 0u);
    const std::vector<StepRow> rows = {{0, 5, true}, {1, 6, true}};
    auto r = step_batch(g, rows, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "step_batch: this model decodes with step_rows");
    EXPECT_EQ(g.position, 0u);
  }
  GpuModel g = gpu_slots(*l, 6, 16, 32);
  // More rows than the buffers take, more answers than they hold.
  std::vector<StepRow> many(33, StepRow{1, 5, false});
  EXPECT_EQ(step_batch(g, many, false).error().message(), "step_batch: 33 rows, 0 answers");
  std::vector<StepRow> answered(7, StepRow{1, 5, true});
  EXPECT_EQ(step_batch(g, answered, true).error().message(), "step_batch: 7 rows, 7 answers");
  EXPECT_EQ(step_batch(g, {}, true).error().message(), "step_batch: 0 rows, 0 answers");
  // A row past the context; nothing moved.
  std::vector<StepRow> full(17, StepRow{2, 5, false});
  EXPECT_EQ(step_batch(g, full, false).error().message(), "context full (16 tokens; raise --ctx)");
  EXPECT_EQ(g.slots[2].position, 0u);
  EXPECT_EQ(g.slots[1].position, 0u);
  full.pop_back();
  ASSERT_TRUE(step_batch(g, full, false).has_value());
  EXPECT_EQ(g.slots[2].position, 16u);
}

// The last-token logits of a prompt read by a one-slot model.
std::vector<float> prefill_alone(const Loaded& l, const std::vector<std::uint32_t>& prompt) {
  GpuModel one = gpu_slots(l, 1);
  return gpu_prefill(one, prompt, no_between_chunks()).value();
}

// Two prompts of 70 and 40 tokens, sys 20 and keep 30, into slots 4 and 1:
// the last-token logits of each equal the prompt read alone; each slot holds
// its prompt, a stash at sys; the passes run with `between` in between.
TEST_F(StepBatch, PrefillSlotsEqualsEachPromptAlone) {
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t i = 0; i < 70; ++i) a.push_back((i * 37 + 11) % 96);
  for (std::uint32_t i = 0; i < 40; ++i) b.push_back((i * 53 + 3) % 96);
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    auto l = load(route.options);
    GpuModel g = gpu_slots(*l, 6, 256, 32);
    const std::vector<SlotPrompt> prompts = {{a, 4, 7, 20, 30}, {b, 1, 9, 20, 30}};
    int between = 0;
    auto got = prefill_slots(g, prompts, [&](GpuModel&) -> Result<void> {
      ++between;
      return {};
    });
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    // Direct: one phase of 70 + 40 rows in passes of 32; through the chunk
    // pass: 40 rows, then 20, then 40 + 10 rows.
    EXPECT_EQ(between, route.direct ? 3 : 4);
    expect_close((*got)[0].logits, prefill_alone(*l, a), std::string(route.name) + " prompt 0");
    expect_close((*got)[1].logits, prefill_alone(*l, b), std::string(route.name) + " prompt 1");
    EXPECT_EQ((*got)[0].reused, 0u);
    switch_slot(g, 4);
    EXPECT_EQ(g.position, 70u);
    EXPECT_EQ(g.tokens, a);
    ASSERT_TRUE(g.stash);
    EXPECT_EQ(g.stash->position, 20u);
    switch_slot(g, 1);
    EXPECT_EQ(g.position, 40u);
    EXPECT_EQ(g.tokens, b);
    // The last prompt's keep prefix is the device snapshot.
    EXPECT_EQ(g.snapshot_tokens, std::vector<std::uint32_t>(b.begin(), b.begin() + 30));
    EXPECT_EQ(g.snapshot_tag, 9u);
    // The next prompt of that conversation reuses its keep prefix.
    std::vector<std::uint32_t> more = b;
    more.insert(more.end(), {5, 6, 7});
    const std::vector<SlotPrompt> again = {{more, 1, 9, 20, 40}};
    auto second = prefill_slots(g, again, no_between_chunks());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ((*second)[0].reused, 30u);
    expect_close((*second)[0].logits, prefill_alone(*l, more), std::string(route.name) + " returning prompt");
  }
}

TEST_F(StepBatch, PrefillSlotsRefusalsResetEverySlot) {
  auto l = load(chunk_hybrid());
  GpuModel g = gpu_slots(*l, 6, 256, 32);
  for (std::uint64_t slot : {2, 3}) {
    switch_slot(g, slot);
    ASSERT_TRUE(gpu_step_logits(g, 5).has_value());
  }
  const std::vector<std::uint32_t> t = {1, 2, 3, 4, 5};
  // keep = n on the second prompt: refused, both named slots emptied.
  const std::vector<SlotPrompt> bad = {{t, 2, 1, 0, 2}, {t, 3, 1, 0, 5}};
  auto r = prefill_slots(g, bad, no_between_chunks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "prefill_slots: sys 0, keep 5 of 5 tokens");
  for (std::uint64_t slot : {2, 3}) {
    switch_slot(g, slot);
    EXPECT_EQ(g.position, 0u) << slot;
    EXPECT_TRUE(g.tokens.empty()) << slot;
  }
  EXPECT_EQ(prefill_slots(g, {}, no_between_chunks()).error().message(), "prefill_slots: 0 prompts, 6 at most");
  const std::vector<SlotPrompt> seven(7, SlotPrompt{t, 0, 1, 0, 2});
  EXPECT_EQ(prefill_slots(g, seven, no_between_chunks()).error().message(), "prefill_slots: 7 prompts, 6 at most");
  // A between-passes error ends the prefill and resets the slots.
  std::vector<std::uint32_t> long_prompt(50, 7);
  const std::vector<SlotPrompt> one = {{long_prompt, 2, 1, 0, 10}};
  auto stopped = prefill_slots(g, one, [](GpuModel&) -> Result<void> { return fail("stopped"); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stopped");
  switch_slot(g, 2);
  EXPECT_EQ(g.position, 0u);
  // Without batched-row buffers there is no batched prefill.
  GpuModel four = gpu_slots(*l, 4, 256, 32);
  EXPECT_EQ(prefill_slots(four, one, no_between_chunks()).error().message(), "prefill_slots: 1 prompts, 0 at most");
}

// The slot seam: three prompts share a batched prefill into free slots, and
// the batched decode runs when enough steps wait (its path reports the
// capacity); every prompt and step equals it alone.
TEST_F(StepBatch, SequenceEngineStepsThroughTheBatch) {
  auto l = load(chunk_hybrid());
  GpuModel g = gpu_slots(*l, 5, 256, 32);
  auto seq = gpu_sequences(g);
  EXPECT_EQ(seq->batch_path().capacity, 5u);
  EXPECT_FALSE(seq->batch_path().routed_experts);
  std::vector<std::vector<std::uint32_t>> prompts;
  for (std::uint32_t p = 0; p < 5; ++p) prompts.push_back({1 + p, 17, 42 + p, 5, 9, 60 + p});
  // Three prompts in one batched prefill, two alone.
  std::vector<PrefillEntry> entries;
  for (std::uint32_t p = 0; p < 3; ++p) entries.push_back(PrefillEntry{prompts[p], 2, 4, p + 1});
  auto batch = seq->prefill_batch(entries, {});
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  std::vector<PrefillAnswer> prefilled = std::move(*batch);
  for (std::uint32_t p = 3; p < 5; ++p) prefilled.push_back(seq->prefill(prompts[p], 0, 0, p + 1, nullptr, {}).value());
  std::vector<SlotToken> pairs;
  for (std::uint32_t p = 0; p < 5; ++p) {
    expect_close(prefilled[p].logits, prefill_alone(*l, prompts[p]), "prompt " + std::to_string(p));
    pairs.push_back(SlotToken{prefilled[p].slot, static_cast<std::uint32_t>(host_argmax(prefilled[p].logits))});
  }
  std::set<std::uint64_t> slots;
  for (const SlotToken& t : pairs) slots.insert(t.slot);
  EXPECT_EQ(slots.size(), 5u);
  EXPECT_EQ(seq->prefill_batch(entries, {}).error().message(), "no free slot: all 5 slot(s) are held");
  auto* backend = dynamic_cast<fixture::HostBackend*>(g.backend.get());
  ASSERT_NE(backend, nullptr);
  backend->ran.clear();
  auto answers = seq->step(pairs, true);
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  EXPECT_EQ(std::count(backend->ran.begin(), backend->ran.end(), "attn_decode_kvt"), 2) << "one per attention layer";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    GpuModel one = gpu_slots(*l, 1);
    gpu_prefill(one, prompts[i], no_between_chunks()).value();
    const std::vector<float> want = gpu_step_logits(one, pairs[i].token).value();
    EXPECT_EQ((*answers)[i].token, host_argmax(want)) << i;
    expect_close(*(*answers)[i].logits, want, "pair " + std::to_string(i));
  }
}

}  // namespace
}  // namespace torvex
