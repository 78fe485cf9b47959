// Products with Mat weights on the CPU roads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <vector>

#include "base/half.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/q8k.hpp"
#include "mat/context.hpp"
#include "mat/products.hpp"
#include "mat/q8_lanes.hpp"
#include "mat_fixture.hpp"
#include "quant/dequant.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::random_floats;
using fixture::random_mat;

std::vector<float> product(const Mat& m, const std::vector<float>& x) {
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

void expect_bits_equal(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << "value " << i << ": " << got[i] << " vs " << want[i];
}

std::vector<std::span<const float>> spans(const std::vector<std::vector<float>>& rows) {
  return {rows.begin(), rows.end()};
}

TEST(CpuFastKernel, OpenOnlyForLargeOrExpertMatricesWithWholeKernelRows) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  struct Case {
    const char* what;
    QuantType type;
    std::uint64_t rows, cols;
    bool experts;
    bool open;
  };
  const Case cases[] = {
      {"511 rows", QuantType::Q4K, 511, 256, false, false},
      {"512 rows", QuantType::Q4K, 512, 256, false, true},
      {"expert matrix of 8 rows", QuantType::Q4K, 8, 256, true, true},
      {"F32 has no kernel", QuantType::F32, 512, 256, false, false},
      {"F16 has no kernel", QuantType::F16, 512, 256, false, false},
      {"Q8_0 rows of nine blocks", QuantType::Q8_0, 512, 288, false, true},
      {"Q8_0 rows ending in a partial block", QuantType::Q8_0, 512, 48, false, false},
      {"Q4_K rows of a block and a half", QuantType::Q4K, 512, 384, false, false},
      {"Q8_0 whole rows", QuantType::Q8_0, 512, 512, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = random_mat(c.type, c.rows, c.cols, 7, c.experts);
    EXPECT_EQ(cpu_fast_kernel(m.mat).has_value(), c.open);
  }
  const auto m = random_mat(QuantType::Q4K, 512, 256, 7);
  fixture::ScopedEnv empty("TORVEX_CPU_REF", "");
  EXPECT_FALSE(cpu_fast_kernel(m.mat));
}

TEST(MatVec, FastRoadIsTheOneRowKernelTimesTheScale) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  // 603 rows: the last chunk ends in three rows that no group of four covers.
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4K, QuantType::Q6K, QuantType::IQ4NL, QuantType::Q4_0,
                      QuantType::Q5_1}) {
    SCOPED_TRACE(quant_type_name(t));
    const auto m = random_mat(t, 603, 512, 11, false, 0.75f);
    const std::vector<float> x = random_floats(512, 12);
    const auto k = cpu_fast_kernel(m.mat);
    ASSERT_TRUE(k);
    const std::vector<BlockQ8K> q = quantize_q8k(x);
    const std::uint64_t rb = row_bytes(t, 512);
    std::vector<float> want(603);
    for (std::uint64_t r = 0; r < 603; ++r) want[r] = (*k)(m.mat.data + r * rb, rb, q.data(), q.size()) * 0.75f;
    expect_bits_equal(product(m.mat, x), want);
  }
}

// Rows of whole blocks of a small-block type that are not a whole number of
// 256-value activation blocks take the fast road: each value has the bits of
// a plain loop of the one-row kernel over the row widened with zero blocks
// (weights with scale 0, inputs 0) to a whole number of activation blocks,
// and the several-input product has the bits of one input at a time.
TEST(MatVec, FastRoadTakesRowsShorterThanAnActivationBlockGroup) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1,
                      QuantType::IQ4NL, QuantType::Q2_0, QuantType::NVFP4}) {
    const std::uint64_t bs = block_size(t);
    for (std::uint64_t cols : {std::uint64_t{32}, std::uint64_t{96}, std::uint64_t{192}, std::uint64_t{288},
                               std::uint64_t{320}}) {
      if (cols % bs != 0) continue;
      SCOPED_TRACE(fmt::format("{} of {} columns", quant_type_name(t), cols));
      const std::uint64_t rows = 520;
      const auto m = random_mat(t, rows, cols, 31, false, 0.75f);
      const auto k = cpu_fast_kernel(m.mat);
      ASSERT_TRUE(k);
      const std::vector<float> x = random_floats(cols, 32);
      const std::uint64_t wide = (cols + 255) / 256 * 256;
      std::vector<float> xw(x);
      xw.resize(wide, 0.0f);
      const std::vector<BlockQ8K> q = quantize_q8k(xw);
      const std::uint64_t rb = row_bytes(t, cols), rbw = row_bytes(t, wide);
      std::vector<float> want(rows);
      std::vector<std::uint8_t> row(rbw, 0);
      for (std::uint64_t r = 0; r < rows; ++r) {
        std::copy(m.mat.data + r * rb, m.mat.data + (r + 1) * rb, row.begin());
        want[r] = (*k)(row.data(), rbw, q.data(), q.size()) * 0.75f;
      }
      expect_bits_equal(product(m.mat, x), want);
      std::vector<std::vector<float>> xs;
      for (std::size_t i = 0; i < 9; ++i) xs.push_back(random_floats(cols, 40 + i));
      const std::vector<float> got = mat_mul_rows(m.mat, spans(xs));
      ASSERT_EQ(got.size(), 9 * rows);
      for (std::size_t i = 0; i < 9; ++i)
        expect_bits_equal(std::vector<float>(got.begin() + i * rows, got.begin() + (i + 1) * rows),
                          product(m.mat, xs[i]));
    }
  }
}

TEST(MatVec, F32RowsGiveTheSameValuesSequentialAndParallel) {
  const auto m65 = random_mat(QuantType::F32, 65, 300, 3, false, 1.5f);
  Mat m64 = m65.mat;
  m64.rows = 64;
  m64.len = 64 * 300 * 4;
  const std::vector<float> x = random_floats(300, 4);
  std::vector<float> y65 = product(m65.mat, x);
  y65.resize(64);
  expect_bits_equal(y65, product(m64, x));
}

TEST(MatVec, NoRowsNoWorkAndTheRoundTripCounterStays) {
  const std::uint64_t trips = gpu_round_trips.load();
  auto m = random_mat(QuantType::Q8_0, 0, 64, 1);
  std::vector<float> y;
  mat_vec(m.mat, random_floats(64, 2), y);
  const auto big = random_mat(QuantType::Q8_0, 512, 256, 5);
  (void)product(big.mat, random_floats(256, 6));
  (void)product(random_mat(QuantType::Q4K, 8, 256, 5).mat, random_floats(256, 6));
  EXPECT_EQ(gpu_round_trips.load(), trips);
}

TEST(MatVecDeathTest, WrongLengthsStop) {
  const auto m = random_mat(QuantType::F32, 4, 8, 1);
  std::vector<float> y(4), y3(3);
  EXPECT_DEATH(mat_vec(m.mat, std::vector<float>(7), y), "input of 7 values for 8 columns");
  EXPECT_DEATH(mat_vec(m.mat, std::vector<float>(8), y3), "output of 3 values for 4 rows");
}

TEST(RoundReferenceInput, BlocksByTypeAndExpertsFlag) {
  const std::vector<float> x = random_floats(600, 21, -3.0f, 3.0f);
  const auto rounded = [&](QuantType t, bool experts) {
    std::vector<float> v = x;
    round_reference_input(t, experts, v);
    return v;
  };
  // Types whose kernels see the input unrounded.
  for (QuantType t : {QuantType::Q4K, QuantType::Q6K, QuantType::F16, QuantType::Q4_0})
    expect_bits_equal(rounded(t, true), x);
  // 32-value blocks: Q8_0 and IQ4_NL always, the five with the flag clear.
  const std::vector<float> r32 = rounded(QuantType::Q8_0, false);
  EXPECT_NE(r32, x);
  for (QuantType t : {QuantType::Q5K, QuantType::IQ1M, QuantType::IQ2XXS, QuantType::IQ2XS, QuantType::IQ2S})
    expect_bits_equal(rounded(t, false), r32);
  expect_bits_equal(rounded(QuantType::Q8_0, true), r32);
  expect_bits_equal(rounded(QuantType::IQ4NL, true), r32);
  // 256-value blocks with the flag; the trailing 88 values stay.
  const std::vector<float> r256 = rounded(QuantType::Q5K, true);
  EXPECT_NE(r256, r32);
  for (std::size_t i = 512; i < 600; ++i) ASSERT_EQ(r256[i], x[i]);
  // Each 256-value block holds the values of its quantised activation block.
  const std::vector<BlockQ8K> q = quantize_q8k(std::span(x).first(512));
  for (std::size_t i = 0; i < 512; ++i) EXPECT_FLOAT_EQ(r256[i], q[i / 256].d * q[i / 256].qs[i % 256]);
}

TEST(RoundReferenceInput, Blocks32AreRoundOfTheScaledValueTimesTheHalfScale) {
  // Each 32-value block against the plain formula: std::round(a / d) times
  // d through half precision, d = amax / 127. Blocks with quotients on
  // halves, negative zeros, a scale near the smallest floats, a NaN and an
  // infinity.
  std::vector<float> x = random_floats(32 * 6, 31, -3.0f, 3.0f);
  for (std::size_t i = 32; i < 64; ++i) x[i] = (static_cast<float>(i % 9) - 4.0f) * 0.5f * 127.0f / 4.0f;
  x[40] = -0.0f;
  x[41] = -1e-3f;
  for (std::size_t i = 64; i < 96; ++i) x[i] = x[i] * 1e-41f;
  x[100] = std::nanf("");
  x[140] = -INFINITY;
  std::vector<float> want = x;
  for (std::size_t b = 0; b < x.size(); b += 32) {
    float amax = 0.0f;
    for (std::size_t i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float d = amax / 127.0f;
    if (d == 0.0f) continue;
    const float h = f16_to_f32(f32_to_f16(d));
    for (std::size_t i = b; i < b + 32; ++i) want[i] = std::round(x[i] / d) * h;
  }
  std::vector<float> got = x;
  round_reference_input(QuantType::Q8_0, false, got);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
      continue;
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << "value " << i;
  }
}

TEST(RoundReferenceInput, ZeroBlocksAndPartialBlocks) {
  std::vector<float> zeros(256);
  for (std::size_t i = 0; i < 256; ++i) zeros[i] = i % 2 ? -0.0f : 0.0f;
  round_reference_input(QuantType::IQ2XS, true, zeros);
  for (float v : zeros) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
  // A 32-value block of zeros (d = 0) keeps its signs; a short tail stays.
  std::vector<float> z32(40, -0.0f);
  z32[35] = 5.0f;
  const std::vector<float> before = z32;
  round_reference_input(QuantType::Q8_0, false, z32);
  for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(std::bit_cast<std::uint32_t>(z32[i]), std::bit_cast<std::uint32_t>(before[i]));
}

// The reference road (forced, or for a matrix under 512 rows) and the F32
// road against the plain loop over a dequantised row, bit for bit on every
// row: groups of
// eight rows in vector lanes, the rows past the last group, and rows whose
// length is no multiple of eight.
TEST(MatVec, ReferenceAndF32RoadsAreThePlainLoopOverDequantisedRows) {
  struct Case {
    const char* what;
    QuantType type;
    std::uint64_t rows, cols;
    float scale;
    bool forced;
  };
  const Case cases[] = {
      {"forced on 520 rows of Q8_0", QuantType::Q8_0, 520, 256, 2.0f, true},
      {"Q8_0 of 21 rows", QuantType::Q8_0, 21, 96, 1.0f, false},
      {"Q4_K of 13 rows", QuantType::Q4K, 13, 256, 0.5f, false},
      {"F16 rows of 37 values", QuantType::F16, 19, 37, 1.0f, false},
      {"fewer rows than a group", QuantType::Q8_0, 5, 64, 1.0f, false},
      {"the F32 road: 70 rows of 301 values", QuantType::F32, 70, 301, 1.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::ScopedEnv ref("TORVEX_CPU_REF", c.forced ? "1" : nullptr);
    const auto m = random_mat(c.type, c.rows, c.cols, 31, false, c.scale);
    std::vector<float> x = random_floats(c.cols, 32);
    x[1] = -0.0f;
    std::vector<float> xr = x;
    round_reference_input(c.type, false, xr);
    const Mat& w = m.mat;
    const std::vector<float> y = product(w, x);
    std::vector<float> want(c.rows), row(c.cols);
    const std::uint64_t rb = row_bytes(c.type, c.cols);
    for (std::uint64_t r = 0; r < c.rows; ++r) {
      dequantize_row(c.type, w.data + r * rb, rb, row.data(), c.cols);
      float s = 0.0f;
      for (std::size_t k = 0; k < c.cols; ++k) s += row[k] * xr[k];
      want[r] = s * c.scale;
    }
    expect_bits_equal(y, want);
  }
}

// The four-column kernels of these types (for Q4_0 and Q5_1 the four-row
// forms of their one-row kernels) give the one-row kernels' bits, so
// n rows equal n calls of mat_vec exactly (n = 6: rows 0-3 through the
// four-column kernel, 4 and 5 through the one-row kernel).
TEST(MatMulRows, EqualsMatVecRowByRow) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  struct Case {
    QuantType type;
    std::uint64_t rows;
    bool experts;
  };
  const Case cases[] = {{QuantType::Q8_0, 520, false}, {QuantType::Q4K, 512, false}, {QuantType::Q6K, 40, true},
                        {QuantType::Q5K, 33, true},    {QuantType::Q2K, 513, false}, {QuantType::Q3K, 64, true},
                        {QuantType::IQ4NL, 512, false}, {QuantType::Q4_0, 512, false}, {QuantType::Q5_1, 40, true},
                        // Off the fast road: the reference road of a few row groups split over
                        // slices of the inputs, of many groups with every input in one slice
                        // (the inputs in passes of several, a partial pass last), and the F32
                        // road in blocks of 64 rows.
                        {QuantType::Q8_0, 21, false},  {QuantType::Q8_0, 504, false}, {QuantType::F32, 24, false},
                        {QuantType::F32, 130, false}};
  for (const Case& c : cases) {
    for (std::size_t n : {2u, 4u, 6u, 9u, 37u}) {
      SCOPED_TRACE(testing::Message() << quant_type_name(c.type) << " n=" << n);
      const auto m = random_mat(c.type, c.rows, 512, 41, c.experts, 0.5f);
      std::vector<std::vector<float>> xs;
      for (std::size_t t = 0; t < n; ++t) xs.push_back(random_floats(512, 100 + t));
      const std::vector<float> got = mat_mul_rows(m.mat, spans(xs));
      ASSERT_EQ(got.size(), n * c.rows);
      for (std::size_t t = 0; t < n; ++t)
        expect_bits_equal(std::vector<float>(got.begin() + t * c.rows, got.begin() + (t + 1) * c.rows),
                          product(m.mat, xs[t]));
    }
  }
}

TEST(MatMulRows, EmptyOneRowAndReferenceRoad) {
  const auto m = random_mat(QuantType::Q4K, 512, 256, 9);
  EXPECT_TRUE(mat_mul_rows(m.mat, {}).empty());
  const std::vector<std::vector<float>> one = {random_floats(256, 1)};
  expect_bits_equal(mat_mul_rows(m.mat, spans(one)), product(m.mat, one[0]));
  fixture::ScopedEnv ref("TORVEX_CPU_REF", "yes");
  const std::vector<std::vector<float>> xs = {random_floats(256, 2), random_floats(256, 3), random_floats(256, 4)};
  const std::vector<float> got = mat_mul_rows(m.mat, spans(xs));
  for (std::size_t t = 0; t < 3; ++t) {
    const std::vector<float> want = product(m.mat, xs[t]);
    expect_bits_equal(std::vector<float>(got.begin() + t * 512, got.begin() + (t + 1) * 512), want);
  }
}

// A matrix under 512 rows takes the reference road for several rows too,
// each weight row read once for all of them: the bits of one mat_vec per
// row, the last group of fewer than eight rows included.
TEST(MatMulRows, SmallMatrixRowsGiveTheBitsOfOneProductAtATime) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  const auto m = random_mat(QuantType::Q8_0, 21, 96, 13, false, 0.75f);
  const std::vector<std::vector<float>> xs = {random_floats(96, 5), random_floats(96, 6), random_floats(96, 7)};
  const std::vector<float> got = mat_mul_rows(m.mat, spans(xs));
  ASSERT_EQ(got.size(), 3u * 21u);
  for (std::size_t t = 0; t < 3; ++t)
    expect_bits_equal(std::vector<float>(got.begin() + t * 21, got.begin() + (t + 1) * 21), product(m.mat, xs[t]));
}

TEST(MatMulMulti, GroupsStopAtTheStagingLimits) {
  const auto shape = [](std::uint64_t cols, std::uint64_t rows, std::uint64_t n) {
    MatRows it;
    it.mat.cols = cols;
    it.mat.rows = rows;
    it.n = n;
    return it;
  };
  struct Case {
    const char* what;
    std::vector<MatRows> items;
    std::vector<std::size_t> ends;
  };
  const std::vector<Case> cases = {
      {"three inputs of 2,000,000", {shape(1000, 1, 2000), shape(1000, 1, 2000), shape(1000, 1, 2000)}, {2, 3}},
      {"exactly 5,000,000 inputs", {shape(1000, 1, 2500), shape(2500, 1, 1000)}, {2}},
      {"one float more", {shape(1000, 1, 2500), shape(2500, 1, 1000), shape(1, 1, 1)}, {2, 3}},
      {"outputs at the limit", {shape(1, 2500, 1000), shape(1, 2500, 1000), shape(1, 1, 1)}, {2, 3}},
      {"a lone item past the limit", {shape(6000, 1, 1000), shape(1, 1, 1)}, {1, 2}},
      {"items without rows", {shape(64, 64, 0), shape(64, 64, 0)}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < c.items.size(); i = ends.back()) ends.push_back(mat_mul_group_end(c.items, i));
    EXPECT_EQ(ends, c.ends);
  }
}

TEST(MatMulMulti, JoinsEachItemsRowProducts) {
  const auto a = random_mat(QuantType::Q8_0, 520, 256, 1);
  const auto b = random_mat(QuantType::F32, 10, 64, 2);
  const auto c = random_mat(QuantType::Q4K, 16, 256, 3, true);
  const auto d = random_mat(QuantType::Q8_0, 24, 256, 4);
  const auto e = random_mat(QuantType::F32, 9, 256, 5);
  // Mixed counts and widths; one row per item of one width (one token's
  // per-head products, taken in one pass), with matrices of every road.
  const std::vector<std::vector<MatRows>> cases = {
      {{a.mat, 2}, {b.mat, 0}, {c.mat, 3}, {b.mat, 1}},
      {{d.mat, 1}, {a.mat, 1}, {e.mat, 1}, {c.mat, 1}, {d.mat, 1}},
  };
  for (const std::vector<MatRows>& items : cases) {
    std::vector<float> input;
    std::vector<std::vector<float>> per_item;
    for (const MatRows& it : items) {
      const std::vector<float> x = random_floats(it.mat.cols * it.n, static_cast<std::uint32_t>(input.size()));
      input.insert(input.end(), x.begin(), x.end());
      std::vector<std::vector<float>> rows;
      for (std::uint64_t t = 0; t < it.n; ++t)
        rows.emplace_back(x.begin() + t * it.mat.cols, x.begin() + (t + 1) * it.mat.cols);
      per_item.push_back(mat_mul_rows(it.mat, spans(rows)));
    }
    std::vector<float> want;
    for (const auto& p : per_item) want.insert(want.end(), p.begin(), p.end());
    expect_bits_equal(mat_mul_multi(items, input), want);
  }
}

TEST(GpuMatMulRows, ItemsReadTheirBlocks) {
  const std::uint64_t n = 5, cols = 256;
  const auto a = random_mat(QuantType::Q4K, 512, cols, 1);
  const auto b = random_mat(QuantType::Q8_0, 520, cols, 2);
  const auto c = random_mat(QuantType::F32, 8, cols, 3);
  const std::vector<float> input = random_floats(2 * n * cols, 9);
  const std::vector<MatBlock> items = {{a.mat, 0}, {b.mat, 0}, {c.mat, 1}};
  const auto block_rows = [&](std::uint64_t k) {
    std::vector<std::vector<float>> rows;
    for (std::uint64_t t = 0; t < n; ++t)
      rows.emplace_back(input.begin() + (k * n + t) * cols, input.begin() + (k * n + t + 1) * cols);
    return rows;
  };
  std::vector<float> want = mat_mul_rows(a.mat, spans(block_rows(0)));
  const std::vector<float> wb = mat_mul_rows(b.mat, spans(block_rows(0)));
  const std::vector<float> wc = mat_mul_rows(c.mat, spans(block_rows(1)));
  want.insert(want.end(), wb.begin(), wb.end());
  want.insert(want.end(), wc.begin(), wc.end());
  expect_bits_equal(gpu_mat_mul_rows(items, input, n), want);
  // An item of shorter rows cuts the block into its own runs; the remainder
  // shorter than a run is dropped.
  const auto d = random_mat(QuantType::F32, 3, 384, 4);
  const std::vector<MatBlock> cut = {{a.mat, 0}, {d.mat, 1}};
  EXPECT_EQ(gpu_mat_mul_rows(cut, input, n).size(), n * 512 + 3 * 3);
}

TEST(GpuMatMulRowsDeathTest, EmptyListOrBlockPastTheInputStops) {
  EXPECT_DEATH(gpu_mat_mul_rows({}, {}, 1), "no matrices");
  const auto a = random_mat(QuantType::F32, 2, 4, 1);
  const std::vector<MatBlock> items = {{a.mat, 2}};
  EXPECT_DEATH(gpu_mat_mul_rows(items, std::vector<float>(16), 2), "block 2");
}

TEST(MatVecMulti, SharedInputGroupsAndStrides) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  const auto e0 = random_mat(QuantType::Q4K, 100, 256, 1, true, 0.5f);
  const auto e1 = random_mat(QuantType::Q4K, 0, 256, 2, true);
  const auto e2 = random_mat(QuantType::Q8_0, 50, 256, 3, true, 3.0f);
  const auto small = random_mat(QuantType::F32, 7, 256, 4);
  const std::vector<float> x = random_floats(256, 5);
  const auto joined = [&](const std::vector<Mat>& mats, const std::vector<std::vector<float>>& inputs) {
    std::vector<float> out;
    for (std::size_t i = 0; i < mats.size(); ++i) {
      const std::vector<float> y = product(mats[i], inputs[i]);
      out.insert(out.end(), y.begin(), y.end());
    }
    return out;
  };
  // Three expert matrices of 100, 0 and 50 rows on one input: 150 values.
  const std::vector<Mat> experts = {e0.mat, e1.mat, e2.mat};
  const std::vector<float> got = mat_vec_multi(experts, x, 0);
  ASSERT_EQ(got.size(), 150u);
  expect_bits_equal(got, joined(experts, {x, x, x}));
  // A matrix the kernels cannot take goes through mat_vec beside the group.
  const std::vector<Mat> mixed = {small.mat, e0.mat, e2.mat};
  expect_bits_equal(mat_vec_multi(mixed, x, 0), joined(mixed, {x, x, x}));
  // With a stride past the columns each matrix reads its own segment.
  const std::vector<float> wide = random_floats(3 * 300, 6);
  const auto seg = [&](std::size_t i) { return std::vector<float>(wide.begin() + i * 300, wide.begin() + i * 300 + 256); };
  expect_bits_equal(mat_vec_multi(experts, wide, 300), joined(experts, {seg(0), seg(1), seg(2)}));
  expect_bits_equal(mat_vec_multi(mixed, wide, 300), joined(mixed, {seg(0), seg(1), seg(2)}));
  // Forced reference road: every matrix through mat_vec's reference road.
  fixture::ScopedEnv forced("TORVEX_CPU_REF", "1");
  expect_bits_equal(mat_vec_multi(experts, x, 0), joined(experts, {x, x, x}));
  EXPECT_FALSE(cpu_mat_vec_batch(experts, x));
}

TEST(MatVecMulti, MatricesOffTheFastRoadInOnePassGiveTheBitsOfMatVec) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  // Per-head blocks under 512 rows (the reference road, with a last short
  // group of rows), F32 rows and a fast-road matrix, enough work together to
  // go over the pool; a few matrices of little work stay on the caller.
  const auto h0 = random_mat(QuantType::Q8_0, 300, 256, 11);
  const auto h1 = random_mat(QuantType::Q4K, 45, 256, 12, false, 2.0f);
  const auto f0 = random_mat(QuantType::F32, 203, 256, 13);
  const auto f1 = random_mat(QuantType::F32, 5, 256, 14);
  const auto big = random_mat(QuantType::Q8_0, 512, 256, 15);
  const auto tiny = random_mat(QuantType::Q8_0, 3, 32, 16);
  const std::vector<float> wide = random_floats(5 * 256, 17);
  const auto seg = [&](std::size_t i, std::size_t n) {
    return std::vector<float>(wide.begin() + i * 256, wide.begin() + i * 256 + n);
  };
  const std::vector<Mat> mats = {h0.mat, h1.mat, f0.mat, f1.mat, big.mat};
  std::vector<float> want;
  for (std::size_t i = 0; i < mats.size(); ++i) {
    const std::vector<float> y = product(mats[i], seg(i, 256));
    want.insert(want.end(), y.begin(), y.end());
  }
  expect_bits_equal(mat_vec_multi(mats, wide, 256), want);
  want.clear();
  for (const Mat& m : mats) {
    const std::vector<float> y = product(m, seg(0, 256));
    want.insert(want.end(), y.begin(), y.end());
  }
  expect_bits_equal(mat_vec_multi(mats, seg(0, 256), 0), want);
  // Two matrices of one rounding on one input share its rounded copy.
  const std::vector<Mat> shared = {h0.mat, h1.mat, h0.mat};
  const std::vector<float> y0 = product(h0.mat, seg(0, 256)), y1 = product(h1.mat, seg(0, 256));
  want = y0;
  want.insert(want.end(), y1.begin(), y1.end());
  want.insert(want.end(), y0.begin(), y0.end());
  expect_bits_equal(mat_vec_multi(shared, seg(0, 256), 0), want);
  const std::vector<Mat> small = {tiny.mat, tiny.mat};
  std::vector<float> tiny_want = product(tiny.mat, seg(0, 32));
  const std::vector<float> second = product(tiny.mat, std::vector<float>(wide.begin() + 32, wide.begin() + 64));
  tiny_want.insert(tiny_want.end(), second.begin(), second.end());
  expect_bits_equal(mat_vec_multi(small, std::span(wide).first(64), 32), tiny_want);
}

TEST(MatVecEach, EachMatrixOnItsOwnInputGivesTheBitsOfMatVec) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  const auto up = random_mat(QuantType::Q8_0, 512, 64, 21);
  const auto down = random_mat(QuantType::Q8_0, 512, 128, 22);
  const auto small = random_mat(QuantType::Q8_0, 40, 96, 23);
  const auto f32 = random_mat(QuantType::F32, 30, 128, 24);
  const std::vector<float> a = random_floats(64, 25), b = random_floats(128, 26), c = random_floats(96, 27);
  // All on the fast road (one batch pass); with host matrices beside them,
  // one fast matrix or several (their own multi-product pass).
  const std::vector<std::vector<Mat>> cases = {
      {up.mat, down.mat}, {up.mat, small.mat, f32.mat}, {small.mat, up.mat, f32.mat, down.mat, up.mat}};
  const std::vector<std::vector<std::vector<float>>> inputs = {{a, b}, {a, c, b}, {c, a, b, b, a}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::vector<float> want;
    for (std::size_t i = 0; i < cases[k].size(); ++i) {
      const std::vector<float> y = product(cases[k][i], inputs[k][i]);
      want.insert(want.end(), y.begin(), y.end());
    }
    expect_bits_equal(mat_vec_each(cases[k], spans(inputs[k])), want);
  }
}

// The calling thread's form of mat_vec gives its bits on every CPU road:
// the fast road, the reference road (with and without a last short group,
// with the experts flag's 256-value rounding) and the F32 road.
TEST(MatVecSerial, EveryRoadGivesTheBitsOfMatVec) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  const std::vector<fixture::OwnedMat> cases = {
      random_mat(QuantType::Q8_0, 512, 64, 41), random_mat(QuantType::Q8_0, 64, 512, 42),
      random_mat(QuantType::Q8_0, 45, 256, 43), random_mat(QuantType::Q4K, 40, 256, 44, true, 2.0f),
      random_mat(QuantType::F32, 203, 128, 45), random_mat(QuantType::Q4_0, 600, 96, 46)};
  for (const fixture::OwnedMat& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {}", c.mat.rows, c.mat.cols));
    const std::vector<float> x = random_floats(c.mat.cols, 47);
    std::vector<float> y(c.mat.rows);
    mat_vec_serial(c.mat, x, y);
    expect_bits_equal(y, product(c.mat, x));
  }
}

TEST(MatVecEachDeathTest, ListsOfDifferentLengthsStop) {
  const auto m = random_mat(QuantType::F32, 4, 8, 28);
  const std::vector<float> x = random_floats(8, 29);
  const std::vector<Mat> mats = {m.mat, m.mat};
  const std::vector<std::span<const float>> one = {x};
  EXPECT_DEATH(mat_vec_each(mats, one), "2 matrices for 1 inputs");
}

TEST(CpuMatVecBatch, AnswersNoneUnlessEveryMatrixTakesTheFastRoad) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  const auto m511 = random_mat(QuantType::Q4K, 511, 256, 1);
  const auto m512 = random_mat(QuantType::Q4K, 512, 256, 2);
  const std::vector<float> x = random_floats(256, 3);
  EXPECT_FALSE(cpu_mat_vec_batch(std::vector<Mat>{m511.mat}, x));
  const auto one = cpu_mat_vec_batch(std::vector<Mat>{m512.mat}, x);
  ASSERT_TRUE(one);
  expect_bits_equal(*one, product(m512.mat, x));
  EXPECT_FALSE(cpu_mat_vec_batch({}, x));
  Mat placed = m512.mat;
  placed.handle = 0;
  EXPECT_FALSE(cpu_mat_vec_batch(std::vector<Mat>{m512.mat, placed}, x));
  const std::vector<std::span<const float>> three = {x, x, x};
  EXPECT_FALSE(cpu_mat_vec_multi(std::vector<Mat>{m512.mat, m512.mat}, three));
  EXPECT_FALSE(cpu_mat_vec_multi(std::vector<Mat>{m512.mat, placed}, std::span(three).first(2)));
  const std::vector<float> y = random_floats(256, 4);
  const std::vector<std::span<const float>> two = {x, y};
  const auto multi = cpu_mat_vec_multi(std::vector<Mat>{m512.mat, m512.mat}, two);
  ASSERT_TRUE(multi);
  std::vector<float> want = product(m512.mat, x);
  const std::vector<float> wy = product(m512.mat, y);
  want.insert(want.end(), wy.begin(), wy.end());
  expect_bits_equal(*multi, want);
}

// Through the CPU product driver: more inputs than one tile holds (the last
// tile too short for the batched row product), and more matrices than one
// plan takes, give the bits of one product at a time.
TEST(MatMulRows, TilesAndPlansGiveTheBitsOfOneProductAtATime) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  for (QuantType type : {QuantType::Q2K, QuantType::Q8_0, QuantType::Q4_0}) {
    SCOPED_TRACE(quant_type_name(type));
    const auto m = random_mat(type, 512, 512, 43, false, 0.5f);
    std::vector<std::vector<float>> xs;
    for (std::size_t t = 0; t < 131; ++t) xs.push_back(random_floats(512, 200 + t));
    const std::vector<float> got = mat_mul_rows(m.mat, spans(xs));
    ASSERT_EQ(got.size(), 131u * 512);
    for (std::size_t t : {0u, 127u, 128u, 130u})
      expect_bits_equal(std::vector<float>(got.begin() + t * 512, got.begin() + (t + 1) * 512), product(m.mat, xs[t]));
  }
  std::vector<fixture::OwnedMat> experts;
  std::vector<Mat> mats;
  for (std::size_t e = 0; e < 70; ++e) experts.push_back(random_mat(QuantType::Q4K, 40, 256, 300 + e, true));
  for (const auto& e : experts) mats.push_back(e.mat);
  const std::vector<float> x = random_floats(256, 9);
  const auto batch = cpu_mat_vec_batch(mats, x);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 70u * 40);
  for (std::size_t e = 0; e < 70; ++e)
    expect_bits_equal(std::vector<float>(batch->begin() + e * 40, batch->begin() + (e + 1) * 40), product(mats[e], x));
}

// Rows kept in eight-row groups serve every CPU product with the bits of the
// file's rows. The packed copy's file bytes are zeroed first, so a product
// that still read them would differ.
TEST(PackedRows, EveryProductGivesTheBitsOfTheFileRows) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  fixture::ScopedEnv x8("TORVEX_Q4K_X8", nullptr);
  // 520 rows: the last 32-row chunk holds one group.
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4_0, QuantType::Q4K, QuantType::Q6K}) {
    SCOPED_TRACE(quant_type_name(t));
    const auto file = random_mat(t, 520, 512, 61, false, 0.75f);
    Mat packed = file.mat;
    ASSERT_TRUE(pack_mat_rows(packed));
    ASSERT_NE(packed.x8, nullptr);
    EXPECT_FALSE(pack_mat_rows(packed)) << "packed twice";
    const std::vector<std::uint8_t> zeros(file.mat.len, 0);
    packed.data = zeros.data();
    const std::vector<float> x = random_floats(512, 62), x2 = random_floats(512, 63);
    const std::vector<float> want = product(file.mat, x), want2 = product(file.mat, x2);
    expect_bits_equal(product(packed, x), want);
    std::vector<float> serial(520);
    mat_vec_serial(packed, x, serial);
    expect_bits_equal(serial, want);
    std::vector<float> both = want;
    both.insert(both.end(), want2.begin(), want2.end());
    const std::vector<std::vector<float>> inputs = {x, x2};
    expect_bits_equal(mat_vec_each(std::vector<Mat>{packed, packed}, spans(inputs)), both);
    std::vector<float> twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    expect_bits_equal(mat_vec_multi(std::vector<Mat>{packed, file.mat}, x, 0), twice);
    std::vector<std::vector<float>> rows;
    for (std::size_t r = 0; r < 9; ++r) rows.push_back(random_floats(512, 70 + r));
    for (std::size_t n : {2u, 9u}) {
      const std::vector<std::vector<float>> some(rows.begin(), rows.begin() + n);
      expect_bits_equal(mat_mul_rows(packed, spans(some)), mat_mul_rows(file.mat, spans(some)));
    }
  }
}

// An expert stack keeps its groups per expert: each expert's block reads
// its own groups, and a block that is not whole groups reads the file rows.
TEST(PackedRows, ExpertBlocksReadTheirOwnGroups) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  fixture::ScopedEnv x8("TORVEX_Q4K_X8", nullptr);
  const auto stack = random_mat(QuantType::Q8_0, 8 * 24, 256, 81, true, 0.5f);
  Mat packed = stack.mat;
  ASSERT_TRUE(pack_mat_rows(packed, 24));
  const std::vector<float> x = random_floats(256, 82);
  std::vector<Mat> experts, file_experts;
  for (std::uint64_t e = 0; e < 8; ++e) {
    experts.push_back(mat_block(packed, e, 8));
    file_experts.push_back(mat_block(stack.mat, e, 8));
    ASSERT_NE(experts.back().x8, nullptr);
    expect_bits_equal(product(experts.back(), x), product(file_experts.back(), x));
  }
  expect_bits_equal(*cpu_mat_vec_batch(experts, x), *cpu_mat_vec_batch(file_experts, x));
  const Mat quarter = mat_block(packed, 1, 48);  // four rows: no whole group
  EXPECT_EQ(quarter.x8, nullptr);
  expect_bits_equal(product(quarter, x), product(mat_block(stack.mat, 1, 48), x));
}

TEST(PackedRows, LeftOnTheFileRowsWhereTheFastRoadDoesNotReadGroups) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  fixture::ScopedEnv x8("TORVEX_Q4K_X8", nullptr);
  struct Case {
    const char* what;
    QuantType type;
    std::uint64_t rows, cols;
    bool experts;
    std::uint64_t group_rows;
  };
  const Case cases[] = {
      {"511 rows", QuantType::Q8_0, 511, 256, false, 0},
      {"504 rows: the reference road", QuantType::Q8_0, 504, 256, false, 0},
      {"F32", QuantType::F32, 512, 256, false, 0},
      {"F16 has no groups", QuantType::F16, 512, 256, false, 0},
      {"IQ4_NL has no groups", QuantType::IQ4NL, 512, 256, false, 0},
      {"experts without their rows", QuantType::Q8_0, 64, 256, true, 0},
      {"experts of twelve rows", QuantType::Q8_0, 48, 256, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = random_mat(c.type, c.rows, c.cols, 9, c.experts);
    EXPECT_FALSE(pack_mat_rows(m.mat, c.group_rows));
    EXPECT_EQ(m.mat.x8, nullptr);
  }
  auto placed = random_mat(QuantType::Q8_0, 512, 256, 9);
  placed.mat.handle = 0;
  EXPECT_FALSE(pack_mat_rows(placed.mat));
  auto m = random_mat(QuantType::Q8_0, 512, 256, 9);
  {
    fixture::ScopedEnv forced("TORVEX_CPU_REF", "1");
    EXPECT_FALSE(pack_mat_rows(m.mat));
  }
  {
    fixture::ScopedEnv off("TORVEX_Q4K_X8", "0");
    EXPECT_FALSE(pack_mat_rows(m.mat));
  }
  EXPECT_TRUE(pack_mat_rows(m.mat));
  // Switched off after the load: the file rows serve the products.
  const std::vector<float> x = random_floats(256, 10);
  const std::vector<float> on = product(m.mat, x);
  fixture::ScopedEnv off("TORVEX_Q4K_X8", "0");
  expect_bits_equal(product(m.mat, x), on);
}

// Row ranges of the fast road inside a pool item give the bits of the whole
// product, from the groups or the file rows, in ranges of whole groups or
// not; matrices of other roads get none.
TEST(FastRows, RangesGiveTheBitsOfTheWholeProduct) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  fixture::ScopedEnv x8("TORVEX_Q4K_X8", nullptr);
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4_0, QuantType::Q6K}) {
    SCOPED_TRACE(quant_type_name(t));
    const auto file = random_mat(t, 520, 256, 91, false, 0.5f);
    Mat packed = file.mat;
    ASSERT_TRUE(pack_mat_rows(packed));
    const std::vector<float> x = random_floats(256, 92);
    const std::vector<float> want = product(file.mat, x);
    const std::vector<BlockQ8K> q = quantize_q8k(x);
    const CpuRoads roads = CpuRoads::now();
    for (const Mat* m : std::vector<const Mat*>{&file.mat, &packed}) {
      const auto f = fast_rows(*m, roads);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->packed, m == &packed);
      std::vector<float> got(520);
      for (const auto& [r0, n] : {std::pair<std::size_t, std::size_t>{0, 8}, {8, 3}, {11, 13}, {24, 480}, {504, 16}})
        fast_rows_product(*f, r0, n, q, got.data() + r0);
      expect_bits_equal(got, want);
    }
  }
  const auto small = random_mat(QuantType::Q8_0, 504, 256, 93);
  EXPECT_FALSE(fast_rows(small.mat, CpuRoads::now()));
  auto placed = random_mat(QuantType::Q8_0, 512, 256, 94);
  placed.mat.handle = 0;
  EXPECT_FALSE(fast_rows(placed.mat, CpuRoads::now()));
  const auto big = random_mat(QuantType::Q8_0, 512, 256, 95);
  fixture::ScopedEnv forced("TORVEX_CPU_REF", "1");
  EXPECT_FALSE(fast_rows(big.mat, CpuRoads::now()));
}

// A region's row ranges give the whole product's bits on every road: the
// fast road's rows, the reference road's (small or forced) and the F32 road's.
TEST(RowRanges, RangesGiveTheBitsOfTheWholeProductOnEveryRoad) {
  fixture::ScopedEnv x8("TORVEX_Q4K_X8", nullptr);
  struct Case {
    const char* what;
    QuantType type;
    std::uint64_t rows;
    const char* ref;
    bool fast;
  };
  const Case cases[] = {
      {"fast road", QuantType::Q8_0, 520, nullptr, true},
      {"small matrix on the reference road", QuantType::Q4K, 40, nullptr, false},
      {"reference road forced", QuantType::Q6K, 520, "1", false},
      {"F32 road", QuantType::F32, 40, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::ScopedEnv ref("TORVEX_CPU_REF", c.ref);
    const auto m = random_mat(c.type, c.rows, 256, 96, false, 0.75f);
    const std::vector<float> x = random_floats(256, 97);
    const std::vector<float> want = product(m.mat, x);
    const std::vector<BlockQ8K> q = quantize_q8k(x);
    const RowRanges r = row_ranges(m.mat, CpuRoads::now());
    EXPECT_EQ(r.fast.has_value(), c.fast);
    std::vector<float> got(c.rows, -1.0f);
    for (std::size_t r0 = 0, n = 8; r0 < c.rows; r0 += n, n = n == 8 ? 24 : 8)
      row_range_product(r, x, q, r0, std::min<std::size_t>(n, c.rows - r0), got.data() + r0);
    expect_bits_equal(got, want);
  }
}

TEST(Q8Lanes, ProductsInLanesGiveTheReferenceRoadsBitsFromAnyGroup) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  // Scales other than one, rows of one block and of many, up to the last
  // size below the fast road; each range of groups alone gives its rows.
  struct Shape {
    std::uint64_t rows, cols;
    float scale;
  };
  for (const Shape s : {Shape{8, 32, 1.0f}, Shape{24, 4096, 0.5f}, Shape{40, 288, 1.25f}, Shape{504, 256, 1.0f}}) {
    SCOPED_TRACE(fmt::format("{} x {}", s.rows, s.cols));
    const auto m = random_mat(QuantType::Q8_0, s.rows, s.cols, 21, false, s.scale);
    const std::vector<float> x = random_floats(s.cols, 22);
    std::vector<float> want(s.rows);
    mat_vec_serial(m.mat, x, want);
    const std::optional<Q8Lanes> lanes = q8_lanes_of(m.mat);
    ASSERT_TRUE(lanes);
    std::vector<float> got(s.rows);
    q8_lanes_product(*lanes, x, got);
    expect_bits_equal(got, want);
    std::vector<float> xr = x;
    round_reference_input(QuantType::Q8_0, false, xr);
    std::vector<float> parts(s.rows, -1.0f);
    for (std::size_t g0 = 0, n = 1; g0 < s.rows / 8; g0 += n, n = n % 5 + 1)
      q8_lanes_groups(*lanes, xr, g0, std::min<std::size_t>(n, s.rows / 8 - g0), parts);
    expect_bits_equal(parts, want);
  }
}

TEST(Q8Lanes, OnlyForTheReferenceRoadsQ8_0Rows) {
  struct Case {
    const char* what;
    QuantType type;
    std::uint64_t rows, cols;
    bool experts;
  };
  const Case cases[] = {
      {"512 rows take the fast road", QuantType::Q8_0, 512, 256, false},
      {"rows not a multiple of eight", QuantType::Q8_0, 12, 256, false},
      {"a partial block", QuantType::Q8_0, 8, 48, false},
      {"an expert stack", QuantType::Q8_0, 8, 256, true},
      {"another type", QuantType::Q4_0, 8, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(q8_lanes_of(random_mat(c.type, c.rows, c.cols, 5, c.experts).mat));
  }
}

}  // namespace
}  // namespace torvex
