/*
 * Checks the vision math helpers (norms, bias, activations, attention, matrix product) against
 * hand-worked values or a plain reference loop, then drives the same entry points through a
 * host-memory back end standing in for a GPU. The GPU tests share process-wide vision state: a
 * configuration is set, the first product opens the back end, and later calls reuse that outcome.
 * A reset is therefore needed before another configuration can take effect. Expected failures are
 * compared by exact message or by text captured from stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/half.hpp"
#include "support/host_backend.hpp"
#include "support/random.hpp"
#include "support/gguf_fixture.hpp"
#include "vision/products.hpp"
#include "vision/tensor_ops.hpp"

namespace torvex {
namespace {

// The view borrows the vector's bytes, so the vector must outlive it and must not reallocate. The
// row count is size / ne0 in integer division: ne0 must not be 0, and a trailing partial row would
// be dropped.
TensorView f32_view(const std::vector<float>& v, std::uint64_t ne0, float scale = 1.0f) {
  return TensorView{reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4, ne0, v.size() / ne0, scale,
                    QuantType::F32};
}

TEST(VisionFallbackLine, NamesVisionOnce) {
  struct Case {
    std::string error;
    std::string line;
  };
  // The first error already starts with "vision:" and must not gain a second prefix; the other one
  // lacks it and gets it added.
  for (const Case& c : std::vector<Case>{
           {"vision: 70000 patches or the head shape do not fit the GPU blocks",
            "vision: 70000 patches or the head shape do not fit the GPU blocks; that part runs on the CPU"},
           {"no vision attention here", "vision: no vision attention here; that part runs on the CPU"},
       }) {
    EXPECT_EQ(vision_cpu_fallback_line(fail("{}", c.error).error()), c.line);
  }
}

TEST(VisionNorms, ShortWeightsAndShortRows) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7};  // two rows of 3 and a short row of 1
  const std::vector<float> w = {1, 2};                  // shorter than the width
  // Seven values at width 3 round up to three full rows, so the result has 9 entries rather than
  // 7. Entries past the end of the weights come out as 0, which is why r[2] is 0 although x[2] is
  // 3.
  auto r = vision_rms_norm(x, 3, w, 0.0f);
  ASSERT_EQ(r.size(), 9u);
  const float f0 = 1.0f / std::sqrt((1 + 4 + 9) / 3.0f);
  EXPECT_FLOAT_EQ(r[0], f0 * 1 * 1);
  EXPECT_FLOAT_EQ(r[1], f0 * 2 * 2);
  EXPECT_EQ(r[2], 0.0f);
  EXPECT_FLOAT_EQ(r[6], 1.0f);  // the short row normalised over its own value
  EXPECT_EQ(r[7], 0.0f);
  // The weightless form keeps the input length. Its last row is the single value 7, and 7 /
  // sqrt(49 / 1) is 1.
  auto plain = vision_rms_norm_plain(x, 3, 0.0f);
  EXPECT_EQ(plain.size(), 7u);
  EXPECT_FLOAT_EQ(plain[6], 1.0f);
  const std::vector<float> b = {0.5f, 0.5f, 0.5f};
  auto ln = vision_layer_norm(x, 3, std::vector<float>{1, 1, 1}, b, 0.0f);
  // Row {1, 2, 3} has mean 2 and variance 2/3, so its first entry is (1 - 2) / sqrt(2/3) =
  // -sqrt(1.5), and the bias of 0.5 is added last.
  EXPECT_FLOAT_EQ(ln[0], -std::sqrt(1.5f) + 0.5f);
  EXPECT_FLOAT_EQ(ln[1], 0.5f);
  EXPECT_TRUE(vision_layer_norm(std::vector<float>{}, 3, b, b, 0.0f).empty());
}

TEST(VisionOps, BiasScaleAndSplit) {
  std::vector<float> x = {1, 1, 1, 1, 1, 1};
  const std::vector<float> bias = {1, 2, 3, 99};
  // The view's scale applies to the bias before the addition: 1 + 2 * 1 = 3, 1 + 2 * 2 = 5, 1 + 2
  // * 3 = 7, repeated for the second row. The fourth bias entry lies beyond the row width of 3 and
  // is ignored.
  vision_add_bias(x, 3, f32_view(bias, 4, 2.0f));
  EXPECT_EQ(x, (std::vector<float>{3, 5, 7, 3, 5, 7}));
  const std::vector<float> t = {1, 2, 3, 4};
  EXPECT_EQ(vision_tensor_f32(f32_view(t, 2, 0.5f)), (std::vector<float>{0.5f, 1, 1.5f, 2}));
  auto nan = vision_tensor_f32(f32_view(t, 2, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(nan[0]));
  auto rows = split_encoder_rows({1, 2, 3, 4, 5, 6}, 3, 2);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[2], (std::vector<float>{5, 6}));
  // Zero rows with no data is a valid, empty split, while a length other than rows times width is
  // an error.
  auto empty = split_encoder_rows({}, 0, 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = split_encoder_rows({1, 2, 3}, 2, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "encoder output 3 is not 2x2");
}

TEST(VisionOps, Activations) {
  EXPECT_EQ(vision_activation(0.0f, VisionActivation::GeluErf), 0.0f);
  EXPECT_EQ(vision_activation(0.0f, VisionActivation::QuickGelu), 0.0f);
  for (auto k : {VisionActivation::GeluTanh, VisionActivation::GeluErf}) {
    // Far on the negative side both GELU forms must approach 0 from below. The loose 2e-3
    // tolerance at 1.0 leaves room for the tanh form, which only approximates the erf one.
    const float v = vision_activation(-6.0f, k);
    EXPECT_LE(v, 0.0f);
    EXPECT_GT(v, -1e-3f);
    EXPECT_NEAR(vision_activation(1.0f, k), 0.8413f, 2e-3f);
  }
  EXPECT_NEAR(vision_activation(1.0f, VisionActivation::GeluErf), 0.5f * (1.0f + std::erf(1.0f / std::sqrt(2.0f))), 2e-6f);
  EXPECT_FLOAT_EQ(vision_activation(2.0f, VisionActivation::Silu), 2.0f / (1.0f + std::exp(-2.0f)));
}

TEST(VisionAttention, CpuEdges) {
  auto empty = vision_attention({}, {}, {}, 0, 2, 4, 1.0f);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::vector<float> q = {1, 2}, k = {3, 4}, v = {5, 6};
  // With a single token the softmax has one score and its weight is exactly 1, so the values
  // return unchanged whatever the scale is.
  auto one = vision_attention(q, k, v, 1, 1, 2, 0.5f);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, v);
  auto bad = vision_attention(q, k, std::vector<float>{1}, 1, 1, 2, 1.0f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vision attention: shape mismatch");
  // A NaN score: the others set the maximum; the NaN stays a NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> q2 = {1, 1}, k2 = {nan, 1}, v2 = {1, 2};
  auto r = vision_attention_cpu(q2, k2, v2, 2, 1, 1, 1.0f);
  EXPECT_TRUE(std::isnan(r[0]));
  // Against a plain double computation.
  const std::uint64_t n = 7, heads = 3, hd = 5;
  auto Q = fixture::random_floats(n * heads * hd, 1), K = fixture::random_floats(n * heads * hd, 2),
       V = fixture::random_floats(n * heads * hd, 3);
  // Inputs are laid out token first, then head, then element, hence the index (t * heads + h) * hd
  // + e here and in the loops below.
  auto got = vision_attention_cpu(Q, K, V, n, heads, hd, 0.4f);
  for (std::uint64_t t = 0; t < n; ++t)
    for (std::uint64_t h = 0; h < heads; ++h) {
      std::vector<double> s(n);
      double mx = -1e300, sum = 0;
      for (std::uint64_t j = 0; j < n; ++j) {
        double d = 0;
        for (std::uint64_t e = 0; e < hd; ++e) d += double(Q[(t * heads + h) * hd + e]) * K[(j * heads + h) * hd + e];
        s[j] = d * 0.4;
        mx = std::max(mx, s[j]);
      }
      // Subtracting the maximum first keeps each exponent at or below 0, so exp cannot overflow
      // and the sum is at least 1. The loop also replaces each score by its unnormalised weight.
      for (auto& x : s) sum += (x = std::exp(x - mx));
      for (std::uint64_t e = 0; e < hd; ++e) {
        double o = 0;
        for (std::uint64_t j = 0; j < n; ++j) o += s[j] / sum * V[(j * heads + h) * hd + e];
        EXPECT_NEAR(got[(t * heads + h) * hd + e], o, 1e-5);
      }
    }
}

TEST(VisionMatmul, ShapeCheck) {
  const std::vector<float> w(6, 1.0f);
  std::vector<float> out(4);
  // The matrix is 2 rows of 3, so two input vectors need 6 values. The input has 5 while the
  // output's 4 is right, which pins the failure on the input.
  auto r = vision_matmul(f32_view(w, 3), std::vector<float>(5), 2, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vision matmul: shape mismatch");
}

// The GPU roads on the host reference back end.
class VisionGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_vision_gpu_state();
    set_vision_backend_opener([this](std::optional<std::string_view> name, std::uint32_t device)
                                  -> Result<std::unique_ptr<Backend>> {
      ++opened;
      asked_name = name ? std::string(*name) : "";
      asked_device = device;
      if (refuse) return fail("no device");
      auto b = std::make_unique<fixture::HostBackend>();
      backend = b.get();
      backend->fail_ops.emplace("vit_attn", Error("no vision attention here"));
      return b;
    });
  }
  // The opener captures this, so it has to be removed before the fixture object is destroyed.
  void TearDown() override {
    set_vision_backend_opener({});
    reset_vision_gpu_state();
  }
  int opened = 0;
  bool refuse = false;
  std::string asked_name;
  // Starts at a value no test here configures, so a device that was never passed on shows up.
  std::uint32_t asked_device = 99;
  // Borrowed pointer: ownership goes to the caller of the opener, so it is usable only while the
  // vision state keeps that back end.
  fixture::HostBackend* backend = nullptr;
};

TEST_F(VisionGpu, ProductsRunOnTheBackEndAndAttentionFallsBackOnce) {
  configure_vision_gpu({"vulkan", 1, {}});
  configure_vision_gpu({"cuda", 2, {}});  // the first call wins
  const std::uint64_t cols = 100, rows = 5, n = 3;
  const auto w = fixture::random_floats(cols * rows, 4);
  const auto x = fixture::random_floats(cols * n, 5);
  std::vector<float> gpu(n * rows), cpu(n * rows);
  ASSERT_TRUE(vision_matmul(f32_view(w, cols), x, n, gpu));
  vision_matmul_cpu(f32_view(w, cols), x, n, cpu);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(asked_name, "vulkan");
  EXPECT_EQ(asked_device, 1u);
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(std::find(backend->ran.begin(), backend->ran.end(), "gemm"), backend->ran.end());
  for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(gpu[i], cpu[i], 1e-5f);

  const auto q = fixture::random_floats(2 * 2 * 4, 6);
  testing::internal::CaptureStderr();
  auto a1 = vision_attention(q, q, q, 2, 2, 4, 0.5f);
  auto a2 = vision_attention(q, q, q, 2, 2, 4, 0.5f);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a1);
  ASSERT_TRUE(a2);
  // Exact equality is right here, since the failed GPU attention must give way to the same CPU
  // routine.
  EXPECT_EQ(*a1, vision_attention_cpu(q, q, q, 2, 2, 4, 0.5f));
  EXPECT_NE(err.find("vision: no vision attention here; that part runs on the CPU"), std::string::npos) << err;
  // The first and last match being at the same position proves that two failing calls printed one
  // line.
  EXPECT_EQ(err.find("runs on the CPU"), err.rfind("runs on the CPU")) << "printed twice: " << err;
  // A failure in attention must not switch off matrix products: one more product has to add
  // exactly one more "gemm" to the list.
  const auto gemms = std::count(backend->ran.begin(), backend->ran.end(), "gemm");
  ASSERT_TRUE(vision_matmul(f32_view(w, cols), x, n, gpu));
  EXPECT_EQ(std::count(backend->ran.begin(), backend->ran.end(), "gemm"), gemms + 1);
}

TEST_F(VisionGpu, RowsAreWidenedTo64) {
  configure_vision_gpu({});
  // 72 is not a multiple of 64 and grows to 128, while 128 already is one and stays.
  for (std::uint64_t cols : {72u, 128u}) {
    const auto w = fixture::random_floats(cols * 2, 7);
    auto up = upload_vision_matrix(*std::make_unique<fixture::HostBackend>(), f32_view(w, cols));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->second, cols == 72 ? 128u : 128u);
    EXPECT_EQ(up->first.cols, 128u);
    const auto& bytes = fixture::HostBackend::bytes(up->first.buffer);
    ASSERT_EQ(bytes.size(), 2 * 128 * 4u);
    float tail;
    // This offset is the last float of the second widened row. For 72 columns it lies in the
    // padding and must be 0; for 128 it is the source's last value.
    std::memcpy(&tail, bytes.data() + (128 + 127) * 4, 4);
    EXPECT_EQ(tail, cols == 72 ? 0.0f : w[128 + 127]);
  }
  // F16 rows that need widening arrive as F32 with scale 1.
  std::vector<std::uint16_t> halves(100 * 2);
  // Multiples of 0.25 up to 1.5 are exact in half precision, which allows the exact comparison
  // below. Entry 3 becomes 2 * 0.25 * 3 = 1.5, with the view's scale folded into the data.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = f32_to_f16(0.25f * static_cast<float>(i % 7));
  TensorView h{reinterpret_cast<const std::uint8_t*>(halves.data()), halves.size() * 2, 100, 2, 2.0f, QuantType::F16};
  fixture::HostBackend hb;
  auto up = upload_vision_matrix(hb, h);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first.type, QuantType::F32);
  EXPECT_EQ(up->first.scale, 1.0f);
  float v;
  std::memcpy(&v, fixture::HostBackend::bytes(up->first.buffer).data() + 4 * 3, 4);
  EXPECT_EQ(v, 2.0f * 0.25f * 3);
}

TEST_F(VisionGpu, OpeningFailureAndTheCpuSwitch) {
  refuse = true;
  configure_vision_gpu({});
  const std::vector<float> w(64 * 2, 0.5f), x(64, 1.0f);
  std::vector<float> out(2);
  testing::internal::CaptureStderr();
  // The refused opening is remembered: both products succeed on the CPU, with 64 * 0.5 * 1 = 32
  // per output, yet the opener is asked just once.
  ASSERT_TRUE(vision_matmul(f32_view(w, 64), x, 1, out));
  ASSERT_TRUE(vision_matmul(f32_view(w, 64), x, 1, out));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out[0], 32.0f);
  EXPECT_EQ(opened, 1);
  EXPECT_NE(err.find("vision: no GPU (no device), images encode on the CPU"), std::string::npos) << err;

  reset_vision_gpu_state();
  opened = 0;
  // With this variable set, the opener is not called at all, so even the "no GPU" note stays away.
  // The refusing opener would otherwise have caused one.
  fixture::ScopedEnv cpu("TORVEX_VISION_CPU", "");
  configure_vision_gpu({});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vision_matmul(f32_view(w, 64), x, 1, out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(opened, 0);
}

// Without the test hook, vision opens its back end only through the opener
// the engine configured, once; with none, images encode on the CPU.
TEST_F(VisionGpu, TheEngineOpenerIsTheOnlyWayIn) {
  set_vision_backend_opener({});
  int engine_opened = 0;
  std::uint32_t asked = 99;
  // The lambda holds references to the locals above, so they must live as long as this
  // configuration may still open a back end.
  configure_vision_gpu({"vulkan", 3, [&](std::optional<std::string_view>, std::uint32_t device)
                                         -> Result<std::unique_ptr<Backend>> {
                          ++engine_opened;
                          asked = device;
                          return std::make_unique<fixture::HostBackend>();
                        }});
  const std::vector<float> w(64 * 2, 0.5f), x(64, 1.0f);
  std::vector<float> out(2);
  ASSERT_TRUE(vision_matmul(f32_view(w, 64), x, 1, out));
  ASSERT_TRUE(vision_matmul(f32_view(w, 64), x, 1, out));
  EXPECT_EQ(out[0], 32.0f);
  EXPECT_EQ(engine_opened, 1);
  EXPECT_EQ(asked, 3u);

  reset_vision_gpu_state();
  configure_vision_gpu({"vulkan", 0, {}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vision_matmul(f32_view(w, 64), x, 1, out));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out[0], 32.0f);
  EXPECT_NE(err.find("vision: no GPU (the engine gave vision no back end to open), images encode on the CPU"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace torvex
