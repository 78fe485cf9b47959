#version 460
// Arg-max of rows of n floats in two passes (constant 1 the pass): pass 0,
// workgroup (s, r), writes the (value, index) of slice s of row r (64
// slices) at scratch + (64r + s) * 8 bytes; pass 1, workgroup r, reduces
// the 64 pairs into out[r]. Ties keep the first index; a slice with no
// values holds index -1.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint PASS = 0;
layout(push_constant) uniform Push { uint64_t x; uint64_t scratch; uint64_t out_; uint n; } p;
shared float sv[256];
shared int si[256];

void take(inout float bv, inout int bi, float v, int i) {
  if (i < 0) return;
  if (bi < 0 || v > bv || (v == bv && i < bi)) {
    bv = v;
    bi = i;
  }
}

void main() {
  const uint t = gl_LocalInvocationIndex;
  float bv = 0.0;
  int bi = -1;
  uint r;
  if (PASS == 0u) {
    r = gl_WorkGroupID.y;
    const uint s = gl_WorkGroupID.x, len = (p.n + 63u) / 64u;
    const uint lo = s * len, hi = min(p.n, lo + len);
    Floats x = Floats(p.x + 4ul * uint64_t(r) * p.n);
    for (uint i = lo + t; i < hi; i += 256u) take(bv, bi, x.v[i], int(i));
  } else {
    r = gl_WorkGroupID.x;
    if (t < 64u) {
      const uint64_t at = p.scratch + 8ul * (64ul * r + t);
      take(bv, bi, Floats(at).v[0], Ints(at + 4ul).v[0]);
    }
  }
  sv[t] = bv;
  si[t] = bi;
  barrier();
  for (uint h = 128u; h > 0u; h >>= 1) {
    if (t < h) {
      float v = sv[t];
      int i = si[t];
      take(v, i, sv[t + h], si[t + h]);
      sv[t] = v;
      si[t] = i;
    }
    barrier();
  }
  if (t != 0u) return;
  if (PASS == 0u) {
    const uint64_t at = p.scratch + 8ul * (64ul * r + gl_WorkGroupID.x);
    Floats(at).v[0] = sv[0];
    Ints(at + 4ul).v[0] = si[0];
  } else {
    Ints(p.out_).v[r] = max(si[0], 0);
  }
}
