// The 37 weight encodings. The numeric code of each encoding (its enumerator
// value) indexes kernel tables across the program: do not reorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/core.h>

#include "base/error.hpp"

namespace torvex {

enum class QuantType : std::uint8_t {
  F32, F16, BF16, F8E4M3,
  Q1_0, Q2_0, PQ2_0, TQ1_0, TQ2_0, PTQ1_0, PTQ1R, TQ2T, TQK6, TQK7,
  Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q8K,
  Q2K, Q3K, Q4K, Q5K, Q6K,
  IQ1S, IQ1M, IQ2XXS, IQ2XS, IQ2S, IQ3XXS, IQ3S, IQ4XS, IQ4NL,
  MXFP4, NVFP4,
};

inline constexpr std::size_t kQuantTypeCount = 37;

inline constexpr std::uint8_t quant_code(QuantType t) { return static_cast<std::uint8_t>(t); }

// GGUF tensor type id to encoding; every other id is refused with a message
// that names what is supported.
Result<QuantType> quant_type_from_ggml(std::uint32_t ggml_type);
// The GGUF tensor type id of an encoding; none for PTQ1R (memory only).
std::optional<std::uint32_t> ggml_type_of(QuantType t);

// Display name ("Q4_K", "PTQ1_0R", "F8_E4M3"): messages for users, kernel names.
const char* quant_type_name(QuantType t);
// Enumerator name ("Q4K", "PTQ1R", "F8E4M3"): diagnostics.
const char* quant_type_enumerator(QuantType t);

namespace quant_detail {
extern const std::uint8_t kBlockSizeLog2[kQuantTypeCount];
extern const std::uint16_t kBlockBytes[kQuantTypeCount];
}  // namespace quant_detail

inline std::uint32_t block_size(QuantType t) { return 1u << quant_detail::kBlockSizeLog2[quant_code(t)]; }
inline std::uint32_t block_bytes(QuantType t) { return quant_detail::kBlockBytes[quant_code(t)]; }
// Bytes of n elements; the elements of a final partial block are not counted.
inline std::uint64_t row_bytes(QuantType t, std::uint64_t n) {
  return static_cast<std::uint64_t>(block_bytes(t)) * (n >> quant_detail::kBlockSizeLog2[quant_code(t)]);
}

}  // namespace torvex

template <>
struct fmt::formatter<torvex::QuantType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(torvex::QuantType t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", torvex::quant_type_enumerator(t));
  }
};
