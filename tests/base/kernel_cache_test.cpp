// Compiled-kernel cache entries: an entry gives its code back only to the
// tag that made it, and any other bytes are a miss.
#include "base/kernel_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/platform.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// The tests below use this tag and code as the matching pair; changing any one of the three texts
// must turn an entry into a miss.
const KernelCacheTag kTag{"cubin", "NVRTC 12.4", "sm_86"};
const std::vector<std::uint8_t> kCode = {0x7f, 'E', 'L', 'F', 1, 2, 3};

TEST(KernelCacheEntry, GivesItsCodeOnlyToItsTag) {
  const std::vector<std::uint8_t> entry = kernel_cache_entry(kTag, kCode);
  EXPECT_EQ(kernel_cache_code(entry, kTag), kCode);
  for (const KernelCacheTag& other : {KernelCacheTag{"amdgcn", "NVRTC 12.4", "sm_86"},
                                      KernelCacheTag{"cubin", "NVRTC 12.5", "sm_86"},
                                      KernelCacheTag{"cubin", "NVRTC 12.4", "sm_89"},
                                      KernelCacheTag{"cubin", "NVRTC 12.4 ", "sm_86"}})
    EXPECT_FALSE(kernel_cache_code(entry, other)) << other.compiler << " " << other.target;
}

TEST(KernelCacheEntry, DamagedOrPlantedBytesAreAMiss) {
  const std::vector<std::uint8_t> good = kernel_cache_entry(kTag, kCode);
  // The code is the tail of the entry and the checksum ends right before it. So code_at + 2 is a
  // code byte and code_at - 1 a checksum byte. The fixed offsets in the edits below depend on the
  // header layout and must change with it.
  const std::size_t code_at = good.size() - kCode.size();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"the bare code", [](auto& b) { b = kCode; }},
      {"magic", [](auto& b) { b[0] = 'X'; }},
      {"version", [](auto& b) { b[8] = 2; }},
      {"a code byte", [&](auto& b) { b[code_at + 2] ^= 1; }},
      {"the checksum", [&](auto& b) { b[code_at - 1] ^= 1; }},
      {"cut", [](auto& b) { b.pop_back(); }},
      {"a byte past the code", [](auto& b) { b.push_back(0); }},
      {"cut in the header", [](auto& b) { b.resize(20); }},
      {"a text length past the end", [](auto& b) { b[12] = 0xff; }},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so one kind of damage is tested at a time.
    std::vector<std::uint8_t> b = good;
    c.edit(b);
    EXPECT_FALSE(kernel_cache_code(b, kTag)) << c.name;
  }
  // An entry without code is a miss even for its own tag, so a hit always brings code.
  EXPECT_FALSE(kernel_cache_code(kernel_cache_entry(kTag, {}), kTag)) << "no code";
}

TEST(KernelCacheEntry, StoredAndReadFromAFile) {
  std::string dir = (fs::temp_directory_path() / "torvex_kc_XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so `path` can be built only after this
  // call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/0123.cubin";
  EXPECT_FALSE(read_kernel_cache_entry(path, kTag)) << "missing";
  // The bare code is written without a header, and the file must not be accepted just because it
  // sits at the right path.
  ASSERT_TRUE(write_file_atomic(path, kCode));
  EXPECT_FALSE(read_kernel_cache_entry(path, kTag)) << "planted";
  // This replaces the rejected file at the same path, as happens when a miss leads to a new
  // compile.
  ASSERT_TRUE(write_kernel_cache_entry(path, kTag, kCode));
  EXPECT_EQ(read_kernel_cache_entry(path, kTag), kCode);
  // A path that cannot be read as a file counts as a miss too.
  EXPECT_FALSE(read_kernel_cache_entry(dir, kTag)) << "a folder";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvex
