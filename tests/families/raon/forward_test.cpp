// The raon1 engine: its configuration refusals, its load, the pieces of its
// forward against the plain formulas, the chunk forward against the token
// step, and the rollback of a rejected draft against a replay.
#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cpu_moe/q8k.hpp"
#include "support/built_paths.hpp"
#include "families/raon/entries.hpp"
#include "families/raon/raon.hpp"
#include "families/raon/raon_model.hpp"
#include "gguf/model_file.hpp"
#include "mat/device_fixture.hpp"
#include "support/gguf_fixture.hpp"
#include "reference/reference_run.hpp"

namespace torvex {
namespace {

using test::RaonShape;

// Member order matters: destruction runs backwards, so the model goes first, then the file it was
// loaded from, then the directory that holds it.
struct Loaded {
  fixture::TempDir dir;
  GgufFile file;
  RaonModel model;
};

// The file is moved to its final place before the model is loaded from it, and the whole sits on
// the heap, so neither changes address when a test passes the pointer on. A refused model is
// recorded as a failure and leaves a default one.
std::unique_ptr<Loaded> load(const fixture::FamilyModelOptions& o) {
  auto l = std::make_unique<Loaded>();
  auto file = open_model_gguf(fixture::write_family_model(l->dir, o, "raon.gguf"));
  EXPECT_TRUE(file) << file.error().message();
  l->file = std::move(*file);
  auto m = raon_load_model(l->file);
  EXPECT_TRUE(m) << m.error().message();
  if (m) l->model = std::move(*m);
  return l;
}

// Returns an empty string when the load succeeds, so a case that should be refused and is not
// fails against its non-empty message. The "open: " prefix tells a file that cannot be read from
// one the model loader refuses.
std::string load_error(const fixture::FamilyModelOptions& o) {
  fixture::TempDir dir;
  auto file = open_model_gguf(fixture::write_family_model(dir, o, "bad.gguf"));
  if (!file) return "open: " + file.error().message();
  auto m = raon_load_model(*file);
  return m ? "" : m.error().message();
}

// Replaces the value of a key that is present and appends one that is not, so a test never ends up
// with the key twice. Keys are given without the "raon1." prefix that the messages show.
void set_hparam(fixture::FamilyModelOptions& o, const std::string& key, GgufValue v) {
  for (auto& [k, val] : o.hparams)
    if (k == key) {
      val = std::move(v);
      return;
    }
  o.hparams.emplace_back(key, std::move(v));
}

// Removing a key that is not there changes nothing; the load would then succeed and the caller's
// message comparison would fail.
void drop_hparam(fixture::FamilyModelOptions& o, const std::string& key) {
  std::erase_if(o.hparams, [&](const auto& kv) { return kv.first == key; });
}

void drop_tensor(fixture::FamilyModelOptions& o, const std::string& name) {
  std::erase_if(o.tensors, [&](const auto& t) { return t.name == name; });
}

GgufValue f32s(std::vector<float> v) {
  GgufArray a;
  for (float x : v) a.push_back(GgufValue::f32(x));
  return GgufValue::arr(std::move(a));
}

TEST(RaonLoad, ConfigurationRefusalsNameTheFault) {
  struct Case {
    std::function<void(fixture::FamilyModelOptions&)> change;
    std::string message;
  };
  // Limits are tried from both sides: stream counts 1 and 9 around 2 to 8, used experts 0 and 5
  // around 1 to 4, effort layers 0 and 4 around the MoE layers. A key length equal to the rope
  // dimension, 24, is refused as well. In the last case width 8 times 4 experts gives the expected
  // 32 rows, while the file has 16 * 4 = 64.
  const std::vector<Case> cases = {
      {[](auto& o) { drop_hparam(o, "embedding_length"); }, "missing GGUF key raon1.embedding_length"},
      {[](auto& o) { set_hparam(o, "block_count", GgufValue::i32(-1)); }, "raon1.block_count"},
      {[](auto& o) { set_hparam(o, "attention.head_count_kv", GgufValue::u32(0)); }, "raon1.attention.head_count_kv"},
      {[](auto& o) { set_hparam(o, "attention.head_count_kv", test::raon_u32_array({0, 1, 0})); },
       "raon1.attention.head_count_kv len 3 != 4"},
      {[](auto& o) { set_hparam(o, "attention.head_count_kv", test::raon_u32_array({0, 1, 2, 1})); },
       "raon1 layer 2 head_count_kv must be 0 (RDA) or 1 (MLA), got 2"},
      {[](auto& o) { set_hparam(o, "attention.head_count_kv", test::raon_u32_array({0, 0, 0, 0})); },
       "raon1 requires both RDA and MLA layers (got 4/4 RDA)"},
      {[](auto& o) { set_hparam(o, "attention.head_count_kv", test::raon_u32_array({1, 1, 1, 1})); },
       "raon1 requires both RDA and MLA layers (got 0/4 RDA)"},
      {[](auto& o) { set_hparam(o, "ssm.conv_kernel", GgufValue::u32(3)); }, "raon1 ssm.conv_kernel must be 4, got 3"},
      {[](auto& o) { set_hparam(o, "kda.head_dim", GgufValue::u32(96)); }, "unsupported raon1 kda.head_dim 96"},
      {[](auto& o) { set_hparam(o, "kda.head_dim", GgufValue::u32(256)); }, "unsupported raon1 kda.head_dim 256"},
      {[](auto& o) { set_hparam(o, "rope.dimension_count", GgufValue::u32(24)); }, "raon1 MLA key_len 24 <= rope dim 24"},
      {[](auto& o) { set_hparam(o, "hyper_connection.count", GgufValue::u32(1)); },
       "raon1 hyper_connection.count 1 not in 2..=8"},
      {[](auto& o) { set_hparam(o, "hyper_connection.count", GgufValue::u32(9)); },
       "raon1 hyper_connection.count 9 not in 2..=8"},
      {[](auto& o) { set_hparam(o, "leading_dense_block_count", GgufValue::u32(5)); },
       "raon1 leading_dense_block_count 5 > 4"},
      {[](auto& o) { set_hparam(o, "expert_weights_norm", GgufValue::f32(1)); }, "raon1.expert_weights_norm"},
      {[](auto& o) { set_hparam(o, "expert_feed_forward_length", GgufValue::arr({})); },
       "empty expert_feed_forward_length"},
      {[](auto& o) { set_hparam(o, "reasoning_effort.alpha", f32s({0.5f, 1.0f})); }, "raon1 reasoning_effort mismatch"},
      {[](auto& o) { set_hparam(o, "reasoning_effort.alpha", f32s({})); }, "raon1 reasoning_effort mismatch"},
      {[](auto& o) { set_hparam(o, "reasoning_effort.alpha", GgufValue::f32(1)); }, "reasoning_effort.alpha"},
      {[](auto& o) { set_hparam(o, "reasoning_effort.names", GgufValue::arr({GgufValue::u32(1)})); },
       "reasoning_effort.names entry"},
      {[](auto& o) { set_hparam(o, "reasoning_effort.layers", test::raon_u32_array({0})); },
       "raon1 reasoning_effort layer 0 out of MoE range"},
      {[](auto& o) { set_hparam(o, "reasoning_effort.layers", test::raon_u32_array({4})); },
       "raon1 reasoning_effort layer 4 out of MoE range"},
      {[](auto& o) { set_hparam(o, "attention.q_lora_rank", GgufValue::u32(0)); }, "raon1 has a zero dimension"},
      {[](auto& o) { set_hparam(o, "expert_used_count", GgufValue::u32(5)); }, "raon1 expert_used_count 5 not in 1..=4"},
      {[](auto& o) { set_hparam(o, "expert_used_count", GgufValue::u32(0)); }, "raon1 expert_used_count 0 not in 1..=4"},
      {[](auto& o) { drop_tensor(o, "token_embd.weight"); }, "missing token_embd.weight"},
      {[](auto& o) { set_hparam(o, "activation.situ_beta", GgufValue::f32(0)); },
       "raon1.activation.situ_beta must be a positive finite number, got 0"},
      {[](auto& o) { set_hparam(o, "activation.situ_linear_beta", GgufValue::f32(NAN)); },
       "raon1.activation.situ_linear_beta must be a positive finite number, got nan"},
      {[](auto& o) { drop_tensor(o, "blk.3.ffn_up_shexp.weight"); }, "missing tensor blk.3.ffn_up_shexp.weight"},
      {[](auto& o) { drop_tensor(o, "blk.3.ffn_effort_steer.weight"); },
       "missing tensor blk.3.ffn_effort_steer.weight"},
      {[](auto& o) { drop_tensor(o, "blk.1.attn_k_b.weight"); }, "missing tensor blk.1.attn_k_b.weight"},
      // The expert tensors must have the configured expert width.
      {[](auto& o) { set_hparam(o, "expert_feed_forward_length", GgufValue::u32(8)); },
       "tensor blk.1.ffn_gate_exps.weight has shape [32, 16, 4], expected [32, 32]"},
  };
  for (const Case& c : cases) {
    // Options are built afresh for each case, so one change cannot hide or cause the refusal of
    // the next.
    fixture::FamilyModelOptions o = test::raon_options();
    c.change(o);
    // The whole message is compared, so these strings fix the wording as well as the choice of the
    // first fault reported.
    EXPECT_EQ(load_error(o), c.message);
  }
}

TEST(RaonLoad, ShortOrMisshapedTensorsAreRefused) {
  struct Case {
    std::string tensor;
    std::vector<std::uint64_t> dims;
    std::string message;
  };
  // The expected sizes follow from the shape. Four taps for 32 channels make 128 values, and 3 *
  // 32 = 96 is too few. With 2 streams of 32 values the stream router reads 64 inputs and gives 2
  // * 2 + 1 * 1 = 5 outputs.
  const std::vector<Case> cases = {
      {"blk.0.ssm_a", {1}, "tensor blk.0.ssm_a has shape [1], expected 2 values"},
      {"blk.0.ssm_conv1d_k.weight", {3, 32}, "tensor blk.0.ssm_conv1d_k.weight has shape [3, 32], expected 128 values"},
      {"blk.0.ssm_g.weight", {32, 16}, "tensor blk.0.ssm_g.weight has shape [32, 16], expected [32, at least 32 rows]"},
      {"blk.1.attn_q_b.weight", {16, 40}, "tensor blk.1.attn_q_b.weight has shape [16, 40], expected [16, 48]"},
      {"blk.2.hc_ffn_scale.weight", {3}, "tensor blk.2.hc_ffn_scale.weight has shape [3], expected at least 4 values"},
      {"blk.3.hc_attn_fn.weight", {32, 5}, "tensor blk.3.hc_attn_fn.weight has shape [32, 5], expected [64, 5]"},
  };
  for (const Case& c : cases) {
    fixture::FamilyModelOptions o = test::raon_options();
    // Only the dimensions of the named tensor change. A name that matched nothing would leave a
    // good model, and the empty result would fail the comparison.
    for (auto& t : o.tensors)
      if (t.name == c.tensor) t.dims = c.dims;
    EXPECT_EQ(load_error(o), c.message) << c.tensor;
  }
}

TEST(RaonLoad, EffortTableAndFreshState) {
  auto l = load(test::raon_options());
  const RaonModel& m = l->model;
  EXPECT_FLOAT_EQ(m.effort_alpha, 1.0f);  // the default "high"
  const RaonHparams& h = m.hparams;
  // Blocks with a K/V head count of 0 are the RDA ones, here 0 and 2; blocks 1 and 3 are MLA.
  EXPECT_EQ(h.is_rda, (std::vector<bool>{true, false, true, false}));
  // Steering is on for block 3 alone, so block 2 has experts and yet no steering tensor, as the
  // next check shows.
  EXPECT_EQ(h.effort_layers, (std::vector<bool>{false, false, false, true}));
  EXPECT_FALSE(std::get<RaonMoeFfn>(m.layers[2].ffn).effort_steer.has_value());
  EXPECT_EQ(raon_effort_alpha(h, "high", false), 1.0f);
  // Surrounding spaces are trimmed before the name is looked up, but letter case counts: "High"
  // does not match "high".
  EXPECT_EQ(raon_effort_alpha(h, "  medium ", false), 0.5f);
  EXPECT_EQ(raon_effort_alpha(h, "High", true), 1.0f);   // no match: the default
  EXPECT_EQ(raon_effort_alpha(h, std::nullopt, false), 0.0f);  // no "none" entry
  ASSERT_TRUE(m.rda_states[0].has_value());
  // A kernel of 4 taps needs the 3 previous inputs: 3 * 32 channels = 96 values. The recurrent
  // state is a 16 x 16 matrix for each of 2 heads, 512 values.
  EXPECT_EQ(m.rda_states[0]->conv_q.size(), 96u);
  EXPECT_EQ(m.rda_states[0]->recurrent.size(), 512u);
  // An MLA block has no recurrent state; its past is in mla_cache instead.
  EXPECT_FALSE(m.rda_states[1].has_value());
  // The up projection of the keys is held split by head: two matrices of 16 rows each.
  EXPECT_EQ(std::get<MlaAttention>(m.layers[1].attn).k_b_heads.size(), 2u);
  EXPECT_EQ(std::get<MlaAttention>(m.layers[1].attn).k_b_heads[1].rows, 16u);

  // Without a default effort the strength is 0, even where the caller asks for the default on a
  // failed match. Without a context length the model takes 32768.
  fixture::FamilyModelOptions o = test::raon_options();
  drop_hparam(o, "reasoning_effort.default");
  drop_hparam(o, "context_length");
  auto l2 = load(o);
  EXPECT_EQ(l2->model.effort_alpha, 0.0f);
  EXPECT_EQ(raon_effort_alpha(l2->model.hparams, "High", true), 0.0f);
  EXPECT_EQ(l2->model.hparams.n_ctx, 32768u);
}

TEST(RaonHc, BasisAndBaseMix) {
  // The basis has n rows and n - 1 columns. For n = 2 that is the one unit vector orthogonal to
  // (1, 1), which is 1/sqrt(2) and its negative.
  const std::vector<float> b2 = raon_hc_basis(2);
  ASSERT_EQ(b2.size(), 2u);
  EXPECT_FLOAT_EQ(b2[0], 0.70710677f);
  EXPECT_FLOAT_EQ(b2[1], -0.70710677f);
  // The base mix is half the identity plus half the uniform matrix 1/n: for n = 2 the diagonal is
  // 0.5 + 0.25 and the rest 0.25, for n = 4 it is 0.5 + 0.125 and 0.125. Rows and columns
  // therefore sum to 1 from the start.
  EXPECT_EQ(raon_hc_base_mix(2), (std::vector<float>{0.75f, 0.25f, 0.25f, 0.75f}));
  const std::vector<float> b4 = raon_hc_basis(4), v4 = raon_hc_base_mix(4);
  // Columns orthonormal and orthogonal to the ones vector.
  for (int a = 0; a < 3; ++a) {
    float ones = 0;
    // Storage is by rows of 3, so i * 3 + a is row i of column a. A zero sum means that adding
    // combinations of these columns leaves row and column sums alone.
    for (int i = 0; i < 4; ++i) ones += b4[i * 3 + a];
    EXPECT_NEAR(ones, 0.0f, 1e-6f);
    for (int c = 0; c < 3; ++c) {
      float dot = 0;
      for (int i = 0; i < 4; ++i) dot += b4[i * 3 + a] * b4[i * 3 + c];
      EXPECT_NEAR(dot, a == c ? 1.0f : 0.0f, 1e-6f);
    }
  }
  EXPECT_FLOAT_EQ(v4[0], 0.625f);
  EXPECT_FLOAT_EQ(v4[1], 0.125f);
}

TEST(RaonHc, WeightsKeepResidualDoublyStochastic) {
  // n values for the read weights, n for the write weights and (n - 1)^2 coefficients of the
  // residual matrix in the basis: 4 + 4 + 9 = 17 for n = 4.
  const std::uint64_t n = 4, m = 2 * n + (n - 1) * (n - 1);
  std::vector<float> logits(m), base(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    // Sines and cosines give fixed values of both signs without a random source, so a failure
    // repeats exactly.
    logits[i] = std::sin(1.7f * static_cast<float>(i)) * 3.0f;
    base[i] = std::cos(0.9f * static_cast<float>(i));
  }
  const std::vector<float> scale{1.0f, 0.5f, 4.0f, 0.3f};
  const RaonHcWeights w = raon_hc_weights(logits, base, scale, n, 2.0f, raon_hc_basis(n), raon_hc_base_mix(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    float row = 0, col = 0;
    // One pass sums row i and column i together. Sums of 1 alone would still allow negative
    // entries, hence the separate check of each value.
    for (std::uint64_t k = 0; k < n; ++k) {
      row += w.res[i * n + k];
      col += w.res[k * n + i];
      EXPECT_GE(w.res[i * n + k], 0.0f);
    }
    EXPECT_NEAR(row, 1.0f, 1e-5f);
    EXPECT_NEAR(col, 1.0f, 1e-5f);
    // The read weights lie strictly between 0 and 1 and the write weights between 0 and 2, so no
    // stream is ever dropped entirely or turned in sign.
    EXPECT_GT(w.pre[i], 0.0f);
    EXPECT_LT(w.pre[i], 1.0f);
    EXPECT_GT(w.post[i], 0.0f);
    EXPECT_LT(w.post[i], 2.0f);
  }
  // A very negative gate scale leaves the identity.
  const RaonHcWeights id =
      raon_hc_weights(logits, base, std::vector<float>{1, 1, 1, -100}, n, 1.0f, raon_hc_basis(n), raon_hc_base_mix(n));
  // The residual is I + g (F M + V - I), with g the sigmoid of the fourth scale. At -100 g is
  // about 4e-44, so everything but the identity vanishes.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t k = 0; k < n; ++k) EXPECT_NEAR(id.res[i * n + k], i == k ? 1.0f : 0.0f, 1e-6f);
  // n = 2: M = B[0][0] [[0.5, -0.5], [-0.5, 0.5]] = [[0.1, -0.1], [-0.1, 0.1]];
  // the off-diagonal -M/V = 0.4 sets F = 1 / 1.4, and with g = 0.5
  // res = I + 0.5 (F M + V - I).
  const std::vector<float> l2{0, 0, 0, 0, 0.2f}, b2{0, 0, 0, 0, 0};
  // The first four logits are the zero read and write weights; the fifth, 0.2, is the single
  // coefficient B[0][0]. A fourth scale of 0 gives the gate g = 0.5.
  const RaonHcWeights w2 =
      raon_hc_weights(l2, b2, std::vector<float>{1, 1, 1, 0}, 2, 1.0f, raon_hc_basis(2), raon_hc_base_mix(2));
  // The numbers come to about 0.9107 here and 0.0893 beside it, which sum to 1. F shrinks M so
  // that 0.25 - 0.1 / 1.4 stays positive.
  EXPECT_NEAR(w2.res[0], 1.0f + 0.5f * (0.1f / 1.4f + 0.75f - 1.0f), 1e-6f);
  EXPECT_NEAR(w2.res[1], 0.5f * (-0.1f / 1.4f + 0.25f), 1e-6f);
}

TEST(RaonRouting, OrderTiesNormalisationAndScale) {
  // The weights are sigmoids of the logits: 0.5, 0.731, 0.5 and 0.269. Expert 1 leads, and experts
  // 0 and 2 tie for the second place.
  const std::vector<float> logits{0.0f, 1.0f, 0.0f, -1.0f}, zero(4, 0.0f);
  // Ties (experts 0 and 2) go to the lower index.
  auto r = raon_select_experts(logits, zero, 2, false, 1.0f);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].expert, 1u);
  EXPECT_EQ(r[1].expert, 0u);
  EXPECT_FLOAT_EQ(r[1].weight, 0.5f);
  // A large negative bias moves an expert back without changing its weight.
  r = raon_select_experts(logits, std::vector<float>{0, -100, 0, 0}, 4, false, 1.0f);
  // The bias enters the ranking key alone: expert 1 falls to the last place of four but keeps its
  // weight of 0.731.
  EXPECT_EQ(r.back().expert, 1u);
  EXPECT_FLOAT_EQ(r.back().weight, 1.0f / (1.0f + std::exp(-1.0f)));
  // Normalised and scaled weights sum to the scale; scale 0 is no scale.
  r = raon_select_experts(logits, zero, 3, true, 2.5f);
  // The three chosen weights, 0.731 + 0.5 + 0.5 = 1.731, are divided by their sum and multiplied
  // by 2.5, giving about 1.056, 0.722 and 0.722.
  EXPECT_NEAR(r[0].weight + r[1].weight + r[2].weight, 2.5f, 1e-5f);
  r = raon_select_experts(logits, zero, 3, true, 0.0f);
  // A scale of 0 must not turn the weights into zeros, so the sum stays at the normalised 1.
  EXPECT_NEAR(r[0].weight + r[1].weight + r[2].weight, 1.0f, 1e-6f);
  // Asking for two experts out of none gives an empty list and reads nothing.
  EXPECT_TRUE(raon_select_experts({}, {}, 2, true, 1.0f).empty());
  // NaN keys: a positive NaN ranks above every number.
  r = raon_select_experts(logits, std::vector<float>{0, 0, 0, NAN}, 1, false, 1.0f);
  // Expert 3 has the lowest logit and is still chosen. NaN keys need a defined rank, since a plain
  // less-than on them is no valid order for sorting.
  EXPECT_EQ(r[0].expert, 3u);
}

TEST(RaonPieces, SituAndConvolution) {
  // The two inputs are multiplied after bounding, so a zero in either one gives zero whatever the
  // other is.
  EXPECT_EQ(raon_situ(0.0f, 5.0f, 1.5f, 3.0f), 0.0f);
  EXPECT_EQ(raon_situ(5.0f, 0.0f, 1.5f, 3.0f), 0.0f);
  // Both factors are saturated at 100, so the result is the product of the two bounds, 1.5 * 3 =
  // 4.5.
  EXPECT_NEAR(raon_situ(100.0f, 100.0f, 1.5f, 3.0f), 1.5f * 3.0f, 1e-4f);
  // Four taps for channel 0, then four for channel 1, the oldest input's tap first.
  const std::vector<float> taps{0.1f, 0.2f, 0.3f, 0.4f, 1, 1, 1, 2};
  // The history holds the last 3 inputs of 2 channels, stored position by position with the oldest
  // first.
  std::vector<float> hist(6, 0.0f);
  const auto y = raon_conv_step(std::vector<float>{1.0f, -2.0f}, hist, taps, 2);
  const auto silu = [](float v) { return v / (1.0f + std::exp(-v)); };
  // With an empty history only the last tap counts: 0.4 * 1 for channel 0 and 2 * -2 = -4 for
  // channel 1, each then put through SiLU.
  EXPECT_FLOAT_EQ(y[0], silu(0.4f));
  EXPECT_FLOAT_EQ(y[1], silu(-4.0f));
  // A step drops the oldest pair and puts the new input at the end, so the function changes the
  // history it is given and calls must come in sequence order.
  EXPECT_EQ(hist, (std::vector<float>{0, 0, 0, 0, 1, -2}));
  const auto y2 = raon_conv_step(std::vector<float>{3.0f, 0.0f}, hist, taps, 2);
  // The earlier input 1 has moved to the tap 0.3 and the new 3 takes 0.4, so SiLU gets 0.3 + 1.2 =
  // 1.5.
  EXPECT_FLOAT_EQ(y2[0], silu(0.3f * 1.0f + 0.4f * 3.0f));
  EXPECT_EQ(hist, (std::vector<float>{0, 0, 1, -2, 3, 0}));
}

// Seventeen ids, a number that chunks of 2, 3 and 5 do not divide, so those runs end in a shorter
// chunk.
const std::vector<std::uint32_t> kIds{72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 10, 84, 104, 101};

// Feeds the ids one at a time from whatever state the model is in and keeps the logits after each
// of them; row i belongs to position i. A caller that wants a fresh run resets the state first.
std::vector<std::vector<float>> step_logits(RaonModel& m, std::span<const std::uint32_t> ids) {
  std::vector<std::vector<float>> out;
  for (std::uint32_t t : ids) out.push_back(raon_forward_step(m, t, true));
  return out;
}

// Largest difference divided by the largest magnitude in b, so small entries are not judged by
// their own size: {1, 2.02} against {1, 2} gives 0.01. The floor avoids a division by zero when b
// is all zeros. b must be at least as long as a.
double max_rel(std::span<const float> a, std::span<const float> b) {
  double scale = 0, diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    scale = std::max(scale, std::abs(static_cast<double>(b[i])));
    diff = std::max(diff, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  return diff / std::max(scale, 1e-30);
}

// Compares the fed tokens exactly and the recurrent, convolution and MLA states within tol. Equal
// logits would not be enough: a wrong state may show up only in later steps.
void expect_same_state(const RaonModel& a, const RaonModel& b, double tol) {
  ASSERT_EQ(a.tokens, b.tokens);
  for (std::size_t i = 0; i < a.rda_states.size(); ++i) {
    // MLA blocks have no RDA state to compare, and RDA blocks are passed over in the cache loop
    // below, where their entry is empty.
    if (!a.rda_states[i]) continue;
    EXPECT_LT(max_rel(a.rda_states[i]->recurrent, b.rda_states[i]->recurrent), tol) << "block " << i;
    EXPECT_LT(max_rel(a.rda_states[i]->conv_v, b.rda_states[i]->conv_v), tol) << "block " << i;
  }
  for (std::size_t i = 0; i < a.mla_cache.size(); ++i) {
    ASSERT_EQ(a.mla_cache[i].size(), b.mla_cache[i].size());
    if (!a.mla_cache[i].empty()) {
      EXPECT_LT(max_rel(a.mla_cache[i], b.mla_cache[i]), tol);
    }
  }
}

// The parameters are the chunk length, the type of the matrices and the number of streams.
class RaonChunks : public ::testing::TestWithParam<std::tuple<std::size_t, QuantType, std::uint32_t>> {};

TEST_P(RaonChunks, ChunkForwardEqualsTokenSteps) {
  const auto [chunk, type, streams] = GetParam();
  fixture::FamilyModelOptions o = test::raon_options(RaonShape{.N = streams});
  o.matrix_type = type;
  // Quantised products round their inputs, so the two roads are held to a wider bound there than
  // with F32 weights.
  const double tol = type == QuantType::F32 ? 1e-4 : 2e-2;
  // Two loads of the same options, each with a state of its own: a is the token-by-token reference
  // and b takes the chunks.
  auto a = load(o), b = load(o);
  const auto want = step_logits(a->model, kIds);
  // The positions differ: the comparison below is not one of constants.
  ASSERT_GT(max_rel(want[0], want[6]), 1e-2);
  // The list is out of order, repeats block 1 and names a block 9 that a four-layer model does not
  // have, which tests how the request is sorted out.
  b->model.capture_layers = {3, 1, 1, 9};
  for (std::size_t at = 0; at < kIds.size(); at += chunk) {
    // The last chunk takes what is left: with 17 ids and chunks of 5 the lengths are 5, 5, 5 and
    // 2.
    const std::size_t len = std::min(chunk, kIds.size() - at);
    const auto rows = raon_forward_batch(b->model, std::span(kIds).subspan(at, len), true);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), len);
    for (std::size_t t = 0; t < len; ++t) {
      ASSERT_EQ((*rows)[t].size(), a->model.output.rows);
      EXPECT_LT(max_rel((*rows)[t], want[at + t]), tol) << "position " << at + t;
    }
  }
  expect_same_state(b->model, a->model, tol);
  // Captures: the streams after block 1, then block 3, once each.
  ASSERT_EQ(b->model.captured.size(), kIds.size());
  // Two blocks remain of the four requested, each with all streams of 32 values: 128 floats for 2
  // streams.
  EXPECT_EQ(b->model.captured[0].size(), 2u * streams * 32u);
}

// A length of 1 sends single tokens through the chunk code, 2, 3 and 5 carry state across chunk
// borders, and 256 takes all 17 ids at once. Stream counts 2, 4 and 8 are covered, and one case
// uses Q8_0.
INSTANTIATE_TEST_SUITE_P(Chunks, RaonChunks,
                         ::testing::Values(std::make_tuple(1, QuantType::F32, 2u), std::make_tuple(2, QuantType::F32, 2u),
                                           std::make_tuple(3, QuantType::F32, 4u), std::make_tuple(256, QuantType::F32, 2u),
                                           std::make_tuple(256, QuantType::F32, 8u),
                                           std::make_tuple(5, QuantType::Q8_0, 2u)));

TEST(RaonForward, DriverChunkSwitchAndCaptureOfTheStep) {
  auto a = load(test::raon_options()), b = load(test::raon_options());
  const auto want = step_logits(a->model, kIds);
  // Apart from 1 these are odd values: empty, signed, and 2^64, which is one more than a 64-bit
  // count can hold. Whatever length the driver takes from them, the logits must not depend on it.
  for (const char* chunk : {"", "1", "+4", "-5", "18446744073709551616"}) {
    fixture::ScopedEnv env("TORVEX_DS_CHUNK", chunk);
    // Without the reset the next run would continue the previous sequence, and both the logits and
    // the token count below would be wrong.
    raon_reset_state(b->model);
    const std::vector<float> got = raon_forward(b->model, kIds);
    EXPECT_LT(max_rel(got, want.back()), 1e-4) << chunk;
    EXPECT_EQ(b->model.tokens.size(), kIds.size());
  }
  // An empty input returns no logits and leaves the sequence as it was, which the next check
  // confirms.
  EXPECT_TRUE(raon_forward(b->model, {}).empty());
  EXPECT_EQ(b->model.tokens.size(), kIds.size());
  // Steps without logits still advance the state.
  raon_reset_state(b->model);
  EXPECT_TRUE(b->model.tokens.empty());
  EXPECT_TRUE(b->model.mla_cache[1].empty());
  // All ids but the last go in without logits; the last one then has to give the same row as the
  // run that computed logits throughout.
  for (std::size_t i = 0; i + 1 < kIds.size(); ++i) EXPECT_TRUE(raon_forward_step(b->model, kIds[i], false).empty());
  EXPECT_LT(max_rel(raon_forward_step(b->model, kIds.back(), true), want.back()), 1e-4);
}

TEST(RaonForward, ProfileLineOnlyForStepsWithLogits) {
  auto l = load(test::raon_options());
  testing::internal::CaptureStderr();
  // With the variable unset a step prints nothing, so the empty capture here is the control for
  // the case below.
  raon_forward_step(l->model, 5, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The value is "0" and the profile is still expected: the variable counts by being set, not by
  // its value.
  fixture::ScopedEnv prof("TORVEX_RAON_PROF", "0");
  testing::internal::CaptureStderr();
  raon_forward_step(l->model, 6, false);
  raon_forward_step(l->model, 7, true);
  raon_forward_batch(l->model, std::vector<std::uint32_t>{8, 9}, true);
  const std::string err = testing::internal::GetCapturedStderr();
  // One line, every figure with one decimal.
  const std::regex line(R"(raon prof \(ms\): hc=\d+\.\d rda=\d+\.\d mla=\d+\.\d ffn=\d+\.\d out=\d+\.\d total=\d+\.\d\n)");
  // The match must cover the whole captured text, so a second line from the step without logits or
  // from the chunk would fail it.
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(RaonForward, SteeringChangesOnlyWhenTheStrengthDoes) {
  auto a = load(test::raon_options());
  const std::vector<float> high = raon_forward(a->model, kIds);
  raon_reset_state(a->model);
  // Set after the reset and before the first id, so the whole second run has the strength 0
  // instead of the loaded 1.
  a->model.effort_alpha = 0.0f;
  const std::vector<float> none = raon_forward(a->model, kIds);
  // A lower bound on the difference: if the steering tensor were ignored both runs would be equal,
  // and comparisons at one strength could not tell.
  EXPECT_GT(max_rel(high, none), 1e-3);
}

TEST(RaonVerify, RejectedDraftLeavesTheStateOfAReplay) {
  auto a = load(test::raon_options()), b = load(test::raon_options());
  const std::span<const std::uint32_t> prompt(kIds.data(), 10);
  std::vector<float> la = raon_forward(a->model, prompt);
  raon_forward(b->model, prompt);
  // The model's own greedy continuation, then a draft that breaks after one.
  std::vector<std::uint32_t> greedy;
  for (int i = 0; i < 3; ++i) {
    // On equal maxima max_element returns the first, so a tie goes to the lowest id.
    greedy.push_back(static_cast<std::uint32_t>(std::max_element(la.begin(), la.end()) - la.begin()));
    la = raon_forward_step(a->model, greedy.back(), true);
  }
  // The first draft is the model's own pick. The second is its pick plus one modulo 256, which can
  // never equal it, so verification must stop there; the 7 behind it must be dropped too.
  const std::vector<std::uint32_t> drafts{greedy[1], (greedy[2] + 1) % 256, 7};
  // Set after the prompt has been fed, so the rows counted below come from the verifying pass
  // alone.
  b->model.capture_layers = {1};
  // Feeds greedy[0] and the three drafts, four positions in all. With one draft accepted two
  // positions stay and the other two must be rolled back.
  const RaonVerified v = raon_verify_draft(b->model, greedy[0], drafts, {});
  EXPECT_EQ(v.accepted, 1u);
  EXPECT_EQ(b->model.captured.size(), 2u);  // the rows of the kept positions only
  // Replay: the prompt and greedy[0], greedy[1] token by token.
  auto c = load(test::raon_options());
  raon_forward(c->model, prompt);
  raon_forward_step(c->model, greedy[0], false);
  const std::vector<float> replay = raon_forward_step(c->model, greedy[1], true);
  // The returned logits are those after the last kept token, greedy[1], and not those after the
  // end of the chunk.
  EXPECT_LT(max_rel(v.logits, replay), 1e-4);
  expect_same_state(b->model, c->model, 1e-4);
  // The state goes on as the replay's does.
  EXPECT_LT(max_rel(raon_forward_step(b->model, 5, true), raon_forward_step(c->model, 5, true)), 1e-4);
  // A perfect draft is kept whole.
  auto d = load(test::raon_options());
  raon_forward(d->model, prompt);
  const RaonVerified all = raon_verify_draft(d->model, greedy[0], std::span(greedy).subspan(1), {});
  EXPECT_EQ(all.accepted, 2u);
  // Ten prompt ids, greedy[0] and two accepted drafts make 13.
  EXPECT_EQ(d->model.tokens.size(), 13u);
  EXPECT_LT(max_rel(all.logits, la), 1e-4);
}

// History drafts change no greedy reply: the decode with TORVEX_RAON_SPEC
// on gives the ids of the plain one, and the verifying passes did run.
TEST(RaonVerify, HistoryDraftsKeepTheGreedyReply) {
  auto l = load(test::raon_options());
  const ModelTokenizer tok = load_tokenizer(l->file).value();
  // A prompt "x a b c t q r s ... a b c" whose greedy pick is t, so that the
  // history offers the drafts "q r" (found by trying t).
  std::vector<std::uint32_t> prompt;
  // Looks for a start a and an id t that the model itself picks after the prompt. The search is
  // needed because the weights are arbitrary. With a = 60 the prompt holds 60 61 62 t 33 34 early
  // on and ends in 60 61 62, so once t is picked the history suggests 33 and 34.
  for (std::uint32_t a = 60; a < 70 && prompt.empty(); ++a) {
    for (std::uint32_t t = 0; t < 256 && prompt.empty(); ++t) {
      std::vector<std::uint32_t> p{7, a, a + 1, a + 2, t, 33, 34, 35, 36, 120, 121, 122, a, a + 1, a + 2};
      raon_reset_state(l->model);
      const std::vector<float> lg = raon_forward(l->model, p);
      if (std::max_element(lg.begin(), lg.end()) - lg.begin() == static_cast<std::ptrdiff_t>(t)) prompt = p;
    }
  }
  // Without such a prompt no draft would be offered and the test would prove nothing.
  ASSERT_FALSE(prompt.empty());
  const std::vector<std::uint32_t> stops = tok.stop_ids();
  // The answerer's loop: a pick, then a verified history draft when one is
  // found, else a plain step.
  auto run = [&](bool drafting, std::size_t& verified) {
    // The limit counts reply ids, stop id excluded. The drafting and the plain run share this
    // loop, so any difference between them comes from the verified drafts.
    const std::size_t L = 24;
    raon_reset_state(l->model);
    std::vector<float> logits = raon_forward(l->model, prompt);
    std::vector<std::uint32_t> reply, pending;  // pending: kept drafts, already fed
    std::size_t next = 0;
    while (reply.size() < L) {
      // Accepted drafts are handed out before a new pick is made. They are in the model's sequence
      // already, and logits holds the row after the last of them, so it must not be used earlier.
      const bool drafted = next < pending.size();
      const std::uint32_t t = drafted ? pending[next++]
                                      : static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) -
                                                                   logits.begin());
      // Checked before the id is added, so a stop id ends the reply without being part of it.
      if (std::find(stops.begin(), stops.end(), t) != stops.end()) break;
      reply.push_back(t);
      // A kept draft must not be fed a second time, and once the reply is full there is no next
      // pick that would need a step.
      if (drafted || reply.size() == L) continue;
      if (drafting && L - reply.size() >= 2) {
        // The remaining room is passed along so that a run cannot keep more ids than the reply can
        // take. No result means no draft was found, and the plain step below feeds t instead.
        if (auto r = raon_history_draft_run(l->model, t, stops, L - reply.size())) {
          ++verified;
          EXPECT_LE(r->accepted.size(), 3u);
          // The run has fed t and the accepted drafts, so its row replaces the old one, and the
          // plain step is skipped; otherwise t would enter the sequence twice.
          logits = std::move(r->logits);
          pending = std::move(r->accepted);
          next = 0;
          continue;
        }
      }
      logits = raon_forward_step(l->model, t, true);
    }
    return reply;
  };
  std::size_t none = 0, verified = 0;
  const std::vector<std::uint32_t> plain = run(false, none);
  const std::vector<std::uint32_t> drafted = run(true, verified);
  // Equal replies would also come out if the history never offered a draft, so at least one
  // verified run is required.
  EXPECT_GT(verified, 0u) << "no draft was verified";
  EXPECT_EQ(drafted, plain);
}

// A draft the model would pick is still refused when it is a stop id: the
// sequence stays before it and the row returned is the one that finds it.
TEST(RaonVerify, StopIdEndsTheAcceptedDrafts) {
  const std::span<const std::uint32_t> prompt(kIds.data(), 10);
  auto a = load(test::raon_options());
  std::vector<float> la = raon_forward(a->model, prompt);
  std::vector<std::uint32_t> greedy;
  std::vector<std::vector<float>> after;  // the logits after greedy[i]
  for (int i = 0; i < 3; ++i) {
    greedy.push_back(static_cast<std::uint32_t>(std::max_element(la.begin(), la.end()) - la.begin()));
    la = raon_forward_step(a->model, greedy.back(), true);
    // after[i] is the row once greedy[i] has been fed, which is what a verification that keeps i
    // drafts has to return.
    after.push_back(la);
  }
  // Both drafts are the model's own picks, so nothing but a stop id can cut them short.
  const std::span<const std::uint32_t> drafts = std::span(greedy).subspan(1);
  struct Case {
    std::vector<std::uint32_t> stops;
    std::size_t accepted;
  };
  // A stop on the first draft keeps none, a stop on the second keeps one, and 999, which is not
  // among the drafts, keeps both. The second case puts the matching id last, so the whole list has
  // to be searched.
  for (const Case& c : {Case{{greedy[1]}, 0}, Case{{999, greedy[2]}, 1}, Case{{999}, 2}}) {
    auto b = load(test::raon_options());
    raon_forward(b->model, prompt);
    const RaonVerified v = raon_verify_draft(b->model, greedy[0], drafts, c.stops);
    EXPECT_EQ(v.accepted, c.accepted) << c.stops.back();
    // The stop id itself must not stay in the sequence: 10 prompt ids and greedy[0] give 11 with
    // no draft kept, then 12 and 13.
    EXPECT_EQ(b->model.tokens.size(), prompt.size() + 1 + c.accepted);
    EXPECT_LT(max_rel(v.logits, after[c.accepted]), 1e-4);
  }
}

// History drafts that start with a stop id still go through the chunk pass
// (no token step) and keep none of them.
TEST(RaonVerify, HistoryDraftsWithAStopIdAreVerifiedInTheChunk) {
  const std::uint32_t t = 200;
  // The ids 60 61 62 t occur once, followed by 33, and the history ends in 60 61 62. Feeding t
  // therefore repeats the pattern and drafts from 33 on, which is the stop id given below.
  const std::vector<std::uint32_t> history{7, 60, 61, 62, t, 33, 34, 35, 36, 120, 121, 122, 60, 61, 62};
  auto a = load(test::raon_options()), b = load(test::raon_options());
  raon_forward(a->model, history);
  raon_forward(b->model, history);
  // The reference step is taken before the profile is switched on, so it cannot leave a line in
  // the captured text.
  const std::vector<float> step = raon_forward_step(b->model, t, true);
  fixture::ScopedEnv prof("TORVEX_RAON_PROF", "1");
  testing::internal::CaptureStderr();
  const std::optional<FamilyDraftRun> run = raon_history_draft_run(a->model, t, std::vector<std::uint32_t>{33}, 8);
  const std::string err = testing::internal::GetCapturedStderr();
  // A result with no accepted id differs from no result: the pass has run and t is in the
  // sequence, so the caller must not feed t again.
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->accepted.empty());
  // The profile line is printed for token steps with logits and not for chunks, so its absence
  // shows which road was taken.
  EXPECT_EQ(err.find("raon prof"), std::string::npos) << "a token step ran: " << err;
  EXPECT_EQ(a->model.tokens.size(), history.size() + 1);
  EXPECT_LT(max_rel(run->logits, step), 1e-4);
}

// The CPU chunk half: four or more items take the quantised kernels, which
// agree with the grouped products up to the rounding of the activations; a
// list of three takes the grouped products, as TORVEX_CPU_REF does.
TEST(RaonExperts, QuantisedChunkHalfAgreesWithTheReference) {
  RaonShape shape;
  // Both widths are 256, so the rows fill whole Q8K blocks of 256 values.
  shape.E = 256;
  shape.F = 256;
  shape.experts = 6;
  fixture::FamilyModelOptions o = test::raon_options(shape);
  o.matrix_type = QuantType::Q8_0;
  auto l = load(o);
  const RaonMoeFfn& ffn = std::get<RaonMoeFfn>(l->model.layers[2].ffn);
  const std::uint64_t n = 7, E = 256, F = 256, X = 6;
  std::vector<float> rows(n * E);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.37f * static_cast<float>(i));
  std::vector<RaonChunkExpert> items;
  // Five of the six experts are used, which is enough for the quantised road. Expert 0 has routes
  // from tokens 0 to 5, experts 1 to 4 from two tokens each: expert 1 takes tokens 2 and 5 with
  // the weight 0.35.
  for (std::uint64_t x = 0; x < 5; ++x) {
    RaonChunkExpert it;
    it.gate = cache_expert_slice(ffn.ffn_gate_exps, x, X, false, ffn.ffn_gate_exps, 0);
    it.up = cache_expert_slice(ffn.ffn_up_exps, x, X, false, ffn.ffn_up_exps, 0);
    it.down = cache_expert_slice(ffn.ffn_down_exps, x, X, false, ffn.ffn_down_exps, 0);
    // Expert 0 takes six routes (four through the four-column kernels and
    // two through the row kernels); token 6 is routed by nobody.
    for (std::uint64_t t = 0; t < 6; ++t)
      if (x == 0 || (t + x) % 3 == 0) it.routes.emplace_back(t, 0.25f + 0.1f * static_cast<float>(x));
    items.push_back(std::move(it));
  }
  const std::vector<float> quantised = raon_chunk_experts_cpu(items, rows, n, E, F, 1.5f, 3.0f);
  std::vector<float> reference;
  {
    // The variable takes effect although its value is "0". It is set for this block alone, so the
    // calls after it choose their road by the number of items again.
    fixture::ScopedEnv ref("TORVEX_CPU_REF", "0");
    reference = raon_chunk_experts_cpu(items, rows, n, E, F, 1.5f, 3.0f);
    // Both calls take the grouped products, so exact equality is asked for and not a tolerance.
    EXPECT_EQ(reference, raon_chunk_experts_device(items, rows, n, E, F, 1.5f, 3.0f));
  }
  // The batched products give the bits of the four-route kernels' path.
  {
    std::vector<std::vector<BlockQ8K>> Q(n);
    // The rows are quantised once per token, and experts that share a token read the same
    // quantised row.
    for (std::uint64_t t = 0; t < n; ++t) Q[t] = quantize_q8k(std::span<const float>(rows).subspan(t * E, E));
    std::vector<float> want(n * E, 0.0f);
    // The sum runs over experts and then over their routes. Float addition depends on its order,
    // and the comparison below is bit for bit, so this order must match the one of the batched
    // code.
    for (const RaonChunkExpert& it : items) {
      const RaonExpertRows r = raon_expert_rows_q8k(it, Q, F, E, 1.5f, 3.0f);
      for (std::size_t k = 0; k < r.routes.size(); ++k)
        for (std::uint64_t c = 0; c < E; ++c) want[r.routes[k].first * E + c] += r.routes[k].second * r.y[k * E + c];
    }
    // Asserted first, since the byte comparison below would read past the shorter vector if the
    // sizes differed.
    ASSERT_EQ(quantised.size(), want.size());
    EXPECT_EQ(std::memcmp(quantised.data(), want.data(), want.size() * sizeof(float)), 0);
  }
  EXPECT_NE(quantised, reference);  // another road
  EXPECT_LT(max_rel(quantised, reference), 2e-2);
  // Token 6 has no route, so its row must stay zero; it starts at 6 * E.
  for (std::uint64_t c = 0; c < E; ++c) EXPECT_EQ(quantised[6 * E + c], 0.0f);
  const std::span<const RaonChunkExpert> three(items.data(), 3);
  EXPECT_EQ(raon_chunk_experts_cpu(three, rows, n, E, F, 1.5f, 3.0f),
            raon_chunk_experts_device(three, rows, n, E, F, 1.5f, 3.0f));
  // No experts still gives a full block of n rows of zeros, so a caller can add the result without
  // a special case.
  EXPECT_EQ(raon_chunk_experts_cpu({}, rows, n, E, F, 1.5f, 3.0f), std::vector<float>(n * E, 0.0f));
}

// With a device (the host reference back end) the resident matrices' products
// and the expert slices run there, and the logits are those of the CPU road.
TEST(RaonDevice, DeviceRoadGivesTheCpuLogits) {
  const std::vector<std::uint32_t> ids(kIds.begin(), kIds.end());
  // The model is loaded inside the function, so it is set up under whichever device setting is
  // current at the call. Nine ids go through the driver and give one row, the other eight through
  // a chunk with a row each: nine rows.
  auto run = [&] {
    std::vector<std::vector<float>> out;
    auto l = load(test::raon_options());
    out.push_back(raon_forward(l->model, std::span(ids).first(9)));
    const auto rows = *raon_forward_batch(l->model, std::span(ids).subspan(9), true);
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
  };
  std::vector<std::vector<float>> host;
  {
    fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
    // Drops the context an earlier test may have left, so that the switch just set decides for
    // this run.
    reset_hybrid_gpu_context();
    host = run();
  }
  std::vector<std::string> ops;
  std::vector<std::vector<float>> device;
  {
    fixture::HybridSetup setup;
    // Without a context the second run would be a CPU run as well, and its equal logits would say
    // nothing about the device.
    ASSERT_NE(hybrid_gpu_context(), nullptr);
    device = run();
    // Collected while setup is alive, since the backends it lists and their records are reached
    // through it.
    for (fixture::HostBackend* b : setup.backends) ops.insert(ops.end(), b->ran.begin(), b->ran.end());
  }
  // Leaves no context behind for the tests that follow.
  reset_hybrid_gpu_context();
  EXPECT_FALSE(ops.empty()) << "nothing ran on the device";
  const std::set<std::string> kinds(ops.begin(), ops.end());
  // The chunk products, the token products and the dense SiTU routine.
  EXPECT_TRUE(kinds.contains("gemm") && kinds.contains("gemv") && kinds.contains("situ")) << ops.size();
  ASSERT_EQ(device.size(), host.size());
  for (std::size_t t = 0; t < host.size(); ++t) EXPECT_LT(max_rel(device[t], host[t]), 1e-4) << "row " << t;
}

// ---- against the NumPy oracle

std::vector<std::vector<double>> read_rows(const std::string& path, std::size_t rows) {
  const std::vector<std::uint8_t> raw = fixture::read_bytes(path);
  // The file is bare 64-bit floats without a header, so the width follows from its size: 9216
  // bytes for 9 rows are 1152 values, 128 in a row. Zero rows are caught first because they would
  // divide by zero.
  const std::size_t width = rows == 0 ? 0 : raw.size() / 8 / rows;
  std::vector<std::vector<double>> out(rows, std::vector<double>(width));
  for (std::size_t t = 0; t < rows; ++t) std::memcpy(out[t].data(), raw.data() + t * width * 8, width * 8);
  return out;
}

// Runs the NumPy model on the same file and ids and returns one row of logits per id. Its output
// goes to a fixed name in the model's directory, so a later call overwrites the earlier file,
// which has been read by then.
std::vector<std::vector<double>> oracle(const Loaded& l, const std::string& path, std::span<const std::uint32_t> ids,
                                        const std::string& extra = "") {
  std::vector<std::uint32_t> v(ids.begin(), ids.end());
  const std::string out = l.dir.file("oracle.f64");
  const std::string cmd = fmt::format("{} {}/tests/reference/raon.py '{}' --tokens {} --out '{}' {}",
                                      fixture::kReferencePython, torvex::test::built(TORVEX_SOURCE_DIR), path, fixture::join_ids(v), out,
                                      extra);
  // Throws instead of returning, because a failed run may leave no output or that of an earlier
  // call, and comparing with it would mislead.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("oracle failed: " + cmd);
  return read_rows(out, ids.size());
}

// The measure of max_rel, in double and against the oracle's range. It runs over want, so got has
// to be at least as long.
double rel_to(std::span<const float> got, std::span<const double> want) {
  double scale = 0, diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::abs(want[i]));
    diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want[i]));
  }
  return diff / std::max(scale, 1e-30);
}

std::vector<std::uint32_t> random_ids(std::size_t n, std::uint32_t seed) {
  // The sequence of mt19937 for a given seed is fixed by the C++ standard, and taking it modulo
  // 256 uses no library distribution, so the ids are the same on all platforms.
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = static_cast<std::uint32_t>(rng() % 256);
  return ids;
}

// One model variant with the settings for both sides. The strength is given twice, as a switch for
// the oracle in effort and as a number for the engine in alpha, and the two must agree.
struct OracleCase {
  std::string name;
  RaonShape shape;
  QuantType type = QuantType::F32;
  std::optional<float> lower_bound;
  std::string effort;  // extra oracle switches (steering)
  float alpha = -1;    // the model's strength for the run (-1: as loaded)
};

TEST(RaonOracle, LogitsAtEveryPositionByStepAndByChunk) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  auto make = [](std::string name, RaonShape shape = {}) {
    OracleCase c;
    c.name = std::move(name);
    c.shape = std::move(shape);
    return c;
  };
  std::vector<OracleCase> cases = {
      make("default"),
      make("four streams, MLA first, all routed", RaonShape{.kinds = {1, 0, 1, 0, 0}, .dense = 0, .N = 4,
                                                            .effort_layers = {0, 4}}),
      make("shared expert of the routed width, bounded gate", RaonShape{.S = 16}),
      make("no shared expert, no effort table, eight streams, head width 32",
           RaonShape{.D = 32, .N = 8, .shared = 0, .effort = false}),
      make("effort medium"),
      make("q8_0"),
  };
  // The extra settings go in by position in the list above: 2 is the bounded gate, 4 the medium
  // effort and 5 the quantised model. A case inserted before them shifts these indices.
  cases[2].lower_bound = -5.0f;
  cases[4].effort = "--alpha 0.5";
  cases[4].alpha = 0.5f;
  cases[5].type = QuantType::Q8_0;
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::FamilyModelOptions o = test::raon_options(c.shape);
    o.matrix_type = c.type;
    // The key is added only for the case that sets a bound; the others test the gate without one.
    if (c.lower_bound) o.hparams.emplace_back("kda.gate_lower_bound", GgufValue::f32(*c.lower_bound));
    // Q8_0: the products also round their inputs to 8 bits, which the
    // oracle's float64 products of the dense matrices do not; at a near tie
    // of the router's scores that may choose another expert at a position
    // (about 0.24 of the logits' range once in these 40).
    const double tol = c.type == QuantType::F32 ? 1e-4 : 3e-1;
    // Opened step by step and not through load, because the oracle needs the path and a refused
    // model has to end the test here.
    auto l = std::make_unique<Loaded>();
    const std::string path = fixture::write_family_model(l->dir, o, "raon.gguf");
    l->file = std::move(*open_model_gguf(path));
    auto m = raon_load_model(l->file);
    ASSERT_TRUE(m) << m.error().message();
    l->model = std::move(*m);
    // Any negative value means that the strength chosen at load time stays.
    if (c.alpha >= 0) l->model.effort_alpha = c.alpha;
    const std::vector<std::uint32_t> ids = random_ids(40, 7);
    const auto want = oracle(*l, path, ids, c.effort);
    for (std::size_t t = 0; t < ids.size(); ++t) {
      const std::vector<float> got = raon_forward_step(l->model, ids[t], true);
      ASSERT_EQ(got.size(), want[t].size());
      EXPECT_LT(rel_to(got, want[t]), tol) << "step, position " << t;
    }
    // The chunk run has to start from an empty sequence, as the step run did, to be comparable
    // with the same oracle rows.
    raon_reset_state(l->model);
    // Forty ids make chunks of 16, 16 and 8, so state passes two chunk borders and the last chunk
    // is shorter.
    for (std::size_t at = 0; at < ids.size(); at += 16) {
      const std::size_t len = std::min<std::size_t>(16, ids.size() - at);
      const auto rows = *raon_forward_batch(l->model, std::span(ids).subspan(at, len), true);
      for (std::size_t t = 0; t < len; ++t) EXPECT_LT(rel_to(rows[t], want[at + t]), tol) << "chunk, position " << at + t;
    }
  }
}

TEST(RaonOracle, CapturedRowsMatch) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load(test::raon_options());
  // The same name that load gives the file, so the oracle reads the very model the engine has
  // loaded.
  const std::string path = l->dir.file("raon.gguf");
  const std::vector<std::uint32_t> ids = random_ids(9, 3);
  const std::string cap = l->dir.file("capture.f64");
  // The oracle gets the same unsorted list with a repeat and a block that does not exist, so both
  // sides must reduce it to the same rows. Its logits are not used here.
  oracle(*l, path, ids, fmt::format("--capture 3,1,1,9 --capture-out '{}'", cap));
  const auto want = read_rows(cap, ids.size());
  l->model.capture_layers = {3, 1, 1, 9};
  // Five ids go through the driver and four through a chunk without logits. Captured rows must add
  // up across calls and be kept even where no logits are asked for, giving nine in all.
  raon_forward(l->model, std::span(ids).first(5));
  raon_forward_batch(l->model, std::span(ids).subspan(5), false);
  ASSERT_EQ(l->model.captured.size(), ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t) {
    ASSERT_EQ(l->model.captured[t].size(), want[t].size());
    EXPECT_LT(rel_to(l->model.captured[t], want[t]), 1e-4) << "position " << t;
  }
}

}  // namespace
}  // namespace torvex
