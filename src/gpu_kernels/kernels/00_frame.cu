// pelmorotorvex CUDA kernels. Filled in and compiled at run time.
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#ifndef LLAMA_Q8
#define LLAMA_Q8 0
#endif
#ifndef TQ_KBITS
#define TQ_KBITS 4
#endif
#ifndef TQ_VBITS
#define TQ_VBITS 4
#endif
#ifndef GEMM_BM
#define GEMM_BM 128
#endif
#ifndef GEMM_BK
#define GEMM_BK 64
#endif
// 1 on compute capability 7.0 devices of the m8n8k4 tier.
#ifndef GEMM_TC
#define GEMM_TC 0
#endif
// 1 on AMD targets with matrix cores (the HIP unit defines it).
#ifndef GEMM_WMMA
#define GEMM_WMMA 0
#endif
#ifndef GEMM_MIN_BLOCKS
#define GEMM_MIN_BLOCKS 1
#endif
#ifndef FA_BQ
#define FA_BQ 64
#endif
#ifndef FA_BK
#define FA_BK 32
#endif

static_assert(GEMM_BM % 32 == 0, "GEMM_BM must be a multiple of 32 (warp rows)");
static_assert(GEMM_BK % 8 == 0, "GEMM_BK must be a multiple of 8 (one super-block sub-tile)");
static_assert((64 * (GEMM_BK / 8)) % (2 * GEMM_BM) == 0, "whole W groups per thread");
static_assert(FA_BQ == 16 * 4, "FA_BQ must be 16 query rows per warp of the 128-thread block");

// Every entry point of the module starts with KERNEL. The host execution
// gives these internal linkage and finds them by this spelling.
#ifndef KERNEL
#define KERNEL extern "C" __global__
#endif
// The dynamic shared memory of a launch, as an array of `type`.
#ifndef DYNAMIC_SHARED
#define DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) type name[]
#endif
#ifndef FORCE_INLINE
#define FORCE_INLINE __device__ __forceinline__
#endif
