// Slab decoding of the sequential row products and their AVX2 form (eight
// rows per vector). See exact_rows.hpp.

#include "weights/exact_rows.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "quant/blocks.hpp"
#include "quant/dequant.hpp"

namespace torvex {

namespace {

[[noreturn]] void broken(const char* what) {
  logf("error: tensor product: {}", what);
  std::abort();
}

// ---- Codes of each type ----
//
// A type's code reader gives, for one block of a row, the 32 codes of its
// values [32c, 32c + 32) as bytes (chunk). The 32-value types keep their
// half-float scale at the block's start (and a minimum at kMinOffset); the
// super-block types form the A and M of each 16-value part (scales: a and m
// point at the block's first part of one lane; the next part's entries lie
// `lanes` floats further) as the type's dequantiser forms its scales and
// minima.

template <class B>
const B& as(const std::uint8_t* p) {
  return *reinterpret_cast<const B*>(p);
}

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m256i pair(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

// The hardware conversion: the same value as f16_to_f32 for every number;
// a NaN scale gives a NaN value either way.
inline float half(std::uint16_t h) { return _cvtsh_ss(h); }

inline void put2(float* a, int lanes, float v) { a[0] = a[lanes] = v; }

// Byte j of the result is 0xFF when bit j of the 16-bit x is set.
inline __m128i bits_to_bytes16(std::uint32_t x) {
  const __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(x)),
                                     _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m128i mask = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm_cmpeq_epi8(_mm_and_si128(v, mask), mask);
}

// Low nibbles for values 0..15, high nibbles for 16..31, less `offset`.
inline __m256i nibbles32(const std::uint8_t* qs, __m128i offset) {
  const __m128i q = load16(qs), nib = _mm_set1_epi8(0x0F);
  return pair(_mm_sub_epi8(_mm_and_si128(q, nib), offset), _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), nib), offset));
}

inline __m256i q5_codes(const std::uint8_t* qs, std::uint32_t qh, __m128i offset) {
  const __m128i q = load16(qs), nib = _mm_set1_epi8(0x0F), sixteen = _mm_set1_epi8(16);
  const __m128i lo = _mm_or_si128(_mm_and_si128(q, nib), _mm_and_si128(bits_to_bytes16(qh & 0xFFFF), sixteen));
  const __m128i hi = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(q, 4), nib), _mm_and_si128(bits_to_bytes16(qh >> 16), sixteen));
  return pair(_mm_sub_epi8(lo, offset), _mm_sub_epi8(hi, offset));
}

struct CodesQ8_0 {
  using B = blocks::Q8_0;
  static constexpr int kValues = 32;
  static constexpr int kMinOffset = -1;  // the half-float minimum, or none
  static __m256i chunk(const std::uint8_t* p, int) { return load32(as<B>(p).qs); }
};

struct CodesQ8_1 {
  using B = blocks::Q8_1;
  static constexpr int kValues = 32;
  static constexpr int kMinOffset = -1;  // the half-float minimum, or none
  static __m256i chunk(const std::uint8_t* p, int) { return load32(as<B>(p).qs); }
};

struct CodesQ4_0 {
  using B = blocks::Q4_0;
  static constexpr int kValues = 32;
  static constexpr int kMinOffset = -1;  // the half-float minimum, or none
  static __m256i chunk(const std::uint8_t* p, int) { return nibbles32(as<B>(p).qs, _mm_set1_epi8(8)); }
};

struct CodesQ4_1 {
  using B = blocks::Q4_1;
  static constexpr int kValues = 32;
  static constexpr int kMinOffset = 2;  // the half-float minimum, or none
  static __m256i chunk(const std::uint8_t* p, int) { return nibbles32(as<B>(p).qs, _mm_setzero_si128()); }
};

struct CodesQ5_0 {
  using B = blocks::Q5_0;
  static constexpr int kValues = 32;
  static constexpr int kMinOffset = -1;  // the half-float minimum, or none
  static __m256i chunk(const std::uint8_t* p, int) {
    const B& b = as<B>(p);
    return q5_codes(b.qs, b.qh, _mm_set1_epi8(16));
  }
};

struct CodesQ5_1 {
  using B = blocks::Q5_1;
  static constexpr int kValues = 32;
  static constexpr int kMinOffset = 2;  // the half-float minimum, or none
  static __m256i chunk(const std::uint8_t* p, int) {
    const B& b = as<B>(p);
    return q5_codes(b.qs, b.qh, _mm_setzero_si128());
  }
};

struct CodesIq4Nl {
  using B = blocks::IQ4_NL;
  static constexpr int kValues = 32;
  static constexpr int kMinOffset = -1;  // the half-float minimum, or none
  static __m256i chunk(const std::uint8_t* p, int) {
    const __m128i table = load16(kvalues_iq4nl), q = load16(as<B>(p).qs), nib = _mm_set1_epi8(0x0F);
    return pair(_mm_shuffle_epi8(table, _mm_and_si128(q, nib)), _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(q, 4), nib)));
  }
};

// The super-block types: chunks c = 0..7 of a block.
struct CodesQ8K {
  using B = blocks::Q8_K;
  static constexpr int kValues = 256;
  static __m256i chunk(const std::uint8_t* p, int c) { return load32(as<B>(p).qs + 32 * c); }
  static void scales(const std::uint8_t* p, float* a, float*, int lanes) {
    for (int s = 0; s < 16; ++s) a[s * lanes] = as<B>(p).d;
  }
};

struct CodesQ2K {
  using B = blocks::Q2_K;
  static constexpr int kValues = 256;
  static __m256i chunk(const std::uint8_t* p, int c) {
    const __m256i q = load32(as<B>(p).qs + 32 * (c / 4));
    return _mm256_and_si256(_mm256_srl_epi16(q, _mm_cvtsi32_si128(2 * (c % 4))), _mm256_set1_epi8(3));
  }
  static void scales(const std::uint8_t* p, float* a, float* m, int lanes) {
    const B& b = as<B>(p);
    const float d = half(b.d), dmin = half(b.dmin);
    for (int s = 0; s < 16; ++s) {
      a[s * lanes] = d * static_cast<float>(b.scales[s] & 0xF);
      m[s * lanes] = dmin * static_cast<float>(b.scales[s] >> 4);
    }
  }
};

struct CodesQ3K {
  using B = blocks::Q3_K;
  static constexpr int kValues = 256;
  static __m256i chunk(const std::uint8_t* p, int c) {
    const B& b = as<B>(p);
    const int half_index = c / 4, j = c % 4;
    const __m256i q = load32(b.qs + 32 * half_index), hm = load32(b.hmask);
    const __m256i mask = _mm256_set1_epi8(static_cast<char>(1 << (4 * half_index + j)));
    const __m256i codes = _mm256_and_si256(_mm256_srl_epi16(q, _mm_cvtsi32_si128(2 * j)), _mm256_set1_epi8(3));
    const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hm, mask), _mm256_setzero_si256());
    return _mm256_sub_epi8(codes, _mm256_and_si256(clear, _mm256_set1_epi8(4)));
  }
  static void scales(const std::uint8_t* p, float* a, float*, int lanes) {
    const B& b = as<B>(p);
    const float d = half(b.d);
    int s[16];
    q3_k_scales(b.scales, s);
    for (int i = 0; i < 16; ++i) a[i * lanes] = d * static_cast<float>(s[i]);
  }
};

// Q4_K and Q5_K: 64-value groups, the first 32 values from the low nibbles
// under the group's first scale pair, the next 32 from the high nibbles.
inline void k_scales(const std::uint8_t* scales, float d, float dmin, float* a, float* m, int lanes) {
  for (int is = 0; is < 8; ++is) {
    std::uint8_t sc, mn;
    q4_k_scale_min(is, scales, sc, mn);
    put2(a + 2 * is * lanes, lanes, d * static_cast<float>(sc));
    put2(m + 2 * is * lanes, lanes, dmin * static_cast<float>(mn));
  }
}

inline __m256i k_nibbles(const std::uint8_t* qs, int c) {
  const __m256i q = load32(qs + 32 * (c / 2));
  return _mm256_and_si256(c % 2 ? _mm256_srli_epi16(q, 4) : q, _mm256_set1_epi8(0x0F));
}

struct CodesQ4K {
  using B = blocks::Q4_K;
  static constexpr int kValues = 256;
  static __m256i chunk(const std::uint8_t* p, int c) { return k_nibbles(as<B>(p).qs, c); }
  static void scales(const std::uint8_t* p, float* a, float* m, int lanes) {
    const B& b = as<B>(p);
    k_scales(b.scales, half(b.d), half(b.dmin), a, m, lanes);
  }
};

struct CodesQ5K {
  using B = blocks::Q5_K;
  static constexpr int kValues = 256;
  static __m256i chunk(const std::uint8_t* p, int c) {
    const B& b = as<B>(p);
    const __m256i u = _mm256_set1_epi8(static_cast<char>(1 << c)), qh = load32(b.qh);
    const __m256i h = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u), u), _mm256_set1_epi8(16));
    return _mm256_add_epi8(k_nibbles(b.qs, c), h);
  }
  static void scales(const std::uint8_t* p, float* a, float* m, int lanes) {
    const B& b = as<B>(p);
    k_scales(b.scales, half(b.d), half(b.dmin), a, m, lanes);
  }
};

struct CodesQ6K {
  using B = blocks::Q6_K;
  static constexpr int kValues = 256;
  // Values 128h + 32t + l: low bits from ql[64h + 32(t % 2) + l] (the high
  // nibble for t >= 2), high bits 2t..2t+1 of qh[32h + l]; less 32.
  static __m256i chunk(const std::uint8_t* p, int c) {
    const B& b = as<B>(p);
    const int h = c / 4, t = c % 4;
    const __m256i l = load32(b.ql + 64 * h + 32 * (t % 2)), hb = load32(b.qh + 32 * h);
    const __m256i nib = _mm256_set1_epi8(0x0F), three = _mm256_set1_epi8(3);
    const __m256i low = _mm256_and_si256(t >= 2 ? _mm256_srli_epi16(l, 4) : l, nib);
    const __m256i high = _mm256_slli_epi16(_mm256_and_si256(_mm256_srl_epi16(hb, _mm_cvtsi32_si128(2 * t)), three), 4);
    return _mm256_sub_epi8(_mm256_or_si256(low, high), _mm256_set1_epi8(32));
  }
  static void scales(const std::uint8_t* p, float* a, float*, int lanes) {
    const B& b = as<B>(p);
    const float d = half(b.d);
    for (int s = 0; s < 16; ++s) a[s * lanes] = d * static_cast<float>(b.scales[s]);
  }
};

// ---- Lane layout ----

// c[m] of eight rows' 32 codes: values 2m, 2m + 1 in the low half and
// 16 + 2m, 17 + 2m in the high half, eight bytes each (rows 0..7).
inline void transpose_bytes8x32(const __m256i* r, __m256i* c) {
  const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpackhi_epi8(r[0], r[1]);
  const __m256i a2 = _mm256_unpacklo_epi8(r[2], r[3]), a3 = _mm256_unpackhi_epi8(r[2], r[3]);
  const __m256i a4 = _mm256_unpacklo_epi8(r[4], r[5]), a5 = _mm256_unpackhi_epi8(r[4], r[5]);
  const __m256i a6 = _mm256_unpacklo_epi8(r[6], r[7]), a7 = _mm256_unpackhi_epi8(r[6], r[7]);
  const __m256i b[8] = {
      _mm256_unpacklo_epi16(a0, a2), _mm256_unpackhi_epi16(a0, a2), _mm256_unpacklo_epi16(a1, a3),
      _mm256_unpackhi_epi16(a1, a3), _mm256_unpacklo_epi16(a4, a6), _mm256_unpackhi_epi16(a4, a6),
      _mm256_unpacklo_epi16(a5, a7), _mm256_unpackhi_epi16(a5, a7),
  };
  for (int t = 0; t < 4; ++t) {
    c[2 * t] = _mm256_unpacklo_epi32(b[t], b[4 + t]);
    c[2 * t + 1] = _mm256_unpackhi_epi32(b[t], b[4 + t]);
  }
}

// Values [32c, 32c + 32) of a slab of `lanes` rows (8 or 16) at
// dst[k * lanes + r].
template <class C>
inline void codes_chunk(const std::uint8_t* base, std::uint64_t rb, int lanes, int c, std::uint8_t* dst) {
  constexpr int per_block = C::kValues / 32;
  const std::uint8_t* block = base + (c / per_block) * sizeof(typename C::B);
  c %= per_block;
  __m256i r[8], lo[8];
  for (int i = 0; i < 8; ++i) r[i] = C::chunk(block + i * rb, c);
  transpose_bytes8x32(r, lo);
  if (lanes == 8) {
    for (int m = 0; m < 8; ++m) {
      store16(dst + 2 * m * 8, _mm256_castsi256_si128(lo[m]));
      store16(dst + (16 + 2 * m) * 8, _mm256_extracti128_si256(lo[m], 1));
    }
    return;
  }
  __m256i hi[8];
  for (int i = 0; i < 8; ++i) r[i] = C::chunk(block + (8 + i) * rb, c);
  transpose_bytes8x32(r, hi);
  for (int m = 0; m < 8; ++m) {
    const __m256i k0 = _mm256_unpacklo_epi64(lo[m], hi[m]), k1 = _mm256_unpackhi_epi64(lo[m], hi[m]);
    store16(dst + 2 * m * 16, _mm256_castsi256_si128(k0));
    store16(dst + (2 * m + 1) * 16, _mm256_castsi256_si128(k1));
    store16(dst + (16 + 2 * m) * 16, _mm256_extracti128_si256(k0, 1));
    store16(dst + (17 + 2 * m) * 16, _mm256_extracti128_si256(k1, 1));
  }
}

// Eight rows' half floats at p, p + rb, .. as floats (the hardware
// conversion, the same values as the scalar one).
inline __m256 halves8(const std::uint8_t* p, std::uint64_t rb) {
  std::uint16_t h[8];
  for (int i = 0; i < 8; ++i) std::memcpy(&h[i], p + i * rb, 2);
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
}

template <class C>
void fill_codes(const std::uint8_t* base, std::uint64_t rb, int lanes, std::uint64_t n, ExactSlab& s) {
  constexpr std::uint64_t bb = sizeof(typename C::B);
  const std::uint64_t blocks = n / C::kValues;
  if constexpr (C::kValues == 32) {
    // The block scale (and minimum) at the block's start, eight lanes at once.
    for (std::uint64_t b = 0; b < blocks; ++b)
      for (int r0 = 0; r0 < lanes; r0 += 8) {
        const std::uint8_t* p = base + r0 * rb + b * bb;
        float* a = s.a + 2 * b * lanes + r0;
        const __m256 d = halves8(p, rb);
        _mm256_storeu_ps(a, d);
        _mm256_storeu_ps(a + lanes, d);
        if constexpr (C::kMinOffset >= 0) {
          float* m = s.m + 2 * b * lanes + r0;
          const __m256 mn = halves8(p + C::kMinOffset, rb);
          _mm256_storeu_ps(m, mn);
          _mm256_storeu_ps(m + lanes, mn);
        }
      }
  } else {
    for (int r = 0; r < lanes; ++r)
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t part = b * C::kValues / kExactSubBlock * lanes + r;
        C::scales(base + r * rb + b * bb, s.a + part, s.m + part, lanes);
      }
  }
  for (int c = 0; c < static_cast<int>(n / 32); ++c) codes_chunk<C>(base, rb, lanes, c, s.v + 32 * c * lanes);
}

using CodeFill = void (*)(const std::uint8_t* base, std::uint64_t rb, int lanes, std::uint64_t n, ExactSlab& s);

struct CodeType {
  CodeFill fill = nullptr;
  ExactKind kind = ExactKind::Float;
};

CodeType code_type(QuantType t) {
  switch (t) {
    case QuantType::Q8_0: return {fill_codes<CodesQ8_0>, ExactKind::Scaled};
    case QuantType::Q8_1: return {fill_codes<CodesQ8_1>, ExactKind::Scaled};
    case QuantType::Q4_0: return {fill_codes<CodesQ4_0>, ExactKind::Scaled};
    case QuantType::Q4_1: return {fill_codes<CodesQ4_1>, ExactKind::ScaledMore};
    case QuantType::Q5_0: return {fill_codes<CodesQ5_0>, ExactKind::Scaled};
    case QuantType::Q5_1: return {fill_codes<CodesQ5_1>, ExactKind::ScaledMore};
    case QuantType::Q8K: return {fill_codes<CodesQ8K>, ExactKind::Scaled};
    case QuantType::Q2K: return {fill_codes<CodesQ2K>, ExactKind::ScaledLess};
    case QuantType::Q3K: return {fill_codes<CodesQ3K>, ExactKind::Scaled};
    case QuantType::Q4K: return {fill_codes<CodesQ4K>, ExactKind::ScaledLess};
    case QuantType::Q5K: return {fill_codes<CodesQ5K>, ExactKind::ScaledLess};
    case QuantType::Q6K: return {fill_codes<CodesQ6K>, ExactKind::Scaled};
    case QuantType::IQ4NL: return {fill_codes<CodesIq4Nl>, ExactKind::Scaled};
    default: return {};
  }
}

// Eight rows of eight floats to dst[k * lanes + r].
inline void transpose_floats8x8(const float* src, std::size_t stride, float* dst, int lanes) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * stride);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst + 0 * lanes, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(dst + 1 * lanes, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(dst + 2 * lanes, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(dst + 3 * lanes, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(dst + 4 * lanes, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(dst + 5 * lanes, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(dst + 6 * lanes, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(dst + 7 * lanes, _mm256_permute2f128_ps(u3, u7, 0x31));
}

bool is_trellis(QuantType t) { return t == QuantType::TQ2T || t == QuantType::TQK6 || t == QuantType::TQK7; }

// ---- The AVX2 form ----

struct Avx2 {
  static constexpr int L = 8;
  static constexpr int kAccumulators = 8;
  using V = __m256;
  static V load(const float* p) { return _mm256_load_ps(p); }
  static void store(float* p, V v) { _mm256_store_ps(p, v); }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V codes(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
};

#include "weights/exact_rows_step.inc"

}  // namespace

ExactPlan exact_plan(const TensorView& w) {
  const QuantType t = w.quant;
  const std::uint64_t bs = block_size(t);
  if (is_trellis(t) || w.ne0 < 8 || w.ne0 % bs != 0) return {};
  const CodeType c = code_type(t);
  ExactPlan p;
  p.kind = c.fill ? c.kind : ExactKind::Float;
  p.slab = c.fill ? kExactCodeSlab : bs > 64 ? bs : 64;
  p.row_bytes = row_bytes(t, w.ne0);
  p.block_values = bs;
  p.block_bytes = block_bytes(t);
  return p;
}

void exact_fill_slab(const TensorView& w, const ExactPlan& p, std::uint64_t first, int lanes, std::uint64_t k0,
                     std::uint64_t n, ExactSlab& s) {
  const std::uint64_t rb = row_bytes(w.quant, w.ne0), bs = block_size(w.quant), bb = block_bytes(w.quant);
  if ((first + static_cast<std::uint64_t>(lanes)) * rb > w.len || first + lanes > w.ne1)
    broken("row outside the tensor data");
  const std::uint8_t* base = w.data + first * rb + k0 / bs * bb;
  if (p.kind != ExactKind::Float) return code_type(w.quant).fill(base, rb, lanes, n, s);
  alignas(32) float rows[kExactMaxLanes][kExactFloatSlab];
  for (int r = 0; r < lanes; ++r) dequantize_row(w.quant, base + r * rb, n / bs * bb, rows[r], n);
  float* v = reinterpret_cast<float*>(s.v);
  const std::uint64_t whole = n / 8 * 8;
  for (int r0 = 0; r0 < lanes; r0 += 8)
    for (std::uint64_t k = 0; k < whole; k += 8) transpose_floats8x8(&rows[r0][k], kExactFloatSlab, v + k * lanes + r0, lanes);
  for (std::uint64_t k = whole; k < n; ++k)
    for (int r = 0; r < lanes; ++r) v[k * lanes + r] = rows[r][k];
}

std::uint64_t exact_rows_avx2(const TensorView& w, const ExactPlan& p, const float* x, std::size_t nx, float* y,
                              std::uint64_t first, std::uint64_t last) {
  std::uint64_t r = first;
  if (p.slab == 0) return r;
  ExactSlab slabs[4];
  for (; r + 32 <= last; r += 32) exact_group<Avx2, 4>(w, p, x, nx, y, r, slabs);
  for (; r + 8 <= last; r += 8) exact_group<Avx2, 1>(w, p, x, nx, y, r, slabs);
  return r;
}

bool exact_avx512_usable() {
  const CpuFeatures& f = cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi && f.avx512vnni;
}

}  // namespace torvex
