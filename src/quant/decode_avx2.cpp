// Vector row decoders (AVX2, F16C). Each keeps the per-element operation order
// of its scalar twin in decode_scalar.cpp (scale parts multiplied out first,
// then times the integer value, then the minimum or offset added; no fused
// multiply-add), so both give the same bits.

#include <immintrin.h>

#include <cstring>

#include "base/half.hpp"
#include "quant/blocks.hpp"
#include "quant/decode_simd.hpp"

namespace torvex {

namespace {

// Views the bytes at p as block type B without copying. The structs are packed to alignment 1, so
// p may be any address, but sizeof(B) bytes must be readable there and the reference lasts only as
// long as the row buffer.
template <class B>
const B& as(const std::uint8_t* p) {
  return *reinterpret_cast<const B*>(p);
}

// ---- Small helpers ----

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
// Reads exactly eight bytes and zeroes the upper half of the register. It is used where fewer than
// sixteen bytes may be left, so it must not be widened to load16.
inline __m128i load8(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// y[0..7] = scale * (float)(int8 lanes 0..7 of v).
inline void store8_i8(float* y, __m128i v, __m256 scale) {
  // The sign extension takes just the low eight bytes of v; whatever sits in the upper half is
  // ignored, which lets store16_i8 and nvfp4 pass whole registers.
  _mm256_storeu_ps(y, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v))));
}
// y[0..15] from the 16 signed bytes of v.
inline void store16_i8(float* y, __m128i v, __m256 scale) {
  store8_i8(y, v, scale);
  // Moves bytes 8..15 down to where store8_i8 looks for them.
  store8_i8(y + 8, _mm_srli_si128(v, 8), scale);
}
// y[0..31] from the 32 signed bytes of v.
inline void store32_i8(float* y, __m256i v, __m256 scale) {
  store16_i8(y, _mm256_castsi256_si128(v), scale);
  store16_i8(y + 16, _mm256_extracti128_si256(v, 1), scale);
}
// y[0..7] = scale * (float)(uint8 lanes) - minimum.
inline void store8_u8_min(float* y, __m128i v, __m256 scale, __m256 minimum) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
  // The product is rounded before the subtraction. Fusing the two steps would round once and could
  // change the last bit against the scalar decoder.
  _mm256_storeu_ps(y, _mm256_sub_ps(_mm256_mul_ps(scale, q), minimum));
}
// The 32-byte form of store8_u8_min: splits v into its 128-bit halves and writes y[0..31] in byte
// order. The codes are zero-extended, so they must be passed unsigned, with no offset already
// taken off.
inline void store32_u8_min(float* y, __m256i v, __m256 scale, __m256 minimum) {
  const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  store8_u8_min(y, lo, scale, minimum);
  store8_u8_min(y + 8, _mm_srli_si128(lo, 8), scale, minimum);
  store8_u8_min(y + 16, hi, scale, minimum);
  store8_u8_min(y + 24, _mm_srli_si128(hi, 8), scale, minimum);
}
// y[0..7] = scale * (float)(uint8 lanes) + offset.
inline void store8_u8_add(float* y, __m128i v, __m256 scale, __m256 offset) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
  _mm256_storeu_ps(y, _mm256_add_ps(_mm256_mul_ps(scale, q), offset));
}

// Byte j of the result is 0xFF when bit j of the 16-bit x is set.
inline __m128i bits_to_bytes16(std::uint32_t x) {
  // Copies byte 0 of x into lanes 0..7 and byte 1 into lanes 8..15, so that each lane holds the
  // byte containing its own bit. For x = 0x0102 lanes 0..7 hold 0x02 and lanes 8..15 hold 0x01,
  // and the test below sets lanes 1 and 8.
  const __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(x)),
                                     _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  // The lowest byte of the constant is 0x01, so lane j tests bit j % 8. Comparing with the mask
  // rather than with zero turns a set bit into 0xFF.
  const __m128i mask = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm_cmpeq_epi8(_mm_and_si128(v, mask), mask);
}

// Also needed after a right shift by 4: there is no per-byte shift, so the 16-bit shift used here
// drags the low bits of the upper byte into the lower one, and this mask removes them.
inline __m128i low_nibbles_mask() { return _mm_set1_epi8(0x0F); }

// ---- Plain element types ----

void rows_f16(const std::uint8_t* src, std::size_t n, float* y) {
  // For the plain element types n counts elements, not blocks. Full groups of eight go through the
  // vector path and the remaining n % 8 through the scalar decoder, so neither src nor y is
  // touched past element n.
  std::size_t i = 0;
  // The conversion instruction quiets signalling NaNs, as the scalar decoder does.
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_cvtph_ps(load16(src + 2 * i)));
  for (; i < n; ++i) decode_f16_element(src + 2 * i, y + i);
}

// A bf16 value is the upper half of a 32-bit float, so widening is a shift by 16. The rest of the
// work makes signalling NaNs quiet while leaving every other bit pattern alone.
void rows_bf16(const std::uint8_t* src, std::size_t n, float* y) {
  std::size_t i = 0;
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFF0000), inf = _mm256_set1_epi32(0x7F800000);
  const __m256i quiet = _mm256_set1_epi32(0x00400000);
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_slli_epi32(_mm256_cvtepu16_epi32(load16(src + 2 * i)), 16);
    // With the sign masked off, a NaN is any pattern above infinity, and the signed integer
    // compare is valid because bit 31 is clear. Infinity itself (0x7F80) is not greater and stays
    // as it is; 0x7F81 becomes 0x7FC10000.
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(x, abs_mask), inf);
    _mm256_storeu_ps(y + i, _mm256_castsi256_ps(_mm256_or_si256(x, _mm256_and_si256(nan, quiet))));
  }
  for (; i < n; ++i) decode_bf16_element(src + 2 * i, y + i);
}

// E4M3 computed, not looked up: normal magnitudes by rebiasing the exponent,
// subnormals as m * 2^-9, the NaN codes and both zeros as +0 (the table's values).
void rows_f8_e4m3(const std::uint8_t* src, std::size_t n, float* y) {
  std::size_t i = 0;
  const __m256i mag_mask = _mm256_set1_epi32(0x7F), sign_bit = _mm256_set1_epi32(0x80);
  // The bias 120 is the float exponent bias 127 minus the E4M3 bias 7.
  const __m256i bias = _mm256_set1_epi32(120 << 23), nan_code = _mm256_set1_epi32(0x7F);
  const __m256i seven = _mm256_set1_epi32(7), zero = _mm256_setzero_si256();
  const __m256 sub_scale = _mm256_set1_ps(0x1p-9f);
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_cvtepu8_epi32(load8(src + i));
    const __m256i mag = _mm256_and_si256(x, mag_mask);
    // The shift by 20 puts the four exponent bits at bit 23 and the three mantissa bits at the top
    // of the float's mantissa. For 0x38 this gives 0x03800000 + 0x3C000000 = 0x3F800000, which is
    // 1.0.
    const __m256 normal = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(mag, 20), bias));
    const __m256 subnormal = _mm256_mul_ps(_mm256_cvtepi32_ps(mag), sub_scale);
    // Magnitudes 0..7 have a zero exponent field and take the subnormal value, for example 0x01
    // gives 2^-9. The rebiased value would be wrong for them because it implies a leading one.
    const __m256 is_normal = _mm256_castsi256_ps(_mm256_cmpgt_epi32(mag, seven));
    __m256 v = _mm256_blendv_ps(subnormal, normal, is_normal);
    v = _mm256_or_ps(v, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(x, sign_bit), 24)));
    const __m256i to_zero = _mm256_or_si256(_mm256_cmpeq_epi32(mag, nan_code), _mm256_cmpeq_epi32(mag, zero));
    // Clearing comes after the sign has been merged in, so 0x80 and 0xFF lose their sign bit too
    // and give +0, not -0.
    _mm256_storeu_ps(y + i, _mm256_andnot_ps(_mm256_castsi256_ps(to_zero), v));
  }
  // The tail reads the table directly, so the computed values above must equal its entries
  // exactly, or a value would depend on its position in the row.
  for (; i < n; ++i) y[i] = e4m3_value_table[src[i]];
}

// ---- Legacy formats ----

inline void q4_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q4_0>(p);
  const __m256 d = _mm256_set1_ps(f16_to_f32(b.d));
  const __m128i q = load16(b.qs), eight = _mm_set1_epi8(8);
  // Codes 0..15 become -8..7. The low nibbles of all sixteen bytes are elements 0..15 and the high
  // nibbles elements 16..31, so the two halves of a byte end up sixteen elements apart.
  store16_i8(y, _mm_sub_epi8(_mm_and_si128(q, low_nibbles_mask()), eight), d);
  store16_i8(y + 16, _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), low_nibbles_mask()), eight), d);
}

// Same nibble order as q4_0, but the codes stay unsigned and the block's own offset m is added
// after scaling: code 15 gives 15 * d + m.
inline void q4_1(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q4_1>(p);
  const __m256 d = _mm256_set1_ps(f16_to_f32(b.d)), m = _mm256_set1_ps(f16_to_f32(b.m));
  const __m128i q = load16(b.qs);
  const __m128i lo = _mm_and_si128(q, low_nibbles_mask()), hi = _mm_and_si128(_mm_srli_epi16(q, 4), low_nibbles_mask());
  store8_u8_add(y, lo, d, m);
  store8_u8_add(y + 8, _mm_srli_si128(lo, 8), d, m);
  store8_u8_add(y + 16, hi, d, m);
  store8_u8_add(y + 24, _mm_srli_si128(hi, 8), d, m);
}

// The 5-bit codes of Q5_0/Q5_1: low nibbles plus qh bits 0..15, high nibbles plus bits 16..31.
inline void q5_codes(const std::uint8_t* qs, std::uint32_t qh, __m128i& lo, __m128i& hi) {
  const __m128i q = load16(qs), sixteen = _mm_set1_epi8(16);
  // bits_to_bytes16 gives 0xFF or 0, and the AND with sixteen reduces that to the fifth code bit.
  // If bit 17 of qh is set, for instance, hi lane 1 (element 17) gains 16.
  lo = _mm_or_si128(_mm_and_si128(q, low_nibbles_mask()), _mm_and_si128(bits_to_bytes16(qh & 0xFFFF), sixteen));
  hi = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(q, 4), low_nibbles_mask()), _mm_and_si128(bits_to_bytes16(qh >> 16), sixteen));
}

// The 5-bit codes 0..31 are centred by subtracting 16, giving -16..15; they fit a signed byte, so
// the signed store can be used.
inline void q5_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q5_0>(p);
  const __m256 d = _mm256_set1_ps(f16_to_f32(b.d));
  __m128i lo, hi;
  q5_codes(b.qs, b.qh, lo, hi);
  const __m128i sixteen = _mm_set1_epi8(16);
  store16_i8(y, _mm_sub_epi8(lo, sixteen), d);
  store16_i8(y + 16, _mm_sub_epi8(hi, sixteen), d);
}

// Takes the same codes as q5_0 but leaves them uncentred, since m carries the offset here.
inline void q5_1(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q5_1>(p);
  const __m256 d = _mm256_set1_ps(f16_to_f32(b.d)), m = _mm256_set1_ps(f16_to_f32(b.m));
  __m128i lo, hi;
  q5_codes(b.qs, b.qh, lo, hi);
  store8_u8_add(y, lo, d, m);
  store8_u8_add(y + 8, _mm_srli_si128(lo, 8), d, m);
  store8_u8_add(y + 16, hi, d, m);
  store8_u8_add(y + 24, _mm_srli_si128(hi, 8), d, m);
}

inline void q8_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q8_0>(p);
  store32_i8(y, load32(b.qs), _mm256_set1_ps(f16_to_f32(b.d)));
}

// Decodes as q8_0 does; the extra field s takes no part in the values, it only moves qs two bytes
// further into the block.
inline void q8_1(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q8_1>(p);
  store32_i8(y, load32(b.qs), _mm256_set1_ps(f16_to_f32(b.d)));
}

// Here d is already a 32-bit float, so there is no half conversion. The bsums array is not needed
// for decoding.
inline void q8_k(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q8_K>(p);
  const __m256 d = _mm256_set1_ps(b.d);
  for (int j = 0; j < 256; j += 32) store32_i8(y + j, load32(b.qs + j), d);
}

// ---- K formats ----

inline void q2_k(const std::uint8_t* p, float* y) {
  // The 256 values form sixteen runs of sixteen, each with its own byte in scales. A group of 32
  // code bytes holds 128 values as four bit planes: bits 0..1 of all 32 bytes come first, then
  // bits 2..3, and so on.
  const auto& b = as<blocks::Q2_K>(p);
  const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
  const __m128i three = _mm_set1_epi8(3);
  int is = 0;
  for (int half = 0; half < 2; ++half) {
    const std::uint8_t* q = b.qs + 32 * half;
    const __m128i q0 = load16(q), q1 = load16(q + 16);
    for (int shift = 0; shift < 8; shift += 2) {
      const __m128i cnt = _mm_cvtsi32_si128(shift);
      for (int part = 0; part < 2; ++part) {
        // The loop nesting makes is follow element order. Half 1, shift 4, part 1 uses scales[13]
        // and writes elements 208..223, which is 13 * 16 onwards.
        const std::uint8_t sc = b.scales[is++];
        const __m256 dl = _mm256_set1_ps(d * static_cast<float>(sc & 0xF));
        // The low nibble is the scale and the high nibble the minimum; both products are formed
        // before any code is used, to match the scalar rounding.
        const __m256 ml = _mm256_set1_ps(dmin * static_cast<float>(sc >> 4));
        // Shifting 16-bit lanes mixes in bits from the neighbouring byte, and the AND with three
        // leaves the wanted pair alone.
        const __m128i c = _mm_and_si128(_mm_srl_epi16(part ? q1 : q0, cnt), three);
        store8_u8_min(y, c, dl, ml);
        store8_u8_min(y + 8, _mm_srli_si128(c, 8), dl, ml);
        y += 16;
      }
    }
  }
}

// Each value is a 3-bit code: two low bits from qs, laid out in bit planes as in q2_k, and a third
// from hmask. There is no minimum; the signed scales from q3_k_scales, -32..31, apply to runs of
// sixteen.
inline void q3_k(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q3_K>(p);
  const float d = f16_to_f32(b.d);
  int s[16];
  q3_k_scales(b.scales, s);
  const __m128i three = _mm_set1_epi8(3), four = _mm_set1_epi8(4), zero = _mm_setzero_si128();
  const __m128i hm0 = load16(b.hmask), hm1 = load16(b.hmask + 16);
  int is = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i q0 = load16(b.qs + 32 * half), q1 = load16(b.qs + 32 * half + 16);
    for (int j = 0; j < 4; ++j) {
      const __m128i cnt = _mm_cvtsi32_si128(2 * j);
      // All eight passes of 32 values reuse the same 32 hmask bytes, each pass reading a different
      // bit: bits 0..3 for the first half, 4..7 for the second.
      const __m128i mask = _mm_set1_epi8(static_cast<char>(1 << (4 * half + j)));
      for (int part = 0; part < 2; ++part) {
        const __m256 dl = _mm256_set1_ps(d * static_cast<float>(s[is++]));
        const __m128i c = _mm_and_si128(_mm_srl_epi16(part ? q1 : q0, cnt), three);
        const __m128i clear = _mm_cmpeq_epi8(_mm_and_si128(part ? hm1 : hm0, mask), zero);
        // A clear high bit subtracts 4, a set one leaves the code alone, so the range is -4..3.
        // With low bits 1 the value is 1 when the bit is set and -3 when it is clear.
        store16_i8(y, _mm_sub_epi8(c, _mm_and_si128(clear, four)), dl);
        y += 16;
      }
    }
  }
}

// Eight runs of 32 values, handled in pairs because 32 code bytes carry two runs: the low nibbles
// belong to run is and the high nibbles to run is + 1.
inline void q4_k(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q4_K>(p);
  const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
  const __m256i nib = _mm256_set1_epi8(0x0F);
  for (int is = 0; is < 8; is += 2) {
    std::uint8_t sc, m;
    q4_k_scale_min(is, b.scales, sc, m);
    const __m256 d1 = _mm256_set1_ps(d * static_cast<float>(sc)), m1 = _mm256_set1_ps(dmin * static_cast<float>(m));
    // This call overwrites sc and m, so d1 and m1 must be built before it.
    q4_k_scale_min(is + 1, b.scales, sc, m);
    const __m256 d2 = _mm256_set1_ps(d * static_cast<float>(sc)), m2 = _mm256_set1_ps(dmin * static_cast<float>(m));
    // As is advances by 2, the offset 16 * is advances by the 32 bytes of one pair.
    const __m256i q = load32(b.qs + 16 * is);
    store32_u8_min(y, _mm256_and_si256(q, nib), d1, m1);
    store32_u8_min(y + 32, _mm256_and_si256(_mm256_srli_epi16(q, 4), nib), d2, m2);
    y += 64;
  }
}

// Works like q4_k, with a fifth code bit taken from qh. The same 32 qh bytes serve all four
// passes: bit is for the low-nibble run and bit is + 1 for the high-nibble run.
inline void q5_k(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q5_K>(p);
  const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
  const __m256i nib = _mm256_set1_epi8(0x0F), sixteen = _mm256_set1_epi8(16);
  const __m256i qh = load32(b.qh);
  for (int is = 0; is < 8; is += 2) {
    std::uint8_t sc, m;
    q4_k_scale_min(is, b.scales, sc, m);
    const __m256 d1 = _mm256_set1_ps(d * static_cast<float>(sc)), m1 = _mm256_set1_ps(dmin * static_cast<float>(m));
    q4_k_scale_min(is + 1, b.scales, sc, m);
    const __m256 d2 = _mm256_set1_ps(d * static_cast<float>(sc)), m2 = _mm256_set1_ps(dmin * static_cast<float>(m));
    // For is = 6 the second mask is 0x80, which is negative as a signed byte. Testing for equality
    // with the mask, as below, works for that bit as well, where a signed greater-than-zero test
    // would not.
    const __m256i u1 = _mm256_set1_epi8(static_cast<char>(1 << is)), u2 = _mm256_set1_epi8(static_cast<char>(2 << is));
    const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u1), u1), sixteen);
    const __m256i h2 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u2), u2), sixteen);
    const __m256i q = load32(b.qs + 16 * is);
    // The nibble is at most 15 and h1 is 0 or 16, so the addition cannot carry and simply sets bit
    // 4, giving codes 0..31.
    store32_u8_min(y, _mm256_add_epi8(_mm256_and_si256(q, nib), h1), d1, m1);
    store32_u8_min(y + 32, _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(q, 4), nib), h2), d2, m2);
    y += 64;
  }
}

// Each half of 128 values combines 64 bytes of low nibbles with 32 bytes of high bit pairs. The
// scales are plain signed bytes, one for every sixteen values, and there is no minimum.
inline void q6_k(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q6_K>(p);
  const float d = f16_to_f32(b.d);
  const __m256i nib = _mm256_set1_epi8(0x0F), three = _mm256_set1_epi8(3), off = _mm256_set1_epi8(32);
  for (int half = 0; half < 2; ++half) {
    const __m256i l0 = load32(b.ql + 64 * half), l1 = load32(b.ql + 64 * half + 32);
    const __m256i h = load32(b.qh + 32 * half);
    const std::int8_t* sc = b.scales + 8 * half;
    // Entry k takes its upper two bits from bits 2k and 2k + 1 of h; entries 0 and 1 use the low
    // nibbles of l0 and l1, entries 2 and 3 the high ones. The pair is masked before the left
    // shift by 4, so it reaches at most 0x30 and cannot spill into the next byte.
    const __m256i q[4] = {
        _mm256_or_si256(_mm256_and_si256(l0, nib), _mm256_slli_epi16(_mm256_and_si256(h, three), 4)),
        _mm256_or_si256(_mm256_and_si256(l1, nib),
                        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), three), 4)),
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), nib),
                        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), three), 4)),
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), nib),
                        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), three), 4)),
    };
    for (int k = 0; k < 4; ++k) {
      // Codes 0..63 become -32..31, for instance nibble 5 with high pair 2 is 37 and decodes to 5.
      const __m256i v = _mm256_sub_epi8(q[k], off);
      store16_i8(y + 32 * k, _mm256_castsi256_si128(v), _mm256_set1_ps(d * static_cast<float>(sc[2 * k])));
      store16_i8(y + 32 * k + 16, _mm256_extracti128_si256(v, 1),
                 _mm256_set1_ps(d * static_cast<float>(sc[2 * k + 1])));
    }
    y += 128;
  }
}

// ---- IQ formats ----

// Lane j: -1.0 when bit j of the sign byte is set, else +1.0.
inline __m256 signs8(unsigned s) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(s)), bit), bit);
  // A matching lane is all ones; shifting it left by 31 keeps just the float sign bit, and OR-ing
  // that into 1.0 gives -1.0.
  return _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_castsi256_ps(_mm256_slli_epi32(set, 31)));
}
// Eight unsigned grid bytes as floats.
inline __m256 grid8(std::uint64_t g) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(g))));
}
// Joins two 4-value grid entries into one run of eight: g1 fills lanes 0..3 and g2 lanes 4..7.
inline __m256 grid4x2(std::uint32_t g1, std::uint32_t g2) {
  return grid8(static_cast<std::uint64_t>(g1) | (static_cast<std::uint64_t>(g2) << 32));
}
// y = scale * grid * sign, in that order.
inline void store_signed(float* y, __m256 scale, __m256 grid, unsigned signs) {
  _mm256_storeu_ps(y, _mm256_mul_ps(_mm256_mul_ps(scale, grid), signs8(signs)));
}

// Each of the eight 8-byte groups yields 32 values. The first word holds four 8-bit grid indices;
// the second holds four 7-bit sign indices and, in its top four bits, the group scale.
inline void iq2_xxs(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ2_XXS>(p);
  const float d = f16_to_f32(b.d);
  for (int ib = 0; ib < 8; ++ib) {
    std::uint32_t aux[2];
    // The offset 2 skips d. Copying the bytes out reads two 16-bit fields as one 32-bit word
    // without depending on alignment.
    std::memcpy(aux, p + 2 + 8 * ib, 8);
    // The half step keeps the scale non-zero for nibble 0: nibble 0 gives d * 0.125 and nibble 3
    // gives d * 0.875.
    const __m256 db = _mm256_set1_ps(d * (0.5f + static_cast<float>(aux[1] >> 28)) * 0.25f);
    for (int l = 0; l < 4; ++l) {
      // Seven stored bits cover eight signs because the table derives the last one from parity.
      // Index 1 has one set bit, so it expands to 0x81 and negates lanes 0 and 7.
      store_signed(y, db, grid8(iq2xxs_grid[(aux[0] >> (8 * l)) & 0xFF]), ksigns_iq2xs[(aux[1] >> (7 * l)) & 127]);
      y += 8;
    }
  }
}

inline void iq2_xs(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ2_XS>(p);
  const float d = f16_to_f32(b.d);
  for (int ib = 0; ib < 8; ++ib) {
    // Each scale byte covers 32 values: its low nibble the first sixteen (l = 0, 1), its high
    // nibble the rest.
    const __m256 db[2] = {_mm256_set1_ps(d * (0.5f + static_cast<float>(b.scales[ib] & 0xF)) * 0.25f),
                          _mm256_set1_ps(d * (0.5f + static_cast<float>(b.scales[ib] >> 4)) * 0.25f)};
    for (int l = 0; l < 4; ++l) {
      const std::uint16_t q = b.qs[4 * ib + l];
      // The low nine bits pick the grid entry and the upper seven the signs: q = 0x0A03 gives grid
      // entry 3 and sign index 5.
      store_signed(y, db[l / 2], grid8(iq2xs_grid[q & 511]), ksigns_iq2xs[q >> 9]);
      y += 8;
    }
  }
}

// Unlike iq2_xs, the signs are whole bytes, kept in the second 32 bytes of qs, so all eight are
// independent and no parity table is used. The first 32 bytes are the low parts of the grid
// indices.
inline void iq2_s(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ2_S>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  const std::uint8_t* signs = b.qs + 32;
  for (int ib = 0; ib < 8; ++ib) {
    const __m256 db[2] = {_mm256_set1_ps(d * (0.5f + static_cast<float>(b.scales[ib] & 0xF)) * 0.25f),
                          _mm256_set1_ps(d * (0.5f + static_cast<float>(b.scales[ib] >> 4)) * 0.25f)};
    for (int l = 0; l < 4; ++l) {
      // Bits 2l and 2l + 1 of qh[ib] become index bits 8 and 9, giving 0..1023. For l = 3 and qh =
      // 0xC0 the shift by 2 gives 0x300, so 768 is added.
      store_signed(y, db[l / 2], grid8(iq2s_grid[qs[l] | ((b.qh[ib] << (8 - 2 * l)) & 0x300)]), signs[l]);
      y += 8;
    }
    qs += 4;
    signs += 4;
  }
}

inline void iq3_xxs(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ3_XXS>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  for (int ib = 0; ib < 8; ++ib) {
    std::uint32_t aux;
    // The 64 index bytes come first; behind them is one 32-bit word per group with four 7-bit sign
    // indices and the scale in the top four bits.
    std::memcpy(&aux, b.qs + 64 + 4 * ib, 4);
    // The last factor is 0.5 here, not the 0.25 of the IQ2 decoders.
    const __m256 db = _mm256_set1_ps(d * (0.5f + static_cast<float>(aux >> 28)) * 0.5f);
    for (int l = 0; l < 4; ++l) {
      store_signed(y, db, grid4x2(iq3xxs_grid[qs[2 * l]], iq3xxs_grid[qs[2 * l + 1]]),
                   ksigns_iq2xs[(aux >> (7 * l)) & 127]);
      y += 8;
    }
    qs += 8;
  }
}

inline void iq3_s(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ3_S>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  const std::uint8_t* signs = b.signs;
  for (int ib = 0; ib < 8; ++ib) {
    const unsigned nib = (b.scales[ib / 2] >> (4 * (ib % 2))) & 0xF;
    // The nibble stands for an odd multiplier from 1 to 31: nibble 5 gives 11 * d.
    const __m256 db = _mm256_set1_ps(d * static_cast<float>(1 + 2 * static_cast<int>(nib)));
    const unsigned qh = b.qh[ib];
    for (int l = 0; l < 4; ++l) {
      // Each index has a ninth bit in qh: bit 2l goes with the first index of the pair and bit 2l
      // + 1 with the second, which is why the next shift is one smaller. Swapping them would pick
      // wrong entries without leaving the table.
      const std::uint32_t g1 = iq3s_grid[qs[2 * l] | ((qh << (8 - 2 * l)) & 256)];
      const std::uint32_t g2 = iq3s_grid[qs[2 * l + 1] | ((qh << (7 - 2 * l)) & 256)];
      store_signed(y, db, grid4x2(g1, g2), signs[l]);
      y += 8;
    }
    qs += 8;
    signs += 4;
  }
}

// y = scale * (grid + delta), eight signed grid values.
inline void store_iq1(float* y, __m256 scale, std::uint64_t g, float delta) {
  const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(static_cast<long long>(g))));
  // The delta is added before scaling, unlike the offsets elsewhere: grid value -1 with delta
  // 0.125 gives -0.875 * scale. Sums like these are exact in float, so only the product rounds.
  _mm256_storeu_ps(y, _mm256_mul_ps(scale, _mm256_add_ps(v, _mm256_set1_ps(delta))));
}

inline void iq1_s(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ1_S>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  for (int ib = 0; ib < 8; ++ib) {
    // Each 16-bit word packs four 3-bit index extensions in bits 0..11, the scale in bits 12..14
    // and the sign of delta in bit 15. The word 0xA010 means scale 5 * d, delta -0.125 and an
    // extra 512 on the second index.
    const unsigned qh = b.qh[ib];
    const __m256 dl = _mm256_set1_ps(d * static_cast<float>(2 * ((qh >> 12) & 7) + 1));
    const float delta = (qh & 0x8000u) ? -0.125f : 0.125f;
    for (int l = 0; l < 4; ++l) {
      store_iq1(y, dl, iq1s_grid[qs[l] | (((qh >> (3 * l)) & 7u) << 8)], delta);
      y += 8;
    }
    qs += 4;
  }
}

inline void iq1_m(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ1_M>(p);
  // The block scale must be gathered from the scale words first, as this layout has no d field.
  const float d = f16_to_f32(iq1_m_scale_bits(b));
  const std::uint8_t* qs = b.qs;
  const std::uint8_t* qh = b.qh;
  for (int ib = 0; ib < 8; ++ib) {
    // One scale word serves two groups, with bits 0..5 for the even one and 6..11 for the odd one.
    // Bits 12..15 belong to the block scale, so the two masks with 7 below must stay.
    const unsigned s = static_cast<unsigned>(b.scales[ib / 2]) >> (6 * (ib % 2));
    const __m256 dl1 = _mm256_set1_ps(d * static_cast<float>(2 * (s & 7) + 1));
    const __m256 dl2 = _mm256_set1_ps(d * static_cast<float>(2 * ((s >> 3) & 7) + 1));
    // Each nibble of qh serves one run of eight: three bits extend the grid index and the fourth
    // selects the sign of delta. So delta can change every eight values here, while dl1 and dl2
    // each cover sixteen.
    store_iq1(y, dl1, iq1s_grid[qs[0] | ((qh[0] << 8) & 0x700u)], (qh[0] & 0x08) ? -0.125f : 0.125f);
    store_iq1(y + 8, dl1, iq1s_grid[qs[1] | ((qh[0] << 4) & 0x700u)], (qh[0] & 0x80) ? -0.125f : 0.125f);
    store_iq1(y + 16, dl2, iq1s_grid[qs[2] | ((qh[1] << 8) & 0x700u)], (qh[1] & 0x08) ? -0.125f : 0.125f);
    store_iq1(y + 24, dl2, iq1s_grid[qs[3] | ((qh[1] << 4) & 0x700u)], (qh[1] & 0x80) ? -0.125f : 0.125f);
    y += 32;
    qs += 4;
    qh += 2;
  }
}

// 16 nibbles looked up in a 16-entry signed byte table: low nibbles, then high nibbles.
inline void lookup_nibbles(const std::uint8_t* qs16, __m128i table, __m128i& lo, __m128i& hi) {
  const __m128i q = load16(qs16);
  // The byte shuffle returns 0 for an index with bit 7 set. Masked indices are 0..15, so each one
  // selects a real table entry.
  lo = _mm_shuffle_epi8(table, _mm_and_si128(q, low_nibbles_mask()));
  hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(q, 4), low_nibbles_mask()));
}

// 32 values from 16 code bytes looked up in `table`, times `scale`.
inline void store32_nibbles(float* y, const std::uint8_t* qs16, __m128i table, __m256 scale) {
  __m128i lo, hi;
  lookup_nibbles(qs16, table, lo, hi);
  store16_i8(y, lo, scale);
  store16_i8(y + 16, hi, scale);
}

inline void iq4_nl(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ4_NL>(p);
  // The codes are indices into a table of signed values, so nothing is subtracted before scaling.
  store32_nibbles(y, b.qs, load16(kvalues_iq4nl), _mm256_set1_ps(f16_to_f32(b.d)));
}

inline void iq4_xs(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ4_XS>(p);
  const float d = f16_to_f32(b.d);
  const unsigned scales_h = b.scales_h;
  const __m128i table = load16(kvalues_iq4nl);
  for (int ib = 0; ib < 8; ++ib) {
    // The 6-bit scale has its low four bits in scales_l, two groups to a byte, and its upper two
    // in scales_h. Nibble 5 with upper bits 2 gives 37, and the scale used is 37 - 32 = 5.
    const int ls = static_cast<int>(((b.scales_l[ib / 2] >> (4 * (ib % 2))) & 0xF) | (((scales_h >> (2 * ib)) & 3) << 4));
    store32_nibbles(y, b.qs + 16 * ib, table, _mm256_set1_ps(d * static_cast<float>(ls - 32)));
    y += 32;
  }
}

inline void mxfp4(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::MXFP4>(p);
  // The table's values are doubled so that they fit integer bytes; mxfp4_scale is halved to match.
  // Changing one without the other would scale every value by two.
  store32_nibbles(y, b.qs, load16(kvalues_fp4), _mm256_set1_ps(mxfp4_scale(b.e)));
}

inline void nvfp4(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::NVFP4>(p);
  const __m128i table = load16(kvalues_fp4);
  for (int k = 0; k < 2; ++k) {  // two sub-blocks (16 code bytes) at a time
    __m128i lo, hi;
    lookup_nibbles(b.qs + 16 * k, table, lo, hi);
    const __m256 s0 = _mm256_set1_ps(ue4m3_scale_table[b.scales[2 * k]]);
    const __m256 s1 = _mm256_set1_ps(ue4m3_scale_table[b.scales[2 * k + 1]]);
    // A sub-block is eight code bytes: their low nibbles give its first eight values and their
    // high nibbles the next eight. The output therefore alternates lo and hi every eight values,
    // not every sixteen as in store32_nibbles.
    store8_i8(y + 32 * k, lo, s0);
    store8_i8(y + 32 * k + 8, hi, s0);
    store8_i8(y + 32 * k + 16, _mm_srli_si128(lo, 8), s1);
    store8_i8(y + 32 * k + 24, _mm_srli_si128(hi, 8), s1);
  }
}

// ---- Ternary and 2-bit formats ----

inline void tq2_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::TQ2_0>(p);
  const __m256 d = _mm256_set1_ps(f16_to_f32(b.d));
  const __m256i three = _mm256_set1_epi8(3), one = _mm256_set1_epi8(1);
  for (int g = 0; g < 2; ++g) {
    const __m256i q = load32(b.qs + 32 * g);
    for (int l = 0; l < 4; ++l) {
      const __m256i c = _mm256_and_si256(_mm256_srl_epi16(q, _mm_cvtsi32_si128(2 * l)), three);
      // Codes 0, 1 and 2 mean -1, 0 and +1; a code of 3 is not rejected and decodes to 2 * d.
      store32_i8(y, _mm256_sub_epi8(c, one), d);
      y += 32;
    }
  }
}

// Base-3 digit n of 16 bytes held as 16-bit lanes, minus one, as 16 signed bytes.
inline __m128i ternary16(__m256i bytes16, int pow3) {
  // Keeping the low eight bits of byte * 3^n drops the digits ahead of digit n, as the 8-bit wrap
  // does in ternary_digit. Multiplying by 3 then leaves the digit above bit 7. For byte 200 and n
  // = 1: 600 & 255 = 88, 88 * 3 = 264, digit 1, result 0.
  const __m256i q = _mm256_and_si256(_mm256_mullo_epi16(bytes16, _mm256_set1_epi16(static_cast<short>(pow3))),
                                     _mm256_set1_epi16(0xFF));
  const __m256i t = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(q, _mm256_set1_epi16(3)), 8),
                                     _mm256_set1_epi16(1));
  // Packing the two 128-bit halves keeps the elements in order; a 256-bit pack works per half and
  // would interleave them.
  return _mm_packs_epi16(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}
// The same for 8 bytes (result in the low 8 lanes).
inline __m128i ternary8(__m128i bytes8, int pow3) {
  const __m128i q = _mm_and_si128(_mm_mullo_epi16(bytes8, _mm_set1_epi16(static_cast<short>(pow3))), _mm_set1_epi16(0xFF));
  const __m128i t = _mm_sub_epi16(_mm_srli_epi16(_mm_mullo_epi16(q, _mm_set1_epi16(3)), 8), _mm_set1_epi16(1));
  // Packing t with itself repeats the eight results in the upper half, which callers ignore.
  return _mm_packs_epi16(t, t);
}
constexpr int kPow3[5] = {1, 3, 9, 27, 81};

inline void tq1_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::TQ1_0>(p);
  const float df = f16_to_f32(b.d);
  const __m256 d = _mm256_set1_ps(df);
  // The 48 bytes give five digits each, 240 values. The first 32 bytes are laid out digit by digit
  // in rows of 32, the last 16 in rows of 16 from element 160. The four qh bytes supply the final
  // 16 values with four digits each.
  const __m256i a0 = _mm256_cvtepu8_epi16(load16(b.qs)), a1 = _mm256_cvtepu8_epi16(load16(b.qs + 16));
  const __m256i a2 = _mm256_cvtepu8_epi16(load16(b.qs + 32));
  for (int n = 0; n < 5; ++n) {
    store16_i8(y + 32 * n, ternary16(a0, kPow3[n]), d);
    store16_i8(y + 32 * n + 16, ternary16(a1, kPow3[n]), d);
    store16_i8(y + 160 + 16 * n, ternary16(a2, kPow3[n]), d);
  }
  // Scalar order: (t - 1) * d; the product commutes, so d * (t - 1) is the same value.
  for (unsigned n = 0; n < 4; ++n)
    for (int m = 0; m < 4; ++m) y[240 + 4 * n + m] = static_cast<float>(ternary_digit(b.qh[m], n) - 1) * df;
}

inline void ptq1_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::PTQ1_0>(p);
  const float df = f16_to_f32(b.d);
  const __m256 d = _mm256_set1_ps(df);
  const __m256i a0 = _mm256_cvtepu8_epi16(load16(b.qs));
  // Only eight qs bytes are left here. A 16-byte load from this position would take in qh and d
  // and run past the end of the 28-byte block.
  const __m128i a1 = _mm_cvtepu8_epi16(load8(b.qs + 16));
  for (int n = 0; n < 5; ++n) {
    store16_i8(y + 16 * n, ternary16(a0, kPow3[n]), d);
    store8_i8(y + 80 + 8 * n, ternary8(a1, kPow3[n]), d);
  }
  // The last eight values come from the first four digits of the two qh bytes: 80 + 40 + 8 = 128.
  for (unsigned n = 0; n < 4; ++n)
    for (int j = 0; j < 2; ++j) y[120 + 2 * n + j] = df * static_cast<float>(ternary_digit(b.qh[j], n) - 1);
}

// One group of the tq2_0 layout: element 32k + m is bits 2k and 2k + 1 of byte m, minus one.
inline void ptq1_0r(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::PTQ1_0R>(p);
  const __m256 d = _mm256_set1_ps(f16_to_f32(b.d));
  const __m256i q = load32(b.codes), three = _mm256_set1_epi8(3), one = _mm256_set1_epi8(1);
  for (int k = 0; k < 4; ++k) {
    const __m256i c = _mm256_and_si256(_mm256_srl_epi16(q, _mm_cvtsi32_si128(2 * k)), three);
    store32_i8(y + 32 * k, _mm256_sub_epi8(c, one), d);
  }
}

// Codes packed four to a byte, element i in bits 2*(i%4) of byte i/4: eight elements per two bytes.
inline void two_bit_codes(const std::uint8_t* codes, int n, float dv, float* y) {
  // n must be a multiple of 8. Neighbouring elements share a byte here, so each lane needs its own
  // shift count instead of one shift for the whole register. Byte 0xE4 gives codes 0, 1, 2, 3 and
  // thus -d, 0, d and 2 * d.
  const __m256 d = _mm256_set1_ps(dv);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i three = _mm256_set1_epi32(3), one = _mm256_set1_epi32(1);
  for (int i = 0; i < n; i += 8) {
    std::uint16_t pair;
    std::memcpy(&pair, codes + i / 4, 2);
    const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(pair), shifts), three);
    _mm256_storeu_ps(y + i, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_sub_epi32(c, one))));
  }
}

inline void q2_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q2_0>(p);
  two_bit_codes(b.codes, 64, f16_to_f32(b.d), y);
}

inline void pq2_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::PQ2_0>(p);
  two_bit_codes(b.codes, 128, f16_to_f32(b.d), y);
}

inline void q1_0(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q1_0>(p);
  const __m256 d = _mm256_set1_ps(f16_to_f32(b.d));
  const __m256i shifts = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i one = _mm256_set1_epi32(1);
  for (int k = 0; k < 16; ++k) {
    // Lane j takes bit j of the byte, so element 8k + j comes from bit j of bits[k]. Byte 0x05
    // gives +d, -d, +d and then five times -d.
    const __m256i bit = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(b.bits[k]), shifts), one);
    const __m256i pm = _mm256_sub_epi32(_mm256_add_epi32(bit, bit), one);  // 2 * bit - 1
    _mm256_storeu_ps(y + 8 * k, _mm256_mul_ps(d, _mm256_cvtepi32_ps(pm)));
  }
}

// ---- Row loops ----

template <void (*Decode)(const std::uint8_t*, float*), std::size_t Bytes, std::size_t Size>
void rows(const std::uint8_t* src, std::size_t blocks, float* y) {
  // Blocks are contiguous in both buffers, so src needs blocks * Bytes bytes and y needs room for
  // blocks * Size floats. With zero blocks nothing is read or written.
  for (std::size_t b = 0; b < blocks; ++b) Decode(src + b * Bytes, y + b * Size);
}

// Takes the source stride from sizeof(B), so B must be the layout Decode reads and Size the number
// of floats it writes. A mismatch still compiles but shifts every block after the first.
template <class B, void (*Decode)(const std::uint8_t*, float*), std::size_t Size>
constexpr RowDecoder row_decoder() {
  return rows<Decode, sizeof(B), Size>;
}

// Indexed by quant_code(type), so the position of an entry is its meaning: the order must follow
// those codes, and inserting a line shifts all the entries behind it. Entries missing at the end
// would become null without a compile error.
constexpr RowDecoder kRowDecoders[kQuantTypeCount] = {
    nullptr,                                   // F32 (copied by the caller)
    rows_f16,                                  // F16
    rows_bf16,                                 // BF16
    rows_f8_e4m3,                              // F8E4M3
    row_decoder<blocks::Q1_0, q1_0, 128>(),    // Q1_0
    row_decoder<blocks::Q2_0, q2_0, 64>(),     // Q2_0
    row_decoder<blocks::PQ2_0, pq2_0, 128>(),  // PQ2_0
    row_decoder<blocks::TQ1_0, tq1_0, 256>(),  // TQ1_0
    row_decoder<blocks::TQ2_0, tq2_0, 256>(),  // TQ2_0
    row_decoder<blocks::PTQ1_0, ptq1_0, 128>(),     // PTQ1_0
    row_decoder<blocks::PTQ1_0R, ptq1_0r, 128>(),   // PTQ1R
    nullptr,                                        // TQ2T (scalar, against a codebook)
    nullptr,                                        // TQK6
    nullptr,                                        // TQK7
    row_decoder<blocks::Q4_0, q4_0, 32>(),          // Q4_0
    row_decoder<blocks::Q4_1, q4_1, 32>(),          // Q4_1
    row_decoder<blocks::Q5_0, q5_0, 32>(),          // Q5_0
    row_decoder<blocks::Q5_1, q5_1, 32>(),          // Q5_1
    row_decoder<blocks::Q8_0, q8_0, 32>(),          // Q8_0
    row_decoder<blocks::Q8_1, q8_1, 32>(),          // Q8_1
    row_decoder<blocks::Q8_K, q8_k, 256>(),         // Q8K
    row_decoder<blocks::Q2_K, q2_k, 256>(),         // Q2K
    row_decoder<blocks::Q3_K, q3_k, 256>(),         // Q3K
    row_decoder<blocks::Q4_K, q4_k, 256>(),         // Q4K
    row_decoder<blocks::Q5_K, q5_k, 256>(),         // Q5K
    row_decoder<blocks::Q6_K, q6_k, 256>(),         // Q6K
    row_decoder<blocks::IQ1_S, iq1_s, 256>(),       // IQ1S
    row_decoder<blocks::IQ1_M, iq1_m, 256>(),       // IQ1M
    row_decoder<blocks::IQ2_XXS, iq2_xxs, 256>(),   // IQ2XXS
    row_decoder<blocks::IQ2_XS, iq2_xs, 256>(),     // IQ2XS
    row_decoder<blocks::IQ2_S, iq2_s, 256>(),       // IQ2S
    row_decoder<blocks::IQ3_XXS, iq3_xxs, 256>(),   // IQ3XXS
    row_decoder<blocks::IQ3_S, iq3_s, 256>(),       // IQ3S
    row_decoder<blocks::IQ4_XS, iq4_xs, 256>(),     // IQ4XS
    row_decoder<blocks::IQ4_NL, iq4_nl, 32>(),      // IQ4NL
    row_decoder<blocks::MXFP4, mxfp4, 32>(),        // MXFP4
    row_decoder<blocks::NVFP4, nvfp4, 64>(),        // NVFP4
};

}  // namespace

// Walks the block in the same order as ptq1_0 but writes the raw digits 0..2 instead of scaled
// floats. All 128 bytes of out are written.
std::pair<float, float> unpack_ptq1_0(const std::uint8_t* block, std::uint8_t* out) {
  const auto& b = as<blocks::PTQ1_0>(block);
  const __m256i a0 = _mm256_cvtepu8_epi16(load16(b.qs));
  const __m128i a1 = _mm_cvtepu8_epi16(load8(b.qs + 16));
  const __m128i one = _mm_set1_epi8(1);
  for (int n = 0; n < 5; ++n) {
    // ternary16 has already taken one off, so it is added back to recover the digit.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * n), _mm_add_epi8(ternary16(a0, kPow3[n]), one));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 80 + 8 * n), _mm_add_epi8(ternary8(a1, kPow3[n]), one));
  }
  for (unsigned n = 0; n < 4; ++n)
    for (int j = 0; j < 2; ++j) out[120 + 2 * n + j] = ternary_digit(b.qh[j], n);
  const float d = f16_to_f32(b.d);
  // A digit t stands for d * (t - 1), which is t * d + (-d); the pair holds that scale and offset.
  return {d, -d};
}

// Returns null for F32 and the three trellis types, so the caller must test the result before
// calling it. The code of type must be below kQuantTypeCount.
RowDecoder simd_row_decoder(QuantType type) { return kRowDecoders[quant_code(type)]; }

}  // namespace torvex
