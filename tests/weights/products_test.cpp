#include "weights/products.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "base/half.hpp"
#include "base/pool.hpp"
#include "gguf/writer.hpp"
#include "quant/dequant.hpp"
#include "support/random.hpp"
#include "weights/dot.hpp"
#include "weights/exact_rows.hpp"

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

// Several dots against one vector: each the bits of its own dot_f32, for
// counts of whole and partial groups of four and strides wider than a row.
TEST(Dot, ManyAgainstOneVectorKeepEachDotsBits) {
  for (std::size_t n : {0u, 5u, 16u, 37u, 64u}) {
    for (std::size_t count : {1u, 4u, 7u}) {
      const std::size_t stride = n + 3;
      const auto x = random_floats(n, 7 + n), a = random_floats(count * stride, 11 + n + count);
      std::vector<float> got(count, 99.0f);
      dot_f32_many(x, a.data(), stride, got);
      for (std::size_t h = 0; h < count; ++h)
        EXPECT_EQ(bits(got[h]), bits(dot_f32(std::span(a).subspan(h * stride, n), x))) << n << " " << count << " " << h;
    }
  }
}

// A weight tensor in memory: its bytes and its dequantised rows (the
// dequantiser's own output, scaled), the independent side of the checks.
struct Weight {
  std::vector<std::uint8_t> bytes;
  TensorView view;
  std::vector<float> rows;
};

// The view over the weight's bytes, and the oracle's rows: each row
// dequantised on its own, then times the tensor's scale.
void set_view_and_rows(Weight& w, QuantType type, std::uint64_t ne0, std::uint64_t ne1, float scale) {
  w.view = TensorView{w.bytes.data(), w.bytes.size(), ne0, ne1, scale, type};
  w.rows.resize(ne0 * ne1);
  const std::uint64_t rb = row_bytes(type, ne0);
  for (std::uint64_t r = 0; r < ne1; ++r) {
    float* row = w.rows.data() + r * ne0;
    dequantize_row(type, w.bytes.data() + r * rb, rb, row, ne0);
    if (scale != 1.0f)
      for (std::uint64_t i = 0; i < ne0; ++i) row[i] *= scale;
  }
}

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
  EXPECT_EQ(w.bytes.size(), row_bytes(type, ne0) * ne1);
  set_view_and_rows(w, type, ne0, ne1, scale);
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

// Rows of any block type from random bytes, with every scale and minimum
// field set to a modest value (no infinities, no NaN), and the dequantiser's
// scaled rows beside them.
struct Field {
  std::size_t offset;
  enum { F16, F32, E8 } kind;
};

std::vector<Field> scale_fields(QuantType t) {
  switch (t) {
    case QuantType::Q8_0: case QuantType::Q4_0: case QuantType::Q5_0: case QuantType::IQ4NL: case QuantType::IQ4XS:
      return {{0, Field::F16}};
    case QuantType::Q8_1: case QuantType::Q4_1: case QuantType::Q5_1: case QuantType::Q4K: case QuantType::Q5K:
      return {{0, Field::F16}, {2, Field::F16}};
    case QuantType::Q2K: return {{80, Field::F16}, {82, Field::F16}};
    case QuantType::Q3K: return {{108, Field::F16}};
    case QuantType::Q6K: return {{208, Field::F16}};
    case QuantType::Q8K: return {{0, Field::F32}};
    case QuantType::MXFP4: return {{0, Field::E8}};
    default: return {};
  }
}

Weight random_weight(QuantType type, std::uint64_t ne0, std::uint64_t ne1, float scale, std::uint32_t seed) {
  if (type == QuantType::F32 || type == QuantType::F16 || type == QuantType::Q8_0 || type == QuantType::Q4_0)
    return make_weight(type, ne0, ne1, scale, seed);
  Weight w;
  const std::uint64_t rb = row_bytes(type, ne0);
  std::mt19937 rng(seed);
  if (type == QuantType::BF16) {
    for (float v : random_floats(ne0 * ne1, seed, -0.5f, 0.5f)) {
      const std::uint16_t h = f32_to_bf16(v);
      w.bytes.push_back(h & 0xFF);
      w.bytes.push_back(h >> 8);
    }
  } else {
    w.bytes.resize(rb * ne1);
    for (auto& b : w.bytes) b = static_cast<std::uint8_t>(rng());
    std::uniform_real_distribution<float> d(0.001f, 0.05f);
    const std::uint64_t bb = block_bytes(type);
    for (std::uint64_t at = 0; at < w.bytes.size(); at += bb)
      for (const Field& f : scale_fields(type)) {
        std::uint8_t* p = w.bytes.data() + at + f.offset;
        if (f.kind == Field::F16) {
          const std::uint16_t h = f32_to_f16(d(rng));
          std::memcpy(p, &h, 2);
        } else if (f.kind == Field::F32) {
          const float v = d(rng);
          std::memcpy(p, &v, 4);
        } else {
          *p = static_cast<std::uint8_t>(120 + rng() % 8);
        }
      }
  }
  set_view_and_rows(w, type, ne0, ne1, scale);
  return w;
}

// Every output of tensor_matvec_many against the scalar oracle: the
// dequantised scaled row, summed in index order from -0.0.
void expect_sequential(const Weight& w, std::span<const float> x, std::uint64_t b, std::span<const float> y,
                       std::uint64_t first, std::uint64_t last) {
  const std::uint64_t ne0 = w.view.ne0, ne1 = w.view.ne1;
  for (std::uint64_t j = 0; j < b; ++j)
    for (std::uint64_t r = first; r < last; ++r) {
      const std::span<const float> row(w.rows.data() + r * ne0, ne0);
      ASSERT_EQ(bits(y[j * ne1 + r]), bits(sequential_reference(row, x.subspan(j * ne0, ne0))))
          << "input " << j << " row " << r;
    }
}

// The types with their own lane decoding, and some that go through the
// float slabs; row counts that leave groups of 32, 16 and 8 and single rows;
// rows of 32-value blocks that end in a part slab.
const QuantType kLaneTypes[] = {QuantType::Q8_0, QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0,
                                QuantType::Q5_1, QuantType::Q8_1, QuantType::Q2K,  QuantType::Q3K,
                                QuantType::Q4K,  QuantType::Q5K,  QuantType::Q6K,  QuantType::Q8K,
                                QuantType::IQ4NL, QuantType::IQ4XS, QuantType::MXFP4, QuantType::F16,
                                QuantType::BF16, QuantType::F32};

TEST(TensorProducts, LaneFormsAreTheSequentialDotOfEveryTypeShapeAndInputCount) {
  for (QuantType t : kLaneTypes) {
    const std::uint64_t bs = block_size(t);
    const std::uint64_t ne0 = bs == 256 ? 512 : bs == 32 ? 288 : 100;
    for (const auto& [ne1, scale] : {std::pair<std::uint64_t, float>{61, 1.0f}, {45, -0.75f}, {13, 0.5f}}) {
      const Weight w = random_weight(t, ne0, ne1, scale, 100 + static_cast<std::uint32_t>(ne1));
      for (std::uint64_t b = 1; b <= 9; ++b) {
        SCOPED_TRACE(fmt::format("{} {}x{} scale {} inputs {}", t, ne0, ne1, scale, b));
        const auto x = random_floats(b * ne0, 7 + static_cast<std::uint32_t>(b));
        std::vector<float> y(b * ne1, 123.0f);
        tensor_matvec_many(w.view, x, b, y);
        expect_sequential(w, x, b, y, 0, ne1);
      }
    }
  }
}

TEST(TensorProducts, RowRangesUpToTheLastByteOfTheTensor) {
  // The view's bytes end with its last row (a copy of exactly that size),
  // and ranges start and end off the group boundaries.
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4K, QuantType::Q6K, QuantType::F16}) {
    const std::uint64_t ne0 = block_size(t) == 256 ? 256 : 64, ne1 = 70;
    const Weight w = random_weight(t, ne0, ne1, 1.0f, 5);
    const std::vector<std::uint8_t> exact_copy(w.bytes);
    TensorView v = w.view;
    v.data = exact_copy.data();
    const auto x = random_floats(3 * ne0, 6);
    for (const auto& [first, last] : {std::pair<std::uint64_t, std::uint64_t>{38, 70}, {54, 70}, {69, 70}, {1, 200}}) {
      SCOPED_TRACE(fmt::format("{} rows {}..{}", t, first, last));
      std::vector<float> y(3 * ne1, 123.0f);
      tensor_matvec_rows(v, x, 3, y, first, last);
      expect_sequential(w, x, 3, y, first, std::min(last, ne1));
      for (std::uint64_t j = 0; j < 3; ++j)
        for (std::uint64_t r = 0; r < first; ++r) ASSERT_EQ(y[j * ne1 + r], 123.0f) << "row " << r << " was written";
    }
  }
}

TEST(TensorProducts, MatmulRowRangesGiveTheWholeProductsBits) {
  // Ranges that split the rows anywhere, joined, are tensor_matmul of the
  // same inputs bit for bit (one input and several); rows outside a range
  // are not written.
  for (QuantType t : {QuantType::F32, QuantType::F16, QuantType::Q8_0, QuantType::Q4K}) {
    const std::uint64_t ne0 = block_size(t) == 256 ? 256 : 96, ne1 = 45;
    const Weight w = random_weight(t, ne0, ne1, -0.75f, 11);
    for (std::uint64_t b : {1u, 2u, 5u}) {
      SCOPED_TRACE(fmt::format("{} inputs {}", t, b));
      const auto x = random_floats(b * ne0, 12 + static_cast<std::uint32_t>(b));
      std::vector<float> want(b * ne1, 0.0f);
      tensor_matmul(w.view, x, b, want);
      std::vector<float> got(b * ne1, 123.0f);
      for (const auto& [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0, 7}, {7, 32}, {32, 33}, {33, 90}})
        tensor_matmul_rows_many(w.view, x, b, got, first, last);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
      std::vector<float> part(b * ne1, 123.0f);
      tensor_matmul_rows_many(w.view, x, b, part, 10, 20);
      for (std::uint64_t j = 0; j < b; ++j)
        for (std::uint64_t r = 0; r < ne1; ++r) {
          if (r >= 10 && r < 20)
            ASSERT_EQ(std::memcmp(&part[j * ne1 + r], &want[j * ne1 + r], sizeof(float)), 0) << "row " << r;
          else
            ASSERT_EQ(part[j * ne1 + r], 123.0f) << "row " << r << " was written";
        }
    }
  }
}

TEST(TensorProducts, InputsBeyondOneAccumulatorBlock) {
  // 70 inputs: a block of 64 and one of 6, each decoding the rows again.
  const Weight w = random_weight(QuantType::Q4K, 512, 40, 1.0f, 9);
  const auto x = random_floats(70 * 512, 10);
  std::vector<float> y(70 * 40, 123.0f);
  tensor_matvec_many(w.view, x, 70, y);
  expect_sequential(w, x, 70, y, 0, 40);
}

TEST(TensorProducts, SixteenLaneFormEqualsTheEightLaneFormBitForBit) {
  if (!exact_avx512_usable()) GTEST_SKIP() << "the processor lacks AVX-512";
  for (QuantType t : kLaneTypes) {
    const std::uint64_t bs = block_size(t);
    const std::uint64_t ne0 = bs == 256 ? 768 : bs == 32 ? 1056 : 203, ne1 = 48;
    for (float scale : {1.0f, 3.0f}) {
      const Weight w = random_weight(t, ne0, ne1, scale, 77);
      const ExactPlan p = exact_plan(w.view);
      ASSERT_NE(p.slab, 0u);
      for (std::size_t b : {1u, 3u, 8u, 9u}) {
        SCOPED_TRACE(fmt::format("{} scale {} inputs {}", t, scale, b));
        const auto x = random_floats(b * ne0, 78);
        std::vector<float> eight(b * ne1, 1.0f), sixteen(b * ne1, 2.0f);
        ASSERT_EQ(exact_rows_avx2(w.view, p, x.data(), b, eight.data(), 0, ne1), ne1);
        ASSERT_EQ(exact_rows_avx512(w.view, p, x.data(), b, sixteen.data(), 0, ne1), ne1);
        for (std::size_t i = 0; i < eight.size(); ++i) ASSERT_EQ(bits(eight[i]), bits(sixteen[i])) << i;
      }
    }
  }
}

// The eight-row groups of Q8_0 or Q4_0 rows as the load makes them, written
// out byte by byte: group row g, block i at (g * blocks + i) * group bytes
// (272, 144): the eight rows' half-float scales, then byte k of row r's code
// bytes at 16 + 32 (k / 4) + 4 r + k % 4. Rows past the last whole group
// have none.
std::vector<std::uint8_t> row_groups(const Weight& w) {
  const QuantType t = w.view.quant;
  const std::uint64_t nb = w.view.ne0 / 32, rb = row_bytes(t, w.view.ne0), bb = block_bytes(t);
  const std::uint64_t codes = bb - 2, gb = 16 + 8 * codes;
  std::vector<std::uint8_t> groups(w.view.ne1 / 8 * nb * gb, 0);
  for (std::uint64_t g = 0; g < w.view.ne1 / 8; ++g)
    for (std::uint64_t i = 0; i < nb; ++i) {
      std::uint8_t* dst = groups.data() + (g * nb + i) * gb;
      for (std::uint64_t r = 0; r < 8; ++r) {
        const std::uint8_t* block = w.bytes.data() + (8 * g + r) * rb + bb * i;
        std::memcpy(dst + 2 * r, block, 2);
        for (std::uint64_t k = 0; k < codes; ++k) dst[16 + 32 * (k / 4) + 4 * r + k % 4] = block[2 + k];
      }
    }
  return groups;
}

const QuantType kGroupTypes[] = {QuantType::Q8_0, QuantType::Q4_0};

TEST(TensorProducts, RowsReadFromTheEightRowGroupsAreTheSequentialDot) {
  // Rows of one block, of a slab and a block, of many blocks (for Q4_0 two
  // whole windows of rewritten blocks and a part one); row counts of whole
  // passes of four groups, of four and one, of three and of a part group
  // (its rows left to the other forms); one input, the decompositions of 2
  // to 9 and a block of 64 inputs and 6. The products equal both the scalar
  // oracle and the exact road's slab form on the file rows, bit for bit.
  struct Case {
    std::uint64_t ne0, ne1;
    float scale;
  };
  for (QuantType t : kGroupTypes)
    for (const Case& c : {Case{32, 64, 1.0f}, Case{288, 40, -0.75f}, Case{1056, 24, 1.0f}, Case{288, 8, 0.5f},
                          Case{544, 45, 1.0f}}) {
      const Weight w = random_weight(t, c.ne0, c.ne1, c.scale, 31 + static_cast<std::uint32_t>(c.ne1));
      const std::vector<std::uint8_t> groups = row_groups(w);
      TensorView v = w.view;
      v.x8 = groups.data();
      v.x8_len = groups.size();
      const ExactPlan p = exact_plan(w.view);
      for (std::uint64_t b : {1u, 2u, 3u, 5u, 8u, 9u, 70u}) {
        SCOPED_TRACE(fmt::format("{} {}x{} scale {} inputs {}", t, c.ne0, c.ne1, c.scale, b));
        const auto x = random_floats(b * c.ne0, 40 + static_cast<std::uint32_t>(b));
        const std::uint64_t whole = c.ne1 / 8 * 8;
        std::vector<float> y(b * c.ne1, 123.0f), slab(b * c.ne1, 321.0f);
        EXPECT_EQ(exact_rows_groups(v, x.data(), b, y.data(), 0, c.ne1), whole);
        expect_sequential(w, x, b, y, 0, whole);
        ASSERT_EQ(exact_rows_avx2(w.view, p, x.data(), b, slab.data(), 0, whole), whole);
        for (std::uint64_t j = 0; j < b; ++j)
          for (std::uint64_t r = 0; r < whole; ++r)
            ASSERT_EQ(bits(y[j * c.ne1 + r]), bits(slab[j * c.ne1 + r])) << "input " << j << " row " << r;
        std::vector<float> through(b * c.ne1, 123.0f);
        tensor_matvec_many(v, x, b, through);
        expect_sequential(w, x, b, through, 0, c.ne1);
      }
    }
}

TEST(TensorProducts, GroupRowsKeepTheBitsAtTheEndsOfTheHalfFloatScalesAndCodes) {
  // Scales from the smallest subnormal half float to the largest normal one,
  // of both signs and zeros, against codes at both ends of the byte range:
  // the group form's scales and codes are taken at other powers of two
  // than the file's, which must not change a product. The code bytes are
  // Q8_0's codes or two Q4_0 nibbles (0, 15, 7 and 8 among them).
  const std::uint16_t halves[] = {0x0001, 0x8001, 0x03FF, 0x0400, 0x8000, 0x0000, 0x3C00,
                                  0x7BFF, 0xFBFF, 0x1234, 0xB800, 0x0002, 0x5A5A};
  const std::int8_t ends[] = {-128, 127, 0, -1, 1, -127, 64, -64};
  constexpr std::uint64_t ne0 = 96, ne1 = 24, nb = ne0 / 32;
  std::mt19937 rng(5);
  for (QuantType t : kGroupTypes) {
    for (float scale : {1.0f, -0.375f}) {
      SCOPED_TRACE(fmt::format("{} scale {}", t, scale));
      const std::uint64_t bb = block_bytes(t);
      Weight w;
      w.bytes.resize(ne1 * nb * bb);
      for (std::uint64_t r = 0; r < ne1; ++r)
        for (std::uint64_t i = 0; i < nb; ++i) {
          std::uint8_t* block = w.bytes.data() + (r * nb + i) * bb;
          const std::uint16_t h = halves[(r + 5 * i) % std::size(halves)];
          std::memcpy(block, &h, 2);
          for (std::uint64_t k = 0; k < bb - 2; ++k)
            block[2 + k] = static_cast<std::uint8_t>(k % 3 == 0 ? ends[(r + k) % std::size(ends)] : rng());
        }
      set_view_and_rows(w, t, ne0, ne1, scale);
      const std::vector<std::uint8_t> groups = row_groups(w);
      TensorView v = w.view;
      v.x8 = groups.data();
      v.x8_len = groups.size();
      for (std::uint64_t b : {1u, 3u}) {
        SCOPED_TRACE(b);
        const auto x = random_floats(b * ne0, 60 + static_cast<std::uint32_t>(b));
        std::vector<float> y(b * ne1, 123.0f);
        EXPECT_EQ(exact_rows_groups(v, x.data(), b, y.data(), 0, ne1), ne1);
        expect_sequential(w, x, b, y, 0, ne1);
      }
    }
  }
}

TEST(TensorProducts, OneInputQ4_0GroupRowsGiveTheRewrittenWindowsBytes) {
  // One input reads the Q4_0 groups straight; two inputs go through the Q8_0
  // rewrite of the blocks in windows, each input's sums on their own. Input 0
  // of a two-input call, the one-input call, the slab form and the pool's
  // product on 1, 3 and 8 threads hold the same bytes: widths of 1, 3, 9 and
  // 17 blocks (none a whole slab), row counts with part groups and passes of
  // one to four groups, a negative scale, and inputs of zeros of both signs
  // (the sign of a zero sum is kept).
  struct Case {
    std::uint64_t ne0, ne1;
    float scale;
  };
  struct PoolReset {
    ~PoolReset() { set_pool_threads(0); }
  } reset;
  for (const Case& c : {Case{32, 45, 1.0f}, Case{96, 77, -0.75f}, Case{288, 13, 1.0f}, Case{544, 203, 0.5f}}) {
    const Weight w = random_weight(QuantType::Q4_0, c.ne0, c.ne1, c.scale, 90 + static_cast<std::uint32_t>(c.ne1));
    const std::vector<std::uint8_t> groups = row_groups(w);
    TensorView v = w.view;
    v.x8 = groups.data();
    v.x8_len = groups.size();
    const ExactPlan p = exact_plan(w.view);
    const std::uint64_t whole = c.ne1 / 8 * 8, n = c.ne0;
    std::vector<std::vector<float>> inputs = {random_floats(n, 7 + static_cast<std::uint32_t>(n)),
                                              std::vector<float>(n, 0.0f), std::vector<float>(n, -0.0f)};
    inputs.push_back(random_floats(n, 8));
    std::fill_n(inputs.back().begin(), n / 2, -0.0f);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      SCOPED_TRACE(fmt::format("{}x{} scale {} input {}", c.ne0, c.ne1, c.scale, k));
      const std::vector<float>& x = inputs[k];
      std::vector<float> pair(2 * n);
      std::copy(x.begin(), x.end(), pair.begin());
      const auto other = random_floats(n, 9);
      std::copy(other.begin(), other.end(), pair.begin() + n);
      std::vector<float> one(c.ne1, 1.0f), two(2 * c.ne1, 2.0f), slab(c.ne1, 3.0f);
      ASSERT_EQ(exact_rows_groups(v, x.data(), 1, one.data(), 0, c.ne1), whole);
      ASSERT_EQ(exact_rows_groups(v, pair.data(), 2, two.data(), 0, c.ne1), whole);
      ASSERT_EQ(exact_rows_avx2(w.view, p, x.data(), 1, slab.data(), 0, whole), whole);
      EXPECT_EQ(std::memcmp(one.data(), two.data(), whole * 4), 0);
      EXPECT_EQ(std::memcmp(one.data(), slab.data(), whole * 4), 0);
      expect_sequential(w, x, 1, one, 0, whole);
      std::vector<float> plain(c.ne1, 4.0f);
      tensor_matvec_many(w.view, x, 1, plain);
      for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        set_pool_threads(threads);
        std::vector<float> pooled(c.ne1, 5.0f);
        tensor_matvec_many(v, x, 1, pooled);
        EXPECT_EQ(std::memcmp(pooled.data(), plain.data(), c.ne1 * 4), 0);
      }
    }
  }
}

TEST(TensorProducts, GroupRowsTakeWholeGroupsFromAGroupBoundaryOnly) {
  for (QuantType t : kGroupTypes) {
    SCOPED_TRACE(quant_type_name(t));
    const Weight w = random_weight(t, 96, 40, 1.0f, 3);
    const std::vector<std::uint8_t> groups = row_groups(w);
    TensorView v = w.view;
    v.x8 = groups.data();
    v.x8_len = groups.size();
    const auto x = random_floats(2 * 96, 4);
    std::vector<float> y(2 * 40, 123.0f);
    // Off a boundary, and a view without groups or of another type: nothing.
    EXPECT_EQ(exact_rows_groups(v, x.data(), 2, y.data(), 5, 40), 5u);
    EXPECT_EQ(exact_rows_groups(w.view, x.data(), 2, y.data(), 0, 40), 0u);
    TensorView other = v;
    other.quant = QuantType::Q8_1;
    EXPECT_EQ(exact_rows_groups(other, x.data(), 2, y.data(), 0, 40), 0u);
    EXPECT_EQ(std::count(y.begin(), y.end(), 123.0f), 80);
    // Rows 16 .. 36: two groups, the rest left to the other forms; rows past
    // the range are not written.
    EXPECT_EQ(exact_rows_groups(v, x.data(), 2, y.data(), 16, 37), 32u);
    expect_sequential(w, x, 2, y, 16, 32);
    for (std::uint64_t j = 0; j < 2; ++j)
      for (std::uint64_t r = 0; r < 40; ++r) {
        if (r < 16 || r >= 32) {
          ASSERT_EQ(y[j * 40 + r], 123.0f) << "row " << r << " was written";
        }
      }
    // Ranges through the product off the boundaries, joined: every row.
    std::vector<float> joined(2 * 40, 123.0f);
    for (const auto& [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 21}, {21, 40}})
      tensor_matvec_rows(v, x, 2, joined, first, last);
    expect_sequential(w, x, 2, joined, 0, 40);
    // Groups shorter than the rows stop the process.
    TensorView short_groups = v;
    short_groups.x8_len = groups.size() - 1;
    EXPECT_DEATH(exact_rows_groups(short_groups, x.data(), 2, y.data(), 0, 40), "rows outside the tensor's groups");
  }
}

TEST(TensorProducts, RowsOfTheTrellisTypesAndOfPartBlocksTakeThePlainPath) {
  EXPECT_EQ(exact_plan(TensorView{nullptr, 0, 4096, 8, 1.0f, QuantType::TQK6}).slab, 0u);
  EXPECT_EQ(exact_plan(TensorView{nullptr, 0, 48, 8, 1.0f, QuantType::Q4K}).slab, 0u);
  EXPECT_EQ(exact_plan(TensorView{nullptr, 0, 4, 8, 1.0f, QuantType::F32}).slab, 0u);
  EXPECT_EQ(exact_plan(TensorView{nullptr, 0, 64, 8, 1.0f, QuantType::Q8_0}).kind, ExactKind::Scaled);
  EXPECT_EQ(exact_plan(TensorView{nullptr, 0, 256, 8, 1.0f, QuantType::Q4K}).kind, ExactKind::ScaledLess);
  EXPECT_EQ(exact_plan(TensorView{nullptr, 0, 256, 8, 1.0f, QuantType::IQ2XXS}).kind, ExactKind::Float);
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

TEST(DequantisedCopiesDeath, RowsPastTheDataStopTheLaneProduct) {
  const Weight w = random_weight(QuantType::Q8_0, 64, 32, 1.0f, 3);
  TensorView shortened = w.view;
  shortened.len = row_bytes(QuantType::Q8_0, 64) * 31;  // the last row's bytes missing
  const auto x = random_floats(64, 4);
  std::vector<float> y(32);
  EXPECT_DEATH(tensor_matvec(shortened, x, y), "row outside");
}

}  // namespace
}  // namespace torvex
