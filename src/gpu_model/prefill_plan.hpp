// The chunk buffers of the GPU prefill: one device buffer per region, each
// holding `capacity` rows of its width in 32-bit floats. A shard holds a
// plan when it was loaded with a chunk size above 0 and its products and
// attention take whole chunks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"

namespace torvex {

struct PrefillPlan {
  std::uint64_t capacity = 0;  // the most rows a chunk may have
  std::uint64_t bytes = 0;     // device bytes of all regions
  // Regions by role: "hid" hidden rows (W), "xn" normalised rows (n_embd),
  // "qg" raw queries, "q" queries, "kraw", "k", "v" keys and values, "att"
  // attention output, "qkv" delta-net channels, "y" convolution output, "z"
  // output gate, "beta", "alpha", "o" scan output, "ffn" gate/up rows;
  // with routed experts "rl" router logits, "rw" router weights, "route"
  // routing words, "ge" expert gate/up rows, "ye" expert down rows, "shg",
  // "shy", "sg" the shared expert's rows and gate, "tiles" the tile list,
  // "stage" the staging area of experts without a slot.
  std::map<std::string, GpuBuffer, std::less<>> regions;
  // The rotary position words of an image batch's row segments (32 bytes a
  // segment, at most one segment a row), made on the first image batch.
  std::optional<GpuBuffer> sections;
};

// A run of rows of an image batch whose four rotary position components
// each step by 0 or 1 per row: bit 8 x i of `flags` is set when component i
// steps.
struct PositionSegment {
  std::uint64_t first = 0, count = 0;
  std::uint32_t flags = 0;
};

// The rotary positions of the rows of a chunk of image rows: the segments
// and, per segment, four 8-byte position words (the component as 32 bits,
// then 32 zero bits), its first row's components.
struct PositionPlan {
  std::vector<PositionSegment> segments;
  std::vector<std::uint32_t> words;
};

}  // namespace torvex
