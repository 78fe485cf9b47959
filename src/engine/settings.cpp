/*
 * Describes a run's tuned values in one line, and passes options on to the family engines through
 * process-wide run switches. apply_family_calibration keeps a locked list of the switches it
 * overwrote, and each call first puts those back, so one model's chunk does not carry over to the
 * next. family_env_defaults exports the command-line options while leaving certain switches that
 * are already set alone. The last functions check the options of a model-load request and apply
 * them to a copy of the engine options.
 */
#include "engine/settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend_factory/factory.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "config/architecture.hpp"
#include "engine/kv_types.hpp"
#include "gguf/reader.hpp"
#include "term/cli.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {


// The restore list of the calibrated chunk variables.
struct RestoreEntry {
  std::string name;
  // The value before the calibrated one was written; none when the switch was not set.
  std::optional<std::string> previous;
};
std::mutex g_restore_mutex;
std::vector<RestoreEntry> g_restore;

// No lock covers this, so it has to be filled before another thread reads it.
std::vector<std::string> g_process_args;

}  // namespace

std::string settings_line(const SettingsShown& s, const Engine& e) {
  std::string kv = s.kv;
  if (kv.empty()) {
    // Equal key and value types are shown once, as "q8", and different ones as a pair, as "q8/q4".
    // When the options do not resolve to a pair, the raw option text is shown.
    if (auto pair = kv_type_pair(e.kv, e.k, e.v)) {
      kv = pair->k == pair->v ? pair->k : fmt::format("{}/{}", pair->k, pair->v);
    } else {
      kv = e.kv;
    }
  }
  std::string threads = s.threads ? fmt::format("{}", *s.threads) : std::string("all");
  return fmt::format("settings: ctx {}, kv {}, chunk {} ({}), mtp {} ({}), short {} ({}), threads {} ({}), cache-ram {} MB",
                     e.ctx, kv, s.chunk, setting_source("chunk", s.chunk_given, s.chunk_calibrated), s.mtp,
                     setting_source("mtp", s.mtp_given, s.mtp_calibrated), s.short_threshold,
                     setting_source("short", s.short_given, s.short_calibrated), threads,
                     setting_source("threads", s.threads_given, s.threads_calibrated), e.cache_ram);
}

void print_settings_line(const SettingsShown& shown, const Engine& engine) { log_line(settings_line(shown, engine)); }

std::optional<DeviceIdentity> query_first_device(const Engine& engine) {
  const std::uint64_t first = engine.device.empty() ? 0 : engine.device.front();
  // A device number beyond 32 bits gives no identity; the cast below would otherwise turn it into
  // another device's number.
  if (first > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto backend = open_backend(engine.backend ? std::optional<std::string_view>(*engine.backend) : std::nullopt,
                              static_cast<std::uint32_t>(first));
  if (!backend) return std::nullopt;
  // The back end is released here, before anything of the run opens its own.
  return DeviceIdentity{std::string((*backend)->name()), (*backend)->device_name()};
}

void apply_family_calibration(const Engine& engine, const GgufFile& file, const std::string& model_path,
                              const DeviceQuery& query) {
  {
    // Runs before any of the early returns, so a model without a usable calibration also gets the
    // earlier values back. The list is swapped out under the lock, and the switches are written
    // after it is released.
    std::vector<RestoreEntry> taken;
    {
      std::lock_guard lock(g_restore_mutex);
      taken.swap(g_restore);
    }
    for (const auto& entry : taken) set_run_switch(entry.name, entry.previous);
  }
  const ArchitectureRow* row = find_architecture(gguf_architecture(file).value_or(""));
  // Other engines stop here, and so does an empty device list, before a back end is opened for the
  // query.
  if (!row || row->engine != ArchEngine::Family || engine.device.empty()) return;
  std::optional<DeviceIdentity> device = query(engine);
  if (!device) return;
  const Result<std::string> path = calibration_file_path(model_path, device->backend, engine.device);
  if (!path) return;
  auto cal = read_calibration_file(*path);
  if (!cal) return;
  // The GPU names are compared only when both are known; a calibration without a name, or a device
  // without one, passes.
  if (const std::string* gpu = calibration_text(*cal, "gpu");
      gpu && !gpu->empty() && !device->device_name.empty() && *gpu != device->device_name)
    return;
  // A recorded size that differs from the model file's means the calibration was measured on
  // another file. When the size cannot be read, the check is passed over.
  if (auto bytes = calibration_count(*cal, "bytes")) {
    std::error_code ec;
    auto size = std::filesystem::file_size(model_path, ec);
    if (!ec && size != *bytes) return;
  }
  auto chunk = calibration_count(*cal, "chunk");
  if (!chunk) return;
  std::lock_guard lock(g_restore_mutex);
  // Only the variables the user left unset (an empty value counts as set).
  for (auto& [name, value] : chunk_env_defaults(*chunk)) {
    // The old value is recorded before the write; the other way round, the restore would bring
    // back the calibrated value.
    g_restore.push_back(RestoreEntry{name, run_switch(name)});
    set_run_switch(name, value);
  }
}

void remember_process_args(std::vector<std::string> args) { g_process_args = std::move(args); }
const std::vector<std::string>& process_args() { return g_process_args; }

Result<void> family_env_defaults(const Engine& e, std::span<const std::string> args) {
  // --gpu asks the family engine's matrix layer for its GPUs, which it
  // otherwise only probes for; a TORVEX_DS_GPU of the run or the
  // environment stands.
  if (e.gpu && !run_switch_given("TORVEX_DS_GPU")) set_run_switch("TORVEX_DS_GPU", "1");
  // Replaces a value that is already set, unlike the GPU switch above.
  if (e.backend) set_run_switch("TORVEX_DS_BACKEND", *e.backend);
  bool device_written = false;
  // A parsed list holding just device 0 does not tell whether the option was typed, so the raw
  // arguments are searched in both spellings.
  for (const auto& a : args) device_written |= a == "--device" || a.starts_with("--device=");
  // Left out only for an unwritten device 0, so a list set in the environment stands. A typed
  // "--device 0" exports "0", and devices 0 and 1 export "0,1".
  if (!(e.device.size() == 1 && e.device[0] == 0 && !device_written))
    set_run_switch("TORVEX_DS_DEVICES", fmt::format("{}", fmt::join(e.device, ",")));
  if (e.fixed_experts) set_run_switch("TORVEX_FIXED_EXPERTS", "1");
  // Plain f16 without separate key or value types exports nothing, which leaves types set in the
  // environment in force.
  if (e.kv == "f16" && !e.k && !e.v) return {};
  // A key type that is already set wins over the options, and the value type is then not exported
  // either.
  if (run_switch("TORVEX_KV_K")) return {};
  TRY(apply_kv_types(e.kv, e.k, e.v));
  return {};
}

bool kv_setting_ok(std::string_view kv) { return kv == "f16" || kv == "q8" || kv == "q4" || kv == "q2"; }

Result<std::optional<std::uint64_t>> read_setting_in_range(const JsonValue& options, std::string_view name,
                                                           std::uint64_t min, std::uint64_t max) {
  const JsonValue* v = options.find(name);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  const JsonNumber* n = v->as_number();
  // The kind is tested before `u` is compared, so -1 or 4.5 fails with the same message as a
  // number out of range.
  if (!n || n->kind != JsonNumber::Kind::Unsigned || n->u < min || n->u > max)
    return fail("{} must be a whole number from {} to {}", name, min, max);
  return std::optional<std::uint64_t>(n->u);
}

Result<Engine> engine_for_model_settings(const Engine& engine, const JsonValue& options) {
  // Edits go to a copy, so a refused member leaves the caller's options unchanged even when
  // earlier members were accepted.
  Engine e = engine;
  if (auto v = TRY(read_setting_in_range(options, "ctx", 256, 1048576))) e.ctx = *v;
  if (auto v = TRY(read_setting_in_range(options, "cache_ram", 0, 1048576))) e.cache_ram = *v;
  if (auto v = TRY(read_setting_in_range(options, "vram_margin", 0, 1048576))) e.vram_margin = {fmt::format("{}", *v)};
  // A 0 here is not the same as an absent member: it counts as given, and settle_after_load then
  // picks no draft count of its own.
  if (auto v = TRY(read_setting_in_range(options, "mtp", 0, 8))) e.mtp = *v;
  if (auto v = TRY(read_setting_in_range(options, "chunk", 0, 1048576))) e.chunk = *v;
  if (const JsonValue* kv = options.find("kv"); kv && !kv->is_null()) {
    const std::string* text = kv->as_string();
    // The match is exact, so "Q8" is refused, as is a value that is not a string.
    if (!text || !kv_setting_ok(*text)) return fail("kv must be f16, q8, q4 or q2");
    e.kv = *text;
  }
  return e;
}

}  // namespace torvex
