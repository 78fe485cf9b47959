// The trellis tables and kernels, on a stand-in codebook installed by this
// test binary (the build carries none).
#include "cpu_moe/trellis_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/half.hpp"
#include "cpu_moe/q8k.hpp"
#include "quant/dequant.hpp"
#include "quant/trellis.hpp"

namespace torvex {
namespace {

// Comparing bit patterns tells 0.0 from -0.0 and accepts no rounding difference at all.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Entries 0, 1, 2 and 2047 as the real codebook has them; pairs 100 and 101
// probe the int16 rounding; the rest random values that f16 holds exactly.
const std::vector<float>& stand_in() {
  // Built once and kept for the life of the process, so the pointer handed out by install() stays
  // valid and repeated installs carry the same values.
  static const std::vector<float> cb = [] {
    std::vector<float> c(kTrellisCodebookSize);
    std::mt19937 rng(2024);
    std::normal_distribution<float> d(0.0f, 1.07f);
    // The clamp keeps random entries inside the int16 range after scaling: 3.984375 * 8192 =
    // 32640. Only the probes written further down reach the saturating path. The trip through f16
    // makes the values ones that f16 holds exactly.
    for (float& v : c) v = f16_to_f32(f32_to_f16(std::clamp(d(rng), -3.984375f, 3.83203125f)));
    const float known[][2] = {{-1.3251953125f, -0.62060546875f}, {-0.42529296875f, 1.2080078125f},
                              {-1.404296875f, 3.703125f}};
    // Pair k sits at floats 2k and 2k + 1, so pair 2047 is at 4094 and 4095. These writes and the
    // probes come after the f16 rounding on purpose: 32767.75 / 8192 needs 17 significant bits and
    // f16 has 11.
    for (int k = 0; k < 3; ++k) c[2 * k] = known[k][0], c[2 * k + 1] = known[k][1];
    c[4094] = -0.42626953125f, c[4095] = 0.9912109375f;
    c[200] = 0.5f / 8192, c[201] = -2.5f / 8192;  // ties away from zero: 1, -3
    c[202] = 32767.75f / 8192, c[203] = -32768.5f / 8192;  // rounded past the range, clamped: 32767, -32768
    return c;
  }();
  return cb;
}
void install() { install_trellis_codebook_for_tests(TrellisCodebook(stand_in().data(), kTrellisCodebookSize)); }

// First: the process has no codebook yet.
TEST(TrellisTables, FirstUseWithoutACodebookStopsTheProcess) {
  // A death test runs its statement in a child process, so the failure leaves no half-built table
  // behind here and the later tests can still install a codebook. This test has to run before any
  // call of install().
  EXPECT_DEATH(trellis_table_f32(), "trellis codebook");
  EXPECT_DEATH(trellis_table_i16(), "trellis codebook");
}

// Both threads ask for both tables. If each thread built its own copy, the addresses would differ.
TEST(TrellisTables, ConcurrentFirstReadersSeeOneTable) {
  install();
  // Thread a writes slots 0 and 1, thread b slots 2 and 3, so no lock is needed; the joins make
  // the writes visible before the comparison.
  const void* seen[4] = {};
  std::thread a([&] { seen[0] = trellis_table_i16(); seen[1] = trellis_table_f32(); });
  std::thread b([&] { seen[2] = trellis_table_i16(); seen[3] = trellis_table_f32(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  EXPECT_EQ(seen[0], static_cast<const void*>(trellis_table_i16()));
}

TEST(TrellisTables, EntriesAndIntegerRounding) {
  install();
  const float (*f)[4] = trellis_table_f32();
  const std::int16_t (*q)[4] = trellis_table_i16();
  const std::vector<float>& c = stand_in();
  EXPECT_EQ(std::vector<float>(f[0], f[0] + 4), (std::vector<float>{c[0], c[1], c[0], c[1]}));
  // A table row is two codebook pairs side by side. State 1 names pairs 1265 and 1502, hence
  // floats 2530, 2531 and 3004, 3005.
  EXPECT_EQ(std::vector<float>(f[1], f[1] + 4), (std::vector<float>{c[2530], c[2531], c[3004], c[3005]}));
  EXPECT_EQ(trellis_indices(1), (std::pair<std::uint32_t, std::uint32_t>{1265, 1502}));
  for (std::size_t s = 0; s < kTrellisStates; ++s)
    for (int j = 0; j < 4; ++j) {
      // std::round takes ties away from zero, and the clamp comes before the cast because
      // converting an out-of-range value to int16 is undefined.
      const double v = std::clamp(std::round(double(f[s][j]) * 8192.0), -32768.0, 32767.0);
      ASSERT_EQ(q[s][j], static_cast<std::int16_t>(v)) << s;
    }
  // The probes of pairs 100 and 101, through a state that names them first.
  std::uint32_t s100 = 0, s101 = 0;
  // Keeps the last state whose first pair is the probe. Zero can mean "not found" because state 0
  // names pair 0, as checked above.
  for (std::uint32_t s = 0; s < kTrellisStates; ++s) {
    if (trellis_indices(s).first == 100) s100 = s;
    if (trellis_indices(s).first == 101) s101 = s;
  }
  ASSERT_NE(s100, 0u);
  ASSERT_NE(s101, 0u);
  EXPECT_EQ(q[s100][0], 1);
  EXPECT_EQ(q[s100][1], -3);
  EXPECT_EQ(q[s101][0], 32767);
  EXPECT_EQ(q[s101][1], -32768);
}

// The states, bit by bit as the formats define them.
std::uint32_t state_of(const std::uint8_t* s, std::size_t L, unsigned k) {
  // With 32 bytes a group has a byte of its own: byte k gives the low 8 bits and the byte before
  // it, going round from 0 to 31, gives the 7 bits above.
  if (L == 32) return static_cast<std::uint32_t>((s[(k + 31) % 32] & 0x7F) << 8 | s[k]);
  // A group advances by b bits, 6 for 24 bytes and 7 for 28, though a state is 15 bits wide;
  // neighbouring states therefore overlap.
  const unsigned b = static_cast<unsigned>(L / 4), B = static_cast<unsigned>(8 * L);
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 15; ++i) {
    // Groups run from the end of the stream to its start. For 24 bytes and k = 0 the first bit is
    // 6 * 31 = 186, bit 2 of byte 23; at i = 6 the position reaches 192 and wraps to bit 0.
    const unsigned n = (b * (31 - k) + i) % B;
    v |= static_cast<std::uint32_t>((s[n / 8] >> (n % 8)) & 1) << i;
  }
  return v;
}

TEST(TrellisStates, FollowTheStreamLayouts) {
  std::mt19937 rng(5);
  for (std::size_t L : {24u, 28u, 32u}) {
    std::uint8_t s[32];
    std::uint32_t st[32];
    // Uniform streams give the same state in any layout, so this checks the width alone: fifteen
    // ones are 32767.
    for (std::uint8_t fill : {0x00, 0xFF}) {
      std::memset(s, fill, L);
      trellis_block_states(s, L, st);
      for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(st[k], fill ? 32767u : 0u) << L;
    }
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < L; ++i) s[i] = static_cast<std::uint8_t>(rng());
      trellis_block_states(s, L, st);
      for (unsigned k = 0; k < 32; ++k) ASSERT_EQ(st[k], state_of(s, L, k)) << L << " group " << k;
      // Group 0 wraps: TQK6 takes bits 2..7 of byte 23, byte 0 and bit 0 of
      // byte 1; TQ2_T byte 0 below the low seven bits of byte 31.
      if (L == 24) {
        // Six bits from byte 23, eight from byte 0 and one from byte 1 make the 15 bits of the
        // state.
        EXPECT_EQ(st[0], static_cast<std::uint32_t>(s[23] >> 2 | s[0] << 6 | (s[1] & 1) << 14));
      }
      if (L == 32) {
        EXPECT_EQ(st[0], static_cast<std::uint32_t>(s[0] | (s[31] & 0x7F) << 8));
      }
    }
  }
}

// ---- Kernels ----------------------------------------------------------------

struct Kind {
  const char* name;
  QuantType type;
  // Bytes of packed states in a block. A two-byte f16 scale stands in front, so blocks are 34, 26
  // and 30 bytes long.
  std::size_t stream;
  RowKernel avx2, avx512;
  FloatRowKernel f32;
};
// TQ2_T lists its AVX2 kernel in both slots, so for that type the comparison of the two forms
// compares a kernel with itself.
const Kind kKinds[] = {{"tq2_t", QuantType::TQ2T, 32, dot_tq2_t_avx2, dot_tq2_t_avx2, dot_tq2_t_f32},
                       {"tqk6", QuantType::TQK6, 24, dot_tqk6_avx2, dot_tqk6_avx512, dot_tqk6_f32},
                       {"tqk7", QuantType::TQK7, 28, dot_tqk7_avx2, dot_tqk7_avx512, dot_tqk7_f32}};

std::vector<std::uint8_t> random_row(const Kind& k, std::size_t blocks, std::mt19937& rng) {
  std::vector<std::uint8_t> row(blocks * (k.stream + 2));
  for (auto& b : row) b = static_cast<std::uint8_t>(rng());
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  for (std::size_t i = 0; i < blocks; ++i) {
    // Overwrites the random scale bytes, since a random f16 could be infinite or NaN and make the
    // comparisons useless.
    const std::uint16_t h = f32_to_f16(d(rng));
    std::memcpy(row.data() + i * (k.stream + 2), &h, 2);
  }
  return row;
}
std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

// The integer kernels' steps written out: lane t takes positions p with
// (p mod 16) / 2 = t.
float integer_steps(const Kind& k, const std::vector<std::uint8_t>& row, const BlockQ8K* act) {
  const std::int16_t (*q)[4] = trellis_table_i16();
  const std::size_t bb = k.stream + 2;
  float L[8] = {};
  for (std::size_t i = 0; i < row.size() / bb; ++i) {
    const std::uint8_t* b = row.data() + i * bb;
    // A weight block covers 128 values and an activation block 256, so two weight blocks share
    // one: weight block 3 meets activation block 1 from position 128.
    const BlockQ8K& a = act[i / 2];
    std::int32_t lane[8] = {};
    // Position 21 belongs to group 5, element 1, and goes to lane (21 mod 16) / 2 = 2. A lane adds
    // 16 products of at most 32768 * 128 in size, about 67 million, so int32 cannot overflow.
    for (unsigned p = 0; p < 128; ++p)
      lane[(p % 16) / 2] += q[state_of(b + 2, k.stream, p / 4)][p % 4] * a.qs[128 * (i % 2) + p];
    // The two scales are multiplied first and then enter one fused step per lane. Another grouping
    // would round differently and break the bit comparison.
    const float c = f16_to_f32(static_cast<std::uint16_t>(b[0] | b[1] << 8)) * a.d;
    for (int t = 0; t < 8; ++t) L[t] = std::fma(static_cast<float>(lane[t]), c, L[t]);
  }
  // The lanes are added in this fixed order, and the factor 2^-13 takes back the 8192 by which the
  // integer table is scaled.
  return (((L[0] + L[4]) + (L[2] + L[6])) + ((L[1] + L[5]) + (L[3] + L[7]))) * 0x1p-13f;
}

float float_steps(const Kind& k, const std::vector<std::uint8_t>& row, const float* x, std::size_t n) {
  const float (*f)[4] = trellis_table_f32();
  const std::size_t bb = k.stream + 2;
  // The float form stops at the shorter of the two rows, unlike the integer kernels, which stop
  // the process.
  const std::size_t nb = std::min(row.size() / bb, n / 128);
  float acc = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row.data() + i * bb;
    float A[8] = {};
    // Even groups feed lanes 0 to 3 and odd groups lanes 4 to 7.
    for (unsigned m = 0; m < 16; ++m)
      for (unsigned t = 0; t < 4; ++t) {
        A[t] = A[t] + f[state_of(b + 2, k.stream, 2 * m)][t] * x[128 * i + 8 * m + t];
        A[4 + t] = A[4 + t] + f[state_of(b + 2, k.stream, 2 * m + 1)][t] * x[128 * i + 8 * m + 4 + t];
      }
    // Lanes are added left to right and the scale is applied once to the block's sum. Float
    // addition is not associative, so this order is part of the expected result.
    float blk = A[0];
    for (int t = 1; t < 8; ++t) blk = blk + A[t];
    acc = acc + blk * f16_to_f32(static_cast<std::uint16_t>(b[0] | b[1] << 8));
  }
  return acc;
}

// The AVX-512 forms run only on a processor with these extensions.
bool has_avx512_form() {
  return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

class TrellisKernels : public ::testing::TestWithParam<Kind> {
 protected:
  // Installs the codebook for each case, so a case also works when it is run alone through a
  // filter.
  void SetUp() override { install(); }
};

TEST_P(TrellisKernels, FollowTheirStepsAndTheAvx512FormGivesTheSameBits) {
  const Kind& k = GetParam();
  std::mt19937 rng(11);
  const bool wide = has_avx512_form();
  // Rows of 1 and 3 blocks end in the middle of an activation block; 2 and 16 fill theirs.
  for (std::size_t blocks : {1u, 2u, 3u, 16u}) {
    const auto row = random_row(k, blocks, rng);
    const auto x = random_floats(128 * blocks, rng);
    const auto act = quantize_q8k(x);
    const float got = k.avx2(row.data(), row.size(), act.data(), act.size());
    EXPECT_EQ(bits(got), bits(integer_steps(k, row, act.data()))) << k.name << " blocks=" << blocks;
    if (wide) {
      EXPECT_EQ(bits(k.avx512(row.data(), row.size(), act.data(), act.size())), bits(got)) << k.name;
    }
    EXPECT_EQ(bits(k.f32(row.data(), row.size(), x.data(), x.size())),
              bits(float_steps(k, row, x.data(), x.size())))
        << k.name << " blocks=" << blocks;
  }
  // The skip stands last so that the AVX2 and float checks have already run on a processor without
  // the extensions.
  if (!wide) GTEST_SKIP() << "AVX-512 form not run: no AVX-512 VNNI and VBMI on this processor";
}

TEST_P(TrellisKernels, AgreeWithTheDequantisedProduct) {
  // integer ~ f32 fed the activations as the 8-bit blocks hold them ~ dequantised.
  const Kind& k = GetParam();
  std::mt19937 rng(13);
  const std::size_t blocks = 32, n = 128 * blocks;
  const auto row = random_row(k, blocks, rng);
  const auto act = quantize_q8k(random_floats(n, rng));
  std::vector<float> xq(n), w(n);
  // Uses the activations as the blocks store them, so the error of quantising them is the same on
  // all sides and drops out of the comparison.
  for (std::size_t e = 0; e < n; ++e) xq[e] = act[e / 256].d * act[e / 256].qs[e % 256];
  dequantize_row(k.type, row.data(), row.size(), w.data(), n, TrellisCodebook(stand_in().data(), kTrellisCodebookSize));
  // The tolerance follows the sum of absolute terms, because terms of opposite sign can cancel and
  // leave a result close to zero.
  double want = 0, mag = 0;
  for (std::size_t e = 0; e < n; ++e) {
    want += double(w[e]) * xq[e];
    mag += std::fabs(double(w[e]) * xq[e]);
  }
  const float integer = k.avx2(row.data(), row.size(), act.data(), act.size());
  const float f32 = k.f32(row.data(), row.size(), xq.data(), n);
  EXPECT_NEAR(f32, want, 1e-5 * mag);
  EXPECT_NEAR(integer, want, mag * 0x1p-13 + 1e-5 * mag);  // the weights held to 13 fraction bits
  EXPECT_NEAR(integer, f32, mag * 0x1p-13 + 1e-5 * mag);
}

// The block count is the row length divided by the block size, rounded down. When the activations
// are too short, the integer forms stop the process and the float form sums only the blocks both
// rows have.
TEST_P(TrellisKernels, RowLengthsAndShortActivations) {
  const Kind& k = GetParam();
  std::mt19937 rng(17);
  const std::size_t bb = k.stream + 2;
  const auto row = random_row(k, 3, rng);
  const auto x = random_floats(512, rng);
  // 512 values make two activation blocks. The death cases pass a count of 1, so weight block 2
  // asks for activation block 2 / 2 = 1 and the message names index 1.
  const auto act = quantize_q8k(x);
  // Under one block: 0 without reading the activations.
  EXPECT_EQ(bits(k.avx2(row.data(), bb - 1, nullptr, 0)), bits(0.0f));
  const bool wide = has_avx512_form();
  if (wide) {
    EXPECT_EQ(bits(k.avx512(row.data(), bb - 1, nullptr, 0)), bits(0.0f));
  }
  EXPECT_EQ(bits(k.f32(row.data(), bb - 1, nullptr, 0)), bits(0.0f));
  // One block, trailing bytes ignored.
  const std::vector<std::uint8_t> one(row.begin(), row.begin() + bb);
  EXPECT_EQ(bits(k.avx2(row.data(), 2 * bb - 1, act.data(), 1)), bits(k.avx2(one.data(), bb, act.data(), 1)));
  // Three blocks need two activation blocks.
  EXPECT_DEATH(k.avx2(row.data(), row.size(), act.data(), 1), "index out of range: the index is 1 but the length is 1");
  // The AVX-512 form runs only where the processor has it.
  if (wide) {
    EXPECT_DEATH(k.avx512(row.data(), row.size(), act.data(), 1), "the index is 1 but the length is 1");
  }
  // f32: 300 values cover two blocks.
  const std::vector<std::uint8_t> two(row.begin(), row.begin() + 2 * bb);
  EXPECT_EQ(bits(k.f32(row.data(), row.size(), x.data(), 300)), bits(k.f32(two.data(), two.size(), x.data(), 256)));
}

INSTANTIATE_TEST_SUITE_P(All, TrellisKernels, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// The AVX-512 form needs both processor flags; VNNI alone keeps the AVX2 form. The integer-set
// switch leaves trellis types alone, while TQ_F32 and the scalar switch take the integer kernel
// away. The float kernel stays in the table as float_one.
TEST(TrellisSelection, TriosByProcessorNoneUnderTheSwitches) {
  const KernelTable& t = kernel_table();
  const KernelCpu avx2{}, vnni{true, false}, vbmi{true, true};
  for (const Kind& k : kKinds) {
    const std::uint8_t c = quant_code(k.type);
    EXPECT_EQ(select_row_kernel_with(c, {}, avx2, t), k.avx2) << k.name;
    EXPECT_EQ(select_row_kernel_with(c, {}, vnni, t), k.avx2) << k.name;
    EXPECT_EQ(select_row_kernel_with(c, {}, vbmi, t), k.avx512) << k.name;
    EXPECT_EQ(select_row_kernel_with(c, {true, false, false, false}, vbmi, t), k.avx512) << k.name;
    EXPECT_EQ(select_row_kernel_with(c, {false, false, true, false}, vbmi, t), nullptr) << k.name;
    EXPECT_EQ(select_row_kernel_with(c, {false, true, false, false}, vbmi, t), nullptr) << k.name;
    EXPECT_EQ(select_four_column_kernel_with(c, {}, vbmi, t), nullptr) << k.name;
    EXPECT_EQ(t.rows[c].float_one, k.f32) << k.name;
  }
}

}  // namespace
}  // namespace torvex
