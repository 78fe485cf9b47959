// The bounds of the counts a family engine reads from a file's metadata:
// layers, heads, widths, experts, positions and the rounds of its loops. A
// bound lies far above any released model and low enough that the loops,
// the sizes and the products the forward pass forms from such counts stay
// finite and in range, so that a file cannot make a load allocate without
// end or a step run for ever. The metadata readers of family_ops/load.hpp
// apply them to every count they read; a family checks a count it reads in
// another way with check_family_count.
//
//   TRY(check_family_count("zuzuzur1", "attention.sliding_window", window));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace torvex {

inline constexpr std::uint64_t kMaxFamilyLayers = 4096;        // layers, and the layer numbers of lists
inline constexpr std::uint64_t kMaxFamilyHeads = 4096;         // attention, indexer and state heads
inline constexpr std::uint64_t kMaxFamilyHeadWidth = 65536;    // key, value, rope and state widths of a head
inline constexpr std::uint64_t kMaxFamilyWidth = 1u << 20;     // hidden, feed-forward and low-rank widths
inline constexpr std::uint64_t kMaxFamilyVocab = 1u << 24;     // vocabulary rows
inline constexpr std::uint64_t kMaxFamilyExperts = 65536;      // experts, routed and shared
inline constexpr std::uint64_t kMaxFamilyPositions = 1u << 28;  // contexts, windows, selections, blocks
inline constexpr std::uint64_t kMaxFamilyRounds = 1024;        // loops of a core, normalisation rounds
inline constexpr std::uint64_t kMaxFamilySmall = 1024;         // kernels, streams, n-gram orders
inline constexpr std::uint64_t kMaxFamilyTableRows = std::uint64_t{1} << 32;  // rows of an n-gram table

// The bound of a key (the part after "{arch}.") read as a count; none for
// a key that holds no count (switches, kinds, token ids, hash multipliers,
// offsets).
std::optional<std::uint64_t> family_count_bound(std::string_view key);

// `value` against the key's bound. Errors: "{arch}.{key} is {value}; the
// largest this build reads is {bound}".
Result<void> check_family_count(std::string_view arch, std::string_view key, std::uint64_t value);

}  // namespace torvex
