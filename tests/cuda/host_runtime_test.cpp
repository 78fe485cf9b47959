// The host execution's CUDA semantics on small kernels written against the
// prelude: barriers over a block's threads, warp shuffles and votes, shared
// memory per block, dynamic shared memory, early exits, traps and threads
// that wait on each other; the half conversions against the processor's.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <vector>

#include "host/prelude.hpp"

namespace torvex::cuda::host::kernels {

// out[block][t] = sum over the block of in (a shared array, a barrier, then
// every thread reads every slot); the block's threads in three dimensions.
KERNEL void t_block_sum(const float* in, float* out) {
  // The indices run up to n - 1, so a block may have at most 1024 threads; the test's blocks have
  // 64.
  __shared__ float s[1024];
  const int n = blockDim.x * blockDim.y * blockDim.z;
  // Flat index with x running fastest: in an 8 x 4 x 2 block, thread (3, 2, 1) gets 3 + 2 * 8 + 1
  // * 32 = 51.
  const int t = threadIdx.x + threadIdx.y * blockDim.x + threadIdx.z * blockDim.x * blockDim.y;
  s[t] = in[blockIdx.x * n + t];
  // Without this barrier a thread could add up slots that other threads have not filled yet.
  __syncthreads();
  float sum = 0;
  for (int i = 0; i < n; ++i) sum += s[i];
  // Holds the overwrite below back until every thread has finished summing; otherwise a -1 could
  // slip into another thread's sum.
  __syncthreads();
  s[t] = -1.0f;  // the next block's values are its own
  out[blockIdx.x * n + t] = sum;
}

KERNEL void t_warp_ops(int* out) {
  const int lane = threadIdx.x & 31;
  int v = lane * 10;
  out[threadIdx.x * 6 + 0] = __shfl_xor_sync(0xffffffffu, v, 1);
  out[threadIdx.x * 6 + 1] = __shfl_down_sync(0xffffffffu, v, 4);
  // Width 8 splits the warp into groups of eight, each reading its own lane 3: lane 13 reads lane
  // 11 and gets 110.
  out[threadIdx.x * 6 + 2] = __shfl_sync(0xffffffffu, v, 3, 8);
  out[threadIdx.x * 6 + 3] = static_cast<int>(__ballot_sync(0xffffffffu, lane % 3 == 0));
  out[threadIdx.x * 6 + 4] = __all_sync(0xffffffffu, lane < 40);
  // A float shuffle, truncated on store: lane 5 receives 1.5 * 3 = 4.5 and writes 4.
  out[threadIdx.x * 6 + 5] = static_cast<int>(__shfl_up_sync(0xffffffffu, 1.5f * lane, 2));
}

// Half of the block returns at once; the rest still meet at the barriers.
KERNEL void t_early_exit(int* out) {
  __shared__ int s[64];
  if (threadIdx.x % 2) return;
  s[threadIdx.x] = threadIdx.x;
  __syncthreads();
  // The step of two keeps even threads on slots that even threads wrote, and thread 62 wraps to
  // slot 0. The count adds the 32 threads still running.
  out[threadIdx.x] = s[(threadIdx.x + 2) % blockDim.x] + __syncthreads_count(1);
}

KERNEL void t_dynamic(float* out, int n) {
  // The array has no size here: its bytes come from the launch's shared argument, which must cover
  // n floats.
  DYNAMIC_SHARED(float, d);
  d[threadIdx.x] = static_cast<float>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = d[n - 1 - threadIdx.x];
}

KERNEL void t_trap(int* out) {
  if (blockIdx.x == 1 && threadIdx.x == 5) kernel_trap();
  // Thread 5 of block 1 never arrives here, so no thread of that block can get past to the count.
  __syncthreads();
  atomicAdd(out, 1);
}

KERNEL void t_divergent_barrier(int* out) {
  // Half the warp waits for the whole block while the other half waits for the whole warp, so
  // neither wait can ever complete.
  if (threadIdx.x < 16) __syncthreads();
  else __syncwarp(0xffffffffu);  // waits for the lanes held at the barrier
  out[threadIdx.x] = 1;
}

// One warp: A (16 x 16, row-major) and B (16 x 8, row-major) through
// ldmatrix into the m16n8k16 product; D stored by its fragment layout.
KERNEL void t_mma_f16(const u16* a_in, const u16* b_in, float* d_out) {
  __shared__ u16 a[16][16];
  __shared__ u16 b[16][8];
  const int lane = threadIdx.x;
  // The 32 lanes share the copy by strides: lane 5 writes elements 5, 37, 69 and so on, eight in
  // all.
  for (int i = lane; i < 256; i += 32) a[i / 16][i % 16] = a_in[i];
  for (int i = lane; i < 128; i += 32) b[i / 8][i % 8] = b_in[i];
  // The ldmatrix calls below read elements that other lanes wrote, so the whole warp must have
  // stored first.
  __syncwarp();
  // m picks an 8 x 8 tile of A and r a row in it: lane 13 points at a[13][0], lane 21 at a[5][8].
  const int m = lane / 8, r = lane % 8;
  u32 af[4], bf[2];
  ldmatrix_x4(af, &a[(m % 2) * 8 + r][(m / 2) * 8]);
  // B has only two such tiles, so m % 2 makes lanes 16 to 31 repeat the addresses of lanes 0 to 15
  // and stay inside the array.
  ldmatrix_x2_trans(bf, &b[(m % 2) * 8 + r][0]);
  // A nonzero start shows that the product is added to c; the test's expected sums begin at 1 for
  // this reason.
  const float c[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  float d[4];
  mma_f16_16x8x16(d, af, bf, c);
  const int g = lane / 4, q = lane % 4;
  // Each lane holds two neighbouring columns in rows g and g + 8: lane 13 (g 3, q 1) stores
  // columns 2 and 3 of rows 3 and 11.
  for (int e = 0; e < 4; ++e) d_out[(g + (e >= 2 ? 8 : 0)) * 8 + 2 * q + e % 2] = d[e];
}

// One warp: the int8 product with fragments built from row-major A (16 x 32)
// and B stored as 8 columns of 32.
KERNEL void t_mma_s8(const signed char* a, const signed char* b, int* d_out) {
  const int lane = threadIdx.x, g = lane / 4, q = lane % 4;
  auto pack = [](const signed char* p) {
    // The cast to u8 comes first so that a negative value does not spread its sign over the higher
    // bytes: -1 must give 0xff, not 0xffffffff.
    return (u32)(u8)p[0] | (u32)(u8)p[1] << 8 | (u32)(u8)p[2] << 16 | (u32)(u8)p[3] << 24;
  };
  // Four bytes each from rows g and g + 8, first in the left 16 columns and then in the right:
  // lane 13 takes columns 4 to 7 and 20 to 23.
  const u32 af[4] = {pack(a + g * 32 + 4 * q), pack(a + (g + 8) * 32 + 4 * q), pack(a + g * 32 + 16 + 4 * q),
                     pack(a + (g + 8) * 32 + 16 + 4 * q)};
  const u32 bf[2] = {pack(b + g * 32 + 4 * q), pack(b + g * 32 + 16 + 4 * q)};
  const int c[4] = {0, 0, 0, 0};
  int d[4];
  mma_s8_16x8x32(d, af, bf, c);
  for (int e = 0; e < 4; ++e) d_out[(g + (e >= 2 ? 8 : 0)) * 8 + 2 * q + e % 2] = d[e];
}

}  // namespace torvex::cuda::host::kernels

namespace torvex::cuda::host {
namespace {

// P is deduced from both the kernel and the values, so the types must agree exactly; this is why
// callers cast data() to a const pointer.
template <class... P>
Result<void> launch(void (*fn)(P...), Dim3 grid, Dim3 block, std::uint32_t shared, P... values) {
  // The array points at this call's own copies of the arguments, which end when launch returns.
  void* args[] = {&values...};
  return run_grid("test kernel", entry(fn), grid, block, shared, args);
}

TEST(HostRuntime, BarriersAndSharedMemoryPerBlock) {
  const Dim3 block{8, 4, 2};
  std::vector<float> in(3 * 64), out(3 * 64, 0.0f);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 64 + 100 * (i / 64));
  ASSERT_TRUE(launch(kernels::t_block_sum, Dim3{3}, block, 0, static_cast<const float*>(in.data()), out.data()));
  for (int b = 0; b < 3; ++b) {
    // Thread t of block b puts in t + 100 * b, so block 2 sums to 2016 + 12800 = 14816.
    const float want = 64.0f * 63 / 2 + 6400.0f * b;
    for (int t = 0; t < 64; ++t) ASSERT_EQ(out[b * 64 + t], want) << b << " " << t;
  }
}

TEST(HostRuntime, WarpShufflesAndVotes) {
  std::vector<int> out(64 * 6);
  ASSERT_TRUE(launch(kernels::t_warp_ops, Dim3{1}, Dim3{64}, 0, out.data()));
  for (int t = 0; t < 64; ++t) {
    const int lane = t % 32;
    EXPECT_EQ(out[t * 6 + 0], (lane ^ 1) * 10);
    EXPECT_EQ(out[t * 6 + 1], lane + 4 < 32 ? (lane + 4) * 10 : lane * 10);  // beyond the warp: its own
    EXPECT_EQ(out[t * 6 + 2], ((lane & ~7) + 3) * 10);
    EXPECT_EQ(static_cast<unsigned>(out[t * 6 + 3]), 0x49249249u);
    EXPECT_EQ(out[t * 6 + 4], 1);
    EXPECT_EQ(out[t * 6 + 5], static_cast<int>(1.5f * (lane >= 2 ? lane - 2 : lane)));
  }
}

TEST(HostRuntime, ExitedThreadsLeaveTheBarriers) {
  std::vector<int> out(64, -1);
  ASSERT_TRUE(launch(kernels::t_early_exit, Dim3{1}, Dim3{64}, 0, out.data()));
  for (int t = 0; t < 64; t += 2) EXPECT_EQ(out[t], (t + 2) % 64 + 32);
  EXPECT_EQ(out[1], -1);
}

TEST(HostRuntime, DynamicSharedMemory) {
  std::vector<float> out(96);
  // Both blocks write the same 96 results, since the kernel does not index out by block.
  ASSERT_TRUE(launch(kernels::t_dynamic, Dim3{2}, Dim3{96}, 96 * 4, out.data(), 96));
  for (int t = 0; t < 96; ++t) EXPECT_EQ(out[t], 95 - t);
}

TEST(HostRuntime, TrapEndsTheLaunch) {
  int count = 0;
  auto r = launch(kernels::t_trap, Dim3{3}, Dim3{32}, 0, &count);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kernel test kernel trapped: trap in block (1, 0, 0) thread (5, 0, 0)");
  EXPECT_EQ(count, 32);  // block 0 ran whole, block 1 stopped at its trap
}

TEST(HostRuntime, ThreadsWaitingOnEachOtherFail) {
  std::vector<int> out(32);
  auto r = launch(kernels::t_divergent_barrier, Dim3{1}, Dim3{32}, 0, out.data());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("wait on each other"), std::string::npos);
}

TEST(HostRuntime, ShapesCudaRefuses) {
  std::vector<int> out(2048);
  EXPECT_FALSE(launch(kernels::t_early_exit, Dim3{0}, Dim3{32}, 0, out.data()));
  // CUDA allows at most 1024 threads in a block; the launch above has an empty grid.
  EXPECT_FALSE(launch(kernels::t_early_exit, Dim3{1}, Dim3{1025}, 0, out.data()));
}

TEST(HostRuntime, MatrixFragmentsFollowTheDocumentedLayouts) {
  std::vector<kernels::u16> a(256), b(128);
  std::vector<float> af(256), bf(128);
  for (int i = 0; i < 256; ++i) {
    // Multiples of 1/8 up to 9/8 here and of 1/4 up to 3/2 below are exact as halves, and so are
    // their summed products as floats, which permits the exact comparison.
    a[i] = kernels::f2h(static_cast<float>((i * 37) % 19 - 9) / 8.0f);
    af[i] = kernels::h2f(a[i]);
  }
  for (int i = 0; i < 128; ++i) {
    b[i] = kernels::f2h(static_cast<float>((i * 11) % 13 - 6) / 4.0f);
    bf[i] = kernels::h2f(b[i]);
  }
  std::vector<float> d(128, 0.0f);
  ASSERT_TRUE(launch(kernels::t_mma_f16, Dim3{1}, Dim3{32}, 0, static_cast<const kernels::u16*>(a.data()),
                     static_cast<const kernels::u16*>(b.data()), d.data()));
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 8; ++c) {
      double want = 1.0;
      for (int k = 0; k < 16; ++k) want += static_cast<double>(af[r * 16 + k]) * bf[k * 8 + c];
      EXPECT_EQ(d[r * 8 + c], static_cast<float>(want)) << r << " " << c;  // exact in these small values
    }
  std::vector<signed char> a8(512), b8(256);
  // Both inputs take either sign, which exercises the signed reading of the packed bytes.
  for (int i = 0; i < 512; ++i) a8[i] = static_cast<signed char>((i * 29) % 255 - 127);
  for (int i = 0; i < 256; ++i) b8[i] = static_cast<signed char>((i * 53) % 251 - 125);
  std::vector<int> d8(128);
  ASSERT_TRUE(launch(kernels::t_mma_s8, Dim3{1}, Dim3{32}, 0, static_cast<const signed char*>(a8.data()),
                     static_cast<const signed char*>(b8.data()), d8.data()));
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 8; ++c) {
      int want = 0;
      for (int k = 0; k < 32; ++k) want += a8[r * 32 + k] * b8[c * 32 + k];
      EXPECT_EQ(d8[r * 8 + c], want) << r << " " << c;
    }
}

TEST(HostRuntime, HalfConversionsMatchTheProcessor) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float want = _cvtsh_ss(static_cast<unsigned short>(h));
    const float got = kernels::h2f(static_cast<kernels::u16>(h));
    // Only a NaN differs from itself; its payload bits are not compared.
    if (want != want) {
      ASSERT_NE(got, got) << h;
      continue;
    }
    // Comparing bits tells -0 from +0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << h;
  }
  // Edges of the half format: 65519 rounds down to 65504 but 65520 overflows to infinity; 1 +
  // 2^-11 is a tie that goes to the even 1.0, while 1 + 3 * 2^-12 rounds up.
  const float cases[] = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.0f, 65520.0f, 1e-8f, 2.98e-8f, 5.96e-8f, 6.1e-5f,
                         6.09e-5f, 0.1f, -3.14159f, 1e30f, -1e-30f, 1.00048828125f, 1.000732421875f};
  for (float f : cases)
    EXPECT_EQ(kernels::f2h(f), _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)) << f;
  // Samples the finite floats from zero upwards; the odd step keeps the low mantissa bits changing
  // from one sample to the next.
  for (std::uint32_t u = 0; u < 0x7f800000u; u += 4093) {
    const float f = std::bit_cast<float>(u);
    ASSERT_EQ(kernels::f2h(f), _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)) << f;
  }
}

}  // namespace
}  // namespace torvex::cuda::host
