// The HIP define block and kernel switches from the environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hip/hip.hpp"
#include "hip/unit.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::hip {
namespace {

using fixture::ScopedEnv;

// Returns the text between the name and the end of its line. The blank at the end of head keeps a
// name from matching a longer one that begins the same way. For "#define K_MODE 1" the result is
// "1"; a name that is absent gives "<missing>", which no test expects.
std::string define_value(const std::string& block, const std::string& name) {
  const std::string head = "#define " + name + " ";
  const auto at = block.find(head);
  if (at == std::string::npos) return "<missing>";
  const auto end = block.find('\n', at);
  return block.substr(at + head.size(), end - at - head.size());
}

TEST(HipDefines, BlockInOrder) {
  // All three switches are cleared, so the block below shows the defaults whatever the caller's
  // environment holds.
  ScopedEnv l("TORVEX_LLAMA_NUMERICS", nullptr), w("TORVEX_HIP_WMMA", nullptr), g("TORVEX_GEMV_LOADW", nullptr);
  // Keys and values have separate modes: Q8 keys give K_MODE 1 and Q4 values V_MODE 2, with
  // KV_MODE equal to the key side here. The text is compared whole, so a new, moved or reformatted
  // define has to be changed here too.
  EXPECT_EQ(hip_define_block(KvMode::Q8, KvMode::Q4),
            "#define LLAMA_Q8 0\n#define KV_MODE 1\n#define K_MODE 1\n#define V_MODE 2\n#define TQ_KBITS 4\n"
            "#define TQ_VBITS 4\n#define GEMM_TC 0\n#define GEMM_WMMA (TORVEX_WMMA && 1)\n#define GEMM_BM 128\n"
            "#define GEMM_BK 64\n#define GEMM_MIN_BLOCKS 1\n#define GEMV_LOADW 0\n#define FA_BQ 64\n"
            "#define FA_BK 32\n");
}

// Each row sets one variable and reads one define. The matrix-core switch goes off for "0" but
// stays on for "false". GEMV_LOADW is read as a number that must be exactly 1: "+1" counts, while
// "2", "-1" and the trailing letter in "01x" leave it at 0.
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
  // The bit counts follow the key and value modes separately: Turbo3 keys give 3 and Turbo2 values
  // give 2.
  const std::string turbo = hip_define_block(KvMode::Turbo3, KvMode::Turbo2);
  EXPECT_EQ(define_value(turbo, "TQ_KBITS"), "3");
  EXPECT_EQ(define_value(turbo, "TQ_VBITS"), "2");
  EXPECT_EQ(define_value(turbo, "KV_MODE"), "5");
  // Q8 keys have no turbo width of their own, so TQ_KBITS keeps its default of 4.
  EXPECT_EQ(define_value(hip_define_block(KvMode::Q8, KvMode::Turbo4), "TQ_KBITS"), "4");
}

// Fast kernels are on by default and go off when experts are fixed. TORVEX_DS_FAST_KERNELS
// overrides that either way, except for "auto", which leaves the decision to the fixed setting.
// The tile switch follows the fast one unless it has its own value, so "0" for fast with "1" for
// tile gives false and true. In the last row "0" leaves the old attention off, while "x" turns kp4
// on.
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
    // A null entry stands for a variable that is not set. All five are given in each row, so
    // nothing from the caller's environment reaches the result.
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

namespace torvex::hip {
namespace {

// A DRM folder of cards: name, the PCI folder its "device" link resolves
// to, total and used texts (nullptr: no file).
void add_card(const fixture::TempDir& dir, const char* card, const char* pci, const char* total, const char* used) {
  namespace fs = std::filesystem;
  // The bus id exists only as the name of this target folder; the scan has to follow the card's
  // "device" link to learn it.
  const fs::path dev = fs::path(dir.path()) / "devices" / pci;
  fs::create_directories(dev);
  if (total) std::ofstream(dev / "mem_info_vram_total") << total;
  if (used) std::ofstream(dev / "mem_info_vram_used") << used;
  fs::create_directories(fs::path(dir.path()) / "drm" / card);
  fs::create_directory_symlink(dev, fs::path(dir.path()) / "drm" / card / "device");
}

TEST(HipDrmScan, InjectedSysfsRoot) {
  fixture::TempDir dir;
  const std::string root = dir.file("drm");
  constexpr std::uint64_t GiB = 1ull << 30;
  // Nothing there yet, and no folder at all.
  EXPECT_EQ(drm_card_free(dir.file("none"), std::nullopt, 8 * GiB), std::nullopt);
  // 16 GiB in total with 1 GiB used, hence the 15 GiB expected below. The leading blank and the
  // line breaks must not stop the numbers from being read.
  add_card(dir, "card0", "0000:03:00.0", " 17179869184\n", "1073741824\n");
  // More used than the 8 GiB total, so a plain unsigned subtraction would wrap to a huge value.
  // The upper-case "0A" is there for the lower-cased match, and the plus sign must be accepted.
  add_card(dir, "card1", "0000:0A:00.0", "+8589934592", "9000000000");
  // A total that is not a number makes this card unusable even when its bus id matches.
  add_card(dir, "card2", "0000:0b:00.0", "lots", "0");
  // By bus id (the resolved folder's name, lower-cased): used above total gives 0.
  EXPECT_EQ(drm_card_free(root, std::string("0000:0a:00.0"), 16 * GiB), 0u);
  // A bus id match decides alone: the runtime's total of 1 GiB is far from the card's 16 GiB and
  // is not consulted.
  EXPECT_EQ(drm_card_free(root, std::string("0000:03:00.0"), 1 * GiB), 15 * GiB);
  // No bus match or no bus id: the total within 256 MiB of the runtime's.
  EXPECT_EQ(drm_card_free(root, std::string("0000:0b:00.0"), 16 * GiB + 256 * (1ull << 20)), 15 * GiB);
  EXPECT_EQ(drm_card_free(root, std::nullopt, 16 * GiB - 200 * (1ull << 20)), 15 * GiB);
  // 12 GiB lies 4 GiB away from both readable cards, so there is no answer rather than the nearest
  // card.
  EXPECT_EQ(drm_card_free(root, std::nullopt, 12 * GiB), std::nullopt);
}

}  // namespace
}  // namespace torvex::hip
