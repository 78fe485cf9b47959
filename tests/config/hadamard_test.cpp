// The weight-rotation record read from written model files, the transforms
// against a dense Sylvester matrix in double precision, and the sign upload
// through a host-memory back end.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "gpu_model/hadamard_upload.hpp"
#include "config/hadamard.hpp"
#include "config/model_config.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"
#include "support/random.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::texts;

// The full set of expert names, from which the refusal cases build lists with one name missing or
// one repeated.
const std::vector<std::string> kExperts = {"blk.0.ffn_down_exps.weight", "blk.0.ffn_gate_exps.weight",
                                           "blk.0.ffn_up_exps.weight"};

// A mixture-of-experts file: expert inputs of width 64 (gate, up) and 32
// (down), rotated with B = 8 and identity signs.
GgufBuilder moe_file() {
  // token_embd, output and attn_q are left out of weight_names and the record is still valid: in a
  // file with experts, the names are counted against the routed expert tensors only.
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("qwen3moe"))
      .kv("zodiv.hadamard.version", GgufValue::u32(1))
      .kv("zodiv.hadamard.block_size", GgufValue::u32(8))
      .kv("zodiv.hadamard.tied_output", GgufValue::boolean(false))
      .kv("zodiv.hadamard.transform", GgufValue::str("normalized-sylvester-walsh-hadamard"))
      .kv("zodiv.hadamard.axis", GgufValue::str("input-last-dimension"))
      .kv("zodiv.hadamard.weight_names",
          texts({"blk.0.ffn_up_exps.weight", "blk.0.ffn_down_exps.weight", "blk.0.ffn_gate_exps.weight"}))
      .kv("zodiv.hadamard.sign_mode", GgufValue::str("identity"))
      .filled_tensor("token_embd.weight", {64, 16}, QuantType::F32)
      .filled_tensor("output.weight", {64, 16}, QuantType::F32)
      .filled_tensor("blk.0.attn_q.weight", {64, 64}, QuantType::Q8_0)
      .filled_tensor("blk.0.ffn_gate_exps.weight", {64, 32, 2}, QuantType::Q8_0)
      .filled_tensor("blk.0.ffn_up_exps.weight", {64, 32, 2}, QuantType::Q8_0)
      .filled_tensor("blk.0.ffn_down_exps.weight", {32, 64, 2}, QuantType::Q8_0);
  return b;
}

// A dense file whose token embedding table is stored rotated.
GgufBuilder dense_file() {
  // Here the names are counted against the matrices instead: output, attn_q, ffn_down and ssm_out
  // make four. The one-dimensional attn_norm is not counted, and token_embd goes in the separate
  // inverse list.
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("qwen3"))
      .kv("zodiv.hadamard.version", GgufValue::u32(1))
      .kv("zodiv.hadamard.block_size", GgufValue::u32(16))
      .kv("zodiv.hadamard.transform", GgufValue::str("normalized-sylvester-walsh-hadamard"))
      .kv("zodiv.hadamard.axis", GgufValue::str("input-last-dimension"))
      .kv("zodiv.hadamard.weight_names",
          texts({"output.weight", "blk.0.attn_q.weight", "blk.0.ffn_down.weight", "blk.0.ssm_out.weight"}))
      .kv("zodiv.hadamard.inverse_weight_names", texts({"token_embd.weight"}))
      .kv("zodiv.hadamard.sign_mode", GgufValue::str("identity"))
      .filled_tensor("token_embd.weight", {64, 16}, QuantType::F32)
      .filled_tensor("output.weight", {64, 16}, QuantType::F32)
      .filled_tensor("blk.0.attn_q.weight", {64, 64}, QuantType::Q8_0)
      .filled_tensor("blk.0.attn_norm.weight", {64}, QuantType::F32)
      .filled_tensor("blk.0.ffn_down.weight", {128, 64}, QuantType::Q4_0)
      .filled_tensor("blk.0.ssm_out.weight", {32, 64}, QuantType::Q8_0);
  return b;
}

// Takes the builder by value, so the caller's file stays as it was and calls can be nested. Old
// entries with the key are erased before the new one is appended, which avoids a duplicate key;
// nullopt just removes the key.
GgufBuilder with(GgufBuilder b, const std::string& key, std::optional<GgufValue> value) {
  auto& md = b.metadata;
  std::erase_if(md, [&](const auto& kv) { return kv.first == key; });
  if (value) md.emplace_back(key, std::move(*value));
  return b;
}

// Goes through a real file on disk, and the temporary directory has to outlive read_hadamard.
// There are three outcomes: an error, success with an empty optional (no rotation), and success
// with a record. A file that can't be opened fails the test at once, so it can't pass for a
// refusal by the record reader.
Result<std::optional<Hadamard>> read(const GgufBuilder& b) {
  fixture::TempDir dir;
  auto file = open_model_gguf(b.write_to(dir, "model.gguf"));
  EXPECT_TRUE(file) << file.error().full();
  if (!file) return fail("unreadable");
  return read_hadamard(*file);
}

// On failure the test is marked failed but goes on with a default Hadamard, so callers check
// signs.size() with ASSERT before they index into it.
Hadamard read_ok(const GgufBuilder& b) {
  auto h = read(b);
  EXPECT_TRUE(h) << h.error().full();
  EXPECT_TRUE(h && *h);
  return h && *h ? **h : Hadamard{};
}

constexpr const char* kV = "zodiv.hadamard.version";
constexpr const char* kTied = "zodiv.hadamard.tied_output";
constexpr const char* kBlock = "zodiv.hadamard.block_size";
constexpr const char* kNames = "zodiv.hadamard.weight_names";
constexpr const char* kInverse = "zodiv.hadamard.inverse_weight_names";
constexpr const char* kMode = "zodiv.hadamard.sign_mode";

// The other zodiv.hadamard keys are still in the file; the absent version alone turns the record
// off, and that is a success, not an error.
TEST(ReadHadamard, NoVersionMeansNoRotation) {
  GgufBuilder b = with(moe_file(), kV, std::nullopt);
  auto h = read(b);
  ASSERT_TRUE(h) << h.error().full();
  EXPECT_FALSE(*h);
}

// Identity mode stores no signs, so the reader makes a vector of ones for each distinct input
// width, in ascending order. Gate and up share width 64 and down has 32, which gives two vectors,
// not three.
TEST(ReadHadamard, MixtureOfExpertsRecord) {
  const Hadamard h = read_ok(moe_file());
  EXPECT_EQ(h.block, 8u);
  EXPECT_FALSE(h.dense);
  EXPECT_FALSE(h.grouped);
  ASSERT_EQ(h.signs.size(), 2u);
  EXPECT_EQ(h.signs[0], std::vector<float>(32, 1.0f));
  EXPECT_EQ(h.signs[1], std::vector<float>(64, 1.0f));
  EXPECT_EQ(hadamard_debug(h), "Hadamard { block: 8, widths: [32, 64], dense: false }");
  EXPECT_TRUE(read_ok(with(moe_file(), "zodiv.hadamard.gdn_v_grouped", GgufValue::boolean(true))).grouped);
  // The grouped flag counts only as a boolean: the number 1 reads as false. The version is looser,
  // as the next check shows.
  EXPECT_FALSE(read_ok(with(moe_file(), "zodiv.hadamard.gdn_v_grouped", GgufValue::u32(1))).grouped);
  // A version stored as boolean true counts as 1.
  EXPECT_EQ(read_ok(with(moe_file(), kV, GgufValue::boolean(true))).block, 8u);
}

TEST(ReadHadamard, DenseRecordWithTiedOutput) {
  const Hadamard h = read_ok(dense_file());
  EXPECT_TRUE(h.dense);
  // Widths come out once each and sorted: 64 from output and attn_q, 128 from ffn_down, 32 from
  // ssm_out.
  EXPECT_EQ(hadamard_debug(h), "Hadamard { block: 16, widths: [32, 64, 128], dense: true }");

  // Version 2 ties the output to the rotated embedding table: no output.weight.
  GgufBuilder tied = with(with(dense_file(), kV, GgufValue::u32(2)), kTied, GgufValue::boolean(true));
  // The tensor and its entry in weight_names have to go together. With the tensor left in, the
  // tied record is refused; with only the name left in, the list would no longer match the
  // matrices in the file.
  std::erase_if(tied.tensors, [](const auto& t) { return t.name == "output.weight"; });
  tied = with(tied, kNames, texts({"blk.0.attn_q.weight", "blk.0.ffn_down.weight", "blk.0.ssm_out.weight"}));
  EXPECT_TRUE(read_ok(tied).dense);
}

// Takes just the rotation keys from moe_file and puts wider tensors under the same names, so
// weight_names still fits. Block 128 divides both widths: 2048 is 16 blocks and 6144 is 48.
TEST(ReadHadamard, WidthsFromTheInformationCommandExample) {
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("qwen3moe"));
  for (const auto& kv : moe_file().metadata) {
    if (kv.first.starts_with("zodiv.")) b.metadata.push_back(kv);
  }
  b = with(b, kBlock, GgufValue::u32(128));
  b.filled_tensor("token_embd.weight", {2048, 4}, QuantType::F32)
      .filled_tensor("blk.0.ffn_gate_exps.weight", {2048, 2, 2}, QuantType::Q4_0)
      .filled_tensor("blk.0.ffn_up_exps.weight", {2048, 2, 2}, QuantType::Q4_0)
      .filled_tensor("blk.0.ffn_down_exps.weight", {6144, 2, 2}, QuantType::Q4_0);
  const Hadamard h = read_ok(b);
  ASSERT_EQ(h.signs.size(), 2u);
  EXPECT_EQ(h.signs[0].size(), 2048u);
  EXPECT_EQ(hadamard_debug(h), "Hadamard { block: 128, widths: [2048, 6144], dense: false }");
}

// sign_values is one flat list that sign_widths cuts up in order: values 0 to 63 for width 64, 64
// to 95 for width 32, and 96 to 99 for width 4.
TEST(ReadHadamard, ExplicitSigns) {
  GgufArray values;
  for (int i = 0; i < 64; ++i) values.push_back(GgufValue::f32(i % 3 == 0 ? -1.0f : 1.0f));
  // The second vector starts with its own count, so its element 1 is the first negative one, which
  // the check on signs[1][1] relies on.
  for (int i = 0; i < 32; ++i) values.push_back(GgufValue::f32(i % 2 == 0 ? 1.0f : -1.0f));
  for (int i = 0; i < 4; ++i) values.push_back(GgufValue::f32(-1.0f));
  GgufBuilder b = with(moe_file(), kMode, GgufValue::str("explicit"));
  b = with(b, "zodiv.hadamard.sign_widths",
           GgufValue::arr({GgufValue::u32(64), GgufValue::u32(32), GgufValue::u32(4)}));
  b = with(b, "zodiv.hadamard.sign_values", GgufValue::arr(values));
  const Hadamard h = read_ok(b);
  ASSERT_EQ(h.signs.size(), 3u);  // stored order, extra widths kept
  EXPECT_EQ(h.signs[0][0], -1.0f);
  EXPECT_EQ(h.signs[0][1], 1.0f);
  EXPECT_EQ(h.signs[1][1], -1.0f);
  // Explicit widths keep their stored order, unlike the sorted widths of identity mode.
  EXPECT_EQ(hadamard_debug(h), "Hadamard { block: 8, widths: [64, 32, 4], dense: false }");
  // A vector is found by its length, and a width without one gives null.
  ASSERT_NE(hadamard_signs(h, 32), nullptr);
  EXPECT_EQ(hadamard_signs(h, 32)->size(), 32u);
  EXPECT_EQ(hadamard_signs(h, 33), nullptr);
}

// The cases start from a file that reads well and spoil one aspect of it, then compare the whole
// message, so a case can't pass because some other check refused the file first.
TEST(ReadHadamard, Refusals) {
  struct Case {
    std::string name;
    GgufBuilder file;
    std::string message;
  };
  const std::string meta =
      "unsupported zodiv.hadamard metadata (version {}, tied_output {}, transform {}, axis {}, block_size {})";
  const std::string good_t = "\"normalized-sylvester-walsh-hadamard\"";
  const std::string good_a = "\"input-last-dimension\"";
  // fmt checks literal format strings at compile time; meta is a run-time string, so it needs
  // fmt::runtime. The version is given in its typed form, such as U32(2), and the texts with their
  // quotes.
  auto meta_msg = [&](std::string v, bool tied, std::string t, std::string a, int block) {
    return fmt::format(fmt::runtime(meta), v, tied, t, a, block);
  };
  // The metadata message reports values as the reader took them: an absent or negative block size
  // shows as 0, and an absent or non-text axis as an empty string. Block 48 is refused because it
  // is not a power of two, and block 1 is refused here although the transform itself accepts it.
  // Quotes inside a text are escaped. Further down, a repeated expert name is counted again,
  // giving 4 names against 3 tensors, and block 64 fails because it divides width 64 but not 32.
  std::vector<Case> cases = {
      {"version 2 untied", with(moe_file(), kV, GgufValue::u32(2)), meta_msg("U32(2)", false, good_t, good_a, 8)},
      {"version 1 tied", with(moe_file(), kTied, GgufValue::boolean(true)), meta_msg("U32(1)", true, good_t, good_a, 8)},
      {"version 3", with(moe_file(), kV, GgufValue::u32(3)), meta_msg("U32(3)", false, good_t, good_a, 8)},
      {"version false", with(moe_file(), kV, GgufValue::boolean(false)),
       meta_msg("Bool(false)", false, good_t, good_a, 8)},
      {"block 1", with(moe_file(), kBlock, GgufValue::u32(1)), meta_msg("U32(1)", false, good_t, good_a, 1)},
      {"block 48", with(moe_file(), kBlock, GgufValue::u32(48)), meta_msg("U32(1)", false, good_t, good_a, 48)},
      {"block absent", with(moe_file(), kBlock, std::nullopt), meta_msg("U32(1)", false, good_t, good_a, 0)},
      {"block negative", with(moe_file(), kBlock, GgufValue::i32(-8)), meta_msg("U32(1)", false, good_t, good_a, 0)},
      {"transform other", with(moe_file(), "zodiv.hadamard.transform", GgufValue::str("fwht \"x\"")),
       meta_msg("U32(1)", false, "\"fwht \\\"x\\\"\"", good_a, 8)},
      {"axis absent", with(moe_file(), "zodiv.hadamard.axis", std::nullopt),
       meta_msg("U32(1)", false, good_t, "\"\"", 8)},
      {"axis not text", with(moe_file(), "zodiv.hadamard.axis", GgufValue::u32(0)),
       meta_msg("U32(1)", false, good_t, "\"\"", 8)},
      {"tied without inverse names",
       with(with(moe_file(), kV, GgufValue::u32(2)), kTied, GgufValue::boolean(true)),
       "zodiv.hadamard.tied_output needs a rotated token_embd.weight"},
      {"inverse names with experts", with(moe_file(), kInverse, texts({"token_embd.weight"})),
       "unsupported zodiv.hadamard.inverse_weight_names [\"token_embd.weight\"] (only token_embd.weight of a dense "
       "model)"},
      {"inverse names other", with(dense_file(), kInverse, texts({"token_embd.weight", "output.weight"})),
       "unsupported zodiv.hadamard.inverse_weight_names [\"token_embd.weight\", \"output.weight\"] (only "
       "token_embd.weight of a dense model)"},
      {"missing expert", with(moe_file(), kNames, texts(std::vector<std::string>(kExperts.begin(), kExperts.end() - 1))),
       "zodiv.hadamard.weight_names lists 2 tensors, the file has 3 routed expert tensors: only files with all of "
       "them rotated are supported"},
      {"expert twice",
       with(moe_file(), kNames, texts({kExperts[0], kExperts[1], kExperts[2], kExperts[2]})),
       "zodiv.hadamard.weight_names lists 4 tensors, the file has 3 routed expert tensors: only files with all of "
       "them rotated are supported"},
      {"names absent", with(moe_file(), kNames, std::nullopt),
       "zodiv.hadamard.weight_names lists 0 tensors, the file has 3 routed expert tensors: only files with all of "
       "them rotated are supported"},
      {"dense missing a matrix", with(dense_file(), kNames, texts({"output.weight"})),
       "zodiv.hadamard.weight_names lists 1 tensors, the file has 4 rotatable matrices: only files with all of them "
       "rotated are supported"},
      {"tied with output", with(with(dense_file(), kV, GgufValue::u32(2)), kTied, GgufValue::boolean(true)),
       "zodiv.hadamard.tied_output with an output.weight"},
      {"block does not divide", with(moe_file(), kBlock, GgufValue::u32(64)),
       "zodiv.hadamard.block_size 64 does not divide the input widths [32, 64]"},
      {"sign mode absent", with(moe_file(), kMode, std::nullopt), "unsupported zodiv.hadamard.sign_mode \"\""},
      {"sign mode other", with(moe_file(), kMode, GgufValue::str("random")),
       "unsupported zodiv.hadamard.sign_mode \"random\""},
  };
  // The widths and values are passed in separately so that a case can make them disagree.
  auto explicit_file = [](GgufValue widths, GgufValue values) {
    GgufBuilder b = with(moe_file(), kMode, GgufValue::str("explicit"));
    b = with(b, "zodiv.hadamard.sign_widths", std::move(widths));
    return with(b, "zodiv.hadamard.sign_values", std::move(values));
  };
  auto ones = [](std::size_t n, float x = 1.0f) { return GgufValue::arr(GgufArray(n, GgufValue::f32(x))); };
  // 96 values fit widths 64 and 32 exactly, so the only thing wrong in these two cases is a single
  // value that is neither 1 nor -1.
  GgufArray half = GgufArray(96, GgufValue::f32(1.0f));
  half[5] = GgufValue::f32(0.5f);
  GgufArray nan = GgufArray(96, GgufValue::f32(1.0f));
  // NaN compares unequal to everything, so a check has to accept 1 and -1 explicitly in order to
  // catch it.
  nan[0] = GgufValue::f32(std::nanf(""));
  const std::string inconsistent = "zodiv.hadamard sign_widths / sign_values are inconsistent";
  cases.push_back({"sign 0.5", explicit_file(GgufValue::arr({GgufValue::u32(64), GgufValue::u32(32)}),
                                            GgufValue::arr(half)),
                   inconsistent});
  cases.push_back({"sign NaN", explicit_file(GgufValue::arr({GgufValue::u32(64), GgufValue::u32(32)}),
                                            GgufValue::arr(nan)),
                   inconsistent});
  // 64 + 33 asks for 97 values where 96 are stored.
  cases.push_back({"widths exceed values", explicit_file(GgufValue::arr({GgufValue::u32(64), GgufValue::u32(33)}),
                                                         ones(96)),
                   inconsistent});
  // 64 + 31 uses 95 of the 96 values; a remainder is refused as well.
  cases.push_back({"values left over", explicit_file(GgufValue::arr({GgufValue::u32(64), GgufValue::u32(31)}),
                                                     ones(96)),
                   inconsistent});
  // In 64-bit arithmetic the largest value plus 97 wraps round to 96, exactly the number of
  // values. Comparing the plain sum of the widths with the count would accept this file.
  cases.push_back({"huge width", explicit_file(GgufValue::arr({GgufValue::u64(~0ull), GgufValue::u64(97)}),
                                               ones(96)),
                   inconsistent});
  // 64 + 16 + 16 makes 96, so the lists agree with each other, but the down tensor needs width 32
  // and has no vector.
  cases.push_back({"no vector for a width", explicit_file(GgufValue::arr({GgufValue::u32(64), GgufValue::u32(16),
                                                                          GgufValue::u32(16)}),
                                                          ones(96, -1.0f)),
                   "zodiv.hadamard has no sign vector for one of the widths [32, 64]"});
  // A rotated tensor must have a row length and lie inside its file.
  GgufBuilder no_dims = moe_file();
  // The data is cleared together with the dimensions, so that the missing row length is what gets
  // reported.
  for (auto& t : no_dims.tensors) {
    if (t.name == "blk.0.ffn_up_exps.weight") {
      t.dims.clear();
      t.data.clear();
    }
  }
  cases.push_back({"rotated tensor without dimensions", no_dims, "tensor blk.0.ffn_up_exps.weight has no dimensions"});
  GgufBuilder odd_type = moe_file();
  for (auto& t : odd_type.tensors) {
    if (t.name == "blk.0.ffn_up_exps.weight") t.ggml_type = 4;  // a retired type id
  }
  // Checked apart from the table because only the start of the message, with the tensor name, is
  // fixed here.
  auto odd = read(odd_type);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().full().starts_with("tensor blk.0.ffn_up_exps.weight: ")) << odd.error().full();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto h = read(k.file);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().full(), k.message);
  }
}

// The added keys let read_model_config succeed on the expert file. The second file differs only in
// its sign mode, so its error must come from the rotation record, and it has to arrive without any
// added text.
TEST(ReadHadamard, TheConfigurationPassesTheRecordAndItsErrorsOn) {
  GgufBuilder b = moe_file();
  b.kv("qwen3moe.block_count", GgufValue::u32(1))
      .kv("qwen3moe.embedding_length", GgufValue::u32(64))
      .kv("qwen3moe.attention.head_count", GgufValue::u32(4))
      .kv("qwen3moe.attention.head_count_kv", GgufValue::u32(4))
      .kv("qwen3moe.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f));
  fixture::TempDir dir;
  auto file = open_model_gguf(b.write_to(dir, "good.gguf"));
  ASSERT_TRUE(file) << file.error().full();
  auto c = read_model_config(*file);
  ASSERT_TRUE(c) << c.error().full();
  ASSERT_TRUE(c->hadamard);
  EXPECT_EQ(c->hadamard->block, 8u);

  auto bad = open_model_gguf(with(b, kMode, GgufValue::str("x")).write_to(dir, "bad.gguf"));
  ASSERT_TRUE(bad) << bad.error().full();
  auto e = read_model_config(*bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().full(), "unsupported zodiv.hadamard.sign_mode \"x\"");
}

// The normalised Sylvester matrix applied in double precision.
std::vector<double> reference_blocks(const std::vector<float>& x, std::size_t block) {
  // The output starts as a copy, so values after the last whole block stay unchanged, as the
  // transform requires.
  std::vector<double> out(x.begin(), x.end());
  // Dividing by the square root of the block length makes the matrix orthogonal; as it is also
  // symmetric, applying it twice gives the input back.
  const double scale = 1.0 / std::sqrt(static_cast<double>(block));
  for (std::size_t base = 0; base + block <= x.size(); base += block) {
    for (std::size_t i = 0; i < block; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < block; ++j) {
        // The matrix entry is negative when i and j share an odd number of set bits. For i = 3, j
        // = 1 they share one bit, giving -1; for i = 3, j = 3 they share two, giving +1.
        const double sign = std::popcount(i & j) % 2 ? -1.0 : 1.0;
        sum += sign * x[base + j];
      }
      out[base + i] = sum * scale;
    }
  }
  return out;
}

std::vector<float> random_vector(std::size_t n, std::uint32_t seed) {
  return fixture::random_floats(n, seed, -2.0f, 2.0f);
}

TEST(HadamardTransform, WorkedBlocks) {
  // Two blocks of 4 with scale 1/2. The first has its 1 at index 0 and picks out the all-positive
  // column; the second has it at index 1 and picks out the alternating one. The blocks don't mix.
  std::vector<float> x = {1, 0, 0, 0, 0, 1, 0, 0};
  hadamard_blocks(x, 4);
  EXPECT_EQ(x, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f, -0.5f}));

  // The last n mod B values stay as they are.
  std::vector<float> y = {1, 0, 0, 0, 0, 1, 0, 0, 7, -3};
  hadamard_blocks(y, 4);
  EXPECT_EQ(y[8], 7.0f);
  EXPECT_EQ(y[9], -3.0f);
  EXPECT_EQ(y[5], -0.5f);

  // B = 1 multiplies by one.
  std::vector<float> z = {3, -4};
  hadamard_blocks(z, 1);
  EXPECT_EQ(z, (std::vector<float>{3, -4}));
}

TEST(HadamardTransform, MatchesTheSylvesterMatrixAndIsItsOwnInverse) {
  for (std::size_t block : {2u, 8u, 64u, 256u}) {
    SCOPED_TRACE(block);
    // The length is never a multiple of the block, so an unchanged tail is compared too: block 8
    // gives 29 values, three blocks and 5 left over.
    const std::vector<float> x = random_vector(3 * block + 5, static_cast<std::uint32_t>(block));
    std::vector<float> y = x;
    hadamard_blocks(y, block);
    const std::vector<double> ref = reference_blocks(x, block);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], ref[i], 1e-5) << i;
    // The second call must undo the first, within float rounding.
    hadamard_blocks(y, block);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-5) << i;
  }
}

// The butterfly passes exactly as described, one pass at a time over the block.
void plain_blocks(std::vector<float>& x, std::size_t block) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(block));
  for (std::size_t base = 0; base + block <= x.size(); base += block) {
    for (std::size_t h = 1; h < block; h *= 2) {
      for (std::size_t g = 0; g < block; g += 2 * h) {
        for (std::size_t k = g; k < g + h; ++k) {
          // Both inputs are read before either is overwritten, since the pass works in place.
          const float a = x[base + k], b = x[base + k + h];
          x[base + k] = a + b;
          x[base + k + h] = a - b;
        }
      }
    }
    // Scaling once after all passes is part of the definition: float rounding depends on the order
    // of operations, and scaling within the passes could change the last bits.
    for (std::size_t k = 0; k < block; ++k) x[base + k] *= scale;
  }
}

// A faster hadamard_blocks may regroup its loops but must do the same float operations in the same
// order for a value.
TEST(HadamardTransform, EqualsThePlainButterflyBitForBit) {
  for (std::size_t block : {1u, 2u, 4u, 8u, 16u, 32u, 128u, 1024u}) {
    SCOPED_TRACE(block);
    const std::vector<float> x = random_vector(4 * block + 3, static_cast<std::uint32_t>(block) + 11);
    std::vector<float> want = x;
    plain_blocks(want, block);
    std::vector<float> got = x;
    hadamard_blocks(got, block);
    // memcmp compares bit patterns, so it also tells 0.0 from -0.0, which == treats as equal. The
    // factor 4 is the size of a float in bytes.
    ASSERT_EQ(std::memcmp(got.data(), want.data(), 4 * got.size()), 0);
  }
  // Block lengths that are not powers of two leave the vector alone.
  std::vector<float> x = {1, 2, 3, 4, 5, 6};
  hadamard_blocks(x, 6);
  hadamard_blocks(x, 0);
  EXPECT_EQ(x, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// Builds a record directly, without the reader's checks; the length of a sign vector is the width
// it serves.
Hadamard record(std::vector<std::vector<float>> signs, std::uint64_t block, bool grouped = false) {
  Hadamard h;
  h.signs = std::move(signs);
  h.block = block;
  h.grouped = grouped;
  return h;
}

TEST(HadamardTransform, RotateUsesTheSignVectorOfTheWidth) {
  std::vector<float> signs(16, 1.0f);
  for (std::size_t i = 0; i < 16; i += 3) signs[i] = -1.0f;
  // Two widths are present, so the rotation has to pick the vector of length 16 and not the first
  // one.
  const Hadamard h = record({std::vector<float>(8, 1.0f), signs}, 4);
  const std::vector<float> x = random_vector(16, 7);
  auto r = hadamard_rotate(h, x);
  ASSERT_TRUE(r) << r.error().full();
  std::vector<float> signed_x(16);
  // The signs are applied before the transform. Doing it the other way round gives a different
  // result.
  for (std::size_t i = 0; i < 16; ++i) signed_x[i] = x[i] * signs[i];
  const std::vector<double> ref = reference_blocks(signed_x, 4);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR((*r)[i], ref[i], 1e-6);

  // Turning back: the blockwise transform, then the signs.
  std::vector<float> back = *r;
  hadamard_blocks(back, 4);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(back[i] * signs[i], x[i], 1e-5);

  // 12 is a multiple of the block length, so the missing sign vector is the only reason for the
  // error.
  auto missing = hadamard_rotate(h, std::vector<float>(12));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "no zodiv.hadamard signs for width 12");
}

TEST(HadamardTransform, GroupPermutation) {
  const Hadamard grouped = record({std::vector<float>(8, 1.0f)}, 2, true);
  // 8 values, 2 groups and 4 heads give heads of 2 values and d = 2. Output heads 0 to 3 take
  // source heads 0, 2, 1 and 3, which as value indices is 0 1, 4 5, 2 3, 6 7.
  EXPECT_EQ(hadamard_group_perm(grouped, 8, 2, 4), (std::vector<std::uint32_t>{0, 1, 4, 5, 2, 3, 6, 7}));
  // An empty result means that there is no permutation to apply; it covers trivial groupings, a
  // group count of zero, a length that the heads don't divide, and a record without grouping.
  EXPECT_FALSE(hadamard_group_perm(grouped, 8, 4, 4));  // H = G
  EXPECT_FALSE(hadamard_group_perm(grouped, 8, 4, 6));  // H / G = 1
  EXPECT_FALSE(hadamard_group_perm(grouped, 8, 0, 4));
  EXPECT_FALSE(hadamard_group_perm(grouped, 9, 2, 4));
  EXPECT_FALSE(hadamard_group_perm(record({}, 2, false), 8, 2, 4));
  // Output head h takes source head (h div d) + G (h mod d): G 2, H 6, d 3.
  EXPECT_EQ(hadamard_group_perm(grouped, 6, 2, 6), (std::vector<std::uint32_t>{0, 2, 4, 1, 3, 5}));
}

TEST(HadamardTransform, RotateInPlacePermutesThenRotates) {
  std::vector<float> signs(8, 1.0f);
  signs[1] = signs[6] = -1.0f;
  const Hadamard h = record({signs}, 4, true);
  const std::vector<float> x = random_vector(8, 3);
  std::vector<float> y = x;
  ASSERT_TRUE(hadamard_rotate_in_place(h, y, 2, 4));
  const std::vector<std::uint32_t> perm = {0, 1, 4, 5, 2, 3, 6, 7};
  std::vector<float> expected(8);
  // perm[i] is the source of output i, and the sign belongs to the position after the permutation,
  // not to the source position.
  for (std::size_t i = 0; i < 8; ++i) expected[i] = x[perm[i]] * signs[i];
  hadamard_blocks(expected, 4);
  // Exact equality is possible because the expected vector goes through the same hadamard_blocks.
  EXPECT_EQ(y, expected);

  // The in-place permutation agrees with hadamard_group_perm: G 2, H 6, two
  // values per head.
  const Hadamard h12 = record({std::vector<float>(12, 1.0f)}, 4, true);
  const std::vector<float> x12 = random_vector(12, 9);
  std::vector<float> y12 = x12;
  ASSERT_TRUE(hadamard_rotate_in_place(h12, y12, 2, 6));
  const auto perm12 = *hadamard_group_perm(h12, 12, 2, 6);
  std::vector<float> want12(12);
  for (std::size_t i = 0; i < 12; ++i) want12[i] = x12[perm12[i]];
  hadamard_blocks(want12, 4);
  EXPECT_EQ(y12, want12);

  // Without grouping it is hadamard_rotate.
  const Hadamard plain = record({signs}, 4, false);
  std::vector<float> z = x;
  ASSERT_TRUE(hadamard_rotate_in_place(plain, z, 2, 4));
  EXPECT_EQ(z, *hadamard_rotate(plain, x));

  std::vector<float> bad = x;
  // 3 heads divide neither into 2 groups nor evenly into 8 values. Here that is an error, whereas
  // hadamard_group_perm just returns an empty result, and the vector must be left as it was.
  auto e = hadamard_rotate_in_place(h, bad, 2, 3);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().full(), "cannot group 8 values into 3 heads of 2 groups");
  EXPECT_EQ(bad, x);
  std::vector<float> narrow(4);
  auto m = hadamard_rotate_in_place(plain, narrow, 1, 1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().full(), "no zodiv.hadamard signs for width 4");
}

// Follows the buffer through success and three failures; live counts the buffers that are
// allocated and not yet released.
TEST(UploadHadamardSigns, CopiesTheSignVectorIntoADeviceBuffer) {
  std::vector<float> signs = {1, -1, -1, 1, 1, 1, -1, 1};
  const Hadamard h = record({std::vector<float>(4, 1.0f), signs}, 4);
  fixture::HostBackend backend;
  {
    auto buf = upload_hadamard_signs(backend, h, 8);
    ASSERT_TRUE(buf) << buf.error().full();
    // The length is in bytes: 8 floats of 4 bytes.
    EXPECT_EQ(buf->len, 32u);
    const auto& bytes = fixture::HostBackend::bytes(*buf);
    std::vector<float> got(8);
    std::memcpy(got.data(), bytes.data(), 32);
    EXPECT_EQ(got, signs);
    EXPECT_EQ(*backend.live, 1);
  }
  // Leaving the block destroyed buf, which owns the device memory, so the count falls back to 0.
  EXPECT_EQ(*backend.live, 0);

  // An unknown width releases the buffer already allocated.
  auto missing = upload_hadamard_signs(backend, h, 6);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "no zodiv.hadamard signs for width 6");
  // The second allocation was made by the failed call, so the buffer is allocated before the signs
  // are looked up and has to be released on the way out.
  EXPECT_EQ(backend.allocs, 2);
  EXPECT_EQ(*backend.live, 0);

  // Back-end errors come back as they are, the buffer released.
  backend.fail_upload = "device gone";
  auto up = upload_hadamard_signs(backend, h, 4);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().full(), "device gone");
  EXPECT_EQ(*backend.live, 0);
  // fail_upload is still set, yet the allocation error is the one reported, since the allocation
  // comes first.
  backend.fail_alloc = "out of memory";
  auto al = upload_hadamard_signs(backend, h, 4);
  ASSERT_FALSE(al);
  EXPECT_EQ(al.error().full(), "out of memory");
}

TEST(HostBackend, UploadChecksTheRange) {
  fixture::HostBackend backend;
  auto buf = backend.alloc(8);
  ASSERT_TRUE(buf);
  const std::uint8_t data[8] = {};
  EXPECT_TRUE(backend.upload(data, 8, *buf, 0));
  // 4 bytes at offset 5 would end at 9, past the 8 bytes of the buffer.
  auto e = backend.upload(data, 4, *buf, 5);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().full(), "htod: 4 bytes at 5 into 8");
  // 1 plus the largest 64-bit value wraps to 0, so a check that compares the plain sum with the
  // size would accept this range.
  EXPECT_FALSE(buffer_range_ok(1, ~0ull, 8));
  // A range that ends exactly at the end of the buffer is valid.
  EXPECT_TRUE(buffer_range_ok(0, 8, 8));
}

}  // namespace
}  // namespace torvex
