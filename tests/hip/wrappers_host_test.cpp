// The HIP bodies of the kernel text's wrappers (01_asm_hip.cu), which trade
// fragments by warp shuffles, run on the host execution of the CUDA text
// beside the host bodies of the same wrappers: matrix loads bit for bit, the
// products exactly (small values whose sums are exact) and against a double
// oracle, the half conversions over every half.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <vector>

#include "host/prelude.hpp"

namespace torvex::cuda::host::kernels {

namespace hip_form {
#define TORVEX_HIP 1
#include "01_asm_hip.cu"
#undef TORVEX_HIP
}  // namespace hip_form

// One warp: A (16 x 16) and B (16 x 8), row-major, through the four matrix
// loads into both f16 products; the loaded fragments (12 words a lane) and
// D (by its fragment layout) stored. Then the int8 product of row-major A
// (16 x 32) and B as 8 columns of 32.
template <bool Hip>
void t_wrappers(const u16* a_in, const u16* b_in, const signed char* a8, const signed char* b8, u32* frags,
                float* d_out, float* d8x8_out, int* d8_out) {
  __shared__ u16 a[16][16];
  __shared__ u16 b[16][8];
  const int lane = threadIdx.x;
  for (int i = lane; i < 256; i += 32) a[i / 16][i % 16] = a_in[i];
  for (int i = lane; i < 128; i += 32) b[i / 8][i % 8] = b_in[i];
  __syncwarp();
  const int m = lane / 8, r = lane % 8;
  u32 af[4], bf[2], at[4], bn[2];
  if constexpr (Hip) {
    hip_form::ldmatrix_x4(af, &a[(m % 2) * 8 + r][(m / 2) * 8]);
    hip_form::ldmatrix_x2_trans(bf, &b[(m % 2) * 8 + r][0]);
    hip_form::ldmatrix_x4_trans(at, &a[(m % 2) * 8 + r][(m / 2) * 8]);
    hip_form::ldmatrix_x2(bn, &b[(m % 2) * 8 + r][0]);
  } else {
    ldmatrix_x4(af, &a[(m % 2) * 8 + r][(m / 2) * 8]);
    ldmatrix_x2_trans(bf, &b[(m % 2) * 8 + r][0]);
    ldmatrix_x4_trans(at, &a[(m % 2) * 8 + r][(m / 2) * 8]);
    ldmatrix_x2(bn, &b[(m % 2) * 8 + r][0]);
  }
  for (int i = 0; i < 4; ++i) frags[lane * 12 + i] = af[i];
  for (int i = 0; i < 2; ++i) frags[lane * 12 + 4 + i] = bf[i];
  for (int i = 0; i < 4; ++i) frags[lane * 12 + 6 + i] = at[i];
  for (int i = 0; i < 2; ++i) frags[lane * 12 + 10 + i] = bn[i];
  const float c[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  float d[4], e[4];
  const u32 a2[2] = {af[0], af[1]};
  if constexpr (Hip) {
    hip_form::mma_f16_16x8x16(d, af, bf, c);
    hip_form::mma_f16_16x8x8(e, a2, bf[0], c);
  } else {
    mma_f16_16x8x16(d, af, bf, c);
    mma_f16_16x8x8(e, a2, bf[0], c);
  }
  const int g = lane / 4, q = lane % 4;
  for (int k = 0; k < 4; ++k) {
    d_out[(g + (k >= 2 ? 8 : 0)) * 8 + 2 * q + k % 2] = d[k];
    d8x8_out[(g + (k >= 2 ? 8 : 0)) * 8 + 2 * q + k % 2] = e[k];
  }
  auto pack = [](const signed char* p) {
    return (u32)(u8)p[0] | (u32)(u8)p[1] << 8 | (u32)(u8)p[2] << 16 | (u32)(u8)p[3] << 24;
  };
  const u32 a8f[4] = {pack(a8 + g * 32 + 4 * q), pack(a8 + (g + 8) * 32 + 4 * q), pack(a8 + g * 32 + 16 + 4 * q),
                      pack(a8 + (g + 8) * 32 + 16 + 4 * q)};
  const u32 b8f[2] = {pack(b8 + g * 32 + 4 * q), pack(b8 + g * 32 + 16 + 4 * q)};
  const int ci[4] = {3, -3, 7, -7};
  int di[4];
  if constexpr (Hip)
    hip_form::mma_s8_16x8x32(di, a8f, b8f, ci);
  else
    mma_s8_16x8x32(di, a8f, b8f, ci);
  for (int k = 0; k < 4; ++k) d8_out[(g + (k >= 2 ? 8 : 0)) * 8 + 2 * q + k % 2] = di[k];
}

// One warp's m8n8k4 products: quad pair p multiplies its A (8 x 4, at
// a_in + 32p, row-major) by its B (4 x 8, at b_in + 32p, row-major) onto a
// C of ones; D stored at d_out + 64p, row-major.
template <bool Hip>
void t_m8n8k4(const u16* a_in, const u16* b_in, float* d_out) {
  const int lane = threadIdx.x, p = (lane >> 2) & 3, r = (lane & 3) + 4 * (lane >> 4);
  const u16* a = a_in + 32 * p;
  const u16* b = b_in + 32 * p;
  const u32 af[2] = {(u32)a[4 * r] | (u32)a[4 * r + 1] << 16, (u32)a[4 * r + 2] | (u32)a[4 * r + 3] << 16};
  const u32 bf[2] = {(u32)b[r] | (u32)b[8 + r] << 16, (u32)b[16 + r] | (u32)b[24 + r] << 16};
  float c[8], d[8];
  for (int i = 0; i < 8; ++i) c[i] = 1.0f;
  if constexpr (Hip)
    hip_form::mma_f16_8x8x4(d, af, bf, c);
  else
    mma_f16_8x8x4(d, af, bf, c);
  for (int i = 0; i < 8; ++i)
    d_out[64 * p + ((lane & 1) + (i & 2) + 4 * (lane >> 4)) * 8 + (i & 4) + (lane & 2) + (i & 1)] = d[i];
}

}  // namespace torvex::cuda::host::kernels

namespace torvex::cuda::host {
namespace {

struct Outputs {
  std::vector<kernels::u32> frags = std::vector<kernels::u32>(32 * 12);
  std::vector<float> d = std::vector<float>(128), d8x8 = std::vector<float>(128);
  std::vector<int> d8 = std::vector<int>(128);
};

template <bool Hip>
Outputs run(const std::vector<kernels::u16>& a, const std::vector<kernels::u16>& b, const std::vector<signed char>& a8,
            const std::vector<signed char>& b8) {
  Outputs o;
  const kernels::u16 *pa = a.data(), *pb = b.data();
  const signed char *pa8 = a8.data(), *pb8 = b8.data();
  kernels::u32* pf = o.frags.data();
  float *pd = o.d.data(), *pe = o.d8x8.data();
  int* pi = o.d8.data();
  void* args[] = {&pa, &pb, &pa8, &pb8, &pf, &pd, &pe, &pi};
  auto r = run_grid("wrappers", entry(&kernels::t_wrappers<Hip>), Dim3{1}, Dim3{32}, 0, args);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return o;
}

TEST(HipWrappers, ShuffleFormsMatchTheWarpWrappers) {
  std::vector<kernels::u16> a(256), b(128);
  std::vector<float> af(256), bf(128);
  for (int i = 0; i < 256; ++i) {
    a[i] = kernels::f2h(static_cast<float>((i * 37) % 19 - 9) / 8.0f);
    af[i] = kernels::h2f(a[i]);
  }
  for (int i = 0; i < 128; ++i) {
    b[i] = kernels::f2h(static_cast<float>((i * 11) % 13 - 6) / 4.0f);
    bf[i] = kernels::h2f(b[i]);
  }
  std::vector<signed char> a8(512), b8(256);
  for (int i = 0; i < 512; ++i) a8[i] = static_cast<signed char>((i * 29) % 256 - 128);
  for (int i = 0; i < 256; ++i) b8[i] = static_cast<signed char>((i * 53) % 251 - 125);

  const Outputs hip = run<true>(a, b, a8, b8), cuda = run<false>(a, b, a8, b8);
  EXPECT_EQ(hip.frags, cuda.frags);
  EXPECT_EQ(hip.d, cuda.d);
  EXPECT_EQ(hip.d8x8, cuda.d8x8);
  EXPECT_EQ(hip.d8, cuda.d8);
  const int ci[4] = {3, -3, 7, -7};
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 8; ++c) {
      double want = 1.0, want8 = 1.0;
      for (int k = 0; k < 16; ++k) {
        want += static_cast<double>(af[r * 16 + k]) * bf[k * 8 + c];
        if (k < 8) want8 += static_cast<double>(af[r * 16 + k]) * bf[k * 8 + c];
      }
      EXPECT_EQ(hip.d[r * 8 + c], static_cast<float>(want)) << r << " " << c;
      EXPECT_EQ(hip.d8x8[r * 8 + c], static_cast<float>(want8)) << r << " " << c;
      int want_i = ci[(r >= 8 ? 2 : 0) + c % 2];
      for (int k = 0; k < 32; ++k) want_i += a8[r * 32 + k] * b8[c * 32 + k];
      EXPECT_EQ(hip.d8[r * 8 + c], want_i) << r << " " << c;
    }
}

template <bool Hip>
std::vector<float> run_m8n8k4(const std::vector<kernels::u16>& a, const std::vector<kernels::u16>& b) {
  std::vector<float> d(256, -99.0f);
  const kernels::u16 *pa = a.data(), *pb = b.data();
  float* pd = d.data();
  void* args[] = {&pa, &pb, &pd};
  auto r = run_grid("m8n8k4", entry(&kernels::t_m8n8k4<Hip>), Dim3{1}, Dim3{32}, 0, args);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return d;
}

// The four quad pairs' products of the Volta form, in both bodies, against
// sums exact in float.
TEST(HipWrappers, QuadPairProductsMatchTheWarpWrapper) {
  std::vector<kernels::u16> a(128), b(128);
  for (int i = 0; i < 128; ++i) {
    a[i] = kernels::f2h(static_cast<float>((i * 37) % 23 - 11) / 8.0f);
    b[i] = kernels::f2h(static_cast<float>((i * 13) % 17 - 8) / 4.0f);
  }
  const auto hip = run_m8n8k4<true>(a, b), cuda = run_m8n8k4<false>(a, b);
  EXPECT_EQ(hip, cuda);
  for (int p = 0; p < 4; ++p)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        double want = 1.0;
        for (int k = 0; k < 4; ++k)
          want += static_cast<double>(kernels::h2f(a[32 * p + 4 * r + k])) * kernels::h2f(b[32 * p + 8 * k + c]);
        EXPECT_EQ(cuda[64 * p + 8 * r + c], static_cast<float>(want)) << "pair " << p << " row " << r << " col " << c;
      }
}

// Packed f16 fused multiply-adds: each half rounded once, as the double
// result rounded to half; the halves do not mix.
TEST(HipWrappers, PackedHalfMultiplyAddsRoundOnce) {
  const float cases[][3] = {{1.5f, 2.25f, -0.125f}, {0.333f, 3.0f, 1.0f}, {-7.0f, 0.001f, 2048.0f},
                            {60000.0f, 2.0f, 0.0f}, {0.0001f, 0.0001f, 0.0f}, {1.0f, 1.0f, -1.0f}};
  for (const auto& lo : cases)
    for (const auto& hi : cases) {
      auto pack = [](float x, float y) {
        return static_cast<kernels::u32>(kernels::f2h(x)) | static_cast<kernels::u32>(kernels::f2h(y)) << 16;
      };
      const kernels::u32 a = pack(lo[0], hi[0]), b = pack(lo[1], hi[1]), c = pack(lo[2], hi[2]);
      auto want = [](kernels::u32 x, kernels::u32 y, kernels::u32 z, int k) {
        auto h = [k](kernels::u32 v) { return static_cast<double>(kernels::h2f(static_cast<kernels::u16>(v >> (16 * k)))); };
        return kernels::f2h(static_cast<float>(h(x) * h(y) + h(z)));
      };
      const kernels::u32 got = kernels::fma_f16x2(a, b, c), got_hip = kernels::hip_form::fma_f16x2(a, b, c);
      EXPECT_EQ(got & 0xffffu, want(a, b, c, 0)) << lo[0] << " " << lo[1] << " " << lo[2];
      EXPECT_EQ(got >> 16, want(a, b, c, 1)) << hi[0] << " " << hi[1] << " " << hi[2];
      EXPECT_EQ(got_hip, got);
    }
}

TEST(HipWrappers, HalfConversionsMatchTheProcessor) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float want = _cvtsh_ss(static_cast<unsigned short>(h));
    const float got = kernels::hip_form::h2f(static_cast<kernels::u16>(h));
    if (want != want) {
      ASSERT_NE(got, got) << h;
      continue;
    }
    ASSERT_EQ(got, want) << h;
    // Back to half: the same bits (NaNs aside), and round-to-nearest-even
    // between neighbours, as the processor's conversion.
    ASSERT_EQ(kernels::hip_form::f2h(got), static_cast<kernels::u16>(h)) << h;
  }
  for (std::uint32_t u = 0; u < (1u << 20); ++u) {
    const float f = std::bit_cast<float>(u * 4099u);
    if (f != f) continue;
    ASSERT_EQ(kernels::hip_form::f2h(f), _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)) << f;
  }
}

}  // namespace
}  // namespace torvex::cuda::host
