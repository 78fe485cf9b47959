// The test fixture of the CUDA runtime on the test driver: one device, a
// kernel list, and a cache folder that already holds the module for it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "cuda/device.hpp"
#include "cuda/gpu_impl.hpp"
#include "cuda/kernel_source.hpp"
#include "cuda/nvrtc.hpp"
#include "fake_driver.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::cuda {

using fixture::FakeDriver;
using fixture::ScopedEnv;
using fixture::TempDir;

inline const char* kUuid = "00112233445566778899aabbccddeeff";

inline std::string join_lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

inline std::string nvrtc_version() {
  const NvrtcLibrary* n = load_nvrtc();
  int a = 0, b = 0;
  if (n && n->nvrtcVersion(&a, &b) == 0) return fmt::format("{}.{}", a, b);
  return "unverified";
}

// A driver with one device, a kernel list, and a cache folder that already
// holds the module for this device, so no compiler is needed.
class FakeCuda : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fixture::fake_driver();
    if (!fake) GTEST_SKIP() << "the test CUDA driver is not on the library path";
    fake->reset();
  }

  // Devices "major minor optin sms uuid name" separated by ";".
  void devices(const std::string& list) { fake->set_devices(list.c_str()); }

  void with_kernels(bool int8_mma, bool dp4a) {
    const std::string names = join_lines(kernel_name_list(int8_mma, dp4a));
    fake->set_functions(names.c_str());
  }

  // Writes the cache file that an open of a device of this capability and
  // name will look up.
  void cache_module(int major, int minor, std::string_view name) {
    const CudaTier tier = choose_tier(major, minor, name, run_switch("TORVEX_GEMM_FMA").has_value(),
                                      run_switch("TORVEX_GEMM_TC").has_value());
    const std::string source = kernel_source(kernel_defines(kv_mode_k(), kv_mode_v(), tier), tier);
    const std::string arch = fmt::format("sm_{}{}", major, minor);
    const std::string key = kernel_cache_key(nvrtc_version());
    const auto path = kernel_cache_path(cache_folder(), source, arch, key);
    std::filesystem::create_directories(path.parent_path());
    const std::uint8_t image[] = {0x7f, 'E', 'L', 'F', 0};
    ASSERT_TRUE(write_kernel_cache_entry(path.string(), kernel_cache_tag(arch, key), image));
  }

  std::filesystem::path cache_folder() const { return std::filesystem::path(dir.path()) / "pelmoro_torvex"; }

  std::unique_ptr<Gpu> open_ok(const std::string& device_list, int major, int minor, std::string_view name, bool int8,
                               bool dp4a) {
    devices(device_list);
    with_kernels(int8, dp4a);
    cache_module(major, minor, name);
    auto g = open_gpu(0);
    EXPECT_TRUE(g) << (g ? "" : fmt::format("{:#}", g.error()));
    return g ? std::move(*g) : nullptr;
  }

  std::unique_ptr<Gpu> ampere() {
    return open_ok(fmt::format("8 6 101376 84 {} NVIDIA GeForce RTX 3090", kUuid), 8, 6, "NVIDIA GeForce RTX 3090", true,
                   false);
  }

  const FakeDriver* fake = nullptr;
  TempDir dir;
  ScopedEnv cache{"XDG_CACHE_HOME", dir.path().c_str()};
  ScopedEnv kv{"TORVEX_KV", nullptr}, kvk{"TORVEX_KV_K", nullptr}, kvv{"TORVEX_KV_V", nullptr},
      kv8{"TORVEX_KV_Q8", nullptr}, ln{"TORVEX_LLAMA_NUMERICS", nullptr}, fma{"TORVEX_GEMM_FMA", nullptr},
      tc{"TORVEX_GEMM_TC", nullptr}, dp4a{"TORVEX_NO_DP4A", nullptr}, carve{"TORVEX_SMEM_CARVEOUT", nullptr},
      graph_off{"TORVEX_NO_GRAPH", nullptr}, opts{"TORVEX_NVRTC_OPTS", nullptr};
};

}  // namespace torvex::cuda
