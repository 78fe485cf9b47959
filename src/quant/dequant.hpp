// Row dequantisation: whole blocks of any weight encoding to 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "quant/blocks.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

// Decodes k = min(src_bytes / block bytes, dst_len / block size) whole blocks
// (F32: min(dst_len, src_bytes / 4) floats). Destination elements past the
// decoded blocks keep their contents, surplus source bytes are ignored.
// Never fails and never allocates. Callers normally pass one row:
// row_bytes(type, n) source bytes and n destination floats.
//
// The trellis encodings (TQ2_T, TQK6, TQK7) decode against this build's
// codebook; the build carries none, so they are refused at load (see
// require_decodable) and reaching them here is a broken invariant that stops
// the program.
void dequantize_row(QuantType type, const void* src, std::size_t src_bytes, float* dst, std::size_t dst_len);
// The same with an explicit trellis codebook.
void dequantize_row(QuantType type, const void* src, std::size_t src_bytes, float* dst, std::size_t dst_len,
                    TrellisCodebook codebook);

inline void dequantize_row(QuantType type, std::span<const std::uint8_t> src, std::span<float> dst) {
  dequantize_row(type, src.data(), src.size(), dst.data(), dst.size());
}

// The plain scalar path over the per-block decoders of blocks.hpp, with the
// same clipping: the reference the vector path is checked against.
void dequantize_row_scalar(QuantType type, const void* src, std::size_t src_bytes, float* dst, std::size_t dst_len,
                           TrellisCodebook codebook);

// The scalar per-block decoder of a type; none for F32 and the trellis types.
BlockDecoder scalar_block_decoder(QuantType type);

// Whether this build can decode weights of a type: every type except the
// trellis ones, for which it carries no codebook. The model loader refuses
// tensors of such types with this error.
Result<> require_decodable(QuantType type);

}  // namespace torvex
