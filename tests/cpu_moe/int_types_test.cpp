// Integer kernels of the low-bit, FP4, K-quant and IQ types against the
// dequantisers (checked against the published vectors) and against each other.
#include "cpu_moe/int_types.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu_moe/kquant_int.hpp"
#include "kernel_fixture.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

using kernel_test::random_floats;
using kernel_test::random_row;

struct IntSet {
  QuantType type;
  RowKernel scalar, simd;
  FourColumnKernel four_scalar, four_simd;
};

#define SET(T, name) {QuantType::T, dot_##name##_int, dot_##name##_int_simd, dot4_##name##_int, dot4_##name##_int_simd}
const IntSet kSets[] = {
    SET(Q1_0, q1_0),       SET(Q2_0, q2_0),       SET(PQ2_0, pq2_0),   SET(TQ1_0, tq1_0),
    SET(TQ2_0, tq2_0),     SET(PTQ1_0, ptq1_0),   SET(PTQ1R, ptq1_0r), SET(MXFP4, mxfp4),
    SET(NVFP4, nvfp4),     SET(Q2K, q2_k),        SET(Q3K, q3_k),      SET(Q4K, q4_k),
    SET(Q5K, q5_k),        SET(Q6K, q6_k),        SET(IQ1S, iq1_s),    {QuantType::IQ1M, dot_iq1_m_int, dot_iq1_m_int, dot4_iq1_m_int, dot4_iq1_m_int},
    SET(IQ2XXS, iq2_xxs),  SET(IQ2XS, iq2_xs),    SET(IQ2S, iq2_s),    SET(IQ3XXS, iq3_xxs),
    SET(IQ3S, iq3_s),      SET(IQ4XS, iq4_xs),    SET(IQ4NL, iq4_nl),
};
#undef SET

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
// The bits, but every NaN as one value: which NaN operand an addition passes
// on depends on the operand order the compiler picks, not on the kernel.
std::uint32_t value_bits(float f) { return std::isnan(f) ? 0x7FC00000u : bits(f); }

// Activations from N(0,1) with a few outliers, quantised; then a few values
// set to -128 (what NaN inputs give) with the partial sums kept exact.
std::vector<BlockQ8K> activations(std::size_t values, std::mt19937& rng) {
  auto x = random_floats(values, rng);
  for (std::size_t i = 0; i < values; i += 97) x[i] *= 20.0f;
  auto act = quantize_q8k(x);
  for (auto& b : act) {
    for (int k = 0; k < 4; ++k) b.qs[rng() % 256] = -128;
    for (int j = 0; j < 16; ++j) {
      int s = 0;
      for (int e = 0; e < 16; ++e) s += b.qs[16 * j + e];
      b.bsums[j] = static_cast<std::int16_t>(s);
    }
  }
  return act;
}

// The magnitude of the offset terms that the types with a bias factor carry
// through bsums (their float steps round against these, not against w * x).
double offset_magnitude(QuantType t, const std::vector<std::uint8_t>& row, const std::vector<BlockQ8K>& act) {
  const std::size_t bb = block_bytes(t), bs = block_size(t), nb = row.size() / bb;
  const auto absx = [&](std::size_t from, std::size_t n) {
    double s = 0;
    for (std::size_t e = from; e < from + n; ++e) s += std::fabs(static_cast<double>(act[e / 256].d) * act[e / 256].qs[e % 256]);
    return s;
  };
  const auto half = [](const std::uint8_t* p) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return std::fabs(static_cast<double>(f16_to_f32(h)));
  };
  double m = 0;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row.data() + i * bb;
    switch (t) {
      case QuantType::TQ2_0: m += half(b + 64) * absx(i * bs, bs); break;
      case QuantType::PTQ1_0: m += half(b + 26) * absx(i * bs, bs); break;
      case QuantType::PTQ1R: m += half(b + 32) * absx(i * bs, bs); break;
      case QuantType::Q2K:
        for (int j = 0; j < 16; ++j) m += half(b + 82) * (b[j] >> 4) * absx(i * bs + 16 * j, 16);
        break;
      case QuantType::Q4K: case QuantType::Q5K:
        for (int j = 0; j < 8; ++j) {
          std::uint8_t sc, mc;
          q4_k_scale_min(j, b + 4, sc, mc);
          m += half(b + 2) * mc * absx(i * bs + 32 * j, 32);
        }
        break;
      default: break;
    }
  }
  return m;
}

class IntTypeKernels : public ::testing::TestWithParam<IntSet> {};

TEST_P(IntTypeKernels, AgreeWithTheDequantisedDoubleDot) {
  const IntSet& k = GetParam();
  std::mt19937 rng(31 + static_cast<unsigned>(k.type));
  for (std::size_t values : {256u, 512u, 2048u}) {
    const std::size_t blocks = values / block_size(k.type);
    const auto row = random_row(k.type, blocks, rng);
    const auto act = activations(values, rng);
    std::vector<float> w(values);
    dequantize_row(k.type, row.data(), row.size(), w.data(), w.size());
    double want = 0, mag = 0;
    for (std::size_t e = 0; e < values; ++e) {
      const double x = static_cast<double>(act[e / 256].d) * act[e / 256].qs[e % 256];
      want += static_cast<double>(w[e]) * x;
      mag += std::fabs(static_cast<double>(w[e]) * x);
    }
    const double tol = 1e-5 * (mag + offset_magnitude(k.type, row, act)) + 1e-30;
    EXPECT_NEAR(k.scalar(row.data(), row.size(), act.data(), act.size()), want, tol)
        << quant_type_name(k.type) << " n=" << values;
  }
}

TEST_P(IntTypeKernels, FormsAndColumnsGiveTheOneRowBits) {
  const IntSet& k = GetParam();
  std::mt19937 rng(47 + static_cast<unsigned>(k.type));
  const std::size_t bs = block_size(k.type);
  for (std::size_t blocks : {1u, 3u, 8u, 9u, 17u}) {
    const std::size_t values = blocks * bs, need = (values + 255) / 256;
    const auto row = random_row(k.type, blocks, rng);
    // Four rows of different block counts, each enough for the weight row.
    std::vector<BlockQ8K> acts[4];
    for (int c = 0; c < 4; ++c) acts[c] = activations(256 * (need + c % 3), rng);
    ActRow rows[4];
    for (int c = 0; c < 4; ++c) rows[c] = {acts[c].data(), acts[c].size()};
    float four[4], four_simd[4];
    k.four_scalar(four, row.data(), row.size(), rows);
    k.four_simd(four_simd, row.data(), row.size(), rows);
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(std::string(quant_type_name(k.type)) + " blocks=" + std::to_string(blocks) + " column " +
                   std::to_string(c));
      const float one = k.scalar(row.data(), row.size(), acts[c].data(), acts[c].size());
      EXPECT_EQ(bits(k.simd(row.data(), row.size(), acts[c].data(), acts[c].size())), bits(one));
      EXPECT_EQ(bits(four[c]), bits(one));
      EXPECT_EQ(bits(four_simd[c]), bits(one));
    }
    // Swapping two rows swaps their outputs and nothing else.
    std::swap(rows[1], rows[3]);
    float swapped[4];
    k.four_simd(swapped, row.data(), row.size(), rows);
    EXPECT_EQ(bits(swapped[0]), bits(four_simd[0]));
    EXPECT_EQ(bits(swapped[1]), bits(four_simd[3]));
    EXPECT_EQ(bits(swapped[2]), bits(four_simd[2]));
    EXPECT_EQ(bits(swapped[3]), bits(four_simd[1]));
  }
}

TEST_P(IntTypeKernels, ExtremeBytesKeepTheFormsEqual) {
  // Every weight byte 0x00, 0xFF, 0x80 or 0x7C (scales that overflow or are
  // NaN included) against activations of -128 and a huge activation scale.
  const IntSet& k = GetParam();
  const std::size_t blocks = 512 / block_size(k.type);
  std::vector<float> x(512, std::numeric_limits<float>::quiet_NaN());
  x[0] = 1.0f;
  auto act = quantize_q8k(x);
  act[1].d = 1e30f;
  for (std::uint8_t fill : {0x00, 0xFF, 0x80, 0x7C}) {
    const std::vector<std::uint8_t> row(block_bytes(k.type) * blocks, fill);
    const ActRow rows[4] = {{act.data(), 2}, {act.data(), 2}, {act.data(), 2}, {act.data(), 2}};
    const float one = k.scalar(row.data(), row.size(), act.data(), 2);
    float four[4], four_simd[4];
    k.four_scalar(four, row.data(), row.size(), rows);
    k.four_simd(four_simd, row.data(), row.size(), rows);
    EXPECT_EQ(value_bits(k.simd(row.data(), row.size(), act.data(), 2)), value_bits(one)) << int(fill);
    EXPECT_EQ(value_bits(four[1]), value_bits(one)) << int(fill);
    EXPECT_EQ(value_bits(four_simd[2]), value_bits(one)) << int(fill);
  }
}

TEST_P(IntTypeKernels, ShortRowsReadNothingAndTrailingBytesAreIgnored) {
  const IntSet& k = GetParam();
  std::mt19937 rng(3);
  const std::size_t bb = block_bytes(k.type);
  const auto row = random_row(k.type, 2, rng);
  EXPECT_EQ(bits(k.scalar(row.data(), bb - 1, nullptr, 0)), bits(0.0f));
  EXPECT_EQ(bits(k.simd(row.data(), bb - 1, nullptr, 0)), bits(0.0f));
  float out[4] = {1, 1, 1, 1};
  const ActRow none[4] = {};
  k.four_scalar(out, row.data(), bb - 1, none);
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f));
  out[0] = 1;
  k.four_simd(out, row.data(), 0, none);
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f));
  const auto act = activations(256, rng);
  const float one = k.scalar(row.data(), bb, act.data(), act.size());
  EXPECT_EQ(bits(k.scalar(row.data(), 2 * bb - 1, act.data(), act.size())), bits(one));
  EXPECT_EQ(bits(k.simd(row.data(), bb + 1, act.data(), act.size())), bits(one));
}

bool reads_bsums(QuantType t) {
  return t == QuantType::TQ2_0 || t == QuantType::PTQ1_0 || t == QuantType::PTQ1R || t == QuantType::Q2K ||
         t == QuantType::Q4K || t == QuantType::Q5K;
}

TEST_P(IntTypeKernels, OnlyTheOffsetTypesReadThePartialSums) {
  const IntSet& k = GetParam();
  std::mt19937 rng(17);
  const auto row = random_row(k.type, 2048 / block_size(k.type), rng);
  auto act = activations(2048, rng);
  std::vector<BlockQ8K> acts[4] = {act, act, act, act};
  const float base = k.scalar(row.data(), row.size(), act.data(), 8);
  for (auto& b : acts[2])
    for (auto& s : b.bsums) s = static_cast<std::int16_t>(s + 300);
  ActRow rows[4];
  for (int c = 0; c < 4; ++c) rows[c] = {acts[c].data(), 8};
  float four[4], four_simd[4];
  k.four_scalar(four, row.data(), row.size(), rows);
  k.four_simd(four_simd, row.data(), row.size(), rows);
  const float moved = k.scalar(row.data(), row.size(), acts[2].data(), 8);
  EXPECT_EQ(bits(k.simd(row.data(), row.size(), acts[2].data(), 8)), bits(moved));
  EXPECT_EQ(reads_bsums(k.type), bits(moved) != bits(base)) << quant_type_name(k.type);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(bits(four[c]), bits(c == 2 ? moved : base)) << c;
    EXPECT_EQ(bits(four_simd[c]), bits(c == 2 ? moved : base)) << c;
  }
}

// An activation array whose end is the start of an inaccessible page: any
// read past its last block faults instead of stopping with the index error.
class GuardedBlocks {
 public:
  explicit GuardedBlocks(std::size_t count) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bytes_ = (count * sizeof(BlockQ8K) + page - 1) / page * page + page;
    base_ = static_cast<std::uint8_t*>(mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + bytes_ - page, page, PROT_NONE);
    blocks_ = reinterpret_cast<BlockQ8K*>(base_ + bytes_ - page - count * sizeof(BlockQ8K));
    std::mt19937 rng(1);
    const auto act = activations(256 * (count ? count : 1), rng);
    std::memcpy(static_cast<void*>(blocks_), act.data(), count * sizeof(BlockQ8K));
  }
  ~GuardedBlocks() { munmap(base_, bytes_); }
  GuardedBlocks(const GuardedBlocks&) = delete;
  GuardedBlocks& operator=(const GuardedBlocks&) = delete;
  const BlockQ8K* data() const { return blocks_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t bytes_ = 0;
  BlockQ8K* blocks_ = nullptr;
};

TEST_P(IntTypeKernels, ARowOneBlockShortStopsBeforeReadingIt) {
  const IntSet& k = GetParam();
  std::mt19937 rng(9);
  // Weight blocks that need three activation blocks; the rows hold two.
  const std::size_t blocks = 512 / block_size(k.type) + 1;
  const auto row = random_row(k.type, blocks, rng);
  const GuardedBlocks two(2), three(3);
  const std::string msg = "index out of range: the index is 2 but the length is 2";
  EXPECT_DEATH(k.scalar(row.data(), row.size(), two.data(), 2), msg);
  EXPECT_DEATH(k.simd(row.data(), row.size(), two.data(), 2), msg);
  const ActRow rows[4] = {{three.data(), 3}, {three.data(), 3}, {two.data(), 2}, {three.data(), 3}};
  float out[4];
  EXPECT_DEATH(k.four_scalar(out, row.data(), row.size(), rows), msg);
  EXPECT_DEATH(k.four_simd(out, row.data(), row.size(), rows), msg);
}

INSTANTIATE_TEST_SUITE_P(Types, IntTypeKernels, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<IntSet>& i) { return quant_type_name(i.param.type); });

TEST(IntTypeRepack, Ptq1AndItsRepackGiveTheSameBits) {
  std::mt19937 rng(21);
  const std::size_t blocks = 6;
  auto src = random_row(QuantType::PTQ1_0, blocks, rng);
  // Valid digits only: a byte of five digits is below 243, of four below 81.
  for (std::size_t i = 0; i < blocks; ++i) {
    for (int j = 0; j < 24; ++j) src[28 * i + j] = static_cast<std::uint8_t>(src[28 * i + j] % 243);
    for (int j = 24; j < 26; ++j) src[28 * i + j] = static_cast<std::uint8_t>(src[28 * i + j] % 81);
  }
  std::vector<std::uint8_t> rep(34 * blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint8_t digits[128];
    unpack_ptq1_0(src.data() + 28 * i, digits);
    std::uint8_t* r = rep.data() + 34 * i;
    std::memset(r, 0, 32);
    for (int e = 0; e < 128; ++e) r[e % 32] = static_cast<std::uint8_t>(r[e % 32] | (digits[e] << (2 * (e / 32))));
    std::memcpy(r + 32, src.data() + 28 * i + 26, 2);
  }
  const auto act = activations(768, rng);
  const float a = dot_ptq1_0_int(src.data(), src.size(), act.data(), 3);
  EXPECT_EQ(bits(dot_ptq1_0r_int(rep.data(), rep.size(), act.data(), 3)), bits(a));
  EXPECT_EQ(bits(dot_ptq1_0r_int_simd(rep.data(), rep.size(), act.data(), 3)), bits(a));
}

TEST(IntTypeBias, Q2KZeroMinimumsWithNaNDminGiveNaNInBothForms) {
  std::mt19937 rng(5);
  auto row = random_row(QuantType::Q2K, 2, rng);
  const auto act = activations(512, rng);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 16; ++j) row[84 * i + j] &= 0x0F;  // no minimum nibbles
  }
  // dmin = +0 / -0: the same value as without minimums.
  for (std::uint16_t dmin : {0x0000, 0x8000}) {
    for (int i = 0; i < 2; ++i) std::memcpy(row.data() + 84 * i + 82, &dmin, 2);
    const float one = dot_q2_k_int(row.data(), row.size(), act.data(), 2);
    EXPECT_EQ(bits(dot_q2_k_int_simd(row.data(), row.size(), act.data(), 2)), bits(one));
    float four[4];
    const ActRow rows[4] = {{act.data(), 2}, {act.data(), 2}, {act.data(), 2}, {act.data(), 2}};
    dot4_q2_k_int_simd(four, row.data(), row.size(), rows);
    EXPECT_EQ(bits(four[0]), bits(one));
  }
  // A NaN dmin times a zero nibble is (-0) * NaN = NaN: the result is NaN.
  const std::uint16_t nan = 0x7E00;
  std::memcpy(row.data() + 82, &nan, 2);
  EXPECT_TRUE(std::isnan(dot_q2_k_int(row.data(), row.size(), act.data(), 2)));
  EXPECT_TRUE(std::isnan(dot_q2_k_int_simd(row.data(), row.size(), act.data(), 2)));
}

// ---- Hand-built blocks against hand-derived weights ----------------------

std::uint16_t h16(float v) { return f32_to_f16(v); }
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

struct EdgeCase {
  const char* name;
  QuantType type;
  std::vector<std::uint8_t> row;
  std::vector<double> weights;  // what each value of the row must weigh
};

std::vector<EdgeCase> edge_cases() {
  std::vector<EdgeCase> cases;
  const auto add = [&](const char* name, QuantType t, std::vector<std::uint8_t> row, std::vector<double> w) {
    cases.push_back({name, t, std::move(row), std::move(w)});
  };
  {  // Q1_0: every sign bit clear weighs -d.
    std::vector<std::uint8_t> b(18, 0);
    put16(b, 0, h16(0.5f));
    add("q1_0 signs clear", QuantType::Q1_0, b, std::vector<double>(128, -0.5));
  }
  {  // Q2_0: code byte 0x1B holds codes 3, 2, 1, 0 (+2, +1, 0, -1); 0x55 is all zero weights.
    std::vector<std::uint8_t> b(18, 0x55);
    put16(b, 0, h16(2.0f));
    b[2] = 0x1B;
    std::vector<double> w(64, 0.0);
    w[0] = 4, w[1] = 2, w[2] = 0, w[3] = -2;
    add("q2_0 byte 0x1b", QuantType::Q2_0, b, w);
  }
  {  // Q2_0: block 5 meets activation block 1 at value 64.
    std::vector<std::uint8_t> b(6 * 18, 0x55);
    for (int i = 0; i < 6; ++i) put16(b, 18 * i, h16(1.0f));
    std::memset(b.data() + 5 * 18 + 2, 0xAA, 16);
    std::vector<double> w(384, 0.0);
    for (int e = 320; e < 384; ++e) w[e] = 1.0;
    add("q2_0 block 5", QuantType::Q2_0, b, w);
  }
  {  // PTQ1_0 bytes of 128 (digits 1: weight 0) and 255 (digits 2: weight +d); block 3 meets bsums[8..15] of block 1.
    std::vector<std::uint8_t> b(4 * 28, 128);
    for (int i = 0; i < 4; ++i) put16(b, 28 * i + 26, h16(0.25f));
    std::memset(b.data() + 3 * 28, 255, 26);
    std::vector<double> w(512, 0.0);
    for (int e = 384; e < 512; ++e) w[e] = 0.25;
    add("ptq1_0 digits 1 and 2", QuantType::PTQ1_0, b, w);
  }
  {  // TQ1_0: bytes of 128 weigh 0, bytes of 255 weigh +d.
    std::vector<std::uint8_t> b(2 * 54, 128);
    std::memset(b.data() + 54, 255, 52);
    put16(b, 52, h16(3.0f));
    put16(b, 54 + 52, h16(3.0f));
    std::vector<double> w(512, 0.0);
    for (int e = 256; e < 512; ++e) w[e] = 3.0;
    add("tq1_0 digits 1 and 2", QuantType::TQ1_0, b, w);
  }
  {  // MXFP4 exponents 127 (the E2M1 values themselves), 0 (2^-128, not 0) and 134.
    std::vector<std::uint8_t> b(3 * 17, 0);
    b[0] = 127, b[17] = 0, b[34] = 134;
    for (int i = 0; i < 3; ++i) b[17 * i + 1] = 0xF3;  // value 0: code 3 (1.5), value 16: code 15 (-6)
    std::vector<double> w(96, 0.0);
    const double s[3] = {0.5, std::ldexp(1.0, -128), std::ldexp(1.0, 6)};
    for (int i = 0; i < 3; ++i) w[32 * i] = 3 * s[i], w[32 * i + 16] = -12 * s[i];
    add("mxfp4 exponents", QuantType::MXFP4, b, w);
  }
  {  // NVFP4 scale bytes 0x7F and 0x80 weigh nothing, 0xFF scales by 240.
    std::vector<std::uint8_t> b(36, 0x22);  // every code 2: doubled value 2
    b[0] = 0x7F, b[1] = 0x80, b[2] = 0xFF, b[3] = 0x38;  // 0x38: E = 7, M = 0: 0.5
    std::vector<double> w(64, 0.0);
    for (int e = 32; e < 48; ++e) w[e] = 240.0 * 2;
    for (int e = 48; e < 64; ++e) w[e] = 0.5 * 2;
    add("nvfp4 scale bytes", QuantType::NVFP4, b, w);
  }
  {  // Q3_K all zero: -4 everywhere at scale (0 - 32) d; all ones: 3 everywhere at scale (63 - 32) d.
    std::vector<std::uint8_t> b(2 * 110, 0);
    std::memset(b.data() + 110, 0xFF, 108);
    put16(b, 108, h16(0.125f));
    put16(b, 218, h16(0.125f));
    std::vector<double> w(512);
    for (int e = 0; e < 256; ++e) w[e] = -4 * -32 * 0.125;
    for (int e = 256; e < 512; ++e) w[e] = 3 * 31 * 0.125;
    add("q3_k zero and ones", QuantType::Q3K, b, w);
  }
  {  // Q4_K: bits 6 and 7 of scale bytes 0..3 become bits 4 and 5 of scale codes 4..7, of bytes 4..7 those of the minimums.
    std::vector<std::uint8_t> b(144, 0x11);  // every value 1
    put16(b, 0, h16(1.0f));
    put16(b, 2, h16(1.0f));
    const std::uint8_t sc[12] = {0xC1, 0x42, 0x83, 0x04, 0x40, 0x80, 0xC0, 0x00, 0x21, 0x43, 0x65, 0x87};
    std::memcpy(b.data() + 4, sc, 12);
    // scale codes 0..3: 1, 2, 3, 4; 4..7: 1|48, 3|16, 5|32, 7|0; minimums 0..3: 0, 0, 0, 0; 4..7: 2|16, 4|32, 6|48, 8|0.
    const int s[8] = {1, 2, 3, 4, 49, 19, 37, 7}, m[8] = {0, 0, 0, 0, 18, 36, 54, 8};
    std::vector<double> w(256);
    for (int e = 0; e < 256; ++e) w[e] = s[e / 32] * 1.0 - m[e / 32];
    add("q4_k high scale bits", QuantType::Q4K, b, w);
    std::vector<std::uint8_t> b5(176, 0);
    std::memcpy(b5.data(), b.data(), 16);
    std::memset(b5.data() + 16, 0xFF, 32);      // every fifth bit set: +16
    std::memset(b5.data() + 48, 0x11, 128);
    for (int e = 0; e < 256; ++e) w[e] = s[e / 32] * 17.0 - m[e / 32];
    add("q5_k high scale bits", QuantType::Q5K, b5, w);
  }
  {  // IQ1_S: a grid value -1 gives -7 with delta +1 and -9 with delta -1 (times d (2s + 1) / 8).
    int idx = 0, at = 0;
    for (idx = 0; idx < 2048; ++idx) {
      for (at = 0; at < 8; ++at)
        if (((iq1s_grid[idx] >> (8 * at)) & 255) == 255) break;
      if (at < 8) break;
    }
    std::vector<std::uint8_t> b(50, 0);
    put16(b, 0, h16(1.0f));
    for (int g = 0; g < 8; ++g) b[2 + 4 * g] = static_cast<std::uint8_t>(idx & 255);
    for (int g = 0; g < 8; ++g) {
      const std::uint16_t w = static_cast<std::uint16_t>((idx >> 8) | (g == 1 ? 0x8000 : 0));  // scale field 0
      std::memcpy(b.data() + 34 + 2 * g, &w, 2);
    }
    std::vector<double> w(256);
    for (int g = 0; g < 8; ++g)
      for (int r = 0; r < 4; ++r)
        for (int t = 0; t < 8; ++t) {
          const auto entry = r == 0 ? iq1s_grid[idx] : iq1s_grid[0];
          const int v = static_cast<std::int8_t>((entry >> (8 * t)) & 255);
          w[32 * g + 8 * r + t] = (8.0 * v + (g == 1 ? -1 : 1)) / 8.0;
        }
    EXPECT_EQ(w[at], -7.0 / 8);
    EXPECT_EQ(w[32 + at], -9.0 / 8);
    add("iq1_s grid -1", QuantType::IQ1S, b, w);
  }
  {  // IQ1_M: zero top nibbles give the block scale +0: nothing.
    std::vector<std::uint8_t> b(56, 0x5A);
    for (int k = 0; k < 4; ++k) b[48 + 2 * k + 1] &= 0x0F;
    add("iq1_m zero scale", QuantType::IQ1M, b, std::vector<double>(256, 0.0));
  }
  {  // IQ2_XXS: sign field 1 (entry 129) negates values 0 and 7 of the run; scale field 0 gives d / 8.
    std::vector<std::uint8_t> b(66, 0);
    put16(b, 0, h16(1.0f));
    const std::uint32_t e = 1;  // run 0 sign field 1, others 0, scale 0
    std::memcpy(b.data() + 6, &e, 4);
    std::vector<double> w(256);
    for (int v = 0; v < 256; ++v) {
      const int m = static_cast<int>((iq2xxs_grid[0] >> (8 * (v % 8))) & 255);
      w[v] = m * 0.125 * ((v == 0 || v == 7) ? -1 : 1);
    }
    add("iq2_xxs sign field 1", QuantType::IQ2XXS, b, w);
  }
  {  // IQ2_S: qh 0xE4 gives the runs of its group the index bits 0, 1, 2, 3.
    std::vector<std::uint8_t> b(82, 0);
    put16(b, 0, h16(1.0f));
    b[66] = 0xE4;
    std::vector<double> w(256);
    for (int v = 0; v < 256; ++v) {
      const int idx = v < 32 ? 256 * (v / 8) : 0;
      w[v] = static_cast<double>((iq2s_grid[idx] >> (8 * (v % 8))) & 255) * 0.125;
    }
    add("iq2_s qh 0xe4", QuantType::IQ2S, b, w);
  }
  {  // IQ3_S: scale byte 0x5A gives group 0 the factor 21 d and group 1 11 d; a qh bit adds 256 to the index.
    std::vector<std::uint8_t> b(110, 0);
    put16(b, 0, h16(1.0f));
    b[106] = 0x5A;
    b[66] = 0x01;  // group 0, first grid index of run 0
    std::vector<double> w(256);
    for (int v = 0; v < 256; ++v) {
      const int idx = v < 4 ? 256 : 0;
      const double f = v < 32 ? 21 : v < 64 ? 11 : 1;
      w[v] = static_cast<double>((iq3s_grid[idx] >> (8 * (v % 4))) & 255) * f;
    }
    add("iq3_s scale 0x5a and qh", QuantType::IQ3S, b, w);
  }
  {  // IQ4_XS: ls 0 gives -32 d, 32 gives 0, 63 gives 31 d.
    std::vector<std::uint8_t> b(136, 0x99);  // every code 9: value 13
    put16(b, 0, h16(1.0f));
    // groups 0, 1, 2: ls 0, 32, 63; the rest 32.
    const std::uint16_t sh = 0b1010101010'11'10'00;
    std::memcpy(b.data() + 2, &sh, 2);
    b[4] = 0x00, b[5] = 0x0F, b[6] = 0x00, b[7] = 0x00;
    std::vector<double> w(256, 0.0);
    for (int e = 0; e < 32; ++e) w[e] = 13 * -32.0;
    for (int e = 64; e < 96; ++e) w[e] = 13 * 31.0;
    add("iq4_xs ls 0 32 63", QuantType::IQ4XS, b, w);
  }
  {  // IQ4_NL: nine blocks need two activation blocks; block 8 meets values 0..31 of the second.
    std::vector<std::uint8_t> b(9 * 18, 0x88);  // code 8: value 1
    std::vector<double> w(288, 0.0);
    for (int i = 0; i < 9; ++i) put16(b, 18 * i, h16(i == 8 ? 2.0f : 0.0f));
    for (int e = 256; e < 288; ++e) w[e] = 2.0;
    add("iq4_nl nine blocks", QuantType::IQ4NL, b, w);
  }
  return cases;
}

const IntSet& set_of(QuantType t) {
  for (const IntSet& s : kSets)
    if (s.type == t) return s;
  std::abort();
}

TEST(IntTypeEdgeBlocks, HandBuiltBlocksWeighWhatTheirFieldsSay) {
  std::mt19937 rng(77);
  for (const EdgeCase& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    const IntSet& k = set_of(c.type);
    const std::size_t need = (c.weights.size() + 255) / 256;
    const auto act = activations(256 * need, rng);
    double want = 0, mag = 0;
    for (std::size_t e = 0; e < c.weights.size(); ++e) {
      const double x = static_cast<double>(act[e / 256].d) * act[e / 256].qs[e % 256];
      want += c.weights[e] * x;
      mag += std::fabs(c.weights[e] * x);
    }
    const float got = k.scalar(c.row.data(), c.row.size(), act.data(), need);
    EXPECT_NEAR(got, want, 1e-6 * mag + 1e-300);
    // The dequantiser reads the same weights.
    std::vector<float> w(c.weights.size());
    dequantize_row(c.type, c.row.data(), c.row.size(), w.data(), w.size());
    for (std::size_t e = 0; e < w.size(); ++e) ASSERT_NEAR(w[e], c.weights[e], 1e-6 * std::fabs(c.weights[e]) + 1e-300) << e;
    EXPECT_EQ(bits(k.simd(c.row.data(), c.row.size(), act.data(), need)), bits(got));
    const ActRow rows[4] = {{act.data(), need}, {act.data(), need}, {act.data(), need}, {act.data(), need}};
    float four[4];
    k.four_simd(four, c.row.data(), c.row.size(), rows);
    EXPECT_EQ(bits(four[3]), bits(got));
  }
}

TEST(IntTypeEdgeBlocks, Mxfp4RowOfSixteenBytesIsZeroWithoutReading) {
  const std::vector<std::uint8_t> row(16, 0x77);
  EXPECT_EQ(bits(dot_mxfp4_int(row.data(), 16, nullptr, 0)), bits(0.0f));
  EXPECT_EQ(bits(dot_mxfp4_int_simd(row.data(), 16, nullptr, 0)), bits(0.0f));
}

TEST(IntTypeEdgeBlocks, Ptq1Block3UsesTheUpperHalfOfBlock1sSums) {
  std::mt19937 rng(8);
  auto row = random_row(QuantType::PTQ1_0, 4, rng);
  for (int i = 0; i < 3; ++i) put16(row, 28 * i + 26, 0);  // only block 3 counts
  auto act = activations(512, rng);
  const float base = dot_ptq1_0_int(row.data(), row.size(), act.data(), 2);
  auto lower = act;
  lower[1].bsums[3] = static_cast<std::int16_t>(lower[1].bsums[3] + 100);
  lower[0].bsums[12] = static_cast<std::int16_t>(lower[0].bsums[12] + 100);
  EXPECT_EQ(bits(dot_ptq1_0_int_simd(row.data(), row.size(), lower.data(), 2)), bits(base));
  auto upper = act;
  upper[1].bsums[12] = static_cast<std::int16_t>(upper[1].bsums[12] + 100);
  EXPECT_NE(bits(dot_ptq1_0_int_simd(row.data(), row.size(), upper.data(), 2)), bits(base));
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// The real tables: every switch combination and processor, every code.
TEST(IntTypeSelection, TheTablesHandOutTheIntegerSetsForTheNewTypes) {
  const KernelTable& t = kernel_table();
  const KernelCpu cpus[] = {{false, false}, {true, false}, {true, true}};
  const KernelSwitches switches[] = {{}, {true, false, false, false}, {false, true, false, false},
                                     {true, true, false, false}, {false, false, false, true},
                                     {false, false, true, false}, {true, false, false, true}};
  // Types that have no per-type kernel of their own: always the integer sets.
  const auto own_int_only = [](QuantType q) {
    return q == QuantType::Q1_0 || q == QuantType::PQ2_0 || q == QuantType::TQ2_0 || q == QuantType::MXFP4;
  };
  for (const IntSet& k : kSets) {
    const std::uint8_t code = quant_code(k.type);
    EXPECT_EQ(t.rows[code].int_one_scalar, k.scalar) << quant_type_name(k.type);
    EXPECT_EQ(t.rows[code].int_one_simd, k.simd) << quant_type_name(k.type);
    EXPECT_EQ(t.rows[code].int_four_scalar, k.four_scalar) << quant_type_name(k.type);
    EXPECT_EQ(t.rows[code].int_four_simd, k.four_simd) << quant_type_name(k.type);
    for (const KernelCpu& cpu : cpus)
      for (const KernelSwitches& sw : switches) {
        SCOPED_TRACE(std::string(quant_type_name(k.type)) + " shared=" + std::to_string(sw.shared_int) +
                     " scalar=" + std::to_string(sw.scalar) + " avx512=" + std::to_string(sw.avx512));
        const RowKernel row = select_row_kernel_with(code, sw, cpu, t);
        const FourColumnKernel four = select_four_column_kernel_with(code, sw, cpu, t);
        EXPECT_NE(row, nullptr);  // every integer type has a one-row kernel in every case
        if (sw.shared_int) {
          EXPECT_EQ(row, sw.scalar ? k.scalar : k.simd);
          EXPECT_EQ(four, sw.scalar ? k.four_scalar : k.four_simd);
        } else if (own_int_only(k.type)) {
          EXPECT_EQ(row, sw.scalar ? k.scalar : k.simd);
          EXPECT_EQ(four, sw.scalar ? k.four_scalar : k.four_simd);
        }
      }
  }
  // The IQ types take their own kernels; the integer set only under the shared switch.
  for (QuantType q : {QuantType::IQ2XXS, QuantType::IQ3S, QuantType::IQ4NL}) {
    EXPECT_EQ(select_row_kernel_with(quant_code(q), {}, cpus[0], t), t.rows[quant_code(q)].one_simd);
    EXPECT_EQ(select_row_kernel_with(quant_code(q), {false, true, false, false}, cpus[0], t),
              t.rows[quant_code(q)].one_scalar);
    EXPECT_EQ(select_row_kernel_with(quant_code(q), {true, false, false, false}, cpus[0], t),
              t.rows[quant_code(q)].int_one_simd);
  }
}

}  // namespace
}  // namespace torvex
