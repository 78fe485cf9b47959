// Small Q8_0 matrices (fewer than 512 rows, a multiple of eight, rows of
// whole 32-value blocks) kept for the reference road's product in lanes:
// each group of eight rows holds, for every block, its eight scales side by
// side, and for every column its eight values side by side, so one load
// gives a column of the group and a vector's lanes are its rows. The
// products have the reference road's bits (mat_vec and mat_vec_serial on
// the same matrix), and can start at any group, so a pool item takes a
// range of groups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mat/mat.hpp"

namespace torvex {

struct Q8Lanes {
  std::uint64_t rows = 0, cols = 0;
  float scale = 1.0f;
  std::vector<float> d;        // group g, block b, row t at (g cols / 32 + b) 8 + t
  std::vector<std::int8_t> q;  // group g, column c, row t at (g cols + c) 8 + t
};

// m's rows in lanes, or none where m's CPU products take another road than
// the reference road's Q8_0 rows (another type, expert stacks, 512 rows or
// more, rows not a multiple of eight, partial blocks, no host bytes).
std::optional<Q8Lanes> q8_lanes_of(const Mat& m);

// Rows of the groups [g0, g0 + n) into y (row r at y[r]) against xr, the
// input as round_reference_input rounds it for Q8_0: each row's sum over the
// columns in order of (block scale times value) times input, then times the
// matrix's scale. A span of the wrong length stops the process.
void q8_lanes_groups(const Q8Lanes& m, std::span<const float> xr, std::size_t g0, std::size_t n, std::span<float> y);

// y = m x with the bits of m's reference-road product (x rounded here).
void q8_lanes_product(const Q8Lanes& m, std::span<const float> x, std::span<float> y);

}  // namespace torvex
