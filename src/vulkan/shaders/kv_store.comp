#version 460
// Key/value cache store: value i of the ntok * n new values of k and of v
// goes to cache element step[0] * n + i, in the cache's mode (rows of hd
// values, kv_cache.glsl). Workgroup w covers values 256w .. 256w + 255: an
// f16 cache takes one value an invocation, a q8/q4/q2 cache one 32-value
// block an invocation (the first 8), a turbo cache its two 128-value groups
// together in shared memory.
#include "common.glsl"
shared float vals[256];
#define KV_SHARED vals
#include "kv_cache.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t k; uint64_t v; uint64_t kc; uint64_t vc; uint64_t step; uint n; uint total; uint hd; } p;

void store(uint mode, uint64_t src, uint64_t cache) {
  const uint li = gl_LocalInvocationIndex, w0 = gl_WorkGroupID.x * 256u;
  const uint64_t first = uint64_t(Ints(p.step).v[0]) * p.n;
  const uint64_t rb = kv_row_bytes(mode, p.hd);
  Floats x = Floats(src);
  if (mode == 0u) {
    if (w0 + li < p.total) kv_put_half(cache + 2ul * (first + w0 + li), x.v[w0 + li]);
  } else if (!kv_turbo(mode)) {
    const uint i0 = w0 + 32u * li;
    if (li < 8u && i0 < p.total) {
      float b[32];
      for (uint l = 0u; l < 32u; ++l) b[l] = x.v[i0 + l];
      const uint64_t e = first + i0;
      kv_store_block(mode, cache + (e / p.hd) * rb, p.hd, uint(e % p.hd), b);
    }
  } else {
    // Groups never straddle rows (hd is a multiple of 128).
    const uint groups = w0 < p.total ? min(2u, (p.total - w0) / 128u) : 0u;
    barrier();
    vals[li] = w0 + li < p.total ? x.v[w0 + li] : 0.0;
    barrier();
    float norm = 0.0;
    if (li < groups) norm = kv_group_norm(128u * li);
    barrier();
    kv_rotate_shared(0u, 256u, false, li, 256u);
    if (li < groups) {
      const uint64_t e = first + w0 + 128u * li;
      kv_pack_turbo(mode, cache + (e / p.hd) * rb, p.hd, uint(e % p.hd), 128u * li, norm);
    }
  }
}

void main() {
  store(KV_K, p.k, p.kc);
  store(KV_V, p.v, p.vc);
}
