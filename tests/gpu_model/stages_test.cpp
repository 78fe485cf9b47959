// The GPU model's optional layer parts on the host reference back end
// against the CPU model: mHC streams and the block-sparse indexer, in both
// reference profiles; the GEMM road; the indexer's geometry refusal; the
// load's staging and its refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "base/run_env.hpp"
#include "gpu_model/gpu_compare.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using namespace gpu_test;
using fixture::HostBackend;
using fixture::RefProfile;

struct StageCase {
  std::string name;
  TinyModelOptions options;
  RefProfile profile;
  friend void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }
};

class GpuModelStages : public testing::TestWithParam<StageCase> {};

TEST_P(GpuModelStages, MatchesCpu) {
  auto l = load(GetParam().options);
  GpuModel g = gpu(*l, host(GetParam().profile));
  compare_with_cpu(*l, g);
}

std::vector<StageCase> stage_cases() {
  std::vector<StageCase> v;
  v.push_back({"MhcCuda", mhc_options(), RefProfile::Cuda});
  {
    // Four streams entering and leaving at once on every layer, the identity
    // residual mix (2S logits), attention only.
    TinyModelOptions o = dense_options();
    o.n_layer = 2;
    o.mhc_streams = 4;
    o.mhc_kinds = {3, 3};
    o.mhc_residual_mix = false;
    v.push_back({"Mhc4IdentityVulkan", o, RefProfile::Vulkan});
  }
  {
    // The looped architecture: blocks 1 and 2 shared by layers 3 and 4.
    TinyModelOptions o = dense_options();
    o.arch = "sensenova_loop";
    o.n_layer = 5;
    o.mhc_streams = 2;
    o.mhc_kinds = {0, 1, 4, 4, 2};
    o.loop_start = 1;
    o.loop_end = 3;
    v.push_back({"MhcSharedBlocksCuda", o, RefProfile::Cuda});
  }
  v.push_back({"HyperConnectionCuda", hc_options(false), RefProfile::Cuda});
  {
    // The hyper-connection architecture itself: its recurrent layers gate
    // with a sigmoid.
    TinyModelOptions o = hc_options(false);
    o.arch = "qwen4exp";
    v.push_back({"HyperConnectionQwen4expVulkan", o, RefProfile::Vulkan});
  }
  for (RefProfile p : {RefProfile::Cuda, RefProfile::Vulkan}) {
    // No inject tensors: the blocks leave the streams unchanged.
    TinyModelOptions o = hc_options(false);
    o.hc_inject = false;
    v.push_back({p == RefProfile::Cuda ? "HyperConnectionNoInjectCuda" : "HyperConnectionNoInjectVulkan", o, p});
  }
  v.push_back({"PleVulkan", hc_options(true), RefProfile::Vulkan});
  for (RefProfile p : {RefProfile::Cuda, RefProfile::Vulkan}) {
    // Three PLE layers, each convolving over its own rows of the slot's ring.
    TinyModelOptions o = hc_options(true);
    o.ple_layers = {0, 1, 3};
    v.push_back({p == RefProfile::Cuda ? "PleSeveralLayersCuda" : "PleSeveralLayersVulkan", o, p});
  }
  {
    // Four streams, attention only, the per-layer embeddings on layer 0.
    TinyModelOptions o = hc_options(true);
    o.hybrid = false;
    o.n_layer = 2;
    o.hc_n = 4;
    o.ple_layers = {0};
    v.push_back({"Hc4AttentionCuda", o, RefProfile::Cuda});
  }
  for (const auto& [name, o] : attention_variants())
    for (RefProfile p : {RefProfile::Cuda, RefProfile::Vulkan})
      v.push_back({"Attention" + name + (p == RefProfile::Cuda ? "Cuda" : "Vulkan"), o, p});
  v.push_back({"IndexerCuda", indexer_options(), RefProfile::Cuda});
  {
    TinyModelOptions o = indexer_options();
    o.hybrid = false;
    o.n_layer = 2;
    v.push_back({"IndexerAttentionOnlyVulkan", o, RefProfile::Vulkan});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Models, GpuModelStages, testing::ValuesIn(stage_cases()),
                         [](const testing::TestParamInfo<StageCase>& i) { return i.param.name; });

// Each attention variant changes the model's logits at the prompt's end,
// so the comparisons above see the variant and not the plain model.
TEST(GpuModelStagesRows, AttentionVariantsChangeTheModel) {
  auto plain = load(dense_options());
  const auto want = cpu_prompt_logits(*plain->model).back();
  for (const auto& [name, o] : attention_variants()) {
    auto l = load(o);
    EXPECT_NE(cpu_prompt_logits(*l->model).back(), want) << name;
  }
}

// A looped model holds each shared block once on the device: the layers
// that reuse blocks 1 and 2 hold handles on those blocks' memory, and the
// layer weights take the bytes of the three blocks, not of five layers.
TEST(GpuModelStagesRows, SharedBlocksAreUploadedOnce) {
  TinyModelOptions o = dense_options();
  o.arch = "sensenova_loop";
  o.n_layer = 5;
  o.mhc_streams = 2;
  o.mhc_kinds = {0, 1, 4, 4, 2};
  o.loop_start = 1;
  o.loop_end = 3;
  auto l = load(o);
  GpuModel g = gpu(*l, host(RefProfile::Cuda));
  ASSERT_EQ(g.layers.size(), 5u);
  const auto weights = [](const GpuLayer& x) {
    std::vector<const GpuBuffer*> out = {&x.attn_norm, &x.post_attention_norm, &x.attn_q_norm, &x.attn_k_norm};
    for (const auto* m : {&x.attn_q, &x.attn_k, &x.attn_v, &x.attn_output, &x.attn_qkv, &x.attn_gate, &x.ssm_beta,
                          &x.ssm_alpha, &x.ssm_out, &x.ffn_gate, &x.ffn_up, &x.ffn_down})
      if (m->has_value()) out.push_back(&(*m)->buffer);
    for (const GpuBuffer* b : {&x.ssm_dt_bias, &x.ssm_a, &x.ssm_conv1d, &x.ssm_norm})
      if (b->len != 0) out.push_back(b);
    return out;
  };
  for (const auto& [layer, block] : {std::pair{3, 1}, std::pair{4, 2}}) {
    const auto a = weights(g.layers[layer]), b = weights(g.layers[block]);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      SCOPED_TRACE(fmt::format("layer {} weight {}", layer, k));
      EXPECT_EQ(a[k]->owner.get(), b[k]->owner.get());
    }
  }
  std::set<const void*> seen;
  std::uint64_t held = 0, blocks = 0;
  for (std::size_t i = 0; i < g.layers.size(); ++i)
    for (const GpuBuffer* b : weights(g.layers[i])) {
      if (seen.insert(b->owner.get()).second) held += b->len;
      if (i < 3) blocks += b->len;
    }
  EXPECT_EQ(held, blocks);
  compare_with_cpu(*l, g);
}

// Every expert on the CPU worker under the Vulkan profile, whose combines
// give up waiting at once: the hyper-connection layer runs again from the
// streams its combine found, and the logits stay the CPU model's.
TEST(GpuModelStagesRows, HyperConnectionCombinesRunAgain) {
  auto l = load(hc_options(true));
  set_run_switch("TORVEX_EXPERT_MB", "0");
  auto b = host(RefProfile::Vulkan);
  b->mailbox_polls = 1;
  GpuModel g = gpu(*l, std::move(b));
  set_run_switch("TORVEX_EXPERT_MB", std::nullopt);
  ASSERT_TRUE(g.cpu_worker);
  compare_with_cpu(*l, g);
  EXPECT_GT(g.combine_miss_count, 0u);
}

// Per-layer embeddings and the indexer keep rings indexed by position, which
// the device snapshot holds too. A first prompt runs 40 positions past its
// kept prefix (every ring row written again); the next prompt leaves it
// right after that prefix, goes on from the snapshot and gives a fresh
// read's logits. The chain offers prompt-cache services.
TEST(GpuModelStagesRows, RingChainsGoOnFromTheSnapshot) {
  for (const auto& [name, options] : {std::pair{"ple", hc_options(true)}, std::pair{"indexer", indexer_options()}}) {
    auto l = load(options);
    auto fresh = [&](std::span<const std::uint32_t> ids) {
      GpuModel g = gpu(*l, host(RefProfile::Vulkan));
      std::vector<float> last;
      for (std::uint32_t t : ids) last = gpu_step_logits(g, t).value();
      return last;
    };
    std::unique_ptr<GpuEngine> e = gpu_engine(gpu(*l, host(RefProfile::Vulkan)));
    EXPECT_NE(e->state_services(), nullptr) << name;
    // A kept prefix of 10: its last block of four positions is half full,
    // so the indexer reads two of its raw keys from the ring.
    std::vector<std::uint32_t> first, second;
    for (std::uint32_t i = 0; i < 50; ++i) first.push_back((i * 37 + 5) % 90);
    second.assign(first.begin(), first.begin() + 10);
    for (std::uint32_t i = 0; i < 12; ++i) second.push_back((i * 11 + 3) % 90);
    for (const auto& [ids, reused] : {std::pair{std::span<const std::uint32_t>(first), 0u},
                                      std::pair{std::span<const std::uint32_t>(second), 10u}}) {
      const std::string where = fmt::format("{}: {} ids", name, ids.size());
      auto r = e->prefill_cached(ids, 0, 10);
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message();
      EXPECT_EQ(r->second, reused) << where;
      expect_close(r->first, fresh(ids), where);
    }
  }
}

// The indexer runs against the blocks its pass pooled: a multi-row pass
// gives the logits of the same tokens one at a time.
TEST(GpuModelStagesRows, IndexerRowsEqualSteps) {
  auto l = load(indexer_options());
  GpuModel one = gpu(*l, host(RefProfile::Cuda));
  GpuModel many = gpu(*l, host(RefProfile::Cuda));
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 5; ++i) ids.insert(ids.end(), kPrompt.begin(), kPrompt.end());
  std::vector<std::vector<float>> want;
  for (std::uint32_t t : ids) want.push_back(gpu_step_logits(one, t).value());
  const std::uint64_t most = many.backend->max_step_tokens();
  std::vector<std::vector<float>> got;
  for (std::size_t at = 0; at < ids.size(); at += most) {
    auto rows = gpu_step_tokens(many, std::span(ids).subspan(at, std::min<std::size_t>(most, ids.size() - at)));
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    got.insert(got.end(), rows->begin(), rows->end());
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) expect_close(got[i], want[i], "row " + std::to_string(i));
}

// Several PLE layers in multi-row passes: each layer's convolution reads its
// own rows of the slot's ring, so rows of several tokens give the CPU
// model's logits of each position whatever the pass's row count.
TEST(GpuModelStagesRows, PleSeveralLayersRowsEqualCpu) {
  TinyModelOptions o = hc_options(true);
  o.ple_layers = {0, 1, 3};
  auto l = load(o);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 2; ++i) ids.insert(ids.end(), kPrompt.begin(), kPrompt.end());
  SequenceState s = alloc_layer_caches(*l->model, 256);
  std::vector<std::vector<float>> want;
  for (std::uint32_t t : ids)
    want.push_back(forward_step(*l->model, s, embed_token(*l->model, t).value(), s.next_pos, t).value().logits);
  for (RefProfile p : {RefProfile::Cuda, RefProfile::Vulkan}) {
    GpuModel g = gpu(*l, host(p));
    const std::uint64_t most = g.backend->max_step_tokens();
    ASSERT_GT(most, 1u);
    std::vector<std::vector<float>> got;
    for (std::size_t at = 0; at < ids.size(); at += most) {
      auto rows = gpu_step_tokens(g, std::span(ids).subspan(at, std::min<std::size_t>(most, ids.size() - at)));
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      got.insert(got.end(), rows->begin(), rows->end());
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) expect_close(got[i], want[i], "row " + std::to_string(i));
  }
}

// The GEMM road (TORVEX_VERIFY_GEMM=1: every pass): GEMM input projections
// without an int8 copy, the SwiGLU epilogue of the dense block, the GEMM
// output projections and head, on both layer kinds; the indexer's layers
// keep their int8 input.
class GpuModelGemm : public testing::TestWithParam<StageCase> {};

TEST_P(GpuModelGemm, MatchesCpu) {
  set_run_switch("TORVEX_VERIFY_GEMM", "1");
  auto l = load(GetParam().options);
  GpuModel g = gpu(*l, host(GetParam().profile));
  compare_with_cpu(*l, g);
  set_run_switch("TORVEX_VERIFY_GEMM", std::nullopt);
}

std::vector<StageCase> gemm_cases() {
  TinyModelOptions dense = dense_options();
  dense.n_ff = 128;
  TinyModelOptions hybrid = hybrid_options();
  hybrid.n_ff = 128;
  TinyModelOptions indexer = indexer_options();
  indexer.n_ff = 128;
  return {{"Dense", dense, RefProfile::Cuda}, {"Hybrid", hybrid, RefProfile::Vulkan}, {"Indexer", indexer, RefProfile::Cuda}};
}

INSTANTIATE_TEST_SUITE_P(Models, GpuModelGemm, testing::ValuesIn(gemm_cases()),
                         [](const testing::TestParamInfo<StageCase>& i) { return i.param.name; });

// use_gemm_path: a decimal N (an optional "+") with 1 <= N <= n.
TEST(GpuModelStagesLoad, GemmPathSwitch) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t n;
    bool want;
  };
  const Case cases[] = {{std::nullopt, 4, false}, {"2", 1, false}, {"2", 2, true}, {"+3", 4, true},
                        {"0", 4, false},          {"x", 4, false}, {"", 4, false}};
  for (const Case& c : cases) {
    set_run_switch("TORVEX_VERIFY_GEMM", c.value);
    EXPECT_EQ(use_gemm_path(c.n), c.want) << c.value.value_or("unset") << " n " << c.n;
  }
  set_run_switch("TORVEX_VERIFY_GEMM", std::nullopt);
}

TEST(GpuModelStagesLoad, RefusesIndexerGeometry) {
  TinyModelOptions o = indexer_options();
  o.idx_n_head = 2;
  auto l = load(o);
  auto g = load_gpu_model(l->model, host(RefProfile::Cuda), {});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "QSA indexer: 2 heads of 128 (the GPU kernels take 4 of 128)");
}

TEST(GpuModelStagesLoad, RefusesHyperConnectionRankOffBlocks) {
  TinyModelOptions o = hc_options(false);
  o.hc_rank = 48;
  auto l = load(o);
  auto g = load_gpu_model(l->model, host(RefProfile::Cuda), {});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(),
            "tensor blk.0.hc_attn_up.weight: hyper-connection rank 48 is not a multiple of 32, which the GPU products "
            "need (run without --gpu)");
}

// The load's buffers of the optional parts: the indexer state, the all-ones
// mHC norm weight, the layers' mix stages.
TEST(GpuModelStagesLoad, BuffersOfTheOptionalParts) {
  {
    auto l = load(indexer_options());
    GpuModel g = gpu(*l, host(RefProfile::Cuda), 256);
    ASSERT_TRUE(g.qsa.has_value());
    EXPECT_EQ(g.qsa->top, 2);
    EXPECT_EQ(g.qsa->nbs, 64);
    EXPECT_EQ(g.qsa->sst, 13);
    EXPECT_EQ(g.qsa->mw, 3);
    ASSERT_EQ(g.qsa->rings.size(), 1u);
    EXPECT_EQ(g.qsa->rings[0].len, 4u * 16384u);
    for (const GpuLayer& layer : g.layers) EXPECT_EQ(layer.indexer.has_value(), layer.kind == 1);
  }
  {
    auto l = load(mhc_options());
    GpuModel g = gpu(*l, host(RefProfile::Cuda));
    EXPECT_FALSE(g.qsa.has_value());
    std::vector<float> ones(2 * 64);
    ASSERT_TRUE(g.backend->download(g.mhc_init, 0, ones.data(), 4 * ones.size()).has_value());
    for (float v : ones) ASSERT_EQ(v, 1.0f);
    EXPECT_FALSE(g.layers[0].mhc_attn.has_value());
    ASSERT_TRUE(g.layers[1].mhc_attn.has_value());
    EXPECT_EQ(g.layers[1].mhc_attn->out_dim, 8u);
    EXPECT_EQ(g.layers[1].mhc_kind, 1);
    EXPECT_EQ(g.layers[3].mhc_kind, 2);
  }
}

// Host-resident caches get the staging pair of the largest K buffer, unless
// TORVEX_HA_NO_STAGE is set; without room for it the load goes on and says
// so.
TEST(GpuModelStagesLoad, HostKvStaging) {
  auto l = load(hybrid_options());
  set_run_switch("TORVEX_KV_HOST", "all");
  {
    GpuModel g = gpu(*l, host(RefProfile::Cuda), 256);
    ASSERT_TRUE(g.host_kv_staging.has_value());
    EXPECT_EQ(g.host_kv_staging->first.len, g.layers[1].kv.k[0].len);
    EXPECT_EQ(g.host_kv_staging->second.len, g.layers[1].kv.k[0].len);
    // The staging changes no logits.
    compare_with_cpu(*l, g);
  }
  set_run_switch("TORVEX_HA_NO_STAGE", "");
  {
    GpuModel g = gpu(*l, host(RefProfile::Cuda), 256);
    EXPECT_FALSE(g.host_kv_staging.has_value());
  }
  set_run_switch("TORVEX_HA_NO_STAGE", std::nullopt);
  set_run_switch("TORVEX_KV_HOST", std::nullopt);
  GpuModel g = gpu(*l, host(RefProfile::Cuda), 256);
  EXPECT_FALSE(g.host_kv_staging.has_value());
}

// With TORVEX_VK_PROF set every step prints its timing line, and only then.
TEST(GpuModelStagesLoad, StepProfileLine) {
  auto l = load(dense_options());
  GpuModel g = gpu(*l, host());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(gpu_step_logits(g, 5).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("step_prof"), std::string::npos);
  set_run_switch("TORVEX_VK_PROF", "");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(gpu_step_logits(g, 6).has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  set_run_switch("TORVEX_VK_PROF", std::nullopt);
  const std::size_t at = err.find("step_prof pos=2: embed_htod=");
  ASSERT_NE(at, std::string::npos) << err;
  for (const char* part : {"us pass_submit=", "us gpu_wait_dtoh=", "us after_experts=", "us total="})
    EXPECT_NE(err.find(part, at), std::string::npos) << part << " in " << err;
  EXPECT_TRUE(err.ends_with("us\n")) << err;
}

// mHC around routed experts is not built yet: refused by name, never run
// half-built.
TEST(GpuModelStagesLoad, RefusesMhcAroundExperts) {
  TinyModelOptions o = mhc_options();
  o.arch = "qwen35moe";
  o.n_expert = 4;
  o.n_dense = 1;
  auto l = load(o);
  auto g = load_gpu_model(l->model, host(RefProfile::Cuda), {});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "blk.1: mHC streams around routed experts on the GPU: not part of this build yet");
}

}  // namespace
}  // namespace torvex
