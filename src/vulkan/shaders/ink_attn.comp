#version 460
// Inkling 2 ring attention of one token, first pass: workgroup (h, c) scores
// the 64 ring rows 64c .. 64c + 63 for query head h (K/V head h / (nh /
// nkv)). A key's logit is q . k / sqrt(hd), plus r_h . bias[dist] when its
// ring distance dist (at - i, plus rows when negative) is below ext, minus
// sink[h]. The chunk writes its record at sc[(h * chunks + c) * (hd + 2)]:
// the largest logit (-3e38 without keys), the sum of exp(logit - largest),
// then the V rows weighted by those terms. With pos_ptr the live rows and
// the current row come from the position p on the device: min(p + 1, ring)
// and p mod ring. A turbo K cache scores a rotated query; a turbo V record
// is rotated back (rows of 64 values, or of 128).
#include "common.glsl"
shared float vals[128];
#define KV_SHARED vals
#include "kv_cache.glsl"
layout(local_size_x = 128) in;
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t r;
  uint64_t sink;
  uint64_t k;
  uint64_t v;
  uint64_t bias;
  uint64_t sc;
  uint64_t pos_ptr;
  uint rows;
  uint at;
  uint ring;
  uint nh;
  uint nkv;
  uint hd;
  uint nr;
  uint ext;
} p;
shared float logit[64];
shared float top;

bool rotated(uint mode) { return kv_turbo(mode) && (p.hd == 64u || p.hd == 128u); }

void main() {
  const uint h = gl_WorkGroupID.x, c = gl_WorkGroupID.y, chunks = gl_NumWorkGroups.y, li = gl_LocalInvocationIndex;
  const uint hd = p.hd, kh = h / (p.nh / p.nkv);
  uint rows = p.rows, at = p.at;
  const int pos_at = load_i(p.pos_ptr != 0ul, p.pos_ptr, p.q, 0);
  if (p.pos_ptr != 0ul) {
    const uint pos = uint(max(pos_at, 0));
    rows = min(pos + 1u, p.ring);
    at = pos % p.ring;
  }
  const uint i0 = 64u * c;
  const uint n = i0 < rows ? min(64u, rows - i0) : 0u;
  vals[li] = li < hd ? Floats(p.q + 4ul * uint64_t(h) * hd).v[li] : 0.0;
  barrier();
  if (rotated(KV_K)) kv_rotate_group(0u, hd, false, li, 128u);
  const uint64_t krb = kv_row_bytes(KV_K, hd), vrb = kv_row_bytes(KV_V, hd);
  if (li < n) {
    const uint i = i0 + li;
    const uint64_t row = p.k + (uint64_t(i) * p.nkv + kh) * krb;
    float dot = 0.0;
    for (uint d = 0u; d < hd; ++d) dot += vals[d] * kv_load(KV_K, row, hd, d);
    float s = dot / sqrt(float(hd));
    const uint dist = at >= i ? at - i : at + rows - i;
    if (dist < p.ext && p.r != 0ul) {
      Floats rq = Floats(p.r + 4ul * uint64_t(h) * p.nr);
      Floats b = Floats(p.bias + 4ul * uint64_t(dist) * p.nr);
      for (uint j = 0u; j < p.nr; ++j) s += rq.v[j] * b.v[j];
    }
    logit[li] = s - load_f(p.sink != 0ul, p.sink + 4ul * h, p.q, 0.0);
  }
  barrier();
  if (li == 0u) {
    float mx = -3.0e38;
    for (uint j = 0u; j < n; ++j) mx = max(mx, logit[j]);
    top = mx;
  }
  barrier();
  const float mx = top;
  if (li < n) logit[li] = exp(logit[li] - mx);
  barrier();
  float acc = 0.0;
  if (li < hd)
    for (uint j = 0u; j < n; ++j)
      acc += logit[j] * kv_load(KV_V, p.v + (uint64_t(i0 + j) * p.nkv + kh) * vrb, hd, li);
  vals[li] = acc;
  barrier();
  if (rotated(KV_V)) kv_rotate_group(0u, hd, true, li, 128u);
  Floats rec = Floats(p.sc + 4ul * (uint64_t(h) * chunks + c) * (hd + 2u));
  if (li == 0u) {
    float l = 0.0;
    for (uint j = 0u; j < n; ++j) l += logit[j];
    rec.v[0] = mx;
    rec.v[1] = l;
  }
  if (li < hd) rec.v[2u + li] = vals[li];
}
