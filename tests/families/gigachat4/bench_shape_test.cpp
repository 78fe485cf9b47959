// The family bench's builder models (bench/gigachat4/gigachat4_shape.hpp)
// load in the engine and run a prompt and a step, each variant with what its
// figures rely on: the hybrid one has its recurrent layers and cannot draft
// on the CPU, and the agreeing one (the attention variant with two norms
// zero) drafts there and accepts its draft.
#include <cmath>

#include <gtest/gtest.h>

#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/gigachat4.hpp"
#include "gguf/model_file.hpp"
#include "gigachat4/gigachat4_shape.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using bench::GigaBenchVariant;

struct Case {
  GigaBenchVariant variant;
  std::uint64_t recurrent_layers;
  bool drafts_on_cpu;
};

class GigachatBenchShape : public testing::TestWithParam<Case> {};

TEST_P(GigachatBenchShape, LoadsAndRunsAStep) {
  const Case c = GetParam();
  fixture::TempDir dir;
  const fixture::FamilyModelOptions o = bench::gigachat4_bench_options(c.variant);
  const std::string path = fixture::write_family_model(dir, o, "bench.gguf");
  auto file = open_model_gguf(path);
  ASSERT_TRUE(file) << file.error().full();
  auto loaded = gigachat4_load_model(*file, {.mtp = true});
  ASSERT_TRUE(loaded) << loaded.error().full();
  Gigachat4Model& m = *loaded;
  const test::Gigachat4Shape s = bench::gigachat4_bench_shape(c.variant);
  EXPECT_EQ(m.hparams.n_layers, s.recurrent.size());
  EXPECT_EQ(m.hparams.n_embd, 1024u);
  EXPECT_EQ(m.hparams.n_expert, 16u);
  std::uint64_t recurrent = 0;
  for (std::uint64_t l = 0; l < m.hparams.n_layers; ++l)
    recurrent += std::holds_alternative<Gigachat4DeltaNet>(m.layers[l].mixer) ? 1 : 0;
  EXPECT_EQ(recurrent, c.recurrent_layers);
  ASSERT_TRUE(m.mtp.has_value());
  EXPECT_EQ(gigachat4_mtp_gate(m), c.drafts_on_cpu);

  const std::vector<std::uint32_t> prompt{72, 101, 108, 108, 111, 44, 32, 119};
  const std::vector<float> logits = gigachat4_forward(m, prompt);
  ASSERT_EQ(logits.size(), m.hparams.n_vocab);
  for (float x : logits) ASSERT_TRUE(std::isfinite(x));
  const std::uint32_t next = 111;
  const std::vector<float> step = gigachat4_forward_step(m, std::span(&next, 1), true);
  ASSERT_EQ(step.size(), m.hparams.n_vocab);
  for (float x : step) ASSERT_TRUE(std::isfinite(x));
  if (c.variant == GigaBenchVariant::Agreeing) {
    // Every logit is 0, so both the main model and the block pick id 0.
    for (float x : step) ASSERT_EQ(x, 0.0f);
    const std::uint32_t draft = gigachat4_mtp_draft(m, 0);
    EXPECT_EQ(draft, 0u);
    m.mtp_drafted = m.mtp_accepted = 0;
    const Gigachat4Verified v = gigachat4_mtp_verify_step(m, 0, draft);
    EXPECT_TRUE(v.accepted);
    EXPECT_EQ(m.mtp_drafted, 1u);
    EXPECT_EQ(m.mtp_accepted, 1u);
  } else {
    // Random weights: the logits are not all alike.
    float lo = step[0], hi = step[0];
    for (float x : step) lo = std::min(lo, x), hi = std::max(hi, x);
    EXPECT_GT(hi - lo, 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, GigachatBenchShape,
                         // The attention variant is the agreeing one with its norms as built.
                         testing::Values(Case{GigaBenchVariant::Hybrid, 4, false},
                                         Case{GigaBenchVariant::Agreeing, 0, true}),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(bench::gigachat4_variant_name(i.param.variant));
                         });

}  // namespace
}  // namespace torvex
