#include "base/run_env.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace torvex {
namespace {

// Sets or unsets an environment variable for one test (single-threaded).
struct EnvScope {
  std::string name;
  std::optional<std::string> old;
  EnvScope(const char* n, const char* value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvScope() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

TEST(RunEnv, UserCacheDir) {
  struct Case {
    const char *xdg, *local, *home;
    std::string expect;
  };
  const Case cases[] = {
      {"/x/cache", "/l", "/h", "/x/cache/pelmoro_torvex"},
      {"", "/l/app", "/h", "/l/app/pelmoro_torvex"},
      {"", "", "/home/u", "/home/u/.cache/pelmoro_torvex"},
      {nullptr, nullptr, "/home/u", "/home/u/.cache/pelmoro_torvex"},
  };
  for (const Case& c : cases) {
    EnvScope a("XDG_CACHE_HOME", c.xdg), b("LOCALAPPDATA", c.local), h("HOME", c.home);
    EXPECT_EQ(user_cache_dir().value(), c.expect);
  }
}

// HOME unset or empty: the home the password database gives the user, never
// a folder relative to wherever the program runs.
TEST(RunEnv, WithoutHomeThePasswordDatabaseHomeIsUsed) {
  const passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') GTEST_SKIP() << "the user has no home in the password database";
  const std::string home = entry->pw_dir;
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    EnvScope a("XDG_CACHE_HOME", nullptr), b("LOCALAPPDATA", nullptr), c("XDG_DATA_HOME", nullptr), h("HOME", value);
    EXPECT_EQ(user_home(), home);
    EXPECT_EQ(user_cache_dir().value(), (std::filesystem::path(home) / ".cache/pelmoro_torvex").string());
    EXPECT_EQ(default_models_dir().value(), (std::filesystem::path(home) / ".local/share/pelmoro_torvex/models").string());
  }
}

TEST(RunEnv, GuardPutsSwitchesBackWithoutTouchingTheEnvironment) {
  EnvScope set("TORVEX_DS_GPU", "2");
  EnvScope unset("TORVEX_DS_NOEVICT", nullptr);
  const std::string_view names[] = {"TORVEX_DS_GPU", "TORVEX_DS_NOEVICT"};
  const RunEnvGuard guard = record_run_environment(names);
  ASSERT_TRUE(guard);
  ASSERT_EQ(guard->size(), 2u);
  EXPECT_EQ((*guard)[0].previous, "2");
  EXPECT_FALSE((*guard)[1].previous);

  // The run's engine sets its defaults.
  set_run_switch("TORVEX_DS_GPU", "7");
  set_run_switch("TORVEX_DS_NOEVICT", "1");
  EXPECT_EQ(run_switch("TORVEX_DS_GPU"), "7");
  EXPECT_EQ(run_switch("TORVEX_DS_NOEVICT"), "1");
  EXPECT_STREQ(std::getenv("TORVEX_DS_GPU"), "2");     // the environment is left alone
  EXPECT_EQ(std::getenv("TORVEX_DS_NOEVICT"), nullptr);

  static int resets = 0;
  resets = 0;
  set_hybrid_context_reset([] { ++resets; });
  restore_run_environment(guard);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(run_switch("TORVEX_DS_GPU"), "2");
  EXPECT_FALSE(run_switch("TORVEX_DS_NOEVICT"));  // unset before the run: unset again

  // No guard list: nothing happens, not even the reset.
  set_run_switch("TORVEX_DS_NOEVICT", "1");
  restore_run_environment(std::nullopt);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(run_switch("TORVEX_DS_NOEVICT"), "1");
  set_hybrid_context_reset(nullptr);
  set_run_switch("TORVEX_DS_NOEVICT", std::nullopt);
  set_run_switch("TORVEX_DS_GPU", std::nullopt);
}

TEST(RunEnv, SwitchesAreReadWhileARunRestoresThem) {
  // Readers on other threads while the guard restores: no environment writes,
  // so this is well defined (and clean under the sanitizers).
  const std::string_view names[] = {"TORVEX_GLM_PREFETCH"};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)run_switch("TORVEX_GLM_PREFETCH");
      (void)std::getenv("TORVEX_GLM_PREFETCH");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const RunEnvGuard guard = record_run_environment(names);
    set_run_switch("TORVEX_GLM_PREFETCH", std::to_string(i));
    restore_run_environment(guard);
  }
  stop = true;
  reader.join();
  const char* env = std::getenv("TORVEX_GLM_PREFETCH");
  EXPECT_EQ(run_switch("TORVEX_GLM_PREFETCH"), env ? std::optional<std::string>(env) : std::nullopt);
}

TEST(RunEnv, RunDefaultsYieldToSettingsAndEnvironment) {
  EnvScope env("TORVEX_DS_GPU_FRACTION", "0.5");
  EnvScope none("TORVEX_DS_GPU_EXPERTS", nullptr);
  const SwitchDefault defaults[] = {{"TORVEX_DS_GPU_FRACTION", "0.9"}, {"TORVEX_DS_GPU_EXPERTS", "8"}};
  {
    RunSwitchDefaults run(defaults);
    EXPECT_EQ(run_switch("TORVEX_DS_GPU_FRACTION"), "0.5");  // the environment wins
    EXPECT_EQ(run_switch("TORVEX_DS_GPU_EXPERTS"), "8");
    EXPECT_EQ(std::getenv("TORVEX_DS_GPU_EXPERTS"), nullptr);
    set_run_switch("TORVEX_DS_GPU_EXPERTS", "2");  // so does the run's own setting
    EXPECT_EQ(run_switch("TORVEX_DS_GPU_EXPERTS"), "2");
    set_run_switch("TORVEX_DS_GPU_EXPERTS", std::nullopt);
    EXPECT_FALSE(run_switch("TORVEX_DS_GPU_EXPERTS"));  // an unset setting reads as absent
    RunSwitchDefaults moved = std::move(run);
  }
  EXPECT_FALSE(run_switch("TORVEX_DS_GPU_EXPERTS"));
}

TEST(RunEnv, OverlappingRunsKeepTheirDefaults) {
  // Requests that overlap each hold the family's defaults for their run. Had
  // each run written the environment and put it back at its end (setenv,
  // then unsetenv), a run ending would take the value from under the runs
  // still going, and readers would race with the writes.
  EnvScope none("TORVEX_G4_PREFETCH", nullptr);
  const SwitchDefault defaults[] = {{"TORVEX_G4_PREFETCH", "1"}};
  std::atomic<int> wrong{0};
  std::atomic<int> environment_written{0};
  std::vector<std::thread> requests;
  for (int r = 0; r < 8; ++r) {
    requests.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        RunSwitchDefaults run(defaults);
        if (run_switch("TORVEX_G4_PREFETCH") != "1") ++wrong;
        if (std::getenv("TORVEX_G4_PREFETCH") != nullptr) ++environment_written;
      }
    });
  }
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(environment_written.load(), 0);
  EXPECT_FALSE(run_switch("TORVEX_G4_PREFETCH"));  // the last run took it away
}

TEST(RunEnv, ChunkDefaults) {
  EnvScope ds("TORVEX_DS_CHUNK", nullptr), glm("TORVEX_GLM_CHUNK", "512"), g4("TORVEX_G4_CHUNK", nullptr);
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(chunk_env_defaults(0), List{});
  EXPECT_EQ(chunk_env_defaults(2000000), List{});
  EXPECT_EQ(chunk_env_defaults(256), (List{{"TORVEX_DS_CHUNK", "256"}, {"TORVEX_G4_CHUNK", "256"}}));
  EXPECT_EQ(chunk_env_defaults(1048576).size(), 2u);
  EnvScope empty("TORVEX_G4_CHUNK", "");  // set but empty counts as set
  EXPECT_EQ(chunk_env_defaults(1), (List{{"TORVEX_DS_CHUNK", "1"}}));
}

}  // namespace
}  // namespace torvex
