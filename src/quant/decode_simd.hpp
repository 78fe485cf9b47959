// Vector row decoders (AVX2): the same values as the scalar per-block decoders, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quant/quant_type.hpp"

namespace torvex {

// Decodes `blocks` whole blocks from src into dst.
using RowDecoder = void (*)(const std::uint8_t* src, std::size_t blocks, float* dst);

// The vector row decoder of a type, or none (the scalar decoders serve it).
RowDecoder simd_row_decoder(QuantType type);

}  // namespace torvex
