// A weight tensor as the model code sees it: bytes, shape, scale, encoding.
#pragma once

#include <cstdint>

#include "quant/quant_type.hpp"

namespace torvex {

// A view of one tensor's data inside a file mapping or an owned copy. Plain
// value, copied freely; it never owns the bytes it points at.
struct TensorView {
  const std::uint8_t* data = nullptr;
  std::uint64_t len = 0;    // byte length of the data
  std::uint64_t ne0 = 0;    // elements per row
  std::uint64_t ne1 = 0;    // rows: the product of every further dimension
  float scale = 1.0f;       // applied to every dequantised element
  QuantType quant = QuantType::F32;
  // The same rows repacked at load into eight-row groups for the CPU
  // products (cpu_moe/repack.hpp: row group g at x8 + g * groups per row *
  // group bytes), or null. A view of some of the rows carries none.
  const std::uint8_t* x8 = nullptr;
  std::uint64_t x8_len = 0;
};

}  // namespace torvex
