// The expert-usage profile of a model: a file of f32 routing counts, one row
// of n_expert counts per layer (and one for a head's layer), that carries the
// counts of the GPU model's expert cache from run to run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvex {

// The profile file of a model: "profile-{arch}-{n_layer}x{n_expert}-{tensors}.f32"
// inside `folder`.
std::string expert_profile_name(std::string_view arch, std::uint64_t n_layer, std::uint64_t n_expert,
                                std::uint64_t tensors);

// The whole f32 values of a profile file's bytes (a trailing partial value
// dropped).
std::vector<float> profile_floats(const std::vector<std::uint8_t>& bytes);

// Whether a profile's values name only experts the model has: whole rows of
// n_expert counts for at most one row past the model's layers (a head's
// layer), every count finite and not negative.
bool profile_fits(std::span<const float> values, std::uint64_t n_layer, std::uint64_t n_expert);

// The counts of a profile file: none when it is missing, unreadable,
// shorter than `need` values or naming experts the model does not have (not
// whole rows of n_expert, more rows than the model's layers and a head's,
// a negative or non-finite count), each but the missing file with a warning
// naming it; otherwise its whole f32 values.
std::optional<std::vector<float>> read_expert_profile(const std::string& path, std::uint64_t need,
                                                      std::uint64_t n_expert);

}  // namespace torvex
