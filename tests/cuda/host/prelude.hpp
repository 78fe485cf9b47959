// What the CUDA compiler provides to the kernel text, for the host compiler:
// the thread coordinates, barriers, warp intrinsics, shared memory, atomics,
// the math intrinsics the kernels use and host bodies for the wrappers of
// the text's inline assembly. The text is included after this inside
// namespace torvex::cuda::host::kernels.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "quant/blocks.hpp"
#include "runtime.hpp"

#define TORVEX_HOST 1
#ifndef __CUDA_ARCH__
#define __CUDA_ARCH__ 800
#endif
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__
#define __restrict__ __restrict
#define __launch_bounds__(...)
#define __align__(n) alignas(n)
// One copy per block: grids run one at a time in the process (run_grid), a
// block's threads share its OS thread, and blocks run one after another.
// Static storage, not thread-local: the text's shared arrays over all its
// builds would otherwise be carved out of every thread's stack.
#define __shared__ static
#define KERNEL static
#define FORCE_INLINE static inline
#define DYNAMIC_SHARED(type, name) type* name = static_cast<type*>(::torvex::cuda::host::dynamic_shared())

#define threadIdx (::torvex::cuda::host::thread_idx())
#define blockIdx (::torvex::cuda::host::block_idx())
#define blockDim (::torvex::cuda::host::block_dim())
#define gridDim (::torvex::cuda::host::grid_dim())
#define warpSize 32

// The build values the kernel source puts in front (the text has defaults
// for the others).
#ifndef KV_MODE
#define KV_MODE 0
#endif
#ifndef K_MODE
#define K_MODE 0
#endif
#ifndef V_MODE
#define V_MODE 0
#endif
#ifndef GEMM_TC
#define GEMM_TC 0
#endif
#define GEMV_LOADW 0

namespace torvex::cuda::host::kernels {

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

// The quantisation tables, as the kernel source declares them.
inline const unsigned long long (&iq2xs_grid)[512] =
    reinterpret_cast<const unsigned long long (&)[512]>(::torvex::iq2xs_grid);
inline const unsigned long long (&iq2xxs_grid)[256] =
    reinterpret_cast<const unsigned long long (&)[256]>(::torvex::iq2xxs_grid);
inline const unsigned long long (&iq2s_grid)[1024] =
    reinterpret_cast<const unsigned long long (&)[1024]>(::torvex::iq2s_grid);
inline const unsigned long long (&iq1s_grid)[2048] =
    reinterpret_cast<const unsigned long long (&)[2048]>(::torvex::iq1s_grid);
inline const unsigned int (&iq3xxs_grid)[256] = ::torvex::iq3xxs_grid;
inline const unsigned int (&iq3s_grid)[512] = ::torvex::iq3s_grid;
inline const unsigned char (&ksigns_iq2xs)[128] = ::torvex::ksigns_iq2xs;
inline const signed char (&kvalues_iq4nl)[16] = ::torvex::kvalues_iq4nl;
inline const float tq_lut[4096] = {};

using dim3 = ::torvex::cuda::host::Dim3;
using uint3 = ::torvex::cuda::host::Dim3;

struct alignas(8) float2 { float x, y; };
struct alignas(16) float4 { float x, y, z, w; };
struct alignas(8) int2 { int x, y; };
struct alignas(16) int4 { int x, y, z, w; };
struct alignas(8) uint2 { unsigned x, y; };
struct alignas(16) uint4 { unsigned x, y, z, w; };
inline float2 make_float2(float x, float y) { return {x, y}; }
inline float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
inline int2 make_int2(int x, int y) { return {x, y}; }
inline int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }
inline uint2 make_uint2(unsigned x, unsigned y) { return {x, y}; }
inline uint4 make_uint4(unsigned x, unsigned y, unsigned z, unsigned w) { return {x, y, z, w}; }

// ---- Barriers and warp operations.
inline void __syncthreads() { ::torvex::cuda::host::sync_threads(); }
inline int __syncthreads_count(int p) { return ::torvex::cuda::host::sync_threads_count(p); }
inline int __syncthreads_or(int p) { return ::torvex::cuda::host::sync_threads_count(p) != 0; }
inline int __syncthreads_and(int p) {
  const Dim3 d = ::torvex::cuda::host::block_dim();
  return ::torvex::cuda::host::sync_threads_count(p) == static_cast<int>(d.x * d.y * d.z);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::torvex::cuda::host::sync_warp(mask); }
inline void __threadfence() {}
inline void __threadfence_block() {}
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// A waiting kernel gives its thread away once a millisecond of polling, so
// that the host thread it waits for runs, while a poll's count limit (2^28
// polls of the host-attention wait) still ends in a few seconds on the host.
// A yield on a busy machine hands the processor over for a whole time slice,
// so they are counted in time rather than in polls: a yield every few polls
// made that limit take minutes there.
inline void __nanosleep(unsigned) {
  static thread_local unsigned sleeps = 0;
  static thread_local std::chrono::steady_clock::time_point last{};
  if (++sleeps % 64 != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::milliseconds(1)) return;
  std::this_thread::yield();
  last = std::chrono::steady_clock::now();
}
[[noreturn]] inline void __trap() { ::torvex::cuda::host::trap("__trap"); }

inline unsigned host_lane() {
  const Dim3 t = threadIdx, d = blockDim;
  return (t.x + t.y * d.x + t.z * d.x * d.y) % 32;
}

template <class T>
T host_shuffle(unsigned mask, T v, int src) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "a warp shuffle moves at most 64 bits");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  bits = ::torvex::cuda::host::warp_shuffle(mask, bits, src);
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}
// The source lane of a shuffle within segments of `width` lanes.
template <class T>
T __shfl_sync(unsigned mask, T v, int src, int width = 32) {
  const int lane = static_cast<int>(host_lane());
  return host_shuffle(mask, v, (lane & ~(width - 1)) + (src & (width - 1)));
}
template <class T>
T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = 32) {
  const int lane = static_cast<int>(host_lane());
  const int src = lane ^ lane_mask;
  return host_shuffle(mask, v, (src & ~(width - 1)) == (lane & ~(width - 1)) ? src : lane);
}
template <class T>
T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = 32) {
  const int lane = static_cast<int>(host_lane());
  const int src = lane + static_cast<int>(delta);
  return host_shuffle(mask, v, (src & ~(width - 1)) == (lane & ~(width - 1)) ? src : lane);
}
template <class T>
T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = 32) {
  const int lane = static_cast<int>(host_lane());
  const int src = lane - static_cast<int>(delta);
  return host_shuffle(mask, v, src >= (lane & ~(width - 1)) ? src : lane);
}
inline unsigned __ballot_sync(unsigned mask, int p) { return ::torvex::cuda::host::warp_ballot(mask, p != 0); }
inline int __any_sync(unsigned mask, int p) { return ::torvex::cuda::host::warp_ballot(mask, p != 0) != 0; }
inline int __all_sync(unsigned mask, int p) {
  std::uint32_t active = 0;
  const std::uint32_t b = ::torvex::cuda::host::warp_ballot(mask, p != 0, &active);
  return b == active;
}
inline unsigned __activemask() { return 0xffffffffu; }

// ---- Atomics (threads are fibers on one OS thread: plain updates).
template <class T>
T atomicAdd(T* p, T v) {
  T old = *p;
  *p = old + v;
  return old;
}
template <class T>
T atomicSub(T* p, T v) {
  T old = *p;
  *p = old - v;
  return old;
}
template <class T>
T atomicMax(T* p, T v) {
  T old = *p;
  *p = old < v ? v : old;
  return old;
}
template <class T>
T atomicMin(T* p, T v) {
  T old = *p;
  *p = v < old ? v : old;
  return old;
}
template <class T>
T atomicExch(T* p, T v) {
  T old = *p;
  *p = v;
  return old;
}
template <class T>
T atomicCAS(T* p, T expected, T v) {
  T old = *p;
  if (old == expected) *p = v;
  return old;
}
template <class T>
T atomicOr(T* p, T v) {
  T old = *p;
  *p = old | v;
  return old;
}
template <class T>
T atomicAnd(T* p, T v) {
  T old = *p;
  *p = old & v;
  return old;
}
inline unsigned atomicInc(unsigned* p, unsigned limit) {
  const unsigned old = *p;
  *p = old >= limit ? 0 : old + 1;
  return old;
}

// ---- Integer and bit intrinsics.
template <class A, class B>
auto min(A a, B b) -> std::common_type_t<A, B> {
  using C = std::common_type_t<A, B>;
  return static_cast<C>(b) < static_cast<C>(a) ? static_cast<C>(b) : static_cast<C>(a);
}
template <class A, class B>
auto max(A a, B b) -> std::common_type_t<A, B> {
  using C = std::common_type_t<A, B>;
  return static_cast<C>(a) < static_cast<C>(b) ? static_cast<C>(b) : static_cast<C>(a);
}
inline int __popc(unsigned v) { return std::popcount(v); }
inline int __popcll(unsigned long long v) { return std::popcount(v); }
inline int __clz(int v) { return std::countl_zero(static_cast<unsigned>(v)); }
inline int __clzll(long long v) { return std::countl_zero(static_cast<unsigned long long>(v)); }
inline int __ffs(int v) { return v == 0 ? 0 : std::countr_zero(static_cast<unsigned>(v)) + 1; }
inline unsigned __brev(unsigned v) {
  unsigned r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  const unsigned long long v = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned r = 0;
  for (int i = 0; i < 4; ++i) r |= static_cast<unsigned>((v >> (((s >> (4 * i)) & 7) * 8)) & 0xff) << (8 * i);
  return r;
}
inline int __dp4a(int a, int b, int c) {
  for (int i = 0; i < 4; ++i)
    c += static_cast<signed char>(a >> (8 * i)) * static_cast<signed char>(b >> (8 * i));
  return c;
}
inline unsigned __dp4a(unsigned a, unsigned b, unsigned c) {
  for (int i = 0; i < 4; ++i) c += ((a >> (8 * i)) & 0xff) * ((b >> (8 * i)) & 0xff);
  return c;
}
inline int __mul24(int a, int b) { return a * b; }
inline unsigned __umulhi(unsigned a, unsigned b) {
  return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}

// ---- Float bits and math.
inline float __int_as_float(int v) { return std::bit_cast<float>(v); }
inline int __float_as_int(float v) { return std::bit_cast<int>(v); }
inline float __uint_as_float(unsigned v) { return std::bit_cast<float>(v); }
inline unsigned __float_as_uint(float v) { return std::bit_cast<unsigned>(v); }
inline double __longlong_as_double(long long v) { return std::bit_cast<double>(v); }
inline long long __double_as_longlong(double v) { return std::bit_cast<long long>(v); }

using std::cos;
using std::fabs;
using std::pow;
using std::sin;
using std::isinf;
using std::isnan;
using std::isfinite;
inline float expf(float v) { return std::exp(v); }
inline float exp2f(float v) { return std::exp2(v); }
inline float logf(float v) { return std::log(v); }
inline float log1pf(float v) { return std::log1p(v); }
inline float log2f(float v) { return std::log2(v); }
inline float sqrtf(float v) { return std::sqrt(v); }
inline float rsqrtf(float v) { return 1.0f / std::sqrt(v); }
inline float fabsf(float v) { return std::fabs(v); }
inline float fmaxf(float a, float b) { return std::fmax(a, b); }
inline float fminf(float a, float b) { return std::fmin(a, b); }
inline float tanhf(float v) { return std::tanh(v); }
inline float sinf(float v) { return std::sin(v); }
inline float cosf(float v) { return std::cos(v); }
inline void sincosf(float v, float* s, float* c) {
  *s = std::sin(v);
  *c = std::cos(v);
}
inline float powf(float a, float b) { return std::pow(a, b); }
inline float floorf(float v) { return std::floor(v); }
inline float ceilf(float v) { return std::ceil(v); }
inline float roundf(float v) { return std::round(v); }
inline float rintf(float v) { return std::nearbyint(v); }
inline float truncf(float v) { return std::trunc(v); }
inline float erff(float v) { return std::erf(v); }
inline float copysignf(float a, float b) { return std::copysign(a, b); }
inline float fmaf(float a, float b, float c) { return std::fma(a, b, c); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __expf(float v) { return std::exp(v); }
inline float __logf(float v) { return std::log(v); }
inline float __powf(float a, float b) { return std::pow(a, b); }
inline float __sinf(float v) { return std::sin(v); }
inline float __cosf(float v) { return std::cos(v); }
inline float __tanhf(float v) { return std::tanh(v); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __frcp_rn(float v) { return 1.0f / v; }
inline float __fsqrt_rn(float v) { return std::sqrt(v); }
inline float __saturatef(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : (v == v ? v : 0.0f)); }
inline int __float2int_rn(float v) { return static_cast<int>(std::nearbyint(v)); }
inline int __float2int_rz(float v) { return static_cast<int>(v); }
inline float __int2float_rn(int v) { return static_cast<float>(v); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }

// ---- Host bodies of the text's assembly wrappers.
inline float h2f(u16 h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f, man = h & 0x3ffu;
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (man << 13));
  if (exp == 0) {
    if (man == 0) return std::bit_cast<float>(sign);
    int e = -1;
    do {
      ++e;
      man <<= 1;
    } while (!(man & 0x400u));
    return std::bit_cast<float>(sign | static_cast<std::uint32_t>(112 - e) << 23 | (man & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(sign | (exp + 112) << 23 | man << 13);
}
inline u16 f2h(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (u >> 16) & 0x8000u;
  const std::uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return 0x7fff;  // the canonical NaN
  if (a >= 0x477ff000u) return static_cast<u16>(sign | 0x7c00u);  // rounds to infinity
  if (a < 0x38800000u) {  // below the smallest normal half: a subnormal or zero
    const float m = std::bit_cast<float>(a) * 16777216.0f;  // in units of 2^-24
    return static_cast<u16>(sign | static_cast<std::uint32_t>(std::nearbyint(m)));
  }
  const std::uint32_t r = a + 0xfffu + ((a >> 13) & 1u);
  return static_cast<u16>(sign | ((r - 0x38000000u) >> 13));
}
inline void prefetch_l2(const void*) {}
[[noreturn]] inline void kernel_trap() { ::torvex::cuda::host::trap("trap"); }

inline u32 shared_address(const void* p) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p)); }

// The warp's fragments: each lane posts its registers, every lane reads the
// values its outputs need from the lanes that hold them.
inline std::uint16_t host_half_of(u32 reg, int k) { return static_cast<std::uint16_t>(k % 2 ? reg >> 16 : reg); }

// D = A B + C over f16 fragments, K = 4 a_regs (8 or 16).
inline void host_mma_f16(float d[4], const u32* a, int a_regs, const u32* b, int b_regs, const float c[4]) {
  struct Post {
    u32 a[4], b[2];
  } mine{};
  for (int i = 0; i < a_regs; ++i) mine.a[i] = a[i];
  for (int i = 0; i < b_regs; ++i) mine.b[i] = b[i];
  const auto* slots = ::torvex::cuda::host::warp_exchange(&mine, sizeof mine);
  auto post = [&](int lane) {
    Post p;
    std::memcpy(&p, slots + lane * ::torvex::cuda::host::kExchangeBytes, sizeof p);
    return p;
  };
  const int lane = static_cast<int>(host_lane()), g = lane / 4, q = lane % 4;
  const int kdim = a_regs * 4;  // 8 or 16
  for (int e = 0; e < 4; ++e) {
    const int row = g + (e >= 2 ? 8 : 0), col = 2 * q + (e % 2);
    float acc = c[e];
    for (int k = 0; k < kdim; ++k) {
      const Post pa = post((row % 8) * 4 + (k % 8) / 2), pb = post(col * 4 + (k % 8) / 2);
      const float av = h2f(host_half_of(pa.a[(row >= 8 ? 1 : 0) + (k >= 8 ? 2 : 0)], k));
      const float bv = h2f(host_half_of(pb.b[k >= 8 ? 1 : 0], k));
      acc += av * bv;
    }
    d[e] = acc;
  }
  ::torvex::cuda::host::exchange_done();
}
inline void mma_f16_16x8x8(float d[4], const u32 a[2], u32 b, const float c[4]) { host_mma_f16(d, a, 2, &b, 1, c); }
inline void mma_f16_16x8x16(float d[4], const u32 a[4], const u32 b[2], const float c[4]) {
  host_mma_f16(d, a, 4, b, 2, c);
}
inline void mma_s8_16x8x32(int d[4], const u32 a[4], const u32 b[2], const int c[4]) {
  struct Post {
    u32 a[4], b[2];
  } mine{{a[0], a[1], a[2], a[3]}, {b[0], b[1]}};
  const auto* slots = ::torvex::cuda::host::warp_exchange(&mine, sizeof mine);
  auto post = [&](int lane) {
    Post p;
    std::memcpy(&p, slots + lane * ::torvex::cuda::host::kExchangeBytes, sizeof p);
    return p;
  };
  auto byte = [](u32 reg, int k) { return static_cast<int>(static_cast<signed char>(reg >> (8 * (k % 4)))); };
  const int lane = static_cast<int>(host_lane()), g = lane / 4, q = lane % 4;
  for (int e = 0; e < 4; ++e) {
    const int row = g + (e >= 2 ? 8 : 0), col = 2 * q + (e % 2);
    int acc = c[e];
    for (int k = 0; k < 32; ++k) {
      const Post pa = post((row % 8) * 4 + (k % 16) / 4), pb = post(col * 4 + (k % 16) / 4);
      acc += byte(pa.a[(row >= 8 ? 1 : 0) + (k >= 16 ? 2 : 0)], k) * byte(pb.b[k >= 16 ? 1 : 0], k);
    }
    d[e] = acc;
  }
  ::torvex::cuda::host::exchange_done();
}

// m8n8k4 over f16: four products, one per quad pair p (lanes 4p .. 4p + 3
// hold rows / columns 0-3, lanes 4p + 16 .. 4p + 19 rows / columns 4-7).
inline void mma_f16_8x8x4(float d[8], const u32 a[2], const u32 b[2], const float c[8]) {
  struct Post {
    u32 a[2], b[2];
  } mine{{a[0], a[1]}, {b[0], b[1]}};
  const auto* slots = ::torvex::cuda::host::warp_exchange(&mine, sizeof mine);
  const int lane = static_cast<int>(host_lane()), pair = (lane >> 2) & 3;
  auto post = [&](int r) {
    Post p;
    std::memcpy(&p, slots + (4 * pair + (r & 3) + 16 * (r >> 2)) * ::torvex::cuda::host::kExchangeBytes, sizeof p);
    return p;
  };
  float out[8];
  for (int i = 0; i < 8; ++i) {
    const int row = (lane & 1) + (i & 2) + 4 * (lane >> 4), col = (i & 4) + (lane & 2) + (i & 1);
    const Post pa = post(row), pb = post(col);
    float acc = c[i];
    for (int k = 0; k < 4; ++k) acc += h2f(host_half_of(pa.a[k / 2], k)) * h2f(host_half_of(pb.b[k / 2], k));
    out[i] = acc;
  }
  for (int i = 0; i < 8; ++i) d[i] = out[i];
  ::torvex::cuda::host::exchange_done();
}
// Packed f16 fused multiply-adds: each half's a b + c rounded once to f16
// (formed in double: the product of two halves is exact there).
inline u32 fma_f16x2(u32 a, u32 b, u32 c) {
  u32 r = 0;
  for (int k = 0; k < 2; ++k) {
    const double v = std::fma(static_cast<double>(h2f(host_half_of(a, k))), static_cast<double>(h2f(host_half_of(b, k))),
                              static_cast<double>(h2f(host_half_of(c, k))));
    r |= static_cast<u32>(f2h(static_cast<float>(v))) << (16 * k);
  }
  return r;
}

// ldmatrix: lanes post their row addresses; matrix i's rows come from lanes
// 8i to 8i + 7.
inline void host_ldmatrix(u32* r, int count, bool trans, const void* row) {
  const void* mine = row;
  const auto* slots = ::torvex::cuda::host::warp_exchange(&mine, sizeof mine);
  auto row_of = [&](int m, int rr) {
    const void* p;
    std::memcpy(&p, slots + (8 * m + rr) * ::torvex::cuda::host::kExchangeBytes, sizeof p);
    return static_cast<const std::uint16_t*>(p);
  };
  const int lane = static_cast<int>(host_lane());
  for (int m = 0; m < count; ++m) {
    std::uint16_t v[2];
    for (int j = 0; j < 2; ++j)
      v[j] = trans ? row_of(m, 2 * (lane % 4) + j)[lane / 4] : row_of(m, lane / 4)[2 * (lane % 4) + j];
    r[m] = static_cast<u32>(v[0]) | static_cast<u32>(v[1]) << 16;
  }
  ::torvex::cuda::host::exchange_done();
}
inline void ldmatrix_x4(u32 r[4], const void* row) { host_ldmatrix(r, 4, false, row); }
inline void ldmatrix_x2(u32 r[2], const void* row) { host_ldmatrix(r, 2, false, row); }
inline void ldmatrix_x4_trans(u32 r[4], const void* row) { host_ldmatrix(r, 4, true, row); }
inline void ldmatrix_x2_trans(u32 r[2], const void* row) { host_ldmatrix(r, 2, true, row); }

// cp.async as a plain copy; the group operations have nothing to wait for.
inline void cp_async_16(void* dst, const void* src) { std::memcpy(dst, src, 16); }
inline void cp_async_commit() {}
inline void cp_async_wait_all() {}

// ---- The matrix-core products of AMD targets, for a build of the text as
// the HIP unit of such a target (GEMM_WMMA and TORVEX_WMMA_HALVES set): the
// two builtins the HIP prelude's WMMA tiles call, with the hardware's
// operand and result placement. D = A B^T + C over 16 x 16 halves; lane l
// gives row l mod 16 of A and of B. K = 16 (RDNA3): each lane gives all 16
// k of its row and lanes 16-31 must repeat lanes 0-15; result i of lane l
// is D[2i + l / 16][l mod 16]. K = 8 (RDNA4): lane l gives k 8 (l / 16) ..
// + 7; result i is D[8 (l / 16) + i][l mod 16]. Sums in k order from C.
template <int K, class H, class F>
F host_wmma(H a, H b, F c) {
  struct Post {
    _Float16 a[K], b[K];
  } mine;
  for (int k = 0; k < K; ++k) {
    mine.a[k] = a[k];
    mine.b[k] = b[k];
  }
  const auto* slots = ::torvex::cuda::host::warp_exchange(&mine, sizeof mine);
  auto post = [&](int lane) {
    Post p;
    std::memcpy(&p, slots + lane * ::torvex::cuda::host::kExchangeBytes, sizeof p);
    return p;
  };
  const int lane = static_cast<int>(host_lane());
  bool unequal_halves = false;
  if (K == 16 && lane >= 16) {
    const Post low = post(lane - 16);
    unequal_halves = std::memcmp(&low, &mine, sizeof mine) != 0;
  }
  auto value = [&](bool of_a, int row, int k) {
    const Post p = post(K == 16 ? row : row + 16 * (k / 8));
    return static_cast<float>(of_a ? p.a[k % K] : p.b[k % K]);
  };
  F d;
  for (int i = 0; i < 8; ++i) {
    const int row = K == 16 ? 2 * i + lane / 16 : 8 * (lane / 16) + i, col = lane % 16;
    float acc = c[i];
    for (int k = 0; k < 16; ++k) acc += value(true, row, k) * value(false, col, k);
    d[i] = acc;
  }
  ::torvex::cuda::host::exchange_done();
  if (unequal_halves) ::torvex::cuda::host::trap("wmma: lanes 16-31 do not repeat the operands of lanes 0-15");
  return d;
}

}  // namespace torvex::cuda::host::kernels

#if defined(GEMM_WMMA) && GEMM_WMMA
#define __builtin_amdgcn_wmma_f32_16x16x16_f16_w32 ::torvex::cuda::host::kernels::host_wmma<16>
#define __builtin_amdgcn_wmma_f32_16x16x16_f16_w32_gfx12 ::torvex::cuda::host::kernels::host_wmma<8>
#include "hip/prelude_wmma.inc"
#endif
