// Per-type kernels of the small-block types, AVX2 form: one-row kernels of
// Q2_0, TQ1_0, PTQ1_0, PTQ1_0R, Q8_0, NVFP4 and the 32-value Q4_0, Q4_1,
// Q5_0 and Q5_1, and the AVX2 four-column kernels of Q2_0, PTQ1_0, PTQ1_0R
// and Q8_0 (each column the float steps of the one-row kernel of its type).
//
// The eight-lane form: element e of a block belongs to lane (e mod 32) / 4;
// each lane's exact integer sum is scaled into its own f32 lane sum by a
// fused multiply-add, and at the end the lanes are added as
// ((L0 + L4) + (L2 + L6)) + ((L1 + L5) + (L3 + L7)).

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

#include "cpu_moe/q8_0_step.inc"

float half(const std::uint8_t* p) { return _cvtsh_ss(q8_u16(p)); }
__m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

float lane_sum(__m256 l) {
  const __m128 v = _mm_add_ps(_mm256_castps256_ps128(l), _mm256_extractf128_ps(l, 1));
  const __m128 w = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(w) + _mm_cvtss_f32(_mm_shuffle_ps(w, w, 1));
}

// Lane l: the sum of the 16-bit pairs 2l and 2l+1 of p (four consecutive elements).
__m256i quads(__m256i p) { return _mm256_madd_epi16(p, _mm256_set1_epi16(1)); }

std::int32_t bsum(const BlockQ8K& a, std::size_t o, std::size_t count) {
  std::int32_t s = 0;
  for (std::size_t k = o / 16; k < (o + count) / 16; ++k) s += a.bsums[k];
  return s;
}

// Bytes to ask the memory for while several rows are summed side by side:
// step g of a pass asks for the `step` bytes from offset first + g * step of
// `base` (the rows that follow, which the processor's stream detection
// misses while it sees several streams at once); nothing at or past `len`.
struct Ahead {
  const std::uint8_t* base = nullptr;
  std::size_t first = 0, len = 0, step = 0;
  void fetch(std::size_t g) const {
    const std::size_t from = first + g * step;
    for (std::size_t o = from; o < from + step && o < len; o += 64)
      _mm_prefetch(reinterpret_cast<const char*>(base + o), _MM_HINT_T0);
  }
};

// ---- Q4_0, Q4_1, Q5_0, Q5_1 -------------------------------------------------

// One block of a 32-value type: its 32 unsigned weights (values 0..15 are the
// low nibbles, 16..31 the high nibbles, plus the fifth bits) and its offset.
template <std::size_t Bytes, bool Min, bool Five>
struct Legacy {
  static constexpr std::size_t kQs = Bytes - 16;
  __m256i fifteen = _mm256_set1_epi8(15);
  // The 16 bytes in both halves, the upper half shifted by 4 (the mask drops
  // what the 32-bit shift brings in from the next byte).
  __m256i nibble_shift = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
  // Fifth bits: byte e of qh spread over bytes 8e .. 8e+7, then bit e mod 8 of each.
  __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3,
                                    3, 3, 3, 3, 3);
  __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));

  __m256i weights(const std::uint8_t* b) const {
    const __m256i x = _mm256_broadcastsi128_si256(load16(b + kQs));
    __m256i w = _mm256_and_si256(_mm256_srlv_epi32(x, nibble_shift), fifteen);
    if constexpr (Five) {
      std::uint32_t qh;
      std::memcpy(&qh, b + kQs - 4, 4);
      const __m256i m = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)), spread);
      w = _mm256_or_si256(w, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(m, bit), bit),
                                              _mm256_set1_epi8(16)));
    }
    return w;
  }
  static float offset(const std::uint8_t* b, float d) { return Min ? half(b + 2) : d * (Five ? -16.0f : -8.0f); }
  // The eight blocks from b on: their scales d and offsets as floats.
  static __m256 halves8(const std::uint8_t* b) {
    const auto h = [&](std::size_t k) { return static_cast<short>(q8_u16(b + Bytes * k)); };
    return _mm256_cvtph_ps(_mm_setr_epi16(h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7)));
  }
  static __m256 offsets8(const std::uint8_t* b, __m256 d) {
    if constexpr (Min) return halves8(b + 2);
    return _mm256_mul_ps(d, _mm256_set1_ps(Five ? -16.0f : -8.0f));
  }
};

// Accumulators of one row: eight lane sums and the offset sum.
struct LegacyAcc {
  __m256 lanes = _mm256_setzero_ps();
  float s = 0.0f;
};

// One block of one row against its 32 activation values at o:
//   lanes = fma(quads(w * q), a.d * d, lanes);  s = s + (a.d * off) * (bsums of the 32 values).
template <std::size_t Bytes, bool Min, bool Five>
inline void legacy_block(const Legacy<Bytes, Min, Five>& u, const std::uint8_t* b, const BlockQ8K& a, std::size_t o,
                         LegacyAcc& acc) {
  const __m256i p = quads(_mm256_maddubs_epi16(u.weights(b), q8_load(a.qs + o)));
  const float d = half(b);
  acc.lanes = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(a.d * d), acc.lanes);
  const float off = Legacy<Bytes, Min, Five>::offset(b, d);
  const std::int32_t bs = static_cast<std::int32_t>(a.bsums[o / 16]) + a.bsums[o / 16 + 1];
  acc.s = acc.s + (a.d * off) * static_cast<float>(bs);
}

// R weight rows against one activation row, each with the float steps of
// the one-row kernel: per block lanes = fma(quads, a.d * d, lanes) and
// s = s + (a.d * off) * bs in block order, the result s + lane_sum(lanes).
// Whole groups of eight blocks (one activation block) form their scales,
// offsets and offset terms eight at a time (the same products, lane by lane);
// the R rows' sums are independent chains, so several rows hide the latency
// of one. A missing activation block stops the process.
template <std::size_t Bytes, bool Min, bool Five, int R>
void legacy_rows(const std::uint8_t* const* rows, std::size_t row_len, const BlockQ8K* act, std::size_t n,
                 float* out, const Ahead& ahead = {}) {
  using U = Legacy<Bytes, Min, Five>;
  const U u;
  const std::size_t nb = row_len / Bytes;
  const std::size_t groups = nb / 8;
  LegacyAcc acc[R];
  for (std::size_t g = 0; g < groups; ++g) {
    if (g >= n) fatal_index_out_of_range(g, n);
    if (R > 1) ahead.fetch(g);
    const BlockQ8K& a = act[g];
    const __m256 ad = _mm256_set1_ps(a.d);
    const __m256 bs = _mm256_cvtepi32_ps(quads(q8_load(a.bsums)));
    alignas(32) float sc[R][8], t[R][8];
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* b = rows[r] + Bytes * 8 * g;
      const __m256 d = U::halves8(b);
      _mm256_store_ps(sc[r], _mm256_mul_ps(ad, d));
      _mm256_store_ps(t[r], _mm256_mul_ps(_mm256_mul_ps(ad, U::offsets8(b, d)), bs));
    }
    for (std::size_t k = 0; k < 8; ++k) {
      const __m256i q = q8_load(a.qs + 32 * k);
      for (int r = 0; r < R; ++r) {
        const __m256i p = quads(_mm256_maddubs_epi16(u.weights(rows[r] + Bytes * (8 * g + k)), q));
        acc[r].lanes = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(sc[r][k]), acc[r].lanes);
      }
    }
    for (std::size_t k = 0; k < 8; ++k)
      for (int r = 0; r < R; ++r) acc[r].s = acc[r].s + t[r][k];
  }
  for (std::size_t i = 8 * groups; i < nb; ++i) {
    const std::size_t a_i = i / 8;
    if (a_i >= n) fatal_index_out_of_range(a_i, n);
    for (int r = 0; r < R; ++r) legacy_block(u, rows[r] + Bytes * i, act[a_i], 32 * (i % 8), acc[r]);
  }
  for (int r = 0; r < R; ++r) out[r] = acc[r].s + lane_sum(acc[r].lanes);
}

template <std::size_t Bytes, bool Min, bool Five>
float dot_legacy(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  float out;
  legacy_rows<Bytes, Min, Five, 1>(&row, row_len, act, n, &out);
  return out;
}

// The same steps for four activation rows per pass over the weight row: the
// block's weights are unpacked once and each row keeps its own lane and
// offset sums, so every output has the bits of dot_legacy on its row. Whole
// groups form their scales and offsets once and each row's products of them
// eight at a time, as legacy_rows does.
template <std::size_t Bytes, bool Min, bool Five>
void dot_legacy_x4(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  using U = Legacy<Bytes, Min, Five>;
  const U u;
  const std::size_t nb = row_len / Bytes;
  const std::size_t groups = nb / 8;
  LegacyAcc acc[4];
  for (std::size_t g = 0; g < groups; ++g) {
    for (int c = 0; c < 4; ++c)
      if (g >= rows[c].count) fatal_index_out_of_range(g, rows[c].count);
    const std::uint8_t* b = row + Bytes * 8 * g;
    const __m256 d = U::halves8(b), off = U::offsets8(b, d);
    alignas(32) float sc[4][8], t[4][8];
    for (int c = 0; c < 4; ++c) {
      const BlockQ8K& a = rows[c].blocks[g];
      const __m256 ad = _mm256_set1_ps(a.d);
      _mm256_store_ps(sc[c], _mm256_mul_ps(ad, d));
      _mm256_store_ps(t[c], _mm256_mul_ps(_mm256_mul_ps(ad, off), _mm256_cvtepi32_ps(quads(q8_load(a.bsums)))));
    }
    for (std::size_t k = 0; k < 8; ++k) {
      const __m256i w = u.weights(b + Bytes * k);
      for (int c = 0; c < 4; ++c) {
        const __m256i p = quads(_mm256_maddubs_epi16(w, q8_load(rows[c].blocks[g].qs + 32 * k)));
        acc[c].lanes = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(sc[c][k]), acc[c].lanes);
      }
    }
    for (std::size_t k = 0; k < 8; ++k)
      for (int c = 0; c < 4; ++c) acc[c].s = acc[c].s + t[c][k];
  }
  for (std::size_t i = 8 * groups; i < nb; ++i) {
    const std::size_t a_i = i / 8;
    for (int c = 0; c < 4; ++c)
      if (a_i >= rows[c].count) fatal_index_out_of_range(a_i, rows[c].count);
    for (int c = 0; c < 4; ++c) legacy_block(u, row + Bytes * i, rows[c].blocks[a_i], 32 * (i % 8), acc[c]);
  }
  for (int c = 0; c < 4; ++c) out[c] = acc[c].s + lane_sum(acc[c].lanes);
}

// ---- Q2_0 -------------------------------------------------------------------

// The 64 codes (0..3) of a block in element order: two vectors of 32 bytes.
void q2_0_codes(const std::uint8_t* b, __m256i& run0, __m256i& run1) {
  const __m128i c = load16(b + 2), three = _mm_set1_epi8(3);
  const __m128i c0 = _mm_and_si128(c, three), c1 = _mm_and_si128(_mm_srli_epi16(c, 2), three);
  const __m128i c2 = _mm_and_si128(_mm_srli_epi16(c, 4), three), c3 = _mm_and_si128(_mm_srli_epi16(c, 6), three);
  const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), lo23 = _mm_unpacklo_epi8(c2, c3);
  const __m128i hi01 = _mm_unpackhi_epi8(c0, c1), hi23 = _mm_unpackhi_epi8(c2, c3);
  run0 = _mm256_set_m128i(_mm_unpackhi_epi16(lo01, lo23), _mm_unpacklo_epi16(lo01, lo23));
  run1 = _mm256_set_m128i(_mm_unpackhi_epi16(hi01, hi23), _mm_unpacklo_epi16(hi01, hi23));
}

struct Q2Acc {
  __m256 lanes = _mm256_setzero_ps();
  float c = 0.0f;
};

void q2_0_step(__m256i run0, __m256i run1, float d, const BlockQ8K& a, std::size_t o, Q2Acc& acc) {
  const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(run0, q8_load(a.qs + o)),
                                     _mm256_maddubs_epi16(run1, q8_load(a.qs + o + 32)));
  const float scale = a.d * d;
  acc.lanes = _mm256_fmadd_ps(_mm256_set1_ps(scale), _mm256_cvtepi32_ps(quads(p)), acc.lanes);
  acc.c = acc.c - static_cast<float>(bsum(a, o, 64)) * scale;
}

// ---- PTQ1_0 -------------------------------------------------------------------

// Base-3 digit of the 16-bit lanes z (bytes) for per-lane powers of three.
__m256i trit16(__m256i z, __m256i pow3) {
  const __m256i q = _mm256_and_si256(_mm256_mullo_epi16(z, pow3), _mm256_set1_epi16(0xFF));
  return _mm256_srli_epi16(_mm256_mullo_epi16(q, _mm256_set1_epi16(3)), 8);
}
// Two vectors of sixteen 16-bit values as 32 bytes in order.
__m256i pack_bytes(__m256i a, __m256i b) { return _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8); }

// The 128 weights (trit - 1) of a block in element order, as signed bytes.
void ptq1_0_weights(const std::uint8_t* b, __m256i* w) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i z0 = _mm256_cvtepu8_epi16(load16(b));
  __m256i v[8];
  for (int t = 0; t < 5; ++t) {
    static constexpr short kPow3[5] = {1, 3, 9, 27, 81};
    v[t] = _mm256_sub_epi16(trit16(z0, _mm256_set1_epi16(kPow3[t])), one);
  }
  const __m128i x8 = _mm_loadl_epi64(static_cast<const __m128i*>(static_cast<const void*>(b + 16)));
  const __m256i z1 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(x8, x8));
  v[5] = _mm256_sub_epi16(trit16(z1, _mm256_setr_epi16(1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3)), one);
  v[6] = _mm256_sub_epi16(trit16(z1, _mm256_setr_epi16(9, 9, 9, 9, 9, 9, 9, 9, 27, 27, 27, 27, 27, 27, 27, 27)), one);
  const __m256i z2 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(x8, _mm_set1_epi16(static_cast<short>(q8_u16(b + 24)))));
  v[7] = _mm256_sub_epi16(trit16(z2, _mm256_setr_epi16(81, 81, 81, 81, 81, 81, 81, 81, 1, 1, 3, 3, 9, 9, 27, 27)), one);
  for (int r = 0; r < 4; ++r) w[r] = pack_bytes(v[2 * r], v[2 * r + 1]);
}

// Lane sums p_l of (trit - 1) * activation over the block's 128 values.
__m256i ptq1_0_lanes(const __m256i* w, const std::int8_t* q) {
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i p = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r)
    p = _mm256_add_epi16(p, _mm256_maddubs_epi16(ones, _mm256_sign_epi8(q8_load(q + 32 * r), w[r])));
  return quads(p);
}

// ---- PTQ1_0R ------------------------------------------------------------------

void ptq1_0r_codes(const std::uint8_t* b, __m256i* c) {
  const __m256i v = q8_load(b), three = _mm256_set1_epi8(3);
  for (int r = 0; r < 4; ++r) c[r] = _mm256_and_si256(_mm256_srli_epi16(v, 2 * r), three);
}
std::int32_t ptq1_0r_isum(const __m256i* c, const BlockQ8K& a, std::size_t o) {
  __m256i p = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) p = _mm256_add_epi16(p, _mm256_maddubs_epi16(c[r], q8_load(a.qs + o + 32 * r)));
  return q8_hsum(quads(p)) - bsum(a, o, 128);
}
float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// ---- TQ1_0 ------------------------------------------------------------------

// Base-3 digit of every byte of v, for per-16-bit-lane powers of three.
__m256i trit8(__m256i v, __m256i pow3) {
  const __m256i lo = trit16(_mm256_and_si256(v, _mm256_set1_epi16(0xFF)), pow3);
  const __m256i hi = trit16(_mm256_srli_epi16(v, 8), pow3);
  return _mm256_or_si256(lo, _mm256_slli_epi16(hi, 8));
}

// The rows of a chunk, R at a time through fn.template operator()<R> while R
// remain, then one at a time through operator()<1>; every row is checked
// against the view's byte length before it is read and every result is
// multiplied by the tensor's scale. The R-row passes ask for the next R rows'
// bytes, spread over `groups` steps.
template <int R, class Fn>
void rows_chunk(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb, std::size_t groups,
                Fn fn) {
  const std::size_t first = kMatvecChunkRows * chunk;
  std::size_t i = 0;
  while (i < out.size()) {
    const std::size_t take = out.size() - i >= R ? R : 1;
    const std::uint8_t* rows[R];
    for (std::size_t j = 0; j < take; ++j) {
      const std::size_t r = first + i + j;
      if ((r + 1) * rb > w.len) fatal_slice_end((r + 1) * rb, w.len);
      rows[j] = w.data + r * rb;
    }
    float s[R];
    if (take == R) {
      Ahead ahead;
      ahead.base = w.data;
      ahead.first = (first + i + R) * rb;
      ahead.len = w.len;
      ahead.step = groups == 0 ? 0 : (R * rb + groups - 1) / groups;
      fn.template operator()<R>(rows, s, ahead);
    } else {
      fn.template operator()<1>(rows, s, Ahead{});
    }
    for (std::size_t j = 0; j < take; ++j) out[i + j] = s[j] * w.scale;
    i += take;
  }
}

constexpr int kChunkRowsAtOnce = 4;

}  // namespace

float dot_q4_0_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<18, false, false>(row, row_len, act, n);
}
float dot_q4_1_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<20, true, false>(row, row_len, act, n);
}
float dot_q5_0_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<22, false, true>(row, row_len, act, n);
}
float dot_q5_1_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<24, true, true>(row, row_len, act, n);
}

void dot_q4_0_avx2_x4(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  dot_legacy_x4<18, false, false>(out, row, row_len, rows);
}
void dot_q4_1_avx2_x4(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  dot_legacy_x4<20, true, false>(out, row, row_len, rows);
}
void dot_q5_0_avx2_x4(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  dot_legacy_x4<22, false, true>(out, row, row_len, rows);
}
void dot_q5_1_avx2_x4(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  dot_legacy_x4<24, true, true>(out, row, row_len, rows);
}

FourColumnKernel legacy_rows_x4(RowKernel one) {
  if (one == dot_q4_0_avx2) return dot_q4_0_avx2_x4;
  if (one == dot_q4_1_avx2) return dot_q4_1_avx2_x4;
  if (one == dot_q5_0_avx2) return dot_q5_0_avx2_x4;
  if (one == dot_q5_1_avx2) return dot_q5_1_avx2_x4;
  return nullptr;
}

float dot_q8_0_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 34;
  std::size_t groups = (nb + 7) / 8;
  if (groups > n) groups = n;
  float sum = 0.0f;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = 8 * g, last = first + 8 < nb ? first + 8 : nb;
    if (last - first == 8) {
      const std::uint8_t* b = row + 34 * first;
      sum = q8_full_group(sum, b, q8_scales(b), act[g]);
    } else {
      sum = q8_short_group(sum, row, first, last, act[g]);
    }
  }
  return sum;
}

void dot4_q8_0_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  q8_dot4(out, row, row_len, rows);
}

namespace {

template <std::size_t Bytes, bool Min, bool Five>
void legacy_chunk(RowKernel own, std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                  const BlockQ8K* act, std::size_t n, RowKernel one) {
  if (one != own) return matvec_chunk(chunk, out, one, w, rb, act, n);
  rows_chunk<kChunkRowsAtOnce>(chunk, out, w, rb, rb / Bytes / 8,
                               [&]<int R>(const std::uint8_t* const* rows, float* s, const Ahead& ahead) {
                                 legacy_rows<Bytes, Min, Five, R>(rows, rb, act, n, s, ahead);
                               });
}

}  // namespace

void matvec_chunk_q4_0_avx2(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                            const BlockQ8K* act, std::size_t n, RowKernel one) {
  legacy_chunk<18, false, false>(dot_q4_0_avx2, chunk, out, w, rb, act, n, one);
}
void matvec_chunk_q4_1_avx2(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                            const BlockQ8K* act, std::size_t n, RowKernel one) {
  legacy_chunk<20, true, false>(dot_q4_1_avx2, chunk, out, w, rb, act, n, one);
}
void matvec_chunk_q5_0_avx2(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                            const BlockQ8K* act, std::size_t n, RowKernel one) {
  legacy_chunk<22, false, true>(dot_q5_0_avx2, chunk, out, w, rb, act, n, one);
}
void matvec_chunk_q5_1_avx2(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                            const BlockQ8K* act, std::size_t n, RowKernel one) {
  legacy_chunk<24, true, true>(dot_q5_1_avx2, chunk, out, w, rb, act, n, one);
}


float dot_q2_0_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 18;
  std::size_t groups = (nb + 3) / 4;
  if (groups > n) groups = n;
  Q2Acc acc;
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t i = 4 * g; i < 4 * g + 4 && i < nb; ++i) {
      const std::uint8_t* b = row + 18 * i;
      __m256i r0, r1;
      q2_0_codes(b, r0, r1);
      q2_0_step(r0, r1, half(b), act[g], 64 * (i % 4), acc);
    }
  return acc.c + lane_sum(acc.lanes);
}

void dot4_q2_0_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / 18;
  const std::size_t groups = (nb + 3) / 4;
  Q2Acc acc[4];
  for (std::size_t g = 0; g < groups; ++g) {
    for (int c = 0; c < 4; ++c)
      if (g >= rows[c].count) fatal_index_out_of_range(g, rows[c].count);
    for (std::size_t i = 4 * g; i < 4 * g + 4 && i < nb; ++i) {
      const std::uint8_t* b = row + 18 * i;
      __m256i r0, r1;
      q2_0_codes(b, r0, r1);
      const float d = half(b);
      for (int c = 0; c < 4; ++c) q2_0_step(r0, r1, d, rows[c].blocks[g], 64 * (i % 4), acc[c]);
    }
  }
  for (int c = 0; c < 4; ++c) out[c] = acc[c].c + lane_sum(acc[c].lanes);
}

float dot_ptq1_0_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 28;
  __m256 lanes = _mm256_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i) {
    const std::size_t a_i = i / 2, o = 128 * (i % 2);
    if (a_i >= n) fatal_index_out_of_range(a_i, n);
    const std::uint8_t* b = row + 28 * i;
    __m256i w[4];
    ptq1_0_weights(b, w);
    const __m256i p = ptq1_0_lanes(w, act[a_i].qs + o);
    lanes = _mm256_fmadd_ps(_mm256_set1_ps(half(b + 26) * act[a_i].d), _mm256_cvtepi32_ps(p), lanes);
  }
  return lane_sum(lanes);
}

void dot4_ptq1_0_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / 28;
  __m256 lanes[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::size_t i = 0; i < nb; ++i) {
    const std::size_t a_i = i / 2, o = 128 * (i % 2);
    for (int c = 0; c < 4; ++c)
      if (a_i >= rows[c].count) fatal_index_out_of_range(a_i, rows[c].count);
    const std::uint8_t* b = row + 28 * i;
    __m256i w[4];
    ptq1_0_weights(b, w);
    const float d = half(b + 26);
    for (int c = 0; c < 4; ++c) {
      const BlockQ8K& a = rows[c].blocks[a_i];
      const __m256i p = ptq1_0_lanes(w, a.qs + o);
      lanes[c] = _mm256_fmadd_ps(_mm256_set1_ps(d * a.d), _mm256_cvtepi32_ps(p), lanes[c]);
    }
  }
  for (int c = 0; c < 4; ++c) out[c] = lane_sum(lanes[c]);
}

float dot_ptq1_0r_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 34;
  float sum = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::size_t a_i = i / 2, o = 128 * (i % 2);
    if (a_i >= n) fatal_index_out_of_range(a_i, n);
    const std::uint8_t* b = row + 34 * i;
    __m256i c[4];
    ptq1_0r_codes(b, c);
    sum = fma1(half(b + 32) * act[a_i].d, static_cast<float>(ptq1_0r_isum(c, act[a_i], o)), sum);
  }
  return sum;
}

void dot4_ptq1_0r_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / 34;
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < nb; ++i) {
    const std::size_t a_i = i / 2, o = 128 * (i % 2);
    for (int c = 0; c < 4; ++c)
      if (a_i >= rows[c].count) fatal_index_out_of_range(a_i, rows[c].count);
    const std::uint8_t* b = row + 34 * i;
    __m256i codes[4];
    ptq1_0r_codes(b, codes);
    const float d = half(b + 32);
    for (int c = 0; c < 4; ++c) {
      const BlockQ8K& a = rows[c].blocks[a_i];
      sum[c] = fma1(d * a.d, static_cast<float>(ptq1_0r_isum(codes, a, o)), sum[c]);
    }
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

float dot_tq1_0_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  std::size_t nb = row_len / 54;
  if (nb > n) nb = n;
  const __m256i p81 = _mm256_set1_epi16(81);
  const __m256i p13 = _mm256_setr_epi16(1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i p927 = _mm256_setr_epi16(9, 9, 9, 9, 9, 9, 9, 9, 27, 27, 27, 27, 27, 27, 27, 27);
  const __m256i plast = _mm256_setr_epi16(81, 81, 81, 81, 81, 81, 81, 81, 1, 1, 3, 3, 9, 9, 27, 27);
  __m256 lanes = _mm256_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + 54 * i;
    const BlockQ8K& a = act[i];
    const __m256i qs = q8_load(b);
    __m256i t[8];
    static constexpr short kPow3[4] = {1, 3, 9, 27};
    for (int k = 0; k < 4; ++k) t[k] = trit8(qs, _mm256_set1_epi16(kPow3[k]));
    t[4] = trit8(qs, p81);
    const __m128i x = load16(b + 32);
    const __m256i xx = _mm256_set_m128i(x, x);
    t[5] = trit8(xx, p13);
    t[6] = trit8(xx, p927);
    std::uint32_t qh;
    std::memcpy(&qh, b + 48, 4);
    t[7] = trit8(_mm256_set_m128i(_mm_set1_epi32(static_cast<int>(qh)), x), plast);
    __m256i p = _mm256_setzero_si256();
    for (int k = 0; k < 8; ++k) p = _mm256_add_epi16(p, _mm256_maddubs_epi16(t[k], q8_load(a.qs + 32 * k)));
    const __m256i bs = quads(q8_load(a.bsums));
    const __m256i lane = _mm256_sub_epi32(quads(p), bs);
    lanes = _mm256_fmadd_ps(_mm256_set1_ps(half(b + 52) * a.d), _mm256_cvtepi32_ps(lane), lanes);
  }
  return lane_sum(lanes);
}

float dot_nvfp4_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 36;
  const __m256i table = _mm256_broadcastsi128_si256(load16(kvalues_fp4));
  const __m128i fifteen = _mm_set1_epi8(15);
  __m256 lanes = _mm256_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i) {
    const std::size_t a_i = i / 4, o = 64 * (i % 4);
    if (a_i >= n) fatal_index_out_of_range(a_i, n);
    const BlockQ8K& a = act[a_i];
    const std::uint8_t* b = row + 36 * i;
    for (int h = 0; h < 2; ++h) {
      const __m128i x = load16(b + 4 + 16 * h);
      const __m128i lo = _mm_and_si128(x, fifteen), hi = _mm_and_si128(_mm_srli_epi16(x, 4), fifteen);
      const __m256i codes = _mm256_set_m128i(_mm_unpackhi_epi64(lo, hi), _mm_unpacklo_epi64(lo, hi));
      const __m256i w = _mm256_shuffle_epi8(table, codes);
      const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(q8_load(a.qs + o + 32 * h), w));
      const float r0 = ue4m3_scale_table[b[2 * h]], r1 = ue4m3_scale_table[b[2 * h + 1]];
      const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(a.d), _mm256_setr_ps(r0, r0, r0, r0, r1, r1, r1, r1));
      lanes = _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(quads(p)), lanes);
    }
  }
  return lane_sum(lanes);
}

}  // namespace torvex
