// The weight rotation of a rotated model file and the transforms that rotate
// activations to match it.
//
// Some weight matrices of a rotated file are stored in the basis
// R = H_B · diag(s): the input is multiplied by a ±1 sign vector s (one per
// input width) and then run through the normalised Walsh–Hadamard transform
// on consecutive blocks of B values. The description lives under the
// metadata prefix "zodiv.hadamard." (no architecture prefix). An activation
// entering a rotated matrix becomes R x; a row of a rotated token embedding
// table is turned back with diag(s) · H_B (H_B is its own inverse).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct GgufFile;

// The rotation record; immutable once read.
struct Hadamard {
  // One sign vector per input width; a vector's length is its width and
  // every entry is +1.0 or -1.0.
  std::vector<std::vector<float>> signs;
  // Block length B of the transform: a power of two, at least 2.
  std::uint64_t block = 0;
  // A dense model whose token_embd.weight is stored rotated.
  bool dense = false;
  // A delta layer's output-projection input is head-permuted before rotation.
  bool grouped = false;

  bool operator==(const Hadamard&) const = default;
};

// The sign vector of width n: the first one of that length.
const std::vector<float>* hadamard_signs(const Hadamard& h, std::uint64_t width);
// "no zodiv.hadamard signs for width {}".
Error hadamard_no_signs_error(std::uint64_t width);

// "Hadamard { block: 128, widths: [2048, 6144], dense: false }".
std::string hadamard_debug(const Hadamard& h);

// The rotation record of a file: none when "zodiv.hadamard.version" is
// absent, else the validated record or the first validation error.
Result<std::optional<Hadamard>> read_hadamard(const GgufFile& file);

// The normalised Walsh–Hadamard transform, in place, on every whole block of
// `block` values; a trailing partial block is left unchanged. `block` must be
// a power of two (1 multiplies by one); other values leave x unchanged.
void hadamard_blocks(std::span<float> x, std::uint64_t block);

// R x for a vector of n values, using the sign vector of width n.
// Error: "no zodiv.hadamard signs for width {}".
Result<std::vector<float>> hadamard_rotate(const Hadamard& h, std::span<const float> x);

// The head permutation applied before rotating a delta layer's output
// projection input of n values with G key groups and H value heads: entry i
// is the source index of value i. None when the record is not grouped,
// when H / G <= 1, or when the sizes do not split (G or H zero, n not a
// multiple of H).
std::optional<std::vector<std::uint32_t>> hadamard_group_perm(const Hadamard& h, std::uint64_t n,
                                                              std::uint64_t groups, std::uint64_t heads);

// Permutes (when hadamard_group_perm gives a list), multiplies by the sign
// vector of width n and applies the blockwise transform, all in place.
// Errors: "no zodiv.hadamard signs for width {}"; for a grouped record whose
// sizes do not split, "cannot group {} values into {} heads of {} groups".
Result<void> hadamard_rotate_in_place(const Hadamard& h, std::span<float> x, std::uint64_t groups,
                                      std::uint64_t heads);

}  // namespace torvex
