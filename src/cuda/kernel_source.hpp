// The CUDA kernel source: a fill-in template completed with the quantisation
// tables and thirteen build values, compiled by NVRTC for one device and
// kept in the per-user cache folder under a hash of everything that went
// into the build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "base/kernel_cache.hpp"
#include "cuda/tier.hpp"
#include "gpu_kernels/text.hpp"

namespace torvex::cuda {

// The values filled into the template's define slots.
struct KernelDefines {
  int llama_q8 = 0;
  int kv_mode = 0, k_mode = 0, v_mode = 0;
  int tq_kbits = 4, tq_vbits = 4;
  int gemm_tc = 0;
  int gemm_bm = 128;
  std::uint64_t gemm_bk = 64;
  std::uint64_t gemm_min_blocks = 1;
  std::uint64_t gemv_loadw = 0;
  int fa_bq = 64, fa_bk = 32;
};

// TORVEX_GEMM_BK (a positive multiple of 8, else 64), TORVEX_GEMM_MIN_BLOCKS
// (1 to 8, else 1), TORVEX_GEMV_LOADW (0 or 1, else 0), TORVEX_LLAMA_NUMERICS,
// the cache modes and the tier.
KernelDefines kernel_defines(KvMode k, KvMode v, CudaTier tier);

// The complete source text: the nine tables, the defines, the kernel text;
// with "#define MMA_FMA 1" in front for the FMA tier.
std::string kernel_source(const KernelDefines& defines, CudaTier tier);

// The kernel text alone and the float literal of its tables, from the
// shared kernel text.
using gpu_kernels::float_literal;
using gpu_kernels::kernel_text;

// "{nvrtc version or unverified} {TORVEX_NVRTC_OPTS}" without trailing space.
std::string kernel_cache_key(const std::string& version);

// The cache file of a build: "{hash:016x}.cubin" in `folder`.
std::filesystem::path kernel_cache_path(const std::filesystem::path& folder, const std::string& source,
                                        const std::string& sm_arch, const std::string& key);

// What made a cache entry: "cubin", "NVRTC {key}", the architecture. An
// entry of another tag, or not sound (base/kernel_cache.hpp), is a miss: the
// source is compiled again and the entry replaced.
KernelCacheTag kernel_cache_tag(const std::string& sm_arch, const std::string& key);

// Deletes the ".cubin" and ".ptx" entries of `folder` untouched for more
// than seven days; every failure is ignored.
void clean_kernel_cache(const std::filesystem::path& folder);

// The compiled module for this device: from the cache, or compiled with
// NVRTC and stored. `folder` is the cache folder (user_cache_dir()).
Result<std::vector<std::uint8_t>> build_kernels(const std::string& source, int major, int minor,
                                                const std::string& sm_arch, const std::filesystem::path& folder);

}  // namespace torvex::cuda
