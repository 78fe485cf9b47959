// Key/value cache rows in every cache mode (constant 15 for keys, 16 for
// values): 0 f16, 1 q8, 2 q4, 3 q2, 4-6 turbo with 4, 3 and 2-bit codes.
// A row holds the hd values of one position and one K/V head:
//   f16    hd halves
//   q8     hd signed bytes, then one f16 scale per 32 values
//   q4     hd / 2 bytes (value 2i in the low nibble, code - 8), then the scales
//   q2     hd / 4 bytes (value 4i + k at bits 2k), the f16 scales, the f16 minima
//   turbo  hd / 2 bytes of level indices over each Walsh-Hadamard-rotated
//          128-value group, then one f16 norm per group (hd / 32 slots)
// A stored value decodes to the f16 nearest to the product of its fields;
// every rounding here (f16 fields, divisions, round half away from zero) is
// the host's, so rows agree byte for byte with the host's writer. Needs
// common.glsl first.
#extension GL_ARB_gpu_shader_fp64 : enable
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(constant_id = 15) const uint KV_K = 0;
layout(constant_id = 16) const uint KV_V = 0;

layout(buffer_reference, std430, buffer_reference_align = 1) buffer KvBytes { uint8_t v[]; };

const float kTurboLevels4[16] = float[16](-0.241529, -0.182877, -0.143016, -0.111036, -0.083292, -0.058050, -0.034299,
                                          -0.011349, 0.011349, 0.034299, 0.058050, 0.083292, 0.111036, 0.143016,
                                          0.182877, 0.241529);
const float kTurboThresh4[15] = float[15](-0.212203, -0.162947, -0.127026, -0.097164, -0.070671, -0.046174, -0.022824,
                                          0.0, 0.022824, 0.046174, 0.070671, 0.097164, 0.127026, 0.162947, 0.212203);
const float kTurboLevels3[8] = float[8](-0.190207, -0.118786, -0.066822, -0.021663, 0.021663, 0.066822, 0.118786,
                                        0.190207);
const float kTurboThresh3[7] = float[7](-0.154496, -0.092804, -0.044243, 0.0, 0.044243, 0.092804, 0.154496);
const float kTurboLevels2[4] = float[4](-0.133462, -0.039994, 0.039994, 0.133462);
const float kTurboThresh2[3] = float[3](-0.086728, 0.0, 0.086728);
const uint kTurboSigns1[4] = uint[4](0x9e3779b9u, 0x7f4a7c15u, 0xf39cc060u, 0x5cedc834u);
const uint kTurboSigns2[4] = uint[4](0x2545f491u, 0x4f6cdd1du, 0xb5297a4du, 0x68e31da4u);

bool kv_turbo(uint mode) { return mode >= 4u; }
uint kv_turbo_bits(uint mode) { return mode == 5u ? 3u : mode == 6u ? 2u : 4u; }

uint64_t kv_row_bytes(uint mode, uint hd) {
  if (mode == 0u) return 2ul * hd;
  if (mode == 1u) return uint64_t(hd + hd / 16u);
  if (mode == 3u) return uint64_t(3u * hd / 8u);
  return uint64_t(hd / 2u + hd / 16u);
}

float turbo_level(uint bits, uint q) {
  return bits == 3u ? kTurboLevels3[q] : bits == 2u ? kTurboLevels2[q] : kTurboLevels4[q];
}
float turbo_threshold(uint bits, uint t) {
  return bits == 3u ? kTurboThresh3[t] : bits == 2u ? kTurboThresh2[t] : kTurboThresh4[t];
}
bool turbo_sign(bool second_mask, uint e) {
  return ((second_mask ? kTurboSigns2[e / 32u] : kTurboSigns1[e / 32u]) >> (e % 32u) & 1u) != 0u;
}

// f32 to f16 bits, round half to even, as the host converts.
uint f16_bits(float f) {
  const uint x = floatBitsToUint(f);
  const uint sign = (x >> 16) & 0x8000u;
  const uint ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) return ax == 0x7f800000u ? sign | 0x7c00u : sign | 0x7e00u | ((ax >> 13) & 0x3ffu);
  if (ax >= 0x477ff000u) return sign | 0x7c00u;
  if (ax >= 0x38800000u) return sign | ((ax + 0xc8000fffu + ((ax >> 13) & 1u)) >> 13);
  if (ax < 0x33000001u) return sign;
  const uint shift = 126u - (ax >> 23);
  const uint m = (ax & 0x7fffffu) | 0x800000u;
  uint q = m >> shift;
  const uint rem = m & ((1u << shift) - 1u);
  const uint half_ = 1u << (shift - 1u);
  if (rem > half_ || (rem == half_ && (q & 1u) != 0u)) ++q;
  return sign | q;
}
float f16_float(uint h) { return unpackHalf2x16(h).x; }
float round_f16(float v) { return f16_float(f16_bits(v)); }
// a / b rounded once to f32 (through double, exact enough for one rounding).
float div_f32(float a, float b) { return float(double(a) / double(b)); }
// Round half away from zero.
float round_away(float y) {
  const float t = trunc(y);
  return abs(y - t) >= 0.5 ? t + sign(y) : t;
}

float kv_half(uint64_t at) {
  KvBytes b = KvBytes(at);
  return f16_float(uint(b.v[0]) | (uint(b.v[1]) << 8));
}
void kv_put_half(uint64_t at, float v) {
  const uint h = f16_bits(v);
  KvBytes b = KvBytes(at);
  b.v[0] = uint8_t(h & 0xffu);
  b.v[1] = uint8_t(h >> 8);
}

// Value d of the row at `row` (a turbo value stays in the rotated domain).
float kv_load(uint mode, uint64_t row, uint hd, uint d) {
  KvBytes b = KvBytes(row);
  const uint j = d / 32u;
  if (mode == 0u) return kv_half(row + 2ul * d);
  if (mode == 1u) return round_f16(float(int(int8_t(b.v[d]))) * kv_half(row + uint64_t(hd + 2u * j)));
  if (mode == 2u) {
    const uint byte = uint(b.v[d / 2u]);
    const int nib = int((d & 1u) != 0u ? byte >> 4 : byte & 15u);
    return round_f16(float(nib - 8) * kv_half(row + uint64_t(hd / 2u + 2u * j)));
  }
  if (mode == 3u) {
    const uint q = (uint(b.v[d / 4u]) >> (2u * (d % 4u))) & 3u;
    // q * scale is exact in f32: one rounding either way.
    precise float y = float(q) * kv_half(row + uint64_t(hd / 4u + 2u * j));
    y += kv_half(row + uint64_t(hd / 4u + hd / 16u + 2u * j));
    return round_f16(y);
  }
  const uint byte = uint(b.v[d / 2u]);
  const uint q = (d & 1u) != 0u ? byte >> 4 : byte & 15u;
  return round_f16(turbo_level(kv_turbo_bits(mode), q) * kv_half(row + uint64_t(hd / 2u + 2u * (d / 128u))));
}

// Stores values d0 .. d0 + 31 of a q8, q4 or q2 row.
void kv_store_block(uint mode, uint64_t row, uint hd, uint d0, float x[32]) {
  KvBytes b = KvBytes(row);
  const uint j = d0 / 32u;
  if (mode == 3u) {
    float lo = x[0], hi = x[0];
    for (uint l = 0u; l < 32u; ++l) {
      lo = min(lo, x[l]);
      hi = max(hi, x[l]);
    }
    const float mn = round_f16(lo);
    precise float span = hi - mn;
    const float dd = round_f16(div_f32(max(0.0, span), 3.0));
    for (uint l = 0u; l < 32u; l += 4u) {
      uint byte = 0u;
      for (uint k = 0u; k < 4u; ++k) {
        precise float diff = x[l + k] - mn;
        const float y = dd == 0.0 ? 0.0 : div_f32(diff, dd);
        byte |= uint(clamp(round_away(y), 0.0, 3.0)) << (2u * k);
      }
      b.v[(d0 + l) / 4u] = uint8_t(byte);
    }
    kv_put_half(row + uint64_t(hd / 4u + 2u * j), dd);
    kv_put_half(row + uint64_t(hd / 4u + hd / 16u + 2u * j), mn);
    return;
  }
  float amax = 0.0;
  for (uint l = 0u; l < 32u; ++l) amax = max(amax, abs(x[l]));
  if (mode == 1u) {
    const float dd = div_f32(amax, 127.0);
    for (uint l = 0u; l < 32u; ++l) b.v[d0 + l] = uint8_t(int8_t(dd == 0.0 ? 0 : int(round_away(div_f32(x[l], dd)))));
    kv_put_half(row + uint64_t(hd + 2u * j), dd);
    return;
  }
  const float dd = div_f32(amax, 7.0);
  for (uint l = 0u; l < 32u; l += 2u) {
    const float y0 = dd == 0.0 ? 0.0 : div_f32(x[l], dd), y1 = dd == 0.0 ? 0.0 : div_f32(x[l + 1u], dd);
    const uint n0 = uint(clamp(round_away(y0), -7.0, 7.0) + 8.0), n1 = uint(clamp(round_away(y1), -7.0, 7.0) + 8.0);
    b.v[(d0 + l) / 2u] = uint8_t(n0 | (n1 << 4));
  }
  kv_put_half(row + uint64_t(hd / 2u + 2u * j), dd);
}

#ifdef KV_SHARED
// Turbo work over the includer's shared float array KV_SHARED (defined
// before the include). Called by every invocation of the workgroup, in
// uniform control flow; each ends with a barrier where it writes.

// The rotation, in place, of the 128-value groups of KV_SHARED[at .. at + n).
void kv_rotate_shared(uint at, uint n, bool inverse, uint li, uint threads) {
  for (uint e = li; e < n; e += threads)
    if (turbo_sign(inverse, e % 128u)) KV_SHARED[at + e] = -KV_SHARED[at + e];
  barrier();
  for (uint len = 1u; len < 128u; len *= 2u) {
    for (uint k = li; k < n / 2u; k += threads) {
      const uint kk = k % 64u;
      const uint i = at + (k / 64u) * 128u + (kk / len) * 2u * len + kk % len;
      const float a = KV_SHARED[i], c = KV_SHARED[i + len];
      KV_SHARED[i] = a + c;
      KV_SHARED[i + len] = a - c;
    }
    barrier();
  }
  for (uint e = li; e < n; e += threads) {
    float v = KV_SHARED[at + e] * 0.08838834764831845;
    if (turbo_sign(!inverse, e % 128u)) v = -v;
    KV_SHARED[at + e] = v;
  }
  barrier();
}
#endif

#ifdef KV_SHARED
// The rotation, in place, of one group of g values KV_SHARED[at .. at + g),
// g = 64 or 128 (a 64-value row is one group of its own).
void kv_rotate_group(uint at, uint g, bool inverse, uint li, uint threads) {
  for (uint e = li; e < g; e += threads)
    if (turbo_sign(inverse, e)) KV_SHARED[at + e] = -KV_SHARED[at + e];
  barrier();
  for (uint len = 1u; len < g; len *= 2u) {
    for (uint k = li; k < g / 2u; k += threads) {
      const uint i = at + (k / len) * 2u * len + k % len;
      const float a = KV_SHARED[i], c = KV_SHARED[i + len];
      KV_SHARED[i] = a + c;
      KV_SHARED[i + len] = a - c;
    }
    barrier();
  }
  for (uint e = li; e < g; e += threads) {
    float v = KV_SHARED[at + e] * (g == 64u ? 0.125 : 0.08838834764831845);
    if (turbo_sign(!inverse, e)) v = -v;
    KV_SHARED[at + e] = v;
  }
  barrier();
}
#endif

#ifdef KV_SHARED
// The norm of the 128 values KV_SHARED[at ..] (before the rotation), summed
// in order. One invocation a group.
float kv_group_norm(uint at) {
  precise double ss = 0.0lf;
  for (uint i = 0u; i < 128u; ++i) ss += double(KV_SHARED[at + i]) * double(KV_SHARED[at + i]);
  return float(sqrt(ss));
}

// Codes and norm of one rotated group KV_SHARED[at .. at + 128) into values
// d0 .. d0 + 127 of a turbo row; `norm` is the group's norm before the
// rotation. One invocation a group.
void kv_pack_turbo(uint mode, uint64_t dst, uint hd, uint d0, uint at, float norm) {
  KvBytes b = KvBytes(dst);
  const uint bits = kv_turbo_bits(mode), top = (1u << bits) - 1u;
  precise double recon = 0.0lf;
  for (uint i = 0u; i < 128u; i += 2u) {
    uint byte = 0u;
    for (uint k = 0u; k < 2u; ++k) {
      // A zero group divides 0 by 0 on the host: every compare fails and
      // the code is the top one.
      uint q = top;
      if (norm != 0.0) {
        const float u = div_f32(KV_SHARED[at + i + k], norm);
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
    b.v[(d0 + i) / 2u] = uint8_t(byte);
  }
  kv_put_half(dst + uint64_t(hd / 2u + 2u * (d0 / 128u)), div_f32(norm, max(float(sqrt(recon)), 1e-6)));
}
#endif
