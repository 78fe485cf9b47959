/*
 * Checks how the settings of a run are put together from options, calibration files, environment
 * variables and the load options of a single model. A calibration file is found by a name built
 * from the model, back end and devices, and is read as JSON; for family architectures its chunk
 * size is exported to environment variables if the file fits the device. The environment is shared
 * by the whole process, so the tests change it through scoped objects. The cache variable has to
 * point at the test's folder before a calibration path is asked for.
 */
#include "engine/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/engine_defaults.hpp"
#include "gguf/model_file.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "term/cli.hpp"
#include "base/run_env.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

using fixture::ScopedEnv;
using fixture::TempDir;

// An unset variable reads as "<unset>", so an expectation can name that state like any other
// value.
std::string env(const char* name) { return testing_support::switch_text(name); }
using testing_support::ScopedSwitch;

// Binary mode writes the text byte for byte. The stream closes on return, so the file is complete
// when the next call reads it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

TEST(CalibrationFile, Names) {
  struct Case {
    const char* model;
    const char* backend;
    std::vector<std::uint64_t> devices;
    const char* name;
  };
  // The folder and the last extension are dropped, so "m.Q4_K.gguf" keeps "m.Q4_K", while the dot
  // that starts ".hidden" is not taken for an extension. The back end is named unless it is cuda,
  // and the devices unless the list is empty or just device 0; their order is kept, so {2, 0, 1}
  // gives "dev2-0-1". A path without a file name falls back to "model".
  const Case cases[] = {
      {"/models/m.Q4_K.gguf", "cuda", {0, 1}, "torvex-m.Q4_K-dev0-1.json"},
      {"/models/m.Q4_K.gguf", "vulkan", {0}, "torvex-m.Q4_K-vulkan.json"},
      {"m.gguf", "hip", {2, 0, 1}, "torvex-m-hip-dev2-0-1.json"},
      {"dir/.hidden", "cuda", {0}, "torvex-.hidden.json"},
      {"dir/", "cuda", {}, "torvex-model.json"},
      {"plain", "cuda", {0}, "torvex-plain.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(calibration_file_name(c.model, c.backend, c.devices), c.name) << c.model;
}

TEST(CalibrationFile, CacheFolder) {
  {
    ScopedEnv x("XDG_CACHE_HOME", "/xdg"), l("LOCALAPPDATA", "/local"), h("HOME", "/home/u");
    // With all three variables set, XDG_CACHE_HOME wins.
    EXPECT_EQ(calibration_file_path("a/m.gguf", "cuda", {0}).value(), "/xdg/pelmoro_torvex/torvex-m.json");
  }
  {
    // Empty values count as unset, so the path falls through to .cache under HOME.
    ScopedEnv x("XDG_CACHE_HOME", ""), l("LOCALAPPDATA", ""), h("HOME", "/home/u");
    EXPECT_EQ(calibration_file_path("m.gguf", "vulkan", {0}).value(), "/home/u/.cache/pelmoro_torvex/torvex-m-vulkan.json");
  }
  {
    // Without HOME the user's home comes from the password database, never
    // from the current folder.
    ScopedEnv x("XDG_CACHE_HOME", nullptr), l("LOCALAPPDATA", nullptr), h("HOME", nullptr);
    const std::string path = calibration_file_path("m.gguf", "cuda", {0}).value();
    EXPECT_TRUE(path.starts_with('/')) << path;
    EXPECT_TRUE(path.ends_with("/.cache/pelmoro_torvex/torvex-m.json")) << path;
  }
}

TEST(CalibrationFile, MembersCountOnlyWithTheirType) {
  TempDir dir;
  // Of these members only chunk is a count: -1 is negative, 3.0 is written as a fraction and "8"
  // is text. For the text lookup it is the reverse, so the number in aux gives a null pointer.
  write_text(dir.file("c.json"), R"({"chunk": 1024, "mtp": -1, "short": 3.0, "threads": "8", "gpu": "X", "aux": 5})");
  auto cal = read_calibration_file(dir.file("c.json"));
  ASSERT_TRUE(cal);
  EXPECT_EQ(calibration_count(*cal, "chunk"), 1024u);
  EXPECT_FALSE(calibration_count(*cal, "mtp"));
  EXPECT_FALSE(calibration_count(*cal, "short"));
  EXPECT_FALSE(calibration_count(*cal, "threads"));
  ASSERT_NE(calibration_text(*cal, "gpu"), nullptr);
  EXPECT_EQ(calibration_text(*cal, "aux"), nullptr);
  write_text(dir.file("null.json"), "null");
  write_text(dir.file("bad.json"), "{");
  // "null" is valid JSON but not accepted as a calibration, "{" does not parse, and the third file
  // does not exist. All three simply give no calibration.
  EXPECT_FALSE(read_calibration_file(dir.file("null.json")));
  EXPECT_FALSE(read_calibration_file(dir.file("bad.json")));
  EXPECT_FALSE(read_calibration_file(dir.file("missing.json")));
}

TEST(SettingsLine, ValuesAndSources) {
  Engine e;
  e.kv = "turbo4-3";
  e.ctx = 8192;
  e.cache_ram = 1024;
  SettingsShown s;
  s.chunk = 2048;
  s.chunk_calibrated = true;
  s.mtp = 3;
  s.mtp_calibrated = true;
  s.short_threshold = 16;
  s.short_given = true;
  // The source in brackets comes from the flags beside each value, not from the value itself.
  // Threads were left unset and show as "all", and the short form "turbo4-3" is written out as its
  // two types.
  EXPECT_EQ(settings_line(s, e),
            "settings: ctx 8192, kv turbo4/turbo3, chunk 2048 (calibration), mtp 3 (calibration), short 16 (flag), "
            "threads all (default), cache-ram 1024 MB");
  e.kv = "q8";
  s.threads = 6;
  s.threads_calibrated = true;
  s.chunk_calibrated = false;
  s.mtp_calibrated = false;
  // The chunk and mtp values are the same as before; with their calibrated flags cleared they show
  // as defaults. A kv setting with the same type on both sides is shown once.
  EXPECT_EQ(settings_line(s, e),
            "settings: ctx 8192, kv q8, chunk 2048 (default), mtp 3 (default), short 16 (flag), "
            "threads 6 (calibration), cache-ram 1024 MB");
  e.kv = "bogus";  // shown as given when the pair does not resolve
  EXPECT_NE(settings_line(s, e).find("kv bogus,"), std::string::npos);
}

// The preset record is process-wide and set once, so this test owns it.
TEST(SettingsLine, PresetSource) {
  // Both settings below are marked as given, but the preset names only chunk, so that one is
  // credited to the preset and short to a flag.
  set_applied_preset(AppliedPreset{"p.preset", {"chunk"}});
  Engine e;
  SettingsShown s;
  s.chunk_given = true;
  s.short_given = true;
  std::string line = settings_line(s, e);
  EXPECT_NE(line.find("chunk 0 (preset)"), std::string::npos) << line;
  EXPECT_NE(line.find("short 0 (flag)"), std::string::npos) << line;
}

// A model file with nothing but its architecture, which is all the family calibration needs to
// recognise it.
struct FamilyFixture {
  TempDir dir;
  std::string model;
  GgufFile file;  // opened once, as the engine seam opens it
  explicit FamilyFixture(const char* arch) {
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str(arch));
    model = dir.file("fam.gguf");
    b.write(model);
    file = open_model_gguf(model).value();
  }
};

TEST(FamilyCalibration, SetsUnsetChunkVariablesAndUndoesThemNextTime) {
  FamilyFixture f("deepseek41");
  ScopedEnv cache("XDG_CACHE_HOME", f.dir.path().c_str());
  ScopedSwitch ds("TORVEX_DS_CHUNK", nullptr), g4("TORVEX_G4_CHUNK", nullptr);
  ScopedEnv glm("TORVEX_GLM_CHUNK", "77");  // the user's own setting
  // An output stream does not create folders; without this the calibration file would not be
  // written and nothing would be set.
  std::filesystem::create_directories(user_cache_dir().value());
  write_text(calibration_file_path(f.model, "cuda", {0}).value(), R"({"chunk": 1024, "gpu": "Card A"})");
  Engine e = testing_support::default_engine();
  // Stands in for the real device query, so the test needs no such card. Its name must equal the
  // "gpu" member of the file for the values to apply.
  DeviceQuery card_a = [](const Engine&) { return std::optional<DeviceIdentity>(DeviceIdentity{"cuda", "Card A"}); };
  apply_family_calibration(e, f.file, f.model, card_a);
  EXPECT_EQ(env("TORVEX_DS_CHUNK"), "1024");
  EXPECT_EQ(env("TORVEX_GLM_CHUNK"), "77");  // the user's value stays
  // The chunk size goes to the variables of the other families too, not just to the one of this
  // architecture.
  EXPECT_EQ(env("TORVEX_G4_CHUNK"), "1024");

  // Measured on another card: the earlier values are undone, nothing new set.
  DeviceQuery card_b = [](const Engine&) { return std::optional<DeviceIdentity>(DeviceIdentity{"cuda", "Card B"}); };
  // The function has to remember between calls which variables it set itself: it removes its own
  // 1024 but leaves the 77 it never wrote.
  apply_family_calibration(e, f.file, f.model, card_b);
  EXPECT_EQ(env("TORVEX_DS_CHUNK"), "<unset>");
  EXPECT_EQ(env("TORVEX_GLM_CHUNK"), "77");
  EXPECT_EQ(env("TORVEX_G4_CHUNK"), "<unset>");

  // The machine's own first device, through the real query: no CUDA card,
  // and the suite's Vulkan device is a CPU device, not admitted without
  // TORVEX_VK_ALLOW_CPU; the file measured on cuda does not apply.
  {
    ScopedSwitch vk("TORVEX_VK_ALLOW_CPU", nullptr);
    // Without a fourth argument the real device query is used.
    apply_family_calibration(e, f.file, f.model);
  }
  EXPECT_EQ(env("TORVEX_DS_CHUNK"), "<unset>");
}

// Through the real device query on the suite's Vulkan driver: the file of
// the device that opens, written with its name, sets the chunk variables;
// the same file naming another device sets nothing.
TEST(FamilyCalibration, AppliesTheFileOfTheDeviceTheRealQueryOpens) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  FamilyFixture f("glm5-next");
  ScopedEnv cache("XDG_CACHE_HOME", f.dir.path().c_str());
  ScopedSwitch ds("TORVEX_DS_CHUNK", nullptr), glm("TORVEX_GLM_CHUNK", nullptr);
  ScopedSwitch vk("TORVEX_VK_ALLOW_CPU", "1");
  std::filesystem::create_directories(user_cache_dir().value());
  Engine e = testing_support::default_engine();
  e.backend = "vulkan";
  testing::internal::CaptureStderr();
  // The file has to carry the exact name of this machine's device, so the query runs first and its
  // answer goes into the JSON.
  const std::optional<DeviceIdentity> device = query_first_device(e);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->backend, "vulkan");
  ASSERT_FALSE(device->device_name.empty());
  const std::string path = calibration_file_path(f.model, "vulkan", {0}).value();
  EXPECT_TRUE(path.ends_with("torvex-fam-vulkan.json")) << path;
  // In a format string doubled braces stand for single ones, so the file reads {"chunk": 640,
  // "gpu": "..."} with the device's name.
  write_text(path, fmt::format(R"({{"chunk": 640, "gpu": "{}"}})", device->device_name));
  testing::internal::CaptureStderr();
  apply_family_calibration(e, f.file, f.model);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("TORVEX_DS_CHUNK"), "640");
  EXPECT_EQ(env("TORVEX_GLM_CHUNK"), "640");

  // Same path and chunk size, only the name differs, so the 640 set a moment ago must be taken
  // back.
  write_text(path, R"({"chunk": 640, "gpu": "Another Card"})");
  testing::internal::CaptureStderr();
  apply_family_calibration(e, f.file, f.model);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("TORVEX_DS_CHUNK"), "<unset>");
  EXPECT_EQ(env("TORVEX_GLM_CHUNK"), "<unset>");
}

TEST(FamilyCalibration, SkipsWhatDoesNotApply) {
  FamilyFixture generic("qwen35");
  FamilyFixture family("glm5-next");
  // Both fixtures name their model fam.gguf and the cache folder is shared, so each case
  // overwrites the same calibration file.
  ScopedEnv cache("XDG_CACHE_HOME", family.dir.path().c_str());
  ScopedSwitch ds("TORVEX_DS_CHUNK", nullptr);
  std::filesystem::create_directories(user_cache_dir().value());
  // Always answers with a cuda card, so that a case is skipped for its own reason and not for want
  // of a device.
  DeviceQuery any = [](const Engine&) { return std::optional<DeviceIdentity>(DeviceIdentity{"cuda", "Card"}); };
  Engine e;
  struct Case {
    const char* what;
    const FamilyFixture* fixture;
    std::string calibration;
    std::vector<std::uint64_t> devices;
  };
  // Each case spoils one condition. A "bytes" of 1 cannot match the size of the model file, a
  // chunk of 0 is below the range, and "512" in quotes is text, not a count.
  const Case cases[] = {
      {"generic architecture", &generic, R"({"chunk": 512})", {0}},
      {"no device", &family, R"({"chunk": 512})", {}},
      {"other file size", &family, R"({"chunk": 512, "bytes": 1})", {0}},
      {"chunk out of range", &family, R"({"chunk": 0})", {0}},
      {"chunk of the wrong type", &family, R"({"chunk": "512"})", {0}},
  };
  for (const auto& c : cases) {
    write_text(calibration_file_path(c.fixture->model, "cuda", c.devices).value(), c.calibration);
    e.device = c.devices;
    apply_family_calibration(e, c.fixture->file, c.fixture->model, any);
    EXPECT_EQ(env("TORVEX_DS_CHUNK"), "<unset>") << c.what;
  }
}

TEST(FamilyEnvDefaults, Exports) {
  ScopedSwitch a("TORVEX_DS_BACKEND", nullptr), b("TORVEX_DS_DEVICES", nullptr), c("TORVEX_FIXED_EXPERTS", nullptr),
      k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
  Engine e = testing_support::default_engine();  // device 0, kv f16
  const std::vector<std::string> plain = {"pelmorotorvex", "generate"};
  // Device 0 and kv f16 are the defaults and the arguments name neither, so nothing is exported.
  ASSERT_TRUE(family_env_defaults(e, plain));
  EXPECT_EQ(env("TORVEX_DS_DEVICES"), "<unset>");
  EXPECT_EQ(env("TORVEX_DS_BACKEND"), "<unset>");
  EXPECT_EQ(env("TORVEX_KV_K"), "<unset>");

  // The device is still 0, but now it was asked for on the command line. The arguments are passed
  // along to tell that apart from the default.
  const std::vector<std::string> with_device = {"pelmorotorvex", "generate", "--device=0"};
  ASSERT_TRUE(family_env_defaults(e, with_device));
  EXPECT_EQ(env("TORVEX_DS_DEVICES"), "0");

  e.device = {1, 2};
  e.backend = "vulkan";
  e.fixed_experts = true;
  e.kv = "q8";
  // The arguments name no device here; a list other than the default is exported all the same,
  // joined with commas.
  ASSERT_TRUE(family_env_defaults(e, plain));
  EXPECT_EQ(env("TORVEX_DS_DEVICES"), "1,2");
  EXPECT_EQ(env("TORVEX_DS_BACKEND"), "vulkan");
  EXPECT_EQ(env("TORVEX_FIXED_EXPERTS"), "1");
  EXPECT_EQ(env("TORVEX_KV_K"), "q8");
  EXPECT_EQ(env("TORVEX_KV_Q8"), "1");

  // Types already chosen in the environment stay.
  e.kv = "q4";
  ASSERT_TRUE(family_env_defaults(e, plain));
  EXPECT_EQ(env("TORVEX_KV_K"), "q8");

  // A refused pair is the only error.
  ScopedSwitch unset_k("TORVEX_KV_K", nullptr);
  // Type names are case-sensitive: "f16" was accepted above, "F16" is not. TORVEX_KV_K has to be
  // unset first, or the type already in the environment would be kept.
  e.kv = "F16";
  auto r = family_env_defaults(e, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported KV combination K=F16, V=F16");
}

TEST(LoadOptions, AppliedToACopy) {
  Engine e;
  e.mtp = 2;
  // The 0 for cache_ram is a real value and replaces the setting, unlike null, which leaves it
  // alone. A plain number for vram_margin becomes a list with one text entry.
  auto opts = json_read(R"({"ctx": 8192, "cache_ram": 0, "vram_margin": 300, "mtp": null, "chunk": 256, "kv": "q4"})");
  ASSERT_TRUE(opts);
  auto r = engine_for_model_settings(e, *opts);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->ctx, 8192u);
  EXPECT_EQ(r->cache_ram, 0u);
  EXPECT_EQ(r->vram_margin, std::vector<std::string>{"300"});
  EXPECT_EQ(r->mtp, 2u);  // null leaves it
  EXPECT_EQ(r->chunk, 256u);
  EXPECT_EQ(r->kv, "q4");
  EXPECT_EQ(e.ctx, 4096u);  // the original is untouched
}

TEST(LoadOptions, Refused) {
  struct Case {
    const char* json;
    const char* message;
  };
  // 1048577 and 9 are one past their upper limits. 4096.0 lies within the range but is refused
  // because it is not written as a whole number. kv takes a shorter list here than the engine
  // option, which also knows the turbo types.
  const Case cases[] = {
      {R"({"ctx": 100})", "ctx must be a whole number from 256 to 1048576"},
      {R"({"ctx": 1048577})", "ctx must be a whole number from 256 to 1048576"},
      {R"({"ctx": 4096.0})", "ctx must be a whole number from 256 to 1048576"},
      {R"({"mtp": 9})", "mtp must be a whole number from 0 to 8"},
      {R"({"mtp": -1})", "mtp must be a whole number from 0 to 8"},
      {R"({"chunk": "512"})", "chunk must be a whole number from 0 to 1048576"},
      {R"({"kv": "turbo4"})", "kv must be f16, q8, q4 or q2"},
      {R"({"kv": 8})", "kv must be f16, q8, q4 or q2"},
  };
  for (const auto& c : cases) {
    auto opts = json_read(c.json);
    ASSERT_TRUE(opts);
    // The settings come from a default engine, so each refusal is due to the JSON alone.
    auto r = engine_for_model_settings(Engine{}, *opts);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().full(), c.message);
  }
  for (const char* ok : {"f16", "q8", "q4", "q2"}) EXPECT_TRUE(kv_setting_ok(ok));
  EXPECT_FALSE(kv_setting_ok("turbo3"));
}

}  // namespace
}  // namespace torvex
