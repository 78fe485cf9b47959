// NVRTC search and loading, the kernel source template, its build values and
// the compiled-code cache. Compiling tests skip without NVRTC.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "backend/backend.hpp"
#include "base/platform.hpp"
#include "cuda/kernel_source.hpp"
#include "cuda/library.hpp"
#include "cuda/nvrtc.hpp"
#include "cuda/tier.hpp"
#include "cubin.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::cuda {
namespace {

namespace fs = std::filesystem;
using fixture::ScopedEnv;
using fixture::TempDir;

TEST(Tier, Tu11xNamesAndSwitches) {
  // Under 7.5 the model must stand as a word of its own, in matching case: "Quadro T2000" selects
  // the FMA tier, while "Quadro XT1000" and "nvidia t1000" keep the tensor cores.
  struct Case {
    int major, minor;
    const char* name;
    // The two switches override the name under 7.5, in either direction. Under 7.0 fma selects the
    // Volta fallback, and under 8.6 it changes nothing.
    bool fma, tc;
    CudaTier want;
  } cases[] = {
      {7, 5, "NVIDIA GeForce GTX 1660", false, false, CudaTier::TuringFma},
      {7, 5, "NVIDIA GeForce GTX 1650", false, false, CudaTier::TuringFma},
      {7, 5, "NVIDIA T1000 8GB", false, false, CudaTier::TuringFma},
      {7, 5, "Quadro T2000", false, false, CudaTier::TuringFma},
      {7, 5, "NVIDIA GeForce MX450", false, false, CudaTier::TuringFma},
      {7, 5, "NVIDIA CMP 30HX", false, false, CudaTier::TuringFma},
      {7, 5, "NVIDIA GeForce RTX 2080", false, false, CudaTier::TuringTensorCore},
      {7, 5, "Quadro XT1000", false, false, CudaTier::TuringTensorCore},
      {7, 5, "nvidia t1000", false, false, CudaTier::TuringTensorCore},
      {7, 5, "NVIDIA GeForce GTX 1660", false, true, CudaTier::TuringTensorCore},
      {7, 5, "NVIDIA GeForce RTX 2080", true, false, CudaTier::TuringFma},
      {8, 6, "NVIDIA GeForce RTX 3090", true, false, CudaTier::Ampere},
      {7, 0, "Tesla V100", true, false, CudaTier::VoltaFallback},
      {7, 2, "Xavier", false, false, CudaTier::VoltaTensorCore},
      {7, 5, "A\xe2\x80\x83T600", false, false, CudaTier::TuringFma},  // an em space splits words too
  };
  for (const Case& c : cases) EXPECT_EQ(choose_tier(c.major, c.minor, c.name, c.fma, c.tc), c.want) << c.name;
  // The label brings its own leading space, so it can be appended to other text as it is.
  EXPECT_EQ(tier_label(CudaTier::VoltaFallback), " (Volta fallback)");
  EXPECT_EQ(tier_label(CudaTier::Ampere), "");
}

TEST(Nvrtc, CandidateList) {
  // Cleared for the whole test, since a CUDA_PATH of the machine would add its own entries to the
  // counts below.
  ScopedEnv path("CUDA_PATH", nullptr);
  {
    // An explicit library replaces the whole search: CUDA_HOME is set here too, yet adds nothing.
    ScopedEnv only("TORVEX_NVRTC", "/opt/x/libnvrtc.so.12");
    ScopedEnv home("CUDA_HOME", "/usr/local/cuda");
    EXPECT_EQ(find_nvrtc(), std::vector<std::string>{"/opt/x/libnvrtc.so.12"});
  }
  ScopedEnv unset("TORVEX_NVRTC", nullptr);
  ScopedEnv home("CUDA_HOME", "/cuda");
  auto list = find_nvrtc();
  // 22 bare names for the system's own search, then ten paths for the one root that is set. Bare
  // names take indices 0 to 21 and the root's paths 22 to 31, so adding a name shifts every index
  // below.
  ASSERT_EQ(list.size(), 22u + 10u);
  EXPECT_EQ(list[0], "nvrtc.dll");
  EXPECT_EQ(list[18], "nvrtc64_120_0.dll");
  EXPECT_EQ(list[19], "libnvrtc.so.13");
  EXPECT_EQ(list[22], "/cuda/bin/nvrtc64_130_0.dll");
  EXPECT_EQ(list[24], "/cuda/bin/x64/nvrtc64_130_0.dll");
  EXPECT_EQ(list[26], "/cuda/lib64/libnvrtc.so.13");
  EXPECT_EQ(list[31], "/cuda/lib/libnvrtc.so");
  ScopedEnv same("CUDA_PATH", "/cuda");
  EXPECT_EQ(find_nvrtc().size(), 22u + 20u);  // equal roots are both listed
}

TEST(Nvrtc, MissingErrorListsWhatCouldExist) {
  TempDir dir;
  {
    // A path whose folder does not exist is left out of the message, which leaves the list empty.
    ScopedEnv only("TORVEX_NVRTC", "/no/such/folder/libnvrtc.so");
    EXPECT_NE(nvrtc_missing_error().message().find("(tried: ); install the CUDA toolkit"), std::string::npos);
  }
  {
    // The folder exists but the file does not, and that is enough for the path to be listed.
    const std::string lib = dir.path() + "/libnvrtc.so";
    ScopedEnv only("TORVEX_NVRTC", lib.c_str());
    EXPECT_NE(nvrtc_missing_error().message().find("(tried: " + lib + ")"), std::string::npos);
  }
  ScopedEnv unset("TORVEX_NVRTC", nullptr);
  ScopedEnv path("CUDA_PATH", "/no/such/cuda");
  ScopedEnv home("CUDA_HOME", dir.path().c_str());
  // Of the root's folders only bin is made, so its paths are listed while those under lib64 are
  // dropped.
  fs::create_directories(fs::path(dir.path()) / "bin");
  const std::string msg = nvrtc_missing_error().message();
  // Bare names have no folder to check and stay in the list, starting with nvrtc.dll.
  EXPECT_TRUE(msg.starts_with("the CUDA NVRTC library is not installed or not on the library path (tried: nvrtc.dll, "));
  EXPECT_EQ(msg.find("/no/such/cuda"), std::string::npos);
  EXPECT_EQ(msg.find(dir.path() + "/lib64"), std::string::npos);  // that folder does not exist
  EXPECT_NE(msg.find(dir.path() + "/bin/nvrtc64_130_0.dll"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with("or set TORVEX_NVRTC to the library file"));
}

TEST(Nvrtc, LibraryWithoutTheEntryPointsIsSkipped) {
  // The maths library can be loaded but has none of NVRTC's functions, so loading alone must not
  // count as success.
  EXPECT_FALSE(try_load_nvrtc("libm.so.6"));
  EXPECT_FALSE(try_load_nvrtc("/no/such/libnvrtc.so"));
}

TEST(Library, NulCharacters) {
  using namespace std::string_view_literals;
  // The sv literal keeps the NUL and the characters after it. Passed on as a C string, the name
  // would end at "libm.so" and ask for a different library.
  auto mid = load_library("libm.so\0.6"sv);
  ASSERT_FALSE(mid);
  EXPECT_EQ(mid.error().message(), "library name holds a NUL character");
  // A NUL at the very end cuts nothing off the name, so it is accepted.
  EXPECT_TRUE(load_library("libm.so.6\0"sv));
}

TEST(KernelSource, TuningValues) {
  struct Case {
    // The texts put into the three environment variables; a null pointer leaves the variable
    // unset.
    const char *bk, *blocks, *loadw;
    // Values that are refused fall back to 64, 1 and 0: a tile of "12", a block count of "9" or a
    // switch of "2" does so. Surrounding spaces and a plus sign are accepted, so " 128 " gives 128
    // and " +3" gives 3.
    std::uint64_t want_bk, want_blocks, want_loadw;
  } cases[] = {
      {"96", "8", "1", 96, 8, 1},      {"12", "9", "2", 64, 1, 0},   {"0", "0", "+1", 64, 1, 1},
      {"-64", nullptr, nullptr, 64, 1, 0}, {"word", nullptr, nullptr, 64, 1, 0}, {" 128 ", " +3", nullptr, 128, 3, 0},
  };
  for (const Case& c : cases) {
    // Set before kernel_defines, which reads the environment when called, and put back at the end
    // of each round so that no case leaks into the next.
    ScopedEnv bk("TORVEX_GEMM_BK", c.bk), mb("TORVEX_GEMM_MIN_BLOCKS", c.blocks), lw("TORVEX_GEMV_LOADW", c.loadw);
    KernelDefines d = kernel_defines(KvMode::F16, KvMode::F16, CudaTier::Ampere);
    EXPECT_EQ(d.gemm_bk, c.want_bk) << c.bk;
    EXPECT_EQ(d.gemm_min_blocks, c.want_blocks);
    EXPECT_EQ(d.gemv_loadw, c.want_loadw);
  }
  ScopedEnv ln("TORVEX_LLAMA_NUMERICS", nullptr);
  // Different modes for keys and values show which one each define follows: kv_mode takes the
  // keys' 5, and tq_vbits stays at 4 because Q8 values have no Turbo width.
  KernelDefines t = kernel_defines(KvMode::Turbo3, KvMode::Q8, CudaTier::VoltaTensorCore);
  EXPECT_EQ(t.k_mode, 5);
  EXPECT_EQ(t.v_mode, 1);
  EXPECT_EQ(t.kv_mode, 5);
  EXPECT_EQ(t.tq_kbits, 3);
  EXPECT_EQ(t.tq_vbits, 4);
  EXPECT_EQ(t.gemm_tc, 1);
  EXPECT_EQ(t.llama_q8, 0);
  EXPECT_EQ(kernel_defines(KvMode::F16, KvMode::Turbo2, CudaTier::VoltaFallback).gemm_tc, 0);
  ScopedEnv on("TORVEX_LLAMA_NUMERICS", "");
  EXPECT_EQ(kernel_defines(KvMode::F16, KvMode::F16, CudaTier::Ampere).llama_q8, 1);
}

TEST(KernelSource, FloatLiterals) {
  // "1f" is not a valid C++ literal, so a whole number needs the ".0". An exponent already makes
  // it a floating literal, hence "1e+20f" without one.
  EXPECT_EQ(float_literal(1.0f), "1.0f");
  EXPECT_EQ(float_literal(2.0f), "2.0f");
  EXPECT_EQ(float_literal(-2.0f), "-2.0f");
  EXPECT_EQ(float_literal(0.0f), "0.0f");
  // The shortest digits that read back as the same float, not the longer expansion of its stored
  // value.
  EXPECT_EQ(float_literal(0.1f), "0.1f");
  EXPECT_EQ(float_literal(1e20f), "1e+20f");
}

TEST(KernelSource, TemplateLayout) {
  KernelDefines d = kernel_defines(KvMode::F16, KvMode::F16, CudaTier::Ampere);
  const std::string s = kernel_source(d, CudaTier::Ampere);
  EXPECT_TRUE(s.starts_with("__device__ const unsigned long long iq2xs_grid[512] = {0x"));
  EXPECT_NE(s.find("};\n__device__ const signed char kvalues_iq4nl[16] = {-127,-104,-83,-65,-49,-35,-22,-10,1,13,25,38,53,69,89,113};\n"),
            std::string::npos);
  EXPECT_NE(s.find("__device__ const float tq_lut[4096] = {0.0f,0.0f,"), std::string::npos);
  // One search string covers the end of the last table and the whole block of defines, so a
  // changed order, a changed value or a line in between fails the test.
  EXPECT_NE(s.find("};\n#define LLAMA_Q8 0\n#define KV_MODE 0\n#define K_MODE 0\n#define V_MODE 0\n#define TQ_KBITS 4\n"
                   "#define TQ_VBITS 4\n#define GEMM_TC 0\n#define GEMM_BM 128\n#define GEMM_BK 64\n#define GEMM_MIN_BLOCKS 1\n"
                   "#define GEMV_LOADW 0\n#define FA_BQ 64\n#define FA_BK 32\n"),
            std::string::npos);
  EXPECT_EQ(s.find("#include"), std::string::npos);
  EXPECT_EQ(s.find("#define MMA_FMA"), std::string::npos);  // the text itself tests the macro
  // For the FMA tier the define comes before the tables, so it is in force for all the text after
  // it.
  EXPECT_TRUE(kernel_source(d, CudaTier::TuringFma).starts_with("#define MMA_FMA 1\n__device__"));
}

TEST(KernelCache, KeyAndPath) {
  {
    ScopedEnv opts("TORVEX_NVRTC_OPTS", nullptr);
    EXPECT_EQ(kernel_cache_key("12.4"), "12.4");
    EXPECT_EQ(kernel_cache_key("unverified"), "unverified");
  }
  ScopedEnv opts("TORVEX_NVRTC_OPTS", "-lineinfo   -G  ");
  // The options become part of the key, so code built with other options gets another cache file.
  // Trailing spaces are trimmed; those between the options stay.
  EXPECT_EQ(kernel_cache_key("12.4"), "12.4 -lineinfo   -G");
  const fs::path folder = "/cache";
  const auto a = kernel_cache_path(folder, "src", "sm_86", "12.4");
  EXPECT_EQ(a.parent_path(), folder);
  // CPython 3.11's hash(b"src\xffsm_86\xff12.4\xff") with PYTHONHASHSEED=0, modulo 2^64.
  EXPECT_EQ(a.filename().string(), "18da8e464d5b8857.cubin");
  // Each variant changes one input, except the last, which moves "sm_86" from the architecture
  // into the source. Simply joined, its text would equal the first one's; the 0xff byte after each
  // field keeps them apart.
  std::set<fs::path> distinct = {a, kernel_cache_path(folder, "src ", "sm_86", "12.4"),
                                 kernel_cache_path(folder, "src", "sm_89", "12.4"),
                                 kernel_cache_path(folder, "src", "sm_86", "12.5"),
                                 kernel_cache_path(folder, "srcsm_86", "", "12.4")};
  EXPECT_EQ(distinct.size(), 5u);
}

// A negative age puts the file's time in the future.
void touch(const fs::path& p, std::chrono::hours age) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(KernelCache, SevenDayCleanUp) {
  TempDir dir;
  const fs::path f = dir.path();
  touch(f / "old.ptx", std::chrono::hours(24 * 9));
  touch(f / "old.cubin", std::chrono::hours(24 * 8));
  // Older than the limit but not compiled code: the clean-up must go by the extension as well as
  // the age.
  touch(f / "calibration.json", std::chrono::hours(24 * 9));
  touch(f / "fresh.cubin", std::chrono::hours(24 * 6));
  // A time ahead of the clock, as after a clock change, must not be taken for a great age.
  touch(f / "future.cubin", -std::chrono::hours(24 * 30));
  clean_kernel_cache(f);
  EXPECT_FALSE(fs::exists(f / "old.ptx"));
  EXPECT_FALSE(fs::exists(f / "old.cubin"));
  EXPECT_TRUE(fs::exists(f / "calibration.json"));
  EXPECT_TRUE(fs::exists(f / "fresh.cubin"));
  EXPECT_TRUE(fs::exists(f / "future.cubin"));
  clean_kernel_cache(f / "missing");  // no folder: nothing happens
}

class Compile : public ::testing::Test {
 protected:
  void SetUp() override {
    nvrtc = load_nvrtc();
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can use
    // nvrtc and version without checking them.
    if (!nvrtc) GTEST_SKIP() << "NVRTC is not on the library path";
    int a = 0, b = 0;
    ASSERT_EQ(nvrtc->nvrtcVersion(&a, &b), 0);
    version = fmt::format("{}.{}", a, b);
    major = a;
  }
  // The source's tables, defines and shared helpers: what these tests need
  // of it (the tier tests compile the whole text).
  std::string source(CudaTier tier = CudaTier::TuringTensorCore) {
    // The frame is given one small kernel, so that the module has an entry point and the shared
    // conversion helpers are used.
    return testing::kernel_source_frame(kernel_source(kernel_defines(KvMode::F16, KvMode::F16, tier), tier)) +
           "KERNEL void probe(float* f) { f[threadIdx.x] = bf2f(f2bf(f[threadIdx.x])); }\n";
  }
  const NvrtcLibrary* nvrtc = nullptr;
  std::string version;
  int major = 0;
  TempDir dir;
  // As members these are in place before SetUp and outlast the test body, so a test can set its
  // own value on top and have it undone first.
  ScopedEnv opts{"TORVEX_NVRTC_OPTS", nullptr};
  ScopedEnv bk{"TORVEX_GEMM_BK", nullptr};
};

TEST_F(Compile, MissThenHit) {
  // This folder does not exist yet; the first build has to create it.
  const fs::path folder = fs::path(dir.path()) / "cache";
  const std::string src = source();
  ::testing::internal::CaptureStderr();
  auto first = build_kernels(src, 7, 5, "sm_75", folder);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  EXPECT_FALSE(first->empty());
  EXPECT_NE(err.find("compiling CUDA kernels for sm_75 with NVRTC " + version + " (first run only, ~15 s)"), std::string::npos)
      << err;
  const fs::path file = kernel_cache_path(folder, src, "sm_75", kernel_cache_key(version));
  ASSERT_TRUE(fs::exists(file));
  // The file holds the code wrapped together with a tag for the architecture and key, so its size
  // is compared with a whole entry and not with the bare module.
  EXPECT_EQ(fs::file_size(file), kernel_cache_entry(kernel_cache_tag("sm_75", kernel_cache_key(version)), *first).size());
  // Two days back, so that the renewed time checked at the end can only come from the hit. The
  // renewal keeps entries in use clear of the seven-day clean-up.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(48));
  ::testing::internal::CaptureStderr();
  auto second = build_kernels(src, 7, 5, "sm_75", folder);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a hit compiles nothing
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(file), std::chrono::hours(1));
}

TEST_F(Compile, TileCheckFailsWithItsText) {
  // Must precede source(), which reads the variable. 72 is let through by kernel_defines and then
  // refused by a check in the kernel text itself, whose wording is looked for below.
  ScopedEnv bk72("TORVEX_GEMM_BK", "72");
  auto r = build_kernels(source(), 8, 6, "sm_86", fs::path(dir.path()) / "cache");
  ASSERT_FALSE(r);
  // The plain message is only the outermost context; the "{:#}" form also prints the causes
  // beneath it, where the compiler's text is.
  EXPECT_EQ(r.error().message(), "NVRTC");
  const std::string text = fmt::format("{:#}", r.error());
  EXPECT_NE(text.find("NVRTC compile of kernels.cu failed: NVRTC error"), std::string::npos) << text;
  EXPECT_NE(text.find("whole W groups per thread"), std::string::npos) << text;
}

TEST_F(Compile, Sm70RefusedBeforeTheLookup) {
  if (major < 13) GTEST_SKIP() << "NVRTC " << version << " still compiles sm_70";
  const fs::path folder = fs::path(dir.path()) / "cache";
  const std::string src = source(CudaTier::VoltaTensorCore);
  fs::create_directories(folder);
  // A file is planted at the exact path the lookup would use. The build must still fail, which
  // shows that the architecture is refused before the cache is consulted.
  std::ofstream(kernel_cache_path(folder, src, "sm_70", kernel_cache_key(version))) << "cached";
  auto r = build_kernels(src, 7, 0, "sm_70", folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("NVRTC {} cannot compile for sm_70: 13.x removed Volta (sm_70) support; "
                                             "install toolkit/NVRTC 12.x",
                                             version));
}

TEST_F(Compile, OptionsReachTheCompiler) {
  // An option NVRTC does not know makes the compile fail, which proves that the variable's text is
  // passed on to it.
  ScopedEnv o("TORVEX_NVRTC_OPTS", "--no-such-option");
  auto r = build_kernels(source(), 8, 9, "sm_89", fs::path(dir.path()) / "cache");
  ASSERT_FALSE(r);
  EXPECT_NE(fmt::format("{:#}", r.error()).find("NVRTC compile of kernels.cu failed"), std::string::npos);
}

}  // namespace
}  // namespace torvex::cuda
