// The residual streams of a chunk on models with hyper-connections or mHC
// streams: the stream reads into the normalised rows, the write-backs of a
// block's output into the streams, and the per-layer-embedding injection,
// each over all rows of the chunk. Only the small products of the stream
// mixes run in groups of the step's rows (the matrix-vector kernels take at
// most that many inputs).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"

namespace torvex {

// The chunk region `name` of the shard's plan (an internal error when the
// plan has none).
const GpuBuffer& chunk_region(const GpuModel& shard, std::string_view name);

// The hyper-connection read of the n hidden streams (region "hid") through
// `st`: per-stream norm, the low-rank gate and the inject weights ("inj"),
// the gated mean of the streams into the normalised rows ("xn").
Result<void> chunk_norm_and_project(GpuModel& shard, const GpuHcStage& st, std::uint64_t n);
// A block's output rows ("hcy") added into every hidden stream through the
// inject weights of `st`; a stage without them leaves the streams as they
// are.
Result<void> chunk_hc_write_back(GpuModel& shard, const GpuHcStage& st, std::uint64_t n);

// The mHC input of layer `l`: on the entering layer the hidden rows copied
// into every stream (region "mr"); then the attention-side mix into the
// normalised rows, normalised with the layer's input norm.
Result<void> chunk_mhc_input(GpuModel& shard, const GpuLayer& l, std::uint64_t n);
// After the mixer: its output ("hcy") merged into the streams, then the
// feed-forward-side mix into the normalised rows, normalised with the
// post-attention norm.
Result<void> chunk_mhc_post_mixer(GpuModel& shard, const GpuLayer& l, std::uint64_t n);
// The feed-forward output ("hcy") merged into the streams; the leaving
// layer writes the streams' mean into the hidden rows.
Result<void> chunk_mhc_ffn_result(GpuModel& shard, const GpuLayer& l, std::uint64_t n);

// The per-layer-embedding injection of layer `l` into the n hidden streams
// against the current slot's ring, the rows at the chunk's positions.
Result<void> chunk_inject_ple_rows(GpuModel& shard, const GpuLayer& l, std::uint64_t n);

}  // namespace torvex
