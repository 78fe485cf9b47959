// The shaders' weight decoders on lavapipe against the host decoder
// (dequantize_row): "dequant" bit for bit, and each product over the
// decoded rows summed in double: the int8 GEMVs (one matrix, the fused pair,
// the expert slots) over an int8 copy of x made here, the float GEMVs of the
// direct types, and the float GEMM. Then every code of the 8-bit float fields
// and the refusal of the trellis types.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/kernel_names.hpp"
#include "backend_factory/factory.hpp"
#include "quant/dequant.hpp"
#include "support/tiny_model.hpp"
#include "vulkan/plans.hpp"

namespace torvex::vulkan {
namespace {

// One back end for the whole program: opening lavapipe is the slow part.
Backend* backend() {
  static std::unique_ptr<Backend> b = [] {
    auto r = open_backend("vulkan", 0);
    if (!r) ADD_FAILURE() << fmt::format("{:#}", r.error());
    return r ? std::move(*r) : nullptr;
  }();
  return b.get();
}

// Weight bytes of a type: valid random blocks, random values for the 16- and
// 32-bit floats, and for F8_E4M3 every byte value (its NaN codes and
// negative zero too). The 8-bit block scales of
// NVFP4 and MXFP4 are drawn too, so that each block has its own.
std::vector<std::uint8_t> weights(QuantType t, std::uint64_t values, std::mt19937& rng) {
  if (t == QuantType::F8E4M3) {
    std::vector<std::uint8_t> out(values);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }
  if (t == QuantType::F32 || t == QuantType::F16 || t == QuantType::BF16) {
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(values);
    for (float& f : v) f = dist(rng);
    return fixture::encode_rows(t, v, values);
  }
  std::vector<std::uint8_t> out = fixture::random_blocks(t, values, 0.5f, rng);
  const std::size_t bb = block_bytes(t);
  for (std::size_t at = 0; at < out.size(); at += bb) {
    if (t == QuantType::NVFP4)
      for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(rng());
    if (t == QuantType::MXFP4) out[at] = static_cast<std::uint8_t>(120 + rng() % 16);
  }
  return out;
}

std::vector<float> decoded(QuantType t, const std::vector<std::uint8_t>& bytes, std::uint64_t rows,
                           std::uint64_t cols) {
  std::vector<float> out(rows * cols);
  const std::uint64_t rb = row_bytes(t, cols);
  for (std::uint64_t r = 0; r < rows; ++r) dequantize_row(t, bytes.data() + r * rb, rb, out.data() + r * cols, cols);
  return out;
}

// The int8 input layout of n rows of x: the codes of every row, then one f32
// scale per 32 values (max |x| / 127); each code is x times 127 / max |x|
// rounded to even.
std::vector<std::uint8_t> int8_copy(const std::vector<float>& x, std::uint64_t cols, std::uint64_t n) {
  const std::uint64_t groups = cols / 32;
  std::vector<std::uint8_t> out(n * cols + n * groups * 4);
  for (std::uint64_t t = 0; t < n; ++t)
    for (std::uint64_t g = 0; g < groups; ++g) {
      const float* v = x.data() + t * cols + 32 * g;
      float mx = 0.0f;
      for (int i = 0; i < 32; ++i) mx = std::max(mx, std::fabs(v[i]));
      const float inv = mx == 0.0f ? 0.0f : static_cast<float>(127.0 / mx);
      for (int i = 0; i < 32; ++i)
        out[t * cols + 32 * g + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::nearbyint(v[i] * inv)));
      const float scale = static_cast<float>(static_cast<double>(mx) / 127.0);
      std::memcpy(out.data() + n * cols + 4 * (t * groups + g), &scale, 4);
    }
  return out;
}

// x as the int8 copy stands for it: code times its group's scale.
std::vector<double> int8_values(const std::vector<std::uint8_t>& copy, std::uint64_t cols, std::uint64_t n) {
  std::vector<double> out(n * cols);
  for (std::uint64_t i = 0; i < n * cols; ++i) {
    float scale;
    std::memcpy(&scale, copy.data() + n * cols + 4 * (i / 32), 4);
    out[i] = static_cast<double>(static_cast<std::int8_t>(copy[i])) * scale;
  }
  return out;
}

// Row r of w against input t of x, in double, and the sum of the magnitudes
// of the terms (the scale of the rounding a float sum may take).
std::pair<double, double> dot(const std::vector<float>& w, std::uint64_t r, const std::vector<double>& x,
                              std::uint64_t t, std::uint64_t cols) {
  double s = 0, mag = 0;
  for (std::uint64_t i = 0; i < cols; ++i) {
    const double term = static_cast<double>(w[r * cols + i]) * x[t * cols + i];
    s += term;
    mag += std::fabs(term);
  }
  return {s, mag};
}

class Decoders : public ::testing::TestWithParam<QuantType> {
 protected:
  void SetUp() override {
    if (!backend()) GTEST_SKIP() << "no Vulkan device";
  }
  Backend& be() { return *backend(); }

  GpuBuffer put(const void* data, std::uint64_t bytes) {
    GpuBuffer b = be().alloc(std::max<std::uint64_t>(bytes, 4)).value();
    if (data) {
      EXPECT_TRUE(be().upload(data, bytes, b, 0));
    }
    keep_.push_back(b);
    return b;
  }
  std::vector<float> get(const GpuBuffer& b, std::uint64_t n) {
    EXPECT_TRUE(be().sync());
    std::vector<float> out(n);
    EXPECT_TRUE(be().download(b, 0, out.data(), 4 * n));
    return out;
  }
  DeviceMatrix matrix(QuantType t, const std::vector<std::uint8_t>& bytes, std::uint64_t rows, std::uint64_t cols) {
    TensorView v{bytes.data(), bytes.size(), cols, rows, 1.0f, t};
    return be().upload_matrix_raw(v).value();
  }

  // got[t * stride + r] against row r of w times input t, for every row and input.
  void expect_products(const std::vector<float>& got, std::uint64_t stride, const std::vector<float>& w,
                       std::uint64_t rows, const std::vector<double>& x, std::uint64_t n, std::uint64_t cols,
                       const std::string& what) {
    for (std::uint64_t t = 0; t < n; ++t)
      for (std::uint64_t r = 0; r < rows; ++r) {
        const auto [want, mag] = dot(w, r, x, t, cols);
        EXPECT_NEAR(got[t * stride + r], want, 3e-5 * mag + 1e-30) << what << " row " << r << " input " << t;
      }
  }

  std::vector<GpuBuffer> keep_;
};

TEST_P(Decoders, DequantMatchesTheHostDecoder) {
  const QuantType t = GetParam();
  const std::uint64_t rows = 5, cols = 512;
  std::mt19937 rng(17 + quant_code(t));
  const auto bytes = weights(t, rows * cols, rng);
  const auto want = decoded(t, bytes, rows, cols);
  DeviceMatrix m = matrix(t, bytes, rows, cols);
  GpuBuffer out = put(nullptr, rows * cols * 4);
  ASSERT_TRUE(be().dequant(m, rows, out.addr));
  const auto got = get(out, rows * cols);
  for (std::uint64_t i = 0; i < rows * cols; ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << quant_type_name(t) << " value " << i << ": " << got[i] << " != " << want[i];
}

TEST_P(Decoders, ProductsMatchDecodedRowsTimesX) {
  const QuantType t = GetParam();
  const std::uint64_t rows = 9, rows2 = 3, cols = 512, n = 3;
  std::mt19937 rng(29 + quant_code(t));
  const auto bytes = weights(t, rows * cols, rng), bytes2 = weights(t, rows2 * cols, rng);
  const auto w = decoded(t, bytes, rows, cols), w2 = decoded(t, bytes2, rows2, cols);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(5 * cols);
  for (float& v : x) v = dist(rng);
  DeviceMatrix m = matrix(t, bytes, rows, cols), m2 = matrix(t, bytes2, rows2, cols);
  GpuBuffer xb = put(x.data(), x.size() * 4);
  const bool direct = gpu_float_input_type(t);
  // What the products read of x: the floats, or the int8 copy given to them.
  std::vector<double> xv(x.begin(), x.end());
  DevAddr xq = 0;
  if (!direct) {
    const auto copy = int8_copy(x, cols, n);
    xq = put(copy.data(), copy.size()).addr;
    xv = int8_values(copy, cols, n);
  }

  GpuBuffer y = put(nullptr, n * rows * 4);
  ASSERT_TRUE(be().gemvn_qx(m, xb.addr, cols, xq, y.addr, rows, n));
  expect_products(get(y, n * rows), rows, w, rows, xv, n, cols, "gemvn");

  GpuBuffer y1 = put(nullptr, n * rows * 4), y2 = put(nullptr, n * rows2 * 4);
  ASSERT_TRUE(be().gemv_pair(m, m2, xb.addr, cols, xq, y1.addr, y2.addr, n));
  expect_products(get(y1, n * rows), rows, w, rows, xv, n, cols, "gemv_pair first");
  expect_products(get(y2, n * rows2), rows2, w2, rows2, xv, n, cols, "gemv_pair second");

  // Expert slots over the 9 rows as three experts of 3: slot 0 reads expert
  // 2, slot 1 is skipped, slot 2 reads expert 0; slot j reads input j.
  const std::uint64_t er = 3, stride = row_bytes(t, cols) * er;
  const std::int32_t ids[] = {2, -1, 0};
  GpuBuffer idb = put(ids, sizeof ids);
  std::vector<float> sentinel(3 * er, 7.0f);
  GpuBuffer ye = put(sentinel.data(), sentinel.size() * 4);
  ASSERT_TRUE(be().moe_gemv(t, er, cols, m.data, stride, idb.addr, 3, xb.addr, cols, 1, ye.addr, std::nullopt, xq));
  const auto got = get(ye, 3 * er);
  for (std::uint64_t r = 0; r < er; ++r) {
    const auto [a, amag] = dot(w, 2 * er + r, xv, 0, cols);
    EXPECT_NEAR(got[r], a, 3e-5 * amag) << "moe_gemv slot 0 row " << r;
    EXPECT_EQ(got[er + r], 7.0f) << "moe_gemv skipped slot row " << r;
    const auto [c, cmag] = dot(w, r, xv, 2, cols);
    EXPECT_NEAR(got[2 * er + r], c, 3e-5 * cmag) << "moe_gemv slot 2 row " << r;
  }

  // The float GEMM over five positions reads x as floats.
  const std::vector<double> xf(x.begin(), x.end());
  GpuBuffer yg = put(nullptr, 5 * rows * 4);
  ASSERT_TRUE(be().gemm(m, 5, xb.addr, cols, yg.addr, rows, 0));
  expect_products(get(yg, 5 * rows), rows, w, rows, xf, 5, cols, "gemm");
}

std::string type_name(const ::testing::TestParamInfo<QuantType>& info) { return quant_type_enumerator(info.param); }

INSTANTIATE_TEST_SUITE_P(IQ, Decoders,
                         ::testing::Values(QuantType::IQ1S, QuantType::IQ1M, QuantType::IQ2XXS, QuantType::IQ2XS,
                                           QuantType::IQ2S, QuantType::IQ3XXS, QuantType::IQ3S),
                         type_name);
INSTANTIATE_TEST_SUITE_P(Ternary, Decoders,
                         ::testing::Values(QuantType::Q2_0, QuantType::TQ1_0, QuantType::PTQ1_0, QuantType::TQ2_0),
                         type_name);
INSTANTIATE_TEST_SUITE_P(Earlier, Decoders,
                         ::testing::Values(QuantType::F32, QuantType::F16, QuantType::BF16, QuantType::Q4_0,
                                           QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1, QuantType::Q8_0,
                                           QuantType::Q2K, QuantType::Q3K, QuantType::Q4K, QuantType::Q5K,
                                           QuantType::Q6K, QuantType::IQ4NL, QuantType::IQ4XS),
                         type_name);
INSTANTIATE_TEST_SUITE_P(Fp, Decoders, ::testing::Values(QuantType::F8E4M3, QuantType::MXFP4, QuantType::NVFP4),
                         type_name);

// Each 8-bit float field at every one of its 256 codes: F8_E4M3 elements,
// NVFP4 block scales and MXFP4 exponents, bit for bit. The MXFP4 exponents 0
// and 1 make subnormal scales, which a device may flush to zero.
TEST(EightBitFields, EveryCodeDecodes) {
  Backend* b = backend();
  if (!b) GTEST_SKIP() << "no Vulkan device";
  struct Field {
    QuantType type;
    std::size_t at;  // the byte set to the code in each block
  };
  for (const Field f : {Field{QuantType::F8E4M3, 0}, Field{QuantType::NVFP4, 1}, Field{QuantType::MXFP4, 0}}) {
    const std::size_t bs = block_size(f.type), bb = block_bytes(f.type), blocks = 256;
    std::mt19937 rng(5);
    std::vector<std::uint8_t> bytes = f.type == QuantType::F8E4M3 ? std::vector<std::uint8_t>(256)
                                                                  : fixture::random_blocks(f.type, blocks * bs, 0.5f, rng);
    for (std::size_t k = 0; k < blocks; ++k) bytes[k * bb + f.at] = static_cast<std::uint8_t>(k);
    const std::uint64_t cols = f.type == QuantType::F8E4M3 ? 256 : blocks * bs;
    std::vector<float> want(cols);
    dequantize_row(f.type, bytes.data(), bytes.size(), want.data(), cols);
    TensorView v{bytes.data(), bytes.size(), cols, 1, 1.0f, f.type};
    DeviceMatrix m = b->upload_matrix_raw(v).value();
    GpuBuffer out = b->alloc(cols * 4).value();
    ASSERT_TRUE(b->dequant(m, 1, out.addr));
    ASSERT_TRUE(b->sync());
    std::vector<float> got(cols);
    ASSERT_TRUE(b->download(out, 0, got.data(), cols * 4));
    for (std::uint64_t i = 0; i < cols; ++i) {
      if (std::fabs(want[i]) < std::numeric_limits<float>::min() && got[i] == 0.0f) continue;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
          << quant_type_name(f.type) << " value " << i << ": " << got[i] << " != " << want[i];
    }
  }
}

// The trellis types decode against a codebook this build does not carry:
// every typed operation refuses them, naming it.
TEST(Trellis, RefusedNamingTheCodebook) {
  Backend* b = backend();
  if (!b) GTEST_SKIP() << "no Vulkan device";
  for (QuantType t : {QuantType::TQ2T, QuantType::TQK6, QuantType::TQK7}) {
    DeviceMatrix m;
    m.type = t;
    m.rows = 4;
    m.cols = 256;
    const std::string want = require_decodable(t).error().message();
    EXPECT_NE(want.find("codebook"), std::string::npos);
    EXPECT_EQ(b->dequant(m, 4, 0).error().message(), want);
    EXPECT_EQ(b->gemv(m, 0, 0).error().message(), want);
    EXPECT_EQ(b->moe_gemv(t, 4, 256, 0, 0, 0, 1, 0, 256, 1, 0, std::nullopt, 0).error().message(), want);
    EXPECT_EQ(b->gemm(m, 3, 0, 256, 0, 4, 0).error().message(), want);
  }
}

}  // namespace
}  // namespace torvex::vulkan
