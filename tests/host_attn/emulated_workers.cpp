/*
 * Runs the q4 chunk workers on plain arrays in place of vector registers. Ops supplies the lane
 * operations, and the worker text is included after it so that run_worker and wide_scores compile
 * against those operations. attend_chunk_emulated hands emulated_call to run_worker_call, which
 * leaves the set-up of a call to the shared code. wide_scores_emulated builds the WorkerCall
 * itself and picks a kernel by group size and then by row count.
 */
#include "emulated_workers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/half.hpp"
#include "host_attn/workers.hpp"

namespace torvex::ha_test {

namespace {

// 16 lanes in plain arrays; every operation rounds as the vector
// instruction it stands for (std::fma for the fused forms).
struct Ops {
  struct F {
    float v[16];
  };
  // Untyped bytes: unpack_codes fills them as unsigned, load_i8 as signed, and dpbusd leaves int32
  // lanes that cvt reads back through memcpy.
  struct I {
    std::uint8_t b[64];
  };
  static F zero() { return set1(0.0f); }
  static F set1(float x) {
    F r;
    std::fill(r.v, r.v + 16, x);
    return r;
  }
  static F load(const float* p) {
    F r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static void store(float* p, F v) { std::memcpy(p, v.v, sizeof v.v); }
  static F mul(F a, F b) {
    for (int i = 0; i < 16; ++i) a.v[i] *= b.v[i];
    return a;
  }
  static F fmadd(F a, F b, F c) {
    for (int i = 0; i < 16; ++i) a.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return a;
  }
  static F fmsub(F a, F b, F c) {
    for (int i = 0; i < 16; ++i) a.v[i] = std::fma(a.v[i], b.v[i], -c.v[i]);
    return a;
  }
  // Codes are stored with an offset of 8, so a nibble covers -8 to 7. Byte 0xF0 gives -8 here and
  // 7 in codes_hi.
  static F codes_lo(const std::uint8_t* p) {
    F r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<float>((p[i] & 15) - 8);
    return r;
  }
  static F codes_hi(const std::uint8_t* p) {
    F r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<float>((p[i] >> 4) - 8);
    return r;
  }
  // The offset of 8 stays in, because dpbusd needs its first operand unsigned. Each 16-byte block
  // becomes 16 low nibbles and then 16 high ones: the low nibble of p[16] lands in b[32], its high
  // nibble in b[48].
  static I unpack_codes(const std::uint8_t* p) {
    I r;
    for (int blk = 0; blk < 2; ++blk)
      for (int i = 0; i < 16; ++i) {
        r.b[32 * blk + i] = p[16 * blk + i] & 15;
        r.b[32 * blk + 16 + i] = p[16 * blk + i] >> 4;
      }
    return r;
  }
  static I load_i8(const std::int8_t* p) {
    I r;
    std::memcpy(r.b, p, 64);
    return r;
  }
  // Lane l of the result, stored as an int32 in bytes 4l..4l+3.
  static I dpbusd(I u, I s) {
    I r;
    for (int l = 0; l < 16; ++l) {
      std::int32_t n = 0;
      // Four products reach at most 4 x 255 x 128 = 130560 in size, so the int32 sum cannot
      // overflow.
      for (int k = 0; k < 4; ++k) n += static_cast<std::int32_t>(u.b[4 * l + k]) * static_cast<std::int8_t>(s.b[4 * l + k]);
      std::memcpy(r.b + 4 * l, &n, 4);
    }
    return r;
  }
  static F cvt(I n) {
    F r;
    for (int l = 0; l < 16; ++l) {
      std::int32_t x;
      std::memcpy(&x, n.b + 4 * l, 4);
      r.v[l] = static_cast<float>(x);
    }
    return r;
  }
  static F halves(float a, float b) {
    F r;
    for (int i = 0; i < 16; ++i) r.v[i] = i < 8 ? a : b;
    return r;
  }
  static float f16(std::uint16_t h) { return f16_to_f32(h); }
  static float hsum(F v) {
    // Lanes 8 apart are added first, then 4, 2 and 1. Float addition is not associative, so
    // another order could change the last bits.
    for (int w = 8; w >= 1; w /= 2)
      for (int j = 0; j < w; ++j) v.v[j] = v.v[j] + v.v[j + w];
    return v.v[0];
  }
};

}  // namespace
}  // namespace torvex::ha_test

namespace torvex {
namespace {
using ha_test::Ops;
#include "host_attn/worker_body.inc"

void emulated_call(const WorkerCall& call) { run_worker(call); }

template <int G>
void wide_for_rows(const WorkerCall& c) {
  switch (c.task->rows) {
    case 1: return wide_scores<G, 1>(c);
    case 2: return wide_scores<G, 2>(c);
    case 3: return wide_scores<G, 3>(c);
    case 4: return wide_scores<G, 4>(c);
    default: invariant_broken("no wide kernel for this row count");
  }
}
}  // namespace

namespace ha_test {

ChunkPartial attend_chunk_emulated(const HostAttnTask& task, std::span<const float> query,
                                   std::span<const std::uint64_t> positions, std::size_t start, std::size_t end,
                                   bool wide) {
  return run_worker_call(task, query, positions, start, end, wide, &emulated_call);
}

void wide_scores_emulated(const HostAttnTask& task, std::span<const float> query,
                          std::span<const std::uint64_t> positions, std::size_t start, std::size_t end, float* scores) {
  const std::size_t vectors = task.rows * task.nh;
  // Each row and head pair gets 256 code bytes and 64 scales and corrections. The caller's scores
  // array is the result; the rest is scratch for this call.
  std::vector<std::int8_t> codes(vectors * 256);
  std::vector<float> scale(vectors * 64), correction(vectors * 64), unused(vectors);
  const WorkerCall c{&task,        query.data(),      query.size(),  positions.data(), positions.size(),
                     start,        end,               true,          scores,           codes.data(),
                     scale.data(), correction.data(), unused.data(), unused.data(),    nullptr};
  // The group size is a template argument, so the run-time quotient must be one of these: nh 12
  // over nkv 2 takes the kernel for 6, while a quotient of 3 ends in invariant_broken.
  switch (task.nh / task.nkv) {
    case 1: return wide_for_rows<1>(c);
    case 2: return wide_for_rows<2>(c);
    case 4: return wide_for_rows<4>(c);
    case 6: return wide_for_rows<6>(c);
    case 8: return wide_for_rows<8>(c);
    default: invariant_broken("no wide kernel for this group size");
  }
}

}  // namespace ha_test
}  // namespace torvex
