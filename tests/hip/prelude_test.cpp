// The HIP prelude's byte helpers compiled on the host (their portable forms)
// against a per-byte oracle, and the prelude text's frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "hip/prelude.hpp"
#include "hip/prelude_helpers.inc"

namespace torvex::hip {
namespace {

// Byte 0 is the least significant one; the narrowing cast drops whatever lies above the picked
// byte.
std::uint8_t byte_of(std::uint32_t w, int i) { return static_cast<std::uint8_t>(w >> (8 * i)); }

// Seven fixed edge patterns come first, then 2000 draws from a fixed seed, so each run sees the
// same 2007 words. The tests take neighbouring entries as operands, which is why their loops stop
// one or two entries short of the end.
std::vector<std::uint32_t> words() {
  std::vector<std::uint32_t> out = {0u, 1u, 0x7f7f7f7fu, 0x80808080u, 0xffffffffu, 0x01ff807fu, 0x7f80ff01u};
  std::mt19937 rng(51);
  for (int i = 0; i < 2000; ++i) out.push_back(static_cast<std::uint32_t>(rng()));
  return out;
}

TEST(HipPrelude, SwarAddAndSubtractPerByte) {
  const auto ws = words();
  for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
    const std::uint32_t a = ws[i], b = ws[i + 1];
    std::uint32_t add = 0, sub = 0;
    for (int k = 0; k < 4; ++k) {
      // The bytes are added as int, so the sum is cut to 8 bits before the shift; otherwise a
      // carry would leak into the next lane. 0xff + 0x01 gives 0x00 here, not 0x100.
      add |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(byte_of(a, k) + byte_of(b, k))) << (8 * k);
      // A borrow is dropped in the same way: 0x00 - 0x01 is -1 as int and becomes 0xff in its own
      // lane.
      sub |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(byte_of(a, k) - byte_of(b, k))) << (8 * k);
    }
    ASSERT_EQ(torvex_hip::vadd4(a, b), add) << std::hex << a << " " << b;
    ASSERT_EQ(torvex_hip::vsub4(a, b), sub) << std::hex << a << " " << b;
  }
}

TEST(HipPrelude, Dp4aIsTheSignedByteDotModulo32Bits) {
  const auto ws = words();
  for (std::size_t i = 0; i + 2 < ws.size(); ++i) {
    const std::uint32_t a = ws[i], b = ws[i + 1];
    const std::int32_t c = static_cast<std::int32_t>(ws[i + 2]);
    // The exact sum is kept in 64 bits, because four products on top of a large accumulator can
    // exceed 32 bits and signed overflow would be undefined.
    std::int64_t sum = c;
    for (int k = 0; k < 4; ++k)
      sum += static_cast<std::int8_t>(byte_of(a, k)) * static_cast<std::int8_t>(byte_of(b, k));
    // Going through unsigned types keeps the low 32 bits, which is the wrap the helper has to
    // reproduce.
    const auto want = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum)));
    ASSERT_EQ(torvex_hip::dp4a(static_cast<int>(a), static_cast<int>(b), c), want);
  }
  // -128 * -128 four times on top of the largest accumulator wraps.
  EXPECT_EQ(torvex_hip::dp4a(static_cast<int>(0x80808080u), static_cast<int>(0x80808080u), INT32_MAX),
            static_cast<std::int32_t>(0x7fffffffu + 65536u));
}

TEST(HipPrelude, BytePermuteTakesTheLowThreeSelectorBits) {
  const auto ws = words();
  for (std::size_t i = 0; i + 2 < ws.size(); ++i) {
    // Only four 4-bit selectors are used, one for each result byte, so the selector word is cut to
    // its low 16 bits.
    const std::uint32_t x = ws[i], y = ws[i + 1], s = ws[i + 2] & 0xffffu;
    std::uint32_t want = 0;
    for (int k = 0; k < 4; ++k) {
      // Bit 3 of each selector is ignored. Values 0 to 3 pick from x and 4 to 7 from y, so a
      // selector of 0xd acts as 5 and takes byte 1 of y.
      const int pick = static_cast<int>((s >> (4 * k)) & 7u);
      const std::uint8_t b = pick < 4 ? byte_of(x, pick) : byte_of(y, pick - 4);
      want |= static_cast<std::uint32_t>(b) << (8 * k);
    }
    ASSERT_EQ(torvex_hip::byte_perm(x, y, s), want) << std::hex << s;
  }
  EXPECT_EQ(torvex_hip::byte_perm(0x33221100u, 0x77665544u, 0x7654u), 0x77665544u);
  // 0xfedc differs from 0x7654 only in bit 3 of each selector, so it must also return y unchanged.
  EXPECT_EQ(torvex_hip::byte_perm(0x33221100u, 0x77665544u, 0xfedcu), 0x77665544u);
}

TEST(HipPrelude, TextFrame) {
  const std::string p = hip_prelude();
  EXPECT_TRUE(p.starts_with("#ifndef TORVEX_HIP_COMPAT_H\n#define TORVEX_HIP_COMPAT_H\n"));
  EXPECT_EQ(p.find("#pragma once"), std::string::npos);
  EXPECT_NE(p.find("\n#define MMA_FMA 1\n"), std::string::npos);  // the kernel text's FMA-tier products
  EXPECT_NE(p.find("#include <hip/hip_runtime.h>"), std::string::npos);
  EXPECT_NE(p.find("\"the HIP backend needs wave32 (RDNA); wave64 targets are not supported\""), std::string::npos);
  // The helpers tested above on the host have to be embedded word for word in the text that is
  // handed to the kernel compiler.
  EXPECT_NE(p.find(hip_prelude_helpers()), std::string::npos);
  EXPECT_NE(p.find("namespace torvex_hip"), std::string::npos);
  for (const char* m : {"__dp4a", "__byte_perm", "__vsub4", "__vadd4", "__shfl_xor_sync", "__shfl_down_sync",
                        "__shfl_up_sync", "__shfl_sync", "__ballot_sync", "__any_sync", "__ldcg", "__syncwarp", "__trap",
                        "__nanosleep"})
    EXPECT_NE(p.find(std::string("#define ") + m + "("), std::string::npos) << m;
  // The include guard has to be closed with an empty line after it, so that text appended to the
  // prelude starts on a fresh line outside the guard.
  EXPECT_TRUE(p.ends_with("#endif\n\n"));
}

}  // namespace
}  // namespace torvex::hip
