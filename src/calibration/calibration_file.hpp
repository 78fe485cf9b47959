// The calibration file that calibrate writes for a model, back end and
// device list: its name and place, the file as JSON, and the readers of the
// values a run takes from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace torvex {

// "torvex-{stem}{-backend}{-dev0-1}.json": the model file name without its
// last extension ("model" when there is none usable), "-{backend}" unless the
// back end is "cuda", and "-dev" with the indices when several devices are
// listed.
std::string calibration_file_name(std::string_view model_path, std::string_view backend,
                                  const std::vector<std::uint64_t>& devices);
// The same name inside the per-user cache folder (user_cache_dir).
Result<std::string> calibration_file_path(std::string_view model_path, std::string_view backend,
                                  const std::vector<std::uint64_t>& devices);

// The calibration file as JSON; none when missing, unreadable, not JSON or null.
std::optional<JsonValue> read_calibration_file(const std::string& path);
// A member counts only with its stated type: a non-negative integer, a string.
std::optional<std::uint64_t> calibration_count(const JsonValue& cal, std::string_view key);
const std::string* calibration_text(const JsonValue& cal, std::string_view key);

// The calibration's "split" when it was measured on the same devices and GPUs.
std::optional<std::vector<double>> calibrated_split(const JsonValue& cal, const std::vector<std::uint64_t>& devices,
                                                    const std::vector<std::string>& gpu_names,
                                                    std::size_t device_count);

}  // namespace torvex
