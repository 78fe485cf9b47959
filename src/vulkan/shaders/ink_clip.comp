#version 460
// The Inkling 2 row clip: workgroup (row, token), invocation t owns value t
// of the w-value row (w <= 128). v = x * scale; ss = the sum of v^2 (in
// double, in order); f = min(thr / (sqrt(ss) + 1e-6), 1) * m when thr > 0,
// else m / sqrt(ss / w + eps), m = mul times the position's log factor. The
// row becomes v * f in place and, with dst, is stored into ring row
// (a0 + token) mod dst_ring of the cache in the K mode (which = 0) or the V
// mode (which = 1). A turbo row of 64 or 128 values is rotated as one group;
// other widths are coded unrotated against the row's norm.
#include "common.glsl"
shared float vals[128];
#define KV_SHARED vals
#include "kv_cache.glsl"
layout(local_size_x = 128) in;
layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t scale;
  uint64_t dst;
  uint64_t pos_ptr;
  uint w;
  float thr;
  float eps;
  float mul;
  int dst_at0;
  int dst_ring;
  int pos0;
  float log_alpha;
  float log_floor;
  uint which;
} p;
shared float factor;
shared float norm_of;

int wrap(int a, int m) { return ((a % m) + m) % m; }

// Codes of vals[0 .. n) against `norm` into a turbo row of n values.
void pack_turbo(uint mode, uint64_t row, uint n, float norm) {
  KvBytes b = KvBytes(row);
  const uint bits = kv_turbo_bits(mode), top = (1u << bits) - 1u;
  precise double recon = 0.0lf;
  for (uint i = 0u; i < n; i += 2u) {
    uint byte = 0u;
    for (uint k = 0u; k < 2u; ++k) {
      uint q = top;
      if (norm != 0.0) {
        const float u = div_f32(vals[i + k], norm);
        for (uint t = 0u; t < top; ++t)
          if (u < turbo_threshold(bits, t)) {
            q = t;
            break;
          }
      }
      const double l = double(turbo_level(bits, q));
      recon += l * l;
      byte |= q << (4u * k);
    }
    b.v[i / 2u] = uint8_t(byte);
  }
  kv_put_half(row + uint64_t(n / 2u), div_f32(norm, max(float(sqrt(recon)), 1e-6)));
}

void main() {
  const uint row = gl_WorkGroupID.x, rows = gl_NumWorkGroups.x, tok = gl_WorkGroupID.y, li = gl_LocalInvocationIndex;
  const uint w = p.w;
  Floats x = Floats(p.x + 4ul * (uint64_t(tok) * rows + row) * w);
  float v = 0.0;
  if (li < w) v = x.v[li] * load_f(p.scale != 0ul, p.scale + 4ul * (uint64_t(row) * w + li), p.x, 1.0);
  vals[li] = v;
  barrier();
  const int p0 = load_i(p.pos_ptr != 0ul, p.pos_ptr, p.x, p.pos0);
  if (li == 0u) {
    precise double ss = 0.0lf;
    for (uint i = 0u; i < w; ++i) ss += double(vals[i]) * double(vals[i]);
    float m = p.mul;
    if (p.log_alpha != 0.0)
      m *= 1.0 + p.log_alpha * log(max(float(p0 + int(tok) + 1) / p.log_floor, 1.0));
    factor = p.thr > 0.0 ? min(p.thr / (float(sqrt(ss)) + 1e-6), 1.0) * m
                         : m / sqrt(float(ss / double(w)) + p.eps);
  }
  barrier();
  v *= factor;
  if (li < w) x.v[li] = v;
  if (p.dst == 0ul) return;
  const uint mode = p.which == 0u ? KV_K : KV_V;
  const int a0 = p.pos_ptr != 0ul ? wrap(p0, p.dst_ring) : p.dst_at0;
  const uint ring_row = uint(wrap(a0 + int(tok), p.dst_ring));
  const uint64_t cache = p.dst + (uint64_t(ring_row) * rows + row) * kv_row_bytes(mode, w);
  if (mode == 0u) {
    if (li < w) kv_put_half(cache + 2ul * li, v);
    return;
  }
  barrier();
  vals[li] = v;
  barrier();
  if (!kv_turbo(mode)) {
    if (li < w / 32u) {
      float blk[32];
      for (uint l = 0u; l < 32u; ++l) blk[l] = vals[32u * li + l];
      kv_store_block(mode, cache, w, 32u * li, blk);
    }
    return;
  }
  if (li == 0u) {
    precise double ss = 0.0lf;
    for (uint i = 0u; i < w; ++i) ss += double(vals[i]) * double(vals[i]);
    norm_of = float(sqrt(ss));
  }
  barrier();
  if (w == 64u || w == 128u) kv_rotate_group(0u, w, false, li, 128u);
  if (li == 0u) pack_turbo(mode, cache, w, norm_of);
}
