/*
 * Writes small GGUF files into a temporary directory, opens them, builds model weights and checks
 * what lookups return. Tests either pass a hand-made ModelConfig to build_model_weights or let
 * load_model_weights derive one from the file's metadata. Tensor contents double as identity:
 * constant tensors reveal which one a lookup chose, and numbered rows reveal which source rows a
 * split view covers. Weights refer to the opened file, so the Env or local file object has to stay
 * alive while views are read. Later tests cover companion draft files, type checks and generated
 * tiny models.
 */
#include "weights/weights.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "weights/products.hpp"
#include "weights/drafts.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::ScopedEnv;
using fixture::TempDir;

// Many tests compare this alternate-form text for exact equality, so a change in how errors are
// formatted or chained changes their expected strings too.
std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// Opens written files without preload threads or n-gram tables.
struct Env {
  // The variables are set before any file is opened and stay set for the lifetime of the Env,
  // because members are constructed in declaration order and destroyed in reverse.
  ScopedEnv preload{"TORVEX_PRELOAD", "0"};
  ScopedEnv ple{"TORVEX_PLE", nullptr};
  // Declared before files so that it is destroyed after them: the opened files are released before
  // their directory goes away.
  TempDir dir;
  // Held through unique_ptr so that growing the vector moves only the pointers. References
  // returned by earlier open calls stay valid when a companion file is opened next to the model.
  std::vector<std::unique_ptr<GgufFile>> files;

  // Throws instead of asserting, since gtest's ASSERT macros cannot be used in a function that
  // returns a value. The reference lasts as long as the Env. A second file in the same Env needs
  // its own name, because the default is the same for each call.
  const GgufFile& open(const GgufBuilder& b, std::string_view name = "model.gguf") {
    auto f = open_model_gguf(b.write_to(dir, name));
    if (!f) throw std::runtime_error(chain(f.error()));
    files.push_back(std::make_unique<GgufFile>(std::move(*f)));
    return *files.back();
  }
};

// rows x ne0 F32 values where row r holds r * 100 + column.
std::vector<float> numbered_rows(std::uint64_t ne0, std::uint64_t rows) {
  // Row 3, column 1 holds 301, and dividing by 100 gives back row 3. This works only while a row
  // has at most 100 columns; the first column, which row_ids reads, is always an exact multiple.
  std::vector<float> v;
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t i = 0; i < ne0; ++i) v.push_back(static_cast<float>(r * 100 + i));
  return v;
}

// Row r of an F32 view, identified by its first value / 100.
std::vector<int> row_ids(const TensorView& v) {
  // The length check also proves that the rows are packed without gaps, which the stepping below
  // relies on. With 2 columns, row 3 starts at byte 3 * 2 * 4 = 24 and holds 300, giving id 3.
  EXPECT_EQ(v.quant, QuantType::F32);
  EXPECT_EQ(v.len, v.ne0 * v.ne1 * 4);
  std::vector<int> ids;
  for (std::uint64_t r = 0; r < v.ne1; ++r) {
    float f;
    // Copied out rather than read through a cast pointer, as the view is plain bytes and need not
    // be aligned for float.
    std::memcpy(&f, v.data + r * v.ne0 * 4, 4);
    ids.push_back(static_cast<int>(f) / 100);
  }
  return ids;
}

// Does not check the type or length: the caller must pass an F32 view of at least one element.
float first_value(const TensorView& v) {
  float f;
  std::memcpy(&f, v.data, 4);
  return f;
}

// All n elements hold the same value, so reading the first one is enough to tell which tensor a
// lookup picked.
GgufBuilder& one_value(GgufBuilder& b, const std::string& name, float value, std::uint64_t n = 2) {
  std::vector<float> v(n, value);
  return b.f32_tensor(name, {n}, v);
}

// Bypasses metadata parsing, so files for build_model_weights need no architecture keys. The layer
// map and the sizes that drive fused splits keep their defaults unless a test sets them.
ModelConfig config_of(std::uint64_t n_layer) {
  ModelConfig c;
  c.arch = "qwen35";
  c.n_layer = n_layer;
  return c;
}

TEST(TensorLookup, LayerSharingPrefersTheLayersOwnTensor) {
  Env env;
  GgufBuilder b;
  one_value(b, "blk.0.attn_norm.weight", 10);
  one_value(b, "blk.1.attn_norm.weight", 11);
  one_value(b, "blk.2.attn_norm.weight", 12);  // layer 2's own, beside block 0's
  one_value(b, "blk.5.attn_norm.weight", 15);
  const GgufFile& file = env.open(b);
  ModelConfig c = config_of(4);
  // Layers 2 and 3 share blocks 0 and 1. Layer 2 also has a tensor of its own, so 12 is expected
  // instead of block 0's 10, while layer 3 has none and falls back to block 1's 11.
  c.phys_layer = {0, 1, 0, 1};
  auto w = build_model_weights(file, nullptr, c);
  ASSERT_TRUE(w) << chain(w.error());
  EXPECT_EQ(first_value(*layer_tensor(*w, 2, "attn_norm.weight")), 12);
  EXPECT_EQ(first_value(*layer_tensor(*w, 3, "attn_norm.weight")), 11);
  EXPECT_EQ(first_value(*layer_tensor(*w, 0, "attn_norm.weight")), 10);
  // A layer past the map is its own block.
  EXPECT_EQ(first_value(*layer_tensor(*w, 5, "attn_norm.weight")), 15);
  // Neither the layer nor its block: the error names the block's tensor.
  auto missing = layer_tensor(*w, 3, "ffn_up.weight");
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "missing tensor blk.1.ffn_up.weight");
}

TEST(TensorLookup, CompanionScaleTensors) {
  Env env;
  GgufBuilder b;
  // The same 0.25 as the accepted scale, but in half precision. The expected 1.0 therefore comes
  // from the encoding being ignored, not from the stored number.
  const std::vector<std::uint8_t> f16_quarter = {0x00, 0x34};
  struct Case {
    const char* weight;
    float scale;
  } cases[] = {
      {"a.weight", 0.25f},  // 4-byte F32 "a.scale"
      {"b.weight", 1.0f},   // F16 scale tensor
      {"c.weight", 1.0f},   // 8-byte F32 scale tensor
      {"d.bias", 1.0f},     // not a ".weight"
      {"e.weight", 1.0f},   // no scale tensor
  };
  for (const Case& c : cases) one_value(b, c.weight, 1.0f);
  one_value(b, "a.scale", 0.25f, 1);
  b.tensor("b.scale", {1}, 1, f16_quarter);
  // Two F32 values make 8 bytes. Only a single 4-byte value counts as a scale; anything else
  // leaves the weight at 1.0 without an error.
  one_value(b, "c.scale", 0.25f, 2);
  one_value(b, "d.scale", 0.25f, 1);
  const GgufFile& file = env.open(b);
  auto w = build_model_weights(file, nullptr, config_of(1));
  ASSERT_TRUE(w) << chain(w.error());
  for (const Case& c : cases) {
    auto v = weights_tensor(*w, c.weight);
    ASSERT_TRUE(v) << c.weight;
    EXPECT_EQ(v->scale, c.scale) << c.weight;
  }
}

TEST(TensorLookup, ShapeAndErrors) {
  Env env;
  GgufBuilder b;
  // Trailing dimensions fold into the row count, 3 * 2 = 6. Each row of 64 values is two Q8_0
  // blocks of 32, at 34 bytes a block, hence 68 bytes per row and 408 in total.
  b.filled_tensor("q.weight", {64, 3, 2}, QuantType::Q8_0, 1);
  // This tensor and the two after it do not stop the file from opening or the weights from being
  // built. Their errors appear only when they are looked up by name.
  b.filled_tensor("odd.weight", {40, 2}, QuantType::Q8_0, 1);
  b.tensor("refused.weight", {32}, 4, std::vector<std::uint8_t>(20));
  b.tensor("scalar.weight", {}, 0, std::vector<std::uint8_t>(4));
  const GgufFile& file = env.open(b);
  auto w = build_model_weights(file, nullptr, config_of(1));
  ASSERT_TRUE(w) << chain(w.error());
  auto q = weights_tensor(*w, "q.weight");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ne0, 64u);
  EXPECT_EQ(q->ne1, 6u);
  EXPECT_EQ(q->len, 6u * 68);
  EXPECT_EQ(q->quant, QuantType::Q8_0);
  EXPECT_EQ(q->scale, 1.0f);
  auto odd = weights_tensor(*w, "odd.weight");
  ASSERT_FALSE(odd);
  EXPECT_EQ(chain(odd.error()), "tensor odd.weight: row length 40 is not a whole number of Q8_0 blocks of 32");
  auto refused = weights_tensor(*w, "refused.weight");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(chain(refused.error()).starts_with("tensor refused.weight: ")) << chain(refused.error());
  EXPECT_EQ(chain(weights_tensor(*w, "nothing").error()), "missing tensor nothing");
  EXPECT_EQ(chain(weights_tensor(*w, "scalar.weight").error()), "tensor scalar.weight has no dimensions");
}

// A minimal file of an attention-only architecture.
GgufBuilder attention_model(const std::string& arch, std::uint32_t layers) {
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str(arch));
  b.kv(arch + ".block_count", GgufValue::u32(layers));
  b.kv(arch + ".embedding_length", GgufValue::u32(4));
  b.kv(arch + ".attention.head_count", GgufValue::u32(2));
  b.kv(arch + ".attention.head_count_kv", GgufValue::u32(2));
  b.kv(arch + ".attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f));
  GgufArray none;
  // One false per layer marks the whole model as free of recurrent layers, so no state-space sizes
  // have to be supplied in the metadata.
  for (std::uint32_t i = 0; i < layers; ++i) none.push_back(GgufValue::boolean(false));
  b.kv(arch + ".attention.recurrent_layers", GgufValue::arr(none));
  // The row width of 4 matches the embedding length declared above.
  b.f32_tensor("token_embd.weight", {4, 3}, numbered_rows(4, 3));
  for (std::uint32_t i = 0; i < layers; ++i) one_value(b, fmt::format("blk.{}.attn_norm.weight", i), 1.0f, 4);
  return b;
}

TEST(TensorLookup, ArchitectureAliases) {
  struct Case {
    const char* arch;
    const char* stored;  // layer tensor in the file
    const char* asked;   // name the model code asks for
  } cases[] = {
      {"qwen3", "ffn_norm.weight", "post_attention_norm.weight"},
      {"qwen3moe", "ffn_norm.weight", "post_attention_norm.weight"},
      {"flint", "ffn_norm.weight", "post_attention_norm.weight"},
      {"sensenova_loop", "hc_attn_fn.weight", "mhc_attn.weight"},
      {"sensenova_loop", "hc_ffn_fn.bias", "mhc_ffn.bias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.arch, c.asked));
    Env env;
    GgufBuilder b = attention_model(c.arch, 4);
    // Stored in block 3 only, so that the same loaded model also gives a miss for layer 2 further
    // down.
    one_value(b, fmt::format("blk.3.{}", c.stored), 7.0f);
    const GgufFile& file = env.open(b);
    auto w = load_model_weights(file);
    ASSERT_TRUE(w) << chain(w.error());
    auto v = layer_tensor(*w, 3, c.asked);
    ASSERT_TRUE(v) << chain(v.error());
    EXPECT_EQ(first_value(*v), 7.0f);
    // The missing name is reported as asked.
    auto missing = layer_tensor(*w, 2, c.asked);
    ASSERT_FALSE(missing);
    EXPECT_EQ(chain(missing.error()), fmt::format("missing tensor blk.2.{}", c.asked));
  }
  // The exact name wins over the alias; other architectures have none.
  Env env;
  GgufBuilder b = attention_model("qwen3", 1);
  one_value(b, "blk.0.ffn_norm.weight", 1.0f);
  one_value(b, "blk.0.post_attention_norm.weight", 2.0f);
  auto w = load_model_weights(env.open(b));
  ASSERT_TRUE(w);
  EXPECT_EQ(first_value(*layer_tensor(*w, 0, "post_attention_norm.weight")), 2.0f);
  // A separate directory, because both models are written under the default file name and the
  // first is still open.
  Env env2;
  GgufBuilder b2 = attention_model("qwen35", 1);
  one_value(b2, "blk.0.ffn_norm.weight", 1.0f);
  auto w2 = load_model_weights(env2.open(b2));
  // Loading succeeds although the requested norm is absent; for this architecture the gap shows up
  // only at lookup.
  ASSERT_TRUE(w2) << chain(w2.error());
  EXPECT_FALSE(layer_tensor(*w2, 0, "post_attention_norm.weight"));
}

TEST(TensorLookup, ConfigurationErrorsComeBackUnchanged) {
  Env env;
  GgufBuilder b;
  // With no other keys or tensors the file still opens, since Env::open would throw otherwise. The
  // refusal comes from load_model_weights.
  b.kv("general.architecture", GgufValue::str("gemma4"));
  auto w = load_model_weights(env.open(b));
  ASSERT_FALSE(w);
  EXPECT_EQ(chain(w.error()), "'gemma4' models run with chat, generate, bench and serve only");
}

TEST(FusedTensors, HyperConnectionSplit) {
  Env env;
  GgufBuilder b;
  b.f32_tensor("blk.1.hc_ffn_down_inject.weight", {3, 6}, numbered_rows(3, 6));
  const GgufFile& file = env.open(b);
  ModelConfig c = config_of(1);
  c.n_nextn = 1;  // layer 1 is a prediction block: split as well
  // The fused tensor holds hc_rank rows for the down part followed by hc_n rows for the inject
  // part: 2 + 4 = 6, so rows 0 and 1 go to one and rows 2 to 5 to the other.
  c.hc_n = 4;
  c.hc_rank = 2;
  auto w = build_model_weights(file, nullptr, c);
  ASSERT_TRUE(w) << chain(w.error());
  auto down = weights_tensor(*w, "blk.1.hc_ffn_down.weight");
  auto inject = weights_tensor(*w, "blk.1.hc_ffn_inject.weight");
  ASSERT_TRUE(down && inject);
  EXPECT_EQ(row_ids(*down), (std::vector<int>{0, 1}));
  EXPECT_EQ(row_ids(*inject), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(down->ne0, 3u);
  EXPECT_EQ(inject->data, down->data + 2 * 3 * 4);  // views, not copies

  // In the first case 0 + 6 still equals the 6 rows present, so it is the empty part that is
  // refused and the message shows the same number twice. In the second, 4 + 3 = 7 does not match.
  struct Bad {
    std::uint64_t hc_n, hc_rank;
    const char* message;
  } bad[] = {
      {0, 6, "blk.1.hc_ffn_down_inject: 6 rows, expected 6"},
      {4, 3, "blk.1.hc_ffn_down_inject: 6 rows, expected 7"},
  };
  for (const Bad& x : bad) {
    c.hc_n = x.hc_n;
    c.hc_rank = x.hc_rank;
    auto r = build_model_weights(file, nullptr, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(chain(r.error()), x.message);
  }
}

ModelConfig delta_config() {
  ModelConfig c = config_of(2);
  c.phys_layer = {0, 0};  // block 1 is reached only through block 0
  // These sizes give 16 rows for the fused qkv and gate tensor and 4 rows each for beta and alpha.
  // A rank of 4 over 2 groups means 2 beta rows and 2 alpha rows per group.
  c.ssm_d_inner = 4;
  c.ssm_d_state = 2;
  c.ssm_n_group = 2;
  c.ssm_dt_rank = 4;
  return c;
}

TEST(FusedTensors, RecurrentSplits) {
  Env env;
  GgufBuilder b;
  // qkv rows 4 + 2*2*2 = 12, gate rows 4.
  b.f32_tensor("blk.0.attn_qkv_gate.weight", {2, 16}, numbered_rows(2, 16));
  // Grouped beta/alpha: 2 groups of 2 beta rows then 2 alpha rows.
  b.f32_tensor("blk.0.ssm_ba.weight", {2, 8}, numbered_rows(2, 8));
  // Block 1 is only shared: its broken tensor is never looked at.
  b.f32_tensor("blk.1.attn_qkv_gate.weight", {2, 3}, numbered_rows(2, 3));
  const GgufFile& file = env.open(b);
  auto w = build_model_weights(file, nullptr, delta_config());
  ASSERT_TRUE(w) << chain(w.error());
  auto ids = [&](const char* name) { return row_ids(weights_tensor(*w, name).value()); };
  EXPECT_EQ(ids("blk.0.attn_qkv.weight"), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(ids("blk.0.attn_gate.weight"), (std::vector<int>{12, 13, 14, 15}));
  // Rows 0, 1, 4 and 5 are not adjacent in the file, yet row_ids reads them as one packed block.
  // Unlike the hyper-connection split, this result cannot be a plain window into the fused tensor;
  // its rows have to be gathered in storage that lives as long as the views.
  EXPECT_EQ(ids("blk.0.ssm_beta.weight"), (std::vector<int>{0, 1, 4, 5}));
  EXPECT_EQ(ids("blk.0.ssm_alpha.weight"), (std::vector<int>{2, 3, 6, 7}));
  // The shared layer sees the block's split views.
  EXPECT_EQ(row_ids(layer_tensor(*w, 1, "ssm_alpha.weight").value()), (std::vector<int>{2, 3, 6, 7}));
}

TEST(FusedTensors, BetaAlphaPairAndGroupedLayoutWins) {
  Env env;
  GgufBuilder b;
  // Under this name the layout is two plain halves: 4 beta rows, then 4 alpha rows, with no
  // interleaving by group.
  b.f32_tensor("blk.0.ssm_beta_alpha.weight", {2, 8}, numbered_rows(2, 8));
  const GgufFile& file = env.open(b);
  auto w = build_model_weights(file, nullptr, delta_config());
  ASSERT_TRUE(w) << chain(w.error());
  EXPECT_EQ(row_ids(weights_tensor(*w, "blk.0.ssm_beta.weight").value()), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(row_ids(weights_tensor(*w, "blk.0.ssm_alpha.weight").value()), (std::vector<int>{4, 5, 6, 7}));

  Env env2;
  GgufBuilder both;
  // Both tensors have identical contents, so only the row order tells them apart: 0, 1, 4, 5 means
  // the grouped layout was used, while 0, 1, 2, 3 would mean the halves were.
  both.f32_tensor("blk.0.ssm_beta_alpha.weight", {2, 8}, numbered_rows(2, 8));
  both.f32_tensor("blk.0.ssm_ba.weight", {2, 8}, numbered_rows(2, 8));
  auto w2 = build_model_weights(env2.open(both), nullptr, delta_config());
  ASSERT_TRUE(w2);
  EXPECT_EQ(row_ids(weights_tensor(*w2, "blk.0.ssm_beta.weight").value()), (std::vector<int>{0, 1, 4, 5}));
}

TEST(FusedTensors, RowCountRefusals) {
  // A beta/alpha tensor needs twice the rank in rows, so 6 rows fail for rank 4. Rank 0 with 0
  // rows satisfies that sum and is refused all the same. For the grouped form, rank 3 neither
  // gives 8 rows nor divides into 2 groups. Byte counts are rows * 2 columns * 4, so 8 rows are 64
  // bytes.
  struct Case {
    const char* tensor;
    std::uint64_t rows;
    std::uint64_t dt_rank;
    const char* message;
  } cases[] = {
      {"attn_qkv_gate", 15, 4, "blk.0.attn_qkv_gate: 15 rows, expected 16"},
      {"ssm_beta_alpha", 6, 4, "blk.0.ssm_beta_alpha: 6 rows for 4"},
      {"ssm_beta_alpha", 0, 0, "blk.0.ssm_beta_alpha: 0 rows for 0"},
      {"ssm_ba", 8, 3, "blk.0.ssm_ba: 8 rows, 64 bytes for group_count 2, time_step_rank 3"},
      {"ssm_ba", 6, 4, "blk.0.ssm_ba: 6 rows, 48 bytes for group_count 2, time_step_rank 4"},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.message);
    Env env;
    GgufBuilder b;
    b.f32_tensor(fmt::format("blk.0.{}.weight", x.tensor), {2, x.rows}, numbered_rows(2, x.rows));
    ModelConfig c = delta_config();
    c.ssm_dt_rank = x.dt_rank;
    auto w = build_model_weights(env.open(b), nullptr, c);
    ASSERT_FALSE(w);
    EXPECT_EQ(chain(w.error()), x.message);
  }
}

TEST(ExpertSlices, RangesByExpertAndRowCheckAtLoad) {
  Env env;
  GgufBuilder b;
  // The last dimension is the expert. One expert owns 3 rows of 2 floats here and 2 rows of 3
  // floats in the down tensor, 24 bytes in both, so expert 3 starts at byte 72.
  b.f32_tensor("blk.0.ffn_up_exps.weight", {2, 3, 4}, numbered_rows(2, 12));
  b.f32_tensor("blk.0.ffn_down_exps.weight", {3, 2, 4}, numbered_rows(3, 8));
  const GgufFile& file = env.open(b);
  ModelConfig c = config_of(1);
  c.n_expert = 4;
  auto w = build_model_weights(file, nullptr, c);
  ASSERT_TRUE(w) << chain(w.error());
  // The file has no gate tensor. The iterator passes over the absent name instead of failing or
  // yielding an empty range.
  const std::vector<std::string> names = {"ffn_up_exps.weight", "ffn_gate_exps.weight", "ffn_down_exps.weight"};
  // Deliberately out of order: ranges come back in the order the caller lists the experts, with
  // all of them for one tensor before the next tensor starts.
  const std::vector<std::uint32_t> experts = {3, 1};
  auto it = expert_slices(*w, 0, names, experts);
  const TensorView up = weights_tensor(*w, "blk.0.ffn_up_exps.weight").value();
  const TensorView down = weights_tensor(*w, "blk.0.ffn_down_exps.weight").value();
  const std::pair<const std::uint8_t*, std::uint64_t> want[] = {
      {up.data + 3 * 24, 24}, {up.data + 24, 24}, {down.data + 3 * 24, 24}, {down.data + 24, 24}};
  for (const auto& [addr, len] : want) {
    auto r = expert_slice_iter_next(it);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addr, addr);
    EXPECT_EQ(r->len, len);
  }
  EXPECT_FALSE(expert_slice_iter_next(it));

  // Rows that do not divide into the experts are refused at load.
  for (std::uint64_t n_expert : {0u, 5u, 16u}) {
    // None of these counts suits the up tensor's 12 rows either, yet the message names the down
    // tensor. The expected text thus depends on the order in which the stacked tensors are
    // checked.
    c.n_expert = n_expert;
    auto bad = build_model_weights(file, nullptr, c);
    ASSERT_FALSE(bad);
    EXPECT_EQ(chain(bad.error()), fmt::format("tensor blk.0.ffn_down_exps.weight: 8 rows for {} experts", n_expert));
  }
}

TEST(CompanionFiles, DraftHeadImport) {
  Env env;
  GgufBuilder model;
  model.f32_tensor("token_embd.weight", {2, 2}, numbered_rows(2, 2));
  const GgufFile& file = env.open(model);
  GgufBuilder head;
  head.kv("general.architecture", GgufValue::str("eagle3"));
  one_value(head, "fc.weight", 1);
  one_value(head, "output.weight", 2);
  one_value(head, "output_norm.weight", 3);
  one_value(head, "blk.0.attn_norm.weight", 4);
  one_value(head, "blk.0.attn_norm_2.weight", 5);
  one_value(head, "blk.0.ffn_norm.weight", 6);
  one_value(head, "blk.0.attn_q.weight", 7);
  one_value(head, "token_embd.weight", 8);
  one_value(head, "d2t", 9);
  // The head contributes its block 0 only, so this tensor gets no override.
  one_value(head, "blk.1.attn_q.weight", 10);
  // Neither this tensor nor the dimensionless one after it can be served as a view. Import leaves
  // them out and the build still succeeds.
  head.tensor("blk.0.refused.weight", {32}, 4, std::vector<std::uint8_t>(20));
  head.tensor("blk.0.scalar.weight", {}, 0, std::vector<std::uint8_t>(4));
  const GgufFile& companion = env.open(head, "head.gguf");
  EXPECT_EQ(dflash_or_other_draft(&companion), &companion);
  EXPECT_EQ(standalone_dflash_draft(&companion), nullptr);
  // With 40 model layers numbered 0 to 39, the head's block 0 is entered as block 40, the first
  // index past the model.
  auto w = build_model_weights(file, &companion, config_of(40));
  ASSERT_TRUE(w) << chain(w.error());
  const std::pair<const char*, float> entered[] = {
      {"blk.40.eagle3.fc.weight", 1},          {"blk.40.eagle3.output.weight", 2},
      {"blk.40.nextn.shared_head_norm.weight", 3}, {"blk.40.nextn.enorm.weight", 4},
      {"blk.40.nextn.hnorm.weight", 5},       {"blk.40.post_attention_norm.weight", 6},
      {"blk.40.attn_q.weight", 7},
  };
  for (const auto& [name, value] : entered) {
    ASSERT_TRUE(w->overrides.contains(name)) << name;
    EXPECT_EQ(first_value(w->overrides.at(name)), value) << name;
  }
  // Together with the loop above, the equal count proves there are no further entries: not for the
  // embedding, d2t, block 1 or the two unusable tensors.
  EXPECT_EQ(w->overrides.size(), std::size(entered));
  // The model's own token embedding is served, not the head's.
  EXPECT_EQ(first_value(weights_tensor(*w, "token_embd.weight").value()), 0.0f);
  // Names the model file lacks are still found in the companion.
  EXPECT_EQ(first_value(weights_tensor(*w, "d2t").value()), 9.0f);
}

TEST(CompanionFiles, StandaloneDflashImport) {
  Env env;
  GgufBuilder model;
  model.f32_tensor("token_embd.weight", {2, 2}, numbered_rows(2, 2));
  const GgufFile& file = env.open(model);
  GgufBuilder draft;
  draft.kv("general.architecture", GgufValue::str("dflash"));
  one_value(draft, "fc.weight", 1);
  one_value(draft, "output_norm.weight", 2);
  one_value(draft, "enc.output_norm.weight", 3);
  one_value(draft, "selector_hidden.weight", 4);
  one_value(draft, "selector_successor.weight", 5);
  one_value(draft, "selector_predecessor.weight", 6);
  one_value(draft, "blk.0.ffn_conv.weight", 7);
  // A name lacking the usual suffix gets ".weight" appended on import, besides having both conv
  // parts renamed.
  one_value(draft, "blk.1.ffn_conv.ffn_conv_base", 8);
  one_value(draft, "other.weight", 9);
  const GgufFile& companion = env.open(draft, "draft.gguf");
  EXPECT_EQ(standalone_dflash_draft(&companion), &companion);
  EXPECT_EQ(dflash_or_other_draft(&companion), nullptr);
  // The draft's block numbers are kept under the "dflash." prefix and are not shifted by the
  // model's 2 layers, in contrast to the draft head import.
  auto w = build_model_weights(file, &companion, config_of(2));
  ASSERT_TRUE(w) << chain(w.error());
  const std::pair<const char*, float> entered[] = {
      {"dflash.fc.weight", 1},
      {"dflash.norm.weight", 2},
      {"dflash.hidden_norm.weight", 3},
      {"dflash.selector.hidden_proj.weight", 4},
      {"dflash.selector.succ_codebook.weight", 5},
      {"dflash.selector.pred_codebook.weight", 6},
      {"dflash.blk.0.mlp_conv.weight", 7},
      {"dflash.blk.1.mlp_conv.mlp_conv_base.weight", 8},
  };
  for (const auto& [name, value] : entered) {
    ASSERT_TRUE(w->overrides.contains(name)) << name;
    EXPECT_EQ(first_value(w->overrides.at(name)), value) << name;
  }
  EXPECT_EQ(w->overrides.size(), std::size(entered));
}

TEST(CompanionFiles, Recognition) {
  Env env;
  // The dflash architecture counts as standalone only while its tensors lack the "dflash." prefix.
  // A file with no architecture key is taken for a head when it has fc.weight, and for neither
  // kind otherwise.
  struct Case {
    std::optional<std::string> arch;
    std::vector<const char*> tensors;
    bool dflash, head;
  } cases[] = {
      {"dflash", {"blk.0.x.weight"}, true, false},
      {"dflash", {"dflash.fc.weight"}, false, false},
      {"dflash", {"fc.weight"}, true, false},
      {"eagle3", {"fc.weight"}, false, true},
      {std::nullopt, {"fc.weight"}, false, true},
      {std::nullopt, {"x.weight"}, false, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    GgufBuilder b;
    if (c.arch) b.kv("general.architecture", GgufValue::str(*c.arch));
    for (const char* t : c.tensors) one_value(b, t, 1);
    // Each file needs a new name because the earlier ones remain open in the same directory. The
    // increment happens here, so the failure messages below number the cases from 1.
    const GgufFile& f = env.open(b, fmt::format("c{}.gguf", i++));
    EXPECT_EQ(standalone_dflash_draft(&f) != nullptr, c.dflash) << i;
    EXPECT_EQ(dflash_or_other_draft(&f) != nullptr, c.head) << i;
  }
  EXPECT_EQ(standalone_dflash_draft(nullptr), nullptr);
  EXPECT_EQ(dflash_or_other_draft(nullptr), nullptr);
  GgufBuilder numeric_arch;
  // An architecture value that is not a string is treated like a missing one, so fc.weight alone
  // decides again.
  numeric_arch.kv("general.architecture", GgufValue::u32(1));
  one_value(numeric_arch, "fc.weight", 1);
  const GgufFile& f = env.open(numeric_arch, "n.gguf");
  EXPECT_EQ(dflash_or_other_draft(&f), &f);
}

TEST(TensorTypes, UnreadableEncodingsOnlyInPredictionLayers) {
  const std::uint32_t refused = 4;  // a retired GGUF type id
  // A type the program itself knows, unlike the retired id, but which the check still rejects in
  // an ordinary layer and tolerates in a prediction layer.
  const std::uint32_t trellis = *ggml_type_of(QuantType::TQ2T);
  // The check has three outcomes: true when nothing stands in the way, false when unusable types
  // occur only in blocks numbered 40 or higher, and an error otherwise. The block number may carry
  // a plus sign, so "+41" counts as 41, while "-41" and an empty number do not qualify. The
  // retired type on d2t is overlooked entirely.
  struct Case {
    const char* name;
    std::uint32_t type;
    std::optional<bool> result;  // none: an error naming the tensor
  } cases[] = {
      {"blk.41.attn_q.weight", refused, false},
      {"blk.40.attn_q.weight", refused, false},
      {"blk.+41.attn_q.weight", refused, false},
      {"blk.41", refused, false},
      {"blk.12.attn_q.weight", refused, std::nullopt},
      {"blk.-41.attn_q.weight", refused, std::nullopt},
      {"blk..attn_q.weight", refused, std::nullopt},
      {"output.weight", refused, std::nullopt},
      {"blk.3.ffn_up.weight", trellis, std::nullopt},
      {"blk.45.ffn_up.weight", trellis, false},
      {"d2t", refused, true},
      {"blk.3.ffn_up.weight", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    GgufBuilder b;
    one_value(b, "token_embd.weight", 1);
    // The 512 bytes are exactly 128 F32 values, which the type 0 case needs.
    b.tensor(c.name, {128}, c.type, std::vector<std::uint8_t>(512));
    auto w = build_model_weights(env.open(b), nullptr, config_of(40));
    ASSERT_TRUE(w) << chain(w.error());
    auto r = check_tensor_types(*w, 40);
    // Tests whether an outcome is expected at all, not whether it is true; an expected false also
    // takes this branch.
    if (c.result) {
      ASSERT_TRUE(r) << chain(r.error());
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(chain(r.error()).starts_with(fmt::format("tensor {}: ", c.name))) << chain(r.error());
    }
  }
  // The companion file is checked as well.
  Env env;
  GgufBuilder model, head;
  one_value(model, "token_embd.weight", 1);
  head.tensor("blk.2.bad.weight", {32}, refused, std::vector<std::uint8_t>(32));
  auto w = build_model_weights(env.open(model), &env.open(head, "head.gguf"), config_of(40));
  ASSERT_TRUE(w);
  // Asserts an error, not a result of false: block 2 lies below 40, so the companion's tensor gets
  // no prediction-layer allowance.
  EXPECT_FALSE(check_tensor_types(*w, 40));
}

TEST(TensorTypes, WeightTypesInUse) {
  Env env;
  GgufBuilder b;
  b.filled_tensor("a.attn_norm.weight", {32}, QuantType::F16);
  b.filled_tensor("b.attn_q.weight", {256, 2}, QuantType::Q4K);
  b.filled_tensor("c.ffn_up_exps.weight", {32, 2}, QuantType::F16);
  b.filled_tensor("d.ffn_down.weight", {32, 2}, QuantType::Q8_0);
  b.filled_tensor("dflash.fc.weight", {32}, QuantType::F16);
  b.filled_tensor("e.weight", {32}, QuantType::MXFP4);
  b.filled_tensor("f.weight", {32}, QuantType::F32);
  b.filled_tensor("g.weight", {32}, QuantType::Q8_1);
  b.tensor("h.weight", {32}, 4, std::vector<std::uint8_t>(32));
  b.filled_tensor("per_layer_token_embd.weight", {256}, QuantType::Q6K);
  const GgufFile& file = env.open(b);
  // The three F16 tensors are a norm, an expert stack and a draft tensor; had any of them been
  // counted, F16 would be listed. The other absent types likewise belong to tensors that are left
  // out. The result does not follow file order, where Q4K and Q8_0 come before F32.
  EXPECT_EQ(weight_types_in_use(file), (std::vector<QuantType>{QuantType::F32, QuantType::Q4K, QuantType::Q8_0}));
}

TEST(TinyModels, EveryVariantLoadsAndEveryLayerTensorIsFound) {
  struct Case {
    const char* arch;
    bool hybrid;
    std::uint32_t n_expert;
    QuantType type;
    std::uint32_t shards;
  } cases[] = {
      {"qwen35", true, 0, QuantType::F32, 1},    {"qwen35moe", true, 4, QuantType::Q8_0, 1},
      {"qwen3", false, 0, QuantType::Q4K, 1},    {"qwen3moe", false, 4, QuantType::Q4_0, 3},
      {"flint", false, 4, QuantType::F16, 1},    {"qwen3next", true, 0, QuantType::BF16, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.arch, c.type));
    Env env;
    fixture::TinyModelOptions o;
    o.arch = c.arch;
    o.hybrid = c.hybrid;
    o.n_expert = c.n_expert;
    o.shared_expert = c.n_expert != 0;
    o.matrix_type = c.type;
    o.shards = c.shards;
    o.vocabulary = false;
    auto file = open_model_gguf(fixture::write_tiny_model(env.dir, o));
    ASSERT_TRUE(file) << chain(file.error());
    auto w = load_model_weights(*file);
    ASSERT_TRUE(w) << chain(w.error());
    // A result of false would also count as success for the call, so the value itself is compared.
    EXPECT_EQ(check_tensor_types(*w, o.n_layer).value(), true);
    for (std::uint32_t i = 0; i < o.n_layer; ++i) {
      EXPECT_TRUE(layer_tensor(*w, i, "attn_norm.weight")) << i;
      // The feed-forward norm under the name the model code asks for.
      auto norm = layer_tensor(*w, i, "post_attention_norm.weight");
      ASSERT_TRUE(norm) << chain(norm.error());
      EXPECT_EQ(norm->ne0, o.n_embd);
    }
    // Dense variants have no stacked expert tensors to slice.
    if (c.n_expert == 0) continue;
    // The expert slices of a layer tile its stacked tensors exactly.
    const std::vector<std::string> names = {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"};
    std::vector<std::uint32_t> experts(c.n_expert);
    for (std::uint32_t e = 0; e < c.n_expert; ++e) experts[e] = e;
    auto it = expert_slices(*w, 1, names, experts);
    for (const std::string& name : names) {
      const TensorView v = layer_tensor(*w, 1, name).value();
      // Walks the tensor from its first byte. Each slice must start where the previous one ended,
      // and the last must end at the view's end, which rules out gaps, overlaps and leftover
      // bytes.
      const std::uint8_t* at = v.data;
      for (std::uint32_t e = 0; e < c.n_expert; ++e) {
        auto r = expert_slice_iter_next(it);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->addr, at);
        at += r->len;
      }
      EXPECT_EQ(at, v.data + v.len) << name;
    }
    EXPECT_FALSE(expert_slice_iter_next(it));
  }
}

TEST(TinyModels, ScaleCompanionsKeepTheEffectiveWeights) {
  Env env;
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  // The two models share one directory and are kept apart by the name passed here.
  auto plain_file = open_model_gguf(fixture::write_tiny_model(env.dir, o, "plain"));
  o.scale_companion = true;
  auto scaled_file = open_model_gguf(fixture::write_tiny_model(env.dir, o, "scaled"));
  ASSERT_TRUE(plain_file && scaled_file);
  auto plain = load_model_weights(*plain_file);
  auto scaled = load_model_weights(*scaled_file);
  ASSERT_TRUE(plain && scaled);
  // One attention matrix, one recurrent matrix and the output matrix; the first two names rely on
  // the default options making block 3 an attention layer and block 0 a recurrent one.
  for (const char* name : {"blk.3.attn_q.weight", "blk.0.ssm_out.weight", "output.weight"}) {
    const TensorView p = weights_tensor(*plain, name).value();
    const TensorView s = weights_tensor(*scaled, name).value();
    EXPECT_EQ(p.scale, 1.0f) << name;
    EXPECT_EQ(s.scale, 0.5f) << name;
    // Compared exactly, with no tolerance. The factor 0.5 allows this, since multiplying by a
    // power of two does not round ordinary float values: a stored 6 gives exactly 3.
    EXPECT_EQ(dequantize_tensor(s), dequantize_tensor(p)) << name;
  }
}

}  // namespace
}  // namespace torvex
