// The CPU drivers of routed experts against the plain path: each choice's
// gate and up (model_matvec_glu) and down (model_matvec_into) one expert and
// row at a time, weighted and summed in choice order. Grouping the rows of
// one expert, running all choices of a row in one pool loop and the pair way
// give the same bits, on the dequantising and the kernel road, plain and
// rotated files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "model/layers.hpp"
#include "model/routed_experts.hpp"
#include "model/tensors.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::TinyModelOptions;

struct Case {
  QuantType type;
  bool fast;
  bool hadamard;
};

struct Loaded {
  fixture::TempDir dir;
  std::unique_ptr<GgufFile> file;
  std::unique_ptr<Model> model;
};

std::unique_ptr<Loaded> load(const Case& k) {
  TinyModelOptions o;
  o.arch = "qwen3moe";
  o.hybrid = false;
  o.n_layer = 2;
  o.n_embd = 256;
  o.n_head = 4;
  o.head_dim = 64;
  o.n_expert = 16;
  o.n_expert_used = 4;
  o.n_ff_exp = 256;
  o.matrix_type = k.type;
  o.hadamard = k.hadamard;
  o.hadamard_block = 64;
  auto l = std::make_unique<Loaded>();
  l->file = std::make_unique<GgufFile>(open_model_gguf(fixture::write_tiny_model(l->dir, o)).value());
  auto m = load_model(*l->file, k.fast);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  l->model = std::make_unique<Model>(std::move(*m));
  return l;
}

std::vector<float> row(std::size_t n, int seed) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.01f * static_cast<float>(static_cast<int>((i * 7 + seed * 13) % 29) - 14);
  return x;
}

// The plain path: one expert on one row, unweighted.
std::vector<float> plain_expert(const Model& m, std::uint64_t layer, std::span<const float> x, std::uint64_t e) {
  const FfnTensors& t = m.layer[layer].ffn;
  const std::uint64_t ne = m.config.n_expert;
  const TensorView gv = expert_view(t.gate_exps, ne, e), uv = expert_view(t.up_exps, ne, e),
                   dv = expert_view(t.down_exps, ne, e);
  std::vector<float> xr(x.begin(), x.end());
  if (m.config.hadamard) {
    EXPECT_TRUE(hadamard_rotate_in_place(*m.config.hadamard, xr, 1, 1).has_value());
  }
  std::vector<float> g(gv.ne1), u(gv.ne1), h(gv.ne1), d(dv.ne1);
  model_matvec_glu(m, gv, uv, xr, g, u, h, nullptr);
  if (m.config.hadamard) {
    EXPECT_TRUE(hadamard_rotate_in_place(*m.config.hadamard, h, 1, 1).has_value());
  }
  model_matvec_into(m, dv, h, d, nullptr);
  return d;
}

std::vector<float> plain_sum(const Model& m, std::uint64_t layer, std::span<const float> x,
                             std::span<const ExpertChoice> choices) {
  std::vector<float> y(x.size(), 0.0f);
  for (const ExpertChoice& c : choices) {
    const std::vector<float> d = plain_expert(m, layer, x, c.id);
    for (std::size_t j = 0; j < y.size(); ++j) y[j] = c.weight * d[j] + y[j];
  }
  return y;
}

class RoutedExperts : public ::testing::TestWithParam<Case> {};

TEST_P(RoutedExperts, OneRowEqualsThePlainPath) {
  auto l = load(GetParam());
  const Model& m = *l->model;
  const std::vector<float> x = row(256, 1);
  // More choices than one pool loop takes, a repeated expert among them.
  const std::vector<ExpertChoice> choices = {{3, 0.4f},  {15, 0.1f}, {0, 0.2f},  {7, 0.05f}, {3, 0.25f},
                                             {9, 0.3f},  {1, 0.15f}, {12, 0.6f}, {4, 0.01f}, {11, 0.7f}};
  EXPECT_EQ(cpu_moe_one_row(m, 1, x, choices), plain_sum(m, 1, x, choices));
  EXPECT_EQ(cpu_moe_one_row(m, 1, x, {}), std::vector<float>(256, 0.0f));
}

TEST_P(RoutedExperts, RowsGroupedByExpertEqualThePlainPath) {
  auto l = load(GetParam());
  const Model& m = *l->model;
  // Five rows; rows 0 and 3 share experts 5 and 9, row 4 has none, row 2
  // takes the same expert twice; enough rows for the four-column kernels.
  std::vector<std::vector<ExpertChoice>> lists = {
      {{5, 0.25f}, {9, 0.5f}}, {{2, 1.0f}, {5, 0.125f}, {14, 0.3f}}, {{9, 0.2f}, {9, 0.3f}}, {{5, 0.75f}, {9, 0.1f}}, {}};
  for (int r = 0; r < 6; ++r) lists[1].push_back({5, 0.01f * static_cast<float>(r)});
  std::vector<float> rows;
  for (int r = 0; r < 5; ++r) {
    const std::vector<float> x = row(256, r + 2);
    rows.insert(rows.end(), x.begin(), x.end());
  }
  const std::vector<float> got = cpu_moe_rows(m, 0, rows, lists);
  ASSERT_EQ(got.size(), 5u * 256u);
  for (std::size_t r = 0; r < 5; ++r) {
    const std::span<const float> x(rows.data() + r * 256, 256);
    const std::vector<float> want = plain_sum(m, 0, x, lists[r]);
    EXPECT_EQ(std::vector<float>(got.begin() + static_cast<std::ptrdiff_t>(r * 256),
                                 got.begin() + static_cast<std::ptrdiff_t>((r + 1) * 256)),
              want)
        << "row " << r;
  }
  // The outputs of pairs come back in the pairs' own order, grouped or not.
  const std::vector<RowExpert> pairs = {{0, 9, 1.0f}, {1, 2, 1.0f}, {2, 9, 1.0f}, {3, 5, 1.0f}};
  const std::vector<float> grouped = cpu_expert_outputs(m, 0, rows, pairs);
  set_run_switch("TORVEX_PAIR_ROWS", "0");  // only presence counts
  const std::vector<float> paired = cpu_expert_outputs(m, 0, rows, pairs);
  set_run_switch("TORVEX_PAIR_ROWS", std::nullopt);
  EXPECT_EQ(grouped, paired);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const std::vector<float> want =
        plain_expert(m, 0, std::span<const float>(rows.data() + pairs[p].row * 256, 256), pairs[p].id);
    EXPECT_EQ(std::vector<float>(grouped.begin() + static_cast<std::ptrdiff_t>(p * 256),
                                 grouped.begin() + static_cast<std::ptrdiff_t>((p + 1) * 256)),
              want)
        << "pair " << p;
  }
  EXPECT_TRUE(cpu_expert_outputs(m, 0, rows, {}).empty());
  const TimedExpertOutputs timed = timed_expert_outputs(m, 0, rows, pairs);
  EXPECT_EQ(timed.out, grouped);
  EXPECT_GE(timed.seconds, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Types, RoutedExperts,
                         ::testing::Values(Case{QuantType::F32, false, false}, Case{QuantType::Q8_0, true, false},
                                           Case{QuantType::Q4K, true, false}, Case{QuantType::Q6K, true, true},
                                           Case{QuantType::Q4K, false, true}));

}  // namespace
}  // namespace torvex
