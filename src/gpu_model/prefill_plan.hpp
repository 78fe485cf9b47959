// The chunk buffers of the GPU prefill: one device buffer per region, each
// holding `capacity` rows of its width in 32-bit floats. A shard holds a
// plan when it was loaded with a chunk size above 0 and its products and
// attention take whole chunks.
#pragma once

#include <cstdint>
#include <map>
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
};

}  // namespace torvex
