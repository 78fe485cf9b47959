// Tables of the per-type IQ kernels: the sign rows and the biased IQ1_M grid.

#include <array>
#include <cstring>
#include <mutex>

#include "cpu_moe/iq_kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

// Evaluated at compile time, so the table is ready before any dynamic initialisation runs.
constexpr std::array<std::uint64_t, 128> make_sign_rows() {
  std::array<std::uint64_t, 128> rows{};
  for (unsigned k = 0; k < 128; ++k) {
    unsigned ones = 0;
    for (unsigned j = 0; j < 7; ++j) ones += (k >> j) & 1;
    std::uint64_t r = 0;
    for (unsigned j = 0; j < 8; ++j) {
      const bool neg = j < 7 ? ((k >> j) & 1) != 0 : (ones & 1) != 0;
      // A negative position is 0xFF, -1 as a signed byte. For k = 1 positions 0 and 7 are
      // negative, giving 0xFF010101010101FF.
      r |= static_cast<std::uint64_t>(neg ? 0xFFu : 0x01u) << (8 * j);
    }
    rows[k] = r;
  }
  return rows;
}

constexpr std::array<std::uint64_t, 128> kSignRows = make_sign_rows();

}  // namespace

alignas(64) const std::uint64_t SIGN_ROWS[128] = {
#define R(i) kSignRows[i], kSignRows[i + 1], kSignRows[i + 2], kSignRows[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
#undef R16
#undef R
};

const std::uint64_t* build_iq1m_biased_grid() {
  auto* t = new std::uint64_t[4096];
  for (unsigned e = 0; e < 4096; ++e) {
    const std::uint64_t g = iq1s_grid[e % 2048];
    // The upper 2048 entries stand for the negative delta, so a full 4-bit field times 256 plus
    // the index byte selects both grid entry and delta sign. A grid value of -1 becomes 2 in the
    // lower half and 0 in the upper, still a valid unsigned byte.
    const int bias = e < 2048 ? 10 : 8;
    std::uint64_t v = 0;
    for (unsigned j = 0; j < 8; ++j) {
      const int x = static_cast<std::int8_t>(static_cast<std::uint8_t>(g >> (8 * j)));
      v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(8 * x + bias)) << (8 * j);
    }
    t[e] = v;
  }
  return t;
}

const std::uint64_t* iq1m_biased_grid() {
  static const std::uint64_t* const table = build_iq1m_biased_grid();  // once, thread-safe
  return table;
}

}  // namespace torvex
