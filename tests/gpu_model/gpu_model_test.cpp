// The GPU model on the host reference back end against the CPU model: the
// logits of every position of a prompt and the greedy tokens of a decode,
// for each tiny main-architecture variant it runs; graph replay, shuffled
// parallel sections and the load's refusals.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using namespace gpu_test;
using fixture::HostBackend;
using fixture::RefProfile;



TEST(GpuModelDecode, DenseMatchesCpu) {
  auto l = load(dense_options());
  GpuModel g = gpu(*l, host());
  compare_with_cpu(*l, g);
}

TEST(GpuModelDecode, HybridMatchesCpu) {
  auto l = load(hybrid_options());
  GpuModel g = gpu(*l, host());
  compare_with_cpu(*l, g);
}

TEST(GpuModelDecode, QueryGateAndTiedOutputMatchCpu) {
  TinyModelOptions o = hybrid_options();
  o.tied_output = true;
  auto l = load(o);
  ASSERT_TRUE(l->model->config.q_gate);
  GpuModel g = gpu(*l, host(RefProfile::Vulkan));
  compare_with_cpu(*l, g);
}

// A rotated file: attention and ssm_out widths of n_embd; with grouped
// value heads the scan output reaches ssm_out through the grouping's
// permutation.
TEST(GpuModelDecode, HadamardRotatedMatchesCpu) {
  for (bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped value heads" : "plain");
    TinyModelOptions o = hybrid_options();
    o.n_head = 1;
    o.n_head_kv = 1;
    o.hadamard = true;
    o.hadamard_grouped = grouped;
    auto l = load(o);
    ASSERT_TRUE(l->model->config.hadamard.has_value());
    ASSERT_EQ(l->model->config.hadamard->grouped, grouped);
    GpuModel g = gpu(*l, host());
    EXPECT_EQ(g.scratch.contains("hperm"), grouped);
    compare_with_cpu(*l, g);
  }
}

// A rotated dense file whose attention is wider than n_embd is refused.
TEST(GpuModelLoad, RefusesRotatedWidths) {
  TinyModelOptions o = dense_options();
  o.hadamard = true;
  auto l = load(o);
  auto g = load_gpu_model(l->model, host(), {});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(),
            "a rotated (zodiv.hadamard) dense file runs on the GPU only with attention and ssm_out widths of n_embd");
}

// Several rows in one pass give the logits of the same tokens one by one.
TEST(GpuModelDecode, MultiRowPassEqualsSteps) {
  auto l = load(hybrid_options());
  GpuModel one = gpu(*l, host());
  GpuModel many = gpu(*l, host());
  std::vector<std::vector<float>> want;
  for (std::uint32_t t : kPrompt) want.push_back(gpu_step_logits(one, t).value());
  // Passes of the back end's most rows (4 on the host reference), the last
  // one shorter; one more row than it takes is refused.
  const std::uint64_t most = many.backend->max_step_tokens();
  auto over = gpu_step_tokens(many, std::span(kPrompt).first(most + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), fmt::format("verify: {} tokens (1 to {})", most + 1, most));
  std::vector<std::vector<float>> got;
  for (std::size_t at = 0; at < kPrompt.size(); at += 3) {
    auto rows = gpu_step_tokens(many, std::span(kPrompt).subspan(at, std::min<std::size_t>(3, kPrompt.size() - at)));
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    got.insert(got.end(), rows->begin(), rows->end());
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) expect_close(got[i], want[i], "row " + std::to_string(i));
}

// The pass is captured once and replayed: the replay reads the new
// embedding and positions; shuffled parallel sections change nothing.
TEST(GpuModelDecode, GraphReplayAndShuffledParallel) {
  auto l = load(dense_options());
  auto b1 = host();
  b1->shuffle_seed = 7;
  HostBackend* h1 = b1.get();
  GpuModel a = gpu(*l, std::move(b1));
  auto b2 = host();
  b2->shuffle_seed = 12345;
  GpuModel b = gpu(*l, std::move(b2));
  std::vector<float> prev;
  for (std::uint32_t t : kPrompt) {
    auto la = gpu_step_logits(a, t).value();
    auto lb = gpu_step_logits(b, t).value();
    EXPECT_EQ(la, lb);
    EXPECT_NE(la, prev);
    prev = la;
  }
  EXPECT_EQ(h1->graphs_kept(), 1u);
}

// The greedy step takes the arg-max on the device: the tokens of the logits
// steps, and the same context check.
TEST(GpuModelDecode, ArgmaxStepEqualsLogits) {
  auto l = load(hybrid_options());
  GpuModel a = gpu(*l, host(), 40);
  GpuModel b = gpu(*l, host(), 40);
  std::uint32_t ta = 7, tb = 7;
  for (int i = 0; i < 40; ++i) {
    ta = host_argmax(gpu_step_logits(a, ta).value());
    auto next = gpu_step_argmax(b, tb);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    tb = *next;
    ASSERT_EQ(tb, ta) << "step " << i;
  }
  auto full = gpu_step_argmax(b, tb);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "context full (40 tokens; raise --ctx)");
  EXPECT_EQ(b.position, 40u);
}

TEST(GpuModelDecode, ResetStartsTheSequenceAgain) {
  auto l = load(hybrid_options());
  GpuModel g = gpu(*l, host());
  std::vector<float> first;
  for (std::uint32_t t : kPrompt) first = gpu_step_logits(g, t).value();
  ASSERT_TRUE(reset_gpu_sequence(g).has_value());
  EXPECT_EQ(g.position, 0u);
  std::vector<float> again;
  for (std::uint32_t t : kPrompt) again = gpu_step_logits(g, t).value();
  EXPECT_EQ(first, again);
}

TEST(GpuModelDecode, ContextFullBeforeAnyLaunch) {
  auto l = load(dense_options());
  auto b = host();
  HostBackend* h = b.get();
  GpuModel g = gpu(*l, std::move(b), 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gpu_step_logits(g, 5).has_value());
  const std::size_t ran = h->ran.size();
  auto full = gpu_step_logits(g, 5);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "context full (3 tokens; raise --ctx)");
  EXPECT_EQ(h->ran.size(), ran);
  EXPECT_EQ(g.position, 3u);
  GpuModel g2 = gpu(*l, host(), 3);
  auto many = gpu_step_tokens(g2, std::span(kPrompt).first(4));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "context full (3 tokens; raise --ctx)");
}

TEST(GpuModelDecode, AttentionSplitAndGraphKey) {
  EXPECT_EQ(attention_split(0, 1), 2147483647);
  EXPECT_EQ(attention_split(2046, 1), 2147483647);
  EXPECT_EQ(attention_split(2047, 1), 0);
  EXPECT_EQ(attention_split(2046, 2), 2048);
  EXPECT_EQ(attention_split(2047, 2), 0);
  EXPECT_EQ(attention_split(5000, 1), 0);
  auto l = load(dense_options());
  GpuModel g = gpu(*l, host());
  EXPECT_EQ(pass_graph_key(g, 1, 0), 1u);
  EXPECT_EQ(pass_graph_key(g, 3, 2048), 3u | (2048u << 8));
  g.position_offset = 4;
  EXPECT_EQ(pass_graph_key(g, 1, 0), 1u | (std::uint64_t{1} << 48));
  g.sectioned_positions = true;
  EXPECT_EQ(pass_graph_key(g, 1, 0), 1u | (std::uint64_t{1} << 49));
}

// ---- Load refusals.

TEST(GpuModelLoad, RefusesParallelOutsideRange) {
  auto l = load(dense_options());
  for (std::uint64_t p : {std::uint64_t{0}, std::uint64_t{256}}) {
    GpuLoadArgs a;
    a.parallel = p;
    auto b = host();
    std::shared_ptr<int> live = b->live;
    auto g = load_gpu_model(l->model, std::move(b), a);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), fmt::format("--parallel {}: 1 to 255 slots", p));
  }
}

TEST(GpuModelLoad, RefusesUnsupportedWeightType) {
  TinyModelOptions o = dense_options();
  o.matrix_type = QuantType::Q8_1;
  auto l = load(o);
  auto g = load_gpu_model(l->model, host(), {});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "tensor blk.0.attn_k.weight has type Q8_1, which the cuda backend does not support yet");
}

TEST(GpuModelLoad, FailedAllocationReleasesEverything) {
  auto l = load(hybrid_options());
  auto b = host();
  std::shared_ptr<int> live = b->live;
  b->fail_upload = "out of device memory";
  auto g = load_gpu_model(l->model, std::move(b), {});
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().message().find("out of device memory"), std::string::npos) << g.error().message();
  EXPECT_EQ(*live, 0);
}

// Shapes the kernels would index past or divide by are refused at load,
// naming the tensor and the value, before any device memory is used.
TEST(GpuModelLoad, RefusesShapesTheKernelsCannotTake) {
  auto l = load(hybrid_options());
  struct Case {
    std::function<void(ModelConfig&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](ModelConfig& c) { c.head_dim = 0; }, "tensor blk.0.attn_q.weight: head_dim 0"},
      {[](ModelConfig& c) { c.n_head_kv = 3; },
       "tensor blk.0.attn_k.weight: 3 key/value heads do not divide 4 query heads"},
      {[](ModelConfig& c) { c.ssm_dt_rank = 3; },
       "tensor blk.0.ssm_a: 3 value heads are not a multiple of 2 key heads"},
      {[](ModelConfig& c) { c.ssm_conv = 0; }, "tensor blk.0.ssm_conv1d.weight: a convolution of 0 taps"},
      {[](ModelConfig& c) { c.mhc_streams = 8; }, "tensor blk.0.mhc_attn.weight: 8 mHC streams (at most 4)"},
  };
  for (const Case& c : cases) {
    auto changed = std::make_shared<Model>(*l->model);
    c.change(changed->config);
    auto g = load_gpu_model(changed, host(), {});
    ASSERT_FALSE(g.has_value()) << c.message;
    EXPECT_EQ(g.error().message(), c.message);
  }
}

TEST(GpuModelLoad, ScratchListOfADenseModel) {
  auto l = load(dense_options());
  GpuModel g = gpu(*l, host());
  const auto list = scratch_list(l->model->config, false);
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front().first, "h");
  EXPECT_EQ(list.back().first, "oq");
  EXPECT_EQ(g.scratch.size(), 30u);
  EXPECT_EQ(g.scratch.at("hq").len, 4 * kStepRows * (64 * 9 / 32));
  EXPECT_EQ(g.hidden_rows.len, 4 * kStepRows * 64);
  EXPECT_EQ(g.slot_count(), 1u);
  const ScratchRecord r = lookup_scratch_buffers(g);
  EXPECT_TRUE(r.h && r.hq);
  EXPECT_FALSE(r.xn || r.lo || r.hg || r.inj || r.emb || r.pk || r.pq || r.pg || r.pn || r.pv);
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

using namespace gpu_test;

// Two devices: the layers split in order, the hidden rows handed over; the
// logits those of one device.
TEST(GpuModelSplit, TwoDevicesEqualOne) {
  auto l = load(hybrid_options());
  std::vector<std::unique_ptr<Backend>> two;
  two.push_back(std::make_unique<fixture::HostBackend>());
  two.push_back(std::make_unique<fixture::HostBackend>(fixture::RefProfile::Vulkan));
  GpuBuildArgs args;
  args.ctx = 256;
  args.margins = {0, 0};
  testing::internal::CaptureStderr();
  auto chain = build_gpu_model(l->model, std::move(two), args);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_TRUE(chain->next_shard);
  EXPECT_EQ(chain->layers.size(), 2u);
  EXPECT_EQ(chain->next_shard->first_layer, 2u);
  EXPECT_FALSE(chain->output_head);
  EXPECT_TRUE(chain->next_shard->output_head);
  // One line per device, in device order, before its load.
  const std::size_t d0 = err.find("device 0 (cuda): layers 0..2, host-to-VRAM copy ");
  const std::size_t d1 = err.find("device 1 (vulkan): layers 2..4, host-to-VRAM copy ");
  EXPECT_NE(d0, std::string::npos) << err;
  EXPECT_NE(d1, std::string::npos) << err;
  EXPECT_LT(d0, d1);
  std::vector<std::unique_ptr<Backend>> one;
  one.push_back(std::make_unique<fixture::HostBackend>());
  args.margins = {0};
  auto single = build_gpu_model(l->model, std::move(one), args);
  ASSERT_TRUE(single.has_value());
  for (std::uint32_t t : kPrompt) {
    auto a = gpu_step_logits(*chain, t);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    expect_close(*a, gpu_step_logits(*single, t).value(), "token " + std::to_string(t));
  }
  auto rows = gpu_step_tokens(*chain, std::span(kPrompt).first(3));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(chain->next_shard->position, chain->position);
  EXPECT_EQ(chain->position, kPrompt.size() + 3);
}

// A share that rounds to an empty range fails before any shard loads, and
// the back ends are released.
TEST(GpuModelSplit, EmptyRangeIsRefused) {
  auto l = load(hybrid_options());
  std::vector<std::unique_ptr<Backend>> two;
  auto b0 = std::make_unique<fixture::HostBackend>();
  std::shared_ptr<int> live = b0->live;
  two.push_back(std::move(b0));
  two.push_back(std::make_unique<fixture::HostBackend>());
  GpuBuildArgs args;
  args.ctx = 64;
  args.margins = {0, 0};
  args.split = std::vector<double>{100, 0.01};
  testing::internal::CaptureStderr();
  auto chain = build_gpu_model(l->model, std::move(two), args);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error().message(), "device 1 gets no layers (0% of 4, free VRAM 8192 MB; see --split)");
  EXPECT_EQ(*live, 0);
  std::vector<std::unique_ptr<Backend>> one;
  one.push_back(std::make_unique<fixture::HostBackend>());
  args.split.reset();
  args.margins = {0, 0};
  auto lists = build_gpu_model(l->model, std::move(one), args);
  ASSERT_FALSE(lists.has_value());
  EXPECT_EQ(lists.error().message(), "2 VRAM margin(s) for 1 device(s)");
}

// A conversation's prompts, each keeping the one before: the next prompt
// starts from the snapshot of the kept prefix (recurrent state restored on
// the hybrid model), prefills only the rest and gives a fresh run's logits;
// an identical prompt reuses all but its last id; a prompt that leaves the
// kept prefix starts afresh.
TEST(GpuModelEngine, PrefillReusesTheKeptPrefix) {
  for (bool hybrid : {false, true}) {
    auto l = load(hybrid ? hybrid_options() : dense_options());
    auto fresh = [&](std::span<const std::uint32_t> ids) {
      GpuModel g = gpu(*l, std::make_unique<fixture::HostBackend>());
      std::vector<float> last;
      for (std::uint32_t t : ids) last = gpu_step_logits(g, t).value();
      return last;
    };
    std::unique_ptr<GpuEngine> e = gpu_engine(gpu(*l, std::make_unique<fixture::HostBackend>()));
    const std::span<const std::uint32_t> all(kPrompt);
    struct Turn {
      std::size_t n, keep;
      std::uint64_t reused;
    };
    // 6 ids keeping 5; 10 keeping 9 (the snapshot gives 5); the same 10
    // again (keep clamped to 9); 11 keeping 10 (the snapshot gives 9).
    for (const Turn& t : {Turn{6, 5, 0}, Turn{10, 9, 5}, Turn{10, 10, 9}, Turn{11, 10, 9}}) {
      const std::string where = fmt::format("{}: {} ids keeping {}", hybrid ? "hybrid" : "dense", t.n, t.keep);
      const std::uint64_t before = prefill_token_count();
      auto r = e->prefill_cached(all.first(t.n), 0, t.keep);
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message();
      EXPECT_EQ(r->second, t.reused) << where;
      EXPECT_EQ(prefill_token_count() - before, t.n - t.reused) << where;
      expect_close(r->first, fresh(all.first(t.n)), where);
    }
    std::vector<std::uint32_t> other(all.begin(), all.begin() + 4);
    other.push_back(3);
    auto branch = e->prefill_cached(other, 0, 4);
    ASSERT_TRUE(branch.has_value()) << branch.error().message();
    EXPECT_EQ(branch->second, 0u);
    expect_close(branch->first, fresh(other), "branching prompt");
    EXPECT_FALSE(e->prefill_cached({}, 0, 0).has_value());
  }
}

}  // namespace
}  // namespace torvex
