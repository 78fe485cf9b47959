// The whole HIP compilation unit (prelude, tables, defines, kernel text)
// compiled by the real hipRTC for gfx1030, where one is installed: every
// kernel the back end fetches must be in the code object. The compile runs in
// a child process (hipRTC of some versions crashes on other targets), into
// the compile cache that TORVEX_TEST_HIPRTC_CACHE names (shared by the
// clones, so a second run of the same unit with the same hipRTC reads the
// code object that compile made), else a fresh folder. Skipped where no
// hipRTC loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "hip/hip.hpp"
#include "hip/unit.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::hip {
namespace {

// The symbol names of a 64-bit little-endian ELF image (every symbol table);
// empty for anything else.
std::set<std::string> elf_symbols(const std::vector<std::uint8_t>& img) {
  std::set<std::string> out;
  auto rd = [&](std::size_t at, std::size_t n) -> std::uint64_t {
    if (at + n > img.size()) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(img[at + i]) << (8 * i);
    return v;
  };
  if (img.size() < 64 || std::memcmp(img.data(), "\x7f" "ELF", 4) != 0 || img[4] != 2 || img[5] != 1) return out;
  const std::uint64_t shoff = rd(0x28, 8), shentsize = rd(0x3a, 2), shnum = rd(0x3c, 2);
  auto section = [&](std::uint64_t i, std::uint64_t field, std::size_t n) {
    return rd(static_cast<std::size_t>(shoff + i * shentsize + field), n);
  };
  for (std::uint64_t s = 0; s < shnum; ++s) {
    const std::uint64_t type = section(s, 4, 4);
    if (type != 2 && type != 11) continue;  // SHT_SYMTAB, SHT_DYNSYM
    const std::uint64_t off = section(s, 0x18, 8), size = section(s, 0x20, 8), link = section(s, 0x28, 4);
    const std::uint64_t stroff = section(link, 0x18, 8), strsize = section(link, 0x20, 8);
    for (std::uint64_t e = 0; e + 24 <= size; e += 24) {
      const std::uint64_t name = rd(static_cast<std::size_t>(off + e), 4);
      if (name == 0 || name >= strsize || stroff + name >= img.size()) continue;
      const char* p = reinterpret_cast<const char*>(img.data() + stroff + name);
      out.insert(std::string(p, strnlen(p, static_cast<std::size_t>(img.size() - stroff - name))));
    }
  }
  return out;
}

TEST(HipRealHiprtc, WholeUnitCompilesForGfx1030WithEveryKernel) {
  std::string failure;
  const HiprtcApi* rtc = hiprtc(&failure);
  if (!rtc) GTEST_SKIP() << "no hipRTC here (" << failure << "); the HIP unit is not compiled";
  int major = 0, minor = 0;
  (void)rtc->hiprtcVersion(&major, &minor);
  const std::string version = fmt::format("{}.{}", major, minor);
  fixture::ScopedEnv llama("TORVEX_LLAMA_NUMERICS", nullptr), wmma("TORVEX_HIP_WMMA", nullptr),
      loadw("TORVEX_GEMV_LOADW", nullptr);
  const std::string unit = hip_unit(KvMode::F16, KvMode::F16);
  const std::string arch = "gfx1030";
  fixture::TempDir fresh;
  const char* shared = std::getenv("TORVEX_TEST_HIPRTC_CACHE");
  const std::string folder = shared && *shared ? std::string(shared) : fresh.path();
  std::cout << fmt::format("compiling the HIP unit ({} bytes) with {} (hiprtc {}) for {}\n", unit.size(), rtc->path,
                           version, arch);
  // The child compiles into the cache folder and exits 0; a failure prints
  // the compiler's log on its way out.
  EXPECT_EXIT(
      {
        auto code = hip_compile(*rtc, unit, arch, version, folder);
        if (!code) {
          std::cerr << fmt::format("{:#}", code.error()) << std::endl;
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the HIP compilation unit does not compile for " << arch;
  const auto stored = read_kernel_cache_entry(hip_cache_path(folder, unit, arch, version).string(),
                                              hip_cache_tag(arch, version));
  ASSERT_TRUE(stored) << "no code object was written";
  const std::vector<std::uint8_t>& code = *stored;
  const std::set<std::string> symbols = elf_symbols(code);
  ASSERT_FALSE(symbols.empty()) << "the code object is not an ELF image with symbols";
  std::size_t missing = 0;
  for (const std::string& name : kernel_name_list(false, false)) {
    EXPECT_TRUE(symbols.count(name)) << name << " is not in the code object";
    missing += symbols.count(name) == 0;
  }
  std::cout << fmt::format("{} bytes of code object, {} listed kernels missing\n", code.size(), missing);
}

}  // namespace
}  // namespace torvex::hip
