/*
 * Checks that repacking PTQ1_0 blocks into PTQ1R changes their layout but not their decoded
 * values. The first two tests feed raw blocks to the converter; the rest build a small GGUF model
 * through RepackModel and convert it by tensor name. Results are read back through weights_tensor,
 * so a converted tensor shows up as a changed view under its old name. The last test drives the
 * same conversion through environment variables.
 */
#include "weights/repack.hpp"

#include <gtest/gtest.h>

#include <random>

#include "gguf/model_file.hpp"
#include "quant/blocks.hpp"
#include "quant/dequant.hpp"
#include "support/gguf_fixture.hpp"
#include "weights/products.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::ScopedEnv;
using fixture::TempDir;

constexpr std::uint32_t kPtq1GgufType = 143;

// Random PTQ1_0 blocks with a finite scale.
std::vector<std::uint8_t> random_ptq1_blocks(std::size_t blocks, std::uint32_t seed) {
  // The fixed seed makes a failure repeatable. Each block holds 128 elements, so callers size
  // their tensors as blocks * 128.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(blocks * kPtq1BlockBytes);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* p = out.data() + b * kPtq1BlockBytes;
    // Five base-3 digits have 3^5 = 243 combinations, so the remainder keeps each byte within
    // 0..242.
    for (int i = 0; i < 26; ++i) p[i] = static_cast<std::uint8_t>(rng() % 243);
    p[26] = static_cast<std::uint8_t>(rng());
    // This is the high byte of a little-endian half. 0x30..0x37 keeps the sign clear and the value
    // from 0.125 to just under 0.5, so no NaN can break the exact float comparisons below.
    p[27] = static_cast<std::uint8_t>(0x30 + rng() % 8);  // a half float of moderate size
  }
  return out;
}

std::vector<float> decoded(QuantType type, std::span<const std::uint8_t> bytes, std::size_t n) {
  std::vector<float> out(n);
  dequantize_row(type, bytes.data(), bytes.size(), out.data(), n);
  return out;
}

TEST(Ptq1Repack, BlockOfAllTwos) {
  // A byte whose five base-3 digits are all 2.
  int all_two = -1;
  // The byte is searched for through ternary_digit, so the test doesn't repeat the digit encoding.
  // The counter is an int because a uint8_t would wrap before reaching 256.
  for (int v = 0; v < 256 && all_two < 0; ++v) {
    bool ok = true;
    for (unsigned n = 0; n < 5; ++n) ok = ok && ternary_digit(static_cast<std::uint8_t>(v), n) == 2;
    if (ok) all_two = v;
  }
  ASSERT_GE(all_two, 0);
  std::vector<std::uint8_t> in(kPtq1BlockBytes, static_cast<std::uint8_t>(all_two));
  in[26] = 0x12;
  in[27] = 0x3C;
  std::vector<std::uint8_t> out(kPtq1rBlockBytes);
  repack_ptq1_blocks(in, out);
  // Four elements share an output byte at two bits each, so four 2s give 0b10101010 = 0xAA, and
  // 128 elements fill 32 bytes. The two scale bytes then follow unchanged.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], 0xAA) << i;
  EXPECT_EQ(out[32], 0x12);
  EXPECT_EQ(out[33], 0x3C);
}

TEST(Ptq1Repack, ElementValuesUnchangedOverSeveralTasks) {
  // More than two tasks' worth of blocks, and the extra 77 put the end of the input past the
  // second task boundary, where a wrong offset would show.
  const std::size_t blocks = 2 * kPtq1RepackTaskBlocks + 77;
  const auto in = random_ptq1_blocks(blocks, 3);
  std::vector<std::uint8_t> out(blocks * kPtq1rBlockBytes);
  repack_ptq1_blocks(in, out);
  EXPECT_EQ(decoded(QuantType::PTQ1R, out, blocks * 128), decoded(QuantType::PTQ1_0, in, blocks * 128));
}

// Member order matters: the environment overrides are built first, so they are in force when the
// constructor body loads the model, and file outlives weights on destruction.
struct RepackModel {
  ScopedEnv preload{"TORVEX_PRELOAD", "0"};
  ScopedEnv ple{"TORVEX_PLE", nullptr};
  TempDir dir;
  GgufFile file;
  ModelWeights weights;
  std::vector<std::uint8_t> up = random_ptq1_blocks(4, 1);
  // A member rather than a local because the override below keeps a raw pointer into it.
  std::vector<std::uint8_t> odd = random_ptq1_blocks(2, 2);

  explicit RepackModel(bool with_ptq1 = true) {
    GgufBuilder b;
    b.filled_tensor("blk.0.attn_norm.weight", {128}, QuantType::F32);
    if (with_ptq1) {
      // 256 x 2 elements make 512 / 128 = 4 blocks, matching the size of up.
      b.tensor("blk.0.ffn_up.weight", {256, 2}, kPtq1GgufType, up);
      b.tensor("token_embd.weight", {128, 2}, kPtq1GgufType, random_ptq1_blocks(2, 3));
      const float quarter[] = {0.25f};
      b.f32_tensor("blk.0.ffn_up.scale", {1}, quarter);
    }
    file = open_model_gguf(b.write_to(dir, "m.gguf")).value();
    ModelConfig c;
    c.n_layer = 1;
    weights = build_model_weights(file, nullptr, c).value();
    if (with_ptq1) {
      // A split view over the second row, and a view that is not whole blocks.
      TensorView row = weights_tensor(weights, "blk.0.ffn_up.weight").value();
      // A row of 256 elements takes two blocks, so the second row starts two blocks in. It keeps
      // the parent's scale so that its values can be compared with the parent's.
      weights.overrides["blk.0.ffn_up_part.weight"] =
          TensorView{row.data + 2 * kPtq1BlockBytes, 2 * kPtq1BlockBytes, 256, 1, row.scale, QuantType::PTQ1_0};
      weights.overrides["blk.0.odd.weight"] = TensorView{odd.data(), 30, 128, 1, 1.0f, QuantType::PTQ1_0};
    }
  }
};

TEST(Ptq1Repack, TensorsOfAModel) {
  RepackModel m;
  // Decoded before the conversion, since afterwards the same name yields the PTQ1R view.
  const auto before = dequantize_tensor(weights_tensor(m.weights, "blk.0.ffn_up.weight").value());
  // Four blocks from ffn_up plus two from its split view, which is converted on its own although
  // it covers bytes of the same tensor. The embedding and the 30-byte view add nothing.
  EXPECT_EQ(repack_ptq1_tensors(m.weights), (4 + 2) * kPtq1rBlockBytes);
  auto up = weights_tensor(m.weights, "blk.0.ffn_up.weight").value();
  EXPECT_EQ(up.quant, QuantType::PTQ1R);
  EXPECT_EQ(up.scale, 0.25f);
  EXPECT_EQ(up.ne0, 256u);
  EXPECT_EQ(up.ne1, 2u);
  EXPECT_EQ(up.len, 4 * kPtq1rBlockBytes);
  EXPECT_EQ(dequantize_tensor(up), before);
  auto part = weights_tensor(m.weights, "blk.0.ffn_up_part.weight").value();
  EXPECT_EQ(part.quant, QuantType::PTQ1R);
  EXPECT_EQ(dequantize_tensor(part), std::vector<float>(before.begin() + 256, before.end()));
  EXPECT_EQ(weights_tensor(m.weights, "token_embd.weight")->quant, QuantType::PTQ1_0);
  EXPECT_EQ(weights_tensor(m.weights, "blk.0.odd.weight")->quant, QuantType::PTQ1_0);
  EXPECT_EQ(weights_tensor(m.weights, "blk.0.attn_norm.weight")->quant, QuantType::F32);
  // One owned buffer for each converted name.
  EXPECT_EQ(m.weights.owned.size(), 2u);
  // Converted names are not converted again.
  EXPECT_EQ(repack_ptq1_tensors(m.weights), 0u);
  EXPECT_EQ(m.weights.owned.size(), 2u);
}

TEST(Ptq1Repack, MergedTensorsAndModelsWithoutPtq1AreLeftAlone) {
  RepackModel plain(false);
  EXPECT_EQ(repack_ptq1_tensors(plain.weights), 0u);
  EXPECT_TRUE(plain.weights.overrides.empty());
  EXPECT_TRUE(plain.weights.owned.empty());

  RepackModel m;
  m.weights.merged_names.insert("blk.0.ffn_up.weight");
  // Only the merged name itself is skipped; the split view over its second row still converts,
  // giving two blocks.
  EXPECT_EQ(repack_ptq1_tensors(m.weights), 2 * kPtq1rBlockBytes);
  EXPECT_EQ(weights_tensor(m.weights, "blk.0.ffn_up.weight")->quant, QuantType::PTQ1_0);
}

TEST(Ptq1Repack, LoaderSwitches) {
  // Any set TORVEX_SCALAR, even an empty one, turns the conversion off, while TORVEX_PTQ1_REPACK
  // does so only with "0" among these values. The cases share one process, so they pass only if
  // the switches are read anew on each call.
  struct Case {
    const char* scalar;
    const char* repack;
    bool converts;
  } cases[] = {
      {nullptr, nullptr, true}, {"", nullptr, false},     {"1", nullptr, false},
      {nullptr, "0", false},    {nullptr, "1", true},     {nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.scalar ? c.scalar : "unset", c.repack ? c.repack : "unset"));
    ScopedEnv scalar("TORVEX_SCALAR", c.scalar);
    ScopedEnv repack("TORVEX_PTQ1_REPACK", c.repack);
    RepackModel m;
    // Capture starts after the model is built, so loading messages stay out of notes.
    testing::internal::CaptureStderr();
    const std::uint64_t bytes = repack_ptq1_for_cpu(m.weights);
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytes != 0, c.converts);
    // Six small blocks are far below a megabyte, hence "0 MB". The text after "in " is left
    // unchecked.
    EXPECT_EQ(notes.find("ptq1_0: repacked 0 MB for the CPU kernels in ") != std::string::npos, c.converts) << notes;
  }
}

}  // namespace
}  // namespace torvex
