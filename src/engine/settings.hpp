// Per-model settings: the settings line that names each tuned value's
// source, the calibrated chunk variables of the family engines with their
// restore list, the engine options that family engines read from the
// environment, and the options of a model-load request. Where a model's
// calibration file lives and what is read of it: calibration/calibration_file.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "calibration/calibration_file.hpp"
#include "json/json.hpp"

namespace torvex {

struct Engine;
struct GgufFile;

// The values the settings line shows, with what decided each.
struct SettingsShown {
  std::uint64_t chunk = 0;
  std::uint64_t mtp = 0;
  std::uint64_t short_threshold = 0;
  std::optional<std::uint64_t> threads;
  bool chunk_given = false, mtp_given = false, short_given = false, threads_given = false;
  bool chunk_calibrated = false, mtp_calibrated = false, short_calibrated = false, threads_calibrated = false;
  // The key/value type text to show; empty: the one the options name.
  std::string kv;
};
// "settings: ctx {}, kv {}, chunk {} ({}), mtp {} ({}), short {} ({}),
// threads {} ({}), cache-ram {} MB" with sources "flag", "preset",
// "calibration" or "default".
std::string settings_line(const SettingsShown& shown, const Engine& engine);
void print_settings_line(const SettingsShown& shown, const Engine& engine);

// The GPU a family calibration is checked against: the back end's name and
// the device's name; none when no back end opens.
struct DeviceIdentity {
  std::string backend;
  std::string device_name;
};
using DeviceQuery = std::function<std::optional<DeviceIdentity>(const Engine&)>;
// Opens the back end of --backend (none: the factory's choice) on the first
// --device (0 when none is listed) and names it; none when it does not open.
std::optional<DeviceIdentity> query_first_device(const Engine& engine);

// Undoes what the previous call set, then, for a family model (the opened
// `file` of `model_path`) whose calibration file (for the first listed
// device) holds "chunk", sets each of TORVEX_DS_CHUNK, TORVEX_GLM_CHUNK and
// TORVEX_G4_CHUNK that is unset to it. Never reports anything.
void apply_family_calibration(const Engine& engine, const GgufFile& file, const std::string& model_path,
                              const DeviceQuery& query = query_first_device);

// The raw arguments of the process (argument 0 first), kept at start-up.
void remember_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

// Exports the engine options family engines read as run switches:
// TORVEX_DS_BACKEND, TORVEX_DS_DEVICES, TORVEX_FIXED_EXPERTS and the key/value
// types. `args` are the process's raw arguments (for whether --device was
// written at all).
Result<void> family_env_defaults(const Engine& engine, std::span<const std::string> args);

// Options of a model-load request applied to a copy of the engine options.
bool kv_setting_ok(std::string_view kv);
// Absent for a missing or null member; error "{} must be a whole number from
// {} to {}" for anything but a non-negative integer within the range.
Result<std::optional<std::uint64_t>> read_setting_in_range(const JsonValue& options, std::string_view name,
                                                           std::uint64_t min, std::uint64_t max);
Result<Engine> engine_for_model_settings(const Engine& engine, const JsonValue& options);

}  // namespace torvex
