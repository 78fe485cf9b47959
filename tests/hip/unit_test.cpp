// The HIP define block and kernel switches from the environment.
#include <gtest/gtest.h>

#include "hip/unit.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::hip {
namespace {

using fixture::ScopedEnv;

std::string define_value(const std::string& block, const std::string& name) {
  const std::string head = "#define " + name + " ";
  const auto at = block.find(head);
  if (at == std::string::npos) return "<missing>";
  const auto end = block.find('\n', at);
  return block.substr(at + head.size(), end - at - head.size());
}

TEST(HipDefines, BlockInOrder) {
  ScopedEnv l("TORVEX_LLAMA_NUMERICS", nullptr), w("TORVEX_HIP_WMMA", nullptr), g("TORVEX_GEMV_LOADW", nullptr);
  EXPECT_EQ(hip_define_block(KvMode::Q8, KvMode::Q4),
            "#define LLAMA_Q8 0\n#define KV_MODE 1\n#define K_MODE 1\n#define V_MODE 2\n#define TQ_KBITS 4\n"
            "#define TQ_VBITS 4\n#define GEMM_TC 0\n#define GEMM_WMMA (TORVEX_WMMA && 1)\n#define GEMM_BM 128\n"
            "#define GEMM_BK 64\n#define GEMM_MIN_BLOCKS 1\n#define GEMV_LOADW 0\n#define FA_BQ 64\n"
            "#define FA_BK 32\n");
}

TEST(HipDefines, SwitchesAndModes) {
  struct Case {
    const char* var;
    const char* value;
    const char* name;
    const char* want;
  } cases[] = {
      {"TORVEX_HIP_WMMA", "0", "GEMM_WMMA", "(TORVEX_WMMA && 0)"},
      {"TORVEX_HIP_WMMA", "false", "GEMM_WMMA", "(TORVEX_WMMA && 1)"},
      {"TORVEX_GEMV_LOADW", "1", "GEMV_LOADW", "1"},
      {"TORVEX_GEMV_LOADW", "+1", "GEMV_LOADW", "1"},
      {"TORVEX_GEMV_LOADW", "2", "GEMV_LOADW", "0"},
      {"TORVEX_GEMV_LOADW", "01x", "GEMV_LOADW", "0"},
      {"TORVEX_GEMV_LOADW", "-1", "GEMV_LOADW", "0"},
      {"TORVEX_LLAMA_NUMERICS", "", "LLAMA_Q8", "1"},
  };
  for (const Case& c : cases) {
    ScopedEnv e(c.var, c.value);
    EXPECT_EQ(define_value(hip_define_block(KvMode::F16, KvMode::F16), c.name), c.want) << c.var << "=" << c.value;
  }
  const std::string turbo = hip_define_block(KvMode::Turbo3, KvMode::Turbo2);
  EXPECT_EQ(define_value(turbo, "TQ_KBITS"), "3");
  EXPECT_EQ(define_value(turbo, "TQ_VBITS"), "2");
  EXPECT_EQ(define_value(turbo, "KV_MODE"), "5");
  EXPECT_EQ(define_value(hip_define_block(KvMode::Q8, KvMode::Turbo4), "TQ_KBITS"), "4");
}

TEST(HipKernelFlags, Table) {
  struct Case {
    const char *fixed, *fast, *tile, *old, *kp4;
    bool want_fast, want_tile, want_old, want_kp4;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, true, true, false, false},
      {"", nullptr, nullptr, nullptr, nullptr, false, false, false, false},
      {"1", "auto", nullptr, nullptr, nullptr, false, false, false, false},
      {"1", "yes", nullptr, nullptr, nullptr, true, true, false, false},
      {nullptr, "0", nullptr, nullptr, nullptr, false, false, false, false},
      {nullptr, "0", "1", nullptr, nullptr, false, true, false, false},
      {nullptr, nullptr, "0", nullptr, nullptr, true, false, false, false},
      {nullptr, nullptr, nullptr, "", "", true, true, true, true},
      {nullptr, nullptr, nullptr, "0", "x", true, true, false, true},
  };
  for (const Case& c : cases) {
    ScopedEnv x("TORVEX_FIXED_EXPERTS", c.fixed), f("TORVEX_DS_FAST_KERNELS", c.fast), t("TORVEX_CTRL_TILE", c.tile),
        o("TORVEX_DS_ATTN_OLD", c.old), k("TORVEX_DS_ATTN_KP4", c.kp4);
    const GpuKernelSwitches s = hip_kernel_flags();
    EXPECT_EQ(s.fast_kernels, c.want_fast) << (c.fixed ? c.fixed : "-") << " " << (c.fast ? c.fast : "-");
    EXPECT_EQ(s.ctrl_tile, c.want_tile);
    EXPECT_EQ(s.ds_attn_old, c.want_old);
    EXPECT_EQ(s.ds_attn_kp4, c.want_kp4);
  }
}

}  // namespace
}  // namespace torvex::hip
