// The parts of a layer that only some models have, for the loader and the
// layer encoding: the mHC stream mixes and the block-sparse indexer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "model/model.hpp"

namespace torvex {

// Bytes of one layer's region in the per-slot raw-key rings: 32 positions of
// 128 values.
inline constexpr std::uint64_t kQsaRingBytes = 16384;
// Bytes of one PLE layer's 16 convolution rows (hc_n x n_embd floats each)
// in a slot's per-layer-embedding ring; the layers' rows lie one after the
// other, in layer order.
inline std::uint64_t ple_ring_bytes(const ModelConfig& c) {
  return 64 * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd;
}
// The indexer geometry the device kernels take.
inline constexpr std::uint64_t kQsaHeads = 4, kQsaDim = 128;
// The query rows one selection launch scores: the score buffer's rows.
inline constexpr std::uint64_t kQsaScoreRows = 64;
// Static floats (the bias) at the front of an mHC logit buffer.
inline constexpr std::uint64_t kMhcStatic = 32;
// The mode words of hc_write and hc_mix for an mHC mix.
inline constexpr std::uint32_t kMhcMix = 0x100, kMhcLeave = 0x200, kMhcEnter = 0x500;
inline std::uint32_t mhc_mode(const ModelConfig& c, const GpuMhcStage& st) {
  return static_cast<std::uint32_t>(c.mhc_streams) | kMhcMix | static_cast<std::uint32_t>(st.out_dim << 16);
}

// The mHC mix `stem` ("mhc_attn" or "mhc_ffn") of layer i: the projection
// uploaded and its bias in the first floats of the logit buffer. Logit
// counts the kernels cannot hold (more than 32) fail naming the tensor.
Result<GpuMhcStage> load_mhc_stage(Backend& b, const MhcTensors& t, std::uint64_t layer, std::string_view stem);

// The indexer of attention layer i with `slots` pooled-key buffers of
// `ctx` x 128 bytes.
Result<GpuIndexer> load_indexer(Backend& b, const AttnTensors& t, std::uint64_t layer, std::uint64_t slots,
                                std::uint64_t ctx);

// The shard's indexer state: rings and their copies per slot, the score
// buffer, the selection rows of a step and the block masks of `mask_rows`
// rows.
Result<GpuQsaState> alloc_qsa_state(Backend& b, const ModelConfig& c, std::uint64_t slots, std::uint64_t ctx,
                                    std::uint64_t mask_rows);

// What the stage encoders use of a pass of n rows.
struct StagePass {
  GpuModel& s;
  Backend& b;
  const ModelConfig& c;
  std::uint64_t n;
  DevAddr buf(std::string_view name) const;
};

// mHC layer input: on the entering layer the pending residual is added and
// the hidden rows copied into every stream of "mr"; then the attention-side
// mix into "h", normalised with the layer's input norm (int8 copy into `hq`
// unless 0).
Result<void> mhc_input(const StagePass& p, const GpuLayer& l, DevAddr pending, DevAddr hq);
// After the mixer: "mix" merged into the streams, then the FFN-side mix into
// "h", normalised with the post-attention norm.
Result<void> mhc_post_mixer(const StagePass& p, const GpuLayer& l, DevAddr hq);
// The feed-forward output `ye` merged into the streams; the leaving layer
// writes the streams' mean into the hidden rows.
Result<void> mhc_ffn_result(const StagePass& p, const GpuLayer& l, DevAddr ye);

// A hyper-connection mix ("blk.{}.hc_attn_", "blk.{}.hc_ffn_" or
// "output_hc_"), uploaded.
Result<GpuHcStage> load_hc_stage(Backend& b, const HcTensors& t, std::string_view prefix);
// The per-layer-embedding block of layer i, uploaded.
Result<GpuPleStage> load_ple_stage(Backend& b, const PleBlockTensors& t, std::uint64_t layer);

// The hyper-connection read: the streams `input` normalised per stream into
// "xn", the low-rank gate into "hg" (and the inject weights into "inj"), the
// gated mean of the streams into "h" and, unless `hq` is 0, its int8 copy.
Result<void> norm_and_project(const StagePass& p, const GpuHcStage& st, DevAddr input, DevAddr hq);
// The per-layer-embedding injection into the hidden streams before a
// layer's input stage, against the current slot's convolution ring.
Result<void> inject_ple_rows(const StagePass& p, const GpuLayer& l);
// The per-layer-embedding rows of `tokens` uploaded into `into`; the
// shard's n-gram history advances only when all of them were found.
Result<void> upload_ple_rows(GpuModel& shard, std::span<const std::uint32_t> tokens, const GpuBuffer& into);

// The selection an attention launch reads: the table and its row stride, or
// none.
struct QsaSelection {
  DevAddr table = 0;
  std::int32_t stride = 0;
};
// The indexer of an attention layer: keys pooled into the slot's blocks, the
// query heads normalised and rotated, the best blocks of every row selected.
// `input` and `hq` are the layer input and its int8 copy.
Result<QsaSelection> qsa_select_blocks(const StagePass& p, const GpuLayer& l, DevAddr input, DevAddr hq);
// The two halves of it for a rows pass: the indexer projections of all n
// rows, then the pooling and selection of `count` rows from `row` against
// `slot`'s ring and pooled keys.
Result<void> qsa_project(const StagePass& p, const GpuLayer& l, DevAddr input, DevAddr hq);
Result<QsaSelection> qsa_select_rows(const StagePass& p, const GpuLayer& l, std::uint64_t slot, std::uint64_t row,
                                     std::uint64_t count);

}  // namespace torvex
