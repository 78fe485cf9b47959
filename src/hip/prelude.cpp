#include "hip/prelude.hpp"

namespace torvex::hip {

namespace {

constexpr std::string_view kHead = R"(#ifndef TORVEX_HIP_COMPAT_H
#define TORVEX_HIP_COMPAT_H
// hipRTC declares the runtime's device facilities itself; the headers add to
// them where ROCm's include folder is installed.
#if __has_include(<hip/hip_runtime.h>)
#include <hip/hip_runtime.h>
#endif
#if __has_include(<hip/hip_version.h>)
#include <hip/hip_version.h>
#endif
#ifndef __CUDA_ARCH__
#define __CUDA_ARCH__ 700
#endif
#define TORVEX_HIP 1
// The kernel text's lowest CUDA level: per-lane shared-memory loads, plain
// copies and the FMA tier's products.
#define MMA_FMA 1
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
#ifndef __align__
#define __align__(n) __attribute__((aligned(n)))
#endif
#if defined(__AMDGCN_WAVEFRONT_SIZE) && __AMDGCN_WAVEFRONT_SIZE != 32
#error "the HIP backend needs wave32 (RDNA); wave64 targets are not supported"
#endif
#define TORVEX_HIP_FN __device__ __forceinline__ static
)";

constexpr std::string_view kMacros = R"(
#define __dp4a(a, b, c) torvex_hip::dp4a((int)(a), (int)(b), (int)(c))
#define __byte_perm(x, y, s) torvex_hip::byte_perm((unsigned)(x), (unsigned)(y), (unsigned)(s))
#define __vsub4(a, b) torvex_hip::vsub4((unsigned)(a), (unsigned)(b))
#define __vadd4(a, b) torvex_hip::vadd4((unsigned)(a), (unsigned)(b))
#define __shfl_xor_sync(mask, v, ...) torvex_hip::shfl_xor(v, __VA_ARGS__)
#define __shfl_down_sync(mask, v, ...) torvex_hip::shfl_down(v, __VA_ARGS__)
#define __shfl_up_sync(mask, v, ...) torvex_hip::shfl_up(v, __VA_ARGS__)
#define __shfl_sync(mask, v, ...) torvex_hip::shfl(v, __VA_ARGS__)
#define __ballot_sync(mask, p) torvex_hip::ballot(p)
#define __any_sync(mask, p) torvex_hip::any(p)
#define __ldcg(p) torvex_hip::ldcg(p)
#define __syncwarp(...) torvex_hip::syncwarp()
#define __trap() __builtin_trap()
#define __nanosleep(cycles) __builtin_amdgcn_s_sleep(1)
#endif

)";

}  // namespace

std::string hip_prelude() {
  std::string out(kHead);
  out += hip_prelude_helpers();
  out += hip_prelude_device();
  out += hip_prelude_wmma();
  out += kMacros;
  return out;
}

}  // namespace torvex::hip
