// Quantised activation rows: the input of every quantised dot-product kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace torvex {

// 256 activations as signed bytes with one scale: activation k ~ d * qs[k].
// The scale comes last (unlike the Q8_K weight block, which puts it first);
// the two are never interchangeable.
struct alignas(4) BlockQ8K {
  std::int8_t qs[256];
  std::int16_t bsums[16];  // bsums[j] = exact sum of qs[16j .. 16j+15]
  float d;
};
static_assert(sizeof(BlockQ8K) == 292 && alignof(BlockQ8K) == 4);

// Quantises a row of n values into ceil(n / 256) blocks (block b from
// x[256b .. 256b+255], missing positions of the last block read as +0.0).
// NaN inputs never become the maximum and quantise to -128. n = 0 gives an
// empty vector without allocating. Needs AVX2; keeps no state.
std::vector<BlockQ8K> quantize_q8k(std::span<const float> x);

// The same blocks written into `out`, which must hold exactly ceil(n / 256)
// blocks (a size mismatch stops the process); allocates nothing.
void quantize_q8k_into(std::span<const float> x, std::span<BlockQ8K> out);

}  // namespace torvex
