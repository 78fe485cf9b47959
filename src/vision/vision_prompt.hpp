// A prompt with its images expanded: every image a run of image-pad tokens
// whose input vectors are the image's embedding rows, and every token a
// four-component rotary position. Plain records (the engine reads them
// without linking the vision module).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace torvex {

// Image-pad token i of the span (from `first`) stands for embedding row i:
// grid column i mod grid_w, grid row i div grid_w.
struct ImageSpan {
  std::uint64_t first = 0;
  std::uint64_t grid_w = 0;
  std::uint64_t grid_h = 0;
};

struct VisionPrompt {
  std::vector<std::uint32_t> tokens;
  std::vector<std::array<std::int32_t, 4>> positions;  // one per token
  std::vector<ImageSpan> spans;                        // in prompt order
  std::int32_t next_position = 0;                      // every component of the token after the prompt
};

}  // namespace torvex
