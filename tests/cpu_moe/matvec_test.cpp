/*
 * Checks the row products, one activation row or several at a time, mostly bit for bit against
 * values worked out row by row in the tests. Weights are raw bytes wrapped in a TensorView,
 * activations are Q8_K blocks or plain floats, and the view's scale multiplies the finished dot
 * product. Rows are handed out in chunks of 32, so the row counts are picked to leave full,
 * partial and single-row chunks. Where the code chooses between a grouped body and the kernel
 * passed in, a marker value in the output shows which one ran. The parallel tests share the pool's
 * thread count, which their fixture resets.
 */
#include "cpu_moe/matvec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/pool.hpp"
#include "cpu_moe/int_kernels.hpp"
#include "kernel_fixture.hpp"
#include "quant/blocks.hpp"

namespace torvex {
namespace {

using kernel_test::random_act;
using kernel_test::random_row;

// Comparing bit patterns tells -0.0 from 0.0 and catches a difference in the last place, which a
// float comparison with a tolerance would let through.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The view only points into data, so the vector must outlive it. len is the real byte count and is
// not checked against ne0 and rows, which lets a test claim more rows than the bytes hold.
TensorView view(QuantType t, const std::vector<std::uint8_t>& data, std::size_t ne0, std::size_t rows, float scale) {
  TensorView v;
  v.data = data.data();
  v.len = data.size();
  v.ne0 = ne0;
  v.ne1 = rows;
  v.scale = scale;
  v.quant = t;
  return v;
}

// TearDown also runs after a failed ASSERT, so a thread count set in one test does not carry over
// to the next.
class PoolThreads : public ::testing::Test {
 protected:
  void TearDown() override { set_pool_threads(0); }
};

using MatvecRowsParallel = PoolThreads;

TEST_F(MatvecRowsParallel, EqualsTheSequentialProductWithOneAndManyThreads) {
  std::mt19937 rng(1);
  struct Shape {
    QuantType type;
    RowKernel kernel;
    std::size_t cols, rows;
  };
  // The row counts cover three full chunks and a part (100), a last chunk of one row (33), whole
  // chunks only (64) and less than one chunk (7).
  const Shape shapes[] = {
      {QuantType::Q8_0, dot_q8_0_int_simd, 512, 100},
      {QuantType::Q4_0, dot_q4_0_int_simd, 256, 33},
      {QuantType::Q5_1, dot_q5_1_int, 1024, 64},
      {QuantType::Q8K, dot_q8_k_int_simd, 512, 7},
  };
  for (const Shape& s : shapes) {
    const std::size_t rb = row_bytes(s.type, s.cols);
    // random_row counts blocks, not bytes: for Q8_0 with 512 columns a row is 544 bytes, or 16
    // blocks of 34, so 100 rows take 1600 blocks.
    const auto data = random_row(s.type, rb / block_bytes(s.type) * s.rows, rng);
    const auto act = random_act(s.cols, rng);
    const float scale = 0.75f;
    std::vector<float> want(s.rows);
    for (std::size_t r = 0; r < s.rows; ++r)
      want[r] = s.kernel(data.data() + r * rb, rb, act.data(), act.size()) * scale;
    for (std::size_t threads : {1u, 4u}) {
      set_pool_threads(threads);
      // The -1 fill makes a row that no chunk wrote stand out.
      std::vector<float> out(s.rows, -1.0f);
      matvec_rows_parallel(view(s.type, data, s.cols, s.rows, scale), act.data(), act.size(), out, s.kernel);
      for (std::size_t r = 0; r < s.rows; ++r)
        ASSERT_EQ(bits(out[r]), bits(want[r])) << quant_type_name(s.type) << " row " << r << " threads " << threads;
    }
  }
}

// The output length decides how many rows are computed: the view holds 33 rows in both calls, yet
// the empty output asks for none.
TEST_F(MatvecRowsParallel, NoRowsDoNothingAndScaleOneKeepsTheKernelValue) {
  std::mt19937 rng(2);
  const auto data = random_row(QuantType::Q8_0, 8 * 33, rng);
  const auto act = random_act(256, rng);
  std::vector<float> none;
  matvec_rows_parallel(view(QuantType::Q8_0, data, 256, 33, 1.0f), act.data(), 1, none, dot_q8_0_int);
  std::vector<float> out(33);
  matvec_rows_parallel(view(QuantType::Q8_0, data, 256, 33, 1.0f), act.data(), 1, out, dot_q8_0_int);
  // Row 32 is the only row of the second chunk, so this also checks that the chunk's byte offset
  // is right (32 rows of 272 bytes).
  EXPECT_EQ(bits(out[32]), bits(dot_q8_0_int(data.data() + 32 * 272, 272, act.data(), 1)));
}

TEST_F(MatvecRowsParallel, RowPastTheByteLengthStops) {
  std::mt19937 rng(3);
  const auto data = random_row(QuantType::Q8_0, 8 * 4, rng);
  const auto act = random_act(256, rng);
  std::vector<float> out(5);  // one row more than the data holds
  TensorView v = view(QuantType::Q8_0, data, 256, 5, 1.0f);
  // The pool's workers do not survive a fork: run the death test in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Five rows of 272 bytes end at 1360, while four rows of data give 1088, so the bounds check
  // must stop the process before the fifth row is read.
  EXPECT_DEATH(matvec_rows_parallel(v, act.data(), 1, out, dot_q8_0_int),
               "range end index 1360 out of range for slice of length 1088");
}

// The PTQ1_0R eight-row body against the numbers written out per element:
// S = sum (code - 1) * q per block, acc = fma(a_d * d, S, acc).
float ptq1r_reference(const std::uint8_t* row, std::size_t rb, const std::vector<BlockQ8K>& act) {
  float acc = 0.0f;
  // A block is 34 bytes: 32 bytes of 2-bit codes, then the f16 scale at offset 32.
  for (std::size_t g = 0; g < rb / 34; ++g) {
    const std::uint8_t* blk = row + 34 * g;
    // A weight block covers 128 values and an activation block 256, so two weight blocks share one
    // activation block: g = 3 reads act[1], values 128 to 255.
    const BlockQ8K& a = act[g >> 1];
    int s = 0;
    for (int j = 0; j < 128; ++j) {
      // The codes are stored in four planes of 32: j = 70 is in byte 6 at bit 4. Codes 0 to 3
      // stand for -1 to 2.
      const int code = (blk[j % 32] >> (2 * (j / 32))) & 3;
      s += (code - 1) * a.qs[128 * (g & 1) + j];
    }
    std::uint16_t h;
    std::memcpy(&h, blk + 32, 2);
    // The two scales are multiplied and rounded first, then the fma rounds once. Separate multiply
    // and add steps could change the last bit and break the exact comparison.
    acc = std::fma(a.d * f16_to_f32(h), static_cast<float>(s), acc);
  }
  return acc;
}

// Ignores its input, so an output of 42 times the scale can only come from the kernel passed in
// and not from the grouped body.
float marker_kernel(const std::uint8_t*, std::size_t, const BlockQ8K*, std::size_t) { return 42.0f; }

std::vector<std::uint8_t> ptq1r_rows(std::size_t rows, std::size_t blocks, std::mt19937& rng) {
  std::vector<std::uint8_t> data(rows * blocks * 34);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  for (std::size_t i = 0; i < rows * blocks; ++i) {
    // Random bytes could form an infinite or NaN f16, so the scale field is overwritten with a
    // finite value.
    const std::uint16_t h = f32_to_f16(d(rng));
    std::memcpy(data.data() + 34 * i + 32, &h, 2);
  }
  return data;
}

TEST_F(MatvecRowsParallel, Ptq1rTakesEightRowGroupsAndTheKernelForTheRest) {
  if (cpu_shared_int_enabled()) GTEST_SKIP() << "integer-set switch is on in this environment";
  ::unsetenv("TORVEX_SCALAR");
  std::mt19937 rng(4);
  // With 40 rows the chunks hold 32 and 8, both whole groups of eight, so no marker may appear.
  // With 33 rows the last one is left over and gives 42 * 2 = 84.
  for (std::size_t rows : {33u, 40u}) {
    const std::size_t cols = 512, rb = 4 * 34;
    const auto data = ptq1r_rows(rows, 4, rng);
    const auto act = random_act(cols, rng);
    std::vector<float> out(rows);
    set_pool_threads(3);
    matvec_rows_parallel(view(QuantType::PTQ1R, data, cols, rows, 2.0f), act.data(), act.size(), out, marker_kernel);
    for (std::size_t r = 0; r < rows; ++r) {
      // 33 rows: chunk 1 holds one row, which goes through the kernel passed in.
      const float want = rows == 33 && r == 32 ? 84.0f : ptq1r_reference(data.data() + r * rb, rb, act) * 2.0f;
      ASSERT_EQ(bits(out[r]), bits(want)) << "rows " << rows << " row " << r;
    }
  }
}

// Sixteen rows would fill two groups of eight, so a 42 in each output shows that the switch sent
// them through the kernel instead.
TEST_F(MatvecRowsParallel, Ptq1rWithScalarSwitchTakesThePlainBody) {
  std::mt19937 rng(5);
  const auto data = ptq1r_rows(16, 2, rng);
  const auto act = random_act(256, rng);
  std::vector<float> out(16);
  ::setenv("TORVEX_SCALAR", "", 1);
  matvec_rows_parallel(view(QuantType::PTQ1R, data, 256, 16, 1.0f), act.data(), 1, out, marker_kernel);
  ::unsetenv("TORVEX_SCALAR");
  for (float v : out) EXPECT_EQ(v, 42.0f);
}

// A 33-byte row is one byte short of a block, so the sum stays 0 and the scale turns it into -0.0.
// The bit comparison checks that sign, and a call to the marker kernel would give -126.
TEST(MatvecChunkPtq1r, ShortRowsGiveZeroTimesScale) {
  std::mt19937 rng(6);
  std::vector<std::uint8_t> data(8 * 33, 0xFF);
  const auto act = random_act(256, rng);
  TensorView v = view(QuantType::PTQ1R, data, 64, 8, -3.0f);
  std::vector<float> out(8, 1.0f);
  matvec_chunk_ptq1r(0, out, v, 33, act.data(), 1, marker_kernel);
  for (float x : out) EXPECT_EQ(bits(x), bits(0.0f * -3.0f));
}

TEST(MatvecChunk, FloatRowsThroughTheSameBody) {
  std::vector<std::uint8_t> data = {0x38, 0x40, 0xB8, 0x00, 0x38, 0x38, 0x38, 0x38};  // 1, 2, -1, 0 twice
  const float x[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  TensorView v = view(QuantType::F8E4M3, data, 4, 2, 0.5f);
  std::vector<float> out(2);
  matvec_chunk(0, out, dot_f8_e4m3_f32, v, 4, x, 4);
  // The values are small and exact in binary, so plain equality holds: 2 * 0.5 = 1 here and 10 *
  // 0.5 = 5 for the second row.
  EXPECT_EQ(out[0], (1.0f + 4.0f - 3.0f) * 0.5f);
  EXPECT_EQ(out[1], 10.0f * 0.5f);
}

// The float row function with the lane order written out.
float f8_reference(const std::vector<std::uint8_t>& w, const std::vector<float>& x) {
  float lanes[8] = {};
  // Rounds down to a multiple of eight: 15 values give one pass over the lanes and a tail of
  // seven.
  const std::size_t whole = x.size() / 8 * 8;
  for (std::size_t k = 0; k < whole; k += 8)
    for (int j = 0; j < 8; ++j) lanes[j] = lanes[j] + e4m3_value_table[w[k + j]] * x[k + j];
  // Float addition depends on order, so the lanes are added from 0 to 7 and the tail after them.
  // Another order could differ in the last bits.
  float sum = lanes[0] + lanes[1];
  for (int j = 2; j < 8; ++j) sum = sum + lanes[j];
  for (std::size_t k = whole; k < x.size(); ++k) sum = sum + x[k] * e4m3_value_table[w[k]];
  return sum;
}

TEST(DotF8E4M3, LanesThenTailInTheStatedOrder) {
  std::mt19937 rng(7);
  // These lengths give no values, a tail only, lanes only, both together, and a long row without a
  // tail.
  for (std::size_t n : {0u, 7u, 8u, 15u, 4096u}) {
    std::vector<std::uint8_t> w(n);
    for (auto& b : w) b = static_cast<std::uint8_t>(rng());
    const auto x = kernel_test::random_floats(n, rng);
    EXPECT_EQ(bits(dot_f8_e4m3_f32(w.data(), n, x.data(), n)), bits(f8_reference(w, x))) << n;
  }
}

TEST(DotF8E4M3, NaNCodesAddNothingAndTooManyActivationsStop) {
  // The NaN codes fill the eight lanes and the first two tail places, so both loops must skip
  // them. Only the last code, 1.0, adds its 3.
  const std::vector<std::uint8_t> w = {0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x38};
  const std::vector<float> x(11, 3.0f);
  EXPECT_EQ(dot_f8_e4m3_f32(w.data(), w.size(), x.data(), x.size()), 3.0f);
  EXPECT_DEATH(dot_f8_e4m3_f32(w.data(), 10, x.data(), 11), "range end index 11 out of range for slice of length 10");
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// The entries point into acts, which must stay alive and unresized while the list is used.
std::vector<ActRow> act_rows(const std::vector<std::vector<BlockQ8K>>& acts) {
  std::vector<ActRow> rows;
  for (const auto& a : acts) rows.push_back({a.data(), a.size()});
  return rows;
}

TEST(MatmulRowsChunkDot4, FoursThroughTheFourColumnKernelTheRestSingly) {
  std::mt19937 rng(21);
  const std::size_t cols = 512, rows = 33, rb = row_bytes(QuantType::Q8_0, cols);
  const auto data = random_row(QuantType::Q8_0, rb / 34 * rows, rng);
  const TensorView w = view(QuantType::Q8_0, data, cols, rows, 1.5f);
  // A four-column kernel that marks its outputs, so the test sees which path wrote each value.
  const FourColumnKernel four = [](float* out, const std::uint8_t* row, std::size_t len, const ActRow* r) {
    dot4_q8_0_int_simd(out, row, len, r);
    for (int t = 0; t < 4; ++t) out[t] = out[t] + 1000.0f;
  };
  // One to three activations never fill a group, 4 fills exactly one, 6 leaves two singles and 9
  // makes two groups and one single.
  for (std::size_t n_act : {1u, 2u, 3u, 4u, 6u, 9u}) {
    std::vector<std::vector<BlockQ8K>> acts;
    for (std::size_t a = 0; a < n_act; ++a) acts.push_back(random_act(cols, rng));
    const auto list = act_rows(acts);
    // The second entry is a null kernel, which must send every activation through the single
    // kernel.
    for (FourColumnKernel k4 : {four, FourColumnKernel{}}) {
      std::vector<float> out(rows * n_act, -7.0f);
      for (std::size_t c = 0; c < 2; ++c) {
        const std::size_t n = std::min<std::size_t>(32, rows - 32 * c);
        // Outputs lie row by row with n_act values per row: for chunk 1 and six activations the
        // part starts at 192 and holds 6 values.
        matmul_rows_chunk_dot4(c, std::span<float>(out).subspan(32 * c * n_act, n * n_act), w, rb, list, k4,
                               dot_q8_0_int);
      }
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t a = 0; a < n_act; ++a) {
          const bool in_four = k4 != nullptr && a < n_act / 4 * 4;
          const float dot = dot_q8_0_int(data.data() + r * rb, rb, acts[a].data(), acts[a].size());
          // The marker is added inside the kernel, before the scale, so the expected value must
          // scale the sum and not the dot product alone.
          const float want = in_four ? 1.5f * (dot + 1000.0f) : dot * 1.5f;
          ASSERT_EQ(bits(out[r * n_act + a]), bits(want)) << "n_act " << n_act << " row " << r << " act " << a;
        }
    }
  }
}

TEST(MatmulRowsChunkPtq1r, PairsOfRowsByFourActivationsThenSingles) {
  std::mt19937 rng(22);
  const std::size_t cols = 512, rb = 4 * 34;
  // Odd counts leave a row without a partner. It must still give the real product for a group of
  // four activations, not the marker.
  for (std::size_t rows : {33u, 8u, 5u}) {
    const auto data = ptq1r_rows(rows, 4, rng);
    const TensorView w = view(QuantType::PTQ1R, data, cols, rows, -0.5f);
    for (std::size_t n_act : {1u, 3u, 4u, 6u}) {
      std::vector<std::vector<BlockQ8K>> acts;
      for (std::size_t a = 0; a < n_act; ++a) acts.push_back(random_act(cols, rng));
      const auto list = act_rows(acts);
      std::vector<float> out(rows * n_act);
      for (std::size_t c = 0; c * 32 < rows; ++c) {
        const std::size_t n = std::min<std::size_t>(32, rows - 32 * c);
        matmul_rows_chunk_ptq1r(c, std::span<float>(out).subspan(32 * c * n_act, n * n_act), w, rb, list,
                                marker_kernel);
      }
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t a = 0; a < n_act; ++a) {
          // Activations past the last whole group of four take the kernel passed in: with six,
          // columns 4 and 5 hold 42 * -0.5 = -21.
          const float want = a < n_act / 4 * 4 ? ptq1r_reference(data.data() + r * rb, rb, acts[a]) * -0.5f
                                               : 42.0f * -0.5f;
          ASSERT_EQ(bits(out[r * n_act + a]), bits(want)) << "rows " << rows << " n_act " << n_act << " row " << r
                                                          << " act " << a;
        }
    }
  }
}

TEST(MatmulRowsChunkPtq1r, ShortActivationRowStops) {
  std::mt19937 rng(23);
  const auto data = ptq1r_rows(2, 4, rng);  // four blocks need two activation blocks
  const TensorView w = view(QuantType::PTQ1R, data, 512, 2, 1.0f);
  const auto two = random_act(512, rng), one = random_act(256, rng);
  // Only the third of the four activations is too short, so the length of each one in the group
  // matters, not just the first.
  const std::vector<ActRow> list = {{two.data(), 2}, {two.data(), 2}, {one.data(), 1}, {two.data(), 2}};
  std::vector<float> out(8);
  EXPECT_DEATH(matmul_rows_chunk_ptq1r(0, out, w, 4 * 34, list, marker_kernel),
               "index out of range: the index is 1 but the length is 1");
}

}  // namespace
}  // namespace torvex
