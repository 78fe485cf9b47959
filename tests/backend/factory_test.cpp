// The back-end factory, its device-list check, the switches every back end
// reads, and the CUDA services that answer without a driver.
#include <gtest/gtest.h>

#include <array>

#include "backend/switches.hpp"
#include "backend_factory/factory.hpp"
#include "cuda/device.hpp"
#include "cuda/driver.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::ScopedEnv;

// Names are matched exactly in lower case, so "CUDA" is unknown. An empty string is also an
// unknown name; leaving the choice to the factory is spelled std::nullopt instead.
TEST(Factory, UnknownNamesAreRefused) {
  for (const char* name : {"CUDA", "Vulkan", "opencl", ""}) {
    auto r = open_backend(name, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("unknown backend {} (cuda, vulkan or hip)", name));
  }
}

TEST(Factory, HipRunsOneDevice) {
  const std::uint32_t two[] = {0, 1};
  // The count message is expected whether or not the machine has a HIP device, so the check has to
  // run before a device is opened.
  auto r = open_backends("hip", two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the hip backend runs one device: --device 0,1 needs cuda or vulkan");
  EXPECT_TRUE(check_device_count(std::nullopt, two));
  EXPECT_TRUE(check_device_count("cuda", two));
  const std::uint32_t one[] = {0};
  EXPECT_TRUE(check_device_count("hip", one));
  // An empty list opens nothing, so this succeeds even where no CUDA driver is installed.
  EXPECT_TRUE(open_backends("cuda", {}).value().empty());
}

// With the fast switch unset or "auto", two or more devices turn it on; "0, ," counts as one
// device because blank entries are skipped. The tile switch follows the fast result unless it is
// set itself, and then just "0" turns it off ("00" is on). The last two switches are off when
// unset or "0" and on for other values, the empty string included.
TEST(KernelSwitches, Table) {
  struct Case {
    const char *devices, *fast, *tile, *old, *kp4;
    bool want_fast, want_tile, want_old, want_kp4;
  } cases[] = {
      {"0,1", nullptr, nullptr, nullptr, nullptr, true, true, false, false},
      {"0", nullptr, nullptr, nullptr, nullptr, false, false, false, false},
      {"0, ,", nullptr, nullptr, nullptr, nullptr, false, false, false, false},
      {"0", "auto", nullptr, nullptr, nullptr, false, false, false, false},
      {"0,1", "auto", nullptr, nullptr, nullptr, true, true, false, false},
      {nullptr, "yes", nullptr, nullptr, nullptr, true, true, false, false},
      {"0,1", "0", nullptr, nullptr, nullptr, false, false, false, false},
      {nullptr, "0", "1", nullptr, nullptr, false, true, false, false},
      {nullptr, nullptr, "00", nullptr, nullptr, false, true, false, false},
      {nullptr, nullptr, "0", nullptr, nullptr, false, false, false, false},
      {nullptr, nullptr, nullptr, "", "", false, false, true, true},
      {nullptr, nullptr, nullptr, "0", "x", false, false, false, true},
  };
  for (const Case& c : cases) {
    // All five variables are fixed for each case, null meaning unset, so settings from the
    // caller's shell cannot change a result.
    ScopedEnv d("TORVEX_DS_DEVICES", c.devices), f("TORVEX_DS_FAST_KERNELS", c.fast), t("TORVEX_CTRL_TILE", c.tile),
        o("TORVEX_DS_ATTN_OLD", c.old), k("TORVEX_DS_ATTN_KP4", c.kp4);
    auto s = read_gpu_kernel_switches();
    EXPECT_EQ(s.fast_kernels, c.want_fast) << (c.devices ? c.devices : "-") << " " << (c.fast ? c.fast : "-");
    EXPECT_EQ(s.ctrl_tile, c.want_tile);
    EXPECT_EQ(s.ds_attn_old, c.want_old);
    EXPECT_EQ(s.ds_attn_kp4, c.want_kp4);
  }
}

TEST(LlamaNumerics, PresenceIsEnough) {
  {
    ScopedEnv on("TORVEX_LLAMA_NUMERICS", "");
    EXPECT_TRUE(llama_numerics());
  }
  ScopedEnv off("TORVEX_LLAMA_NUMERICS", nullptr);
  EXPECT_FALSE(llama_numerics());
}

// This binary runs without the test driver on its library path.
TEST(NoDriver, EverythingFailsCleanly) {
  if (cuda::driver()) GTEST_SKIP() << "a CUDA driver library is installed on this machine";
  EXPECT_TRUE(cuda::cuda_device_uuids().empty());
  auto r = open_backend("cuda", 0);
  ASSERT_FALSE(r);
  // The {:#} form prints the context and its cause, where message() is compared on its own
  // elsewhere.
  EXPECT_EQ(fmt::format("{:#}", r.error()), "CUDA init: no NVIDIA driver (libcuda.so.1)");
  auto any = open_backend(std::nullopt, 0);
  ASSERT_FALSE(any);
  // The text after "Vulkan: " depends on the machine, so the comparison stops there.
  EXPECT_TRUE(any.error().message().starts_with("no GPU backend loads: CUDA: CUDA init: no NVIDIA driver (libcuda.so.1); Vulkan: "))
      << any.error().message();
  // These two settings conflict, and the conflict is reported although no driver is present: the
  // settings are checked before the driver is loaded.
  ScopedEnv k("TORVEX_KV_K", "q8"), ln("TORVEX_LLAMA_NUMERICS", "");
  EXPECT_EQ(open_backend("cuda", 0).error().message(),
            "--kv q8/q4 does not combine with --llama-numerics (its attention reads f16 KV)");
}

}  // namespace
}  // namespace torvex
