// The machine's int8 multiply-add peak: every thread runs the best byte
// multiply-add sequence the processor has, on register- and L1-resident data,
// with enough independent accumulators to keep the multiply units busy. The
// figure prefill products are measured against (a product can at best reach
// it; the weights' decoding and the activations' scales cost on top).
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvex::bench {

// One run of a sequence: the sum of every accumulator lane at the end (each
// multiply-add adds 1, so it equals the multiply-adds done) and the
// multiply-adds one round counts.
struct Int8Run {
  std::int64_t sum = 0;
  std::int64_t per_round = 0;
};

// The sequences, one translation unit each (the wider ones built with their
// own instruction flags and called only where the processor has them):
// AVX2 vpmaddubsw + vpmaddwd + vpaddd, AVX-VNNI vpdpbusd on 256 bits,
// AVX-512 VNNI vpdpbusd on 512 bits.
Int8Run int8_rounds_avx2(std::uint64_t rounds);
Int8Run int8_rounds_avx_vnni(std::uint64_t rounds);
Int8Run int8_rounds_avx512_vnni(std::uint64_t rounds);

struct Int8Sequence {
  const char* name = "";
  Int8Run (*rounds)(std::uint64_t) = nullptr;
};
// The best sequence this processor runs (AVX-512 VNNI, else AVX-VNNI, else AVX2).
Int8Sequence best_int8_sequence();

// Multiply-adds per second of `sequence` on `threads` pool threads (one
// sequence per thread, all started together), the best of `trials`. Stops
// the process with a message if a run's sum is not the multiply-adds counted.
double int8_peak(const Int8Sequence& sequence, std::size_t threads, int trials = 5);

}  // namespace torvex::bench
