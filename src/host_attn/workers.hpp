// The q4 chunk workers (G query heads per key/value head: 1, 2, 4, 6, 8;
// rows 1 to 4) and their wide integer score kernels. The bodies are written
// once over a few vector operations (worker_body.inc) and built for AVX-512
// here; the tests build them again over plain lane arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host_attn/chunks.hpp"

namespace torvex {

// True when (group, rows) is one of the twenty worker shapes.
constexpr bool worker_shape(std::uint64_t group, std::uint64_t rows) {
  return (group == 1 || group == 2 || group == 4 || group == 6 || group == 8) && rows >= 1 && rows <= 4;
}

// One worker call over the caller's buffers (sized and preset by
// run_worker_call: scores -inf, accumulators and wide scratch zero).
struct WorkerCall {
  const HostAttnTask* task;
  const float* query;  // rows x nh x hd, block order
  std::size_t query_len;
  const std::uint64_t* positions;
  std::size_t rows;  // entries of `positions`
  std::size_t start, end;
  bool wide;
  float* scores;                                   // rows x nh x (end - start)
  std::int8_t* wide_codes;                         // wide: rows x nh x 256
  float* wide_scale;                               // wide: rows x nh x 64
  float* wide_correction;                          // wide: rows x nh x 64
  float* maxima;                                   // rows x nh
  float* sums;                                     // rows x nh
  float* acc;                                      // rows x nh x hd
};
using WorkerFn = void (*)(const WorkerCall&);

// Prepares the buffers of a worker call over chunk [start, end), runs `fn`
// on them and returns the chunk's partial.
ChunkPartial run_worker_call(const HostAttnTask& task, std::span<const float> query,
                             std::span<const std::uint64_t> positions, std::size_t start, std::size_t end, bool wide,
                             WorkerFn fn);

// The AVX-512 build of the workers (workers_avx512.cpp).
void attend_chunk_avx512_call(const WorkerCall& call);

// Worker (G, rows) of the task over chunk [start, end) with AVX-512 F/BW
// (and with `wide`, hd 256 and VNNI, the integer score kernel). Only on a
// processor with those features and for a worker shape with q4 caches.
ChunkPartial attend_chunk_avx512(const HostAttnTask& task, std::span<const float> query,
                                 std::span<const std::uint64_t> positions, std::size_t start, std::size_t end,
                                 bool wide);

}  // namespace torvex
