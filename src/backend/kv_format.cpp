/*
 * Encodes cache rows in kv_store_row and decodes them in kv_load. Codes come first in a row and
 * the f16 scale fields after them, at offsets worked out from hd alone, so writer, reader and
 * kv_row_bytes must change together. The q8, q4 and q2 modes scale each block of 32 values by
 * itself, while the turbo modes rotate a whole group, then store a nibble per value and one scale
 * per group.
 */
#include "backend/kv_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/half.hpp"

namespace torvex {

namespace {

// Compared with values already divided by their group's norm. Each threshold is the midpoint of
// two neighbouring levels, e.g. (-0.241529 - 0.182877) / 2 = -0.212203, so levels and thresholds
// must change as a pair.
constexpr float kLevels4[16] = {-0.241529f, -0.182877f, -0.143016f, -0.111036f, -0.083292f, -0.058050f,
                                -0.034299f, -0.011349f, 0.011349f,  0.034299f,  0.058050f,  0.083292f,
                                0.111036f,  0.143016f,  0.182877f,  0.241529f};
constexpr float kThresh4[15] = {-0.212203f, -0.162947f, -0.127026f, -0.097164f, -0.070671f, -0.046174f, -0.022824f, 0.0f,
                                0.022824f,  0.046174f,  0.070671f,  0.097164f,  0.127026f,  0.162947f,  0.212203f};
constexpr float kLevels3[8] = {-0.190207f, -0.118786f, -0.066822f, -0.021663f, 0.021663f, 0.066822f, 0.118786f, 0.190207f};
constexpr float kThresh3[7] = {-0.154496f, -0.092804f, -0.044243f, 0.0f, 0.044243f, 0.092804f, 0.154496f};
constexpr float kLevels2[4] = {-0.133462f, -0.039994f, 0.039994f, 0.133462f};
constexpr float kThresh2[3] = {-0.086728f, 0.0f, 0.086728f};

float h2f(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return f16_to_f32(h);
}
void f2h(std::uint8_t* p, float v) {
  const std::uint16_t h = f32_to_f16(v);
  std::memcpy(p, &h, 2);
}
float round_f16(float v) { return f16_to_f32(f32_to_f16(v)); }

bool bit(const std::array<std::uint32_t, 4>& mask, std::size_t e) { return (mask[e / 32] >> (e % 32)) & 1u; }

}  // namespace

// For hd = 128: F16 256, Q8 128 + 8 = 136, Q2 32 + 8 + 8 = 48, the rest 64 + 8 = 72. Turbo rows
// get the q4 size at every code width but fill only 64 + 2 bytes of it.
std::uint64_t kv_row_bytes(KvMode mode, std::uint64_t hd) {
  switch (mode) {
    case KvMode::F16: return 2 * hd;
    case KvMode::Q8: return hd + hd / 16;
    case KvMode::Q2: return 3 * hd / 8;
    default: return hd / 2 + hd / 16;
  }
}

// Rests on the enumerator values: turbo modes must be numbered from 4 up, the others below.
bool kv_mode_is_turbo(KvMode mode) { return static_cast<int>(mode) >= 4; }

int kv_turbo_bits(KvMode mode) { return mode == KvMode::Turbo3 ? 3 : mode == KvMode::Turbo2 ? 2 : 4; }

const float* turbo_levels(int bits) { return bits == 3 ? kLevels3 : bits == 2 ? kLevels2 : kLevels4; }
const float* turbo_thresholds(int bits) { return bits == 3 ? kThresh3 : bits == 2 ? kThresh2 : kThresh4; }

// Flips signs, runs a Walsh-Hadamard transform scaled by 1/sqrt(n), then flips signs again. The
// scaled transform is its own inverse, so swapping the two masks undoes it. The scale fits only n
// = 64 and n = 128.
void turbo_rotate(float* x, std::size_t n, bool inverse) {
  const auto& first = inverse ? kTurboSigns2 : kTurboSigns1;
  const auto& second = inverse ? kTurboSigns1 : kTurboSigns2;
  for (std::size_t e = 0; e < n; ++e)
    if (bit(first, e)) x[e] = -x[e];
  for (std::size_t len = 1; len < n; len *= 2)
    for (std::size_t i = 0; i < n; ++i)
      if (!(i & len)) {
        const float a = x[i], b = x[i + len];
        x[i] = a + b;
        x[i + len] = a - b;
      }
  const float f = n == 64 ? 0.125f : 0.08838834764831845f;
  for (std::size_t e = 0; e < n; ++e) {
    x[e] *= f;
    if (bit(second, e)) x[e] = -x[e];
  }
}

void kv_store_f16(std::uint8_t* row, std::uint64_t d, float x) { f2h(row + 2 * d, x); }

void kv_store_row(KvMode mode, std::uint8_t* row, const float* x, std::uint64_t hd) {
  switch (mode) {
    case KvMode::F16:
      for (std::uint64_t d = 0; d < hd; ++d) f2h(row + 2 * d, x[d]);
      return;
    case KvMode::Q8:
      for (std::uint64_t j = 0; j < hd / 32; ++j) {
        float amax = 0;
        for (int l = 0; l < 32; ++l) amax = std::max(amax, std::fabs(x[32 * j + l]));
        // Maps the largest magnitude to 127: amax 2.54 gives a step of 0.02, and -1.0 is stored as
        // -50. An all-zero block has step 0 and must skip the division.
        const float dd = amax / 127.0f;
        for (int l = 0; l < 32; ++l)
          row[32 * j + l] = static_cast<std::uint8_t>(static_cast<std::int8_t>(dd == 0 ? 0 : std::round(x[32 * j + l] / dd)));
        f2h(row + hd + 2 * j, dd);
      }
      return;
    case KvMode::Q4:
      for (std::uint64_t j = 0; j < hd / 32; ++j) {
        float amax = 0;
        for (int l = 0; l < 32; ++l) amax = std::max(amax, std::fabs(x[32 * j + l]));
        const float dd = amax / 7.0f;
        for (int l = 0; l < 32; l += 2) {
          auto nib = [&](float v) {
            const float y = dd == 0 ? 0.0f : v / dd;
            // The offset makes the nibble unsigned, with 8 for zero: at amax 3.5 the step is 0.5,
            // and 1.2 becomes 2 + 8 = 10.
            return static_cast<std::uint8_t>(std::clamp(std::round(y), -7.0f, 7.0f) + 8.0f);
          };
          row[(32 * j + l) / 2] = static_cast<std::uint8_t>(nib(x[32 * j + l]) | (nib(x[32 * j + l + 1]) << 4));
        }
        f2h(row + hd / 2 + 2 * j, dd);
      }
      return;
    case KvMode::Q2:
      for (std::uint64_t j = 0; j < hd / 32; ++j) {
        float lo = x[32 * j], hi = x[32 * j];
        for (int l = 0; l < 32; ++l) {
          lo = std::min(lo, x[32 * j + l]);
          hi = std::max(hi, x[32 * j + l]);
        }
        // Rounded first, so that step and codes build on the minimum the reader gets back.
        // Rounding can lift mn above lo or even hi, hence the floor at 0 and the clamp below. With
        // lo -1 and hi 2 the step is 1, and 0.4 takes code 1, read back as 0.
        const float mn = round_f16(lo);
        const float dd = round_f16(std::max(0.0f, hi - mn) / 3.0f);
        for (int l = 0; l < 32; l += 4) {
          std::uint8_t byte = 0;
          for (int k = 0; k < 4; ++k) {
            const float y = dd == 0 ? 0.0f : (x[32 * j + l + k] - mn) / dd;
            byte |= static_cast<std::uint8_t>(static_cast<int>(std::clamp(std::round(y), 0.0f, 3.0f)) << (2 * k));
          }
          row[(32 * j + l) / 4] = byte;
        }
        f2h(row + hd / 4 + 2 * j, dd);
        f2h(row + hd / 4 + hd / 16 + 2 * j, mn);
      }
      return;
    default: {
      const int bits = kv_turbo_bits(mode);
      const float* levels = turbo_levels(bits);
      const float* thresholds = turbo_thresholds(bits);
      const int top = (1 << bits) - 1;
      const std::uint64_t group = hd == 64 ? 64 : 128;
      std::vector<float> g(group);
      for (std::uint64_t g0 = 0; g0 < hd; g0 += group) {
        double ss = 0;
        for (std::uint64_t i = 0; i < group; ++i) ss += static_cast<double>(x[g0 + i]) * x[g0 + i];
        // Taken before the rotation, which keeps a group's length, so it also normalises the
        // rotated values.
        const float norm = static_cast<float>(std::sqrt(ss));
        std::copy(x + g0, x + g0 + group, g.begin());
        turbo_rotate(g.data(), group, false);
        double recon = 0;
        for (std::uint64_t i = 0; i < group; i += 2) {
          std::uint8_t byte = 0;
          for (int k = 0; k < 2; ++k) {
            const float u = g[i + k] / norm;
            // The code counts the thresholds at or below u: at 3 bits, u = 0.1 passes 0.092804 but
            // not 0.154496 and gets 6. In an all-zero group u is NaN and the code stays at top,
            // but the stored scale is 0, so zeros come back.
            int q = top;
            for (int t = 0; t < top; ++t)
              if (u < thresholds[t]) {
                q = t;
                break;
              }
            recon += static_cast<double>(levels[q]) * levels[q];
            byte |= static_cast<std::uint8_t>(q << (4 * k));
          }
          row[(g0 + i) / 2] = byte;
        }
        // Dividing by the length of the chosen levels gives the decoded group the input's length,
        // up to rounding.
        f2h(row + hd / 2 + 2 * (g0 / 128), norm / std::max(static_cast<float>(std::sqrt(recon)), 1e-6f));
      }
      return;
    }
  }
}

float kv_load(KvMode mode, const std::uint8_t* row, std::uint64_t hd, std::uint64_t d) {
  const std::uint64_t j = d / 32;
  switch (mode) {
    case KvMode::F16: return h2f(row + 2 * d);
    case KvMode::Q8: return round_f16(static_cast<float>(static_cast<std::int8_t>(row[d])) * h2f(row + hd + 2 * j));
    case KvMode::Q4: {
      const int nib = (d & 1) ? row[d / 2] >> 4 : row[d / 2] & 15;
      return round_f16(static_cast<float>(nib - 8) * h2f(row + hd / 2 + 2 * j));
    }
    case KvMode::Q2: {
      const int q = (row[d / 4] >> (2 * (d % 4))) & 3;
      // One rounding for product and sum; a separate multiply and add could change the last bit.
      return round_f16(std::fmaf(static_cast<float>(q), h2f(row + hd / 4 + 2 * j), h2f(row + hd / 4 + hd / 16 + 2 * j)));
    }
    default: {
      const int q = (d & 1) ? row[d / 2] >> 4 : row[d / 2] & 15;
      return round_f16(turbo_levels(kv_turbo_bits(mode))[q] * h2f(row + hd / 2 + 2 * (d / 128)));
    }
  }
}

void kv_load_row(KvMode mode, const std::uint8_t* row, std::uint64_t hd, float* out, bool unrotate) {
  for (std::uint64_t d = 0; d < hd; ++d) out[d] = kv_load(mode, row, hd, d);
  // The inverse mixes a whole group, so it runs after all values are decoded.
  if (unrotate && kv_mode_is_turbo(mode)) {
    const std::uint64_t group = hd == 64 ? 64 : 128;
    for (std::uint64_t g0 = 0; g0 < hd; g0 += group) turbo_rotate(out + g0, group, true);
  }
}

}  // namespace torvex
