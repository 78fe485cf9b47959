// The HIP back end against the test runtime (fake_hip.cpp), loaded through
// the real search by TORVEX_HIP / TORVEX_HIPRTC: the library search, the
// device checks of opening, the gfx scan, shared memory, and the hipRTC
// build with its code-object cache.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "support/built_paths.hpp"
#include "backend_factory/factory.hpp"
#include "base/platform.hpp"
#include "hip/hip.hpp"
#include "fake_hip_access.hpp"
#include "hip/runtime.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::hip {
namespace {

using fixture::ScopedEnv;
using fixture::TempDir;

fake::Stats& stats() { return fake::stats(); }

// Gives the whole error chain as one line. A successful open yields "opened", which matches no
// expected refusal and so shows up plainly in a failed comparison.
std::string open_error(std::uint32_t device = 0) {
  auto r = hip_open(device);
  if (r) return "opened";
  return fmt::format("{:#}", r.error());
}

// With an override the list holds that path alone. Without one, the three bare names come first,
// followed by the three names in each of four folders: 3 + 4 * 3 = 15. Index 6 is therefore the
// first name in the second folder and index 14 the last name in the fourth.
TEST(HipLibrary, Candidates) {
  const std::vector<std::string> names = {"a.so", "b.so", "c.so"};
  EXPECT_EQ(library_candidates(std::string("/x/y.so"), names), std::vector<std::string>{"/x/y.so"});
  EXPECT_EQ(library_candidates(std::string(""), names), std::vector<std::string>{""});
  auto all = library_candidates(std::nullopt, names);
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[0], "a.so");
  EXPECT_EQ(all[2], "c.so");
  EXPECT_EQ(all[3], "/opt/rocm/lib/a.so");
  EXPECT_EQ(all[6], "/opt/rocm/core-10.1/lib/a.so");
  EXPECT_EQ(all[9], "/usr/lib/x86_64-linux-gnu/a.so");
  EXPECT_EQ(all[14], "/usr/local/lib/c.so");
}

TEST(HipLibrary, DebianRuntimeServesBothSearches) {
  // Debian's runtime is libamdhip64.so.5 and carries hipRTC itself: last in
  // both searches, after the names of the ROCm releases.
  EXPECT_EQ(hip_runtime_names(),
            (std::vector<std::string>{"libamdhip64.so", "libamdhip64.so.7", "libamdhip64.so.6", "libamdhip64.so.5"}));
  EXPECT_EQ(hiprtc_names(),
            (std::vector<std::string>{"libhiprtc.so", "libhiprtc.so.7", "libhiprtc.so.6", "libamdhip64.so.5"}));
  EXPECT_EQ(library_candidates(std::nullopt, hiprtc_names()).back(), "/usr/local/lib/libamdhip64.so.5");
}

// Since the override is the only candidate, the error carries a single note and does not list the
// default folders.
TEST(HipLibrary, OverrideThatDoesNotLoadIsTheOnlyNote) {
  ScopedEnv e("TORVEX_HIP", "/nonexistent/libamdhip64.so");
  auto r = load_hip_api();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BackendInit);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "HIP init: no HIP runtime: /nonexistent/libamdhip64.so: not loadable");
  // The same failure seen through the factory: message() gives only the outermost context, while
  // the kind is still found in the chain.
  auto b = open_backend("hip", 0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "HIP init");
  EXPECT_TRUE(b.error().has_kind(ErrorKind::BackendInit));
}

// This library gets past loading but lacks an entry point, so its note reads "missing symbols" and
// not "not loadable".
TEST(HipLibrary, MissingEntryPointSkipsTheCandidate) {
  ScopedEnv e("TORVEX_HIP", torvex::test::built(FAKE_HIP_MISSING_PATH).c_str());
  auto r = load_hip_api();
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), fmt::format("HIP init: no HIP runtime: {}: missing symbols",
                                                         torvex::test::built(FAKE_HIP_MISSING_PATH).c_str()));
}

TEST(HipLibrary, StatusTexts) {
  ScopedEnv e("TORVEX_HIP", torvex::test::built(FAKE_HIP_PATH).c_str());
  auto api = load_hip_api();
  ASSERT_TRUE(api) << api.error().full();
  // A status that the runtime has no name for falls back to its number.
  EXPECT_EQ(hip_error_text(**api, 999), "hip error 999");
  EXPECT_TRUE(hip_check(**api, 0, "hipMalloc"));
  // The caller's label, including any detail in brackets, is put in front of the status name.
  EXPECT_EQ(hip_check(**api, 2, "hipMalloc(ring)").error().message(), "hipMalloc(ring): hipError2");
}

TEST(HipLibrary, IncludeDirsKeepOnlyFoldersWithTheHeader) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("rocm/include/hip"));
  std::ofstream(dir.file("rocm/include/hip/hip_runtime.h")) << "\n";
  std::filesystem::create_directories(dir.file("empty/include"));
  // The lib folder has to exist, because the path "lib/../include" checked below resolves only
  // through a real folder.
  std::filesystem::create_directories(dir.file("rocm/lib"));
  // ROCM_PATH names a folder whose include directory lacks hip/hip_runtime.h, so it is dropped and
  // the HIP_PATH entry moves up to first place.
  ScopedEnv r("ROCM_PATH", dir.file("empty").c_str()), h("HIP_PATH", dir.file("rocm").c_str());
  auto dirs = hip_include_dirs(dir.file("rocm/lib/libhiprtc.so"));
  // Only a lower bound, as further folders with the header may follow; the test pins the first
  // two.
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], dir.file("rocm") + "/include");
  // The folder derived from the library's own path is kept as spelled. It is the same directory as
  // dirs[0], so entries are not merged by what they resolve to.
  EXPECT_EQ(dirs[1], dir.file("rocm/lib") + "/../include");
}

// A name counts only if it starts on a 4-byte boundary and is longer than five characters. It ends
// at the first character that cannot belong to it, such as the colon in the first row, or after 16
// bytes. Offset 398 leaves a remainder of 2 and is passed over, while 396 is accepted.
TEST(HipGfxScan, SyntheticRecords) {
  struct Case {
    std::size_t offset;
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {396, "gfx1100:sramecc-:xnack-", "gfx1100"},
      {396, "gfx90", std::nullopt},  // five characters are not enough
      {398, "gfx1201", std::nullopt},  // not on a 4-byte boundary
      {0, "gfx1201", "gfx1201"},
      {100, "gfx1234567890abcdefXYZ", "gfx1234567890abc"},  // the run stops after 16 bytes
      {16380, "gfx1", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> record(16384, 0);
    // The copy is clamped to the room left in the record. At offset 16380 just four bytes remain,
    // so "gfx1" fills the record to its very end with no terminator after it.
    std::memcpy(record.data() + c.offset, c.text, std::min(std::strlen(c.text), record.size() - c.offset));
    EXPECT_EQ(scan_gfx_arch(record), c.want) << c.text;
  }
  // A rejected run does not end the scan: the short name at offset 8 is passed over and the one at
  // offset 20 is found.
  std::vector<std::uint8_t> two(64, 0);
  std::memcpy(two.data() + 8, "gfx90", 5);
  std::memcpy(two.data() + 20, "gfx1030", 7);
  EXPECT_EQ(scan_gfx_arch(two), "gfx1030");
  // Eleven bytes, not a multiple of four and with no zero at the end. The name starts at offset 4
  // and runs to the last byte, so the scan has to stop at the length and not at a terminator.
  const std::uint8_t tail[] = {'x', 'x', 'x', 'x', 'g', 'f', 'x', '1', '0', '3', '2'};
  EXPECT_EQ(scan_gfx_arch(tail), "gfx1032");
}

// Points both library searches at the same fake library, clears any forced architecture and gives
// each test its own cache folder. cache_ must stay declared before xdg_: xdg_ is built from its
// path, and members are destroyed in reverse order, so the variable's guard goes before the folder
// does.
class HipOpen : public ::testing::Test {
 protected:
  ScopedEnv hip_{"TORVEX_HIP", torvex::test::built(FAKE_HIP_PATH).c_str()};
  ScopedEnv rtc_{"TORVEX_HIPRTC", torvex::test::built(FAKE_HIP_PATH).c_str()};
  ScopedEnv arch_{"TORVEX_HIP_ARCH", nullptr};
  TempDir cache_;
  ScopedEnv xdg_{"XDG_CACHE_HOME", cache_.path().c_str()};
};

// Each row upsets one step of opening and leaves the others at the fake's defaults, so the text
// shows which check answered. An architecture that is absent, fails to read or is too short
// ("gfx90") ends in the same message.
TEST_F(HipOpen, RefusalsInOrder) {
  struct Case {
    const char* var;
    const char* value;
    std::uint32_t device;
    std::string want;
  } cases[] = {
      {"FAKE_HIP_INIT", "100", 0,
       "hipInit: hipError100 (check that `rocminfo` lists the card and that this user can open /dev/kfd)"},
      {"FAKE_HIP_DEVICES", "1", 1, "HIP device 1: 1 device(s) present"},
      {"FAKE_HIP_DEVICES", "0", 0, "HIP device 0: 0 device(s) present"},
      {"FAKE_HIP_ARCH", "none", 0, "cannot read the device's gfx architecture; set TORVEX_HIP_ARCH (e.g. gfx1201)"},
      {"FAKE_HIP_ARCH", "fail", 0, "cannot read the device's gfx architecture; set TORVEX_HIP_ARCH (e.g. gfx1201)"},
      {"FAKE_HIP_ARCH", "gfx90", 0, "cannot read the device's gfx architecture; set TORVEX_HIP_ARCH (e.g. gfx1201)"},
      {"FAKE_HIP_WARP", "64", 0, "H100 HIP backend needs wave32; gfx1100 reports warp size 64"},
      {"FAKE_HIP_WARP", "fail", 0, "hipDeviceGetAttribute: hipError1"},
  };
  for (const Case& c : cases) {
    // Scoped to one iteration, so that a row's setting does not carry over into the next row.
    ScopedEnv v(c.var, c.value);
    EXPECT_EQ(open_error(c.device), c.want) << c.var << "=" << c.value;
  }
  {
    // The forced architecture stands in for the unreadable one, which is why the text names
    // gfx1030. It does not bypass the wave-size check that follows.
    ScopedEnv a("FAKE_HIP_ARCH", "none"), forced("TORVEX_HIP_ARCH", "gfx1030"), w("FAKE_HIP_WARP", "64");
    EXPECT_EQ(open_error(), "H100 HIP backend needs wave32; gfx1030 reports warp size 64");
  }
  ScopedEnv k("TORVEX_KV_K", "q2"), ln("TORVEX_LLAMA_NUMERICS", "");
  EXPECT_EQ(open_error(), "--kv q8/q4 does not combine with --llama-numerics (its attention reads f16 KV)");
}

// Two attributes are consulted. Where both can be read, the larger value is expected, so 8192 and
// 32768 give 32768. When both fail, 16384 is assumed. A reading of 8000 with nothing better beside
// it is an error, not a reason to use the default.
TEST_F(HipOpen, SharedMemoryPerBlock) {
  auto api = load_hip_api();
  ASSERT_TRUE(api);
  struct Case {
    const char *a75, *a74;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", "65536", 65536},  {"fail", "fail", 16384}, {"98304", "1", 98304},
      {"8192", "32768", 32768}, {"fail", "8000", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv a("FAKE_HIP_SMEM75", c.a75), b("FAKE_HIP_SMEM74", c.a74);
    auto r = hip_shared_memory(**api, 0);
    if (c.want) {
      // value_or(0) turns an unexpected error into 0, which no row asks for, so it is reported as
      // a mismatch.
      EXPECT_EQ(r.value_or(0), *c.want) << c.a75 << " " << c.a74;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "HIP device reports 8000 B of shared memory a block");
    }
  }
  // Opening the device must pass on the same refusal.
  ScopedEnv a("FAKE_HIP_SMEM75", "fail"), b("FAKE_HIP_SMEM74", "8000");
  EXPECT_EQ(open_error(), "HIP device reports 8000 B of shared memory a block");
}

TEST_F(HipOpen, DynamicSharedMemoryOptIn) {
  auto api = load_hip_api();
  ASSERT_TRUE(api);
  // A made-up handle that belongs to no loaded module; it is fit only for the fake runtime.
  auto* fn = reinterpret_cast<hipFunction_t>(0x10);
  {
    ScopedEnv l("FAKE_HIP_FUNC_LIMIT", nullptr);
    // The request is capped by the device's limit: 100000 becomes 65536, while 1000 fits and comes
    // back unchanged.
    EXPECT_EQ(hip_opt_in_shared(**api, fn, "k", 100000, 65536).value_or(0), 65536u);
    EXPECT_EQ(hip_opt_in_shared(**api, fn, "k", 1000, 65536).value_or(0), 1000u);
  }
  {
    // The runtime now refuses sizes above 16384 for this function. That is not an error: a smaller
    // size is tried, and the one accepted is returned, so callers must use the result and not what
    // they asked for.
    ScopedEnv l("FAKE_HIP_FUNC_LIMIT", "16384");
    EXPECT_EQ(hip_opt_in_shared(**api, fn, "k", 100000, 65536).value_or(0), 16384u);
  }
  // With a limit of 4000 even the attempt at 4096 is refused. The error names the kernel and that
  // size, not the 100000 asked for.
  ScopedEnv l("FAKE_HIP_FUNC_LIMIT", "4000");
  auto r = hip_opt_in_shared(**api, fn, "attn_prefill_128", 100000, 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hipFuncSetAttribute(attn_prefill_128, 4096): hipError1");
}

TEST_F(HipOpen, DeviceNameAndBusId) {
  auto api = load_hip_api();
  ASSERT_TRUE(api);
  EXPECT_EQ(hip_device_name(**api, 0), "Fake Radeon");
  {
    // A name that cannot be read is not an error; a generic one takes its place.
    ScopedEnv n("FAKE_HIP_NAME", "fail");
    EXPECT_EQ(hip_device_name(**api, 0), "AMD GPU");
  }
  EXPECT_EQ(hip_pci_bus_id(**api, 0), "0000:0a:00.0");
}

TEST_F(HipOpen, CompileOnceThenReadTheCache) {
  std::string failure;
  const HiprtcApi* rtc = hiprtc(&failure);
  ASSERT_NE(rtc, nullptr) << failure;
  TempDir dir;
  // The counters belong to the whole process and other tests raise them too, so tests compare with
  // a value taken beforehand and not with a fixed number.
  const int before = stats().compiles;
  auto first = hip_compile(*rtc, "unit text", "gfx1100", "6.2", dir.path());
  ASSERT_TRUE(first) << first.error().full();
  // The fake's "code" is the architecture option followed by the length of the source; "unit text"
  // has 9 characters.
  EXPECT_EQ(std::string(first->begin(), first->end()), "--offload-arch=gfx1100 9");
  EXPECT_TRUE(std::string(stats().last_options).starts_with("--offload-arch=gfx1100 -O3 --std=c++17"));
  const auto file = hip_cache_path(dir.path(), "unit text", "gfx1100", "6.2");
  // Sixteen characters of name plus the seven of ".amdgcn".
  EXPECT_EQ(file.filename().string().size(), 16u + 7u);
  EXPECT_EQ(file.extension(), ".amdgcn");
  EXPECT_TRUE(std::filesystem::exists(file));
  auto second = hip_compile(*rtc, "unit text", "gfx1100", "6.2", dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Two calls but one compile, so the second result came from the file.
  EXPECT_EQ(stats().compiles, before + 1);
  // Another architecture, version or unit is another file.
  EXPECT_NE(hip_cache_path(dir.path(), "unit text", "gfx1030", "6.2"), file);
  EXPECT_NE(hip_cache_path(dir.path(), "unit text", "gfx1100", "6.3"), file);
  EXPECT_NE(hip_cache_path(dir.path(), "unit text!", "gfx1100", "6.2"), file);
  // Every hipRTC program that was created has been destroyed again.
  EXPECT_EQ(stats().programs_alive, 0);
}

// An entry that is empty, planted (bare code, as an earlier build stored
// it) or corrupt is no hit: the unit is compiled again and the entry
// replaced, which the next open then reads.
TEST_F(HipOpen, BadCacheEntriesAreCompiledAgainAndReplaced) {
  std::string failure;
  const HiprtcApi* rtc = hiprtc(&failure);
  ASSERT_NE(rtc, nullptr) << failure;
  TempDir dir;
  const auto file = hip_cache_path(dir.path(), "unit text", "gfx1100", "6.2");
  const std::string compiled = "--offload-arch=gfx1100 9";
  const std::vector<std::uint8_t> code(compiled.begin(), compiled.end());
  std::vector<std::uint8_t> corrupt = kernel_cache_entry(hip_cache_tag("gfx1100", "6.2"), code);
  // One flipped bit leaves the entry's length as it was, so a check of the size alone would still
  // accept it.
  corrupt.back() ^= 1;
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> planted = {
      {"empty", {}},
      {"bare code", {'p', 'l', 'a', 'n', 't', 'e', 'd'}},
      {"corrupt", corrupt},
      {"another compiler's", kernel_cache_entry(hip_cache_tag("gfx1100", "6.1"), code)},
  };
  for (const auto& [name, bytes] : planted) {
    SCOPED_TRACE(name);
    // Overwrites the good entry that the previous round left under the same path, so each round
    // starts from a bad one.
    ASSERT_TRUE(write_file_atomic(file.string(), bytes));
    const int before = stats().compiles;
    auto r = hip_compile(*rtc, "unit text", "gfx1100", "6.2", dir.path());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(std::string(r->begin(), r->end()), compiled);
    EXPECT_EQ(stats().compiles, before + 1);
    // Reading the file directly shows that the replacement was stored under the right tag; the
    // call after it must then be a hit and leave the compile count alone.
    EXPECT_EQ(read_kernel_cache_entry(file.string(), hip_cache_tag("gfx1100", "6.2")), code);
    ASSERT_TRUE(hip_compile(*rtc, "unit text", "gfx1100", "6.2", dir.path()));
    EXPECT_EQ(stats().compiles, before + 1);
  }
}

TEST_F(HipOpen, CompileFailuresAndAnUnwritableCache) {
  std::string failure;
  const HiprtcApi* rtc = hiprtc(&failure);
  ASSERT_NE(rtc, nullptr) << failure;
  TempDir dir;
  {
    // The blanks and the newline around the log are there to be trimmed: the expected message has
    // none of them, just the status, a line break and the log text.
    ScopedEnv f("FAKE_HIPRTC_FAIL", "  kernels.cu:1: error: boom \n");
    auto r = hip_compile(*rtc, "bad unit", "gfx1201", "6.2", dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hiprtc (gfx1201): HIPRTC_ERROR_6\nkernels.cu:1: error: boom");
    ScopedEnv g("FAKE_HIPRTC_FAIL", "");
    EXPECT_EQ(hip_compile(*rtc, "bad unit", "gfx1201", "6.2", dir.path()).error().message(),
              "hiprtc (gfx1201): HIPRTC_ERROR_6");
  }
  // The explicit length of 3 is needed, since building the string from the literal alone would
  // stop at the NUL and pass just "a".
  EXPECT_EQ(hip_compile(*rtc, std::string("a\0b", 3), "gfx1201", "6.2", dir.path()).error().message(),
            "kernel source contains a NUL byte");
  // Failed builds have to release their programs as well.
  EXPECT_EQ(stats().programs_alive, 0);
  // A cache folder that cannot be made: the code is returned, and compiled again next time.
  std::ofstream(dir.file("plain")) << "x";
  // "plain" is a regular file, so no folder can be created beneath it. Both calls still succeed,
  // and the count rises by two because nothing could be stored between them.
  const int before = stats().compiles;
  EXPECT_TRUE(hip_compile(*rtc, "unit", "gfx1201", "6.2", dir.file("plain") + "/sub"));
  EXPECT_TRUE(hip_compile(*rtc, "unit", "gfx1201", "6.2", dir.file("plain") + "/sub"));
  EXPECT_EQ(stats().compiles, before + 2);
}

// Run in a process whose TORVEX_HIPRTC names no library.
TEST(HipWithoutHiprtc, StoredFailure) {
  // Only the runtime library is provided here. The HipOpen fixture cannot be used, as it would
  // point TORVEX_HIPRTC at a working library before the first lookup.
  ScopedEnv hip("TORVEX_HIP", torvex::test::built(FAKE_HIP_PATH).c_str());
  const std::string want =
      "hiprtc is required to compile the kernels: HIP init: no hiprtc: /nonexistent/libhiprtc.so: not loadable (";
  auto first = hip_open(0);
  ASSERT_FALSE(first);
  // Only the start is compared; what follows the opening bracket is left unpinned.
  EXPECT_TRUE(fmt::format("{:#}", first.error()).starts_with(want)) << first.error().full();
  EXPECT_TRUE(first.error().has_kind(ErrorKind::BackendInit));
  // The outcome is kept: a library that appears later is not looked for.
  ScopedEnv rtc("TORVEX_HIPRTC", torvex::test::built(FAKE_HIP_PATH).c_str());
  auto second = hip_open(0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), first.error().full());
}

}  // namespace
}  // namespace torvex::hip
