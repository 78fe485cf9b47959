// The two float dot products of the dequantising tensor products. They differ
// only in summation order, and each caller keeps its own order.
#pragma once

#include <cstddef>
#include <span>

namespace torvex {

// Dot product over the common length: two 8-lane partial sums over each group
// of 16 elements (elements 0..7 and 8..15 of the group, a product then a sum
// per lane), the leftover elements summed in index order from -0.0; the result
// is leftover + (lanes 0..7 of the first sum in lane order + lanes 0..7 of the
// second in lane order).
float dot_f32(std::span<const float> a, std::span<const float> b);

// out[h] = dot_f32(x, the x.size() values at a + h * stride) for each h of
// out, the same bits, x's values loaded once for several of them at a time.
void dot_f32_many(std::span<const float> x, const float* a, std::size_t stride, std::span<float> out);

// Sum of a[i] * b[i] over the common length in index order, starting from -0.0.
float dot_f32_sequential(std::span<const float> a, std::span<const float> b);

}  // namespace torvex
