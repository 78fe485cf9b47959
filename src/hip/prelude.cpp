/*
 * Joins fixed and generated pieces into the text placed before the kernel source. The head opens
 * an include guard that only the tail closes, so every section in between falls under it.
 */
#include "hip/prelude.hpp"

namespace torvex::hip {

namespace {

// Everything inside the raw string goes to the device compiler, its comments included.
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

// The include guard's end, after the macros.
constexpr std::string_view kTail = "#endif\n\n";

}  // namespace

std::string hip_prelude() {
  // The macros come last because a macro only affects the text after it: the helper and facility
  // sections before it are not rewritten by the intrinsic names it defines.
  std::string out(kHead);
  out += hip_prelude_helpers();
  out += hip_prelude_device();
  out += hip_prelude_wmma();
  out += hip_prelude_macros();
  out += kTail;
  return out;
}

}  // namespace torvex::hip
