// The matrix-core paths of the kernel text (GEMM_WMMA, the HIP unit on
// RDNA3 and RDNA4 targets) on the host execution: the products equal the
// tensor-core path's bit for bit (both round weights and inputs to halves
// and add 16 products at a time in k order) and match the row decoder's
// weights times the input in double; prompt attention matches the
// tensor-core path and attention in double.
#include <gtest/gtest.h>

#include <algorithm>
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

// Prompt attention of one sequence: the matrix-core builds against the
// tensor-core build (where both take 32-key tiles only the rows' sums are
// added in another order) and against attention in double over the same
// half-precision queries, keys and values. Cases: a cached prefix with
// grouped heads, a sink, the 16-key tiles of 256 dimensions, a window.
TEST(HipWmma, PromptAttentionMatchesTheTensorCoreTilesAndDouble) {
  struct AttnCase {
    int hd, t, p0, win;
    bool sink;
  } cases[] = {{64, 70, 30, 0, false}, {128, 33, 0, 0, true}, {256, 90, 5, 0, false}, {64, 64, 10, 24, false}};
  std::mt19937 rng(5152);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const int nh = 4, nkv = 2;
  for (const AttnCase& c : cases) {
    SCOPED_TRACE(fmt::format("hd {}, {} rows after {}, window {}, sink {}", c.hd, c.t, c.p0, c.win, c.sink));
    const int positions = c.p0 + c.t;
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
    std::vector<float> q(static_cast<std::size_t>(c.t) * nh * c.hd), sinks = {0.5f, -1.0f, 2.0f, 0.0f};
    for (auto& e : q) e = 2.0f * dist(rng);
    std::vector<kernels::u16> kc(static_cast<std::size_t>(positions) * nkv * c.hd), vc(kc.size());
    for (auto& e : kc) e = kernels::f2h(2.0f * dist(rng));
    for (auto& e : vc) e = kernels::f2h(dist(rng));
    const int step = c.p0;
    auto run_attn = [&](const std::vector<HostEntry>& table) {
      const std::string name = fmt::format("attn_prefill_{}", c.hd);
      const HostKernel* k = find(table, name);
      EXPECT_NE(k, nullptr) << name;
      std::vector<float> out(q.size(), -7.0f);
      if (!k) return out;
      const void *qp = q.data(), *kp = kc.data(), *vp = vc.data(), *qg = nullptr, *sp = &step, *qm = nullptr;
      const void* sinkp = c.sink ? sinks.data() : nullptr;
      float* op = out.data();
      int t = c.t, nhv = nh, nkvv = nkv, mw = 0, win = c.win;
      float sc = scale;
      void* args[] = {&qp, &kp, &vp, &qg, &op, &sp, &t, &nhv, &nkvv, &sc, &qm, &mw, &sinkp, &win};
      auto r = run_grid(name, *k, Dim3{static_cast<unsigned>((c.t + 63) / 64), static_cast<unsigned>(nh)}, Dim3{128},
                        96 * 1024, args);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      return out;
    };
    const auto tc = run_attn(host_kernels_sm80());
    for (const auto* table : {&host_kernels_wmma16(), &host_kernels_wmma8()}) {
      SCOPED_TRACE(table == &host_kernels_wmma16() ? "16 halves a lane" : "8 halves a lane");
      const auto y = run_attn(*table);
      for (int t = 0; t < c.t; ++t)
        for (int h = 0; h < nh; ++h) {
          const int pos = c.p0 + t, kvh = h / (nh / nkv);
          std::vector<double> s(pos + 1);
          double mx = c.sink ? sinks[h] : -INFINITY;
          for (int key = 0; key <= pos; ++key) {
            s[key] = -INFINITY;
            if (c.win > 0 && key + c.win <= pos) continue;
            double d = 0;
            for (int i = 0; i < c.hd; ++i)
              d += double(kernels::h2f(kernels::f2h(q[(static_cast<std::size_t>(t) * nh + h) * c.hd + i] * scale))) *
                   kernels::h2f(kc[(static_cast<std::size_t>(key) * nkv + kvh) * c.hd + i]);
            s[key] = d;
            mx = std::max(mx, d);
          }
          double den = c.sink ? std::exp(sinks[h] - mx) : 0.0;
          for (int key = 0; key <= pos; ++key) den += std::exp(s[key] - mx);
          for (int i = 0; i < c.hd; ++i) {
            double ref = 0;
            for (int key = 0; key <= pos; ++key)
              ref += std::exp(s[key] - mx) * kernels::h2f(vc[(static_cast<std::size_t>(key) * nkv + kvh) * c.hd + i]);
            ref /= den;
            const std::size_t at = (static_cast<std::size_t>(t) * nh + h) * c.hd + i;
            ASSERT_NEAR(y[at], ref, 2e-3) << "row " << t << " head " << h << " dimension " << i;
            if (c.hd != 256) {
              ASSERT_NEAR(y[at], tc[at], 1e-6 + 1e-5 * std::abs(tc[at])) << "row " << t << " head " << h;
            }
          }
        }
    }
  }
}

}  // namespace
}  // namespace torvex::cuda::host
