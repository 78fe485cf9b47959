/*
 * Pins the type table, the refusal messages and the row size arithmetic to literal values. A
 * hand-written list in code order is walked once, and each entry is checked through the lookups by
 * type and, where it has a ggml id, back from that id to the type. Ids that must be refused are
 * compared by their complete message text. A change to a code, a name, a block layout or the
 * wording therefore has to be repeated here.
 */
#include "quant/quant_type.hpp"

#include <gtest/gtest.h>

namespace torvex {
namespace {

struct Entry {
  QuantType type;
  const char* enumerator;
  const char* display;
  // A value of -1 marks a type that has no ggml id and so cannot be named by a model file's type
  // number.
  int ggml;
  // Elements per block; the next field is the size of that block in bytes, scales included.
  uint32_t block;
  uint32_t bytes;
};

// The whole table, in code order.
const Entry kTable[] = {
    {QuantType::F32, "F32", "F32", 0, 1, 4},          {QuantType::F16, "F16", "F16", 1, 1, 2},
    {QuantType::BF16, "BF16", "BF16", 30, 1, 2},      {QuantType::F8E4M3, "F8E4M3", "F8_E4M3", 43, 1, 1},
    {QuantType::Q1_0, "Q1_0", "Q1_0", 41, 128, 18},   {QuantType::Q2_0, "Q2_0", "Q2_0", 42, 64, 18},
    {QuantType::PQ2_0, "PQ2_0", "PQ2_0", 142, 128, 34}, {QuantType::TQ1_0, "TQ1_0", "TQ1_0", 34, 256, 54},
    {QuantType::TQ2_0, "TQ2_0", "TQ2_0", 35, 256, 66}, {QuantType::PTQ1_0, "PTQ1_0", "PTQ1_0", 143, 128, 28},
    {QuantType::PTQ1R, "PTQ1R", "PTQ1_0R", -1, 128, 34}, {QuantType::TQ2T, "TQ2T", "TQ2_T", 144, 128, 34},
    {QuantType::TQK6, "TQK6", "TQK6", 145, 128, 26},  {QuantType::TQK7, "TQK7", "TQK7", 146, 128, 30},
    {QuantType::Q4_0, "Q4_0", "Q4_0", 2, 32, 18},     {QuantType::Q4_1, "Q4_1", "Q4_1", 3, 32, 20},
    {QuantType::Q5_0, "Q5_0", "Q5_0", 6, 32, 22},     {QuantType::Q5_1, "Q5_1", "Q5_1", 7, 32, 24},
    {QuantType::Q8_0, "Q8_0", "Q8_0", 8, 32, 34},     {QuantType::Q8_1, "Q8_1", "Q8_1", 9, 32, 36},
    {QuantType::Q8K, "Q8K", "Q8_K", 15, 256, 292},    {QuantType::Q2K, "Q2K", "Q2_K", 10, 256, 84},
    {QuantType::Q3K, "Q3K", "Q3_K", 11, 256, 110},    {QuantType::Q4K, "Q4K", "Q4_K", 12, 256, 144},
    {QuantType::Q5K, "Q5K", "Q5_K", 13, 256, 176},    {QuantType::Q6K, "Q6K", "Q6_K", 14, 256, 210},
    {QuantType::IQ1S, "IQ1S", "IQ1_S", 19, 256, 50},  {QuantType::IQ1M, "IQ1M", "IQ1_M", 29, 256, 56},
    {QuantType::IQ2XXS, "IQ2XXS", "IQ2_XXS", 16, 256, 66}, {QuantType::IQ2XS, "IQ2XS", "IQ2_XS", 17, 256, 74},
    {QuantType::IQ2S, "IQ2S", "IQ2_S", 22, 256, 82},  {QuantType::IQ3XXS, "IQ3XXS", "IQ3_XXS", 18, 256, 98},
    {QuantType::IQ3S, "IQ3S", "IQ3_S", 21, 256, 110}, {QuantType::IQ4XS, "IQ4XS", "IQ4_XS", 23, 256, 136},
    {QuantType::IQ4NL, "IQ4NL", "IQ4_NL", 20, 32, 18}, {QuantType::MXFP4, "MXFP4", "MXFP4", 39, 32, 17},
    {QuantType::NVFP4, "NVFP4", "NVFP4", 40, 64, 36},
};

TEST(QuantType, TableInCodeOrder) {
  // Must be fatal: the loop indexes kTable by code and would run past its end if the list were
  // shorter.
  ASSERT_EQ(std::size(kTable), kQuantTypeCount);
  for (size_t code = 0; code < kQuantTypeCount; ++code) {
    const Entry& e = kTable[code];
    // The position in the list is the expected code, so inserting a type in the middle shifts
    // every code after it.
    EXPECT_EQ(quant_code(e.type), code);
    EXPECT_STREQ(quant_type_enumerator(e.type), e.enumerator);
    // Formatting through fmt gives the enumerator (Q4K), whereas quant_type_name gives the display
    // name (Q4_K).
    EXPECT_EQ(fmt::format("{}", e.type), e.enumerator);
    EXPECT_STREQ(quant_type_name(e.type), e.display);
    EXPECT_EQ(block_size(e.type), e.block) << e.display;
    EXPECT_EQ(block_bytes(e.type), e.bytes) << e.display;
    if (e.ggml < 0) {
      EXPECT_FALSE(ggml_type_of(e.type));
    } else {
      EXPECT_EQ(ggml_type_of(e.type), static_cast<uint32_t>(e.ggml));
      auto back = quant_type_from_ggml(static_cast<uint32_t>(e.ggml));
      // Fatal because the result is dereferenced on the next line.
      ASSERT_TRUE(back) << e.display;
      EXPECT_EQ(*back, e.type);
    }
  }
}

TEST(QuantType, Refusals) {
  // PTQ1_0R is absent from this list because it has no ggml id to be accepted by.
  const std::string supported =
      "; supported: F32 F16 BF16 F8_E4M3 Q1_0 Q2_0 PQ2_0 TQ1_0 TQ2_0 PTQ1_0 TQ2_T TQK6 TQK7 Q4_0 Q4_1 Q5_0 Q5_1 Q8_0 "
      "Q8_1 Q8_K Q2_K-Q6_K IQ1_S IQ1_M IQ2_XXS IQ2_XS IQ2_S IQ3_XXS IQ3_S IQ4_NL IQ4_XS MXFP4 NVFP4";
  struct Case {
    uint32_t id;
    std::string message;
  };
  // Begins with the closing parenthesis that the trellis cases leave open after their id, whereas
  // the general cases close it themselves.
  const std::string trellis =
      "): of the trellis types of Tarnwick's llama.cpp fork only TQ2_T, TQK6 and TQK7 (the Gyro-S and Gyro-M files) "
      "are supported, not the pair trellis of Gyro-L";
  // The ids cover types that have a name but no support, numbers without a name, and both edges of
  // the accepted run from 142 to 146: 141 below it and 147 above.
  const Case cases[] = {
      {24, "unsupported quant type I8 (ggml type id 24)" + supported},
      {28, "unsupported quant type F64 (ggml type id 28)" + supported},
      {4, "unsupported quant type unknown (ggml type id 4)" + supported},
      {38, "unsupported quant type unknown (ggml type id 38)" + supported},
      {150, "unsupported quant type unknown (ggml type id 150)" + supported},
      {141, "unsupported quant type unknown (ggml type id 141)" + supported},
      {147, "unsupported quant type TQP5 (ggml type id 147" + trellis},
      {148, "unsupported quant type TQP6 (ggml type id 148" + trellis},
      {149, "unsupported quant type TQP7 (ggml type id 149" + trellis},
  };
  for (const auto& c : cases) {
    auto r = quant_type_from_ggml(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().full(), c.message);
  }
  EXPECT_EQ(*quant_type_from_ggml(146), QuantType::TQK7);
}

TEST(QuantType, RowBytesDropsPartialBlocks) {
  EXPECT_EQ(row_bytes(QuantType::Q4_0, 32), 18u);
  EXPECT_EQ(row_bytes(QuantType::Q4_0, 40), 18u);
  // 4096 elements are 16 blocks of 256, and 16 * 292 = 4672.
  EXPECT_EQ(row_bytes(QuantType::Q8K, 4096), 4672u);
  EXPECT_EQ(row_bytes(QuantType::F32, 7), 28u);
  // One element short of a block yields no bytes at all, not a rounded-up block.
  EXPECT_EQ(row_bytes(QuantType::Q4K, 255), 0u);
  // The result, 2^41, does not fit in 32 bits, so the arithmetic has to be 64-bit throughout.
  EXPECT_EQ(row_bytes(QuantType::F16, uint64_t{1} << 40), uint64_t{2} << 40);
}

}  // namespace
}  // namespace torvex
