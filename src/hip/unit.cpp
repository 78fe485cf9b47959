/*
 * Assembles the source text of the HIP compilation unit and reads the device's kernel switches
 * from the environment. The define block comes after the prelude and tables but before the shared
 * kernel text, because a macro affects only the text that follows it. The text depends on the two
 * cache modes and on the switches present at the time of the call, so a changed switch needs the
 * unit built again.
 */
#include "hip/unit.hpp"

#include <optional>

#include <fmt/core.h>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "gpu_kernels/text.hpp"
#include "hip/prelude.hpp"

namespace torvex::hip {

namespace {

// Modes other than the two Turbo ones give 4, so both TQ macros are defined as a number for every
// cache mode.
int turbo_bits(KvMode m) {
  if (m == KvMode::Turbo3) return 3;
  if (m == KvMode::Turbo2) return 2;
  return 4;
}

bool set_and_not_zero(const char* name) {
  auto v = unicode_switch(name);
  return v && *v != "0";
}

}  // namespace

std::string hip_define_block(KvMode k, KvMode v) {
  const int llama = run_switch("TORVEX_LLAMA_NUMERICS") ? 1 : 0;
  const auto wmma_switch = run_switch("TORVEX_HIP_WMMA");
  // Only the exact text "0" gives 0 here; unset or anything else gives 1, and TORVEX_WMMA still
  // has the last word inside the macro.
  const int wmma = wmma_switch && *wmma_switch == "0" ? 0 : 1;
  int loadw = 0;
  if (auto s = run_switch("TORVEX_GEMV_LOADW"))
    if (auto n = parse_plus_decimal(*s); n && *n <= 1) loadw = static_cast<int>(*n);
  const int kc = static_cast<int>(k), vc = static_cast<int>(v);
  std::string out;
  out += fmt::format("#define LLAMA_Q8 {}\n", llama);
  out += fmt::format("#define KV_MODE {}\n", kc);
  out += fmt::format("#define K_MODE {}\n", kc);
  out += fmt::format("#define V_MODE {}\n", vc);
  out += fmt::format("#define TQ_KBITS {}\n", turbo_bits(k));
  out += fmt::format("#define TQ_VBITS {}\n", turbo_bits(v));
  out += "#define GEMM_TC 0\n";
  out += fmt::format("#define GEMM_WMMA (TORVEX_WMMA && {})\n", wmma);
  out += "#define GEMM_BM 128\n";
  out += "#define GEMM_BK 64\n";
  out += "#define GEMM_MIN_BLOCKS 1\n";
  out += fmt::format("#define GEMV_LOADW {}\n", loadw);
  out += "#define FA_BQ 64\n";
  out += "#define FA_BK 32\n";
  return out;
}

std::string hip_unit(KvMode k, KvMode v) {
  std::string out = hip_prelude();
  out += gpu_kernels::kernel_tables("ULL");
  out += hip_define_block(k, v);
  out += gpu_kernels::kernel_text();
  return out;
}

GpuKernelSwitches hip_kernel_flags() {
  GpuKernelSwitches f;
  const auto fast = unicode_switch("TORVEX_DS_FAST_KERNELS");
  if (!fast || *fast == "auto")
    f.fast_kernels = !run_switch("TORVEX_FIXED_EXPERTS");
  else
    f.fast_kernels = *fast != "0";
  const auto tile = unicode_switch("TORVEX_CTRL_TILE");
  // The default follows the fast kernels: with them on, only "0" turns tiling off; with them off,
  // it takes a value other than "0" to turn it on. Unset therefore copies fast_kernels.
  f.ctrl_tile = f.fast_kernels ? !(tile && *tile == "0") : (tile && *tile != "0");
  f.ds_attn_old = set_and_not_zero("TORVEX_DS_ATTN_OLD");
  f.ds_attn_kp4 = set_and_not_zero("TORVEX_DS_ATTN_KP4");
  return f;
}

}  // namespace torvex::hip
