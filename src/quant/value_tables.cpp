// The 8-bit float tables: F8_E4M3 element values and the NVFP4 block scales.

#include <array>
#include <bit>

#include "quant/blocks.hpp"

namespace torvex {

namespace {

// Magnitude of the E4M3 value of the low seven bits of b (1 sign, 4 exponent bits
// with bias 7, 3 mantissa bits; exponent 0 gives subnormals m/8 * 2^-6), times 2^-shift.
constexpr float e4m3_magnitude(unsigned b, unsigned shift) {
  const unsigned e = (b >> 3) & 15, m = b & 7;
  if (e == 0) return static_cast<float>(m) * std::bit_cast<float>((127u - 9u - shift) << 23);  // m * 2^(-9-shift)
  return std::bit_cast<float>(((e + 120u - shift) << 23) | (m << 20));
}

constexpr std::array<float, 256> make_e4m3() {
  std::array<float, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    if ((b & 0x7F) == 0x7F || b == 0x80) {
      t[b] = 0.0f;  // the NaN codes and negative zero read as +0
      continue;
    }
    const float v = e4m3_magnitude(b, 0);
    t[b] = (b & 0x80) ? -v : v;
  }
  return t;
}

constexpr std::array<float, 256> make_ue4m3() {
  std::array<float, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = b == 0x7F ? 0.0f : e4m3_magnitude(b, 1);  // 0xFF stays 240
  return t;
}

constexpr auto kE4M3 = make_e4m3();
constexpr auto kUE4M3 = make_ue4m3();

static_assert(kE4M3[0x7E] == 448.0f && kE4M3[0xFE] == -448.0f && kE4M3[0x01] == 1.0f / 512);
static_assert(kUE4M3[0x7E] == 224.0f && kUE4M3[0xFF] == 240.0f && kUE4M3[0x81] == 1.0f / 1024);

}  // namespace

alignas(64) const float e4m3_value_table[256] = {
#define X(i) kE4M3[i]
#define X8(i) X(i), X(i + 1), X(i + 2), X(i + 3), X(i + 4), X(i + 5), X(i + 6), X(i + 7)
#define X64(i) X8(i), X8(i + 8), X8(i + 16), X8(i + 24), X8(i + 32), X8(i + 40), X8(i + 48), X8(i + 56)
    X64(0), X64(64), X64(128), X64(192),
};

alignas(64) const float ue4m3_scale_table[256] = {
#undef X
#define X(i) kUE4M3[i]
    X64(0), X64(64), X64(128), X64(192),
#undef X
#undef X8
#undef X64
};

}  // namespace torvex
