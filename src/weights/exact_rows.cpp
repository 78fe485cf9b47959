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
#include "base/transpose8.hpp"

namespace torvex {

namespace {

[[noreturn]] void broken(const char* what) {
  logf("error: tensor product: {}", what);
  std::abort();
}

// ---- Codes of each type ----

inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

#include "weights/exact_codes.inc"

// ---- Scales and minima of each type ----
//
// The super-block types form the A and M of each 16-value part of a block
// row by row (scales: a[0..15], m[0..15]) as the type's dequantiser forms
// its scales and minima: the float scale times the integer sub-scale.

// The hardware conversion: the same value as f16_to_f32 for every number;
// a NaN scale gives a NaN value either way.
inline float half(std::uint16_t h) { return _cvtsh_ss(h); }

// f * (float)(byte lanes 0..7 of v), unsigned or signed bytes.
inline __m256 times_u8(float f, __m128i v) { return _mm256_mul_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v))); }
inline __m256 times_i8(float f, __m128i v) { return _mm256_mul_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v))); }

// Each of eight values twice: parts 2i and 2i + 1 share pair i.
inline void store_twice(float* a, __m256 v) {
  _mm256_storeu_ps(a, _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
  _mm256_storeu_ps(a + 8, _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)));
}

// Q4_K and Q5_K: eight 6-bit scales and minima packed in twelve bytes (the
// sub-block order of q4_k_scale_min); 64-value groups, the first 32 values
// under the group's first pair, the next 32 under its second.
inline void k_scales(const std::uint8_t* scales, float d, float dmin, float* a, float* m) {
  std::uint32_t w[3];
  std::memcpy(w, scales, 12);
  const std::uint32_t sc_lo = w[0] & 0x3F3F3F3Fu, m_lo = w[1] & 0x3F3F3F3Fu;
  const std::uint32_t sc_hi = (w[2] & 0x0F0F0F0Fu) | ((w[0] >> 2) & 0x30303030u);
  const std::uint32_t m_hi = ((w[2] >> 4) & 0x0F0F0F0Fu) | ((w[1] >> 2) & 0x30303030u);
  const __m128i sc = _mm_set_epi32(0, 0, static_cast<int>(sc_hi), static_cast<int>(sc_lo));
  const __m128i mn = _mm_set_epi32(0, 0, static_cast<int>(m_hi), static_cast<int>(m_lo));
  store_twice(a, times_u8(d, sc));
  store_twice(m, times_u8(dmin, mn));
}

struct CodesQ8K : ChunkQ8K {
  static void scales(const std::uint8_t* p, float* a, float*) {
    for (int s = 0; s < 16; ++s) a[s] = as<B>(p).d;
  }
};

struct CodesQ2K : ChunkQ2K {
  static void scales(const std::uint8_t* p, float* a, float* m) {
    const B& b = as<B>(p);
    const float d = half(b.d), dmin = half(b.dmin);
    const __m128i sc = load16(b.scales), nib = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(sc, nib), hi = _mm_and_si128(_mm_srli_epi16(sc, 4), nib);
    _mm256_storeu_ps(a, times_u8(d, lo));
    _mm256_storeu_ps(a + 8, times_u8(d, _mm_srli_si128(lo, 8)));
    _mm256_storeu_ps(m, times_u8(dmin, hi));
    _mm256_storeu_ps(m + 8, times_u8(dmin, _mm_srli_si128(hi, 8)));
  }
};

struct CodesQ3K : ChunkQ3K {
  static void scales(const std::uint8_t* p, float* a, float*) {
    const B& b = as<B>(p);
    const float d = half(b.d);
    int s[16];
    q3_k_scales(b.scales, s);
    for (int i = 0; i < 16; ++i) a[i] = d * static_cast<float>(s[i]);
  }
};

struct CodesQ4K : ChunkQ4K {
  static void scales(const std::uint8_t* p, float* a, float* m) {
    const B& b = as<B>(p);
    k_scales(b.scales, half(b.d), half(b.dmin), a, m);
  }
};

struct CodesQ5K : ChunkQ5K {
  static void scales(const std::uint8_t* p, float* a, float* m) {
    const B& b = as<B>(p);
    k_scales(b.scales, half(b.d), half(b.dmin), a, m);
  }
};

struct CodesQ6K : ChunkQ6K {
  static void scales(const std::uint8_t* p, float* a, float*) {
    const B& b = as<B>(p);
    const float d = half(b.d);
    const __m128i sc = load16(b.scales);
    _mm256_storeu_ps(a, times_i8(d, sc));
    _mm256_storeu_ps(a + 8, times_i8(d, _mm_srli_si128(sc, 8)));
  }
};

using CodesQ8_0 = ChunkQ8_0;
using CodesQ8_1 = ChunkQ8_1;
using CodesQ4_0 = ChunkQ4_0;
using CodesQ4_1 = ChunkQ4_1;
using CodesQ5_0 = ChunkQ5_0;
using CodesQ5_1 = ChunkQ5_1;
using CodesIq4Nl = ChunkIq4Nl;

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
// The nibble types transpose their code bytes unsplit and split the
// nibbles after, once per transposed vector (C::unsplit, C::split).
template <class C>
constexpr bool kSplitAfterTranspose = requires(__m256i v) { C::split(v); };

template <class C>
inline __m256i chunk_bytes(const std::uint8_t* block, int c) {
  if constexpr (kSplitAfterTranspose<C>)
    return C::unsplit(block);
  else
    return C::chunk(block, c);
}

template <class C>
inline void transpose_codes8(const std::uint8_t* block, std::uint64_t rb, int c, __m256i* out) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) r[i] = chunk_bytes<C>(block + i * rb, c);
  transpose_bytes8x32(r, out);
  if constexpr (kSplitAfterTranspose<C>)
    for (int m = 0; m < 8; ++m) out[m] = C::split(out[m]);
}

template <class C>
inline void codes_chunk(const std::uint8_t* base, std::uint64_t rb, int lanes, int c, std::uint8_t* dst) {
  constexpr int per_block = C::kValues / 32;
  const std::uint8_t* block = base + (c / per_block) * sizeof(typename C::B);
  c %= per_block;
  __m256i lo[8];
  transpose_codes8<C>(block, rb, c, lo);
  if (lanes == 8) {
    for (int m = 0; m < 8; ++m) {
      store16(dst + 2 * m * 8, _mm256_castsi256_si128(lo[m]));
      store16(dst + (16 + 2 * m) * 8, _mm256_extracti128_si256(lo[m], 1));
    }
    return;
  }
  __m256i hi[8];
  transpose_codes8<C>(block + 8 * rb, rb, c, hi);
  for (int m = 0; m < 8; ++m) {
    const __m256i k0 = _mm256_unpacklo_epi64(lo[m], hi[m]), k1 = _mm256_unpackhi_epi64(lo[m], hi[m]);
    store16(dst + 2 * m * 16, _mm256_castsi256_si128(k0));
    store16(dst + (2 * m + 1) * 16, _mm256_castsi256_si128(k1));
    store16(dst + (16 + 2 * m) * 16, _mm256_extracti128_si256(k0, 1));
    store16(dst + (17 + 2 * m) * 16, _mm256_extracti128_si256(k1, 1));
  }
}

inline void transpose_floats8x8(const float* src, std::size_t stride, float* dst, int lanes);

// Eight rows' half floats at p, p + rb, .. as floats (the hardware
// conversion, the same values as the scalar one).
inline __m256 halves8(const std::uint8_t* p, std::uint64_t rb) {
  std::uint16_t h[8];
  for (int i = 0; i < 8; ++i) std::memcpy(&h[i], p + i * rb, 2);
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
}

template <class C>
void fill_scales(const std::uint8_t* base, std::uint64_t rb, int lanes, std::uint64_t n, ExactSlab& s) {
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
    // Eight rows' sixteen parts row by row, then into lane order.
    alignas(32) float ta[8][16], tm[8][16] = {};
    for (std::uint64_t b = 0; b < blocks; ++b)
      for (int r0 = 0; r0 < lanes; r0 += 8) {
        for (int i = 0; i < 8; ++i) C::scales(base + (r0 + i) * rb + b * bb, ta[i], tm[i]);
        float* a = s.a + 16 * b * lanes + r0;
        float* m = s.m + 16 * b * lanes + r0;
        for (int h = 0; h < 2; ++h) {
          transpose_floats8x8(&ta[0][8 * h], 16, a + 8 * h * lanes, lanes);
          transpose_floats8x8(&tm[0][8 * h], 16, m + 8 * h * lanes, lanes);
        }
      }
  }
}

template <class C>
void fill_codes(const std::uint8_t* base, std::uint64_t rb, int lanes, std::uint64_t n, ExactSlab& s) {
  fill_scales<C>(base, rb, lanes, n, s);
  for (int c = 0; c < static_cast<int>(n / 32); ++c) codes_chunk<C>(base, rb, lanes, c, s.v + 32 * c * lanes);
}

using CodeFill = void (*)(const std::uint8_t* base, std::uint64_t rb, int lanes, std::uint64_t n, ExactSlab& s);

struct CodeType {
  CodeFill fill = nullptr;
  CodeFill scales = nullptr;
  ExactKind kind = ExactKind::Float;
};

CodeType code_type(QuantType t) {
  switch (t) {
    case QuantType::Q8_0: return {fill_codes<CodesQ8_0>, fill_scales<CodesQ8_0>, ExactKind::Scaled};
    case QuantType::Q8_1: return {fill_codes<CodesQ8_1>, fill_scales<CodesQ8_1>, ExactKind::Scaled};
    case QuantType::Q4_0: return {fill_codes<CodesQ4_0>, fill_scales<CodesQ4_0>, ExactKind::Scaled};
    case QuantType::Q4_1: return {fill_codes<CodesQ4_1>, fill_scales<CodesQ4_1>, ExactKind::ScaledMore};
    case QuantType::Q5_0: return {fill_codes<CodesQ5_0>, fill_scales<CodesQ5_0>, ExactKind::Scaled};
    case QuantType::Q5_1: return {fill_codes<CodesQ5_1>, fill_scales<CodesQ5_1>, ExactKind::ScaledMore};
    case QuantType::Q8K: return {fill_codes<CodesQ8K>, fill_scales<CodesQ8K>, ExactKind::Scaled};
    case QuantType::Q2K: return {fill_codes<CodesQ2K>, fill_scales<CodesQ2K>, ExactKind::ScaledLess};
    case QuantType::Q3K: return {fill_codes<CodesQ3K>, fill_scales<CodesQ3K>, ExactKind::Scaled};
    case QuantType::Q4K: return {fill_codes<CodesQ4K>, fill_scales<CodesQ4K>, ExactKind::ScaledLess};
    case QuantType::Q5K: return {fill_codes<CodesQ5K>, fill_scales<CodesQ5K>, ExactKind::ScaledLess};
    case QuantType::Q6K: return {fill_codes<CodesQ6K>, fill_scales<CodesQ6K>, ExactKind::Scaled};
    case QuantType::IQ4NL: return {fill_codes<CodesIq4Nl>, fill_scales<CodesIq4Nl>, ExactKind::Scaled};
    default: return {};
  }
}

// Eight rows of eight floats to dst[k * lanes + r].
inline void transpose_floats8x8(const float* src, std::size_t stride, float* dst, int lanes) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * stride);
  transpose8(r);
  for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * lanes, r[i]);
}

bool is_trellis(QuantType t) { return t == QuantType::TQ2T || t == QuantType::TQK6 || t == QuantType::TQK7; }

// ---- The AVX2 form ----

template <class C>
void codes_chunk8(const std::uint8_t* base, std::uint64_t rb, int c, std::uint8_t* dst) {
  codes_chunk<C>(base, rb, 8, c, dst);
}

using ChunkFill8 = void (*)(const std::uint8_t*, std::uint64_t, int, std::uint8_t*);

ChunkFill8 chunk_fill8(QuantType t) {
  switch (t) {
    case QuantType::Q8_0: return codes_chunk8<CodesQ8_0>;
    case QuantType::Q8_1: return codes_chunk8<CodesQ8_1>;
    case QuantType::Q4_0: return codes_chunk8<CodesQ4_0>;
    case QuantType::Q4_1: return codes_chunk8<CodesQ4_1>;
    case QuantType::Q5_0: return codes_chunk8<CodesQ5_0>;
    case QuantType::Q5_1: return codes_chunk8<CodesQ5_1>;
    case QuantType::Q8K: return codes_chunk8<CodesQ8K>;
    case QuantType::Q2K: return codes_chunk8<CodesQ2K>;
    case QuantType::Q3K: return codes_chunk8<CodesQ3K>;
    case QuantType::Q4K: return codes_chunk8<CodesQ4K>;
    case QuantType::Q5K: return codes_chunk8<CodesQ5K>;
    case QuantType::Q6K: return codes_chunk8<CodesQ6K>;
    case QuantType::IQ4NL: return codes_chunk8<CodesIq4Nl>;
    default: return nullptr;
  }
}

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
  static void fill(const TensorView& w, const ExactPlan& p, std::uint64_t first, std::uint64_t k0, std::uint64_t n,
                   ExactSlab& s) {
    exact_fill_slab(w, p, first, L, k0, n, s);
  }
  static void fill_scales(const TensorView& w, const ExactPlan& p, std::uint64_t first, std::uint64_t k0,
                          std::uint64_t n, ExactSlab& s) {
    exact_fill_scales(w, p, first, L, k0, n, s);
  }
  static ChunkFill8 chunk_fill(QuantType t) { return chunk_fill8(t); }
};

#include "weights/exact_rows_step.inc"

// ---- Rows read from the eight-row groups made at load ----
//
// A Q8_0 group holds one block of eight rows: their half-float scales, then
// eight 32-byte lines, line t holding values 4t .. 4t + 3 of row r in dword
// r. One operation brings code i of each dword to the dword's top byte with
// zeros below it, q * 2^24 as an integer, whose conversion is exact; the
// block's scales are taken as d * 2^-24 (exact: the smallest half float,
// 2^-24, gives 2^-48, far above the float subnormals), so that the lane's product
// (d * 2^-24) * (q * 2^24) is the real number d * q and rounds to the
// dequantiser's d * q bit for bit, with no shift back down. No slab, no byte
// transposition.

constexpr std::uint64_t kQ8_0GroupBytes = 272;
constexpr std::uint64_t kQ8_0GroupCodes = 16;  // where the lines start
constexpr float kCodeLift = 16777216.0f;       // 2^24: a code at a dword's top byte

// Code I of each dword of `line` times 2^24.
template <int I>
inline __m256i group_code(__m256i line) {
  if constexpr (I == 0) {
    return _mm256_slli_epi32(line, 24);
  } else if constexpr (I == 3) {
    return _mm256_and_si256(line, _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
  } else {
    constexpr char z = static_cast<char>(0x80);
    const __m256i top = _mm256_setr_epi8(z, z, z, I, z, z, z, 4 + I, z, z, z, 8 + I, z, z, z, 12 + I,  //
                                         z, z, z, I, z, z, z, 4 + I, z, z, z, 8 + I, z, z, z, 12 + I);
    return _mm256_shuffle_epi8(line, top);
  }
}

// Value I of a group's line into NJ inputs' sums (xb: x[k] of each input; a:
// the rows' scales d * 2^-24): the dequantiser's d * q, then times the
// tensor's scale, then s = s + v * x.
template <int I, int NJ, bool Scaled>
inline void group_value(__m256* s, __m256 a, __m256i line, __m256 scale, const __m256* xb) {
  __m256 v = _mm256_mul_ps(a, _mm256_cvtepi32_ps(group_code<I>(line)));
  if constexpr (Scaled) v = _mm256_mul_ps(v, scale);
  for (int j = 0; j < NJ; ++j) s[j] = _mm256_add_ps(s[j], _mm256_mul_ps(v, xb[j]));
}

// Blocks [b0, b1) of group rows grp[0 .. GG) against NJ inputs (x at value
// 0 of the rows), each lane's sum in index order: the sums of input j, group
// g at acc + (j * kGroupSetRows + 8 g), read before and written after.
constexpr std::size_t kGroupSetRows = 32;  // four groups side by side

// Whether a pass's sums, scales and inputs leave room among the sixteen
// vector registers for the lines and the values in flight.
template <int NJ, int GG>
constexpr bool kPinSums = NJ * GG + NJ + GG <= 14;

template <int GG, int NJ, bool Scaled>
void group_pass(const std::uint8_t* const* grp, std::size_t b0, std::size_t b1, const float* x, std::size_t ne0,
                float scale_value, float* acc) {
  __m256 s[NJ][GG];
  for (int j = 0; j < NJ; ++j)
    for (int g = 0; g < GG; ++g) s[j][g] = _mm256_loadu_ps(acc + j * kGroupSetRows + 8 * g);
  const __m256 scale = _mm256_set1_ps(scale_value);
  const __m256 lower = _mm256_set1_ps(1.0f / kCodeLift);
  for (std::size_t b = b0; b < b1; ++b) {
    const std::uint8_t* blk[GG];
    __m256 a[GG];
    for (int g = 0; g < GG; ++g) {
      blk[g] = grp[g] + b * kQ8_0GroupBytes;
      a[g] = _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk[g]))), lower);
    }
    const float* xk = x + 32 * b;
#pragma GCC unroll 1
    for (int t = 0; t < 8; ++t) {
      // Value i of every group's line, the line loaded again for each
      // value: the loads cost less than the registers four lines would
      // take from the sums.
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        __m256 xb[NJ];
        for (int j = 0; j < NJ; ++j) xb[j] = _mm256_set1_ps(xk[static_cast<std::size_t>(j) * ne0 + 4 * t + i]);
        for (int g = 0; g < GG; ++g) {
          __m256 sg[NJ];
          for (int j = 0; j < NJ; ++j) sg[j] = s[j][g];
          const __m256i line = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk[g] + kQ8_0GroupCodes + 32 * t));
          if (i == 0) group_value<0, NJ, Scaled>(sg, a[g], line, scale, xb);
          if (i == 1) group_value<1, NJ, Scaled>(sg, a[g], line, scale, xb);
          if (i == 2) group_value<2, NJ, Scaled>(sg, a[g], line, scale, xb);
          if (i == 3) group_value<3, NJ, Scaled>(sg, a[g], line, scale, xb);
          for (int j = 0; j < NJ; ++j) s[j][g] = sg[j];
        }
        // Where the sums, scales and inputs fit in the registers together,
        // the sums stay there from one value to the next: left to itself
        // the compiler loads the values ahead and keeps the sums in
        // memory, which puts a store and a load on every add chain.
        if constexpr (kPinSums<NJ, GG>)
          for (int j = 0; j < NJ; ++j)
            for (int g = 0; g < GG; ++g) asm volatile("" : "+x"(s[j][g])::"memory");
      }
    }
  }
  for (int j = 0; j < NJ; ++j)
    for (int g = 0; g < GG; ++g) _mm256_storeu_ps(acc + j * kGroupSetRows + 8 * g, s[j][g]);
}

// Groups grp[0 .. ng) (ng at most 4) against NJ inputs over blocks
// [b0, b1), as many groups per pass as the registers hold beside the sums.
template <int NJ, bool Scaled>
void group_inputs(const std::uint8_t* const* grp, int ng, std::size_t b0, std::size_t b1, const float* x,
                  std::size_t ne0, float scale, float* acc) {
  constexpr int kMost = NJ == 1 ? 4 : NJ == 8 ? 1 : 2;
  int g = 0;
  while (g < ng) {
    const int left = ng - g;
    if constexpr (kMost >= 4) {
      if (left >= 4) {
        group_pass<4, NJ, Scaled>(grp + g, b0, b1, x, ne0, scale, acc + 8 * g);
        g += 4;
        continue;
      }
      if (left == 3) {
        group_pass<3, NJ, Scaled>(grp + g, b0, b1, x, ne0, scale, acc + 8 * g);
        g += 3;
        continue;
      }
    }
    if constexpr (kMost >= 2) {
      if (left >= 2) {
        group_pass<2, NJ, Scaled>(grp + g, b0, b1, x, ne0, scale, acc + 8 * g);
        g += 2;
        continue;
      }
    }
    group_pass<1, NJ, Scaled>(grp + g, b0, b1, x, ne0, scale, acc + 8 * g);
    g += 1;
  }
}

// Inputs [0, nj) over blocks [b0, b1), eight, four, two or one at a time.
template <bool Scaled>
void group_all_inputs(const std::uint8_t* const* grp, int ng, std::size_t b0, std::size_t b1, const float* x,
                      std::size_t nj, std::size_t ne0, float scale, float* acc) {
  std::size_t j = 0;
  for (; j + 8 <= nj; j += 8)
    group_inputs<8, Scaled>(grp, ng, b0, b1, x + j * ne0, ne0, scale, acc + j * kGroupSetRows);
  if (j + 4 <= nj) {
    group_inputs<4, Scaled>(grp, ng, b0, b1, x + j * ne0, ne0, scale, acc + j * kGroupSetRows);
    j += 4;
  }
  if (j + 2 <= nj) {
    group_inputs<2, Scaled>(grp, ng, b0, b1, x + j * ne0, ne0, scale, acc + j * kGroupSetRows);
    j += 2;
  }
  if (j < nj) group_inputs<1, Scaled>(grp, ng, b0, b1, x + j * ne0, ne0, scale, acc + j * kGroupSetRows);
}

// A Q4_0 group holds one block of eight rows: their half-float scales,
// then four 32-byte lines, line t holding code bytes 4t .. 4t + 3 of row r
// in dword r (low nibble: value 4t + i, high nibble: value 16 + 4t + i).
// For several inputs a window of such blocks is rewritten as Q8_0 groups
// before the sums (one input reads the groups straight, below): the
// same scales, and each nibble n as the signed byte n - 8, line t from the
// low nibbles and line 4 + t from the high ones, so that the Q8_0 group
// loop forms d * (n - 8), the dequantiser's value, in index order.
constexpr std::uint64_t kQ4_0GroupBytes = 144;
constexpr std::uint64_t kQ4_0Window = 16;  // most blocks rewritten at a time

void q4_0_as_q8_0(const std::uint8_t* src, std::uint64_t blocks, std::uint8_t* dst) {
  const __m256i low = _mm256_set1_epi8(0x0F), eight = _mm256_set1_epi8(8);
  for (std::uint64_t b = 0; b < blocks; ++b, src += kQ4_0GroupBytes, dst += kQ8_0GroupBytes) {
    std::memcpy(dst, src, kQ8_0GroupCodes);
    for (int t = 0; t < 4; ++t) {
      const __m256i line = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + kQ8_0GroupCodes + 32 * t));
      const __m256i lo = _mm256_sub_epi8(_mm256_and_si256(line, low), eight);
      const __m256i hi = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(line, 4), low), eight);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + kQ8_0GroupCodes + 32 * t), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + kQ8_0GroupCodes + 32 * (4 + t)), hi);
    }
  }
}

// One input against Q4_0 groups read straight, with no rewritten window:
// each line's nibbles split in registers into signed bytes, the low nibbles
// (values 4t + i) as n - 8, the high ones (values 16 + 4t + i) left in
// place as 16 (n - 8), then the Q8_0 group loop's steps on them, values in
// index order. The high nibbles' scales are d * 2^-28 in place of
// d * 2^-24: the same exact d * (n - 8).

template <int H>
inline __m256i q4_0_codes(__m256i line) {
  if constexpr (H == 0)
    return _mm256_sub_epi8(_mm256_and_si256(line, _mm256_set1_epi8(0x0F)), _mm256_set1_epi8(8));
  return _mm256_sub_epi8(_mm256_and_si256(line, _mm256_set1_epi8(static_cast<char>(0xF0))),
                         _mm256_set1_epi8(static_cast<char>(0x80)));
}

template <int GG, bool Scaled>
void q4_0_group_pass(const std::uint8_t* const* grp, std::size_t nb, const float* x, float scale_value,
                     float* acc) {
  __m256 s[GG];
  for (int g = 0; g < GG; ++g) s[g] = _mm256_loadu_ps(acc + 8 * g);
  const __m256 scale = _mm256_set1_ps(scale_value);
  const __m256 lower = _mm256_set1_ps(1.0f / kCodeLift);
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* blk[GG];
    __m256 a[GG];
    for (int g = 0; g < GG; ++g) {
      blk[g] = grp[g] + b * kQ4_0GroupBytes;
      a[g] = _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk[g]))), lower);
    }
    const float* xk = x + 32 * b;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      // The high nibbles' codes are sixteen times the low ones'.
      if (h == 1)
        for (int g = 0; g < GG; ++g) a[g] = _mm256_mul_ps(a[g], _mm256_set1_ps(1.0f / 16.0f));
#pragma GCC unroll 1
      for (int t = 0; t < 4; ++t) {
        __m256i c[GG];
        for (int g = 0; g < GG; ++g) {
          const __m256i line = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk[g] + kQ8_0GroupCodes + 32 * t));
          c[g] = h == 0 ? q4_0_codes<0>(line) : q4_0_codes<1>(line);
        }
        const float* xt = xk + 16 * h + 4 * t;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          const __m256 xb = _mm256_set1_ps(xt[i]);
          for (int g = 0; g < GG; ++g) {
            if (i == 0) group_value<0, 1, Scaled>(&s[g], a[g], c[g], scale, &xb);
            if (i == 1) group_value<1, 1, Scaled>(&s[g], a[g], c[g], scale, &xb);
            if (i == 2) group_value<2, 1, Scaled>(&s[g], a[g], c[g], scale, &xb);
            if (i == 3) group_value<3, 1, Scaled>(&s[g], a[g], c[g], scale, &xb);
          }
          for (int g = 0; g < GG; ++g) asm volatile("" : "+x"(s[g])::"memory");
        }
      }
    }
  }
  for (int g = 0; g < GG; ++g) _mm256_storeu_ps(acc + 8 * g, s[g]);
}

// Group rows grp[0 .. ng) (ng at most 4) of one input over all nb blocks.
template <bool Scaled>
void q4_0_groups(const std::uint8_t* const* grp, int ng, std::size_t nb, const float* x, float scale, float* acc) {
  switch (ng) {
    case 4: return q4_0_group_pass<4, Scaled>(grp, nb, x, scale, acc);
    case 3: return q4_0_group_pass<3, Scaled>(grp, nb, x, scale, acc);
    case 2: return q4_0_group_pass<2, Scaled>(grp, nb, x, scale, acc);
    default: return q4_0_group_pass<1, Scaled>(grp, nb, x, scale, acc);
  }
}

}  // namespace

std::uint64_t exact_rows_groups(const TensorView& w, const float* x, std::size_t nx, float* y, std::uint64_t first,
                                std::uint64_t last) {
  const bool q4 = w.quant == QuantType::Q4_0;
  if (w.x8 == nullptr || (w.quant != QuantType::Q8_0 && !q4) || first % 8 != 0 || w.ne0 == 0 || w.ne0 % 32 != 0)
    return first;
  if (last > w.ne1) last = w.ne1;
  if (last <= first) return first;
  const std::uint64_t groups = (last - first) / 8, nb = w.ne0 / 32;
  const std::uint64_t per_group = nb * (q4 ? kQ4_0GroupBytes : kQ8_0GroupBytes);
  if ((first / 8 + groups) * per_group > w.x8_len) broken("rows outside the tensor's groups");
  // One input runs over whole rows; several over windows of blocks whose
  // inputs' values stay in the first-level cache across the groups, Q4_0
  // windows rewritten as Q8_0 groups a few blocks at a time.
  const std::uint64_t window = nx != 1 ? kExactCodeSlab / 32 : nb;
  alignas(64) std::uint8_t rewritten[4 * kQ4_0Window * kQ8_0GroupBytes];
  alignas(64) float acc[kExactInputs * kGroupSetRows];
  // Four group rows side by side: four chains of adds, and four streams
  // through memory that the processor's own prefetch follows (asking for
  // the lines ahead measured no faster).
  for (std::uint64_t g0 = 0; g0 < groups; g0 += 4) {
    const int ng = static_cast<int>(groups - g0 < 4 ? groups - g0 : 4);
    const std::uint8_t* grp[4] = {};
    for (int i = 0; i < ng; ++i) grp[i] = w.x8 + (first / 8 + g0 + i) * per_group;
    const std::uint64_t r0 = first + 8 * g0;
    for (std::size_t j0 = 0; j0 < nx; j0 += kExactInputs) {
      const std::size_t nj = exact_min(kExactInputs, nx - j0);
      for (std::size_t i = 0; i < nj * kGroupSetRows; ++i) acc[i] = -0.0f;
      const float* xj = x + j0 * w.ne0;
      for (std::uint64_t b0 = 0; b0 < nb; b0 += window) {
        const std::uint64_t b1 = b0 + window < nb ? b0 + window : nb;
        const std::uint8_t* const* from = grp;
        const std::uint8_t* q8[4] = {};
        std::uint64_t c0 = b0, c1 = b1;
        const float* xc = xj;
        if (q4 && nx == 1) {
          if (w.scale != 1.0f)
            q4_0_groups<true>(grp, ng, nb, xj, w.scale, acc);
          else
            q4_0_groups<false>(grp, ng, nb, xj, w.scale, acc);
          continue;
        }
        if (q4) {
          for (int i = 0; i < ng; ++i) {
            std::uint8_t* dst = rewritten + i * kQ4_0Window * kQ8_0GroupBytes;
            q4_0_as_q8_0(grp[i] + b0 * kQ4_0GroupBytes, b1 - b0, dst);
            q8[i] = dst;
          }
          from = q8;
          c0 = 0;
          c1 = b1 - b0;
          xc = xj + 32 * b0;
        }
        if (w.scale != 1.0f)
          group_all_inputs<true>(from, ng, c0, c1, xc, nj, w.ne0, w.scale, acc);
        else
          group_all_inputs<false>(from, ng, c0, c1, xc, nj, w.ne0, w.scale, acc);
      }
      for (std::size_t j = 0; j < nj; ++j)
        for (int i = 0; i < 8 * ng; ++i) y[(j0 + j) * w.ne1 + r0 + i] = acc[j * kGroupSetRows + i];
    }
  }
  return first + 8 * groups;
}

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

// The first byte of values k0.. of row `first`, after checking that the
// group's rows lie inside the tensor.
const std::uint8_t* slab_base(const TensorView& w, const ExactPlan& p, std::uint64_t first, int lanes,
                              std::uint64_t k0) {
  if ((first + static_cast<std::uint64_t>(lanes)) * p.row_bytes > w.len || first + lanes > w.ne1)
    broken("row outside the tensor data");
  return w.data + first * p.row_bytes + k0 / p.block_values * p.block_bytes;
}

void exact_fill_scales(const TensorView& w, const ExactPlan& p, std::uint64_t first, int lanes, std::uint64_t k0,
                       std::uint64_t n, ExactSlab& s) {
  const std::uint8_t* base = slab_base(w, p, first, lanes, k0);
  if (const CodeFill scales = code_type(w.quant).scales) scales(base, p.row_bytes, lanes, n, s);
}

void exact_fill_slab(const TensorView& w, const ExactPlan& p, std::uint64_t first, int lanes, std::uint64_t k0,
                     std::uint64_t n, ExactSlab& s) {
  const std::uint64_t rb = p.row_bytes, bs = p.block_values, bb = p.block_bytes;
  const std::uint8_t* base = slab_base(w, p, first, lanes, k0);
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
  ExactSlab slabs[8];
  for (; r + 32 <= last; r += 32) exact_group<Avx2, 4>(w, p, x, nx, y, r, slabs);
  for (; r + 8 <= last; r += 8) exact_group<Avx2, 1>(w, p, x, nx, y, r, slabs);
  return r;
}

bool exact_avx512_usable() {
  const CpuFeatures& f = cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi && f.avx512vnni;
}

}  // namespace torvex
