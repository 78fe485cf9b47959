// What the pass that wrote a row of logits found on its way: the row's
// largest value and every 32nd logit, so that a sampler's draw starts from
// them instead of going over the whole row once more first (the decode
// step's logits product makes them on the workers that wrote the rows).
#pragma once

#include <cstddef>
#include <span>

namespace torvex {

// Every how manyth logit a summary's samples hold.
inline constexpr std::size_t kRowSampleStride = 32;

struct RowSummary {
  float max = 0.0f;                // the largest logit, NaNs ignored; minus infinity when none is a number
  std::span<const float> samples;  // logits 0, 32, 64, ...: (size + 31) / 32 of them
};

}  // namespace torvex
