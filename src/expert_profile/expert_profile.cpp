// The expert-usage profile file: its name, its f32 counts and the checks a
// file passes before a model uses it.
#include "expert_profile/expert_profile.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"

namespace torvex {

std::vector<float> profile_floats(const std::vector<std::uint8_t>& bytes) {
  // Integer division keeps whole values only: 10 bytes give 2 floats and the last 2 bytes are
  // ignored.
  std::vector<float> v(bytes.size() / 4);
  // Copied rather than cast, since a byte buffer need not be aligned for float; the values are
  // taken in the host's byte order. An empty vector may hand out a null pointer, which memcpy must
  // not get.
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), 4 * v.size());
  return v;
}

std::string expert_profile_name(std::string_view arch, std::uint64_t n_layer, std::uint64_t n_expert,
                                std::uint64_t tensors) {
  return fmt::format("profile-{}-{}x{}-{}.f32", arch, n_layer, n_expert, tensors);
}

bool profile_fits(std::span<const float> values, std::uint64_t n_layer, std::uint64_t n_expert) {
  // The zero test comes first so that neither the remainder nor the division can divide by zero.
  // With 4 layers of 8 experts, 40 values (5 rows) pass, while 42 (a broken row) and 48 (6 rows)
  // fail.
  if (n_expert == 0 || values.size() % n_expert != 0 || values.size() / n_expert > n_layer + 1) return false;
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v) && v >= 0.0f; });
}

std::optional<std::vector<float>> read_expert_profile(const std::string& path, std::uint64_t need,
                                                      std::uint64_t n_expert) {
  std::error_code ec;
  // With the error code given, a failed lookup does not throw; it counts as a missing file and
  // stays silent.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const Result<std::string> text = read_regular_file(path);
  if (!text) {
    log_line(fmt::format("warning: expert profile {} cannot be read ({:#}); a new one is written when the run ends",
                         path, text.error()));
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes(text->begin(), text->end());
  if (bytes.size() / 4 < need) {
    log_line(fmt::format("warning: expert profile {} holds {} bytes, fewer than the model's {}; it is replaced when "
                         "the run ends",
                         path, bytes.size(), 4 * need));
    return std::nullopt;
  }
  std::vector<float> values = profile_floats(bytes);
  // The layer count is derived from need: 32 counts of 8 experts make 4 layers, so a file of 40
  // values still passes. The max only guards the division; profile_fits itself refuses 0 experts.
  if (!profile_fits(values, need / std::max<std::uint64_t>(n_expert, 1), n_expert)) {
    log_line(fmt::format("warning: expert profile {} names experts this model does not have ({} counts for {} "
                         "layers of {} experts); it is not used and is replaced when the run ends",
                         path, values.size(), need / std::max<std::uint64_t>(n_expert, 1), n_expert));
    return std::nullopt;
  }
  return values;
}

}  // namespace torvex
