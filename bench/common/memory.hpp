// Shared by the benchmarks that measure against the machine's read bandwidth:
// a large buffer of random bytes and the loop that reads it.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace torvex::bench {

// Fills `words` 64-bit words with xorshift bytes, 4096 words a piece, the
// pieces spread by `parallel_for(count, grain, body)`. Bit 6 of every byte
// is clear, so no f16 or f32 value or scale read from the buffer is infinite
// or NaN (their exponents stay below the top).
template <class ParallelFor>
std::unique_ptr<std::uint64_t[]> random_words(std::size_t words, ParallelFor&& parallel_for) {
  std::unique_ptr<std::uint64_t[]> b(new std::uint64_t[words]);
  parallel_for(words / 4096, std::size_t{1}, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      std::uint64_t s = 0x9E3779B97F4A7C15ull * (c + 1);
      for (std::size_t i = 0; i < 4096; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        b[c * 4096 + i] = s & 0xBFBFBFBFBFBFBFBFull;
      }
    }
  });
  return b;
}

// Reads n bytes (a multiple of 128) and folds them into a word, so the
// compiler cannot drop the loads.
inline std::uint64_t read_range(const std::uint8_t* p, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  for (std::size_t i = 0; i < n; i += 128) {
    const auto* v = reinterpret_cast<const __m256i*>(p + i);
    acc = _mm256_xor_si256(acc, _mm256_add_epi64(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)));
    acc = _mm256_xor_si256(acc, _mm256_add_epi64(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
  }
  return static_cast<std::uint64_t>(_mm256_extract_epi64(acc, 0) ^ _mm256_extract_epi64(acc, 3));
}

// The body of a read-bandwidth benchmark: every iteration reads the first
// `bytes` of `buf` (whole 1 MiB pieces) spread by `parallel_for`, the
// figure every kernel's speed is compared with.
template <class ParallelFor>
void run_read_bandwidth(benchmark::State& state, const std::uint8_t* buf, std::size_t bytes,
                        ParallelFor&& parallel_for) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t pieces = bytes / kPiece;
  for (auto _ : state) {
    std::vector<std::uint64_t> sink(pieces);
    parallel_for(pieces, std::size_t{1}, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) sink[i] = read_range(buf + i * kPiece, kPiece);
    });
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * kPiece));
}

// n standard-normal floats from a fixed seed (activations of the products).
inline std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// The best of three reads of a 1 GiB random buffer (built once, whole 1 MiB
// pieces spread by `parallel_for`), in bytes a second: the bound a decode
// token's weight reads are compared with.
template <class ParallelFor>
double best_read_bandwidth(ParallelFor&& parallel_for) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBytes = std::size_t{1} << 30, kPiece = std::size_t{1} << 20;
  static auto words = random_words(kBytes / 8, parallel_for);
  const auto* buf = reinterpret_cast<const std::uint8_t*>(words.get());
  std::vector<std::uint64_t> sink(kBytes / kPiece);
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    parallel_for(sink.size(), std::size_t{1}, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) sink[i] = read_range(buf + i * kPiece, kPiece);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
    best = std::max(best, static_cast<double>(kBytes) / seconds);
  }
  return best;
}

}  // namespace torvex::bench
