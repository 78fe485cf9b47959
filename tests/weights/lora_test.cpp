/*
 * Checks the merge of LoRA pairs into model weights without going through adapter files. The tests
 * build adapters in memory, pass them to apply_lora_with_ram with an optional limit on host
 * memory, and look the tensors up again by name. Results are compared exactly with a reference
 * that repeats the merge's order of operations, so reordering the arithmetic on either side can
 * break them. Other tests cover the notes for skipped targets and the refusal when memory is
 * short.
 */
#include "weights/lora.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "weights/products.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::random_floats;
using fixture::ScopedEnv;
using fixture::TempDir;

std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// A model with a few F32 and Q8_0 matrices of 64 x 3 and a scaled one.
struct LoraModel {
  ScopedEnv preload{"TORVEX_PRELOAD", "0"};
  ScopedEnv ple{"TORVEX_PLE", nullptr};
  TempDir dir;
  GgufFile file;
  ModelWeights weights;
  // The source values of attn_q and attn_k, kept so that references start from known input and not
  // from what the model returns.
  std::vector<float> wq, wk;

  LoraModel() {
    wq = random_floats(64 * 3, 1);
    wk = random_floats(64 * 3, 2);
    const float half[] = {0.5f};
    GgufBuilder b;
    b.f32_tensor("blk.0.attn_q.weight", {64, 3}, wq);
    b.f32_tensor("blk.0.attn_k.weight", {64, 3}, wk);
    // A companion tensor: it makes the view of attn_k carry a factor of 0.5 beside its stored
    // values.
    b.f32_tensor("blk.0.attn_k.scale", {1}, half);
    b.filled_tensor("blk.0.attn_v.weight", {64, 3}, QuantType::Q8_0, 0);
    // Six rows are 2 experts of 3 rows, in step with n_expert below.
    b.filled_tensor("blk.0.ffn_down_exps.weight", {64, 6}, QuantType::Q8_0, 0);
    file = open_model_gguf(b.write_to(dir, "m.gguf")).value();
    ModelConfig c;
    c.n_layer = 1;
    c.n_expert = 2;
    weights = build_model_weights(file, nullptr, c).value();
  }
};

LoraPair pair_of(std::uint64_t rank, std::uint64_t n_in, std::uint64_t n_out, std::uint32_t seed,
                 std::uint64_t experts = 1) {
  LoraPair p;
  p.rank = rank;
  p.n_in = n_in;
  p.n_out = n_out;
  p.n_expert = experts;
  for (std::uint64_t e = 0; e < experts; ++e) {
    // Seeds step by 10 per expert, and B takes the one after A: seed 5 gives 5 and 6, then 15 and
    // 16.
    p.a.push_back(random_floats(rank * n_in, seed + 10 * e));
    p.b.push_back(random_floats(n_out * rank, seed + 10 * e + 1));
  }
  return p;
}

// W + s * B * A in the merge's own order of operations.
std::vector<float> merged_reference(std::vector<float> w, const LoraPair& p, float s) {
  for (std::uint64_t o = 0; o < p.n_out; ++o)
    for (std::uint64_t j = 0; j < p.rank; ++j) {
      // s x B is rounded first and then multiplied by A. Forming B x A before scaling could change
      // the last bits, and the callers compare with no tolerance.
      const float x = s * p.b[0][o * p.rank + j];
      for (std::uint64_t i = 0; i < p.n_in; ++i) w[o * p.n_in + i] = w[o * p.n_in + i] + x * p.a[0][j * p.n_in + i];
    }
  return w;
}

// A positive alpha gives scale x alpha / rank, as in 0.5 x 16 / 8 = 1. Zero or negative alpha
// leaves the scale alone: 0.5 with alpha -3 stays 0.5.
TEST(LoraMerge, EffectiveScale) {
  struct Case {
    float scale, alpha;
    std::uint64_t rank;
    float factor;
  } cases[] = {
      {1.0f, 16.0f, 8, 2.0f}, {1.0f, 0.0f, 8, 1.0f}, {0.5f, 16.0f, 8, 1.0f},
      {0.5f, -3.0f, 4, 0.5f}, {2.0f, 4.0f, 16, 0.5f},
  };
  for (const Case& c : cases) {
    LoraAdapter a;
    a.scale = c.scale;
    a.alpha = c.alpha;
    LoraPair p;
    p.rank = c.rank;
    EXPECT_EQ(lora_factor(a, p), c.factor) << c.scale << " " << c.alpha << " " << c.rank;
  }
}

TEST(LoraMerge, MergedCopiesReplaceTheTargets) {
  for (float alpha : {16.0f, 0.0f}) {
    SCOPED_TRACE(alpha);
    LoraModel m;
    LoraAdapter a;
    a.alpha = alpha;
    a.targets["blk.0.attn_q.weight"] = pair_of(8, 64, 3, 5);
    a.targets["blk.0.attn_k.weight"] = pair_of(8, 64, 3, 6);
    ASSERT_TRUE(apply_lora_with_ram(m.weights, {a}, std::nullopt));
    // The adapter's scale is left at its default of 1, so alpha 16 over rank 8 gives 2, and alpha
    // 0 gives 1.
    const float s = alpha > 0 ? 2.0f : 1.0f;
    auto q = weights_tensor(m.weights, "blk.0.attn_q.weight").value();
    EXPECT_EQ(q.quant, QuantType::F32);
    // The copy holds final values, so its scale must be 1; keeping the original's would apply it
    // twice.
    EXPECT_EQ(q.scale, 1.0f);
    EXPECT_EQ(q.ne0, 64u);
    EXPECT_EQ(q.ne1, 3u);
    EXPECT_EQ(dequantize_tensor(q), merged_reference(m.wq, a.targets.at("blk.0.attn_q.weight"), s));
    // The companion scale of the original is folded into the copy.
    std::vector<float> k_scaled = m.wk;
    // The scale goes on before the delta: the result is 0.5 W + sBA, not 0.5 (W + sBA).
    for (float& x : k_scaled) x *= 0.5f;
    EXPECT_EQ(dequantize_tensor(weights_tensor(m.weights, "blk.0.attn_k.weight").value()),
              merged_reference(k_scaled, a.targets.at("blk.0.attn_k.weight"), s));
    EXPECT_EQ(m.weights.merged_names.size(), 2u);
    EXPECT_EQ(m.weights.merged.size(), 2u);
  }
}

TEST(LoraMerge, TwoAdaptersOnOneTensorBothApply) {
  LoraModel m;
  LoraAdapter first, second;
  first.targets["blk.0.attn_q.weight"] = pair_of(4, 64, 3, 7);
  second.targets["blk.0.attn_q.weight"] = pair_of(2, 64, 3, 8);
  second.scale = 0.25f;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_lora_with_ram(m.weights, {first, second}, std::uint64_t{1} << 30));
  const std::string notes = testing::internal::GetCapturedStderr();
  // One F32 copy of 64 x 3 values takes 768 bytes, which shows as 0 MB.
  EXPECT_NE(notes.find("lora: applying to 1 tensors (0 MB as F32)"), std::string::npos) << notes;
  // The inner call is the first adapter: deltas go on in list order, and rounding makes that order
  // part of the exact result.
  const auto want = merged_reference(merged_reference(m.wq, first.targets.begin()->second, 1.0f),
                                     second.targets.begin()->second, 0.25f);
  EXPECT_EQ(dequantize_tensor(weights_tensor(m.weights, "blk.0.attn_q.weight").value()), want);
  // Both adapters share one copy; a second copy made from the original would lose the first delta.
  EXPECT_EQ(m.weights.merged.size(), 1u);
}

TEST(LoraMerge, SkippedTargetsAreNotes) {
  LoraModel m;
  LoraAdapter a;
  a.targets["blk.0.ffn_down_exps.weight"] = pair_of(2, 64, 3, 1, 2);  // applied at run time, no note
  // Two experts are acceptable on the expert stack above but not on an ordinary matrix.
  a.targets["blk.0.attn_q.weight"] = pair_of(2, 64, 3, 2, 2);
  a.targets["blk.9.attn_q.weight"] = pair_of(2, 64, 3, 3);
  a.targets["blk.0.attn_k.weight"] = pair_of(2, 32, 3, 4);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_lora_with_ram(m.weights, {a}, std::nullopt));
  const std::string notes = testing::internal::GetCapturedStderr();
  for (const char* note : {"lora: target blk.0.attn_q.weight has 2 experts, expected 1; skipping",
                           "lora: target blk.9.attn_q.weight not found, skipping",
                           "lora: target blk.0.attn_k.weight is 3x64, adapter is 3x32; skipping"})
    EXPECT_NE(notes.find(note), std::string::npos) << note << "\n" << notes;
  EXPECT_EQ(notes.find("ffn_down_exps"), std::string::npos);
  // With no target left to merge, neither the summary line nor an override may appear.
  EXPECT_EQ(notes.find("applying"), std::string::npos);
  EXPECT_TRUE(m.weights.overrides.empty());
}

TEST(LoraMerge, QuantisedTargetBecomesF32) {
  LoraModel m;
  LoraAdapter a;
  a.targets["blk.0.attn_v.weight"] = pair_of(3, 64, 3, 9);
  // Read before the merge, since afterwards the name resolves to the F32 copy.
  const auto before = dequantize_tensor(weights_tensor(m.weights, "blk.0.attn_v.weight").value());
  ASSERT_TRUE(apply_lora_with_ram(m.weights, {a}, std::nullopt));
  auto v = weights_tensor(m.weights, "blk.0.attn_v.weight").value();
  EXPECT_EQ(v.quant, QuantType::F32);
  EXPECT_EQ(dequantize_tensor(v), merged_reference(before, a.targets.begin()->second, 1.0f));
}

TEST(LoraMerge, NotEnoughMemoryChangesNothing) {
  LoraModel m;
  LoraAdapter a;
  a.targets["blk.0.attn_q.weight"] = pair_of(2, 64, 3, 1);
  a.targets["blk.0.attn_v.weight"] = pair_of(2, 64, 3, 2);
  // Two targets of 64 x 3 values at 4 bytes each: 1536 bytes, counted as F32 even though attn_v is
  // stored as Q8_0.
  const std::uint64_t need = 2 * 64 * 3 * 4;
  // The limit is strict: exactly the needed bytes are still refused, and one byte more, tried at
  // the end, is enough.
  for (std::uint64_t available : {need, need - 1, std::uint64_t{0}}) {
    auto r = apply_lora_with_ram(m.weights, {a}, available);
    ASSERT_FALSE(r);
    EXPECT_EQ(chain(r.error()),
              fmt::format("lora: the adapter targets 2 tensors, which take 0 MB of host RAM as F32 once applied, and "
                          "only {} MB is available; use an adapter with fewer targets (for example only attn_output "
                          "and ffn_down)",
                          available >> 20));
    // The check covers the targets together and comes before any copy, so a refusal leaves the
    // model as it was and the last call can reuse it.
    EXPECT_TRUE(m.weights.overrides.empty());
    EXPECT_TRUE(m.weights.merged.empty());
    EXPECT_TRUE(m.weights.merged_names.empty());
    EXPECT_EQ(weights_tensor(m.weights, "blk.0.attn_v.weight")->quant, QuantType::Q8_0);
  }
  EXPECT_TRUE(apply_lora_with_ram(m.weights, {a}, need + 1));
}

TEST(LoraMerge, MemoryMessageInMegabytes) {
  // 1200 MB of F32 targets against 1000 MB available: views of that size are
  // only looked at, never read, before the refusal.
  LoraModel m;
  const std::uint64_t mb = std::uint64_t{1} << 20;
  std::vector<std::uint8_t> none;
  // 1024 x 307200 values x 4 bytes are 1200 MB on paper, while the view has length 0. Reading it
  // would fail, so the refusal has to come from the dimensions.
  m.weights.overrides["big.weight"] = TensorView{none.data(), 0, 1024, 300 * 1024, 1.0f, QuantType::F32};
  LoraAdapter a;
  LoraPair p;
  p.rank = 1;
  p.n_in = 1024;
  p.n_out = 300 * 1024;
  // A and B must fit the view's shape, or the target would be skipped before its memory is
  // counted.
  p.a.emplace_back(1024, 0.0f);
  p.b.emplace_back(300 * 1024, 0.0f);
  a.targets["big.weight"] = std::move(p);
  auto r = apply_lora_with_ram(m.weights, {a}, 1000 * mb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(chain(r.error()).starts_with(
      "lora: the adapter targets 1 tensors, which take 1200 MB of host RAM as F32 once applied, and only 1000 MB is "
      "available"))
      << chain(r.error());
  // A length of 0 shows that the entry is still the view placed here and not a merged copy.
  EXPECT_EQ(m.weights.overrides.at("big.weight").len, 0u);
}

}  // namespace
}  // namespace torvex
