// The trellis state tables and the states of a block's stream.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu_moe/trellis_kernels.hpp"
#include "quant/trellis.hpp"

namespace torvex {

namespace {

// The codebook the tables are built from: none in this build (tests install one).
std::atomic<const float*> g_codebook{nullptr};

const float (*build_f32())[4] {
  const float* cb = g_codebook.load(std::memory_order_acquire);
  if (cb == nullptr) {
    std::fprintf(stderr,
                 "error: the trellis kernels need the trellis codebook (TQ2_T, TQK6, TQK7), which this build does "
                 "not carry\n");
    std::abort();
  }
  auto* t = new float[kTrellisStates][4];
  fill_trellis_table_f32(TrellisCodebook(cb, kTrellisCodebookSize), t);
  return t;
}

const std::int16_t (*build_i16())[4] {
  auto* t = new std::int16_t[kTrellisStates][4];
  fill_trellis_table_i16(trellis_table_f32(), t);
  return t;
}

}  // namespace

const float (*trellis_table_f32())[4] {
  static const float (*const table)[4] = build_f32();  // once, thread-safe
  return table;
}

const std::int16_t (*trellis_table_i16())[4] {
  static const std::int16_t (*const table)[4] = build_i16();
  return table;
}

void install_trellis_codebook_for_tests(TrellisCodebook codebook) {
  static std::array<float, kTrellisCodebookSize> copy;
  std::memcpy(copy.data(), codebook.data(), sizeof copy);
  g_codebook.store(copy.data(), std::memory_order_release);
}

void trellis_block_states(const std::uint8_t* s, std::size_t bytes, std::uint32_t* states) {
  if (bytes == 32) {
    for (unsigned k = 0; k < 32; ++k) states[k] = (static_cast<std::uint32_t>(s[(k + 31) % 32] & 0x7F) << 8) | s[k];
    return;
  }
  // b bits per group; the state of group k is the 15 bits from bit b(31 - k)
  // on, wrapping from the stream's end to its start.
  std::uint8_t wrapped[32 + 3];
  std::memcpy(wrapped, s, bytes);
  std::memcpy(wrapped + bytes, s, 3);
  const unsigned b = static_cast<unsigned>(bytes / 4);
  for (unsigned k = 0; k < 32; ++k) {
    const unsigned at = b * (31 - k);
    std::uint32_t w;
    std::memcpy(&w, wrapped + at / 8, 4);
    states[k] = (w >> (at % 8)) & 0x7FFF;
  }
}

}  // namespace torvex
