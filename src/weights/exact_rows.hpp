// The sequential product of weight rows, several rows per vector: lane r of
// a vector sums row r in index order, s = s + w[k] * x[k] from -0.0, each
// operation rounded on its own (the steps of dot_f32_sequential over the
// dequantised, scaled row). Internal to the weights module; products.cpp
// chooses among the forms and tests compare them.
//
// A group of rows is decoded a slab of whole blocks at a time into a lane
// layout: value k of lane r at [k * lanes + r]. Types whose dequantiser forms
// each value as A * q, A * q - M or A * q + M (an integer code q and a scale
// A, a minimum M per 16 or 32 values) keep the codes as bytes and A, M per
// 16 values; the vector loop forms the value with the dequantiser's own float
// steps. Every other type is dequantised row by row and kept as floats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "weights/view.hpp"

namespace torvex {

constexpr int kExactMaxLanes = 16;
constexpr std::size_t kExactCodeSlab = 256;   // values of a code slab (a multiple of every block)
constexpr std::size_t kExactFloatSlab = 256;   // most values of a float slab
constexpr std::size_t kExactSubBlock = 16;     // values sharing one A and M

enum class ExactKind : std::uint8_t {
  Scaled,       // A * q
  ScaledLess,   // A * q - M
  ScaledMore,   // A * q + M
  Float,        // dequantised floats
};


// One group's slab in lane layout.
struct ExactSlab {
  // codes (int8) or floats
  alignas(64) std::uint8_t v[(kExactCodeSlab > 4 * kExactFloatSlab ? kExactCodeSlab : 4 * kExactFloatSlab) * kExactMaxLanes];
  alignas(64) float a[kExactCodeSlab / kExactSubBlock * kExactMaxLanes];
  alignas(64) float m[kExactCodeSlab / kExactSubBlock * kExactMaxLanes];
};

struct ExactPlan {
  ExactKind kind = ExactKind::Float;
  std::size_t slab = 0;  // values per slab (whole blocks); 0: rows of this tensor take the plain path
  std::uint64_t row_bytes = 0, block_values = 1, block_bytes = 0;
};

// How rows of w go through the vector forms: slab 0 when ne0 is not a whole
// number of blocks, for the trellis types, and for rows shorter than 8.
ExactPlan exact_plan(const TensorView& w);

// Decodes values [k0, k0 + n) of rows first .. first + lanes - 1 (n whole
// blocks, at most p.slab values) into s in lane layout. Rows must lie inside
// the tensor's bytes.
void exact_fill_slab(const TensorView& w, const ExactPlan& p, std::uint64_t first, int lanes, std::uint64_t k0,
                     std::uint64_t n, ExactSlab& s);

// The A and M entries of a code slab alone (exact_fill_slab without the
// codes), for a form that lays out the codes itself.
void exact_fill_scales(const TensorView& w, const ExactPlan& p, std::uint64_t first, int lanes, std::uint64_t k0,
                       std::uint64_t n, ExactSlab& s);

// Rows first .. of y[j * ne1 + r] for inputs j < nx (x input after input,
// ne0 apart) in whole groups of 8 rows (AVX2) or 16 rows (AVX-512, with
// rows of 32 where they fit); returns the first row not done (rows past
// `last` are never touched). The AVX-512 form needs exact_avx512_usable().
std::uint64_t exact_rows_avx2(const TensorView& w, const ExactPlan& p, const float* x, std::size_t nx, float* y,
                              std::uint64_t first, std::uint64_t last);
std::uint64_t exact_rows_avx512(const TensorView& w, const ExactPlan& p, const float* x, std::size_t nx, float* y,
                                std::uint64_t first, std::uint64_t last);
// Rows of a Q8_0 or Q4_0 view that carries the eight-row groups made at load
// (x8: group row g, rows 8g .. 8g + 7, holds for each block i of a row, at
// (g * blocks per row + i) * group bytes, the eight rows' half-float scales
// and then their code bytes, one 32-byte line per four bytes with row r's
// four in dword r; 272 bytes a Q8_0 group, 144 a Q4_0 one, whose byte k
// holds values k and 16 + k), from `first` in whole groups of 8 rows, read
// from the groups with no slab in between; the same sums as the other
// forms. Returns the first row not done: `first` itself when the view has no
// groups, is of another type or `first` is not a multiple of 8.
std::uint64_t exact_rows_groups(const TensorView& w, const float* x, std::size_t nx, float* y, std::uint64_t first,
                                std::uint64_t last);
// Whether the processor runs the AVX-512 form (AVX512F, BW, VL, DQ-era
// processors with VBMI and VNNI, as the unit is compiled for them).
bool exact_avx512_usable();

}  // namespace torvex
