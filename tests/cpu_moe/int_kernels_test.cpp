/*
 * Checks the integer dot kernels in their four forms: scalar and SIMD, for one activation row or
 * four at once. The scalar one-row form is compared with a double-precision dot of dequantised
 * values, and the other three must then match it bit for bit, so its accuracy carries over to
 * them. Parameterised tests run this for every entry of a table of kernel sets, along with extreme
 * values, short rows and missing activation blocks. Separate tests fix which activation values a
 * weight block meets, when the block sums matter, and that the four columns do not affect each
 * other.
 */
#include "cpu_moe/int_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

using kernel_test::random_act;
using kernel_test::random_row;

// One type with its four kernels, which must agree in their result bits. A kernel placed in the
// wrong slot would weaken the tests without failing them.
struct IntSet {
  QuantType type;
  RowKernel scalar, simd;
  FourColumnKernel four_scalar, four_simd;
};

// The order matters: the bias test takes entries 1 and 3 by index as the types with a minimum,
// Q4_1 and Q5_1.
const IntSet kSets[] = {
    {QuantType::Q4_0, dot_q4_0_int, dot_q4_0_int_simd, dot4_q4_0_int, dot4_q4_0_int_simd},
    {QuantType::Q4_1, dot_q4_1_int, dot_q4_1_int_simd, dot4_q4_1_int, dot4_q4_1_int_simd},
    {QuantType::Q5_0, dot_q5_0_int, dot_q5_0_int_simd, dot4_q5_0_int, dot4_q5_0_int_simd},
    {QuantType::Q5_1, dot_q5_1_int, dot_q5_1_int_simd, dot4_q5_1_int, dot4_q5_1_int_simd},
    {QuantType::Q8_0, dot_q8_0_int, dot_q8_0_int_simd, dot4_q8_0_int, dot4_q8_0_int_simd},
    {QuantType::Q8_1, dot_q8_1_int, dot_q8_1_int_simd, dot4_q8_1_int, dot4_q8_1_int_simd},
    {QuantType::Q8K, dot_q8_k_int, dot_q8_k_int_simd, dot4_q8_k_int, dot4_q8_k_int_simd},
};

// Bits are compared because some inputs below can give NaN, which is unequal to itself as a float.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Dequantise the weights and the activations, then a double-precision dot.
struct Reference {
  // `value` is the signed sum and `magnitude` the sum of absolute terms. The second sets the
  // tolerance, because positive and negative terms may cancel to a small value while rounding
  // errors grow with their size.
  double value = 0, magnitude = 0;
};
Reference reference(QuantType t, const std::vector<std::uint8_t>& row, std::size_t values,
                    const std::vector<BlockQ8K>& act) {
  std::vector<float> w(values);
  dequantize_row(t, row.data(), row.size(), w.data(), w.size());
  Reference r;
  for (std::size_t e = 0; e < values; ++e) {
    // Activation blocks hold 256 values, so element 300 is value 44 of block 1.
    const BlockQ8K& a = act[e / 256];
    const double x = static_cast<double>(a.d) * a.qs[e % 256];
    r.value += static_cast<double>(w[e]) * x;
    r.magnitude += std::fabs(static_cast<double>(w[e]) * x);
  }
  return r;
}

class IntKernels : public ::testing::TestWithParam<IntSet> {};

TEST_P(IntKernels, AgreeWithDequantisedFloatDot) {
  const IntSet& k = GetParam();
  std::mt19937 rng(11 + static_cast<unsigned>(k.type));
  for (std::size_t values : {256u, 512u, 2048u, 4096u}) {
    if (values % block_size(k.type) != 0) continue;
    const std::size_t blocks = values / block_size(k.type);
    const auto row = random_row(k.type, blocks, rng);
    const auto act = random_act(values, rng);
    const Reference ref = reference(k.type, row, values, act);
    const float got = k.scalar(row.data(), row.size(), act.data(), act.size());
    // The allowance is relative to the magnitude: at 1000 it is about 0.01, however small the dot
    // itself. The tiny constant keeps it above zero when the terms vanish.
    EXPECT_NEAR(got, ref.value, 1e-5 * ref.magnitude + 1e-6) << quant_type_name(k.type) << " n=" << values;
  }
}

TEST_P(IntKernels, ScalarSimdAndFourColumnFormsGiveTheSameBits) {
  const IntSet& k = GetParam();
  std::mt19937 rng(23 + static_cast<unsigned>(k.type));
  const std::size_t bs = block_size(k.type);
  // Block counts that fill whole activation blocks, leave a partial group, or
  // hold fewer blocks than one group.
  for (std::size_t blocks : {1u, 3u, 8u, 9u, 17u, 64u, 130u}) {
    const std::size_t values = blocks * bs;
    const auto row = random_row(k.type, blocks, rng);
    std::vector<BlockQ8K> acts[4];
    // The four columns get different values, so a form that mixes up its columns gives different
    // bits.
    for (auto& a : acts) a = random_act(values, rng);
    ActRow rows[4];
    for (int c = 0; c < 4; ++c) rows[c] = {acts[c].data(), acts[c].size()};
    float four_scalar[4], four_simd[4];
    k.four_scalar(four_scalar, row.data(), row.size(), rows);
    k.four_simd(four_simd, row.data(), row.size(), rows);
    for (int c = 0; c < 4; ++c) {
      const float one = k.scalar(row.data(), row.size(), acts[c].data(), acts[c].size());
      const float one_simd = k.simd(row.data(), row.size(), acts[c].data(), acts[c].size());
      SCOPED_TRACE(std::string(quant_type_name(k.type)) + " blocks=" + std::to_string(blocks) + " column " +
                   std::to_string(c));
      EXPECT_EQ(bits(one_simd), bits(one));
      EXPECT_EQ(bits(four_scalar[c]), bits(one));
      EXPECT_EQ(bits(four_simd[c]), bits(one));
    }
  }
}

TEST_P(IntKernels, ExtremeValuesKeepTheFormsEqual) {
  // Activation bytes of -128 (NaN inputs) against the largest weight codes, and
  // scales that overflow or are NaN: the integer sums stay exact and the float
  // steps agree.
  const IntSet& k = GetParam();
  // Enough blocks for 512 values: sixteen of 32 values or two of 256, so both activation blocks
  // are used.
  const std::size_t blocks = 256 / block_size(k.type) * 2;
  std::vector<std::uint8_t> row(block_bytes(k.type) * blocks, 0x80);
  std::vector<float> x(2 * 256, std::numeric_limits<float>::quiet_NaN());
  x[0] = 1.0f;
  auto act = quantize_q8k(x);
  // The large factor on the second block pushes the float product out of range for some fills,
  // while the first block keeps the scale it was quantised with.
  act[1].d = 1e30f;
  // The fill also becomes the row's scale. As an f16, 0x7C7C and 0xFFFF are NaN, zero gives a zero
  // scale and 0x8080 a tiny negative one.
  for (std::uint8_t fill : {0x00, 0x80, 0xFF, 0x7C}) {
    std::fill(row.begin(), row.end(), fill);
    ActRow rows[4] = {{act.data(), 2}, {act.data(), 2}, {act.data(), 2}, {act.data(), 2}};
    const float one = k.scalar(row.data(), row.size(), act.data(), act.size());
    float four[4], four_simd[4];
    k.four_scalar(four, row.data(), row.size(), rows);
    k.four_simd(four_simd, row.data(), row.size(), rows);
    EXPECT_EQ(bits(k.simd(row.data(), row.size(), act.data(), act.size())), bits(one)) << int(fill);
    // The four columns share one input, so a single column per form stands for the rest: column 2
    // for scalar and column 3 for SIMD.
    EXPECT_EQ(bits(four[2]), bits(one)) << int(fill);
    EXPECT_EQ(bits(four_simd[3]), bits(one)) << int(fill);
  }
}

TEST_P(IntKernels, ShortRowsReadNothingAndTrailingBytesAreIgnored) {
  const IntSet& k = GetParam();
  std::mt19937 rng(5);
  const std::size_t bb = block_bytes(k.type);
  auto row = random_row(k.type, 2, rng);
  // Under one block: zero, and no activation block is read (none passed).
  EXPECT_EQ(bits(k.scalar(row.data(), bb - 1, nullptr, 0)), bits(0.0f));
  EXPECT_EQ(bits(k.simd(row.data(), bb - 1, nullptr, 0)), bits(0.0f));
  // Starting at 1 shows that the four-column forms write their zeros even when there are no blocks
  // to sum.
  float out[4] = {1, 1, 1, 1};
  const ActRow none[4] = {};
  k.four_simd(out, row.data(), bb - 1, none);
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f));
  k.four_scalar(out, row.data(), 0, none);
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f));
  // One block plus spare bytes reads one block.
  const auto act = random_act(256, rng);
  const float one = k.scalar(row.data(), bb, act.data(), act.size());
  // The row really has two blocks, so the spare bytes hold plausible weights. Here they are one
  // byte short of a second block and must not add to the sum.
  EXPECT_EQ(bits(k.scalar(row.data(), bb + bb - 1, act.data(), act.size())), bits(one));
  EXPECT_EQ(bits(k.simd(row.data(), bb + 1, act.data(), act.size())), bits(one));
}

TEST_P(IntKernels, TooFewActivationBlocksStopBeforeReading) {
  const IntSet& k = GetParam();
  std::mt19937 rng(9);
  // With 32-value blocks this is 8 + 1 = 9, and the ninth block is the first to need activation
  // block 1. With 256-value blocks it is 2.
  const std::size_t blocks = 256 / block_size(k.type) + 1;  // needs two activation blocks
  const auto row = random_row(k.type, blocks, rng);
  const auto act = random_act(256, rng);
  const std::string msg = "index out of range: the index is 1 but the length is 1";
  EXPECT_DEATH(k.scalar(row.data(), row.size(), act.data(), 1), msg);
  EXPECT_DEATH(k.simd(row.data(), row.size(), act.data(), 1), msg);
  const auto two = random_act(512, rng);
  // Column 2 is the short one.
  const ActRow rows[4] = {{two.data(), 2}, {two.data(), 2}, {act.data(), 1}, {two.data(), 2}};
  float out[4];
  EXPECT_DEATH(k.four_scalar(out, row.data(), row.size(), rows), msg);
  EXPECT_DEATH(k.four_simd(out, row.data(), row.size(), rows), msg);
}

INSTANTIATE_TEST_SUITE_P(StandardTypes, IntKernels, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<IntSet>& i) { return quant_type_name(i.param.type); });

TEST(IntKernelPairing, Q4_0BlockEightMeetsActivationBlockOneAtOffsetZero) {
  // Nine Q4_0 blocks with scale 1 and all codes 9 (weight +1) only in block 8
  // (others zero weights): the dot is the sum of activation block 1's first 32.
  std::vector<std::uint8_t> row(9 * 18, 0x88);
  const std::uint16_t one = f32_to_f16(1.0f);
  for (int i = 0; i < 9; ++i) std::memcpy(row.data() + 18 * i, &one, 2);
  // Block 8 starts at byte 144 and its codes at 146. Their 16 bytes hold the 32 codes that meet
  // activation block 1.
  std::memset(row.data() + 8 * 18 + 2, 0x99, 16);
  std::mt19937 rng(2);
  const auto act = random_act(512, rng);
  int s = 0;
  for (int e = 0; e < 32; ++e) s += act[1].qs[e];
  // Written in the kernel's own order: scale times the integer sum, added within the activation
  // block, then multiplied by that block's factor. Another order could round differently.
  const float want = (0.0f + 1.0f * static_cast<float>(s)) * act[1].d;
  EXPECT_EQ(bits(dot_q4_0_int(row.data(), row.size(), act.data(), 2)), bits(0.0f + want));
  EXPECT_EQ(bits(dot_q4_0_int_simd(row.data(), row.size(), act.data(), 2)), bits(0.0f + want));
  // Block 7 pairs with block 0 at offset 224.
  std::memset(row.data() + 8 * 18 + 2, 0x88, 16);
  std::memset(row.data() + 7 * 18 + 2, 0x99, 16);
  s = 0;
  // Block 7 covers values 7 * 32 = 224 to 255, the end of activation block 0.
  for (int e = 224; e < 256; ++e) s += act[0].qs[e];
  EXPECT_EQ(bits(dot_q4_0_int_simd(row.data(), row.size(), act.data(), 2)),
            bits(0.0f + (0.0f + static_cast<float>(s)) * act[0].d));
}

TEST(IntKernelBias, ZeroMinimumIgnoresSumsAndNonZeroUsesThePairedSums) {
  std::mt19937 rng(4);
  auto act = random_act(512, rng);
  for (const IntSet* k : {&kSets[1], &kSets[3]}) {
    // Block 9 of the row meets activation block 1 at offset 32: bsums[2], bsums[3].
    auto row = random_row(k->type, 10, rng);
    const std::size_t bb = block_bytes(k->type);
    for (std::size_t i = 0; i < 10; ++i) {
      // Zeros of both signs are used, so a minimum of -0.0 must leave the result alone as well.
      const std::uint16_t z = f32_to_f16(i % 2 ? -0.0f : 0.0f);
      std::memcpy(row.data() + i * bb + 2, &z, 2);
    }
    const float base = k->simd(row.data(), row.size(), act.data(), 2);
    // With zero minimums the block sums are multiplied by zero, so replacing them by a wrong
    // constant must not change the bits.
    auto garbled = act;
    for (auto& b : garbled)
      for (auto& s : b.bsums) s = 12345;
    EXPECT_EQ(bits(k->scalar(row.data(), row.size(), garbled.data(), 2)), bits(base));
    EXPECT_EQ(bits(k->simd(row.data(), row.size(), garbled.data(), 2)), bits(base));
    // A minimum of 1 on block 9 alone adds the sum of bsums[2] and bsums[3] of block 1.
    const std::uint16_t one = f32_to_f16(1.0f);
    // Block 9 starts at value 288, which is offset 32 of activation block 1. A block sum covers 16
    // values, so the 32 values meet sums 2 and 3.
    std::memcpy(row.data() + 9 * bb + 2, &one, 2);
    const float with = k->scalar(row.data(), row.size(), act.data(), 2);
    EXPECT_EQ(bits(k->simd(row.data(), row.size(), act.data(), 2)), bits(with));
    const float bs = static_cast<float>(act[1].bsums[2] + act[1].bsums[3]);
    // Subtracting two floats of similar size loses digits, so the tolerance grows with the base
    // result as well as with the expected difference.
    EXPECT_NEAR(with - base, bs * act[1].d, 1e-4f * (std::fabs(base) + std::fabs(bs * act[1].d)));
  }
}

TEST(IntKernelIgnoredFields, Q8_1SumAndQ8KSumsDoNotChangeTheResult) {
  std::mt19937 rng(6);
  const auto act = random_act(512, rng);
  auto q81 = random_row(QuantType::Q8_1, 16, rng);
  const float a = dot_q8_1_int(q81.data(), q81.size(), act.data(), 2);
  // Byte 2 of each 36-byte block belongs to its stored sum, ahead of the codes at 4. Flipping bits
  // there must not reach the result.
  for (std::size_t i = 0; i < 16; ++i) q81[i * 36 + 2] ^= 0x5A;
  EXPECT_EQ(bits(dot_q8_1_int_simd(q81.data(), q81.size(), act.data(), 2)), bits(a));
  auto q8k = random_row(QuantType::Q8K, 2, rng);
  const float b = dot_q8_k_int(q8k.data(), q8k.size(), act.data(), 2);
  // A Q8K block is a 4-byte scale, 256 codes and sixteen 2-byte sums, so the sums start at 260 and
  // end at 292.
  for (std::size_t i = 0; i < 2; ++i) std::memset(q8k.data() + i * 292 + 260, 0x77, 32);
  EXPECT_EQ(bits(dot_q8_k_int_simd(q8k.data(), q8k.size(), act.data(), 2)), bits(b));
}

TEST(IntKernelFourColumn, ColumnsAreIndependentAndMayDifferInLength) {
  std::mt19937 rng(8);
  const auto row = random_row(QuantType::Q5_1, 8, rng);  // needs one activation block
  const auto a = random_act(256, rng), b = random_act(1024, rng), c = random_act(512, rng);
  const ActRow same[4] = {{a.data(), 1}, {a.data(), 1}, {a.data(), 1}, {a.data(), 1}};
  // The row needs one activation block, so longer columns have spare ones that must be ignored.
  // Columns 0 and 3 are the same row, to show that a column's position does not change its bits.
  const ActRow mixed[4] = {{b.data(), 4}, {a.data(), 1}, {c.data(), 2}, {b.data(), 4}};
  float out[4];
  dot4_q5_1_int_simd(out, row.data(), row.size(), same);
  const float one = dot_q5_1_int(row.data(), row.size(), a.data(), 1);
  for (float v : out) EXPECT_EQ(bits(v), bits(one));
  dot4_q5_1_int_simd(out, row.data(), row.size(), mixed);
  EXPECT_EQ(bits(out[0]), bits(dot_q5_1_int(row.data(), row.size(), b.data(), 4)));
  EXPECT_EQ(bits(out[1]), bits(one));
  EXPECT_EQ(bits(out[2]), bits(dot_q5_1_int(row.data(), row.size(), c.data(), 2)));
  EXPECT_EQ(bits(out[3]), bits(out[0]));
}

}  // namespace
}  // namespace torvex
