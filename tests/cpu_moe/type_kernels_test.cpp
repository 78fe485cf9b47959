/*
 * Checks the dot-product kernels that multiply quantised weight rows by 8-bit activation blocks.
 * Random rows with finite scales go through a kernel, and the result is held either to a
 * double-precision product of dequantised values, within a tolerance, or bit for bit to another
 * kernel or to the arithmetic written out per element. The four-column and chunk routines are
 * mostly held to the one-row kernels, so when those pass, a failure points at the grouped form.
 * Death tests cover activation rows that are too short, and selection tests compare table entries
 * by address.
 */
#include "cpu_moe/type_kernels.hpp"

#include "cpu_moe/kquant_int.hpp"
#include "cpu_moe/matvec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/half.hpp"
#include "quant/blocks.hpp"
#include "quant/dequant.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

// Equality of bits also separates -0.0 from 0.0, which the short-row test relies on.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Offsets of the f16 scale fields of a block (NVFP4 scale bytes are all finite).
std::vector<std::size_t> half_fields(QuantType t) {
  // Byte offsets from the start of a block. Some types keep their scales in front of the codes and
  // others behind them, as Q6_K does at 208 of its 210 bytes. A type with f16 scales that is not
  // listed here would keep random ones, which can be NaN or infinite.
  switch (t) {
    case QuantType::Q2_0: case QuantType::Q4_0: case QuantType::Q5_0: case QuantType::Q8_0: return {0};
    case QuantType::Q4_1: case QuantType::Q5_1: case QuantType::Q4K: case QuantType::Q5K: return {0, 2};
    case QuantType::TQ1_0: return {52};
    case QuantType::PTQ1_0: return {26};
    case QuantType::PTQ1R: return {32};
    case QuantType::Q2K: return {80, 82};
    case QuantType::Q3K: return {108};
    case QuantType::Q6K: return {208};
    default: return {};
  }
}

// `blocks` random blocks with finite scales; some minimums are zero.
std::vector<std::uint8_t> random_row(QuantType t, std::size_t blocks, std::mt19937& rng) {
  const std::size_t bb = block_bytes(t);
  std::vector<std::uint8_t> row(bb * blocks);
  // Fills everything with random bytes first and then writes usable scales over the f16 fields, so
  // codes and packed sub-scales keep their full random range.
  for (auto& b : row) b = static_cast<std::uint8_t>(rng());
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  for (std::size_t i = 0; i < blocks; ++i)
    for (std::size_t at : half_fields(t)) {
      float v = scale(rng);
      // Offset 2 is the minimum of Q4_1, Q5_1, Q4_K and Q5_K. About a quarter of them become zero,
      // so that the path for blocks without a minimum is taken too.
      if (at == 2 && rng() % 4 == 0) v = 0.0f;
      const std::uint16_t h = f32_to_f16(v);
      std::memcpy(row.data() + i * bb + at, &h, 2);
    }
  return row;
}

std::vector<BlockQ8K> random_act(std::size_t values, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(values);
  for (auto& v : x) v = dist(rng);
  return quantize_q8k(x);
}

// Dequantised weights against dequantised activations, in double.
struct Reference {
  // The sum of absolute terms sets the tolerance. The value itself is a poor measure, since
  // positive and negative terms can cancel to almost nothing.
  double value = 0, magnitude = 0;
};
Reference reference(QuantType t, const std::vector<std::uint8_t>& row, std::size_t values,
                    const std::vector<BlockQ8K>& act) {
  std::vector<float> w(values);
  // The weights come from the dequantiser and not from kernel code, so the two sides of a
  // comparison share no unpacking of a row.
  dequantize_row(t, row.data(), row.size(), w.data(), w.size());
  Reference r;
  for (std::size_t e = 0; e < values; ++e) {
    // Takes the activation as its block stores it, scale times 8-bit value. The loss from
    // quantising the activations is thus on both sides and does not count against the kernel.
    const double x = static_cast<double>(act[e / 256].d) * act[e / 256].qs[e % 256];
    r.value += static_cast<double>(w[e]) * x;
    r.magnitude += std::fabs(static_cast<double>(w[e]) * x);
  }
  return r;
}

struct RowCase {
  const char* name;
  QuantType type;
  RowKernel kernel;
};

// Most types appear twice, once for each form. The two PTQ types have only an AVX2 kernel, and
// their scalar slot in the table is null.
const RowCase kRowKernels[] = {
    {"q2_k_scalar", QuantType::Q2K, dot_q2_k_scalar},     {"q2_k_avx2", QuantType::Q2K, dot_q2_k_avx2},
    {"q3_k_scalar", QuantType::Q3K, dot_q3_k_scalar},     {"q3_k_avx2", QuantType::Q3K, dot_q3_k_avx2},
    {"q4_k_scalar", QuantType::Q4K, dot_q4_k_scalar},     {"q4_k_avx2", QuantType::Q4K, dot_q4_k_avx2},
    {"q5_k_scalar", QuantType::Q5K, dot_q5_k_scalar},     {"q5_k_avx2", QuantType::Q5K, dot_q5_k_avx2},
    {"q6_k_scalar", QuantType::Q6K, dot_q6_k_scalar},     {"q6_k_avx2", QuantType::Q6K, dot_q6_k_avx2},
    {"q8_0_scalar", QuantType::Q8_0, dot_q8_0_scalar},    {"q8_0_avx2", QuantType::Q8_0, dot_q8_0_avx2},
    {"q4_0_scalar", QuantType::Q4_0, dot_q4_0_scalar},    {"q4_0_avx2", QuantType::Q4_0, dot_q4_0_avx2},
    {"q4_1_scalar", QuantType::Q4_1, dot_q4_1_scalar},    {"q4_1_avx2", QuantType::Q4_1, dot_q4_1_avx2},
    {"q5_0_scalar", QuantType::Q5_0, dot_q5_0_scalar},    {"q5_0_avx2", QuantType::Q5_0, dot_q5_0_avx2},
    {"q5_1_scalar", QuantType::Q5_1, dot_q5_1_scalar},    {"q5_1_avx2", QuantType::Q5_1, dot_q5_1_avx2},
    {"q2_0_scalar", QuantType::Q2_0, dot_q2_0_scalar},    {"q2_0_avx2", QuantType::Q2_0, dot_q2_0_avx2},
    {"tq1_0_scalar", QuantType::TQ1_0, dot_tq1_0_scalar}, {"tq1_0_avx2", QuantType::TQ1_0, dot_tq1_0_avx2},
    {"ptq1_0_avx2", QuantType::PTQ1_0, dot_ptq1_0_avx2},  {"ptq1_0r_avx2", QuantType::PTQ1R, dot_ptq1_0r_avx2},
    {"nvfp4_scalar", QuantType::NVFP4, dot_nvfp4_scalar}, {"nvfp4_avx2", QuantType::NVFP4, dot_nvfp4_avx2},
};

class TypeRowKernels : public ::testing::TestWithParam<RowCase> {};

TEST_P(TypeRowKernels, AgreeWithDequantisedFloatDot) {
  const RowCase& k = GetParam();
  // The seed depends on the type, so types get different data while a run can be repeated exactly.
  std::mt19937 rng(31 + static_cast<unsigned>(k.type));
  // Whole activation blocks, and (for small blocks) rows ending inside an
  // activation block, so partial groups and odd block counts are covered.
  for (std::size_t values : {256u, 768u, 4096u, 64u, 96u, 320u, 1344u}) {
    // A size is used only by types whose blocks divide it: 96 suits the 32-value types, and 1344 =
    // 5 * 256 + 64 suits blocks of 32 and 64 values, where it ends a quarter of the way into the
    // sixth activation block.
    if (values % block_size(k.type) != 0) continue;
    const std::size_t blocks = values / block_size(k.type);
    const auto row = random_row(k.type, blocks, rng);
    const auto act = random_act(values, rng);
    const Reference ref = reference(k.type, row, values, act);
    const float got = k.kernel(row.data(), row.size(), act.data(), act.size());
    // The fixed 1e-6 keeps the bound from vanishing when all terms are tiny.
    EXPECT_NEAR(got, ref.value, 2e-5 * ref.magnitude + 1e-6) << k.name << " n=" << values;
  }
}

// A row length need not be a multiple of the block size; kernels count whole blocks and leave the
// rest. The null activation pointer shows that nothing is read when there is no whole block.
TEST_P(TypeRowKernels, ShortRowsGiveZeroAndTrailingBytesAreIgnored) {
  const RowCase& k = GetParam();
  std::mt19937 rng(7);
  const std::size_t bb = block_bytes(k.type);
  const auto act = random_act(1024, rng);
  const auto row = random_row(k.type, 3, rng);
  // Under one block: zero without reading the activations. Three kernels
  // start their sum at -0.0.
  const std::string name = k.name;
  // The sign has to be expected per kernel because the comparison is on bits; an ordinary
  // comparison would take both zeros as equal.
  const bool negative = name == "q2_0_scalar" || name == "q8_0_scalar" || name == "nvfp4_scalar";
  EXPECT_EQ(bits(k.kernel(row.data(), bb - 1, nullptr, 0)), bits(negative ? -0.0f : 0.0f)) << k.name;
  EXPECT_EQ(bits(k.kernel(row.data(), 0, nullptr, 0)), bits(negative ? -0.0f : 0.0f)) << k.name;
  // Two blocks plus all but one byte of a third: two blocks.
  std::vector<std::uint8_t> two(row.begin(), row.begin() + 2 * bb);
  EXPECT_EQ(bits(k.kernel(row.data(), 3 * bb - 1, act.data(), act.size())),
            bits(k.kernel(two.data(), two.size(), act.data(), act.size())))
      << k.name;
}

TEST_P(TypeRowKernels, ZeroActivationsGiveZero) {
  // Blocks of scale 0 meet finite weights (minimums included): every term is zero.
  const RowKernel& kernel = GetParam().kernel;
  const QuantType t = GetParam().type;
  std::mt19937 rng(29);
  const auto row = random_row(t, 1024 / block_size(t), rng);
  const auto act = quantize_q8k(std::vector<float>(1024, 0.0f));
  // Compared by value on purpose, since a zero of either sign is right here.
  EXPECT_EQ(kernel(row.data(), row.size(), act.data(), act.size()), 0.0f) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(All, TypeRowKernels, ::testing::ValuesIn(kRowKernels),
                         [](const ::testing::TestParamInfo<RowCase>& i) { return std::string(i.param.name); });

// Pairs whose float steps are the same: equal bits.
TEST(TypeRowKernelPairs, ScalarAndAvx2GiveTheSameBits) {
  // Equal bits require both forms to round at the same points, so a change in the order of
  // additions in one of them has to be made in the other as well. The types missing from this list
  // are held to the float reference and not to each other.
  struct Pair {
    QuantType type;
    RowKernel scalar, simd;
  };
  const Pair pairs[] = {{QuantType::Q2K, dot_q2_k_scalar, dot_q2_k_avx2},
                        {QuantType::Q3K, dot_q3_k_scalar, dot_q3_k_avx2},
                        {QuantType::Q4K, dot_q4_k_scalar, dot_q4_k_avx2},
                        {QuantType::Q6K, dot_q6_k_scalar, dot_q6_k_avx2},
                        {QuantType::Q8_0, dot_q8_0_scalar, dot_q8_0_avx2}};
  std::mt19937 rng(3);
  // The sizes are 1, 8 and 17 activation blocks, so an odd block count is among them.
  for (const Pair& p : pairs)
    for (std::size_t values : {256u, 2048u, 4352u}) {
      const std::size_t blocks = values / block_size(p.type);
      const auto row = random_row(p.type, blocks, rng);
      const auto act = random_act(values, rng);
      EXPECT_EQ(bits(p.scalar(row.data(), row.size(), act.data(), act.size())),
                bits(p.simd(row.data(), row.size(), act.data(), act.size())))
          << quant_type_name(p.type) << " n=" << values;
    }
}

TEST(TypeRowKernelPairs, ExtremeKQuantBlocksStayExact) {
  // Q6_K: every scale -128, every value -32, activations all 127.
  std::vector<std::uint8_t> q6(210, 0);
  // Code bytes of zero decode to 0 - 32 = -32, and the 16 signed scale bytes at 192 become -128.
  // Together with activations of -127 these are close to the largest products the format allows.
  std::memset(q6.data() + 192, 0x80, 16);
  const std::uint16_t one = f32_to_f16(1.0f);
  std::memcpy(q6.data() + 208, &one, 2);
  std::vector<float> x(256, 1.0f);
  const auto act = quantize_q8k(x);  // qs all -127 with a negative scale
  ASSERT_EQ(act[0].qs[5], -127);
  // The integer product is -133,169,152. It fits an int32 and equals -127 * 2^20, so it is also
  // exact as a float and the expected bits are certain.
  const float want = (act[0].d * 1.0f) * static_cast<float>(256 * (-128) * (-32) * (-127));
  // Adding to 0.0f repeats the kernel's sum, which starts at positive zero.
  EXPECT_EQ(bits(dot_q6_k_scalar(q6.data(), q6.size(), act.data(), 1)), bits(0.0f + want));
  EXPECT_EQ(bits(dot_q6_k_avx2(q6.data(), q6.size(), act.data(), 1)), bits(0.0f + want));

  // Q3_K: hmask all ones and qs all 0xFF decode to 3, all zeros to -4.
  // Scales 6-bit value 33 everywhere (scale 1): low nibbles 1, high bits 2.
  for (const auto& [fill, value] : {std::pair{0xFF, 3}, std::pair{0x00, -4}}) {
    std::vector<std::uint8_t> q3(110, static_cast<std::uint8_t>(fill));
    // The 12 scale bytes at 96 hold low nibbles in the first 8 and the upper two bits in the last
    // 4. 0x11 and 0xAA give 1 + 2 * 16 = 33, and less the offset of 32 the scale is 1.
    std::memset(q3.data() + 96, 0x11, 8);
    std::memset(q3.data() + 104, 0xAA, 4);
    std::memcpy(q3.data() + 108, &one, 2);
    std::int32_t sum = 0;
    // With activations of -127 the sums are 3 * -127 * 256 = -97,536 and -4 * -127 * 256 =
    // 130,048, both exact in a float.
    for (int e = 0; e < 256; ++e) sum += value * act[0].qs[e];
    const float want3 = 0.0f + (act[0].d * 1.0f) * static_cast<float>(sum);
    EXPECT_EQ(bits(dot_q3_k_scalar(q3.data(), q3.size(), act.data(), 1)), bits(want3)) << fill;
    EXPECT_EQ(bits(dot_q3_k_avx2(q3.data(), q3.size(), act.data(), 1)), bits(want3)) << fill;
  }
}

TEST(TypeRowKernelPairs, Q4KAndQ5KHighScaleBitsMoveToTheUpperScalesAndMinimums) {
  // Bits 6-7 of bytes 0-3 are bits 4-5 of scales 4..7; of bytes 4-7, of the
  // minimums 4..7. Checked against the dequantiser on blocks where only those
  // bits and a few codes are set.
  std::mt19937 rng(12);
  for (QuantType t : {QuantType::Q4K, QuantType::Q5K}) {
    auto row = random_row(t, 2, rng);
    for (int i = 0; i < 2; ++i) {
      // The packed scales and minimums start after the two f16 fields, at byte 4.
      std::uint8_t* sc = row.data() + i * block_bytes(t) + 4;
      // The low six bits of the first eight bytes are the small values 1 to 8, and the two top
      // bits are both set. Moved to bits 4 and 5, they add 48 to an upper scale or minimum, so a
      // kernel that drops or misplaces them is far outside the tolerance.
      for (int j = 0; j < 8; ++j) sc[j] = static_cast<std::uint8_t>(0xC0 | (j + 1));
      for (int j = 8; j < 12; ++j) sc[j] = 0x21;
    }
    const auto act = random_act(512, rng);
    const Reference ref = reference(t, row, 512, act);
    // Both forms of a type face the same reference, because they may unpack the scale bytes in
    // different ways.
    const RowKernel ks[] = {t == QuantType::Q4K ? dot_q4_k_scalar : dot_q5_k_scalar,
                            t == QuantType::Q4K ? dot_q4_k_avx2 : dot_q5_k_avx2};
    for (RowKernel k : ks)
      EXPECT_NEAR(k(row.data(), row.size(), act.data(), 2), ref.value, 2e-5 * ref.magnitude)
          << quant_type_name(t);
  }
}

TEST(TypeRowKernelValues, SmallTypeEdgeBlocks) {
  std::mt19937 rng(21);
  const auto act = random_act(256, rng);
  const std::uint16_t one = f32_to_f16(1.0f);
  // Exact integer sums of the activations. With all weights of a block equal, the expected result
  // is one of these sums times the scales.
  std::int32_t total = 0, first64 = 0;
  for (int e = 0; e < 256; ++e) total += act[0].qs[e];
  for (int e = 0; e < 64; ++e) first64 += act[0].qs[e];

  // Q2_0: codes all 1 are zeros in both forms; codes all 0 are -d each.
  std::vector<std::uint8_t> q2(18, 0x55);
  std::memcpy(q2.data(), &one, 2);
  // The scalar form subtracts the offset inside the exact integer sum; the
  // AVX2 form keeps it in its own float sum, so its zero is one up to rounding.
  EXPECT_EQ(dot_q2_0_scalar(q2.data(), 18, act.data(), 1), 0.0f);
  EXPECT_NEAR(dot_q2_0_avx2(q2.data(), 18, act.data(), 1), 0.0f, 1e-6f * std::fabs(act[0].d * first64) + 1e-6f);
  std::memset(q2.data() + 2, 0, 16);
  EXPECT_EQ(bits(dot_q2_0_scalar(q2.data(), 18, act.data(), 1)),
            bits(-0.0f + (1.0f * act[0].d) * static_cast<float>(-first64)));

  // TQ1_0: byte 255 gives five trits 2 (+d); the whole block is +d.
  std::vector<std::uint8_t> tq(54, 0xFF);
  std::memcpy(tq.data() + 52, &one, 2);
  const float tq_want = (1.0f * act[0].d) * static_cast<float>(total);
  EXPECT_EQ(bits(dot_tq1_0_scalar(tq.data(), 54, act.data(), 1)), bits(0.0f + tq_want));
  EXPECT_NEAR(dot_tq1_0_avx2(tq.data(), 54, act.data(), 1), tq_want, 1e-5f * std::fabs(tq_want));

  // PTQ1_0: byte 128 gives five trits 1 (zeros).
  std::vector<std::uint8_t> ptq(56, 0x80);
  std::memcpy(ptq.data() + 26, &one, 2);
  std::memcpy(ptq.data() + 28 + 26, &one, 2);
  EXPECT_EQ(dot_ptq1_0_avx2(ptq.data(), 56, act.data(), 1), 0.0f);
  // Both blocks of a two-block row meet activation block 0 (offsets 0 and 128):
  // the second block all +d gives d times the sum of activations 128..255.
  std::memset(ptq.data() + 28, 0xFF, 26);
  std::int32_t upper = 0;
  for (int e = 128; e < 256; ++e) upper += act[0].qs[e];
  EXPECT_NEAR(dot_ptq1_0_avx2(ptq.data(), 56, act.data(), 1), act[0].d * static_cast<float>(upper),
              1e-5f * std::fabs(act[0].d * static_cast<float>(upper)));

  // NVFP4: scale byte 0x38 (0.5) and code 7 (doubled value 12): 6 per element.
  std::vector<std::uint8_t> nv(36, 0x77);
  // The first four bytes are scales, one for each sub-block of 16 elements; the other 32 bytes
  // hold two codes each. The expected element is 0.5 * 12 = 6.
  std::memset(nv.data(), 0x38, 4);
  const float nv_want = act[0].d * 6.0f * static_cast<float>(first64);
  EXPECT_NEAR(dot_nvfp4_scalar(nv.data(), 36, act.data(), 1), nv_want, 1e-5f * std::fabs(nv_want));
  EXPECT_NEAR(dot_nvfp4_avx2(nv.data(), 36, act.data(), 1), nv_want, 1e-5f * std::fabs(nv_want));

  // Q4_0 scalar: nibbles all 8 (weights 0) add exactly zero.
  std::vector<std::uint8_t> q4(18 * 8, 0x88);
  for (int i = 0; i < 8; ++i) std::memcpy(q4.data() + 18 * i, &one, 2);
  EXPECT_EQ(dot_q4_0_scalar(q4.data(), q4.size(), act.data(), 1), 0.0f);
}

// ---- Activation rows shorter than the weight row ----------------------------

TEST(TypeRowKernelBounds, ClippingKernelsSumTheCommonBlocks) {
  std::mt19937 rng(17);
  const auto act = random_act(4096, rng);
  struct Clip {
    QuantType type;
    RowKernel kernel;
    // 256 divided by the block size of the type: 8 for Q8_0 with 32 values, 4 for Q2_0 with 64.
    std::size_t weight_blocks_per_act;  // whole weight blocks per activation block
  };
  // Clipping belongs to a kernel and not to a type. The scalar Q4_K form clips, while the AVX2
  // form of the same type is in the test below and stops the process; Q8_0 and Q2_0 have it the
  // other way round.
  const Clip clips[] = {{QuantType::Q2K, dot_q2_k_scalar, 1}, {QuantType::Q2K, dot_q2_k_avx2, 1},
                        {QuantType::Q3K, dot_q3_k_scalar, 1}, {QuantType::Q3K, dot_q3_k_avx2, 1},
                        {QuantType::Q4K, dot_q4_k_scalar, 1}, {QuantType::Q5K, dot_q5_k_scalar, 1},
                        {QuantType::Q5K, dot_q5_k_avx2, 1},   {QuantType::Q6K, dot_q6_k_scalar, 1},
                        {QuantType::Q6K, dot_q6_k_avx2, 1},   {QuantType::TQ1_0, dot_tq1_0_scalar, 1},
                        {QuantType::TQ1_0, dot_tq1_0_avx2, 1}, {QuantType::Q8_0, dot_q8_0_avx2, 8},
                        {QuantType::Q2_0, dot_q2_0_avx2, 4}};
  for (const Clip& c : clips) {
    const std::size_t per = c.weight_blocks_per_act;
    // The weight row is long enough for four activation blocks but only two are passed. The result
    // has to equal that of the same row cut to two.
    const auto row = random_row(c.type, 4 * per, rng);
    const std::vector<std::uint8_t> head(row.begin(), row.begin() + 2 * per * block_bytes(c.type));
    EXPECT_EQ(bits(c.kernel(row.data(), row.size(), act.data(), 2)),
              bits(c.kernel(head.data(), head.size(), act.data(), 2)))
        << quant_type_name(c.type);
  }
}

TEST(TypeRowKernelBounds, CheckedKernelsStopBeforeReadingAMissingBlock) {
  std::mt19937 rng(19);
  const auto act = random_act(256, rng);
  struct Checked {
    const char* name;
    QuantType type;
    RowKernel kernel;
  };
  const Checked kernels[] = {
      {"q4_k_avx2", QuantType::Q4K, dot_q4_k_avx2},       {"q8_0_scalar", QuantType::Q8_0, dot_q8_0_scalar},
      {"q2_0_scalar", QuantType::Q2_0, dot_q2_0_scalar},  {"ptq1_0_avx2", QuantType::PTQ1_0, dot_ptq1_0_avx2},
      {"ptq1_0r_avx2", QuantType::PTQ1R, dot_ptq1_0r_avx2}, {"nvfp4_scalar", QuantType::NVFP4, dot_nvfp4_scalar},
      {"nvfp4_avx2", QuantType::NVFP4, dot_nvfp4_avx2},    {"q4_0_scalar", QuantType::Q4_0, dot_q4_0_scalar},
      {"q4_0_avx2", QuantType::Q4_0, dot_q4_0_avx2},      {"q5_1_scalar", QuantType::Q5_1, dot_q5_1_scalar},
      {"q5_1_avx2", QuantType::Q5_1, dot_q5_1_avx2},
  };
  for (const Checked& k : kernels) {
    // One weight block more than activation block 0 can serve. For Q4_0 that is 9 blocks, and
    // block 8 asks for activation block 8 / 8 = 1.
    const auto row = random_row(k.type, 256 / block_size(k.type) + 1, rng);  // needs two activation blocks
    EXPECT_DEATH(k.kernel(row.data(), row.size(), act.data(), 1),
                 "index out of range: the index is 1 but the length is 1")
        << k.name;
  }
}

// ---- Four-column kernels ----------------------------------------------------

struct FourCase {
  const char* name;
  QuantType type;
  FourColumnKernel kernel;
  RowKernel one_row;  // the one-row kernel each column equals bit for bit
};

// The first nine rows are kernels from the four-column slot of the table. The last four leave that
// slot empty and are found through legacy_rows_x4 instead.
const FourCase kFourKernels[] = {
    {"q2_k_avx2", QuantType::Q2K, dot4_q2_k_avx2, dot_q2_k_avx2},
    {"q3_k_avx2", QuantType::Q3K, dot4_q3_k_avx2, dot_q3_k_avx2},
    {"q4_k_avx2", QuantType::Q4K, dot4_q4_k_avx2, dot_q4_k_avx2},
    {"q5_k_avx2", QuantType::Q5K, dot4_q5_k_avx2, dot_q5_k_avx2},
    {"q6_k_avx2", QuantType::Q6K, dot4_q6_k_avx2, dot_q6_k_avx2},
    {"q8_0_avx2", QuantType::Q8_0, dot4_q8_0_avx2, dot_q8_0_avx2},
    {"q2_0_avx2", QuantType::Q2_0, dot4_q2_0_avx2, dot_q2_0_avx2},
    {"ptq1_0_avx2", QuantType::PTQ1_0, dot4_ptq1_0_avx2, dot_ptq1_0_avx2},
    {"ptq1_0r_avx2", QuantType::PTQ1R, dot4_ptq1_0r_avx2, dot_ptq1_0r_avx2},
    // Four-row forms of the 32-value types' one-row kernels.
    {"q4_0_avx2_x4", QuantType::Q4_0, dot_q4_0_avx2_x4, dot_q4_0_avx2},
    {"q4_1_avx2_x4", QuantType::Q4_1, dot_q4_1_avx2_x4, dot_q4_1_avx2},
    {"q5_0_avx2_x4", QuantType::Q5_0, dot_q5_0_avx2_x4, dot_q5_0_avx2},
    {"q5_1_avx2_x4", QuantType::Q5_1, dot_q5_1_avx2_x4, dot_q5_1_avx2},
};

// The lookup goes by the address of a one-row kernel, so a caller can swap in the grouped form
// only where it gives the same bits. Null in gives null out.
TEST(TypeFourKernels, FourRowFormsBelongToTheirOneRowKernelsOnly) {
  EXPECT_EQ(legacy_rows_x4(dot_q4_0_avx2), &dot_q4_0_avx2_x4);
  EXPECT_EQ(legacy_rows_x4(dot_q4_1_avx2), &dot_q4_1_avx2_x4);
  EXPECT_EQ(legacy_rows_x4(dot_q5_0_avx2), &dot_q5_0_avx2_x4);
  EXPECT_EQ(legacy_rows_x4(dot_q5_1_avx2), &dot_q5_1_avx2_x4);
  // The scalar forms round differently: no four-row form stands in for them.
  EXPECT_EQ(legacy_rows_x4(dot_q4_0_scalar), nullptr);
  EXPECT_EQ(legacy_rows_x4(dot_q8_0_avx2), nullptr);
  EXPECT_EQ(legacy_rows_x4(nullptr), nullptr);
}

class TypeFourKernels : public ::testing::TestWithParam<FourCase> {};

TEST_P(TypeFourKernels, EachColumnIsTheOneRowKernel) {
  const FourCase& k = GetParam();
  std::mt19937 rng(41 + static_cast<unsigned>(k.type));
  const std::size_t bs = block_size(k.type);
  // For types of 32 values, 8 blocks fill one activation block exactly, 9 start a second and 17 a
  // third; the small counts leave the first one partly used.
  for (std::size_t blocks : {1u, 3u, 8u, 9u, 17u}) {
    const std::size_t values = blocks * bs;
    const auto row = random_row(k.type, blocks, rng);
    // Rows of different lengths, all long enough; one row repeated.
    const auto a = random_act(values, rng), b = random_act(values + 512, rng), c = random_act(values, rng);
    // The second row is longer by two activation blocks, which must not affect its column. The
    // fourth row repeats the first, so two columns read the same memory.
    const ActRow rows[4] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}, {a.data(), a.size()}};
    float out[4];
    k.kernel(out, row.data(), row.size(), rows);
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(bits(out[col]), bits(k.one_row(row.data(), row.size(), rows[col].blocks, rows[col].count)))
          << k.name << " blocks=" << blocks << " column " << col;
    // The position of a row among the four must not change its result.
    EXPECT_EQ(bits(out[3]), bits(out[0]));
  }
}

TEST_P(TypeFourKernels, ShortWeightRowsGiveZerosAndShortActivationRowsStop) {
  const FourCase& k = GetParam();
  std::mt19937 rng(43);
  const std::size_t bb = block_bytes(k.type);
  const auto row = random_row(k.type, 256 / block_size(k.type) + 1, rng);  // needs two activation blocks
  // Starting from ones shows whether the kernel really writes its zeros when there is no whole
  // weight block.
  float out[4] = {1, 1, 1, 1};
  const ActRow none[4] = {};
  k.kernel(out, row.data(), bb - 1, none);
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f)) << k.name;
  const auto one = random_act(256, rng), two = random_act(512, rng);
  // Only the third row is short. Checking the first row's length alone would not be enough to stop
  // here.
  const ActRow rows[4] = {{two.data(), 2}, {two.data(), 2}, {one.data(), 1}, {two.data(), 2}};
  EXPECT_DEATH(k.kernel(out, row.data(), row.size(), rows), "index out of range: the index is 1 but the length is 1")
      << k.name;
}

INSTANTIATE_TEST_SUITE_P(All, TypeFourKernels, ::testing::ValuesIn(kFourKernels),
                         [](const ::testing::TestParamInfo<FourCase>& i) { return std::string(i.param.name); });

TEST(TypeFourKernelBuilds, Avx512BuildsGiveTheAvx2Bits) {
  // The AVX-512 builds cannot run without the extension, so calling them would kill the test
  // program.
  if (!cpu_has_avx512_vnni()) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
  struct Builds {
    QuantType type;
    FourColumnKernel avx2, avx512;
  };
  const Builds builds[] = {{QuantType::Q2K, dot4_q2_k_avx2, dot4_q2_k_avx512},
                           {QuantType::Q3K, dot4_q3_k_avx2, dot4_q3_k_avx512},
                           {QuantType::Q4K, dot4_q4_k_avx2, dot4_q4_k_avx512},
                           {QuantType::Q5K, dot4_q5_k_avx2, dot4_q5_k_avx512},
                           {QuantType::Q6K, dot4_q6_k_avx2, dot4_q6_k_avx512},
                           {QuantType::Q8_0, dot4_q8_0_avx2, dot4_q8_0_avx512}};
  std::mt19937 rng(47);
  for (const Builds& b : builds) {
    const auto row = random_row(b.type, 4096 / block_size(b.type), rng);
    // The activation rows hold plain pointers, so these vectors have to outlive both kernel calls.
    std::vector<BlockQ8K> acts[4];
    ActRow rows[4];
    for (int c = 0; c < 4; ++c) {
      acts[c] = random_act(4096, rng);
      rows[c] = {acts[c].data(), acts[c].size()};
    }
    float x[4], y[4];
    // Both builds get the same inputs but separate outputs, and the comparison covers all four
    // columns.
    b.avx2(x, row.data(), row.size(), rows);
    b.avx512(y, row.data(), row.size(), rows);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(bits(x[c]), bits(y[c])) << quant_type_name(b.type);
  }
}

// ---- Chunk routines -----------------------------------------------------------

struct ChunkCase {
  QuantType type;
  MatvecChunkRoutine chunk;
  RowKernel one;  // the one-row kernel whose bits every row gets
};
const ChunkCase kChunkRoutines[] = {
    {QuantType::Q4_0, matvec_chunk_q4_0_avx2, dot_q4_0_avx2},
    {QuantType::Q4_1, matvec_chunk_q4_1_avx2, dot_q4_1_avx2}, {QuantType::Q5_0, matvec_chunk_q5_0_avx2, dot_q5_0_avx2},
    {QuantType::Q5_1, matvec_chunk_q5_1_avx2, dot_q5_1_avx2},
};

// Ignores its arguments; the constant shows that a chunk routine really called the kernel it was
// given.
float marker_row(const std::uint8_t*, std::size_t, const BlockQ8K*, std::size_t) { return 42.0f; }

TEST(TypeChunkRoutines, EveryRowGetsTheBitsOfTheOneRowKernelTimesTheScale) {
  std::mt19937 rng(59);
  for (const ChunkCase& c : kChunkRoutines)
    // Whole groups of eight blocks, a short last group, a stride above the row bytes.
    for (std::size_t blocks : {8u, 13u, 40u})
      for (std::size_t extra : {0u, 3u})
        // Chunk 1 of 32 + rows rows: groups of four and the rest one by one.
        for (std::size_t rows : {1u, 3u, 4u, 7u, 32u}) {
          // The stride may exceed the bytes of the blocks. Three extra bytes are less than one
          // block, so the block count stays the same, but a routine that steps by block bytes
          // instead of the stride would read the wrong rows.
          const std::size_t rb = block_bytes(c.type) * blocks + extra;
          // Chunks are 32 rows long and the test asks for chunk 1, so 32 rows go before the ones
          // under test. Results that start at row 0 would not match.
          std::vector<std::uint8_t> data((32 + rows) * rb);
          for (std::size_t r = 0; r < 32 + rows; ++r) {
            const auto row = random_row(c.type, blocks, rng);
            std::memcpy(data.data() + r * rb, row.data(), row.size());
          }
          const auto act = random_act(32 * blocks, rng);
          // The tensor's scale of -0.75 is applied once to a finished row result. It differs from
          // 1 and is negative, so leaving it out or applying it twice changes the bits.
          const TensorView w{data.data(), data.size(), 32 * blocks, 32 + rows, -0.75f, c.type};
          std::vector<float> out(rows);
          c.chunk(1, out, w, rb, act.data(), act.size(), c.one);
          for (std::size_t r = 0; r < rows; ++r)
            ASSERT_EQ(bits(out[r]), bits(c.one(data.data() + (32 + r) * rb, rb, act.data(), act.size()) * -0.75f))
                << quant_type_name(c.type) << " blocks " << blocks << " extra " << extra << " rows " << rows
                << " row " << r;
        }
}

TEST(TypeChunkRoutines, AnotherKernelRunsRowByRowAndBoundsStopTheProcess) {
  std::mt19937 rng(61);
  for (const ChunkCase& c : kChunkRoutines) {
    // 16 blocks of 32 values are 512, or two activation blocks, so that passing one block is an
    // error.
    const std::size_t blocks = 16, rb = block_bytes(c.type) * blocks;  // needs two activation blocks
    std::vector<std::uint8_t> data(6 * rb);
    for (std::size_t r = 0; r < 6; ++r) {
      const auto row = random_row(c.type, blocks, rng);
      std::memcpy(data.data() + r * rb, row.data(), row.size());
    }
    const auto act = random_act(512, rng);
    TensorView w{data.data(), data.size(), 32 * blocks, 6, 0.5f, c.type};
    std::vector<float> out(6);
    // The grouped path is valid only for the type's own one-row kernel. With any other kernel the
    // routine has to call it per row and still apply the scale: 42 * 0.5 = 21.
    c.chunk(0, out, w, rb, act.data(), act.size(), marker_row);
    for (float v : out) EXPECT_EQ(v, 21.0f) << quant_type_name(c.type);
    // One activation block short: stop.
    EXPECT_DEATH(c.chunk(0, out, w, rb, act.data(), 1, c.one), "index out of range: the index is 1 but the length is 1")
        << quant_type_name(c.type);
    // The third row ends past the view: stop before reading it.
    w.len = 3 * rb - 1;
    // The first two rows fit and the third ends at 3 * rb, one byte past the view. The vector
    // behind it is larger, so only the view's length can trigger the stop.
    EXPECT_DEATH(c.chunk(0, out, w, rb, act.data(), act.size(), c.one),
                 "range end index " + std::to_string(3 * rb) + " out of range for slice of length " +
                     std::to_string(3 * rb - 1))
        << quant_type_name(c.type);
  }
}

TEST(TypeChunkRoutines, SelectedUnlessTheScalarSwitchIsSet) {
  if (cpu_shared_int_enabled()) GTEST_SKIP() << "integer sets forced for this process";
  const KernelTable& t = kernel_table();
  for (const ChunkCase& c : kChunkRoutines) {
    // The routines sit in the chunk slot, and chunk_many stays empty for these types.
    EXPECT_EQ(t.rows[quant_code(c.type)].chunk, c.chunk) << quant_type_name(c.type);
    EXPECT_EQ(t.rows[quant_code(c.type)].chunk_many, nullptr) << quant_type_name(c.type);
    fixture::ScopedEnv off("TORVEX_SCALAR", nullptr);
    EXPECT_EQ(select_kernels(quant_code(c.type)).chunk, c.chunk) << quant_type_name(c.type);
    // The switch counts as set even with an empty value, so the vector chunk routine must no
    // longer be chosen. The inner guard is destroyed before the outer one at the end of each pass.
    fixture::ScopedEnv on("TORVEX_SCALAR", "");
    EXPECT_NE(select_kernels(quant_code(c.type)).chunk, c.chunk) << quant_type_name(c.type);
  }
}

// ---- Selection --------------------------------------------------------------

TEST(TypeKernelSelection, TablesHoldThePerTypeKernels) {
  // A null entry is a requirement too: the slot must be empty. The selectors depend on that, for
  // example when a PTQ type has no scalar form or TQ1_0 has no four-column one.
  struct Want {
    QuantType type;
    RowKernel scalar, simd;
    FourColumnKernel four;
  };
  const Want wants[] = {
      {QuantType::Q2_0, dot_q2_0_scalar, dot_q2_0_avx2, dot4_q2_0_avx2},
      {QuantType::TQ1_0, dot_tq1_0_scalar, dot_tq1_0_avx2, nullptr},
      {QuantType::PTQ1_0, nullptr, dot_ptq1_0_avx2, dot4_ptq1_0_avx2},
      {QuantType::PTQ1R, nullptr, dot_ptq1_0r_avx2, dot4_ptq1_0r_avx2},
      {QuantType::Q4_0, dot_q4_0_scalar, dot_q4_0_avx2, nullptr},
      {QuantType::Q4_1, dot_q4_1_scalar, dot_q4_1_avx2, nullptr},
      {QuantType::Q5_0, dot_q5_0_scalar, dot_q5_0_avx2, nullptr},
      {QuantType::Q5_1, dot_q5_1_scalar, dot_q5_1_avx2, nullptr},
      {QuantType::Q8_0, dot_q8_0_scalar, dot_q8_0_avx2, dot4_q8_0_avx2},
      {QuantType::Q2K, dot_q2_k_scalar, dot_q2_k_avx2, dot4_q2_k_avx2},
      {QuantType::Q3K, dot_q3_k_scalar, dot_q3_k_avx2, dot4_q3_k_avx2},
      {QuantType::Q4K, dot_q4_k_scalar, dot_q4_k_avx2, dot4_q4_k_avx2},
      {QuantType::Q5K, dot_q5_k_scalar, dot_q5_k_avx2, dot4_q5_k_avx2},
      {QuantType::Q6K, dot_q6_k_scalar, dot_q6_k_avx2, dot4_q6_k_avx2},
      {QuantType::NVFP4, dot_nvfp4_scalar, dot_nvfp4_avx2, nullptr},
  };
  const KernelTable& t = kernel_table();
  for (const Want& w : wants) {
    const std::uint8_t c = quant_code(w.type);
    EXPECT_EQ(t.rows[c].one_scalar, w.scalar) << quant_type_name(w.type);
    EXPECT_EQ(t.rows[c].one_simd, w.simd) << quant_type_name(w.type);
    EXPECT_EQ(t.rows[c].four_avx2, w.four) << quant_type_name(w.type);
  }
  // The AVX-512 slot can hold three things: the AVX2 kernel again, as for Q2_0, a build of its
  // own, as for Q4_K, or nothing, as for PTQ1_0.
  EXPECT_EQ(t.rows[quant_code(QuantType::Q2_0)].four_avx512, &dot4_q2_0_avx2);
  EXPECT_EQ(t.rows[quant_code(QuantType::Q4K)].four_avx512, &dot4_q4_k_avx512);
  EXPECT_EQ(t.rows[quant_code(QuantType::PTQ1_0)].four_avx512, nullptr);
}

TEST(TypeKernelSelection, ScalarSwitchHandsOutTheScalarForms) {
  if (cpu_shared_int_enabled()) GTEST_SKIP() << "integer sets forced for this process";
  {
    // The inner scope ends this guard before the scalar switch is set below.
    fixture::ScopedEnv off("TORVEX_SCALAR", nullptr);
    EXPECT_EQ(select_row_kernel(quant_code(QuantType::Q4K)), &dot_q4_k_avx2);
    EXPECT_EQ(select_row_kernel(quant_code(QuantType::Q4_0)), &dot_q4_0_avx2);
  }
  // The text "0" turns the switch on, because only the presence of the variable counts.
  fixture::ScopedEnv on("TORVEX_SCALAR", "0");
  EXPECT_EQ(select_row_kernel(quant_code(QuantType::Q4K)), &dot_q4_k_scalar);
  EXPECT_EQ(select_row_kernel(quant_code(QuantType::Q8_0)), &dot_q8_0_scalar);
  EXPECT_EQ(select_row_kernel(quant_code(QuantType::NVFP4)), &dot_nvfp4_scalar);
  // Q4_K has no scalar four-column kernel, so the selector gives null and the caller has to work
  // with the one-row kernel.
  EXPECT_EQ(select_four_column_kernel(quant_code(QuantType::Q4K)), nullptr);
  // The scalar path computes the same product as the default one.
  std::mt19937 rng(53);
  const auto row = random_row(QuantType::Q6K, 16, rng);
  const auto act = random_act(4096, rng);
  const RowKernel k = select_row_kernel(quant_code(QuantType::Q6K));
  // Comparing bits with the AVX2 kernel is possible because Q6_K is one of the types whose two
  // forms round alike.
  EXPECT_EQ(bits(k(row.data(), row.size(), act.data(), act.size())),
            bits(dot_q6_k_avx2(row.data(), row.size(), act.data(), act.size())));
}

// ---- Integer four-column SIMD members ------------------------------------------

struct IntFourCase {
  const char* name;
  QuantType type;
  FourColumnKernel kernel;
};
// These are compared with the float reference and not with the per-type kernels, since their order
// of float operations is their own.
const IntFourCase kIntFour[] = {
    {"q2_k", QuantType::Q2K, dot4_q2_k_int_simd}, {"q3_k", QuantType::Q3K, dot4_q3_k_int_simd},
    {"q4_k", QuantType::Q4K, dot4_q4_k_int_simd}, {"q5_k", QuantType::Q5K, dot4_q5_k_int_simd},
    {"q6_k", QuantType::Q6K, dot4_q6_k_int_simd}, {"nvfp4", QuantType::NVFP4, dot4_nvfp4_int_simd},
};

class IntFourKernels : public ::testing::TestWithParam<IntFourCase> {};

TEST_P(IntFourKernels, AgreeWithTheReferenceAndKeepColumnsApart) {
  const IntFourCase& k = GetParam();
  std::mt19937 rng(61 + static_cast<unsigned>(k.type));
  // 320 values are usable only for NVFP4, whose blocks of 64 divide it; the 256-value types skip
  // it. That row ends inside its second activation block.
  for (std::size_t values : {256u, 1024u, 320u}) {
    if (values % block_size(k.type) != 0) continue;
    const auto row = random_row(k.type, values / block_size(k.type), rng);
    const auto a = random_act(values, rng), b = random_act(values + 256, rng), c = random_act(values, rng);
    const ActRow rows[4] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}, {a.data(), a.size()}};
    float out[4];
    k.kernel(out, row.data(), row.size(), rows);
    // Keeps the vectors in the order of the rows, so that a column is compared with the reference
    // for its own activations.
    const std::vector<BlockQ8K>* acts[4] = {&a, &b, &c, &a};
    for (int col = 0; col < 4; ++col) {
      const Reference ref = reference(k.type, row, values, *acts[col]);
      EXPECT_NEAR(out[col], ref.value, 2e-5 * ref.magnitude + 1e-6) << k.name << " n=" << values << " column " << col;
    }
    EXPECT_EQ(bits(out[3]), bits(out[0]));
    // A row's result does not depend on the other rows.
    const ActRow same[4] = {rows[1], rows[1], rows[1], rows[1]};
    float alone[4];
    k.kernel(alone, row.data(), row.size(), same);
    // The longer row now stands in all four places. Its result in column 2 must equal the one it
    // had in column 1 beside other rows, so nothing leaks between columns.
    EXPECT_EQ(bits(alone[2]), bits(out[1])) << k.name;
  }
  // An empty weight row must still write four zeros over these ones, and must not read the null
  // pointers.
  float out[4] = {1, 1, 1, 1};
  const ActRow none[4] = {};
  k.kernel(out, nullptr, 0, none);
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f));
}

TEST_P(IntFourKernels, AShortRowStopsTheCall) {
  const IntFourCase& k = GetParam();
  std::mt19937 rng(67);
  const auto row = random_row(k.type, 256 / block_size(k.type) + 1, rng);
  const auto one = random_act(256, rng), two = random_act(512, rng);
  // This time the last row is the short one, so a check that stops after three rows would miss it.
  const ActRow rows[4] = {{two.data(), 2}, {two.data(), 2}, {two.data(), 2}, {one.data(), 1}};
  float out[4];
  EXPECT_DEATH(k.kernel(out, row.data(), row.size(), rows), "index out of range: the index is 1 but the length is 1");
}

INSTANTIATE_TEST_SUITE_P(All, IntFourKernels, ::testing::ValuesIn(kIntFour),
                         [](const ::testing::TestParamInfo<IntFourCase>& i) { return std::string(i.param.name); });

// The integer scheme written out per element for Q4_K and Q6_K: the members
// must give its bits.
float plain_q4_k(const std::uint8_t* b, const BlockQ8K& a) {
  const float d = f16_to_f32(static_cast<std::uint16_t>(b[0] | b[1] << 8));
  const float dmin = f16_to_f32(static_cast<std::uint16_t>(b[2] | b[3] << 8));
  float blk = 0.0f;
  for (int g = 0; g < 8; ++g) {
    std::uint8_t sc, mn;
    q4_k_scale_min(g, b + 4, sc, mn);
    std::int32_t isum = 0;
    for (int l = 0; l < 32; ++l) {
      // Groups 2j and 2j + 1 share 32 bytes, the even one in the low nibbles and the odd one in
      // the high. Group 5, element 3 is the high nibble of byte 16 + 64 + 3 = 83.
      const std::uint8_t byte = b[16 + 32 * (g / 2) + l];
      isum += (g % 2 ? byte >> 4 : byte & 15) * a.qs[32 * g + l];
    }
    // The stored minimum is subtracted from the weights, so its sign is turned here and the bias
    // can simply be added.
    const float scale = static_cast<float>(sc) * d, min = -static_cast<float>(mn) * dmin;
    // One stored sum covers 16 activations, so a group of 32 needs two. A zero minimum, also -0.0,
    // takes the constant instead of reading the sums.
    const float bias = min != 0.0f ? min * static_cast<float>(a.bsums[2 * g] + a.bsums[2 * g + 1]) : 0.0f;
    // Scaled sum and bias are added first and the block total after that. The activation scale is
    // applied later by the caller, once for the whole block.
    blk = blk + (static_cast<float>(isum) * scale + bias);
  }
  return blk;
}
float plain_q6_k(const std::uint8_t* b, const BlockQ8K& a) {
  const float d = f16_to_f32(static_cast<std::uint16_t>(b[208] | b[209] << 8));
  float blk = 0.0f;
  for (int g = 0; g < 16; ++g) {
    std::int32_t isum = 0;
    for (int e = 16 * g; e < 16 * g + 16; ++e) {
      // Splits the element number into half, quarter and place. For e = 200 these are h = 1, t = 2
      // and l = 8, so the low bits are the high nibble of byte 72 and the high bits are bits 4 and
      // 5 of byte 168.
      const int h = e / 128, r = e % 128, t = r / 32, l = r % 32;
      const int low = (b[64 * h + 32 * (t % 2) + l] >> (4 * (t / 2))) & 15;
      const int high = (b[128 + 32 * h + l] >> (2 * t)) & 3;
      // The six-bit code runs from 0 to 63, and less 32 it gives weights from -32 to 31.
      isum += ((low | high << 4) - 32) * a.qs[e];
    }
    // The cast matters: scale bytes are signed, and 0x80 means -128 and not 128.
    blk = blk + static_cast<float>(isum) * (d * static_cast<float>(static_cast<std::int8_t>(b[192 + g])));
  }
  return blk;
}

TEST(IntFourKernelScheme, MembersGiveTheBitsOfThePlainScheme) {
  std::mt19937 rng(71);
  for (QuantType t : {QuantType::Q4K, QuantType::Q6K}) {
    auto row = random_row(t, 6, rng);
    // Clears the 12 bytes of packed scales and minimums in the third block, which sends it through
    // the branch that uses no activation sums.
    if (t == QuantType::Q4K) std::memset(row.data() + 2 * 144 + 4, 0, 12);  // a block without minimums
    const auto act = random_act(6 * 256, rng);
    float want = 0.0f;
    for (int i = 0; i < 6; ++i) {
      const std::uint8_t* b = row.data() + i * block_bytes(t);
      // Blocks are added in order, each multiplied by its activation scale before the addition.
      // This is the last step in which the rounding has to match.
      want = want + (t == QuantType::Q4K ? plain_q4_k(b, act[i]) : plain_q6_k(b, act[i])) * act[i].d;
    }
    const ActRow rows[4] = {{act.data(), 6}, {act.data(), 6}, {act.data(), 6}, {act.data(), 6}};
    float out[4];
    (t == QuantType::Q4K ? dot4_q4_k_int_simd : dot4_q6_k_int_simd)(out, row.data(), row.size(), rows);
    EXPECT_EQ(bits(out[0]), bits(want)) << quant_type_name(t);
  }
}

TEST(IntFourKernelScheme, ZeroMinimumsReadNoActivationSums) {
  std::mt19937 rng(73);
  auto row = random_row(QuantType::Q5K, 4, rng);
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t z = f32_to_f16(0.0f);
    std::memcpy(row.data() + i * 176 + 2, &z, 2);  // dmin 0
  }
  auto act = random_act(1024, rng);
  const ActRow rows[4] = {{act.data(), 4}, {act.data(), 4}, {act.data(), 4}, {act.data(), 4}};
  float base[4], garbled_out[4];
  dot4_q5_k_int_simd(base, row.data(), row.size(), rows);
  // A copy in which only the activation sums are changed; codes and scales stay the same. Equal
  // bits then mean that the sums have no influence when the minimum is zero.
  auto garbled = act;
  for (auto& b : garbled)
    for (auto& s : b.bsums) s = 30000;
  const ActRow g[4] = {{garbled.data(), 4}, {garbled.data(), 4}, {garbled.data(), 4}, {garbled.data(), 4}};
  dot4_q5_k_int_simd(garbled_out, row.data(), row.size(), g);
  EXPECT_EQ(bits(garbled_out[0]), bits(base[0]));
}

TEST(IntFourKernelScheme, SharedSwitchTableHoldsTheMembers) {
  const KernelTable& t = kernel_table();
  EXPECT_EQ(t.rows[quant_code(QuantType::Q4K)].int_four_simd, &dot4_q4_k_int_simd);
  EXPECT_EQ(t.rows[quant_code(QuantType::NVFP4)].int_four_simd, &dot4_nvfp4_int_simd);
}

// ---- The eight-lane forms, written out per element --------------------------
//
// Element e of a block goes to lane (e mod 32) / 4; each lane's exact integer
// sum is scaled into its f32 lane by a fused multiply-add, and the lanes are
// added as ((L0 + L4) + (L2 + L6)) + ((L1 + L5) + (L3 + L7)).

struct Lanes {
  // Running totals for a whole row. They must not be reset between blocks, because the kernels
  // reduce their lanes only once at the end.
  float l[8] = {};
  void add(const std::int32_t* p, float scale) {
    // std::fma rounds once, like the vector instruction. A separate multiplication and addition
    // could differ in the last bit.
    for (int i = 0; i < 8; ++i) l[i] = std::fma(static_cast<float>(p[i]), scale, l[i]);
  }
  float total() const { return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7])); }
};
// Puts the value together from two bytes, low byte first, so the field may stand at any address.
float f16_at(const std::uint8_t* p) { return f16_to_f32(static_cast<std::uint16_t>(p[0] | p[1] << 8)); }
int trit_of(std::uint8_t b, int n) { return ternary_digit(b, static_cast<unsigned>(n)); }

float lanes_legacy(QuantType t, const std::vector<std::uint8_t>& row, const std::vector<BlockQ8K>& act) {
  const std::size_t bb = block_bytes(t);
  // Two properties separate the four types: a fifth code bit stored apart, and an explicit minimum
  // in place of a fixed offset.
  const bool five = t == QuantType::Q5_0 || t == QuantType::Q5_1;
  const bool min = t == QuantType::Q4_1 || t == QuantType::Q5_1;
  Lanes lanes;
  float s = 0.0f;
  for (std::size_t i = 0; i < row.size() / bb; ++i) {
    const std::uint8_t* b = row.data() + i * bb;
    const BlockQ8K& a = act[i / 8];
    // Eight blocks share an activation block. Block 11 reads activation block 1 from value 96,
    // whose stored sums are numbers 6 and 7.
    const std::size_t o = 32 * (i % 8);
    // The nibbles are the last 16 bytes of a block in all four types, whatever stands before them.
    // The fifth bits, if there are any, are the 4 bytes just in front.
    const std::uint8_t* qs = b + bb - 16;
    std::uint32_t qh = 0;
    if (five) std::memcpy(&qh, qs - 4, 4);
    std::int32_t p[8] = {};
    for (int e = 0; e < 32; ++e) {
      // Low nibbles are elements 0 to 15 and high nibbles 16 to 31; bit e of the extra word adds
      // 16 to element e.
      int w = e < 16 ? qs[e] & 15 : qs[e - 16] >> 4;
      if (five) w += 16 * ((qh >> e) & 1);
      p[e / 4] += w * a.qs[o + e];
    }
    const float d = f16_at(b);
    lanes.add(p, a.d * d);
    // Codes stay unsigned in the lanes, so the zero point is corrected here. Without a stored
    // minimum it is 8 or 16 steps: a four-bit code of 8 gives 8 * d - 8 * d = 0.
    const float off = min ? f16_at(b + 2) : d * (five ? -16.0f : -8.0f);
    // The corrections collect in a sum of their own and meet the lanes only in the final addition.
    // Folding them into the lanes would change the rounding.
    s = s + (a.d * off) * static_cast<float>(a.bsums[o / 16] + a.bsums[o / 16 + 1]);
  }
  return s + lanes.total();
}

float lanes_q2_0(const std::vector<std::uint8_t>& row, const std::vector<BlockQ8K>& act) {
  Lanes lanes;
  float c = 0.0f;
  for (std::size_t i = 0; i < row.size() / 18; ++i) {
    const std::uint8_t* b = row.data() + 18 * i;
    const BlockQ8K& a = act[i / 4];
    const std::size_t o = 64 * (i % 4);
    std::int32_t p[8] = {}, sum = 0;
    // Four codes of two bits share a byte. Element 37 is in byte 2 + 9 = 11 at bit 2 and goes to
    // lane 1.
    for (int e = 0; e < 64; ++e) p[(e % 32) / 4] += ((b[2 + e / 4] >> (2 * (e % 4))) & 3) * a.qs[o + e];
    // Four stored sums of 16 activations cover the 64 values of the block.
    for (std::size_t k = o / 16; k < o / 16 + 4; ++k) sum += a.bsums[k];
    const float scale = a.d * f16_at(b);
    lanes.add(p, scale);
    // Codes 0 to 3 stand for -1 to 2, so the activation sum is taken off once. It is kept apart
    // from the lanes, which is why a row of zero weights gives only nearly zero in this form.
    c = c - static_cast<float>(sum) * scale;
  }
  return c + lanes.total();
}

float lanes_tq1_0(const std::vector<std::uint8_t>& row, const std::vector<BlockQ8K>& act) {
  Lanes lanes;
  for (std::size_t i = 0; i < row.size() / 54; ++i) {
    const std::uint8_t* b = row.data() + 54 * i;
    const BlockQ8K& a = act[i];
    int trit[256];
    // Byte groups hold their digits in planes: 32 bytes give five digits each for elements 0 to
    // 159, 16 bytes give 160 to 239, and the last 4 bytes give four digits each for 240 to 255.
    for (int n = 0; n < 5; ++n)
      for (int m = 0; m < 32; ++m) trit[32 * n + m] = trit_of(b[m], n);
    for (int n = 0; n < 5; ++n)
      for (int m = 0; m < 16; ++m) trit[160 + 16 * n + m] = trit_of(b[32 + m], n);
    for (int n = 0; n < 4; ++n)
      for (int m = 0; m < 4; ++m) trit[240 + 4 * n + m] = trit_of(b[48 + m], n);
    std::int32_t p[8] = {};
    for (int e = 0; e < 256; ++e) p[(e % 32) / 4] += trit[e] * a.qs[e];
    // Takes off the offset of 1 that the digits 0 to 2 carry. Lane l subtracts the sum of elements
    // 32l to 32l + 31, which are not the elements it added up. All 16 sums go in once, so the
    // block total is right, but the split affects the rounding and has to stay this way.
    for (int l = 0; l < 8; ++l) p[l] -= a.bsums[2 * l] + a.bsums[2 * l + 1];
    lanes.add(p, f16_at(b + 52) * a.d);
  }
  return lanes.total();
}

float lanes_ptq1_0(const std::vector<std::uint8_t>& row, const std::vector<BlockQ8K>& act) {
  Lanes lanes;
  for (std::size_t i = 0; i < row.size() / 28; ++i) {
    const std::uint8_t* b = row.data() + 28 * i;
    const BlockQ8K& a = act[i / 2];
    const std::size_t o = 128 * (i % 2);
    int trit[128];
    // The same digit planes for 128 elements: 16 bytes for elements 0 to 79, 8 bytes for 80 to 119
    // and 2 bytes for the last 8.
    for (int n = 0; n < 5; ++n)
      for (int m = 0; m < 16; ++m) trit[16 * n + m] = trit_of(b[m], n);
    for (int n = 0; n < 5; ++n)
      for (int m = 0; m < 8; ++m) trit[80 + 8 * n + m] = trit_of(b[16 + m], n);
    for (int n = 0; n < 4; ++n)
      for (int m = 0; m < 2; ++m) trit[120 + 2 * n + m] = trit_of(b[24 + m], n);
    std::int32_t p[8] = {};
    // Here the offset is removed from the digit before multiplying, so a lane holds only its own
    // elements and no stored sums are needed.
    for (int e = 0; e < 128; ++e) p[(e % 32) / 4] += (trit[e] - 1) * a.qs[o + e];
    lanes.add(p, f16_at(b + 26) * a.d);
  }
  return lanes.total();
}

float lanes_nvfp4(const std::vector<std::uint8_t>& row, const std::vector<BlockQ8K>& act) {
  Lanes lanes;
  for (std::size_t i = 0; i < row.size() / 36; ++i) {
    const std::uint8_t* b = row.data() + 36 * i;
    const BlockQ8K& a = act[i / 4];
    const std::size_t o = 64 * (i % 4);
    for (int h = 0; h < 2; ++h) {  // sub-blocks 2h (lanes 0..3) and 2h + 1 (lanes 4..7)
      std::int32_t p[8] = {};
      float scale[8];
      for (int half = 0; half < 2; ++half) {
        // Sub-block 3 comes from h = 1 and half = 1: its codes start at byte 28, it covers
        // elements 48 to 63 and it fills lanes 4 to 7.
        const int j = 2 * h + half;
        for (int v = 0; v < 16; ++v) {
          // Elements 0 to 7 of a sub-block are the low nibbles of its 8 bytes, elements 8 to 15
          // the high nibbles.
          const std::uint8_t code = v < 8 ? b[4 + 8 * j + v] & 15 : b[4 + 8 * j + v - 8] >> 4;
          p[4 * half + v / 4] += kvalues_fp4[code] * a.qs[o + 16 * j + v];
        }
        for (int l = 0; l < 4; ++l) scale[4 * half + l] = a.d * ue4m3_scale_table[b[j]];
      }
      // Lanes::add takes one scale for all lanes. Here the two halves have different scales, so
      // the fused step is written out.
      for (int l = 0; l < 8; ++l) lanes.l[l] = std::fma(static_cast<float>(p[l]), scale[l], lanes.l[l]);
    }
  }
  return lanes.total();
}

TEST(TypeRowKernelLanes, Avx2FormsFollowTheEightLaneSteps) {
  std::mt19937 rng(83);
  // 1344 values are 42 blocks of 32 or 21 of 64 and end inside an activation block. The number is
  // no multiple of 128, so the ternary types below leave it out.
  for (std::size_t values : {256u, 1024u, 1344u}) {
    const auto act = random_act(values, rng);
    // Compares bits and not values: these tests fix the exact order of operations of the AVX2
    // forms, so a change that is equally accurate but rounds differently also fails.
    const auto check = [&](QuantType t, RowKernel k, float want, const std::vector<std::uint8_t>& row) {
      EXPECT_EQ(bits(k(row.data(), row.size(), act.data(), act.size())), bits(want))
          << quant_type_name(t) << " n=" << values;
    };
    for (QuantType t : {QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1}) {
      const auto row = random_row(t, values / 32, rng);
      const RowKernel k = t == QuantType::Q4_0   ? dot_q4_0_avx2
                          : t == QuantType::Q4_1 ? dot_q4_1_avx2
                          : t == QuantType::Q5_0 ? dot_q5_0_avx2
                                                 : dot_q5_1_avx2;
      check(t, k, lanes_legacy(t, row, act), row);
    }
    const auto q2 = random_row(QuantType::Q2_0, values / 64, rng);
    check(QuantType::Q2_0, dot_q2_0_avx2, lanes_q2_0(q2, act), q2);
    const auto nv = random_row(QuantType::NVFP4, values / 64, rng);
    check(QuantType::NVFP4, dot_nvfp4_avx2, lanes_nvfp4(nv, act), nv);
    // A TQ1_0 block needs a whole activation block of 256 values.
    if (values % 256 == 0) {
      const auto tq = random_row(QuantType::TQ1_0, values / 256, rng);
      check(QuantType::TQ1_0, dot_tq1_0_avx2, lanes_tq1_0(tq, act), tq);
    }
    if (values % 128 == 0) {
      const auto pt = random_row(QuantType::PTQ1_0, values / 128, rng);
      check(QuantType::PTQ1_0, dot_ptq1_0_avx2, lanes_ptq1_0(pt, act), pt);
    }
  }
}

}  // namespace
}  // namespace torvex
