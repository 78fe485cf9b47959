// Helpers shared by the model's source files.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <immintrin.h>

#include "base/error.hpp"
#include "base/expf.hpp"
#include "config/hadamard.hpp"
#include "config/model_config.hpp"
#include "model/layers.hpp"

// A broken internal invariant stops the process.
#define MODEL_INVARIANT(cond)                                                        \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "internal error: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace torvex::model_detail {

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// silu of eight lanes, each with silu's bits: the library's exponential in
// lanes (expf8) where -v lies in its range, silu itself in the others.
inline __m256 silu8(__m256 v) {
  const __m256 neg = _mm256_xor_ps(v, _mm256_set1_ps(-0.0f));
  __m256 out = _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), expf8(neg)));
  const int inside = expf8_inside(neg);
  if (inside == 0xFF) return out;
  alignas(32) float x[8], o[8];
  _mm256_store_ps(x, v);
  _mm256_store_ps(o, out);
  for (int l = 0; l < 8; ++l)
    if (!(inside >> l & 1)) o[l] = silu(x[l]);
  return _mm256_load_ps(o);
}

// out[j] = silu(g[j]) * u[j] for j < n (out may be g), eight at a time,
// the same bits.
inline void silu_times(const float* g, const float* u, float* out, std::size_t n) {
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8)
    _mm256_storeu_ps(out + j, _mm256_mul_ps(silu8(_mm256_loadu_ps(g + j)), _mm256_loadu_ps(u + j)));
  for (; j < n; ++j) out[j] = silu(g[j]) * u[j];
}

inline void ensure(std::vector<float>& v, std::size_t n) {
  if (v.size() != n) v.resize(n);
}

// dst = the rotated copy of src (signs of its width, then the blockwise
// transform).
inline Result<void> rotate_copy(const Hadamard& h, std::span<const float> src, std::vector<float>& dst) {
  dst.assign(src.begin(), src.end());
  return hadamard_rotate_in_place(h, dst, 1, 1);
}

// The cache positions a position p of a layer attends without an indexer:
// its sliding window, or every position up to p; as a range, or listed.
KeyRange visible_range(const ModelConfig& c, std::uint64_t layer, std::uint64_t p);
void visible_positions(const ModelConfig& c, std::uint64_t layer, std::uint64_t p, std::vector<std::uint32_t>& out);

}  // namespace torvex::model_detail
