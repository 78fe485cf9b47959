// The matrix-core path of the kernel text's products (GEMM_WMMA, the HIP
// unit on RDNA3 and RDNA4 targets) on the host execution: its outputs equal
// the tensor-core path's bit for bit (both round weights and inputs to
// halves and add 16 products at a time in k order), and they match the row
// decoder's weights times the input in double within the half-precision
// tiles' tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string_view>

#include <fmt/core.h>

#include "host/prelude.hpp"
#include "quant/dequant.hpp"

namespace torvex::cuda::host {
const std::vector<HostEntry>& host_kernels_wmma16();
const std::vector<HostEntry>& host_kernels_wmma8();

namespace {

const HostKernel* find(const std::vector<HostEntry>& table, std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return &e.kernel;
  return nullptr;
}

struct Case {
  const char* kernel;
  QuantType type;
  int np;       // positions per block
  bool half;    // half-precision input (the gemmm_ family)
  int rows, nd, cols, segments;
};

// y ([segment][position][row]) of one kernel of a build over the same
// weights and input.
std::vector<float> run(const std::vector<HostEntry>& table, const Case& c, const std::vector<std::uint8_t>& w,
                       const std::vector<float>& x, const std::vector<kernels::u16>& xh) {
  const HostKernel* k = find(table, c.kernel);
  EXPECT_NE(k, nullptr) << c.kernel;
  if (!k) return {};
  std::vector<float> y(static_cast<std::size_t>(c.segments) * c.nd * c.rows, -7.0f);
  const void* tiles = nullptr;
  const void* wd = w.data();
  const void* xp = c.half ? static_cast<const void*>(xh.data()) : static_cast<const void*>(x.data());
  const void* xrow = nullptr;
  float* yp = y.data();
  int nd = c.nd, xs = c.cols, ys = c.rows, rows = c.rows, n64 = c.cols / 64, act = 0, yo_stride = 0, yact = 0;
  float sc = 0.75f;
  void* yo = nullptr;
  void* cnt = nullptr;
  void* args[] = {&tiles, &wd, &nd, &xp, &xs, &xrow, &yp, &ys, &rows, &n64, &act, &sc, &yo, &yo_stride, &yact, &cnt};
  const Dim3 grid{static_cast<unsigned>((c.rows + 63) / 64), static_cast<unsigned>((c.nd + c.np - 1) / c.np),
                  static_cast<unsigned>(c.segments)};
  auto r = run_grid(c.kernel, *k, grid, Dim3{256}, 0, args);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return y;
}

TEST(HipWmma, ProductsMatchTheTensorCoreTilesBitForBitAndTheDecoderInDouble) {
  const Case cases[] = {
      {"gemm_q8_0", QuantType::Q8_0, 128, false, 80, 150, 512, 1},
      {"gemms_q4_k", QuantType::Q4K, 32, false, 64, 45, 256, 1},
      {"gemmm_q4_k", QuantType::Q4K, 64, true, 136, 70, 512, 2},
      {"gemmm_q8_0", QuantType::Q8_0, 64, true, 64, 16, 256, 1},
  };
  std::mt19937 rng(5151);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} x {}, {} positions, {} segment(s)", c.kernel, c.rows, c.cols, c.nd, c.segments));
    const bool q8 = c.type == QuantType::Q8_0;
    const std::size_t rb = q8 ? c.cols / 32 * 34 : c.cols / 256 * 144;
    std::vector<std::uint8_t> w(c.rows * rb);
    for (auto& b : w) b = static_cast<std::uint8_t>(byte(rng));
    // Finite scales: Q8_0 2^-8 a block; Q4_K d 2^-6 and dmin 2^-7.
    if (q8) {
      for (std::size_t b = 0; b < w.size(); b += 34) w[b] = 0x00, w[b + 1] = 0x1c;
    } else {
      for (std::size_t b = 0; b < w.size(); b += 144) w[b] = 0x00, w[b + 1] = 0x24, w[b + 2] = 0x00, w[b + 3] = 0x20;
    }
    std::vector<float> x(static_cast<std::size_t>(c.nd) * c.cols);
    std::vector<kernels::u16> xh(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      xh[i] = kernels::f2h(dist(rng));
      x[i] = c.half ? kernels::h2f(xh[i]) : dist(rng);
    }
    const auto tc = run(host_kernels_sm80(), c, w, x, xh);
    for (const auto* table : {&host_kernels_wmma16(), &host_kernels_wmma8()}) {
      SCOPED_TRACE(table == &host_kernels_wmma16() ? "16 halves a lane" : "8 halves a lane");
      const auto y = run(*table, c, w, x, xh);
      ASSERT_EQ(y.size(), tc.size());
      for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(tc[i]))
            << "output " << i << ": " << y[i] << ", tensor-core tiles " << tc[i];
    }
    // The segments' sum against the decoded weights in double.
    std::vector<float> wf(static_cast<std::size_t>(c.rows) * c.cols);
    for (int r = 0; r < c.rows; ++r) dequantize_row(c.type, &w[r * rb], rb, &wf[static_cast<std::size_t>(r) * c.cols], c.cols);
    for (int t = 0; t < c.nd; ++t)
      for (int r = 0; r < c.rows; ++r) {
        double ref = 0, mass = 0, got = 0;
        for (int k = 0; k < c.cols; ++k) {
          const double p = double(wf[static_cast<std::size_t>(r) * c.cols + k]) * x[static_cast<std::size_t>(t) * c.cols + k];
          ref += p;
          mass += std::abs(p);
        }
        for (int z = 0; z < c.segments; ++z) got += tc[(static_cast<std::size_t>(z) * c.nd + t) * c.rows + r];
        ASSERT_LE(std::abs(0.75 * ref - got), 2e-3 * mass) << "position " << t << " row " << r;
      }
  }
}

}  // namespace
}  // namespace torvex::cuda::host
