#include "weights/products.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/half.hpp"
#include "gguf/writer.hpp"
#include "quant/dequant.hpp"
#include "support/random.hpp"
#include "weights/dot.hpp"

namespace torvex {
namespace {

using fixture::random_floats;

// The 16-lane order written out one element at a time.
float dot16_reference(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size()), g = n / 16;
  float lanes[16] = {};
  for (std::size_t k = 0; k < g; ++k)
    for (int l = 0; l < 16; ++l) lanes[l] = lanes[l] + a[16 * k + l] * b[16 * k + l];
  float tail = -0.0f;
  for (std::size_t i = 16 * g; i < n; ++i) tail = tail + a[i] * b[i];
  float s0 = lanes[0], s1 = lanes[8];
  for (int l = 1; l < 8; ++l) s0 = s0 + lanes[l];
  for (int l = 9; l < 16; ++l) s1 = s1 + lanes[l];
  return tail + (s0 + s1);
}

float sequential_reference(std::span<const float> a, std::span<const float> b) {
  float s = -0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s = s + a[i] * b[i];
  return s;
}

std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(Dot, SixteenLaneOrderAndSequentialOrderBitForBit) {
  for (std::size_t n : {0u, 1u, 7u, 15u, 16u, 17u, 20u, 32u, 33u, 100u, 257u, 4099u}) {
    const auto a = random_floats(n, 1 + n), b = random_floats(n, 100 + n);
    EXPECT_EQ(bits(dot_f32(a, b)), bits(dot16_reference(a, b))) << n;
    EXPECT_EQ(bits(dot_f32_sequential(a, b)), bits(sequential_reference(a, b))) << n;
  }
  // Common length of unequal rows.
  const auto a = random_floats(40, 5), b = random_floats(23, 6);
  EXPECT_EQ(bits(dot_f32(a, b)), bits(dot16_reference(std::span(a).first(23), b)));
  EXPECT_EQ(bits(dot_f32_sequential(a, b)), bits(sequential_reference(std::span(a).first(23), b)));
  // Empty rows: the sequential sum is -0.0.
  EXPECT_TRUE(std::signbit(dot_f32_sequential({}, {})));
  // 15 values: only the tail; 20 values: one group and a tail of 4.
  const std::vector<float> ones(20, 1.0f);
  EXPECT_EQ(dot_f32(std::span(ones).first(15), std::span(ones).first(15)), 15.0f);
  EXPECT_EQ(dot_f32(ones, ones), 20.0f);
}

// A weight tensor in memory: its bytes and its dequantised rows (the
// dequantiser's own output, scaled), the independent side of the checks.
struct Weight {
  std::vector<std::uint8_t> bytes;
  TensorView view;
  std::vector<float> rows;
};

Weight make_weight(QuantType type, std::uint64_t ne0, std::uint64_t ne1, float scale, std::uint32_t seed) {
  const auto values = random_floats(ne0 * ne1, seed, -0.5f, 0.5f);
  Weight w;
  switch (type) {
    case QuantType::F32:
      w.bytes.resize(values.size() * 4);
      std::memcpy(w.bytes.data(), values.data(), w.bytes.size());
      break;
    case QuantType::F16:
      for (float v : values) {
        const std::uint16_t h = f32_to_f16(v);
        w.bytes.push_back(h & 0xFF);
        w.bytes.push_back(h >> 8);
      }
      break;
    case QuantType::Q8_0:
    case QuantType::Q4_0: {
      std::vector<std::uint8_t> src(values.size() * 4);
      std::memcpy(src.data(), values.data(), src.size());
      w.bytes = quantize_blocks_q8_0_q4_0(src, "F32", values.size() / 32, type == QuantType::Q4_0 ? 2 : 8);
      break;
    }
    default:
      ADD_FAILURE() << "no test encoder";
  }
  w.view = TensorView{w.bytes.data(), w.bytes.size(), ne0, ne1, scale, type};
  EXPECT_EQ(w.bytes.size(), row_bytes(type, ne0) * ne1);
  w.rows.resize(ne0 * ne1);
  const std::uint64_t rb = row_bytes(type, ne0);
  for (std::uint64_t r = 0; r < ne1; ++r) {
    float* row = w.rows.data() + r * ne0;
    dequantize_row(type, w.bytes.data() + r * rb, rb, row, ne0);
    if (scale != 1.0f)
      for (std::uint64_t i = 0; i < ne0; ++i) row[i] *= scale;
  }
  return w;
}

// |got - exact| within a few roundings of the sum of the magnitudes.
void expect_near_exact(const Weight& w, std::span<const float> x, std::uint64_t r, float got) {
  double exact = 0, mag = 0;
  for (std::uint64_t i = 0; i < w.view.ne0; ++i) {
    exact += double(w.rows[r * w.view.ne0 + i]) * double(x[i]);
    mag += std::fabs(double(w.rows[r * w.view.ne0 + i]) * double(x[i]));
  }
  EXPECT_NEAR(got, exact, 1e-6 * w.view.ne0 * mag + 1e-30) << "row " << r;
}

struct ProductCase {
  QuantType type;
  std::uint64_t ne0, ne1;
  float scale;
};

const ProductCase kProductCases[] = {
    {QuantType::F32, 4, 3, 1.0f},      {QuantType::F32, 37, 33, 0.5f},  {QuantType::F16, 64, 17, 1.0f},
    {QuantType::Q8_0, 256, 40, 1.0f},  {QuantType::Q4_0, 96, 21, -2.0f}, {QuantType::Q8_0, 4096, 40, 0.25f},
    // Groups of 32 and of 8 rows with one row left; slabs of 256 values and a part slab.
    {QuantType::Q8_0, 544, 73, 1.0f},  {QuantType::F32, 300, 16, 1.0f},
};

TEST(TensorProducts, MatvecIsTheSequentialDotOfEveryDequantisedRow) {
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(fmt::format("{} {}x{} scale {}", c.type, c.ne0, c.ne1, c.scale));
    const Weight w = make_weight(c.type, c.ne0, c.ne1, c.scale, 7);
    const auto x = random_floats(c.ne0, 8);
    std::vector<float> y(c.ne1, 123.0f);
    tensor_matvec(w.view, x, y);
    for (std::uint64_t r = 0; r < c.ne1; ++r) {
      const std::span<const float> row(w.rows.data() + r * c.ne0, c.ne0);
      EXPECT_EQ(bits(y[r]), bits(sequential_reference(row, x))) << "row " << r;
      expect_near_exact(w, x, r, y[r]);
    }
  }
}

TEST(TensorProducts, MatvecOfSeveralInputsIsTheSequentialDotOfEachInput) {
  for (const ProductCase& c : kProductCases) {
    for (std::uint64_t b : {2u, 9u}) {  // one group of inputs, and eight inputs and one more
      SCOPED_TRACE(fmt::format("{} {}x{} scale {} b {}", c.type, c.ne0, c.ne1, c.scale, b));
      const Weight w = make_weight(c.type, c.ne0, c.ne1, c.scale, 13);
      const auto x = random_floats(b * c.ne0, 14 + b);
      std::vector<float> y(b * c.ne1, 123.0f);
      tensor_matvec_many(w.view, x, b, y);
      for (std::uint64_t j = 0; j < b; ++j)
        for (std::uint64_t r = 0; r < c.ne1; ++r) {
          const std::span<const float> row(w.rows.data() + r * c.ne0, c.ne0);
          ASSERT_EQ(bits(y[j * c.ne1 + r]), bits(sequential_reference(row, std::span(x).subspan(j * c.ne0, c.ne0))))
              << "input " << j << " row " << r;
        }
    }
  }
}

TEST(TensorProducts, MatmulIsTheSixteenLaneDotForEveryInput) {
  for (const ProductCase& c : kProductCases) {
    for (std::uint64_t b : {1u, 2u, 3u, 5u}) {
      SCOPED_TRACE(fmt::format("{} {}x{} scale {} b {}", c.type, c.ne0, c.ne1, c.scale, b));
      const Weight w = make_weight(c.type, c.ne0, c.ne1, c.scale, 11);
      const auto x = random_floats(b * c.ne0, 12 + b);
      std::vector<float> y(b * c.ne1, 123.0f);
      tensor_matmul(w.view, x, b, y);
      for (std::uint64_t j = 0; j < b; ++j) {
        const std::span<const float> xj(x.data() + j * c.ne0, c.ne0);
        for (std::uint64_t r = 0; r < c.ne1; ++r) {
          const std::span<const float> row(w.rows.data() + r * c.ne0, c.ne0);
          EXPECT_EQ(bits(y[j * c.ne1 + r]), bits(dot16_reference(row, xj))) << "input " << j << " row " << r;
          expect_near_exact(w, xj, r, y[j * c.ne1 + r]);
        }
      }
    }
  }
}

TEST(TensorProducts, BatchOfOneAgreesWithMatvecWithinRounding) {
  const Weight w = make_weight(QuantType::Q8_0, 512, 9, 1.0f, 21);
  const auto x = random_floats(512, 22);
  std::vector<float> a(9), b(9);
  tensor_matvec(w.view, x, a);
  tensor_matmul(w.view, x, 1, b);
  for (int r = 0; r < 9; ++r) EXPECT_NEAR(a[r], b[r], 1e-4f);
}

TEST(TensorProducts, RowsPerTaskOfTheBatchedProduct) {
  EXPECT_EQ(matmul_rows_per_task(70000), 1u);
  EXPECT_EQ(matmul_rows_per_task(65537), 1u);
  EXPECT_EQ(matmul_rows_per_task(65536), 2u);
  EXPECT_EQ(matmul_rows_per_task(4096), 17u);
  EXPECT_EQ(matmul_rows_per_task(0), 65537u);
  EXPECT_EQ(matmul_rows_per_task(1), 65537u);
}

TEST(TensorProducts, LongRowsOneRowPerTask) {
  // ne0 above 65536: every task holds a single row.
  const Weight w = make_weight(QuantType::F32, 70000, 5, 1.0f, 31);
  const auto x = random_floats(3 * 70000, 32);
  std::vector<float> y(3 * 5);
  tensor_matmul(w.view, x, 3, y);
  for (std::uint64_t j = 0; j < 3; ++j)
    for (std::uint64_t r = 0; r < 5; ++r)
      EXPECT_EQ(bits(y[j * 5 + r]), bits(dot16_reference(std::span(w.rows).subspan(r * 70000, 70000),
                                                          std::span(x).subspan(j * 70000, 70000))));
}

TEST(TensorProducts, EmptyBatchReturnsAtOnce) {
  const Weight w = make_weight(QuantType::F32, 8, 2, 1.0f, 1);
  tensor_matmul(w.view, {}, 0, {});
}

TEST(DequantisedCopies, ScaleIsAppliedExceptExactlyOne) {
  const Weight plain = make_weight(QuantType::Q4_0, 64, 3, 1.0f, 41);
  const auto untouched = dequantize_tensor(plain.view);
  EXPECT_EQ(untouched, plain.rows);
  TensorView halved = plain.view;
  halved.scale = 0.5f;
  const auto half = dequantize_tensor(halved);
  ASSERT_EQ(half.size(), untouched.size());
  for (std::size_t i = 0; i < half.size(); ++i) EXPECT_EQ(half[i], untouched[i] * 0.5f);
  EXPECT_EQ(dequantize_rows_par(halved), half);
  std::vector<float> row(64);
  dequantize_tensor_row(halved, 2, row);
  EXPECT_EQ(row, std::vector<float>(half.begin() + 128, half.end()));
}

TEST(DequantisedCopies, OneDimensionalNormTensor) {
  const auto values = random_floats(4096, 51);
  TensorView v{reinterpret_cast<const std::uint8_t*>(values.data()), 4096 * 4, 4096, 1, 3.0f, QuantType::F32};
  const auto out = dequantize_tensor(v);
  ASSERT_EQ(out.size(), 4096u);
  for (std::size_t i = 0; i < 4096; ++i) EXPECT_EQ(out[i], values[i] * 3.0f);
}

TEST(DequantisedCopies, ZeroLengthRows) {
  TensorView v{nullptr, 0, 0, 3, 1.0f, QuantType::F32};
  EXPECT_TRUE(dequantize_tensor(v).empty());
  EXPECT_TRUE(dequantize_rows_par(v).empty());
  std::vector<float> y(3, 5.0f);
  tensor_matvec(v, {}, y);
  for (float f : y) EXPECT_EQ(f, 0.0f);
}

TEST(DequantisedCopiesDeath, RowOutsideTheDataStops) {
  const Weight w = make_weight(QuantType::F32, 4, 2, 1.0f, 1);
  TensorView shortened = w.view;
  shortened.len = 4 * 4;  // one row of bytes for two rows
  std::vector<float> row(4);
  EXPECT_DEATH(dequantize_tensor_row(shortened, 1, row), "row outside");
}

}  // namespace
}  // namespace torvex
