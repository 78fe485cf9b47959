/*
 * Turns a run of encoded weights into floats by choosing a decoder for the encoding. The row
 * functions all lead to one internal routine, which copies F32, sends trellis types to codebook
 * decoding, and otherwise tries a vector row decoder before looping over blocks with the scalar
 * table. require_decodable lets a caller refuse trellis types early, since decoding their blocks
 * without a codebook ends the process.
 */
#include "quant/dequant.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "quant/decode_simd.hpp"

namespace torvex {

namespace {

// In code order; none for F32 (a straight copy) and the trellis types (they need a codebook).
constexpr BlockDecoder kScalarDecoders[kQuantTypeCount] = {
    nullptr,                 // F32
    decode_f16_element,      // F16
    decode_bf16_element,     // BF16
    decode_f8_e4m3_element,  // F8E4M3
    decode_q1_0_block,       // Q1_0
    decode_q2_0_block,       // Q2_0
    decode_pq2_0_block,      // PQ2_0
    decode_tq1_0_block,      // TQ1_0
    decode_tq2_0_block,      // TQ2_0
    decode_ptq1_0_block,     // PTQ1_0
    decode_ptq1_0r_block,    // PTQ1R
    nullptr,                 // TQ2T
    nullptr,                 // TQK6
    nullptr,                 // TQK7
    decode_q4_0_block,       // Q4_0
    decode_q4_1_block,       // Q4_1
    decode_q5_0_block,       // Q5_0
    decode_q5_1_block,       // Q5_1
    decode_q8_0_block,       // Q8_0
    decode_q8_1_block,       // Q8_1
    decode_q8_k_block,       // Q8K
    decode_q2_k_block,       // Q2K
    decode_q3_k_block,       // Q3K
    decode_q4_k_block,       // Q4K
    decode_q5_k_block,       // Q5K
    decode_q6_k_block,       // Q6K
    decode_iq1_s_block,      // IQ1S
    decode_iq1_m_block,      // IQ1M
    decode_iq2_xxs_block,    // IQ2XXS
    decode_iq2_xs_block,     // IQ2XS
    decode_iq2_s_block,      // IQ2S
    decode_iq3_xxs_block,    // IQ3XXS
    decode_iq3_s_block,      // IQ3S
    decode_iq4_xs_block,     // IQ4XS
    decode_iq4_nl_block,     // IQ4NL
    decode_mxfp4_block,      // MXFP4
    decode_nvfp4_block,      // NVFP4
};

bool is_trellis(QuantType t) { return t == QuantType::TQ2T || t == QuantType::TQK6 || t == QuantType::TQK7; }

void decode_trellis_blocks(QuantType t, const std::uint8_t* src, std::size_t blocks, float* dst, const float* cb) {
  if (cb == nullptr) {
    logf("error: {} weights reached the decoder, but this build carries no trellis codebook", quant_type_name(t));
    std::abort();
  }
  // Only the bare pointer arrives here, so it must point to kTrellisCodebookSize floats.
  const TrellisCodebook codebook(cb, kTrellisCodebookSize);
  auto* decode = t == QuantType::TQ2T ? decode_tq2_t_block : t == QuantType::TQK6 ? decode_tqk6_block : decode_tqk7_block;
  const std::size_t bb = block_bytes(t);
  for (std::size_t b = 0; b < blocks; ++b) decode(src + b * bb, codebook, dst + b * 128);
}

void dequantize(QuantType type, const void* src_v, std::size_t src_bytes, float* dst, std::size_t dst_len,
                const float* codebook, bool vector) {
  const auto* src = static_cast<const std::uint8_t*>(src_v);
  if (type == QuantType::F32) {
    // Only whole floats that fit are copied: 10 source bytes give at most two.
    const std::size_t n = std::min(dst_len, src_bytes / 4);
    if (n) std::memcpy(dst, src, n * 4);
    return;
  }
  const std::size_t bs = block_size(type), bb = block_bytes(type);
  // The shorter side decides, and partial blocks are dropped. For Q4_0, with 18 bytes and 32
  // values a block, 40 bytes into room for 50 floats decode one block; the rest of dst is
  // untouched.
  const std::size_t blocks = std::min(src_bytes / bb, dst_len / bs);
  if (blocks == 0) return;
  // Must come before the table lookup, where trellis entries are null.
  if (is_trellis(type)) return decode_trellis_blocks(type, src, blocks, dst, codebook);
  if (vector) {
    // A null result means no vector decoder for this type, and control falls through to the scalar
    // loop.
    if (RowDecoder rows = simd_row_decoder(type)) return rows(src, blocks, dst);
  }
  const BlockDecoder decode = kScalarDecoders[quant_code(type)];
  for (std::size_t b = 0; b < blocks; ++b) decode(src + b * bb, dst + b * bs);
}

}  // namespace

// Returns null for F32 and the trellis types, so callers must test the result.
BlockDecoder scalar_block_decoder(QuantType type) { return kScalarDecoders[quant_code(type)]; }

// Passes no codebook, so a trellis type with at least one whole block aborts.
void dequantize_row(QuantType type, const void* src, std::size_t src_bytes, float* dst, std::size_t dst_len) {
  dequantize(type, src, src_bytes, dst, dst_len, nullptr, true);
}

void dequantize_row(QuantType type, const void* src, std::size_t src_bytes, float* dst, std::size_t dst_len,
                    TrellisCodebook codebook) {
  dequantize(type, src, src_bytes, dst, dst_len, codebook.data(), true);
}

// Takes the same path as the codebook overload but skips the vector decoders.
void dequantize_row_scalar(QuantType type, const void* src, std::size_t src_bytes, float* dst, std::size_t dst_len,
                           TrellisCodebook codebook) {
  dequantize(type, src, src_bytes, dst, dst_len, codebook.data(), false);
}

// Judges by type alone, so trellis types fail here even if the caller holds a codebook.
Result<> require_decodable(QuantType type) {
  if (!is_trellis(type)) return {};
  return fail(
      "{} weights cannot be decoded by this build: the trellis encodings TQ2_T, TQK6 and TQK7 need a codebook that "
      "this build does not carry; use a model file in another encoding",
      quant_type_name(type));
}

}  // namespace torvex
