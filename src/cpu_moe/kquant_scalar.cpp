// Per-type one-row kernels of the K-quants, scalar form. Each super-block is
// unpacked into 256 bytes, every 16-value run is dotted with the activation
// bytes in 32-bit integers and scaled by its sub-block scale; the minimums
// meet the activation sums. The float update per super-block is the one the
// AVX2 forms use, so Q2_K, Q3_K, Q4_K and Q6_K agree with them bit for bit.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "cpu_moe/type_kernels.hpp"

namespace torvex {

namespace {

// The two bytes are copied out first, so p needs no alignment; widening a half to f32 is exact.
float half(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// One super-block's exact sums: isum = sum of s_k * (q . a) over sub-blocks,
// msum = sum of m_k * (activation sum of sub-block k).
struct Sums {
  // 32 bits hold the worst case: a Q6_K sub-block reaches 16 * 32 * 128 = 65536, times a scale of
  // 128, times 16 sub-blocks = 134217728.
  std::int32_t isum = 0, msum = 0;
};

// A product of two signed bytes is at most 16384 in magnitude, so the 16-bit cast loses nothing.
std::int32_t dot16(const std::int8_t* q, const std::int8_t* a) {
  std::int32_t s = 0;
  for (int e = 0; e < 16; ++e) s += static_cast<std::int16_t>(q[e] * a[e]);
  return s;
}

// Scales and minimums of Q4_K and Q5_K (6 bits each).
void scale_min_k4(const std::uint8_t* b, int j, int& s, int& m) {
  if (j < 4) {
    s = b[j] & 63;
    m = b[j + 4] & 63;
  } else {
    // Sub-blocks 4 to 7 keep their low four bits in bytes 8 to 11 and their top two bits above the
    // 6-bit fields of bytes 0 to 7. With j = 5, b[9] = 0xA7, b[1] = 0xC3 and b[5] = 0x40, s = 7 +
    // 48 = 55 and m = 10 + 16 = 26.
    s = (b[j + 4] & 15) | ((b[j - 4] >> 6) << 4);
    m = (b[j + 4] >> 4) | ((b[j] >> 6) << 4);
  }
}

Sums sums_16(const std::int8_t* q, const int* s, const int* m, const BlockQ8K& a) {
  Sums r;
  for (int k = 0; k < 16; ++k) {
    r.isum += s[k] * dot16(q + 16 * k, a.qs + 16 * k);
    // A null m marks a type without minimums: msum stays zero and the activation sums are not
    // read.
    if (m) r.msum += m[k] * a.bsums[k];
  }
  return r;
}

Sums sums_32(const std::int8_t* q, const int* s, const int* m, const BlockQ8K& a) {
  Sums r;
  for (int j = 0; j < 8; ++j) {
    r.isum += s[j] * (dot16(q + 32 * j, a.qs + 32 * j) + dot16(q + 32 * j + 16, a.qs + 32 * j + 16));
    // Each activation sum covers 16 values, so a 32-value sub-block joins two; the pair is at most
    // 32 * 128 = 4096 in magnitude and fits 16 bits.
    r.msum += m[j] * static_cast<std::int16_t>(a.bsums[2 * j] + a.bsums[2 * j + 1]);
  }
  return r;
}

struct Q2K {
  static constexpr std::size_t kBytes = 84;
  static constexpr bool kMin = true;
  static Sums sums(const std::uint8_t* b, const BlockQ8K& a) {
    std::int8_t q[256];
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, g = l / 32, h = l / 128;
      // Four runs of 32 values share the same 32 bytes, two bits each. Value 200 has p = 8, g = 6,
      // h = 1, so it sits in bits 4 and 5 of byte 56.
      q[l] = static_cast<std::int8_t>((b[16 + 32 * h + p] >> (2 * (g % 4))) & 3);
    }
    int s[16], m[16];
    for (int k = 0; k < 16; ++k) {
      s[k] = b[k] & 15;
      m[k] = b[k] >> 4;
    }
    return sums_16(q, s, m, a);
  }
  static float d(const std::uint8_t* b) { return half(b + 80); }
  static float dmin(const std::uint8_t* b) { return half(b + 82); }
};

struct Q3K {
  static constexpr std::size_t kBytes = 110;
  static constexpr bool kMin = false;
  static Sums sums(const std::uint8_t* b, const BlockQ8K& a) {
    std::int8_t q[256];
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, g = l / 32, h = l / 128;
      const int low = (b[32 + 32 * h + p] >> (2 * (g % 4))) & 3;
      // The third bit comes from the 32-byte plane at the block's start, bit g of byte p. Taking
      // off 4 gives -4 to 3, so no minimum is needed.
      q[l] = static_cast<std::int8_t>(low + 4 * ((b[p] >> g) & 1) - 4);
    }
    const std::uint8_t* sc = b + 96;
    int s[16];
    for (int k = 0; k < 16; ++k) {
      const int low = k < 8 ? (sc[k] & 15) : (sc[k - 8] >> 4);
      const int high = (sc[8 + (k % 4)] >> (2 * (k / 4))) & 3;
      // Scales are signed here, -32 to 31. Sub-block 9 takes its low bits from the high nibble of
      // sc[1] and its high bits from bits 4 and 5 of sc[9].
      s[k] = (low | (high << 4)) - 32;
    }
    return sums_16(q, s, nullptr, a);
  }
  static float d(const std::uint8_t* b) { return half(b + 108); }
  static float dmin(const std::uint8_t*) { return 0.0f; }
};

template <bool Five>
struct QK45 {
  static constexpr std::size_t kBytes = Five ? 176 : 144;
  static constexpr bool kMin = true;
  static Sums sums(const std::uint8_t* b, const BlockQ8K& a) {
    const std::uint8_t* qs = b + (Five ? 48 : 16);
    std::int8_t q[256];
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, g = l / 32;
      const std::uint8_t byte = qs[32 * (g / 2) + p];
      int v = g % 2 == 0 ? (byte & 15) : (byte >> 4);
      // Q5_K adds its fifth bit from a plane at byte 16, which moves the nibbles to byte 48.
      // Values stay unsigned, 0 to 31; the minimum supplies the offset.
      if constexpr (Five) v += 16 * ((b[16 + p] >> g) & 1);
      q[l] = static_cast<std::int8_t>(v);
    }
    int s[8], m[8];
    for (int j = 0; j < 8; ++j) scale_min_k4(b + 4, j, s[j], m[j]);
    return sums_32(q, s, m, a);
  }
  static float d(const std::uint8_t* b) { return half(b); }
  static float dmin(const std::uint8_t* b) { return half(b + 2); }
};

struct Q6K {
  static constexpr std::size_t kBytes = 210;
  static constexpr bool kMin = false;
  static Sums sums(const std::uint8_t* b, const BlockQ8K& a) {
    std::int8_t q[256];
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, h = l / 128, t = (l % 128) / 32;
      const int low = (b[64 * h + 32 * (t % 2) + p] >> (4 * (t / 2))) & 15;
      const int high = (b[128 + 32 * h + p] >> (2 * t)) & 3;
      // Value 100 has p = 4, h = 0, t = 3: its low bits are the high nibble of byte 36, its high
      // bits are bits 6 and 7 of byte 132.
      q[l] = static_cast<std::int8_t>((low | (high << 4)) - 32);
    }
    int s[16];
    for (int k = 0; k < 16; ++k) s[k] = static_cast<std::int8_t>(b[192 + k]);
    return sums_16(q, s, nullptr, a);
  }
  static float d(const std::uint8_t* b) { return half(b + 208); }
  static float dmin(const std::uint8_t*) { return 0.0f; }
};

template <class T>
float dot_k_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  // The shorter side sets the count, and bytes after the last whole block are ignored; with no
  // blocks the result is 0.
  const std::size_t blocks = std::min(row_len / T::kBytes, n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* b = row + i * T::kBytes;
    const BlockQ8K& a = act[i];
    const Sums s = T::sums(b, a);
    if constexpr (T::kMin) {
      // The two scales are multiplied before the integer sum, and both products are joined before
      // they reach the running sum. Regrouping would change the rounding and break the bit-for-bit
      // match with the AVX2 forms.
      sum = sum + ((a.d * T::d(b)) * static_cast<float>(s.isum) - (a.d * T::dmin(b)) * static_cast<float>(s.msum));
    } else {
      sum = sum + (a.d * T::d(b)) * static_cast<float>(s.isum);
    }
  }
  return sum;
}

}  // namespace

float dot_q2_k_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_k_scalar<Q2K>(row, row_len, act, n);
}
float dot_q3_k_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_k_scalar<Q3K>(row, row_len, act, n);
}
float dot_q4_k_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_k_scalar<QK45<false>>(row, row_len, act, n);
}
float dot_q5_k_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_k_scalar<QK45<true>>(row, row_len, act, n);
}
float dot_q6_k_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_k_scalar<Q6K>(row, row_len, act, n);
}

}  // namespace torvex
