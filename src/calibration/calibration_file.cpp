// The calibration file of a model: its name in the per-user cache folder,
// and the readers of the values a run takes from it.
#include "calibration/calibration_file.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/platform.hpp"
#include "base/run_env.hpp"

namespace torvex {

std::string calibration_file_name(std::string_view model_path, std::string_view backend,
                                  const std::vector<std::uint64_t>& devices) {
  // Only the last path component is used, so the same file name under two folders gives the same
  // calibration name.
  std::string name = std::filesystem::path(std::string(model_path)).filename().string();
  std::string stem;
  if (!name.empty()) {
    // Only the last extension goes: "llama.q4.gguf" gives "llama.q4". A dot at position 0 starts
    // no extension, so ".gguf" stays whole.
    size_t dot = name.rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  if (stem.empty()) stem = "model";
  std::string backend_part = backend == "cuda" ? std::string() : fmt::format("-{}", backend);
  // A single device adds no part, whichever index it has. Stem "m", back end "cpu" and devices 0
  // and 1 give "torvex-m-cpu-dev0-1.json".
  std::string device_part = devices.size() > 1 ? fmt::format("-dev{}", fmt::join(devices, "-")) : std::string();
  return fmt::format("torvex-{}{}{}.json", stem, backend_part, device_part);
}

Result<std::string> calibration_file_path(std::string_view model_path, std::string_view backend,
                                          const std::vector<std::uint64_t>& devices) {
  return (std::filesystem::path(TRY(user_cache_dir())) / calibration_file_name(model_path, backend, devices)).string();
}

std::optional<JsonValue> read_calibration_file(const std::string& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  auto json = json_read(*text);
  if (!json || json->is_null()) return std::nullopt;
  return std::move(*json);
}

std::optional<std::uint64_t> calibration_count(const JsonValue& cal, std::string_view key) {
  const JsonValue* v = cal.find(key);
  if (!v) return std::nullopt;
  const JsonNumber* n = v->as_number();
  // A number held in another kind gives none; it is not converted.
  if (!n || n->kind != JsonNumber::Kind::Unsigned) return std::nullopt;
  return n->u;
}

// The pointer comes from the JSON value, not from a copy made here, so `cal` has to outlive it.
const std::string* calibration_text(const JsonValue& cal, std::string_view key) {
  const JsonValue* v = cal.find(key);
  return v ? v->as_string() : nullptr;
}

std::optional<std::vector<double>> calibrated_split(const JsonValue& cal, const std::vector<std::uint64_t>& devices,
                                                    const std::vector<std::string>& gpu_names,
                                                    std::size_t device_count) {
  const JsonValue* split = cal.find("split");
  if (!split || !split->is_object()) return std::nullopt;
  // The wanted lists keep the caller's order and are compared as whole arrays: devices 0, 1 do not
  // match a stored 1, 0.
  JsonValue want_devices = JsonValue::array();
  for (auto d : devices) want_devices.push_back(JsonValue(d));
  JsonValue want_gpus = JsonValue::array();
  for (const auto& g : gpu_names) want_gpus.push_back(JsonValue(g));
  const JsonValue* d = split->find("devices");
  const JsonValue* g = split->find("gpus");
  const JsonValue* layers = split->find("layers");
  if (!d || !(*d == want_devices) || !g || !(*g == want_gpus) || !layers || !layers->as_array()) return std::nullopt;
  std::vector<double> shares;
  for (const auto& item : *layers->as_array()) {
    // Entries that are not numbers above 0 are dropped here and show up as a wrong count below.
    // Layers 20 and 0 for two devices leave one share, so the result is none.
    auto v = item.as_f64();
    if (v && *v > 0) shares.push_back(*v);
  }
  if (shares.size() != device_count) return std::nullopt;
  return shares;
}

}  // namespace torvex
