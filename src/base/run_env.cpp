/*
 * Answers where a user's files go and what a run switch reads as. Switch lookups pass through
 * layers: the run's own settings in a locked table, then the environment, then defaults counted by
 * the runs that hold them. Recording reads switches through that same lookup, and restoring writes
 * them back as the run's own settings. The folder functions read the environment directly and
 * bypass the table.
 */
#include "base/run_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace torvex {

namespace {

struct SwitchTable {
  std::shared_mutex lock;
  // An entry without a value is an explicit unset: it hides both the environment and the held
  // defaults. The transparent comparison lets a string_view be looked up without building a
  // string.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
  // Run defaults: the value and the number of runs holding it.
  std::map<std::string, std::pair<std::string, std::size_t>, std::less<>> defaults;
};

SwitchTable& switch_table() {
  // Never destroyed, so threads still running while the process exits can keep using the table and
  // its lock.
  static SwitchTable* table = new SwitchTable();
  return *table;
}

std::atomic<void (*)()> hybrid_reset{nullptr};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

std::optional<std::string> user_home() {
  if (auto home = env_value("HOME"); non_empty(home)) return home;
  // A service started without HOME still has its user's home.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, so a fixed size stands in.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // The call returns 0 with a null result when the user has no entry, so both are checked. pw_dir
  // points into buf and has to be copied before buf goes away.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  std::string dir = found->pw_dir;
  if (dir.empty() || dir.front() != '/') return std::nullopt;
  return dir;
}

Result<std::string> user_cache_dir() {
  namespace fs = std::filesystem;
  // An empty variable counts as unset: it would make the folder relative to
  // wherever the program happens to run.
  fs::path base;
  if (auto xdg = env_value("XDG_CACHE_HOME"); non_empty(xdg)) {
    base = *xdg;
  } else if (auto local = env_value("LOCALAPPDATA"); non_empty(local)) {
    base = *local;
  } else if (auto home = user_home()) {
    base = fs::path(*home) / ".cache";
  } else {
    return fail("no home folder to keep the cache in: set HOME or XDG_CACHE_HOME");
  }
  return (base / "pelmoro_torvex").string();
}

Result<std::string> default_models_dir() {
  namespace fs = std::filesystem;
  fs::path base;
  if (auto xdg = env_value("XDG_DATA_HOME"); non_empty(xdg)) {
    base = *xdg;
  } else if (auto local = env_value("LOCALAPPDATA"); non_empty(local)) {
    base = *local;
  } else if (auto home = user_home()) {
    base = fs::path(*home) / ".local/share";
  } else {
    return fail("no home folder for the models: set HOME or XDG_DATA_HOME");
  }
  return (base / "pelmoro_torvex" / "models").string();
}

std::optional<std::string> run_switch(std::string_view name) {
  SwitchTable& t = switch_table();
  {
    std::shared_lock guard(t.lock);
    // Returns even when the entry holds no value, so an unset switch does not fall through to the
    // environment.
    if (auto it = t.values.find(name); it != t.values.end()) return it->second;
  }
  if (auto env = env_value(std::string(name).c_str())) return env;
  std::shared_lock guard(t.lock);
  if (auto it = t.defaults.find(name); it != t.defaults.end()) return it->second.first;
  return std::nullopt;
}

bool run_switch_given(std::string_view name) {
  SwitchTable& t = switch_table();
  {
    std::shared_lock guard(t.lock);
    if (auto it = t.values.find(name); it != t.values.end()) return it->second.has_value();
  }
  return env_value(std::string(name).c_str()).has_value();
}

RunSwitchDefaults::RunSwitchDefaults(std::span<const SwitchDefault> defaults) {
  SwitchTable& t = switch_table();
  std::unique_lock guard(t.lock);
  for (const SwitchDefault& d : defaults) {
    auto it = t.defaults.find(d.name);
    if (it == t.defaults.end())
      t.defaults.emplace(std::string(d.name), std::pair{std::string(d.value), std::size_t{1}});
    else
      ++it->second.second;
    // Kept once per listed default, even for a repeated name, so release takes back exactly as
    // many counts as were added.
    held_.emplace_back(d.name);
  }
}

RunSwitchDefaults::RunSwitchDefaults(RunSwitchDefaults&& other) noexcept : held_(std::move(other.held_)) {
  other.held_.clear();
}

RunSwitchDefaults& RunSwitchDefaults::operator=(RunSwitchDefaults&& other) noexcept {
  if (this != &other) {
    // Without this the names held so far would stay counted for good. The self-assignment check
    // keeps an object from dropping its own holds.
    release();
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

RunSwitchDefaults::~RunSwitchDefaults() { release(); }

void RunSwitchDefaults::release() {
  if (held_.empty()) return;
  SwitchTable& t = switch_table();
  std::unique_lock guard(t.lock);
  for (const std::string& name : held_) {
    auto it = t.defaults.find(name);
    // With two runs holding a default, the first to end leaves a count of 1 and the value stands.
    // Erasing at zero lets the next holder bring its own value.
    if (it != t.defaults.end() && --it->second.second == 0) t.defaults.erase(it);
  }
  held_.clear();
}

void set_run_switch(std::string_view name, std::optional<std::string> value) {
  SwitchTable& t = switch_table();
  std::unique_lock guard(t.lock);
  t.values.insert_or_assign(std::string(name), std::move(value));
}

RunEnvGuard record_run_environment(std::span<const std::string_view> names) {
  std::vector<RunEnvRecord> records;
  for (std::string_view name : names) records.push_back(RunEnvRecord{std::string(name), run_switch(name)});
  return records;
}

void restore_run_environment(const RunEnvGuard& guard) {
  if (!guard) return;
  // Loaded once, so the pointer tested is the pointer called. A list that is present but empty
  // still gets here and resets the context.
  if (auto reset = hybrid_reset.load()) reset();
  for (const RunEnvRecord& r : *guard) set_run_switch(r.name, r.previous);
}

void set_hybrid_context_reset(void (*reset)()) { hybrid_reset.store(reset); }

void prepare_process_environment() {
  if (!std::getenv("radv_device_coherent_memory")) ::setenv("radv_device_coherent_memory", "true", 0);
}

// Only builds the pairs and changes no switch. A held run default also counts as set. With n = 512
// and just TORVEX_GLM_CHUNK set, the other two names come back paired with "512".
std::vector<std::pair<std::string, std::string>> chunk_env_defaults(std::uint64_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  if (n < 1 || n > 1048576) return out;
  for (std::string_view name : {"TORVEX_DS_CHUNK", "TORVEX_GLM_CHUNK", "TORVEX_G4_CHUNK"})
    if (!run_switch(name)) out.emplace_back(std::string(name), std::to_string(n));
  return out;
}

}  // namespace torvex
