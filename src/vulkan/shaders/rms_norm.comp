#version 460
// The shared norm: one workgroup per row of n values (row r at r *
// x_stride). With res, x += res first (written back). The row is scaled by
// 1 / sqrt(mean of squares + eps) and by w. With step, every row is a head
// rotated NeoX-style over its first n_rot values at position step[0] +
// r / per; with kvt (one cache pair per token), token t = r / per is at
// step[2t] instead. With v and a cache (kc and vc, or token t's pair at
// kvt[2t], kvt[2t + 1]), the rotated row and the row of v go to cache row
// position * per + r % per in the caches' modes. With xq, an int8 copy in
// the xq layout. Rotation and the int8 copy keep the row in shared memory
// (n up to 4096).
#include "common.glsl"
#include "rope.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 256) in;
layout(constant_id = 0) const uint LLAMA = 0;
layout(buffer_reference, std430, buffer_reference_align = 2) buffer Halves { uint16_t v[]; };
layout(buffer_reference, std430, buffer_reference_align = 8) readonly buffer Addrs { uint64_t v[]; };

layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t w;
  uint64_t out_;
  uint64_t xq;
  uint x_stride;
  uint out_stride;
  uint n;
  float eps;
  uint64_t step;
  double theta;
  uint per;
  uint n_rot;
  uint64_t res;
  uint64_t v;
  uint64_t kc;
  uint64_t vc;
  uint64_t kvt;
} p;

shared float red[256];
shared float row[4096];
#define KV_SHARED row
#include "kv_cache.glsl"

void main() {
  const uint r = gl_WorkGroupID.x, t = gl_LocalInvocationIndex, rows = gl_NumWorkGroups.x;
  Floats x = Floats(p.x + 4ul * uint64_t(r) * p.x_stride);
  const bool keep = p.step != 0ul || p.xq != 0ul;
  float s = 0.0;
  for (uint i = t; i < p.n; i += 256u) {
    float v = x.v[i];
    if (p.res != 0ul) {
      v += Floats(p.res + 4ul * uint64_t(r) * p.x_stride).v[i];
      x.v[i] = v;
    }
    s += v * v;
  }
  red[t] = s;
  barrier();
  for (uint h = 128u; h > 0u; h >>= 1) {
    if (t < h) red[t] += red[t + h];
    barrier();
  }
  const float sc = 1.0 / sqrt(red[0] / float(p.n) + p.eps);
  Floats o = Floats(p.out_ + 4ul * uint64_t(r) * p.out_stride);
  Floats w = Floats(p.w);
  for (uint i = t; i < p.n; i += 256u) {
    const float v = x.v[i];  // with res, already the sum
    const float y = v * sc * w.v[i];
    if (keep) row[i] = y;
    else o.v[i] = y;
  }
  if (!keep) return;
  barrier();
  const uint half_ = p.n_rot / 2u;
  const uint tok = r / max(p.per, 1u);
  double pos = 0.0lf;
  if (p.step != 0ul) pos = p.kvt != 0ul ? double(Ints(p.step).v[2u * tok]) : double(Ints(p.step).v[0]) + double(tok);
  if (p.step != 0ul) {
    for (uint i = t; i < half_; i += 256u) {
      const vec2 cs = rope_cos_sin(pos, p.theta, i);
      const float a = row[i], b = row[i + half_];
      row[i] = a * cs.x - b * cs.y;
      row[i + half_] = a * cs.y + b * cs.x;
    }
    barrier();
  }
  for (uint i = t; i < p.n; i += 256u) o.v[i] = row[i];
  if (p.xq != 0ul) {
    Codes codes = Codes(p.xq + uint64_t(r) * p.n);
    Floats scales = Floats(p.xq + uint64_t(rows) * p.n + 4ul * uint64_t(r) * (p.n / 32u));
    for (uint g = t; g < p.n / 32u; g += 256u) {
      float mx = 0.0;
      for (uint i = 0u; i < 32u; ++i) mx = max(mx, abs(row[32u * g + i]));
      const float inv = mx == 0.0 ? 0.0 : float(127.0lf / double(mx));
      for (uint i = 0u; i < 32u; ++i) codes.v[32u * g + i] = int8_t(int(roundEven(row[32u * g + i] * inv)));
      scales.v[g] = float(double(mx) / 127.0lf);
    }
  }
  const bool tabled = p.kvt != 0ul && p.v != 0ul;
  const uint64_t kca = load_addr(tabled, p.kvt + 16ul * tok, p.x, p.kc);
  const uint64_t vca = load_addr(tabled, p.kvt + 16ul * tok + 8ul, p.x, p.vc);
  if (kca != 0ul && p.v != 0ul) {
    const uint64_t cr = uint64_t(pos) * p.per + r % p.per;
    Floats v = Floats(p.v + 4ul * uint64_t(r) * p.n);
    if (KV_K == 0u) {
      Halves kc = Halves(kca + 2ul * cr * p.n);
      for (uint i = t; i < p.n; i += 256u) kc.v[i] = uint16_t(f16_bits(row[i]));
    } else if (kv_turbo(KV_K)) {
      // The row is not read after this: rotated in place.
      barrier();
      float norm = 0.0;
      if (t < p.n / 128u) norm = kv_group_norm(128u * t);
      barrier();
      kv_rotate_shared(0u, p.n, false, t, 256u);
      if (t < p.n / 128u) kv_pack_turbo(KV_K, kca + cr * kv_row_bytes(KV_K, p.n), p.n, 128u * t, 128u * t, norm);
    } else if (t < p.n / 32u) {
      float b[32];
      for (uint l = 0u; l < 32u; ++l) b[l] = row[32u * t + l];
      kv_store_block(KV_K, kca + cr * kv_row_bytes(KV_K, p.n), p.n, 32u * t, b);
    }
    if (KV_V == 0u) {
      Halves vc = Halves(vca + 2ul * cr * p.n);
      for (uint i = t; i < p.n; i += 256u) vc.v[i] = uint16_t(f16_bits(v.v[i]));
    } else if (kv_turbo(KV_V)) {
      // The V row goes through the shared row too.
      barrier();
      for (uint i = t; i < p.n; i += 256u) row[i] = v.v[i];
      barrier();
      float norm = 0.0;
      if (t < p.n / 128u) norm = kv_group_norm(128u * t);
      barrier();
      kv_rotate_shared(0u, p.n, false, t, 256u);
      if (t < p.n / 128u) kv_pack_turbo(KV_V, vca + cr * kv_row_bytes(KV_V, p.n), p.n, 128u * t, 128u * t, norm);
    } else if (t < p.n / 32u) {
      float b[32];
      for (uint l = 0u; l < 32u; ++l) b[l] = v.v[32u * t + l];
      kv_store_block(KV_V, vca + cr * kv_row_bytes(KV_V, p.n), p.n, 32u * t, b);
    }
  }
}
