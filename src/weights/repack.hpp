// Repacking of ternary PTQ1_0 tensors into the 2-bit PTQ1_0R layout of the
// CPU dot-product kernels. Element values are unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "weights/weights.hpp"

namespace torvex {

inline constexpr std::uint64_t kPtq1BlockBytes = 28;
inline constexpr std::uint64_t kPtq1rBlockBytes = 34;
// Blocks converted per pool task.
inline constexpr std::uint64_t kPtq1RepackTaskBlocks = 512;

// Converts block i of `in` (28 bytes each) into block i of `out` (34 bytes
// each): the trit t of element e becomes the 2-bit code t in byte e % 32 at
// bit 2 * (e / 32); bytes 32 and 33 copy the scale (input bytes 26 and 27).
// Runs on the worker pool in tasks of 512 blocks. The block counts of the two
// buffers must agree.
void repack_ptq1_blocks(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Replaces every PTQ1_0 tensor (except "token_embd.weight" and LoRA-merged
// ones; also split views of fused tensors) by a repacked copy kept in
// `owned`. Returns the bytes of repacked data, 0 when nothing was converted.
std::uint64_t repack_ptq1_tensors(ModelWeights& weights);

// The loader's step for a model that runs on the CPU: repacks unless
// TORVEX_SCALAR is set (to anything) or TORVEX_PTQ1_REPACK is exactly "0",
// and notes "ptq1_0: repacked {} MB for the CPU kernels in {:.1} s" when
// anything was converted. Returns the repacked bytes.
std::uint64_t repack_ptq1_for_cpu(ModelWeights& weights);

}  // namespace torvex
