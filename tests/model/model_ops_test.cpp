// The model's small operators against direct formulas, and the behaviour of
// the forward passes at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

TEST(ModelOps, SortedIndicesRankByTotalOrderWithLowerIndexFirstOnTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    std::size_t k;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {{0.5f, 0.7f, 0.5f}, 2, {1, 0}},
      {{0.5f, 0.7f, 0.5f}, 9, {1, 0, 2}},
      {{-0.0f, 0.0f, -1.0f}, 3, {1, 0, 2}},
      {{1.0f, nan, -nan, 2.0f}, 4, {1, 3, 0, 2}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted_indices(c.v, c.k), c.want);
}

TEST(ModelOps, PrefillChunkSizeFromItsText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 32}, {"", 32},   {"0", 32},  {"-4", 32}, {"abc", 32}, {"+", 32},
                        {"+16", 16},        {"16", 16}, {"7x", 32}, {"99999999999999999999999", 32}, {"100", 100}};
  for (const Case& c : cases) EXPECT_EQ(prefill_chunk_size(c.text), c.want) << (c.text ? *c.text : "unset");
}

TEST(ModelOps, RmsNormUsesTheInputLengthAndZeroesPastTheWeight) {
  const std::vector<float> x = {1, 2, 3, 4};
  const std::vector<float> w = {1, 0.5f};
  std::vector<float> out(4, 9.0f);
  rms_norm_into(x, w, 1e-6f, out);
  const float inv = 1.0f / std::sqrt(1e-6f + 30.0f / 4);
  EXPECT_FLOAT_EQ(out[0], 1 * inv);
  EXPECT_FLOAT_EQ(out[1], 2 * 0.5f * inv);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(ModelOps, DotProductsAgreeWithADoubleSum) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1, 1);
  for (std::size_t n : {0, 1, 15, 16, 20, 100}) {
    std::vector<float> a(n), b(n);
    double want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = d(rng);
      b[i] = d(rng);
      want += double(a[i]) * b[i];
    }
    EXPECT_NEAR(dot_sequential(a.data(), b.data(), n), want, 1e-5) << n;
    EXPECT_NEAR(dot_grouped(a.data(), b.data(), n), want, 1e-5) << n;
  }
  // Empty sums start from -0.
  EXPECT_TRUE(std::signbit(dot_sequential(nullptr, nullptr, 0)));
}

TEST(ModelOps, RopeRotatesPairsHalfARowApart) {
  ModelConfig c;
  c.n_rot = 4;
  c.rope_base = 10000.0f;
  std::vector<float> v = {1, 2, 3, 4, 5};
  apply_rope(c, v, 3, RopePosition::text(3));
  const double t0 = 3.0, t1 = 3.0 * std::pow(10000.0, -0.5);
  EXPECT_NEAR(v[0], 1 * std::cos(t0) - 3 * std::sin(t0), 1e-6);
  EXPECT_NEAR(v[2], 1 * std::sin(t0) + 3 * std::cos(t0), 1e-6);
  EXPECT_NEAR(v[1], 2 * std::cos(t1) - 4 * std::sin(t1), 1e-6);
  EXPECT_EQ(v[4], 5.0f);
  // Sections: pair 0 takes component 0, pair 1 component 3 (sections sum to 1).
  c.mrope_sections = std::array<std::uint64_t, 4>{1, 0, 0, 0};
  std::vector<float> s = {1, 0, 0, 0};
  apply_rope(c, s, 0, RopePosition{{2, 0, 0, 0}});
  EXPECT_NEAR(s[0], std::cos(2.0), 1e-6);
  EXPECT_NEAR(s[2], std::sin(2.0), 1e-6);
}

class ModelPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::TinyModelOptions o;
    o.vocabulary = false;
    file_ = open_model_gguf(fixture::write_tiny_model(dir_, o)).value();
    model_ = load_model(file_, false).value();
  }
  fixture::TempDir dir_;
  GgufFile file_;
  Model model_;
};

TEST_F(ModelPasses, TokensPastTheVocabularyEmbedAsTheLastRow) {
  const std::uint32_t last = static_cast<std::uint32_t>(model_.token_embd.ne1 - 1);
  EXPECT_EQ(embed_token(model_, last + 1).value(), embed_token(model_, last).value());
  EXPECT_EQ(embed_token(model_, 4000000000u).value(), embed_token(model_, last).value());
  EXPECT_NE(embed_token(model_, 0).value(), embed_token(model_, last).value());
}

TEST_F(ModelPasses, EmptyPromptLeavesTheStateAlone) {
  SequenceState s = alloc_layer_caches(model_);
  int calls = 0;
  auto r = forward_batch(model_, s, {}, [&](std::uint64_t) { ++calls; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s.n_past, 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(ModelPasses, ChunksReportProgressAndContinuePositions) {
  fixture::ScopedEnv env("TORVEX_CPU_PREFILL_CHUNK", "2");
  SequenceState s = alloc_layer_caches(model_);
  s.next_pos = RopePosition{{0, 7, 9, 11}};  // e.g. after an image
  std::vector<std::uint64_t> seen;
  const std::vector<std::uint32_t> t = {1, 2, 3, 4, 5};
  ASSERT_TRUE(forward_batch(model_, s, t, [&](std::uint64_t n) { seen.push_back(n); }));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 2, 1}));
  EXPECT_EQ(s.n_past, 5u);
  EXPECT_EQ(s.next_pos, RopePosition::text(5));
  EXPECT_EQ(std::get<AttnCache>(s.layers[3]).k.size(), 5u * 2 * 16);
}

TEST_F(ModelPasses, StepAdvancesFromTheFirstComponent) {
  SequenceState s = alloc_layer_caches(model_);
  auto r = forward_step(model_, s, embed_token(model_, 3).value(), RopePosition{{4, 1, 2, 3}}, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logits.size(), model_.output.ne1);
  EXPECT_EQ(s.next_pos, RopePosition::text(5));
  EXPECT_EQ(s.n_past, 1u);
}

}  // namespace
}  // namespace torvex
