#version 460
// Inkling 2 causal prompt attention: workgroup (x, h) serves tokens 4x ..
// 4x + 3 (32 invocations each) of query head h, K/V head h / (nh / nkv).
// Token t sits at position pos + t and sees the keys from its window start
// (pos + t + 1 - win when win > 0 and that is positive, else 0) to itself.
// Key kp comes from new row kp - pos when kc_new is given and kp >= pos,
// else from cache row kp mod ring (win > 0) or kp. A logit is q . k /
// sqrt(hd), plus r . bias[dist] for dist = q_pos - kp below ext, minus the
// token's sink; the softmax starts from a virtual key of logit 0 that has no
// value, and the output is multiplied by sigmoid(gate). Keys go 32 at a
// time: lane i scores key k0 + i alone, then every lane updates its values
// lane, lane + 32, ... A turbo K cache scores a rotated query and a turbo V
// output is rotated back (heads of 64 or 128 values).
#include "common.glsl"
shared float vals[4 * 128];
#define KV_SHARED vals
#include "kv_cache.glsl"
layout(local_size_x = 128) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint PER = 4;
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t r;
  uint64_t sink;
  uint64_t gate;
  uint64_t kc;
  uint64_t vc;
  uint64_t kc_new;
  uint64_t vc_new;
  uint64_t bias;
  uint64_t outp;
  uint pos;
  uint nt;
  uint nh;
  uint nkv;
  uint nr;
  uint ext;
  uint ring;
  uint win;
} p;
const uint HD = PER * 32u;
shared float prob[4 * 32];
shared uint64_t krow[4 * 32];

bool rotated(uint mode) { return kv_turbo(mode) && (HD == 64u || HD == 128u); }

uint window_start(uint qpos) { return p.win > 0u && qpos + 1u > p.win ? qpos + 1u - p.win : 0u; }

// The K (or V) row of key kp.
uint64_t key_row(uint kp, uint kh, bool values) {
  const uint64_t rb = kv_row_bytes(values ? KV_V : KV_K, HD);
  if (p.kc_new != 0ul && kp >= p.pos)
    return (values ? p.vc_new : p.kc_new) + (uint64_t(kp - p.pos) * p.nkv + kh) * rb;
  const uint row = p.win > 0u ? kp % p.ring : kp;
  return (values ? p.vc : p.kc) + (uint64_t(row) * p.nkv + kh) * rb;
}

void main() {
  const uint li = gl_LocalInvocationIndex, g = li / 32u, lane = li % 32u, h = gl_WorkGroupID.y;
  const uint t0 = 4u * gl_WorkGroupID.x, last = min(t0 + 3u, p.nt - 1u);
  const uint t = t0 + g, kh = h / (p.nh / p.nkv);
  const bool live = t < p.nt;
  const uint qpos = p.pos + min(t, p.nt - 1u), start = window_start(qpos);
  const uint64_t th = uint64_t(min(t, p.nt - 1u)) * p.nh + h;
  for (uint j = 0u; j < PER; ++j) vals[g * 128u + lane + 32u * j] = Floats(p.q + 4ul * th * HD).v[lane + 32u * j];
  barrier();
  if (rotated(KV_K))
    for (uint w = 0u; w < 4u; ++w) kv_rotate_group(w * 128u, HD, false, li, 128u);
  const float sink = load_f(p.sink != 0ul, p.sink + 4ul * uint(th), p.q, 0.0);
  const float inv = 1.0 / sqrt(float(HD));
  float m = 0.0, l = 1.0;
  float acc[PER];
  for (uint j = 0u; j < PER; ++j) acc[j] = 0.0;
  const uint kmin = window_start(p.pos + t0), kmax = p.pos + last;
  for (uint k0 = kmin; k0 <= kmax; k0 += 32u) {
    const uint kp = k0 + lane;
    const bool valid = live && kp >= start && kp <= qpos;
    float s = -1.0 / 0.0;
    if (valid) {
      const uint64_t row = key_row(kp, kh, false);
      float dot = 0.0;
      for (uint d = 0u; d < HD; ++d) dot += vals[g * 128u + d] * kv_load(KV_K, row, HD, d);
      s = dot * inv;
      const uint dist = qpos - kp;
      if (dist < p.ext && p.r != 0ul) {
        Floats rq = Floats(p.r + 4ul * th * p.nr);
        Floats b = Floats(p.bias + 4ul * uint64_t(dist) * p.nr);
        for (uint c = 0u; c < p.nr; ++c) s += rq.v[c] * b.v[c];
      }
      s -= sink;
    }
    prob[li] = s;
    krow[li] = valid ? key_row(kp, kh, true) : 0ul;
    barrier();
    float cm = m;
    for (uint c = 0u; c < 32u; ++c) cm = max(cm, prob[g * 32u + c]);
    const float rescale = exp(m - cm);
    l *= rescale;
    for (uint j = 0u; j < PER; ++j) acc[j] *= rescale;
    for (uint c = 0u; c < 32u; ++c) {
      const uint64_t vrow = krow[g * 32u + c];
      if (vrow == 0ul) continue;
      const float e = exp(prob[g * 32u + c] - cm);
      l += e;
      for (uint j = 0u; j < PER; ++j) acc[j] += e * kv_load(KV_V, vrow, HD, lane + 32u * j);
    }
    m = cm;
    barrier();
  }
  for (uint j = 0u; j < PER; ++j) vals[g * 128u + lane + 32u * j] = acc[j] / l;
  barrier();
  if (rotated(KV_V))
    for (uint w = 0u; w < 4u; ++w) kv_rotate_group(w * 128u, HD, true, li, 128u);
  if (!live) return;
  for (uint j = 0u; j < PER; ++j) {
    const uint d = lane + 32u * j;
    const float gt = p.gate != 0ul ? 1.0 / (1.0 + exp(-Floats(p.gate + 4ul * th * HD).v[d])) : 1.0;
    Floats(p.outp + 4ul * th * HD).v[d] = vals[g * 128u + d] * gt;
  }
}
