#version 460
// The rows of a weight matrix as floats times the scale; workgroup r
// decodes row r, one group of 32 values per invocation at a time.
#include "common.glsl"
#include "weights.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform Push {
  uint64_t w;
  uint64_t out_;
  uint cols;
  float sc;
} p;

void main() {
  const uint r = gl_WorkGroupID.x;
  const uint64_t row = p.w + uint64_t(r) * (uint64_t(p.cols) * uint64_t(BYTES256) / 256ul);
  float wv[32];
  for (uint g = gl_LocalInvocationIndex; g < p.cols / 32u; g += 256u) {
    decode32(row, g, wv);
    Floats o = Floats(p.out_ + 4ul * (uint64_t(r) * p.cols + 32ul * g));
    for (uint i = 0u; i < 32u; ++i) o.v[i] = wv[i] * p.sc;
  }
}
