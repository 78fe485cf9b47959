// Speculative rounds of the GPU model on the host reference back end: the
// greedy tokens equal plain greedy decoding whatever is drafted (scripted
// drafts, the n-gram drafter, a draft child), the rollback after a partial
// acceptance leaves the recurrent state of the kept tokens exactly, the
// counters count, and sampled rounds keep the sampler's distribution.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "gpu_model/gpu_sequences.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "tokenizer/tokenizer.hpp"
#include "base/half.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "quant/dequant.hpp"
#include "weights/weights.hpp"
#include "gpu_model/speculative.hpp"
#include "gpu_model/dflash.hpp"
#include "gpu_model/vocab_subset.hpp"
#include "backend_factory/factory.hpp"
#include "support/host_backend.hpp"
#include "support/ngram_counts.hpp"

namespace torvex {
namespace {

using namespace gpu_test;
using fixture::HostBackend;
using fixture::RefProfile;

std::unique_ptr<HostBackend> host(RefProfile p = RefProfile::Cuda) {
  auto b = std::make_unique<HostBackend>(p);
  b->k_mode = KvMode::F16;
  b->v_mode = KvMode::F16;
  return b;
}

// Makes a back end of the kind a test runs on.
using MakeBackend = std::function<std::unique_ptr<Backend>()>;

MakeBackend host_of(RefProfile p) {
  return [p]() -> std::unique_ptr<Backend> { return host(p); };
}

std::unique_ptr<Backend> vulkan() {
  auto b = open_backend("vulkan", 0);
  if (!b) return nullptr;
  return std::move(*b);
}

GpuModel gpu_drafting(const Loaded& l, std::unique_ptr<Backend> b, std::uint64_t draft_len) {
  GpuLoadArgs a;
  a.ctx = 256;
  a.draft_len = draft_len;
  auto g = load_gpu_model(l.model, std::move(b), a);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

// A main model with a draft model loaded beside it.
struct WithDraft {
  fixture::TempDir dir;
  std::unique_ptr<GgufFile> file, draft_file;
  std::shared_ptr<const Model> model;
};

std::unique_ptr<WithDraft> load_with_draft(const TinyModelOptions& main, const TinyModelOptions& draft) {
  auto w = std::make_unique<WithDraft>();
  const std::string main_path = fixture::write_tiny_model(w->dir, main);
  const std::string draft_path = fixture::write_tiny_model(w->dir, draft, "draft");
  w->file = std::make_unique<GgufFile>(open_model_gguf(main_path).value());
  w->draft_file = std::make_unique<GgufFile>(open_model_gguf(draft_path).value());
  auto m = load_model(*w->file, false, {}, w->draft_file.get());
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  w->model = std::make_shared<const Model>(std::move(*m));
  return w;
}

// A main model with a head companion the writer puts into the folder.
template <class WriteCompanion>
std::unique_ptr<WithDraft> load_with_companion(const TinyModelOptions& main, WriteCompanion write) {
  auto w = std::make_unique<WithDraft>();
  w->file = std::make_unique<GgufFile>(open_model_gguf(fixture::write_tiny_model(w->dir, main)).value());
  w->draft_file = std::make_unique<GgufFile>(open_model_gguf(write(w->dir)).value());
  auto m = load_model(*w->file, false, {}, w->draft_file.get());
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  w->model = std::make_shared<const Model>(std::move(*m));
  return w;
}

// A main model with an EAGLE3 head companion.
std::unique_ptr<WithDraft> load_with_eagle3(const TinyModelOptions& main, const fixture::TinyEagle3Options& e) {
  return load_with_companion(main, [&](const fixture::TempDir& dir) { return fixture::write_tiny_eagle3(dir, e); });
}

// A main model with a DFlash drafter companion.
std::unique_ptr<WithDraft> load_with_dflash(const TinyModelOptions& main, const fixture::TinyDflashOptions& d) {
  return load_with_companion(main, [&](const fixture::TempDir& dir) { return fixture::write_tiny_dflash(dir, d); });
}

std::unique_ptr<Loaded> as_loaded(const WithDraft& w) {
  auto l = std::make_unique<Loaded>();
  l->model = w.model;
  return l;
}

void prefill(GpuModel& g) {
  for (std::uint32_t t : kPrompt) ASSERT_TRUE(gpu_step_logits(g, t).has_value());
}

// Plain greedy decoding from the prompt: the next `n` tokens after the
// prompt's last one.
std::vector<std::uint32_t> plain_greedy(GpuModel& g, std::size_t n) {
  for (std::size_t i = 0; i + 1 < kPrompt.size(); ++i) EXPECT_TRUE(gpu_step_logits(g, kPrompt[i]).has_value());
  std::vector<std::uint32_t> out;
  std::uint32_t t = kPrompt.back();
  while (out.size() < n) {
    t = gpu_step_argmax(g, t).value();
    out.push_back(t);
  }
  return out;
}

// An n-gram drafter whose history is the prompt, the first 20 tokens of
// the plain reply `want` (those `wrong` picks changed), then the prompt again
// up to its last token: the rounds find the remembered reply as drafts.
template <class Wrong>
void attach_history_drafter(GpuModel& g, const std::vector<std::uint32_t>& want, std::uint64_t n, std::uint64_t m,
                            std::uint64_t draft_max, Wrong wrong) {
  SpecOptions drafting;
  drafting.types = {SpecType::NgramSimple};
  drafting.ngram_n = n;
  drafting.ngram_m = m;
  drafting.draft_n_max = draft_max;
  g.ngram_drafter.emplace(new_ngram_drafter(drafting, nullptr).value());
  std::vector<std::uint32_t> context(kPrompt.begin(), kPrompt.end());
  for (std::size_t i = 0; i < 20; ++i) context.push_back(wrong(i) ? (want[i] + 1) % 96 : want[i]);
  context.insert(context.end(), kPrompt.begin(), kPrompt.end() - 1);
  drafter_set_context(*g.ngram_drafter, context);
}

// Rounds from the prompt until `n` tokens follow it.
template <class Round>
std::vector<std::uint32_t> rounds(GpuModel& g, std::size_t n, Round round) {
  // (A short prompt: token by token, a draft head reading along.)
  EXPECT_TRUE(gpu_prefill(g, std::span(kPrompt).first(kPrompt.size() - 1), no_between_chunks()).has_value());
  std::vector<std::uint32_t> out;
  std::uint32_t t = kPrompt.back();
  std::uint64_t accepted = 0;
  while (out.size() < n) {
    Result<SpecRound> r = round(g, t, accepted);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return out;
    EXPECT_EQ(r->kept, r->accepted + 1);
    for (std::uint64_t i = 1; i < r->kept; ++i) out.push_back(r->tokens[i]);
    out.push_back(r->next);
    t = r->next;
    accepted = r->accepted;
  }
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> recurrent_bytes(GpuModel& g) {
  std::vector<std::uint8_t> all;
  for (const GpuLayer& l : g.layers) {
    if (l.kind != 0) continue;
    for (const GpuBuffer* buf : {&l.state.conv[0], &l.state.scan[0]}) {
      std::vector<std::uint8_t> bytes(buf->len);
      EXPECT_TRUE(g.backend->download(*buf, 0, bytes.data(), bytes.size()).has_value());
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
  }
  return all;
}

// Scripted drafts: the true greedy continuation with a wrong token at place
// j (none when j = k). Every acceptance count from 0 to k; the round keeps
// exactly the tokens before the wrong one, corrects it, and the model then
// decodes on as plain greedy decoding does; the recurrent state equals the
// state of a pass over only the kept tokens.
void scripted_rollback(const TinyModelOptions& o, const MakeBackend& make, std::uint64_t draft_len = 3) {
  auto l = load(o);
  GpuModel plain = gpu(*l, make());
  const std::vector<std::uint32_t> want = plain_greedy(plain, 12);
  const std::uint64_t k = 3;
  for (std::uint64_t j = 0; j <= k; ++j) {
    SCOPED_TRACE("wrong draft at " + std::to_string(j));
    GpuModel g = gpu_drafting(*l, make(), draft_len);
    GpuModel ref = gpu_drafting(*l, make(), draft_len);
    for (std::size_t i = 0; i + 1 < kPrompt.size(); ++i) {
      ASSERT_TRUE(gpu_step_logits(g, kPrompt[i]).has_value());
      ASSERT_TRUE(gpu_step_logits(ref, kPrompt[i]).has_value());
    }
    std::vector<std::uint32_t> fed{kPrompt.back()};
    for (std::uint64_t i = 0; i < k; ++i) fed.push_back(i == j ? (want[i] + 1) % 96 : want[i]);
    const std::uint64_t base = g.position;
    Sampler s = default_sampler();
    auto v = verify_drafts(g, fed, s);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->accepted, j);
    EXPECT_EQ(v->next, want[j]);
    EXPECT_EQ(g.position, base + k + 1);
    if (v->accepted < k) {
      ASSERT_TRUE(rollback_to_accepted(g, base, v->accepted + 1, fed).has_value());
    }
    EXPECT_EQ(g.position, base + j + 1);
    EXPECT_EQ(g.tokens.size(), base + j + 1);
    // The reference reads only the kept tokens, in one pass.
    ASSERT_TRUE(gpu_step_tokens(ref, std::span(fed).first(j + 1)).has_value());
    EXPECT_EQ(recurrent_bytes(g), recurrent_bytes(ref));
    EXPECT_EQ(g.ple_context, ref.ple_context);
    std::uint32_t t = v->next;
    for (std::size_t i = j + 1; i < want.size(); ++i) {
      t = gpu_step_argmax(g, t).value();
      ASSERT_EQ(t, want[i]) << "token " << i;
    }
  }
}

TEST(GpuSpeculative, ScriptedRollbackDense) { scripted_rollback(dense_options(), host_of(RefProfile::Cuda)); }
// Recurrent layers: the snapshot series covers every kept count (depth 3),
// only the first (depth 1: the rest run again) or none (depth 0: the state
// copied before the pass).
TEST(GpuSpeculative, ScriptedRollbackHybrid) {
  for (std::uint64_t depth : {3u, 1u, 0u}) {
    SCOPED_TRACE("draft length " + std::to_string(depth));
    scripted_rollback(hybrid_options(), host_of(RefProfile::Vulkan), depth);
  }
}
// Per-layer embeddings: the n-gram history goes back with the sequence.
TEST(GpuSpeculative, ScriptedRollbackPle) { scripted_rollback(hc_options(true), host_of(RefProfile::Vulkan)); }

// The experts' statistics count every row of a verify pass once: a verify
// pass cut back (its kept tokens taken from the snapshot series, run again
// past its end, or run again from the copy taken without a series) counts
// as a plain pass over all its rows.
TEST(GpuSpeculative, RollbackCountsVerifiedRowsOnce) {
  fixture::TempDir cache;
  fixture::ScopedEnv home("XDG_CACHE_HOME", cache.path().c_str());
  TinyModelOptions o = hybrid_options();
  o.arch = "qwen35moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 32;
  auto l = load(o);
  // Room for 12 of the 32 experts: the others run on the CPU worker.
  auto make = [] {
    auto b = host(RefProfile::Vulkan);
    b->mem_script = {MemInfo{std::uint64_t{8} << 30, std::uint64_t{16} << 30},
                     MemInfo{12 * 3 * 32 * 64 * 4, std::uint64_t{16} << 30}};
    return b;
  };
  struct Case {
    std::uint64_t draft_len, keep;
  };
  for (const Case c : {Case{3, 1}, Case{1, 3}, Case{0, 2}}) {
    SCOPED_TRACE("draft length " + std::to_string(c.draft_len) + ", keep " + std::to_string(c.keep));
    GpuModel g = gpu_drafting(*l, make(), c.draft_len);
    GpuModel ref = gpu_drafting(*l, make(), c.draft_len);
    ASSERT_TRUE(g.cpu_worker);
    prefill(g);
    prefill(ref);
    const std::vector<std::uint32_t> fed{7, 5, 6, 9};
    const std::uint64_t base = g.position;
    Sampler s = default_sampler();
    ASSERT_TRUE(verify_drafts(g, fed, s).has_value());
    ASSERT_TRUE(rollback_to_accepted(g, base, c.keep, fed).has_value());
    EXPECT_EQ(g.position, base + c.keep);
    ASSERT_TRUE(gpu_step_tokens(ref, fed).has_value());
    EXPECT_EQ(g.experts.decoded_tokens, ref.experts.decoded_tokens);
    EXPECT_GT(g.experts.hits + g.experts.misses, 0u);
    EXPECT_EQ(g.experts.hits + g.experts.misses, ref.experts.hits + ref.experts.misses);
  }
}

// A per-layer-embedding model drafts at most 7 tokens a pass on a back end
// of 17 step rows, and a longer verify pass is refused before it runs.
TEST(GpuSpeculative, PleDraftCap) {
  auto l = load(hc_options(true));
  GpuModel g = gpu_drafting(*l, host(RefProfile::Vulkan), 16);
  EXPECT_EQ(g.draft_len, kPleDraftCap);
  auto plain = load(hybrid_options());
  EXPECT_EQ(gpu_drafting(*plain, host(RefProfile::Vulkan), 16).draft_len, 16u);
  prefill(g);
  const std::uint64_t at = g.position;
  Sampler s = default_sampler();
  const std::vector<std::uint32_t> nine(9, 5);
  auto r = verify_drafts(g, nine, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "verify: 9 tokens (1 to 8)");
  EXPECT_EQ(g.position, at);
  // The n-gram round drafts no more than the cap whatever its drafter offers.
  SpecOptions spec;
  spec.types = {SpecType::NgramSimple};
  spec.ngram_n = 2;
  spec.ngram_m = 16;
  spec.draft_n_max = 16;
  g.ngram_drafter.emplace(new_ngram_drafter(spec, nullptr).value());
  std::vector<std::uint32_t> context;
  for (int rep = 0; rep < 3; ++rep)
    for (std::uint32_t t = 0; t < 20; ++t) context.push_back(t + 30);
  context.push_back(30);
  drafter_set_context(*g.ngram_drafter, context);
  auto round = ngram_speculative_steps(g, 31, s);
  ASSERT_TRUE(round.has_value()) << round.error().message();
  EXPECT_EQ(round->tokens.size(), kPleDraftCap + 1);
}

TEST(GpuSpeculative, RollbackRefusals) {
  auto l = load(dense_options());
  GpuModel g = gpu_drafting(*l, host(), 3);
  prefill(g);
  const std::vector<std::uint32_t> fed{1, 2, 3};
  // Nothing was run from this base: the sequence cannot keep tokens past it.
  auto r = rollback_to_accepted(g, g.position, 2, fed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("rollback: keep 2 of verify at {}", g.position));
  auto zero = rollback_to_accepted(g, g.position - 3, 0, fed);
  ASSERT_FALSE(zero.has_value());
  // A verify pass past the context is refused before anything runs.
  GpuModel small = gpu(*l, host(), kPrompt.size() + 2);
  prefill(small);
  Sampler s = default_sampler();
  const std::uint64_t at = small.position;
  auto full = verify_drafts(small, fed, s);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), fmt::format("context full ({} tokens; raise --ctx)", kPrompt.size() + 2));
  EXPECT_EQ(small.position, at);
}

// The n-gram drafter on a prompt that repeats: rounds draft, some drafts
// are accepted, and the tokens are plain greedy decoding's.
void ngram_invariance(const TinyModelOptions& o, const MakeBackend& make) {
  auto l = load(o);
  GpuModel plain = gpu(*l, make());
  const std::vector<std::uint32_t> want = plain_greedy(plain, 40);
  GpuModel g = gpu_drafting(*l, make(), 3);
  SpecOptions spec;
  spec.types = {SpecType::NgramSimple};
  spec.ngram_n = 3;
  spec.ngram_m = 8;
  spec.draft_n_max = 8;
  g.ngram_drafter.emplace(new_ngram_drafter(spec, nullptr).value());
  // The drafter's history holds an earlier reply to the same prompt with a
  // few tokens changed: its drafts are mostly right, and wrong in places.
  std::vector<std::uint32_t> context(kPrompt.begin(), kPrompt.end());
  for (std::size_t i = 0; i < want.size(); ++i) context.push_back(i % 7 == 5 ? (want[i] + 1) % 96 : want[i]);
  context.insert(context.end(), kPrompt.begin(), kPrompt.end() - 1);
  drafter_set_context(*g.ngram_drafter, context);
  Sampler s = default_sampler();
  const std::vector<std::uint32_t> got = rounds(g, 40, [&](GpuModel& m, std::uint32_t t, std::uint64_t) {
    return ngram_speculative_steps(m, t, s);
  });
  EXPECT_EQ(got, want);
  EXPECT_GT(g.spec_offered, 0u);
  EXPECT_GT(g.spec_accepted, 0u);
  EXPECT_LT(g.spec_accepted, g.spec_offered);
}

TEST(GpuSpeculative, NgramGreedyDense) { ngram_invariance(dense_options(), host_of(RefProfile::Cuda)); }
TEST(GpuSpeculative, NgramGreedyHybrid) { ngram_invariance(hybrid_options(), host_of(RefProfile::Vulkan)); }

// The engine's n-gram drafter ends its drafts at the model's end tokens.
TEST(GpuSpeculative, NgramDrafterTakesTheEndTokens) {
  TinyModelOptions o = dense_options();
  o.vocabulary = true;
  o.n_vocab = 0;
  auto l = load(o);
  const ModelTokenizer tokenizer = load_tokenizer(*l->file).value();
  ASSERT_FALSE(tokenizer.stop_ids().empty());
  GpuBuildArgs a;
  a.ctx = 256;
  a.margins = {0};
  a.spec.types = {SpecType::NgramSimple};
  a.tokenizer = &tokenizer;
  std::vector<std::unique_ptr<Backend>> backends;
  backends.push_back(host());
  GpuModel g = build_gpu_model(l->model, std::move(backends), a).value();
  ASSERT_TRUE(g.ngram_drafter);
  EXPECT_EQ(g.ngram_drafter->eog, tokenizer.stop_ids());
}

// A draft child: an unrelated tiny model (drafts mostly rejected) and the
// model itself (every draft accepted); the tokens are plain greedy
// decoding's either way.
void child_invariance(const TinyModelOptions& o, bool same, const MakeBackend& make) {
  TinyModelOptions d = dense_options();
  d.n_layer = 2;
  d.seed = 9;
  auto w = load_with_draft(o, same ? o : d);
  const auto owned = as_loaded(*w);
  const Loaded& l = *owned;
  GpuModel plain = gpu(l, make());
  const std::vector<std::uint32_t> want = plain_greedy(plain, 30);
  GpuModel g = gpu_drafting(l, make(), 3);
  ASSERT_TRUE(g.draft_child);
  // The prompt but its last token read, then the child in step.
  for (std::size_t i = 0; i + 1 < kPrompt.size(); ++i) ASSERT_TRUE(gpu_step_logits(g, kPrompt[i]).has_value());
  ASSERT_TRUE(sync_drafters(g, std::span(kPrompt).first(kPrompt.size() - 1)).has_value());
  // The child's backlog holds the last token the model read; the prompt's
  // last token comes with the first round.
  Sampler s = default_sampler();
  std::vector<std::uint32_t> got;
  std::uint32_t t = kPrompt.back();
  std::uint64_t accepted = 0;
  while (got.size() < 30) {
    auto r = speculative_step(g, t, accepted, s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (std::uint64_t i = 1; i < r->kept; ++i) got.push_back(r->tokens[i]);
    got.push_back(r->next);
    t = r->next;
    accepted = r->accepted;
    EXPECT_EQ(g.draft_child->position + g.draft_child_backlog.size(), g.position);
  }
  got.resize(30);
  EXPECT_EQ(got, want);
  EXPECT_GT(g.spec_offered, 0u);
  if (same) {
    EXPECT_EQ(g.spec_accepted, g.spec_offered);
  }
}

TEST(GpuSpeculative, ChildGreedyDense) { child_invariance(dense_options(), false, host_of(RefProfile::Cuda)); }
TEST(GpuSpeculative, ChildGreedyDenseSame) { child_invariance(dense_options(), true, host_of(RefProfile::Cuda)); }
TEST(GpuSpeculative, ChildGreedyHybrid) { child_invariance(hybrid_options(), false, host_of(RefProfile::Vulkan)); }

// The child's passes have their own graph keys on the shared device.
TEST(GpuSpeculative, ChildHasItsOwnGraphTag) {
  auto w = load_with_draft(dense_options(), dense_options());
  const auto l = as_loaded(*w);
  GpuModel g = gpu_drafting(*l, host(), 2);
  ASSERT_TRUE(g.draft_child);
  EXPECT_NE(pass_graph_key(g, 1, attention_split(0, 1)), pass_graph_key(*g.draft_child, 1, attention_split(0, 1)));
  // Without a draft length no child is loaded.
  GpuModel none = gpu_drafting(*l, host(), 0);
  EXPECT_FALSE(none.draft_child);
}

// Two-sample chi-square over the token after the prompt: sampled rounds
// with drafts against plain sampling, both seeded. Tokens expected fewer
// than 5 times are pooled into one bin; the statistic is compared with a
// bound past the 0.9999 quantile of its degrees of freedom.
bool same_distribution(const std::map<std::uint32_t, int>& a, const std::map<std::uint32_t, int>& b) {
  std::map<std::uint32_t, std::pair<int, int>> both;
  for (auto [t, c] : a) both[t].first = c;
  for (auto [t, c] : b) both[t].second = c;
  std::vector<std::pair<int, int>> bins;
  std::pair<int, int> rare{0, 0};
  for (auto [t, c] : both) {
    if (c.first + c.second < 10) {
      rare.first += c.first;
      rare.second += c.second;
    } else {
      bins.push_back(c);
    }
  }
  if (rare.first + rare.second > 0) bins.push_back(rare);
  double x = 0;
  for (auto [p, q] : bins) {
    const double e = (p + q) / 2.0;
    x += (p - e) * (p - e) / e + (q - e) * (q - e) / e;
  }
  const double dof = static_cast<double>(bins.size()) - 1;
  // Wilson-Hilferty: the 0.9999 quantile of chi-square with dof degrees.
  const double z = 3.719, h = 2.0 / (9.0 * dof);
  const double bound = dof * std::pow(1.0 - h + z * std::sqrt(h), 3.0);
  EXPECT_LT(x, bound) << bins.size() << " bins";
  return x < bound;
}

// Rounds per histogram. Each is the same round on other random numbers, so
// the sanitizer tree, where a round costs several times as much, draws fewer:
// its checks see every path of a round in the first few, and the release
// tree's histograms keep the statistical power.
const int kSampledRuns = address_sanitizer_build() ? 400 : 1500;

template <class Round>
std::map<std::uint32_t, int> sampled_histogram(GpuModel& g, int runs, std::uint64_t seed, Round round) {
  prefill(g);
  Sampler s = default_sampler();
  s.temp = 1.0f;
  s.rng_state = seed_state(seed);
  const std::uint64_t start = g.position;
  std::map<std::uint32_t, int> counts;
  for (int i = 0; i < runs; ++i) {
    for (GpuModel* sh = &g; sh; sh = sh->next_shard.get()) sh->position = start;
    g.tokens.resize(start);
    SpecRound r = round(g, s).value();
    ++counts[r.kept > 1 ? r.tokens[1] : r.next];
  }
  return counts;
}

TEST(GpuSpeculative, SamplingKeepsTheDistribution) {
  TinyModelOptions o = dense_options();
  o.weight_range = 0.3f;  // a peaked distribution, so that drafts often pass
  TinyModelOptions d = o;
  d.n_layer = 2;
  d.seed = 9;
  auto w = load_with_draft(o, d);
  const auto owned = as_loaded(*w);
  const Loaded& l = *owned;
  const int runs = kSampledRuns;
  GpuModel plain = gpu(l, host());
  const auto want = sampled_histogram(plain, runs, 5, [](GpuModel& m, Sampler& s) { return plain_round(m, 7, s); });
  // A fixed proposal settled token by token (the n-gram drafts' rule): the
  // most likely token, then another.
  std::uint32_t top = 0;
  int most = 0;
  for (auto [t, c] : want)
    if (c > most) most = c, top = t;
  GpuModel fixed = gpu_drafting(l, host(), 3);
  std::uint64_t fixed_accepted = 0;
  const auto got_fixed = sampled_histogram(fixed, runs, 6, [&](GpuModel& m, Sampler& s) -> Result<SpecRound> {
    const std::vector<std::uint32_t> fed{7, top, 3};
    const Verdict v = TRY(verify_drafts(m, fed, s));
    fixed_accepted += v.accepted > 0;
    SpecRound r;
    r.tokens = fed;
    r.kept = v.accepted + 1;
    r.next = v.next;
    r.accepted = v.accepted;
    return r;
  });
  EXPECT_TRUE(same_distribution(want, got_fixed));
  EXPECT_GT(fixed_accepted, 0u);
  // A draft child's drafts settled against their draft distributions.
  GpuModel child = gpu_drafting(l, host(), 2);
  ASSERT_TRUE(child.draft_child);
  const auto got_child = sampled_histogram(child, runs, 7, [&](GpuModel& m, Sampler& s) -> Result<SpecRound> {
    TRY(sync_drafters(m, m.tokens));
    return draft_child_step(m, 7, s);
  });
  EXPECT_TRUE(same_distribution(want, got_child));
  EXPECT_GT(child.spec_accepted, 0u);
  EXPECT_LT(child.spec_accepted, child.spec_offered);
}

// Sampled DFlash rounds with a candidate selector: each drafted token is
// drawn over its position's rescored candidates and settled against that
// distribution, so the first token keeps plain sampling's distribution.
TEST(GpuSpeculative, SamplingDflashSelector) {
  TinyModelOptions o = dense_options();
  o.weight_range = 0.3f;
  fixture::TinyDflashOptions d;
  d.selector_rank = 32;
  d.selector_top_k = 6;
  d.output_multiplier = 0.5f;
  auto w = load_with_dflash(o, d);
  const auto owned = as_loaded(*w);
  const int runs = kSampledRuns;
  GpuModel plain = gpu(*owned, host());
  const auto want = sampled_histogram(plain, runs, 5, [](GpuModel& m, Sampler& s) { return plain_round(m, 7, s); });
  GpuModel g = gpu_drafting(*owned, host(), 3);
  ASSERT_TRUE(g.dflash);
  const auto got = sampled_histogram(g, runs, 8, [](GpuModel& m, Sampler& s) { return dflash_step(m, 7, s); });
  EXPECT_TRUE(same_distribution(want, got));
  EXPECT_GT(g.spec_offered, 0u);
}

// The MTP head: rounds draft with it, and the tokens are plain greedy
// decoding's; the head's position follows the tokens it read.
void mtp_invariance(TinyModelOptions o, const MakeBackend& make) {
  o.mtp_head = true;
  auto l = load(o);
  ASSERT_TRUE(l->model->mtp.has_value());
  GpuModel plain = gpu(*l, make());
  EXPECT_FALSE(plain.mtp_head) << "no head without a draft length";
  const std::vector<std::uint32_t> want = plain_greedy(plain, 30);
  GpuModel g = gpu_drafting(*l, make(), 2);
  ASSERT_TRUE(g.mtp_head);
  Sampler s = default_sampler();
  const std::vector<std::uint32_t> got = rounds(g, 30, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
    return speculative_step(m, t, accepted, s);
  });
  EXPECT_EQ(got, want);
  EXPECT_GT(g.spec_offered, 0u);
  EXPECT_EQ(g.spec_offered % 2, 0u) << "two drafts a round";
  // The head read the prompt along (all but its first token, which follows
  // no hidden row) and every round's token.
  EXPECT_EQ(g.mtp_head->position + g.mtp_head->pending.size() + 1, g.position);
  // A new sequence starts the head afresh.
  g.mtp_head->mtp_history = 5;
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  EXPECT_EQ(g.mtp_head->position, 0u);
  EXPECT_EQ(g.mtp_head->mtp_history, 4095);
  EXPECT_TRUE(g.mtp_head->pending.empty());
}

TEST(GpuSpeculative, MtpGreedyDense) { mtp_invariance(dense_options(), host_of(RefProfile::Cuda)); }
TEST(GpuSpeculative, MtpGreedyHybrid) { mtp_invariance(hybrid_options(), host_of(RefProfile::Vulkan)); }

// A vocabulary subset of the given ids on the back end of `g`.
VocabSubset subset_of(GpuModel& g, std::vector<std::uint32_t> ids) {
  VocabSubset s;
  s.ids = std::move(ids);
  s.member.assign(g.model->config.n_vocab, 0);
  for (std::uint32_t id : s.ids) s.member[id] = 1;
  std::vector<std::uint32_t> words = s.ids;
  words.push_back(static_cast<std::uint32_t>(s.ids.size()));
  s.device = g.backend->alloc(4 * words.size()).value();
  EXPECT_TRUE(g.backend->upload(words.data(), 4 * words.size(), s.device, 0).has_value());
  return s;
}

// A subset of the given ids for the MTP head of `g`, in use.
void give_head_subset(GpuModel& g, std::vector<std::uint32_t> ids) {
  g.mtp_head->subset = subset_of(g, std::move(ids));
  g.mtp_head->vocab_subset_on = true;
  g.mtp_head->outside_vocab = 0;
}

// On a rotated file the MTP head drafts greedy-invariant, and its logits are
// those of the same model stored without the rotation.
TEST(GpuSpeculative, MtpGreedyRotated) {
  TinyModelOptions o = hybrid_options();
  o.n_head = 1;
  o.n_head_kv = 1;
  o.hadamard = true;
  mtp_invariance(o, host_of(RefProfile::Cuda));
  // The head's logits after the prompt: over the whole vocabulary, or over
  // a subset of its rows.
  auto head_logits = [](TinyModelOptions opts, bool subset) {
    opts.mtp_head = true;
    auto l = load(opts);
    GpuModel g = gpu_drafting(*l, host(), 2);
    EXPECT_TRUE(g.mtp_head);
    if (subset) give_head_subset(g, {3, 7, 11, 20, 42});
    for (std::uint32_t t : kPrompt) EXPECT_TRUE(gpu_step_logits(g, t).has_value());
    const std::array<std::uint32_t, 1> one{7};
    auto id = run_mtp_head(g, one, draft_head_hidden_row(g, 0), true);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    std::vector<float> out(subset ? 5 : l->model->config.n_vocab);
    EXPECT_TRUE(g.backend->download(g.logits_rows, 0, out.data(), 4 * out.size()).has_value());
    return out;
  };
  TinyModelOptions plain = o;
  plain.hadamard = false;
  for (bool subset : {false, true})
    expect_close(head_logits(o, subset), head_logits(plain, subset), subset ? "subset logits" : "head logits");
}

std::vector<float> download_floats(GpuModel& g, const GpuBuffer& b, std::uint64_t at, std::uint64_t n) {
  std::vector<float> out(n);
  EXPECT_TRUE(g.backend->download(b, 4 * at, out.data(), 4 * n).has_value());
  return out;
}

// The best of `ids` by `row`, the first of equal ones.
std::uint32_t best_of(const std::vector<float>& row, const std::vector<std::uint32_t>& ids) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < ids.size(); ++k)
    if (row[ids[k]] > row[ids[best]]) best = k;
  return ids[best];
}

// With its subset in use the MTP head scores only the subset's rows of the
// output head, exactly the whole vocabulary's logits of its last row at
// those ids, and its pick is the best of them mapped back to its token id;
// for passes of one and of three rows. The two forms of a pass are captured
// under keys of their own: turning the subset off and on again replays
// the form asked for, never the other.
TEST(GpuSpeculative, MtpSubsetPicks) {
  TinyModelOptions o = dense_options();
  o.mtp_head = true;
  auto l = load(o);
  auto owned_backend = host(RefProfile::Vulkan);
  HostBackend& hb = *owned_backend;
  GpuModel g = gpu_drafting(*l, std::move(owned_backend), 2);
  ASSERT_TRUE(g.mtp_head);
  EXPECT_FALSE(g.mtp_head->subset) << "no subset for a small vocabulary";
  const std::uint64_t V = o.n_vocab;
  ASSERT_TRUE(gpu_prefill(g, std::span(kPrompt).first(kPrompt.size() - 3), no_between_chunks()).has_value());
  ASSERT_TRUE(gpu_step_tokens(g, std::span(kPrompt).last(3)).has_value());
  const std::array<std::uint32_t, 3> fed{7, 64, 30};
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{3}}) {
    SCOPED_TRACE(::testing::Message() << n << " rows");
    const std::span<const std::uint32_t> in = std::span(fed).first(n);
    const DevAddr hidden = draft_head_hidden_row(g, 3 - n);
    const std::uint64_t c0 = g.mtp_head->position;
    // Each pass reads the same positions again.
    auto pass = [&](bool on) {
      g.mtp_head->position = c0;
      g.mtp_head->vocab_subset_on = on;
      auto id = run_mtp_head(g, in, hidden, true);
      EXPECT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(g.mtp_head->position, c0 + n);
      return id.value_or(~0u);
    };
    g.mtp_head->subset.reset();
    const std::uint32_t full = pass(false);
    const std::vector<float> row = download_floats(g, g.logits_rows, (n - 1) * V, V);
    EXPECT_EQ(full, host_argmax(row));
    // The upper half and the prompt's tokens, without the whole
    // vocabulary's pick: a pick's place in the list is mostly another id.
    std::vector<std::uint32_t> ids;
    for (std::uint32_t t = 0; t < V; ++t)
      if (t != full && (t >= V / 2 || std::find(kPrompt.begin(), kPrompt.end(), t) != kPrompt.end()))
        ids.push_back(t);
    give_head_subset(g, ids);
    const std::uint32_t want = best_of(row, ids);
    for (const bool on : {true, false, true, false}) {
      SCOPED_TRACE(on ? "subset" : "whole vocabulary");
      EXPECT_EQ(pass(on), on ? want : full);
      if (!on) continue;
      const std::vector<float> scored = download_floats(g, g.logits_rows, 0, ids.size());
      for (std::size_t k = 0; k < ids.size(); ++k) ASSERT_EQ(scored[k], row[ids[k]]) << "id " << ids[k];
    }
    const std::int32_t split = attention_split(c0, n);
    EXPECT_TRUE(hb.holds_graph(head_graph_key(g, hidden, n, true, split, true)));
    EXPECT_TRUE(hb.holds_graph(head_graph_key(g, hidden, n, true, split, false)));
    EXPECT_NE(head_graph_key(g, hidden, n, true, split, true), head_graph_key(g, hidden, n, true, split, false));
  }
}

// Rounds whose MTP head drafts from a subset give plain greedy decoding's
// tokens: a subset that holds the whole reply stays in use and every draft
// is one of its ids; one that holds only the prompt's tokens and the upper
// half of the vocabulary is turned off by the reply's tokens outside it, and
// the head drafts over the whole vocabulary from then on (unless
// `whole_reply_only`).
void mtp_subset_invariance(TinyModelOptions o, const MakeBackend& make, bool whole_reply_only = false) {
  o.mtp_head = true;
  auto l = load(o);
  GpuModel plain = gpu(*l, make());
  const std::vector<std::uint32_t> want = plain_greedy(plain, 30);
  const std::uint32_t V = o.n_vocab;
  auto in_prompt = [](std::uint32_t t) { return std::find(kPrompt.begin(), kPrompt.end(), t) != kPrompt.end(); };
  for (const bool whole_reply : {true, false}) {
    if (!whole_reply && whole_reply_only) break;
    SCOPED_TRACE(whole_reply ? "the reply in the subset" : "reply tokens outside the subset");
    std::vector<std::uint32_t> ids;
    for (std::uint32_t t = 0; t < V; ++t)
      if (t >= V / 2 || in_prompt(t) || (whole_reply && std::find(want.begin(), want.end(), t) != want.end()))
        ids.push_back(t);
    GpuModel g = gpu_drafting(*l, make(), 2);
    ASSERT_TRUE(g.mtp_head);
    give_head_subset(g, ids);
    Sampler s = default_sampler();
    std::uint64_t rounds_on = 0, rounds_off = 0;
    const std::vector<std::uint32_t> got = rounds(g, 30, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
      const bool on = m.mtp_head->vocab_subset_on;
      auto r = speculative_step(m, t, accepted, s);
      if (r && r->tokens.size() > 1) {
        ++(on ? rounds_on : rounds_off);
        for (std::size_t i = 1; on && i < r->tokens.size(); ++i) {
          EXPECT_EQ(m.mtp_head->subset->member[r->tokens[i]], 1) << "draft " << r->tokens[i];
        }
      }
      return r;
    });
    EXPECT_EQ(got, want);
    EXPECT_GT(rounds_on, 0u);
    EXPECT_EQ(g.mtp_head->vocab_subset_on, whole_reply);
    if (!whole_reply) {
      EXPECT_GT(rounds_off, 0u);
    }
  }
}

TEST(GpuSpeculative, MtpSubsetGreedyDense) { mtp_subset_invariance(dense_options(), host_of(RefProfile::Vulkan)); }
TEST(GpuSpeculative, MtpSubsetGreedyHybrid) { mtp_subset_invariance(hybrid_options(), host_of(RefProfile::Vulkan)); }

// Tokens outside the MTP head's subset: four keep it in use, the fifth turns
// it off for the rest of the sequence and the head then scores the whole
// vocabulary; a new sequence (a reset, a prompt at position 0, every chat
// prefill, every server prompt) counts afresh, each prompt token once, the
// reused prefix included.
TEST(GpuSpeculative, MtpSubsetTurnsOff) {
  TinyModelOptions o = dense_options();
  o.mtp_head = true;
  auto l = load(o);
  GpuModel g = gpu_drafting(*l, host(RefProfile::Vulkan), 2);
  ASSERT_TRUE(g.mtp_head);
  GpuDraftHead& head = *g.mtp_head;
  ASSERT_TRUE(gpu_prefill(g, kPrompt, no_between_chunks()).has_value());
  const std::uint64_t c0 = head.position;
  const std::array<std::uint32_t, 1> one{7};
  auto pick = [&]() {
    head.position = c0;
    return run_mtp_head(g, one, draft_head_hidden_row(g, 0), true).value_or(~0u);
  };
  const std::uint32_t full = pick();
  // Five tokens neither in the prompt nor the whole vocabulary's pick
  // stay outside; the rest is the subset.
  std::vector<std::uint32_t> out, ids;
  for (std::uint32_t t = 3; out.size() < 5; t += 2)
    if (t != full && std::find(kPrompt.begin(), kPrompt.end(), t) == kPrompt.end()) out.push_back(t);
  for (std::uint32_t t = 0; t < o.n_vocab; ++t)
    if (t != full && std::find(out.begin(), out.end(), t) == out.end()) ids.push_back(t);
  give_head_subset(g, ids);
  const std::span<const std::uint32_t> four = std::span(out).first(4);
  count_out_of_subset(g, four);
  count_out_of_subset(g, kPrompt);
  EXPECT_TRUE(head.vocab_subset_on) << "four outside";
  EXPECT_EQ(head.outside_vocab, 4u);
  EXPECT_NE(pick(), full) << "the subset's pick";
  count_out_of_subset(g, std::span(out).last(1));
  EXPECT_FALSE(head.vocab_subset_on) << "the fifth";
  EXPECT_EQ(pick(), full) << "the whole vocabulary again";
  count_out_of_subset(g, kPrompt);
  EXPECT_FALSE(head.vocab_subset_on) << "off for the rest of the sequence";
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  EXPECT_TRUE(head.vocab_subset_on) << "a new sequence";
  EXPECT_EQ(head.outside_vocab, 0u);

  // Prompts through the command line's prefill: the tokens count as they
  // are embedded, once.
  std::vector<std::uint32_t> with_four(kPrompt.begin(), kPrompt.end());
  with_four.insert(with_four.begin() + 3, four.begin(), four.end());
  ASSERT_TRUE(prefill_and_report(g, with_four).has_value());
  EXPECT_TRUE(head.vocab_subset_on) << "a prompt with four tokens outside";
  EXPECT_EQ(head.outside_vocab, 4u);
  ASSERT_TRUE(prefill_and_report(g, std::span(out).last(1)).has_value());
  EXPECT_FALSE(head.vocab_subset_on) << "the fifth token of the sequence";
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  ASSERT_TRUE(prefill_and_report(g, std::span(out).last(1)).has_value());
  EXPECT_EQ(head.outside_vocab, 1u);
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  head.vocab_subset_on = false;
  ASSERT_TRUE(prefill_and_report(g, kPrompt).has_value());
  EXPECT_TRUE(head.vocab_subset_on) << "a prompt at position 0";

  // Chat prefills: each starts afresh; the second reads all but the last
  // token from the snapshot the first kept, and they count once.
  for (const std::uint64_t outside : {std::uint64_t{4}, std::uint64_t{5}}) {
    SCOPED_TRACE(::testing::Message() << outside << " tokens outside");
    std::vector<std::uint32_t> prompt(kPrompt.begin(), kPrompt.end());
    prompt.insert(prompt.begin() + 2, out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outside));
    head.vocab_subset_on = false;
    head.outside_vocab = 7;
    auto first = prefill_cached(g, prompt, 0, prompt.size() - 1, no_between_chunks());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(head.vocab_subset_on, outside < 5);
    auto again = prefill_cached(g, prompt, 0, prompt.size() - 1, no_between_chunks());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->second, prompt.size() - 1) << "the reused prefix";
    EXPECT_EQ(head.vocab_subset_on, outside < 5);
    EXPECT_EQ(head.outside_vocab, outside);
  }

  // A server prompt starts afresh too; the next prompt of its owner goes on
  // from it, the reused prefix counted once.
  auto seq = gpu_sequences(g);
  head.vocab_subset_on = false;
  auto a = seq->prefill(with_four, 0, 0, 1, nullptr, {});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(head.vocab_subset_on);
  EXPECT_EQ(head.outside_vocab, 4u);
  ASSERT_TRUE(seq->release(a->slot).has_value());
  std::vector<std::uint32_t> longer = with_four;
  longer.push_back(kPrompt[0]);
  auto b = seq->prefill(longer, 0, 0, 1, nullptr, {});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_GT(b->reused, 0u);
  EXPECT_TRUE(head.vocab_subset_on);
  EXPECT_EQ(head.outside_vocab, 4u);
  ASSERT_TRUE(seq->release(b->slot).has_value());
  longer.push_back(out[4]);
  ASSERT_TRUE(seq->prefill(longer, 0, 0, 1, nullptr, {}).has_value());
  EXPECT_FALSE(head.vocab_subset_on) << "the reused four and a fifth";
}

// At load: an MTP layer of a large vocabulary gets its subset from the
// file's token texts on a back end with the row product, in use; none
// without the row product or with TORVEX_MTP_FULL_VOCAB. The built subset
// serves the head's pass: its pick is the best of its ids by the whole
// vocabulary's logits.
TEST(GpuSpeculative, MtpSubsetAtLoad) {
  TinyModelOptions o = dense_options();
  o.mtp_head = true;
  o.n_vocab = 70000;
  o.n_layer = 1;
  o.matrix_type = QuantType::Q8_0;
  auto l = load(o);
  // Ids from 4096 on alternate between a Latin and a CJK text.
  GgufArray tokens;
  for (std::uint32_t i = 0; i < o.n_vocab; ++i) tokens.push_back(GgufValue::str(i >= 4096 && i % 2 == 1 ? "ä¸Ń" : "Ġword"));
  l->file->metadata["tokenizer.ggml.tokens"] = GgufValue::arr(std::move(tokens));
  {
    GpuModel cuda = gpu_drafting(*l, host(RefProfile::Cuda), 2);
    ASSERT_TRUE(cuda.mtp_head);
    EXPECT_FALSE(cuda.mtp_head->subset) << "no row product";
  }
  {
    set_run_switch("TORVEX_MTP_FULL_VOCAB", "");
    GpuModel full = gpu_drafting(*l, host(RefProfile::Vulkan), 2);
    set_run_switch("TORVEX_MTP_FULL_VOCAB", std::nullopt);
    ASSERT_TRUE(full.mtp_head);
    EXPECT_FALSE(full.mtp_head->subset) << "TORVEX_MTP_FULL_VOCAB";
  }
  GpuModel g = gpu_drafting(*l, host(RefProfile::Vulkan), 2);
  ASSERT_TRUE(g.mtp_head && g.mtp_head->subset);
  const VocabSubset& s = *g.mtp_head->subset;
  EXPECT_TRUE(g.mtp_head->vocab_subset_on);
  EXPECT_EQ(s.ids.size(), 4096 + (o.n_vocab - 4096) / 2);
  ASSERT_TRUE(gpu_prefill(g, std::span(kPrompt).first(4), no_between_chunks()).has_value());
  const std::uint64_t c0 = g.mtp_head->position;
  const std::array<std::uint32_t, 1> one{7};
  g.mtp_head->vocab_subset_on = false;
  ASSERT_TRUE(run_mtp_head(g, one, draft_head_hidden_row(g, 0), true).has_value());
  const std::vector<float> row = download_floats(g, g.logits_rows, 0, o.n_vocab);
  g.mtp_head->position = c0;
  g.mtp_head->vocab_subset_on = true;
  auto id = run_mtp_head(g, one, draft_head_hidden_row(g, 0), true);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, best_of(row, s.ids));
}

// An MTP head with routed experts: they share the shard's expert cache, and
// the ones without a slot run on the head's own CPU worker (its own mailbox
// and step sequence). With budgets that hold all, half and none of the
// experts, and with combines that give up waiting (Vulkan profile), the
// head's logits are those of the head with every expert on the device, the
// rounds give plain greedy decoding's tokens, and the head's routes are
// counted as its layer's.
TEST(GpuSpeculative, MtpHeadWithRoutedExperts) {
  fixture::TempDir cache;
  fixture::ScopedEnv home("XDG_CACHE_HOME", cache.path().c_str());
  TinyModelOptions o = dense_options();
  o.arch = "qwen3moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 32;
  o.shared_expert = true;
  o.mtp_head = true;
  auto l = load(o);
  ASSERT_TRUE(l->model->mtp.has_value());
  ASSERT_TRUE(l->model->mtp->layer.ffn.moe);
  const std::uint64_t n_layer = l->model->config.n_layer;
  // Gate, up and down of one expert, f32: 3 x 32 x 64 x 4 bytes; four MoE
  // layers with the head's make 32 experts.
  constexpr std::uint64_t kSlot = 3 * 32 * 64 * 4;
  auto make = [](std::uint64_t budget, RefProfile p) {
    auto b = host(p);
    b->mem_script = {MemInfo{std::uint64_t{8} << 30, std::uint64_t{16} << 30},
                     MemInfo{budget, std::uint64_t{16} << 30}};
    if (p == RefProfile::Vulkan) b->mailbox_polls = 1;
    return b;
  };
  // The head's logits for one draft after the prompt.
  auto head_logits = [&](GpuModel& g) {
    EXPECT_TRUE(gpu_prefill(g, std::span(kPrompt).first(kPrompt.size() - 1), no_between_chunks()).has_value());
    EXPECT_TRUE(gpu_step_logits(g, kPrompt.back()).has_value());
    const std::array<std::uint32_t, 1> one{7};
    auto id = run_mtp_head(g, one, draft_head_hidden_row(g, 0), true);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    std::vector<float> out(l->model->config.n_vocab);
    EXPECT_TRUE(g.backend->download(g.logits_rows, 0, out.data(), 4 * out.size()).has_value());
    EXPECT_EQ(id.value_or(0), host_argmax(out));
    return out;
  };
  GpuModel all = gpu_drafting(*l, make(std::uint64_t{1} << 30, RefProfile::Cuda), 2);
  ASSERT_TRUE(all.mtp_head && all.expert_cache);
  ASSERT_TRUE(all.expert_cache->layers.size() > n_layer && all.expert_cache->layers[n_layer]);
  EXPECT_EQ(all.expert_cache->resident(), 32u);
  EXPECT_EQ(all.mtp_head->worker, nullptr);
  const std::vector<float> want_logits = head_logits(all);
  GpuModel plain = gpu(*l, make(std::uint64_t{1} << 30, RefProfile::Cuda));
  const std::vector<std::uint32_t> want = plain_greedy(plain, 24);
  struct Case {
    std::uint64_t slots;
    RefProfile profile;
  };
  for (const Case k : {Case{32, RefProfile::Cuda}, Case{16, RefProfile::Cuda}, Case{0, RefProfile::Cuda},
                       Case{16, RefProfile::Vulkan}}) {
    SCOPED_TRACE(::testing::Message() << k.slots << " slots"
                                      << (k.profile == RefProfile::Vulkan ? ", combines give up" : ""));
    GpuModel h = gpu_drafting(*l, make(k.slots * kSlot, k.profile), 2);
    ASSERT_TRUE(h.mtp_head);
    EXPECT_EQ(h.expert_cache->resident(), k.slots);
    EXPECT_EQ(h.mtp_head->worker != nullptr, !moe_layer_gpu_only(h));
    expect_close(head_logits(h), want_logits, "head logits");
    GpuModel g = gpu_drafting(*l, make(k.slots * kSlot, k.profile), 2);
    Sampler s = default_sampler();
    const std::vector<std::uint32_t> got = rounds(g, 24, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
      return speculative_step(m, t, accepted, s);
    });
    EXPECT_EQ(got, want);
    EXPECT_GT(g.spec_offered, 0u);
    if (k.slots < 32) {
      // Every head pass read its routes back: one row per token it read.
      EXPECT_GT(g.experts.head_route_reads, 0u);
      const ExpertCache& c = *g.expert_cache;
      float head_usage = 0;
      for (std::uint64_t e = 0; e < c.n_expert; ++e) head_usage += c.usage[n_layer * c.n_expert + e];
      EXPECT_GT(head_usage, 0.0f);
      if (k.slots == 0) {
        EXPECT_EQ(g.experts.hits, 0u);
      }
    }
  }
}

// The cascade with an n-gram drafter in front of the MTP head: the head
// reads its pending drafts and the token before the n-gram draft is
// verified, so that it holds every position of the sequence but the first
// and its pending drafts; the tokens are plain greedy decoding's.
void cascade_head_invariance(TinyModelOptions o, const MakeBackend& make) {
  o.mtp_head = true;
  auto l = load(o);
  GpuModel plain = gpu(*l, make());
  const std::vector<std::uint32_t> want = plain_greedy(plain, 40);
  GpuModel g = gpu_drafting(*l, make(), 2);
  ASSERT_TRUE(g.mtp_head);
  // An earlier reply in the history: n-gram drafts in some rounds, the
  // head's drafts in the others.
  attach_history_drafter(g, want, 3, 8, 8, [](std::size_t i) { return i % 7 == 5; });
  Sampler s = default_sampler();
  const std::vector<std::uint32_t> got = rounds(g, 40, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
    const std::uint64_t head_before = m.mtp_head->position;
    auto r = gpu_generate(m, t, accepted, s);
    if (r) {
      EXPECT_EQ(m.mtp_head->position + m.mtp_head->pending.size() + 1, m.position);
      EXPECT_GT(m.mtp_head->position, head_before);
    }
    return r;
  });
  EXPECT_EQ(got, want);
  // The history's drafts are mostly right; the head's random ones hardly.
  EXPECT_GT(g.spec_accepted, 0u);
}

TEST(GpuSpeculative, CascadeHeadDense) { cascade_head_invariance(dense_options(), host_of(RefProfile::Cuda)); }
TEST(GpuSpeculative, CascadeHeadHybrid) { cascade_head_invariance(hybrid_options(), host_of(RefProfile::Vulkan)); }

// Tokens the sequence must take between rounds (a closing text): the head
// reads its pending drafts and each token, the model steps on each; the
// head then holds every position and the rounds go on as plain greedy
// decoding over the same tokens does.
TEST(GpuSpeculative, MtpAcceptTokens) {
  TinyModelOptions o = dense_options();
  o.mtp_head = true;
  auto l = load(o);
  GpuModel g = gpu_drafting(*l, host(), 3);
  ASSERT_TRUE(gpu_prefill(g, std::span(kPrompt).first(kPrompt.size() - 1), no_between_chunks()).has_value());
  EXPECT_EQ(g.mtp_head->position + 1, g.position) << "the head reads the prompt along";
  Sampler s = default_sampler();
  // Rounds until a round accepted drafts (the head holds them pending); its
  // chosen token stays unfed.
  std::vector<std::uint32_t> read(kPrompt.begin(), kPrompt.end() - 1);
  std::uint32_t tok = kPrompt.back();
  std::uint64_t accepted = 0;
  for (int i = 0; i < 12 && (i < 3 || accepted == 0); ++i) {
    SpecRound r = speculative_step(g, tok, accepted, s).value();
    read.insert(read.end(), r.tokens.begin(), r.tokens.begin() + static_cast<std::ptrdiff_t>(r.kept));
    tok = r.next;
    accepted = r.accepted;
  }
  const std::vector<std::uint32_t> forced{40, 41, 42};
  std::uint64_t rows = accepted;
  const std::vector<float> logits = mtp_accept_tokens(g, forced, rows).value();
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(g.mtp_head->position + 1, g.position);
  EXPECT_TRUE(g.mtp_head->pending.empty());
  // The reference reads the same tokens plainly.
  GpuModel ref = gpu(*l, host());
  std::vector<float> ref_logits;
  for (std::uint32_t t : read) ref_logits = gpu_step_logits(ref, t).value();
  for (std::uint32_t t : forced) ref_logits = gpu_step_logits(ref, t).value();
  EXPECT_EQ(g.position, ref.position);
  ASSERT_EQ(host_argmax(logits), host_argmax(ref_logits));
  // Rounds go on from the last forced token's logits as plain decoding does.
  tok = static_cast<std::uint32_t>(host_argmax(logits));
  std::uint32_t ref_tok = tok;
  accepted = 0;
  std::vector<std::uint32_t> after, ref_after;
  while (after.size() < 10) {
    SpecRound r = speculative_step(g, tok, accepted, s).value();
    for (std::uint64_t i = 1; i < r.kept; ++i) after.push_back(r.tokens[i]);
    after.push_back(r.next);
    tok = r.next;
    accepted = r.accepted;
  }
  after.resize(10);
  while (ref_after.size() < 10) ref_after.push_back(ref_tok = gpu_step_argmax(ref, ref_tok).value());
  EXPECT_EQ(after, ref_after);
}

// The first `rows` key and value rows (`kvw` values each) of the draft
// heads of two models are the same within the rounding of the two roads'
// products (the chunk pass's and the decode step's).
void expect_head_cache_near(GpuModel& chunked, GpuModel& stepwise, std::uint64_t rows, std::uint64_t kvw) {
  auto cache = [&](GpuModel& g, const GpuBuffer& buf) {
    std::vector<std::uint16_t> half(rows * kvw);
    EXPECT_TRUE(g.backend->download(buf, 0, half.data(), 2 * half.size()).has_value());
    std::vector<float> out(half.size());
    for (std::size_t i = 0; i < half.size(); ++i) out[i] = f16_to_f32(half[i]);
    return out;
  };
  for (bool keys : {true, false}) {
    SCOPED_TRACE(keys ? "keys" : "values");
    const GpuKvCache& ck = chunked.mtp_head->layer.kv;
    const GpuKvCache& sk = stepwise.mtp_head->layer.kv;
    const std::vector<float> want = cache(stepwise, keys ? sk.k[0] : sk.v[0]);
    const std::vector<float> got = cache(chunked, keys ? ck.k[0] : ck.v[0]);
    float largest = 0, diff = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      largest = std::max(largest, std::fabs(want[i]));
      diff = std::max(diff, std::fabs(want[i] - got[i]));
    }
    EXPECT_GT(largest, 0.0f);
    EXPECT_LE(diff, 0.02f * largest) << "every row of the prompt, the last chunk's included";
  }
}

// Greedy rounds with the model's drafter from where the model stands,
// `first` fed first: the first `n` tokens after it.
std::vector<std::uint32_t> rounds_after(GpuModel& g, std::uint32_t first, std::size_t n) {
  Sampler s = default_sampler();
  std::vector<std::uint32_t> got;
  std::uint32_t t = first;
  std::uint64_t accepted = 0;
  while (got.size() < n) {
    Result<SpecRound> r = speculative_step(g, t, accepted, s);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) break;
    for (std::uint64_t i = 1; i < r->kept; ++i) got.push_back(r->tokens[i]);
    got.push_back(t = r->next);
    accepted = r->accepted;
  }
  got.resize(n);
  return got;
}

// A prompt read in chunks feeds the MTP head as a prompt read token by
// token does: the head ends at the same position with the same key/value
// rows (within the rounding of the two roads' products), and the rounds
// after the prompt give plain greedy decoding's tokens.
TEST(GpuSpeculative, ChunkedPromptFeedsTheMtpHead) {
  TinyModelOptions o = dense_options();
  o.n_ff = 128;  // the chunk products' widths
  o.mtp_head = true;
  auto l = load(o);
  std::vector<std::uint32_t> prompt(40);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((i * 37 + 11) % 96);
  const std::span<const std::uint32_t> read = std::span(prompt).first(prompt.size() - 1);
  GpuModel stepwise = gpu_drafting(*l, host(), 2);
  ASSERT_FALSE(stepwise.prefill_plan);
  ASSERT_TRUE(gpu_prefill(stepwise, read, no_between_chunks()).has_value());
  GpuLoadArgs a;
  a.ctx = 256;
  a.draft_len = 2;
  a.chunk = 16;  // chunks of 16, 16 and 7 rows: the later ones follow a row of the one before
  GpuModel chunked = load_gpu_model(l->model, host(), a).value();
  ASSERT_TRUE(chunked.prefill_plan);
  chunked.short_prefill_threshold = 1;
  ASSERT_TRUE(gpu_prefill(chunked, read, no_between_chunks()).has_value());
  ASSERT_TRUE(chunked.mtp_head && stepwise.mtp_head);
  EXPECT_EQ(chunked.mtp_head->position, read.size() - 1);
  EXPECT_EQ(chunked.mtp_head->position, stepwise.mtp_head->position);
  expect_head_cache_near(chunked, stepwise, read.size() - 1, o.n_head_kv * o.head_dim);
  // The rounds go on from the chunked prompt as plain greedy decoding does.
  GpuModel plain = gpu(*l, host());
  std::vector<std::uint32_t> want;
  for (std::uint32_t t : read) ASSERT_TRUE(gpu_step_logits(plain, t).has_value());
  std::uint32_t t = prompt.back();
  while (want.size() < 20) want.push_back(t = gpu_step_argmax(plain, t).value());
  EXPECT_EQ(rounds_after(chunked, prompt.back(), 20), want);
  EXPECT_GT(chunked.spec_offered, 0u);
}

// With server slots whose caches start small and grow, the draft head's
// cache grows with them, and a verify pass grows the slot's cache before
// it checks the room: rounds from a prompt that ends just before the first
// capacity go on past it (they were "context full" there) with the tokens
// and the head's key/value rows of a model whose caches held the whole
// context from the start.
TEST(GpuSpeculative, DraftHeadCacheGrowsWithTheSlots) {
  TinyModelOptions o = chunk_dense();
  o.mtp_head = true;
  auto l = load(o);
  auto drafting = [&](std::uint64_t parallel) {
    GpuLoadArgs a;
    a.ctx = 1100;
    a.draft_len = 2;
    a.chunk = 128;
    a.parallel = parallel;
    GpuModel g = load_gpu_model(l->model, host(), a).value();
    g.short_prefill_threshold = 1;
    return g;
  };
  GpuModel grows = drafting(2);
  GpuModel whole = drafting(1);
  ASSERT_EQ(grows.slot_kv_capacity, (std::vector<std::uint64_t>{512, 512}));
  ASSERT_TRUE(grows.mtp_head && whole.mtp_head);
  EXPECT_EQ(grows.mtp_head->kv_positions, 512u);
  std::vector<std::uint32_t> prompt(511);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((i * 37 + 11) % 96);
  const std::span<const std::uint32_t> read = std::span(prompt).first(prompt.size() - 1);
  for (GpuModel* g : {&grows, &whole}) {
    auto r = gpu_prefill(*g, read, no_between_chunks());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(g->mtp_head->position, read.size() - 1);
  }
  EXPECT_EQ(grows.slot_kv_capacity[0], 512u);
  const std::vector<std::uint32_t> got = rounds_after(grows, prompt.back(), 12);
  EXPECT_EQ(got, rounds_after(whole, prompt.back(), 12));
  EXPECT_GT(grows.spec_offered, 0u);
  EXPECT_EQ(grows.slot_kv_capacity[0], 1024u);
  EXPECT_EQ(grows.mtp_head->kv_positions, 1024u);
  ASSERT_EQ(grows.mtp_head->position, whole.mtp_head->position);
  ASSERT_GT(grows.mtp_head->position, 512u);
  const std::uint64_t bytes = 2 * grows.mtp_head->position * o.n_head_kv * o.head_dim;
  auto rows = [&](GpuModel& g, const GpuBuffer& buf) {
    std::vector<std::uint8_t> out(bytes);
    EXPECT_TRUE(g.backend->download(buf, 0, out.data(), out.size()).has_value());
    return out;
  };
  const GpuKvCache& gk = grows.mtp_head->layer.kv;
  const GpuKvCache& wk = whole.mtp_head->layer.kv;
  EXPECT_EQ(rows(grows, gk.k[0]), rows(whole, wk.k[0]));
  EXPECT_EQ(rows(grows, gk.v[0]), rows(whole, wk.v[0]));
}

// A prompt read in chunks of 1, 7 or 32 rows or in one chunk feeds the
// EAGLE3 head as a prompt read token by token does: the chunk pass captures
// the rows before the head's target layers (given out of order, layer 0's
// rows being the embeddings), the head ends at the same position with the
// same key/value rows and the same row for the token after the prompt, and
// the rounds after the prompt give plain greedy decoding's tokens.
TEST(GpuSpeculative, ChunkedPromptFeedsTheEagle3Head) {
  struct Case {
    const char* name;
    TinyModelOptions o;
    MakeBackend make;
  };
  std::vector<std::uint32_t> prompt(40);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((i * 37 + 11) % 96);
  const std::span<const std::uint32_t> read = std::span(prompt).first(prompt.size() - 1);
  for (const Case& c : {Case{"dense", chunk_dense(), host_of(RefProfile::Cuda)},
                        Case{"hybrid", chunk_hybrid(), host_of(RefProfile::Vulkan)},
                        Case{"experts", chunk_moe(), host_of(RefProfile::Vulkan)}}) {
    SCOPED_TRACE(c.name);
    fixture::TinyEagle3Options e;
    e.target_layers = {2, 0, 1};
    auto w = load_with_eagle3(c.o, e);
    const auto owned = as_loaded(*w);
    GpuModel plain = gpu(*owned, c.make());
    for (std::uint32_t t : read) ASSERT_TRUE(gpu_step_logits(plain, t).has_value());
    std::vector<std::uint32_t> want;
    std::uint32_t t = prompt.back();
    while (want.size() < 20) want.push_back(t = gpu_step_argmax(plain, t).value());
    GpuModel stepwise = gpu_drafting(*owned, c.make(), 2);
    ASSERT_FALSE(stepwise.prefill_plan);
    ASSERT_TRUE(gpu_prefill(stepwise, read, no_between_chunks()).has_value());
    ASSERT_TRUE(stepwise.mtp_head && stepwise.mtp_head->eagle3);
    const std::uint64_t embd = c.o.n_embd;
    auto saved_row = [&](GpuModel& g) {
      std::vector<float> row(embd);
      EXPECT_TRUE(g.backend->download(g.mtp_head->eagle3->hidden_in, 0, row.data(), 4 * embd).has_value());
      return row;
    };
    const std::vector<float> want_row = saved_row(stepwise);
    for (std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{32}, std::uint64_t{read.size()}}) {
      SCOPED_TRACE("chunks of " + std::to_string(chunk));
      GpuLoadArgs a;
      a.ctx = 256;
      a.draft_len = 2;
      a.chunk = chunk;
      GpuModel chunked = load_gpu_model(owned->model, c.make(), a).value();
      ASSERT_TRUE(chunked.prefill_plan && chunked.prefill_plan->regions.contains("e3cap"));
      chunked.short_prefill_threshold = 1;
      ASSERT_TRUE(gpu_prefill(chunked, read, no_between_chunks()).has_value());
      EXPECT_EQ(chunked.mtp_head->position, read.size() - 1);
      EXPECT_EQ(chunked.mtp_head->position, stepwise.mtp_head->position);
      expect_head_cache_near(chunked, stepwise, read.size() - 1, e.n_head_kv * e.head_dim);
      const std::vector<float> got_row = saved_row(chunked);
      float largest = 0, diff = 0;
      for (std::size_t i = 0; i < embd; ++i) {
        largest = std::max(largest, std::fabs(want_row[i]));
        diff = std::max(diff, std::fabs(want_row[i] - got_row[i]));
      }
      EXPECT_GT(largest, 0.0f);
      EXPECT_LE(diff, 0.02f * largest) << "the projected rows of the prompt's last token";
      EXPECT_EQ(rounds_after(chunked, prompt.back(), 20), want);
      EXPECT_GT(chunked.spec_offered, 0u);
    }
  }
}

// The DFlash drafter: rounds draft whole blocks with it, the tokens are
// plain greedy decoding's, and its context follows the sequence (a prompt
// read token by token or in chunks, then every round's kept tokens).
void dflash_invariance(TinyModelOptions o, const MakeBackend& make, std::uint64_t chunk,
                       fixture::TinyDflashOptions d = {}) {
  o.n_ff = 128;  // the chunk products' widths
  d.target_layers = {0, static_cast<std::int32_t>(o.n_layer - 1)};
  d.embedding_scale = 1.5f;
  auto w = load_with_dflash(o, d);
  ASSERT_TRUE(w->model->config.dflash);
  const auto owned = as_loaded(*w);
  GpuModel plain = gpu(*owned, make());
  EXPECT_FALSE(plain.dflash) << "no drafter without a draft length";
  const std::vector<std::uint32_t> want = plain_greedy(plain, 30);
  GpuLoadArgs a;
  a.ctx = 256;
  a.draft_len = 3;
  a.chunk = chunk;
  GpuModel g = load_gpu_model(owned->model, make(), a).value();
  ASSERT_TRUE(g.dflash);
  g.short_prefill_threshold = 1;
  EXPECT_EQ(g.dflash->cur_block, 4u);
  Sampler s = default_sampler();
  const std::vector<std::uint32_t> got = rounds(g, 30, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
    // The context takes the rows the last pass captured.
    EXPECT_TRUE(dflash_capture_pending(m).has_value());
    EXPECT_EQ(m.dflash->ctx_filled, m.position);
    return speculative_step(m, t, accepted, s);
  });
  EXPECT_EQ(got, want);
  EXPECT_GT(g.spec_offered, 0u);
  EXPECT_EQ(g.spec_offered % 3, 0u) << "three drafts a round";
  // A new sequence empties the context.
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  EXPECT_EQ(g.dflash->ctx_filled, 0u);
}

TEST(GpuSpeculative, DflashGreedyDense) { dflash_invariance(dense_options(), host_of(RefProfile::Cuda), 0); }
TEST(GpuSpeculative, DflashGreedyHybrid) { dflash_invariance(hybrid_options(), host_of(RefProfile::Vulkan), 0); }
TEST(GpuSpeculative, DflashGreedyChunkedPrompt) { dflash_invariance(dense_options(), host_of(RefProfile::Cuda), 4); }
// A hyper-connection target drafts with its DFlash drafter: the captured
// rows are the mean of each row's streams, the tokens plain greedy
// decoding's, and the prompt goes in chunks (the chunk plan stays).
TEST(GpuSpeculative, DflashHyperConnectionTarget) {
  TinyModelOptions o = chunk_moe();
  o.hc_n = 2;
  o.hc_rank = 32;
  for (const std::uint64_t chunk : {0u, 4u}) {
    SCOPED_TRACE(chunk == 0 ? "prompt token by token" : "prompt in chunks of 4");
    dflash_invariance(o, host_of(RefProfile::Cuda), chunk);
  }
  // The captured row of a one-token pass is the mean of its two streams.
  fixture::TinyDflashOptions d;
  d.target_layers = {0, static_cast<std::int32_t>(o.n_layer - 1)};
  auto w = load_with_dflash(o, d);
  const auto owned = as_loaded(*w);
  GpuLoadArgs a;
  a.ctx = 256;
  a.draft_len = 3;
  a.chunk = 4;
  GpuModel g = load_gpu_model(owned->model, host(), a).value();
  ASSERT_TRUE(g.dflash);
  ASSERT_TRUE(g.prefill_plan.has_value());
  ASSERT_TRUE(gpu_step_logits(g, 5).has_value());
  const std::uint64_t e = g.model->config.n_embd;
  const std::vector<float> streams = download_floats(g, g.hidden_rows, 0, 2 * e);
  const std::vector<float> captured = download_floats(g, g.dflash->capture, e, e);
  for (std::uint64_t i = 0; i < e; i += 7) {
    const float sig = 1.0f / (1.0f + std::exp(-12.0f));
    EXPECT_NEAR(captured[i], sig * (streams[i] + streams[e + i]) / 2, 1e-5f) << i;
  }
  // A prompt read in chunks gives the drafter the context a prompt read
  // token by token gives it: the keys its layer keeps of the context.
  auto context_keys = [&](std::uint64_t chunk) {
    a.chunk = chunk;
    GpuModel m = load_gpu_model(owned->model, host(), a).value();
    m.short_prefill_threshold = 1;
    EXPECT_TRUE(gpu_prefill(m, std::span(kPrompt).first(10), no_between_chunks()).has_value());
    // (Token by token, the last passes' rows are still pending.)
    EXPECT_GE(m.dflash->ctx_filled, 8u);
    const auto& bytes = HostBackend::bytes(m.dflash->layers[0].k_cache);
    const std::uint64_t n = 8 * d.n_head_kv * d.head_dim;
    std::vector<float> out(n);
    for (std::uint64_t i = 0; i < n; ++i)
      out[i] = f16_to_f32(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    return out;
  };
  const std::vector<float> stepwise = context_keys(0), chunked = context_keys(4);
  for (std::size_t i = 0; i < stepwise.size(); ++i) ASSERT_NEAR(chunked[i], stepwise[i], 2e-2f) << i;
}
// Drafters with convolutions and with a candidate selector (its choices
// rather than the arg-max of each row).
fixture::TinyDflashOptions conv_drafter(fixture::TinyDflashOptions o) {
  o.conv_kernel_size = 3;
  o.conv_group_size = 16;
  return o;
}
fixture::TinyDflashOptions selector_dflash() {
  fixture::TinyDflashOptions d;
  d.selector_rank = 32;
  d.selector_top_k = 5;
  d.output_multiplier = 0.5f;
  return d;
}
TEST(GpuSpeculative, DflashGreedyConv) {
  dflash_invariance(dense_options(), host_of(RefProfile::Vulkan), 0, conv_drafter({}));
  dflash_invariance(hybrid_options(), host_of(RefProfile::Cuda), 4, conv_drafter({}));
}
TEST(GpuSpeculative, DflashGreedySelector) {
  dflash_invariance(dense_options(), host_of(RefProfile::Cuda), 0, selector_dflash());
}

// The cascade in front of the DFlash drafter: a long n-gram draft from a
// long match (an earlier reply in the history) is verified as it is, every
// other round is the drafter's; the tokens are plain greedy decoding's.
TEST(GpuSpeculative, CascadeDflash) {
  TinyModelOptions o = dense_options();
  fixture::TinyDflashOptions d;
  auto w = load_with_dflash(o, d);
  const auto owned = as_loaded(*w);
  GpuModel plain = gpu(*owned, host(RefProfile::Vulkan));
  const std::vector<std::uint32_t> want = plain_greedy(plain, 60);
  GpuModel g = gpu_drafting(*owned, host(RefProfile::Vulkan), 3);
  ASSERT_TRUE(g.dflash);
  // The history holds the reply with one token wrong.
  attach_history_drafter(g, want, 8, 16, 16, [](std::size_t i) { return i == 17; });
  Sampler s = default_sampler();
  std::uint64_t long_rounds = 0, block_rounds = 0;
  const std::vector<std::uint32_t> got = rounds(g, 60, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
    const std::uint64_t offered = m.spec_offered;
    auto r = gpu_generate(m, t, accepted, s);
    const std::uint64_t drafts = m.spec_offered - offered;
    if (drafts >= 14) ++long_rounds;
    if (drafts > 0 && drafts <= 3) ++block_rounds;
    return r;
  });
  EXPECT_EQ(got, want);
  EXPECT_GE(long_rounds, 1u) << "the remembered reply verified as an n-gram draft";
  EXPECT_GE(block_rounds, 1u) << "the drafter's blocks elsewhere";
  EXPECT_GE(g.spec_accepted, 14u);
  // The thresholds: 14 tokens from a match of 8.
  EXPECT_FALSE(ngram_draft_beats_dflash(13, 20));
  EXPECT_TRUE(ngram_draft_beats_dflash(14, 8));
  EXPECT_FALSE(ngram_draft_beats_dflash(14, 7));
  EXPECT_FALSE(ngram_draft_beats_dflash(0, 0));
}

// A run switch for the life of the object (absent afterwards).
struct ScopedSwitch {
  std::string name;
  ScopedSwitch(std::string n, std::optional<std::string> value) : name(std::move(n)) { set_run_switch(name, value); }
  ~ScopedSwitch() { set_run_switch(name, std::nullopt); }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;
};

// One block pass of the DFlash drafter against a plain scalar evaluation: a
// sequence of one token (its target rows captured by the step), the context
// of that position, and a block of the next token and R - 1 mask rows, every
// row attending over the context and the whole block. With convolutions each
// path convolves its input and its output (the two halves of its static taps,
// the same dynamic taps); with a selector the drafted rows' selector rows.
// Returns the logits of the drafted rows.
// With integer drafter matrices every per-row product reads the int8 copy
// of its input (the oracle keeps its inputs in floats: a looser bound).
std::vector<float> dflash_block_scalar(const fixture::TinyDflashOptions& o, std::uint64_t R, std::unique_ptr<Backend> be,
                                       float tolerance = 2e-3f) {
  auto w = load_with_dflash(dense_options(), o);
  const Model& m = *w->model;
  const auto owned = as_loaded(*w);
  GpuModel g = gpu_drafting(*owned, std::move(be), 3);
  EXPECT_TRUE(g.dflash);
  if (!g.dflash) return {};
  const GpuDflashDrafter& d = *g.dflash;
  const std::uint64_t E = o.n_embd, D = o.head_dim, H = o.n_head, K = o.n_head_kv, F = o.n_ff, J = 2, V = 96;
  const std::uint32_t t0 = 17, t1 = 42;
  EXPECT_TRUE(gpu_step_logits(g, t0).has_value());
  std::vector<float> cap(J * E);
  EXPECT_TRUE(g.backend->download(d.capture, 0, cap.data(), 4 * cap.size()).has_value());
  EXPECT_TRUE(dflash_capture_pending(g).has_value());
  EXPECT_EQ(d.ctx_filled, 1u);
  // The block: rows at positions 1..R, each seeing up to position R.
  std::vector<float> x(R * E);
  for (std::uint64_t r = 0; r < R; ++r) {
    const std::vector<float> e = embed_token(m, r == 0 ? t1 : o.mask_token).value();
    for (std::uint64_t i = 0; i < E; ++i) x[r * E + i] = e[i] * o.embedding_scale;
  }
  std::vector<std::uint32_t> pos(2 * R), extent(2 * R);
  for (std::uint64_t r = 0; r < R; ++r) {
    pos[2 * r] = static_cast<std::uint32_t>(1 + r);
    extent[2 * r] = static_cast<std::uint32_t>(R);
  }
  Backend& b = *g.backend;
  EXPECT_TRUE(b.upload(x.data(), 4 * x.size(), d.x, 0).has_value());
  EXPECT_TRUE(b.upload(pos.data(), 4 * pos.size(), d.block_positions, 0).has_value());
  EXPECT_TRUE(b.upload(extent.data(), 4 * extent.size(), d.block_extent, 0).has_value());
  auto pass = dflash_block_pass(g, R, 1);
  EXPECT_TRUE(pass.has_value()) << (pass ? "" : pass.error().message());
  std::vector<float> got((R - 1) * V), got_sel((R - 1) * o.selector_rank);
  EXPECT_TRUE(b.download(g.logits_rows, 0, got.data(), 4 * got.size()).has_value());
  if (o.selector_rank != 0) {
    EXPECT_TRUE(b.download(d.selector_rows, 0, got_sel.data(), 4 * got_sel.size()).has_value());
  }

  // The scalar evaluation from the file's tensors.
  auto tensor = [&](const std::string& name) {
    const TensorView v = weights_tensor(m.weights, name).value();
    std::vector<float> out(v.ne0 * v.ne1);
    dequantize_row(v.quant, v.data, v.len, out.data(), out.size());
    return out;
  };
  auto layer = [&](const char* part) { return tensor(fmt::format("dflash.blk.0.{}.weight", part)); };
  auto matvec = [](const std::vector<float>& w, const float* in, std::uint64_t rows, std::uint64_t cols) {
    std::vector<float> out(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      double s = 0;
      for (std::uint64_t c = 0; c < cols; ++c) s += static_cast<double>(w[r * cols + c]) * in[c];
      out[r] = static_cast<float>(s);
    }
    return out;
  };
  auto norm = [](const float* in, const float* weight, std::uint64_t n) {
    double ss = 0;
    for (std::uint64_t i = 0; i < n; ++i) ss += static_cast<double>(in[i]) * in[i];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-6);
    std::vector<float> out(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] * inv) * weight[i];
    return out;
  };
  auto rope = [&](float* v, double p) {
    for (std::uint64_t i = 0; i < D / 2; ++i) {
      const double a = p * std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(D));
      const double x0 = v[i], x1 = v[i + D / 2];
      v[i] = static_cast<float>(x0 * std::cos(a) - x1 * std::sin(a));
      v[i + D / 2] = static_cast<float>(x0 * std::sin(a) + x1 * std::cos(a));
    }
  };
  using Rows = std::vector<std::vector<float>>;
  // The causal convolution of the block's rows: row j mixes rows j, j - 1,
  // ... (at most the kernel size, never before row 0).
  const std::uint64_t KS = o.conv_kernel_size, GS = o.conv_group_size, G = KS ? E / GS : 0;
  auto convolve = [&](const Rows& in, const Rows& taps, const std::vector<float>& base, std::uint64_t half) {
    Rows out(in.size(), std::vector<float>(E, 0.0f));
    for (std::uint64_t j = 0; j < in.size(); ++j)
      for (std::uint64_t l = 0; l < E; ++l) {
        double acc = 0;
        for (std::uint64_t k = 0; k < KS && k <= j; ++k)
          acc += (static_cast<double>(base[(half * KS + k) * E + l]) + taps[j][(half * KS + k) * G + l / GS]) *
                 in[j - k][l];
        out[j][l] = static_cast<float>(acc);
      }
    return out;
  };
  auto project = [&](const std::vector<float>& wt, const Rows& in, std::uint64_t rows) {
    Rows out;
    for (const auto& r : in) out.push_back(matvec(wt, r.data(), rows, E));
    return out;
  };
  auto half = [](float v) { return f16_to_f32(f32_to_f16(v)); };
  const std::vector<float> wq = layer("attn_q"), wk = layer("attn_k"), wv = layer("attn_v"), wo = layer("attn_output"),
                           wg = layer("ffn_gate"), wu = layer("ffn_up"), wd = layer("ffn_down"),
                           an = layer("attn_norm"), fnorm = layer("ffn_norm"), qn = layer("attn_q_norm"),
                           kn = layer("attn_k_norm");
  // Keys and values at positions 0 (context) and 1..R (block).
  std::vector<std::vector<float>> keys, values;
  auto keep = [&](const float* in, double p) {
    std::vector<float> k = matvec(wk, in, K * D, E), v = matvec(wv, in, K * D, E);
    for (std::uint64_t h = 0; h < K; ++h) {
      std::vector<float> kh = norm(k.data() + h * D, kn.data(), D);
      rope(kh.data(), p);
      std::copy(kh.begin(), kh.end(), k.begin() + static_cast<std::ptrdiff_t>(h * D));
    }
    for (float& f : k) f = half(f);
    for (float& f : v) f = half(f);
    keys.push_back(k);
    values.push_back(v);
  };
  const std::vector<float> fused = matvec(tensor("dflash.fc.weight"), cap.data(), E, J * E);
  keep(norm(fused.data(), tensor("dflash.hidden_norm.weight").data(), E).data(), 0);
  Rows res(R), xn(R), q(R);
  for (std::uint64_t r = 0; r < R; ++r) {
    res[r].assign(x.begin() + static_cast<std::ptrdiff_t>(r * E), x.begin() + static_cast<std::ptrdiff_t>((r + 1) * E));
    xn[r] = norm(res[r].data(), an.data(), E);
  }
  Rows attn_taps, mlp_taps;
  std::vector<float> attn_base, mlp_base;
  if (KS) {
    attn_base = tensor("dflash.blk.0.attn_conv_base.weight");
    mlp_base = tensor("dflash.blk.0.mlp_conv_base.weight");
    attn_taps = project(layer("attn_conv_proj"), xn, 2 * KS * G);
    xn = convolve(xn, attn_taps, attn_base, 0);
  }
  for (std::uint64_t r = 0; r < R; ++r) {
    q[r] = matvec(wq, xn[r].data(), H * D, E);
    for (std::uint64_t h = 0; h < H; ++h) {
      std::vector<float> qh = norm(q[r].data() + h * D, qn.data(), D);
      rope(qh.data(), static_cast<double>(1 + r));
      std::copy(qh.begin(), qh.end(), q[r].begin() + static_cast<std::ptrdiff_t>(h * D));
    }
    keep(xn[r].data(), static_cast<double>(1 + r));
  }
  Rows o_rows(R);
  for (std::uint64_t r = 0; r < R; ++r) {
    std::vector<float> att(H * D, 0.0f);
    for (std::uint64_t h = 0; h < H; ++h) {
      const std::uint64_t kh = h / (H / K);
      std::vector<double> score(keys.size());
      double top = -1e300, sum = 0;
      for (std::size_t p = 0; p < keys.size(); ++p) {
        double s = 0;
        for (std::uint64_t i = 0; i < D; ++i) s += static_cast<double>(q[r][h * D + i]) * keys[p][kh * D + i];
        score[p] = s / std::sqrt(static_cast<double>(D));
        top = std::max(top, score[p]);
      }
      for (double& s : score) sum += (s = std::exp(s - top));
      for (std::size_t p = 0; p < keys.size(); ++p)
        for (std::uint64_t i = 0; i < D; ++i)
          att[h * D + i] += static_cast<float>(score[p] / sum * values[p][kh * D + i]);
    }
    o_rows[r] = matvec(wo, att.data(), E, H * D);
  }
  if (KS) o_rows = convolve(o_rows, attn_taps, attn_base, 1);
  Rows f(R), y(R);
  for (std::uint64_t r = 0; r < R; ++r) {
    for (std::uint64_t i = 0; i < E; ++i) res[r][i] += o_rows[r][i];
    f[r] = norm(res[r].data(), fnorm.data(), E);
  }
  if (KS) {
    mlp_taps = project(layer("mlp_conv_proj"), f, 2 * KS * G);
    f = convolve(f, mlp_taps, mlp_base, 0);
  }
  for (std::uint64_t r = 0; r < R; ++r) {
    const std::vector<float> gate = matvec(wg, f[r].data(), F, E), up = matvec(wu, f[r].data(), F, E);
    std::vector<float> act(F);
    for (std::uint64_t i = 0; i < F; ++i) act[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
    y[r] = matvec(wd, act.data(), E, F);
  }
  if (KS) y = convolve(y, mlp_taps, mlp_base, 1);
  const std::vector<float> head_norm = tensor("dflash.norm.weight"), output = tensor("output.weight");
  std::vector<float> want, want_sel;
  for (std::uint64_t r = 1; r < R; ++r) {
    for (std::uint64_t i = 0; i < E; ++i) res[r][i] += y[r][i];
    const std::vector<float> normed = norm(res[r].data(), head_norm.data(), E);
    const std::vector<float> out = matvec(output, normed.data(), V, E);
    want.insert(want.end(), out.begin(), out.end());
    if (o.selector_rank != 0) {
      const std::vector<float> sel =
          matvec(tensor("dflash.selector.hidden_proj.weight"), normed.data(), o.selector_rank, E);
      want_sel.insert(want_sel.end(), sel.begin(), sel.end());
    }
  }
  auto close = [&](const std::vector<float>& want, const std::vector<float>& got) {
    EXPECT_EQ(want.size(), got.size());
    float largest = 0, diff = 0;
    for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
      largest = std::max(largest, std::fabs(want[i]));
      diff = std::max(diff, std::fabs(want[i] - got[i]));
    }
    EXPECT_GT(largest, 0.0f);
    EXPECT_LE(diff, tolerance * largest + 1e-4f);
  };
  close(want, got);
  if (o.selector_rank != 0) close(want_sel, got_sel);
  return got;
}

fixture::TinyDflashOptions scalar_drafter() {
  fixture::TinyDflashOptions o;
  o.n_head = 2;
  o.n_head_kv = 1;
  o.embedding_scale = 1.5f;
  o.weight_range = 0.2f;
  o.block_size = 16;
  return o;
}

TEST(GpuSpeculative, DflashBlockMatchesScalar) {
  fixture::TinyDflashOptions selector = scalar_drafter();
  selector.selector_rank = 32;
  selector.selector_top_k = 4;
  const struct {
    const char* label;
    fixture::TinyDflashOptions o;
    std::uint64_t rows;
  } cases[] = {
      {"plain", scalar_drafter(), 4},
      {"convolutions", conv_drafter(scalar_drafter()), 4},
      {"convolutions over a long block", conv_drafter(scalar_drafter()), 9},
      {"selector rows", selector, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dflash_block_scalar(c.o, c.rows, host());
  }
  // Integer matrices: the products read int8 copies (a convolved input gets
  // its own copy).
  for (const bool conv : {false, true}) {
    SCOPED_TRACE(conv ? "int8 copies with convolutions" : "int8 copies");
    fixture::TinyDflashOptions q8 = conv ? conv_drafter(scalar_drafter()) : scalar_drafter();
    q8.matrix_type = QuantType::Q8_0;
    dflash_block_scalar(q8, 4, host(), 3e-2f);
  }
}

// TORVEX_DFLASH_GEMM (read at every pass): GEMM products for passes of more
// than 7 rows over f32 drafter matrices, the same logits as the per-row
// products; "0", 7 rows or quantised matrices keep the per-row form.
TEST(GpuSpeculative, DflashGemmForm) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t rows;
    QuantType type;
    bool gemm;
  };
  const Case cases[] = {
      {std::nullopt, 9, QuantType::F32, false}, {"1", 9, QuantType::F32, true},  {"", 9, QuantType::F32, true},
      {"0", 9, QuantType::F32, false},          {"1", 7, QuantType::F32, false}, {"1", 8, QuantType::F32, true},
      {"1", 9, QuantType::Q8_0, false},
  };
  for (const Case& c : cases) {
    ScopedSwitch sw("TORVEX_DFLASH_GEMM", c.value);
    DeviceMatrix first;
    first.type = c.type;
    EXPECT_EQ(dflash_gemm_form(first, c.rows), c.gemm) << c.value.value_or("unset") << " " << c.rows;
  }
  // Both forms of a long block against the scalar evaluation and each other.
  const fixture::TinyDflashOptions o = conv_drafter(scalar_drafter());
  std::vector<float> per_row, gemm;
  {
    SCOPED_TRACE("per-row products");
    per_row = dflash_block_scalar(o, 9, host());
  }
  {
    SCOPED_TRACE("GEMM products");
    ScopedSwitch sw("TORVEX_DFLASH_GEMM", "1");
    gemm = dflash_block_scalar(o, 9, host());
  }
  ASSERT_EQ(per_row.size(), gemm.size());
  for (std::size_t i = 0; i < gemm.size(); ++i) ASSERT_NEAR(per_row[i], gemm[i], 1e-3f) << i;
  // The context pass: a prompt read in one chunk appends its 11 rows with
  // GEMM products; the next block's logits are those after per-row products.
  auto w = load_with_dflash(dense_options(), o);
  const auto owned = as_loaded(*w);
  auto block_after_prompt = [&]() {
    GpuLoadArgs a;
    a.ctx = 256;
    a.draft_len = 3;
    a.chunk = 16;
    GpuModel g = load_gpu_model(owned->model, host(), a).value();
    EXPECT_TRUE(gpu_prefill(g, std::span(kPrompt).first(kPrompt.size() - 1), no_between_chunks()).has_value());
    EXPECT_TRUE(dflash_capture_pending(g).has_value());
    const std::uint64_t p0 = kPrompt.size() - 1, R = 4;
    EXPECT_EQ(g.dflash->ctx_filled, p0);
    // A block of the last prompt token and three mask rows.
    std::vector<float> x;
    for (std::uint64_t r = 0; r < R; ++r) {
      const std::vector<float> e = embed_token(*w->model, r == 0 ? kPrompt.back() : o.mask_token).value();
      for (float v : e) x.push_back(v * o.embedding_scale);
    }
    std::vector<std::uint32_t> pos(2 * R), extent(2 * R);
    for (std::uint64_t r = 0; r < R; ++r) {
      pos[2 * r] = static_cast<std::uint32_t>(p0 + r);
      extent[2 * r] = static_cast<std::uint32_t>(p0 + R - 1);
    }
    Backend& b = *g.backend;
    EXPECT_TRUE(b.upload(x.data(), 4 * x.size(), g.dflash->x, 0).has_value());
    EXPECT_TRUE(b.upload(pos.data(), 4 * pos.size(), g.dflash->block_positions, 0).has_value());
    EXPECT_TRUE(b.upload(extent.data(), 4 * extent.size(), g.dflash->block_extent, 0).has_value());
    EXPECT_TRUE(dflash_block_pass(g, R, p0).has_value());
    std::vector<float> logits((R - 1) * 96);
    EXPECT_TRUE(b.download(g.logits_rows, 0, logits.data(), 4 * logits.size()).has_value());
    return logits;
  };
  const std::vector<float> plain_context = block_after_prompt();
  ScopedSwitch sw("TORVEX_DFLASH_GEMM", "1");
  const std::vector<float> gemm_context = block_after_prompt();
  for (std::size_t i = 0; i < plain_context.size(); ++i) ASSERT_NEAR(plain_context[i], gemm_context[i], 1e-3f) << i;
}

// The candidate selector's rescoring against a scalar evaluation: each
// position keeps its top_k logits, scores them with the previous token's
// predecessor row times the position's selector row against each
// candidate's successor row, and the choice feeds the next position.
TEST(GpuSpeculative, DflashRescoreMatchesScalar) {
  const std::uint64_t rank = 8, positions = 3;
  struct Case {
    const char* label;
    std::uint64_t width, top_k, book_rows;
    bool subset;
    float scale;
  };
  const Case cases[] = {
      {"top 4 of 12", 12, 4, 40, false, 1.0f},
      {"top 0 counts as 1", 12, 0, 40, false, 1.0f},
      {"top k past the candidates rescores all", 6, 50, 40, false, 0.5f},
      {"through a subset", 10, 3, 40, true, 2.0f},
      {"successor rows past the codebook are zeros", 12, 6, 9, false, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    auto draw = [&](std::uint64_t n) {
      std::vector<float> v(n);
      for (float& f : v) f = u(rng);
      return v;
    };
    const std::vector<float> pred = draw(c.book_rows * rank), succ = draw(c.book_rows * rank),
                             logits = draw(positions * c.width), rows = draw(positions * rank);
    std::vector<std::uint32_t> subset;
    if (c.subset)
      for (std::uint64_t i = 0; i < c.width; ++i) subset.push_back(static_cast<std::uint32_t>(3 * i + 1));
    auto view = [&](const std::vector<float>& v) {
      TensorView t;
      t.data = reinterpret_cast<const std::uint8_t*>(v.data());
      t.len = 4 * v.size();
      t.ne0 = rank;
      t.ne1 = c.book_rows;
      return t;
    };
    const DflashSelectorBooks books{view(pred), view(succ), rank, c.top_k};
    Sampler greedy = default_sampler();
    const std::uint32_t first = 7;
    const auto got = dflash_rescore_candidates(books, first, positions, logits, c.width, subset, rows, c.scale, greedy);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->dists.empty());
    // The scalar evaluation.
    auto book = [&](const std::vector<float>& b, std::uint64_t row, std::uint64_t i) {
      return row < c.book_rows ? static_cast<double>(b[row * rank + i]) : 0.0;
    };
    const std::uint64_t k = std::clamp<std::uint64_t>(c.top_k, 1, c.width);
    std::uint32_t prev = first;
    std::vector<std::uint32_t> want;
    for (std::uint64_t o = 0; o < positions; ++o) {
      std::vector<std::uint32_t> order(c.width);
      for (std::uint32_t i = 0; i < c.width; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return logits[o * c.width + a] > logits[o * c.width + b]; });
      order.resize(k);
      double best = -1e300;
      std::uint32_t pick = 0;
      for (std::uint32_t cand : order) {
        const std::uint32_t token = c.subset ? subset[cand] : cand;
        double score = static_cast<double>(logits[o * c.width + cand]) * c.scale;
        for (std::uint64_t i = 0; i < rank; ++i)
          score += book(pred, prev, i) * rows[o * rank + i] * book(succ, token, i);
        if (score > best) {
          best = score;
          pick = token;
        }
      }
      want.push_back(prev = pick);
    }
    EXPECT_EQ(got->tokens, want);
    // Sampling: a distribution over the candidates' tokens per position,
    // each choice one of them.
    Sampler sampling = default_sampler();
    sampling.temp = 0.8f;
    const auto drawn = dflash_rescore_candidates(books, first, positions, logits, c.width, subset, rows, c.scale, sampling);
    ASSERT_TRUE(drawn.has_value()) << drawn.error().message();
    ASSERT_EQ(drawn->dists.size(), positions);
    for (std::uint64_t o = 0; o < positions; ++o) {
      double total = 0;
      bool chosen_listed = false;
      for (const auto& [token, p] : drawn->dists[o]) {
        total += p;
        chosen_listed = chosen_listed || token == drawn->tokens[o];
        if (c.subset) {
          EXPECT_EQ(token % 3, 1u) << "a subset token";
        }
      }
      EXPECT_NEAR(total, 1.0, 1e-4);
      EXPECT_TRUE(chosen_listed);
      EXPECT_LE(drawn->dists[o].size(), k);
    }
  }
  // Too few logits for the positions asked for.
  Sampler s = default_sampler();
  const std::vector<float> few(5);
  const DflashSelectorBooks none{{}, {}, 0, 1};
  EXPECT_FALSE(dflash_rescore_candidates(none, 0, 2, few, 5, {}, {}, 1.0f, s).has_value());
}

// The drafter's settings are checked at load against the target.
TEST(GpuSpeculative, DflashRefusals) {
  struct Case {
    fixture::TinyDflashOptions d;
    std::string message;
  };
  fixture::TinyDflashOptions narrow;
  narrow.n_embd = 32;
  narrow.head_dim = 32;
  fixture::TinyDflashOptions conv;
  conv.conv_kernel_size = 2;
  conv.conv_group_size = 5;
  fixture::TinyDflashOptions mask;
  mask.mask_token = 500;
  const std::vector<Case> cases = {
      {narrow, "bad DFlash metadata (layers 1, embd 32 for a 64 target"},
      // Refused before any layer tensor is looked at: the file has no
      // convolution tensors.
      {conv, "draft model: conv group size 5 does not divide 64"},
      {mask, "mask token 500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto w = load_with_dflash(dense_options(), c.d);
    GpuLoadArgs a;
    a.draft_len = 2;
    auto g = load_gpu_model(w->model, host(), a);
    ASSERT_FALSE(g.has_value());
    EXPECT_NE(g.error().message().find(c.message), std::string::npos) << g.error().message();
  }
}

// The drafts of a round and the block length's adaptation.
TEST(GpuSpeculative, DflashBlockLength) {
  // block asked for, drafter's block size, limit -> drafts
  EXPECT_EQ(dflash_draft_count(std::min<std::uint64_t>(16, 3 + 1), 16, 3), 3u);
  EXPECT_EQ(dflash_draft_count(1, 16, 3), 1u);
  EXPECT_EQ(dflash_draft_count(0, 16, 3), 1u);
  EXPECT_EQ(dflash_draft_count(16, 16, 2), 2u) << "a snapshot depth of 2";
  EXPECT_EQ(dflash_draft_count(20, 8, 16), 7u);
  EXPECT_EQ(dflash_fixed_block("+6"), 6u);
  EXPECT_EQ(dflash_fixed_block("1"), 1u);
  EXPECT_EQ(dflash_fixed_block("word"), std::nullopt);
  EXPECT_EQ(dflash_fixed_block(std::nullopt), std::nullopt);
  struct Case {
    std::uint64_t block, low, accepted, drafted, block_after, low_after;
  };
  const Case cases[] = {
      {12, 0, 4, 11, 12, 1},  // a first low round at 12
      {12, 1, 4, 11, 8, 0},   // the second shrinks to 8
      {8, 0, 7, 7, 12, 0},    // all accepted at 8 grows to 12
      {8, 0, 5, 7, 8, 0},
      {12, 1, 5, 11, 12, 0},  // five accepted ends a run of low rounds
      {12, 0, 9, 11, 16, 0},
      {16, 0, 5, 15, 16, 1},
      {16, 1, 5, 15, 12, 0},
      {16, 1, 6, 15, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("block {} low {} accepted {}", c.block, c.low, c.accepted));
    GpuDflashDrafter d;
    d.config.block_size = 16;
    d.cur_block = c.block;
    d.low_rounds = static_cast<std::uint8_t>(c.low);
    dflash_adapt_block(d, c.accepted, c.drafted);
    EXPECT_EQ(d.cur_block, c.block_after);
    EXPECT_EQ(d.low_rounds, c.low_after);
  }
  GpuDflashDrafter small;
  small.config.block_size = 10;
  small.cur_block = 8;
  dflash_adapt_block(small, 7, 7);
  EXPECT_EQ(small.cur_block, 10u) << "capped at the drafter's block size";
}

// An EAGLE3 head: rounds draft with it (the target's captured rows
// projected into its hidden input), the tokens are plain greedy decoding's,
// and the head reads every position but the first and its pending drafts.
void eagle3_invariance(const TinyModelOptions& o, const MakeBackend& make, std::uint64_t chunk = 0) {
  fixture::TinyEagle3Options e;
  e.target_layers = {0, 1, 2};
  auto w = load_with_eagle3(o, e);
  ASSERT_TRUE(w->model->config.eagle3);
  const auto owned = as_loaded(*w);
  GpuModel plain = gpu(*owned, make());
  EXPECT_FALSE(plain.mtp_head);
  const std::vector<std::uint32_t> want = plain_greedy(plain, 30);
  GpuLoadArgs a;
  a.ctx = 256;
  a.draft_len = 2;
  a.chunk = chunk;
  GpuModel g = load_gpu_model(owned->model, make(), a).value();
  ASSERT_TRUE(g.mtp_head && g.mtp_head->eagle3);
  ASSERT_EQ(g.prefill_plan.has_value(), chunk > 0);
  g.short_prefill_threshold = 1;
  Sampler s = default_sampler();
  const std::vector<std::uint32_t> got = rounds(g, 30, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
    auto r = speculative_step(m, t, accepted, s);
    if (r) {
      EXPECT_EQ(m.mtp_head->position + m.mtp_head->pending.size() + 1, m.position);
      // Drafts are target tokens: even ids (d2t maps i to 2i).
      for (std::size_t i = 1; i < r->tokens.size(); ++i) EXPECT_EQ(r->tokens[i] % 2, 0u);
    }
    return r;
  });
  EXPECT_EQ(got, want);
  EXPECT_GT(g.spec_offered, 0u);
  EXPECT_EQ(g.spec_offered % 2, 0u) << "two drafts a round";
}

TEST(GpuSpeculative, Eagle3GreedyDense) { eagle3_invariance(dense_options(), host_of(RefProfile::Cuda)); }
TEST(GpuSpeculative, Eagle3GreedyHybrid) { eagle3_invariance(hybrid_options(), host_of(RefProfile::Vulkan)); }
TEST(GpuSpeculative, Eagle3GreedyChunkedPrompt) { eagle3_invariance(chunk_dense(), host_of(RefProfile::Cuda), 4); }

// One pass of the EAGLE3 head against a plain scalar evaluation: a sequence
// of one token whose three target rows are all its embedding (target layer
// 0 three times), the head at position 0 (its attention sees only its own
// value row), with and without the normalised residual.
TEST(GpuSpeculative, Eagle3HeadMatchesScalar) {
  for (bool nbr : {false, true}) {
    SCOPED_TRACE(nbr ? "norm before residual" : "plain residual");
    fixture::TinyEagle3Options eo;
    eo.target_layers = {0, 0, 0};
    eo.norm_before_residual = nbr;
    eo.weight_range = 0.2f;
    auto w = load_with_eagle3(dense_options(), eo);
    const Model& m = *w->model;
    const auto owned = as_loaded(*w);
    GpuModel g = gpu_drafting(*owned, host(), 2);
    ASSERT_TRUE(g.mtp_head && g.mtp_head->eagle3);
    const std::uint32_t t0 = 17, t1 = 42;
    ASSERT_TRUE(gpu_step_logits(g, t0).has_value());
    const std::array<std::uint32_t, 1> one{t1};
    const std::uint32_t drafted = run_mtp_head(g, one, draft_head_hidden_row(g, 0), true).value();
    const GpuEagle3& e = *g.mtp_head->eagle3;
    const std::uint64_t E = m.config.n_embd, V = e.draft_vocab;
    std::vector<float> hidden_dev(E), logits_dev(V);
    ASSERT_TRUE(g.backend->download(e.hidden_in, 0, hidden_dev.data(), 4 * E).has_value());
    ASSERT_TRUE(g.backend->download(g.logits_rows, 0, logits_dev.data(), 4 * V).has_value());
    // The scalar head.
    const std::uint64_t n = m.config.n_layer;
    auto weights = [&](std::string_view name) {
      const TensorView v = layer_tensor(m.weights, n, name).value();
      EXPECT_EQ(v.quant, QuantType::F32);
      return std::pair{reinterpret_cast<const float*>(v.data), v};
    };
    auto matvec = [&](std::string_view name, const std::vector<float>& x) {
      auto [wt, v] = weights(name);
      EXPECT_EQ(v.ne0, x.size());
      std::vector<float> y(v.ne1);
      for (std::uint64_t r = 0; r < v.ne1; ++r) {
        double acc = 0;
        for (std::uint64_t c = 0; c < v.ne0; ++c) acc += double(wt[r * v.ne0 + c]) * x[c];
        y[r] = static_cast<float>(acc);
      }
      return y;
    };
    auto rms = [&](const std::vector<float>& x, std::string_view name) {
      const float* wt = weights(name).first;
      double ss = 0;
      for (float v : x) ss += double(v) * v;
      const double k = 1.0 / std::sqrt(ss / x.size() + 1e-6);
      std::vector<float> y(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i] * k * wt[i]);
      return y;
    };
    const std::vector<float> emb0 = embed_token(m, t0).value(), emb1 = embed_token(m, t1).value();
    std::vector<float> features;
    for (int j = 0; j < 3; ++j) features.insert(features.end(), emb0.begin(), emb0.end());
    const std::vector<float> hid = matvec("eagle3.fc.weight", features);
    for (std::uint64_t i = 0; i < E; ++i) EXPECT_NEAR(hidden_dev[i], hid[i], 1e-4) << "hidden " << i;
    std::vector<float> concat = rms(emb1, "nextn.enorm.weight");
    const std::vector<float> hn = rms(hid, "nextn.hnorm.weight");
    concat.insert(concat.end(), hn.begin(), hn.end());
    const std::vector<float> v = matvec("attn_v.weight", concat);
    // One position: every query head reads its key/value head's value row
    // (kept as f16 in the cache).
    std::vector<float> att(e.n_head * e.head_dim);
    for (std::uint64_t h = 0; h < e.n_head; ++h)
      for (std::uint64_t d = 0; d < e.head_dim; ++d)
        att[h * e.head_dim + d] = f16_to_f32(f32_to_f16(v[(h / (e.n_head / e.n_head_kv)) * e.head_dim + d]));
    const std::vector<float> mix = matvec("attn_output.weight", att);
    std::vector<float> x = nbr ? hn : hid;
    for (std::uint64_t i = 0; i < E; ++i) x[i] += mix[i];
    const std::vector<float> hf = rms(x, "post_attention_norm.weight");
    std::vector<float> gate = matvec("ffn_gate.weight", hf);
    const std::vector<float> up = matvec("ffn_up.weight", hf);
    for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
    const std::vector<float> down = matvec("ffn_down.weight", gate);
    for (std::uint64_t i = 0; i < E; ++i) x[i] += down[i];
    const std::vector<float> logits = matvec("eagle3.output.weight", rms(x, "nextn.shared_head_norm.weight"));
    for (std::uint64_t i = 0; i < V; ++i) EXPECT_NEAR(logits_dev[i], logits[i], 2e-3) << "logit " << i;
    EXPECT_EQ(drafted, 2 * host_argmax(logits));
    EXPECT_EQ(g.mtp_head->position, 1u);
  }
}

// A companion whose EAGLE3 layer does not have its settings' shapes fails
// the load, naming the tensor.
TEST(GpuSpeculative, Eagle3ShapeRefusal) {
  fixture::TinyEagle3Options eo;
  eo.n_ff = 64;
  auto w = load_with_eagle3(dense_options(), eo);
  // The file's own shapes agree; a settings record that claims another
  // width is refused.
  const_cast<Model&>(*w->model).config.eagle3->n_ff = 96;
  GpuLoadArgs a;
  a.ctx = 256;
  a.draft_len = 2;
  auto g = load_gpu_model(w->model, host(), a);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().full(), "draft model: blk.3.ffn_gate.weight is 64x64, its metadata needs 96x64");
}

TEST(GpuSpeculative, MtpHeadRefusals) {
  auto l = load(dense_options());
  GpuModel g = gpu_drafting(*l, host(), 2);
  const std::array<std::uint32_t, 1> one{3};
  auto r = run_mtp_head(g, one, g.hidden_rows.addr, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "MTP head not loaded");
  TinyModelOptions o = dense_options();
  o.mtp_head = true;
  auto lh = load(o);
  GpuModel small = gpu_drafting(*lh, host(), 2);
  small.mtp_head->position = small.ctx_len;
  auto full = run_mtp_head(small, one, small.hidden_rows.addr, true);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "context full (256 tokens; raise --ctx)");
  EXPECT_EQ(small.mtp_head->position, small.ctx_len);
}

// The adaptation on scripted histories: the draft count and the pause
// after a step that accepted nothing.
TEST(GpuSpeculative, MtpAdaptationHistory) {
  struct Case {
    std::uint16_t history;
    bool adapt;
    std::uint64_t accepted;
    std::uint64_t drafts;       // of a step with draft_len 3
    std::uint16_t after;        // the history after the step
    std::uint8_t skip;          // the pause it leaves
  };
  const Case cases[] = {
      {4095, true, 0, 3, 0xFFE, 0},    // twelve successes: full drafts, no pause
      {4095, false, 2, 3, 0xFFF, 0},   // adaptation off
      {0x7FF, true, 1, 3, 0xFFF, 0},   // 11 of 12 keep the full count
      {0x3FF, true, 1, 1, 0x7FF, 0},   // 10 of 12: one draft
      {0x3FF, false, 0, 3, 0x7FE, 0},  // off: never a pause
      {0x0FF, true, 0, 1, 0x1FE, 3},   // 8 of 12 and nothing accepted: pause 3 steps
      {0xFF1, true, 0, 1, 0xFE2, 3},   // 9 of 12 but 3 of the last 6: pause
      {0xFF3, true, 0, 1, 0xFE6, 0},   // 10 of 12 and 4 of the last 6: no pause
      {0x0FF, true, 2, 1, 0x1FF, 0},   // something accepted: no pause
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("history {:#x}", c.history));
    EXPECT_EQ(mtp_draft_count(c.history, c.adapt, 3), c.drafts);
    GpuDraftHead h;
    h.mtp_history = c.history;
    mtp_record_step(h, c.accepted, c.adapt);
    EXPECT_EQ(h.mtp_history, c.after);
    EXPECT_EQ(h.mtp_skip_steps, c.skip);
  }
  EXPECT_EQ(mtp_draft_count(0, true, 1), 1u);
}

// The drafter's vocabulary subset: which token texts it takes.
TEST(GpuSpeculative, DflashVocabSubsetIds) {
  struct Case {
    std::string text;
    bool in;
  };
  // Byte-level texts: "Ġ" is the space, "âĢĶ" the bytes of U+2014, "ä¸Ń"
  // those of U+4E2D, "ðŁĺĢ" those of U+1F600, "Ð¿" those of U+043F.
  const std::vector<Case> cases = {
      {"<|im_start|>", true}, {"<think>", true},   {"</think>", true},  {"Ġhello", true},
      {"Î±Î²", true},          {"âĢĶ", true},        {"ä", true},         {"ä¸", true},
      {"ä¸Ń", false},          {"ä¸ä", false},       {"ðŁĺĢ", false},     {"Ð¿", false},
      {"<think", true},        {"<|", true},         {"", true},
  };
  const std::string low = "ä¸Ń";
  std::vector<const std::string*> texts(4096, &low);
  for (const Case& c : cases) texts.push_back(&c.text);
  texts.push_back(nullptr);  // an entry that is no text
  const std::vector<std::uint32_t> ids = vocab_subset_ids(texts);
  std::vector<std::uint32_t> want(4096);
  for (std::uint32_t i = 0; i < 4096; ++i) want[i] = i;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].in) want.push_back(static_cast<std::uint32_t>(4096 + i));
  EXPECT_EQ(ids, want);
}

// When a subset is built: only for large vocabularies on a back end with
// the row product, an integer output head, a token list of the right length
// and a subset that leaves out a fifth or more.
TEST(GpuSpeculative, DflashVocabSubsetBuild) {
  const std::uint64_t vocab = 70000;
  // Ids from 4096 on alternate between a Latin and a CJK text.
  auto file_of = [](std::uint64_t count, std::uint64_t cjk_from) {
    auto f = std::make_unique<GgufFile>();
    GgufArray tokens;
    for (std::uint64_t i = 0; i < count; ++i)
      tokens.push_back(GgufValue::str(i >= cjk_from && i % 2 == 1 ? "ä¸Ń" : "Ġword"));
    f->metadata["tokenizer.ggml.tokens"] = GgufValue::arr(std::move(tokens));
    return f;
  };
  DeviceMatrix q8;
  q8.type = QuantType::Q8_0;
  DeviceMatrix f32;
  f32.type = QuantType::F32;
  HostBackend vk(RefProfile::Vulkan), cuda(RefProfile::Cuda);
  const auto good = file_of(vocab, 4096), short_list = file_of(vocab - 1, 4096), latin = file_of(vocab, vocab);
  const auto small_file = file_of(60000, 4096);
  struct Case {
    std::string what;
    std::uint64_t vocab;
    const GgufFile* file;
    Backend* b;
    const DeviceMatrix* head;
    bool built;
  };
  const std::vector<Case> cases = {
      {"built", vocab, good.get(), &vk, &q8, true},
      {"small vocabulary", 60000, small_file.get(), &vk, &q8, false},
      {"no row product", vocab, good.get(), &cuda, &q8, false},
      {"float head", vocab, good.get(), &vk, &f32, false},
      {"no head", vocab, good.get(), &vk, nullptr, false},
      {"list of another length", vocab, short_list.get(), &vk, &q8, false},
      {"nearly every token", vocab, latin.get(), &vk, &q8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = build_vocab_subset(c.vocab, c.file, *c.b, c.head);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_EQ(s->has_value(), c.built);
    if (!c.built) continue;
    const VocabSubset& v = **s;
    ASSERT_EQ(v.ids.size(), 4096 + (vocab - 4096) / 2);
    EXPECT_EQ(v.ids[4096], 4096u);
    EXPECT_EQ(v.ids.back(), vocab - 2);
    EXPECT_EQ(v.member[4097], 0);
    EXPECT_EQ(v.member[4098], 1);
    // On the device: the ids, then their count.
    const auto& words = HostBackend::bytes(v.device);
    std::uint32_t count = 0, last = 0;
    std::memcpy(&count, words.data() + 4 * v.ids.size(), 4);
    std::memcpy(&last, words.data() + 4 * (v.ids.size() - 1), 4);
    EXPECT_EQ(count, v.ids.size());
    EXPECT_EQ(last, vocab - 2);
  }
  set_run_switch("TORVEX_MTP_FULL_VOCAB", "");
  auto full = build_vocab_subset(vocab, good.get(), vk, &q8);
  set_run_switch("TORVEX_MTP_FULL_VOCAB", std::nullopt);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->has_value()) << "TORVEX_MTP_FULL_VOCAB, even empty, keeps the whole vocabulary";
  vk.fail_upload = "upload refused";
  auto refused = build_vocab_subset(vocab, good.get(), vk, &q8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "upload refused");
}

// A subset of the given ids for the drafter of `g`, in use.
void give_subset(GpuModel& g, std::vector<std::uint32_t> ids) {
  g.dflash->subset = subset_of(g, std::move(ids));
  g.dflash->vocab_subset_on = true;
  g.dflash->outside_vocab = 0;
}

// The subset's picks are the best subset rows of the whole logits, mapped to
// their token ids; rounds with a subset that leaves out nearly half the
// vocabulary give plain greedy decoding's tokens and never draft outside it.
TEST(GpuSpeculative, DflashSubsetPicks) {
  fixture::TinyDflashOptions d;
  auto w = load_with_dflash(dense_options(), d);
  const auto owned = as_loaded(*w);
  GpuModel plain = gpu(*owned, host(RefProfile::Vulkan));
  const std::vector<std::uint32_t> want = plain_greedy(plain, 30);
  GpuModel g = gpu_drafting(*owned, host(RefProfile::Vulkan), 3);
  ASSERT_TRUE(g.dflash);
  EXPECT_FALSE(g.dflash->subset) << "no subset for a small vocabulary";
  // The upper half of the ids and the prompt's tokens: a pick's index into
  // the subset is mostly no member itself.
  std::vector<std::uint32_t> ids;
  for (std::uint32_t t = 0; t < 96; ++t)
    if (t >= 48 || std::find(kPrompt.begin(), kPrompt.end(), t) != kPrompt.end()) ids.push_back(t);
  give_subset(g, ids);
  prefill(g);
  ASSERT_TRUE(dflash_capture_pending(g).has_value());
  // One block at the sequence's end: the whole logits, then the picks with
  // and without the subset.
  Backend& b = *g.backend;
  const GpuDflashDrafter& dr = *g.dflash;
  const std::uint64_t R = 4, V = 96, E = d.n_embd, p = g.position;
  std::vector<float> x(R * E);
  for (std::uint64_t r = 0; r < R; ++r) {
    const std::vector<float> e = embed_token(*owned->model, r == 0 ? 7 : d.mask_token).value();
    std::copy(e.begin(), e.end(), x.begin() + static_cast<std::ptrdiff_t>(r * E));
  }
  std::vector<std::uint32_t> pos(2 * R), extent(2 * R);
  for (std::uint64_t r = 0; r < R; ++r) {
    pos[2 * r] = static_cast<std::uint32_t>(p + r);
    extent[2 * r] = static_cast<std::uint32_t>(p + R - 1);
  }
  ASSERT_TRUE(b.upload(pos.data(), 4 * pos.size(), dr.block_positions, 0).has_value());
  ASSERT_TRUE(b.upload(extent.data(), 4 * extent.size(), dr.block_extent, 0).has_value());
  auto run = [&](bool pick) {
    EXPECT_TRUE(b.upload(x.data(), 4 * x.size(), dr.x, 0).has_value());
    EXPECT_TRUE(dflash_block_pass(g, R, p, pick).has_value());
  };
  run(false);
  std::vector<float> logits((R - 1) * V);
  ASSERT_TRUE(b.download(g.logits_rows, 0, logits.data(), 4 * logits.size()).has_value());
  std::vector<std::int32_t> picks(R - 1);
  run(true);
  ASSERT_TRUE(b.download(dr.picks, 0, picks.data(), 4 * picks.size()).has_value());
  for (std::uint64_t r = 0; r + 1 < R; ++r) {
    std::uint64_t best = 0;
    for (std::uint64_t k = 1; k < ids.size(); ++k)
      if (logits[r * V + ids[k]] > logits[r * V + ids[best]]) best = k;
    EXPECT_EQ(picks[r], static_cast<std::int32_t>(best)) << "row " << r;
  }
  g.dflash->vocab_subset_on = false;
  run(true);
  ASSERT_TRUE(b.download(dr.picks, 0, picks.data(), 4 * picks.size()).has_value());
  for (std::uint64_t r = 0; r + 1 < R; ++r) {
    const auto row = std::span<const float>(logits).subspan(r * V, V);
    EXPECT_EQ(picks[r], std::max_element(row.begin(), row.end()) - row.begin()) << "row " << r;
  }

  // Rounds from a fresh sequence.
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  give_subset(g, ids);
  Sampler s = default_sampler();
  std::uint64_t rounds_on = 0;
  const std::vector<std::uint32_t> got = rounds(g, 30, [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) {
    const bool on = m.dflash->vocab_subset_on;
    auto r = speculative_step(m, t, accepted, s);
    if (r && on) {
      ++rounds_on;
      for (std::size_t i = 1; i < r->tokens.size(); ++i)
        EXPECT_EQ(m.dflash->subset->member[r->tokens[i]], 1) << "draft " << r->tokens[i];
    }
    return r;
  });
  EXPECT_EQ(got, want);
  EXPECT_GT(rounds_on, 0u);
  EXPECT_GT(g.spec_offered, 0u);
}

// Tokens outside the subset: the fifth turns it off, and it stays off.
TEST(GpuSpeculative, DflashSubsetTurnsOff) {
  fixture::TinyDflashOptions d;
  auto w = load_with_dflash(dense_options(), d);
  const auto owned = as_loaded(*w);
  GpuModel g = gpu_drafting(*owned, host(RefProfile::Vulkan), 3);
  ASSERT_TRUE(g.dflash);
  give_subset(g, {1, 3, 5, 7});
  const std::array<std::uint32_t, 6> in{1, 3, 5, 7, 1, 3};
  const std::array<std::uint32_t, 4> four_out{2, 4, 6, 8};
  count_out_of_subset(g, in);
  count_out_of_subset(g, four_out);
  EXPECT_TRUE(g.dflash->vocab_subset_on) << "four outside";
  count_out_of_subset(g, in);
  EXPECT_TRUE(g.dflash->vocab_subset_on);
  // Through a decode step's embedding.
  ASSERT_TRUE(gpu_step_logits(g, 90).has_value());
  EXPECT_FALSE(g.dflash->vocab_subset_on) << "the fifth";
  count_out_of_subset(g, in);
  EXPECT_FALSE(g.dflash->vocab_subset_on) << "off for the rest of the sequence";
  // A new sequence counts afresh, with the block length it starts with.
  g.dflash->cur_block = 3;
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  EXPECT_TRUE(g.dflash->vocab_subset_on);
  EXPECT_EQ(g.dflash->outside_vocab, 0u);
  EXPECT_EQ(g.dflash->cur_block, g.dflash->config.block_size);
}

// The drafter's passes are captured once per shape and replayed: greedy
// rounds replaying them give plain greedy decoding's tokens, and another
// block length captures its own block graph.
TEST(GpuSpeculative, DflashCapturedPasses) {
  fixture::TinyDflashOptions d;
  auto w = load_with_dflash(dense_options(), d);
  const auto owned = as_loaded(*w);
  GpuModel plain = gpu(*owned, host());
  const std::vector<std::uint32_t> want = plain_greedy(plain, 30);
  auto owned_backend = host();
  HostBackend& hb = *owned_backend;
  GpuModel g = gpu_drafting(*owned, std::move(owned_backend), 3);
  ASSERT_TRUE(g.dflash);
  Sampler s = default_sampler();
  auto step = [&](GpuModel& m, std::uint32_t t, std::uint64_t accepted) { return speculative_step(m, t, accepted, s); };
  const GraphKey block4 = dflash_block_key(4, 0, false, false, true, false, false);
  const GraphKey block3 = dflash_block_key(3, 0, false, false, true, false, false);
  EXPECT_EQ(block4, 0xDFB0000000000404ULL);
  EXPECT_EQ(dflash_context_key(2, 1, false), 0xDFC0000000010002ULL);
  EXPECT_EQ(rounds(g, 30, step), want);
  EXPECT_TRUE(hb.holds_graph(block4));
  EXPECT_TRUE(hb.holds_graph(dflash_context_key(1, 0, false))) << "the prompt's steps";
  EXPECT_FALSE(hb.holds_graph(block3));
  // The same rounds again replay what the first captured.
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  const std::size_t kept = hb.graphs_kept();
  EXPECT_EQ(rounds(g, 30, step), want);
  EXPECT_EQ(hb.graphs_kept(), kept);
  // A block of three rows: a graph of its own.
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  set_run_switch("TORVEX_DFLASH_BLOCK", "3");
  const std::vector<std::uint32_t> got = rounds(g, 30, step);
  set_run_switch("TORVEX_DFLASH_BLOCK", std::nullopt);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(hb.holds_graph(block3));
}

// The same rounds on lavapipe, over the hybrid model.
// The DFlash drafter on lavapipe: a long block with convolutions against
// the scalar evaluation in both product forms, and rounds of a drafter with
// convolutions equal plain decoding.
TEST(GpuSpeculativeVulkan, Dflash) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  const fixture::TinyDflashOptions o = conv_drafter(scalar_drafter());
  {
    SCOPED_TRACE("per-row products");
    dflash_block_scalar(o, 9, vulkan());
  }
  {
    SCOPED_TRACE("GEMM products");
    ScopedSwitch sw("TORVEX_DFLASH_GEMM", "1");
    dflash_block_scalar(o, 9, vulkan());
  }
  dflash_invariance(dense_options(), vulkan, 0, conv_drafter({}));
}

// The MTP head's subset on lavapipe (the row product reads integer
// weights only): rounds drafting from a subset that holds the reply give
// plain greedy decoding's tokens, every draft one of its ids.
TEST(GpuSpeculativeVulkan, MtpSubset) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  TinyModelOptions o = dense_options();
  o.matrix_type = QuantType::Q8_0;
  mtp_subset_invariance(o, vulkan, true);
}

TEST(GpuSpeculativeVulkan, Hybrid) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  {
    SCOPED_TRACE("rollback");
    scripted_rollback(hybrid_options(), vulkan);
  }
  {
    SCOPED_TRACE("n-gram");
    ngram_invariance(hybrid_options(), vulkan);
  }
  {
    SCOPED_TRACE("draft child");
    child_invariance(hybrid_options(), false, vulkan);
  }
  {
    SCOPED_TRACE("MTP head");
    mtp_invariance(hybrid_options(), vulkan);
  }
  {
    SCOPED_TRACE("EAGLE3 head");
    eagle3_invariance(hybrid_options(), vulkan);
  }
  {
    SCOPED_TRACE("EAGLE3 head after a prompt read in chunks of 4");
    eagle3_invariance(chunk_hybrid(), vulkan, 4);
  }
  {
    SCOPED_TRACE("n-gram drafts before the MTP head");
    cascade_head_invariance(hybrid_options(), vulkan);
  }
}


// ---- Drafts from the lookup caches: a static cache file made beforehand
// and the dynamic cache that grows from the replies, with the engine's
// order of calls (the prompt prefilled, the drafter given the sequence,
// rounds, the dynamic cache flushed at the end of a reply, a reset before
// the next one).

// A reply of rounds and what the lookup caches drafted in it: the rounds
// whose draft came from them (not from the history's own n-grams), their
// accepted drafts, and the rounds that kept fewer drafts than offered.
struct LookupReply {
  std::vector<std::uint32_t> tokens;
  std::uint64_t lookup_rounds = 0, lookup_accepted = 0, lookup_rejected = 0;
};

// The prompt through the prefill, the first token its arg-max, then rounds
// (the n-gram round, or the cascade in front of an MTP head) until `n`
// tokens.
LookupReply lookup_reply(GpuModel& g, std::size_t n, bool cascade) {
  LookupReply out;
  Result<std::vector<float>> logits = gpu_prefill(g, kPrompt, no_between_chunks());
  EXPECT_TRUE(logits.has_value()) << logits.error().message();
  if (!logits) return out;
  EXPECT_TRUE(sync_drafters(g, g.tokens).has_value());
  std::uint32_t t = host_argmax(*logits);
  out.tokens.push_back(t);
  std::uint64_t accepted = 0;
  Sampler s = default_sampler();
  while (out.tokens.size() < n) {
    Result<SpecRound> r = cascade ? gpu_generate(g, t, accepted, s) : ngram_speculative_steps(g, t, s);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return out;
    const NgramDrafter& d = *g.ngram_drafter;
    if (d.last_len > 0 && d.last_type == static_cast<std::uint8_t>(SpecType::NgramCache) && d.last_ngram == 0) {
      ++out.lookup_rounds;
      out.lookup_accepted += r->accepted;
      if (r->accepted < d.last_len) ++out.lookup_rejected;
    }
    for (std::uint64_t i = 1; i < r->kept; ++i) out.tokens.push_back(r->tokens[i]);
    out.tokens.push_back(r->next);
    t = r->next;
    accepted = r->accepted;
  }
  out.tokens.resize(n);
  return out;
}

// The prompt and an earlier reply to it with every seventh token changed,
// twice over: a corpus whose lookups draft the reply, wrong in places.
std::vector<std::uint32_t> earlier_replies(const std::vector<std::uint32_t>& want, std::uint32_t n_vocab) {
  std::vector<std::uint32_t> text;
  for (int copy = 0; copy < 2; ++copy) {
    text.insert(text.end(), kPrompt.begin(), kPrompt.end());
    for (std::size_t i = 0; i < want.size(); ++i) text.push_back(i % 7 == 5 ? (want[i] + 1) % n_vocab : want[i]);
  }
  return text;
}

struct LookupCase {
  const char* name;
  TinyModelOptions (*options)();
  bool head;            // an MTP head: rounds through the cascade
  RefProfile profile;   // of the host reference back end
  bool dynamic;         // else a static cache file
  std::uint64_t draft_len;  // 0: snapshots for the drafts through TORVEX_SPEC_SNAP
  std::vector<SpecType> types;
  bool lavapipe;  // run on lavapipe too (where the profile makes no difference)
};

// One table over dense, hybrid and mixture-of-experts models (half of the
// experts on the CPU worker; under the Vulkan profile its combines give
// up), lookups as the cascade's own step (ngram-cache) and as the fallback
// behind suffix matching, the n-gram round and the cascade with an MTP
// head. Under the Vulkan profile the drafts reach 16 tokens, the recurrent
// snapshots are strided by 4, and a hybrid with 3 snapshots replays what
// it kept beyond them.
const std::vector<LookupCase>& lookup_cases() {
  static const std::vector<LookupCase> cases = {
      {"dense, static", dense_options, false, RefProfile::Cuda, false, 0, {SpecType::NgramCache}, false},
      {"dense, static, Vulkan profile", dense_options, false, RefProfile::Vulkan, false, 0, {SpecType::Suffix}, true},
      {"dense, dynamic, Vulkan profile", dense_options, false, RefProfile::Vulkan, true, 0, {SpecType::NgramCache},
       true},
      {"dense with a head, static", dense_options, true, RefProfile::Cuda, false, 2, {SpecType::NgramCache}, false},
      {"hybrid, static, Vulkan profile, 3 snapshots", hybrid_options, false, RefProfile::Vulkan, false, 3,
       {SpecType::NgramCache}, true},
      {"hybrid, dynamic", hybrid_options, false, RefProfile::Cuda, true, 0, {SpecType::Suffix}, false},
      {"hybrid, dynamic, Vulkan profile", hybrid_options, false, RefProfile::Vulkan, true, 0, {SpecType::NgramCache},
       true},
      {"hybrid with a head, static, Vulkan profile", hybrid_options, true, RefProfile::Vulkan, false, 2,
       {SpecType::Suffix}, true},
      {"experts, static, Vulkan profile", half_experts_options, false, RefProfile::Vulkan, false, 0,
       {SpecType::NgramCache}, true},
      {"experts, dynamic", half_experts_options, false, RefProfile::Cuda, true, 0, {SpecType::Suffix}, true},
  };
  return cases;
}

bool has_experts(const LookupCase& c) { return c.options().n_expert > 0; }

// Greedy rounds with drafts from the case's lookup cache give plain greedy
// decoding's tokens; the caches draft, and some of their drafts are
// accepted. A static cache holds an altered earlier reply, so that some of
// its drafts are rejected too. The dynamic cache starts without a file and
// takes each of two replies once when it ends (written to its file); a new
// drafter that reads the file drafts a third from it.
void lookup_invariance(const LookupCase& c, const MakeBackend& make) {
  SCOPED_TRACE(c.name);
  constexpr std::size_t kReply = 32;
  TinyModelOptions o = c.options();
  o.mtp_head = c.head;
  auto l = load(o);
  const std::uint32_t n_vocab = static_cast<std::uint32_t>(l->model->config.n_vocab);
  // The experts' placement and the snapshot switch hold for every model of
  // the case.
  auto with_switches = [&](auto build) {
    if (has_experts(c)) {
      set_run_switch("TORVEX_EXPERT_MB", "9");
      set_run_switch("TORVEX_FIXED_EXPERTS", "1");
    }
    if (c.draft_len == 0) set_run_switch("TORVEX_SPEC_SNAP", "1");
    GpuModel g = build();
    for (const char* name : {"TORVEX_EXPERT_MB", "TORVEX_FIXED_EXPERTS", "TORVEX_SPEC_SNAP"})
      set_run_switch(name, std::nullopt);
    return g;
  };
  GpuModel plain = with_switches([&] { return gpu(*l, make()); });
  const std::vector<std::uint32_t> want = plain_greedy(plain, kReply);
  if (has_experts(c)) {
    ASSERT_TRUE(plain.cpu_worker) << "half of the experts on the CPU worker";
  }
  fixture::TempDir files;
  SpecOptions spec;
  spec.types = c.types;
  if (c.dynamic) {
    spec.dynamic_path = files.file("dynamic.bin");
  } else {
    NgramCache corpus;
    const std::vector<std::uint32_t> text = earlier_replies(want, n_vocab);
    update_ngram_cache(corpus, 1, 4, text, text.size());
    spec.static_path = files.file("static.bin");
    ASSERT_TRUE(save_ngram_cache(corpus, *spec.static_path).has_value());
  }
  auto drafting = [&] {
    return with_switches([&] {
      GpuBuildArgs a;
      a.ctx = 256;
      a.margins = {0};
      a.mtp = c.draft_len;
      a.spec = spec;
      std::vector<std::unique_ptr<Backend>> backends;
      backends.push_back(make());
      Result<GpuModel> g = build_gpu_model(l->model, std::move(backends), a);
      EXPECT_TRUE(g.has_value()) << g.error().message();
      return std::move(*g);
    });
  };
  GpuModel g = drafting();
  ASSERT_TRUE(g.ngram_drafter);
  ASSERT_EQ(g.mtp_head.has_value(), c.head);
  EXPECT_GT(g.snapshot_depth, 0u);
  if (!c.dynamic) {
    const LookupReply r = lookup_reply(g, kReply, c.head);
    EXPECT_EQ(r.tokens, want);
    EXPECT_GT(r.lookup_rounds, 0u);
    EXPECT_GT(r.lookup_accepted, 0u);
    EXPECT_GT(r.lookup_rejected, 0u);
    EXPECT_LE(g.spec_accepted, g.spec_offered);
    return;
  }
  // Each reply's sequence goes into the file once per reply: the counts
  // read back equal the n-grams of sizes 1 to 4 of the sequences the model
  // was fed, counted position by position.
  fixture::NgramCounts fed;
  auto count_fed = [&](const std::vector<std::uint32_t>& seq) { fixture::add_plain_counts(fed, seq); };
  auto written = [&] { return fixture::counts_of(load_ngram_cache_file(*spec.dynamic_path, nullptr).value()); };
  const LookupReply first = lookup_reply(g, kReply, c.head);
  EXPECT_EQ(first.tokens, want);
  count_fed(g.tokens);
  // The end of the reply: the dynamic cache takes it and goes to its file.
  ASSERT_TRUE(drafter_flush_dynamic_cache(*g.ngram_drafter).has_value());
  EXPECT_EQ(written(), fed);
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  const LookupReply second = lookup_reply(g, kReply, c.head);
  EXPECT_EQ(second.tokens, want);
  count_fed(g.tokens);
  {
    // The engine's end-of-reply flush, then its drop: the reply once.
    std::unique_ptr<GpuEngine> engine = gpu_engine(std::move(g));
    engine->end_reply();
  }
  EXPECT_EQ(written(), fed);
  // Another engine reads the file at its start, where the dynamic cache
  // has seen each continuation twice, as much as it asks for before it
  // drafts.
  GpuModel h = drafting();
  ASSERT_TRUE(h.ngram_drafter);
  EXPECT_FALSE(h.ngram_drafter->dynamic_cache.empty());
  const LookupReply third = lookup_reply(h, kReply, c.head);
  EXPECT_EQ(third.tokens, want);
  EXPECT_GT(third.lookup_rounds, 0u);
  EXPECT_GT(third.lookup_accepted, 0u);
}

MakeBackend lookup_host(const LookupCase& c) {
  return [&c]() -> std::unique_ptr<Backend> {
    auto b = host(c.profile);
    if (c.profile == RefProfile::Vulkan && has_experts(c)) b->mailbox_polls = 1;
    return b;
  };
}

// The table's rows of one kind of model, on the host reference back end
// and on lavapipe.
void lookup_rows(TinyModelOptions (*options)(), bool lavapipe) {
  for (const LookupCase& c : lookup_cases()) {
    if (c.options != options || (lavapipe && !c.lavapipe)) continue;
    if (lavapipe) {
      lookup_invariance(c, vulkan);
    } else {
      lookup_invariance(c, lookup_host(c));
    }
  }
}

TEST(GpuSpeculative, LookupCachesDense) { lookup_rows(dense_options, false); }
TEST(GpuSpeculative, LookupCachesHybrid) { lookup_rows(hybrid_options, false); }
TEST(GpuSpeculative, LookupCachesExperts) { lookup_rows(half_experts_options, false); }

TEST(GpuSpeculativeLavapipe, LookupCachesDense) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  lookup_rows(dense_options, true);
}
TEST(GpuSpeculativeLavapipe, LookupCachesHybrid) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  lookup_rows(hybrid_options, true);
}
TEST(GpuSpeculativeLavapipe, LookupCachesExperts) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  lookup_rows(half_experts_options, true);
}
// A DFlash drafter on a hyper-connection target on lavapipe: the prompt
// token by token and in chunks, the tokens plain greedy decoding's.
TEST(GpuSpeculativeLavapipe, DflashHyperConnection) {
  if (!vulkan()) GTEST_SKIP() << "no Vulkan device";
  TinyModelOptions o = chunk_moe();
  o.hc_n = 2;
  o.hc_rank = 32;
  for (const std::uint64_t chunk : {0u, 4u}) {
    SCOPED_TRACE(chunk == 0 ? "prompt token by token" : "prompt in chunks of 4");
    dflash_invariance(o, vulkan, chunk);
  }
}

}  // namespace
}  // namespace torvex
