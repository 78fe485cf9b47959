// Process-wide services of a run: the per-user cache folder, the run
// switches that engines set as their defaults, the guard that puts them back
// when a run ends, and the prefill-chunk defaults a calibrated chunk size
// fills in.
//
// Run switches stand in for environment variables that a run changes while
// other threads may read the environment: a value set here is kept in a
// process-wide table under a lock and read with run_switch, which falls back
// to the environment for names the table does not hold. The process
// environment itself is never written, so getenv on any thread stays safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex {

// The user's home folder: $HOME when it is not empty, else the home the
// password database gives the user (when absolute); none without either.
std::optional<std::string> user_home();

// $XDG_CACHE_HOME, else %LOCALAPPDATA% (each only when not empty), else
// the home's .cache (user_home); then "pelmoro_torvex". The folder is not
// created. Without any of them it fails (the current folder is never taken):
// "no home folder to keep the cache in: set HOME or XDG_CACHE_HOME".
Result<std::string> user_cache_dir();
// The per-user models folder: $XDG_DATA_HOME, else %LOCALAPPDATA% (each only
// when not empty), else the home's .local/share; then
// "pelmoro_torvex/models". The usage totals and the MCP configuration lie
// beside it. Without any of them it fails: "no home folder for the models:
// set HOME or XDG_DATA_HOME".
Result<std::string> default_models_dir();

// The value of a switch: the run's own setting when it made one (an unset
// one reads as absent), else the environment's, else a held run default.
std::optional<std::string> run_switch(std::string_view name);
// Whether the run's own settings or the environment give the switch a value,
// as against a held run default or nothing.
bool run_switch_given(std::string_view name);
// Sets (or with none unsets) a switch for the rest of the process.
void set_run_switch(std::string_view name, std::optional<std::string> value);

// One guarded switch and its value before the run (absent: it was unset).
struct RunEnvRecord {
  std::string name;
  std::optional<std::string> previous;
};
// No list: nothing to restore.
using RunEnvGuard = std::optional<std::vector<RunEnvRecord>>;

// One default of a run: the value a switch reads as while nothing else sets
// it.
struct SwitchDefault {
  std::string_view name;
  std::string_view value;
};

// The defaults of one run (a family engine's GPU and chunk defaults, say),
// held for as long as the run lasts. A default is read by run_switch only
// when neither the run's own settings nor the environment set the switch; it
// is dropped when the last run holding it ends, so runs that overlap (server
// requests, a bench beside a server) never take each other's defaults away.
// The first holder's value stands while it is held. Never writes the process
// environment.
class RunSwitchDefaults {
 public:
  RunSwitchDefaults() = default;
  explicit RunSwitchDefaults(std::span<const SwitchDefault> defaults);
  RunSwitchDefaults(RunSwitchDefaults&& other) noexcept;
  RunSwitchDefaults& operator=(RunSwitchDefaults&& other) noexcept;
  RunSwitchDefaults(const RunSwitchDefaults&) = delete;
  RunSwitchDefaults& operator=(const RunSwitchDefaults&) = delete;
  ~RunSwitchDefaults();

 private:
  void release();
  std::vector<std::string> held_;
};

// The switches family engines may set as their GPU defaults in `serve`.
inline constexpr std::string_view kServeGuardedSwitches[] = {
    "TORVEX_DS_GPU", "TORVEX_DS_GPU_FRACTION", "TORVEX_DS_GPU_EXPERTS", "TORVEX_DS_NOEVICT", "TORVEX_GLM_PREFETCH"};

// The current values of `names`, in order.
RunEnvGuard record_run_environment(std::span<const std::string_view> names);

// The end of a run: with a guard list, drops the hybrid GPU context (through
// the reset its owner installed, when one is installed), then puts every
// recorded switch back in list order. Also for runs that end in an error.
void restore_run_environment(const RunEnvGuard& guard);

// Installs the function that drops the process-wide hybrid GPU context
// (null: none).
void set_hybrid_context_reset(void (*reset)());

// The process set-up, the one write of the process environment: the drivers'
// settings the program relies on, each put in only when unset
// (radv_device_coherent_memory=true, so that Mesa's RADV driver exposes
// device-coherent memory). Called once at process start, before any thread
// exists; everything later reads and sets run switches instead.
void prepare_process_environment();

// For 1 <= n <= 1,048,576: each of TORVEX_DS_CHUNK, TORVEX_GLM_CHUNK and
// TORVEX_G4_CHUNK that is not set (a set but empty value counts as set),
// paired with n in decimal; otherwise nothing.
std::vector<std::pair<std::string, std::string>> chunk_env_defaults(std::uint64_t n);

}  // namespace torvex
