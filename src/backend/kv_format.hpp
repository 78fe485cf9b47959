// The row formats of the key/value caches, one definition for every writer
// and reader (device kernels, the host reference, CPU attention over a cache
// in host memory, prompt-cache files): f16, q8, q4, q2 and the three turbo
// modes (Walsh-Hadamard-rotated 128-value groups quantised against
// Lloyd-Max levels, with one norm per group).
//
// A row holds the hd values of one position and one K/V head; value d of a
// row is decoded to the f16 nearest to the product of its stored fields, so
// every reader agrees bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "backend/backend.hpp"

namespace torvex {

// Bytes of one row of hd values.
std::uint64_t kv_row_bytes(KvMode mode, std::uint64_t hd);
bool kv_mode_is_turbo(KvMode mode);
// Code width of a turbo mode: 4, 3 or 2 (4 for the other modes).
int kv_turbo_bits(KvMode mode);

// The two sign masks of the turbo rotation: bit e (bit e mod 32 of word
// e / 32) belongs to element e of a group.
inline constexpr std::array<std::uint32_t, 4> kTurboSigns1 = {0x9e3779b9u, 0x7f4a7c15u, 0xf39cc060u, 0x5cedc834u};
inline constexpr std::array<std::uint32_t, 4> kTurboSigns2 = {0x2545f491u, 0x4f6cdd1du, 0xb5297a4du, 0x68e31da4u};

// Lloyd-Max levels (2^bits, ascending) and the thresholds between them.
const float* turbo_levels(int bits);
const float* turbo_thresholds(int bits);

// The forward turbo rotation of one group of 128 (or 64) floats in place;
// `inverse` applies the inverse transform.
void turbo_rotate(float* x, std::size_t n, bool inverse);

// Stores hd values into one cache row. Turbo modes take the values as they
// come (unrotated) and rotate each 128-value group (the one 64-value group
// of a 64-value row) themselves. hd must suit the mode (a multiple of 32;
// of 128, or exactly 64, for turbo).
void kv_store_row(KvMode mode, std::uint8_t* row, const float* x, std::uint64_t hd);
// Stores one value of an f16 row.
void kv_store_f16(std::uint8_t* row, std::uint64_t d, float x);

// Value d of a row, decoded (a turbo value stays in the rotated domain).
float kv_load(KvMode mode, const std::uint8_t* row, std::uint64_t hd, std::uint64_t d);
// All hd values of a row, decoded; for turbo modes rotated back to the
// original domain when `unrotate` is set.
void kv_load_row(KvMode mode, const std::uint8_t* row, std::uint64_t hd, float* out, bool unrotate);

}  // namespace torvex
