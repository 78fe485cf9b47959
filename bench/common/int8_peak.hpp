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
// AVX-512 VNNI vpdpbusd on 512 bits; and, for the instruction forms of the
// batched product, the AVX2 sequence on 512 bits (AVX-512BW) and vpdpbusd
// on 256 bits in its AVX-512 (EVEX) form.
Int8Run int8_rounds_avx2(std::uint64_t rounds);
Int8Run int8_rounds_avx_vnni(std::uint64_t rounds);
Int8Run int8_rounds_avx512_vnni(std::uint64_t rounds);
Int8Run int8_rounds_avx512bw(std::uint64_t rounds);
Int8Run int8_rounds_avx512_vnni256(std::uint64_t rounds);

// The legacy types' (Q4_0 to Q5_1) lane step in each instruction form: the
// bound their batched product's bits allow (a float conversion and a fused
// multiply-add per four products of each row).
Int8Run lane_rounds_avx2(std::uint64_t rounds);
Int8Run lane_rounds_avx512_vnni256(std::uint64_t rounds);
Int8Run lane_rounds_avx512bw(std::uint64_t rounds);
Int8Run lane_rounds_avx512_vnni(std::uint64_t rounds);

struct Int8Sequence {
  const char* name = "";
  Int8Run (*rounds)(std::uint64_t) = nullptr;
};
// The best byte dot-product sequence this processor runs (AVX-512 VNNI, else
// AVX-VNNI, else AVX2): the peak the targets are stated against.
Int8Sequence best_int8_sequence();

// The sequence of the instructions a form of the batched product runs
// (gemm_rows.hpp's X8Form as its index: AVX2, 256-bit VNNI, AVX-512BW,
// 512-bit VNNI); call only where the form runs.
Int8Sequence form_int8_sequence(int form);

// The legacy types' lane step in that form (same index); call only where the
// form runs.
Int8Sequence form_lane_sequence(int form);

// Multiply-adds per second of `sequence` on `threads` pool threads (one
// sequence per thread, all started together), the best of `trials`. Stops
// the process with a message if a run's sum is not the multiply-adds counted.
double int8_peak(const Int8Sequence& sequence, std::size_t threads, int trials = 5);

}  // namespace torvex::bench
