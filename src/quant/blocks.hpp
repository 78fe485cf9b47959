// Block layouts of the weight encodings, their shared decoding tables and the
// scalar per-block decoders. The scalar decoders are the reference that every
// faster path (the vector decoders here, the dot-product kernels elsewhere) is
// checked against bit for bit.
//
// All multi-byte fields are little-endian; "f16" fields hold IEEE half
// floats, widened exactly. The structs are packed (alignment 1): a block may
// start at any byte of a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace torvex {

namespace blocks {

#define TORVEX_PACKED __attribute__((packed))

struct TORVEX_PACKED Q4_0 { std::uint16_t d; std::uint8_t qs[16]; };
struct TORVEX_PACKED Q4_1 { std::uint16_t d, m; std::uint8_t qs[16]; };
struct TORVEX_PACKED Q5_0 { std::uint16_t d; std::uint32_t qh; std::uint8_t qs[16]; };
struct TORVEX_PACKED Q5_1 { std::uint16_t d, m; std::uint32_t qh; std::uint8_t qs[16]; };
struct TORVEX_PACKED Q8_0 { std::uint16_t d; std::int8_t qs[32]; };
struct TORVEX_PACKED Q8_1 { std::uint16_t d, s; std::int8_t qs[32]; };
// The weight block of Q8_K (not the activation block, which orders its fields differently).
struct TORVEX_PACKED Q8_K { float d; std::int8_t qs[256]; std::int16_t bsums[16]; };

struct TORVEX_PACKED Q2_K { std::uint8_t scales[16]; std::uint8_t qs[64]; std::uint16_t d, dmin; };
struct TORVEX_PACKED Q3_K { std::uint8_t hmask[32]; std::uint8_t qs[64]; std::uint8_t scales[12]; std::uint16_t d; };
struct TORVEX_PACKED Q4_K { std::uint16_t d, dmin; std::uint8_t scales[12]; std::uint8_t qs[128]; };
struct TORVEX_PACKED Q5_K { std::uint16_t d, dmin; std::uint8_t scales[12]; std::uint8_t qh[32]; std::uint8_t qs[128]; };
struct TORVEX_PACKED Q6_K { std::uint8_t ql[128]; std::uint8_t qh[64]; std::int8_t scales[16]; std::uint16_t d; };

struct TORVEX_PACKED IQ1_S { std::uint16_t d; std::uint8_t qs[32]; std::uint16_t qh[8]; };
// No separate scale: the f16 scale is spread over the top nibbles of the four scale words.
struct TORVEX_PACKED IQ1_M { std::uint8_t qs[32]; std::uint8_t qh[16]; std::uint16_t scales[4]; };
struct TORVEX_PACKED IQ2_XXS { std::uint16_t d; std::uint16_t qs[32]; };
struct TORVEX_PACKED IQ2_XS { std::uint16_t d; std::uint16_t qs[32]; std::uint8_t scales[8]; };
struct TORVEX_PACKED IQ2_S { std::uint16_t d; std::uint8_t qs[64]; std::uint8_t qh[8]; std::uint8_t scales[8]; };
struct TORVEX_PACKED IQ3_XXS { std::uint16_t d; std::uint8_t qs[96]; };
struct TORVEX_PACKED IQ3_S { std::uint16_t d; std::uint8_t qs[64]; std::uint8_t qh[8]; std::uint8_t signs[32]; std::uint8_t scales[4]; };
struct TORVEX_PACKED IQ4_XS { std::uint16_t d; std::uint16_t scales_h; std::uint8_t scales_l[4]; std::uint8_t qs[128]; };
struct TORVEX_PACKED IQ4_NL { std::uint16_t d; std::uint8_t qs[16]; };

struct TORVEX_PACKED TQ1_0 { std::uint8_t qs[48]; std::uint8_t qh[4]; std::uint16_t d; };
struct TORVEX_PACKED TQ2_0 { std::uint8_t qs[64]; std::uint16_t d; };
struct TORVEX_PACKED MXFP4 { std::uint8_t e; std::uint8_t qs[16]; };
struct TORVEX_PACKED NVFP4 { std::uint8_t scales[4]; std::uint8_t qs[32]; };

// The program's own formats.
struct TORVEX_PACKED Q1_0 { std::uint16_t d; std::uint8_t bits[16]; };
struct TORVEX_PACKED Q2_0 { std::uint16_t d; std::uint8_t codes[16]; };
struct TORVEX_PACKED PQ2_0 { std::uint16_t d; std::uint8_t codes[32]; };
struct TORVEX_PACKED PTQ1_0 { std::uint8_t qs[24]; std::uint8_t qh[2]; std::uint16_t d; };
struct TORVEX_PACKED PTQ1_0R { std::uint8_t codes[32]; std::uint16_t d; };
struct TORVEX_PACKED TQ2_T { std::uint16_t d; std::uint8_t codes[32]; };
struct TORVEX_PACKED TQK6 { std::uint16_t d; std::uint8_t codes[24]; };
struct TORVEX_PACKED TQK7 { std::uint16_t d; std::uint8_t codes[28]; };

#undef TORVEX_PACKED

static_assert(sizeof(Q4_0) == 18 && sizeof(Q4_1) == 20 && sizeof(Q5_0) == 22 && sizeof(Q5_1) == 24);
static_assert(sizeof(Q8_0) == 34 && sizeof(Q8_1) == 36 && sizeof(Q8_K) == 292);
static_assert(sizeof(Q2_K) == 84 && sizeof(Q3_K) == 110 && sizeof(Q4_K) == 144 && sizeof(Q5_K) == 176);
static_assert(sizeof(Q6_K) == 210 && sizeof(IQ1_S) == 50 && sizeof(IQ1_M) == 56 && sizeof(IQ2_XXS) == 66);
static_assert(sizeof(IQ2_XS) == 74 && sizeof(IQ2_S) == 82 && sizeof(IQ3_XXS) == 98 && sizeof(IQ3_S) == 110);
static_assert(sizeof(IQ4_XS) == 136 && sizeof(IQ4_NL) == 18 && sizeof(TQ1_0) == 54 && sizeof(TQ2_0) == 66);
static_assert(sizeof(MXFP4) == 17 && sizeof(NVFP4) == 36 && sizeof(Q1_0) == 18 && sizeof(Q2_0) == 18);
static_assert(sizeof(PQ2_0) == 34 && sizeof(PTQ1_0) == 28 && sizeof(PTQ1_0R) == 34 && sizeof(TQ2_T) == 34);
static_assert(sizeof(TQK6) == 26 && sizeof(TQK7) == 30);

}  // namespace blocks

// ---- Shared read-only decoding tables --------------------------------------

// ggml tables (generated source, see NOTICE). Grid entries hold 8 (or 4) values,
// lowest byte first: signed -1/0/+1 for iq1s_grid, unsigned for the others.
extern const std::uint64_t iq1s_grid[2048];
extern const std::uint64_t iq2xxs_grid[256];
extern const std::uint64_t iq2xs_grid[512];
extern const std::uint64_t iq2s_grid[1024];
extern const std::uint32_t iq3xxs_grid[256];
extern const std::uint32_t iq3s_grid[512];
// Entry i: i with bit 7 set when i has an odd number of set bits; bit t negates value t of a run of eight.
extern const std::uint8_t ksigns_iq2xs[128];
extern const std::uint8_t kmask_iq2xs[8];
extern const std::int8_t kvalues_iq4nl[16];
// E2M1 values doubled, index = the 4-bit code.
extern const std::int8_t kvalues_fp4[16];

// F8_E4M3 byte to float: 0x7F, 0xFF (the NaNs) and 0x80 read as +0.
extern const float e4m3_value_table[256];
// NVFP4 scale byte to float: half the E4M3 value of the low seven bits; 0 for 0x7F (but 240 for 0xFF).
extern const float ue4m3_scale_table[256];

// ---- Small shared helpers --------------------------------------------------

// Base-3 digit n (0..4) of a packed ternary byte: always 0, 1 or 2, for every byte.
inline constexpr std::uint8_t ternary_digit(std::uint8_t b, unsigned n) {
  constexpr std::uint8_t kPow3[5] = {1, 3, 9, 27, 81};
  const std::uint8_t q = static_cast<std::uint8_t>(b * kPow3[n]);
  return static_cast<std::uint8_t>((q * 3u) >> 8);
}

// Scale and minimum j (0..7) of the 12 packed scale bytes of Q4_K and Q5_K (6 bits each).
inline void q4_k_scale_min(int j, const std::uint8_t* q, std::uint8_t& sc, std::uint8_t& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = static_cast<std::uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
    m = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

// The sixteen 6-bit scales of a Q3_K block, minus 32.
inline void q3_k_scales(const std::uint8_t* packed, int* s) {
  for (int j = 0; j < 16; ++j) {
    const int low = j < 8 ? (packed[j] & 0xF) : (packed[j - 8] >> 4);
    const int high = (packed[8 + (j & 3)] >> (2 * (j >> 2))) & 3;
    s[j] = (low | (high << 4)) - 32;
  }
}

// The f16 bits of an IQ1_M block scale: the top nibbles of the four scale words, lowest word first.
inline std::uint16_t iq1_m_scale_bits(const blocks::IQ1_M& b) {
  const std::uint16_t s0 = b.scales[0], s1 = b.scales[1], s2 = b.scales[2], s3 = b.scales[3];
  return static_cast<std::uint16_t>((s0 >> 12) | ((s1 >> 8) & 0x00F0) | ((s2 >> 4) & 0x0F00) | (s3 & 0xF000));
}

// The MXFP4 block scale 2^(e - 128) (the FP4 table holds doubled values); finite for every e.
float mxfp4_scale(std::uint8_t e);

// ---- Trellis formats (TQ2_T, TQK6, TQK7) ----------------------------------

// The codebook the trellis formats decode against: 2048 pairs of floats.
inline constexpr std::size_t kTrellisCodebookSize = 4096;
using TrellisCodebook = std::span<const float, kTrellisCodebookSize>;

// The 15-bit state of step k (0..31) of a block whose code stream has L bytes
// (32 for TQ2_T, 24 for TQK6, 28 for TQK7). Each step yields four values.
std::uint32_t trellis_state(const std::uint8_t* codes, std::size_t L, unsigned k);
// The two codebook pair indices of a state.
inline constexpr std::pair<std::uint32_t, std::uint32_t> trellis_indices(std::uint32_t state) {
  const std::uint32_t h = state * 0x9E3779B1u;
  return {h >> 21, (h >> 10) & 2047u};
}

// ---- Scalar per-block decoders ---------------------------------------------
// Each writes the block-size floats of one whole block.

using BlockDecoder = void (*)(const std::uint8_t* block, float* y);

void decode_q4_0_block(const std::uint8_t* block, float* y);
void decode_q4_1_block(const std::uint8_t* block, float* y);
void decode_q5_0_block(const std::uint8_t* block, float* y);
void decode_q5_1_block(const std::uint8_t* block, float* y);
void decode_q8_0_block(const std::uint8_t* block, float* y);
void decode_q8_1_block(const std::uint8_t* block, float* y);
void decode_q8_k_block(const std::uint8_t* block, float* y);
void decode_q2_k_block(const std::uint8_t* block, float* y);
// Fully unrolled; used for every Q3_K block.
void decode_q3_k_block(const std::uint8_t* block, float* y);
void decode_q4_k_block(const std::uint8_t* block, float* y);
void decode_q5_k_block(const std::uint8_t* block, float* y);
void decode_q6_k_block(const std::uint8_t* block, float* y);
void decode_iq1_s_block(const std::uint8_t* block, float* y);
void decode_iq1_m_block(const std::uint8_t* block, float* y);
void decode_iq2_xxs_block(const std::uint8_t* block, float* y);
void decode_iq2_xs_block(const std::uint8_t* block, float* y);
void decode_iq2_s_block(const std::uint8_t* block, float* y);
void decode_iq3_xxs_block(const std::uint8_t* block, float* y);
void decode_iq3_s_block(const std::uint8_t* block, float* y);
void decode_iq4_xs_block(const std::uint8_t* block, float* y);
void decode_iq4_nl_block(const std::uint8_t* block, float* y);
void decode_tq1_0_block(const std::uint8_t* block, float* y);
void decode_tq2_0_block(const std::uint8_t* block, float* y);
void decode_mxfp4_block(const std::uint8_t* block, float* y);
void decode_nvfp4_block(const std::uint8_t* block, float* y);
void decode_q1_0_block(const std::uint8_t* block, float* y);
void decode_q2_0_block(const std::uint8_t* block, float* y);
void decode_pq2_0_block(const std::uint8_t* block, float* y);
void decode_ptq1_0_block(const std::uint8_t* block, float* y);
void decode_ptq1_0r_block(const std::uint8_t* block, float* y);
// Plain element types: one element per "block".
void decode_f16_element(const std::uint8_t* element, float* y);
void decode_bf16_element(const std::uint8_t* element, float* y);
void decode_f8_e4m3_element(const std::uint8_t* element, float* y);
// Trellis formats, against a codebook.
void decode_tq2_t_block(const std::uint8_t* block, TrellisCodebook codebook, float* y);
void decode_tqk6_block(const std::uint8_t* block, TrellisCodebook codebook, float* y);
void decode_tqk7_block(const std::uint8_t* block, TrellisCodebook codebook, float* y);

// ---- Unpackers shared with the dot-product kernels -------------------------

// The 256 two-bit codes of a TQ2_0 block in element order (byte 128g + 32l + m is
// (qs[32g + m] >> 2l) & 3) and (d, -d). The block must be at least 66 bytes;
// a shorter one stops the program.
std::pair<float, float> unpack_tq2_0(std::span<const std::uint8_t> block, std::uint8_t* out256);
// The 128 base-3 digits of a PTQ1_0 block in element order and (d, -d).
std::pair<float, float> unpack_ptq1_0(const std::uint8_t* block, std::uint8_t* out128);

}  // namespace torvex
