#include "common/int8_peak.hpp"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/pool.hpp"
#include "cpu_moe/kernels.hpp"

namespace torvex::bench {

// Eight accumulators: the add chains are one cycle long and the eight
// products of a round are independent of each other, so the two multiply
// steps set the pace. The second operand is read from L1 as a product's
// weights would be. The round is written out in assembly so that the
// compiler can neither hoist nor merge the products, nor spill the
// accumulators.
#define TORVEX_INT8_STEP(k, t)                         \
  "vpmaddubsw " #k "*32(%[w]), %[a], %%ymm" #t "\n\t" \
  "vpmaddwd %[ones], %%ymm" #t ", %%ymm" #t "\n\t"     \
  "vpaddd %%ymm" #t ", %[c" #k "], %[c" #k "]\n\t"

Int8Run int8_rounds_avx2(std::uint64_t rounds) {
  alignas(32) std::int8_t w[8 * 32];
  std::fill(std::begin(w), std::end(w), std::int8_t{1});
  const __m256i a = _mm256_set1_epi8(1), ones = _mm256_set1_epi16(1);
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    asm volatile(TORVEX_INT8_STEP(0, 12) TORVEX_INT8_STEP(1, 13) TORVEX_INT8_STEP(2, 14) TORVEX_INT8_STEP(3, 15)
                 TORVEX_INT8_STEP(4, 12) TORVEX_INT8_STEP(5, 13) TORVEX_INT8_STEP(6, 14) TORVEX_INT8_STEP(7, 15)
                 : [c0] "+x"(c0), [c1] "+x"(c1), [c2] "+x"(c2), [c3] "+x"(c3), [c4] "+x"(c4), [c5] "+x"(c5),
                   [c6] "+x"(c6), [c7] "+x"(c7)
                 : [w] "r"(w), [a] "x"(a), [ones] "x"(ones)
                 : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
  }
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(c0, c1), _mm256_add_epi32(c2, c3)),
                                     _mm256_add_epi32(_mm256_add_epi32(c4, c5), _mm256_add_epi32(c6, c7)));
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  Int8Run run;
  for (std::int32_t v : lanes) run.sum += v;
  run.per_round = 8 * 32;
  return run;
}

#undef TORVEX_INT8_STEP

// The legacy types' lane step in the AVX2 form (see lane_rounds in the
// AVX-512 unit): vpmaddubsw, vpmaddwd by ones, the conversion and a fused
// multiply-add by 1/4 into one of eight float accumulators.
#define TORVEX_LANE_STEP(k, t)                                                            \
  "vpmaddubsw %[w], %[a], %%ymm" #t "\n\tvpmaddwd %[ones], %%ymm" #t ", %%ymm" #t "\n\t" \
  "vcvtdq2ps %%ymm" #t ", %%ymm" #t "\n\tvfmadd231ps %[s], %%ymm" #t ", %[c" #k "]\n\t"

Int8Run lane_rounds_avx2(std::uint64_t rounds) {
  const __m256i a = _mm256_set1_epi8(1), w = _mm256_set1_epi8(1), ones = _mm256_set1_epi16(1);
  const __m256 s = _mm256_set1_ps(0.25f);
  __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    asm volatile(TORVEX_LANE_STEP(0, 12) TORVEX_LANE_STEP(1, 13) TORVEX_LANE_STEP(2, 14) TORVEX_LANE_STEP(3, 15)
                 TORVEX_LANE_STEP(4, 12) TORVEX_LANE_STEP(5, 13) TORVEX_LANE_STEP(6, 14) TORVEX_LANE_STEP(7, 15)
                 : [c0] "+x"(c0), [c1] "+x"(c1), [c2] "+x"(c2), [c3] "+x"(c3), [c4] "+x"(c4), [c5] "+x"(c5),
                   [c6] "+x"(c6), [c7] "+x"(c7)
                 : [w] "x"(w), [a] "x"(a), [ones] "x"(ones), [s] "x"(s)
                 : "xmm12", "xmm13", "xmm14", "xmm15");
  }
  Int8Run run;
  for (const __m256& v : {c0, c1, c2, c3, c4, c5, c6, c7}) {
    alignas(32) float x[8];
    _mm256_store_ps(x, v);
    for (float lane : x) run.sum += 4 * static_cast<std::int64_t>(lane);
  }
  run.per_round = 8 * 4 * 8;
  return run;
}

#undef TORVEX_LANE_STEP

Int8Sequence best_int8_sequence() {
  if (cpu_has_avx512_vnni()) return {"AVX-512 VNNI (vpdpbusd, 512 bits)", int8_rounds_avx512_vnni};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avxvnni")) return {"AVX-VNNI (vpdpbusd, 256 bits)", int8_rounds_avx_vnni};
  return form_int8_sequence(0);
}

Int8Sequence form_lane_sequence(int form) {
  switch (form) {
    case 1: return {"AVX-512 VNNI lane step (vpdpbusd + vcvtdq2ps + vfmadd231ps, 256 bits)", lane_rounds_avx512_vnni256};
    case 2: return {"AVX-512BW lane step (vpmaddubsw + vpmaddwd + vcvtdq2ps + vfmadd231ps, 512 bits)",
                    lane_rounds_avx512bw};
    case 3: return {"AVX-512 VNNI lane step (vpdpbusd + vcvtdq2ps + vfmadd231ps, 512 bits)", lane_rounds_avx512_vnni};
    default: return {"AVX2 lane step (vpmaddubsw + vpmaddwd + vcvtdq2ps + vfmadd231ps)", lane_rounds_avx2};
  }
}

Int8Sequence form_int8_sequence(int form) {
  switch (form) {
    case 1: return {"AVX-512 VNNI (vpdpbusd, 256 bits)", int8_rounds_avx512_vnni256};
    case 2: return {"AVX-512BW (vpmaddubsw + vpmaddwd + vpaddd, 512 bits)", int8_rounds_avx512bw};
    case 3: return {"AVX-512 VNNI (vpdpbusd, 512 bits)", int8_rounds_avx512_vnni};
    default: return {"AVX2 (vpmaddubsw + vpmaddwd + vpaddd)", int8_rounds_avx2};
  }
}

double int8_peak(const Int8Sequence& sequence, std::size_t threads, int trials) {
  // About 2^23 rounds: tens of milliseconds per thread, so waking the pool's
  // threads does not count. A lane gains 4 per accumulator and round, and
  // the lanes are summed in 64 bits: no 32-bit lane overflows.
  constexpr std::uint64_t kRounds = std::uint64_t{1} << 23;
  set_pool_threads(threads);
  std::vector<Int8Run> runs(threads);
  double best = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const auto t = std::chrono::steady_clock::now();
    parallel_for(threads, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) runs[i] = sequence.rounds(kRounds);
    });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    double done = 0;
    for (const Int8Run& r : runs) {
      const std::int64_t counted = r.per_round * static_cast<std::int64_t>(kRounds);
      if (r.sum != counted) {
        std::fprintf(stderr, "int8 peak: the %s sequence did %lld multiply-adds where it counts %lld; fix its count\n",
                     sequence.name, static_cast<long long>(r.sum), static_cast<long long>(counted));
        std::exit(1);
      }
      done += static_cast<double>(counted);
    }
    best = std::max(best, done / s);
  }
  return best;
}

}  // namespace torvex::bench
