// The GPU model's server slots on the host reference back end: requests
// interleaved over several slots get the tokens each gets alone, the slot
// switch keeps every slot's sequence, a growing cache past its first size
// keeps the logits of the CPU model, the stash and the rewind after a
// verify pass, and the slot files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/gpu_sequences.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/step_rows.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using namespace gpu_test;
using fixture::HostBackend;
using fixture::RefProfile;

std::unique_ptr<HostBackend> host() {
  auto b = std::make_unique<HostBackend>(RefProfile::Cuda);
  b->k_mode = KvMode::F16;
  b->v_mode = KvMode::F16;
  return b;
}

GpuModel gpu_slots(const Loaded& l, std::uint64_t slots, std::uint64_t ctx = 256) {
  GpuLoadArgs a;
  a.ctx = ctx;
  a.parallel = slots;
  auto g = load_gpu_model(l.model, host(), a);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

const std::vector<std::vector<std::uint32_t>> kPrompts = {
    {1, 17, 42, 5, 88, 23, 60, 9, 31, 2, 77},
    {3, 3, 70, 12},
    // Long enough to be read in several pieces.
    {50, 8, 19, 64, 2, 91, 33, 7, 45, 11, 29, 80, 6, 50, 8, 19, 64, 2, 91, 33, 7, 45, 11, 29, 80, 6, 4, 4, 9, 10,
     12, 90, 81, 70, 13, 14, 15, 16, 17, 18},
};
constexpr int kSteps = 10;

// A prompt alone on a one-slot model: its greedy tokens.
std::vector<std::uint32_t> alone(const Loaded& l, const std::vector<std::uint32_t>& prompt) {
  GpuModel g = gpu_slots(l, 1);
  auto seq = gpu_sequences(g);
  PrefillAnswer p = seq->prefill(prompt, 0, 0, 1, nullptr, {}).value();
  std::vector<std::uint32_t> out;
  std::uint32_t t = host_argmax(p.logits);
  for (int i = 0; i < kSteps; ++i) {
    out.push_back(t);
    const SlotToken pair{p.slot, t};
    t = seq->step(std::span(&pair, 1), false).value().front().token;
  }
  return out;
}

// Two prompts decode together; the third is read while they decode (its
// chunks interleaved with their steps); then all three decode together.
void interleaved_equals_alone(const TinyModelOptions& options) {
  auto l = load(options);
  GpuModel g = gpu_slots(*l, 3);
  auto seq = gpu_sequences(g);
  std::map<std::uint64_t, std::vector<std::uint32_t>> got;  // by prompt
  std::map<std::uint64_t, std::uint64_t> slot_of;
  std::map<std::uint64_t, std::uint32_t> next;
  const auto step_all = [&](std::vector<std::uint64_t> prompts) {
    std::vector<SlotToken> pairs;
    for (std::uint64_t p : prompts)
      if (got[p].size() < static_cast<std::size_t>(kSteps)) pairs.push_back(SlotToken{slot_of[p], next[p]});
    if (pairs.empty()) return;
    auto answers = seq->step(pairs, false);
    ASSERT_TRUE(answers.has_value()) << answers.error().message();
    std::size_t i = 0;
    for (std::uint64_t p : prompts) {
      if (got[p].size() >= static_cast<std::size_t>(kSteps)) continue;
      got[p].push_back(next[p]);
      next[p] = (*answers)[i++].token;
    }
  };
  for (std::uint64_t p : {0, 1}) {
    PrefillAnswer a = seq->prefill(kPrompts[p], 0, 0, 7, nullptr, {}).value();
    slot_of[p] = a.slot;
    next[p] = host_argmax(a.logits);
  }
  step_all({0, 1});
  int between = 0;
  PrefillAnswer c = seq->prefill(kPrompts[2], 0, 0, 7, nullptr, [&] {
                          ++between;
                          step_all({0, 1});
                        }).value();
  EXPECT_GT(between, 0);
  slot_of[2] = c.slot;
  next[2] = host_argmax(c.logits);
  std::set<std::uint64_t> slots;
  for (const auto& [p, s] : slot_of) slots.insert(s);
  EXPECT_EQ(slots.size(), 3u);
  for (int i = 0; i < kSteps; ++i) step_all({0, 1, 2});
  for (std::uint64_t p = 0; p < 3; ++p) EXPECT_EQ(got[p], alone(*l, kPrompts[p])) << "prompt " << p;
}

TEST(GpuModelSlots, InterleavedDenseEqualsAlone) { interleaved_equals_alone(dense_options()); }
TEST(GpuModelSlots, InterleavedHybridEqualsAlone) { interleaved_equals_alone(hybrid_options()); }
TEST(GpuModelSlots, InterleavedMoeEqualsAlone) {
  fixture::TempDir cache;  // the expert-usage profiles
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  TinyModelOptions o = dense_options();
  o.arch = "qwen3moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 32;
  interleaved_equals_alone(o);
  unsetenv("XDG_CACHE_HOME");
}

// The block-sparse indexer (its raw-key rings and pooled keys per slot) and
// per-layer embeddings (their rings and n-gram context per slot) in rows
// passes.
TEST(GpuModelSlots, InterleavedIndexerEqualsAlone) { interleaved_equals_alone(indexer_options()); }
TEST(GpuModelSlots, InterleavedPerLayerEmbeddingsEqualAlone) {
  fixture::TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  interleaved_equals_alone(hc_options(true));
  unsetenv("XDG_CACHE_HOME");
}

TEST(GpuModelSlots, RowsPassEqualsEachSlotAlone) {
  for (const TinyModelOptions& options : {dense_options(), hybrid_options(), indexer_options(), hc_options(true)}) {
    fixture::TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    auto l = load(options);
    rows_pass_equals_alone(*l, [&](std::uint64_t slots) { return gpu_slots(*l, slots); });
    unsetenv("XDG_CACHE_HOME");
  }
}

TEST(GpuModelSlots, RowsPassRefusalsAndTheContextEnd) {
  auto l = load(dense_options());
  GpuModel g = gpu_slots(*l, 5, 16);
  EXPECT_EQ(step_rows(g, {}).error().message(), "step_rows: 0 rows");
  const std::vector<StepRow> five = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}};
  EXPECT_EQ(step_rows(g, five).error().message(), "step_rows: 5 rows");
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(gpu_step_logits(g, 3).has_value());
  const std::vector<StepRow> two = {{0, 4}, {1, 4}};
  ASSERT_TRUE(step_rows(g, two).has_value());  // slot 0 from 15 to the context end
  EXPECT_EQ(g.position, 16u);
  EXPECT_EQ(step_rows(g, two).error().message(), "context full (16 tokens; raise --ctx)");
  EXPECT_EQ(g.slots[1].position, 1u);  // nothing done
  // The long-attention bits of the rows at 10, 2046, 2047 and 5000.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table = {{3, 10}, {1, 2046}, {0, 2047}, {2, 5000}};
  const GraphKey key = row_graph_key(table);
  EXPECT_EQ((key >> 48) & 0xf, 0b1100u);
  EXPECT_EQ(key & 0xff, 4u);
  EXPECT_EQ((key >> 8) & 0xffffffff, 0x02000103u);
  EXPECT_EQ(key >> 63, 1u);
}

TEST(GpuModelSlots, SwitchKeepsEachSlotsSequence) {
  auto l = load(hybrid_options());
  GpuModel g = gpu_slots(*l, 2);
  switch_slot(g, 0);  // the current slot: nothing changes
  ASSERT_TRUE(gpu_step_tokens(g, std::span(kPrompt).first(3)).has_value());
  g.cached_key = 5;
  switch_slot(g, 1);
  EXPECT_EQ(g.position, 0u);
  EXPECT_TRUE(g.tokens.empty());
  EXPECT_EQ(g.cached_key, 0u);
  ASSERT_TRUE(gpu_step_logits(g, 9).has_value());
  switch_slot(g, 0);
  EXPECT_EQ(g.position, 3u);
  EXPECT_EQ(g.tokens, std::vector<std::uint32_t>(kPrompt.begin(), kPrompt.begin() + 3));
  EXPECT_EQ(g.cached_key, 5u);
  EXPECT_EQ(g.slots[1].position, 1u);
  EXPECT_EQ(g.slots[1].tokens, std::vector<std::uint32_t>{9});
  EXPECT_EQ(g.slots[0].position, 0u);  // the current slot's record rests empty
}

TEST(GpuModelSlots, GrowthPastTheFirstCacheKeepsTheCpuLogits) {
  auto l = load(dense_options());
  GpuModel g = gpu_slots(*l, 2, 1100);
  ASSERT_EQ(g.slot_kv_capacity, (std::vector<std::uint64_t>{512, 512}));
  // The rule: at least double, rounded to the first capacity, never past the context.
  ASSERT_TRUE(grow_kv_cache(g, 1, 512).has_value());
  EXPECT_EQ(g.slot_kv_capacity[1], 512u);
  ASSERT_TRUE(grow_kv_cache(g, 1, 1101).has_value());  // past the context: no growth
  EXPECT_EQ(g.slot_kv_capacity[1], 512u);
  ASSERT_TRUE(grow_kv_cache(g, 1, 513).has_value());
  EXPECT_EQ(g.slot_kv_capacity[1], 1024u);
  ASSERT_TRUE(grow_kv_cache(g, 1, 1025).has_value());
  EXPECT_EQ(g.slot_kv_capacity[1], 1100u);

  SequenceState s = alloc_layer_caches(*l->model, 1100);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 520; ++i) ids.push_back((i * 37 + 5) % 96);
  std::vector<float> cpu;
  for (std::uint32_t t : ids)
    cpu = forward_step(*l->model, s, embed_token(*l->model, t).value(), s.next_pos, t).value().logits;
  std::vector<float> got;
  const std::uint64_t most = g.backend->max_step_tokens();
  for (std::size_t at = 0; at < ids.size(); at += most) {
    auto rows = gpu_step_tokens(g, std::span(ids).subspan(at, std::min<std::size_t>(most, ids.size() - at)));
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    got = rows->back();
  }
  EXPECT_EQ(g.slot_kv_capacity[0], 1024u);
  expect_close(got, cpu, "after growth");
  // The reset gives the slot its first capacity back.
  ASSERT_TRUE(reset_slot_sequence(g).has_value());
  EXPECT_EQ(g.slot_kv_capacity[0], 512u);
  EXPECT_EQ(g.position, 0u);
}

// A model whose verify passes keep the snapshot series of `depth` tokens.
GpuModel gpu_series(const Loaded& l, RefProfile profile, std::uint64_t depth) {
  GpuLoadArgs a;
  a.ctx = 256;
  a.draft_len = depth;
  auto b = std::make_unique<HostBackend>(profile);
  b->k_mode = KvMode::F16;
  b->v_mode = KvMode::F16;
  auto g = load_gpu_model(l.model, std::move(b), a);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

TEST(GpuModelSlots, StashRoundTripsAndRewindKeepsTheAcceptedTokens) {
  for (const TinyModelOptions& options : {dense_options(), hybrid_options()}) {
    auto l = load(options);
    GpuModel g = gpu_series(*l, RefProfile::Cuda, 4);
    GpuModel ref = gpu_slots(*l, 1);
    const std::span<const std::uint32_t> head = std::span(kPrompt).first(4);
    ASSERT_TRUE(gpu_step_tokens(g, head).has_value());
    ASSERT_TRUE(stash_state(g, g.tokens).has_value());
    // A verify pass of four tokens of which two are kept.
    const std::vector<std::uint32_t> verify = {7, 8, 9, 10};
    ASSERT_TRUE(gpu_step_tokens(g, verify).has_value());
    auto zero = rewind_after_verify(g, 4, 0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message(), "rollback: keep 0 of verify at 4");
    EXPECT_EQ(rewind_after_verify(g, 4, 5).error().message(), "rollback: keep 5 of verify at 4");
    ASSERT_TRUE(rewind_after_verify(g, 4, 2).has_value());
    EXPECT_EQ(g.position, 6u);
    ASSERT_EQ(g.tokens.size(), 6u);
    // The next step equals the one of a sequence that never saw the rest.
    ASSERT_TRUE(gpu_step_tokens(ref, head).has_value());
    ASSERT_TRUE(gpu_step_tokens(ref, std::span(verify).first(2)).has_value());
    expect_close(gpu_step_logits(g, 11).value(), gpu_step_logits(ref, 11).value(), "after the rewind");
    // Unstash twice: the same state both times.
    ASSERT_TRUE(unstash_state(g).has_value());
    const std::vector<float> once = gpu_step_logits(g, 40).value();
    ASSERT_TRUE(unstash_state(g).has_value());
    EXPECT_EQ(gpu_step_logits(g, 40).value(), once);
    ASSERT_TRUE(reset_slot_sequence(g).has_value());
    EXPECT_EQ(unstash_state(g).error().message(), "unstash without stash");
  }
}

// Tokens fed in passes of the back end's most rows.
void feed(GpuModel& g, std::span<const std::uint32_t> tokens) {
  const std::uint64_t most = std::min<std::uint64_t>(g.backend->max_step_tokens(), kStepRows);
  for (std::size_t at = 0; at < tokens.size(); at += most)
    ASSERT_TRUE(gpu_step_tokens(g, tokens.subspan(at, std::min<std::size_t>(most, tokens.size() - at))).has_value());
}

// The rewind from the snapshot series at every kept count of a verify pass
// (four tokens on the CUDA profile, nine on the Vulkan one), on both strides
// (1: each state kept; 4: the state after token 4j kept and the rest run
// again from the pass's kept inputs): the next step equals a sequence that
// only ever read the kept tokens. Past the series the rewind is refused.
TEST(GpuModelSlots, RewindFromTheSnapshotSeriesAtEveryKeptCount) {
  for (RefProfile profile : {RefProfile::Cuda, RefProfile::Vulkan}) {
    for (const TinyModelOptions& options : {hybrid_options(), hc_options(true)}) {
      fixture::TempDir cache;
      setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
      auto l = load(options);
      GpuModel g = gpu_series(*l, profile, 8);
      // A pass of the series' depth and one more token.
      std::vector<std::uint32_t> verify = {7, 8, 9, 10, 61, 62, 63, 64, 65};
      verify.resize(g.snapshot_depth + 1);
      for (const GpuLayer& layer : g.layers) ASSERT_EQ(layer.spec_snapshots.has_value(), layer.kind == 0);
      const std::span<const std::uint32_t> head = std::span(kPrompt).first(5);
      for (std::uint64_t keep = 1; keep <= verify.size(); ++keep) {
        const std::string where = fmt::format("{} stride {} keep {}", options.arch, g.backend->state_snap_stride(), keep);
        ASSERT_TRUE(reset_slot_sequence(g).has_value());
        feed(g, head);
        ASSERT_TRUE(gpu_step_tokens(g, verify).has_value());
        ASSERT_TRUE(rewind_after_verify(g, 5, keep).has_value()) << where;
        EXPECT_EQ(g.position, 5 + keep);
        GpuModel ref = gpu_series(*l, profile, 0);
        feed(ref, head);
        feed(ref, std::span(verify).first(keep));
        expect_close(gpu_step_logits(g, 11).value(), gpu_step_logits(ref, 11).value(), where);
      }
      unsetenv("XDG_CACHE_HOME");
    }
  }
  // Depth 8 with a pass of ten: keep 8 is covered, keep 9 is not.
  auto l = load(hybrid_options());
  GpuModel g = gpu_series(*l, RefProfile::Vulkan, 8);
  ASSERT_TRUE(gpu_step_tokens(g, std::vector<std::uint32_t>{7, 8, 9, 10, 61, 62, 63, 64, 65, 70}).has_value());
  EXPECT_EQ(rewind_after_verify(g, 0, 9).error().message(), "rollback: keep 9 of verify at 0");
  EXPECT_TRUE(rewind_after_verify(g, 0, 8).has_value());
}

TEST(GpuModelSlots, EachSlotGoesOnFromItsOwnSnapshot) {
  struct Case {
    std::string name;
    TinyModelOptions options;
    RefProfile profile;
  };
  // Device-visible host memory for the snapshots (the CUDA profile offers
  // it) and device memory.
  for (const Case& c : {Case{"hybrid cuda", hybrid_options(), RefProfile::Cuda},
                        Case{"hybrid vulkan", hybrid_options(), RefProfile::Vulkan},
                        Case{"ple", hc_options(true), RefProfile::Cuda},
                        Case{"indexer", indexer_options(), RefProfile::Cuda}}) {
    fixture::TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    auto l = load(c.options);
    slots_go_on_from_their_snapshots(
        [&](std::uint64_t slots) {
          GpuLoadArgs a;
          a.ctx = 256;
          a.parallel = slots;
          auto b = std::make_unique<HostBackend>(c.profile);
          b->k_mode = KvMode::F16;
          b->v_mode = KvMode::F16;
          auto g = load_gpu_model(l->model, std::move(b), a);
          EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
          return std::move(*g);
        },
        c.name);
    unsetenv("XDG_CACHE_HOME");
  }
}

TEST(GpuModelSlots, SlotFilesSaveRestoreEraseAndRefusals) {
  auto l = load(hybrid_options());
  GpuModel g = gpu_slots(*l, 2);
  auto seq = gpu_sequences(g);
  const std::filesystem::path dir = l->dir.path();
  PrefillAnswer a = seq->prefill(kPrompts[0], 0, 0, 3, nullptr, {}).value();
  const auto action = [&](std::uint64_t slot, std::string what, std::optional<std::string> name, std::uint64_t tag) {
    std::optional<std::string> path;
    if (name) path = (dir / *name).string();
    return seq->slot_action(SlotAction{slot, std::move(what), name, path, tag});
  };
  EXPECT_EQ(action(a.slot, "save", "s.bin", 3).error().message(), fmt::format("slot {} is busy with a request", a.slot));
  ASSERT_TRUE(seq->release(a.slot).has_value());
  EXPECT_EQ(action(1 - a.slot, "save", "e.bin", 3).error().message(), "the slot holds no cached prompt");
  ASSERT_TRUE(action(a.slot, "save", "s.bin", 3).has_value());
  // Restored into the other slot under another key: that key's prompt
  // continues from it, the first key's does not.
  const std::uint64_t other = 1 - a.slot;
  auto restored = action(other, "restore", "s.bin", 9);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_NE(restored->find("\"n_restored\":11"), std::string::npos) << *restored;
  EXPECT_EQ(seq->status().slots[other].tokens, 11u);
  std::vector<std::uint32_t> longer = kPrompts[0];
  longer.push_back(4);
  PrefillAnswer b = seq->prefill(longer, 0, 11, 9, nullptr, {}).value();
  EXPECT_EQ(b.slot, other);
  EXPECT_EQ(b.reused, 11u);
  // Its logits equal a fresh read of the whole prompt.
  GpuModel fresh = gpu_slots(*l, 1);
  std::vector<float> want;
  for (std::uint32_t t : longer) want = gpu_step_logits(fresh, t).value();
  expect_close(b.logits, want, "after restore");
  ASSERT_TRUE(seq->release(b.slot).has_value());
  auto erased = action(other, "erase", std::nullopt, 9);
  ASSERT_TRUE(erased.has_value());
  EXPECT_NE(erased->find("\"n_erased\":12"), std::string::npos) << *erased;
  EXPECT_EQ(seq->status().slots[other].tokens, 0u);
  EXPECT_EQ(action(5, "erase", std::nullopt, 0).error().message(), "no slot 5: the engine has 2 slot(s)");
}

// A slot file of an indexer or per-layer-embedding model holds the pooled
// keys, the raw-key ring and the embedding ring: restored into another slot,
// the prompt that goes on from it reads as a fresh read of the whole prompt.
TEST(GpuModelSlots, SlotFilesKeepTheIndexerAndEmbeddingRings) {
  for (const TinyModelOptions& options : {indexer_options(), hc_options(true)}) {
    fixture::TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    auto l = load(options);
    GpuModel g = gpu_slots(*l, 2);
    auto seq = gpu_sequences(g);
    const std::vector<std::uint32_t>& prompt = kPrompts[2];
    PrefillAnswer a = seq->prefill(prompt, 0, 0, 3, nullptr, {}).value();
    ASSERT_TRUE(seq->release(a.slot).has_value());
    const std::string path = (std::filesystem::path(l->dir.path()) / "r.bin").string();
    ASSERT_TRUE(seq->slot_action(SlotAction{a.slot, "save", "r.bin", path, 3}).has_value());
    const std::uint64_t other = 1 - a.slot;
    auto restored = seq->slot_action(SlotAction{other, "restore", "r.bin", path, 9});
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    // The first slot forgets its sequence, so only the restored one serves.
    ASSERT_TRUE(seq->slot_action(SlotAction{a.slot, "erase", std::nullopt, std::nullopt, 3}).has_value());
    std::vector<std::uint32_t> longer = prompt;
    longer.insert(longer.end(), {4, 21, 5});
    PrefillAnswer b = seq->prefill(longer, 0, prompt.size(), 9, nullptr, {}).value();
    EXPECT_EQ(b.slot, other);
    EXPECT_EQ(b.reused, prompt.size());
    GpuModel fresh = gpu_slots(*l, 1);
    std::vector<float> want;
    for (std::uint32_t t : longer) want = gpu_step_logits(fresh, t).value();
    expect_close(b.logits, want, options.arch + " after restore");
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace torvex
