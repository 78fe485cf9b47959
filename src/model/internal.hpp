// Helpers shared by the model's source files.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/error.hpp"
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
