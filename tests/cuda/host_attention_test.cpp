// Decode attention over mapped host caches on the host execution: the CPU
// attention answers the request (as the stream's host function, or with
// TORVEX_HA_MAILBOX through the mailbox words that ha_post and ha_wait use
// and the "host-attn" thread serves), and the merge kernel's output matches
// a double softmax over the cache. Each test runs in a process of its own:
// the mailbox is the process's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/half.hpp"
#include "cuda/gpu_impl.hpp"
#include "host/host_gpu.hpp"

namespace torvex::cuda::host {
namespace {

float* floats(const GpuBuffer& b) { return reinterpret_cast<float*>(b.addr); }

TEST(CudaHostAttention, CpuAnswersTheRequestAndTheMergeDividesItOut) {
  auto opened = open_cuda_host();
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  Backend& be = **opened;
  const std::uint64_t nh = 4, nkv = 2, hd = 64, rows = 2, ctx = 12;
  const float scale = 1.0f / 8.0f;
  auto q = be.alloc(rows * nh * hd * 4), gate = be.alloc(rows * nh * 2 * hd * 4), out = be.alloc(rows * nh * hd * 4),
       step = be.alloc(rows * 8);
  ASSERT_TRUE(q && gate && out && step);
  // Nothing is mapped yet: no mailbox, the caller computes on the device.
  auto before = be.host_attention(q->addr, 1, 2, 0, out->addr, step->addr, nh, nkv, hd, scale, rows);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);

  auto kc = be.alloc_mapped(ctx * nkv * hd * 2), vc = be.alloc_mapped(ctx * nkv * hd * 2);
  ASSERT_TRUE(kc && vc) << fmt::format("{:#}", kc ? vc.error() : kc.error());
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> keys(ctx * nkv * hd), values(ctx * nkv * hd);
  auto* kh = reinterpret_cast<std::uint16_t*>(kc->addr);
  auto* vh = reinterpret_cast<std::uint16_t*>(vc->addr);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    kh[i] = f32_to_f16(dist(gen));
    vh[i] = f32_to_f16(dist(gen));
    keys[i] = f16_to_f32(kh[i]);
    values[i] = f16_to_f32(vh[i]);
  }
  for (std::uint64_t i = 0; i < rows * nh * hd; ++i) floats(*q)[i] = dist(gen);
  for (std::uint64_t i = 0; i < rows * nh * 2 * hd; ++i) floats(*gate)[i] = dist(gen);
  const std::int32_t positions[4] = {5, 0, 11, 0};
  std::memcpy(reinterpret_cast<void*>(step->addr), positions, sizeof positions);

  // Shapes the CPU side does not take: the caller keeps them on the device.
  for (auto [heads, kv, width, n] : {std::array<std::uint64_t, 4>{4, 2, 80, 2}, {4, 2, 64, 65}, {12, 5, 64, 1},
                                     {64, 64, 544, 1}})
    EXPECT_FALSE(*be.host_attention(q->addr, kc->addr, vc->addr, 0, out->addr, step->addr, heads, kv, width, scale, n))
        << heads << " heads over " << kv << ", width " << width << ", " << n << " rows";

  for (bool gated : {false, true}) {
    std::memset(floats(*out), 0, rows * nh * hd * 4);
    auto r = be.host_attention(q->addr, kc->addr, vc->addr, gated ? gate->addr : 0, out->addr, step->addr, nh, nkv, hd,
                               scale, rows);
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    ASSERT_TRUE(*r);
    ASSERT_TRUE(be.sync());
    for (std::uint64_t t = 0; t < rows; ++t)
      for (std::uint64_t h = 0; h < nh; ++h) {
        const std::uint64_t k = h / (nh / nkv), last = static_cast<std::uint64_t>(positions[2 * t]);
        const float* qr = floats(*q) + (t * nh + h) * hd;
        std::vector<double> logit(last + 1), acc(hd, 0.0);
        double mx = -INFINITY, den = 0;
        for (std::uint64_t p = 0; p <= last; ++p) {
          double d = 0;
          for (std::uint64_t i = 0; i < hd; ++i) d += static_cast<double>(qr[i]) * keys[(p * nkv + k) * hd + i];
          logit[p] = d * scale;
          mx = std::max(mx, logit[p]);
        }
        for (std::uint64_t p = 0; p <= last; ++p) {
          const double e = std::exp(logit[p] - mx);
          den += e;
          for (std::uint64_t i = 0; i < hd; ++i) acc[i] += e * values[(p * nkv + k) * hd + i];
        }
        for (std::uint64_t i = 0; i < hd; ++i) {
          double want = acc[i] / den;
          if (gated) want /= 1.0 + std::exp(-static_cast<double>(floats(*gate)[(t * nh + h) * 2 * hd + hd + i]));
          ASSERT_NEAR(floats(*out)[(t * nh + h) * hd + i], want, 2e-4)
              << (gated ? "gated, " : "") << "row " << t << " head " << h << " value " << i;
        }
      }
  }
}

// A CPU side that never answers: ha_wait gives up after its 2^28 polls of
// the done word and traps, which fails the launch instead of holding the
// stream for ever.
TEST(CudaHostAttention, WaitWithoutAnAnswerTraps) {
  const HostKernel* wait = nullptr;
  for (const HostEntry& e : host_kernels())
    if (e.name == "ha_wait") wait = &e.kernel;
  ASSERT_NE(wait, nullptr);
  std::vector<std::uint32_t> words(32, 0);
  const std::uint32_t seq = 1;
  const std::uint32_t* words_arg = words.data();
  const std::uint32_t* seq_arg = &seq;
  void* args[] = {&words_arg, &seq_arg};
  auto r = run_grid("ha_wait", *wait, Dim3{1, 1, 1}, Dim3{32, 1, 1}, 0, args);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("kernel ha_wait trapped"), std::string::npos) << r.error().message();

  // Answered: the wait ends at once.
  words[16] = seq;
  EXPECT_TRUE(run_grid("ha_wait", *wait, Dim3{1, 1, 1}, Dim3{32, 1, 1}, 0, args));
}

}  // namespace
}  // namespace torvex::cuda::host
