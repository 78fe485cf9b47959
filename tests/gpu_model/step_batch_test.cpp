// The batched decode of many slots and the multi-slot prefill on the host
// reference back end, against one-slot models reading the same sequences
// token by token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/run_env.hpp"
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

// The model split over two host devices (the second with the Vulkan
// profile), the load's lines kept off the output.
GpuModel two_devices(const Loaded& l, std::uint64_t slots, std::uint64_t chunk = 64) {
  std::vector<std::unique_ptr<Backend>> two;
  two.push_back(host());
  two.push_back(host(fixture::RefProfile::Vulkan));
  GpuBuildArgs args;
  args.ctx = 256;
  args.chunk = chunk;
  args.margins = {0, 0};
  args.slots = slots;
  testing::internal::CaptureStderr();
  auto g = build_gpu_model(l.model, std::move(two), args);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  EXPECT_TRUE(g->next_shard);
  return std::move(*g);
}

// Over two devices the rows go through the chunk pass of each shard; a
// shard of plain attention layers inside a split gets no batched-row
// buffers, so such a chain decodes with the rows pass.
TEST_F(StepBatch, TwoShards) {
  const auto chain = [](const Loaded& l, std::uint64_t slots) { return two_devices(l, slots); };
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

// Chunks of many slots compute a share of the experts without a cache slot
// on the CPU. With caches holding all, some and none of 32 experts a layer
// and TORVEX_CPU_FRAC unset (the model's share of one half), 0, 1 and 7 (as
// 1), two prompts prefilled together give the CPU model's logits and those
// of each prompt read alone by a one-slot model, whose chunks never take a
// CPU share. The share runs only where cold experts and a share meet; with
// every expert cold and all of them on the CPU no tile product runs.
TinyModelOptions cpu_share_options() {
  TinyModelOptions o = chunk_moe();
  o.n_expert = 32;
  o.n_expert_used = 4;
  o.shared_expert = true;
  o.n_ff_shexp = 64;
  o.n_layer = 3;
  return o;
}

// Prompts of 70 and 40 tokens, and the CPU model's last logits of each.
std::pair<std::vector<SlotPrompt>, std::vector<std::vector<float>>> share_prompts(const Loaded& l) {
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t i = 0; i < 70; ++i) a.push_back((i * 37 + 11) % 96);
  for (std::uint32_t i = 0; i < 40; ++i) b.push_back((i * 53 + 3) % 96);
  std::vector<std::vector<float>> want;
  for (const auto& p : {a, b}) {
    SequenceState cpu = alloc_layer_caches(*l.model, 256);
    want.push_back(forward_batch(*l.model, cpu, p, nullptr).value());
  }
  return {{{a, 4, 7, 20, 30}, {b, 1, 9, 20, 30}}, want};
}

TEST_F(StepBatch, CpuShareOfColdExperts) {
  auto l = load(cpu_share_options());
  set_run_switch("TORVEX_FIXED_EXPERTS", "1");
  const auto [prompts, want] = share_prompts(*l);
  const auto load_slots = [&](std::uint64_t slots, fixture::HostBackend*& hb) {
    auto backend = host();
    hb = backend.get();
    GpuLoadArgs args;
    args.ctx = 256;
    args.parallel = slots;
    args.chunk = 32;
    auto g = load_gpu_model(l->model, std::move(backend), args);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    return std::move(*g);
  };
  enum class Held { All, Some, None };
  const std::pair<std::optional<std::string>, Held> budgets[] = {
      {std::nullopt, Held::All}, {"2", Held::Some}, {"0", Held::None}};
  for (const auto& [budget, held] : budgets) {
    for (const std::optional<std::string>& frac : {std::optional<std::string>{}, {"0"}, {"1"}, {"7"}}) {
      const std::string where = "budget " + budget.value_or("all") + " MB, share " + frac.value_or("unset");
      set_run_switch("TORVEX_EXPERT_MB", budget);
      set_run_switch("TORVEX_CPU_FRAC", frac);
      fixture::HostBackend* hb = nullptr;
      GpuModel g = load_slots(6, hb);
      ASSERT_TRUE(g.batch_rows) << where;
      std::uint64_t resident = 0;
      for (const auto& map : g.expert_cache->layers)
        if (map) resident += std::count_if(map->slot_of.begin(), map->slot_of.end(), [](auto s) { return s >= 0; });
      EXPECT_EQ(resident == 3 * 32, held == Held::All) << where;
      EXPECT_EQ(resident == 0, held == Held::None) << where << ": " << resident;
      hb->ran.clear();
      auto got = prefill_slots(g, prompts, no_between_chunks());
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
      ASSERT_EQ(got->size(), 2u);
      const bool share = held != Held::All && frac != "0";
      EXPECT_EQ(g.cpu_share_layers > 0, share) << where;
      EXPECT_GE(g.cpu_frac, 0.0) << where;
      EXPECT_LE(g.cpu_frac, 1.0) << where;
      if (!share) {
        EXPECT_EQ(g.cpu_frac, 0.5) << where;
      }
      if (held == Held::None && (frac == "1" || frac == "7")) {
        EXPECT_EQ(std::count(hb->ran.begin(), hb->ran.end(), "gemm_view"), 0) << where;
      }
      for (std::size_t i = 0; i < 2; ++i) {
        expect_close((*got)[i].logits, want[i], where + ", prompt " + std::to_string(i) + " against the CPU model");
        GpuModel one = load_slots(1, hb);
        one.short_prefill_threshold = 1;
        const std::vector<float> alone = gpu_prefill(one, prompts[i].tokens, no_between_chunks()).value();
        expect_close((*got)[i].logits, alone, where + ", prompt " + std::to_string(i) + " against it alone");
        EXPECT_EQ(one.cpu_share_layers, 0u) << where;
        EXPECT_EQ(one.cpu_frac, 0.5) << where;
      }
      // The decode of both slots goes on from the prefilled state.
      const std::vector<StepRow> rows = {{4, 5, true}, {1, 9, true}};
      auto next = step_batch(g, rows, true);
      ASSERT_TRUE(next.has_value()) << where << ": " << next.error().message();
      for (std::size_t i = 0; i < 2; ++i) {
        SequenceState cpu = alloc_layer_caches(*l->model, 256);
        std::vector<std::uint32_t> seq = prompts[i].tokens;
        seq.push_back(rows[i].token);
        expect_close((*next)[i].logits, forward_batch(*l->model, cpu, seq, nullptr).value(),
                     where + ", next step of prompt " + std::to_string(i));
      }
    }
  }
  set_run_switch("TORVEX_EXPERT_MB", std::nullopt);
  set_run_switch("TORVEX_CPU_FRAC", std::nullopt);
  set_run_switch("TORVEX_FIXED_EXPERTS", std::nullopt);
}

// Over two devices each shard computes the share of its own layers' cold
// experts and keeps its own share figure.
TEST_F(StepBatch, CpuShareOnEveryShard) {
  auto l = load(cpu_share_options());
  const auto [prompts, want] = share_prompts(*l);
  set_run_switch("TORVEX_FIXED_EXPERTS", "1");
  set_run_switch("TORVEX_EXPERT_MB", "0");
  set_run_switch("TORVEX_CPU_FRAC", "0.5");
  GpuModel g = two_devices(*l, 6, 32);
  set_run_switch("TORVEX_EXPERT_MB", std::nullopt);
  ASSERT_TRUE(g.next_shard);
  ASSERT_EQ(batch_capacity(g), 6u);
  auto got = prefill_slots(g, prompts, no_between_chunks());
  set_run_switch("TORVEX_CPU_FRAC", std::nullopt);
  set_run_switch("TORVEX_FIXED_EXPERTS", std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  for (std::size_t i = 0; i < 2; ++i) expect_close((*got)[i].logits, want[i], "prompt " + std::to_string(i));
  EXPECT_GT(g.cpu_share_layers, 0u);
  EXPECT_GT(g.next_shard->cpu_share_layers, 0u);
}

}  // namespace
}  // namespace torvex
