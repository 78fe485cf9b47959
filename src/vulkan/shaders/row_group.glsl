// Row groups: 32 logical lanes (invocations 32g .. 32g + 31 of a workgroup)
// that reduce, broadcast and exchange values as one, whatever the device's
// subgroup width. With 32-wide subgroups a row group is a subgroup; with
// 64-wide ones it is half of one; with narrower subgroups (CPU devices)
// the subgroup does what it can and shared memory joins the pieces.
// Specialisation constant 12 (the width every pipeline receives) folds the
// choice away when the pipeline is built.
//
// Before including: #define RG_WORKGROUP <invocations of the workgroup>, a
// multiple of 32 and of the subgroup width. Every invocation of the
// workgroup must call these functions together (they may hold barriers).
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_shuffle : require

layout(constant_id = 12) const uint SUBGROUP_SIZE = 32;

shared float rg_scratch[RG_WORKGROUP];

uint rg_lane() { return gl_LocalInvocationIndex & 31u; }
uint rg_base() { return gl_LocalInvocationIndex & ~31u; }

// The value of the lane whose index differs from this one by `mask` (< 32).
float rg_shuffle_xor(float v, uint mask) {
  if (mask < SUBGROUP_SIZE) return subgroupShuffleXor(v, mask);
  barrier();
  rg_scratch[gl_LocalInvocationIndex] = v;
  barrier();
  return rg_scratch[gl_LocalInvocationIndex ^ mask];
}

// The value of lane `lane` (< 32) of this row group.
float rg_broadcast(float v, uint lane) {
  if (SUBGROUP_SIZE >= 32u) return subgroupShuffle(v, (gl_SubgroupInvocationID & ~31u) + lane);
  barrier();
  rg_scratch[gl_LocalInvocationIndex] = v;
  barrier();
  return rg_scratch[rg_base() + lane];
}

float rg_sum(float v) {
  if (SUBGROUP_SIZE == 32u) return subgroupAdd(v);
  if (SUBGROUP_SIZE > 32u) {
    for (uint m = 16u; m > 0u; m >>= 1) v += subgroupShuffleXor(v, m);
    return v;
  }
  v = subgroupAdd(v);
  barrier();
  rg_scratch[gl_LocalInvocationIndex] = v;
  barrier();
  float s = 0.0;
  for (uint i = 0u; i < 32u; i += SUBGROUP_SIZE) s += rg_scratch[rg_base() + i];
  return s;
}

float rg_max(float v) {
  if (SUBGROUP_SIZE == 32u) return subgroupMax(v);
  if (SUBGROUP_SIZE > 32u) {
    for (uint m = 16u; m > 0u; m >>= 1) v = max(v, subgroupShuffleXor(v, m));
    return v;
  }
  v = subgroupMax(v);
  barrier();
  rg_scratch[gl_LocalInvocationIndex] = v;
  barrier();
  float s = v;
  for (uint i = 0u; i < 32u; i += SUBGROUP_SIZE) s = max(s, rg_scratch[rg_base() + i]);
  return s;
}
