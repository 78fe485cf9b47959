/*
 * Checks that the batched row product gives the bits of the one-row kernels multiplied by the
 * scale, over weight rows regrouped eight at a time. The repack tests come first and compare the
 * library's groups with a second builder that places bytes by plain index arithmetic. The product
 * tests then run the public entry, the forms this processor has and the emulated VNNI steps over
 * the same random rows, and compare float bits. Other tests cover rows packed ahead of the call,
 * extreme codes, the environment switches, calls that must stop the process, and the rule that
 * decides when the product may replace the selected kernels.
 */
#include "cpu_moe/gemm_rows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "base/half.hpp"
#include "cpu_moe/kernel_fixture.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/repack.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "gemm_rows_emulated.hpp"

namespace torvex {
namespace {

using kernel_test::random_act;
using kernel_test::random_row;

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal the same NaN, which float
// equality does not.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// ---- An independent group builder: the layouts written out byte by byte.

struct Layout {
  // `block` is the bytes of one block in one row, `group` the bytes of the eight blocks at the
  // same position in eight rows. A row of nb blocks needs nb * block bytes and yields nb groups.
  std::size_t block, group;
};
// Most groups are exactly eight blocks, such as 8 * 34 = 272 for Q8_0. Q3_K, Q4_K and Q5_K are 32
// bytes larger because their packed 6-bit scales are stored as whole bytes: for Q4_K, 12 * 8 = 96
// bytes become 128, so 1152 grows to 1184.
Layout layout_of(QuantType t) {
  switch (t) {
    case QuantType::Q8_0: return {34, 272};
    case QuantType::Q2K: return {84, 672};
    case QuantType::Q3K: return {110, 912};
    case QuantType::Q4K: return {144, 1184};
    case QuantType::Q5K: return {176, 1440};
    case QuantType::Q4_0: return {18, 144};
    case QuantType::Q4_1: return {20, 160};
    case QuantType::Q5_0: return {22, 176};
    case QuantType::Q5_1: return {24, 192};
    // Q6_K has no case of its own. The other switches here also leave it to their default, so a
    // type added to kTypes needs a case in each of them or it is treated as Q6_K.
    default: return {210, 1680};
  }
}

// Group i of eight rows (row r at r * stride) by the layout tables.
std::vector<std::uint8_t> reference_group(QuantType t, const std::uint8_t* src, std::size_t stride, std::size_t i) {
  // Field offsets below follow from the sizes before them: eight f16 values fill 16 bytes, and a
  // field of n bytes per row fills 8n. In Q4_0 the scales end at 16 and the 16 code bytes per row
  // end at 16 + 128 = 144, the group size.
  const Layout l = layout_of(t);
  std::vector<std::uint8_t> g(l.group, 0);
  for (int r = 0; r < 8; ++r) {
    const std::uint8_t* b = src + r * stride + i * l.block;
    // The f16 at b + at as row r's of the field at `field`.
    const auto half = [&](std::size_t field, std::size_t at) {
      g[field + 2 * r] = b[at];
      g[field + 2 * r + 1] = b[at + 1];
    };
    // `len` bytes from b + at, interleaved: byte k at 256 (k / 32) + 32 ((k % 32) / 4) + 4r + k % 4.
    const auto runs = [&](std::size_t field, std::size_t at, std::size_t len) {
      // Each row gives four adjacent bytes to a 32-byte stretch, and eight such stretches hold 32
      // bytes of every row. For row 3, byte 37 goes to 256 * 1 + 32 * 1 + 12 + 1 = 301 from the
      // field's start.
      for (std::size_t k = 0; k < len; ++k) g[field + 256 * (k / 32) + 32 * ((k % 32) / 4) + 4 * r + k % 4] = b[at + k];
    };
    switch (t) {
      case QuantType::Q4_0: half(0, 0); runs(16, 2, 16); break;
      case QuantType::Q4_1: half(0, 0); half(16, 2); runs(32, 4, 16); break;
      case QuantType::Q5_0:
        half(0, 0);
        // The four bytes of fifth code bits stay together per row, so the eight rows fill 32 bytes
        // and the codes begin at 16 + 32 = 48.
        std::memcpy(g.data() + 16 + 4 * r, b + 2, 4);
        runs(48, 6, 16);
        break;
      case QuantType::Q5_1:
        half(0, 0);
        half(16, 2);
        std::memcpy(g.data() + 32 + 4 * r, b + 4, 4);
        runs(64, 8, 16);
        break;
      case QuantType::Q8_0: half(0, 0); runs(16, 2, 32); break;
      case QuantType::Q2K:
        half(0, 80);
        half(16, 82);
        // Scale bytes are transposed: index j selects eight adjacent bytes, one per row. The
        // sixteen bytes per row fill 128, which puts the codes at 160.
        for (int j = 0; j < 16; ++j) g[32 + 8 * j + r] = b[j];
        runs(160, 16, 64);
        break;
      case QuantType::Q3K: {
        half(0, 108);
        for (int j = 0; j < 16; ++j) {
          // Scales 0 to 7 take the low nibbles of the first eight scale bytes and 8 to 15 the high
          // nibbles. The last four bytes hold the top two bits, four scales to a byte. Scale 9,
          // for example, is b[97] >> 4 with bits 4-5 of b[105] above it.
          const int low = j < 8 ? b[96 + j] & 15 : b[96 + j - 8] >> 4;
          const int high = (b[96 + 8 + j % 4] >> (2 * (j / 4))) & 3;
          // The six-bit value 0..63 is stored less 32, so the group holds signed scales from -32
          // to 31 in unsigned bytes: -32 appears as 224.
          g[16 + 8 * j + r] = static_cast<std::uint8_t>((low | (high << 4)) - 32);
        }
        runs(144, 0, 32);
        runs(400, 32, 64);
        break;
      }
      case QuantType::Q4K: case QuantType::Q5K: {
        half(0, 0);
        half(16, 2);
        const std::uint8_t* s = b + 4;
        for (int j = 0; j < 8; ++j) {
          // The first four scales are the low six bits of s[0..3]. The later four join a low
          // nibble of s[8..11] with the top two bits of s[0..3]: scale 5 is s[9] & 15 plus (s[1]
          // >> 6) << 4.
          g[32 + 8 * j + r] = j < 4 ? s[j] & 63 : static_cast<std::uint8_t>((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4));
          // Minimums use the other halves of the same bytes: minimum 5 is s[9] >> 4 plus (s[5] >>
          // 6) << 4. Both fields hold unsigned values from 0 to 63.
          g[96 + 8 * j + r] = j < 4 ? s[j + 4] & 63 : static_cast<std::uint8_t>((s[j + 4] >> 4) | ((s[j] >> 6) << 4));
        }
        if (t == QuantType::Q4K) {
          runs(160, 16, 128);
        } else {
          // The group reverses the block's order here: the 128 bytes of low nibbles at 48 come
          // first, as in Q4_K, and the 32 bytes of fifth bits at 16 follow at 160 + 1024 = 1184.
          runs(160, 48, 128);
          runs(1184, 16, 32);
        }
        break;
      }
      default:
        // Q6_K keeps its f16 scale in the last two bytes of the block. Its sixteen scales are
        // whole bytes already, so they are transposed without unpacking and the group stays at 8 *
        // 210 = 1680.
        half(0, 208);
        for (int j = 0; j < 16; ++j) g[16 + 8 * j + r] = b[192 + j];
        runs(144, 0, 128);
        runs(1168, 128, 64);
    }
  }
  return g;
}

// Gives the per-type repack functions one signature so that tests can loop over kTypes. The number
// of groups written comes from the length of `dst`, not from an argument.
void repack(QuantType t, std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  switch (t) {
    case QuantType::Q8_0: repack_x8_q8_0(src, stride, dst); break;
    case QuantType::Q2K: repack_x8_q2_k(src, stride, dst); break;
    case QuantType::Q3K: repack_x8_q3_k(src, stride, dst); break;
    case QuantType::Q4K: repack_x8_q4_k(src, stride, dst); break;
    case QuantType::Q5K: repack_x8_q5_k(src, stride, dst); break;
    case QuantType::Q4_0: repack_x8_q4_0(src, stride, dst); break;
    case QuantType::Q4_1: repack_x8_q4_1(src, stride, dst); break;
    case QuantType::Q5_0: repack_x8_q5_0(src, stride, dst); break;
    case QuantType::Q5_1: repack_x8_q5_1(src, stride, dst); break;
    default: repack_x8_q6_k(src, stride, dst); break;
  }
}

constexpr QuantType kTypes[] = {QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1,
                                QuantType::Q8_0, QuantType::Q2K,  QuantType::Q3K,  QuantType::Q4K,
                                QuantType::Q5K,  QuantType::Q6K};

// The types of 32-value blocks, which meet an activation block eight blocks at a time.
bool small_blocks(QuantType t) { return block_size(t) == 32; }

TEST(Repack, EveryTypeMatchesTheLayoutTablesAtAStrideAboveTheRowBytes) {
  std::mt19937 rng(7);
  for (QuantType t : kTypes) {
    const Layout l = layout_of(t);
    // The five spare bytes per row separate stride from row length. A repack that stepped by nb *
    // block instead of stride would read rows 1 to 7 from the wrong place.
    const std::size_t nb = 3, rb = nb * l.block, stride = rb + 5;
    std::vector<std::uint8_t> src(8 * stride);
    for (int r = 0; r < 8; ++r) {
      const auto row = random_row(t, nb, rng);
      std::memcpy(src.data() + r * stride, row.data(), rb);
      for (std::size_t k = rb; k < stride; ++k) src[r * stride + k] = 0xEE;  // gap between rows
    }
    // The last row ends at its last block: a stride gap after it is never needed.
    src.resize(7 * stride + rb);
    // The filler is nonzero so that a byte the repack fails to write differs from the reference,
    // whose buffer starts at zero.
    std::vector<std::uint8_t> dst(nb * l.group, 0x55);
    repack(t, src, stride, dst);
    for (std::size_t i = 0; i < nb; ++i) {
      const auto want = reference_group(t, src.data(), stride, i);
      ASSERT_EQ(0, std::memcmp(dst.data() + i * l.group, want.data(), l.group)) << quant_type_name(t) << " group " << i;
    }
  }
}

TEST(Repack, DestinationLengthSetsTheGroupsAndTheRestIsLeftAlone) {
  std::mt19937 rng(8);
  // Too short for one group: nothing is read (an empty source is fine) or written.
  std::vector<std::uint8_t> small(271, 0x5A);
  // 271 bytes is one under the 272 of a Q8_0 group, the largest length that must still give no
  // groups.
  repack_x8_q8_0({}, 34, small);
  for (auto b : small) ASSERT_EQ(b, 0x5A);
  repack_x8_q2_k({}, 84, {});
  // Two Q2_K groups and 100 bytes more: those stay.
  std::vector<std::uint8_t> src;
  for (int r = 0; r < 8; ++r) {
    const auto row = random_row(QuantType::Q2K, 3, rng);
    src.insert(src.end(), row.begin(), row.end());
  }
  // The source has three blocks per row but the destination holds two whole groups, 1344 of its
  // 1444 bytes. The third block must not spill into the remaining 100.
  std::vector<std::uint8_t> dst(2 * 672 + 100, 0x5A);
  repack_x8_q2_k(src, 3 * 84, dst);
  for (std::size_t k = 2 * 672; k < dst.size(); ++k) ASSERT_EQ(dst[k], 0x5A);
  // Group 1 is compared as well as the tail, since the block index has to advance by 84 in the
  // source and 672 in the destination. The stride of 252 is three blocks.
  EXPECT_EQ(0, std::memcmp(dst.data() + 672, reference_group(QuantType::Q2K, src.data(), 252, 1).data(), 672));
}

TEST(Repack, BlockPastTheSourceStops) {
  // One byte is missing from the last row: its block would end at 7 * 34 + 34 = 272, and the
  // source ends at 271. The copy has to stop there instead of reading past the buffer.
  std::vector<std::uint8_t> src(8 * 34 - 1, 0);
  std::vector<std::uint8_t> dst(272);
  EXPECT_DEATH(repack_x8_q8_0(src, 34, dst), "range end index 272 out of range for slice of length 271");
}

// Eight copies of one block, in a buffer of eight rows of one block.
std::vector<std::uint8_t> eight(const std::vector<std::uint8_t>& block) {
  // The copies lie back to back, so callers pass the block size as the stride.
  std::vector<std::uint8_t> src;
  for (int r = 0; r < 8; ++r) src.insert(src.end(), block.begin(), block.end());
  return src;
}

TEST(Repack, UnpackedScaleGoldens) {
  // Q3_K: zero scale bytes are scales -32; low nibbles 0xF and top bits 0b11 are 31.
  for (std::uint8_t fill : {0xFF, 0x00}) {
    std::vector<std::uint8_t> q3(110, 0);
    // Bytes 96 to 107 are the packed scales. With 0xFF the low part is 15 and the high part 3, so
    // 15 + 48 - 32 = 31; with zero only the -32 remains.
    std::memset(q3.data() + 96, fill, 12);
    std::vector<std::uint8_t> g3(912);
    repack_x8_q3_k(eight(q3), 110, g3);
    for (std::size_t k = 16; k < 144; ++k) ASSERT_EQ(static_cast<std::int8_t>(g3[k]), fill ? 31 : -32);
  }
  // Q4_K and Q5_K: bits 6-7 of scale bytes 0-3 are bits 4-5 of scales 4..7, of bytes 4-7 of minimums 4..7.
  for (QuantType t : {QuantType::Q4K, QuantType::Q5K}) {
    std::vector<std::uint8_t> q(block_bytes(t), 0);
    for (int j = 0; j < 4; ++j) {
      // With j = 3 this byte is 0xC1: its low six bits make scale 3 equal 1, and its top bits make
      // scale 7 equal 48. The fields get different low values, and the minimums' top bits run in
      // the opposite order, so exchanging the two fields would fail.
      q[4 + j] = static_cast<std::uint8_t>((j << 6) | 1);
      q[8 + j] = static_cast<std::uint8_t>(((3 - j) << 6) | 2);
    }
    std::vector<std::uint8_t> g(layout_of(t).group);
    repack(t, eight(q), block_bytes(t), g);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(g[32 + 8 * j], 1);
      EXPECT_EQ(g[96 + 8 * j], 2);
      // The nibble bytes at q[12..15] are zero, so scales 4 to 7 consist of the two top bits
      // alone. Row 0 is enough to look at, because the eight rows are copies.
      EXPECT_EQ(g[32 + 8 * (j + 4)], j << 4);
      EXPECT_EQ(g[96 + 8 * (j + 4)], (3 - j) << 4);
    }
  }
}

// Groups take at most a sixteenth more than the eight blocks they hold, so
// that rows kept in groups do not grow the model.
TEST(Repack, GroupsAreAtMostASixteenthLargerThanTheirBlocks) {
  for (QuantType t : kTypes) {
    const std::uint8_t code = quant_code(t);
    EXPECT_EQ(x8_group_bytes(code), layout_of(t).group) << quant_type_name(t);
    // Cross-multiplying keeps the ratio in integers. Q3_K comes closest to the limit: 16 * 912 =
    // 14592 against 17 * 880 = 14960.
    EXPECT_LE(16 * x8_group_bytes(code), 17 * 8 * x8_block_bytes(code)) << quant_type_name(t);
  }
}

// ---- The batched product against the per-type one-row kernels.

RowKernel one_row(QuantType t) {
  // These kernels define the expected bits. The batched product may replace them only if its float
  // steps round in the same way.
  switch (t) {
    case QuantType::Q8_0: return dot_q8_0_avx2;
    case QuantType::Q2K: return dot_q2_k_avx2;
    case QuantType::Q3K: return dot_q3_k_avx2;
    case QuantType::Q4K: return dot_q4_k_avx2;
    case QuantType::Q5K: return dot_q5_k_avx2;
    case QuantType::Q4_0: return dot_q4_0_avx2;
    case QuantType::Q4_1: return dot_q4_1_avx2;
    case QuantType::Q5_0: return dot_q5_0_avx2;
    case QuantType::Q5_1: return dot_q5_1_avx2;
    default: return dot_q6_k_avx2;
  }
}

// `acts` points into the buffers owned by `act_blocks`. Moving a Fixture keeps those pointers
// valid, but a copy's `acts` would still refer to the original's blocks.
struct Fixture {
  std::vector<std::uint8_t> weights;
  std::size_t rb = 0;
  std::vector<std::vector<BlockQ8K>> act_blocks;
  std::vector<ActRow> acts;
};

// `rows` weight rows of nb blocks (rb trimmed by `short_by` bytes) and p activation rows.
Fixture make(QuantType t, std::size_t rows, std::size_t nb, std::size_t p, std::size_t short_by, std::mt19937& rng) {
  Fixture f;
  const std::size_t bb = block_bytes(t);
  // Trimming shortens the stored row and not the activations. Three Q4_K blocks less one byte are
  // 431 bytes, so two whole blocks remain.
  f.rb = nb * bb - short_by;
  for (std::size_t r = 0; r < rows; ++r) {
    auto row = random_row(t, nb, rng);
    row.resize(f.rb);
    f.weights.insert(f.weights.end(), row.begin(), row.end());
  }
  // Activations are counted in values: nine 32-value blocks make 288, which reaches into a second
  // block of 256.
  const std::size_t values = small_blocks(t) ? 32 * nb : 256 * nb;
  for (std::size_t a = 0; a < p; ++a) f.act_blocks.push_back(random_act(values, rng));
  for (auto& b : f.act_blocks) f.acts.push_back(ActRow{b.data(), b.size()});
  return f;
}

using Form = std::function<bool(std::uint8_t, std::span<const std::uint8_t>, std::size_t, std::span<const ActRow>,
                                 float, std::span<float>)>;

// Every form this processor runs, and the entry; the others are named once
// on standard output as not compared.
std::vector<std::pair<const char*, Form>> forms() {
  std::vector<std::pair<const char*, Form>> f = {{"entry", gemm_rows_fast}};
  for (X8Form form : kX8Forms) {
    if (!x8_form_runs(form)) {
      std::printf("this processor lacks the %s form of the batched product: not compared\n", x8_form_name(form));
      continue;
    }
    // The form is captured by value because the callable outlives the loop variable. All entries
    // share one signature, so a test treats the public entry and the specific forms alike.
    f.push_back({x8_form_name(form), [form](std::uint8_t t, std::span<const std::uint8_t> w, std::size_t rb,
                                             std::span<const ActRow> a, float s, std::span<float> o) {
                   return gemm_rows_fast_form(form, t, w, rb, a, s, o);
                 }});
  }
  // The VNNI forms' steps, their dot products emulated, wherever AVX-512BW runs.
  if (x8_form_runs(X8Form::Avx512Bw))
    for (bool wide : {false, true})
      f.push_back({wide ? "avx512vnni emulated" : "vnni256 emulated",
                   [wide](std::uint8_t t, std::span<const std::uint8_t> w, std::size_t rb, std::span<const ActRow> a,
                          float s, std::span<float> o) {
                     return emulated_vnni_rows(wide, t, w.data(), w.size(), rb, a.data(), a.size(), s, o.data(),
                                               o.size());
                   }});
  return f;
}

class GemmRowsFast : public ::testing::Test {
 protected:
  // Clears the switches before each test, so settings in the caller's environment do not change
  // which code runs. TearDown repeats it so that a value set by one test does not reach the next.
  void SetUp() override {
    for (const char* v : {"TORVEX_SCALAR", "TORVEX_AVX512", "TORVEX_Q4K_X8"}) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(GemmRowsFast, EqualsScaleTimesTheOneRowKernelBitForBit) {
  std::mt19937 rng(11);
  struct Shape {
    std::size_t nb, short_by;
  };
  for (QuantType t : kTypes) {
    // 32-value types, nb 9: blocks 0..7 meet activation block 0, block 8 the
    // start of block 1; nb 19 ends in three blocks of a group.
    // A row one byte short of its last block leaves that block out in all eight rows.
    const std::vector<Shape> shapes = small_blocks(t) ? std::vector<Shape>{{9, 0}, {16, 1}, {19, 0}}
                                                      : std::vector<Shape>{{2, 0}, {3, 1}};
    for (const Shape& s : shapes)
      for (std::size_t p : {1u, 2u, 3u, 4u, 5u, 8u, 13u, 33u}) {
        // 25 rows are three groups of eight and one left over. The product handles whole groups
        // only, so row 24 must keep the -7 that `out` starts with.
        const std::size_t rows = 25;  // three groups; the last row's outputs stay untouched
        const Fixture f = make(t, rows, s.nb, p, s.short_by, rng);
        const float scale = 0.75f;
        for (const auto& [name, form] : forms()) {
          std::vector<float> out(rows * p, -7.0f);
          ASSERT_TRUE(form(quant_code(t), f.weights, f.rb, f.acts, scale, out));
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t a = 0; a < p; ++a) {
              const float got = out[r * p + a];
              // The scale multiplies the finished kernel result, one rounding at the end. Applying
              // it to the partial sums could change the last bit and fail the comparison.
              const float want = r >= 24 ? -7.0f
                                         : scale * one_row(t)(f.weights.data() + r * f.rb, f.rb,
                                                              f.acts[a].blocks, f.acts[a].count);
              ASSERT_EQ(bits(got), bits(want)) << name << " " << quant_type_name(t) << " nb " << s.nb << " P " << p
                                               << " row " << r << " act " << a;
            }
        }
      }
  }
}

TEST_F(GemmRowsFast, RowsPackedOnceGiveTheBitsOfThePerCallRepack) {
  std::mt19937 rng(12);
  for (QuantType t : kTypes) {
    const std::uint8_t code = quant_code(t);
    // Nineteen 32-value blocks fill two activation blocks and leave three blocks for a third, so
    // the packed path meets a partial group as well.
    const std::size_t nb = small_blocks(t) ? 19 : 3, rows = 24;
    ASSERT_EQ(x8_block_bytes(code), block_bytes(t));
    for (std::size_t p : {1u, 3u, 8u}) {
      const Fixture f = make(t, rows, nb, p, 0, rng);
      // Room for every block of every row group: Q8_0 needs 3 * 19 * 272 = 15504 bytes. Row groups
      // are stored one after another, nb block groups each.
      std::vector<std::uint8_t> groups(rows / 8 * nb * x8_group_bytes(code));
      pack_rows_x8(code, f.weights, f.rb, rows, groups);
      // `want` comes from the call that repacks for itself. `tail` has room for 16 rows, so it
      // asks for two row groups.
      std::vector<float> want(rows * p), got(rows * p, -7.0f), tail(16 * p, -7.0f);
      ASSERT_TRUE(gemm_rows_fast(code, f.weights, f.rb, f.acts, 0.5f, want));
      ASSERT_TRUE(gemm_rows_packed(code, groups, nb, f.acts, 0.5f, got));
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << quant_type_name(t) << " P " << p;
      // From the second row group on.
      const std::size_t per = nb * x8_group_bytes(code);
      // Skipping `per` bytes skips the first eight rows, so the result must equal `want` from row
      // 8 on. This holds only if a packed row group depends on nothing stored before it.
      ASSERT_TRUE(gemm_rows_packed(code, std::span<const std::uint8_t>(groups).subspan(per), nb, f.acts, 0.5f, tail));
      EXPECT_EQ(std::memcmp(tail.data(), want.data() + 8 * p, tail.size() * sizeof(float)), 0);
      // Every form this processor runs over the same groups: three row
      // groups, so the 512-bit forms meet a pair and a group alone.
      for (X8Form form : kX8Forms) {
        if (!x8_form_runs(form)) continue;
        std::vector<float> by_form(rows * p, -7.0f);
        ASSERT_TRUE(gemm_rows_packed_form(form, code, groups, nb, f.acts, 0.5f, by_form));
        EXPECT_EQ(std::memcmp(by_form.data(), want.data(), want.size() * sizeof(float)), 0)
            << x8_form_name(form) << " " << quant_type_name(t) << " P " << p;
      }
      if (x8_form_runs(X8Form::Avx512Bw))
        for (bool wide : {false, true}) {
          std::vector<float> by_form(rows * p, -7.0f);
          ASSERT_TRUE(emulated_vnni_packed(wide, code, groups.data(), groups.size(), nb, f.acts.data(), f.acts.size(),
                                           0.5f, by_form.data(), by_form.size()));
          EXPECT_EQ(std::memcmp(by_form.data(), want.data(), want.size() * sizeof(float)), 0)
              << (wide ? "512" : "256") << "-bit VNNI emulated " << quant_type_name(t) << " P " << p;
        }
    }
  }
  // A size of zero marks a type that has no group layout.
  EXPECT_EQ(x8_group_bytes(quant_code(QuantType::IQ4XS)), 0u);
}

TEST_F(GemmRowsFast, PackedRowsTooShortStop) {
  std::mt19937 rng(13);
  const Fixture f = make(QuantType::Q8_0, 8, 8, 1, 0, rng);
  std::vector<std::uint8_t> groups(8 * kGroupBytesQ8_0);
  // Sixteen outputs for one activation row ask for two row groups, while `groups` holds one. The
  // pack call below likewise asks for 16 rows where the weights have 8.
  std::vector<float> out(16);
  EXPECT_DEATH(gemm_rows_packed(quant_code(QuantType::Q8_0), groups, 8, f.acts, 1.0f, out), "");
  EXPECT_DEATH(pack_rows_x8(quant_code(QuantType::Q8_0), f.weights, f.rb, 16, groups), "");
}

TEST_F(GemmRowsFast, Q8_0ExtremesAndCodeOffsetsAreExact) {
  // Weights all -128 against activations all 127: S = -128 * 32 * 127 per block.
  std::vector<std::uint8_t> w(8 * 34);
  for (int r = 0; r < 8; ++r) {
    const std::uint16_t one = f32_to_f16(1.0f);
    std::memcpy(w.data() + 34 * r, &one, 2);
    std::memset(w.data() + 34 * r + 2, 0x80, 32);
  }
  std::vector<BlockQ8K> blocks(1);
  std::memset(blocks[0].qs, 127, 256);
  // The block sums must agree with the values, here 16 * 127 = 2032, because a form that offsets
  // its codes to unsigned can use them to correct the result.
  for (auto& b : blocks[0].bsums) b = 16 * 127;
  blocks[0].d = 0.25f;
  const ActRow act{blocks.data(), blocks.size()};
  for (const auto& [name, form] : forms()) {
    std::vector<float> out(8);
    ASSERT_TRUE(form(quant_code(QuantType::Q8_0), w, 34, {&act, 1}, 1.0f, out));
    // The sum is -520192, which a float holds exactly, and times 0.25 it is -130048. Exact inputs
    // mean that saturation in a 16-bit step would show.
    for (float v : out) EXPECT_EQ(bits(v), bits(blocks[0].d * static_cast<float>(-128 * 32 * 127))) << name;
  }
  // Q3_K codes all 4 and Q6_K codes all 32 are the value 0 whatever the scales.
  std::mt19937 rng(12);
  for (QuantType t : {QuantType::Q3K, QuantType::Q6K}) {
    std::vector<std::uint8_t> b(block_bytes(t), 0);
    // The block is filled with random bytes first and the codes are overwritten after, so the
    // scales stay random while the decoded values are zero.
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    if (t == QuantType::Q3K) {
      std::memset(b.data(), 0xFF, 32);     // hmask: third bit set
      std::memset(b.data() + 32, 0, 64);   // low bits 0
    } else {
      std::memset(b.data(), 0, 128);       // ql 0
      std::memset(b.data() + 128, 0xAA, 64);  // qh 0b10 everywhere: code 32
    }
    const std::uint16_t d = f32_to_f16(0.5f);
    // Both types end with their f16 scale. It is set last because random bytes could form an
    // infinity or NaN, and zero times either is NaN, not zero.
    std::memcpy(b.data() + block_bytes(t) - 2, &d, 2);
    const auto a = random_act(256, rng);
    const ActRow row{a.data(), a.size()};
    for (const auto& [name, form] : forms()) {
      std::vector<float> out(8, 1.0f);
      ASSERT_TRUE(form(quant_code(t), eight(b), block_bytes(t), {&row, 1}, 1.0f, out));
      for (float v : out) EXPECT_EQ(v, 0.0f) << name << " " << quant_type_name(t);
    }
  }
}

TEST_F(GemmRowsFast, DeclinesLeaveTheOutputUntouched) {
  std::mt19937 rng(13);
  const Fixture f = make(QuantType::Q8_0, 8, 8, 2, 0, rng);
  const auto run = [&](QuantType t) {
    std::vector<float> out(16, -3.0f);
    // A refusal has to come before the first write, since a caller that gets false still expects
    // its buffer as it was.
    const bool took = gemm_rows_fast(quant_code(t), f.weights, f.rb, f.acts, 1.0f, out);
    if (!took) {
      for (float v : out) EXPECT_EQ(v, -3.0f);
    }
    return took;
  };
  struct Case {
    const char* name;
    const char* value;
    bool runs;
  };
  // The switches differ in how they are read: TORVEX_Q4K_X8 turns the product off only at exactly
  // "0", while TORVEX_SCALAR and TORVEX_AVX512 count as set even when empty.
  const Case cases[] = {{"TORVEX_Q4K_X8", "0", false}, {"TORVEX_Q4K_X8", "00", true},
                        {"TORVEX_Q4K_X8", "", true},   {"TORVEX_Q4K_X8", "false", true},
                        {"TORVEX_SCALAR", "", false},  {"TORVEX_SCALAR", "0", false},
                        {"TORVEX_AVX512", "", false}};
  for (const Case& c : cases) {
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(run(QuantType::Q8_0), c.runs) << c.name << "=\"" << c.value << "\"";
    ::unsetenv(c.name);
  }
  for (QuantType t : {QuantType::IQ4XS, QuantType::Q8K, QuantType::F16, QuantType::Q8_1}) {
    EXPECT_FALSE(run(t)) << quant_type_name(t);
    std::vector<float> out(16, -3.0f);
    for (X8Form form : kX8Forms)
      if (x8_form_runs(form)) {
        EXPECT_FALSE(gemm_rows_fast_form(form, quant_code(t), f.weights, f.rb, f.acts, 1.0f, out));
      }
    for (float v : out) EXPECT_EQ(v, -3.0f);
  }
}

TEST_F(GemmRowsFast, CallerErrorsStop) {
  std::mt19937 rng(14);
  const Fixture f = make(QuantType::Q4K, 8, 2, 1, 0, rng);
  std::vector<float> out(8);
  EXPECT_DEATH(gemm_rows_fast(quant_code(QuantType::Q4K), f.weights, f.rb, {}, 1.0f, out),
               "chunk size must be non-zero");
  // The weight rows have two Q4_K blocks and so need two activation blocks. This row claims one,
  // and the access at index 1 must stop.
  const ActRow short_row{f.acts[0].blocks, 1};
  EXPECT_DEATH(gemm_rows_fast(quant_code(QuantType::Q4K), f.weights, f.rb, {&short_row, 1}, 1.0f, out),
               "index out of range: the index is 1 but the length is 1");
  // Sixteen outputs with one activation row mean 16 weight rows of 288 bytes, or 4608, but the
  // fixture holds 8 * 288 = 2304.
  std::vector<float> two_groups(16);
  EXPECT_DEATH(gemm_rows_fast(quant_code(QuantType::Q4K), f.weights, f.rb, f.acts, 1.0f, two_groups),
               "range end index 4608 out of range for slice of length 2304");
}

TEST(GemmRowsFastFits, FollowsTheRowTypeAndKernelRule) {
  KernelSwitches sw;
  KernelCpu cpu = kernel_cpu_from(cpu_features());
  // `sw` is captured by reference, so changing a switch below alters what later calls select. That
  // is why the loop puts each switch back before the next type.
  const auto choice = [&](QuantType t) { return select_kernels_with(quant_code(t), sw, cpu, kernel_table()); };
  EXPECT_TRUE(gemm_rows_fast_fits(quant_code(QuantType::Q8_0), 64, 2, choice(QuantType::Q8_0)));
  EXPECT_TRUE(gemm_rows_fast_fits(quant_code(QuantType::Q4K), 64, 3, choice(QuantType::Q4K)));
  // 60 rows are seven groups and four rows over, and the product takes only multiples of eight.
  EXPECT_FALSE(gemm_rows_fast_fits(quant_code(QuantType::Q8_0), 60, 4, choice(QuantType::Q8_0)));
  EXPECT_FALSE(gemm_rows_fast_fits(quant_code(QuantType::Q8_0), 64, 1, choice(QuantType::Q8_0)));
  for (QuantType t : {QuantType::Q2K, QuantType::Q3K, QuantType::Q6K}) {
    // For these types the gain is taken from eight activation rows on, so 7 and 8 test both sides
    // of the limit. Q8_0, Q4_K and Q5_K are accepted from two or three above.
    EXPECT_FALSE(gemm_rows_fast_fits(quant_code(t), 64, 7, choice(t)));
    EXPECT_TRUE(gemm_rows_fast_fits(quant_code(t), 64, 8, choice(t)));
  }
  EXPECT_TRUE(gemm_rows_fast_fits(quant_code(QuantType::Q5K), 64, 2, choice(QuantType::Q5K)));
  EXPECT_FALSE(gemm_rows_fast_fits(quant_code(QuantType::IQ4XS), 64, 8, choice(QuantType::IQ4XS)));
  // The 32-value types: their one-row kernel alone or in its four-input form.
  for (QuantType t : {QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1}) {
    KernelChoice k = choice(t);
    EXPECT_FALSE(gemm_rows_fast_fits(quant_code(t), 64, 7, k)) << quant_type_name(t);
    EXPECT_TRUE(gemm_rows_fast_fits(quant_code(t), 64, 8, k)) << quant_type_name(t);
    EXPECT_FALSE(gemm_rows_fast_fits(quant_code(t), 60, 8, k)) << quant_type_name(t);
    // Only the local choice is changed. The four-input form must belong to the same type as the
    // one-row kernel, as the mismatched kernel a few lines on shows.
    k.four = legacy_rows_x4(k.one);
    ASSERT_NE(k.four, nullptr);
    EXPECT_TRUE(gemm_rows_fast_fits(quant_code(t), 64, 8, k)) << quant_type_name(t);
    k.four = dot4_q8_0_avx2;  // another type's kernel: not these bits
    EXPECT_FALSE(gemm_rows_fast_fits(quant_code(t), 64, 8, k)) << quant_type_name(t);
    sw.shared_int = true;
    EXPECT_FALSE(gemm_rows_fast_fits(quant_code(t), 64, 8, choice(t))) << quant_type_name(t);
    sw.shared_int = false;
    sw.scalar = true;
    EXPECT_FALSE(gemm_rows_fast_fits(quant_code(t), 64, 8, choice(t))) << quant_type_name(t);
    sw.scalar = false;
  }
  // The integer set's or no four-column kernel: the product's bits would not match.
  sw.shared_int = true;
  EXPECT_FALSE(gemm_rows_fast_fits(quant_code(QuantType::Q8_0), 64, 4, choice(QuantType::Q8_0)));
  sw.shared_int = false;
  sw.avx512 = true;
  EXPECT_FALSE(gemm_rows_fast_fits(quant_code(QuantType::Q4K), 64, 4, choice(QuantType::Q4K)));
}

}  // namespace
}  // namespace torvex
