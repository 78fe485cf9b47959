/*
 * Checks the row decoder against hand-computed blocks, against rows rebuilt from its own helpers,
 * and by comparing its vector and scalar paths. The block tests lay out raw bytes, store the scale
 * with put_f16 and call decode, which passes the synthetic codebook so that trellis types can be
 * decoded too. The trellis tests build on each other: state extraction and index mapping are
 * pinned to fixed numbers, then reused to predict whole blocks and lookup tables. Where signed
 * zeros or NaN payloads matter, floats are compared through bits instead of by value.
 */
#include "quant/dequant.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "base/half.hpp"
#include "quant/trellis.hpp"
#include "support/alloc_counter.hpp"

namespace torvex {

// Lets test messages print a type by its display name. It sits outside the unnamed namespace
// because argument-dependent lookup from inside gtest searches the namespace of QuantType and
// would not look into a nested unnamed one.
std::ostream& operator<<(std::ostream& os, QuantType t) { return os << quant_type_name(t); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// Comparing bit patterns tells -0.0 from +0.0 and lets two equal NaNs match, neither of which ==
// on floats does.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Stores v as a half float in host byte order. The copy goes through memcpy because the offset
// need not be aligned; the buffer must already hold at + 2 bytes.
void put_f16(Bytes& b, std::size_t at, float v) {
  const std::uint16_t h = f32_to_f16(v);
  std::memcpy(b.data() + at, &h, 2);
}

// A codebook with the four known entries of the real one and distinct,
// f16-exact values everywhere else.
std::vector<float> synthetic_codebook() {
  // The loop below writes indices 0 to 4095, two floats for each of 2048 entries, so the size
  // constant must be at least 4096.
  std::vector<float> cb(kTrellisCodebookSize);
  for (int i = 0; i < 2048; ++i) {
    // The coprime moduli 251 and 241 keep the generated pairs distinct over 2048 entries, so a
    // wrong index shows up as a wrong value. Numerators of at most 125 fit the half-float
    // significand, and the largest magnitude, 125/32 = 3.90625, gives 32000 when scaled by 8192,
    // which still fits an int16.
    cb[2 * i] = static_cast<float>(i % 251 - 125) / 32.0f;
    cb[2 * i + 1] = static_cast<float>((i * 7) % 241 - 120) / 64.0f;
  }
  const float known[4][3] = {{0, -1.3251953125f, -0.62060546875f},
                             {1, -0.42529296875f, 1.2080078125f},
                             {2, -1.404296875f, 3.703125f},
                             {2047, -0.42626953125f, 0.9912109375f}};
  // The entry number travels in the float column and is cast back; 2047 is exact in a float. This
  // must run after the pattern loop, which would otherwise overwrite the known entries.
  for (const auto& k : known) {
    cb[2 * static_cast<int>(k[0])] = k[1];
    cb[2 * static_cast<int>(k[0]) + 1] = k[2];
  }
  return cb;
}

const std::vector<float>& codebook_values() {
  // The static vector lives until the program ends, so the pointer that codebook() passes on stays
  // valid for every test.
  static const std::vector<float> cb = synthetic_codebook();
  return cb;
}
TrellisCodebook codebook() { return TrellisCodebook(codebook_values().data(), kTrellisCodebookSize); }

// Decodes src into n floats preset to fill. Elements the decoder leaves alone keep that value,
// which is how the partial-block test sees where writing stopped.
std::vector<float> decode(QuantType t, const Bytes& src, std::size_t n, float fill = 777.0f) {
  std::vector<float> out(n, fill);
  dequantize_row(t, src.data(), src.size(), out.data(), out.size(), codebook());
  return out;
}

// ---- Plain element types --------------------------------------------------

TEST(Dequant, F8E4M3Values) {
  struct Case {
    std::uint8_t byte;
    float value;
  };
  // The finite codes follow sign, four exponent bits with bias 7 and three mantissa bits: 0x39 has
  // exponent 7 and mantissa 1, hence 1.125, and 0x7E has exponent 15 and mantissa 6, hence 256 *
  // 1.75 = 448. With exponent 0 the mantissa counts steps of 2^-9.
  const Case cases[] = {
      {0x7F, 0.0f},  {0xFF, 0.0f},          {0x80, 0.0f},       {0x00, 0.0f},         {0x01, 0x1p-9f},
      {0x81, -0x1p-9f}, {0x07, 7 * 0x1p-9f}, {0x08, 0x1p-6f},    {0x38, 1.0f},         {0x39, 1.125f},
      {0x7E, 448.0f}, {0xFE, -448.0f},       {0xB8, -1.0f},      {0x77, 240.0f},
  };
  for (const auto& c : cases) {
    const auto y = decode(QuantType::F8E4M3, Bytes{c.byte}, 1);
    // The NaN codes and negative zero give +0.0 exactly.
    EXPECT_EQ(bits(y[0]), bits(c.value)) << std::hex << int{c.byte};
  }
  // Every byte, through the row path, gives the table value.
  Bytes all(256);
  for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
  const auto y = decode(QuantType::F8E4M3, all, 256);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(bits(y[b]), bits(e4m3_value_table[b])) << b;
}

TEST(Dequant, Bf16QuietsNaNs) {
  struct Case {
    std::uint16_t in;
    std::uint32_t out;
  };
  // A signalling NaN gets its quiet bit set before the 16 bits move to the top half: 0x7F81
  // becomes 0x7FC1, then 0x7FC10000. Infinity, an ordinary number and -0.0 pass through with only
  // the shift.
  const Case cases[] = {{0x7F81, 0x7FC10000}, {0xFF81, 0xFFC10000}, {0x7FC1, 0x7FC10000},
                        {0x7F80, 0x7F800000}, {0x3F80, 0x3F800000}, {0x8000, 0x80000000}};
  for (const auto& c : cases) {
    Bytes b(2);
    std::memcpy(b.data(), &c.in, 2);
    EXPECT_EQ(bits(decode(QuantType::BF16, b, 1)[0]), c.out) << std::hex << c.in;
  }
}

// ---- The program's own formats: one hand-computed block each -------------

TEST(Dequant, Q1_0SignBits) {
  // The scale d comes first, then 16 bytes of sign bits, lowest bit first. A set bit means +d and
  // a clear one -d, so there is no zero. Bit 7 of the last byte is element 15 * 8 + 7 = 127.
  Bytes b(18, 0);
  put_f16(b, 0, 0.5f);
  b[2] = 0x05;   // elements 0 and 2 set
  b[17] = 0x80;  // element 127 set
  const auto y = decode(QuantType::Q1_0, b, 128);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(y[i], (i == 0 || i == 2 || i == 127) ? 0.5f : -0.5f) << i;
}

TEST(Dequant, TwoBitCodeFormats) {
  // Q2_0 and PQ2_0: element i in bits 2*(i%4) of byte i/4; code byte 0xE4 holds codes 0, 1, 2, 3.
  for (const auto t : {QuantType::Q2_0, QuantType::PQ2_0}) {
    const std::size_t n = block_size(t);
    Bytes b(block_bytes(t), 0x55);  // code 1 everywhere: zero
    put_f16(b, 0, 1.5f);
    b[2] = 0xE4;
    // The last code byte is 17 for the 64-element block and 33 for the 128-element one, since four
    // elements share a byte after the two scale bytes.
    b[2 + n / 4 - 1] = 0x1B;  // last byte: codes 3, 2, 1, 0
    const auto y = decode(t, b, n);
    // The value is (code - 1) * d, so with d = 1.5 the codes 0, 1, 2, 3 give -1.5, 0, 1.5 and 3.
    const float first[4] = {-1.5f, 0.0f, 1.5f, 3.0f}, last[4] = {3.0f, 1.5f, 0.0f, -1.5f};
    for (std::size_t i = 0; i < n; ++i) {
      const float want = i < 4 ? first[i] : i >= n - 4 ? last[i - (n - 4)] : 0.0f;
      EXPECT_EQ(y[i], want) << quant_type_name(t) << " " << i;
    }
  }
}

TEST(Dequant, PTQ1_0Digits) {
  // Byte 108 holds digits 1, 0, 2, 1, 0; byte 255 digits 2, 2, 2, 2, 2; byte 0 all zero.
  Bytes b(28, 0);
  // The scale follows the 26 digit bytes. Those cover the block in three strides: 16 bytes of five
  // digits 16 elements apart, 8 bytes of five digits 8 apart, and 2 bytes of four digits 2 apart,
  // giving 80 + 40 + 8 = 128 elements.
  put_f16(b, 26, 2.0f);
  b[0] = 108;    // elements 0, 16, 32, 48, 64
  b[16] = 255;   // elements 80, 88, 96, 104, 112
  b[25] = 108;   // elements 121, 123, 125, 127 (four digits)
  const auto y = decode(QuantType::PTQ1_0, b, 128);
  // Zero bytes hold digit 0, and (0 - 1) * 2.0 makes -2 the background value for elements that are
  // not set below.
  std::vector<float> want(128, -2.0f);
  const float d108[5] = {0.0f, -2.0f, 2.0f, 0.0f, -2.0f};
  for (int n = 0; n < 5; ++n) {
    want[16 * n] = d108[n];
    want[80 + 8 * n] = 2.0f;
  }
  // Bytes 24 and 25 carry only four digits, so the fifth digit of 108 has no element here.
  for (int n = 0; n < 4; ++n) want[121 + 2 * n] = d108[n];
  for (int i = 0; i < 128; ++i) EXPECT_EQ(y[i], want[i]) << i;

  std::uint8_t digits[128];
  // The unpacker returns the scale with its negation and writes digits in element order, so d *
  // (digit - 1) must reproduce the decoded row.
  const auto [d, neg_d] = unpack_ptq1_0(b.data(), digits);
  EXPECT_EQ(d, 2.0f);
  EXPECT_EQ(neg_d, -2.0f);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(d * (digits[i] - 1), y[i]) << i;
}

TEST(Dequant, PTQ1_0RCodes) {
  Bytes b(34, 0x55);
  put_f16(b, 32, -1.0f);
  b[0] = 0xE4;  // element 0 code 0, element 32 code 1, element 64 code 2, element 96 code 3
  const auto y = decode(QuantType::PTQ1R, b, 128);
  for (int i = 0; i < 128; ++i) {
    // The negative scale turns code 1 into 0 * -1 = -0.0, which is why this test compares bits.
    // Code 0 gives -1 * -1 = 1 and code 3 gives 2 * -1 = -2.
    const float want = i == 0 ? 1.0f : i == 64 ? -1.0f : i == 96 ? -2.0f : -0.0f;
    EXPECT_EQ(bits(y[i]), bits(want)) << i;
  }
}

// The repacked twin of a PTQ1_0 block decodes to the same floats.
TEST(Dequant, PTQ1_0AndItsRepackedTwinDecodeAlike) {
  std::mt19937 rng(7);
  const std::size_t blocks = 16;
  Bytes src(blocks * 28), packed(blocks * 34);
  for (auto& x : src) x = static_cast<std::uint8_t>(rng());
  for (std::size_t k = 0; k < blocks; ++k) {
    // Overwrites the random scale bytes with a multiple of 1/256 between -3.90625 and 3.90625. A
    // random half could be a NaN, and then the check of neg_d against -d could not hold.
    put_f16(src, k * 28 + 26, static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 256.0f);
    std::uint8_t digits[128];
    unpack_ptq1_0(src.data() + k * 28, digits);
    std::uint8_t* r = packed.data() + k * 34;
    // Clearing first is required because the packing loop ORs four 2-bit codes into each byte.
    std::memset(r, 0, 32);
    // Element i goes to byte i % 32 at bit 2 * (i / 32); element 70, for example, lands in byte 6
    // at bits 4 and 5. Digits are at most 2, so a code never spills into its neighbour.
    for (int i = 0; i < 128; ++i) r[i % 32] |= static_cast<std::uint8_t>(digits[i] << (2 * (i / 32)));
    std::memcpy(r + 32, src.data() + k * 28 + 26, 2);
  }
  // The unpacked digits match the scalar decoder element for element.
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint8_t digits[128];
    float y[128];
    const auto [d, neg_d] = unpack_ptq1_0(src.data() + k * 28, digits);
    decode_ptq1_0_block(src.data() + k * 28, y);
    EXPECT_EQ(neg_d, -d);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(bits(d * static_cast<float>(digits[i] - 1)), bits(y[i])) << k << " " << i;
  }
  const auto a = decode(QuantType::PTQ1_0, src, blocks * 128);
  const auto b = decode(QuantType::PTQ1R, packed, blocks * 128);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << i;
}

TEST(Dequant, TernaryDigitsOfEveryByte) {
  // Byte value = the digits read as a base-3 number scaled by 256/243 and rounded up.
  for (int v = 0; v < 243; ++v) {
    // Rounding up spreads 243 digit combinations over 256 byte values. The digits 1, 0, 2, 1, 0
    // read as 102, and (102 * 256 + 242) / 243 gives byte 108.
    const auto byte = static_cast<std::uint8_t>((v * 256 + 242) / 243);
    int x = v;
    // Digit 0 is the most significant, so the loop peels x from digit 4 downwards with x % 3 and x
    // / 3.
    for (int n = 4; n >= 0; --n, x /= 3) EXPECT_EQ(ternary_digit(byte, static_cast<unsigned>(n)), x % 3) << v;
  }
  // These high bytes must still yield digits no greater than 2, since a larger digit would decode
  // to a multiple of the scale that ternary weights do not have.
  for (int byte = 243; byte < 256; ++byte)
    for (unsigned n = 0; n < 5; ++n) EXPECT_LE(ternary_digit(static_cast<std::uint8_t>(byte), n), 2);
  for (unsigned n = 0; n < 5; ++n) EXPECT_EQ(ternary_digit(255, n), 2);
}

// ---- Published formats the oracle data does not cover --------------------

TEST(Dequant, Q8_1AndQ8_K) {
  Bytes q81(36);
  put_f16(q81, 0, 0.5f);
  put_f16(q81, 2, 1000.0f);  // the stored sum is not read
  // Covers the signed range from -128 to 120 in steps of 8; the cast stores each value as its
  // two's complement byte.
  for (int j = 0; j < 32; ++j) q81[4 + j] = static_cast<std::uint8_t>(j * 8 - 128);
  const auto y1 = decode(QuantType::Q8_1, q81, 32);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(y1[j], 0.5f * static_cast<float>(j * 8 - 128)) << j;

  // A 4-byte float scale and 256 signed bytes fill the first 260 bytes; the remaining 32 stay
  // zero.
  Bytes q8k(292);
  const float d = 0.01f;
  std::memcpy(q8k.data(), &d, 4);
  for (int j = 0; j < 256; ++j) q8k[4 + j] = static_cast<std::uint8_t>(j);
  const auto y2 = decode(QuantType::Q8K, q8k, 256);
  // 0.01 is not exact in binary, so equal bits require the decoder to round the way a single float
  // multiplication does. Byte 128 reads as -128.
  for (int j = 0; j < 256; ++j) EXPECT_EQ(bits(y2[j]), bits(d * static_cast<float>(static_cast<std::int8_t>(j)))) << j;
}

TEST(Dequant, MXFP4Exponents) {
  struct Case {
    std::uint8_t e;
    std::uint8_t code;
    float value;
  };
  // The result is 2^(e - 127) times the 4-bit value, where code 1 is 0.5 and code 7 is 6. Exponent
  // 0 reaches the subnormal 2^-128. At exponent 255 the scale 2^128 alone would overflow a float,
  // while its product with 0.5 is the finite 2^127.
  const Case cases[] = {
      {0, 1, 0x1p-128f}, {1, 1, 0x1p-127f}, {2, 1, 0x1p-126f}, {127, 2, 1.0f},     {128, 7, 12.0f},
      {128, 9, -1.0f},   {255, 1, 0x1p127f}, {255, 9, -0x1p127f}, {200, 8, 0.0f},
  };
  for (const auto& c : cases) {
    Bytes b(17, 0);
    b[0] = c.e;
    b[1] = c.code;                                  // element 0 (low nibble)
    b[16] = static_cast<std::uint8_t>(c.code << 4);  // element 31 (high nibble of byte 15)
    const auto y = decode(QuantType::MXFP4, b, 32);
    EXPECT_EQ(y[0], c.value) << int{c.e} << "/" << int{c.code};
    EXPECT_EQ(y[31], c.value) << int{c.e} << "/" << int{c.code};
    EXPECT_EQ(y[1], 0.0f);
  }
}

TEST(Dequant, NVFP4Scales) {
  struct Case {
    std::uint8_t scale;
    float s;
  };
  // Scales are half the E4M3 magnitude, because the 4-bit values are doubled (code 7 counts as 12,
  // not 6). The sign bit is dropped, so 0xB8 equals 0x38, yet it still matters at the top: 0x7F
  // gives 0 while 0xFF gives 480 / 2 = 240.
  const Case cases[] = {{0x7E, 224.0f}, {0x7F, 0.0f}, {0xFF, 240.0f}, {0x80, 0.0f},
                        {0x81, 0x1p-10f}, {0x38, 0.5f}, {0x07, 7 * 0x1p-10f}, {0xB8, 0.5f}};
  for (const auto& c : cases) {
    Bytes b(36, 0);
    b[0] = 0x38;  // sub-block 0 keeps scale 0.5
    b[2] = c.scale;  // sub-block 2: elements 32..47 from bytes 16..23
    for (int j = 0; j < 8; ++j) b[4 + 16 + j] = 0x97;  // low nibble 7 (12), high nibble 9 (-1)
    b[4] = 0x0F;                                        // element 0: code 15 (-12)
    const auto y = decode(QuantType::NVFP4, b, 64);
    EXPECT_EQ(y[0], -6.0f);
    // Within a 16-element sub-block the low nibbles of its eight bytes give the first eight
    // elements and the high nibbles the next eight.
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(y[32 + j], c.s * 12.0f) << std::hex << int{c.scale};
      EXPECT_EQ(y[40 + j], c.s * -1.0f) << std::hex << int{c.scale};
    }
  }
}

TEST(Dequant, TernaryPublishedFormatsEdgeCodes) {
  // TQ2_0 code 3 gives +2d.
  Bytes tq2(66, 0xFF);
  put_f16(tq2, 64, 0.25f);
  for (float v : decode(QuantType::TQ2_0, tq2, 256)) EXPECT_EQ(v, 0.5f);
  std::uint8_t codes[256];
  tq2[0] = 0x1B;  // element 0 code 3, 32 code 2, 64 code 1, 96 code 0
  const auto [d, neg] = unpack_tq2_0(tq2, codes);
  EXPECT_EQ(d, 0.25f);
  EXPECT_EQ(neg, -0.25f);
  EXPECT_EQ(codes[0], 3);
  EXPECT_EQ(codes[32], 2);
  EXPECT_EQ(codes[64], 1);
  EXPECT_EQ(codes[96], 0);
  // Elements from 128 on are read from the second 32 code bytes, which still hold 0xFF.
  EXPECT_EQ(codes[128], 3);
  // TQ1_0 bytes of 243 and above decode by the digit formula.
  Bytes tq1(54, 255);
  put_f16(tq1, 52, 1.0f);
  for (float v : decode(QuantType::TQ1_0, tq1, 256)) EXPECT_EQ(v, 1.0f);
}

// ---- Trellis formats --------------------------------------------------------

TEST(Trellis, WorkedStates) {
  EXPECT_EQ(trellis_indices(0), std::make_pair(0u, 0u));
  // State 1 serves as the worked example again further down, where entries 1265 and 1502 appear as
  // codebook offsets 2530 and 3004.
  EXPECT_EQ(trellis_indices(1), std::make_pair(1265u, 1502u));
  EXPECT_EQ(trellis_indices(0x7FFF), std::make_pair(245u, 65u));
}

TEST(Trellis, StateBitsOfTheCodeStream) {
  struct Case {
    std::size_t L;
    unsigned bit;  // the only set bit of the code stream
    unsigned step;
    std::uint32_t state;
  };
  // A state is a 15-bit window and each step brings in K = L / 4 new bits. For L = 24 and 28 the
  // steps walk backwards from the end of the stream: step k starts at bit 8 * L - K * (k + 1), so
  // with L = 24 step 0 starts at 186, step 1 at 180 and step 31 at 0.
  const Case cases[] = {
      // TQ2_T: step k reads byte k-1 (low 7 bits) and byte k, wrapping to byte 31.
      {32, 0, 0, 1}, {32, 7, 0, 128}, {32, 248, 0, 256}, {32, 254, 0, 0x4000}, {32, 255, 0, 0}, {32, 8, 1, 1},
      {32, 0, 1, 256},
      // TQK6: step 0 reads bits 186..191, then bits 0..8.
      {24, 186, 0, 1}, {24, 191, 0, 32}, {24, 0, 0, 64}, {24, 8, 0, 0x4000}, {24, 9, 0, 0}, {24, 0, 31, 1},
      {24, 14, 31, 0x4000}, {24, 15, 31, 0}, {24, 180, 1, 1},
      // TQK7: step 0 reads bits 217..223, then bits 0..7.
      {28, 217, 0, 1}, {28, 223, 0, 64}, {28, 0, 0, 128}, {28, 7, 0, 0x4000}, {28, 8, 0, 0}, {28, 14, 31, 0x4000},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> codes(c.L, 0);
    codes[c.bit / 8] = static_cast<std::uint8_t>(1u << (c.bit % 8));
    EXPECT_EQ(trellis_state(codes.data(), c.L, c.step), c.state) << c.L << " bit " << c.bit << " step " << c.step;
  }
  // Each state keeps the low 15 - K bits of the previous one as its high bits.
  std::mt19937 rng(3);
  for (const std::size_t L : {32u, 24u, 28u}) {
    const unsigned K = static_cast<unsigned>(L / 4);
    std::vector<std::uint8_t> codes(L);
    for (auto& x : codes) x = static_cast<std::uint8_t>(rng());
    // Starts at 1 because step 0 takes its high bits from the other end of the stream; the
    // single-bit cases above cover that wrap.
    for (unsigned k = 1; k < 32; ++k)
      EXPECT_EQ(trellis_state(codes.data(), L, k) >> K,
                trellis_state(codes.data(), L, k - 1) & ((1u << (15 - K)) - 1))
          << L << " " << k;
  }
}

TEST(Trellis, ZeroBlockRepeatsEntryZero) {
  Bytes b(34, 0);
  put_f16(b, 0, 2.0f);
  const auto y = decode(QuantType::TQ2T, b, 128);
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(y[4 * k], 2 * -1.3251953125f);
    EXPECT_EQ(y[4 * k + 1], 2 * -0.62060546875f);
    EXPECT_EQ(y[4 * k + 2], 2 * -1.3251953125f);
    EXPECT_EQ(y[4 * k + 3], 2 * -0.62060546875f);
  }
}

TEST(Trellis, BlocksDecodeStepByStep) {
  const auto& cb = codebook_values();
  std::mt19937 rng(11);
  for (const auto t : {QuantType::TQ2T, QuantType::TQK6, QuantType::TQK7}) {
    // The two bytes taken off are the scale at the front of each block; the rest is the code
    // stream, whose length also tells trellis_state which layout to read.
    const std::size_t bb = block_bytes(t), L = bb - 2;
    Bytes src(3 * bb);
    for (auto& x : src) x = static_cast<std::uint8_t>(rng());
    // Gives the blocks the scales 0.5, 1.5 and 2.5, so using a neighbouring block's scale would be
    // noticed. It must follow the random fill.
    for (int k = 0; k < 3; ++k) put_f16(src, k * bb, 0.5f + static_cast<float>(k));
    // Step 0 of the first block reads state 1 (TQ2_T: byte 31 zero, byte 0 one).
    if (t == QuantType::TQ2T) {
      src[2] = 1;
      src[2 + 31] = 0;
    }
    const auto y = decode(t, src, 3 * 128);
    for (int blk = 0; blk < 3; ++blk) {
      const float d = 0.5f + static_cast<float>(blk);
      for (unsigned k = 0; k < 32; ++k) {
        // Predicts each group of four floats with the state and index helpers that the tests above
        // pin down, so what is checked here is the scaling, the order and the stepping from block
        // to block.
        const auto [i1, i2] = trellis_indices(trellis_state(src.data() + blk * bb + 2, L, k));
        const float* v = &y[blk * 128 + 4 * k];
        EXPECT_EQ(v[0], d * cb[2 * i1]);
        EXPECT_EQ(v[1], d * cb[2 * i1 + 1]);
        EXPECT_EQ(v[2], d * cb[2 * i2]);
        EXPECT_EQ(v[3], d * cb[2 * i2 + 1]);
      }
    }
    if (t == QuantType::TQ2T) {
      EXPECT_EQ(y[0], 0.5f * cb[2 * 1265]);
      EXPECT_EQ(y[3], 0.5f * cb[2 * 1502 + 1]);
    }
  }
}

TEST(Trellis, LookupTables) {
  auto f32 = std::make_unique<float[][4]>(kTrellisStates);
  fill_trellis_table_f32(codebook(), f32.get());
  const auto& cb = codebook_values();
  const float e0[4] = {cb[0], cb[1], cb[0], cb[1]};
  const float e1[4] = {cb[2530], cb[2531], cb[3004], cb[3005]};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(f32[0][j], e0[j]);
    EXPECT_EQ(f32[1][j], e1[j]);
  }
  // The table gives what the block decoder gives for the same state.
  Bytes b(34, 0);
  put_f16(b, 0, 1.0f);
  // Only the low 7 bits of byte 31 enter the state of step 0: 0x7F << 8 | 0xFF is 0x7FFF. With a
  // scale of 1 the decoded floats are the table row itself.
  b[2 + 31] = 0x7F;
  b[2] = 0xFF;  // step 0 state 0x7FFF
  const auto y = decode(QuantType::TQ2T, b, 128);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(y[j], f32[0x7FFF][j]);

  // Rows 5 and 6 are overwritten to probe the conversion to round(v * 8192): halves round away
  // from zero, and 4.0 would be 32768, so it saturates at 32767, while -4.0 fits exactly as
  // -32768.
  f32[5][0] = 0.5f / 8192;
  f32[5][1] = -0.5f / 8192;
  f32[5][2] = 1.5f / 8192;
  f32[5][3] = 4.0f;
  f32[6][0] = -4.0f;
  f32[6][1] = -3.984375f;
  f32[6][2] = 3.83203125f;
  f32[6][3] = 2.49f / 8192;
  auto i16 = std::make_unique<std::int16_t[][4]>(kTrellisStates);
  fill_trellis_table_i16(f32.get(), i16.get());
  const std::int16_t want5[4] = {1, -1, 2, 32767}, want6[4] = {-32768, -32640, 31392, 2};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(i16[5][j], want5[j]) << j;
    EXPECT_EQ(i16[6][j], want6[j]) << j;
  }
  // A stride of 97 misses the altered rows 5 and 6. The synthetic entries stay within 3.90625, so
  // plain rounding without a clamp is the right expectation.
  for (std::size_t s = 0; s < kTrellisStates; s += 97)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(i16[s][j], std::lround(f32[s][j] * 8192.0f));
}

TEST(Trellis, RefusedWithoutCodebook) {
  for (const auto t : {QuantType::TQ2T, QuantType::TQK6, QuantType::TQK7}) {
    const auto r = require_decodable(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              fmt::format("{} weights cannot be decoded by this build: the trellis encodings TQ2_T, TQK6 and TQK7 "
                          "need a codebook that this build does not carry; use a model file in another encoding",
                          quant_type_name(t)));
  }
  for (std::size_t code = 0; code < kQuantTypeCount; ++code) {
    const auto t = static_cast<QuantType>(code);
    if (t != QuantType::TQ2T && t != QuantType::TQK6 && t != QuantType::TQK7) {
      EXPECT_TRUE(require_decodable(t)) << t;
    }
  }
}

// The first call names a trellis type without passing a codebook, the second hands over a span one
// byte short. Each must end the process with its message; gtest runs the statement in a child
// process, so the remaining tests go on.
TEST(DequantDeathTest, BrokenCallsStop) {
  Bytes b(66, 0);
  float y[128];
  EXPECT_DEATH(dequantize_row(QuantType::TQK6, b.data(), 26, y, 128), "TQK6 weights reached the decoder");
  std::uint8_t codes[256];
  EXPECT_DEATH(unpack_tq2_0(std::span<const std::uint8_t>(b.data(), 65), codes), "66 needed");
}

// ---- Sizes, partial blocks, allocation --------------------------------------

TEST(Dequant, OnlyWholeBlocksPresentInBothBuffers) {
  struct Case {
    QuantType type;
    std::size_t src_bytes, dst_len, decoded;
  };
  // The expected count is the smaller number of whole blocks in the two buffers, times the block
  // size. For TQK7, 59 bytes hold one 30-byte block although 256 floats have room for two, so 128
  // elements are written.
  const Case cases[] = {
      {QuantType::Q4_0, 18, 31, 0},    // destination shorter than a block
      {QuantType::Q4_0, 36, 40, 32},   // room for 1.25 blocks
      {QuantType::Q4_0, 40, 64, 64},   // surplus source bytes
      {QuantType::Q4_0, 35, 64, 32},   // source holds 1.9 blocks
      {QuantType::Q4_0, 17, 64, 0},    // source shorter than a block
      {QuantType::F32, 10, 8, 2},      // straight copy of whole floats
      {QuantType::F32, 40, 3, 3},
      {QuantType::F16, 7, 8, 3},
      {QuantType::Q4K, 144 * 2, 511, 256},
      {QuantType::PTQ1_0, 28 * 3, 1000, 384},
      {QuantType::TQK7, 30 * 2 - 1, 256, 128},
      {QuantType::NVFP4, 36, 63, 0},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    Bytes src(c.src_bytes);
    for (auto& x : src) x = static_cast<std::uint8_t>(rng() & 0x3F);  // keeps scales finite and non-zero
    // The longer destination has room for at least one more block of any type. Matching it shows
    // that the elements written do not depend on how much space follows them.
    const auto full = decode(c.type, src, c.dst_len + 256, 777.0f);
    const auto y = decode(c.type, src, c.dst_len, 777.0f);
    for (std::size_t i = 0; i < c.dst_len; ++i) {
      if (i < c.decoded) {
        ASSERT_NE(y[i], 777.0f) << c.type << " " << i;
        ASSERT_EQ(bits(y[i]), bits(full[i])) << c.type << " " << i;
      } else
        ASSERT_EQ(y[i], 777.0f) << c.type << " " << c.src_bytes << "/" << c.dst_len << " element " << i;
    }
  }
}

TEST(Dequant, DecodingAllocatesNothing) {
  // The codebook and both buffers are built before the counter is read, since their own
  // allocations would otherwise be counted. The loop has no assertions for the same reason.
  const auto cb = codebook();
  Bytes src(4096, 0x11);
  std::vector<float> dst(4096);
  const std::uint64_t before = fixture::allocation_count();
  for (std::size_t code = 0; code < kQuantTypeCount; ++code) {
    const auto t = static_cast<QuantType>(code);
    dequantize_row(t, src.data(), src.size(), dst.data(), dst.size(), cb);
    dequantize_row_scalar(t, src.data(), src.size(), dst.data(), dst.size(), cb);
  }
  EXPECT_EQ(fixture::allocation_count(), before);
}

// ---- The vector path equals the scalar path -----------------------------

TEST(Dequant, VectorPathEqualsScalarPathOnRandomBlocks) {
  std::mt19937 rng(1234);
  const auto cb = codebook();
  for (std::size_t code = 0; code < kQuantTypeCount; ++code) {
    const auto t = static_cast<QuantType>(code);
    // Odd counts leave a remainder after any power-of-two vector width, so the tail handling is
    // compared as well.
    const std::size_t blocks = block_size(t) == 1 ? 1031 : 37;
    const std::size_t n = blocks * block_size(t);
    for (int round = 0; round < 4; ++round) {
      Bytes src(row_bytes(t, n));
      for (auto& x : src) x = static_cast<std::uint8_t>(rng());
      if (round == 3) std::memset(src.data(), 0xFF, src.size() / 3);  // saturated codes
      // The three extra floats lie beyond the length passed to the decoders, so a write past the
      // end by one path alone appears as a difference.
      std::vector<float> a(n + 3, 5.0f), s(n + 3, 5.0f);
      dequantize_row(t, src.data(), src.size(), a.data(), n, cb);
      dequantize_row_scalar(t, src.data(), src.size(), s.data(), n, cb);
      for (std::size_t i = 0; i < n + 3; ++i) {
        // Random scales can be NaN, and the payload of a NaN product may differ between
        // instruction sequences, so two NaNs count as equal. For F16 and BF16 the NaN bits must
        // agree too.
        if (std::isnan(a[i]) && std::isnan(s[i]) && t != QuantType::F16 && t != QuantType::BF16) continue;
        ASSERT_EQ(bits(a[i]), bits(s[i])) << t << " round " << round << " element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace torvex
