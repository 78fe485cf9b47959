// The inside of host attention: validation, the query in block order, the
// 1024-position chunks on the host-attention pool, the per-chunk routes
// (generic path, q4 workers, wide score kernels) and the softmax they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "base/error.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "host_attn/host_attn.hpp"

namespace torvex {

class WorkerPool;

inline constexpr std::size_t kHostAttnChunk = 1024;

// The result of one chunk: per (row, head) pair v = row x nh + head, the
// largest scaled score it sees (-inf when none), the sum of its weights and
// the unnormalised weighted value sum (hd values; block order for q4).
struct ChunkPartial {
  std::vector<float> maxima;
  std::vector<float> sums;
  std::vector<float> acc;
};

// Block order of a q4 head vector: element j sits at sigma(j), the even
// elements of each 32-element block first.
constexpr std::size_t block_order_index(std::size_t j) { return (j & ~std::size_t{31}) | ((j & 1) << 4) | ((j >> 1) & 15); }

// Bytes of one cache row of `kv_mode` and head width `hd`.
constexpr std::size_t kv_row_bytes(std::uint32_t kv_mode, std::uint64_t hd) {
  return kv_mode == 0 ? 2 * hd : kv_mode == 1 ? hd + hd / 16 : hd / 2 + hd / 16;
}

// The back end's limits, checked once per request: `hd` a positive multiple
// of 32, `rows` 1 to 64, `nkv` not 0 and dividing `nh`, `kv_mode` 0 to 2,
// `nh` x (`hd` + 2) at most 32,896. Errors name the field.
Result<void> check_host_attn_task(const HostAttnTask& task);
// Row positions from the task's positions area; an error names a negative one.
Result<std::vector<std::uint64_t>> read_host_attn_positions(const HostAttnTask& task);

// Pool size for a value of TORVEX_HA_THREADS (none: unset): the number, 0
// for the processor count, or the processor count when it is not a number.
std::size_t host_attn_threads_value(const std::optional<std::string>& value);
// The host-attention pool, built by the first call ("host-attn-{i}" threads);
// a pool that cannot be built stops the process.
WorkerPool& host_attn_pool();

// Single-precision fast exponential for x <= 0 (degree-6 Taylor polynomial
// of 2^f; below -87 and NaN count as -87).
float fastexp(float x);
struct FastexpConstants {
  float clamp, l2e, c1, c2, c3, c4, c5, c6;
};
inline constexpr FastexpConstants kFastexp{-87.0f,          1.44269502f,     0.693147182f,    0.240226507f,
                                           0.0555041097f,   0.00961812865f,  0.00133335579f,  0.000154035297f};

// Rewrites `rows` score rows of `len` floats into their weights in place;
// `maxima` and `sums` get one value per row (-inf rows become zeros, sum 0).
void chunk_softmax(float* scores, std::size_t rows, std::size_t len, float* maxima, float* sums);

// Which routine computes a chunk.
enum class ChunkRoute {
  Generic,     // any type, any processor
  Worker,      // q4 worker (G, rows) on AVX-512 F/BW, its own float score pass
  WorkerWide,  // the same worker with the integer score kernel (hd 256, VNNI)
};
ChunkRoute route_chunk(std::uint32_t kv_mode, std::uint64_t hd, const CpuFeatures& features, std::uint64_t group,
                       std::uint64_t rows);

// The generic path for chunk [start, end): any type, any processor.
ChunkPartial attend_chunk_generic(const HostAttnTask& task, std::span<const float> query,
                                  std::span<const std::uint64_t> positions, std::size_t start, std::size_t end);

// Chunk `chunk` of the request through the route `features` selects.
ChunkPartial attend_chunk_dispatch(const HostAttnTask& task, std::span<const float> query,
                                   std::span<const std::uint64_t> positions, std::size_t chunk,
                                   const CpuFeatures& features);
// Every chunk of [0, n_kv) on `pool`, in chunk order; the caller waits.
std::vector<ChunkPartial> attend_chunks(WorkerPool& pool, const HostAttnTask& task, std::span<const float> query,
                                        std::span<const std::uint64_t> positions, std::size_t n_kv,
                                        const CpuFeatures& features);

// One request on `pool` with `features` (serve_host_attention is this on the
// host-attention pool with the detected features). The task must pass
// check_host_attn_task.
void serve_host_attention_on(const HostAttnTask& task, WorkerPool& pool, const CpuFeatures& features);

}  // namespace torvex
